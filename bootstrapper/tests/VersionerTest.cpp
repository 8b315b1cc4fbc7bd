// The versioner: field splitting, the code mapping of failed queries and
// the values read from the stand-in patch service's reply.

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/Versioner.h"
#include "log/SinkRegistry.h"
#include "standins/patch/PatchService.h"

using namespace Bootstrapper;

namespace {

// Runs the versioner against a local patch service and checks the error code, the four output
// values, the log lines and the analytics reports. The fixture attaches the capturing sink and
// starts recording before a test body runs, and undoes both afterwards. A test first sets the
// service's reply or fault, then gets a versioner from Make and runs it through Read, which turns
// a thrown exception into a plain number. The splitting and number tests call free functions and
// need no service.
class CaptureSink : public crvn::log::Sink {
 public:
  void Write(const crvn::log::Entry& entry) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(entry.message);
  }
  // Hands out a copy taken under the lock, so a test can search it while other threads may still
  // be logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class VersionerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crvn::log::Enable();
    crvn::log::AddSink(&sink);
    Analytics::StartRecording();
  }
  // The sink is registered by address and is a member of the fixture, so it has to be removed
  // here, before the fixture is destroyed.
  void TearDown() override {
    crvn::log::RemoveSink(&sink);
    Analytics::StopRecording();
  }
  // The empty sleep makes waits between attempts return at once, so tests with failing queries
  // stay quick. Tests may still change the options on the returned object before calling Read.
  Versioner Make() {
    Versioner v(service.BaseUrl() + "/patch");
    v.SetSetupProductCode("CVST");
    v.Options().sleep = [](uint32_t) {};
    v.Options().timeoutMs = 2000;
    return v;
  }
  // Returns 0 when ReadResult finishes without throwing, otherwise the exception's code. The
  // outputs are passed straight through, so a test can see which of them were touched before a
  // failure.
  int Read(Versioner& v, std::string& setupManifest, int32_t& setupBuild, std::string& agentManifest,
           int32_t& agentVersion) {
    try {
      v.ReadResult(setupManifest, setupBuild, agentManifest, agentVersion);
    } catch (const BootstrapperException& e) {
      EXPECT_TRUE(e.details.empty());
      return e.code;
    }
    return 0;
  }

  CaptureSink sink;
  kobstandin::PatchService service;
};

}  // namespace

// Blanks and tabs are dropped at the start of a field but kept at its end, so " b " becomes "b ".
// Empty text still gives one empty field, and a trailing semicolon adds another.
TEST(VersionerFields, Splitting) {
  struct Case {
    // A std::string can carry an embedded NUL. The last case passes its length of 9 explicitly so
    // that the whole text arrives and SplitFields itself has to stop at the NUL.
    std::string text;
    FieldList fields;
  };
  const std::vector<Case> cases = {
      {"a; b ;c", {"a", "b ", "c"}},
      {"", {""}},
      {"single", {"single"}},
      {"x;", {"x", ""}},
      {"  lead;\t tab", {"lead", "tab"}},
      {"a;;b", {"a", "", "b"}},
      {std::string("cut\0;rest", 9), {"cut"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitFields(c.text), c.fields) << c.text;
}

// Reading skips leading blanks, takes an optional sign and stops at the first character that is
// not a digit. No digits gives 0, and numbers out of range are held at the int32_t limits.
TEST(VersionerFields, StringToInt) {
  EXPECT_EQ(StringToInt(" 2600x"), 2600);
  EXPECT_EQ(StringToInt("-7"), -7);
  EXPECT_EQ(StringToInt("+5"), 5);
  EXPECT_EQ(StringToInt("abc"), 0);
  EXPECT_EQ(StringToInt(""), 0);
  EXPECT_EQ(StringToInt("99999999999"), INT32_MAX);
  EXPECT_EQ(StringToInt("-99999999999"), INT32_MIN);
}

TEST_F(VersionerTest, ReadsTheFourValues) {
  service.SetSetup("CVST", "http://cdn/setup.mfil", 2700);
  service.SetAgent("http://cdn/agent.mfil", 12);
  Versioner v = Make();
  std::string setupManifest, agentManifest;
  int32_t setupBuild = 0, agentVersion = 0;
  EXPECT_EQ(Read(v, setupManifest, setupBuild, agentManifest, agentVersion), 0);
  EXPECT_EQ(setupManifest, "http://cdn/setup.mfil");
  EXPECT_EQ(setupBuild, 2700);
  EXPECT_EQ(agentManifest, "http://cdn/agent.mfil");
  EXPECT_EQ(agentVersion, 12);
  // One request has to deliver both the setup and the agent values. The assertion also guards the
  // index on the next line.
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_NE(service.Requests()[0].body.find("<record program=\"CVST\" component=\"Mac\" version=\"1\" />"),
            std::string::npos);
  EXPECT_EQ(v.result.GetStatus(), 0);
}

TEST_F(VersionerTest, ShortSetupRecordKeepsTheBuildAndLogs) {
  // This record has three fields, at indexes 0 to 2, while the build is read from index 3. The
  // manifest at index 0 still arrives, the build keeps its 5, and the log line names both numbers.
  service.SetRecord("CVST", "Mac", "http://cdn/setup.mfil;x;y");
  Versioner v = Make();
  std::string setupManifest, agentManifest = "keep";
  int32_t setupBuild = 5, agentVersion = 6;
  EXPECT_EQ(Read(v, setupManifest, setupBuild, agentManifest, agentVersion), 0);
  EXPECT_EQ(setupManifest, "http://cdn/setup.mfil");
  EXPECT_EQ(setupBuild, 5);
  EXPECT_EQ(agentManifest, "keep");  // no Agent record: untouched
  EXPECT_EQ(agentVersion, 6);
  auto lines = sink.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Versioner called GetString with index out of range: 3 > 2"),
            lines.end());
}

// The client errors 400, 403 and 404 give code 41, while a 500 or a dropped connection gives 40.
// The outputs keep their starting values either way.
TEST_F(VersionerTest, FailedQueriesMapToTheirCodes) {
  struct Case {
    kobstandin::PatchFault fault;
    int status;
    int code;
  };
  for (const Case c : {Case{kobstandin::PatchFault::Status, 404, 41}, Case{kobstandin::PatchFault::Status, 403, 41},
                       Case{kobstandin::PatchFault::Status, 400, 41}, Case{kobstandin::PatchFault::Status, 500, 40},
                       Case{kobstandin::PatchFault::Drop, 0, 40}}) {
    service.SetFault(c.fault, -1, c.status);
    Versioner v = Make();
    std::string a, b;
    int32_t x = 1, y = 2;
    EXPECT_EQ(Read(v, a, x, b, y), c.code) << c.status;
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 2);
  }
  std::string deadUrl;
  {
    // The service lives just long enough to supply an address. Once the block ends nothing listens
    // there, so the connection is refused.
    kobstandin::PatchService gone;
    deadUrl = gone.BaseUrl() + "/patch";
  }
  // Make would point at the fixture's running service, so the product code and the empty sleep are
  // set by hand here.
  Versioner v(deadUrl);
  v.SetSetupProductCode("CVST");
  v.Options().sleep = [](uint32_t) {};
  std::string a, b;
  int32_t x = 0, y = 0;
  EXPECT_EQ(Read(v, a, x, b, y), 40);
  EXPECT_EQ(v.result.GetStatus(), 8);  // the refused connection
}

