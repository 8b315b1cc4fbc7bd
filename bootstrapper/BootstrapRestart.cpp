// The restarts: the relaunch command line of each restart reason and the
// launch of the next run.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/BootstrapInternal.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "log/Log.h"

namespace Bootstrapper {

using DriverInternal::Main;

// Hands a run over to its successor. TriggerRestart only records the reason and moves the state
// machine on. Restart later copies this run's command line, lets BuildRestart turn the recorded
// reason into a target path, an elevation flag and adjusted arguments, and gives the three to
// Respawn. The reason therefore has to be recorded before Restart runs, because it selects the
// branch that fills the target.
void Bootstrap::TriggerRestart(RestartReason reason) {
  CRVN_LOG(Main(), crvn::log::kDebug) << "Restart triggered with reason: " << reason;
  nextState.store(STATE_TRIGGER_RESTART);
  restartReason = reason;
}

// Edits the caller's copy of the command line in place. A reason without a case of its own leaves
// the target empty, which Respawn refuses and Restart turns into kRelaunchFailed.
void Bootstrap::BuildRestart(InstallerCommandLine& commandLine, std::string& target, bool& elevate) {
  InstallerArguments& values = commandLine.values;
  values.cmdver = 1;
  commandLine.MarkGiven(commandLine.cmdverHandle);
  // Texts that travel to the next run must not carry control characters:
  // they would split or forge arguments there.
  const auto setText = [&commandLine](const StringOption& handle, const std::string& value) {
    // A skipped value does not clear the option: what the copied command line already held stays
    // in it.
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
    // Skipping in setText is not enough for these two, since a bad value may have come in with the
    // copy. Both the field and its given mark are removed.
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
      // The elevated mark set below makes this test fail in the next run, so elevation is tried
      // once and then ends in an error instead of a chain of relaunches.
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
            // The cast gives null for an option that is unknown or does not hold a string; such a
            // folder is left out.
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
        // UpdateBootstrapper passes these two values to QueryPatchService, so the next run queries
        // with the manifest and build found here.
        commandLine.SetArgument(commandLine.mfilurlHandle, updateHandler->GetSetupManifest());
        values.latestversion = updateHandler->GetRemoteSetupBuild();
        commandLine.MarkGiven(commandLine.latestversionHandle);
      }
      break;
    case RESTART_RUN_SETUP:
      target = locator ? locator->GetSetupBundlePath() : std::string();
      commandLine.SetArgument(commandLine.processpathHandle, processPath.empty() ? bundlePath : processPath);
      break;
    default: break;
  }
}

void Bootstrap::Restart() {
  // A copy, so that the edits for the next run do not alter the arguments this run still reads.
  InstallerCommandLine commandLine(*runCommandLine);
  std::string target;
  bool elevate = false;
  BuildRestart(commandLine, target, elevate);
  // The exit state is stored only after a successful launch; a failed one leaves by exception with
  // nextState untouched.
  if (!Respawn(target, commandLine, elevate)) throw BootstrapperException(Errors::kRelaunchFailed, ErrorDetails());
  nextState.store(STATE_EXITING);
}

bool Bootstrap::Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate) {
  std::vector<std::string> arguments;
  commandLine.ToArguments(arguments);
  CRVN_LOG(Main(), crvn::log::kInfo) << "Respawning bootstrapper: path=" << path << " elevate=" << (elevate ? 1 : 0)
                                     << " arguments=" << arguments;
  // Tested after the log line, so that a relaunch without a target still shows up in the log.
  if (path.empty()) return false;
  return system.host.launch(path, arguments, elevate);
}

}  // namespace Bootstrapper
