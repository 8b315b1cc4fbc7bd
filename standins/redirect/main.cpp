// kob-redirect-server: the stand-in redirect service as a program.
//
//   kob-redirect-server [--port N] [--port-file FILE] [--region R] [--country C]
//                       [--geo-status S] [--geo-hang]
//
// GET /geoip answers the status (204 unless set) with "X-Geoip-Region" and
// "X-Geoip-Country" (an empty value leaves the header out); the help-link
// pages /App/<locale>/setup/error/<code> and /App/<locale>/setup/app answer
// 200.  The chosen port is printed as "port N" on standard output (and
// written to --port-file).  Runs until SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "standins/httpserver/ServerMain.h"
#include "standins/redirect/RedirectService.h"

int main(int argc, char** argv) {
  const sigset_t stop = kobstandin::BlockStopSignals();

  kobstandin::ServerOptions server;
  std::string region = "US", country = "US";
  kobstandin::GeoReply reply;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--geo-hang") {
      reply.silent = true;
      continue;
    }
    if (kobstandin::TakeServerOption(argc, argv, i, server)) continue;
    if (i + 1 >= argc) {
      std::fprintf(stderr,
                   "usage: kob-redirect-server [--port N] [--port-file FILE] [--region R] [--country C] "
                   "[--geo-status S] [--geo-hang]\n");
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--region")
      region = v;
    else if (a == "--country")
      country = v;
    else if (a == "--geo-status")
      reply.status = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "kob-redirect-server: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  reply.headers.clear();
  if (!region.empty()) reply.headers.emplace_back("X-Geoip-Region", region);
  if (!country.empty()) reply.headers.emplace_back("X-Geoip-Country", country);
  try {
    kobstandin::RedirectService service(server.port);
    service.SetGeoReply(reply);
    kobstandin::AnnounceAndWaitForStop(service.Port(), server.portFile, stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kob-redirect-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
