// The curl layer on its own: outcome classes, the order of handler calls,
// redirects and idle time-outs.

#include "platform/Http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "standins/httpserver/HttpServer.h"

using namespace Kobrinth::Platform;
using kobstandin::HttpServer;
using kobstandin::Respond;

namespace {

// Drives the curl layer against a local HttpServer that plays back queued responses, with Recorder
// noting each handler call and what it brought. The mutex guards the recorder because callbacks
// may come from another thread. Tests using HttpPerform read the recorder once that call returns;
// the test using HttpStartAsync must first call Wait, which blocks until OnHttpDone has set done.
// Tests without a server check the URL helpers directly.
struct Recorder : HttpHandler {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  HttpResponseInfo response;
  std::string body;
  HttpOutcome outcome;
  bool done = false;
  // Set before the transfer starts; OnHttpResponse then returns false, which asks the transfer to
  // stop.
  bool stopAtResponse = false;

  bool OnHttpResponse(const HttpResponseInfo& r) override {
    std::lock_guard<std::mutex> l(m);
    calls.push_back("response");
    response = r;
    return !stopAtResponse;
  }
  void OnHttpRedirect(int32_t status) override {
    std::lock_guard<std::mutex> l(m);
    calls.push_back("redirect " + std::to_string(status));
  }
  bool OnHttpData(const uint8_t* d, size_t n) override {
    std::lock_guard<std::mutex> l(m);
    // A body may arrive in several pieces. Consecutive pieces are noted as one "data", so the
    // expected call lists do not depend on how it was split, while body still collects each piece.
    if (calls.empty() || calls.back() != "data") calls.push_back("data");
    body.append(reinterpret_cast<const char*>(d), n);
    return true;
  }
  void OnHttpDone(const HttpOutcome& o) override {
    std::lock_guard<std::mutex> l(m);
    calls.push_back("done");
    outcome = o;
    done = true;
    // Notified while the mutex is held, so the waiting thread cannot leave Wait, and perhaps
    // destroy the recorder, before this call has returned.
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    // The condition covers a transfer that finished before the wait began, as well as a wake-up
    // without cause.
    cv.wait(l, [this] { return done; });
  }
};

}  // namespace

TEST(Http, SyncDeliversResponseDataThenDone) {
  HttpServer server;
  server.Enqueue(Respond(200, "hello", {{"X-Test", "1"}}));
  HttpRequestSpec spec;
  spec.url = server.Url("/a");
  Recorder r;
  HttpOutcome o = HttpPerform(spec, r);
  EXPECT_EQ(o.curlCode, 0);
  EXPECT_EQ(o.errorClass, HttpErrorClass::None);
  EXPECT_TRUE(o.requestSent);
  EXPECT_EQ((std::vector<std::string>{"response", "data", "done"}), r.calls);
  EXPECT_TRUE(r.response.isHttp);
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.body, "hello");
  bool found = false;
  // The server may send headers of its own, so the list is searched instead of compared whole.
  for (auto& h : r.response.headers) found |= h.name == "X-Test" && h.value == "1";
  EXPECT_TRUE(found);
}

TEST(Http, RedirectIsFollowedAndOnlyTheFinalResponseIsReported) {
  HttpServer server;
  server.Enqueue(Respond(302, "moved", {{"Location", server.Url("/b")}}));
  server.Enqueue(Respond(200, "final"));
  HttpRequestSpec spec;
  spec.url = server.Url("/a");
  Recorder r;
  HttpPerform(spec, r);
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.body, "final");
  // Both requests reached the server, yet the handler gets just one response and the body "final";
  // the 302's own body is not passed on.
  EXPECT_EQ(server.RequestCount(), 2u);
  // The followed redirect is seen before the final response and its body.
  ASSERT_GE(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[0], "redirect 302");
  EXPECT_EQ(r.calls[1], "response");
  EXPECT_EQ(r.calls[2], "data");
}

