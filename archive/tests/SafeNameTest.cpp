// Names that come out of an archive: what is refused before it touches the
// disk, the '\' to '/' rule, and the proof that a join stays under its
// target folder.
#include "archive/SafeName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Kobrinth::Vexpak;

// Two table-driven tests run names through NormalizeArchiveName alone and through
// MakeSafeArchivePath with a target folder, comparing both the result code and the output string.
// The output starts as "junk", so a refused name must also clear it, not just return an error. The
// rows are independent of each other, so their order carries no meaning.
struct Row {
  std::string name;
  SafeNameResult result;
  const char* normal;
};

TEST(SafeNameTest, NamesAreCheckedAndNormalised) {
  // The NUL row gives its length, 3, because a plain literal would stop at the NUL and test the
  // valid name "a".
  const Row rows[] = {
      {"Agent\\bin\\agent", kSafeNameOk, "Agent/bin/agent"},
      {"a/b.txt", kSafeNameOk, "a/b.txt"},
      {"..hidden/x..y", kSafeNameOk, "..hidden/x..y"},
      {"", kSafeNameEmpty, ""},
      {"a//b", kSafeNameEmpty, ""},
      {"a\\", kSafeNameEmpty, ""},
      {"/etc/passwd", kSafeNameAbsolute, ""},
      {"\\\\server\\share\\x", kSafeNameAbsolute, ""},
      {"\\\\?\\C:\\x", kSafeNameAbsolute, ""},
      {"C:\\Windows\\x", kSafeNameDrivePrefix, ""},
      {"c:x", kSafeNameDrivePrefix, ""},
      {"a/Volume:/b", kSafeNameDrivePrefix, ""},
      {"..", kSafeNameDotComponent, ""},
      {"a/../../b", kSafeNameDotComponent, ""},
      {"a\\..\\b", kSafeNameDotComponent, ""},
      {"./a", kSafeNameDotComponent, ""},
      {std::string("a\0b", 3), kSafeNameNul, ""},
      {"a\nb", kSafeNameControl, ""},
      {std::string(1024, 'x'), kSafeNameTooLong, ""},
  };
  for (const Row& row : rows) {
    std::string out = "junk";
    EXPECT_EQ(NormalizeArchiveName(row.name.data(), row.name.size(), &out), row.result) << row.name;
    EXPECT_EQ(out, row.normal) << row.name;
  }
  // A null name of length zero counts as empty, and the missing output pointer must be tolerated.
  EXPECT_EQ(NormalizeArchiveName(nullptr, 0, nullptr), kSafeNameEmpty);
}

// A target may hold a "." part or a trailing slash, which the join tidies, while a name may not.
// An absolute name is refused even when it already lies under the target, as "/tmp/x/y" does.
TEST(SafeNameTest, JoinStaysUnderTheTarget) {
  struct Join {
    std::string target;
    std::string name;
    SafeNameResult result;
    const char* path;
  } rows[] = {
      {"/tmp/x/", "Agent\\a.bin", kSafeNameOk, "/tmp/x/Agent/a.bin"},
      {"/tmp/./x", "a", kSafeNameOk, "/tmp/x/a"},
      {"rel/dir", "b/c", kSafeNameOk, "rel/dir/b/c"},
      {"/", "etc", kSafeNameOk, "/etc"},
      {"/tmp/x", "../y", kSafeNameDotComponent, ""},
      {"/tmp/x", "/tmp/x/y", kSafeNameAbsolute, ""},
  };
  for (const Join& row : rows) {
    std::string out = "junk";
    EXPECT_EQ(MakeSafeArchivePath(row.target, row.name.data(), row.name.size(), &out), row.result) << row.name;
    EXPECT_EQ(out, row.path) << row.name;
  }
  EXPECT_STREQ(SafeNameResultText(kSafeNameDotComponent), "\".\" or \"..\" component");
}

}  // namespace
