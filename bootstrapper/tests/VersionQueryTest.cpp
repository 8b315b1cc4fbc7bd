// The patch-service version query: the request document, the reply reader
// and the attempts against the stand-in patch service.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/VersionQuery.h"
#include "standins/httpserver/HttpServer.h"
#include "standins/patch/PatchService.h"

using namespace Bootstrapper;
using Kobrinth::URL::DownloadResult;

namespace {

// Used on both sides: as the records to ask for and as the records a reply may answer. The request
// lists them in this order.
std::vector<VersionRecord> ThreeRecords() {
  return {VersionRecord(ProgramCode("Agnt"), ProgramCode("cdn"), "1"),
          VersionRecord(ProgramCode("Agnt"), ProgramCode("Mac"), "1"),
          VersionRecord(ProgramCode("CVST"), ProgramCode("Mac"), "1")};
}

// Replaces the pause between attempts by a note of its length, so tests with many attempts do not
// wait. The pointer is copied into the lambda, so the vector must outlive the options; with null
// the pauses are simply dropped.
VersionQuery::PostOptions FastOptions(std::vector<uint32_t>* pauses = nullptr) {
  VersionQuery::PostOptions o;
  o.timeoutMs = 2000;
  o.sleep = [pauses](uint32_t ms) {
    if (pauses) pauses->push_back(ms);
  };
  return o;
}

// Joins the error name and its detail, for instance "http_patch_status_503|" followed by the URL.
// A report with fewer than three values becomes "?", so it fails the comparison instead of being
// read past its end.
std::vector<std::string> ReportTexts() {
  std::vector<std::string> out;
  for (const auto& r : Analytics::RecordedReports("ReportErrorString"))
    out.push_back(r.values.size() >= 3 ? r.values[1] + "|" + r.values[2] : "?");
  return out;
}

class VersionQueryPost : public ::testing::Test {
 protected:
  void SetUp() override { Analytics::StartRecording(); }
  void TearDown() override { Analytics::StopRecording(); }
};

}  // namespace

TEST(VersionQueryRequest, ThreeRecordsExactlyOnOneLine) {
  EXPECT_EQ(VersionQuery::BuildRequest("CLNT", ThreeRecords()),
            "<version program=\"CLNT\">"
            "<record program=\"Agnt\" component=\"cdn\" version=\"1\" />"
            "<record program=\"Agnt\" component=\"Mac\" version=\"1\" />"
            "<record program=\"CVST\" component=\"Mac\" version=\"1\" />"
            "</version>");
  EXPECT_EQ(VersionQuery::BuildRequest("CLNT", {}), "<version program=\"CLNT\"></version>");
}

TEST(VersionQueryRequest, SentBodyAndHeaderByteForByte) {
  kobstandin::PatchService service;
  DownloadResult status = Kobrinth::URL::DOWNLOAD_FAILED;
  VersionQuery::ResultMap result;
  ASSERT_TRUE(VersionQuery::Post(status, service.BaseUrl() + "/patch", ThreeRecords(), result, FastOptions()));
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Post adds the line end itself; BuildRequest returns the document without one. Post also puts
  // in the program CLNT.
  EXPECT_EQ(requests[0].body, VersionQuery::BuildRequest("CLNT", ThreeRecords()) + "\r\n");
  // The body is XML, yet the header says text/html. The test pins this, so a change of the type is
  // a change of what goes over the wire.
  EXPECT_EQ(requests[0].Header("Content-type"), "text/html");
  EXPECT_EQ(service.RejectedCount(), 0u);
}

// One reply and what it must yield. When parses is false, expected is not compared, since the
// parser may already hold what it read before the error.
struct ReplyCase {
  const char* name;
  std::string body;
  bool parses;
  std::vector<std::pair<std::string, std::string>> expected;  // "prog/comp" -> text
};

