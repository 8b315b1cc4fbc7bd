// The system's proxy for real: libproxy reads the settings (here the proxy
// environment, see ProxyTestEnvironment.h), runs the auto-configuration
// script that a stand-in serves on 127.0.0.1, and measurement-protocol hits go
// through the stand-in proxy or straight to the stand-in collector as the
// answer says.  A script that fails or never comes gives no proxy, and the
// hit still goes out.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/SystemProxy.h"
#include "src/BootstrapperAnalytics/AnalyticsManager.h"
#include "src/BootstrapperAnalytics/Http.h"
#include "src/BootstrapperAnalytics/Logger.h"
#include "src/BootstrapperAnalytics/tests/AnalyticsTestSupport.h"
#include "src/BootstrapperAnalytics/tests/ProxyTestEnvironment.h"
#include "standins/collector/CollectorService.h"
#include "standins/proxy/CountingProxy.h"
#include "standins/proxy/ProxyScriptService.h"
#include "testsupport/TestSupport.h"

namespace an = cva::analytics;
namespace http = cva::analytics::http;
using analyticstest::LogCapture;
using analyticstest::ProxyEnv;
using kobstandin::CollectorService;
using kobstandin::CountingProxy;
using kobstandin::ProxyScriptService;

namespace {

// Gives each test a cleared proxy environment, a collector and a counting proxy, all freshly made,
// so hit and proxy counts start at zero.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs and restores the timeouts.
    ASSERT_NE(std::string(analyticstest::ProxyScriptRunner()), "")
        << "libproxy's script runner is not installed (scripts/install-deps)";
    // The third value limits the wait for a proxy lookup, in milliseconds. It is generous here
    // because a script has to be fetched and run.
    http::SetTimeouts({2000, 10000, 20000});
  }
  void TearDown() override {
    // The timeouts belong to the process and not to the fixture, so they are put back for whatever
    // test runs next.
    http::SetTimeouts(http::Timeouts{});
    // No lookup may outlive the test's environment.
    EXPECT_TRUE(kobtest::WaitFor([] { return Kobrinth::Platform::SystemProxyLookupsInFlight() == 0; }));
  }

  // The collector's address under the given host name ("localhost" or
  // "127.0.0.1"; both reach the stand-in).
  std::string Collector(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(collector.Port());
  }

  // One pageview hit to the measurement-protocol collector at `base`,
  // delivered before this returns.
  static void SendHit(const std::string& base) {
    // Locals are destroyed in reverse order, so the logger goes before the manager. Keep the
    // manager declared first, since callers check the collector as soon as this returns.
    an::AnalyticsConfig config;
    config.biCollectorUrl = base;
    config.mpCollectorUrl = base;
    config.mpTrackingId = "UA-TEST-1";
    config.mpHost = "corvane.test";
    an::AnalyticsManager manager(config);
    an::Context context;
    context.session_id = 7;
    context.version = "1.12.2.2598";
    context.locale = "enUS";
    context.region = "US";
    context.client_id = "uuid-proxy";
    an::Logger logger;
    logger.SetSinkType("GA").WriteType("pageview");
    logger.WriteString({"pageview", "/setup-start/"}).WriteContext(context);
  }

  // An empty list means a direct connection, but a failed lookup gives the same result. Tests that
  // need to tell them apart look at the log.
  static std::vector<std::string> Proxies(const std::string& url) {
    std::vector<std::string> proxies;
    http::GetSystemProxy(url, proxies);
    return proxies;
  }

  // Declared first and so destroyed last: the caller's proxy variables come back after both
  // servers are gone and after TearDown has waited for open lookups.
  ProxyEnv env;
  CollectorService collector;
  CountingProxy proxy;
};

