// The chunk buffer pool's runs and limits, and the chunk size it pins.

#include <gtest/gtest.h>

#include "streaming/ChunkBufferPool.h"
#include "streaming/Stats.h"

namespace {

using namespace Kobrinth::Storage;

// The pool is shared through static functions, so each test creates and destroys it to start with
// no buffers in use.
class ChunkBufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ChunkBufferPool::Init(); }
  void TearDown() override { ChunkBufferPool::Destroy(); }
};

TEST_F(ChunkBufferPoolTest, BestRunIsTheLongest) {
  const BufferHandle a = ChunkBufferPool::AcquireExact(3);
  const BufferHandle b = ChunkBufferPool::AcquireExact(7);
  const BufferHandle c = ChunkBufferPool::AcquireExact(4);
  // The first three runs take buffers 0-2, 3-9 and 10-13. That leaves 114 of the 128, which is
  // what a request for 200 gets.
  const BufferHandle d = ChunkBufferPool::AcquireBest(200);
  EXPECT_EQ(HandleIndex(a), 0u);
  EXPECT_EQ(HandleIndex(c), 10u);
  EXPECT_EQ(HandleCount(d), 114u);
  ChunkBufferPool::Release(a);
  ChunkBufferPool::Release(c);
  // Free runs: 3 at index 0 and 4 at index 10.
  const BufferHandle best = ChunkBufferPool::AcquireBest(5);
  // No free run holds five buffers, so the longest is given whole, even though a shorter one comes
  // earlier.
  EXPECT_EQ(HandleIndex(best), 10u);
  EXPECT_EQ(HandleCount(best), 4u);
  // AcquireExact does not settle for less: with three buffers free it returns the empty handle 0.
  EXPECT_EQ(ChunkBufferPool::AcquireExact(4), 0u) << "no run of exactly 4 left";
  const BufferHandle three = ChunkBufferPool::AcquireExact(3);
  EXPECT_EQ(HandleIndex(three), 0u);
  EXPECT_EQ(ChunkBufferPool::AcquireBest(1), 0u) << "exhausted";
  ChunkBufferPoolStats s = ChunkBufferPool::GetStats();
  EXPECT_EQ(s.inUse, 128u);
  EXPECT_EQ(s.peakInUse, 128u);
  // The longest run handed out is d with 114 buffers, and the highest end is one past buffer 127.
  EXPECT_EQ(s.longestRun, 114u);
  EXPECT_EQ(s.highestEnd, 128u);
  // a and c are left out because they were released before; their buffers now belong to three and
  // best.
  for (BufferHandle h : {b, d, best, three}) ChunkBufferPool::Release(h);
  EXPECT_EQ(ChunkBufferPool::GetStats().inUse, 0u);
}

TEST_F(ChunkBufferPoolTest, RunsAreCappedAt127) {
  // Fails although all 128 buffers are free, because one handle covers at most 127.
  EXPECT_EQ(ChunkBufferPool::AcquireExact(128), 0u);
  EXPECT_EQ(ChunkBufferPool::AcquireExact(200), 0u);
  const BufferHandle h = ChunkBufferPool::AcquireBest(500);
  EXPECT_EQ(HandleIndex(h), 0u);
  EXPECT_EQ(HandleCount(h), 127u);
  const BufferHandle last = ChunkBufferPool::AcquireBest(5);
  EXPECT_EQ(HandleIndex(last), 127u);
  EXPECT_EQ(HandleCount(last), 1u);
  // Neighbouring buffers are adjacent in memory, so a run can be used as one block of bytes.
  EXPECT_EQ(ChunkBufferPool::BufferAt(last), ChunkBufferPool::BufferAt(h) + 127 * 16384);
}

