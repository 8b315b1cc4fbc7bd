// The manager's commands: a command issued on the policy thread runs before
// the call returns (SetLocalRequestInfo excepted), exclusive and
// non-exclusive updates over several games, the register-instructions text
// and the requests the commands lead to, install contexts, the Agent-update
// operation, the beta opt-in and the Agent record getters.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentUpdateOperation.h"
#include "agent/BackfillOperation.h"
#include "agent/CreateShortcutOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/InstallOperation.h"
#include "agent/JsonTryGet.h"
#include "agent/RegisterOperation.h"
#include "agent/VersionOperation.h"
#include "agent/tests/GameTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using Agent::Scoped;
using gametest::GameManager;
using gametest::ReadObject;
using kobstandin::RecordedRequest;
using kobstandin::Respond;
using kobtest::WaitFor;

// Fixture for a manager with its own policy thread, talking to a local HTTP server. Tests either
// issue commands from the test thread, which queues them, or inside OnPolicyThread, where they run
// at once, and then look at the game resources or at the requests the server recorded. Game state
// is read on the policy thread while that thread runs, because it works on the same objects.
class ManagerCommandsTest : public ::testing::Test {
protected:
    // The channel needs the server's port, and the manager needs the channel, so the order in
    // which the members are declared below matters. The handler is installed before Start, so the
    // first request already gets an answer.
    ManagerCommandsTest()
        : channel(new agenttest::TestChannel(server.Port())), manager(Scoped<Agent::RequestChannel>(channel)) {
        // Every request is answered; products are unknown to the Agent.
        server.SetHandler([](const RecordedRequest& r) {
            // The prefix includes the second slash: "/game/gamex" matches while "/gamesession"
            // does not. Only GET is refused, so a DELETE of "/game/gamex" still gets 200.
            if (r.method == "GET" && r.target.rfind("/game/", 0) == 0)
                return Respond(404, "{}");
            // These replies also answer the opt-in that Start waits for, so a handler without this
            // fallback would leave Start waiting until its timeout.
            return Respond(200, "{}");
        });
    }
    // Ends the policy thread while the members are still alive, since a destructor's body runs
    // before its members are destroyed. Some tests never start the manager and one has already
    // stopped it, so Stop has to accept both cases.
    ~ManagerCommandsTest() override { manager.Stop(); }

    // The mode is set before the thread starts. Waiting for the accepted opt-in means that its
    // request has already been made when a test goes on, which the count of POST /agent in
    // OptInAfterSuccessSendsNothing relies on. A failed ASSERT here leaves only this helper, not
    // the calling test.
    void Start(bool agentOnly = true) {
        manager.SetAgentOnlyMode(agentOnly);
        manager.Start();
        ASSERT_TRUE(WaitFor([&] { return manager.IsBetaOptInAccepted(); }));
    }
    // Runs `body` on the policy thread and waits (bounded) for its end.
    void OnPolicyThread(const std::function<void()>& body) {
        // Atomic because two threads use it. It is set after `body`, so whatever the body wrote
        // can be read by the caller once the wait succeeds. An ASSERT failing inside `body`
        // returns from the body alone, so the flag is still set and the caller goes on.
        std::atomic<bool> done{false};
        manager.PostCommand([&] {
            body();
            done = true;
        });
        if (!WaitFor([&] { return done.load(); })) {
            manager.Stop();  // joins the thread: the command can no longer run on a dead frame
            FAIL() << "the policy thread did not run the command in time";
        }
    }
    // Polls `condition` on the policy thread (bounded).
    bool WaitOnPolicyThread(const std::function<bool()>& condition) {
        // Each poll is a command of its own, so the thread can do other work between two polls.
        // `result` can be a plain bool because OnPolicyThread returns only after the command has
        // ended or the thread was stopped; in the second case it stays false unless the condition
        // was met.
        return WaitFor([&] {
            bool result = false;
            OnPolicyThread([&] { result = condition(); });
            return result;
        });
    }
    // The recorded requests of that method and path.
    std::vector<RecordedRequest> Sent(const std::string& method, const std::string& path) {
        // Targets are compared whole, with escapes and query included, so "/game/game%20x" must be
        // spelled that way. The order of recording is kept: index 0 is the earliest match.
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& r : server.Requests())
            if (r.method == method && r.target == path)
                out.push_back(r);
        return out;
    }
    // `count` is a minimum and further requests do not fail the wait. A test that needs an exact
    // number checks the size of Sent afterwards.
    bool WaitForSent(const std::string& method, const std::string& path, size_t count = 1) {
        return WaitFor([&] { return Sent(method, path).size() >= count; });
    }
    template <typename T>
    Scoped<T> Find(const std::string& uid, Agent::AgentOpType type) {
        // The lookup does not create the game, so an empty result tells that no command has
        // touched that uid. A missing operation, or one of another class than T, also gives an
        // empty result, because dynamic_cast yields null for both.
        Scoped<Agent::GameResource> game = manager.FindGameResource(uid);
        if (!game)
            return Scoped<T>();
        return Scoped<T>(dynamic_cast<T*>(game->FindOperation(type).get()));
    }

    // Declared in the order of dependence and destroyed in reverse: the manager goes first, then
    // the channel it uses, then the server behind that.
    kobstandin::HttpServer server;
    Scoped<agenttest::TestChannel> channel;
    GameManager manager;
};

