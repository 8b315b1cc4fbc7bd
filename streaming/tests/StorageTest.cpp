// Storage records, the request steps and the storage thread, over an
// in-memory store or a real partial file and a stand-in remote source.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Atomic.h"
#include "core/Event.h"
#include "core/Thread.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/ManifestInfo.h"
#include "streaming/StreamIds.h"
#include "streaming/PartialFile.h"
#include "streaming/Request.h"
#include "streaming/StorageThread.h"
#include "streaming/tests/StorageTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Storage;
using Kobrinth::Streaming::Request;
using storagetest::MemoryStore;
using storagetest::Pattern;
using storagetest::PatternSource;

constexpr uint32_t kChunk = 16384;

class StorageTest : public ::testing::Test {
 protected:
  // The run arithmetic is checked without read-ahead; the read-ahead tests
  // below switch it on.
  void SetUp() override {
    ChunkBufferPool::Init();
    StartStorageThread();
    SetReadAheadBytes(0);
  }
  void TearDown() override {
    StopStorageThread();
    ChunkBufferPool::Destroy();
    SetReadAheadBytes(kDefaultReadAhead);
  }
  static constexpr uint64_t kDefaultReadAhead = 2u << 20;

  // A record with an in-memory store of `chunks` chunks and a pattern source.
  StorageRef MakeRecord(uint32_t id, uint64_t size, MemoryStore** store, PatternSource** source) {
    StorageRef ref;
    ref.Assign(id, false);
    EXPECT_TRUE(ref);
    *store = new MemoryStore(size, kChunk);
    ref->SetBackingStore(*store, size);
    auto owned = std::make_unique<PatternSource>();
    *source = owned.get();
    ref->SetRemoteSource(std::move(owned));
    return ref;
  }

  // What a request queue does with a request: offer it until it is handed
  // on, then complete its own processing part.  Returns the last result.
  static int32_t Serve(StorageRecord* record, Request* r, int* calls = nullptr, int busyRetries = 0) {
    int32_t result;
    int n = 0;
    int busy = 0;
    do {
      result = ProcessRequest(record, r);
      ++n;
      // All buffers may be on their way to the disk: a queue offers the
      // request again after a pause.
      if (result == 2 && busyRetries > busy++ && ChunkBufferPool::GetStats().inUse > 0) {
        Kobrinth::Thread::Sleep(2);
        result = 1;
      }
    } while (result == 1 && n < 1000);
    if (calls) *calls = n;
    if (result == 0) {
      r->AddRef();
      CompleteRequest(r, false);
    } else {
      r->SetState(Kobrinth::Streaming::kRequestNotServed);
    }
    return result;
  }

  static Request* NewRequest(const StorageRef& ref, uint64_t offset, uint64_t size) {
    auto* r = new Request(ref, offset, size);
    r->pendingParts = 1;
    r->SetState(Kobrinth::Streaming::kRequestNeedsData);
    return r;
  }

  // Waits (bounded) until every part of the request is done.
  static bool WaitDone(Request* r) {
    return kobtest::WaitFor([r] {
      if (std::atomic_ref<int32_t>(r->pendingParts).load() == 0) return true;
      Kobrinth::Lock::EventWaitTimeout(10, &r->event);  // signalled as each part is done
      return std::atomic_ref<int32_t>(r->pendingParts).load() == 0;
    });
  }
};

