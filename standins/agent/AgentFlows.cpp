/*
 * Collects installers from static constructors and later runs them against a service. The list is
 * a function-local static, so it exists before the first registration whatever the initialization
 * order.
 */
#include "standins/agent/AgentFlows.h"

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
  for (const auto& entry : Registry()) entry.second(service);
}

}  // namespace kobstandin
