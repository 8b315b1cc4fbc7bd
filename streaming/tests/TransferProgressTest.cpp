// Progress reports of the transfer statistics: totals, the throttle after
// enabling, one report per new sample, and delivery off the thread that
// holds the lock the callback needs.  The statistics' clock is injected.
#include "streaming/TransferProgress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "streaming/Stats.h"

namespace {

namespace S = Kobrinth::Streaming;

uint64_t g_now = 1000;
uint64_t Clock() { return g_now; }

struct Seen {
  uint64_t total1, total2, stored;
  uint32_t rate;
};
std::mutex g_seenMutex;
std::vector<Seen> g_seen;
std::thread::id g_callbackThread;

void Record(uint64_t t1, uint64_t t2, uint64_t stored, uint32_t rate) {
  std::lock_guard<std::mutex> lock(g_seenMutex);
  g_seen.push_back({t1, t2, stored, rate});
  g_callbackThread = std::this_thread::get_id();
}

std::vector<Seen> Reports() {
  EXPECT_TRUE(S::Progress::Flush(2000));
  std::lock_guard<std::mutex> lock(g_seenMutex);
  return g_seen;
}

class TransferProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    S::SetStatsClock(&Clock);
    S::Stats::Init();
    S::SetProgressCallback(&Record);
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_seen.clear();
  }
  void TearDown() override {
    S::DisableTransferStats(true);
    S::Progress::Flush(2000);
    S::SetProgressCallback(nullptr);
    S::SetProgressThrottle(true);
    S::SetStatsClock(nullptr);
  }
};

TEST_F(TransferProgressTest, ThrottleTable) {
  struct Step {
    uint64_t advanceMs;
    uint64_t stored;
  };
  struct Case {
    const char* name;
    bool throttle;
    bool enabled;
    size_t reports;
  } cases[] = {
      // Samples at +200, +400 ... +6000 ms after enabling (30 samples).
      {"throttle: only samples from 5000 ms on", true, true, 6},
      {"no throttle: one per new sample", false, true, 30},
      {"disabled: none", false, false, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    S::SetProgressThrottle(c.throttle);
    if (c.enabled) S::EnableTransferStats();
    for (int i = 1; i <= 30; ++i) {
      g_now += 200;
      S::Stats::AddStoredBytes(1000);
    }
    S::Stats::AddStoredBytes(5);  // within 101 ms of the last sample: no report
    const auto seen = Reports();
    EXPECT_EQ(seen.size(), c.reports) << c.name;
    if (!seen.empty()) {
      EXPECT_EQ(seen.back().stored, 30000u) << c.name;
    }
    S::DisableTransferStats(true);
  }
}

TEST_F(TransferProgressTest, CallerTotalsAndReset) {
  S::SetProgressThrottle(false);
  S::EnableTransferStats();
  EXPECT_TRUE(Reports().empty()) << "enabling reports to nobody";
  S::AddCallerTotal1(7);
  S::AddCallerTotal2(9);
  g_now += 1000;
  S::Stats::AddStoredBytes(1500);
  const auto seen = Reports();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].total1, 7u);
  EXPECT_EQ(seen[0].total2, 0u);
  EXPECT_EQ(seen[1].total2, 9u);
  EXPECT_EQ(seen[2].stored, 1500u);
  EXPECT_EQ(seen[2].rate, 1000u) << "1500 bytes over 1000 ms";
  S::DisableTransferStats(false);
  S::AddCallerTotal1(1);
  EXPECT_EQ(Reports().size(), 3u) << "disabled: no report";
  EXPECT_EQ(S::Stats::Get().callerTotal1, 8u) << "kept without reset";
  S::DisableTransferStats(true);
  EXPECT_EQ(S::Stats::Get().callerTotal1, 0u);
  EXPECT_EQ(S::Stats::Get().storedBytes, 0u);
  EXPECT_EQ(S::Stats::GetRate(), 0u);
}

// A callback that needs the lock under which the sample was taken (as the
// storage mutex is held around AddStoredBytes) must not deadlock.
std::mutex g_storageLike;
void NeedsTheLock(uint64_t t1, uint64_t t2, uint64_t stored, uint32_t rate) {
  std::lock_guard<std::mutex> lock(g_storageLike);
  Record(t1, t2, stored, rate);
}

TEST_F(TransferProgressTest, CallbackNeverRunsUnderTheCallersLock) {
  S::SetProgressThrottle(false);
  S::SetProgressCallback(&NeedsTheLock);
  S::EnableTransferStats();
  {
    std::lock_guard<std::mutex> lock(g_storageLike);  // not recursive: a callback here would deadlock
    g_now += 500;
    S::Stats::AddStoredBytes(100);
    S::AddCallerTotal1(1);
  }
  const auto seen = Reports();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(g_callbackThread, std::this_thread::get_id());
}

}  // namespace
