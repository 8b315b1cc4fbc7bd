/*
 * Asks the patch service about the agent and the setup program and turns the answers into manifest
 * strings and build numbers. ReadResult drives it: Versioner::Query sends three records through
 * VersionQueryResult, which calls VersionQuery::Post, splits each answered text at its semicolons
 * and keeps the fields beside the download status. ReadResult then tells a quit, an unusable
 * answer and an unreachable service apart, the last two by exception, and picks fields by
 * position. Find and the failure tests speak of the latest query, so one must have run first.
 */
#include "bootstrapper/Versioner.h"

#include <climits>

#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "log/Message.h"

namespace Bootstrapper {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

FieldList SplitFields(const std::string& text) {
  // The text ends at its first NUL, as the C string it is read from.
  std::string s = text.substr(0, text.find('\0'));
  // Blanks are dropped in front of a field but kept behind it: "a; b ;" gives "a", "b " and an
  // empty field. Empty text gives one empty field, so the list is never empty.
  FieldList fields;
  size_t start = 0;
  while (start < s.size() && IsBlank(s[start])) ++start;
  for (;;) {
    size_t semicolon = s.find(';', start);
    if (semicolon == std::string::npos) break;
    fields.push_back(s.substr(start, semicolon - start));
    start = semicolon + 1;
    while (start < s.size() && IsBlank(s[start])) ++start;
  }
  fields.push_back(s.substr(start));
  return fields;
}

// Reads leading digits and ignores what follows: "12abc" gives 12, " -5" gives -5, and text
// without a number gives 0.
int32_t StringToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() &&
         (IsBlank(text[i]) || text[i] == '\n' || text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at 2147483648 at each digit prevents 64-bit overflow, yet still lets the
    // lowest negative number through; the positive side is cut to INT32_MAX below.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<int32_t>(value);
}

VersionQueryResult::VersionQueryResult() : status(std::make_shared<int32_t>(0)) {}

bool VersionQueryResult::Query(const std::vector<VersionRecord>& records, const std::string& url) {
  return Query(records, url, VersionQuery::PostOptions());
}

bool VersionQueryResult::Query(const std::vector<VersionRecord>& records, const std::string& url,
                               const VersionQuery::PostOptions& options) {
  // Cleared first, so a failed query leaves no fields of an earlier one.
  fields.clear();
  // This value stays when Post stops before its first attempt, so a false return can come with a
  // success status.
  Kobrinth::URL::DownloadResult last = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap texts;
  bool ok = VersionQuery::Post(last, url, records, texts, options);
  *status = static_cast<int32_t>(last);
  if (!ok) return false;
  for (const auto& [record, text] : texts) fields[record] = SplitFields(text);
  return true;
}

const FieldList* VersionQueryResult::Find(const std::string& program, const std::string& component,
                                          const std::string& version) const {
  // The pointer returned leads into fields and ends with the next Query; GetStrings copies the
  // list instead.
  auto it = fields.find(VersionRecord(ProgramCode(program), ProgramCode(component), version));
  return it == fields.end() ? nullptr : &it->second;
}

bool VersionQueryResult::GetStrings(const std::string& program, const std::string& component,
                                    const std::string& version, FieldList& out) const {
  const FieldList* list = Find(program, component, version);
  if (!list) return false;
  out = *list;
  return true;
}

// Tells that the last attempt got no usable connection. A status such as DOWNLOAD_ABORTED is in
// neither this group nor the server one, so callers must also look at what Query returned.
bool VersionQueryResult::IsConnectionFailure() const {
  int32_t s = *status;
  return s == Kobrinth::URL::DOWNLOAD_FAILED || s == Kobrinth::URL::DOWNLOAD_TIMED_OUT ||
         s == Kobrinth::URL::DOWNLOAD_HOST_NOT_FOUND || s == Kobrinth::URL::DOWNLOAD_NOT_CONNECTED;
}

bool VersionQueryResult::IsServerFailure() const {
  int32_t s = *status;
  return s == Kobrinth::URL::DOWNLOAD_NOT_FOUND || s == Kobrinth::URL::DOWNLOAD_FORBIDDEN ||
         s == Kobrinth::URL::DOWNLOAD_BAD_REQUEST;
}

Versioner::Versioner(const std::string& patchServiceUrl) : url(patchServiceUrl) {}

bool Versioner::Query() {
  std::string setupCode = setupProductCode ? *setupProductCode : Settings::Get().SetupProductCode;
  const char* platform = GetPlatformName();
  std::vector<VersionRecord> records = {
      VersionRecord(ProgramCode("Agnt"), ProgramCode("cdn"), "1"),
      VersionRecord(ProgramCode("Agnt"), ProgramCode(platform), "1"),
      VersionRecord(ProgramCode(setupCode), ProgramCode(platform), "1"),
  };
  stopped = false;
  bool ok = result.Query(records, url, options);
  // The quit check is asked again because Post returns plain false for a quit too. A query that
  // succeeded is not marked as stopped, even if a quit has come since.
  if (!ok && options.quitRequested && options.quitRequested()) stopped = true;
  return ok;
}

bool Versioner::GetString(std::string& out, const FieldList* list, size_t index) const {
  // A missing list is a record without an answer and fails quietly; only a list that is too short
  // is logged. In both cases the output is left alone.
  if (!list) return false;
  if (index < list->size()) {
    out = (*list)[index];
    return true;
  }
  CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning)
      << "Versioner called GetString with index out of range: " << index << " > "
      << (static_cast<int64_t>(list->size()) - 1);
  return false;
}

void Versioner::ReadResult(std::string& setupManifest, int32_t& setupBuild, std::string& agentManifest,
                           int32_t& agentVersion) {
  bool ok = Query();
  // The quit test must come first, or the user's quit would be thrown as a service failure. The
  // outputs are then unchanged, so the caller has to look at stopped.
  if (stopped) return;
  if (result.IsServerFailure()) throw BootstrapperException(Errors::kPatchServiceAnswerUnusable, ErrorDetails());
  // Testing ok as well catches failures outside both status groups, such as a reply over the size
  // cap.
  if (!ok || result.IsConnectionFailure())
    throw BootstrapperException(Errors::kPatchServiceUnreachable, ErrorDetails());

  std::string setupCode = setupProductCode ? *setupProductCode : Settings::Get().SetupProductCode;
  const char* platform = GetPlatformName();
  std::string text;
  // For "m;x;y;2598" the manifest becomes "m" and the build 2598. A record without an answer, as
  // after a malformed reply, leaves the caller's values in place.
  if (const FieldList* setup = result.Find(setupCode, platform, "1")) {
    if (GetString(text, setup, 0)) setupManifest = text;
    if (GetString(text, setup, 3)) setupBuild = StringToInt(text);
  }
  // The agent's text uses other positions, the version at 4 and the manifest at 5, so it needs six
  // fields to fill both. With five, only the version is set and a warning is logged.
  if (const FieldList* agent = result.Find("Agnt", platform, "1")) {
    if (GetString(text, agent, 5)) agentManifest = text;
    if (GetString(text, agent, 4)) agentVersion = StringToInt(text);
  }
}

}  // namespace Bootstrapper
