/*
 * Answers requests arriving over HTTP and over Unix sockets by passing both through Handle, which
 * applies faults, authorization, canned routes and handlers in one place and logs the outcome.
 * Start opens the HTTP server first because its port is part of one socket name and is what the
 * port file publishes. Stop ends the accept threads before the connection threads, so no new
 * connection can appear while it cleans up. mutex_ guards the fault counters, handlers, extender
 * and exit flag, connMutex_ the connection lists, and logMutex_ the log file. Handlers and the
 * extender are called with mutex_ released.
 */
#include "standins/agent/AgentService.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "json/Reader.h"
#include "json/Writer.h"
#include "standins/httpserver/HttpServer.h"

namespace kobstandin {
namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values, so bytes above 127 go through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string RandomToken() {
  std::random_device device;
  std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device());
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += kHex[generator() % 16];
  return token;
}

// read may deliver less than asked, so the loop continues until the buffer is full. End of stream
// counts as failure, even after part of the data has arrived.
bool ReadExactly(int fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// method 0 path 0 ("name:value\n")* 0 body 0
bool ParsePipeRequest(const std::string& bytes, AgentRequest& out) {
  // Three zero bytes are required. For GET, /agent, no headers and an empty body they are found at
  // 3, 10 and 11, and the body starts at 12.
  const size_t m = bytes.find('\0');
  if (m == std::string::npos) return false;
  const size_t p = bytes.find('\0', m + 1);
  if (p == std::string::npos) return false;
  const size_t h = bytes.find('\0', p + 1);
  if (h == std::string::npos) return false;
  out.method = bytes.substr(0, m);
  out.path = bytes.substr(m + 1, p - m - 1);
  const std::string headers = bytes.substr(p + 1, h - p - 1);
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    const size_t colon = line.find(':');
    // The value is kept exactly as sent, including a space after the colon. A line without a colon
    // is skipped, and a repeated name keeps its last value.
    if (colon != std::string::npos) out.headers[Lower(line.substr(0, colon))] = line.substr(colon + 1);
    start = end + 1;
  }
  std::string body = bytes.substr(h + 1);
  // One closing zero is removed if present; a body that lacks it is accepted, and further zeros
  // belong to the body.
  if (!body.empty() && body.back() == '\0') body.pop_back();
  out.body = body;
  return true;
}

}  // namespace

std::string AgentRequest::Header(const std::string& name) const {
  const auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

AgentService::AgentService(std::string bundlePath, AgentScript script)
    : bundle_(std::move(bundlePath)), script_(std::move(script)) {
  // Reads script_ because the parameter has already been moved from.
  token_ = script_.token.empty() ? RandomToken() : script_.token;
}

AgentService::~AgentService() { Stop(); }

bool AgentService::Start() {
  try {
    http_ = std::make_unique<HttpServer>(0);
  } catch (const std::exception&) {
    return false;
  }
  port_ = http_->Port();
  // Translates between the server's types and the service's. Stall, drop and delay are handed on
  // for the HTTP server to carry out, while ServePipe acts on them itself.
  http_->SetHandler([this](const RecordedRequest& recorded) {
    AgentRequest request;
    request.transport = "http";
    request.method = recorded.method;
    request.path = recorded.target;
    for (const auto& header : recorded.headers) request.headers[Lower(header.first)] = header.second;
    request.body = recorded.body;
    const AgentReply reply = Handle(request);
    ScriptedResponse response;
    response.status = reply.status;
    response.body = reply.body;
    response.delayMs = reply.delayMs;
    response.silent = reply.stall;
    response.dropBeforeResponse = reply.drop;
    if (!reply.body.empty()) response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return response;
  });

  if (script_.pipes) {
    // With port 5000 the names end in ".5000.pipe" and ".pipe". A name that cannot be opened is
    // skipped, and Start still succeeds over HTTP.
    for (const std::string& path : {bundle_ + "." + std::to_string(port_) + ".pipe", bundle_ + ".pipe"}) {
      sockaddr_un address{};
      // sun_path must also hold the terminating zero, so a path of exactly its size is already too
      // long.
      if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "Agent stand-in: pipe name too long: %s\n", path.c_str());
        continue;
      }
      // A socket file left by an earlier run would make bind fail with "address in use".
      unlink(path.c_str());
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        continue;
      }
      pipeListeners_.push_back(fd);
      pipePaths_.push_back(path);
      threads_.emplace_back([this, fd] { PipeAcceptLoop(fd); });
    }
  }

  // Done last, so a client that finds the port file meets listeners that are already open.
  if (script_.writePortFile) {
    // Written whole under a temporary name, then renamed, so the client
    // never reads half a port.
    const std::string portFile = AgentPortFilePath(bundle_);
    const std::string temp = portFile + ".tmp";
    {
      // The inner scope closes the stream, and so flushes the port, before the rename makes the
      // file visible.
      std::ofstream out(temp, std::ios::trunc);
      out << port_;
    }
    std::rename(temp.c_str(), portFile.c_str());
  }
  return true;
}

