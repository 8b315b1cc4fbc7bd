// The demangler child of the stack crawl is never left behind: it holds
// only its own terminal end (no descriptor of its parent, not the master),
// ends when the crawl closes the channel, and ends when its parent ends,
// after a normal exit as after a crash report.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash/StackCrawl.h"
#include "crash/tests/CrashProcess.h"
#include "testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace crashtest {
__attribute__((noinline)) int DemangledFunction(int value) {
  asm volatile("" ::: "memory");
  return value + 2;
}
}  // namespace crashtest

namespace {

// A copy of the demangler under a name of this test's own, so that the
// processes it leaves can be told from every other c++filt on the machine.
class DemanglerLeftBehind : public testing::Test {
 protected:
  void SetUp() override {
    const std::string system = "/usr/bin/c++filt";
    if (access(system.c_str(), X_OK) != 0) GTEST_SKIP() << "no c++filt";
    program_ = kobtest::MakeTempDir("demangler") + "/own-demangler";
    fs::copy_file(fs::canonical(system), program_);
    chmod(program_.c_str(), 0755);
    program_ = fs::canonical(program_).string();
  }
  void TearDown() override {
    System_StackCrawl::SetDemanglerPath("/usr/bin/c++filt");
    if (!program_.empty())
      for (pid_t pid : Running()) kill(pid, SIGKILL);  // what a failing case left
  }

  // The processes running the copy (their ids).
  std::vector<pid_t> Running() const {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      char target[4096];
      const std::string link = std::string("/proc/") + entry->d_name + "/exe";
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (program_ == target) found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
  }

  // Waits (bounded) until no process runs the copy; true when none does.
  bool NoneLeft() const {
    return kobtest::WaitFor([&] { return Running().empty(); });
  }

  std::string program_;
};

std::set<std::string> DescriptorsOf(pid_t pid) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST_F(DemanglerLeftBehind, TheChildHoldsOnlyItsTerminalAndEndsWhenTheCrawlIsDone) {
  // A descriptor of the parent that the child must not keep.
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  System_StackCrawl::SetDemanglerPath(program_);
  char name[256];
  uint32_t offset = 0;
  System_StackCrawl::SymbolizeAddress(reinterpret_cast<uintptr_t>(&crashtest::DemangledFunction) + 1, name, sizeof name,
                                      &offset, nullptr, 0, nullptr);
  EXPECT_STREQ(name, "crashtest::DemangledFunction(int)");
  const pid_t child = System_StackCrawl::DemanglerChild();
  ASSERT_GT(child, 0);
  EXPECT_EQ(DescriptorsOf(child), (std::set<std::string>{"0", "1", "2"}));
  char terminal[256] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(child) + "/fd/0").c_str(), terminal, sizeof terminal - 1), 0);
  EXPECT_EQ(std::string(terminal).rfind("/dev/pts/", 0), 0u) << terminal;
  close(pipes[0]);
  close(pipes[1]);

  System_StackCrawl::Cleanup();
  EXPECT_EQ(System_StackCrawl::DemanglerChild(), -1);
  EXPECT_EQ(kill(child, 0), -1);  // ended and waited for
  EXPECT_TRUE(NoneLeft());
  // The crawl starts again from nothing.
  System_StackCrawl::SymbolizeAddress(reinterpret_cast<uintptr_t>(&crashtest::DemangledFunction), name, sizeof name,
                                      &offset, nullptr, 0, nullptr);
  EXPECT_STREQ(name, "crashtest::DemangledFunction(int)");
  System_StackCrawl::Cleanup();
  EXPECT_TRUE(NoneLeft());
}

TEST_F(DemanglerLeftBehind, NoneIsLeftWhenTheProcessEndsAfterACrawlOrACrashReport) {
  struct Row {
    const char* kind;
    std::vector<std::string> arguments;
    int exitCode;
  };
  const std::string app = kobtest::MakeTempDir("leftover-app");
  fs::create_directories(app + "/bin");
  const std::string helper = app + "/bin/crash_helper";
  fs::copy_file(KOB_CRASH_HELPER, helper);
  const std::vector<Row> rows = {
      {"crawl", {"crawl", program_}, 0},
      {"crash report", {"report-crawl", "", program_}, 1},
  };
  for (const Row& row : rows) {
    crashtest::ChildProcess child;
    ASSERT_TRUE(child.Start(helper, row.arguments)) << row.kind;
    const int status = child.Finish();
    EXPECT_TRUE(crashtest::ExitedWith(status, row.exitCode)) << row.kind << "\n" << child.Output();
    EXPECT_NE(child.Output().find("NAME HelperWriteLow"), std::string::npos) << row.kind << "\n" << child.Output();
    EXPECT_EQ(child.Field("DEMANGLER").empty() || child.Field("DEMANGLER") == "-1", false) << row.kind;
    EXPECT_TRUE(NoneLeft()) << row.kind << ": " << Running().size() << " demanglers left";
  }
  EXPECT_FALSE(fs::is_empty(app + "/Errors"));  // the crash report was written
}
