/*
 * Checks error reporting from the raw table bytes up to the finished text. The helpers decode the
 * registry's tables by hand, so the layout tests don't depend on ErrorTable, the reader that later
 * tests run on the same bytes. Above that, the ErrorMessagesTest fixture goes through
 * ErrorDomains, which picks a text by domain, code and locale and then fills in its placeholders.
 * The resource folder, the Localization locale and the ErrorDomains tables are shared between
 * tests, so a test that changes them has to put them back. The remaining tests cover code
 * formatting, placeholder limits, printed exceptions and the help link, and need no loaded
 * domains.
 */
#include "bootstrapper/ErrorMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "bootstrapper/BundleResources.h"
#include "bootstrapper/ErrorCodes.h"
#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

// The order matters: the layout test compares entry i with directory entry i of each table. The
// tags stand in ascending byte order.
const char* const kTags[16] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                               "koKR", "plPL", "ptBR", "ptPT", "ruRU", "thTH", "zhCN", "zhTW"};

// Walks the registry up to the entry whose domain is null. An unknown domain throws, so a test
// stops there instead of reading through a null table.
const ErrorTableData& Table(const char* domain) {
  for (const ErrorTableData* entry = GetErrorDomainRegistry(); entry->domain; ++entry) {
    if (std::strcmp(entry->domain, domain) == 0) return *entry;
  }
  throw std::runtime_error("no table");
}

// Reads a little-endian value byte by byte, so the address needs no alignment. The top byte is
// cast before the shift because a byte of 0x80 or more, shifted by 24 as an int, would reach the
// sign bit.
uint32_t U32(const uint8_t* at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24); }

// The code count sits at byte 8 and the codes follow from byte 12, four bytes each. The count is
// used without a bounds check, so pass only intact tables.
std::vector<uint32_t> Codes(const ErrorTableData& table) {
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < U32(table.data + 8); ++i) codes.push_back(U32(table.data + 12 + 4 * i));
  return codes;
}

// Keeps duplicates, so a translation that uses a placeholder twice where English has it once
// compares unequal. An opening brace with no closing one after it adds nothing.
std::multiset<std::string> PlaceholdersOf(const std::string& text) {
  std::multiset<std::string> out;
  // The search resumes one character after the brace, not after the closing one, so a brace inside
  // another placeholder is found too.
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    size_t close = text.find('}', open);
    if (close != std::string::npos) out.insert(text.substr(open, close - open + 1));
  }
  return out;
}

// Gives each message test freshly initialised domains in English. Tests that read the registry
// directly use plain TEST, since they need neither the domains nor a locale.
class ErrorMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's tables are the shipped ones.
    const std::string folder = kobtest::MakeTempDir("resources");
    kobtest::WriteFile(folder + "/Strings.bin", kobtest::ReadFile(KOB_STRINGS_BIN));
    SetBundleResourceFolderForTesting(folder);
    // Has to come before Init. Otherwise a locale left behind by an earlier test would decide the
    // language, and the English texts expected below would not match.
    Localization::SetLocale("enUS");
    ErrorDomains::Init();
  }
  void TearDown() override {
    ErrorDomains::Shutdown();
    SetBundleResourceFolderForTesting("");
  }
};

