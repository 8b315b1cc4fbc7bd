// Version, ProgramCode and VersionRecord: parsing, ordering, printing and
// reading bundle versions.

#include "bootstrapper/Version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "testsupport/TestSupport.h"

namespace Bootstrapper {
namespace {

// Checks the value types that describe bundle versions, mostly by walking tables of cases and
// naming the failing case in the message. One invalid value, with all four parts at -1, ties the
// version tests together: rejected text, null input and default construction lead to it, and it
// sorts below 0.0.0.0. ProgramCode packs up to four characters into a big-endian number, and
// VersionRecord builds its map order on that number. The bundle test is the one that touches the
// disk, writing small plists through WriteInfoPlist before it reads them back.
struct ParseCase {
  const char* text;
  Version expected;
};

// One negative or missing part rejects the whole version, not just that part: "1.-2.3.4" ends as
// -1.-1.-1.-1 and keeps none of its good numbers.
TEST(VersionTest, ParsesExactlyFourNonNegativeParts) {
  const ParseCase cases[] = {
      {"1.12.2.2598", Version(1, 12, 2, 2598)},
      {"0.0.0.0", Version(0, 0, 0, 0)},
      {"1.12.2", Version()},
      {"1.-2.3.4", Version()},
      {"", Version()},
      {"a.b.c.d", Version()},
      {"1.2.3.4.5", Version(1, 2, 3, 4)},  // "%d.%d.%d.%d" reads the first four
      {"-1.-1.-1.-1", Version()},
  };
  for (const auto& c : cases) {
    Version v(c.text);
    // Comparing the text as well as validity shows that all four parts were reset. IsValid alone
    // would not reveal parts left over from a partial parse.
    EXPECT_EQ(v.ToString(), c.expected.ToString()) << c.text;
    EXPECT_EQ(v.IsValid(), c.expected.IsValid()) << c.text;
  }
  // The cast picks the text constructor. A bare nullptr would fit the int32_t array constructor
  // just as well and would not compile.
  EXPECT_FALSE(Version(static_cast<const char*>(nullptr)).IsValid());
  EXPECT_EQ(Version(std::string("3.4.5.6")), Version(3, 4, 5, 6));
}

TEST(VersionTest, OrdersPartByPartAsSignedNumbers) {
  struct Case {
    Version a, b;
    int compare;
  };
  const Case cases[] = {
      {Version(1, 2, 3, 4), Version(1, 2, 10, 0), -1},
      {Version(1, 2, 3, 4), Version(1, 2, 3, 4), 0},
      {Version(2, 0, 0, 0), Version(1, 99, 99, 99), 1},
      {Version(), Version(0, 0, 0, 0), -1},
      {Version::kInvalid, Version(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.ToString() + " vs " + c.b.ToString());
    EXPECT_EQ(c.a.Compare(c.b), c.compare);
    // Swapping the operands must negate the result exactly, so Compare returns -1, 0 or 1 and not
    // just some value with the right sign.
    EXPECT_EQ(c.b.Compare(c.a), -c.compare);
    EXPECT_EQ(c.a == c.b, c.compare == 0);
    EXPECT_EQ(c.a != c.b, c.compare != 0);
    EXPECT_EQ(c.a < c.b, c.compare < 0);
    EXPECT_EQ(c.a > c.b, c.compare > 0);
    EXPECT_EQ(c.a <= c.b, c.compare <= 0);
    EXPECT_EQ(c.a >= c.b, c.compare >= 0);
  }
}

TEST(VersionTest, PartsArraysAndPrinting) {
  EXPECT_EQ(Version().ToString(), "-1.-1.-1.-1");
  EXPECT_FALSE(Version::kInvalid.IsValid());
  const int32_t parts[4] = {4, 3, 2, 1};
  Version v(parts);
  EXPECT_EQ(v.ToString(), "4.3.2.1");
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[3], 1);
  EXPECT_EQ(v[4], -1);  // outside: never reads past the parts
  // An index inside the range yields a writable part, and the CopyTo below shows that the write
  // reached the stored version.
  v[1] = 30;
  int32_t out[4] = {};
  v.CopyTo(out);
  EXPECT_EQ(out[1], 30);
  // A null destination is accepted and skipped; getting past this call is the check.
  v.CopyTo(nullptr);
  const int32_t other[4] = {9, 8, 7, 6};
  v = other;
  EXPECT_EQ(v, Version(9, 8, 7, 6));
  v.SetAll(5);
  EXPECT_EQ(v.ToString(), "5.5.5.5");
  EXPECT_FALSE(Version(static_cast<const int32_t*>(nullptr)).IsValid());
}

// The entries are pasted into the dict as raw XML, so callers pass complete key and value pairs.
// Each mkdir makes one level only, so the bundle's parent must already exist and the bundle comes
// before Contents.
void WriteInfoPlist(const std::string& bundle, const std::string& entries) {
  ::mkdir(bundle.c_str(), 0755);
  ::mkdir((bundle + "/Contents").c_str(), 0755);
  kobtest::WriteFile(bundle + "/Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
                         "</dict>\n</plist>\n");
}

TEST(VersionTest, ReadBundleVersionWritesOnlyOnSuccess) {
  std::string dir = kobtest::MakeTempDir("version");
  WriteInfoPlist(dir + "/Good.app", "<key>KobrinthFileVersion</key><string>1.12.2.2598</string>\n");
  WriteInfoPlist(dir + "/None.app", "<key>CFBundleName</key><string>None</string>\n");

  // The starting value differs from both the plist's version and the invalid value, so a missing
  // write and a reset would each show up.
  Version v(7, 7, 7, 7);
  EXPECT_TRUE(Version::ReadBundleVersion(dir + "/Good.app", v));
  EXPECT_EQ(v, Version(1, 12, 2, 2598));

  Version kept(7, 7, 7, 7);
  EXPECT_FALSE(Version::ReadBundleVersion(dir + "/None.app", kept));
  EXPECT_FALSE(Version::ReadBundleVersion(dir + "/Missing.app", kept));
  EXPECT_FALSE(Version::ReadBundleVersion(std::string(), kept));
  EXPECT_FALSE(Version::ReadBundleVersion(static_cast<const char*>(nullptr), kept));
  // One check covers the four failures above, because the same object went through all of them
  // without being set again.
  EXPECT_EQ(kept, Version(7, 7, 7, 7));
}

// The first character lands in the highest byte: "Q2" is 0x51, 0x32 and two zero bytes, giving
// 0x51320000. Longer text is cut after four characters, so "Agent" becomes "Agen".
TEST(ProgramCodeTest, HoldsFourNulPaddedCharacters) {
  struct Case {
    ProgramCode code;
    const char* printed;
    uint32_t value;
  };
  const Case cases[] = {
      {ProgramCode("Agent"), "Agen", 0x4167656Eu},
      {ProgramCode(std::string("Q2")), "Q2", 0x51320000u},
      {ProgramCode("Agnt"), "Agnt", 0x41676E74u},
      {ProgramCode('M', 'a', 'c', 0), "Mac", 0x4D616300u},
      {ProgramCode(static_cast<const char*>(nullptr)), "", 0u},
      {ProgramCode(), "", 0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code.ToString(), c.printed);
    EXPECT_EQ(c.code.Value(), c.value) << c.printed;
    // A fifth byte always ends the data, so even a full code such as "Agnt" can be read as a C
    // string.
    EXPECT_EQ(c.code.Data()[4], '\0');
  }
  ProgramCode q("Q2");
  EXPECT_EQ(q.Data()[2], '\0');
  EXPECT_EQ(q.Data()[3], '\0');
  ProgramCode copy = q;
  EXPECT_EQ(copy, q);
  copy = ProgramCode("CLNT");
  EXPECT_EQ(copy.ToString(), "CLNT");
}

// The order follows the first character: 0x41 for "Agnt", 0x43 for "CLNT", 0x4D for "Mac".
// Comparing the same bytes as little-endian numbers would put "Mac" first, since its last byte is
// zero.
TEST(ProgramCodeTest, SortsByBigEndianValue) {
  EXPECT_LT(ProgramCode("Agnt"), ProgramCode("CLNT"));
  EXPECT_LT(ProgramCode("CLNT"), ProgramCode("Mac"));
  EXPECT_LT(ProgramCode("Agnt"), ProgramCode("Mac"));
  EXPECT_LT(ProgramCode("cdn"), ProgramCode("cdnx"));  // NUL padding sorts first
  // A code must not be less than itself; ordered containers rely on this to recognise equal keys.
  EXPECT_FALSE(ProgramCode("Mac") < ProgramCode("Mac"));
}

// In these cases a three-character code accepts longer text that begins with it, while a full
// four-character code refuses extra characters. Text shorter than the code fails, and case
// matters.
TEST(ProgramCodeTest, Matches) {
  struct Case {
    const char* code;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"Mac", "Mac", true},   {"Mac", "MacX", true},    {"Mac", "Ma", false},  {"Agnt", "Ag", false},
      {"Agnt", "Agnt", true}, {"Agnt", "AgntX", false}, {"Mac", "mac", false}, {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgramCode(c.code).Matches(c.text), c.matches) << c.code << " / " << c.text;
    EXPECT_EQ(ProgramCode(c.code).Matches(std::string(c.text)), c.matches) << c.code << " / " << c.text;
  }
  EXPECT_FALSE(ProgramCode("Mac").Matches(static_cast<const char*>(nullptr)));
}

TEST(VersionRecordTest, OrdersByProgramThenComponentIgnoringVersion) {
  // Codes order by their big-endian value, so upper-case letters come
  // before lower-case ones: "Mac" (0x4D...) before "cdn" (0x63...).
  VersionRecord agntCdn("Agnt", "cdn", "1");
  VersionRecord agntMac("Agnt", "Mac", "1");
  VersionRecord clntCdn("CLNT", "cdn", "1");
  EXPECT_TRUE(agntMac < agntCdn);
  EXPECT_FALSE(agntCdn < agntMac);
  EXPECT_TRUE(agntCdn < clntCdn);  // the program decides first
  EXPECT_FALSE(clntCdn < agntMac);
  // False in both directions means the two records are equivalent as keys, even though their
  // versions differ.
  EXPECT_FALSE(agntCdn < VersionRecord("Agnt", "cdn", "2"));
  EXPECT_FALSE(VersionRecord("Agnt", "cdn", "2") < agntCdn);

  std::map<VersionRecord, std::string> replies;
  replies[agntMac] = "agent";
  replies[clntCdn] = "client";
  // The lookup succeeds with an unrelated version string because program and component alone form
  // the key.
  auto it = replies.find(VersionRecord("Agnt", "Mac", "whatever"));
  ASSERT_NE(it, replies.end());
  EXPECT_EQ(it->second, "agent");
  EXPECT_EQ(replies.begin()->first.program.ToString(), "Agnt");
}

}  // namespace
}  // namespace Bootstrapper
