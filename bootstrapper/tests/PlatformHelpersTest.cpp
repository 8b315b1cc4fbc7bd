// Platform helpers: bundle versions and resources, special folders,
// preferences (keys, lossless rewrite, non-text values), the user identifier
// and the UUID functions. Every test runs in the test main's private HOME.

#include "bootstrapper/platform/PlatformHelpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/PropertyList.h"
#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

using Kobrinth::Platform::PropertyList;

// Builds the smallest bundle the tests need: the folder, Contents and an Info.plist whose
// dictionary holds `entries` as raw XML. `dir` must already exist, because mkdir creates one level
// at a time. Contents/Resources is not created.
std::string MakeBundle(const std::string& dir, const std::string& name, const std::string& entries) {
  std::string bundle = dir + "/" + name;
  ::mkdir(bundle.c_str(), 0755);
  ::mkdir((bundle + "/Contents").c_str(), 0755);
  kobtest::WriteFile(bundle + "/Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
                         "</dict>\n</plist>\n");
  return bundle;
}

// Makes one text entry for a property list. Nothing is escaped, so key and value must not contain
// markup characters such as & or <.
std::string Key(const char* key, const char* value) {
  return std::string("<key>") + key + "</key><string>" + value + "</string>\n";
}

TEST(PlatformHelpersTest, BundleVersionKeyPrecedence) {
  struct Case {
    const char* name;
    std::string entries;
    bool ok;
    int32_t parts[4];
  };
  const Case cases[] = {
      {"Full", Key("KobrinthFileVersion", "1.12.2.2598") + Key("CFBundleVersion", "9.9.9.9"), true, {1, 12, 2, 2598}},
      // Three numbers in the file version: the standard key's single number
      // overwrites the first part, the rest stays from the first attempt.
      {"Partial", Key("KobrinthFileVersion", "1.2.3") + Key("CFBundleVersion", "7"), true, {7, 2, 3, 0}},
      {"BundleOnly", Key("CFBundleVersion", "5.6"), true, {5, 6, 0, 0}},
      {"Neither", Key("CFBundleName", "X"), false, {0, 0, 0, 0}},
      {"Garbage", Key("KobrinthFileVersion", "x") + Key("CFBundleVersion", "y"), false, {0, 0, 0, 0}},
      {"NotText", "<key>CFBundleVersion</key><integer>3</integer>\n", false, {0, 0, 0, 0}},
  };
  std::string dir = kobtest::MakeTempDir("bundles");
  for (const auto& c : cases) {
    std::string bundle = MakeBundle(dir, std::string(c.name) + ".app", c.entries);
    // Starting from -5 tells an output that was set to 0 apart from one that was never touched.
    // The failing cases expect zeros, so a failed lookup must clear all four parts.
    int32_t a = -5, b = -5, cc = -5, d = -5;
    EXPECT_EQ(GetBundleFileVersion(bundle, a, b, cc, d), c.ok) << c.name;
    EXPECT_EQ(a, c.parts[0]) << c.name;
    EXPECT_EQ(b, c.parts[1]) << c.name;
    EXPECT_EQ(cc, c.parts[2]) << c.name;
    EXPECT_EQ(d, c.parts[3]) << c.name;
  }
  int32_t a = -5, b = -5, c = -5, d = -5;
  EXPECT_FALSE(GetBundleFileVersion(dir + "/Missing.app", a, b, c, d));
  // Untouched outputs would add up to -20, so the sum shows that a missing bundle clears the parts
  // too.
  EXPECT_EQ(a + b + c + d, 0);
  // Backslashes in the path are separators.
  std::string bundle = dir + "/Full.app";
  std::string backslashed = bundle;
  for (char& ch : backslashed)
    if (ch == '/') ch = '\\';
  // The loop also turned the leading slash round. It is put back so that the path still starts at
  // the root.
  backslashed[0] = '/';
  EXPECT_TRUE(GetBundleFileVersion(backslashed, a, b, c, d));
}

