// The locality arithmetic of the backing stores, as tables over a store of
// 10 chunks of 100 bytes with a short last chunk (size 950).

#include <gtest/gtest.h>

#include "core/ErrorContext.h"
#include "streaming/tests/StorageTestSupport.h"

namespace {

using Kobrinth::Storage::ChunkRange;
using storagetest::MemoryStore;

constexpr uint64_t kSize = 950;
constexpr uint32_t kC = 100;

// Chunks 0, 1, 2, 5, 9 (the short last one) are local.
struct Store : MemoryStore {
  Store() : MemoryStore(kSize, kC) { SetChunks({0, 1, 2, 5, 9}); }
};

TEST(PartialFileBaseTest, IsRangeLocal) {
  Store s;
  // clang-format off
  struct Case {
    uint64_t offset, size;
    bool local;
  } cases[] = {
      {0, 300, true},   {0, 301, false},  {250, 50, true},  {299, 2, false}, {500, 100, true},
      {499, 1, false},  {900, 50, true},  {940, 10, true},  {940, 11, false},  // past the end is never local
      {1000, 1, false}, {5000, 10, false}, {0, 0, true},    {300, 0, true},   // a positive multiple of c
      {350, 0, false},  {901, 0, true},   {950, 0, false},  {UINT64_MAX - 5, 10, false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(s.IsRangeLocal(c.offset, c.size), c.local) << c.offset << "+" << c.size;
  s.SetComplete(true);
  EXPECT_TRUE(s.IsRangeLocal(5000, 10)) << "a complete store is local for any range";
}

TEST(PartialFileBaseTest, GetLocalAmount) {
  Store s;
  // clang-format off
  struct Case {
    uint64_t offset, size, local;
  } cases[] = {
      {0, 950, 300 + 100 + 50}, {50, 10, 10},   {250, 100, 50},  {250, 350, 50 + 100},
      {300, 200, 0},            {400, 200, 100}, {600, 300, 0},  {900, 50, 50},
      {900, 500, 50},  // bytes past the end count as nothing
      {200, 100, 100},          // ends exactly at a boundary: the whole last chunk
      {2000, 100, 0},  {0, 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(s.GetLocalAmount(c.offset, c.size), c.local) << c.offset << "+" << c.size;
  EXPECT_EQ(s.GetLocalSize(), 450u) << "the short last chunk counts its own 50 bytes";
}

TEST(PartialFileBaseTest, TrimMeasureAlign) {
  Store s;
  // clang-format off
  struct Case {
    uint64_t offset, size;
    bool trimmedRemote;
    uint64_t trimmedOffset, trimmedSize;
    uint64_t runSize;
    uint64_t alignedOffset, alignedSize;
    int32_t count;
  } cases[] = {
      {0, 950, true, 300, 650, 200, 300, 200, 2},
      {150, 300, true, 300, 150, 150, 300, 200, 2},
      {0, 300, false, 300, 0, 0, 300, 0, 0},
      {350, 700, true, 350, 700, 150, 300, 200, 2},
      {610, 390, true, 610, 390, 290, 600, 300, 3},  // run ends at the local last chunk
      {960, 20, true, 960, 20, 20, 900, 50, 1},      // past the end: clamped to the data size
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    ChunkRange r{c.offset, c.size, 0, 0};
    EXPECT_EQ(s.TrimLocalPrefix(r), c.trimmedRemote);
    EXPECT_EQ(r.offset, c.trimmedOffset);
    EXPECT_EQ(r.size, c.trimmedSize);
    EXPECT_EQ(s.MeasureRemoteRun(r), c.runSize > 0);
    EXPECT_EQ(r.size, c.runSize);
    EXPECT_EQ(s.AlignToChunks(r), c.count);
    if (c.runSize) {
      EXPECT_EQ(r.offset, c.alignedOffset);
      EXPECT_EQ(r.size, c.alignedSize);
    }
  }
}

TEST(PartialFileBaseTest, FindRemoteRun) {
  Store s;
  // clang-format off
  struct Case {
    uint64_t offset, size;
    bool reachesEnd;
    uint64_t runOffset, runSize;
    int32_t count;
  } cases[] = {
      {0, 950, false, 300, 200, 2},   {0, 300, true, 0, 0, 0},      {300, 100, true, 300, 100, 1},
      {600, 350, false, 600, 300, 3}, {600, 300, true, 600, 300, 3}, {850, 5000, false, 850 - 50, 100, 1},
      {2000, 10, true, 0, 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    ChunkRange run;
    EXPECT_EQ(s.FindRemoteRun(c.offset, c.size, run), c.reachesEnd) << c.offset << "+" << c.size;
    EXPECT_EQ(run.offset, c.runOffset) << c.offset << "+" << c.size;
    EXPECT_EQ(run.size, c.runSize) << c.offset << "+" << c.size;
    EXPECT_EQ(run.count, c.count) << c.offset << "+" << c.size;
  }
}

TEST(PartialFileBaseTest, MarkRangeRemoteIsClampedToTheFile) {
  Store s;
  s.SetComplete(true);
  EXPECT_TRUE(s.MarkRangeRemote(150, 100));
  EXPECT_FALSE(s.GetCompleteFlag());
  EXPECT_FALSE(s.IsRangeLocal(100, 1));
  EXPECT_FALSE(s.IsRangeLocal(200, 1));
  EXPECT_TRUE(s.IsRangeLocal(0, 100));

  const int32_t before = Kobrinth::Storage::CurrentErrorDepth();
  EXPECT_FALSE(s.MarkRangeRemote(900, 500)) << "reaches past the end";
  EXPECT_FALSE(s.IsRangeLocal(900, 1)) << "the part inside the file is still marked";
  EXPECT_TRUE(Kobrinth::Storage::HasPartialFileErrorSince(before));
  EXPECT_FALSE(s.MarkRangeRemote(5000, 10)) << "wholly past the end: nothing to mark";
  EXPECT_EQ(s.GetBitfield()->bitCount, 10u);
  EXPECT_TRUE(s.MarkRangeRemote(0, 0));
}

}  // namespace
