// The bootstrapper's side of the Agent over a scripted Agent client: how
// the client's reports reach the trackers, and how every blocking operation
// ends (completion, error, impediment, silence, time-out, quit).

#include "bootstrapper/AgentManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/AgentErrorData.h"
#include "agent/InstallProgressInfo.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/States.h"
#include "bootstrapper/tests/AgentOrchestrationSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using Bootstrapper::AgentManager;
using Bootstrapper::BootstrapperException;
using orchtest::Later;

// Builds an Agent error report with a fixed game name in its details and a message derived from
// the code: 2301 gives "message 2301", the text the log expectations below look for.
Agent::AgentErrorData Error(const std::string& target, int32_t code) {
  Agent::AgentErrorData error;
  error.target = target;
  error.code = code;
  error.details["game_name"] = "Corvane";
  error.message = "message " + std::to_string(code);
  return error;
}

// Only the fraction is filled in. Each call makes a new object, so successive reports never share
// one.
Agent::Scoped<Agent::InstallProgressInfo> Progress(double fraction) {
  Agent::Scoped<Agent::InstallProgressInfo> info(new Agent::InstallProgressInfo());
  info->progress = fraction;
  return info;
}

// Runs each test against a started manager whose Agent client is scripted. The test thread blocks
// in a manager call while reports come in through ReportLater, and the link and the log capture
// record what the manager did with them. Members are destroyed in reverse order, so `later` goes
// first, while the manager, link and clock that its reports use still exist.
class AgentManagerTest : public ::testing::Test {
 protected:
  // Every test begins with one StartAgent already behind it. The builder returns a different
  // argument for each value of its flag, so a launch test can tell which one LaunchClient passed
  // on.
  AgentManagerTest() {
    StartManager();
    manager->SetLaunchArgumentsBuilder(
        [](bool install) { return std::vector<std::string>{install ? "--install" : "--gamepath=/Apps"}; });
  }

  // A new manager on the fake clock, whose Agent client is a new scripted
  // one, started.
  void StartManager(const std::shared_ptr<Bootstrapper::Locator>& locator = nullptr) {
    // The clock and the factory are set before StartAgent, because it is during that call that the
    // factory runs and `client` gets its value. Replacing the manager also replaces the client, so
    // a pointer to the previous one must not be used afterwards.
    manager = std::make_unique<AgentManager>(locator);
    manager->SetClock(clock.Function());
    manager->SetClientFactory([this](const Agent::Scoped<Agent::AgentServer>&) {
      auto made = std::make_unique<orchtest::ScriptedClient>();
      // The manager takes ownership of the client. This plain pointer is kept so that a test can
      // script it and read what was sent.
      client = made.get();
      return std::unique_ptr<Agent::AgentManager>(std::move(made));
    });
    manager->StartAgent(0, "");
  }

  // Reports on a thread of their own, as the policy thread would.
  void ReportLater(uint32_t delayMs, std::function<void()> body) {
    // The body may run while the test thread is inside a manager call, so whatever it captures by
    // reference has to outlive it.
    later.push_back(std::make_unique<Later>(delayMs, std::move(body)));
  }

  // The client answers `command` (alone, or followed by its arguments) with
  // `reports`, `delayMs` after it was sent.
  void ReportOn(const std::string& command, std::function<void()> reports, uint32_t delayMs = 10) {
    // Replaces any earlier script, so only one command is answered at a time; a test that needs
    // several sets onCommand itself. The captures are copies because the script outlives this
    // call.
    client->onCommand = [this, command, reports, delayMs](const std::string& sent) {
      // The added space keeps the match to whole words: "SetRegisterInstructions" matches
      // "SetRegisterInstructions CRVN ..." but not a longer command name that merely begins the
      // same way.
      if (sent == command || sent.rfind(command + " ", 0) == 0) ReportLater(delayMs, reports);
    };
  }

