/*
 * Fills the hooks with lambdas that capture nothing, so the returned value does not depend on this
 * call.
 */
#include "agent/AgentPlatform.h"

#include <unistd.h>

#include "core/Process.h"

namespace Agent {

AgentPlatform DefaultAgentPlatform() {
    AgentPlatform platform;
    platform.launch = [](const std::string& bundlePath, const std::string& argumentText) {
        Kobrinth::Process::LaunchOptions options;
        options.arguments.push_back(argumentText);
        options.privilegeMode = Kobrinth::Process::PRIVILEGE_AS_CALLER;
        return Kobrinth::Process::Launch(bundlePath.c_str(), options, nullptr);
    };
    platform.effectiveUid = [] { return static_cast<uint32_t>(geteuid()); };
    platform.sharedDataPath = [](std::string& folder) {
        char buffer[1024];
        if (!Kobrinth::Mac::GetSharedDataPath(buffer, sizeof(buffer)))
            return false;
        // Written only on success: after false the caller's string is unchanged.
        folder = buffer;
        return true;
    };
    return platform;
}

}  // namespace Agent
