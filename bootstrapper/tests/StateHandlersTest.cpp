// The state handlers and the restarts: whole runs of the main loop over a
// fake update handler, agent manager and system, the transitions they make,
// and the relaunch argument vectors per reason.

#include <gtest/gtest.h>

#include <algorithm>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/tests/DriverTestSupport.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using testing::DriverRig;
using Args = std::vector<std::string>;

// Tests either take the whole main loop through Run() and compare the states it entered, or call
// one handler and read nextState. Command-line values and locator fields are set before Build(),
// fake answers mostly after it. A test with several rounds drops the driver and restarts the
// Analytics recording in between.
class StateHandlersTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    root = kobtest::MakeTempDir("handlers");
  }

  // Describes a run started from a mounted volume: the bundle lies outside the setup folder, the
  // data folder is known and no earlier relaunch is recorded. Tests change single fields to leave
  // this ordinary case.
  std::shared_ptr<Locator> MakeLocator() {
    auto locator = std::make_shared<Locator>();
    locator->bundlePath = "/Volumes/Corvane/Corvane Setup.app";
    locator->bundleFolder = "/Volumes/Corvane/";
    locator->bundleName = "Corvane Setup.app";
    locator->dataDirectory = root + "/data";
    locator->agentDirectory = root + "/data/Agent";
    locator->setupDirectory = root + "/setup";
    locator->productSetupDirectory = root + "/setup/corvane";
    locator->setupBundlePath = root + "/setup/corvane/Corvane Setup.app";
    locator->resolvedLocale = "enUS";
    locator->region = "EU";
    locator->requestedRegion = "EU";
    locator->networkInstall = 1;
    locator->mediaDetected = true;
    locator->dataDirectoryFound = true;
    return locator;
  }

  void Build() {
    // A locator set by the test is used as it is, otherwise a default one is made and kept. A
    // second Build() in the same test therefore works with the same locator unless the test
    // assigns a new one.
    rig.Build(locator ? locator : (locator = MakeLocator()));
    // A fixed session makes the relaunch arguments predictable, as in "--session=555".
    rig.driver->session = "555";
  }

  // Runs the loop from the environment check to its end; the states it entered.
  std::vector<std::string> Run() {
    if (!rig.driver) Build();
    rig.driver->nextState.store(STATE_CHECK_ENVIRONMENT);
    try {
      rig.driver->MainLoop();
    } catch (const BootstrapperException& e) {
      // A fatal error is kept for the test to compare and does not fail it here. Run() does not
      // clear the number, so tests that run in a loop set fatal to 0 themselves.
      fatal = e.code;
      fatalAgent = e.GetAgentCode();
    }
    std::vector<std::string> states;
    // The recording goes on across runs. Without a new StartRecording() the states of an earlier
    // run would come first in this list.
    for (const auto& report : Analytics::RecordedReports("SetBootstrapperState")) {
      std::string name = report.values[0];
      name.erase(0, 6);  // "STATE_"
      states.push_back(name);
    }
    return states;
  }

  std::shared_ptr<Locator> locator;
  std::string root;
  int fatal = 0;
  int fatalAgent = 0;
};

using States = std::vector<std::string>;

TEST_F(StateHandlersTest, InstalledClientIsUpdatedAndLaunched) {
  const States states = Run();
  EXPECT_EQ(states, (States{"CHECK_ENVIRONMENT", "UPDATE_BOOTSTRAPPER", "EXTRACT_AGENT", "START_AGENT", "CHECK_AGENT",
                            "UPDATE_AGENT", "CHECK_CLIENT", "UPDATE_CLIENT", "LAUNCH_CLIENT", "EXITING"}));
  EXPECT_EQ(fatal, 0);
  EXPECT_EQ(rig.log.Count("QueryPatchService"), 1);
  EXPECT_EQ(rig.log.Count("UpdateAgent"), 1);
  EXPECT_EQ(rig.log.Count("UpdateClient"), 1);
  EXPECT_EQ(rig.agent->transport, 2);
  EXPECT_EQ(rig.agent->session, "555");
  // The flag is 1 for a plain setup run; launcher runs and game-map runs launch with 0.
  EXPECT_EQ(rig.agent->launchInstallFlag, 1);
  ASSERT_EQ(rig.controller->zones.size(), 2u);
  EXPECT_EQ(rig.controller->zones[0], std::make_pair(int32_t(ZONE_DONE), 0.0f));
  // The closing zone is reported twice, at its start with 0 and when it is complete with 1.
  EXPECT_EQ(rig.controller->zones[1], std::make_pair(int32_t(ZONE_DONE), 1.0f));
}

