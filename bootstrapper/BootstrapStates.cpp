// The state handlers of the driver's state machine (States.h), from the
// environment check to the client's launch.

#include <cctype>
#include <cstdint>
#include <string>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/BootstrapInternal.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "core/Path.h"
#include "log/Log.h"

namespace Bootstrapper {

using DriverInternal::EqualNoCase;
using DriverInternal::kPathBufferSize;
using DriverInternal::Main;

namespace {

// Carries a run through its states, from the environment check over the program's own update and
// the Agent to the client's launch. A handler does its step and normally stores the next state; a
// restart goes through TriggerRestart, and an error leaves as an exception. The path is not
// straight: CheckUnregisteredClient returns to CheckClient, and InstallClient leads into
// UpdateClient. Flags such as selfUpdateChecked, unregisteredCheckDone and clientUpdateDone keep
// later steps from repeating work or going round in circles.
std::string ToLower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

using Kobrinth::Path::JoinPath;

}  // namespace

void Bootstrap::CheckEnvironment() {
  const InstallerArguments& arguments = Arguments();
  const bool relaunched = locator && locator->relaunched;
  // A relaunched or elevated run skips the count, since the run that started it may still be on
  // its way out and would be taken for a second instance.
  if (isSetup && !relaunched && !arguments.elevated && !system.settings.hasGameMap()) {
    int32_t count = 0;
    // If the processes cannot be counted, the run ends without an error screen instead of
    // continuing with an unknown count.
    if (!system.host.countOtherInstances(locator ? locator->bundleName : std::string(), count)) {
      CRVN_LOG(Main(), crvn::log::kError)
          << "Failed to check if another instance of bootstrapper is running. Shutting down...";
      nextState.store(STATE_EXITING);
      return;
    }
    if (count > 0) {
      CRVN_LOG(Main(), crvn::log::kWarning) << "Another instance of bootstrapper is running. Shutting down...";
      // Stored before the throw, so that the exit is already decided when the exception leaves.
      // Where a data directory was found, the run ends with just the log line.
      nextState.store(STATE_EXITING);
      if (!(locator && locator->dataDirectoryFound))
        throw BootstrapperException(Errors::kSetupAlreadyRunning, ErrorDetails());
      return;
    }
  }
  bool elevationNeeded = false;
  if (locator) {
    for (const LocatorPathDepth& entry : locator->GetPermissionCheckPaths()) {
      CRVN_LOG(Main(), crvn::log::kDebug) << "Checking permissions on path: " << entry.path << " depth=" << entry.depth;
      // One path that needs elevation is enough; the elevated run goes through the list again
      // itself.
      if (RepairPermissions(entry.path, entry.depth)) {
        elevationNeeded = true;
        break;
      }
    }
  }
  if (isSetup && !relaunched) {
    // The first setup run elevates even if the paths above were all in order. Whether elevation is
    // possible is not asked here: BuildRestart checks it and throws if it is not.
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

// True means that an elevated restart is needed, not that the repair worked. False covers both a
// repaired path and one that elevation cannot help; the second is only logged, and the run goes
// on.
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
    // Tells ExtractAgent that the patch service has already been asked in this run.
    selfUpdateChecked = true;
    CRVN_LOG(Main(), crvn::log::kDebug) << "Checking patch service for bootstrapper updates.";
    updateHandler->QueryPatchService(arguments.mfilurl, arguments.latestversion);
    if (!updateHandler->IsBootstrapperUpdateNeeded()) {
      CRVN_LOG(Main(), crvn::log::kInfo) << "We are currently up to date.";
    } else if (locator && EqualNoCase(locator->bundleFolder, locator->GetProductSetupDirectory())) {
      // A bundle running from the product's setup folder is the very one to be replaced, so the
      // update is left to a run started from the original place.
      CRVN_LOG(Main(), crvn::log::kInfo)
          << "We need to patch the version that is running. Restarting from another location...";
      TriggerRestart(RESTART_RUN_ORIGINAL);
      return;
    } else {
      updateHandler->DownloadBootstrapperUpdate();
      // Read after the download, so the report carries the build now on disk; the real operation
      // gives -1 if it cannot be read.
      const int32_t build = system.host.readBundleBuild(locator ? locator->GetSetupBundlePath() : std::string());
      analytics->ReportSelfPatch(updateHandler->GetSetupManifest(), build);
    }
  }
  // Reached after a check, after a download and also when no self-update was wanted. The newer
  // setup is started only if this run is not already that bundle.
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
  // Trailing separators are dropped, so "/x/Setup.app/" and "/x/Setup.app" compare as equal. A
  // lone "/" is kept.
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
  // A missing Agent is fetched in both modes, an outdated one only by setup. A launcher goes on
  // with the older Agent.
  if (updateHandler && updateHandler->IsAgentMissing()) {
    CRVN_LOG(Main(), crvn::log::kInfo) << "Agent is missing. Will download Agent.";
    install = true;
  } else if (isSetup && updateHandler && updateHandler->IsAgentUpdateNeeded()) {
    CRVN_LOG(Main(), crvn::log::kInfo)
        << "The installed agent is older than the one remotely available. Will download Agent.";
    install = true;
  }
  if (install) {
    // Without a self-update check the handler has not queried the patch service in this run, so
    // the query is made up for here before InstallAgent.
    if (!selfUpdateChecked) {
      const InstallerArguments& arguments = Arguments();
      CRVN_LOG(Main(), crvn::log::kDebug) << "Checking patch service for agent updates.";
      updateHandler->QueryPatchService(arguments.mfilurl, arguments.latestversion);
    }
    agentInstalled = updateHandler->InstallAgent(verifyAgentPackage);
    // Set whatever InstallAgent returned; UpdateAgent reads it later and acts on it once.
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
  // The normal successor is stored first and replaced below only if the Agent belongs to someone
  // else. An empty agent user gives nothing to compare and lets the run continue.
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
    // Set before the call, so an update that throws is not tried a second time.
    agentUpdateDone = true;
    if (agentManager) agentManager->UpdateAgent();
  }
  nextState.store(STATE_CHECK_CLIENT);
}

// Can be entered twice. An unknown client first leads to the unregistered check, which tries to
// register one and comes back; if the client is still unknown then, it is installed.
void Bootstrap::CheckClient() {
  if (agentManager && agentManager->IsClientKnown()) {
    // Asked before the other conditions, because a running update has to be tracked even if this
    // run wants no client update of its own.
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
    // Marked before the call, so that coming back to this state leads on to the launch instead of
    // a second update.
    clientUpdateDone = true;
    if (agentManager) agentManager->UpdateClient();
  } else {
    CRVN_LOG(Main(), crvn::log::kDebug) << "Already updated client. Skipping update";
  }
  nextState.store(STATE_LAUNCH_CLIENT);
}

void Bootstrap::LaunchClient() {
  controllerLink->SetProgressZone(ZONE_DONE, 0.0f);
  // A setup run with a game map launches the client like a launcher does, without the install
  // flag.
  const bool install = isSetup && !system.settings.hasGameMap();
  if (agentManager) agentManager->LaunchClient(install);
  controllerLink->SetProgressZone(ZONE_DONE, 1.0f);
  nextState.store(STATE_EXITING);
}

// Setup leaves the path empty and registers by product code. A launcher prefers a folder: the one
// from the command line, else the usual place below the data directory, or for the tool its own
// parent folder.
void Bootstrap::CheckUnregisteredClient() {
  std::string path;
  if (!isSetup && locator) {
    if (locator->dataDirectoryFound) {
      path = Arguments().clientdir;
      if (path.empty()) {
        path = JoinPath(locator->dataDirectory, "Corvane.app/Contents");
        // One character less than the buffer size leaves room for a terminating zero.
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
  // This mark sends CheckClient on to the installation if the client is still unknown; without it
  // the two states would call each other forever.
  unregisteredCheckDone = true;
  nextState.store(STATE_CHECK_CLIENT);
}

void Bootstrap::InstallClient() {
  if (locator && agentManager) {
    std::string locale = locator->locale;
    std::string region = ToLower(locator->GetRegion());
    // Texts handed to the Agent carry no control characters.
    if (HasControlCharacters(locale)) locale.clear();
    // A refused text is handed over empty; the installation itself still goes ahead.
    if (HasControlCharacters(region)) region.clear();
    std::string media;
    // The opened archive is offered as the medium only if it lists the product; otherwise the
    // media path stays empty.
    if (locator->SetupArchiveHasProductEntry() && !locator->openedArchivePath.empty()) {
      media = locator->openedArchivePath;
    }
    const std::string patchUrl = locator->GetPatchServiceUrl("patch");
    const std::string product = locator->GetClientProductCode();
    agentManager->InstallClient(patchUrl, product, locale, region, locator->dataDirectoryFound, media);
  }
  nextState.store(STATE_UPDATE_CLIENT);
}

// Only asks the user interface for the language screen and leaves nextState as it is.
void Bootstrap::SelectLanguage() { controllerLink->SetRequestedUiState(UISTATE_RUNNING_LANGUAGE); }

}  // namespace Bootstrapper
