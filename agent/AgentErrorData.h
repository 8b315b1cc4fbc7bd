#pragma once
// Agent::AgentErrorData: one error of the "AGT" domain, copied into every
// listener notification that carries it.

#include <cstdint>
#include <map>
#include <string>

namespace Agent {

struct AgentErrorData {
    std::string target = "__system__";  // a product uid, "agent" or "__system__"
    int32_t code = 0;                   // always set by the builder
    std::map<std::string, std::string> details;
    std::string message;
    bool installed = true;
};

// Codes the client raises itself for the target "agent".
inline constexpr int32_t kAgentErrorMissing = 1;     // nothing exists at the Agent's path
inline constexpr int32_t kAgentErrorNotStarted = 2;  // it cannot be started or reached
inline constexpr int32_t kAgentErrorNoRetryLeft = 2300;

}  // namespace Agent