TEST_F(StateHandlersTest, NewInstallationRegistersThenInstalls) {
  // The patch-service address of the command line survives the locale
  // changes of the run (the constructor's and the user's choice).
  GetInstallerCommandLine().values.patchurl = "http://127.0.0.1:1";
  locator = MakeLocator();
  // Starts as French so that the "enUS" expected in the install arguments can only come from the
  // user's choice below.
  locator->resolvedLocale = "frFR";
  Build();
  rig.system.uiLocale = "enUS";
  rig.driver->System() = rig.system.Operations();
  rig.driver->OnLocaleSelected();
  rig.agent->clientKnown = {false};
  const States states = Run();
  // CHECK_CLIENT appears twice. The first visit finds the client unknown and goes to
  // CHECK_UNREGISTERED_CLIENT, which registers it and comes back. That check then counts as done,
  // so the second visit goes on to INSTALL_CLIENT instead of circling.
  EXPECT_EQ(states, (States{"CHECK_ENVIRONMENT", "UPDATE_BOOTSTRAPPER", "EXTRACT_AGENT", "START_AGENT", "CHECK_AGENT",
                            "UPDATE_AGENT", "CHECK_CLIENT", "CHECK_UNREGISTERED_CLIENT", "CHECK_CLIENT",
                            "INSTALL_CLIENT", "UPDATE_CLIENT", "LAUNCH_CLIENT", "EXITING"}));
  EXPECT_EQ(rig.log.Count("RegisterClient"), 1);
  // locale, region in lower case, no media (no setup archive), patch URL, product.
  ASSERT_EQ(rig.agent->installArguments.size(), 5u);
  // The address from the option has "/patch" appended; the option itself holds only the server
  // part.
  EXPECT_EQ(rig.agent->installArguments[0], "http://127.0.0.1:1/patch");
  EXPECT_EQ(rig.agent->installArguments[2], "enUS");
  EXPECT_EQ(rig.agent->installArguments[3], "eu");
  EXPECT_EQ(rig.agent->installArguments[4], "");
  EXPECT_TRUE(rig.agent->autoInstall);
}

TEST_F(StateHandlersTest, InstalledClientWithoutWantedUpdateLaunchesAtOnce) {
  GetInstallerCommandLine().values.mode = "launcher";
  const States states = Run();
  // Compared with a setup run only UPDATE_CLIENT is missing. UPDATE_BOOTSTRAPPER and UPDATE_AGENT
  // are still entered, but they pass through without a patch query or an Agent update.
  EXPECT_EQ(states, (States{"CHECK_ENVIRONMENT", "UPDATE_BOOTSTRAPPER", "EXTRACT_AGENT", "START_AGENT", "CHECK_AGENT",
                            "UPDATE_AGENT", "CHECK_CLIENT", "LAUNCH_CLIENT", "EXITING"}));
  EXPECT_EQ(rig.log.Count("QueryPatchService"), 0);
  EXPECT_EQ(rig.log.Count("UpdateAgent"), 0);
  EXPECT_EQ(rig.agent->launchInstallFlag, 0);
}

TEST_F(StateHandlersTest, UpdateInProgressIsFollowed) {
  GetInstallerCommandLine().values.mode = "launcher";
  Build();
  rig.agent->updateInProgress = true;
  const States states = Run();
  // Index 7 is the state right after CHECK_CLIENT, where a launcher run without an update in
  // progress has LAUNCH_CLIENT.
  EXPECT_EQ(states[7], "UPDATE_CLIENT");
}

