// The locator: paths, locale and region resolution, caches, builds,
// installation media and the setup archive, from temporary layouts under the
// test's own home.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "bootstrapper/BundleResources.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "standins/package/PackageBuilder.h"
#include "testsupport/TestSupport.h"

using namespace Bootstrapper;

namespace {

// Works like mkdir -p: the search starts at index 1, so the leading slash is never passed on as an
// empty path, and each prefix is made before the folder below it. "/a/b" makes "/a", then "/a/b".
// Results are ignored because existing folders are normal here; a real failure shows only in the
// assertions that follow.
void MakeDirs(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
  ::mkdir(path.c_str(), 0755);
}

// Gives a property list with the version as its single entry. InstalledBuildIsReadOnce places it
// in a bundle as Contents/Info.plist.
std::string Plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>KobrinthFileVersion</key>\n\t<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// Each test gets its own folder with a Settings.json and an empty bundle folder. The resource
// folder and the parsed command line are shared by the whole process, so SetUp and TearDown both
// reset them. A test arranges files, settings and arguments first and constructs the Locator last,
// because the constructor already fills fields such as dataDirectory and relaunched.
class LocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = kobtest::MakeTempDir("locator");
    // Must come before WriteSettings, which writes into this folder.
    MakeDirs(dir + "/resources");
    WriteSettings("");
    SetBundleResourceFolderForTesting(dir + "/resources");
    ResetInstallerCommandLine();
    UseBundle(dir + "/plain/Corvane Setup.app");
  }
  void TearDown() override {
    ResetInstallerCommandLine();
    SetBundleResourceFolderForTesting("");
  }

  // The extra text is put in just before the closing brace, so it must be empty or start with a
  // comma, as in ', "DefaultRegion": "KR"'. Each call replaces the whole file, so settings from an
  // earlier call do not add up.
  void WriteSettings(const std::string& extra) {
    kobtest::WriteFile(dir + "/resources/Settings.json",
                       "{\"BaseSetupName\": \"Corvane Setup\", \"ProductUid\": \"Corvane_Setup\","
                       " \"SetupProductCode\": \"CVST\", \"ClientProductCode\": \"crvn\"" +
                           extra + "}");
    SetBundleResourceFolderForTesting(dir + "/resources");  // read afresh
  }
  // The bundle the locators of the test take as the running program's.
  void UseBundle(const std::string& path) {
    MakeDirs(path);
    bundle = path;
  }
  // Resets first so that options of an earlier call in the same test do not remain; Args({})
  // therefore means a run without options. The list holds options only, with no program name in
  // front.
  void Args(const std::vector<std::string>& args) {
    ResetInstallerCommandLine();
    GetInstallerCommandLine().Parse(args);
  }
  // Asks the platform for the folder instead of spelling it out, so the expectations follow the
  // environment the test runs in.
  static std::string SharedData() {
    std::string folder;
    GetSpecialFolderPath(kFolderSharedData, folder);
    return folder;
  }
  // Returns the path so that a call can be nested, as when one archive's bytes become an entry of
  // another. A failed write is recorded with its error text but does not stop the test.
  std::string MakeArchive(const std::string& path, const std::vector<kobstandin::PackageEntry>& entries) {
    std::string error;
    EXPECT_TRUE(kobstandin::WritePackage(path, entries, &error)) << error;
    return path;
  }

  std::string dir;
  // Path without a trailing slash; UseBundle makes the folder, and the tests pass the path to the
  // Locator constructor.
  std::string bundle;
};

}  // namespace

