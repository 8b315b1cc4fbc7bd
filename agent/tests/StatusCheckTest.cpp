// Finding, probing and launching the Agent: the probe against scripted
// status replies, the port and override files with their trust rules, the
// launch argument, and launches of the stand-in Agent from its bundle.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/AgentFiles.h"
#include "agent/AsyncStatusCheck.h"
#include "agent/tests/AgentTestSupport.h"
#include "standins/httpserver/HttpServer.h"
#include "testsupport/TestSupport.h"

namespace {

using Agent::AsyncStatusCheck;
using agenttest::FastSettings;
using agenttest::Layout;
using agenttest::MakeLayout;

// Nothing is escaped, and `pid` goes in without quotes, so a caller chooses its raw JSON form: -5
// stays a number, while "\"77\"" becomes quoted text. An empty token or session leaves its field
// out altogether instead of writing an empty string.
std::string StatusBody(const std::string& version, const std::string& pid, const std::string& token = "",
                       const std::string& session = "") {
    std::string body = "{\n\t\"version\" : \"" + version + "\",\n\t\"pid\" : " + pid + ",\n\t\"user_id\" : \"501\"";
    if (!token.empty())
        body += ",\n\t\"authorization\" : \"" + token + "\"";
    if (!session.empty())
        body += ",\n\t\"session\" : \"" + session + "\"";
    return body + "\n}";
}

// An Agent bundle folder (no program in it) whose port file names `port`.
void PublishPort(const Layout& l, const std::string& portText) {
    // This makes the parent folders too. The port file is a sibling of the bundle, named after it
    // with .dat added, and not a file inside it.
    std::filesystem::create_directories(l.bundle);
    kobtest::WriteFile(l.bundle + ".dat", portText);
}

// A platform that never really launches, counting the attempts.
Agent::AgentPlatform CountingPlatform(std::atomic<int>* launches, uint32_t euid) {
    // Starting from the default platform keeps its other hooks as they are; only the launch and
    // the user id are replaced. `launches` is held as a bare pointer, so the counter must outlive
    // every check that uses this platform.
    Agent::AgentPlatform p = Agent::DefaultAgentPlatform();
    // The count goes up before the failure is returned. A launch that was tried and failed can
    // thus be told from one refused beforehand, although both make the check fail.
    p.launch = [launches](const std::string&, const std::string&) {
        ++*launches;
        return false;
    };
    // A fixed user id lets a test act as root or as an ordinary user without running as one.
    p.effectiveUid = [euid] { return euid; };
    return p;
}

// One check object is probed twice. The first probe must find the server through the port file,
// and the second must reach it after that file has become useless.
TEST(StatusProbeTest, PortFileProbeAndTheFastPathToTheLastGoodUrl) {
    kobstandin::HttpServer server;
    // 32 characters is a length the check still takes whole; a token of 33 is refused in a later
    // test.
    const std::string token(32, 'a');
    server.SetHandler([&](const kobstandin::RecordedRequest&) {
        return kobstandin::Respond(200, StatusBody("2.5.0.1000", "4242", token, "S-77"));
    });
    const Layout l = MakeLayout("probe");
    PublishPort(l, std::to_string(server.Port()));
    // The session given here, S-1, is only a starting value: the reply's S-77 has replaced it once
    // the probe succeeds.
    AsyncStatusCheck check("corvane", l.base, "enUS", "S-1", "default", FastSettings());

    ASSERT_TRUE(check.ProbeOnce());
    EXPECT_EQ(check.GetStatusUrl(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/agent");
    const Agent::AgentStatus status = check.GetStatus();
    EXPECT_EQ(status.found, 1u);
    EXPECT_EQ(status.port, server.Port());
    EXPECT_EQ(status.pid, 4242);
    EXPECT_STREQ(status.version, "2.5.0.1000");
    EXPECT_EQ(status.userId, "501");
    EXPECT_STREQ(status.authorization, token.c_str());
    EXPECT_STREQ(status.session, "S-77");
    EXPECT_EQ(check.GetLastError(), 0);
    const auto requests = server.Requests();
    // This must be an ASSERT, since the lines below index the first request and would read past
    // the end of an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/agent");
    // The PID header carries the id of the asking process, here the test itself, and not the 4242
    // that the Agent reports about itself.
    EXPECT_EQ(requests[0].Header("PID"), std::to_string(getpid()));
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));  // the probe carries no token

    // The second probe goes straight to the URL that answered, whatever the
    // port file says now.
    kobtest::WriteFile(l.bundle + ".dat", "1");
    ASSERT_TRUE(check.ProbeOnce());
    // Two requests in all means that each probe cost one, and that the second was answered by the
    // same server even though the file now says port 1.
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(check.GetStatus().port, server.Port());
}

TEST(StatusProbeTest, WithoutAPortFileTheDefaultPortIsProbed) {
    kobstandin::HttpServer server;
    server.SetHandler(
        [](const kobstandin::RecordedRequest&) { return kobstandin::Respond(200, StatusBody("1", "7")); });
    const Layout l = MakeLayout("default-port");
    std::filesystem::create_directories(l.bundle);  // a bundle, but no port published
    Agent::AgentSettings settings = FastSettings();
    // The server's own port is made the default, so with no .dat file beside the bundle a
    // successful probe can only have come by the fallback.
    settings.defaultPort = server.Port();
    AsyncStatusCheck check("corvane", l.base, "enUS", "", "default", settings);
    ASSERT_TRUE(check.ProbeOnce());
    EXPECT_EQ(check.GetStatus().port, server.Port());
}

// Each row sends one reply to a new check. A rejected reply must make ProbeOnce return false and
// leave kStatusProbeFailed as the last error.
TEST(StatusProbeTest, RepliesTheProbeRejectsOrReadsPartly) {
    // `pid` is compared only in rows where `ok` is true; in the others it is a filler.
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool ok;
        int32_t pid;
    };
    // The rows sit on both sides of each limit. A version may have 31 characters but not 32. A pid
    // may be quoted or negative but must fit in 32 signed bits: 2147483648 is one too many, while
    // -2147483648 just fits. The run of 5000 nines must be rejected too and not wrap round to a
    // number that looks valid. Both fields are required, and a complete body does not make up for
    // status 500.
    const Case cases[] = {
        {"31-character version", 200, StatusBody(std::string(31, 'v'), "12"), true, 12},
        {"32-character version", 200, StatusBody(std::string(32, 'v'), "12"), false, 0},
        {"pid -5", 200, StatusBody("1", "-5"), true, -5},
        {"pid .5", 200, StatusBody("1", ".5"), false, 0},
        {"pid as text", 200, StatusBody("1", "\"77\""), true, 77},
        {"pid of 11 digits", 200, StatusBody("1", "12345678901"), false, 0},
        {"pid beyond 32 bits", 200, StatusBody("1", "2147483648"), false, 0},
        {"smallest pid", 200, StatusBody("1", "-2147483648"), true, INT32_MIN},
        {"a long digit run", 200, StatusBody("1", std::string(5000, '9')), false, 0},
        {"no pid", 200, "{\"version\" : \"1\"}", false, 0},
        {"no version", 200, "{\"pid\" : 5}", false, 0},
        {"status 500", 500, StatusBody("1", "5"), false, 0},
        {"empty body", 200, "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server, layout and check for each row keep a remembered URL or an unread reply
        // from leaking into the next one.
        kobstandin::HttpServer server;
        server.Enqueue(kobstandin::Respond(c.status, c.body));
        const Layout l = MakeLayout("reply");
        PublishPort(l, std::to_string(server.Port()));
        AsyncStatusCheck check("corvane", l.base, "enUS", "", "default", FastSettings());
        EXPECT_EQ(check.ProbeOnce(), c.ok);
        if (c.ok)
            EXPECT_EQ(check.GetStatus().pid, c.pid);
        else
            EXPECT_EQ(check.GetLastError(), Agent::kStatusProbeFailed);
    }
}

// A field that is too long is neither cut nor cleared, and it does not fail the probe: the value
// from before stays in place.
TEST(StatusProbeTest, ATooLongTokenOrSessionLeavesThePreviousOne) {
    kobstandin::HttpServer server;
    const std::string good(32, 'b');
    server.Enqueue(kobstandin::Respond(200, StatusBody("1", "5", good, "first")));
    // Both fields break their limit here, the token with 33 characters and the session with 32,
    // while version and pid are still good. That is why this probe has to succeed.
    server.Enqueue(kobstandin::Respond(200, StatusBody("1", "5", std::string(33, 'c'), std::string(32, 's'))));
    const Layout l = MakeLayout("token");
    PublishPort(l, std::to_string(server.Port()));
    AsyncStatusCheck check("corvane", l.base, "enUS", "given", "default", FastSettings());
    // The session passed at creation can be read before any probe has run.
    EXPECT_STREQ(check.GetStatus().session, "given");
    ASSERT_TRUE(check.ProbeOnce());
    ASSERT_TRUE(check.ProbeOnce());
    EXPECT_STREQ(check.GetStatus().authorization, good.c_str());
    // The value kept is the one from the last good reply, "first", and not the "given" from
    // creation.
    EXPECT_STREQ(check.GetStatus().session, "first");
}

// The second argument of ParsePortText, 999 here, is what comes back when the text holds no usable
// port, so a bad file never yields port 0 or a wrapped number.
TEST(StatusProbeTest, PortTextOutsideTheRangeGivesTheDefaultPort) {
    struct Case {
        std::string text;
        uint16_t port;
    };
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 80x" gives 80. 65535 is the last port taken. 65536, 0, a minus sign and a text without
    // digits give 999, as does a run of 100000 sevens that would overflow any integer type.
    const Case cases[] = {
        {"1234", 1234}, {"1234\n", 1234}, {" 80x", 80}, {"65535", 65535}, {"65536", 999},
        {"0", 999},     {"", 999},        {"abc", 999}, {"-5", 999},      {std::string(100000, '7'), 999},
    };
    // The failure message shows just the first 20 characters, which keeps the row of 100000 digits
    // from flooding the log.
    for (const Case& c : cases)
        EXPECT_EQ(AsyncStatusCheck::ParsePortText(c.text, 999), c.port) << c.text.substr(0, 20);

    // A port file far larger than any port is read only up to its cap.
    const Layout l = MakeLayout("bigport");
    // The port stands at the front and 4 MiB of blanks follow, so cutting the file at the cap
    // loses nothing that matters.
    PublishPort(l, "8080" + std::string(4 * 1024 * 1024, ' '));
    std::string text;
    // Reaching the cap is not an error: ReadSmallFile returns true and hands over the part it has
    // read.
    ASSERT_TRUE(Agent::ReadSmallFile(l.bundle + ".dat", AsyncStatusCheck::kMaxPortFile, text));
    EXPECT_EQ(text.size(), AsyncStatusCheck::kMaxPortFile);
    EXPECT_EQ(AsyncStatusCheck::ParsePortText(text, 999), 8080);
}

// FindJsonValue reports where a value lies in the text, as a start and a length without the
// quotes. It copies and decodes nothing, so the caller has to take the span out of the same text.
TEST(StatusProbeTest, TextSearchSpans) {
    size_t begin = 0;
    size_t length = 0;
    // The text mixes an escaped quote inside a value, an empty value and a colon with no blank
    // after it. The escaped quote must not be taken for the end of the value.
    const std::string text = R"({"user_id" : "a\"b", "k" : "", "x" :"y"})";
    ASSERT_TRUE(AsyncStatusCheck::FindJsonValue(text, "user_id", begin, length));
    EXPECT_EQ(text.substr(begin, length), "a\\\"b");  // escapes stay as they are
    // A value that is present but empty counts as found, with length 0; only the return value
    // tells it from a missing key.
    ASSERT_TRUE(AsyncStatusCheck::FindJsonValue(text, "k", begin, length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(AsyncStatusCheck::FindJsonValue(text, "missing", begin, length));
    // The text ends right after the key, with no colon or value to find. The next case has a value
    // whose closing quote never comes; it is refused too, so no span is given for a string that
    // was cut short.
    EXPECT_FALSE(AsyncStatusCheck::FindJsonValue("{\"v\"", "v", begin, length));
    EXPECT_FALSE(AsyncStatusCheck::FindJsonValue("{\"v\" : \"open", "v", begin, length));
}

// A branch can be given by name, by number or not at all, and each form of the constructor must
// store it so that GetBranch returns it as a number.
TEST(LaunchArgumentTest, CreationFormsKeepTheirBranch) {
    const std::string base = kobtest::MakeTempDir("forms");
    AsyncStatusCheck named("corvane", base, "en_US", "", std::string("Beta"));
    // The braces turn the enumerator into a plain uint32_t, which matches the numeric form of the
    // constructor exactly.
    AsyncStatusCheck numbered("corvane", base, "en_US", "", uint32_t{Agent::BRANCH_PTR});
    AsyncStatusCheck fixed("corvane", base, "en_US", "");
    EXPECT_EQ(named.GetBranch(), uint32_t{Agent::BRANCH_BETA});
    EXPECT_EQ(numbered.GetBranch(), uint32_t{Agent::BRANCH_PTR});
    EXPECT_EQ(fixed.GetBranch(), uint32_t{Agent::BRANCH_DEFAULT});
}

TEST(LaunchArgumentTest, BranchesAndRefusedValues) {
    EXPECT_EQ(AsyncStatusCheck::BranchFromName("Beta"), Agent::BRANCH_BETA);
    EXPECT_EQ(AsyncStatusCheck::BranchFromName("PTR"), Agent::BRANCH_PTR);
    EXPECT_EQ(AsyncStatusCheck::BranchFromName("default"), Agent::BRANCH_DEFAULT);
    EXPECT_EQ(AsyncStatusCheck::BranchFromName("retail"), Agent::BRANCH_RETAIL);
    // An empty name means retail and not the default branch. Leaving the branch out at creation is
    // different: that gives BRANCH_DEFAULT.
    EXPECT_EQ(AsyncStatusCheck::BranchFromName(""), Agent::BRANCH_RETAIL);

    // `text` is the exact argument expected, and it is empty for a refused row because a refusal
    // has to clear the output.
    struct Case {
        std::string locale;
        std::string session;
        uint32_t branch;
        bool ok;
        std::string text;
    };
    // The argument holds one option per line. The session line is left out when the session is
    // empty, and the default branch adds no switcher line, while 0 and BRANCH_RETAIL both add
    // --switcherretail. Since a line break separates options, a locale such as
    // "enUS\n--agentdir=..." would add an option of its own, so line breaks and zero bytes are
    // refused. The last row gives its length, 5, because the string would otherwise end at the
    // zero and be the harmless "S".
    const Case cases[] = {
        {"enUS", "", Agent::BRANCH_DEFAULT, true, "--locale=enUS"},
        {"enUS", "S1", Agent::BRANCH_RETAIL, true, "--locale=enUS\n--session=S1\n--switcherretail"},
        {"deDE", "", 0, true, "--locale=deDE\n--switcherretail"},
        {"deDE", "", Agent::BRANCH_BETA, true, "--locale=deDE\n--switcherbeta"},
        {"deDE", "x", Agent::BRANCH_PTR, true, "--locale=deDE\n--session=x\n--switcherptr"},
        {"enUS\n--agentdir=/tmp/evil", "", Agent::BRANCH_DEFAULT, false, ""},
        {"enUS", "S\r--x", Agent::BRANCH_DEFAULT, false, ""},
        {"enUS", std::string("S\0--x", 5), Agent::BRANCH_DEFAULT, false, ""},
    };
    for (const Case& c : cases) {
        // The old content makes it visible that a refusal empties the output instead of leaving an
        // earlier argument for a caller to use by mistake.
        std::string text = "stale";
        EXPECT_EQ(AsyncStatusCheck::MakeLaunchArgument(c.locale, c.session, c.branch, text), c.ok) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

TEST(LaunchArgumentTest, ALineBreakInTheSessionStopsTheLaunch) {
    std::atomic<int> launches{0};
    const Layout l = MakeLayout("inject");
    // The bundle folder has to exist; without it the check would end with kStatusNoAgentFound
    // before any launch argument mattered.
    std::filesystem::create_directories(l.bundle);
    // Creation accepts the bad session. It is refused only when Check comes to build the launch
    // argument.
    AsyncStatusCheck check("corvane", l.base, "enUS", "S\n--switcherbeta", "default", FastSettings(),
                           CountingPlatform(&launches, 1234));
    EXPECT_FALSE(check.Check(false));
    // The counting launch returns false as well and would also end in a failed check, so the zero
    // count is what shows that the refusal came before the platform was called.
    EXPECT_EQ(launches.load(), 0);
    EXPECT_EQ(check.GetLastError(), Agent::kStatusLaunchFailed);
}

// The rule is tested on plain values, without any file, so owners and modes can be tried that an
// ordinary user could not create.
TEST(OverrideFileTest, TrustRule) {
    struct Case {
        const char* what;
        uint32_t owner;
        uint32_t mode;
        bool regular;
        uint32_t euid;
        bool trusted;
    };
    // The owner must be root or the current user, neither group nor others may have the write bit,
    // and the file must be regular. 0664 fails by its group bit and 0646 by its bit for others. A
    // process running as root trusts no override file, not even one that root owns, as the last
    // row shows.
    const Case cases[] = {
        {"own file", 1234, 0644, true, 1234, true},
        {"root's file", 0, 0600, true, 1234, true},
        {"another user's file", 4321, 0644, true, 1234, false},
        {"group-writable", 1234, 0664, true, 1234, false},
        {"world-writable", 0, 0646, true, 1234, false},
        {"not a regular file", 1234, 0644, false, 1234, false},
        {"running as root", 0, 0600, true, 0, false},
    };
    for (const Case& c : cases) {
        Agent::FileOwnership file;
        file.ownerUid = c.owner;
        file.mode = c.mode;
        file.regular = c.regular;
        EXPECT_EQ(Agent::IsOverrideFileTrusted(file, c.euid), c.trusted) << c.what;
    }
}

// The override file points elsewhere; the default place holds a bundle too.
struct OverrideFixture {
    // The members are initialised in the order they are declared, so `other` has to stay above
    // `otherBundle`, which is built from it.
    Layout l = MakeLayout("override");
    std::string other = kobtest::MakeTempDir("elsewhere");
    std::string otherBundle = other + "/Agent.app";
    OverrideFixture() {
        // With a bundle in both places a search cannot fail, and the path it returns tells whether
        // the override file was used.
        std::filesystem::create_directories(l.bundle);
        std::filesystem::create_directories(otherBundle);
        // The file has a comment line, CRLF line ends and both keys. The carriage return must not
        // become part of the folder name, or the path would not match `otherBundle`.
        kobtest::WriteFile(l.overrideFile, "# test\r\nagentdir=" + other + "\r\ncrvndir=/nowhere\r\n");
        // The mode is set outright because the umask could leave the new file writable by the
        // group, and the file would then not be trusted.
        chmod(l.overrideFile.c_str(), 0644);
    }
    // A new check is built for every call, so a test can change the file, its mode or its owner
    // between calls and see the effect at once.
    std::string Found(uint32_t euid) {
        std::atomic<int> launches{0};
        AsyncStatusCheck check("corvane", l.base, "enUS", "", "default", FastSettings(),
                               CountingPlatform(&launches, euid));
        std::string path;
        EXPECT_TRUE(check.GetAgentPath(path));
        return path;
    }
};

// The same trusted file is rewritten twice to show the order: agentdir= first, then crvndir=, then
// the default places.
TEST(OverrideFileTest, AgentdirWinsWhenTheFileIsTrusted) {
    OverrideFixture f;
    const uint32_t user = 1234;
    const uint32_t owner = getuid();  // the file's owner: us, or root when running as root
    // WriteFile makes the file as the user running the test. User 1234 trusts it only if that is
    // root or 1234 itself, so for anyone else the expected path could not come out.
    if (owner != 0 && owner != user)
        GTEST_SKIP() << "the file's owner must be root for an unprivileged user id to trust it";
    EXPECT_EQ(f.Found(user), f.otherBundle);

    // crvndir= is taken only without agentdir=.
    const std::string crvn = kobtest::MakeTempDir("crvn");
    // The two keys name different levels. agentdir= is the folder that directly holds Agent.app,
    // while crvndir= is one level higher, and Agent/Agent.app is added to it.
    std::filesystem::create_directories(crvn + "/Agent/Agent.app");
    kobtest::WriteFile(f.l.overrideFile, "crvndir=" + crvn + "\n");
    EXPECT_EQ(f.Found(user), crvn + "/Agent/Agent.app");

    // A named folder without a bundle: the default places are searched.
    kobtest::WriteFile(f.l.overrideFile, "agentdir=/tmp/A-does-not-exist\r\n");
    // An override that points nowhere is not an error: the search goes on as if the file had not
    // named a folder.
    EXPECT_EQ(f.Found(user), f.l.bundle);
}

TEST(OverrideFileTest, IgnoredWhenWritableByOthersOrWhileRunningAsRoot) {
    OverrideFixture f;
    if (getuid() != 0 && getuid() != 1234)
        GTEST_SKIP() << "needs root to own the file";
    // From here on one property is spoiled at a time, and each time the search must fall back to
    // the default bundle although the override names an existing one.
    chmod(f.l.overrideFile.c_str(), 0666);
    EXPECT_EQ(f.Found(1234), f.l.bundle);
    // The mode is put back first, so that running as root is the only reason left for ignoring the
    // file.
    chmod(f.l.overrideFile.c_str(), 0644);
    EXPECT_EQ(f.Found(0), f.l.bundle);  // never as root
    if (getuid() == 0) {
        // Another user's file, though not writable by others.
        ASSERT_EQ(chown(f.l.overrideFile.c_str(), 4321, 4321), 0);
        EXPECT_EQ(f.Found(1234), f.l.bundle);
        // Nothing about the file has changed since the line before, but now its owner is asking.
        // Ownership alone was the reason for the refusal.
        EXPECT_EQ(f.Found(4321), f.otherBundle);
    }
}

// The layout has no bundle at first, so the search runs through all its places and ends at the
// shared data folder.
TEST(FindAgentTest, TheSharedDataFolderIsTheLastPlace) {
    const Layout l = MakeLayout("shared");
    std::atomic<int> launches{0};
    Agent::AgentPlatform platform = CountingPlatform(&launches, 1234);
    const std::string shared = kobtest::MakeTempDir("shared-data");
    // The folder name is captured by copy, since the platform is handed on and the hook is called
    // later, inside the check.
    platform.sharedDataPath = [shared](std::string& out) {
        out = shared;
        return true;
    };
    AsyncStatusCheck check("corvane", l.base, "enUS", "", "default", FastSettings(), platform);
    std::string path;
    // Even a failed search fills in `path`, with the last place it looked at. The test uses this
    // to learn where to create the bundle.
    EXPECT_FALSE(check.GetAgentPath(path));
    EXPECT_EQ(path, shared + "/Corvane/Agent/Agent.app");  // the last place tried
    std::filesystem::create_directories(path);
    // The same check object now finds the bundle, so an earlier miss is not remembered.
    EXPECT_TRUE(check.GetAgentPath(path));
    EXPECT_EQ(path, shared + "/Corvane/Agent/Agent.app");
}

TEST(LaunchTest, WaitingForAStartingAgentNeedsNoLaunch) {
    kobstandin::HttpServer server;
    // Queued replies are used up before the handler takes over: two 503 answers stand for an Agent
    // still starting, then every further probe gets 200.
    server.Enqueue(kobstandin::Respond(503, ""));
    server.Enqueue(kobstandin::Respond(503, ""));
    server.SetHandler(
        [](const kobstandin::RecordedRequest&) { return kobstandin::Respond(200, StatusBody("3", "9")); });
    const Layout l = MakeLayout("wait");
    PublishPort(l, std::to_string(server.Port()));
    std::atomic<int> launches{0};
    AsyncStatusCheck check("corvane", l.base, "enUS", "", "default", FastSettings(), CountingPlatform(&launches, 1234));
    // With true, Check keeps probing an Agent that may be on its way up before it thinks of
    // launching one.
    EXPECT_TRUE(check.Check(true));
    EXPECT_EQ(launches.load(), 0);
    // Three requests are the two 503 answers and the one that succeeded, so the check stopped
    // probing at the first good reply.
    EXPECT_EQ(server.RequestCount(), 3u);
    EXPECT_EQ(check.GetStatus().pid, 9);
}

TEST(LaunchTest, NoAgentAnywhereFailsWith2111WithoutLaunching) {
    const Layout l = MakeLayout("none");
    std::atomic<int> launches{0};
    AsyncStatusCheck check("corvane", l.base, "enUS", "", "default", FastSettings(), CountingPlatform(&launches, 1234));
    EXPECT_FALSE(check.Check(false));
    EXPECT_EQ(launches.load(), 0);
    // This error is kept apart from kStatusLaunchFailed: here there was nothing to launch, whereas
    // there a bundle was found but not started.
    EXPECT_EQ(check.GetLastError(), Agent::kStatusNoAgentFound);
}

TEST(LaunchTest, ABundleWritableByOthersIsNotStartedWithAdministratorRights) {
    const Layout l = MakeLayout("writable");
    kobstandin::AgentScript script;
    script.lifetimeMs = 3000;
    agenttest::InstallStandIn(l.bundle, script);
    // Only the executable is opened up, while the bundle around it stays as installed: one
    // writable piece is enough to refuse the whole.
    chmod((l.bundle + "/Contents/MacOS/Agent").c_str(), 0777);
    std::atomic<int> launches{0};
    // As root every launch of the Agent carries administrator rights.
    AsyncStatusCheck asRoot("corvane", l.base, "enUS", "", "default", FastSettings(), CountingPlatform(&launches, 0));
    EXPECT_FALSE(asRoot.Check(false));
    EXPECT_EQ(launches.load(), 0);
    EXPECT_EQ(asRoot.GetLastError(), Agent::kStatusLaunchFailed);
    // As an ordinary user neither: whoever may change it would run code
    // with that user's rights.
    AsyncStatusCheck asUser("corvane", l.base, "enUS", "", "default", FastSettings(),
                            CountingPlatform(&launches, 1234));
    EXPECT_FALSE(asUser.Check(false));
    EXPECT_EQ(launches.load(), 0);
    EXPECT_EQ(asUser.GetLastError(), Agent::kStatusLaunchFailed);
    chmod((l.bundle + "/Contents/MacOS/Agent").c_str(), 0755);
    // The files belong to the user running the test, so the direct calls below ask with that id.
    // With a made-up one, ownership alone could decide the answer.
    const uint32_t me = geteuid();
    // The executable is back at 0755, which leaves the group's write bit on the bundle folder as
    // the only thing wrong.
    chmod(l.bundle.c_str(), 0775);
    EXPECT_TRUE(Agent::IsBundleUnsafeToRunAs(l.bundle, me));
    chmod(l.bundle.c_str(), 0755);
    // With both modes restored the same bundle is accepted, so nothing else in the installation
    // was causing the refusal.
    EXPECT_FALSE(Agent::IsBundleUnsafeToRunAs(l.bundle, me));
}

// A bundle is started with a user's rights only when every piece of it, and
// the folders it is installed in, belong to root or that user, are not
// writable by others (a folder open to all may be, with the sticky bit) and
// are no links (checked without following any).
TEST(LaunchTest, BundleSafetyTable) {
    const uint32_t me = geteuid();
    struct Case {
        const char* what;
        const char* relative;  // inside the layout's bundle; "" is the bundle, "../.." a folder above
        // kChmod also serves the untouched row: with an empty `relative` no branch below changes
        // anything, and the bundle is checked as installed.
        enum { kChmod, kChown, kLink, kSticky } change;
        bool unsafe;
    } cases[] = {
        {"untouched", "", Case::kChmod, false},
        {"executable writable by group", "Contents/MacOS/Agent", Case::kChmod, true},
        {"Info.plist writable by others", "Contents/Info.plist", Case::kChmod, true},
        {"install folder writable by others", "..", Case::kChmod, true},
        {"folder above writable by others", "../..", Case::kChmod, true},
        {"folder above open to all with the sticky bit", "../..", Case::kSticky, false},
        {"executable of another user", "Contents/MacOS/Agent", Case::kChown, true},
        {"bundle of another user", "", Case::kChown, true},
        {"executable is a link", "Contents/MacOS/Agent", Case::kLink, true},
    };
    // The running number gives each row a layout of its own, so a piece that was changed or
    // replaced cannot affect the next row.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Layout l = MakeLayout(("safety" + std::to_string(n++)).c_str());
        kobstandin::AgentScript script;
        agenttest::InstallStandIn(l.bundle, script);
        const std::string target = std::string(c.relative).empty() ? l.bundle : l.bundle + "/" + c.relative;
        if (c.change == Case::kChown) {
            if (me != 0)
                continue;  // only root can hand a file to another user
            ASSERT_EQ(lchown(target.c_str(), 54321, 54321), 0);
        } else if (c.change == Case::kLink) {
            // The real executable is only moved aside and then linked under its old name. Its
            // content, owner and mode are unchanged, so being a link is the only thing that can
            // make it unsafe.
            ASSERT_EQ(rename(target.c_str(), (target + ".real").c_str()), 0);
            ASSERT_EQ(symlink((target + ".real").c_str(), target.c_str()), 0);
        } else if (c.change == Case::kSticky) {
            // With the sticky bit on a folder open to all, users cannot rename or delete entries
            // that others own, so they cannot swap the folder below for one of their own.
            ASSERT_EQ(chmod(target.c_str(), 01777), 0);
        } else if (std::string(c.relative).size() > 0) {
            // A path starting with ".." is a folder above the bundle and gets 0777; a piece inside
            // the bundle gets 0775.
            ASSERT_EQ(chmod(target.c_str(), std::string(c.relative).rfind("..", 0) == 0 ? 0777 : 0775), 0);
        }
        EXPECT_EQ(Agent::IsBundleUnsafeToRunAs(l.bundle, me), c.unsafe);
        // Folders above the bundle get their normal mode back, so that none stays open to everyone
        // after its row.
        if (std::string(c.relative).rfind("..", 0) == 0)
            chmod(target.c_str(), 0755);
    }
}

// Here the default platform is used, so a real process is started from the bundle, and the check
// has to keep probing until it answers.
TEST(LaunchTest, AStandInThatStartsLateIsLaunchedAndWaitedFor) {
    agenttest::UseGrantingAuthorizer();
    const Layout l = MakeLayout("late");
    kobstandin::AgentScript script;
    // The delay makes the first probes after the launch fail, so a check that looked only once
    // would not pass.
    script.startDelayMs = 400;
    script.lifetimeMs = 120000;  // a safety net: the test ends it
    script.token = "0123456789abcdef0123456789abcdef";
    agenttest::InstallStandIn(l.bundle, script);

    // A window that a busy machine's slow start cannot outlast: the check
    // ends when the late stand-in answers, long before the window's end.
    Agent::AgentSettings settings = FastSettings();
    settings.timings.waitWindowMs = 60000;
    AsyncStatusCheck check("corvane", l.base, "frFR", "S-9", "retail", settings);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(check.Check(false));
    // Check could also return just as the window runs out. The limit makes sure that the answer
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(settings.timings.waitWindowMs))
        << "the check waited for the whole window, not for the answer";
    const Agent::AgentStatus status = check.GetStatus();
    EXPECT_EQ(status.found, 1u);
    EXPECT_STREQ(status.version, "2.5.0.1000");
    EXPECT_STREQ(status.authorization, script.token.c_str());
    EXPECT_STREQ(status.session, "8837423412");
    EXPECT_GT(status.pid, 0);
    EXPECT_EQ(kobtest::ReadFile(l.bundle + ".dat"), std::to_string(status.port));

    const auto entries = agenttest::ReadAgentLog(l.bundle);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].transport, "launch");
    // The whole argument arrives as one string with its line breaks, and the locale, session and
    // branch name are the ones given at creation.
    EXPECT_EQ(entries[0].path, "--locale=frFR\n--session=S-9\n--switcherretail");
    // For a launch entry the log keeps the process id in its status field. That it equals the pid
    // in the reply shows that the process just started is the one that answered.
    EXPECT_EQ(entries[0].status, status.pid);
    EXPECT_EQ(agenttest::CountLog(l.bundle, "launch"), 1u);
    agenttest::EndLaunchedStandIns(l.bundle);
}