TEST_F(StateHandlersTest, LauncherWithInstalledAgentNeverInstallsIt) {
  GetInstallerCommandLine().values.mode = "launcher";
  Build();
  rig.updates->agentUpdateNeeded = true;
  Run();
  EXPECT_EQ(rig.log.Count("InstallAgent"), 0);
  // A setup run does.
  rig.driver.reset();
  // The command line is process-wide and outlives the driver, so without this the second run would
  // still be a launcher.
  ResetInstallerCommandLine();
  Analytics::StartRecording();
  rig.log.calls.clear();
  Build();
  // Set again because this need belongs to the objects of the new build; the setup run then
  // installs what the launcher left alone.
  rig.updates->agentUpdateNeeded = true;
  rig.driver->verifyAgentPackage = true;
  Run();
  EXPECT_EQ(rig.log.Count("InstallAgent"), 1);
  EXPECT_TRUE(rig.updates->verified);
  EXPECT_TRUE(rig.driver->agentInstalled);
}

TEST_F(StateHandlersTest, MissingAgentIsInstalledAfterAQueryOnlyWhenNotAskedYet) {
  GetInstallerCommandLine().values.mode = "launcher";
  Build();
  rig.updates->agentMissing = true;
  Run();
  // A launcher run did not ask about a self-update, so the Agent's install asks.
  EXPECT_EQ(rig.log.calls[0], "QueryPatchService");
  EXPECT_EQ(rig.log.Count("InstallAgent"), 1);
  // Installing the Agent turns this on, and so UpdateAgent runs once even in launcher mode, which
  // otherwise skips it.
  EXPECT_TRUE(rig.driver->agentUpdateWanted);
  EXPECT_EQ(rig.log.Count("UpdateAgent"), 1);
}

TEST_F(StateHandlersTest, AnotherInstance) {
  struct Case {
    bool walkOk;
    int32_t others;
    bool located;
    int fatal;
  } cases[] = {{true, 1, true, 0}, {true, 1, false, 11}, {false, 0, false, 0}};
  // Another copy ends the run quietly when the data folder is known and with error 11 when it is
  // not. A process walk that fails also ends it quietly, although it counted nobody and the folder
  // is unknown.
  for (const Case& c : cases) {
    rig.driver.reset();
    Analytics::StartRecording();
    locator = MakeLocator();
    locator->dataDirectoryFound = c.located;
    Build();
    rig.system.walkOk = c.walkOk;
    rig.system.otherInstances = c.others;
    fatal = 0;
    const States states = Run();
    EXPECT_EQ(fatal, c.fatal);
    if (c.fatal == 0) {
      EXPECT_EQ(states, (States{"CHECK_ENVIRONMENT", "EXITING"}));
    }
  }
}

TEST_F(StateHandlersTest, SingleInstanceCheckIsSkippedForRelaunchesElevatedRunsAndGameMaps) {
  // Each variant switches on one exemption alone, with three other copies reported. Reaching
  // UPDATE_BOOTSTRAPPER therefore shows that this exemption is enough by itself.
  for (int variant = 0; variant < 3; ++variant) {
    rig.driver.reset();
    ResetInstallerCommandLine();
    Analytics::StartRecording();
    locator = MakeLocator();
    if (variant == 0) locator->relaunched = true;
    if (variant == 1) GetInstallerCommandLine().values.elevated = true;
    Build();
    if (variant == 2) rig.system.hasGameMap = true;
    rig.system.otherInstances = 3;
    const States states = Run();
    EXPECT_EQ(states[1], "UPDATE_BOOTSTRAPPER") << variant;
  }
}

TEST_F(StateHandlersTest, NonAdministratorSetupRunRestartsElevatedEvenWithGoodPermissions) {
  Build();
  // The fake permission repair still succeeds, so the restart comes from the need for elevation
  // and not from a broken folder.
  rig.system.needsElevation = true;
  const States states = Run();
  EXPECT_EQ(states, (States{"CHECK_ENVIRONMENT", "TRIGGER_RESTART", "EXITING"}));
  ASSERT_EQ(rig.system.launches.size(), 1u);
  EXPECT_TRUE(rig.system.launches[0].elevate);
  // The elevated copy is the bundle that is running now, not the one in the setup folder.
  EXPECT_EQ(rig.system.launches[0].path, "/Volumes/Corvane/Corvane Setup.app");
  EXPECT_TRUE(rig.controller->elevatedRestartPending.load());
}

