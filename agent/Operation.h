#pragma once
// Agent::Operation: a long-running piece of work the Agent does for one
// product (install, version check, launch, ...), followed by the client as
// a small machine of phases.  Every step is one request to the Agent and
// the handling of its reply, run by the operation's own policy, whose
// target is an Agent::OperationMessage wrapping the operation.
//
// All operations run on the "Policy Handler Thread"; commands from other
// threads reach them through the manager's command queue.  The operation
// holds no lock of its own; only the reference count is atomic.  Nothing
// here throws for what the Agent sends.

#include <cstdint>
#include <string>

#include "agent/AgentOpType.h"
#include "agent/BaseMessage.h"  // the message states the phase handlers answer
#include "agent/ParsedData.h"
#include "agent/PolicyHandler.h"
#include "agent/PolicyKey.h"
#include "agent/Scoped.h"
#include "agent/Transport.h"
#include "core/RefCounted.h"

namespace Agent {

class AgentEvents;

// Stable values.
enum OperationPhase : int32_t {
    PHASE_INITIAL = 0,
    PHASE_POLL = 1,
    PHASE_ANSWERS = 2,
    PHASE_PROGRESS = 3,
    PHASE_FINISHED = 5,
    PHASE_FAILED = 6,  // the uninstall operation only
    PHASE_CANCEL = 7,
};

// Result flags of the last reply.
enum OperationResult : uint32_t {
    RESULT_GAME_DATA = 1,  // the game's data changed
    RESULT_PROGRESS = 2,   // progress changed, or a result arrived
    RESULT_PLAYABLE = 4,   // install: "playable" changed; version: a new version exists
    RESULT_ANSWERS = 8,    // install: the Agent accepted the install-form answers
    RESULT_REPORT = 16,    // something to report although no data changed
};

class Operation : public Kobrinth::Lock::RefCounted {
public:
    // Phase 0 when `start`, else 1 (the Agent already runs the operation).
    Operation(const std::string& uid, bool start, bool keptByCancelAll);
    ~Operation() override;

    virtual AgentOpType GetType();
    virtual const char* GetName() = 0;
    // The path of the phase-0 request.
    virtual const char* GetPath() = 0;
    // A 404 answered a request: phase 0; the run starts over (message state 0).
    virtual int OnNotFound();
    // A 2xx reply carried an Agent error code; true when the operation dealt
    // with it and nothing is reported.  False.
    virtual bool OnRequestError(AgentEvents& events, ParsedData& reply, int code);
    virtual void OnInitialReply(int status, ParsedData& reply);
    virtual void OnPollReply(int status, ParsedData& reply);
    virtual void OnAnswersReply(int status, ParsedData& reply);
    virtual void OnProgressReply(int status, ParsedData& reply);
    // Poll interval, finished, result flags 16.
    virtual void OnCancelReply(int status, ParsedData& reply);
    // The Agent cannot be reached or started: poll interval, finished; true.
    virtual bool Finish();
    // POST GetPath() with {"uid": uid}.
    virtual void BuildInitialRequest(Request& request);
    virtual void BuildPollRequest(Request& request);
    virtual void BuildAnswersRequest(Request& request);
    // GET on the path rule.
    virtual void BuildProgressRequest(Request& request);
    // DELETE on the path rule.
    virtual void BuildCancelRequest(Request& request);
    // Message state at the start of a run: 6 when finished, else 1.
    virtual int InitialState();
    virtual void Notify(AgentEvents& events) = 0;
    // A user's cancel: marks it, then Cancel.
    virtual void RequestCancel();
    // Phase 7 and true, unless finished (false, nothing changes).
    virtual bool Cancel();
    // 400/405: true for the first two refusals in the operation's life; the
    // third sets the poll interval and finishes (false).
    virtual bool ShouldRetry();
    virtual void SetFinished();
    // The interval set when the operation finishes or gives up.
    virtual uint32_t GetPollInterval();

    // By phase: the builder of that phase; other phases build nothing.
    void BuildRequest(Request& request);
    // Clears the flags, runs the phase's reply handler; message state 5
    // (notify) when a flag is set, else 6 (done).
    int HandleReply(int status, ParsedData& reply);
    // The error path of a 2xx error reply: OnRequestError, else OnError
    // with the uid as target (2600: "error_message" trimmed into the
    // details), then finished.
    void HandleErrorReply(AgentEvents& events, ParsedData& reply);
    // "<uid> <name>", built once.
    const PolicyKey& MakePolicyKey();

    // Takes a path the Agent handed out (a "response_uri", a URI of the
    // game's "operations").  Only a path on the Agent is taken
    // (IsAgentPath); anything else is logged as a malformed reply, the old
    // poll URI is kept and the answer is false.
    bool SetPollUri(const std::string& uri);
    const std::string& GetPollUri() const { return pollUri; }
    // The path rule of the builders: phase 0 GetPath, else the poll URI.
    std::string PhasePath();
    bool IsFinished() const { return phase == PHASE_FINISHED; }
    // Interval / trigger of the operation's own policy (nothing without a
    // policy handler).
    void SetPolicyInterval(uint32_t ms);
    void TriggerPolicy();
    // Asked to run again: in its initial phase nothing changes; a finished
    // one goes back to its initial phase and, like one in a later phase, has
    // its policy triggered at once.
    void RunAgain();
    void SetPolicyHandler(const Scoped<PolicyHandler>& handler) { policyHandler = handler; }

    std::string pollUri;
    int32_t phase;
    std::string uid;
    std::string body;
    uint32_t resultFlags = 0;
    bool keptByCancelAll;
    bool userCancel = false;
    int32_t retryCount = 0;
    int32_t retryLimit = 1;
    Scoped<PolicyHandler> policyHandler;
    PolicyKey policyKey;

private:
    bool m_keyMade = false;
};

}  // namespace Agent
