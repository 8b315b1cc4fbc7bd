// The bootstrapper's side of the Agent: the listener that turns the Agent
// client's reports into tracker fields, and the blocking operations of the
// driver's state handlers.

#include "bootstrapper/AgentManager.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "agent/AgentManagerImpl.h"
#include "agent/Operation.h"
#include "agent/ProductUids.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/States.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/Time.h"
#include "json/Elements.h"
#include "json/Writer.h"
#include "log/Message.h"

namespace Bootstrapper {

const char* const kAgentUpdateUid = "kobrinth_update_agent";
const char* const kUndeterminedUid = "cva_undetermined_";

namespace {

crvn::log::Source& LogSource() {
  static crvn::log::Source source("BSAgentManager", crvn::log::kDebug);
  return source;
}

constexpr uint32_t kWaitStepMs = 100;
constexpr int32_t kPhaseFinished = 5;

bool SameUid(const std::string& a, const std::string& b) { return Kobrinth::String::EqualNoCase(a, b); }

}  // namespace

// ---- OperationTracker ------------------------------------------------------

void OperationTracker::Reset() {
  errorCode = 0;
  messageCode = 0;
  {
    std::lock_guard<std::mutex> guard(detailsMutex);
    errorDetails.clear();
  }
  operationDone = false;
  installComplete = false;
}

void OperationTracker::SetError(int32_t code, const std::map<std::string, std::string>& details) {
  {
    std::lock_guard<std::mutex> guard(detailsMutex);
    errorDetails = details;
  }
  errorCode = code;
}

std::map<std::string, std::string> OperationTracker::GetDetails() const {
  std::lock_guard<std::mutex> guard(detailsMutex);
  return errorDetails;
}

void OperationTracker::Signal() { Kobrinth::Lock::EventSet(&event); }

// ---- construction ----------------------------------------------------------

AgentManager::AgentManager(const std::shared_ptr<Locator>& locatorIn)
    : clientUid(Agent::ClientProductUid()), locator(locatorIn) {}

AgentManager::~AgentManager() {
  // The client's thread is stopped first: it calls this listener and the
  // install context until it ends.
  if (client) {
    client->Stop();
    client->RemoveListener(this);
    if (installContext) client->RemoveInstallContext(installContext.get());
  }
  installContext.reset();
  client.reset();
  locator.reset();
}

void AgentManager::SetClientFactory(ClientFactory factory) { clientFactory = std::move(factory); }
void AgentManager::SetClock(Clock clockIn) { clock = std::move(clockIn); }
void AgentManager::SetLaunchArgumentsBuilder(LaunchArgumentsBuilder builder) {
  launchArgumentsBuilder = std::move(builder);
}

int64_t AgentManager::Now() const {
  if (clock) return clock();
  return static_cast<int64_t>(Kobrinth::Time::GetTimeNs());
}

bool AgentManager::IsQuit() const {
  ControllerLink* link = controllerLink.load();
  return link && link->IsQuitRequested();
}

bool AgentManager::WaitOn(OperationTracker& tracker) {
  return Kobrinth::Lock::EventWaitTimeout(kWaitStepMs, &tracker.event) != nullptr;
}

ControllerLink& AgentManager::LinkFor(GuiController& controller) {
  if (!guiLink || guiLinkController != &controller) {
    // The install context may hold the old link; it keeps living with the
    // manager, so an earlier link is never freed while in use.
    if (guiLink && installContext) retiredLinks.push_back(std::move(guiLink));
    guiLink = MakeControllerLink(controller);
    guiLinkController = &controller;
  }
  return *guiLink;
}

// ---- StartAgent ------------------------------------------------------------

void AgentManager::StartAgent(int32_t transport, const std::string& session) {
  std::lock_guard<std::mutex> guard(mutex);
  CRVN_LOG(LogSource(), crvn::log::kDebug) << "Starting agent";
  if (!client) {
    std::string launcherPath;
    std::string locale;
    if (locator) {
      launcherPath = !locator->processPath.empty() ? locator->processPath : locator->bundlePath;
      locale = locator->locale;
    }
    Agent::TransportMode mode = Agent::CURL;
    if (transport >= 0 && transport <= 3) mode = static_cast<Agent::TransportMode>(transport);
    // The Agent's port and the token sent before it issued one are
    // product settings.
    Agent::AgentSettings agentSettings;
    agentSettings.placeholderToken = Settings::Instance().GetAgentPlaceholderToken();
    agentSettings.defaultPort = Settings::Instance().GetAgentPort();
    agentSettings.initialPort = agentSettings.defaultPort;
    Agent::Scoped<Agent::AgentServer> server(
        new Agent::AgentServer(launcherPath, locale, "default", mode, session, agentSettings));
    if (clientFactory)
      client = clientFactory(server);
    else
      client = std::make_unique<Agent::AgentManagerImpl>(server);
    client->AddListener(this);
    client->OnListenerAdded(this);
  }
  client->Start();
  agentTracker.Reset();
  const std::string sessionId = client->GetAgentSession();
  const std::string userId = client->GetAgentUserId();
  std::lock_guard<std::mutex> identity(identityMutex);
  agentSession = sessionId;
  agentUserId = userId;
}

std::string AgentManager::GetAgentUser() const {
  std::lock_guard<std::mutex> guard(identityMutex);
  return agentUserId;
}

std::string AgentManager::GetAgentSession() const {
  std::lock_guard<std::mutex> guard(identityMutex);
  return agentSession;
}

// ---- waiting ---------------------------------------------------------------

void AgentManager::CheckSilence(int64_t& lastReportNs) {
  if (Now() - lastReportNs <= kSilenceTimeoutNs) return;
  CRVN_LOG(LogSource(), crvn::log::kError)
      << "The agent has not reported for " << kSilenceTimeoutNs / 1000000000 << " seconds";
  throw AgentException(AgentErrors::kAgentNotResponding, ErrorDetails());
}

void AgentManager::TrackProgress(ControllerLink& controller, int32_t zone, OperationTracker& tracker,
                                 const std::atomic<double>& progress) {
  CRVN_LOG(LogSource(), crvn::log::kDebug) << "Tracking agent progress for zone: " << GetProgressZoneName(zone);
  int64_t lastReport = Now();
  while (!controller.IsQuitRequested() && !tracker.installComplete) {
    if (!WaitOn(tracker)) {
      CheckSilence(lastReport);
      continue;
    }
    lastReport = Now();
    WaitForImpediment(tracker);
    controller.SetProgressZone(zone, static_cast<float>(progress.load()));
  }
}

void AgentManager::WaitForImpediment(OperationTracker& tracker) {
  const int32_t code = tracker.errorCode;
  if (code >= AgentErrors::kAgentFatalFirst && code <= AgentErrors::kAgentFatalLast) {
    const int64_t now = Now();
    if (code != impediment.code) {
      impediment.code = code;
      impediment.firstSeenNs = now;
      return;
    }
    if (now - impediment.firstSeenNs > kImpedimentTimeoutNs) {
      CRVN_LOG(LogSource(), crvn::log::kError) << "Impediment timeout error occurred while updating: " << code;
      throw AgentException(static_cast<AgentErrors::ErrorCode>(code), tracker.GetDetails());
    }
    return;
  }
  OnFatalUpdateError(tracker);
  if (code == 0 && impediment.code != 0) {
    const float seconds = static_cast<float>(static_cast<double>(Now() - impediment.firstSeenNs) / 1e9);
    impediment = Impediment();
    char text[32];
    std::snprintf(text, sizeof(text), "%.2g", static_cast<double>(seconds));
    CRVN_LOG(LogSource(), crvn::log::kWarning) << "Agent update impedimente resolved in " << text << " seconds";
  }
}

void AgentManager::OnFatalUpdateError(OperationTracker& tracker) {
  const int32_t code = tracker.errorCode;
  if (code == 0) return;
  CRVN_LOG(LogSource(), crvn::log::kError) << "Fatal error occurred while updating: " << code;
  throw AgentException(static_cast<AgentErrors::ErrorCode>(code), tracker.GetDetails());
}

// ---- the Agent's own update ------------------------------------------------

void AgentManager::UpdateAgent(GuiController& controller) { UpdateAgent(LinkFor(controller)); }

void AgentManager::UpdateAgent(ControllerLink& controller) {
  controllerLink = &controller;
  agentProgress = 0;
  agentTracker.Reset();
  client->UpdateAgent();
  TrackProgress(controller, ZONE_UPDATEAGENT, agentTracker, agentProgress);
  client->SetBetaOptIn(true);
}

void AgentManager::ResetOperationState() { agentTracker.Reset(); }

// ---- what the Agent knows of the desktop application -----------------------

bool AgentManager::IsRegisterPending(const Agent::Scoped<Agent::GameResource>& resource) {
  Agent::Scoped<Agent::Operation> operation = resource->FindOperation(Agent::OP_REGISTER);
  return operation && operation->phase != kPhaseFinished;
}

bool AgentManager::HasRunningOperation(Agent::AgentOpType type) {
  if (!client) return false;
  Agent::Scoped<Agent::GameResource> resource = client->GetGameResource(clientUid);
  if (!resource) return false;
  Agent::Scoped<Agent::Operation> operation = resource->FindOperation(type);
  return operation && operation->phase != kPhaseFinished;
}

bool AgentManager::IsUpdateInProgress() { return HasRunningOperation(Agent::OP_UPDATE); }
bool AgentManager::IsOperationActive() { return HasRunningOperation(Agent::OP_EXECUTE); }

bool AgentManager::IsClientKnown(GuiController& controller) { return IsClientKnown(LinkFor(controller)); }

bool AgentManager::IsClientKnown(ControllerLink& controller) {
  controllerLink = &controller;
  Agent::Scoped<Agent::GameResource> resource = client->GetGameResource(clientUid);
  if (!resource) return false;
  int64_t lastReport = Now();
  while (!controller.IsQuitRequested()) {
    if (resource->IsLoaded() && !IsRegisterPending(resource)) break;
    if (WaitOn(clientTracker)) {
      lastReport = Now();
      OnFatalUpdateError(clientTracker);
    } else {
      CheckSilence(lastReport);
    }
  }
  return resource->IsInstalled();
}

// ---- update, registration, install -----------------------------------------

void AgentManager::UpdateClient(GuiController& controller) { UpdateClient(LinkFor(controller)); }

void AgentManager::UpdateClient(ControllerLink& controller) {
  controllerLink = &controller;
  clientTracker.Reset();
  clientProgress = 0;
  CRVN_LOG(LogSource(), crvn::log::kDebug) << "Performing client update";
  client->UpdateGame(clientUid, true);
  const int32_t zone = installKind == 1   ? ZONE_UPDATECLIENT_DISC
                       : installKind == 2 ? ZONE_UPDATECLIENT_WEB
                                          : ZONE_UPDATECLIENT;
  TrackProgress(controller, zone, clientTracker, clientProgress);
}

void AgentManager::RegisterClientAtPath(GuiController& controller, const std::string& folder) {
  RegisterClientAtPath(LinkFor(controller), folder);
}

void AgentManager::RegisterClientAtPath(ControllerLink& controller, const std::string& folder) {
  controllerLink = &controller;
  clientTracker.Reset();
  json::Object data;
  data["install_dir"] = json::String(folder);
  std::string text;
  json::Writer::Write(data, text);
  client->SetRegisterData(clientUid, text);
  int64_t lastReport = Now();
  while (!controller.IsQuitRequested() && !clientTracker.operationDone) {
    if (WaitOn(clientTracker)) {
      lastReport = Now();
      if (clientTracker.errorCode != 0) break;
    } else if (Now() - lastReport > kSilenceTimeoutNs) {
      // The registration is best effort: a silent Agent ends the wait.
      CRVN_LOG(LogSource(), crvn::log::kError) << "The agent did not finish the registration";
      break;
    }
  }
}

void AgentManager::RegisterClient(GuiController& controller, const std::string& productCode) {
  RegisterClient(LinkFor(controller), productCode);
}

void AgentManager::RegisterClient(ControllerLink& controller, const std::string& productCode) {
  controllerLink = &controller;
  clientTracker.Reset();
  const std::string patchUrl = locator ? locator->GetPatchServiceUrl("patch") : std::string();
  client->SetRegisterInstructions(productCode, patchUrl, "", "", "", clientUid);
  int64_t lastReport = Now();
  while (!controller.IsQuitRequested()) {
    if (clientTracker.operationDone) break;
    if (WaitOn(clientTracker)) {
      lastReport = Now();
      if (clientTracker.messageCode == 1008) controller.SetUpdatingWait(true);
      if (clientTracker.errorCode != 0) return;
    } else if (Now() - lastReport > kSilenceTimeoutNs) {
      CRVN_LOG(LogSource(), crvn::log::kError) << "The agent did not finish the registration";
      break;
    }
  }
  controller.SetUpdatingWait(false);
}

void AgentManager::InstallClient(GuiController& controller, const std::string& patchUrl, const std::string& productCode,
                                 const std::string& locale, const std::string& region, bool autoInstall,
                                 const std::string& mediaPath) {
  InstallClient(LinkFor(controller), patchUrl, productCode, locale, region, autoInstall, mediaPath);
}

void AgentManager::InstallClient(ControllerLink& controller, const std::string& patchUrl,
                                 const std::string& productCode, const std::string& locale, const std::string& region,
                                 bool autoInstall, const std::string& mediaPath) {
  controllerLink = &controller;
  clientTracker.Reset();
  clientProgress = 0;
  if (installContext) throw AgentException(AgentErrors::kInstallContextOpen, ErrorDetails());
  installContext =
      std::make_unique<SimpleInstallContext>(client.get(), &controller, clientUid, patchUrl, productCode, locale,
                                             region, mediaPath, SimpleInstallContext::Parts{clock, &periodicSend});
  if (!client->AddInstallContext(installContext.get())) {
    // The Agent knows the product as installed: nothing asks for the form
    // and no install starts, so there is nothing to wait for.
    CRVN_LOG(LogSource(), crvn::log::kWarning) << "The agent client did not take the install context of " << clientUid;
    return;
  }
  installContext->AddLanguage(locale);
  if (autoInstall) {
    const std::string dataDirectory = locator ? locator->dataDirectory : std::string();
    installContext->ConfigureAutomaticInstall(Kobrinth::Path::JoinPath(dataDirectory, "Corvane"));
  }
  installContext->WaitForInstallConfiguration(&clientTracker.errorCode);
  if (installContext->AgentStoppedAnswering()) throw AgentException(AgentErrors::kAgentNotResponding, ErrorDetails());
  int32_t zone;
  if (!mediaPath.empty()) {
    installKind = 1;
    zone = ZONE_INSTALLCLIENT_DISC;
  } else {
    installKind = 2;
    zone = ZONE_INSTALLCLIENT_WEB;
  }
  TrackProgress(controller, zone, clientTracker, clientProgress);
}

// ---- GUI-side forwards -----------------------------------------------------

void AgentManager::FinishInstallConfiguration() {
  if (installContext) installContext->Finalize();
}

void AgentManager::SetInstallFormInfo(const std::string& folder) {
  if (installContext) installContext->SetInstallFormInfo(folder);
}

void AgentManager::SetCreateShortcut(bool createShortcut) {
  if (installContext) installContext->SetCreateShortcut(createShortcut);
}

// ---- launch ----------------------------------------------------------------

void AgentManager::LaunchClient(bool install) {
  if (install)
    LaunchClientToInstall();
  else
    LaunchClientToLaunch();
}

void AgentManager::LaunchClientToInstall() {
  CRVN_LOG(LogSource(), crvn::log::kInfo)
      << "Agent launching client to install " << (locator ? locator->GetProductCode() : std::string());
  LaunchDesktopApp(BuildLaunchArguments(true));
}

void AgentManager::LaunchClientToLaunch() {
  CRVN_LOG(LogSource(), crvn::log::kInfo)
      << "Agent launching client to launch " << (locator ? locator->GetProductCode() : std::string());
  LaunchDesktopApp(BuildLaunchArguments(false));
}

std::vector<std::string> AgentManager::BuildLaunchArguments(bool install) {
  if (launchArgumentsBuilder) return launchArgumentsBuilder(install);
  return BuildDesktopAppArguments(locator.get(), install, installContext != nullptr);
}

void AgentManager::LaunchDesktopApp(const std::vector<std::string>& arguments) {
  CRVN_LOG(LogSource(), crvn::log::kInfo) << "Launching Pyrrant: arguments=" << FormatArgumentVector(arguments);
  clientTracker.Reset();
  client->LaunchGame(clientUid, arguments);
  // Bounded: the Agent either reports the launch running or an error; one
  // that does neither in time, or a user's quit, ends the wait.
  const int64_t start = Now();
  while (!clientTracker.operationDone && clientTracker.errorCode == 0) {
    if (IsQuit()) {
      CRVN_LOG(LogSource(), crvn::log::kInfo) << "Launch of Corvane abandoned: the user quit";
      return;
    }
    if (Now() - start > kLaunchTimeoutNs) {
      CRVN_LOG(LogSource(), crvn::log::kError) << "The agent did not start Corvane in time";
      break;
    }
    WaitOn(clientTracker);
  }
  const int32_t code = clientTracker.errorCode;
  if (code == AgentErrors::kConflictingActions) {
    CRVN_LOG(LogSource(), crvn::log::kError) << "Failed to launch Corvane due to conflict: " << code;
    throw BootstrapperException(Errors::kDesktopAppBusy, ErrorDetails());
  }
  if ((code >= AgentErrors::kLaunchFailedFirst && code <= AgentErrors::kLaunchFailedLast) ||
      code == AgentErrors::kAgentNotRunning || code == AgentErrors::kAgentNotResponding) {
    CRVN_LOG(LogSource(), crvn::log::kError) << "Failed to launch Corvane via agent: " << code;
    throw BootstrapperException(Errors::kDesktopAppLaunchFailed, ErrorDetails());
  }
  if (clientTracker.operationDone) {
    CRVN_LOG(LogSource(), crvn::log::kInfo) << "Corvane launched successfully.";
    return;
  }
  CRVN_LOG(LogSource(), crvn::log::kInfo) << "Failed to launch Corvane due to ongoing operations (or unknown).";
  throw BootstrapperException(Errors::kDesktopAppLaunchFailed, ErrorDetails());
}

// ---- listener (policy thread) ----------------------------------------------

void AgentManager::OnOperationMessage(const std::string& uid, int code) {
  if (SameUid(uid, kAgentUpdateUid)) {
    agentTracker.messageCode = code;
    agentTracker.Signal();
  } else if (SameUid(uid, clientUid)) {
    clientTracker.messageCode = code;
    clientTracker.Signal();
  }
}

void AgentManager::OnError(const Agent::AgentErrorData& error) {
  CRVN_LOG(LogSource(), crvn::log::kError)
      << "Error reported by agent: target=" << error.target << " code=" << error.code << " message=" << error.message;
  if (SameUid(error.target, "agent")) {
    agentTracker.SetError(error.code, error.details);
    clientTracker.SetError(error.code, error.details);
    agentTracker.Signal();
    clientTracker.Signal();
  } else if (SameUid(error.target, kAgentUpdateUid)) {
    agentTracker.SetError(error.code, error.details);
    agentTracker.Signal();
  } else if (SameUid(error.target, clientUid)) {
    clientTracker.SetError(error.code, error.details);
    clientTracker.Signal();
  }
}

void AgentManager::OnErrorCleared(const std::string& uid, int previousCode) {
  if (SameUid(uid, clientUid) && clientTracker.errorCode == previousCode) {
    clientTracker.errorCode = 0;
    clientTracker.Signal();
  }
}

void AgentManager::OnInstallProgress(const std::string& uid,
                                     const Agent::Scoped<Agent::InstallProgressInfo>& progress) {
  if (!progress) return;
  if (SameUid(uid, kAgentUpdateUid)) {
    agentProgress = progress->progress;
    agentTracker.Signal();
  } else if (SameUid(uid, clientUid)) {
    clientProgress = progress->progress;
    clientTracker.Signal();
  }
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) {
  if (!SameUid(uid, clientUid) && !SameUid(uid, kUndeterminedUid)) return;
  if ((type == Agent::OP_EXECUTE && status == Agent::OPERATION_RUNNING) ||
      (type == Agent::OP_REGISTER && status == Agent::OPERATION_NOT_RUNNING)) {
    clientTracker.operationDone = true;
    clientTracker.Signal();
  }
}

void AgentManager::OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>& data) {
  if (SameUid(uid, clientUid)) clientTracker.Signal();
}

void AgentManager::OnGameRemoved(const std::string& uid) { clientTracker.Signal(); }

void AgentManager::OnInstallComplete(const std::string& uid, bool newInstall) {
  if (SameUid(uid, kAgentUpdateUid)) {
    agentTracker.installComplete = true;
    agentTracker.Signal();
  } else if (SameUid(uid, clientUid)) {
    clientTracker.installComplete = true;
    clientTracker.Signal();
  }
}

void AgentManager::OnClientUpdated(const std::string& uid, const std::string& version) {
  OnInstallComplete(uid, false);
}

}  // namespace Bootstrapper
