#pragma once
// Agent::UninstallOperation: removes a product through the Agent (DELETE
// "/game/<uid>") and follows the removal (GET the poll URI every second
// until "uninstall_complete" is true).  A 404 means the Agent does not know
// the product: its data is reset, the operation fails (phase 6) and error
// 2421 is reported.  Start restarts only a finished uninstall.
//
// Policy thread only (see agent/Operation.h).  Nothing here throws for what
// the Agent sends.

#include <string>

#include "agent/GameData.h"
#include "agent/Operation.h"
#include "agent/Scoped.h"

namespace Agent {

inline constexpr int32_t kUninstallUnknownProduct = 2421;

class UninstallOperation : public Operation {
public:
    // Kept by cancel-all.
    UninstallOperation(const std::string& uid, const Scoped<GameData>& gameData, bool start);
    ~UninstallOperation() override;

    // The operation type the game resource's factory makes this class for.
    static constexpr AgentOpType kType = OP_UNINSTALL;
    AgentOpType GetType() override { return kType; }
    const char* GetName() override;
    // "/game" (the request goes to the product's path below it).
    const char* GetPath() override;
    // Phase 6, the product's data reset; notify.
    int OnNotFound() override;
    void OnInitialReply(int status, ParsedData& reply) override;
    void OnProgressReply(int status, ParsedData& reply) override;
    // DELETE the product's path, no body.
    void BuildInitialRequest(Request& request) override;
    // Phase 6: OnError 2421; phase 5 with the product not installed:
    // OnGameRemoved.
    void Notify(AgentEvents& events) override;

    void Start();

    std::string productPath;
    Scoped<GameData> gameData;

private:
    void ResetGameData();
};

}  // namespace Agent
