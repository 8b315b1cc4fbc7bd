// The operation base: phases, builders, the policy key, 400/405 retries,
// the error path, cancel, the poll URI check, and the bounds of the first
// request (404, 5xx, unreadable replies).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/OperationMessage.h"
#include "agent/tests/RequestTestSupport.h"
#include "standins/httpserver/HttpServer.h"

namespace {

using Agent::Scoped;
using agenttest::RecordingListener;
using agenttest::TestChannel;
using agenttest::TestOperation;
using kobstandin::HttpServer;
using kobstandin::Respond;

// Fixture that runs one operation without a policy thread: the manager is never started, and Run
// does on the test thread what that thread would do. Replies are queued on the server beforehand
// and used up in order, so each request and phase change can be checked step by step.
class OperationTest : public ::testing::Test {
protected:
    // The message wraps the operation, and the policy is added under the operation's key, where
    // the operation later finds it to change its interval or trigger it. The listener is declared
    // before the manager and so outlives it.
    OperationTest()
        : channel(new TestChannel(server.Port())),
          manager(Scoped<Agent::RequestChannel>(channel.get())),
          operation(new TestOperation),
          message(new Agent::OperationMessage(Scoped<Agent::Operation>(operation.get()))) {
        manager.AddListener(&listener);
        operation->SetPolicyHandler(manager.GetPolicyHandler());
        manager.GetPolicyHandler()->Add(operation->MakePolicyKey(),
                                        Scoped<Agent::Policy>(new Agent::Policy(message, Agent::kNoPeriodMs)));
    }

    // One run of the operation's policy, as the policy thread makes it.
    void Run() {
        // A single call may send several requests, since retries and restarts happen inside it.
        // Reset afterwards makes the message usable for the next run.
        manager.RunTarget(message.get());
        message->Reset();
    }

    HttpServer server;
    Scoped<TestChannel> channel;
    RecordingListener listener;
    Agent::AgentManagerImpl manager;
    Scoped<TestOperation> operation;
    Scoped<Agent::BaseMessage> message;
};

TEST_F(OperationTest, InitialRequestThenPolling) {
    server.Enqueue(Respond(201, "{\"response_uri\": \"/install/gamex\"}"));
    server.Enqueue(Respond(200, "{}"));
    Run();
    // The 201 with a response_uri does three things: it stores the path, moves the operation to
    // polling and notifies once. The second run then sends a GET to that path with an empty body.
    EXPECT_EQ(operation->phase, Agent::PHASE_POLL);
    EXPECT_EQ(operation->GetPollUri(), "/install/gamex");
    EXPECT_EQ(operation->notifies, 1);
    Run();
    EXPECT_EQ(operation->pollReplies, 1);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/test");
    EXPECT_EQ(requests[0].body, "{\n\t\"uid\" : \"gamex\"\n}");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/install/gamex");
    EXPECT_TRUE(requests[1].body.empty());
}

TEST_F(OperationTest, ReplyWithoutFlagsEndsWithoutEvent) {
    server.Enqueue(Respond(200, "{}"));
    Run();
    // The reply did reach the operation, but it named no path, so the phase stays where it was and
    // nothing is notified.
    EXPECT_EQ(operation->initialReplies, 1);
    EXPECT_EQ(operation->notifies, 0);
    EXPECT_EQ(operation->phase, Agent::PHASE_INITIAL);
}

TEST_F(OperationTest, PolicyKeyIsUidAndNameAndStable) {
    Agent::PolicyKey key = operation->MakePolicyKey();
    EXPECT_EQ(key.name, "gamex Test");
    // Path, phase and uid are all changed, yet the key stays "gamex Test". If it followed the uid,
    // the operation would no longer find the policy stored under the first key.
    operation->pollUri = "/other";
    operation->phase = Agent::PHASE_PROGRESS;
    operation->uid = "changed";
    EXPECT_EQ(operation->MakePolicyKey().name, "gamex Test");
    EXPECT_EQ(operation->MakePolicyKey().hash, key.hash);
}

TEST_F(OperationTest, StartFlagChoosesTheFirstPhase) {
    TestOperation started("a", true);
    TestOperation following("a", false);
    EXPECT_EQ(started.phase, Agent::PHASE_INITIAL);
    EXPECT_EQ(following.phase, Agent::PHASE_POLL);
    EXPECT_EQ(started.retryLimit, 1);
    // 4294967295 is the largest unsigned 32-bit number, 2 to the power of 32 minus 1.
    EXPECT_EQ(started.GetPollInterval(), 4294967295u);
}

TEST_F(OperationTest, TwoRefusalsAreRetriedTheThirdEndsWith2300) {
    // The replies are 400, 405, 400. Both codes count towards the same limit, and all three
    // requests go out within one Run.
    for (int i = 0; i < 3; ++i)
        server.Enqueue(Respond(i == 1 ? 405 : 400));
    Run();
    EXPECT_EQ(server.RequestCount(), 3u);
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].code, Agent::kAgentErrorNoRetryLeft);

    // A finished operation sends nothing.
    Run();
    EXPECT_EQ(server.RequestCount(), 3u);
    // Restarted later in its life, a fourth refusal ends it at once.
    operation->phase = Agent::PHASE_INITIAL;
    // One reply is enough because the count of refusals survives the finish: this run makes
    // request 4 and stops, where a fresh count would go on to 5 and 6.
    server.Enqueue(Respond(400));
    Run();
    EXPECT_EQ(server.RequestCount(), 4u);
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    EXPECT_EQ(listener.Errors().size(), 2u);
}

