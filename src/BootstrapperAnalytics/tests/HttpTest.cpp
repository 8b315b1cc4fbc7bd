// The analytics HTTP layer against the scriptable stand-in server: what goes
// on the wire, redirects, statuses, time-outs, URL escaping and the proxy
// lookup from the proxy environment (as the system's settings give it; the
// auto-configuration script and the stand-in proxy are in SystemProxyTest).

#include "src/BootstrapperAnalytics/Http.h"

#include <optional>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "src/BootstrapperAnalytics/tests/AnalyticsTestSupport.h"
#include "src/BootstrapperAnalytics/tests/ProxyTestEnvironment.h"
#include "standins/httpserver/HttpServer.h"

namespace http = cva::analytics::http;
using kobstandin::HttpServer;
using kobstandin::Respond;
using kobstandin::ScriptedResponse;

namespace {

using analyticstest::ProxyEnv;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { http::SetTimeouts({2000, 5000}); }
  void TearDown() override { http::SetTimeouts(http::Timeouts{}); }

  // Executes the request and answers the status the callback received.
  static std::optional<int32_t> Run(http::Request& request) {
    std::optional<int32_t> status;
    request.Execute([&](boost::shared_ptr<http::Response> r) { status = r->GetResultCode(); });
    return status;
  }

  ProxyEnv env_;
  HttpServer server_;
};

TEST_F(HttpTest, PostSendsBodyContentTypeAndDefaultUserAgent) {
  server_.Enqueue(Respond(200));
  http::AnalyticsRequest request(server_.Url("/collect"), http::kMethodPost);
  const uint8_t body[10] = {'0', '1', 0, 3, 0xff, 'x', '\r', '\n', 'y', 'z'};
  request.Prepare();
  request.SetBody(body, sizeof body);
  EXPECT_EQ(Run(request), 200);

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/collect");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Bootstrapper/1.12.2.2598");
  EXPECT_EQ(requests[0].body, std::string(reinterpret_cast<const char*>(body), sizeof body));
  EXPECT_EQ(server_.UnexpectedCount(), 0u);
}

TEST_F(HttpTest, SetBodyTwiceKeepsTheSecondBodyAndAddsTheTypeTwice) {
  server_.Enqueue(Respond(204));
  http::AnalyticsRequest request(server_.Url("/"), http::kMethodPost);
  const uint8_t first[] = {'a', 'b', 'c', 'd'};
  const uint8_t second[] = {'x', 'y'};
  request.SetBody(first, sizeof first);
  request.SetBody(second, sizeof second);
  EXPECT_EQ(request.BodySize(), 2u);
  EXPECT_EQ(request.Headers().count("Content-Type"), 2u);
  EXPECT_EQ(Run(request), 204);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "xy");
  EXPECT_EQ(requests[0].HeaderCount("Content-Type"), 2u);
}

