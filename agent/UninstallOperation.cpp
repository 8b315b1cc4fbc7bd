/*
 * Drives a product's removal as a small phase machine: a DELETE starts it, the first reply either
 * supplies a URI to poll or ends it, and progress replies are read until one reports completion.
 * The reply handlers only change the phase, the result flags and the shared game data; Notify
 * later turns that state into events.
 */
#include "agent/UninstallOperation.h"

#include "agent/AgentEvents.h"
#include "agent/BaseMessage.h"
#include "agent/JsonTryGet.h"
#include "agent/OperationHelpers.h"

namespace Agent {

namespace {
constexpr uint32_t kUninstallPollMs = 1000;
}  // namespace

// A null `gameDataIn` is replaced by a new record, because the handlers use `gameData` without
// checking it. The uid is encoded so that it stays one segment of the path.
UninstallOperation::UninstallOperation(const std::string& uidIn, const Scoped<GameData>& gameDataIn, bool start)
    : Operation(uidIn, start, true),
      productPath("/game/" + EncodePathSegment(uidIn)),
      gameData(gameDataIn ? gameDataIn : Scoped<GameData>(new GameData(uidIn))) {}

UninstallOperation::~UninstallOperation() = default;

const char* UninstallOperation::GetName() {
    return "Uninstall";
}

const char* UninstallOperation::GetPath() {
    return "/game";
}

// Fresh objects bring back the defaults, among them `installed` = false, which Notify tests.
void UninstallOperation::ResetGameData() {
    gameData->server = new ServerData();
    gameData->request = new LocalRequestInfo();
}

int UninstallOperation::OnNotFound() {
    phase = PHASE_FAILED;
    ResetGameData();
    return MESSAGE_NOTIFY;
}

void UninstallOperation::OnInitialReply(int status, ParsedData& reply) {
    if (ReadResponseUri(*this, reply)) {
        phase = PHASE_PROGRESS;
        SetPolicyInterval(kUninstallPollMs);
    } else if (status == 200) {
        phase = PHASE_FINISHED;
    }
    resultFlags |= RESULT_GAME_DATA;
}

void UninstallOperation::OnProgressReply(int, ParsedData& reply) {
    bool complete = false;
    if (!JsonTryGet<bool>(reply.object, "uninstall_complete", complete))
        return;  // polled again
    // A false value leaves the phase alone, so polling goes on, but the progress flag below is
    // still set.
    if (complete) {
        phase = PHASE_FINISHED;
        ResetGameData();  // the product now counts as not installed
        SetPolicyInterval(GetPollInterval());
    }
    resultFlags = RESULT_PROGRESS;
}

void UninstallOperation::BuildInitialRequest(Request& request) {
    request.method = "DELETE";
    request.path = productPath;
    request.body.clear();
}

void UninstallOperation::Notify(AgentEvents& events) {
    if (phase == PHASE_FAILED) {
        AgentErrorData error;
        error.target = uid;
        error.code = kUninstallUnknownProduct;
        error.message.clear();
        error.installed = true;
        // Finishing is not enough for the removal event: the record must also say not installed,
        // as it does after the reset in OnProgressReply.
        events.OnError(error);
    } else if (phase == PHASE_FINISHED && !gameData->server->installed) {
        events.OnGameRemoved(uid);
    }
}

void UninstallOperation::Start() {
    if (!IsFinished())
        return;
    phase = PHASE_INITIAL;
    TriggerPolicy();
}

}  // namespace Agent
