#pragma once
// Agent::AgentStatus: what the status probe learned of the running Agent.

#include <cstdint>
#include <string>

namespace Agent {

struct AgentStatus {
    uint32_t found = 0;  // 1 after a successful probe
    int32_t pid = -1;
    std::string userId;           // reply key "user_id"
    uint16_t port = 0;            // port of the last successful probe; the initial port before
    char version[32] = {};        // reply key "version", at most 31 characters
    char authorization[33] = {};  // reply key "authorization", at most 32 characters
    char session[32] = {};        // given at creation, replaced by the reply key "session"
};

}  // namespace Agent
