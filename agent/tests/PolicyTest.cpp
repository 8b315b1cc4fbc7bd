// Policy timing against an injected clock: the interval floor, due and not
// yet due, triggers, interval changes, runs and their order.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "agent/BaseMessage.h"
#include "agent/Policy.h"
#include "agent/PolicyHandler.h"
#include "agent/PolicyKey.h"
#include "agent/Scoped.h"
#include "core/Lock.h"

namespace {

using Agent::Policy;
using Agent::PolicyHandler;
using Agent::PolicyKey;
using Agent::Scoped;

std::atomic<uint64_t> g_nowUs{0};
uint64_t TestClock() {
    return g_nowUs.load();
}
void AdvanceMs(uint64_t ms) {
    g_nowUs += ms * 1000u;
}

class CountingMessage : public Agent::BaseMessage {
public:
    void Notify(Agent::AgentEvents&) override {}
    void Reset() override {
        ++resets;
        BaseMessage::Reset();
    }
    int resets = 0;
};

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_nowUs = 1000ull * 1000 * 1000;  // 1000 s after the clock's start
        handler = new PolicyHandler(&TestClock);
    }

    Scoped<Policy> AddPolicy(const char* name, uint32_t ms) {
        Scoped<Policy> policy(new Policy(Scoped<Agent::BaseMessage>(new CountingMessage), ms, &TestClock));
        handler->Add(PolicyKey(name), policy);
        return policy;
    }

    // Collects, then ends every collected run at the current time.
    std::vector<Scoped<Policy>> Pass() {
        std::vector<Scoped<Policy>> due;
        handler->CollectDue(due);
        std::stable_sort(due.begin(), due.end(), &Policy::DueBefore);
        for (auto& policy : due)
            handler->OnRun(policy);
        return due;
    }

    bool WakeSet() { return Kobrinth::Lock::EventWaitTimeout(0, &handler->WakeEvent()) != nullptr; }

    Scoped<PolicyHandler> handler;
};

TEST_F(PolicyTest, IntervalIsNeverBelow100Ms) {
    struct Case {
        uint32_t givenMs;
        uint64_t expectedUs;
    } cases[] = {{0, 100000},   {50, 100000},      {100, 100000},
                 {101, 101000}, {60000, 60000000}, {4294967295u, 4294967295000ull}};
    for (const Case& c : cases) {
        Policy policy(Scoped<Agent::BaseMessage>(), c.givenMs, &TestClock);
        EXPECT_EQ(policy.intervalUs, c.expectedUs) << c.givenMs;
        EXPECT_TRUE(policy.triggered);
        EXPECT_FALSE(policy.running);
        EXPECT_EQ(policy.lastRunUs, g_nowUs.load());
    }
    Policy defaulted(Scoped<Agent::BaseMessage>(), &TestClock);
    EXPECT_EQ(defaulted.intervalUs, 100000u);

    AddPolicy("p", 1000);
    handler->SetInterval(PolicyKey("p"), 4294967295u);
    EXPECT_EQ(handler->Get(PolicyKey("p"))->intervalUs, 4294967295000ull);
    handler->SetInterval(PolicyKey("p"), 20);
    EXPECT_EQ(handler->Get(PolicyKey("p"))->intervalUs, 100000u);
}

TEST_F(PolicyTest, DueStrictlyAfterTheInterval) {
    Scoped<Policy> policy = AddPolicy("game data x", 60000);
    ASSERT_EQ(Pass().size(), 1u);  // a new policy is due at once
    EXPECT_EQ(static_cast<CountingMessage*>(policy->target.get())->resets, 1);

    AdvanceMs(59999);
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(handler->NextWaitMs(), 1u);

    AdvanceMs(1);  // exactly the interval: not yet due, nothing left to wait
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(handler->NextWaitMs(), 0u);

    AdvanceMs(1);
    EXPECT_EQ(Pass().size(), 1u);
    // For a policy collected in this pass the wait is its full interval.
    EXPECT_EQ(handler->NextWaitMs(), 60000u);
}

TEST_F(PolicyTest, NoPolicyMeansNoTimedWake) {
    std::vector<Scoped<Policy>> due;
    handler->Find(PolicyKey("empty slot"));  // an empty slot does not count
    handler->CollectDue(due);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(handler->NextWaitMs(), 4294967295u);
}

TEST_F(PolicyTest, TriggerUnlessRecent) {
    AddPolicy("games list policy", 300000);
    Pass();
    WakeSet();  // drain the signal of Add

    AdvanceMs(100);
    EXPECT_FALSE(handler->TriggerUnlessRecent(PolicyKey("games list policy"), 100));
    EXPECT_FALSE(WakeSet());
    EXPECT_TRUE(Pass().empty());

    AdvanceMs(1);
    EXPECT_TRUE(handler->TriggerUnlessRecent(PolicyKey("games list policy"), 100));
    EXPECT_TRUE(WakeSet());
    EXPECT_EQ(Pass().size(), 1u);

    // A running policy is never made due by it.
    AdvanceMs(1000);
    std::vector<Scoped<Policy>> due;
    AddPolicy("other", 100);
    Scoped<Policy> p = handler->Get(PolicyKey("other"));
    handler->CollectDue(due);
    ASSERT_TRUE(p->running);
    EXPECT_TRUE(p->TriggerUnlessRecent(0));
    // And a missing name changes nothing.
    EXPECT_FALSE(handler->TriggerUnlessRecent(PolicyKey("no such policy"), 100));
}

