#include "bootstrapper/Localization.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "bootstrapper/BundleResources.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "testsupport/TestSupport.h"

// The font library keeps its process-wide configuration until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace Bootstrapper {
namespace {

std::shared_ptr<const std::vector<uint8_t>> Bytes(const std::string& text) {
  return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
}

std::shared_ptr<const std::vector<uint8_t>> BuiltStrings() { return Bytes(kobtest::ReadFile(KOB_STRINGS_BIN)); }

std::string NoPreference(const std::vector<std::string>&) { return ""; }
std::string PrefersGerman(const std::vector<std::string>&) { return "de"; }
std::string PrefersFrench(const std::vector<std::string>&) { return "fr_FR"; }

// A small Strings.bin written by hand, for the cases the shipped one lacks.
struct FixtureLocale {
  std::string code, region, name;
  bool comma = false;
  std::vector<std::string> platformNames;
  std::vector<std::string> texts;  // by key index
};

void Put16(std::string& out, size_t at, uint32_t value) {
  out[at] = static_cast<char>(value);
  out[at + 1] = static_cast<char>(value >> 8);
}
void Put32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

std::string BuildFixture(const std::vector<std::string>& keys, const std::vector<FixtureLocale>& locales,
                         const std::vector<std::pair<std::string, std::string>>& aliases,
                         const std::vector<std::pair<std::string, std::vector<std::string>>>& fonts) {
  std::string out(28, '\0');
  Put32(out, 20, static_cast<uint32_t>(keys.size()));
  Put16(out, 24, static_cast<uint32_t>(locales.size()));
  Put16(out, 26, static_cast<uint32_t>(aliases.size()));
  size_t records = out.size();
  out.append(16 * locales.size(), '\0');
  for (const auto& [alias, target] : aliases) out += alias + target;
  size_t keyOffsets = out.size();
  out.append(2 * keys.size(), '\0');
  for (size_t i = 0; i < keys.size(); ++i) {
    Put16(out, keyOffsets + 2 * i, static_cast<uint32_t>(out.size()));
    out += keys[i] + '\0';
  }
  Put32(out, 8, static_cast<uint32_t>(out.size()));
  size_t index = 0;
  for (size_t i = 0; i < locales.size(); ++i) {
    out[records + 16 * i + 13] = static_cast<char>(index);
    out[records + 16 * i + 14] = static_cast<char>(locales[i].platformNames.size());
    for (const auto& name : locales[i].platformNames) out += name + '\0';
    index += locales[i].platformNames.size();
  }
  Put32(out, 12, static_cast<uint32_t>(out.size()));
  for (const auto& locale : locales) out += locale.name + '\0';
  Put32(out, 16, static_cast<uint32_t>(out.size()));
  for (const auto& [code, families] : fonts) {
    out += code + '\0';
    for (const auto& family : families) out += family + '\0';
    out += '\0';
  }
  out += '\0';
  for (size_t i = 0; i < locales.size(); ++i) {
    size_t record = records + 16 * i;
    Put32(out, record, static_cast<uint32_t>(out.size()));
    std::memcpy(&out[record + 4], locales[i].code.data(), 4);
    std::memcpy(&out[record + 9], locales[i].region.data(), locales[i].region.size());
    out[record + 12] = locales[i].comma ? 1 : 0;
    size_t table = out.size();
    out.append(2 * keys.size(), '\0');
    for (size_t k = 0; k < keys.size(); ++k) {
      Put16(out, table + 2 * k, static_cast<uint32_t>(out.size() - table));
      out += locales[i].texts[k] + '\0';
    }
  }
  return out;
}

const std::vector<std::string> kFixtureKeys = {"Hello", "Megabytes", "Bytes"};

std::string Fixture(bool withEnglish = true) {
  std::vector<FixtureLocale> locales;
  if (withEnglish) locales.push_back({"enUS", "US", "English", false, {"en"}, {"Hello", "%s MB", "%s B"}});
  locales.push_back({"enGB", "EU", "English (UK)", false, {"en_GB"}, {"Hello, mate", "%s MB", "%s B"}});
  locales.push_back({"xxYY", "XX", "Hostile", true, {"xx"}, {"%n%x%", "%n %s %x %s %", "%s%s%d%%"}});
  return BuildFixture(kFixtureKeys, locales, {{"enSG", "enGB"}, {"ENxx", "xxYY"}},
                      {{"enUS", {"No Such Font Family One", "No Such Font Family Two"}}, {"ENUS", {"Later Entry"}}});
}

// ---------------------------------------------------------------------------

TEST(LocalizationTest, LooksUpKeysOfTheShippedTables) {
  StringTables tables(BuiltStrings(), &NoPreference);
  ASSERT_TRUE(tables.IsValid()) << tables.GetError();
  EXPECT_EQ(tables.GetLocale(), "enUS");  // no preference: the English fallback
  EXPECT_EQ(tables.GetString("WindowTitle_Setup"), "Corvane Setup");
  EXPECT_EQ(tables.GetString("Foo"), "{Foo}");
  EXPECT_EQ(tables.GetString(""), "{}");
  EXPECT_EQ(tables.GetString("windowtitle_setup"), "{windowtitle_setup}");  // keys are exact
  for (const char* key : {"Menu_About",
                          "Menu_Hide",
                          "Menu_HideOthers",
                          "Menu_ShowAll",
                          "Menu_Quit",
                          "Initializing",
                          "Checking_Version",
                          "Downloading_Setup",
                          "Updating_Agent",
                          "Updating_Client",
                          "Installing_Client",
                          "Launching_Client",
                          "Close_Waiting",
                          "Updating_Wait",
                          "Installing_App",
                          "Install_Space_Requirements",
                          "Notice_InvalidInstallFolder",
                          "Notice_InsufficientSpace",
                          "Notice_InvalidFolderName",
                          "Uninstall_Description_OSX",
                          "Error_Link_Label",
                          "WindowTitle_Launcher",
                          "WindowTitle_Choose_Folder",
                          "Bytes",
                          "Kilobytes",
                          "Megabytes",
                          "Gigabytes",
                          "Terabytes"}) {
    SCOPED_TRACE(key);
    for (const std::string& code : tables.GetLanguageList()) {
      tables.SetLocale(code);
      EXPECT_NE(tables.GetString(key), "{" + std::string(key) + "}") << code;
      EXPECT_FALSE(tables.GetString(key).empty()) << code;
    }
  }
}

TEST(LocalizationTest, CodesAliasesAndFallbacks) {
  StringTables tables(BuiltStrings(), &NoPreference);
  ASSERT_TRUE(tables.IsValid());
  tables.SetLocale("ENUS");
  EXPECT_EQ(tables.GetLocale(), "enUS");
  EXPECT_EQ(tables.GetLocaleCode("enus"), "enUS");
  EXPECT_EQ(tables.GetLocaleCode("DEde"), "deDE");
  EXPECT_EQ(tables.GetLocaleCode("ensg"), "enGB");  // alias
  EXPECT_EQ(tables.GetLocaleCode("zhHK"), "zhTW");
  EXPECT_EQ(tables.GetLocaleRegion("koKR"), "KR");
  EXPECT_EQ(tables.GetLocaleRegion("enGB"), "EU");
  tables.SetLocale("xxXX");  // unknown and no system locale: English
  EXPECT_EQ(tables.GetLocale(), "enUS");
  tables.SetLocale("deDE");
  EXPECT_EQ(tables.GetLocale(), "deDE");
  EXPECT_NE(tables.GetString("Menu_Quit"), StringTables(BuiltStrings(), &NoPreference).GetString("Menu_Quit"));

  // With a system locale, an unknown name falls back to it.
  StringTables german(BuiltStrings(), &PrefersGerman);
  EXPECT_EQ(german.GetSystemLocale(), "deDE");
  EXPECT_EQ(german.GetLocale(), "deDE");
  german.SetLocale("frFR");
  german.SetLocale("xxXX");
  EXPECT_EQ(german.GetLocale(), "deDE");
  EXPECT_EQ(german.GetLocaleCode("nonsense"), "deDE");
}

TEST(LocalizationTest, LanguageListAndNamesCoverEveryLocale) {
  StringTables tables(BuiltStrings(), &NoPreference);
  const auto& list = tables.GetLanguageList();
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front(), "enUS");
  for (const char* code : {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP", "koKR", "plPL", "ptBR",
                           "ptPT", "ruRU", "thTH", "zhCN", "zhTW"}) {
    EXPECT_NE(std::find(list.begin(), list.end(), code), list.end()) << code;
    ASSERT_TRUE(tables.GetLanguageNames().count(code)) << code;
    EXPECT_FALSE(tables.GetLanguageNames().at(code).empty());
  }
  EXPECT_EQ(tables.GetLanguageNames().at("deDE"), "Deutsch");
}