// Nearly every command gets a uid of its own, so an operation that is found can only come from the
// call just above it. All checks sit in the same command as the calls, which leaves the thread no
// chance to run anything in between.
TEST_F(ManagerCommandsTest, CommandOnThePolicyThreadRunsBeforeTheCallReturns) {
    Start();
    OnPolicyThread([&] {
        manager.UpdateGame("gamea", false);
        EXPECT_TRUE(Find<Agent::InstallOperation>("gamea", Agent::OP_UPDATE));
        manager.LaunchGame("gameb", {"-x"});
        Scoped<Agent::ExecuteOperation> execute = Find<Agent::ExecuteOperation>("gameb", Agent::OP_EXECUTE);
        ASSERT_TRUE(execute);
        ASSERT_EQ(execute->pendingLaunches.size(), 1u);
        EXPECT_EQ(execute->pendingLaunches.front()->launch_arguments, (std::vector<std::string>{"-x"}));
        // The launch made two operations for the game: the one holding the pending launch and a
        // version check.
        EXPECT_TRUE(Find<Agent::VersionOperation>("gameb", Agent::OP_VERSION));
        manager.StartBackgroundDownload("gamec", false);
        Scoped<Agent::BackfillOperation> backfill = Find<Agent::BackfillOperation>("gamec", Agent::OP_BACKFILL);
        ASSERT_TRUE(backfill);
        EXPECT_FALSE(backfill->backgroundDownload);
        manager.CreateShortcut("gamed", "Game \"D\"");
        Scoped<Agent::CreateShortcutOperation> shortcut =
            Find<Agent::CreateShortcutOperation>("gamed", Agent::OP_CREATESHORTCUT);
        ASSERT_TRUE(shortcut);
        EXPECT_EQ(shortcut->title, "Game \"D\"");
        manager.SetRegisterData("gamee", R"({"key": "v"})");
        Scoped<Agent::RegisterOperation> registration = Find<Agent::RegisterOperation>("gamee", Agent::OP_REGISTER);
        ASSERT_TRUE(registration);
        EXPECT_EQ(registration->data, R"({"key": "v"})");
        EXPECT_TRUE(registration->includeUid);
        manager.InstallGame("gamef", "http://patch/x", "prod", "set", "", Agent::Disk);
        Scoped<Agent::InstallOperation> install = Find<Agent::InstallOperation>("gamef", Agent::OP_UPDATE);
        ASSERT_TRUE(install);
        EXPECT_EQ(install->patchUrl, "http://patch/x");
        EXPECT_EQ(install->product, "prod");
        EXPECT_EQ(install->dataset, "set");
        EXPECT_EQ(install->installType, Agent::Disk);
        Agent::ParsedData parameters;
        parameters.object = ReadObject(R"({"game_dir": "/G"})");
        parameters.RebuildNames();
        manager.SetInstallParameters("gameg", parameters);
        EXPECT_EQ(manager.GetGameResource("gameg")->gameData->request->game_dir, "/G");

        // The one command that is queued even here.
        Scoped<Agent::LocalRequestInfo> info(new Agent::LocalRequestInfo());
        // "/H" differs from the "/G" set above, so the next check can tell a queued command from
        // one that ran. The game still shows "/G" because the queued command cannot start before
        // this one ends.
        info->game_dir = "/H";
        manager.SetLocalRequestInfo("gameg", info);
        EXPECT_EQ(manager.GetGameResource("gameg")->gameData->request->game_dir, "/G");
    });
    // Polled, because the queued command runs at some point after the one above has returned.
    EXPECT_TRUE(
        WaitOnPolicyThread([&] { return manager.GetGameResource("gameg")->gameData->request->game_dir == "/H"; }));
    // Issued off the policy thread, a command is queued: nothing has run yet
    // when it returns (the thread is held by the command before it).
    std::atomic<bool> release{false};
    // This command blocks the policy thread until `release` is set, so the uninstall queued behind
    // it cannot have run when the next line looks for the game. Without it the check would race
    // with the thread. Once the last wait finds the game, this command has ended and no longer
    // uses `release`.
    manager.PostCommand([&] { EXPECT_TRUE(WaitFor(release)); });
    manager.UninstallGame("gameh");
    EXPECT_FALSE(manager.FindGameResource("gameh"));
    release = true;
    EXPECT_TRUE(WaitFor([&] { return static_cast<bool>(manager.FindGameResource("gameh")); }));
}

