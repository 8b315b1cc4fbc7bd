// The crash report: sections, names, the report file, the reporter's path
// check and arguments, and reports written by a crashing program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crash/CrashHandler.h"
#include "crash/tests/CrashProcess.h"
#include "crash/tests/ReportFiles.h"
#include "platform/RawSystem.h"
#include "testsupport/TestSupport.h"

using namespace Bootstrapper;
namespace fs = std::filesystem;

namespace {

std::string TempRoot() { return getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp"; }

// The chmod sets the exact mode, because the mode that create_directories gives a folder is cut by
// the umask. It touches just the last folder of the path: for "reporters/good" the parent
// "reporters" keeps what the umask left. An existing folder is no error and keeps its contents, so
// reports from an earlier run in the same TMPDIR would still be there and be counted.
std::string MakeFolder(const std::string& name, mode_t mode = 0755) {
  const std::string path = TempRoot() + "/" + name;
  fs::create_directories(path);
  chmod(path.c_str(), mode);
  return path;
}

using crashtest::ReadFile;
using crashtest::Section;

// Matches the whole opening tag with its line end, so a key that is merely the start of a longer
// key is not taken for it. The closing tag has its colon on the other side and does not match
// either.
bool HasSection(const std::string& report, const std::string& key) {
  return report.find("<" + key + ":>\r\n") != std::string::npos;
}

// With the error code passed in, a missing folder gives an empty list instead of an exception, and
// the caller's size check reports it. The order of the entries is unspecified, so a caller may
// rely on reports[0] only after checking that there is exactly one.
std::vector<std::string> ReportsIn(const std::string& folder) {
  std::vector<std::string> reports;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) reports.push_back(entry.path().string());
  return reports;
}

#ifndef KOB_REPORTER_BUNDLE
#define KOB_REPORTER_BUNDLE ""  // the stand-in reporter is not part of this build
#endif

// Gives each test a bundle of its own, since tests change modes and owners in it and the reporter
// leaves its reporter-arguments.txt in the folder beside it. The copy does not overwrite: files
// already at the target make fs::copy throw, so a folder can take the bundle once. ADD_FAILURE
// records the failure but does not leave the test, so a path is still returned.
std::string CopyReporter(const std::string& folder) {
  const std::string bundle = folder + "/Kobrinth Error.app";
  if (!KOB_REPORTER_BUNDLE[0]) {
    ADD_FAILURE() << "the stand-in reporter is not part of this build";
    return bundle;
  }
  fs::copy(KOB_REPORTER_BUNDLE, bundle, fs::copy_options::recursive);
  return bundle;
}

// The kernel's thread id, which is the number the report prints in its "Thread 0x..." headers.
CrashCapture::ThreadId Self() { return static_cast<CrashCapture::ThreadId>(Kobrinth::Platform::Raw::GetTid()); }

}  // namespace

// One value is looked up in two separate tables, so a row may be valid in one and unknown in the
// other: 3 is the priority "4 - Low" but no platform. Values outside a table, negative ones
// included, give "None" and not a null pointer.
TEST(CrashReport, PriorityAndPlatformNames) {
  struct Row {
    int32_t value;
    const char* priority;
    const char* platform;
  } rows[] = {{-1, "None", "None"},         {0, "1 - Critical", "All"}, {1, "2 - High", "All PC"},
              {2, "3 - Medium", "All Mac"}, {3, "4 - Low", "None"},     {4, "None", "None"},
              {-7, "None", "None"}};
  for (const Row& row : rows) {
    EXPECT_STREQ(CrashPriorityName(row.value), row.priority) << row.value;
    EXPECT_STREQ(CrashPlatformName(row.value), row.platform) << row.value;
  }
}