  // Waits until the manager has taken `count` reports in all while it
  // follows a progress on `on`: for each report it wakes for, the wait reads
  // the clock and the tracker first and updates the progress zone last.
  static void WaitUntilTaken(orchtest::RecordingLink& on, size_t count) {
    // The count is the total for the link, not the number since the last call, so successive waits
    // in a test ask for 1, 2, 3. A failed wait is recorded without stopping the body, so the
    // reports after it are still sent and can end the manager's wait.
    EXPECT_TRUE(kobtest::WaitFor([&] { return on.Zones().size() >= count; }))
        << "the manager took " << on.Zones().size() << " of " << count << " reports";
  }

  // The code of the exception `body` raises; -1 when none.
  static int32_t AgentCodeOf(const std::function<void()>& body) {
    // Gives the Agent's code carried by the exception, such as 2301, whereas CodeOf gives the
    // exception's own code, such as 93. Exceptions of other types pass through.
    try {
      body();
    } catch (const BootstrapperException& e) {
      return e.GetAgentCode();
    }
    return -1;
  }
  static int32_t CodeOf(const std::function<void()>& body) {
    try {
      body();
    } catch (const BootstrapperException& e) {
      return e.code;
    }
    return -1;
  }

  // Moves only when a test advances it, so bounds of 15, 60 or 300 seconds are crossed without
  // waiting for them.
  orchtest::FakeClock clock;
  orchtest::RecordingLink link;
  orchtest::LogCapture logs;
  std::unique_ptr<AgentManager> manager;
  // Owned by the manager; valid until StartManager replaces that manager.
  orchtest::ScriptedClient* client = nullptr;
  std::vector<std::unique_ptr<Later>> later;
};

// The fixture has already started the Agent once, so the call below is the second start: two
// "Start" commands, but still one client and one registered listener.
TEST_F(AgentManagerTest, StartAgentMakesTheClientOnceAndStartsItEachTime) {
  ASSERT_NE(client, nullptr);
  orchtest::ScriptedClient* first = client;
  EXPECT_EQ(manager->GetAgentUser(), "1001");
  EXPECT_EQ(manager->GetAgentSession(), "8837423412");
  ASSERT_EQ(first->listeners.size(), 1u);
  EXPECT_EQ(first->listeners[0], manager.get());
  manager->StartAgent(0, "");
  // A second run of the factory would have overwritten `client`, so an unchanged pointer shows
  // that it ran once.
  EXPECT_EQ(client, first);
  EXPECT_EQ(std::count(first->commands.begin(), first->commands.end(), "Start"), 2);
  EXPECT_TRUE(logs.Has("BSAgentManager 1 Starting agent"));
}

// The expected routing: the plain agent target reaches both trackers, the Agent's own update only
// the agent tracker, and the product only the client tracker, whatever the case of its letters.
// Other targets reach neither.
TEST_F(AgentManagerTest, ErrorsReachTheTrackersOfTheirTarget) {
  struct Case {
    std::string target;
    bool agent;
    bool product;
  };
  const std::vector<Case> cases = {
      {"AGENT", true, true},      {"agent", true, true},    {"kobrinth_update_agent", true, false},
      {"corvane", false, true},   {"Corvane", false, true}, {"__system__", false, false},
      {"othergame", false, false}};
  for (const Case& c : cases) {
    // Every case uses the same code, so without the resets a 2301 left by one row would satisfy or
    // spoil the next.
    manager->GetAgentTracker().Reset();
    manager->GetClientTracker().Reset();
    manager->OnError(Error(c.target, 2301));
    EXPECT_EQ(manager->GetAgentTracker().errorCode.load(), c.agent ? 2301 : 0) << c.target;
    EXPECT_EQ(manager->GetClientTracker().errorCode.load(), c.product ? 2301 : 0) << c.target;
    if (c.product) {
      EXPECT_EQ(manager->GetClientTracker().GetDetails().at("game_name"), "Corvane");
    }
    // The log line is expected for every row, including the targets that neither tracker takes.
    EXPECT_TRUE(
        logs.Has("BSAgentManager 4 Error reported by agent: target=" + c.target + " code=2301 message=message 2301"));
  }
}

