/*
 * Moves fetched chunks from pool buffers to the backing stores on a thread of its own, and holds
 * the request side that fills the write queues. ProcessRequest fetches and queues one missing run,
 * FlushWrites writes ready entries in turns, and CompleteRequest settles the requests behind them.
 * Read-ahead queues its entry first, fetches without the storage mutex, then marks the entry ready
 * or removes it. The storage mutex guards the record map and the queues; a start lock covers
 * starting and stopping and is taken before that mutex.
 */
#include "streaming/StorageThread.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "core/Atomic.h"
#include "core/Event.h"
#include "core/Thread.h"
#include "streaming/PartialChunkTracker.h"
#include "streaming/Request.h"
#include "streaming/Stats.h"

namespace Kobrinth::Storage {
namespace {

using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;

struct StorageState {
  Kobrinth::Lock::Mutex mutex;  // lives for the whole process, like the event
  Kobrinth::Lock::Event event;
  // Null until the start and again after the stop; both change it under the mutex, so hold that
  // while using the map.
  std::map<uint32_t, StorageRecord*>* records = nullptr;
  std::atomic<uint8_t> stopRequested{0};
  std::atomic<uint8_t> exited{0};
  uint8_t started = 0;
  std::atomic<int32_t> startLock{0};
};

StorageState& State() {
  static StorageState* state = new StorageState;  // used up to the end of the process
  return *state;
}

class StartLock {
 public:
  StartLock() {
    int32_t expected = 0;
    // A failed exchange stores the value it found in expected. Without the reset to 0, the next
    // try would match a held lock's 1 and enter beside its owner.
    while (!State().startLock.compare_exchange_strong(expected, 1)) {
      expected = 0;
      Kobrinth::Thread::Sleep(1);
    }
  }
  ~StartLock() { State().startLock.store(0); }
};

}  // namespace

namespace {
// 2u << 20 is 2,097,152 bytes, or 2 MiB. It limits both the widening of a requested run and a
// window fetched ahead; a value below the chunk size turns such windows off.
std::atomic<uint64_t> gReadAhead{2u << 20};
std::atomic<bool> gPrefetch{true};
}  // namespace

void SetReadAheadBytes(uint64_t bytes) { gReadAhead.store(bytes); }
uint64_t GetReadAheadBytes() { return gReadAhead.load(); }
void SetPrefetchEnabled(bool enabled) { gPrefetch.store(enabled); }
bool IsPrefetchEnabled() { return gPrefetch.load(); }

Kobrinth::Lock::Mutex& GetStorageMutex() { return State().mutex; }
std::map<uint32_t, StorageRecord*>* GetStorageRecords() { return State().records; }
void SignalStorageEvent() { Kobrinth::Lock::EventSet(&State().event); }

bool IsStorageAcceptingRecords() {
  StartLock lock;
  return State().started && !State().stopRequested.load();
}

bool IsStorageStarted() {
  StartLock lock;
  return State().started != 0;
}

bool IsStorageRecordRegistered(uint32_t id) {
  StartLock lock;
  if (!State().started) return false;
  Guard guard(State().mutex);
  return State().records && State().records->count(id) != 0;
}

bool StartStorageThread() {
  StartLock lock;
  StorageState& s = State();
  if (s.started) return true;
  {
    Guard guard(s.mutex);
    s.records = new std::map<uint32_t, StorageRecord*>;
  }
  // Uses up signals left from before this start. This and the clearing of both flags must precede
  // the thread's creation: a stale stop flag would end the thread at once, a stale exit flag would
  // let a stop delete the map under it.
  while (Kobrinth::Lock::EventWaitTimeout(0, &s.event)) {
  }
  s.stopRequested = 0;
  s.exited = 0;
  Kobrinth::Thread::CreateDetached(&StorageThreadMain, nullptr, "Streaming Storage Thread");
  s.started = 1;
  return true;
}

// Keeps the start lock during the whole wait, so nothing the storage thread runs may take that
// lock, or its exit would not come. Writes it has not reached stay queued in their records.
void StopStorageThread() {
  StartLock lock;
  StorageState& s = State();
  if (!s.started) return;
  if (s.records) {
    s.stopRequested = 1;
    Kobrinth::Lock::EventSet(&s.event);
    while (!s.exited.load()) Kobrinth::Thread::Sleep(10);
  }
  PartialChunkTracker::ClearSaved();
  {
    Guard guard(s.mutex);
    delete s.records;  // its nodes only: records still held live on with their holders
    s.records = nullptr;
  }
  s.started = 0;
}

// Caller holds the storage mutex. Windows still being fetched do not count: FlushWrites passes
// over them, so counting them would keep the storage thread turning without a write.
bool HasReadyWrite(StorageRecord* record) {
  if (!record) return false;
  for (const PendingWrite& w : record->GetWriteQueue())
    if (w.ready) return true;
  return false;
}

// Returns true when no ready write is left. The turn ends once more than limit bytes are written:
// with limit 100 and three writes of 60, the second makes 120 and the result is false. A negative
// limit writes nothing and just reports. The storage thread calls this with the mutex already
// held, so the mutex has to be re-entrant.
bool FlushWrites(StorageRecord* record, int64_t limit) {
  if (!record) return true;
  Guard guard(State().mutex);
  if (limit < 0) return !HasReadyWrite(record);
  // Completing a request may drop the last reference to this record: hold
  // one of our own for the turn.
  ++record->refCount_;
  int64_t written = 0;
  for (;;) {
    auto next = record->queue_.begin();
    while (next != record->queue_.end() && !next->ready) ++next;
    if (next == record->queue_.end()) break;
    PendingWrite w = std::move(*next);
    // Taken out before its requests are completed, and the next round searches from the front
    // again, so no iterator has to survive a change of the queue.
    record->queue_.erase(next);
    PartialFileBase* store = record->store_.get();
    const bool ok = store && store->WriteChunks(ChunkBufferPool::BufferAt(w.handle), w.offset,
                                                static_cast<uint64_t>(w.size > 0 ? w.size : 0));
    written += w.size;
    ChunkBufferPool::Release(w.handle);
    if (w.request) CompleteRequest(w.request, !ok);
    for (Kobrinth::Streaming::Request* r : w.waiters) CompleteRequest(r, !ok);
    if (written > limit) break;
  }
  const bool done = !HasReadyWrite(record);
  ReleaseRecord(record);
  return done;
}

// Returns 0 when no further call is needed, 1 when a run was queued but the request reaches beyond
// it, and 2 when the range is invalid, the store is missing or a step fails. One call fetches at
// most one run.
int32_t ProcessRequest(StorageRecord* record, Kobrinth::Streaming::Request* request) {
  if (!record || !request) return 2;
  const uint64_t begin = request->offset, size = request->size;
  const uint64_t end = begin + size;
  if (end < begin || end > record->GetDataSize() || !record->GetBackingStore()) return 2;
  // A request whose write already failed is not fetched again and again:
  // it is finished as it is (its state stays 5).
  if (request->GetState() == Kobrinth::Streaming::kRequestFailed) return 0;
  ChunkRange run;
  uint64_t from = begin;
  for (;;) {
    uint64_t runEnd;
    {
      // One hold of the storage mutex from the look at the store to the look
      // at the write queue: a write that the storage thread finished in
      // between would leave its chunks neither missing nor queued here, and
      // they would be fetched again.
      Guard guard(State().mutex);
      // Judged once per request: its own fetches move the edge on.
      if (from == begin && !record->IsAtEdge(request)) record->NoteRequestStart(request, begin);
      if (!record->GatherRemoteRange(from, end - from, run)) return 2;
      if (run.size == 0) return 0;
      runEnd = run.offset + run.size;
      record->SkipQueuedChunks(request, run);
      if (run.size > 0) record->ExtendRun(run, GetReadAheadBytes());
    }
    if (run.size > 0) break;
    // Every chunk of this run is already on its way to the disk.
    if (runEnd >= end) return 0;
    // With chunks 0 to 3 queued, 4 and 5 local and 6 missing, the first run is emptied by the
    // skip; the search goes on at 4 and finds 6.
    from = runEnd;
  }
  BufferHandle handle = 0;
  if (!record->FetchRange(run, handle)) return 2;
  record->QueueFetchedWrite(request, handle, run.offset, run.size);
  ChunkBufferPool::Release(handle);  // the fetch's own reference
  {
    Guard guard(State().mutex);
    record->NoteFetchedRun(run.offset, run.offset + run.size, false);
  }
  return run.offset + run.size >= end ? 0 : 1;
}

namespace {
std::atomic<uint64_t> gAheadTickets{0};
}

// True means the window is queued as an unready write, so requests arriving during the fetch wait
// for it. FinishAhead must then follow even after a failed fetch, or the entry would keep its
// buffers and waiters. The caller keeps the record alive until then.
bool ReserveAhead(StorageRecord* record, const Kobrinth::Streaming::Request* request, uint64_t offset, uint64_t size,
                  AheadWindow& window) {
  if (!record || !IsPrefetchEnabled()) return false;
  const uint64_t limit = GetReadAheadBytes();
  ChunkRange run;
  Guard guard(State().mutex);
  PartialFileBase* store = record->GetBackingStore();
  if (!store || !record->GetRemoteSource() || !record->IsAtEdge(request)) return false;
  const uint64_t chunk = store->GetChunkSize();
  const uint64_t from = record->GetAheadEnd();
  const uint64_t dataSize = record->GetDataSize();
  // Before the first fetch the end mark is UINT64_MAX and fails the data size test. The last test
  // bounds the lead: with a 2 MiB limit and a request for the first 1 MiB, a window may start at 3
  // MiB at the latest.
  if (chunk == 0 || limit < chunk || from >= dataSize || from > offset + size + limit) return false;
  if (!record->GatherRemoteRange(from, std::min(limit, dataSize - from), run) || run.size == 0 || run.offset != from)
    return false;
  record->SkipQueuedChunks(nullptr, run);
  if (run.size == 0 || run.offset != from) return false;
  record->ExtendRun(run, limit);
  // A window's worth of chunk buffers stays free for the requests themselves.
  const uint32_t inUse = ChunkBufferPool::GetStats().inUse;
  // A run of 8 chunks needs 16 free buffers, 8 of them left over.
  if (run.count <= 0 || inUse + 2u * static_cast<uint32_t>(run.count) > kPoolBuffers) return false;
  BufferHandle handle = 0;
  if (!record->AcquireBuffers(run, handle, true)) return false;
  if (run.size > static_cast<uint64_t>(HandleCount(handle)) * ChunkBufferPool::GetBufferSize()) {
    ChunkBufferPool::Release(handle);
    return false;
  }
  window.record = record;
  window.run = run;
  window.handle = handle;
  window.ticket = ++gAheadTickets;
  window.previousStart = record->GetAheadStart();
  window.previousEnd = record->GetAheadEnd();
  PendingWrite w;
  w.handle = ChunkBufferPool::AddRef(handle, 0, run.size);  // the queue's own
  w.offset = run.offset;
  w.size = static_cast<int32_t>(run.size);
  w.ready = false;
  w.ticket = window.ticket;
  record->GetWriteQueue().push_back(std::move(w));
  record->NoteFetchedRun(run.offset, run.offset + run.size, true);
  return true;
}

bool FetchAhead(AheadWindow& window) {
  StorageSource* remote = window.record ? window.record->GetRemoteSource() : nullptr;
  return remote && window.handle &&
         remote->Read(ChunkBufferPool::BufferAt(window.handle), window.run.offset, window.run.size);
}

// Clearing the ticket at the end makes a second call do nothing. On success the queue's buffer
// reference lives on until FlushWrites releases it; on failure both references go here, and the
// caller completes the handed-back waiters as failed, outside the mutex.
void FinishAhead(AheadWindow& window, bool fetched, std::vector<Kobrinth::Streaming::Request*>& handBack) {
  if (!window.record || !window.ticket) return;
  {
    Guard guard(State().mutex);
    std::deque<PendingWrite>& queue = window.record->GetWriteQueue();
    auto it = queue.begin();
    while (it != queue.end() && it->ticket != window.ticket) ++it;
    if (it != queue.end()) {
      if (fetched) {
        it->ready = true;
        it->ticket = 0;
        Kobrinth::Streaming::Stats::AddStoredBytes(window.run.size);
        SignalStorageEvent();
      } else {
        // Nothing of it is kept; the next window starts where this one did.
        ChunkBufferPool::Release(it->handle);
        handBack.insert(handBack.end(), it->waiters.begin(), it->waiters.end());
        queue.erase(it);
        // A run fetched meanwhile may have moved the end mark; the marks are then left alone.
        if (window.record->GetAheadEnd() == window.run.offset + window.run.size)
          window.record->RestoreAhead(window.previousStart, window.previousEnd);
      }
    }
  }
  ChunkBufferPool::Release(window.handle);
  window.handle = 0;
  window.ticket = 0;
}

bool PrefetchAfter(StorageRecord* record, const Kobrinth::Streaming::Request* request, uint64_t offset, uint64_t size) {
  AheadWindow window;
  if (!ReserveAhead(record, request, offset, size, window)) return false;
  const bool fetched = FetchAhead(window);
  std::vector<Kobrinth::Streaming::Request*> waited;
  FinishAhead(window, fetched, waited);
  for (Kobrinth::Streaming::Request* r : waited) CompleteRequest(r, true);
  return fetched;
}

// Settles one pending part and drops one reference, so a call needs both to its name. The last
// part checks the store: if the whole range is local, the state becomes done even after a failed
// part.
int32_t CompleteRequest(Kobrinth::Streaming::Request* request, bool failed) {
  if (!request) return 0;
  if (failed) request->SetState(Kobrinth::Streaming::kRequestFailed);
  const int32_t left = Kobrinth::Lock::AtomicDecrement(&request->pendingParts);
  if (left == 0) {
    StorageRecord* record = request->storage.Get();
    if (record && record->GetBackingStore() && record->IsRangeLocal(request->offset, request->size))
      request->SetState(Kobrinth::Streaming::kRequestDone);
    Kobrinth::Lock::EventSet(&request->event);
  }
  // Comes after the event is set, because it may end the request's life.
  request->Release();
  return left;
}

int32_t StorageThreadMain(void*) {
  StorageState& s = State();
  while (!s.stopRequested.load()) {
    Kobrinth::Lock::EventWait(&s.event);
    if (s.stopRequested.load()) break;
    bool flushed;
    do {
      flushed = false;
      Guard guard(s.mutex);
      if (!s.records) break;
      for (auto& entry : *s.records) {
        if (!HasReadyWrite(entry.second)) continue;
        FlushWrites(entry.second, kFlushTurnBytes);
        flushed = true;
        // Completing requests may drop records and change the map, so the walk starts over, with
        // the mutex released in between.
        break;
      }
    } while (flushed && !s.stopRequested.load());
  }
  s.exited = 1;
  return 0;
}

// The step that brings the counter to 0 wakes the storage thread: from 2, the first release leaves
// 1 silently and the second signals.
void StorageHold(int32_t* counter, bool release) {
  if (!counter) return;
  Guard guard(State().mutex);
  *counter += release ? -1 : 1;
  if (*counter == 0) Kobrinth::Lock::EventSet(&State().event);
}

bool IsStorageHoldClear(const int32_t* counter) { return !counter || *counter == 0; }

}  // namespace Kobrinth::Storage
