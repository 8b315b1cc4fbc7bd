#pragma once
// Agent::AgentManagerImpl: the one implementation of Agent::AgentManager
// and of Agent::AgentEvents.  It owns the "Policy Handler Thread", which
// loops: run the commands other threads posted (in posting order), run to
// completion every message whose policy is due (in order of due time),
// then sleep until the next policy falls due or something wakes it.  The
// request machine that runs one message (RunTarget, ProcessStep) lives
// here too.
//
// Threads: the constructor, Start, Stop, the destructor, SetAgentOnlyMode
// and the commands are called by the application; every request, reply
// handler, event and listener callback runs on the policy thread.  Locks:
// the games mutex before the policy handler's; the command queue's and the
// contexts mutex are leaves.  Stop blocks until the thread has ended.
//
// Recovery rules of the request machine, each bounded within one run of a
// message so that one message can never hold the thread for ever:
// - a send that was not delivered toggles the transport and re-probes the
//   Agent, at most kMaxTransportToggles times in a row;
// - 401 re-probes for a fresh token, at most kMaxUnauthorizedReprobes times;
// - a 404 that would start the message over from its first request ends
//   the run the kMaxNotFoundRestarts-th time;
// - re-probes after the first of a run are spaced by a short pause;
// - an operation's first request that gets a 5xx or an unreadable 2xx is
//   sent again at most kMaxBadReplyRetries times.
// Past a bound the run ends through OnError with the target "agent": code
// 2 (the Agent cannot be reached) for transports and 401, code 2300 (no
// retry left) for 404 and bad replies.  An exception that escapes a command
// or a run is caught and logged at level E, and the thread goes on.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "agent/AgentEvents.h"
#include "agent/AgentManager.h"
#include "agent/BaseMessage.h"
#include "agent/InstallContext.h"
#include "agent/ParsedData.h"
#include "agent/PolicyHandler.h"
#include "agent/PolicyKey.h"
#include "agent/RequestChannel.h"
#include "agent/Scoped.h"
#include "agent/Transport.h"
#include "core/Lock.h"
#include "core/Queue.h"
#include "core/Thread.h"

namespace Agent {

class AgentServer;
class AgentLaunchException;

// The name of the games list policy.
inline constexpr const char* kGamesListPolicy = "games list policy";
inline constexpr uint32_t kGamesListIntervalMs = 300000;

// Bounds of the request machine within one run of a message.
inline constexpr int32_t kMaxTransportToggles = 4;
inline constexpr int32_t kMaxUnauthorizedReprobes = 3;
inline constexpr int32_t kMaxNotFoundRestarts = 2;
inline constexpr int32_t kMaxBadReplyRetries = 2;
inline constexpr uint32_t kReprobePauseMs = 100;

class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    // Over the record of the running Agent; `clock` null: the monotonic
    // clock, `pause` null: a real sleep (tests hand in their own).
    explicit AgentManagerImpl(const Scoped<AgentServer>& server, PolicyClock clock = nullptr,
                              PolicyPause pause = nullptr);
    // Over any channel to the Agent (tests), with the policies' clock and
    // the machine's pauses.
    explicit AgentManagerImpl(const Scoped<RequestChannel>& channel, PolicyClock clock = nullptr,
                              PolicyPause pause = nullptr);
    ~AgentManagerImpl() override;

