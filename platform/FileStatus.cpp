#include "platform/FileStatus.h"

#include <sys/stat.h>

namespace Kobrinth::Platform {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace Kobrinth::Platform
