// Requests, the request queue and its process thread over an in-memory
// backing store and a pattern source: completion states, partial and
// failed downloads, giving up on a stalled request, stopping the queue with
// waiters, pausing, cancelling and draining.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/FileLayer.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/Request.h"
#include "streaming/RequestQueue.h"
#include "streaming/StorageRecord.h"
#include "streaming/StorageThread.h"
#include "streaming/StreamingRequests.h"
#include "streaming/tests/StorageTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Streaming;
using Kobrinth::Storage::StorageRef;
using storagetest::MemoryStore;
using storagetest::PatternSource;

// Every backing store here is built with this chunk size, so a byte range maps to chunks by
// dividing by 1024: offset kChunk with size 2 * kChunk covers chunks 1 and 2.
constexpr uint32_t kChunk = 1024;

// Test files: the stream id lives in the descriptor.
uint32_t IdOfTestFile(Kobrinth::File::StreamRecord* file) { return static_cast<uint32_t>(file->descriptor); }

// Atomic because one thread moves it while another reads it. It is not reset between tests, so
// they may depend only on how far it advances, not on its value.
std::atomic<uint64_t> g_fakeNow{1000};
uint64_t FakeClock() { return g_fakeNow.load(); }

// A source that moves the fake clock on with every fetch, slowly.
class SlowSource : public PatternSource {
 public:
  bool Read(void* buffer, uint64_t offset, uint64_t size) override {
    // Real time has to pass too, so that the waiting thread gets to run and look at the fake clock
    // between fetches.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    g_fakeNow += advanceMs;
    return PatternSource::Read(buffer, offset, size);
  }
  uint64_t advanceMs = 700;
};

class CountingCompletion : public CompletionCallback {
 public:
  // Called on the storage thread while the test reads the counts.
  void OnComplete() override {
    // Stored before the count is raised: a test that polls for calls != 0 then reads the result
    // that belongs to that call.
    lastSuccess = success;
    ++calls;
  }
  std::atomic<int> calls{0};
  // -1 means never completed, which keeps it apart from failure (0) and success (1).
  std::atomic<int> lastSuccess{-1};
};

class RequestQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Kobrinth::Storage::ChunkBufferPool::Init();
    Kobrinth::Storage::StartStorageThread();
    Kobrinth::Storage::SetStreamIdOfFile(&IdOfTestFile);
    ASSERT_TRUE(queue.Start(false));
    SetCurrentQueue(&queue);
    SetRequestStallTimeout(10000);
    Kobrinth::Storage::SetReadAheadBytes(0);  // the fetches below are the asked runs exactly
  }
  // The order matters: the queue is first withdrawn as the current one, then stopped, and only
  // then do the files and records its requests refer to go away. The clock and limits are global,
  // so they are put back for the tests that follow.
  void TearDown() override {
    SetCurrentQueue(nullptr);
    queue.Stop();
    files.clear();
    refs.clear();
    Kobrinth::Storage::StopStorageThread();
    SetRequestClock(nullptr);
    SetRequestStallTimeout(kDefaultStallTimeoutMs);
    Kobrinth::Storage::SetReadAheadBytes(2u << 20);
  }

  // A streamed test file of `size` bytes with the given chunks local.
  Kobrinth::File::StreamRecord* MakeFile(uint32_t id, uint64_t size, std::initializer_list<uint64_t> local,
                                         std::unique_ptr<PatternSource> source = nullptr) {
    StorageRef ref;
    ref.Assign(id, false);
    // The fixture never deletes the store; it hands the pointer to the record and keeps a copy in
    // the map for looking at the bytes.
    auto* store = new MemoryStore(size, kChunk);
    for (uint64_t c : local) {
      store->SetChunks({c});
      const std::string bytes = storagetest::Pattern(c * kChunk, kChunk);
      // A local chunk must hold the pattern too, since tests compare the whole range afterwards.
      // The last chunk may be short: with size 1500, chunk 1 gets 1500 - 1024 = 476 bytes.
      std::memcpy(store->bytes.data() + c * kChunk, bytes.data(), std::min<uint64_t>(kChunk, size - c * kChunk));
    }
    stores[id] = store;
    ref->SetBackingStore(store, size);
    if (!source) source = std::make_unique<PatternSource>();
    // The pointer has to be taken before the move below, which leaves the local unique_ptr empty.
    sources[id] = source.get();
    ref->SetRemoteSource(std::move(source));
    refs.push_back(ref);
    auto file = std::make_unique<Kobrinth::File::StreamRecord>();
    std::memset(file.get(), 0, sizeof *file);
    // This is the id that IdOfTestFile returns, and so the link from the file to the record
    // assigned above.
    file->descriptor = static_cast<int32_t>(id);
    files.push_back(std::move(file));
    // Stays valid when later calls grow the vector, because the vector holds pointers and not the
    // records.
    return files.back().get();
  }

  // Reads the store's memory directly, past the request code. The id must come from MakeFile and
  // the range must lie within the file.
  std::string Stored(uint32_t id, uint64_t offset, uint64_t size) {
    return std::string(reinterpret_cast<const char*>(stores[id]->bytes.data()) + offset, size);
  }

  BasicQueue queue;
  std::vector<StorageRef> refs;
  std::vector<std::unique_ptr<Kobrinth::File::StreamRecord>> files;
  std::map<uint32_t, MemoryStore*> stores;
  std::map<uint32_t, PatternSource*> sources;
};