TEST_F(HttpTest, MethodNumbersAndRepeatedHeaders) {
  EXPECT_EQ(http::AnalyticsRequest("http://x/", 0).Method(), "GET");
  EXPECT_EQ(http::AnalyticsRequest("http://x/", 1).Method(), "POST");
  EXPECT_EQ(http::AnalyticsRequest("http://x/", 7).Method(), "Unknown HTTP Request");

  server_.Enqueue(Respond(200));
  http::AnalyticsRequest request(server_.Url("/g?v=1"), http::kMethodGet);
  request.AddHeader("X-Thing", "one");
  request.AddHeader("X-Thing", "two");
  EXPECT_EQ(Run(request), 200);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/g?v=1");
  EXPECT_EQ(requests[0].HeaderCount("X-Thing"), 2u);
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(HttpTest, AnalyticsRequestDoesNotFollowA302) {
  server_.Enqueue(Respond(302, "", {{"Location", server_.Url("/elsewhere")}}));
  http::AnalyticsRequest request(server_.Url("/collect"), http::kMethodPost);
  request.DisableRedirects();
  const uint8_t body[] = {'h', 'i'};
  request.SetBody(body, sizeof body);
  EXPECT_EQ(Run(request), 302);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(HttpTest, ErrorStatusIsASuccessfulTransfer) {
  server_.Enqueue(Respond(500, "broken"));
  auto [result, status] = http::PerformRequest(server_.Url("/"), {}, "GET", {}, "", 0, 1, nullptr, 0);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 500);
}

TEST_F(HttpTest, RedirectsAreFollowedUpToTheLimit) {
  for (int i = 0; i < 5; ++i) {
    server_.Enqueue(Respond(302, "", {{"Location", server_.Url("/r" + std::to_string(i))}}));
  }
  server_.Enqueue(Respond(204));
  auto [result, status] = http::PerformRequest(server_.Url("/geoip"), {}, "GET", {}, "", 5, 1, nullptr, 0);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 204);
  EXPECT_EQ(server_.RequestCount(), 6u);

  // A sixth redirect is one too many.
  for (int i = 0; i < 6; ++i) {
    server_.Enqueue(Respond(302, "", {{"Location", server_.Url("/s" + std::to_string(i))}}));
  }
  auto [result2, status2] = http::PerformRequest(server_.Url("/geoip"), {}, "GET", {}, "", 5, 1, nullptr, 0);
  EXPECT_EQ(result2, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(status2, 302);
}

TEST_F(HttpTest, ZeroAttemptsContactsNothing) {
  auto [result, status] = http::PerformRequest(server_.Url("/"), {}, "GET", {}, "", 0, 0, nullptr, 0);
  EXPECT_EQ(result, http::kNotTried);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpTest, AttemptsStopAtTheFirstReply) {
  server_.Enqueue([] {
    ScriptedResponse r;
    r.dropBeforeResponse = true;
    return r;
  }());
  server_.Enqueue(Respond(200));
  server_.Enqueue(Respond(200));
  auto [result, status] = http::PerformRequest(server_.Url("/"), {}, "GET", {}, "", 0, 3, nullptr, 0);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(HttpTest, ConfigureRunsAfterTheOtherOptionsAndCustomAgentIsSent) {
  server_.Enqueue(Respond(200));
  server_.Enqueue(Respond(200));
  http::PerformRequest(server_.Url("/"), {}, "GET", {}, "Custom/1", 0, 1, nullptr, 0);
  bool called = false;
  http::PerformRequest(
      server_.Url("/"),
      [&](CURL* h) {
        called = true;
        curl_easy_setopt(h, CURLOPT_USERAGENT, "FromConfigure/2");
      },
      "GET", {}, "", 0, 1, nullptr, 0);
  EXPECT_TRUE(called);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "Custom/1");
  EXPECT_EQ(requests[1].Header("User-Agent"), "FromConfigure/2");
}

TEST_F(HttpTest, SilentServerEndsByTheTotalTimeout) {
  http::SetTimeouts({200, 300});
  ScriptedResponse silent;
  silent.silent = true;
  server_.Enqueue(silent);
  http::AnalyticsRequest request(server_.Url("/collect"), http::kMethodGet);
  EXPECT_EQ(Run(request), 0);

  server_.Enqueue(silent);
  auto [result, status] = http::PerformRequest(server_.Url("/"), {}, "GET", {}, "", 0, 1, nullptr, 0);
  EXPECT_EQ(result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(status, 0);
}

TEST_F(HttpTest, DeadServerGivesTransferErrorAndStatusZero) {
  std::string url;
  {
    HttpServer gone;
    url = gone.Url("/");
  }
  auto [result, status] = http::PerformRequest(url, {}, "GET", {}, "", 0, 1, nullptr, 0);
  EXPECT_EQ(result, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(status, 0);
  http::AnalyticsRequest request(url, http::kMethodPost);
  EXPECT_EQ(Run(request), 0);
}

TEST_F(HttpTest, EmptyCallbackIsAllowed) {
  server_.Enqueue(Respond(200));
  http::AnalyticsRequest request(server_.Url("/"), http::kMethodGet);
  request.Execute({});
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// A GET of a made-up collector that only the stand-in, playing the proxy,
// can answer; `requests` is what the stand-in received (one request).
void GetThroughTheProxy(HttpServer& server, std::vector<kobstandin::RecordedRequest>& requests) {
  server.Enqueue(Respond(204));
  auto [result, status] =
      http::PerformRequest("http://collector.example.invalid/geoip", {}, "GET", {}, "", 0, 1, nullptr, 0);
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(status, 204);
  requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
}

TEST_F(HttpTest, ProxyFromTheEnvironmentIsUsed) {
  // The stand-in plays the proxy: it receives the absolute URL.
  env_.Set("http_proxy", ("http://127.0.0.1:" + std::to_string(server_.Port())).c_str());
  std::vector<kobstandin::RecordedRequest> requests;
  ASSERT_NO_FATAL_FAILURE(GetThroughTheProxy(server_, requests));
  EXPECT_EQ(requests[0].target, "http://collector.example.invalid/geoip");
}

TEST_F(HttpTest, ProxyCredentialsFromTheEnvironmentAreSent) {
  env_.Set("http_proxy", ("http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(server_.Port())).c_str());
  std::vector<std::string> proxies;
  std::string user, password;
  ASSERT_TRUE(http::GetSystemProxy("http://collector.example.invalid/", proxies, user, password));
  EXPECT_EQ(proxies, std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.Port())});
  EXPECT_EQ(user, "us@er");
  EXPECT_EQ(password, "p:ss");

  std::vector<kobstandin::RecordedRequest> requests;
  ASSERT_NO_FATAL_FAILURE(GetThroughTheProxy(server_, requests));
  EXPECT_EQ(requests[0].Header("Proxy-Authorization"), "Basic dXNAZXI6cDpzcw==");  // us@er:p:ss
}

TEST(UrlEscapeTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a/b c~d", "a%2Fb%20c~d"},
      {"/APP/bootstrapper", "%2FAPP%2Fbootstrapper"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a&b=c+d%", "a%26b%3Dc%2Bd%25"},
      {std::string("\x00\xff\xe9", 3), "%00%FF%E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::UrlEscape(c.in), c.out) << c.in;
  }
}

using Type = http::ProxyEntry::Type;

http::ProxyEntry Entry(Type type, std::string host = "", std::string port = "") {
  http::ProxyEntry e;
  e.type = type;
  e.host = std::move(host);
  e.port = std::move(port);
  return e;
}

TEST(SelectProxyTest, Table) {
  struct Case {
    const char* name;
    std::vector<http::ProxyEntry> list;
    bool found;
    std::string proxy;
  } cases[] = {
      {"http with port", {Entry(Type::HTTP, "H", "3128")}, true, "H:3128"},
      {"http without port", {Entry(Type::HTTP, "H")}, true, "H:8080"},
      {"port not a number", {Entry(Type::HTTPS, "H", "31x8")}, true, "H:8080"},
      {"ipv6 host", {Entry(Type::HTTP, "::1", "3128")}, true, "[::1]:3128"},
      {"direct wins", {Entry(Type::None), Entry(Type::HTTP, "H", "3128")}, false, ""},
      {"socks first", {Entry(Type::SOCKS, "S", "1080"), Entry(Type::HTTP, "H")}, false, ""},
      {"ftp first", {Entry(Type::FTP, "F", "21"), Entry(Type::HTTP, "H")}, false, ""},
      {"unknown skipped", {Entry(Type::Other, "O"), Entry(Type::HTTP, "H", "1")}, true, "H:1"},
      {"script not evaluated", {Entry(Type::AutoConfigurationURL), Entry(Type::HTTP, "H")}, false, ""},
      {"no host", {Entry(Type::HTTP, "", "3128")}, false, ""},
      {"empty list", {}, false, ""},
  };
  for (const auto& c : cases) {
    std::string proxy;
    EXPECT_EQ(http::SelectProxy("http://a/", c.list, proxy), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(proxy, c.proxy) << c.name;
    }
  }
}

// The system's lookup runs the scripts its settings name; a list that still
// names one gives no proxy, and says so.
TEST(SelectProxyTest, AScriptLeftInTheListGivesNoProxyAndIsLogged) {
  analyticstest::LogCapture log;
  http::ProxyEntry script = Entry(Type::AutoConfigurationURL);
  script.scriptUrl = "http://pac.example/proxy.pac";
  std::string proxy;
  EXPECT_FALSE(http::SelectProxy("http://a.example/collect?cid=secret", {script, Entry(Type::HTTP, "H")}, proxy));
  EXPECT_EQ(log.Count("Error finding proxy: the proxy script http://pac.example/proxy.pac was not run"), 1u)
      << log.All();
  EXPECT_FALSE(log.Has("secret")) << log.All();
}

TEST(GetSystemProxyTest, EnvironmentTable) {
  // The environment as the system's proxy settings read it (libproxy):
  // http_proxy or HTTP_PROXY for every scheme, https_proxy/HTTPS_PROXY
  // first for https URLs; all_proxy is not one of its variables; no_proxy
  // names hosts and domains (no "*"); a bare host name without scheme or
  // port is not read as a proxy.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
    bool found;
    std::string proxy;
  } cases[] = {
      {"nothing set", {}, "http://a.example/", false, ""},
      {"http_proxy", {{"http_proxy", "http://p.example:3128"}}, "http://a.example/x", true, "p.example:3128"},
      {"no scheme", {{"http_proxy", "p.example:3128"}}, "http://a.example/", true, "p.example:3128"},
      {"no port", {{"http_proxy", "http://p.example"}}, "http://a.example/", true, "p.example:8080"},
      {"neither scheme nor port", {{"http_proxy", "p.example"}}, "http://a.example/", false, ""},
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "http://p.example:3128"}}, "http://a.example/", true, "p.example:3128"},
      {"https URL", {{"HTTPS_PROXY", "http://s.example:8443"}}, "https://a.example/", true, "s.example:8443"},
      {"https_proxy first for https",
       {{"https_proxy", "http://s.example:1"}, {"http_proxy", "http://p.example:2"}},
       "https://a.example/",
       true,
       "s.example:1"},
      {"http_proxy also for https", {{"http_proxy", "http://p.example:1"}}, "https://a.example/", true, "p.example:1"},
      {"all_proxy not read", {{"ALL_PROXY", "http://all.example:9"}}, "https://a.example/", false, ""},
      {"socks proxy", {{"http_proxy", "socks5://s.example:1080"}}, "http://a.example/", false, ""},
      {"ftp proxy", {{"http_proxy", "ftp://f.example:21"}}, "http://a.example/", false, ""},
      {"https proxy", {{"http_proxy", "https://s.example:8443"}}, "http://a.example/", true, "s.example:8443"},
      {"no_proxy host", {{"http_proxy", "p:1"}, {"no_proxy", "a.example"}}, "http://a.example/", false, ""},
      {"no_proxy domain", {{"http_proxy", "p:1"}, {"no_proxy", "x.org, .example"}}, "http://b.a.example/", false, ""},
      {"no_proxy not a suffix", {{"http_proxy", "p:1"}, {"no_proxy", "ample"}}, "http://example/", true, "p:1"},
      {"no_proxy with port", {{"http_proxy", "p:1"}, {"no_proxy", "a.example:80"}}, "http://A.EXAMPLE/", false, ""},
      {"empty url", {{"http_proxy", "p:1"}}, "", false, ""},
      {"unparsable url", {{"http_proxy", "p:1"}}, "::not a url", false, ""},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    for (const auto& [n, v] : c.env) {
      env.Set(n, v);
    }
    std::vector<std::string> proxies = {"stale"};
    EXPECT_EQ(http::GetSystemProxy(c.url, proxies), c.found) << c.name;
    if (c.found) {
      ASSERT_EQ(proxies.size(), 1u) << c.name;
      EXPECT_EQ(proxies[0], c.proxy) << c.name;
    } else {
      EXPECT_TRUE(proxies.empty()) << c.name;
    }
  }
}

}  // namespace
