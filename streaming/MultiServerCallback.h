#pragma once
// Stands between a caller's download callback and one server of a list:
// records the server's latency, rate and errors in the list and forwards
// everything to the caller's callback while it is active.  Detach() cuts the
// link: from its return on, nothing of this server's request (late data, its
// result) reaches the caller's callback, and the request cancels itself.
//
// Two references at construction: one for the creator, one for the running
// request (dropped by OnFinished).
//
// DownloadURLFromServers downloads a relative URL from the servers of a list
// with fail-over: it starts on the best server and moves on to the next one
// when a server does not answer within the time-out.  It blocks at most one
// time-out per server (plus the whole transfer for a synchronous callback);
// the result says whether the last request could be started.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "core/Event.h"
#include "core/RefCounted.h"
#include "core/URL.h"
#include "streaming/ServerList.h"

namespace Kobrinth::URL {

// A caller's callback that wants to know which server of the list answers
// (to charge it with a reply it refuses later, after the transfer).  Told
// on the connection thread before the reply's status is forwarded.
class ServerAnswerListener {
 public:
  virtual ~ServerAnswerListener() = default;
  virtual void OnServerAnswer(const std::string& serverName, ServerList* list) = 0;
  // The request that now carries the callback's transfer (the last one of
  // a fail-over), told on the caller's thread once it is started.  A
  // listener that keeps it takes a reference (AddRef) and may Detach it to
  // abandon the transfer without waiting for its end.
  virtual void OnRequestStarted(class MultiServerCallback*) {}
};

// Charges the named server of the list with one error (a reply that was
// refused or failed its MD5 check) and, when `slow`, with a time-out too.
void ChargeServer(ServerList* list, const std::string& serverName, bool slow);

class MultiServerCallback : public DownloadCallback {
 public:
  MultiServerCallback(DownloadCallback* callback, const std::string& serverName, const std::string& host,
                      ServerList* list);

  const char* GetIfModifiedSince() override;
  bool WantsBody() override;
  void OnLastModified(const char* value) override;
  void OnContentLength(int64_t length) override;
  void OnResponse() override;
  void OnStatus(int32_t status) override;
  uint32_t GetTimeoutMs() override;
  ByteRange GetRange() override;
  const char* GetAuthorization() override;
  const HeaderMap* GetHeaders() override;
  bool IsCanceled() override;
  bool IsSynchronous() override { return false; }
  void WaitForCompletion() override;
  const char* GetBody() override;
  const char* GetContentType() override;
  const char* GetMethod() override;
  bool ReservedFlag() override;
  const char* GetUserAgent() override { return userAgent.c_str(); }
  void GetCookie(const char** name, const char** value) override;
  bool DisableCookies() override;
  bool OnData(const uint8_t* data, int32_t length) override;
  void OnFinished(DownloadResult result) override;

  // False when the server responded within `ms`; true on time-out, which is
  // counted against the server.
  bool WaitForResponse(uint32_t ms);
  // Stops forwarding to the caller's callback; waits for a forward in
  // progress to end.
  void Detach();
  // Detaches only while nothing of the reply has reached the caller's
  // callback yet; false (and still attached) when something has.  This keeps
  // a reply that comes just after the wait timed out from leaving half its
  // answer in the caller's callback.
  bool DetachIfSilent();
  bool IsActive();
  void AddRef() { references.fetch_add(1); }
  void Release();
  const std::string& ServerName() const { return serverName; }

 private:
  ~MultiServerCallback() override;

  DownloadCallback* wrapped;
  Kobrinth::Lock::Event responseEvent;
  bool active = true;
  std::atomic<int32_t> references{2};
  std::string serverName;
  std::string host;
  std::string userAgent;
  Kobrinth::Jobs::RefPtr<ServerList> list;
  uint64_t startTime;
  int64_t bytesReceived = 0;
  HeaderMap headers;
  bool headersBuilt = false;
  bool forwardedAnswer = false;  // a status, header value, data or result went through
  // Held while forwarding and while detaching (recursive: a forwarded call
  // may ask another question of this object).
  std::recursive_mutex forward;
};

bool DownloadURLFromServers(ServerList* list, const char* url, DownloadCallback* callback,
                            std::set<std::string>* excluded, uint32_t timeoutMs);

// The fail-over procedure shared with the transports' HTTP fetch: the first
// server's URL is formed with Kobrinth::Path::Join into `joinSize` bytes,
// later ones by plain concatenation.  `excluded` may be null.
bool RunAcrossServers(ServerList* list, const char* url, DownloadCallback* callback, std::set<std::string>* excluded,
                      uint32_t timeoutMs, int32_t joinSize);

}  // namespace Kobrinth::URL
