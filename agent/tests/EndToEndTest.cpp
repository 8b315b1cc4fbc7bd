// The Agent client from nothing to a launched product: the manager over a
// fresh server record launches the stand-in Agent from its bundle, installs
// "corvane" through the whole install-form exchange into a temporary
// folder, follows its progress to completion, checks for a new version,
// has the Agent launch the installed product, and stops, which shuts the
// Agent down.
//
// The policies run on an injected clock: the test moves it on and wakes the
// policy thread, so no poll interval is waited for in real time.  Every
// wait is bounded.

#include <gtest/gtest.h>

#ifdef KOB_AGENT_BUNDLE

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "agent/JsonTryGet.h"
#include "agent/tests/AgentTestSupport.h"
#include "agent/tests/RequestTestSupport.h"
#include "json/Reader.h"
#include "standins/agent/ProductFlowScript.h"
#include "testsupport/TestSupport.h"

namespace {

using Agent::Scoped;
namespace fs = std::filesystem;

std::atomic<uint64_t> g_nowUs{7000000000};
uint64_t FakeClock() {
    return g_nowUs.load();
}

// What the application hears, as short texts; callbacks run on the policy
// thread.
class Recorder : public Agent::AgentListener {
public:
    void OnGamesReady() override { Add("GamesReady"); }
    void OnError(const Agent::AgentErrorData& e) override { Add("Error " + e.target + " " + std::to_string(e.code)); }
    void OnInstallStarted(const std::string& uid) override { Add("InstallStarted " + uid); }
    void OnInstallProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>& p) override {
        Add("InstallProgress " + uid + " " + std::to_string(p->state));
    }
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override {
        Add("Status " + uid + " " + std::to_string(type) + " " + std::to_string(status));
    }
    void OnGameList(const std::vector<std::string>& uids) override {
        std::string text = "GameList";
        for (const std::string& uid : uids)
            text += " " + uid;
        Add(text);
    }
    void OnGameData(const std::string& uid, const Scoped<Agent::GameData>& data) override {
        Add("GameData " + uid + " " + data->server->current_version);
    }
    void OnClientUpdated(const std::string& uid, const std::string& version) override {
        Add("ClientUpdated " + uid + " " + version);
    }
    void OnNewVersion(const std::string& uid, const std::string& version) override {
        Add("NewVersion " + uid + " " + version);
    }
    void OnInstallFailed(const std::string& uid, bool) override { Add("InstallFailed " + uid); }

    void Add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    bool Has(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    size_t IndexOf(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
    }

    std::mutex mutex;
    std::vector<std::string> events;
};

// The installer of "corvane": answers the Agent's form with a folder of the
// test and the accepted licence.
class CorvaneContext : public Agent::InstallContext {
public:
    CorvaneContext(Agent::AgentManager& managerIn, Recorder& recorderIn, std::string folderIn)
        : manager(managerIn), recorder(recorderIn), folder(std::move(folderIn)) {}

    const std::string& GetUid() const override { return uid; }
    const std::string& GetPatchUrl() const override { return patchUrl; }
    const std::string& GetProduct() const override { return product; }
    const std::string& GetDataset() const override { return dataset; }
    const std::string& GetExtra() const override { return extra; }
    Agent::InstallType GetInstallType() const override { return Agent::Torrent; }
    void OnRegistered() override { recorder.Add("Registered"); }
    void OnInstallFormRequest(const Scoped<Agent::InstallForm>& form) override {
        recorder.Add("Form " + form->game_dir.dirname);
        Scoped<Agent::LocalRequestInfo> answers(new Agent::LocalRequestInfo());
        answers->game_dir = folder;
        answers->eula = true;
        answers->languages = {"enUS"};
        manager.SetLocalRequestInfo(uid, answers);  // queued, even from here
    }
    void OnInstructionsRequired() override { recorder.Add("InstructionsRequired"); }
    void OnInstallStarted() override { recorder.Add("ContextStarted"); }

    Agent::AgentManager& manager;
    Recorder& recorder;
    std::string folder;
    std::string uid = "corvane", patchUrl = "http://patch.example/corvane", product = "Corvane", dataset = "live",
                extra;
};

class EndToEndTest : public ::testing::Test {
protected:
    ~EndToEndTest() override {
        if (manager) {
            manager->Stop();
            if (context)
                manager->RemoveInstallContext(context.get());
        }
        if (fs::exists(layout.bundle))
            agenttest::EndAfterGrace(layout.bundle, std::chrono::milliseconds(3000));
    }

