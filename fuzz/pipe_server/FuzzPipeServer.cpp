// Sends any bytes to the named-pipe server as a client would: partial and
// oversized lengths, several frames at once, frames cut short.  The server
// must answer every complete message with one whole frame, drop what is
// malformed and keep serving; every answer read back must be well framed.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/NamedPipe.h"
#include "platform/LocalSocket.h"

namespace {

class Echo : public Kobrinth::NamedPipe::Dispatcher {
 public:
  explicit Echo(std::string path) : path_(std::move(path)) {}
  void OnData(const uint8_t*, uint32_t length, bool) override { received_ += length; }
  void GetNextMessage(std::string& message) override {
    message = "ok:" + std::to_string(received_);
    received_ = 0;
  }
  bool IsRunning() override { return true; }
  const char* GetPipeName() override { return path_.c_str(); }
  void OnError(const char*, const char*, int) override {}

 private:
  std::string path_;
  uint64_t received_ = 0;  // touched only on the server thread
};

std::string& PipePath() {
  static std::string path = [] {
    char folder[] = "/tmp/fuzz-pipe-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    return std::string(folder) + "/pipe";
  }();
  return path;
}

void StartServerOnce() {
  static Echo* echo = new Echo(PipePath());
  static Kobrinth::NamedPipe::Server* server = [] {
    auto* s = new Kobrinth::NamedPipe::Server;
    if (!s->Start(echo)) std::abort();
    // Wait (bounded) until it listens.
    for (int i = 0; i < 2000 && access(PipePath().c_str(), F_OK) != 0; ++i) usleep(1000);
    return s;
  }();
  (void)server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartServerOnce();
  int err = 0;
  int fd = Kobrinth::Platform::LocalSocketCreate(&err);
  if (fd < 0) return 0;
  if (!Kobrinth::Platform::LocalSocketConnect(fd, PipePath().c_str(), &err)) {
    Kobrinth::Platform::LocalSocketClose(fd);
    return 0;
  }
  Kobrinth::Platform::LocalSocketSetReceiveTimeout(fd, 2000);
  Kobrinth::Platform::LocalSocketWriteAll(fd, data, size, &err);
  ::shutdown(fd, SHUT_WR);  // the server sees the end and drops us
  std::string got;
  char buffer[4096];
  for (int64_t n; (n = Kobrinth::Platform::LocalSocketRead(fd, buffer, sizeof buffer, &err)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  Kobrinth::Platform::LocalSocketClose(fd);
  // Every answer is one whole frame "ok:<count>".
  size_t at = 0;
  while (at < got.size()) {
    if (got.size() - at < 4) __builtin_trap();
    uint32_t length = 0;
    std::memcpy(&length, got.data() + at, 4);
    at += 4;
    if (length > got.size() - at || got.compare(at, 3, "ok:") != 0) __builtin_trap();
    at += length;
  }
  return 0;
}
