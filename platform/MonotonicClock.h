#pragma once
// The machine's monotonic tick counter and the wall clock, as the core's
// clocks read them.  On Linux the counter is CLOCK_MONOTONIC in nanoseconds
// (timebase 1/1); its origin is unspecified, so only differences mean
// anything.  None of these calls blocks or fails.

#include <cstdint>

namespace Kobrinth::Platform {

// The raw tick counter.
uint64_t MonotonicTicks();

// Nanoseconds per tick as the fraction numerator / denominator.
void MonotonicTimebase(uint32_t* numerator, uint32_t* denominator);

// The system's time of day: whole seconds since 1970-01-01 00:00:00 UTC
// (64-bit, so instants after 2038 are fine) and the microseconds within.
void WallClockNow(int64_t* seconds, int32_t* microseconds);

// The absolute CLOCK_MONOTONIC instant `milliseconds` from now, as the
// seconds and nanoseconds of a timespec; used for real timed waits.
void MonotonicDeadline(uint32_t milliseconds, int64_t* seconds, int64_t* nanoseconds);

// Calls attempt(context) until it answers true (true), trying again each
// millisecond until the CLOCK_MONOTONIC instant (seconds, nanoseconds) has
// come (false); it tries at least once.  The form of a timed wait where no
// real one can be made: a ThreadSanitizer build does not see timed waits on
// a given clock.  Blocks for up to the deadline (the one call that does).
bool TryEachMillisecondUntil(int64_t seconds, int64_t nanoseconds, bool (*attempt)(void* context), void* context);

}  // namespace Kobrinth::Platform
