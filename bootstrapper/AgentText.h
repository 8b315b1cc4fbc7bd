#pragma once
// Text helpers shared by the Agent side of the bootstrapper (AgentManager,
// SimpleInstallContext): folders are joined by one separator whichever kind
// the Agent wrote. (The Agent's product uids and the install folders it
// reports compare without regard to ASCII case: Kobrinth::String::EqualNoCase.)

#include <cstddef>
#include <string>

namespace Bootstrapper {
namespace agenttext {

// `folder` joined with `name` by exactly one separator ('/' or '\\' already
// ending `folder` counts); `name` alone when `folder` is empty.
inline std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty())
    return name;
  if (folder.back() == '/' || folder.back() == '\\')
    return folder + name;
  return folder + "/" + name;
}

}  // namespace agenttext
}  // namespace Bootstrapper
