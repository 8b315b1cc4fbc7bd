// The manager's policy thread: the opt-in request first after Start,
// commands in posting order from any thread, due policies, Stop during a
// request, exceptions that escape a command or a run, agent-only mode,
// events forwarded to listeners and readiness tracking.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/OperationMessage.h"
#include "agent/tests/RequestTestSupport.h"
#include "standins/httpserver/HttpServer.h"
#include "testsupport/TestSupport.h"

namespace {

using Agent::Scoped;
using agenttest::RecordingListener;
using agenttest::RecordingMessage;
using agenttest::TestChannel;
using kobstandin::HttpServer;
using kobstandin::Respond;
using kobtest::WaitFor;

// A manager whose games list policy targets a recording message.
class TestManager : public Agent::AgentManagerImpl {
public:
    explicit TestManager(const Scoped<Agent::RequestChannel>& channel) : AgentManagerImpl(channel) {}
    // Stop has to run here and not be left to the base class: while the policy thread lives it may
    // call the MakeGameListMessage override and use gameList, and both are gone once this
    // destructor has finished. Tests that already called Stop are fine, since a second call does
    // nothing.
    ~TestManager() override { Stop(); }
    Scoped<Agent::BaseMessage> MakeGameListMessage() override {
        // The manager receives its own reference to the same object, so a test can read the
        // message's counters while the policy is using it.
        gameList = new RecordingMessage("/game");
        return Scoped<Agent::BaseMessage>(gameList.get());
    }
    // Null until the manager asks for the message, which lets a test see that no games list was
    // ever set up.
    Scoped<RecordingMessage> gameList;
};

// Each test gets its own server, channel and manager, with the manager built but not started.
// Tests that need replies script the server before Start, because the thread sends the opt-in
// request straight away.
class AgentManagerTest : public ::testing::Test {
protected:
    // The manager gets a second reference to the channel; the fixture's own one is used to read
    // the shutdown count after Stop.
    AgentManagerTest()
        : channel(new TestChannel(server.Port())), manager(Scoped<Agent::RequestChannel>(channel.get())) {
        manager.AddListener(&listener);
    }

    // Called from commands on the policy thread and from server handlers, while the test thread
    // polls Order, so both lock the mutex.
    void Record(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex);
        order.push_back(what);
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // recording.
    std::vector<std::string> Order() {
        std::lock_guard<std::mutex> guard(mutex);
        return order;
    }

    // Declared first because the channel is built from its port. Members are destroyed in reverse
    // order, so the manager's destructor stops the thread while the listener, channel and server
    // still exist.
    HttpServer server;
    Scoped<TestChannel> channel;
    RecordingListener listener;
    TestManager manager;
    std::mutex mutex;
    std::vector<std::string> order;
};

TEST_F(AgentManagerTest, OptInRunsFirstThenTheGamesList) {
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "{}"); });
    manager.Start();
    // The two requests are the opt-in and the first run of the games list, which is due as soon as
    // the thread starts.
    ASSERT_TRUE(server.WaitForRequests(2, 5000));
    auto requests = server.Requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/agent");
    // The body is compared as exact text, so this also pins the writer's layout: a newline and tab
    // before the member, and spaces around the colon.
    EXPECT_EQ(requests[0].body, "{\n\t\"opt_in_feedback\" : true\n}");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/game");
    // A request counted by the server may not have had its reply handled by the manager yet, so
    // the flag is polled.
    ASSERT_TRUE(WaitFor([&] { return manager.IsBetaOptInAccepted(); }));
    // Once accepted, later calls send nothing, whatever their value.
    manager.SetBetaOptIn(false);
    manager.RefreshGameList();  // ran just now: nothing
    // A marker: commands run in posting order, so once this one has run, any command queued by the
    // two calls before it has run too, and the request count below is not taken too early.
    manager.PostCommand([this] { Record("after"); });
    ASSERT_TRUE(WaitFor([&] { return Order().size() == 1; }));
    manager.Stop();
    EXPECT_EQ(server.RequestCount(), 2u);
    // The shutdown goes through the channel, which counts it; that is why the server's count stays
    // at 2.
    EXPECT_EQ(channel->shutdowns, 1);
}

