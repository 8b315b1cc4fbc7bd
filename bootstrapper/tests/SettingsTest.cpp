/*
 * Checks how settings are read from a JSON resource, at two levels. The SettingsParseTest cases
 * hand text straight to Settings::Parse with a record of their own, while the SettingsTest cases
 * write Settings.json into a temporary folder and go through Settings::Get, which loads on demand,
 * logs, and keeps a record once it has loaded. The resource folder, the command line and the
 * loaded record are shared by the whole process, so the fixture sets them before each case and a
 * case must call ReadAgain to replace a record that has already loaded.
 */
#include "bootstrapper/Settings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "bootstrapper/BundleResources.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/tests/BootstrapperTestSupport.h"
#include "json/Elements.h"
#include "json/Reader.h"
#include "log/SinkRegistry.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using bstest::RecordingSink;

// The four members without which a load fails, kept without the enclosing braces so that
// WithRequired can append more members to them.
const char* const kRequired =
    R"("BaseSetupName": "Corvane Setup", "ProductUid": "corvane", "SetupProductCode": "CVST", "ClientProductCode": "corvane")";

// `extra` is raw JSON member text without a leading comma: passing "IsLauncher": true yields {the
// four members, "IsLauncher": true}. Nothing is escaped or checked, which lets the tables put
// values of the wrong kind in.
std::string WithRequired(const std::string& extra = "") {
  return "{" + std::string(kRequired) + (extra.empty() ? "" : ", " + extra) + "}";
}

// Parses without the folder, the command line or the log, so a case sees the bare result. An
// exception from json passes through to the caller, whereas Settings::Get turns a bad resource
// into a record that is not loaded. An empty `game` stands for no game argument.
bool ParseText(const std::string& text, const std::string& game, Settings::Record& record) {
  json::Object object;
  json::Reader::Read(object, text);
  return Settings::Parse(object, game, record);
}

// A resource folder of the test's own, read by the process-wide settings.
class SettingsTest : public ::testing::Test {
 protected:
  // The folder is set before anything asks for the settings, and the command line is cleared
  // because a --game argument left by another case would choose a different game_map entry.
  void SetUp() override {
    folder_ = kobtest::MakeTempDir("settings");
    SetBundleResourceFolderForTesting(folder_);
    ResetInstallerCommandLine();
    crvn::log::AddSink(&sink_);
  }
  void TearDown() override {
    // The registry was given the address of a member, so the sink has to leave it before the
    // fixture is destroyed.
    crvn::log::RemoveSink(&sink_);
    SetBundleResourceFolderForTesting("");
    ResetInstallerCommandLine();
  }
  // Changes the file only. A record that has loaded stays in use until ReadAgain; after a failed
  // load the next Get reads the new text by itself.
  void WriteSettings(const std::string& text) { kobtest::WriteFile(folder_ + "/Settings.json", text); }
  // The folder given anew: the next Get reads the record again.
  void ReadAgain() { SetBundleResourceFolderForTesting(folder_); }

  std::string folder_;
  // Counts add up over the whole test, across reloads. The texts looked for begin with the level
  // letter, "I" or "E".
  RecordingSink sink_;
};

TEST_F(SettingsTest, RequiredTextsAloneLoadWithDefaults) {
  WriteSettings(WithRequired());
  const Settings::Record& record = Settings::Get();
  EXPECT_TRUE(record.isLoaded);
  EXPECT_EQ(record.BaseSetupName, "Corvane Setup");
  EXPECT_EQ(record.ProductUid, "corvane");
  EXPECT_EQ(record.SetupProductCode, "CVST");
  EXPECT_EQ(record.ClientProductCode, "corvane");
  EXPECT_FALSE(record.HasLocaleSpecificUid);
  EXPECT_FALSE(record.IsPyrrantTool);
  EXPECT_FALSE(record.IsLauncher);
  EXPECT_FALSE(record.hasGameMap);
  EXPECT_FALSE(record.hasInterstitialScreen);
  EXPECT_TRUE(record.DefaultLocale.empty());
  EXPECT_TRUE(record.DefaultRegion.empty());
  EXPECT_TRUE(record.DetermineLocaleType.empty());
  EXPECT_TRUE(record.resourceMap.empty());
  EXPECT_EQ(sink_.Count("I Initializing settings"), 1);
  EXPECT_EQ(sink_.Count("I Successfully initialized settings"), 1);
  // The bundle name is derived: BaseSetupName with ".app" added.
  EXPECT_EQ(Settings::Instance().GetSetupBundleName(), "Corvane Setup.app");
  EXPECT_EQ(Settings::Instance().GetProductUid(), "corvane");
  EXPECT_EQ(Settings::Instance().GetSetupProductCode(), "CVST");
  // Loaded once: later calls neither read nor log.
  Settings::Get();
  EXPECT_EQ(sink_.Count("I Initializing settings"), 1);
}

