/*
 * Checks each HTTP request handed over by the server, turns its body into a readable record and
 * builds the scripted answer. Handle picks the BI or the hit decoder by path; a request that fails
 * a check leaves through Reject, which records the reason and answers 400. The recorded lists, the
 * answer and the recorder share one mutex, held for short steps and released before the recorder
 * is called. Readers get copies, so a test can look at them while requests still come in.
 */
#include "standins/collector/CollectorService.h"

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "core/Hex.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappererror.pb.h"
#include "src/BootstrapperAnalytics/Protocol/bootstrappersession.pb.h"
#include "src/BootstrapperAnalytics/Protocol/installreport.pb.h"
#include "src/BootstrapperAnalytics/Protocol/selfPatch.pb.h"
#include "src/BootstrapperAnalytics/Protocol/session_generate.pb.h"

namespace kobstandin {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The five message types the collector accepts, by full name.
const Message* Prototype(const std::string& type) {
  // Default instances live as long as the program, so the pointer handed out is not the caller's
  // to delete; Handle only calls New() on it.
  static const Message* const kTypes[] = {
      &CRVN::BI::SessionGenerate::default_instance(),           &CRVN::BI::BootstrapperSelfPatch::default_instance(),
      &CRVN::BI::BootstrapperInstallReport::default_instance(), &CRVN::BI::BootstrapperSession::default_instance(),
      &CRVN::BI::BootstrapperError::default_instance(),
  };
  for (const Message* m : kTypes) {
    if (m->GetDescriptor()->full_name() == type) {
      return m;
    }
  }
  return nullptr;
}

std::string FieldText(const Message& m, const FieldDescriptor* f) {
  const auto* r = m.GetReflection();
  // Enum, floating-point and nested message fields fall to the default and read "?".
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_STRING: return r->GetString(m, f);
    default: return "?";
  }
}

using Kobrinth::Hex::ParseDigit;

// Malformed escapes are kept as they stand: "100%" and "%zz" come out unchanged. "%41" gives 4 *
// 16 + 1 = 65, the letter A.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && ParseDigit(s[i + 1]) >= 0 && ParseDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(ParseDigit(s[i + 1]) * 16 + ParseDigit(s[i + 2])));
      // The loop's own ++i passes the percent sign and this passes the two digits, so a decoded
      // byte is not decoded again: "%2541" becomes "%41".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string BIMessage::Field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// The first of several equal names wins. An absent name and an empty value both give "", so Has or
