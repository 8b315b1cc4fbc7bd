/*
 * Lets a test run the driver against scripted answers and then read back what it did. A test sets
 * fields of the rig's FakeSystem and the process-wide command line, calls Build, and reaches the
 * fakes through the rig's raw pointers. Actions of the update handler and the agent manager go
 * into one shared CallLog, so their order across both can be checked, and the same log injects
 * exceptions. The system operations read their fields when called, so answers may change after
 * Build, but the command line is copied during Build and must be ready before it.
 */
#pragma once
// Fakes of the driver's collaborators: a recording controller, update
// handler and agent manager, and system operations that answer from fields
// a test sets (every one faked: none reaches the real system).  DriverRig
// builds a driver over them, with the program's analytics reports (no
// analytics manager: the reports are only recorded) and a copy of the
// process-wide command line as the test set it.

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/InstallerCommandLine.h"

namespace Bootstrapper::testing {

struct FakeController : BootstrapController {
  // The flags are atomic so that a test can set or read them while the driver runs on another
  // thread.
  std::atomic<bool> quit{false};
  std::atomic<bool> threadDone{false};
  // -1 means that no state has been requested yet.
  std::atomic<int32_t> requestedUiState{-1};
  std::atomic<bool> elevatedRestartPending{false};
  // Guards zones, codeText, message, native and posted. A test that reads them while the driver
  // may still be reporting has to take it as well.
  std::mutex mutex;
  std::vector<std::pair<int32_t, float>> zones;
  std::string codeText;
  std::string message;
  bool native = false;
  // codeText, message and native keep the last error only; this count shows whether there were
  // several.
  int posted = 0;

  // Lets a test see that the driver is still polling for a quit, for example by waiting until the
  // count grows.
  std::atomic<int64_t> quitChecks{0};
  bool IsQuitRequested() override {
    ++quitChecks;
    return quit.load();
  }
  void SetThreadDone() override { threadDone.store(true); }
  void SetRequestedUiState(int32_t state) override { requestedUiState.store(state); }
  void SetElevatedRestartPending() override { elevatedRestartPending.store(true); }
  void SetProgressZone(int32_t zone, float fraction) override {
    std::lock_guard<std::mutex> lock(mutex);
    zones.emplace_back(zone, fraction);
  }
  void PostError(const std::string& code, const std::string& text, bool isNative) override {
    std::lock_guard<std::mutex> lock(mutex);
    codeText = code;
    message = text;
    native = isNative;
    ++posted;
  }
};

// The driver's reports, as "Function value value ...".
struct FakeAnalytics : BootstrapAnalytics {
  std::vector<std::string> reports;
  // Flags are written as 0 or 1, as in "StartSession 1 enUS eu s1 0 1 crvn". An empty value leaves
  // two spaces in a row, which an expected string has to repeat.
  void StartSession(bool newSession, const std::string& locale, const std::string& region, const std::string& session,
                    bool igrMode, bool isSetup, const std::string& productCode) override {
    reports.push_back("StartSession " + std::to_string(newSession) + " " + locale + " " + region + " " + session + " " +
                      std::to_string(igrMode) + " " + std::to_string(isSetup) + " " + productCode);
  }
  void SetBootstrapperState(const std::string& stateName) override {
    reports.push_back("SetBootstrapperState " + stateName);
  }
  void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) override {
    reports.push_back("ReportSelfPatch " + manifestUrl + " " + std::to_string(newBuild));
  }
  void ReportInvisibleError(const std::string& errorText, const std::string& additionalInfo) override {
    reports.push_back("ReportInvisibleError " + errorText + " " + additionalInfo);
  }
};

// Every call is appended to `calls`; a call listed in `failures` throws the
// exception stored there (once).
struct CallLog {
  std::vector<std::string> calls;
  std::map<std::string, std::vector<BootstrapperException>> failures;

  // The call is recorded before it can throw, so failed attempts count too. With two exceptions
  // stored under "InstallAgent", the first two calls throw, the third returns normally, and Count
  // gives 3.
  void Enter(const std::string& call) {
    calls.push_back(call);
    auto found = failures.find(call);
    if (found != failures.end() && !found->second.empty()) {
      // Copied out first, because the erase destroys the stored element. The list holds plain
      // BootstrapperException objects, so a derived type put into it is thrown as the base.
      BootstrapperException e = found->second.front();
      found->second.erase(found->second.begin());
      throw e;
    }
  }
  int Count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : calls) n += c == call ? 1 : 0;
    return n;
  }
};