TEST_F(ChunkBufferPoolTest, ReferencesCountPerBuffer) {
  const BufferHandle h = ChunkBufferPool::AcquireExact(4);
  // Offset and size are in bytes. The offset of two buffers gives index 2, and a size 100 bytes
  // short of two buffers still rounds up to 2.
  const BufferHandle tail = ChunkBufferPool::AddRef(h, 2 * 16384, 2 * 16384 - 100);
  EXPECT_EQ(HandleIndex(tail), 2u);
  EXPECT_EQ(HandleCount(tail), 2u);
  EXPECT_EQ(ChunkBufferPool::GetUseCount(1), 1u);
  EXPECT_EQ(ChunkBufferPool::GetUseCount(2), 2u);
  EXPECT_EQ(HandleCount(ChunkBufferPool::AddRef(h, 0, 100 * 16384)), 4u) << "never past the handle's run";
  ChunkBufferPool::Release(h);
  // The clamped AddRef took a second reference on all four buffers, so h needs two releases. The
  // counts go from 2, 2, 3, 3 to 0, 0, 1, 1.
  ChunkBufferPool::Release(h);
  EXPECT_EQ(ChunkBufferPool::GetUseCount(0), 0u);
  EXPECT_EQ(ChunkBufferPool::GetUseCount(3), 1u) << "the tail still holds it";
  EXPECT_EQ(ChunkBufferPool::GetUseCount(2), 1u);
  EXPECT_EQ(ChunkBufferPool::AcquireExact(2), MakeHandle(0, 2));
  ChunkBufferPool::Release(tail);
  EXPECT_EQ(ChunkBufferPool::GetStats().inUse, 2u);
}

TEST_F(ChunkBufferPoolTest, ChunkSizeCannotOutgrowThePool) {
  EXPECT_EQ(ChunkBufferPool::GetBufferSize(), 16384u);
  EXPECT_FALSE(SetChunkSize(32768)) << "a chunk would not fit its buffer";
  EXPECT_EQ(GetChunkSize(), 16384u);
  EXPECT_FALSE(SetChunkSize(0));
  EXPECT_TRUE(SetChunkSize(8192));
  EXPECT_EQ(GetChunkSize(), 8192u);
  EXPECT_TRUE(SetChunkSize(16384));
  ChunkBufferPool::Destroy();
  // The limit comes from the buffer size fixed by Init, so it does not apply while there is no
  // pool.
  EXPECT_TRUE(SetChunkSize(32768)) << "before the pool exists any size goes";
  ChunkBufferPool::Init();
  EXPECT_EQ(ChunkBufferPool::GetBufferSize(), 32768u);
  // The chunk size outlives the pool, so it is put back for tests that expect 16384.
  EXPECT_TRUE(SetChunkSize(16384));
}

uint64_t g_now = 0;
uint64_t Clock() { return g_now; }

TEST(StatsTest, RateFromSamples) {
  Kobrinth::Streaming::SetStatsClock(&Clock);
  g_now = 5000;
  Kobrinth::Streaming::Stats::Init();
  EXPECT_EQ(Kobrinth::Streaming::Stats::GetRate(), 0u);
  g_now = 6000;
  Kobrinth::Streaming::Stats::AddStoredBytes(1500);
  EXPECT_EQ(Kobrinth::Streaming::Stats::GetRate(), 1000u) << "1500 bytes over 1000 ms";
  g_now = 6050;
  Kobrinth::Streaming::Stats::AddStoredBytes(100);
  EXPECT_EQ(Kobrinth::Streaming::Stats::Get().storedBytes, 1600u);
  // Only 50 ms have passed since the last sample: the byte total grows, but the sample index
  // stays.
  EXPECT_EQ(Kobrinth::Streaming::Stats::Get().index, 1) << "no sample within 101 ms";
  Kobrinth::Streaming::Stats::Reset();
  EXPECT_EQ(Kobrinth::Streaming::Stats::Get().storedBytes, 0u);
  Kobrinth::Streaming::SetStatsClock(nullptr);
}

}  // namespace
