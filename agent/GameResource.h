#pragma once
// Agent::GameResource: the client's record of one product known to the
// Agent (a game, the desktop application "corvane" included): its data
// holder, its status path, the list of its operations with the factory
// that makes them, and the two policies that keep the product current: the
// status request ("game data <uid>", every 60000 ms, target a
// GameMessage) and the hourly version check.  It also turns install
// parameters from the client into the install-form answers.
//
// Everything here runs on the "Policy Handler Thread" except FindOperation
// and IsInstalled, which other threads may call; the recursive mutex
// guards the operation list and the swap of the product's data record.
// Nothing here blocks beyond that mutex or throws (beyond std::bad_alloc).
//
// Ownership: the resource holds the policy handler, the handler holds the
// status policy whose message holds the resource again.  The manager clears
// the handler when it goes, which breaks that cycle.

#include <map>
#include <string>
#include <vector>

#include "agent/AgentOpType.h"
#include "agent/GameData.h"
#include "agent/LocalRequestInfo.h"
#include "agent/Operation.h"
#include "agent/ParsedData.h"
#include "agent/PolicyHandler.h"
#include "agent/PolicyKey.h"
#include "agent/Scoped.h"
#include "agent/ServerData.h"
#include "core/Lock.h"
#include "core/RefCounted.h"

namespace Agent {

inline constexpr uint32_t kGameDataIntervalMs = 60000;

// One (name, URI) pair of a status reply's "operations" list.
struct OperationLink {
    std::string name;
    std::string uri;
};

class GameResource : public Kobrinth::Lock::RefCounted {
public:
    // Unless agent only, registers the version check (due at once, then
    // hourly) and the status policy (due at once, then every 60000 ms).
    GameResource(const std::string& uid, const Scoped<PolicyHandler>& policyHandler, bool agentOnly);
    ~GameResource() override;

    // The operation type of a name of the Agent's "operations" lists
    // ("install"/"update" 1, "version" 2, ... anything else 0).
    static AgentOpType OperationTypeFromName(const std::string& name);

    // The first operation of that type, or empty.  Any thread.
    Scoped<Operation> FindOperation(AgentOpType type);
    // The operation of that type, made by the factory when there is none:
    // it gets the product's policy handler and a policy named by its
    // MakePolicyKey (4294967295 ms, due at once, target a new
    // OperationMessage).  Types the client does not follow (0, 4, 8, 9 and
    // anything outside 1..11) give an ignored operation, kept once per
    // `name` (the type's number when no name is given); it is finished,
    // sends nothing and gets no policy.
    Scoped<Operation> GetOrCreateOperation(AgentOpType type, bool start, const std::string& name = std::string());
    // Takes a new operation into the list unless one of its type is there
    // (that one is answered instead), registered as above.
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
    // Whether the product's data says it is installed.  Any thread.
    bool IsInstalled();
    // Whether a reply of the Agent has been applied to the product's data.  Any thread.
    bool IsLoaded();
    // Replaces the product's data record (under the mutex, so that
    // IsInstalled never reads a record being released).
    void ReplaceServerData(const Scoped<ServerData>& server);
    // A status reply, read into the record of a scratch `data`: takes that
    // record as the product's when it differs, then gives every listed
    // operation the listed URI (making the operation, not started, when
    // missing).  True when anything changed.  Agent only: false, nothing
    // changes.
    bool UpdateOperations(const Scoped<GameData>& data, const std::vector<OperationLink>& operations);
    // Cancel on every operation that cancel-all does not spare (all but the
    // install and register operations).
    void CancelAll();
    // Before an install/update (1) or a launch (3): cancel every background
    // download (7).  Other types: nothing.
    void CancelByType(AgentOpType type);
    // Replaces the install-form answers (with a copy of `info`), gets or
    // makes the install operation and makes it due.
    void SetLocalRequestInfo(const Scoped<LocalRequestInfo>& info);
    // Reads install parameters into the install-form answers; makes the
    // install operation due when an answer that the Agent must hear
    // changed, or nothing changed and "force_interrupt" is true.
    void ParseInstallParameters(const ParsedData& parameters);

    const std::string& GetUid() const { return uid; }
    bool IsAgentOnly() const { return agentOnly; }

    std::string uid;
    bool readyReportPending = true;
    std::string statusPath;
    Scoped<PolicyHandler> policyHandler;
    Scoped<GameData> gameData;
    bool agentOnly;

private:
    // The factory: a new operation of the type (an ignored one for types
    // the client does not follow).
    Scoped<Operation> CreateOperation(AgentOpType type, bool start);
    // Registers a new operation's policy.
    void RegisterPolicy(const Scoped<Operation>& operation);
    // A snapshot of the list, taken under the mutex.
    std::vector<Scoped<Operation>> Operations();

    Kobrinth::Lock::Mutex m_mutex;
    std::vector<Scoped<Operation>> m_operations;
    // Operations the client ignores, by the name the Agent lists them under.
    std::map<std::string, Scoped<Operation>> m_ignored;
};

}  // namespace Agent
