/*
 * Creates entries in an archive, copies files into it, and serves removal, file times, the user
 * data region and whole-file reads. Creation runs in a fixed order under the archive's mutex:
 * prepare for changes, deal with an entry of the same name, reserve room, insert the hash slot and
 * block entry, then open a write stack on them. A copy goes through KFileCreateFile and either
 * moves the stored bytes unchanged or reads and rewrites the contents. An open file holds its own
 * copy of its block entry, so a change to it must also go to the table with SetBlockEntry.
 */
#include "archive/ArchiveWriteFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/ArchiveTables.h"
#include "archive/ArchiveWrite.h"
#include "archive/Compression.h"
#include "archive/DataHandler.h"
#include "archive/Errors.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"
#include "archive/FreeSpace.h"
#include "archive/GlobalState.h"
#include "archive/IOStackManager.h"
#include "archive/Listfile.h"
#include "archive/WriteHandler.h"

namespace Kobrinth::Vexpak {
namespace {

using System_Vexpak::IORequest;

// Bits 0x400, 0x20 and 0x4 of the create flags steer the open only; they are split off so that
// they never reach the entry's stored flags.
constexpr uint32_t kOpenFlagBits = 0x424;
// Upper bound of the buffer in both copy loops.
constexpr uint32_t kCopyPiece = 131072;
// Exclusive limit for sizes that are later cast to uint32_t.
constexpr uint64_t k4GiB = 1ull << 32;

// The buffer must hold 1024 bytes: at most 1023 characters are copied, then the terminator.
// Slashes become backslashes, the form used for table lookups, so "a/b.txt" and "a\b.txt" name the
// same entry.
void CopyArchiveName(char* out, const char* name) {
  size_t i = 0;
  for (; name[i] && i < 1023; ++i) out[i] = name[i] == '/' ? '\\' : name[i];
  out[i] = 0;
}

// The writers store sectors zlib-typed and never scrambled; the flags say
// what the stored bytes are.
uint32_t WriterEntryFlags(uint32_t flags, uint32_t fileSize) {
  // The in-use flag is dropped as well, because an entry counts as in use only once its data is
  // written.
  flags &= ~(KFILE_BLOCK_SCRAMBLE_MASK | KFILE_BLOCK_KEY_BY_POSITION | KFILE_BLOCK_IN_USE);
  if ((flags & KFILE_BLOCK_COMPRESSION_MASK) && !(flags & KFILE_BLOCK_COMPRESSED))
    flags = (flags & ~KFILE_BLOCK_COMPRESSION_MASK) | KFILE_BLOCK_COMPRESSED;
  // This must run before one-piece is cleared below: an empty file asked for as compressed and
  // one-piece ends up with neither the sector-extra nor the one-piece flag.
  if ((flags & KFILE_BLOCK_COMPRESSED) && !(flags & KFILE_BLOCK_ONE_PIECE)) flags |= KFILE_BLOCK_SECTOR_EXTRA;
  // One-piece has a meaning only for compressed data that exists.
  if (fileSize == 0 || !(flags & KFILE_BLOCK_COMPRESSION_MASK)) flags &= ~KFILE_BLOCK_ONE_PIECE;
  return flags;
}

// Opens a new entry for writing through the archive layer.
HKFILE OpenNewFile(Archive* a, HKARCHIVE viewHandle, const char* name, const FileEntry& entry, uint32_t index,
                   uint32_t openFlags) {
  ArchiveDataInfo info;
  GetArchiveDataInfo(a, &info);
  FileObject* f = AllocateArchiveFileObject(0, uint32_t(strnlen(name, 1023)));
  if (!f) return nullptr;
  // Each further layer depends on a flag. The checksum layer needs 0x1 or 0x4 in the archive's
  // checksum flags and no 0x400 in the open flags; CopyFileFast relies on this when it sets the
  // checksum flags to 0.
  uint32_t mask = System_Vexpak::IO_LAYER_ARCHIVE;
  if (entry.flags & 0x00100000) mask |= System_Vexpak::IO_LAYER_DELTA;
  if (openFlags & 0x20) mask |= System_Vexpak::IO_LAYER_LOCKING;
  if ((a->checksumFlags & 0x5) && !(openFlags & 0x400)) mask |= System_Vexpak::IO_LAYER_CHECKSUM;
  InstallWriteHandlerFactory();
  if (!OpenOnStack(f, mask, a, viewHandle, name, entry, index, openFlags)) return nullptr;
  // Only archives with a raw chunk size get the error handler, and an entry with both sizes zero
  // goes without it.
  if (info.rawChunkSize > 0 && (entry.compressedSize || entry.fileSize) &&
      !AttachErrorHandler(f, info.rawChunkSize, openFlags)) {
    DiscardOpenedFile(f);
    return nullptr;
  }
  return MakeOpenedFileRecord(f);
}

// Takes a failed creation's hash slot and entry back out of the tables.
void RollBackEntry(Archive* a, uint32_t index) {
  const size_t n = a->hashEntries.size();
  for (size_t i = 0; i < n; ++i) {
    if (a->hashEntries[i].blockIndex != index) continue;
    // The mask wraps the probe around the table, which needs a power-of-two size: with 8 slots,
    // slot 7 is followed by slot 0.
    const bool nextEmpty = a->hashEntries[(i + 1) & (n - 1)].blockIndex == kHashEntryEmpty;
    a->hashEntries[i] = HashTableEntry{};
    // Lookups stop at an empty slot. The slot may become empty only if the next one is empty too;
    // otherwise a deleted marker keeps names stored further along the chain reachable.
    a->hashEntries[i].blockIndex = nextEmpty ? kHashEntryEmpty : kHashEntryDeleted;
    break;
  }
  // Only the last entry can be taken out of the vector. Removing one from the middle would shift
  // the block indexes that other hash slots hold, so such an entry is blanked in place instead.
  if (index + 1 == a->fileEntries.size()) {
    a->fileEntries.pop_back();
    a->header.blockCount = uint32_t(a->fileEntries.size());
  } else if (index < a->fileEntries.size()) {
    FileEntry& e = a->fileEntries[index];
    e.flags &= ~KFILE_BLOCK_IN_USE;
    e.compressedSize = e.fileSize = 0;
    e.position = UINT64_MAX;
  }
}

// For a view with a parent, the entry is created in the parent under the view's path prefix, and
// the view's handle is passed along. Both locks stay held, view first and then parent, until the
// creation is done.
bool CreateThroughHandle(HKARCHIVE handle, const char* name, uint32_t fileSize, uint32_t createFlags, HKFILE* out) {
  *out = nullptr;
  ArchiveLock lock(handle, true);
  Archive* a = lock.Get();
  if (!a) return false;
  if (a->parent) {
    const std::string full = a->subPath + name;
    // Too long a joined path is refused here, since CopyArchiveName would cut it and create a
    // different name.
    if (full.size() > 1023) return false;
    ArchiveLock parentLock(a->parent, true);
    Archive* p = parentLock.Get();
    return p && CreateFileInArchive(p, handle, full.c_str(), fileSize, createFlags, out);
  }
  return CreateFileInArchive(a, 0, name, fileSize, createFlags, out);
}

// The name is relative to the handle it was found through, so a view's path prefix is added before
// the entry is removed from the archive that holds it.
bool RemoveThroughLookup(Archive* a, HKARCHIVE found, const char* name) {
  std::string full = name;
  if (found && found != a->handle) {
    // The view's lock ends with this block, before the archive's mutex is taken.
    ArchiveLock view(found, false);
    if (view.Get() && view.Get()->parent) full = view.Get()->subPath + name;
  }
  std::replace(full.begin(), full.end(), '/', '\\');
  std::lock_guard<Core::Mutex> guard(a->mutex);
  // A cache archive may drop entries without being prepared for changes.
  if (!(a->flags & 0x10000) && !PrepareArchiveForChanges(a)) return false;
  return RemoveEntryByName(a, full.c_str());
}

// Reports a failure in three places: standard error, the last-error code and the error report. The
// text goes through "%s" so that a percent sign in it is not read as a format.
void CopyFailed(uint32_t code, const char* printed, const char* reported) {
  fputs(printed, stderr);
  KFileSetLastError(code);
  Report(code, Core::kSeverityArchive, "%s", reported);
}

// Clears away the entry of a failed copy. The result is ignored because the caller is already
// returning false.
void RemoveCopy(HKARCHIVE target, const char* name, uint32_t createFlags) {
  KFileRemoveFile(target, name, (createFlags & KFILE_CREATE_ON_DISK) ? 9 : 0);
}

}  // namespace

// On failure the output handle stays null, and the reservation and the new table entry are undone.
// An entry removed for KFILE_CREATE_REPLACE is not brought back if a later step fails.
bool CreateFileInArchive(Archive* a, HKARCHIVE viewHandle, const char* name, uint32_t fileSize, uint32_t createFlags,
                         HKFILE* out) {
  *out = nullptr;
  // Line breaks are refused because a listfile holds one name per line.
  if (!a || !name || strpbrk(name, "\r\n")) return false;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (!PrepareArchiveForChanges(a)) return false;
  const uint32_t openFlags = createFlags & kOpenFlagBits;
  uint32_t flags = createFlags & ~kOpenFlagBits & ~KFILE_CREATE_ON_DISK;
  char n[1024];
  CopyArchiveName(n, name);
  // Replace is an instruction for this call and not a property of the entry, so it is cleared
  // before the flags are stored.
  const bool replace = flags & KFILE_CREATE_REPLACE;
  flags &= ~KFILE_CREATE_REPLACE;
  if (FindHashEntry(a, n, false) >= 0) {
    if (!replace) return false;
    RemoveEntryByName(a, n);
  }
  // From here on, each failing path must give the reservation back.
  if (!ReserveSpace(a, fileSize)) return false;
  flags = WriterEntryFlags(flags, fileSize);
  FileEntry e;
  // UINT64_MAX means that the data has no place in the archive yet.
  e.position = UINT64_MAX;
  e.fileSize = fileSize;
  e.flags = flags;
  uint32_t index = 0;
  if (!InsertHashEntry(a, n, e, &index)) {
    GiveBackReservation(a, fileSize);
    return false;
  }
  HKFILE h = OpenNewFile(a, viewHandle, n, e, index, openFlags | 0x4);
  if (!h) {
    RollBackEntry(a, index);
    GiveBackReservation(a, fileSize);
    Fail(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - KFILE_ERROR_FILE_INVALID");
    return false;
  }
  if (!a->listfile) a->listfile = CreateListfile();
  // The pointer returned by the listfile is what goes into the known names, since n is a local
  // buffer that ends with this call.
  const char* copy = AddListfileName(a->listfile, n);
  a->knownNames.names.emplace_back(copy, index);
  // The MD5 map leads from content to block indexes and is stale once an entry is added, so it is
  // dropped and marked for rebuilding; FindBlockByMD5 asks for the build before it searches.
  a->md5Index.clear();
  a->md5IndexBuilt = false;
  *out = h;
  return true;
}

// Reads a whole entry into memory, and refuses entries not in use or larger than maxSize. After a
// false result the output may hold partial data.
bool ReadStoredFileWhole(Archive* a, uint32_t blockIndex, uint64_t maxSize, std::vector<uint8_t>* out) {
  if (!a || !a->file) return false;
  FileEntry e;
  if (!ReadBlockEntry(a, blockIndex, &e)) return false;
  if (!(e.flags & KFILE_BLOCK_IN_USE) || e.fileSize > maxSize || e.fileSize >= k4GiB) return false;
  // Stored and one-piece files are read as their bytes, without the MD5
  // block validation of an open (the table load must not start repairs).
  const uint32_t compression = e.flags & KFILE_BLOCK_COMPRESSION_MASK;
  const bool onePiece = compression == KFILE_BLOCK_COMPRESSED && (e.flags & KFILE_BLOCK_ONE_PIECE);
  if (!(e.flags & KFILE_BLOCK_SCRAMBLE_MASK) && (!compression || onePiece)) {
    const uint64_t F = KFileGetFileSize(a->file);
    // Written as a subtraction so that a huge position plus size cannot overflow; the first test
    // keeps F - position from wrapping. With F = 1000 and position 900, a size of 200 exceeds the
    // 100 bytes left and is refused.
    if (e.position > F || e.compressedSize > F - e.position) return false;
    if (!compression && e.compressedSize != e.fileSize) return false;
    // Together with the equality test above, this keeps compressedSize at or below fileSize, which
    // is under 4 GiB, so the casts to uint32_t lose nothing.
    if (compression && e.compressedSize > e.fileSize) return false;
    std::vector<uint8_t> stored(size_t(e.compressedSize));
    uint32_t got = 0;
    if (e.compressedSize && (!KFileReadFileAt(a->file, stored.data(), e.position, uint32_t(e.compressedSize), &got) ||
                             got != e.compressedSize))
      return false;
    if (!compression) {
      out->swap(stored);
      return true;
    }
    out->assign(size_t(e.fileSize), 0);
    // Goes in as the room available and comes back as the bytes produced; anything but the exact
    // file size is a failure.
    uint32_t produced = uint32_t(e.fileSize);
    return e.fileSize == 0 ||
           (System_KComp::Decompress(out->data(), &produced, stored.data(), uint32_t(e.compressedSize)) &&
            produced == e.fileSize);
  }
  // Sectored and scrambled files (with their names, for the keys).
  return ReadStoredFileWithHandlers(a, blockIndex, maxSize, out);
}

// Registers the create and remove functions as callbacks. Both are local to this source, so this
// call is what makes them reachable from elsewhere.
void InstallArchiveWriter() {
  SetArchiveFileCreator(CreateThroughHandle);
  SetArchiveEntryRemover(RemoveThroughLookup);
  InstallWriteHandlerFactory();
}

// Gives the room the entry's stored bytes take up in the archive, or 0 when the handle or index is
// not valid.
uint64_t KFileGetEntryPhysicalSize(HKARCHIVE handle, uint32_t index) {
  ArchiveLock lock(handle, true);
  Archive* a = lock.Get();
  FileEntry e;
  if (!a || !ReadBlockEntry(a, index, &e)) return 0;
  return PhysicalSize(a, e.compressedSize);
}

// The extra bytes are the physical size less the plain size: if 1000 bytes took up 1016, the
// result would be 16.
uint64_t KFileGetChunkMD5Bytes(HKARCHIVE handle, uint64_t size) {
  ArchiveLock lock(handle, false);
  Archive* a = lock.Get();
  return a ? PhysicalSize(a, size) - size : 0;
}

// Returns the lowest matching block index at or above start, or UINT32_MAX if there is none; a
// start of UINT32_MAX sets no lower bound. With matches 4, 9 and 12, start 5 gives 9 and start
// UINT32_MAX gives 4. Passing the last result plus one walks through duplicates.
uint32_t FindBlockByMD5(Archive* a, const uint8_t md5[16], uint32_t start) {
  BuildMD5BlockMap(a);
  std::lock_guard<Core::Mutex> guard(a->mutex);
  // The key is the 16 raw bytes; the explicit length matters because a digest may contain zero
  // bytes.
  auto range = a->md5Index.equal_range(std::string(reinterpret_cast<const char*>(md5), 16));
  uint32_t best = UINT32_MAX;
  for (auto it = range.first; it != range.second; ++it)
    if ((start == UINT32_MAX || it->second >= start) && it->second < best) best = it->second;
  return best;
}

// Opens the user data region as a file through an entry built on the spot, which has no row in the
// block table.
bool OpenUserDataFile(Archive* a, HKFILE* out) {
  *out = nullptr;
  if (!a->userDataPosition || !a->userDataSize) {
    Fail(KFILE_ERROR_FILE_IO_ERROR, "OpenUserDataFile - KFILE_ERROR_FILE_IO_ERROR");
    return false;
  }
  const char* name = "(user data)";
  FileEntry e;
  e.position = a->userDataPosition - a->archiveBase;  // the archive's file adds the base back
  e.compressedSize = e.fileSize = a->userDataSize;
  e.flags = KFILE_BLOCK_IN_USE;
  FileObject* f = AllocateArchiveFileObject(0, uint32_t(strlen(name)));
  if (!f) return false;
  InstallWriteHandlerFactory();
  f->ioStack =
      System_Vexpak::IOStackManager::GetStack(System_Vexpak::IO_LAYER_ARCHIVE | System_Vexpak::IO_LAYER_NO_BASE_OFFSET);
  f->archive = a;
  IORequest r;
  r.operation = System_Vexpak::IO_OP_OPEN;
  r.file = f;
  r.name = name;
  r.flags = (a->flags & 0x10) ? 0x4 : 0;
  // Points at the local entry, so the request must be finished with it before this function
  // returns.
  r.entrySource = &e;
  // A negative index stands for no table row; code that stores entries back tests for an index of
  // at least 0.
  r.entryIndex = -2;
  if (!System_Vexpak::SendRequest(f->ioStack, &r)) {
    delete f;
    return false;
  }
  *out = MakeFileRecord(f);
  if (!*out) {
    // The file is already open here, so it is given a reference and released the regular way
    // instead of being deleted as above.
    AddFileRef(f);
    ReleaseFile(f);
  }
  return *out != nullptr;
}

}  // namespace Kobrinth::Vexpak

using namespace Kobrinth::Vexpak;

namespace System_Vexpak {

// Copies the stored bytes without decoding them and then gives the new entry the source's sizes,
// checksums, time and flags. The source archive stays locked throughout.
bool CopyFileFast(HKFILE source, HKARCHIVE target, const char* name, uint32_t createFlags) {
  FileObject* sf = source ? source->file : nullptr;
  if (!sf || !sf->archive || !sf->archive->handle || !sf->archive->file) {
    CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "System_Vexpak::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n",
               "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  if (sf->entry.compressedSize == UINT64_MAX || sf->entry.compressedSize >= k4GiB) {
    CopyFailed(KFILE_ERROR_INVALID_HANDLE, "System_Vexpak::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n",
               "System_Vexpak::CopyFileFast - KFILE_ERROR_INVALID_HANDLE");
    return false;
  }
  ArchiveLock sourceLock(sf->archive->handle, false);
  if (!sourceLock.Get()) return false;
  // Reads the archive's underlying file, so the bytes arrive exactly as stored. Each way out from
  // here must close this handle.
  HKFILE stream = MakeFileRecord(sf->archive->file->file);
  uint32_t savedFlags = 0;
  if (!KFileGetChecksumFlags(target, &savedFlags)) {
    KFileCloseFile(stream);
    CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "System_Vexpak::CopyFileFast: KFileGetChecksumFlags() failed\n",
               "System_Vexpak::CopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  // With the flags at 0 the new file gets no checksum layer; the source's CRC-32 and MD5 are
  // copied instead. Past this point there is no early return, so the saved flags are restored at
  // the end on success and failure alike.
  if (!KFileSetChecksumFlags(target, 0)) {
    KFileCloseFile(stream);
    CopyFailed(KFILE_ERROR_NOT_ARCHIVE, "System_Vexpak::CopyFileFast: KFileSetChecksumFlags() failed\n",
               "System_Vexpak::CopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  const FileEntry se = sf->entry;
  const uint32_t stored = uint32_t(se.compressedSize);
  HKFILE nf = nullptr;
  // The writer is told of a plain file of the stored size, or it would compress the bytes again. A
  // 1000-byte file stored in 400 bytes is created as 400 bytes, and the entry is then corrected to
  // 400 stored and 1000 real.
  bool ok = KFileCreateFile(target, name, stored, createFlags & ~(KFILE_BLOCK_COMPRESSED | KFILE_BLOCK_ONE_PIECE), &nf);
  if (!ok) {
    CopyFailed(KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "System_Vexpak::CopyFileFast: KFileCreateFile() failed\n",
               "System_Vexpak::CopyFileFast - KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
  } else {
    FileObject* tf = nf->file;
    tf->entry.compressedSize = se.compressedSize;
    tf->entry.fileSize = se.fileSize;
    tf->entry.crc32 = se.crc32;
    memcpy(tf->entry.md5, se.md5, 16);
    tf->entry.fileTime = se.fileTime;
    tf->entry.flags = se.flags & ~KFILE_BLOCK_IN_USE;  // in use once every byte is copied
    tf->entry.signatureFlag = se.signatureFlag;
    tf->entry.deltaFlag = se.deltaFlag;
    if (tf->archive && tf->entryIndex >= 0) SetBlockEntry(tf->archive, uint32_t(tf->entryIndex), tf->entry);
    std::vector<uint8_t> buffer(std::min<uint32_t>(std::max<uint32_t>(stored, 1), kCopyPiece));
    // A stored size of 300000 is moved in pieces of 131072, 131072 and 37856 bytes. A short read
    // counts as a failure.
    for (uint32_t done = 0; ok && done < stored;) {
      const uint32_t n = std::min(kCopyPiece, stored - done);
      uint32_t got = 0;
      if (!KFileReadFileAt(stream, buffer.data(), se.position + done, n, &got) || got != n) {
        CopyFailed(KFILE_ERROR_COPY_READ_FAILED, "System_Vexpak::CopyFileFast: Read() failed\n",
                   "System_Vexpak::CopyFileFast - KFILE_ERROR_COPY_READ_FAILED");
        ok = false;
      } else if (!KFileWriteFile(nf, buffer.data(), n)) {
        CopyFailed(KFILE_ERROR_COPY_WRITE_FAILED, "System_Vexpak::CopyFileFast: Write() failed\n",
                   "System_Vexpak::CopyFileFast - KFILE_ERROR_COPY_WRITE_FAILED");
        ok = false;
      }
      done += n;
    }
    if (ok) {
      tf->entry.flags |= KFILE_BLOCK_IN_USE;
      if (tf->archive && tf->entryIndex >= 0) SetBlockEntry(tf->archive, uint32_t(tf->entryIndex), tf->entry);
    }
    // The new file is closed before a failed copy is removed.
    KFileCloseFile(nf);
    if (!ok) RemoveCopy(target, name, createFlags);
  }
  KFileSetChecksumFlags(target, savedFlags);
  KFileCloseFile(stream);
  return ok;
}

}  // namespace System_Vexpak

// Copies contents through the file handles, so the target's own flags decide how they are stored.
// Reading begins at start, which both callers here set to 0.
bool InternalCopyFileSlow(HKFILE source, HKARCHIVE target, const char* name, uint32_t createFlags, bool copyTime,
                          uint64_t start) {
  const uint64_t size = KFileGetFileSize(source);
  if (!source || size >= k4GiB) {
    CopyFailed(KFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow: source file is too large\n",
               "InternalCopyFileSlow - KFILE_ERROR_FILE_INVALID");
    return false;
  }
  HKFILE nf = nullptr;
  if (!KFileCreateFile(target, name, uint32_t(size), createFlags, &nf)) {
    CopyFailed(KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileSlow: KFileCreateFile() failed\n",
               "InternalCopyFileSlow - KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    return false;
  }
  if (copyTime) {
    uint64_t time = 0;
    KFileGetFileTime64(source, &time);
    // A time that cannot be set is only printed; the copy goes on.
    if (!KFileSetFileTime(nf, time)) fputs("InternalCopyFileSlow: KFileSetFileTime() failed\n", stderr);
  }
  bool ok = true;
  std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(std::max<uint64_t>(size, 1), kCopyPiece)));
  for (uint64_t at = start; ok && at < size;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kCopyPiece, size - at));
    uint32_t got = 0;
    if (!KFileReadFileAt(source, buffer.data(), at, n, &got) || got != n) {
      CopyFailed(KFILE_ERROR_COPY_READ_FAILED, "InternalCopyFileSlow: Read() failed\n",
                 "InternalCopyFileSlow - KFILE_ERROR_COPY_READ_FAILED");
      ok = false;
    } else if (!KFileWriteFile(nf, buffer.data(), n)) {
      CopyFailed(KFILE_ERROR_COPY_WRITE_FAILED, "InternalCopyFileSlow: Write() failed\n",
                 "InternalCopyFileSlow - KFILE_ERROR_COPY_WRITE_FAILED");
      ok = false;
    }
    at += n;
  }
  // Owner and index are fetched before the close, as the handle must not be used afterwards. The
  // lock keeps the archive held while its block entry is checked.
  Archive* owner = nf->file ? nf->file->archive : nullptr;
  const int32_t index = nf->file ? nf->file->entryIndex : -1;
  ArchiveLock hold(owner ? owner->handle : 0, false);
  KFileCloseFile(nf);
  // Closing can still fail to finish the data and reports nothing here, so the in-use flag is the
  // test: if it is missing after the close, the copy failed.
  if (ok && owner && index >= 0 && !(GetBlockEntry(owner, uint32_t(index)).flags & KFILE_BLOCK_IN_USE)) {
    CopyFailed(KFILE_ERROR_COPY_WRITE_FAILED, "InternalCopyFileSlow: Write() failed\n",
               "InternalCopyFileSlow - KFILE_ERROR_COPY_WRITE_FAILED");
    ok = false;
  }
  if (!ok) RemoveCopy(target, name, createFlags);
  return ok;
}

// Takes the fast way when CanCopyFileFast agrees; KFILE_CREATE_ON_DISK forces the slow one.
bool KFileCopyFile(HKFILE source, HKARCHIVE target, const char* name, uint32_t createFlags) {
  if (!(createFlags & KFILE_CREATE_ON_DISK) && CanCopyFileFast(source, target, createFlags, 0))
    return System_Vexpak::CopyFileFast(source, target, name, createFlags);
  return InternalCopyFileSlow(source, target, name, createFlags, false, 0);
}

bool KFileCopyFileSlow(HKFILE source, HKARCHIVE target, const char* name, uint32_t createFlags, bool copyTime) {
  return InternalCopyFileSlow(source, target, name, createFlags, copyTime, 0);
}

// Updates the handle's entry and, if the file has a table row, the block table too. A file without
// a row keeps the time in its handle only.
bool KFileSetFileTime(HKFILE file, uint64_t time) {
  FileObject* f = file ? file->file : nullptr;
  if (!f || !f->archive) return false;
  Archive* a = f->archive;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  PrepareArchiveForChanges(a);
  f->entry.fileTime = time;
  if (f->entryIndex >= 0) SetBlockEntry(a, uint32_t(f->entryIndex), f->entry);
  return true;
}

bool KFileSetFileTimeThunk(HKFILE file, uint64_t time) { return KFileSetFileTime(file, time); }

// A null handle gives 0, the same as a time of zero.
uint64_t KFileGetFileTimeValue(HKFILE file) { return file && file->file ? file->file->entry.fileTime : 0; }

// Records a deletion as an empty entry carrying the deletion mark. No replace flag is passed, so
// it returns false if the name already has an entry.
bool KFileMarkFileDeleted(HKARCHIVE archive, const char* name) {
  HKFILE h = nullptr;
  if (!KFileCreateFile(archive, name, 0, 0, &h) || !h || !h->file) return false;
  // No data is written, so the in-use flag is set by hand and stored before the close.
  h->file->entry.flags |= KFILE_BLOCK_IN_USE | KFILE_BLOCK_DELETION_MARK;
  if (h->file->archive && h->file->entryIndex >= 0)
    SetBlockEntry(h->file->archive, uint32_t(h->file->entryIndex), h->file->entry);
  KFileCloseFile(h);
  return true;
}

// A directory archive or a view keeps its user data as an ordinary file named "(user data)".
// Otherwise the region has a fixed size and cannot grow: with 512 bytes present, a request for 300
// opens it and one for 600 fails with KFILE_ERROR_INVALID_PARAMETER.
bool KFileCreateArchiveUserData(HKARCHIVE handle, uint32_t size, HKFILE* out) {
  if (!out) return false;
  *out = nullptr;
  ArchiveLock lock(handle, true);
  Archive* a = lock.Get();
  if (!a) return false;
  if (!a->file || a->parent) return KFileCreateFile(handle, "(user data)", size, (a->flags & 0x10) ? 0x4 : 0, out);
  if (size <= a->userDataSize) return OpenUserDataFile(a, out);
  Fail(KFILE_ERROR_INVALID_PARAMETER, "KFileCreateArchiveUserData - KFILE_ERROR_INVALID_PARAMETER");
  return false;
}

// Makes the same split as the creating call: an ordinary named file for directory archives and
// views, the fixed region otherwise.
bool KFileOpenArchiveUserData(HKARCHIVE handle, HKFILE* out) {
  if (!out) return false;
  *out = nullptr;
  ArchiveLock lock(handle, true);
  Archive* a = lock.Get();
  if (!a) return false;
  if (!a->file || a->parent) return KFileOpenFileEx(handle, "(user data)", nullptr, 0, out, nullptr, -1) != 0;
  if (a->userDataSize == 0) {
    Fail(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchiveUserData - KFILE_ERROR_FILE_NOT_FOUND");
    return false;
  }
  return OpenUserDataFile(a, out);
}

// Opens a writer that has neither a name nor a hash slot; the index UINT32_MAX stands for no block
// entry.
bool KFileOpenVexpakCompressor(HKARCHIVE handle, uint32_t fileSize, uint32_t flags, HKFILE* out) {
  if (!out) return false;
  *out = nullptr;
  ArchiveLock lock(handle, true);
  Archive* a = lock.Get();
  if (!a) return false;
  // The data goes to the archive's data end, so the archive is prepared for
  // changes (backup, cleared magic) as for any other writer; the handle
  // stays attached to it for the placement of its data.
  bool ok = !a->parent && a->file && PrepareArchiveForChanges(a) && ReserveSpace(a, fileSize);
  if (ok) {
    FileEntry e;
    e.position = UINT64_MAX;
    e.fileSize = fileSize;
    e.flags = WriterEntryFlags(flags & ~uint32_t(0x1 | 0x2 | 0x4 | 0x20 | 0x400), fileSize);
    *out = OpenNewFile(a, 0, "", e, UINT32_MAX, (flags & 0x420) + 4);
    // Only the reservation has to be undone, because no table entry was inserted.
    if (!*out) GiveBackReservation(a, fileSize);
    ok = *out != nullptr;
  }
  if (!ok) Fail(KFILE_ERROR_FILE_INVALID, "KFileOpenVexpakCompressor - KFILE_ERROR_FILE_INVALID");
  return ok;
}
