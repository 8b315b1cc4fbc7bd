// The fatal path, one row per kind of crash: the helper program crashes as
// it is told and its capture callback prints the event.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "crash/tests/CrashProcess.h"

namespace {

using crashtest::ChildProcess;

// One kind of crash and what the helper must print about it. The event's name is compared whole,
// the description and thread name as prefixes, and the frame is looked for anywhere in the output.
struct CrashRow {
  // Passed to the helper as its argument, and also the source of the test's name.
  const char* kind;
  const char* name;         // the event's name
  const char* description;  // a text the description begins with
  // Both worker names in the table are 15 characters long, the most Linux keeps for a thread's
  // name.
  const char* threadName;   // the name of the thread the event is about
  const char* frame;        // a function the event thread's stack shows ("" none)
};

class CrashKindTest : public ::testing::TestWithParam<CrashRow> {};

// The helper's exit code is checked along with its printed fields, so a child that printed the
// right event and then died of the signal would still fail.
TEST_P(CrashKindTest, ReportsTheEventAboutItsThreadAndEndsWithOne) {
  const CrashRow& row = GetParam();
  ChildProcess child;
  ASSERT_TRUE(child.Start(KOB_CRASH_HELPER, {row.kind}));
  const int status = child.Finish();
  EXPECT_TRUE(crashtest::ExitedWith(status, 1)) << child.Output();
  EXPECT_EQ(child.Field("EVENT"), row.name) << child.Output();
  EXPECT_EQ(child.Field("DESCRIPTION").rfind(row.description, 0), 0u) << child.Output();
  EXPECT_EQ(child.Field("THREADNAME").rfind(row.threadName, 0), 0u) << child.Output();
  // Thread id 0 stands for no thread in the capture code, so the event must carry a real one.
  EXPECT_NE(child.Field("THREAD"), "0");
  if (row.frame[0]) {
    EXPECT_NE(child.Output().find(row.frame), std::string::npos) << child.Output();
  }
  // One report only.
  EXPECT_EQ(child.Output().find("EVENT "), child.Output().rfind("EVENT ")) << child.Output();
}

// The overflow row's description stops before the address, because where the stack runs out
// differs from run to run.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashKindTest,
    ::testing::Values(CrashRow{"segv-low", "SIGSEGV", "Segmentation fault at 0x00000010", "Main", "HelperWriteLow"},
                      CrashRow{"abort-worker", "SIGABRT", "Aborted", "Aborting Worker", ""},
                      CrashRow{"uncaught", "std::runtime_error", "helper failure", "Main", ""},
                      CrashRow{"two-threads", "SIGSEGV", "Segmentation fault at 0x00000010", "Faulting Worker",
                               "HelperWriteLow"},
                      CrashRow{"overflow", "SIGSEGV", "Segmentation fault at", "Main", "HelperRecurse"}),
    [](const ::testing::TestParamInfo<CrashRow>& info) {
      // The test framework accepts only letters, digits and underscores in a parameter's name, so
      // "segv-low" becomes "segv_low".
      std::string name = info.param.kind;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// The table checks the worker by name; this checks by id that the event isn't put on the main
// thread.
TEST(CrashCaptureProcess, AbortIsAttributedToTheAbortingWorker) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(KOB_CRASH_HELPER, {"abort-worker"}));
  EXPECT_NE(child.Finish(), -1) << child.Output();
  EXPECT_NE(child.Field("THREAD"), child.Field("MAIN")) << child.Output();
}

// A main thread that beats, and one that waits in its event loop for long
// past the hang limit: neither is hung.
TEST(CrashCaptureProcess, SigtermWhileTheMainThreadRunsIsIgnoredOnceThenTakesTheDefault) {
  for (const char* kind : {"sigterm-twice", "sigterm-idle"}) {
    SCOPED_TRACE(kind);
    ChildProcess child;
    ASSERT_TRUE(child.Start(KOB_CRASH_HELPER, {kind}));
    // A signal sent before the helper is ready could arrive before its handler is in place and
    // kill it at once.
    ASSERT_TRUE(child.WaitFor("READY"));
    ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
    // The second signal has to wait for this text. Ordinary signals don't queue, so two sent back
    // to back could merge into one.
    ASSERT_TRUE(child.WaitFor("default")) << child.Output();
    EXPECT_EQ(child.Output().find("EVENT"), std::string::npos);
    ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
    EXPECT_TRUE(crashtest::KilledBy(child.Finish(), SIGTERM)) << child.Output();
  }
}

TEST(CrashCaptureProcess, SigtermWhileTheMainThreadIsStuckIsAHangWithTheSender) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(KOB_CRASH_HELPER, {"sigterm-hang"}));
  ASSERT_TRUE(child.WaitFor("READY"));
  ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
  EXPECT_TRUE(crashtest::ExitedWith(child.Finish(), 1)) << child.Output();
  EXPECT_EQ(child.Field("EVENT"), "SIGTERM [HANG]");
  EXPECT_EQ(child.Field("THREAD"), child.Field("MAIN"));
  // This test process sends the signal, so its own id must appear. The brackets keep a longer id
  // from matching: "[432]" isn't found in "[4321]".
  const std::string sender = "[" + std::to_string(getpid()) + "]";
  const std::string description = child.Field("DESCRIPTION");
  EXPECT_EQ(description.rfind("Terminated from ", 0), 0u) << description;
  EXPECT_NE(description.find(sender), std::string::npos) << description;
}

TEST(CrashCaptureProcess, AReportThatNeverEndsIsEndedByTheWatchdogWithExitCodeOne) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(KOB_CRASH_HELPER, {"hung-report"}));
  EXPECT_TRUE(crashtest::ExitedWith(child.Finish(), 1)) << child.Output();
  // Shows that the callback was entered, so an early exit with code 1 doesn't pass as an ended
  // report.
  EXPECT_NE(child.Output().find("CALLBACK"), std::string::npos);
}

TEST(CrashCaptureProcess, SwitchedOffByThePreferenceInstallsNothingAndCtrlCEndsTheProgram) {
  const std::string config = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/crash-off-config";
  // The folder's name is fixed, so it may exist from an earlier run; the result is ignored for
  // that reason.
  mkdir(config.c_str(), 0700);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the child starts.
  std::ofstream(config + "/net.corvane.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>DisableExceptionHandler</key>\n\t<true/>\n</dict>\n</plist>\n";
  ChildProcess child;
  // The setting goes to the child's environment alone; this process keeps its own.
  ASSERT_TRUE(child.Start(KOB_CRASH_HELPER, {"disabled"}, {"XDG_CONFIG_HOME=" + config}));
  ASSERT_TRUE(child.WaitFor("READY")) << child.Output();
  EXPECT_NE(child.Output().find("installed=0 segv-handler=0"), std::string::npos) << child.Output();
  ASSERT_EQ(kill(child.Pid(), SIGINT), 0);
  // Dying of SIGINT itself, not exiting with a code, shows that the default action was left in
  // place.
  EXPECT_TRUE(crashtest::KilledBy(child.Finish(), SIGINT)) << child.Output();
}

}  // namespace
