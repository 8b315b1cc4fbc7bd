#pragma once
// Finding a file by name on disk or in the open archives (the lookup behind
// file opens and the enumerators).
//
// Blocks while path types are asked of the file API and tables are loaded.
// The result is the lookup kind; a handle that names no archive gives 0 with
// a report.

#include <cstdint>

#include "archive/Archive.h"

namespace Kobrinth::Vexpak {

enum LookupKind : int {
  kLookupNotFound = 0,
  kLookupArchive = 1,
  kLookupDirectoryArchive = 2,
  kLookupDisk = 3,
  kLookupDeletionMark = 4,
};

// md5Filter may be null (any); expectedStoredSize below 0 accepts any size;
// pathBuffer (1024 bytes) may be null.  For kinds 1, 2 and 4 *archiveRef
// holds a reference the caller gives back with ReleaseArchive.
int GetFileBlockEntry(HKARCHIVE archive, const char* name, const uint8_t* md5Filter, uint32_t openFlags,
                      HKARCHIVE* foundArchive, Archive** archiveRef, uint32_t* entryIndex, char* pathBuffer,
                      int64_t expectedStoredSize);

}  // namespace Kobrinth::Vexpak
