// The worker thread's start-up: the bundle path limit, the data and log
// folders, the log names, the external metadata and its expiry, the session
// rules and the injected errors.

#include <gtest/gtest.h>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/tests/DriverTestSupport.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using testing::DriverRig;

// Tests set rig.system, build the driver with a locator, run ThreadMain() on their own thread and
// then read what the controller, the fake system and Analytics recorded. Changes to the driver
// itself come after rig.Build(), which creates it.
class StartupTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    root = kobtest::MakeTempDir("startup");
    dataDirectory = root + "/data";
    setupDirectory = root + "/setup";
    // Has to match productSetupDirectory in MakeLocator() plus "/Logs", because the tests use this
    // string as a key in pathTypes and compare it with the folders the run creates.
    logDirectory = setupDirectory + "/corvane/Logs";
  }

  // A locator over the test's folders, with a locale so that the run starts
  // with the environment check, and a known region (no lookup).
  std::shared_ptr<Locator> MakeLocator() {
    auto locator = std::make_shared<Locator>();
    locator->dataDirectory = dataDirectory;
    locator->setupDirectory = setupDirectory;
    locator->productSetupDirectory = setupDirectory + "/corvane";
    locator->resolvedLocale = "enUS";
    locator->region = "US";
    return locator;
  }

  // Runs the thread body up to the main loop: the loop ends at once (quit).
  void RunStartUp() {
    // Raised before the thread body starts: the start-up steps still run in full, and only the
    // main loop finds the flag and leaves.
    rig.controller->quit = true;
    rig.driver->ThreadMain();
    ASSERT_TRUE(rig.controller->threadDone.load());
  }

  std::string root, dataDirectory, setupDirectory, logDirectory;
};

TEST_F(StartupTest, BundlePathLimit) {
  for (size_t length : {size_t(1023), size_t(1024), size_t(4000)}) {
    rig.system = {};
    // The leading "/" counts too, so length - 1 letters give a path of exactly the wanted length.
    // 1023 characters pass and 1024 are refused.
    rig.system.bundlePath = "/" + std::string(length - 1, 'b');
    rig.Build(MakeLocator());
    RunStartUp();
    if (length < 1024) {
      EXPECT_EQ(rig.controller->posted, 0) << length;
      EXPECT_FALSE(rig.system.logFiles.empty());
    } else {
      // The last eight digits of a code text are the error number in hexadecimal: 5A is 90.
      EXPECT_EQ(rig.controller->codeText, "KOBCRVBTS0000005A") << length;
      // Before any directory is touched.
      EXPECT_TRUE(rig.system.createdDirectories.empty());
      EXPECT_TRUE(rig.system.logFiles.empty());
    }
  }
}

TEST_F(StartupTest, DataDirectoryThatIsAFile) {
  // In this map 1 stands for a file and 0 for a path that does not exist.
  rig.system.pathTypes[dataDirectory] = 1;
  rig.Build(MakeLocator());
  RunStartUp();
  EXPECT_EQ(rig.controller->codeText, "KOBCRVBTS0000000E");
  // The same error as 0000000E above, written in decimal, with the offending path as its detail.
  EXPECT_EQ(rig.controller->message, "BTS message 14 filename=" + dataDirectory);
}

TEST_F(StartupTest, DataDirectoryCreationFailures) {
  struct Case {
    bool needsElevation;
    bool elevatedOption;
    int32_t lastError;
    const char* codeText;  // "" : restart elevated
  } cases[] = {
      {false, false, 8, "KOBCRVBTS0000000F"},
      {true, true, 8, "KOBCRVBTS0000000F"},
      {false, false, 11, "KOBCRVBTS0000000C"},
      {true, false, 8, ""},
  };
  // Error 8 ends as code 15 and error 11 as code 12. With error 8, a run that needs elevation and
  // does not have the elevated option restarts instead; one that was already elevated reports 15
  // like a run that needs none, so it cannot restart over and over.
  for (const Case& c : cases) {
    ResetInstallerCommandLine();
    GetInstallerCommandLine().values.elevated = c.elevatedOption;
    // Clears the recordings and settings of the round before; the settings below must follow this
    // line.
    rig.system = {};
    rig.system.pathTypes[dataDirectory] = 0;
    rig.system.createDirectoryResult = false;
    rig.system.createDirectoryError = c.lastError;
    rig.system.needsElevation = c.needsElevation;
    rig.Build(MakeLocator());
    RunStartUp();
    if (*c.codeText != 0) {
      EXPECT_EQ(rig.controller->codeText, c.codeText) << c.lastError;
      if (c.lastError == 8) {
        EXPECT_EQ(rig.controller->message, "BTS message 15 directory=" + dataDirectory);
      }
    } else {
      EXPECT_EQ(rig.controller->posted, 0);
      // The restart is only scheduled. Quit is already raised, so the loop does not carry it out
      // and the state can be read here.
      EXPECT_EQ(rig.driver->nextState.load(), STATE_TRIGGER_RESTART);
      EXPECT_EQ(rig.driver->restartReason, RESTART_ELEVATE);
      const auto reports = Analytics::RecordedReports("ReportErrorString");
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().values[1], "Failed to create Corvane directory");
    }
  }
}