TEST(VersionQueryReply, Table) {
  const std::vector<ReplyCase> cases = {
      {"plain", "<r><record program=\"Agnt\" component=\"Mac\">a;b</record></r>", true, {{"Agnt/Mac", "a;b"}}},
      {"component before program answers nothing",
       "<r><record component=\"Mac\" program=\"Agnt\">x</record></r>",
       true,
       {}},
      {"an earlier program text is cleared by the end of its record",
       "<r><record program=\"Agnt\" component=\"zz\">1</record><record component=\"Mac\">2</record></r>",
       true,
       {}},
      {"duplicate record keeps the first",
       "<r><record program=\"Agnt\" component=\"Mac\">first</record>"
       "<record program=\"Agnt\" component=\"Mac\">second</record></r>",
       true,
       {{"Agnt/Mac", "first"}}},
      {"unasked record ignored", "<r><record program=\"Nope\" component=\"Mac\">x</record></r>", true, {}},
      {"entity in a value keeps every piece",
       "<r><record program=\"Agnt\" component=\"Mac\">http://h/m?a=1&amp;b=2</record></r>",
       true,
       {{"Agnt/Mac", "http://h/m?a=1&b=2"}}},
      {"layout line ends are not part of the value",
       "<r>\n<record program=\"Agnt\" component=\"Mac\">v1</record>\n</r>\n",
       true,
       {{"Agnt/Mac", "v1"}}},
      {"other elements and attributes ignored",
       "<r><x program=\"Agnt\" component=\"Mac\">no</x><record extra=\"1\" program=\"Agnt\" component=\"cdn\">c"
       "</record></r>",
       true,
       {{"Agnt/cdn", "c"}}},
      {"record with no text answers an empty text",
       "<r><record program=\"CVST\" component=\"Mac\"/></r>",
       true,
       {{"CVST/Mac", ""}}},
      {"malformed", "<r><record program=\"Agnt\" component=\"Mac\">x", false, {}},
      {"not XML", "HTTP 200 OK", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    VersionQuery::ReplyParser parser;
    // Must be set before the parse: records that are not in this list are ignored, so with an
    // empty one nothing would be answered.
    parser.wanted = ThreeRecords();
    EXPECT_EQ(VersionQuery::ParseReply(parser, c.body), c.parses) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [record, text] : parser.result)
      got.emplace_back(record.program.ToString() + "/" + record.component.ToString(), text);
    // A copy, because the case is const. Both lists are sorted, since the result's own order need
    // not be that of the joined texts.
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    if (c.parses) {
      EXPECT_EQ(got, expected) << c.name;
    }
    // Holds also for the reply that breaks off inside an open record: the parser must not stay in
    // the middle of one.
    EXPECT_EQ(parser.current, nullptr) << c.name;
  }
}

TEST(VersionQueryReply, ComponentForm) {
  std::vector<VersionRecord> records;
  ASSERT_TRUE(VersionQuery::ParseComponentReply(
      "<list><component><product>KQ2</product><name>Mac</name><version>7</version></component>"
      "<component><product>Agnt</product><name>cdn</name><version>1</version></component></list>",
      records));
  ASSERT_EQ(records.size(), 2u);
  // The product KQ2 is read as program Q2, while Agnt comes through unchanged, so this form's
  // product text is not always the program code itself.
  EXPECT_EQ(records[0].program.ToString(), "Q2");
  EXPECT_EQ(records[0].component.ToString(), "Mac");
  EXPECT_EQ(records[0].version, "7");
  EXPECT_EQ(records[1].program.ToString(), "Agnt");
}

TEST_F(VersionQueryPost, SuccessFillsTheAskedRecords) {
  kobstandin::PatchService service;
  service.SetAgent("http://cdn/agent.mfil", 42);
  service.SetSetup("CVST", "http://cdn/setup.mfil", 2600);
  service.SetExtraXml("<record program=\"Zzzz\" component=\"Mac\">unasked</record>\n");
  // Starts out as the opposite of the expected outcome, so the check below shows that Post really
  // wrote it. The other tests do the same where they check a change.
  DownloadResult status = Kobrinth::URL::DOWNLOAD_FAILED;
  VersionQuery::ResultMap result;
  ASSERT_TRUE(VersionQuery::Post(status, service.BaseUrl() + "/patch", ThreeRecords(), result, FastOptions()));
  EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_SUCCESS);
  // Three records were asked for and two answered: the service says nothing about the cdn record,
  // and the unasked Zzzz one is dropped. This check comes before the look-ups because operator[]
  // would add an empty entry for an absent key.
  ASSERT_EQ(result.size(), 2u);
  // The two texts are laid out differently: the agent's has its version fifth and the URL last,
  // the setup's has the URL first and the build last.
  EXPECT_EQ(result[VersionRecord("Agnt", "Mac", "1")], "agent;1;0;0;42;http://cdn/agent.mfil");
  EXPECT_EQ(result[VersionRecord("CVST", "Mac", "1")], "http://cdn/setup.mfil;setup;1;2600");
  EXPECT_TRUE(ReportTexts().empty());
}

