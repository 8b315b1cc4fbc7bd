// The report functions: they keep the process-wide reporting state and
// build each event with an analytics logger (BI messages for the BI
// collector, measurement-protocol hits for the pageviews and the error
// impression).  Sending happens later on the analytics thread.
//
// Locking: one plain mutex guards the whole reporting state.  ReportError
// holds it from after its empty-text check until both of its events are
// dispatched, so its reads of the state inside that span go through the
// *Locked helpers, never through the locking accessors (the mutex is not
// recursive).  The observer is always called without the mutex held.

#include "bootstrapper/Analytics.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "bootstrapper/ErrorMessages.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "core/Hash.h"
#include "log/Log.h"
#include "src/BootstrapperAnalytics/Logger.h"
#include "src/BootstrapperAnalytics/PathText.h"

namespace Bootstrapper::Analytics {

namespace {

// The running build, as the locator reports it.
constexpr int32_t kBuildNumber = 2598;
// The last component repeats kBuildNumber: 2598 ends this text and is also sent as a number by
// ReportPage, ReportError and ReportSelfPatch. The two constants are independent, so they must
// change together or one event would carry two different builds.
constexpr const char kVersionText[] = "1.12.2.2598";
// The fixed text whose hash seeds the analytics random numbers of a build.
constexpr const char kSeedBase[] = "Kobrinth";
// Marks the seed cache as empty. Should the hash ever equal this value, GetRngSeed would merely
// hash again on each call and return the same result.
constexpr uint64_t kSeedNotComputed = 4294967295ull;

// The initial values are what a report carries when it comes before StartSession: step and game
// uid "Unknown", an empty bootstrapper state, and setup mode.
struct ReportingState {
  std::mutex mutex;  // guards everything below
  ReportObserver observer;
  bool recording = false;
  std::vector<Report> recorded;
  cva::analytics::Context context = InitialContext();
  std::string currentStep = "Unknown";
  std::string gameUid = "Unknown";
  std::string bootstrapperState;
  bool isSetup = true;
  uint64_t seedCache = kSeedNotComputed;

  // A static function, because the context has to be complete when the member initializer runs.
  // The session id set here stays until SetSessionId replaces it.
  static cva::analytics::Context InitialContext() {
    cva::analytics::Context c;
    c.session_id = 4294967295ull;
    return c;
  }
};

// Made by static initialization, before the program runs, and kept until it ends.
ReportingState& State() {
  // Allocated and never deleted, so a report made while other static objects are being destroyed
  // still finds a live mutex and state.
  static ReportingState* state = new ReportingState;
  return *state;
}
// Binding this reference forces the first call of State() during static initialization. Nothing
// reads the name itself, hence maybe_unused.
[[maybe_unused]] const ReportingState& kInitContext = State();

std::string Text(bool value) { return value ? "true" : "false"; }

// The current time (UTC) by the analytics instance's clock; the system's
// while no instance exists (loggers are then inert anyway).
boost::posix_time::ptime Now() {
  const cva::analytics::Analytics* analytics = cva::analytics::Analytics::Current();
  // An instance without a clock function also falls through to the system clock below.
  if (analytics && analytics->clock) return analytics->clock();
  return boost::posix_time::microsec_clock::universal_time();
}

// The user's identifier, made and stored at its first use; none while
// analytics is off (nothing is then created or sent).  Before the analytics
// instance exists, the preference answers.
std::string UserUuidWhenEnabled() {
  const cva::analytics::Analytics* analytics = cva::analytics::Analytics::Current();
  bool enabled = analytics ? analytics->flags.enabled : Preferences::IsAnalyticsEnabled();
  return enabled ? GetUserUUID() : std::string();
}

// Every public report function calls this before it takes the mutex itself, because the lock below
// is not recursive. The recorded order is therefore the call order, with an outer report such as
// ReportErrorString ahead of the ReportError it leads to.
void Observe(Report report) {
  ReportingState& state = State();
  ReportObserver observer;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.recording) state.recorded.push_back(report);
    // The observer is copied so that it can be called after the lock is released. It may then read
    // RecordedReports without deadlock, and replacing it from another thread cannot destroy the
    // function while it runs; a call already under way can still finish after the observer was
    // cleared.
    observer = state.observer;
  }
  if (observer) observer(report);
}

// The tail every event carries: the context, the timestamp, the custom variables.
void WriteCommon(cva::analytics::Logger& logger, const cva::analytics::Context& context) {
  // Neither WriteTimestamp nor GetCustomVariables touches the mutex. The context comes in as a
  // parameter so that the events of one report can share a single snapshot.
  logger.WriteContext(context).WriteUInt64(WriteTimestamp()).WriteCustomVariables(GetCustomVariables());
}