// The number is the code's 32-bit pattern as eight uppercase hex digits: 12 gives 0000000C, 2602
// gives 00000A2A, and -1 gives FFFFFFFF. The stream operators must produce the same text as the
// functions.
TEST(ErrorCodeTextTest, Codes) {
  struct Case {
    bool agent;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {false, 12, "KOBCRVBTS0000000C"},  {false, 13, "KOBCRVBTS0000000D"}, {false, 1000, "KOBCRVBTS000003E8"},
      {true, 2602, "KOBCRVAGT00000A2A"}, {true, 0, "KOBCRVAGT00000000"},   {false, -1, "KOBCRVBTSFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.agent ? GetAgentErrorCodeText(c.code) : GetBootstrapperErrorCodeText(c.code), c.text);
  }
  std::ostringstream out;
  out << BootstrapperErrorCode{12} << " " << AgentErrorCode{2602};
  EXPECT_EQ(out.str(), "KOBCRVBTS0000000C KOBCRVAGT00000A2A");
}

// A full code is 3 + 3 + 3 + 8 = 17 characters, so with the terminator it needs 18 bytes. The '#'
// fill shows whether a refused call has touched the buffer and whether an accepted one writes too
// far.
TEST(ErrorCodeTextTest, BufferSizesAndParts) {
  char buffer[32];
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_FALSE(FormatErrorCode("CRV", "BTS", 12, buffer, 17));
  EXPECT_EQ(buffer[0], '#');  // nothing written
  EXPECT_FALSE(FormatErrorCode("CRV", "BTS", 12, buffer, 0));
  EXPECT_FALSE(FormatErrorCode("CRV", "BTS", 12, nullptr, 18));
  EXPECT_TRUE(FormatErrorCode("CRV", "BTS", 12, buffer, 18));
  EXPECT_STREQ(buffer, "KOBCRVBTS0000000C");
  EXPECT_EQ(buffer[18], '#');  // nothing past the terminator
  EXPECT_TRUE(FormatErrorCode("C", "BT", 1, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "KOB  C BT00000001");  // short parts padded on the left
  // Filled again because the successful calls above left text in the buffer, and the check on its
  // first byte needs a known value.
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_FALSE(FormatErrorCode("CRVX", "BTS", 1, buffer, sizeof(buffer)));
  EXPECT_FALSE(FormatErrorCode("CRV", "BTSX", 1, buffer, sizeof(buffer)));
  EXPECT_EQ(buffer[0], '#');
  // A domain longer than three characters can't be formatted, and this variant reports that with
  // an empty string.
  EXPECT_EQ(FormatDomainErrorCode("LONG", 1), "");
}

// Pins the byte layout: a 12-byte header (domain, locale count, code count), the sorted codes,
// then 16 directory entries of a four-byte tag and a four-byte block offset, then the blocks.
TEST(ErrorTablesTest, LayoutOfTheBuiltTables) {
  const ErrorTableData* registry = GetErrorDomainRegistry();
  EXPECT_STREQ(registry[0].domain, "AGT");
  EXPECT_STREQ(registry[1].domain, "BTS");
  EXPECT_EQ(registry[2].domain, nullptr);
  EXPECT_EQ(registry[2].data, nullptr);
  for (const char* domain : {"AGT", "BTS"}) {
    SCOPED_TRACE(domain);
    const ErrorTableData& table = Table(domain);
    // The domain's three letters and a zero byte fill the first four bytes, so the expected string
    // needs its terminator added explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.data), 4), std::string(domain) + '\0');
    EXPECT_EQ(U32(table.data + 4), 16u);
    std::vector<uint32_t> codes = Codes(table);
    EXPECT_EQ(codes.size(), std::string(domain) == "AGT" ? 93u : 39u);
    // The binary searches in these tests rely on this order.
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    // For BTS with 39 codes this is byte 12 + 156 = 168, and for AGT with 93 codes byte 12 + 372 =
    // 384.
    const uint8_t* directory = table.data + 12 + 4 * codes.size();
    std::map<std::string, uint32_t> blocks;
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(directory + 8 * i), 4), kTags[i]);
      blocks[kTags[i]] = U32(directory + 8 * i + 4);
    }
    // These pairs of locales share one block. That leaves 16 - 2 = 14 distinct offsets, the number
    // checked below.
    EXPECT_EQ(blocks["enGB"], blocks["enUS"]);
    EXPECT_EQ(blocks["ptPT"], blocks["ptBR"]);
    // For BTS this is 168 + 128 = 296, for AGT 384 + 128 = 512.
    EXPECT_EQ(blocks["deDE"], 12 + 4 * codes.size() + 8 * 16);  // the first block follows the directory
    std::set<uint32_t> distinct;
    for (auto& [tag, offset] : blocks) distinct.insert(offset);
    EXPECT_EQ(distinct.size(), 14u);
  }
  std::vector<uint32_t> bts = Codes(Table("BTS"));
  for (uint32_t code :
       {10u, 11u, 12u, 13u, 16u, 35u, 37u, 40u, 41u, 50u, 55u, 70u, 82u, 90u, 94u, 100u, 1001u, 2000u}) {
    EXPECT_TRUE(std::binary_search(bts.begin(), bts.end(), code)) << code;
  }
}

