#pragma once
// What a path names, as the system reports it. Each call blocks on one
// system call; a path that cannot be looked at (missing, no permission)
// answers false. None of them logs.

#include <string>

namespace Kobrinth::Platform {

// True when `path` names a folder; a link to one counts (it is followed).
bool IsFolder(const std::string& path);

}  // namespace Kobrinth::Platform