TEST(LocalizationTest, AliasesFontsAndSystemChoiceOfAFixture) {
  StringTables tables(Bytes(Fixture()), &PrefersFrench);  // fr_FR is no platform name here
  ASSERT_TRUE(tables.IsValid()) << tables.GetError();
  // No platform name chosen: the system locale is the English fallback.
  EXPECT_EQ(tables.GetSystemLocale(), "enUS");
  EXPECT_EQ(tables.GetLocale(), "enUS");
  const LocaleRecord* record = tables.FindLocale("ensg");
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->code, "enGB");
  tables.SetLocale("enSG");
  EXPECT_EQ(tables.GetString("Hello"), "Hello, mate");
  // A later font entry for the same code (any case) replaces the earlier one.
  EXPECT_EQ(tables.GetFonts("enus"), std::vector<std::string>{"Later Entry"});
  EXPECT_EQ(tables.GetFirstValid("enUS"), "");
  EXPECT_EQ(tables.GetFirstValid("koKR"), "");
}

TEST(LocalizationTest, WithoutEnglishTheFirstLocaleStandsIn) {
  StringTables tables(Bytes(Fixture(false)), &NoPreference);
  ASSERT_TRUE(tables.IsValid());
  EXPECT_EQ(tables.GetLocale(), "enGB");
  EXPECT_EQ(tables.GetLocaleCode("nothing"), "enGB");
}

