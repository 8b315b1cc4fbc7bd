#pragma once
// The locator: the one object that resolves, once, where things lie and what
// this run is (bundle, data directory, Agent, setup program, package files,
// locale, region, product code, patch-service address, builds, installation
// media and the setup archive).
//
// Answers come first from the command line, then from the settings, then
// from the disk and the user's preferences; a source that cannot be read
// counts as an empty answer, never as an error.  The locator has no lock: it
// is built on the main thread before the worker starts and the threads hand
// it over (see the field comments for who writes what).

#include <cstdint>
#include <string>
#include <vector>

using HKARCHIVE = uint64_t;

namespace Bootstrapper {

// One path to check permissions below, with its depth (-1: unlimited).
struct LocatorPathDepth {
  std::string path;
  int32_t depth = -1;
};

// File-name constants of the locator.
extern const char* const kLocaleFileName;         // "Launcher.db"
extern const char* const kSetupDbName;            // "Setup.db"
extern const char* const SetupArchiveName;        // "SetupOSX.vxp"
extern const char* const kProductFolderName;      // "Corvane"
extern const char* const kInstallerTomeName;      // "Installer Tome 1.VXP"
extern const char* const kInstallerTomeVxpeName;  // "Installer Tome 1.VXPE"
extern const char* const kDiscIdName;             // "disc.id"

// Opens the setup archive "SetupOSX.vxp" stored inside the installer tome of
// `folder`; the inner archive stays open, the tome and file handles close.
bool OpenSetupVXPFromInstallerTome(const std::string& folder, HKARCHIVE& outHandle, std::string& outPath);

class Locator {
 public:
  // `bundle`: the bundle to take as the running program's; empty: the
  // running program's own (tests give one of their own).
  explicit Locator(const std::string& bundle = std::string());
  ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  // Resolution used by the constructor (also callable again).
  std::string GetLocale();
  std::string ResolveRegion();
  bool FindDataDirectory(std::string& out);

  void SetLocale(const std::string& newLocale);
  const std::string& GetRegion();
  const std::string& GetProductSetupDirectory();
  const std::string& GetSetupBundlePath();
  const std::string& GetSetupArchivePath();
  const std::string& GetAgentPackagePath();
  int32_t GetInstalledBuild();
  std::string GetPatchServiceUrl(const std::string& program);
  const std::string& GetProductCode();
  const std::string& GetClientProductCode();
  std::string GetLauncherDbPath() const;
  std::string ReadLocaleFile(const std::string& path) const;
  int32_t GetBuildNumber() const;
  std::string GetVersionString() const;
  int32_t FindVersionedBundle(int32_t kindMask) const;
  std::vector<LocatorPathDepth> GetPermissionCheckPaths() const;

  // Installation media and the setup archive.
  void DetectInstallMedia();
  bool FindInstallerTome(const std::string& folder, std::string& outPath, int32_t& outKind) const;
  int32_t GetInstallerTomeKind();
  int32_t IsNetworkInstall();
  bool HasDiscId() const;
  std::string GetMediaDirectory() const;
  std::string FindInstallerTomePath();
  std::string GetInstallerTomePath();
  std::string ReadInstallerInfo();
  HKARCHIVE GetSetupArchive();
  HKARCHIVE TryOpenSetupArchiveNear(const std::string& bundlePathArg);
  bool TryOpenArchive(const std::string& archivePath, HKARCHIVE& outHandle, std::string& outPath);
  bool SetupArchiveHasProductEntry();

  // The folder the locator looks beside: parentFolder after a relaunch,
  // bundleFolder otherwise.
  const std::string& RunningFolder() const;

  // Fields, in order.  Read directly by the driver, the update handler, the
  // agent manager and the controller's screens.
  std::string bundlePath;
  std::string bundleFolder;
  std::string bundleName;
  HKARCHIVE setupArchive = 0;
  std::string openedArchivePath;
  std::string dataDirectory;
  std::string agentDirectory;
  std::string agentPackagePath;
  std::string setupDirectory;
  std::string productSetupDirectory;
  std::string setupBundlePath;
  std::string setupArchivePath;
  int32_t installedBuild = -1;
  std::string locale;  // written only on the main thread
  std::string resolvedLocale;
  std::string region;  // filled by the worker on first use
  std::string requestedRegion;
  std::string productCode;
  std::string installerInfo;
  std::string foundTomePath;
  int32_t networkInstall = 1;
  std::string tomePath;
  int32_t tomeKind = 0;
  bool mediaDetected = false;
  std::string mediaDirectory;
  bool hasDiscId = false;
  std::string processPath;
  std::string parentName;
  std::string parentFolder;
  std::string patchServiceBase;
  std::string agentBundlePath;
  bool relaunched = false;
  bool dataDirectoryFound = true;
  std::string externalMetadata;  // written by the thread start-up, never read here
};

}  // namespace Bootstrapper
