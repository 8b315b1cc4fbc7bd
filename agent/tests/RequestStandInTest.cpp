// The request machine and the manager over a real server record and the
// launched stand-in Agent: Agent error ranges, bodies, 401 with fresh
// tokens, 405, fail-over to the pipe and back, launch failures as codes 1
// and 2, and the shutdown at Stop.

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>

#ifdef KOB_AGENT_BUNDLE

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "agent/SimpleMessage.h"
#include "agent/tests/AgentTestSupport.h"
#include "agent/tests/RequestTestSupport.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/TestSupport.h"

namespace {

using Agent::Scoped;
using agenttest::RecordingListener;
using kobtest::WaitFor;

class RequestStandInTest : public ::testing::Test {
protected:
    RequestStandInTest() {
        agenttest::UseGrantingAuthorizer();
        // A safety net only: the fixture ends what it started.
        script.lifetimeMs = 120000;
        script.token = "0123456789abcdef0123456789abcdef";
        script.routes.push_back({"POST", "/agent", 200, "{}"});  // the opt-in
    }
    ~RequestStandInTest() override {
        // The pointer is null when a test ends before Make. Some tests have already called Stop
        // themselves, so a second call has to be harmless. The manager goes first, while the
        // listener, mutex and results that its callbacks use still exist.
        if (manager) {
            manager->Stop();
            delete manager;
        }
        agenttest::EndLaunchedStandIns(layout.bundle);
    }

    void Route(const std::string& method, const std::string& path, const std::string& body, int status = 200) {
        script.routes.push_back({method, path, status, body});
    }
    // A fault is used up after `times` matching requests, and then the route answers: with 2, the
    // third request gets through. A transport of "http" or "pipe" ties the fault to that one.
    void Fault(const std::string& method, const std::string& path, const std::string& kind, int times = 1,
               const std::string& transport = "") {
        kobstandin::AgentFault fault;
        fault.method = method;
        fault.path = path;
        fault.kind = kind;
        fault.times = times;
        fault.transport = transport;
        script.faults.push_back(fault);
    }

    // Installs the stand-in (unless `install` is false) and makes the
    // manager over a fresh server record; agent-only, so only the requests
    // of a test go out.
    void Make(bool install = true, Agent::TransportMode mode = Agent::CURL) {
        if (install)
            agenttest::InstallStandIn(layout.bundle, script);
        // The settings are handed over here, so a test that changes ports or timings must do so
        // before Make.
        Scoped<Agent::AgentServer> server(new Agent::AgentServer(layout.base, "enUS", "default", mode, "", settings));
        manager = new Agent::AgentManagerImpl(server);
        manager->AddListener(&listener);
        manager->SetAgentOnlyMode(true);
    }

    // Queues a simple request; its result lands in `results` under `name`.
    void Send(const std::string& name, const std::string& path, const std::string& body = "") {
        // The name is captured by value because the callback runs after Send has returned.
        manager->SendSimpleRequest(path, body, [this, name](int code) {
            std::lock_guard<std::mutex> guard(mutex);
            results.push_back(name + "=" + std::to_string(code));
        });
    }
    std::vector<std::string> Results() {
        // Returns a copy made under the lock, so the caller can compare it while further callbacks
        // add to the original.
        std::lock_guard<std::mutex> guard(mutex);
        return results;
    }
    // Gives the transports in log order, one entry for each logged request to the path, so a
    // fail-over can be read as a sequence.
    std::vector<std::string> Transports(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& e : agenttest::ReadAgentLog(layout.bundle))
            if (e.path == path)
                out.push_back(e.transport);
        return out;
    }

    agenttest::Layout layout = agenttest::MakeLayout("requests");
    kobstandin::AgentScript script;
    Agent::AgentSettings settings = agenttest::FastSettings();
    RecordingListener listener;
    Agent::AgentManagerImpl* manager = nullptr;
    std::mutex mutex;
    std::vector<std::string> results;
};

TEST_F(RequestStandInTest, ErrorRangesAndBodies) {
    struct Case {
        const char* name;
        const char* body;
        const char* result;
    } cases[] = {
        {"e2100", "{\"error\": 2100}", "e2100=2100"},
        {"e3003", "{\"error\": 3003}", "e3003=3003"},
        {"e1", "{\"error\": 1}", "e1=1"},
        {"e2", "{\"error\": 2}", "e2=2"},
        {"e3004", "{\"error\": 3004}", "e3004=0"},
        {"e0", "{\"error\": 0}", "e0=0"},
        {"text", "{\"error\": \"2100\"}", "text=0"},
    };
    // The whole list is compared in order, so this also checks that requests finish in the order
    // they were queued. It ends with ten entries: the opt-in, seven cases, the empty body and the
    // unreadable one.
    std::vector<std::string> expected{"optin=0"};
    for (const Case& c : cases) {
        Route("GET", std::string("/r/") + c.name, c.body);
        expected.push_back(c.result);
    }
    Fault("GET", "/r/empty", "empty");
    Fault("GET", "/r/notjson", "not_json");
    Make();
    Send("optin", "/agent", "{\"opt_in_feedback\": true}");
    for (const Case& c : cases)
        Send(c.name, std::string("/r/") + c.name);
    Send("empty", "/r/empty");
    Send("notjson", "/r/notjson");
    expected.push_back("empty=0");
    expected.push_back("notjson=2400");
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return Results().size() == expected.size(); }));
    EXPECT_EQ(Results(), expected);
    auto errors = listener.Errors();
    // Of the seven cases 2100, 3003, 1 and 2 are errors. The body that is not JSON fails its own
    // request with 2400 but adds nothing here.
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& e : errors)
        EXPECT_EQ(e.target, "__system__");
    // One launched Agent serves the whole queue; an error code in a reply does not cause another
    // launch.
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "launch"), 1u);
}

