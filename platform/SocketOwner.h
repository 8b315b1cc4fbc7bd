#pragma once
// Who owns a TCP socket of this machine.  The kernel lists every TCP socket
// of the network namespace with its two ends and its owner's user id
// (Linux: /proc/net/tcp and /proc/net/tcp6); a client that is about to hand
// a secret to a local service checks with it that the service runs as the
// expected user.  Reading the tables blocks only on those files; nothing
// here throws.  Addresses are numeric IPv4 or IPv6 texts ("127.0.0.1",
// "::1", "::ffff:127.0.0.1").

#include <cstdint>
#include <string>

namespace Kobrinth::Platform {

struct TcpEnd {
  std::string address;
  uint16_t port = 0;
};

// In the text of one table (the format of /proc/net/tcp or tcp6): the owner
// of the socket whose own end is `self` and whose peer is `peer` (the
// service's end of a connection made to it); failing that, the owner of the
// socket listening on self's port, at self's address or at a wildcard
// address.  False when neither is listed or an address cannot be read.
bool FindTcpOwnerInTable(const std::string& table, const TcpEnd& self, const TcpEnd& peer, uint32_t* uid);

// The same over this machine's tables: the connection in either table
// first, then a listener in either.  False also when no table can be read.
bool FindTcpOwner(const TcpEnd& self, const TcpEnd& peer, uint32_t* uid);

// Connects to 127.0.0.1:`port`, reads the owner of the socket that took the
// connection (FindTcpOwner) and closes again.  False when nobody listens
// there or the owner is not listed.  Blocks for the local connect only.
bool FindLoopbackServiceOwner(uint16_t port, uint32_t* uid);

}  // namespace Kobrinth::Platform