    // AgentManager
    void Start() override;
    void Stop() override;
    void RefreshGameList() override;
    void UpdateAgent() override;
    void UpdateGame(const std::string& uid, bool exclusive) override;
    void CancelUpdate(const std::string& uid) override;
    void StopUpdate(const std::string& uid) override;
    void LaunchGame(const std::string& uid) override;
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
    void StartBackgroundDownload(const std::string& uid, bool background) override;
    void CancelBackgroundDownload(const std::string& uid) override;
    void StopBackgroundDownload(const std::string& uid) override;
    void RefreshVersion(const std::string& uid) override;
    void UninstallGame(const std::string& uid) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void CancelAllOperations(const std::string& uid) override;
    void SetInstallParameters(const std::string& uid, const ParsedData& parameters) override;
    void SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) override;
    void SetBetaOptIn(bool optIn) override;
    void SetRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                 const std::string& primaryLocaleHint, const std::string& patchRegionHint,
                                 const std::string& installDirectory, const std::string& uid) override;
    void SetRegisterData(const std::string& uid, const std::string& text) override;
    bool AddInstallContext(InstallContext* context) override;
    void RemoveInstallContext(InstallContext* context) override;
    void InstallGame(const std::string& uid, const std::string& patchUrl, const std::string& product,
                     const std::string& dataset, const std::string& extra, InstallType installType) override;
    Scoped<GameResource> GetGameResource(const std::string& uid) override;
    Scoped<GameResource> FindGameResource(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetAgentSession() override;
    std::string GetAgentUserId() override;
    void SetAgentOnlyMode(bool agentOnly) override;
    void SendSimpleRequest(const std::string& path, const std::string& body,
                           const boost::function<void(int)>& callback) override;
    void TrackGames(const std::vector<std::string>& uids) override;
    void CheckGamesReady() override;
    void MarkGameReady(const std::string& uid) override;

    // The register-data text of SetRegisterInstructions: "instructions_patch_url",
    // then the other members that are not empty, every value an escaped
    // JSON string.  The install directory is taken whole, with backslashes
    // turned into slashes and one trailing slash removed.
    static std::string MakeRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                                const std::string& primaryLocaleHint,
                                                const std::string& patchRegionHint,
                                                const std::string& installDirectory);
    // Policy thread: the game's operation of type T, made (start true) when
    // missing.  T is one of the operation classes of the game resource's
    // factory.
    template <typename T>
    Scoped<T> GetOperation(const std::string& uid);
    // Policy thread: GetGameResource, then its install-parameter reader.
    void ForwardInstallParameters(const std::string& uid, const ParsedData& parameters);
    // The Agent-update operation, empty before the first UpdateAgent.
    Scoped<Operation> GetAgentUpdateOperation() const { return m_agentUpdate; }

    // Stops and joins the thread; no effect on the server.
    void StopThread();
    // One pass of the policy thread's loop on the calling thread, which
    // counts as the policy thread meanwhile: the posted commands, then the
    // due policies.  For a harness that drives a manager it never started,
    // on its own clock; never while the thread runs.
    void RunPass();
    // Queues a command for the policy thread and wakes it; any thread.
    void PostCommand(const boost::function<void()>& command);
    // Policy thread: makes the named policy due unless it ran within `ms`,
    // waking the thread when it did.
    void TriggerPolicy(const PolicyKey& key, uint32_t ms);
    void RefreshGameListNow(uint32_t ms);
    // Policy thread: the per-game support of the commands.  Both cancels
    // spare "corvane".
    void CancelAllGames();
    void CancelBackgroundDownloads(AgentOpType type);
    bool SetGameStatusPath(const std::string& uid, const std::string& path);
    void ForwardLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info);
    // The result function of SetBetaOptIn.
    void OnBetaOptInResult(int code);
    // True on the running policy thread.
    bool IsPolicyThread() const;

    // The request machine (policy thread).
    void RunTarget(BaseMessage* message);
    bool ProcessStep(Scoped<BaseMessage>& message);
    void SendRequest(Scoped<BaseMessage>& message, Request& request, Response& response);
    void HandleHttpStatus(Scoped<BaseMessage>& message, Response& response);
    void ReportRetryExhausted(Scoped<BaseMessage>& message);
    void NotifyTarget(Scoped<BaseMessage>& message);

    // The uid's registered install context, or null; the contexts mutex is
    // held only for the lookup.
    InstallContext* FindInstallContext(const std::string& uid);

    const Scoped<PolicyHandler>& GetPolicyHandler() const { return m_policyHandler; }
    bool IsStopping() const { return m_stop.load(); }
    bool IsBetaOptInAccepted() const { return m_betaOptInAccepted.load(); }

    // AgentEvents
    void OnError(const AgentErrorData& error) override;
    void OnOperationMessage(const std::string& uid, int code) override;
    void OnErrorCleared(const std::string& uid, int previousCode) override;
    void OnInstallProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                           bool background) override;
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnNewVersion(const std::string& uid, const std::string& version) override;
    void OnInstallStarted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
    void OnDownloadStarted(const std::string& uid, bool newInstall) override;
    void OnInstallComplete(const std::string& uid, const std::string& version, bool newInstall) override;
    void OnInstallFailed(const std::string& uid, bool newInstall) override;
    void OnPlayable(const std::string& uid) override;
    void OnNotPlayable(const std::string& uid) override;
    void OnBackgroundDownloadStarted(const std::string& uid) override;
    void OnBackgroundDownloadComplete(const std::string& uid) override;
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
    void OnInstructionsRequired(const std::string& uid) override;
    void OnGameRemoved(const std::string& uid) override;
    void OnGameList(const std::vector<std::string>& uids) override;
    void OnGameReady(const std::string& uid) override;

