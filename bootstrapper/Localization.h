#pragma once
// The program's string tables, read from the bundle resource "Strings.bin":
// for each locale a table of UI strings by key, its display name, default
// region, decimal-separator convention and the platform language names that
// select it; aliases of locale codes; per-locale font family lists.  Also
// the byte-size formatting of the install screen.  The user preference that
// turns analytics off (Preferences::IsAnalyticsEnabled) lives with the other
// preferences in bootstrapper/platform/PlatformHelpers.h, included here.
//
// Strings.bin is little-endian; every offset and length read from it is
// checked against the file, and a file that fails a check is not used at
// all (the program then runs without string tables: every key shows itself
// in braces).
//
// The process-wide tables are built on first use.  The current locale (its
// record, table and code) is one immutable set swapped whole, so readers on
// any thread see the old set or the new one.
//
// Localized texts are never handed to printf: FormatLocalized substitutes
// "%s" and "%d" by the given arguments in order and "%%" by "%", and prints
// everything else (unknown directives, directives without an argument)
// literally.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bootstrapper/StringsLayout.h"
#include "bootstrapper/platform/PlatformHelpers.h"

namespace Bootstrapper {

#pragma pack(push, 1)
struct LocaleRecord {
  uint32_t tableOffset;
  char code[5];  // four ASCII characters and a NUL
  char region[3];
  uint8_t decimalComma;
  uint8_t firstPlatformName;
  uint8_t platformNameCount;
  uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(LocaleRecord) == StringsLayout::kRecordSize, "a locale record is 16 bytes");
static_assert(offsetof(LocaleRecord, code) == StringsLayout::kRecordCodeAt &&
                  offsetof(LocaleRecord, region) == StringsLayout::kRecordRegionAt &&
                  offsetof(LocaleRecord, decimalComma) == StringsLayout::kRecordDecimalCommaAt &&
                  offsetof(LocaleRecord, firstPlatformName) == StringsLayout::kRecordFirstPlatformAt &&
                  offsetof(LocaleRecord, platformNameCount) == StringsLayout::kRecordPlatformCountAt,
              "the record's fields lie where the file has them");

// ASCII case-insensitive hash and equality of the code maps.
struct CaseInsensitiveHash {
  size_t operator()(const std::string& text) const;
};
struct CaseInsensitiveEqual {
  bool operator()(const std::string& a, const std::string& b) const;
};
template <typename T>
using CaseInsensitiveMap = std::unordered_map<std::string, T, CaseInsensitiveHash, CaseInsensitiveEqual>;

// The parsed tables of one Strings.bin.  Immutable after construction
// except for the current-locale set.
class StringTables {
 public:
  // `platformPreference` answers the user's preferred platform name among
  // the candidates ("" when none); the default asks the environment
  // (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
  using PreferenceFunction = std::string (*)(const std::vector<std::string>& candidates);

  explicit StringTables(std::shared_ptr<const std::vector<uint8_t>> data, PreferenceFunction preference = nullptr);
  ~StringTables();
  StringTables(const StringTables&) = delete;
  StringTables& operator=(const StringTables&) = delete;

  // Whether the data passed every check (false also for no data).
  bool IsValid() const { return valid_; }
  // Why the data was refused ("" when valid or absent).
  const std::string& GetError() const { return error_; }

  std::string GetString(const std::string& key) const;  // "{key}" when missing
  std::string GetLocale() const;
  std::string GetSystemLocale() const;
  void SetLocale(const std::string& name);
  // Null only when the tables are invalid or lack "enUS".
  const LocaleRecord* FindLocale(const std::string& name) const;
  std::string GetLocaleCode(const std::string& name) const;
  std::string GetLocaleRegion(const std::string& name) const;
  const std::vector<std::string>& GetLanguageList() const { return languageList_; }
  const std::map<std::string, std::string>& GetLanguageNames() const { return languageNames_; }
  // The font families listed for the locale ("" list when none).
  std::vector<std::string> GetFonts(const std::string& code) const;
  std::string GetFirstValid(const std::string& code) const;
  std::string FormatByteSize(uint64_t size, bool dashIfZero) const;
  bool UsesDecimalComma() const;

  // The platform names in block order.
  const std::vector<std::string>& GetPlatformNames() const { return platformNames_; }
  // The locale the platform prefers among the records ("" when none).
  std::string ChooseSystemLocale() const;

 private:
  struct Current;
  bool Parse();
  std::shared_ptr<const Current> LoadCurrent() const;

  std::shared_ptr<const std::vector<uint8_t>> data_;
  PreferenceFunction preference_;
  bool valid_ = false;
  std::string error_;
  std::map<std::string, uint32_t> keyIndex_;
  CaseInsensitiveMap<std::string> aliases_;
  CaseInsensitiveMap<std::vector<std::string>> fonts_;
  CaseInsensitiveMap<const LocaleRecord*> records_;
  std::vector<std::string> platformNames_;
  std::string systemLocale_;
  std::vector<std::string> languageList_;
  std::map<std::string, std::string> languageNames_;
  uint32_t platformNameCount_ = 0;
  // Readers take a copy under the mutex; a new locale replaces the pointer
  // whole.  (Not std::atomic<std::shared_ptr>: this library's form unlocks a
  // load without ordering it before the next store, a data race.)
  mutable std::mutex currentMutex_;
  std::shared_ptr<const Current> current_;
};

// The process-wide tables (from the bundle's "Strings.bin"; read again when
// a test gives the program's resources anew, see BundleResources.h).
class Localization {
 public:
  static std::string GetString(const std::string& key);
  static std::string GetLocale();
  static std::string GetSystemLocale();
  static void SetLocale(const std::string& name);
  static const LocaleRecord* FindLocale(const std::string& name);
  static std::string GetLocaleCode(const std::string& name);
  static std::string GetLocaleRegion(const std::string& name);
  static const std::vector<std::string>& GetLanguageList();
  static const std::map<std::string, std::string>& GetLanguageNames();
  static std::string GetFirstValid(const std::string& code);
  static std::string FormatByteSize(uint64_t size, bool dashIfZero);

  static StringTables& Tables();
};

// Fills "%s" and "%d" of a localized format with the arguments in order,
// "%%" with "%"; everything else is copied as it stands.
std::string FormatLocalized(const std::string& format, const std::vector<std::string>& arguments);

// The language choice of the environment: the first of LANGUAGE's list,
// LC_ALL, LC_MESSAGES, LANG whose name (without ".codeset" and "@modifier")
// or language part is a candidate; "" when none is.
std::string PreferredPlatformName(const std::vector<std::string>& candidates);

}  // namespace Bootstrapper