TEST_F(StartupTest, LogFolderThatIsAFileIsReplacedAndLogNamesFollowTheMode) {
  for (const char* mode : {"setup", "launcher"}) {
    ResetInstallerCommandLine();
    GetInstallerCommandLine().values.mode = mode;
    rig.system = {};
    rig.system.pathTypes[logDirectory] = 1;
    rig.Build(MakeLocator());
    RunStartUp();
    EXPECT_EQ(rig.controller->posted, 0);
    // The file in the way is removed before the folder is created, since a folder cannot be made
    // where a file of that name stands. One deletion shows that nothing else was removed.
    ASSERT_EQ(rig.system.deleted.size(), 1u);
    EXPECT_EQ(rig.system.deleted[0], logDirectory);
    ASSERT_FALSE(rig.system.createdDirectories.empty());
    EXPECT_EQ(rig.system.createdDirectories.back(), logDirectory);
    ASSERT_EQ(rig.system.logFiles.size(), 1u);
    EXPECT_EQ(rig.system.logFiles[0].first, logDirectory);
    // The mode is part of the name, as in "corvane-setup.log", so setup and launcher runs write to
    // different files in the same folder.
    EXPECT_EQ(rig.system.logFiles[0].second, std::string("corvane-") + mode + ".log");
  }
}

TEST_F(StartupTest, LogDirectoryIsComputedOnce) {
  rig.Build(MakeLocator());
  EXPECT_EQ(rig.driver->GetLogDirectory(), logDirectory);
  rig.driver->locator->productSetupDirectory = "/elsewhere";
  // The locator now points elsewhere, yet the first answer stays. Code that needs another log
  // folder must change the locator before the first call.
  EXPECT_EQ(rig.driver->GetLogDirectory(), logDirectory);
}

// The metadata and session of a run from the embedded data and the options.
struct MetadataCase {
  // Also becomes part of the test's name, so two entries must still differ once their punctuation
  // is replaced.
  const char* name;
  const char* mode;
  const char* embedded;
  const char* metadataOption;
  const char* sessionOption;
  bool expectEmbeddedMetadata;  // metadata = base64 of the embedded text
  const char* expectSession;
  // True where the session is the random id "4242" that the fake system supplies, false where it
  // was given by an option or by the embedded text.
  bool expectGenerated;
};

// StartupTest already brings in ::testing::Test, so only the parameter interface is added;
// TestWithParam would add a second Test base.
class MetadataTable : public StartupTest, public ::testing::WithParamInterface<MetadataCase> {};

