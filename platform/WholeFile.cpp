/*
 * Opens, checks and reads a file through one descriptor, so the type tested is that of the file
 * read, even if the name is replaced meanwhile. The bytes gather in a local string that is swapped
 * into out only when no read failed.
 */
#include "platform/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Kobrinth::Platform {

namespace {

// Closes without losing the errno of what failed before.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

WholeFile ReadWholeFile(const std::string& path, size_t cap, Links links, std::string& out, struct stat* opened) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? WholeFile::kMissing : WholeFile::kFailed;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    CloseKeepingErrno(fd);
    return WholeFile::kFailed;
  }
  if (opened) *opened = info;
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return WholeFile::kNotRegular;
  }
  std::string bytes;
  const size_t size = info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  // The size is only a hint for the reservation: /proc files report 0 and a file can grow, so the
  // loop reads until the end.
  bytes.reserve(size < cap ? size : cap);
  WholeFile result = WholeFile::kRead;
  char buffer[65536];
  for (;;) {
    // One byte past the cap is asked for, so that a longer file shows.
    const size_t room = cap - bytes.size();
    const size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = WholeFile::kFailed;
      break;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    // With a cap of 10, a 12-byte file can return 11 bytes, of which 10 are kept. A file of
    // exactly 10 leaves room 0, and the next one-byte read returns 0, so it counts as whole.
    if (got > room) {
      bytes.append(buffer, room);
      result = WholeFile::kTooLarge;
      break;
    }
    bytes.append(buffer, got);
  }
  CloseKeepingErrno(fd);
  if (result != WholeFile::kFailed) out.swap(bytes);
  return result;
}

}  // namespace Kobrinth::Platform
