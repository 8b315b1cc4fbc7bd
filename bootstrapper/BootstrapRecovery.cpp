// The main loop's exception handling: disk full, the count of handled
// exceptions, the conversion of Agent codes, the recovery rule of each state,
// and the posting of a fatal exception to the controller.

#include <cstdint>
#include <string>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/BootstrapInternal.h"
#include "bootstrapper/ErrorMessages.h"
#include "bootstrapper/Locator.h"
#include "log/Log.h"

namespace Bootstrapper {

using DriverInternal::Main;

// Turns an exception from a state handler into either a new nextState, so that the main loop goes
// on, or a throw that ends the loop. The exception passes the disk space check, the limit on
// handled exceptions and the conversion of Agent codes before the current state picks its rule.
// The rules escalate through shared once-flags: each cheap remedy is tried once, then the next,
// with the self-update as the last resort before the error becomes fatal. They run on the worker
// inside the loop, so they store nextState without waking anyone.
void Bootstrap::HandleException(const BootstrapperException& e) {
  const auto& print = system.strings.printException;
  CRVN_LOG(Main(), crvn::log::kError) << "Handling exception in state " << state << ": " << print(e);

  // Low space outranks the original error, whatever it was, and does not use up the exception
  // count. With 60000000 bytes free the message is built from the missing 40000000; exactly
  // 100000000 free passes.
  const uint64_t freeSpace = system.host.getFreeSpace(locator ? locator->dataDirectory : std::string());
  // The screen says how much more free space the program needs to go on.
  if (freeSpace < kMinimumFreeSpace)
    throw BootstrapperException(Errors::kDiskFull,
                                ErrorDetails{{"space", FormatSpaceNeeded(kMinimumFreeSpace - freeSpace)}});

  // Compares the value before the increment: the first nine exceptions see 0 to 8 and are handled,
  // the tenth sees 9 and is rethrown.
  if (exceptionCount++ >= kMaximumExceptions) {
    analytics->ReportInvisibleError("Exceeded maximum exception count",
                                    system.strings.bootstrapperErrorCodeText(e.code));
    throw e;
  }

  bool changed = false;
  // May throw instead of returning; such an exception skips every recovery rule below.
  const BootstrapperException converted = ConvertException(e, changed);
  if (changed && converted.code != e.code) {
    CRVN_LOG(Main(), crvn::log::kWarning) << "Exception converted to: " << print(converted);
  }
  // A plain exception with the fields of the result (the subclass goes).
  BootstrapperException x(converted.code, converted.details);
  // The constructor takes only code and details, so these two are carried over by hand;
  // PostException needs them to choose the text.
  x.agentCode = converted.agentCode;
  x.native = converted.native;

  // Tested before the state, so an Agent that cannot be reached is handled alike everywhere, even
  // in states whose errors are otherwise fatal, such as STATE_START_AGENT.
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

// Returns the exception to recover from, or throws when no recovery should be tried. An install
// failure is decided by its own code before the Agent code is looked at: a launcher run reports it
// as kInstallFailedReinstall, a setup run leaves it unchanged.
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
  // Agent codes in this range, like the file-in-use code below, are thrown and so end the main
  // loop.
  if (agentCode >= AgentErrors::kAgentFatalFirst && agentCode <= AgentErrors::kAgentFatalLast) throw e;
  if (agentCode == AgentErrors::kFileInUse) throw BootstrapperException(Errors::kPatchedFileInUse, e.details);
  if (agentCode >= AgentErrors::kDownloadFailedFirst && agentCode <= AgentErrors::kDownloadFailedLast) {
    changed = true;
    return BootstrapperException(Errors::kAgentDownloadFailed, ErrorDetails());
  }
  if (agentCode == AgentErrors::kAgentNotRunning || agentCode == AgentErrors::kAgentNotResponding) {
    changed = true;
    // This code sends HandleException to RecoverAgentUnreachable, whatever the current state.
    return BootstrapperException(Errors::kAgentLaunchFailed, ErrorDetails());
  }
  return e;
}

void Bootstrap::RecoverBySelfUpdate(const BootstrapperException& x) {
  // Once selfUpdateChecked is set this remedy is spent, and the error becomes fatal. That ends the
  // escalation of the other rules.
  if (selfUpdateChecked || x.code == Errors::kSecondaryLogonDisabled) throw x;
  selfUpdateWanted = true;
  nextState.store(STATE_UPDATE_BOOTSTRAPPER);
}

// Extracts the Agent again, with verifyAgentPackage set, as long as agentInstalled is false; after
// that only the self-update is left.
void Bootstrap::RecoverAgentUnreachable(const BootstrapperException& x) {
  if (agentInstalled) {
    RecoverBySelfUpdate(x);
    return;
  }
  verifyAgentPackage = true;
  nextState.store(STATE_EXTRACT_AGENT);
}

// The first failed Agent update is tolerated and the run goes on to the client check with the
// Agent it has. A second failure is treated as an unreachable Agent.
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
  // A launcher run starts with agentUpdateWanted false, so its first failure here tries an Agent
  // update. A setup run starts with it true and goes straight to the steps below.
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

// After the first failure the client is launched without the update. The flag stays set, so a
// second failure moves on to the Agent's remedies.
void Bootstrap::RecoverClientUpdateFailure(const BootstrapperException& x) {
  if (clientUpdateFailed) {
    RecoverClientOperationFailure(x);
    return;
  }
  clientUpdateFailed = true;
  nextState.store(STATE_LAUNCH_CLIENT);
}

void Bootstrap::RecoverLaunchFailure(const BootstrapperException& x) {
  // A failed launch first tries a client update. Once that is done, both other branches end in
  // RecoverClientOperationFailure, because a set clientUpdateFailed makes
  // RecoverClientUpdateFailure pass the exception on.
  if (!clientUpdateDone) {
    nextState.store(STATE_UPDATE_CLIENT);
  } else if (clientUpdateFailed) {
    RecoverClientUpdateFailure(x);
  } else {
    RecoverClientOperationFailure(x);
  }
}

void Bootstrap::RecoverUnregisteredClientFailure(const BootstrapperException& x) {
  // Allows four returns to the client check; the fifth failure is fatal. Each one also counts
  // towards the run's limit of nine handled exceptions.
  if (unregisteredRetries >= kMaximumUnregisteredRetries) throw x;
  ++unregisteredRetries;
  nextState.store(STATE_CHECK_CLIENT);
}

void Bootstrap::PostException(const BootstrapperException& e) {
  CRVN_LOG(Main(), crvn::log::kError) << "Posting exception to controller: " << system.strings.printException(e);
  std::string codeText;
  std::string message;
  // The Agent's tables are used only when the marker comes with a nonzero Agent code; a marker
  // with code 0 falls back to the bootstrapper's own text.
  if (e.code == kAgentErrorMarker && e.agentCode != 0) {
    codeText = system.strings.agentErrorCodeText(e.agentCode);
    message = system.strings.agentErrorMessage(e.agentCode, e.details);
  } else {
    codeText = system.strings.bootstrapperErrorCodeText(e.code);
    message = system.strings.bootstrapperErrorMessage(e.code, e.details);
  }
  controllerLink->PostError(codeText, message, e.native);
}

}  // namespace Bootstrapper
