/*
 * Each method here answers with a constant or does nothing; the constructor puts the phase at
 * finished, and no other state is set.
 */
#include "agent/IgnoredOperation.h"

namespace Agent {

IgnoredOperation::IgnoredOperation(const std::string& uidIn) : Operation(uidIn, true, true) {
    phase = PHASE_FINISHED;
}

IgnoredOperation::~IgnoredOperation() = default;

AgentOpType IgnoredOperation::GetType() {
    return OP_IGNORED;
}

const char* IgnoredOperation::GetName() {
    return "Ignored";
}

const char* IgnoredOperation::GetPath() {
    return "";
}

void IgnoredOperation::Notify(AgentEvents&) {}

}  // namespace Agent
