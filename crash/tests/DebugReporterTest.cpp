// The core's debug module: formatters, the exception log text, error-record
// queries, writers, and the assertion hook that stops the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "crash/DebugReporter.h"
#include "crash/tests/ReportFiles.h"

using namespace Kobrinth::Debug;

namespace {
using crashtest::ReadFile;
std::string TempPath(const std::string& name) { return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name; }
}  // namespace

TEST(DebugReporter, KindNamesTitlesAndVersions) {
  EXPECT_STREQ(FatalErrorKindName(kFatalException), "Fatal Exception");
  EXPECT_STREQ(FatalErrorKindName(kAssertionFailure), "Assertion Failure");
  EXPECT_STREQ(FatalErrorKindName(7), "Unknown Error");
  EXPECT_EQ(FormatTitle(kFatalException), "ERROR #1 (0x13370001) Fatal Exception");
  EXPECT_EQ(FormatHeadline("Main.cpp", 42, kAssertionFailure, "T"), "Main.cpp(42) : error 2: T");
  EXPECT_EQ(FormatHeadline("EXC_BAD_ACCESS", 0, kFatalException, "T"), "EXC_BAD_ACCESS : error 1: T");
  EXPECT_EQ(MakeVersion(3, 4), 19000011 + 30000 + 400);
  EXPECT_EQ(MakeVersion(123, 17), 19000011 + 230000 + 700);
}

TEST(DebugReporter, CriticalErrorTextAndReportLines) {
  const std::string assertion = FormatCriticalErrorText("TITLE", "Corvane Setup", kAssertionFailure, "a.cpp", 7, "x > 0", 0x1234);
  EXPECT_EQ(assertion,
            "This application has encountered a critical error:\n\nTITLE\nProgram:\tCorvane Setup\nFile:\ta.cpp\nLine:\t7\n"
            "Expression:\tx > 0\nCrashed Thread:\t0x00001234\n");
  const std::string exception = FormatCriticalErrorText("T", "P", kFatalException, "EXC_BAD_ACCESS", 0, "detail", 1);
  EXPECT_NE(exception.find("Exception:\tEXC_BAD_ACCESS\n\ndetail\n\nCrashed Thread:\t0x00000001\n"), std::string::npos);
  EXPECT_EQ(ToReportLines("a\nb\r\nc"), "a\r\nb\r\nc\r\n");
}

TEST(DebugReporter, AssertionLinesCutTheSourceRoot) {
  RegisterSourceRoot("C:\\Work\\Src\\");
  EXPECT_EQ(CleanSourcePath("c:\\work\\src\\core\\File.cpp"), "core/File.cpp");
  EXPECT_EQ(CleanSourcePath("/other/File.cpp"), "/other/File.cpp");
  // 2013-05-01 14:03:22 UTC
  EXPECT_EQ(FormatAssertionLine(1367417002, "size > 0", "empty", "C:\\Work\\Src\\a.cpp", 12),
            "2013/05/01 14:03:22  a.cpp(12) : Assertion failed: size > 0  \"empty\"\n");
}

TEST(DebugReporter, ExceptionLogTextAndCodes) {
  struct Row {
    int signal;
    int32_t code;
    const char* name;
  } rows[] = {{SIGINT, 6, "interrupt/break"},           {SIGILL, 2, "illegal instruction"},
              {SIGFPE, 5, "floating-point exception"}, {SIGBUS, 3, "memory access violation"},
              {SIGSEGV, 3, "memory access violation"}, {SIGTERM, 1, "unknown exception"}};
  for (const Row& row : rows) {
    EXPECT_EQ(SignalToExceptionCode(row.signal), row.code);
    EXPECT_STREQ(ExceptionCodeName(row.code), row.name);
  }
  EXPECT_STREQ(ExceptionCodeName(0), "no exception");
  EXPECT_STREQ(ExceptionCodeName(4), "divide by zero");
  EXPECT_STREQ(ExceptionCodeName(99), "unknown exception");
  ExceptionRegisters registers;
  registers.eax = 1;
  registers.eip = 0xABCDEF;
  const std::string text = FormatExceptionLog(3, SIGSEGV, 0x10, registers);
  EXPECT_EQ(text.rfind("\n\tKobrinth Core Exception: memory access violation\n\tNative Exception Code: 0xb\n"
                       "\tException Address: 0x00000010\n\tEAX    = 0x00000001\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\tEIP    = 0x00abcdef\n\tEFLAGS = 0x00000000\n\t"), std::string::npos);
}

