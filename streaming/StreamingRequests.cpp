/*
 * Turns a byte range of an open file into a request and hands it to the current queue. The state a
 * new request starts in picks the path: already done, in need of data, or not to be served.
 * RequestData then waits, watching the bytes on disk for progress, while QueueRequest returns and
 * leaves the outcome to the completion. The queue pointer, stall time-out and clock are shared
 * atomics that may change while calls run.
 */
#include "streaming/StreamingRequests.h"

#include <algorithm>
#include <atomic>

#include "core/Time.h"
#include "streaming/Request.h"
#include "streaming/RequestQueue.h"
#include "streaming/StorageRecord.h"

namespace Kobrinth::Streaming {
namespace {

std::atomic<IQueue*> g_queue{nullptr};
std::atomic<uint32_t> g_stallTimeoutMs{kDefaultStallTimeoutMs};
std::atomic<uint64_t (*)()> g_clock{nullptr};

// Wakes at least this often to look at the progress of a waiting request.
constexpr uint32_t kProgressSliceMs = 100;

uint64_t NowMs() {
  uint64_t (*clock)() = g_clock.load();
  return clock ? clock() : Kobrinth::Time::GetTimeMs();
}

// Bytes of the request's range that are on disk now.
uint64_t StoredBytes(Request* request) {
  // Chunks that were fetched but not yet written do not count, so a slow disk looks like a stall
  // just as a slow network does.
  Kobrinth::Storage::StorageRecord* record = request->storage.Get();
  return record ? record->GetLocalAmount(request->offset, request->size) : 0;
}

bool IsFinal(int32_t state) {
  return state == kRequestDone || state == kRequestGivenUp || state == kRequestNotServed || state == kRequestFailed;
}

// Waits until the request is final; gives it up when no byte of its range
// was stored for the stall time-out.
void WaitForRequest(Request* request) {
  uint64_t stored = StoredBytes(request);
  uint64_t lastProgress = NowMs();
  for (;;) {
    // Read anew each round, so a changed setting also affects waits under way. With 120000 the
    // event is waited for in slices of 100 ms, with 30 in slices of 30 ms.
    const uint32_t stall = std::max<uint32_t>(1, g_stallTimeoutMs.load());
    Kobrinth::Lock::EventWaitTimeout(std::min(stall, kProgressSliceMs), &request->event);
    // Looked at after a signal and after a time-out alike, and before the stall test, so a request
    // that finished in the last slice is not given up.
    if (IsFinal(request->GetState())) return;
    const uint64_t now = NowMs();
    const uint64_t current = StoredBytes(request);
    // Each change restarts the stall time, so a long transfer may take far longer than the
    // time-out as long as bytes keep being stored.
    if (current != stored) {
      stored = current;
      lastProgress = now;
    } else if (now - lastProgress >= stall) {
      // The same two steps as in CancelRequest, so a stalled request and a cancelled one end up in
      // the same state.
      request->SetTimedOut();
      request->SignalState(kRequestGivenUp);
      return;
    }
  }
}

}  // namespace

void SetCurrentQueue(IQueue* queue) { g_queue.store(queue); }
IQueue* GetCurrentQueue() { return g_queue.load(); }

void SetRequestStallTimeout(uint32_t ms) { g_stallTimeoutMs.store(ms ? ms : 1); }
uint32_t GetRequestStallTimeout() { return g_stallTimeoutMs.load(); }
void SetRequestClock(uint64_t (*clock)()) { g_clock.store(clock); }

bool RequestData(Kobrinth::File::StreamRecord* file, uint64_t offset, uint64_t size, RequestStatus* status,
                 uint32_t tag) {
  IQueue* queue = GetCurrentQueue();
  if (!queue) return false;
  Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(file);
  Request* request = Request::Create(storage, offset, size);
  request->tag = tag;
  bool result;
  // Read before the request is queued, since its state can change on other threads afterwards.
  const int32_t initial = request->GetState();
  if (initial == kRequestDone) {
    queue->NotifyLocal(request);
    result = true;
  } else if (initial == kRequestNeedsData) {
    queue->Enqueue(request);
    WaitForRequest(request);
    const int32_t state = request->GetState();
    if (status)
      status->code = state == kRequestDone ? 0 : (state == kRequestNeedsData || state == kRequestGivenUp) ? 1 : 2;
    // A request that was given up is not done: the caller must not read
    // the range as if it were.
    result = state == kRequestDone;
  } else {
    queue->NotifyUnserved(request);
    // Without a storage record the file is wholly local, which is success with code 0; with a
    // record the same state means code 3 and false.
    const bool hasStorage = static_cast<bool>(storage);
    if (status) status->code = hasStorage ? 3 : 0;
    result = !hasStorage;
  }
  // The reference from Create is held until here because the wait uses the request's event and its
  // final state is read afterwards.
  request->Release();
  return result;
}

bool QueueRequest(Kobrinth::File::StreamRecord* file, uint64_t offset, uint64_t size, CompletionCallback* completion,
                  uint32_t tag) {
  // Held for the length of the call, so that success can still be written below after the request
  // has been released.
  if (completion) completion->AddRef();
  bool result = false;
  if (IQueue* queue = GetCurrentQueue()) {
    Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(file);
    Request* request = Request::Create(storage, offset, size);
    request->SetCompletion(completion);
    request->tag = tag;
    const int32_t state = request->GetState();
    if (state == kRequestDone) {
      queue->NotifyLocal(request);
      result = true;
    } else if (state == kRequestNeedsData) {
      queue->Enqueue(request);
      result = true;
    } else {
      queue->NotifyUnserved(request);
      result = !storage;
    }
    request->Release();
  }
  if (completion) {
    // Written before the release, as the object may go with that reference. This also covers the
    // case of no queue, where no request was made.
    if (!result) completion->success = 0;
    completion->Release();
  }
  return result;
}

int32_t WaitRequest(Request* request, uint32_t timeoutMs) {
  if (!request) return 0;
  // A time-out gives 0 whatever state the request is in; the request itself is left running.
  return Kobrinth::Lock::EventWaitTimeout(timeoutMs, &request->event) ? request->GetState() : 0;
}

void CancelRequest(Request* request) {
  if (!request) return;
  request->SetTimedOut();
  request->SignalState(kRequestGivenUp);
}

void PauseRequests() {
  // The pointer is fetched once, so the queue tested is the queue called even if the current queue
  // is replaced in between.
  if (IQueue* queue = GetCurrentQueue()) queue->Pause();
}

void ResumeRequests() {
  if (IQueue* queue = GetCurrentQueue()) queue->Resume();
}

void DrainRequests() {
  if (IQueue* queue = GetCurrentQueue()) queue->Drain();
}

}  // namespace Kobrinth::Streaming
