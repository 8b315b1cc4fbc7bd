// kob-make-strings: compiles the program's text sources into the forms the
// program reads.
//
//   kob-make-strings strings <locales.json> <strings folder> <Strings.bin>
//       The string tables: locales.json lists the locales in the language
//       panel's order (code, display name, default region, decimal comma,
//       platform language names, font families, the locale whose texts fill
//       its gaps) and the aliases; <strings folder>/<code>.json holds each
//       locale's texts by key.  "enUS" is authoritative: its keys are the
//       keys, and every translation must keep its "%s"/"%d" directives (in
//       order) and its "{name}" placeholders.
//
//   kob-make-strings errors <errors folder> <ErrorTables.cpp>
//       The two error-message tables: <errors folder>/<DOMAIN>/<code>.json
//       maps a code, or several codes joined by ",", to its text.  The
//       tables get the 16 locale columns; "enGB" shares the block of "enUS"
//       and "ptPT" that of "ptBR".  The codes are checked against the named
//       codes of bootstrapper/ErrorCodes.h: the "BTS" table holds exactly
//       the bootstrapper's codes, the "AGT" table every named Agent code
//       except those named as having no text, and none of those.
//
// Every problem is reported on stderr with the file it comes from, and the
// program exits with status 1 without writing its output.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrapper/ErrorCodes.h"
#include "bootstrapper/StringsLayout.h"
#include "json/Elements.h"
#include "json/Reader.h"

namespace {

// Turns JSON text sources into two binary layouts, one written out as it is and one wrapped in
// generated C++ source. Both commands first read and check their input into maps and vectors, then
// lay the bytes out in one growing std::string, and hand the finished result to WriteFile. A
// helper that finds a problem throws Failure, which passes up to main, so the first problem ends
// the run. Places that are not known yet are appended as zero bytes, and PutU16 or PutU32 fills
// them in later. The order in which the Append functions run is therefore the order of the blocks
// in the output.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string: the
// insertion then only marks `text` as failed, and str() still works.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

json::Object ReadJsonFile(const std::string& path) {
  json::Object object;
  try {
    json::Reader::Read(object, ReadFile(path));
  } catch (const json::Exception& e) {
    // The parser's message gets the path added here. A Failure from ReadFile is not a
    // json::Exception and passes this handler unchanged, since it names the path already.
    throw Failure(path + ": " + e.what());
  }
  return object;
}

// The bytes go to a neighbouring ".tmp" file, and the rename then puts it in place of the target.
// An error thrown here therefore leaves an existing target as it was.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes its buffer, before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("cannot write " + temporary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Failure("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw Failure("cannot rename " + temporary + " to " + path);
}

std::string RequireString(const json::Object& object, const std::string& name, const std::string& where) {
  const json::String* value = json::FindAs<json::String>(object, name);
  if (!value) throw Failure(where + ": \"" + name + "\" must be a text");
  return value->Value();
}

// A missing member gives an empty list, while a member of another type is an error. The caller
// decides whether empty is allowed: ReadLocale refuses it for "platform_names" and accepts it for
// "fonts".
std::vector<std::string> StringList(const json::Object& object, const std::string& name, const std::string& where) {
  std::vector<std::string> out;
  auto it = object.Find(name);
  if (it == object.End()) return out;
  const json::Array* array = json::As<json::Array>(it->element);
  if (!array) throw Failure(where + ": \"" + name + "\" must be a list of texts");
  for (const auto& element : *array) {
    const json::String* value = json::As<json::String>(element);
    if (!value) throw Failure(where + ": \"" + name + "\" must be a list of texts");
    out.push_back(value->Value());
  }
  return out;
}

// The printf-style directives of a text ("%s", "%d", in order; "%%" is none).
std::vector<std::string> Directives(const std::string& text) {
  std::vector<std::string> out;
  // Comparing i + 1 with the size keeps text[i + 1] in range, ignores a lone "%" at the very end,
  // and avoids the wrap-around that size() - 1 would give for an empty text.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The pair is skipped as a whole, so that its second "%" does not start a directive: "100%% of
    // %s" gives just "%s".
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    // Exactly two characters are taken, whatever the second one is: "50% off" yields the directive
    // "% ". A literal percent sign has to be written "%%" to stay out of the comparison.
    out.push_back(text.substr(i, 2));
    ++i;
  }
  return out;
}

