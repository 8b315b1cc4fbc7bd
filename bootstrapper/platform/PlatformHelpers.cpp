/*
 * Answers the bootstrapper's questions about bundles, rights, folders, preferences and identifiers
 * on top of the Kobrinth::Platform layer. A folder index goes through GetFolderSpec to
 * FolderPathForSpec, which turns a four-character type into a path and can create the folder; the
 * paths of both property lists come from there too, so asking for them creates the config folder.
 * GetUserUUID, GetPreference and SetPreference load their list anew on each call under one
 * process-wide mutex. Random ids and UUID texts start from GenerateUuid.
 */
#include "bootstrapper/platform/PlatformHelpers.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "core/Hash.h"
#include "core/Hex.h"
#include "core/String.h"
#include "platform/Authorizer.h"
#include "platform/Bundle.h"
#include "platform/BundleLauncher.h"
#include "platform/FileStatus.h"
#include "platform/FolderEntries.h"
#include "platform/PropertyList.h"
#include "platform/SpecialFolders.h"
#include "platform/SystemRandom.h"
#include "platform/WholeFile.h"

namespace Bootstrapper {

namespace {

using Kobrinth::Platform::PropertyList;

constexpr const char* kPreferencesFileName = "net.corvane.plist";
constexpr const char* kUserIdentifierFileName = "com.kobrinth.kobrintherror.plist";
constexpr const char* kUserUuidKey = "UserUUID";
constexpr size_t kMaxPath = 1023;

// Serialises every read-modify-write of the two property lists.
std::mutex& PreferencesMutex() {
  // Built on first use, so a call made during static initialisation still finds a ready mutex. It
  // is not recursive: code that holds it must not reach a function that locks it again.
  static std::mutex mutex;
  return mutex;
}

std::string ConfigFolder() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  if (v && v[0] == '/') return v;
  std::string home = Kobrinth::Platform::HomeFolder();
  return home.empty() ? "" : home + "/.config";
}

// mkdir -p with an explicit mode: every folder it makes gets exactly that
// mode, whatever the creation mask.
bool MakeFolders(const std::string& path, uint32_t mode) {
  if (path.empty() || path[0] != '/') return false;
  Kobrinth::Platform::EntryStatus st;
  if (Kobrinth::Platform::LookAtTarget(path, st) == 0) return st.kind == Kobrinth::Platform::EntryKind::kFolder;
  // Each stop at a slash or at the end makes one prefix, parents first: /a/b gives /a at 2, then
  // /a/b at 4.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const int error = Kobrinth::Platform::MakeFolder(path.substr(0, at), mode);
    // EEXIST is expected for parents already there or made by another process meanwhile. It can
    // also mean a plain file at the full path, which the final IsFolder check turns into false.
    if (error != 0 && error != EEXIST) return false;
  }
  return Kobrinth::Platform::IsFolder(path);
}

bool IsDirectory(const std::string& path) { return Kobrinth::Platform::IsFolder(path); }

std::string ResourcePath(std::string bundle, const std::string& name) {
  if (bundle.empty() || !IsDirectory(bundle)) return "";
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  return bundle + "/Contents/Resources/" + name;
}

void RandomBytes(uint8_t* out, size_t size) {
  size_t done = Kobrinth::Platform::FillFromSystemRandom(out, size);
  if (done < size) {  // no kernel randomness: fall back to the library's
    std::random_device device;
    for (; done < size; ++done) out[done] = static_cast<uint8_t>(device());
  }
}

std::string NewUuidText() {
  char text[37];
  GenerateUuidString(text, sizeof text);
  return text;
}

}  // namespace

const char* GetPlatformName() { return "Mac"; }
const char* GetApplicationExtension() { return "app"; }
const char* GetOsName() { return "OSX"; }
const char* GetPowerPcOsName() { return "PPC-OSX"; }
const char* GetPowerPcName() { return "PPC"; }

