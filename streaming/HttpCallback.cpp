/*
 * Collects an HTTP reply in memory: OnData appends each piece up to a byte limit, and OnFinished
 * stores the result and wakes the thread in WaitForCompletion.
 */
#include "streaming/HttpCallback.h"

#include <thread>

namespace System_Streaming {

HttpCallback::HttpCallback() { data.reserve(1024); }
HttpCallback::~HttpCallback() = default;

// The event alone is not enough: OnFinished may still be inside EventSet when the waiter wakes.
// Waiting for the flag, which OnFinished sets last, lets the owner then destroy the object.
void HttpCallback::WaitForCompletion() {
  Kobrinth::Lock::EventWait(&completion);
  while (!finishedReturned.load(std::memory_order_acquire)) std::this_thread::yield();
}

void HttpCallback::GetCookie(const char** name, const char** value) {
  *name = nullptr;
  *value = nullptr;
}

bool HttpCallback::OnData(const uint8_t* bytes, int32_t length) {
  if (length < 1) return true;
  // A manifest text has a bound; a reply beyond it is not one.
  if (data.size() + static_cast<size_t>(length) > kMaxBytes) return false;
  data.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  received += length;
  return true;
}

void HttpCallback::OnFinished(Kobrinth::URL::DownloadResult result) {
  status = result;
  Kobrinth::Lock::EventSet(&completion);
  finishedReturned.store(true, std::memory_order_release);
}

void HttpCallback::Reset() {
  ClearData();
  status = 0;
  timeout = 60000;
}

void HttpCallback::ClearData() {
  data.clear();
  received = 0;
  finishedReturned.store(false, std::memory_order_relaxed);
}

}  // namespace System_Streaming