// The "{name}" placeholders of a text (with their ":bytes"/":bps" suffix).
std::multiset<std::string> Placeholders(const std::string& text) {
  std::multiset<std::string> out;
  // The search goes on just behind the opening brace, not behind the closing one. In "{a {name}"
  // the first candidate "a {name" is no word, and the second brace still finds "name".
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    size_t close = text.find('}', open + 1);
    // With no "}" after this brace there is none after a later brace either, so the search can
    // end.
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 1, close - open - 1);
    bool word = !name.empty();
    for (char c : name) {
      // The cast is needed because isalnum is undefined for negative values, which the bytes of
      // non-ASCII UTF-8 text have where char is signed.
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) word = false;
    }
    if (word) out.insert(name);
  }
  return out;
}

// Directives are compared as a list, because printf-style arguments are matched by position: "%d /
// %s" is refused for "%s of %d". Placeholders are compared as a multiset, so "{b} {a}" passes for
// "{a} {b}", but dropping or doubling one fails.
void CheckTranslation(const std::string& reference, const std::string& text, const std::string& where) {
  if (Directives(reference) != Directives(text)) {
    throw Failure(where + ": the %-directives differ from the English text");
  }
  if (Placeholders(reference) != Placeholders(text)) {
    throw Failure(where + ": the {placeholders} differ from the English text");
  }
}

