#pragma once
// The queue through which requests that need a download reach the storage.
// IQueue is the contract a caller of InitializeStreaming may implement
// itself; BasicQueue is the system's own, one default instance of which
// serves the whole process (GetDefaultQueue).
//
// Every Request argument is a request of which the caller keeps its own
// reference.  BasicQueue: Start and Stop are serialised by its mutex; Stop
// blocks until the process thread has ended.  Enqueue, Pause, Resume, Drain
// and Stop do nothing before the first Start.  Drain runs requests on the
// calling thread: call it only while the queue is paused or stopped.

#include <memory>

#include "core/Mutex.h"

namespace Kobrinth::Streaming {

class ProcessQueue;
class Request;

class IQueue {
 public:
  virtual ~IQueue() = default;
  // Takes a request whose range must be downloaded (and a reference to it).
  virtual void Enqueue(Request* request) = 0;
  // Told of a request whose range was already local.
  virtual void NotifyLocal(Request* request) = 0;
  // Told of a request that was not handed to the storage.
  virtual void NotifyUnserved(Request* request) = 0;
  // Starts serving; paused starts without taking requests.
  virtual bool Start(bool paused) = 0;
  // Stops serving and drops every queued request (their waiters are woken).
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Serves the queued requests on the calling thread until none is left.
  virtual void Drain() = 0;
};

class BasicQueue : public IQueue {
 public:
  BasicQueue();
  ~BasicQueue() override;
  BasicQueue(const BasicQueue&) = delete;
  BasicQueue& operator=(const BasicQueue&) = delete;

  void Enqueue(Request* request) override;
  void NotifyLocal(Request* request) override;
  void NotifyUnserved(Request* request) override;
  // Creates the process object on first use and starts its thread; false
  // (and no process object kept) when the thread cannot be created.
  bool Start(bool paused) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  void Drain() override;

  // For tests and diagnostics: the queued requests, 0 without process object.
  size_t QueuedCount();
  bool IsRunning();

 private:
  std::unique_ptr<ProcessQueue> process_;
  Kobrinth::Lock::Mutex mutex_;
};

// Creates the default queue once per process, starts it (not paused), makes
// it the current queue of the streaming API whatever Start answered, and
// returns Start's answer.
bool GetDefaultQueue();
// The default queue itself (created on first use, not started here).
BasicQueue& DefaultQueue();

}  // namespace Kobrinth::Streaming
