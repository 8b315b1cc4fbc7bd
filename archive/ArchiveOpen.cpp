/*
 * Opens archives from a path, an open file or a directory, creates new ones, and closes, checks
 * and queries them through handles. An open or create first makes an Archive in a handle slot,
 * then gives it its own file record; an open next searches for the header, shifts the file to the
 * archive base and may load the tables, while a create writes the header and starts empty tables.
 * The handle calls look the object up with a counted reference and release it when done. Closing
 * marks the slot first, so that one closer wins, and then drops the reference that kept the
 * archive open. Changes to shared archive settings are made under the archive's mutex.
 */
#include "archive/ArchiveOpen.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "archive/ArchiveHooks.h"
#include "archive/ArchiveTables.h"
#include "archive/Errors.h"
#include "archive/FileLookup.h"
#include "archive/GlobalState.h"
#include "archive/IOLayer.h"
#include "archive/Listfile.h"
#include "core/File.h"
#include "core/Path.h"

namespace Kobrinth::Vexpak {
namespace {

constexpr uint32_t kOpenWritable = 0x10;
constexpr uint32_t kOpenLoadTables = 0x800;
constexpr uint32_t kOpenNoSetFileSize = 0x4000;
constexpr uint32_t kOpenModeBit8 = 0x8000;
constexpr uint32_t kOpenStreamed = 0x20000;

// Cuts a name that is too long and terminates it; a null source gives an empty string.
void CopyName(char* destination, size_t size, const char* source) {
  snprintf(destination, size, "%s", source ? source : "");
}

// A new archive object in a slot, or null (thread file-API code 2201).
Archive* NewArchiveInSlot(uint32_t priority, const char* function, const char* name) {
  auto* a = new Archive(priority);
  // Until a slot is claimed nothing else refers to the object, so a plain delete is enough here.
  // Once it has a slot, callers give it up through ReleaseArchive instead.
  if (!ClaimHandleSlot(GetGlobalState(), a)) {
    delete a;
    Core::SetFileApiError(KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES);
    Report(KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES, Core::kSeverityArchive, "%s - Out of Archive Handles - %s", function,
           name ? name : "");
    return nullptr;
  }
  return a;
}

// Looks through the error reports for an open failure (code 4, severity 1), so that
// KFileOpenArchive can tell a file that would not open from one that was not found.
bool ChainHasOpenFailure() {
  for (const auto& r : Core::GetErrorReports())
    if (r.code == 4 && r.severity == 1) return true;
  return false;
}

// Runs f on the archive behind a handle and holds a reference for the length of the call, so a
// close on another thread cannot free the object under f. A handle that does not resolve gives the
// fallback. T comes from the fallback's type, so callers that pass a literal 0 for another type
// name T themselves. f must not throw, or the reference stays held.
template <typename T, typename F>
T WithArchive(HKARCHIVE handle, T fallback, F f) {
  Archive* a = GetArchivePtr(handle, true);
  if (!a) return fallback;
  T result = f(a);
  ReleaseArchive(a);
  return result;
}

}  // namespace

bool ResolveArchivePath(const char* relative, char* out, uint32_t size) {
  GlobalState& state = GetGlobalState();
  char joined[1024];
  {
    // The base path is shared, so the lock covers the join; the conversion to an absolute path
    // then works on the local copy without it.
    std::lock_guard<Core::Mutex> guard(*state.mutex);
    Kobrinth::Path::Join(joined, sizeof joined, state.basePath, relative);
  }
  return Kobrinth::File::GetAbsolutePath(joined, out, size, 0);
}

// An archive over a directory has no header or tables to read; it gets a subPath and is ready as
// soon as its open count is set.
bool OpenDirectoryArchive(const char* path, uint32_t priority, uint32_t flags, HKARCHIVE* out) {
  Archive* a = NewArchiveInSlot(priority, "KFileOpenArchive", path);
  if (!a) return false;
  a->flags = flags;
  char sub[1024];
  size_t n = 0;
  // Stopping two short of the buffer leaves room for the closing backslash and the terminator: at
  // most 1022 characters are copied, the backslash goes to index 1022 and the zero to 1023.
  // "data/maps" becomes "data\maps\".
  for (; path[n] && n < sizeof sub - 2; ++n) sub[n] = path[n] == '/' ? '\\' : path[n];
  if (n == 0 || sub[n - 1] != '\\') sub[n++] = '\\';
  sub[n] = 0;
  char absolute[1024];
  // If no absolute form can be made, the normalised path is kept as it is.
  a->subPath = Kobrinth::File::GetAbsolutePath(sub, absolute, sizeof absolute, 0) ? absolute : sub;
  a->openCount.store(1);
  *out = a->handle;
  return true;
}

// The part of an open that follows once a->file is set and the archive base is 0. On failure the
// archive is left to the caller, who must release it.
bool s_OpenArchive(Archive* a, uint32_t flags, HKARCHIVE* out) {
  if (!SearchArchiveHeader(a, flags)) return false;
  // The header stores the sector size as a shift of 512: a shift of 3 gives 512 << 3 = 4096 bytes.
  a->params.sectorSize = 512u << a->header.sectorShift;
  if (flags & kOpenNoSetFileSize) a->params.setFileSize = 0;
  a->checksumFlags = 5;
  a->compressionList.assign(1, 0x0002);
  a->patchMetadataLoaded = false;
  // Must follow the header search, which finds the base, and precede the table load, because
  // positions in the archive count from its header and not from the start of the file.
  SetFileBaseOffset(a->file, a->archiveBase);
  if ((flags & kOpenLoadTables) && !InitializeTables(a)) {
    Fail(KFILE_ERROR_INIT_TABLE, "OpenArchive - INIT TABLE ERROR - %s", a->name);
    return false;
  }
  *out = a->handle;
  // Cleared at the very end, so the flag is still set on the archive while the tables load and is
  // gone for later users.
  a->flags &= ~kOpenStreamed;
  return true;
}

// Builds an empty archive on an open file, with U bytes of user data in front if U is not zero.
// The archive gets its own file record, so the caller still closes the handle it passed in.
bool CreateArchiveOnFile(HKFILE file, const char* name, uint32_t priority, uint32_t U, HKARCHIVE* out,
                         const KFileArchiveParams* params) {
  Archive* a = NewArchiveInSlot(priority, "KFileCreateArchive", name);
  if (!a) return false;
  a->flags = kOpenWritable;
  CopyName(a->name, sizeof a->name, name);
  a->file = MakeFileRecord(file ? file->file : nullptr);
  if (params) {
    a->params = *params;
  } else {
    a->params = KFileArchiveParams{};
    a->params.sectorSize = 4096;
  }
  // A chunk size of zero or less counts as none.
  const uint32_t rawChunk = a->params.rawChunkSize > 0 ? uint32_t(a->params.rawChunkSize) : 0;
  ArchiveHeader& h = a->header;
  // Raw chunks force format 3 even when newFormat is off, since the 44-byte header of format 1
  // does not carry the chunk size.
  h.version = (a->params.newFormat || rawChunk > 0) ? 3 : 1;
  h.rawChunkSize = rawChunk;
  h.headerSize = h.version == 1 ? 44 : 208;
  a->checksumFlags = 5;
  a->compressionList.assign(1, 0x0002);
  // E is the archive's size counted from its header, not from the start of the file. With user
  // data it is therefore the end less the base.
  uint64_t E = h.headerSize;
  if (U > 0) {
    if (!WriteUserDataHeader(a, U)) {
      // CloseArchiveObject lowers the open count, so it is raised to 1 first to come out at zero.
      a->openCount.store(1);
      CloseArchiveObject(a);
      return false;
    }
    // From here on position 0 of the archive's file is the archive base, which is where
    // WriteArchiveHeader writes.
    SetFileBaseOffset(a->file, a->archiveBase);
    E = a->archiveEnd - a->archiveBase;
  } else {
    a->archiveEnd = h.headerSize;
  }
  h.archiveSize64 = E;
  // Both tables are empty and start right behind the header; without user data a format-3 archive
  // has them at 208 and a format-1 archive at 44. The position is small, so the high halves stay
  // zero.
  h.hashTablePos32 = h.blockTablePos32 = uint32_t(E);
  h.hashTablePosHigh = h.blockTablePosHigh = 0;
  h.extBlockTablePos = 0;
  if (!WriteArchiveHeader(a)) {
    ReleaseArchive(a);
    return false;
  }
  // The result is not looked at: a missing backup does not fail the create. The flush callback
  // follows the header write, so the failure exits above release an archive that was given no
  // callback here.
  GetArchiveHooks().createWriteCacheBackup(a);
  a->flushCallback = GetArchiveHooks().writeArchiveChanges;
  a->listfile = CreateListfile();
  a->knownNames.listfileRefs = 1;
  // A new archive holds no files, so an empty set of names is already complete.
  a->knownNames.complete = true;
  a->patchMetadataLoaded = false;
  ResetTables(a, 65536);
  // Comes after ResetTables because it walks the file entries to find the end of the stored data.
  InitWritePosition(a, h.headerSize);
  a->openCount.store(1);
  *out = a->handle;
  return true;
}

// Sets the position where the next file is written: the header's end, or the end of the stored
// data if that lies further on. It takes effect once; UINT64_MAX marks a position not computed
// yet, and later calls return without a change.
void InitWritePosition(Archive* a, uint32_t headerSize) {
  // Lock order: the archive's mutex before its write mutex, on every path
  // (rebuilding the free space below takes the archive's mutex).
  std::lock_guard<Core::Mutex> archiveGuard(a->mutex);
  std::lock_guard<Core::Mutex> guard(a->writeMutex);
  if (a->nextWritePosition != UINT64_MAX) return;
  a->reservedSpace = 0;
  // Entry positions are header-relative (the archive's file adds the base).
  a->nextWritePosition = headerSize;
  const uint64_t r = a->header.rawChunkSize;
  for (const FileEntry& e : a->fileEntries) {
    // Entries may come in any order; one that starts before the end found so far cannot be the
    // next to extend it and is passed over.
    if (!(e.flags & KFILE_BLOCK_IN_USE) || e.position < a->nextWritePosition) continue;
    uint64_t stored = e.compressedSize;
    // With raw chunks, 16 bytes per chunk follow the data. For 10000 bytes and r = 4096 that is
    // 9999 / 4096 + 1 = 3 chunks, so 10048 bytes; an entry at 208 then ends at 10256. The two
    // tests keep the subtraction from wrapping at size 0 and the division from dividing by zero.
    if (stored > 0 && r > 0) stored += 16 * ((e.compressedSize - 1) / r + 1);
    a->nextWritePosition = e.position + stored;
  }
  // Needs the finished write position, and runs with both mutexes still held.
  GetArchiveHooks().rebuildFreeSpace(a);
}

// Tells whether the archive that supplies the first name outranks the one that supplies the
// second. A first name that is not found gives false, even if the second is missing too; if just
// the second is missing the answer is true.
bool CompareFileArchives(const char* first, const char* second) {
  auto rank = [](const char* name, int64_t* out) {
    Archive* ref = nullptr;
    int kind = GetFileBlockEntry(0, name, nullptr, 0, nullptr, &ref, nullptr, nullptr, -1);
    if (!ref) return false;
    *out = int64_t((uint64_t(ref->priority) << 32) + uint64_t(int64_t(ref->serial)));
    ReleaseArchive(ref);
    return kind != kLookupNotFound;
  };
  int64_t a = 0, b = 0;
  if (!rank(first, &a)) return false;
  if (!rank(second, &b)) return true;
  return a > b;
}

// Decides whether a file qualifies for the fast copy; nothing is copied here. Scrambled files are
// refused, and both archives need a file behind them and the same sector size.
bool CanCopyFileFast(HKFILE file, HKARCHIVE target, uint32_t copyFlags, uint64_t value) {
  if ((copyFlags & 0x100000) || value != 0 || !file || !file->file) return false;
  FileObject* f = file->file;
  if (f->entry.flags & KFILE_BLOCK_SCRAMBLE_MASK) return false;
  Archive* t = GetArchivePtr(target, true);
  if (!t) return false;
  bool ok = f->archive && f->archive->file && t->file && f->archive->params.sectorSize == t->params.sectorSize;
  ReleaseArchive(t);
  return ok;
}

// Closes by object instead of by handle: lowers the open count and drops one reference, without
// touching the slot's close marker as KFileCloseArchive does.
bool CloseArchiveObject(Archive* a) {
  if (!a) return false;
  a->openCount.fetch_sub(1);
  return ReleaseArchive(a);
}

}  // namespace Kobrinth::Vexpak

