// Time slots, the weighted server draw, retry counts and deactivation.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "streaming/ManifestInfo.h"
#include "streaming/StreamIds.h"
#include "testsupport/TestSupport.h"

namespace {

using Kobrinth::Streaming::Manifests::ServerItem;
using Kobrinth::Streaming::Manifests::TimeslotItem;
using Kobrinth::Streaming::Manifests::UsagePoint;

// Checks how servers are chosen and addressed: time slots set a server's usage over the day, that
// usage is its weight in the draw, and the drawn location is joined with path and name into a URL.
// Slot and Points let schedules be written in whole hours. The fixture loads manifest text,
// resolves its references and then queries state, in that order. A counting generator stands in
// for chance, so the tests can expect exact pick counts.
constexpr int64_t kHour = 3600LL * 1000000000LL;

TimeslotItem Slot(int startH, int endH, int usage) {
  TimeslotItem t("t");
  t.start = startH * kHour;
  t.end = endH * kHour;
  t.usage = usage;
  return t;
}

// Integer division drops minutes, so this view suits schedules whose points fall on full hours.
std::vector<std::pair<int, int>> Points(const ServerItem& s) {
  std::vector<std::pair<int, int>> out;
  for (const auto& p : s.schedule) out.emplace_back(static_cast<int>(p.time / kHour), p.usage);
  return out;
}

// A point's usage holds until the next point, and AddTimeslot edits the points already there. In
// the last row, 10 to 12 at 50 gives {10, 50} and {12, 100}; adding 8 to 9 at 20 then moves the
// point at 10 down to 9, so 50 covers 9 to 12.
TEST(TimeslotTest, WorkedSchedules) {
  struct Case {
    const char* label;
    std::vector<TimeslotItem> slots;
    std::vector<std::pair<int, int>> points;
  } cases[] = {
      {"no slots", {}, {{0, 100}}},
      {"8 to 17 at 50", {Slot(8, 17, 50)}, {{0, 100}, {8, 50}, {17, 100}}},
      {"equal start and end", {Slot(5, 5, 0)}, {{0, 0}}},
      {"across midnight", {Slot(22, 6, 20)}, {{0, 20}, {6, 100}, {22, 20}}},
      {"point moves to the new end", {Slot(10, 12, 50), Slot(8, 9, 20)}, {{0, 100}, {8, 20}, {9, 50}, {12, 100}}},
  };
  for (const auto& c : cases) {
    ServerItem s("s");
    for (const auto& slot : c.slots) s.AddTimeslot(slot);
    EXPECT_EQ(Points(s), c.points) << c.label;
  }
  ServerItem s("s");
  s.AddTimeslot(Slot(8, 17, 50));
  // A slot includes its start and excludes its end: 8:00 gives 50, 17:00 is back at 100.
  EXPECT_EQ(s.GetUsage(7 * kHour), 100);
  EXPECT_EQ(s.GetUsage(8 * kHour), 50);
  EXPECT_EQ(s.GetUsage(17 * kHour), 100);
  // The schedule still says 50 at 12:00; the cleared flag overrides it.
  s.active = false;
  EXPECT_EQ(s.GetUsage(12 * kHour), 0);
}

// Hands out 0, 1, 2 ... modulo n: an even sweep over the draw's range.
class SweepRandom : public Kobrinth::Streaming::ManifestRandomNumberGenerator {
 public:
  // n must not be zero because of the modulo. The sweep is even as long as n stays the same
  // between draws; last keeps n, which shows a test the total weight that was drawn from.
  int32_t Next(int32_t n) override {
    last = n;
    return static_cast<int32_t>(counter++ % n);
  }
  int64_t counter = 0;
  int32_t last = 0;
};

class ManifestServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = kobtest::MakeTempDir("servers");
    state.dataDirectory = dir;
    state.topIsLocal = true;
    auto r = std::make_unique<SweepRandom>();
    // The raw pointer is taken before the move, because state owns the generator afterwards. It
    // stays valid until state.random is replaced.
    random = r.get();
    state.random = std::move(r);
  }
  void Load(const std::string& text) {
    // The reader takes a mutable buffer, so it gets a copy. A failed ASSERT here leaves Load only,
    // and the calling test goes on.
    std::string copy = text;
    ASSERT_TRUE(state.ReadDirectFileFromBuffer(copy.data(), copy.size()));
    ASSERT_TRUE(state.ResolveReferences());
  }
  uint32_t Id(const std::string& name) { return Kobrinth::Streaming::FindStream(state.MakeLocalPath(name).c_str()); }
  std::string dir;
  ManifestInfo state;
  SweepRandom* random = nullptr;
};

