// The stored layout's arithmetic and the block digests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MD5.h"
#include "streaming/TransportLayout.h"

namespace {

using namespace Kobrinth::Streaming::Transport;

// Gives the 16 digest bytes as 32 lowercase hex digits, high half of each byte first. The tests
// below append this text to a block to build a stored record.
std::string Hex(const std::string& block) {
  uint8_t d[16];
  Kobrinth::MD5::Digest(d, block.data(), block.size());
  static const char* k = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += k[b >> 4];
    out += k[b & 15];
  }
  return out;
}

// A row goes through both steps in the order a fetch needs: data range to stored range of whole
// records, then stored range to parts. With 4096-byte blocks a record takes 4128 bytes, so data
// offset 5000 lies in record 1: stored bytes 4128 to 8255, with 5000 - 4096 = 904 bytes to skip.
TEST(TransportLayoutTest, RangeTable) {
  struct Case {
    const char* label;
    int64_t offset, count, fileSize, block, split;
    int64_t storedFirst, storedLast, skip;
    std::vector<TransportPart> parts;
  } cases[] = {
      {"inside one block", 5000, 100, 10000000, 4096, 1048576, 4128, 8255, 904, {{"f.0", 4128, 8255, 3192}}},
      {"short last block", 4000, 1000, 5000, 4096, 1048576, 0, 5063, 4000, {{"f.0", 0, 5063, 1000}}},
      {"one short of two blocks", 8000, 191, 8191, 4096, 1048576, 4128, 8254, 3904, {{"f.0", 4128, 8254, 191}}},
      {"across two parts",
       8190,
       4,
       100000,
       4096,
       8192,
       8190 - 4094 + 32,
       12287 + 96,
       4094,
       {{"f.0", 4128, 8255, 2}, {"f.1", 0, 4127, 4096}}},
  };
  for (const auto& c : cases) {
    // Both ends are inclusive, and AlignRangeToBlocks rewrites them in place from data positions
    // to stored positions.
    int64_t first = c.offset, last = c.offset + c.count - 1;
    int64_t skip = AlignRangeToBlocks(first, last, c.block, c.fileSize);
    EXPECT_EQ(first, c.storedFirst) << c.label;
    EXPECT_EQ(last, c.storedLast) << c.label;
    EXPECT_EQ(skip, c.skip) << c.label;
    std::vector<TransportPart> parts;
    // In the last row part 0 stores 8192 + 2 * 32 = 8256 bytes, so the stored end 12383 becomes
    // 4127 within f.1. dataBytes is what the part yields after the skip, not what was asked for:
    // the first row wants 100 bytes and gets 4096 - 904 = 3192.
    MakeSplitName("f", first, last, skip, c.split, c.block, c.count, parts);
    ASSERT_EQ(parts.size(), c.parts.size()) << c.label;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].name, c.parts[i].name) << c.label;
      EXPECT_EQ(parts[i].first, c.parts[i].first) << c.label << " part " << i;
      EXPECT_EQ(parts[i].last, c.parts[i].last) << c.label << " part " << i;
      EXPECT_EQ(parts[i].dataBytes, c.parts[i].dataBytes) << c.label << " part " << i;
    }
  }
  EXPECT_EQ(StoredPartSize(1048576, 4096), 1048576 + 8192);
  std::vector<TransportPart> none;
  MakeSplitName("f", 0, 100, 0, 0, 16, 10, none);
  EXPECT_TRUE(none.empty());
}

TEST(TransportLayoutTest, BlockDigests) {
  std::string a(16, 'a'), b(16, 'b'), c(5, 'c');
  std::string stored = a + Hex(a) + b + Hex(b) + c + Hex(c);
  std::string buffer = stored;
  // The check also packs the blocks to the front of the buffer but leaves its size at 133, so a
  // caller must know that the data is the first 16 + 16 + 5 = 37 bytes.
  ASSERT_TRUE(CheckBlockDigests(buffer, 16));
  EXPECT_EQ(buffer.size(), stored.size());
  EXPECT_EQ(buffer.substr(0, 37), a + b + c);

  std::string upper = a + Hex(a);
  for (size_t i = 16; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  EXPECT_TRUE(CheckBlockDigests(upper, 16));

  std::string bad = stored;
  // Index 20 falls in the first digest, which spans 16 to 47.
  bad[20] = bad[20] == '0' ? '1' : '0';
  EXPECT_FALSE(CheckBlockDigests(bad, 16));
  std::string wrongData = stored;
  wrongData[0] = 'x';
  EXPECT_FALSE(CheckBlockDigests(wrongData, 16));
  std::string empty;
  EXPECT_FALSE(CheckBlockDigests(empty, 16));
  // Four bytes left after a whole record cannot even hold a digest.
  std::string shortRecord = a + Hex(a) + "0123";
  EXPECT_FALSE(CheckBlockDigests(shortRecord, 16));
  std::string any = stored;
  EXPECT_FALSE(CheckBlockDigests(any, 0));
}

// A large range (its digests checked on several processors at once): every
// block moves to the front in order, and one bad digest or block anywhere
// fails it.
TEST(TransportLayoutTest, BlockDigestsOfALargeRange) {
  constexpr int64_t kBlock = 16384;
  constexpr int kRecords = 70;
  std::string data, stored;
  for (int i = 0; i < kRecords; ++i) {
    std::string block(i + 1 < kRecords ? kBlock : 777, static_cast<char>('A' + i % 26));
    // The letters repeat every 26 records; this byte keeps records such as 0 and 26 different, so
    // a block moved to the wrong place shows up.
    block[static_cast<size_t>(i) % block.size()] = static_cast<char>(i);
    data += block;
    stored += block + Hex(block);
  }
  std::string buffer = stored;
  ASSERT_TRUE(CheckBlockDigests(buffer, kBlock));
  EXPECT_EQ(buffer.size(), stored.size());
  EXPECT_TRUE(buffer.compare(0, data.size(), data) == 0);
  // In turn: data of record 0, data of record 40, digest of record 40, and the last digit of the
  // final digest.
  for (size_t at :
       {size_t{5}, size_t{40 * (kBlock + 32) + 9}, size_t{40 * (kBlock + 32) + kBlock + 3}, stored.size() - 1}) {
    std::string bad = stored;
    bad[at] = bad[at] == '0' ? '1' : '0';
    EXPECT_FALSE(CheckBlockDigests(bad, kBlock)) << at;
  }
}

TEST(TransportLayoutTest, HexToMD5) {
  uint8_t d[16];
  Kobrinth::HexToMD5(d, "00ff10Ab0000000000000000000000zz");
  EXPECT_EQ(d[0], 0x00);
  EXPECT_EQ(d[1], 0xff);
  EXPECT_EQ(d[2], 0x10);
  EXPECT_EQ(d[3], 0xab);
  // The digits "zz" are not hex and count as 0; the call does not refuse them.
  EXPECT_EQ(d[15], 0x00);
  uint8_t keep[16] = {1};
  Kobrinth::HexToMD5(keep, nullptr);
  EXPECT_EQ(keep[0], 1);
}

}  // namespace
