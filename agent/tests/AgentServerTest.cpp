// The Agent server record against the stand-in Agent: refresh, request
// filling, pipe names and their peer check, the transport toggle, shutdown,
// reply parsing, and a whole run whose log never shows the token.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/AgentLaunchException.h"
#include "agent/AgentServer.h"
#include "agent/PipePeer.h"
#include "agent/Scoped.h"
#include "agent/tests/AgentTestSupport.h"
#include "log/FileSink.h"
#include "log/SinkRegistry.h"
#include "standins/httpserver/HttpServer.h"
#include "testsupport/TestSupport.h"

namespace {

using agenttest::FastSettings;
using agenttest::Layout;
using agenttest::MakeLayout;

// A server record over a stand-in Agent installed in its default place.
struct StandInFixture {
    Layout l = MakeLayout("server");
    kobstandin::AgentScript script;
    Agent::AgentSettings settings = FastSettings();

    StandInFixture() {
        agenttest::UseGrantingAuthorizer();
        // A safety net only: the fixture ends what it started.
        script.lifetimeMs = 120000;
        // A fixed token, so tests can compare it with the request header and search the log for
        // it.
        script.token = "5f1e2d3c4b5a69788796a5b4c3d2e1f0";
    }
    void Install() { agenttest::InstallStandIn(l.bundle, script); }
    // Builds the record without launching anything; the first Refresh or FillRequest does that, so
    // Install has to come before it.
    Agent::Scoped<Agent::AgentServer> Make(Agent::TransportMode mode = Agent::CURL) {
        return Agent::Scoped<Agent::AgentServer>(new Agent::AgentServer(l.base, "enUS", "default", mode, "", settings));
    }
    ~StandInFixture() {
        // Whatever a test left running is ended here; a test that shut it
        // down has seen its exit already.
        agenttest::EndLaunchedStandIns(l.bundle);
    }
};

// Sends one request the way the program does. FillRequest supplies address, token and pipe names,
// launching or probing the Agent first if the record is not loaded, and the method and path are
// added after it. The optional answer receives 1 when a reply arrived, whatever its status, so a
// 401 or 404 also counts as sent.
Agent::Response Send(Agent::AgentServer& server, const std::string& method, const std::string& path,
                     uint32_t* answer = nullptr) {
    Agent::Request request;
    server.FillRequest(request);
    request.method = method;
    request.path = path;
    Agent::Response response;
    const uint32_t sent = Agent::SendAgentRequest(request, response);
    if (answer)
        *answer = sent;
    return response;
}

TEST(AgentServerTest, PipeNamesCarryThePortOrNot) {
    std::string name;
    Agent::AgentServer::MakePipeName(name, "/Users/x/Apps/Corvane/Agent/Agent.app", 1200, true);
    EXPECT_EQ(name, "/Users/x/Apps/Corvane/Agent/Agent.app.1200.pipe");
    // The string still holds the first name, so this also shows that the old content is replaced
    // and not added to.
    Agent::AgentServer::MakePipeName(name, "/Users/x/Apps/Corvane/Agent/Agent.app", 1200, false);
    EXPECT_EQ(name, "/Users/x/Apps/Corvane/Agent/Agent.app.pipe");
}

TEST(AgentServerTest, ExecutableDirectoryIsKept) {
    const std::string& first = Agent::GetExecutableDirectory();
    EXPECT_FALSE(first.empty());
    // Compares addresses: the function returns a reference to one stored string, which callers may
    // go on using.
    EXPECT_EQ(&Agent::GetExecutableDirectory(), &first);
}

TEST(AgentServerTest, TransportToggleSequenceIsLogged) {
    agenttest::LogCapture capture;
    crvn::log::AddSink(&capture);
    const Layout l = MakeLayout("toggle");
    // Starts on CURL, the first transport of the mode, so the first toggle leads to NAMEDPIPE. No
    // Agent is needed, as nothing is sent.
    Agent::Scoped<Agent::AgentServer> server(
        new Agent::AgentServer(l.base, "enUS", "default", Agent::CURL_THEN_NAMEDPIPE, "", FastSettings()));
    server->ToggleTransport();
    EXPECT_EQ(server->GetTransport(), Agent::NAMEDPIPE);
    server->ToggleTransport();
    EXPECT_EQ(server->GetTransport(), Agent::CURL);
    server->ToggleTransport();
    EXPECT_EQ(server->GetTransport(), Agent::NAMEDPIPE);
    // The registry holds a plain pointer to a local object, so the sink must be taken out before
    // the test ends.
    crvn::log::RemoveSink(&capture);
    std::vector<std::string> toggles;
    // The prefix is 21 characters long, so the search from 21 finds the space after the
    // transport's name, and the rest of the line is cut off. Without such a space the whole line
    // is kept.
    for (const std::string& line : capture.Lines())
        if (line.rfind("Transport changed to ", 0) == 0)
            toggles.push_back(line.substr(0, line.find(' ', 21)));
    EXPECT_EQ(toggles, (std::vector<std::string>{"Transport changed to NAMEDPIPE", "Transport changed to CURL",
                                                 "Transport changed to NAMEDPIPE"}));
}

TEST(AgentServerTest, RefreshFailsAsMissingOrAsNotAnswering) {
    // Missing: no bundle anywhere; the path is the last place tried and does not exist.
    {
        const Layout l = MakeLayout("missing");
        Agent::Scoped<Agent::AgentServer> server(
            new Agent::AgentServer(l.base, "enUS", "default", Agent::CURL, "", FastSettings()));
        try {
            server->Refresh();
            FAIL() << "no exception";
        } catch (const Agent::AgentLaunchException& e) {
            EXPECT_FALSE(e.path.empty());
            EXPECT_FALSE(std::filesystem::exists(e.path)) << e.path;  // reported as code 1
            EXPECT_EQ(std::string(e.what()), e.path);
        }
        // The status check keeps its last error after the exception, which tells the two kinds of
        // failure apart without looking at the path.
        EXPECT_EQ(server->GetStatusCheck().GetLastError(), Agent::kStatusNoAgentFound);
        EXPECT_EQ(server->GetPort(), 0);
        EXPECT_FALSE(server->IsLoaded());
    }
    // Not answering: the bundle is there and is launched, but never answers.
    {
        StandInFixture f;
        f.script.startDelayMs = 3000;
        f.script.lifetimeMs = 3000;
        f.settings.timings.waitWindowMs = 300;
        f.settings.timings.finalProbeTimeoutMs = 100;
        f.Install();
        Agent::Scoped<Agent::AgentServer> server = f.Make();
        try {
            server->Refresh();
            FAIL() << "no exception";
        } catch (const Agent::AgentLaunchException& e) {
            EXPECT_EQ(e.path, f.l.bundle);
            EXPECT_TRUE(std::filesystem::exists(e.path));  // reported as code 2
        }
        EXPECT_EQ(server->GetStatusCheck().GetLastError(), Agent::kStatusProbeFailed);
        // An Agent that stays silent is not launched a second time within one Refresh.
        EXPECT_EQ(agenttest::CountLog(f.l.bundle, "launch"), 1u);
        EXPECT_EQ(server->GetPort(), 0);
    }
}

TEST(AgentServerTest, ShutdownAfterAFailedRefreshSendsNothing) {
    // Something answers on the default port, but not as an Agent.
    kobstandin::HttpServer other;
    other.SetHandler([](const kobstandin::RecordedRequest&) { return kobstandin::Respond(500, "{}"); });
    StandInFixture f;
    // Makes the record probe this unrelated server, which answers every request with status 500.
    f.settings.defaultPort = other.Port();
    // The bundle is found but holds nothing to launch, so Refresh has to fail.
    std::filesystem::create_directories(f.l.bundle + "/Contents/MacOS");  // a bundle without a program
    Agent::Scoped<Agent::AgentServer> server = f.Make();
    EXPECT_THROW(server->Refresh(), Agent::AgentLaunchException);
    // Taken after the failed Refresh, so that any increase would come from Shutdown.
    const size_t probes = other.RequestCount();
    server->Shutdown();
    // No DELETE may go to whatever happens to listen on the default port; the record shuts down an
    // Agent only after a successful refresh.
    EXPECT_EQ(other.RequestCount(), probes);
    for (const auto& r : other.Requests())
        EXPECT_EQ(r.method, "GET");
}

TEST(AgentServerTest, FilledRequestsCarryTheIssuedTokenAndOneDeleteEndsTheAgent) {
    StandInFixture f;
    f.Install();
    Agent::Scoped<Agent::AgentServer> server = f.Make(Agent::CURL);
    server->Refresh();
    EXPECT_TRUE(server->IsLoaded());
    EXPECT_EQ(server->GetPipeBase(), f.l.bundle);
    EXPECT_EQ(server->GetVersion(), "2.5.0.1000");
    EXPECT_EQ(server->GetUserId(), "1001");
    EXPECT_EQ(server->GetSession(), "8837423412");
    EXPECT_GT(server->GetPid(), 0);

    Agent::Request request;
    server->FillRequest(request);
    EXPECT_EQ(request.host, "127.0.0.1");
    EXPECT_EQ(request.port, server->GetPort());
    // The Agent writes its port to a .dat file next to the bundle, and the record must have ended
    // up with that same port.
    EXPECT_EQ(std::to_string(request.port), kobtest::ReadFile(f.l.bundle + ".dat"));
    // An exact count, so that an added header is noticed here; the two are the token and this
    // process's pid.
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers["Authorization"], f.script.token);
    EXPECT_EQ(request.headers["pid"], std::to_string(getpid()));
    EXPECT_EQ(request.pipeNameWithPort, f.l.bundle + "." + std::to_string(request.port) + ".pipe");
    EXPECT_EQ(request.pipeNameWithoutPort, f.l.bundle + ".pipe");
    EXPECT_EQ(request.transport, Agent::CURL);

