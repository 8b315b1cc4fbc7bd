#include "streaming/TransportHttpCallback.h"

#include <thread>

#include "core/Time.h"

#include "streaming/Transport.h"

namespace Kobrinth::Streaming::Transport {

TransportHttpCallback::TransportHttpCallback(size_t reserve, std::string* buf)
    : buffer(buf), timeout(GetSettings().timeout) {
  buffer->reserve(reserve);
  buffer->clear();
}

TransportHttpCallback::~TransportHttpCallback() = default;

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
}  // namespace

void TransportHttpCallback::OnServerAnswer(const std::string& serverName, Kobrinth::URL::ServerList* list) {
  std::lock_guard<std::mutex> hold(answerMutex);
  answeredBy = serverName;
  answeredList = Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList>(list);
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

bool TransportHttpCallback::WaitWatchingRate(Kobrinth::URL::ServerList* list) {
  const int64_t start = Kobrinth::Time::GetTimeNs();
  bool given = false;
  // Waits in slices only while a transfer runs; never while idle.
  while (!given && !Kobrinth::Lock::EventWaitTimeout(kWatchSliceMs, &completion)) {
    const int64_t elapsed = Kobrinth::Time::GetTimeNs() - start;
    if (!list || elapsed < kWatchAfterNs) continue;
    // The others' rate: the mean of the other servers' averages over their
    // successful transfers (none known: nothing to compare with).
    const std::string self = AnsweredBy();
    double others = 0;
    int counted = 0;
    {
      std::lock_guard<Kobrinth::Lock::Mutex> hold(list->mutex);
      for (const auto& e : list->entries) {
        if (e.name == self || e.rate.count == 0 || e.rate.average <= 0) continue;
        others += e.rate.average;
        ++counted;
      }
    }
    if (counted == 0) continue;
    others /= counted;
    const double rate = static_cast<double>(progress.load(std::memory_order_relaxed)) * 1e9 / static_cast<double>(elapsed);
    if (rate * kSlowFactor < others) {
      gaveUp.store(true, std::memory_order_relaxed);
      given = true;
    }
  }
  if (given) {
    ChargeAnsweringServer(true);
    Kobrinth::Lock::EventWait(&completion);  // it ends at its next piece or its idle time-out
  }
  while (!finishedReturned.load(std::memory_order_acquire)) std::this_thread::yield();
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
  finishedReturned.store(false, std::memory_order_relaxed);
}

}  // namespace Kobrinth::Streaming::Transport
