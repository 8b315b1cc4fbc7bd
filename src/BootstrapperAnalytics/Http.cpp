/*
 * Carries out HTTP transfers with libcurl and works out which system proxy each one should use.
 * AnalyticsRequest gathers headers and a body, and its Execute passes them to PerformRequest,
 * which sets up a fresh handle, asks GetSystemProxy for a route, applies the time limits and
 * performs the transfer. On the proxy side, the system's texts are parsed into ProxyEntry values,
 * from which SelectEntry picks. The time-outs are process-wide atomics, while the abort deadline
 * belongs to the thread that registered it.
 */
#include "src/BootstrapperAnalytics/Http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include <boost/algorithm/string.hpp>
#include <boost/make_shared.hpp>

#include "log/Message.h"
#include "platform/SystemProxy.h"
#include "src/BootstrapperAnalytics/Analytics.h"

static_assert(cva::analytics::http::kNotTried == CURLE_SSL_PINNEDPUBKEYNOTMATCH,
              "the not-tried marker shares its value with the pinned-key failure, which this client never meets");

namespace cva::analytics::http {

namespace {

// The running version of the program, as its user agent shows it.
constexpr const char kRunningVersion[] = "1.12.2.2598";

// Null on a thread that has registered no deadline; its transfers then get no abort check. The
// atomic pointed to must outlive its registration.
thread_local const std::atomic<int64_t>* tAbortDeadline = nullptr;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libcurl calls this repeatedly during a transfer, and a non-zero return makes it abort. The
// deadline is loaded afresh each time, so one that is set after the transfer began still takes
// effect. Zero stands for no deadline.
int AbortCheck(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* deadline = static_cast<const std::atomic<int64_t>*>(client);
  int64_t at = deadline->load();
  return (at != 0 && SteadyNowNs() >= at) ? 1 : 0;
}

// Seeded from a default Timeouts, so transfers are bounded even if SetTimeouts is never called.
std::atomic<int64_t> gConnectMs{Timeouts{}.connectMs};
std::atomic<int64_t> gTotalMs{Timeouts{}.totalMs};
std::atomic<int64_t> gProxyLookupMs{Timeouts{}.proxyLookupMs};

// libcurl's global set-up is not thread-safe; do it once before the first
// handle, whichever thread makes it.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* MethodText(int32_t method) {
  switch (method) {
    case kMethodGet: return "GET";
    case kMethodPost: return "POST";
    default: return "Unknown HTTP Request";
  }
}

// One part of a parsed URL, "" when absent or when the URL does not parse.
struct UrlParts {
  bool ok = false;
  std::string scheme;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

// With guessScheme a text such as "proxy:3128" parses too. CURLU_NON_SUPPORT_SCHEME lets through
// schemes libcurl cannot transfer with, so that the caller can classify them. User and password
// come back percent-decoded: "p%40ss" becomes "p@ss". A result without a host does not count as
// ok.
UrlParts ParseUrl(const std::string& text, bool guessScheme) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (!u) {
    return parts;
  }
  unsigned flags = guessScheme ? CURLU_GUESS_SCHEME : 0;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), flags | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto get = [u](CURLUPart what, std::string& out, unsigned getFlags = 0) {
      char* value = nullptr;
      // A part the URL lacks makes the call fail and leaves the output empty. No default port is
      // asked for, so port is filled only when the text states one.
      if (curl_url_get(u, what, &value, getFlags) == CURLUE_OK && value) {
        out = value;
      }
      // The string belongs to the caller and must be released with curl_free, which accepts null.
      curl_free(value);
    };
    get(CURLUPART_SCHEME, parts.scheme);
    get(CURLUPART_HOST, parts.host);
    get(CURLUPART_PORT, parts.port);
    get(CURLUPART_USER, parts.user, CURLU_URLDECODE);
    get(CURLUPART_PASSWORD, parts.password, CURLU_URLDECODE);
    boost::algorithm::to_lower(parts.scheme);
    parts.ok = !parts.host.empty();
  }
  curl_url_cleanup(u);
  return parts;
}

// libcurl reports an IPv6 host with its brackets. Entries keep the bare form, "::1" for "[::1]",
// and SelectEntry puts the brackets back.
std::string StripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

