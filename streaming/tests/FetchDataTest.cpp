// The streaming layer's positioned read over an in-memory backing store and
// a pattern source: which segments come from the partial file and which
// are fetched (whole chunks, aligned runs), cuts at the end, failures.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorContext.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/FileStackStreaming.h"
#include "streaming/StorageRecord.h"
#include "streaming/StorageThread.h"
#include "streaming/tests/ErrorChainSupport.h"
#include "streaming/tests/StorageTestSupport.h"

namespace {

using storagetest::MemoryStore;
using storagetest::PatternSource;

// Each test builds a storage record with two suppliers: a memory store filled for the chosen
// chunks, and a source that logs what it is asked for. FetchData reads across both, and the table
// test then checks the amount, the bytes and the fetch log together. Both suppliers give the same
// position-based pattern, so the bytes prove right placement while only the log tells where they
// came from. The storage thread is started before and stopped after each test.
constexpr uint32_t kChunk = 1024;
constexpr uint64_t kSize = 8 * kChunk + 100;  // a short last chunk (8)

using streamtest::ChainHas;

struct Case {
  const char* label;
  std::vector<uint64_t> local;  // chunks on disk
  uint64_t offset, amount;
  uint64_t expectedAmount;
  std::vector<std::pair<uint64_t, uint64_t>> fetches;  // (offset, size) asked of the source
};

class FetchDataTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The pool and the storage thread are set up before a record exists. The report reset keeps
    // earlier failures from satisfying ChainHas.
    Kobrinth::Storage::ChunkBufferPool::Init();
    Kobrinth::Storage::StartStorageThread();
    Kobrinth::Debug::SetErrorReport(nullptr);
  }
  void TearDown() override { Kobrinth::Storage::StopStorageThread(); }

  // Hands back the source as a bare pointer that does not own it, so use it only while the
  // returned ref keeps the record alive.
  Kobrinth::Storage::StorageRef Make(uint32_t id, const std::vector<uint64_t>& local, PatternSource** source) {
    Kobrinth::Storage::StorageRef ref;
    ref.Assign(id, false);
    auto* store = new MemoryStore(kSize, kChunk);
    for (uint64_t c : local) {
      store->SetChunks({c});
      // Chunk 8 gives 8292 - 8192 = 100 bytes. Chunks must stay within 0 to 8: beyond that the
      // unsigned subtraction wraps and the copy would run past the store.
      const uint64_t n = std::min<uint64_t>(kChunk, kSize - c * kChunk);
      const std::string bytes = storagetest::Pattern(c * kChunk, n);
      std::memcpy(store->bytes.data() + c * kChunk, bytes.data(), n);
    }
    ref->SetBackingStore(store, kSize);
    auto remote = std::make_unique<PatternSource>();
    *source = remote.get();
    // The move empties remote, so the caller's pointer has to be taken before it.
    ref->SetRemoteSource(std::move(remote));
    return ref;
  }
};

TEST_P(FetchDataTest, SegmentsAndFetches) {
  const Case& c = GetParam();
  PatternSource* source = nullptr;
  // Static, so the cases of one run get different ids, starting at 501 and well below the 900 used
  // further down.
  static uint32_t id = 500;
  Kobrinth::Storage::StorageRef ref = Make(++id, c.local, &source);
  std::string out(c.amount, '\0');
  uint64_t amount = c.amount;
  ASSERT_TRUE(FileStack_Streaming::FetchData(ref.Get(), c.offset, &amount, out.data())) << c.label;
  EXPECT_EQ(amount, c.expectedAmount) << c.label;
  // Only the first amount bytes count: in the cut case 4 of the 100 requested bytes are filled.
  EXPECT_TRUE(out.substr(0, amount) == storagetest::Pattern(c.offset, amount)) << c.label;
  EXPECT_EQ(source->fetches, c.fetches) << c.label;
}

// Partly wanted chunks are fetched whole and alone, while neighbouring full chunks merge. Offset
// 100 with 2048 bytes ends at 2148, so chunks 0 and 2 are partial and chunk 1 stands between them:
// three fetches.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchDataTest,
    ::testing::Values(
        Case{"all local", {0, 1, 2}, 10, 2000, 2000, {}},
        Case{"4 local bytes, then the next chunk unaligned", {0}, kChunk - 4, 100, 100, {{kChunk, kChunk}}},
        Case{"aligned run", {}, 2 * kChunk, 3 * kChunk, 3 * kChunk, {{2 * kChunk, 3 * kChunk}}},
        Case{"local, run, local", {0, 3}, 0, 4 * kChunk, 4 * kChunk, {{kChunk, 2 * kChunk}}},
        Case{"unaligned head, aligned rest",
             {},
             100,
             2 * kChunk,
             2 * kChunk,
             {{0, kChunk}, {kChunk, kChunk}, {2 * kChunk, kChunk}}},
        Case{"cut at the end, short last chunk", {}, kSize - 4, 100, 4, {{8 * kChunk, 100}}},
        Case{"whole file", {4}, 0, kSize, kSize, {{0, 4 * kChunk}, {5 * kChunk, 3 * kChunk}, {8 * kChunk, 100}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

TEST_F(FetchDataTest, FailuresEndTheRead) {
  PatternSource* source = nullptr;
  Kobrinth::Storage::StorageRef ref = Make(900, {0}, &source);
  char buffer[64];
  uint64_t amount = sizeof buffer;
  // No byte is left at kSize, which is a failure and not an empty read, whereas kSize - 4 is
  // merely cut short.
  EXPECT_FALSE(FileStack_Streaming::FetchData(ref.Get(), kSize, &amount, buffer));  // at the end
  EXPECT_FALSE(FileStack_Streaming::FetchData(ref.Get(), 0, &amount, nullptr));
  source->fail = true;
  std::string out(2 * kChunk, '\0');
  amount = out.size();
  EXPECT_FALSE(FileStack_Streaming::FetchData(ref.Get(), 0, &amount, out.data()));
  // Chunk 0 is local, so the first and only remote run is chunk 1.
  EXPECT_TRUE(ChainHas("FetchData - fail to fetch remote aligned data: offset 1024 amount 1024"));
  EXPECT_TRUE(out.substr(0, kChunk) == storagetest::Pattern(0, kChunk));  // the local segment arrived
}

}  // namespace