void AgentService::Stop() {
  // The first caller does the work; later calls, such as the destructor's after an explicit Stop,
  // return at once.
  if (stopping_.exchange(true)) return;
  // The accept loops notice stopping_ within one 50 ms poll. Once they are joined,
  // connectionThreads_ can no longer grow.
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> guard(connMutex_);
    // shutdown wakes a thread blocked in read but leaves the descriptor open, since ServePipe
    // closes its own.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    // The threads are moved out so they can be joined without connMutex_. ServePipe takes that
    // lock as it ends, so joining under it would deadlock.
    connections.swap(connectionThreads_);
  }
  for (std::thread& t : connections)
    if (t.joinable()) t.join();
  if (http_) http_->Stop();
  for (int fd : pipeListeners_) close(fd);
  for (const std::string& path : pipePaths_) unlink(path.c_str());
  if (script_.writePortFile) unlink(AgentPortFilePath(bundle_).c_str());
}

void AgentService::AddHandler(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Inserted at the front because Dispatch takes the first match, which gives the newest handler
  // precedence.
  handlers_.insert(handlers_.begin(), {method, {path, std::move(handler)}});
}

bool AgentService::TakeFault(const AgentRequest& request, AgentFault& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (AgentFault& fault : script_.faults) {
    // Zero means used up, and a negative count is never lowered. With times 2, two matching
    // requests take this fault and the third goes on to later entries.
    if (fault.times == 0) continue;
    if (!fault.method.empty() && fault.method != request.method) continue;
    if (!fault.path.empty() && fault.path != request.path) continue;
    if (!fault.transport.empty() && fault.transport != request.transport) continue;
    if (fault.times > 0) --fault.times;
    out = fault;
    return true;
  }
  return false;
}

void AgentService::SetStatusExtender(StatusExtender extender) {
  std::lock_guard<std::mutex> guard(mutex_);
  statusExtender_ = std::move(extender);
}

AgentReply AgentService::StatusReply(const AgentRequest& request) {
  AgentReply reply;
  // The scripted text goes out unchanged, and the extender is not called.
  if (script_.hasStatusBody) {
    reply.body = script_.statusBody;
    return reply;
  }
  json::Object status;
  status["version"] = json::String(script_.version);
  status["pid"] = json::Number(static_cast<double>(getpid()));
  status["user_id"] = json::String(script_.userId);
  if (script_.reportToken) status["authorization"] = json::String(token_);
  status["session"] = json::String(script_.session);
  StatusExtender extender;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Copied under the lock and called outside it, so an extender may call back into AddHandler or
    // SetStatusExtender without deadlocking.
    extender = statusExtender_;
  }
  if (extender) extender(request, status);
  json::Writer::Write(status, reply.body);
  return reply;
}

AgentReply AgentService::Handle(const AgentRequest& request) {
  AgentReply reply;
  std::string auth = "open";
  const bool statusRequest = request.method == "GET" && request.path == "/agent";
  if (!statusRequest) {
    const std::string presented = request.Header("authorization");
    // The whole header value is compared with the token; no scheme prefix such as "Bearer" is
    // stripped.
    auth = presented.empty() ? "missing" : presented == token_ ? "valid" : "wrong";
  }

  AgentFault fault;
  // Taken before the authorization result is used, so a fault also applies to unauthorized
  // requests and to GET /agent, and uses up one of its times there.
  const bool faulted = TakeFault(request, fault);
  if (faulted && fault.kind == "stall") {
    reply.stall = true;
  } else if (faulted && fault.kind == "drop") {
    reply.drop = true;
    reply.status = -1;
  } else if (faulted && fault.kind != "delay") {
    const std::string& k = fault.kind;
    if (k == "empty") {
      reply.status = 200;
    } else if (k == "not_json") {
      reply.status = 200;
      reply.body = "<html>not json</html>";
    } else {
      // A numeric kind becomes the status: "404" gives 404. Text that is not a number gives 0,
      // falls outside 100 to 599 and becomes 500.
      reply.status = std::atoi(k.c_str());
      if (reply.status < 100 || reply.status > 599) reply.status = 500;
    }
    reply.delayMs = fault.delayMs;
  } else {
    reply = Dispatch(request, auth);
    // A "delay" fault leaves the normal answer intact but replaces any delay the handler had set.
    if (faulted) reply.delayMs = fault.delayMs;
  }
  // Logged before the reply is returned for sending, so the line is written by the time a client
  // sees the answer. Stalled and dropped requests are both logged with status -1.
  Log({request.transport, request.method, request.path, auth, reply.stall ? -1 : reply.status, request.body});
  return reply;
}

