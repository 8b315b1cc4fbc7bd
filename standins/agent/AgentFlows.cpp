#include "standins/agent/AgentFlows.h"

#include <unistd.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace kobstandin {
namespace {

std::vector<std::pair<const char*, FlowInstaller>>& Registry() {
    static std::vector<std::pair<const char*, FlowInstaller>> registry;
    return registry;
}

}  // namespace

FlowRegistration::FlowRegistration(const char* name, FlowInstaller installer) {
    Registry().emplace_back(name, installer);
}

void InstallFlows(AgentService& service) {
    for (const auto& entry : Registry())
        entry.second(service);
}

std::string OwnBundle() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return "";
    std::string path(buffer, static_cast<size_t>(n));
    for (int i = 0; i < 3; ++i) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return "";
        path.resize(slash);
    }
    return path;
}

}  // namespace kobstandin
