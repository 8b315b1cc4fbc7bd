#pragma once
// Bootstrapper::AgentManager: the bootstrapper's side of the Agent.  It owns
// the Agent client (Agent::AgentManager), starts it, listens to it, and
// offers the driver's state handlers blocking operations: start the Agent,
// follow the Agent's own update, find out whether the desktop application is
// installed, update, register, install and launch it.
//
// Threads: the operations run on the "Bootstrapper" worker; the listener
// callbacks on the client's "Policy Handler Thread", which writes the
// trackers' fields and then signals their auto-reset events; the waiting
// operation re-reads every field after each wake-up or 100 ms time-out.
// FinishInstallConfiguration, SetInstallFormInfo and SetCreateShortcut run
// on the GUI thread.  Every wait ends when the user quits, and every wait on
// the Agent is bounded (see kLaunchTimeoutNs and kSilenceTimeoutNs).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/AgentListener.h"
#include "agent/AgentManager.h"
#include "agent/AgentServer.h"
#include "agent/Scoped.h"
#include "bootstrapper/SimpleInstallContext.h"
#include "core/Event.h"

namespace Bootstrapper {

class GuiController;
class Locator;

// The uid under which the Agent reports its own update.
extern const char* const kAgentUpdateUid;  // "kobrinth_update_agent"
// The uid of a product being installed before the Agent knows its uid.
extern const char* const kUndeterminedUid;  // "cva_undetermined_"

// What the Agent last reported about one product.  Written on the policy
// thread, read on the worker after a wait on `event`.
struct OperationTracker {
  std::atomic<int32_t> errorCode{0};
  std::map<std::string, std::string> errorDetails;  // guarded by detailsMutex
  std::atomic<int32_t> messageCode{0};
  std::atomic<bool> operationDone{false};
  std::atomic<bool> installComplete{false};
  Kobrinth::Lock::Event event;
  mutable std::mutex detailsMutex;

  // Codes and details to 0 / empty, both flags clear; the event untouched.
  void Reset();
  void SetError(int32_t code, const std::map<std::string, std::string>& details);
  std::map<std::string, std::string> GetDetails() const;
  void Signal();
};

// The desktop application's command line for a launch through the Agent:
// install true for the first start that completes an installation;
// installedThisRun adds the language options.  Reads the process-wide
// command line, the settings, the locator and the geo-location lookup.
std::vector<std::string> BuildDesktopAppArguments(Locator* locator, bool install, bool installedThisRun);

// What the launch's command line asks of the settings (IsPyrrantTool) and
// of the geo-location lookup ((region, country)); empty members: the
// program's settings and the redirect service's lookup.
struct DesktopAppLaunchHooks {
  std::function<bool()> isPyrrantTool;
  std::function<std::pair<std::string, std::string>()> geoLookup;
};
void SetDesktopAppLaunchHooks(const DesktopAppLaunchHooks& hooks);

class AgentManager : public Agent::AgentListener {
 public:
  // Makes the Agent client over the Agent's record (the default makes an
  // Agent::AgentManagerImpl).
  using ClientFactory =
      std::function<std::unique_ptr<Agent::AgentManager>(const Agent::Scoped<Agent::AgentServer>& server)>;
  // Monotonic nanoseconds (Kobrinth::Time by default; tests inject one).
  using Clock = std::function<int64_t()>;
  // Builds the desktop application's command line: install true for the
  // first start that completes an installation.
  using LaunchArgumentsBuilder = std::function<std::vector<std::string>(bool install)>;

  // A launch that the Agent neither starts nor refuses within this time
  // fails with code 93.
  static constexpr int64_t kLaunchTimeoutNs = 60LL * 1000 * 1000 * 1000;
  // An install, update or registration during which the Agent reports
  // nothing for this long fails with the Agent error 2 ("cannot be
  // reached"), the client's own code for an Agent it cannot reach.
  static constexpr int64_t kSilenceTimeoutNs = 300LL * 1000 * 1000 * 1000;
  // An impediment (Agent codes 800..810) that lasts longer fails.
  static constexpr int64_t kImpedimentTimeoutNs = 15LL * 1000 * 1000 * 1000;

  explicit AgentManager(const std::shared_ptr<Locator>& locator);
  ~AgentManager() override;
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // Creates (once) and starts the Agent client; reads the Agent's session
  // and user.  transport: the `transport` option (0 HTTP, 1 pipe, 2, 3).
  void StartAgent(int32_t transport, const std::string& session);
  std::string GetAgentUser() const;
  std::string GetAgentSession() const;

