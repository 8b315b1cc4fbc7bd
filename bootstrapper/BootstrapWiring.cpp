// The program's driver: its parts (locator, update handler, agent manager,
// analytics reports with the run's analytics manager, the process's command
// line), the adapters that present them to the driver, the real system
// operations, and the driver as the controller sees it.

#include <chrono>
#include <memory>
#include <sstream>

#include "bootstrapper/AgentManager.h"
#include "bootstrapper/Analytics.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/CrashReporting.h"
#include "bootstrapper/ErrorMessages.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/GuiServices.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/UpdateHandler.h"
#include "bootstrapper/Version.h"
#include "bootstrapper/platform/PermissionRepair.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "core/File.h"
#include "core/Process.h"
#include "log/Log.h"
#include "platform/Bundle.h"
#include "platform/BundleLauncher.h"
#include "platform/LaunchTrust.h"
#include "platform/ProcessList.h"
#include "src/BootstrapperAnalytics/AnalyticsManager.h"

namespace Bootstrapper {

namespace {

// Joins the driver to the real program. MakeProgramParts builds the concrete parts, puts them
// behind the interfaces the driver knows and adds the table of system operations, and the
// Bootstrap constructor takes the whole set. Calls then run both ways: DriverForGui passes the
// user interface's requests to the driver, while ControllerAdapter carries the driver's state,
// progress and errors back. The adapters own their handler or manager but only borrow the
// GuiController, which has to outlive them.
class ControllerAdapter : public BootstrapController {
 public:
  explicit ControllerAdapter(GuiController* controller) : controller(controller) {}
  // Without a controller nobody can ask to quit, so the answer is false.
  bool IsQuitRequested() override { return controller != nullptr && controller->quitRequested.load(); }
  void SetThreadDone() override {
    if (controller == nullptr) return;
    controller->threadDone.exchange(true);
    // The flag is set before the wake-up, so that the woken tick already finds it. The two methods
    // below keep the same order.
    controller->WakeTick();
  }
  void SetRequestedUiState(int32_t state) override {
    if (controller == nullptr) return;
    controller->requestedUiState.store(state);
    controller->WakeTick();
  }
  void SetElevatedRestartPending() override {
    if (controller == nullptr) return;
    controller->elevatedRestartPending.store(true);
    controller->WakeTick();
  }
  void SetProgressZone(int32_t zone, float fraction) override {
    if (controller != nullptr) controller->SetProgressZone(zone, fraction);
  }
  void PostError(const std::string& codeText, const std::string& message, bool native) override {
    if (controller != nullptr) controller->PostError(codeText, message, native);
  }

 private:
  GuiController* controller;
};

// Owns the update handler and forwards to it without a null test, so it must be built with a real
// one.
class UpdatesAdapter : public BootstrapUpdates {
 public:
  explicit UpdatesAdapter(std::unique_ptr<UpdateHandler> handler) : handler(std::move(handler)) {}
  void QueryPatchService(const std::string& manifest, int32_t build) override {
    handler->QueryPatchService(manifest, build);
  }
  bool IsBootstrapperUpdateNeeded() override { return handler->IsBootstrapperUpdateNeeded(); }
  bool IsNewerSetupAvailable() override { return handler->IsNewerSetupAvailable(); }
  bool IsAgentMissing() override { return handler->IsAgentMissing(); }
  bool IsAgentUpdateNeeded() override { return handler->IsAgentUpdateNeeded(); }
  bool DownloadBootstrapperUpdate() override { return handler->DownloadBootstrapperUpdate(); }
  bool InstallAgent(bool verify) override { return handler->InstallAgent(verify); }
  // This and the remote build are read from the handler's fields at the time of the call.
  // BuildRestart thus gets what the last query left there, not a value kept from construction.
  std::string GetSetupManifest() override { return handler->setupManifest; }
  int32_t GetRemoteSetupBuild() override { return handler->remoteSetupBuild; }
  void RemoveLeftoverAgentPackage() override { handler->RemoveLeftoverAgentPackage(); }

