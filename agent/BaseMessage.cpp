/*
 * Gives messages their default behaviour, mostly by setting state, which the request machine reads
 * to choose its next step. A derived message overrides just the steps that differ, but has to
 * supply Notify itself.
 */
#include "agent/BaseMessage.h"

#include "agent/AgentEvents.h"
#include "agent/JsonTryGet.h"

namespace Agent {

BaseMessage::~BaseMessage() = default;

const char* BaseMessage::GetPath() {
    return "/";
}

void BaseMessage::BuildRequest(Request& request) {
    request.method = "GET";
    request.path = GetPath();
    // Clears the body so that a Request used before carries nothing over into the GET.
    request.body.clear();
}

void BaseMessage::OnResponse(int, ParsedData&) {
    state = MESSAGE_DONE;
}

void BaseMessage::OnError(AgentEvents& events, ParsedData& reply) {
    int code = 0;
    // Without an "error" that reads as an int, no event is raised. The details are optional: if
    // they cannot be read, the error goes out without them.
    if (!JsonTryGet<int>(reply.object, "error", code))
        return;
    AgentErrorData error;
    error.target = "__system__";
    error.code = code;
    std::map<std::string, std::string> details;
    if (JsonTryGet<std::map<std::string, std::string>>(reply.object, "error_details", details))
        error.details = std::move(details);
    error.installed = true;
    events.OnError(error);
}

int BaseMessage::GetCompletionKind() {
    return COMPLETION_NONE;
}

void BaseMessage::Reset() {
    state = MESSAGE_INITIAL;
}

void BaseMessage::Start() {
    state = MESSAGE_BUILD;
}

void BaseMessage::OnNotFound() {
    state = MESSAGE_FAILED;
}

void BaseMessage::Fail() {
    state = MESSAGE_FAILED;
}

bool BaseMessage::ShouldRetry() {
    return false;
}

const char* BaseMessage::GetText() {
    // The pointer refers to the text member's own buffer, so it holds only until text changes or
    // the message is destroyed.
    return text.c_str();
}

bool BaseMessage::OnLaunchError() {
    state = MESSAGE_FAILED;
    return false;
}

bool BaseMessage::IsDone() {
    return state == MESSAGE_DONE;
}

void BaseMessage::OnDone() {}

std::vector<std::string> BaseMessage::GetGameList() {
    return {};
}

bool BaseMessage::RetriesBadReply() {
    return false;
}

void BaseMessage::OnGiveUp() {
    state = MESSAGE_DONE;
}

}  // namespace Agent