TEST_F(StateHandlersTest, RelaunchedRunSkipsElevationButChecksPermissions) {
  locator = MakeLocator();
  locator->relaunched = true;
  Build();
  rig.system.needsElevation = true;
  int checked = 0;
  // Counts the calls in place of the fake's own answer: one is expected for each path the locator
  // lists.
  rig.driver->System().host.fixPermissions = [&checked](const std::string&, int32_t, bool) {
    ++checked;
    return true;
  };
  const States states = Run();
  EXPECT_EQ(states[1], "UPDATE_BOOTSTRAPPER");
  EXPECT_EQ(checked, static_cast<int>(locator->GetPermissionCheckPaths().size()));
  // Guards the comparison above, which would also hold for an empty list and no calls.
  EXPECT_GT(checked, 0);
}

TEST_F(StateHandlersTest, PermissionProblemNeedingElevation) {
  locator = MakeLocator();
  // A relaunched run does not ask for elevation up front, so the restart below can only come from
  // the failed repair.
  locator->relaunched = true;
  Build();
  rig.system.fixPermissions = false;
  rig.system.needsElevation = true;
  rig.driver->System() = rig.system.Operations();
  const States states = Run();
  EXPECT_EQ(states, (States{"CHECK_ENVIRONMENT", "TRIGGER_RESTART", "EXITING"}));
  // Failing to repair without a way to elevate just goes on.
  rig.driver.reset();
  Analytics::StartRecording();
  // Uses the same locator again, so this run counts as relaunched too, and the repair still fails.
  // Only canElevate differs.
  Build();
  rig.system.canElevate = false;
  rig.driver->System() = rig.system.Operations();
  EXPECT_EQ(Run()[1], "UPDATE_BOOTSTRAPPER");
}

TEST_F(StateHandlersTest, AgentRunningAsAnotherUser) {
  for (bool located : {true, false}) {
    rig.driver.reset();
    Analytics::StartRecording();
    locator = MakeLocator();
    locator->dataDirectoryFound = located;
    Build();
    rig.agent->agentUser = "0";
    fatal = 0;
    const States states = Run();
    // Either way the run ends on the error screen that says so (before, a
    // located run quit silently).
    EXPECT_EQ(states.back(), "CHECK_AGENT");
    // The error leaves MainLoop() as an exception that Run() catches, which is why CHECK_AGENT is
    // the last state and EXITING does not follow.
    EXPECT_EQ(fatal, 10);
  }
}

TEST_F(StateHandlersTest, SelfUpdateFromAnotherFolderDownloadsThenRunsTheSetupBundle) {
  Build();
  rig.updates->updateNeeded = true;
  // Together with the needed update this makes the handler hand over: the download goes to the
  // setup folder and the bundle there is started in place of this one.
  rig.updates->newerSetup = true;
  rig.system.bundleBuild = 2600;
  const States states = Run();
  EXPECT_EQ(states, (States{"CHECK_ENVIRONMENT", "UPDATE_BOOTSTRAPPER", "TRIGGER_RESTART", "EXITING"}));
  EXPECT_EQ(rig.log.Count("DownloadBootstrapperUpdate"), 1);
  const auto patches = Analytics::RecordedReports("ReportSelfPatch");
  ASSERT_EQ(patches.size(), 1u);
  // The report pairs the address of the update with the build of the running bundle, 2600, the one
  // being replaced.
  EXPECT_EQ(patches[0].values, (Args{"http://127.0.0.1/setup.mfil", "2600"}));
  ASSERT_EQ(rig.system.launches.size(), 1u);
  EXPECT_EQ(rig.system.launches[0].path, locator->setupBundlePath);
  EXPECT_FALSE(rig.system.launches[0].elevate);
  // The processpath option names the bundle that started the update. A later RESTART_RUN_ORIGINAL
  // launches that path, so the setup bundle can find its way back.
  EXPECT_EQ(rig.system.launches[0].arguments,
            (Args{"--cmdver=1", "--locale=enUS", "--mode=setup", "--processpath=/Volumes/Corvane/Corvane Setup.app",
                  "--region=EU", "--session=555"}));
}