TEST_F(LocatorTest, DefaultsWithNothingFound) {
  Locator locator(bundle);
  EXPECT_EQ(locator.bundlePath, dir + "/plain/Corvane Setup.app");
  // The folder keeps its trailing slash while dataDirectory below has none, so code that appends a
  // name must know which kind it holds.
  EXPECT_EQ(locator.bundleFolder, dir + "/plain/");
  EXPECT_EQ(locator.bundleName, "Corvane Setup.app");
  EXPECT_FALSE(locator.dataDirectoryFound);
  // Without a layout or an argument the default lies below the shared data folder, and
  // dataDirectoryFound stays false to tell this fallback from a real find.
  EXPECT_EQ(locator.dataDirectory, SharedData() + "/Corvane");
  EXPECT_EQ(locator.agentDirectory, locator.dataDirectory + "/Agent");
  EXPECT_EQ(locator.setupDirectory, locator.dataDirectory + "/Setup");
  EXPECT_EQ(locator.agentBundlePath, locator.agentDirectory + "/Agent.app");
  EXPECT_FALSE(locator.relaunched);
  // The build number is the last part of the version string: 2598 in 1.12.2.2598.
  EXPECT_EQ(locator.GetBuildNumber(), 2598);
  EXPECT_EQ(locator.GetVersionString(), "1.12.2.2598");
  // The last component is the ProductUid setting in lower case: Corvane_Setup gives corvane_setup.
  EXPECT_EQ(locator.GetProductSetupDirectory(), locator.setupDirectory + "/corvane_setup");
  EXPECT_EQ(locator.GetSetupBundlePath(), locator.GetProductSetupDirectory() + "/Corvane Setup.app");
  EXPECT_EQ(locator.GetSetupArchivePath(), locator.GetProductSetupDirectory() + "/SetupOSX.vxp");
  EXPECT_EQ(locator.GetAgentPackagePath(), locator.agentDirectory + "/SetupOSX.vxp");
  EXPECT_EQ(locator.GetClientProductCode(), "crvn");
  auto paths = locator.GetPermissionCheckPaths();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].path, locator.dataDirectory);
  EXPECT_EQ(paths[0].depth, -1);
  EXPECT_EQ(paths[1].path, SharedData() + "/Kobrinth");
  EXPECT_EQ(paths[1].depth, 2);
}

TEST_F(LocatorTest, DataDirectoryFromTheLayout) {
  // Running below F/Apps/Corvane with F/.agent.db: F/Apps/Corvane.
  UseBundle(dir + "/F/Apps/Corvane/bin/Corvane Setup.app");
  // The file is empty: its presence two levels above the Corvane folder is what marks the layout.
  kobtest::WriteFile(dir + "/F/.agent.db", "");
  {
    Locator locator(bundle);
    EXPECT_TRUE(locator.dataDirectoryFound);
    EXPECT_EQ(locator.dataDirectory, dir + "/F/Apps/Corvane");
  }
  // Apps/Corvane beside the running folder.
  UseBundle(dir + "/G/Corvane Setup.app");
  MakeDirs(dir + "/G/Apps/Corvane");
  {
    Locator locator(bundle);
    EXPECT_TRUE(locator.dataDirectoryFound);
    EXPECT_EQ(locator.dataDirectory, dir + "/G/Apps/Corvane");
  }
  // The crvndir argument is used unchanged, and the others follow it.
  Args({"--crvndir=" + dir + "/given", "--agentdir=" + dir + "/agent", "--setupdir=" + dir + "/setup"});
  {
    Locator locator(bundle);
    // The bundle still lies in G, next to G/Apps/Corvane, so this also shows that the argument
    // wins over a layout that would be found. The given folder was not created, yet it counts as
    // found.
    EXPECT_TRUE(locator.dataDirectoryFound);
    EXPECT_EQ(locator.dataDirectory, dir + "/given");
    EXPECT_EQ(locator.agentDirectory, dir + "/agent");
    EXPECT_EQ(locator.setupDirectory, dir + "/setup");
  }
}

TEST_F(LocatorTest, RelaunchLooksBesideTheStartingBootstrapper) {
  MakeDirs(dir + "/start");
  kobtest::WriteFile(dir + "/start/Launcher.db", "frFR");
  // The argument names the bundle that started this run. Only its folder exists here, so the path
  // is split into parentFolder and parentName without the bundle being present.
  Args({"--processpath=" + dir + "/start/Corvane Setup.app"});
  Locator locator(bundle);
  EXPECT_TRUE(locator.relaunched);
  EXPECT_EQ(locator.parentFolder, dir + "/start/");
  EXPECT_EQ(locator.parentName, "Corvane Setup.app");
  // The bundle itself is still in "plain"; after a relaunch the lookups move to the folder of the
  // starting program, which is why Launcher.db is found there.
  EXPECT_EQ(locator.RunningFolder(), dir + "/start/");
  EXPECT_EQ(locator.GetLauncherDbPath(), dir + "/start/Launcher.db");
  EXPECT_EQ(locator.GetLocale(), "frFR");
}

