#pragma once
// The driver of the whole program: one object per process, created by the
// GUI controller.  It owns the parts that do the work (locator, update
// handler, agent manager, analytics), decides whether this run is a setup or
// a launcher run and which updates are wanted, holds the state machine's
// current and next state with the once-flags that the state handlers and the
// recovery rules read and write, and runs the worker thread "Bootstrapper".
//
// Threads: the constructor, destructor, Start, IsThreadRunning, RequestExit,
// NoticeQuit, OnLocaleSelected and the install-form forwarders run on the main thread;
// everything else on the worker.  nextState is atomic (both threads store
// it, the last store wins); running is written only by the worker.
//
// The driver reaches its collaborators only through its parts: four narrow
// interfaces (BootstrapController, BootstrapUpdates, BootstrapAgent,
// BootstrapAnalytics), the run's command line and the system operations
// (BootstrapSystem, in groups).  The program's own implementations
// (BootstrapWiring.cpp) forward to the controller, the update handler, the
// agent manager, the analytics reports and the platform helpers; tests give
// their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/States.h"

namespace Kobrinth::Thread {
struct ThreadRecord;
}

namespace Bootstrapper {

class GuiController;
class Locator;
class InstallerCommandLine;
struct InstallerArguments;

// What the driver asks of the controller (any thread unless noted).
class BootstrapController {
 public:
  virtual ~BootstrapController() = default;
  virtual bool IsQuitRequested() = 0;
  virtual void SetThreadDone() = 0;
  virtual void SetRequestedUiState(int32_t state) = 0;
  virtual void SetElevatedRestartPending() = 0;
  virtual void SetProgressZone(int32_t zone, float fraction) = 0;
  virtual void PostError(const std::string& codeText, const std::string& message, bool native) = 0;
};

// The update handler's operations that the state handlers use.
class BootstrapUpdates {
 public:
  virtual ~BootstrapUpdates() = default;
  virtual void QueryPatchService(const std::string& manifest, int32_t build) = 0;
  virtual bool IsBootstrapperUpdateNeeded() = 0;
  virtual bool IsNewerSetupAvailable() = 0;
  virtual bool IsAgentMissing() = 0;
  virtual bool IsAgentUpdateNeeded() = 0;
  virtual bool DownloadBootstrapperUpdate() = 0;
  virtual bool InstallAgent(bool verify) = 0;
  virtual std::string GetSetupManifest() = 0;
  virtual int32_t GetRemoteSetupBuild() = 0;
  // Removes the Agent's package (and its lock) that a run killed after
  // extracting it left behind; called when no Agent package is installed.
  virtual void RemoveLeftoverAgentPackage() {}
};

// The agent manager's operations that the driver uses.
class BootstrapAgent {
 public:
  virtual ~BootstrapAgent() = default;
  virtual void StartAgent(int32_t transport, const std::string& session) = 0;
  virtual std::string GetAgentUser() = 0;
  virtual void UpdateAgent() = 0;
  virtual bool IsClientKnown() = 0;
  virtual bool IsUpdateInProgress() = 0;
  virtual bool IsOperationActive() = 0;
  virtual void UpdateClient() = 0;
  virtual void RegisterClientAtPath(const std::string& folder) = 0;
  virtual void RegisterClient(const std::string& productCode) = 0;
  virtual void InstallClient(const std::string& patchUrl, const std::string& productCode, const std::string& locale,
                             const std::string& region, bool autoInstall, const std::string& mediaPath) = 0;
  virtual void LaunchClient(bool install) = 0;
  virtual void ResetOperationState() = 0;
  // GUI thread.
  virtual bool FinishInstallConfiguration() = 0;
  virtual void SetInstallFormInfo(const std::string& folder) = 0;
  virtual void SetCreateShortcut(bool createShortcut) = 0;
};

// The driver's analytics reports (the program's are those of Analytics.h).
class BootstrapAnalytics {
 public:
  virtual ~BootstrapAnalytics() = default;
  virtual void StartSession(bool newSession, const std::string& locale, const std::string& region,
                            const std::string& session, bool igrMode, bool isSetup, const std::string& productCode) = 0;
  virtual void SetBootstrapperState(const std::string& stateName) = 0;
  virtual void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) = 0;
  // An error the user did not see.
  virtual void ReportInvisibleError(const std::string& errorText, const std::string& additionalInfo) = 0;
};

// The program's reports (Analytics.h).  `manager`, the run's analytics
// manager, lives as long as they do; without one (tests) a report is only
// offered to the report observer.
std::unique_ptr<BootstrapAnalytics> MakeProgramAnalytics(std::shared_ptr<void> manager);

// The process-level operations of the driver, in their groups.  Every member
// must be set: the driver refuses to be built over a missing one.

