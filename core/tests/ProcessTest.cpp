// Launching bundles and executables (normal, direct and administrator
// launches), the monitor, the command line, relaunch arguments, the process
// list and the special folders.  Every launched program is a small fixture
// made in the test's own folder.

#include "core/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/Authorizer.h"
#include "platform/Bundle.h"
#include "platform/ProcessList.h"
#include "testsupport/TestSupport.h"

using namespace Kobrinth::Process;
using Kobrinth::Platform::AuthorizationStatus;
using Kobrinth::Platform::ScriptedAuthorizer;

namespace {

// Writes every argument as "[arg]" lines to <bundle>/../args.txt and the
// working directory to cwd.txt, then exits with 3.
const char* kRecordingScript =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/../../../args.txt\"\n"
    ": > \"$out.$$\"\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out.$$\"; done\n"
    "pwd > \"$(dirname \"$0\")/../../../cwd.txt\"\n"
    "mv \"$out.$$\" \"$out\"\n"
    "exit 3\n";

// Builds <dir>/<name>.app and returns its path. An empty script leaves the executable out while
// Info.plist still names it, which gives either a broken bundle or a free place for a program
// copied in later. The executable is made runnable here, so a test that wants it otherwise must
// change the mode afterwards.
std::string MakeBundle(const std::string& dir, const std::string& name, const std::string& exeName,
                       const std::string& script, bool withInfo = true) {
    std::string bundle = dir + "/" + name + ".app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    if (withInfo) {
        // The nested CFBundleExecutable comes first and names "wrong", a file that is not made. A
        // reader that took the first matching key at any depth would pick it, so launches through
        // this plist work only if the top-level key is used.
        kobtest::WriteFile(bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                           "<key>CFBundleDocumentTypes</key><array><dict><key>CFBundleExecutable</key>"
                           "<string>wrong</string></dict></array>\n"
                           "<key>CFBundleExecutable</key><string>" +
                               exeName + "</string>\n<key>LSUIElement</key><true/>\n</dict></plist>\n");
    }
    if (!script.empty()) {
        std::string exe = bundle + "/Contents/MacOS/" + exeName;
        kobtest::WriteFile(exe, script);
        ::chmod(exe.c_str(), 0755);
    }
    return bundle;
}

// A bundle whose executable is a real program (so the process list sees
// the bundle): a copy of sleep.
std::string MakeSleeperBundle(const std::string& dir, const std::string& name) {
    // The empty script keeps Contents/MacOS/probe free: copy_file without options fails when its
    // target exists.
    std::string bundle = MakeBundle(dir, name, "probe", "");
    std::filesystem::copy_file("/bin/sleep", bundle + "/Contents/MacOS/probe");
    ::chmod((bundle + "/Contents/MacOS/probe").c_str(), 0755);
    return bundle;
}

// Polls for the file and returns "<missing>" at the deadline, so a program that did not run shows
// up as a plain text mismatch. Existence is enough to read it, because the fixture scripts write
// under a temporary name and move the finished file into place.
std::string ReadWhenThere(const std::string& path) {
    const bool there = kobtest::WaitFor([&] { return std::filesystem::exists(path); }, kobtest::kEventDeadline,
                                        std::chrono::milliseconds(10));
    return there ? kobtest::ReadFile(path) : "<missing>";
}

std::atomic<int> g_exits{0};
// Runs as the onExit callback. The argument must point to an int that outlives the watch; it is a
// plain int without a lock, so read it only once the end of the program has been seen.
void CountExit(void* argument) {
    g_exits.fetch_add(1);
    *static_cast<int*>(argument) += 1;
}

// Installs the scripted authorizer for one test and takes it out in the destructor, which also
// runs when an ASSERT returns early. Create it before the launch it is meant to answer.
struct AuthorizerScope {
    std::shared_ptr<ScriptedAuthorizer> scripted = std::make_shared<ScriptedAuthorizer>();
    AuthorizerScope() { Kobrinth::Platform::SetAuthorizer(scripted); }
    ~AuthorizerScope() { Kobrinth::Platform::SetAuthorizer(nullptr); }
};