  // The state handlers' operations.  Every wait ends when the controller's
  // quit flag is set; errors come out as Bootstrapper::AgentException or
  // Bootstrapper::BootstrapperException.
  void UpdateAgent(GuiController& controller);
  bool IsClientKnown(GuiController& controller);
  bool IsUpdateInProgress();
  bool IsOperationActive();
  void UpdateClient(GuiController& controller);
  void RegisterClientAtPath(GuiController& controller, const std::string& folder);
  void RegisterClient(GuiController& controller, const std::string& productCode);
  void InstallClient(GuiController& controller, const std::string& patchUrl, const std::string& productCode,
                     const std::string& locale, const std::string& region, bool autoInstall,
                     const std::string& mediaPath);
  // LaunchClientToInstall when install is true, LaunchClientToLaunch else.
  void LaunchClient(bool install);
  // Resets agentTracker (before the Agent update is retried).
  void ResetOperationState();

  // GUI thread: forwarded to the install context when one exists.
  void FinishInstallConfiguration();
  void SetInstallFormInfo(const std::string& folder);
  void SetCreateShortcut(bool createShortcut);

  // The same operations over a controller link (the GuiController overloads
  // wrap the controller in one; tests pass a recording link).
  void UpdateAgent(ControllerLink& controller);
  bool IsClientKnown(ControllerLink& controller);
  void UpdateClient(ControllerLink& controller);
  void RegisterClientAtPath(ControllerLink& controller, const std::string& folder);
  void RegisterClient(ControllerLink& controller, const std::string& productCode);
  void InstallClient(ControllerLink& controller, const std::string& patchUrl, const std::string& productCode,
                     const std::string& locale, const std::string& region, bool autoInstall,
                     const std::string& mediaPath);

  // Agent::AgentListener (policy thread).
  void OnOperationMessage(const std::string& uid, int code) override;
  void OnError(const Agent::AgentErrorData& error) override;
  void OnErrorCleared(const std::string& uid, int previousCode) override;
  void OnInstallProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& progress) override;
  void OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override;
  void OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>& data) override;
  void OnGameRemoved(const std::string& uid) override;
  void OnInstallComplete(const std::string& uid, bool newInstall) override;
  void OnClientUpdated(const std::string& uid, const std::string& version) override;

  // Seams.
  void SetClientFactory(ClientFactory factory);
  void SetClock(Clock clock);
  void SetLaunchArgumentsBuilder(LaunchArgumentsBuilder builder);
  // Tests: the trackers, the client, the context, the install kind.
  OperationTracker& GetClientTracker() { return clientTracker; }
  OperationTracker& GetAgentTracker() { return agentTracker; }
  Agent::AgentManager* GetClient() const { return client.get(); }
  SimpleInstallContext* GetInstallContext() const { return installContext.get(); }
  int32_t GetInstallKind() const { return installKind; }

 private:
  void TrackProgress(ControllerLink& controller, int32_t zone, OperationTracker& tracker,
                     const std::atomic<double>& progress);
  void WaitForImpediment(OperationTracker& tracker);
  void OnFatalUpdateError(OperationTracker& tracker);
  bool IsRegisterPending(const Agent::Scoped<Agent::GameResource>& resource);
  bool HasRunningOperation(Agent::AgentOpType type);
  void LaunchClientToInstall();
  void LaunchClientToLaunch();
  void LaunchDesktopApp(const std::vector<std::string>& arguments);
  std::vector<std::string> BuildLaunchArguments(bool install);
  // Waits up to 100 ms on the tracker's event; true when it was signalled.
  static bool WaitOn(OperationTracker& tracker);
  bool IsQuit() const;
  int64_t Now() const;
  // The silence bound of a wait: restarted by every signal.
  void CheckSilence(int64_t& lastReportNs);
  ControllerLink& LinkFor(GuiController& controller);

  std::mutex mutex;  // serialises StartAgent
  std::string clientUid;
  mutable std::mutex identityMutex;  // agentSession, agentUserId
  std::string agentSession;
  std::string agentUserId;
  std::atomic<double> agentProgress{0};
  std::atomic<double> clientProgress{0};
  OperationTracker clientTracker;
  OperationTracker agentTracker;
  int32_t installKind = 0;
  std::shared_ptr<Locator> locator;
  std::unique_ptr<Agent::AgentManager> client;
  std::unique_ptr<SimpleInstallContext> installContext;
  // The remembered impediment, shared by all trackers (worker thread only):
  // its code and when it was first seen; code 0: none.  The program has one
  // manager, so it is remembered for the whole process.
  struct Impediment {
    int32_t code = 0;
    int64_t firstSeenNs = 0;
  };
  Impediment impediment;
  // The last periodic send of answers, shared by the install contexts made here.
  PeriodicSendTime periodicSend;

  ClientFactory clientFactory;
  Clock clock;
  LaunchArgumentsBuilder launchArgumentsBuilder;
  // The controller the operations last ran for (the launch has none of
  // its own and honours its quit flag); the GuiController adapter is
  // owned here, the context keeps a pointer to it.
  std::atomic<ControllerLink*> controllerLink{nullptr};
  std::unique_ptr<ControllerLink> guiLink;
  std::vector<std::unique_ptr<ControllerLink>> retiredLinks;
  GuiController* guiLinkController = nullptr;
};

}  // namespace Bootstrapper
