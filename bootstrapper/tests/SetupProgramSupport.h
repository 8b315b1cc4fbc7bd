#pragma once
// Helpers of the suites that run the setup program as a process (EndToEnd,
// SetupRun): files and folders of a run, the processes it left, the
// environment it runs with, and bounded waits.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/PropertyList.h"
#include "testsupport/TestSupport.h"

namespace setuptest {

// A regular file (a link to one does not count).
inline bool IsFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// mkdir -p, each new folder 0755.
inline void MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

using EntryFilter = std::function<bool(const std::string& path, const struct stat& st)>;

// Every path below `folder` (links not followed) that `take` accepts.
inline void Walk(const std::string& folder, const EntryFilter& take, std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (take(path, st)) out.push_back(path);
    if (S_ISDIR(st.st_mode)) Walk(path, take, out);
  }
  ::closedir(dir);
}

// The processes of the machine whose executable's path `take` accepts.
inline std::vector<pid_t> ProcessesWhere(const std::function<bool(const std::string& executable)>& take) {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    char target[4096];
    const ssize_t n = ::readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (take(target)) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

// The environment of a run with its own HOME and folders: the XDG folders
// below `home`, temporary files in `tmpDir`, the system's programs only.
inline std::vector<std::string> RunEnvironment(const std::string& home, const std::string& tmpDir) {
  return {"HOME=" + home,
          "XDG_CONFIG_HOME=" + home + "/.config",
          "XDG_DATA_HOME=" + home + "/.local/share",
          "XDG_CACHE_HOME=" + home + "/.cache",
          "XDG_STATE_HOME=" + home + "/.local/state",
          "TMPDIR=" + tmpDir,
          "PATH=/usr/bin:/bin"};
}

// The language a user chose on the language screen of an earlier run, kept
// in the preferences of `home` (as the run with RunEnvironment finds them):
// the program starts in it instead of asking first.
inline void SaveLanguageChoice(const std::string& home, const std::string& locale) {
  MakeDirs(home + "/.config");
  Kobrinth::Platform::PropertyList preferences;
  const std::string path = home + "/.config/net.corvane.plist";
  ASSERT_NE(preferences.Load(path), Kobrinth::Platform::PropertyList::LoadResult::kMalformed) << path;
  preferences.SetString("Launcher/Locale", locale);
  ASSERT_TRUE(preferences.Save(path)) << path;
}

// The texts as a null-ended array for exec (they must outlive it).
inline std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv[0] with `env`, its standard output and error going to
// `output` (appended to, or replacing what was there); the child's id, or
// -1 (a test failure) when it did not start.
inline pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& output,
                   bool append) {
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = -1;
  const int error = posix_spawn(&child, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "could not start " << argv[0] << ": " << error;
    return -1;
  }
  return child;
}

// Waits (bounded) for `child` to end and forgets it (-1); its exit code,
// 128 + the signal that ended it, or -1 (a test failure) when it did not
// end in time.
inline int WaitForExit(pid_t& child, uint32_t timeoutMs) {
  int result = -1;
  const bool ended = kobtest::WaitFor(
      [&] {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) != child) return false;
        child = -1;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
  if (!ended) ADD_FAILURE() << "the program did not end";
  return result;
}

}  // namespace setuptest
