// The bootstrapper's reports end to end: each report function against the
// stand-in BI and measurement-protocol collectors, through the analytics
// library built from the run's settings and preference.

#include "bootstrapper/Analytics.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "bootstrapper/BundleResources.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "src/BootstrapperAnalytics/AnalyticsManager.h"
#include "standins/collector/CollectorService.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper::Analytics {
namespace {

using kobstandin::BIMessage;
using kobstandin::CollectorService;
using kobstandin::MPHit;

// Each test follows the same order: settings, StartAnalytics, reports, Flush, then checks on the
// collectors. The report functions are free functions that keep their state (locale, step, session
// id) outside the fixture, so a test sets that state itself, usually through Start.
class AnalyticsTest : public ::testing::Test {
 protected:
  // The collectors are members and already exist here, so their addresses can go into the
  // settings.
  void SetUp() override { WriteSettings(""); }

  void TearDown() override {
    // Covers tests that left early through a failed ASSERT: whatever is queued goes out while the
    // collectors still exist and the settings folder is still set.
    manager.reset();
    SetBundleResourceFolderForTesting("");
  }

  // A Settings.json naming the stand-in collectors; `extra` is spliced in
  // as further members.
  void WriteSettings(const std::string& extra) {
    std::string folder = kobtest::MakeTempDir("resources");
    std::string product = R"("BaseSetupName": "Corvane Setup", "ProductUid": "crvn", "SetupProductCode": "CRVN",
        "ClientProductCode": "CRVN", "DefaultLocale": "enUS", "DefaultRegion": "US")";
    std::string services = "\"BICollectorUrl\": \"" + bi.BaseUrl() + "\", \"MPCollectorUrl\": \"" + mp.BaseUrl() +
                           "\", \"MPTrackingId\": \"UA-TEST-7\", \"MPHost\": \"corvane.test\"";
    // An empty extra gives a flat object. Any other value moves the members under game_map/kq2 and
    // is appended after that object, so real members must begin with a comma, while a single space
    // selects the nested form and adds nothing.
    std::string body = extra.empty() ? "{" + product + ", " + services + "}"
                                     : "{\"game_map\": {\"kq2\": {" + product + ", " + services + "}}" + extra + "}";
    kobtest::WriteFile(folder + "/Settings.json", body);
    // Must happen before StartAnalytics, which takes its configuration from these settings.
    SetBundleResourceFolderForTesting(folder);
  }

  // The run's analytics; `clock` stamps its events (empty: the system clock).
  void StartAnalytics(cva::analytics::EventClock clock = {}) {
    cva::analytics::AnalyticsConfig config = MakeAnalyticsConfig();
    config.clock = std::move(clock);
    manager = std::make_unique<cva::analytics::AnalyticsManager>(config);
  }
  // Drops the manager: everything queued is sent before this returns.
  void Flush() { manager.reset(); }

  // With newSession a CRVN.BI.SessionGenerate message precedes the session message; isSetup picks
  // the setup or the launcher steps. The hash becomes the session id.
  static void Start(bool newSession, bool isSetup, const std::string& hash = "12345") {
    StartSession(newSession, "deDE", "EU", hash, false, isSetup, "crvn");
  }

  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const BIMessage& m : bi.Messages()) types.push_back(m.type);
    return types;
  }

  std::vector<std::string> Pages() const {
    std::vector<std::string> pages;
    // A pageview is listed by its path and any other hit by its type, so a stray event would show
    // up as "event" and break an exact comparison.
    for (const MPHit& h : mp.Hits()) pages.push_back(h.Param("t") == "pageview" ? h.Param("dp") : h.Param("t"));
    return pages;
  }

  // Declared before the manager and therefore destroyed after it, so the manager's last sends
  // still find the collectors.
  CollectorService bi;
  CollectorService mp;
  std::unique_ptr<cva::analytics::AnalyticsManager> manager;
};

