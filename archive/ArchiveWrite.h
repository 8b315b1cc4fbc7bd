#pragma once
// Writing the changes of an archive: preparing it for changes (backup,
// write position, cleared magic, flush callback), removing entries, and
// WriteArchiveChanges, which compacts the blocks and writes "(listfile)",
// "(attributes)", the hash table, the block table (and the extended block
// table when positions need more than 32 bits) and the header.
//
// The caller holds the archive's mutex (recursive) for every call here.  All
// calls block on the archive file's IO.  Failures are false results; the
// save's own failures are also printed to standard error with the texts of
// the format, and a failed save leaves the header's magic cleared and the
// write-cache backup in place, so that the next open restores the archive.

#include <cstdint>

#include "archive/Archive.h"
#include "archive/FileHandle.h"

namespace Kobrinth::Vexpak {

// Once per archive: false when it is not writable; true for a directory
// archive or one already prepared.
bool PrepareArchiveForChanges(Archive* archive);

// Removes a name's entry (its hash slot, its known names, its in-use flag);
// its bytes become a hole or, at the end of the data, give back room.
bool RemoveEntryByName(Archive* archive, const char* name);

bool WriteArchiveChanges(Archive* archive);
bool WriteHashTable(Archive* archive);
bool WriteBlockTable(Archive* archive, bool* needsExtendedTable, bool allocate);
bool WriteExtendedBlockTable(Archive* archive, bool allocate);
// Rewrites the block table in place (no room allocated) and flushes.
bool WriteArchiveBlockTable(Archive* archive);
bool WriteRegion(HKFILE archiveFile, const uint8_t* buffer, uint64_t position, uint32_t size);
// Builds and writes "(attributes)" from the blocks' CRC-32, time, MD5 and
// delta flags; true (nothing written) when all of them are zero.
bool WriteAttributeFile(Archive* archive);
// Hash table slots for n blocks.
uint32_t HashTableSizeFor(uint32_t blockCount);
// Table positions and the archive size become the archive end.
void ResetTablePositions(Archive* archive);

}  // namespace Kobrinth::Vexpak
