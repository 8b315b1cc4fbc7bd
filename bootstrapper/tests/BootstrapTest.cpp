/*
 * Checks the driver's decisions against fake parts: what it refuses to be built from, which state
 * follows an exception, which mode and first state it picks, and how its loop waits, wakes and
 * ends. Tests set the command line and fakes before rig.Build(), because the constructor already
 * reads them. Tests of single rules then set the driver's fields and call HandleException,
 * ConvertException or PostException directly. Together they pin down an order: disk space first,
 * then the exception count and its limit, then conversion of the code, then the rule of the
 * current state.
 */
#include "bootstrapper/ErrorMessages.h"
#include "bootstrapper/Bootstrap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/tests/DriverTestSupport.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using testing::DriverRig;

class BootstrapTest : public testing::DriverTest {};

// A plain bootstrapper error: its agent code stays 0, so it is shown in the BTS domain even when
// the code is 1000.
BootstrapperException Bts(int code, ErrorDetails details = {}) { return BootstrapperException(code, details); }
// The return type is the base class, so the AgentException is sliced down to it. The agent domain
// survives because the base's own fields carry it: Agt(805) has code 1000 and GetAgentCode() 805.
BootstrapperException Agt(int code, ErrorDetails details = {}) {
  return AgentException(static_cast<AgentErrors::ErrorCode>(code), details);
}

// ------------------------------------------------------------- construction

// A part or system operation left unset is named when the driver is built;
// nothing of the driver runs, and nothing fills it with a real operation.
TEST_F(BootstrapTest, AnUnsetPartIsNamedWhenTheDriverIsBuilt) {
  using Clear = void (*)(BootstrapParts&);
// Makes one table row from a group and a member. Stringizing turns KOB_UNSET(host, launch) into
// the name "host.launch" and a lambda that nulls p.system.host.launch, so the expected name cannot
// drift from the member it clears.
#define KOB_UNSET(group, member)                                                    \
  {                                                                                 \
#group "." #member, [](BootstrapParts & p) { p.system.group.member = nullptr; } \
  }
  // The lambdas capture nothing, which lets them convert to the plain function pointer Clear. An
  // operation added to the system groups needs a row here to be covered.
  const std::pair<const char*, Clear> cases[] = {
      {"controller", [](BootstrapParts& p) { p.controller.reset(); }},
      {"analytics", [](BootstrapParts& p) { p.analytics.reset(); }},
      {"commandLine", [](BootstrapParts& p) { p.commandLine.reset(); }},
      KOB_UNSET(host, getFreeSpace),
      KOB_UNSET(host, getBundlePath),
      KOB_UNSET(host, launch),
      KOB_UNSET(host, countOtherInstances),
      KOB_UNSET(host, fixPermissions),
      KOB_UNSET(host, needsElevation),
      KOB_UNSET(host, canElevate),
      KOB_UNSET(host, hasAdminRights),
      KOB_UNSET(host, getCurrentUserId),
      KOB_UNSET(host, getEmbeddedData),
      KOB_UNSET(host, formatRandomId),
      KOB_UNSET(host, nowMs),
      KOB_UNSET(host, readBundleBuild),
      KOB_UNSET(settings, hasGameMap),
      KOB_UNSET(settings, isLauncher),
      KOB_UNSET(settings, isPyrrantTool),
      KOB_UNSET(settings, setupProductCode),
      KOB_UNSET(settings, releaseSettings),
      KOB_UNSET(strings, getUiLocale),
      KOB_UNSET(strings, setUiLocale),
      KOB_UNSET(strings, initErrorTables),
      KOB_UNSET(strings, setErrorTablesLocale),
      KOB_UNSET(strings, shutdownErrorTables),
      KOB_UNSET(strings, bootstrapperErrorCodeText),
      KOB_UNSET(strings, agentErrorCodeText),
      KOB_UNSET(strings, bootstrapperErrorMessage),
      KOB_UNSET(strings, agentErrorMessage),
      KOB_UNSET(strings, printException),
      KOB_UNSET(reporting, registerCrashReporter),
      KOB_UNSET(reporting, getCrashReporterPath),
      KOB_UNSET(reporting, addLogFile),
      KOB_UNSET(reporting, removeOldLogFiles),
      KOB_UNSET(reporting, shutdownLogging),
      KOB_UNSET(files, createDirectory),
      KOB_UNSET(files, getPathType),
      KOB_UNSET(files, deleteFile),
  };
#undef KOB_UNSET
  for (const auto& [name, clear] : cases) {
    // Fresh parts for each row, so that exactly one of them is unset when the driver is built.
    BootstrapParts parts = rig.Parts();
    clear(parts);
    try {
      Bootstrap driver(std::move(parts));
      // Adds a failure without leaving the test, so the remaining rows are still tried.
      ADD_FAILURE() << name << ": the driver was built";
    } catch (const std::invalid_argument& e) {
      // The space in front makes the name match as a whole word: a message naming some longer
      // member that merely ends in the same text would not pass.
      EXPECT_NE(std::string(e.what()).find(std::string(" ") + name + " is not set"), std::string::npos) << e.what();
    }
  }
  // The counters cover the whole loop: a constructor that set up the error tables or the crash
  // reporter before checking its parts would leave a trace here.
  EXPECT_EQ(rig.system.initErrorTables, 0);
  EXPECT_EQ(rig.system.shutdownErrorTables, 0);
  EXPECT_TRUE(rig.system.crashRegistrations.empty());
}