 private:
  std::unique_ptr<UpdateHandler> handler;
};

// Owns the manager and supplies the controller that many of its calls need, so that the driver's
// interface need not know it. Those calls dereference the controller, so unlike ControllerAdapter
// this class needs one that is not null.
class AgentAdapter : public BootstrapAgent {
 public:
  AgentAdapter(std::unique_ptr<AgentManager> manager, GuiController* controller)
      : manager(std::move(manager)), controller(controller) {}
  void StartAgent(int32_t transport, const std::string& session) override { manager->StartAgent(transport, session); }
  std::string GetAgentUser() override { return manager->GetAgentUser(); }
  void UpdateAgent() override { manager->UpdateAgent(*controller); }
  bool IsClientKnown() override { return manager->IsClientKnown(*controller); }
  bool IsUpdateInProgress() override { return manager->IsUpdateInProgress(); }
  bool IsOperationActive() override { return manager->IsOperationActive(); }
  void UpdateClient() override { manager->UpdateClient(*controller); }
  void RegisterClientAtPath(const std::string& folder) override { manager->RegisterClientAtPath(*controller, folder); }
  void RegisterClient(const std::string& productCode) override { manager->RegisterClient(*controller, productCode); }
  void InstallClient(const std::string& patchUrl, const std::string& productCode, const std::string& locale,
                     const std::string& region, bool autoInstall, const std::string& mediaPath) override {
    manager->InstallClient(*controller, patchUrl, productCode, locale, region, autoInstall, mediaPath);
  }
  void LaunchClient(bool install) override { manager->LaunchClient(install); }
  void ResetOperationState() override { manager->ResetOperationState(); }
  // The interface wants a result, and the adapter answers true once the manager's call has
  // returned; a failure could only show as an exception.
  bool FinishInstallConfiguration() override {
    manager->FinishInstallConfiguration();
    return true;
  }
  void SetInstallFormInfo(const std::string& folder) override { manager->SetInstallFormInfo(folder); }
  void SetCreateShortcut(bool createShortcut) override { manager->SetCreateShortcut(createShortcut); }

 private:
  std::unique_ptr<AgentManager> manager;
  GuiController* controller;
};

// Counts the processes of another bundle of the walked name.
struct InstanceCount {
  // These fields travel through the process walk as an untyped pointer. The own pid and owner must
  // be filled in before the walk starts, because the callback compares each process with them.
  int32_t ownPid = 0;
  InstanceOwner own;
  int32_t count = 0;
};

// A trailing "/" does not make another HOME.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/x/home//" comes back as "/x/home", while "/" and an empty text come back unchanged.
  return path;
}

// Collects what CountsAsOtherInstance compares. The user id and the HOME are marked as known
// separately, because reading either of them may fail on its own.
InstanceOwner OwnerOf(int32_t pid) {
  InstanceOwner owner;
  owner.uidKnown = Kobrinth::Platform::ProcessUserId(pid, owner.uid);
  bool found = false;
  // homeKnown says whether the lookup worked, found whether the variable was there. A process
  // without HOME is thus known to have an empty one, which differs from a HOME that could not be
  // read.
  owner.homeKnown = Kobrinth::Platform::ProcessEnvironmentValue(pid, "HOME", found, owner.home);
  if (!found) owner.home.clear();
  return owner;
}

// The reports go to the static Analytics functions, not to the held manager. The pointer is there
// for lifetime: the manager stays alive at least as long as this object. A shared_ptr<void> still
// destroys it with its real type.
class AnalyticsReports : public BootstrapAnalytics {
 public:
  explicit AnalyticsReports(std::shared_ptr<void> manager) : manager(std::move(manager)) {}
  void StartSession(bool newSession, const std::string& locale, const std::string& region, const std::string& session,
                    bool igrMode, bool isSetup, const std::string& productCode) override {
    Analytics::StartSession(newSession, locale, region, session, igrMode, isSetup, productCode);
  }
  void SetBootstrapperState(const std::string& stateName) override { Analytics::SetBootstrapperState(stateName); }
  void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) override {
    Analytics::ReportSelfPatch(manifestUrl, newBuild);
  }
  void ReportInvisibleError(const std::string& errorText, const std::string& additionalInfo) override {
    Analytics::ReportErrorString(Analytics::kInvisible, errorText, additionalInfo);
  }

