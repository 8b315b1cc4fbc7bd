#include "streaming/ProcessThread.h"

#include <mutex>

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
      // Nothing waits: the next window of an in-order reader is fetched now,
      // while the storage thread writes this one.  The request is only
      // compared by address from here on.
      if (record && !stop_.load() && !paused_.load() && IsEmpty())
        Kobrinth::Storage::PrefetchAfter(record.Get(), request, offset, size);
      break;
    }
    case 1:
      break;  // handed on in part: offered again by the next call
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

int32_t ProcessQueue::ThreadMain(void* argument) {
  auto* queue = static_cast<ProcessQueue*>(argument);
  while (!queue->stop_.load())
    if (queue->WaitForWork()) queue->ProcessOne();
  return 0;
}

}  // namespace Kobrinth::Streaming
