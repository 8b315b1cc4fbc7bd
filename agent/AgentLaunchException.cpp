/*
 * Lends out the exception's own path buffer as its message, valid while the object lives.
 */
#include "agent/AgentLaunchException.h"

namespace Agent {

AgentLaunchException::~AgentLaunchException() = default;

const char* AgentLaunchException::what() const noexcept {
    return path.c_str();
}

}  // namespace Agent