AgentReply AgentService::Dispatch(const AgentRequest& request, const std::string& auth) {
  // Comes before the authorization check, which keeps the status request open.
  if (request.method == "GET" && request.path == "/agent") return StatusReply(request);
  AgentReply reply;
  if (auth != "valid") {
    reply.status = 401;
    return reply;
  }
  json::Object body;
  // Parsed ahead of the exit request and the routes, so an unreadable body gets 400 even where a
  // canned answer exists. An empty body leaves an empty object.
  if (!request.body.empty()) {
    try {
      json::Reader::Read(body, request.body);
    } catch (const json::Exception& e) {
      reply.status = 400;
      json::Object error;
      error["error"] = json::Number(400);
      error["error_message"] = json::String(std::string("unreadable body: ") + e.what());
      json::Writer::Write(error, reply.body);
      return reply;
    }
  }
  if (request.method == "DELETE" && request.path == "/agent") {
    reply.body = "{}";
    // Setting the flag under mutex_ keeps WaitForExitRequest from missing the notification between
    // its check and its sleep.
    std::lock_guard<std::mutex> guard(mutex_);
    exitRequested_ = true;
    exitCv_.notify_all();
    return reply;
  }
  {
    // Canned routes need an exact path and are tried before the handlers, so a script can override
    // one.
    std::lock_guard<std::mutex> guard(mutex_);
    for (const AgentRoute& route : script_.routes) {
      if (route.method == request.method && route.path == request.path) {
        reply.status = route.status;
        reply.body = route.body;
        return reply;
      }
    }
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : handlers_) {
      const std::string& path = entry.second.first;
      // A handler for "/install" gets "/install" and "/install/corvane" but not "/installer".
      // rfind from position 0 tests the prefix without searching the rest.
      if (entry.first == request.method && (request.path == path || request.path.rfind(path + "/", 0) == 0)) {
        handler = entry.second.second;
        break;
      }
    }
  }
  // Runs without mutex_, so a slow handler does not hold up other requests and may itself call
  // AddHandler.
  if (handler) return handler(request, body);
  reply.status = 404;
  return reply;
}

bool AgentService::WaitForExitRequest(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wakeups and a request that came before the wait. The flag is
  // never cleared, so later calls return true at once.
  return exitCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return exitRequested_; });
}

void AgentService::Log(const AgentLogEntry& entry) {
  // Held across open and write, so lines from concurrent requests do not mix.
  std::lock_guard<std::mutex> guard(logMutex_);
  std::ofstream out(AgentLogPath(bundle_), std::ios::app);
  out << FormatLogLine(entry) << "\n";
}

void AgentService::PipeAcceptLoop(int listener) {
  while (!stopping_) {
    pollfd waiting{listener, POLLIN, 0};
    // The short timeout lets the loop check stopping_ even when no client connects.
    const int ready = poll(&waiting, 1, 50);
    if (ready <= 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(connMutex_);
    // Checked again because Stop may have begun since the loop condition; such a connection is
    // closed unserved.
    if (stopping_) {
      close(fd);
      return;
    }
    // Listed before its thread starts, and under the lock, so ServePipe cannot try to remove the
    // descriptor before it is there.
    connections_.push_back(fd);
    connectionThreads_.emplace_back([this, fd] { ServePipe(fd); });
  }
}

void AgentService::ServePipe(int fd) {
  // One connection can carry several requests in turn; a read error, a malformed frame or a failed
  // write ends it.
  for (;;) {
    uint32_t length = 0;
    // The limit of 16 MiB is tested before the buffer is allocated, so a wild length costs no
    // memory.
    if (!ReadExactly(fd, &length, sizeof(length)) || length > 16u * 1024 * 1024) break;
    std::string bytes(length, '\0');
    if (length > 0 && !ReadExactly(fd, bytes.data(), length)) break;
    AgentRequest request;
    request.transport = "pipe";
    if (!ParsePipeRequest(bytes, request)) break;
    const AgentReply reply = Handle(request);
    if (reply.drop) break;
    // Holds the connection open in silence until Stop, since closing it would look like a drop to
    // the client.
    if (reply.stall) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    if (reply.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    std::string frame(4, '\0');
    const uint32_t status = static_cast<uint32_t>(reply.status);
    std::memcpy(frame.data(), &status, 4);
    frame += reply.body;
    frame += '\0';
    // The length counts the status, the body and the final zero but not itself: "{}" gives 4 + 2 +
    // 1 = 7.
    const uint32_t frameLength = static_cast<uint32_t>(frame.size());
    if (!WriteAll(fd, &frameLength, 4) || !WriteAll(fd, frame.data(), frame.size())) break;
  }
  std::lock_guard<std::mutex> guard(connMutex_);
  // Removal and close share one lock hold, so Stop cannot shut down a descriptor number that has
  // been closed and reused.
  connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
  close(fd);
}

}  // namespace kobstandin