TEST_F(AgentManagerTest, FailedOptInIsLoggedAndSentAgainLater) {
    agenttest::CaptureSink log;
    // The queued reply answers the first request and the handler answers later ones. The HTTP
    // status is 200, so the failure has to be found from the error member in the body.
    server.Enqueue(Respond(200, "{\"error\": 2101}"));
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "{}"); });
    // Keeps the games list out, so the final count of 2 is the failed opt-in plus the repeated
    // one.
    manager.SetAgentOnlyMode(true);
    manager.Start();
    // A failed attempt leaves the accepted flag false, as it was before, so the log line is the
    // sign that the reply has been handled.
    ASSERT_TRUE(WaitFor([&] { return log.Count(crvn::log::kError, "Agent beta optin failed: 2101") == 1; }));
    EXPECT_FALSE(manager.IsBetaOptInAccepted());
    // The earlier failure left the opt-in open, so this call sends it again; after an accepted one
    // it would send nothing.
    manager.SetBetaOptIn(true);
    ASSERT_TRUE(WaitFor([&] { return manager.IsBetaOptInAccepted(); }));
    EXPECT_EQ(log.Count(crvn::log::kInfo, "Agent opted into beta successfully"), 1u);
    EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(AgentManagerTest, CommandsPostedBeforeStartRunInOrder) {
    // Requests are recorded in the same list as commands, which makes the order between the two
    // kinds visible.
    server.SetHandler([this](const kobstandin::RecordedRequest& r) {
        Record(r.method + " " + r.target);
        return Respond(200, "{}");
    });
    for (int i = 0; i < 5; ++i)
        manager.PostCommand([this, i] { Record("command " + std::to_string(i)); });
    manager.PostCommand(boost::function<void()>());  // an empty command is skipped
    manager.Start();
    // Seven entries are two requests and five commands; the empty command adds none.
    ASSERT_TRUE(WaitFor([&] { return Order().size() == 7; }));
    // The waiting commands are run after the opt-in and before the first due policy, so GET /game
    // comes last.
    EXPECT_EQ(Order(), (std::vector<std::string>{"POST /agent", "command 0", "command 1", "command 2", "command 3",
                                                 "command 4", "GET /game"}));
}

TEST_F(AgentManagerTest, CommandsFromTwoThreadsKeepTheirOrder) {
    manager.SetAgentOnlyMode(true);
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "{}"); });
    manager.Start();
    std::vector<int> seenA, seenB;  // touched only on the policy thread
    // Each posting thread fills its own vector, so the order within one thread can be checked
    // without fixing how the two threads interleave.
    auto post = [this](std::vector<int>* seen) {
        for (int i = 0; i < 200; ++i)
            manager.PostCommand([seen, i] { seen->push_back(i); });
    };
    std::thread a(post, &seenA);
    std::thread b(post, &seenB);
    a.join();
    b.join();
    std::atomic<bool> last{false};
    // Posted after both threads were joined, so it is behind all 400 commands, and its flag shows
    // that they have run.
    manager.PostCommand([&last] { last = true; });
    ASSERT_TRUE(WaitFor([&] { return last.load(); }));
    // Ends the policy thread before the vectors are read here, so those reads need no lock.
    manager.Stop();
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i)
        expected[i] = i;
    EXPECT_EQ(seenA, expected);
    EXPECT_EQ(seenB, expected);
}

TEST_F(AgentManagerTest, CommandOnThePolicyThreadRunsBeforeTheCallReturns) {
    manager.SetAgentOnlyMode(true);
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "{}"); });
    manager.Start();
    // -1 stands for "no callback yet"; the callback delivers 0 when the request succeeds.
    std::atomic<int> result{-1};
    std::atomic<bool> ranInline{false};
    manager.PostCommand([&] {
        EXPECT_TRUE(manager.IsPolicyThread());
        // Called on the policy thread, so the request is carried out within the call and not
        // queued behind the running command.
        manager.SendSimpleRequest("/agent/ping", "", [&](int code) { result = code; });
        // Read before this command returns. Had the request been queued, result would still be -1
        // here and ranInline would stay false.
        ranInline = result.load() == 0;
    });
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }));
    EXPECT_TRUE(ranInline.load());
    EXPECT_FALSE(manager.IsPolicyThread());
}

