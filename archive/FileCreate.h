#pragma once
// Creating and writing files: KFileCreateFile for files on disk (create flag
// 0x2, or an archive handle of 0 with it), KFileWriteFile, and
// KFileRemoveFile for on-disk names.  Files inside archives are created and
// removed through the hooks below, which the archive writer installs.
//
// Calls block while the core file API works.  Failures are false / 0
// results with the process-wide last error set.

#include <cstdint>

#include "archive/FileOpen.h"

inline constexpr uint32_t KFILE_CREATE_REPLACE = 0x1;
inline constexpr uint32_t KFILE_CREATE_ON_DISK = 0x2;

// Returns false on failure (out handle null).  A name with CR or LF fails.
bool KFileCreateFile(HKARCHIVE archive, const char* name, uint32_t fileSize, uint32_t createFlags, HKFILE* out);
// One write request at the file's position; the position advances on success.
bool KFileWriteFile(HKFILE file, const void* buffer, uint32_t count);
// 0 on failure, 1 when an archive entry was removed, 2 when a file on disk was deleted.
uint32_t KFileRemoveFile(HKARCHIVE archive, const char* name, uint32_t flags);

namespace Kobrinth::Vexpak {

// Creating a file inside an archive (the archive writer); null = not available.
using ArchiveFileCreator = bool (*)(HKARCHIVE archive, const char* name, uint32_t fileSize, uint32_t createFlags,
                                    HKFILE* out);
void SetArchiveFileCreator(ArchiveFileCreator creator);
// Removing the entry of a name found in an archive (kind 1 of the lookup);
// the archive reference stays the caller's.  Null = not available.
using ArchiveEntryRemover = bool (*)(Archive* archive, HKARCHIVE foundHandle, const char* name);
void SetArchiveEntryRemover(ArchiveEntryRemover remover);

// Creates a file on disk: parent folders, then the file (create flag 0x1
// truncates an existing file, otherwise an existing file fails).
bool CreateFileOnDisk(const char* path, uint32_t createFlags, HKFILE* out);

}  // namespace Kobrinth::Vexpak
