// The analytics library end to end against the stand-in collectors: what
// reaches each collector, redirects, error statuses, silent collectors and
// the bounded exit.

#include "src/BootstrapperAnalytics/AnalyticsManager.h"

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "src/BootstrapperAnalytics/Logger.h"
#include "src/BootstrapperAnalytics/SinkBI.h"
#include "src/BootstrapperAnalytics/ProtobufSink.h"
#include "src/BootstrapperAnalytics/tests/AnalyticsTestSupport.h"
#include "standins/collector/CollectorService.h"

namespace an = cva::analytics;
namespace http = cva::analytics::http;
using kobstandin::CollectorAnswer;
using kobstandin::CollectorService;

namespace {

// gtest builds a new fixture for each test, so the collectors start with no requests. The tests
// end the manager, by an inner scope or by a reset, before they read the collectors: its
// destruction drains the queue, and an earlier read would race with the analytics thread.
class AnalyticsManagerTest : public ::testing::Test {
 protected:
  // The time-outs, in milliseconds, are process-wide, so TearDown puts the defaults back;
  // otherwise one test's limits would leak into the next.
  void SetUp() override { http::SetTimeouts({2000, 5000}); }
  void TearDown() override { http::SetTimeouts(http::Timeouts{}); }

  an::AnalyticsConfig Config(bool enabled = true) {
    an::AnalyticsConfig c;
    c.enabled = enabled;
    c.biCollectorUrl = bi.BaseUrl();
    c.mpCollectorUrl = mp.BaseUrl() + "/";  // a trailing slash is allowed
    c.mpTrackingId = "UA-TEST-1";
    c.mpHost = "corvane.test";
    return c;
  }

  static an::Context Ctx() {
    an::Context c;
    c.session_id = 424242;
    c.version = "1.12.2.2598";
    c.locale = "deDE";
    c.region = "EU";
    c.client_id = "uuid-1";
    return c;
  }

  // No call here sends anything explicitly; the event is handed over by the time the local logger
  // goes out of scope. The tests therefore need a living manager around the whole call.
  static void SendError() {
    an::Logger logger;
    logger.SetSinkType("BI").WriteType("BootstrapperError");
    logger.WriteString({"step", "setup-start"}).WriteString({"error_type", "bootstrapper error-impression"});
    logger.WriteString({"error_message", "KOBCRVBTS00000002"}).WriteInt32({"bootstrapper_version", 2598});
    logger.WriteContext(Ctx()).WriteUInt64({"timestamp", 1388534400000000ull});
  }

  static void SendPageview() {
    an::Logger logger;
    logger.SetSinkType("GA").WriteType("pageview");
    logger.WriteString({"pageview", "/setup-start/"}).WriteContext(Ctx());
  }