ProxyEntry EntryFromProxyText(const std::string& text) {
  ProxyEntry entry;
  UrlParts parts = ParseUrl(text, true);
  if (!parts.ok) {
    // Other is the one type SelectEntry steps over, so an unreadable text does not stop a later
    // entry from being used.
    entry.type = ProxyEntry::Type::Other;
    return entry;
  }
  // A proxy written without a scheme is an HTTP proxy (libcurl reads it so too).
  bool hadScheme = text.find("://") != std::string::npos;
  // When guessing, libcurl goes by the host name and would call "ftp.proxy:21" an FTP address, so
  // the parsed scheme counts only if the text really contains "://".
  std::string scheme = hadScheme ? parts.scheme : "http";
  if (scheme == "http") {
    entry.type = ProxyEntry::Type::HTTP;
  } else if (scheme == "https") {
    entry.type = ProxyEntry::Type::HTTPS;
  } else if (boost::algorithm::starts_with(scheme, "socks")) {
    // The prefix covers the variants as well, such as socks4, socks5 and socks5h.
    entry.type = ProxyEntry::Type::SOCKS;
  } else if (scheme == "ftp") {
    entry.type = ProxyEntry::Type::FTP;
  } else {
    entry.type = ProxyEntry::Type::Other;
  }
  entry.host = StripBrackets(parts.host);
  entry.port = parts.port;
  entry.user = parts.user;
  entry.password = parts.password;
  return entry;
}