// A reply refused by the size cap fails every attempt with result 5, which
// is no server failure: the service cannot be used, error 40.
TEST_F(VersionerTest, AnOversizedReplyIsError40) {
  service.SetAgent("m", 1);
  // The filler alone is 1,048,586 characters, ten more than 1 << 20. It sits in a well-formed XML
  // comment, so size is the only reason to refuse the reply.
  service.SetExtraXml("<!-- " + std::string((size_t(1) << 20) + 10, 'x') + " -->\n");
  Versioner v = Make();
  v.Options().attempts = 1;
  std::string a, b;
  int32_t x = 1, y = 2;
  EXPECT_EQ(Read(v, a, x, b, y), 40);
  EXPECT_EQ(v.result.GetStatus(), 5);
  EXPECT_EQ(y, 2);
}

// A reply that is not a version document is a successful post that answers
// nothing: no error, the outputs stay, the bad reply is reported.
TEST_F(VersionerTest, AMalformedReplyAnswersNothing) {
  service.SetAgent("m", 1);
  service.SetFault(kobstandin::PatchFault::Malformed);
  Versioner v = Make();
  std::string a = "keep", b = "keep";
  int32_t x = 1, y = 2;
  EXPECT_EQ(Read(v, a, x, b, y), 0);
  EXPECT_EQ(a, "keep");
  EXPECT_EQ(x, 1);
  EXPECT_EQ(b, "keep");
  EXPECT_EQ(y, 2);
  EXPECT_EQ(v.result.GetStatus(), 0);
  // A malformed reply is not tried again: one request and one report.
  EXPECT_EQ(service.RequestCount(), 1u);
  const auto reports = Analytics::RecordedReports("ReportErrorString");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].values.at(1), "http_patch_malformed_reply");
}

TEST_F(VersionerTest, QuitEndsTheQueryWithoutAnError) {
  service.SetFault(kobstandin::PatchFault::Status, -1, 500);
  Versioner v = Make();
  bool quit = false;
  // Both hooks capture the local flag by reference, so it has to outlive the Read call below.
  v.Options().quitRequested = [&] { return quit; };
  // The flag is raised during the wait after the first failed attempt, so the versioner sees it
  // before sending a second request. Without the quit, a 500 would end in code 40.
  v.Options().sleep = [&](uint32_t) { quit = true; };
  std::string a, b;
  int32_t x = 0, y = 0;
  EXPECT_EQ(Read(v, a, x, b, y), 0);
  EXPECT_EQ(service.RequestCount(), 1u);
}
