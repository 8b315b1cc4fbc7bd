// Download servers that die, come back, stall or crawl, through the
// streaming API against stand-in servers: a range the servers fail to bring
// is asked again with growing pauses for the retry window, a transfer that
// brings no byte for the stall time is abandoned, a crawling one is passed
// over even before any server has a rate, and no part that arrived once is
// fetched a second time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/ErrorContext.h"
#include "archive/StorageQuery.h"
#include "core/File.h"
#include "streaming/StorageRecord.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingRequests.h"
#include "streaming/Transport.h"
#include "streaming/tests/StreamingTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Streaming;
using streamtest::Package;

// The injected retry clock: every pause is recorded and moves the clock.
std::atomic<uint64_t> g_now{0};
std::vector<uint32_t> g_pauses;
uint64_t FakeNow() { return g_now.load(); }
void FakePause(uint32_t ms) {
  g_pauses.push_back(ms);
  g_now += ms;
}

// (target, first stored byte, last stored byte) of a ranged request.
struct Asked {
  std::string target;
  long long first = -1, last = -1;
  bool operator<(const Asked& o) const { return std::tie(target, first, last) < std::tie(o.target, o.first, o.last); }
};

Asked AskedOf(const kobstandin::RecordedRequest& request) {
  Asked a;
  a.target = request.target;
  std::sscanf(request.Header("Range").c_str(), "bytes=%lld-%lld", &a.first, &a.last);
  return a;
}

// Stored bytes (data and digests) of the package.
uint64_t StoredBytes(const Package& pkg) {
  const uint64_t size = pkg.data.size();
  return size + 32 * ((size + streamtest::kBlock - 1) / streamtest::kBlock);
}

// Every stored byte that reached the client in a whole reply, counted once
// per reply; and whether any two whole replies overlap.
uint64_t WholeBytes(const Package& pkg, bool& overlap, size_t only = SIZE_MAX) {
  std::map<std::string, std::vector<std::pair<long long, long long>>> byPart;
  uint64_t bytes = 0;
  for (size_t i = 0; i < pkg.servers.size(); ++i) {
    if (only != SIZE_MAX && i != only) continue;
    for (const auto& request : pkg.servers[i]->WholeReplies()) {
      const Asked a = AskedOf(request);
      byPart[a.target].push_back({a.first, a.last});
      bytes += static_cast<uint64_t>(a.last - a.first + 1);
    }
  }
  overlap = false;
  for (auto& [target, ranges] : byPart) {
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].first <= ranges[i - 1].second) overlap = true;
  }
  return bytes;
}

class ServerFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Kobrinth::Debug::SetErrorReport(nullptr);
    SetTransportTimeout(2000);
    g_pauses.clear();
    g_now = 1000;
  }
  void TearDown() override {
    ShutdownStreaming();
    Kobrinth::Storage::SetRetryClock(nullptr, nullptr);
    SetTransportTimeout(10000);
    SetTransportStallTimeout(4000);
    SetTransportRetryWindow(30000);
  }

  Kobrinth::File::StreamRecord* Start(Package& pkg) {
    EXPECT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
    Kobrinth::File::StreamRecord* file = nullptr;
    EXPECT_TRUE(Kobrinth::File::Open(pkg.LocalPath().c_str(), 0x1005, &file));
    return file;
  }

  // Requests the file chunk by chunk; false at the first range that fails.
  bool FetchAll(Kobrinth::File::StreamRecord* file, uint64_t size, uint64_t from = 0) {
    const uint64_t step = GetChunkSize();
    for (uint64_t offset = from; offset < size; offset += step) {
      const uint64_t length = std::min(step, size - offset);
      if (Kobrinth::Vexpak::IsRangeLocal(file, offset, length)) continue;
      if (!RequestData(file, offset, length, nullptr, 0)) return false;
    }
    return true;
  }

  std::string ReadBack(Kobrinth::File::StreamRecord* file, size_t size) {
    std::string out(size, '\0');
    uint32_t got = static_cast<uint32_t>(size);
    if (!Kobrinth::File::ReadAt(file, out.data(), 0, &got)) return std::string();
    out.resize(got);
    return out;
  }
};

// The only server dies in the middle of the download and comes back: the
// download waits for it and finishes (before, the range failed within a
// fraction of a second of the server's death).
TEST_F(ServerFaultsTest, TheOnlyServerComesBackAndTheDownloadFinishes) {
  Package pkg(3 * 1024 * 1024 + 777, 1);
  Kobrinth::File::StreamRecord* file = Start(pkg);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(RequestData(file, 0, GetChunkSize(), nullptr, 0));
  ASSERT_LT(GetFileLocalBytes(file), pkg.data.size()) << "the first request fetched everything";
  pkg.servers[0]->GoDown();
  std::atomic<bool> done{false}, ok{false};
  std::thread rest([&] {
    ok = FetchAll(file, pkg.data.size());
    done = true;
  });
  // Several tries reach the dead server, then it is back.
  EXPECT_TRUE(kobtest::WaitFor([&] { return pkg.servers[0]->DroppedWhileDown() >= 4 || done; }));
  EXPECT_FALSE(done) << "the download gave up while its server was down";
  pkg.servers[0]->ComeBack();
  EXPECT_TRUE(kobtest::WaitFor(done));
  rest.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ReadBack(file, pkg.data.size()) == pkg.data);
  EXPECT_TRUE(Kobrinth::File::Close(file));
}