// A failed load is not kept as the final answer: each Get tries again until one succeeds, without
// ReadAgain.
TEST_F(SettingsTest, MissingRequiredTextsFailAndTheNextGetRetries) {
  WriteSettings(R"({"BaseSetupName": "Corvane Setup", "SetupProductCode": "CVST", "DefaultLocale": "frFR"})");
  const Settings::Record& first = Settings::Get();
  EXPECT_FALSE(first.isLoaded);
  EXPECT_EQ(first.DefaultLocale, "frFR");  // what the attempt stored stays readable
  EXPECT_EQ(first.BaseSetupName, "Corvane Setup");
  // Both absent members are reported by one attempt, so parsing goes on past the first missing
  // text.
  EXPECT_EQ(sink_.Count("I Missing Setting: ProductUid"), 1);
  EXPECT_EQ(sink_.Count("I Missing Setting: ClientProductCode"), 1);
  EXPECT_EQ(sink_.Count("E Failed to parse settings"), 1);

  Settings::Get();
  // The counts are cumulative: one attempt above and one here make two.
  EXPECT_EQ(sink_.Count("I Initializing settings"), 2);
  EXPECT_EQ(sink_.Count("E Failed to parse settings"), 2);

  // Mended resource: the next Get loads it; the earlier reference still
  // reads what its attempt stored.
  WriteSettings(WithRequired(R"("DefaultLocale": "deDE")"));
  const Settings::Record& loaded = Settings::Get();
  EXPECT_TRUE(loaded.isLoaded);
  EXPECT_EQ(loaded.DefaultLocale, "deDE");
  // `first` was taken before the successful load and must not change with it: a caller may hold a
  // reference across a reload, so each attempt needs storage that outlives the next one.
  EXPECT_FALSE(first.isLoaded);
  EXPECT_EQ(first.DefaultLocale, "frFR");
  EXPECT_EQ(sink_.Count("I Successfully initialized settings"), 1);
}

