#pragma once
// Agent::GameResource: the client's record of one product known to the
// Agent (a game, the desktop application "corvane" included): its data
// holder, its status path, and the list of its operations, each with its
// own policy in the manager's policy handler.
//
// Everything here runs on the "Policy Handler Thread" except FindOperation,
// which other threads may call; the recursive mutex guards the operation
// list.  Nothing here blocks beyond that mutex or throws (beyond
// std::bad_alloc).
//
// This is the part the manager needs so far: the product's own status
// request, its version check and the operation factory come with the
// message and operation classes that they create.

#include <string>
#include <vector>

#include "agent/AgentOpType.h"
#include "agent/GameData.h"
#include "agent/Operation.h"
#include "agent/PolicyHandler.h"
#include "agent/PolicyKey.h"
#include "agent/Scoped.h"
#include "core/Lock.h"
#include "core/RefCounted.h"

namespace Agent {

class GameResource : public Kobrinth::Lock::RefCounted {
public:
    GameResource(const std::string& uid, const Scoped<PolicyHandler>& policyHandler, bool agentOnly);
    ~GameResource() override;

    // The first operation of that type, or empty.  Any thread.
    Scoped<Operation> FindOperation(AgentOpType type);
    // Takes a new operation into the list unless one of its type is there
    // (that one is answered instead): gives it the product's policy
    // handler and registers a policy named by its MakePolicyKey, with the
    // interval 4294967295 ms and a new OperationMessage as target, due at
    // once.
    Scoped<Operation> AddOperation(const Scoped<Operation>& operation);
    // The key of the product's data policy, "game data <uid>".
    const PolicyKey& GetGameDataKey();
    // True when the text differs from the status path (then stored).
    bool SetStatusPath(const std::string& path);
    const std::string& GetStatusPath() const { return statusPath; }
    // Set the product's installed / playable mark; true only when it
    // changed and is now true.
    bool MarkInstalled(bool installed);
    bool MarkPlayable(bool playable);
    // Cancel on every operation that cancel-all does not spare.
    void CancelAll();
    // Before an install/update (1) or a launch (3): cancel every background
    // download (7).  Other types: nothing.
    void CancelByType(AgentOpType type);
    // Replaces the install-form answers and makes the install operation, if
    // there is one, due.
    void SetLocalRequestInfo(const Scoped<LocalRequestInfo>& info);

    const std::string& GetUid() const { return uid; }
    bool IsAgentOnly() const { return agentOnly; }

    std::string uid;
    bool readyReportPending = true;
    std::string statusPath;
    Scoped<PolicyHandler> policyHandler;
    Scoped<GameData> gameData;
    bool agentOnly;

private:
    // A snapshot of the list, taken under the mutex.
    std::vector<Scoped<Operation>> Operations();

    Kobrinth::Lock::Mutex m_mutex;
    std::vector<Scoped<Operation>> m_operations;
};

}  // namespace Agent
