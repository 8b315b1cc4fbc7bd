/*
 * Finds which user owns the local end of a TCP connection by searching the kernel's socket tables
 * under /proc/net. Addresses from the caller and from the table are both brought to one 16-byte
 * form, so IPv4 and IPv6 rows compare directly. An exact connection is preferred, and a listener
 * on the same port is the fallback. For a loopback service, a short connection is opened first and
 * its two ends are then looked up the same way.
 */
#include "platform/SocketOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace Kobrinth::Platform {

namespace {

using Address = std::array<uint8_t, 16>;  // IPv6; IPv4 as ::ffff:a.b.c.d

// Compared as text with the table's state column, so it has to match the kernel's two upper-case
// digits exactly.
constexpr const char* kListenState = "0A";
// A table of this many bytes is more than any machine lists; it is read no further.
constexpr size_t kMaxTableBytes = 64u << 20;

bool ParseAddressText(const std::string& text, Address& out) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

bool IsWildcard(const Address& a) {
  static const Address any6{};
  Address any4{};
  any4[10] = any4[11] = 0xff;
  return a == any6 || a == any4;
}

// "0100007F:0460" (tcp) or 32 hex digits and a port (tcp6): each group of 8
// digits is one 32-bit word of the address as the kernel holds it in memory.
bool ParseTableEnd(const std::string& field, Address& address, uint16_t& port) {
  const size_t colon = field.find(':');
  // The colon's position tells the family, and the total length must leave exactly four port
  // digits: 13 characters for IPv4, 37 for IPv6.
  if (colon == std::string::npos || (colon != 8 && colon != 32) || field.size() != colon + 5) return false;
  uint8_t bytes[16] = {};
  for (size_t word = 0; word < colon / 8; ++word) {
    char* end = nullptr;
    const std::string digits = field.substr(word * 8, 8);
    const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
    if (*end != '\0') return false;
    const uint32_t v = static_cast<uint32_t>(value);
    // Copying the word in host order restores the bytes as they lie in memory. On a little-endian
    // machine 0100007F gives 7f 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes + word * 4, &v, 4);
  }
  if (colon == 8) {
    address.fill(0);
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, bytes, 4);
  } else {
    std::memcpy(address.data(), bytes, 16);
  }
  char* end = nullptr;
  const std::string digits = field.substr(colon + 1);
  const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
  if (*end != '\0' || value > 0xffff) return false;
  // Unlike the address, the port is printed as an ordinary number and needs no byte swap: 0460 is
  // 1120.
  port = static_cast<uint16_t>(value);
  return true;
}

enum class Match { Connection, Listener };

bool FindIn(const std::string& table, const Address& self, uint16_t selfPort, const Address& peer, uint16_t peerPort,
            Match match, uint32_t* uid) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, owner;
    // Columns are split at blanks. The queue pair and the timer pair are each joined by a colon
    // and read as one word, which makes the owner the eighth.
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner))
      continue;  // the heading, or a line of another shape
    Address localAddress, remoteAddress;
    uint16_t localPort = 0, remotePort = 0;
    // The heading has enough words to get this far, but its column titles are not addresses, so it
    // is dropped here.
    if (!ParseTableEnd(local, localAddress, localPort) || !ParseTableEnd(remote, remoteAddress, remotePort)) continue;
    if (localPort != selfPort) continue;
    bool found = false;
    // A connection must match at all four points, both addresses and both ports. A listener has no
    // peer yet, so only its own side is compared, and a wildcard address is accepted.
    if (match == Match::Connection)
      found = localAddress == self && remoteAddress == peer && remotePort == peerPort && state != kListenState;
    else
      found = state == kListenState && (localAddress == self || IsWildcard(localAddress));
    if (!found) continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(owner.c_str(), &end, 10);
    // An owner that is not a plain 32-bit number skips the row; `uid` is written only for a match.
    if (*end != '\0' || owner.empty() || value > UINT32_MAX) continue;
    *uid = static_cast<uint32_t>(value);
    return true;
  }
  return false;
}

bool ReadTable(const char* path, std::string& out) {
  out.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after the append, so the text may pass the limit by up to one buffer. The last row
    // may then be cut short.
    if (out.size() > kMaxTableBytes) break;
  }
  ::close(fd);
  return true;
}

}  // namespace

bool FindTcpOwnerInTable(const std::string& table, const TcpEnd& self, const TcpEnd& peer, uint32_t* uid) {
  Address selfAddress, peerAddress;
  if (!uid || !ParseAddressText(self.address, selfAddress) || !ParseAddressText(peer.address, peerAddress))
    return false;
  // The whole table is searched for the connection before any listener is considered, so row order
  // cannot let a listener win.
  return FindIn(table, selfAddress, self.port, peerAddress, peer.port, Match::Connection, uid) ||
         FindIn(table, selfAddress, self.port, peerAddress, peer.port, Match::Listener, uid);
}

bool FindTcpOwner(const TcpEnd& self, const TcpEnd& peer, uint32_t* uid) {
  Address selfAddress, peerAddress;
  if (!uid || !ParseAddressText(self.address, selfAddress) || !ParseAddressText(peer.address, peerAddress))
    return false;
  std::string tables[2];
  const bool read4 = ReadTable("/proc/net/tcp", tables[0]);
  const bool read6 = ReadTable("/proc/net/tcp6", tables[1]);
  // One table is enough, since a system without IPv6 has no tcp6 file; the other string is then
  // empty and matches nothing.
  if (!read4 && !read6) return false;
  // The kind of match is the outer loop on purpose: an exact connection in the second table has to
  // win over a listener in the first.
  for (Match match : {Match::Connection, Match::Listener})
    for (const std::string& table : tables)
      if (FindIn(table, selfAddress, self.port, peerAddress, peer.port, match, uid)) return true;
  return false;
}

bool FindLoopbackServiceOwner(uint16_t port, uint32_t* uid) {
  if (!uid || port == 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A listener whose queue is full would hold a blocking connect.
  struct timeval limit {};
  limit.tv_sec = 1;
  // On Linux the send timeout also limits connect, so this waits about one second at most; a
  // timeout then counts as no owner found.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in service{};
  service.sin_family = AF_INET;
  service.sin_port = htons(port);
  service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&service), sizeof(service));
  sockaddr_in own{};
  socklen_t size = sizeof(own);
  bool found = false;
  // getsockname gives the port the kernel picked for this side, which the search needs as the
  // peer.
  if (connected == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &own.sin_addr, text, sizeof(text));
    // The ends are seen from the service: its address is `self` and this socket is the peer. The
    // socket stays open until the search is done, because its connection is what the table has to
    // show.
    found = FindTcpOwner({"127.0.0.1", port}, {text, ntohs(own.sin_port)}, uid);
  }
  ::close(fd);
  return found;
}

}  // namespace Kobrinth::Platform
