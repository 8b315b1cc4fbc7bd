#include "bootstrapper/BundleResources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootstrapper/Localization.h"
#include "testsupport/TestSupport.h"

// The font library keeps its process-wide configuration until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace Bootstrapper {
namespace {

class BundleResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = kobtest::MakeTempDir("resources");
    SetBundleResourceFolderForTesting(folder_);
  }
  void TearDown() override { SetBundleResourceFolderForTesting(""); }
  std::string folder_;
};

TEST_F(BundleResourcesTest, JsonResourcesByName) {
  EXPECT_EQ(GetBundleResourceFolder(), folder_);
  EXPECT_FALSE(BundleHasJsonResource("screen.interstitial"));
  kobtest::WriteFile(folder_ + "/screen.interstitial.json", "{\"a\": 1}");
  EXPECT_TRUE(BundleHasJsonResource("screen.interstitial"));
  std::string text = "unchanged";
  EXPECT_TRUE(LoadJsonResource("screen.interstitial", text));
  EXPECT_EQ(text, "{\"a\": 1}");

  text = "unchanged";
  EXPECT_FALSE(LoadJsonResource("screen.splash", text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(LoadSettingsResource(text));
  EXPECT_EQ(text, "unchanged");
  kobtest::WriteFile(folder_ + "/Settings.json", "{}");
  EXPECT_TRUE(LoadSettingsResource(text));
  EXPECT_EQ(text, "{}");
}

TEST_F(BundleResourcesTest, NamesThatAreNoPlainFileNameAreRefused) {
  std::string outside = kobtest::MakeTempDir("outside");
  kobtest::WriteFile(outside + "/secret.json", "{}");
  std::string text;
  for (const char* name : {"../outside/secret", "", ".", "..", "a/b", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetMainBundleResourceFile(name, "json"), "");
    EXPECT_FALSE(BundleHasJsonResource(name));
    EXPECT_FALSE(LoadJsonResource(name, text));
  }
  EXPECT_EQ(GetMainBundleResourceFile("screen.splash", "json"), folder_ + "/screen.splash.json");
}

TEST_F(BundleResourcesTest, LinksAndFoldersAreNoResources) {
  std::string outside = kobtest::MakeTempDir("outside");
  kobtest::WriteFile(outside + "/real.json", "{}");
  ASSERT_EQ(::symlink((outside + "/real.json").c_str(), (folder_ + "/linked.json").c_str()), 0);
  std::string text;
  EXPECT_FALSE(LoadJsonResource("linked", text));
  ASSERT_EQ(::mkdir((folder_ + "/folder.json").c_str(), 0700), 0);
  EXPECT_FALSE(BundleHasJsonResource("folder"));
  EXPECT_FALSE(LoadJsonResource("folder", text));
}

TEST_F(BundleResourcesTest, StringsAreReadOnceAndKept) {
  auto missing = LoadStringsResource();
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->empty());

  SetBundleResourceFolderForTesting(folder_);  // drops the cached bytes
  kobtest::WriteFile(folder_ + "/Strings.bin", "abc");
  auto bytes = LoadStringsResource();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
  kobtest::WriteFile(folder_ + "/Strings.bin", "changed");
  EXPECT_EQ(LoadStringsResource(), bytes);  // kept for the process
}

TEST(ScreenResourceNameTest, Table) {
  struct Case {
    const char* screen;
    const char* resource;
  };
  const Case cases[] = {
      {"install", "screen.install"},      {"splash", "screen.splash"},   {"bootstrap", "screen.bootstrap"},
      {"interstitial", "screen.interstitial"}, {"options", "screen.options"}, {"error", "screen.error"},
      {"language", "screen.error"},       {"", "screen.error"},          {"Install", "screen.error"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetScreenResourceName(c.screen), c.resource) << c.screen;
}

TEST(FontTest, FamiliesAreComparedExactly) {
  EXPECT_FALSE(IsFontFamilyAvailable(""));
  EXPECT_FALSE(IsFontFamilyAvailable("No Such Font Family 7f3a"));
  if (!IsFontFamilyAvailable("DejaVu Sans")) GTEST_SKIP() << "DejaVu Sans is not installed";
  EXPECT_FALSE(IsFontFamilyAvailable("dejavu sans"));
  EXPECT_FALSE(IsFontFamilyAvailable("DejaVu"));

  // The shipped tables list DejaVu Sans after faces this system lacks.
  StringTables tables(std::make_shared<const std::vector<uint8_t>>(
                          [] {
                            std::string bytes = kobtest::ReadFile(KOB_STRINGS_BIN);
                            return std::vector<uint8_t>(bytes.begin(), bytes.end());
                          }()),
                      nullptr);
  EXPECT_EQ(tables.GetFirstValid("enUS"), "DejaVu Sans");
  EXPECT_EQ(tables.GetFirstValid("ENUS"), "DejaVu Sans");
}

}  // namespace
}  // namespace Bootstrapper