// Accepts 1 to 65535: "3128" passes, while "0", "65536", "80a" and an empty text do not. The
// five-digit cap also keeps the value well within the range of strtol.
bool IsPortNumber(const std::string& port) {
  if (port.empty() || port.size() > 5) {
    return false;
  }
  for (char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  long v = std::strtol(port.c_str(), nullptr, 10);
  return v > 0 && v <= 65535;
}

// One text of the system's list: "direct://", a proxy address, or (not in
// what libproxy answers today, but kept apart should it come) the address of
// a script, "pac+<address>" or "wpad://".
ProxyEntry EntryFromSystemText(const std::string& text) {
  if (boost::algorithm::istarts_with(text, "direct://")) {
    return ProxyEntry{};
  }
  if (boost::algorithm::istarts_with(text, "pac+") || boost::algorithm::istarts_with(text, "wpad:")) {
    ProxyEntry entry;
    entry.type = ProxyEntry::Type::AutoConfigurationURL;
    // The address follows the four characters of "pac+". A "wpad:" text carries none, so scriptUrl
    // stays unset and SelectEntry gives up on it without a log line.
    if (boost::algorithm::istarts_with(text, "pac+")) {
      entry.scriptUrl = text.substr(4);
    }
    return entry;
  }
  return EntryFromProxyText(text);
}

// The scheme and host of a URL, for log lines (the rest of an analytics URL
// carries the event's data).
std::string UrlOrigin(const std::string& url) {
  UrlParts parts = ParseUrl(url, false);
  return parts.ok ? parts.scheme + "://" + parts.host : std::string("(unparsable)");
}

// The walk itself; `chosen` is the entry that gave the proxy.
bool SelectEntry(const std::string& url, const std::vector<ProxyEntry>& list, std::string& proxy,
                 const ProxyEntry** chosen) {
  // The first entry that is not Other decides, and nothing after it is looked at. Other, HTTP,
  // SOCKS gives the HTTP proxy; SOCKS, HTTP gives false, which callers take as no proxy. An empty
  // list, or one holding only Other, ends the same way.
  for (const ProxyEntry& entry : list) {
    switch (entry.type) {
      case ProxyEntry::Type::None:
      case ProxyEntry::Type::SOCKS:
      case ProxyEntry::Type::FTP: return false;
      case ProxyEntry::Type::HTTP:
      case ProxyEntry::Type::HTTPS: {
        if (entry.host.empty()) {
          return false;
        }
        // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with "3128"
        // gives "[::1]:3128". A missing or invalid port falls back to 8080, so "proxy" alone gives
        // "proxy:8080".
        std::string host = entry.host.find(':') != std::string::npos ? "[" + entry.host + "]" : entry.host;
        proxy = host + ":" + (IsPortNumber(entry.port) ? entry.port : std::string("8080"));
        if (chosen) {
          *chosen = &entry;
        }
        return true;
      }
      case ProxyEntry::Type::AutoConfigurationURL:
        if (!entry.scriptUrl.empty()) {
          CRVN_LOG(GetLogSource(), crvn::log::kError) << "Error finding proxy: the proxy script " << entry.scriptUrl
                                                      << " was not run by the system's lookup for " << UrlOrigin(url);
        }
        return false;
      case ProxyEntry::Type::Other: break;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// AnalyticsRequest

AnalyticsRequest::AnalyticsRequest(const std::string& url_, int32_t method_) : url(url_), method(MethodText(method_)) {}

// The request owns body, an array that SetBody allocated.
AnalyticsRequest::~AnalyticsRequest() { delete[] body; }

void AnalyticsRequest::Prepare() {}

void AnalyticsRequest::DisableRedirects() { followRedirects = false; }

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) { headers.emplace(name, value); }

void AnalyticsRequest::SetBody(const uint8_t* data, uint32_t size) {
  // The copy is made before the old body is deleted, so data may point into the current body, and
  // a failed allocation leaves the request unchanged. For size 0 one byte is still allocated and
  // the memcpy is skipped, so data is not read.
  uint8_t* copy = new uint8_t[size ? size : 1];
  if (size) {
    std::memcpy(copy, data, size);
  }
  delete[] body;
  body = copy;
  bodySize = size;
  headers.emplace("Content-Type", "text/plain");
}

// Blocks until the transfer is over, then runs the callback on the same thread. The transfer's
// result code is discarded: the callback sees only the HTTP status, which is 0 when no response
// arrived. There is a single attempt, so a failed send is not repeated.
void AnalyticsRequest::Execute(const Callback& callback) {
  auto [result, status] =
      PerformRequest(url, {}, method, headers, std::string(), followRedirects ? 5 : 0, 1, body, bodySize);
  (void)result;
  if (!callback.empty()) {
    boost::shared_ptr<Response> response = boost::make_shared<AnalyticsResponse>(status);
    callback(response);
  }
}

// ---------------------------------------------------------------------------
// Transfers

const std::string& DefaultUserAgent() {
  static const std::string agent = std::string("Bootstrapper/") + kRunningVersion;
  return agent;
}

void SetThreadAbortDeadline(const std::atomic<int64_t>* deadline) { tAbortDeadline = deadline; }

void SetTimeouts(const Timeouts& timeouts) {
  gConnectMs.store(timeouts.connectMs);
  gTotalMs.store(timeouts.totalMs);
  gProxyLookupMs.store(timeouts.proxyLookupMs);
}

Timeouts GetTimeouts() { return Timeouts{gConnectMs.load(), gTotalMs.load(), gProxyLookupMs.load()}; }

// Returns the libcurl result code and the HTTP status. The two are independent: with FAILONERROR
// off, an answer of 404 comes back as {CURLE_OK, 404} and is not retried, because only a failed
// transfer is. If attempts is 0 or less, nothing is sent and the pair is {kNotTried, 0}.
std::pair<int32_t, int32_t> PerformRequest(const std::string& url, const boost::function<void(CURL*)>& configure,
                                           const std::string& method, const HeaderMap& headers,
                                           const std::string& userAgent, int32_t maxRedirects, int32_t attempts,
                                           const uint8_t* body, uint32_t bodySize) {
  const std::string& defaultAgent = DefaultUserAgent();
  GlobalInitOnce();
  CURL* handle = curl_easy_init();
  if (!handle) {
    return {CURLE_FAILED_INIT, 0};
  }
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Changes only the method word of the request; whether a body is sent depends on POSTFIELDS
  // below. libcurl also repeats this method on the redirects it follows.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure curl_slist_append returns null and leaves the old list intact. Keeping the old
    // head means the list can still be freed, and only this one header is missing.
    if (next) {
      list = next;
    }
  }
  if (list) {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  }
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.empty() ? defaultAgent.c_str() : userAgent.c_str());

  std::vector<std::string> proxies;
  std::string proxy, proxyUser, proxyPassword;
  if (GetSystemProxy(url, proxies, proxyUser, proxyPassword) && !proxies.empty()) {
    proxy = proxies.front();
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    // Setting the proxy replaces the one libcurl would take from the
    // environment, credentials included: pass those on.
    if (!proxyUser.empty()) {
      curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
      curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
    }
  } else {
    // The system's answer, environment included, is no proxy: libcurl
    // must not take one from the environment on its own (it does not know
    // the desktop's settings or a script's answer, and would read a
    // script's address as a proxy).
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }

  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  if (bodySize != 0) {
    // libcurl does not copy this buffer, so body must stay valid until the last attempt is done.
    // The explicit size allows zero bytes inside the body, which would otherwise end it early.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodySize));
  }

  // Bounded in time: a dead or silent server must never hold the caller
  // (the analytics thread's drain at exit, the worker's region lookup).
  Timeouts timeouts = GetTimeouts();
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connectMs));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.totalMs));
  // Several threads make transfers; signals must not be used for time-outs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

  if (tAbortDeadline) {
    // Progress reporting is off by default, and libcurl calls the transfer callback only once it
    // is switched on.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbortCheck);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<int64_t>*>(tAbortDeadline));
  }

  // Runs after the options above, so the caller can override them.
  if (!configure.empty()) {
    configure(handle);
  }

  // The marker differs from CURLE_OK, which lets the loop start, and it remains if no attempt is
  // made. With attempts at 3, a failure followed by a success makes two transfers. The total
  // time-out applies to each attempt separately, so three attempts of at most 1000 ms can take
  // about 3 seconds.
  int32_t result = kNotTried;
  for (int32_t tries = 0; result != CURLE_OK && tries < attempts; ++tries) {
    result = curl_easy_perform(handle);
  }
  long status = 0;
  if (result != kNotTried) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  }
  // The handle only refers to the header list, so it may be freed only after the last attempt.
  curl_slist_free_all(list);
  curl_easy_cleanup(handle);
  return {result, static_cast<int32_t>(status)};
}