// The handler is one instance for the whole process and keeps what earlier tests set. This test
// expects the defaults, so a test that sets product fields must not run before it in the same
// process.
TEST(CrashReport, WithDefaultsOnlyTheProductSectionsAreLeftOutAndNothingIsLaunched) {
  const std::string app = MakeFolder("defaults");
  CrashHandler& handler = CrashHandler::Instance();
  handler.SetApplicationDirectory(app);
  CrashInfo info;
  // A null event asks for a report without a crash, which is why the hash block is among the
  // absent sections below while the issue type is still "Exception".
  ASSERT_TRUE(handler.WriteReport(nullptr, info));
  const std::vector<std::string> reports = ReportsIn(app + "/Errors");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::string(info.reportPath));
  // The stamp is asked for after the report was written and must still equal the one in the file
  // name, so it has to be a kept value and not the current time at each call.
  EXPECT_EQ(reports[0], app + "/Errors/" + handler.TimeStamp() + " Crash.txt");
  const std::string report = ReadFile(reports[0]);
  for (const char* absent : {"Inspector.ProjectId", "Application", "Inspector.Module", "Inspector.BuildNumber",
                             "Inspector.Language", "Inspector.HashBlock"})
    EXPECT_FALSE(HasSection(report, absent)) << absent;
  EXPECT_EQ(Section(report, "Inspector.Platform"), "All Mac");
  EXPECT_EQ(Section(report, "Inspector.IssueType"), "Exception");
  EXPECT_EQ(Section(report, "Inspector.Priority"), "None");
  // rfind with position 0 is a "starts with" check. It pins the platform as the first section once
  // the product sections are left out, and the exact CRLF framing with an empty line after the
  // closing tag.
  EXPECT_EQ(report.rfind("<Inspector.Platform:>\r\nAll Mac\r\n<:Inspector.Platform>\r\n\r\n", 0), 0u);
  EXPECT_FALSE(handler.LaunchReporter(info));
  // The stamp has the form "2013-05-01 14.03.22".
  const std::string stamp = handler.TimeStamp();
  // Asserted before the indexing below, which needs the full length: ten characters of date, a
  // space at index 10, then eight of time with dots, since the stamp becomes part of a file name.
  ASSERT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], '.');
  struct stat folder, file;
  ASSERT_EQ(stat((app + "/Errors").c_str(), &folder), 0);
  ASSERT_EQ(stat(reports[0].c_str(), &file), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
}

// Two extra threads are parked on a condition variable so that the report has more than the
// calling thread to list. They must stay parked until both the report and the comparison list are
// taken.
TEST(CrashReport, AnEventReportListsEveryThreadWithTheEventSectionsAndRegisters) {
  const std::string app = MakeFolder("event");
  CrashHandler& handler = CrashHandler::Instance();
  handler.SetApplicationDirectory(app);
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers a thread that gets here after done was set: it returns at once
      // instead of waiting for a notification that has already passed.
      wake.wait(lock, [&] { return done; });
    });
  CrashEvent event;
  event.name = "SIGSEGV";
  event.description = "Segmentation fault at 0x00000010";
  // Naming the calling thread gives the report a stack to print in the hash block and the
  // assertion section. The next test leaves this field alone and gets neither stack nor registers.
  event.thread = Self();
  CrashInfo info;
  // The result is kept and asserted after the joins. A failing ASSERT here would return from the
  // test with joinable std::thread objects, and their destructors would end the whole process.
  const bool written = handler.WriteReport(&event, info);
  pid_t tids[64];
  // Taken while the extra threads still wait, so that the ids are those of the threads the report
  // saw. After the joins they would be missing from the list.
  const size_t count = Kobrinth::Platform::Raw::ListThreads(tids, 64);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  wake.notify_all();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(written);
  const std::string report = ReadFile(info.reportPath);
  const std::string hash = Section(report, "Inspector.HashBlock");
  // The hash block is "Mac", the event's name, its description, a rule of 80 equals signs and then
  // the stack, one part per line. The thread id differs from run to run, so the comparison stops
  // right after "0x".
  EXPECT_EQ(hash.rfind("Mac\nSIGSEGV\nSegmentation fault at 0x00000010\n" + std::string(80, '=') + "\nThread 0x", 0),
            0u)
      << hash;
  EXPECT_EQ(Section(report, "Inspector.Summary"), "Segmentation fault at 0x00000010\n");
  EXPECT_EQ(Section(report, "Inspector.Assertion").rfind("Segmentation fault at 0x00000010\nThread 0x", 0), 0u);
  // The test's own thread and the two parked ones are the least there can be.
  ASSERT_GE(count, 3u);
  const size_t modules = report.find("<Inspector.DebugModules:>");
  ASSERT_NE(modules, std::string::npos);
  const std::string threadsText = report.substr(report.find("<:Inspector.Assertion>"), modules);
  for (size_t i = 0; i < count; ++i) {
    char header[32];
    // The header has eight upper-case hex digits, so thread 4660 is searched for as "Thread
    // 0x00001234".
    snprintf(header, sizeof header, "Thread 0x%08X", static_cast<unsigned>(tids[i]));
    EXPECT_NE(threadsText.find(header), std::string::npos) << header;
  }
  EXPECT_NE(Section(report, "Inspector.DebugModules").find("libc.so.6"), std::string::npos);
  // The search starts at the module section, so this also checks that the registers come after its
  // beginning.
  EXPECT_NE(report.find("       rip : 0x", modules), std::string::npos);
}

