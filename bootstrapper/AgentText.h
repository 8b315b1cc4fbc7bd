#pragma once
// Text helpers shared by the Agent side of the bootstrapper (AgentManager,
// SimpleInstallContext): the Agent's product uids and the install folders it
// reports compare without regard to ASCII case. Folders the Agent wrote are
// joined with Kobrinth::Path::JoinPath (one separator, whichever kind).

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

}  // namespace agenttext
}  // namespace Bootstrapper