TEST_F(AnalyticsTest, ConfigurationComesFromTheSettings) {
  cva::analytics::AnalyticsConfig config = MakeAnalyticsConfig();
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.biCollectorUrl, bi.BaseUrl());
  EXPECT_EQ(config.mpCollectorUrl, mp.BaseUrl());
  EXPECT_EQ(config.mpTrackingId, "UA-TEST-7");
  EXPECT_EQ(config.mpHost, "corvane.test");
}

TEST_F(AnalyticsTest, SetupStartSendsTheSessionThePageAndTheBISession) {
  StartAnalytics();
  Start(true, true);
  Flush();
  EXPECT_EQ(Types(), (std::vector<std::string>{"CRVN.BI.SessionGenerate", "CRVN.BI.BootstrapperSession"}));
  EXPECT_EQ(Pages(), (std::vector<std::string>{"/setup-start/"}));
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(bi.Messages().size(), 2u);
  BIMessage generate = bi.Messages()[0];
  BIMessage session = bi.Messages()[1];
  std::string uuid = GetUserUUID();
  EXPECT_EQ(generate.Field("uuid"), uuid);
  EXPECT_EQ(generate.Field("session_id"), "12345");
  EXPECT_EQ(session.Field("step"), "setup-start");
  EXPECT_EQ(session.Field("uuid"), uuid);
  EXPECT_EQ(session.Field("game_uid"), "crvn");
  EXPECT_EQ(session.Field("game_locale"), "deDE");
  EXPECT_EQ(session.Field("bootstrapper_version"), "2598");
  EXPECT_EQ(session.Field("is_igr_mode"), "false");
  EXPECT_TRUE(session.Has("timestamp"));
  // The session message leaves this field out, while the install report carries it. Keep the
  // spelling in step with the one the reports use: a negative check passes for any name that no
  // message has.
  EXPECT_FALSE(session.Has("is_bootstapper_setup"));

  ASSERT_EQ(mp.Hits().size(), 1u);
  MPHit hit = mp.Hits()[0];
  EXPECT_EQ(hit.Param("tid"), "UA-TEST-7");
  EXPECT_EQ(hit.Param("cid"), uuid);
  // Ends in the same build number, 2598, that the BI session sends as bootstrapper_version.
  EXPECT_EQ(hit.Param("av"), "1.12.2.2598");
  EXPECT_EQ(hit.Param("ul"), "deDE");
  // The region given to Start, a dot and the MPHost setting: "EU" and "corvane.test".
  EXPECT_EQ(hit.Param("dh"), "EU.corvane.test");
  EXPECT_EQ(hit.Param("an"), "/APP/bootstrapper");
  EXPECT_EQ(GetContext().rngseed, GetRngSeed());
  EXPECT_EQ(bi.RejectedCount() + mp.RejectedCount(), 0u);
}

TEST_F(AnalyticsTest, LauncherStartSendsOnlyTheBIMessages) {
  StartAnalytics();
  Start(false, false);
  // Takes no arguments: "launcher-stop" follows from the isSetup value that Start was given.
  ReportStop();
  Flush();
  EXPECT_EQ(Types(), (std::vector<std::string>{"CRVN.BI.BootstrapperSession", "CRVN.BI.BootstrapperSession"}));
  ASSERT_EQ(bi.Messages().size(), 2u);
  EXPECT_EQ(bi.Messages()[0].Field("step"), "launcher-start");
  EXPECT_EQ(bi.Messages()[1].Field("step"), "launcher-stop");
  EXPECT_TRUE(mp.Hits().empty());
}

TEST_F(AnalyticsTest, GameMapGivesConversionPages) {
  // The space replaces the flat settings of SetUp with the game_map form. The same setup start
  // then reports conversion pages and steps instead of the setup ones.
  WriteSettings(" ");
  StartAnalytics();
  Start(false, true);
  ReportStop();
  Flush();
  EXPECT_EQ(Pages(), (std::vector<std::string>{"/conversion-start/", "/conversion-stop/"}));
  ASSERT_EQ(bi.Messages().size(), 2u);
  EXPECT_EQ(bi.Messages()[1].Field("step"), "conversion-stop");
}

