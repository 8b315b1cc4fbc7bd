/*
 * Works out where the bootstrapper finds its folders, locale, region, installation media and setup
 * archive. The constructor fixes the running bundle, the relaunching process and the data, Agent
 * and setup folders, in that order, then resolves locale and region from them. Most other answers
 * are computed at the first request and kept in members, so later changes to their inputs show up
 * only where a cache is cleared, as in SetLocale. The setup archive is opened on demand, possibly
 * as early as the constructor's locale search, and the destructor closes it. No locking protects
 * the cached members.
 */
#include "bootstrapper/Locator.h"
#include "bootstrapper/BuildNumber.h"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "archive/ArchiveOpen.h"
#include "archive/Enumerator.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/GlobalState.h"
#include "bootstrapper/CrashReporting.h"
#include "bootstrapper/GeoLocation.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/Version.h"
#include "bootstrapper/VersionedBundleFinder.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "log/Message.h"
#include "platform/Bundle.h"
#include "platform/BundleLauncher.h"
#include "platform/LaunchTrust.h"

namespace Bootstrapper {

const char* const kLocaleFileName = "Launcher.db";
const char* const kSetupDbName = "Setup.db";
const char* const SetupArchiveName = "SetupOSX.vxp";
const char* const kProductFolderName = "Corvane";
const char* const kInstallerTomeName = "Installer Tome 1.VXP";
const char* const kInstallerTomeVxpeName = "Installer Tome 1.VXPE";
const char* const kDiscIdName = "disc.id";

namespace {

constexpr int32_t kBuildNumber = KOB_BUILD_NUMBER;
const char* const kVersionString = KOB_VERSION_STRING;
const char* const kAppsProductFolder = "/Apps/Corvane";
const char* const kMultiGameSetupFolder = "dirud.orozaded";
const char* const kDefaultRegion = "US";

using Kobrinth::Path::JoinPath;

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which non-ASCII bytes could give.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsFile(const std::string& path) { return Kobrinth::File::IsRegularFile(path.c_str()); }
bool IsFolder(const std::string& path) { return Kobrinth::File::IsDirectory(path.c_str()); }
bool Exists(const std::string& path) { return Kobrinth::File::GetPathType(path.c_str()) != 0; }

// Splits at the last '/' or '\': the directory part with its separator, and the name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  // "/A/B.app" gives "/A/" and "B.app". A path that ends in a separator gives an empty name.
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) {
    folder.clear();
    name = path;
  } else {
    folder = path.substr(0, at + 1);
    name = path.substr(at + 1);
  }
}

// Reads a whole file through the file API ("" when it cannot be read).
bool ReadWhole(const std::string& path, std::string& out) {
  Kobrinth::File::StreamRecord* file = nullptr;
  if (!Kobrinth::File::Open(path.c_str(), Kobrinth::File::kModeRead | Kobrinth::File::kModeExisting, &file) || !file)
    return false;
  void* data = nullptr;
  uint32_t size = 0;
  const Kobrinth::File::FileInfo* info = Kobrinth::File::GetInfo(file);
  // An empty file counts as read without calling LoadFile. The return value therefore tells an
  // empty file from a failed read, which leaves out untouched.
  bool empty = info && info->size == 0;
  bool ok = empty || Kobrinth::File::LoadFile(file, &data, &size);
  Kobrinth::File::Close(file);
  if (!ok) return false;
  out.assign(empty ? "" : static_cast<const char*>(data), empty ? 0 : size);
  // data is still null for an empty file, and free accepts that.
  std::free(data);
  return true;
}

// Closes the handle on every way out of a scope, so early returns need no cleanup of their own.
struct ArchiveCloser {
  HKARCHIVE handle = 0;
  ~ArchiveCloser() {
    if (handle) KFileCloseArchive(handle);
  }
};

struct FileCloser {
  HKFILE file = nullptr;
  ~FileCloser() {
    if (file) KFileCloseFile(file);
  }
};

struct EnumeratorCloser {
  void operator()(Kobrinth::Vexpak::Enumerator* e) const { KFileCloseEnumerator(e); }
};

