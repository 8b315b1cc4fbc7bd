#pragma once
// The space bookkeeping of a writable archive: the next write position, the
// reserved space and the free ranges (holes left by removed files), the
// arithmetic of raw chunks (each chunk of C data bytes is followed by its
// 16-byte MD5 when the header's raw chunk size C is above 0), and the MD5s
// written behind a region.
//
// Everything here takes the archive's write mutex (recursive); what touches
// the file table takes the archive mutex first (the archive mutex is always
// the outer one; a sector writer that holds the write mutex across its
// writes gives it back before it takes the archive mutex).  Positions are
// header-relative.  Nothing blocks except the mutex and, for WriteChunkMD5s,
// the archive file's IO; failures are false results.

#include <cstdint>

#include "archive/Archive.h"
#include "archive/FileHandle.h"

namespace Kobrinth::Vexpak {

// The raw chunk size of the archive (0 when its header has none).
uint32_t ArchiveRawChunkSize(const Archive* archive);

// Stored size of d data bytes: d + 16 x ceil(d / C) for C above 0 and d above 0.
uint64_t StoredSizeOf(uint64_t dataSize, uint32_t chunkSize);

struct ChunkSplit {
  uint64_t md5Bytes = 0;
  bool exact = true;
};
// Splits a stored size S into its MD5 bytes; exact when some data size has
// exactly that stored size.  Computed in 64 bits for every chunk size.
ChunkSplit SplitChunkedSize(uint64_t storedSize, uint32_t chunkSize);

// Room for size bytes (their stored size unless raw): a hole of the free
// ranges when reuseHoles allows, else the next write position, which moves on.
// While a write-cache backup exists, only holes that were free when it was
// made (or lie in its protected region) are taken.
uint64_t AllocateSpace(Archive* archive, uint64_t size, bool reuseHoles, bool raw);

// When position + old size is the next write position, the position moves to
// position + new size (sizes turned into stored sizes unless raw).  It never
// moves below the protected region of a write-cache backup.
void TrimDataEnd(Archive* archive, uint64_t position, uint64_t oldSize, uint64_t newSize, bool raw);

// Rebuilds the free ranges from the blocks that are not in use, merging
// neighbours.  Always true.
bool RebuildFreeSpace(Archive* archive);

// Writes the MD5 of every chunkSize-byte chunk of the region that ends at
// positionAfter (the last chunk shorter) right behind it.
bool WriteChunkMD5s(HKFILE archiveFile, const uint8_t* region, uint64_t positionAfter, uint64_t regionSize,
                    uint32_t chunkSize);

// Locks the write mutex for the caller and returns the next write position.
uint64_t LockDataEnd(Archive* archive);
// Space accounting at the end of a new file's data appended at the write
// position: the position moves past the stored size (with its chunk MD5s),
// the reserved space gives back the reserved size, and the write mutex taken
// by LockDataEnd is released.  With advance false only the mutex is released.
void ReleaseDataEnd(Archive* archive, uint64_t storedSize, uint64_t reservedSize, bool advance);

// The physical size of a file of this size (with its chunk MD5s).
uint64_t PhysicalSize(const Archive* archive, uint64_t size);
// Reserves room for a new file of size bytes; false when the format's limit
// does not leave it.
bool ReserveSpace(Archive* archive, uint64_t size);
void GiveBackReservation(Archive* archive, uint64_t size);

}  // namespace Kobrinth::Vexpak
