/*
 * Sends one request to a list of servers in turn until one answers in time, and records in the
 * list how each server did. RunAcrossServers wraps the caller's callback in a new
 * MultiServerCallback for each attempt; after a silent wait it detaches that wrapper, so a late
 * answer no longer reaches the caller, and starts the next. A wrapper is released once by
 * RunAcrossServers and once by OnFinished or a failed start, and the last release deletes it.
 */
#include "streaming/MultiServerCallback.h"

#include <strings.h>

#include <vector>

#include "core/Path.h"
#include "core/Time.h"

namespace Kobrinth::URL {

MultiServerCallback::MultiServerCallback(DownloadCallback* callback, const std::string& name, const std::string& h,
                                         ServerList* l)
    : wrapped(callback),
      serverName(name),
      host(h),
      userAgent(callback && callback->GetUserAgent() ? callback->GetUserAgent() : ""),
      list(l),
      startTime(Kobrinth::Time::GetTimeNs()) {}

MultiServerCallback::~MultiServerCallback() = default;

void MultiServerCallback::Release() {
  if (references.fetch_sub(1) == 1) delete this;
}

// Checks and detaches under the lock that the forwarding methods hold, so there is no gap between
// the two: either the caller has already seen part of the answer and the wrapper stays attached,
// or no later part gets through. An already detached wrapper also gives true.
bool MultiServerCallback::DetachIfSilent() {
  std::lock_guard<std::recursive_mutex> hold(forward);
  if (forwardedAnswer && active && wrapped) return false;
  active = false;
  wrapped = nullptr;
  return true;
}

bool MultiServerCallback::IsActive() {
  std::lock_guard<std::recursive_mutex> hold(forward);
  return active && wrapped;
}

// Taking the lock waits out a forwarded call running on another thread. WaitForCompletion is the
// exception, as it calls the wrapped callback without the lock.
void MultiServerCallback::Detach() {
  std::lock_guard<std::recursive_mutex> hold(forward);
  active = false;
  wrapped = nullptr;
}

// Forwards to the wrapped callback while active, else answers the default.
#define KOB_FORWARD(call, fallback)                      \
  do {                                                   \
    std::lock_guard<std::recursive_mutex> hold(forward); \
    if (active && wrapped) return wrapped->call;         \
    return fallback;                                     \
  } while (0)

const char* MultiServerCallback::GetIfModifiedSince() { KOB_FORWARD(GetIfModifiedSince(), nullptr); }
bool MultiServerCallback::WantsBody() { KOB_FORWARD(WantsBody(), false); }
// Forwards one part of the answer and remembers that the caller saw it.
#define KOB_FORWARD_ANSWER(call)                         \
  do {                                                   \
    std::lock_guard<std::recursive_mutex> hold(forward); \
    if (active && wrapped) {                             \
      forwardedAnswer = true;                            \
      wrapped->call;                                     \
    }                                                    \
  } while (0)

void MultiServerCallback::OnLastModified(const char* value) { KOB_FORWARD_ANSWER(OnLastModified(value)); }
void MultiServerCallback::OnContentLength(int64_t length) { KOB_FORWARD_ANSWER(OnContentLength(length)); }
void MultiServerCallback::OnStatus(int32_t status) {
  std::lock_guard<std::recursive_mutex> hold(forward);
  if (active && wrapped) {
    forwardedAnswer = true;
    // The listener learns the server's name and list before the status arrives, so its status
    // handling can already tell which server answered.
    if (auto* listener = dynamic_cast<ServerAnswerListener*>(wrapped)) listener->OnServerAnswer(serverName, list.Get());
    wrapped->OnStatus(status);
  }
}

void ChargeServer(ServerList* list, const std::string& serverName, bool slow) {
  if (!list || serverName.empty()) return;
  std::lock_guard<Kobrinth::Lock::Mutex> hold(list->mutex);
  auto it = list->FindServer(serverName.c_str());
  if (it == list->entries.end()) return;
  it->errors += 1;
  if (slow) it->timeouts += 1;
}
uint32_t MultiServerCallback::GetTimeoutMs() { KOB_FORWARD(GetTimeoutMs(), 60000u); }
ByteRange MultiServerCallback::GetRange() { KOB_FORWARD(GetRange(), ByteRange()); }
const char* MultiServerCallback::GetAuthorization() { KOB_FORWARD(GetAuthorization(), nullptr); }
// A detached request is told that it is canceled, so it need not run on for nobody.
bool MultiServerCallback::IsCanceled() { KOB_FORWARD(IsCanceled(), true); }
const char* MultiServerCallback::GetBody() { KOB_FORWARD(GetBody(), nullptr); }
const char* MultiServerCallback::GetContentType() { KOB_FORWARD(GetContentType(), nullptr); }
bool MultiServerCallback::ReservedFlag() { KOB_FORWARD(ReservedFlag(), true); }
bool MultiServerCallback::DisableCookies() { KOB_FORWARD(DisableCookies(), true); }

const char* MultiServerCallback::GetMethod() {
  {
    std::lock_guard<std::recursive_mutex> hold(forward);
    if (active && wrapped) return wrapped->GetMethod();
  }
  // Once detached, GetBody gives null and WantsBody false, so this yields HEAD.
  return GetBody() ? "POST" : (WantsBody() ? "GET" : "HEAD");
}

void MultiServerCallback::GetCookie(const char** name, const char** value) {
  std::lock_guard<std::recursive_mutex> hold(forward);
  if (active && wrapped) {
    wrapped->GetCookie(name, value);
    return;
  }
  *name = nullptr;
  *value = nullptr;
}

#undef KOB_FORWARD
#undef KOB_FORWARD_ANSWER

void MultiServerCallback::WaitForCompletion() {
  // Never wait while holding the forwarding lock: the request's own calls
  // need it to complete.
  DownloadCallback* target = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(forward);
    if (active) target = wrapped;
  }
  if (target) target->WaitForCompletion();
}

