#pragma once
// Opening archives (by path, on an open file, directories), creating them,
// closing and discarding them, the layout check and the per-archive
// accessors of the KFile API.
//
// Any thread may call these.  They block while the archive's file is opened,
// searched and read.  Failures return false (out handles 0) with the last
// error (KFileGetLastError) or the thread's file-API code set and a report in
// the calling thread's error context.

#include <cstdint>

#include "archive/Archive.h"
#include "archive/FileHandle.h"
#include "core/FileInfo.h"

// Parameters of KFileCreateArchive.
struct KFileCreateArchiveParams {
  uint32_t priority = 0;
  uint32_t userDataSize = 0;
  uint32_t extraMode = 0;
  Kobrinth::Vexpak::KFileArchiveParams archiveParams;
  Kobrinth::File::PreallocateParams preallocate;
};

bool KFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, HKARCHIVE* out);
bool KFileOpenArchiveFromFile(HKFILE file, const char* name, uint32_t priority, uint32_t flags, HKARCHIVE* out);
bool KFileCreateArchive(const char* path, HKARCHIVE* out, const KFileCreateArchiveParams& params);
bool KFileCreateNewArchive(const char* path, uint32_t priority, uint32_t userDataSize, HKARCHIVE* out,
                           const Kobrinth::Vexpak::KFileArchiveParams* params);
bool KFileCloseArchive(HKARCHIVE handle);
void KFileDiscardArchive(HKARCHIVE handle);
bool KFileFlushArchive(HKARCHIVE handle);
bool KFileEnableArchive(HKARCHIVE handle, bool enable);
bool KFileVerifyArchive(HKARCHIVE handle);

bool KFileGetArchiveName(HKARCHIVE handle, char* buffer, uint32_t size);
bool KFileGetArchiveFileName(HKARCHIVE handle, char* buffer, uint32_t size);
bool KFileGetArchivePriority(HKARCHIVE handle, uint32_t* out);
uint16_t KFileGetArchiveLocale(HKARCHIVE handle);
void KFileSetArchiveLocale(HKARCHIVE handle, uint16_t locale);
void KFileSetArchivePlatform(HKARCHIVE handle, uint8_t platform);
bool KFileGetChecksumFlags(HKARCHIVE handle, uint32_t* out);
bool KFileSetChecksumFlags(HKARCHIVE handle, uint32_t flags);
void KFileSetArchiveCompression(HKARCHIVE handle, uint32_t count, const uint16_t* codes);
uint32_t KFileGetArchiveTag(HKARCHIVE handle);
void KFileSetArchiveTag(HKARCHIVE handle, uint32_t tag);
bool KFileIsArchiveFileBacked(HKARCHIVE handle, bool* out);
bool KFileIsArchiveView(HKARCHIVE handle, bool* out);
bool KFileGetArchiveFileHandle(HKARCHIVE handle, HKFILE* out);
bool KFileGetArchiveBase(HKARCHIVE handle, uint64_t* out);
uint32_t KFileGetArchiveSectorSize(HKARCHIVE handle);
uint32_t KFileGetArchiveHeaderSize(HKARCHIVE handle);
uint32_t KFileGetArchiveRawChunkSize(HKARCHIVE handle);
uint32_t KFileGetArchiveParamChunkSize(HKARCHIVE handle);
uint16_t KFileGetArchiveVersion(HKARCHIVE handle);
bool KFileHasPatchBits(HKARCHIVE handle);
uint32_t KFileGetArchiveBlockCount(HKARCHIVE handle);
uint64_t KFileGetArchiveSize(HKARCHIVE handle);
bool KFileIsArchivePopulated(HKARCHIVE handle);
void KFileReopenArchiveFile(HKARCHIVE handle);

namespace Kobrinth::Vexpak {

// The header search and the open's finish on archive->file.
bool s_OpenArchive(Archive* archive, uint32_t flags, HKARCHIVE* out);
bool OpenDirectoryArchive(const char* path, uint32_t priority, uint32_t flags, HKARCHIVE* out);
// A relative path joined to the library's base path and made absolute.
bool ResolveArchivePath(const char* relative, char* out, uint32_t size);
bool CreateArchiveOnFile(HKFILE file, const char* name, uint32_t priority, uint32_t userDataSize, HKARCHIVE* out,
                         const KFileArchiveParams* params);
// True when only the first name is found in the open archives, or when the
// first's archive ranks above the second's ((priority << 32) + serial).
bool CompareFileArchives(const char* first, const char* second);
// Whether a copy into the target archive may copy the stored bytes unchanged.
bool CanCopyFileFast(HKFILE file, HKARCHIVE target, uint32_t copyFlags, uint64_t value);
// Decrements the open count and releases one slot reference.
bool CloseArchiveObject(Archive* archive);
// The next write position (archive base + header size, then past every
// existing file's stored bytes) and the free ranges, once.
void InitWritePosition(Archive* archive, uint32_t headerSize);

}  // namespace Kobrinth::Vexpak
