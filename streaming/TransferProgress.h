#pragma once
// Progress reporting of the transfer statistics (Stats.h): while enabled,
// every new sample of the stored bytes and every caller-total change is
// reported to the progress callback with the two caller totals, the stored
// bytes and the rate.  With the throttle set (the default) nothing is
// reported during the first 5000 ms after EnableTransferStats.
//
// The callback never runs on the thread that made the change: samples are
// taken under the storage mutex, and a callback that calls back into the
// streaming API would need it.  Reports are queued (at most kMaxQueued; the
// oldest are dropped beyond that) and delivered in order on a notifier
// thread of their own that holds no lock while it calls the callback.  The
// thread starts with the first report and ends at process exit.

#include <cstdint>

namespace Kobrinth::Streaming {

using ProgressCallback = void (*)(uint64_t callerTotal1, uint64_t callerTotal2, uint64_t storedBytes, uint32_t rate);

inline constexpr uint32_t kProgressThrottleMs = 5000;
inline constexpr int kMaxQueuedProgress = 256;

// Start time = now, one sample (reported to nobody), then enabled.
void EnableTransferStats();
// Disabled; with reset the totals, the ring and its index become 0 and the
// start time becomes now.
void DisableTransferStats(bool reset);
void AddCallerTotal1(uint64_t bytes);
void AddCallerTotal2(uint64_t bytes);
// Null stops the reports.
void SetProgressCallback(ProgressCallback callback);
void SetProgressThrottle(bool throttle);

namespace Progress {
// The report step (Stats::AddStoredBytes runs it after each new sample):
// queues a report when enabled, past the throttle and with a callback.
void Notify();
// Waits until every queued report was delivered, at most timeoutMs;
// false when reports are still queued.  For tests and shutdown.
bool Flush(uint32_t timeoutMs);
}  // namespace Progress

}  // namespace Kobrinth::Streaming