// Whether a folder found beside the program or given on the command line may
// be one of its own: it (or, while missing, its nearest existing parent)
// and every folder on the way belong to this user or root and are not
// writable by others.  Anything else could hold another user's bundle, which
// would then run as us.  An empty path answers false without a word.
bool TrustedFolder(const std::string& folder, const char* role) {
  if (folder.empty()) return false;
  const std::string problem = Kobrinth::Platform::OwnFolderProblem(folder, Kobrinth::Platform::EffectiveUserId());
  if (problem.empty()) return true;
  CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning)
      << "Not using '" << folder << "' as the " << role << " folder: " << problem;
  return false;
}

std::string SharedDataFolder() {
  std::string folder;
  GetSpecialFolderPath(kFolderSharedData, folder);
  return folder;
}

}  // namespace

// The order matters: FindDataDirectory needs the bundle and parent folders, the Agent and Setup
// defaults hang below dataDirectory, and GetLocale may search for the setup archive beside
// processPath and bundlePath.
Locator::Locator(const std::string& bundle) {
  // 1-2: the running bundle, its folder and its name.
  bundlePath = bundle.empty() ? Kobrinth::Platform::MainBundlePath() : bundle;
  SplitPath(bundlePath, bundleFolder, bundleName);
  // Strips trailing blanks and backslashes; a final '/' stays.
  while (!bundleFolder.empty() &&
         (bundleFolder.back() == ' ' || bundleFolder.back() == '\t' || bundleFolder.back() == '\\'))
    bundleFolder.pop_back();

  // 3: the media, patch-service and relaunch arguments.
  const InstallerArguments& args = GetInstallerArguments();
  tomePath = args.tomepath;
  mediaDirectory = args.mediadir;
  patchServiceBase = args.patchurl;
  processPath = args.processpath;
  // A process path marks a relaunch. From here on RunningFolder() answers with that process's
  // folder instead of this bundle's, and ResolveRegion also looks at the flag.
  if (!processPath.empty()) {
    SplitPath(processPath, parentFolder, parentName);
    relaunched = true;
  }

  // 4-6: the data, Agent and setup directories.  A folder given on the
  // command line that another user controls is not taken (see TrustedFolder).
  dataDirectory = TrustedFolder(args.crvndir, "data") ? args.crvndir : std::string();
  // Reached with an empty path when the argument is missing or refused. The search comes first,
  // and the product folder under the shared data folder is the last resort, which need not exist
  // yet.
  if (dataDirectory.empty()) {
    dataDirectoryFound = FindDataDirectory(dataDirectory);
    if (!dataDirectoryFound) dataDirectory = JoinPath(SharedDataFolder(), kProductFolderName);
  }
  agentDirectory = TrustedFolder(args.agentdir, "Agent") ? args.agentdir : JoinPath(dataDirectory, "Agent");
  setupDirectory = TrustedFolder(args.setupdir, "setup") ? args.setupdir : JoinPath(dataDirectory, "Setup");

  // 7-9.
  RegisterCrashReporter(agentDirectory);
  agentBundlePath = JoinPath(agentDirectory, std::string("Agent.") + GetApplicationExtension());
  // Set before GetLocale, the first step here that can open an archive.
  KFileSetRepairDisabled(true);

  // 10-11: locale and region.
  std::string found = GetLocale();
  // Brings a code or alias to the code stored in its locale record. An unknown name yields the
  // fallback locale's code, and with nothing found resolvedLocale is not assigned.
  if (!found.empty()) resolvedLocale = Localization::GetLocaleCode(found);
  requestedRegion = ResolveRegion();
  // region may later be filled in by GetRegion, while requestedRegion keeps what was asked for,
  // even if empty.
  region = requestedRegion;
}

Locator::~Locator() {
  if (setupArchive) KFileCloseArchive(setupArchive);
}

const std::string& Locator::RunningFolder() const { return parentFolder.empty() ? bundleFolder : parentFolder; }

