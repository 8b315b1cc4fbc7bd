/*
 * Judges whether root or the given user controls a path. One test looks at an item itself and
 * refuses links; another climbs from a resolved folder up to the root. The entry points combine
 * the two and return the first problem found as text, so an empty string has to come back from
 * each step before a path passes.
 */
#include "platform/LaunchTrust.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace Kobrinth::Platform {

namespace {

bool OwnedByUs(const struct stat& st, uint32_t uid) { return st.st_uid == 0 || st.st_uid == uid; }
bool OpenToOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// lstat on "link/" would follow the link and hide it from the link test, so the slash goes first.
// A lone "/" is kept.
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so repeated calls end at "/" or
// ".".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The item itself: examined without following a link.
std::string ItemProblem(const std::string& path, uint32_t uid, bool optional) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only absence is excused; an optional item that cannot be examined for another reason is
    // still a problem.
    if (optional && errno == ENOENT) return "";
    return "'" + path + "' cannot be examined";
  }
  if (S_ISLNK(st.st_mode)) return "'" + path + "' is a symbolic link";
  if (!OwnedByUs(st, uid)) return "'" + path + "' belongs to another user (" + std::to_string(st.st_uid) + ")";
  if (OpenToOthers(st)) return "'" + path + "' is writable by group or others";
  return "";
}

// The nearest existing folder at or above `path`, resolved; "" when none.
std::string ResolveExisting(const std::string& path) {
  std::string at = WithoutTrailingSeparators(path);
  // With only "/a" present, "/a/b/c" fails twice and the third round resolves "/a". Errors other
  // than a missing or non-folder component end the climb at once, since a parent would then say
  // nothing about the path.
  for (int guard = 0; guard < 4096 && !at.empty(); ++guard) {
    char buffer[PATH_MAX];
    if (::realpath(at.c_str(), buffer)) return buffer;
    if (errno != ENOENT && errno != ENOTDIR) return "";
    if (at == "/" || at == ".") return "";
    at = ParentOf(at);
  }
  return "";
}

}  // namespace

std::string FoldersOnTheWayProblem(const std::string& path, uint32_t uid) {
  std::string at = ResolveExisting(path.empty() ? std::string(".") : path);
  if (at.empty()) return "'" + path + "' cannot be resolved";
  struct stat st {};
  // The climb starts at a folder, so a path that resolved to a file is replaced by the folder
  // holding it.
  if (::stat(at.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) at = ParentOf(at);
  for (;;) {
    if (::lstat(at.c_str(), &st) != 0) return "'" + at + "' cannot be examined";
    if (!OwnedByUs(st, uid))
      return "the folder '" + at + "' on the way belongs to another user (" + std::to_string(st.st_uid) + ")";
    // Mode 1777 passes and 0777 does not: the sticky bit keeps other users from renaming or
    // removing entries they do not own.
    if (OpenToOthers(st) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
      return "the folder '" + at + "' on the way is writable by group or others";
    if (at == "/") return "";
    at = ParentOf(at);
  }
}

std::string OwnFolderProblem(const std::string& folder, uint32_t uid) {
  const std::string path = WithoutTrailingSeparators(folder);
  if (path.empty()) return "no folder given";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return "'" + path + "' cannot be examined";
    return FoldersOnTheWayProblem(path, uid);
  }
  // A link is let through here so that ItemProblem can name it as a link.
  if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) return "'" + path + "' is not a folder";
  std::string problem = ItemProblem(path, uid, false);
  if (!problem.empty()) return problem;
  return FoldersOnTheWayProblem(ParentOf(path), uid);
}

std::string LaunchProblem(const std::string& target, uint32_t uid, std::string* resolved) {
  if (target.empty()) return "no program given";
  char buffer[PATH_MAX];
  // Links in the target are resolved first, so the checks below and the path handed back concern
  // the same real item.
  if (!::realpath(target.c_str(), buffer)) return "'" + target + "' cannot be found";
  const std::string real = buffer;
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return "'" + real + "' cannot be examined";
  std::string problem;
  if (S_ISDIR(st.st_mode)) {
    // A bundle: everything that decides what runs.
    const std::string contents = real + "/Contents";
    const std::string macos = contents + "/MacOS";
    for (const std::string& part : {real, contents, macos}) {
      problem = ItemProblem(part, uid, false);
      if (!problem.empty()) return problem;
    }
    problem = ItemProblem(contents + "/Info.plist", uid, true);
    if (!problem.empty()) return problem;
    DIR* dir = ::opendir(macos.c_str());
    if (!dir) return "'" + macos + "' cannot be listed";
    // Names are gathered before they are judged, so the directory is already closed when a problem
    // returns early.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      problem = ItemProblem(macos + "/" + name, uid, false);
      if (!problem.empty()) return problem;
    }
  } else if (S_ISREG(st.st_mode)) {
    problem = ItemProblem(real, uid, false);
    if (!problem.empty()) return problem;
  } else {
    return "'" + real + "' is neither a bundle nor a program";
  }
  problem = FoldersOnTheWayProblem(ParentOf(real), uid);
  if (!problem.empty()) return problem;
  // Written only after all checks passed; on a problem the caller's string keeps its old value.
  if (resolved) *resolved = real;
  return "";
}

}  // namespace Kobrinth::Platform