const HeaderMap* MultiServerCallback::GetHeaders() {
  std::lock_guard<std::recursive_mutex> hold(forward);
  if (!headersBuilt) {
    // Built once and then kept, so the returned pointer stays valid for the wrapper's lifetime,
    // even after a detach. Host is set after the copy so that the list entry's host wins over the
    // caller's.
    headersBuilt = true;
    if (active && wrapped)
      if (const HeaderMap* theirs = wrapped->GetHeaders()) headers = *theirs;
    if (!host.empty()) headers["Host"] = host;
  }
  return headers.empty() ? nullptr : &headers;
}

void MultiServerCallback::OnResponse() {
  {
    std::lock_guard<Kobrinth::Lock::Mutex> hold(list->mutex);
    auto it = list->FindServer(serverName.c_str());
    if (it != list->entries.end()) {
      // Recorded even when the wrapper is detached, so a late server still shows its real latency.
      // The added nanosecond keeps the elapsed time from being zero when the clock has not moved.
      it->latency.Add(static_cast<double>(Kobrinth::Time::GetTimeNs() + 1 - startTime));
      if (it->latency.average > it->maxLatency) it->maxLatency = it->latency.average;
    }
  }
  std::lock_guard<std::recursive_mutex> hold(forward);
  if (active && wrapped) {
    forwardedAnswer = true;
    // Set before the callback runs, so that RunAcrossServers stops waiting without depending on
    // how long the callback takes.
    Kobrinth::Lock::EventSet(&responseEvent);
    wrapped->OnResponse();
  }
}

bool MultiServerCallback::OnData(const uint8_t* data, int32_t length) {
  if (length > 0) bytesReceived += length;
  std::lock_guard<std::recursive_mutex> hold(forward);
  if (active && wrapped) {
    forwardedAnswer = true;
    return wrapped->OnData(data, length);
  }
  return false;
}

void MultiServerCallback::OnFinished(DownloadResult result) {
  {
    std::lock_guard<Kobrinth::Lock::Mutex> hold(list->mutex);
    auto it = list->FindServer(serverName.c_str());
    if (it != list->entries.end() && result <= 8) {
      switch (result) {
        case 1:
        case 2:
        case 3:
        case 6:
        case 7:
        case 8: it->errors += 1; break;
        case 0: {
          // Bytes per second: 1000000 bytes in 500000000 ns give 2000000. Results 4 and 5 change
          // no counter.
          double rate = bytesReceived * 1000000000.0 / static_cast<double>(Kobrinth::Time::GetTimeNs() + 1 - startTime);
          it->rate.Add(rate);
          if (it->rate.average > it->maxRate) it->maxRate = it->rate.average;
          if (it->rate.average > list->bestRate) list->bestRate = it->rate.average;
          break;
        }
        default: break;
      }
    }
  }
  {
    std::lock_guard<std::recursive_mutex> hold(forward);
    if (active && wrapped) {
      forwardedAnswer = true;
      wrapped->OnFinished(result);
      // A request can finish without OnResponse; this wakes the waiter then too, and
      // RunAcrossServers treats the finish as an answer and tries no further server.
      Kobrinth::Lock::EventSet(&responseEvent);
    }
  }
  // Must come last, outside the blocks above: it may delete this object, and the forward mutex is
  // a member that has to be unlocked first.
  Release();
}