TEST_F(StorageTest, RecordsAreSharedAndReleased) {
  int destroyed = 0;
  {
    StorageRef a;
    a.Assign(7, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.GetId(), 7u);
    auto* store = new MemoryStore(100, kChunk);
    store->destroyed = &destroyed;
    a->SetBackingStore(store, 100);
    StorageRef b = a;
    StorageRef c;
    c.Assign(7, true);
    EXPECT_EQ(c.Get(), a.Get());
    EXPECT_EQ(a->GetRefCount(), 3);
    EXPECT_TRUE(IsStorageRecordRegistered(7));
    StorageRef none;
    none.Assign(8, true);
    EXPECT_FALSE(none) << "no-create finds nothing";
    EXPECT_EQ(none.GetId(), 0u);
    b.Reset();
    c.Assign(0, false);
    EXPECT_EQ(a->GetRefCount(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1) << "the last holder destroys record and store";
  EXPECT_FALSE(IsStorageRecordRegistered(7));
}

TEST_F(StorageTest, RecordHeldAcrossStopLivesOnWithItsHolder) {
  int destroyed = 0;
  StorageRef a;
  a.Assign(3, false);
  auto* store = new MemoryStore(100, kChunk);
  store->destroyed = &destroyed;
  a->SetBackingStore(store, 100);
  StopStorageThread();
  StorageRef late;
  late.Assign(4, false);
  EXPECT_FALSE(late) << "no records while stopped";
  EXPECT_TRUE(a->IsRangeLocal(0, 0) || !a->IsRangeLocal(0, 1));
  a.Reset();
  EXPECT_EQ(destroyed, 1);
  StartStorageThread();
  late.Assign(4, false);
  EXPECT_TRUE(late) << "storage can be started again";
}

TEST_F(StorageTest, LocalRequestNeedsNoFetch) {
  MemoryStore* store;
  PatternSource* source;
  StorageRef ref = MakeRecord(1, 4 * kChunk, &store, &source);
  store->SetChunks({0, 1});
  Request* r = NewRequest(ref, 100, kChunk);
  EXPECT_EQ(Serve(ref.Get(), r), 0);
  EXPECT_TRUE(source->fetches.empty());
  EXPECT_EQ(r->GetState(), Kobrinth::Streaming::kRequestDone);
  r->Release();
}

TEST_F(StorageTest, LargeRequestIsServedInSeveralPartsAndCompletes) {
  MemoryStore* store;
  PatternSource* source;
  const uint64_t size = 300 * kChunk + 77;
  StorageRef ref = MakeRecord(1, size, &store, &source);
  store->SetChunks({5});
  Request* r = NewRequest(ref, 0, size);
  int calls = 0;
  EXPECT_EQ(Serve(ref.Get(), r, &calls, 500), 0);
  EXPECT_GE(calls, 3) << "no more than 127 chunks per part";
  ASSERT_TRUE(WaitDone(r));
  EXPECT_EQ(r->GetState(), Kobrinth::Streaming::kRequestDone);
  for (const auto& f : source->fetches) EXPECT_LE(f.second, 127u * kChunk);
  EXPECT_EQ(source->fetches[0], std::make_pair(uint64_t{0}, uint64_t{5} * kChunk)) << "stops at the local chunk";
  EXPECT_EQ(source->fetches.back().first + source->fetches.back().second, size);
  EXPECT_EQ(std::string(store->bytes.begin(), store->bytes.begin() + 5 * kChunk), Pattern(0, 5 * kChunk));
  EXPECT_EQ(std::string(store->bytes.end() - 77, store->bytes.end()), Pattern(size - 77, 77));
  EXPECT_EQ(ChunkBufferPool::GetStats().inUse, 0u) << "every buffer came back";
  r->Release();
}

TEST_F(StorageTest, UnservableRequests) {
  MemoryStore* store;
  PatternSource* source;
  StorageRef ref = MakeRecord(1, 4 * kChunk, &store, &source);
  Request* past = NewRequest(ref, 3 * kChunk, kChunk + 1);
  EXPECT_EQ(ProcessRequest(ref.Get(), past), 2) << "range past the end";
  past->Release();

  source->fail = true;
  Request* fails = NewRequest(ref, 0, kChunk);
  EXPECT_EQ(ProcessRequest(ref.Get(), fails), 2) << "fetch failed";
  fails->Release();
  EXPECT_EQ(ChunkBufferPool::GetStats().inUse, 0u);

  StorageRef bare;
  bare.Assign(2, false);
  Request* noStore = NewRequest(bare, 0, 1);
  EXPECT_EQ(ProcessRequest(bare.Get(), noStore), 2) << "no backing store";
  noStore->Release();
}

TEST_F(StorageTest, FailedWriteFailsTheRequest) {
  MemoryStore* store;
  PatternSource* source;
  StorageRef ref = MakeRecord(1, 4 * kChunk, &store, &source);
  store->failWrites = true;
  Request* r = NewRequest(ref, 0, 2 * kChunk);
  EXPECT_EQ(Serve(ref.Get(), r), 0);
  ASSERT_TRUE(WaitDone(r));
  EXPECT_EQ(r->GetState(), Kobrinth::Streaming::kRequestFailed);
  // Offered again, a failed request is finished without another fetch.
  const size_t fetches = source->fetches.size();
  EXPECT_EQ(ProcessRequest(ref.Get(), r), 0);
  EXPECT_EQ(source->fetches.size(), fetches);
  r->Release();
}

TEST_F(StorageTest, QueuedChunksAreNotFetchedAgain) {
  MemoryStore* store;
  PatternSource* source;
  StorageRef ref = MakeRecord(1, 8 * kChunk, &store, &source);
  Request* first = NewRequest(ref, 0, 4 * kChunk);
  Request* second = NewRequest(ref, 2 * kChunk, 4 * kChunk);
  {
    // Holding the storage mutex keeps the storage thread from writing.
    std::lock_guard<Kobrinth::Lock::Mutex> hold(GetStorageMutex());
    EXPECT_EQ(Serve(ref.Get(), first), 0);
    EXPECT_EQ(Serve(ref.Get(), second), 0);
    ASSERT_EQ(source->fetches.size(), 2u);
    EXPECT_EQ(source->fetches[1], std::make_pair(uint64_t{4} * kChunk, uint64_t{2} * kChunk))
        << "chunks 2 and 3 were already on their way to the disk";
    EXPECT_EQ(second->GetState(), Kobrinth::Streaming::kRequestNeedsData) << "it waits for the first write";
  }
  ASSERT_TRUE(WaitDone(first));
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(first->GetState(), Kobrinth::Streaming::kRequestDone);
  EXPECT_EQ(second->GetState(), Kobrinth::Streaming::kRequestDone);
  EXPECT_EQ(store->writes, 2);
  first->Release();
  second->Release();
}

// Read-ahead: one fetch takes the adjacent missing chunks in whole fetch
// units (4 chunks here), within the limit; local chunks bound it.
struct ReadAheadCase {
  const char* what;
  std::vector<uint64_t> local;  // chunks already stored
  uint64_t first, count;        // the request, in chunks
  uint64_t limit;               // read-ahead, in chunks
  uint64_t fetchFirst, fetchCount;
};

TEST_F(StorageTest, ReadAheadTakesAdjacentMissingChunksInWholeUnits) {
  const ReadAheadCase cases[] = {
      {"from the start, up to the limit", {}, 0, 1, 8, 0, 8},
      {"back to the unit's start", {}, 5, 1, 8, 4, 8},
      {"a local chunk in front: not back, ends on a unit", {4}, 5, 1, 8, 5, 7},
      {"a local chunk ahead: ends on the unit before it", {10}, 0, 1, 8, 0, 8},
      {"a local chunk right after the unit", {4}, 0, 1, 8, 0, 4},
      {"no read-ahead: the request only", {}, 0, 1, 0, 0, 1},
      {"at the end of the file", {}, 30, 1, 8, 28, 4},
      {"a limit below a unit still takes whole chunks", {}, 1, 1, 2, 0, 2},
  };
  uint32_t id = 0;
  for (const ReadAheadCase& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStore* store;
    PatternSource* source;
    StorageRef ref = MakeRecord(++id, 32 * kChunk, &store, &source);
    source->unit = 4 * kChunk;
    for (uint64_t chunk : c.local) store->SetChunks({chunk});
    SetReadAheadBytes(c.limit * kChunk);
    Request* r = NewRequest(ref, c.first * kChunk, c.count * kChunk);
    EXPECT_EQ(Serve(ref.Get(), r), 0);
    ASSERT_TRUE(WaitDone(r));
    EXPECT_EQ(r->GetState(), Kobrinth::Streaming::kRequestDone);
    ASSERT_EQ(source->fetches.size(), 1u);
    EXPECT_EQ(source->fetches[0], std::make_pair(c.fetchFirst * kChunk, c.fetchCount * kChunk));
    EXPECT_TRUE(store->IsRangeLocal(c.fetchFirst * kChunk, c.fetchCount * kChunk)) << "what was fetched is kept";
    EXPECT_EQ(std::string(store->bytes.begin() + static_cast<ptrdiff_t>(c.fetchFirst * kChunk),
                          store->bytes.begin() + static_cast<ptrdiff_t>((c.fetchFirst + c.fetchCount) * kChunk)),
              Pattern(c.fetchFirst * kChunk, c.fetchCount * kChunk));
    r->Release();
  }
}

TEST_F(StorageTest, ReadAheadNeverFetchesAByteTwice) {
  // Chunk by chunk over a file with a short last chunk, with a queued write
  // in the way: every byte is fetched exactly once.
  MemoryStore* store;
  PatternSource* source;
  const uint64_t size = 40 * kChunk + 123;
  StorageRef ref = MakeRecord(1, size, &store, &source);
  source->unit = 4 * kChunk;
  SetReadAheadBytes(6 * kChunk);
  Request* early = NewRequest(ref, 9 * kChunk, kChunk);
  {
    std::lock_guard<Kobrinth::Lock::Mutex> hold(GetStorageMutex());
    EXPECT_EQ(Serve(ref.Get(), early), 0);
    for (uint64_t at = 0; at < size; at += kChunk) {
      if (store->IsRangeLocal(at, std::min<uint64_t>(kChunk, size - at))) continue;
      Request* r = NewRequest(ref, at, std::min<uint64_t>(kChunk, size - at));
      EXPECT_EQ(Serve(ref.Get(), r), 0);
      r->Release();
    }
  }
  ASSERT_TRUE(WaitDone(early));
  early->Release();
  std::vector<int> seen(static_cast<size_t>((size + kChunk - 1) / kChunk), 0);
  for (const auto& f : source->fetches)
    for (uint64_t chunk = f.first / kChunk; chunk * kChunk < f.first + f.second; ++chunk) ++seen[chunk];
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "chunk " << i;
}

// A reader that goes through a file in order, as the request queue serves
// it: each request's own fetch, then the fetch ahead.  From the second
// window on, the window after the reader's is fetched ahead, and the reader
// finds those chunks stored without asking; no chunk is fetched twice, and
// nothing is fetched further than two read-aheads past the reader.
TEST_F(StorageTest, AnInOrderReaderIsFetchedAheadAndNothingTwice) {
  MemoryStore* store;
  PatternSource* source;
  const uint64_t size = 40 * kChunk + 123;
  const uint64_t limit = 8 * kChunk;
  StorageRef ref = MakeRecord(1, size, &store, &source);
  source->unit = 4 * kChunk;
  SetReadAheadBytes(limit);
  int ahead = 0;
  for (uint64_t at = 0; at < size; at += kChunk) {
    const uint64_t n = std::min<uint64_t>(kChunk, size - at);
    // Through the record: the storage thread writes meanwhile.
    if (ref->IsRangeLocal(at, n)) continue;
    Request* r = NewRequest(ref, at, n);
    ASSERT_EQ(Serve(ref.Get(), r), 0);
    if (PrefetchAfter(ref.Get(), r, at, n)) ++ahead;
    uint64_t furthest = 0;
    for (const auto& f : source->fetches) furthest = std::max(furthest, f.first + f.second);
    EXPECT_LE(furthest, at + n + 2 * limit) << "at " << at;
    ASSERT_TRUE(WaitDone(r));
    EXPECT_EQ(r->GetState(), Kobrinth::Streaming::kRequestDone) << "at " << at;
    r->Release();
  }
  // Windows fetched ahead were never asked for by the reader.
  EXPECT_GE(ahead, 2);
  std::vector<int> seen(static_cast<size_t>((size + kChunk - 1) / kChunk), 0);
  for (const auto& f : source->fetches)
    for (uint64_t chunk = f.first / kChunk; chunk * kChunk < f.first + f.second; ++chunk) ++seen[chunk];
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "chunk " << i;
  EXPECT_TRUE(ref->IsRangeLocal(0, size));
  std::lock_guard<Kobrinth::Lock::Mutex> hold(GetStorageMutex());
  EXPECT_EQ(std::string(store->bytes.begin(), store->bytes.begin() + static_cast<ptrdiff_t>(size)), Pattern(0, size));
}

// No fetch ahead: for a request that is not where the last fetch ended, when
// it is switched off, when the chunk buffers are short, and after a fetch
// ahead that failed (the reader's own request then fetches those chunks).
TEST_F(StorageTest, FetchAheadOnlyForAnInOrderReaderWithBuffersToSpare) {
  const uint64_t limit = 4 * kChunk;
  SetReadAheadBytes(limit);
  uint32_t id = 0;
  // Serves a request at `at` (one chunk) and tries the fetch ahead.
  auto step = [](StorageRef& ref, uint64_t at) {
    Request* r = NewRequest(ref, at, kChunk);
    EXPECT_EQ(Serve(ref.Get(), r), 0);
    const bool ahead = PrefetchAfter(ref.Get(), r, at, kChunk);
    EXPECT_TRUE(WaitDone(r));
    r->Release();
    return ahead;
  };
  {
    SCOPED_TRACE("a lone request");
    MemoryStore* store;
    PatternSource* source;
    StorageRef ref = MakeRecord(++id, 32 * kChunk, &store, &source);
    EXPECT_FALSE(step(ref, 9 * kChunk));
    EXPECT_EQ(source->fetches.size(), 1u);
  }
  {
    SCOPED_TRACE("switched off");
    MemoryStore* store;
    PatternSource* source;
    StorageRef ref = MakeRecord(++id, 32 * kChunk, &store, &source);
    SetPrefetchEnabled(false);
    EXPECT_FALSE(step(ref, 0));
    EXPECT_FALSE(step(ref, limit));
    SetPrefetchEnabled(true);
    EXPECT_EQ(source->fetches.size(), 2u);
  }
  {
    SCOPED_TRACE("buffers short");
    MemoryStore* store;
    PatternSource* source;
    StorageRef ref = MakeRecord(++id, 32 * kChunk, &store, &source);
    // Seven free: a window of four would leave fewer than four for requests.
    const BufferHandle held = ChunkBufferPool::AcquireExact(121);
    ASSERT_NE(held, 0u);
    EXPECT_FALSE(step(ref, 0));
    EXPECT_FALSE(step(ref, limit));
    ChunkBufferPool::Release(held);
    EXPECT_EQ(source->fetches.size(), 2u);
  }
  {
    SCOPED_TRACE("a failed fetch ahead");
    MemoryStore* store;
    PatternSource* source;
    StorageRef ref = MakeRecord(++id, 32 * kChunk, &store, &source);
    EXPECT_FALSE(step(ref, 0));
    source->fail = true;
    // The request at the edge is served from its own fetch (made before the
    // source failed), and its fetch ahead fails.
    Request* r = NewRequest(ref, limit, kChunk);
    source->fail = false;
    ASSERT_EQ(Serve(ref.Get(), r), 0);
    source->fail = true;
    const size_t tried = source->fetches.size();
    EXPECT_FALSE(PrefetchAfter(ref.Get(), r, limit, kChunk));
    EXPECT_EQ(source->fetches.size(), tried + 1) << "the fetch ahead was tried";
    ASSERT_TRUE(WaitDone(r));
    r->Release();
    source->fail = false;
    EXPECT_FALSE(ref->IsRangeLocal(2 * limit, kChunk)) << "nothing of the failed fetch is kept";
    Request* next = NewRequest(ref, 2 * limit, kChunk);
    const size_t before = source->fetches.size();
    ASSERT_EQ(Serve(ref.Get(), next), 0);
    ASSERT_TRUE(WaitDone(next));
    EXPECT_EQ(next->GetState(), Kobrinth::Streaming::kRequestDone);
    EXPECT_EQ(source->fetches.size(), before + 1) << "the reader fetched it itself";
    next->Release();
    std::lock_guard<Kobrinth::Lock::Mutex> hold(GetStorageMutex());
    EXPECT_EQ(std::string(store->bytes.begin() + static_cast<ptrdiff_t>(2 * limit),
                          store->bytes.begin() + static_cast<ptrdiff_t>(3 * limit)),
              Pattern(2 * limit, limit));
  }
}

// A window fetched ahead is queued before its bytes arrive: a request for
// its chunks waits for it (nothing is fetched for the request) and the
// storage thread leaves it unwritten until its fetch made it ready.  One
// that fails keeps nothing and hands its waiters back with the part they
// held; served again, they fetch those chunks themselves, and the next
// window ahead starts where the failed one did.
TEST_F(StorageTest, AWindowOnItsWayIsWaitedForOrHandsItsWaitersBack) {
  const uint64_t limit = 4 * kChunk;
  SetReadAheadBytes(limit);
  uint32_t id = 40;
  for (const bool arrives : {true, false}) {
    SCOPED_TRACE(arrives ? "the window arrives" : "the window fails");
    MemoryStore* store;
    PatternSource* source;
    StorageRef ref = MakeRecord(++id, 32 * kChunk, &store, &source);
    // A reader at the start, then at the edge of what it fetched.
    for (uint64_t at : {uint64_t{0}, limit}) {
      Request* r = NewRequest(ref, at, kChunk);
      ASSERT_EQ(Serve(ref.Get(), r), 0);
      ASSERT_TRUE(WaitDone(r));
      if (at == 0) {
        r->Release();
        continue;
      }
      AheadWindow window;
      ASSERT_TRUE(ReserveAhead(ref.Get(), r, at, kChunk, window));
      r->Release();
      EXPECT_EQ(window.run.offset, 2 * limit);
      EXPECT_EQ(window.run.size, limit);
      const size_t fetched = source->fetches.size();
      Request* inside = NewRequest(ref, 2 * limit + kChunk, kChunk);
      ASSERT_EQ(Serve(ref.Get(), inside), 0);
      EXPECT_EQ(source->fetches.size(), fetched) << "the request waits for the window";
      EXPECT_EQ(std::atomic_ref<int32_t>(inside->pendingParts).load(), 1);
      {
        std::lock_guard<Kobrinth::Lock::Mutex> hold(GetStorageMutex());
        EXPECT_FALSE(HasReadyWrite(ref.Get()));
        EXPECT_TRUE(FlushWrites(ref.Get(), kFlushAllBytes)) << "nothing to write yet";
        EXPECT_EQ(ref->GetWriteQueue().size(), 1u);
      }
      EXPECT_FALSE(ref->IsRangeLocal(2 * limit, limit));
      std::vector<Request*> back;
      if (arrives) {
        ASSERT_TRUE(FetchAhead(window));
        FinishAhead(window, true, back);
        EXPECT_TRUE(back.empty());
      } else {
        FinishAhead(window, false, back);
        ASSERT_EQ(back, std::vector<Request*>{inside});
        {
          std::lock_guard<Kobrinth::Lock::Mutex> hold(GetStorageMutex());
          EXPECT_TRUE(ref->GetWriteQueue().empty());
          EXPECT_EQ(ref->GetAheadEnd(), 2 * limit);
        }
        EXPECT_FALSE(ref->IsRangeLocal(2 * limit, limit)) << "nothing of the failed window is kept";
        // As the request queue hands it back: served again, then the part
        // it held for the window goes.
        Kobrinth::Lock::AtomicIncrement(&inside->pendingParts);
        ASSERT_EQ(Serve(ref.Get(), inside), 0);
        CompleteRequest(inside, false);
        EXPECT_EQ(source->fetches.size(), fetched + 1) << "the request fetched it itself";
      }
      ASSERT_TRUE(WaitDone(inside));
      EXPECT_EQ(inside->GetState(), Kobrinth::Streaming::kRequestDone);
      inside->Release();
    }
    std::vector<int> seen(32, 0);
    for (const auto& f : source->fetches)
      for (uint64_t chunk = f.first / kChunk; chunk * kChunk < f.first + f.second; ++chunk) ++seen[chunk];
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_LE(seen[i], 1) << "chunk " << i;
    std::lock_guard<Kobrinth::Lock::Mutex> hold(GetStorageMutex());
    const uint64_t from = arrives ? 2 * limit : 2 * limit + kChunk;
    EXPECT_EQ(std::string(store->bytes.begin() + static_cast<ptrdiff_t>(from),
                          store->bytes.begin() + static_cast<ptrdiff_t>(3 * limit)),
              Pattern(from, 3 * limit - from));
  }
}

TEST_F(StorageTest, LowerStreamIdIsWrittenFirst) {
  MemoryStore *low, *high;
  PatternSource *s1, *s2;
  StorageRef highRef = MakeRecord(9, 4 * kChunk, &high, &s1);
  StorageRef lowRef = MakeRecord(3, 4 * kChunk, &low, &s2);
  low->tag = 3;
  high->tag = 9;
  MemoryStore::log().clear();
  {
    std::lock_guard<Kobrinth::Lock::Mutex> hold(GetStorageMutex());
    for (uint64_t i = 0; i < 2; ++i) {
      for (StorageRef* ref : {&highRef, &lowRef}) {
        const BufferHandle h = ChunkBufferPool::AcquireExact(1);
        std::memset(ChunkBufferPool::BufferAt(h), 1, kChunk);
        (*ref)->QueueWrite(nullptr, i * kChunk, kChunk, h);
        ChunkBufferPool::Release(h);
      }
    }
  }
  for (int i = 0; i < 500 && (low->writes + high->writes) < 4; ++i) Kobrinth::Thread::Sleep(2);
  std::lock_guard<std::mutex> guard(MemoryStore::logMutex());
  EXPECT_EQ(MemoryStore::log(), (std::vector<int>{3, 3, 9, 9}));
}

TEST_F(StorageTest, StopLeavesQueuedWritesUnwritten) {
  MemoryStore* store;
  PatternSource* source;
  StorageRef ref = MakeRecord(1, 4 * kChunk, &store, &source);
  StopStorageThread();
  const BufferHandle h = ChunkBufferPool::AcquireExact(2);
  ref->QueueWrite(nullptr, 0, 2 * kChunk, h);
  ChunkBufferPool::Release(h);
  EXPECT_EQ(ChunkBufferPool::GetUseCount(0), 1u);
  Kobrinth::Thread::Sleep(20);
  EXPECT_EQ(store->writes, 0);
  ref.Reset();
  EXPECT_EQ(ChunkBufferPool::GetStats().inUse, 0u) << "released with the record";
}

TEST_F(StorageTest, AdoptedFileMarkedRemoteIsFetchedAgain) {
  const std::string path = kobtest::MakeTempDir("adopt") + "/pkg.bin";
  const uint64_t size = 3 * kChunk + 10;
  std::string damaged = Pattern(0, size);
  damaged[kChunk + 5] ^= 0x55;  // a bad byte in chunk 1
  kobtest::WriteFile(path, damaged);
  PartialFile* file = OpenPartialFile(nullptr, path.c_str(), size, 1, nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->GetCompleteFlag()) << "taken as complete by its length";
  StorageRef ref;
  ref.Assign(5, false);
  ref->SetBackingStore(file, size);
  auto owned = std::make_unique<PatternSource>();
  PatternSource* source = owned.get();
  ref->SetRemoteSource(std::move(owned));

  EXPECT_TRUE(ref->MarkRangeRemote(kChunk + 5, 1));
  EXPECT_FALSE(ref->IsRangeLocal(kChunk, 1));
  Request* r = NewRequest(ref, 0, size);
  EXPECT_EQ(Serve(ref.Get(), r), 0);
  ASSERT_TRUE(WaitDone(r));
  EXPECT_EQ(r->GetState(), Kobrinth::Streaming::kRequestDone);
  ASSERT_EQ(source->fetches.size(), 1u);
  EXPECT_EQ(source->fetches[0], std::make_pair(uint64_t{kChunk}, uint64_t{kChunk}));
  std::string got(size, '\0');
  EXPECT_TRUE(ref->Read(got.data(), 0, size));
  EXPECT_EQ(got, Pattern(0, size));
  r->Release();
  ref.Reset();  // closes the partial file, writing its bits
  EXPECT_EQ(kobtest::ReadFile(path).substr(0, size), Pattern(0, size));
}

TEST_F(StorageTest, UnalignedAndAlignedFetches) {
  MemoryStore* store;
  PatternSource* source;
  StorageRef ref = MakeRecord(1, 4 * kChunk, &store, &source);
  std::string piece(100, '\0');
  ASSERT_TRUE(ref->FetchUnaligned(piece.data(), kChunk + 50, 100));
  EXPECT_EQ(piece, Pattern(kChunk + 50, 100));
  EXPECT_EQ(source->fetches.back(), std::make_pair(uint64_t{kChunk}, uint64_t{kChunk})) << "the whole chunk";
  EXPECT_FALSE(ref->FetchUnaligned(piece.data(), kChunk - 50, 100)) << "two chunks";

  for (int i = 0; i < 500 && !ref->IsRangeLocal(kChunk, kChunk); ++i) Kobrinth::Thread::Sleep(2);
  EXPECT_TRUE(ref->IsRangeLocal(kChunk, kChunk)) << "the unaligned fetch's chunk was queued and written";

  // With every buffer taken, an aligned read writes its chunks itself.
  for (int i = 0; i < 500 && ChunkBufferPool::GetStats().inUse > 0; ++i) Kobrinth::Thread::Sleep(2);
  const BufferHandle all = ChunkBufferPool::AcquireBest(127);
  const BufferHandle last = ChunkBufferPool::AcquireBest(1);
  ASSERT_EQ(ChunkBufferPool::GetStats().inUse, 128u);
  std::string two(2 * kChunk, '\0');
  ASSERT_TRUE(ref->FetchAligned(two.data(), 2 * kChunk, 2 * kChunk));
  EXPECT_EQ(two, Pattern(2 * kChunk, 2 * kChunk));
  EXPECT_TRUE(ref->IsRangeLocal(2 * kChunk, 2 * kChunk)) << "written in the calling thread";
  EXPECT_FALSE(ref->FetchUnaligned(piece.data(), 50, 100)) << "no buffer free";
  ChunkBufferPool::Release(all);
  ChunkBufferPool::Release(last);
}

TEST_F(StorageTest, HttpSourceFetchesThroughTheManifestServers) {
  const std::string serverDir = kobtest::MakeTempDir("server");
  const std::string dataDir = kobtest::MakeTempDir("data");
  kobtest::WriteFile(serverDir + "/pkg.bin", Pattern(0, 3 * kChunk));
  ManifestInfo* state = Kobrinth::Streaming::GetStreamingState();
  state->dataDirectory = dataDir;
  state->topIsLocal = true;
  std::string text = "server=local\nlocation=file://" + serverDir +
                     "/\nfile=pkg.bin\nname=pkg.bin\nsize=" + std::to_string(3 * kChunk) + "\n";
  ASSERT_TRUE(state->ReadDirectFileFromBuffer(text.data(), text.size()));
  ASSERT_TRUE(state->ResolveReferences());
  const uint32_t id = Kobrinth::Streaming::FindStream(state->MakeLocalPath("pkg.bin").c_str());
  ASSERT_NE(id, 0u);

  StorageRef ref;
  ref.Assign(id, false);
  auto* store = new MemoryStore(3 * kChunk, kChunk);
  ref->SetBackingStore(store, 3 * kChunk);
  ref->SetHttpSource(id, 3 * kChunk);
  Request* r = NewRequest(ref, kChunk, 2 * kChunk);
  EXPECT_EQ(Serve(ref.Get(), r), 0);
  ASSERT_TRUE(WaitDone(r));
  EXPECT_EQ(r->GetState(), Kobrinth::Streaming::kRequestDone);
  std::string got(2 * kChunk, '\0');
  EXPECT_TRUE(ref->Read(got.data(), kChunk, 2 * kChunk));
  EXPECT_EQ(got, Pattern(kChunk, 2 * kChunk));
  r->Release();
  ref.Reset();
  Kobrinth::Streaming::DestroyManifest();
}

}  // namespace
