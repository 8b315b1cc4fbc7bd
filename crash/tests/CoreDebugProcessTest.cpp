// The core's debug module in a crashing child: the core's signal handler
// writes the exception log through the archive library's log-channel writer
// and leaves the signal to its previous action; the fatal exception writes
// the inspector report with the crashed thread's registers and every thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "crash/tests/CrashProcess.h"
#include "crash/tests/ReportFiles.h"
#include "testsupport/TestSupport.h"

namespace fs = std::filesystem;
using crashtest::ReadFile;
using crashtest::Section;

namespace {

// Gives each test its own copy of the helper under app/bin, so that what the program writes beside
// itself falls inside the test's temporary folder, where FilesEndingWith can search for it. The
// filesystem calls here throw on failure, which fails the test before a child is started.
std::string CopyHelper(const std::string& app) {
  fs::create_directories(app + "/bin");
  const std::string helper = app + "/bin/crash_helper";
  fs::copy_file(KOB_CRASH_HELPER, helper, fs::copy_options::overwrite_existing);
  return helper;
}

// Walks the folder and everything below it. The error code passed to the iterator makes a folder
// that can't be opened give an empty list instead of an exception. The order of the result is
// whatever the directory yields, so callers must not rely on it.
std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& end) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    // The length test must come first: for a path shorter than the ending the unsigned subtraction
    // would wrap and compare would throw.
    if (path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0)
      found.push_back(path);
  }
  return found;
}

}  // namespace

// The signal ends the process, so each row needs a child of its own, and a log folder of its own
// so that one row's log can't satisfy the next.
TEST(CoreDebugProcess, TheSignalHandlerLogsTheExceptionAndLeavesTheSignalToItsPreviousAction) {
  struct Row {
    const char* what;
    int signal;
    const char* codeName;
    // The signal number in hexadecimal, as the log prints it: SIGSEGV is 11, hence 0xb.
    const char* nativeCode;
    // Set where the address is known beforehand; the other rows make no claim about the address
    // line.
    bool faultAddress;
  };
  const Row rows[] = {
      {"segv", SIGSEGV, "memory access violation", "0xb", true},
      {"ill", SIGILL, "illegal instruction", "0x4", false},
      {"fpe", SIGFPE, "floating-point exception", "0x8", false},
      {"int", SIGINT, "interrupt/break", "0x2", false},
  };
  for (const Row& row : rows) {
    const std::string app = kobtest::MakeTempDir(std::string("core-log-") + row.what);
    const std::string logs = app + "/logs";
    fs::create_directories(logs);
    crashtest::ChildProcess child;
    // Under the address sanitizer the default actions stay the previous ones.
    const char* sanitizer = getenv("ASAN_OPTIONS");
    // The sanitizer lets a later setting override an earlier one, so the inherited options are
    // kept and these four, put last, win.
    const std::string options = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                                ":handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0";
    ASSERT_TRUE(child.Start(CopyHelper(app), {"core-log", logs + "/", row.what}, {options}));
    const int status = child.Finish();
    // After the log the signal takes its default action: the process dies of it.
    EXPECT_TRUE(crashtest::KilledBy(status, row.signal)) << row.what << " " << status << "\n" << child.Output();
    EXPECT_EQ(child.Output().find("SURVIVED"), std::string::npos) << row.what;
    const std::string log = ReadFile(logs + "/Exceptions.log");
    // The leading tab and the closing newline pin the whole line, so a longer name or code that
    // merely begins the same doesn't match.
    EXPECT_NE(log.find(std::string("\tKobrinth Core Exception: ") + row.codeName + "\n"), std::string::npos)
        << row.what << "\n"
        << log;
    EXPECT_NE(log.find(std::string("\tNative Exception Code: ") + row.nativeCode + "\n"), std::string::npos) << log;
    if (row.faultAddress) {
      EXPECT_NE(log.find("\tException Address: 0x00000010\n"), std::string::npos) << log;
    }
    EXPECT_TRUE(std::regex_search(log, std::regex("\tEIP    = 0x[0-9a-f]{8,16}\n"))) << log;
    // The pattern above would also accept eight zeros, so that form is refused separately.
    EXPECT_EQ(log.find("\tEIP    = 0x00000000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tEFLAGS = 0x"), std::string::npos) << log;
  }
}

