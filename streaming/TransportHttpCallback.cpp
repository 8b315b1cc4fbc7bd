#include "streaming/TransportHttpCallback.h"

#include <algorithm>
#include <thread>

#include "core/Time.h"

#include "streaming/Transport.h"

namespace Kobrinth::Streaming::Transport {

TransportHttpCallback::TransportHttpCallback(size_t reserve, std::string* buf)
    : buffer(buf), timeout(GetSettings().timeout) {
  buffer->reserve(reserve);
  buffer->clear();
}

TransportHttpCallback::~TransportHttpCallback() { DropRequest(); }

bool TransportHttpCallback::IsSynchronous() { return GetSettings().synchronous; }

void TransportHttpCallback::WaitForCompletion() {
  Kobrinth::Lock::EventWait(&completion);
  while (!finishedReturned.load(std::memory_order_acquire)) std::this_thread::yield();
}

namespace {
// A transfer is watched only after this long, and given up when its rate is
// below the other servers' rate over this factor.
constexpr int64_t kWatchAfterNs = 300 * 1000000ll;
constexpr uint32_t kWatchSliceMs = 50;
constexpr double kSlowFactor = 32.0;
// Before any server has a rate: a transfer that runs below this floor after
// this long is given up when another server could take it.
constexpr int64_t kFirstWatchAfterNs = 1000 * 1000000ll;
constexpr double kFirstRateFloor = 32.0 * 1024;
}  // namespace

void TransportHttpCallback::OnServerAnswer(const std::string& serverName, Kobrinth::URL::ServerList* list) {
  std::lock_guard<std::mutex> hold(answerMutex);
  answeredBy = serverName;
  answeredList = Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList>(list);
}

void TransportHttpCallback::OnRequestStarted(Kobrinth::URL::MultiServerCallback* started) {
  if (started) started->AddRef();
  Kobrinth::URL::MultiServerCallback* old = nullptr;
  {
    std::lock_guard<std::mutex> hold(answerMutex);
    old = request;
    request = started;
    requestServer = started ? started->ServerName() : std::string();
  }
  if (old) old->Release();
}

void TransportHttpCallback::DropRequest() {
  Kobrinth::URL::MultiServerCallback* old = nullptr;
  {
    std::lock_guard<std::mutex> hold(answerMutex);
    old = request;
    request = nullptr;
    requestServer.clear();
  }
  if (old) old->Release();
}

std::string TransportHttpCallback::AnsweredBy() {
  std::lock_guard<std::mutex> hold(answerMutex);
  return answeredBy;
}

void TransportHttpCallback::ChargeAnsweringServer(bool slow) {
  std::string name;
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> list;
  {
    std::lock_guard<std::mutex> hold(answerMutex);
    name = answeredBy;
    list = answeredList;
  }
  Kobrinth::URL::ChargeServer(list.Get(), name, slow);
}

void TransportHttpCallback::Abandon() {
  Kobrinth::URL::MultiServerCallback* taken = nullptr;
  {
    std::lock_guard<std::mutex> hold(answerMutex);
    taken = request;
    request = nullptr;
    requestServer.clear();
  }
  if (!taken) {
    Kobrinth::Lock::EventWait(&completion);  // it ends at its next piece or its idle time-out
    return;
  }
  // Once Detach returns, no late piece or result reaches this object; a
  // result that came before has set the event, which is taken here.
  taken->Detach();
  taken->Release();
  if (finishedReturned.load(std::memory_order_acquire)) {
    Kobrinth::Lock::EventWait(&completion);
  } else {
    status = 2;  // timed out
    success = false;
    finishedReturned.store(true, std::memory_order_release);
  }
}

bool TransportHttpCallback::WaitWatchingRate(Kobrinth::URL::ServerList* list) {
  const int64_t start = Kobrinth::Time::GetTimeNs();
  const int64_t stallNs = static_cast<int64_t>(std::max<int32_t>(1, GetSettings().stallMs)) * 1000000ll;
  int64_t seen = progress.load(std::memory_order_relaxed);
  int64_t lastByteAt = start;
  bool given = false;
  // Waits in slices only while a transfer runs; never while idle.
  while (!given && !Kobrinth::Lock::EventWaitTimeout(kWatchSliceMs, &completion)) {
    const int64_t now = Kobrinth::Time::GetTimeNs();
    const int64_t bytes = progress.load(std::memory_order_relaxed);
    if (bytes != seen) {
      seen = bytes;
      lastByteAt = now;
    } else if (now - lastByteAt >= stallNs) {
      given = true;  // nothing came for the stall time: asked again
      break;
    }
    const int64_t elapsed = now - start;
    if (!list || elapsed < kWatchAfterNs) continue;
    // The others' rate: the mean of the other servers' averages over their
    // successful transfers (none known: nothing to compare with).
    std::string self = AnsweredBy();
    if (self.empty()) {
      std::lock_guard<std::mutex> hold(answerMutex);
      self = requestServer;
    }
    double others = 0;
    int counted = 0;
    int alternatives = 0;
    {
      std::lock_guard<Kobrinth::Lock::Mutex> hold(list->mutex);
      for (const auto& e : list->entries) {
        if (e.name == self) continue;
        ++alternatives;
        if (e.rate.count == 0 || e.rate.average <= 0) continue;
        others += e.rate.average;
        ++counted;
      }
    }
    const double rate = static_cast<double>(bytes) * 1e9 / static_cast<double>(elapsed);
    if (counted == 0) {
      // The first transfers of a run: bounded by a floor, but only when
      // another server could serve the range instead.
      if (alternatives > 0 && elapsed >= kFirstWatchAfterNs && rate < kFirstRateFloor) given = true;
      continue;
    }
    others /= counted;
    if (rate * kSlowFactor < others) given = true;
  }
  if (given) {
    gaveUp.store(true, std::memory_order_relaxed);
    // A server that never answered is charged through the request's name.
    {
      std::lock_guard<std::mutex> hold(answerMutex);
      if (answeredBy.empty() && !requestServer.empty() && list) {
        answeredBy = requestServer;
        answeredList = Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList>(list);
      }
    }
    ChargeAnsweringServer(true);
    Abandon();
  }
  while (!finishedReturned.load(std::memory_order_acquire)) std::this_thread::yield();
  DropRequest();
  return given;
}

void TransportHttpCallback::GetCookie(const char** name, const char** value) {
  *name = cookieName.empty() ? nullptr : cookieName.c_str();
  *value = cookieValue.empty() ? nullptr : cookieValue.c_str();
  if (!*name || !*value) *name = *value = nullptr;
}

void TransportHttpCallback::OnStatus(int32_t s) {
  httpStatus = s;
  // A whole resource answers a range only when the range starts at 0.
  if (s != 206 && !(s == 200 && first == 0)) refused = true;
}

void TransportHttpCallback::OnContentLength(int64_t length) {
  if (httpStatus == 206 && length >= 0 && length != last + 1 - first) refused = true;
}

bool TransportHttpCallback::OnData(const uint8_t* bytes, int32_t length) {
  if (refused) {
    complete = true;
    return true;
  }
  const int64_t wanted = last + 1 - first;
  if (received >= wanted) complete = true;
  if (length < 1) return true;
  int64_t room = wanted - received;
  int64_t n = room < length ? room : length;
  if (n > 0) {
    buffer->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    received += static_cast<int32_t>(n);
    progress.store(received, std::memory_order_relaxed);
  }
  if (n < length) overrun = true;
  if (n < length || received >= wanted) complete = true;
  return true;
}

void TransportHttpCallback::OnFinished(Kobrinth::URL::DownloadResult result) {
  status = result;
  if (result == 0 || result == 9)
    success = !refused && !gaveUp.load(std::memory_order_relaxed);
  else if (result <= 12)
    success = false;
  Kobrinth::Lock::EventSet(&completion);
  finishedReturned.store(true, std::memory_order_release);
}

void TransportHttpCallback::SetRange(int64_t firstByte, int64_t lastByte) {
  first = firstByte;
  last = lastByte;
}

void TransportHttpCallback::SetCookie(const std::string& name, const std::string& value) {
  cookieName = name;
  cookieValue = value;
}

void TransportHttpCallback::Reset() {
  buffer->clear();
  received = 0;
  complete = false;
  success = false;
  refused = false;
  overrun = false;
  httpStatus = 0;
  gaveUp.store(false, std::memory_order_relaxed);
  progress.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> hold(answerMutex);
    answeredBy.clear();
    answeredList = Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList>();
  }
  DropRequest();
  finishedReturned.store(false, std::memory_order_relaxed);
}

}  // namespace Kobrinth::Streaming::Transport
