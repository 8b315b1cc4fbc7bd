// Server scores, the shuffle, exclusions, URL splitting and alternatives.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "streaming/ServerList.h"
#include "streaming/ServerURL.h"

namespace {

using Kobrinth::URL::ServerEntry;
using Kobrinth::URL::ServerList;
using Kobrinth::URL::ServerScore;
using Kobrinth::URL::ServerURL;

TEST(ServerScoreTest, Formula) {
  ServerEntry e("s");
  // An untried server gets the full score: 110 * 1.1 * 1.1 * 1.1 = 146.41.
  EXPECT_EQ(ServerScore(0, 1000, e), 146.41000000000008);

  // Latency samples are in nanoseconds against a time-out of 1000 ms: 5e8 is half of it and gives
  // 10 + 100 * 0.5 = 60, and anything beyond it stays at 10. Errors and time-outs count per
  // attempt, so 3 of 3 turn 1.1 into 0.1. Half the best rate gives 0.1 + 0.5 = 0.6.
  struct Case {
    const char* label;
    double latency, errors, timeouts, attempts, rate, best, expected;
  } cases[] = {
      {"tried, nothing known", 0, 0, 0, 1, 0, 0, 110 * 1.1 * 1.1 * 1.1},
      {"latency beyond time-out", 2e9, 0, 0, 1, 0, 0, 10 * 1.1 * 1.1 * 1.1},
      {"half the time-out", 5e8, 0, 0, 2, 0, 0, 60 * 1.1 * 1.1 * 1.1},
      {"errors and time-outs every time", 0, 3, 3, 3, 0, 0, 110 * (1.1 - 1) * (1.1 - 1) * 1.1},
      {"a rate but no best rate", 0, 0, 0, 1, 500, 0, 110 * 1.1 * 1.1 * 0.1},
      {"half the best rate", 0, 0, 0, 1, 500, 1000, 110 * 1.1 * 1.1 * 0.6},
  };
  for (const auto& c : cases) {
    ServerEntry s("s");
    // Zero in the table means no sample at all, which is not the same as a sample of zero.
    if (c.latency) s.latency.Add(c.latency);
    if (c.rate) s.rate.Add(c.rate);
    s.errors = c.errors;
    s.timeouts = c.timeouts;
    s.attempts = c.attempts;
    EXPECT_NEAR(ServerScore(c.best, 1000, s), c.expected, 1e-9) << c.label;
  }
}

TEST(ServerScoreTest, MovingAverageKeepsTwentySamples) {
  Kobrinth::URL::MovingAverage m;
  m.Add(10);
  m.Add(20);
  EXPECT_EQ(m.average, 15);
  // Twenty new samples push out 10 and 20, while count goes on counting every sample added.
  for (int i = 0; i < 20; ++i) m.Add(100);
  EXPECT_EQ(m.average, 100);
  EXPECT_EQ(m.count, 22u);
}

TEST(ServerListTest, AddFindStripClear) {
  Kobrinth::Jobs::RefPtr<ServerList> list(new ServerList());
  list->AddServer("http://a/");
  list->AddServer("http://b/");
  list->AddServer("http://a/");
  EXPECT_EQ(list->Size(), 2u);
  EXPECT_EQ(list->StripServer("http://b/dir/file"), "dir/file");
  EXPECT_EQ(list->StripServer("http://c/file"), "http://c/file");
  list->bestRate = 5;
  list->Clear();
  EXPECT_EQ(list->Size(), 0u);
  EXPECT_EQ(list->bestRate, 0);
  EXPECT_EQ(list->timeoutMs, 1000.0);
}

TEST(ServerListTest, ShuffleOrdersByWeightTimesScore) {
  Kobrinth::Jobs::RefPtr<ServerList> list(new ServerList());
  for (const char* n : {"a", "b", "c", "d"}) list->AddServer(n);
  // A failing server: every attempt an error and a time-out.
  list->entries[0].attempts = 10;
  // The score falls to 110 * 0.1 * 0.1 * 1.1 = 1.21. Even a weight of 99 gives only 119.79, less
  // than an untried server gets with weight 1.
  list->entries[0].errors = 10;
  list->entries[0].timeouts = 10;
  // A fixed seed makes the drawn weights repeatable.
  srand(7);
  list->Shuffle();
  for (size_t i = 0; i + 1 < list->entries.size(); ++i) {
    const auto& x = list->entries[i];
    const auto& y = list->entries[i + 1];
    EXPECT_GE(x.weight * ServerScore(0, 1000, x), y.weight * ServerScore(0, 1000, y));
  }
  for (const auto& e : list->entries) {
    EXPECT_GE(e.weight, 0);
    EXPECT_LT(e.weight, 100);
  }
}

TEST(ServerListTest, ShuffleLeavesABusyListAlone) {
  Kobrinth::Jobs::RefPtr<ServerList> list(new ServerList());
  for (const char* n : {"a", "b", "c"}) list->AddServer(n);
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    list->Lock();
    locked = true;
    while (!release) std::this_thread::yield();
    list->Unlock();
  });
  while (!locked) std::this_thread::yield();
  // The holder lets go only after this call returns, so a Shuffle that waited for the lock would
  // hang here.
  list->Shuffle();
  release = true;
  holder.join();
  EXPECT_EQ(list->entries[0].name, "a");
  EXPECT_EQ(list->entries[2].name, "c");
  // The initial weight lies outside the drawn range of 0 to 99, which shows that no weight was
  // drawn.
  EXPECT_EQ(list->entries[0].weight, 100);
}

TEST(ServerListTest, SkipExcluded) {
  Kobrinth::Jobs::RefPtr<ServerList> list(new ServerList());
  for (const char* n : {"a", "b", "c"}) list->AddServer(n);
  auto begin = list->entries.begin();
  EXPECT_EQ(list->SkipExcluded(begin, {"a"})->name, "b");
  EXPECT_EQ(list->SkipExcluded(begin, {"a", "b"})->name, "c");
  EXPECT_EQ(list->SkipExcluded(begin, {"a", "b", "c"})->name, "a");  // back to the start
  EXPECT_EQ(list->SkipExcluded(list->entries.end(), {"a"}), list->entries.end());
}

TEST(ServerURLTest, SplitAndAlternatives) {
  // Without alternatives the split is after the last slash, and the server part keeps that slash.
  ServerURL plain("http://host/dir/file.txt");
  EXPECT_EQ(plain.fileName, "file.txt");
  ASSERT_EQ(plain.list->Size(), 1u);
  EXPECT_EQ(plain.list->entries[0].name, "http://host/dir/");

  // With no slash the whole text is the server and the file name is empty.
  ServerURL bare("justaname");
  EXPECT_EQ(bare.fileName, "");
  EXPECT_EQ(bare.list->entries[0].name, "justaname");

  // The host is one of the alternatives, so the split comes right after it: the file name keeps
  // its leading slash, and each alternative takes over the scheme.
  ServerURL alt("http://a.example/path/file", "a.example|b.example");
  EXPECT_EQ(alt.fileName, "/path/file");
  ASSERT_EQ(alt.list->Size(), 2u);
  EXPECT_EQ(alt.list->entries[0].name, "http://a.example");
  EXPECT_EQ(alt.list->entries[1].name, "http://b.example");

  // A host outside the alternatives leaves them unused, and the split is at the last slash again.
  ServerURL none("http://c.example/f", "a.example|b.example");
  EXPECT_EQ(none.fileName, "f");
  EXPECT_EQ(none.list->entries[0].name, "http://c.example/");
}

}  // namespace
