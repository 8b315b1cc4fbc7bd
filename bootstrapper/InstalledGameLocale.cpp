/*
 * Finds the language an installed game already uses by asking several sources in turn and stopping
 * at the first that answers. Each detector is a chain of || calls, so the order of the operands is
 * the priority of the sources. Codes read from text pass through MatchLocaleTable, while the
 * folder and file probes walk the same tables and take the first code that exists on disk. The
 * output is written on success alone, which lets a chain hand one reference from source to source.
 */
#include "bootstrapper/InstalledGameLocale.h"

// Must stand before the include: pcre2.h uses it to map the generic pcre2_ names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>

#include "archive/ArchiveOpen.h"
#include "archive/FileRead.h"
#include "core/File.h"
#include "core/FileInfo.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/Text.h"

namespace Bootstrapper {

namespace {

constexpr int32_t kPathSize = 1024;

using Kobrinth::Path::JoinPath;

// The keys are lower case, so a name must go through Lower before the lookup. The smaller number
// sorts first.
const std::map<std::string, int>& RunOncePriorities() {
  static const std::map<std::string, int> priorities = {
      {"runonce-ex3.qcf", 0},       {"runonce-ex2.qcf", 1}, {"runonce-launcher.qcf", 2},
      {"runonce-installer.qcf", 3}, {"runonce.qcf", 4},
  };
  return priorities;
}

// Changes ASCII letters alone, so the result does not depend on the C locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Carries the pattern into the directory callback and the matches out of it. The pattern is
// borrowed and must outlive the scan.
struct ConfigListing {
  const std::string* pattern;
  std::vector<std::string> names;
};

bool OnConfigEntry(const Kobrinth::File::DirectoryEntry* entry) {
  auto* listing = static_cast<ConfigListing*>(entry->context);
  if (!entry->isDirectory && entry->name && Kobrinth::String::WildcardMatch(entry->name, listing->pattern->c_str()))
    listing->names.emplace_back(entry->name);
  return true;
}

}  // namespace

// The order decides when several languages are installed: with both enUS and deDE assets present,
// FindAssetsLocale answers enUS.
const std::vector<std::string>& Kq2Locales() {
  static const std::vector<std::string> table = {"enGB", "enUS", "koKR", "zhCN", "zhTW", "deDE", "enSG", "esES",
                                                 "esMX", "frFR", "itIT", "plPL", "ptBR", "ptPT", "ruRU"};
  return table;
}

// Differs from the other table by holding enCN and enTW but neither enSG nor plPL, so the two are
// not interchangeable.
const std::vector<std::string>& AshenRealmLocales() {
  static const std::vector<std::string> table = {"enGB", "enUS", "koKR", "zhCN", "zhTW", "deDE", "enCN", "enTW",
                                                 "esES", "esMX", "frFR", "itIT", "ptBR", "ptPT", "ruRU"};
  return table;
}

bool MatchLocaleTable(const std::vector<std::string>& table, const std::string& candidate, std::string& out) {
  for (const std::string& code : table)
    if (Kobrinth::String::EqualNoCase(code, candidate)) {
      // Writes the table's spelling, not the candidate's: "DEde" yields "deDE".
      out = code;
      return true;
    }
  return false;
}

bool ReadProductLocale(const std::string& installFolder, std::string& locale) {
  std::string path = JoinPath(installFolder, "Mods/Core.KQ2Mod/Base.KQ2Data");
  if (Kobrinth::File::GetPathType(path.c_str()) != Kobrinth::File::kPathFile) return false;
  HKARCHIVE archive = 0;
  if (!KFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
  void* buffer = nullptr;
  uint32_t size = 0;
  // Two zero bytes after the text end a UTF-16 text as well as a byte text.
  if (!KFileLoadFile(archive, "ProductLocale.txt", &buffer, &size, 2, 0) || !buffer) {
    KFileCloseArchive(archive);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::string kept;
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    // UTF-16 (little-endian) with its byte-order mark: the mark becomes
    // three UTF-8 bytes, then come the locale's characters.
    std::vector<uint16_t> units(size / 2 + 1, 0);
    // Stops before an odd last byte, which has no partner to form a unit.
    for (uint32_t i = 0; i + 1 < size; i += 2) units[i / 2] = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    // Room for the three-byte mark, four ASCII letters and a NUL, which is eight bytes; text
    // beyond the code need not fit.
    char utf8[10] = {};
    Kobrinth::Unicode::ConvertUTF16ToUTF8(utf8, sizeof utf8, units.data(), static_cast<int32_t>(units.size()));
    utf8[sizeof utf8 - 1] = 0;
    size_t length = std::strlen(utf8);
    // Skips the mark and keeps at most four characters. For "deDE" and a line end, the mark fills
    // bytes 0 to 2 and the code bytes 3 to 6, so the line end is cut off.
    if (length > 3) kept.assign(utf8 + 3, std::min<size_t>(4, length - 3));
  } else {
    size_t length = strnlen(static_cast<const char*>(buffer), size);
    kept.assign(static_cast<const char*>(buffer), std::min<size_t>(4, length));
  }
  // The kept text is a copy, so the buffer and the archive can be released whether or not the
  // table knows the code.
  bool found = !kept.empty() && MatchLocaleTable(Kq2Locales(), kept, locale);
  KFileUnloadFile(buffer);
  KFileCloseArchive(archive);
  return found;
}

bool FindAssetsLocale(const std::string& installFolder, std::string& locale) {
  std::string mod = JoinPath(installFolder, "Mods/Core.KQ2Mod");
  for (const std::string& code : Kq2Locales()) {
    std::string path = JoinPath(mod, code);
    // Ten is the length of ".KQ2Assets". A full path may have at most 1023 characters, leaving one
    // place for a NUL; a longer one is skipped.
    if (path.size() + 10 >= static_cast<size_t>(kPathSize)) continue;
    path += ".KQ2Assets";
    if (Kobrinth::File::GetPathType(path.c_str()) == Kobrinth::File::kPathFile) {
      locale = code;
      return true;
    }
  }
  return false;
}

bool DetectKq2Locale(const std::string& installFolder, std::string& locale) {
  return ReadProductLocale(installFolder, locale) || FindAssetsLocale(installFolder, locale);
}

// An unknown first name is never less, so two unknown names count as equal and the stable sort
// keeps them in listing order. "RunOnce.qcf" (4) sorts after "runonce-ex3.qcf" (0) but before an
// unlisted name.
bool RunOnceOrder(const std::string& a, const std::string& b) {
  const auto& priorities = RunOncePriorities();
  auto pa = priorities.find(Lower(a));
  if (pa == priorities.end()) return false;
  auto pb = priorities.find(Lower(b));
  return pb == priorities.end() || pa->second < pb->second;
}

bool FindLocaleInConfigFiles(const std::string& installFolder, const std::string& pattern, ConfigFileOrder order,
                             std::string& locale) {
  std::string folder = JoinPath(installFolder, "QCF");
  ConfigListing listing{&pattern, {}};
  Kobrinth::File::ProcessDirFast(folder.c_str(), &listing, &OnConfigEntry, 0);
  // Without an order the files are tried as the directory scan delivered them.
  if (order) std::stable_sort(listing.names.begin(), listing.names.end(), order);
  for (const std::string& name : listing.names)
    if (ReadLocaleFromConfigFile(folder, name, locale)) return true;
  return false;
}

bool ReadLocaleFromConfigFile(const std::string& configFolder, const std::string& fileName, std::string& locale) {
  std::string path = JoinPath(configFolder, fileName);
  Kobrinth::File::StreamRecord* file = nullptr;
  if (!Kobrinth::File::Open(path.c_str(), Kobrinth::File::kModeRead | Kobrinth::File::kModeShared, &file) || !file)
    return false;
  void* text = nullptr;
  uint32_t size = 0;
  // LoadFile refuses an empty file and terminates the text with a NUL.
  bool loaded = Kobrinth::File::LoadFile(file, &text, &size) && text && size > 0;
  Kobrinth::File::Close(file);
  if (!loaded) {
    std::free(text);
    return false;
  }

  // The one group captures the code between the quotes. Matching ignores case, so "dede" is
  // accepted too and gets its proper spelling from the table.
  static const char kPattern[] = "SET\\s+locale\\s+\"([a-z]{2}[A-Z]{2})\"";
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                                   &error, &errorOffset, nullptr);
  bool found = false;
  if (code) {
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    const char* subject = static_cast<const char*>(text);
    // A result of 2 means that group 1 was set. The first matching line decides: if its code is
    // not in the table, later lines of the file are not tried.
    if (match &&
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), std::strlen(subject), 0, 0, match, nullptr) >= 2) {
      PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
      // Entries 2 and 3 are the start and end of group 1. In SET locale "deDE" with single blanks
      // they are 12 and 16, giving four characters.
      std::string captured(subject + ovector[2], ovector[3] - ovector[2]);
      found = MatchLocaleTable(AshenRealmLocales(), captured, locale);
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
  }
  std::free(text);
  return found;
}

bool FindDataLocale(const std::string& installFolder, std::string& locale) {
  std::string data = JoinPath(installFolder, "Data");
  for (const std::string& code : AshenRealmLocales()) {
    // The folder's existence is enough; its contents are not looked at.
    if (Kobrinth::File::IsDirectory(JoinPath(data, code).c_str())) {
      locale = code;
      return true;
    }
  }
  return false;
}

bool DetectAsrLocale(const std::string& installFolder, std::string& locale) {
  return FindLocaleInConfigFiles(installFolder, "RunOnce*.qcf", &RunOnceOrder, locale) ||
         FindLocaleInConfigFiles(installFolder, "Config*.qcf", nullptr, locale) ||
         FindDataLocale(installFolder, locale);
}

}  // namespace Bootstrapper