TEST_F(StateHandlersTest, RunningFromTheSetupFolderRestartsTheOriginal) {
  locator = MakeLocator();
  // The folder now equals productSetupDirectory character for character, and this makes the
  // handler skip the download and restart the original.
  locator->bundleFolder = locator->productSetupDirectory;
  Build();
  rig.updates->updateNeeded = true;
  const States states = Run();
  EXPECT_EQ(states, (States{"CHECK_ENVIRONMENT", "UPDATE_BOOTSTRAPPER", "TRIGGER_RESTART", "EXITING"}));
  EXPECT_EQ(rig.log.Count("DownloadBootstrapperUpdate"), 0);
  ASSERT_EQ(rig.system.launches.size(), 1u);
  EXPECT_EQ(rig.system.launches[0].path, locator->bundlePath);
  // The version and address found by the patch query travel along as latestversion and mfilurl.
  // There is no processpath, since the target is the original itself.
  EXPECT_EQ(rig.system.launches[0].arguments,
            (Args{"--cmdver=1", "--latestversion=2700", "--locale=enUS", "--mfilurl=http://127.0.0.1/setup.mfil",
                  "--mode=setup", "--region=EU", "--session=555"}));
}

TEST_F(StateHandlersTest, InstalledSetupBundleNeverRelaunchesItself) {
  locator = MakeLocator();
  // Running the installed setup bundle itself; its folder ends with a
  // separator, so the update is downloaded into its own folder.
  locator->bundlePath = locator->setupBundlePath;
  locator->bundleFolder = locator->productSetupDirectory + "/";
  Build();
  rig.updates->updateNeeded = true;
  rig.updates->newerSetup = true;
  const States states = Run();
  // The target would be the bundle already running, so the run goes on with the old program after
  // the download. A relaunch here would start the same path again and could repeat without end.
  EXPECT_EQ(states[2], "EXTRACT_AGENT");
  EXPECT_EQ(rig.log.Count("DownloadBootstrapperUpdate"), 1);
  EXPECT_TRUE(rig.system.launches.empty());
}

TEST_F(StateHandlersTest, UnregisteredClientPaths) {
  struct Case {
    const char* mode;
    bool located;
    bool pyrrant;
    const char* clientdir;
    const char* parentFolder;
    std::string expectPath;  // "" : registered without a path
  };
  std::string data = root + "/data";
  // For a launcher a given clientdir comes first, then the application inside a located data
  // folder. Without either, a pyrrant run takes the parent folder or, if that is empty, the folder
  // of the bundle; other runs register without a path. A setup run registers without a path even
  // when clientdir is given.
  const Case cases[] = {
      {"launcher", true, false, "", "", data + "/Corvane.app/Contents"},
      {"launcher", true, false, "/apps/Corvane", "", "/apps/Corvane"},
      {"launcher", false, true, "", "/parent/", "/parent/"},
      {"launcher", false, true, "", "", "/Volumes/Corvane/"},
      {"launcher", false, false, "", "", ""},
      {"setup", true, false, "/apps/Corvane", "", ""},
  };
  for (const Case& c : cases) {
    rig.driver.reset();
    ResetInstallerCommandLine();
    GetInstallerCommandLine().values.mode = c.mode;
    GetInstallerCommandLine().values.clientdir = c.clientdir;
    locator = MakeLocator();
    locator->dataDirectoryFound = c.located;
    locator->parentFolder = c.parentFolder;
    Build();
    rig.system.isPyrrantTool = c.pyrrant;
    rig.driver->System() = rig.system.Operations();
    rig.agent->registeredPath.clear();
    rig.log.calls.clear();
    // Called directly, outside the loop, so each case sees this one decision and nextState shows
    // where it leads.
    rig.driver->CheckUnregisteredClient();
    EXPECT_EQ(rig.driver->nextState.load(), STATE_CHECK_CLIENT);
    EXPECT_TRUE(rig.driver->unregisteredCheckDone);
    if (c.expectPath.empty()) {
      // Registration still happens when no path is found; only the path is left out.
      EXPECT_EQ(rig.log.Count("RegisterClient"), 1) << c.mode << c.clientdir;
    } else {
      EXPECT_EQ(rig.agent->registeredPath, c.expectPath);
    }
  }
}

