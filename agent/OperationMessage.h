#pragma once
// Agent::OperationMessage: the request message of one operation, the
// target of the operation's policy.  It hands the request machine the
// request of the operation's current phase and routes every reply back to
// the operation.  Policy thread only.

#include "agent/BaseMessage.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

class OperationMessage : public BaseMessage {
public:
    // Holds the operation for the message's whole life.
    explicit OperationMessage(const Scoped<Operation>& operation);
    ~OperationMessage() override;

    const char* GetPath() override;
    void BuildRequest(Request& request) override;
    void OnResponse(int status, ParsedData& reply) override;
    void OnError(AgentEvents& events, ParsedData& reply) override;
    int GetCompletionKind() override;
    void Start() override;
    void Notify(AgentEvents& events) override;
    void OnNotFound() override;
    bool ShouldRetry() override;
    bool OnLaunchError() override;
    // Only the operation's first request (phase 0) is retried after a 5xx or
    // an unreadable 2xx, so a started operation never stalls unseen.
    bool RetriesBadReply() override;
    // State Done, and the operation finishes.
    void OnGiveUp() override;

    Scoped<Operation> operation;

private:
    std::string m_path;
};

}  // namespace Agent
