// Report functions that keep the reporting state and hand every report to
// the observer.  The events themselves are built by the analytics library
// once it is linked in; until then a report is only observed.

#include "bootstrapper/Analytics.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/Log.h"

namespace Bootstrapper::Analytics {

namespace {

struct ReportingState {
  std::mutex mutex;  // guards everything below
  ReportObserver observer;
  bool recording = false;
  std::vector<Report> recorded;
  std::string currentStep = "Unknown";
  std::string gameUid = "Unknown";
  std::string bootstrapperState;
  std::string locale;
  bool igrMode = false;
  bool isSetup = true;
  uint64_t sessionId = 4294967295ull;
};

ReportingState& State() {
  static ReportingState state;
  return state;
}

std::string Text(bool value) { return value ? "true" : "false"; }

void Observe(Report report) {
  ReportingState& state = State();
  ReportObserver observer;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.recording) state.recorded.push_back(report);
    observer = state.observer;
  }
  if (observer) observer(report);
}

}  // namespace

void SetReportObserver(ReportObserver observer) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().observer = std::move(observer);
}

void StartRecording() {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().recording = true;
  State().recorded.clear();
}

void StopRecording() {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().recording = false;
  State().recorded.clear();
}

std::vector<Report> RecordedReports() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().recorded;
}

std::vector<Report> RecordedReports(const std::string& function) {
  std::vector<Report> result;
  for (Report& report : RecordedReports()) {
    if (report.function == function) result.push_back(std::move(report));
  }
  return result;
}

void StartSession(bool newSession, const std::string& locale, const std::string& region,
                  const std::string& sessionHash, bool igrMode, bool isSetup, const std::string& gameUid) {
  Observe({"StartSession", {Text(newSession), locale, region, sessionHash, Text(igrMode), Text(isSetup), gameUid}});
  SetSessionId(sessionHash, igrMode);
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().gameUid = gameUid;
    State().isSetup = isSetup;
    State().locale = locale;
  }
  ReportPage(igrMode, isSetup, GetPageName("start"), gameUid, locale);
}

void ReportPage(bool igrMode, bool isSetup, const std::string& page, const std::string& gameUid,
                const std::string& gameLocale) {
  Observe({"ReportPage", {Text(igrMode), Text(isSetup), page, gameUid, gameLocale}});
  std::lock_guard<std::mutex> lock(State().mutex);
  State().currentStep = page;
}

std::string GetPageName(const std::string& step) {
  bool isSetup;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    isSetup = State().isSetup;
  }
  return std::string(isSetup ? "setup" : "launcher") + "-" + step;
}

void ReportStop() {
  Observe({"ReportStop", {}});
  bool igrMode, isSetup;
  std::string gameUid, locale;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    igrMode = State().igrMode;
    isSetup = State().isSetup;
    gameUid = State().gameUid;
    locale = State().locale;
  }
  ReportPage(igrMode, isSetup, GetPageName("stop"), gameUid, locale);
}

void ReportInstallStep(const std::string& step, const std::string& pagePath, int32_t retailAgentVersion,
                       int32_t betaAgentVersion) {
  Observe({"ReportInstallStep", {step, pagePath, std::to_string(retailAgentVersion), std::to_string(betaAgentVersion)}});
  std::lock_guard<std::mutex> lock(State().mutex);
  State().currentStep = step;
}

void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) {
  Observe({"ReportSelfPatch", {manifestUrl, std::to_string(newBuild)}});
  std::lock_guard<std::mutex> lock(State().mutex);
  State().currentStep = "selfupdate";
}

void ReportError(ErrorKind kind, const std::string& errorText, const std::string& contextText) {
  if (errorText.empty()) return;
  std::string step, stateName;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    step = State().currentStep;
    stateName = State().bootstrapperState;
  }
  Observe({"ReportError", {std::to_string(kind), errorText, contextText, step, stateName}});
}

void ReportErrorString(ErrorKind kind, const std::string& errorText, const std::string& additionalInfo) {
  CRVN_LOG(crvn::log::MainSource(), crvn::log::kError)
      << "Reporting error string: " << errorText << " additionalInfo: " << additionalInfo;
  Observe({"ReportErrorString", {std::to_string(kind), errorText, additionalInfo}});
  ReportError(kind, errorText, additionalInfo);
}

namespace {

std::string CodeText(const char* domain, int32_t code) {
  char text[18];
  snprintf(text, sizeof(text), "KOBCRV%s%08X", domain, static_cast<uint32_t>(code));
  return text;
}

}  // namespace

void ReportErrorCode(ErrorKind kind, int32_t code, const std::string& additionalInfo) {
  Observe({"ReportErrorCode", {std::to_string(kind), std::to_string(code), additionalInfo}});
  ReportError(kind, CodeText("BTS", code), additionalInfo);
}

void ReportAgentErrorCode(ErrorKind kind, int32_t code, const std::string& additionalInfo) {
  Observe({"ReportAgentErrorCode", {std::to_string(kind), std::to_string(code), additionalInfo}});
  ReportError(kind, CodeText("AGT", code), additionalInfo);
}

void SetSessionId(const std::string& sessionHash, bool igrMode) {
  Observe({"SetSessionId", {sessionHash, Text(igrMode)}});
  uint64_t value = 18446744073709551615ull;
  size_t i = 0;
  while (i < sessionHash.size() && isspace(static_cast<unsigned char>(sessionHash[i]))) ++i;
  if (i < sessionHash.size() && sessionHash[i] >= '0' && sessionHash[i] <= '9') {
    value = strtoull(sessionHash.c_str() + i, nullptr, 10);
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  State().sessionId = value;
  State().igrMode = igrMode;
}

void SetBootstrapperState(const std::string& stateName) {
  Observe({"SetBootstrapperState", {stateName}});
  std::lock_guard<std::mutex> lock(State().mutex);
  State().bootstrapperState = stateName;
}

uint64_t GetRngSeed() {
  // FNV-1a 64 of the build's fixed seed base.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char* p = "Kobrinth"; *p != 0; ++p) {
    hash ^= static_cast<unsigned char>(*p);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace Bootstrapper::Analytics
