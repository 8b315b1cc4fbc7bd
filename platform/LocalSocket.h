#pragma once
// Local stream sockets (AF_UNIX) behind a small interface.  A socket is an
// int descriptor; -1 means none.
//
// Every call blocks only as the socket does (connect, write and read wait
// for the peer; a receive time-out bounds the reads).  Errors come back as
// false / -1 with the system error number in *errorNumber.

#include <cstddef>
#include <cstdint>

namespace Kobrinth::Platform {

// The longest socket path that fits the address (the terminating zero needs
// the last byte of its 108).
size_t LocalSocketMaxPathLength();

// A new stream socket (close-on-exec), or -1.
int LocalSocketCreate(int* errorNumber);

// Connects to the socket at `path`.  A path that does not fit the address
// fails with ENAMETOOLONG instead of connecting to a shortened name.
bool LocalSocketConnect(int socket, const char* path, int* errorNumber);

// The user id of the process on the other end of a connected socket, as the
// kernel recorded it when the peer created its socket (SO_PEERCRED).
bool LocalSocketPeerUid(int socket, uint32_t* uid, int* errorNumber);

// Writes all `size` bytes, looping on short writes and retrying on EINTR.
// A closed peer is an error (EPIPE), never a signal.
bool LocalSocketWriteAll(int socket, const void* data, size_t size, int* errorNumber);

// One read of at most `size` bytes, retried only on EINTR: the count (> 0),
// 0 at the end of the stream, -1 on any other error (a receive time-out
// gives EAGAIN).
int64_t LocalSocketRead(int socket, void* buffer, size_t size, int* errorNumber);

// Bounds every later read; 0 waits for ever.
bool LocalSocketSetReceiveTimeout(int socket, uint32_t milliseconds);
// Bounds every later write (a peer that reads nothing); 0 waits for ever.
bool LocalSocketSetSendTimeout(int socket, uint32_t milliseconds);

// The listening side: removes an old socket at `path` when it belongs to
// this user, binds a new socket there and listens.  The socket, or -1: a
// path that does not fit fails with ENAMETOOLONG, anything else at the name
// (a file, a link, another user's socket) with EEXIST and is left alone.
int LocalSocketListen(const char* path, int backlog, int* errorNumber);

// Accepts one waiting client (close-on-exec); -1 when none could be taken.
int LocalSocketAccept(int listeningSocket, int* errorNumber);

// Waits at most `milliseconds` until one of `sockets` can be read (or has
// been closed by its peer); ready[i] is set for each.  The count of ready
// sockets, 0 on time-out, -1 on an error (EINTR counts as a time-out).
int LocalSocketWaitReadable(const int* sockets, bool* ready, size_t count, uint32_t milliseconds, int* errorNumber);

// An event queue over sockets (epoll): register sockets, then wait until
// some of them can be read (or were closed by the peer).  The queue is a
// descriptor; close it with LocalSocketClose.
int LocalEventQueueCreate(int* errorNumber);
bool LocalEventQueueAdd(int queue, int socket, int* errorNumber);
void LocalEventQueueRemove(int queue, int socket);
// Waits at most `milliseconds`; stores up to `capacity` ready sockets.  The
// count, 0 on time-out (EINTR counts as one), -1 on an error.
int LocalEventQueueWait(int queue, int* readySockets, size_t capacity, uint32_t milliseconds, int* errorNumber);

// Removes the file at a socket path.
void LocalSocketUnlink(const char* path);

// Closes the socket; -1 does nothing.
void LocalSocketClose(int socket);

}  // namespace Kobrinth::Platform
