#include "archive/FreeSpace.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/MD5.h"

namespace Kobrinth::Vexpak {
namespace {

constexpr uint64_t kNotPlaced = UINT64_MAX;

// Whether a hole may be overwritten while a write-cache backup exists: the
// backed-up tables still point at every block that was in use when it was
// made, so only ranges free then (or inside the region the backup restores)
// can take new data without breaking a restore.
bool MayReuse(const Archive* a, uint64_t position, uint64_t length) {
  if (!a->writeCacheBackupMade) return true;
  if (position >= a->backupProtectedStart) return true;
  for (const auto& [start, size] : a->backupFreeRanges)
    if (position >= start && position + length <= start + size) return true;
  return false;
}

}  // namespace

uint32_t ArchiveRawChunkSize(const Archive* a) {
  return (a && a->header.headerSize == 208) ? a->header.rawChunkSize : 0;
}

uint64_t StoredSizeOf(uint64_t d, uint32_t C) {
  if (C == 0 || d == 0) return d;
  return d + 16 * ((d - 1) / C + 1);
}

ChunkSplit SplitChunkedSize(uint64_t S, uint32_t C) {
  ChunkSplit out;
  if (S == 0 || C < 1) return out;
  const uint64_t unit = uint64_t(C) + 16;
  out.md5Bytes = 16 * ((S - 1) / unit + 1);
  out.exact = out.md5Bytes < S && StoredSizeOf(S - out.md5Bytes, C) == S;
  return out;
}

uint64_t PhysicalSize(const Archive* a, uint64_t size) { return StoredSizeOf(size, ArchiveRawChunkSize(a)); }

uint64_t AllocateSpace(Archive* a, uint64_t size, bool reuseHoles, bool raw) {
  // The holes are blocks of the file table, which creations grow under the
  // archive mutex: that one first, always outside the write mutex.
  std::lock_guard<Core::Mutex> tables(a->mutex);
  std::lock_guard<Core::Mutex> guard(a->writeMutex);
  const uint32_t C = ArchiveRawChunkSize(a);
  const uint64_t need = raw ? size : StoredSizeOf(size, C);
  if (reuseHoles && need > 0) {
    for (auto it = a->freeRanges.lower_bound({need, 0}); it != a->freeRanges.end(); ++it) {
      const uint32_t h = it->second;
      if (h >= a->fileEntries.size()) continue;
      FileEntry& e = a->fileEntries[h];
      if (e.flags & KFILE_BLOCK_IN_USE) continue;
      const uint64_t S = StoredSizeOf(e.compressedSize, C);
      if (S < need || !MayReuse(a, e.position, S)) continue;
      const uint64_t position = e.position;
      if (S == need) {
        e.compressedSize = 0;
        a->freeRanges.erase(it);
        return position;
      }
      const uint64_t R = S - need;
      const ChunkSplit split = SplitChunkedSize(R, C);
      if (!split.exact) continue;
      a->freeRanges.erase(it);
      e.position = position + need;
      e.compressedSize = R - split.md5Bytes;
      a->freeRanges.emplace(e.compressedSize, h);
      return position;
    }
  }
  const uint64_t position = a->nextWritePosition;
  a->nextWritePosition += need;
  a->reservedSpace -= need;
  return position;
}

void TrimDataEnd(Archive* a, uint64_t position, uint64_t oldSize, uint64_t newSize, bool raw) {
  std::lock_guard<Core::Mutex> guard(a->writeMutex);
  const uint32_t C = ArchiveRawChunkSize(a);
  if (!raw) {
    oldSize = StoredSizeOf(oldSize, C);
    newSize = StoredSizeOf(newSize, C);
  }
  if (position == kNotPlaced || position + oldSize != a->nextWritePosition) return;
  uint64_t next = position + newSize;
  // Bytes below the protected region hold what the backed-up tables point at.
  if (a->writeCacheBackupMade && next < a->backupProtectedStart && a->nextWritePosition >= a->backupProtectedStart)
    next = a->backupProtectedStart;
  a->nextWritePosition = next;
}

bool RebuildFreeSpace(Archive* a) {
  std::lock_guard<Core::Mutex> tables(a->mutex);
  std::lock_guard<Core::Mutex> guard(a->writeMutex);
  const uint32_t C = ArchiveRawChunkSize(a);
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (uint32_t i = 0; i < a->fileEntries.size(); ++i)
    if (a->fileEntries[i].position != kNotPlaced) order.emplace_back(a->fileEntries[i].position, i);
  std::sort(order.begin(), order.end());
  a->freeRanges.clear();
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t bIndex = order[k].second;
    FileEntry& b = a->fileEntries[bIndex];
    if (b.flags & KFILE_BLOCK_IN_USE) continue;
    if (a->nextWritePosition != kNotPlaced && b.position >= a->nextWritePosition) continue;
    uint64_t S = StoredSizeOf(b.compressedSize, C);
    // Only neighbours that touch the run are merged: bytes between two
    // holes that no block describes are never handed out.
    std::vector<uint32_t> merged;
    while (k + 1 < order.size()) {
      FileEntry& next = a->fileEntries[order[k + 1].second];
      if ((next.flags & KFILE_BLOCK_IN_USE) || next.position != b.position + S) break;
      S += StoredSizeOf(next.compressedSize, C);
      merged.push_back(order[k + 1].second);
      ++k;
    }
    if (S == 0) continue;
    ChunkSplit split = SplitChunkedSize(S, C);
    size_t firstZeroed = 0;
    // An inexact run gives its last 32 bytes to a 16-byte hole, which needs a
    // merged block to describe it and a size that leaves an exact rest.
    if (!split.exact && !merged.empty() && C >= 16 && S > 32 && SplitChunkedSize(S - 32, C).exact) {
      S -= 32;
      FileEntry& m = a->fileEntries[merged[0]];
      m.position = b.position + S;
      m.compressedSize = 16;
      a->freeRanges.emplace(16, merged[0]);
      firstZeroed = 1;
      split = SplitChunkedSize(S, C);
    }
    b.compressedSize = S - split.md5Bytes;
    a->freeRanges.emplace(b.compressedSize, bIndex);
    for (size_t i = firstZeroed; i < merged.size(); ++i) {
      FileEntry& m = a->fileEntries[merged[i]];
      m.position = b.position + S;
      m.compressedSize = 0;
    }
  }
  return true;
}

