// The transports against the stand-in download service: whole ranges across
// parts, every fault of the service, fail-over between servers, and
// manifests fetched over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/ErrorContext.h"
#include "core/MD5.h"
#include "standins/download/DownloadService.h"
#include "streaming/HttpCallback.h"
#include "streaming/ManifestInfo.h"
#include "streaming/MultiServerCallback.h"
#include "streaming/ServerList.h"
#include "streaming/Transport.h"
#include "streaming/TransportHttpCallback.h"
#include "streaming/tests/ErrorChainSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using kobstandin::DownloadFault;
using kobstandin::DownloadService;
using namespace Kobrinth::Streaming::Transport;
using Kobrinth::Streaming::Manifests::TransportItem;

// With these sizes the 20000 test bytes make three parts of 8192, 8192 and 3616 bytes, and a full
// block takes 1056 stored bytes with its digest.
constexpr int64_t kBlock = 1024;
constexpr int64_t kSplit = 8192;

using streamtest::ChainHas;

// Lowercase hex digest, as stored after a block and as carried in indirect manifest names.
// snprintf gets room for two digits and a terminator, so the last round ends the string at
// hex[32].
std::string Md5Hex(const std::string& data) {
  uint8_t d[16];
  Kobrinth::MD5::Digest(d, data.data(), data.size());
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = kobtest::MakeTempDir("download");
    std::mt19937 gen(42);
    data.resize(20000);
    for (char& c : data) c = static_cast<char>(gen());
    kobtest::WriteFile(root + "/plain.bin", data);
    std::filesystem::create_directories(root + "/pkg");
    ASSERT_TRUE(kobstandin::WriteStoredParts(data, root + "/pkg/data.bin", kBlock, kSplit));
    transport.md5Size = kBlock;
    transport.splitSize = kSplit;
    // Drops the report of an earlier test, so that ChainHas cannot match a message left over from
    // it.
    Kobrinth::Debug::SetErrorReport(nullptr);
    SetTimeout(2000);
  }
  // The timeout outlives the fixture, so a test that shortens it, as the stalled server test does,
  // relies on this to put it back.
  void TearDown() override { SetTimeout(10000); }

  FetchRequest Request(const std::vector<DownloadService*>& servers, bool stored = true, int attempts = 2) {
    FetchRequest r;
    r.transport = stored ? &transport : nullptr;
    r.url = servers.empty() ? "http://127.0.0.1:1/x" : servers[0]->BaseUrl() + "pkg/data.bin";
    r.relativePath = stored ? "pkg/data.bin" : "plain.bin";
    r.attempts = attempts;
    r.serverList = new Kobrinth::URL::ServerList();
    for (auto* s : servers) r.serverList->AddServer(s->BaseUrl().c_str());
    return r;
  }

  // Fetches count data bytes at offset, telling Fetch that the file has data.size() bytes. The
  // returned string has count bytes even when the fetch failed, so its content means something
  // only if ok came back true.
  std::string Fetched(const FetchRequest& r, int64_t offset, int32_t count, bool* ok) {
    std::string out(static_cast<size_t>(count), '\0');
    *ok = Fetch(r, out.data(), static_cast<int64_t>(data.size()), offset, count);
    return out;
  }

  std::string root;
  std::string data;
  TransportItem transport{"t"};
};

}  // namespace

