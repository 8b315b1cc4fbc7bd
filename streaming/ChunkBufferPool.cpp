/*
 * Manages one malloc block cut into 128 equal buffers, with a use count for each, and lends out
 * runs of neighbouring buffers as packed handles. After Init a caller acquires a run, finds its
 * memory with BufferAt and may share part of it through AddRef; each holder then calls Release.
 * The block, counts and statistics are guarded by a single mutex, while the chunk size is an
 * atomic that GetChunkSize reads without it.
 */
#include "streaming/ChunkBufferPool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Mutex.h"

namespace Kobrinth::Storage {
namespace {

std::atomic<uint32_t> g_chunkSize{16384};

struct PoolState {
  Kobrinth::Lock::Mutex mutex;
  uint8_t* block = nullptr;
  uint8_t inUse[kPoolBuffers] = {};
  uint32_t bufferSize = 0;
  ChunkBufferPoolStats stats;
};

PoolState& Pool() {
  static PoolState* state = new PoolState;  // never destroyed: used up to exit
  return *state;
}

// Caller holds the pool mutex.
BufferHandle FindRunLocked(PoolState& p, uint32_t n, uint32_t start) {
  // The count field of a handle has 7 bits, so a full run of 128 would be stored as 0 and read as
  // no run.
  const uint32_t want = std::min(n, kMaxRunBuffers);
  uint32_t i = start;
  while (i < kPoolBuffers && p.inUse[i] != 0) ++i;
  if (i >= kPoolBuffers || want == 0) return 0;
  uint32_t len = 0;
  while (i + len < kPoolBuffers && p.inUse[i + len] == 0 && len < want) ++len;
  return MakeHandle(i, len);
}

void TakeLocked(PoolState& p, BufferHandle h) {
  const uint32_t index = HandleIndex(h), count = HandleCount(h);
  for (uint32_t i = index; i < index + count; ++i) p.inUse[i] = 1;
  p.stats.highestEnd = std::max(p.stats.highestEnd, index + count);
  p.stats.longestRun = std::max(p.stats.longestRun, count);
  p.stats.handedOut += count;
  p.stats.inUse += count;
  p.stats.peakInUse = std::max(p.stats.peakInUse, p.stats.inUse);
}

// Walks the free runs from left to right under one lock, so that no other caller can take a run
// between finding and marking it. Best mode keeps the first of the longest runs, exact mode stops
// at the first run of n. With free runs 0-1 and 5-9, n = 4 gives index 5, length 4 in both modes,
// while n = 6 gives 5-9 in best mode but 0 in exact.
BufferHandle Acquire(uint32_t n, bool exact) {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  if (!p.block || n == 0) return 0;
  const uint32_t want = std::min(n, kMaxRunBuffers);
  BufferHandle best = 0;
  uint32_t start = 0;
  for (;;) {
    const BufferHandle run = FindRunLocked(p, want, start);
    if (HandleCount(run) == 0) break;
    if (exact) {
      if (HandleCount(run) == n) {
        best = run;
        break;
      }
    } else if (HandleCount(run) > HandleCount(best)) {
      best = run;
    }
    if (HandleCount(best) == want) break;
    // The buffer after a run shorter than want is in use or past the end, so the search skips it.
    start = HandleIndex(run) + HandleCount(run) + 1;
    // What is left from start cannot beat best: with best 20 and start 108 only 20 buffers remain.
    if (HandleCount(best) + start >= kPoolBuffers) break;
  }
  if (exact && HandleCount(best) != n) return 0;
  if (best) TakeLocked(p, best);
  return best;
}

}  // namespace

bool SetChunkSize(uint32_t bytes) {
  if (bytes == 0) return false;
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  // Buffers keep the size Init gave them, so a smaller chunk still fits but a larger one would
  // overrun its buffer.
  if (p.block && bytes > p.bufferSize) return false;
  g_chunkSize.store(bytes);
  return true;
}

uint32_t GetChunkSize() { return g_chunkSize.load(); }

namespace ChunkBufferPool {

void Init() {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  if (p.block) return;
  const uint32_t size = g_chunkSize.load();
  p.block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) * kPoolBuffers));
  if (!p.block) return;
  p.bufferSize = size;
  std::memset(p.inUse, 0, sizeof p.inUse);
  p.stats = {};
}

void Destroy() {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  std::free(p.block);
  p.block = nullptr;
  p.bufferSize = 0;
  std::memset(p.inUse, 0, sizeof p.inUse);
  p.stats = {};
}

bool IsReady() {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  return p.block != nullptr;
}

uint32_t GetBufferSize() {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  return p.bufferSize;
}

BufferHandle FindFreeRun(uint32_t n, uint32_t start) {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  return FindRunLocked(p, n, start);
}

BufferHandle AcquireBest(uint32_t n) { return Acquire(n, false); }
BufferHandle AcquireExact(uint32_t n) { return Acquire(n, true); }

// With 16384-byte buffers and a run of 4 at index 10, offset 32768 and size 40000 give index 12
// and 3 buffers, cut to 2 by the run's end at 14.
BufferHandle AddRef(BufferHandle handle, uint64_t offset, uint64_t size) {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  if (!p.block || handle == 0 || size == 0) return 0;
  const uint32_t index = static_cast<uint32_t>((HandleIndex(handle) + offset / p.bufferSize) % kPoolBuffers);
  uint64_t count = (size + p.bufferSize - 1) / p.bufferSize;
  // A reference never reaches past the handle's own run.
  const uint32_t runEnd = HandleIndex(handle) + HandleCount(handle);
  if (index >= runEnd) return 0;
  count = std::min<uint64_t>(count, runEnd - index);
  for (uint32_t i = index; i < index + count; ++i)
    if (p.inUse[i] < 0xff) ++p.inUse[i];
  return MakeHandle(index, static_cast<uint32_t>(count));
}

void Release(BufferHandle handle) {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  if (!p.block || handle == 0) return;
  const uint32_t index = HandleIndex(handle), count = HandleCount(handle);
  for (uint32_t i = index; i < index + count && i < kPoolBuffers; ++i) {
    if (p.inUse[i] == 0) continue;
    // The statistics count a buffer once however many holders it has, so inUse drops only with the
    // last reference.
    if (--p.inUse[i] == 0 && p.stats.inUse > 0) --p.stats.inUse;
  }
}

uint8_t* BufferAt(BufferHandle handle) {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  if (!p.block || handle == 0) return nullptr;
  return p.block + static_cast<size_t>(HandleIndex(handle)) * p.bufferSize;
}

ChunkBufferPoolStats GetStats() {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  return p.stats;
}

uint8_t GetUseCount(uint32_t index) {
  PoolState& p = Pool();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(p.mutex);
  return index < kPoolBuffers ? p.inUse[index] : 0;
}

}  // namespace ChunkBufferPool
}  // namespace Kobrinth::Storage
