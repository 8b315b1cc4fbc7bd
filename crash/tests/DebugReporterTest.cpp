// The core's debug module: formatters, the exception log text, error-record
// queries, writers, and the assertion hook that stops the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "archive/Repair.h"
#include "core/ChannelLog.h"
#include "crash/DebugReporter.h"
#include "crash/tests/ReportFiles.h"

using namespace Kobrinth::Debug;

namespace {
using crashtest::ReadFile;
// The same name gives the same path in each run with the same TMPDIR. Files opened with truncation
// do not mind, but symlink fails on a name that is already taken.
std::string TempPath(const std::string& name) {
  return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name;
}
}  // namespace

// The kind's number appears twice in a title, as the decimal after "#" and in the low digits of
// the hex code. A line number of 0 means that the name is not a source file, and the headline then
// has no parentheses.
TEST(DebugReporter, KindNamesTitlesAndVersions) {
  EXPECT_STREQ(FatalErrorKindName(kFatalException), "Fatal Exception");
  EXPECT_STREQ(FatalErrorKindName(kAssertionFailure), "Assertion Failure");
  EXPECT_STREQ(FatalErrorKindName(7), "Unknown Error");
  EXPECT_EQ(FormatTitle(kFatalException), "ERROR #1 (0x13370001) Fatal Exception");
  EXPECT_EQ(FormatHeadline("Main.cpp", 42, kAssertionFailure, "T"), "Main.cpp(42) : error 2: T");
  EXPECT_EQ(FormatHeadline("EXC_BAD_ACCESS", 0, kFatalException, "T"), "EXC_BAD_ACCESS : error 1: T");
  // The base is 19000011, to which ten thousand times the first number and a hundred times the
  // second are added: 3 and 4 give 19030411. In the next row just the last two digits of 123 and
  // the last digit of 17 count, so 23 and 7 give 19230711.
  EXPECT_EQ(MakeVersion(3, 4), 19000011 + 30000 + 400);
  EXPECT_EQ(MakeVersion(123, 17), 19000011 + 230000 + 700);
}

// The kind chooses the layout: an assertion has file, line and expression, a fatal exception has
// its name followed by the detail as a paragraph of its own. The thread id is padded to eight hex
// digits in both.
TEST(DebugReporter, CriticalErrorTextAndReportLines) {
  const std::string assertion =
      FormatCriticalErrorText("TITLE", "Corvane Setup", kAssertionFailure, "a.cpp", 7, "x > 0", 0x1234);
  EXPECT_EQ(
      assertion,
      "This application has encountered a critical error:\n\nTITLE\nProgram:\tCorvane Setup\nFile:\ta.cpp\nLine:\t7\n"
      "Expression:\tx > 0\nCrashed Thread:\t0x00001234\n");
  const std::string exception = FormatCriticalErrorText("T", "P", kFatalException, "EXC_BAD_ACCESS", 0, "detail", 1);
  EXPECT_NE(exception.find("Exception:\tEXC_BAD_ACCESS\n\ndetail\n\nCrashed Thread:\t0x00000001\n"), std::string::npos);
  // A bare line feed becomes CRLF, an existing CRLF is not doubled, and the last line gets an
  // ending even though the input had none.
  EXPECT_EQ(ToReportLines("a\nb\r\nc"), "a\r\nb\r\nc\r\n");
}

TEST(DebugReporter, AssertionLinesCutTheSourceRoot) {
  // The root stays registered for the process, and the assertion line at the end of this test
  // depends on it as well. The match ignores case, and what remains after the cut has its
  // backslashes turned into slashes. A path outside the root comes back as it was.
  RegisterSourceRoot("C:\\Work\\Src\\");
  EXPECT_EQ(CleanSourcePath("c:\\work\\src\\core\\File.cpp"), "core/File.cpp");
  EXPECT_EQ(CleanSourcePath("/other/File.cpp"), "/other/File.cpp");
  // 2013-05-01 14:03:22 UTC
  EXPECT_EQ(FormatAssertionLine(1367417002, "size > 0", "empty", "C:\\Work\\Src\\a.cpp", 12),
            "2013/05/01 14:03:22  a.cpp(12) : Assertion failed: size > 0  \"empty\"\n");
}