// True means the time ran out, which counts as a timeout for the server but not as an error.
bool MultiServerCallback::WaitForResponse(uint32_t ms) {
  if (Kobrinth::Lock::EventWaitTimeout(ms, &responseEvent)) return false;
  std::lock_guard<Kobrinth::Lock::Mutex> hold(list->mutex);
  auto it = list->FindServer(serverName.c_str());
  if (it != list->entries.end()) it->timeouts += 1;
  return true;
}

bool RunAcrossServers(ServerList* list, const char* url, DownloadCallback* callback, std::set<std::string>* excluded,
                      uint32_t timeoutMs, int32_t joinSize) {
  if (!url) return false;
  if (!list || list->Size() == 0 || strncasecmp(url, "http://", 7) == 0) return DownloadURL(url, callback);
  Kobrinth::Jobs::RefPtr<ServerList> hold(list);
  list->Shuffle();
  list->SetTimeoutMs(timeoutMs);

  // Work on a snapshot of the order: the list may be shuffled by others.
  std::vector<std::string> names;
  size_t firstIndex = 0;
  list->Lock();
  {
    auto pos = list->entries.begin();
    if (excluded) pos = list->SkipExcluded(pos, *excluded);
    firstIndex = static_cast<size_t>(pos - list->entries.begin());
    for (const auto& e : list->entries) names.push_back(e.name);
  }
  list->Unlock();
  // With no server left to try, the caller gets false and its callback is not called.
  if (firstIndex >= names.size()) return false;

  auto startOn = [&](const std::string& name, bool join, bool* started) -> MultiServerCallback* {
    std::string full;
    if (join) {
      std::vector<char> buffer(static_cast<size_t>(joinSize));
      Kobrinth::Path::Join(buffer.data(), joinSize, name.c_str(), url);
      full = buffer.data();
    } else {
      full = name + url;
    }
    std::string host;
    list->Lock();
    auto it = list->FindServer(name.c_str());
    if (it != list->entries.end()) {
      it->attempts += 1;
      host = it->host;
    }
    list->Unlock();
    auto* wrapper = new MultiServerCallback(callback, name, host, list);
    // A caller that repeats the call with the same set then starts from a server not yet tried.
    if (excluded) excluded->insert(name);
    *started = DownloadURL(full.c_str(), wrapper);
    // A request that never started has no OnFinished to give up its reference.
    if (!*started) wrapper->Release();  // the request's reference
    return wrapper;
  };

  bool started = false;
  MultiServerCallback* current = startOn(names[firstIndex], true, &started);
  // With three silent servers and a timeout of 2000 ms, the second starts after about 2 s and the
  // third after about 4 s. The last one started is not timed here, since no server is left to move
  // to.
  for (size_t i = firstIndex + 1; i < names.size() && current; ++i) {
    if (!current->WaitForResponse(timeoutMs)) break;  // it answered: its request goes on
    if (!current->DetachIfSilent()) break;            // it answered just after the wait
    // Gives up only this function's reference; the silent request keeps its own until OnFinished.
    current->Release();
    current = startOn(names[i], false, &started);
  }
  if (current && started) {
    if (auto* listener = dynamic_cast<ServerAnswerListener*>(callback)) listener->OnRequestStarted(current);
  }
  // IsActive is also false for a null callback, so it must be tested before callback is used.
  if (current && started && current->IsActive() && callback->IsSynchronous()) current->WaitForCompletion();
  if (current) current->Release();
  return started;
}

bool DownloadURLFromServers(ServerList* list, const char* url, DownloadCallback* callback,
                            std::set<std::string>* excluded, uint32_t timeoutMs) {
  // Without a caller's set, the names tried are forgotten when this call returns.
  std::set<std::string> none;
  return RunAcrossServers(list, url, callback, excluded ? excluded : &none, timeoutMs, 5000);
}

}  // namespace Kobrinth::URL
