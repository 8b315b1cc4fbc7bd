#pragma once
// The bundle of the running stand-in program.
#include <limits.h>
#include <unistd.h>

#include <string>

namespace kobstandin {

// ".../Name.app/Contents/MacOS/<exe>" -> ".../Name.app": three levels above
// the program; "" when it cannot be found.  Does not block.
inline std::string OwnBundle() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<size_t>(n));
  for (int i = 0; i < 3; ++i) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    path.resize(slash);
  }
  return path;
}

}  // namespace kobstandin
