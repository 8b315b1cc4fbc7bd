// The immutable attribute: read, cleared (root only can set it), and the
// system's error number where a descriptor cannot carry it.

#include "platform/ImmutableAttribute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Platform;

// A new regular file, opened for reading; -1 when it cannot be made.
int NewFile(const std::string& path) {
  // Created through one descriptor and opened again through another, so that the tests work with
  // read access only. The caller owns the descriptor returned and must close it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ::close(fd);
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// False only for the numbers that mean the attribute is unsupported. Success and other errors both
// give true, so an unexpected error makes the test fail instead of being skipped.
bool KeepsAttributes(int err) { return err != ENOTTY && err != EOPNOTSUPP && err != ENOSYS; }

TEST(ImmutableAttributeTest, ANewFileIsNotImmutableAndClearingLeavesItSo) {
  const int fd = NewFile(kobtest::MakeTempDir() + "/plain");
  ASSERT_GE(fd, 0);
  // Starts as true, so a call that reports success without writing the answer is caught.
  bool immutable = true;
  const int err = GetImmutableAttribute(fd, immutable);
  if (!KeepsAttributes(err)) {
    ::close(fd);
    // Skipping returns from the test at once, which is why the descriptor is closed first.
    GTEST_SKIP() << "the file system keeps no attributes";
  }
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(immutable);
  // Clearing what is not set must succeed and change nothing, as the second reading confirms.
  EXPECT_EQ(ClearImmutableAttribute(fd), 0);
  immutable = true;
  EXPECT_EQ(GetImmutableAttribute(fd, immutable), 0);
  EXPECT_FALSE(immutable);
  ::close(fd);
}

TEST(ImmutableAttributeTest, DescriptorsThatCannotCarryItGiveTheSystemsError) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const struct {
    const char* what;
    int fd;
    int error;
  } cases[] = {
      {"closed descriptor", -1, EBADF},
      {"pipe", pipeEnds[0], ENOTTY},
  };
  // The number -1 names no open file, hence EBADF; the pipe is open but does not know the request,
  // hence ENOTTY.
  for (const auto& c : cases) {
    bool immutable = true;
    EXPECT_EQ(GetImmutableAttribute(c.fd, immutable), c.error) << c.what;
    EXPECT_TRUE(immutable) << c.what << ": left alone on failure";
    EXPECT_EQ(ClearImmutableAttribute(c.fd), c.error) << c.what;
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(ImmutableAttributeTest, ClearingTakesOffOnlyTheImmutableAttribute) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can set the immutable attribute";
  const std::string path = kobtest::MakeTempDir() + "/locked";
  const int fd = NewFile(path);
  ASSERT_GE(fd, 0);
  int attributes = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &attributes) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system keeps no attributes";
  }
  // Setting replaces the whole group of attributes, so the new bits are added to those just read.
  // The second one is a companion: it would vanish if clearing simply wrote zero.
  attributes |= FS_IMMUTABLE_FL | FS_NOATIME_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &attributes) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system keeps no immutable attribute";
  }
  bool immutable = false;
  EXPECT_EQ(GetImmutableAttribute(fd, immutable), 0);
  EXPECT_TRUE(immutable);
  EXPECT_EQ(ClearImmutableAttribute(fd), 0);
  EXPECT_EQ(GetImmutableAttribute(fd, immutable), 0);
  EXPECT_FALSE(immutable);
  int after = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &after), 0);
  EXPECT_EQ(after & FS_NOATIME_FL, attributes & FS_NOATIME_FL) << "another attribute was lost";
  // An immutable file cannot be deleted, even by root, so the bit is taken off here in case the
  // call under test left it on.
  after &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &after);  // whatever the outcome, the file can go
  ::close(fd);
}

}  // namespace
