/*
 * Drives one Agent operation as a machine whose state is the `phase` field. BuildRequest chooses
 * the request for the current phase, and HandleReply passes the reply to that phase's handler,
 * which can move `phase`, store a poll URI or set `resultFlags`. The base handlers for phases 0 to
 * 3 do nothing, so a concrete operation overrides the ones it needs. Cancel replies, reported
 * errors, repeated refusals and Finish lead to SetFinished. Timing lives in the policy handler and
 * is reached through the key from MakePolicyKey.
 */
#include "agent/Operation.h"

#include "agent/AgentEvents.h"
#include "agent/BaseMessage.h"
#include "agent/JsonTryGet.h"
#include "agent/RequestPath.h"
#include "json/Elements.h"
#include "json/Writer.h"
#include "log/Message.h"

namespace Agent {

namespace {

std::string TrimWhiteSpace(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    // Text of blanks only must leave here, because substr with npos as its start would throw.
    // Otherwise " a b \n" gives first 1 and last 3, so three characters, "a b", are kept.
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

// With `start` false the first request already uses the poll URI, which is empty until SetPollUri
// has accepted a path.
Operation::Operation(const std::string& uidIn, bool start, bool keptByCancelAllIn)
    : phase(start ? PHASE_INITIAL : PHASE_POLL), uid(uidIn), keptByCancelAll(keptByCancelAllIn) {}

Operation::~Operation() = default;

AgentOpType Operation::GetType() {
    return OP_IGNORED;
}

// Going back to phase 0 also makes PhasePath drop the stale poll URI in favour of GetPath.
int Operation::OnNotFound() {
    phase = PHASE_INITIAL;
    return MESSAGE_INITIAL;
}

bool Operation::OnRequestError(AgentEvents&, ParsedData&, int) {
    return false;
}

void Operation::OnInitialReply(int, ParsedData&) {}
void Operation::OnPollReply(int, ParsedData&) {}
void Operation::OnAnswersReply(int, ParsedData&) {}
void Operation::OnProgressReply(int, ParsedData&) {}

void Operation::OnCancelReply(int, ParsedData&) {
    SetPolicyInterval(GetPollInterval());
    SetFinished();
    // Without a flag HandleReply would answer done, and the cancelled operation would end without
    // a notification.
    resultFlags = RESULT_REPORT;
}

bool Operation::Finish() {
    SetPolicyInterval(GetPollInterval());
    SetFinished();
    return true;
}

std::string Operation::PhasePath() {
    return phase == PHASE_INITIAL ? std::string(GetPath()) : pollUri;
}

void Operation::BuildInitialRequest(Request& request) {
    json::Object object;
    object["uid"] = json::String(uid);
    body.clear();
    json::Writer::Write(object, body);
    request.method = "POST";
    request.path = PhasePath();
    request.body = body;
}

void Operation::BuildPollRequest(Request& request) {
    BuildProgressRequest(request);
}

void Operation::BuildAnswersRequest(Request&) {}

void Operation::BuildProgressRequest(Request& request) {
    request.method = "GET";
    request.path = PhasePath();
    // A Request object that is used again could still hold the JSON body of an earlier POST.
    request.body.clear();
}

void Operation::BuildCancelRequest(Request& request) {
    request.method = "DELETE";
    request.path = PhasePath();
    request.body.clear();
}

int Operation::InitialState() {
    return IsFinished() ? MESSAGE_DONE : MESSAGE_BUILD;
}

void Operation::RequestCancel() {
    // Set before Cancel runs, so an override of Cancel can already tell a user's cancel from
    // another one.
    userCancel = true;
    Cancel();
}

// Sends nothing itself: the phase change makes the next BuildRequest produce the DELETE.
bool Operation::Cancel() {
    if (IsFinished())
        return false;
    phase = PHASE_CANCEL;
    return true;
}

// The count before the increment is compared, so with a limit of 1 the calls see 0, 1 and 2, and
// the third one finishes the operation. RunAgain does not reset the count.
bool Operation::ShouldRetry() {
    int32_t n = retryCount++;
    if (n <= retryLimit)
        return true;
    SetPolicyInterval(GetPollInterval());
    SetFinished();
    return false;
}

void Operation::SetFinished() {
    phase = PHASE_FINISHED;
}

// This is the value of kNoPeriodMs: a finished operation gets no periodic runs and waits for a
// trigger.
uint32_t Operation::GetPollInterval() {
    return 4294967295u;
}

void Operation::BuildRequest(Request& request) {
    switch (phase) {
        case PHASE_INITIAL: BuildInitialRequest(request); break;
        case PHASE_POLL: BuildPollRequest(request); break;
        case PHASE_ANSWERS: BuildAnswersRequest(request); break;
        case PHASE_PROGRESS: BuildProgressRequest(request); break;
        case PHASE_CANCEL: BuildCancelRequest(request); break;
        default: break;
    }
}

int Operation::HandleReply(int status, ParsedData& reply) {
    // Flags left from an earlier reply would otherwise cause a second notification for the same
    // change.
    resultFlags = 0;
    switch (phase) {
        case PHASE_INITIAL: OnInitialReply(status, reply); break;
        case PHASE_POLL: OnPollReply(status, reply); break;
        case PHASE_ANSWERS: OnAnswersReply(status, reply); break;
        case PHASE_PROGRESS: OnProgressReply(status, reply); break;
        case PHASE_CANCEL: OnCancelReply(status, reply); break;
        default: break;
    }
    return resultFlags != 0 ? MESSAGE_NOTIFY : MESSAGE_DONE;
}

void Operation::HandleErrorReply(AgentEvents& events, ParsedData& reply) {
    int code = 0;
    // A reply without a readable "error" number reports nothing and leaves the phase as it was.
    if (!JsonTryGet<int>(reply.object, "error", code))
        return;
    if (OnRequestError(events, reply, code))
        return;
    AgentErrorData error;
    error.target = uid;
    error.code = code;
    std::map<std::string, std::string> details;
    if (JsonTryGet<std::map<std::string, std::string>>(reply.object, "error_details", details))
        error.details = std::move(details);
    // Comes after the details are taken over, since that assignment replaces the whole map and
    // would drop the message.
    if (code == 2600) {
        std::string message;
        if (JsonTryGet<std::string>(reply.object, "error_message", message))
            error.details["error_message"] = TrimWhiteSpace(message);
    }
    error.message.clear();
    error.installed = true;
    events.OnError(error);
    SetFinished();
}

// Built on first use, not in the constructor, because GetName is pure virtual there. Later changes
// to `uid` do not reach the key, so the policy must be registered under this same one.
const PolicyKey& Operation::MakePolicyKey() {
    if (!m_keyMade) {
        policyKey = PolicyKey(uid + " " + GetName());
        m_keyMade = true;
    }
    return policyKey;
}

bool Operation::SetPollUri(const std::string& uri) {
    if (!IsAgentPath(uri)) {
        CRVN_LOG(crvn::log::MainSource(), crvn::log::kError)
            << "Malformed Agent reply for " << LoggableText(uid) << " " << GetName() << ": \"" << LoggableText(uri)
            << "\" is not a path on the Agent; keeping \"" << LoggableText(pollUri) << "\"";
        return false;
    }
    pollUri = uri;
    return true;
}

void Operation::SetPolicyInterval(uint32_t ms) {
    if (policyHandler)
        policyHandler->SetInterval(MakePolicyKey(), ms);
}

void Operation::TriggerPolicy() {
    if (policyHandler)
        policyHandler->TriggerNow(MakePolicyKey());
}

// In phase 0 the start request is still to be made, so a further trigger adds nothing. A later,
// unfinished phase is kept and merely runs sooner.
void Operation::RunAgain() {
    if (phase == PHASE_INITIAL)
        return;
    if (IsFinished())
        phase = PHASE_INITIAL;
    TriggerPolicy();
}

}  // namespace Agent
