#pragma once
// Opening files of the archive library: KFileOpenFileEx over the lookup
// (FileLookup.h), file objects of archive files with room for their
// handlers, the MD5-validated view of files in archives with raw chunks, and
// the accessors on an HKFILE (the handle itself is FileHandle.h's).
//
// Any thread may open files; one HKFILE is used by one thread at a time.
// Opening blocks while the core file API and the archive's IO layers read.
// Failures come back as 0 / false / null with the process-wide last error
// (KFileGetLastError) set and a report in the calling thread's error context.

#include <cstdint>
#include <vector>

#include "archive/Archive.h"
#include "archive/FileEntry.h"
#include "archive/FileHandle.h"
#include "archive/FileLookup.h"
#include "archive/FileObject.h"

namespace Kobrinth::Vexpak {

inline constexpr uint32_t kLookupPathSize = 1024;

// Sizes of the areas that follow the fixed part of a file object opened
// through the archive layer (the data handler, then the error handler).
inline constexpr uint32_t kDataHandlerAreaSize = 512;
inline constexpr uint32_t kErrorHandlerAreaSize = 64;

// Allocates a zeroed file object for a file of an archive: behind the fixed
// part lie the data handler area, the error handler area, the inline sector
// table of inlineTableEntries 32-bit entries (at most kMaxInlineTableEntries;
// a longer table is allocated by its handler) and the name (nameLength + 1
// bytes, nameArea).  Freed by ReleaseFile.  Null when the heap is exhausted.
FileObject* AllocateArchiveFileObject(uint64_t inlineTableEntries, uint32_t nameLength);
inline constexpr uint64_t kMaxInlineTableEntries = 1024;
// Opens `f` on the IO stack of the layers in `mask` (the caller installs the
// handler factory first) with an open request for entry `entryIndex` of
// `archive`.  Blocks while the layers open.  On failure `f` is freed
// (nothing was opened) and false comes back.
bool OpenOnStack(FileObject* f, uint32_t mask, Archive* archive, HKARCHIVE viewHandle, const char* name,
                 const FileEntry& entry, uint32_t entryIndex, uint32_t openFlags);
// The areas of a file object allocated by AllocateArchiveFileObject (null otherwise).
void* GetDataHandlerArea(FileObject* file);
void* GetErrorHandlerArea(FileObject* file);
// The inline sector table and its number of 32-bit entries (null, 0 when none).
uint32_t* GetInlineSectorTable(FileObject* file, uint64_t* entries);

// A counted reference to a file object.
class FileRef {
 public:
  FileRef() = default;
  ~FileRef() { Assign(nullptr); }
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
  // The new object gains a reference first, then the old one is released.
  void Assign(FileObject* file);
  FileObject* Get() const { return file_; }

 private:
  FileObject* file_ = nullptr;
};

// Kind 1: copies the entry and keeps the archive reference for the caller.
bool GetFileEntryInfo(HKARCHIVE archive, const char* name, const uint8_t* md5Filter, uint32_t openFlags,
                      HKARCHIVE* foundArchive, Archive** archiveRef, FileEntry* entry);

// Opening a file of an archive whose entry was found (flags as in
// KFileOpenFileEx); the archive reference stays the caller's.  Null on
// failure (nothing of the attempt survives).
HKFILE OpenFileFromArchive(Archive* archive, HKARCHIVE viewHandle, const char* name, const FileEntry& entry,
                           uint32_t entryIndex, uint32_t openFlags);
// Opening a file on disk with the file layer (core open mode from the flags).
HKFILE OpenFileOnDisk(const char* path, uint32_t openFlags);

// Puts MD5 block validation between the file's data handler and the
// archive's data file; true on success.
bool AttachErrorHandler(FileObject* file, uint32_t rawChunkSize, uint32_t openFlags);

bool GetFilePhysicalSpan(HKFILE file, uint64_t* offset, uint32_t* length, uint8_t checkLocal);
// The same on a file object (the sector handlers pass spans on to their source).
bool GetFilePhysicalSpan(FileObject* file, uint64_t* offset, uint32_t* length, uint8_t checkLocal);

}  // namespace Kobrinth::Vexpak

