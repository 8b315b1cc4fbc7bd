// The driver: construction from its parts, the main thread's operations and
// the main loop that runs the state handlers.  The worker thread's start-up
// is in BootstrapStartup.cpp, the recovery rules in BootstrapRecovery.cpp,
// the state handlers in BootstrapStates.cpp and the restarts in
// BootstrapRestart.cpp.

#include "bootstrapper/Bootstrap.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "bootstrapper/BootstrapInternal.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/Thread.h"
#include "log/Log.h"

namespace Bootstrapper {

using DriverInternal::EqualNoCase;
using DriverInternal::kPathBufferSize;
using DriverInternal::Main;

namespace {

using Kobrinth::Path::JoinPath;

}  // namespace

// Builds the driver from its parts, decides setup or launcher mode and the first state, then runs
// one handler per state change on the worker thread. Handlers, recovery rules and the main thread
// steer the loop by storing nextState, and MainLoop compares it with state and sleeps while they
// match. This mutex guards no data: it closes the gap between the loop's last look at nextState or
// the quit flag and its sleep, so no wake-up is lost. Construction must finish before Start, and
// the destructor waits for the worker before it tears anything down.
struct Bootstrap::Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
};

// ------------------------------------------------------------- construction

void CheckSystemOperations(const BootstrapSystem& s) {
  // Each row records whether a std::function holds a target. A new operation in BootstrapSystem
  // needs a row here too, or a missing one passes this check and throws std::bad_function_call at
  // its first call.
  const std::pair<const char*, bool> members[] = {
      {"host.getFreeSpace", bool(s.host.getFreeSpace)},
      {"host.getBundlePath", bool(s.host.getBundlePath)},
      {"host.launch", bool(s.host.launch)},
      {"host.countOtherInstances", bool(s.host.countOtherInstances)},
      {"host.fixPermissions", bool(s.host.fixPermissions)},
      {"host.needsElevation", bool(s.host.needsElevation)},
      {"host.canElevate", bool(s.host.canElevate)},
      {"host.hasAdminRights", bool(s.host.hasAdminRights)},
      {"host.getCurrentUserId", bool(s.host.getCurrentUserId)},
      {"host.getEmbeddedData", bool(s.host.getEmbeddedData)},
      {"host.formatRandomId", bool(s.host.formatRandomId)},
      {"host.nowMs", bool(s.host.nowMs)},
      {"host.readBundleBuild", bool(s.host.readBundleBuild)},
      {"settings.hasGameMap", bool(s.settings.hasGameMap)},
      {"settings.isLauncher", bool(s.settings.isLauncher)},
      {"settings.isPyrrantTool", bool(s.settings.isPyrrantTool)},
      {"settings.setupProductCode", bool(s.settings.setupProductCode)},
      {"settings.releaseSettings", bool(s.settings.releaseSettings)},
      {"strings.getUiLocale", bool(s.strings.getUiLocale)},
      {"strings.setUiLocale", bool(s.strings.setUiLocale)},
      {"strings.initErrorTables", bool(s.strings.initErrorTables)},
      {"strings.setErrorTablesLocale", bool(s.strings.setErrorTablesLocale)},
      {"strings.shutdownErrorTables", bool(s.strings.shutdownErrorTables)},
      {"strings.bootstrapperErrorCodeText", bool(s.strings.bootstrapperErrorCodeText)},
      {"strings.agentErrorCodeText", bool(s.strings.agentErrorCodeText)},
      {"strings.bootstrapperErrorMessage", bool(s.strings.bootstrapperErrorMessage)},
      {"strings.agentErrorMessage", bool(s.strings.agentErrorMessage)},
      {"strings.printException", bool(s.strings.printException)},
      {"reporting.registerCrashReporter", bool(s.reporting.registerCrashReporter)},
      {"reporting.getCrashReporterPath", bool(s.reporting.getCrashReporterPath)},
      {"reporting.addLogFile", bool(s.reporting.addLogFile)},
      {"reporting.removeOldLogFiles", bool(s.reporting.removeOldLogFiles)},
      {"reporting.shutdownLogging", bool(s.reporting.shutdownLogging)},
      {"files.createDirectory", bool(s.files.createDirectory)},
      {"files.getPathType", bool(s.files.getPathType)},
      {"files.deleteFile", bool(s.files.deleteFile)},
  };
  // Stops at the first unset row in table order, so if getBundlePath and deleteFile are both
  // missing, only "host.getBundlePath" is named.
  for (const auto& [name, set] : members) {
    if (!set) throw std::invalid_argument(std::string("Bootstrap: the system operation ") + name + " is not set");
  }
}

