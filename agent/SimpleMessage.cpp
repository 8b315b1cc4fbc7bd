/*
 * Carries one request's outcome to a callback through `result`, which starts at 2400. A reply
 * handler may overwrite it, the other endings only mark the message done, and OnDone hands over
 * whatever it then holds.
 */
#include "agent/SimpleMessage.h"

#include "agent/JsonTryGet.h"

namespace Agent {

SimpleMessage::SimpleMessage(const std::string& pathIn, const char* methodIn, const std::string& bodyIn,
                             const Callback& callbackIn)
    : path(pathIn), method(methodIn ? methodIn : "GET"), body(bodyIn), callback(callbackIn) {}

SimpleMessage::~SimpleMessage() = default;

const char* SimpleMessage::GetPath() {
    return path.c_str();
}

void SimpleMessage::BuildRequest(Request& request) {
    request.method = method;
    request.path = GetPath();
    request.body = body;
}

void SimpleMessage::OnResponse(int, ParsedData&) {
    result = 0;
    state = MESSAGE_DONE;
}

// The code is stored before the base class handles the error. A reply without a readable integer
// "error" leaves 2400 in place.
void SimpleMessage::OnError(AgentEvents& events, ParsedData& reply) {
    int code = 0;
    if (JsonTryGet<int>(reply.object, "error", code))
        result = code;
    BaseMessage::OnError(events, reply);
}

int SimpleMessage::GetCompletionKind() {
    return COMPLETION_NOTIFY;
}

void SimpleMessage::Reset() {
    state = MESSAGE_DONE;
}

void SimpleMessage::Notify(AgentEvents&) {}

void SimpleMessage::OnNotFound() {
    state = MESSAGE_DONE;
}

bool SimpleMessage::OnLaunchError() {
    state = MESSAGE_DONE;
    return false;
}

// An empty callback is allowed and skipped; calling an empty boost::function would throw.
void SimpleMessage::OnDone() {
    if (callback)
        callback(result);
}

}  // namespace Agent