using namespace Kobrinth::Vexpak;

// Opens an archive on a file that is already open. The archive makes its own record over the same
// file object, so the caller keeps its handle and has to close it whether this succeeds or not.
bool KFileOpenArchiveFromFile(HKFILE file, const char* name, uint32_t priority, uint32_t flags, HKARCHIVE* out) {
  if (out) *out = 0;
  if (!file || !file->file || !out) return false;
  Archive* a = NewArchiveInSlot(priority, "KFileOpenArchive", name);
  if (!a) return false;
  a->flags = flags;
  CopyName(a->name, sizeof a->name, name);
  a->file = MakeFileRecord(file->file);
  // The header search expects a base of 0 and sets the real base and end.
  a->archiveBase = a->archiveEnd = 0;
  if (a->file && s_OpenArchive(a, flags, out)) {
    a->openCount.store(1);
    return true;
  }
  *out = 0;
  ReleaseArchive(a);
  return false;
}

// Tries the path as given and then, if nothing is there and it has no root, against the base path.
// A directory becomes a directory archive; a rooted path that does not exist fails without a
// second try.
bool KFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, HKARCHIVE* out) {
  if (out) *out = 0;
  if (!path || !*path || !out) {
    Fail(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s", path ? path : "");
    return false;
  }
  // p may point into this buffer until the end of the call, so it has to live at function scope.
  char resolved[1024];
  const char* p = path;
  uint32_t type = Kobrinth::File::GetPathType(p);
  if (type == Kobrinth::File::kPathNone) {
    if (Kobrinth::File::GetRootLength(path) > 0 || !ResolveArchivePath(path, resolved, sizeof resolved)) {
      Fail(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s", path);
      return false;
    }
    p = resolved;
    type = Kobrinth::File::GetPathType(p);
  }
  if (type == Kobrinth::File::kPathDirectory) return OpenDirectoryArchive(p, priority, flags, out);
  if (type != Kobrinth::File::kPathFile) {
    Fail(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s", p);
    return false;
  }
  uint32_t mode = (flags & 0x10) ? 0x207 : 0x1005;
  if (flags & kOpenModeBit8) mode |= 0x8;
  HKFILE file = OpenArchiveFile(p, mode);
  if (!file) {
    if (ChainHasOpenFailure())
      Fail(KFILE_ERROR_OPEN_FAILED, "KFileOpenArchive - Open Failed - %s", p);
    else
      Fail(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s", p);
    return false;
  }
  // Has to run before the header is read, so that the search below sees the restored contents. Its
  // result does not stop the open.
  GetArchiveHooks().restoreWriteCacheBackup(file, p);
  bool ok = KFileOpenArchiveFromFile(file, p, priority, flags, out);
  // Closed on success as well, because the archive holds its own record.
  KFileCloseFile(file);
  return ok;
}

// Works in two steps: the file is first created or preallocated by path and closed, then opened
// again through the IO layer to build the archive on it.
bool KFileCreateArchive(const char* path, HKARCHIVE* out, const KFileCreateArchiveParams& params) {
  if (out) *out = 0;
  if (!path || !*path || !out) return false;
  uint32_t mode = params.extraMode | 0x407;
  bool ok = true;
  auto failCreate = [&]() {
    Core::SetFileApiError(3);
    Report(3, Core::kSeverityFileLevel, "KFileCreateArchive - %s", path);
    return false;
  };
  if (mode & 0x6000) {
    // Copied because the parameters are const and Preallocate takes a pointer it may write
    // through.
    Kobrinth::File::PreallocateParams pre = params.preallocate;
    ok = Kobrinth::File::Preallocate(path, mode, &pre);
  } else {
    Kobrinth::File::StreamRecord* stream = nullptr;
    ok = Kobrinth::File::Open(path, mode, &stream) && stream;
    if (stream) Kobrinth::File::Close(stream);
  }
  if (!ok) return failCreate();
  // Bits that belong to the first step are removed for the second open: with no extra mode, 0x407
  // becomes 0x007.
  HKFILE file = OpenDiskFile(path, mode & ~uint32_t(0x6500), System_Vexpak::IO_LAYER_FILE);
  if (!file) return failCreate();
  ok = CreateArchiveOnFile(file, path, params.priority, params.userDataSize, out, &params.archiveParams);
  KFileCloseFile(file);
  return ok ? true : failCreate();
}

// Creates the file with a single open, unlike KFileCreateArchive, and deletes it again if the
// archive cannot be built on it.
bool KFileCreateNewArchive(const char* path, uint32_t priority, uint32_t userDataSize, HKARCHIVE* out,
                           const KFileArchiveParams* params) {
  if (out) *out = 0;
  if (!path || !*path || !out) return false;
  HKFILE file = OpenArchiveFile(path, 0xC07);
  if (!file) {
    Fail(KFILE_ERROR_INVALID_PARAMETERS, "KFileCreateArchive - KFILE_ERROR_INVALID_PARAMETERS - %s", path);
    return false;
  }
  bool ok = CreateArchiveOnFile(file, path, priority, userDataSize, out, params);
  KFileCloseFile(file);
  if (!ok) {
    Fail(KFILE_ERROR_INVALID_PARAMETERS, "KFileCreateArchive - KFILE_ERROR_INVALID_PARAMETERS - %s", path);
    // The handle is closed before the delete, since an open handle can keep a file from being
    // deleted.
    Kobrinth::File::Delete(path);
  }
  return ok;
}

// Closes a handle once. Of several threads closing the same handle, one changes the marker and
// goes on; the others find it negative, report a stale handle and give back just their own lookup
// reference.
bool KFileCloseArchive(HKARCHIVE handle) {
  Archive* a = GetArchivePtr(handle, true);
  if (!a) return false;
  HandleSlot& slot = GetGlobalState().slots[a->slotIndex];
  for (;;) {
    int32_t marker = slot.closeMarker.load();
    if (marker < 0) {
      Core::SetFileApiError(KFILE_ERROR_INVALID_HANDLE);
      Report(KFILE_ERROR_INVALID_HANDLE, Core::kSeverityArchive, "KFileCloseArchive - Stale Archive Handle - %s",
             a->name);
      return ReleaseArchive(a);
    }
    // The weak exchange may fail without cause, or because the marker changed; either way the loop
    // reads the marker again and repeats the test.
    if (slot.closeMarker.compare_exchange_weak(marker, kSlotClosed)) break;
  }
  a->openCount.fetch_sub(1);
  // One release is for the lookup above, the other for the reference held since the open. They are
  // kept in two variables because joining the calls with && would skip the second if the first
  // returned false.
  bool first = ReleaseArchive(a);
  bool second = ReleaseArchive(a);
  return first && second;
}

// Closes an archive without writing its pending changes. The callback is removed before anything
// is released, so the close at the end has no writer to call.
void KFileDiscardArchive(HKARCHIVE handle) {
  Archive* a = GetArchivePtr(handle, true);
  if (!a) return;
  {
    std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
    a->flushCallback = nullptr;
  }
  SendFileOperation(a->file, System_Vexpak::IO_OP_RELEASE_BUFFERS);
  // Gives back this lookup's reference first; KFileCloseArchive takes its own, and the handle
  // still resolves because the opening reference remains.
  ReleaseArchive(a);
  KFileCloseArchive(handle);
}

bool KFileFlushArchive(HKARCHIVE handle) {
  return WithArchive(handle, false, [](Archive* a) {
    // An archive without a file has nothing to flush and counts as a success.
    return a->file ? SendFileOperation(a->file, System_Vexpak::IO_OP_FLUSH) : true;
  });
}

bool KFileEnableArchive(HKARCHIVE handle, bool enable) {
  return WithArchive(handle, false, [&](Archive* a) {
    std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
    // A counter, not a switch: two disables need two enables to cancel out.
    a->suspension += enable ? -1 : 1;
    return true;
  });
}

// Checks the structure of the tables and not the content of files: block indexes in range, entries
// in order and within the archive, and the listfile obtainable. An archive with no hash or block
// entries fails.
bool KFileVerifyArchive(HKARCHIVE handle) {
  return WithArchive(handle, false, [](Archive* a) {
    if (!InitializeTables(a)) return false;
    std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
    if (!a->tablesLoaded.load() || a->header.hashCount == 0 || a->header.blockCount == 0) return false;
    const uint32_t blocks = BlockCount(a);
    // The classic hash entries are checked when no HET table is loaded. Indexes run from 0 to
    // blocks - 1, and empty slots are exempt.
    if (!a->hetTable)
      for (const HashTableEntry& e : a->hashEntries)
        if (e.blockIndex != kHashEntryEmpty && e.blockIndex >= blocks) return false;
    uint64_t previousEnd = a->archiveBase;
    const uint64_t end = a->archiveEnd - a->archiveBase;
    for (uint32_t i = 0; i < blocks; ++i) {
      const FileEntry e = GetBlockEntry(a, i);
      // Entries marked as deleted are skipped and do not move the end that the next one is
      // compared with.
      if (e.flags & KFILE_BLOCK_DELETION_MARK) continue;
      // Live entries must follow each other in block order without overlap: after one at 1000 with
      // 100 bytes, the next may start at 1100 but not at 1050.
      if (e.position < previousEnd || e.position + e.compressedSize > end) return false;
      previousEnd = e.position + e.compressedSize;
    }
    bool ok = AcquireListfile(a);
    ReleaseListfile(a);
    return ok;
  });
}

bool KFileGetArchiveName(HKARCHIVE handle, char* buffer, uint32_t size) {
  if (!buffer || !size) return false;
  // Emptied first, so a handle that does not resolve leaves an empty string and not old contents.
  buffer[0] = 0;
  return WithArchive(handle, false, [&](Archive* a) {
    snprintf(buffer, size, "%s", a->name);
    return true;
  });
}

// Gives "name#subPath" when both are set, otherwise whichever one exists. Archives made by
// OpenDirectoryArchive take the subPath form, as no name is stored for them.
bool KFileGetArchiveFileName(HKARCHIVE handle, char* buffer, uint32_t size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  return WithArchive(handle, false, [&](Archive* a) {
    if (!a->subPath.empty() && a->name[0])
      snprintf(buffer, size, "%s#%s", a->name, a->subPath.c_str());
    else if (!a->subPath.empty())
      snprintf(buffer, size, "%s", a->subPath.c_str());
    else
      snprintf(buffer, size, "%s", a->name);
    return true;
  });
}

bool KFileGetArchivePriority(HKARCHIVE handle, uint32_t* out) {
  if (out) *out = 0;
  return WithArchive(handle, false, [&](Archive* a) {
    if (out) *out = a->priority;
    return true;
  });
}

uint16_t KFileGetArchiveLocale(HKARCHIVE handle) {
  return WithArchive<uint16_t>(handle, 0, [](Archive* a) { return a->locale; });
}

void KFileSetArchiveLocale(HKARCHIVE handle, uint16_t locale) {
  WithArchive(handle, false, [&](Archive* a) {
    std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
    a->locale = locale;
    return true;
  });
}

void KFileSetArchivePlatform(HKARCHIVE handle, uint8_t platform) {
  WithArchive(handle, false, [&](Archive* a) {
    std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
    a->platform = platform;
    return true;
  });
}

bool KFileGetChecksumFlags(HKARCHIVE handle, uint32_t* out) {
  return WithArchive(handle, false, [&](Archive* a) {
    if (out) *out = a->checksumFlags;
    return true;
  });
}

bool KFileSetChecksumFlags(HKARCHIVE handle, uint32_t flags) {
  return WithArchive(handle, false, [&](Archive* a) {
    std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
    a->checksumFlags = flags;
    return true;
  });
}

void KFileSetArchiveCompression(HKARCHIVE handle, uint32_t count, const uint16_t* codes) {
  WithArchive(handle, false, [&](Archive* a) {
    std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
    // Null codes clear the list whatever the count says; the conditional avoids arithmetic on a
    // null pointer.
    a->compressionList.assign(codes, codes ? codes + count : codes);
    return true;
  });
}

uint32_t KFileGetArchiveTag(HKARCHIVE handle) {
  return WithArchive<uint32_t>(handle, 0, [](Archive* a) { return a->tag; });
}

void KFileSetArchiveTag(HKARCHIVE handle, uint32_t tag) {
  WithArchive(handle, false, [&](Archive* a) {
    std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
    a->tag = tag;
    return true;
  });
}

// Returns true even for a handle that does not resolve, and reports that case as not file-backed,
// so the return value does not show whether the handle is good.
bool KFileIsArchiveFileBacked(HKARCHIVE handle, bool* out) {
  bool backed = WithArchive(handle, false, [](Archive* a) { return a->file != nullptr; });
  if (out) *out = backed;
  return true;
}

bool KFileIsArchiveView(HKARCHIVE handle, bool* out) {
  if (out) *out = false;
  return WithArchive(handle, false, [&](Archive* a) {
    if (out) *out = a->parent != 0;
    return true;
  });
}

// Hands out a new record over the archive's file object. It belongs to the caller, who closes it
// separately from the archive.
bool KFileGetArchiveFileHandle(HKARCHIVE handle, HKFILE* out) {
  if (out) *out = nullptr;
  return WithArchive(handle, false, [&](Archive* a) {
    if (!a->file || !out) return false;
    *out = MakeFileRecord(a->file->file);
    return *out != nullptr;
  });
}

bool KFileGetArchiveBase(HKARCHIVE handle, uint64_t* out) {
  return WithArchive(handle, false, [&](Archive* a) {
    if (out) *out = a->archiveBase;
    return true;
  });
}

// A handle that does not resolve gives 4096 here, not 0, so the result cannot be used to test a
// handle.
uint32_t KFileGetArchiveSectorSize(HKARCHIVE handle) {
  return WithArchive<uint32_t>(handle, 4096, [](Archive* a) { return a->params.sectorSize; });
}

uint32_t KFileGetArchiveHeaderSize(HKARCHIVE handle) {
  return WithArchive<uint32_t>(handle, 0, [](Archive* a) { return a->header.headerSize; });
}

// Answers from the header, and with 0 unless it is the full 208-byte form.
// KFileGetArchiveParamChunkSize reads the archive's parameters instead, so the two can differ.
uint32_t KFileGetArchiveRawChunkSize(HKARCHIVE handle) {
  return WithArchive<uint32_t>(handle, 0,
                               [](Archive* a) { return a->header.headerSize == 208 ? a->header.rawChunkSize : 0; });
}

uint32_t KFileGetArchiveParamChunkSize(HKARCHIVE handle) {
  return WithArchive<uint32_t>(handle, 0, [](Archive* a) { return uint32_t(a->params.rawChunkSize); });
}

uint16_t KFileGetArchiveVersion(HKARCHIVE handle) {
  return WithArchive<uint16_t>(handle, 0, [](Archive* a) { return a->header.version; });
}

bool KFileHasPatchBits(HKARCHIVE handle) {
  return WithArchive(handle, false, [](Archive* a) { return (a->attributeContent & 8) != 0; });
}

uint32_t KFileGetArchiveBlockCount(HKARCHIVE handle) {
  return WithArchive<uint32_t>(handle, 0, [](Archive* a) { return a->header.blockCount; });
}

// From format 3 on the size comes from the 64-bit field, before that from the 32-bit one.
uint64_t KFileGetArchiveSize(HKARCHIVE handle) {
  return WithArchive<uint64_t>(handle, 0, [](Archive* a) {
    return a->header.version >= 3 ? a->header.archiveSize64 : uint64_t(a->header.archiveSize32);
  });
}

// A view counts as populated whatever its own header says; other archives need both hash and block
// entries.
bool KFileIsArchivePopulated(HKARCHIVE handle) {
  return WithArchive(handle, false, [](Archive* a) {
    return a->parent != 0 || (a->header.hashCount > 0 && a->header.blockCount > 0);
  });
}

void KFileReopenArchiveFile(HKARCHIVE handle) {
  WithArchive(handle, false, [](Archive* a) { return SendFileOperation(a->file, System_Vexpak::IO_OP_REOPEN); });
}
