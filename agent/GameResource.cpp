#include "agent/GameResource.h"

#include <mutex>

#include "agent/OperationMessage.h"
#include "agent/Policy.h"

namespace Agent {

using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;

GameResource::GameResource(const std::string& uidIn, const Scoped<PolicyHandler>& handler, bool agentOnlyIn)
    : uid(uidIn), statusPath("/game/" + uidIn), policyHandler(handler), gameData(new GameData(uidIn)),
      agentOnly(agentOnlyIn) {}

GameResource::~GameResource() = default;

Scoped<Operation> GameResource::FindOperation(AgentOpType type) {
    Guard guard(m_mutex);
    for (const Scoped<Operation>& operation : m_operations) {
        if (operation->GetType() == type)
            return operation;
    }
    return Scoped<Operation>();
}

Scoped<Operation> GameResource::AddOperation(const Scoped<Operation>& operation) {
    if (!operation)
        return operation;
    Guard guard(m_mutex);
    if (Scoped<Operation> existing = FindOperation(operation->GetType()))
        return existing;
    operation->SetPolicyHandler(policyHandler);
    m_operations.push_back(operation);
    if (policyHandler) {
        Scoped<BaseMessage> message(new OperationMessage(operation));
        policyHandler->Add(operation->MakePolicyKey(),
                           Scoped<Policy>(new Policy(message, kNoPeriodMs, policyHandler->GetClock())));
    }
    return operation;
}

const PolicyKey& GameResource::GetGameDataKey() {
    if (!gameData)
        gameData = new GameData(uid);
    return gameData->key;
}

bool GameResource::SetStatusPath(const std::string& path) {
    if (path == statusPath)
        return false;
    statusPath = path;
    return true;
}

bool GameResource::MarkInstalled(bool installed) {
    return gameData->SetInstalled(installed) && installed;
}

bool GameResource::MarkPlayable(bool playable) {
    return gameData->SetPlayable(playable) && playable;
}

std::vector<Scoped<Operation>> GameResource::Operations() {
    Guard guard(m_mutex);
    return m_operations;
}

void GameResource::CancelAll() {
    for (const Scoped<Operation>& operation : Operations()) {
        if (!operation->keptByCancelAll)
            operation->Cancel();
    }
}

void GameResource::CancelByType(AgentOpType type) {
    if (type != OP_UPDATE && type != OP_EXECUTE)
        return;
    for (const Scoped<Operation>& operation : Operations()) {
        if (operation->GetType() == OP_BACKFILL)
            operation->Cancel();
    }
}

void GameResource::SetLocalRequestInfo(const Scoped<LocalRequestInfo>& info) {
    if (info)
        gameData->request = info;
    if (Scoped<Operation> install = FindOperation(OP_UPDATE))
        install->TriggerPolicy();
}

}  // namespace Agent
