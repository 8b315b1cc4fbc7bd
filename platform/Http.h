#pragma once
// HTTP transfers over libcurl, behind a small interface of our own so that
// nothing outside platform/ includes curl.
//
// One transfer is described by an HttpRequestSpec and reports to an
// HttpHandler.  HttpPerform runs it on the calling thread (a curl easy
// handle; blocks until the transfer ends).  HttpStartAsync hands it to the
// process-wide connection thread, which runs every asynchronous transfer in
// one curl multi loop; the handler is then called on that thread.
//
// For every transfer the handler sees, in this order: at most one
// OnHttpResponse (the final response's status line and header fields, after
// any redirects that were followed), any number of OnHttpData, and exactly
// one OnHttpDone.  A handler that answers false stops the transfer; it still
// gets its OnHttpDone (with `stoppedByHandler` set).
//
// There is no response cache, and curl's cookie engine is never switched on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kobrinth::Platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Classes of transfer failure, the way the URL layer tells them apart.
enum class HttpErrorClass : int32_t {
  None = 0,          // the transfer completed
  Failed = 1,        // a network failure of no class below (e.g. connection refused)
  TimedOut = 2,      // connect or idle or total time-out
  HostNotFound = 3,  // the name could not be resolved
  NotConnected = 4,  // the connection broke or the peer sent nothing
  NoPermission = 5,  // the resource may not be read
  Internal = 6,      // not a network failure: out of memory, bad setup
};

// The two ends of a transfer's connection (numeric addresses).
struct HttpConnection {
  std::string localAddress;
  uint16_t localPort = 0;
  std::string peerAddress;
  uint16_t peerPort = 0;
};

struct HttpRequestSpec {
  std::string url;
  std::string method = "GET";  // "HEAD" sends no body and expects none
  bool hasBody = false;        // `body` is sent (as the request body) only when set
  std::string body;
  // Header fields in the order they are sent (a field with an empty value
  // is sent empty).  A field of the same name replaces curl's own one.
  std::vector<HttpHeader> headers;
  // 0 means no limit for each of these.
  uint32_t connectTimeoutMs = 0;
  uint32_t idleTimeoutMs = 0;   // longest pause without any byte moving
  uint32_t totalTimeoutMs = 0;  // the whole transfer
  bool followRedirects = true;
  uint32_t maxRedirects = 16;
  // Set: a redirect to another host, or from https to http, is not
  // followed; its response is delivered as the final one and the transfer
  // ends there (a completed transfer).
  bool redirectsStayOnHost = false;
  // Schemes allowed for the request itself and for redirect targets
  // (curl's comma-separated list form).
  std::string protocols = "http,https";
  std::string redirectProtocols = "http,https";
  bool useProxy = true;  // false: no proxy at all, whatever the environment says
  // Asked once the connection stands and before any byte of a request
  // goes out on it (on the transferring thread); false ends the transfer
  // unsent (curl code 42, nothing sent, stoppedByHandler).  Empty: none.
  std::function<bool(const HttpConnection& connection)> checkConnection;
};

struct HttpResponseInfo {
  bool isHttp = false;  // false when the protocol has no status (e.g. file:)
  int32_t status = -1;
  std::vector<HttpHeader> headers;  // the final response's fields, in arrival order
};

struct HttpOutcome {
  int32_t curlCode = 0;  // the libcurl result code (0 success)
  HttpErrorClass errorClass = HttpErrorClass::None;
  bool stoppedByHandler = false;  // a handler call answered false
  bool requestSent = false;       // at least one byte of the request went out
  int32_t status = 0;             // last status code seen (0 when none)
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // The final response's head.  False stops the transfer.
  virtual bool OnHttpResponse(const HttpResponseInfo& response) = 0;
  // One piece of the body.  False stops the transfer.
  virtual bool OnHttpData(const uint8_t* data, size_t size) = 0;
  // A redirect (3xx with a Location) is being followed: its head is
  // complete and the next request is about to go out.  curl passes no
  // body of a followed redirect on, so this comes before any OnHttpData.
  virtual void OnHttpRedirect(int32_t status) {}
  // Called exactly once, last.  An asynchronous handler may delete itself here.
  virtual void OnHttpDone(const HttpOutcome& outcome) = 0;
};

// Percent-escapes the bytes that may not stand in a URL (controls, space,
// non-ASCII, and "<>\"\\^`{|}"); everything else, "%" included, stays.
std::string HttpEscapeUrl(const std::string& text);

// True when curl accepts the text as an absolute URL.
bool HttpIsValidUrl(const std::string& url);

// Whether a redirect from `from` to `location` (absolute or relative to
// `from`) stays on the same host (names compared ignoring case) and does
// not go from https to http.  False when either cannot be read.
bool HttpRedirectStaysOnHost(const std::string& from, const std::string& location);

// Runs the transfer on the calling thread.  Blocks until it has ended; the
// result is the outcome also given to OnHttpDone.
HttpOutcome HttpPerform(const HttpRequestSpec& spec, HttpHandler& handler);

// Starts the connection thread when it does not run yet.  Safe to call from
// several threads at once: the thread is made exactly once and never ends.
void HttpEnsureConnectionThread();

// How many connection threads this process has started (0 or 1); for tests.
int HttpConnectionThreadStarts();

// Queues the transfer to the connection thread (starting it when needed) and
// returns at once.  False when the transfer could not be set up; the handler
// is then never called.  Otherwise the handler is called on the connection
// thread and must stay alive until its OnHttpDone.
bool HttpStartAsync(const HttpRequestSpec& spec, HttpHandler* handler);

}  // namespace Kobrinth::Platform
