#pragma once
// Agent::ExecuteOperation: has the Agent launch a product (POST
// "/gamesession"), then watches the product's processes (GET the poll URI
// every 5000 ms) until none is left.  Launch requests wait in a queue,
// oldest first, and leave it only when the Agent accepts one with 200; a
// further launch goes out at the policy's next due run.
//
// Policy thread only (see agent/Operation.h).  Nothing here throws for what
// the Agent sends.

#include <deque>
#include <string>
#include <vector>

#include "agent/GameSession.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

inline constexpr uint32_t kSessionWatchMs = 5000;

class ExecuteOperation : public Operation {
public:
    // Kept by cancel-all.
    ExecuteOperation(const std::string& uid, bool start);
    ~ExecuteOperation() override;

    // The operation type the game resource's factory makes this class for.
    static constexpr AgentOpType kType = OP_EXECUTE;
    AgentOpType GetType() override { return kType; }
    const char* GetName() override;
    const char* GetPath() override;
    // The watch ends: no sessions, finished, notify.
    int OnNotFound() override;
    void OnInitialReply(int status, ParsedData& reply) override;
    void OnPollReply(int status, ParsedData& reply) override;
    void OnProgressReply(int status, ParsedData& reply) override;
    // POST "/gamesession" for the oldest pending launch: "uid", then
    // "launch_arguments" only when it has arguments and "run64bit" only when
    // set.  No pending launch: nothing is sent.
    void BuildInitialRequest(Request& request) override;
    // Status 1 while not finished, 0 when finished.
    void Notify(AgentEvents& events) override;

    void QueueLaunch(const std::vector<std::string>& arguments, bool run64bit);
    // With launches pending: phase 0 and triggered; otherwise nothing.
    void LaunchNext();

    std::vector<Scoped<GameSession>> runningSessions;
    std::deque<Scoped<GameSession>> pendingLaunches;

private:
    // Every member of the reply that reads as a session with a pid above 0,
    // in order.
    void ReadSessions(const ParsedData& reply);
};

}  // namespace Agent