// The program's own operations leave nothing unset (none of them runs here).
TEST_F(BootstrapTest, TheRealSystemOperationsSetEveryMember) {
  // Checks the real table without calling its entries; a member added to the operations but left
  // unset in the real table would fail here rather than when the program starts.
  EXPECT_NO_THROW(CheckSystemOperations(RealSystemOperations()));
}

// The driver reads the command line and reports through the analytics it
// is given, not the process-wide ones.
TEST_F(BootstrapTest, TheDriverUsesTheCommandLineAndAnalyticsOfItsParts) {
  BootstrapParts parts = rig.Parts();
  rig.commandLine->values.mode = "launcher";
  auto analytics = std::make_unique<testing::FakeAnalytics>();
  // Taken before the move, because the local pointer is empty afterwards. The object itself does
  // not move, so the reference stays good for as long as the driver keeps its analytics.
  testing::FakeAnalytics& reports = *analytics;
  parts.analytics = std::move(analytics);
  Bootstrap driver(std::move(parts));
  EXPECT_EQ(driver.isSetup, 0);
  // The process-wide arguments still have no mode, so the launcher mode seen above can only have
  // come from the parts.
  EXPECT_TRUE(GetInstallerArguments().mode.empty());

  driver.state = STATE_UPDATE_AGENT;
  // With the count already at the limit, the next exception is fatal whatever the state's rule
  // says, which forces a report. Code 60 is 3C in hexadecimal, hence the ending of the expected
  // text.
  driver.exceptionCount = kMaximumExceptions;
  EXPECT_THROW(driver.HandleException(Bts(60)), BootstrapperException);
  EXPECT_EQ(reports.reports,
            (std::vector<std::string>{"ReportInvisibleError Exceeded maximum exception count KOBCRVBTS0000003C"}));
  // The process-wide recorder stays empty: the report went to the given object and was not sent
  // twice.
  EXPECT_TRUE(Analytics::RecordedReports("ReportErrorString").empty());
}

// ------------------------------------------------------------ recovery rules

// The flags a case starts from.
struct Flags {
  // The defaults describe a setup run in which nothing has failed or been tried yet, so a row
  // names just the flags that differ.
  bool setup = true;
  bool agentInstalled = false;
  bool agentUpdateFailed = false;
  bool clientUpdateFailed = false;
  bool selfUpdateChecked = false;
  // True by default, which closes the step back to STATE_UPDATE_AGENT in the client failure rules.
  // Rows that expect that step clear it.
  bool agentUpdateWanted = true;
  bool clientUpdateDone = false;
  // Retries already used for the unregistered client check: with 3 another one is allowed, with 4
  // the failure is fatal.
  int unregisteredRetries = 0;
};

// One row of the rule table: the state and flags before the exception, and what HandleException
// must do with it. A row expects either a recovery or a fatal error, and fatalCode tells which.
struct RecoveryCase {
  const char* name;
  State state;
  // A function rather than a finished exception, so the table holds no exception objects and the
  // test builds its own when it runs.
  BootstrapperException (*make)();
  Flags flags;
  // Either the next state (fatalCode 0) or the fatal code/agent code posted.
  State next;
  // Nonzero means the rule must throw. The test then ignores next, expectVerify and expectReset,
  // and such rows carry STATE_INVALID_PROGRESS_STATE as a filler.
  int fatalCode;
  // Nonzero only beside fatalCode 1000, and it then selects the AGT domain of the posted text.
  int fatalAgentCode;
  // Flags the rule sets.
  bool expectVerify;
  // Whether ResetOperationState must appear in the log, once if true and not at all if false. In
  // the table it goes with a step back to STATE_UPDATE_AGENT.
  bool expectReset;
};

class RecoveryTable : public BootstrapTest, public ::testing::WithParamInterface<RecoveryCase> {};

