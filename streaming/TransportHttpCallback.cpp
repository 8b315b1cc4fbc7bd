#include "streaming/TransportHttpCallback.h"

#include <thread>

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
  }
  if (n < length) overrun = true;
  if (n < length || received >= wanted) complete = true;
  return true;
}

void TransportHttpCallback::OnFinished(Kobrinth::URL::DownloadResult result) {
  status = result;
  if (result == 0 || result == 9)
    success = !refused;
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
  finishedReturned.store(false, std::memory_order_relaxed);
}

}  // namespace Kobrinth::Streaming::Transport
