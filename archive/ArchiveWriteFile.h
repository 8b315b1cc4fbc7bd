#pragma once
// Files inside a writable archive: creating them (the archive path of
// KFileCreateFile), removing their entries, their time, deletion markers,
// copies between archives, the write handle without a name, and the
// archive's user data.  InstallArchiveWriter puts the creator and remover
// into KFileCreateFile / KFileRemoveFile and the writer's parts into the
// archive hooks.
//
// Calls block on the archive file's IO and take the archive's mutex.
// Failures are false results with the last error set where the format says
// so, and a report (severity 4) for the ones it names.

#include <cstdint>
#include <vector>

#include "archive/Archive.h"
#include "archive/FileHandle.h"

namespace Kobrinth::Vexpak {

// Creates name in the (locked, non-view) archive a; viewHandle is the view
// the call came through, or 0.  On failure nothing of the attempt stays:
// neither the hash and file entry nor the reserved room.
bool CreateFileInArchive(Archive* a, HKARCHIVE viewHandle, const char* name, uint32_t fileSize, uint32_t createFlags,
                         HKFILE* out);

// Installs the writer (idempotent; done when the library's hooks are first set up).
void InstallArchiveWriter();
// Reads a stored file whole through the data handlers (the stored-file hook).
bool ReadStoredFileWhole(Archive* archive, uint32_t blockIndex, uint64_t maxSize, std::vector<uint8_t>* out);

// Stored size of entry i plus 16 bytes per started raw chunk; the MD5 bytes alone for a size.
uint64_t KFileGetEntryPhysicalSize(HKARCHIVE archive, uint32_t entryIndex);
uint64_t KFileGetChunkMD5Bytes(HKARCHIVE archive, uint64_t size);
// The index of a block with this MD5 (see the header of ArchiveWriteFile.cpp), all ones when none.
uint32_t FindBlockByMD5(Archive* archive, const uint8_t md5[16], uint32_t startIndex);

}  // namespace Kobrinth::Vexpak

namespace System_Vexpak {
bool CopyFileFast(HKFILE source, HKARCHIVE target, const char* name, uint32_t createFlags);
}

bool InternalCopyFileSlow(HKFILE source, HKARCHIVE target, const char* name, uint32_t createFlags, bool copyTime,
                          uint64_t startOffset);
// The fast copy when allowed, else the slow one.
bool KFileCopyFile(HKFILE source, HKARCHIVE target, const char* name, uint32_t createFlags);
// The slow copy alone.
bool KFileCopyFileSlow(HKFILE source, HKARCHIVE target, const char* name, uint32_t createFlags, bool copyTime);

bool KFileSetFileTime(HKFILE file, uint64_t time);
bool KFileSetFileTimeThunk(HKFILE file, uint64_t time);
uint64_t KFileGetFileTimeValue(HKFILE file);
bool KFileMarkFileDeleted(HKARCHIVE archive, const char* name);
// A write handle without a name and without a place in the archive's
// tables: the data runs through the archive's write layers (compressed as
// the flags say) to the archive's data end; the handle's entry copy says
// where and how it was stored.  The archive is prepared for changes (so it
// must be open for writing); the handle keeps it alive until closed.
bool KFileOpenVexpakCompressor(HKARCHIVE archive, uint32_t fileSize, uint32_t flags, HKFILE* out);

bool KFileCreateArchiveUserData(HKARCHIVE archive, uint32_t size, HKFILE* out);
bool KFileOpenArchiveUserData(HKARCHIVE archive, HKFILE* out);
namespace Kobrinth::Vexpak {
bool OpenUserDataFile(Archive* archive, HKFILE* out);
}
