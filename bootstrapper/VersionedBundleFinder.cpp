/*
 * Scans the folder around a bundle path for versioned sibling folders and remembers the one with
 * the highest build that really contains the bundle. Find splits the path into folder and base
 * name, then has the directory listing call VersionedBundleWalk::OnEntry, which hands each entry
 * to Consider. Consider filters by MatchKind, checks that the bundle exists, reads the build with
 * ParseVersion and updates the shared result.
 */
#include "bootstrapper/VersionedBundleFinder.h"

// Must precede the include: it makes the unsuffixed PCRE2 names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <strings.h>

#include "core/File.h"
#include "core/FileInfo.h"
#include "core/String.h"

namespace Bootstrapper {

namespace {

constexpr size_t kPathBufferSize = 1024;

using Kobrinth::String::StartsWithNoCase;

// The base name as a literal in a pattern: every character that is not a
// letter or digit is escaped, so "Agent+" or "Agent(2)" stand for
// themselves rather than changing (or breaking) the pattern.
std::string QuoteForPattern(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass unescaped, which keeps UTF-8 sequences whole. "Agent+" becomes
    // "Agent\+".
    if (u < 0x80 && !std::isalnum(u)) {
      if (c == '\0') {
        out += "\\x00";
        continue;
      }
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

struct VersionedBundleWalk {
  static bool OnEntry(const Kobrinth::File::DirectoryEntry* entry) {
    auto* finder = static_cast<VersionedBundleFinder*>(entry->context);
    finder->Consider(entry->directory, entry->name, entry->isDirectory != 0);
    return true;  // always go on
  }
};

std::unique_ptr<VersionedBundleFinder> VersionedBundleFinder::Create(uint32_t kindMask) {
  return std::make_unique<VersionedBundleFinder>(kindMask);
}

VersionedBundleFinder::VersionedBundleFinder(uint32_t kindMask)
    : kindMask_(kindMask), result_(std::make_unique<Result>()) {}

uint32_t VersionedBundleFinder::MatchKind(const std::string& baseName, const std::string& folderName) {
  // The retail prefix also fits beta and ptr names, so it must be tested last. "Agent.beta.130"
  // gives beta, while "Agent.old" counts as retail here and is turned down later by ParseVersion.
  if (StartsWithNoCase(folderName, baseName + ".beta.")) return kVersionKindBeta;
  if (StartsWithNoCase(folderName, baseName + ".ptr.")) return kVersionKindPtr;
  if (StartsWithNoCase(folderName, baseName + ".")) return kVersionKindRetail;
  return 0;
}

int32_t VersionedBundleFinder::ParseVersion(const std::string& baseName, const std::string& folderName) {
  // "Agent.120" gives 120, "Agent.beta.130" gives 130 and "Agent." gives 0; "Agent.old" does not
  // match, as its last part is not digits.
  std::string pattern = "^" + QuoteForPattern(baseName) + "\\.(?:\\w+\\.)?(\\d*)$";
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_CASELESS,
                                   &error, &errorOffset, nullptr);
  if (!code) return -1;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  int32_t version = -1;
  // A return of 2 or more means that group 1 was set; no match and errors are negative.
  if (match && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(folderName.data()), folderName.size(), 0, 0, match,
                           nullptr) >= 2) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    // The digits of the group; an empty group is build 0. A number too
    // large for 32 bits is held at the largest build.
    int64_t value = 0;
    // The cap is applied at each digit, so the 64-bit value cannot overflow however long the
    // number is.
    for (PCRE2_SIZE i = ovector[2]; i < ovector[3]; ++i) {
      value = value * 10 + (folderName[i] - '0');
      if (value > INT32_MAX) {
        value = INT32_MAX;
        break;
      }
    }
    version = static_cast<int32_t>(value);
  }
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  return version;
}

void VersionedBundleFinder::Find(const char* bundlePath) {
  if (!bundlePath) return;
  std::string path = bundlePath;
  size_t slash = path.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (folder.size() >= kPathBufferSize) folder.resize(kPathBufferSize - 1);
  if (name.size() >= kPathBufferSize) name.resize(kPathBufferSize - 1);
  size_t dot = name.rfind('.');
  // Only the last extension goes: "apps/My.Agent.app" leaves "My.Agent" as the name and "apps/" as
  // the folder. A path without a separator sets the name but is not scanned.
  if (dot != std::string::npos) name.resize(dot);
  name_ = name;
  if (folder.empty()) return;

  Kobrinth::File::ProcessDirFast(folder.c_str(), this, &VersionedBundleWalk::OnEntry, 1);
  if (result_->version < 0) {
    // With a retail mask and only "Agent.beta.130" present, the first scan finds nothing and this
    // second one takes the beta.
    kindMask_ = 0xFFFFFFFFu;  // nothing of the wanted kinds: any kind will do
    Kobrinth::File::ProcessDirFast(folder.c_str(), this, &VersionedBundleWalk::OnEntry, 1);
  }
}

void VersionedBundleFinder::Consider(const char* directory, const char* entryName, bool isDirectory) {
  if (!isDirectory || !directory || !entryName) return;
  std::string name = entryName;
  // The name test comes first, so the file system is asked only about folders of an accepted kind.
  if ((MatchKind(name_, name) & GetKindMask()) == 0) return;

  std::string bundle = directory;
  if (!bundle.empty() && bundle.back() != '/' && bundle.back() != '\\') bundle += '/';
  bundle += name;
  if (bundle.back() != '/') bundle += '/';
  bundle += name_ + ".app";
  if (bundle.size() >= kPathBufferSize) return;
  if (!Kobrinth::File::IsDirectory(bundle.c_str())) return;

  int32_t version = ParseVersion(name_, name);
  if (version < 0) return;
  // The strict comparison keeps the first of equal builds, and build 0 still beats the initial -1.
  if (bundle.size() < kPathBufferSize - 1 && version > result_->version) {
    result_->version = version;
    result_->path = bundle;
  }
}

}  // namespace Bootstrapper