// Replies of one attempt that answer nothing: an empty body, and a reply
// that is not a version document, both end the attempts as a successful
// post that answers nothing (no update, the run goes on); the bad reply is
// reported. Either way the results already there stay.
TEST_F(VersionQueryPost, RepliesThatAnswerNothing) {
  struct Case {
    const char* name;
    kobstandin::PatchFault fault;
    DownloadResult statusBefore;
    bool ok;
    DownloadResult statusAfter;
    const char* report;  // "" for none; followed by "|" and the URL
  };
  const Case cases[] = {
      {"an empty body", kobstandin::PatchFault::Empty, Kobrinth::URL::DOWNLOAD_FAILED, true,
       Kobrinth::URL::DOWNLOAD_SUCCESS, ""},
      {"a malformed reply", kobstandin::PatchFault::Malformed, Kobrinth::URL::DOWNLOAD_FAILED, true,
       Kobrinth::URL::DOWNLOAD_SUCCESS, "http_patch_malformed_reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analytics::StartRecording();  // this case's reports only
    kobstandin::PatchService service;
    service.SetAgent("m", 1);
    service.SetFault(c.fault);
    DownloadResult status = c.statusBefore;
    VersionQuery::ResultMap result;
    // A record that no reply answers, put in beforehand. It has to come through unchanged, since a
    // reply that answers nothing must not clear the caller's map.
    result[VersionRecord("Keep", "Mac", "1")] = "untouched";
    const std::string url = service.BaseUrl() + "/patch";
    EXPECT_EQ(VersionQuery::Post(status, url, ThreeRecords(), result, FastOptions()), c.ok);
    EXPECT_EQ(status, c.statusAfter);
    EXPECT_EQ(service.RequestCount(), 1u);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.begin()->second, "untouched");
    // An empty report text means that no report is expected. The URL is taken per case, as every
    // service has its own port.
    const std::vector<std::string> reports =
        *c.report ? std::vector<std::string>{std::string(c.report) + "|" + url} : std::vector<std::string>();
    EXPECT_EQ(ReportTexts(), reports);
  }
}

// The reply is held to a size cap: a larger one fails each attempt.
TEST_F(VersionQueryPost, AnOversizedReplyFailsItsAttempts) {
  kobstandin::PatchService service;
  service.SetAgent("m", 1);
  // 1,049,576 filler characters inside an XML comment. The document stays well formed, so its size
  // is the only thing wrong with it.
  service.SetExtraXml("<!-- " + std::string((size_t(1) << 20) + 1000, 'x') + " -->\n");
  VersionQuery::PostOptions options = FastOptions();
  options.attempts = 2;
  DownloadResult status = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap result;
  const std::string url = service.BaseUrl() + "/patch";
  EXPECT_FALSE(VersionQuery::Post(status, url, ThreeRecords(), result, options));
  EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_ABORTED);
  EXPECT_EQ(service.RequestCount(), 2u);
  EXPECT_TRUE(result.empty());
  // Two attempts but a single report, made at the end. The number comes from the download result:
  // 5 for an aborted download here, 8 for "not connected" in the dead host test.
  EXPECT_EQ(ReportTexts(), std::vector<std::string>{"http_patch_error_5|" + url});
  // Under the cap the same service answers.
  service.SetExtraXml("");
  EXPECT_TRUE(VersionQuery::Post(status, url, ThreeRecords(), result, options));
}

// The request is synchronous: a quit request made while an attempt runs
// does not cut it short; its answer is used and no other attempt starts.
TEST_F(VersionQueryPost, AQuitDuringAnAttemptLetsItEnd) {
  EXPECT_TRUE(HttpPostCallback("", 0).IsSynchronous());
  kobstandin::PatchService service;
  service.SetAgent("m", 1);
  // Makes the reply long enough to give the transfer time to ask about quitting, yet well below
  // the size that is refused.
  service.SetExtraXml("<!-- " + std::string(200000, 'x') + " -->\n");
  int asked = 0;
  VersionQuery::PostOptions options = FastOptions();
  options.quitRequested = [&] { return ++asked > 1; };  // false before the attempt, then true
  DownloadResult status = Kobrinth::URL::DOWNLOAD_FAILED;
  VersionQuery::ResultMap result;
  EXPECT_TRUE(VersionQuery::Post(status, service.BaseUrl() + "/patch", ThreeRecords(), result, options));
  EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_SUCCESS);
  EXPECT_EQ(result.size(), 1u);
  EXPECT_EQ(service.RequestCount(), 1u);
  EXPECT_TRUE(ReportTexts().empty());
}

