/*
 * Checks the round trip from argument text to typed option values and back. SplitProcessArguments
 * first drops the program name and tidies the arguments; Parse then stores accepted values in
 * values, notes their options in given and keeps unknown text in unrecognized. Rendering walks
 * given in name order and appends the unrecognized arguments, which is how one program's line can
 * be passed to the next. Values can also be set through handles, without Parse. The installer's
 * line exists once per process as well, so a test that uses it has to reset it.
 */
#include "bootstrapper/InstallerCommandLine.h"

#include <gtest/gtest.h>

#include <climits>

namespace Bootstrapper {
namespace {

std::vector<std::string> Render(const CommandLine& line) {
  std::vector<std::string> out;
  line.ToArguments(out);
  return out;
}

using Args = std::vector<std::string>;

// Rendering depends on given, not on values: transport holds its default of 2, yet no
// "--transport=2" comes out.
TEST(InstallerCommandLineTest, NoArgumentsKeepsEveryDefault) {
  InstallerCommandLine line;
  line.Parse({});
  EXPECT_EQ(line.values.transport, 2);
  EXPECT_EQ(line.values.cmdver, 0);
  EXPECT_FALSE(line.values.elevated);
  EXPECT_TRUE(line.values.locale.empty());
  EXPECT_TRUE(line.given.empty());
  EXPECT_TRUE(line.unrecognized.empty());
  EXPECT_TRUE(Render(line).empty());
  EXPECT_EQ(line.options.size(), 26u);
}

// One argument in, what the values, given and unrecognized hold afterwards.
struct ParseCase {
  const char* argument;
  const char* option;    // the option expected to be given, or "" for none
  bool unrecognized;     // whether the argument lands in unrecognized
  const char* rendered;  // what rendering gives ("" for nothing)
};

// Runs the one test body below once for each ParseCase, so each argument meets a fresh command
// line.
class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// An argument ends in one of three ways: given, unrecognized, or dropped. A known option with a
// bad value is dropped, so "--cmdver=7x" leaves given, unrecognized and the rendering all empty,
// whereas "--LANG=deDE" is unknown and passes through as it came.
TEST_P(ParseTable, ParsesAndRenders) {
  const ParseCase& c = GetParam();
  InstallerCommandLine line;
  line.Parse({c.argument});
  if (*c.option != 0) {
    EXPECT_TRUE(line.IsGiven(c.option)) << c.argument;
  } else {
    EXPECT_TRUE(line.given.empty()) << c.argument;
  }
  EXPECT_EQ(line.unrecognized.size(), c.unrecognized ? 1u : 0u) << c.argument;
  const Args rendered = Render(line);
  if (*c.rendered != 0) {
    // This has to be an ASSERT: going on with an empty vector would make the next line read past
    // its end.
    ASSERT_EQ(rendered.size(), 1u) << c.argument;
    EXPECT_EQ(rendered[0], c.rendered);
  } else {
    EXPECT_TRUE(rendered.empty()) << c.argument;
  }
}

// Integers cover the full 32-bit range: 2147483647 is taken and 2147483648 refused. They render
// from the stored number, so "+5" returns as "5". The name ends at the first equals sign, which
// keeps "a=b" whole as a session value. Quotes are removed before the check for emptiness, so a
// quoted empty value is refused like a bare one. A flag accepts no value at all. Control
// characters also bar unknown arguments, which would otherwise pass through.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseTable,
    ::testing::Values(ParseCase{"--elevated", "elevated", false, "--elevated"},
                      ParseCase{"--elevated=1", "", false, ""}, ParseCase{"--cmdver=+5", "cmdver", false, "--cmdver=5"},
                      ParseCase{"--cmdver=-3", "cmdver", false, "--cmdver=-3"},
                      ParseCase{"--cmdver=2147483647", "cmdver", false, "--cmdver=2147483647"},
                      ParseCase{"--cmdver=-2147483648", "cmdver", false, "--cmdver=-2147483648"},
                      ParseCase{"--cmdver=2147483648", "", false, ""}, ParseCase{"--cmdver=-2147483649", "", false, ""},
                      ParseCase{"--cmdver=99999999999999999999", "", false, ""},
                      ParseCase{"--cmdver=7x", "", false, ""}, ParseCase{"--cmdver= 7", "", false, ""},
                      ParseCase{"--cmdver=+", "", false, ""}, ParseCase{"--cmdver=+-1", "", false, ""},
                      ParseCase{"--cmdver=", "", false, ""}, ParseCase{"--cmdver", "", false, ""},
                      ParseCase{"--cmdver=\"12\"", "cmdver", false, "--cmdver=12"}, ParseCase{"--lang=", "", false, ""},
                      ParseCase{"--lang=\"\"", "", false, ""},
                      ParseCase{"--lang=\"deDE\"", "lang", false, "--lang=deDE"},
                      ParseCase{"--session=a=b", "session", false, "--session=a=b"},
                      ParseCase{"--LANG=deDE", "", true, "--LANG=deDE"}, ParseCase{"--abc1=2", "", true, "--abc1=2"},
                      ParseCase{"-x", "", true, "-x"}, ParseCase{"word", "", true, "word"},
                      ParseCase{"--unknown-option=1", "", true, "--unknown-option=1"},
                      // Arguments with control characters are dropped.
                      ParseCase{"--zz=\n--elevated", "", false, ""}, ParseCase{"word\rx", "", false, ""},
                      ParseCase{"--session=12\n--elevated", "", false, ""}, ParseCase{"--locale=de\tDE", "", false, ""},
                      ParseCase{"--metadata=a\x7f", "", false, ""}, ParseCase{"--locale=de\x1b[31m", "", false, ""}));

// A refusal neither resets the field nor stores the readable part: after 4, "7x" leaves 4 rather
// than 0 or 7.
TEST(InstallerCommandLineTest, RefusedValueLeavesTheField) {
  InstallerCommandLine line;
  line.Parse({"--cmdver=4", "--cmdver=7x", "--locale=frFR", "--locale=fr\rFR"});
  EXPECT_EQ(line.values.cmdver, 4);
  EXPECT_EQ(line.values.locale, "frFR");
}

// Both options write the same field but are given separately. Each renders the last value, so
// --lang comes out as frFR although it arrived as deDE.
TEST(InstallerCommandLineTest, LangAndLocaleShareOneField) {
  InstallerCommandLine line;
  line.Parse({"--lang=deDE", "--locale=frFR"});
  EXPECT_EQ(line.values.locale, "frFR");
  EXPECT_EQ(Render(line), (Args{"--lang=frFR", "--locale=frFR"}));
}

// given is keyed by option name, so a repeat finds the existing entry and a single argument is
// rendered.
TEST(InstallerCommandLineTest, SecondOccurrenceOverwritesAndStaysGivenOnce) {
  InstallerCommandLine line;
  line.Parse({"--region=EU", "--region=US"});
  EXPECT_EQ(line.values.region, "US");
  EXPECT_EQ(Render(line), (Args{"--region=US"}));
}

// mode moves ahead of session because names are sorted, while "--zz" stays ahead of "--LANG"
// because unknown arguments are not.
TEST(InstallerCommandLineTest, RendersGivenInNameOrderThenUnrecognizedInArrivalOrder) {
  InstallerCommandLine line;
  line.Parse({"--session=a", "--zz", "--mode=setup", "--LANG=deDE", "--abc1=2", "-x", "bare"});
  EXPECT_EQ(Render(line), (Args{"--mode=setup", "--session=a", "--zz", "--LANG=deDE", "--abc1=2", "-x", "bare"}));
}

// SetArgument bypasses the cleaning and refusals of Parse: quotes stay in the value, and an empty
// session still renders as "--session=".
TEST(InstallerCommandLineTest, SetArgumentStoresUnchangedEvenWhenEmpty) {
  InstallerCommandLine line;
  line.SetArgument(line.sessionHandle, "");
  line.SetArgument(line.modeHandle, "\"setup\"");
  EXPECT_EQ(Render(line), (Args{"--mode=\"setup\"", "--session="}));
}

// The field is read when rendering, not when MarkGiven is called. That is why setting elevated to
// true afterwards is enough to make the flag appear without marking it again.
TEST(InstallerCommandLineTest, FlagAndIntegerHandlesRenderThroughMarkGiven) {
  InstallerCommandLine line;
  line.values.cmdver = 1;
  line.MarkGiven(line.cmdverHandle);
  line.MarkGiven(line.elevatedHandle);  // false: renders nothing
  EXPECT_EQ(Render(line), (Args{"--cmdver=1"}));
  line.values.elevated = true;
  EXPECT_EQ(Render(line), (Args{"--cmdver=1", "--elevated"}));
}

// Each formatter holds a pointer to the field it writes. If a copy took over those pointers, its
// SetArgument would change the source, so the source is checked after the copy has been altered.
// Given options and unrecognized arguments must carry over too.
TEST(InstallerCommandLineTest, CopyIsIndependentOfTheSource) {
  InstallerCommandLine source;
  source.Parse({"--session=abc", "--transport=1", "extra"});
  InstallerCommandLine copy(source);
  EXPECT_EQ(copy.values.session, "abc");
  EXPECT_EQ(copy.values.transport, 1);
  copy.SetArgument(copy.modeHandle, "launcher");
  copy.SetArgument(copy.sessionHandle, "xyz");
  EXPECT_EQ(source.values.session, "abc");
  EXPECT_FALSE(source.IsGiven("mode"));
  EXPECT_EQ(Render(source), (Args{"--session=abc", "--transport=1", "extra"}));
  EXPECT_EQ(Render(copy), (Args{"--mode=launcher", "--session=xyz", "--transport=1", "extra"}));
  // The copy's given entries are its own formatters, bound to its own values.
  EXPECT_EQ(copy.given.at("session")->value, &copy.values.session);
}

// A prefix is not accepted as an abbreviation, and letter case counts, which is why "--LANG" ends
// up unrecognized.
TEST(InstallerCommandLineTest, FindOptionIsExact) {
  InstallerCommandLine line;
  EXPECT_TRUE(line.FindOption("patchurl"));
  EXPECT_FALSE(line.FindOption("PATCHURL"));
  EXPECT_FALSE(line.FindOption("patch"));
}

// ------------------------------------------------- process argument lists

// Option text inside a value of the one-text elevated form: a piece starts
// only at two dashes after a blank outside double quotes, so a value never
// turns into an extra option such as agentdir.
TEST(InstallerCommandLineTest, JoinedValueStaysWhole) {
  // Quotes steer the cutting and are removed only afterwards. In the third case the blank before
  // --agentdir lies inside quotes, so no cut happens there, and the finished piece holds that
  // blank without the quotes.
  struct Case {
    const char* joined;
    Args pieces;
  };
  const Case cases[] = {
      {"--elevated --session=abc--agentdir=/tmp/evil", {"--elevated", "--session=abc--agentdir=/tmp/evil"}},
      {"--elevated --session=abc--agentdir=/tmp/evil --mode=setup",
       {"--elevated", "--session=abc--agentdir=/tmp/evil", "--mode=setup"}},
      {"--elevated --session=\"a --agentdir=/tmp/evil\" --mode=setup",
       {"--elevated", "--session=a --agentdir=/tmp/evil", "--mode=setup"}},
      {"--elevated --crvndir=/data/my--folder --lang=deDE",
       {"--elevated", "--crvndir=/data/my--folder", "--lang=deDE"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandLine::SplitProcessArguments({"/p/prog", c.joined}), c.pieces) << c.joined;
  }
  // Parsed, the value is the session's and no Agent folder is set.
  InstallerCommandLine line;
  // Parsing goes one step further than splitting: only the first equals sign separates name and
  // value, so the second one stays inside the session text.
  line.Parse(CommandLine::SplitProcessArguments({"/p/prog", cases[0].joined}));
  EXPECT_EQ(line.values.session, "abc--agentdir=/tmp/evil");
  EXPECT_TRUE(line.values.agentdir.empty());
  EXPECT_FALSE(line.IsGiven("agentdir"));
}

// A bare "--" between the options yields no piece of its own. Cutting applies only when one
// argument follows the program name, so an argument that arrived separately keeps its blanks.
TEST(InstallerCommandLineTest, ElevatedJoinedArgumentIsCut) {
  EXPECT_EQ(CommandLine::SplitProcessArguments({"/p/prog", "--elevated -- --lang=deDE --mode=setup"}),
            (Args{"--elevated", "--lang=deDE", "--mode=setup"}));
  EXPECT_EQ(CommandLine::SplitProcessArguments({"/p/prog", "--elevated -- --lang=deDE"}),
            (Args{"--elevated", "--lang=deDE"}));
  // A value holding two dashes stays whole (see JoinedValueStaysWhole).
  EXPECT_EQ(CommandLine::SplitProcessArguments({"/p/prog", "--elevated -- --session=a--b"}),
            (Args{"--elevated", "--session=a--b"}));
  // With more than one argument nothing is cut.
  EXPECT_EQ(CommandLine::SplitProcessArguments({"/p/prog", "--elevated -- --lang=deDE", "--x"}),
            (Args{"--elevated -- --lang=deDE", "--x"}));
}

// Blanks around the first equals sign and at the ends go, as do quotes around the name or the
// value. Trimming also reaches inside the removed quotes, so " launcher " becomes "launcher". In
// "--a==" the second sign belongs to the value and stays. An empty list or a lone program name
// gives no arguments.
TEST(InstallerCommandLineTest, ProcessArgumentsAreNormalised) {
  EXPECT_TRUE(CommandLine::SplitProcessArguments({}).empty());
  EXPECT_TRUE(CommandLine::SplitProcessArguments({"/p/prog"}).empty());
  EXPECT_EQ(CommandLine::SplitProcessArguments({"/p/prog", "--lang = \"deDE\"", " \t--elevated\n", "--a=="}),
            (Args{"--lang=deDE", "--elevated", "--a=="}));
  EXPECT_EQ(CommandLine::NormalizeArgument("\"--mode\"=\" launcher \""), "--mode=launcher");
}

// Blanks, tabs and backslashes are removed from the end in any mixture until another character is
// met. "a\b\" thus keeps its inner backslash, and a text made up only of such characters becomes
// empty.
TEST(InstallerCommandLineTest, TrimTrailingPathCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b \t\\", "/a/b"}, {"abc", "abc"}, {" \\\t", ""}, {"", ""}, {"a\\b\\", "a\\b"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    TrimTrailingPathCharacters(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// -------------------------------------------------- desktop app command line

TEST(AppCommandLineTest, RendersInOptionOrderAndPassesOnUnknownArguments) {
  // The desktop application has its own option set but the same parsing and rendering, so handles,
  // direct fields and parsed arguments can be mixed on one line.
  AppCommandLine line;
  EXPECT_EQ(line.options.size(), 14u);
  line.SetArgument(line.gameHandle, "crvn");
  line.SetArgument(line.detectedCountryHandle, "DE");
  line.SetArgument(line.detectedRegionHandle, "EU");
  line.SetArgument(line.tomepathHandle, "/media/tome");
  line.SetArgument(line.installlocaleHandle, "deDE");
  // Flags need both steps: the field supplies the value, and MarkGiven makes rendering look at it.
  line.values.install = true;
  line.MarkGiven(line.installHandle);
  line.values.torrentinstall = true;
  line.MarkGiven(line.torrentinstallHandle);
  line.MarkGiven(line.diskinstallHandle);  // false: nothing
  // The bootstrapper's own unrecognized arguments: those the desktop
  // application knows are picked up, the rest passes through.
  line.Parse({"--setregion=EU", "--other=1", "--encrypted"});
  // The parsed --setregion and --encrypted are sorted in among the options set by handle, and only
  // --other=1 is left for the end. "--install" comes before "--installlocale" because a name sorts
  // ahead of its own extensions.
  EXPECT_EQ(Render(line), (Args{"--detected-country=DE", "--detected-region=EU", "--encrypted", "--game=crvn",
                                "--install", "--installlocale=deDE", "--setregion=EU", "--tomepath=/media/tome",
                                "--torrentinstall", "--other=1"}));
}

TEST(CommandLineTest, ControlCharacterDetection) {
  // The two bytes of the UTF-8 letter lie above 0x7f and must count as text. Comparing them as
  // signed characters would make them negative and mistake them for control codes.
  EXPECT_FALSE(HasControlCharacters("deDE \xc3\xa4"));
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  EXPECT_TRUE(HasControlCharacters(std::string("a\0b", 3)));
  EXPECT_TRUE(HasControlCharacters("a\nb"));
  EXPECT_TRUE(HasControlCharacters("\x7f"));
}

// GetInstallerArguments reads the values of the same process-wide line that Parse filled. The
// reset also keeps this test's mode from reaching other tests in the process.
TEST(CommandLineTest, ProcessWideCommandLineResets) {
  GetInstallerCommandLine().Parse({"--mode=launcher"});
  EXPECT_EQ(GetInstallerArguments().mode, "launcher");
  ResetInstallerCommandLine();
  EXPECT_EQ(GetInstallerArguments().mode, "");
  EXPECT_TRUE(GetInstallerCommandLine().given.empty());
}

}  // namespace
}  // namespace Bootstrapper
