/*
 * Checks where the crash reporter is looked for and what registering it does. The first two tests
 * look only at the ordered list of candidate paths. The other two run the registration, once
 * against a real temporary folder and once with replaced operations that record what they are
 * offered. The registration count and the chosen path are state outside the test object, so the
 * fixture resets them before and after each test.
 */
#include "bootstrapper/CrashReporting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Bundle.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

class CrashReportingTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCrashReporting(); }
  void TearDown() override { ResetCrashReporting(); }
};

TEST_F(CrashReportingTest, CandidatesInOrder) {
  const auto candidates = GetCrashReporterCandidates("/Apps/Games/Corvane Setup.app", "/data/Agent/");
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], "/Apps/Games/Corvane Setup.app/Contents/MacOS/Kobrinth Error.app");
  EXPECT_EQ(candidates[1], "/Apps/Games/Kobrinth Error.app");
  EXPECT_EQ(candidates[2], "/Apps/Kobrinth Error.app");
  EXPECT_EQ(candidates[3], "/data/Agent/Kobrinth Error.app");
}

TEST_F(CrashReportingTest, PlacesThatDoNotFitThePathBufferArePassedOver) {
  // 1 + 1010 characters plus the 19 of "/Kobrinth Error.app" make 1030, over the 1024 limit
  // checked below, so this folder's candidate is dropped and the three derived from the bundle
  // path remain.
  const std::string longFolder = "/" + std::string(1010, 'f');
  const auto candidates = GetCrashReporterCandidates("/Apps/Corvane Setup.app", longFolder);
  ASSERT_EQ(candidates.size(), 3u);
  for (const std::string& c : candidates) EXPECT_LT(c.size(), 1024u);
}

TEST_F(CrashReportingTest, RegistersAtTheFirstExistingPlace) {
  const std::string folder = kobtest::MakeTempDir("reporter");
  RegisterCrashReporter(folder);
  EXPECT_EQ(GetCrashRegistrationCount(), 0);
  EXPECT_EQ(GetCrashReporterPath(), "");
  ASSERT_EQ(::mkdir((folder + "/Kobrinth Error.app").c_str(), 0755), 0);
  RegisterCrashReporter(folder + "/");
  EXPECT_EQ(GetCrashRegistrationCount(), 1);
  EXPECT_EQ(GetCrashReporterPath(), folder + "/Kobrinth Error.app");
  // Every registration installs again.
  RegisterCrashReporter(folder);
  EXPECT_EQ(GetCrashRegistrationCount(), 2);
}

TEST_F(CrashReportingTest, ReplacedOperationsAreUsed) {
  std::vector<std::string> offered;
  int registered = 0;
  CrashHandlerOperations operations;
  operations.setReporterPath = [&offered](const std::string& path) {
    offered.push_back(path);
    // Refusing the first place and accepting the second shows that the search goes on after a
    // refusal and stops at the first success: two offers, one handler.
    return offered.size() == 2;
  };
  operations.registerHandler = [&registered](CrashInfoCallback callback) {
    CrashInfoFields info;
    callback(info);
    EXPECT_EQ(info.projectId, 127);
    EXPECT_EQ(info.module, "Bootstrapper");
    EXPECT_EQ(info.priority, -1);
    EXPECT_EQ(info.platform, 2);
    EXPECT_EQ(info.buildNumber.rfind("Bootstrapper ", 0), 0u);
    ++registered;
    return true;
  };
  SetCrashHandlerOperations(operations);
  RegisterCrashReporter("/nowhere");
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_EQ(registered, 1);
}

}  // namespace
}  // namespace Bootstrapper
