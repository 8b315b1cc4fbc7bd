#pragma once
// The receiver of whole manifest texts fetched over HTTP.  Synchronous: the
// request runs on the calling thread.  The text is bounded: a reply longer
// than ManifestInfo's limit is refused (result 5, aborted by the receiver).

#include <atomic>
#include <cstdint>
#include <string>

#include "core/Event.h"
#include "core/URL.h"

namespace System_Streaming {

class HttpCallback : public Kobrinth::URL::DownloadCallback {
 public:
  static constexpr size_t kMaxBytes = 16u << 20;

  HttpCallback();
  ~HttpCallback() override;

  bool WantsBody() override { return true; }
  void OnStatus(int32_t) override {}
  uint32_t GetTimeoutMs() override { return static_cast<uint32_t>(timeout); }
  Kobrinth::URL::ByteRange GetRange() override { return {}; }
  bool IsCanceled() override { return canceled; }
  bool IsSynchronous() override { return true; }
  void WaitForCompletion() override;
  const char* GetMethod() override { return "GET"; }
  void GetCookie(const char** name, const char** value) override;
  bool OnData(const uint8_t* bytes, int32_t length) override;
  void OnFinished(Kobrinth::URL::DownloadResult result) override;

  void SetTimeout(int32_t ms) { timeout = ms; }
  // Data emptied, byte count 0, status 0, timeout 60000 ms.
  void Reset();
  // Data emptied and byte count 0 (between attempts).
  void ClearData();
  void SetCanceled(bool value) { canceled = value; }
  // Whether the request that owns this receiver still wants its transfer:
  // true unless the receiver was cancelled (null counts as active).
  static bool IsParentActive(const HttpCallback* callback) { return !callback || !callback->canceled.load(); }

  std::string data;
  int32_t received = 0;
  int32_t status = 0;  // a Kobrinth::URL::DownloadResult
  int32_t timeout = 60000;
  Kobrinth::Lock::Event completion;
  // Set as the last step of OnFinished, after the event: a waiter may not
  // reuse or destroy the receiver before OnFinished has returned, since the
  // HTTP thread is still inside the event's set when the waiter wakes.
  std::atomic<bool> finishedReturned{false};
  std::atomic<bool> canceled{false};  // read on the HTTP connection thread
};

}  // namespace System_Streaming