bool GetBundleFileVersion(const std::string& bundlePath, int32_t& a, int32_t& b, int32_t& c, int32_t& d) {
  a = b = c = d = 0;
  if (bundlePath.empty()) return false;
  std::string path = bundlePath.substr(0, 1024);
  for (char& ch : path)
    if (ch == '\\') ch = '/';
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Kobrinth::Platform::StringDictionary info;
  if (!Kobrinth::Platform::ReadPropertyListStrings(path + "/Contents/Info.plist", info)) return false;
  int32_t p[4] = {0, 0, 0, 0};
  auto file = info.find("KobrinthFileVersion");
  if (file != info.end() && std::sscanf(file->second.c_str(), "%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3]) == 4) {
    a = p[0], b = p[1], c = p[2], d = p[3];
    return true;
  }
  // A partial read of the first key leaves its numbers in p.
  auto bundle = info.find("CFBundleVersion");
  // One number is enough here. If the first key held 1.2 and this one holds 7, p goes from 1, 2,
  // 0, 0 to 7, 2, 0, 0 and the answer is 7.2.0.0.
  bool ok = bundle != info.end() && std::sscanf(bundle->second.c_str(), "%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3]) >= 1;
  a = p[0], b = p[1], c = p[2], d = p[3];
  // p may still hold numbers from the first key although this one gave none, so a failure clears
  // the outputs.
  if (!ok) a = b = c = d = 0;
  return ok;
}

std::string GetMainBundleResourcePath(const std::string& name) {
  return ResourcePath(Kobrinth::Platform::MainBundlePath(), name);
}

std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& name) {
  std::string path = bundlePath;
  for (char& ch : path)
    if (ch == '\\') ch = '/';
  return ResourcePath(path, name);
}

bool HasAdminRights() { return Kobrinth::Platform::EffectiveUserId() == 0; }

bool NeedsElevation() {
  if (HasAdminRights()) return false;
  // The data folder lies in the user's own data folder: a run needs more
  // rights only when it can neither make that folder nor put it right.
  const std::string shared = FolderPathForSpec(FourCharCode("sdat"), false);
  if (shared.empty()) return false;
  return !IsFolderUsable(shared + "/Corvane");
}

// Judges an existing folder by its owner or access rights, and a missing one by its nearest
// existing ancestor. With only /home/u present, /home/u/a/b is looked up, then /home/u/a, then
// /home/u, whose write and search rights decide.
bool IsFolderUsable(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::string at = path;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  namespace platform = Kobrinth::Platform;
  platform::EntryStatus st;
  if (platform::LookAtTarget(at, st) == 0) {
    if (st.kind != platform::EntryKind::kFolder) return false;
    // A folder of this user's own can be repaired by this user.
    return st.owner == platform::EffectiveUserId() ||
           platform::MayUse(at, platform::kMayRead | platform::kMayWrite | platform::kMaySearch);
  }
  // Missing: the nearest folder that exists must take a new entry.
  for (;;) {
    // The path is absolute, so a slash is always found. One at 0 means the parent is the root,
    // which substr would turn into an empty text.
    const size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
    const int error = platform::LookAtTarget(at, st);
    if (error == 0)
      return st.kind == platform::EntryKind::kFolder &&
             platform::MayUse(at, platform::kMayWrite | platform::kMaySearch);
    // Only a missing ancestor is climbed past; another error, or a root that cannot be looked at,
    // ends the loop.
    if (error != ENOENT || at == "/") return false;
  }
}

bool CanElevate() { return !Kobrinth::Platform::PkexecAuthorizer::Find().empty(); }
bool IsSecondaryLogonAvailable() { return true; }
bool AreImageFileExecutionOptionsValid() { return true; }

bool GetFolderSpec(int32_t index, FolderSpec& spec) {
  switch (index) {
    case kFolderDesktop: spec = {kOnAppropriateDisk, FourCharCode("desk"), false}; return true;
    case kFolderDocuments: spec = {kUserDomain, FourCharCode("docs"), true}; return true;
    case kFolderPreferences: spec = {kUserDomain, FourCharCode("pref"), true}; return true;
    case kFolderSharedData: spec = {kUserDomain, FourCharCode("sdat"), true}; return true;
    case kFolderCleanup: spec = {kOnAppropriateDisk, FourCharCode("flnt"), true}; return true;
    default: return false;
  }
}

// Only the type chooses the path; a FolderSpec's domain plays no part. The type "usrs" has no
// index in GetFolderSpec and is reached by passing it here directly.
std::string FolderPathForSpec(uint32_t type, bool create) {
  std::string home = Kobrinth::Platform::HomeFolder();
  std::string path;
  if (type == FourCharCode("desk"))
    path = home.empty() ? "" : home + "/Desktop";
  else if (type == FourCharCode("docs"))
    path = home.empty() ? "" : home + "/Documents";
  else if (type == FourCharCode("pref"))
    path = ConfigFolder();
  else if (type == FourCharCode("sdat"))
    path = Kobrinth::Platform::SharedDataFolder();
  else if (type == FourCharCode("flnt"))
    path = Kobrinth::Platform::CleanupFolder();
  else if (type == FourCharCode("usrs"))
    path = Kobrinth::Platform::UserLibraryFolder();
  // An unknown type and a missing home folder both arrive here as an empty path, before
  // MakeFolders is asked for anything.
  if (path.empty()) return "";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (create && !MakeFolders(path, 0755)) return "";
  return path;
}

void GetSpecialFolderPath(int32_t index, std::string& out) {
  // Cleared first, so an unknown index, a failed creation or an overlong path all end as an empty
  // text.
  out.clear();
  if (index == kFolderApplications) {
    out = "/Applications/";
    return;
  }
  FolderSpec spec;
  if (!GetFolderSpec(index, spec)) return;
  std::string path = FolderPathForSpec(spec.type, spec.create);
  if (path.size() <= kMaxPath) out = path;
}

std::string GetEmbeddedData() {
  std::string path = GetMainBundleResourcePath("embeddeddata");
  if (path.empty()) return "";
  std::string data;
  if (Kobrinth::Platform::ReadWholeFile(path, SIZE_MAX, Kobrinth::Platform::Links::kFollow, data) !=
      Kobrinth::Platform::WholeFile::kRead)
    return "";
  return data;
}

std::string GetCurrentUserId() { return std::to_string(static_cast<unsigned long>(::getuid())); }

std::string GetPreferencesFilePath() {
  std::string folder = FolderPathForSpec(FourCharCode("pref"), true);
  return folder.empty() ? "" : folder + "/" + kPreferencesFileName;
}

std::string GetUserIdentifierFilePath() {
  std::string folder = FolderPathForSpec(FourCharCode("pref"), true);
  return folder.empty() ? "" : folder + "/" + kUserIdentifierFileName;
}

// Returns the stored identifier if there is one, else makes and saves a new one, else settles on
// the static fallback, which the lock also protects.
std::string GetUserUUID() {
  std::lock_guard<std::mutex> lock(PreferencesMutex());
  // Used when the file cannot hold the identifier, so that at least this
  // process reports one identifier.
  static std::string fallback;
  std::string path = GetUserIdentifierFilePath();
  PropertyList plist;
  PropertyList::LoadResult loaded = path.empty() ? PropertyList::LoadResult::kMalformed : plist.Load(path);
  std::string value;
  if (loaded == PropertyList::LoadResult::kLoaded && plist.GetString(kUserUuidKey, value) && !value.empty())
    return value;
  // Has is true here for an empty text value as well, since a non-empty one has already been
  // returned above.
  if (loaded == PropertyList::LoadResult::kMalformed || plist.Has(kUserUuidKey)) {
    // An unreadable file, or a value of another kind under the key: the
    // file is not ours to rewrite.
    if (fallback.empty()) fallback = NewUuidText();
    return fallback;
  }
  std::string uuid = NewUuidText();
  plist.SetString(kUserUuidKey, uuid);
  if (!plist.Save(path)) {
    // Another process may have written its identifier first: that one
    // is the user's identifier from now on.
    PropertyList stored;
    // errno is the one left by Save, so nothing that could change it may come between that call
    // and this test.
    if (errno == EEXIST && stored.Load(path) == PropertyList::LoadResult::kLoaded &&
        stored.GetString(kUserUuidKey, value) && !value.empty())
      return value;
    if (fallback.empty()) fallback = uuid;
    return fallback;
  }
  return uuid;
}

std::string MakePreferenceKey(const std::string& section, const std::string& key) {
  std::string result;
  if (section.empty()) {
    result = key;
  } else if (section.back() == '\\' || section.back() == '/') {
    result = section + key;
  } else {
    result = section + "\\" + key;
  }
  for (char& ch : result)
    if (ch == '\\') ch = '/';
  return result;
}

// On each failure out keeps what the caller put there, so a default can be set beforehand; the
// return value does not tell found from missing.
int32_t GetPreference(const std::string& section, const std::string& key, std::string& out) {
  std::lock_guard<std::mutex> lock(PreferencesMutex());
  std::string path = GetPreferencesFilePath();
  if (path.empty()) return 0;
  PropertyList plist;
  if (plist.Load(path) != PropertyList::LoadResult::kLoaded) return 0;
  std::string value;
  if (plist.GetString(MakePreferenceKey(section, key), value)) out = value;
  return 0;
}

void SetPreference(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(PreferencesMutex());
  std::string path = GetPreferencesFilePath();
  if (path.empty()) return;
  PropertyList plist;
  // A file that cannot be read is left as it is rather than replaced by a
  // file that lost its other entries.
  if (plist.Load(path) == PropertyList::LoadResult::kMalformed) return;
  // A missing file passes the check above, so the first preference is set in an empty list.
  plist.SetString(MakePreferenceKey(section, key), value);
  plist.Save(path);
}

namespace Preferences {

bool IsAnalyticsEnabledIn(const std::string& document) {
  PropertyList plist;
  if (!plist.Parse(document)) return true;
  return plist.GetBool("AnalyticsEnabled", true);
}

bool IsAnalyticsEnabled() {
  std::string path = GetPreferencesFilePath();
  if (path.empty()) return true;
  PropertyList plist;
  if (plist.Load(path) != PropertyList::LoadResult::kLoaded) return true;
  return plist.GetBool("AnalyticsEnabled", true);
}

}  // namespace Preferences

uint64_t GenerateRandomId() {
  std::string text = NewUuidText();
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return Kobrinth::Hash::FNV1a64(text.data(), text.size());
}

int32_t FormatRandomId(char* buffer, int32_t size) {
  // The largest value, 18446744073709551615, has 20 digits, so 21 bytes hold any id with its
  // terminating zero.
  return Kobrinth::String::Printf(buffer, size, "%llu", static_cast<unsigned long long>(GenerateRandomId()));
}

void GenerateUuid(uint8_t out[16]) {
  if (!out) return;
  RandomBytes(out, 16);
  // Keeps the low four bits: 0xAB becomes 0x4B, so the third group of the text starts with 4.
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  // Keeps six random bits: 0xFF becomes 0xBF, and the fourth group starts with 8, 9, A or B.
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

void GenerateUuidString(char* buffer, int32_t size) {
  uint8_t uuid[16];
  GenerateUuid(uuid);
  UuidToString(buffer, size, uuid);
}

bool UuidToString(char* buffer, int32_t size, const uint8_t uuid[16]) {
  if (!buffer || !uuid || size < 37) return false;
  static const char kHex[] = "0123456789ABCDEF";
  char* p = buffer;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where ParseUuid expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[uuid[i] >> 4];
    *p++ = kHex[uuid[i] & 0x0F];
  }
  *p = 0;
  return true;
}

bool ParseUuid(uint8_t out[16], const char* text) {
  if (!out || !text || std::strlen(text) != 36) return false;
  // Bytes are gathered here and copied only at the end, so a malformed text leaves out unchanged.
  uint8_t bytes[16];
  int byte = 0;
  for (int i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = Kobrinth::Hex::ParseDigit(text[i]);
    // i + 1 stays inside the 36 characters, because the last pair starts at 34.
    int lo = Kobrinth::Hex::ParseDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[byte++] = static_cast<uint8_t>((hi << 4) | lo);
    i += 2;
  }
  std::memcpy(out, bytes, 16);
  return true;
}

}  // namespace Bootstrapper