// Gives one string with count newline-terminated arguments: Lines(2) is "--a0\n--a1\n", and
// Lines(0) is empty.
std::string Lines(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "--a" + std::to_string(i) + "\n";
    return s;
}

}  // namespace

TEST(Launch, MissingTargetsFailWithDetail1) {
    std::string dir = kobtest::MakeTempDir("missing");
    std::filesystem::create_directories(dir + "/NotABundle");
    // The plist names "tool", but the empty script means no such file is written.
    MakeBundle(dir, "NoExe", "tool", "");
    std::string plain = MakeBundle(dir, "NotExecutable", "tool", "#!/bin/sh\n");
    ::chmod((plain + "/Contents/MacOS/tool").c_str(), 0644);
    // From Contents/MacOS the name climbs three levels, so it would resolve to x beside the
    // bundle, outside of it. Only the plist carries the name; no file is made.
    MakeBundle(dir, "Escape", "../../../x", "");
    const std::string cases[] = {dir + "/nothing-here", dir + "/NotABundle", dir + "/NoExe.app",
                                 dir + "/NotExecutable.app", dir + "/Escape.app"};
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        LaunchResult r;
        EXPECT_FALSE(Launch(path.c_str(), LaunchOptions(), &r));
        // Throughout these tests status is 2 after a failed launch, 1 while the end of the program
        // has not been seen, and 0 once it has.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.detail, LAUNCH_DETAIL_TARGET_MISSING);
        // No monitor is started for a failed launch, so there is no thread to wait for.
        EXPECT_EQ(r.monitorThread, nullptr);
    }
    LaunchResult r;
    // A null path is reported like any other missing target.
    EXPECT_FALSE(Launch(nullptr, LaunchOptions(), &r));
    EXPECT_EQ(r.detail, LAUNCH_DETAIL_TARGET_MISSING);
}

TEST(Launch, BundleGetsArgumentsUnchangedAndIsWatchedToItsEnd) {
    std::string dir = kobtest::MakeTempDir("ls");
    std::string bundle = MakeBundle(dir, "Recorder", "tool", kRecordingScript);
    int exits = 0;
    LaunchOptions o;
    // A normal launch passes each string as one argument, so the newline stays inside the first
    // one and the script records two arguments, not three.
    o.arguments = {"--a=1\n--b=2", "--c"};
    o.privilegeMode = PRIVILEGE_NORMAL;
    // Launch returns only after the monitor has seen the end, so status and the callback's counter
    // can be checked straight away.
    o.waitForExit = true;
    o.onExit = &CountExit;
    o.onExitArgument = &exits;
    LaunchResult r;
    ASSERT_TRUE(Launch(bundle.c_str(), o, &r));
    EXPECT_GT(r.pid, 0);
    EXPECT_EQ(r.status, 0);  // waitForExit: the monitor has seen the end
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(ReadWhenThere(dir + "/args.txt"), "[--a=1\n--b=2]\n[--c]\n");
}

TEST(Launch, DirectStartSplitsArgumentsAndReportsTheExitCode) {
    std::string dir = kobtest::MakeTempDir("direct");
    std::string bundle = MakeBundle(dir, "Recorder", "tool", kRecordingScript);
    std::string work = kobtest::MakeTempDir("work");
    LaunchOptions o;
    // A direct start cuts each string at newlines and drops the empty pieces: the first string
    // gives --a=1 and --b=2, and the second adds --c, three arguments in all.
    o.arguments = {"--a=1\n\n--b=2\n", "--c"};
    o.launchFlags = kLaunchDirect;
    o.privilegeMode = PRIVILEGE_NORMAL;
    o.workingDirectory = work.c_str();
    o.waitForExit = true;
    LaunchResult r;
    ASSERT_TRUE(Launch(bundle.c_str(), o, &r));
    EXPECT_EQ(r.status, 0);
    // The script ends with exit 3. The code arrives in exitCode, while status only tells that the
    // program has ended.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(ReadWhenThere(dir + "/args.txt"), "[--a=1]\n[--b=2]\n[--c]\n");
    // The script writes cwd.txt before it moves args.txt into place, so this file needs no wait of
    // its own. The canonical path is compared because the temporary folder may be reached through
    // a symbolic link, which pwd resolves.
    EXPECT_EQ(kobtest::ReadFile(dir + "/cwd.txt"), std::filesystem::canonical(work).string() + "\n");
}