// The only server is gone for good: the range is asked again with pauses
// that grow (from 100 ms, doubling, at most 5 s) until the retry window has
// passed without a byte; then it fails.  The injected clock makes the 30 s.
TEST_F(ServerFaultsTest, AServerGoneForGoodFailsAfterTheRetryWindowWithGrowingPauses) {
  Package pkg(100000, 1);
  Kobrinth::Storage::SetRetryClock(&FakeNow, &FakePause);
  pkg.servers[0]->Stop();
  Kobrinth::File::StreamRecord* file = Start(pkg);
  ASSERT_NE(file, nullptr);
  RequestStatus status;
  EXPECT_FALSE(RequestData(file, 0, GetChunkSize(), &status, 0));
  ASSERT_GE(g_pauses.size(), 3u);
  EXPECT_EQ(g_pauses.front(), 100u);
  for (size_t i = 1; i < g_pauses.size(); ++i) {
    if (i + 1 < g_pauses.size()) {
      EXPECT_EQ(g_pauses[i], std::min<uint32_t>(g_pauses[i - 1] * 2, 5000)) << i;
    } else {
      EXPECT_LE(g_pauses[i], 5000u) << "the last pause ends with the window";
    }
  }
  EXPECT_EQ(std::accumulate(g_pauses.begin(), g_pauses.end(), uint64_t(0)), 30000u);
  EXPECT_EQ(GetFileLocalBytes(file), 0u);
  EXPECT_TRUE(Kobrinth::File::Close(file));
}

// Requests that are never answered are abandoned after the stall time and
// asked again: of the same server when it is the only one, of the other
// one when there are two.
TEST_F(ServerFaultsTest, RequestsNeverAnsweredAreAbandonedAndAskedAgain) {
  struct Case {
    int servers;
    int silent;  // requests of the first server never answered
  };
  for (const Case& c : {Case{1, 5}, Case{2, 1000}}) {
    SCOPED_TRACE(c.servers);
    ShutdownStreaming();
    Package pkg(150000, c.servers);
    SetTransportStallTimeout(200);
    pkg.servers[0]->SetStallMs(0);
    pkg.servers[0]->SetFault(kobstandin::DownloadFault::Stall, c.silent);
    Kobrinth::File::StreamRecord* file = Start(pkg);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(FetchAll(file, pkg.data.size()));
    EXPECT_TRUE(ReadBack(file, pkg.data.size()) == pkg.data);
    bool overlap = false;
    EXPECT_EQ(WholeBytes(pkg, overlap), StoredBytes(pkg));
    EXPECT_FALSE(overlap);
    if (c.servers == 1) {
      EXPECT_GE(pkg.servers[0]->RequestCount(), 6u) << "the silent ones, then the answers";
    }
    EXPECT_TRUE(Kobrinth::File::Close(file));
  }
}

// A server that crawls (512 bytes every 100 ms, 5 KB/s) is passed over from
// the very first request of the run, before any server has a rate: every
// stored byte comes from the other server.  (Before, a crawling first
// request was waited for until its end.)
TEST_F(ServerFaultsTest, ACrawlingServerIsPassedOverFromTheFirstRequest) {
  Package pkg(150000, 2);
  pkg.maxRetry = 4;
  pkg.WriteManifest();
  pkg.servers[0]->SetFault(kobstandin::DownloadFault::Trickle);
  pkg.servers[1]->SetFault(kobstandin::DownloadFault::Trickle, 1);  // its first reply crawls too
  Kobrinth::File::StreamRecord* file = Start(pkg);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(FetchAll(file, pkg.data.size()));
  EXPECT_TRUE(ReadBack(file, pkg.data.size()) == pkg.data);
  bool overlap = false;
  EXPECT_EQ(WholeBytes(pkg, overlap, 1), StoredBytes(pkg)) << "every part from the server that does not crawl";
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(Kobrinth::File::Close(file));
}

// One of two servers dies between requests: the parts of the ranges that
// arrived are kept, and no part that arrived once is asked again (before,
// a range whose later part failed was fetched again from its start).
TEST_F(ServerFaultsTest, NoPartThatArrivedIsFetchedTwiceWhenOneOfTwoServersDies) {
  Package pkg(3 * 1024 * 1024 + 777, 2);
  pkg.maxRetry = 1;
  pkg.WriteManifest();
  Kobrinth::File::StreamRecord* file = Start(pkg);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(RequestData(file, 0, GetChunkSize(), nullptr, 0));
  ASSERT_LT(GetFileLocalBytes(file), pkg.data.size());
  pkg.servers[1]->GoDown();
  EXPECT_TRUE(FetchAll(file, pkg.data.size()));
  EXPECT_TRUE(ReadBack(file, pkg.data.size()) == pkg.data);
  bool overlap = false;
  EXPECT_EQ(WholeBytes(pkg, overlap), StoredBytes(pkg));
  EXPECT_FALSE(overlap) << "a part that arrived was asked again";
  EXPECT_GT(pkg.servers[1]->DroppedWhileDown(), 0u) << "the dead server was asked";
  EXPECT_TRUE(Kobrinth::File::Close(file));
}

}  // namespace
