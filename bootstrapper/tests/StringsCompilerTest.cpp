// The string-table compiler run on sources of the test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/ErrorCodes.h"
#include "bootstrapper/Localization.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

// Runs the string-table compiler as a child process on small JSON sources and judges it by exit
// status, printed output and the file it leaves. Its "strings" mode is driven through a fixture
// that holds a valid source set, which a test may overwrite before compiling; the result is loaded
// back through StringTables to prove that it can be read. Its "errors" mode gets a new directory
// for each case. Refusals must end with status 1, and where a message is expected, it must appear
// in the output and no output file may exist.
struct CompilerRun {
  int status;
  std::string output;
};

CompilerRun RunCompiler(const std::string& arguments) {
  std::string log = kobtest::MakeTempDir("log") + "/output.txt";
  // The redirection order matters: stdout goes to the log first, then stderr joins it, so error
  // messages end up in the captured output too.
  int raw = std::system((std::string(KOB_MAKE_STRINGS) + " " + arguments + " >" + log + " 2>&1").c_str());
  // std::system returns a wait status, not the exit code, so it has to be unpacked. A compiler
  // killed by a signal gives -1, which matches neither the expected 0 nor the expected 1, so a
  // crash can't pass as a refusal.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, kobtest::ReadFile(log)};
}

// Each entry serves a lookup path: enGB falls back through its base, deDE names no base and uses a
// decimal comma, and enSG exists only as an alias.
const char* const kLocales = R"J({
  "locales": [
    {"code": "enUS", "name": "English", "region": "US", "platform_names": ["en_US", "en"], "fonts": ["Face A"]},
    {"code": "enGB", "name": "English (UK)", "region": "EU", "base": "enUS", "platform_names": ["en_GB"]},
    {"code": "deDE", "name": "Deutsch", "region": "EU", "decimal_comma": true, "platform_names": ["de"]}
  ],
  "aliases": {"enSG": "enGB"}
})J";

class StringsCompilerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for every test, so sources overwritten in one test don't reach
  // the next.
  void SetUp() override {
    dir_ = kobtest::MakeTempDir("strings");
    kobtest::WriteFile(dir_ + "/locales.json", kLocales);
    // enUS holds the full set of keys. enGB translates only "Hello" and deDE leaves out
    // "Megabytes", which gives the fallback checks something to find.
    kobtest::WriteFile(dir_ + "/enUS.json",
                       R"({"Hello": "Hello", "Size": "%s of %s", "Named": "File {file}", "Megabytes": "%s MB"})");
    kobtest::WriteFile(dir_ + "/enGB.json", R"({"Hello": "Hello, mate"})");
    kobtest::WriteFile(dir_ + "/deDE.json", R"({"Hello": "Hallo", "Size": "%s von %s", "Named": "Datei {file}"})");
  }
  // The sources are read from disk on each call, so a test changes a file first and then calls
  // this. The output goes into the same directory as the sources.
  CompilerRun Compile() {
    return RunCompiler("strings " + dir_ + "/locales.json " + dir_ + " " + dir_ + "/Strings.bin");
  }
  std::string dir_;
};

TEST_F(StringsCompilerTest, CompilesWithFallbacks) {
  CompilerRun run = Compile();
  // A fatal check, because everything below depends on the file that a successful run writes.
  ASSERT_EQ(run.status, 0) << run.output;
  std::string bytes = kobtest::ReadFile(dir_ + "/Strings.bin");
  // The second argument stands in for the platform's language choice. It answers "de", which is
  // listed under deDE's platform_names, hence the system locale expected below.
  StringTables tables(std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()),
                      [](const std::vector<std::string>&) { return std::string("de"); });
  ASSERT_TRUE(tables.IsValid()) << tables.GetError();
  EXPECT_EQ(tables.GetSystemLocale(), "deDE");
  EXPECT_EQ(tables.GetString("Hello"), "Hallo");
  EXPECT_EQ(tables.GetString("Megabytes"), "%s MB");  // missing in deDE: the English text
  // Text and number format come from different places: the pattern "%s MB" is the English
  // fallback, while the comma is deDE's. 1500000 bytes are 1.5 million, shown with two decimals as
  // "1,50".
  EXPECT_EQ(tables.FormatByteSize(1500000, false), "1,50 MB");
  // Two steps in one: the code is matched regardless of case, then the alias enSG leads to enGB.
  tables.SetLocale("ensg");
  EXPECT_EQ(tables.GetLocale(), "enGB");
  EXPECT_EQ(tables.GetString("Hello"), "Hello, mate");
  EXPECT_EQ(tables.GetString("Named"), "File {file}");  // from its base
  EXPECT_EQ(tables.GetFonts("enUS"), std::vector<std::string>{"Face A"});
  // The order is that of the locale list, and the alias enSG doesn't appear.
  EXPECT_EQ(tables.GetLanguageList(), (std::vector<std::string>{"enUS", "enGB", "deDE"}));
}