// Ties the code lists in the header to the built tables. For BTS the two must be equal, so a code
// added on one side only, or named twice, fails. For AGT the named codes need only be present in
// the table, and those listed as having no text must be absent from it.
TEST(ErrorTablesTest, NamedCodesAreTheTablesCodes) {
  std::vector<uint32_t> named;
// Applied to each entry of a code list, this collects the values and ignores the names.
#define KOB_VALUE_OF(name, value) named.push_back(value);
  KOB_BOOTSTRAPPER_ERROR_CODES(KOB_VALUE_OF)
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, Codes(Table("BTS")));
  named.clear();
  KOB_AGENT_ERROR_CODES(KOB_VALUE_OF)
  std::vector<uint32_t> agent = Codes(Table("AGT"));
  for (uint32_t code : named) EXPECT_TRUE(std::binary_search(agent.begin(), agent.end(), code)) << code;
  named.clear();
  KOB_AGENT_ERROR_CODES_WITHOUT_TEXT(KOB_VALUE_OF)
  for (uint32_t code : named) EXPECT_FALSE(std::binary_search(agent.begin(), agent.end(), code)) << code;
#undef KOB_VALUE_OF
}

TEST(ErrorTablesTest, EveryLocaleHasEveryMessageWithItsPlaceholders) {
  for (const char* domain : {"AGT", "BTS"}) {
    const ErrorTableData& data = Table(domain);
    ErrorTable table(data.data, data.size);
    for (uint32_t code : Codes(data)) {
      const char* english = table.GetString(code, "enUS");
      // An assertion rather than an expectation, because the loop below builds a string from this
      // pointer.
      ASSERT_NE(english, nullptr) << domain << " " << code;
      for (const char* tag : kTags) {
        SCOPED_TRACE(std::string(domain) + " " + std::to_string(code) + " " + tag);
        const char* text = table.GetString(code, tag);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
        // A placeholder that is misspelt or dropped in translation would never be filled in, so
        // names and number of uses must match the English text. Their order may differ between
        // languages.
        EXPECT_EQ(PlaceholdersOf(text), PlaceholdersOf(english));
      }
    }
  }
}

TEST(ErrorTablesTest, LocalesAreTranslated) {
  for (const char* domain : {"AGT", "BTS"}) {
    const ErrorTableData& data = Table(domain);
    ErrorTable table(data.data, data.size);
    std::vector<uint32_t> codes = Codes(data);
    for (const char* tag : kTags) {
      // enUS is the text compared against, and enGB shares its block, so for both every message
      // would count as untranslated.
      if (std::strcmp(tag, "enUS") == 0 || std::strcmp(tag, "enGB") == 0) continue;
      SCOPED_TRACE(std::string(domain) + " " + tag);
      size_t same = 0;
      for (uint32_t code : codes) {
        if (code == 2501) continue;  // the table's own placeholder text
        if (std::strcmp(table.GetString(code, tag), table.GetString(code, "enUS")) == 0) ++same;
      }
      EXPECT_EQ(same, 0u);
    }
  }
}