// Looks first for the product folder within the running path itself, then for one below it. out is
// written only on success.
bool Locator::FindDataDirectory(std::string& out) {
  std::string buffer = RunningFolder().substr(0, 2047);
  std::replace(buffer.begin(), buffer.end(), '\\', '/');
  std::string lower = Lower(buffer);
  std::string needle = Lower(kAppsProductFolder);
  // Lowercasing byte by byte keeps the length, so a position in lower also fits buffer. For
  // "/Vol/Apps/Corvane/Agent/" the match is at 4, buffer becomes "/Vol/Apps/Corvane", and the
  // marker file is looked for in "/Vol".
  size_t at = lower.rfind(needle);
  if (at != std::string::npos) {
    buffer.resize(at + needle.size());
    std::string marker = JoinPath(buffer.substr(0, at), ".agent.db");
    if (IsFile(marker) && TrustedFolder(buffer, "data")) {
      out = buffer;
      return true;
    }
  }
  std::string candidate = JoinPath(buffer, kAppsProductFolder);
  if (IsFolder(candidate) && TrustedFolder(candidate, "data")) {
    out = candidate;
    return true;
  }
  return false;
}

// The file must hold exactly four bytes; even a trailing newline makes it count as absent. The
// characters themselves are not checked.
std::string Locator::ReadLocaleFile(const std::string& path) const {
  if (!IsFile(path)) return std::string();
  std::string content;
  if (!ReadWhole(path, content) || content.size() != 4) return std::string();
  return content;
}

std::string Locator::GetLauncherDbPath() const { return JoinPath(RunningFolder(), kLocaleFileName); }

// Sources are asked in order of precedence and the first usable one wins: command line, game
// folder, file beside the program, setup archive, settings, installed game, stored preference. The
// result is not normalized here; the constructor passes it through GetLocaleCode.
std::string Locator::GetLocale() {
  const InstallerArguments& args = GetInstallerArguments();
  const Settings::Record& settings = Settings::Get();
  if (!args.locale.empty()) return args.locale;
  if (settings.hasGameMap) {
    std::string fromGame = ReadLocaleFile(JoinPath(args.gamepath, kLocaleFileName));
    if (!fromGame.empty()) return fromGame;
  }
  std::string beside = ReadLocaleFile(GetLauncherDbPath());
  if (!beside.empty()) return beside;
  // This can open the setup archive as a side effect, and the archive then stays open for later
  // callers.
  if (HKARCHIVE archive = GetSetupArchive()) {
    void* data = nullptr;
    uint32_t size = 0;
    if (KFileLoadFile(archive, kLocaleFileName, &data, &size, 1, 0) && data) {
      // The text runs to the first NUL, so the loaded buffer must contain one. It is copied before
      // the unload releases the buffer.
      std::string text(static_cast<const char*>(data), std::strlen(static_cast<const char*>(data)));
      KFileUnloadFile(data);
      if (!text.empty()) return text;
    }
  }
  if (!settings.DefaultLocale.empty()) return settings.DefaultLocale;
  std::string detected;
  if (DetectInstalledGameLocale(args.gamepath.empty() ? RunningFolder() : args.gamepath, detected) && !detected.empty())
    return detected;
  std::string preference;
  GetPreference("Launcher", "Locale", preference);
  // A preference of any other length is ignored, as in ReadLocaleFile.
  if (preference.size() == 4) return preference;
  return std::string();
}

std::string Locator::ResolveRegion() {
  const InstallerArguments& args = GetInstallerArguments();
  if (!args.region.empty()) return args.region;
  const Settings::Record& settings = Settings::Get();
  if (!settings.DefaultRegion.empty()) return settings.DefaultRegion;
  // The locale's own region is used only for a relaunch whose cmdver is zero or less. In other
  // cases the empty result leaves the choice to GetRegion.
  if (!args.locale.empty() && relaunched && args.cmdver <= 0) return Localization::GetLocaleRegion(args.locale);
  return std::string();
}

