/*
 * Wraps the POSIX calls for IPv4 TCP: addresses and ports travel in host byte order and are
 * swapped only next to the system calls. Error codes go into one atomic shared by all threads; a
 * success does not reset it, so it means something only right after a failure. A client resolves,
 * creates and connects, a server creates, listens and accepts, and both then send, receive and
 * select on plain descriptors.
 */
#include "core/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/Time.h"

namespace Kobrinth::Socket {
namespace {

std::atomic<int32_t> g_lastError{0};

// Returns false so that a bool function can record its code and leave in one statement.
bool Fail(int32_t code) {
    g_lastError.store(code);
    return false;
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

// Reads the flags first, since F_SETFL replaces the whole set and would drop the others.
bool SetFlags(int socket, bool nonBlocking) {
    int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(socket, F_SETFL, flags) == 0;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

int32_t GetLastSocketError() { return g_lastError.load(); }
void SetLastSocketError(int32_t code) { g_lastError.store(code); }

// Sorting first makes the result depend on the set of addresses and the seed, not on the
// resolver's order.
void OrderAddresses(std::vector<uint32_t>& addresses, uint64_t seed) {
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    // The remainder plus 1 lies in 1..2147483646, the generator's valid states; a seed of 0 gives
    // 1.
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(seed % 2147483646u + 1));
    std::shuffle(addresses.begin(), addresses.end(), generator);
}

bool Resolve(const char* host, std::vector<uint32_t>& addresses) {
    addresses.clear();
    if (!host || !*host) return Fail(kSocketErrorResolve);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return Fail(kSocketErrorResolve);
    for (addrinfo* a = list; a; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addr)
            addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    ::freeaddrinfo(list);
    if (addresses.empty()) return Fail(kSocketErrorResolve);
    OrderAddresses(addresses, Time::GetTimeMs());
    return true;
}

int Create(uint32_t sendBuffer, uint32_t receiveBuffer) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        Fail(kSocketErrorCreate);
        return -1;
    }
    int send = static_cast<int>(sendBuffer ? sendBuffer : kDefaultSocketBuffer);
    int receive = static_cast<int>(receiveBuffer ? receiveBuffer : kDefaultSocketBuffer);
    // Set before any connect or listen, because TCP agrees its window scaling during the
    // handshake.
    if (::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send, sizeof send) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive) != 0) {
        ::close(s);
        Fail(kSocketErrorCreate);
        return -1;
    }
    return s;
}

bool SetNonBlocking(int socket) { return SetFlags(socket, true) || Fail(kSocketErrorNonBlocking); }
bool SetBlocking(int socket) { return SetFlags(socket, false) || Fail(kSocketErrorBlocking); }

bool Connect(int socket, uint32_t address, uint16_t port) {
    sockaddr_in a = MakeAddress(address, port);
    for (;;) {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) return Fail(kSocketInProgress);
        return Fail(kSocketErrorConnect);
    }
}

bool Listen(int socket, uint16_t port, bool everyAddress, int backlog) {
    int on = 1;
    // Has to come before bind, which is where a port still held by old connections would be
    // refused.
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Fail(kSocketErrorAddressReuse);
    sockaddr_in a = MakeAddress(everyAddress ? INADDR_ANY : INADDR_LOOPBACK, port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fail(kSocketErrorBind);
    if (::listen(socket, backlog) != 0) return Fail(kSocketErrorListen);
    return true;
}

int Accept(int listeningSocket, uint32_t* peerAddress) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int s = -1;
    do {
        s = ::accept4(listeningSocket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        Fail(WouldBlock(errno) ? kSocketWouldBlock : kSocketErrorAccept);
        return -1;
    }
    // The accepted socket inherits no non-blocking mode: make it blocking
    // explicitly, whatever the listener's mode.
    if (!SetFlags(s, false)) {
        ::close(s);
        // The client is closed above because a caller that gets -1 has no descriptor to close.
        Fail(kSocketErrorAcceptOption);
        return -1;
    }
    if (peerAddress) *peerAddress = ntohl(peer.sin_addr.s_addr);
    return s;
}

int64_t Send(int socket, const void* data, size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
        // Fewer bytes than size may be taken; the caller has to send the rest.
        ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        g_lastError.store(WouldBlock(errno) ? kSocketWouldBlock : errno);
        return -1;
    }
}

int64_t Receive(int socket, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::recv(socket, buffer, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        g_lastError.store(WouldBlock(errno) ? kSocketWouldBlock : errno);
        return -1;
    }
}

int Select(std::vector<int>* readable, std::vector<int>* writable, uint64_t timeoutUs) {
    fd_set reads, writes;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    int highest = -1;
    auto add = [&](std::vector<int>* list, fd_set& set) {
        if (!list) return true;
        for (int s : *list) {
            // FD_SET with such a value would write outside the set. Both lists are still unchanged
            // on this exit.
            if (s < 0 || s >= FD_SETSIZE) return false;  // select cannot watch it
            FD_SET(s, &set);
            highest = std::max(highest, s);
        }
        return true;
    };
    if (!add(readable, reads) || !add(writable, writes)) {
        g_lastError.store(EBADF);
        return -1;
    }
    timeval tv{};
    // tv_usec must stay below one million: 2500000 becomes 2 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeoutUs % 1000000);
    int r = ::select(highest + 1, &reads, &writes, nullptr, &tv);
    if (r < 0) {
        if (errno != EINTR) {
            g_lastError.store(errno);
            return -1;
        }
        // An interrupted wait is reported as a time-out, perhaps an early one. The sets are
        // unspecified after a failed select, so they are cleared and keep then empties both lists.
        r = 0;
        FD_ZERO(&reads);
        FD_ZERO(&writes);
    }
    auto keep = [](std::vector<int>* list, fd_set& set) {
        if (!list) return;
        list->erase(std::remove_if(list->begin(), list->end(), [&](int s) { return !FD_ISSET(s, &set); }), list->end());
    };
    keep(readable, reads);
    keep(writable, writes);
    // A socket that is ready in both lists counts twice.
    return r;
}

// After Listen on port 0 this gives the port the system picked. A failure here stores no error
// code.
bool LocalAddress(int socket, uint32_t* address, uint16_t* port) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &size) != 0) return false;
    if (address) *address = ntohl(a.sin_addr.s_addr);
    if (port) *port = ntohs(a.sin_port);
    return true;
}

// Takes -1, so the result of a failed Create or Accept may be passed.
void Close(int socket) {
    if (socket >= 0) ::close(socket);
}

}  // namespace Kobrinth::Socket
