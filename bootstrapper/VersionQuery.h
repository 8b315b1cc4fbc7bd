#pragma once
// The patch-service version query: one XML document POSTed to the patch
// service, asking for the current version of each of a set of records; the
// reply's "record" elements carry one text per asked record.
//
// Post runs on the calling thread: every attempt is a synchronous request,
// bounded by the request's time-out (connect and every pause of the
// transfer).  The attempts stop when the quit check answers true (asked
// before each attempt and after each pause), pause briefly between each
// other and start no more after the overall deadline.  A redirect is
// followed only on the same host and never from https to http.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bootstrapper/Version.h"
#include "core/Event.h"
#include "core/URL.h"

namespace Bootstrapper {

// The download receiver of one POST.
class HttpPostCallback : public Kobrinth::URL::DownloadCallback {
 public:
  HttpPostCallback(const std::string& requestBody, size_t replyCapacity);
  ~HttpPostCallback() override;

  bool WantsBody() override { return true; }
  void OnStatus(int32_t status) override { httpStatus = status; }
  uint32_t GetTimeoutMs() override { return timeoutMs; }
  // The request runs on the calling thread; a time-out then ends as "not
  // connected" (8), like every network failure of the synchronous form.
  bool IsSynchronous() override { return true; }
  void WaitForCompletion() override;
  const char* GetBody() override { return body.c_str(); }
  const char* GetContentType() override { return "text/html"; }
  // Stores the piece; false (the attempt ends as aborted) once the reply
  // would pass maxReplyBytes.
  bool OnData(const uint8_t* data, int32_t length) override;
  void OnFinished(Kobrinth::URL::DownloadResult result) override;
  // The service's answer comes from its own host: a redirect elsewhere, or
  // from https to http, is not followed.
  bool RedirectsStayOnHost() override { return true; }

  // Empties the reply body and zeroes the byte count.
  void Reset();

  Kobrinth::Lock::Event completion;
  std::string reply;
  uint32_t bytesReceived = 0;
  Kobrinth::URL::DownloadResult result = Kobrinth::URL::DOWNLOAD_FAILED;
  uint32_t timeoutMs = 60000;
  std::string body;
  int32_t httpStatus = 0;  // 0 until a response arrives, -1 when it carries none
  size_t maxReplyBytes = size_t(1) << 20;
};

namespace VersionQuery {

using ResultMap = std::map<VersionRecord, std::string>;

// The reader state of one reply.
struct ReplyParser {
  std::string program;                // of the "record" element being read
  std::string* current = nullptr;     // the entry being read, or none
  std::vector<VersionRecord> wanted;  // asked records not answered yet
  ResultMap result;
};

// Options of Post; the defaults are the program's.
struct PostOptions {
  uint32_t attempts = 10;
  uint32_t timeoutMs = 60000;  // of each attempt (connect and every pause)
  uint32_t pauseMs = 500;      // between attempts
  // All attempts together end by this time (no attempt waits past it).
  uint32_t deadlineMs = 180000;
  // A reply larger than this fails its attempt.
  size_t maxReplyBytes = size_t(1) << 20;
  // Milliseconds of a steady clock (tests pass their own).
  std::function<uint64_t()> nowMs;
  // Asked before each attempt and after each pause; true stops the attempts.
  std::function<bool()> quitRequested;
  // The pause (tests pass one that does not sleep).
  std::function<void(uint32_t milliseconds)> sleep;
};

// "<version program=\"P\">" + one "<record program=... component=...
// version=... />" per record + "</version>", on one line.
std::string BuildRequest(const std::string& program, const std::vector<VersionRecord>& records);

// Performs the query (as "CLNT") at `url`; on success fills `result` with
// the asked records that the reply answered.  `status` receives the
// download result of the last attempt.  A reply that is not well-formed
// XML still ends the attempts as a success that answers nothing (reported
// to analytics as "http_patch_malformed_reply"); a reply past the size cap
// fails its attempt with DOWNLOAD_ABORTED.
bool Post(Kobrinth::URL::DownloadResult& status, const std::string& url, const std::vector<VersionRecord>& records,
          ResultMap& result);
bool Post(Kobrinth::URL::DownloadResult& status, const std::string& url, const std::vector<VersionRecord>& records,
          ResultMap& result, const PostOptions& options);

// Runs expat over the body; false when the body is not well-formed XML.
bool ParseReply(ReplyParser& parser, const std::string& body);

// The other reply form: "component" elements holding "product", "name" and
// "version" children; each becomes a record ("KQ2" read as "Q2").
bool ParseComponentReply(const std::string& body, std::vector<VersionRecord>& records);

}  // namespace VersionQuery
}  // namespace Bootstrapper