 private:
  std::shared_ptr<void> manager;
};

// The locator comes first, because the update handler, the agent manager and the driver share this
// one object. The command line is wrapped in a shared pointer with an empty owner: it has the type
// the driver expects but never deletes the process-wide object.
BootstrapParts MakeProgramParts(GuiController* controller) {
  BootstrapParts parts;
  parts.locator = std::make_shared<Locator>();
  parts.updateHandler = std::make_unique<UpdatesAdapter>(std::make_unique<UpdateHandler>(controller, parts.locator));
  parts.agentManager = std::make_unique<AgentAdapter>(std::make_unique<AgentManager>(parts.locator), controller);
  cva::analytics::AnalyticsConfig config = Analytics::MakeAnalyticsConfig();
  // The manager is handed straight to the reports object, which keeps it for the run.
  parts.analytics = MakeProgramAnalytics(std::make_shared<cva::analytics::AnalyticsManager>(config));
  parts.controller = std::make_unique<ControllerAdapter>(controller);
  // The process's command line, parsed by InitCommandLine before the
  // controller and the driver exist; the process keeps it for its lifetime.
  parts.commandLine = std::shared_ptr<const InstallerCommandLine>(std::shared_ptr<void>(), &GetInstallerCommandLine());
  parts.system = RealSystemOperations();
  return parts;
}

}  // namespace

// The two unknowns are treated in opposite ways. An unknown user id does not count, so another
// user's process cannot block this one; an unreadable HOME of the same user does count. For one
// user, "/x/home" and "/x/home/" are the same instance group, while "/x/other" is a separate one.
bool CountsAsOtherInstance(const InstanceOwner& own, const InstanceOwner& other) {
  if (!other.uidKnown || !own.uidKnown || other.uid != own.uid) return false;
  if (!other.homeKnown) return true;
  return WithoutTrailingSlashes(other.home) == WithoutTrailingSlashes(own.home);
}

// Called for the processes that the walk in countOtherInstances finds. The counter must point to
// an InstanceCount, as the cast cannot check it.
void Bootstrap::CountOtherInstances(const char* processPath, int32_t processId, void* counter) {
  auto* count = static_cast<InstanceCount*>(counter);
  // The walk also meets this process, which would match its own user and HOME and be counted as a
  // second instance.
  if (processId == count->ownPid) return;
  if (CountsAsOtherInstance(count->own, OwnerOf(processId))) ++count->count;
}

std::unique_ptr<BootstrapAnalytics> MakeProgramAnalytics(std::shared_ptr<void> manager) {
  return std::make_unique<AnalyticsReports>(std::move(manager));
}

