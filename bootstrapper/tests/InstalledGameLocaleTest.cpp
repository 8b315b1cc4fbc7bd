// Installed-game locale detection on fixture installation trees: the KQ2
// data archive (ASCII and UTF-16 texts), its assets, the Ashen Realm
// configuration files in run-once order, and its data folders.

#include "bootstrapper/InstalledGameLocale.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/tests/ArchiveToolkit.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

// Creates each parent in turn by cutting the path at every slash and at its end: "/a/b" makes
// "/a", then "/a/b". Starting at 1 skips the leading slash, which would give an empty name.
// Results of mkdir are ignored because parents often exist already.
void MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at)
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
}

// The path must contain a slash, since the part before the last one is what gets created as the
// folder.
void Touch(const std::string& path) {
  MakeFolders(path.substr(0, path.rfind('/')));
  kobtest::WriteFile(path, "x");
}

// A KQ2 installation whose data archive holds ProductLocale.txt.
void WriteKq2Archive(const std::string& install, const std::string& productLocale) {
  MakeFolders(install + "/Mods/Core.KQ2Mod");
  kobtest::vexpak::ToolkitArchive archive;
  kobtest::vexpak::ToolkitFile file;
  file.name = "ProductLocale.txt";
  // Copying by iterators keeps zero bytes, which the UTF-16 texts contain.
  file.data.assign(productLocale.begin(), productLocale.end());
  archive.files.push_back(file);
  // With a second entry in the archive, the reader has to select the text by its name.
  kobtest::vexpak::ToolkitFile other;
  other.name = "Other.txt";
  other.data = {'h', 'i'};
  archive.files.push_back(other);
  kobtest::vexpak::WriteArchive(archive, install + "/Mods/Core.KQ2Mod/Base.KQ2Data");
}

