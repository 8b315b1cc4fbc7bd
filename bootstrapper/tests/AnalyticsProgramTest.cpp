// The whole program's reports: the built setup bundle (headless) runs with
// an injected error against the stand-in collectors, which its settings
// name; the impression must reach both collectors and the stop page must
// come at exit.  With the preference off the run sends nothing.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrapper/platform/PlatformHelpers.h"
#include "standins/collector/CollectorService.h"
#include "testsupport/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kobstandin::CollectorService;

#ifdef KOB_SETUP_BUNDLE

// A copy of the setup bundle whose settings point every service at 127.0.0.1.
std::string MakeBundle(const CollectorService& collector) {
  std::string folder = kobtest::MakeTempDir("bundle");
  // A name of this test process's own (the single-instance check looks at
  // every process of the machine).
  fs::path bundle = fs::path(folder) / ("Corvane Setup " + std::to_string(::getpid()) + ".app");
  fs::copy(KOB_SETUP_BUNDLE, bundle, fs::copy_options::recursive);
  fs::path settings = bundle / "Contents" / "Resources" / "Settings.json";
  std::string text = kobtest::ReadFile(settings.string());
  size_t brace = text.find('{');
  EXPECT_NE(brace, std::string::npos);
  auto replace = [&text](const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  // No real service is contacted: the geo-location lookup and the patch
  // service fail at once.
  replace("\"http://redirect.corvane.net\"", "\"http://127.0.0.1:9\"");
  replace("\".patch.corvane.net:1119\"", "\".invalid:9\"");
  text.insert(brace + 1, "\n\"BICollectorUrl\": \"" + collector.BaseUrl() + "\", \"MPCollectorUrl\": \"" +
                             collector.BaseUrl() + "\", \"MPTrackingId\": \"UA-RUN-1\", \"MPHost\": \"corvane.test\",");
  fs::remove(settings);
  kobtest::WriteFile(settings.string(), text);
  return bundle.string();
}

// Runs the bundle's program with the arguments; its exit status, or -1
// when it did not end within a minute (it is killed then).
int RunProgram(const std::string& bundle, const std::vector<std::string>& arguments, const std::string& output) {
  std::string executable;
  for (const auto& entry : fs::directory_iterator(fs::path(bundle) / "Contents" / "MacOS")) {
    executable = entry.path().string();
  }
  std::vector<std::string> args = {executable};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -2;
  int status = 0;
  if (!kobtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) != 0; }, kobtest::kEventDeadline,
                        std::chrono::milliseconds(10))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(AnalyticsProgramTest, AnInjectedErrorReachesBothCollectorsAndTheStopPageComesAtExit) {
  CollectorService collector;
  std::string bundle = MakeBundle(collector);
  // A user who chose English on an earlier run: the session has a locale,
  // which every measurement-protocol hit carries.
  Bootstrapper::SetPreference("Launcher", "Locale", "enUS");
  std::string output = kobtest::SandboxDir() + "/program-output.txt";
  EXPECT_EQ(RunProgram(bundle, {"--error=1001"}, output), 1) << kobtest::ReadFile(output);

  std::vector<std::string> types;
  for (const auto& m : collector.Messages()) types.push_back(m.type + " " + m.Field("step"));
  EXPECT_EQ(types, (std::vector<std::string>{"CRVN.BI.SessionGenerate ", "CRVN.BI.BootstrapperSession setup-start",
                                             "CRVN.BI.BootstrapperError setup-start",
                                             "CRVN.BI.BootstrapperSession setup-stop"}))
      << kobtest::ReadFile(output);
  auto errors = collector.Messages("CRVN.BI.BootstrapperError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Field("error_type"), "bootstrapper error-impression");
  EXPECT_EQ(errors[0].Field("error_message"), "KOBCRVBTS000003E9");

  std::vector<std::string> hits;
  for (const auto& h : collector.Hits()) hits.push_back(h.Param("t") + " " + h.Param("dp") + h.Param("el"));
  EXPECT_EQ(hits,
            (std::vector<std::string>{"pageview /setup-start/", "event KOBCRVBTS000003E9", "pageview /setup-stop/"}));
  // Every message of the run carries the same session and the run's user id.
  std::string uuid = Bootstrapper::GetUserUUID();
  for (const auto& h : collector.Hits()) EXPECT_EQ(h.Param("cid"), uuid);
  for (const auto& m : collector.Messages()) EXPECT_EQ(m.Field("session_id"), errors[0].Field("session_id"));
  EXPECT_EQ(collector.RejectedCount(), 0u);
}

TEST(AnalyticsProgramTest, WithThePreferenceOffTheRunSendsNothing) {
  CollectorService collector;
  std::string bundle = MakeBundle(collector);
  kobtest::WriteFile(Bootstrapper::GetPreferencesFilePath(),
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>AnalyticsEnabled</key><false/></dict></plist>\n");
  std::string output = kobtest::SandboxDir() + "/program-output.txt";
  EXPECT_EQ(RunProgram(bundle, {"--error=1001"}, output), 1) << kobtest::ReadFile(output);
  EXPECT_EQ(collector.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(Bootstrapper::GetUserIdentifierFilePath())) << "the run made a user identifier";
}

#else

TEST(AnalyticsProgramTest, NeedsTheSetupBundle) { GTEST_SKIP() << "the setup bundle is not part of this build"; }

#endif

}  // namespace
