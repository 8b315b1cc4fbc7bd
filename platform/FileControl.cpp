#include "platform/FileControl.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

namespace Kobrinth::Platform {

int FullSync(int fd) {
  if (::fsync(fd) == 0) return 0;
  const int err = errno;
  // Some file systems do not sync metadata on request; the data still must go out.
  if (err == EINVAL && ::fdatasync(fd) == 0) return 0;
  return err;
}

int DataSync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

int StartWriteBack(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) return EINVAL;
  return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE) == 0
             ? 0
             : errno;
}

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

namespace {

bool OwnedByUs(uid_t owner) {
  const uid_t self = ::geteuid();
  if (owner == self) return true;
  if (self != 0) return false;
  // An elevated run hands the folders it makes to the user who logged in.
  const char* login = ::getlogin();
  if (!login) return false;
  const struct passwd* pw = ::getpwnam(login);
  return pw && pw->pw_uid == owner;
}

}  // namespace

int OpenOwnedFile(const char* path, int flags, unsigned mode) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK: a FIFO planted at the name must not stall the open; it is
  // taken off again once the file is known to be regular.  A file this call
  // creates gets `mode` exactly (without group and other write), whatever
  // the creation mask: the exclusive create tells it from an existing one.
  const int base = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  bool created = false;
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
      fd = ::open(path, base | O_EXCL, mode);
      if (fd >= 0) {
        created = true;
      } else if (errno == EEXIST) {
        fd = ::open(path, base & ~O_CREAT, mode);
        if (fd < 0 && errno != ENOENT) return -1;  // ENOENT: removed meanwhile, create again
      } else {
        return -1;
      }
    }
  } else {
    fd = ::open(path, base, mode);
    created = fd >= 0 && (flags & O_CREAT);
  }
  if (fd < 0) return -1;
  if (created && ::fchmod(fd, mode & 07755) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || !OwnedByUs(st.st_uid)) {
    err = EPERM;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && ::fchmod(fd, st.st_mode & 07755) != 0) {
    // Whatever the creation mask (umask 000 gives 0666), a file of ours is
    // writable by its owner only.
    err = errno;
  } else if (!(flags & O_NONBLOCK)) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::FILE* OpenOwnedStream(const char* path, const char* mode) {
  if (!mode || !*mode) {
    errno = EINVAL;
    return nullptr;
  }
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  // Truncation waits until the file is known to be ours.
  const bool truncate = flags & O_TRUNC;
  const int fd = OpenOwnedFile(path, flags & ~O_TRUNC, 0644);
  if (fd < 0) return nullptr;
  if (truncate && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

int SyncParentFolder(const char* path) {
  if (!path || !*path) return ENOENT;
  std::string_view name(path);
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.find_last_of('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view(".")
                                                           : name.substr(0, slash == 0 ? 1 : slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  // Some file systems refuse to sync a folder; that is not a failure of ours.
  if (err == EINVAL || err == EBADF) err = 0;
  ::close(fd);
  return err;
}

}  // namespace Kobrinth::Platform
