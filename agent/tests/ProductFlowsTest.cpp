// The operations end to end against the launched stand-in Agent and its
// product flows: an install through the form exchange that leaves a
// placeholder bundle in the chosen folder, the Agent's own update seen on
// GET /agent, a version check and the update it announces, launches whose
// pids vanish, uninstall and its 404, install resources, a shortcut, a
// registration and a background download that pauses on an error.
//
// Policies run on an injected clock: every wait is a step of the clock, and
// every loop is bounded.

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/AgentServer.h"
#include "agent/AgentUpdateOperation.h"
#include "agent/BackfillOperation.h"
#include "agent/CreateShortcutOperation.h"
#include "agent/DeleteInstallResourceOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/InstallOperation.h"
#include "agent/RegisterOperation.h"
#include "agent/RequestChannel.h"
#include "agent/UninstallOperation.h"
#include "agent/VersionOperation.h"
#include "agent/tests/AgentTestSupport.h"
#include "agent/tests/OperationTestSupport.h"
#include "standins/agent/ProductFlowScript.h"

namespace {

using Agent::Scoped;
using optest::Events;
namespace fs = std::filesystem;

class ProductFlowsTest : public ::testing::Test {
protected:
    // Both scripts are written before Refresh, so they are in place when the server first deals
    // with the Agent. script is taken by value, so the lifetime set here does not reach the
    // caller's copy.
    void Start(const kobstandin::ProductFlowScript& flows, kobstandin::AgentScript script = {}) {
        agenttest::UseGrantingAuthorizer();
        layout = agenttest::MakeLayout("flows");
        // A safety net only: TearDown ends the stand-in.
        script.lifetimeMs = 120000;
        agenttest::InstallStandIn(layout.bundle, script);
        kobtest::WriteFile(kobstandin::ProductFlowScriptPath(layout.bundle), flows.ToJson());
        server = new Agent::AgentServer(layout.base, "enUS", "default", Agent::CURL, "", agenttest::FastSettings());
        server->Refresh();
        manager.reset(new optest::RecordingManager(Agent::MakeServerChannel(server)));
    }
    void TearDown() override {
        manager.reset();
        if (server) {
            server->Shutdown();
            agenttest::WaitForExit(layout.bundle, std::chrono::milliseconds(30000));
        }
    }

    Agent::PolicyHandler& Handler() { return *manager->GetPolicyHandler(); }
    // The new policy is due at once but sends nothing until the next pass, so a test may still set
    // instructions or queue launches after Add. Adding under a key already in use replaces the
    // earlier policy.
    void Add(const Scoped<Agent::Operation>& operation) {
        operation->SetPolicyHandler(manager->GetPolicyHandler());
        Scoped<Agent::BaseMessage> message(new Agent::OperationMessage(operation));
        Handler().Add(operation->MakePolicyKey(),
                      Scoped<Agent::Policy>(new Agent::Policy(message, Agent::kNoPeriodMs, &optest::FakeClock)));
    }
    // One pass of the policy thread.
    size_t RunDue() {
        std::vector<Scoped<Agent::Policy>> due;
        Handler().CollectDue(due);
        for (Scoped<Agent::Policy>& policy : due) {
            manager->RunTarget(policy->target.get());
            Handler().OnRun(policy);
        }
        return due.size();
    }
    // Passes, each after `stepMs` of the clock, until `done` (at most 20).
    bool RunUntil(const std::function<bool()>& done, uint32_t stepMs) {
        for (int i = 0; i < 20 && !done(); ++i) {
            optest::NowUs() += static_cast<uint64_t>(stepMs) * 1000 + 1;
            RunDue();
        }
        return done();
    }
    size_t Logged(const std::string& method, const std::string& path) {
        return agenttest::CountLog(layout.bundle, "http", method, path);
    }
    std::vector<kobstandin::AgentLogEntry> Log() { return agenttest::ReadAgentLog(layout.bundle); }