TEST(PlatformHelpersTest, BundleResourcePaths) {
  std::string dir = kobtest::MakeTempDir("resources");
  std::string bundle = MakeBundle(dir, "Setup.app", "");
  // MakeBundle made neither the Resources folder nor Setup.db, yet a path is expected. The bundle
  // itself must exist, as the Missing.app case shows, but the resource need not.
  EXPECT_EQ(GetBundleResourcePath(bundle, "Setup.db"), bundle + "/Contents/Resources/Setup.db");
  EXPECT_EQ(GetBundleResourcePath(bundle + "/", "Setup.db"), bundle + "/Contents/Resources/Setup.db");
  EXPECT_EQ(GetBundleResourcePath(dir + "/Missing.app", "Setup.db"), "");
  EXPECT_EQ(GetBundleResourcePath("", "Setup.db"), "");
  // The test program lies in no bundle: its folder stands for the main bundle.
  EXPECT_NE(GetMainBundleResourcePath("x").find("/Contents/Resources/x"), std::string::npos);
  EXPECT_EQ(GetEmbeddedData(), "");  // no such resource beside the test
}

TEST(PlatformHelpersTest, FixedAnswers) {
  EXPECT_STREQ(GetPlatformName(), "Mac");
  EXPECT_STREQ(GetApplicationExtension(), "app");
  EXPECT_STREQ(GetOsName(), "OSX");
  EXPECT_STREQ(GetPowerPcOsName(), "PPC-OSX");
  EXPECT_STREQ(GetPowerPcName(), "PPC");
  // Administrator rights follow the effective user, while the user id further down is the real
  // one, written as decimal text.
  EXPECT_EQ(HasAdminRights(), ::geteuid() == 0);
  // The test's own HOME holds the data folder: no run needs more rights.
  EXPECT_FALSE(NeedsElevation());
  // Elevation depends on a pkexec this user may execute, in either of the two folders. The
  // expectation is worked out on the spot, so the test holds on machines with and without it.
  EXPECT_EQ(CanElevate(), ::access("/usr/bin/pkexec", X_OK) == 0 || ::access("/bin/pkexec", X_OK) == 0);
  EXPECT_TRUE(IsSecondaryLogonAvailable());
  EXPECT_TRUE(AreImageFileExecutionOptionsValid());
  EXPECT_EQ(GetCurrentUserId(), std::to_string(::getuid()));
}

