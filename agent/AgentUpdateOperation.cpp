/*
 * Sets up the install machine with a fixed uid and its own game data, with path and poll address
 * both "/agent".
 */
#include "agent/AgentUpdateOperation.h"

namespace Agent {

AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(kAgentUpdateUid, Scoped<GameData>(new GameData(kAgentUpdateUid)), false) {
    pollUri = "/agent";
}

AgentUpdateOperation::~AgentUpdateOperation() = default;

const char* AgentUpdateOperation::GetPath() {
    return "/agent";
}

uint32_t AgentUpdateOperation::GetPollInterval() {
    return kAgentUpdateIntervalMs;
}

}  // namespace Agent