// Whatever is wrong with the resource, Get returns a record with isLoaded false and lets no
// exception out, even for shapes that make Parse throw.
TEST_F(SettingsTest, MissingOrMalformedResourceFails) {
  struct Case {
    const char* name;
    bool present;
    std::string text;
  };
  const Case cases[] = {
      {"no resource", false, ""},
      {"empty text", true, ""},
      {"not JSON", true, "Settings"},
      {"truncated", true, R"({"BaseSetupName": "x")"},
      {"top level is a list", true, "[1, 2]"},
      {"game_map is a text", true, R"({"game_map": "kq2"})"},
      {"resource_map is a list", true, "{" + std::string(kRequired) + R"(, "resource_map": []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAgain();
    // Removes the text of the row before, so that a row without a resource really has none. The
    // result is ignored because the file may not exist yet.
    std::remove((folder_ + "/Settings.json").c_str());
    if (c.present) WriteSettings(c.text);
    EXPECT_FALSE(Settings::Get().isLoaded);
  }
  // One Get per row and one error per failed load, so the seven rows give seven lines.
  EXPECT_EQ(sink_.Count("E Failed to parse settings"), static_cast<int>(std::size(cases)));
}

// A value of the wrong kind counts as absent. For an optional member that leaves the default and
// the parse succeeds; for a required one the parse fails. The number 1 and the text "true" are not
// accepted as booleans.
TEST(SettingsParseTest, MemberKindsTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool isLauncher;
    std::string baseSetupName;
    std::string defaultRegion;
  };
  const Case cases[] = {
      {"booleans", WithRequired(R"("IsLauncher": true)"), true, true, "Corvane Setup", ""},
      {"boolean as a text is ignored", WithRequired(R"("IsLauncher": "true")"), true, false, "Corvane Setup", ""},
      {"boolean as a number is ignored", WithRequired(R"("IsLauncher": 1)"), true, false, "Corvane Setup", ""},
      {"optional text as a number is ignored", WithRequired(R"("DefaultRegion": 3)"), true, false, "Corvane Setup", ""},
      {"optional text", WithRequired(R"("DefaultRegion": "EU")"), true, false, "Corvane Setup", "EU"},
      {"required text as a number is missing",
       R"({"BaseSetupName": 7, "ProductUid": "p", "SetupProductCode": "s", "ClientProductCode": "c"})", false, false,
       "", ""},
      {"required text as null is missing",
       R"({"BaseSetupName": null, "ProductUid": "p", "SetupProductCode": "s", "ClientProductCode": "c"})", false, false,
       "", ""},
      {"names are exact",
       R"({"basesetupname": "x", "ProductUid": "p", "SetupProductCode": "s", "ClientProductCode": "c"})", false, false,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, since Parse fills in the one it is given and values from an
    // earlier row would hide a member left unset.
    Settings::Record record;
    EXPECT_EQ(ParseText(c.text, "", record), c.ok);
    EXPECT_EQ(record.IsLauncher, c.isLauncher);
    EXPECT_EQ(record.BaseSetupName, c.baseSetupName);
    EXPECT_EQ(record.DefaultRegion, c.defaultRegion);
  }
}

TEST(SettingsParseTest, GameMapSelection) {
  // "kq2" stands before "asr" although it sorts after it, so the row without a game also proves
  // that the first entry is the first in the text, not in alphabetical order.
  const std::string map = R"({"ProductUid": "top", "game_map": {
      "kq2": {"BaseSetupName": "KQ2 Setup", "ProductUid": "kq2", "SetupProductCode": "KQ2S", "ClientProductCode": "corvane"},
      "asr": {"BaseSetupName": "ASR Setup", "ProductUid": "asr", "SetupProductCode": "ASRS", "ClientProductCode": "corvane"}}})";
  struct Case {
    const char* game;
    bool ok;
    const char* productUid;
  };
  const Case cases[] = {
      {"kq2_frfr", true, "kq2"},  // cut before the last "_"
      {"asr", true, "asr"},       // no "_": the whole argument
      {"", true, "kq2"},          // none: the first entry
      {"xyz", false, ""},         // no such entry
      {"kq2_en_us", false, ""},   // cut at the last "_" only: "kq2_en"
      {"KQ2_frfr", false, ""},    // keys are exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game);
    Settings::Record record;
    EXPECT_EQ(ParseText(map, c.game, record), c.ok);
    // Set even when no entry matches, so it tells that the resource has a map, not that an entry
    // was chosen.
    EXPECT_TRUE(record.hasGameMap);
    EXPECT_EQ(record.ProductUid, c.productUid);  // the top-level member is never read
  }
  Settings::Record record;
  // With no entry to fall back on, an empty map fails by return value; an entry that is not an
  // object throws instead.
  EXPECT_FALSE(ParseText(R"({"game_map": {}})", "", record));
  EXPECT_THROW(ParseText(R"({"game_map": {"kq2": 5}})", "kq2", record), json::Exception);
}

TEST_F(SettingsTest, GameArgumentOfTheCommandLineChoosesTheEntry) {
  WriteSettings(R"({"game_map": {
      "kq2": {"BaseSetupName": "KQ2 Setup", "ProductUid": "kq2", "SetupProductCode": "KQ2S", "ClientProductCode": "corvane"},
      "asr": {"BaseSetupName": "ASR Setup", "ProductUid": "asr", "SetupProductCode": "ASRS", "ClientProductCode": "corvane"}}})");
  // Has to come before the first Get, because the entry is chosen while loading. "asr_dede" is cut
  // at its last "_" to "asr".
  GetInstallerCommandLine().Parse({"--game=asr_dede"});
  EXPECT_TRUE(Settings::Get().isLoaded);
  EXPECT_EQ(Settings::Get().ProductUid, "asr");

  ReadAgain();
  ResetInstallerCommandLine();
  EXPECT_TRUE(Settings::Get().isLoaded);
  EXPECT_EQ(Settings::Get().ProductUid, "kq2");
  // Only the second load logs this, having no game argument. The line has error level, yet the
  // load succeeds with the first entry.
  EXPECT_EQ(sink_.Count("E No required UID specified for settings"), 1);
}

