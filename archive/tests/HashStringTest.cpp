// The format's name hash and keyed scramble: the properties the rest of the
// library relies on.
#include "archive/HashString.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace Kobrinth::Vexpak;

TEST(HashStringTest, DeterministicAndIndependentPerType) {
  const char* names[] = {"(listfile)", "data\\file.bin", "Agent.app\\Contents\\Info.plist", "a", ""};
  for (const char* n : names) {
    // Collects the hashes of one name under all four types; a set size of 4 means that no two
    // types agree.
    std::set<uint32_t> values;
    for (uint32_t type = 0; type < 4; ++type) {
      EXPECT_EQ(HashString(n, type), HashString(n, type));
      values.insert(HashString(n, type));
    }
    // The empty name is left out because no character is mixed in, so its four values are equal
    // and the set holds one.
    if (*n) {
      EXPECT_EQ(values.size(), 4u) << n;
    }
  }
  EXPECT_EQ(HashString("", 0), HashString("", 3)) << "an empty name yields the start value";
  EXPECT_EQ(HashString(nullptr, 1), HashString("", 1));
}

TEST(HashStringTest, CaseAndSeparatorFold) {
  for (uint32_t type = 0; type < 4; ++type) {
    EXPECT_EQ(HashString("Data/File.BIN", type), HashString("data\\file.bin", type));
    EXPECT_NE(HashString("data\\file.bin", type), HashString("data\\file.bim", type));
  }
  // NameId puts the type 2 hash in the high 32 bits and the type 1 hash in the low ones. Comparing
  // "ABC" with "abc" shows that it folds case as well.
  EXPECT_EQ(NameId("ABC"), (uint64_t(HashString("abc", 2)) << 32) | HashString("abc", 1));
}

TEST(HashStringTest, FewCollisionsOverManyNames) {
  std::set<uint64_t> ids;
  std::set<uint32_t> offsets;
  for (int i = 0; i < 20000; ++i) {
    // The running number i makes each name unique, so 20000 distinct ids mean that no two names
    // collided.
    std::string name = "dir" + std::to_string(i % 37) + "\\file" + std::to_string(i) + ".dat";
    ids.insert(NameId(name.c_str()));
    // The low 16 bits stand for a slot in a table of 65536. An even spread of 20000 names would
    // hit about 17200 different slots, so the bound of 15000 leaves room for chance.
    offsets.insert(HashString(name.c_str(), 0) & 0xFFFF);
  }
  EXPECT_EQ(ids.size(), 20000u);
  EXPECT_GT(offsets.size(), 15000u) << "start offsets spread over the table";
}

TEST(HashStringTest, UnscrambleRestoresScramble) {
  // The lengths surround the 4-byte word: 0, 1 and 3 hold no full word, 4 and 5 hold one, and 4099
  // is 1024 words with 3 bytes left over.
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 16u, 4099u}) {
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    for (uint32_t key : {0u, 1u, 0xDEADBEEFu, HashString("file.bin", 3)}) {
      std::vector<uint8_t> b = plain;
      ScrambleBlock(b.data(), b.size(), key);
      // Below 4 bytes there is no full word to scramble and the block stays equal to the plain
      // bytes, so a change is demanded only from 8 bytes up.
      if (n >= 8) {
        EXPECT_NE(b, plain);
      }
      // The trailing part of fewer than 4 bytes is untouched.
      for (size_t i = n / 4 * 4; i < n; ++i) EXPECT_EQ(b[i], plain[i]);
      std::vector<uint8_t> again = plain;
      ScrambleBlock(again.data(), again.size(), key);
      EXPECT_EQ(again, b) << "deterministic";
      UnscrambleBlock(b.data(), b.size(), key);
      EXPECT_EQ(b, plain) << n << " " << key;
    }
  }
}

TEST(HashStringTest, ScrambleDependsOnKeyAndChains) {
  std::vector<uint8_t> zeros(64, 0), a = zeros, b = zeros;
  ScrambleBlock(a.data(), a.size(), 1);
  ScrambleBlock(b.data(), b.size(), 2);
  EXPECT_NE(a, b);
  // A change in one plain word changes the words after it.
  std::vector<uint8_t> c = zeros;
  // Only the first word differs between a and c, and both use key 1. The comparison below starts
  // at byte 4 to leave that word out, so a difference there can come only from chaining.
  c[0] = 1;
  ScrambleBlock(c.data(), c.size(), 1);
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 4, a.end()), std::vector<uint8_t>(c.begin() + 4, c.end()));
  // Wrong key does not restore.
  UnscrambleBlock(a.data(), a.size(), 2);
  EXPECT_NE(a, zeros);
}

}  // namespace