// Puts the driver straight into the state and flags of the row, hands it one exception, and checks
// the outcome. The main loop does not run, so nextState is exactly what the rule left there.
TEST_P(RecoveryTable, AppliesTheRuleOfTheState) {
  const RecoveryCase& c = GetParam();
  // Has to come before Build(), since the driver settles on setup or launcher while it is being
  // built.
  if (!c.flags.setup) GetInstallerCommandLine().values.mode = "launcher";
  rig.Build();
  Bootstrap& d = *rig.driver;
  d.state = c.state;
  // Starts out equal to the current state, so a rule that moves on must really store its target; a
  // value left by the constructor cannot pass for it.
  d.nextState.store(c.state);
  d.agentInstalled = c.flags.agentInstalled;
  d.agentUpdateFailed = c.flags.agentUpdateFailed;
  d.clientUpdateFailed = c.flags.clientUpdateFailed;
  d.selfUpdateChecked = c.flags.selfUpdateChecked;
  d.agentUpdateWanted = c.flags.agentUpdateWanted;
  d.clientUpdateDone = c.flags.clientUpdateDone;
  d.unregisteredRetries = c.flags.unregisteredRetries;
  const BootstrapperException e = c.make();
  if (c.fatalCode == 0) {
    // Stops the row on a throw, because the state and flags below would then say nothing about the
    // rule.
    ASSERT_NO_THROW(d.HandleException(e)) << c.name;
    EXPECT_EQ(d.nextState.load(), c.next) << c.name;
    EXPECT_EQ(d.verifyAgentPackage, c.expectVerify) << c.name;
    EXPECT_EQ(rig.log.Count("ResetOperationState"), c.expectReset ? 1 : 0) << c.name;
  } else {
    try {
      d.HandleException(e);
      ADD_FAILURE() << c.name << ": not fatal";
    } catch (const BootstrapperException& fatal) {
      // Both codes are compared, as 1000 alone does not tell an agent error from a plain
      // bootstrapper error with that number.
      EXPECT_EQ(fatal.code, c.fatalCode) << c.name;
      EXPECT_EQ(fatal.GetAgentCode(), c.fatalAgentCode) << c.name;
      // What the error screen gets.
      d.PostException(fatal);
      const std::string domain = c.fatalAgentCode != 0 ? "AGT" : "BTS";
      // Exactly long enough: 6 characters of prefix, 3 of domain, 8 hexadecimal digits and the
      // terminating zero make 18. A longer domain would be cut short by snprintf.
      char text[18];
      snprintf(text, sizeof(text), "KOBCRV%s%08X", domain.c_str(),
               static_cast<unsigned>(c.fatalAgentCode != 0 ? c.fatalAgentCode : c.fatalCode));
      EXPECT_EQ(rig.controller->codeText, text) << c.name;
    }
  }
  // Counted once whether the exception was recovered from or thrown on. This includes codes that
  // conversion rejects at once, such as agent 800, so counting comes before conversion.
  EXPECT_EQ(d.exceptionCount, 1) << c.name;
}

const Flags kDefault{};
// Returns the defaults with a few changes, so a row stays correct when a flag is added to Flags.
Flags With(std::function<void(Flags&)> change) {
  Flags f;
  change(f);
  return f;
}

