// kob-httpserver: the scriptable HTTP server as a program.
//
//   kob-httpserver [--port N] [--script FILE] [--record FILE] [--port-file FILE]
//
// --script names a JSON array of responses, answered in order, e.g.
//   [{"status": 200, "body": "{}", "headers": {"Content-Type": "application/json"}},
//    {"status": 404}, {"silent": true}, {"delayMs": 500, "status": 503}]
// Members: status, reason, headers (object), body, autoContentLength, delayMs,
// bodyDelayMs, pieceSize, pieceDelayMs, silent, dropBeforeResponse,
// dropAfterBodyBytes.  Requests beyond the script get 500.
// --record appends one JSON line per request (method, target, headers, body).
// The chosen port is printed as "port N" on standard output (and written to
// --port-file).  The server runs until SIGINT or SIGTERM.

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "standins/httpserver/HttpServer.h"

namespace {

kobstandin::ScriptedResponse FromJson(const nlohmann::json& j) {
  kobstandin::ScriptedResponse r;
  r.status = j.value("status", 200);
  r.reason = j.value("reason", std::string());
  r.body = j.value("body", std::string());
  r.autoContentLength = j.value("autoContentLength", true);
  r.delayMs = j.value("delayMs", 0u);
  r.bodyDelayMs = j.value("bodyDelayMs", 0u);
  r.pieceSize = j.value("pieceSize", static_cast<size_t>(0));
  r.pieceDelayMs = j.value("pieceDelayMs", 0u);
  r.silent = j.value("silent", false);
  r.dropBeforeResponse = j.value("dropBeforeResponse", false);
  r.dropAfterBodyBytes = j.value("dropAfterBodyBytes", static_cast<int64_t>(-1));
  if (j.contains("headers") && j["headers"].is_object())
    for (auto it = j["headers"].begin(); it != j["headers"].end(); ++it)
      r.headers.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
  return r;
}

int Usage() {
  std::fprintf(stderr, "usage: kob-httpserver [--port N] [--script FILE] [--record FILE] [--port-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string script, record, portFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--port")
      port = static_cast<uint16_t>(std::stoi(argv[++i]));
    else if (a == "--script")
      script = argv[++i];
    else if (a == "--record")
      record = argv[++i];
    else if (a == "--port-file")
      portFile = argv[++i];
    else
      return Usage();
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

  try {
    kobstandin::HttpServer server(port);
    if (!script.empty()) {
      std::ifstream in(script);
      if (!in) {
        std::fprintf(stderr, "kob-httpserver: cannot read %s\n", script.c_str());
        return 1;
      }
      nlohmann::json j = nlohmann::json::parse(in);
      if (!j.is_array()) {
        std::fprintf(stderr, "kob-httpserver: the script must be a JSON array\n");
        return 1;
      }
      for (const auto& item : j) server.Enqueue(FromJson(item));
    }
    std::mutex logMutex;
    std::ofstream log;
    if (!record.empty()) {
      log.open(record, std::ios::app);
      server.SetRecorder([&](const kobstandin::RecordedRequest& r) {
        nlohmann::json line{{"method", r.method}, {"target", r.target}, {"body", r.body}};
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& h : r.headers) headers.push_back({h.first, h.second});
        line["headers"] = headers;
        std::lock_guard<std::mutex> lock(logMutex);
        log << line.dump() << "\n" << std::flush;
      });
    }
    if (!portFile.empty()) std::ofstream(portFile) << server.Port() << "\n";
    std::cout << "port " << server.Port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kob-httpserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
