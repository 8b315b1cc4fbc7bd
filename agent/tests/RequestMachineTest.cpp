// The request machine (AgentManagerImpl::RunTarget and its steps) against
// scripted local HTTP and pipe servers: Agent error replies, bodies, 401,
// 400/405, transport fail-over, launch failures, and the bounds that keep
// one message from holding the policy thread for ever.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "agent/OperationMessage.h"
#include "agent/SimpleMessage.h"
#include "agent/tests/RequestTestSupport.h"
#include "standins/httpserver/HttpServer.h"
#include "standins/pipeserver/PipeServer.h"
#include "testsupport/TestSupport.h"

namespace {

using Agent::Scoped;
using agenttest::RecordingListener;
using agenttest::RecordingMessage;
using agenttest::TestChannel;
using kobstandin::HttpServer;
using kobstandin::Respond;

// Runs messages through AgentManagerImpl::RunTarget on the test's own thread, so the outcome can
// be read as soon as the call returns. A test first queues replies or sets a handler on the local
// HTTP server, then runs a message. It then compares the code given to the callback, the errors
// the listener recorded, and what the server and the channel counted. The channel is built from
// the server's port and the manager from the channel, so the order of the members matters. The
// last test leaves this fixture and puts a real server record in place of the scripted channel.
class RequestMachineTest : public ::testing::Test {
protected:
    // The test and the manager each hold a handle to the same channel, which lets a test read its
    // counters and set its paths around a run.
    RequestMachineTest()
        : channel(new TestChannel(server.Port())), manager(Scoped<Agent::RequestChannel>(channel.get())) {
        // The manager gets the plain address of the listener. The listener is declared before the
        // manager and is therefore destroyed after it.
        manager.AddListener(&listener);
    }

    // Runs a simple request to its end on this thread; the callback's
    // result, or -1 when it was not called.
    int RunSimple(const std::string& path, const std::string& body = "") {
        int result = -1;
        // An empty body makes the request a GET, any other body a POST. The callback holds a
        // reference to the local result, so it must not be called after this function has
        // returned.
        Scoped<Agent::BaseMessage> message(new Agent::SimpleMessage(path, body.empty() ? "GET" : "POST", body,
                                                                    [&result](int code) { result = code; }));
        manager.RunTarget(message.get());
        return result;
    }

    HttpServer server;
    Scoped<TestChannel> channel;
    RecordingListener listener;
    Agent::AgentManagerImpl manager;
};

// The table sits on the edges: 2100 and 3003 count as errors while 2099 and 3004 do not, and 1 and
// 2 count although 0 and 1500 do not. A code written as a string is no error either. What is not
// an error ends as an ordinary success with result 0.
TEST_F(RequestMachineTest, AgentErrorCodesAreTheRangesOnly) {
    struct Case {
        const char* body;
        bool isError;
        int result;
    } cases[] = {
        {"{\"error\": 2100, \"error_details\": {\"path\": \"/x\"}}", true, 2100},
        {"{\"error\": 3003}", true, 3003},
        {"{\"error\": 1}", true, 1},
        {"{\"error\": 2}", true, 2},
        {"{\"error\": 2099}", false, 0},
        {"{\"error\": 3004}", false, 0},
        {"{\"error\": 0}", false, 0},
        {"{\"error\": 1500}", false, 0},
        {"{\"error\": \"2100\"}", false, 0},
        {"{\"error\": null}", false, 0},
    };
    for (const Case& c : cases) {
        // The listener keeps its errors from run to run. Without this the second error case would
        // find two entries and fail the size check.
        listener.errors.clear();
        server.Enqueue(Respond(200, c.body));
        EXPECT_EQ(RunSimple("/agent"), c.result) << c.body;
        auto errors = listener.Errors();
        if (c.isError) {
            // An ASSERT rather than an EXPECT, because errors[0] must not be read when the list is
            // empty.
            ASSERT_EQ(errors.size(), 1u) << c.body;
            EXPECT_EQ(errors[0].target, "__system__");
            EXPECT_EQ(errors[0].code, c.result);
        } else {
            EXPECT_TRUE(errors.empty()) << c.body;
        }
    }
    EXPECT_EQ(server.UnexpectedCount(), 0u);
}

TEST_F(RequestMachineTest, ErrorDetailsAreReadAsAStringMap) {
    server.Enqueue(Respond(200, "{\"error\": 2100, \"error_details\": {\"path\": \"/x\", \"why\": \"full\"}}"));
    // The value 5 is a number where a string is needed. The error is still reported, but with an
    // empty map.
    server.Enqueue(Respond(200, "{\"error\": 2100, \"error_details\": {\"path\": 5}}"));
    RunSimple("/agent");
    RunSimple("/agent");
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].details, (std::map<std::string, std::string>{{"path", "/x"}, {"why", "full"}}));
    EXPECT_TRUE(errors[1].details.empty());
}