    uint32_t sent = 0;
    EXPECT_EQ(Send(*server, "GET", "/game/corvane", &sent).status, 404u);  // authorized, unknown
    EXPECT_EQ(sent, 1u);
    // Refresh, FillRequest and Send together caused one launch, because a loaded record is reused.
    EXPECT_EQ(agenttest::CountLog(f.l.bundle, "launch"), 1u);
    EXPECT_EQ(agenttest::CountLog(f.l.bundle, "http", "GET", "/agent"), 1u);  // one probe, then loaded

    server->Shutdown();
    // The log and the .dat file are looked at after the process has ended, when it can no longer
    // change them.
    ASSERT_TRUE(agenttest::WaitForExit(f.l.bundle));
    EXPECT_EQ(agenttest::CountLog(f.l.bundle, "http", "DELETE", "/agent"), 1u);
    for (const auto& e : agenttest::ReadAgentLog(f.l.bundle)) {
        // The shutdown request has to carry the token just like any other request.
        if (e.method == "DELETE") {
            EXPECT_EQ(e.auth, "valid");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(f.l.bundle + ".dat"));
}

TEST(AgentServerTest, WithoutAReportedTokenThePlaceholderSettingIsSent) {
    StandInFixture f;
    f.settings.placeholderToken = "00112233445566778899aabbccddeeff";
    f.script.reportToken = false;
    f.script.token = f.settings.placeholderToken;
    f.Install();
    Agent::Scoped<Agent::AgentServer> server = f.Make();
    Agent::Request request;
    // No Refresh was called before this; FillRequest loads the record by itself.
    server->FillRequest(request);
    EXPECT_EQ(request.headers["Authorization"], f.settings.placeholderToken);
    EXPECT_EQ(Send(*server, "GET", "/game").status, 404u);
    server->Shutdown();
    EXPECT_TRUE(agenttest::WaitForExit(f.l.bundle));
}

TEST(AgentServerTest, RequestsOverThePipeAndAStaleTokenRefreshes) {
    StandInFixture f;
    // The first GET /game over the pipe is refused with 401; the fault is then used up and the
    // second one gets the normal 404.
    f.script.faults.push_back({"GET", "/game", "pipe", "401", 1, 0});
    f.Install();
    Agent::Scoped<Agent::AgentServer> server = f.Make(Agent::NAMEDPIPE);
    uint32_t sent = 0;
    EXPECT_EQ(Send(*server, "GET", "/game", &sent).status, 401u);  // the scripted fault
    EXPECT_EQ(sent, 1u);
    // Marks the record as out of date, so the FillRequest inside the next Send probes the Agent
    // again and fetches the token anew.
    server->Invalidate();
    Agent::Response response = Send(*server, "GET", "/game", &sent);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(agenttest::CountLog(f.l.bundle, "pipe", "GET", "/game"), 2u);
    // Probes go over HTTP even though this record sends its requests over the pipe.
    EXPECT_EQ(agenttest::CountLog(f.l.bundle, "http", "GET", "/agent"), 2u);  // probed again
    server->Shutdown();
    ASSERT_TRUE(agenttest::WaitForExit(f.l.bundle));
    // The shutdown request follows the record's transport, so here it arrives over the pipe.
    EXPECT_EQ(agenttest::CountLog(f.l.bundle, "pipe", "DELETE", "/agent"), 1u);
}

TEST(AgentServerTest, ParseReply) {
    Agent::Response response;
    Agent::ParsedData data;
    // An empty body is a valid reply and gives an empty object, not a parse failure.
    EXPECT_TRUE(Agent::AgentServer::ParseReply(response, data));
    EXPECT_TRUE(data.object.Empty());
    EXPECT_TRUE(data.names.empty());
    // The members are out of alphabetical order on purpose: names must follow the text, giving b
    // before a. The escapes are UTF-8 bytes; each ends at the next character because neither t nor
    // the quote is a hex digit.
    const std::string text = "{\n\t\"b\" : 1,\n\t\"a\" : \"\xc3\xa9t\xc3\xa9\"\n}";
    response.body.Append(text.data(), text.size());
    ASSERT_TRUE(Agent::AgentServer::ParseReply(response, data));
    EXPECT_EQ(data.names, (std::vector<std::string>{"b", "a"}));
    Agent::Response bad;
    bad.body.Append("<html>", 6);
    EXPECT_FALSE(Agent::AgentServer::ParseReply(bad, data));
}

// Listens at `path` as another user (a child process that drops to uid
// 4321 before listening); the child ends when the pipe `release` closes.
pid_t ListenAsOtherUser(const std::string& path, int* release) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        // The child must give up its copy of the write end, or the read below would never see the
        // pipe close and the child would not end.
        close(fds[1]);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and one byte is left out of the copy, so the path stays
        // terminated even when it is too long and gets cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // Bound while still root, since uid 4321 may not be allowed to create a file in this
        // directory.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(1);
        // The group has to change first: after setuid has given up root, setgid would be refused.
        // Both come before listen, because the system records the listener's credentials at that
        // point.
        if (setgid(4321) != 0 || setuid(4321) != 0)
            _exit(1);
        if (listen(fd, 4) != 0)
            _exit(1);
        char byte;
        // Blocks until the parent closes its end; read then returns 0 and the loop is left.
        while (read(fds[0], &byte, 1) > 0) {
        }
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // program.
        _exit(0);
    }
    close(fds[0]);
    *release = fds[1];
    // Waits until the child listens, so callers can connect at once. The uid 1 is arbitrary here:
    // any result other than Unreachable shows that something answers.
    EXPECT_TRUE(kobtest::WaitFor([&] { return Agent::CheckPipePeer(path, 1) != Agent::PipePeer::Unreachable; },
                                 kobtest::kEventDeadline, std::chrono::milliseconds(5)))
        << "the pipe's server does not listen";
    return child;
}