struct FakeUpdates : BootstrapUpdates {
  explicit FakeUpdates(CallLog& log) : log(log) {}
  // A reference to the rig's log, which has to outlive this object.
  CallLog& log;
  bool updateNeeded = false;
  bool newerSetup = false;
  bool agentMissing = false;
  bool agentUpdateNeeded = false;
  bool installResult = true;
  std::string manifest = "http://127.0.0.1/setup.mfil";
  // Equal to FakeSystem's bundleBuild, so by default the remote build and the bundle's build
  // agree.
  int32_t remoteBuild = 2700;
  std::string queriedManifest;
  // -1 until the patch service is queried.
  int32_t queriedBuild = -1;
  bool verified = false;

  // The arguments are stored before Enter, so they can be checked even when the call is made to
  // throw.
  void QueryPatchService(const std::string& m, int32_t build) override {
    queriedManifest = m;
    queriedBuild = build;
    log.Enter("QueryPatchService");
  }
  // This and the other plain queries answer from their fields without a log entry, so the log
  // lists actions and not how often a state was looked at.
  bool IsBootstrapperUpdateNeeded() override { return updateNeeded; }
  bool IsNewerSetupAvailable() override { return newerSetup; }
  bool IsAgentMissing() override { return agentMissing; }
  bool IsAgentUpdateNeeded() override { return agentUpdateNeeded; }
  bool DownloadBootstrapperUpdate() override {
    log.Enter("DownloadBootstrapperUpdate");
    return true;
  }
  bool InstallAgent(bool verify) override {
    verified = verify;
    log.Enter("InstallAgent");
    return installResult;
  }
  std::string GetSetupManifest() override { return manifest; }
  int32_t GetRemoteSetupBuild() override { return remoteBuild; }
};

struct FakeAgent : BootstrapAgent {
  explicit FakeAgent(CallLog& log) : log(log) {}
  CallLog& log;
  std::string agentUser;
  // Answers of IsClientKnown in turn (the last one repeats).
  std::vector<bool> clientKnown{true};
  // Index of the next answer in clientKnown. A call that throws from Enter does not advance it, so
  // a failure uses up no answer.
  size_t clientKnownCalls = 0;
  bool updateInProgress = false;
  bool operationActive = false;
  int32_t transport = -1;
  std::string session;
  std::string registeredPath;
  std::string registeredProduct;
  std::vector<std::string> installArguments;
  bool autoInstall = false;
  // -1 until LaunchClient is called, then 1 for a launch after an install and 0 for a plain one.
  int launchInstallFlag = -1;

  void StartAgent(int32_t t, const std::string& s) override {
    transport = t;
    session = s;
    log.Enter("StartAgent");
  }
  std::string GetAgentUser() override { return agentUser; }
  void UpdateAgent() override { log.Enter("UpdateAgent"); }
  bool IsClientKnown() override {
    log.Enter("IsClientKnown");
    // The index stops at the last answer: {false, true} gives false, true, true and so on. The
    // list must not be empty, since size() - 1 would wrap around and element 0 would be read from
    // nothing.
    const bool answer = clientKnown[std::min(clientKnownCalls, clientKnown.size() - 1)];
    ++clientKnownCalls;
    return answer;
  }
  bool IsUpdateInProgress() override { return updateInProgress; }
  bool IsOperationActive() override { return operationActive; }
  void UpdateClient() override { log.Enter("UpdateClient"); }
  void RegisterClientAtPath(const std::string& folder) override {
    registeredPath = folder;
    log.Enter("RegisterClientAtPath");
  }
  void RegisterClient(const std::string& product) override {
    registeredProduct = product;
    log.Enter("RegisterClient");
  }
  void InstallClient(const std::string& patchUrl, const std::string& product, const std::string& locale,
                     const std::string& region, bool automatic, const std::string& media) override {
    // The order is patch URL, product, locale, region, media. The automatic flag, which comes
    // before media in the call, is kept apart in autoInstall.
    installArguments = {patchUrl, product, locale, region, media};
    autoInstall = automatic;
    log.Enter("InstallClient");
  }
  void LaunchClient(bool install) override {
    launchInstallFlag = install ? 1 : 0;
    log.Enter("LaunchClient");
  }
  void ResetOperationState() override { log.Enter("ResetOperationState"); }
  bool FinishInstallConfiguration() override {
    log.Enter("FinishInstallConfiguration");
    return true;
  }
  // Only the fact of the call is kept here and in SetCreateShortcut; the values passed are
  // dropped.
  void SetInstallFormInfo(const std::string&) override { log.Enter("SetInstallFormInfo"); }
  void SetCreateShortcut(bool) override { log.Enter("SetCreateShortcut"); }
};

