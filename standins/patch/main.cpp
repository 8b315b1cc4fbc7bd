// kob-patch-server: the stand-in patch service as a program.
//
//   kob-patch-server [--port N] [--port-file FILE]
//                    [--setup CODE MANIFEST BUILD] [--agent MANIFEST VERSION]
//                    [--record PROGRAM COMPONENT VALUE]...
//                    [--fault none|status|hang|drop|malformed|empty] [--fault-count N] [--fault-status S]
//
// Answers POSTs of the version query to "/patch".  The chosen port is
// printed as "port N" on standard output (and written to --port-file).  Runs
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "standins/patch/PatchService.h"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: kob-patch-server [--port N] [--port-file FILE] [--setup CODE MANIFEST BUILD] "
               "[--agent MANIFEST VERSION] [--record PROGRAM COMPONENT VALUE]... [--fault KIND] "
               "[--fault-count N] [--fault-status S]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  uint16_t port = 0;
  std::string portFile;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
  try {
    kobstandin::PatchService service(port);
    kobstandin::PatchFault fault = kobstandin::PatchFault::None;
    int faultCount = -1, faultStatus = 500;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto need = [&](int n) { return i + n < argc; };
      if (a == "--port" && need(1)) ++i;
      else if (a == "--port-file" && need(1)) portFile = argv[++i];
      else if (a == "--setup" && need(3)) {
        service.SetSetup(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]));
        i += 3;
      } else if (a == "--agent" && need(2)) {
        service.SetAgent(argv[i + 1], std::atoi(argv[i + 2]));
        i += 2;
      } else if (a == "--record" && need(3)) {
        service.SetRecord(argv[i + 1], argv[i + 2], argv[i + 3]);
        i += 3;
      } else if (a == "--fault" && need(1)) {
        if (!kobstandin::ParsePatchFault(argv[++i], fault)) return Usage();
      } else if (a == "--fault-count" && need(1)) faultCount = std::atoi(argv[++i]);
      else if (a == "--fault-status" && need(1)) faultStatus = std::atoi(argv[++i]);
      else return Usage();
    }
    if (fault != kobstandin::PatchFault::None) service.SetFault(fault, faultCount, faultStatus);
    std::printf("port %u\n", service.Port());
    std::fflush(stdout);
    if (!portFile.empty()) std::ofstream(portFile) << service.Port() << "\n";
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kob-patch-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