// The same status means opposite things for the two operations: a launch is done once it is
// running, a registration once it is no longer running. An update's status never marks the
// tracker. The undetermined uid counts only as an exact match, so the same text with "corvane"
// appended is ignored.
TEST_F(AgentManagerTest, OperationStatusMarksALaunchRunningOrARegistrationDone) {
  struct Case {
    std::string uid;
    Agent::AgentOpType type;
    Agent::OperationStatus status;
    bool done;
  };
  const std::vector<Case> cases = {{"CORVANE", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING, true},
                                   {"corvane", Agent::OP_EXECUTE, Agent::OPERATION_NOT_RUNNING, false},
                                   {"corvane", Agent::OP_REGISTER, Agent::OPERATION_NOT_RUNNING, true},
                                   {"corvane", Agent::OP_REGISTER, Agent::OPERATION_RUNNING, false},
                                   {"corvane", Agent::OP_UPDATE, Agent::OPERATION_RUNNING, false},
                                   {"cva_undetermined_", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING, true},
                                   {"cva_undetermined_corvane", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING, false},
                                   {"othergame", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING, false}};
  for (const Case& c : cases) {
    // The done mark stays set until a reset, so a true from one row would otherwise carry over
    // into the rows that expect false.
    manager->GetClientTracker().Reset();
    manager->OnOperationStatus(c.uid, c.type, c.status);
    EXPECT_EQ(manager->GetClientTracker().operationDone.load(), c.done) << c.uid << " " << c.type;
  }
}

// An error is cleared only when both target and code match: 803 survives the clearing of 805 and
// the clearing of 803 for another game, then goes with 803 for "CORVANE", since case does not
// matter.
TEST_F(AgentManagerTest, ClearedErrorsMessagesAndCompletions) {
  Bootstrapper::OperationTracker& product = manager->GetClientTracker();
  manager->OnError(Error("corvane", 803));
  manager->OnErrorCleared("corvane", 805);
  EXPECT_EQ(product.errorCode.load(), 803);
  manager->OnErrorCleared("othergame", 803);
  EXPECT_EQ(product.errorCode.load(), 803);
  manager->OnErrorCleared("CORVANE", 803);
  EXPECT_EQ(product.errorCode.load(), 0);

  manager->OnOperationMessage("corvane", 1008);
  manager->OnOperationMessage("kobrinth_update_agent", 1001);
  EXPECT_EQ(product.messageCode.load(), 1008);
  EXPECT_EQ(manager->GetAgentTracker().messageCode.load(), 1001);

  // The two kinds of completion report set the same flag, here one on the product's tracker and
  // the other on the Agent's.
  manager->OnClientUpdated("corvane", "1.1.0");
  EXPECT_TRUE(product.installComplete.load());
  manager->OnInstallComplete("kobrinth_update_agent", false);
  EXPECT_TRUE(manager->GetAgentTracker().installComplete.load());

  product.Reset();
  EXPECT_EQ(product.errorCode.load(), 0);
  EXPECT_EQ(product.messageCode.load(), 0);
  EXPECT_FALSE(product.installComplete.load());
  EXPECT_TRUE(product.GetDetails().empty());
}

TEST_F(AgentManagerTest, UpdateAgentFollowsTheProgressToTheEndThenOptsIn) {
  ReportOn("UpdateAgent", [this] {
    manager->OnInstallProgress("kobrinth_update_agent", Progress(0.5));
    // Without this wait the completion could arrive before the manager has looked at the progress,
    // and no zone entry with 0.5 would be certain.
    WaitUntilTaken(link, 1);
    manager->OnInstallComplete("kobrinth_update_agent", false);
  });
  manager->UpdateAgent(link);
  later.clear();
  const auto zones = link.Zones();
  ASSERT_FALSE(zones.empty());
  EXPECT_EQ(zones.front().first, Bootstrapper::ZONE_UPDATEAGENT);
  EXPECT_FLOAT_EQ(zones.front().second, 0.5f);
  EXPECT_TRUE(client->Has("SetBetaOptIn true"));
  EXPECT_TRUE(logs.Has("BSAgentManager 1 Tracking agent progress for zone: ZONE_UPDATEAGENT"));
}