TEST(LaunchTest, StopDuringTheWaitEndsTheCheck) {
    agenttest::UseGrantingAuthorizer();
    const Layout l = MakeLayout("stop");
    kobstandin::AgentScript script;
    script.startDelayMs = 4000;  // never answers while we wait
    script.lifetimeMs = 4000;
    agenttest::InstallStandIn(l.bundle, script);
    Agent::AgentSettings settings = FastSettings();
    settings.timings.waitWindowMs = 20000;  // only the stop can end the wait early

    AsyncStatusCheck check("corvane", l.base, "enUS", "", "default", settings);
    std::atomic<bool> done{false};
    // It starts as true, so the false expected at the end can only have come from Check.
    std::atomic<bool> result{true};
    // Check blocks until it has an answer, so it needs a thread of its own while this one calls
    // Stop. The thread uses the locals by reference and must be joined before they go. The wait
    // below is therefore an EXPECT: an ASSERT would leave the function with the thread still
    // joinable, and that ends the program.
    std::thread waiter([&] {
        result = check.Check(false);
        done = true;
    });
    // Wait until the launch happened, then stop.
    EXPECT_TRUE(kobtest::WaitFor([&] { return agenttest::CountLog(l.bundle, "launch") > 0; }, kobtest::kEventDeadline,
                                 std::chrono::milliseconds(10)));
    // The clock starts only after the launch was seen in the log, so a slow process start does not
    // count against Stop.
    const auto stopAt = std::chrono::steady_clock::now();
    check.Stop();
    waiter.join();
    // Two seconds are well below both the 4 second start delay and the 20 second window, so
    // neither of those can have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
    EXPECT_EQ(agenttest::CountLog(l.bundle, "launch"), 1u);
    agenttest::EndLaunchedStandIns(l.bundle);
}

}  // namespace

namespace {

// A FIFO planted at the port file's name is refused at once, never waited
// on (the probe would block forever otherwise).
TEST(PortFileTest, AFifoAtThePortFileIsRefusedAtOnce) {
    const std::string fifo = kobtest::MakeTempDir("fifo") + "/Agent.app.dat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The async policy forces a second thread. With a deferred call wait_for would never report
    // ready, and the read would then run on this thread and could block it.
    auto read = std::async(std::launch::async, [&] {
        std::string text;
        return Agent::ReadSmallFile(fifo, 64, text);
    });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // A reader stuck in open is released once a writer opens the FIFO. O_NONBLOCK makes this
        // open fail instead of blocking if no reader is there. Without the release FAIL would not
        // get out of the test, because the destructor of a future from std::async waits for its
        // thread.
        const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
        if (unblock >= 0)
            close(unblock);
        FAIL() << "reading the port file blocked on a FIFO";
    }
    // Not blocking is not enough: the read must also report failure, so that a FIFO is not taken
    // for an empty port file.
    EXPECT_FALSE(read.get());
}

}  // namespace