// SetLocale changes the locale used by the one-argument GetString, while the two-argument form
// names its own and leaves the selection alone. A failed SetLocale keeps the previous choice.
TEST(ErrorTablesTest, LocaleSelection) {
  const ErrorTableData& data = Table("BTS");
  ErrorTable table(data.data, data.size);
  const std::string english = table.GetString(12);
  EXPECT_FALSE(table.SetLocale("en"));  // a two-letter tag matches nothing
  EXPECT_FALSE(table.SetLocale("xxXX"));
  EXPECT_EQ(table.GetString(12), english);     // unchanged
  EXPECT_TRUE(table.SetLocale("deDE_extra"));  // the first four letters decide
  EXPECT_NE(table.GetString(12), english);
  EXPECT_FALSE(table.SetLocale("DEDE"));  // byte comparison
  EXPECT_TRUE(table.SetLocale("ptPT"));
  // ptPT was selected just above, and it reads the same block as ptBR.
  EXPECT_STREQ(table.GetString(12), table.GetString(12, "ptBR"));
  EXPECT_STREQ(table.GetString(12, "enGB"), english.c_str());
  EXPECT_EQ(table.GetString(12, "xxXX"), nullptr);
  EXPECT_EQ(table.GetString(999), nullptr);
  // The very same pointer comes back, so the table's bytes have to outlive the ErrorTable.
  EXPECT_EQ(table.GetTable(), data.data);
}

TEST(ErrorTablesTest, CorruptTablesReadNothingOutside) {
  const ErrorTableData& data = Table("BTS");
  std::vector<uint8_t> copy(data.data, data.data + data.size);
  // The lengths cut a BTS table in different regions: 0, 3 and 11 inside the header, 12 right
  // after it, 40 among the codes, 200 in the directory that runs from 168 to 296. The last one
  // loses a single byte.
  for (size_t length : {size_t(0), size_t(3), size_t(11), size_t(12), size_t(40), size_t(200), size_t(400), size_t(700),
                        data.size / 2, data.size - 1}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> truncated(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(length));
    ErrorTable table(truncated.data(), truncated.size());
    // The codes come from the intact table, because the truncated one may no longer hold its own
    // list.
    for (uint32_t code : Codes(data)) {
      const char* text = table.GetString(code);
      // A null result is fine, as the text may have been cut off. A pointer that does come back
      // must start inside the shortened copy.
      if (text) {
        EXPECT_LT(reinterpret_cast<const uint8_t*>(text), truncated.data() + truncated.size());
      }
    }
  }
  std::vector<uint8_t> bad = copy;
  // The count's two low bytes become 0xff, which turns 39 into 65535.
  bad[8] = 0xff;  // a code count far beyond the table
  bad[9] = 0xff;
  ErrorTable huge(bad.data(), bad.size());
  EXPECT_EQ(huge.GetString(12), nullptr);
  bad = copy;
  // Byte 168, where the directory starts after the 39 BTS codes.
  const size_t directory = 12 + 4 * 39;
  // Within an 8-byte entry the offset starts at byte 4, and its byte 3 is the most significant.
  // Each offset thus becomes at least 0x7f000000.
  for (int i = 0; i < 16; ++i) bad[directory + 8 * i + 4 + 3] = 0x7f;  // every block offset outside
  ErrorTable outside(bad.data(), bad.size());
  EXPECT_EQ(outside.GetString(12), nullptr);
}

