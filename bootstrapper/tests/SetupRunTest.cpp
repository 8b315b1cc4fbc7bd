// The setup program run as a process, from an empty HOME, against the
// stand-in patch and download services: the path without an update reaches
// the start of the Agent, and a self-update installs the published setup
// bundle (of a higher build) and relaunches it once, with the path of the
// bundle that started it, without relaunching again.
//
// The program is the headless bundle of the build tree; each run's log file
// (in the product setup folder below the run's HOME) is what the test reads.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrapper/UpdateHandler.h"
#include "bootstrapper/tests/SetupProgramSupport.h"
#include "standins/download/DownloadService.h"
#include "standins/package/PackageBuilder.h"
#include "standins/patch/PatchService.h"
#include "testsupport/TestSupport.h"

extern char** environ;

namespace {

const std::string kBundles = KOB_BUNDLES_DIR;
const std::string kSetupBundle = kBundles + "/Corvane Setup.app";
const std::string kNextSetupBundle = kBundles + "/next/Corvane Setup.app";

using setuptest::IsFile;
using setuptest::MakeDirs;

// The processes whose executable is `executable`.
std::vector<pid_t> ProcessesOf(const std::string& executable) {
  return setuptest::ProcessesWhere([&](const std::string& path) { return path == executable; });
}

class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IsFile(kSetupBundle + "/Contents/MacOS/Corvane Setup")) << "the setup bundle is not built";
    dir = kobtest::MakeTempDir("setuprun");
    home = dir + "/home";
    ::mkdir(home.c_str(), 0700);
    // A user who chose English on the language screen of an earlier run.
    setuptest::SaveLanguageChoice(home, "enUS");
    // An installed Agent of version 5 in a folder of its own, so that the
    // run needs no Agent package.
    agentDir = dir + "/agent";
    for (const char* top : {"/Agent.app", "/Agent.5/Agent.app"}) {
      const std::string bundle = agentDir + top;
      MakeDirs(bundle + "/Contents/MacOS");
      kobtest::WriteFile(bundle + "/Contents/Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                         "\t<key>CFBundleExecutable</key>\n\t<string>Agent</string>\n"
                         "\t<key>KobrinthFileVersion</key>\n\t<string>1.0.0.5</string>\n</dict>\n</plist>\n");
      kobtest::WriteFile(bundle + "/Contents/MacOS/Agent", "#!/bin/sh\nexit 0\n");
      ::chmod((bundle + "/Contents/MacOS/Agent").c_str(), 0755);
    }
    patch.SetAgent("http://127.0.0.1:9/agent.mfil", 5);
  }

  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    for (const std::string& executable : extraExecutables) {
      for (pid_t pid : ProcessesOf(executable)) ::kill(pid, SIGKILL);
    }
  }

  // A copy of the bundle under a name of this test's own: the setup
  // program's single-instance check counts every process on the machine
  // whose bundle has its name, so runs of other tests must not see it, nor
  // it them.  The name keeps "Setup", which makes the copy a setup run.
  std::string OwnCopy(const std::string& bundle) {
    const std::string copy = dir + "/Corvane Setup " + std::to_string(::getpid()) + ".app";
    std::error_code error;
    std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive, error);
    EXPECT_FALSE(error) << error.message();
    return copy;
  }

  // Starts the bundle's program with the run's own HOME and folders.
  void Start(const std::string& bundle, const std::vector<std::string>& arguments) {
    std::vector<std::string> env = setuptest::RunEnvironment(home, dir);
    // The executable that the bundle's Info.plist names.
    std::vector<std::string> argv = {bundle + "/Contents/MacOS/Corvane Setup"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (asNobody) {
      // The run of a user without administrator rights: as root, the child
      // drops to "nobody" before it starts the program.
      const std::string output = dir + "/stdout.txt";
      std::vector<char*> args = setuptest::CStrings(argv);
      std::vector<char*> envp = setuptest::CStrings(env);
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
          ::_exit(120);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(121);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(122);
      }
      return;
    }
    child = setuptest::Spawn(argv, env, dir + "/stdout.txt", false);
    ASSERT_GT(child, 0);
  }

  std::vector<std::string> Logs() {
    std::vector<std::string> logs;
    setuptest::Walk(
        home,
        [](const std::string& path, const struct stat& st) {
          const std::string name = path.substr(path.rfind('/') + 1);
          return !S_ISDIR(st.st_mode) && name.rfind("corvane-setup", 0) == 0;
        },
        logs);
    std::sort(logs.begin(), logs.end());
    return logs;
  }

  // Waits (bounded) until some log holds `text`; the log's content.
  std::string WaitForLog(const std::string& text, size_t logIndex, uint32_t timeoutMs = 120000) {
    std::string content;
    const bool found = kobtest::WaitFor(
        [&] {
          const std::vector<std::string> logs = Logs();
          if (logs.size() <= logIndex) return false;
          content = kobtest::ReadFile(logs[logIndex]);
          return content.find(text) != std::string::npos;
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
    if (found) return content;
    const std::vector<std::string> logs = Logs();
    ADD_FAILURE() << "no log " << logIndex << " with \"" << text << "\"; logs: " << logs.size()
                  << (logs.size() > logIndex ? "\n" + kobtest::ReadFile(logs[logIndex]) : std::string());
    return std::string();
  }

  // Waits (bounded) for the first program to end; its exit status.
  int WaitForExit(uint32_t timeoutMs = 120000) { return setuptest::WaitForExit(child, timeoutMs); }

  kobstandin::PatchService patch;
  std::string dir, home, agentDir;
  pid_t child = -1;
  bool asNobody = false;
  std::vector<std::string> extraExecutables;
};

TEST_F(SetupRunTest, WithoutAnUpdateTheRunReachesTheAgentStart) {
  patch.SetSetup("CVST", "http://127.0.0.1:9/setup.mfil", 2598);
  // The program keeps the file-creation mask it was started with.
  const mode_t previous = ::umask(022);
  Start(OwnCopy(kSetupBundle), {"--patchurl=" + patch.BaseUrl(), "--agentdir=" + agentDir});
  ::umask(previous);
  const std::string log = WaitForLog("Bootstrapper State: STATE_START_AGENT", 0);
  struct stat logInfo {};
  ASSERT_EQ(::stat(Logs()[0].c_str(), &logInfo), 0);
  EXPECT_EQ(logInfo.st_mode & 022, 0u) << std::oct << logInfo.st_mode;
  EXPECT_NE(log.find("We are currently up to date."), std::string::npos);
  EXPECT_EQ(log.find("Respawning bootstrapper"), std::string::npos);
  EXPECT_EQ(log.find("Will download Agent"), std::string::npos);
  EXPECT_EQ(patch.RejectedCount(), 0u);
  EXPECT_GE(patch.RequestCount(), 1u);
}

// Gives "nobody" the test's folder: its own tree, and a way through the
// folders above it.
void HandOver(const std::string& folder) {
  for (std::string at = folder; at.size() > 1; at = at.substr(0, at.rfind('/'))) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(at.c_str(), (st.st_mode & 07777) | 0001);
    if (at.rfind('/') == 0) break;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << entry.path();
  ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
}

// A user without administrator rights: the data folder lies in that user's
// HOME, so the run neither asks for elevation nor restarts elevated.
TEST_F(SetupRunTest, ANonAdministratorRunNeedsNoElevation) {
  patch.SetSetup("CVST", "http://127.0.0.1:9/setup.mfil", 2598);
  const std::string bundle = OwnCopy(kSetupBundle);
  if (::geteuid() == 0) {
    asNobody = true;
    HandOver(dir);
  }
  Start(bundle, {"--patchurl=" + patch.BaseUrl(), "--agentdir=" + agentDir});
  const std::string log = WaitForLog("Bootstrapper State: STATE_START_AGENT", 0);
  EXPECT_NE(log.find("Elevation is unnecessary."), std::string::npos);
  EXPECT_EQ(log.find("RESTART_ELEVATE"), std::string::npos);
  EXPECT_EQ(log.find("elevation is required"), std::string::npos);
  // The folders it made in the HOME are not open to others.
  struct stat data {};
  ASSERT_EQ(::stat((home + "/.local/share/Shared/Corvane").c_str(), &data), 0);
  EXPECT_EQ(data.st_mode & 022, 0u) << std::oct << data.st_mode;
  struct stat local {};
  ASSERT_EQ(::stat((home + "/.local").c_str(), &local), 0);
  EXPECT_EQ(local.st_mode & 022, 0u) << std::oct << local.st_mode;
}

TEST_F(SetupRunTest, SelfUpdateRelaunchesTheInstalledSetupBundleOnce) {
  if (!Bootstrapper::GetSignatureCheck() || !kobstandin::CanSignPackages()) {
    GTEST_SKIP() << "the program accepts only signed packages and this build cannot sign or check them";
  }
  ASSERT_TRUE(IsFile(kNextSetupBundle + "/Contents/MacOS/Corvane Setup")) << "the next setup bundle is not built";
  // The published update: the setup bundle of build 2600.
  std::vector<kobstandin::PackageEntry> entries;
  std::string error;
  ASSERT_TRUE(kobstandin::CollectFolder(kNextSetupBundle, "Corvane Setup.app", entries, &error)) << error;
  const std::string package = dir + "/setup.vxp";
  ASSERT_TRUE(kobstandin::WritePackage(package, entries, &error)) << error;
  ASSERT_TRUE(kobstandin::SignPackage(package, &error)) << error;

  const std::string cdn = dir + "/cdn";
  ::mkdir(cdn.c_str(), 0755);
  kobstandin::DownloadService download(cdn);
  kobstandin::PublishOptions options;
  options.outDir = cdn;
  // Named by its place below the data folder, where the program keeps it.
  options.name = "Setup/corvane/SetupOSX.vxp";
  options.md5size = 16384;
  options.splitsize = 65536;
  options.servers = {download.BaseUrl()};
  options.manifestPath = dir + "/setup.mfil";
  ASSERT_TRUE(kobstandin::PublishPackage(package, options, &error)) << error;
  patch.SetSetup("CVST", options.manifestPath, 2600);

  const std::string bundle = OwnCopy(kSetupBundle);
  Start(bundle, {"--patchurl=" + patch.BaseUrl(), "--agentdir=" + agentDir});
  const std::string first = WaitForLog("Respawning bootstrapper", 0);
  EXPECT_EQ(WaitForExit(), 0) << kobtest::ReadFile(dir + "/stdout.txt");
  const std::string installed = home + "/.local/share/Shared/Corvane/Setup/corvane/Corvane Setup.app";
  extraExecutables.push_back(installed + "/Contents/MacOS/Corvane Setup");
  EXPECT_NE(first.find("Respawning bootstrapper: path=" + installed + " elevate=0"), std::string::npos) << first;
  EXPECT_NE(first.find("=--processpath=" + bundle), std::string::npos) << first;
  EXPECT_NE(first.find("=--cmdver=1"), std::string::npos);

  // The relaunched program is the new build, knows where it came from, and
  // goes on to the Agent instead of relaunching again.
  const std::string second = WaitForLog("Bootstrapper State: STATE_START_AGENT", 1);
  EXPECT_NE(second.find("1.12.2.2600 started."), std::string::npos) << second;
  EXPECT_EQ(second.find("Respawning bootstrapper"), std::string::npos) << second;
  EXPECT_EQ(Logs().size(), 2u);
}

}  // namespace
