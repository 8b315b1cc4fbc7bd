/*
 * Wraps Unix stream sockets, poll and epoll in plain calls that return false or a negative value
 * on failure and pass errno out where the caller gives a place for it. A client creates and
 * connects; a server listens and accepts. Either side then reads and writes, waiting on a list of
 * sockets passed each time or on a queue that remembers them. Descriptors made here are
 * close-on-exec and are the caller's to close.
 */
#include "platform/LocalSocket.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace Kobrinth::Platform {

namespace {
// Called on failure only, so the caller's value means nothing after a success.
void SetError(int* errorNumber, int value) {
  if (errorNumber) *errorNumber = value;
}

// The address of a socket path and its length. A path that does not fit is
// refused (ENAMETOOLONG) instead of shortened; an empty one is ENOENT.
bool MakeAddress(const char* path, sockaddr_un& addr, socklen_t& size, int* errorNumber) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  const size_t length = path ? std::strlen(path) : 0;
  if (length == 0 || length > LocalSocketMaxPathLength()) {
    SetError(errorNumber, length == 0 ? ENOENT : ENAMETOOLONG);
    return false;
  }
  std::memcpy(addr.sun_path, path, length + 1);
  // The length counts the family field, the path and its terminator: "/tmp/a" gives 2 + 6 + 1 = 9
  // on Linux.
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
  return true;
}
}  // namespace

// One byte of sun_path is kept for the terminator; on Linux that leaves 107 of 108.
size_t LocalSocketMaxPathLength() { return sizeof(sockaddr_un{}.sun_path) - 1; }

int LocalSocketCreate(int* errorNumber) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) SetError(errorNumber, errno);
  return fd;
}

bool LocalSocketConnect(int socket, const char* path, int* errorNumber) {
  sockaddr_un addr;
  socklen_t size = 0;
  if (!MakeAddress(path, addr, size, errorNumber)) return false;
  for (;;) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&addr), size) == 0) return true;
    if (errno != EINTR) break;
  }
  SetError(errorNumber, errno);
  return false;
}

bool LocalSocketPeerUid(int socket, uint32_t* uid, int* errorNumber) {
  // The kernel recorded these credentials when the connection was set up, so a later change of
  // user in the peer does not show.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    // A short answer can leave errno at 0; EPROTO then keeps the reported error from reading as
    // success.
    SetError(errorNumber, errno ? errno : EPROTO);
    return false;
  }
  *uid = static_cast<uint32_t>(credentials.uid);
  return true;
}

bool LocalSocketWriteAll(int socket, const void* data, size_t size, int* errorNumber) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE; this way it is an EPIPE
    // error. send may take only part of the data, so the loop moves on by what was accepted, and
    // after a failure some bytes may already be out.
    ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetError(errorNumber, errno);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t LocalSocketRead(int socket, void* buffer, size_t size, int* errorNumber) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, 0);
    // 0 means the peer has closed its end (or size was 0). An expired receive time-out comes back
    // as -1 with EAGAIN.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    SetError(errorNumber, errno);
    return -1;
  }
}

bool LocalSocketSetReceiveTimeout(int socket, uint32_t milliseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // Microseconds must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
  // Zero in both fields means no time-out.
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// The limit holds for each send call, so LocalSocketWriteAll may take longer in total when the
// data goes out in pieces.
bool LocalSocketSetSendTimeout(int socket, uint32_t milliseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int LocalSocketListen(const char* path, int backlog, int* errorNumber) {
  sockaddr_un addr;
  socklen_t size = 0;
  if (!MakeAddress(path, addr, size, errorNumber)) return -1;
  // An old socket of ours at the name is left over from an earlier run;
  // anything else there (a file, a link, someone else's socket) stays,
  // and the bind below fails on it.
  struct stat old {};
  // lstat looks at a link itself, so a link to one of our sockets is not taken for a socket.
  if (::lstat(path, &old) == 0) {
    if (!S_ISSOCK(old.st_mode) || old.st_uid != ::geteuid()) {
      SetError(errorNumber, EEXIST);
      return -1;
    }
    ::unlink(path);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(errorNumber, errno);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0 || ::listen(fd, backlog) != 0) {
    // errno is saved before close, which could overwrite it.
    SetError(errorNumber, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalSocketAccept(int listeningSocket, int* errorNumber) {
  for (;;) {
    // The accepted socket does not inherit close-on-exec from the listening one, so the flag is
    // asked for again.
    int fd = ::accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) break;
  }
  SetError(errorNumber, errno);
  return -1;
}

int LocalSocketWaitReadable(const int* sockets, bool* ready, size_t count, uint32_t milliseconds, int* errorNumber) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{sockets[i], POLLIN, 0};
  int r = ::poll(fds.data(), static_cast<nfds_t>(count), static_cast<int>(milliseconds));
  if (r < 0) {
    // An interrupted wait counts as nothing ready and may return before the time is up; callers
    // have to expect 0 early.
    if (errno == EINTR)
      r = 0;
    else {
      SetError(errorNumber, errno);
      return -1;
    }
  }
  // Hang-up and error count as readable, so the caller's next read finds out about them. Each
  // entry is written, also when nothing is ready.
  for (size_t i = 0; i < count; ++i) ready[i] = r > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return r;
}

int LocalEventQueueCreate(int* errorNumber) {
  int q = ::epoll_create1(EPOLL_CLOEXEC);
  if (q < 0) SetError(errorNumber, errno);
  return q;
}

bool LocalEventQueueAdd(int queue, int socket, int* errorNumber) {
  epoll_event event{};
  // Level-triggered: a socket with unread data is reported again by the next wait.
  event.events = EPOLLIN;
  event.data.fd = socket;
  if (::epoll_ctl(queue, EPOLL_CTL_ADD, socket, &event) == 0) return true;
  SetError(errorNumber, errno);
  return false;
}

// The result is dropped, so removing a socket that is not in the queue passes silently.
void LocalEventQueueRemove(int queue, int socket) {
  epoll_event event{};
  ::epoll_ctl(queue, EPOLL_CTL_DEL, socket, &event);
}

int LocalEventQueueWait(int queue, int* readySockets, size_t capacity, uint32_t milliseconds, int* errorNumber) {
  // epoll_wait refuses a capacity of 0 with EINVAL, so that case is answered here.
  if (capacity == 0) return 0;
  std::vector<epoll_event> events(capacity);
  int r = ::epoll_wait(queue, events.data(), static_cast<int>(capacity), static_cast<int>(milliseconds));
  if (r < 0) {
    if (errno == EINTR) return 0;
    SetError(errorNumber, errno);
    return -1;
  }
  // The descriptor stored by LocalEventQueueAdd comes back here. Ready sockets beyond the capacity
  // are left for a later call.
  for (int i = 0; i < r; ++i) readySockets[i] = events[static_cast<size_t>(i)].data.fd;
  return r;
}

void LocalSocketUnlink(const char* path) {
  if (path && *path) ::unlink(path);
}

void LocalSocketClose(int socket) {
  // A negative descriptor is skipped, so the result of a failed create or accept may be passed in.
  if (socket >= 0) ::close(socket);
}

}  // namespace Kobrinth::Platform
