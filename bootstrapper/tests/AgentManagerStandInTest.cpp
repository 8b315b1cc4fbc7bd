// The bootstrapper's side of the Agent against the launched stand-in Agent:
// start, the Agent's own update, the install of the desktop application
// through the install screen, its update, the launch that starts the
// installed stand-in app with its arguments, and an Agent that stops
// answering in the middle of an install.
//
// The Agent client's policies run on an injected clock that a pump moves on
// and wakes, so no poll interval is waited for in real time; the manager's
// own bounds run on a clock of the test.  Every wait is bounded.

#include <gtest/gtest.h>

#ifdef KOB_AGENT_BUNDLE

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/AgentServer.h"
#include "agent/tests/AgentTestSupport.h"
#include "bootstrapper/AgentManager.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/States.h"
#include "bootstrapper/tests/AgentOrchestrationSupport.h"
#include "standins/agent/ProductFlowScript.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Bootstrapper::AgentManager;

std::atomic<uint64_t> g_policyNowUs{7000000000};
uint64_t PolicyClock() { return g_policyNowUs.load(); }

// Reads "<bundle>.arguments": one JSON array per start.
std::vector<std::string> RecordedStarts(const std::string& bundle) {
  std::vector<std::string> lines;
  std::ifstream in(bundle + ".arguments");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class AgentManagerStandInTest : public ::testing::Test {
 protected:
  AgentManagerStandInTest() { agenttest::UseGrantingAuthorizer(); }
  ~AgentManagerStandInTest() override {
    StopAgent();
    if (fs::exists(layout.bundle)) agenttest::EndAfterGrace(layout.bundle, std::chrono::milliseconds(3000));
  }

  void InstallAgent(const kobstandin::AgentScript& script, const kobstandin::ProductFlowScript& flows) {
    agenttest::InstallStandIn(layout.bundle, script);
    kobtest::WriteFile(kobstandin::ProductFlowScriptPath(layout.bundle), flows.ToJson());
  }

  void MakeManager() {
    manager = std::make_unique<AgentManager>(nullptr);
    manager->SetClock(clock.Function());
    manager->SetClientFactory([this](const Agent::Scoped<Agent::AgentServer>&) {
      Agent::Scoped<Agent::AgentServer> server(
          new Agent::AgentServer(layout.base, "enUS", "default", Agent::CURL, "", agenttest::FastSettings()));
      auto made = std::make_unique<Agent::AgentManagerImpl>(server, &PolicyClock);
      impl = made.get();
      return std::unique_ptr<Agent::AgentManager>(std::move(made));
    });
    manager->StartAgent(0, "");
    // The policy thread runs on the injected clock: move it on and wake it.
    pumping = true;
    Agent::Scoped<Agent::PolicyHandler> handler = impl->GetPolicyHandler();
    pump = std::thread([this, handler] {
      while (pumping) {
        g_policyNowUs += 100000;
        Kobrinth::Lock::EventSet(&handler->WakeEvent());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }

  // Ends the pump, then the manager, whose client shuts the Agent down.
  void StopAgent() {
    pumping = false;
    if (pump.joinable()) pump.join();
    manager.reset();
  }

  size_t Logged(const std::string& method, const std::string& path) {
    return agenttest::CountLog(layout.bundle, "http", method, path);
  }

  agenttest::Layout layout = agenttest::MakeLayout("orchestration");
  orchtest::FakeClock clock;
  orchtest::RecordingLink link;
  std::unique_ptr<AgentManager> manager;
  Agent::AgentManagerImpl* impl = nullptr;
  std::atomic<bool> pumping{false};
  std::thread pump;
};

TEST_F(AgentManagerStandInTest, InstallThroughTheScreenUpdateAndLaunch) {
  kobstandin::AgentScript script;
  script.lifetimeMs = 30000;
  script.routes.push_back({"POST", "/agent", 200, "{}"});  // the feedback opt-in
  kobstandin::ProductFlowScript flows;
  flows.defaultDir = layout.dir + "/Default";
  flows.requireFinalized = true;
  flows.agentUpdateSteps = {1001, 1002, 1004};
  flows.products[0].versionAfterInstall = "1.1.0";
  InstallAgent(script, flows);
  MakeManager();
  EXPECT_EQ(manager->GetAgentUser(), "1001");
  EXPECT_EQ(manager->GetAgentSession(), "8837423412");
  EXPECT_EQ(agenttest::CountLog(layout.bundle, "launch"), 1u);

  manager->UpdateAgent(link);
  EXPECT_FALSE(manager->IsClientKnown(link));

  // The GUI side: the user picks a folder and confirms the install screen.
  const std::string folder = layout.dir + "/Chosen Place/Corvane";
  std::atomic<bool> confirmed{false};
  std::thread gui([&] {
    if (!kobtest::WaitFor([&] { return !link.Forms().empty(); })) return;
    manager->SetCreateShortcut(false);
    manager->SetInstallFormInfo(folder);
    manager->FinishInstallConfiguration();
    confirmed = true;
  });
  manager->InstallClient(link, "http://patch.example/corvane", "CRVN", "enUS", "eu", false, "");
  gui.join();
  ASSERT_TRUE(confirmed.load());
  const std::vector<Bootstrapper::InstallFormInfo> forms = link.Forms();
  ASSERT_GE(forms.size(), 1u);
  EXPECT_EQ(forms[0].installPath, layout.dir + "/Default/Corvane");
  EXPECT_EQ(forms[0].installLocation, layout.dir + "/Default");
  EXPECT_EQ(forms[0].productFolderName, "Corvane");
  EXPECT_EQ(forms[0].requiredSpace, 1048576u);
  EXPECT_EQ(link.UiStates(), std::vector<int32_t>{Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS});
  ASSERT_FALSE(link.Zones().empty());
  EXPECT_EQ(link.Zones().back().first, Bootstrapper::ZONE_INSTALLCLIENT_WEB);
  const std::string bundle = folder + "/Corvane.app";
  EXPECT_TRUE(fs::is_regular_file(bundle + "/Contents/MacOS/Corvane"));

  // What reached the Agent: the final answers carry the choices.
  bool sawFinal = false;
  for (const auto& e : agenttest::ReadAgentLog(layout.bundle)) {
    if (e.transport == "http" && e.method == "POST" && e.path == "/install/corvane" &&
        e.body.find("\"finalized\"") != std::string::npos) {
      sawFinal = true;
      EXPECT_NE(e.body.find(folder), std::string::npos) << e.body;
      EXPECT_NE(e.body.find("\"none\""), std::string::npos) << e.body;
    }
  }
  EXPECT_TRUE(sawFinal);

  // The Agent knows the product now; its update follows to the end.
  EXPECT_TRUE(kobtest::WaitFor([&] { return manager->IsClientKnown(link); }));
  manager->UpdateClient(link);
  EXPECT_EQ(link.Zones().back().first, Bootstrapper::ZONE_UPDATECLIENT_WEB);
  EXPECT_GE(Logged("POST", "/update"), 1u);

  // The launch starts the installed stand-in app with the arguments.
  manager->SetLaunchArgumentsBuilder([](bool install) {
    return std::vector<std::string>{"--install", "--game=CRVN", "--installlocale=enUS"};
  });
  manager->LaunchClient(true);
  ASSERT_TRUE(kobtest::WaitFor([&] { return !RecordedStarts(bundle).empty(); }, kobtest::kEventDeadline,
                               std::chrono::milliseconds(5)));
  EXPECT_EQ(RecordedStarts(bundle),
            std::vector<std::string>{"[\"--install\",\"--game=CRVN\",\"--installlocale=enUS\"]"});

  // Nothing installed is writable by group or others.
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    struct stat info {};
    ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 022, 0u) << entry.path();
  }

  StopAgent();
  EXPECT_TRUE(agenttest::WaitForExit(layout.bundle));
  EXPECT_EQ(Logged("DELETE", "/agent"), 1u);
}

TEST_F(AgentManagerStandInTest, AnAgentThatStopsAnsweringMidInstallEndsInTheAgentError) {
  kobstandin::AgentScript script;
  script.lifetimeMs = 30000;
  script.routes.push_back({"POST", "/agent", 200, "{}"});
  // After its first progress report the Agent drops every progress poll.
  script.faults.push_back({"GET", "/install/corvane", "", "drop", -1, 0});
  kobstandin::ProductFlowScript flows;
  flows.defaultDir = layout.dir + "/Default";
  flows.installForm = false;
  InstallAgent(script, flows);
  MakeManager();
  std::thread silence([&] {
    // Once the install has been polled a few times in vain, the manager's
    // clock passes its silence bound.
    if (kobtest::WaitFor([&] { return Logged("GET", "/install/corvane") >= 3; }, kobtest::kEventDeadline,
                         std::chrono::milliseconds(5)))
      clock.Advance(301);
  });
  int32_t agentCode = -1;
  try {
    manager->InstallClient(link, "http://patch.example/corvane", "CRVN", "enUS", "eu", false, "");
  } catch (const Bootstrapper::BootstrapperException& e) {
    agentCode = e.GetAgentCode();
  }
  silence.join();
  EXPECT_GT(agentCode, 0);
}

}  // namespace

#else

TEST(AgentManagerStandInTest, NeedsTheStandInAgent) { GTEST_SKIP() << "built without the stand-in Agent bundle"; }

#endif
