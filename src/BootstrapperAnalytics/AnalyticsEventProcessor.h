#pragma once
// The request processor: one worker thread "Analytics" runs the posted jobs
// one after another, strictly in posting order, and the processor makes the
// analytics HTTP requests the sinks fill.
//
// Destruction drains: every job queued before it is run, but the drain is
// bounded.  Once the drain limit (10 s by default) has passed, a transfer in
// flight is aborted and the jobs still queued are dropped, so a dead or
// silent collector never keeps the program from exiting.  A job that throws
// is logged and the worker goes on with the next one.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/Queue.h"
#include "core/Thread.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"

namespace cva::analytics {

class AnalyticsEventProcessor : public RequestProcessor {
 public:
  using Job = boost::function<void()>;
  static constexpr std::chrono::milliseconds kDefaultDrainLimit{10000};

  // Starts the worker at once.
  explicit AnalyticsEventProcessor(std::chrono::milliseconds drainLimit = kDefaultDrainLimit);
  // Stop.
  ~AnalyticsEventProcessor() override;

  // Drains (bounded by the drain limit), then joins the worker.  Safe to
  // call twice; a job posted afterwards is never run.
  void Stop();
  AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
  AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

  void Post(const Job& job) override;
  boost::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) override;

  // The worker's body.
  static int32_t Run(void* processor);

  // Jobs dropped because the drain limit passed (for the log and tests).
  uint32_t DroppedCount() const { return dropped.load(); }

 private:
  bool QueueEmpty();
  bool DrainExpired() const;

  Kobrinth::Util::BlockingQueue<Job> queue;
  Kobrinth::Thread::ThreadRecord* thread = nullptr;
  std::atomic<bool> running{true};
  std::chrono::milliseconds drainLimit;
  std::atomic<int64_t> abortDeadline{0};  // steady-clock nanoseconds; 0 while running
  std::atomic<uint32_t> dropped{0};
};

}  // namespace cva::analytics
