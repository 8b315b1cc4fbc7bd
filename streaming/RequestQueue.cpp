/*
 * Hands requests that need a download to a process object, which owns the waiting list and the
 * thread that serves it. Start creates that object; without it Enqueue answers the request at once
 * and the other controls have nothing to act on. Requests flow from Enqueue into the process
 * object and are served by its thread or, through Drain, by the caller.
 */
#include "streaming/RequestQueue.h"

#include <mutex>

#include "streaming/ProcessThread.h"
#include "streaming/Request.h"
#include "streaming/StreamingRequests.h"

namespace Kobrinth::Streaming {
namespace {
using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;
}  // namespace

BasicQueue::BasicQueue() = default;

// Ends the thread before the members it works with are destroyed.
BasicQueue::~BasicQueue() { Stop(); }

void BasicQueue::Enqueue(Request* request) {
  if (!request) return;
  ProcessQueue* process = process_.get();
  if (!process) {
    // Nobody will serve it: its waiter learns so at once.
    request->SignalState(kRequestNotServed);
    return;
  }
  process->Push(request);
}

void BasicQueue::NotifyLocal(Request* request) {
  if (!request) return;
  // The pair leaves the count unchanged; the caller's own reference keeps Release from destroying
  // the request.
  request->AddRef();
  request->Release();
}

void BasicQueue::NotifyUnserved(Request* request) {
  if (!request) return;
  request->AddRef();
  request->Release();
}

bool BasicQueue::Start(bool paused) {
  Guard guard(mutex_);
  // An object left by an earlier Stop is reused.
  if (!process_) process_ = std::make_unique<ProcessQueue>();
  if (!process_->Start()) {
    // With the object gone, a later Enqueue marks its request not served instead of queueing it
    // where no thread would take it.
    process_.reset();
    return false;
  }
  process_->SetPaused(paused);
  if (!paused) process_->Wake();
  return true;
}

void BasicQueue::Stop() {
  Guard guard(mutex_);
  // The object itself is kept, so Drain and QueuedCount still reach it after a stop.
  if (process_) process_->Stop();
}

void BasicQueue::Pause() {
  if (ProcessQueue* process = process_.get()) process->SetPaused(true);
}

void BasicQueue::Resume() {
  if (ProcessQueue* process = process_.get()) {
    process->SetPaused(false);
    process->Wake();
  }
}

void BasicQueue::Drain() {
  ProcessQueue* process = process_.get();
  if (!process) return;
  while (!process->IsEmpty()) process->ProcessOne();
}

size_t BasicQueue::QueuedCount() {
  ProcessQueue* process = process_.get();
  return process ? process->Size() : 0;
}

bool BasicQueue::IsRunning() {
  Guard guard(mutex_);
  return process_ && process_->IsThreadRunning();
}

BasicQueue& DefaultQueue() {
  static BasicQueue queue;  // stopped and destroyed at process exit
  return queue;
}

bool GetDefaultQueue() {
  BasicQueue& queue = DefaultQueue();
  const bool started = queue.Start(false);
  // After a failed start the queue has no process object, so requests sent to it are answered as
  // not served.
  SetCurrentQueue(&queue);
  return started;
}

}  // namespace Kobrinth::Streaming
