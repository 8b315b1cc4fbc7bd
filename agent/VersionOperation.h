#pragma once
// Agent::VersionOperation: asks the Agent whether an installed product has
// a newer version (POST "/version", then GET the poll URI every 200 ms
// until "state" 1004) and refreshes the product's data.  A finished check
// starts again on its next run: hourly, or at once through Restart.  Not
// run for products that are not installed or whose update method is
// `Other`.
//
// Policy thread only (see agent/Operation.h).  Nothing here throws for what
// the Agent sends.

#include <string>

#include "agent/GameData.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

inline constexpr uint32_t kVersionCheckIntervalMs = 3600000;

class VersionOperation : public Operation {
public:
    // Kept by cancel-all.
    VersionOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start);
    ~VersionOperation() override;

    // The operation type the game resource's factory makes this class for.
    static constexpr AgentOpType kType = OP_VERSION;
    AgentOpType GetType() override { return kType; }
    const char* GetName() override;
    const char* GetPath() override;
    // Finished; 2426 is taken quietly (true, interval kept), any other code
    // sets the hourly interval and is reported (false).
    bool OnRequestError(AgentEvents& events, ParsedData& reply, int code) override;
    void OnInitialReply(int status, ParsedData& reply) override;
    void OnProgressReply(int status, ParsedData& reply) override;
    int InitialState() override;
    // OnGameData (flag 1), OnNewVersion with the current version (flag 4).
    void Notify(AgentEvents& events) override;
    uint32_t GetPollInterval() override;

    // Phase 0: nothing; otherwise triggers (a finished check first goes back
    // to phase 0).
    void Restart();

    Scoped<GameData> gameData;
};

}  // namespace Agent