// Open flags of KFileOpenFileEx and KFileOpenFile (the bits a caller gives;
// 0x10000 and 0x20000 are set by the layers on the requests they pass on).
inline constexpr uint32_t KFILE_OPEN_ON_DISK = 0x1;              // the name on disk (relative: under the base path)
inline constexpr uint32_t KFILE_OPEN_ON_DISK_LEAF = 0x2;         // its last component on disk, under the base path
inline constexpr uint32_t KFILE_OPEN_WRITE = 0x4;                // read-write access
inline constexpr uint32_t KFILE_OPEN_NOT_IN_ARCHIVES = 0x8;      // do not look in archives
inline constexpr uint32_t KFILE_OPEN_ANY_ARCHIVE = 0x10;         // also closed or suspended archives
inline constexpr uint32_t KFILE_OPEN_LOCKING = 0x20;             // add the locking layer
inline constexpr uint32_t KFILE_OPEN_UNCACHED = 0x40;            // on disk: bypass the system cache
inline constexpr uint32_t KFILE_OPEN_WRITE_VERIFY = 0x80;        // on disk: add the write-verify layer
inline constexpr uint32_t KFILE_OPEN_IN_PLACE = 0x200;           // rewrite the file in place in its archive
inline constexpr uint32_t KFILE_OPEN_RAW = 0x400;                // a compressed entry as its stored bytes
inline constexpr uint32_t KFILE_OPEN_STANDALONE_REPAIR = 0x800;  // the standalone error handler
inline constexpr uint32_t KFILE_OPEN_LATER_ARCHIVES = 0x1000;    // the archives after the given one
inline constexpr uint32_t KFILE_OPEN_DELTA_METADATA = 0x2000;    // read a delta file's metadata at open
inline constexpr uint32_t KFILE_OPEN_CORE_MODE_BIT8 = 0x8000;    // on disk: core open mode bit 0x8

// Results of KFileOpenFileEx and KFileOpenFile.
inline constexpr int32_t KFILE_OPEN_FAILED = 0;
inline constexpr int32_t KFILE_OPENED_IN_ARCHIVE = 1;
inline constexpr int32_t KFILE_OPENED_ON_DISK = 2;

// Returns 0 on failure, 1 for a file opened from an archive, 2 from disk.
// md5Filter: 16 bytes, null or all zero = any.  expectedStoredSize < 0: any.
// The entry-index pointer is accepted and ignored.
int32_t KFileOpenFileEx(HKARCHIVE archive, const char* name, const uint8_t* md5Filter, uint32_t openFlags, HKFILE* out,
                        uint32_t* entryIndex, int64_t expectedStoredSize);
int32_t KFileOpenFile(HKARCHIVE archive, const char* name, uint32_t openFlags, HKFILE* out);

uint64_t KFileGetFileSizeEx(HKFILE file);
HKARCHIVE KFileGetFileArchive(HKFILE file);
const uint8_t* KFileGetFileMD5Pointer(HKFILE file);
// Copies the MD5 the archive records for the file's content; false when
// there is no file or the recorded value is all zero (none recorded).
bool KFileGetFileMD5(HKFILE file, uint8_t out[16]);
uint32_t KFileGetFileCRC(HKFILE file);
bool KFileGetFileTime(HKFILE file, uint8_t out[16]);
bool KFileGetFileTime64(HKFILE file, uint64_t* out);
uint32_t KFileGetCompressedSize(HKFILE file);
uint32_t KFileGetFileFlags(HKFILE file);
bool KFileIsPatchFile(HKFILE file);
int64_t KFileGetFilePointer(HKFILE file);
void KFileSetFilePosition(HKFILE file, uint64_t position);
uint32_t KFileSetFilePointer(HKFILE file, int64_t offset, uint32_t origin);
bool KFileSetFileSize(HKFILE file, uint64_t size);
bool KFileFlushFile(HKFILE file);
bool KFileGetFileViewArchive(HKFILE file, HKARCHIVE* out);
uint32_t KFileGetFileSectorSize(HKFILE file);
// Copies the name (at most size - 1 bytes, always terminated); true.
bool KFileGetFileNameCopy(HKFILE file, char* buffer, uint32_t size);
// A ReleaseBuffers request down the IO stack; false without a file or stack.
bool KFileReleaseFileBuffers(HKFILE file);
// ReleaseBuffers when there is a file with a stack, then KFileCloseFile.
bool KFileCloseFileReleasingBuffers(HKFILE file);
// Flushes the core stream behind the file to disk.
bool KFileFlushFileStream(HKFILE file);
// The sector indices that the file's error handler recorded; true only for
// the standalone-repair handler (open flag 0x800).
bool KFileGetBadSectors(HKFILE file, std::vector<uint32_t>* out);
// KFileOpenFileEx on archive handle 0 with the library's default disk flags.
int32_t KFileOpenFileOnDisk(const char* name, HKFILE* out);
// Opens the same name again: in its archive with flags 0x10, or on disk with flags 9.
bool KFileReopenFile(HKFILE file, HKFILE* out);

// File signatures: the expected MD5 of a name in the archive that holds it.
bool SetFileSignature(const char* name, const uint8_t md5[16]);
bool KFileGetSignatureFlag(const char* name);
void KFileClearFileSignatures();
