/*
 * Registers a gtest environment whose SetUp strips desktop and proxy variables and sets libproxy's
 * back end and module folder before the first test body. Registration happens during static
 * initialization, so a binary needs no call of its own.
 */
#include "src/BootstrapperAnalytics/tests/ProxyTestEnvironment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testsupport/TestSupport.h"

namespace analyticstest {

const char* ProxyScriptRunner() { return KOB_PROXY_SCRIPT_RUNNER; }

namespace {

class ProxySettings : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* n : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "KDE_FULL_SESSION", "KDE_SESSION_VERSION"}) {
      unsetenv(n);
    }
    for (const char* n : ProxyEnv::kVariables) {
      unsetenv(n);
    }
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Runs before the first lookup of the process: libproxy reads its
    // module folder once, when its factory is made.
    namespace fs = std::filesystem;
    fs::path modules = fs::path(kobtest::SandboxDir()) / "libproxy-modules";
    fs::create_directories(modules);
    std::string runner = ProxyScriptRunner();
    if (!runner.empty()) {
      // With an error code passed, a link left by an earlier run does not make this throw.
      std::error_code ec;
      fs::create_symlink(runner, modules / fs::path(runner).filename(), ec);
    }
    setenv("PX_MODULE_PATH", modules.c_str(), 1);
  }
};

// gtest takes ownership of the environment and deletes it, so it must not be freed here.
[[maybe_unused]] const ::testing::Environment* const kProxySettings =
    ::testing::AddGlobalTestEnvironment(new ProxySettings);

}  // namespace

}  // namespace analyticstest
