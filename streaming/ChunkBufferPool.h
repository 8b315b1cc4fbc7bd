#pragma once
// The process-wide pool of 128 chunk buffers through which fetched chunks
// travel to the storage thread, and the process-wide chunk size.
//
// A buffer handle (u32) names a run of consecutive buffers: bits 0-6 the
// first buffer's index, bits 7-13 the run's length (1..127); 0 names none.
// Every buffer has a reference count; a run is taken with count 1 and is
// free again when every holder has released it.
//
// Calls block only on the pool's mutex (taken after the storage mutex,
// never before it).  Exhaustion comes back as handle 0; nothing reports.

#include <cstdint>

namespace Kobrinth::Storage {

// The process-wide chunk size (16384 at start).  Raising it past the pool's
// buffer size once the pool exists is refused (false): every chunk of a
// fetch must fit one buffer.  0 is refused too.
bool SetChunkSize(uint32_t bytes);
uint32_t GetChunkSize();

using BufferHandle = uint32_t;

inline constexpr uint32_t kPoolBuffers = 128;
inline constexpr uint32_t kMaxRunBuffers = 127;

inline constexpr uint32_t HandleIndex(BufferHandle h) { return h & 0x7f; }
inline constexpr uint32_t HandleCount(BufferHandle h) { return (h >> 7) & 0x7f; }
inline constexpr BufferHandle MakeHandle(uint32_t index, uint32_t count) {
  return count == 0 ? 0 : ((index & 0x7f) | ((count & 0x7f) << 7));
}

struct ChunkBufferPoolStats {
  uint32_t highestEnd = 0;  // highest end index handed out
  uint32_t longestRun = 0;  // longest run handed out
  uint64_t handedOut = 0;   // buffers handed out in total
  uint32_t inUse = 0;       // buffers in use now
  uint32_t peakInUse = 0;
};

namespace ChunkBufferPool {

// Allocates the block of 128 buffers of the chunk size current now, the
// in-use map and the mutex.  A second call does nothing.
void Init();
// Frees the block; handles still out become invalid.
void Destroy();
bool IsReady();
// The buffer size the pool was made with (0 before Init).
uint32_t GetBufferSize();

// The first run of free buffers from start: {index, length up to n and at
// most 127}; a zero-length handle-shaped value when none is free.
BufferHandle FindFreeRun(uint32_t n, uint32_t start);
// The longest free run up to n buffers, taken with count 1; 0 when none.
BufferHandle AcquireBest(uint32_t n);
// A free run of exactly n buffers, taken with count 1; 0 otherwise.
BufferHandle AcquireExact(uint32_t n);
// One more reference on the ceil(size / buffer size) buffers that start
// offset bytes into the handle's run; returns the handle of those buffers.
BufferHandle AddRef(BufferHandle handle, uint64_t offset, uint64_t size);
// Drops one reference on each of the handle's buffers.
void Release(BufferHandle handle);
// Address of the handle's first buffer (null for 0 or before Init).
uint8_t* BufferAt(BufferHandle handle);

ChunkBufferPoolStats GetStats();
// Reference count of one buffer (for tests and diagnostics).
uint8_t GetUseCount(uint32_t index);

}  // namespace ChunkBufferPool
}  // namespace Kobrinth::Storage
