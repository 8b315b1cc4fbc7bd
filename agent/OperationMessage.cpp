/*
 * Adapts an Operation to the message interface that a policy drives. Calls are forwarded to the
 * operation, and the numbers it answers become this message's `state`, so the operation decides
 * how a run proceeds. Giving up and launch errors set the state to done here and finish the
 * operation.
 */
#include "agent/OperationMessage.h"

namespace Agent {

OperationMessage::OperationMessage(const Scoped<Operation>& operationIn) : operation(operationIn) {}

OperationMessage::~OperationMessage() = default;

const char* OperationMessage::GetPath() {
    // PhasePath returns a temporary string, so the member keeps the characters alive. The returned
    // pointer holds until the next GetPath call or the end of the message.
    m_path = operation->PhasePath();
    return m_path.c_str();
}

void OperationMessage::BuildRequest(Request& request) {
    operation->BuildRequest(request);
}

void OperationMessage::OnResponse(int status, ParsedData& reply) {
    state = static_cast<MessageState>(operation->HandleReply(status, reply));
}

void OperationMessage::OnError(AgentEvents& events, ParsedData& reply) {
    operation->HandleErrorReply(events, reply);
}

int OperationMessage::GetCompletionKind() {
    return COMPLETION_NOTIFY;
}

void OperationMessage::Start() {
    state = static_cast<MessageState>(operation->InitialState());
}

void OperationMessage::Notify(AgentEvents& events) {
    operation->Notify(events);
}

void OperationMessage::OnNotFound() {
    state = static_cast<MessageState>(operation->OnNotFound());
}

bool OperationMessage::ShouldRetry() {
    return operation->ShouldRetry();
}

bool OperationMessage::OnLaunchError() {
    state = MESSAGE_DONE;
    return operation->Finish();
}

bool OperationMessage::RetriesBadReply() {
    return operation->phase == PHASE_INITIAL;
}

void OperationMessage::OnGiveUp() {
    state = MESSAGE_DONE;
    operation->Finish();
}

}  // namespace Agent