// Issues commands from its game-list callback, on the policy thread, and
// notes what had happened when each call returned.
class CommandingListener : public Agent::AgentListener {
public:
    // The manager is held by reference and must outlive the listener. The plain bools are written
    // on the policy thread before `done`, so the test may read them only after it has seen `done`
    // set.
    explicit CommandingListener(Agent::AgentManagerImpl& managerIn) : manager(managerIn) {}
    void OnGameList(const std::vector<std::string>&) override {
        // Acts on the first list only. Later lists would issue the commands again and overwrite
        // what the first call noted.
        if (calls++ > 0)
            return;
        manager.RefreshVersion("gamex");
        Scoped<Agent::GameResource> game = manager.FindGameResource("gamex");
        // Stays false when the game is unknown, so the test fails in that case instead of using an
        // empty pointer.
        versionMade = game && game->FindOperation(Agent::OP_VERSION);
        manager.CreateShortcut("gamex", "X");
        shortcutMade = game && game->FindOperation(Agent::OP_CREATESHORTCUT);
        Scoped<Agent::LocalRequestInfo> info(new Agent::LocalRequestInfo());
        info->game_dir = "/Later";
        manager.SetLocalRequestInfo("gamex", info);
        // Read straight after the call, while the callback still occupies the policy thread, so a
        // queued command cannot have changed the value yet.
        answersTakenAtOnce = game && game->gameData->request->game_dir == "/Later";
        done = true;
    }
    Agent::AgentManagerImpl& manager;
    int calls = 0;
    // Each flag starts at the value that fails its check: the two expected to be true start false,
    // and the one expected to be false starts true. A callback that never got that far cannot pass
    // by accident.
    bool versionMade = false, shortcutMade = false, answersTakenAtOnce = true;
    std::atomic<bool> done{false};
};

TEST_F(ManagerCommandsTest, CommandsFromAListenerCallbackRunBeforeTheyReturn) {
    CommandingListener listener(manager);
    manager.AddListener(&listener);
    manager.GetGameResource("gamex");  // known before the first list
    Start(false);
    ASSERT_TRUE(WaitFor([&] { return listener.done.load(); }));
    EXPECT_TRUE(listener.versionMade);
    EXPECT_TRUE(listener.shortcutMade);
    EXPECT_FALSE(listener.answersTakenAtOnce);  // SetLocalRequestInfo is always queued
    EXPECT_TRUE(
        WaitOnPolicyThread([&] { return manager.GetGameResource("gamex")->gameData->request->game_dir == "/Later"; }));
    ASSERT_TRUE(WaitForSent("POST", "/createshortcut"));
    // The listener is a local and dies before the fixture's destructor runs. The thread is
    // therefore stopped first, so that no callback is under way, and only then is the listener
    // removed.
    manager.Stop();
    manager.RemoveListener(&listener);
}

