/*
 * Adds up stored bytes and, at intervals, writes the running total with its time into a ring, from
 * which GetRate derives bytes per second. Samples hold totals, not amounts, so a rate is the
 * difference of two samples. AddStoredBytes drives the sampling and announces progress only when
 * it took a sample.
 */
#include "streaming/Stats.h"

#include "core/Time.h"
#include "streaming/TransferProgress.h"

namespace Kobrinth::Streaming {
namespace {

Stats g_stats;
uint64_t (*g_clock)() = nullptr;

uint32_t NowMs() { return static_cast<uint32_t>(g_clock ? g_clock() : Kobrinth::Time::GetTimeMs()); }

}  // namespace

void SetStatsClock(uint64_t (*clock)()) { g_clock = clock; }
uint32_t StatsClockMs() { return NowMs(); }

Stats& Stats::Get() { return g_stats; }

void Stats::Init() {
  g_stats = Stats{};
  g_stats.startTime = NowMs();
}

void Stats::Reset() { g_stats = Stats{}; }

void Stats::AddSample(Stats& stats, uint32_t time) {
  stats.index = (stats.index + 1) % kSamples;
  StatsSample& slot = stats.samples[stats.index];
  // The slot counts as empty while its bytes change. A clock reading of 0 is stored as 1, because
  // 0 marks an empty slot.
  slot.time = 0;
  slot.storedBytes = stats.storedBytes;
  slot.time = time ? time : 1;
}

void Stats::AddStoredBytes(uint64_t bytes) {
  g_stats.storedBytes += bytes;
  const uint32_t now = NowMs();
  const StatsSample& current = g_stats.samples[g_stats.index];
  if (current.time != 0 && now - current.time < kSampleIntervalMs) return;
  AddSample(g_stats, now);
  Progress::Notify();
}

uint32_t Stats::GetRate() {
  const Stats& s = g_stats;
  int filled = 0;
  for (const StatsSample& sample : s.samples) filled += sample.time != 0 ? 1 : 0;
  if (filled == 0) return 0;
  const StatsSample& newest = s.samples[s.index];
  uint64_t bytes = 0;
  uint32_t elapsed = 0;
  if (filled < 3) {
    bytes = newest.storedBytes;
    elapsed = newest.time - s.startTime;
  } else {
    // From the oldest filled slot to the slot before the newest.
    int oldest = (s.index + 1) % kSamples;
    while (s.samples[oldest].time == 0) oldest = (oldest + 1) % kSamples;
    const StatsSample& previous = s.samples[(s.index + kSamples - 1) % kSamples];
    bytes = previous.storedBytes - s.samples[oldest].storedBytes;
    elapsed = previous.time - s.samples[oldest].time;
  }
  if (elapsed == 0) return 0;
  // Divides first, so the rate is in whole thousands: 250000 bytes in 101 ms give 2475 * 1000 =
  // 2475000.
  return static_cast<uint32_t>(bytes / elapsed * 1000);
}

}  // namespace Kobrinth::Streaming
