// The driver: construction from its parts, the worker thread's body, the
// main loop with its recovery rules, the state handlers and the restarts.

#include "bootstrapper/Bootstrap.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "bootstrapper/ErrorMessages.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "core/Base64.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/Thread.h"
#include "json/Elements.h"
#include "json/Reader.h"
#include "log/Log.h"

namespace Bootstrapper {

namespace {

crvn::log::Source& Main() { return crvn::log::MainSource(); }

// Paths handed to the core are built in buffers of this size.
constexpr size_t kPathBufferSize = 1024;

bool EqualNoCase(const std::string& a, const std::string& b) {
  return Kobrinth::String::EqualNoCase(std::string_view(a), std::string_view(b));
}

bool ContainsNoCase(const std::string& text, const std::string& word) {
  auto found = std::search(text.begin(), text.end(), word.begin(), word.end(),
                           [](char x, char y) { return tolower(static_cast<unsigned char>(x)) ==
                                                       tolower(static_cast<unsigned char>(y)); });
  return found != text.end();
}

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

using Kobrinth::Path::JoinPath;

}  // namespace

struct Bootstrap::Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
};

// ------------------------------------------------------------- construction

void CheckSystemOperations(const BootstrapSystem& s) {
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
  for (const auto& [name, set] : members) {
    if (!set) throw std::invalid_argument(std::string("Bootstrap: the system operation ") + name + " is not set");
  }
}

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
  Construct();
}

void Bootstrap::Construct() {
  DecideMode();
  const InstallerArguments& arguments = Arguments();
  const bool relaunched = locator && locator->relaunched;
  selfUpdateWanted = !relaunched && (arguments.forceupdate || !arguments.mfilurl.empty() || isSetup == 1);
  agentUpdateWanted = isSetup == 1;
  clientUpdateWanted = isSetup == 1;

  system.strings.initErrorTables();
  system.reporting.registerCrashReporter(locator ? locator->agentDirectory : std::string());

  const std::string locale = locator ? locator->resolvedLocale : std::string();
  if (!locale.empty()) {
    system.strings.setUiLocale(locale);
    SetLocale(locale);
  }
  const bool selectFirst = locale.empty() || (arguments.selectlang && !relaunched && arguments.cmdver == 0);
  nextState.store(selectFirst ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT);
}

void Bootstrap::DecideMode() {
  const InstallerArguments& arguments = Arguments();
  if (!arguments.mode.empty()) {
    isSetup = EqualNoCase(arguments.mode, "launcher") ? 0 : 1;
    return;
  }
  if (locator && locator->relaunched) {
    std::string name = locator->parentName.empty() ? locator->bundleName : locator->parentName;
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    isSetup = ContainsNoCase(name, "setup") ? 1 : 0;
    return;
  }
  isSetup = system.settings.isLauncher() ? 0 : 1;
}