// What is checked here is dereferenced later without a null test: controllerLink, analytics and
// runCommandLine. The locator, update handler and agent manager may be null, so code that uses
// them has to test first.
Bootstrap::Bootstrap(BootstrapParts parts) : wakeup(std::make_unique<Wakeup>()) {
  // The parts the driver cannot run without.
  if (!parts.controller) throw std::invalid_argument("Bootstrap: the part controller is not set");
  if (!parts.analytics) throw std::invalid_argument("Bootstrap: the part analytics is not set");
  if (!parts.commandLine) throw std::invalid_argument("Bootstrap: the part commandLine is not set");
  CheckSystemOperations(parts.system);
  locator = std::move(parts.locator);
  updateHandler = std::move(parts.updateHandler);
  agentManager = std::move(parts.agentManager);
  analytics = std::move(parts.analytics);
  controllerLink = std::move(parts.controller);
  runCommandLine = std::move(parts.commandLine);
  system = std::move(parts.system);
  // Comes last because it already reads the command line, the locator and the system operations
  // through the members filled above.
  Construct();
}

void Bootstrap::Construct() {
  // Must come first: the three update flags below are derived from isSetup.
  DecideMode();
  const InstallerArguments& arguments = Arguments();
  const bool relaunched = locator && locator->relaunched;
  // A relaunched copy does not ask for a self-update again, whatever its arguments say. A first
  // setup run wants all three updates; a relaunched setup run wants only the Agent and client
  // updates; a plain launcher run wants none, though the recovery rules can still turn some on
  // later.
  selfUpdateWanted = !relaunched && (arguments.forceupdate || !arguments.mfilurl.empty() || isSetup == 1);
  agentUpdateWanted = isSetup == 1;
  clientUpdateWanted = isSetup == 1;

  // The error tables are initialised before SetLocale below gives them a locale.
  system.strings.initErrorTables();
  system.reporting.registerCrashReporter(locator ? locator->agentDirectory : std::string());

  const std::string locale = locator ? locator->resolvedLocale : std::string();
  if (!locale.empty()) {
    system.strings.setUiLocale(locale);
    SetLocale(locale);
  }
  // Without a known locale the language screen cannot be skipped. With one, selectlang brings it
  // up only on a first run with cmdver 0, so a relaunched copy carrying the same argument goes
  // straight to the environment check.
  const bool selectFirst = locale.empty() || (arguments.selectlang && !relaunched && arguments.cmdver == 0);
  // A plain store is enough, as no worker is waiting yet. It differs from the initial value of
  // state, which makes the loop's first pass enter it.
  nextState.store(selectFirst ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT);
}

// Three sources in falling priority: the mode argument, the bundle name of a relaunched copy, the
// settings. Any mode other than "launcher", in whatever case, counts as setup, even a misspelt
// one.
void Bootstrap::DecideMode() {
  const InstallerArguments& arguments = Arguments();
  if (!arguments.mode.empty()) {
    isSetup = EqualNoCase(arguments.mode, "launcher") ? 0 : 1;
    return;
  }
  if (locator && locator->relaunched) {
    // The parent's name is preferred over this bundle's own. The part from the last dot on is cut
    // before the search, so "Game Setup.app" is searched as "Game Setup" and gives 1, while
    // "Game.app" gives 0.
    std::string name = locator->parentName.empty() ? locator->bundleName : locator->parentName;
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    isSetup = Kobrinth::String::ContainsNoCase(name, "setup") ? 1 : 0;
    return;
  }
  isSetup = system.settings.isLauncher() ? 0 : 1;
}

Bootstrap::~Bootstrap() {
  try {
    // The worker uses the agent manager, the settings and the log, so it has to end before they
    // are released. It ends only after STATE_EXITING was stored, the quit flag was set or an
    // exception left the loop.
    Kobrinth::Thread::Wait(thread);
    if (thread != nullptr) Kobrinth::Thread::Close(thread);
    thread = nullptr;
    agentManager.reset();
    system.settings.releaseSettings();
    // Last message of the driver; it has to precede shutdownLogging.
    CRVN_LOG(Main(), crvn::log::kInfo) << "Bootstrapper work completed. Shutting down.";
    system.strings.shutdownErrorTables();
    system.reporting.shutdownLogging();
  } catch (...) {
    std::terminate();
  }
}

// --------------------------------------------------------- small operations

bool Bootstrap::Start() {
  return Kobrinth::Thread::Create(&Bootstrap::ThreadEntry, this, &thread, "Bootstrapper", 0, 0);
}

// The reference stays valid for the driver's lifetime, since runCommandLine shares ownership of
// the values.
const InstallerArguments& Bootstrap::Arguments() const { return runCommandLine->values; }

bool Bootstrap::IsThreadRunning() const { return thread != nullptr && Kobrinth::Thread::IsRunning(thread); }

// Taking the mutex matters even though the caller has already stored its change: the loop holds it
// from testing its condition until it sleeps, so the notification cannot fall between the two.
void Bootstrap::WakeLoop() {
  std::lock_guard<std::mutex> lock(wakeup->mutex);
  wakeup->changed.notify_all();
}

void Bootstrap::SetNextState(State next) {
  // Store first, then wake; the other way round the loop could find nothing new and go back to
  // sleep.
  nextState.store(next);
  WakeLoop();
}

void Bootstrap::NoticeQuit() { WakeLoop(); }

