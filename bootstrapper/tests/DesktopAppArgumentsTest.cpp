// The desktop application's command line for its launches through the
// Agent: the first start after an install (network and media), a plain
// start, the desktop app's own tool, and what travels on unchanged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrapper/AgentManager.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"

namespace {

using Bootstrapper::BuildDesktopAppArguments;

class DesktopAppArgumentsTest : public ::testing::Test {
 protected:
  DesktopAppArgumentsTest() {
    Bootstrapper::ResetInstallerCommandLine();
    // The option's value ends in a backslash and a space, which must be gone from the --gamepath
    // built below. The other two arguments are the ones expected to travel on, after the options
    // the builder makes itself.
    Bootstrapper::GetInstallerCommandLine().Parse({"--gamepath=/Games/Corvane\\ ", "-Windowed", "Client.Mode=1"});
    locator.locale = "deDE";
    locator.requestedRegion = "eu";
    locator.productCode = "crvn";
    locator.mediaDetected = true;
    locator.networkInstall = 1;
    locator.tomeKind = 1;
    locator.bundleFolder = "/Volumes/Setup";
    // Reads the field at each call, so a test can switch the answer by setting tool after the
    // constructor has run.
    hooks.isPyrrantTool = [this] { return tool; };
    hooks.geoLookup = [] { return std::make_pair(std::string("EU"), std::string("DE")); };
    Bootstrapper::SetDesktopAppLaunchHooks(hooks);
  }
  ~DesktopAppArgumentsTest() override {
    // The isPyrrantTool hook holds this fixture's address, so it must not stay installed once the
    // fixture is gone.
    Bootstrapper::SetDesktopAppLaunchHooks({});
    Bootstrapper::ResetInstallerCommandLine();
  }

  Bootstrapper::Locator locator;
  Bootstrapper::DesktopAppLaunchHooks hooks;
  bool tool = false;
};

using Arguments = std::vector<std::string>;

TEST_F(DesktopAppArgumentsTest, TheFirstStartAfterANetworkInstall) {
  // The trailing space, tab and backslash must not reach the argument. The expected options stand
  // in alphabetical order, followed by the travelling arguments and then the metadata.
  locator.externalMetadata = "eyJzZXNzaW9uIjoxfQ== \t\\";
  EXPECT_EQ(
      BuildDesktopAppArguments(&locator, true, true),
      (Arguments{"--detected-country=DE", "--detected-region=EU", "--game=crvn", "--install", "--installlocale=deDE",
                 "--installregion=eu", "--setlanguage=deDE", "--setregion=eu", "--torrentinstall", "-Windowed",
                 "Client.Mode=1", "Client.ExternalMetadata=eyJzZXNzaW9uIjoxfQ=="}));
}

TEST_F(DesktopAppArgumentsTest, TheFirstStartAfterAnInstallFromMedia) {
  locator.networkInstall = 0;
  locator.hasDiscId = false;
  locator.foundTomePath = "/Volumes/Corvane/Installer Tome 1.VXPE\\ ";
  locator.tomeKind = 2;
  locator.installerInfo = "1.12";
  // With no requested region and an empty geo answer, --installregion, --detected-region and
  // --detected-country are left out rather than passed with empty values.
  locator.requestedRegion.clear();
  hooks.geoLookup = [] { return std::make_pair(std::string(), std::string()); };
  Bootstrapper::SetDesktopAppLaunchHooks(hooks);
  EXPECT_EQ(BuildDesktopAppArguments(&locator, true, false),
            (Arguments{"--diskinstall", "--encrypted", "--game=crvn", "--install", "--installlocale=deDE",
                       "--majorinstallver=1.12", "--tomepath=/Volumes/Corvane/Installer Tome 1.VXPE", "-Windowed",
                       "Client.Mode=1"}));
  // With a disc marker the media folder stands for the tome.
  locator.hasDiscId = true;
  locator.mediaDirectory = "/Volumes/Corvane";
  // foundTomePath is still set here, so this also shows that mediaDirectory wins over it once
  // hasDiscId is true.
  const Arguments disc = BuildDesktopAppArguments(&locator, true, false);
  EXPECT_NE(std::find(disc.begin(), disc.end(), "--tomepath=/Volumes/Corvane"), disc.end());
}

TEST_F(DesktopAppArgumentsTest, APlainStartNamesTheGameFolder) {
  // The command line's --gamepath turns up once, trimmed, and not a second time among the
  // arguments that travel on.
  EXPECT_EQ(BuildDesktopAppArguments(&locator, false, false),
            (Arguments{"--game=crvn", "--gamepath=/Games/Corvane", "-Windowed", "Client.Mode=1"}));
  // Without the option: the folder that started this run, else the bundle's.
  Bootstrapper::ResetInstallerCommandLine();
  // The reset drops the travelling arguments too, which leaves only the two built options.
  EXPECT_EQ(BuildDesktopAppArguments(&locator, false, false), (Arguments{"--game=crvn", "--gamepath=/Volumes/Setup"}));
  locator.parentFolder = "/Users/me/Downloads";
  EXPECT_EQ(BuildDesktopAppArguments(&locator, false, false),
            (Arguments{"--game=crvn", "--gamepath=/Users/me/Downloads"}));
}

TEST_F(DesktopAppArgumentsTest, TheDesktopAppsToolGetsOnlyWhatTravelsOn) {
  tool = true;
  EXPECT_EQ(BuildDesktopAppArguments(&locator, false, false), (Arguments{"-Windowed", "Client.Mode=1"}));
  // The third argument adds the language and region options even for the tool, which gets neither
  // --game nor --gamepath.
  EXPECT_EQ(BuildDesktopAppArguments(&locator, false, true),
            (Arguments{"--setlanguage=deDE", "--setregion=eu", "-Windowed", "Client.Mode=1"}));
}

}  // namespace
