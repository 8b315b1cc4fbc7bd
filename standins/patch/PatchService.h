#pragma once
// The stand-in patch service: answers the version query (an XML document
// POSTed to "/patch") with one "record" element per asked record that it
// knows, the way the maker's patch service does, with faults on demand.
// Built on the scriptable test server; every request is recorded.
//
// Strict: a request that is not a POST of a well-formed version query to
// "/patch" with the content type "text/html" is answered 400 and counted as
// rejected, so a test can fail on it.
//
// Record values are texts of ";"-separated fields.  The setup program's
// record carries its manifest location in field 0 and its build in field 3;
// the Agent's record its version in field 4 and its manifest in field 5.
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

enum class PatchFault {
  None,
  Status,     // answer the fault status (500 unless set) with an empty body
  Hang,       // read the request, never answer
  Drop,       // read the request, close without a byte
  Malformed,  // 200 with a body that is not well-formed XML
  Empty,      // 200 with an empty body
};

// Parses "none", "status", "hang", "drop", "malformed", "empty".
bool ParsePatchFault(const std::string& text, PatchFault& fault);

// One asked record of a version query.
struct AskedRecord {
  std::string program;
  std::string component;
  std::string version;
};

// Reads a version query ("<version program=...><record .../>...</version>"),
// strictly: false for anything else.
bool ParseVersionQuery(const std::string& body, std::string& program, std::vector<AskedRecord>& records);

class PatchService {
 public:
  explicit PatchService(uint16_t port = 0);
  ~PatchService();

  // "http://127.0.0.1:<port>"; the query goes to Url() + "/patch".
  std::string BaseUrl() const;
  uint16_t Port() const { return server_.Port(); }

  // The value text answered for (program, component).
  void SetRecord(const std::string& program, const std::string& component, const std::string& value);
  void RemoveRecord(const std::string& program, const std::string& component);
  // Conveniences for the two records the bootstrapper reads.
  void SetSetup(const std::string& productCode, const std::string& manifest, int32_t build);
  void SetAgent(const std::string& manifest, int32_t version);
  // Extra raw XML put inside the reply's root before the records (unasked
  // records, duplicates, other elements).
  void SetExtraXml(const std::string& xml);

  // The fault for the next `count` requests (-1: every request from now on).
  void SetFault(PatchFault fault, int count = -1, int status = 500);

  size_t RequestCount() const { return server_.RequestCount(); }
  size_t RejectedCount() const;
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  bool WaitForRequests(size_t count, uint32_t timeoutMs) const { return server_.WaitForRequests(count, timeoutMs); }
  void Stop() { server_.Stop(); }

  // The reply body for a parsed query (the records it knows, in asked order).
  std::string BuildReply(const std::vector<AskedRecord>& records) const;

 private:
  ScriptedResponse Serve(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> records_;
  std::string extraXml_;
  PatchFault fault_ = PatchFault::None;
  int faultCount_ = 0;
  int faultStatus_ = 500;
  size_t rejected_ = 0;
  HttpServer server_;
};

}  // namespace kobstandin