// Several signals may share one exception code: SIGBUS and SIGSEGV both give 3. SIGTERM is not
// among the handled signals and falls to 1, the code for an unknown exception.
TEST(DebugReporter, ExceptionLogTextAndCodes) {
  struct Row {
    int signal;
    int32_t code;
    const char* name;
  } rows[] = {{SIGINT, 6, "interrupt/break"},          {SIGILL, 2, "illegal instruction"},
              {SIGFPE, 5, "floating-point exception"}, {SIGBUS, 3, "memory access violation"},
              {SIGSEGV, 3, "memory access violation"}, {SIGTERM, 1, "unknown exception"}};
  for (const Row& row : rows) {
    EXPECT_EQ(SignalToExceptionCode(row.signal), row.code);
    EXPECT_STREQ(ExceptionCodeName(row.code), row.name);
  }
  EXPECT_STREQ(ExceptionCodeName(0), "no exception");
  EXPECT_STREQ(ExceptionCodeName(4), "divide by zero");
  // A number outside the table gets the same name as code 1, not a null pointer.
  EXPECT_STREQ(ExceptionCodeName(99), "unknown exception");
  ExceptionRegisters registers;
  registers.eax = 1;
  registers.eip = 0xABCDEF;
  const std::string text = FormatExceptionLog(3, SIGSEGV, 0x10, registers);
  // The native code is the signal number in hex, so SIGSEGV, which is 11, prints as 0xb. The
  // exception code is used for the name in the first line.
  EXPECT_EQ(text.rfind("\n\tKobrinth Core Exception: memory access violation\n\tNative Exception Code: 0xb\n"
                       "\tException Address: 0x00000010\n\tEAX    = 0x00000001\n",
                       0),
            0u)
      << text;
  // Registers that were not set print as zeros, so the layout of the log does not change with what
  // is known.
  EXPECT_NE(text.find("\tEIP    = 0x00abcdef\n\tEFLAGS = 0x00000000\n\t"), std::string::npos);
}

TEST(DebugReporter, ErrorRecordQueries) {
  // The first push has no list yet and its result becomes the head. The results of the later
  // pushes are dropped, because the same head goes on standing for the whole list. The arguments
  // after the head are code, text and category.
  ErrorRecord* head = PushError(nullptr, 5, "first", 1);
  ASSERT_NE(head, nullptr);
  PushError(head, 6, "second", 2);
  PushError(head, 5, "third", 2);
  std::vector<std::string> texts;
  EXPECT_TRUE(FindErrorsByCode(head, 5, [&](const ErrorRecord& r) { texts.push_back(r.text); }));
  // Queries visit the newest record first, so "third" comes before "first" although it was pushed
  // last.
  EXPECT_EQ(texts, (std::vector<std::string>{"third", "first"}));
  texts.clear();
  EXPECT_TRUE(FindErrorsByCategory(head, 2, [&](const ErrorRecord& r) { texts.push_back(r.text); }));
  EXPECT_EQ(texts, (std::vector<std::string>{"third", "second"}));
  std::vector<const ErrorRecord*> found;
  // Both category 1 and code 5 must match: "third" has the code but category 2, so it is left out.
  EXPECT_TRUE(CollectErrors(head, 1, 5, found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0]->text, "first");
  // The result tells whether anything matched. Without a match, or without a list, it is false and
  // the null callback is not needed.
  EXPECT_FALSE(FindErrors(head, 9, 9, nullptr));
  EXPECT_FALSE(FindErrorsByCode(nullptr, 5, nullptr));
  FreeErrorList(head);
}

