#pragma once
// What the stand-in service programs share in their main: the --port and
// --port-file options, the stop signals, and announcing the chosen port.
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kobstandin {

struct ServerOptions {
  uint16_t port = 0;     // 0: any free port
  std::string portFile;  // empty: none
};

// Takes "--port N" or "--port-file FILE" at argv[i], leaving i on the value.
// False (and i unchanged) for any other option or a missing value.
inline bool TakeServerOption(int argc, char** argv, int& i, ServerOptions& options) {
  if (i + 1 >= argc) return false;
  const std::string option = argv[i];
  if (option == "--port")
    options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
  else if (option == "--port-file")
    options.portFile = argv[++i];
  else
    return false;
  return true;
}

// Blocks SIGINT and SIGTERM in the calling thread; threads started after it
// inherit the mask, so only WaitForStop sees them.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Prints "port N" on standard output, writes N to the port file when there
// is one, then waits for one of the blocked stop signals.
inline void AnnounceAndWaitForStop(uint16_t port, const std::string& portFile, const sigset_t& stop) {
  std::printf("port %u\n", port);
  std::fflush(stdout);
  if (!portFile.empty()) std::ofstream(portFile) << port << "\n";
  int sig = 0;
  sigwait(&stop, &sig);
}

}  // namespace kobstandin