namespace {

TEST(StoredPartsTest, LayoutOfTheStandIn) {
  std::string root = kobtest::MakeTempDir("layout");
  std::string data(2500, 'x');
  ASSERT_TRUE(kobstandin::WriteStoredParts(data, root + "/f", 1000, 2000));
  std::string p0 = kobtest::ReadFile(root + "/f.0"), p1 = kobtest::ReadFile(root + "/f.1");
  // 2500 bytes split at 2000 give part 0 two blocks and two digests, 2064 bytes, and part 1 a
  // short block of 500 with one digest, 532 bytes.
  EXPECT_EQ(p0.size(), 2000u + 64u);
  EXPECT_EQ(p1.size(), 500u + 32u);
  // Has to come before CheckBlockDigests, which packs the blocks together and so overwrites the
  // digest at offset 1000.
  EXPECT_EQ(p0.substr(1000, 32), Md5Hex(std::string(1000, 'x')));
  EXPECT_TRUE(CheckBlockDigests(p0, 1000));
  EXPECT_TRUE(CheckBlockDigests(p1, 1000));
  EXPECT_FALSE(kobstandin::WriteStoredParts(data, root + "/g", 0, 2000));
}

TEST_F(TransportTest, RangesAcrossPartsAndBlocks) {
  DownloadService a(root), b(root), c(root);
  FetchRequest r = Request({&a, &b, &c});
  struct Range {
    int64_t offset;
    // The ranges sit on the borders: 8190+4 crosses from part 0 into part 1, 1023+2 crosses a
    // block border inside a part, 19999+1 is the last byte, and 16384+3616 is exactly part 2.
    int32_t count;
  } ranges[] = {{0, 20000}, {5000, 100}, {8190, 4}, {1023, 2}, {19999, 1}, {16384, 3616}, {0, 1}};
  for (const auto& range : ranges) {
    bool ok = false;
    std::string got = Fetched(r, range.offset, range.count, &ok);
    ASSERT_TRUE(ok) << range.offset << "+" << range.count;
    EXPECT_EQ(got, data.substr(static_cast<size_t>(range.offset), static_cast<size_t>(range.count)));
  }
  // Seven ranges make more than seven requests because a range is fetched part by part: the whole
  // file takes three and 8190+4 takes two.
  EXPECT_GT(a.RequestCount() + b.RequestCount() + c.RequestCount(), 7u);
}

TEST_F(TransportTest, PlainFileAndLocalFile) {
  DownloadService a(root);
  bool ok = false;
  EXPECT_EQ(Fetched(Request({&a}, false), 300, 700, &ok), data.substr(300, 700));
  EXPECT_TRUE(ok);
  FetchRequest local;
  // The scheme is matched without regard to case, and a local file needs neither a server list nor
  // a transport.
  local.url = "FILE://" + root + "/plain.bin";
  EXPECT_EQ(Fetched(local, 19000, 1000, &ok), data.substr(19000));
  EXPECT_TRUE(ok);
  Fetched(local, 19500, 1000, &ok);  // past the end of the file
  EXPECT_FALSE(ok);
  local.url = "ftp://x/plain.bin";
  Fetched(local, 0, 10, &ok);
  EXPECT_FALSE(ok);
  // The offline switch is global, so it is turned back off right after the fetch. The same kind of
  // request succeeded at the top of this test, which leaves the switch as the reason for the
  // failure.
  Kobrinth::Streaming::SetOffline(true);
  Fetched(Request({&a}, false), 0, 10, &ok);
  Kobrinth::Streaming::SetOffline(false);
  EXPECT_FALSE(ok);
}

// One row of the fault table. The offset matters as much as the fault, since a server that ignores
// Range does harm only when the range starts inside the resource.
struct FaultCase {
  const char* label;
  DownloadFault fault;
  int64_t offset;
  bool ok;
  const char* message;  // expected in the report, or null
};

TEST_F(TransportTest, EachFaultOfTheService) {
  const FaultCase cases[] = {
      {"404", DownloadFault::NotFound, 5000, false, "DownloadURL failed - File not found"},
      {"wrong bytes, right length", DownloadFault::WrongBytes, 5000, false, "MD5 check failed"},
      {"wrong MD5", DownloadFault::WrongMD5, 5000, false, "MD5 check failed"},
      {"truncated reply", DownloadFault::Truncate, 5000, false, nullptr},
      {"dead server", DownloadFault::Dead, 5000, false, nullptr},
      {"ignores Range, range inside", DownloadFault::IgnoreRange, 5000, false, "DownloadURL failed"},
      {"ignores Range, range from 0", DownloadFault::IgnoreRange, 0, true, nullptr},
  };
  for (const auto& c : cases) {
    // A new service for every row starts its request count at zero, and clearing the report below
    // keeps one row's message from satisfying the next.
    DownloadService s(root);
    s.SetFault(c.fault);
    s.SetBlockSize(kBlock);
    Kobrinth::Debug::SetErrorReport(nullptr);
    bool ok = false;
    // Offset 5000 lies in block 4, so stored bytes 4224 to 5279 are asked for and a full 200 reply
    // cannot stand in for them. From offset 0 the wanted bytes are the start of the full reply, so
    // that row succeeds.
    std::string got = Fetched(Request({&s}), c.offset, 100, &ok);
    EXPECT_EQ(ok, c.ok) << c.label;
    if (ok) {
      EXPECT_EQ(got, data.substr(static_cast<size_t>(c.offset), 100)) << c.label;
    }
    if (c.message) {
      EXPECT_TRUE(ChainHas(c.message)) << c.label;
    }
    if (!c.ok) {
      // The 100 bytes lie in one part, so the two requests are the two attempts that Request()
      // allows by default.
      EXPECT_EQ(s.RequestCount(), 2u) << c.label;  // every try used
    }
  }
}

TEST_F(TransportTest, ExactRangeIsASuccessThatKeepsTheConnection) {
  // A reply that brings exactly its range ends by itself: a success whose
  // rate the server list records, on a connection that serves the next one.
  DownloadService s(root);
  FetchRequest r = Request({&s});
  // The first three ranges need one request each. The last, 1024 to 9215, crosses 8192 and needs
  // two, which makes the five counted below.
  const std::pair<int64_t, int32_t> ranges[] = {{0, 3000}, {5000, 100}, {19999, 1}, {1024, 8192}};
  for (const auto& range : ranges) {
    bool ok = false;
    EXPECT_EQ(Fetched(r, range.first, range.second, &ok),
              data.substr(static_cast<size_t>(range.first), static_cast<size_t>(range.second)));
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(s.RequestCount(), 5u) << "the last range spans two parts";
  EXPECT_EQ(s.ConnectionCount(), 1u) << "every request went over the first connection";
  const Kobrinth::URL::ServerEntry entry = r.serverList->EntryAt(0);
  EXPECT_EQ(entry.rate.count, 5u) << "every transfer counted as a success";
  EXPECT_EQ(entry.errors, 0);
}

TEST_F(TransportTest, FailureMessageKeepsTheHttpStatus) {
  const std::pair<DownloadFault, const char*> cases[] = {
      {DownloadFault::ServerError, "(503)"},
      {DownloadFault::NotFound, "(404)"},
  };
  for (const auto& [fault, status] : cases) {
    DownloadService s(root);
    s.SetFault(fault);
    Kobrinth::Debug::SetErrorReport(nullptr);
    bool ok = true;
    Fetched(Request({&s}), 0, 100, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ChainHas(status)) << status;
    // A status of 0 in the report would mean that the server's real answer was lost on its way
    // into the message.
    EXPECT_FALSE(ChainHas("(0)")) << status;
  }
}

TEST_F(TransportTest, ServersThatSpoilRepliesLoseTheirTurn) {
  // One server spoils every reply (a failed MD5 check, a 200 to a range
  // inside the resource); charged with an error each time, it is seldom
  // picked again, and every range still comes back whole.
  for (DownloadFault fault : {DownloadFault::WrongMD5, DownloadFault::IgnoreRange}) {
    DownloadService bad(root), good(root);
    bad.SetFault(fault);
    bad.SetBlockSize(kBlock);
    // Four attempts leave a range further tries after a spoiled reply, so a single bad pick does
    // not fail it.
    FetchRequest r = Request({&bad, &good}, true, 4);
    for (int i = 0; i < 24; ++i) {
      bool ok = false;
      // Offsets start at block 1 and end at 3374, inside part 0. Starting at 0 would let the
      // IgnoreRange server succeed, and crossing into another part would add requests to the
      // count.
      const int64_t offset = 1024 + 100 * i;
      EXPECT_EQ(Fetched(r, offset, 50, &ok), data.substr(static_cast<size_t>(offset), 50));
      ASSERT_TRUE(ok) << i;
    }
    // The 24 ranges need at least 24 good replies, so a limit of 8 shows that the errors steer the
    // choice away from the bad server.
    EXPECT_LE(bad.RequestCount(), 8u) << "picked about as often as the good one";
    // The iterator points into the list's own entries, so the lock covers the search and the reads
    // through it.
    r.serverList->Lock();
    const auto it = r.serverList->FindServer(bad.BaseUrl().c_str());
    ASSERT_NE(it, r.serverList->entries.end());
    // A spoiled reply costs exactly one error, although the HTTP transfer itself may have ended
    // well.
    EXPECT_EQ(it->errors, static_cast<double>(bad.RequestCount()));
    r.serverList->Unlock();
  }
}

TEST_F(TransportTest, TransferFarBelowTheOthersRateIsGivenUp) {
  // The server answers its head at once and then trickles; the list knows
  // another server that was fast: the waiter gives the transfer up.
  DownloadService slow(root);
  slow.SetFault(DownloadFault::Trickle);
  slow.SetStallMs(50);
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> list(new Kobrinth::URL::ServerList());
  // This entry is never contacted. It exists to carry the high rate added below, against which the
  // slow transfer is measured.
  list->AddServer("http://127.0.0.1:1/");
  list->AddServer(slow.BaseUrl().c_str());
  list->Lock();
  list->entries[0].rate.Add(50e6);
  list->Unlock();
  std::string buffer;
  TransportHttpCallback callback(20000, &buffer);
  callback.SetRange(0, 19999);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Kobrinth::URL::DownloadURL((slow.BaseUrl() + "plain.bin").c_str(), &callback));
  // True means that the wait gave the transfer up; the callback then reports no success and the
  // buffer holds just a part of the bytes.
  EXPECT_TRUE(callback.WaitWatchingRate(list.Get()));
  EXPECT_FALSE(callback.success);
  EXPECT_LT(buffer.size(), 20000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "not the whole trickle";

  // Without another server to compare with, the same transfer runs to its end.
  DownloadService small(root);
  small.SetFault(DownloadFault::Trickle);
  small.SetStallMs(1);
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> alone(new Kobrinth::URL::ServerList());
  alone->AddServer(small.BaseUrl().c_str());
  // Callback and buffer are used again, so the partial bytes of the first transfer must be gone,
  // or the comparison with exactly 5000 bytes would fail.
  callback.Reset();
  callback.SetRange(0, 4999);
  ASSERT_TRUE(Kobrinth::URL::DownloadURL((small.BaseUrl() + "plain.bin").c_str(), &callback));
  EXPECT_FALSE(callback.WaitWatchingRate(alone.Get()));
  EXPECT_TRUE(callback.success);
  EXPECT_EQ(buffer, data.substr(0, 5000));
}

TEST_F(TransportTest, ShortReplyIsSmallerThanExpected) {
  // The server's copy is shorter than the manifest says and it ignores the
  // range: the whole resource comes back, and it is short.
  DownloadService s(root);
  s.SetFault(DownloadFault::IgnoreRange);
  std::string out(25000, '\0');
  // The request claims a file of 30000 bytes and asks for 25000, but plain.bin has 20000. Starting
  // at 0 keeps the 200 reply acceptable, so its length is what fails.
  EXPECT_FALSE(Fetch(Request({&s}, false), out.data(), 30000, 0, 25000));
  EXPECT_TRUE(ChainHas("Downloaded smaller than expected"));
}

// Runs the whole path: the tool cuts plain.bin into parts and writes a manifest, the manifest is
// read back, and the file is fetched with the URL, attempts, transport and server list it yields.
TEST_F(TransportTest, PackageFromTheToolThroughTheManifest) {
  std::string tool = kobtest::BuildDir() + "/../standins/download/kob-make-download";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "kob-make-download not built";
  std::string serve = kobtest::MakeTempDir("serve");
  DownloadService x(serve), y(serve), z(serve);
  std::string manifest = root + "/pkg.manifest";
  std::string command = tool + " --input " + root + "/plain.bin --out " + serve + " --name pkg.bin --md5size 512" +
                        " --splitsize 4096 --manifest " + manifest + " --server " + x.BaseUrl() + " --server " +
                        y.BaseUrl() + " --server " + z.BaseUrl();
  ASSERT_EQ(std::system(command.c_str()), 0);
  ManifestInfo state;
  std::string dataDir = kobtest::MakeTempDir("data");
  ASSERT_TRUE(Kobrinth::Streaming::ReadManifest(&state, manifest.c_str(), dataDir.c_str(), false));
  ASSERT_EQ(state.files.size(), 1u);
  const uint32_t id = state.files.begin()->first;
  auto* item = state.FindEnabledFile(id);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(item->transport, nullptr);
  std::string out(static_cast<size_t>(item->size), '\0');
  // Fetches in chunks of 16384. The last one is cut to what remains, 20000 - 16384 = 3616 bytes,
  // because a range that reaches past the file fails.
  for (int64_t offset = 0; offset < item->size; offset += 16384) {
    FetchRequest r;
    state.GetFileURL(r.url, id);
    r.relativePath = item->path + item->fileName;
    r.transport = item->transport;
    r.attempts = state.GetServerRetry(r.url.c_str(), id);
    r.serverList = state.serverList;
    int32_t n = static_cast<int32_t>(std::min<int64_t>(16384, item->size - offset));
    ASSERT_TRUE(Fetch(r, out.data() + offset, item->size, offset, n)) << offset;
  }
  EXPECT_TRUE(out == data);
  // Chunk 0 covers parts 0-3 exactly, chunk 1 part 4.
  EXPECT_EQ(x.RequestCount() + y.RequestCount() + z.RequestCount(), 5u);
}

TEST_F(TransportTest, OneBadReplyIsRetried) {
  DownloadService s(root);
  // The second argument limits the fault to one reply, so the second attempt gets correct bytes.
  // The range 100 to 3099 stays in part 0, hence exactly two requests.
  s.SetFault(DownloadFault::WrongBytes, 1);
  bool ok = false;
  EXPECT_EQ(Fetched(Request({&s}), 100, 3000, &ok), data.substr(100, 3000));
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.RequestCount(), 2u);
}

TEST_F(TransportTest, StalledServerTimesOut) {
  DownloadService s(root);
  s.SetFault(DownloadFault::Stall);  // never answers
  SetTimeout(200);
  bool ok = true;
  auto start = std::chrono::steady_clock::now();
  // With one attempt the fetch should end after about one 200 ms timeout. The 5 seconds allowed
  // below leave room for a slow machine.
  Fetched(Request({&s}, true, 1), 0, 10, &ok);
  EXPECT_FALSE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ChainHas("DownloadURL failed"));
}