void Bootstrap::Reset() { SetNextState(STATE_CHECK_ENVIRONMENT); }

bool Bootstrap::RequestExit() {
  // Read before the request: the request wakes the thread, which could end
  // in between and turn "still running" into a wrong "done".
  const bool ended = !running.load();
  SetNextState(STATE_EXITING);
  return ended;
}

// Works without a locator too: the error tables then still get the new locale.
void Bootstrap::SetLocale(const std::string& locale) {
  if (locator) {
    locator->SetLocale(locale);
    // The patch-service address given on the command line is an explicit
    // choice, not a cache of the locale: it stays after a locale change.
    const std::string& patchurl = Arguments().patchurl;
    if (!patchurl.empty()) locator->patchServiceBase = patchurl;
  }
  system.strings.setErrorTablesLocale(locale);
}

void Bootstrap::OnLocaleSelected() {
  SetLocale(system.strings.getUiLocale());
  // Stored last: the worker sees the new locale once it loads this state.
  SetNextState(STATE_CHECK_ENVIRONMENT);
}

// Computed once and kept, so a later change of the locator's setup directory does not move it.
// Without a locator the result is empty and the next call tries again.
std::string Bootstrap::GetLogDirectory() {
  if (logDirectory.empty() && locator) {
    std::string folder = JoinPath(locator->GetProductSetupDirectory(), "Logs");
    // Leaves room for the terminating null: at most 1023 characters remain.
    if (folder.size() >= kPathBufferSize) folder.resize(kPathBufferSize - 1);
    logDirectory = folder;
  }
  return logDirectory;
}

bool Bootstrap::FinishInstallConfiguration() {
  return agentManager ? agentManager->FinishInstallConfiguration() : false;
}

void Bootstrap::SetInstallFormInfo(const std::string& folder) {
  if (agentManager) agentManager->SetInstallFormInfo(folder);
}

void Bootstrap::SetCreateShortcut(bool createShortcut) {
  if (agentManager) agentManager->SetCreateShortcut(createShortcut);
}

// A path of 1023 characters passes and one of 1024 does not, as the buffer also holds the
// terminating null.
bool Bootstrap::IsBundlePathValid() const { return system.host.getBundlePath().size() < kPathBufferSize; }

// ---------------------------------------------------------------- main loop

void Bootstrap::MainLoop() {
  CRVN_LOG(Main(), crvn::log::kDebug) << "Entering main loop.";
  // The quit flag is looked at between handlers, so a running handler finishes first.
  while (!controllerLink->IsQuitRequested()) {
    const State next = nextState.load();
    // Storing the state that is already current runs nothing; a handler is entered only on a
    // change. A handler that returns without storing a new state therefore parks the loop here, as
    // when the user has yet to choose a language.
    if (next == state) {
      // Nothing pending: sleep until the GUI thread stores a next state or
      // sets the quit flag; both wake the loop (SetNextState, NoticeQuit),
      // so no timer is needed to see them.
      std::unique_lock<std::mutex> lock(wakeup->mutex);
      wakeup->changed.wait(lock, [&] { return nextState.load() != state || controllerLink->IsQuitRequested(); });
      continue;
    }
    state = next;
    analytics->SetBootstrapperState(GetStateName(state));
    CRVN_LOG(Main(), crvn::log::kInfo) << "Bootstrapper State: " << state;
    // The cast turns negative values into very large ones, so this single comparison rejects both
    // ends of the range. It relies on STATE_EXITING being the highest valid state, and the
    // exception is thrown outside the try block, so it ends the loop.
    if (static_cast<uint32_t>(state) > STATE_EXITING) {
      throw std::runtime_error(std::string("Invalid transition to state: ") + GetStateName(state));
    }
    if (state == STATE_EXITING) return;
    try {
      RunState(state);
    } catch (const BootstrapperException& e) {
      HandleException(e);
    }
  }
}

void Bootstrap::RunState(State entered) {
  switch (entered) {
    case STATE_CHECK_ENVIRONMENT: CheckEnvironment(); break;
    case STATE_UPDATE_BOOTSTRAPPER: UpdateBootstrapper(); break;
    case STATE_EXTRACT_AGENT: ExtractAgent(); break;
    case STATE_START_AGENT: StartAgent(); break;
    case STATE_CHECK_AGENT: CheckAgent(); break;
    case STATE_UPDATE_AGENT: UpdateAgent(); break;
    case STATE_CHECK_CLIENT: CheckClient(); break;
    case STATE_UPDATE_CLIENT: UpdateClient(); break;
    case STATE_LAUNCH_CLIENT: LaunchClient(); break;
    case STATE_CHECK_UNREGISTERED_CLIENT: CheckUnregisteredClient(); break;
    case STATE_INSTALL_CLIENT: InstallClient(); break;
    case STATE_SELECT_LANGUAGE: SelectLanguage(); break;
    case STATE_TRIGGER_RESTART: Restart(); break;
    // Valid states without a handler do nothing, and the loop then waits for the next store.
    default: break;
  }
}

}  // namespace Bootstrapper
