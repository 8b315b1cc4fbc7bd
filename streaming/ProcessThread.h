#pragma once
// The worker of a request queue: a FIFO of requests and the
// "StreamingProcessThread" that offers them one at a time to the storage
// (Kobrinth::Storage::ProcessRequest), which fetches their missing chunks
// and completes them later from the storage thread.
//
// The window fetched ahead of an in-order reader after a request (see
// Kobrinth::Storage::PrefetchAfter) is fetched by one of the queue's "Streaming
// Ahead" threads while the process thread goes on: the reader's next request
// waits for that window's write, and the window after it starts while the
// first still arrives (two windows in flight).
//
// The FIFO is guarded by the record's recursive mutex, held only to read the
// front, append, remove or test for emptiness; the storage is called
// without it.  The paused and stop flags are atomic bytes that the thread
// reads between waits of at most 100 ms.  Start and Stop are serialised by
// the owning queue.  Stop blocks until the thread has ended; nothing fails
// except Start.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Event.h"
#include "core/Mutex.h"
#include "core/Thread.h"
#include "streaming/StorageThread.h"

namespace Kobrinth::Streaming {

class Request;

class ProcessQueue {
 public:
  // A request met a buffer pool without a free buffer: offered again after
  // this pause, at most this many times in a row.
  static constexpr uint32_t kBusyPauseMs = 10;
  static constexpr uint32_t kBusyRetries = 500;

  ProcessQueue() = default;
  ~ProcessQueue();
  ProcessQueue(const ProcessQueue&) = delete;
  ProcessQueue& operator=(const ProcessQueue&) = delete;

  // Succeeds at once while the thread runs; else clears the stop flag and
  // starts "StreamingProcessThread".  False when it cannot be created.
  bool Start();
  // Sets the stop flag, wakes the thread and waits until it has ended, then
  // drops every queued request.  A dropped request that still waited for its
  // download is answered "not served" (state 4) and its event is signalled,
  // so no waiter is left behind.
  void Stop();

  // Appends the request (taking a reference of the queue's own) and, unless
  // paused, wakes the thread.
  void Push(Request* request);
  void SetPaused(bool paused);
  bool IsPaused() const { return paused_.load() != 0; }
  void Wake();
  bool IsEmpty();
  size_t Size();

  // True when there is a request to serve; waits on the wake event in
  // slices of 100 ms while there is none or the queue is paused; false once
  // the stop flag is set.
  bool WaitForWork();
  // Serves the front request once (the FIFO must not be empty).  A request
  // the storage cannot serve leaves the queue as "not served", except while
  // every chunk buffer is in use: then it stays at the front and is offered
  // again after a short pause (up to kBusyRetries times).
  void ProcessOne();

  bool IsThreadRunning();

  // The threads ("Streaming Ahead") that fetch the windows ahead of an
  // in-order reader, made on first use; Stop joins them.
  static constexpr size_t kAheadFetchers = 2;

 private:
  static int32_t ThreadMain(void* argument);
  // Hands a reserved window to the ahead fetchers.
  void FetchAheadLater(std::unique_ptr<Kobrinth::Storage::AheadWindow> window);
  void AheadLoop();
  // Finishes the window and serves again the requests it hands back.
  void FinishAhead(Kobrinth::Storage::AheadWindow& window, bool fetched);
  void StopAheadFetchers();

  std::deque<Request*> fifo_;
  std::atomic<uint8_t> paused_{0};
  std::atomic<uint8_t> stop_{0};
  Kobrinth::Lock::Event wake_;
  Kobrinth::Thread::ThreadRecord* thread_ = nullptr;
  uint32_t busyRetries_ = 0;
  Kobrinth::Lock::Mutex mutex_;

  // The windows waiting for an ahead fetcher, and the fetchers.  The windows
  // left when they stop are finished unfetched (their waiters handed back).
  std::mutex aheadMutex_;
  std::condition_variable aheadReady_;
  std::deque<std::unique_ptr<Kobrinth::Storage::AheadWindow>> aheadWindows_;
  std::vector<std::thread> aheadThreads_;
  bool aheadStop_ = false;
};

}  // namespace Kobrinth::Streaming
