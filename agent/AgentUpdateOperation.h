#pragma once
// Agent::AgentUpdateOperation: the install machine pointed at the Agent's
// own update.  It starts polling (phase 1) GET "/agent": the Agent's status
// reply doubles as the progress of its update, followed every 500 ms until
// "state" 1004 or 1200.  Once finished it stays finished: its five-minute
// policy runs end at once.  Runs under the uid "kobrinth_update_agent" with
// game data of its own (never installed, so every run is a new install).
//
// Policy thread only; see agent/InstallOperation.h.

#include "agent/InstallOperation.h"

namespace Agent {

inline constexpr const char* kAgentUpdateUid = "kobrinth_update_agent";
inline constexpr uint32_t kAgentUpdateIntervalMs = 300000;

class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();
    ~AgentUpdateOperation() override;

    // "/agent".
    const char* GetPath() override;
    // 300000 ms.
    uint32_t GetPollInterval() override;
};

}  // namespace Agent
