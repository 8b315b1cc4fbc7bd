#pragma once
// The HTTP layer of the analytics library: the abstract request and response
// the sinks build, their libcurl implementation, the one-transfer routine
// that the geo-location lookup also calls directly, URL escaping, and the
// lookup of the proxy the system would use for a URL.
//
// Every call here blocks its caller for the length of the transfer.  Errors
// are never raised: PerformRequest answers libcurl's result code (0 for a
// transfer that got a reply) and the HTTP status (0 when no reply came).
// Every transfer is bounded by a connect time-out and a total time-out
// (SetTimeouts), so a dead or silent server ends the request in bounded time.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

typedef void CURL;

namespace cva::analytics::http {

using HeaderMap = boost::unordered_multimap<std::string, std::string>;

// The reply to one request.  Owned through boost::shared_ptr only.
class Response {
 public:
  virtual int32_t GetResultCode() = 0;

 protected:
  virtual ~Response() = default;
};

class Request {
 public:
  using Callback = boost::function<void(boost::shared_ptr<Response>)>;

  // A set-up hook a sink calls before it adds headers and body.
  virtual void Prepare() = 0;
  // The request will not follow redirects.
  virtual void DisableRedirects() = 0;
  // Several values under one name are all kept.
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  virtual void SetBody(const uint8_t* data, uint32_t size) = 0;
  // Performs the request once, on the calling thread, and calls callback
  // (when not empty) with the reply's HTTP status.
  virtual void Execute(const Callback& callback) = 0;
  virtual ~Request() = default;
};

class AnalyticsResponse : public Response {
 public:
  explicit AnalyticsResponse(int32_t code) : resultCode(code) {}
  int32_t GetResultCode() override { return resultCode; }
  ~AnalyticsResponse() override = default;

  int32_t resultCode;  // the HTTP status; 0 when no reply was received
};

// Method numbers as the request processor passes them.
inline constexpr int32_t kMethodGet = 0;
inline constexpr int32_t kMethodPost = 1;

class AnalyticsRequest : public Request {
 public:
  // method: 0 GET, 1 POST; any other number is sent as the text
  // "Unknown HTTP Request".
  AnalyticsRequest(const std::string& url, int32_t method);
  ~AnalyticsRequest() override;
  AnalyticsRequest(const AnalyticsRequest&) = delete;
  AnalyticsRequest& operator=(const AnalyticsRequest&) = delete;

  void Prepare() override;
  void DisableRedirects() override;
  void AddHeader(const std::string& name, const std::string& value) override;
  // Copies the bytes and adds "Content-Type: text/plain" (again on each call).
  void SetBody(const uint8_t* data, uint32_t size) override;
  // Tries once, follows no redirects, uses the default user agent.
  void Execute(const Callback& callback) override;

  const std::string& Url() const { return url; }
  const std::string& Method() const { return method; }
  const HeaderMap& Headers() const { return headers; }
  const uint8_t* Body() const { return body; }
  uint32_t BodySize() const { return bodySize; }

 private:
  bool followRedirects = false;
  std::string url;
  std::string method;
  HeaderMap headers{11};
  uint8_t* body = nullptr;
  uint32_t bodySize = 0;
};

// "Bootstrapper/" followed by the running version, built once per process.
const std::string& DefaultUserAgent();

// Connect and total time-outs of every transfer, in milliseconds, and the
// longest wait for the system's proxy answer (an auto-configuration script
// included); process-wide.
struct Timeouts {
  int64_t connectMs = 10000;
  int64_t totalMs = 30000;
  int64_t proxyLookupMs = 120000;
};
void SetTimeouts(const Timeouts& timeouts);
Timeouts GetTimeouts();

// Transfers made on the calling thread from now on end early (libcurl's
// "aborted by callback") once the steady clock passes *deadline, counted in
// nanoseconds of std::chrono::steady_clock; 0 means no deadline.  The
// analytics thread uses it so that its drain at exit stays bounded even
// while a transfer is in flight.  Null detaches the thread.
void SetThreadAbortDeadline(const std::atomic<int64_t>* deadline);

// The result that stands for a transfer not tried (attempts 0).  90 is also
// a real libcurl code, CURLE_SSL_PINNEDPUBKEYNOTMATCH; this client never sets
// a pinned public key (CURLOPT_PINNEDPUBLICKEY), so no transfer it performs
// can end with it, and 90 here always means "not tried".
inline constexpr int32_t kNotTried = 90;

// Performs one request: up to `attempts` tries, stopping at the first that
// gets a reply (libcurl result 0).  configure, when not empty, is called with
// the easy handle after every other option is set.  maxRedirects 0 follows
// no redirect.  Answers (libcurl result of the last try, HTTP status or 0).
std::pair<int32_t, int32_t> PerformRequest(const std::string& url, const boost::function<void(CURL*)>& configure,
                                           const std::string& method, const HeaderMap& headers,
                                           const std::string& userAgent, int32_t maxRedirects, int32_t attempts,
                                           const uint8_t* body, uint32_t bodySize);

// Percent-encoding of every byte except A-Z, a-z, 0-9 and "-._~", with
// upper-case hexadecimal digits.
std::string UrlEscape(const std::string& text);

// One entry of the list of proxies the system derives for a URL.
struct ProxyEntry {
  enum class Type { None, HTTP, HTTPS, SOCKS, FTP, AutoConfigurationURL, Other };
  Type type = Type::None;
  std::string host;
  std::string port;       // as given; may be empty or not a number
  std::string scriptUrl;  // AutoConfigurationURL only
  // Credentials written in a proxy address ("http://user:secret@host:3128");
  // passed to libcurl apart from the proxy text, never logged.
  std::string user;
  std::string password;
};

// The proxy list the system would use for url, from the system's proxy
// settings (platform/SystemProxy.h: the desktop's settings, the proxy
// environment, an auto-configuration script, which the lookup runs for the
// URL).  Empty for an empty or unparsable URL, and when the lookup fails or
// gives no answer within Timeouts::proxyLookupMs (both logged as "Error
// finding proxy: ...").
std::vector<ProxyEntry> SystemProxiesForUrl(const std::string& url);

// Walks the list: the first entry of a known type decides.  HTTP/HTTPS give
// host + ":" + port (8080 when the port is missing or not a number); None,
// SOCKS and FTP give no proxy; unknown types are skipped.  The system's
// lookup has already run any script its settings name, so an entry that
// still names one is a script nothing here can run: no proxy, logged.
bool SelectProxy(const std::string& url, const std::vector<ProxyEntry>& list, std::string& proxy);

// Empties proxies; when the system would use a proxy for url, appends its
// "host:port" text and answers true.
bool GetSystemProxy(const std::string& url, std::vector<std::string>& proxies);
// The same, also giving the proxy's credentials when its address carries
// them (empty otherwise).
bool GetSystemProxy(const std::string& url, std::vector<std::string>& proxies, std::string& user,
                    std::string& password);

}  // namespace cva::analytics::http