// Code 2301 ends the update although the clock never moves, unlike the impediments 803 and 805 in
// the tests below, which are given time to clear.
TEST_F(AgentManagerTest, AFatalErrorDuringAnUpdateIsAnAgentException) {
  ReportOn("UpdateGame corvane exclusive", [this] { manager->OnError(Error("corvane", 2301)); });
  EXPECT_EQ(AgentCodeOf([&] { manager->UpdateClient(link); }), 2301);
  EXPECT_TRUE(logs.Has("BSAgentManager 4 Fatal error occurred while updating: 2301"));
}

TEST_F(AgentManagerTest, AnImpedimentClearedIn10SecondsIsNoError) {
  ReportOn("UpdateGame corvane exclusive", [this] {
    manager->OnError(Error("corvane", 803));
    // The manager has to note when the impediment began before the clock moves. If the clock were
    // advanced first, the start would be taken at 10 seconds and the log would not report 10.
    WaitUntilTaken(link, 1);
    clock.Advance(10);
    manager->OnErrorCleared("corvane", 803);
    // The cleared state has to be seen before the completion is sent, or the wait could end
    // without logging that the impediment was resolved.
    WaitUntilTaken(link, 2);
    manager->OnClientUpdated("corvane", "1.0.0");
  });
  EXPECT_EQ(AgentCodeOf([&] { manager->UpdateClient(link); }), -1);
  EXPECT_TRUE(logs.Has("BSAgentManager 3 Agent update impedimente resolved in 10 seconds"))
      << ::testing::PrintToString(logs.Lines());
}

TEST_F(AgentManagerTest, AnImpedimentThatLastsOver15SecondsFails) {
  // Timeline: 803 at 0 s, 805 at 10 s, a report at 20 s and another at 26 s. At 20 s there has
  // been some impediment for longer than 15 s, yet the update goes on because 805 is only 10 s
  // old; at 26 s it is 16 s old and the update fails with 805.
  ReportOn("UpdateGame corvane exclusive", [this] {
    manager->OnError(Error("corvane", 803));
    WaitUntilTaken(link, 1);
    clock.Advance(10);
    manager->OnError(Error("corvane", 805));  // a new impediment: the timer restarts
    WaitUntilTaken(link, 2);
    clock.Advance(10);
    manager->OnInstallProgress("corvane", Progress(0.2));  // 805 seen 10 s ago: still waiting
    WaitUntilTaken(link, 3);
    clock.Advance(6);
    manager->OnInstallProgress("corvane", Progress(0.3));  // 16 s
  });
  EXPECT_EQ(AgentCodeOf([&] { manager->UpdateClient(link); }), 805);
  EXPECT_TRUE(logs.Has("BSAgentManager 4 Impediment timeout error occurred while updating: 805"));
}

TEST_F(AgentManagerTest, AnAgentThatStopsReportingMidInstallIsTheAgentError) {
  ReportOn("UpdateGame corvane exclusive", [this] {
    manager->OnInstallProgress("corvane", Progress(0.4));
    WaitUntilTaken(link, 1);  // the silence is counted from this report on
    // No report follows, so the manager has to notice the silence from the clock alone.
    clock.Advance(301);
  });
  EXPECT_EQ(AgentCodeOf([&] { manager->UpdateClient(link); }), 2);
}

