// A regular file opened for reading or writing: links at the name are never
// followed, other kinds of file are refused, and writes reach the file whole.

#include "platform/OpenFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Platform;

// lstat reports on the name itself, so a link yields its own mode rather than its target's. The
// mask keeps twelve bits, at most 07777, so ~0u cannot be mistaken for a real mode and means that
// lstat failed, as it does for a missing name.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mode & 07777) : ~0u;
}

TEST(OpenFileTest, ReadingOpensOnlyARegularFileNotThroughALink) {
  const std::string root = kobtest::MakeTempDir();
  const std::string file = root + "/file";
  kobtest::WriteFile(file, "hello");
  ASSERT_EQ(::symlink(file.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {file, 0},
      {root + "/link", ELOOP},
      {root, EPERM},            // a folder opens for reading, but is not a regular file
      {root + "/fifo", EPERM},  // refused at once: no writer is ever waited for
      {root + "/missing", ENOENT},
  };
  // A new OpenFile for each case keeps a descriptor from an earlier success from showing up in
  // IsOpen after a refusal. The expected error is the errno value itself, with 0 for success.
  for (const auto& c : cases) {
    OpenFile opened;
    EXPECT_EQ(opened.OpenForReading(c.path), c.error) << c.path;
    EXPECT_EQ(opened.IsOpen(), c.error == 0) << c.path;
  }
}

TEST(OpenFileTest, ReadsTheWholeFileThenTheEnd) {
  const std::string file = kobtest::MakeTempDir() + "/file";
  // 100000 bytes do not fit the 4096-byte buffer: 24 full reads cover 98304 bytes and 1696 remain,
  // so the loop must join at least 25 pieces.
  const std::string content(100000, 'x');
  kobtest::WriteFile(file, content);
  OpenFile opened;
  ASSERT_EQ(opened.OpenForReading(file), 0);
  opened.AdviseSequentialReading();
  std::string read;
  char buffer[4096];
  for (int64_t n; (n = opened.Read(buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(read, content);
  // Reading at the end gives 0 again and again, which callers can tell apart from the -1 that a
  // closed file gives below.
  EXPECT_EQ(opened.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(opened.Close(), 0);
  EXPECT_FALSE(opened.IsOpen());
  EXPECT_EQ(opened.Close(), EBADF);
  EXPECT_EQ(opened.Read(buffer, sizeof buffer), -1);
}

TEST(OpenFileTest, WritingReplacesTheContentAndSetsTheExactMode) {
  const std::string root = kobtest::MakeTempDir();
  const std::string file = root + "/new";
  // A mask of 077 strips the group and other bits, so the 0755 asked for below becomes 0700. The
  // mask belongs to the whole process, so it is put back before the assertion that could leave the
  // test early.
  const mode_t previous = ::umask(077);
  OpenFile created;
  const int err = created.CreateForWriting(file, 0755);
  ::umask(previous);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(ModeOf(file), 0700u) << "the creation mask applies until SetMode";
  EXPECT_EQ(created.SetMode(0755), 0);
  EXPECT_EQ(created.WriteAll("abc", 3), 0);
  EXPECT_EQ(created.Close(), 0);
  EXPECT_EQ(ModeOf(file), 0755u);
  EXPECT_EQ(kobtest::ReadFile(file), "abc");

  // The file holds "abc" by now. Without emptying it on open, writing one byte would leave "zbc".
  OpenFile again;
  ASSERT_EQ(again.CreateForWriting(file, 0644), 0);
  EXPECT_EQ(again.WriteAll("z", 1), 0);
  EXPECT_EQ(again.Close(), 0);
  EXPECT_EQ(kobtest::ReadFile(file), "z") << "an existing file is emptied first";
}

TEST(OpenFileTest, WritingNeverFollowsALinkAtTheName) {
  const std::string root = kobtest::MakeTempDir();
  const std::string target = root + "/target";
  kobtest::WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (root + "/link").c_str()), 0);
  // A create that followed this link would make a new file at its target, so the check on "absent"
  // catches what the ELOOP result alone would not show.
  ASSERT_EQ(::symlink((root + "/absent").c_str(), (root + "/dangling").c_str()), 0);
  for (const char* name : {"/link", "/dangling"}) {
    OpenFile opened;
    EXPECT_EQ(opened.CreateForWriting(root + name, 0644), ELOOP) << name;
  }
  EXPECT_EQ(kobtest::ReadFile(target), "keep");
  EXPECT_EQ(ModeOf(root + "/absent"), ~0u) << "nothing was made where the dangling link points";
}

}  // namespace