TEST_F(StringsCompilerTest, RefusesBrokenTranslations) {
  struct Case {
    const char* name;
    const char* deDE;
    const char* message;
  };
  // Each row replaces deDE.json alone, so the refusal comes from that one file. Missing keys are
  // allowed here, so a row needs to hold only the broken entry: "%s" against the English "%s of
  // %s" has one directive where two are required.
  const Case cases[] = {
      {"directive dropped", R"({"Size": "%s"})", "%-directives differ"},
      {"directive changed", R"({"Size": "%d von %s"})", "%-directives differ"},
      {"stray directive", R"({"Hello": "Hallo %n"})", "%-directives differ"},
      {"placeholder renamed", R"({"Named": "Datei {datei}"})", "{placeholders} differ"},
      {"unknown key", R"({"Helo": "Hallo"})", "not in enUS.json"},
      {"not a text", R"({"Hello": 5})", "must be a text"},
      {"not JSON", "Hallo", "deDE.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kobtest::WriteFile(dir_ + "/deDE.json", c.deDE);
    // Clears any output from an earlier row, so the existence check below speaks for this run
    // alone.
    std::filesystem::remove(dir_ + "/Strings.bin");
    CompilerRun run = Compile();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/Strings.bin"));
  }
}

TEST_F(StringsCompilerTest, RefusesBrokenLocaleLists) {
  // In order: an empty list, no enUS, a code of five letters, a region of three, no platform
  // names, a platform name claimed by two locales, and an alias to an unlisted locale. Only the
  // status is checked for these.
  const char* cases[] = {
      R"({"locales": []})",
      R"({"locales": [{"code": "deDE", "name": "D", "region": "EU", "platform_names": ["de"]}]})",  // no enUS
      R"({"locales": [{"code": "enUSX", "name": "E", "region": "US", "platform_names": ["en"]}]})",
      R"({"locales": [{"code": "enUS", "name": "E", "region": "USA", "platform_names": ["en"]}]})",
      R"({"locales": [{"code": "enUS", "name": "E", "region": "US", "platform_names": []}]})",
      R"({"locales": [{"code": "enUS", "name": "E", "region": "US", "platform_names": ["en"]},
                      {"code": "enGB", "name": "G", "region": "EU", "platform_names": ["en"]}]})",  // name twice
      R"({"locales": [{"code": "enUS", "name": "E", "region": "US", "platform_names": ["en"]}],
          "aliases": {"enSG": "xxXX"}})",
  };
  for (const char* locales : cases) {
    SCOPED_TRACE(locales);
    kobtest::WriteFile(dir_ + "/locales.json", locales);
    EXPECT_EQ(Compile().status, 1);
  }
}

TEST(ErrorTablesCompilerTest, RefusesIncompleteOrBrokenTables) {
  struct Case {
    const char* name;
    const char* bts;
    const char* message;
  };
  // Unlike the string tables, a translated error table must cover every English code, here 12 and
  // 13. A key may list several codes, so "12" next to "12,13" gives 12 two texts.
  const Case cases[] = {
      {"code missing", R"({"12": "Plein !"})", "is missing"},
      {"unknown code", R"({"12": "Plein !", "13": "Fichier {filename}", "99": "x"})", "not in enUS.json"},
      {"placeholder lost", R"({"12": "Plein !", "13": "Fichier"})", "{placeholders} differ"},
      {"code twice", R"({"12": "Plein !", "12,13": "Fichier {filename}"})", "given twice"},
      {"not a code", R"({"12": "Plein !", "1x": "Fichier {filename}"})", "not a list of codes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = kobtest::MakeTempDir("errors");
    std::filesystem::create_directories(dir + "/BTS");
    std::filesystem::create_directories(dir + "/AGT");
    kobtest::WriteFile(dir + "/BTS/enUS.json", R"({"12": "Full!", "13": "File {filename}"})");
    // The Agent table stays the same in all cases, leaving frFR.json as the only broken source.
    kobtest::WriteFile(dir + "/AGT/enUS.json", R"({"1,2": "Agent"})");
    kobtest::WriteFile(dir + "/BTS/frFR.json", c.bts);
    CompilerRun run = RunCompiler("errors " + dir + " " + dir + "/ErrorTables.cpp");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir + "/ErrorTables.cpp"));
  }
}