TEST(SettingsParseTest, ResourceMap) {
  Settings::Record record;
  EXPECT_TRUE(ParseText(WithRequired(R"("resource_map": {"a": "{b}", "c": "text"})"), "", record));
  // The size is checked before the lookup below, as operator[] would add an absent key.
  EXPECT_EQ(record.resourceMap.size(), 2u);
  EXPECT_EQ(record.resourceMap["a"], "{b}");
  EXPECT_THROW(ParseText(WithRequired(R"("resource_map": {"a": 1})"), "", record), json::Exception);
}

// The name is replaced in place and only when the map holds it; otherwise it keeps its value and
// the result is false. The mapped text comes back as written, braces included.
TEST_F(SettingsTest, MapResourceName) {
  WriteSettings(WithRequired());
  std::string name = "WindowTitle_Setup";
  EXPECT_FALSE(Settings::Instance().MapResourceName(name));
  EXPECT_EQ(name, "WindowTitle_Setup");

  ReadAgain();
  WriteSettings(WithRequired(R"("resource_map": {"WindowTitle_Setup": "{WindowTitle_Launcher}"})"));
  EXPECT_TRUE(Settings::Instance().MapResourceName(name));
  EXPECT_EQ(name, "{WindowTitle_Launcher}");
  std::string other = "Menu_Quit";
  EXPECT_FALSE(Settings::Instance().MapResourceName(other));
  EXPECT_EQ(other, "Menu_Quit");
}

TEST_F(SettingsTest, InterstitialScreenFollowsTheBundle) {
  WriteSettings(WithRequired());
  EXPECT_FALSE(Settings::Instance().HasInterstitialScreen());
  // The flag belongs to the loaded record, so the added file is noticed only after a new load.
  // Settings.json is unchanged; the presence of the other file makes the difference.
  ReadAgain();
  kobtest::WriteFile(folder_ + "/screen.interstitial.json", "{}");
  EXPECT_TRUE(Settings::Instance().HasInterstitialScreen());
}

TEST_F(SettingsTest, LocaleDetectorTypeIsExact) {
  WriteSettings(WithRequired(R"("DetermineLocaleType": "KQ2")"));
  // A marker value, to show that a failed detection leaves the caller's text alone.
  std::string locale = "untouched";
  EXPECT_FALSE(DetectInstalledGameLocale(kobtest::MakeTempDir("game"), locale));
  EXPECT_EQ(locale, "untouched");
}