// A 200 with no body still calls OnResponse once, with an object of size 0, and the message ends
// as done.
TEST_F(RequestMachineTest, EmptyBodyReachesOnResponseAsAnEmptyObject) {
    server.Enqueue(Respond(200, ""));
    Scoped<RecordingMessage> message(new RecordingMessage("/game"));
    manager.RunTarget(message.get());
    EXPECT_EQ(message->responses, 1);
    EXPECT_EQ(message->lastStatus, 200);
    EXPECT_EQ(message->lastSize, 0u);
    EXPECT_EQ(message->state, Agent::MESSAGE_DONE);

    server.Enqueue(Respond(200, "{\"b\": 1, \"a\": 2}"));
    // Reset lets the same message go through the machine a second time.
    message->Reset();
    manager.RunTarget(message.get());
    // The names come back in the order the Agent wrote them, b before a, not sorted.
    EXPECT_EQ(message->lastNames, (std::vector<std::string>{"b", "a"}));
}

TEST_F(RequestMachineTest, BodyThatIsNotJsonEndsQuietly) {
    server.Enqueue(Respond(200, "not json"));
    // A simple message gives its callback the failure code here, whereas the recording message
    // below just never sees a response. Neither case reaches the listener.
    EXPECT_EQ(RunSimple("/agent"), Agent::kSimpleRequestFailed);
    server.Enqueue(Respond(200, "not json"));
    Scoped<RecordingMessage> message(new RecordingMessage("/game"));
    manager.RunTarget(message.get());
    EXPECT_EQ(message->responses, 0);
    EXPECT_TRUE(listener.Errors().empty());
    // Two messages made two requests, so an unreadable body does not cause a second send.
    EXPECT_EQ(server.RequestCount(), 2u);
}

// Trace: token0 gets 401, the channel is invalidated, the next send gets 401, it is invalidated
// again, and token2 gets 200. That makes three requests but two invalidations. Method and body
// must survive the repeats unchanged.
TEST_F(RequestMachineTest, Two401sReprobeTwiceAndSendThreeTimes) {
    server.Enqueue(Respond(401));
    server.Enqueue(Respond(401));
    server.Enqueue(Respond(200, "{}"));
    EXPECT_EQ(RunSimple("/agent", "{\"opt_in_feedback\" : true}"), 0);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(channel->invalidates, 2);
    // Each re-probe brought a fresh token.
    EXPECT_EQ(requests[0].Header("Authorization"), "token0");
    EXPECT_EQ(requests[2].Header("Authorization"), "token2");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, "{\"opt_in_feedback\" : true}");
    EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(RequestMachineTest, EndlessUnauthorizedIsBoundedAndReported) {
    // A handler answers without end, unlike queued replies, so nothing but the machine's own bound
    // can finish this run.
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(401); });
    EXPECT_EQ(RunSimple("/agent"), -1);  // like an Agent that cannot be reached: no result
    // The first send is not a re-probe, hence the 1 added: a bound of n gives n + 1 requests and n
    // invalidations.
    EXPECT_EQ(server.RequestCount(), 1u + Agent::kMaxUnauthorizedReprobes);
    EXPECT_EQ(channel->invalidates, Agent::kMaxUnauthorizedReprobes);
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].code, Agent::kAgentErrorNotStarted);
}

