// The kernel's random source fills every byte asked for.

#include "platform/SystemRandom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace Kobrinth::Platform;

TEST(SystemRandomTest, FillsEveryByteOfTheBuffer) {
  for (size_t size : {size_t(0), size_t(1), size_t(16), size_t(4096), size_t(1 << 20)}) {
    // Two fills of the same buffer: a byte left unwritten keeps its value in
    // both; random bytes agree at about one position in 256.
    std::vector<uint8_t> first(size, 0), second(size, 0);
    ASSERT_EQ(FillFromSystemRandom(first.data(), size), size);
    ASSERT_EQ(FillFromSystemRandom(second.data(), size), size);
    if (size < 16) continue;
    size_t same = 0;
    for (size_t i = 0; i < size; ++i) same += first[i] == second[i];
    EXPECT_LT(same, size / 16 + 8) << size << " bytes";
  }
}

}  // namespace