TEST_F(AnalyticsTest, InstallStepSendsTheReportAndThePageview) {
  StartAnalytics();
  Start(false, false);
  // A version of -1 means none and its field is left out: here retail is absent and beta is sent
  // as "5". The path "install/agent" is reported as the page "/install/agent/".
  ReportInstallStep("install-agent", "install/agent", -1, 5);
  ReportErrorString(kInvisible, "Open Archive Failure", "agent.pkg");
  Flush();
  auto reports = bi.Messages("CRVN.BI.BootstrapperInstallReport");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Field("step"), "install-agent");
  EXPECT_FALSE(reports[0].Has("retail_agent_version"));
  EXPECT_EQ(reports[0].Field("beta_agent_version"), "5");
  EXPECT_EQ(reports[0].Field("is_bootstapper_setup"), "false");
  // The launcher start adds no page and the invisible error no event, which leaves the install
  // step's page alone in the list.
  EXPECT_EQ(Pages(), (std::vector<std::string>{"/install/agent/"}));
  auto errors = bi.Messages("CRVN.BI.BootstrapperError");
  ASSERT_EQ(errors.size(), 1u);
  // ReportErrorString is given no step; the error takes the one that the last install step left in
  // the context.
  EXPECT_EQ(errors[0].Field("step"), "install-agent");
}

TEST_F(AnalyticsTest, TheThreeErrorKindsAndAnEmptyText) {
  StartAnalytics();
  Start(false, false);
  SetBootstrapperState("STATE_CHECK_FOR_UPDATES");
  ReportErrorString(kImpression, "KOBCRVBTS00000002", "");
  ReportErrorString(kClickThrough, "X", "");
  ReportErrorCode(kInvisible, 3, "details");
  // An error with an empty text is dropped, even though it has a context.
  ReportErrorString(kImpression, "", "ignored");
  ReportErrorCode(kInvisible, 0, "");  // a code always has a text
  Flush();
  auto errors = bi.Messages("CRVN.BI.BootstrapperError");
  // Five reports were made and the one with the empty text was dropped; code 0 counts because its
  // text is built from the code.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(bi.Messages().size(), 5u);  // the session, then the four errors
  EXPECT_EQ(errors[0].Field("error_type"), "bootstrapper error-impression");
  EXPECT_EQ(errors[0].Field("error_message"), "KOBCRVBTS00000002");
  EXPECT_EQ(errors[0].Field("step"), "launcher-start");
  EXPECT_EQ(errors[0].Field("bootstrapper_state"), "STATE_CHECK_FOR_UPDATES");
  EXPECT_EQ(errors[0].Field("bootstrapper_version"), "2598");
  EXPECT_EQ(errors[0].Field("context"), "");
  EXPECT_EQ(errors[1].Field("error_type"), "bootstrapper error-click-through");
  EXPECT_EQ(errors[1].Field("error_message"), "X");
  EXPECT_EQ(errors[2].Field("error_type"), "bootstrapper error-invisible");
  // The code is written as eight hexadecimal digits after the prefix, so 3 ends in 00000003.
  EXPECT_EQ(errors[2].Field("error_message"), "KOBCRVBTS00000003");
  EXPECT_EQ(errors[2].Field("context"), "details");
  // Only the impression gives an event hit (a launcher run sends no pageviews).
  ASSERT_EQ(mp.Hits().size(), 1u);
  MPHit hit = mp.Hits()[0];
  EXPECT_EQ(hit.Param("t"), "event");
  EXPECT_EQ(hit.Param("ec"), "App_Error");
  EXPECT_EQ(hit.Param("ea"), "error-impression");
  EXPECT_EQ(hit.Param("el"), "KOBCRVBTS00000002");
}

