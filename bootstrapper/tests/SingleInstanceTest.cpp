// One setup run per user at a time: another copy of the program stops a run
// only when it is the same user's, with the same HOME (where that user's data
// folder lies).  Another user's run, or a run with a HOME of its own (as
// every test process and every demo run has), never stops it.

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bootstrapper/Bootstrap.h"
#include "platform/ProcessList.h"
#include "testsupport/TestSupport.h"

namespace {

using Bootstrapper::CountsAsOtherInstance;
using Bootstrapper::InstanceOwner;

InstanceOwner Owner(uint32_t uid, const std::string& home) {
  InstanceOwner owner;
  owner.uidKnown = true;
  owner.uid = uid;
  owner.homeKnown = true;
  owner.home = home;
  return owner;
}

TEST(SingleInstanceTest, OnlyCopiesOfTheSameUserWithTheSameHomeCount) {
  const InstanceOwner own = Owner(1000, "/home/ann");
  InstanceOwner unknownUser = Owner(1000, "/home/ann");
  unknownUser.uidKnown = false;
  InstanceOwner unreadable;
  unreadable.uidKnown = true;
  unreadable.uid = 1000;
  InstanceOwner unreadableOther = unreadable;
  unreadableOther.uid = 1001;
  struct Case {
    const char* what;
    InstanceOwner other;
    bool counts;
  };
  const Case cases[] = {
      {"the same user and HOME", Owner(1000, "/home/ann"), true},
      {"the same HOME with a trailing slash", Owner(1000, "/home/ann/"), true},
      {"another user with the same HOME", Owner(1001, "/home/ann"), false},
      {"root with the same HOME", Owner(0, "/home/ann"), false},
      {"the same user with another HOME", Owner(1000, "/tmp/corvane-demo.x/home"), false},
      {"the same user without a HOME", Owner(1000, ""), false},
      {"the same user whose environment cannot be read", unreadable, true},
      {"another user whose environment cannot be read", unreadableOther, false},
      {"a process that has ended", unknownUser, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CountsAsOtherInstance(own, c.other), c.counts);
  }
  // Root's runs follow the same rule: two suites or demos run as root, each
  // with its own HOME, do not stop each other.
  EXPECT_TRUE(CountsAsOtherInstance(Owner(0, "/root"), Owner(0, "/root")));
  EXPECT_FALSE(CountsAsOtherInstance(Owner(0, "/root"), Owner(0, "/tmp/suite/home")));
  EXPECT_FALSE(CountsAsOtherInstance(Owner(0, "/root"), Owner(1000, "/root")));
}

// The program's own check over running copies of a bundle of its name.
TEST(SingleInstanceTest, TheProgramCountsOnlyTheCopiesOfItsOwnUserAndHome) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ASSERT_FALSE(home.empty());
  const std::string dir = kobtest::MakeTempDir("copies");
  struct Case {
    const char* what;
    std::string home;  // "-": no HOME at all
    bool otherUser;    // run as "nobody" (only when the suite runs as root)
    bool counts;
  };
  std::vector<Case> cases = {
      {"this HOME", home, false, true},
      {"this HOME written with a trailing slash", home + "/", false, true},
      {"another HOME", dir + "/elsewhere", false, false},
      {"no HOME", "-", false, false},
  };
  if (::geteuid() == 0) cases.push_back({"another user with this HOME", home, true, false});
  std::vector<pid_t> started;
  int expected = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string macos = dir + "/" + std::to_string(i) + "/Corvane Setup.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    const std::string exe = macos + "/Corvane Setup";
    std::filesystem::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    // Every folder of the test's own on the way can be entered by "nobody" too.
    const std::string sandbox = kobtest::SandboxDir();
    for (std::filesystem::path p = macos; p.string().rfind(sandbox, 0) == 0; p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    std::string homeVariable = "HOME=" + cases[i].home;
    const bool withHome = cases[i].home != "-";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (cases[i].otherUser && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(120);
      char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
      char* withEnv[] = {homeVariable.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      char* withoutHome[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      ::execve(exe.c_str(), argv, withHome ? withEnv : withoutHome);
      ::_exit(127);
    }
    started.push_back(pid);
    if (cases[i].counts) ++expected;
  }
  // Once every copy runs its program.
  auto running = [&] {
    for (size_t i = 0; i < started.size(); ++i) {
      std::string path;
      if (!Kobrinth::Platform::ProcessExecutable(started[i], path) ||
          path.find("/Corvane Setup.app/Contents/MacOS/Corvane Setup") == std::string::npos)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(kobtest::WaitFor(running)) << "the copies did not start";
  const Bootstrapper::BootstrapSystem system = Bootstrapper::RealSystemOperations();
  int32_t count = -1;
  EXPECT_TRUE(system.host.countOtherInstances("Corvane Setup.app", count));
  // Nothing else on the machine runs with this test process's own HOME.
  EXPECT_EQ(count, expected);
  for (pid_t pid : started) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
