/*
 * Asks the system about a path and reduces the answer to plain values. KindOfMode and StatusOf
 * turn a filled stat struct into kind, permission bits and owner, and the two LookAt calls copy
 * that out only after the system call succeeded. No state is kept, so an answer can be out of date
 * once it is returned.
 */
#include "platform/FileStatus.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

EntryKind KindOfMode(uint32_t mode) {
  return S_ISREG(mode)   ? EntryKind::kFile
         : S_ISDIR(mode) ? EntryKind::kFolder
         : S_ISLNK(mode) ? EntryKind::kLink
                         : EntryKind::kOther;
}

namespace {

EntryStatus StatusOf(const struct stat& info) {
  EntryStatus status;
  status.kind = KindOfMode(info.st_mode);
  // The mask drops the file type bits but keeps set-id and sticky: 0100644 becomes 0644.
  status.permissions = static_cast<uint32_t>(info.st_mode & 07777);
  status.owner = static_cast<uint32_t>(info.st_uid);
  return status;
}

}  // namespace

int LookAtEntry(const std::string& path, EntryStatus& out) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno;
  out = StatusOf(info);
  return 0;
}

int LookAtTarget(const std::string& path, EntryStatus& out) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  out = StatusOf(info);
  return 0;
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (path.empty() || !::realpath(path.c_str(), buffer)) return "";
  return buffer;
}

bool MayUse(const std::string& path, uint32_t rights) {
  // Rights of 0 leave mode at 0, and then only existence is tested.
  int mode = 0;
  if (rights & kMayRead) mode |= R_OK;
  if (rights & kMayWrite) mode |= W_OK;
  if (rights & kMaySearch) mode |= X_OK;
  return !path.empty() && ::access(path.c_str(), mode == 0 ? F_OK : mode) == 0;
}

}  // namespace Kobrinth::Platform