TEST_F(TransportTest, StopsAtTheFirstFailedPartAndZeroAttempts) {
  DownloadService s(root);
  s.SetFault(DownloadFault::NotFound);
  bool ok = true;
  Fetched(Request({&s}), 0, 20000, &ok);  // three parts
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.RequestCount(), 2u);  // both tries of part 0, nothing of parts 1 and 2

  DownloadService t(root);
  Kobrinth::Debug::SetErrorReport(nullptr);
  // With no attempts allowed nothing is sent, so no download leaves a reason and the report falls
  // back to a general message.
  Fetched(Request({&t}, true, 0), 0, 100, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(t.RequestCount(), 0u);
  EXPECT_TRUE(ChainHas("Unknown error"));

  // The split size is left unset, so there is no way to tell which part holds the range and the
  // fetch fails. The server has no fault, which rules it out as the cause.
  TransportItem noSplit("n");
  noSplit.md5Size = kBlock;
  FetchRequest r = Request({&t});
  r.transport = &noSplit;
  Fetched(r, 0, 100, &ok);
  EXPECT_FALSE(ok);
  // 19990 + 100 = 20090 lies beyond the 20000 bytes of the file.
  Fetched(Request({&t}), 19990, 100, &ok);  // reaches past the file
  EXPECT_FALSE(ok);
}

