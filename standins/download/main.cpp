// kob-download-server: the stand-in download service as a program.
//
//   kob-download-server --root DIR [--port N] [--fault NAME [--count N]]
//                       [--stall-ms N] [--block-size B] [--log FILE]
//
// Prints "port <n>" on its first line once it listens, then serves DIR until
// it receives SIGTERM or SIGINT.  Faults: none, dead, stall, wrongbytes,
// wrongmd5, truncate, ignorerange, notfound.  With --log, a line per request
// (method, target, range, status, body bytes sent) is appended to FILE.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standins/download/DownloadService.h"

int main(int argc, char** argv) {
  std::string root, log;
  int port = 0, count = -1;
  long stallMs = 0, blockSize = 0;
  kobstandin::DownloadFault fault = kobstandin::DownloadFault::None;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      fprintf(stderr, "missing value for %s\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--root")
      root = v;
    else if (a == "--port")
      port = atoi(v);
    else if (a == "--log")
      log = v;
    else if (a == "--count")
      count = atoi(v);
    else if (a == "--stall-ms")
      stallMs = atol(v);
    else if (a == "--block-size")
      blockSize = atol(v);
    else if (a == "--fault") {
      if (!kobstandin::ParseFault(v, fault)) {
        fprintf(stderr, "unknown fault %s\n", v);
        return 2;
      }
    } else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (root.empty() || port < 0 || port > 65535) {
    fprintf(stderr,
            "usage: kob-download-server --root DIR [--port N] [--fault NAME [--count N]] [--stall-ms N] [--block-size "
            "B] [--log FILE]\n");
    return 2;
  }
  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  kobstandin::DownloadService service(root, static_cast<uint16_t>(port));
  service.SetFault(fault, count);
  service.SetStallMs(static_cast<uint32_t>(stallMs));
  service.SetBlockSize(blockSize);
  if (!log.empty() && !service.SetRequestLog(log)) {
    fprintf(stderr, "cannot open %s\n", log.c_str());
    return 1;
  }
  printf("port %u\n", service.Port());
  fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