TEST_F(SystemProxyTest, ScriptSendsOneHostThroughTheProxyAndTheOtherStraight) {
  ProxyScriptService scripts;
  scripts.SetAnswer("localhost", "PROXY " + proxy.Address());
  // The "pac+" prefix tells libproxy that the address is an auto-configuration script and not a
  // proxy.
  env.Set("http_proxy", "pac+" + scripts.ScriptUrl());

  // The third row returns to the first host, which would expose an answer remembered for the
  // previous host and reused for another.
  struct Case {
    const char* host;
    bool throughProxy;
  } cases[] = {{"localhost", true}, {"127.0.0.1", false}, {"localhost", true}};
  size_t hits = 0, passed = 0;
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    if (c.throughProxy) {
      expected.push_back(proxy.Address());
    }
    EXPECT_EQ(Proxies(Collector(c.host) + "/collect"), expected) << c.host;

    SendHit(Collector(c.host));
    // The counts add up over the rows: after the last one the collector has 3 hits and the proxy
    // has passed 2.
    ASSERT_EQ(collector.Hits().size(), ++hits) << c.host << ": " << collector.RejectedCount();
    EXPECT_EQ(collector.Hits().back().Param("dp"), "/setup-start/");
    if (c.throughProxy) {
      ++passed;
    }
    ASSERT_EQ(proxy.Count(), passed) << c.host;
    if (c.throughProxy) {
      EXPECT_EQ(proxy.Targets().back(), Collector(c.host) + "/collect");
    }
  }
  EXPECT_EQ(proxy.RejectedCount(), 0u);
  EXPECT_EQ(scripts.RejectedCount(), 0u);
  // A lower bound is enough, because libproxy may keep the script between lookups.
  EXPECT_GE(scripts.FetchCount(), 1u);
}