TEST(DebugReporter, WritersEndLinesWithCarriageReturnLineFeedAndCutLongOnes) {
  const std::string path = TempPath("writer.txt");
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FileLogWriter writer(fd);
    writer.Write("%s=%d", "value", 7);
    // A line is cut to 508 characters and the line end is added after the cut, so even a shortened
    // line takes 510 bytes and ends with CRLF.
    writer.Write("%s", std::string(600, 'x').c_str());
    close(fd);
  }
  EXPECT_EQ(ReadFile(path), "value=7\r\n" + std::string(508, 'x') + "\r\n");
  const std::string report = TempPath("inspector.txt");
  {
    // The inner block ends the writer's life before the file is read, so that everything it wrote
    // is in the file by then.
    InspectorReport writer(report);
    ASSERT_TRUE(writer.IsOpen());
    // "%-10s" pads "App:" with six spaces to ten columns, which is the gap in the expected text.
    writer.Write("%-10s%s", "App:", "Corvane");
    writer.WriteSection("Application", "Corvane");
  }
  EXPECT_EQ(ReadFile(report), "App:      Corvane\r\n<Application:>\r\nCorvane\r\n<:Application>\r\n\r\n");
  // A link at the name is not followed.
  const std::string target = TempPath("target.txt");
  std::ofstream(target) << "keep";
  const std::string link = TempPath("link.txt");
  // The name now leads to a file that holds text. The writer must refuse to open it, and the
  // target must be neither truncated nor written to.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  InspectorReport linked(link);
  EXPECT_FALSE(linked.IsOpen());
  EXPECT_EQ(ReadFile(target), "keep");
}

// The mode given to open counts only when the file is created, so a file that already exists with
// 0666 would keep that mode. The writer must therefore set 0644 on the opened file too, and the
// old text must be gone although nothing was written.
TEST(DebugReporter, AReportWrittenOverAFileOpenToOthersIsClosedToThem) {
  const std::string report = TempPath("open-to-others.txt");
  std::ofstream(report) << "old";
  ASSERT_EQ(chmod(report.c_str(), 0666), 0);
  {
    InspectorReport writer(report);
    ASSERT_TRUE(writer.IsOpen());
  }
  struct stat info;
  ASSERT_EQ(stat(report.c_str(), &info), 0);
  // The wider mask takes in the set-id and sticky bits too, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(report), "");
}

namespace {
int g_hookCalls = 0;
// The inner Assert returns without calling the hook again; otherwise the count would pass 1 and
// the calls would nest without end. The message is empty because the short form of Assert has no
// text to give.
void CountingHook(const char*, const char* message, const char*, int) {
  ++g_hookCalls;
  EXPECT_STREQ(message, "");
  Assert("nested", "b.cpp", 2);  // not entered again
}
}  // namespace

TEST(DebugReporter, TheHookIsNotEnteredAgainWhileItRuns) {
  SetAssertionHook(&CountingHook);
  // With a hook in place Assert comes back to its caller, so the test can go on. Without one it
  // ends the process, as the death test below shows.
  Assert("x", "a.cpp", 1);
  EXPECT_EQ(g_hookCalls, 1);
  // The hook is process-wide and would otherwise catch the assertions of later tests.
  SetAssertionHook(nullptr);
}

TEST(DebugReporterDeathTest, AnAssertionLogsItsLineAndStopsTheProcess) {
  // In this style the child starts the test program afresh and runs the test up to the death
  // statement, instead of continuing from a bare fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, so the parentheses around the line number are
  // escaped. The two quotes at the end hold the empty message.
  EXPECT_DEATH(Assert("count == 2", "core/Thing.cpp", 77),
               "core/Thing.cpp\\(77\\) : Assertion failed: count == 2  \"\"");
}

namespace {
// The fields are fixed character arrays, so snprintf with the array's size both cuts a long value
// and ends it with a NUL. The values reappear in the expected header line and sections of the
// report.
Configuration TestConfiguration(const std::string& folder) {
  Configuration configuration;
  snprintf(configuration.applicationFolder, sizeof configuration.applicationFolder, "%s", folder.c_str());
  snprintf(configuration.projectName, sizeof configuration.projectName, "Corvane");
  snprintf(configuration.configurationName, sizeof configuration.configurationName, "Release");
  configuration.buildNumber = 2598;
  configuration.inspectorProjectId = 127;
  snprintf(configuration.applicationText, sizeof configuration.applicationText, "Corvane Setup");
  return configuration;
}
}  // namespace