TEST_F(AgentManagerTest, CommandPostedDuringALongRequestRunsRightAfterThatPass) {
    kobstandin::ScriptedResponse slow = Respond(200, "{}");
    // Keeps the games list request open for 200 ms, long enough to post a command while the thread
    // is busy with it.
    slow.delayMs = 200;
    server.Enqueue(Respond(200, "{}"));  // the opt-in
    server.Enqueue(slow);                // the games list, which then waits 300000 ms
    manager.Start();
    // The second request has reached the server, so the command below is posted in the middle of
    // that run.
    ASSERT_TRUE(server.WaitForRequests(2, 5000));
    manager.PostCommand([this] { Record("posted"); });
    // The command must be picked up when the pass ends; if the thread first slept until the next
    // due policy, this wait would run out.
    ASSERT_TRUE(WaitFor([&] { return Order().size() == 1; }));
    // One response had been handled by then: the command did not interrupt the run and did not
    // wait for another.
    EXPECT_EQ(manager.gameList->responses.load(), 1);
}

TEST_F(AgentManagerTest, StopDuringARequest) {
    manager.SetAgentOnlyMode(true);
    server.Enqueue(Respond(200, "{}"));  // the opt-in
    kobstandin::ScriptedResponse slow = Respond(200, "{}");
    slow.delayMs = 300;
    server.Enqueue(slow);
    manager.Start();
    // The first queued reply must have gone to the opt-in before the next request is made, so that
    // /slow gets the delayed one.
    ASSERT_TRUE(WaitFor([&] { return manager.IsBetaOptInAccepted(); }));
    std::atomic<bool> called{false};
    manager.SendSimpleRequest("/slow", "", [&](int) { called = true; });
    // The server has the request but holds its reply for 300 ms, so Stop is called while the
    // policy thread is still waiting.
    ASSERT_TRUE(server.WaitForRequests(2, 5000));
    manager.Stop();  // returns after the thread ended and the Agent was shut down
    // A request cut short by Stop does not deliver its callback. The callback refers to a local
    // variable, so a call after Stop had returned would be an error of its own.
    EXPECT_FALSE(called.load());
    EXPECT_EQ(channel->shutdowns, 1);
    manager.Stop();  // a second Stop finds nothing to do
    EXPECT_EQ(channel->shutdowns, 1);
}

TEST_F(AgentManagerTest, WithoutStartOnlyTheShutdownIsSent) {
    // Stop shuts the Agent down through the channel even when no policy thread was ever started,
    // and sends no other request.
    manager.Stop();
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(channel->shutdowns, 1);
    manager.Start();  // no restart after Stop
    // That nothing happens can only be checked for a limited time: no request within 100 ms counts
    // as no restart.
    EXPECT_FALSE(WaitFor([&] { return server.RequestCount() > 0; }, std::chrono::milliseconds(100)));
}

// Throws from its request builder, as a fault in a message would.
class ThrowingMessage : public RecordingMessage {
public:
    void BuildRequest(Agent::Request&) override { throw std::runtime_error("broken message"); }
};

TEST_F(AgentManagerTest, ExceptionsFromCommandsAndRunsAreLoggedAndTheThreadGoesOn) {
    agenttest::CaptureSink log;
    manager.SetAgentOnlyMode(true);
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "{}"); });
    Scoped<ThrowingMessage> broken(new ThrowingMessage);
    // The interval is long compared with the test, so the broken policy comes due once and its
    // error is logged once.
    Scoped<Agent::Policy> policy(new Agent::Policy(Scoped<Agent::BaseMessage>(broken.get()), 100000));
    // The handler shares the policy with the test, which keeps its own reference to look at the
    // flags after the run.
    manager.GetPolicyHandler()->Add(Agent::PolicyKey("broken"), policy);
    manager.PostCommand([] { throw std::runtime_error("broken command"); });
    // An int is not a std::exception and has no what() text, so it is the one logged as "unknown
    // exception".
    manager.PostCommand([] { throw 42; });
    manager.PostCommand([this] { Record("next command"); });
    manager.Start();
    ASSERT_TRUE(WaitFor([&] { return Order().size() == 1; }));
    // The thread still serves requests.
    std::atomic<int> result{-1};
    manager.SendSimpleRequest("/agent", "", [&](int code) { result = code; });
    ASSERT_TRUE(WaitFor([&] { return result.load() == 0; }));
    // The policy and message fields read below are written on the policy thread, so the thread is
    // ended first.
    manager.Stop();
    EXPECT_EQ(log.Count(crvn::log::kError, "broken command"), 1u);
    EXPECT_EQ(log.Count(crvn::log::kError, "unknown exception"), 1u);
    EXPECT_EQ(log.Count(crvn::log::kError, "broken message"), 1u);
    // The failed run still ended with OnRun: idle and reset.
    EXPECT_FALSE(policy->running);
    EXPECT_FALSE(policy->triggered);
    EXPECT_EQ(broken->state, Agent::MESSAGE_INITIAL);
}