    agenttest::Layout layout;
    Scoped<Agent::AgentServer> server;
    // Declared after server, so it is also destroyed before it if TearDown did not reset it.
    std::unique_ptr<optest::RecordingManager> manager;
};

// The returned object is shared, not just input: tests write the user's answers into its request
// part while an operation holds it, and read the install folder and version from its server part
// afterwards.
Scoped<Agent::GameData> Game(const std::string& uid, bool installed) {
    Scoped<Agent::GameData> data(new Agent::GameData(uid));
    data->server->installed = installed;
    data->server->update_method = Agent::ClientUpdate;
    return data;
}

TEST_F(ProductFlowsTest, InstallThroughTheFormLeavesAPlaceholderBundle) {
    Start(kobstandin::ProductFlowScript());
    Scoped<Agent::GameData> data = Game("corvane", false);
    Scoped<Agent::InstallOperation> install(new Agent::InstallOperation("corvane", data, true));
    Add(Scoped<Agent::Operation>(install));
    install->SetInstructions(Agent::INSTRUCTIONS_URL, "http://patch.example/corvane", "Corvane");
    RunDue();
    EXPECT_EQ(manager->Take(), (Events{"FormRequest"}));
    ASSERT_TRUE(manager->lastForm);
    EXPECT_EQ(manager->lastForm->game_dir.dirname, "Corvane");
    // Without a scripted default the form offers the Applications folder of
    // the Agent's own HOME, never a folder of the machine's.
    ASSERT_NE(std::getenv("HOME"), nullptr);
    EXPECT_EQ(manager->lastForm->game_dir.default_dir, std::string(std::getenv("HOME")) + "/Applications");

    // A relative folder, or one that climbs out with "..", is refused with
    // the form again.
    for (const std::string& bad : {std::string("relative/dir"), layout.dir + "/../escape"}) {
        // The operation holds this same data object, so the folder written here is what its next
        // run sees. TriggerPolicy makes that run due without a clock step.
        data->request->game_dir = bad;
        install->TriggerPolicy();
        RunDue();
        EXPECT_EQ(manager->Take(), (Events{"FormRequest"})) << bad;
        EXPECT_EQ(manager->lastForm->game_dir.error, 1) << bad;
    }
    // The second bad folder is absolute and fails only for its "..": with a layout folder /t/x it
    // is /t/x/../escape, which is /t/escape, the sibling looked for here.
    EXPECT_FALSE(fs::exists(fs::path(layout.dir).parent_path() / "escape"));

    const std::string apps = layout.dir + "/Applications";
    data->request->game_dir = apps;
    data->request->eula = true;
    install->TriggerPolicy();
    RunDue();
    // An accepted answer also brings the form once more. InstallStarted after it is what tells it
    // from a refusal.
    EXPECT_EQ(manager->Take(), (Events{"FormRequest", "InstallStarted"}));
    ASSERT_TRUE(RunUntil([&] { return install->IsFinished(); }, 500));
    // Three states, 1001, 1002 and 1004, come from three polls, which is why the log must hold
    // exactly three GETs. The Status texts give type, then status: "1 1" opens the download and "1
    // 0" closes the operation.
    EXPECT_EQ(manager->Take(), (Events{"InstallProgress 1001", "Status 1 1", "DownloadStarted new",
                                       "InstallProgress 1002", "GameData", "PlayableChanged", "InstallProgress 1004",
                                       "GameData", "InstallComplete 1.0.0 new", "Status 1 0"}));
    EXPECT_EQ(Logged("GET", "/install/corvane"), 3u);

    const std::string bundle = apps + "/Corvane/Corvane.app";
    EXPECT_TRUE(fs::is_regular_file(bundle + "/Contents/Info.plist"));
    struct stat info {};
    ASSERT_EQ(stat((bundle + "/Contents/MacOS/Corvane").c_str(), &info), 0);
    // Being present is not enough for the placeholder: its owner must be able to execute it.
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    // The recorded folder is the product's own, between the chosen folder and the bundle.
    EXPECT_EQ(data->server->install_dir, apps + "/Corvane");
}

TEST_F(ProductFlowsTest, TheAgentsOwnUpdateIsSeenOnItsStatus) {
    kobstandin::ProductFlowScript flows;
    flows.agentUpdateSteps = {1001, 1005, 1004};
    Start(flows);
    Scoped<Agent::AgentUpdateOperation> update(new Agent::AgentUpdateOperation);
    Add(Scoped<Agent::Operation>(update));
    // Add gives the policy no period, so the regular one is set here. It has to follow Add, since
    // the policy is looked up by its key.
    Handler().SetInterval(update->MakePolicyKey(), Agent::kAgentUpdateIntervalMs);
    RunDue();
    ASSERT_TRUE(RunUntil([&] { return update->IsFinished(); }, 500));
    EXPECT_EQ(manager->CountOf("InstallComplete 0.0.0.0 new"), 1u);
    // Taken once the operation has finished, so that a single further GET in the three runs below
    // would show as a difference.
    const size_t polls = Logged("GET", "/agent");
    // Finished for good: its five-minute runs send nothing.
    for (int i = 0; i < 3; ++i) {
        optest::NowUs() += static_cast<uint64_t>(Agent::kAgentUpdateIntervalMs) * 1000 + 1;
        RunDue();
    }
    EXPECT_EQ(Logged("GET", "/agent"), polls);
}

TEST_F(ProductFlowsTest, InstalledProductVersionUpdateLaunchUninstall) {
    kobstandin::ProductFlowScript flows;
    flows.products[0].installed = true;
    flows.products[0].installDir = "/Games/Corvane";
    flows.products[0].newVersion = "2.0.0";
    flows.sessionPolls = 1;
    Start(flows);
    // One data object passes through the version check, the update and the uninstall, so the order
    // of these blocks matters: each starts from the state the one before left.
    Scoped<Agent::GameData> data = Game("corvane", true);

    // A new version.
    Scoped<Agent::VersionOperation> version(new Agent::VersionOperation("corvane", data, true));
    Add(Scoped<Agent::Operation>(version));
    RunDue();
    ASSERT_TRUE(RunUntil([&] { return version->IsFinished(); }, 200));
    EXPECT_EQ(manager->Take(), (Events{"GameData", "NewVersion 2.0.0"}));

    // Its update.
    Scoped<Agent::InstallOperation> update(new Agent::InstallOperation("corvane", data, true));
    Add(Scoped<Agent::Operation>(update));
    RunDue();
    ASSERT_TRUE(RunUntil([&] { return update->IsFinished(); }, 500));
    // CountOf searches the whole history, which Take does not empty, so it leaves the update's
    // events pending.
    EXPECT_EQ(manager->CountOf("Playable"), 1u);
    EXPECT_EQ(data->server->local_version, "2.0.0");
    EXPECT_EQ(Logged("POST", "/update"), 1u);

    // Two launches: the second goes out at the next due run, then the
    // sessions' pids vanish and the watch ends.
    Scoped<Agent::ExecuteOperation> launch(new Agent::ExecuteOperation("corvane", true));
    Add(Scoped<Agent::Operation>(launch));
    // Both launches are queued before the first run, yet that run posts just one. The total of 2
    // after RunUntil shows that the second was kept, not merged or dropped.
    launch->QueueLaunch({"-windowed"}, false);
    launch->QueueLaunch({}, true);
    RunDue();
    EXPECT_EQ(Logged("POST", "/gamesession"), 1u);
    ASSERT_TRUE(RunUntil([&] { return launch->IsFinished(); }, Agent::kSessionWatchMs));
    EXPECT_EQ(Logged("POST", "/gamesession"), 2u);
    EXPECT_GE(Logged("GET", "/gamesession/corvane"), 2u);
    // Drops the pending events of the update and the launches, so that the exact comparison after
    // the uninstall sees GameRemoved alone.
    manager->Take();

    // A shortcut whose title has quotes.
    Scoped<Agent::CreateShortcutOperation> shortcut(new Agent::CreateShortcutOperation("corvane", true));
    shortcut->title = "Corvane \"Beta\"";
    Add(Scoped<Agent::Operation>(shortcut));
    RunDue();
    bool seen = false;
    for (const auto& entry : Log())
        if (entry.path == "/createshortcut")
            seen = entry.status == 200 && entry.body.find("\"Corvane \\\"Beta\\\"\"") != std::string::npos;
    EXPECT_TRUE(seen);

    // Uninstall, then a second one the Agent no longer knows.
    Scoped<Agent::UninstallOperation> uninstall(new Agent::UninstallOperation("corvane", data, true));
    Add(Scoped<Agent::Operation>(uninstall));
    RunDue();
    ASSERT_TRUE(RunUntil([&] { return uninstall->IsFinished(); }, 1000));
    EXPECT_EQ(manager->Take(), (Events{"GameRemoved"}));
    Scoped<Agent::DeleteInstallResourceOperation> resources(new Agent::DeleteInstallResourceOperation("corvane", true));
    Add(Scoped<Agent::Operation>(resources));
    RunDue();
    EXPECT_EQ(Logged("DELETE", "/install/corvane"), 1u);
    // The finished operation is started again instead of adding a new one, so this also checks
    // that Start brings it back to work. The Agent's refusal then surfaces as an Error event with
    // the target and code 2421.
    uninstall->Start();
    RunDue();
    EXPECT_EQ(uninstall->phase, Agent::PHASE_FAILED);
    EXPECT_EQ(manager->Take(), (Events{"Error corvane 2421"}));
}

TEST_F(ProductFlowsTest, VersionError2426IsQuiet) {
    kobstandin::ProductFlowScript flows;
    flows.products[0].installed = true;
    flows.products[0].versionError = 2426;
    Start(flows);
    Scoped<Agent::VersionOperation> version(new Agent::VersionOperation("corvane", Game("corvane", true), true));
    Add(Scoped<Agent::Operation>(version));
    RunDue();
    EXPECT_TRUE(version->IsFinished());
    // Not even GameData or an Error event is expected, unlike the uninstall's 2421, which is
    // reported. The check still counts as finished after its single pass.
    EXPECT_EQ(manager->Take(), (Events{}));
}

TEST_F(ProductFlowsTest, RegistrationAndAPausedBackgroundDownload) {
    kobstandin::ProductFlowScript flows;
    flows.products[0].installed = true;
    flows.registerPolls = 2;
    flows.backfillError = 3010;
    flows.backfillSteps = {1001, 1009};
    Start(flows);
    Scoped<Agent::GameData> data = Game("corvane", true);

    Scoped<Agent::RegisterOperation> registration(new Agent::RegisterOperation("corvane", data));
    Add(Scoped<Agent::Operation>(registration));
    registration->includeUid = true;
    // Building the JSON text by hand works as long as the layout's path has no character that JSON
    // would need escaped.
    registration->SetInstructions(Agent::REGISTER_DATA, "{\"install_dir\": \"" + layout.dir + "\"}");
    RunDue();
    ASSERT_TRUE(RunUntil([&] { return registration->IsFinished(); }, 500));
    EXPECT_EQ(manager->CountOf("OperationMessage 1008"), 2u);
    EXPECT_EQ(registration->resultUri, "/game/corvane");
    manager->Take();

    Scoped<Agent::BackfillOperation> backfill(new Agent::BackfillOperation("corvane", data, true));
    Add(Scoped<Agent::Operation>(backfill));
    RunDue();
    // IsFinished holds for a paused download as well as a completed one, so the error count, and
    // later the state 1009, tell the two apart.
    ASSERT_TRUE(RunUntil([&] { return backfill->IsFinished(); }, 500));  // the paused pass ended
    EXPECT_EQ(manager->CountOf("Error corvane 3010"), 1u);
    // The next run resumes it with the paused body, then it runs to 1009.
    optest::NowUs() += 501000;
    RunDue();
    bool resumed = false;
    for (const auto& entry : Log())
        if (entry.method == "POST" && entry.path == "/backfill/corvane")
            resumed = entry.body.find("\"paused\" : false") != std::string::npos;
    EXPECT_TRUE(resumed);
    // Resuming must have made the operation unfinished again, or this would return at once without
    // a pass and the state would not reach 1009.
    ASSERT_TRUE(RunUntil([&] { return backfill->IsFinished(); }, 500));
    EXPECT_EQ(manager->CountOf("ErrorCleared 3010"), 1u);
    EXPECT_EQ(backfill->progress->state, 1009);
}

}  // namespace
