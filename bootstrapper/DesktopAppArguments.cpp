// The desktop application's command line for its launches through the
// Agent: the first start that completes an installation, and a plain start.

#include <string>
#include <vector>

#include "bootstrapper/AgentManager.h"
#include "bootstrapper/GeoLocation.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"

namespace Bootstrapper {

namespace {

DesktopAppLaunchHooks& Hooks() {
  static DesktopAppLaunchHooks hooks;
  return hooks;
}

// A hook that is set decides alone; the settings are consulted only without one.
bool IsPyrrantTool() {
  if (Hooks().isPyrrantTool) return Hooks().isPyrrantTool();
  return Settings::Instance().IsPyrrantTool();
}

std::pair<std::string, std::string> LookUpGeoLocation() {
  if (Hooks().geoLookup) return Hooks().geoLookup();
  return cva::GetGeoIpInfo();
}

}  // namespace

void SetDesktopAppLaunchHooks(const DesktopAppLaunchHooks& hooks) { Hooks() = hooks; }

// Collects the arguments in one AppCommandLine and turns them into text at the end. The locator
// may be null: product code, locale and region are then empty, and the steps that need it are
// skipped.
std::vector<std::string> BuildDesktopAppArguments(Locator* locator, bool install, bool installedThisRun) {
  AppCommandLine line;
  AppArguments& values = line.values;
  const std::string productCode = locator ? locator->GetProductCode() : std::string();
  const std::string locale = locator ? locator->locale : std::string();
  const std::string requestedRegion = locator ? locator->requestedRegion : std::string();

  // For a Pyrrant tool the game, path and install arguments are all left out; the language, region
  // and location steps below still apply.
  if (!IsPyrrantTool()) {
    if (install) {
      values.install = true;
      line.MarkGiven(line.installHandle);
      line.SetArgument(line.gameHandle, productCode);
      line.SetArgument(line.installlocaleHandle, locale);
      if (!requestedRegion.empty()) line.SetArgument(line.installregionHandle, requestedRegion);
      if (locator) {
        // 1 means a network install and 0 a disk install, which also needs the path of its data;
        // any other value adds neither switch.
        const int32_t network = locator->IsNetworkInstall();
        if (network == 1) {
          values.torrentinstall = true;
          line.MarkGiven(line.torrentinstallHandle);
        } else if (network == 0) {
          values.diskinstall = true;
          line.MarkGiven(line.diskinstallHandle);
          // With a disc id the data is taken from the media directory, otherwise from the
          // installer tome's own path.
          std::string path = locator->HasDiscId() ? locator->GetMediaDirectory() : locator->GetInstallerTomePath();
          TrimTrailingPathCharacters(path);
          line.SetArgument(line.tomepathHandle, path);
          const std::string version = locator->ReadInstallerInfo();
          if (!version.empty()) line.SetArgument(line.majorinstallverHandle, version);
        }
        if (locator->GetInstallerTomeKind() == 2) {
          values.encrypted = true;
          line.MarkGiven(line.encryptedHandle);
        }
      }
    } else {
      // The path given to the installer wins, then the locator's parent folder, then its bundle
      // folder.
      std::string path = GetInstallerArguments().gamepath;
      if (path.empty() && locator)
        path = !locator->parentFolder.empty() ? locator->parentFolder : locator->bundleFolder;
      TrimTrailingPathCharacters(path);
      line.SetArgument(line.gamepathHandle, path);
      line.SetArgument(line.gameHandle, productCode);
    }
  }
  // Independent of install, so a plain start right after an installation also passes on the
  // language and region.
  if (installedThisRun) {
    line.SetArgument(line.setlanguageHandle, locale);
    if (!requestedRegion.empty()) line.SetArgument(line.setregionHandle, requestedRegion);
  }
  // The location is looked up for an installation only, and a half that comes back empty is left
  // out.
  if (install) {
    const std::pair<std::string, std::string> geo = LookUpGeoLocation();
    if (!geo.first.empty()) line.SetArgument(line.detectedRegionHandle, geo.first);
    if (!geo.second.empty()) line.SetArgument(line.detectedCountryHandle, geo.second);
  }
  // The arguments the installer did not recognize go into the same line after the derived values,
  // and must be parsed before ToArguments writes it out.
  line.Parse(GetInstallerCommandLine().unrecognized);
  std::vector<std::string> arguments;
  line.ToArguments(arguments);
  if (install && locator && !locator->externalMetadata.empty()) {
    // Trimming works in place, so a copy is taken and the locator keeps its value. The result is
    // appended directly as the last argument, and as one element of the list it needs no quoting
    // here for spaces.
    std::string metadata = locator->externalMetadata;
    TrimTrailingPathCharacters(metadata);
    arguments.push_back("Client.ExternalMetadata=" + metadata);
  }
  return arguments;
}

}  // namespace Bootstrapper