// Games "corvane", "gamea" and "gameb", each with a running install and a
// running background download.
class UpdateOverGamesTest : public ManagerCommandsTest {
protected:
    // Puts phases and poll paths in place directly instead of having the server's replies lead
    // there. It must run in the same command as the update under test, or the policy thread could
    // act on the operations first. Both operations of a game share one path, so a DELETE on it
    // does not tell by itself which of them was cancelled.
    void Prepare() {
        for (const char* uid : {"corvane", "gamea", "gameb"}) {
            Scoped<Agent::GameResource> game = manager.GetGameResource(uid);
            for (Agent::AgentOpType type : {Agent::OP_UPDATE, Agent::OP_BACKFILL}) {
                Scoped<Agent::Operation> operation = game->GetOrCreateOperation(type, true);
                operation->phase = Agent::PHASE_PROGRESS;
                operation->SetPollUri(std::string("/op/") + uid);
            }
        }
    }
    // Uses the operation without a check, so it may be asked only for the games and types that
    // Prepare has made.
    int32_t Phase(const std::string& uid, Agent::AgentOpType type) {
        return manager.GetGameResource(uid)->FindOperation(type)->phase;
    }
};

TEST_F(UpdateOverGamesTest, NonExclusiveStopsEveryBackgroundDownloadButTheDesktopApplications) {
    Start();
    OnPolicyThread([&] {
        Prepare();
        // Only the two downloads change to PHASE_CANCEL. The installs of all three games go on,
        // including that of the game being updated.
        manager.UpdateGame("gamea", false);
        EXPECT_EQ(Phase("gamea", Agent::OP_BACKFILL), Agent::PHASE_CANCEL);  // the named one too
        EXPECT_EQ(Phase("gameb", Agent::OP_BACKFILL), Agent::PHASE_CANCEL);
        EXPECT_EQ(Phase("corvane", Agent::OP_BACKFILL), Agent::PHASE_PROGRESS);
        for (const char* uid : {"corvane", "gamea", "gameb"})
            EXPECT_EQ(Phase(uid, Agent::OP_UPDATE), Agent::PHASE_PROGRESS) << uid;
    });
}

TEST_F(UpdateOverGamesTest, ExclusiveCancelsTheOperationsOfEveryGameButTheDesktopApplications) {
    Start();
    OnPolicyThread([&] {
        Prepare();
        // Trace of the install phases: "gameb" goes from PROGRESS to CANCEL, "corvane" keeps
        // PROGRESS, and "gamea" goes to CANCEL and back to PROGRESS within this one call.
        manager.UpdateGame("gamea", true);
        EXPECT_EQ(Phase("gameb", Agent::OP_UPDATE), Agent::PHASE_CANCEL);
        EXPECT_EQ(Phase("corvane", Agent::OP_UPDATE), Agent::PHASE_PROGRESS);
        // The named game's install was cancelled too, then started again:
        // back to following its progress, and due.
        EXPECT_EQ(Phase("gamea", Agent::OP_UPDATE), Agent::PHASE_PROGRESS);
        Scoped<Agent::Operation> install = manager.GetGameResource("gamea")->FindOperation(Agent::OP_UPDATE);
        // The policy is looked up by the operation's own key; `triggered` is what shows that the
        // restarted install is due rather than merely left running.
        EXPECT_TRUE(manager.GetPolicyHandler()->Get(install->MakePolicyKey())->triggered);
        // Background downloads are kept by cancel-all.
        for (const char* uid : {"corvane", "gamea", "gameb"})
            EXPECT_EQ(Phase(uid, Agent::OP_BACKFILL), Agent::PHASE_PROGRESS) << uid;
    });
    // The cancelled install of the other game sends its DELETE.
    EXPECT_TRUE(WaitForSent("DELETE", "/op/gameb"));
    // Looked at only after the DELETE for "gameb" has arrived, so the thread has had its turn at
    // sending cancels. As the downloads kept their phase, that DELETE belongs to the install.
    EXPECT_TRUE(Sent("DELETE", "/op/corvane").empty());
}

