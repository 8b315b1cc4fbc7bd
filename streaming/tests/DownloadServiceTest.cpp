// The stand-in download service answers as a real server does: byte ranges
// (suffix ranges too) as 206, a range past the end as 416, HEAD with the
// head only, a 503 fault, and connections kept alive until a client asks to
// close.  Talks to it through the platform's HTTP layer.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/Http.h"
#include "standins/download/DownloadService.h"
#include "testsupport/TestSupport.h"

namespace {

using Kobrinth::Platform::HttpHeader;
using kobstandin::DownloadFault;
using kobstandin::DownloadService;

// Collects one asynchronous transfer and lets the test wait for its end.
class Collector : public Kobrinth::Platform::HttpHandler {
 public:
  bool OnHttpResponse(const Kobrinth::Platform::HttpResponseInfo& r) override {
    response = r;
    return true;
  }
  bool OnHttpData(const uint8_t* data, size_t size) override {
    body.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  void OnHttpDone(const Kobrinth::Platform::HttpOutcome& o) override {
    std::lock_guard<std::mutex> hold(mutex);
    outcome = o;
    done = true;
    ended.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    return ended.wait_for(hold, kobtest::kEventDeadline, [this] { return done; });
  }
  std::string Header(const char* name) const {
    for (const auto& h : response.headers)
      if (strcasecmp(h.name.c_str(), name) == 0) return h.value;
    return "";
  }

  Kobrinth::Platform::HttpResponseInfo response;
  Kobrinth::Platform::HttpOutcome outcome;
  std::string body;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

class DownloadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = kobtest::MakeTempDir("service");
    std::mt19937 gen(7);
    data.resize(20000);
    for (char& c : data) c = static_cast<char>(gen());
    kobtest::WriteFile(root + "/plain.bin", data);
  }

  // One request over the connection thread (whose connections are reused).
  void Get(DownloadService& s, Collector& c, const std::string& method, std::vector<HttpHeader> headers) {
    Kobrinth::Platform::HttpRequestSpec spec;
    spec.url = s.BaseUrl() + "plain.bin";
    spec.method = method;
    spec.headers = std::move(headers);
    spec.useProxy = false;
    ASSERT_TRUE(Kobrinth::Platform::HttpStartAsync(spec, &c));
    ASSERT_TRUE(c.Wait());
  }

  std::string root, data;
};

struct RangeCase {
  const char* method;
  const char* range;  // "" for none
  int status;
  size_t first, length;  // of the expected body (GET) or Content-Length (HEAD)
  const char* contentRange;
};

TEST_F(DownloadServiceTest, RangesAndHeadAnswerAsARealServer) {
  const RangeCase cases[] = {
      {"GET", "", 200, 0, 20000, ""},
      {"GET", "bytes=10-19", 206, 10, 10, "bytes 10-19/20000"},
      {"GET", "bytes=-100", 206, 19900, 100, "bytes 19900-19999/20000"},
      {"GET", "bytes=-30000", 206, 0, 20000, "bytes 0-19999/20000"},
      {"GET", "bytes=19990-", 206, 19990, 10, "bytes 19990-19999/20000"},
      {"GET", "bytes=19990-30000", 206, 19990, 10, "bytes 19990-19999/20000"},
      {"GET", "bytes=20000-", 416, 0, 0, "bytes */20000"},
      {"GET", "bytes=-0", 416, 0, 0, "bytes */20000"},
      {"GET", "bytes=abc", 200, 0, 20000, ""},
      {"GET", "bytes=9-3", 200, 0, 20000, ""},
      {"HEAD", "", 200, 0, 20000, ""},
      {"HEAD", "bytes=-100", 206, 0, 100, "bytes 19900-19999/20000"},
  };
  DownloadService s(root);
  // Every request is also logged with the bytes its answer carried.
  const std::string log = root + "/requests.log";
  ASSERT_TRUE(s.SetRequestLog(log));
  std::string logged;
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.range);
    const bool head = std::string(c.method) == "HEAD";
    logged += std::string(c.method) + " /plain.bin range=" + (*c.range ? c.range : "-") +
              " status=" + std::to_string(c.status) +
              " bytes=" + std::to_string(head || c.status == 416 ? 0 : c.length) + "\n";
    Collector got;
    std::vector<HttpHeader> headers;
    if (*c.range) headers.push_back({"Range", c.range});
    Get(s, got, c.method, headers);
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_EQ(got.Header("Content-Range"), c.contentRange);
    if (std::string(c.method) == "HEAD") {
      EXPECT_TRUE(got.body.empty()) << "a HEAD answer has no body";
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.length));
    } else if (c.status != 416) {
      EXPECT_EQ(got.body, data.substr(c.first, c.length));
    }
  }
  EXPECT_EQ(s.ConnectionCount(), 1u) << "one connection served every request";
  EXPECT_EQ(kobtest::ReadFile(log), logged);
}