  CollectorService bi;
  CollectorService mp;
};

TEST_F(AnalyticsManagerTest, MessagesAndHitsReachTheirCollectors) {
  {
    an::AnalyticsManager manager(Config());
    SendError();
    SendPageview();
  }  // destruction sends what is queued
  // An assertion that ends the test, since the next line indexes the first message and would read
  // past an empty vector.
  ASSERT_EQ(bi.Messages().size(), 1u) << bi.RejectedCount();
  const kobstandin::BIMessage m = bi.Messages()[0];
  EXPECT_EQ(m.request.method, "POST");
  EXPECT_EQ(m.request.target, "/submit/CRVN_APP");
  EXPECT_EQ(m.request.Header("ir-exchange"), "BIAPI");
  EXPECT_EQ(m.type, "CRVN.BI.BootstrapperError");
  EXPECT_EQ(m.request.Header("Content-Type"), "text/plain");
  EXPECT_EQ(m.request.Header("User-Agent"), "Bootstrapper/1.12.2.2598");
  // The whole map is compared, so an extra field fails as well as a missing one. The session id
  // comes from the context and the other five from the Write calls; integers appear here as
  // decimal text.
  EXPECT_EQ(m.fields, (std::map<std::string, std::string>{{"session_id", "424242"},
                                                          {"timestamp", "1388534400000000"},
                                                          {"step", "setup-start"},
                                                          {"error_type", "bootstrapper error-impression"},
                                                          {"error_message", "KOBCRVBTS00000002"},
                                                          {"bootstrapper_version", "2598"}}));

  ASSERT_EQ(mp.Hits().size(), 1u) << mp.RejectedCount();
  const kobstandin::MPHit h = mp.Hits()[0];
  // The configured base ends in a slash, yet the target has just one, because joining the URL
  // removes the duplicate.
  EXPECT_EQ(h.request.target, "/collect");
  EXPECT_EQ(h.request.Header("Content-Type"), "text/plain");
  EXPECT_EQ(h.Param("tid"), "UA-TEST-1");
  EXPECT_EQ(h.Param("cid"), "uuid-1");
  EXPECT_EQ(h.Param("an"), "/APP/bootstrapper");
  EXPECT_EQ(h.Param("av"), "1.12.2.2598");
  EXPECT_EQ(h.Param("ul"), "deDE");
  EXPECT_EQ(h.Param("t"), "pageview");
  // The context's region is put before the configured host with a dot: "EU" and "corvane.test"
  // give "EU.corvane.test".
  EXPECT_EQ(h.Param("dh"), "EU.corvane.test");
  EXPECT_EQ(h.Param("dp"), "/setup-start/");
  // Ctx() sets no user id, and a missing one must leave the parameter out rather than send it
  // empty.
  EXPECT_FALSE(h.Has("uid"));
  EXPECT_EQ(bi.RejectedCount() + mp.RejectedCount(), 0u);
}

TEST_F(AnalyticsManagerTest, PreferenceOffSendsNothing) {
  {
    an::AnalyticsManager manager(Config(false));
    SendError();
    SendPageview();
  }
  EXPECT_EQ(bi.RequestCount(), 0u);
  EXPECT_EQ(mp.RequestCount(), 0u);
}

TEST_F(AnalyticsManagerTest, LoggersAfterTheManagerAreInert) {
  { an::AnalyticsManager manager(Config()); }
  SendError();
  SendPageview();
  EXPECT_EQ(an::Analytics::Current(), nullptr);
  EXPECT_EQ(bi.RequestCount() + mp.RequestCount(), 0u);
}

TEST_F(AnalyticsManagerTest, A302IsNotFollowed) {
  // A live third collector is the redirect target, so a followed redirect would be counted there
  // instead of failing unnoticed. The single request at each original collector also rules out a
  // retry.
  CollectorService elsewhere;
  bi.SetAnswer(CollectorAnswer{302, elsewhere.BaseUrl() + "/submit/CRVN_APP", 0, false});
  mp.SetAnswer(CollectorAnswer{302, elsewhere.BaseUrl() + "/collect", 0, false});
  {
    an::AnalyticsManager manager(Config());
    SendError();
    SendPageview();
  }
  EXPECT_EQ(bi.RequestCount(), 1u);
  EXPECT_EQ(mp.RequestCount(), 1u);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(AnalyticsManagerTest, A500IsLoggedByTheResponseCallback) {
  bi.SetAnswer(CollectorAnswer{500, "", 0, false});
  analyticstest::LogCapture log;
  {
    an::AnalyticsManager manager(Config());
    // The manager's sinks do not log responses; a BI sink that does:
    auto messages = boost::make_shared<an::SinkRegistry>();
    an::InitializeProtobufSinkRegistry(bi.BaseUrl() + "/submit/CRVN_APP", messages);
    // Locals die in reverse order, so this sink is gone before the manager's destructor drains the
    // queue. A request still queued then has to keep alive whatever its response callback uses.
    an::SinkBI sink(messages);
    an::SinkFlags flags;
    flags.logResponses = true;
    sink.SetFlags(flags);
    sink.SetType("BootstrapperInstallReport");
    sink.Write(an::Field<std::string>{"step", "install-agent"});
    sink.Dispatch(manager.Processor());
  }
  // The collector records the message even though it answers 500, so delivery and the logged
  // status are checked separately.
  EXPECT_EQ(bi.Messages("CRVN.BI.BootstrapperInstallReport").size(), 1u);
  EXPECT_EQ(log.Count("Analytics response received. result_code=500, type=CRVN.BI.BootstrapperInstallReport, url=" +
                      bi.BaseUrl() + "/submit/CRVN_APP"),
            1u)
      << log.All();
}

TEST_F(AnalyticsManagerTest, SlowCollectorIsWaitedForWithinTheLimits) {
  // Each answer is delayed by 150, well under the fixture's total time-out of 5000, so both
  // messages are expected to get through one after the other.
  bi.SetAnswer(CollectorAnswer{200, "", 150, false});
  {
    an::AnalyticsManager manager(Config());
    SendError();
    SendError();
  }
  EXPECT_EQ(bi.Messages().size(), 2u);
}

TEST_F(AnalyticsManagerTest, NeverAnsweringCollectorEndsByItsTimeoutAndExitIsNotHeld) {
  // Replaces the fixture's limits before any request is made. The requests run one after the
  // other, so with a total of 300 ms each, the two take about 600 ms to give up.
  http::SetTimeouts({200, 300});
  bi.SetAnswer(CollectorAnswer{200, "", 0, true});
  mp.SetAnswer(CollectorAnswer{200, "", 0, true});
  an::AnalyticsConfig c = Config();
  // No drain cut-off within the wait for the destruction: only the
  // requests' own total time-out can end them.
  c.drainLimit = std::chrono::hours(1);
  analyticstest::LogCapture log;
  auto manager = std::make_unique<an::AnalyticsManager>(c);
  SendError();
  SendPageview();
  EXPECT_TRUE(analyticstest::Returns([&manager] { manager.reset(); }));
  // Both requests were made, and ended by the time-out, not by a drop.
  EXPECT_EQ(bi.RequestCount(), 1u);
  EXPECT_EQ(mp.RequestCount(), 1u);
  EXPECT_FALSE(log.Has("Dropped")) << log.All();
}

TEST_F(AnalyticsManagerTest, DeadCollectorDoesNotHoldExit) {
  std::string dead;
  {
    // Closing this scope shuts the collector down and leaves a URL that was valid but no longer
    // has a listener.
    CollectorService gone;
    dead = gone.BaseUrl();
  }
  an::AnalyticsConfig c = Config();
  c.biCollectorUrl = dead;
  c.mpCollectorUrl = dead;
  // No drain cut-off within the wait for the destruction: the requests
  // end by failing on their own.
  c.drainLimit = std::chrono::hours(1);
  analyticstest::LogCapture log;
  std::vector<int32_t> statuses;  // written on the analytics thread before it ends
  auto manager = std::make_unique<an::AnalyticsManager>(c);
  for (int i = 0; i < 5; ++i) SendError();
  // One more request to the dead collector on the manager's thread, behind
  // the five, that reports how it ended.
  boost::shared_ptr<http::Request> probe =
      manager->Processor()->CreateRequest(an::JoinUrl(dead, an::AnalyticsManager::kBIPath), http::kMethodPost);
  // The job holds the request by shared pointer, so it lives until it has run. The vector is held
  // by reference and is read only after the manager's destruction has returned, which makes a lock
  // unnecessary.
  manager->Processor()->Post([probe, &statuses] {
    probe->Execute(
        [&statuses](boost::shared_ptr<http::Response> r) { statuses.push_back(r ? r->GetResultCode() : -1); });
  });
  EXPECT_TRUE(analyticstest::Returns([&manager] { manager.reset(); }));
  // The line is logged for each attempt, even when the connection fails, so five of them show that
  // no queued message was skipped.
  EXPECT_EQ(log.Count("Analytics request sent. type=CRVN.BI.BootstrapperError"), 5u) << log.All();
  EXPECT_EQ(statuses, std::vector<int32_t>{0}) << "tried, and no reply";
  EXPECT_FALSE(log.Has("Dropped")) << log.All();
}

TEST(JoinUrlTest, Table) {
  EXPECT_EQ(an::JoinUrl("http://h:81", "/collect"), "http://h:81/collect");
  EXPECT_EQ(an::JoinUrl("https://h/", "/collect"), "https://h/collect");
  // An empty base has no trailing slash to remove, and the path comes back unchanged.
  EXPECT_EQ(an::JoinUrl("", "/collect"), "/collect");
}

TEST(CollectorServiceTest, RejectsWhatIsNotAMessageOrHit) {
  CollectorService c;
  // The cases are, in order, an unknown path with a known message type, a known path with an
  // unknown type, a known type whose body does not parse (each 0xff byte announces another that
  // never ends the number), and a hit that carries only its type.
  struct Case {
    std::string target, type, body;
  } cases[] = {
      {"/other", "CRVN.BI.BootstrapperError", ""},
      {"/submit/CRVN_APP", "CRVN.BI.Unknown", ""},
      {"/submit/CRVN_APP", "CRVN.BI.BootstrapperError", "\xff\xff\xff"},
      {"/collect", "", "t=pageview"},
  };
  for (const auto& k : cases) {
    http::HeaderMap headers;
    headers.emplace("ir-exchange", "BIAPI");
    // An empty type leaves the header out altogether, as in the hit case, instead of sending it
    // with an empty value.
    if (!k.type.empty()) headers.emplace("irrh-x-proto-message-type", k.type);
    auto [result, status] =
        http::PerformRequest(c.BaseUrl() + k.target, {}, "POST", headers, "", 0, 1,
                             reinterpret_cast<const uint8_t*>(k.body.data()), static_cast<uint32_t>(k.body.size()));
    // Result 0 means that the exchange itself completed, so the 400 checked next is the
    // collector's own answer and not a failed transfer.
    EXPECT_EQ(result, 0) << k.target;
    EXPECT_EQ(status, 400) << k.target << " " << k.type;
  }
  EXPECT_EQ(c.RejectedCount(), 4u);
  EXPECT_TRUE(c.Messages().empty());
  EXPECT_TRUE(c.Hits().empty());
  // Both "%20" and "+" decode to a space, the empty part between the two ampersands is skipped,
  // and "c" without an equals sign gets an empty value.
  EXPECT_EQ(CollectorService::DecodeHit("a=1&b=x%20y+z&&c"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y z"}, {"c", ""}}));
}

}  // namespace