TEST_F(OperationTest, Error2600KeepsTheTrimmedMessageInTheDetails) {
    server.Enqueue(Respond(
        200,
        "{\"error\": 2600, \"error_message\": \"  \\t disk is full\\r\\n\", \"error_details\": {\"drive\": \"C\"}}"));
    Run();
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    // An error carried in a reply is reported under the game's uid, whereas running out of retries
    // is reported under "agent".
    EXPECT_EQ(errors[0].target, "gamex");
    EXPECT_EQ(errors[0].code, 2600);
    // The text loses its leading spaces and tab and its trailing line break, then joins the
    // "drive" entry under the key "error_message". The event's own message stays empty.
    EXPECT_EQ(errors[0].details,
              (std::map<std::string, std::string>{{"drive", "C"}, {"error_message", "disk is full"}}));
    EXPECT_TRUE(errors[0].message.empty());
    EXPECT_TRUE(errors[0].installed);
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
}

TEST_F(OperationTest, OtherErrorCodesKeepNoMessage) {
    server.Enqueue(Respond(200, "{\"error\": 2200, \"error_message\": \"text\"}"));
    Run();
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 2200);
    // The same reply shape as for 2600, but with code 2200 the text is dropped and does not appear
    // in the details.
    EXPECT_TRUE(errors[0].details.empty());
}