TEST_F(RequestQueueTest, InitialStates) {
  Kobrinth::File::StreamRecord* file = MakeFile(11, 10 * kChunk, {0, 1});
  StorageRef ref = Kobrinth::Storage::AcquireStorage(file);
  struct Case {
    uint64_t offset, size;
    int32_t state;
    int32_t pending;
  } cases[] = {
      {0, 2 * kChunk, kRequestDone, 0},
      {kChunk + 5, 10, kRequestDone, 0},
      {kChunk, 2 * kChunk, kRequestNeedsData, 1},
      {9 * kChunk, 1, kRequestNeedsData, 1},
  };
  // A range counts by the chunks it touches. Bytes 1029 to 1038 lie in local chunk 1, so that
  // request is done at creation; bytes 1024 to 3071 also need missing chunk 2, which leaves one
  // pending part.
  for (const Case& c : cases) {
    Request* r = Request::Create(ref, c.offset, c.size);
    EXPECT_EQ(r->GetState(), c.state) << c.offset;
    EXPECT_EQ(r->pendingParts, c.pending);
    EXPECT_EQ(r->refCount, 1);
    r->Release();
  }
  // Without a record there is nothing to ask, so the request is settled at creation. The record
  // below has an id but no backing store, and its request still waits for data.
  Request* none = Request::Create(StorageRef(), 0, 10);
  EXPECT_EQ(none->GetState(), kRequestNotServed);
  none->Release();
  StorageRef bare;
  bare.Assign(12, false);
  Request* noStore = Request::Create(bare, 0, 10);
  EXPECT_EQ(noStore->GetState(), kRequestNeedsData);
  noStore->Release();
}