TEST(CrashReport, AnEventAboutNoThreadHasEmptyStacksAndNoRegistersButListsTheThreads) {
  const std::string app = MakeFolder("nothread");
  CrashHandler& handler = CrashHandler::Instance();
  handler.SetApplicationDirectory(app);
  // The event's thread keeps its default, which stands for no thread. The hash block then ends
  // right after the rule and the assertion section after the description, and both are compared
  // whole.
  CrashEvent event;
  event.name = "SIGINT";
  event.description = "Interrupt from sh[12]";
  CrashInfo info;
  ASSERT_TRUE(handler.WriteReport(&event, info));
  const std::string report = ReadFile(info.reportPath);
  EXPECT_EQ(Section(report, "Inspector.HashBlock"),
            "Mac\nSIGINT\nInterrupt from sh[12]\n" + std::string(80, '=') + "\n");
  EXPECT_EQ(Section(report, "Inspector.Assertion"), "Interrupt from sh[12]\n");
  char header[32];
  snprintf(header, sizeof header, "Thread 0x%08X", static_cast<unsigned>(Self()));
  EXPECT_NE(report.find(header), std::string::npos);
  // One leading space is enough to match any wider padding of the register line, so the check does
  // not depend on the column width.
  EXPECT_EQ(report.find(" rip : 0x"), std::string::npos);
}