TEST(DebugReporter, TheInspectorReportHoldsTheHeaderTextsAndSectionsButNoMemoryDump) {
  const std::string folder = TempPath("inspector-app");
  mkdir(folder.c_str(), 0755);
  // The configuration is process-wide and must be set before PrepareFatalError, which takes the
  // place of the errors folder from it.
  SetConfiguration(TestConfiguration(folder));
  FatalErrorRecord record;
  record.kind = kAssertionFailure;
  snprintf(record.name, sizeof record.name, "core/File.cpp");
  record.line = 12;
  snprintf(record.text, sizeof record.text, "size > 0");
  // Fills the derived fields from kind, name, line and text: the title, the headline built around
  // that title, the errors folder and the time stamp. WriteInspectorReport then needs them and
  // stores the path of the file it made in the record.
  PrepareFatalError(record);
  EXPECT_STREQ(record.title, "ERROR #2 (0x13370002) Assertion Failure");
  EXPECT_STREQ(record.headline, "core/File.cpp(12) : error 2: ERROR #2 (0x13370002) Assertion Failure");
  EXPECT_EQ(std::string(record.errorsFolder), folder + "/Errors");
  ASSERT_TRUE(WriteInspectorReport(record));
  EXPECT_EQ(std::string(record.reportPath), folder + "/Errors/" + record.timeStamp + " Error.txt");
  const std::string report = ReadFile(record.reportPath);
  // The report must open with a rule of 78 equals signs and the project, configuration and build
  // number on one line. The text after "App:" is left open by the comparison.
  EXPECT_EQ(report.rfind(std::string(78, '=') + "\r\nCorvane: Release (build 2598)\r\n\r\nApp:      ", 0), 0u)
      << report;
  EXPECT_NE(report.find("This application has encountered a critical error:\r\n\r\nERROR #2"), std::string::npos);
  EXPECT_NE(report.find("<Application:>\r\nCorvane Setup\r\n<:Application>"), std::string::npos);
  EXPECT_NE(report.find("<Inspector.ProjectId:>\r\n127\r\n"), std::string::npos);
  EXPECT_NE(report.find("<Inspector.HashBlock:>\r\nDBG-OPTIONS<FunctionsOnly>\r\nDBG-ADDR<0x"), std::string::npos);
  EXPECT_NE(report.find("Showing 1 threads...\r\n======================\r\nThread 1/1 - Thread Id: "),
            std::string::npos);
  EXPECT_EQ(report.find("Memory Dump"), std::string::npos);
  EXPECT_EQ(report.find("Code: "), std::string::npos);
}

TEST(DebugReporter, TheHandlerTableHoldsFifteenPairs) {
  ClearHandlers();
  // A null filter is accepted and means that the handler is chosen for every error. The table has
  // room for fifteen pairs, and the sixteenth is refused instead of replacing an older one.
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(RegisterHandler(nullptr, [](FatalErrorRecord&) {}));
  EXPECT_FALSE(RegisterHandler(nullptr, [](FatalErrorRecord&) {}));
  // Leaves the table empty for the tests after this one, which count on their own handlers alone.
  ClearHandlers();
}

TEST(DebugReporterDeathTest, AFatalErrorRunsTheChosenHandlersInOrderAndEndsWithItsExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = TempPath("fatal-app");
  mkdir(folder.c_str(), 0755);
  // All this setup stands before the death statement because the child runs it again for itself;
  // handlers registered in the parent alone would not be there.
  SetConfiguration(TestConfiguration(folder));
  ClearHandlers();
  RegisterHandler(nullptr, [](FatalErrorRecord&) { fprintf(stderr, "first\n"); });
  // A filter that answers false takes its handler out for this error but does not stop the ones
  // after it.
  RegisterHandler([](const FatalErrorRecord&) { return false; },
                  [](FatalErrorRecord&) { fprintf(stderr, "skipped\n"); });
  RegisterHandler(nullptr, [](FatalErrorRecord& record) { fprintf(stderr, "second %s\n", record.title); });
  // The pattern has "first" and "second" on neighbouring lines, so it also proves that "skipped"
  // was not printed between them. The title is already filled when the handlers run, and the exit
  // code is the last argument of RaiseFatalError.
  EXPECT_EXIT(RaiseFatalError(kFatalException, "EXC_BAD_ACCESS", 0, "KERN_INVALID_ADDRESS", 7),
              ::testing::ExitedWithCode(7), "first\nsecond ERROR #1 \\(0x13370001\\) Fatal Exception");
  ClearHandlers();
}

// ---- the core's signal handler: installed, restored, undone ----

