/*
 * Takes ticks and deadlines from CLOCK_MONOTONIC and the time of day from the wall clock.
 * MonotonicDeadline gives an absolute instant, and TryEachMillisecondUntil compares its limit with
 * the same clock, so setting the wall clock moves no deadline.
 */
#include "platform/MonotonicClock.h"

#include <sys/time.h>
#include <time.h>

namespace Kobrinth::Platform {

uint64_t MonotonicTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void MonotonicTimebase(uint32_t* numerator, uint32_t* denominator) {
  // The counter above already counts nanoseconds.
  *numerator = 1;
  *denominator = 1;
}

void WallClockNow(int64_t* seconds, int32_t* microseconds) {
  timeval now{};
  gettimeofday(&now, nullptr);
  *seconds = static_cast<int64_t>(now.tv_sec);
  *microseconds = static_cast<int32_t>(now.tv_usec);
}

void MonotonicDeadline(uint32_t milliseconds, int64_t* seconds, int64_t* nanoseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t sec = static_cast<int64_t>(now.tv_sec) + milliseconds / 1000;
  int64_t nsec = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(milliseconds % 1000) * 1000000;
  // Both parts are below one second, so one carry is enough: 1500 ms after 10 s 700000000 ns is
  // first 11 s 1200000000 ns, then 12 s 200000000 ns.
  if (nsec >= 1000000000) {
    nsec -= 1000000000;
    sec += 1;
  }
  *seconds = sec;
  *nanoseconds = nsec;
}

bool TryEachMillisecondUntil(int64_t seconds, int64_t nanoseconds, bool (*attempt)(void* context), void* context) {
  while (true) {
    if (attempt(context)) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > seconds || (now.tv_sec == seconds && now.tv_nsec >= nanoseconds)) return false;
    const timespec pause{0, 1000000};
    // A signal may cut the pause short; the next attempt just comes sooner.
    nanosleep(&pause, nullptr);
  }
}

}  // namespace Kobrinth::Platform
