/*
 * Runs curl transfers either on the caller's thread (HttpPerform) or on one detached connection
 * thread (HttpStartAsync). A Transfer holds the request copy and response state; Setup builds its
 * easy handle, a TransferLoop drives it, and the curl callbacks pass head and data to the handler
 * until Finish reports the outcome. Queued transfers cross to the connection thread under its
 * mutex, after which that thread alone touches them. Setup must come before a transfer is added,
 * and its Transfer must stay at the same address until it has ended.
 */
#include "platform/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>

namespace Kobrinth::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// The receive buffer of a GET transfer.
constexpr long kReceiveBufferSize = 256 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Folds only A to Z, so the locale has no say in how header names compare.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Line ends are cut only at the tail, blanks at both ends: " text/html\r\n" gives "text/html", and
// a bare "\r\n" gives "", which HeaderCallback takes as the end of a header block.
std::string Trim(const char* data, size_t size) {
  size_t b = 0, e = size;
  while (b < e && (data[b] == ' ' || data[b] == '\t')) ++b;
  while (e > b && (data[e - 1] == ' ' || data[e - 1] == '\t' || data[e - 1] == '\r' || data[e - 1] == '\n')) --e;
  return std::string(data + b, e - b);
}

HttpErrorClass ClassOf(CURLcode code) {
  switch (code) {
    case CURLE_OK: return HttpErrorClass::None;
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorClass::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorClass::HostNotFound;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return HttpErrorClass::NotConnected;
    case CURLE_REMOTE_ACCESS_DENIED: return HttpErrorClass::NoPermission;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN: return HttpErrorClass::Internal;
    default: return HttpErrorClass::Failed;
  }
}

// One transfer: the easy handle, the strings it points into, and the state of
// the response being received.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // An own copy, because curl keeps a pointer into the body instead of copying it. It must not
  // change while the transfer runs.
  HttpRequestSpec spec;
  HttpHandler* handler = nullptr;

  HttpResponseInfo current;  // the header block being received
  bool sawStatusLine = false;
  bool responseDelivered = false;
  bool stoppedByHandler = false;
  bool idleExpired = false;
  bool redirectRefused = false;  // the response delivered is a redirect not followed
  bool done = false;
  Clock::time_point lastActivity;
  curl_off_t lastUp = 0, lastDown = 0;
  HttpOutcome outcome;

  // The handle goes first, since it refers to the header list until it is cleaned up. It must have
  // left its multi handle by then.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  // Tells whether the block just ended is the one the handler should see. Interim answers (1xx)
  // and redirects that curl will follow are not: a 302 with a Location is skipped when redirects
  // are followed, while a 304 without one is final. A redirect that would leave the host counts as
  // final and sets redirectRefused, which makes HeaderCallback end the transfer.
  bool IsFinalBlock() {
    int32_t s = current.status;
    if (s < 200) return false;
    if (spec.followRedirects && s >= 300 && s < 400) {
      for (const auto& h : current.headers) {
        if (!EqualsNoCase(h.name, "Location") || h.value.empty()) continue;
        if (spec.redirectsStayOnHost) {
          const char* at = nullptr;
          // After an earlier hop the location is relative to the URL reached by now, not to the
          // one first asked for.
          curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &at);
          if (!HttpRedirectStaysOnHost(at ? at : spec.url, h.value)) {
            redirectRefused = true;
            return true;
          }
        }
        return false;
      }
    }
    return true;
  }

  // Hands the response head to the handler once; false when it stops.
  bool Deliver() {
    if (responseDelivered) return true;
    // Set before the handler is called, so the head is handed over at most once, even when the
    // handler stops.
    responseDelivered = true;
    if (!sawStatusLine) current.isHttp = false;
    if (!handler->OnHttpResponse(current)) {
      stoppedByHandler = true;
      return false;
    }
    return true;
  }

  bool IdleExpired(Clock::time_point now) const {
    // An idle time-out of 0 turns the check off.
    return spec.idleTimeoutMs != 0 && now - lastActivity > std::chrono::milliseconds(spec.idleTimeoutMs);
  }
};