TEST(LocalizationTest, HostileTranslationsAreNeverFormats) {
  StringTables tables(Bytes(Fixture()), &NoPreference);
  tables.SetLocale("xxYY");
  EXPECT_EQ(tables.GetString("Hello"), "%n%x%");  // shown as it stands
  // One argument: the second "%s" and the unknown directives print literally;
  // the decimal comma applies to the whole result.
  EXPECT_EQ(tables.FormatByteSize(1234567, false), "%n 1,23 %x %s %");
  EXPECT_EQ(tables.FormatByteSize(5, false), "5,00%s%d%");
  tables.SetLocale("ENxx");
  EXPECT_EQ(tables.GetLocale(), "xxYY");
}

TEST(LocalizationTest, FormatLocalizedSubstitutesOnlyItsDirectives) {
  struct Case {
    const char* format;
    std::vector<std::string> arguments;
    const char* expected;
  };
  const Case cases[] = {
      {"%s B", {"1.23"}, "1.23 B"},
      {"Installing... %d%%", {"42"}, "Installing... 42%"},
      {"Space: %s / %s", {"1 GB", "2 GB"}, "Space: 1 GB / 2 GB"},
      {"%n%x%p%", {"a"}, "%n%x%p%"},
      {"%s %s %s", {"a"}, "a %s %s"},  // missing arguments print literally
      {"%d", {}, "%d"},
      {"%%s", {"a"}, "%s"},
      {"%", {"a"}, "%"},
      {"%s", {"%s%d"}, "%s%d"},  // arguments are not formats either
      {"", {"a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatLocalized(c.format, c.arguments), c.expected);
  }
}

TEST(LocalizationTest, FormatByteSizeInEnglish) {
  StringTables tables(BuiltStrings(), &NoPreference);
  struct Case {
    uint64_t size;
    bool dash;
    const char* expected;
  };
  const Case cases[] = {
      {0, true, "--"},
      {0, false, "0.00 B"},
      {999, false, "999 B"},
      {1000, false, "1.00 KB"},
      {999999, false, "1000 KB"},
      {1234567, false, "1.23 MB"},
      {12345678, false, "12.3 MB"},
      {123456789, false, "123 MB"},
      {5000000000000000ull, false, "5000 TB"},
      {UINT64_MAX, false, "18446744 TB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(tables.FormatByteSize(c.size, c.dash), c.expected);
  }
}

TEST(LocalizationTest, ByteSizesPerLocale) {
  StringTables tables(BuiltStrings(), &NoPreference);
  struct Case {
    const char* locale;
    uint64_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"enUS", 1234567, "1.23 MB"}, {"enGB", 1234567, "1.23 MB"}, {"deDE", 1234567, "1,23 MB"},
      {"esES", 1234567, "1,23 MB"}, {"esMX", 1234567, "1.23 MB"}, {"frFR", 1234567, "1,23 Mo"},
      {"frFR", 12345, "12,3 Ko"},   {"itIT", 1234567, "1,23 MB"}, {"plPL", 1234567, "1,23 MB"},
      {"ptBR", 1234567, "1,23 MB"}, {"ptPT", 1234567, "1,23 MB"}, {"ruRU", 1234567, "1,23 МБ"},
      {"ruRU", 999, "999 Б"},       {"koKR", 1234567, "1.23 MB"}, {"zhTW", 1234567, "1.23 MB"},
      {"zhCN", 1234567, "1.23 MB"}, {"jaJP", 1234567, "1.23 MB"}, {"thTH", 1234567, "1.23 MB"},
      {"deDE", 0, "0,00 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.size));
    tables.SetLocale(c.locale);
    ASSERT_EQ(tables.GetLocale(), c.locale);
    EXPECT_EQ(tables.FormatByteSize(c.size, false), c.expected);
  }
}

TEST(LocalizationTest, EveryOffsetIsChecked) {
  const std::string good = kobtest::ReadFile(KOB_STRINGS_BIN);
  ASSERT_TRUE(StringTables(Bytes(good), &NoPreference).IsValid());
  // Every truncation cuts at least the last text's terminator.
  for (size_t length = 0; length < good.size(); length += (length < 512 ? 1 : 97)) {
    StringTables tables(Bytes(good.substr(0, length)), &NoPreference);
    EXPECT_FALSE(tables.IsValid()) << length;
    EXPECT_EQ(tables.GetString("Menu_Quit"), "{Menu_Quit}");
    EXPECT_EQ(tables.GetLocale(), "");
    EXPECT_EQ(tables.FindLocale("enUS"), nullptr);
    EXPECT_EQ(tables.FormatByteSize(1000, false), "{Kilobytes}");
  }
  struct Patch {
    const char* name;
    size_t at;
    size_t width;
    uint32_t value;
  };
  const Patch patches[] = {
      {"platform block", 8, 4, 0xffffffff},
      {"display block", 12, 4, 0xffffffff},
      {"font block", 16, 4, 0xfffffff0},
      {"key count", 20, 4, 0x7fffffff},
      {"locale count", 24, 2, 0xffff},
      {"alias count", 26, 2, 0xffff},
      {"no locales", 24, 2, 0},
      {"first table offset", 28, 4, 0xfffffffe},
      {"first code unterminated", 32, 4, 0x41414141},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    std::string bad = good;
    for (size_t i = 0; i < p.width; ++i) bad[p.at + i] = static_cast<char>(p.value >> (8 * i));
    if (std::string(p.name) == "first code unterminated") bad[32 + 4] = 'A';
    StringTables tables(Bytes(bad), &NoPreference);
    EXPECT_FALSE(tables.IsValid());
    EXPECT_FALSE(tables.GetError().empty());
    EXPECT_EQ(tables.GetString("Menu_Quit"), "{Menu_Quit}");
  }
}

TEST(LocalizationTest, CraftedLayoutsAreRefused) {
  // Many records whose tables overlap one run of zeros: each would read as
  // valid, but together they claim more offset arrays than the file holds.
  const uint32_t locales = 400, keys = 100;
  std::string bytes(28, '\0');
  Put32(bytes, 20, keys);
  Put16(bytes, 24, locales);
  size_t records = bytes.size();
  bytes.append(16 * locales, '\0');
  size_t keyOffsets = bytes.size();
  bytes.append(2 * keys, '\0');
  for (uint32_t k = 0; k < keys; ++k) {
    Put16(bytes, keyOffsets + 2 * k, static_cast<uint32_t>(bytes.size()));
    bytes += "k" + std::to_string(k) + '\0';
  }
  size_t zeros = bytes.size();
  bytes.append(4 * keys + locales, '\0');
  Put32(bytes, 8, static_cast<uint32_t>(zeros));   // empty platform names
  Put32(bytes, 12, static_cast<uint32_t>(zeros));  // empty display names
  Put32(bytes, 16, static_cast<uint32_t>(zeros));  // no fonts
  for (uint32_t i = 0; i < locales; ++i) {
    Put32(bytes, records + 16 * i, static_cast<uint32_t>(zeros + i));
    std::memcpy(&bytes[records + 16 * i + 4], i == 0 ? "enUS" : "xxXX", 4);
  }
  StringTables overlapping(Bytes(bytes), &NoPreference);
  EXPECT_FALSE(overlapping.IsValid());
  EXPECT_NE(overlapping.GetError().find("overlap"), std::string::npos) << overlapping.GetError();

  // The same records sharing one table are fine.
  for (uint32_t i = 0; i < locales; ++i) Put32(bytes, records + 16 * i, static_cast<uint32_t>(zeros));
  StringTables shared(Bytes(bytes), &NoPreference);
  EXPECT_TRUE(shared.IsValid()) << shared.GetError();
  EXPECT_EQ(shared.GetString("k7"), "");

  // A key name far longer than any key.
  std::vector<FixtureLocale> one = {{"enUS", "US", "English", false, {"en"}, {"a"}}};
  StringTables longKey(Bytes(BuildFixture({std::string(5000, 'k')}, one, {}, {})), &NoPreference);
  EXPECT_FALSE(longKey.IsValid());
  StringTables normal(Bytes(BuildFixture({std::string(1000, 'k')}, one, {}, {})), &NoPreference);
  EXPECT_TRUE(normal.IsValid());
}

TEST(LocalizationTest, RandomCorruptionNeverReadsOutside) {
  const std::string good = kobtest::ReadFile(KOB_STRINGS_BIN);
  std::mt19937 random(1234);
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i) bad[random() % 200] = static_cast<char>(random());
    StringTables tables(Bytes(bad), &NoPreference);
    for (const std::string& code : tables.GetLanguageList()) {
      tables.SetLocale(code);
      tables.GetString("Menu_Quit");
      tables.FormatByteSize(123456, false);
      tables.GetLocaleRegion(code);
      tables.GetFonts(code);
    }
  }
}

TEST(LocalizationTest, MissingResourceRunsWithoutTables) {
  StringTables tables(nullptr, &NoPreference);
  EXPECT_FALSE(tables.IsValid());
  EXPECT_EQ(tables.GetString("Menu_Quit"), "{Menu_Quit}");
  EXPECT_EQ(tables.GetLocaleCode("enUS"), "");
  EXPECT_TRUE(tables.GetLanguageList().empty());
}

TEST(LocalizationTest, LocaleSetSeenWholeByReaders) {
  StringTables tables(BuiltStrings(), &NoPreference);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  const std::string english = tables.GetString("Menu_Quit");
  tables.SetLocale("deDE");
  const std::string german = tables.GetString("Menu_Quit");
  std::thread reader([&] {
    while (!stop.load()) {
      std::string text = tables.GetString("Menu_Quit");
      if (text != english && text != german) ++mismatches;
    }
  });
  for (int i = 0; i < 2000; ++i) tables.SetLocale(i % 2 ? "deDE" : "enUS");
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(LocalizationTest, PreferredPlatformNameFromTheEnvironment) {
  const std::vector<std::string> candidates = {"en_US", "en", "de_DE", "de", "pt_BR", "pt", "pt_PT", "zh_TW"};
  struct Case {
    const char* language;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "de_DE.UTF-8", "de_DE"}, {nullptr, "de_AT.UTF-8", "de"},
      {nullptr, "pt_PT@euro", "pt_PT"},  {nullptr, "C", ""},
      {nullptr, "ja_JP.UTF-8", ""},      {"fr:pt_BR", "de_DE.UTF-8", "pt_BR"},
      {"zh-TW", nullptr, "zh_TW"},       {"", "en_AU.UTF-8", "en"},
  };
  const char* saved[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : saved) unsetenv(name);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + (c.lang ? c.lang : "-"));
    if (c.language)
      setenv("LANGUAGE", c.language, 1);
    else
      unsetenv("LANGUAGE");
    if (c.lang)
      setenv("LANG", c.lang, 1);
    else
      unsetenv("LANG");
    EXPECT_EQ(PreferredPlatformName(candidates), c.expected);
  }
  for (const char* name : saved) unsetenv(name);
  setenv("LC_ALL", "pt_BR.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(PreferredPlatformName(candidates), "pt_BR");  // LC_ALL wins over LANG
  for (const char* name : saved) unsetenv(name);
}

