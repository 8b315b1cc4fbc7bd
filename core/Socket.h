#pragma once
// TCP stream sockets over IPv4: name resolution, buffer sizes, blocking and
// non-blocking modes, connect, bind and listen, accept, send and receive,
// and select-based waits.
//
// A socket is an int descriptor (-1: none).  Failures return false / -1 and
// leave a code in the process-wide socket error (GetLastSocketError); the
// codes are the constants below.  No call raises a broken-pipe signal.  A
// listening socket is bound to 127.0.0.1 unless the caller asks for every
// address.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kobrinth::Socket {

enum SocketError : int32_t {
    kSocketOk = 0,
    kSocketErrorCreate = 8000,
    kSocketErrorNonBlocking = 8001,
    kSocketErrorBlocking = 8002,
    kSocketErrorAcceptOption = 8003,
    kSocketErrorResolve = 8004,
    kSocketErrorAddressReuse = 8005,
    kSocketErrorAccept = 8006,
    kSocketErrorBind = 8007,
    kSocketErrorListen = 8008,
    kSocketErrorConnect = 8009,
    kSocketInProgress = 9000,  // a non-blocking connect goes on
    kSocketWouldBlock = 9001,  // a non-blocking read or write found nothing to do
};

int32_t GetLastSocketError();
void SetLastSocketError(int32_t code);

// The buffer size used when a caller passes 0.
inline constexpr uint32_t kDefaultSocketBuffer = 16384;

// The IPv4 addresses of `host` (host byte order): sorted, duplicates
// removed, then shuffled with a generator seeded from the millisecond
// clock, so that callers spread over the addresses.  False (8004) when the
// name has no IPv4 address.
bool Resolve(const char* host, std::vector<uint32_t>& addresses);
// The sort-then-shuffle step on its own, with a given seed.
void OrderAddresses(std::vector<uint32_t>& addresses, uint64_t seed);

// A new stream socket (close-on-exec) with the given send and receive
// buffer sizes (0: 16384); -1 (8000) on failure.
int Create(uint32_t sendBuffer, uint32_t receiveBuffer);
bool SetNonBlocking(int socket);  // 8001
bool SetBlocking(int socket);     // 8002

// Connects to address:port (host byte order).  A non-blocking socket whose
// connect goes on returns false with 9000; wait for it to become writable.
bool Connect(int socket, uint32_t address, uint16_t port);

// Allows address reuse (8005), binds to 127.0.0.1, or to every address
// when `everyAddress` (8007), and listens (8008).  Port 0 picks a free one.
bool Listen(int socket, uint16_t port, bool everyAddress, int backlog);

// Accepts one client (close-on-exec, no broken-pipe signal); -1 with 8006,
// 9001 when a non-blocking listener has nobody waiting, 8003 when the
// client's options cannot be set.
int Accept(int listeningSocket, uint32_t* peerAddress = nullptr);

// One send or receive: the count (receive: 0 at the end of the stream), or
// -1: 9001 when a non-blocking socket would block, else the system error.
int64_t Send(int socket, const void* data, size_t size);
int64_t Receive(int socket, void* buffer, size_t size);

// Waits at most `timeoutUs` microseconds until a socket of `readable` can be
// read or one of `writable` written; each list keeps only its ready ones.
// The count of ready sockets, 0 on time-out, -1 on an error (a descriptor
// beyond what select can watch is refused).
int Select(std::vector<int>* readable, std::vector<int>* writable, uint64_t timeoutUs);

// The address and port the socket is bound to (host byte order).
bool LocalAddress(int socket, uint32_t* address, uint16_t* port);

void Close(int socket);

}  // namespace Kobrinth::Socket