TEST_F(ErrorMessagesTest, BootstrapperMessages) {
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {{"space", FormatSpaceNeeded(57400000)}}),
            "Your hard drive is full! Please clear 57.4 MB of space and try again.");
  // A megabyte is 1,000,000 bytes here, and the value is rounded up to the next tenth so the user
  // isn't told to free too little: 100001 bytes is just over 0.1 MB and shows as 0.2 MB. Zero
  // stays 0.0.
  for (const auto& [bytes, text] : std::vector<std::pair<uint64_t, std::string>>{
           {1, "0.1 MB"}, {100000, "0.1 MB"}, {100001, "0.2 MB"}, {99999999, "100.0 MB"}, {0, "0.0 MB"}})
    EXPECT_EQ(FormatSpaceNeeded(bytes), text) << bytes;
  EXPECT_EQ(
      GetBootstrapperErrorMessage(13, {{"filename", "/tmp/a"}}),
      "We're trying to patch a file that is currently in use (\"/tmp/a\"). Please try closing the program and try "
      "again. If you see this error again, you may need to reinstall Corvane.");
  // A detail the caller leaves out keeps its placeholder in the text instead of becoming blank.
  EXPECT_NE(GetBootstrapperErrorMessage(13, {}).find("(\"{filename}\")"), std::string::npos);
  EXPECT_EQ(GetBootstrapperErrorMessage(1001, {{"error_code", "7"}}),
            "Whoops! Looks like something broke. Error Code: 7");
  EXPECT_EQ(GetBootstrapperErrorMessage(2000, {{"message", "disk on fire"}}),
            "Whoops! Looks like something broke. disk on fire");
  EXPECT_EQ(GetBootstrapperErrorMessage(999, {}), "");  // not in the table
}

TEST_F(ErrorMessagesTest, AgentMessages) {
  EXPECT_EQ(GetAgentErrorMessage(2602, {{"filename", "Game"}}),
            "We're trying to patch \"Game\" but it's running so we can't.  Please close it and try again.");
  // The caller's error_code of 1 is not shown: the generic text carries the code that was asked
  // for, in decimal. A negative code goes the same way.
  EXPECT_EQ(GetAgentErrorMessage(2600, {{"error_code", "1"}, {"filename", "x"}}),
            "Whoops! Looks like something broke. Error Code: 2600");
  EXPECT_EQ(GetAgentErrorMessage(-5, {}), "Whoops! Looks like something broke. Error Code: -5");
  EXPECT_EQ(GetAgentErrorMessage(2501, {}), "(enUS) PH AGT_ERROR_PID_NOT_FOUND (2501)");
  std::string specs = GetAgentErrorMessage(2511, {{"game_name", "KQ2"}, {"current_spec", "9"}, {"min_spec", "10"}});
  EXPECT_EQ(specs,
            "We can't install KQ2 because your operating system doesn't meet the minimum specs to run it."
            "\\n\\nYour OS: 9\\nMinimum: 10");  // backslash-n pairs, shown as they are
  // Different codes can carry the same text. Had both fallen back to the generic one, the numbers
  // in them would differ.
  EXPECT_EQ(GetAgentErrorMessage(2100, {}), GetAgentErrorMessage(3000, {}));
}

// Guards against a constant whose name is attached to the wrong number. No details are passed, so
// placeholders such as {space} stay visible in the expected texts.
TEST_F(ErrorMessagesTest, NamesReadTheirTexts) {
  struct Case {
    bool agent;
    int32_t code;
    const char* text;  // the English text (a code without one: the unknown Agent code's)
  };
  const Case cases[] = {
      {false, Errors::kDiskFull, "Your hard drive is full! Please clear {space} of space and try again."},
      {false, Errors::kPatchServiceUnreachable,
       "We can't connect you to the Corvane patch service. Please check your internet connection and try again."},
      {false, Errors::kExtractReadEntry, "Something went wrong while trying to open an archive. Please try again."},
      {false, Errors::kExtractListEntries,
       "Something went wrong while trying to extract from an archive. Please try again."},
      {false, Errors::kAgentNothingExtracted,
       "Something went wrong while trying to install. Please try again. If this error happens again, please download "
       "a new installer for what you're trying to install and try again."},
      {false, Errors::kInstallFailedReinstall,
       "Something went wrong while trying to install. Please try again. If this error happens again, please reinstall "
       "Corvane."},
      {false, Errors::kDesktopAppBusy,
       "We're trying to launch Corvane, but it's busy. Try again in a few moments. If it happens again, please try "
       "restarting your computer."},
      {false, Errors::kUnknownAgentError, "Whoops! Looks like something broke. Error Code: {error_code}"},
      {true, AgentErrors::kNotEnoughSpace,
       "Your hard drive is full! Please clear some space or select a different hard drive."},
      {true, AgentErrors::kFolderNameTooLong, "Please install to a path with a shorter name."},
      {true, AgentErrors::kConflictingActions,
       "Two conflicting actions happened at the same time. Please wait a few minutes and try again."},
      {true, AgentErrors::kInstallContextOpen, "Whoops! Looks like something broke. Error Code: 2600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.agent ? GetAgentErrorMessage(c.code, {}) : GetBootstrapperErrorMessage(c.code, {}), c.text);
  }
}

TEST_F(ErrorMessagesTest, DomainsFollowTheLocale) {
  const std::string english = GetBootstrapperErrorMessage(12, {});
  ErrorDomains::SetLocale("ptBR");
  const std::string brazilian = GetBootstrapperErrorMessage(12, {});
  EXPECT_NE(brazilian, english);
  ErrorDomains::SetLocale("ptPT");
  // Portuguese for Portugal shares the Brazilian block, so the text doesn't change.
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), brazilian);
  ErrorDomains::SetLocale("xxXX");  // lacking: the previous locale stays
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), brazilian);
  ErrorDomains::SetLocale("enGB");
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), english);

  // Init takes the localization's current locale.
  ErrorDomains::Shutdown();
  Localization::SetLocale("frFR");
  ErrorDomains::Init();
  EXPECT_NE(GetAgentErrorMessage(701, {}), "You have to agree first!");
  // TearDown does not reset the Localization locale, so it is put back here for whatever test runs
  // next.
  Localization::SetLocale("enUS");
}