// curl calls this once per header line, for every response of the transfer, with data that is not
// null-terminated. Returning anything but n makes curl end the transfer with a write error.
size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->lastActivity = Clock::now();
  if (t->responseDelivered) return n;  // trailers of a delivered response
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    // Each status line starts a new block, so headers of an interim or redirect response do not
    // leak into the next one.
    t->current = HttpResponseInfo();
    t->current.isHttp = true;
    t->sawStatusLine = true;
    const char* sp = static_cast<const char*>(std::memchr(data, ' ', n));
    // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", which atoi reads as 200. A
    // line without a space gives -1.
    t->current.status = sp ? std::atoi(std::string(sp + 1, data + n - (sp + 1)).c_str()) : -1;
    return n;
  }
  std::string line = Trim(data, n);
  if (line.empty()) {
    if (!t->sawStatusLine) return n;
    if (t->IsFinalBlock()) {
      if (!t->Deliver()) return 0;
      // curl would follow the redirect that is refused: the transfer ends here.
      return t->redirectRefused ? 0 : n;
    }
    // A 3xx status that gets here is a redirect curl goes on to follow; interim answers pass
    // without notice.
    if (t->current.status >= 300 && t->current.status < 400) t->handler->OnHttpRedirect(t->current.status);
    return n;
  }
  // A line that starts with a blank continues the header before it and is joined with one space.
  // The raw data is tested because Trim has already removed the blank from line.
  if ((data[0] == ' ' || data[0] == '\t') && !t->current.headers.empty()) {
    t->current.headers.back().value += " " + line;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  t->current.headers.push_back({Trim(line.data(), colon), Trim(line.data() + colon + 1, line.size() - colon - 1)});
  return n;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->lastActivity = Clock::now();
  // Data can arrive without a final header block, as with a protocol that has no status line; the
  // head is still delivered before the first data.
  if (!t->Deliver()) return 0;
  // An empty write is answered with its own size, so curl does not take the 0 for a stop.
  if (n == 0) return 0;
  if (!t->handler->OnHttpData(reinterpret_cast<const uint8_t*>(data), n)) {
    t->stoppedByHandler = true;
    return 0;
  }
  return n;
}

// Runs once a connection is ready but before the request goes out on it, so a refused connection
// never sees the request. Setup installs it only when the spec has a check, hence the call without
// a test.
int PrereqCallback(void* user, char* peerAddress, char* localAddress, int peerPort, int localPort) {
  auto* t = static_cast<Transfer*>(user);
  HttpConnection connection;
  connection.localAddress = localAddress ? localAddress : "";
  connection.localPort = static_cast<uint16_t>(localPort);
  connection.peerAddress = peerAddress ? peerAddress : "";
  connection.peerPort = static_cast<uint16_t>(peerPort);
  if (t->spec.checkConnection(connection)) return CURL_PREREQFUNC_OK;
  t->stoppedByHandler = true;
  return CURL_PREREQFUNC_ABORT;
}

int ProgressCallback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  // Upload progress reaches no other callback, so without this a long upload would count as idle.
  // Inequality is used instead of growth because the counts can start over.
  if (dlnow != t->lastDown || ulnow != t->lastUp) {
    t->lastDown = dlnow;
    t->lastUp = ulnow;
    t->lastActivity = now;
  }
  if (t->IdleExpired(now)) {
    t->idleExpired = true;
    // A nonzero return makes curl abort; Finish then reports a time-out because of idleExpired,
    // whatever code curl gives.
    return 1;
  }
  return 0;
}