TEST_F(OperationTest, CancelOfAFinishedOperationChangesNothing) {
    operation->SetFinished();
    // The return value tells whether the cancel took effect. RequestCancel still records the
    // user's wish on a finished operation but leaves the phase alone, so the run below sends
    // nothing.
    EXPECT_FALSE(operation->Cancel());
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    operation->RequestCancel();
    EXPECT_TRUE(operation->userCancel);
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    Run();
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(OperationTest, CancelSendsDeleteAndFinishes) {
    operation->phase = Agent::PHASE_POLL;
    operation->pollUri = "/install/gamex";
    EXPECT_TRUE(operation->Cancel());
    // Cancel by itself does not set the user flag; RequestCancel does. The DELETE goes to the
    // stored poll path, and its reply finishes the operation.
    EXPECT_FALSE(operation->userCancel);
    server.Enqueue(Respond(200, "{}"));
    Run();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/install/gamex");
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    EXPECT_EQ(operation->notifies, 1);  // flags 16
}

TEST_F(OperationTest, PollUriMustBeAPathOnTheAgent) {
    agenttest::CaptureSink log;
    operation->pollUri = "/install/gamex";
    // Ten values, each refused for its own reason, among them a missing leading slash, a second
    // slash that would name a host, a full URL, blanks, a backslash, a fragment and control
    // characters. A line break would end the request line and start a header. A refused value
    // leaves the earlier path in place.
    for (const char* bad : {"", "install/x", "//evil.example/install", "http://evil.example/x", "/a b", "/a\tb",
                            "/a\\b", "/a#frag", "/a\r\nX-Evil: 1", "/a\x7f"}) {
        EXPECT_FALSE(operation->SetPollUri(bad)) << bad;
        EXPECT_EQ(operation->GetPollUri(), "/install/gamex");
    }
    // One error line for each of the ten refused values.
    EXPECT_GE(log.Count(crvn::log::kError, "not a path on the Agent"), 10u);
    EXPECT_EQ(log.Count(crvn::log::kError, "\r\n"), 0u);  // control characters never reach the log
    for (const char* good : {"/", "/install/gamex", "/game/a%20b?x=1&y=/z", "/x@y"}) {
        EXPECT_TRUE(operation->SetPollUri(good)) << good;
        EXPECT_EQ(operation->GetPollUri(), good);
    }
}

TEST_F(OperationTest, MalformedResponseUriKeepsTheOldPath) {
    server.Enqueue(Respond(201, "{\"response_uri\": \"//evil.example/steal\"}"));
    Run();
    // The 201 alone is not enough to start polling: with the path refused, the operation stays in
    // its first phase and notifies nobody.
    EXPECT_EQ(operation->phase, Agent::PHASE_INITIAL);
    EXPECT_EQ(operation->GetPollUri(), "");
    EXPECT_EQ(operation->notifies, 0);
}

TEST_F(OperationTest, APollUriSetAroundTheCheckIsStillNeverSent) {
    operation->phase = Agent::PHASE_POLL;
    operation->pollUri = "//evil.example/steal";  // written directly, not through SetPollUri
    Run();
    // The path is checked again when the request is made, so writing the field directly does not
    // get round SetPollUri. The run ends before the channel is used, and the phase is kept.
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(channel->fills, 0);
    EXPECT_EQ(operation->phase, Agent::PHASE_POLL);
}

TEST_F(OperationTest, NotFoundOnTheFirstRequestIsBounded) {
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(404); });
    Run();
    // Here the constant is the total number of requests, the first included, unlike
    // kMaxBadReplyRetries further down, which counts only the repeats. The handler answers 404
    // without end, so only this bound stops the run.
    EXPECT_EQ(server.RequestCount(), static_cast<size_t>(Agent::kMaxNotFoundRestarts));
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].code, Agent::kAgentErrorNoRetryLeft);
    EXPECT_EQ(errors[0].details.at("status"), "404");
}