// Drops the values that must be rebuilt after a change. The product code can contain the locale;
// the patch-service base is cleared even if it came from the command line, and is then built from
// the region.
void Locator::SetLocale(const std::string& newLocale) {
  if (newLocale == locale) return;
  locale = newLocale;
  patchServiceBase.clear();
  productCode.clear();
}

const std::string& Locator::GetRegion() {
  // An empty answer is not remembered, so the next call asks again.
  if (region.empty()) region = cva::GetGeoIpInfo().first;
  return region;
}

const std::string& Locator::GetProductSetupDirectory() {
  if (productSetupDirectory.empty()) {
    const Settings::Record& settings = Settings::Get();
    // Settings with a game map share one fixed folder; otherwise the lowercased product uid names
    // the folder. The choice is made once and kept.
    std::string name = settings.hasGameMap ? std::string(kMultiGameSetupFolder) : settings.ProductUid;
    productSetupDirectory = JoinPath(setupDirectory, Lower(name));
  }
  return productSetupDirectory;
}

const std::string& Locator::GetSetupBundlePath() {
  if (setupBundlePath.empty())
    setupBundlePath = JoinPath(GetProductSetupDirectory(), Settings::Get().BaseSetupName + ".app");
  return setupBundlePath;
}

const std::string& Locator::GetSetupArchivePath() {
  if (setupArchivePath.empty()) setupArchivePath = JoinPath(GetProductSetupDirectory(), SetupArchiveName);
  return setupArchivePath;
}

const std::string& Locator::GetAgentPackagePath() {
  if (agentPackagePath.empty()) agentPackagePath = JoinPath(agentDirectory, SetupArchiveName);
  return agentPackagePath;
}

int32_t Locator::GetInstalledBuild() {
  // -1 means not read yet. A bundle whose version cannot be read is stored as 0, so the read is
  // not repeated even if the bundle appears later.
  if (installedBuild == -1) {
    Version version;
    installedBuild = Version::ReadBundleVersion(GetSetupBundlePath(), version) ? version[3] : 0;
  }
  return installedBuild;
}

std::string Locator::GetPatchServiceUrl(const std::string& program) {
  if (patchServiceBase.empty()) {
    // The region becomes a host name label: only 2 or 3 letters may stand there.
    std::string label = GetRegion();
    // The region can come from the command line, the settings or the geo lookup, so it is checked
    // before it becomes part of a URL. The fallback changes just the local copy, and region keeps
    // its value.
    if (!cva::geoip::IsUsableRegion(label)) {
      CRVN_LOG(crvn::log::MainSource(), crvn::log::kWarning)
          << "Region '" << label << "' cannot name a patch-service host; using " << kDefaultRegion;
      label = kDefaultRegion;
    }
    patchServiceBase = "http://" + Lower(label) + Settings::Get().PatchServiceHostSuffix;
  }
  return patchServiceBase + "/" + program;
}

const std::string& Locator::GetProductCode() {
  if (productCode.empty()) {
    const Settings::Record& settings = Settings::Get();
    std::string code = settings.ProductUid;
    // With uid "ABC" and locale "enUS" the code is "abc_enus". It uses the locale held at the
    // first call, and SetLocale clears it so that the next call rebuilds it.
    if (settings.HasLocaleSpecificUid) code += "_" + locale;
    productCode = Lower(code);
  }
  return productCode;
}

const std::string& Locator::GetClientProductCode() { return Settings::Get().ClientProductCode; }

int32_t Locator::GetBuildNumber() const { return kBuildNumber; }

std::string Locator::GetVersionString() const { return kVersionString; }

// Tells three outcomes apart: -1 when nothing exists at the Agent path, 0 when no bundle of the
// wanted kinds is found, and otherwise the version found.
int32_t Locator::FindVersionedBundle(int32_t kindMask) const {
  if (!Exists(agentBundlePath)) return -1;
  auto finder = VersionedBundleFinder::Create(static_cast<uint32_t>(kindMask));
  finder->Find(agentBundlePath);
  return finder->Found() ? finder->GetVersion() : 0;
}

std::vector<LocatorPathDepth> Locator::GetPermissionCheckPaths() const {
  return {{dataDirectory, -1}, {JoinPath(SharedDataFolder(), "Kobrinth"), 2}};
}