    // Moves the clock on by `stepMs` and wakes the policy thread, until
    // `done` (bounded by `steps` rounds and the event deadline of real time).
    bool Pump(const std::function<bool()>& done, uint32_t stepMs, int steps = 400) {
        const auto end = std::chrono::steady_clock::now() + kobtest::kEventDeadline;
        for (int i = 0; i < steps && std::chrono::steady_clock::now() < end; ++i) {
            if (done())
                return true;
            g_nowUs += static_cast<uint64_t>(stepMs) * 1000 + 1;
            Kobrinth::Lock::EventSet(&manager->GetPolicyHandler()->WakeEvent());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Whether the product's record says installed, read on the policy
    // thread (which writes it); false when that does not happen in time.
    bool InstalledOnPolicyThread() {
        auto answer = std::make_shared<std::atomic<int>>(-1);  // outlives a late command
        Agent::AgentManagerImpl* impl = manager.get();
        manager->PostCommand([impl, answer] { *answer = impl->GetGameResource("corvane")->IsInstalled() ? 1 : 0; });
        return kobtest::WaitFor([&] { return answer->load() != -1; }) && answer->load() == 1;
    }
    // The body of the first request of that method and path the Agent logged.
    json::Object LoggedBody(const std::string& method, const std::string& path) {
        json::Object object;
        for (const auto& e : agenttest::ReadAgentLog(layout.bundle)) {
            if (e.transport == "http" && e.method == method && e.path == path) {
                try {
                    json::Reader::Read(object, e.body);
                } catch (...) {
                }
                break;
            }
        }
        return object;
    }
    size_t Logged(const std::string& method, const std::string& path) {
        return agenttest::CountLog(layout.bundle, "http", method, path);
    }

    agenttest::Layout layout = agenttest::MakeLayout("endtoend");
    Recorder recorder;
    std::unique_ptr<Agent::AgentManagerImpl> manager;
    std::unique_ptr<CorvaneContext> context;
};

TEST_F(EndToEndTest, InstallCheckLaunchAndStopFromNothing) {
    agenttest::UseGrantingAuthorizer();
    kobstandin::AgentScript script;
    script.lifetimeMs = 30000;
    script.routes.push_back({"POST", "/agent", 200, "{}"});  // the beta opt-in
    agenttest::InstallStandIn(layout.bundle, script);
    kobstandin::ProductFlowScript flows;
    flows.defaultDir = layout.dir + "/Default";
    flows.products[0].versionAfterInstall = "1.1.0";
    kobtest::WriteFile(kobstandin::ProductFlowScriptPath(layout.bundle), flows.ToJson());
    // A folder longer than 1023 characters: it reaches the Agent whole.
    std::string folder = layout.dir + "/Install Folder";
    for (int i = 0; i < 5; ++i)
        folder += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_GT(folder.size(), 1023u);

    // Nothing runs yet: the first request launches the Agent.
    Scoped<Agent::AgentServer> server(
        new Agent::AgentServer(layout.base, "enUS", "default", Agent::CURL, "", agenttest::FastSettings()));
    manager = std::make_unique<Agent::AgentManagerImpl>(server, &FakeClock);
    manager->AddListener(&recorder);
    context = std::make_unique<CorvaneContext>(*manager, recorder, folder);
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "launch"), 0u);
    manager->Start();
    ASSERT_TRUE(Pump([&] { return recorder.Has("GamesReady"); }, 100)) << ::testing::PrintToString(recorder.Events());
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "launch"), 1u);
    EXPECT_TRUE(recorder.Has("GameList corvane"));
    EXPECT_EQ(Logged("POST", "/agent"), 1u);
    ASSERT_TRUE(manager->FindGameResource("corvane"));
    EXPECT_FALSE(InstalledOnPolicyThread());
    // The Agent's record, re-probed on this thread for the version.
    EXPECT_EQ(manager->GetAgentUserId(), "1001");
    EXPECT_EQ(manager->GetAgentVersion(), "2.5.0.1000");
    EXPECT_EQ(manager->GetAgentSession(), "8837423412");
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "launch"), 1u);

    // Install through the form exchange, followed to completion.
    ASSERT_TRUE(manager->AddInstallContext(context.get()));
    EXPECT_FALSE(manager->AddInstallContext(context.get()));
    ASSERT_TRUE(Pump([&] { return recorder.Has("ClientUpdated corvane 1.0.0"); }, 500))
        << ::testing::PrintToString(recorder.Events());
    EXPECT_LT(recorder.IndexOf("Registered"), recorder.IndexOf("Form Corvane"));
    EXPECT_LT(recorder.IndexOf("Form Corvane"), recorder.IndexOf("ContextStarted"));
    EXPECT_LT(recorder.IndexOf("ContextStarted"), recorder.IndexOf("InstallStarted corvane"));
    EXPECT_LT(recorder.IndexOf("InstallProgress corvane 1001"), recorder.IndexOf("InstallProgress corvane 1004"));
    EXPECT_LT(recorder.IndexOf("InstallProgress corvane 1004"), recorder.IndexOf("ClientUpdated corvane 1.0.0"));
    EXPECT_TRUE(recorder.Has("Status corvane 1 1"));
    EXPECT_FALSE(recorder.Has("InstructionsRequired"));
    EXPECT_EQ(Logged("POST", "/install"), 1u);
    EXPECT_EQ(Logged("POST", "/install/corvane"), 1u);
    json::Object answers = LoggedBody("POST", "/install/corvane");
    std::string text;
    bool eula = false;
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(answers, "game_dir", text));
    EXPECT_EQ(text, folder);
    EXPECT_TRUE(Agent::JsonTryGet<bool>(answers, "eula", eula));
    EXPECT_TRUE(eula);
    json::Object instructions = LoggedBody("POST", "/install");
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(instructions, "instructions_patch_url", text));
    EXPECT_EQ(text, "http://patch.example/corvane");
    const std::string bundle = folder + "/Corvane/Corvane.app";
    EXPECT_TRUE(fs::is_regular_file(bundle + "/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(bundle + "/Contents/MacOS/Corvane"));
    // The finished install refreshes the product: installed now.
    ASSERT_TRUE(Pump([&] { return InstalledOnPolicyThread(); }, 500));

    // Becoming installed ran the version check once; a refresh checks
    // again, to its end (1001, then 1004 with the current version).
    ASSERT_TRUE(Pump([&] { return Logged("GET", "/version/corvane") >= 2; }, 250));
    const size_t checks = Logged("POST", "/version");
    const size_t polls = Logged("GET", "/version/corvane");
    manager->RefreshVersion("corvane");
    ASSERT_TRUE(Pump([&] { return Logged("GET", "/version/corvane") >= polls + 2; }, 250));
    EXPECT_EQ(Logged("POST", "/version"), checks + 1);
    EXPECT_TRUE(recorder.Has("GameData corvane 1.0.0"));
    // The Agent published a newer version after the install: the check finds
    // it (as game data; the desktop app itself gets no per-game callbacks).
    EXPECT_TRUE(recorder.Has("GameData corvane 1.1.0")) << ::testing::PrintToString(recorder.Events());
    EXPECT_FALSE(recorder.Has("NewVersion corvane 1.1.0"));

    // The Agent launches the installed product; its session ends later.
    manager->LaunchGame("corvane", {"--from-test"});
    ASSERT_TRUE(Pump([&] { return recorder.Has("Status corvane 3 1"); }, 500))
        << ::testing::PrintToString(recorder.Events());
    EXPECT_EQ(Logged("POST", "/gamesession"), 1u);
    std::vector<std::string> arguments;
    EXPECT_TRUE(
        Agent::JsonTryGet<std::vector<std::string>>(LoggedBody("POST", "/gamesession"), "launch_arguments", arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"--from-test"}));
    ASSERT_TRUE(Pump([&] { return recorder.Has("Status corvane 3 0"); }, 5000))
        << ::testing::PrintToString(recorder.Events());
    EXPECT_GE(Logged("GET", "/gamesession/corvane"), 2u);

    // No errors along the way.
    for (const std::string& event : recorder.Events())
        EXPECT_NE(event.rfind("Error", 0), 0u) << event;
    EXPECT_FALSE(recorder.Has("InstallFailed corvane"));

    // Stopping the client shuts the Agent down.
    manager->Stop();
    ASSERT_TRUE(agenttest::WaitForExit(layout.bundle));
    EXPECT_EQ(Logged("DELETE", "/agent"), 1u);
    EXPECT_EQ(agenttest::CountLog(layout.bundle, "launch"), 1u);
    manager->RemoveInstallContext(context.get());
    EXPECT_EQ(manager->FindInstallContext("corvane"), nullptr);
}

TEST_F(EndToEndTest, AgentVersionOfAMissingAgentIsAnErrorOnTheCallersThread) {
    Scoped<Agent::AgentServer> server(
        new Agent::AgentServer(layout.base, "enUS", "default", Agent::CURL, "", agenttest::FastSettings()));
    manager = std::make_unique<Agent::AgentManagerImpl>(server, &FakeClock);
    manager->AddListener(&recorder);
    EXPECT_EQ(manager->GetAgentVersion(), "");  // never started: nothing to stop the caller
    EXPECT_EQ(manager->GetAgentUserId(), "");
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"Error agent 1"}));
}

}  // namespace

#else

TEST(EndToEndTest, NeedsTheStandInAgent) {
    GTEST_SKIP() << "built without the stand-in Agent bundle";
}

#endif
