/*
 * Carries one product registration from the texts handed in to the Agent's final reply.
 * SetInstructions stores a URL or data and triggers the policy, and BuildInitialRequest makes the
 * POST from them. The initial reply either gives a poll path, which starts the progress phase, or
 * is itself the result; both routes end in TakeResult. The phase decides which texts are accepted,
 * and Notify reports from the finished state and lastStatus.
 */
#include "agent/RegisterOperation.h"

#include "agent/AgentEvents.h"
#include "agent/JsonTryGet.h"
#include "agent/OperationHelpers.h"
#include "agent/RequestBodies.h"
#include "agent/RequestPath.h"
#include "log/Message.h"

namespace Agent {

namespace {
constexpr uint32_t kRegisterPollMs = 500;
}  // namespace

// A null record is replaced by a new one for the uid, so TakeResult can use gameData without a
// check.
RegisterOperation::RegisterOperation(const std::string& uidIn, const Scoped<GameData>& gameDataIn)
    : Operation(uidIn, true, false), gameData(gameDataIn ? gameDataIn : Scoped<GameData>(new GameData(uidIn))) {}

RegisterOperation::~RegisterOperation() = default;

const char* RegisterOperation::GetName() {
    return "Register";
}

const char* RegisterOperation::GetPath() {
    return "/register";
}

bool RegisterOperation::OnRequestError(AgentEvents& events, ParsedData&, int) {
    SetFinished();
    events.OnOperationStatus(uid, OP_REGISTER, OPERATION_NOT_RUNNING);
    return true;
}

void RegisterOperation::OnInitialReply(int, ParsedData& reply) {
    if (ReadResponseUri(*this, reply)) {
        phase = PHASE_PROGRESS;
        // The short interval lasts only while polling; the done status puts GetPollInterval()
        // back.
        SetPolicyInterval(kRegisterPollMs);
    } else {
        TakeResult(reply);
    }
    resultFlags = RESULT_PROGRESS;
}

void RegisterOperation::OnProgressReply(int, ParsedData& reply) {
    int status = 0;
    // A reply without a readable status, or with a status other than the two below, leaves phase
    // and interval as they are.
    if (!JsonTryGet<int>(reply.object, "status", status))
        return;
    if (status == kRegisterStatusPending) {
        lastStatus = kRegisterStatusPending;
        resultFlags = RESULT_REPORT;
    } else if (status == kRegisterStatusDone) {
        TakeResult(reply);
        SetPolicyInterval(GetPollInterval());
        resultFlags = RESULT_PROGRESS;
    }
}

void RegisterOperation::TakeResult(ParsedData& reply) {
    phase = PHASE_FINISHED;
    if (JsonTryGet<std::string>(reply.object, "result_uri", resultUri)) {
        // Cleared before the triggers, so the policies find the record already marked as not
        // loaded.
        gameData->server->loaded = false;
        TriggerGamesListPolicy(*this);
        TriggerNamedPolicy(*this, gameData->key);
    }
}

void RegisterOperation::BuildInitialRequest(Request& request) {
    if (instructions.empty() && data.empty())
        return;  // nothing handed in yet: nothing to send
    if (!WriteRegisterBody(body, instructions, data, uid, includeUid)) {
        CRVN_LOG(crvn::log::MainSource(), crvn::log::kError)
            << "Cannot register " << LoggableText(uid) << ": the register data is not a JSON object";
        SetFinished();
        return;  // nothing to send
    }
    request.method = "POST";
    request.path = PhasePath();
    request.body = body;
}

void RegisterOperation::Notify(AgentEvents& events) {
    if (!IsFinished()) {
        if (lastStatus == kRegisterStatusPending)
            events.OnOperationMessage(uid, kRegisterStatusPending);
        events.OnOperationStatus(uid, OP_REGISTER, OPERATION_RUNNING);
    } else {
        events.OnOperationStatus(uid, OP_REGISTER, OPERATION_NOT_RUNNING);
    }
}

void RegisterOperation::SetInstructions(InstructionsDataType type, const std::string& text) {
    if (phase != PHASE_INITIAL && phase != PHASE_FINISHED)
        return;  // a registration is running
    // Both texts go, not just the one being replaced: WriteRegisterBody prefers a non-empty URL,
    // so one left from the last run would win over new data.
    if (phase == PHASE_FINISHED) {
        instructions.clear();
        data.clear();
        resultUri.clear();
        phase = PHASE_INITIAL;
    }
    if (type == INSTRUCTIONS_URL)
        instructions = text;
    else if (type == REGISTER_DATA)
        data = text;
    TriggerPolicy();
}

}  // namespace Agent
