#include "platform/FileStatus.h"

#include <sys/stat.h>

#include <cerrno>

namespace Kobrinth::Platform {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int LookAtEntry(const std::string& path, EntryStatus& out) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno;
  EntryStatus status;
  status.kind = S_ISREG(info.st_mode)   ? EntryKind::kFile
                : S_ISDIR(info.st_mode) ? EntryKind::kFolder
                : S_ISLNK(info.st_mode) ? EntryKind::kLink
                                        : EntryKind::kOther;
  status.permissions = static_cast<uint32_t>(info.st_mode & 07777);
  status.owner = static_cast<uint32_t>(info.st_uid);
  out = status;
  return 0;
}

}  // namespace Kobrinth::Platform