// The machine, the process and the running bundle.
struct HostOperations {
  std::function<uint64_t(const std::string& path)> getFreeSpace;
  std::function<std::string()> getBundlePath;  // the running bundle (up to 3072 characters)
  std::function<bool(const std::string& path, const std::vector<std::string>& arguments, bool elevate)> launch;
  // Counts the other processes whose bundle has this name; false when the walk failed.
  std::function<bool(const std::string& bundleName, int32_t& count)> countOtherInstances;
  std::function<bool(const std::string& path, int32_t depth, bool elevated)> fixPermissions;
  std::function<bool()> needsElevation;
  std::function<bool()> canElevate;
  std::function<bool()> hasAdminRights;
  std::function<std::string()> getCurrentUserId;
  std::function<std::string()> getEmbeddedData;
  std::function<std::string()> formatRandomId;
  std::function<uint64_t()> nowMs;  // UTC milliseconds since 1970
  // -1 when the bundle's version cannot be read.
  std::function<int32_t(const std::string& bundlePath)> readBundleBuild;
};

// The program's settings, and their release at the end of the run.
struct SettingsOperations {
  std::function<bool()> hasGameMap;
  std::function<bool()> isLauncher;
  std::function<bool()> isPyrrantTool;
  std::function<std::string()> setupProductCode;
  std::function<void()> releaseSettings;
};

// The user-interface strings and the error tables.
struct StringOperations {
  std::function<std::string()> getUiLocale;
  std::function<void(const std::string& locale)> setUiLocale;
  std::function<void()> initErrorTables;
  std::function<void(const std::string& locale)> setErrorTablesLocale;
  std::function<void()> shutdownErrorTables;
  std::function<std::string(int32_t code)> bootstrapperErrorCodeText;
  std::function<std::string(int32_t code)> agentErrorCodeText;
  std::function<std::string(int32_t code, const ErrorDetails& details)> bootstrapperErrorMessage;
  std::function<std::string(int32_t code, const ErrorDetails& details)> agentErrorMessage;
  std::function<std::string(const BootstrapperException& e)> printException;
};

// Crash reporting and logging.
struct ReportingOperations {
  std::function<void(const std::string& folder)> registerCrashReporter;
  std::function<std::string()> getCrashReporterPath;
  // Logging set-up: adds the run's log file and removes old ones.
  std::function<void(const std::string& folder, const std::string& fileName)> addLogFile;
  std::function<void(const std::string& folder)> removeOldLogFiles;
  std::function<void()> shutdownLogging;
};

// The file layer.
struct FileOperations {
  // Creates a directory with its parents; the file layer's last error on failure (0 success).
  std::function<bool(const std::string& path, int32_t& lastError)> createDirectory;
  // A Kobrinth::File::PathType: kPathNone, kPathFile or kPathDirectory.
  std::function<int32_t(const std::string& path)> getPathType;
  std::function<bool(const std::string& path)> deleteFile;
};

struct BootstrapSystem {
  HostOperations host;
  SettingsOperations settings;
  StringOperations strings;
  ReportingOperations reporting;
  FileOperations files;
};

// The real system operations, every member set (tests start from them and
// replace what they fake).
BootstrapSystem RealSystemOperations();

// Throws std::invalid_argument naming the first member left unset
// ("files.deleteFile"), if any.
void CheckSystemOperations(const BootstrapSystem& system);

// Who runs a copy of the setup program, for the single-instance check.
struct InstanceOwner {
  bool uidKnown = false;
  uint32_t uid = 0;
  bool homeKnown = false;  // false: its environment could not be read
  std::string home;        // "" when it has no HOME
};
// One setup run per user at a time: another copy counts only when it runs
// as the same user with the same HOME (each user's data folder lies in that
// HOME), so that another user's run, or one run with a HOME of its own,
// never stops this one.  A copy of the same user whose environment cannot
// be read counts; one whose user is unknown (it has ended) does not.
bool CountsAsOtherInstance(const InstanceOwner& own, const InstanceOwner& other);

// Everything the driver is built from.  The controller, the analytics, the
// command line and every system operation must be given (the driver throws
// std::invalid_argument naming what is missing); without a locator, an
// update handler or an agent manager the state handlers skip what they do.
struct BootstrapParts {
  std::shared_ptr<Locator> locator;
  std::unique_ptr<BootstrapUpdates> updateHandler;
  std::unique_ptr<BootstrapAgent> agentManager;
  std::unique_ptr<BootstrapAnalytics> analytics;
  std::unique_ptr<BootstrapController> controller;
  // The run's command line (the program's: the process's, parsed before the
  // driver exists); a restart relaunches a copy of it.
  std::shared_ptr<const InstallerCommandLine> commandLine;
  BootstrapSystem system;
};

class Bootstrap {
 public:
  // The program's driver for the controller.
  explicit Bootstrap(GuiController* controller);
  // A driver over given parts (tests).
  explicit Bootstrap(BootstrapParts parts);
  ~Bootstrap();
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  // Main thread.
  bool Start();
  bool IsThreadRunning() const;
  bool RequestExit();
  // The controller's quit flag was set: the waiting worker looks at it now.
  void NoticeQuit();
  void OnLocaleSelected();
  std::string GetLogDirectory();
  bool FinishInstallConfiguration();
  void SetInstallFormInfo(const std::string& folder);
  void SetCreateShortcut(bool createShortcut);