// Works byte by byte: ASCII letters, digits and "-", ".", "_", "~" stay, and any other byte
// becomes "%" with two upper-case hex digits. "a b" turns into "a%20b", and a two-byte UTF-8
// character C3 A9 into "%C3%A9".
std::string UrlEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The byte must be unsigned: as a negative char, a value above 0x7F would give a negative index
  // into kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Proxy lookup

std::vector<ProxyEntry> SystemProxiesForUrl(const std::string& url) {
  std::vector<ProxyEntry> list;
  // The empty list returned here, as after a failed lookup below, makes SelectEntry report no
  // proxy, and PerformRequest then connects directly.
  if (url.empty() || !ParseUrl(url, false).ok) {
    return list;
  }
  // A configured limit of 0 or less becomes 1 ms, and the call below caps it at UINT32_MAX so that
  // the narrowing cast cannot wrap.
  int64_t limit = std::max<int64_t>(GetTimeouts().proxyLookupMs, 1);
  namespace platform = Kobrinth::Platform;
  platform::SystemProxyAnswer answer =
      platform::LookUpSystemProxies(url, static_cast<uint32_t>(std::min<int64_t>(limit, UINT32_MAX)));
  switch (answer.status) {
    case platform::SystemProxyAnswer::Status::TimedOut:
      CRVN_LOG(GetLogSource(), crvn::log::kError)
          << "Error finding proxy: no answer from the system's proxy settings within " << limit << " ms for "
          << UrlOrigin(url);
      return list;
    case platform::SystemProxyAnswer::Status::Failed:
      CRVN_LOG(GetLogSource(), crvn::log::kError) << "Error finding proxy: the system's proxy lookup failed for "
                                                  << UrlOrigin(url) << " (a proxy script that does not run?)";
      return list;
    case platform::SystemProxyAnswer::Status::Answered: break;
  }
  for (const std::string& text : answer.proxies) {
    list.push_back(EntryFromSystemText(text));
  }
  return list;
}

bool SelectProxy(const std::string& url, const std::vector<ProxyEntry>& list, std::string& proxy) {
  return SelectEntry(url, list, proxy, nullptr);
}

// For callers that need only the address; the proxy's credentials are discarded.
bool GetSystemProxy(const std::string& url, std::vector<std::string>& proxies) {
  std::string user, password;
  return GetSystemProxy(url, proxies, user, password);
}

bool GetSystemProxy(const std::string& url, std::vector<std::string>& proxies, std::string& user,
                    std::string& password) {
  // Cleared before anything can fail, so a false return leaves no values from an earlier call in
  // the outputs.
  proxies.clear();
  user.clear();
  password.clear();
  if (url.empty()) {
    return false;
  }
  std::vector<ProxyEntry> list = SystemProxiesForUrl(url);
  std::string proxy;
  // Will point into list, so list must stay unchanged until the credentials have been copied out.
  const ProxyEntry* chosen = nullptr;
  if (!SelectEntry(url, list, proxy, &chosen)) {
    return false;
  }
  // The proxy's credentials go with it.
  user = chosen->user;
  password = chosen->password;
  proxies.push_back(proxy);
  return true;
}

}  // namespace cva::analytics::http