TEST_F(AgentManagerTest, QuitEndsTheWaitsNormally) {
  // Only the first operation can be caught waiting; the flag stays set, so the later ones start
  // with the quit already requested. No Agent answer is scripted, and -1 means that each returned
  // without an exception.
  ReportLater(20, [this] { link.quit = true; });
  EXPECT_EQ(CodeOf([&] { manager->UpdateClient(link); }), -1);
  EXPECT_EQ(CodeOf([&] { manager->UpdateAgent(link); }), -1);
  EXPECT_EQ(CodeOf([&] { manager->RegisterClient(link, "CRVN"); }), -1);
  EXPECT_EQ(CodeOf([&] { manager->RegisterClientAtPath(link, "/Apps/Corvane"); }), -1);
  EXPECT_EQ(CodeOf([&] { manager->IsClientKnown(link); }), -1);
  EXPECT_EQ(CodeOf([&] { manager->LaunchClient(false); }), -1);
}

// This run made no install, so the install kind is 0 and the update uses the plain zone. The next
// test covers the kinds 1 and 2, with their disc and web zones.
TEST_F(AgentManagerTest, UpdateZoneFollowsHowThisRunInstalled) {
  ReportOn("UpdateGame corvane exclusive", [this] {
    manager->OnInstallProgress("corvane", Progress(0.5));
    WaitUntilTaken(link, 1);
    manager->OnClientUpdated("corvane", "1.0.0");
  });
  manager->UpdateClient(link);
  later.clear();
  ASSERT_FALSE(link.Zones().empty());
  EXPECT_EQ(link.Zones().back().first, Bootstrapper::ZONE_UPDATECLIENT);
  EXPECT_EQ(manager->GetInstallKind(), 0);
}

