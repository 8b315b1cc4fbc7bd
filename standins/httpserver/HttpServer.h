#pragma once
// A small scriptable HTTP server for tests and for the stand-in services.
//
// It listens on 127.0.0.1 (port 0 picks a free port), records every request
// it receives and answers each one from its script: first the queued
// responses in order, then the handler when one is set.  A request that finds
// neither is unexpected: it is answered 500 and counted, so a test can fail
// on it.  Connections are kept alive as HTTP/1.1 says (closed when the
// client sends "Connection: close", the script sends it, the body has no
// length or is cut, or after 5 s without a request); they are served by a
// bounded pool of threads.  A HEAD answer carries the head only.
//
// A scripted response can be delayed, cut off after part of its body,
// dropped without an answer, or never answered at all (a silent peer).
// All calls are thread-safe; the server runs on threads of its own and stops
// in its destructor.

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kobstandin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent on the request line: path and query
  HeaderList headers;  // names as sent, in order
  std::string body;

  // The first value of the field (names compared without case), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // "" gives the usual text for the status
  HeaderList headers;
  std::string body;
  // Adds "Content-Length" with the body's size unless the headers hold one.
  bool autoContentLength = true;
  uint32_t delayMs = 0;      // before anything is sent
  uint32_t bodyDelayMs = 0;  // between the head and the body
  // Body sent in pieces of this size with `pieceDelayMs` between them; 0 sends it whole.
  size_t pieceSize = 0;
  uint32_t pieceDelayMs = 0;
  bool silent = false;              // read the request, never answer, keep the connection open
  bool dropBeforeResponse = false;  // read the request, then close without a byte
  int64_t dropAfterBodyBytes = -1;  // close after this many body bytes (head already sent)
};

// Convenience makers.
ScriptedResponse Respond(int status, std::string body = "", HeaderList headers = {});

class HttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Starts listening at once; `port` 0 takes a free one.  Throws
  // std::runtime_error when the port cannot be bound.
  explicit HttpServer(uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "/") const;

  void Enqueue(ScriptedResponse response);
  void SetHandler(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Forgets the requests recorded so far (a long-running bench's server
  // would otherwise keep every one); RequestCount counts from 0 again.
  void ClearRequests();
  size_t UnexpectedCount() const;
  // Unexpected requests of every server of this process so far.
  static size_t UnexpectedCountInProcess();
  size_t ConnectionCount() const;
  // Blocks until `count` requests have been recorded or the time has passed.
  bool WaitForRequests(size_t count, uint32_t timeoutMs) const;

  // Stops accepting, closes every connection (silent ones too) and joins
  // the threads.  Called by the destructor; safe to call twice.
  void Stop();

  // Called with every recorded request, on the server's thread (for the
  // program form's log).
  void SetRecorder(std::function<void(const RecordedRequest&)> recorder);

 private:
  struct Impl;
  void AcceptLoop();
  void WorkerLoop();
  void Serve(int fd);
  ScriptedResponse Next(const RecordedRequest& request);

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace kobstandin