TEST_F(LocatorTest, LocaleSources) {
  std::string beside = dir + "/plain/Launcher.db";
  // One row describes every source the lookup may consult; an empty field means the source gives
  // nothing.
  struct Case {
    const char* name;
    std::string launcherDb;  // "" none
    std::string settings;
    std::string preference;
    std::vector<std::string> args;
    std::string expected;
  };
  // The rows show the order: the argument, Launcher.db, the DefaultLocale setting, then the stored
  // preference. A source counts only if its text is well formed: "frFR\n" has five bytes, so the
  // search goes on and ends at itIT, and the two characters of "it" are dropped, which leaves an
  // empty locale.
  const std::vector<Case> cases = {
      {"argument first", "frFR", "", "", {"--lang=deDE"}, "deDE"},
      {"locale file of four bytes", "frFR", "", "", {}, "frFR"},
      {"five bytes ignored", "frFR\n", "", "itIT", {}, "itIT"},
      {"default locale stops the search", "", ", \"DefaultLocale\": \"esES\"", "itIT", {}, "esES"},
      {"preference of two characters ignored", "", "", "it", {}, ""},
      {"preference of four", "", "", "ptBR", {}, "ptBR"},
  };
  // The file, the settings, the preference and the arguments all outlive a Locator, so every turn
  // sets all four again; otherwise a row could pass on the values of the row before.
  for (const Case& c : cases) {
    ::unlink(beside.c_str());
    if (!c.launcherDb.empty()) kobtest::WriteFile(beside, c.launcherDb);
    WriteSettings(c.settings);
    // Written even when empty, to overwrite the preference of the previous row.
    SetPreference("Launcher", "Locale", c.preference);
    Args(c.args);
    Locator locator(bundle);
    EXPECT_EQ(locator.GetLocale(), c.expected) << c.name;
  }
}

TEST_F(LocatorTest, LocaleFromTheSetupArchive) {
  MakeArchive(dir + "/plain/SetupOSX.vxp", {{"Launcher.db", "koKR"}});
  Locator locator(bundle);
  EXPECT_EQ(locator.GetLocale(), "koKR");
  // Nothing in this test asks for the archive directly, so the locale lookup itself opened it and
  // recorded the path.
  EXPECT_EQ(locator.openedArchivePath, dir + "/plain/SetupOSX.vxp");
}

TEST_F(LocatorTest, RegionAndPatchServiceAddress) {
  WriteSettings(", \"PatchServiceHostSuffix\": \".patch.test:1119\"");
  struct Case {
    std::string region;
    std::string expected;
  };
  // Regions of two and three letters are put in lower case before the host suffix; one letter,
  // four letters or other characters fall back to "us". Without that check "evil.example/x?" would
  // become the host of the address and push the real suffix into the query.
  for (const Case& c :
       {Case{"EU", "http://eu.patch.test:1119/patch"}, Case{"sea", "http://sea.patch.test:1119/patch"},
        Case{"evil.example/x?", "http://us.patch.test:1119/patch"}, Case{"e", "http://us.patch.test:1119/patch"},
        Case{"ABCD", "http://us.patch.test:1119/patch"}}) {
    Args({"--region=" + c.region});
    Locator locator(bundle);
    // The raw argument is kept as given, even when the address falls back to "us".
    EXPECT_EQ(locator.requestedRegion, c.region);
    EXPECT_EQ(locator.GetPatchServiceUrl("patch"), c.expected) << c.region;
  }
  WriteSettings(", \"DefaultRegion\": \"KR\"");
  Args({});
  Locator locator(bundle);
  // With no argument the DefaultRegion setting decides, and its upper case is kept; lower case is
  // applied only when the address is built.
  EXPECT_EQ(locator.ResolveRegion(), "KR");
  EXPECT_EQ(locator.GetRegion(), "KR");
}

TEST_F(LocatorTest, SetLocaleDropsTheCaches) {
  WriteSettings(", \"HasLocaleSpecificUid\": true, \"PatchServiceHostSuffix\": \".p:1\"");
  Args({"--patchurl=http://given:1", "--region=EU"});
  Locator locator(bundle);
  // Moving to enUS counts as a change, so the base taken from --patchurl is dropped and the next
  // call builds one from the region and the suffix.
  locator.SetLocale("enUS");
  EXPECT_EQ(locator.GetPatchServiceUrl("patch"), "http://eu.p:1/patch");  // the first SetLocale changed it
  // HasLocaleSpecificUid appends the locale, in lower case, to the product code, so the code has
  // to follow each change of locale.
  EXPECT_EQ(locator.GetProductCode(), "corvane_setup_enus");
  // A value that could not be computed from the settings, so the next lines can tell a kept cache
  // from a rebuilt one.
  locator.patchServiceBase = "http://kept:1";
  // The same locale again is no change and leaves the cache alone.
  locator.SetLocale("enUS");
  EXPECT_EQ(locator.GetPatchServiceUrl("patch"), "http://kept:1/patch");
  locator.SetLocale("frFR");
  EXPECT_EQ(locator.GetPatchServiceUrl("patch"), "http://eu.p:1/patch");
  EXPECT_EQ(locator.GetProductCode(), "corvane_setup_frfr");
}