// Count is needed to tell them apart.
std::string MPHit::Param(const std::string& name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool MPHit::Has(const std::string& name) const { return Count(name) != 0; }

size_t MPHit::Count(const std::string& name) const {
  size_t n = 0;
  for (const auto& p : params) {
    n += p.first == name ? 1 : 0;
  }
  return n;
}

std::vector<std::pair<std::string, std::string>> CollectorService::DecodeHit(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  // With "a=1&" the last round has start == size and finds an empty item, which is skipped; start
  // then becomes size + 1 and ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string item = body.substr(start, end - start);
    if (!item.empty()) {
      // Splitting comes before unescaping, so "%26" and "%3D" stay part of a name or value. Only
      // the first "=" divides: "a=b=c" is name "a" with value "b=c".
      size_t eq = item.find('=');
      if (eq == std::string::npos) {
        params.emplace_back(Unescape(item), "");
      } else {
        params.emplace_back(Unescape(item.substr(0, eq)), Unescape(item.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return params;
}

CollectorService::CollectorService(uint16_t port) : server_(port) {
  server_.SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

// The handler holds a bare `this`, so the server is stopped before the members it uses go away.
CollectorService::~CollectorService() { server_.Stop(); }

std::string CollectorService::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void CollectorService::SetAnswer(const CollectorAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

void CollectorService::SetRecorder(std::function<void(const std::string&)> recorder) {
  std::lock_guard<std::mutex> lock(mutex_);
  recorder_ = std::move(recorder);
}

// Takes mutex_ itself, so callers must not hold it: the mutex is not recursive. The recorder is
// copied and called after the lock is released, which lets it call back into this object. The 400
// does not depend on the answer set with SetAnswer.
ScriptedResponse CollectorService::Reject(const std::string& why) {
  std::function<void(const std::string&)> recorder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rejections_.push_back(why);
    recorder = recorder_;
  }
  if (recorder) recorder("rejected " + why);
  return Respond(400, why + "\n");
}

ScriptedResponse CollectorService::Handle(const RecordedRequest& request) {
  // Without a "?" find gives npos and substr keeps the whole target.
  std::string path = request.target.substr(0, request.target.find('?'));
  std::string summary;
  if (path == kBIPath) {
    if (request.method != "POST") return Reject("BI request with method " + request.method);
    if (request.Header("ir-exchange") != "BIAPI") return Reject("BI request without ir-exchange: BIAPI");
    BIMessage m;
    m.request = request;
    m.type = request.Header("irrh-x-proto-message-type");
    const Message* prototype = Prototype(m.type);
    if (!prototype) return Reject("BI message of unknown type '" + m.type + "'");
    std::unique_ptr<Message> decoded(prototype->New());
    // Parsing also fails when a required field is missing.
    if (!decoded->ParseFromString(request.body)) return Reject("BI message " + m.type + " does not decode");
    std::vector<const FieldDescriptor*> present;
    // ListFields leaves out fields that are not set, so m.fields has no entry for them and
    // BIMessage::Has answers false.
    decoded->GetReflection()->ListFields(*decoded, &present);
    for (const FieldDescriptor* f : present) {
      m.fields[f->name()] = FieldText(*decoded, f);
    }
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(*decoded, &m.text);
    summary = "BI " + m.type + " " + m.text;
    // This lock ends with the branch; otherwise the second lock further down would block on the
    // same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(m));
  } else if (path == kMPPath) {
    if (request.method != "POST") return Reject("hit with method " + request.method);
    MPHit h;
    h.request = request;
    h.params = DecodeHit(request.body);
    // Param takes the first "v", so "v=2&v=1" is refused. "t" may be empty but must be there.
    if (h.Param("v") != "1" || !h.Has("t")) return Reject("hit without v=1 and t: " + request.body);
    summary = "MP " + request.body;
    std::lock_guard<std::mutex> lock(mutex_);
    hits_.push_back(std::move(h));
  } else {
    return Reject("request for " + request.method + " " + request.target);
  }

  CollectorAnswer answer;
  std::function<void(const std::string&)> recorder;
  {
    // Both are copied in one step, so a later SetAnswer or SetRecorder call does not alter the
    // answer being built.
    std::lock_guard<std::mutex> lock(mutex_);
    answer = answer_;
    recorder = recorder_;
  }
  if (recorder) recorder(summary);
  ScriptedResponse response = Respond(answer.status);
  if (!answer.location.empty()) response.headers.emplace_back("Location", answer.location);
  response.delayMs = answer.delayMs;
  response.silent = answer.silent;
  return response;
}

std::vector<BIMessage> CollectorService::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<BIMessage> CollectorService::Messages(const std::string& type) const {
  std::vector<BIMessage> out;
  // Messages() returns a copy made under the lock, so moving out of it leaves the stored list
  // untouched.
  for (BIMessage& m : Messages()) {
    if (m.type == type) out.push_back(std::move(m));
  }
  return out;
}

std::vector<MPHit> CollectorService::Hits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

size_t CollectorService::RejectedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejections_.size();
}

std::vector<std::string> CollectorService::Rejections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejections_;
}

bool CollectorService::WaitForRequests(size_t count, uint32_t timeoutMs) const {
  return server_.WaitForRequests(count, timeoutMs);
}

}  // namespace kobstandin
