/*
 * Builds a private directory tree, points the process environment into it and hands its root to
 * the temporary-folder helpers; LeaveSandbox later deletes the tree by that same root.
 */
#include "testsupport/Sandbox.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace kobtest {

void SetSandboxDir(const std::string& dir);

std::string EnterSandbox() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp then overwrites the six X's in place, so
  // tmpl itself becomes the real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kobtest-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    return std::string();
  }
  const std::string root = tmpl;
  const std::string home = root + "/home";
  const std::string tmp = root + "/tmp";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(root + "/run");
  std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
  SetSandboxDir(root);
  return root;
}

// An empty root, EnterSandbox's failure result, is ignored. The error_code overload keeps a failed
// removal from throwing.
void LeaveSandbox(const std::string& root) {
  if (root.empty() || getenv("KOB_KEEP_SANDBOX")) return;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace kobtest