TEST_F(StateHandlersTest, InstallPassesNoControlCharactersToTheAgent) {
  Build();
  // Set after Build(), because constructing the driver sets the locale itself. The hexadecimal
  // escape ends before "U", which is no hexadecimal digit, so the text is "en", one control
  // character and "US".
  locator->locale = "en\x1bUS";
  locator->region = "E\nU";
  rig.driver->InstallClient();
  ASSERT_EQ(rig.agent->installArguments.size(), 5u);
  // A value with a control character is dropped whole, not trimmed to "enUS", and the install goes
  // on with an empty string in its place.
  EXPECT_EQ(rig.agent->installArguments[2], "");
  EXPECT_EQ(rig.agent->installArguments[3], "");
  EXPECT_EQ(rig.driver->nextState.load(), STATE_UPDATE_CLIENT);
}

TEST_F(StateHandlersTest, GameMapSetupRunUsesTheLaunchVariant) {
  Build();
  rig.system.hasGameMap = true;
  rig.driver->System() = rig.system.Operations();
  rig.driver->LaunchClient();
  // A plain setup run launches with 1; the game map turns that into 0 although the mode is still
  // setup.
  EXPECT_EQ(rig.agent->launchInstallFlag, 0);
  EXPECT_EQ(rig.driver->nextState.load(), STATE_EXITING);
}

TEST_F(StateHandlersTest, LanguageSelectionWaitsForTheGui) {
  Build();
  rig.driver->SelectLanguage();
  // The handler only asks for the language screen. The choice reaches the driver separately,
  // through OnLocaleSelected().
  EXPECT_EQ(rig.controller->requestedUiState.load(), UISTATE_RUNNING_LANGUAGE);
}

// ------------------------------------------------------------------ restarts

struct RestartCase {
  const char* name;
  RestartReason reason;
  // Path of an earlier bundle that this run was started for; empty when there is none.
  const char* processPath;
  const char* expectPath;
  bool expectElevate;
  // In the order of the real vector: the known options sorted by their text, then the unrecognized
  // arguments.
  Args expectArguments;
};

class RestartTable : public StateHandlersTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTable, LaunchesTheTargetWithTheRunsKnowledge) {
  const RestartCase& c = GetParam();
  // This run's own command line: a given option the restart does not touch
  // and an unrecognized argument travel on.
  GetInstallerCommandLine().Parse({"--transport=1", "--extra-thing"});
  locator = MakeLocator();
  locator->processPath = c.processPath;
  Build();
  rig.driver->metadata = "bWV0YQ==";
  // TriggerRestart() only notes the reason and the next state. Restart() reads that reason, builds
  // the arguments and launches, so the two must be called in this order.
  rig.driver->TriggerRestart(c.reason);
  EXPECT_EQ(rig.driver->nextState.load(), STATE_TRIGGER_RESTART);
  rig.driver->Restart();
  EXPECT_EQ(rig.driver->nextState.load(), STATE_EXITING);
  ASSERT_EQ(rig.system.launches.size(), 1u) << c.name;
  EXPECT_EQ(rig.system.launches[0].path, c.expectPath) << c.name;
  EXPECT_EQ(rig.system.launches[0].elevate, c.expectElevate) << c.name;
  Args expected = c.expectArguments;
  if (c.expectElevate) {
    // The elevated run has another HOME: it is told this run's folders.
    expected.pop_back();  // the unrecognized argument stays last
    expected.push_back("--agentdir=" + root + "/data/Agent");
    expected.push_back("--crvndir=" + root + "/data");
    expected.push_back("--setupdir=" + root + "/setup");
    // The three folders have to be sorted in among the others: "--agentdir" goes before "--cmdver"
    // and "--crvndir" after it. The unrecognized argument is put back only afterwards, since
    // sorting would place it between "--elevated" and "--locale".
    std::sort(expected.begin(), expected.end());
    expected.push_back("--extra-thing");
  }
  EXPECT_EQ(rig.system.launches[0].arguments, expected) << c.name;
  // The run's command line (and the process-wide one) is untouched: the
  // relaunch changes a copy.
  EXPECT_EQ(rig.commandLine->values.cmdver, 0);
  // Setting the session for the relaunch also marks it as given. Were that done on the run's own
  // command line, later code would take it for something the user typed.
  EXPECT_FALSE(rig.commandLine->IsGiven("session"));
  EXPECT_EQ(GetInstallerArguments().cmdver, 0);
  EXPECT_FALSE(GetInstallerCommandLine().IsGiven("session"));
}