Bootstrap::~Bootstrap() {
  try {
    Kobrinth::Thread::Wait(thread);
    if (thread != nullptr) Kobrinth::Thread::Close(thread);
    thread = nullptr;
    agentManager.reset();
    system.settings.releaseSettings();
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

const InstallerArguments& Bootstrap::Arguments() const { return runCommandLine->values; }

bool Bootstrap::IsThreadRunning() const { return thread != nullptr && Kobrinth::Thread::IsRunning(thread); }

void Bootstrap::WakeLoop() {
  std::lock_guard<std::mutex> lock(wakeup->mutex);
  wakeup->changed.notify_all();
}

void Bootstrap::SetNextState(State next) {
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

std::string Bootstrap::GetLogDirectory() {
  if (logDirectory.empty() && locator) {
    std::string folder = JoinPath(locator->GetProductSetupDirectory(), "Logs");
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

bool Bootstrap::IsBundlePathValid() const {
  return system.host.getBundlePath().size() < kPathBufferSize;
}

// -------------------------------------------------------------- thread body

int32_t Bootstrap::ThreadEntry(void* driver) {
  static_cast<Bootstrap*>(driver)->ThreadMain();
  return 0;
}

namespace {

int32_t DebugCrashThread(void* argument) {
  const auto seconds = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
  Kobrinth::Thread::Sleep(seconds * 1000u);
  // A deliberate fatal signal, so that the crash reporter writes a report.
  std::abort();
}

// The embedded data when it is present, a JSON object and not expired.
bool ReadEmbeddedData(const std::string& text, uint64_t nowMs, json::Object& object) {
  if (text.empty()) return false;
  try {
    json::Reader::Read(object, text);
  } catch (const std::exception&) {
    return false;
  }
  if (const json::String* expires = json::FindAs<json::String>(object, "expires_at")) {
    const std::string& value = expires->Value();
    bool number = !value.empty() && value.size() <= 20;
    for (char c : value) number = number && c >= '0' && c <= '9';
    if (number) {
      errno = 0;
      const unsigned long long expiry = strtoull(value.c_str(), nullptr, 10);
      if (errno == 0 && nowMs >= expiry) return false;
    }
  }
  return true;
}

}  // namespace

void Bootstrap::ThreadMain() {
  running.exchange(true);
  CRVN_LOG(Main(), crvn::log::kDebug) << "Bootstrapper thread started";
  try {
    try {
      const InstallerArguments& arguments = Arguments();
      if (arguments.crashdelay > 0) {
        CRVN_LOG(Main(), crvn::log::kWarning) << "A crash delay ws set via command line argument.";
        Kobrinth::Thread::CreateDetached(&DebugCrashThread,
                                         reinterpret_cast<void*>(static_cast<uintptr_t>(arguments.crashdelay)),
                                         "Debug Crash Thread");
      }
      std::string bundlePath = system.host.getBundlePath();
      if (bundlePath.size() > 3072) bundlePath.resize(3072);
      if (bundlePath.size() >= kPathBufferSize) throw BootstrapperException(Errors::kPathTooLong, ErrorDetails());

      CreateDataDirectory();
      SetUpLogging();

      CRVN_LOG(Main(), crvn::log::kInfo) << "Corvane " << (isSetup ? "Setup" : "Launcher") << " "
                                         << (locator ? locator->GetVersionString() : std::string()) << " started. ";
      CRVN_LOG(Main(), crvn::log::kInfo) << "Running from: " << bundlePath;
      const std::string productCode = system.settings.setupProductCode();
      CRVN_LOG(Main(), crvn::log::kInfo) << "Configuration: locale=" << (locator ? locator->locale : std::string())
                                         << " uid=" << (locator ? locator->GetProductCode() : std::string())
                                         << " productCode=" << productCode;
      const std::string reporter = system.reporting.getCrashReporterPath();
      if (reporter.empty()) {
        CRVN_LOG(Main(), crvn::log::kError) << "Couldn't find error reporter.";
      } else {
        CRVN_LOG(Main(), crvn::log::kInfo) << "Crash reporter found at: " << reporter;
      }
      if (system.settings.hasGameMap() && (arguments.game.empty() || arguments.gamepath.empty())) {
        CRVN_LOG(Main(), crvn::log::kError) << "Dirudorozaded launched without the proper arguments!";
        throw NativeException(Errors::kMissingLaunchArguments);
      }
      if (system.host.hasAdminRights()) {
        CRVN_LOG(Main(), crvn::log::kInfo) << "Running as admin";
      }

      // External metadata.
      const std::string embedded = system.host.getEmbeddedData();
      json::Object embeddedObject;
      const bool present = ReadEmbeddedData(embedded, system.host.nowMs(), embeddedObject);
      if (!arguments.metadata.empty()) {
        metadata = arguments.metadata;
        CRVN_LOG(Main(), crvn::log::kInfo) << "Embedded data found on command line: " << metadata;
      } else {
        metadata.clear();
        if (present) {
          std::string encoded(((embedded.size() + 2) / 3) * 4, '\0');
          uint32_t capacity = static_cast<uint32_t>(encoded.size());
          if (Kobrinth::Base64::Encode(encoded.data(), &capacity, embedded.data(),
                                       static_cast<uint32_t>(embedded.size()))) {
            encoded.resize(capacity);
            metadata = encoded;
          }
        }
        CRVN_LOG(Main(), crvn::log::kInfo) << "Embedded data found in binary: " << metadata;
      }
      if (locator) locator->externalMetadata = metadata;

      bool generated = false;
      if (!arguments.session.empty()) {
        session = arguments.session;
        CRVN_LOG(Main(), crvn::log::kInfo) << "Session hash found: " << session;
      } else {
        std::string candidate;
        const json::String* stored = present ? json::FindAs<json::String>(embeddedObject, "session") : nullptr;
        if (stored) candidate = stored->Value();
        InitSessionHash(candidate, generated);
      }

      analytics->StartSession(generated, locator ? locator->locale : std::string(),
                              locator ? locator->GetRegion() : std::string(), session,
                              locator ? locator->dataDirectoryFound : false, isSetup == 1, productCode);

      if (arguments.error > 0) {
        CRVN_LOG(Main(), crvn::log::kWarning)
            << "An error code is set via command line argument. Raising that error now";
        throw BootstrapperException(arguments.error, ErrorDetails());
      }
      if (arguments.agenterror > 0) {
        CRVN_LOG(Main(), crvn::log::kWarning)
            << "An agent error code is set via command line argument. Raising that error now";
        throw AgentException(static_cast<AgentErrors::ErrorCode>(arguments.agenterror), ErrorDetails());
      }
      MainLoop();
    } catch (const BootstrapperException& e) {
      PostException(e);
    } catch (const std::exception& e) {
      ErrorDetails details;
      details["message"] = e.what() != nullptr ? e.what() : "";
      PostException(BootstrapperException(Errors::kUnexpectedException, details));
    }
  } catch (...) {
    // Posting itself failed; the thread still ends in order.
  }
  running.exchange(false);
  CRVN_LOG(Main(), crvn::log::kDebug) << "Bootstrapper thread completed";
  controllerLink->SetThreadDone();
}

bool Bootstrap::EnsureDirectory(const std::string& path, bool strict) {
  int32_t lastError = 0;
  if (system.files.createDirectory(path, lastError)) return true;
  if (system.files.getPathType(path) == 2) return true;
  if (!strict) return true;
  if (lastError == 11) throw BootstrapperException(Errors::kDiskFull, ErrorDetails());
  return false;
}

bool Bootstrap::CreateDataDirectory() {
  const std::string path = locator ? locator->dataDirectory : std::string();
  const int32_t type = system.files.getPathType(path);
  if (type == 1) throw BootstrapperException(Errors::kFileInPlaceOfDataDirectory, ErrorDetails{{"filename", path}});
  if (type == 0 && !EnsureDirectory(path, true)) {
    if (system.host.needsElevation() && system.host.canElevate() && !Arguments().elevated) {
      analytics->ReportInvisibleError("Failed to create Corvane directory", "");
      TriggerRestart(RESTART_ELEVATE);
    } else {
      throw BootstrapperException(Errors::kCannotCreateDirectory, ErrorDetails{{"directory", path}});
    }
  }
  return system.files.getPathType(path) == 2;
}

void Bootstrap::SetUpLogging() {
  const std::string folder = GetLogDirectory();
  if (RepairPermissions(folder, 0)) TriggerRestart(RESTART_ELEVATE);
  const int32_t type = system.files.getPathType(folder);
  if (type == 0 || (type == 1 && system.files.deleteFile(folder))) EnsureDirectory(folder, false);
  system.reporting.addLogFile(folder, std::string(isSetup ? "corvane-setup.log" : "corvane-launcher.log"));
  system.reporting.removeOldLogFiles(folder);
}

void Bootstrap::InitSessionHash(const std::string& candidate, bool& generated) {
  generated = false;
  // A session text travels to the Agent and to relaunched runs: one holding
  // a control character is not taken over.
  if (isSetup && !HasControlCharacters(candidate)) session = candidate;
  if (session.empty()) {
    session = system.host.formatRandomId();
    generated = true;
    CRVN_LOG(Main(), crvn::log::kInfo) << "Session hash generated. hash=" << session;
  } else {
    CRVN_LOG(Main(), crvn::log::kInfo) << "Session hash extracted from process. hash=" << session;
  }
}

// ---------------------------------------------------------------- main loop

void Bootstrap::MainLoop() {
  CRVN_LOG(Main(), crvn::log::kDebug) << "Entering main loop.";
  while (!controllerLink->IsQuitRequested()) {
    const State next = nextState.load();
    if (next == state) {
      // Nothing pending: sleep until the GUI thread stores a next state or
      // sets the quit flag; both wake the loop (SetNextState, NoticeQuit),
      // so no timer is needed to see them.
      std::unique_lock<std::mutex> lock(wakeup->mutex);
      wakeup->changed.wait(lock, [&] {
        return nextState.load() != state || controllerLink->IsQuitRequested();
      });
      continue;
    }
    state = next;
    analytics->SetBootstrapperState(GetStateName(state));
    CRVN_LOG(Main(), crvn::log::kInfo) << "Bootstrapper State: " << state;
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
    default: break;
  }
}

void Bootstrap::HandleException(const BootstrapperException& e) {
  const auto& print = system.strings.printException;
  CRVN_LOG(Main(), crvn::log::kError) << "Handling exception in state " << state << ": " << print(e);

  const uint64_t freeSpace = system.host.getFreeSpace(locator ? locator->dataDirectory : std::string());
  // The screen says how much more free space the program needs to go on.
  if (freeSpace < kMinimumFreeSpace)
    throw BootstrapperException(Errors::kDiskFull,
                                ErrorDetails{{"space", FormatSpaceNeeded(kMinimumFreeSpace - freeSpace)}});

  if (exceptionCount++ >= kMaximumExceptions) {
    analytics->ReportInvisibleError("Exceeded maximum exception count",
                                    system.strings.bootstrapperErrorCodeText(e.code));
    throw e;
  }

  bool changed = false;
  const BootstrapperException converted = ConvertException(e, changed);
  if (changed && converted.code != e.code) {
    CRVN_LOG(Main(), crvn::log::kWarning) << "Exception converted to: " << print(converted);
  }
  // A plain exception with the fields of the result (the subclass goes).
  BootstrapperException x(converted.code, converted.details);
  x.agentCode = converted.agentCode;
  x.native = converted.native;

  if (x.code == Errors::kAgentLaunchFailed) {
    RecoverAgentUnreachable(x);
    return;
  }
  switch (state) {
    case STATE_UPDATE_BOOTSTRAPPER:
    case STATE_EXTRACT_AGENT: RecoverBySelfUpdate(x); break;
    case STATE_UPDATE_AGENT: RecoverAgentUpdateFailure(x); break;
    case STATE_CHECK_CLIENT: RecoverAgentUnreachable(x); break;
    case STATE_UPDATE_CLIENT: RecoverClientUpdateFailure(x); break;
    case STATE_LAUNCH_CLIENT: RecoverLaunchFailure(x); break;
    case STATE_CHECK_UNREGISTERED_CLIENT: RecoverUnregisteredClientFailure(x); break;
    default: throw x;
  }
}

BootstrapperException Bootstrap::ConvertException(const BootstrapperException& e, bool& changed) {
  changed = false;
  if (e.code == Errors::kInstallFailed) {
    if (isSetup == 0) {
      changed = true;
      BootstrapperException result(Errors::kInstallFailedReinstall, e.details);
      return result;
    }
    return e;
  }
  const int agentCode = e.GetAgentCode();
  if (agentCode == 0) return e;
  if (agentCode >= AgentErrors::kAgentFatalFirst && agentCode <= AgentErrors::kAgentFatalLast) throw e;
  if (agentCode == AgentErrors::kFileInUse) throw BootstrapperException(Errors::kPatchedFileInUse, e.details);
  if (agentCode >= AgentErrors::kDownloadFailedFirst && agentCode <= AgentErrors::kDownloadFailedLast) {
    changed = true;
    return BootstrapperException(Errors::kAgentDownloadFailed, ErrorDetails());
  }
  if (agentCode == AgentErrors::kAgentNotRunning || agentCode == AgentErrors::kAgentNotResponding) {
    changed = true;
    return BootstrapperException(Errors::kAgentLaunchFailed, ErrorDetails());
  }
  return e;
}

void Bootstrap::RecoverBySelfUpdate(const BootstrapperException& x) {
  if (selfUpdateChecked || x.code == Errors::kSecondaryLogonDisabled) throw x;
  selfUpdateWanted = true;
  nextState.store(STATE_UPDATE_BOOTSTRAPPER);
}

void Bootstrap::RecoverAgentUnreachable(const BootstrapperException& x) {
  if (agentInstalled) {
    RecoverBySelfUpdate(x);
    return;
  }
  verifyAgentPackage = true;
  nextState.store(STATE_EXTRACT_AGENT);
}

void Bootstrap::RecoverAgentUpdateFailure(const BootstrapperException& x) {
  if (agentUpdateFailed) {
    RecoverAgentUnreachable(x);
    return;
  }
  CRVN_LOG(Main(), crvn::log::kWarning) << "Failed to update agent. Continuing on.";
  agentUpdateFailed = true;
  nextState.store(STATE_CHECK_CLIENT);
}

void Bootstrap::RecoverClientOperationFailure(const BootstrapperException& x) {
  if (!agentUpdateWanted) {
    agentUpdateWanted = true;
    nextState.store(STATE_UPDATE_AGENT);
    if (agentManager) agentManager->ResetOperationState();
    return;
  }
  if (agentUpdateFailed) {
    RecoverAgentUnreachable(x);
  } else {
    RecoverBySelfUpdate(x);
  }
}

void Bootstrap::RecoverClientUpdateFailure(const BootstrapperException& x) {
  if (clientUpdateFailed) {
    RecoverClientOperationFailure(x);
    return;
  }
  clientUpdateFailed = true;
  nextState.store(STATE_LAUNCH_CLIENT);
}

void Bootstrap::RecoverLaunchFailure(const BootstrapperException& x) {
  if (!clientUpdateDone) {
    nextState.store(STATE_UPDATE_CLIENT);
  } else if (clientUpdateFailed) {
    RecoverClientUpdateFailure(x);
  } else {
    RecoverClientOperationFailure(x);
  }
}

void Bootstrap::RecoverUnregisteredClientFailure(const BootstrapperException& x) {
  if (unregisteredRetries >= kMaximumUnregisteredRetries) throw x;
  ++unregisteredRetries;
  nextState.store(STATE_CHECK_CLIENT);
}

void Bootstrap::PostException(const BootstrapperException& e) {
  CRVN_LOG(Main(), crvn::log::kError) << "Posting exception to controller: " << system.strings.printException(e);
  std::string codeText;
  std::string message;
  if (e.code == kAgentErrorMarker && e.agentCode != 0) {
    codeText = system.strings.agentErrorCodeText(e.agentCode);
    message = system.strings.agentErrorMessage(e.agentCode, e.details);
  } else {
    codeText = system.strings.bootstrapperErrorCodeText(e.code);
    message = system.strings.bootstrapperErrorMessage(e.code, e.details);
  }
  controllerLink->PostError(codeText, message, e.native);
}

// ----------------------------------------------------------- state handlers

void Bootstrap::CheckEnvironment() {
  const InstallerArguments& arguments = Arguments();
  const bool relaunched = locator && locator->relaunched;
  if (isSetup && !relaunched && !arguments.elevated && !system.settings.hasGameMap()) {
    int32_t count = 0;
    if (!system.host.countOtherInstances(locator ? locator->bundleName : std::string(), count)) {
      CRVN_LOG(Main(), crvn::log::kError)
          << "Failed to check if another instance of bootstrapper is running. Shutting down...";
      nextState.store(STATE_EXITING);
      return;
    }
    if (count > 0) {
      CRVN_LOG(Main(), crvn::log::kWarning) << "Another instance of bootstrapper is running. Shutting down...";
      nextState.store(STATE_EXITING);
      if (!(locator && locator->dataDirectoryFound))
        throw BootstrapperException(Errors::kSetupAlreadyRunning, ErrorDetails());
      return;
    }
  }
  bool elevationNeeded = false;
  if (locator) {
    for (const LocatorPathDepth& entry : locator->GetPermissionCheckPaths()) {
      CRVN_LOG(Main(), crvn::log::kDebug) << "Checking permissions on path: " << entry.path
                                          << " depth=" << entry.depth;
      if (RepairPermissions(entry.path, entry.depth)) {
        elevationNeeded = true;
        break;
      }
    }
  }
  if (isSetup && !relaunched) {
    if (system.host.needsElevation()) {
      TriggerRestart(RESTART_ELEVATE);
      return;
    }
    CRVN_LOG(Main(), crvn::log::kDebug) << "Elevation is unnecessary. The current user is an administrator.";
  }
  if (elevationNeeded) {
    TriggerRestart(RESTART_ELEVATE);
  } else {
    nextState.store(STATE_UPDATE_BOOTSTRAPPER);
  }
}

bool Bootstrap::RepairPermissions(const std::string& path, int32_t depth) {
  const bool elevated = Arguments().elevated;
  if (system.host.fixPermissions(path, depth, elevated)) return false;
  if (system.host.needsElevation() && system.host.canElevate() && !elevated) {
    CRVN_LOG(Main(), crvn::log::kWarning)
        << "Permissions problem detected for path and elevation is required. path=" << path;
    return true;
  }
  CRVN_LOG(Main(), crvn::log::kWarning) << "Failed to repair file/folder permissions: path=" << path;
  return false;
}

void Bootstrap::UpdateBootstrapper() {
  const InstallerArguments& arguments = Arguments();
  if (selfUpdateWanted && updateHandler) {
    selfUpdateChecked = true;
    CRVN_LOG(Main(), crvn::log::kDebug) << "Checking patch service for bootstrapper updates.";
    updateHandler->QueryPatchService(arguments.mfilurl, arguments.latestversion);
    if (!updateHandler->IsBootstrapperUpdateNeeded()) {
      CRVN_LOG(Main(), crvn::log::kInfo) << "We are currently up to date.";
    } else if (locator && EqualNoCase(locator->bundleFolder, locator->GetProductSetupDirectory())) {
      CRVN_LOG(Main(), crvn::log::kInfo)
          << "We need to patch the version that is running. Restarting from another location...";
      TriggerRestart(RESTART_RUN_ORIGINAL);
      return;
    } else {
      updateHandler->DownloadBootstrapperUpdate();
      const int32_t build = system.host.readBundleBuild(locator ? locator->GetSetupBundlePath() : std::string());
      analytics->ReportSelfPatch(updateHandler->GetSetupManifest(), build);
    }
  }
  if (isSetup && updateHandler && updateHandler->IsNewerSetupAvailable() && !IsRunningInstalledSetup()) {
    TriggerRestart(RESTART_RUN_SETUP);
  } else {
    nextState.store(STATE_EXTRACT_AGENT);
  }
}

bool Bootstrap::IsRunningInstalledSetup() {
  // Relaunching the installed setup bundle from itself would start the same
  // program again, which would find the same newer build and relaunch again.
  if (!locator) return false;
  const auto strip = [](std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
  };
  const bool same = EqualNoCase(strip(locator->bundlePath), strip(locator->GetSetupBundlePath()));
  if (same) {
    CRVN_LOG(Main(), crvn::log::kInfo) << "Running the installed setup bundle; no relaunch of itself.";
  }
  return same;
}

void Bootstrap::ExtractAgent() {
  bool install = false;
  if (updateHandler && updateHandler->IsAgentMissing()) {
    CRVN_LOG(Main(), crvn::log::kInfo) << "Agent is missing. Will download Agent.";
    install = true;
  } else if (isSetup && updateHandler && updateHandler->IsAgentUpdateNeeded()) {
    CRVN_LOG(Main(), crvn::log::kInfo)
        << "The installed agent is older than the one remotely available. Will download Agent.";
    install = true;
  }
  if (install) {
    if (!selfUpdateChecked) {
      const InstallerArguments& arguments = Arguments();
      CRVN_LOG(Main(), crvn::log::kDebug) << "Checking patch service for agent updates.";
      updateHandler->QueryPatchService(arguments.mfilurl, arguments.latestversion);
    }
    agentInstalled = updateHandler->InstallAgent(verifyAgentPackage);
    agentUpdateWanted = true;
  } else if (updateHandler) {
    updateHandler->RemoveLeftoverAgentPackage();
  }
  nextState.store(STATE_START_AGENT);
}

void Bootstrap::StartAgent() {
  if (agentManager) agentManager->StartAgent(Arguments().transport, session);
  nextState.store(STATE_CHECK_AGENT);
}

void Bootstrap::CheckAgent() {
  nextState.store(STATE_UPDATE_AGENT);
  const std::string agentUser = agentManager ? agentManager->GetAgentUser() : std::string();
  const std::string currentUser = system.host.getCurrentUserId();
  if (!agentUser.empty() && agentUser != currentUser) {
    CRVN_LOG(Main(), crvn::log::kWarning)
        << "Agent is running as another user. We can't safely perform work with agent. Shutting down...";
    nextState.store(STATE_EXITING);
    // The user is told why the run ends (an error screen), not left with a
    // program that quits silently.
    throw BootstrapperException(Errors::kInUseByAnotherUser, ErrorDetails());
  }
}

void Bootstrap::UpdateAgent() {
  if (agentUpdateWanted && !agentUpdateDone) {
    agentUpdateDone = true;
    if (agentManager) agentManager->UpdateAgent();
  }
  nextState.store(STATE_CHECK_CLIENT);
}

void Bootstrap::CheckClient() {
  if (agentManager && agentManager->IsClientKnown()) {
    if (agentManager->IsUpdateInProgress()) {
      CRVN_LOG(Main(), crvn::log::kDebug)
          << "An update is in progress. Transitioning to update state to track the update.";
      nextState.store(STATE_UPDATE_CLIENT);
    } else if (agentManager->IsOperationActive() || !clientUpdateWanted) {
      nextState.store(STATE_LAUNCH_CLIENT);
    } else {
      nextState.store(STATE_UPDATE_CLIENT);
    }
    return;
  }
  nextState.store(unregisteredCheckDone ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT);
}

void Bootstrap::UpdateClient() {
  if (!clientUpdateDone) {
    clientUpdateDone = true;
    if (agentManager) agentManager->UpdateClient();
  } else {
    CRVN_LOG(Main(), crvn::log::kDebug) << "Already updated client. Skipping update";
  }
  nextState.store(STATE_LAUNCH_CLIENT);
}

void Bootstrap::LaunchClient() {
  controllerLink->SetProgressZone(ZONE_DONE, 0.0f);
  const bool install = isSetup && !system.settings.hasGameMap();
  if (agentManager) agentManager->LaunchClient(install);
  controllerLink->SetProgressZone(ZONE_DONE, 1.0f);
  nextState.store(STATE_EXITING);
}

void Bootstrap::CheckUnregisteredClient() {
  std::string path;
  if (!isSetup && locator) {
    if (locator->dataDirectoryFound) {
      path = Arguments().clientdir;
      if (path.empty()) {
        path = JoinPath(locator->dataDirectory, "Corvane.app/Contents");
        if (path.size() >= kPathBufferSize) path.resize(kPathBufferSize - 1);
      }
    } else if (system.settings.isPyrrantTool()) {
      path = locator->parentFolder.empty() ? locator->bundleFolder : locator->parentFolder;
    }
  }
  if (agentManager) {
    if (path.empty()) {
      agentManager->RegisterClient(locator ? locator->GetClientProductCode() : std::string());
    } else {
      agentManager->RegisterClientAtPath(path);
    }
  }
  unregisteredCheckDone = true;
  nextState.store(STATE_CHECK_CLIENT);
}

void Bootstrap::InstallClient() {
  if (locator && agentManager) {
    std::string locale = locator->locale;
    std::string region = ToLower(locator->GetRegion());
    // Texts handed to the Agent carry no control characters.
    if (HasControlCharacters(locale)) locale.clear();
    if (HasControlCharacters(region)) region.clear();
    std::string media;
    if (locator->SetupArchiveHasProductEntry() && !locator->openedArchivePath.empty()) {
      media = locator->openedArchivePath;
    }
    const std::string patchUrl = locator->GetPatchServiceUrl("patch");
    const std::string product = locator->GetClientProductCode();
    agentManager->InstallClient(patchUrl, product, locale, region, locator->dataDirectoryFound, media);
  }
  nextState.store(STATE_UPDATE_CLIENT);
}

void Bootstrap::SelectLanguage() {
  controllerLink->SetRequestedUiState(UISTATE_RUNNING_LANGUAGE);
}

// ----------------------------------------------------------------- restarts

void Bootstrap::TriggerRestart(RestartReason reason) {
  CRVN_LOG(Main(), crvn::log::kDebug) << "Restart triggered with reason: " << reason;
  nextState.store(STATE_TRIGGER_RESTART);
  restartReason = reason;
}

void Bootstrap::BuildRestart(InstallerCommandLine& commandLine, std::string& target, bool& elevate) {
  InstallerArguments& values = commandLine.values;
  values.cmdver = 1;
  commandLine.MarkGiven(commandLine.cmdverHandle);
  // Texts that travel to the next run must not carry control characters:
  // they would split or forge arguments there.
  const auto setText = [&commandLine](const StringOption& handle, const std::string& value) {
    if (!value.empty() && !HasControlCharacters(value)) commandLine.SetArgument(handle, value);
  };
  if (locator && locator->IsNetworkInstall() != 1) {
    setText(commandLine.tomepathHandle, locator->GetInstallerTomePath());
    setText(commandLine.mediadirHandle, locator->GetMediaDirectory());
  }
  setText(commandLine.sessionHandle, session);
  setText(commandLine.metadataHandle, metadata);
  commandLine.SetArgument(commandLine.modeHandle, isSetup ? "setup" : "launcher");
  if (locator) {
    setText(commandLine.localeHandle, locator->locale);
    setText(commandLine.regionHandle, locator->requestedRegion);
  }
  // A value of this run's own command line that fails the same rule is not
  // passed on either.
  for (const StringOption& handle : {commandLine.sessionHandle, commandLine.localeHandle}) {
    if (HasControlCharacters(handle->Field())) {
      handle->Field().clear();
      commandLine.given.erase(handle->name);
    }
  }

  const std::string bundlePath = locator ? locator->bundlePath : std::string();
  const std::string processPath = locator ? locator->processPath : std::string();
  elevate = false;
  target.clear();
  switch (restartReason) {
    case RESTART_ELEVATE:
      if (!Arguments().elevated && system.host.canElevate()) {
        target = bundlePath;
        values.elevated = true;
        commandLine.MarkGiven(commandLine.elevatedHandle);
        controllerLink->SetElevatedRestartPending();
        elevate = true;
        // The elevated run has another user's HOME: it is told this run's
        // data, Agent and setup folders.
        if (locator) {
          const std::pair<const char*, std::string> folders[] = {{"crvndir", locator->dataDirectory},
                                                                 {"agentdir", locator->agentDirectory},
                                                                 {"setupdir", locator->setupDirectory}};
          for (const auto& [name, folder] : folders) {
            auto handle = std::dynamic_pointer_cast<ArgumentFormatter<std::string>>(commandLine.FindOption(name));
            if (handle && !folder.empty()) commandLine.SetArgument(handle, folder);
          }
        }
      } else {
        throw BootstrapperException(
            system.settings.isPyrrantTool() ? Errors::kSetupNeedsAdministrator : Errors::kNeedsAdministrator,
            ErrorDetails());
      }
      break;
    case RESTART_RUN_ORIGINAL:
      target = processPath.empty() ? bundlePath : processPath;
      if (updateHandler) {
        commandLine.SetArgument(commandLine.mfilurlHandle, updateHandler->GetSetupManifest());
        values.latestversion = updateHandler->GetRemoteSetupBuild();
        commandLine.MarkGiven(commandLine.latestversionHandle);
      }
      break;
    case RESTART_RUN_SETUP:
      target = locator ? locator->GetSetupBundlePath() : std::string();
      commandLine.SetArgument(commandLine.processpathHandle, processPath.empty() ? bundlePath : processPath);
      break;
    default:
      break;
  }
}

void Bootstrap::Restart() {
  InstallerCommandLine commandLine(*runCommandLine);
  std::string target;
  bool elevate = false;
  BuildRestart(commandLine, target, elevate);
  if (!Respawn(target, commandLine, elevate)) throw BootstrapperException(Errors::kRelaunchFailed, ErrorDetails());
  nextState.store(STATE_EXITING);
}

bool Bootstrap::Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate) {
  std::vector<std::string> arguments;
  commandLine.ToArguments(arguments);
  CRVN_LOG(Main(), crvn::log::kInfo) << "Respawning bootstrapper: path=" << path << " elevate=" << (elevate ? 1 : 0)
                                     << " arguments=" << arguments;
  if (path.empty()) return false;
  return system.host.launch(path, arguments, elevate);
}

}  // namespace Bootstrapper