TEST_F(PolicyTest, ShorterIntervalMakesDueAndWakes) {
    Scoped<Policy> policy = AddPolicy("corvane Update", 4294967295u);
    Pass();
    WakeSet();
    AdvanceMs(10000);
    handler->SetInterval(PolicyKey("corvane Update"), 500);
    EXPECT_TRUE(policy->triggered);
    EXPECT_TRUE(WakeSet());
    EXPECT_EQ(Pass().size(), 1u);
}

TEST_F(PolicyTest, ShorterIntervalWithinTheRunDoesNotMakeDue) {
    Scoped<Policy> policy = AddPolicy("corvane Update", 4294967295u);
    Pass();
    AdvanceMs(10000);
    policy->MakeDue();
    std::vector<Scoped<Policy>> due;
    handler->CollectDue(due);
    ASSERT_EQ(due.size(), 1u);
    // The reply handler of the running policy shortens its interval.
    handler->SetInterval(PolicyKey("corvane Update"), 500);
    handler->OnRun(policy);
    EXPECT_FALSE(policy->triggered);
    AdvanceMs(500);
    EXPECT_TRUE(Pass().empty());
    AdvanceMs(1);
    EXPECT_EQ(Pass().size(), 1u);
}

TEST_F(PolicyTest, ShorterIntervalAfterARecentRunOnlyWakes) {
    Scoped<Policy> policy = AddPolicy("games list policy", 300000);
    Pass();
    WakeSet();
    AdvanceMs(200);
    std::vector<Scoped<Policy>> due;
    handler->CollectDue(due);  // the thread now sleeps about 300 s
    ASSERT_TRUE(due.empty());
    handler->SetInterval(PolicyKey("games list policy"), 500);
    EXPECT_FALSE(policy->triggered);
    EXPECT_TRUE(WakeSet());
    handler->CollectDue(due);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(handler->NextWaitMs(), 300u);
}

TEST_F(PolicyTest, TriggerDuringItsOwnRunIsUndoneByOnRun) {
    Scoped<Policy> policy = AddPolicy("corvane Version", 3600000);
    std::vector<Scoped<Policy>> due;
    handler->CollectDue(due);
    ASSERT_EQ(due.size(), 1u);
    WakeSet();
    handler->TriggerNow(PolicyKey("corvane Version"));  // from its own reply handler
    EXPECT_TRUE(WakeSet());
    handler->OnRun(policy);
    AdvanceMs(1);
    EXPECT_TRUE(Pass().empty());
    // Made due again later, it runs.
    handler->TriggerNow(PolicyKey("corvane Version"));
    EXPECT_EQ(Pass().size(), 1u);
}

TEST_F(PolicyTest, DuePoliciesRunInOrderOfDueTime) {
    Scoped<Policy> slow = AddPolicy("a slow one", 1000);
    Scoped<Policy> fast = AddPolicy("b fast one", 200);
    Pass();
    AdvanceMs(5000);
    // Both overdue: "b" fell due at +200 ms, "a" at +1000 ms.
    std::vector<Scoped<Policy>> order = Pass();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].get(), fast.get());
    EXPECT_EQ(order[1].get(), slow.get());

    // A policy made due now runs before one added a moment ago, whose due
    // time is its creation plus its interval.
    AdvanceMs(10);
    Scoped<Policy> added = AddPolicy("c added", 100);
    AdvanceMs(1);
    handler->TriggerNow(PolicyKey("a slow one"));
    order = Pass();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].get(), slow.get());
    EXPECT_EQ(order[1].get(), added.get());
}

TEST_F(PolicyTest, MakeDueEarlyInTheClocksLife) {
    g_nowUs = 50000;  // 50 ms: less than the interval
    Scoped<Policy> policy(new Policy(Scoped<Agent::BaseMessage>(), 1000, &TestClock));
    policy->triggered = false;
    policy->MakeDue();
    EXPECT_EQ(policy->lastRunUs, 0u);
    EXPECT_TRUE(policy->triggered);
}

TEST_F(PolicyTest, AddReplacesAndDropsTheOldPolicy) {
    Scoped<Policy> first = AddPolicy("games list policy", 300000);
    Scoped<Policy> second = AddPolicy("GAMES LIST POLICY", 300000);  // the same key
    EXPECT_EQ(handler->Get(PolicyKey("games list policy")).get(), second.get());
    EXPECT_EQ(first->GetRefCount(), 1);
    handler->Remove(PolicyKey("games list policy"));
    EXPECT_FALSE(handler->Get(PolicyKey("games list policy")));
}

}  // namespace