TEST(RegisterInstructionsTest, BodyMembersOrderAndEscaping) {
    using Agent::AgentManagerImpl;
    // `names` lists the expected members in the order they appear in the text, and `sentDirectory`
    // is null when no install_dir is expected. Backslashes become slashes and then one trailing
    // slash is dropped: "C:\Games\Corvane\" gives "C:/Games/Corvane", "/Games//" gives "/Games/",
    // and "/" becomes empty, which leaves the member out.
    struct Case {
        const char* product;
        const char* locale;
        const char* region;
        const char* directory;
        std::vector<std::string> names;
        const char* sentDirectory;
    } cases[] = {
        {"", "", "", "", {"instructions_patch_url"}, nullptr},
        {"prod",
         "enUS",
         "eu",
         "/Applications/Games",
         {"instructions_patch_url", "instructions_product", "primary_locale_hint", "patch_region_hint", "install_dir"},
         "/Applications/Games"},
        {"",
         "",
         "eu",
         "C:\\Games\\Corvane\\",
         {"instructions_patch_url", "patch_region_hint", "install_dir"},
         "C:/Games/Corvane"},
        {"", "", "", "/", {"instructions_patch_url"}, nullptr},                          // nothing left of it
        {"", "", "", "/Games//", {"instructions_patch_url", "install_dir"}, "/Games/"},  // one slash only
    };
    for (const Case& c : cases) {
        const std::string text =
            AgentManagerImpl::MakeRegisterInstructions(c.product, "http://p/x", c.locale, c.region, c.directory);
        json::Object object = ReadObject(text);
        std::vector<std::string> names;
        for (const json::Object::Member& member : object)
            names.push_back(member.name);
        // Comparing the whole list checks three things at once: the order, the presence of each
        // filled member and the absence of each empty one. The patch URL is there in every case.
        EXPECT_EQ(names, c.names) << text;
        std::string value;
        EXPECT_TRUE(Agent::JsonTryGet<std::string>(object, "instructions_patch_url", value));
        EXPECT_EQ(value, "http://p/x");
        if (c.sentDirectory) {
            ASSERT_TRUE(Agent::JsonTryGet<std::string>(object, "install_dir", value));
            EXPECT_EQ(value, c.sentDirectory);
        }
    }
    // Quotes, backslashes and control characters arrive escaped, and the
    // text stays one valid object.
    const std::string awkward = "a\"b\\c\n\td\x01";
    const std::string text =
        AgentManagerImpl::MakeRegisterInstructions(awkward, "http://p/\"q\"", awkward, awkward, "");
    json::Object object = ReadObject(text);
    // Four members: patch URL, product, locale and region. The directory is empty and so left out;
    // a badly escaped quote would change this number or break the parsing.
    ASSERT_EQ(object.Size(), 4u) << text;
    std::string value;
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(object, "instructions_product", value));
    EXPECT_EQ(value, awkward);
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(object, "instructions_patch_url", value));
    EXPECT_EQ(value, "http://p/\"q\"");
    // A long folder is sent whole.
    const std::string folder = "/" + std::string(1500, 'f');
    // The folder has 1 + 1500 = 1501 characters, so a text built in a short buffer of fixed size
    // would show up as a cut value.
    object = ReadObject(AgentManagerImpl::MakeRegisterInstructions("", "http://p", "", "", folder));
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(object, "install_dir", value));
    EXPECT_EQ(value, folder);
}

TEST_F(ManagerCommandsTest, RegisterInstructionsAndDataArePostedToRegister) {
    Start();
    manager.SetRegisterInstructions("prod", "", "enUS", "eu", "/Games", "gamex");  // no patch URL: nothing
    // This check is queued behind the command above, so by the time it runs the call with the
    // empty URL has been dealt with and would have left a game behind had it done anything.
    OnPolicyThread([&] { EXPECT_FALSE(manager.FindGameResource("gamex")); });
    // 1502 characters with the trailing backslash, of which 1501 are expected in the request: the
    // separator is dropped here too, and nothing else.
    const std::string folder = "/" + std::string(1500, 'f') + "\\";
    manager.SetRegisterInstructions("pr\"od", "http://patch/x", "enUS", "", folder, "gamex");
    ASSERT_TRUE(WaitForSent("POST", "/register"));
    json::Object body = ReadObject(Sent("POST", "/register")[0].body);
    std::string value;
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(body, "instructions_product", value));
    EXPECT_EQ(value, "pr\"od");
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(body, "install_dir", value));
    EXPECT_EQ(value, folder.substr(0, folder.size() - 1));
    // Instructions are posted without a uid, unlike the register data below, where the uid is
    // added next to the caller's own members.
    EXPECT_FALSE(Agent::JsonTryGet<std::string>(body, "uid", value));

    manager.SetRegisterData("gamey", R"({"token": "t"})");
    // Waits for two, since the instructions above already account for one request to the same
    // path. The register data is then at index 1.
    ASSERT_TRUE(WaitForSent("POST", "/register", 2));
    body = ReadObject(Sent("POST", "/register")[1].body);
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(body, "uid", value));
    EXPECT_EQ(value, "gamey");
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(body, "token", value));
    EXPECT_EQ(value, "t");
}