TEST_F(AgentManagerTest, AgentOnlyModeAddsNoGamesList) {
    manager.SetAgentOnlyMode(true);
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "{}"); });
    manager.Start();
    ASSERT_TRUE(WaitFor([&] { return manager.IsBetaOptInAccepted(); }));
    manager.RefreshGameList();
    std::atomic<bool> done{false};
    // Runs after anything the refresh may have queued, so the checks below see its final effect.
    manager.PostCommand([&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    // Still null, so the manager did not even ask for the games list message.
    EXPECT_FALSE(manager.gameList);
    EXPECT_FALSE(manager.GetPolicyHandler()->Get(Agent::PolicyKey(Agent::kGamesListPolicy)));
    // The single request is the opt-in, which is sent in this mode as well.
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(AgentManagerTest, RefreshGameListTriggersUnlessRecent) {
    server.SetHandler([](const kobstandin::RecordedRequest&) { return Respond(200, "{}"); });
    manager.Start();
    ASSERT_TRUE(server.WaitForRequests(2, 5000));
    // Waits for the reply to be handled and not just for the request to arrive; the policy's run
    // has to be over before a refresh can count as a new one.
    ASSERT_TRUE(WaitFor([&] { return manager.gameList->responses == 1; }));
    // Lets the last run become old enough that the refresh is not dropped as too recent. In the
    // first test the refresh follows the run at once and sends nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    manager.RefreshGameList();
    ASSERT_TRUE(server.WaitForRequests(3, 5000));
    EXPECT_EQ(server.Requests()[2].target, "/game");
}

TEST(AgentManagerLifetimeTest, OperationsGoWithTheManager) {
    // The operation holds the handler that holds its policy and message.
    Scoped<agenttest::TestOperation> operation(new agenttest::TestOperation);
    {
        // The port is a filler, because this manager is never started.
        Scoped<TestChannel> channel(new TestChannel(1));
        Agent::AgentManagerImpl manager{Scoped<Agent::RequestChannel>(channel.get())};
        operation->SetPolicyHandler(manager.GetPolicyHandler());
        // Closes a ring of references: the handler holds the policy, the policy the message, the
        // message the operation, and the operation the handler. Counting alone would never free
        // it, so the ring has to be broken when the manager goes.
        Scoped<Agent::BaseMessage> message(new Agent::OperationMessage(Scoped<Agent::Operation>(operation.get())));
        manager.GetPolicyHandler()->Add(operation->MakePolicyKey(),
                                        Scoped<Agent::Policy>(new Agent::Policy(message, 500)));
        // Setting the same handler again must not leave an extra reference behind; a leaked one
        // would keep the handler, and through it the operation, alive.
        operation->SetPolicyHandler(manager.GetPolicyHandler());
        // More than one reference: the test's own and at least the one held through the message.
        EXPECT_GT(operation->GetRefCount(), 1);
    }
    // Just the test's reference is left, so the handler let go of its policy and message when the
    // manager was destroyed.
    EXPECT_EQ(operation->GetRefCount(), 1);
}

TEST_F(AgentManagerTest, GamesAreKeptByCaseFoldedUid) {
    EXPECT_FALSE(manager.FindGameResource("GameX"));
    EXPECT_FALSE(manager.FindGameResource("gamex"));  // Find makes nothing
    Scoped<Agent::GameResource> game = manager.GetGameResource("GameX");
    ASSERT_TRUE(game);
    // Compares pointers: a different spelling must lead to the same object, not to an equal second
    // one.
    EXPECT_EQ(manager.GetGameResource("gamex").get(), game.get());
    EXPECT_EQ(manager.FindGameResource("GAMEX").get(), game.get());
    // Lookup ignores case, but the game keeps the spelling it was first asked for, and its default
    // path is built from that.
    EXPECT_EQ(game->GetStatusPath(), "/game/GameX");
    EXPECT_TRUE(manager.SetGameStatusPath("gamex", "/game/gamex/v2"));
    // The result tells whether the path changed: true when /game/GameX was replaced, false when
    // the same path is set again.
    EXPECT_FALSE(manager.SetGameStatusPath("gamex", "/game/gamex/v2"));
    EXPECT_EQ(game->GetGameDataKey().name, "game data GameX");
}

TEST_F(AgentManagerTest, OperationsOfAGameOnePerTypeWithTheirOwnPolicy) {
    manager.SetAgentOnlyMode(true);  // no version check of its own
    Scoped<Agent::GameResource> game = manager.GetGameResource("gamex");
    Scoped<Agent::Operation> install(new agenttest::TestOperation("gamex", true, Agent::OP_UPDATE, true));
    // With no operation of this type yet, the one passed in is taken and returned.
    EXPECT_EQ(game->AddOperation(install).get(), install.get());
    Scoped<Agent::Operation> second(new agenttest::TestOperation("gamex", true, Agent::OP_UPDATE, true));
    // When the type is taken, the operation already there is returned, so callers must go on with
    // the result and not with what they passed in.
    EXPECT_EQ(game->AddOperation(second).get(), install.get());  // one per type
    EXPECT_EQ(game->FindOperation(Agent::OP_UPDATE).get(), install.get());
    EXPECT_FALSE(game->FindOperation(Agent::OP_VERSION));
    // Found under the operation's own key, so AddOperation also registered a policy for it.
    Scoped<Agent::Policy> policy = manager.GetPolicyHandler()->Get(install->MakePolicyKey());
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->triggered);  // due at once
    // The interval is held in microseconds: 4294967295000 is 4294967295 ms, the largest 32-bit
    // value, or about 49 days. In practice the policy therefore runs when it is triggered, not by
    // the clock.
    EXPECT_EQ(policy->intervalUs, 4294967295000ull);
    EXPECT_EQ(install->policyHandler.get(), manager.GetPolicyHandler().get());
}

TEST_F(AgentManagerTest, CancelsSpareTheDesktopApplication) {
    manager.SetAgentOnlyMode(true);  // only the operations added here
    // The last argument says whether the operation is to survive CancelAllGames. The operation is
    // returned so that the test can watch its phase.
    auto add = [this](const std::string& uid, Agent::AgentOpType type, bool kept) {
        Scoped<Agent::Operation> op(new agenttest::TestOperation(uid, true, type, kept));
        manager.GetGameResource(uid)->AddOperation(op);
        return op;
    };
    Scoped<Agent::Operation> gameInstall = add("gamex", Agent::OP_UPDATE, true);
    Scoped<Agent::Operation> gameBackfill = add("gamex", Agent::OP_BACKFILL, false);
    Scoped<Agent::Operation> gameVersion = add("gamex", Agent::OP_VERSION, false);
    Scoped<Agent::Operation> clientBackfill = add("corvane", Agent::OP_BACKFILL, false);
    Scoped<Agent::Operation> otherBackfill = add("gamey", Agent::OP_BACKFILL, false);

    // The manager is not started in this test, so the calls change the phases on this thread and
    // the results can be checked directly.
    manager.CancelBackgroundDownloads(Agent::OP_VERSION);  // not a type that stops downloads
    EXPECT_EQ(gameBackfill->phase, Agent::PHASE_INITIAL);
    manager.CancelBackgroundDownloads(Agent::OP_EXECUTE);
    EXPECT_EQ(gameBackfill->phase, Agent::PHASE_CANCEL);
    EXPECT_EQ(otherBackfill->phase, Agent::PHASE_CANCEL);
    // It has the same type as the two that were cancelled; it is spared because its uid is the
    // client product's.
    EXPECT_EQ(clientBackfill->phase, Agent::PHASE_INITIAL);
    // A version check is not a background download, so starting a game leaves it alone.
    EXPECT_EQ(gameVersion->phase, Agent::PHASE_INITIAL);

    manager.CancelAllGames();
    // Cancelling all games does reach the version check that the narrower call left running.
    EXPECT_EQ(gameVersion->phase, Agent::PHASE_CANCEL);
    EXPECT_EQ(gameInstall->phase, Agent::PHASE_INITIAL);  // kept by cancel-all
    EXPECT_EQ(clientBackfill->phase, Agent::PHASE_INITIAL);
}

// Listener that keeps the order of a few callbacks.
class OrderListener : public Agent::AgentListener {
public:
    void OnGameList(const std::vector<std::string>& uids) override {
        calls.push_back("list " + std::to_string(uids.size()));
    }
    void OnGamesReady() override { calls.push_back("ready"); }
    void OnInstallComplete(const std::string& uid, bool) override { calls.push_back("complete " + uid); }
    void OnClientUpdated(const std::string& uid, const std::string& version) override {
        calls.push_back("client " + uid + " " + version);
    }
    void OnInstallFailed(const std::string& uid, bool newInstall) override {
        // The suffix makes a failed first install distinguishable from a failed update in the
        // recorded text.
        calls.push_back("failed " + uid + (newInstall ? " new" : ""));
    }
    void OnPlayable(const std::string& uid) override { calls.push_back("playable " + uid); }
    void OnInstallProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>&) override {
        calls.push_back("progress " + uid);
    }
    void OnBackgroundDownloadProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>&) override {
        calls.push_back("background " + uid);
    }
    // Filled without a lock, because the tests raise the events on their own thread with the
    // manager not started.
    std::vector<std::string> calls;
};

