// Another local user's folders and bundles: the data, Agent and setup
// folders the program takes as its own, the install folder (also while it
// does not exist yet) and every bundle it starts must belong to this user or
// root and be closed to others.  "Another user" is uid 1234, whose folders
// the tests make inside their own HOME.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/BundleResources.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/SimpleInstallContext.h"
#include "platform/LaunchTrust.h"
#include "testsupport/TestSupport.h"

using namespace Bootstrapper;

namespace {

constexpr uid_t kOtherUser = 1234;

// Waits (bounded by the event deadline) until the started program has left
// its mark.
bool WaitForFile(const std::string& path) {
  return kobtest::WaitFor([&] { return std::filesystem::exists(path); });
}

class ForeignFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's folders needs root";
    dir = kobtest::MakeTempDir("foreign");
    std::filesystem::create_directories(dir + "/resources");
    kobtest::WriteFile(dir + "/resources/Settings.json",
                       "{\"BaseSetupName\": \"Corvane Setup\", \"ProductUid\": \"Corvane_Setup\","
                       " \"SetupProductCode\": \"CVST\", \"ClientProductCode\": \"crvn\"}");
    SetBundleResourceFolderForTesting(dir + "/resources");
    ResetInstallerCommandLine();
  }
  void TearDown() override {
    ResetInstallerCommandLine();
    SetBundleResourceFolderForTesting("");
  }

  // A folder with the given owner and mode (set after creation: the umask
  // plays no part).
  void Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  // A bundle whose program is a shell script.
  void Bundle(const std::string& bundle) {
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    kobtest::WriteFile(bundle + "/Contents/MacOS/Corvane Setup", "#!/bin/sh\ntouch \"$0.ran\"\n");
    ::chmod((bundle + "/Contents/MacOS/Corvane Setup").c_str(), 0755);
  }

  std::string dir;
};

}  // namespace

