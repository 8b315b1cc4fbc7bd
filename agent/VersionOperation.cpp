/*
 * Runs a repeating version check: InitialState decides whether the product qualifies, the first
 * 200 reply switches to fast polling, and the completed progress reply is compared with the stored
 * record and then merged into it. Flags collected on the way tell Notify which events to send.
 * Finishing restores the slow interval, and the next run begins again from the initial phase.
 */
#include "agent/VersionOperation.h"

#include "agent/AgentEvents.h"
#include "agent/InstallProgressInfo.h"
#include "agent/JsonTryGet.h"
#include "agent/OperationHelpers.h"
#include "agent/ReplyReaders.h"

namespace Agent {

namespace {
constexpr uint32_t kVersionPollMs = 200;
constexpr int kQuietVersionError = 2426;
}  // namespace

VersionOperation::VersionOperation(const std::string& uidIn, const Scoped<GameData>& gameDataIn, bool start)
    : Operation(uidIn, start, true), gameData(gameDataIn ? gameDataIn : Scoped<GameData>(new GameData(uidIn))) {}

VersionOperation::~VersionOperation() = default;

const char* VersionOperation::GetName() {
    return "Version";
}

const char* VersionOperation::GetPath() {
    return "/version";
}

// The check is finished before the code is looked at, so a quiet error ends this run just as a
// reported one does.
bool VersionOperation::OnRequestError(AgentEvents&, ParsedData&, int code) {
    SetFinished();
    if (code == kQuietVersionError)
        return true;
    SetPolicyInterval(GetPollInterval());
    return false;
}

void VersionOperation::OnInitialReply(int status, ParsedData& reply) {
    if (status != 200)
        return;
    phase = PHASE_PROGRESS;
    SetPolicyInterval(kVersionPollMs);
    ReadResponseUri(*this, reply);
}

void VersionOperation::OnProgressReply(int, ParsedData& reply) {
    int state = 0;
    if (!JsonTryGet<int>(reply.object, "state", state) || state != kProgressComplete)
        return;  // polled again
    // The flag needs an explicit false in the reply; a missing "playable" also leaves the variable
    // false but sets nothing.
    bool playable = false;
    if (JsonTryGet<bool>(reply.object, "playable", playable) && !playable)
        resultFlags |= RESULT_PLAYABLE;  // a new version exists
    bool needsRebase = false;
    JsonTryGet<bool>(reply.object, "needs_rebase", needsRebase);
    std::string localVersion;
    JsonTryGet<std::string>(reply.object, "local_version", localVersion);
    // This refers to the record that MergeServerData fills below, so the comparison has to come
    // first; after the merge the old values would be gone. For example, a stored `playable` of
    // true against a reply of false triggers the named policy.
    const ServerData& server = *gameData->server;
    if (server.playable != playable || server.local_version != localVersion || server.needs_rebase != needsRebase)
        TriggerNamedPolicy(*this, gameData->key);
    if (MergeServerData(reply.object, *gameData->server))
        resultFlags |= RESULT_GAME_DATA;
    SetFinished();
    SetPolicyInterval(GetPollInterval());
}

int VersionOperation::InitialState() {
    const ServerData& server = *gameData->server;
    if (!server.installed || server.update_method == Other)
        return MESSAGE_DONE;
    // A finished check is rewound here, while one still in progress keeps its phase.
    if (IsFinished())
        phase = PHASE_INITIAL;
    return MESSAGE_BUILD;
}

void VersionOperation::Notify(AgentEvents& events) {
    // The two flags are tested separately, so one run can send both events, the data before the
    // new version.
    if (resultFlags & RESULT_GAME_DATA)
        events.OnGameData(uid, gameData);
    if (resultFlags & RESULT_PLAYABLE)
        events.OnNewVersion(uid, gameData->server->current_version);
}

uint32_t VersionOperation::GetPollInterval() {
    return kVersionCheckIntervalMs;
}

void VersionOperation::Restart() {
    RunAgain();
}

}  // namespace Agent
