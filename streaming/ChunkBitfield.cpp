#include "streaming/ChunkBitfield.h"

#include <array>
#include <cstring>

namespace Kobrinth::Storage {
namespace {

constexpr std::array<uint8_t, 256> MakeBitCounts() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    for (int b = i; b; b >>= 1) n += b & 1;
    t[i] = static_cast<uint8_t>(n);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kBitCounts = MakeBitCounts();

}  // namespace

bool ChunkBitfield::AllSet() const {
  const uint32_t whole = bitCount >> 3;
  for (uint32_t i = 0; i < whole; ++i)
    if (bits[i] != 0xff) return false;
  for (uint32_t i = whole << 3; i < bitCount; ++i)
    if (!Test(i)) return false;
  return true;
}

void ChunkBitfield::SetAll() {
  if (!bits || byteCount == 0) return;
  std::memset(bits, 0xff, byteCount);
  // The spare bits of the last byte stay clear, so the stored bytes are the
  // same whichever way the bits were set.
  if (bitCount & 7) bits[byteCount - 1] = static_cast<uint8_t>((1u << (bitCount & 7)) - 1);
}

void ChunkBitfield::ClearAll() {
  if (bits && byteCount) std::memset(bits, 0, byteCount);
}

uint64_t ChunkBitfield::CountSet() const {
  // Spare bits of the last byte (set by a foreign writer) are not chunks.
  uint64_t n = 0;
  const uint32_t whole = bitCount >> 3;
  for (uint32_t i = 0; i < whole; ++i) n += kBitCounts[bits[i]];
  for (uint32_t i = whole << 3; i < bitCount; ++i) n += Test(i) ? 1 : 0;
  return n;
}

}  // namespace Kobrinth::Storage