// Writes each ASCII character as its byte followed by a zero byte, that is little-endian UTF-16:
// "fr" becomes 66 00 72 00, preceded by FF FE when mark is set. Characters beyond ASCII would not
// come out right.
std::string Utf16(const std::string& ascii, bool mark) {
  std::string out;
  if (mark) out += "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// productLocale is a std::string so that embedded zero bytes survive, and it matters only when
// archive is true. locale is what the output must hold afterwards, which is "unchanged" for the
// cases that find nothing.
struct Kq2Case {
  const char* name;
  bool archive;
  std::string productLocale;
  std::vector<std::string> assets;
  bool found;
  const char* locale;
};

// The archive text is tried first and the asset files second. Matching ignores letter case and the
// table's spelling is returned, so "frfr" gives "frFR". In the UTF-16 case without a mark the text
// ends after "f", which is no code, so the deDE asset decides.
TEST(InstalledGameLocaleTest, Kq2) {
  const Kq2Case cases[] = {
      {"ascii text with a line end", true, "frfr\r\n", {}, true, "frFR"},
      {"utf-16 with a byte-order mark", true, Utf16("frfr\r\n", true), {}, true, "frFR"},
      {"utf-16 without the mark stops at the first zero byte", true, Utf16("frfr", false), {"deDE"}, true, "deDE"},
      {"a code outside the table falls through to the assets", true, "xxYY", {"ruRU"}, true, "ruRU"},
      {"an empty text falls through", true, "", {"itIT"}, true, "itIT"},
      {"only the first four characters count", true, "enUSandmore", {}, true, "enUS"},
      {"assets without the archive", false, "", {"deDE"}, true, "deDE"},
      {"assets in table order", false, "", {"deDE", "enUS"}, true, "enUS"},
      {"nothing at all", false, "", {}, false, "unchanged"},
      {"a byte-order mark alone", true, "\xFF\xFE", {}, false, "unchanged"},
      {"a single byte", true, "\xFF", {}, false, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so files of an earlier case cannot satisfy a later one.
    std::string install = kobtest::MakeTempDir("kq2");
    if (c.archive) WriteKq2Archive(install, c.productLocale);
    for (const auto& code : c.assets) Touch(install + "/Mods/Core.KQ2Mod/" + code + ".KQ2Assets");
    // The marker text shows that a failed detection leaves the caller's string untouched.
    std::string locale = "unchanged";
    EXPECT_EQ(DetectKq2Locale(install, locale), c.found);
    EXPECT_EQ(locale, c.locale);
  }
}

// Covers three ways the archive can fail: unreadable content, a folder in its place, and a valid
// archive lacking the wanted entry. ReadProductLocale is called directly, so no asset lookup can
// hide the result.
TEST(InstalledGameLocaleTest, Kq2BadArchivesAnswerFalse) {
  std::string install = kobtest::MakeTempDir("kq2bad");
  Touch(install + "/Mods/Core.KQ2Mod/Base.KQ2Data");  // not an archive
  std::string locale = "unchanged";
  EXPECT_FALSE(ReadProductLocale(install, locale));
  MakeFolders(install + "/other/Mods/Core.KQ2Mod/Base.KQ2Data");  // a folder
  EXPECT_FALSE(ReadProductLocale(install + "/other", locale));
  // An archive without the file.
  std::string noFile = kobtest::MakeTempDir("kq2nofile");
  MakeFolders(noFile + "/Mods/Core.KQ2Mod");
  kobtest::vexpak::ToolkitArchive archive;
  kobtest::vexpak::ToolkitFile f;
  f.name = "Else.txt";
  f.data = {'x'};
  archive.files.push_back(f);
  kobtest::vexpak::WriteArchive(archive, noFile + "/Mods/Core.KQ2Mod/Base.KQ2Data");
  EXPECT_FALSE(ReadProductLocale(noFile, locale));
  EXPECT_EQ(locale, "unchanged");
}

// Files are written in the order listed, which in several cases differs from the order in which
// they must be consulted. That way a pass cannot come from creation order.
struct AsrCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> qcf;  // file name, content
  std::vector<std::string> dataFolders;
  bool found;
  const char* locale;
};

// Builds the one line form the reader accepts, for example SET locale "deDE" with its line end.
std::string Line(const char* code) { return std::string("SET locale \"") + code + "\"\n"; }

// Run-once files are consulted first, then config files, then data folders, and a source without a
// usable code hands over to the next. In the priority case all three files name a valid locale,
// and koKR wins because ex3 ranks before ex2 and Launcher. The zero-byte case gives an explicit
// length of 2 so the zero stays in the string; the reader then sees just "x".
TEST(InstalledGameLocaleTest, AshenRealm) {
  const AsrCase cases[] = {
      {"config file", {{"Config.qcf", "SET textspeed 1\n" + Line("esMX")}}, {}, true, "esMX"},
      {"other letter case", {{"config.QCF", "set LOCALE \"ESMX\"\n"}}, {}, true, "esMX"},
      {"run-once installer before plain run-once",
       {{"RunOnce.qcf", Line("deDE")}, {"runonce-installer.qcf", Line("frFR")}},
       {},
       true,
       "frFR"},
      {"run-once order by priority",
       {{"RunOnce-Launcher.qcf", Line("itIT")}, {"runonce-ex3.qcf", Line("koKR")}, {"runonce-ex2.qcf", Line("ptBR")}},
       {},
       true,
       "koKR"},
      {"unknown run-once names come after known ones",
       {{"RunOnce-zzz.qcf", Line("ruRU")}, {"RunOnce.qcf", Line("enGB")}},
       {},
       true,
       "enGB"},
      {"a run-once file without a line falls through to the next",
       {{"runonce-ex3.qcf", "SET other \"x\"\n"}, {"RunOnce.qcf", Line("zhTW")}},
       {},
       true,
       "zhTW"},
      {"then to the config files", {{"RunOnce.qcf", "nothing\n"}, {"Config.qcf", Line("enTW")}}, {}, true, "enTW"},
      {"then to the data folders", {{"RunOnce.qcf", "nothing\n"}, {"Config.qcf", "nothing\n"}}, {"ptPT"}, true, "ptPT"},
      {"a code outside the table fails that file", {{"Config.qcf", Line("plPL")}}, {"esES"}, true, "esES"},
      {"an empty file fails", {{"Config.qcf", ""}}, {}, false, "unchanged"},
      {"data folders in table order", {}, {"ruRU", "enCN"}, true, "enCN"},
      {"names outside the patterns are not read",
       {{"Settings.qcf", Line("deDE")}, {"Config.txt", Line("deDE")}},
       {},
       false,
       "unchanged"},
      {"the line needs double quotes",
       {{"Config.qcf", "SET locale 'deDE'\nSET locale deDE\n"}},
       {},
       false,
       "unchanged"},
      {"a zero byte ends the text", {{"Config.qcf", std::string("x\0", 2) + Line("deDE")}}, {}, false, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string install = kobtest::MakeTempDir("asr");
    // Made even for cases without files, so those run against an empty folder. An absent one is
    // covered by MissingInstallationAnswersFalseEverywhere.
    MakeFolders(install + "/QCF");
    for (const auto& [name, content] : c.qcf) kobtest::WriteFile(install + "/QCF/" + name, content);
    for (const auto& code : c.dataFolders) MakeFolders(install + "/Data/" + code);
    std::string locale = "unchanged";
    EXPECT_EQ(DetectAsrLocale(install, locale), c.found);
    EXPECT_EQ(locale, c.locale);
  }
}

// The names are right but the kinds are swapped, so a check by name alone would wrongly accept
// either entry.
TEST(InstalledGameLocaleTest, FoldersAreNotConfigFilesAndDataFilesAreNotFolders) {
  std::string install = kobtest::MakeTempDir("asrdirs");
  MakeFolders(install + "/QCF/Config.qcf");  // a folder with a config name
  Touch(install + "/Data/deDE");             // a file with a code name
  std::string locale = "unchanged";
  EXPECT_FALSE(DetectAsrLocale(install, locale));
  EXPECT_EQ(locale, "unchanged");
}

// The temporary folder exists but its child does not. Each lookup is called by itself as well as
// through the two Detect functions, and they share one marker string, so a write by any of them
// shows in the last check.
TEST(InstalledGameLocaleTest, MissingInstallationAnswersFalseEverywhere) {
  const std::string missing = kobtest::MakeTempDir("gone") + "/not-there";
  std::string locale = "unchanged";
  EXPECT_FALSE(DetectKq2Locale(missing, locale));
  EXPECT_FALSE(DetectAsrLocale(missing, locale));
  EXPECT_FALSE(ReadProductLocale(missing, locale));
  EXPECT_FALSE(FindAssetsLocale(missing, locale));
  EXPECT_FALSE(FindLocaleInConfigFiles(missing, "*", nullptr, locale));
  EXPECT_FALSE(ReadLocaleFromConfigFile(missing, "Config.qcf", locale));
  EXPECT_FALSE(FindDataLocale(missing, locale));
  EXPECT_EQ(locale, "unchanged");
}

// Table lookup needs the full code: "enU" and "enUSx" both fail. The "enUSandmore" case above
// therefore passes only because the text is cut to four characters before it is matched. enSG is
// in one table and not in the other, so the two cannot be swapped.
TEST(InstalledGameLocaleTest, TablesAndOrder) {
  EXPECT_EQ(Kq2Locales().size(), 15u);
  EXPECT_EQ(AshenRealmLocales().size(), 15u);
  std::string out;
  EXPECT_TRUE(MatchLocaleTable(Kq2Locales(), "ENSG", out));
  EXPECT_EQ(out, "enSG");
  EXPECT_FALSE(MatchLocaleTable(AshenRealmLocales(), "enSG", out));
  EXPECT_FALSE(MatchLocaleTable(Kq2Locales(), "enU", out));
  EXPECT_FALSE(MatchLocaleTable(Kq2Locales(), "enUSx", out));
  // RunOnceOrder answers whether the first name goes before the second. Listed names are checked
  // in both directions, since a sort needs consistent answers. For "a.qcf" and "b.qcf" it gives
  // false, so the alphabet does not rank unlisted names.
  EXPECT_TRUE(RunOnceOrder("RUNONCE-EX3.qcf", "runonce.qcf"));
  EXPECT_FALSE(RunOnceOrder("runonce.qcf", "runonce-ex3.qcf"));
  EXPECT_TRUE(RunOnceOrder("runonce.qcf", "RunOnceOther.qcf"));
  EXPECT_FALSE(RunOnceOrder("RunOnceOther.qcf", "runonce.qcf"));
  EXPECT_FALSE(RunOnceOrder("a.qcf", "b.qcf"));
}

}  // namespace
}  // namespace Bootstrapper
