/*
 * Reads and clears one inode flag through the flag ioctls, which carry the whole flag word at
 * once.
 */
#include "platform/ImmutableAttribute.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace Kobrinth::Platform {

int GetImmutableAttribute(int fd, bool& immutable) {
  int attributes = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &attributes) != 0) return errno;
  immutable = (attributes & FS_IMMUTABLE_FL) != 0;
  return 0;
}

int ClearImmutableAttribute(int fd) {
  int attributes = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &attributes) != 0) return errno;
  // Setting replaces the whole word, so the other bits just read must go back with it.
  attributes &= ~FS_IMMUTABLE_FL;
  return ::ioctl(fd, FS_IOC_SETFLAGS, &attributes) == 0 ? 0 : errno;
}

}  // namespace Kobrinth::Platform
