#pragma once
// Agent::BackfillOperation: starts, resumes and follows the background
// download of the rest of a playable product.  POST "/backfill" with the
// uid and the background flag (or, after a progress reply that carried an
// error, POST the poll URI with {"paused": false} to resume), then GET the
// poll URI every 500 ms.  "state" 1100 ends a pass (the next run starts a
// new one); 1009 and 1200 end it until Start.
//
// Policy thread only (see agent/Operation.h).  Nothing here throws for what
// the Agent sends.

#include <cstdint>
#include <string>

#include "agent/GameData.h"
#include "agent/InstallProgressInfo.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

class BackfillOperation : public Operation {
public:
    // Kept by cancel-all.
    BackfillOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start);
    ~BackfillOperation() override;

    // The operation type the game resource's factory makes this class for.
    static constexpr AgentOpType kType = OP_BACKFILL;
    AgentOpType GetType() override { return kType; }
    const char* GetName() override;
    const char* GetPath() override;
    // Finished, status 0 and the progress reported; false (also reported by
    // the message).
    bool OnRequestError(AgentEvents& events, ParsedData& reply, int code) override;
    void OnInitialReply(int status, ParsedData& reply) override;
    void OnProgressReply(int status, ParsedData& reply) override;
    void BuildInitialRequest(Request& request) override;
    // 6 for a product that is not installed; a finished one starts over.
    int InitialState() override;
    void Notify(AgentEvents& events) override;
    // Phase 5, the progress's previous error cleared, the poll interval set.
    void SetFinished() override;

    // Clears the user's cancel and keeps the flag; outside phase 0 the policy
    // is triggered (a finished download first goes back to phase 0).
    void Start(bool background);

    Scoped<GameData> gameData;
    Scoped<InstallProgressInfo> progress;
    bool backgroundDownload = true;
    int32_t reportedStatus = OPERATION_NOT_RUNNING;
};

}  // namespace Agent