// An install context that counts its callbacks. The manager is given its address and later hands
// the same address back, so a context must be removed before it goes out of scope. The counters
// are atomic because registration calls back on the adding thread while the manager also has a
// thread of its own.
class TestContext : public Agent::InstallContext {
public:
    explicit TestContext(std::string uidIn, std::string patch = "http://patch/corvane")
        : uid(std::move(uidIn)), patchUrl(std::move(patch)) {}
    const std::string& GetUid() const override { return uid; }
    const std::string& GetPatchUrl() const override { return patchUrl; }
    const std::string& GetProduct() const override { return product; }
    const std::string& GetDataset() const override { return dataset; }
    const std::string& GetExtra() const override { return extra; }
    Agent::InstallType GetInstallType() const override { return Agent::Torrent; }
    void OnRegistered() override { ++registered; }
    void OnInstallFormRequest(const Scoped<Agent::InstallForm>&) override { ++forms; }
    void OnInstructionsRequired() override { ++instructions; }
    void OnInstallStarted() override { ++started; }

    std::string uid, patchUrl, product = "crv", dataset = "live", extra;
    std::atomic<int> registered{0}, forms{0}, instructions{0}, started{0};
};

TEST_F(ManagerCommandsTest, InstallContextsAddedTwiceOrForAnInstalledGame) {
    // Set here as well as in Start, because the contexts are added before Start is called.
    manager.SetAgentOnlyMode(true);
    TestContext first("gamex"), second("gamex"), installed("gamey");
    manager.GetGameResource("gamey")->gameData->server->installed = true;  // before the thread runs
    EXPECT_TRUE(manager.AddInstallContext(&first));
    EXPECT_EQ(first.registered.load(), 1);  // on this thread, at once
    // The first context for a uid wins. A second one is refused with false and gets no
    // OnRegistered, and the same goes for a game that is already installed.
    EXPECT_FALSE(manager.AddInstallContext(&second));
    EXPECT_EQ(second.registered.load(), 0);
    EXPECT_FALSE(manager.AddInstallContext(&installed));
    EXPECT_EQ(installed.registered.load(), 0);
    manager.RemoveInstallContext(&second);  // not the registered one: nothing
    EXPECT_EQ(manager.FindInstallContext("gamex"), &first);

    // The context's install starts with its instructions.
    Start();
    ASSERT_TRUE(WaitForSent("POST", "/install"));
    json::Object body = ReadObject(Sent("POST", "/install")[0].body);
    std::string value;
    // Patch URL and product come from the context's getters, which shows that the install request
    // was filled from the registered context.
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(body, "instructions_patch_url", value));
    EXPECT_EQ(value, "http://patch/corvane");
    ASSERT_TRUE(Agent::JsonTryGet<std::string>(body, "instructions_product", value));
    EXPECT_EQ(value, "crv");

    manager.RemoveInstallContext(&first);
    EXPECT_EQ(manager.FindInstallContext("gamex"), nullptr);
    // Removing `first` frees the uid, so the context refused earlier is accepted now. It is
    // removed again at once because it is a local and the manager's thread is still running.
    EXPECT_TRUE(manager.AddInstallContext(&second));
    manager.RemoveInstallContext(&second);
}

TEST_F(ManagerCommandsTest, UpdateAgentMakesOneOperationWithAFiveMinutePolicy) {
    Start();
    // Kept outside the command so that the test thread can examine it later and compare it with
    // the result of the second call.
    Scoped<Agent::Operation> operation;
    OnPolicyThread([&] {
        manager.UpdateAgent();
        operation = manager.GetAgentUpdateOperation();
        ASSERT_TRUE(operation);
        Scoped<Agent::Policy> policy = manager.GetPolicyHandler()->Get(operation->MakePolicyKey());
        ASSERT_TRUE(policy);
        // The interval is held in microseconds: 300000 ms times 1000 is 300,000,000, or five
        // minutes. The `ull` suffix makes it a 64-bit product.
        EXPECT_EQ(policy->intervalUs, 300000ull * 1000);
        EXPECT_TRUE(policy->triggered);
    });
    // Checked again because the ASSERTs above leave only the command's body, and the lines below
    // use the pointer.
    ASSERT_TRUE(operation);
    EXPECT_TRUE(dynamic_cast<Agent::AgentUpdateOperation*>(operation.get()));
    EXPECT_EQ(operation->uid, "kobrinth_update_agent");
    ASSERT_TRUE(WaitForSent("GET", "/agent"));
    manager.UpdateAgent();
    // The second call must reuse the operation. `operation` still holds the first one, so a new
    // object could not turn up at the same address and pass.
    OnPolicyThread([&] { EXPECT_EQ(manager.GetAgentUpdateOperation().get(), operation.get()); });
}