// Answers of the fake system operations.
struct FakeSystem {
  // 2^40 bytes (1 TiB), so a test of low disk space has to lower it.
  uint64_t freeSpace = 1ull << 40;
  std::string bundlePath = "/Applications/Corvane Setup.app";
  bool isLauncher = false;
  bool hasGameMap = false;
  bool isPyrrantTool = false;
  bool needsElevation = false;
  bool canElevate = true;
  bool fixPermissions = true;
  bool walkOk = true;
  int32_t otherInstances = 0;
  std::string currentUser = "501";
  std::string embedded;
  // The clock stands still until a test changes this value.
  uint64_t nowMs = 1700000000000ull;
  std::string randomId = "1234567890";
  int32_t bundleBuild = 2700;
  bool launchResult = true;
  std::string uiLocale = "enUS";
  std::map<std::string, int32_t> pathTypes;  // default: 2 (a directory)
  bool createDirectoryResult = true;
  // Handed out on success as well as on failure, so a test of a failing creation sets it together
  // with createDirectoryResult.
  int32_t createDirectoryError = 0;

  // What the driver did.
  struct Launch {
    std::string path;
    std::vector<std::string> arguments;
    bool elevate;
  };
  std::vector<Launch> launches;
  std::vector<std::string> errorTableLocales;
  std::vector<std::string> uiLocales;
  std::vector<std::string> createdDirectories;
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, std::string>> logFiles;
  std::vector<std::string> crashRegistrations;
  int initErrorTables = 0;
  int shutdownErrorTables = 0;
  int releasedSettings = 0;
  int loggingShutdowns = 0;

  // The error-code text of the error tables' form ("KOBCRVBTS0000000C").
  static std::string CodeText(const char* domain, int32_t code) {
    // Six characters of "KOBCRV", three of the domain, eight hex digits and the terminating null
    // make exactly 18. A longer domain would cut off the last digits.
    char text[18];
    // The cast prints a negative code as its 32-bit pattern, so -1 becomes FFFFFFFF.
    snprintf(text, sizeof(text), "KOBCRV%s%08X", domain, static_cast<uint32_t>(code));
    return text;
  }

  // Most of these functions capture this object's address. It must stay in place and outlive
  // whatever holds the returned operations; a copy of the object would not be the one they read.
  BootstrapSystem Operations() {
    BootstrapSystem s;
    s.host.getFreeSpace = [this](const std::string&) { return freeSpace; };
    s.host.getBundlePath = [this] { return bundlePath; };
    s.host.launch = [this](const std::string& path, const std::vector<std::string>& arguments, bool elevate) {
      // Recorded before the result is given, so a launch that is made to fail is listed too.
      launches.push_back({path, arguments, elevate});
      return launchResult;
    };
    s.host.countOtherInstances = [this](const std::string&, int32_t& count) {
      // The count is filled in even when walkOk is false, so a test can pair a failed walk with
      // any count.
      count = otherInstances;
      return walkOk;
    };
    s.host.fixPermissions = [this](const std::string&, int32_t, bool) { return fixPermissions; };
    s.host.needsElevation = [this] { return needsElevation; };
    s.host.canElevate = [this] { return canElevate; };
    // Derived from needsElevation, so the two answers cannot contradict each other.
    s.host.hasAdminRights = [this] { return !needsElevation; };
    s.host.getCurrentUserId = [this] { return currentUser; };
    s.host.getEmbeddedData = [this] { return embedded; };
    s.host.formatRandomId = [this] { return randomId; };
    s.host.nowMs = [this] { return nowMs; };
    s.host.readBundleBuild = [this](const std::string&) { return bundleBuild; };
    s.settings.hasGameMap = [this] { return hasGameMap; };
    s.settings.isLauncher = [this] { return isLauncher; };
    s.settings.isPyrrantTool = [this] { return isPyrrantTool; };
    s.settings.setupProductCode = [] { return std::string("crvn_setup"); };
    s.settings.releaseSettings = [this] { ++releasedSettings; };
    s.strings.getUiLocale = [this] { return uiLocale; };
    s.strings.setUiLocale = [this](const std::string& l) { uiLocales.push_back(l); };
    s.strings.initErrorTables = [this] { ++initErrorTables; };
    s.strings.setErrorTablesLocale = [this](const std::string& l) { errorTableLocales.push_back(l); };
    s.strings.shutdownErrorTables = [this] { ++shutdownErrorTables; };
    // Code 12 with a detail path=/x gives "BTS message 12 path=/x", so a test can check both the
    // code and the details that reached the message.
    s.strings.bootstrapperErrorMessage = [](int32_t code, const ErrorDetails& d) {
      std::string text = "BTS message " + std::to_string(code);
      for (const auto& [k, v] : d) text += " " + k + "=" + v;
      return text;
    };
    // Unlike the bootstrapper's message, this one leaves the details out.
    s.strings.agentErrorMessage = [](int32_t code, const ErrorDetails&) {
      return "AGT message " + std::to_string(code);
    };
    s.strings.bootstrapperErrorCodeText = [](int32_t code) { return CodeText("BTS", code); };
    s.strings.agentErrorCodeText = [](int32_t code) { return CodeText("AGT", code); };
    s.strings.printException = [](const BootstrapperException& e) {
      // A nonzero agent code selects the agent form, even if the bootstrapper code is set too.
      // Code 12 without an agent code and with path=/x gives
      // "BootstrapperException(code=KOBCRVBTS0000000C, details={path=/x})".
      std::string text = e.GetAgentCode() != 0 ? "AgentException(code=" + CodeText("AGT", e.agentCode)
                                               : "BootstrapperException(code=" + CodeText("BTS", e.code);
      text += ", details={";
      bool first = true;
      for (const auto& [name, value] : e.details) {
        text += (first ? "" : ",") + name + "=" + value;
        first = false;
      }
      return text + "})";
    };
    s.reporting.registerCrashReporter = [this](const std::string& folder) { crashRegistrations.push_back(folder); };
    s.reporting.getCrashReporterPath = [] { return std::string(); };
    s.reporting.addLogFile = [this](const std::string& folder, const std::string& name) {
      logFiles.emplace_back(folder, name);
    };
    s.reporting.removeOldLogFiles = [](const std::string&) {};
    s.reporting.shutdownLogging = [this] { ++loggingShutdowns; };
    s.files.createDirectory = [this](const std::string& path, int32_t& lastError) {
      createdDirectories.push_back(path);
      lastError = createDirectoryError;
      // Overrides an earlier entry, so a path listed as missing is seen as a directory once it has
      // been created. A failed creation leaves the type as it was.
      if (createDirectoryResult) pathTypes[path] = 2;
      return createDirectoryResult;
    };
    s.files.getPathType = [this](const std::string& path) {
      auto found = pathTypes.find(path);
      // Because unlisted paths count as directories, a test that needs a missing path has to enter
      // it with type 0.
      return found == pathTypes.end() ? 2 : found->second;
    };
    s.files.deleteFile = [this](const std::string& path) {
      deleted.push_back(path);
      // The entry is set to 0 and not erased, since an erased path would fall back to the default
      // and look like a directory again.
      pathTypes[path] = 0;
      return true;
    };
    return s;
  }
};