// Messages need the loaded domains, and even the generic Agent text is gone without them. Code
// texts are built from the number alone, so they can still be reported after Shutdown.
TEST_F(ErrorMessagesTest, ShutdownEmptiesMessagesButNotCodes) {
  ErrorDomains::Shutdown();
  EXPECT_EQ(ErrorDomains::Find("BTS"), nullptr);
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "");
  EXPECT_EQ(GetAgentErrorMessage(2600, {}), "");
  EXPECT_EQ(GetBootstrapperErrorCodeText(12), "KOBCRVBTS0000000C");
  ErrorDomains::Init();
  EXPECT_NE(ErrorDomains::Find("AGT"), nullptr);
}

TEST(PlaceholderTest, Table) {
  struct Case {
    const char* name;
    std::string message;
    ErrorDetails details;
    std::string expected;
  };
  // Details are applied one name at a time in sorted order. In "later name expands", a turns {a}
  // into {b}, and b then turns that into B. In "earlier name does not", a is already done when b
  // inserts {a}, so it stays. Text inserted for a name isn't searched again for that same name.
  // The suffixes :bytes and :bps are dropped and the value goes in as given.
  const Case cases[] = {
      {"plain", "File {file} failed", {{"file", "/a"}}, "File /a failed"},
      {"every hit", "{a}{a} {a}", {{"a", "x"}}, "xx x"},
      {"bytes suffix", "Need {size:bytes} now", {{"size", "1024"}}, "Need 1024 now"},
      {"bps suffix", "At {rate:bps}", {{"rate", "99"}}, "At 99"},
      {"other suffix stays", "At {rate:kbps} {rate}", {{"rate", "99"}}, "At {rate:kbps} 99"},
      {"unknown name stays", "Hi {who} {file}", {{"file", "f"}}, "Hi {who} f"},
      {"prefix of a longer name", "{filename} {file}", {{"file", "F"}}, "{filename} F"},
      {"own placeholder once", "<{a}>", {{"a", "{a}{a}"}}, "<{a}{a}>"},
      {"later name expands", "{a}", {{"a", "{b}"}, {"b", "B"}}, "B"},
      {"earlier name does not", "{b}", {{"a", "A"}, {"b", "{a}"}}, "{a}"},
      {"hit at the end", "tail {a", {{"a", "x"}}, "tail {a"},
      {"brace without name", "{} {", {{"a", "x"}}, "{} {"},
      {"empty value", "[{a}]", {{"a", ""}}, "[]"},
      {"no details", "{a}", {}, "{a}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = c.message;
    // The result is true even when nothing was replaced.
    EXPECT_TRUE(ReplacePlaceholders(message, c.details));
    EXPECT_EQ(message, c.expected);
  }
}

TEST(PlaceholderTest, DepthIsLimited) {
  // Each name's value holds two placeholders of the next name: without a
  // limit the text would double with every name.
  ErrorDetails details;
  // The value of a is {b}{b}, and so on up to z, which ends the chain with a plain Z. Fully
  // expanded, the 25 doublings would give 2^25 = 33,554,432 letters.
  for (char name = 'a'; name <= 'z'; ++name) {
    std::string next(1, static_cast<char>(name + 1));
    details[std::string(1, name)] = name == 'z' ? "Z" : "{" + next + "}{" + next + "}";
  }
  std::string message = "{a}";
  // Reaching the limit doesn't count as failure: the call still returns true and leaves the deeper
  // placeholders as they are.
  EXPECT_TRUE(ReplacePlaceholders(message, details));
  // a -> 2 b -> 4 c -> 8 d -> 16 e; the e placeholders lie
  // kMaxPlaceholderDepth substitutions deep and stay.
  std::string expected;
  for (int i = 0; i < (1 << kMaxPlaceholderDepth); ++i)
    expected += "{" + std::string(1, static_cast<char>('a' + kMaxPlaceholderDepth)) + "}";
  EXPECT_EQ(message, expected);
}

TEST(PlaceholderTest, LengthIsLimited) {
  // Two copies stay at least 16 characters below the limit, while a third would pass it.
  std::string big(kMaxMessageLength / 2 - 8, 'x');
  std::string message = "{a}{a}{a}";
  EXPECT_TRUE(ReplacePlaceholders(message, {{"a", big}}));
  // Replacement runs from the left, and the value that no longer fits is left out whole, not cut,
  // so its placeholder remains.
  EXPECT_EQ(message, big + big + "{a}");
  EXPECT_LE(message.size(), kMaxMessageLength + 3);
}

// All three objects have the same C++ type, yet the one with an Agent code prints as
// AgentException with the AGT domain. Details print sorted by name, so a comes before filename
// although it was given second.
TEST(ErrorPrintTest, PrintedForms) {
  struct Case {
    BootstrapperException e;
    const char* expected;
  };
  BootstrapperException file(13, {{"filename", "/tmp/a"}});
  BootstrapperException marker(1000, {});
  BootstrapperException agent(AgentErrors::kFileInUse, {{"filename", "x"}, {"a", "1"}});
  const Case cases[] = {
      {file, "BootstrapperException(code=KOBCRVBTS0000000D, details={filename=/tmp/a})"},
      {marker, "BootstrapperException(code=KOBCRVBTS000003E8, details={})"},
      {agent, "AgentException(code=KOBCRVAGT00000A2A, details={a=1,filename=x})"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << c.e;
    EXPECT_EQ(out.str(), c.expected);
  }
}

// The link is the redirect address from Settings.json followed by the locale and the full code
// text. The resource folder must be set before the call, and since this test has no fixture it
// resets the folder itself.
TEST(ErrorUrlTest, HelpLinkUsesTheRedirectSetting) {
  std::string folder = kobtest::MakeTempDir("settings");
  kobtest::WriteFile(folder + "/Settings.json",
                     R"({"BaseSetupName": "S", "ProductUid": "p", "SetupProductCode": "s", "ClientProductCode": "c",
                         "RedirectServiceUrl": "http://127.0.0.1:4567"})");
  SetBundleResourceFolderForTesting(folder);
  EXPECT_EQ(MakeErrorUrl("enUS", "KOBCRVBTS0000000C"), "http://127.0.0.1:4567/App/enUS/setup/error/KOBCRVBTS0000000C");
  SetBundleResourceFolderForTesting("");
}

}  // namespace
}  // namespace Bootstrapper
