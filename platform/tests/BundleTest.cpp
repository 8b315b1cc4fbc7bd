// Property lists and bundle layout.

#include "platform/Bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testsupport/TestSupport.h"

using namespace Kobrinth::Platform;

// Only strings directly in the top dictionary count. In the first case the nested "A" must not
// replace the outer "1 & 2", the array and the flag leave no entry, and the empty "B" is present
// as an empty string.
TEST(PropertyList, TopLevelStringsOnly) {
  std::string dir = kobtest::MakeTempDir("plist");
  struct Case {
    const char* name;
    std::string xml;
    bool ok;
    StringDictionary expect;
  };
  const Case cases[] = {
      {"strings, nested values skipped",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key><string>1 &amp; 2</string>"
       "<key>Nested</key><dict><key>A</key><string>inner</string></dict>"
       "<key>List</key><array><string>x</string></array><key>Flag</key><true/>"
       "<key>B</key><string></string></dict></plist>",
       true,
       {{"A", "1 & 2"}, {"B", ""}}},
      {"empty dictionary", "<plist><dict/></plist>", true, {}},
      {"not well-formed", "<plist><dict><key>A</key><string>1</dict></plist>", false, {}},
      {"no dictionary", "<plist><array/></plist>", false, {}},
      {"empty file", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/Info.plist";
    kobtest::WriteFile(path, c.xml);
    // The earlier entry tests both outcomes: a successful read must replace the whole dictionary,
    // and a failed one must leave it as it was.
    StringDictionary out{{"old", "kept on failure"}};
    EXPECT_EQ(ReadPropertyListStrings(path, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.expect);
    } else {
      EXPECT_EQ(out.count("old"), 1u);
    }
  }
  StringDictionary none;
  EXPECT_FALSE(ReadPropertyListStrings(dir + "/missing.plist", none));
}

// Every text XML can carry comes back unchanged; what it cannot carry fails
// the write with a reason and leaves the old file alone.
TEST(PropertyList, RoundTripTable) {
  const std::string dir = kobtest::MakeTempDir("plistrt");
  // The text with a NUL is built with an explicit length, as a plain literal would end before it
  // and become writable.
  struct Case {
    std::string text;
    bool writable;
  } cases[] = {
      {"\r", true},
      {"a\r\nb", true},
      {"tab\there", true},
      {"<&>\"'", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\x01", false},
      {std::string("nul\0", 4), false},
      {"\xc3", false},          // cut sequence
      {"\xc0\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},  // surrogate
      {"\xef\xbf\xbe", false},  // U+FFFE
      {"\xff", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter moves on here, so failure messages number the cases from 1 while the files start
    // at p0: message 3 belongs to p2.plist.
    const std::string path = dir + "/p" + std::to_string(n++) + ".plist";
    ASSERT_TRUE(WritePropertyListStrings(path, {{"old", "kept"}}));
    // Each text is tried as a value and as a key, since the writer has to escape and check both.
    for (const bool asKey : {false, true}) {
      StringDictionary d = asKey ? StringDictionary{{c.text, "v"}} : StringDictionary{{"k", c.text}};
      std::string error;
      EXPECT_EQ(WritePropertyListStrings(path, d, &error), c.writable) << n;
      StringDictionary back;
      ASSERT_TRUE(ReadPropertyListStrings(path, back)) << n;
      if (c.writable) {
        EXPECT_EQ(back, d) << n;
      } else {
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(back.count("old"), 1u) << n;
        // Puts the known content back, so the next pass again starts from a file whose survival
        // can be checked.
        ASSERT_TRUE(WritePropertyListStrings(path, {{"old", "kept"}}));
      }
    }
  }
  // A file read, written and read again gives the same dictionary.
  const std::string path = dir + "/cr.plist";
  // An XML parser turns a raw carriage return into a line feed, so only a character reference
  // brings "\r" through. The second read shows that the writer keeps to this as well.
  kobtest::WriteFile(path, "<plist><dict><key>&#13;</key><string></string></dict></plist>");
  StringDictionary first, second;
  ASSERT_TRUE(ReadPropertyListStrings(path, first));
  ASSERT_TRUE(WritePropertyListStrings(path, first));
  ASSERT_TRUE(ReadPropertyListStrings(path, second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.count("\r"), 1u);
}

// Covers markup characters in a key, a line break inside a value, and an empty value that must not
// vanish.
TEST(PropertyList, WriteThenReadKeepsEveryText) {
  std::string path = kobtest::MakeTempDir("plistw") + "/a.plist";
  StringDictionary d{{"/path/with <odd> & chars", "line 1\nline 2"}, {"empty", ""}};
  ASSERT_TRUE(WritePropertyListStrings(path, d));
  StringDictionary back;
  ASSERT_TRUE(ReadPropertyListStrings(path, back));
  EXPECT_EQ(back, d);
}

// The steps build on one directory: the executable is first looked up without Info.plist, then
// with one. The space in the bundle's name is carried through all the paths.
TEST(Bundle, ExecutableAndOwningBundle) {
  std::string dir = kobtest::MakeTempDir("bundle");
  std::string app = dir + "/Corvane Setup.app";
  std::filesystem::create_directories(app + "/Contents/MacOS");
  kobtest::WriteFile(app + "/Contents/MacOS/Corvane Setup", "#!/bin/sh\n");
  ::chmod((app + "/Contents/MacOS/Corvane Setup").c_str(), 0755);
  // Without Info.plist the bundle's own name is the executable's.
  EXPECT_EQ(BundleExecutablePath(app), app + "/Contents/MacOS/Corvane Setup");
  kobtest::WriteFile(app + "/Contents/Info.plist",
                     "<plist><dict><key>CFBundleExecutable</key><string>other</string></dict></plist>");
  // Info.plist now names a file that does not exist. The result is empty, with no fallback to the
  // executable that carries the bundle's name.
  EXPECT_EQ(BundleExecutablePath(app), "");
  // The file x was never created, so the answer comes from the shape of the path. The next check
  // shows that the file must lie directly in Contents/MacOS; one folder deeper gives no bundle.
  EXPECT_EQ(BundleOfExecutable(app + "/Contents/MacOS/x"), app);
  EXPECT_EQ(BundleOfExecutable(app + "/Contents/MacOS/sub/x"), "");
  EXPECT_EQ(BundleOfExecutable("/usr/bin/sleep"), "");
  // The value depends on where the test program lies, so only its presence is checked.
  EXPECT_FALSE(MainBundlePath().empty());
}
