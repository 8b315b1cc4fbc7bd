#pragma once
// A TCP port of 127.0.0.1 that a test holds for its own use.

#include <cstdint>

namespace kobtest {

// Binds a socket to a port of 127.0.0.1 that the system picks, and keeps it
// for the life of the object, so that no other test's server can take the
// port meanwhile (a port only looked up and given back can be handed to
// another process at once).  Listening, connections wait in its backlog
// until the test accepts them; bound only, nothing answers there.  Port()
// is 0 when the system gave no port.
class LoopbackPort {
 public:
  enum Mode { kBoundOnly, kListening };
  explicit LoopbackPort(Mode mode);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  uint16_t Port() const { return port_; }
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kobtest