TEST(Http, RedirectToAnotherSchemeFails) {
  HttpServer server;
  server.Enqueue(Respond(302, "", {{"Location", "file:///etc/passwd"}}));
  HttpRequestSpec spec;
  spec.url = server.Url("/a");
  Recorder r;
  HttpOutcome o = HttpPerform(spec, r);
  // The redirect is an error here, not a final response, and nothing from the named file may reach
  // the handler.
  EXPECT_NE(o.curlCode, 0);
  EXPECT_TRUE(r.body.empty());
}

TEST(Http, NoRedirectWhenNotFollowing) {
  HttpServer server;
  server.Enqueue(Respond(302, "", {{"Location", server.Url("/b")}}));
  HttpRequestSpec spec;
  spec.url = server.Url("/a");
  // With following off, the 302 itself is the final response and the second address is never
  // requested.
  spec.followRedirects = false;
  Recorder r;
  HttpPerform(spec, r);
  EXPECT_EQ(r.response.status, 302);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(Http, NothingListeningIsARefusedConnectionNeverSent) {
  uint16_t port;
  {
    HttpServer gone;
    // The server is destroyed at the end of this block, which leaves a port number where nothing
    // is listening.
    port = gone.Port();
  }
  HttpRequestSpec spec;
  spec.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Recorder r;
  HttpOutcome o = HttpPerform(spec, r);
  EXPECT_EQ(o.errorClass, HttpErrorClass::Failed);
  EXPECT_FALSE(o.requestSent);
  // OnHttpDone is called even when no connection was made, with no response before it.
  EXPECT_EQ((std::vector<std::string>{"done"}), r.calls);
}

TEST(Http, SilentPeerEndsInAnIdleTimeOut) {
  HttpServer server;
  kobstandin::ScriptedResponse silent;
  silent.silent = true;
  server.Enqueue(silent);
  HttpRequestSpec spec;
  spec.url = server.Url("/");
  // A short limit in milliseconds keeps the test quick. The request does go out, which sets this
  // case apart from a refused connection.
  spec.idleTimeoutMs = 150;
  Recorder r;
  HttpOutcome o = HttpPerform(spec, r);
  EXPECT_EQ(o.errorClass, HttpErrorClass::TimedOut);
  EXPECT_TRUE(o.requestSent);
}

TEST(Http, DroppedConnectionIsNotConnected) {
  HttpServer server;
  kobstandin::ScriptedResponse drop = Respond(200, std::string(1000, 'x'));
  // The peer closes after 10 of the 1000 body bytes, so the transfer ends in the middle of the
  // body.
  drop.dropAfterBodyBytes = 10;
  server.Enqueue(drop);
  HttpRequestSpec spec;
  spec.url = server.Url("/");
  Recorder r;
  HttpOutcome o = HttpPerform(spec, r);
  EXPECT_EQ(o.errorClass, HttpErrorClass::NotConnected);
}

TEST(Http, AsyncRunsOnTheConnectionThreadAndStopsWhenAsked) {
  HttpServer server;
  server.Enqueue(Respond(200, "abc"));
  HttpRequestSpec spec;
  spec.url = server.Url("/");
  Recorder r;
  r.stopAtResponse = true;
  // The transfer works on this recorder after the call has returned, so it must stay alive until
  // Wait has seen the end.
  ASSERT_TRUE(HttpStartAsync(spec, &r));
  r.Wait();
  EXPECT_TRUE(r.outcome.stoppedByHandler);
  // The body "abc" is never handed over, because the handler declined at the response; OnHttpDone
  // still follows.
  EXPECT_EQ((std::vector<std::string>{"response", "done"}), r.calls);
  EXPECT_EQ(HttpConnectionThreadStarts(), 1);
}

TEST(Http, EscapeKeepsReservedCharactersAndEscapesTheRest) {
  // The space becomes %20 and the two bytes C3 A9 become %C3%A9. The existing %41 stays as it is
  // and does not turn into %2541.
  EXPECT_EQ(HttpEscapeUrl("http://h/a b?x=%41&y=\xC3\xA9"), "http://h/a%20b?x=%41&y=%C3%A9");
  EXPECT_TRUE(HttpIsValidUrl("http://127.0.0.1:1/x"));
  EXPECT_FALSE(HttpIsValidUrl("not a url"));
}

// Which redirects a transfer that stays on its host may follow.
TEST(Http, RedirectStaysOnHostTable) {
  struct Case {
    const char* from;
    const char* location;
    bool stays;
  };
  // The host name alone is compared, without regard to case or port. Two further rules show in the
  // rows: going from https to http is refused even on the same host, and a longer name that merely
  // begins with the same text is a different host. An address that cannot be parsed gives false.
  const Case cases[] = {
      {"http://patch.example/q", "/other", true},
      {"http://patch.example/q", "other?x=1", true},
      {"http://patch.example:80/q", "http://PATCH.example:8080/q", true},
      {"http://patch.example/q", "https://patch.example/q", true},
      {"https://patch.example/q", "https://patch.example:444/q", true},
      {"https://patch.example/q", "http://patch.example/q", false},
      {"http://patch.example/q", "http://evil.example/q", false},
      {"http://patch.example/q", "//evil.example/q", false},
      {"http://patch.example/q", "http://patch.example.evil.example/q", false},
      {"http://patch.example/q", "ftp://patch.example/q", true},  // the scheme list refuses it
      {"not a url", "/q", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HttpRedirectStaysOnHost(c.from, c.location), c.stays) << c.from << " -> " << c.location;
}

// A refused redirect is not followed: its response is the final one and the
// transfer counts as complete.
TEST(Http, ARedirectToAnotherHostIsNotFollowedWhenTheTransferStaysOnItsHost) {
  HttpServer server;
  // "localhost" leads to the same server, but the test expects it to count as another host: names
  // are compared, not where they lead.
  server.Enqueue(Respond(302, "moved", {{"Location", "http://localhost:" + std::to_string(server.Port()) + "/b"}}));
  server.Enqueue(Respond(302, "moved", {{"Location", server.Url("/b")}}));
  server.Enqueue(Respond(200, "final"));
  HttpRequestSpec spec;
  spec.url = server.Url("/a");
  spec.redirectsStayOnHost = true;
  Recorder refused;
  HttpOutcome o = HttpPerform(spec, refused);
  EXPECT_EQ(o.errorClass, HttpErrorClass::None);
  EXPECT_EQ(refused.response.status, 302);
  // The response is reported with its status, but its body "moved" is not delivered.
  EXPECT_TRUE(refused.body.empty());
  EXPECT_EQ(server.RequestCount(), 1u);
  Recorder followed;
  HttpPerform(spec, followed);
  EXPECT_EQ(followed.response.status, 200);
  EXPECT_EQ(followed.body, "final");
  // One request from the refused transfer plus two from the followed one, which used up the
  // remaining queued responses.
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(Http, TheConnectionCheckSeesBothEndsAndCanRefuseBeforeAnythingIsSent) {
  HttpServer server;
  server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "hello"); });
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    HttpRequestSpec spec;
    spec.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/x";
    std::vector<HttpConnection> seen;
    // The lambda refers to seen and accept by reference; both outlive the synchronous call below.
    spec.checkConnection = [&](const HttpConnection& connection) {
      seen.push_back(connection);
      return accept;
    };
    // Both rounds share one server, so the count is compared with its value at the start of the
    // round.
    const size_t before = server.RequestCount();
    Recorder r;
    HttpOutcome o = HttpPerform(spec, r);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].peerAddress, "127.0.0.1");
    EXPECT_EQ(seen[0].peerPort, server.Port());
    EXPECT_EQ(seen[0].localAddress, "127.0.0.1");
    // The system picks the local port, so it can only be checked for being set.
    EXPECT_NE(seen[0].localPort, 0);
    if (accept) {
      EXPECT_EQ(o.curlCode, 0);
      EXPECT_EQ(r.body, "hello");
      EXPECT_EQ(server.RequestCount(), before + 1);
    } else {
      EXPECT_NE(o.curlCode, 0);
      EXPECT_FALSE(o.requestSent);
      // A refusal by the check is reported in the same way as a handler that asked to stop.
      EXPECT_TRUE(o.stoppedByHandler);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(server.RequestCount(), before);
    }
  }
}