TEST_F(RequestQueueTest, CompletedPartialAndLocalRequests) {
  Kobrinth::File::StreamRecord* file = MakeFile(21, 40 * kChunk, {0, 1, 2, 3});
  // Arbitrary non-zero values, so that a write to any field shows.
  RequestStatus status{7, 7, 9};
  // Already local: no fetch, no wait, status untouched.
  EXPECT_TRUE(RequestData(file, 0, 4 * kChunk, &status, 0));
  EXPECT_EQ(status.code, 9u);
  EXPECT_TRUE(sources[21]->fetches.empty());
  // Partly local: only the missing chunks are fetched.
  EXPECT_TRUE(RequestData(file, 2 * kChunk, 6 * kChunk, &status, 5));
  EXPECT_EQ(status.code, 0u);
  EXPECT_EQ(status.word0, 7u);
  // Chunks 2 to 7 are asked and 2 and 3 are local, which leaves one run of four chunks from offset
  // 4096.
  ASSERT_EQ(sources[21]->fetches.size(), 1u);
  EXPECT_EQ(sources[21]->fetches[0].first, 4u * kChunk);
  EXPECT_EQ(sources[21]->fetches[0].second, 4u * kChunk);
  EXPECT_EQ(Stored(21, 0, 8 * kChunk), storagetest::Pattern(0, 8 * kChunk));
  // A file without storage record is entirely local.
  Kobrinth::File::StreamRecord plain{};
  plain.descriptor = 999;
  EXPECT_TRUE(RequestData(&plain, 0, 100, &status, 0));
  EXPECT_EQ(status.code, 0u);
}

TEST_F(RequestQueueTest, FailuresAnswerFalse) {
  Kobrinth::File::StreamRecord* file = MakeFile(31, 8 * kChunk, {});
  RequestStatus status;
  sources[31]->fail = true;  // the fetch fails: not served
  EXPECT_FALSE(RequestData(file, 0, kChunk, &status, 0));
  EXPECT_EQ(status.code, 2u);
  sources[31]->fail = false;
  stores[31]->failWrites = true;  // the write fails: failed
  // Chunk 1 is asked here because each step uses its own range. A failed write ends in the same
  // code 2 as a failed fetch.
  EXPECT_FALSE(RequestData(file, kChunk, kChunk, &status, 0));
  EXPECT_EQ(status.code, 2u);
  stores[31]->failWrites = false;
  // Past the end of the file: not served, and the queue moves on.
  EXPECT_FALSE(RequestData(file, 7 * kChunk, 2 * kChunk, &status, 0));
  EXPECT_EQ(status.code, 2u);
  EXPECT_TRUE(RequestData(file, 2 * kChunk, kChunk, &status, 0));
  EXPECT_EQ(status.code, 0u);
  // No queue: false, status untouched.
  SetCurrentQueue(nullptr);
  status.code = 9;
  EXPECT_FALSE(RequestData(file, 3 * kChunk, kChunk, &status, 0));
  EXPECT_EQ(status.code, 9u);
}

// A request that meets a pool with every buffer in use waits for one
// instead of failing.
TEST_F(RequestQueueTest, BusyBufferPoolDelaysInsteadOfFailing) {
  Kobrinth::File::StreamRecord* file = MakeFile(35, 8 * kChunk, {});
  namespace Pool = Kobrinth::Storage::ChunkBufferPool;
  std::vector<Kobrinth::Storage::BufferHandle> held;
  // Takes the longest run still free until none is left, so fragments of the pool are used up as
  // well.
  for (Kobrinth::Storage::BufferHandle h; (h = Pool::AcquireBest(Kobrinth::Storage::kMaxRunBuffers)) != 0;)
    held.push_back(h);
  ASSERT_EQ(Kobrinth::Storage::HandleCount(Pool::FindFreeRun(1, 0)), 0u);
  // The delay gives the request below time to find the pool empty before the buffers return.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (auto h : held) Pool::Release(h);
  });
  RequestStatus status;
  EXPECT_TRUE(RequestData(file, 0, 2 * kChunk, &status, 0));
  EXPECT_EQ(status.code, 0u);
  releaser.join();
  EXPECT_EQ(Stored(35, 0, 2 * kChunk), storagetest::Pattern(0, 2 * kChunk));
}

