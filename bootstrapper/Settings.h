#pragma once
// The product settings of one bootstrapper build, read once per process
// from the bundle resource "Settings.json".  A build that serves several
// games carries a "game_map" whose entry is chosen by the command line's
// game argument ("kq2_enus" selects the entry "kq2").
//
// Settings::Get() loads the record on first use and again after every
// failed load (and when the program's resources are given anew); a loaded
// record never changes.  Loads run under one mutex,
// and each attempt fills a fresh record that is published whole, so a
// reader holding the reference of an earlier attempt never sees it change.
//
// Members beside the product's own identify the services the program talks
// to; each is optional and has a default:
//   "PatchServiceHostSuffix"  "." + host + ":" + port, appended to the region
//                             ("http://us" + suffix)         ".patch.corvane.net:1119"
//   "RedirectServiceUrl"      plain-HTTP base of the help links and the
//                             geo-location lookup            "http://redirect.corvane.net"
//   "GeoLocationUrl"          the geo-location endpoint      RedirectServiceUrl + "/geoip"
//   "AgentPort"               the Agent's port when it published none      1120
//   "AgentPlaceholderToken"   the Agent client's token before the Agent
//                             issued one (not a secret)
// Tests point them at 127.0.0.1 services by writing a Settings.json into a
// folder of their own and giving it as the program's resources
// (SetBundleResourceFolderForTesting, BundleResources.h): the record is read
// again from there at the next Get.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace json {
class Object;
}

namespace Bootstrapper {

class Settings {
 public:
  struct Record {
    std::string DefaultLocale;
    std::string DefaultRegion;
    std::string BaseSetupName;
    std::string ProductUid;
    std::string SetupProductCode;
    std::string ClientProductCode;
    std::string DetermineLocaleType;
    bool HasLocaleSpecificUid = false;
    bool hasInterstitialScreen = false;
    bool IsPyrrantTool = false;
    bool hasGameMap = false;
    bool IsLauncher = false;
    bool isLoaded = false;
    std::unordered_map<std::string, std::string> resourceMap = std::unordered_map<std::string, std::string>(11);

    // The services (see above).
    std::string PatchServiceHostSuffix = ".patch.corvane.net:1119";
    std::string RedirectServiceUrl = "http://redirect.corvane.net";
    std::string GeoLocationUrl;  // "" means RedirectServiceUrl + "/geoip"
    uint16_t AgentPort = 1120;
    std::string AgentPlaceholderToken = "7c3e9a1f5b2d8e4a6f1c9b3d7e2a5f8c";
    // "PackagePublicKey": the key downloaded packages are signed with, as
    // hex of the little-endian modulus, ":", hex of the exponent; "" means
    // the archive library's default key.
    std::string PackagePublicKey;
    std::string BICollectorUrl = "https://bi.corvane.net";            // analytics BI collector, scheme included
    std::string MPCollectorUrl = "https://www.google-analytics.com";  // measurement-protocol collector
    std::string MPTrackingId;                // measurement-protocol tracking id ("" sends no hits)
    std::string MPHost = "www.corvane.net";  // the web domain that pageviews report

    bool operator==(const Record&) const = default;
  };

  // The process-wide record; loads it on the first call and after every
  // failed load.
  static const Record& Get();

  // The process-wide accessor object (no state of its own) and its release.
  static Settings& Instance();
  static void Release();

  std::string GetProductUid() const;
  std::string GetSetupProductCode() const;
  std::string GetSetupBundleName() const;  // BaseSetupName + ".app"
  bool HasLocaleSpecificUid() const;
  bool IsPyrrantTool() const;
  bool HasInterstitialScreen() const;
  // Replaces `name` by its resource-map value and answers true; false (name
  // unchanged) when the map is empty or lacks the name.
  bool MapResourceName(std::string& name) const;

  std::string GetPatchServiceHostSuffix() const;
  std::string GetRedirectServiceUrl() const;
  std::string GetGeoLocationUrl() const;
  uint16_t GetAgentPort() const;
  std::string GetAgentPlaceholderToken() const;

  // Fills `record` from a settings object: the game-map selection by
  // `gameArgument`, then the members.  True when the four required texts
  // were found.  Raises json::Exception for a "game_map", entry or
  // "resource_map" that is not an object, or a resource-map value that is
  // not a text.
  static bool Parse(const json::Object& object, const std::string& gameArgument, Record& record);

 private:
  Settings() = default;
};

// Runs the installed-game locale detector that the settings name
// ("kq2" or "asr", compared exactly); false without touching `locale` for
// any other type.
bool DetectInstalledGameLocale(const std::string& installFolder, std::string& locale);

}  // namespace Bootstrapper