namespace {

// Does nothing; its address is the mark by which IsMarker recognises an action that was put back.
void MarkerHandler(int) {}

// A null new action makes sigaction a plain query. The test goes by SA_SIGINFO and by the handler
// being neither the default nor the marker, so it shows that a three-argument handler is installed
// but not which callback stands behind it.
bool IsOurs(int signal) {
  struct sigaction action;
  sigaction(signal, nullptr, &action);
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_handler != SIG_DFL && action.sa_handler != &MarkerHandler;
}

bool IsMarker(int signal) {
  struct sigaction action;
  sigaction(signal, nullptr, &action);
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == &MarkerHandler;
}

void NoCallback(const CoreException&) {}

// Fails the installation for SIGBUS, the fourth signal of the set.
int FailingForBus(int signal, const struct sigaction* action, struct sigaction* previous) {
  // SA_SIGINFO tells an installation from a restore: the marker actions do not have the flag.
  // Putting SIGBUS back therefore still works, and just the attempt to install the handler fails.
  if (signal == SIGBUS && action && action->sa_flags & SA_SIGINFO) {
    errno = EINVAL;
    return -1;
  }
  return sigaction(signal, action, previous);
}

// Every signal of the set gets the marker handler; the previous actions
// come back at the end.
class CoreSignalActions : public testing::Test {
 protected:
  // Setting the marker and saving the earlier action happen in one sigaction call per signal, so
  // saved_ holds what was there before the test.
  void SetUp() override {
    for (size_t i = 0; i < 5; ++i) {
      struct sigaction marker;
      memset(&marker, 0, sizeof marker);
      marker.sa_handler = &MarkerHandler;
      sigaction(kCoreSignals[i], &marker, &saved_[i]);
    }
  }
  void TearDown() override {
    // The core handler must go first. Removing it brings back the markers, so doing it after the
    // loop would write the markers over the saved actions. It also covers a test that ended with
    // the handler still installed.
    SetCoreSignalHandler(nullptr);
    for (size_t i = 0; i < 5; ++i) sigaction(kCoreSignals[i], &saved_[i], nullptr);
  }
  struct sigaction saved_[5];
};

}  // namespace

TEST_F(CoreSignalActions, InstalledForTheSetAndThePreviousActionsComeBack) {
  // The order matters to the failure test below, which counts on three signals being handled
  // before SIGBUS and one after it.
  EXPECT_EQ(std::vector<int>(kCoreSignals, kCoreSignals + 5),
            (std::vector<int>{SIGINT, SIGILL, SIGFPE, SIGBUS, SIGSEGV}));
  ASSERT_TRUE(SetCoreSignalHandler(&NoCallback));
  for (int signal : kCoreSignals) EXPECT_TRUE(IsOurs(signal)) << signal;
  // A second installation keeps the first previous actions.
  ASSERT_TRUE(SetCoreSignalHandler(&WriteExceptionLog));
  EXPECT_TRUE(SetCoreSignalHandler(nullptr));
  for (int signal : kCoreSignals) EXPECT_TRUE(IsMarker(signal)) << signal;
  EXPECT_FALSE(IsOurs(SIGTERM));
}

TEST_F(CoreSignalActions, AFailedInstallationUndoesTheOnesMade) {
  // SIGINT, SIGILL and SIGFPE are already installed when SIGBUS fails. All of them must be undone,
  // so the process is not left with half a set.
  EXPECT_FALSE(SetCoreSignalHandler(&NoCallback, &FailingForBus));
  for (int signal : kCoreSignals) EXPECT_TRUE(IsMarker(signal)) << signal;
  // A later installation must work as usual, so the failed one may not leave the handler counted
  // as installed.
  EXPECT_TRUE(SetCoreSignalHandler(&NoCallback));
  EXPECT_TRUE(IsOurs(SIGBUS));
}