// The same path as bundlePath in MakeLocator(); RunSetupArguments expects it as processpath when
// no earlier bundle is known.
const std::string kBundle = "/Volumes/Corvane/Corvane Setup.app";

// Elevation launches the running bundle whether or not an earlier path is known, while a restart
// of the original prefers that path and falls back to the running bundle. Only the original is
// told latestversion and mfilurl, and only an elevated run gets "--elevated". Metadata, locale,
// region and session go along in all four cases.
INSTANTIATE_TEST_SUITE_P(
    Reasons, RestartTable,
    ::testing::Values(
        RestartCase{"elevate", RESTART_ELEVATE, "", "/Volumes/Corvane/Corvane Setup.app", true,
                    Args{"--cmdver=1", "--elevated", "--locale=enUS", "--metadata=bWV0YQ==", "--mode=setup",
                         "--region=EU", "--session=555", "--transport=1", "--extra-thing"}},
        RestartCase{"original without processpath", RESTART_RUN_ORIGINAL, "", "/Volumes/Corvane/Corvane Setup.app",
                    false,
                    Args{"--cmdver=1", "--latestversion=2700", "--locale=enUS",
                         "--metadata=bWV0YQ==", "--mfilurl=http://127.0.0.1/setup.mfil", "--mode=setup", "--region=EU",
                         "--session=555", "--transport=1", "--extra-thing"}},
        RestartCase{"original with processpath", RESTART_RUN_ORIGINAL, "/first/Corvane Setup.app",
                    "/first/Corvane Setup.app", false,
                    Args{"--cmdver=1", "--latestversion=2700", "--locale=enUS",
                         "--metadata=bWV0YQ==", "--mfilurl=http://127.0.0.1/setup.mfil", "--mode=setup", "--region=EU",
                         "--session=555", "--transport=1", "--extra-thing"}},
        RestartCase{"elevate passes a relaunch path on", RESTART_ELEVATE, "/first/Corvane Setup.app",
                    "/Volumes/Corvane/Corvane Setup.app", true,
                    Args{"--cmdver=1", "--elevated", "--locale=enUS", "--metadata=bWV0YQ==", "--mode=setup",
                         "--region=EU", "--session=555", "--transport=1", "--extra-thing"}}),
    [](const ::testing::TestParamInfo<RestartCase>& info) {
      std::string name;
      // The names hold spaces, which test names may not: "original with processpath" becomes
      // "original_with_processpath".
      for (const char* p = info.param.name; *p != 0; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(StateHandlersTest, RunSetupArguments) {
  for (const char* processPath : {"", "/first/Corvane Setup.app"}) {
    rig.driver.reset();
    locator = MakeLocator();
    locator->processPath = processPath;
    // rig.system outlives the driver, so the launch of the round before would still be counted.
    rig.system.launches.clear();
    Build();
    rig.driver->TriggerRestart(RESTART_RUN_SETUP);
    rig.driver->Restart();
    ASSERT_EQ(rig.system.launches.size(), 1u);
    EXPECT_EQ(rig.system.launches[0].path, locator->setupBundlePath);
    // An earlier path is passed on unchanged instead of being replaced by the running bundle, so
    // after several relaunches the first bundle is still known.
    const std::string expected = *processPath != 0 ? processPath : kBundle;
    EXPECT_EQ(rig.system.launches[0].arguments, (Args{"--cmdver=1", "--locale=enUS", "--mode=setup",
                                                      "--processpath=" + expected, "--region=EU", "--session=555"}));
  }
}

TEST_F(StateHandlersTest, ElevatingTwiceIsAnError) {
  for (bool pyrrant : {false, true}) {
    rig.driver.reset();
    ResetInstallerCommandLine();
    GetInstallerCommandLine().Parse({"--elevated"});
    Build();
    rig.system.isPyrrantTool = pyrrant;
    rig.driver->System() = rig.system.Operations();
    // The run already carries "--elevated", so asking again would only repeat a step that did not
    // help. The refusal comes before the launch, which leaves the launch list empty and the
    // pending flag down. The code is 35, or 36 for a pyrrant run.
    rig.driver->TriggerRestart(RESTART_ELEVATE);
    try {
      rig.driver->Restart();
      ADD_FAILURE();
    } catch (const BootstrapperException& e) {
      EXPECT_EQ(e.code, pyrrant ? 36 : 35);
    }
    EXPECT_TRUE(rig.system.launches.empty());
    EXPECT_FALSE(rig.controller->elevatedRestartPending.load());
  }
}

TEST_F(StateHandlersTest, FailedLaunchIs91AndEmptyValuesAreNotSet) {
  locator = MakeLocator();
  locator->locale.clear();
  locator->requestedRegion.clear();
  Build();
  // Cleared a second time because building the driver sets the locale again.
  locator->locale.clear();
  rig.driver->session.clear();
  rig.system.launchResult = false;
  rig.driver->TriggerRestart(RESTART_RUN_ORIGINAL);
  try {
    rig.driver->Restart();
    FAIL();
  } catch (const BootstrapperException& e) {
    EXPECT_EQ(e.code, 91);
  }
  // The launch was attempted and its arguments recorded before the failure became error 91.
  ASSERT_EQ(rig.system.launches.size(), 1u);
  // Locale, region and session are empty here, and their options are left out altogether instead
  // of being passed as "--locale=" with nothing behind it.
  EXPECT_EQ(rig.system.launches[0].arguments,
            (Args{"--cmdver=1", "--latestversion=2700", "--mfilurl=http://127.0.0.1/setup.mfil", "--mode=setup"}));
}

TEST_F(StateHandlersTest, SessionAndLocaleWithControlCharactersAreNotPassedOn) {
  locator = MakeLocator();
  Build();
  locator->locale = "en\nUS";
  locator->requestedRegion = "E\tU";
  // A line break followed by an option's text: the whole session is dropped, so "--elevated"
  // cannot reach the new run by this way.
  rig.driver->session = "1\n--elevated";
  rig.driver->metadata = "m\r";
  rig.driver->TriggerRestart(RESTART_RUN_ORIGINAL);
  rig.driver->Restart();
  ASSERT_EQ(rig.system.launches.size(), 1u);
  for (const std::string& argument : rig.system.launches[0].arguments) {
    // Characters below 0x20 are the control characters, tab and line breaks among them. The cast
    // keeps bytes from 0x80 up from counting as negative where char is signed.
    for (char ch : argument) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << argument;
  }
  EXPECT_EQ(rig.system.launches[0].arguments,
            (Args{"--cmdver=1", "--latestversion=2700", "--mfilurl=http://127.0.0.1/setup.mfil", "--mode=setup"}));
}

TEST_F(StateHandlersTest, UnknownReasonFails) {
  Build();
  // Any number is accepted when the restart is requested; it is Restart() that refuses a reason it
  // has no target for, before it launches anything.
  rig.driver->TriggerRestart(static_cast<RestartReason>(7));
  EXPECT_THROW(rig.driver->Restart(), BootstrapperException);
  EXPECT_TRUE(rig.system.launches.empty());
}

}  // namespace
}  // namespace Bootstrapper
