#pragma once
// The stand-in Agent's service: one set of handlers served over HTTP on
// 127.0.0.1 and over the two named pipes ("<bundle>.<port>.pipe" and
// "<bundle>.pipe", each message a 4-byte length in machine order, then the
// bytes; the reply is the 4-byte status, the body and one 0 byte).
//
// "GET /agent" is open and answers the status keys the client's probe looks
// for; every other request must carry the issued token in "Authorization"
// (401 otherwise).  Request bodies are read with the project's JSON reader
// (a body it cannot read gets 400); replies are written with its writer
// (raw UTF-8, no \u escapes).  "DELETE /agent" answers 200 and asks the
// program to exit.  Faults and canned routes come from the script
// (AgentScript.h); every request is appended to the request log.
//
// Later product flows plug in with AddHandler.  Thread-safe; the servers
// run on threads of their own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/Elements.h"
#include "standins/agent/AgentScript.h"

namespace kobstandin {

class HttpServer;

struct AgentRequest {
  std::string transport;  // "http" or "pipe"
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& name) const;
};

struct AgentReply {
  int32_t status = 200;
  std::string body;
  bool stall = false;    // never answer
  bool drop = false;     // close without an answer
  uint32_t delayMs = 0;  // before answering
};

class AgentService {
 public:
  // A handler answers an authorized request whose body (already read) is
  // `body`.
  using Handler = std::function<AgentReply(const AgentRequest& request, const json::Object& body)>;

  AgentService(std::string bundlePath, AgentScript script);
  ~AgentService();

  // Listens (HTTP on a free port, then the pipes) and publishes the port.
  // False when the HTTP server cannot start.
  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }
  const std::string& Token() const { return token_; }

  // Handlers for `method` and a path that equals `path` or starts with
  // `path` + "/"; later ones take precedence.
  void AddHandler(const std::string& method, const std::string& path, Handler handler);

  // Called with every status reply (GET /agent) after its usual keys,
  // unless the script replaces the whole body: a product flow adds what it
  // reports there (the Agent's own update).  One at a time; a later call
  // replaces it.
  using StatusExtender = std::function<void(const AgentRequest& request, json::Object& status)>;
  void SetStatusExtender(StatusExtender extender);

  // The answer to one request (faults, authorization, routes), logged.
  AgentReply Handle(const AgentRequest& request);

  // Blocks until DELETE /agent arrived or `timeoutMs` passed; true for the former.
  bool WaitForExitRequest(uint32_t timeoutMs);

  // Appends one line to the request log.
  void Log(const AgentLogEntry& entry);

 private:
  AgentReply Dispatch(const AgentRequest& request, const std::string& auth);
  AgentReply StatusReply(const AgentRequest& request);
  bool TakeFault(const AgentRequest& request, AgentFault& fault);
  void PipeAcceptLoop(int listener);
  void ServePipe(int fd);

  std::string bundle_;
  AgentScript script_;
  std::string token_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpServer> http_;
  std::vector<int> pipeListeners_;
  std::vector<std::string> pipePaths_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable exitCv_;
  bool exitRequested_ = false;
  std::vector<std::pair<std::string, std::pair<std::string, Handler>>> handlers_;
  StatusExtender statusExtender_;
  std::mutex logMutex_;
  std::mutex connMutex_;
  std::vector<int> connections_;
  std::vector<std::thread> connectionThreads_;
};

}  // namespace kobstandin