TEST(PipePeerTest, OnlyOurUserOrRootMayServeThePipe) {
    EXPECT_TRUE(Agent::IsPipePeerUidTrusted(1234, 1234));
    EXPECT_TRUE(Agent::IsPipePeerUidTrusted(0, 1234));
    EXPECT_FALSE(Agent::IsPipePeerUidTrusted(4321, 1234));
    // No socket exists at this path, which is reported differently from a peer with the wrong
    // user.
    EXPECT_EQ(Agent::CheckPipePeer(kobtest::MakeTempDir("nopipe") + "/none.pipe", getuid()),
              Agent::PipePeer::Unreachable);
    // The checks above need no privileges and have already run; just the part that changes user is
    // skipped.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";

    StandInFixture f;
    f.script.pipes = false;  // the pipe names are free for the impostor
    f.Install();
    Agent::Scoped<Agent::AgentServer> server = f.Make(Agent::NAMEDPIPE_THEN_CURL);
    server->Refresh();
    // Must match the name with port that the record builds itself, so the other user's listener
    // sits exactly where the record looks.
    const std::string impostorPath = f.l.bundle + "." + std::to_string(server->GetPort()) + ".pipe";
    int release = -1;
    const pid_t child = ListenAsOtherUser(impostorPath, &release);
    ASSERT_GT(child, 0);
    // Our uid is given as 0 and the listener runs as 4321, so it is neither our user nor root.
    EXPECT_EQ(Agent::CheckPipePeer(impostorPath, 0), Agent::PipePeer::Untrusted);

    Agent::Request request;
    server->FillRequest(request);
    EXPECT_TRUE(request.pipeNameWithPort.empty());  // the impostor's name is not handed out
    EXPECT_EQ(request.pipeNameWithoutPort, f.l.bundle + ".pipe");
    request.method = "GET";
    request.path = "/game";
    Agent::Response response;
    // The mode tries the pipe first. With one name blank and nobody listening on the other, the
    // request falls back to HTTP and is still answered.
    EXPECT_EQ(Agent::SendAgentRequest(request, response), 1u);  // over HTTP after the pipes failed
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(agenttest::CountLog(f.l.bundle, "http", "GET", "/game"), 1u);

    // Closing the pipe is what lets the child end, so it comes before waitpid, which would
    // otherwise block forever.
    close(release);
    int status = 0;
    waitpid(child, &status, 0);
    server->Shutdown();
    EXPECT_TRUE(agenttest::WaitForExit(f.l.bundle));
}