// The length must match exactly. Aliases are stored without a separator or terminator, so a code
// of another length would shift the entries behind it.
bool IsAsciiCode(const std::string& code, size_t length) {
  if (code.size() != length) return false;
  for (char c : code) {
    if (!isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Overwrites two existing bytes, low byte first: 0x1234 becomes 34 12. Higher bits are dropped
// silently, so callers must check the range beforehand.
void PutU16(std::string& out, size_t at, uint32_t value) {
  out[at] = static_cast<char>(value & 0xff);
  out[at + 1] = static_cast<char>((value >> 8) & 0xff);
}
// Same low-byte-first order over four existing bytes: 0x01020304 becomes 04 03 02 01.
void PutU32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
void AppendU32(std::string& out, uint32_t value) {
  out.append(4, '\0');
  PutU32(out, out.size() - 4, value);
}

// ---------------------------------------------------------------------------
// Strings.bin

struct LocaleSource {
  std::string code;
  std::string name;
  std::string region;
  bool decimalComma = false;
  std::vector<std::string> platformNames;
  std::vector<std::string> fonts;
  // The code of the locale that fills this one's gaps; empty when gaps go straight to enUS.
  std::string base;
  // Stays empty when the locale has no text file; every key is then a gap for FillTables to fill.
  std::map<std::string, std::string> texts;
};

// The map sorts by key, and for enUS this sorted order becomes the order of the keys in
// Strings.bin, whatever order the JSON file has.
std::map<std::string, std::string> ReadTexts(const std::string& path) {
  json::Object object = ReadJsonFile(path);
  std::map<std::string, std::string> texts;
  for (const auto& member : object) {
    const json::String* value = json::As<json::String>(member.element);
    if (!value) throw Failure(path + ": \"" + member.name + "\" must be a text");
    if (member.name.empty()) throw Failure(path + ": an empty key");
    texts[member.name] = value->Value();
  }
  return texts;
}

// What the sources say, checked: the locales in their order, the aliases,
// enUS's keys, and each locale's table of texts (one per key, its gaps
// filled), in the locales' order.
struct StringSources {
  std::vector<LocaleSource> locales;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<std::string> keys;
  // tables[i][k] is the text of keys[k] in locales[i], so the three vectors must keep their order
  // together.
  std::vector<std::vector<std::string>> tables;
};

// The result points into `locales` and is valid only as long as that vector is not changed;
// nullptr means that the code is not listed.
const LocaleSource* FindLocale(const std::vector<LocaleSource>& locales, const std::string& code) {
  for (const auto& locale : locales) {
    if (locale.code == code) return &locale;
  }
  return nullptr;
}

// One entry of "locales" with its texts (<folder>/<code>.json, when there);
// `earlier` are the entries before it, `platformNamesSeen` their platform
// names, to which this entry's are added.
LocaleSource ReadLocale(const json::UnknownElement& element, const std::string& localesPath, const std::string& folder,
                        const std::vector<LocaleSource>& earlier, std::set<std::string>& platformNamesSeen) {
  const json::Object* object = json::As<json::Object>(element);
  if (!object) throw Failure(localesPath + ": every locale must be an object");
  LocaleSource locale;
  locale.code = RequireString(*object, "code", localesPath);
  std::string where = localesPath + " (" + locale.code + ")";
  // This check comes before the code becomes part of a file name, so the name cannot contain a
  // slash or a dot. `where` is built first so that the message can show the bad code.
  if (!IsAsciiCode(locale.code, 4)) throw Failure(where + ": a code is four ASCII letters");
  locale.name = RequireString(*object, "name", where);
  locale.region = RequireString(*object, "region", where);
  // size() counts bytes, so a single non-ASCII character can already use up or exceed the limit.
  // An empty region is accepted.
  if (locale.region.size() > 2) throw Failure(where + ": a region has at most two characters");
  auto comma = object->Find("decimal_comma");
  if (comma != object->End()) {
    const json::Boolean* flag = json::As<json::Boolean>(comma->element);
    if (!flag) throw Failure(where + ": \"decimal_comma\" must be true or false");
    locale.decimalComma = flag->Value();
  }
  locale.platformNames = StringList(*object, "platform_names", where);
  if (locale.platformNames.empty()) throw Failure(where + ": a locale needs a platform name");
  for (const auto& name : locale.platformNames) {
    // The set is shared by all entries, so a name repeated within one locale and a name claimed by
    // two locales are both refused. A platform name thus leads to one locale at most.
    if (!platformNamesSeen.insert(name).second) throw Failure(where + ": platform name " + name + " is listed twice");
  }
  locale.fonts = StringList(*object, "fonts", where);
  for (const auto& font : locale.fonts) {
    // In the font block an empty entry marks the end of a locale's families, so an empty family
    // would cut the list short.
    if (font.empty()) throw Failure(where + ": an empty font family");
  }
  auto base = object->Find("base");
  if (base != object->End()) locale.base = RequireString(*object, "base", where);
  if (FindLocale(earlier, locale.code)) throw Failure(where + ": listed twice");
  const std::string textsPath = folder + "/" + locale.code + ".json";
  if (std::ifstream(textsPath).good()) {
    locale.texts = ReadTexts(textsPath);
  } else {
    // A missing file is only a warning, unlike a malformed one, which makes ReadTexts throw.
    std::cerr << "kob-make-strings: warning: " << textsPath << " is missing; its locale shows the texts of its base\n";
  }
  return locale;
}

std::vector<LocaleSource> ReadLocales(const json::Object& root, const std::string& localesPath,
                                      const std::string& folder) {
  const json::Array* localeArray = json::FindAs<json::Array>(root, "locales");
  if (!localeArray || localeArray->Empty()) throw Failure(localesPath + ": \"locales\" must be a list of locales");
  std::vector<LocaleSource> locales;
  std::set<std::string> platformNamesSeen;
  for (const auto& element : *localeArray) {
    // ReadLocale returns before push_back changes the vector, so the entry sees only the locales
    // before it and the reference it got stays valid during the call.
    locales.push_back(ReadLocale(element, localesPath, folder, locales, platformNamesSeen));
  }
  return locales;
}

// Each locale's table over enUS's keys: its own text, else its base
// chain's, else enUS's.  Every translation is checked against enUS.
std::vector<std::vector<std::string>> FillTables(const std::vector<LocaleSource>& locales, const LocaleSource& english,
                                                 const std::vector<std::string>& keys, const std::string& localesPath,
                                                 const std::string& folder) {
  std::vector<std::vector<std::string>> tables;
  for (const auto& locale : locales) {
    std::string where = folder + "/" + locale.code + ".json";
    for (const auto& [key, text] : locale.texts) {
      // A surplus key is an error, while a missing key is filled below. enUS passes through this
      // loop too and trivially matches itself.
      if (!english.texts.count(key)) throw Failure(where + ": key " + key + " is not in enUS.json");
      CheckTranslation(english.texts.at(key), text, where + " (" + key + ")");
    }
    std::vector<std::string> table;
    for (const auto& key : keys) {
      // Walks from the locale along its bases to the first one that has the key. If esMX has the
      // base esES and lacks a key, it gets the text of esES; if esES lacks it too and has no base,
      // the walk ends with nullptr and the English text is used.
      const LocaleSource* source = &locale;
      std::set<std::string> visited;
      while (source && !source->texts.count(key)) {
        // `visited` holds the codes already found to lack this key. Without it, bases that name
        // each other and all lack the key would keep the walk going forever.
        if (!visited.insert(source->code).second)
          throw Failure(localesPath + ": the base chain of " + locale.code + " loops");
        // An empty base and a base that is not among the locales both end the walk here.
        source = source->base.empty() ? nullptr : FindLocale(locales, source->base);
      }
      table.push_back(source ? source->texts.at(key) : english.texts.at(key));
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

std::vector<std::pair<std::string, std::string>> ReadAliases(const json::Object& root, const std::string& localesPath,
                                                             const std::vector<LocaleSource>& locales) {
  std::vector<std::pair<std::string, std::string>> aliases;
  auto aliasIt = root.Find("aliases");
  // The aliases are optional; without the member the list is empty.
  if (aliasIt == root.End()) return aliases;
  const json::Object* object = json::As<json::Object>(aliasIt->element);
  if (!object) throw Failure(localesPath + ": \"aliases\" must be an object");
  for (const auto& member : *object) {
    const json::String* target = json::As<json::String>(member.element);
    // The null test must stay first, because the later conditions read the target's value. The
    // target has to be a listed locale itself; an alias of an alias is refused.
    if (!target || !IsAsciiCode(member.name, 4) || !IsAsciiCode(target->Value(), 4) ||
        !FindLocale(locales, target->Value())) {
      throw Failure(localesPath + ": alias " + member.name + " must name a listed locale");
    }
    aliases.emplace_back(member.name, target->Value());
  }
  return aliases;
}

StringSources ReadStringSources(const std::string& localesPath, const std::string& folder) {
  json::Object root = ReadJsonFile(localesPath);
  StringSources sources;
  sources.locales = ReadLocales(root, localesPath, folder);
  // Points into sources.locales, which must not be changed until FillTables is done with it.
  const LocaleSource* english = FindLocale(sources.locales, "enUS");
  if (!english) throw Failure(localesPath + ": the locale enUS is required");
  for (const auto& [key, text] : english->texts) sources.keys.push_back(key);
  sources.tables = FillTables(sources.locales, *english, sources.keys, localesPath, folder);
  sources.aliases = ReadAliases(root, localesPath, sources.locales);
  // The locale and alias counts are stored in 16 bits, where a larger number would be cut off
  // silently.
  if (sources.locales.size() > 0xffff || sources.aliases.size() > 0xffff || sources.keys.size() > 0xffff) {
    throw Failure("too many entries");
  }
  return sources;
}

namespace layout = Bootstrapper::StringsLayout;

// The header with its counts, the locale records (filled later), the
// aliases, and the key names with their 16-bit offsets; where the records
// start.
size_t AppendHeaderAndKeys(std::string& out, const StringSources& sources) {
  const size_t L = sources.locales.size();
  const size_t K = sources.keys.size();
  // assign starts the file afresh, so from here on out.size() is the position in the file.
  out.assign(layout::kMagic, layout::kMagicSize);
  out.append(layout::kHeaderSize - layout::kMagicSize, '\0');
  PutU32(out, layout::kKeyCountAt, static_cast<uint32_t>(K));
  PutU16(out, layout::kLocaleCountAt, static_cast<uint32_t>(L));
  PutU16(out, layout::kAliasCountAt, static_cast<uint32_t>(sources.aliases.size()));
  const size_t recordsAt = out.size();
  out.append(layout::kRecordSize * L, '\0');
  // Each alias takes eight bytes, four for its code and four for its target, with nothing between
  // them.
  for (const auto& [alias, target] : sources.aliases) out += alias + target;
  const size_t keyOffsetsAt = out.size();
  out.append(2 * K, '\0');
  for (size_t i = 0; i < K; ++i) {
    // Key offsets count from the start of the file, so the header, the locale records and the
    // aliases use up part of the range too. The check comes before PutU16, which would drop the
    // high bits.
    if (out.size() > layout::kMaxShortOffset) throw Failure("the key names do not fit the first 64 KiB");
    PutU16(out, keyOffsetsAt + 2 * i, static_cast<uint32_t>(out.size()));
    out += sources.keys[i];
    out += '\0';
  }
  // The check in the loop looks only at where a name starts; this one covers the end of the last
  // name.
  if (out.size() > layout::kMaxShortOffset) throw Failure("the key names do not fit the first 64 KiB");
  return recordsAt;
}

// The platform names of every locale in a row; each record gets its first
// index and its count.
void AppendPlatformNames(std::string& out, size_t recordsAt, const std::vector<LocaleSource>& locales) {
  PutU32(out, layout::kPlatformBlockAt, static_cast<uint32_t>(out.size()));
  size_t platformIndex = 0;
  for (size_t i = 0; i < locales.size(); ++i) {
    // The first index and the count are one byte each in the record, so the names of all locales
    // together may not exceed 255. After 250 names a locale with 5 more still fits, and one with 6
    // throws.
    if (platformIndex > 255 || locales[i].platformNames.size() > 255 ||
        platformIndex + locales[i].platformNames.size() > 255) {
      throw Failure("too many platform names");
    }
    // The index counts names, not bytes: if the first locale has 2 names and the second 3, their
    // indexes are 0 and 2, and a third locale starts at 5.
    out[recordsAt + layout::kRecordSize * i + layout::kRecordFirstPlatformAt] = static_cast<char>(platformIndex);
    out[recordsAt + layout::kRecordSize * i + layout::kRecordPlatformCountAt] =
        static_cast<char>(locales[i].platformNames.size());
    for (const auto& name : locales[i].platformNames) {
      out += name;
      out += '\0';
    }
    platformIndex += locales[i].platformNames.size();
  }
}

// Nothing but the order ties a name to its record: the n-th name belongs to the n-th locale, so
// both must be written from the same vector.
void AppendDisplayNames(std::string& out, const std::vector<LocaleSource>& locales) {
  PutU32(out, layout::kDisplayBlockAt, static_cast<uint32_t>(out.size()));
  for (const auto& locale : locales) {
    out += locale.name;
    out += '\0';
  }
}

// Per locale with fonts: its code, its families, an empty entry; an empty
// code ends the block.
void AppendFonts(std::string& out, const std::vector<LocaleSource>& locales) {
  PutU32(out, layout::kFontBlockAt, static_cast<uint32_t>(out.size()));
  for (const auto& locale : locales) {
    // Locales without fonts are left out, which is why an entry carries its code instead of
    // relying on its position.
    if (locale.fonts.empty()) continue;
    out += locale.code;
    out += '\0';
    for (const auto& font : locale.fonts) {
      out += font;
      out += '\0';
    }
    // This empty entry ends the families: koKR with the fonts A and B is stored as "koKR", "A",
    // "B", "", each followed by a zero byte.
    out += '\0';
  }
  // If no locale has fonts, the block consists of this one byte.
  out += '\0';
}

// Each locale's string table (16-bit offsets, then the texts), and the rest
// of its record: the table's place, code, region, decimal comma.
void AppendTables(std::string& out, size_t recordsAt, const StringSources& sources) {
  const size_t K = sources.keys.size();
  for (size_t i = 0; i < sources.locales.size(); ++i) {
    const LocaleSource& locale = sources.locales[i];
    const size_t record = recordsAt + layout::kRecordSize * i;
    PutU32(out, record + layout::kRecordTableAt, static_cast<uint32_t>(out.size()));
    // One byte less than the field is copied; the last one keeps the zero the record was appended
    // with and ends the code. The address is taken anew for each locale, because appending the
    // tables can move the string's buffer.
    std::memcpy(&out[record + layout::kRecordCodeAt], locale.code.data(), layout::kRecordCodeSize - 1);
    // A region shorter than two characters leaves the zero bytes behind it in place.
    std::memcpy(&out[record + layout::kRecordRegionAt], locale.region.data(), locale.region.size());
    out[record + layout::kRecordDecimalCommaAt] = locale.decimalComma ? 1 : 0;

    const size_t table = out.size();
    out.append(2 * K, '\0');
    for (size_t k = 0; k < K; ++k) {
      // These offsets count from the start of the locale's own table, unlike those of the keys, so
      // every locale has the full 16-bit range to itself. With the three texts "Yes", "No" and "",
      // the offsets are 6, 10 and 13.
      const size_t offset = out.size() - table;
      if (offset > layout::kMaxShortOffset) throw Failure(locale.code + ": the string table is larger than 64 KiB");
      PutU16(out, table + 2 * k, static_cast<uint32_t>(offset));
      out += sources.tables[i][k];
      out += '\0';
    }
  }
}

// Strings.bin from the checked sources, block by block in file order.
std::string LayOutStrings(const StringSources& sources) {
  std::string out;
  // Has to come first: the later steps write into the header and records it reserves, and the key
  // names need a place near the start of the file for their 16-bit offsets.
  const size_t recordsAt = AppendHeaderAndKeys(out, sources);
  AppendPlatformNames(out, recordsAt, sources.locales);
  AppendDisplayNames(out, sources.locales);
  AppendFonts(out, sources.locales);
  AppendTables(out, recordsAt, sources);
  return out;
}

std::string BuildStrings(const std::string& localesPath, const std::string& folder) {
  return LayOutStrings(ReadStringSources(localesPath, folder));
}

// ---------------------------------------------------------------------------
// Error tables

const char* const kErrorLocales[16] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                       "koKR", "plPL", "ptBR", "ptPT", "ruRU", "thTH", "zhCN", "zhTW"};

// BuildErrorTable reads the file of the returned tag only, so an enGB.json or ptPT.json in the
// errors folder is never opened.
std::string SharedBlockOf(const std::string& tag) {
  if (tag == "enGB") return "enUS";
  if (tag == "ptPT") return "ptBR";
  return tag;
}

std::map<uint32_t, std::string> ReadErrorTexts(const std::string& path) {
  json::Object object = ReadJsonFile(path);
  std::map<uint32_t, std::string> texts;
  for (const auto& member : object) {
    const json::String* value = json::As<json::String>(member.element);
    if (!value) throw Failure(path + ": \"" + member.name + "\" must be a text");
    // One member can serve several codes: "5,7" enters the same text under 5 and under 7.
    std::stringstream codes(member.name);
    std::string item;
    while (std::getline(codes, item, ',')) {
      size_t used = 0;
      unsigned long code = 0;
      try {
        code = std::stoul(item, &used);
      } catch (const std::exception&) {
        // stoul throws for an item without digits or out of range; zero characters used then marks
        // it as bad for the test below.
        used = 0;
      }
      // stoul stops at the first character that does not fit, so "12x" uses 2 of 3 characters and
      // is refused. The upper limit matters where unsigned long is wider than 32 bits.
      if (used == 0 || used != item.size() || code > 0xffffffffUL)
        throw Failure(path + ": \"" + member.name + "\" is not a list of codes");
      if (!texts.emplace(static_cast<uint32_t>(code), value->Value()).second) {
        throw Failure(path + ": code " + item + " is given twice");
      }
    }
  }
  return texts;
}

struct NamedCode {
  const char* name;
  uint32_t value;
};

// Each list macro applies the macro it is given to its names and values. This one turns an entry
// into an initializer with the name as text, so the arrays follow the header without being edited
// here.
#define KOB_NAMED_CODE(name, value) {#name, value},
const NamedCode kBootstrapperCodes[] = {KOB_BOOTSTRAPPER_ERROR_CODES(KOB_NAMED_CODE)};
const NamedCode kAgentCodes[] = {KOB_AGENT_ERROR_CODES(KOB_NAMED_CODE)};
const NamedCode kAgentCodesWithoutText[] = {KOB_AGENT_ERROR_CODES_WITHOUT_TEXT(KOB_NAMED_CODE)};
#undef KOB_NAMED_CODE

// The message table of a domain against the codes bootstrapper/ErrorCodes.h
// names: each named code has a text (and none of `withoutText` has one);
// with `complete`, each text also has a named code.
void CheckNamedCodes(const std::map<uint32_t, std::string>& texts, const std::string& path,
                     const std::vector<NamedCode>& named, const std::vector<NamedCode>& withoutText, bool complete) {
  const std::string header = "bootstrapper/ErrorCodes.h";
  std::map<uint32_t, std::string> names;
  for (const NamedCode& code : named) {
    // emplace changes nothing when the value is already present, so names[code.value] in the
    // message is still the first name.
    if (!names.emplace(code.value, code.name).second) {
      throw Failure(header + ": " + code.name + " reuses code " + std::to_string(code.value) + " of " +
                    names[code.value]);
    }
    if (!texts.count(code.value)) {
      throw Failure(header + ": " + code.name + " (" + std::to_string(code.value) + ") has no text in " + path);
    }
  }
  for (const NamedCode& code : withoutText) {
    // `names` still holds the codes of the first loop, so a code that is in both lists is refused
    // here as well.
    if (!names.emplace(code.value, code.name).second) {
      throw Failure(header + ": " + code.name + " reuses code " + std::to_string(code.value) + " of " +
                    names[code.value]);
    }
    if (texts.count(code.value)) {
      throw Failure(path + ": code " + std::to_string(code.value) + " has a text, but " + header + " names " +
                    code.name + " as a code without one");
    }
  }
  // Without `complete`, texts for codes that have no name are allowed; the "AGT" table is checked
  // this way.
  if (!complete) return;
  for (const auto& [code, text] : texts) {
    if (!names.count(code)) throw Failure(path + ": code " + std::to_string(code) + " has no name in " + header);
  }
}

std::string BuildErrorTable(const std::string& folder, const std::string& domain) {
  const std::string base = folder + "/" + domain + "/";
  std::map<uint32_t, std::string> english = ReadErrorTexts(base + "enUS.json");
  std::vector<uint32_t> codes;
  // The map yields the codes in ascending order, and the code list and every block of texts keep
  // that order.
  for (const auto& [code, text] : english) codes.push_back(code);
  const size_t N = codes.size();

  std::map<std::string, std::vector<std::string>> blocks;
  for (const char* tag : kErrorLocales) {
    std::string owner = SharedBlockOf(tag);
    // A shared block is built at the first tag that needs it: enGB stands before enUS in the list
    // and already builds the enUS block.
    if (blocks.count(owner)) continue;
    std::string path = base + owner + ".json";
    std::map<uint32_t, std::string> texts;
    if (owner == "enUS") {
      texts = english;
    } else if (std::ifstream(path).good()) {
      texts = ReadErrorTexts(path);
    } else {
      std::cerr << "kob-make-strings: warning: " << path << " is missing; its locale shows the English texts\n";
      texts = english;
    }
    std::vector<std::string> column;
    for (uint32_t code : codes) {
      auto it = texts.find(code);
      // Only a whole file may be missing. A file that exists must have every English code, as gaps
      // are not filled here the way FillTables does it.
      if (it == texts.end()) throw Failure(path + ": code " + std::to_string(code) + " is missing");
      CheckTranslation(english.at(code), it->second, path + " (" + std::to_string(code) + ")");
      column.push_back(it->second);
    }
    for (const auto& [code, text] : texts) {
      if (!english.count(code)) throw Failure(path + ": code " + std::to_string(code) + " is not in enUS.json");
    }
    blocks[owner] = std::move(column);
  }

  std::string out;
  std::string magic = domain;
  // Pads the domain to four bytes with zeros, so "AGT" is followed by one zero byte.
  magic.resize(4, '\0');
  out += magic;
  AppendU32(out, 16);
  AppendU32(out, static_cast<uint32_t>(N));
  for (uint32_t code : codes) AppendU32(out, code);
  const size_t directory = out.size();
  // Sixteen entries of eight bytes, four for the tag and four for the block's offset, filled at
  // the end. With 10 codes the directory starts at 12 + 40 = 52 and the first block at 52 + 128 =
  // 180.
  out.append(8 * 16, '\0');
  std::map<std::string, uint32_t> blockOffsets;
  for (const char* tag : kErrorLocales) {
    std::string owner = SharedBlockOf(tag);
    if (!blockOffsets.count(owner)) {
      const size_t block = out.size();
      blockOffsets[owner] = static_cast<uint32_t>(block);
      out.append(4 * N, '\0');
      for (size_t i = 0; i < N; ++i) {
        // Text offsets count from the start of the block, not of the table. With 10 codes the
        // first text is at 40, right behind the block's ten offsets.
        PutU32(out, block + 4 * i, static_cast<uint32_t>(out.size() - block));
        out += blocks[owner][i];
        out += '\0';
      }
    }
  }
  for (size_t i = 0; i < 16; ++i) {
    std::memcpy(&out[directory + 8 * i], kErrorLocales[i], 4);
    // Tags that share a block get the same offset, so enGB and enUS lead to the same bytes.
    PutU32(out, directory + 8 * i + 4, blockOffsets[SharedBlockOf(kErrorLocales[i])]);
  }
  return out;
}

void AppendByteArray(std::string& source, const std::string& name, const std::string& bytes) {
  // A const at namespace scope is private to its source file by default; extern makes the array
  // and its size visible to the rest of the program.
  source += "alignas(4) extern const uint8_t " + name + "[] = {";
  char item[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) source += "\n";
    // The inner cast matters where char is signed: the byte 0xff would otherwise be printed as a
    // huge number instead of 255. The longest item, "255,", fits the buffer with its end mark.
    std::snprintf(item, sizeof(item), "%u,", static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
    source += item;
  }
  source += "\n};\nextern const size_t " + name + "Size = " + std::to_string(bytes.size()) + ";\n\n";
}

std::string BuildErrorSource(const std::string& folder) {
  std::string source =
      "// Generated by kob-make-strings from resources/errors; edit those files instead.\n"
      "#include <cstddef>\n#include <cstdint>\n\nnamespace Bootstrapper::generated {\n\n";
  const std::string agt = BuildErrorTable(folder, "AGT");
  const std::string bts = BuildErrorTable(folder, "BTS");
  // After both tables, so that a broken translation is reported as such.
  const std::string btsPath = folder + "/BTS/enUS.json";
  const std::string agtPath = folder + "/AGT/enUS.json";
  CheckNamedCodes(ReadErrorTexts(btsPath), btsPath, {std::begin(kBootstrapperCodes), std::end(kBootstrapperCodes)}, {},
                  true);
  // `complete` is false here and true for the bootstrapper's codes above, so the Agent table may
  // also hold texts for codes the header does not name.
  CheckNamedCodes(ReadErrorTexts(agtPath), agtPath, {std::begin(kAgentCodes), std::end(kAgentCodes)},
                  {std::begin(kAgentCodesWithoutText), std::end(kAgentCodesWithoutText)}, false);
  AppendByteArray(source, "kAgtErrorTable", agt);
  AppendByteArray(source, "kBtsErrorTable", bts);
  source += "}  // namespace Bootstrapper::generated\n";
  return source;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::strcmp(argv[1], "strings") == 0) {
      // The argument is built in full before WriteFile is entered, so a Failure in the sources
      // leaves the output file untouched.
      WriteFile(argv[4], BuildStrings(argv[2], argv[3]));
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "errors") == 0) {
      WriteFile(argv[3], BuildErrorSource(argv[2]));
      return 0;
    }
    std::cerr << "usage: kob-make-strings strings <locales.json> <strings folder> <Strings.bin>\n"
                 "       kob-make-strings errors <errors folder> <ErrorTables.cpp>\n";
    // Status 2 is for a wrong command line, apart from 1 for a run that failed.
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kob-make-strings: " << e.what() << "\n";
    return 1;
  }
}
