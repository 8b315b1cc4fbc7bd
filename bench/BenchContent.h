#pragma once
// Reproducible file contents for benchmarks: alternating 4 KiB runs of
// pseudo-random bytes (which do not compress) and of letters (which do), so
// that a package's compression has some, but not all, of its work to do.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kobbench {

inline std::string Content(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = (i / 4096) % 2 ? static_cast<char>(x) : static_cast<char>('a' + (i + seed) % 23);
  }
  return out;
}

}  // namespace kobbench