bool WriteChunkMD5s(HKFILE file, const uint8_t* region, uint64_t positionAfter, uint64_t regionSize, uint32_t C) {
  if (C == 0 || regionSize == 0) return true;
  const uint64_t chunks = (regionSize - 1) / C + 1;
  if (chunks > UINT32_MAX / 16) return false;
  std::vector<uint8_t> digests(size_t(chunks) * 16);
  for (uint64_t i = 0; i < chunks; ++i) {
    const uint64_t start = i * C;
    Kobrinth::MD5::Digest(digests.data() + i * 16, region + start, size_t(std::min<uint64_t>(C, regionSize - start)));
  }
  return WriteFileAt(file, digests.data(), positionAfter, uint32_t(digests.size()));
}

uint64_t LockDataEnd(Archive* a) {
  a->writeMutex.lock();
  return a->nextWritePosition;
}

void ReleaseDataEnd(Archive* a, uint64_t storedSize, uint64_t reservedSize, bool advance) {
  if (advance) {
    a->nextWritePosition += PhysicalSize(a, storedSize);
    a->reservedSpace -= PhysicalSize(a, reservedSize);
  }
  a->writeMutex.unlock();
}

bool ReserveSpace(Archive* a, uint64_t size) {
  std::lock_guard<Core::Mutex> guard(a->writeMutex);
  const uint64_t physical = PhysicalSize(a, size);
  if (!a->betTable) {
    const uint64_t limit = a->header.version == 0 ? 0xFFFEFFFFull : 0xFFFFFFFEFFFFull;
    const uint64_t used[] = {
        uint64_t(a->fileEntries.size()) * 16, uint64_t(a->hashEntries.size()) * 16, a->nextWritePosition,
        // placements at the write position may take the balance below zero
        int64_t(a->reservedSpace) < 0 ? 0 : a->reservedSpace, uint64_t(a->knownNames.names.size()) * 262};
    uint64_t room = limit;
    for (uint64_t u : used) room = u > room ? 0 : room - u;
    if (physical > room) return false;
  }
  a->reservedSpace += physical;
  return true;
}

void GiveBackReservation(Archive* a, uint64_t size) {
  std::lock_guard<Core::Mutex> guard(a->writeMutex);
  a->reservedSpace -= PhysicalSize(a, size);
}

}  // namespace Kobrinth::Vexpak
