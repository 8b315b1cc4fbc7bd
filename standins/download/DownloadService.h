#pragma once
// The stand-in download service: serves a folder of stored files over HTTP
// the way the maker's download servers do (byte ranges, suffix ranges too,
// answered 206 with a Content-Range; HEAD with the head only; connections
// kept alive), with faults on demand.  Built on the scriptable test
// server; every request is recorded.
//
// The stored layout of a package (split parts "%s.%d" of records made of a
// block and its MD5 in 32 hexadecimal characters) is written by
// WriteStoredParts, which the tool kob-make-download wraps.
//
// Thread-safe; the server runs on threads of its own and stops in the
// destructor.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standins/httpserver/HttpServer.h"

namespace kobstandin {

enum class DownloadFault {
  None,
  Dead,         // read the request, close without a byte
  Stall,        // answer only after the stall time (never, with 0)
                // (any other fault is also delayed by the stall time)
  WrongBytes,   // right length, first data byte changed
  WrongMD5,     // right length, a digest character changed
  Truncate,     // head with the full length, then half the body and close
  IgnoreRange,  // 200 with the whole resource, whatever the Range says
  NotFound,     // 404
  ServerError,  // 503 (a server that is up but cannot serve)
  Trickle,      // head at once, then the body in pieces of 512 bytes with
                // the stall time (100 ms without one) between them
};

inline constexpr size_t kTricklePiece = 512;
inline constexpr uint32_t kTricklePauseMs = 100;

// Parses "none", "dead", "stall", "wrongbytes", "wrongmd5", "truncate",
// "ignorerange", "notfound", "servererror", "trickle"; false for anything else.
bool ParseFault(const std::string& text, DownloadFault& fault);

class DownloadService {
 public:
  explicit DownloadService(std::string root, uint16_t port = 0);
  ~DownloadService();

  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const;
  uint16_t Port() const { return server_.Port(); }

  // The fault for the next `count` requests (-1: every request from now on);
  // later requests are served normally.
  void SetFault(DownloadFault fault, int count = -1);
  // Delay of every faulted reply (Stall with 0: never answered).
  void SetStallMs(uint32_t ms);
  // Block size of the stored records, for WrongMD5 (which digest to spoil).
  void SetBlockSize(int64_t blockSize);
  // Appends a line per request from now on to the file at `path` ("": no
  // more lines): "<method> <target> range=<Range header, - without>
  // status=<status> bytes=<body bytes sent>", the status 0 for a request
  // never answered.  False when the file cannot be opened.
  bool SetRequestLog(const std::string& path);

  size_t RequestCount() const { return server_.RequestCount(); }
  // Forgets every record of the requests served so far: the server's list
  // and the whole replies (a long-running bench would otherwise keep a copy
  // of every ranged GET of every run).
  void ClearRequests();
  size_t ConnectionCount() const { return server_.ConnectionCount(); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  // Refuses connections from now on (a dead host).
  void Stop() { server_.Stop(); }
  // Goes down: every request is read and dropped without a byte (as Dead)
  // until ComeBack, or until `ms` have passed when `ms` is not 0; the
  // requests are still recorded.  Counts the requests it dropped.
  void GoDown(uint32_t ms = 0);
  void ComeBack();
  size_t DroppedWhileDown() const;
  // The ranged GET requests answered whole and without a fault, or only
  // late (their bytes reached the client unless it stopped reading), in order.
  std::vector<RecordedRequest> WholeReplies() const;

 private:
  ScriptedResponse Serve(const RecordedRequest& request);
  void LogRequest(const RecordedRequest& request, const ScriptedResponse& response);

  std::string root_;
  mutable std::mutex mutex_;
  DownloadFault fault_ = DownloadFault::None;
  int faultCount_ = 0;
  uint32_t stallMs_ = 0;
  int64_t blockSize_ = 0;
  bool down_ = false;
  std::chrono::steady_clock::time_point downUntil_{};  // the epoch: until ComeBack
  size_t dropped_ = 0;
  std::vector<RecordedRequest> whole_;
  std::mutex logMutex_;
  std::FILE* log_ = nullptr;
  HttpServer server_;
};

// Writes the stored parts of `data` as "<outBase>.<p>": records of up to
// `blockSize` data bytes, each followed by its MD5 in lower-case hex, parts
// of `splitSize` data bytes.  False when a file cannot be written or the
// sizes are not positive.
bool WriteStoredParts(const std::string& data, const std::string& outBase, int64_t blockSize, int64_t splitSize);

}  // namespace kobstandin