TEST_F(AgentManagerTest, AnInstallThroughTheFormThenItsUpdate) {
  for (const std::string& media : std::vector<std::string>{"", "/Volumes/Corvane"}) {
    SCOPED_TRACE(media);
    later.clear();
    // A manager accepts one install per run, as the end of this loop shows, so each medium needs a
    // new one. The link is new as well, so its forms and zones count from zero.
    StartManager();
    orchtest::RecordingLink runLink;
    // Set directly rather than through ReportOn because three different commands need an answer.
    client->onCommand = [this, &runLink](const std::string& command) {
      if (command == "AddInstallContext corvane") {
        ReportLater(10, [this] {
          Agent::Scoped<Agent::InstallForm> form(new Agent::InstallForm());
          form->game_dir.game_dir = "/Applications/Corvane";
          form->game_dir.dirname = "Corvane";
          form->language.language = {"enUS"};
          form->eula.eula = true;
          client->contexts.back()->OnInstallFormRequest(form);
        });
      }
      // Each operation's zone count when it is asked for: its progress
      // report is taken once the count has grown.
      if (command == "SetLocalRequestInfo corvane" && client->SentAnswers().back().info.finalized) {
        // Reached only for the finalized answers, since the install must not begin on answers the
        // user has not confirmed. If the link already holds 3 zone entries, the report below
        // counts as taken at the 4th.
        const size_t taken = runLink.Zones().size();
        ReportLater(10, [this, &runLink, taken] {
          // The manager needs this report after the confirmation; a confirmed install that never
          // gets it ends in the Agent error 2.
          client->contexts.back()->OnInstallStarted();
          manager->OnInstallProgress("corvane", Progress(0.7));
          WaitUntilTaken(runLink, taken + 1);
          manager->OnClientUpdated("corvane", "1.0.0");
        });
      }
      if (command == "UpdateGame corvane exclusive") {
        const size_t taken = runLink.Zones().size();
        ReportLater(10, [this, &runLink, taken] {
          manager->OnInstallProgress("corvane", Progress(0.5));
          WaitUntilTaken(runLink, taken + 1);
          manager->OnClientUpdated("corvane", "1.0.0");
        });
      }
    };
    // The user confirms the install screen once it is shown.
    ReportLater(0, [&] {
      EXPECT_TRUE(kobtest::WaitFor([&] { return !runLink.Forms().empty(); }));
      // The choice has to come before the finish, which sends the final answers; it shows up in
      // them as the shortcut "none".
      manager->SetCreateShortcut(false);
      manager->FinishInstallConfiguration();
    });
    manager->InstallClient(runLink, "http://patch/corvane", "CRVN", "deDE", "eu", false, media);
    ASSERT_EQ(runLink.Forms().size(), 1u);
    // The form's folder without its last part: "/Applications/Corvane" with the folder name
    // "Corvane" gives "/Applications".
    EXPECT_EQ(runLink.Forms()[0].installLocation, "/Applications");
    EXPECT_EQ(runLink.UiStates(), std::vector<int32_t>{Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS});
    const Agent::LocalRequestInfo answers = manager->GetInstallContext()->GetRequestInfo();
    // The form offers only enUS, but the locale given to InstallClient is the one that ends up in
    // the answers.
    EXPECT_EQ(answers.languages, std::vector<std::string>{"deDE"});
    EXPECT_EQ(answers.primary_language, "deDE");
    EXPECT_EQ(answers.shortcut, "none");
    // The media path decides the source: an empty one means a download, kind 2 and the web zones;
    // a folder means a disk, kind 1 and the disc zones.
    EXPECT_EQ(answers.install_source, media.empty() ? Agent::Torrent : Agent::Disk);
    EXPECT_EQ(runLink.Zones().back().first,
              media.empty() ? Bootstrapper::ZONE_INSTALLCLIENT_WEB : Bootstrapper::ZONE_INSTALLCLIENT_DISC);
    EXPECT_EQ(manager->GetInstallKind(), media.empty() ? 2 : 1);
    later.clear();
    manager->UpdateClient(runLink);
    later.clear();
    EXPECT_EQ(runLink.Zones().back().first,
              media.empty() ? Bootstrapper::ZONE_UPDATECLIENT_WEB : Bootstrapper::ZONE_UPDATECLIENT_DISC);

    // A second install in the same run.
    EXPECT_EQ(AgentCodeOf(
                  [&] { manager->InstallClient(runLink, "http://patch/corvane", "CRVN", "deDE", "eu", false, media); }),
              2600);
    // The second install was refused before a context was added for it, so only the first one's is
    // there.
    EXPECT_EQ(client->contexts.size(), 1u);
  }
}

TEST_F(AgentManagerTest, LaunchOutcomes) {
  struct Case {
    int32_t error;
    bool running;
    int32_t code;  // -1: launched
  };
  // Code 2410 is reported as a conflict, 94, and the other failures as 93. Code 801 fails the
  // launch on its own but not when the game has been reported running.
  const std::vector<Case> cases = {{0, true, -1},  {2410, false, 94}, {2100, false, 93}, {3003, false, 93},
                                   {1, false, 93}, {2, false, 93},    {801, true, -1},   {801, false, 93}};
  for (const Case& c : cases) {
    ReportOn("LaunchGame corvane", [this, c] {
      // Running is reported before the error, so in the case with both, the launch is already
      // marked as done when 801 arrives.
      if (c.running) manager->OnOperationStatus("corvane", Agent::OP_EXECUTE, Agent::OPERATION_RUNNING);
      if (c.error) manager->OnError(Error("corvane", c.error));
    });
    EXPECT_EQ(CodeOf([&] { manager->LaunchClient(false); }), c.code) << c.error;
    later.clear();
  }
  EXPECT_EQ(client->LaunchArguments(), std::vector<std::string>{"--gamepath=/Apps"});
  EXPECT_TRUE(logs.Has("BSAgentManager 2 Launching Pyrrant: arguments={[0]=--gamepath=/Apps}"));
  EXPECT_TRUE(logs.Has("BSAgentManager 2 Corvane launched successfully."));
  EXPECT_TRUE(logs.Has("BSAgentManager 4 Failed to launch Corvane due to conflict: 2410"));
  EXPECT_TRUE(logs.Has("BSAgentManager 4 Failed to launch Corvane via agent: 2100"));
}

