/*
 * Picks the locale record for a name, formats byte sizes and localized texts, and matches the
 * environment's languages to platform names. The static Localization calls forward to Tables(),
 * which hands out the current process-wide set and builds a new one when the program's resources
 * change. A byte size takes its unit format from GetString, has its number filled in by
 * FormatLocalized and then gets the decimal comma if the locale wants one. One mutex serializes
 * building, while the usual lookup reads atomics without it.
 */
#include "bootstrapper/Localization.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <mutex>

#include "bootstrapper/BundleResources.h"
#include "bootstrapper/StringTablesInternal.h"
#include "core/String.h"

// The locale choice (the records by code and alias, the platform's
// preference), the byte-size and localized-text formatting, and the
// process-wide tables.  The file itself is read in StringTables.cpp.

namespace Bootstrapper {

using LocalizationInternal::FixedText;

// Once records exist, a name that matches nothing still gets a record, so a non-null result does
// not show that the name is known. The last step dereferences without a check and needs the first
// code of languageList_ to have a record.
const LocaleRecord* StringTables::FindLocale(const std::string& name) const {
  if (records_.empty()) return nullptr;
  auto record = records_.find(name);
  if (record != records_.end()) return record->second;
  auto alias = aliases_.find(name);
  if (alias != aliases_.end()) {
    // An alias whose target has no record falls through to the system locale.
    record = records_.find(alias->second);
    if (record != records_.end()) return record->second;
  }
  if (!systemLocale_.empty()) {
    record = records_.find(systemLocale_);
    if (record != records_.end()) return record->second;
  }
  record = records_.find("enUS");
  if (record != records_.end()) return record->second;
  // Without "enUS" the first locale of the language list stands in.
  return records_.find(languageList_.front())->second;
}

std::string StringTables::GetLocale() const { return LoadCurrent()->code; }
std::string StringTables::GetSystemLocale() const { return systemLocale_; }

std::string StringTables::GetLocaleCode(const std::string& name) const {
  const LocaleRecord* record = FindLocale(name);
  return record ? FixedText(record->code, sizeof(record->code)) : "";
}

std::string StringTables::GetLocaleRegion(const std::string& name) const {
  const LocaleRecord* record = FindLocale(name);
  return record ? FixedText(record->region, sizeof(record->region)) : "";
}

std::vector<std::string> StringTables::GetFonts(const std::string& code) const {
  auto it = fonts_.find(code);
  return it == fonts_.end() ? std::vector<std::string>() : it->second;
}

// Takes the families in list order. The code is looked up as given, without the aliases and
// fallbacks of FindLocale.
std::string StringTables::GetFirstValid(const std::string& code) const {
  for (const auto& family : GetFonts(code)) {
    if (IsFontFamilyAvailable(family)) return family;
  }
  return "";
}

bool StringTables::UsesDecimalComma() const {
  auto current = LoadCurrent();
  return current->record && current->record->decimalComma != 0;
}

std::string StringTables::FormatByteSize(uint64_t size, bool dashIfZero) const {
  if (size == 0 && dashIfZero) return "--";
  double value = static_cast<double>(size);
  int unit = 0;
  // Units step by 1000 and stop at index 4, so larger sizes stay in terabytes.
  while (value >= 1000.0 && unit < 4) {
    value /= 1000.0;
    ++unit;
  }
  // Printed independently of the process's C locale.
  char number[16];
  auto printed = std::to_chars(number, number + sizeof(number) - 1, value, std::chars_format::fixed, 2);
  size_t length = printed.ec == std::errc() ? static_cast<size_t>(printed.ptr - number) : 0;
  // Shortens by cutting characters: 1536000 printed as "1.54" stays, 12345678 goes from "12.35" to
  // "12.3", and 123456789 from "123.46" to "123". Rounding has already happened in to_chars, so
  // 999999 becomes "1000.00" and shows as 1000 kilobytes.
  if (length == 5) {
    length = 4;
  } else if (length >= 6) {
    length -= 3;
  }
  static const char* const kUnitKeys[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
  std::string result = FormatLocalized(GetString(kUnitKeys[unit]), {std::string(number, length)});
  if (result.size() > 1023) result.resize(1023);
  if (UsesDecimalComma()) {
    for (char& c : result) {
      if (c == '.') c = ',';
    }
  }
  return result;
}

std::string StringTables::ChooseSystemLocale() const {
  if (platformNames_.empty()) return "";
  std::string chosen = preference_(platformNames_);
  if (chosen.empty()) return "";
  // Each record owns a slice of platformNames_: with firstPlatformName 3 and platformNameCount 2
  // it covers entries 3 and 4. If two locales share a name, the earlier one in languageList_ wins.
  for (const auto& code : languageList_) {
    const LocaleRecord* record = records_.at(code);
    for (uint32_t i = 0; i < record->platformNameCount; ++i) {
      if (platformNames_[record->firstPlatformName + i] == chosen) return code;
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// The process-wide tables

namespace {

struct Process {
  std::mutex mutex;
  std::vector<std::unique_ptr<StringTables>> all;  // replaced ones stay for references
  std::atomic<StringTables*> current{nullptr};
  std::atomic<uint64_t> generation{0};  // of the program's resources the current tables came from
};

// Allocated once and not deleted, so the tables stay usable while other static objects are
// destroyed at exit.
Process& GetProcess() {
  static Process* process = new Process();
  return *process;
}

// The caller holds the mutex, which guards the vector. Growing the vector moves the owning
// pointers but not the tables, so the address in current stays valid.
void Install(std::unique_ptr<StringTables> tables) {
  Process& process = GetProcess();
  process.all.push_back(std::move(tables));
  process.current.store(process.all.back().get());
}

}  // namespace

StringTables& Localization::Tables() {
  Process& process = GetProcess();
  // The generation is read before the tables: the tables are installed before
  // their generation is stored, so a matching generation sees them.
  const uint64_t generation = ProgramResourcesGeneration();
  if (process.generation.load() == generation) {
    if (StringTables* tables = process.current.load()) return *tables;
  }
  std::lock_guard<std::mutex> lock(process.mutex);
  // Checked again under the lock, because another thread may have built the tables while this one
  // waited. The null test matters on first use, when the resource generation could equal the
  // initial 0.
  if (!process.current.load() || process.generation.load() != generation) {
    Install(std::make_unique<StringTables>(LoadStringsResource()));
    process.generation.store(generation);
  }
  return *process.current.load();
}

std::string Localization::GetString(const std::string& key) { return Tables().GetString(key); }
std::string Localization::GetLocale() { return Tables().GetLocale(); }
std::string Localization::GetSystemLocale() { return Tables().GetSystemLocale(); }
void Localization::SetLocale(const std::string& name) { Tables().SetLocale(name); }
const LocaleRecord* Localization::FindLocale(const std::string& name) { return Tables().FindLocale(name); }
std::string Localization::GetLocaleCode(const std::string& name) { return Tables().GetLocaleCode(name); }
std::string Localization::GetLocaleRegion(const std::string& name) { return Tables().GetLocaleRegion(name); }
// The reference points into the tables current at this call and outlives their replacement, since
// Process keeps them.
const std::vector<std::string>& Localization::GetLanguageList() { return Tables().GetLanguageList(); }
const std::map<std::string, std::string>& Localization::GetLanguageNames() { return Tables().GetLanguageNames(); }
std::string Localization::GetFirstValid(const std::string& code) { return Tables().GetFirstValid(code); }
std::string Localization::FormatByteSize(uint64_t size, bool dashIfZero) {
  return Tables().FormatByteSize(size, dashIfZero);
}

// ---------------------------------------------------------------------------

std::string FormatLocalized(const std::string& format, const std::vector<std::string>& arguments) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char directive = format[i + 1];
      if (directive == '%') {
        out += '%';
        ++i;
        continue;
      }
      // With one argument "3", "%d of %s" becomes "3 of %s". Inserted text is not scanned again,
      // so a '%' inside an argument stays as it is.
      if ((directive == 's' || directive == 'd') && next < arguments.size()) {
        out += arguments[next++];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string PreferredPlatformName(const std::vector<std::string>& candidates) {
  auto has = [&](const std::string& name) {
    for (const auto& candidate : candidates) {
      if (candidate == name) return true;
    }
    return false;
  };
  std::vector<std::string> wanted;
  if (const char* list = std::getenv("LANGUAGE")) Kobrinth::String::AppendNonEmptyPieces(list, ':', wanted);
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) {
      wanted.push_back(value);
      break;  // the first one set decides, as for the C library
    }
  }
  // Each wanted name tries its full form and then its language before the next name gets a turn:
  // "de_AT:fr" with candidates "de" and "fr" gives "de".
  for (std::string name : wanted) {
    // The cut comes before the "C" test so that "C.UTF-8" is skipped too.
    size_t cut = name.find_first_of(".@");
    if (cut != std::string::npos) name.resize(cut);
    if (name.empty() || name == "C" || name == "POSIX") continue;
    // Candidates are compared exactly, so "pt-BR" must become "pt_BR" to match one written that
    // way.
    std::replace(name.begin(), name.end(), '-', '_');
    if (has(name)) return name;
    std::string language = name.substr(0, name.find('_'));
    if (has(language)) return language;
  }
  return "";
}

}  // namespace Bootstrapper