TEST_F(LocatorTest, PatchUrlArgumentUntilTheLocaleChanges) {
  Args({"--patchurl=http://127.0.0.1:9"});
  Locator locator(bundle);
  // The counterpart of the test above: with no SetLocale call the argument stays the base, and the
  // name is appended after a slash.
  EXPECT_EQ(locator.GetPatchServiceUrl("patch"), "http://127.0.0.1:9/patch");
}

TEST_F(LocatorTest, InstalledBuildIsReadOnce) {
  Args({"--crvndir=" + dir + "/data"});
  Locator locator(bundle);
  // This first call stores 0, since no bundle exists yet.
  EXPECT_EQ(locator.GetInstalledBuild(), 0);
  std::string setupBundle = locator.GetSetupBundlePath();
  MakeDirs(setupBundle + "/Contents");
  kobtest::WriteFile(setupBundle + "/Contents/Info.plist", Plist("1.12.2.2700"));
  // The file is there now, but this object keeps the answer it stored.
  EXPECT_EQ(locator.GetInstalledBuild(), 0);
  // A new object reads again. The parsed --crvndir argument still applies, so it looks in the same
  // data directory and takes 2700 from the end of 1.12.2.2700.
  Locator fresh;
  EXPECT_EQ(fresh.GetInstalledBuild(), 2700);
}

TEST_F(LocatorTest, VersionedAgentBundles) {
  Args({"--crvndir=" + dir + "/data"});
  Locator locator(bundle);
  // The result is -1 when there is no bundle at all, and 0 for a plain Agent.app without a number
  // in its folder, so callers must not treat 0 as absent.
  EXPECT_EQ(locator.FindVersionedBundle(-1), -1);
  MakeDirs(locator.agentDirectory + "/Agent.app/Contents");
  EXPECT_EQ(locator.FindVersionedBundle(-1), 0);
  MakeDirs(locator.agentDirectory + "/Agent.7/Agent.app/Contents");
  MakeDirs(locator.agentDirectory + "/Agent.beta.9/Agent.app/Contents");
  // The argument chooses the form of folder name: 1 finds Agent.7, 2 finds Agent.beta.9, and -1
  // looks at both and takes the higher number, 9.
  EXPECT_EQ(locator.FindVersionedBundle(1), 7);
  EXPECT_EQ(locator.FindVersionedBundle(2), 9);
  EXPECT_EQ(locator.FindVersionedBundle(-1), 9);
}

TEST_F(LocatorTest, InstallationMedia) {
  std::string media = dir + "/media";
  MakeDirs(media);
  kobtest::WriteFile(media + "/disc.id", "");
  kobtest::WriteFile(media + "/Installer Tome 1.VXP", "tome");
  {
    Args({"--mediadir=" + media, "--tomepath=" + media + "/given.vxp"});
    Locator locator(bundle);
    EXPECT_EQ(locator.IsNetworkInstall(), 0);
    EXPECT_TRUE(locator.HasDiscId());
    // The kind follows the extension without regard to case: 1 for .vxp, 2 for .vxpe, and 0 when
    // no tome was found.
    EXPECT_EQ(locator.GetInstallerTomeKind(), 1);
    // The path given is kept although the media folder holds a tome of its own.
    EXPECT_EQ(locator.tomePath, media + "/given.vxp");
  }
  ::unlink((media + "/disc.id").c_str());
  kobtest::WriteFile(media + "/installer tome 1.vxpe", "tome");
  {
    Args({"--tomepath=" + media + "/installer tome 1.vxpe"});
    Locator locator(bundle);
    EXPECT_EQ(locator.GetInstallerTomeKind(), 2);
    EXPECT_EQ(locator.IsNetworkInstall(), 0);
  }
  {
    Args({"--tomepath=" + media + "/missing.vxp"});
    Locator locator(bundle);
    // The named file does not exist and there is no media folder, so this counts as a network
    // install; kind and path are still taken from the argument.
    EXPECT_EQ(locator.IsNetworkInstall(), 1);
    EXPECT_EQ(locator.GetInstallerTomeKind(), 1);
    EXPECT_EQ(locator.GetInstallerTomePath(), media + "/missing.vxp");
  }
  // The folder now holds both forms of the tome, and the search below settles on the .VXPE one.
  kobtest::WriteFile(media + "/Installer Tome 1.VXPE", "tome");
  {
    Args({"--mediadir=" + media});
    Locator locator(bundle);
    EXPECT_EQ(locator.IsNetworkInstall(), 0);
    EXPECT_EQ(locator.GetInstallerTomeKind(), 2);
    EXPECT_EQ(locator.tomePath, media + "/Installer Tome 1.VXPE");
    EXPECT_EQ(locator.GetMediaDirectory(), media);
  }
  {
    Args({});
    Locator locator(bundle);  // nothing beside the bundle: the search found no kind
    EXPECT_EQ(locator.IsNetworkInstall(), 1);
    EXPECT_EQ(locator.GetInstallerTomeKind(), 0);
    // With no media argument the bundle's folder stands in, with its trailing slash; a given
    // directory comes back unchanged.
    EXPECT_EQ(locator.GetMediaDirectory(), dir + "/plain/");
    EXPECT_EQ(locator.GetInstallerTomePath(), "");
  }
}

