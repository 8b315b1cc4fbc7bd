#pragma once
// The process-wide transfer statistics of the streaming downloader: the
// stored-bytes total that the storage reports when it queues fetched bytes
// for writing, and a ring of samples (at most one per 101 ms) from which the
// download rate is computed.
//
// Updated without a lock of its own: AddStoredBytes runs under the storage
// mutex.  Nothing blocks or fails.

#include <cstdint>

namespace Kobrinth::Streaming {

struct StatsSample {
  uint64_t storedBytes = 0;
  uint32_t time = 0;  // milliseconds; 0 marks an empty slot
};

struct Stats {
  static constexpr int kSamples = 51;
  static constexpr uint32_t kSampleIntervalMs = 101;

  uint64_t callerTotal1 = 0;
  uint64_t callerTotal2 = 0;
  uint64_t storedBytes = 0;
  uint32_t startTime = 0;
  StatsSample samples[kSamples];
  int32_t index = 0;
  uint8_t enabled = 0;

  // The start-up step: counters zeroed, start time set.
  static void Init();
  // The exit step: every counter zeroed again.
  static void Reset();
  // Adds to the stored bytes; takes a sample when 101 ms have passed since
  // the current slot's time.
  static void AddStoredBytes(uint64_t bytes);
  // Writes the current stored bytes and the given time into the next slot.
  static void AddSample(Stats& stats, uint32_t time);
  // Bytes per second over the ring (0 when empty).
  static uint32_t GetRate();
  static Stats& Get();
};

// The millisecond clock of the statistics (monotonic by default); tests
// install their own.  Null restores the default.
void SetStatsClock(uint64_t (*clock)());
// The statistics' millisecond clock, as 32 bits.
uint32_t StatsClockMs();

}  // namespace Kobrinth::Streaming
