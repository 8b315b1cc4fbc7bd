/*
 * Builds folder paths as plain strings from environment variables, read anew on each call, without
 * creating a folder or checking that one exists. The XDG-based functions go through Xdg, which
 * falls back on HomeFolder, and an empty base stays empty instead of turning into a path at the
 * root.
 */
#include "platform/SpecialFolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace Kobrinth::Platform {

namespace {
// An XDG variable when it holds an absolute path, else HOME + fallback.
std::string Xdg(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  // A relative or empty value counts as unset, so the path never depends on the working directory.
  if (v && v[0] == '/') return v;
  std::string home = HomeFolder();
  return home.empty() ? "" : home + fallback;
}
}  // namespace

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? home : "";
}

std::string UserLibraryFolder() { return Xdg("XDG_DATA_HOME", "/.local/share"); }

std::string SharedDataFolder() {
  std::string base = UserLibraryFolder();
  return base.empty() ? "" : base + "/Shared";
}

std::string UserCacheFolder() { return Xdg("XDG_CACHE_HOME", "/.cache"); }

std::string CleanupFolder() {
  std::string base = Xdg("XDG_CACHE_HOME", "/.cache");
  return base.empty() ? "" : base + "/Cleanup At Startup";
}

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // Trailing slashes are dropped so that "/name" can be appended: "/var/tmp//" gives "/var/tmp",
  // while "/" alone stays.
  std::string t = tmp && tmp[0] == '/' ? tmp : "/tmp";
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

bool CreateUniqueFile(std::string& pathTemplate) {
  size_t xs = 0;
  while (xs < pathTemplate.size() && pathTemplate[pathTemplate.size() - 1 - xs] == 'X') ++xs;
  if (xs == 0) return false;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pathTemplate;
    for (size_t i = name.size() - xs; i < name.size(); ++i) name[i] = kChars[random() % (sizeof kChars - 1)];
    // O_EXCL makes the check and the creation one step, so a file or link already at the name is
    // not opened.
    int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      pathTemplate = name;
      return true;
    }
    // Only a taken name is worth another try; the template keeps its X characters on failure.
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace Kobrinth::Platform
