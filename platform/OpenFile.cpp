/*
 * Holds one descriptor in fd_, where -1 means closed. Both ways of opening answer EBUSY while a
 * file is held and set fd_ only on success, so a failed open leaves the object free for another
 * try. Read, WriteAll and SetMode hand fd_ on as it is and need a successful open first.
 */
#include "platform/OpenFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Kobrinth::Platform {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int OpenFile::OpenForReading(const std::string& path) {
  if (fd_ >= 0) return EBUSY;
  // O_NONBLOCK: a FIFO at the name is refused below, not waited on (reads
  // of a regular file are not changed by it).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat info {};
  int err = 0;
  if (::fstat(fd, &info) != 0) {
    // Kept now, because the close below may change errno.
    err = errno;
  } else if (!S_ISREG(info.st_mode)) {
    err = EPERM;
  }
  if (err != 0) {
    ::close(fd);
    return err;
  }
  fd_ = fd;
  return 0;
}

int OpenFile::CreateForWriting(const std::string& path, uint32_t mode) {
  if (fd_ >= 0) return EBUSY;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  fd_ = fd;
  return 0;
}

void OpenFile::AdviseSequentialReading() {
  if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int64_t OpenFile::Read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int64_t>(n);
  }
}

int OpenFile::WriteAll(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd_, bytes + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this the loop would never end, as `at` would not move.
    if (n == 0) return EIO;
    at += static_cast<size_t>(n);
  }
  return 0;
}

int OpenFile::SetMode(uint32_t mode) { return ::fchmod(fd_, static_cast<mode_t>(mode)) == 0 ? 0 : errno; }

int OpenFile::Close() {
  if (fd_ < 0) return EBADF;
  const int fd = fd_;
  // Forgotten even if the close fails, so that the destructor cannot close a number the system has
  // since given to another file.
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace Kobrinth::Platform
