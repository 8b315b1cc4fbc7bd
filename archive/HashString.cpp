/*
 * Hashes names and scrambles word buffers, both driven by one table that is computed at compile
 * time. HashString folds each byte through the byte map before mixing it into two state words, and
 * NameId joins two of its hash types into 64 bits. ScrambleBlock and UnscrambleBlock step key and
 * seed identically and both feed the plain word back into the seed, so the same key restores the
 * data.
 */
#include "archive/HashString.h"

#include <array>

namespace Kobrinth::Vexpak {
namespace {

constexpr uint32_t kStart1 = 0x6B6F6272;  // start values of the two state words
constexpr uint32_t kStart2 = 0x76657870;
constexpr uint32_t kScrambleSeed = 0x4B4F4221;

// 1280 values in five slices of 256: slices 0-3 serve the hash types, slice 4
// the scramble.  Generated from a fixed seed with xorshift32 and a
// multiplicative finaliser, at compile time.
constexpr std::array<uint32_t, 1280> MakeTable() {
  std::array<uint32_t, 1280> t{};
  // Must not be zero: xorshift maps zero to itself, and the table would be all zeros.
  uint32_t x = 0x2545F491;
  for (auto& v : t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint32_t y = x * 0x9E3779B1u;
    v = y ^ (y >> 15);
  }
  return t;
}
constexpr std::array<uint32_t, 1280> kTable = MakeTable();

// Byte map: ASCII letters fold to upper case and '/' to '\'.
constexpr std::array<uint8_t, 256> MakeByteMap() {
  std::array<uint8_t, 256> m{};
  for (int i = 0; i < 256; ++i) m[i] = static_cast<uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) m[c] = static_cast<uint8_t>(c - 'a' + 'A');
  m['/'] = '\\';
  return m;
}
constexpr std::array<uint8_t, 256> kByteMap = MakeByteMap();

// Works byte by byte, so the buffer needs no alignment and results match on any host byte order.
inline uint32_t LoadLE(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void StoreLE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
// Key 0 becomes 0x10F11111.
inline uint32_t NextKey(uint32_t key) { return ((~key << 21) + 0x11111111u) | (key >> 11); }

}  // namespace

uint32_t HashString(const char* name, uint32_t type) {
  const uint32_t* slice = kTable.data() + 256 * (type & 3);
  uint32_t s1 = kStart1, s2 = kStart2;
  if (!name) return s1;
  // Unsigned bytes keep values from 0x80 up as indexes 128 to 255; a signed char would index
  // before the map.
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name); *p; ++p) {
    uint32_t c = kByteMap[*p];
    s1 = slice[c] ^ (s1 + s2);
    // Uses the s1 just updated, so swapping these two lines changes every hash.
    s2 = c + s1 + s2 * 33u + 3u;
  }
  return s1;
}

uint64_t NameId(const char* name) {
  return (uint64_t(HashString(name, HASH_TYPE_NAME_B)) << 32) | HashString(name, HASH_TYPE_NAME_A);
}

void ScrambleBlock(void* buffer, size_t byteCount, uint32_t key) {
  const uint32_t* slice = kTable.data() + 1024;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t seed = kScrambleSeed;
  for (size_t i = 0; i < byteCount / 4; ++i, p += 4) {
    seed += slice[key & 0xFF];
    uint32_t plain = LoadLE(p);
    StoreLE(p, plain ^ (key + seed));
    key = NextKey(key);
    seed = plain + seed * 33u + 3u;
  }
}

void UnscrambleBlock(void* buffer, size_t byteCount, uint32_t key) {
  const uint32_t* slice = kTable.data() + 1024;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t seed = kScrambleSeed;
  for (size_t i = 0; i < byteCount / 4; ++i, p += 4) {
    seed += slice[key & 0xFF];
    // The plain word must be recovered before the key advances, because it also feeds the next
    // seed.
    uint32_t plain = LoadLE(p) ^ (key + seed);
    StoreLE(p, plain);
    key = NextKey(key);
    seed = plain + seed * 33u + 3u;
  }
}

}  // namespace Kobrinth::Vexpak
