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

#include <cstdio>
#include <cstdlib>
#include <string>

#include "standins/httpserver/ServerMain.h"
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
  const sigset_t stop = kobstandin::BlockStopSignals();

  // The port first: the service is made before the options that set it up.
  kobstandin::ServerOptions server;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--port" && i + 1 < argc) server.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
  try {
    kobstandin::PatchService service(server.port);
    kobstandin::PatchFault fault = kobstandin::PatchFault::None;
    int faultCount = -1, faultStatus = 500;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto need = [&](int n) { return i + n < argc; };
      if (kobstandin::TakeServerOption(argc, argv, i, server)) continue;
      if (a == "--setup" && need(3)) {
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
      } else if (a == "--fault-count" && need(1))
        faultCount = std::atoi(argv[++i]);
      else if (a == "--fault-status" && need(1))
        faultStatus = std::atoi(argv[++i]);
      else
        return Usage();
    }
    if (fault != kobstandin::PatchFault::None) service.SetFault(fault, faultCount, faultStatus);
    kobstandin::AnnounceAndWaitForStop(service.Port(), server.portFile, stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kob-patch-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
