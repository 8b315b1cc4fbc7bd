#pragma once
// A tiny server for the named-pipe tests: it listens on a local stream
// socket at a path, reads length-prefixed messages (a 4-byte length in the
// machine's byte order, then the bytes), records them, and answers each from
// its script in order.  A message with nothing scripted is counted as
// unexpected and the connection is closed.
//
// Thread-safe; the server runs on threads of its own and stops (removing the
// socket file) in its destructor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kobstandin {

struct ScriptedReply {
  std::string bytes;               // the reply, framed with its length
  size_t pieceSize = 0;            // send the bytes in pieces of this size (0: whole)
  uint32_t pieceDelayMs = 0;       // pause between pieces
  bool closeAfterLength = false;   // send only the length word, then close
  bool closeWithoutReply = false;  // close at once
  bool silent = false;             // never answer, keep the connection open
};

// The Agent's reply form: the status as 4 bytes (machine order), then the body.
std::string AgentPipeReply(uint32_t status, const std::string& body);

class PipeServer {
 public:
  // Listens at `path` (an old file there is removed).  Throws
  // std::runtime_error when it cannot.
  explicit PipeServer(std::string path);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  const std::string& Path() const;
  void Enqueue(ScriptedReply reply);
  std::vector<std::string> Messages() const;
  size_t ConnectionCount() const;
  size_t UnexpectedCount() const;
  void Stop();

 private:
  struct Impl;
  void AcceptLoop();
  void Serve(int fd);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kobstandin