TEST(PlatformHelpersTest, SpecialFolders) {
  // A std::string cannot be built from a null pointer, so HOME and the three XDG variables must
  // all be set before this test runs.
  const std::string home = std::getenv("HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  const std::string data = std::getenv("XDG_DATA_HOME");
  const std::string cache = std::getenv("XDG_CACHE_HOME");
  struct Case {
    int32_t index;
    std::string expected;
    // Tells whether asking for the path must also bring the folder into being. False is not
    // checked in the loop; the desktop gets its own check after it.
    bool created;
  };
  const Case cases[] = {
      {1, "/Applications/", false},
      {2, home + "/Desktop", false},
      {3, home + "/Documents", true},
      {4, config, true},
      {5, data + "/Shared", true},
      {6, cache + "/Cleanup At Startup", true},
      {0, "", false},
      {7, "", false},
      {-1, "", false},
  };
  for (const auto& c : cases) {
    // The old text must be gone even for the unknown indexes 0, 7 and -1, which answer with an
    // empty path instead of leaving the output alone.
    std::string out = "left over";
    GetSpecialFolderPath(c.index, out);
    EXPECT_EQ(out, c.expected) << c.index;
    if (c.created) {
      struct stat st {};
      ASSERT_EQ(::stat(out.c_str(), &st), 0) << out;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // 022 selects the write bits of group and others: a folder with mode 0755 passes, one with
      // 0775 does not.
      EXPECT_EQ(st.st_mode & 022, 0u) << "created folders are not writable by others: " << out;
    }
  }
  struct stat st {};
  EXPECT_NE(::stat((home + "/Desktop").c_str(), &st), 0) << "the desktop is not created";
  FolderSpec spec;
  ASSERT_TRUE(GetFolderSpec(4, spec));
  EXPECT_EQ(spec.type, FourCharCode("pref"));
  EXPECT_EQ(spec.domain, kUserDomain);
  EXPECT_TRUE(spec.create);
  ASSERT_TRUE(GetFolderSpec(2, spec));
  EXPECT_EQ(spec.domain, kOnAppropriateDisk);
  EXPECT_FALSE(spec.create);
  // Index 1 has a path, /Applications/, but no folder spec, so a false answer here does not mean
  // that the index is unknown to GetSpecialFolderPath.
  EXPECT_FALSE(GetFolderSpec(1, spec));
  // An unknown type code yields an empty path even when creation is asked for.
  EXPECT_EQ(FolderPathForSpec(FourCharCode("zzzz"), true), "");
}

TEST(PlatformHelpersTest, PreferenceKeys) {
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // Section and key are joined by one slash and backslashes become slashes. A section that already
  // ends in either separator gets no second one, and an empty section adds none. An empty key
  // still leaves the joining slash: "Launcher/".
  const Case cases[] = {
      {"Launcher", "Locale", "Launcher/Locale"},
      {"", "Locale", "Locale"},
      {"Launcher/", "Locale", "Launcher/Locale"},
      {"Launcher\\", "Locale", "Launcher/Locale"},
      {"A\\B", "C\\D", "A/B/C/D"},
      {"Launcher", "", "Launcher/"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakePreferenceKey(c.section, c.key), c.expected) << c.section << "|" << c.key;
}

TEST(PlatformHelpersTest, PreferencesRoundTripAndKeepOtherEntries) {
  // The preference tests share this one file, so each sets up or removes it before its first check
  // and does not depend on the order of the tests.
  std::string path = GetPreferencesFilePath();
  ASSERT_FALSE(path.empty());
  ::unlink(path.c_str());

  std::string out = "unchanged";
  // The result is 0 whether or not a value was found. A caller learns that nothing was read from
  // the output keeping its earlier content, so it has to set a default first.
  EXPECT_EQ(GetPreference("Launcher", "Locale", out), 0);
  EXPECT_EQ(out, "unchanged");  // no file yet

  SetPreference("Launcher", "Locale", "frFR");
  EXPECT_EQ(GetPreference("Launcher", "Locale", out), 0);
  EXPECT_EQ(out, "frFR");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 077 covers every permission of group and others: mode 0600 passes, 0644 does not.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Values of other kinds written by someone else survive a rewrite, and a
  // number is not returned as a text.
  kobtest::WriteFile(path,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                     "<key>Launcher/Locale</key><integer>42</integer>\n"
                     "<key>Window</key><dict><key>x</key><real>1.5</real><key>s</key><string>a&amp;b</string></dict>\n"
                     "<key>Flags</key><array><true/><false/></array>\n"
                     "<key>Name</key><string>&lt;me&gt;</string>\n"
                     "</dict>\n</plist>\n");
  out = "kept";
  // The key exists but holds an integer. That counts as not found: the result is still 0 and the
  // output keeps its text.
  EXPECT_EQ(GetPreference("Launcher", "Locale", out), 0);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(GetPreference("", "Name", out), 0);
  EXPECT_EQ(out, "<me>");

  // Setting an unrelated key forces the whole file to be rewritten, which is where entries of
  // other kinds could get lost. The value itself holds the characters that need escaping in XML.
  SetPreference("Other", "Key", "v&<>");
  std::string written = kobtest::ReadFile(path);
  EXPECT_NE(written.find("<integer>42</integer>"), std::string::npos) << written;
  // The dictionary is compared as one string, so the order of its keys, the spelling of the number
  // and the escaped ampersand all have to come back unchanged.
  EXPECT_NE(written.find("<dict><key>x</key><real>1.5</real><key>s</key><string>a&amp;b</string></dict>"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("<array><true/><false/></array>"), std::string::npos) << written;
  EXPECT_EQ(GetPreference("Other", "Key", out), 0);
  EXPECT_EQ(out, "v&<>");
  out = "kept";
  // The rewrite must not have turned the integer into a text, or it would now be returned.
  EXPECT_EQ(GetPreference("Launcher", "Locale", out), 0);
  EXPECT_EQ(out, "kept");

  // Overwriting the number with a text replaces it.
  SetPreference("Launcher", "Locale", "deDE");
  EXPECT_EQ(GetPreference("Launcher", "Locale", out), 0);
  EXPECT_EQ(out, "deDE");
  EXPECT_EQ(kobtest::ReadFile(path).find("<integer>42</integer>"), std::string::npos);
}

TEST(PlatformHelpersTest, MalformedPreferencesAreLeftAlone) {
  std::string path = GetPreferencesFilePath();
  const std::string junk = "<plist><dict><key>a</key>";  // cut short
  kobtest::WriteFile(path, junk);
  std::string out = "unchanged";
  EXPECT_EQ(GetPreference("Launcher", "Locale", out), 0);
  EXPECT_EQ(out, "unchanged");
  SetPreference("Launcher", "Locale", "enUS");
  // SetPreference is called here without a result to check, so the unchanged bytes are the
  // evidence that it declined to write. Replacing a file it could not parse would destroy whatever
  // the user had in it.
  EXPECT_EQ(kobtest::ReadFile(path), junk);

  // A value that leans on the file's own DTD could not be written back
  // faithfully: the text is still read, but the file is not rewritten.
  const std::string withEntity =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY n \"5\">]>\n<plist version=\"1.0\"><dict>"
      "<key>Count</key><integer>&n;</integer><key>Launcher/Locale</key><string>esES</string></dict></plist>\n";
  kobtest::WriteFile(path, withEntity);
  EXPECT_EQ(GetPreference("Launcher", "Locale", out), 0);
  EXPECT_EQ(out, "esES");
  SetPreference("Launcher", "Locale", "enUS");
  // The comparison covers the whole file: a rewrite would have had to drop the DTD or replace &n;
  // by its value, and either would show here.
  EXPECT_EQ(kobtest::ReadFile(path), withEntity);
  ::unlink(path.c_str());
}

TEST(PlatformHelpersTest, PreferencesNeverWriteThroughALink) {
  std::string path = GetPreferencesFilePath();
  ::unlink(path.c_str());
  std::string victim = kobtest::MakeTempDir("victim") + "/target";
  kobtest::WriteFile(victim, "precious");
  // The link sits where the preferences file belongs. A plain open for writing would follow it and
  // overwrite the target.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  SetPreference("Launcher", "Locale", "enUS");
  // Only the link's target is checked; what becomes of the link itself is left open by this test.
  EXPECT_EQ(kobtest::ReadFile(victim), "precious");
  ::unlink(path.c_str());
}

// Checks the shape alone: 36 characters, hyphens at 8, 13, 18 and 23, and hexadecimal digits
// without lower-case letters elsewhere. Version and variant bits are not looked at. The casts
// matter because the character functions are undefined for negative char values.
bool IsUpperUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::islower(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the identifier straight from its file, without GetUserUUID, so a value held in the process
// cannot hide a file that was not written. A file that does not load gives an empty text.
std::string ReadStoredUuid() {
  PropertyList plist;
  std::string value;
  if (plist.Load(GetUserIdentifierFilePath()) != PropertyList::LoadResult::kLoaded) return "";
  plist.GetString("UserUUID", value);
  return value;
}

TEST(PlatformHelpersTest, UserUuidPersistsAcrossRunsFromAnEmptyHome) {
  std::string path = GetUserIdentifierFilePath();
  ::unlink(path.c_str());

  // A first run in a fresh process creates the file...
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The child stands for the first run. What GetUserUUID keeps in memory there is not shared with
  // the parent, so the parent can learn the identifier through the pipe or the file alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither continues with the remaining tests nor runs the
  // parent's exit handlers a second time.
  if (child == 0) {
    std::string id = GetUserUUID();
    ssize_t n = ::write(pipeFds[1], id.data(), id.size());
    ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  char buffer[64] = {};
  // The parent has closed its own write end by now. If the child ends without writing, the read
  // returns 0 instead of blocking for ever.
  ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer - 1);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(n, 0);
  const std::string first(buffer, static_cast<size_t>(n));
  EXPECT_TRUE(IsUpperUuid(first)) << first;

  // ...and a later run answers the same identifier.
  EXPECT_EQ(ReadStoredUuid(), first);
  // The file was compared before this process first asks in this test, so the stored value must be
  // the child's. The second call checks that the answer stays the same.
  EXPECT_EQ(GetUserUUID(), first);
  EXPECT_EQ(GetUserUUID(), first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

TEST(PlatformHelpersTest, AFileMadeByAnotherWriterAfterItWasFoundMissingIsKept) {
  std::string path = kobtest::MakeTempDir("race") + "/ids.plist";
  PropertyList plist;
  // The order matters: this load finds no file, and the later save must hold to that finding
  // instead of overwriting what has appeared since.
  ASSERT_EQ(plist.Load(path), PropertyList::LoadResult::kMissing);
  plist.SetString("UserUUID", "MINE");
  const std::string theirs = "<plist><dict><key>UserUUID</key><string>THEIRS</string></dict></plist>";
  kobtest::WriteFile(path, theirs);  // another process was first
  // Cleared so that EEXIST below can come from the save and not from an earlier call.
  errno = 0;
  EXPECT_FALSE(plist.Save(path));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(kobtest::ReadFile(path), theirs);

  // Without the race the new file is created, and then replaced in place.
  std::string fresh = path + ".2";
  PropertyList created;
  ASSERT_EQ(created.Load(fresh), PropertyList::LoadResult::kMissing);
  created.SetString("k", "v");
  EXPECT_TRUE(created.Save(fresh));
  // This object loads an existing file, so its save may replace it. The difference from the
  // refused save above is what the load found.
  PropertyList again;
  ASSERT_EQ(again.Load(fresh), PropertyList::LoadResult::kLoaded);
  again.SetString("k", "w");
  EXPECT_TRUE(again.Save(fresh));
  std::string value;
  ASSERT_EQ(again.Load(fresh), PropertyList::LoadResult::kLoaded);
  EXPECT_TRUE(again.GetString("k", value));
  EXPECT_EQ(value, "w");
}

TEST(PlatformHelpersTest, UserUuidAddedToAFileWithoutTheKey) {
  std::string path = GetUserIdentifierFilePath();
  kobtest::WriteFile(path,
                     "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>ReporterVersion</key><integer>3</integer></dict></plist>\n");
  std::string id = GetUserUUID();
  EXPECT_TRUE(IsUpperUuid(id)) << id;
  EXPECT_EQ(GetUserUUID(), id);
  EXPECT_EQ(ReadStoredUuid(), id);
  // Adding the identifier rewrites the file, and the entry that was there before has to survive
  // that.
  EXPECT_NE(kobtest::ReadFile(path).find("<integer>3</integer>"), std::string::npos);

  // An identifier already stored is answered as it is.
  kobtest::WriteFile(path, "<plist><dict><key>UserUUID</key><string>ABC</string></dict></plist>");
  // "ABC" has no UUID shape and is still returned, so stored text is not validated. It also wins
  // over the identifier this process was given a moment ago.
  EXPECT_EQ(GetUserUUID(), "ABC");
  ::unlink(path.c_str());
}

TEST(PlatformHelpersTest, UnreadableIdentifierFileIsKeptAndTheIdStaysPerProcess) {
  std::string path = GetUserIdentifierFilePath();
  const std::string junk = "not a property list";
  kobtest::WriteFile(path, junk);
  std::string a = GetUserUUID();
  std::string b = GetUserUUID();
  EXPECT_TRUE(IsUpperUuid(a));
  // The file cannot supply the identifier and is not repaired, so two equal answers mean that the
  // process remembers the one it generated.
  EXPECT_EQ(a, b);
  EXPECT_EQ(kobtest::ReadFile(path), junk);
  ::unlink(path.c_str());
}

TEST(PlatformHelpersTest, UuidFunctions) {
  uint8_t uuid[16];
  GenerateUuid(uuid);
  // These are the marks of a random UUID: the upper half of byte 6 is the version, 4, and the top
  // two bits of byte 8 are binary 10, so that byte lies between 0x80 and 0xBF.
  EXPECT_EQ(uuid[6] >> 4, 4);
  EXPECT_EQ(uuid[8] & 0xC0, 0x80);

  // 32 digits, 4 hyphens and the terminating zero make 37.
  char text[37];
  ASSERT_TRUE(UuidToString(text, sizeof text, uuid));
  EXPECT_TRUE(IsUpperUuid(text));
  uint8_t parsed[16];
  ASSERT_TRUE(ParseUuid(parsed, text));
  EXPECT_EQ(std::memcmp(parsed, uuid, 16), 0);

  // Fixed bytes pin down the order: they are printed as they lie in the array, with no swapping in
  // the first groups, so 12 34 56 78 becomes "12345678". A round trip alone would not notice a
  // swap made in both directions.
  const uint8_t known[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  ASSERT_TRUE(UuidToString(text, sizeof text, known));
  EXPECT_STREQ(text, "12345678-9ABC-DEF0-0123-456789ABCDEF");
  ASSERT_TRUE(ParseUuid(parsed, "12345678-9abc-def0-0123-456789abcdef"));
  EXPECT_EQ(std::memcmp(parsed, known, 16), 0);

  // In order: empty, one digit short, a wrong separator, a digit that is not hexadecimal, and one
  // digit too many.
  const char* bad[] = {"", "12345678-9abc-def0-0123-456789abcde", "12345678x9abc-def0-0123-456789abcdef",
                       "g2345678-9abc-def0-0123-456789abcdef", "12345678-9abc-def0-0123-456789abcdef0"};
  for (const char* b : bad) EXPECT_FALSE(ParseUuid(parsed, b)) << b;
  EXPECT_FALSE(ParseUuid(parsed, nullptr));

  // One byte short: the 36 characters would fit, but not the terminating zero. The text is
  // refused, not cut.
  char small[36];
  std::memset(small, 'x', sizeof small);
  EXPECT_FALSE(UuidToString(small, sizeof small, known));
  GenerateUuidString(small, sizeof small);
  EXPECT_EQ(small[0], 'x');  // too small: nothing written
  GenerateUuidString(text, sizeof text);
  EXPECT_TRUE(IsUpperUuid(text));

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    GenerateUuidString(text, sizeof text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PlatformHelpersTest, RandomIds) {
  EXPECT_NE(GenerateRandomId(), GenerateRandomId());
  char buffer[32];
  int32_t count = FormatRandomId(buffer, sizeof buffer);
  // The count leaves out the terminating zero.
  EXPECT_EQ(count, static_cast<int32_t>(std::strlen(buffer)));
  EXPECT_GT(count, 0);
  for (int i = 0; i < count; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(buffer[i])));
  // Room for three digits and the terminating zero. Unlike the UUID text, a random id is cut to
  // fit, and the returned count may exceed what was stored, in the way of snprintf.
  char tiny[4];
  int32_t wanted = FormatRandomId(tiny, sizeof tiny);
  EXPECT_EQ(std::strlen(tiny), 3u);  // bounded; the count says what did not fit
  EXPECT_GE(wanted, 3);
}

}  // namespace
// A run without administrator rights (as root the check runs in a child that
// drops to "nobody"): the data folder lies in the user's own data folder, so
// it needs no elevation unless the user can neither make nor repair it.
TEST(PlatformHelpersTest, NonRootRunNeedsNoElevation) {
  // Dropping the user and changing XDG_DATA_HOME happen in a child, so the other tests keep their
  // rights and environment.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process would no longer be allowed to change
    // it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    char pattern[] = "/tmp/kob-elevation-XXXXXX";
    if (!::mkdtemp(pattern)) ::_exit(11);
    const std::string base = pattern;
    const std::string data = base + "/data";
    // Holds the number of the first step that failed. Later checks are skipped once it is set, but
    // the clean-up below still runs, and the number becomes the exit status.
    int rc = 0;
    if (::mkdir(data.c_str(), 0700) != 0) rc = 12;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    if (!rc && NeedsElevation()) rc = 13;  // missing, below the user's own folder
    if (!rc &&
        (::mkdir((data + "/Shared").c_str(), 0700) != 0 || ::mkdir((data + "/Shared/Corvane").c_str(), 0700) != 0))
      rc = 14;
    if (!rc && NeedsElevation()) rc = 15;  // there and the user's own
    // None of the three levels exists, but the nearest existing folder belongs to the user, so the
    // path could be made.
    if (!rc && !IsFolderUsable(base + "/a/b/c")) rc = 16;
    const std::string file = base + "/file";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) ::close(fd);
    // A regular file in the folder's place makes it unusable, even though the user owns it.
    if (!rc && IsFolderUsable(file)) rc = 17;
    const std::string locked = base + "/locked";
    // Mode 0500 lets the owner read and enter the folder but not create anything in it. Root would
    // not be held back by that, which is why the rights are dropped first.
    if (!rc && ::mkdir(locked.c_str(), 0500) != 0) rc = 18;
    if (!rc && IsFolderUsable(locked + "/x")) rc = 19;
    ::setenv("XDG_DATA_HOME", (locked + "/share").c_str(), 1);
    if (!rc && !NeedsElevation()) rc = 20;  // cannot be made: elevation is needed
    if (!rc && IsFolderUsable("relative")) rc = 21;
    ::chmod(locked.c_str(), 0700);
    ::rmdir(locked.c_str());
    ::unlink(file.c_str());
    ::rmdir((data + "/Shared/Corvane").c_str());
    ::rmdir((data + "/Shared").c_str());
    ::rmdir(data.c_str());
    ::rmdir(base.c_str());
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A failure shows the step: 13, for example, means that elevation was asked for while the data
  // folder was merely missing.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace Bootstrapper