TEST_F(TransportTest, DeadHostFails) {
  auto s = std::make_unique<DownloadService>(root);
  // Built while the server still runs, since Request() reads its base URL; stopping it afterwards
  // leaves an address where nothing listens.
  FetchRequest r = Request({s.get()}, true, 2);
  s->Stop();
  bool ok = true;
  Fetched(r, 0, 100, &ok);
  EXPECT_FALSE(ok);
}

// A stalled first server is abandoned after the wait; its late reply (wrong
// bytes) reaches no one.
TEST_F(TransportTest, FailOverFromStalledServer) {
  DownloadService slow(root), good(root);
  slow.SetFault(DownloadFault::WrongBytes);
  // The stall of 300 ms is longer than the 100 ms wait given to DownloadURLFromServers, so the
  // call moves on, yet short enough for the late reply to arrive within the sleep below.
  slow.SetStallMs(300);
  // Make slow the list's first server for this shuffle: good looks bad.
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> list(new Kobrinth::URL::ServerList());
  list->AddServer(slow.BaseUrl().c_str());
  list->AddServer(good.BaseUrl().c_str());
  list->entries[1].attempts = list->entries[1].errors = list->entries[1].timeouts = 50;
  // A fixed seed makes the shuffle repeatable; the assertion on entries[0] catches a random
  // sequence that puts the good server first.
  srand(3);
  std::string buffer;
  TransportHttpCallback cb(0, &buffer);
  // Bytes 0 to 1055 are one block and its digest. The callback hands over stored bytes unchecked,
  // so the expected text includes the digest.
  cb.SetRange(0, kBlock + 31);
  ASSERT_TRUE(Kobrinth::URL::DownloadURLFromServers(list.Get(), "pkg/data.bin.0", &cb, nullptr, 100));
  ASSERT_EQ(list->entries[0].name, slow.BaseUrl()) << "precondition: the stalled server went first";
  cb.WaitForCompletion();
  EXPECT_TRUE(cb.success);
  std::string expected = data.substr(0, kBlock) + Md5Hex(data.substr(0, kBlock));
  EXPECT_TRUE(buffer == expected);
  EXPECT_EQ(slow.RequestCount(), 1u);
  EXPECT_EQ(good.RequestCount(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the late reply arrives
  EXPECT_TRUE(buffer == expected);
  // The wait above consumed the first signal, so finding the event set again would mean that the
  // abandoned transfer had also reported its end.
  EXPECT_EQ(Kobrinth::Lock::EventWaitTimeout(0, &cb.completion), nullptr);  // no second result
  auto slowEntry = list->EntryAt(0);
  EXPECT_EQ(slowEntry.timeouts, 1);
  EXPECT_EQ(slowEntry.attempts, 1);
}

// Drives the wrapper by hand, without a network, through both sides of the rule that decides
// failover: a wrapper that has passed nothing on can be cut off from its callback, one that has
// started to answer cannot.
TEST(MultiServerCallbackTest, DetachedWrapperForwardsNothing) {
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> list(new Kobrinth::URL::ServerList());
  list->AddServer("http://s/");
  std::string buffer;
  TransportHttpCallback cb(0, &buffer);
  cb.SetRange(0, 9);
  // The new wrapper carries two references: OnFinished drops the one of the request and Release
  // the one held here. Both calls are needed to free it.
  auto* quiet = new Kobrinth::URL::MultiServerCallback(&cb, "http://s/", "", list.Get());
  EXPECT_TRUE(quiet->DetachIfSilent());
  quiet->OnStatus(206);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_FALSE(quiet->OnData(bytes, 4));  // a detached wrapper stops the transfer
  EXPECT_TRUE(quiet->IsCanceled());
  quiet->OnFinished(Kobrinth::URL::DOWNLOAD_FAILED);  // drops the request's reference
  quiet->Release();
  // These checks run before the second wrapper is made, because it shares the same callback and
  // will set its status and completion event.
  EXPECT_EQ(cb.httpStatus, 0);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(Kobrinth::Lock::EventWaitTimeout(0, &cb.completion), nullptr);
  EXPECT_EQ(list->EntryAt(0).errors, 1);  // still counted against the server

  // Once part of an answer went through, the wrapper stays attached.
  auto* talking = new Kobrinth::URL::MultiServerCallback(&cb, "http://s/", "h.example", list.Get());
  // The status must go through before DetachIfSilent is asked; reaching the callback is what makes
  // the wrapper count as no longer silent.
  talking->OnStatus(206);
  EXPECT_FALSE(talking->DetachIfSilent());
  EXPECT_EQ(cb.httpStatus, 206);
  ASSERT_NE(talking->GetHeaders(), nullptr);
  EXPECT_EQ(talking->GetHeaders()->at("Host"), "h.example");
  talking->OnFinished(Kobrinth::URL::DOWNLOAD_SUCCESS);
  talking->Release();
  EXPECT_NE(Kobrinth::Lock::EventWaitTimeout(0, &cb.completion), nullptr);
}

// An error that arrives within the wait is an answer and goes to the callback at once; moving on
// to another server is for silence. Both servers fail alike, so the result does not depend on
// which one the shuffle puts first.
TEST_F(TransportTest, QuickFailureEndsFailOver) {
  DownloadService first(root), second(root);
  first.SetFault(DownloadFault::NotFound);
  second.SetFault(DownloadFault::NotFound);
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> list(new Kobrinth::URL::ServerList());
  list->AddServer(first.BaseUrl().c_str());
  list->AddServer(second.BaseUrl().c_str());
  std::string buffer;
  TransportHttpCallback cb(0, &buffer);
  cb.SetRange(0, 9);
  ASSERT_TRUE(Kobrinth::URL::DownloadURLFromServers(list.Get(), "pkg/data.bin.0", &cb, nullptr, 2000));
  cb.WaitForCompletion();
  EXPECT_EQ(cb.status, 3);
  EXPECT_EQ(first.RequestCount() + second.RequestCount(), 1u);
  // The one that answered counted an error.
  double errors = list->EntryAt(0).errors + list->EntryAt(1).errors;
  EXPECT_EQ(errors, 1);
  // An absolute URL ignores the list.
  TransportHttpCallback direct(0, &buffer);
  direct.SetRange(0, 9);
  ASSERT_TRUE(Kobrinth::URL::DownloadURLFromServers(list.Get(), (second.BaseUrl() + "plain.bin").c_str(), &direct,
                                                    nullptr, 2000));
  direct.WaitForCompletion();
  EXPECT_EQ(direct.status, 3);
}

TEST_F(TransportTest, ExcludedServersAreSkipped) {
  DownloadService first(root), second(root);
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> list(new Kobrinth::URL::ServerList());
  list->AddServer(first.BaseUrl().c_str());
  list->AddServer(second.BaseUrl().c_str());
  // The set works in both directions: servers named in it are passed over, and the server that was
  // used is added, so a caller passing the same set again moves on to another one.
  std::set<std::string> excluded{first.BaseUrl()};
  std::string buffer;
  TransportHttpCallback cb(0, &buffer);
  cb.SetRange(0, 9);
  ASSERT_TRUE(Kobrinth::URL::DownloadURLFromServers(list.Get(), "plain.bin", &cb, &excluded, 2000));
  cb.WaitForCompletion();
  EXPECT_TRUE(cb.success);
  EXPECT_EQ(first.RequestCount(), 0u);
  EXPECT_EQ(second.RequestCount(), 1u);
  EXPECT_EQ(excluded.count(second.BaseUrl()), 1u);
}

class IndirectManifestTest : public TransportTest {
 protected:
  void SetUp() override {
    // The base has to run first, because it creates the root that is used as the data directory
    // here.
    TransportTest::SetUp();
    state.dataDirectory = root;
    // Records the pauses and does not wait them out: the nine between ten attempts would add up to
    // 51.1 seconds.
    state.sleep = [this](uint32_t ms) { pauses.push_back(ms); };
  }
  ManifestInfo state;
  std::vector<uint32_t> pauses;
};

TEST_F(IndirectManifestTest, FetchedCheckedAndRetried) {
  std::string text = "server=s\nlocation=http://x/\n";
  // The name carries the digest of the text, and the download is checked against it. The second
  // file has the digest of other text in its name, so it arrives whole and still fails on every
  // attempt.
  std::string name = "man-" + Md5Hex(text) + ".txt";
  kobtest::WriteFile(root + "/" + name, text);
  kobtest::WriteFile(root + "/bad-" + Md5Hex("other") + ".txt", text);
  DownloadService s(root);
  ASSERT_TRUE(state.ReadIndirectURL((s.BaseUrl() + name).c_str()));
  EXPECT_EQ(state.servers.count("s"), 1u);
  EXPECT_TRUE(pauses.empty());

  Kobrinth::Debug::SetErrorReport(nullptr);
  EXPECT_FALSE(state.ReadIndirectURL((s.BaseUrl() + "bad-" + Md5Hex("other") + ".txt").c_str()));
  EXPECT_TRUE(ChainHas("ReadIndirectFile - MD5 validation failed for"));
  EXPECT_TRUE(ChainHas("FileManifest::ReadIndirectFile - DownloadURL failed with no error"));
  // Ten attempts, a doubling pause between them and none after the last.
  EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600}));
  // Text that failed the check must not stay behind, where it could be taken for a manifest.
  EXPECT_TRUE(state.callback->data.empty());

  pauses.clear();
  // Two failed replies and then a good one: the third attempt succeeds after two pauses.
  s.SetFault(DownloadFault::NotFound, 2);
  EXPECT_TRUE(state.ReadIndirectURL((s.BaseUrl() + name).c_str()));
  EXPECT_EQ(pauses.size(), 2u);

  // The cancellation lasts: the next read fails although the server would now deliver the file.
  state.CancelIndirect();
  EXPECT_FALSE(state.ReadIndirectURL((s.BaseUrl() + name).c_str()));
}