// The signal picks the first word and its code the second, so the three SIGFPE rows differ in the
// code alone. The address is printed as eight hex digits without a prefix: 0x10 becomes
// "(00000010)". An unknown signal keeps the address but has no second word.
TEST(DebugReporter, FatalExceptionNames) {
  struct Row {
    int signal;
    int code;
    const char* name;
  } rows[] = {{SIGSEGV, SEGV_MAPERR, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS (00000010)"},
              {SIGSEGV, SEGV_ACCERR, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE (00000010)"},
              {SIGBUS, BUS_ADRERR, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE (00000010)"},
              {SIGILL, ILL_ILLOPN, "EXC_BAD_INSTRUCTION EXC_I386_INVOP (00000010)"},
              {SIGFPE, FPE_INTDIV, "EXC_ARITHMETIC EXC_I386_DIV (00000010)"},
              {SIGFPE, FPE_INTOVF, "EXC_ARITHMETIC EXC_I386_INTO (00000010)"},
              {SIGFPE, FPE_FLTINV, "EXC_ARITHMETIC EXC_I386_SSEEXTERR (00000010)"},
              {SIGTERM, 0, "UNKNOWN EXCEPTION (00000010)"}};
  for (const Row& row : rows) EXPECT_EQ(FatalExceptionName(row.signal, row.code, 0x10), row.name);
}

// ---- the exception log goes through the log-channel writer ----

namespace {

struct WrittenLog {
  uint32_t channel = 0;
  std::string name, text;
};
// Holds the last call alone; a second write would replace the first.
WrittenLog g_written;

// Has the variadic form of a log channel writer, so the arguments are formatted here with
// vsnprintf, which cuts at 2,047 characters. The text is copied into the global's string because
// the buffer ends with the call.
void RecordingWriter(uint32_t channel, const char* fileName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[2048];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_written = {channel, fileName, text};
}

}  // namespace

TEST(DebugReporter, TheExceptionLogGoesThroughTheLogChannelWriter) {
  ExceptionRegisters registers;
  registers.eip = 0x1234;
  SetLogChannelWriter(&RecordingWriter);
  WriteExceptionLog(3, SIGSEGV, 0x10, registers);
  // Taken out before the checks, so the writer does not stay in place if one of them fails.
  SetLogChannelWriter(nullptr);
  EXPECT_EQ(g_written.channel, 5u);
  EXPECT_EQ(g_written.name, "Exceptions.log");
  // The text must pass through the writer's format unchanged, so it is compared with the
  // formatter's own result for the same values.
  EXPECT_EQ(g_written.text, FormatExceptionLog(3, SIGSEGV, 0x10, registers));

  // The archive library's writer reaches the file on the channel log.
  const std::string folder = TempPath("exception-log/");
  mkdir(folder.c_str(), 0755);
  // The value is passed as an integer, so the pointer has to be cast. The folder's name ends in a
  // slash because the file name is put straight after it.
  Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, reinterpret_cast<uintptr_t>(folder.c_str()));
  SetLogChannelWriter(&Kobrinth::Vexpak::WriteRepairLog);
  CoreException exception;
  exception.code = 6;
  // SIGINT is signal 2, which is the 0x2 expected as native code, while the name comes from code
  // 6.
  exception.signal = SIGINT;
  WriteExceptionLog(exception);  // closes the log's files: the text is in the file now
  SetLogChannelWriter(nullptr);
  const std::string log = ReadFile(folder + "Exceptions.log");
  EXPECT_NE(log.find("\tKobrinth Core Exception: interrupt/break\n\tNative Exception Code: 0x2\n"), std::string::npos)
      << log;
}

// ---- the register block ----

TEST(DebugReporter, TheRegisterBlockPrintsFourEntriesALineByWidth) {
  ucontext_t context;
  // Zeroing the context makes every register that is not set below print as zeros, so the expected
  // text is fixed.
  memset(&context, 0, sizeof context);
  context.uc_mcontext.gregs[REG_RAX] = 0x1;
  context.uc_mcontext.gregs[REG_RIP] = 0x7f00deadbeef;
  // This one slot packs the segment registers as 16-bit parts with CS lowest. 0x33 therefore gives
  // CS 0033 and leaves GS and FS at 0000.
  context.uc_mcontext.gregs[REG_CSGSFS] = 0x33;
  context.uc_mcontext.gregs[REG_TRAPNO] = 14;
  struct _libc_fpstate fpu;
  // The float state is a separate argument and not read through the context, so the second call
  // can pass null and get a block without it.
  memset(&fpu, 0, sizeof fpu);
  fpu.cwd = 0x37f;
  fpu.ftw = 0xff;
  fpu.mxcsr = 0x1f80;
  const std::string block = FormatRegisterBlock(context, &fpu);
  EXPECT_EQ(block.rfind("RAX    = 0000000000000001  RBX    = 0000000000000000  RCX    = 0000000000000000  "
                        "RDX    = 0000000000000000\r\n",
                        0),
            0u)
      << block;
  EXPECT_NE(block.find("RIP    = 00007f00deadbeef"), std::string::npos) << block;
  // The width follows the entry: four hex digits for a segment register and eight for the trap
  // number, where 14 prints as 0000000e. General registers have sixteen.
  EXPECT_NE(block.find("CS     = 0033  GS     = 0000  FS     = 0000  TRAPNO = 0000000e\r\n"), std::string::npos)
      << block;
  // FTW has two digits while its neighbours have four, as it is a single byte in the saved state.
  EXPECT_NE(block.find("FCW    = 037f  FSW    = 0000  FTW    = ff  FOP    = 0000\r\n"), std::string::npos) << block;
  EXPECT_NE(block.find("MXCSR  = 00001f80  MXMASK = 00000000\r\n"), std::string::npos) << block;
  // Without the float state its entries are left out.
  EXPECT_EQ(FormatRegisterBlock(context, nullptr).find("FCW"), std::string::npos);
}

// ---- hooks and the one fatal error at a time ----

TEST(DebugReporterDeathTest, APreHookThatClaimsTheErrorLeavesEverythingElseOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClearHandlers();
  RegisterHandler(nullptr, [](FatalErrorRecord&) { fprintf(stderr, "handler\n"); });
  SetFatalErrorHooks(
      [](FatalErrorRecord& record) {
        // The empty title shows that this hook runs before the derived fields are filled; it can
        // use just what the raising call gave, such as the name.
        fprintf(stderr, "pre %s title=[%s]\n", record.name, record.title);  // before the work area is filled
        // Ends the child with a code of its own, so that 5 can come from nowhere but this hook.
        // The return after it is there for the lambda's bool result and is not reached.
        _exit(5);
        return true;
      },
      [](const FatalErrorRecord&) { fprintf(stderr, "notify\n"); });
  // The anchors make the pattern cover the whole output, so a line from the handler or the notify
  // hook would fail the test.
  EXPECT_EXIT(RaiseFatalError(kAssertionFailure, "core/File.cpp", 3, "x", 7), ::testing::ExitedWithCode(5),
              "^pre core/File.cpp title=\\[\\]\n$");
  SetFatalErrorHooks(nullptr, nullptr);
  ClearHandlers();
}

TEST(DebugReporterDeathTest, TheNotifyHookIsToldAndASecondFatalErrorReturnsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClearHandlers();
  // Answering false lets the fatal error take its normal course: the notify hook is told first,
  // then the handlers run.
  SetFatalErrorHooks([](FatalErrorRecord&) { return false; },
                     [](const FatalErrorRecord& record) { fprintf(stderr, "notify %s\n", record.name); });
  RegisterHandler(nullptr, [](FatalErrorRecord& record) {
    // The claim is already taken while the handlers run. This is what makes the nested
    // HandleFatalError return instead of starting a second round.
    fprintf(stderr, "claimed %d\n", IsFatalErrorClaimed() ? 1 : 0);
    FatalErrorRecord second;
    second.exitCode = 9;
    HandleFatalError(second);  // returns at once: the first one ends the process
    fprintf(stderr, "second returned, first %s\n", record.title);
  });
  // The exit code must be 7 from the first error, not 9 from the second, and the first record's
  // title must be intact after the nested call.
  EXPECT_EXIT(RaiseFatalError(kFatalException, "EXC_BAD_ACCESS", 0, "", 7), ::testing::ExitedWithCode(7),
              "notify EXC_BAD_ACCESS\nclaimed 1\nsecond returned, first ERROR #1");
  SetFatalErrorHooks(nullptr, nullptr);
  ClearHandlers();
}

// ---- small tools ----

namespace {
std::string g_formatted;
// Copies the text, so the checks do not depend on the formatter's buffer after the call.
void Keep(const char* text) { g_formatted = text; }
}  // namespace

TEST(DebugReporter, SmallTools) {
  FormatTo(&Keep, "%s-%d", "text", 42);
  EXPECT_EQ(g_formatted, "text-42");
  FormatTo(&Keep, "%s", std::string(5000, 'x').c_str());
  EXPECT_EQ(g_formatted.size(), 4095u);  // 4,096 bytes with the NUL

  // Both streams are captured before DebugPrint runs. The comparison with standard error below is
  // exact, so it also shows that DebugPrint wrote nothing there.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  DebugPrint("switched off %d\n", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  PrintError("to standard error\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error\n");

  // The filter answers true for a record equal in name and line to the last one it saw.
  struct Row {
    const char* name;
    int line;
    bool same;
  } rows[] = {{"a.cpp", 1, false}, {"a.cpp", 1, true}, {"a.cpp", 2, false}, {"b.cpp", 2, false}, {"b.cpp", 2, true}};
  // The filter remembers the record before, so the order of the rows matters: the third differs
  // from its predecessor in the line alone and the fourth in the name alone. Either difference is
  // enough for false.
  for (const Row& row : rows) {
    FatalErrorRecord record;
    snprintf(record.name, sizeof record.name, "%s", row.name);
    record.line = row.line;
    EXPECT_EQ(SameAsLastFilter(record), row.same) << row.name << ":" << row.line;
  }

  const std::string folder = TempPath("tools");
  EXPECT_TRUE(MakeFolder(folder.c_str()));
  EXPECT_TRUE(MakeFolder(folder.c_str()));  // an existing folder counts as success
  struct stat info;
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // The folder gets 0755 less the umask, so a umask of 027 would give 0750. The umask can be read
  // only by setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(
      info.st_mode & 0777, 0755u & ~[] {
        const mode_t m = umask(0);
        umask(m);
        return m;
      }());
  const std::string file = folder + "/file";
  // With no umask the file gets the full mode that OpenReadWrite asks for, so a wider request
  // would show. The old value comes back before the first ASSERT, which could leave the test
  // early.
  const mode_t old = umask(0);
  const int fd = OpenReadWrite(file.c_str());
  umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // never writable by others, whatever the umask
  EXPECT_EQ(write(fd, "x", 1), 1);
  EXPECT_EQ(CloseDescriptor(fd), 0);
  EXPECT_FALSE(MakeFolder(file.c_str()));  // a file is not a folder
  ASSERT_EQ(symlink(file.c_str(), (folder + "/link").c_str()), 0);
  EXPECT_EQ(OpenReadWrite((folder + "/link").c_str()), -1);  // links are not followed

  const std::string made = folder + "/made-by-child";
  const pid_t child = StartProgram("/usr/bin/touch", made.c_str());
  ASSERT_GT(child, 0);
  // StartProgram returns without waiting, so its caller has to collect the child by the returned
  // id. The file that touch made shows that the argument reached the program.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(access(made.c_str(), F_OK), 0);
  EXPECT_EQ(StartProgram(nullptr, "x"), -1);
}

// The two endings differ in the wait status: ExitNow is a normal exit with the given code,
// BreakAndAbort a death by SIGABRT. The empty pattern accepts any output.
TEST(DebugReporterDeathTest, ExitNowAndBreakAndAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitNow(3), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(BreakAndAbort(), ::testing::KilledBySignal(SIGABRT), "");
}

// The records live on the stack and are linked by hand with the newest in front, so this list must
// not be passed to FreeErrorList. The category that the queries compare is the record's severity
// field.
TEST(DebugReporter, ErrorRecordsCollectedByCategoryOrCode) {
  ErrorRecord older;
  older.code = 2;
  older.severity = 4;
  ErrorRecord newer;
  newer.code = 1;
  newer.severity = 4;
  newer.next = &older;
  std::vector<const ErrorRecord*> byCategory, byCode, none;
  EXPECT_TRUE(CollectErrorsByCategory(&newer, 4, byCategory));
  // Compares addresses, not contents: the collected entries are the caller's own records and stay
  // valid just as long as the list does.
  EXPECT_EQ(byCategory, (std::vector<const ErrorRecord*>{&newer, &older}));
  EXPECT_TRUE(CollectErrorsByCode(&newer, 2, byCode));
  EXPECT_EQ(byCode, (std::vector<const ErrorRecord*>{&older}));
  EXPECT_FALSE(CollectErrorsByCode(&newer, 3, none));
  EXPECT_TRUE(none.empty());
}
