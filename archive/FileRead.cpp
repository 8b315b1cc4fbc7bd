#include "archive/FileRead.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "archive/ArchiveOpen.h"
#include "archive/CoreServices.h"
#include "archive/DataHandler.h"
#include "archive/Errors.h"
#include "archive/FileCreate.h"
#include "archive/GlobalState.h"
#include "archive/Repair.h"
#include "core/Thread.h"

namespace Kobrinth::Vexpak {

namespace {

constexpr uint32_t kCacheArchiveFlag = 0x10000;

// The first buffer of a whole-file load; larger files grow it as they are
// read (doubling, so the reads stay aligned to the archive's sectors).
constexpr uint32_t kLoadPiece = 8u << 20;

void DefaultSleep(uint32_t milliseconds) { Kobrinth::Thread::Sleep(milliseconds); }
std::atomic<RetrySleep> g_sleep{DefaultSleep};

void Wait(uint32_t milliseconds) { g_sleep.load()(milliseconds); }

// One read at position; a read that stops short of both the count and the
// end of the file is a failure.
bool ReadOnce(HKFILE file, uint8_t* buffer, uint64_t position, uint32_t count, uint64_t size, uint32_t* got) {
  *got = 0;
  uint32_t n = 0;
  if (!KFileReadFileAt(file, buffer, position, count, &n)) return false;
  uint64_t expected = size > position ? std::min<uint64_t>(count, size - position) : 0;
  if (n < expected) return false;
  *got = n;
  return true;
}

}  // namespace

void SetRetrySleep(RetrySleep sleep) { g_sleep.store(sleep ? sleep : DefaultSleep); }

bool CheckPatchChain(HKFILE file) {
  FileObject* f = file ? file->file : nullptr;
  if (!f || GetGlobalState().repairDisabled.load()) return false;
  const char* name = f->name ? f->name : "";
  if (!f->patchChainComplete) {
    RepairLog("Repair of %s: failed due to incomplete patch chain.\n", name);
    return false;
  }
  HKARCHIVE archiveHandle = f->viewHandle ? f->viewHandle : (f->archive ? f->archive->handle : 0);
  bool repaired = false;
  {
    ArchiveDataInfo info;
    if (f->archive) GetArchiveDataInfo(f->archive, &info);
    FileObject* streamOwner = f->stream ? f : info.dataFile;
    Kobrinth::File::StreamRecord* stream = streamOwner ? streamOwner->stream : nullptr;
    if (stream) {
      ArchiveLock lock(archiveHandle, false);
      Archive* a = lock.Get();
      if (a) {
        uint64_t length = f->entry.compressedSize;
        if (info.rawChunkSize > 0) length += (length + info.rawChunkSize - 1) / info.rawChunkSize * 16;
        // Stream offsets are absolute in the data file.
        repaired =
            MarkStreamRangeRemote(stream, f->entry.position + streamOwner->baseOffset, static_cast<uint32_t>(length));
      }
      RepairLog("Repair of %s: %s, %lld, %lld\n", name, repaired ? "success" : "failed",
                static_cast<long long>(f->entry.position), static_cast<long long>(f->entry.compressedSize));
    }
  }
  if (!repaired) {
    // Only a cache archive may lose a file to a repair: its data can be
    // loaded again, a plain archive's cannot.
    Archive* a = archiveHandle ? GetArchivePtr(archiveHandle, true) : nullptr;
    bool cache = a && (a->flags & kCacheArchiveFlag);
    if (a) ReleaseArchive(a);
    if (!cache) return false;
    std::string copy = name;
    bool purged = KFileRemoveFile(archiveHandle, copy.c_str(), 0) != 0;
    RepairLog("Cache Purge of %s: %s\n", copy.c_str(), purged ? "success" : "failed");
    if (!purged) return false;
    HKFILE again = nullptr;
    uint8_t md5[16];
    memcpy(md5, f->entry.md5, 16);
    if (!KFileOpenFileEx(archiveHandle, copy.c_str(), md5, 0x1000, &again, nullptr, -1) || !again) return false;
    std::swap(file->file, again->file);
    KFileCloseFile(again);
    f = file->file;
  }
  f->repaired = 1;
  return true;
}

}  // namespace Kobrinth::Vexpak

