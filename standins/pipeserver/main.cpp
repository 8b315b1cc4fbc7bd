// kob-pipeserver: the pipe test server as a program.
//
//   kob-pipeserver --path SOCKET [--status N --body TEXT]
//
// Answers every message with the Agent's reply form: the status (default 200)
// as 4 bytes, then the body (default "{}").  Runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "standins/pipeserver/PipeServer.h"

int main(int argc, char** argv) {
  std::string path, body = "{}";
  uint32_t status = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--path")
      path = argv[i + 1];
    else if (a == "--status")
      status = static_cast<uint32_t>(std::stoul(argv[i + 1]));
    else if (a == "--body")
      body = argv[i + 1];
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: kob-pipeserver --path SOCKET [--status N --body TEXT]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    kobstandin::PipeServer server(path);
    // A long script of the same answer; one server serves a test run.
    for (int i = 0; i < 100000; ++i) server.Enqueue({kobstandin::AgentPipeReply(status, body)});
    std::cout << "listening " << path << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kob-pipeserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