// Makes the easy handle for a transfer; false when curl refuses the setup.
bool Setup(Transfer& t) {
  GlobalInit();
  const HttpRequestSpec& s = t.spec;
  t.easy = curl_easy_init();
  if (!t.easy) return false;
  CURL* e = t.easy;
  bool ok = true;
  // Remembers a failure while the remaining options are still set, so one check at the end covers
  // them all.
  auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, s.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, s.protocols.c_str()));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, s.redirectProtocols.c_str()));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.followRedirects ? 1L : 0L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(s.maxRedirects)));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeoutMs)));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.totalTimeoutMs)));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // With a proxy allowed, curl picks it from the environment. The empty proxy string in the other
  // branch overrides the environment too, so the connection is direct.
  if (s.useProxy) {
    // Like the desktop's own proxy settings: the loopback never goes through one.
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1"));
  } else {
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  }

  // HEAD needs NOBODY, or curl would wait for a body that never comes. The explicit size lets a
  // body hold zero bytes. POSTFIELDS implies POST, so another method with a body, such as PUT,
  // only replaces the word sent.
  if (s.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (s.hasBody) {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body.data()));
    if (s.method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str()));
  } else if (s.method == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    // Downloads read the socket in large pieces (curl's own default is
    // 16 KiB): fewer reads and write callbacks per megabyte.
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize));
  } else {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str()));
  }

  bool hasExpect = false;
  for (const auto& h : s.headers) {
    if (EqualsNoCase(h.name, "Expect")) hasExpect = true;
    // curl sends a header with no value only when it is written "Name;". Written as "Name:" it
    // would remove the header instead.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(t.headerList, line.c_str());
    // A failed append leaves the old list intact, and headerList still points at it for the
    // destructor to free.
    if (!next) return false;
    t.headerList = next;
  }
  if (!hasExpect && s.hasBody) {
    // No "Expect: 100-continue" round trip: bodies are small and some peers never answer it.
    curl_slist* next = curl_slist_append(t.headerList, "Expect:");
    if (!next) return false;
    t.headerList = next;
  }
  if (t.headerList) set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList));

  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCallback));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCallback));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &ProgressCallback));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
  if (s.checkConnection) {
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &PrereqCallback));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &t));
  }
  // The idle clock starts here, so time spent queued or connecting counts as well.
  t.lastActivity = Clock::now();
  return ok;
}

// Collects the outcome of an ended transfer and tells its handler.
void Finish(Transfer& t, CURLcode code) {
  // A refused redirect ends the transfer through the header callback; its
  // response was complete.
  if (t.redirectRefused && !t.stoppedByHandler && code == CURLE_WRITE_ERROR) code = CURLE_OK;
  // A transfer that ended well without header block or data, such as an empty file, still gets its
  // head delivered before OnHttpDone. The handler may stop at this point too, which is why a stop
  // is checked again below with code still CURLE_OK.
  if (code == CURLE_OK && !t.responseDelivered) t.Deliver();
  HttpOutcome& o = t.outcome;
  o.curlCode = static_cast<int32_t>(code);
  o.stoppedByHandler = t.stoppedByHandler;
  // Later lines win: a stop by the handler turns any class, even a time-out, into Failed.
  o.errorClass = t.idleExpired ? HttpErrorClass::TimedOut : ClassOf(code);
  if (t.stoppedByHandler) o.errorClass = HttpErrorClass::Failed;
  if (code == CURLE_OK && t.stoppedByHandler) o.curlCode = CURLE_WRITE_ERROR;
  long requestSize = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &requestSize);
  o.requestSent = requestSize > 0;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  o.status = static_cast<int32_t>(status);
  t.done = true;
  // The outcome belongs to the Transfer, which the connection thread deletes right after, so the
  // handler may use the reference only during this call.
  t.handler->OnHttpDone(o);
}

// A curl multi handle with its transfers.  Used by one thread at a time:
// the connection thread for the asynchronous form, the caller for HttpPerform.
class TransferLoop {
 public:
  TransferLoop() { multi_ = curl_multi_init(); }
  ~TransferLoop() {
    for (Transfer* t : active_) curl_multi_remove_handle(multi_, t->easy);
    if (multi_) curl_multi_cleanup(multi_);
  }
  bool Usable() const { return multi_ != nullptr; }