// --- Installation media and the setup archive ------------------------------

void Locator::DetectInstallMedia() {
  // Runs once, because it fills mediaDirectory and tomePath, which a second run would take for
  // given arguments.
  if (mediaDetected) return;
  tomeKind = 1;
  networkInstall = 1;
  if (mediaDirectory.empty()) mediaDirectory = RunningFolder();
  // The disc id file outranks a tome: when it is present, neither a given tome path nor the folder
  // is examined.
  if (IsFile(JoinPath(mediaDirectory, kDiscIdName))) {
    networkInstall = 0;
    hasDiscId = true;
  } else if (tomePath.empty()) {
    // A failed search sets tomeKind to 0, while networkInstall stays 1.
    if (FindInstallerTome(mediaDirectory, tomePath, tomeKind)) networkInstall = 0;
  } else if (IsFile(tomePath)) {
    networkInstall = 0;
    std::string folder, name;
    SplitPath(tomePath, folder, name);
    tomeKind = Kobrinth::String::EqualNoCase(name, kInstallerTomeVxpeName) ? 2 : 1;
  }
  mediaDetected = true;
}

// The VXPE tome (kind 2) is preferred over the VXP tome (kind 1) when both are there. Both outputs
// are reset first, so a miss returns an empty path and kind 0.
bool Locator::FindInstallerTome(const std::string& folder, std::string& outPath, int32_t& outKind) const {
  outPath.clear();
  outKind = 0;
  std::string vxpe = JoinPath(folder, kInstallerTomeVxpeName);
  if (IsFile(vxpe)) {
    outPath = vxpe;
    outKind = 2;
    return true;
  }
  std::string vxp = JoinPath(folder, kInstallerTomeName);
  if (IsFile(vxp)) {
    outPath = vxp;
    outKind = 1;
    return true;
  }
  return false;
}

int32_t Locator::GetInstallerTomeKind() {
  DetectInstallMedia();
  return tomeKind;
}

int32_t Locator::IsNetworkInstall() {
  DetectInstallMedia();
  return networkInstall;
}

// This and GetMediaDirectory do not start the detection; before DetectInstallMedia has run they
// show the state left by the constructor.
bool Locator::HasDiscId() const { return hasDiscId; }

std::string Locator::GetMediaDirectory() const { return mediaDirectory; }

std::string Locator::FindInstallerTomePath() {
  // A miss leaves foundTomePath empty, so each later call searches again.
  if (foundTomePath.empty()) {
    if (!tomePath.empty() && IsFile(tomePath)) {
      foundTomePath = tomePath;
    } else {
      int32_t kind = 0;
      FindInstallerTome(RunningFolder(), foundTomePath, kind);
    }
  }
  return foundTomePath;
}

std::string Locator::GetInstallerTomePath() {
  const std::string& argument = GetInstallerArguments().tomepath;
  // A path from the command line is returned without checking that the file exists.
  return argument.empty() ? FindInstallerTomePath() : argument;
}

std::string Locator::ReadInstallerInfo() {
  // Without a media directory there is nothing to read; it comes from the command line or from
  // DetectInstallMedia.
  if (!installerInfo.empty() || mediaDirectory.empty()) return installerInfo;
  std::string text;
  if (!ReadWhole(JoinPath(mediaDirectory, kSetupDbName), text)) return installerInfo;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  const char* pattern = "(expansion|majorinstallver)\\s*=\\s*(.*)";
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                                   &errorCode, &errorOffset, nullptr);
  if (!code) return installerInfo;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  // A result of 3 means the whole match and both groups were set. Group 2 lies at ovector[4] to
  // ovector[5], so "Expansion = 2" gives "2". The first matching line decides.
  if (match && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr) >= 3) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    if (ovector[4] != PCRE2_UNSET) installerInfo = text.substr(ovector[4], ovector[5] - ovector[4]);
  }
  // match may be null here, which pcre2_match_data_free accepts.
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  return installerInfo;
}

