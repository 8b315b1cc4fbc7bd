#include "streaming/ProcessThread.h"

#include <mutex>
#include <system_error>

#include "core/Atomic.h"
#include "platform/ThreadName.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/Request.h"
#include "streaming/StorageThread.h"

namespace Kobrinth::Streaming {
namespace {
using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;

bool IsBufferPoolExhausted() {
  return Kobrinth::Storage::ChunkBufferPool::IsReady() &&
         Kobrinth::Storage::HandleCount(Kobrinth::Storage::ChunkBufferPool::FindFreeRun(1, 0)) == 0;
}
}  // namespace

ProcessQueue::~ProcessQueue() { Stop(); }

bool ProcessQueue::IsThreadRunning() { return thread_ && Kobrinth::Thread::IsRunning(thread_); }

bool ProcessQueue::Start() {
  if (IsThreadRunning()) return true;
  if (thread_) {
    Kobrinth::Thread::Wait(thread_);
    Kobrinth::Thread::Close(thread_);
    thread_ = nullptr;
  }
  stop_.store(0);
  {
    std::lock_guard<std::mutex> hold(aheadMutex_);
    aheadStop_ = false;
  }
  if (!Kobrinth::Thread::Create(&ProcessQueue::ThreadMain, this, &thread_, "StreamingProcessThread", 0, 0)) {
    thread_ = nullptr;
    return false;
  }
  return true;
}

void ProcessQueue::Stop() {
  stop_.store(1);
  Kobrinth::Lock::EventSet(&wake_);
  if (thread_) {
    Kobrinth::Thread::Wait(thread_);
    Kobrinth::Thread::Close(thread_);
    thread_ = nullptr;
  }
  // The windows on their way end first: their waiters come back to the FIFO.
  StopAheadFetchers();
  std::deque<Request*> dropped;
  {
    Guard guard(mutex_);
    dropped.swap(fifo_);
  }
  for (Request* request : dropped) {
    // Its waiter must not wait for a download that will never come.
    if (request->GetState() == kRequestNeedsData) request->SignalState(kRequestNotServed);
    request->Release();
  }
}

void ProcessQueue::Push(Request* request) {
  request->AddRef();
  Guard guard(mutex_);
  fifo_.push_back(request);
  if (!paused_.load()) Kobrinth::Lock::EventSet(&wake_);
}

void ProcessQueue::SetPaused(bool paused) { paused_.store(paused ? 1 : 0); }

void ProcessQueue::Wake() { Kobrinth::Lock::EventSet(&wake_); }

bool ProcessQueue::IsEmpty() {
  Guard guard(mutex_);
  return fifo_.empty();
}

size_t ProcessQueue::Size() {
  Guard guard(mutex_);
  return fifo_.size();
}

bool ProcessQueue::WaitForWork() {
  if (stop_.load()) return false;
  if (!paused_.load() && !IsEmpty()) return true;
  for (;;) {
    // No timed wake-ups while idle: every push, resume and stop sets the event.
    Kobrinth::Lock::EventWait(&wake_);
    if (stop_.load()) return false;
    if (paused_.load()) continue;  // a signal taken while paused is used up
    break;
  }
  if (stop_.load()) return false;
  return !IsEmpty();
}

void ProcessQueue::ProcessOne() {
  Request* request;
  {
    Guard guard(mutex_);
    if (fifo_.empty()) return;
    request = fifo_.front();
  }
  auto removeFront = [&] {
    Guard guard(mutex_);
    if (!fifo_.empty() && fifo_.front() == request) fifo_.pop_front();
  };
  if (request->IsTimedOut()) {
    busyRetries_ = 0;
    removeFront();
    request->Release();
    return;
  }
  switch (Kobrinth::Storage::ProcessRequest(request->storage.Get(), request)) {
    case 0: {
      busyRetries_ = 0;
      removeFront();
      // The record outlives the request's completion for the fetch ahead.
      Kobrinth::Storage::StorageRef record;
      if (Kobrinth::Storage::IsPrefetchEnabled()) record = request->storage;
      const uint64_t offset = request->offset, size = request->size;
      Kobrinth::Storage::CompleteRequest(request, false);  // drops the queue's reference
      // Nothing waits: the next window of an in-order reader is reserved
      // now and fetched by an ahead thread, while the storage thread writes
      // this one and the window before it may still arrive.  The request is
      // only compared by address from here on.
      if (record && !stop_.load() && !paused_.load() && IsEmpty()) {
        auto window = std::make_unique<Kobrinth::Storage::AheadWindow>();
        if (Kobrinth::Storage::ReserveAhead(record.Get(), request, offset, size, *window)) {
          window->hold = record;
          FetchAheadLater(std::move(window));
        }
      }
      break;
    }
    case 1: break;  // handed on in part: offered again by the next call
    default:
      // Every chunk buffer is on its way to the disk: the storage thread
      // frees them soon, so the request is offered again after a pause
      // instead of failing (a bounded number of times).
      if (IsBufferPoolExhausted() && busyRetries_ < kBusyRetries) {
        ++busyRetries_;
        Kobrinth::Lock::EventWaitTimeout(kBusyPauseMs, &wake_);
        break;
      }
      busyRetries_ = 0;
      request->SignalState(kRequestNotServed);
      removeFront();
      request->Release();
      break;
  }
}

void ProcessQueue::FinishAhead(Kobrinth::Storage::AheadWindow& window, bool fetched) {
  std::vector<Request*> back;
  Kobrinth::Storage::FinishAhead(window, fetched, back);
  // The requests that waited for a window that did not come are served
  // again: they fetch those chunks themselves.  The part each held for the
  // window goes only after the new one is counted, so that none of them
  // looks finished in between.
  for (Request* r : back) {
    Kobrinth::Lock::AtomicIncrement(&r->pendingParts);
    Push(r);
    Kobrinth::Storage::CompleteRequest(r, false);
  }
}

void ProcessQueue::FetchAheadLater(std::unique_ptr<Kobrinth::Storage::AheadWindow> window) {
  {
    std::lock_guard<std::mutex> hold(aheadMutex_);
    if (!aheadStop_ && aheadThreads_.size() < kAheadFetchers) {
      // A thread that cannot be made leaves the windows to the ones there are.
      try {
        aheadThreads_.emplace_back([this] { AheadLoop(); });
      } catch (const std::system_error&) {
      }
    }
    if (!aheadStop_ && !aheadThreads_.empty()) aheadWindows_.push_back(std::move(window));
  }
  if (!window) {
    aheadReady_.notify_one();
    return;
  }
  FinishAhead(*window, false);  // no fetcher: given up at once
}

void ProcessQueue::AheadLoop() {
  Kobrinth::Platform::NameCurrentThread("Streaming Ahead");
  std::unique_lock<std::mutex> hold(aheadMutex_);
  for (;;) {
    aheadReady_.wait(hold, [this] { return aheadStop_ || !aheadWindows_.empty(); });
    if (aheadWindows_.empty()) return;  // stopping, nothing left
    std::unique_ptr<Kobrinth::Storage::AheadWindow> window = std::move(aheadWindows_.front());
    aheadWindows_.pop_front();
    const bool stopping = aheadStop_;
    hold.unlock();
    FinishAhead(*window, !stopping && !stop_.load() && Kobrinth::Storage::FetchAhead(*window));
    window.reset();  // drops its hold on the record
    hold.lock();
  }
}

void ProcessQueue::StopAheadFetchers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(aheadMutex_);
    aheadStop_ = true;
    threads.swap(aheadThreads_);
  }
  aheadReady_.notify_all();
  for (std::thread& t : threads) t.join();
}

int32_t ProcessQueue::ThreadMain(void* argument) {
  auto* queue = static_cast<ProcessQueue*>(argument);
  while (!queue->stop_.load())
    if (queue->WaitForWork()) queue->ProcessOne();
  return 0;
}

}  // namespace Kobrinth::Streaming