TEST_F(ManifestServersTest, DrawFollowsUsage) {
  Load(
      "server=a\nlocation=http://a/\nserver=b\nlocation=http://b/\nserver=c\nlocation=http://c/\n"
      "timeslotid=double\ntimeslot=double\nstarttime=0:00\nendtime=0:00\nusage=200\n");
  std::map<std::string, int> counts;
  // 400 draws hit each value from 0 to 399 once, so the counts equal the weights 100, 100 and 200.
  // Equal start and end times make c's 200 last all day.
  for (int i = 0; i < 400; ++i) {
    std::string location;
    state.PickServer(location, {}, 12 * kHour);
    counts[location]++;
  }
  EXPECT_EQ(random->last, 400);
  EXPECT_EQ(counts["http://a/"], 100);
  EXPECT_EQ(counts["http://b/"], 100);
  EXPECT_EQ(counts["http://c/"], 200);
  EXPECT_EQ(state.servers.at("c")->picks.load(), 200);
}

TEST_F(ManifestServersTest, CandidatesUnknownNamesAndZeroUsage) {
  // Server a names the slot before it is defined, and validserver=nobody matches no server; Load
  // must accept both.
  Load(
      "server=a\nlocation=http://a/\ntimeslotid=off\nserver=b\nlocation=http://b/\n"
      "timeslot=off\nstarttime=8\nendtime=17\nusage=0\n"
      "file=f.bin\nname=f.bin\nsize=10\npath=sp\nvalidserver=a\nvalidserver=nobody\n"
      "serverpath=sp\npath=data/\n");
  std::string location;
  state.PickServer(location, {"a", "nobody"}, 7 * kHour);
  EXPECT_EQ(location, "http://a/");
  // At 9:00 a has usage 0 and nobody is unknown, so no weight is left to draw from, and the
  // location from the call before must be cleared.
  state.PickServer(location, {"a", "nobody"}, 9 * kHour);
  EXPECT_EQ(location, "");
  state.PickServer(location, {"nobody"}, 9 * kHour);
  EXPECT_EQ(location, "");
  // An empty candidate list stands for all servers, not for none.
  state.PickServer(location, {}, 9 * kHour);
  EXPECT_EQ(location, "http://b/");
}

TEST_F(ManifestServersTest, HugeUsagesAreClampedAndSummedWide) {
  Load(
      "server=a\nlocation=http://a/\ntimeslotid=big\nserver=b\nlocation=http://b/\ntimeslotid=big\n"
      "timeslot=big\nstarttime=0\nendtime=0\nusage=2147483647\n");
  std::string location;
  // Unclamped, the two usages would add up to 4294967294, more than the int32_t that Next takes.
  // The first draw is 0, which falls to a.
  state.PickServer(location, {}, 0);
  EXPECT_EQ(random->last, 2 * ManifestInfo::kMaxUsage);
  EXPECT_EQ(location, "http://a/");
}

TEST_F(ManifestServersTest, FileURLRetriesAndDeactivation) {
  Load(
      "server=a\nlocation=http://a/\nmaxretry=3\ncandeactivate=1\n"
      "server=b\nlocation=http://b/\n"
      "file=f.bin\nname=remote.bin\nsize=10\npath=sp\nvalidserver=a\n"
      "file=g.bin\nname=g.bin\nsize=10\nvalidserver=b\n"
      "serverpath=sp\npath=data/\n");
  std::string url;
  state.GetFileURL(url, Id("f.bin"));
  EXPECT_EQ(url, "http://a/data/remote.bin");
  // The limit of 3 needs both a URL under a's location and a known file id; otherwise the answer
  // is 10.
  EXPECT_EQ(state.GetServerRetry(url.c_str(), Id("f.bin")), 3);
  EXPECT_EQ(state.GetServerRetry("http://elsewhere/x", Id("f.bin")), 10);
  EXPECT_EQ(state.GetServerRetry(url.c_str(), 999999), 10);

  // b cannot be switched off; a can.
  state.GetFileURL(url, Id("g.bin"));
  EXPECT_EQ(url, "http://b/g.bin");
  state.DeactivateServer(url.c_str(), Id("g.bin"));
  EXPECT_TRUE(state.servers.at("b")->active.load());
  // The URL is matched against a's location without regard to case.
  state.DeactivateServer("HTTP://A/data/remote.bin", Id("f.bin"));
  EXPECT_FALSE(state.servers.at("a")->active.load());
  state.GetFileURL(url, Id("f.bin"));
  EXPECT_EQ(url, "data/remote.bin");  // no server: no transport takes it
  state.SetFileEnabled(Id("g.bin"), false);
  state.GetFileURL(url, Id("g.bin"));
  EXPECT_EQ(url, "");

  std::string report;
  // a was drawn once before it was switched off, and b once before its file was disabled; the
  // later calls add no pick.
  state.GetUsageReport(report);
  EXPECT_EQ(report.rfind("b,", 0), 0u);
  EXPECT_NE(report.find(",a,1,0"), std::string::npos);
  EXPECT_NE(report.find(",b,1,1"), std::string::npos);
}

}  // namespace