TEST_F(DownloadServiceTest, ConnectionsStayOpenUntilTheClientCloses) {
  DownloadService s(root);
  for (int i = 0; i < 3; ++i) {
    Collector got;
    Get(s, got, "GET", {{"Range", "bytes=0-99"}});
    EXPECT_EQ(got.body, data.substr(0, 100));
  }
  EXPECT_EQ(s.ConnectionCount(), 1u);
  Collector closing;
  Get(s, closing, "GET", {{"Range", "bytes=0-99"}, {"Connection", "close"}});
  EXPECT_EQ(closing.body, data.substr(0, 100));
  EXPECT_EQ(closing.Header("Connection"), "close");
  Collector next;
  Get(s, next, "GET", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(next.body, data.substr(100, 100));
  EXPECT_EQ(s.ConnectionCount(), 2u) << "the closed connection was not reused";
  EXPECT_EQ(s.RequestCount(), 5u);
}

TEST_F(DownloadServiceTest, ServerErrorFaultAnswers503ThenServesAgain) {
  DownloadService s(root);
  s.SetFault(DownloadFault::ServerError, 1);
  Collector failed;
  Get(s, failed, "GET", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(failed.response.status, 503);
  Collector served;
  Get(s, served, "GET", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(served.response.status, 206);
  EXPECT_EQ(served.body, data.substr(0, 10));
  kobstandin::DownloadFault fault;
  EXPECT_TRUE(kobstandin::ParseFault("servererror", fault));
  EXPECT_EQ(fault, DownloadFault::ServerError);
  EXPECT_TRUE(kobstandin::ParseFault("trickle", fault));
  EXPECT_EQ(fault, DownloadFault::Trickle);
}

// Down, the service reads every request and drops it without a byte (and
// counts it); back, it serves again.  Down for a time, it comes back by
// itself.  Only the replies sent whole are listed as such.
TEST_F(DownloadServiceTest, GoesDownComesBackAndListsTheWholeReplies) {
  DownloadService s(root);
  s.GoDown();
  Collector dropped;
  Get(s, dropped, "GET", {{"Range", "bytes=0-9"}});
  EXPECT_NE(dropped.response.status, 206);
  EXPECT_TRUE(dropped.body.empty());
  EXPECT_GE(s.DroppedWhileDown(), 1u);
  s.ComeBack();
  Collector served;
  Get(s, served, "GET", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(served.response.status, 206);
  EXPECT_EQ(served.body, data.substr(10, 10));
  s.SetFault(DownloadFault::WrongBytes, 1);
  Collector spoiled;
  Get(s, spoiled, "GET", {{"Range", "bytes=20-29"}});
  EXPECT_EQ(spoiled.response.status, 206);
  const std::vector<kobstandin::RecordedRequest> whole = s.WholeReplies();
  ASSERT_EQ(whole.size(), 1u) << "neither the dropped nor the spoiled reply";
  EXPECT_EQ(whole[0].Header("Range"), "bytes=10-19");
  // Down for a moment: it comes back by itself.
  s.GoDown(100);
  bool back = false;
  for (int i = 0; i < 1000 && !back; ++i) {
    Collector next;
    Get(s, next, "GET", {{"Range", "bytes=0-9"}});
    back = next.response.status == 206;
  }
  EXPECT_TRUE(back);
  const size_t drops = s.DroppedWhileDown();
  Collector after;
  Get(s, after, "GET", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(after.response.status, 206);
  EXPECT_EQ(s.DroppedWhileDown(), drops);
}

// A long-running bench clears the records after each run: none of them may
// stay behind, or they pile up from one run to the next in one process.
TEST_F(DownloadServiceTest, ForgetsEveryRecordOfTheRequestsItServed) {
  DownloadService s(root);
  for (int round = 0; round < 3; ++round) {
    for (const char* range : {"bytes=0-9", "bytes=10-19", "bytes=20-29"}) {
      Collector c;
      Get(s, c, "GET", {{"Range", range}});
      EXPECT_EQ(c.response.status, 206);
    }
    EXPECT_EQ(s.RequestCount(), 3u) << "round " << round;
    EXPECT_EQ(s.Requests().size(), 3u) << "round " << round;
    EXPECT_EQ(s.WholeReplies().size(), 3u) << "round " << round << ": the earlier rounds' whole replies stayed";
    s.ClearRequests();
    EXPECT_EQ(s.RequestCount(), 0u);
    EXPECT_TRUE(s.WholeReplies().empty()) << "round " << round;
  }
}

}  // namespace