TEST(Launch, WithoutResultIsFireAndForget) {
    std::string dir = kobtest::MakeTempDir("ff");
    std::string bundle = MakeBundle(dir, "Recorder", "tool", kRecordingScript);
    LaunchOptions o;
    o.arguments = {"x"};
    o.privilegeMode = PRIVILEGE_NORMAL;
    // With no result there is neither a process id nor a status to look at, so the recorded
    // arguments are the only proof that the program ran.
    EXPECT_TRUE(Launch(bundle.c_str(), o, nullptr));
    EXPECT_EQ(ReadWhenThere(dir + "/args.txt"), "[x]\n");
}

TEST(Launch, ConvenienceFormAndTheCallersPrivilege) {
    // The convenience forms launch as the caller: as root that is the
    // administrator path (which learns no process id), else a normal launch.
    std::string dir = kobtest::MakeTempDir("conv");
    std::string bundle = MakeBundle(dir, "Recorder", "tool", kRecordingScript);
    // The scripted authorizer has to be in place before the launch, since a run as root takes the
    // administrator path and asks it.
    AuthorizerScope scope;
    const bool root = geteuid() == 0;
    // The newline in the second argument tells the two paths apart: the administrator path splits
    // it and records three arguments, a normal launch keeps it and records two.
    const char* args[] = {"--one", "--two\n--three"};
    int32_t pid = Launch(bundle.c_str(), 2, args, nullptr, nullptr, false, true);
    EXPECT_EQ(scope.scripted->AuthorizeCount(), root ? 1 : 0);
    if (root) {
        // The program did run here, as the recorded arguments show, so -1 from this form does not
        // by itself mean a failed launch.
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(ReadWhenThere(dir + "/args.txt"), "[--one]\n[--two]\n[--three]\n");
    } else {
        EXPECT_GT(pid, 0);
        EXPECT_EQ(ReadWhenThere(dir + "/args.txt"), "[--one]\n[--two\n--three]\n");
    }
}

TEST(Launch, AdministratorArgumentLimit) {
    std::string dir = kobtest::MakeTempDir("admin");
    std::string bundle = MakeBundle(dir, "Recorder", "tool", kRecordingScript);
    AuthorizerScope scope;
    struct Case {
        int count;
        bool ok;
    };
    // The limit lies between 49 and 50 arguments. The zero row shows that an empty string adds no
    // argument and is still a valid launch.
    for (Case c : {Case{49, true}, Case{50, false}, Case{0, true}}) {
        SCOPED_TRACE(c.count);
        std::filesystem::remove(dir + "/args.txt");
        // The authorizer's list grows over the rows, so each row compares with the count it
        // started from.
        size_t before = scope.scripted->Executed().size();
        LaunchOptions o;
        // All arguments travel in one string, so the limit must apply to the pieces after
        // splitting: one string with 50 lines is refused.
        o.arguments = {Lines(c.count)};
        o.privilegeMode = PRIVILEGE_ADMINISTRATOR;
        o.waitForExit = true;
        LaunchResult r;
        EXPECT_EQ(Launch(bundle.c_str(), o, &r), c.ok);
        if (c.ok) {
            ASSERT_EQ(scope.scripted->Executed().size(), before + 1);
            // Entry 0 is the executable's path, so 49 arguments are recorded as 50 entries.
            EXPECT_EQ(scope.scripted->Executed().back().size(), static_cast<size_t>(c.count) + 1);
            EXPECT_EQ(r.status, 0);  // the tool's output closed
            EXPECT_EQ(r.pid, -1);    // this path learns no process id
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.detail, LAUNCH_DETAIL_BAD_ARGUMENTS);
            // Too many arguments are refused before anything is executed, so the list has not
            // grown.
            EXPECT_EQ(scope.scripted->Executed().size(), before);
        }
    }
}