TEST_F(AnalyticsTest, AnErrorAfterASelfPatchCarriesTheStepSelfupdate) {
  StartAnalytics();
  Start(false, false);
  // Also changes the step kept in the context, from "launcher-start" to "selfupdate", which the
  // next error then carries.
  ReportSelfPatch("http://cdn.test/setup.mfil", 2600);
  ReportErrorString(kInvisible, "Verify File failure", "");
  Flush();
  auto patches = bi.Messages("CRVN.BI.BootstrapperSelfPatch");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].Field("mfil_url"), "http://cdn.test/setup.mfil");
  EXPECT_EQ(patches[0].Field("new_version"), "2600");
  EXPECT_EQ(patches[0].Field("old_version"), "2598");
  auto errors = bi.Messages("CRVN.BI.BootstrapperError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Field("step"), "selfupdate");
}

TEST_F(AnalyticsTest, ErrorTextsShowTheHomeFolderAsTilde) {
  // The test needs HOME to be set: getenv returns null otherwise, and a std::string cannot be
  // built from null.
  const std::string home = std::getenv("HOME");
  const std::string folder = home + "/.local/share/Apps/Corvane";
  StartAnalytics();
  Start(false, true);
  ReportErrorCode(kInvisible, 50, folder + "/Corvane.app.temp");
  // The context holds the home folder twice, and neither time at the start, so replacing just a
  // prefix or the first match would fail the checks below.
  ReportErrorString(kImpression, "Rename Temp Files Failure: " + folder, "from=" + folder + "/a to=" + folder + "/b");
  Flush();
  auto errors = bi.Messages("CRVN.BI.BootstrapperError");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Field("context"), "~/.local/share/Apps/Corvane/Corvane.app.temp");
  EXPECT_EQ(errors[1].Field("error_message"), "Rename Temp Files Failure: ~/.local/share/Apps/Corvane");
  EXPECT_EQ(errors[1].Field("context"), "from=~/.local/share/Apps/Corvane/a to=~/.local/share/Apps/Corvane/b");
  std::string label;
  for (const MPHit& h : mp.Hits()) {
    if (h.Param("t") == "event") label = h.Param("el");
  }
  EXPECT_EQ(label, "Rename Temp Files Failure: ~/.local/share/Apps/Corvane");
  // Searches the whole text of every message, and below every hit parameter, so a home folder in a
  // field that is not checked by name is found too.
  for (const BIMessage& m : bi.Messages()) EXPECT_EQ(m.text.find(home), std::string::npos) << m.text;
  for (const MPHit& h : mp.Hits()) {
    for (const auto& [name, value] : h.params) EXPECT_EQ(value.find(home), std::string::npos) << name << "=" << value;
  }
}

TEST_F(AnalyticsTest, TimestampsAreMicrosecondsSince1970) {
  using boost::posix_time::ptime;
  // 16071 days after 1970-01-01, times 86400 seconds, times a million.
  EXPECT_EQ(ToEpochMicroseconds(ptime(boost::gregorian::date(2014, 1, 1))), 1388534400000000ull);
  EXPECT_EQ(ToEpochMicroseconds(ptime(boost::gregorian::date(1970, 1, 1), boost::posix_time::microseconds(7))), 7u);
  // The result is unsigned, so a time before 1970 gives 0 instead of wrapping to a huge number; a
  // time that is no date gives 0 as well.
  EXPECT_EQ(ToEpochMicroseconds(ptime(boost::gregorian::date(1969, 12, 31))), 0u);
  EXPECT_EQ(ToEpochMicroseconds(ptime(boost::posix_time::not_a_date_time)), 0u);

  // A fixed clock lets the timestamps be compared exactly.
  StartAnalytics([] { return ptime(boost::gregorian::date(2014, 1, 1)); });
  Start(true, false);
  ReportErrorString(kImpression, "E", "");
  Flush();
  // The generated session, the bootstrapper session and the error.
  ASSERT_EQ(bi.Messages().size(), 3u);
  for (const BIMessage& m : bi.Messages()) EXPECT_EQ(m.Field("timestamp"), "1388534400000000") << m.type;
}