// A whole run (launch, probe, requests over both transports, a refused
// token, a new probe, shutdown) written to a log file: the token is
// nowhere in it.
TEST(TokenSecrecyTest, TheTokenNeverReachesTheLog) {
    const std::string logPath = kobtest::MakeTempDir("log") + "/run.log";
    // Held by pointer so that the sink can be destroyed, and its file closed, before the log is
    // read.
    auto sink = std::make_unique<crvn::log::FileSink>(logPath, false);
    crvn::log::AddSink(sink.get());

    StandInFixture f;
    // Refuses the first GET /game, so that the run includes the handling of a rejected token.
    f.script.faults.push_back({"GET", "/game", "", "401", 1, 0});
    f.Install();
    std::string caught;
    {
        // A failed search first: its error text holds a path only.
        const Layout none = MakeLayout("none");
        Agent::Scoped<Agent::AgentServer> missing(
            new Agent::AgentServer(none.base, "enUS", "default", Agent::CURL, "", FastSettings()));
        try {
            missing->Refresh();
        } catch (const std::exception& e) {
            caught = e.what();
        }
    }
    Agent::Scoped<Agent::AgentServer> server = f.Make(Agent::CURL_THEN_NAMEDPIPE);
    EXPECT_EQ(Send(*server, "GET", "/game").status, 401u);
    // Moves the record to the pipe, so the new probe and the repeated request also cover that
    // transport; the later toggle goes back to HTTP for the POST.
    server->ToggleTransport();
    server->Invalidate();
    EXPECT_EQ(Send(*server, "GET", "/game").status, 404u);
    server->ToggleTransport();
    EXPECT_EQ(Send(*server, "POST", "/game/corvane").status, 404u);
    server->Shutdown();
    ASSERT_TRUE(agenttest::WaitForExit(f.l.bundle));
    // Taken out of the registry before it is destroyed, so that no later log call reaches a dead
    // sink.
    crvn::log::RemoveSink(sink.get());
    sink.reset();

    const std::string log = kobtest::ReadFile(logPath);
    // These two checks show that the run was really logged; with an empty file the searches for
    // the token would pass without proving anything.
    EXPECT_NE(log.find("Agent launched"), std::string::npos) << log;
    EXPECT_NE(log.find("Transport changed to NAMEDPIPE"), std::string::npos);
    EXPECT_EQ(log.find(f.script.token), std::string::npos) << log;
    EXPECT_EQ(log.find(Agent::AgentSettings().placeholderToken), std::string::npos);
    EXPECT_EQ(caught.find(f.script.token), std::string::npos);
    // Makes sure that the failed search did throw and gave a text, since an empty one would pass
    // the token check before it.
    EXPECT_FALSE(caught.empty());
}

}  // namespace