TEST_F(AgentManagerTest, ALaunchTheAgentNeverAnswersEndsAfterItsTimeOut) {
  // The clock passes the time-out once the launch has read its start time.
  client->onCommand = [this](const std::string& sent) {
    // The whole command is compared: the launch arguments are not part of its text but are read
    // through LaunchArguments.
    if (sent != "LaunchGame corvane") return;
    // A higher count later shows that the clock has been read since the command was sent.
    // Advancing before that reading would move the start time as well, and the 61 seconds would
    // never seem to pass.
    const uint64_t before = clock.reads.load();
    ReportLater(0, [this, before] {
      EXPECT_TRUE(kobtest::WaitFor([&] { return clock.reads.load() > before; }));
      clock.Advance(61);
    });
  };
  // A time-out gives the same code as a launch the Agent rejects, 93; only the log line tells them
  // apart.
  EXPECT_EQ(CodeOf([&] { manager->LaunchClient(true); }), 93);
  EXPECT_EQ(client->LaunchArguments(), std::vector<std::string>{"--install"});
  EXPECT_TRUE(logs.Has("BSAgentManager 2 Failed to launch Corvane due to ongoing operations (or unknown)."));
}

TEST_F(AgentManagerTest, RegistrationWaitsAndShowsTheUpdatingWait) {
  ReportOn("SetRegisterInstructions", [this] {
    manager->OnOperationMessage("corvane", 1008);
    // Taken: the wait shows the updating wait for it.
    EXPECT_TRUE(kobtest::WaitFor([this] { return !link.UpdatingWaits().empty(); }));
    manager->OnOperationStatus("corvane", Agent::OP_REGISTER, Agent::OPERATION_NOT_RUNNING);
  });
  manager->RegisterClient(link, "CRVN");
  EXPECT_TRUE(client->Has("SetRegisterInstructions CRVN [] [] [] [] corvane"));
  const std::vector<bool> waits = link.UpdatingWaits();
  // The wait is shown when message 1008 is seen and taken down once the registration is done,
  // hence true first and false last.
  ASSERT_GE(waits.size(), 2u);
  EXPECT_TRUE(waits.front());
  EXPECT_FALSE(waits.back());
  later.clear();

  // An error ends the wait at once and leaves the mark as it is.
  orchtest::RecordingLink second;
  ReportOn("SetRegisterInstructions", [this] {
    manager->OnOperationMessage("corvane", 1008);
    manager->OnError(Error("corvane", 2500));
  });
  EXPECT_EQ(CodeOf([&] { manager->RegisterClient(second, "CRVN"); }), -1);
  // Both reports come back to back, so the manager may wake only when the error is already there
  // and never show the wait. If it did show it, nothing takes it down.
  EXPECT_TRUE(second.UpdatingWaits().empty() || second.UpdatingWaits().back());
}

TEST_F(AgentManagerTest, RegistrationAtAFolderSendsItAsJson) {
  // The error is there only to end the wait; a failed registration returns without an exception.
  // What matters is the command sent, whose path has a space and quotes that JSON must escape.
  ReportOn("SetRegisterData", [this] { manager->OnError(Error("corvane", 2500)); });
  EXPECT_EQ(CodeOf([&] { manager->RegisterClientAtPath(link, "/Apps/Cor \"vane\""); }), -1);
  const std::vector<std::string> commands = client->Commands();
  const auto sent = std::find_if(commands.begin(), commands.end(),
                                 [](const std::string& c) { return c.rfind("SetRegisterData", 0) == 0; });
  ASSERT_NE(sent, commands.end());
  EXPECT_NE(sent->find("\"install_dir\""), std::string::npos);
  EXPECT_NE(sent->find("/Apps/Cor \\\"vane\\\""), std::string::npos) << *sent;
}

