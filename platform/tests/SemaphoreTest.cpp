/*
 * Checks semaphores, both named and unnamed, and the monotonic deadline arithmetic for timed
 * waits. A semaphore starts at count 0 here, so a wait succeeds only after a post, and each
 * successful wait takes that post away again. Named semaphores are opened exclusively and then
 * unlinked, which frees the name while the open handle goes on working.
 */
#include "platform/Semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/MonotonicClock.h"

using namespace Kobrinth::Platform;

TEST(SemaphoreTest, NamedExclusiveCreateClashesUntilUnlinked) {
  char name[64];
  // The current tick count makes the name differ from one run to the next, so a name left behind
  // by an aborted run does not cause a clash.
  std::snprintf(name, sizeof(name), "com.kobrinth.test-%llu", static_cast<unsigned long long>(MonotonicTicks()));
  Semaphore first;
  ASSERT_EQ(SemaphoreOpenExclusive(name, 0600, 0, &first, nullptr), SemaphoreOpenResult::Ok);
  Semaphore second;
  int error = 0;
  EXPECT_EQ(SemaphoreOpenExclusive(name, 0600, 0, &second, &error), SemaphoreOpenResult::NameExists);
  EXPECT_FALSE(SemaphoreIsOpen(&second));
  EXPECT_TRUE(SemaphoreUnlink(name));
  EXPECT_TRUE(SemaphorePost(&first));
  EXPECT_TRUE(SemaphoreTryWait(&first));
  EXPECT_FALSE(SemaphoreTryWait(&first));
  SemaphoreClose(&first);
  EXPECT_FALSE(SemaphoreIsOpen(&first));
  SemaphoreClose(&first);  // closing twice is harmless
}

TEST(SemaphoreTest, TimedWaitOnBothKinds) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    Semaphore semaphore;
    if (named) {
      char name[64];
      std::snprintf(name, sizeof(name), "com.kobrinth.test-%llu", static_cast<unsigned long long>(MonotonicTicks()));
      ASSERT_EQ(SemaphoreOpenExclusive(name, 0600, 0, &semaphore, nullptr), SemaphoreOpenResult::Ok);
      // Unlinking straight after the open leaves no name behind, even if a later check fails.
      SemaphoreUnlink(name);
    } else {
      ASSERT_TRUE(SemaphoreInitUnnamed(0, &semaphore, nullptr));
    }
    // A timeout of 0 with nothing posted must come back false instead of blocking.
    EXPECT_FALSE(SemaphoreTimedWait(&semaphore, 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SemaphoreTimedWait(&semaphore, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    SemaphorePost(&semaphore);
    EXPECT_TRUE(SemaphoreTimedWait(&semaphore, 1000));
    SemaphorePost(&semaphore);
    EXPECT_TRUE(SemaphoreWait(&semaphore));
    SemaphoreClose(&semaphore);
  }
}

// A default-constructed Semaphore counts as closed, so even the wait without a timeout returns
// false at once instead of hanging the test.
TEST(SemaphoreTest, ClosedHandleNeverWaits) {
  Semaphore closed;
  EXPECT_FALSE(SemaphorePost(&closed));
  EXPECT_FALSE(SemaphoreTryWait(&closed));
  EXPECT_FALSE(SemaphoreWait(&closed));
  EXPECT_FALSE(SemaphoreTimedWait(&closed, 5));
}

TEST(MonotonicClockTest, DeadlineIsNormalisedAndAhead) {
  // 999, 1000 and 1500 lie around the carry from nanoseconds into seconds. 4000000000 ms is
  // 4000000 s, or 4 * 10^15 ns, which a 32-bit product would cut short.
  for (uint32_t ms : {0u, 1u, 999u, 1000u, 1500u, 4000000000u}) {
    int64_t sec = 0;
    int64_t nsec = 0;
    const uint64_t before = MonotonicTicks();
    MonotonicDeadline(ms, &sec, &nsec);
    EXPECT_GE(nsec, 0);
    EXPECT_LT(nsec, 1000000000);
    const uint64_t deadline = static_cast<uint64_t>(sec) * 1000000000u + static_cast<uint64_t>(nsec);
    EXPECT_GE(deadline, before + uint64_t{ms} * 1000000u) << ms;
  }
  uint32_t numerator = 0;
  uint32_t denominator = 0;
  // A ratio of 1 to 1 means that ticks are nanoseconds already, which the deadline comparison
  // above relies on.
  MonotonicTimebase(&numerator, &denominator);
  EXPECT_EQ(numerator, 1u);
  EXPECT_EQ(denominator, 1u);
}