// The page name is wrapped in slashes, so "setup-start" is sent as "/setup-start/". Callers pass
// it without slashes.
void SendPageview(const std::string& path, const cva::analytics::Context& context) {
  cva::analytics::Logger logger;
  logger.SetSinkType("GA").WriteType("pageview");
  logger.WriteString({"pageview", "/" + path + "/"});
  WriteCommon(logger, context);
}

const char* ErrorTypeText(ErrorKind kind) {
  switch (kind) {
    case kImpression: return "bootstrapper error-impression";
    case kClickThrough: return "bootstrapper error-click-through";
    case kInvisible: return "bootstrapper error-invisible";
  }
  // No caller passes another kind; it is reported as an invisible error.
  return "bootstrapper error-invisible";
}

}  // namespace

// --- The observer (tests and tools see every report) ----------------------

void SetReportObserver(ReportObserver observer) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().observer = std::move(observer);
}

// Starting again discards what an earlier recording collected. Recording is independent of the
// observer, and both can be active at once.
void StartRecording() {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().recording = true;
  State().recorded.clear();
}

// The records are dropped as well, so they have to be fetched with RecordedReports before this
// call.
void StopRecording() {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().recording = false;
  State().recorded.clear();
}

std::vector<Report> RecordedReports() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().recorded;
}

// Takes no lock of its own, since the other overload does. That overload returns a copy, so moving
// reports out of it leaves the recorded list intact. The name must match exactly.
std::vector<Report> RecordedReports(const std::string& function) {
  std::vector<Report> result;
  for (Report& report : RecordedReports()) {
    if (report.function == function) result.push_back(std::move(report));
  }
  return result;
}

// --- The state ------------------------------------------------------------

cva::analytics::Context GetContext() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().context;
}

cva::analytics::CustomVariables GetCustomVariables() {
  cva::analytics::CustomVariables list;
  list.name = "custom_variables";
  list.variables.push_back({3, "BootstrapperVersion", 2, kVersionText});
  return list;
}

// Example: 1970-01-01 00:00:01.5 gives 1500000. The special values (not-a-date-time, the
// infinities) are turned away first, because subtracting the epoch from them gives no usable
// duration; the check for a negative duration keeps the cast to unsigned from producing a huge
// number.
uint64_t ToEpochMicroseconds(const boost::posix_time::ptime& time) {
  if (time.is_special()) return 0;
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  boost::posix_time::time_duration since = time - epoch;
  if (since.is_negative()) return 0;
  return static_cast<uint64_t>(since.total_microseconds());
}

cva::analytics::Field<uint64_t> WriteTimestamp() { return {"timestamp", ToEpochMicroseconds(Now())}; }

// The hash is computed at the first call and then served from the cache. The function locks the
// mutex, so a caller must not hold it.
uint64_t GetRngSeed() {
  std::lock_guard<std::mutex> lock(State().mutex);
  if (State().seedCache == kSeedNotComputed) State().seedCache = Kobrinth::Hash::FNV1a64String(kSeedBase);
  return State().seedCache;
}