TEST_F(AgentManagerTest, EventsAreFilteredAndForwardedInRegistrationOrder) {
    OrderListener first, second;
    manager.RemoveListener(&listener);
    manager.AddListener(&first);
    manager.AddListener(&second);
    Agent::AgentEvents& events = manager;
    // A completed install of the client product reaches listeners as OnClientUpdated with its
    // version, not as OnInstallComplete.
    events.OnInstallComplete("corvane", "1.2", true);
    // Dropped: "client" yields neither an update nor a completion. The update agent's uid on the
    // next call is passed on as an ordinary completion.
    events.OnInstallComplete("client", "1.2", true);
    events.OnInstallComplete("kobrinth_update_agent", "1.2", false);
    // A failed update of the client product is held back; the next call, a failed new install, is
    // forwarded.
    events.OnInstallFailed("corvane", false);
    events.OnInstallFailed("corvane", true);
    events.OnPlayable("client");
    events.OnPlayable("gamex");
    Scoped<Agent::InstallProgressInfo> progress(new Agent::InstallProgressInfo);
    // The last argument picks the callback: true goes to the background download progress, false
    // to the install progress.
    events.OnInstallProgress("gamex", progress, true);
    events.OnInstallProgress("gamex", progress, false);
    // Nine events went in and six come out; the completion and playable events of "client" and the
    // client product's failed update are the three held back.
    std::vector<std::string> expected{"client corvane 1.2", "complete kobrinth_update_agent",
                                      "failed corvane new", "playable gamex",
                                      "background gamex",   "progress gamex"};
    EXPECT_EQ(first.calls, expected);
    EXPECT_EQ(second.calls, expected);
}