TEST_F(ManagerCommandsTest, LaunchWithTheUidAloneSendsNoArguments) {
    Start();
    manager.LaunchGame("gamex");
    ASSERT_TRUE(WaitForSent("POST", "/gamesession"));
    json::Object body = ReadObject(Sent("POST", "/gamesession")[0].body);
    std::string uid;
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(body, "uid", uid));
    EXPECT_EQ(uid, "gamex");
    // With no arguments the member is left out altogether rather than sent as an empty list.
    EXPECT_EQ(body.Find("launch_arguments"), body.End());
}

TEST_F(ManagerCommandsTest, UninstallThenTheInstallResourcesUnlessAgentOnly) {
    Start(false);
    manager.UninstallGame("game x");
    // The uid goes into the path escaped, its space as "%20". Outside agent-only mode a second
    // DELETE follows for the install resource of the same uid.
    ASSERT_TRUE(WaitForSent("DELETE", "/game/game%20x"));
    ASSERT_TRUE(WaitForSent("DELETE", "/install/game%20x"));
}

TEST_F(ManagerCommandsTest, AgentOnlyUninstallLeavesTheInstallResources) {
    Start(true);
    manager.UninstallGame("gamex");
    ASSERT_TRUE(WaitForSent("DELETE", "/game/gamex"));
    // An empty command as a barrier: the thread has to come round to its queue again before the
    // absence of the second DELETE is checked.
    OnPolicyThread([] {});
    EXPECT_TRUE(Sent("DELETE", "/install/gamex").empty());
}

TEST_F(ManagerCommandsTest, BackgroundDownloadStartAndCancels) {
    Start();
    OnPolicyThread([&] {
        // Set on the policy thread, in the same command as the start, so the download already sees
        // the game as installed.
        manager.GetGameResource("gamex")->gameData->server->installed = true;
        manager.StartBackgroundDownload("gamex", true);
    });
    ASSERT_TRUE(WaitForSent("POST", "/backfill"));
    json::Object body = ReadObject(Sent("POST", "/backfill")[0].body);
    bool background = false;
    EXPECT_TRUE(Agent::JsonTryGet<bool>(body, "background_download", background));
    EXPECT_TRUE(background);
    OnPolicyThread([&] {
        Scoped<Agent::BackfillOperation> backfill = Find<Agent::BackfillOperation>("gamex", Agent::OP_BACKFILL);
        // Puts the download in progress by hand, with a path for the cancel to use, as the
        // server's empty reply supplies none.
        backfill->phase = Agent::PHASE_PROGRESS;
        backfill->SetPollUri("/backfill/gamex");
        manager.CancelBackgroundDownload("gamex");
        EXPECT_EQ(backfill->phase, Agent::PHASE_CANCEL);
        // A cancel through this command is marked as the user's own, apart from the change of
        // phase.
        EXPECT_TRUE(backfill->userCancel);
    });
    ASSERT_TRUE(WaitForSent("DELETE", "/backfill/gamex"));
}

TEST_F(ManagerCommandsTest, OptInAfterSuccessSendsNothing) {
    Start();
    manager.SetBetaOptIn(false);
    manager.SetBetaOptIn(true);
    // Both calls above are queued, so this empty command runs behind them. The one POST /agent
    // counted next is the one made during Start; switching the value off and on again adds none.
    OnPolicyThread([] {});
    EXPECT_EQ(Sent("POST", "/agent").size(), 1u);
}

TEST_F(ManagerCommandsTest, UserIdNeverProbesVersionProbesEachTime) {
    // The manager is not started here: the getters are called directly on the test thread. The
    // channel's counter stays at 0 for the user id and then rises by one each for the version and
    // the session.
    EXPECT_EQ(manager.GetAgentUserId(), "");
    EXPECT_EQ(channel->invalidates, 0);
    manager.GetAgentVersion();
    manager.GetAgentSession();
    EXPECT_EQ(channel->invalidates, 2);
}

}  // namespace