// A 405 is reported twice over: the listener gets the no-retry-left code and the callback gets the
// simple request failure. It is not sent again.
TEST_F(RequestMachineTest, Status405OnASimpleMessageGives2300And2400) {
    server.Enqueue(Respond(405));
    EXPECT_EQ(RunSimple("/agent", "{}"), Agent::kSimpleRequestFailed);
    EXPECT_EQ(server.RequestCount(), 1u);
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].code, Agent::kAgentErrorNoRetryLeft);
    EXPECT_TRUE(errors[0].details.empty());
}

// Four statuses make four requests in total, so the 302 is not followed and the 503 is not
// retried. The callback alone learns of the failure.
TEST_F(RequestMachineTest, OtherStatusesFailQuietly) {
    for (int status : {302, 404, 500, 503}) {
        server.Enqueue(Respond(status));
        EXPECT_EQ(RunSimple("/agent"), Agent::kSimpleRequestFailed) << status;
    }
    EXPECT_TRUE(listener.Errors().empty());
    EXPECT_EQ(server.RequestCount(), 4u);
}

TEST_F(RequestMachineTest, FailedSendMovesToThePipeAndBackToHttp) {
    std::string base = kobtest::MakeTempDir("agentpipe") + "/Agent.app";
    kobstandin::PipeServer pipe(base + ".1.pipe");
    // Both pipe names lead to the same server, so the test does not depend on which of them the
    // channel picks.
    channel->pipeWithPort = pipe.Path();
    channel->pipeWithoutPort = pipe.Path();
    kobstandin::ScriptedResponse drop;
    drop.dropBeforeResponse = true;
    server.Enqueue(drop);  // HTTP: not delivered
    kobstandin::ScriptedReply close;
    close.closeWithoutReply = true;
    pipe.Enqueue(close);                 // pipe: read, then closed without a reply
    server.Enqueue(Respond(200, "{}"));  // back on HTTP
    EXPECT_EQ(RunSimple("/agent"), 0);
    // The dropped HTTP send causes the first toggle and the closed pipe the second, so the third
    // attempt is on HTTP again and takes the queued 200. Each toggle also invalidates the channel
    // once.
    EXPECT_EQ(channel->sentModes, (std::vector<Agent::TransportMode>{Agent::CURL, Agent::NAMEDPIPE, Agent::CURL}));
    EXPECT_EQ(channel->toggles, 2);
    EXPECT_EQ(channel->invalidates, 2);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(pipe.Messages().size(), 1u);  // a request that went out is not resent on the same transport
}

TEST_F(RequestMachineTest, TransportTogglesAreBoundedAndReported) {
    kobstandin::ScriptedResponse drop;
    drop.dropBeforeResponse = true;
    // Every HTTP request is dropped and no pipe server is set up, so neither transport can deliver
    // the message.
    server.SetHandler([drop](const kobstandin::RecordedRequest&) { return drop; });
    EXPECT_EQ(RunSimple("/agent"), -1);
    // One send comes before the first toggle and one follows each toggle. After the last allowed
    // toggle fails, the run ends with an error and no result.
    EXPECT_EQ(channel->sentModes.size(), 1u + Agent::kMaxTransportToggles);
    EXPECT_EQ(channel->toggles, Agent::kMaxTransportToggles);
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].code, Agent::kAgentErrorNotStarted);
}

TEST_F(RequestMachineTest, LaunchFailuresAreCodesOneAndTwo) {
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {kobtest::MakeTempDir("agentmissing") + "/Agent.app", Agent::kAgentErrorMissing},
        {kobtest::MakeTempDir("agentthere"), Agent::kAgentErrorNotStarted},
    };
    for (const Case& c : cases) {
        listener.errors.clear();
        channel->launchErrorPath = c.path;
        EXPECT_EQ(RunSimple("/agent"), -1) << c.path;  // no result
        auto errors = listener.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].target, "agent");
        EXPECT_EQ(errors[0].code, c.code);
        EXPECT_EQ(errors[0].details, (std::map<std::string, std::string>{{"filename", c.path}}));
    }
    // The launch comes before the send, so a failed launch leaves the server without a request.
    EXPECT_EQ(server.RequestCount(), 0u);
}

