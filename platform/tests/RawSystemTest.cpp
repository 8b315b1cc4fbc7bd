// The direct system calls for a crashed process: the mode calls the crash
// reports use to keep their files and folders closed to others.

#include "platform/RawSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "testsupport/TestSupport.h"

namespace {

namespace Raw = Kobrinth::Platform::Raw;

// 0xFFFFFFFF lies outside the masked range of 0 to 07777, so a failed lstat never equals an
// expected mode.
uint32_t ModeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(info.st_mode & 07777);
}

TEST(RawSystemTest, PermissionsOfAnOpenFileAreItsModeBitsOnly) {
  const std::string file = kobtest::MakeTempDir() + "/file";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The file type bits must be stripped: a regular file of mode 0600 has an st_mode of 0100600.
  // Mode 0 still works because the descriptor is already open, and it must come back as a plain 0,
  // not as an error.
  for (const int mode : {0600, 0644, 0666, 04755, 01777, 0}) {
    ASSERT_EQ(::fchmod(fd, static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(Raw::PermissionsOf(fd), mode) << std::oct << mode;
  }
  ::close(fd);
  // Failures come back as the negated errno value, so a result below zero cannot be confused with
  // permissions.
  EXPECT_EQ(Raw::PermissionsOf(fd), -EBADF);
  EXPECT_EQ(Raw::PermissionsOf(-1), -EBADF);
}

TEST(RawSystemTest, ChangePathModeSetsExactlyTheModeAsked) {
  const std::string root = kobtest::MakeTempDir();
  const std::string folder = root + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Modes go up and down and include the sticky bit, so each call has to replace the previous mode
  // rather than add to it.
  for (const int mode : {0755, 0700, 01777, 0555}) {
    EXPECT_EQ(Raw::ChangePathMode(folder.c_str(), mode), 0);
    EXPECT_EQ(ModeOf(folder), static_cast<uint32_t>(mode)) << std::oct << mode;
  }
  EXPECT_EQ(Raw::ChangePathMode((root + "/missing").c_str(), 0755), -ENOENT);
}

}  // namespace
