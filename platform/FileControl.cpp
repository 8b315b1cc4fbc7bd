#include "platform/FileControl.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace Kobrinth::Platform {

int FullSync(int fd) {
  if (::fsync(fd) == 0) return 0;
  const int err = errno;
  // Some file systems do not sync metadata on request; the data still must go out.
  if (err == EINVAL && ::fdatasync(fd) == 0) return 0;
  return err;
}

int DataSync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

int Preallocate(int fd, uint64_t length, bool contiguous) {
  if (length == 0) return 0;
  if (length > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  const off_t len = static_cast<off_t>(length);
  if (contiguous) {
    if (::fallocate(fd, 0, 0, len) == 0) return 0;
    const int err = errno;
    if (err != EOPNOTSUPP && err != ENOSYS) return err;
  }
  // posix_fallocate returns the error number instead of setting errno.
  int rc;
  do {
    rc = ::posix_fallocate(fd, 0, len);
  } while (rc == EINTR);
  return rc;
}

int SetNoCache(int fd, bool on) {
  if (on) {
    // Flush what is dirty first, so that the advice can drop it from the cache.
    ::fdatasync(fd);
    return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  return ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
}

}  // namespace Kobrinth::Platform