// An operation must not stay open when the Agent cannot be launched: it still reaches its finished
// phase and is notified exactly once.
TEST_F(RequestMachineTest, LaunchFailureFinishesAnOperationAndNotifies) {
    channel->launchErrorPath = "/nonexistent/Agent.app";
    Scoped<agenttest::TestOperation> operation(new agenttest::TestOperation);
    // The message gets its own handle to the operation, and the test keeps one to read the phase
    // and the count after the run.
    Scoped<Agent::BaseMessage> message(new Agent::OperationMessage(Scoped<Agent::Operation>(operation.get())));
    manager.RunTarget(message.get());
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    EXPECT_EQ(operation->notifies, 1);
    EXPECT_EQ(message->state, Agent::MESSAGE_DONE);
}

TEST_F(RequestMachineTest, RequestsCarryTheFilledHeadersToTheFixedHost) {
    server.Enqueue(Respond(200, "{}"));
    EXPECT_EQ(RunSimple("/game/corvane?x=1"), 0);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The query string must arrive as it was given, together with the path.
    EXPECT_EQ(requests[0].target, "/game/corvane?x=1");
    EXPECT_EQ(requests[0].Header("pid"), "4242");
    EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
}

TEST_F(RequestMachineTest, PathsThatAreNotOnTheAgentAreNeverSent) {
    // The list covers paths that name another host, a space, a fragment, a backslash, a line break
    // that would begin a new header, and a path with no leading slash.
    for (const char* path :
         {"//evil.example/x", "http://evil.example/x", "/a b", "/a#b", "/a\\b", "/a\r\nHost: x", "relative"}) {
        EXPECT_EQ(RunSimple(path), Agent::kSimpleRequestFailed) << path;
    }
    EXPECT_EQ(server.RequestCount(), 0u);
    // The path is checked before the headers are filled, so a refused request does not get as far
    // as the channel's fill step.
    EXPECT_EQ(channel->fills, 0);
}

// The stop flag is set before the run begins. The queued 200 is never fetched, and the callback is
// not called, not even with a failure code.
TEST_F(RequestMachineTest, StopBetweenStepsEndsTheRunWithoutResult) {
    server.Enqueue(Respond(200, "{}"));
    manager.StopThread();  // sets the stop flag; no thread was running
    EXPECT_EQ(RunSimple("/agent"), -1);
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(RequestMachineServerTest, OverTheServerRecordAMissingAgentIsCodeOne) {
    // Nothing listens on the default port (a server taken and stopped), no
    // bundle is anywhere below the base directory.
    uint16_t deadPort = 0;
    {
        HttpServer gone;
        deadPort = gone.Port();
    }
    Agent::AgentSettings settings;
    settings.defaultPort = deadPort;
    settings.initialPort = deadPort;
    // Short timings keep the test quick, since here the probes have to run out before the missing
    // Agent is reported.
    settings.timings.firstProbeTimeoutMs = 100;
    settings.timings.probePauseMs = 10;
    settings.timings.waitWindowMs = 200;
    settings.timings.finalProbeTimeoutMs = 100;
    std::string base = kobtest::MakeTempDir("noagent") + "/Apps/Corvane/Bootstrapper.app";
    Scoped<Agent::AgentServer> server(new Agent::AgentServer(base, "enUS", "default", Agent::CURL, "", settings));
    RecordingListener listener;
    int result = -1;
    {
        // The inner block ends the manager before the checks and before the listener whose address
        // it holds.
        Agent::AgentManagerImpl manager(server);
        manager.AddListener(&listener);
        Scoped<Agent::BaseMessage> message(
            new Agent::SimpleMessage("/agent", "GET", "", [&result](int code) { result = code; }));
        manager.RunTarget(message.get());
    }
    EXPECT_EQ(result, -1);
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].code, Agent::kAgentErrorMissing);
    // The server record works out this path itself, so the test asks just that a filename is
    // given.
    EXPECT_EQ(errors[0].details.count("filename"), 1u);
}

}  // namespace
