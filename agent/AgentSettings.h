#pragma once
// Product settings of the Agent client: the placeholder token, the Agent's
// default and initial ports, and the waiting times of the status check.
// The defaults are the product's values; the application may replace them
// from its settings, tests shorten the waits.

#include <cstdint>
#include <string>

namespace Agent {

// Waiting times of Agent::AsyncStatusCheck::Check, in milliseconds.
struct StatusCheckTimings {
    uint32_t firstProbeTimeoutMs = 1000;   // doubled after every failed probe of a waiting loop
    uint32_t probePauseMs = 100;           // sleep between the probes of a waiting loop
    uint32_t waitWindowMs = 30000;         // a waiting loop runs while less than this (+1) has passed
    uint32_t finalProbeTimeoutMs = 30000;  // the single probes before and after a launch
    uint32_t launchPauseMs = 100;          // sleep after a successful launch
    uint32_t singleProbeTimeoutMs = 100;   // ProbeOnce
};

struct AgentSettings {
    // Sent as "Authorization" while the Agent has reported no token.  Not a
    // secret: the Agent issues the real token on its status reply.
    std::string placeholderToken = "7c3e9a1f5b2d8e4a6f1c9b3d7e2a5f8c";
    // The port probed when the Agent has published none.
    uint16_t defaultPort = 1120;
    // The status record's port before any probe succeeded.
    uint16_t initialPort = 1120;
    StatusCheckTimings timings;
};

}  // namespace Agent