TEST_F(OperationTest, NotFoundWhilePollingStartsOver) {
    operation->phase = Agent::PHASE_POLL;
    operation->pollUri = "/install/gamex";
    server.Enqueue(Respond(404));
    server.Enqueue(Respond(201, "{\"response_uri\": \"/install/gamex/2\"}"));
    Run();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // While polling, a 404 means starting over within the same run: the first request is sent
    // again, and the path from its reply replaces the old one.
    EXPECT_EQ(requests[1].target, "/test");
    EXPECT_EQ(operation->GetPollUri(), "/install/gamex/2");
    EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(OperationTest, FirstRequestBadRepliesAreRetriedThenReported) {
    struct Case {
        int status;
        const char* body;
    } cases[] = {{500, ""}, {503, "{}"}, {200, "<html>"}};
    for (const Case& c : cases) {
        // Each case has a server, manager and operation of its own, so neither the request count
        // nor the operation's count of bad replies carries over.
        HttpServer local;
        Scoped<TestChannel> localChannel(new TestChannel(local.Port()));
        Agent::AgentManagerImpl localManager{Scoped<Agent::RequestChannel>(localChannel.get())};
        RecordingListener localListener;
        localManager.AddListener(&localListener);
        Scoped<TestOperation> op(new TestOperation);
        Scoped<Agent::BaseMessage> msg(new Agent::OperationMessage(Scoped<Agent::Operation>(op.get())));
        local.SetHandler([c](const kobstandin::RecordedRequest&) { return Respond(c.status, c.body); });
        localManager.RunTarget(msg.get());
        // One first request plus the permitted repeats. A 200 whose body is not JSON is handled
        // like a 5xx, and the last status ends up in the error details.
        EXPECT_EQ(local.RequestCount(), 1u + Agent::kMaxBadReplyRetries) << c.status;
        EXPECT_EQ(op->phase, Agent::PHASE_FINISHED);
        auto errors = localListener.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].target, "agent");
        EXPECT_EQ(errors[0].code, Agent::kAgentErrorNoRetryLeft);
        EXPECT_EQ(errors[0].details.at("status"), std::to_string(c.status));
    }
}

TEST_F(OperationTest, FirstRequestRecoversAfterOneBadReply) {
    server.Enqueue(Respond(500));
    server.Enqueue(Respond(201, "{\"response_uri\": \"/install/gamex\"}"));
    Run();
    // The retry happens inside the same run and, once it succeeds, leaves no error behind.
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(operation->phase, Agent::PHASE_POLL);
    EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(OperationTest, LaterPhasesKeepTheirPhaseAfterABadReply) {
    operation->phase = Agent::PHASE_POLL;
    operation->pollUri = "/install/gamex";
    server.Enqueue(Respond(500));
    Run();
    // Repeating at once is limited to the first request. A failed poll is sent once and dropped,
    // and the kept phase lets a later run poll again.
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(operation->phase, Agent::PHASE_POLL);
    EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(OperationTest, PeriodicMessagesStayQuietOnBadReplies) {
    Scoped<agenttest::RecordingMessage> game(new agenttest::RecordingMessage("/game/gamex"));
    server.Enqueue(Respond(500));
    server.Enqueue(Respond(200, "garbage"));
    manager.RunTarget(game.get());
    game->Reset();
    manager.RunTarget(game.get());
    // One request per run: neither the 500 nor the unreadable 200 is repeated or reported for a
    // message that is not an operation.
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(OperationTest, IntervalAndTriggerGoToItsOwnPolicy) {
    Scoped<Agent::Policy> policy = manager.GetPolicyHandler()->Get(operation->MakePolicyKey());
    ASSERT_TRUE(policy);
    operation->SetPolicyInterval(500);
    // Set in milliseconds, stored in microseconds: 500 becomes 500000.
    EXPECT_EQ(policy->intervalUs, 500000u);
    // Cleared first, so that the true seen below can only come from TriggerPolicy.
    policy->triggered = false;
    operation->TriggerPolicy();
    EXPECT_TRUE(policy->triggered);
    EXPECT_TRUE(operation->Finish());
    // Finishing sets the longest interval, 4294967295 ms. Times 1000 this no longer fits in 32
    // bits, so the field has to be wider.
    EXPECT_EQ(policy->intervalUs, 4294967295000ull);
    EXPECT_EQ(operation->phase, Agent::PHASE_FINISHED);
}

TEST_F(OperationTest, APhaseWithoutRequestSendsNothing) {
    operation->phase = Agent::PHASE_FAILED;
    Run();
    EXPECT_EQ(server.RequestCount(), 0u);
    // With no request for this phase, the run ends before the channel is asked to fill anything
    // in.
    EXPECT_EQ(channel->fills, 0);
}

}  // namespace
