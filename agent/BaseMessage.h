#pragma once
// Agent::BaseMessage: one exchange with the Agent, driven step by step by
// the request machine of the manager (AgentManagerImpl::RunTarget and
// ProcessStep) on the "Policy Handler Thread".  A message knows which
// request to build and what to do with the reply; the machine builds,
// sends, sorts the reply by status, parses it, tells the Agent's error
// replies from ordinary ones and lets the message report.
//
// Every operation runs on the policy thread only; nothing here locks.
// The base behaviour of each virtual operation is given beside it.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/ParsedData.h"
#include "agent/Transport.h"
#include "core/RefCounted.h"

namespace Agent {

class AgentEvents;

// Stable values.
enum MessageState : int32_t {
    MESSAGE_INITIAL = 0,   // not started; a policy run begins here
    MESSAGE_BUILD = 1,     // build the request and have the server record fill it
    MESSAGE_SEND = 2,      // send it and sort the reply by status
    MESSAGE_PARSE = 3,     // parse the reply body
    MESSAGE_DISPATCH = 4,  // route the parsed reply to the error or the response handler
    MESSAGE_NOTIFY = 5,    // report the results as events
    MESSAGE_DONE = 6,      // finished; the next step ends the run
    MESSAGE_FAILED = 7,    // failed without report; the next step moves to Done
};

// What NotifyTarget reports for a message.
enum CompletionKind : int32_t {
    COMPLETION_NONE = 0,
    COMPLETION_GAME_LIST = 1,  // the uid list goes out as AgentEvents::OnGameList
    COMPLETION_NOTIFY = 2,     // the message's own Notify reports
};

class BaseMessage : public Kobrinth::Lock::RefCounted {
public:
    BaseMessage() = default;
    ~BaseMessage() override;

    // "/".
    virtual const char* GetPath();
    // Method "GET", the path from GetPath, no body.  A request left without
    // a method is not sent: the run ends.
    virtual void BuildRequest(Request& request);
    // A 2xx reply that is not an Agent error: state Done.
    virtual void OnResponse(int status, ParsedData& reply);
    // A 2xx reply whose "error" is an Agent error code: raises OnError with
    // target "__system__", the code and the "error_details"; no state change.
    virtual void OnError(AgentEvents& events, ParsedData& reply);
    // COMPLETION_NONE.
    virtual int GetCompletionKind();
    // State Initial.
    virtual void Reset();
    // State Build.
    virtual void Start();
    // Reports what the reply changed.
    virtual void Notify(AgentEvents& events) = 0;
    // 404: state Failed.
    virtual void OnNotFound();
    // State Failed.
    virtual void Fail();
    // 400 or 405: may the same request go out again?  False.
    virtual bool ShouldRetry();
    virtual const char* GetText();
    // The Agent cannot be found, started or reached: state Failed; true when
    // the machine shall call Notify afterwards.  False.
    virtual bool OnLaunchError();
    virtual bool IsDone();
    // Called by the Done step.  Nothing.
    virtual void OnDone();
    // The uids of a game-list message (COMPLETION_GAME_LIST).  Empty.
    virtual std::vector<std::string> GetGameList();
    // A reply that went wrong (a status the machine does not handle, such as
    // 5xx, or a 2xx body that does not parse): should the machine send the
    // request again, a bounded number of times, and report when the bound is
    // reached?  False: the message fails quietly (periodic messages).
    virtual bool RetriesBadReply();
    // The machine gives up on the message after a bounded retry (the error
    // is already reported): state Done.
    virtual void OnGiveUp();

    MessageState state = MESSAGE_INITIAL;
    std::string text;
};

}  // namespace Agent
