// Flushing, reserving space and the no-cache advice on an open file.

#include "platform/FileControl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Platform;

// Applies the file controls to a real open file, then to a descriptor that is not open. The
// preallocation rows share one file and depend on their order: length 0 leaves it empty, 100000
// and 200000 grow it to those sizes, and 50 leaves it at 200000.
TEST(FileControlTest, ControlsOnAnOpenFile) {
  const std::string path = kobtest::MakeTempDir() + "/f";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  struct Case {
    uint64_t length;
    bool contiguous;
    off_t sizeAfter;
  } cases[] = {{0, true, 0}, {100000, true, 100000}, {200000, false, 200000}, {50, true, 200000}};
  for (const Case& c : cases) {
    EXPECT_EQ(Preallocate(fd, c.length, c.contiguous), 0) << c.length;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, c.sizeAfter) << c.length;  // never shrinks
  }
  EXPECT_EQ(FullSync(fd), 0);
  EXPECT_EQ(DataSync(fd), 0);
  EXPECT_EQ(SetNoCache(fd, true), 0);
  EXPECT_EQ(SetNoCache(fd, false), 0);
  ::close(fd);
}

// No open file has the number -1, so each control must hand back EBADF as its result.
TEST(FileControlTest, ClosedDescriptorReportsTheError) {
  EXPECT_EQ(FullSync(-1), EBADF);
  EXPECT_EQ(DataSync(-1), EBADF);
  EXPECT_EQ(Preallocate(-1, 10, true), EBADF);
  EXPECT_EQ(SetNoCache(-1, true), EBADF);
}

}  // namespace