// Takes the leading decimal digits as the session id: " 42x" gives 42. An empty text, one that
// starts with no digit, or a number beyond 64 bits gives 18446744073709551615.
void SetSessionId(const std::string& sessionHash, bool igrMode) {
  Observe({"SetSessionId", {sessionHash, Text(igrMode)}});
  uint64_t value = 18446744073709551615ull;
  size_t i = 0;
  while (i < sessionHash.size() && isspace(static_cast<unsigned char>(sessionHash[i]))) ++i;
  // The explicit digit test is needed because strtoull also accepts a sign and would turn "-1"
  // into a large positive number.
  if (i < sessionHash.size() && sessionHash[i] >= '0' && sessionHash[i] <= '9') {
    // strtoull sets errno only on failure, so a stale ERANGE from an earlier call would otherwise
    // reject a good number.
    errno = 0;
    unsigned long long parsed = strtoull(sessionHash.c_str() + i, nullptr, 10);
    if (errno != ERANGE) value = parsed;
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  State().context.session_id = value;
  State().context.igr_mode = igrMode;
}

// The name is only stored here; it reaches the collector with the next ReportError.
void SetBootstrapperState(const std::string& stateName) {
  Observe({"SetBootstrapperState", {stateName}});
  std::lock_guard<std::mutex> lock(State().mutex);
  State().bootstrapperState = stateName;
}

// Reads the settings and the preference at the time of the call; later changes to them do not
// reach a configuration already made.
cva::analytics::AnalyticsConfig MakeAnalyticsConfig() {
  const Settings::Record& settings = Settings::Get();
  cva::analytics::AnalyticsConfig config;
  config.enabled = Preferences::IsAnalyticsEnabled();
  config.biCollectorUrl = settings.BICollectorUrl;
  config.mpCollectorUrl = settings.MPCollectorUrl;
  config.mpTrackingId = settings.MPTrackingId;
  config.mpHost = settings.MPHost;
  return config;
}

// --- Reports --------------------------------------------------------------

void StartSession(bool newSession, const std::string& locale, const std::string& region, const std::string& sessionHash,
                  bool igrMode, bool isSetup, const std::string& gameUid) {
  Observe({"StartSession", {Text(newSession), locale, region, sessionHash, Text(igrMode), Text(isSetup), gameUid}});
  // The seed and the uuid are fetched before the block below because GetRngSeed locks the same
  // mutex.
  uint64_t seed = GetRngSeed();
  std::string uuid = UserUuidWhenEnabled();
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    cva::analytics::Context& c = State().context;
    c.screen_width = 0;
    c.screen_height = 0;
    c.rngseed = seed;
    c.version = kVersionText;
    c.locale = locale;
    c.region = region;
    c.client_id = uuid;
  }
  // Called between the two locked blocks since it locks the mutex itself. It fills in the session
  // id and the IGR flag, which completes the context before the first event copies it.
  SetSessionId(sessionHash, igrMode);
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().gameUid = gameUid;
    // Must be stored before GetPageName runs below, which picks "setup" or "launcher" from it.
    State().isSetup = isSetup;
  }
  if (newSession) {
    cva::analytics::Logger logger;
    logger.SetSinkType("BI").WriteType("SessionGenerate");
    logger.WriteString({"uuid", uuid});
    WriteCommon(logger, GetContext());
  }
  ReportPage(igrMode, isSetup, GetPageName("start"), gameUid, locale);
}

// Always sends the BI event, but a pageview only in setup mode. The mode and the game uid come
// from the arguments and are not stored; only the page is kept, as the step that later errors
// report.
void ReportPage(bool igrMode, bool isSetup, const std::string& page, const std::string& gameUid,
                const std::string& gameLocale) {
  Observe({"ReportPage", {Text(igrMode), Text(isSetup), page, gameUid, gameLocale}});
  std::string uuid = UserUuidWhenEnabled();
  cva::analytics::Context context = GetContext();
  if (isSetup) SendPageview(page, context);
  {
    cva::analytics::Logger logger;
    logger.SetSinkType("BI").WriteType("BootstrapperSession");
    logger.WriteString({"step", page})
        .WriteString({"uuid", uuid})
        .WriteString({"game_uid", gameUid})
        .WriteString({"game_locale", gameLocale})
        .WriteInt32({"bootstrapper_version", kBuildNumber})
        .WriteBool({"is_bootstrapper_setup", isSetup})
        .WriteBool({"is_igr_mode", igrMode});
    WriteCommon(logger, context);
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  State().currentStep = page;
}

std::string GetPageName(const std::string& step) {
  bool isSetup;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    isSetup = State().isSetup;
  }
  // A game map takes precedence over the setup flag. For the step "start" the result is
  // "conversion-start" with a map, otherwise "setup-start" or "launcher-start".
  const char* prefix = Settings::Get().hasGameMap ? "conversion" : (isSetup ? "setup" : "launcher");
  return std::string(prefix) + "-" + step;
}

// Repeats the values StartSession stored, so the stop page matches the session's start. They are
// copied out under the lock because GetPageName and ReportPage each take it again.
void ReportStop() {
  Observe({"ReportStop", {}});
  bool igrMode, isSetup;
  std::string gameUid, locale;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    igrMode = State().context.igr_mode;
    isSetup = State().isSetup;
    gameUid = State().gameUid;
    locale = State().context.locale;
  }
  ReportPage(igrMode, isSetup, GetPageName("stop"), gameUid, locale);
}

// Unlike ReportPage, this sends the pageview in both modes, and the remembered step is `step`, not
// the page path.
void ReportInstallStep(const std::string& step, const std::string& pagePath, int32_t retailAgentVersion,
                       int32_t betaAgentVersion) {
  Observe(
      {"ReportInstallStep", {step, pagePath, std::to_string(retailAgentVersion), std::to_string(betaAgentVersion)}});
  cva::analytics::Context context = GetContext();
  bool isSetup;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    isSetup = State().isSetup;
  }
  {
    cva::analytics::Logger logger;
    logger.SetSinkType("BI").WriteType("BootstrapperInstallReport");
    logger.WriteString({"step", step})
        .WriteInt32({"retail_agent_version", retailAgentVersion})
        .WriteInt32({"beta_agent_version", betaAgentVersion})
        .WriteBool({"is_bootstapper_setup", isSetup});
    WriteCommon(logger, context);
  }
  SendPageview(pagePath, context);
  std::lock_guard<std::mutex> lock(State().mutex);
  State().currentStep = step;
}