// A shared folder open to all (like /tmp) in which another user made
// "Apps/Corvane": that folder is not taken as the data folder.
TEST_F(ForeignFoldersTest, AnotherUsersDataFolderBesideTheProgramIsNotUsed) {
  struct Case {
    const char* what;
    mode_t appsMode, corvaneMode;
    uid_t owner;
    bool found;
  } cases[] = {
      {"this user's, closed", 0755, 0755, 0, true},
      {"another user's, open to all", 0777, 0777, kOtherUser, false},
      {"another user's, closed", 0755, 0755, kOtherUser, false},
      {"this user's, open to all", 0755, 0777, 0, false},
      {"this user's, group-writable", 0755, 0775, 0, false},
      {"this user's, in a folder open to all", 0777, 0755, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = dir + "/shared" + std::to_string(n++);
    Folder(shared, 01777);
    Folder(shared + "/Apps", c.appsMode, c.owner);
    Folder(shared + "/Apps/Corvane", c.corvaneMode, c.owner);
    Locator locator(shared + "/Corvane Setup.app");
    EXPECT_EQ(locator.dataDirectoryFound, c.found);
    EXPECT_EQ(locator.dataDirectory == shared + "/Apps/Corvane", c.found) << locator.dataDirectory;
    EXPECT_EQ(locator.setupDirectory.rfind(shared, 0) == 0, c.found) << locator.setupDirectory;
  }
}

// Folders given on the command line that another user controls are not
// taken; the program's own defaults stand in for them.
TEST_F(ForeignFoldersTest, AnotherUsersFoldersOnTheCommandLineAreNotUsed) {
  Folder(dir + "/theirs", 0755, kOtherUser);
  Folder(dir + "/open", 0777);
  Folder(dir + "/mine", 0755);
  GetInstallerCommandLine().Parse(
      {"--crvndir=" + dir + "/theirs", "--agentdir=" + dir + "/open/Agent", "--setupdir=" + dir + "/mine/Setup"});
  Locator locator(dir + "/plain/Corvane Setup.app");
  EXPECT_NE(locator.dataDirectory, dir + "/theirs");
  EXPECT_EQ(locator.agentDirectory, locator.dataDirectory + "/Agent");
  EXPECT_EQ(locator.setupDirectory, dir + "/mine/Setup");
}

// The install folder while it does not exist yet: judged by its nearest
// existing parent, which nobody else may be able to write to (or else
// somebody else could make the folder first).
TEST_F(ForeignFoldersTest, AMissingInstallFolderIsJudgedByItsParent) {
  Folder(dir + "/own", 0755);
  Folder(dir + "/open", 0777);
  Folder(dir + "/sticky", 01777);
  Folder(dir + "/theirsOpen", 01777, kOtherUser);
  Folder(dir + "/own/theirs", 0755, kOtherUser);
  ASSERT_EQ(::symlink((dir + "/theirsOpen").c_str(), (dir + "/own/link").c_str()), 0);
  struct Case {
    std::string folder;
    bool accepted;
  } cases[] = {
      {dir + "/own/Games/Corvane", true},   {dir + "/open/Corvane", false},
      {dir + "/sticky/Corvane", false},     {dir + "/own/link/Corvane", false},
      {dir + "/own/theirs/Corvane", false}, {dir + "/own/theirs/deeper/Corvane", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string problem;
    EXPECT_EQ(CheckInstallFolder(c.folder, problem), c.accepted) << problem;
    EXPECT_EQ(problem.empty(), c.accepted);
    EXPECT_FALSE(std::filesystem::exists(c.folder));
  }
}

// Every bundle the program starts (here through the relaunch's launch):
// another user's, or one in a folder others may change, is not started.
TEST_F(ForeignFoldersTest, AnotherUsersBundleIsNotStarted) {
  struct Case {
    const char* what;
    const char* changed;  // below the case's folder
    mode_t mode;
    uid_t owner;
    bool started;
  } cases[] = {
      {"own bundle", "", 0755, 0, true},
      {"another user's bundle", "Setup/Corvane Setup.app", 0755, kOtherUser, false},
      {"another user's program", "Setup/Corvane Setup.app/Contents/MacOS/Corvane Setup", 0755, kOtherUser, false},
      {"another user's setup folder", "Setup", 0755, kOtherUser, false},
      {"a setup folder open to all", "Setup", 0777, 0, false},
      {"a program writable by others", "Setup/Corvane Setup.app/Contents/MacOS/Corvane Setup", 0777, 0, false},
      {"a folder on the way open with the sticky bit", "", 01777, 0, true},
  };
  BootstrapSystem system = RealSystemOperations();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = dir + "/case" + std::to_string(n++);
    const std::string bundle = base + "/Setup/Corvane Setup.app";
    Bundle(bundle);
    const std::string changed = std::string(c.changed).empty() ? base : base + "/" + c.changed;
    ASSERT_EQ(::chown(changed.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    const std::string ran = bundle + "/Contents/MacOS/Corvane Setup.ran";
    EXPECT_EQ(system.host.launch(bundle, {}, false), c.started);
    if (c.started) {
      EXPECT_TRUE(WaitForFile(ran));
    } else {
      EXPECT_FALSE(std::filesystem::exists(ran));
    }
  }
}

// The same check for a run as an ordinary user: that user's bundle or root's
// passes, another user's does not; a link on the way is resolved and the
// resolved path is the one started.
TEST_F(ForeignFoldersTest, TheLaunchCheckAsAUser) {
  const std::string bundle = dir + "/user/Setup/Corvane Setup.app";
  Bundle(bundle);
  ASSERT_EQ(::symlink((dir + "/user").c_str(), (dir + "/way").c_str()), 0);
  const std::string viaLink = dir + "/way/Setup/Corvane Setup.app";
  std::string resolved;
  EXPECT_EQ(Kobrinth::Platform::LaunchProblem(viaLink, kOtherUser, &resolved), "");  // root's bundle
  EXPECT_EQ(resolved, std::filesystem::canonical(bundle).string());
  for (const std::string& part :
       {bundle, bundle + "/Contents", bundle + "/Contents/MacOS", bundle + "/Contents/MacOS/Corvane Setup"})
    ASSERT_EQ(::chown(part.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(Kobrinth::Platform::LaunchProblem(bundle, kOtherUser), "");
  EXPECT_NE(Kobrinth::Platform::LaunchProblem(bundle, kOtherUser + 1), "");
  EXPECT_NE(Kobrinth::Platform::LaunchProblem(bundle, 0), "");
}
