#pragma once
// What finding and launching the Agent asks of the system, as replaceable
// functions: the launch of the Agent's bundle, the effective user id and the
// user's shared data folder.  DefaultAgentPlatform() uses the core's process
// layer; tests replace single functions (to act as another user, or to see
// a launch without making one).

#include <cstdint>
#include <functional>
#include <string>

namespace Agent {

struct AgentPlatform {
    // Starts the bundle with one argument text (privilege mode "as caller":
    // with administrator rights when the process runs as root).  True when
    // it was started.  Blocks only as the launch does.
    std::function<bool(const std::string& bundlePath, const std::string& argumentText)> launch;
    std::function<uint32_t()> effectiveUid;
    // The user's shared data folder; false when it cannot be named.
    std::function<bool(std::string& folder)> sharedDataPath;
};

AgentPlatform DefaultAgentPlatform();

}  // namespace Agent
