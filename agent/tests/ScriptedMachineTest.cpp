// The request machine on an injected clock and pauses, driven pass by pass
// on the test's own thread (RunPass) over a scripted channel: no socket, no
// sleep, no policy thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/SimpleMessage.h"
#include "agent/tests/RequestTestSupport.h"
#include "agent/tests/ScriptedChannel.h"

namespace {

using Agent::Scoped;
using agenttest::RecordingListener;
using agenttest::ScriptedAnswer;
using agenttest::ScriptedChannel;

uint64_t g_nowUs = 1000000;
std::vector<uint32_t> g_pauses;
uint64_t Clock() {
    return g_nowUs;
}
void RecordPause(uint32_t ms) {
    g_pauses.push_back(ms);
}

class ScriptedMachineTest : public ::testing::Test {
protected:
    ScriptedMachineTest()
        : channel(new ScriptedChannel), manager(Scoped<Agent::RequestChannel>(channel.get()), &Clock, &RecordPause) {
        g_pauses.clear();
        manager.AddListener(&listener);
    }

    Scoped<ScriptedChannel> channel;
    RecordingListener listener;
    Agent::AgentManagerImpl manager;
};

TEST_F(ScriptedMachineTest, PausesBetweenReprobesGoThroughTheInjectedPause) {
    // Nothing answers: five sends, a re-probe after each of the first four,
    // the first at once and the others after a pause, then one error.
    int result = -1;
    Scoped<Agent::BaseMessage> message(
        new Agent::SimpleMessage("/agent", "GET", "", [&result](int code) { result = code; }));
    manager.RunTarget(message.get());
    EXPECT_EQ(channel->sends, Agent::kMaxTransportToggles + 1);
    EXPECT_EQ(channel->invalidates, Agent::kMaxTransportToggles);
    EXPECT_EQ(g_pauses, std::vector<uint32_t>(Agent::kMaxTransportToggles - 1, Agent::kReprobePauseMs));
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].code, Agent::kAgentErrorNotStarted);
}

TEST_F(ScriptedMachineTest, ResendsAfterABadReplyGoThroughTheInjectedPause) {
    manager.SetAgentOnlyMode(true);                // the game gets no status or version policy
    channel->Answer("POST", "/agent", 200, "{}");  // the opt-in the constructor posted
    channel->Answer("POST", "/createshortcut", 500, "{}");
    channel->Answer("POST", "/createshortcut", 200, "not json");
    channel->Answer("POST", "/createshortcut", 200, "{}");
    manager.CreateShortcut("gamex", "Game X");
    manager.RunPass();
    EXPECT_EQ(channel->sends, 4);
    EXPECT_EQ(g_pauses, std::vector<uint32_t>(Agent::kMaxBadReplyRetries, Agent::kReprobePauseMs));
    EXPECT_TRUE(listener.Errors().empty());
}

TEST_F(ScriptedMachineTest, RunPassRunsPostedCommandsAndDuePoliciesOnTheCallingThread) {
    std::vector<std::string> sent;
    channel->onSend = [&](const Agent::Request& request) { sent.push_back(request.method + " " + request.path); };
    channel->Answer("POST", "/agent", 200, "{}");  // the opt-in the constructor posted
    channel->Answer("POST", "/version", 200, "{\"response_uri\": \"/version/gamex\"}");
    manager.RefreshVersion("gamex");  // from a thread that is not the policy thread: posted
    EXPECT_FALSE(manager.IsPolicyThread());
    EXPECT_TRUE(sent.empty());
    manager.RunPass();
    EXPECT_FALSE(manager.IsPolicyThread());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "POST /agent");
    EXPECT_TRUE(manager.IsBetaOptInAccepted());
    // The game's status and version policies were due at once.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "GET /game/gamex"), sent.end());
    // Nothing more is due until the clock moves.
    const size_t before = sent.size();
    manager.RunPass();
    EXPECT_EQ(sent.size(), before);
    g_nowUs += uint64_t(Agent::kGameDataIntervalMs + 1) * 1000;
    manager.RunPass();
    EXPECT_NE(std::find(sent.begin() + before, sent.end(), "GET /game/gamex"), sent.end());
}

TEST_F(ScriptedMachineTest, ALaunchFailureBecomesTheAgentError) {
    ScriptedAnswer answer;
    answer.kind = ScriptedAnswer::kLaunchFailure;
    channel->answers.push_back(answer);
    int result = -1;
    Scoped<Agent::BaseMessage> message(
        new Agent::SimpleMessage("/agent", "GET", "", [&result](int code) { result = code; }));
    manager.RunTarget(message.get());
    EXPECT_EQ(channel->sends, 1);
    auto errors = listener.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "agent");
    EXPECT_EQ(errors[0].details["filename"], ScriptedChannel::kLaunchPath);
}

}  // namespace