  bool Add(Transfer* t) {
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) return false;
    active_.push_back(t);
    return true;
  }

  // The one call here that another thread may make while the loop runs; it ends a poll in
  // progress, or the next one if none is.
  void Wakeup() { curl_multi_wakeup(multi_); }

  // Drives the transfers once, waiting at most `maxWaitMs` for activity.
  // Ended transfers are finished; those owned by the loop are deleted.
  void RunOnce(int maxWaitMs) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      // The result is read before End removes the handle, because the message is no longer valid
      // after that.
      End(t, m->data.result);
    }
    auto now = Clock::now();
    for (auto it = active_.begin(); it != active_.end();) {
      // The iterator moves on first, since End erases this element from the list.
      Transfer* t = *it++;
      if (t->IdleExpired(now)) {
        t->idleExpired = true;
        End(t, CURLE_OPERATION_TIMEDOUT);
      }
    }
    if (active_.empty()) return;  // nothing left to wait for (the connection thread then sleeps on its queue)
    // The shortest of three limits: with maxWaitMs 1000, a curl timer of 5 gives 5, and no timer
    // (-1) gives 20.
    int wait = maxWaitMs;
    {
      long curlWait = -1;
      curl_multi_timeout(multi_, &curlWait);
      if (curlWait >= 0 && curlWait < wait) wait = static_cast<int>(curlWait);
      if (wait > 20) wait = 20;  // idle time-outs are checked here
    }
    curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
  }

  bool Empty() const { return active_.empty(); }
  // True for the connection thread, whose transfers are on the heap; HttpPerform keeps its own on
  // the stack, where a delete would be fatal.
  bool ownsTransfers = false;

 private:
  void End(Transfer* t, CURLcode code) {
    // The handle is detached and off the list before the handler hears of the end, so the loop is
    // consistent while OnHttpDone runs.
    curl_multi_remove_handle(multi_, t->easy);
    active_.remove(t);
    Finish(*t, code);
    if (ownsTransfers) delete t;
  }

  CURLM* multi_ = nullptr;
  std::list<Transfer*> active_;
};

// The process-wide connection thread and the transfers waiting for it.
struct ConnectionThread {
  // Guards pending, starts and the setting of loop. The loop pointer does not change once set.
  std::mutex mutex;
  std::deque<Transfer*> pending;
  TransferLoop* loop = nullptr;
  std::condition_variable ready;
  std::condition_variable queued;  // a transfer was added to `pending`
  int starts = 0;
};

// Never destroyed: the thread outlives main.
ConnectionThread* g_connection = new ConnectionThread();
std::mutex g_startMutex;
bool g_threadStarted = false;

ConnectionThread& Connection() { return *g_connection; }

// A child made by fork has no connection thread, whatever its parent had,
// and the parent's locks may be held by threads that do not exist in it:
// the child starts afresh (the old state is left to the child's heap).
void ForgetConnectionInChild() {
  // Built in place without unlocking or destroying the old mutex, which may have been held at the
  // fork by a thread the child does not have.
  new (&g_startMutex) std::mutex();
  g_connection = new ConnectionThread();
  g_threadStarted = false;
}

[[maybe_unused]] const int g_atforkRegistered = pthread_atfork(nullptr, nullptr, &ForgetConnectionInChild);

void ConnectionThreadBody() {
  pthread_setname_np(pthread_self(), "HTTP Connection");
  ConnectionThread& c = Connection();
  auto* loop = new TransferLoop();
  loop->ownsTransfers = true;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Published under the mutex; HttpEnsureConnectionThread waits for this before it lets a caller
    // queue anything.
    c.loop = loop;
  }
  c.ready.notify_all();
  for (;;) {
    std::deque<Transfer*> incoming;
    {
      // Idle (nothing running, nothing queued): sleep until a transfer
      // is queued, without timed wake-ups.  Kept-alive connections of
      // the loop's cache just stay open meanwhile.
      std::unique_lock<std::mutex> lock(c.mutex);
      if (loop->Empty()) c.queued.wait(lock, [&c] { return !c.pending.empty(); });
      // The queue is emptied under the lock and worked through after its release, so handlers run
      // without the mutex and may start further transfers themselves.
      incoming.swap(c.pending);
    }
    for (Transfer* t : incoming) {
      if (!loop->Add(t)) {
        // HttpStartAsync has already returned true for this transfer, so its handler must still be
        // told of the end.
        Finish(*t, CURLE_FAILED_INIT);
        delete t;
      }
    }
    loop->RunOnce(1000);
  }
}

}  // namespace