TEST_F(SettingsTest, ServiceAddressesHaveDefaultsAndOverrides) {
  WriteSettings(WithRequired());
  // One reference serves all three loads below: the getters answer from the current record, not
  // from the one present when the accessor was obtained.
  Settings& settings = Settings::Instance();
  EXPECT_EQ(settings.GetPatchServiceHostSuffix(), ".patch.corvane.net:1119");
  EXPECT_EQ(settings.GetRedirectServiceUrl(), "http://redirect.corvane.net");
  EXPECT_EQ(settings.GetGeoLocationUrl(), "http://redirect.corvane.net/geoip");
  EXPECT_EQ(settings.GetAgentPort(), 1120);
  EXPECT_FALSE(settings.GetAgentPlaceholderToken().empty());
  // Analytics goes to its collectors over TLS unless the settings say otherwise.
  EXPECT_EQ(Settings::Get().BICollectorUrl, "https://bi.corvane.net");
  EXPECT_EQ(Settings::Get().MPCollectorUrl, "https://www.google-analytics.com");

  ReadAgain();
  WriteSettings(
      WithRequired(R"("PatchServiceHostSuffix": ".127.0.0.1.nip:8080", "RedirectServiceUrl": "http://127.0.0.1:4000",
                                 "AgentPort": 40123, "AgentPlaceholderToken": "test-token")"));
  EXPECT_EQ(settings.GetPatchServiceHostSuffix(), ".127.0.0.1.nip:8080");
  EXPECT_EQ(settings.GetRedirectServiceUrl(), "http://127.0.0.1:4000");
  // Follows the overridden redirect address with "/geoip" added, as no GeoLocationUrl is given.
  // The last load sets that member, and it is then used whole.
  EXPECT_EQ(settings.GetGeoLocationUrl(), "http://127.0.0.1:4000/geoip");
  EXPECT_EQ(settings.GetAgentPort(), 40123);
  EXPECT_EQ(settings.GetAgentPlaceholderToken(), "test-token");

  ReadAgain();
  WriteSettings(WithRequired(R"("GeoLocationUrl": "http://127.0.0.1:4001/where")"));
  EXPECT_EQ(settings.GetGeoLocationUrl(), "http://127.0.0.1:4001/where");
}

TEST(SettingsParseTest, AgentPortOutsideTheRangeKeepsTheDefault) {
  // Each text is pasted in as raw JSON, so "\"1121\"" arrives as a JSON text and 80.5 as a
  // fraction. 0 and 65536 lie just outside the valid 1 to 65535. A bad port does not fail the
  // parse.
  for (const char* port : {"0", "65536", "-1", "80.5", "\"1121\"", "true"}) {
    SCOPED_TRACE(port);
    Settings::Record record;
    EXPECT_TRUE(ParseText(WithRequired(std::string(R"("AgentPort": )") + port), "", record));
    EXPECT_EQ(record.AgentPort, 1120);
  }
}

// Loads repeated after failures run under one mutex while other threads
// read: every thread sees a whole record, and references stay valid.
TEST_F(SettingsTest, ConcurrentGetsWhileTheResourceFails) {
  WriteSettings(R"({"BaseSetupName": "Corvane Setup"})");
  std::vector<std::thread> threads;
  // Threads only count what they find wrong; the check is made once, after they have been joined.
  std::atomic<int> inconsistent{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const Settings::Record& record = Settings::Get();
        // The name may be empty, as an attempt that cannot read the text has none to store. Any
        // other value would be a torn record.
        if (record.BaseSetupName != "Corvane Setup" && !record.BaseSetupName.empty()) ++inconsistent;
        if (record.isLoaded && record.ProductUid != "corvane") ++inconsistent;
      }
    });
  }
  // Written while the threads are running, so their 400 calls may span the change from failing to
  // loaded. If none of them saw the new text, the last Get below loads it.
  WriteSettings(WithRequired());
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_TRUE(Settings::Get().isLoaded);
}

TEST_F(SettingsTest, ShippedSettingsFilesLoad) {
  struct Case {
    const char* file;
    const char* game;
    bool isLauncher;
    const char* productUid;
  };
  const Case cases[] = {
      {"Settings.json", "", false, "corvane"},
      {"Settings.Launcher.json", "", true, "corvane"},
      {"Settings.Games.json", "kq2_enus", false, "kq2"},
      {"Settings.Games.json", "asr_frfr", false, "asr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ReadAgain();
    // Without this the game of an earlier row would still apply, as rows without a game parse no
    // command line.
    ResetInstallerCommandLine();
    if (*c.game) GetInstallerCommandLine().Parse({std::string("--game=") + c.game});
    // Each shipped file is copied in under the one name that the settings read.
    WriteSettings(kobtest::ReadFile(std::string(KOB_RESOURCES_SOURCE_DIR) + "/" + c.file));
    const Settings::Record& record = Settings::Get();
    EXPECT_TRUE(record.isLoaded);
    EXPECT_EQ(record.IsLauncher, c.isLauncher);
    EXPECT_EQ(record.ProductUid, c.productUid);
    // No fixed locale: the system's language, the installed game's locale
    // and the user's saved choice decide.
    EXPECT_EQ(record.DefaultLocale, "");
  }
}

// The accessor can be dropped and obtained again, and still answers from the settings. It is
// fetched anew after Release rather than used through `first`.
TEST_F(SettingsTest, ReleaseDropsTheAccessorOnly) {
  WriteSettings(WithRequired());
  Settings& first = Settings::Instance();
  EXPECT_EQ(first.GetProductUid(), "corvane");
  Settings::Release();
  EXPECT_EQ(Settings::Instance().GetProductUid(), "corvane");
  Settings::Release();
}

}  // namespace
}  // namespace Bootstrapper