// Takes three bytes at a time and writes four characters of six bits. A rest of one byte gives two
// characters and "==", a rest of two gives three and "=": "a" becomes "YQ==" and "ab" becomes
// "YWI=".
std::string Base64(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for texts shorter than two
  // bytes.
  for (; i + 2 < text.size(); i += 3) {
    // char may be signed. Without the casts a byte from 0x80 up would be sign-extended and
    // overwrite the bits of its neighbours.
    const uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (text.size() - i == 1) {
    const uint32_t v = uint8_t(text[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (text.size() - i == 2) {
    const uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

TEST_P(MetadataTable, ChoosesMetadataAndSession) {
  const MetadataCase& c = GetParam();
  InstallerArguments& values = GetInstallerCommandLine().values;
  values.mode = c.mode;
  values.metadata = c.metadataOption;
  values.session = c.sessionOption;
  rig.system.embedded = c.embedded;
  // The fixed time lets the expiry cases sit one millisecond apart.
  rig.system.nowMs = 1700000000000ull;
  rig.system.randomId = "4242";
  rig.Build(MakeLocator());
  RunStartUp();
  EXPECT_EQ(rig.controller->posted, 0) << c.name;
  std::string expectMetadata = *c.metadataOption != 0 ? c.metadataOption : "";
  // The embedded text is expected whole, even where its session is not used, as for a session that
  // is not a string.
  if (c.expectEmbeddedMetadata) expectMetadata = Base64(c.embedded);
  EXPECT_EQ(rig.driver->metadata, expectMetadata) << c.name;
  EXPECT_EQ(rig.driver->locator->externalMetadata, expectMetadata) << c.name;
  EXPECT_EQ(rig.driver->session, c.expectSession) << c.name;
  const auto sessions = Analytics::RecordedReports("StartSession");
  ASSERT_EQ(sessions.size(), 1u) << c.name;
  // Value 0 tells whether the session was generated and value 3 is the session itself; both must
  // agree with what the driver keeps.
  EXPECT_EQ(sessions[0].values[0], c.expectGenerated ? "true" : "false") << c.name;
  EXPECT_EQ(sessions[0].values[3], c.expectSession) << c.name;
}

// Expiry counts only as a string of digits, and the limit itself is already expired: at
// 1700000000000 the entry ending in 000 is dropped and the one ending in 001 is kept. The number 1
// and the text "abc" do not expire. Expired or malformed text loses its session too. A metadata
// option replaces the embedded metadata but leaves its session in use, and a session option beats
// both sources.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataTable,
    ::testing::Values(MetadataCase{"none", "setup", "", "", "", false, "4242", true},
                      MetadataCase{"embedded session", "setup", R"({"session":"777"})", "", "", true, "777", false},
                      MetadataCase{"expired now", "setup", R"({"expires_at":"1700000000000","session":"777"})", "", "",
                                   false, "4242", true},
                      MetadataCase{"not yet expired", "setup", R"({"expires_at":"1700000000001","session":"777"})", "",
                                   "", true, "777", false},
                      MetadataCase{"number never expires", "setup", R"({"expires_at":1,"session":"777"})", "", "", true,
                                   "777", false},
                      MetadataCase{"text never expires", "setup", R"({"expires_at":"abc","session":"777"})", "", "",
                                   true, "777", false},
                      MetadataCase{"bad json is absent", "setup", R"({"session":"777")", "", "", false, "4242", true},
                      MetadataCase{"session not a string", "setup", R"({"session":777})", "", "", true, "4242", true},
                      MetadataCase{"session with a control character", "setup", R"({"session":"7\n--elevated"})", "",
                                   "", true, "4242", true},
                      MetadataCase{"option wins, resource session used", "setup", R"({"session":"777"})", "opt", "",
                                   false, "777", false},
                      MetadataCase{"session option", "setup", R"({"session":"777"})", "", "99", true, "99", false},
                      MetadataCase{"launcher ignores the resource session", "launcher", R"({"session":"777"})", "", "",
                                   true, "4242", true}),
    [](const ::testing::TestParamInfo<MetadataCase>& info) {
      // Test names may hold only letters, digits and underscores, so "expired now" becomes
      // "expired_now". The cast is needed because isalnum() is undefined for negative char values.
      std::string name;
      for (const char* p = info.param.name; *p != 0; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Both options are numbers shown in hexadecimal: 75 gives 4B under BTS and 805 gives 325 under
// AGT. With both set, error wins; 0 and -1 each count as no error and let agenterror through.
TEST_F(StartupTest, InjectedErrorsErrorBeforeAgentError) {
  struct Case {
    int error;
    int agenterror;
    const char* codeText;
  } cases[] = {{75, 805, "KOBCRVBTS0000004B"}, {0, 805, "KOBCRVAGT00000325"}, {-1, 3, "KOBCRVAGT00000003"}};
  for (const Case& c : cases) {
    ResetInstallerCommandLine();
    GetInstallerCommandLine().values.error = c.error;
    GetInstallerCommandLine().values.agenterror = c.agenterror;
    rig.system = {};
    rig.Build(MakeLocator());
    RunStartUp();
    EXPECT_EQ(rig.controller->codeText, c.codeText) << c.error;
    // The session starts before the error is raised.
    EXPECT_FALSE(Analytics::RecordedReports("StartSession").empty());
  }
}

TEST_F(StartupTest, GameMapWithoutGameArgumentsIsANativeError) {
  rig.system.hasGameMap = true;
  GetInstallerCommandLine().values.game = "crvn_deDE";
  rig.Build(MakeLocator());
  RunStartUp();
  // Hexadecimal 10 is error 16. The flag below shows that it is posted as a native error.
  EXPECT_EQ(rig.controller->codeText, "KOBCRVBTS00000010");
  EXPECT_TRUE(rig.controller->native);
}

TEST_F(StartupTest, StandardExceptionBecomes2000WithItsMessage) {
  rig.Build(MakeLocator());
  // Replaced after rig.Build(), because the driver that holds these operations does not exist
  // before.
  rig.driver->System().host.getEmbeddedData = []() -> std::string { throw std::runtime_error("resource broke"); };
  RunStartUp();
  // 7D0 is 2000, the number given to an exception that carries no code of its own; its what() text
  // becomes the message.
  EXPECT_EQ(rig.controller->codeText, "KOBCRVBTS000007D0");
  EXPECT_EQ(rig.controller->message, "BTS message 2000 message=resource broke");
  // The thread body has to catch the exception and finish in order: one that escaped a std::thread
  // would end the whole process through std::terminate().
  EXPECT_FALSE(rig.driver->running.load());
}

TEST_F(StartupTest, MissingErrorReporterDoesNotStopTheRun) {
  rig.Build(MakeLocator());
  RunStartUp();
  EXPECT_EQ(rig.controller->posted, 0);
  // Registration is tried once, with the Agent's folder, and its outcome posts no error.
  EXPECT_EQ(rig.system.crashRegistrations.size(), 1u);
  EXPECT_EQ(rig.system.crashRegistrations[0], rig.driver->locator->agentDirectory);
}

}  // namespace
}  // namespace Bootstrapper