TEST_F(RequestQueueTest, StalledRequestGivesUpWithFalse) {
  Kobrinth::File::StreamRecord* file = MakeFile(41, 8 * kChunk, {});
  SetRequestClock(&FakeClock);
  SetRequestStallTimeout(1000);
  queue.Pause();  // nothing is ever stored
  std::atomic<bool> done{false};
  // Moves the clock 300 ms every 20 real ms, so the limit of 1000 is passed after four ticks, well
  // under a second of real time.
  std::thread ticker([&] {
    while (!done) {
      g_fakeNow += 300;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  RequestStatus status;
  const bool result = RequestData(file, 0, kChunk, &status, 0);
  done = true;
  ticker.join();
  EXPECT_FALSE(result);
  // Code 1 tells giving up from the code 2 of a request that was not served.
  EXPECT_EQ(status.code, 1u);
  // The given-up request is dropped unserved when the queue resumes.
  queue.Resume();
  // The ticker has ended and the fake clock stands still, so the next request needs the real clock
  // for its stall limit to mean anything.
  SetRequestClock(nullptr);
  SetRequestStallTimeout(10000);
  EXPECT_TRUE(RequestData(file, 4 * kChunk, kChunk, &status, 0));
  // Only the given-up request asked for chunk 0, so a fetch at offset 0 would mean it was served
  // after all.
  for (const auto& f : sources[41]->fetches) EXPECT_NE(f.first, 0u);
}

TEST_F(RequestQueueTest, SlowButProgressingRequestIsNotGivenUp) {
  auto slow = std::make_unique<SlowSource>();
  Kobrinth::File::StreamRecord* file = MakeFile(51, 300 * kChunk, {}, std::move(slow));
  SetRequestClock(&FakeClock);
  SetRequestStallTimeout(1000);  // each fetch moves the clock 700 ms on: the whole takes over 2000
  RequestStatus status;
  // The limit applies to the time without progress, not to the whole wait: 700 ms between fetches
  // stays under 1000, though three fetches already add up to 2100.
  EXPECT_TRUE(RequestData(file, 0, 300 * kChunk, &status, 0));
  EXPECT_EQ(status.code, 0u);
  EXPECT_GE(sources[51]->fetches.size(), 3u);
  EXPECT_EQ(Stored(51, 0, 300 * kChunk), storagetest::Pattern(0, 300 * kChunk));
}

TEST_F(RequestQueueTest, StopWakesEveryWaiter) {
  Kobrinth::File::StreamRecord* file = MakeFile(61, 8 * kChunk, {});
  queue.Pause();
  std::vector<std::thread> waiters;
  std::atomic<int> falseAnswers{0}, codes{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      RequestStatus status;
      if (!RequestData(file, static_cast<uint64_t>(i) * kChunk, kChunk, &status, 0)) ++falseAnswers;
      codes += static_cast<int>(status.code);
    });
  // All three must be queued before Stop, or a late one would not be a waiter that Stop has to
  // wake.
  EXPECT_TRUE(kobtest::WaitFor([&] { return queue.QueuedCount() >= 3; }));
  queue.Stop();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(falseAnswers.load(), 3);
  EXPECT_EQ(codes.load(), 6);  // status 2 each: not served
  EXPECT_TRUE(sources[61]->fetches.empty());
  EXPECT_EQ(queue.QueuedCount(), 0u);
  // Started again it serves.
  ASSERT_TRUE(queue.Start(false));
  EXPECT_TRUE(RequestData(file, 0, kChunk, nullptr, 0));
}

TEST_F(RequestQueueTest, PausedQueueServesInOrderAfterResume) {
  Kobrinth::File::StreamRecord* file = MakeFile(71, 16 * kChunk, {});
  EXPECT_TRUE(queue.Start(true));  // running: only the paused flag changes
  EXPECT_TRUE(queue.IsRunning());
  std::vector<std::unique_ptr<CountingCompletion>> done;
  // Deliberately not in offset order, so serving by position in the file would be told apart from
  // serving by arrival.
  for (uint64_t c : {5u, 1u, 9u}) {
    done.push_back(std::make_unique<CountingCompletion>());
    EXPECT_TRUE(QueueRequest(file, c * kChunk, kChunk, done.back().get(), 0));
  }
  // Leaves a queue that ignored the pause enough time to fetch something.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(sources[71]->fetches.empty());
  EXPECT_EQ(queue.QueuedCount(), 3u);
  queue.Resume();
  // The fetch list is filled on another thread, so it is read only after every completion has run.
  for (auto& d : done) EXPECT_TRUE(kobtest::WaitFor([&] { return d->calls != 0; }));
  ASSERT_EQ(sources[71]->fetches.size(), 3u);
  EXPECT_EQ(sources[71]->fetches[0].first, 5u * kChunk);
  EXPECT_EQ(sources[71]->fetches[1].first, 1u * kChunk);
  EXPECT_EQ(sources[71]->fetches[2].first, 9u * kChunk);
  for (auto& d : done) {
    EXPECT_EQ(d->calls, 1);
    EXPECT_EQ(d->lastSuccess, 1);
  }
}

TEST_F(RequestQueueTest, LocalRangeCompletesBeforeQueueRequestReturns) {
  Kobrinth::File::StreamRecord* file = MakeFile(81, 4 * kChunk, {0});
  CountingCompletion local;
  EXPECT_TRUE(QueueRequest(file, 0, kChunk, &local, 0));
  // Checked without waiting: the callback has already run on return.
  EXPECT_EQ(local.calls, 1);
  EXPECT_EQ(local.lastSuccess, 1);
  CountingCompletion none;
  SetCurrentQueue(nullptr);
  EXPECT_FALSE(QueueRequest(file, kChunk, kChunk, &none, 0));
  // A refused request still completes once, as a failure, so a caller that waits for its callback
  // is not left hanging.
  EXPECT_EQ(none.calls, 1);
  EXPECT_EQ(none.lastSuccess, 0);
}

TEST_F(RequestQueueTest, CancelledRequestIsNeverServedAndDrainServesTheRest) {
  Kobrinth::File::StreamRecord* file = MakeFile(91, 8 * kChunk, {});
  queue.Pause();
  StorageRef ref = Kobrinth::Storage::AcquireStorage(file);
  Request* cancelled = Request::Create(ref, 0, kChunk);
  Request* served = Request::Create(ref, 2 * kChunk, kChunk);
  queue.Enqueue(cancelled);
  queue.Enqueue(served);
  // The request is already in the queue; cancelling settles its state at once, and the queue later
  // drops the entry without a fetch.
  CancelRequest(cancelled);
  EXPECT_EQ(WaitRequest(cancelled, 0), kRequestGivenUp);
  queue.Drain();  // on this thread: the queue is paused
  EXPECT_EQ(queue.QueuedCount(), 0u);
  EXPECT_EQ(WaitRequest(served, 2000), kRequestDone);
  ASSERT_EQ(sources[91]->fetches.size(), 1u);
  EXPECT_EQ(sources[91]->fetches[0].first, 2u * kChunk);
  // Create gave the test one reference to each request, which kept both pointers usable after the
  // queue let go of them.
  cancelled->Release();
  served->Release();
}

TEST(RequestCompletionTest, ReplacedCompletionIsMarkedFailedAndLastRequestDecides) {
  CountingCompletion first, second;
  Request* a = new Request(StorageRef(), 0, 1);
  a->SetCompletion(&first);
  // Replacing drops the only reference to first, which makes it complete at once, as a failure.
  a->SetCompletion(&second);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.lastSuccess, 0);
  Request* b = new Request(StorageRef(), 0, 1);
  second.AddRef();  // the caller's own reference while it issues both
  b->SetCompletion(&second);
  a->SetState(kRequestFailed);
  b->SetState(kRequestDone);
  a->Release();
  b->Release();
  // Both requests are gone, but the caller's reference still holds the completion back. Without
  // it, releasing the requests alone could complete it.
  EXPECT_EQ(second.calls, 0);
  second.Release();
  EXPECT_EQ(second.calls, 1);
  // The failure that a left behind is overwritten by the success of b.
  EXPECT_EQ(second.lastSuccess, 1);  // b was destroyed last
}

}  // namespace