TEST_F(LocatorTest, InstallerInfoFromSetupDb) {
  std::string media = dir + "/media";
  MakeDirs(media);
  Args({"--mediadir=" + media});
  Locator locator(bundle);
  // An empty answer is not stored: the next call reads the file that has appeared since.
  EXPECT_EQ(locator.ReadInstallerInfo(), "");
  kobtest::WriteFile(media + "/Setup.db", "[setup]\nMAJORINSTALLVER = 4\r\nexpansion=2\n");
  // Spaces around the equals sign are dropped, but only the line feed ends a line, so the carriage
  // return stays in the value.
  EXPECT_EQ(locator.ReadInstallerInfo(), "4\r");
  kobtest::WriteFile(media + "/Setup.db", "expansion=2\n");
  EXPECT_EQ(locator.ReadInstallerInfo(), "4\r");  // cached
}

TEST_F(LocatorTest, SetupArchiveFromAnInstallerTome) {
  std::string start = dir + "/start";
  MakeDirs(start);
  // The inner archive carries the product data and the locale file. Its bytes then become the one
  // entry of the tome, so the locator has to open an archive within an archive. Entry names use
  // backslashes as separators.
  std::string inner = MakeArchive(dir + "/inner.vxp", {{"Corvane\\Data\\a.txt", "a"}, {"Launcher.db", "deDE"}});
  MakeArchive(start + "/Installer Tome 1.VXP", {{"SetupOSX.vxp", kobtest::ReadFile(inner)}});
  Args({"--processpath=" + start + "/Corvane Setup.app"});
  Locator locator(bundle);
  HKARCHIVE first = locator.GetSetupArchive();
  ASSERT_NE(first, 0u);
  // The recorded path is that of the tome on disk, not of the archive inside it.
  EXPECT_EQ(locator.openedArchivePath, start + "/Installer Tome 1.VXP");
  // The handle is kept: a second call returns the same one.
  EXPECT_EQ(locator.GetSetupArchive(), first);
  // The entry below "Corvane\" counts as the product's; the next test shows that one below
  // "Other\" does not.
  EXPECT_TRUE(locator.SetupArchiveHasProductEntry());
  EXPECT_EQ(locator.GetLocale(), "deDE");
}

TEST_F(LocatorTest, SetupArchiveAbsentOrWithoutProduct) {
  {
    Locator locator(bundle);
    EXPECT_EQ(locator.GetSetupArchive(), 0u);
    // Asking again after a failed search gives 0 again, and the check for product entries answers
    // false instead of needing a handle.
    EXPECT_EQ(locator.GetSetupArchive(), 0u);
    EXPECT_FALSE(locator.SetupArchiveHasProductEntry());
  }
  // The archive may also lie in the bundle's own Resources folder.
  MakeDirs(dir + "/plain/Corvane Setup.app/Contents/Resources");
  MakeArchive(dir + "/plain/Corvane Setup.app/Contents/Resources/SetupOSX.vxp", {{"Other\\x.txt", "x"}});
  Locator locator(bundle);
  EXPECT_NE(locator.GetSetupArchive(), 0u);
  EXPECT_EQ(locator.openedArchivePath, dir + "/plain/Corvane Setup.app/Contents/Resources/SetupOSX.vxp");
  EXPECT_FALSE(locator.SetupArchiveHasProductEntry());
}
