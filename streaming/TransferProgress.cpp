/*
 * Turns changes of the transfer totals into progress reports and hands them to a thread that calls
 * the callback. A change runs Progress::Notify, which checks the enabled flag, the throttle and
 * the callback, then posts a copy of the figures. The notifier's queue is guarded by its own
 * mutex, while the flag, callback and throttle are atomics read without it.
 */
#include "streaming/TransferProgress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/ThreadName.h"

#include "streaming/Stats.h"

namespace Kobrinth::Streaming {
namespace {

struct Report {
  ProgressCallback callback;
  uint64_t total1;
  uint64_t total2;
  uint64_t stored;
  uint32_t rate;
};

std::atomic<ProgressCallback> g_callback{nullptr};
std::atomic<bool> g_throttle{true};

// The notifier: its mutex is a leaf lock, never held while a callback runs.
class Notifier {
 public:
  ~Notifier() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      // The handle is moved out under the lock so that the join happens without it: Run needs the
      // mutex to wake and see stop_.
      thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
  }

  void Post(const Report& report) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      // The report being delivered has already left the queue, so it does not count: with 256
      // waiting, the next one pushes out the oldest.
      if (queue_.size() >= size_t(kMaxQueuedProgress)) queue_.pop_front();
      queue_.push_back(report);
      // Started under the lock, so two posters cannot both start a thread. Run then waits for the
      // mutex until this block ends.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_all();
  }

  bool Flush(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // busy_ covers the last report, which leaves the queue before its callback has run. A Flush
    // called from inside the callback therefore waits out its time and returns false.
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return queue_.empty() && !busy_; });
  }

 private:
  void Run() {
    Kobrinth::Platform::NameCurrentThread("Transfer Progress");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stop is tested before the queue, so reports still waiting at that point are dropped.
      if (stop_) return;
      const Report report = queue_.front();
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      report.callback(report.total1, report.total2, report.stored, report.rate);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Report> queue_;
  std::thread thread_;
  bool busy_ = false;
  bool stop_ = false;
};

Notifier& GetNotifier() {
  static Notifier notifier;
  return notifier;
}

// The acquire pairs with the release in SetEnabled: a thread that sees the flag on also sees the
// start time written before it.
bool Enabled() { return __atomic_load_n(&Stats::Get().enabled, __ATOMIC_ACQUIRE) != 0; }
void SetEnabled(bool on) { __atomic_store_n(&Stats::Get().enabled, uint8_t(on ? 1 : 0), __ATOMIC_RELEASE); }

}  // namespace

namespace Progress {

void Notify() {
  if (!Enabled()) return;
  Stats& stats = Stats::Get();
  // With a start time of 1000, a change at 5999 is dropped and one at 6000 is reported.
  if (g_throttle.load() && StatsClockMs() - stats.startTime < kProgressThrottleMs) return;
  // Loaded once, so the pointer tested is the pointer posted. The report carries it along:
  // clearing the callback later does not withdraw reports already queued.
  const ProgressCallback callback = g_callback.load();
  if (!callback) return;
  GetNotifier().Post({callback, stats.callerTotal1, stats.callerTotal2, stats.storedBytes, Stats::GetRate()});
}

bool Flush(uint32_t timeoutMs) { return GetNotifier().Flush(timeoutMs); }

}  // namespace Progress

void EnableTransferStats() {
  Stats::Get().startTime = StatsClockMs();
  Stats::AddStoredBytes(0);
  SetEnabled(true);
}

void DisableTransferStats(bool reset) {
  // Switched off before the totals are cleared, so a Notify that begins during the reset returns
  // at its first test.
  SetEnabled(false);
  if (!reset) return;
  Stats& stats = Stats::Get();
  stats.callerTotal1 = 0;
  stats.callerTotal2 = 0;
  stats.storedBytes = 0;
  for (StatsSample& sample : stats.samples) sample = StatsSample{};
  stats.index = 0;
  stats.startTime = StatsClockMs();
}

void AddCallerTotal1(uint64_t bytes) {
  // The total grows while reporting is disabled too; only the report depends on the flag.
  Stats::Get().callerTotal1 += bytes;
  Progress::Notify();
}

void AddCallerTotal2(uint64_t bytes) {
  Stats::Get().callerTotal2 += bytes;
  Progress::Notify();
}

void SetProgressCallback(ProgressCallback callback) { g_callback.store(callback); }
void SetProgressThrottle(bool throttle) { g_throttle.store(throttle); }

}  // namespace Kobrinth::Streaming
