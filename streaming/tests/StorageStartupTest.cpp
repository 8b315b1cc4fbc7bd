// The streaming downloader's steps of the core start-up.

#include <gtest/gtest.h>

#include "core/CoreStartup.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/StorageStartup.h"
#include "streaming/Stats.h"

namespace {

using namespace Kobrinth::Storage;

// Starts the core with the storage steps registered and checks that the buffer pool, statistics
// and bitfield factory become usable, then that finalizing takes the pool down. Registration must
// precede InitializeCore for the steps to run.
TEST(StorageStartupTest, CoreStartupPreparesPoolStatsAndFactory) {
  // A nonzero value, so that the zero seen later proves a reset.
  Kobrinth::Streaming::Stats::Get().storedBytes = 99;
  ReleaseBitfieldFactory();
  ASSERT_EQ(GetBitfieldFactory(), nullptr);
  ASSERT_FALSE(ChunkBufferPool::IsReady());

  RegisterStorageStartup();
  Kobrinth::System::InitializeCore();
  EXPECT_TRUE(ChunkBufferPool::IsReady());
  EXPECT_EQ(ChunkBufferPool::GetBufferSize(), GetChunkSize());
  EXPECT_EQ(Kobrinth::Streaming::Stats::Get().storedBytes, 0u);
  ASSERT_NE(GetBitfieldFactory(), nullptr);
  ChunkBitfield* bits = GetBitfieldFactory()->Create(20);
  ASSERT_NE(bits, nullptr);
  // 20 bits round up to 3 bytes.
  EXPECT_EQ(bits->byteCount, 3u);
  EXPECT_EQ(GetBitfieldFactory()->Share("x", 20, bits), bits) << "the local factory shares nothing";
  GetBitfieldFactory()->Destroy(bits);

  Kobrinth::System::FinalizeCore();
  EXPECT_FALSE(ChunkBufferPool::IsReady());
}

}  // namespace
