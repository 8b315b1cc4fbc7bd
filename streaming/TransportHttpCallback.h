#pragma once
// The receiver of one ranged download of the transports.  It collects at
// most the requested range into a buffer owned by the caller and stops the
// transfer as soon as the range is full.
//
// A reply is taken only when it is the requested range: status 206 (with a
// Content-Length equal to the range's length when the server gives one), or
// status 200 when the range starts at byte 0 (the whole resource, cut to the
// range).  Any other reply is refused and the try fails.
//
// Asynchronous by default: OnStatus, OnContentLength, OnData and OnFinished
// run on the HTTP connection thread; the caller waits on the completion
// event, which orders those writes before its reads.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/Event.h"
#include "core/URL.h"
#include "core/RefCounted.h"
#include "streaming/MultiServerCallback.h"

namespace Kobrinth::Streaming::Transport {

class TransportHttpCallback : public Kobrinth::URL::DownloadCallback, public Kobrinth::URL::ServerAnswerListener {
 public:
  TransportHttpCallback(size_t reserve, std::string* buffer);
  ~TransportHttpCallback() override;

  bool WantsBody() override { return true; }
  void OnContentLength(int64_t length) override;
  void OnStatus(int32_t status) override;
  uint32_t GetTimeoutMs() override { return static_cast<uint32_t>(timeout); }
  Kobrinth::URL::ByteRange GetRange() override { return {first, last}; }
  // A reply that is not the range, or brings more than it, is stopped; a
  // 206 that brought exactly its range ends by itself, so the transfer is a
  // success and its connection stays open for the next request.
  bool IsCanceled() override {
    return refused || overrun || gaveUp.load(std::memory_order_relaxed) || (complete && httpStatus != 206);
  }
  void OnServerAnswer(const std::string& serverName, Kobrinth::URL::ServerList* list) override;
  void OnRequestStarted(Kobrinth::URL::MultiServerCallback* request) override;
  // Waits for the end of the transfer like WaitForCompletion; while it runs,
  // a transfer is given up when no byte came for the stall time-out, when
  // its rate falls far below the rate of the list's other servers (when one
  // of them has served before), or, before any server has a rate, when it
  // crawls below a floor while another server could serve it.  A transfer
  // given up ends as a failure (timed out) at once: its request is detached,
  // and its server is charged with an error and a time-out.
  // True when it was given up.
  bool WaitWatchingRate(Kobrinth::URL::ServerList* list);
  // The server that answered the last try, and charges it with one error.
  std::string AnsweredBy();
  void ChargeAnsweringServer(bool slow);
  bool IsSynchronous() override;
  void WaitForCompletion() override;
  const char* GetMethod() override { return "GET"; }
  const char* GetUserAgent() override { return "Kobrinth Web Client"; }
  void GetCookie(const char** name, const char** value) override;
  bool DisableCookies() override { return false; }
  bool OnData(const uint8_t* bytes, int32_t length) override;
  void OnFinished(Kobrinth::URL::DownloadResult result) override;

  void SetRange(int64_t firstByte, int64_t lastByte);
  void SetCookie(const std::string& name, const std::string& value);
  void SetTimeout(int32_t ms) { timeout = ms; }
  // Buffer emptied; received, complete, success and the reply checks cleared.
  void Reset();

  std::string* buffer;
  std::string cookieName;
  std::string cookieValue;
  int32_t received = 0;
  int64_t first = -1;
  int64_t last = -1;
  int32_t timeout;
  Kobrinth::Lock::Event completion;
  // Set as the last step of OnFinished, after the event: a waiter may not
  // reuse or destroy the receiver before OnFinished has returned, since the
  // HTTP thread is still inside the event's set when the waiter wakes.
  std::atomic<bool> finishedReturned{false};
  bool complete = false;
  int32_t status = 0;  // a Kobrinth::URL::DownloadResult
  bool success = false;
  int32_t httpStatus = 0;
  bool refused = false;              // the reply was not the requested range
  bool overrun = false;              // more bytes came than the range holds
  std::atomic<bool> gaveUp{false};   // the waiter gave the transfer up as too slow
  std::atomic<int64_t> progress{0};  // bytes taken, read by the waiter while it runs
  std::mutex answerMutex;            // guards the two below
  std::string answeredBy;
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> answeredList;
  Kobrinth::URL::MultiServerCallback* request = nullptr;  // a reference of ours
  std::string requestServer;                              // the server it went to

 private:
  // Detaches the transfer's request (so nothing of it reaches this object
  // again) or, without one, waits for its end.
  void Abandon();
  void DropRequest();
};

}  // namespace Kobrinth::Streaming::Transport
