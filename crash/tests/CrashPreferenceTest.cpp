// What crash reporting reads from property lists while it is set up: the
// user's "DisableExceptionHandler" and a bundle's version. Both read the
// whole document as the platform's reader does (only the top dictionary's
// own keys count; a value reads as a boolean by the one rule).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "crash/CrashCapture.h"
#include "testsupport/TestSupport.h"

using namespace Bootstrapper::CrashCapture;

namespace {

// The entries go in as they are, without escaping, so that a case can supply comments, entities
// and nested dictionaries of its own.
std::string Document(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
         "</dict>\n</plist>\n";
}

// Points XDG_CONFIG_HOME at a folder of the test's own for its lifetime.
struct ConfigFolder {
  std::string path = kobtest::MakeTempDir("crashconfig");
  std::string previous;
  // Tells a variable that was unset from one set to an empty text, so that the destructor can
  // restore either state.
  bool hadPrevious = false;
  ConfigFolder() {
    if (const char* v = getenv("XDG_CONFIG_HOME")) {
      // Copied before setenv below, which may invalidate the pointer getenv returned.
      previous = v;
      hadPrevious = true;
    }
    setenv("XDG_CONFIG_HOME", path.c_str(), 1);
  }
  ~ConfigFolder() {
    if (hadPrevious)
      setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
};

TEST(CrashPreference, DisableExceptionHandlerReadsAsTheUsersBoolean) {
  ConfigFolder config;
  const std::string file = config.path + "/net.corvane.plist";
  struct Case {
    const char* name;
    // The whole document and not just its entries, so that one case can leave out the surrounding
    // property list and fail to read.
    std::string document;
    bool disabled;
  };
  const std::string key = "<key>DisableExceptionHandler</key>";
  // Numbers count as true when not zero, so 0.5 must not be cut down to 0 first. Values that are
  // no boolean, and documents that don't read, leave the handler on.
  const Case cases[] = {
      {"true", Document(key + "<true/>"), true},
      {"false", Document(key + "<false/>"), false},
      {"integer 1", Document(key + "<integer>1</integer>"), true},
      {"integer 0", Document(key + "<integer>0</integer>"), false},
      {"real 0.5", Document(key + "<real>0.5</real>"), true},
      {"text YES", Document(key + "<string>YES</string>"), true},
      {"text NO", Document(key + "<string>NO</string>"), false},
      {"text with blanks, sign and zeros", Document(key + "<string> +01</string>"), true},
      {"text 0", Document(key + "<string>0</string>"), false},
      {"a later duplicate wins", Document(key + "<true/>" + key + "<false/>"), false},
      {"a dictionary", Document(key + "<dict/>"), false},
      {"only in a nested dictionary", Document("<key>Other</key><dict>" + key + "<true/></dict>"), false},
      {"only in a comment", Document("<!-- " + key + "<true/> -->"), false},
      {"a document that does not read", key + "<true/>", false},
      {"missing key", Document("<key>Other</key><true/>"), false},
  };
  // Every case overwrites the same file, so the preference has to be read anew on each call; an
  // answer kept from the first case would fail the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kobtest::WriteFile(file, c.document);
    EXPECT_EQ(IsDisabledByPreference(), c.disabled);
  }
  ::unlink(file.c_str());
  // With no file at all the handler stays on.
  EXPECT_FALSE(IsDisabledByPreference());
}

// The order that counts is BundleVersion's own list of keys, not the document's: in the first case
// CFBundleVersion stands first, yet KobrinthFileVersion is taken.
TEST(CrashPreference, BundleVersionTakesTheFirstKeyWithAValue) {
  struct Case {
    const char* name;
    std::string entries;
    const char* version;
  };
  // An integer is split into its upper part and two low bytes: 66051 is 1 * 65536 + 2 * 256 + 3,
  // giving "1.2.3", and 0x010203 is the same number.
  const Case cases[] = {
      {"file version first",
       "<key>CFBundleVersion</key><string>9</string><key>KobrinthFileVersion</key><string>1.2.3.4</string>", "1.2.3.4"},
      {"an empty text is no value",
       "<key>KobrinthFileVersion</key><string></string><key>CFBundleShortVersionString</key><string>5.6</string>",
       "5.6"},
      {"a value of another kind is no value",
       "<key>KobrinthFileVersion</key><true/><key>CFBundleVersion</key><string>7</string>", "7"},
      {"a number", "<key>CFBundleVersion</key><integer>66051</integer>", "1.2.3"},
      {"a hexadecimal number", "<key>CFBundleVersion</key><integer>0x010203</integer>", "1.2.3"},
      {"entities decoded", "<key>CFBundleVersion</key><string>1 &amp; 2</string>", "1 & 2"},
      {"only in a nested dictionary", "<key>X</key><dict><key>CFBundleVersion</key><string>3</string></dict>", ""},
  };
  const std::string dir = kobtest::MakeTempDir("crashversion");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bundle for each case, B0.app, B1.app and so on. Its folders are made one level at a
    // time, since mkdir doesn't create parents.
    const std::string bundle = dir + "/B" + std::to_string(n++) + ".app";
    ::mkdir(bundle.c_str(), 0755);
    ::mkdir((bundle + "/Contents").c_str(), 0755);
    kobtest::WriteFile(bundle + "/Contents/Info.plist", Document(c.entries));
    // Starts with a text no case expects, so the case without a version also proves that the
    // buffer was emptied.
    char text[64] = "unset";
    // The bundle is given, so the path isn't used to find one. Its last part, "x", holds no
    // ".so.", so the fallback to a library's file name adds nothing and the nested case stays
    // empty.
    BundleVersion(bundle.c_str(), "/x/Contents/MacOS/x", text, sizeof text);
    EXPECT_STREQ(text, c.version);
  }
}

}  // namespace