// All attempts together end at the deadline, reported as a failure.
TEST_F(VersionQueryPost, TheDeadlineEndsTheAttempts) {
  kobstandin::PatchService service;
  service.SetFault(kobstandin::PatchFault::Status, -1, 503);
  uint64_t clock = 1000;
  VersionQuery::PostOptions options = FastOptions();
  // Counted from the start of Post, not from the clock's zero. The clock reads 1000, 2000 and 3000
  // at the three attempts, so 0, 1000 and 2000 ms have passed; the next would come after 3000 ms,
  // beyond the 2500.
  options.deadlineMs = 2500;
  options.sleep = [&](uint32_t) { clock += 1000; };  // every pause moves the clock a second on
  options.nowMs = [&] { return clock; };
  DownloadResult status = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap result;
  const std::string url = service.BaseUrl() + "/patch";
  EXPECT_FALSE(VersionQuery::Post(status, url, ThreeRecords(), result, options));
  EXPECT_EQ(service.RequestCount(), 3u);  // at 0, 1 and 2 seconds; the fourth would start at the deadline
  EXPECT_EQ(ReportTexts(), std::vector<std::string>{"http_patch_status_503|" + url});
}

TEST_F(VersionQueryPost, TenAttemptsWithPausesThenTheStatusReport) {
  kobstandin::PatchService service;
  // The -1 keeps the fault on for every request, so no attempt can succeed.
  service.SetFault(kobstandin::PatchFault::Status, -1, 503);
  std::vector<uint32_t> pauses;
  DownloadResult status = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap result;
  std::string url = service.BaseUrl() + "/patch";
  EXPECT_FALSE(VersionQuery::Post(status, url, ThreeRecords(), result, FastOptions(&pauses)));
  EXPECT_EQ(service.RequestCount(), 10u);
  // Nine pauses of 500 ms for ten attempts: they lie between attempts, and none follows the last.
  EXPECT_EQ(pauses, std::vector<uint32_t>(9, 500));
  EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_FAILED);
  EXPECT_EQ(ReportTexts(), std::vector<std::string>{"http_patch_status_503|" + url});
}

TEST_F(VersionQueryPost, NotFoundOnceThenDeadKeepsTheStatus) {
  auto service = std::make_unique<kobstandin::PatchService>();
  std::string url = service->BaseUrl() + "/patch";
  service->SetFault(kobstandin::PatchFault::Status, -1, 404);
  int calls = 0;
  VersionQuery::PostOptions options = FastOptions();
  // The first pause comes right after the first attempt, so that attempt gets its 404 and the
  // later ones find no one listening.
  options.sleep = [&](uint32_t) {
    if (++calls == 1) service->Stop();  // after the first attempt the host is gone
  };
  DownloadResult status = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap result;
  EXPECT_FALSE(VersionQuery::Post(status, url, ThreeRecords(), result, options));
  EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_NOT_CONNECTED);  // the refused connection
  // The two outputs follow different rules: status is that of the last attempt, while the report
  // prefers an HTTP status that did arrive over a later network failure.
  EXPECT_EQ(ReportTexts(), std::vector<std::string>{"http_patch_status_404|" + url});
}

TEST_F(VersionQueryPost, DeadHostReportsTheDownloadResult) {
  std::string url;
  {
    // The service lives only long enough to give out a port. After this scope nothing listens
    // there, and the connection is refused.
    kobstandin::PatchService service;
    url = service.BaseUrl() + "/patch";
  }
  DownloadResult status = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap result;
  EXPECT_FALSE(VersionQuery::Post(status, url, ThreeRecords(), result, FastOptions()));
  // Every network failure of the synchronous request is "not connected".
  EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_NOT_CONNECTED);
  EXPECT_EQ(ReportTexts(), std::vector<std::string>{"http_patch_error_8|" + url});
}