TEST_F(AgentManagerTest, IsClientKnownWaitsForTheAgentsAnswer) {
  Agent::Scoped<Agent::GameResource> resource = client->GetGameResource("corvane");
  ReportLater(20, [this, resource] {
    // The resource is filled in before OnGameData is called, so the manager finds the complete
    // answer when that report wakes it.
    resource->MarkInstalled(true);
    resource->gameData->server->loaded = true;
    manager->OnGameData("corvane", resource->gameData);
  });
  EXPECT_TRUE(manager->IsClientKnown(link));
  EXPECT_FALSE(manager->IsUpdateInProgress());
  EXPECT_FALSE(manager->IsOperationActive());
  later.clear();

  // Marks the data as not loaded again, so the second call has to wait instead of answering from
  // the first one's data. The Agent's error then ends it with an exception, not with false.
  resource->gameData->server->loaded = false;
  ReportLater(20, [this] { manager->OnError(Error("agent", 2)); });
  EXPECT_EQ(AgentCodeOf([&] { manager->IsClientKnown(link); }), 2);
}

TEST_F(AgentManagerTest, AnAutomaticInstallGoesToTheDataFolderWithoutAForm) {
  // With or without a trailing slash, the data folder has to give the same path, with a single
  // slash before "Corvane".
  for (const std::string& data : std::vector<std::string>{"/Data/Shared", "/Data/Shared/"}) {
    later.clear();
    auto locator = std::make_shared<Bootstrapper::Locator>();
    locator->dataDirectory = data;
    StartManager(locator);
    ReportOn("SetLocalRequestInfo corvane", [this] {
      // No progress is waited for between the two reports because this test checks only the
      // answers, not the zones.
      client->contexts.back()->OnInstallStarted();
      manager->OnClientUpdated("corvane", "1.0.0");
    });
    manager->InstallClient(link, "http://patch/corvane", "CRVN", "enUS", "eu", true, "");
    const auto sent = client->SentAnswers();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].info.game_dir, "/Data/Shared/Corvane") << data;
    // Nobody called SetCreateShortcut, so the shortcut stays at "all", and the very first answers
    // are already final since there is no form to confirm.
    EXPECT_EQ(sent[0].info.shortcut, "all");
    EXPECT_TRUE(sent[0].info.finalized);
    EXPECT_TRUE(link.Forms().empty());
  }
}

TEST_F(AgentManagerTest, AnInstallTheClientRefusesEndsAtOnce) {
  client->refuseContexts = true;
  // No report is scripted, so the call has to return by itself; it does so without an exception
  // and before any answers are sent.
  EXPECT_EQ(CodeOf([&] { manager->InstallClient(link, "http://patch/corvane", "CRVN", "enUS", "eu", true, ""); }), -1);
  EXPECT_TRUE(client->SentAnswers().empty());
  EXPECT_TRUE(logs.Contains("did not take the install context of corvane"));
}

TEST_F(AgentManagerTest, AConfirmedInstallTheAgentNeverStartsIsTheAgentError) {
  // Every reading of the clock moves it on by a minute.
  manager->SetClock([this] {
    clock.Advance(60);
    return clock.nowNs.load();
  });
  EXPECT_EQ(AgentCodeOf([&] { manager->InstallClient(link, "http://patch/corvane", "CRVN", "enUS", "eu", true, ""); }),
            2);
  EXPECT_TRUE(logs.Contains("The agent did not start the confirmed install"));
}

// With no install begun there is no context to forward to, so these calls must do nothing and must
// not create one.
TEST_F(AgentManagerTest, TheGuiSideForwardsNeedAnInstallContext) {
  manager->FinishInstallConfiguration();
  manager->SetInstallFormInfo("/Apps");
  manager->SetCreateShortcut(false);
  EXPECT_EQ(manager->GetInstallContext(), nullptr);
}

}  // namespace
