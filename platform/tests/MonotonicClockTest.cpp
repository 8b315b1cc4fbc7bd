// The tries of a wait that cannot be a real timed wait: until the attempt
// succeeds, or until the monotonic deadline has come, and never fewer than one.

#include "platform/MonotonicClock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Kobrinth::Platform::MonotonicDeadline;
using Kobrinth::Platform::MonotonicTicks;
using Kobrinth::Platform::TryEachMillisecondUntil;

struct Tries {
  int made = 0;
  int succeedAt = 0;  // the try that succeeds; 0: none does
};

bool Try(void* context) {
  auto* tries = static_cast<Tries*>(context);
  return ++tries->made == tries->succeedAt;
}

TEST(TryEachMillisecondUntil, EndsAtTheTryThatSucceeds) {
  int64_t sec = 0, nsec = 0;
  MonotonicDeadline(600000, &sec, &nsec);  // far beyond any try here
  Tries tries{0, 3};
  EXPECT_TRUE(TryEachMillisecondUntil(sec, nsec, &Try, &tries));
  EXPECT_EQ(tries.made, 3);
}

TEST(TryEachMillisecondUntil, APassedDeadlineStillGetsOneTry) {
  Tries failing{0, 0};
  EXPECT_FALSE(TryEachMillisecondUntil(0, 0, &Try, &failing));
  EXPECT_EQ(failing.made, 1);
  Tries first{0, 1};
  EXPECT_TRUE(TryEachMillisecondUntil(0, 0, &Try, &first));
  EXPECT_EQ(first.made, 1);
}

TEST(TryEachMillisecondUntil, GivesUpOnlyOnceTheDeadlineHasCome) {
  int64_t sec = 0, nsec = 0;
  MonotonicDeadline(20, &sec, &nsec);
  Tries failing{0, 0};
  EXPECT_FALSE(TryEachMillisecondUntil(sec, nsec, &Try, &failing));
  const uint64_t deadline = static_cast<uint64_t>(sec) * 1000000000u + static_cast<uint64_t>(nsec);
  EXPECT_GE(MonotonicTicks(), deadline);  // ticks are nanoseconds of CLOCK_MONOTONIC
}

}  // namespace