TEST_F(VersionQueryPost, SilentServerEndsEachAttemptAtTheTimeOut) {
  kobstandin::PatchService service;
  service.SetFault(kobstandin::PatchFault::Hang);
  VersionQuery::PostOptions options = FastOptions();
  // Long enough that a busy machine still sends each attempt before its
  // time-out; the silent server's thread may record an attempt only after
  // the client gave up on it, so the count is waited for.
  options.timeoutMs = 250;
  // Each attempt has its own time-out, so three of them end after about 750 ms.
  options.attempts = 3;
  DownloadResult status = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap result;
  const std::string url = service.BaseUrl() + "/patch";
  EXPECT_FALSE(VersionQuery::Post(status, url, ThreeRecords(), result, options));
  // A time-out of the synchronous request is "not connected", and no status arrived.
  EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_NOT_CONNECTED);
  EXPECT_TRUE(service.WaitForRequests(3, 30000));
  // Checked after the wait, so it also shows that no fourth attempt was made.
  EXPECT_EQ(service.RequestCount(), 3u);
  EXPECT_EQ(ReportTexts(), std::vector<std::string>{"http_patch_error_8|" + url});
}

TEST_F(VersionQueryPost, QuitStopsTheAttemptsWithoutAReport) {
  kobstandin::PatchService service;
  service.SetFault(kobstandin::PatchFault::Status, -1, 500);
  std::atomic<bool> quit{false};
  VersionQuery::PostOptions options = FastOptions();
  options.quitRequested = [&] { return quit.load(); };
  // The quit comes during the first pause, so Post must look again after pausing and before the
  // next attempt; otherwise a second request would be counted.
  options.sleep = [&](uint32_t) { quit = true; };
  DownloadResult status = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap result;
  EXPECT_FALSE(VersionQuery::Post(status, service.BaseUrl() + "/patch", ThreeRecords(), result, options));
  EXPECT_EQ(service.RequestCount(), 1u);
  // Post returns false, but a quit is no failure of the service, so nothing is reported although
  // the attempt before it got a 500.
  EXPECT_TRUE(ReportTexts().empty());
}

// The query follows a redirect only on its own host: one to another host
// (or from https to http) ends the attempt with the redirect's status.
TEST_F(VersionQueryPost, RedirectsStayOnTheServiceHost) {
  kobstandin::PatchService service;
  service.SetAgent("m", 1);
  struct Case {
    const char* name;
    std::string location;
    bool followed;
  };
  const std::string path = ":" + std::to_string(service.Port()) + "/patch";
  const Case cases[] = {
      {"the same host, another port", "http://127.0.0.1" + path, true},
      {"a path on the same host", "/elsewhere", true},
      {"another host name", "http://localhost" + path, false},
      {"another address", "http://127.0.0.2" + path, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analytics::StartRecording();
    kobstandin::HttpServer front;
    front.SetHandler([&](const kobstandin::RecordedRequest& r) {
      // The relative redirect leads back to this server first, which then sends the request on to
      // the service, so that case follows two redirects. Status 307 keeps the method and the body,
      // which the service needs to answer a POST.
      if (r.target == "/elsewhere") return kobstandin::Respond(307, "", {{"Location", "http://127.0.0.1" + path}});
      return kobstandin::Respond(307, "", {{"Location", c.location}});
    });
    // The service is shared by all the cases, so each one counts only the requests added since its
    // own start.
    const size_t before = service.RequestCount();
    VersionQuery::PostOptions options = FastOptions();
    options.attempts = 2;
    DownloadResult status = Kobrinth::URL::DOWNLOAD_FAILED;
    VersionQuery::ResultMap result;
    const std::string url = front.Url("/patch");
    EXPECT_EQ(VersionQuery::Post(status, url, ThreeRecords(), result, options), c.followed);
    EXPECT_EQ(service.RequestCount() - before, c.followed ? 1u : 0u);
    if (c.followed) {
      EXPECT_EQ(result.size(), 1u);
    } else {
      EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_FAILED);
      // Both attempts ended at the first server. A refused redirect counts as a failed attempt and
      // is tried again, and the report names the URL that was asked for, not the redirect's
      // target.
      EXPECT_EQ(front.RequestCount(), 2u);
      EXPECT_EQ(ReportTexts(), std::vector<std::string>{"http_patch_status_307|" + url});
    }
  }
}