// The fixed stamp makes the file names predictable, and the names must be free at the start: a
// report left in this folder by an earlier run would push the first Open to the fallback name.
TEST(CrashReport, TheReportFileIsCreatedExclusivelyWithoutFollowingLinks) {
  const std::string app = MakeFolder("exclusive");
  const std::string stamp = "2013-05-01 14.03.22";
  CrashReportFile first;
  ASSERT_TRUE(first.Open(app.c_str(), stamp.c_str()));
  EXPECT_EQ(std::string(first.Path()), app + "/Errors/2013-05-01 14.03.22 Crash.txt");
  ASSERT_TRUE(first.WriteSection("Application", "first"));
  first.Close();
  // Writing after Close is refused with false, so a late writer cannot reach a descriptor number
  // that has since been reused.
  EXPECT_FALSE(first.WriteText("late"));

  CrashReportFile second;
  ASSERT_TRUE(second.Open(app.c_str(), stamp.c_str()));
  // With the plain name taken, the process id is added: process 4321 gets "2013-05-01 14.03.22
  // Crash 4321.txt". The first file's contents are checked below to be unchanged.
  EXPECT_EQ(std::string(second.Path()), app + "/Errors/2013-05-01 14.03.22 Crash " + std::to_string(getpid()) + ".txt");
  second.Close();
  EXPECT_EQ(ReadFile(app + "/Errors/2013-05-01 14.03.22 Crash.txt"),
            "<Application:>\r\nfirst\r\n<:Application>\r\n\r\n");
  // Both names taken: nothing is overwritten.
  CrashReportFile third;
  EXPECT_FALSE(third.Open(app.c_str(), stamp.c_str()));

  // A link at the name is not followed.
  const std::string target = TempRoot() + "/link-target";
  std::ofstream(target) << "keep";
  const std::string other = "2014-01-01 00.00.00";
  // The link counts as a taken name although it was not made by a report, so Open goes on to the
  // name with the process id. The target must still hold "keep" after the write.
  ASSERT_EQ(symlink(target.c_str(), (app + "/Errors/" + other + " Crash.txt").c_str()), 0);
  CrashReportFile linked;
  ASSERT_TRUE(linked.Open(app.c_str(), other.c_str()));
  EXPECT_NE(std::string(linked.Path()).find(std::to_string(getpid())), std::string::npos);
  linked.WriteText("report");
  linked.Close();
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST(CrashReport, AnErrorsNameThatIsNotAFolderGivesNoReport) {
  const std::string app = MakeFolder("blocked");
  // A regular file takes the name of the reports folder, so the folder can neither be made nor
  // used. Both levels must answer false: the report file itself and the handler built on it.
  std::ofstream(app + "/Errors") << "a file";
  CrashReportFile file;
  EXPECT_FALSE(file.Open(app.c_str(), "2013-05-01 14.03.22"));
  CrashHandler::Instance().SetApplicationDirectory(app);
  CrashInfo info;
  EXPECT_FALSE(CrashHandler::Instance().WriteReport(nullptr, info));
}

// A good path is set first, so that after each refusal the test can see that the earlier path is
// still in place. Each bad copy differs from the good one in a single respect, so a failure names
// the check that let it through.
TEST(CrashReport, ReporterPathAcceptance) {
  CrashHandler& handler = CrashHandler::Instance();
  const std::string good = CopyReporter(MakeFolder("reporters/good", 0755));
  ASSERT_TRUE(handler.SetReporterPath(good));
  EXPECT_EQ(handler.GetReporterPath(), good);

  const std::string file = MakeFolder("reporters/file") + "/Kobrinth Error.app";
  std::ofstream(file) << "not a bundle";
  const std::string groupWritable = CopyReporter(MakeFolder("reporters/group"));
  chmod(groupWritable.c_str(), 0775);
  const std::string openFolder = CopyReporter(MakeFolder("reporters/open"));
  // The bundle itself is left as copied here. The folder around it is open to everyone, which
  // would let others swap the bundle, and that alone must be enough for a refusal.
  chmod((TempRoot() + "/reporters/open").c_str(), 0777);
  const std::string openExecutable = CopyReporter(MakeFolder("reporters/exe"));
  chmod((openExecutable + "/Contents/MacOS/Kobrinth Error").c_str(), 0777);
  std::vector<std::string> refused = {
      file, groupWritable, openFolder, openExecutable, TempRoot() + "/reporters/missing/Kobrinth Error.app", ""};
  // Giving a file to another owner needs root, so the case of the foreign owner is added only
  // then.
  if (geteuid() == 0) {
    const std::string foreign = CopyReporter(MakeFolder("reporters/foreign"));
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    refused.push_back(foreign);
  }
  for (const std::string& path : refused) {
    EXPECT_FALSE(handler.SetReporterPath(path)) << path;
    EXPECT_EQ(handler.GetReporterPath(), good) << path;  // the previous path stays
  }
}

TEST(CrashReport, TheReporterIsStartedWithTheReportPathAndAttachments) {
  CrashHandler& handler = CrashHandler::Instance();
  const std::string folder = MakeFolder("launch");
  const std::string reporter = CopyReporter(folder);
  ASSERT_TRUE(handler.SetReporterPath(reporter));
  handler.AddAttachment("/logs/one.log");
  handler.AddAttachment("/logs/two files.log");
  // An attachment is one argument with the switch and the path joined by a space, not two
  // arguments. "/logs/two files.log" therefore arrives whole, without quoting. The attachments
  // stay in the handler for the rest of the process.
  EXPECT_EQ(handler.ReporterArguments("/r/Crash.txt"),
            (std::vector<std::string>{"/r/Crash.txt", "-simple", "-attachment /logs/one.log",
                                      "-attachment /logs/two files.log"}));
  CrashInfo info;
  // A project id is needed for a launch; the same info is refused at the end of the test once the
  // id is -1.
  info.projectId = 127;
  const std::string report = folder + "/report.txt";
  std::ofstream(report) << "report";
  CopyField(info.reportPath, report);
  ASSERT_TRUE(handler.LaunchReporter(info));
  int status = 0;
  // LaunchReporter returns without waiting, so the test collects the child itself. wait takes
  // whichever child ends first, which is enough because this test starts just one. The record may
  // be read only after this, when the reporter has finished writing.
  ASSERT_GT(wait(&status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(folder + "/reporter-arguments.txt"),
            report + "\n-simple\n-attachment /logs/one.log\n-attachment /logs/two files.log\n\n");
  // No launch for a folder as report path, nor without a project.
  CopyField(info.reportPath, folder);
  EXPECT_FALSE(handler.LaunchReporter(info));
  // The good path is put back before the project id is changed, so that each refusal has one
  // cause.
  CopyField(info.reportPath, report);
  info.projectId = -1;
  EXPECT_FALSE(handler.LaunchReporter(info));
}

// ---- a crashing program writes the report ----

namespace {

// The defaults describe a run that failed: status -1 is also what ChildProcess::Finish gives for a
// child that did not end in time, and ExitedWith answers false for it.
struct ProgramRun {
  std::string app;
  std::string reporterFolder;
  int status = -1;
  std::string output;
  bool reporterDone = false;  // it wrote all its arguments in time
};

// Lays out an application folder with the helper in bin and the reporter beside bin, runs the
// helper to its end and collects what it left. The report is expected in Errors beside bin. The
// name must be new in the temporary folder, because neither copy overwrites.
ProgramRun RunHelper(const std::string& name, const std::vector<std::string>& extra, bool blockErrors) {
  ProgramRun run;
  run.app = MakeFolder(name);
  fs::create_directories(run.app + "/bin");
  const std::string helper = run.app + "/bin/crash_helper";
  fs::copy_file(KOB_CRASH_HELPER, helper);
  const std::string reporter = CopyReporter(run.app);
  // Done before the start, so that the helper finds the name taken when it crashes.
  if (blockErrors) std::ofstream(run.app + "/Errors") << "a file";
  std::vector<std::string> arguments = {"report-segv", reporter};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  crashtest::ChildProcess child;
  if (!child.Start(helper, arguments)) return run;
  run.status = child.Finish();
  run.output = child.Output();
  // The reporter is started and not waited for: wait (bounded) until it
  // has written all its arguments.
  const std::string written = run.app + "/reporter-arguments.txt";
  // The reporter's record has one argument per line and an empty line at the end, so "\n\n" shows
  // that it is complete; the file existing is not enough. With Errors blocked no reporter is
  // expected, so there is nothing to wait for and reporterDone stays false.
  if (!blockErrors)
    run.reporterDone =
        kobtest::WaitFor([&] { return fs::exists(written) && ReadFile(written).find("\n\n") != std::string::npos; });
  return run;
}

}  // namespace

TEST(CrashReportProcess, ACrashingProgramWritesTheReportAndStartsTheReporter) {
  const ProgramRun run = RunHelper("program", {"/logs/a.log"}, false);
  // The helper faults with SIGSEGV but must end by a normal exit with code 1, so the crash handler
  // ends the process itself and does not leave it to the signal.
  EXPECT_TRUE(crashtest::ExitedWith(run.status, 1)) << run.output;
  EXPECT_TRUE(run.reporterDone) << "the reporter wrote no arguments";
  const std::vector<std::string> reports = ReportsIn(run.app + "/Errors");
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadFile(reports[0]);
  EXPECT_EQ(Section(report, "Inspector.ProjectId"), "127");
  EXPECT_EQ(Section(report, "Application"), "Crash Helper");
  EXPECT_EQ(Section(report, "Inspector.BuildNumber"), "Helper 1.2.3.4");
  EXPECT_EQ(Section(report, "Inspector.Module"), "Helper");
  const std::string hash = Section(report, "Inspector.HashBlock");
  EXPECT_EQ(hash.rfind("Mac\nSIGSEGV\nSegmentation fault at 0x00000010\n", 0), 0u) << hash;
  EXPECT_NE(hash.find("\"Main\""), std::string::npos) << hash;
  // The stack must name the faulting function, not just show addresses.
  EXPECT_NE(hash.find("HelperWriteLow"), std::string::npos) << hash;
  EXPECT_NE(report.find("\"Exception Handler\""), std::string::npos);
  EXPECT_NE(report.find("       rip : 0x"), std::string::npos);
  EXPECT_EQ(ReadFile(run.app + "/reporter-arguments.txt"), reports[0] + "\n-simple\n-attachment /logs/a.log\n\n");
}

TEST(CrashReportProcess, AFolderThatCannotBeMadeGivesNoReportAndStillExitsWithOne) {
  const ProgramRun run = RunHelper("noreport", {}, true);
  EXPECT_TRUE(crashtest::ExitedWith(run.status, 1)) << run.output;
  // Without a report there is no path to hand over, so the reporter must not be started at all.
  EXPECT_FALSE(fs::exists(run.app + "/reporter-arguments.txt"));
}

TEST(CrashReportProcess, ACrashWhileTheLoaderHoldsItsLockStillWritesTheReport) {
  // The library's constructor faults inside dlopen: the report names the
  // frames from the module list taken at registration, not through the loader.
  const std::string app = MakeFolder("loader-lock");
  fs::create_directories(app + "/bin");
  const std::string helper = app + "/bin/crash_helper";
  // Overwriting lets the helper be copied again into a folder that is already there. The check for
  // a single report further down still needs an Errors folder without old reports.
  fs::copy_file(KOB_CRASH_HELPER, helper, fs::copy_options::overwrite_existing);
  crashtest::ChildProcess child;
  // The second argument is the reporter's path and is empty here, so this run is about the report
  // alone.
  ASSERT_TRUE(child.Start(helper, {"report-dlopen", "", KOB_FAULTING_LIBRARY}));
  const int status = child.Finish();
  EXPECT_TRUE(crashtest::ExitedWith(status, 1)) << child.Output();
  EXPECT_EQ(child.Output().find("OPENED"), std::string::npos) << child.Output();
  EXPECT_EQ(child.Output().find("did not finish in time"), std::string::npos) << child.Output();
  const std::vector<std::string> reports = ReportsIn(app + "/Errors");
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadFile(reports[0]);
  const std::string hash = Section(report, "Inspector.HashBlock");
  EXPECT_EQ(hash.rfind("Mac\nSIGSEGV\nSegmentation fault at 0x00000010\n", 0), 0u) << hash;
  EXPECT_NE(hash.find("\"Main\""), std::string::npos) << hash;
  EXPECT_NE(report.find("\"Exception Handler\""), std::string::npos);
  EXPECT_NE(Section(report, "Inspector.DebugModules").find("crash_helper"), std::string::npos);
}