TEST(LocalizationTest, ProcessWideTablesFromTheBundle) {
  std::string folder = kobtest::MakeTempDir("bundle");
  kobtest::WriteFile(folder + "/Strings.bin", kobtest::ReadFile(KOB_STRINGS_BIN));
  SetBundleResourceFolderForTesting(folder);
  Localization::SetLocale("frFR");
  EXPECT_EQ(Localization::GetLocale(), "frFR");
  EXPECT_EQ(Localization::FormatByteSize(2500000, false), "2,50 Mo");
  EXPECT_EQ(Localization::GetString("Foo"), "{Foo}");
  EXPECT_EQ(Localization::GetLanguageList().size(), 16u);

  // Other resources, other tables.
  SetBundleResourceFolderForTesting(kobtest::MakeTempDir("empty"));
  EXPECT_EQ(Localization::GetString("Menu_Quit"), "{Menu_Quit}");
  SetBundleResourceFolderForTesting("");
}

// With the shipped settings the program speaks the user's language: a
// German system gets German texts and, with nothing chosen yet, the
// language screen first; the language chosen there is the next run's.
TEST(LocalizationTest, TheShippedSettingsSpeakTheSystemsLanguageAndKeepTheChoice) {
  const std::string folder = kobtest::MakeTempDir("shipped");
  kobtest::WriteFile(folder + "/Strings.bin", kobtest::ReadFile(KOB_STRINGS_BIN));
  kobtest::WriteFile(folder + "/Settings.json",
                     kobtest::ReadFile(std::string(KOB_RESOURCES_SOURCE_DIR) + "/Settings.json"));
  ResetInstallerCommandLine();
  const std::string bundle = folder + "/run/Corvane Setup.app";
  std::map<std::string, std::string> saved;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name)) saved[name] = value;
    ::unsetenv(name);
  }
  ::setenv("LANG", "de_DE.UTF-8", 1);
  SetPreference("Launcher", "Locale", "");

  SetBundleResourceFolderForTesting(folder);
  EXPECT_EQ(Localization::GetSystemLocale(), "deDE");
  EXPECT_EQ(Localization::GetLocale(), "deDE");
  EXPECT_EQ(Localization::GetString("Language_Title"), "W\u00e4hle deine Sprache");
  EXPECT_EQ(Localization::GetString("Menu_Quit"), "Corvane-Installation beenden");
  {
    // Nothing fixes the locale: the run starts with the language screen.
    Locator first(bundle);
    EXPECT_EQ(first.GetLocale(), "");
    EXPECT_EQ(first.resolvedLocale, "");
  }

  // The language screen stores the confirmed choice; the next run takes it.
  Localization::SetLocale("frFR");
  SetPreference("Launcher", "Locale", Localization::GetLocale());
  {
    Locator next(bundle);
    EXPECT_EQ(next.GetLocale(), "frFR");
    EXPECT_EQ(next.resolvedLocale, "frFR");
  }

  SetPreference("Launcher", "Locale", "");
  ::unsetenv("LANG");
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  SetBundleResourceFolderForTesting("");
}

