/*
 * Creates, writes and removes files, choosing for each name between the disk and the inside of an
 * archive. Disk names are created through CreateFileOnDisk and an IO stack; names inside an
 * archive go to the two installed hooks, and without a hook the operation fails. Creation looks at
 * the archive under its lock, whereas removal lets GetFileBlockEntry decide the kind and then
 * holds the found archive's mutex around the hook.
 */
#include "archive/FileCreate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "archive/CoreServices.h"
#include "archive/Errors.h"
#include "archive/GlobalState.h"
#include "archive/IOStackManager.h"
#include "core/File.h"
#include "core/Path.h"

namespace Kobrinth::Vexpak {

namespace {
// The hooks are atomic so that they can be installed while other threads create or remove files;
// each user loads the pointer once and tests that copy.
std::atomic<ArchiveFileCreator> g_creator{nullptr};
std::atomic<ArchiveEntryRemover> g_remover{nullptr};
}  // namespace

void SetArchiveFileCreator(ArchiveFileCreator creator) { g_creator.store(creator); }
void SetArchiveEntryRemover(ArchiveEntryRemover remover) { g_remover.store(remover); }

bool CreateFileOnDisk(const char* path, uint32_t createFlags, HKFILE* out) {
  *out = nullptr;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // For "a\b\c.txt" the path is now "a/b/c.txt" and the folder made is "a/b". A bare name, or a
  // slash at index 0 as in "/c.txt", has no parent folder to make.
  size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) Kobrinth::File::CreateDirectory(p.substr(0, slash).c_str(), 1, 0);
  uint32_t mask = System_Vexpak::IO_LAYER_FILE;
  if (createFlags & 0x20) mask |= System_Vexpak::IO_LAYER_LOCKING;
  // The modes differ only in bit 0x800, which is set when an existing file must not be replaced.
  uint32_t mode = (createFlags & KFILE_CREATE_REPLACE) ? 0x407 : 0xC07;
  *out = OpenDiskFile(p.c_str(), mode, mask);
  if (!*out) {
    KFileSetLastError(KFILE_ERROR_FILE_INVALID);
    return false;
  }
  return true;
}

}  // namespace Kobrinth::Vexpak

using namespace Kobrinth::Vexpak;

bool KFileCreateFile(HKARCHIVE archive, const char* name, uint32_t fileSize, uint32_t createFlags, HKFILE* out) {
  if (!out) return false;
  *out = nullptr;
  if (!name || strpbrk(name, "\r\n")) return false;
  if (createFlags & KFILE_CREATE_ON_DISK) return CreateFileOnDisk(DiskPath(name).c_str(), createFlags, out);
  if (!archive) return false;
  // Filled under the archive lock but used after it is released, so the disk work does not hold up
  // other users of the archive. It stays empty for an archive that has a file or a parent.
  std::string directoryPath;
  {
    ArchiveLock lock(archive, true);
    Archive* a = lock.Get();
    if (!a) return false;
    if (!a->file && !a->parent) directoryPath = a->subPath + name;  // a directory archive
  }
  if (!directoryPath.empty()) return CreateFileOnDisk(DiskPath(directoryPath.c_str()).c_str(), createFlags, out);
  ArchiveFileCreator creator = g_creator.load();
  if (!creator) {
    Report(0, Core::kSeverityArchive, "KFileCreateFile - files inside archives cannot be created yet - %s", name);
    return false;
  }
  return creator(archive, name, fileSize, createFlags, out);
}

bool KFileWriteFile(HKFILE file, const void* buffer, uint32_t count) {
  FileObject* f = file ? file->file : nullptr;
  if (!f || !f->ioStack) return false;
  const uint64_t position = f->position;
  System_Vexpak::IORequest r;
  r.operation = System_Vexpak::IO_OP_WRITE;
  r.file = f;
  r.buffer = static_cast<uint8_t*>(const_cast<void*>(buffer));
  // The request's count is also its result: if 60 of 100 bytes are stored the call fails and the
  // position stays, so a repeated call starts at the same offset.
  r.offset = position;
  r.count = count;
  // Only a write that stored every byte counts.
  if (!System_Vexpak::SendRequest(f->ioStack, &r) || r.count != count) return false;
  f->position = position + count;
  return true;
}

uint32_t KFileRemoveFile(HKARCHIVE archive, const char* name, uint32_t flags) {
  // Flag 0x2 is refused outright, and an archive handle of 0 is accepted only together with flag
  // 0x8.
  if ((flags & 0x2) || (!archive && !(flags & 0x8)) || !name) {
    KFileSetLastError(KFILE_ERROR_INVALID_PARAMETER);
    return 0;
  }
  HKARCHIVE found = 0;
  Archive* ref = nullptr;
  uint32_t index = UINT32_MAX;
  char path[1024] = {};
  int kind = GetFileBlockEntry(archive, name, nullptr, flags, &found, &ref, &index, path, -1);
  uint32_t result = 0;
  if (kind == kLookupNotFound || kind == kLookupDeletionMark) {
    KFileSetLastError(KFILE_ERROR_FILE_NOT_FOUND);
  } else if (kind == kLookupDirectoryArchive || kind == kLookupDisk) {
    if (Kobrinth::File::Delete(path))
      result = 2;
    else
      KFileSetLastError(KFILE_ERROR_FILE_IO_ERROR);
  } else {
    ArchiveEntryRemover remover = g_remover.load();
    bool removed = false;
    if (remover && ref) {
      // The guard's scope ends before ReleaseArchive below, so the mutex is never unlocked through
      // a reference already given up.
      std::lock_guard<Core::Mutex> guard(ref->mutex);
      removed = remover(ref, found, name);
    }
    if (removed)
      result = 1;
    else
      KFileSetLastError(KFILE_ERROR_FILE_IO_ERROR);
  }
  // The lookup can hand back a reference whatever the kind, so this one exit releases it for
  // success and failure alike.
  if (ref) ReleaseArchive(ref);
  return result;
}
