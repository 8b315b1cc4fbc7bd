// The property-list reader and writer: which documents read, how values read
// as booleans and numbers, which texts are written (and read back unchanged)
// and which are refused.

#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testsupport/TestSupport.h"

namespace {

using Kobrinth::Platform::PropertyList;
using Kobrinth::Platform::PropertyListBoolValue;
using Kobrinth::Platform::ReadPropertyListStrings;
using Kobrinth::Platform::StringDictionary;
using Kobrinth::Platform::WritePropertyListStrings;

// Entries go in as raw markup between the dictionary's tags, so a test can place broken or unusual
// elements there.
std::string Document(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
         "</dict>\n</plist>\n";
}

// Neither part is escaped: the value is a whole element such as "<true/>", and a key with markup
// characters would have to come already escaped.
std::string Entry(const std::string& key, const std::string& value) {
  return "\t<key>" + key + "</key>\n\t" + value + "\n";
}

// A value reads as true, as false, or as no boolean at all, and only the last kind hands the
// caller's fallback back. An unrecognised string such as "x" is still false, not the fallback.
TEST(PropertyList, BooleansInEveryForm) {
  enum Reading { kFalse, kTrue, kOtherwise };
  struct Case {
    const char* value;
    Reading reading;
  };
  // Numeric strings may have leading blanks, a sign and zeros: " +007" is true because a 7 follows
  // the zeros, while "000" is false. For integers 0x10 is hexadecimal, 16, and so true.
  const Case cases[] = {
      {"<true/>", kTrue},
      {"<false/>", kFalse},
      {"<true></true>", kTrue},
      {"<integer>0</integer>", kFalse},
      {"<integer>7</integer>", kTrue},
      {"<integer>-1</integer>", kTrue},
      {"<integer> 0 </integer>", kFalse},
      {"<integer>0x10</integer>", kTrue},
      {"<real>0.0</real>", kFalse},
      {"<real>0.5</real>", kTrue},
      {"<real>-2e-3</real>", kTrue},
      {"<string>YES</string>", kTrue},
      {"<string>yes</string>", kTrue},
      {"<string>NO</string>", kFalse},
      {"<string>true</string>", kTrue},
      {"<string>TRUE</string>", kTrue},
      {"<string>false</string>", kFalse},
      {"<string>0</string>", kFalse},
      {"<string>1</string>", kTrue},
      {"<string>9</string>", kTrue},
      {"<string> +007</string>", kTrue},
      {"<string>\t-0001</string>", kTrue},
      {"<string>000</string>", kFalse},
      {"<string>x</string>", kFalse},
      {"<string></string>", kFalse},
      {"<string/>", kFalse},
      {"<date>2020-01-01T00:00:00Z</date>", kOtherwise},
      {"<data>AQI=</data>", kOtherwise},
      {"<array><true/></array>", kOtherwise},
      {"<dict><key>Flag</key><true/></dict>", kOtherwise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PropertyList plist;
    // The entry "Other" stands first and is false, so a look-up that took the first value instead
    // of the matching key would fail the true cases.
    ASSERT_TRUE(plist.Parse(Document(Entry("Other", "<false/>") + Entry("Flag", c.value))));
    // Asking with both fallbacks tells a value really read from one that merely equals the
    // fallback.
    for (const bool otherwise : {false, true}) {
      const bool expected = c.reading == kOtherwise ? otherwise : c.reading == kTrue;
      EXPECT_EQ(plist.GetBool("Flag", otherwise), expected) << otherwise;
    }
  }
  // A missing key, and a key that only a nested dictionary holds, give the
  // fallback.
  PropertyList plist;
  // The nested Flag is true, so a search that went down into inner dictionaries would return true
  // for the first call below, where false is expected.
  ASSERT_TRUE(plist.Parse(Document(Entry("Inner", "<dict><key>Flag</key><true/></dict>"))));
  EXPECT_FALSE(plist.GetBool("Flag", false));
  EXPECT_TRUE(plist.GetBool("Flag", true));
}

// A user's locale with a decimal comma does not change how a number reads.
TEST(PropertyList, NumbersReadTheSameUnderADecimalCommaLocale) {
  // newlocale gives null when a locale is not installed, so a second one is tried before the test
  // is skipped.
  locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (!comma) comma = newlocale(LC_ALL_MASK, "fr_FR.UTF-8", static_cast<locale_t>(nullptr));
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
  // uselocale changes the calling thread only, so other threads keep their locale. The previous
  // one must be back in place before comma is freed, because a locale in use must not be freed.
  locale_t previous = uselocale(comma);
  // A number parser that obeyed this locale would stop at the dot, read 0 and answer false. Each
  // fallback is the opposite of the expected answer, so falling back would fail as well.
  EXPECT_TRUE(PropertyListBoolValue("real", "0.5", false));
  EXPECT_FALSE(PropertyListBoolValue("real", "0.0", true));
  uselocale(previous);
  freelocale(comma);
}

TEST(PropertyList, IntegersInEveryForm) {
  struct Case {
    const char* value;
    bool ok;
    int64_t number;
  };
  // A leading zero does not mean octal, so 010 is 10, while 0x1F is 31. Both ends of the 64-bit
  // range read; one past the upper end is refused rather than wrapped or clamped. Only an integer
  // element counts, so a real or a string holding 3 gives nothing.
  const Case cases[] = {
      {"<integer>66051</integer>", true, 66051},
      {"<integer> 42\n</integer>", true, 42},
      {"<integer>+3</integer>", true, 3},
      {"<integer>-5</integer>", true, -5},
      {"<integer>0x1F</integer>", true, 31},
      {"<integer>010</integer>", true, 10},
      {"<integer>9223372036854775807</integer>", true, INT64_MAX},
      {"<integer>-9223372036854775808</integer>", true, INT64_MIN},
      {"<integer>9223372036854775808</integer>", false, 0},
      {"<integer>99999999999999999999999</integer>", false, 0},
      {"<integer>12abc</integer>", false, 0},
      {"<integer>0x</integer>", false, 0},
      {"<integer></integer>", false, 0},
      {"<integer>1.5</integer>", false, 0},
      {"<real>3</real>", false, 0},
      {"<string>3</string>", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PropertyList plist;
    ASSERT_TRUE(plist.Parse(Document(Entry("N", c.value))));
    // -77 is no expected number, so it shows that a refused value leaves the caller's variable
    // untouched.
    int64_t number = -77;
    EXPECT_EQ(plist.GetInteger("N", number), c.ok);
    EXPECT_EQ(number, c.ok ? c.number : -77);
  }
}

TEST(PropertyList, WhichDocumentsRead) {
  struct Case {
    const char* name;
    std::string document;
    bool reads;
  };
  // A readable document is a plist root holding exactly one dictionary in which keys and values
  // alternate, starting with a key. Comments and processing instructions may stand between them.
  // An entity that is not defined in the document itself refuses the whole text, even when an
  // external document type is named that might define it.
  const Case cases[] = {
      {"the usual form", Document(Entry("A", "<string>1</string>")), true},
      {"no declaration", "<plist><dict><key>A</key><string>1</string></dict></plist>", true},
      {"empty dictionary", "<plist><dict/></plist>", true},
      {"the document type of the system's lists",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict/></plist>",
       true},
      {"comments and processing instructions", "<plist><!-- c --><dict><?pi x?><key>A</key><true/></dict></plist>",
       true},
      {"empty", "", false},
      {"only blanks", "  \n", false},
      {"not well-formed", "<plist><dict><key>A</key><string>1</dict></plist>", false},
      {"cut short", "<plist><dict><key>A</key><false/>", false},
      {"a root other than plist", "<html><dict><key>A</key><false/></dict></html>", false},
      {"a bare dictionary", "<dict><key>A</key><false/></dict>", false},
      {"no dictionary", "<plist><array/></plist>", false},
      {"two dictionaries", "<plist><dict/><dict/></plist>", false},
      {"a value without a key", "<plist><dict><string>1</string></dict></plist>", false},
      {"a key without a value", "<plist><dict><key>A</key></dict></plist>", false},
      {"two keys in a row", "<plist><dict><key>A</key><key>B</key><true/></dict></plist>", false},
      {"an entity of an external DTD",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"x.dtd\">\n"
       "<plist><dict><key>A</key><string>&mine;</string></dict></plist>",
       false},
      {"an undefined entity", "<plist><dict><key>A</key><string>&mine;</string></dict></plist>", false},
      {"a control character", "<plist><dict><key>A</key><string>&#1;</string></dict></plist>", false},
      {"invalid UTF-8", "<plist><dict><key>A</key><string>\xff</string></dict></plist>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyList plist;
    // Each document is parsed over one already loaded, so the test sees whether a refusal leaves
    // the earlier entries in place.
    ASSERT_TRUE(plist.Parse("<plist><dict><key>old</key><string>kept</string></dict></plist>"));
    EXPECT_EQ(plist.Parse(c.document), c.reads);
    if (!c.reads) {
      EXPECT_TRUE(plist.Has("old"));  // a refused document changes nothing
    }
  }
}

TEST(PropertyList, TextsDecodeAndALaterDuplicateKeyWins) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;
  };
  // XML turns a literal carriage return, alone or before a line feed, into one line feed, but a
  // reference such as &#13; keeps it. The reference &#xE9; becomes the two UTF-8 bytes C3 A9.
  // Blanks inside a string belong to the text and are not trimmed.
  const Case cases[] = {
      {"markup entities", "<string>&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;</string>", "<a> & \"b\" 'c'"},
      {"character references", "<string>&#65;&#x42;&#13;&#xE9;</string>", "AB\r\xc3\xa9"},
      {"a literal carriage return reads as a line feed", "<string>a\r\nb\rc</string>", "a\nb\nc"},
      {"character data section", "<string><![CDATA[<&>]]></string>", "<&>"},
      {"blanks kept", "<string>  x\t</string>", "  x\t"},
      {"empty element", "<string/>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyList plist;
    ASSERT_TRUE(plist.Parse(Document(Entry("A", c.value))));
    // "unset" makes sure that an empty element really stores an empty text.
    std::string text = "unset";
    EXPECT_TRUE(plist.GetString("A", text));
    EXPECT_EQ(text, c.text);
  }
  PropertyList plist;
  // B stands between the two entries for A, so the later value must win even when the duplicates
  // are not neighbours.
  ASSERT_TRUE(plist.Parse(
      Document(Entry("A", "<string>first</string>") + Entry("B", "<true/>") + Entry("A", "<string>second</string>"))));
  std::string text;
  EXPECT_TRUE(plist.GetString("A", text));
  EXPECT_EQ(text, "second");
  EXPECT_FALSE(plist.GetString("B", text));  // not a text
  EXPECT_TRUE(plist.Has("B"));
  // Strings() gives the text entries only: B is present in the list but is left out here because
  // it is a boolean.
  EXPECT_EQ(plist.Strings(), (StringDictionary{{"A", "second"}}));
}

// Every text XML can carry is written so that it reads back unchanged, as a
// key and as a value; what it cannot carry is refused, never written.
TEST(PropertyList, WrittenTextsReadBackOrAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool writable;
  };
  // Refused are control characters other than tab, line feed and carriage return, malformed UTF-8,
  // surrogates, U+FFFE, U+FFFF and values past U+10FFFF. The bytes F4 8F BF BD are U+10FFFD, still
  // inside the range, while F4 90 80 80 is the first value beyond it. C0 AF and E0 80 AF spell a
  // slash in more bytes than needed, which UTF-8 forbids.
  const Case cases[] = {
      {"carriage return", "\r", true},
      {"carriage return and line feed", "a\r\nb", true},
      {"tab and line feed", "tab\there\n", true},
      {"markup characters", "<&>\"']]>", true},
      {"delete", "\x7f", true},
      {"UTF-8 of every length", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd", true},
      {"empty", "", true},
      {"control character", "\x01", false},
      {"escape", "a\x1b[0m", false},
      {"nul", std::string("nul\0", 4), false},
      {"cut sequence", "\xc3", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"U+FFFE", "\xef\xbf\xbe", false},
      {"U+FFFF", "\xef\xbf\xbf", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"not UTF-8", "\xff", false},
      {"a lone continuation byte", "\x80", false},
  };
  const std::string dir = kobtest::MakeTempDir("plistwrite");
  // The counter gives each pass its own file names, so a file written for an earlier text cannot
  // satisfy the check that a refused one left nothing behind.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys and values are both written as element text, so each case runs once in either place,
    // with a harmless partner in the other.
    for (const bool asKey : {false, true}) {
      SCOPED_TRACE(asKey ? "as key" : "as value");
      const std::string key = asKey ? c.text : "k";
      const std::string value = asKey ? "v" : c.text;
      PropertyList plist;
      ASSERT_TRUE(plist.Parse(Document(Entry("old", "<integer>1</integer>"))));
      // SetString reports nothing here; an unwritable text shows itself only when the list is
      // serialized or saved, so callers have to check those results.
      plist.SetString(key, value);
      std::string document, error;
      EXPECT_EQ(plist.Serialize(document, &error), c.writable);
      // The error text is filled exactly when writing fails, so an empty one goes with success.
      EXPECT_EQ(error.empty(), c.writable);
      // The file keeps its old contents when the text is refused.
      const std::string path = dir + "/p" + std::to_string(n++) + ".plist";
      kobtest::WriteFile(path, Document(Entry("old", "<integer>1</integer>")));
      PropertyList loaded;
      ASSERT_EQ(loaded.Load(path), PropertyList::LoadResult::kLoaded);
      loaded.SetString(key, value);
      // Save goes over an existing file, so a refusal has to come before that file is changed; its
      // old contents are compared below.
      EXPECT_EQ(loaded.Save(path), c.writable);
      std::string error2;
      // n has already moved on, so p0 goes with s1; the differing first letters keep the two names
      // apart.
      const std::string other = dir + "/s" + std::to_string(n) + ".plist";
      EXPECT_EQ(WritePropertyListStrings(other, {{key, value}}, &error2), c.writable);
      EXPECT_EQ(error2.empty(), c.writable);
      if (!c.writable) {
        EXPECT_EQ(kobtest::ReadFile(path), Document(Entry("old", "<integer>1</integer>")));
        // No file existed at this path, and a refused write must not leave an empty or partial
        // one.
        EXPECT_NE(::access(other.c_str(), F_OK), 0);
        continue;
      }
      // Written literally, a carriage return would come back as a line feed, so the writer has to
      // use the numeric reference.
      if (c.text.find('\r') != std::string::npos) {
        EXPECT_NE(document.find("&#13;"), std::string::npos);
      }
      // The three ways of writing, to a string, over a loaded file and as a new file of strings,
      // must all read back to the same text.
      for (const std::string& written : {document, kobtest::ReadFile(path), kobtest::ReadFile(other)}) {
        PropertyList back;
        ASSERT_TRUE(back.Parse(written)) << written;
        std::string text;
        EXPECT_TRUE(back.GetString(key, text));
        EXPECT_EQ(text, value);
      }
      StringDictionary strings;
      ASSERT_TRUE(ReadPropertyListStrings(other, strings));
      // The whole dictionary is compared, so an extra or altered entry fails as well as a missing
      // one.
      EXPECT_EQ(strings, (StringDictionary{{key, value}}));
    }
  }
}

// Values of other kinds are written back as they were, and the rewritten
// document reads to the same entries and writes the same text again.
TEST(PropertyList, OtherKindsAreKeptAsWritten) {
  // The nested dictionary holds an escaped ampersand and the data element has line breaks and
  // tabs, so decoding without escaping again, or tidying blanks, would change the text.
  const std::string kept = Entry("N", "<integer>42</integer>") +
                           Entry("W", "<dict><key>x</key><real>1.5</real><key>s</key><string>a&amp;b</string></dict>") +
                           Entry("F", "<array><true/><false/></array>") + Entry("D", "<data>\n\tAQI=\n\t</data>");
  PropertyList plist;
  ASSERT_TRUE(plist.Parse(Document(kept + Entry("T", "<string>&lt;me&gt;</string>"))));
  // Adding an entry makes this a changed list, and the others must still come out as they went in.
  // The "\r" has to appear as &#13; below.
  plist.SetString("New", "x\r");
  std::string first;
  ASSERT_TRUE(plist.Serialize(first));
  for (const char* raw :
       {"<integer>42</integer>", "<dict><key>x</key><real>1.5</real><key>s</key><string>a&amp;b</string></dict>",
        "<array><true/><false/></array>", "<data>\n\tAQI=\n\t</data>", "<string>&lt;me&gt;</string>",
        "<string>x&#13;</string>"})
    EXPECT_NE(first.find(raw), std::string::npos) << raw << "\n" << first;
  PropertyList back;
  ASSERT_TRUE(back.Parse(first));
  std::string second;
  ASSERT_TRUE(back.Serialize(second));
  // A second pass must give identical text. Escaping something twice, such as &amp; into
  // &amp;amp;, or changing the order of entries would show here as a difference.
  EXPECT_EQ(second, first);
  int64_t n = 0;
  EXPECT_TRUE(back.GetInteger("N", n));
  EXPECT_EQ(n, 42);
}

TEST(PropertyList, FilesThatAreNotReadAsOwnPreferences) {
  const std::string dir = kobtest::MakeTempDir("plistload");
  const std::string good = dir + "/good.plist";
  kobtest::WriteFile(good, Document(Entry("A", "<string>1</string>")));
  const std::string link = dir + "/link.plist";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir + "/fifo.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir + "/big.plist";
  // 16 << 20 is 16777216, so the text alone is one byte more than 16 MiB, before any markup. The
  // document is otherwise well-formed, which leaves its size as the reason for the refusal.
  kobtest::WriteFile(big, Document(Entry("A", "<string>" + std::string((16u << 20) + 1, 'x') + "</string>")));
  // The two columns differ only for the link: Load refuses it unless its second argument allows
  // following. A missing file has its own result, while anything present but unusable counts as
  // malformed.
  struct Case {
    const char* name;
    std::string path;
    PropertyList::LoadResult own;       // Load without following links
    PropertyList::LoadResult followed;  // Load following links
  };
  using R = PropertyList::LoadResult;
  const Case cases[] = {
      {"a property list", good, R::kLoaded, R::kLoaded},
      {"missing", dir + "/none.plist", R::kMissing, R::kMissing},
      {"a link", link, R::kMalformed, R::kLoaded},
      {"a pipe (never blocks)", fifo, R::kMalformed, R::kMalformed},
      {"a folder", dir, R::kMalformed, R::kMalformed},
      {"larger than any list of ours", big, R::kMalformed, R::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyList plist;
    EXPECT_EQ(plist.Load(c.path), c.own);
    EXPECT_EQ(plist.Load(c.path, true), c.followed);
    StringDictionary strings{{"old", "kept"}};
    // ReadPropertyListStrings has no choice about links and follows them, so it is compared with
    // the second column. It folds missing and malformed into one false.
    EXPECT_EQ(ReadPropertyListStrings(c.path, strings), c.followed == R::kLoaded);
    // On success the entry A must be there; on failure the caller's earlier entry "old" must have
    // survived.
    EXPECT_EQ(strings.count(c.followed == R::kLoaded ? "A" : "old"), 1u);
  }
  // A link is never replaced by a save.
  PropertyList plist;
  // The list is loaded from the link's target and changed, so there is valid content to save and
  // the refusal below is due to the path alone.
  ASSERT_EQ(plist.Load(good), R::kLoaded);
  plist.SetString("B", "2");
  EXPECT_FALSE(plist.Save(link));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file whether or not
  // the link was still there.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