TEST(Launch, AdministratorAuthorizationOutcomes) {
    std::string dir = kobtest::MakeTempDir("auth");
    std::string bundle = MakeBundle(dir, "Recorder", "tool", kRecordingScript);
    AuthorizerScope scope;
    struct Case {
        AuthorizationStatus answer;
        bool executeFails;
        bool ok;
        int detail;
    };
    // Canceled and Denied both come out as a cancel by the user. A failed authorization and a
    // granted one whose execution fails both come out as a failed start, so the caller cannot tell
    // those two apart by the detail.
    const Case cases[] = {
        {AuthorizationStatus::Canceled, false, false, LAUNCH_DETAIL_USER_CANCELED},
        {AuthorizationStatus::Denied, false, false, LAUNCH_DETAIL_USER_CANCELED},
        {AuthorizationStatus::Failed, false, false, LAUNCH_DETAIL_START_FAILED},
        {AuthorizationStatus::Granted, true, false, LAUNCH_DETAIL_START_FAILED},
        {AuthorizationStatus::Granted, false, true, LAUNCH_DETAIL_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        // One authorizer serves all rows, so both settings are written each time; otherwise the
        // failing execution of the fourth row would carry over into the last.
        scope.scripted->SetAnswer(c.answer);
        scope.scripted->SetExecuteFails(c.executeFails);
        LaunchOptions o;
        o.arguments = {"one\ntwo"};
        o.privilegeMode = PRIVILEGE_ADMINISTRATOR;
        LaunchResult r;
        EXPECT_EQ(Launch(bundle.c_str(), o, &r), c.ok);
        EXPECT_EQ(r.detail, c.detail);
        if (c.ok) {
            // Nothing to watch without waitForExit: the monitor reports the end at once.
            ASSERT_NE(r.monitorThread, nullptr);
            // The monitor writes the status from its own thread, so wait for it before reading the
            // result.
            Kobrinth::Thread::Wait(r.monitorThread);
            EXPECT_EQ(r.status, 0);
            // The single string "one\ntwo" has become two arguments behind the full path of the
            // executable.
            EXPECT_EQ(scope.scripted->Executed().back(),
                      (std::vector<std::string>{bundle + "/Contents/MacOS/tool", "one", "two"}));
        } else {
            EXPECT_EQ(r.status, 2);
        }
    }
    // A normal launch never asks.
    int asked = scope.scripted->AuthorizeCount();
    LaunchOptions normal;
    normal.privilegeMode = PRIVILEGE_NORMAL;
    EXPECT_TRUE(Launch(bundle.c_str(), normal, nullptr));
    EXPECT_EQ(scope.scripted->AuthorizeCount(), asked);
}

TEST(Launch, MonitorStopsOnTheTimeLimitAndWhenTheOwnerAsks) {
    std::string dir = kobtest::MakeTempDir("monitor");
    // The program sleeps for 30 seconds, far longer than either round takes, so the monitor cannot
    // stop because the program ended.
    std::string bundle = MakeSleeperBundle(dir, "Sleeper");
    for (bool timeLimit : {true, false}) {
        SCOPED_TRACE(timeLimit);
        LaunchOptions o;
        o.arguments = {"30"};
        o.privilegeMode = PRIVILEGE_NORMAL;
        o.launchFlags = kLaunchDirect;
        // Zero sets no limit, so in the second round only stopMonitor can end the watch.
        o.timeLimit = timeLimit ? 50 : 0;
        // Declared outside the inner block because the process is checked after the launch result
        // has been destroyed.
        int32_t pid;
        {
            LaunchResult r;
            ASSERT_TRUE(Launch(bundle.c_str(), o, &r));
            pid = r.pid;
            // This holds even if the time limit has already passed, since reaching it leaves the
            // status at 1.
            EXPECT_EQ(r.status, 1);
            if (timeLimit) {
                Kobrinth::Thread::Wait(r.monitorThread);
                EXPECT_EQ(r.detail, LAUNCH_DETAIL_TIME_LIMIT);
                EXPECT_EQ(r.status, 1);
            } else {
                // This only asks the monitor to stop. The detail is settled once the thread has
                // ended, hence the wait before it is read.
                r.stopMonitor = true;
                Kobrinth::Thread::Wait(r.monitorThread);
                EXPECT_EQ(r.detail, LAUNCH_DETAIL_STOPPED);
            }
        }
        // Neither the stopped monitor nor the destroyed result ends the program, so the test has
        // to kill it itself.
        EXPECT_TRUE(IsProcessAlive(pid));
        ::kill(pid, SIGKILL);
    }
}

TEST(Launch, SplitArguments) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // Leading, doubled and trailing newlines give no empty arguments, and an empty string gives
    // none at all. Spaces do not split: "x y" stays whole.
    const Case cases[] = {
        {{}, {}},
        {{"a"}, {"a"}},
        {{"a\nb"}, {"a", "b"}},
        {{"\n\na\n\nb\n", "c"}, {"a", "b", "c"}},
        {{"", "x y"}, {"x y"}},
    };
    for (const auto& c : cases) {
        LaunchOptions o;
        o.arguments = c.in;
        // The output starts with an entry of its own to show that SplitArguments appends and keeps
        // what the caller already has.
        std::vector<std::string> out{"kept"};
        SplitArguments(o, out);
        std::vector<std::string> expect{"kept"};
        expect.insert(expect.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(out, expect);
    }
}

TEST(Process, CommandLineDropsProcessSerialNumbers) {
    CommandLine cl;
    // Five arguments go in and four remain. Only the one that begins with -psn_ is dropped; x-psn_
    // has the same text further in and stays, as does the bare --.
    MakeCommandLine({"/app/bin", "-psn_0_12345", "--mode=setup", "x-psn_", "--"}, cl);
    ASSERT_EQ(cl.arguments.size(), 4u);
    EXPECT_STREQ(cl.arguments[0], "/app/bin");
    EXPECT_STREQ(cl.arguments[1], "--mode=setup");
    EXPECT_STREQ(cl.arguments[2], "x-psn_");
    EXPECT_STREQ(cl.arguments[3], "--");
    CommandLine own;
    GetCommandLine(own);
    ASSERT_FALSE(own.arguments.empty());
    // Entry 0 of the real command line is the program itself, so it must contain this test
    // binary's name.
    EXPECT_NE(std::string(own.arguments[0]).find("core_ProcessTest"), std::string::npos);
}

TEST(Process, RelaunchArgumentsFile) {
    ProcessSerialNumber psn;
    psn.highLongOfPSN = 1;
    psn.lowLongOfPSN = 0xABC;
    // The file name carries both halves of the number as eight hex digits each, high half first: 1
    // and 0xABC give 00000001 and 00000ABC. TMPDIR must be set, because a std::string cannot be
    // built from the null that getenv would return.
    EXPECT_EQ(GetRelaunchArgumentsPath(psn),
              std::string(std::getenv("TMPDIR")) + "/com.kobrinth.core.arguments-0000000100000ABC.plist");
    // The value holds a newline and the characters <, & and >, which have a meaning of their own
    // in XML, so the round trip shows that they survive writing and reading.
    std::map<std::string, std::string> d{{"/Apps/Corvane Setup.app", "--a\n--b=<x&y>"}};
    ASSERT_TRUE(WriteRelaunchArguments(d));
    Kobrinth::Platform::StringDictionary back;
    // Reading from the path made of this process's own serial number shows where
    // WriteRelaunchArguments puts the dictionary.
    ASSERT_TRUE(
        Kobrinth::Platform::ReadPropertyListStrings(GetRelaunchArgumentsPath(GetCurrentProcessSerialNumber()), back));
    EXPECT_EQ(back, d);
    // Nothing was written for this process by its launcher.
    EXPECT_EQ(ReadRelaunchArguments(), "");
}

namespace {
struct Found {
    std::vector<std::pair<std::string, int32_t>> hits;
};
// Callback of FindProcessByPath. The context must be a Found; the bundle path is copied into a
// string, so the hits do not depend on the pointer staying valid after the call.
void Collect(const char* bundle, int32_t pid, void* context) {
    static_cast<Found*>(context)->hits.emplace_back(bundle, pid);
}
}  // namespace

TEST(Process, RunningBundlesAreFoundAndReused) {
    std::string dir = kobtest::MakeTempDir("find");
    // The search sees every process of the machine: a bundle name of this
    // test process's own keeps another suite's probe (one running beside
    // this one) out of the hits.
    const std::string bundleName = "Finder Probe " + std::to_string(getpid());
    std::string bundle = MakeSleeperBundle(dir, bundleName);
    LaunchOptions o;
    o.arguments = {"30"};
    o.privilegeMode = PRIVILEGE_NORMAL;
    LaunchResult r;
    ASSERT_TRUE(Launch(bundle.c_str(), o, &r));
    std::string exe = bundle + "/Contents/MacOS/probe";
    Found found;
    // Lower case, backslashes and a tail that does not exist in the bundle: only the bundle's name
    // in the pattern decides, and its case does not matter.
    const std::string pattern = "finder probe " + std::to_string(getpid()) + ".app\\Contents\\whatever";
    // The new process may not show its own executable yet, so the walk is repeated. The hits are
    // cleared each time, or repeated walks would add up and spoil the count of one below.
    ASSERT_TRUE(kobtest::WaitFor([&] {
        found.hits.clear();
        EXPECT_TRUE(FindProcessByPath(pattern.c_str(), &Collect, &found));
        return !found.hits.empty();
    }));
    ASSERT_EQ(found.hits.size(), 1u);
    // The path comes back as it was created, not in the lower case of the pattern.
    EXPECT_EQ(found.hits[0].first, bundle);
    EXPECT_EQ(found.hits[0].second, r.pid);
    // With false the full path of the executable is compared, with true just its file name.
    EXPECT_TRUE(IsProcessRunning(exe.c_str(), false));
    EXPECT_TRUE(IsProcessRunning("probe", true));
    EXPECT_TRUE(IsProcessAlive(r.pid));
    char name[64];
    ASSERT_TRUE(GetProcessName(r.pid, name, sizeof name));
    EXPECT_STREQ(name, "probe");
    // "probe" needs six bytes with its terminator, so three are too few and the call fails.
    EXPECT_FALSE(GetProcessName(r.pid, name, 3));
    Kobrinth::Time::Timestamp started = GetProcessStartTime(r.pid);
    Kobrinth::Time::Timestamp now = Kobrinth::Time::Now();
    EXPECT_GT(started, 0);
    EXPECT_LE(started, now);
    // The window is two minutes, counted in nanoseconds, which catches a start time in another
    // unit or one counted from the start of the machine.
    EXPECT_GT(started, now - 120LL * 1000000000LL);

    // Reusing the running instance starts nothing new.
    LaunchOptions reuse = o;
    reuse.reuseInstance = true;
    LaunchResult again;
    ASSERT_TRUE(Launch(bundle.c_str(), reuse, &again));
    // The same process id shows that the running instance was handed back.
    EXPECT_EQ(again.pid, r.pid);

    ::kill(r.pid, SIGKILL);
    // The status is set by the monitor thread after the kill, so it is polled and not read at
    // once.
    EXPECT_TRUE(kobtest::WaitFor([&] { return r.status == 0; }));
    EXPECT_EQ(GetCurrentProcessId(), static_cast<int32_t>(getpid()));
}

// A program of another name never counts as the setup bundle: the bundle's
// whole name is compared (ignoring case), not its first letters.
TEST(Process, OnlyTheWholeBundleNameIsFound) {
    struct Case {
        const char* program;  // below the test's folder; "X.app/" a bundle
        bool found;
    };
    // The rows around the two matches are shorter, longer or lack the ending, so both a prefix
    // comparison and a "starts with" comparison would fail. Names without a slash are bare
    // programs, one of them "Corvane Setup.app2", which contains the whole bundle name.
    const Case cases[] = {
        {"c", false},
        {"co", false},
        {"corvane", false},
        {"Corvane Setup", false},
        {"Corvane Setup.ap", false},
        {"Corvane Setup.app2", false},
        {"Corvane Setup.app/", true},
        {"CORVANE setup.APP/", true},
        {"Corvane Setup2.app/", false},
        {"Corvane.app/", false},
        {"C.app/", false},
    };
    const std::string dir = kobtest::MakeTempDir("names");
    // The pointers refer to rows of the cases array, which outlives this map.
    std::map<pid_t, const Case*> started;
    std::map<pid_t, std::string> executables;
    for (const Case& c : cases) {
        std::string name = c.program;
        std::string executable;
        if (name.back() == '/') {
            // Each row gets a numbered folder, because the two matching names differ only in case
            // and would collide on a file system that ignores case.
            const std::string folder = dir + "/" + std::to_string(started.size());
            std::filesystem::create_directories(folder);
            name.pop_back();
            // Cuts the four characters of the ending: "CORVANE setup.APP/" is by now "CORVANE
            // setup.APP" and becomes "CORVANE setup", so the folder on disk ends in lower-case
            // .app.
            name.resize(name.size() - 4);  // MakeBundle adds ".app"
            executable = MakeSleeperBundle(folder, name) + "/Contents/MacOS/probe";
        } else {
            const std::string folder = dir + "/" + std::to_string(started.size());
            std::filesystem::create_directories(folder);
            executable = folder + "/" + name;
            std::filesystem::copy_file("/bin/sleep", executable);
            ::chmod(executable.c_str(), 0755);
        }
        // The child may only exec or leave through _exit. If it returned into the test, it would
        // go on with the remaining rows and run the test program's own ending a second time.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(executable.c_str(), executable.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        started[pid] = &c;
        executables[pid] = executable;
    }
    // Once every program runs its own executable, one walk.
    auto running = [&] {
        // Between fork and exec a child still runs this test's binary, so a process id alone
        // proves nothing; the path must be the child's own executable. A walk made earlier could
        // miss a program.
        for (const auto& [pid, executable] : executables) {
            std::string path;
            if (!Kobrinth::Platform::ProcessExecutable(pid, path) || path != executable) return false;
        }
        return true;
    };
    EXPECT_TRUE(kobtest::WaitFor(running)) << "the programs did not start";
    Found found;
    EXPECT_TRUE(FindProcessByPath("Corvane Setup.app", &Collect, &found));
    Found inside;
    EXPECT_TRUE(FindProcessByPath("corvane setup.app\\Contents\\MacOS", &Collect, &inside));
    // Only the processes started here are judged, so other programs on the machine that happen to
    // match do not disturb the result.
    for (const auto& [pid, c] : started) {
        SCOPED_TRACE(c->program);
        // The copy in the capture is needed because a structured binding cannot be captured by
        // name before C++20.
        auto hit = [pid = pid](const Found& f) {
            for (const auto& h : f.hits)
                if (h.second == pid) return true;
            return false;
        };
        EXPECT_EQ(hit(found), c->found);
        EXPECT_EQ(hit(inside), c->found) << "the name followed by a path in the bundle";
    }
    // These are direct children, so each is also waited for after the kill; otherwise it would
    // stay behind as a zombie.
    for (const auto& entry : started) {
        ::kill(entry.first, SIGKILL);
        ::waitpid(entry.first, nullptr, 0);
    }
}

TEST(Process, FoldersLieBelowTheSandbox) {
    const std::string sandbox = kobtest::SandboxDir();
    char buffer[1024];
    ASSERT_TRUE(Kobrinth::Mac::GetSharedDataPath(buffer, sizeof buffer));
    // rfind with position 0 can match only at the very start, so this reads "begins with the
    // sandbox path". The same test is used for the other folders below.
    EXPECT_EQ(std::string(buffer).rfind(sandbox, 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(buffer));
    ASSERT_TRUE(Kobrinth::Mac::GetCleanupFolder(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer).rfind(sandbox, 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(buffer));
    ASSERT_TRUE(Kobrinth::Mac::GetLibraryPath(buffer));
    EXPECT_EQ(std::string(buffer).rfind(sandbox, 0), 0u);
    char small[100];
    // A buffer of 100 bytes is refused with false.
    EXPECT_FALSE(Kobrinth::Mac::GetSharedDataPath(small, sizeof small));

    ASSERT_TRUE(GetTempDirectory("Unpack", buffer, sizeof buffer));
    // Copied because the next call writes into the same buffer, and the two folders are compared
    // afterwards.
    std::string temp = buffer;
    EXPECT_EQ(temp.rfind(sandbox, 0), 0u);
    EXPECT_NE(temp.find("/Kobrinth/Unpack_"), std::string::npos);
    // "Unpack_" has 7 characters and 8 more make the name unique. The sum also shows that nothing
    // follows them, not even a slash.
    EXPECT_EQ(temp.size() - temp.find("Unpack_"), 7u + 8u);
    EXPECT_TRUE(std::filesystem::is_directory(temp));
    ASSERT_TRUE(GetTempDirectory(nullptr, buffer, sizeof buffer));
    EXPECT_NE(std::string(buffer), temp);
    // A null prefix falls back to "Temp".
    EXPECT_NE(std::string(buffer).find("/Temp_"), std::string::npos);

    char file[1024];
    ASSERT_TRUE(CreateTempFile(temp.c_str(), "log", file));
    EXPECT_EQ(std::string(file).rfind(temp + "/log", 0), 0u);
    // The folder, one slash, the three letters of "log" and 8 generated characters; no extension
    // is added.
    EXPECT_EQ(std::string(file).size(), temp.size() + 1 + 3 + 8);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));

    ASSERT_TRUE(Kobrinth::Mac::GetBundlePath(buffer, sizeof buffer));
    std::string bundle = buffer;  // the test binary lies in no bundle: its folder
    EXPECT_TRUE(std::filesystem::exists(bundle + "/core_ProcessTest"));
    ASSERT_TRUE(GetApplicationDirectory(buffer, sizeof buffer));
    // The application directory is the folder that holds the bundle and ends in a slash: a bundle
    // path of /x/build gives /x/.
    EXPECT_EQ(std::string(buffer), std::filesystem::path(bundle).parent_path().string() + "/");
}

TEST(Process, OpenURLHandsTheTextToXdgOpenAsOneArgument) {
    std::string bin = kobtest::MakeTempDir("bin");
    std::string out = bin + "/opened.txt";
    kobtest::WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + out + ".tmp\"\nmv \"" + out +
                                              ".tmp\" \"" + out + "\"\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    // Kept as a string, since the pointer from getenv may become invalid once setenv changes the
    // variable.
    std::string oldPath = std::getenv("PATH");
    // The new folder goes in front so the fixture is found first; the old path stays behind it
    // because the script itself needs mv.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    // The space, the semicolon and the $( ) would each be acted on by a shell. The leading "1|" in
    // the expected text shows that the whole URL arrived as a single, unchanged argument.
    const char* url = "https://example.com/a b?x=1;touch /tmp/never $(id)";
    EXPECT_TRUE(Kobrinth::Mac::OpenURL(url));
    EXPECT_EQ(ReadWhenThere(out), std::string("1|") + url);
    EXPECT_FALSE(Kobrinth::Mac::OpenURL(""));
    // PATH belongs to the whole process, so later tests would otherwise still find the fixture.
    setenv("PATH", oldPath.c_str(), 1);
}