// Fills the table through which the driver reaches the system, so that its logic calls no platform
// function directly. The lambdas capture nothing, so the table can be copied or moved without
// tying it to any object's lifetime.
BootstrapSystem RealSystemOperations() {
  BootstrapSystem s;
  s.host.getFreeSpace = [](const std::string& path) { return Kobrinth::File::GetFreeSpace(path.c_str()); };
  s.host.getBundlePath = [] { return Kobrinth::Platform::MainBundlePath(); };
  s.host.launch = [](const std::string& path, const std::vector<std::string>& arguments, bool elevate) {
    Kobrinth::Process::LaunchOptions options;
    options.arguments = arguments;
    // A relaunch that does not elevate is a normal start with this process's
    // own rights (a started program inherits them), also in a run that has
    // administrator rights: the administrator path would hand the program's
    // output to a pipe that the launch closes.
    options.privilegeMode = elevate ? Kobrinth::Process::PRIVILEGE_ADMINISTRATOR : Kobrinth::Process::PRIVILEGE_NORMAL;
    // Only a bundle of this user or of root, in folders nobody else can
    // change, is started (another user's bundle would run that user's code
    // with our rights); the path the check resolved is the one started.
    std::string resolved;
    // An empty text means that there is no objection; any other text is the reason that goes to
    // the log.
    const std::string problem =
        Kobrinth::Platform::LaunchProblem(path, Kobrinth::Platform::EffectiveUserId(), &resolved);
    if (!problem.empty()) {
      CRVN_LOG(crvn::log::MainSource(), crvn::log::kError) << "Refusing to start " << path << ": " << problem;
      // Respawn returns this false to Restart, which raises kRelaunchFailed; a refused start thus
      // looks to the driver like one that failed.
      return false;
    }
    return Kobrinth::Process::Launch(resolved.c_str(), options, nullptr);
  };
  s.host.countOtherInstances = [](const std::string& bundleName, int32_t& count) {
    InstanceCount counter;
    counter.ownPid = Kobrinth::Process::GetCurrentProcessId();
    counter.own.uidKnown = true;
    counter.own.uid = Kobrinth::Platform::RealUserId();
    // getenv gives null if the variable is not set. It is stored as an empty HOME, just as OwnerOf
    // does for other processes, so two processes without HOME belong together.
    const char* home = std::getenv("HOME");
    counter.own.homeKnown = true;
    counter.own.home = home ? home : "";
    // The counter lives on this stack frame, so the callback may use it only until the walk
    // returns.
    const bool walked =
        Kobrinth::Process::FindProcessByPath(bundleName.c_str(), &Bootstrap::CountOtherInstances, &counter);
    // Handed over even if the walk failed, when it may be incomplete. The returned flag has to be
    // tested first, as CheckEnvironment does.
    count = counter.count;
    return walked;
  };
  s.host.fixPermissions = [](const std::string& path, int32_t depth, bool elevated) {
    return FixPermissions(path, depth, elevated);
  };
  s.host.needsElevation = [] { return NeedsElevation(); };
  s.host.canElevate = [] { return CanElevate(); };
  s.host.hasAdminRights = [] { return HasAdminRights(); };
  s.host.getCurrentUserId = [] { return GetCurrentUserId(); };
  s.host.getEmbeddedData = [] { return GetEmbeddedData(); };
  s.host.formatRandomId = [] {
    // Zeroed at the start; the returned string ends at the first zero character.
    char buffer[32] = {};
    FormatRandomId(buffer, sizeof(buffer));
    return std::string(buffer);
  };
  s.host.nowMs = [] {
    // Taken from the system clock, because ReadEmbeddedData compares it with an expiry in calendar
    // time; a steady clock has no relation to that.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  s.host.readBundleBuild = [](const std::string& bundlePath) {
    Version version;
    // The build is the version part at index 3: a version with the parts 1, 2, 3 and 456 gives
    // 456. An unreadable bundle gives -1.
    return Version::ReadBundleVersion(bundlePath, version) ? version[3] : -1;
  };
  // This and the next three ask Settings at each call, so they show its current values and not
  // those from when the table was built.
  s.settings.hasGameMap = [] { return Settings::Get().hasGameMap; };
  s.settings.isLauncher = [] { return Settings::Get().IsLauncher; };
  s.settings.isPyrrantTool = [] { return Settings::Get().IsPyrrantTool; };
  s.settings.setupProductCode = [] { return Settings::Get().SetupProductCode; };
  s.settings.releaseSettings = [] { Settings::Release(); };
  s.strings.getUiLocale = [] { return Localization::GetLocale(); };
  s.strings.setUiLocale = [](const std::string& locale) { Localization::SetLocale(locale); };
  s.strings.initErrorTables = [] { ErrorDomains::Init(); };
  s.strings.setErrorTablesLocale = [](const std::string& locale) { ErrorDomains::SetLocale(locale); };
  s.strings.shutdownErrorTables = [] { ErrorDomains::Shutdown(); };
  s.strings.bootstrapperErrorCodeText = [](int32_t code) { return GetBootstrapperErrorCodeText(code); };
  s.strings.agentErrorCodeText = [](int32_t code) { return GetAgentErrorCodeText(code); };
  s.strings.bootstrapperErrorMessage = [](int32_t code, const ErrorDetails& details) {
    return GetBootstrapperErrorMessage(code, details);
  };
  s.strings.agentErrorMessage = [](int32_t code, const ErrorDetails& details) {
    return GetAgentErrorMessage(code, details);
  };
  s.strings.printException = [](const BootstrapperException& e) {
    // Uses the exception's own stream output, so the text is the same as where it is written
    // directly to a stream.
    std::ostringstream out;
    out << e;
    return out.str();
  };
  s.reporting.registerCrashReporter = [](const std::string& folder) { RegisterCrashReporter(folder); };
  s.reporting.getCrashReporterPath = [] { return GetCrashReporterPath(); };
  s.reporting.addLogFile = [](const std::string& folder, const std::string& name) {
    crvn::log::AddFileSink(folder, name);
  };
  s.reporting.removeOldLogFiles = [](const std::string& folder) {
    // These names must match the files that SetUpLogging opens, corvane-setup.log and
    // corvane-launcher.log. If a name changes there but not here, its old files are no longer
    // found for removal.
    crvn::log::RemoveOldLogFiles(folder, {"corvane-setup", "corvane-launcher"});
  };
  s.reporting.shutdownLogging = [] { crvn::log::Shutdown(); };
  s.files.createDirectory = [](const std::string& path, int32_t& lastError) {
    lastError = 0;
    // The product's folders lie in the user's own HOME: not opened to all.
    if (Kobrinth::File::CreateDirectory(path.c_str(), 1, 0)) return true;
    // Fetched directly after the failed call, before another file operation can replace it.
    // EnsureDirectory compares it with kErrorNoSpace to tell a full disk from other failures.
    lastError = Kobrinth::File::GetLastError();
    return false;
  };
  s.files.getPathType = [](const std::string& path) {
    return static_cast<int32_t>(Kobrinth::File::GetPathType(path.c_str()));
  };
  s.files.deleteFile = [](const std::string& path) { return Kobrinth::File::Delete(path.c_str()); };
  return s;
}