// The first entry decides. A proxy before DIRECT is used, DIRECT first means no proxy whatever
// follows, and a leading SOCKS entry also gives none. A proxy without a port gets 8080, and a host
// the script has no answer for goes direct.
TEST_F(SystemProxyTest, ScriptAnswersAreWalkedInOrder) {
  ProxyScriptService scripts;
  scripts.SetAnswer("a.example", "PROXY p.example:3128; DIRECT");
  scripts.SetAnswer("b.example", "DIRECT; PROXY p.example:3128");
  scripts.SetAnswer("c.example", "SOCKS s.example:1080; PROXY p.example:3128");
  scripts.SetAnswer("d.example", "PROXY p.example");
  env.Set("http_proxy", "pac+" + scripts.ScriptUrl());
  struct Case {
    const char* url;
    std::vector<std::string> proxies;
  } cases[] = {
      {"http://a.example/x", {"p.example:3128"}}, {"http://b.example/x", {}}, {"http://c.example/x", {}},
      {"http://d.example/x", {"p.example:8080"}}, {"http://e.example/x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Proxies(c.url), c.proxies) << c.url;
  }
}

TEST_F(SystemProxyTest, EnvironmentProxyCarriesTheHitUnlessTheHostIsExcluded) {
  struct Case {
    const char* name;
    const char* noProxy;
    bool throughProxy;
  } cases[] = {
      {"proxy for every host", nullptr, true},
      {"host excluded", "127.0.0.1", false},
      {"other host excluded", "elsewhere.example", true},
  };
  size_t hits = 0, passed = 0;
  for (const auto& c : cases) {
    // Nested inside the fixture's own environment, which is already clear, so leaving the row
    // removes both variables again. Otherwise no_proxy from the second row would reach the third.
    ProxyEnv scoped;
    scoped.Set("http_proxy", "http://" + proxy.Address());
    if (c.noProxy) {
      scoped.Set("no_proxy", c.noProxy);
    }
    SendHit(Collector("127.0.0.1"));
    ASSERT_EQ(collector.Hits().size(), ++hits) << c.name;
    passed += c.throughProxy ? 1 : 0;
    EXPECT_EQ(proxy.Count(), passed) << c.name;
  }
}

TEST_F(SystemProxyTest, ScriptThatFailsGivesNoProxyAndTheHitStillGoesOut) {
  struct Case {
    const char* name;
    ProxyScriptService::Mode mode;
    bool logged;  // the lookup itself fails (otherwise libproxy answers direct)
  } cases[] = {
      {"script does not parse", ProxyScriptService::Mode::Broken, true},
      {"script throws", ProxyScriptService::Mode::Throwing, false},
      {"script missing", ProxyScriptService::Mode::Missing, false},
  };
  size_t hits = 0;
  for (const auto& c : cases) {
    // A server of its own per case: libproxy keeps a script it fetched
    // for as long as the settings name the same address.
    ProxyScriptService scripts;
    // The script is told to name the proxy in each row, so a proxy count of zero shows that the
    // failure took effect and not that the script chose a direct route.
    scripts.SetAnswer("localhost", "PROXY " + proxy.Address());
    scripts.SetMode(c.mode);
    ProxyEnv scoped;
    scoped.Set("http_proxy", "pac+" + scripts.ScriptUrl());
    LogCapture log;

    EXPECT_EQ(Proxies(Collector("localhost") + "/collect"), std::vector<std::string>{}) << c.name;
    SendHit(Collector("localhost"));
    ASSERT_EQ(collector.Hits().size(), ++hits) << c.name;
    EXPECT_EQ(proxy.Count(), 0u) << c.name;
    EXPECT_GE(scripts.FetchCount(), 1u) << c.name;
    // Compared in both directions: the script that does not parse must log, and the other two must
    // not.
    EXPECT_EQ(log.Has("Error finding proxy: "), c.logged) << c.name << "\n" << log.All();
  }
}

TEST_F(SystemProxyTest, ScriptThatNeverComesTimesOutAndTheHitStillGoesOut) {
  // Just the lookup limit is shortened. The other two stay as in SetUp, so the hit itself has its
  // normal time to go out.
  http::SetTimeouts({2000, 10000, 300});
  ProxyScriptService scripts;
  scripts.SetAnswer("localhost", "PROXY " + proxy.Address());
  scripts.SetMode(ProxyScriptService::Mode::Silent);
  env.Set("http_proxy", "pac+" + scripts.ScriptUrl());
  LogCapture log;

  EXPECT_EQ(Proxies(Collector("localhost") + "/collect"), std::vector<std::string>{});
  EXPECT_TRUE(log.Has("Error finding proxy: no answer from the system's proxy settings within 300 ms")) << log.All();
  SendHit(Collector("localhost"));
  ASSERT_EQ(collector.Hits().size(), 1u);
  EXPECT_EQ(proxy.Count(), 0u);
  // The stalled lookup is still waiting for the script; it ends once the
  // server goes away, and later lookups are answered again.
  EXPECT_GE(Kobrinth::Platform::SystemProxyLookupsInFlight(), 1u);
  // Stopping the server releases the stalled lookups. Without it TearDown would also find them in
  // flight.
  scripts.Stop();
  EXPECT_TRUE(kobtest::WaitFor([] { return Kobrinth::Platform::SystemProxyLookupsInFlight() == 0; }));
  // The long limit returns first, so that the next lookup is not cut off after 300 ms. The plain
  // proxy address then replaces the script's in the same variable.
  http::SetTimeouts({2000, 10000, 20000});
  env.Set("http_proxy", "http://" + proxy.Address());
  EXPECT_EQ(Proxies(Collector("localhost") + "/collect"), std::vector<std::string>{proxy.Address()});
}

// Calls the platform layer directly and without the fixture, so it needs neither servers nor the
// script runner.
TEST(SystemProxyLookupTest, AnswersLibproxysList) {
  ProxyEnv env;
  namespace platform = Kobrinth::Platform;
  env.Set("http_proxy", "http://u:p@h.example:3128");
  // A limit of 0 still yields an answer, so zero does not mean giving up at once. The user and
  // password stay in the returned address.
  platform::SystemProxyAnswer a = platform::LookUpSystemProxies("http://a.example/", 0);
  EXPECT_EQ(a.status, platform::SystemProxyAnswer::Status::Answered);
  EXPECT_EQ(a.proxies, std::vector<std::string>{"http://u:p@h.example:3128"});
  env.Set("no_proxy", "a.example");
  a = platform::LookUpSystemProxies("http://a.example/", 5000);
  EXPECT_EQ(a.status, platform::SystemProxyAnswer::Status::Answered);
  // The direct entry is kept at this level, while the fixture's Proxies reports a direct route as
  // an empty list.
  EXPECT_EQ(a.proxies, std::vector<std::string>{"direct://"});
}

}  // namespace
