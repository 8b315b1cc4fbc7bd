/*
 * Runs posted jobs on one worker thread and winds that thread down within a time limit. Post
 * pushes onto a queue that Run pops from; Stop sets a deadline, clears the running flag, sets the
 * queue's event and joins. Run registers the same deadline with the HTTP layer, so one atomic both
 * cuts short a transfer in flight and makes the loop discard what is left.
 */
#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"

#include <exception>
#include <mutex>

#include <boost/make_shared.hpp>

#include "log/Message.h"
#include "src/BootstrapperAnalytics/Analytics.h"

namespace cva::analytics {

namespace {

crvn::log::Source& ProcessorSource() {
  static crvn::log::Source source("AnalyticsEventProcessor", crvn::log::kDebug);
  return source;
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AnalyticsEventProcessor::AnalyticsEventProcessor(std::chrono::milliseconds limit) : drainLimit(limit) {
  (void)ProcessorSource();
  // Run may start before Create returns; the queue, flag and deadline it reads are initialised
  // before this body is entered.
  if (!Kobrinth::Thread::Create(&AnalyticsEventProcessor::Run, this, &thread, "Analytics", 0, 0)) {
    thread = nullptr;
    CRVN_LOG(GetLogSource(), crvn::log::kError) << "Unable to start the analytics thread";
  }
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() { Stop(); }

void AnalyticsEventProcessor::Stop() {
  // Null means the worker never started or has already been joined.
  if (!thread) {
    return;
  }
  // Stored before the flag is cleared, so a worker that sees running as false also finds a
  // deadline.
  abortDeadline.store(SteadyNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(drainLimit).count());
  running.exchange(false);
  Kobrinth::Lock::EventSet(&queue.event);
  Kobrinth::Thread::Wait(thread);
  Kobrinth::Thread::Close(thread);
  thread = nullptr;
  if (uint32_t n = dropped.load()) {
    CRVN_LOG(GetLogSource(), crvn::log::kWarning)
        << "Dropped " << n << " analytics request(s) at exit: the collector did not answer in time";
  }
}

void AnalyticsEventProcessor::Post(const Job& job) {
  // Calling an empty boost::function throws, so it is filtered out before it reaches the worker.
  if (job.empty()) {
    return;
  }
  queue.Push(job);
}

boost::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, int32_t method) {
  return boost::make_shared<http::AnalyticsRequest>(url, method);
}

bool AnalyticsEventProcessor::QueueEmpty() {
  std::lock_guard<Kobrinth::Lock::Mutex> guard(queue.mutex);
  return queue.queue.empty();
}

bool AnalyticsEventProcessor::DrainExpired() const {
  int64_t at = abortDeadline.load();
  return at != 0 && SteadyNowNs() >= at;
}

int32_t AnalyticsEventProcessor::Run(void* argument) {
  auto* self = static_cast<AnalyticsEventProcessor*>(argument);
  http::SetThreadAbortDeadline(&self->abortDeadline);
  while (self->running.load() || !self->QueueEmpty()) {
    Job job;
    if (!self->queue.TryPop(job)) {
      continue;
    }
    // Past the deadline jobs are still popped, only not run, so the queue empties and the loop can
    // end.
    if (!self->running.load() && self->DrainExpired()) {
      self->dropped.fetch_add(1);
      continue;
    }
    try {
      job();
    } catch (const std::exception& e) {
      CRVN_LOG(GetLogSource(), crvn::log::kError) << "Analytics job failed: " << e.what();
    } catch (...) {
      CRVN_LOG(GetLogSource(), crvn::log::kError) << "Analytics job failed: unknown exception";
    }
  }
  http::SetThreadAbortDeadline(nullptr);
  return 0;
}

}  // namespace cva::analytics
