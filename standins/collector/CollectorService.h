#pragma once
// The stand-in analytics collectors: the BI collector (POST of one binary
// protocol-buffer message to "/submit/CRVN_APP", its type named by the
// header "irrh-x-proto-message-type") and the measurement-protocol collect
// endpoint (POST of a key=value hit to "/collect").  Both paths are served
// on one 127.0.0.1 port; every message and hit is decoded and recorded.
//
// Strict: a request to another path, another method, a BI message of an
// unknown type or one that does not decode is recorded as rejected (and
// answered 400), so a test can fail on it.
//
// Answers on demand: a status (200 by default; 302 with a Location, 500...),
// a delay before the answer, or no answer at all (silent).
//
// Thread-safe; the server runs on threads of its own and stops in the
// destructor.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standins/httpserver/HttpServer.h"

namespace kobstandin {

// One BI message as received.
struct BIMessage {
  RecordedRequest request;
  std::string type;  // the "irrh-x-proto-message-type" header
  // The fields present in the message, by name, values as text (booleans
  // "true"/"false", numbers in decimal).
  std::map<std::string, std::string> fields;
  std::string text;  // the message in protobuf text form

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  std::string Field(const std::string& name) const;
};

// One measurement-protocol hit as received.
struct MPHit {
  RecordedRequest request;
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  std::string Param(const std::string& name) const;         // "" when absent
  bool Has(const std::string& name) const;
  size_t Count(const std::string& name) const;
};

struct CollectorAnswer {
  int status = 200;
  std::string location;  // sent as "Location" when not empty
  uint32_t delayMs = 0;  // before the answer
  bool silent = false;   // read the request, never answer
};

class CollectorService {
 public:
  static constexpr const char kBIPath[] = "/submit/CRVN_APP";
  static constexpr const char kMPPath[] = "/collect";

  explicit CollectorService(uint16_t port = 0);
  ~CollectorService();
  CollectorService(const CollectorService&) = delete;
  CollectorService& operator=(const CollectorService&) = delete;

  uint16_t Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port>": the collector address as a setting holds it.
  std::string BaseUrl() const;

  void SetAnswer(const CollectorAnswer& answer);

  std::vector<BIMessage> Messages() const;
  std::vector<BIMessage> Messages(const std::string& type) const;
  std::vector<MPHit> Hits() const;
  size_t RejectedCount() const;
  std::vector<std::string> Rejections() const;
  size_t RequestCount() const { return server_.RequestCount(); }
  // Blocks until `count` requests have come in or the time has passed.
  bool WaitForRequests(size_t count, uint32_t timeoutMs) const;

  // Called with a one-line summary of every request (for the program's log).
  void SetRecorder(std::function<void(const std::string&)> recorder);

  void Stop() { server_.Stop(); }

  // Decodes a key=value hit body ("+" is a blank, %XX a byte).
  static std::vector<std::pair<std::string, std::string>> DecodeHit(const std::string& body);

 private:
  ScriptedResponse Handle(const RecordedRequest& request);
  ScriptedResponse Reject(const std::string& why);

  mutable std::mutex mutex_;
  CollectorAnswer answer_;
  std::vector<BIMessage> messages_;
  std::vector<MPHit> hits_;
  std::vector<std::string> rejections_;
  std::function<void(const std::string&)> recorder_;
  HttpServer server_;
};

}  // namespace kobstandin
