/*
 * Answers version queries over HTTP from a table of records that a test fills in, and can
 * misbehave on request. The constructor hands Serve to the HTTP server, which calls it for each
 * request; Serve picks the fault, checks and parses the query, then sends either the fault or the
 * reply from BuildReply. One mutex guards the table, the extra XML, the fault settings and the
 * rejected count, because tests change them while the server's threads read them. It is not
 * recursive, so no function may call another that locks it while holding it.
 */
#include "standins/patch/PatchService.h"

#include <cstring>

namespace kobstandin {

namespace {

// Reads `name="value"` at `pos` (after one space); false when it is not there.
bool ReadAttribute(const std::string& s, size_t& pos, const char* name, std::string& value) {
  std::string head = std::string(" ") + name + "=\"";
  // compare throws when pos is past the end of the text. That cannot happen here, as pos only
  // moves over text that was found.
  if (s.compare(pos, head.size(), head) != 0) return false;
  pos += head.size();
  size_t end = s.find('"', pos);
  if (end == std::string::npos) return false;
  value = s.substr(pos, end - pos);
  // Entities are not decoded, so a value holding "&amp;" is refused as well.
  if (value.find_first_of("<>&") != std::string::npos) return false;
  pos = end + 1;
  return true;
}

// Moves pos only on a match. Text that ends too early simply compares unequal.
bool Expect(const std::string& s, size_t& pos, const char* text) {
  size_t n = std::strlen(text);
  if (s.compare(pos, n, text) != 0) return false;
  pos += n;
  return true;
}

// Covers both element text and values in double quotes, the two places where BuildReply uses it.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The match is exact, including case. An unknown name leaves the fault as it was.
bool ParsePatchFault(const std::string& text, PatchFault& fault) {
  static const std::pair<const char*, PatchFault> names[] = {
      {"none", PatchFault::None}, {"status", PatchFault::Status},       {"hang", PatchFault::Hang},
      {"drop", PatchFault::Drop}, {"malformed", PatchFault::Malformed}, {"empty", PatchFault::Empty}};
  for (const auto& [name, value] : names)
    if (text == name) {
      fault = value;
      return true;
    }
  return false;
}

// Accepts a single fixed spelling: attributes in this order, one space before each, nothing
// between elements. A query without records is valid. On failure the outputs may hold what was
// read up to that point.
bool ParseVersionQuery(const std::string& body, std::string& program, std::vector<AskedRecord>& records) {
  records.clear();
  size_t pos = 0;
  if (!Expect(body, pos, "<version") || !ReadAttribute(body, pos, "program", program) || !Expect(body, pos, ">"))
    return false;
  while (body.compare(pos, 7, "<record") == 0) {
    pos += 7;
    AskedRecord r;
    if (!ReadAttribute(body, pos, "program", r.program) || !ReadAttribute(body, pos, "component", r.component) ||
        !ReadAttribute(body, pos, "version", r.version) || !Expect(body, pos, " />"))
      return false;
    records.push_back(r);
  }
  if (!Expect(body, pos, "</version>")) return false;
  // The sender ends the body with a line end.
  if (body.compare(pos, std::string::npos, "\r\n") != 0 && pos != body.size()) return false;
  return true;
}

PatchService::PatchService(uint16_t port) : server_(port) {
  server_.SetHandler([this](const RecordedRequest& request) { return Serve(request); });
}

// Stops the server before any member is destroyed, since its handler uses this object.
PatchService::~PatchService() { server_.Stop(); }

std::string PatchService::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

void PatchService::SetRecord(const std::string& program, const std::string& component, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_[{program, component}] = value;
}

void PatchService::RemoveRecord(const std::string& program, const std::string& component) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.erase({program, component});
}

void PatchService::SetSetup(const std::string& productCode, const std::string& manifest, int32_t build) {
  // Manifest "M" and build 7 give "M;setup;1;7", which puts the build in field 3.
  SetRecord(productCode, "Mac", manifest + ";setup;1;" + std::to_string(build));
}

void PatchService::SetAgent(const std::string& manifest, int32_t version) {
  // Version 7 and manifest "M" give "agent;1;0;0;7;M": the version is field 4 and the manifest
  // field 5.
  SetRecord("Agnt", "Mac", "agent;1;0;0;" + std::to_string(version) + ";" + manifest);
}

void PatchService::SetExtraXml(const std::string& xml) {
  std::lock_guard<std::mutex> lock(mutex_);
  extraXml_ = xml;
}

// All three change under one lock, so a request never sees a new fault with an old count or
// status.
void PatchService::SetFault(PatchFault fault, int count, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  faultCount_ = count;
  faultStatus_ = status;
}

size_t PatchService::RejectedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

std::string PatchService::BuildReply(const std::vector<AskedRecord>& records) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The extra XML goes in unescaped, so it can add elements or break the document.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patch>\n" + extraXml_;
  for (const AskedRecord& r : records) {
    auto it = records_.find({r.program, r.component});
    // An unknown record is left out without an error. The asked version plays no part, and a
    // record asked twice is answered twice.
    if (it == records_.end()) continue;
    xml += "<record program=\"" + Escape(r.program) + "\" component=\"" + Escape(r.component) + "\">" +
           Escape(it->second) + "</record>\n";
  }
  return xml + "</patch>\n";
}

ScriptedResponse PatchService::Serve(const RecordedRequest& request) {
  PatchFault fault;
  int status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fault = fault_;
    status = faultStatus_;
    // With a count of 2, the first request lowers it to 1 and the second to 0, which clears the
    // fault for later ones; the second still uses the copy taken above. A count of -1 never runs
    // down.
    if (faultCount_ > 0 && --faultCount_ == 0) fault_ = PatchFault::None;
  }
  std::string program;
  std::vector<AskedRecord> asked;
  bool typeOk = request.Header("Content-type") == "text/html";
  // The fault was already taken, so a rejected request uses up one of the count yet gets the 400
  // instead of the fault.
  if (request.method != "POST" || request.target != "/patch" || !typeOk ||
      !ParseVersionQuery(request.body, program, asked)) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++rejected_;
    return Respond(400, "not a version query\n");
  }
  ScriptedResponse r;
  switch (fault) {
    case PatchFault::Status: return Respond(status);
    case PatchFault::Hang: r.silent = true; return r;
    case PatchFault::Drop: r.dropBeforeResponse = true; return r;
    case PatchFault::Malformed:
      return Respond(200, "<patch><record program=\"Agnt\" component=\"Mac\">", {{"Content-Type", "text/xml"}});
    case PatchFault::Empty: return Respond(200, "");
    case PatchFault::None: break;
  }
  // The mutex must be free here because BuildReply locks it itself.
  return Respond(200, BuildReply(asked), {{"Content-Type", "text/xml"}});
}

}  // namespace kobstandin
