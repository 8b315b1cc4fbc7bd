#pragma once
// The bootstrapper's analytics vocabulary: the report functions that the
// driver, the state handlers, the update handler, the extractor, the
// patch-service query and the controller call at fixed points of a run.
// A report only builds and queues; sending happens on the analytics thread,
// and a report never throws to its caller.
//
// Every report is also offered to the report observer, when one is set, as a
// record of the function's name and its arguments in order (texts as they
// are, numbers in decimal, booleans as "true"/"false").  Tests set it to see
// what a run reported.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "src/BootstrapperAnalytics/AnalyticsManager.h"
#include "src/BootstrapperAnalytics/Sink.h"

namespace Bootstrapper::Analytics {

// Kind of a reported error.
enum ErrorKind : int32_t {
  kImpression = 0,    // an error screen was shown
  kClickThrough = 1,  // the user followed the error screen's help link
  kInvisible = 2,     // an error the user did not see
};

void StartSession(bool newSession, const std::string& locale, const std::string& region, const std::string& sessionHash,
                  bool igrMode, bool isSetup, const std::string& gameUid);
void ReportPage(bool igrMode, bool isSetup, const std::string& page, const std::string& gameUid,
                const std::string& gameLocale);
std::string GetPageName(const std::string& step);
void ReportStop();
void ReportInstallStep(const std::string& step, const std::string& pagePath, int32_t retailAgentVersion,
                       int32_t betaAgentVersion);
void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild);
void ReportError(ErrorKind kind, const std::string& errorText, const std::string& contextText);
void ReportErrorString(ErrorKind kind, const std::string& errorText, const std::string& additionalInfo);
void ReportErrorCode(ErrorKind kind, int32_t code, const std::string& additionalInfo);
void ReportAgentErrorCode(ErrorKind kind, int32_t code, const std::string& additionalInfo);
void SetSessionId(const std::string& sessionHash, bool igrMode);
void SetBootstrapperState(const std::string& stateName);
uint64_t GetRngSeed();

// The reporting state's context (a copy), the custom variables every event
// carries, and the event time field "timestamp" (microseconds since
// 1970-01-01 00:00:00 UTC, read from the analytics instance's clock).
cva::analytics::Context GetContext();
cva::analytics::CustomVariables GetCustomVariables();
cva::analytics::Field<uint64_t> WriteTimestamp();
// 0 for a time that is not a date-time or lies before 1970.
uint64_t ToEpochMicroseconds(const boost::posix_time::ptime& time);

// The analytics library's configuration for this run: the collector
// addresses and ids from the settings, the user's analytics preference.
cva::analytics::AnalyticsConfig MakeAnalyticsConfig();

// One report as the observer sees it.
struct Report {
  std::string function;             // "ReportErrorString", "SetBootstrapperState", ...
  std::vector<std::string> values;  // the arguments, in order
};

using ReportObserver = std::function<void(const Report&)>;

// Sets (or, with an empty function, clears) the observer.  The observer runs
// on the reporting thread; it must not report itself.
void SetReportObserver(ReportObserver observer);

// Tests: records every report from now on until StopRecording.
void StartRecording();
void StopRecording();
std::vector<Report> RecordedReports();
// The recorded reports of one function.
std::vector<Report> RecordedReports(const std::string& function);

}  // namespace Bootstrapper::Analytics