  // Not called by the program.
  void SetLocale(const std::string& locale);
  void SetNextState(State state);
  void Reset();
  bool IsBundlePathValid() const;

  // Thread body (BootstrapStartup.cpp).
  static int32_t ThreadEntry(void* driver);
  void ThreadMain();
  bool CreateDataDirectory();
  void SetUpLogging();
  bool EnsureDirectory(const std::string& path, bool strict);
  void InitSessionHash(const std::string& candidate, bool& generated);

  // Main loop (Bootstrap.cpp) and its exception handling (BootstrapRecovery.cpp).
  void MainLoop();
  void RunState(State entered);
  void HandleException(const BootstrapperException& e);
  BootstrapperException ConvertException(const BootstrapperException& e, bool& changed);
  void RecoverBySelfUpdate(const BootstrapperException& x);
  void RecoverAgentUnreachable(const BootstrapperException& x);
  void RecoverAgentUpdateFailure(const BootstrapperException& x);
  void RecoverClientOperationFailure(const BootstrapperException& x);
  void RecoverClientUpdateFailure(const BootstrapperException& x);
  void RecoverLaunchFailure(const BootstrapperException& x);
  void RecoverUnregisteredClientFailure(const BootstrapperException& x);
  void PostException(const BootstrapperException& e);

  // State handlers (BootstrapStates.cpp).
  void CheckEnvironment();
  bool RepairPermissions(const std::string& path, int32_t depth);
  // Process-walk callback: counts a process whose id is not this process's
  // and that CountsAsOtherInstance.
  static void CountOtherInstances(const char* processPath, int32_t processId, void* counter);
  void UpdateBootstrapper();
  // The running bundle is the installed setup bundle.
  bool IsRunningInstalledSetup();
  void ExtractAgent();
  void StartAgent();
  void CheckAgent();
  void UpdateAgent();
  void CheckClient();
  void UpdateClient();
  void LaunchClient();
  void CheckUnregisteredClient();
  void InstallClient();
  void SelectLanguage();

  // Restarts (BootstrapRestart.cpp).
  void TriggerRestart(RestartReason reason);
  void Restart();
  // Builds the relaunch command line of the current restart reason; answers
  // the target path and whether to elevate.  Throws 35/36 for an elevation
  // that is not possible.
  void BuildRestart(InstallerCommandLine& commandLine, std::string& target, bool& elevate);
  bool Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate);

  // Tests: the operations in use (one replaced after construction must stay set).
  BootstrapSystem& System() { return system; }
  BootstrapController& Controller() { return *controllerLink; }

  // Fields, in order.
  std::shared_ptr<Locator> locator;
  std::unique_ptr<BootstrapUpdates> updateHandler;
  std::unique_ptr<BootstrapAgent> agentManager;
  std::unique_ptr<BootstrapAnalytics> analytics;
  State state = STATE_INVALID_PROGRESS_STATE;
  std::atomic<State> nextState{STATE_INVALID_PROGRESS_STATE};
  RestartReason restartReason = RESTART_RUN_SETUP;
  bool agentInstalled = false;
  bool verifyAgentPackage = false;
  bool agentUpdateFailed = false;
  bool clientUpdateFailed = false;
  bool unregisteredCheckDone = false;
  int32_t unregisteredRetries = 0;
  bool selfUpdateChecked = false;
  bool selfUpdateWanted = false;
  bool agentUpdateDone = false;
  bool agentUpdateWanted = false;
  bool clientUpdateDone = false;
  bool clientUpdateWanted = false;
  int32_t exceptionCount = 0;
  std::string logDirectory;
  std::string session;
  std::string metadata;
  Kobrinth::Thread::ThreadRecord* thread = nullptr;
  std::atomic<bool> running{false};
  int32_t isSetup = 1;

 private:
  void Construct();
  void DecideMode();
  // Wakes the main loop when nextState was stored from another thread.
  void WakeLoop();
  // The values of the run's command line.
  const InstallerArguments& Arguments() const;

  std::unique_ptr<BootstrapController> controllerLink;
  std::shared_ptr<const InstallerCommandLine> runCommandLine;
  BootstrapSystem system;
  struct Wakeup;
  std::unique_ptr<Wakeup> wakeup;
};

// The free space below which any handled exception becomes "disk full".
inline constexpr uint64_t kMinimumFreeSpace = 100000000ull;
// Exceptions the main loop handles in a run before the next one is fatal.
inline constexpr int32_t kMaximumExceptions = 9;
// Retries of STATE_CHECK_UNREGISTERED_CLIENT.
inline constexpr int32_t kMaximumUnregisteredRetries = 4;

}  // namespace Bootstrapper
