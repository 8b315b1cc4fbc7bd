#pragma once
// Agent::AgentManager: the public face of the Agent client.  The
// application owns one Agent::AgentManagerImpl and drives the local Agent
// only through this interface.  All traffic with the Agent happens on the
// manager's "Policy Handler Thread".
//
// Where a command runs:
// - "at once": on the calling thread, before the call returns;
// - "policy thread": issued on the running policy thread (from a listener
//   callback, say) it runs before the call returns; issued on any other
//   thread its arguments are copied and it is queued to the policy thread,
//   which runs queued commands in posting order at the start of each pass
//   (commands issued before Start wait for it);
// - "always queued": queued even on the policy thread.
// Commands return nothing; every outcome reaches the listeners as a
// callback (agent/AgentListener.h).  AddInstallContext alone answers.
//
// Start and Stop run at once; Stop blocks until the policy thread has
// ended and the Agent was told to shut down.  GetAgentVersion and
// GetAgentSession block their caller for a full status probe of the Agent
// (and its launch when it does not answer).

#include <string>
#include <vector>

#include <boost/function.hpp>

#include "agent/AgentListener.h"
#include "agent/GameResource.h"
#include "agent/InstallContext.h"
#include "agent/InstallType.h"
#include "agent/ListenerRegistry.h"
#include "agent/LocalRequestInfo.h"
#include "agent/ParsedData.h"
#include "agent/Scoped.h"

namespace Agent {

class AgentManager : public ListenerRegistry<AgentListener> {
public:
    ~AgentManager() override = default;

    // Starts the policy thread (at once).
    virtual void Start() = 0;
    // Stops the thread and the Agent connection (at once, blocks).
    virtual void Stop() = 0;
    // Makes the games list due unless it ran within 100 ms (policy thread).
    virtual void RefreshGameList() = 0;
    // Follows the Agent's own update: made once, due now, then every
    // 300000 ms (policy thread).
    virtual void UpdateAgent() = 0;
    // Exclusive: cancels the operations of every game but "corvane";
    // otherwise stops their background downloads; then starts the game's
    // install or update (policy thread).
    virtual void UpdateGame(const std::string& uid, bool exclusive) = 0;
    // A user's cancel / a cancel of the install operation (policy thread).
    virtual void CancelUpdate(const std::string& uid) = 0;
    virtual void StopUpdate(const std::string& uid) = 0;
    // LaunchGame with no arguments (at once).
    virtual void LaunchGame(const std::string& uid) = 0;
    // Stops background downloads, queues a launch, restarts the version
    // check (policy thread).
    virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
    virtual void StartBackgroundDownload(const std::string& uid, bool background) = 0;
    virtual void CancelBackgroundDownload(const std::string& uid) = 0;
    virtual void StopBackgroundDownload(const std::string& uid) = 0;
    // Restarts the version check (policy thread).
    virtual void RefreshVersion(const std::string& uid) = 0;
    // Uninstall, then (unless agent only) the install-resource deletion
    // (policy thread).
    virtual void UninstallGame(const std::string& uid) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void CancelAllOperations(const std::string& uid) = 0;
    // Feeds the game's install-parameter reader (policy thread).
    virtual void SetInstallParameters(const std::string& uid, const ParsedData& parameters) = 0;
    // Replaces the game's install-form answers (always queued).
    virtual void SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) = 0;
    // Tells the Agent the beta opt-in choice; nothing once one was accepted
    // (at once; the request is queued).
    virtual void SetBetaOptIn(bool optIn) = 0;
    // Register data from install instructions; nothing without a patch URL
    // (the text is built at once, the register step runs on the policy
    // thread).
    virtual void SetRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                         const std::string& primaryLocaleHint, const std::string& patchRegionHint,
                                         const std::string& installDirectory, const std::string& uid) = 0;
    // Register data given as a JSON object text, sent with the uid added
    // (policy thread).
    virtual void SetRegisterData(const std::string& uid, const std::string& text) = 0;
    // Registers the context and starts its install (at once; the context's
    // OnRegistered runs on this thread).  False when its uid already has a
    // context or the game is installed.
    virtual bool AddInstallContext(InstallContext* context) = 0;
    // Unregisters the context if it is the one registered for its uid.
    virtual void RemoveInstallContext(InstallContext* context) = 0;
    // Fills and starts the install operation (policy thread).  Empty texts
    // keep the operation's earlier values.
    virtual void InstallGame(const std::string& uid, const std::string& patchUrl, const std::string& product,
                             const std::string& dataset, const std::string& extra, InstallType installType) = 0;
    // The uid's game resource, made when missing (never empty); at once.
    virtual Scoped<GameResource> GetGameResource(const std::string& uid) = 0;
    // The uid's game resource, or empty; makes nothing; at once.
    virtual Scoped<GameResource> FindGameResource(const std::string& uid) = 0;
    // Probe the Agent again (at once, blocks) and answer its version or
    // session; a failure to reach it becomes an OnError on this thread.
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetAgentSession() = 0;
    // The Agent's user id as last read, without probing (at once).
    virtual std::string GetAgentUserId() = 0;
    // Sets the agent-only mode; read by Start and by new game resources.
    virtual void SetAgentOnlyMode(bool agentOnly) = 0;
    // One ad hoc request: GET the path when the body is empty, else POST the
    // body; run to its end on the policy thread.  The callback receives 0,
    // the Agent's error code, or 2400.
    virtual void SendSimpleRequest(const std::string& path, const std::string& body,
                                   const boost::function<void(int)>& callback) = 0;
    // Readiness tracking (policy thread only).
    virtual void TrackGames(const std::vector<std::string>& uids) = 0;
    virtual void CheckGamesReady() = 0;
    virtual void MarkGameReady(const std::string& uid) = 0;
};

}  // namespace Agent
