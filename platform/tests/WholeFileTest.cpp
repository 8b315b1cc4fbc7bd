// Reading a file whole under a cap: every kind of name gives its own
// result, the cap is exact, and a failed read leaves the caller's text alone.

#include "platform/WholeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "testsupport/TestSupport.h"

namespace {

using Kobrinth::Platform::Links;
using Kobrinth::Platform::ReadWholeFile;
using Kobrinth::Platform::WholeFile;

TEST(WholeFileTest, EachKindOfNameAndEachCap) {
  const std::string dir = kobtest::MakeTempDir("whole");
  // Far larger than the small caps, this also shows that a cut in the middle of a long read falls
  // on the exact byte: cap 70000 keeps the first 70000 bytes.
  const std::string big(200000, 'b');  // several reads of the loop
  kobtest::WriteFile(dir + "/file", "abcdef");
  kobtest::WriteFile(dir + "/empty", "");
  kobtest::WriteFile(dir + "/big", big);
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // A file that exactly fills the cap is read, so the reader has to tell the end of the file from
  // more to come: six bytes under cap 6 give kRead, under cap 5 kTooLarge with "abcde" kept.
  // SIZE_MAX guards against arithmetic on the cap, since cap + 1 would wrap to 0.
  struct Case {
    const char* name;
    size_t cap;
    Links links;
    WholeFile result;
    std::string text;  // what out holds afterwards (it starts as "old")
  } cases[] = {
      {"file", 64, Links::kRefuse, WholeFile::kRead, "abcdef"},
      {"file", 6, Links::kRefuse, WholeFile::kRead, "abcdef"},
      {"file", 5, Links::kRefuse, WholeFile::kTooLarge, "abcde"},
      {"file", 0, Links::kRefuse, WholeFile::kTooLarge, ""},
      {"file", SIZE_MAX, Links::kRefuse, WholeFile::kRead, "abcdef"},
      {"empty", 0, Links::kRefuse, WholeFile::kRead, ""},
      {"big", SIZE_MAX, Links::kRefuse, WholeFile::kRead, big},
      {"big", big.size(), Links::kRefuse, WholeFile::kRead, big},
      {"big", 70000, Links::kRefuse, WholeFile::kTooLarge, big.substr(0, 70000)},
      {"missing", 64, Links::kRefuse, WholeFile::kMissing, "old"},
      {"link", 64, Links::kRefuse, WholeFile::kFailed, "old"},
      {"link", 64, Links::kFollow, WholeFile::kRead, "abcdef"},
      {"", 64, Links::kRefuse, WholeFile::kMissing, "old"},
      {".", 64, Links::kFollow, WholeFile::kNotRegular, "old"},
      {"fifo", 64, Links::kFollow, WholeFile::kNotRegular, "old"},  // refused, never waited on
  };
  for (const Case& c : cases) {
    // Starting from "old" separates a result that leaves the text alone from one that replaces it
    // with nothing, as an empty file or a cap of 0 does.
    std::string out = "old";
    // The empty name must reach the reader as an empty path; joined to the folder it would name
    // the folder itself and give another result.
    const std::string path = c.name[0] ? dir + "/" + c.name : std::string();
    EXPECT_EQ(ReadWholeFile(path, c.cap, c.links, out), c.result) << c.name << " cap " << c.cap;
    EXPECT_EQ(out, c.text) << c.name << " cap " << c.cap;
  }
}

TEST(WholeFileTest, StatusIsOfTheFileThatWasRead) {
  const std::string dir = kobtest::MakeTempDir("whole");
  kobtest::WriteFile(dir + "/file", "x");
  // An explicit chmod makes the mode 0640 whatever the creation mask was.
  ASSERT_EQ(::chmod((dir + "/file").c_str(), 0640), 0);
  struct stat opened {};
  std::string out;
  ASSERT_EQ(ReadWholeFile(dir + "/file", 64, Links::kRefuse, out, &opened), WholeFile::kRead);
  EXPECT_EQ(opened.st_mode & 07777, 0640u);
  EXPECT_EQ(opened.st_uid, ::getuid());
  EXPECT_TRUE(S_ISREG(opened.st_mode));
  struct stat folder {};
  // Links::kFollow makes no difference to a folder, which is not a link; the result depends on the
  // kind of file alone.
  EXPECT_EQ(ReadWholeFile(dir, 64, Links::kFollow, out, &folder), WholeFile::kNotRegular);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));  // taken for what was refused too
}

}  // namespace