protected:
    // The target of the games list policy that Start adds; empty adds none.
    virtual Scoped<BaseMessage> MakeGameListMessage();
    // Install contexts by uid (not owned).
    std::map<std::string, InstallContext*> m_installContexts;
    Kobrinth::Lock::Mutex m_contextsMutex;

private:
    // Bookkeeping of one run of one message (the bounds above).
    struct RunState {
        int32_t toggles = 0;
        int32_t unauthorized = 0;
        int32_t notFoundRestarts = 0;
        int32_t badReplies = 0;
        int32_t reprobes = 0;
        bool ended = false;
    };

    static int32_t ThreadEntry(void* self);
    void ThreadMain();
    void RunCommands();
    void RunDuePolicies();
    void Reprobe();
    void Pause(uint32_t ms);
    // The Agent's launch failed: error "agent" with the program's path, missing or not started.
    void ReportAgentNotStarted(const AgentLaunchException& error);
    void ReportLaunchError(Scoped<BaseMessage>& message, const AgentLaunchException& error);
    void GiveUpUnreachable(Scoped<BaseMessage>& message, const char* why);
    void GiveUpRefused(Scoped<BaseMessage>& message, uint32_t status, const char* why);
    void BadReply(Scoped<BaseMessage>& message, uint32_t status, const char* why);

    // The install command's start rule for the install operation.
    void StartInstall(const std::string& uid);
    // Agent version / session: re-probe, launch errors as OnError.
    void ReprobeForCaller();
    // The register step of SetRegisterInstructions and SetRegisterData.
    void RegisterStep(const std::string& uid, const std::string& text, bool includeUid);

    std::atomic<bool> m_stop{false};
    std::map<PolicyKey, Scoped<GameResource>> m_games;
    Kobrinth::Lock::Mutex m_gamesMutex;
    Scoped<AgentServer> m_server;  // empty for a manager over a bare channel
    Scoped<RequestChannel> m_channel;
    Scoped<PolicyHandler> m_policyHandler;
    Kobrinth::Thread::ThreadRecord* m_thread = nullptr;
    Scoped<Operation> m_agentUpdate;
    std::atomic<Kobrinth::Thread::ThreadRecord*> m_policyThread{nullptr};
    Kobrinth::Util::ThreadSafeQueue<boost::function<void()>> m_commands;
    std::deque<boost::function<void()>> m_runningCommands;
    bool m_trackingStarted = false;
    bool m_gamesReadyReported = false;
    std::map<std::string, bool> m_trackedGames;
    bool m_agentOnly = false;
    PolicyPause m_pause = nullptr;
    std::atomic<bool> m_betaOptInAccepted{false};

    // The step records of the request machine, reused by every step.
    Request m_request;
    Response m_response;
    ParsedData m_reply;
    RunState* m_run = nullptr;
};

}  // namespace Agent
