#pragma once
// Text helpers shared by the Agent side of the bootstrapper (AgentManager,
// SimpleInstallContext): the Agent's product uids and the install folders it
// reports compare without regard to ASCII case, and folders are joined by
// one separator whichever kind the Agent wrote.

#include <cstddef>
#include <string>

namespace Bootstrapper {
namespace agenttext {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters (any other byte must match).
inline bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i]))
      return false;
  return true;
}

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