// The message tables of the named codes, as kob-make-strings must find them.
std::map<uint32_t, std::string> NamedCodeTexts(bool agent) {
  std::map<uint32_t, std::string> texts;
// The code lists are macros that apply their argument to each name and value. This one turns an
// entry into an assignment, so every named code gets its own name as its text.
#define KOB_TEXT_OF(name, value) texts[value] = #name;
  if (agent) {
    KOB_AGENT_ERROR_CODES(KOB_TEXT_OF)
  } else {
    KOB_BOOTSTRAPPER_ERROR_CODES(KOB_TEXT_OF)
  }
#undef KOB_TEXT_OF
  return texts;
}

// Texts are written without escaping, which is enough for identifiers and the word "Added"; a
// quote or backslash would break the JSON.
std::string TableJson(const std::map<uint32_t, std::string>& texts) {
  std::string json = "{";
  for (const auto& [code, text] : texts) {
    // The opening brace alone makes the size 1, so the first entry gets no comma.
    if (json.size() > 1) json += ", ";
    json += "\"" + std::to_string(code) + "\": \"" + text + "\"";
  }
  return json + "}";
}

TEST(ErrorTablesCompilerTest, TablesMustMatchTheNamedCodes) {
  struct Case {
    const char* name;
    bool agent;           // the change is made to the "AGT" table, else to "BTS"
    int32_t drop;         // a code whose text goes (0: none)
    int32_t add;          // a code that gets a text (0: none)
    const char* message;  // null: the tables compile
  };
  // The two tables follow different rules. A bootstrapper text needs a named code, so 17 is
  // refused, while the Agent table may hold unnamed codes such as 2700. Both need a text for their
  // named codes, except Agent codes declared as having none, which must not get one.
  const Case cases[] = {
      {"the named codes", false, 0, 0, nullptr},
      {"a named code without a text", false, Errors::kPathTooLong, 0, "kPathTooLong (90) has no text"},
      {"a text without a named code", false, 0, 17, "code 17 has no name"},
      {"the marker has no text", false, 0, kAgentErrorMarker, "code 1000 has no name"},
      {"more Agent texts than names", true, 0, 2700, nullptr},
      {"a named Agent code without a text", true, AgentErrors::kFileInUse, 0, "kFileInUse (2602) has no text"},
      {"a text for a code named as having none", true, 0, AgentErrors::kInstallContextOpen,
       "names kInstallContextOpen as a code without one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint32_t, std::string> bts = NamedCodeTexts(false);
    std::map<uint32_t, std::string> agt = NamedCodeTexts(true);
    // A reference, so the edits below change the very map that is written to disk; the other table
    // stays complete.
    std::map<uint32_t, std::string>& changed = c.agent ? agt : bts;
    if (c.drop) changed.erase(static_cast<uint32_t>(c.drop));
    if (c.add) changed[static_cast<uint32_t>(c.add)] = "Added";
    std::string dir = kobtest::MakeTempDir("errors");
    std::filesystem::create_directories(dir + "/BTS");
    std::filesystem::create_directories(dir + "/AGT");
    kobtest::WriteFile(dir + "/BTS/enUS.json", TableJson(bts));
    kobtest::WriteFile(dir + "/AGT/enUS.json", TableJson(agt));
    CompilerRun run = RunCompiler("errors " + dir + " " + dir + "/ErrorTables.cpp");
    if (!c.message) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_TRUE(std::filesystem::exists(dir + "/ErrorTables.cpp"));
      // A row without a message expects success, so the refusal checks below must be skipped.
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir + "/ErrorTables.cpp"));
  }
}

}  // namespace
}  // namespace Bootstrapper
