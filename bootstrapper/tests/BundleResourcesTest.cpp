/*
 * Checks how resources are found by name in a folder, which names and file types are refused, and
 * how long what was read is kept. JSON files are looked up at each call, while the string table is
 * read once for each ResourceFolder object. The free functions do the same on one process-wide
 * folder, which a test can redirect. Screen names and font families are checked at the end.
 */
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

// A resource folder of the test's own.
class BundleResourcesTest : public ::testing::Test {
 protected:
  // Must stay declared before resources_, because members are initialized in this order and
  // resources_ is built from the path.
  std::string folder_ = kobtest::MakeTempDir("resources");
  ResourceFolder resources_{folder_};
};

TEST_F(BundleResourcesTest, JsonResourcesByName) {
  EXPECT_EQ(resources_.Folder(), folder_);
  EXPECT_FALSE(resources_.HasJson("screen.interstitial"));
  // Written after the lookup above has failed: the next one succeeds, so a failed lookup is not
  // remembered.
  kobtest::WriteFile(folder_ + "/screen.interstitial.json", "{\"a\": 1}");
  EXPECT_TRUE(resources_.HasJson("screen.interstitial"));
  std::string text = "unchanged";
  EXPECT_TRUE(resources_.LoadJson("screen.interstitial", text));
  EXPECT_EQ(text, "{\"a\": 1}");

  // Reset so that the check below can tell an untouched string from one that was cleared or kept
  // from the last load.
  text = "unchanged";
  EXPECT_FALSE(resources_.LoadJson("screen.splash", text));
  EXPECT_EQ(text, "unchanged");
}

// A name may hold dots, as "screen.splash" does, but no slash, and it may not be empty or consist
// of dots alone as "." and ".." do. File answers a refused name with an empty path, and the other
// two calls fail on it.
TEST_F(BundleResourcesTest, NamesThatAreNoPlainFileNameAreRefused) {
  std::string outside = kobtest::MakeTempDir("outside");
  kobtest::WriteFile(outside + "/secret.json", "{}");
  std::string text;
  for (const char* name : {"../outside/secret", "", ".", "..", "a/b", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resources_.File(name, "json"), "");
    EXPECT_FALSE(resources_.HasJson(name));
    EXPECT_FALSE(resources_.LoadJson(name, text));
  }
  EXPECT_EQ(resources_.File("screen.splash", "json"), folder_ + "/screen.splash.json");
}

TEST_F(BundleResourcesTest, LinksAndFoldersAreNoResources) {
  std::string outside = kobtest::MakeTempDir("outside");
  kobtest::WriteFile(outside + "/real.json", "{}");
  // The target is a regular, readable file, so the refusal can only be due to the link.
  ASSERT_EQ(::symlink((outside + "/real.json").c_str(), (folder_ + "/linked.json").c_str()), 0);
  std::string text;
  EXPECT_FALSE(resources_.LoadJson("linked", text));
  ASSERT_EQ(::mkdir((folder_ + "/folder.json").c_str(), 0700), 0);
  EXPECT_FALSE(resources_.HasJson("folder"));
  EXPECT_FALSE(resources_.LoadJson("folder", text));
}

TEST_F(BundleResourcesTest, StringsAreReadOnceAndKept) {
  // A folder without the file gives an empty table and not a null pointer, so callers need no null
  // check.
  auto missing = resources_.LoadStrings();
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->empty());

  kobtest::WriteFile(folder_ + "/Strings.bin", "abc");
  // A second object is needed, as resources_ has already read its strings and would keep the empty
  // result.
  ResourceFolder fresh(folder_);
  auto bytes = fresh.LoadStrings();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
  kobtest::WriteFile(folder_ + "/Strings.bin", "changed");
  EXPECT_EQ(fresh.LoadStrings(), bytes);  // kept for the object's life
}

// The free functions read the program's resources, which a test of their
// readers' users points at a folder of its own.
TEST_F(BundleResourcesTest, TheProgramsResourcesAreTheGivenFolders) {
  kobtest::WriteFile(folder_ + "/screen.splash.json", "{}");
  kobtest::WriteFile(folder_ + "/Strings.bin", "abc");
  SetBundleResourceFolderForTesting(folder_);
  EXPECT_EQ(GetBundleResourceFolder(), folder_);
  EXPECT_EQ(GetMainBundleResourceFile("screen.splash", "json"), folder_ + "/screen.splash.json");
  EXPECT_TRUE(BundleHasJsonResource("screen.splash"));
  std::string text = "unchanged";
  // No Settings.json exists yet. Once it is written the call succeeds without setting the folder
  // again, unlike the strings, which are kept.
  EXPECT_FALSE(LoadSettingsResource(text));
  EXPECT_EQ(text, "unchanged");
  kobtest::WriteFile(folder_ + "/Settings.json", "{}");
  EXPECT_TRUE(LoadSettingsResource(text));
  EXPECT_EQ(text, "{}");
  auto bytes = LoadStringsResource();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
  EXPECT_EQ(LoadStringsResource(), bytes);

  // Given again, the folder is read afresh.
  kobtest::WriteFile(folder_ + "/Strings.bin", "changed");
  // Setting the same path again is enough to drop the kept strings; without this call the old
  // bytes would be returned.
  SetBundleResourceFolderForTesting(folder_);
  bytes = LoadStringsResource();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "changed");
  // The folder is process-wide, so it is put back to keep later tests from reading this one.
  SetBundleResourceFolderForTesting("");
  EXPECT_NE(GetBundleResourceFolder(), folder_);
}

TEST(ScreenResourceNameTest, Table) {
  struct Case {
    const char* screen;
    const char* resource;
  };
  // Names outside the known set fall back to the error screen. That includes "language", the empty
  // name and "Install", as the comparison respects case.
  const Case cases[] = {
      {"install", "screen.install"},     {"splash", "screen.splash"},
      {"bootstrap", "screen.bootstrap"}, {"interstitial", "screen.interstitial"},
      {"options", "screen.options"},     {"error", "screen.error"},
      {"language", "screen.error"},      {"", "screen.error"},
      {"Install", "screen.error"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetScreenResourceName(c.screen), c.resource) << c.screen;
}

TEST(FontTest, FamiliesAreComparedExactly) {
  EXPECT_FALSE(IsFontFamilyAvailable(""));
  EXPECT_FALSE(IsFontFamilyAvailable("No Such Font Family 7f3a"));
  // The two checks above hold on a system without the font, but the rest needs it installed. The
  // skip comes after them so that they still run.
  if (!IsFontFamilyAvailable("DejaVu Sans")) GTEST_SKIP() << "DejaVu Sans is not installed";
  // Neither another case nor the beginning of a name may match, or a different face could be taken
  // for the wanted one.
  EXPECT_FALSE(IsFontFamilyAvailable("dejavu sans"));
  EXPECT_FALSE(IsFontFamilyAvailable("DejaVu"));

  // The shipped tables list DejaVu Sans after faces this system lacks.
  StringTables tables(std::make_shared<const std::vector<uint8_t>>([] {
                        std::string bytes = kobtest::ReadFile(KOB_STRINGS_BIN);
                        return std::vector<uint8_t>(bytes.begin(), bytes.end());
                      }()),
                      nullptr);
  // The first installed face wins. The second call shows that the locale, unlike the family name,
  // is matched without regard to case.
  EXPECT_EQ(tables.GetFirstValid("enUS"), "DejaVu Sans");
  EXPECT_EQ(tables.GetFirstValid("ENUS"), "DejaVu Sans");
}

}  // namespace
}  // namespace Bootstrapper
