#pragma once
// How the bootstrapper reaches the operating system's bundles, rights,
// folders, identifiers and preferences, behind plain texts, integers and
// booleans.
//
// On this platform:
//   - administrator rights mean an effective user id of 0;
//   - the user's preferences are XML property lists in the user's config
//     folder ($XDG_CONFIG_HOME, else ~/.config): the application's own
//     preferences in "net.corvane.plist", the user identifier in
//     "com.kobrinth.kobrintherror.plist"; both are rewritten atomically
//     (a fresh temporary file renamed over the old one) and values of other
//     kinds in them are kept as they are;
//   - the desktop folder kinds map to the folders the core already uses
//     (see GetFolderSpec / FolderPathForSpec).
//
// None of these functions throws; a missing bundle, key, folder, resource or
// preference gives an empty or false answer. Each blocks at most for the
// read or write of one small file. The preference and identifier functions
// are safe to call from several threads.

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Fixed platform names.
const char* GetPlatformName();          // "Mac"
const char* GetApplicationExtension();  // "app"
const char* GetOsName();                // "OSX"
const char* GetPowerPcOsName();         // "PPC-OSX"
const char* GetPowerPcName();           // "PPC"

// Reads the bundle's Info.plist: "KobrinthFileVersion" when it holds four
// numbers ("%d.%d.%d.%d"), else "CFBundleVersion" when it holds at least the
// first. The four parts are set to 0 first; parts not read keep what the
// earlier attempt left. False when neither key gives a version.
bool GetBundleFileVersion(const std::string& bundlePath, int32_t& a, int32_t& b, int32_t& c, int32_t& d);

// The resource folder ("Contents/Resources") of the main bundle / of the
// bundle at `bundlePath`, joined with `name` as one component; "" when there
// is no bundle at the path.
std::string GetMainBundleResourcePath(const std::string& name);
std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& name);

bool HasAdminRights();  // effective user id 0
// True only without administrator rights and when the default data folder
// ("sdat"/Corvane, in the user's own data folder) can neither be made nor
// repaired by this user.
bool NeedsElevation();
// True when `path` is a folder this user owns or may read, write and
// search, or is missing below a folder that takes new entries.
bool IsFolderUsable(const std::string& path);
// True when the fixed pkexec program (/usr/bin/pkexec or /bin/pkexec) exists.
bool CanElevate();
bool IsSecondaryLogonAvailable();          // true
bool AreImageFileExecutionOptionsValid();  // true

// Special folders by index.
enum SpecialFolder : int32_t {
  kFolderApplications = 1,  // the fixed text "/Applications/"
  kFolderDesktop = 2,       // "desk", not created
  kFolderDocuments = 3,     // "docs", user domain, created when missing
  kFolderPreferences = 4,   // "pref", user domain, created when missing
  kFolderSharedData = 5,    // "sdat", user domain, created when missing
  kFolderCleanup = 6,       // "flnt", created when missing
};

// Folder-manager domains.
constexpr int16_t kOnAppropriateDisk = -32767;
constexpr int16_t kUserDomain = -32763;

constexpr uint32_t FourCharCode(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

struct FolderSpec {
  int16_t domain = 0;
  uint32_t type = 0;  // four-character folder type
  bool create = false;
};

// The domain, type and create flag of indexes 2 to 6; false for any other.
bool GetFolderSpec(int32_t index, FolderSpec& spec);

// The Linux folder standing for a folder type (no trailing separator),
// created with its parents (mode 0755) when `create` is set:
//   "desk" ~/Desktop            "docs" ~/Documents
//   "pref" $XDG_CONFIG_HOME     "sdat" $XDG_DATA_HOME/Shared
//   "flnt" $XDG_CACHE_HOME/Cleanup At Startup
//   "usrs" $XDG_DATA_HOME (so "usrs"/Shared is the shared data folder)
// "" when the type is unknown, the folder cannot be named, or creating it
// failed.
std::string FolderPathForSpec(uint32_t type, bool create);

// index 1: "/Applications/"; 2-6: the folder of the table (at most 1023
// bytes) or "" on any failure; any other index: "".
void GetSpecialFolderPath(int32_t index, std::string& out);

// The main bundle's resource "embeddeddata" read whole as text; "" when it
// is missing or unreadable.
std::string GetEmbeddedData();

// The real user id in decimal.
std::string GetCurrentUserId();

// The user's identifier: "UserUUID" of the identifier property list, 36
// upper-case characters. Created and stored when missing (also when the
// file does not exist yet), so it stays the same across calls and runs.
// When the file exists but cannot be read as a property list, or cannot be
// written, it is left alone and one identifier is kept for the rest of the
// process.
std::string GetUserUUID();

// Paths of the two property lists (in the preferences folder).
std::string GetPreferencesFilePath();     // .../net.corvane.plist
std::string GetUserIdentifierFilePath();  // .../com.kobrinth.kobrintherror.plist

// section + key joined with "\" (none for an empty section or one ending
// with "\" or "/"), then every "\" turned into "/": Launcher/Locale.
std::string MakePreferenceKey(const std::string& section, const std::string& key);

// Reads the text value under the preference key; a missing or non-text
// value leaves `out` unchanged. Always returns 0.
int32_t GetPreference(const std::string& section, const std::string& key, std::string& out);

// Stores the value as text under the preference key and writes the
// preferences at once (other entries, of any kind, are kept).
void SetPreference(const std::string& section, const std::string& key, const std::string& value);

namespace Preferences {

// The boolean value of "AnalyticsEnabled" in the user's "net.corvane.plist"
// (the property lists' one boolean rule, platform/PropertyList.h: a number
// is true when not 0, a text by its first letter or number); true when the
// file, its dictionary or the key is missing, or the value has no boolean
// reading.
bool IsAnalyticsEnabled();

// The same over a property list's text (tests, the fuzz target).
bool IsAnalyticsEnabledIn(const std::string& document);

}  // namespace Preferences

// The 64-bit FNV-1a hash of a new random upper-case UUID text.
uint64_t GenerateRandomId();
// GenerateRandomId printed with "%llu" through the bounded formatter;
// returns the formatter's count.
int32_t FormatRandomId(char* buffer, int32_t size);

// A new random (version 4) UUID.
void GenerateUuid(uint8_t out[16]);
// A new random UUID as 36 upper-case characters when the buffer holds at
// least 37 bytes; nothing otherwise.
void GenerateUuidString(char* buffer, int32_t size);
// The UUID as 36 upper-case characters; false (nothing written) when the
// buffer holds fewer than 37 bytes or an argument is null.
bool UuidToString(char* buffer, int32_t size, const uint8_t uuid[16]);
// Parses the hyphenated text form (either case); false when malformed.
bool ParseUuid(uint8_t out[16], const char* text);

}  // namespace Bootstrapper
