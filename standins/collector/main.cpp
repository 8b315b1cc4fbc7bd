// kob-collector: the stand-in analytics collectors as a program.
//
//   kob-collector [--port N] [--status S] [--location URL] [--delay-ms D]
//                 [--silent] [--record FILE] [--port-file FILE]
//
// Serves the BI collector ("/submit/CRVN_APP") and the measurement-protocol
// collect endpoint ("/collect") on 127.0.0.1.  Every message and hit is
// decoded and written as one line to --record (or standard output):
//   BI <full message name> <message in text form>
//   MP <hit text>
//   rejected <why>
// The chosen port is printed as "port N" on standard output (and written to
// --port-file).  Runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <unistd.h>

#include "standins/collector/CollectorService.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: kob-collector [--port N] [--status S] [--location URL] [--delay-ms D] [--silent]"
               " [--record FILE] [--port-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  kobstandin::CollectorAnswer answer;
  std::string record, portFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--silent") {
      answer.silent = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--port")
      port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (a == "--status")
      answer.status = std::atoi(v.c_str());
    else if (a == "--location")
      answer.location = v;
    else if (a == "--delay-ms")
      answer.delayMs = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (a == "--record")
      record = v;
    else if (a == "--port-file")
      portFile = v;
    else
      return Usage();
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  std::ofstream recordFile;
  if (!record.empty()) {
    recordFile.open(record, std::ios::app);
    if (!recordFile) {
      std::fprintf(stderr, "kob-collector: cannot open %s\n", record.c_str());
      return 1;
    }
  }
  std::mutex outMutex;
  kobstandin::CollectorService collector(port);
  collector.SetAnswer(answer);
  collector.SetRecorder([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(outMutex);
    std::ostream& out = recordFile.is_open() ? static_cast<std::ostream&>(recordFile) : std::cout;
    out << line << std::endl;
  });
  std::cout << "port " << collector.Port() << std::endl;
  if (!portFile.empty()) {
    std::ofstream(portFile) << collector.Port() << "\n";
  }
  while (!gStop) {
    usleep(50 * 1000);
  }
  collector.Stop();
  return 0;
}
