#pragma once
// The chunk bitfield of a partial file: one bit per chunk, chunk i is bit
// (i & 7), least significant first, of byte (i >> 3); a set bit means the
// whole chunk is on disk.  The bytes live wherever the bitfield factory that
// made it put them (private heap memory here); the release function gives
// them back.  Nothing here locks, blocks or fails.

#include <cstdint>

namespace Kobrinth::Storage {

struct ChunkBitfield {
  uint8_t* bits = nullptr;
  uint32_t bitCount = 0;   // the chunk count
  uint32_t byteCount = 0;  // (bitCount + 7) / 8
  void* owner = nullptr;   // the block or segment that holds the bits
  void (*release)(void* owner) = nullptr;

  // Bits past the count are never set: indices beyond the file are remote.
  bool Test(uint64_t i) const { return i < bitCount && (bits[i >> 3] >> (i & 7)) & 1u; }
  void Set(uint64_t i) {
    if (i < bitCount) bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (1u << (i & 7)));
  }
  void Clear(uint64_t i) {
    if (i < bitCount) bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] & ~(1u << (i & 7)));
  }
  // Bits 0 .. bitCount - 1 all set (true for an empty field).
  bool AllSet() const;
  void SetAll();
  void ClearAll();
  // Number of set bits, from a 256-entry table.
  uint64_t CountSet() const;
};

// Bytes of the bitfield of n chunks.
inline constexpr uint64_t BitfieldBytes(uint64_t chunkCount) { return (chunkCount + 7) / 8; }

// Chunks of a file: ceil(size / chunk size); 0 for a chunk size of 0.
inline constexpr uint64_t ChunkCount(uint64_t size, uint64_t chunkSize) {
  return chunkSize == 0 ? 0 : size / chunkSize + (size % chunkSize != 0 ? 1 : 0);
}

}  // namespace Kobrinth::Storage
