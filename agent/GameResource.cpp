/*
 * Keeps one product's data and operations in step with the Agent and with the client's install
 * answers. The constructor registers the recurring policies; status replies then come in through
 * UpdateOperations, which swaps the data record and passes poll URIs to operations found or made
 * by GetOrCreateOperation. Install answers come in through SetLocalRequestInfo or
 * ParseInstallParameters, which make the install operation due. The operation list is touched
 * under a recursive mutex, because the methods that add to it call FindOperation while holding it.
 */
#include "agent/GameResource.h"

#include <algorithm>
#include <mutex>

#include "agent/BackfillOperation.h"
#include "agent/CreateShortcutOperation.h"
#include "agent/DeleteInstallResourceOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/GameMessage.h"
#include "agent/IgnoredOperation.h"
#include "agent/InstallOperation.h"
#include "agent/JsonTryGet.h"
#include "agent/OperationHelpers.h"
#include "agent/OperationMessage.h"
#include "agent/Policy.h"
#include "agent/RegisterOperation.h"
#include "agent/UninstallOperation.h"
#include "agent/VersionOperation.h"

namespace Agent {

using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;

namespace {

// Must agree with CreateOperation: a type accepted here without a case there would get an ignored
// operation, which reports type 0, so FindOperation would miss it and each request would append
// another.
bool IsFollowedType(AgentOpType type) {
    switch (type) {
        case OP_UPDATE:
        case OP_VERSION:
        case OP_EXECUTE:
        case OP_UNINSTALL:
        case OP_DELINSTALLRES:
        case OP_BACKFILL:
        case OP_REGISTER:
        case OP_CREATESHORTCUT: return true;
        default: return false;
    }
}

// Reads one text answer; true when the member was there and changed it.
bool ReadText(const json::Object& object, const char* name, std::string& field) {
    std::string value;
    return JsonTryGet<std::string>(object, name, value) && AssignIfChanged(field, value);
}

// Sending the value already held returns false, so a repeated answer does not count as a change.
bool ReadFlag(const json::Object& object, const char* name, bool& field) {
    bool value = false;
    return JsonTryGet<bool>(object, name, value) && AssignIfChanged(field, value);
}

}  // namespace

GameResource::GameResource(const std::string& uidIn, const Scoped<PolicyHandler>& handler, bool agentOnlyIn)
    : uid(uidIn),
      statusPath("/game/" + EncodePathSegment(uidIn)),
      policyHandler(handler),
      gameData(new GameData(uidIn)),
      agentOnly(agentOnlyIn) {
    // An agent-only resource starts with no operations and no policies, and UpdateOperations
    // leaves it alone too.
    if (agentOnly)
        return;
    Scoped<Operation> version = GetOrCreateOperation(OP_VERSION, true);
    // RegisterPolicy gave the policy kNoPeriodMs; the version check has to repeat, so its own
    // interval replaces that.
    version->SetPolicyInterval(version->GetPollInterval());
    version->TriggerPolicy();
    if (policyHandler) {
        // The message holds this resource: the first handle is taken here,
        // before the constructor returns, and the manager takes the next.
        Scoped<BaseMessage> message(new GameMessage(Scoped<GameResource>(this)));
        policyHandler->Add(GetGameDataKey(),
                           Scoped<Policy>(new Policy(message, kGameDataIntervalMs, policyHandler->GetClock())));
    }
}

GameResource::~GameResource() = default;

// The match is exact. "install" and "update" share one type, so a reply listing both reaches a
// single operation, and the later URI is applied last. OP_REGISTER has no name here, so a status
// list never creates that operation.
AgentOpType GameResource::OperationTypeFromName(const std::string& name) {
    static const struct {
        const char* name;
        AgentOpType type;
    } kTable[] = {
        {"install", OP_UPDATE},
        {"update", OP_UPDATE},
        {"version", OP_VERSION},
        {"gamesession", OP_EXECUTE},
        {"repair", OP_REPAIR},
        {"uninstall", OP_UNINSTALL},
        {"delinstallres", OP_DELINSTALLRES},
        {"backfill", OP_BACKFILL},
        {"move", OP_MOVE},
        {"modify", OP_MODIFY},
        {"createshortcut", OP_CREATESHORTCUT},
    };
    for (const auto& entry : kTable) {
        if (name == entry.name)
            return entry.type;
    }
    return OP_IGNORED;
}

// Operations that need product data get the `gameData` holder rather than the records inside it,
// which are replaced over time.
Scoped<Operation> GameResource::CreateOperation(AgentOpType type, bool start) {
    switch (type) {
        case OP_UPDATE: return Scoped<Operation>(new InstallOperation(uid, gameData, start));
        case OP_VERSION: return Scoped<Operation>(new VersionOperation(uid, gameData, start));
        case OP_EXECUTE: return Scoped<Operation>(new ExecuteOperation(uid, start));
        case OP_UNINSTALL: return Scoped<Operation>(new UninstallOperation(uid, gameData, start));
        case OP_DELINSTALLRES: return Scoped<Operation>(new DeleteInstallResourceOperation(uid, start));
        case OP_BACKFILL: return Scoped<Operation>(new BackfillOperation(uid, gameData, start));
        case OP_REGISTER: return Scoped<Operation>(new RegisterOperation(uid, gameData));
        case OP_CREATESHORTCUT: return Scoped<Operation>(new CreateShortcutOperation(uid, start));
        default: return Scoped<Operation>(new IgnoredOperation(uid));
    }
}

// The returned handle keeps the operation alive after the mutex is released.
Scoped<Operation> GameResource::FindOperation(AgentOpType type) {
    Guard guard(m_mutex);
    for (const Scoped<Operation>& operation : m_operations) {
        if (operation->GetType() == type)
            return operation;
    }
    return Scoped<Operation>();
}

Scoped<Operation> GameResource::GetOrCreateOperation(AgentOpType type, bool start, const std::string& name) {
    Guard guard(m_mutex);
    if (!IsFollowedType(type)) {
        // An ignored operation reports type 0 whatever it was made for, so
        // the list cannot find it again: keep one per name, or every status
        // reply that lists it would add one more.
        const std::string key = name.empty() ? std::to_string(static_cast<int32_t>(type)) : name;
        Scoped<Operation>& slot = m_ignored[key];
        if (!slot)
            slot = CreateOperation(type, start);
        return slot;
    }
    // The search and the insertion share one lock, so two callers cannot both add the type.
    // `start` matters only for a new operation; an existing one is returned as it is.
    if (Scoped<Operation> existing = FindOperation(type))
        return existing;
    Scoped<Operation> operation = CreateOperation(type, start);
    m_operations.push_back(operation);
    RegisterPolicy(operation);
    return operation;
}

Scoped<Operation> GameResource::AddOperation(const Scoped<Operation>& operation) {
    if (!operation)
        return operation;
    Guard guard(m_mutex);
    // Callers must go on with the returned handle: when the type is already present, the operation
    // passed in is neither stored nor registered.
    if (Scoped<Operation> existing = FindOperation(operation->GetType()))
        return existing;
    m_operations.push_back(operation);
    RegisterPolicy(operation);
    return operation;
}

void GameResource::RegisterPolicy(const Scoped<Operation>& operation) {
    operation->SetPolicyHandler(policyHandler);
    if (!policyHandler)
        return;
    Scoped<BaseMessage> message(new OperationMessage(operation));
    policyHandler->Add(operation->MakePolicyKey(),
                       Scoped<Policy>(new Policy(message, kNoPeriodMs, policyHandler->GetClock())));
}

const PolicyKey& GameResource::GetGameDataKey() {
    if (!gameData)
        gameData = new GameData(uid);
    return gameData->key;
}

bool GameResource::SetStatusPath(const std::string& path) {
    // GameMessage asks for the path again whenever its GetPath is called, so a new one needs no
    // new policy.
    if (path == statusPath)
        return false;
    statusPath = path;
    return true;
}

bool GameResource::MarkInstalled(bool installed) {
    Guard guard(m_mutex);  // IsInstalled may read it from another thread
    // The setter runs first, so the value is stored in either case: false to true answers true,
    // true to false is stored but answers false.
    return gameData->SetInstalled(installed) && installed;
}

bool GameResource::MarkPlayable(bool playable) {
    Guard guard(m_mutex);
    return gameData->SetPlayable(playable) && playable;
}

bool GameResource::IsInstalled() {
    Guard guard(m_mutex);
    return gameData->server->installed;
}

bool GameResource::IsLoaded() {
    Guard guard(m_mutex);
    return gameData->server->loaded;
}

// `server` must not be null, since the other methods read the held record without a test.
void GameResource::ReplaceServerData(const Scoped<ServerData>& server) {
    Guard guard(m_mutex);
    gameData->server = server;
}

bool GameResource::UpdateOperations(const Scoped<GameData>& data, const std::vector<OperationLink>& operations) {
    if (agentOnly)
        return false;
    bool changed = false;
    if (data) {
        Guard guard(m_mutex);
        changed = gameData->UpdateServerData(data->server);
    }
    // The mutex is free again here; GetOrCreateOperation takes it for each link.
    for (const OperationLink& link : operations) {
        // Not started by the client: the operation's first run follows the
        // Agent's URI.
        Scoped<Operation> operation = GetOrCreateOperation(OperationTypeFromName(link.name), false, link.name);
        // A URI that is already set, or that SetPollUri turns down, does not count as a change.
        if (operation->GetPollUri() != link.uri && operation->SetPollUri(link.uri))
            changed = true;
    }
    return changed;
}

std::vector<Scoped<Operation>> GameResource::Operations() {
    Guard guard(m_mutex);
    return m_operations;
}

void GameResource::CancelAll() {
    // Cancel runs on a snapshot without the mutex held, so changes to the list meanwhile cannot
    // disturb the loop.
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
    // A new record is put in place instead of overwriting the old one, so later edits to `info`
    // have no effect here. A null `info` keeps the present answers, yet the install operation
    // still becomes due.
    if (info)
        gameData->request = new LocalRequestInfo(*info);
    GetOrCreateOperation(OP_UPDATE, true)->TriggerPolicy();
}

// `restart` means the install operation must run again, `other` that an answer changed which by
// itself need not cause that. The eula and the authentication key set only `restart`, the
// expansion level only `other`, and the remaining answers set both.
void GameResource::ParseInstallParameters(const ParsedData& parameters) {
    const json::Object& in = parameters.object;
    LocalRequestInfo& answers = *gameData->request;
    bool restart = false;
    bool other = false;
    auto both = [&](bool changed) {
        if (changed)
            restart = other = true;
    };

    both(ReadText(in, "game_dir", answers.game_dir));
    if (ReadFlag(in, "eula", answers.eula))
        restart = true;
    int level = 0;
    if (JsonTryGet<int>(in, "expansionLevel", level) && AssignIfChanged(answers.expansion_level, int32_t{level}))
        other = true;
    if (ReadText(in, "authentication_key", answers.authentication_key))
        restart = true;
    both(ReadText(in, "primary_language", answers.primary_language));
    std::string language;
    // A language already in the list is not added twice and counts as no change.
    if (JsonTryGet<std::string>(in, "add_language", language) &&
        std::find(answers.languages.begin(), answers.languages.end(), language) == answers.languages.end()) {
        answers.languages.push_back(language);
        both(true);
    }
    if (JsonTryGet<std::string>(in, "remove_language", language)) {
        // std::remove moves the kept entries to the front and returns their new end, so erase
        // drops every copy: removing "b" from {a, b, c} leaves {a, c}. As this follows the
        // addition, a language named in both members ends up absent.
        auto end = std::remove(answers.languages.begin(), answers.languages.end(), language);
        if (end != answers.languages.end()) {
            answers.languages.erase(end, answers.languages.end());
            both(true);
        }
    }
    both(ReadText(in, "selected_locale", answers.selected_locale));
    both(ReadText(in, "selected_locale_audio", answers.selected_locale_audio));
    both(ReadText(in, "shortcut", answers.shortcut));
    std::string media;
    // When both media members are present, "tome_path" wins and "tome_torrent" is not read.
    if (JsonTryGet<std::string>(in, "tome_path", media)) {
        bool changed = AssignIfChanged(answers.media_path, media);
        // The assignment stands left of || so that it runs even when the path has already changed;
        // the other way round, the source could keep its old value.
        changed = AssignIfChanged(answers.install_source, Disk) || changed;
        both(changed);
    } else if (JsonTryGet<std::string>(in, "tome_torrent", media)) {
        bool changed = AssignIfChanged(answers.media_path, media);
        changed = AssignIfChanged(answers.install_source, Torrent) || changed;
        both(changed);
    }
    both(ReadFlag(in, "finalized", answers.finalized));

    bool force = false;
    // "force_interrupt" is read only if no answer changed. With a new expansion level alone,
    // `other` is true and `restart` false, so nothing becomes due even if the member is true.
    if (!restart && !other)
        JsonTryGet<bool>(in, "force_interrupt", force);
    if (restart || (!other && force))
        GetOrCreateOperation(OP_UPDATE, true)->TriggerPolicy();
}

}  // namespace Agent