std::string HttpEscapeUrl(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    // "%" is not in the set, so escapes already present stay as they are: "a b%20c" becomes
    // "a%20b%20c". Bytes from 0x7F up are escaped one by one, so a two-byte UTF-8 letter becomes
    // two escapes.
    bool escape = ch <= 0x20 || ch >= 0x7F || std::strchr("<>\"\\^`{|}", ch) != nullptr;
    if (escape) {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

bool HttpIsValidUrl(const std::string& url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return false;
  // With no flags curl guesses no scheme, so a bare host name is not valid, nor is a scheme curl
  // does not support.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// Only host and scheme decide, both compared in lower case. A move from http to https on the same
// host passes, one from https to http does not, and a URL that cannot be parsed answers false.
bool HttpRedirectStaysOnHost(const std::string& from, const std::string& location) {
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return false;
  std::string fromScheme, fromHost, toScheme, toHost;
  auto part = [u](CURLUPart which, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return false;
    out = text;
    curl_free(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
  };
  // The parts of the starting URL are copied out before the location is set on the same handle,
  // which replaces them.
  bool ok = curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK && part(CURLUPART_SCHEME, fromScheme) &&
            part(CURLUPART_HOST, fromHost);
  // A relative location is read against the URL it came from.
  ok = ok && curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK && part(CURLUPART_SCHEME, toScheme) &&
       part(CURLUPART_HOST, toHost);
  curl_url_cleanup(u);
  if (!ok) return false;
  if (fromHost != toHost) return false;
  return !(fromScheme == "https" && toScheme != "https");
}

HttpOutcome HttpPerform(const HttpRequestSpec& spec, HttpHandler& handler) {
  Transfer t;
  t.spec = spec;
  t.handler = &handler;
  // Declared after t and so destroyed first: the loop lets go of the handle before the Transfer
  // cleans it up.
  TransferLoop loop;
  if (!Setup(t) || !loop.Usable() || !loop.Add(&t)) {
    // Finish asks the easy handle for its figures, so without one the outcome is filled in by
    // hand. Either way the handler gets its OnHttpDone before the return.
    if (!t.easy) {
      t.done = true;
      t.outcome.curlCode = CURLE_FAILED_INIT;
      t.outcome.errorClass = HttpErrorClass::Internal;
      handler.OnHttpDone(t.outcome);
    } else {
      Finish(t, CURLE_FAILED_INIT);
    }
    return t.outcome;
  }
  while (!t.done) loop.RunOnce(1000);
  return t.outcome;
}

void HttpEnsureConnectionThread() {
  // Held until the loop exists, so a second caller cannot see g_threadStarted and go on while loop
  // is still null.
  std::lock_guard<std::mutex> start(g_startMutex);
  if (g_threadStarted) return;
  g_threadStarted = true;
  GlobalInit();
  ConnectionThread& c = Connection();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.starts;
  }
  std::thread(ConnectionThreadBody).detach();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.ready.wait(lock, [&c] { return c.loop != nullptr; });
}

int HttpConnectionThreadStarts() {
  ConnectionThread& c = Connection();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.starts;
}

// On true the handler is called from the connection thread and must live until its OnHttpDone has
// run; nothing here deletes it. On false it has not been called and never will be.
bool HttpStartAsync(const HttpRequestSpec& spec, HttpHandler* handler) {
  HttpEnsureConnectionThread();
  auto* t = new Transfer();
  t->spec = spec;
  t->handler = handler;
  if (!Setup(*t)) {
    delete t;
    return false;
  }
  ConnectionThread& c = Connection();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.pending.push_back(t);
  }
  // Two signals for two places the thread may be waiting: the condition variable when it has no
  // transfers, the wakeup when it is polling for running ones. Both come after the push, so the
  // new transfer is found.
  c.queued.notify_one();
  c.loop->Wakeup();
  return true;
}

}  // namespace Kobrinth::Platform