using namespace Kobrinth::Vexpak;

bool KFileReadFile(HKFILE file, void* buffer, uint32_t count, uint32_t* bytesRead) {
  FileObject* f = file ? file->file : nullptr;
  const uint64_t position = f ? f->position : UINT64_MAX;
  const uint64_t size = KFileGetFileSize(file);
  if (static_cast<int64_t>(position) >= static_cast<int64_t>(size)) {
    KFileSetLastError(KFILE_ERROR_END_OF_FILE);
    if (bytesRead) {
      *bytesRead = 0;
      return f != nullptr;
    }
    return false;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  bool ok = ReadOnce(file, bytes, position, count, size, &got);
  if (!ok) {
    bool allowed = CheckPatchChain(file);
    if (allowed) {
      for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
        ok = ReadOnce(file, bytes, position, count, size, &got);
        if (ok) break;
        Wait(kRetryWaitsMs[attempt]);
        if (attempt == 4 || !CheckPatchChain(file)) break;
      }
    } else if (!GetGlobalState().readRetryDisabled.load()) {
      ok = ReadOnce(file, bytes, position, count, size, &got);
    }
  }
  f = file->file;  // a repair may have exchanged the file object
  if (!ok) got = 0;
  if (f) f->position = position + got;
  if (bytesRead) *bytesRead = got;
  if (got < count) KFileSetLastError(KFILE_ERROR_END_OF_FILE);
  if (ok) return true;
  const char* name = (f && f->name) ? f->name : "";
  if (f && f->archive && f->archive->handle) {
    char archiveName[1024] = {};
    KFileGetArchiveName(f->archive->handle, archiveName, sizeof archiveName);
    Report(0, Core::kSeverityArchive, "KFileReadFile - %s - %s", name, archiveName);
  } else {
    Report(0, Core::kSeverityArchive, "KFileReadFile - %s", name);
  }
  return false;
}

bool KFileLoadFile(HKARCHIVE archive, const char* name, void** buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t openFlags) {
  if (buffer) *buffer = nullptr;
  if (size) *size = 0;
  if (!buffer) return false;
  HKFILE file = nullptr;
  if (!KFileOpenFileEx(archive, name, nullptr, openFlags, &file, nullptr, -1) || !file) return false;
  const uint64_t logical = KFileGetFileSize(file);
  // The whole file and the extra bytes must fit one 32-bit buffer.
  if (logical == UINT64_MAX || logical + extraBytes > UINT32_MAX) {
    KFileSetLastError(KFILE_ERROR_FILE_INVALID);
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "KFileLoadFile - file too large - %s", name);
    KFileCloseFile(file);
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(logical);
  // The size comes from the block table, which a hostile archive fills as
  // it likes: the buffer starts at one piece and doubles only as the bytes
  // really arrive, so a false size costs a short read, not its allocation.
  uint32_t capacity = std::min(length, kLoadPiece);
  auto* data = static_cast<uint8_t*>(malloc(size_t(capacity) + extraBytes + 1));
  if (!data) {
    KFileCloseFile(file);
    return false;
  }
  uint32_t loaded = 0;
  bool ok = true;
  while (ok && loaded < length) {
    if (loaded == capacity) {
      capacity = uint32_t(std::min<uint64_t>(length, uint64_t(capacity) * 2));
      auto* grown = static_cast<uint8_t*>(realloc(data, size_t(capacity) + extraBytes + 1));
      if (!grown) {
        ok = false;
        break;
      }
      data = grown;
    }
    uint32_t got = 0;
    ok = KFileReadFile(file, data + loaded, capacity - loaded, &got) && got == capacity - loaded;
    loaded += got;
  }
  KFileCloseFile(file);
  if (!ok) {
    if (loaded != length) KFileSetLastError(KFILE_ERROR_END_OF_FILE);
    free(data);
    return false;
  }
  memset(data + length, 0, extraBytes);
  *buffer = data;
  if (size) *size = length;
  return true;
}

bool KFileUnloadFile(void* buffer) {
  free(buffer);
  return true;
}