TEST_F(AnalyticsTest, SessionIdFromTheHash) {
  // Leading blanks are skipped and reading stops at the first non-digit, so "  678x" gives 678.
  // Text without a number, and a number too large for 64 bits, both give the highest unsigned
  // 64-bit value.
  struct Case {
    std::string hash;
    std::string id;
  } cases[] = {
      {"12345", "12345"},
      {"  678x", "678"},
      {"", "18446744073709551615"},
      {"abc", "18446744073709551615"},
      {"99999999999999999999999", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    // Needs no manager: the id is read straight from the context.
    SetSessionId(c.hash, false);
    EXPECT_EQ(std::to_string(GetContext().session_id), c.id) << c.hash;
  }
}

TEST_F(AnalyticsTest, PreferenceOffSendsNothing) {
  // Written before StartAnalytics, because the preference is read when the configuration is made.
  kobtest::WriteFile(GetPreferencesFilePath(),
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>AnalyticsEnabled</key><false/></dict></plist>\n");
  EXPECT_FALSE(MakeAnalyticsConfig().enabled);
  StartAnalytics();
  Start(true, true);
  ReportInstallStep("install-crvn", "install/crvn", -1, -1);
  ReportErrorString(kImpression, "E", "");
  ReportStop();
  // Anything wrongly queued would be sent here, before the request counts are checked.
  Flush();
  ::unlink(GetPreferencesFilePath().c_str());
  EXPECT_EQ(bi.RequestCount(), 0u);
  EXPECT_EQ(mp.RequestCount(), 0u);
  // Off means nothing is created either: no user identifier file.
  EXPECT_FALSE(std::filesystem::exists(GetUserIdentifierFilePath())) << GetUserIdentifierFilePath();
  // The state is still kept.
  EXPECT_EQ(GetContext().locale, "deDE");
}

// Both threads change and read the shared step and state while they report. A deadlock would show
// as a test that never ends, a lost report as a count that is too low.
TEST_F(AnalyticsTest, ReportsFromTwoThreadsNeverDeadlockAndAllArrive) {
  StartAnalytics();
  Start(false, true);
  std::atomic<int> done{0};
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) {
      SetBootstrapperState("STATE_" + std::to_string(i));
      ReportErrorString(kImpression, "W" + std::to_string(i), "");
    }
    ++done;
  });
  for (int i = 0; i < 20; ++i) {
    ReportInstallStep("install-crvn", "install/crvn", -1, -1);
    ReportErrorString(kClickThrough, "M" + std::to_string(i), "");
  }
  // Join before Flush, so that no thread is still reporting while the manager is destroyed.
  worker.join();
  Flush();
  EXPECT_EQ(done.load(), 1);
  // 20 impressions from the worker and 20 click-throughs from this thread.
  EXPECT_EQ(bi.Messages("CRVN.BI.BootstrapperError").size(), 40u);
  EXPECT_EQ(bi.Messages("CRVN.BI.BootstrapperInstallReport").size(), 20u);
  size_t events = 0;
  for (const MPHit& h : mp.Hits()) events += h.Param("t") == "event" ? 1 : 0;
  // Just the worker's impressions give event hits; the click-throughs give none, and the pageviews
  // of the install steps are not counted.
  EXPECT_EQ(events, 20u);
}

TEST_F(AnalyticsTest, WithoutAManagerReportsKeepTheStateAndSendNothing) {
  Start(false, true);
  ReportInstallStep("install-landing", "install/landing", 1, 2);
  // Dropped, not kept for later: once a manager exists, "after" is the single error that arrives.
  ReportErrorString(kImpression, "E", "");
  EXPECT_EQ(bi.RequestCount() + mp.RequestCount(), 0u);
  StartAnalytics();
  ReportErrorString(kInvisible, "after", "");
  Flush();
  auto errors = bi.Messages("CRVN.BI.BootstrapperError");
  ASSERT_EQ(errors.size(), 1u);
  // The install step was recorded in the context before there was a manager, and the later error
  // still picks it up.
  EXPECT_EQ(errors[0].Field("step"), "install-landing");
}

}  // namespace
}  // namespace Bootstrapper::Analytics