TEST_F(IndirectManifestTest, PartialIncludeFromTheManifestServers) {
  DownloadService s(root);
  kobtest::WriteFile(root + "/part.txt", "server=extra\nlocation=http://e/\n");
  // The server line stands before the include, so a location is already known when the relative
  // name part.txt has to be fetched.
  std::string top = "server=main\nlocation=" + s.BaseUrl() + "\nmanifest_partial=part.txt\n";
  kobtest::WriteFile(root + "/top.txt", top);
  ASSERT_TRUE(Kobrinth::Streaming::ReadManifest(&state, (s.BaseUrl() + "top.txt").c_str(), root.c_str(), false));
  EXPECT_EQ(state.servers.count("extra"), 1u);
  EXPECT_FALSE(state.topIsLocal);
}

TEST_F(IndirectManifestTest, DownloadedManifestMayNotReachLocalFiles) {
  DownloadService s(root);
  kobtest::WriteFile(root + "/local.txt", "server=l\nlocation=http://l/\n");
  // The include names an absolute path on this machine. Fetched over HTTP it is refused; read from
  // disk, as at the end of this test, it is followed.
  kobtest::WriteFile(root + "/inc.txt", "manifest=" + root + "/local.txt\n");
  // A file: location would turn downloads from this server into reads of local files, so a
  // manifest that came over HTTP may not set one either.
  kobtest::WriteFile(root + "/fileloc.txt", "server=f\nlocation=file:///etc/\n");
  Kobrinth::Debug::SetErrorReport(nullptr);
  EXPECT_FALSE(Kobrinth::Streaming::ReadManifest(&state, (s.BaseUrl() + "inc.txt").c_str(), root.c_str(), false));
  EXPECT_TRUE(ChainHas("local include refused"));
  // A separate ManifestInfo for each read keeps the servers and the origin of an earlier manifest
  // from influencing the result.
  ManifestInfo other;
  EXPECT_FALSE(Kobrinth::Streaming::ReadManifest(&other, (s.BaseUrl() + "fileloc.txt").c_str(), root.c_str(), false));
  // The same texts read from disk are honoured.
  ManifestInfo local;
  EXPECT_TRUE(Kobrinth::Streaming::ReadManifest(&local, (root + "/inc.txt").c_str(), root.c_str(), false));
  EXPECT_EQ(local.servers.count("l"), 1u);
}

TEST(IndirectTimeoutTest, DoublesUpToTheCap) {
  int32_t t = 60000;
  t = FileManifest::NextTimeout(t);
  EXPECT_EQ(t, 120000);
  t = FileManifest::NextTimeout(t);
  EXPECT_EQ(t, 240000);
  // From 240000 the next step reaches the cap, and a further call stays there, so the timeout
  // cannot grow until it overflows.
  t = FileManifest::NextTimeout(t);
  EXPECT_EQ(t, ManifestInfo::kMaxIndirectTimeoutMs);
  EXPECT_EQ(FileManifest::NextTimeout(t), ManifestInfo::kMaxIndirectTimeoutMs);
}

}  // namespace