// Delegates to the constructor that takes ready-made parts, so the real program and any other set
// of parts go through the same set-up.
Bootstrap::Bootstrap(GuiController* controller) : Bootstrap(MakeProgramParts(controller)) {}

// ------------------------------------------------- the driver for the GUI

namespace {

// Keeps the controller's view of the driver narrow: it sees GuiDriver, while the Bootstrap object
// and its parts stay behind this class. It shares ownership of the driver, which therefore lives
// at least as long as the wrapper.
class DriverForGui : public GuiDriver {
 public:
  explicit DriverForGui(GuiController* controller) : driver(std::make_shared<Bootstrap>(controller)) {}
  void Start() override { driver->Start(); }
  bool RequestExit() override { return driver->RequestExit(); }
  void NoticeQuit() override { driver->NoticeQuit(); }
  bool IsThreadRunning() override { return driver->IsThreadRunning(); }
  bool IsSetupMode() override { return driver->isSetup == 1; }
  // Returns the driver's own locator and not a copy, so the user interface and the driver see each
  // other's changes to it.
  std::shared_ptr<Locator> GetLocator() override { return driver->locator; }
  void OnLocaleSelected() override { driver->OnLocaleSelected(); }
  void SetCreateShortcut(bool create) override { driver->SetCreateShortcut(create); }
  void FinishInstallConfiguration() override { driver->FinishInstallConfiguration(); }
  void SetInstallFormInfo(const std::string& installPath) override { driver->SetInstallFormInfo(installPath); }

 private:
  std::shared_ptr<Bootstrap> driver;
};

}  // namespace

// Builds the driver with all its real parts, but does not call Start; that is left to the caller.
// The controller is kept as a plain pointer in several of the parts and must stay valid while the
// result is in use.
std::shared_ptr<GuiDriver> CreateBootstrapDriver(GuiController* controller) {
  return std::make_shared<DriverForGui>(controller);
}

}  // namespace Bootstrapper