// The outputs are written only on success, so one attempt can follow another on the same members.
bool Locator::TryOpenArchive(const std::string& archivePath, HKARCHIVE& outHandle, std::string& outPath) {
  HKARCHIVE handle = 0;
  if (!KFileOpenArchive(archivePath.c_str(), 1, 2048, &handle) || !handle) return false;
  outHandle = handle;
  outPath = archivePath;
  return true;
}

// Tries the folder that holds the bundle first, then the bundle's resources. Success fills
// setupArchive and openedArchivePath together.
HKARCHIVE Locator::TryOpenSetupArchiveNear(const std::string& bundlePathArg) {
  std::string folder, name;
  SplitPath(bundlePathArg.substr(0, 1024), folder, name);
  if (TryOpenArchive(JoinPath(folder, SetupArchiveName), setupArchive, openedArchivePath)) return setupArchive;
  std::string inResources = GetBundleResourcePath(bundlePathArg, SetupArchiveName);
  if (!inResources.empty() && TryOpenArchive(inResources, setupArchive, openedArchivePath)) return setupArchive;
  return 0;
}

bool OpenSetupVXPFromInstallerTome(const std::string& folder, HKARCHIVE& outHandle, std::string& outPath) {
  std::string tomePath = JoinPath(folder, kInstallerTomeName);
  // Declared before the file closer, so on return the file is closed first and the tome that
  // contains it after.
  ArchiveCloser tome;
  if (!KFileOpenArchive(tomePath.c_str(), 1, 2048, &tome.handle) || !tome.handle) return false;
  FileCloser file;
  if (KFileOpenFile(tome.handle, SetupArchiveName, 0, &file.file) == KFILE_OPEN_FAILED || !file.file) return false;
  HKARCHIVE inner = 0;
  if (!KFileOpenArchiveFromFile(file.file, SetupArchiveName, 1, 2048, &inner) || !inner) return false;
  outHandle = inner;
  // The inner archive has no path of its own, so the tome's path is reported.
  outPath = tomePath;
  CRVN_LOG(crvn::log::MainSource(), crvn::log::kInfo)
      << "Setup archive (" << SetupArchiveName << ") opened from within " << tomePath;
  return true;
}

HKARCHIVE Locator::GetSetupArchive() {
  // Handle and path belong together: a handle without a path is closed and the search starts over.
  if (openedArchivePath.empty() && setupArchive) {
    KFileCloseArchive(setupArchive);
    setupArchive = 0;
  }
  if (setupArchive && !openedArchivePath.empty()) return setupArchive;
  // After a relaunch, the places near the original process come first, then the tome in its
  // folder, and the running bundle last. Failure is not remembered, so the next call repeats the
  // attempts.
  if (!processPath.empty() && !TryOpenSetupArchiveNear(processPath))
    OpenSetupVXPFromInstallerTome(parentFolder, setupArchive, openedArchivePath);
  if (!setupArchive) TryOpenSetupArchiveNear(bundlePath);
  if (setupArchive && !openedArchivePath.empty()) {
    CRVN_LOG(crvn::log::MainSource(), crvn::log::kInfo)
        << "Setup archive (" << SetupArchiveName << ") opened at " << openedArchivePath;
  }
  return setupArchive;
}

bool Locator::SetupArchiveHasProductEntry() {
  HKARCHIVE archive = GetSetupArchive();
  if (!archive) return false;
  Kobrinth::Vexpak::Enumerator* raw = nullptr;
  if (!KFileOpenArchiveEnumerator(archive, kProductFolderName, 6, &raw) || !raw) return false;
  std::unique_ptr<Kobrinth::Vexpak::Enumerator, EnumeratorCloser> enumerator(raw);
  char name[1025];
  std::memset(name, 0, sizeof name);
  int result;
  // Skips results of 4 and decides by the first other one. The buffer is just required by the
  // call; the name in it is not used.
  do {
    result = KFileEnumeratorNext(enumerator.get(), name, sizeof name);
  } while (result == 4);
  return result == 2 || result == 3;
}

}  // namespace Bootstrapper