void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) {
  Observe({"ReportSelfPatch", {manifestUrl, std::to_string(newBuild)}});
  {
    cva::analytics::Logger logger;
    logger.SetSinkType("BI").WriteType("BootstrapperSelfPatch");
    logger.WriteString({"mfil_url", manifestUrl})
        .WriteInt32({"new_version", newBuild})
        .WriteInt32({"old_version", kBuildNumber});
    WriteCommon(logger, GetContext());
  }
  std::lock_guard<std::mutex> lock(State().mutex);
  // A fixed step name, so that errors after this point are attributed to the self-update until
  // another page or step is reported.
  State().currentStep = "selfupdate";
}

void ReportError(ErrorKind kind, const std::string& errorText, const std::string& contextText) {
  // An empty text ends the report before the observer sees it, so neither a record nor an event
  // results.
  if (errorText.empty()) return;
  ReportingState& state = State();
  std::string step, stateName;
  {
    // A short lock of its own for the observer's copies; it has to be released before Observe
    // locks the mutex again.
    std::lock_guard<std::mutex> lock(state.mutex);
    step = state.currentStep;
    stateName = state.bootstrapperState;
  }
  Observe({"ReportError", {std::to_string(kind), errorText, contextText, step, stateName}});

  // Held until both events are dispatched, so error reports never
  // interleave; everything below reads the state directly.
  std::lock_guard<std::mutex> lock(state.mutex);
  // A reference is enough here because the lock is held to the end of the function.
  const cva::analytics::Context& context = state.context;
  // Paths in the texts leave the machine without the user's home folder.
  const std::string errorShown = cva::analytics::HomeAsTilde(errorText);
  const std::string contextShown = cva::analytics::HomeAsTilde(contextText);
  // Read once, so the BI event and the GA event of one error carry the same time.
  cva::analytics::Field<uint64_t> timestamp = WriteTimestamp();
  {
    cva::analytics::Logger logger;
    logger.SetSinkType("BI").WriteType("BootstrapperError");
    logger.WriteString({"step", state.currentStep})
        .WriteString({"error_type", ErrorTypeText(kind)})
        .WriteString({"error_message", errorShown})
        .WriteString({"context", contextShown})
        .WriteInt32({"bootstrapper_version", kBuildNumber})
        .WriteString({"bootstrapper_state", state.bootstrapperState});
    logger.WriteContext(context).WriteUInt64(timestamp).WriteCustomVariables(GetCustomVariables());
  }
  // Only an error screen that was shown also produces a GA event; click-throughs and invisible
  // errors go to BI alone.
  if (kind == kImpression) {
    cva::analytics::Logger logger;
    logger.SetSinkType("GA").WriteType("event");
    logger.WriteString({"category", "App_Error"})
        .WriteString({"action", "error-impression"})
        .WriteString({"label", errorShown});
    logger.WriteContext(context).WriteUInt64(timestamp).WriteCustomVariables(GetCustomVariables());
  }
}

// Logs and records the text even when it is empty; ReportError then drops it without an event.
void ReportErrorString(ErrorKind kind, const std::string& errorText, const std::string& additionalInfo) {
  CRVN_LOG(crvn::log::MainSource(), crvn::log::kError)
      << "Reporting error string: " << errorText << " additionalInfo: " << additionalInfo;
  Observe({"ReportErrorString", {std::to_string(kind), errorText, additionalInfo}});
  ReportError(kind, errorText, additionalInfo);
}

// The code itself is only in the observer's record; the event carries the text looked up for it.
// Codes of the bootstrapper and of the Agent use separate lookups, so an Agent code belongs in
// ReportAgentErrorCode.
void ReportErrorCode(ErrorKind kind, int32_t code, const std::string& additionalInfo) {
  Observe({"ReportErrorCode", {std::to_string(kind), std::to_string(code), additionalInfo}});
  ReportError(kind, GetBootstrapperErrorCodeText(code), additionalInfo);
}

void ReportAgentErrorCode(ErrorKind kind, int32_t code, const std::string& additionalInfo) {
  Observe({"ReportAgentErrorCode", {std::to_string(kind), std::to_string(code), additionalInfo}});
  ReportError(kind, GetAgentErrorCodeText(code), additionalInfo);
}

}  // namespace Bootstrapper::Analytics