TEST(DebugReporter, ErrorRecordQueries) {
  ErrorRecord* head = PushError(nullptr, 5, "first", 1);
  ASSERT_NE(head, nullptr);
  PushError(head, 6, "second", 2);
  PushError(head, 5, "third", 2);
  std::vector<std::string> texts;
  EXPECT_TRUE(FindErrorsByCode(head, 5, [&](const ErrorRecord& r) { texts.push_back(r.text); }));
  EXPECT_EQ(texts, (std::vector<std::string>{"third", "first"}));
  texts.clear();
  EXPECT_TRUE(FindErrorsByCategory(head, 2, [&](const ErrorRecord& r) { texts.push_back(r.text); }));
  EXPECT_EQ(texts, (std::vector<std::string>{"third", "second"}));
  std::vector<const ErrorRecord*> found;
  EXPECT_TRUE(CollectErrors(head, 1, 5, found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0]->text, "first");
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
    writer.Write("%s", std::string(600, 'x').c_str());
    close(fd);
  }
  EXPECT_EQ(ReadFile(path), "value=7\r\n" + std::string(508, 'x') + "\r\n");
  const std::string report = TempPath("inspector.txt");
  {
    InspectorReport writer(report);
    ASSERT_TRUE(writer.IsOpen());
    writer.Write("%-10s%s", "App:", "Corvane");
    writer.WriteSection("Application", "Corvane");
  }
  EXPECT_EQ(ReadFile(report), "App:      Corvane\r\n<Application:>\r\nCorvane\r\n<:Application>\r\n\r\n");
  // A link at the name is not followed.
  const std::string target = TempPath("target.txt");
  std::ofstream(target) << "keep";
  const std::string link = TempPath("link.txt");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  InspectorReport linked(link);
  EXPECT_FALSE(linked.IsOpen());
  EXPECT_EQ(ReadFile(target), "keep");
}

namespace {
int g_hookCalls = 0;
void CountingHook(const char*, const char* message, const char*, int) {
  ++g_hookCalls;
  EXPECT_STREQ(message, "");
  Assert("nested", "b.cpp", 2);  // not entered again
}
}  // namespace

TEST(DebugReporter, TheHookIsNotEnteredAgainWhileItRuns) {
  SetAssertionHook(&CountingHook);
  Assert("x", "a.cpp", 1);
  EXPECT_EQ(g_hookCalls, 1);
  SetAssertionHook(nullptr);
}

TEST(DebugReporterDeathTest, AnAssertionLogsItsLineAndStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Assert("count == 2", "core/Thing.cpp", 77), "core/Thing.cpp\\(77\\) : Assertion failed: count == 2  \"\"");
}

namespace {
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
  SetConfiguration(TestConfiguration(folder));
  FatalErrorRecord record;
  record.kind = kAssertionFailure;
  snprintf(record.name, sizeof record.name, "core/File.cpp");
  record.line = 12;
  snprintf(record.text, sizeof record.text, "size > 0");
  PrepareFatalError(record);
  EXPECT_STREQ(record.title, "ERROR #2 (0x13370002) Assertion Failure");
  EXPECT_STREQ(record.headline, "core/File.cpp(12) : error 2: ERROR #2 (0x13370002) Assertion Failure");
  EXPECT_EQ(std::string(record.errorsFolder), folder + "/Errors");
  ASSERT_TRUE(WriteInspectorReport(record));
  EXPECT_EQ(std::string(record.reportPath), folder + "/Errors/" + record.timeStamp + " Error.txt");
  const std::string report = ReadFile(record.reportPath);
  EXPECT_EQ(report.rfind(std::string(78, '=') + "\r\nCorvane: Release (build 2598)\r\n\r\nApp:      ", 0), 0u) << report;
  EXPECT_NE(report.find("This application has encountered a critical error:\r\n\r\nERROR #2"), std::string::npos);
  EXPECT_NE(report.find("<Application:>\r\nCorvane Setup\r\n<:Application>"), std::string::npos);
  EXPECT_NE(report.find("<Inspector.ProjectId:>\r\n127\r\n"), std::string::npos);
  EXPECT_NE(report.find("<Inspector.HashBlock:>\r\nDBG-OPTIONS<FunctionsOnly>\r\nDBG-ADDR<0x"), std::string::npos);
  EXPECT_NE(report.find("Showing 1 threads...\r\n======================\r\nThread 1/1 - Thread Id: "), std::string::npos);
  EXPECT_EQ(report.find("Memory Dump"), std::string::npos);
  EXPECT_EQ(report.find("Code: "), std::string::npos);
}

TEST(DebugReporter, TheHandlerTableHoldsFifteenPairs) {
  ClearHandlers();
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(RegisterHandler(nullptr, [](FatalErrorRecord&) {}));
  EXPECT_FALSE(RegisterHandler(nullptr, [](FatalErrorRecord&) {}));
  ClearHandlers();
}

TEST(DebugReporterDeathTest, AFatalErrorRunsTheChosenHandlersInOrderAndEndsWithItsExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = TempPath("fatal-app");
  mkdir(folder.c_str(), 0755);
  SetConfiguration(TestConfiguration(folder));
  ClearHandlers();
  RegisterHandler(nullptr, [](FatalErrorRecord&) { fprintf(stderr, "first\n"); });
  RegisterHandler([](const FatalErrorRecord&) { return false; }, [](FatalErrorRecord&) { fprintf(stderr, "skipped\n"); });
  RegisterHandler(nullptr, [](FatalErrorRecord& record) { fprintf(stderr, "second %s\n", record.title); });
  EXPECT_EXIT(RaiseFatalError(kFatalException, "EXC_BAD_ACCESS", 0, "KERN_INVALID_ADDRESS", 7),
              ::testing::ExitedWithCode(7), "first\nsecond ERROR #1 \\(0x13370001\\) Fatal Exception");
  ClearHandlers();
}