// Unlike the signal rows, this child must exit with code 1, and its report is checked from the
// heading through the threads to the register block.
TEST(CoreDebugProcess, AFatalExceptionReportsTheRegistersAndEveryThread) {
  const std::string app = kobtest::MakeTempDir("core-fatal");
  crashtest::ChildProcess child;
  ASSERT_TRUE(child.Start(CopyHelper(app), {"core-fatal"}));
  const int status = child.Finish();
  EXPECT_TRUE(crashtest::ExitedWith(status, 1)) << status << "\n" << child.Output();
  const std::string worker = child.Field("WORKER");
  ASSERT_FALSE(worker.empty()) << child.Output();
  const std::vector<std::string> reports = FilesEndingWith(app, " Crash.txt");
  // Exactly one report is required; the assertion also guards the reports[0] below.
  ASSERT_EQ(reports.size(), 1u) << child.Output();
  const std::string report = ReadFile(reports[0]);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix: the report must open with the rule of 78 signs and the heading.
  EXPECT_EQ(report.rfind(std::string(78, '=') + "\r\nHelper: Release (build 42)\r\n", 0), 0u) << report;
  EXPECT_EQ(Section(report, "Inspector.Summary"),
            "EXC_BAD_ACCESS KERN_INVALID_ADDRESS (00000010) : error 1: ERROR #1 (0x13370001) Fatal Exception");
  EXPECT_NE(report.find("Exception:\tEXC_BAD_ACCESS KERN_INVALID_ADDRESS (00000010)\r\n\r\nmemory access violation"),
            std::string::npos)
      << report;
  // The crashed thread's frames reach the faulting function.
  EXPECT_NE(Section(report, "Inspector.Assertion").find("HelperWriteLow"), std::string::npos) << report;

  // Every thread: the main thread, the worker with its frames, the others.
  const std::smatch shown = [&] {
    // The match keeps iterators into report, which outlives it, so it can be returned from the
    // lambda.
    std::smatch match;
    std::regex_search(report, match, std::regex("Showing (\\d+) threads...\r\n"));
    return match;
  }();
  ASSERT_FALSE(shown.empty()) << report;
  // A lower bound, since the process may have more threads than the main one and the worker.
  EXPECT_GE(std::stoi(shown[1]), 2);
  const size_t workerAt = report.find("- Thread Id: " + worker + "\r\n");
  ASSERT_NE(workerAt, std::string::npos) << report;
  // The worker's own heading has "Thread " at offset 2, so the search starts 10 characters on,
  // past it, and stops at the next thread. Without a next one the worker's part runs to the end of
  // the report.
  const size_t next = report.find("Thread ", workerAt + 10);
  const std::string workerFrames =
      report.substr(workerAt, next == std::string::npos ? std::string::npos : next - workerAt);
  EXPECT_NE(workerFrames.find("HelperSpinWorker"), std::string::npos) << workerFrames;

  // The register block, each value printed by its width.
  const size_t block = report.find("\r\n    x86 Registers\r\n");
  // Must hold before substr, which throws when given npos.
  ASSERT_NE(block, std::string::npos);
  const std::string registers = report.substr(block);
  EXPECT_TRUE(std::regex_search(registers, std::regex("RAX    = [0-9a-f]{16}  RBX    = [0-9a-f]{16}  "
                                                      "RCX    = [0-9a-f]{16}  RDX    = [0-9a-f]{16}\r\n")))
      << registers;
  EXPECT_TRUE(std::regex_search(registers, std::regex("RIP    = [0-9a-f]{16}"))) << registers;
  // The blank or carriage return after the digits fixes the width: a fifth digit would fail the
  // match.
  EXPECT_TRUE(std::regex_search(registers, std::regex("CS     = [0-9a-f]{4}[ \r]"))) << registers;
  EXPECT_TRUE(std::regex_search(registers, std::regex("TRAPNO = 0000000e[ \r]"))) << registers;  // a page fault
  EXPECT_TRUE(std::regex_search(registers, std::regex("FTW    = [0-9a-f]{2}[ \r]"))) << registers;
  EXPECT_TRUE(std::regex_search(registers, std::regex("MXCSR  = [0-9a-f]{8}[ \r]"))) << registers;
  // CR2 holds the address whose access faulted, so it must be the same 0x10 as in the summary,
  // here in 16 digits.
  EXPECT_TRUE(std::regex_search(registers, std::regex("CR2    = 0000000000000010"))) << registers;
}
