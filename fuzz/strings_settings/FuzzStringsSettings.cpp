// Reads any bytes the way the program reads its own resources:
//   "{..."  as the settings resource (JSON, then the settings parse with and
//           without a game argument);
//   "<..."  as the user's preferences property list;
//   else    as "Strings.bin" (every look-up of every locale) and as an
//           error-message table.
// Bad input must end in a refused file, a failed parse or the JSON model's
// own exception, never in a read outside the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/ErrorMessages.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "json/Elements.h"
#include "json/Reader.h"

namespace {

std::string NoPreference(const std::vector<std::string>&) { return ""; }
std::string FirstCandidate(const std::vector<std::string>& candidates) {
  return candidates.empty() ? "" : candidates.front();
}

void FuzzSettings(const std::string& text) {
  json::Object object;
  try {
    json::Reader::Read(object, text);
  } catch (const json::Exception&) {
    return;
  }
  for (const char* game : {"", "kq2_enus", "asr"}) {
    Bootstrapper::Settings::Record record;
    try {
      Bootstrapper::Settings::Parse(object, game, record);
    } catch (const json::Exception&) {
      // A member of the wrong kind where an object or text must be.
    }
  }
}

void FuzzStrings(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  for (auto preference : {&NoPreference, &FirstCandidate}) {
    Bootstrapper::StringTables tables(bytes, preference);
    std::vector<std::string> codes = tables.GetLanguageList();
    codes.push_back("xxXX");
    codes.push_back("enSG");
    for (const std::string& code : codes) {
      tables.SetLocale(code);
      for (const char* key : {"Menu_Quit", "Bytes", "Kilobytes", "Missing"}) tables.GetString(key);
      tables.FormatByteSize(1234567, false);
      tables.FormatByteSize(0, true);
      tables.GetLocaleCode(code);
      tables.GetLocaleRegion(code);
      tables.GetFonts(code);
    }
    for (const auto& [code, name] : tables.GetLanguageNames()) (void)name;
  }

  // The same bytes as an error-message table, with placeholder substitution
  // of whatever it yields.
  Bootstrapper::ErrorTable table(data, size);
  for (const char* tag : {"enUS", "deDE", "ptPT", "zh"}) {
    table.SetLocale(tag);
    for (uint32_t code : {1u, 12u, 13u, 1001u, 2602u}) {
      if (const char* message = table.GetString(code)) {
        std::string text = message;
        Bootstrapper::ReplacePlaceholders(text, {{"filename", "{filename}"}, {"a", "{b}{b}"}, {"b", "{c}"}});
        Bootstrapper::FormatLocalized(text, {"1.23"});
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == '{') {
    FuzzSettings(text);
  } else if (size > 0 && data[0] == '<') {
    Bootstrapper::Preferences::IsAnalyticsEnabledIn(text);
  } else {
    FuzzStrings(data, size);
  }
  return 0;
}
