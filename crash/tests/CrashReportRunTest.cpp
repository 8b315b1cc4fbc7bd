// The setup program itself, started with the crash-delay option: its crash
// handler writes the report beside the bundle and starts the stand-in
// error reporter with the report's path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/tests/CrashProcess.h"
#include "crash/tests/ReportFiles.h"
#include "testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using crashtest::ReadFile;
using crashtest::Section;

}  // namespace

#if defined(KOB_SETUP_BUNDLE) && defined(KOB_REPORTER_BUNDLE)
TEST(CrashReportRun, TheProgramWithACrashDelayWritesAReportAndStartsTheReporter) {
  const std::string root = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/run";
  const std::string app = root + "/app";
  const std::string home = root + "/home";
  fs::create_directories(app);
  fs::create_directories(home);
  chmod(app.c_str(), 0755);
  // A name of its own: the program ends itself when another copy of it runs.
  const std::string bundle = app + "/Corvane Setup " + std::to_string(getpid()) + ".app";
  fs::copy(KOB_SETUP_BUNDLE, bundle, fs::copy_options::recursive);
  fs::copy(KOB_REPORTER_BUNDLE, app + "/Kobrinth Error.app", fs::copy_options::recursive);

  crashtest::ChildProcess child;
  ASSERT_TRUE(
      child.Start(bundle + "/Contents/MacOS/Corvane Setup", {"--crashdelay=1", "--patchurl=http://127.0.0.1:9/"},
                  {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
                   "XDG_CACHE_HOME=" + home + "/.cache", "XDG_STATE_HOME=" + home + "/.local/state"}));
  EXPECT_TRUE(crashtest::ExitedWith(child.Finish(), 1)) << child.Output();

  std::vector<std::string> reports;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(app + "/Errors", error)) reports.push_back(entry.path().string());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(" Crash.txt"), std::string::npos);
  const std::string report = ReadFile(reports[0]);
  EXPECT_EQ(Section(report, "Inspector.ProjectId"), "127");
  EXPECT_EQ(Section(report, "Inspector.Module"), "Bootstrapper");
  EXPECT_EQ(Section(report, "Inspector.BuildNumber").rfind("Bootstrapper 1.", 0), 0u);
  EXPECT_EQ(Section(report, "Inspector.Platform"), "All Mac");
  EXPECT_EQ(Section(report, "Inspector.Priority"), "None");
  const std::string hash = Section(report, "Inspector.HashBlock");
  EXPECT_EQ(hash.rfind("Mac\nSIGABRT\nAborted\n", 0), 0u) << hash;
  EXPECT_NE(hash.find("\"Debug Crash Thread\""), std::string::npos) << hash;
  EXPECT_NE(report.find("\"Bootstrapper\""), std::string::npos);
  EXPECT_NE(report.find("\"Exception Handler\""), std::string::npos);
  EXPECT_NE(Section(report, "Inspector.DebugModules").find("libc.so.6"), std::string::npos);

  const std::string record = app + "/reporter-arguments.txt";
  // The reporter writes its record on its own time: a generous deadline.
  EXPECT_TRUE(kobtest::WaitFor([&] { return ReadFile(record).find("\n\n") != std::string::npos; }));
  EXPECT_EQ(ReadFile(record), reports[0] + "\n-simple\n\n");
}
#endif
