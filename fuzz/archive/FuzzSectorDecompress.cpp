// Fuzz target of the sector decoders: bytes 0-3 are the expected length
// (little-endian, bounded), the rest is one compressed block.  Every codec
// type is reached through its type byte; the DCL and sparse decoders are
// also run on the block directly.
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/Compression.h"
#include "archive/PkExplode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t expected =
      uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 24);
  expected %= (1u << 20) + 1;  // the readers bound sector sizes the same way
  const uint8_t* block = data + 4;
  uint32_t blockSize = static_cast<uint32_t>(size - 4);

  std::vector<uint8_t> out(expected ? expected : 1);
  uint32_t length = expected;
  System_KComp::Decompress(out.data(), &length, block, blockSize);

  length = expected;
  System_KComp::Explode(out.data(), &length, block, blockSize);

  length = expected;
  System_KComp::SparseDecompress(out.data(), &length, block, blockSize);

  // In place, as the table loader does.
  std::vector<uint8_t> inplace(std::max<size_t>(expected, blockSize) + 1);
  if (blockSize) memcpy(inplace.data(), block, blockSize);
  length = expected;
  System_KComp::Decompress(inplace.data(), &length, inplace.data(), blockSize);
  return 0;
}