TEST_F(AgentManagerTest, GamesReadyOnceAfterEveryListedGame) {
    OrderListener order;
    manager.AddListener(&order);
    Agent::AgentEvents& events = manager;
    events.OnGameReady("gameb");  // ready before the first list: stays ready
    // The client products are not waited for and gameb is already ready, so gamea is the one game
    // still missing.
    events.OnGameList({"corvane", "client", "gamea", "gameb"});
    EXPECT_EQ(order.calls, (std::vector<std::string>{"list 4"}));
    events.OnGameReady("gamea");
    EXPECT_EQ(order.calls, (std::vector<std::string>{"list 4", "ready"}));
    // Readiness is announced once per manager: a later list with a new game that becomes ready
    // does not raise it again.
    events.OnGameList({"gamec"});
    events.OnGameReady("gamec");
    EXPECT_EQ(listener.gamesReady, 1);
}

TEST_F(AgentManagerTest, AListOfOnlyTheClientProductsIsReadyAtOnce) {
    OrderListener order;
    manager.AddListener(&order);
    // Nothing in this list has to be waited for, so "ready" follows the list within the same call.
    static_cast<Agent::AgentEvents&>(manager).OnGameList({"corvane", "client"});
    EXPECT_EQ(order.calls, (std::vector<std::string>{"list 2", "ready"}));
}

}  // namespace