// ---------------------------------------------------------------------------
// Preferences

TEST(PreferencesTest, AnalyticsSwitch) {
  auto plist = [](const std::string& value) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Other</key>\n\t<false/>\n\t<key>AnalyticsEnabled</key>\n\t" +
           value + "\n</dict>\n</plist>\n";
  };
  struct Case {
    const char* name;
    std::string document;
    bool expected;
  };
  const Case cases[] = {
      {"false", plist("<false/>"), false},
      {"true", plist("<true/>"), true},
      {"integer 0", plist("<integer>0</integer>"), false},
      {"integer 7", plist("<integer>7</integer>"), true},
      {"real 0.0", plist("<real>0.0</real>"), false},
      {"text NO", plist("<string>NO</string>"), false},
      {"text YES", plist("<string>YES</string>"), true},
      {"text true", plist("<string>true</string>"), true},
      {"text 0", plist("<string>0</string>"), false},
      {"text  +007", plist("<string> +007</string>"), true},
      {"empty text", plist("<string></string>"), false},
      {"nested dictionary", plist("<dict/>"), true},
      {"key missing", "<plist version=\"1.0\"><dict><key>Other</key><false/></dict></plist>", true},
      {"malformed", "<plist><dict><key>AnalyticsEnabled</key><false/>", true},
      {"not a plist", "<html><dict><key>AnalyticsEnabled</key><false/></dict></html>", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Preferences::IsAnalyticsEnabledIn(c.document), c.expected);
  }
}

TEST(PreferencesTest, AnalyticsSwitchFromTheUsersFile) {
  std::string path = GetPreferencesFilePath();
  ASSERT_FALSE(path.empty());
  std::remove(path.c_str());
  EXPECT_TRUE(Preferences::IsAnalyticsEnabled());
  kobtest::WriteFile(path, "<plist version=\"1.0\"><dict><key>AnalyticsEnabled</key><false/></dict></plist>");
  EXPECT_FALSE(Preferences::IsAnalyticsEnabled());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace Bootstrapper