// The columns after the flags are next state, fatal code, fatal agent code, verify and reset. Rows
// of one state are best read as a ladder: each flag marks a remedy as used up, and the rule takes
// the next one until nothing is left and the error is fatal. For client update failures the ladder
// is accepting the failure and launching, updating the agent, extracting it with verification,
// updating the bootstrapper.
INSTANTIATE_TEST_SUITE_P(
    Rules, RecoveryTable,
    ::testing::Values(
        RecoveryCase{"self-update from update bootstrapper", STATE_UPDATE_BOOTSTRAPPER, [] { return Bts(40); },
                     kDefault, STATE_UPDATE_BOOTSTRAPPER, 0, 0, false, false},
        RecoveryCase{"self-update already checked", STATE_UPDATE_BOOTSTRAPPER, [] { return Bts(40); },
                     With([](Flags& f) { f.selfUpdateChecked = true; }), STATE_INVALID_PROGRESS_STATE, 40, 0, false,
                     false},
        RecoveryCase{"self-update gives up on 37", STATE_EXTRACT_AGENT, [] { return Bts(37); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 37, 0, false, false},
        RecoveryCase{"extract agent retries through self-update", STATE_EXTRACT_AGENT, [] { return Bts(79); }, kDefault,
                     STATE_UPDATE_BOOTSTRAPPER, 0, 0, false, false},
        RecoveryCase{"agent update failure accepted once", STATE_UPDATE_AGENT, [] { return Agt(500); }, kDefault,
                     STATE_CHECK_CLIENT, 0, 0, false, false},
        RecoveryCase{"agent update failure twice: extract with verification", STATE_UPDATE_AGENT,
                     [] { return Agt(500); }, With([](Flags& f) { f.agentUpdateFailed = true; }), STATE_EXTRACT_AGENT,
                     0, 0, true, false},
        RecoveryCase{"agent update failure twice after an install: self-update", STATE_UPDATE_AGENT,
                     [] { return Agt(500); }, With([](Flags& f) {
                       // Extraction with verification would be the answer to a second failure, but
                       // agentInstalled says that it has been used. The self-update has not been
                       // checked yet, so it comes next.
                       f.agentUpdateFailed = true;
                       f.agentInstalled = true;
                     }),
                     STATE_UPDATE_BOOTSTRAPPER, 0, 0, false, false},
        RecoveryCase{"check client without an installed package", STATE_CHECK_CLIENT, [] { return Bts(41); }, kDefault,
                     STATE_EXTRACT_AGENT, 0, 0, true, false},
        RecoveryCase{"check client after install and self-update check is fatal", STATE_CHECK_CLIENT,
                     [] { return Bts(41); }, With([](Flags& f) {
                       // Both remedies for code 41 are spent here, the extraction by the first
                       // flag and the self-update by the second, so the error itself is thrown.
                       f.agentInstalled = true;
                       f.selfUpdateChecked = true;
                     }),
                     STATE_INVALID_PROGRESS_STATE, 41, 0, false, false},
        RecoveryCase{"agent 805 in update client is fatal", STATE_UPDATE_CLIENT, [] { return Agt(805); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 1000, 805, false, false},
        RecoveryCase{"agent 800 is fatal", STATE_LAUNCH_CLIENT, [] { return Agt(800); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 1000, 800, false, false},
        RecoveryCase{"agent 810 is fatal", STATE_UPDATE_AGENT, [] { return Agt(810); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 1000, 810, false, false},
        RecoveryCase{"agent 811 is not fatal", STATE_UPDATE_AGENT, [] { return Agt(811); }, kDefault,
                     STATE_CHECK_CLIENT, 0, 0, false, false},
        RecoveryCase{"agent 2250 becomes 74: update failure rule", STATE_UPDATE_CLIENT, [] { return Agt(2250); },
                     kDefault, STATE_LAUNCH_CLIENT, 0, 0, false, false},
        RecoveryCase{"agent 2602 is fatal as 13", STATE_UPDATE_CLIENT, [] { return Agt(2602, {{"filename", "/x"}}); },
                     kDefault, STATE_INVALID_PROGRESS_STATE, 13, 0, false, false},
        RecoveryCase{"second update failure, no agent update yet", STATE_UPDATE_CLIENT, [] { return Bts(75); },
                     With([](Flags& f) {
                       // The first failure was accepted already, and no agent update was wanted so
                       // far. The rule can therefore still ask for one, and resets the operation
                       // state on the way.
                       f.clientUpdateFailed = true;
                       f.agentUpdateWanted = false;
                     }),
                     STATE_UPDATE_AGENT, 0, 0, false, true},
        RecoveryCase{"second update failure after failed agent update", STATE_UPDATE_CLIENT, [] { return Bts(75); },
                     With([](Flags& f) {
                       // agentUpdateWanted keeps its default of true, so the agent update counts
                       // as tried. Its failure points at the agent package, which is extracted
                       // again with verification.
                       f.clientUpdateFailed = true;
                       f.agentUpdateFailed = true;
                     }),
                     STATE_EXTRACT_AGENT, 0, 0, true, false},
        RecoveryCase{"second update failure ends in self-update", STATE_UPDATE_CLIENT, [] { return Bts(75); },
                     With([](Flags& f) { f.clientUpdateFailed = true; }), STATE_UPDATE_BOOTSTRAPPER, 0, 0, false,
                     false},
        RecoveryCase{"second update failure with nothing left is fatal", STATE_UPDATE_CLIENT, [] { return Bts(75); },
                     With([](Flags& f) {
                       // The agent update was wanted and did not fail, so there is no agent step
                       // to take, and the self-update is used up as well. Code 75 goes out
                       // unchanged because this is a setup run.
                       f.clientUpdateFailed = true;
                       f.selfUpdateChecked = true;
                     }),
                     STATE_INVALID_PROGRESS_STATE, 75, 0, false, false},
        RecoveryCase{"launch before any update tries the update", STATE_LAUNCH_CLIENT, [] { return Bts(93); }, kDefault,
                     STATE_UPDATE_CLIENT, 0, 0, false, false},
        RecoveryCase{"launch after failed update, no agent update", STATE_LAUNCH_CLIENT, [] { return Bts(93); },
                     With([](Flags& f) {
                       // clientUpdateDone keeps the earlier launch rule from applying, which would
                       // go to STATE_UPDATE_CLIENT. What remains is the treatment of a failed
                       // client update.
                       f.clientUpdateDone = true;
                       f.clientUpdateFailed = true;
                       f.agentUpdateWanted = false;
                     }),
                     STATE_UPDATE_AGENT, 0, 0, false, true},
        RecoveryCase{"launch after update goes to client operation failure", STATE_LAUNCH_CLIENT,
                     [] { return Bts(94); }, With([](Flags& f) {
                       // clientUpdateFailed stays false, yet the outcome equals that of the row
                       // above: after a finished update, a launch failure is not accepted a first
                       // time as an update failure would be.
                       f.clientUpdateDone = true;
                       f.agentUpdateWanted = false;
                     }),
                     STATE_UPDATE_AGENT, 0, 0, false, true},
        RecoveryCase{"launch after update with agent update wanted: self-update", STATE_LAUNCH_CLIENT,
                     [] { return Bts(94); }, With([](Flags& f) { f.clientUpdateDone = true; }),
                     STATE_UPDATE_BOOTSTRAPPER, 0, 0, false, false},
        RecoveryCase{"unregistered check retried", STATE_CHECK_UNREGISTERED_CLIENT, [] { return Agt(1008); },
                     With([](Flags& f) { f.unregisteredRetries = 3; }), STATE_CHECK_CLIENT, 0, 0, false, false},
        RecoveryCase{"unregistered check fifth failure is fatal", STATE_CHECK_UNREGISTERED_CLIENT,
                     [] { return Agt(1008); }, With([](Flags& f) { f.unregisteredRetries = 4; }),
                     STATE_INVALID_PROGRESS_STATE, 1000, 1008, false, false},
        RecoveryCase{"92 in install client: agent unreachable", STATE_INSTALL_CLIENT, [] { return Bts(92); }, kDefault,
                     STATE_EXTRACT_AGENT, 0, 0, true, false},
        RecoveryCase{"agent 1 becomes 92", STATE_CHECK_ENVIRONMENT, [] { return Agt(1); }, kDefault,
                     STATE_EXTRACT_AGENT, 0, 0, true, false},
        RecoveryCase{"agent 2 becomes 92", STATE_START_AGENT, [] { return Agt(2); }, kDefault, STATE_EXTRACT_AGENT, 0,
                     0, true, false},
        RecoveryCase{"92 in start agent before any install", STATE_START_AGENT, [] { return Bts(92); }, kDefault,
                     STATE_EXTRACT_AGENT, 0, 0, true, false},
        RecoveryCase{"92 after install and check is fatal", STATE_START_AGENT, [] { return Bts(92); },
                     With([](Flags& f) {
                       // Same exhausted pair as for code 41 in the client check: with neither
                       // extraction nor self-update left, 92 is thrown.
                       f.agentInstalled = true;
                       f.selfUpdateChecked = true;
                     }),
                     STATE_INVALID_PROGRESS_STATE, 92, 0, false, false},
        RecoveryCase{"no rule in start agent", STATE_START_AGENT, [] { return Bts(50); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 50, 0, false, false},
        RecoveryCase{"no rule in install client", STATE_INSTALL_CLIENT, [] { return Agt(2600); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 1000, 2600, false, false},
        RecoveryCase{"no rule in trigger restart", STATE_TRIGGER_RESTART, [] { return Bts(91); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 91, 0, false, false},
        RecoveryCase{"75 in a launcher run is shown as 77", STATE_CHECK_ENVIRONMENT, [] { return Bts(75); },
                     With([](Flags& f) { f.setup = false; }), STATE_INVALID_PROGRESS_STATE, 77, 0, false, false},
        RecoveryCase{"75 in a setup run stays 75", STATE_CHECK_ENVIRONMENT, [] { return Bts(75); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 75, 0, false, false},
        RecoveryCase{"plain 1000 is a BTS error", STATE_CHECK_AGENT, [] { return Bts(1000); }, kDefault,
                     STATE_INVALID_PROGRESS_STATE, 1000, 0, false, false}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) {
      std::string name;
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and the names
      // must be unique, so two rows must differ in more than punctuation. The cast matters because
      // isalnum is undefined for negative char values.
      for (const char* p = info.param.name; *p != 0; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Nine exceptions are recovered from in a state whose rule would retry, and the tenth is thrown
// although that rule still applies.
TEST_F(BootstrapTest, TenthExceptionIsFatalEvenWithARule) {
  rig.Build();
  Bootstrap& d = *rig.driver;
  d.state = STATE_CHECK_UNREGISTERED_CLIENT;
  for (int i = 0; i < 9; ++i) {
    // Put back in each round, because the state's own limit on retries would otherwise make the
    // fifth exception fatal and hide the overall limit.
    d.unregisteredRetries = 0;
    ASSERT_NO_THROW(d.HandleException(Bts(60 + i))) << i;
  }
  d.unregisteredRetries = 0;
  try {
    // Agent code 2250 would normally be converted to 74. It comes out as 1000 with agent code
    // 2250, which shows that the limit is checked before conversion.
    d.HandleException(Agt(2250));
    FAIL() << "the tenth exception must be fatal";
  } catch (const BootstrapperException& e) {
    // e itself, not converted.
    EXPECT_EQ(e.code, 1000);
    EXPECT_EQ(e.GetAgentCode(), 2250);
  }
  EXPECT_EQ(d.exceptionCount, 10);
  const auto reports = Analytics::RecordedReports("ReportErrorString");
  ASSERT_EQ(reports.size(), 1u);
  // The report uses the BTS domain and the plain code, 1000 being 3E8 in hexadecimal, although the
  // exception carries an agent code. PostException would choose the AGT domain for it.
  EXPECT_EQ(reports[0].values,
            (std::vector<std::string>{"2", "Exceeded maximum exception count", "KOBCRVBTS000003E8"}));
}

// Below the minimum, the original error is replaced by code 12; exactly the minimum is still
// enough. The rows sit on both sides of that edge, with 0 as the extreme.
TEST_F(BootstrapTest, DiskFullSubstitutionAtTheThreshold) {
  struct Case {
    uint64_t freeSpace;
    bool diskFull;
  } cases[] = {{kMinimumFreeSpace, false}, {kMinimumFreeSpace - 1, true}, {0, true}, {kMinimumFreeSpace + 1, false}};
  for (const Case& c : cases) {
    rig.system.freeSpace = c.freeSpace;
    // A new driver for each row, so the exception count checked below starts at 0.
    rig.Build();
    rig.driver->state = STATE_UPDATE_AGENT;
    if (c.diskFull) {
      try {
        rig.driver->HandleException(Agt(500, {{"file", "x"}}));
        ADD_FAILURE() << c.freeSpace;
      } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.code, 12) << c.freeSpace;
        // The screen says how much space the program still needs.
        EXPECT_EQ(e.details, (ErrorDetails{{"space", FormatSpaceNeeded(kMinimumFreeSpace - c.freeSpace)}}));
      }
      // Not counted: the substitution comes first.
      EXPECT_EQ(rig.driver->exceptionCount, 0);
    } else {
      EXPECT_NO_THROW(rig.driver->HandleException(Agt(500))) << c.freeSpace;
      // With enough space the ordinary rule applies, here the first agent update failure, which is
      // accepted.
      EXPECT_EQ(rig.driver->nextState.load(), STATE_CHECK_CLIENT);
    }
  }
}

// An unknown amount of free space takes the same path as none at all, so a failure on such a
// volume ends as disk full instead of being retried.
TEST_F(BootstrapTest, UnreadableFreeSpaceCountsAsFull) {
  rig.Build();
  // The file layer answers 0 for a volume it cannot ask.
  rig.driver->System().host.getFreeSpace = [](const std::string&) { return uint64_t(0); };
  // In this state agent code 500 has a recovery, so a throw can only come from the disk check.
  rig.driver->state = STATE_UPDATE_AGENT;
  try {
    rig.driver->HandleException(Agt(500));
    FAIL();
  } catch (const BootstrapperException& e) {
    EXPECT_EQ(e.code, 12);
  }
}

// Calls ConvertException alone, without counting or rules. Agent codes 2200 to 2299 become 74,
// with both ends and the first code beyond them in the table; 1 and 2 become 92, while 3 stays an
// agent error.
TEST_F(BootstrapTest, ConversionTable) {
  struct Case {
    bool setup;
    BootstrapperException (*make)();
    // The expected value of the flag through which ConvertException tells its caller whether it
    // replaced the exception.
    bool changed;
    int code;        // the result's code (0: thrown)
    int thrownCode;  // what is thrown at once
  } cases[] = {
      {false,
       [] {
         // Replaced only in a launcher run; the next row passes the same code through in a setup
         // run. The details are there to show that they survive the change to 77.
         return Bts(75, {{"a", "b"}});
       },
       true, 77, 0},
      {true, [] { return Bts(75); }, false, 75, 0},
      {true, [] { return Agt(800); }, false, 0, 1000},
      {true, [] { return Agt(810); }, false, 0, 1000},
      {true,
       [] {
         // Not returned but thrown, as code 13. The file name must come along, since the message
         // shown to the user needs it.
         return Agt(2602, {{"filename", "f"}});
       },
       false, 0, 13},
      {true, [] { return Agt(2200); }, true, 74, 0},
      {true, [] { return Agt(2299); }, true, 74, 0},
      {true, [] { return Agt(2300); }, false, 1000, 0},
      {true, [] { return Agt(1); }, true, 92, 0},
      {true, [] { return Agt(2); }, true, 92, 0},
      {true, [] { return Agt(3); }, false, 1000, 0},
      {true, [] { return Bts(40); }, false, 40, 0},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    GetInstallerCommandLine().values.mode = c.setup ? "setup" : "launcher";
    rig.Build();
    // Starts as the opposite of the expected value, so ConvertException has to write the flag in
    // both cases; leaving it alone would fail the row.
    bool changed = !c.changed;
    const BootstrapperException e = c.make();
    if (c.thrownCode != 0) {
      try {
        rig.driver->ConvertException(e, changed);
        ADD_FAILURE() << i;
      } catch (const BootstrapperException& thrown) {
        EXPECT_EQ(thrown.code, c.thrownCode) << i;
        if (c.thrownCode == 13) {
          EXPECT_EQ(thrown.details.at("filename"), "f");
        }
      }
      // A throw leaves neither a result nor a flag to check.
      continue;
    }
    const BootstrapperException result = rig.driver->ConvertException(e, changed);
    EXPECT_EQ(changed, c.changed) << i;
    EXPECT_EQ(result.code, c.code) << i;
    // These two stand for a whole group of agent codes and carry no details of their own.
    if (c.code == 74 || c.code == 92) {
      EXPECT_TRUE(result.details.empty()) << i;
    }
    if (c.code == 77) {
      EXPECT_EQ(result.details, e.details);
    }
  }
}

// The number after the domain is hexadecimal, so agent code 805 ends in 325 and code 14 in 0E. The
// message is looked up in the same domain, with the details filled in.
TEST_F(BootstrapTest, PostExceptionUsesTheAgentDomainOnlyWithAnAgentCode) {
  rig.Build();
  rig.driver->PostException(Agt(805));
  EXPECT_EQ(rig.controller->codeText, "KOBCRVAGT00000325");
  EXPECT_EQ(rig.controller->message, "AGT message 805");
  rig.driver->PostException(Bts(14, {{"filename", "/d"}}));
  EXPECT_EQ(rig.controller->codeText, "KOBCRVBTS0000000E");
  EXPECT_EQ(rig.controller->message, "BTS message 14 filename=/d");
  EXPECT_FALSE(rig.controller->native);
  // Same controller as before, so the flag is seen to change from false to true with the kind of
  // exception.
  rig.driver->PostException(NativeException(16));
  EXPECT_TRUE(rig.controller->native);
}

// ------------------------------------------------------------- construction

TEST_F(BootstrapTest, ModeAndWantedUpdates) {
  // A mode that is given beats the launcher setting. "launcher" counts in either case of letters,
  // while "launchers" and "launch" count as setup, so neither prefix nor extension matches. The
  // setting decides only when the mode is empty. A launcher run wants a self-update only with
  // forceupdate or an mfilurl; a setup run wants one in each of these rows.
  struct Case {
    const char* mode;
    bool isLauncherSetting;
    bool forceupdate;
    const char* mfilurl;
    int isSetup;
    bool selfUpdate;
  } cases[] = {
      {"LAUNCHER", false, false, "", 0, false},
      {"launcher", false, false, "http://m", 0, true},
      {"launchers", true, false, "", 1, true},
      {"launch", true, false, "", 1, true},
      {"setup", true, false, "", 1, true},
      {"", true, false, "", 0, false},
      {"", true, true, "", 0, true},
      {"", false, false, "", 1, true},
  };
  for (const Case& c : cases) {
    ResetInstallerCommandLine();
    InstallerArguments& values = GetInstallerCommandLine().values;
    values.mode = c.mode;
    values.forceupdate = c.forceupdate;
    values.mfilurl = c.mfilurl;
    rig.system.isLauncher = c.isLauncherSetting;
    rig.Build();
    EXPECT_EQ(rig.driver->isSetup, c.isSetup) << c.mode;
    EXPECT_EQ(rig.driver->selfUpdateWanted, c.selfUpdate) << c.mode;
    // The agent and client updates follow the mode alone; forceupdate and mfilurl do not turn them
    // on in a launcher run.
    EXPECT_EQ(rig.driver->agentUpdateWanted, c.isSetup == 1) << c.mode;
    EXPECT_EQ(rig.driver->clientUpdateWanted, c.isSetup == 1) << c.mode;
    EXPECT_EQ(rig.driver->state, STATE_INVALID_PROGRESS_STATE);
    EXPECT_EQ(rig.system.initErrorTables, 1);
    // Cleared so that the check above means one initialization for each driver built.
    rig.system.initErrorTables = 0;
  }
}

// The first state is chosen during construction, so it can be read before the loop has run.
TEST_F(BootstrapTest, NoLocaleStartsWithTheLanguageSelection) {
  rig.Build();  // no locator: no locale resolved
  EXPECT_EQ(rig.driver->nextState.load(), STATE_SELECT_LANGUAGE);
}

// With a locator: relaunches decide the mode by the relaunching bundle's
// name, never want a self-update, and the first state follows the locale,
// selectlang and cmdver.
TEST_F(BootstrapTest, RelaunchModeAndFirstStateTable) {
  // A given mode beats the bundle name, which beats the launcher setting, and "setup" is found in
  // the name in either case of letters. An empty locale leads to the language selection even on a
  // relaunch. A resolved one leads there only with selectlang, a cmdver of 0 and no relaunch.
  struct Case {
    const char* processpath;  // "" : not a relaunch
    const char* mode;
    bool isLauncherSetting;
    bool forceupdate;
    const char* locale;  // the locale the locator resolved
    bool selectlang;
    int cmdver;
    int isSetup;
    bool selfUpdate;
    State first;
  } cases[] = {
      {"/a/Corvane Setup.app", "", true, false, "enUS", false, 1, 1, false, STATE_CHECK_ENVIRONMENT},
      {"/a/Corvane.app", "", false, false, "enUS", false, 1, 0, false, STATE_CHECK_ENVIRONMENT},
      {"/a/corvane SETUP.tool.app", "", false, false, "enUS", false, 1, 1, false, STATE_CHECK_ENVIRONMENT},
      {"/a/Corvane Setup.app", "", false, true, "enUS", false, 1, 1, false, STATE_CHECK_ENVIRONMENT},
      {"/a/Corvane.app", "setup", false, false, "enUS", false, 1, 1, false, STATE_CHECK_ENVIRONMENT},
      {"", "", false, false, "", false, 0, 1, true, STATE_SELECT_LANGUAGE},
      {"", "", false, false, "deDE", true, 0, 1, true, STATE_SELECT_LANGUAGE},
      {"", "", false, false, "deDE", true, 1, 1, true, STATE_CHECK_ENVIRONMENT},
      {"", "", false, false, "deDE", false, 0, 1, true, STATE_CHECK_ENVIRONMENT},
      {"/a/Corvane Setup.app", "", false, false, "deDE", true, 0, 1, false, STATE_CHECK_ENVIRONMENT},
      {"/a/Corvane Setup.app", "", false, false, "", true, 1, 1, false, STATE_SELECT_LANGUAGE},
  };
  for (const Case& c : cases) {
    ResetInstallerCommandLine();
    InstallerArguments& values = GetInstallerCommandLine().values;
    values.processpath = c.processpath;
    values.mode = c.mode;
    values.forceupdate = c.forceupdate;
    values.selectlang = c.selectlang;
    values.cmdver = c.cmdver;
    // Created after the arguments are in place, because its relaunched flag follows from
    // processpath, as the assertion below confirms.
    auto locator = std::make_shared<Locator>();
    locator->resolvedLocale = c.locale;
    locator->region = "US";
    ASSERT_EQ(locator->relaunched, *c.processpath != 0) << c.processpath;
    rig.system.isLauncher = c.isLauncherSetting;
    rig.Build(locator);
    const std::string label = std::string(c.processpath) + " mode=" + c.mode + " locale=" + c.locale;
    EXPECT_EQ(rig.driver->isSetup, c.isSetup) << label;
    EXPECT_EQ(rig.driver->selfUpdateWanted, c.selfUpdate) << label;
    EXPECT_EQ(rig.driver->nextState.load(), c.first) << label;
    if (*c.locale != 0) {
      // A resolved locale has to reach three places during construction: the locator, the user
      // interface and the error tables. One left out would mix languages on the error screen.
      EXPECT_EQ(locator->locale, c.locale) << label;
      EXPECT_EQ(rig.system.uiLocales.back(), c.locale) << label;
      EXPECT_EQ(rig.system.errorTableLocales.back(), c.locale) << label;
    }
    EXPECT_EQ(rig.system.crashRegistrations.back(), locator->agentDirectory);
    // Ends the driver while the locator and arguments of its row are still in place, before the
    // next round resets them.
    rig.driver.reset();
  }
}

// ---------------------------------------------------------------- main loop

TEST_F(BootstrapTest, InvalidStateEndsTheLoopWithAStandardError) {
  rig.Build();
  // A value the loop has no handling for. It surfaces as a std::runtime_error, and the count of 0
  // below shows that it did not pass through the recovery rules.
  rig.driver->nextState.store(static_cast<State>(14));
  EXPECT_THROW(rig.driver->MainLoop(), std::runtime_error);
  EXPECT_EQ(rig.driver->exceptionCount, 0);
}

TEST_F(BootstrapTest, QuitRequestEndsTheLoopBeforeAnyState) {
  rig.Build();
  // Set before the loop starts: the quit flag is looked at before the pending state is taken, so
  // neither the state nor the reports change.
  rig.controller->quit = true;
  rig.driver->nextState.store(STATE_CHECK_ENVIRONMENT);
  rig.driver->MainLoop();
  EXPECT_EQ(rig.driver->state, STATE_INVALID_PROGRESS_STATE);
  EXPECT_TRUE(Analytics::RecordedReports("SetBootstrapperState").empty());
}

// STATE_EXITING is reported like other states before the loop ends, which makes it the shortest
// run that leaves one report.
TEST_F(BootstrapTest, EveryStateChangeIsReportedByName) {
  rig.Build();
  rig.driver->nextState.store(STATE_EXITING);
  rig.driver->MainLoop();
  const auto reports = Analytics::RecordedReports("SetBootstrapperState");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].values[0], "STATE_EXITING");
}

TEST_F(BootstrapTest, ExitRequestedWhileTheThreadWaitsAndAfterItEnded) {
  rig.Build();
  // Fails early if the rig resolved a locale, as the thread would then not stop at the language
  // selection and the waits below would time out.
  ASSERT_EQ(rig.driver->nextState.load(), STATE_SELECT_LANGUAGE);
  ASSERT_TRUE(rig.driver->Start());
  // The thread waits in the language selection.
  ASSERT_TRUE(kobtest::WaitFor([&] { return rig.controller->requestedUiState.load() == UISTATE_RUNNING_LANGUAGE; }));
  EXPECT_TRUE(rig.driver->IsThreadRunning());
  // While it runs: false, and the next state stays exiting.
  EXPECT_FALSE(rig.driver->RequestExit());
  EXPECT_EQ(rig.driver->nextState.load(), STATE_EXITING);
  ASSERT_TRUE(kobtest::WaitFor(rig.controller->threadDone));
  // The controller hears of the end from the thread itself, which may still be finishing at that
  // moment, so the running flag needs a wait of its own.
  ASSERT_TRUE(kobtest::WaitFor([&] { return !rig.driver->IsThreadRunning(); }));
  EXPECT_TRUE(rig.driver->RequestExit());
  // Leaving on request is no error, so nothing may have reached the error screen.
  EXPECT_EQ(rig.controller->posted, 0);
}

TEST_F(BootstrapTest, TheLoopSleepsWhileNoTransitionIsPending) {
  rig.Build();
  ASSERT_TRUE(rig.driver->Start());
  ASSERT_TRUE(kobtest::WaitFor([&] { return rig.controller->requestedUiState.load() == UISTATE_RUNNING_LANGUAGE; }));
  // Taken only once the thread has reached the language selection, so the checks made on the way
  // there are not counted.
  const int64_t before = rig.controller->quitChecks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t checks = rig.controller->quitChecks.load() - before;
  // A waiting loop looks at the quit flag only when woken; a polling one
  // every few milliseconds, a spinning one hundreds of thousands of times.
  EXPECT_LE(checks, 2);
  rig.controller->quit = true;
  // Setting the flag does not wake a waiting loop. NoticeQuit has to follow it, in this order, or
  // the loop would wake, see no quit and sleep again.
  rig.driver->NoticeQuit();
  ASSERT_TRUE(kobtest::WaitFor(rig.controller->threadDone));
}

TEST_F(BootstrapTest, LocaleSelectionResumesTheLoop) {
  rig.Build();
  ASSERT_TRUE(rig.driver->Start());
  ASSERT_TRUE(kobtest::WaitFor([&] { return rig.controller->requestedUiState.load() == UISTATE_RUNNING_LANGUAGE; }));
  // Both fakes are changed while the thread waits, before OnLocaleSelected wakes it, so the
  // resumed loop finds the new locale and a known client.
  rig.system.uiLocale = "deDE";
  rig.agent->clientKnown = {true};
  rig.driver->OnLocaleSelected();
  ASSERT_TRUE(kobtest::WaitFor(rig.controller->threadDone));
  // The locale picked by the user must replace the error tables' language before later states can
  // fail and show a message.
  EXPECT_EQ(rig.system.errorTableLocales.back(), "deDE");
  EXPECT_EQ(rig.log.Count("LaunchClient"), 1);
}

}  // namespace
}  // namespace Bootstrapper