// A driver over the fakes (and, optionally, a locator).
struct DriverRig {
  // The log and the system are declared before the driver and so are destroyed after it; the
  // driver's parts refer to both until the end. For the same reason a rig must not be copied or
  // moved once Parts has run.
  CallLog log;
  FakeSystem system;
  // These three pointers are null until Parts runs and own nothing. The fakes belong to the parts
  // and then to the driver, so the pointers dangle once the driver is gone.
  FakeController* controller = nullptr;
  FakeUpdates* updates = nullptr;
  FakeAgent* agent = nullptr;
  // The run's command line of the last Parts.
  std::shared_ptr<InstallerCommandLine> commandLine;
  std::unique_ptr<Bootstrap> driver;

  // A second Build points controller, updates and agent at new fakes, while log and system keep
  // what the earlier driver left in them.
  void Build(std::shared_ptr<Locator> locator = nullptr) {
    driver = std::make_unique<Bootstrap>(Parts(std::move(locator)));
  }

  // The parts Build builds the driver from.
  BootstrapParts Parts(std::shared_ptr<Locator> locator = nullptr) {
    // For a test that wants to change a part before it builds the driver itself; Build passes them
    // on unchanged.
    BootstrapParts parts;
    parts.locator = std::move(locator);
    auto c = std::make_unique<FakeController>();
    auto u = std::make_unique<FakeUpdates>(log);
    auto a = std::make_unique<FakeAgent>(log);
    // Taken before the moves below, which leave the local pointers empty.
    controller = c.get();
    updates = u.get();
    agent = a.get();
    parts.controller = std::move(c);
    parts.updateHandler = std::move(u);
    parts.agentManager = std::move(a);
    parts.analytics = MakeProgramAnalytics(nullptr);
    // A copy of the process-wide command line as the test set it up.
    commandLine = std::make_shared<InstallerCommandLine>(GetInstallerCommandLine());
    parts.commandLine = commandLine;
    parts.system = system.Operations();
    return parts;
  }
};

// The driver suites' fixture: a rig, the process-wide command line reset and
// the analytics reports recorded for the test; the driver goes before the
// recording stops.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test in the same process left behind. A test parses its own arguments
    // after this and before Build.
    ResetInstallerCommandLine();
    Analytics::StartRecording();
  }
  void TearDown() override {
    // Also destroys the fakes the driver owns, so rig.controller, rig.updates and rig.agent must
    // not be used after this.
    rig.driver.reset();
    Analytics::StopRecording();
    ResetInstallerCommandLine();
  }

  DriverRig rig;
};

}  // namespace Bootstrapper::testing