TEST_F(RequestStandInTest, Two401sReprobeForAFreshTokenAndSendThreeTimes) {
    // The fault covers the first two requests and the route below answers the third, which is why
    // the path is logged three times.
    Fault("GET", "/r/auth", "401", 2);
    Route("GET", "/r/auth", "{}");
    Make();
    Send("auth", "/r/auth");
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return Results().size() == 1; }));
    EXPECT_EQ(Results(), (std::vector<std::string>{"auth=0"}));
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "http", "GET", "/r/auth"), 3u);
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "http", "GET", "/agent"), 3u);  // the first probe and two re-probes
    EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(RequestStandInTest, Status405GivesOneErrorAnd2400) {
    Fault("POST", "/r/refuse", "405");
    Make();
    Send("refuse", "/r/refuse", "{}");
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return Results().size() == 1; }));
    EXPECT_EQ(Results(), (std::vector<std::string>{"refuse=2400"}));
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].code, 2300);
    // The refused request is in the log once, so a 405 is not tried again on HTTP.
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "http", "POST", "/r/refuse"), 1u);
}

TEST_F(RequestStandInTest, FailedSendGoesToThePipeAndTheNextFailureBackToHttp) {
    // Each fault works once and on its own transport. The first HTTP send uses up one, the pipe
    // send the other, and the return to HTTP finds the route.
    Fault("GET", "/r/flip", "drop", 1, "http");
    Fault("GET", "/r/flip", "drop", 1, "pipe");
    Route("GET", "/r/flip", "{}");
    Make();
    Send("flip", "/r/flip");
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return Results().size() == 1; }));
    EXPECT_EQ(Results(), (std::vector<std::string>{"flip=0"}));
    EXPECT_EQ(Transports("/r/flip"), (std::vector<std::string>{"http", "pipe", "http"}));
}

TEST_F(RequestStandInTest, MissingAgentIsCodeOneWithItsPath) {
    // The object stays in scope for the whole test, which keeps the port taken so that no other
    // program can start answering on it.
    kobtest::LoopbackPort dead(kobtest::LoopbackPort::kBoundOnly);  // nothing answers there
    ASSERT_NE(dead.Port(), 0);
    settings.defaultPort = settings.initialPort = dead.Port();
    // Passing false leaves the bundle uninstalled, so there is nothing to launch at the path the
    // error names.
    Make(false);
    Send("lost", "/r/anything");
    manager->Start();
    // The queued opt-in and the request each report it.
    ASSERT_TRUE(WaitFor([&] { return listener.Errors().size() == 2; }));
    // Taken by value because operator[] on the details map is not available on a const map.
    for (auto error : listener.Errors()) {
        EXPECT_EQ(error.target, "agent");
        EXPECT_EQ(error.code, 1);
        ASSERT_EQ(error.details.count("filename"), 1u);
        EXPECT_FALSE(std::filesystem::exists(error.details["filename"]));
    }
    // Results are read after Stop, so the empty list is not merely a callback that has yet to
    // come.
    manager->Stop();
    EXPECT_TRUE(Results().empty());  // no result when the Agent cannot be found
}

TEST_F(RequestStandInTest, AgentThatNeverAnswersIsCodeTwo) {
    // The Agent starts answering after 3000 ms, long after the 300 ms wait window and the 100 ms
    // final probe have passed. The launch itself works, which sets this apart from a missing
    // Agent.
    script.startDelayMs = 3000;
    script.lifetimeMs = 3000;
    settings.timings.waitWindowMs = 300;
    settings.timings.finalProbeTimeoutMs = 100;
    Make();
    Send("silent", "/r/anything");
    manager->Start();
    ASSERT_TRUE(WaitFor([&] { return listener.Errors().size() == 2; }));
    for (auto error : listener.Errors()) {
        EXPECT_EQ(error.target, "agent");
        EXPECT_EQ(error.code, 2);
        // The bundle is installed this time, so the path in the error is one that exists.
        EXPECT_EQ(error.details["filename"], layout.bundle);
    }
    manager->Stop();
    EXPECT_TRUE(Results().empty());
}

TEST_F(RequestStandInTest, StopSendsOneDeleteAndTheAgentExits) {
    Make();
    manager->Start();
    // Waiting for the accepted opt-in makes sure that an Agent is up before Stop. Stopping earlier
    // could leave nothing to shut down.
    ASSERT_TRUE(WaitFor([&] { return manager->IsBetaOptInAccepted(); }));
    manager->Stop();
    ASSERT_TRUE(agenttest::WaitForExit(layout.bundle));
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "http", "DELETE", "/agent"), 1u);
    // No request was queued by the test, so the single POST is the manager's own opt-in.
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "http", "POST", "/agent"), 1u);
}

}  // namespace

#else

// Takes the place of the tests above when KOB_AGENT_BUNDLE is not defined, so the test report
// shows a skip instead of silently having fewer tests.
TEST(RequestStandInTest, NeedsTheStandInAgent) {
    GTEST_SKIP() << "built without the stand-in Agent bundle";
}

#endif
