/*
 * Runs one accept thread that hands sockets through a shared queue to worker threads, each of
 * which reads requests off one connection and sends back the answer the script yields. For every
 * parsed request the worker records it, takes a queued response or asks the handler, then applies
 * the delays, cuts and silences of that response while writing. All shared state sits behind one
 * mutex, with one condition variable announcing new connections, new requests and the stop.
 * Stopping works by shutting sockets down so that blocked calls return, then joining the accept
 * thread before the workers.
 */
#include "standins/httpserver/HttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <stdexcept>
#include <strings.h>

namespace kobstandin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Shared by all servers of the process, which each have their own mutex, hence atomic.
std::atomic<size_t> g_unexpectedInProcess{0};
using tcp = asio::ip::tcp;

namespace {

// The sizes are compared first, so strncasecmp stays within both strings and a mere prefix does
// not match.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Used when the response has no reason of its own; an unlisted status such as 418 gets the text
// "Status".
const char* ReasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A send may take only part of the data, so this loops until all is handed over. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that could end the
// process. False means the caller should give up the connection.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (SameName(h.first, name)) return h.second;
  return "";
}

// Tells a missing field from one with an empty value; Header returns "" for both.
bool RecordedRequest::HasHeader(const std::string& name) const { return HeaderCount(name) > 0; }

size_t RecordedRequest::HeaderCount(const std::string& name) const {
  size_t n = 0;
  for (const auto& h : headers)
    if (SameName(h.first, name)) ++n;
  return n;
}

ScriptedResponse Respond(int status, std::string body, HeaderList headers) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The mutex guards the members declared after `changed`. The acceptor and its thread are set up by
// the constructor and taken down by Stop.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  mutable std::mutex mutex;
  // Shared by waiters with different conditions, so it is signalled with notify_all and each wait
  // checks its own predicate.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::deque<ScriptedResponse> queue;
  Handler handler;
  std::function<void(const RecordedRequest&)> recorder;
  std::vector<RecordedRequest> requests;
  size_t unexpected = 0;
  size_t connections = 0;
  // Accepted sockets not yet closed, the waiting ones included, so that Stop can shut them all
  // down.
  std::set<int> openFds;
  // The bounded pool: workers are started as connections need them, up to
  // kMaxWorkers, and each serves one accepted connection at a time.
  std::vector<std::thread> workers;
  std::deque<int> waitingFds;  // accepted, no worker free yet
  // Workers blocked waiting for a connection; AcceptLoop starts a thread only when this is 0.
  size_t idleWorkers = 0;
};

namespace {
constexpr size_t kMaxWorkers = 32;
// A kept-alive connection with no request for this long is closed, as is an
// idle one while accepted connections wait for a worker.
constexpr int kKeepAliveIdleMs = 5000;
// How soon an idle connection notices a stop or a waiting connection: the 5000 ms limit is made of
// 100 such slices.
constexpr int kIdleSliceMs = 50;
}  // namespace

// Each step runs only if the one before succeeded, so `ec` holds the first failure. The accept
// thread starts last, once the port is known; port_ is not changed afterwards and can be read
// without the lock.
HttpServer::HttpServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(64, ec);
  if (ec) throw std::runtime_error("HttpServer: cannot listen on port " + std::to_string(port) + ": " + ec.message());
  // Asks the socket, since with port 0 the system has picked the number.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::Enqueue(ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->queue.push_back(std::move(response));
}

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void HttpServer::SetRecorder(std::function<void(const RecordedRequest&)> recorder) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->recorder = std::move(recorder);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

void HttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<RecordedRequest>().swap(impl_->requests);
}

size_t HttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests.size();
}

size_t HttpServer::UnexpectedCountInProcess() { return g_unexpectedInProcess.load(); }

size_t HttpServer::UnexpectedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->unexpected;
}

size_t HttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->connections;
}

// Returns whether the count was reached. Requests are recorded before they are answered, so the
// client may not have its reply yet when this returns.
bool HttpServer::WaitForRequests(size_t count, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return impl_->requests.size() >= count; });
}

void HttpServer::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A later call finds the accept thread already joined and has nothing left to do.
    if (impl_->stopping && !impl_->acceptThread.joinable()) return;
    impl_->stopping = true;
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  // Unblocks the accept call.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Only the accept thread adds workers, so after this join the list taken below is complete.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, because a finishing worker needs it to close its socket.
  for (auto& w : workers) w.join();
  {
    // Accepted but never served.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int fd : impl_->waitingFds) {
      impl_->openFds.erase(fd);
      ::close(fd);
    }
    impl_->waitingFds.clear();
  }
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void HttpServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept(impl_->acceptor.native_handle(), nullptr, nullptr);
    // Saved at once, since the calls that follow may overwrite errno.
    const int acceptErrno = errno;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      // Checked under the same lock as the insertion below, so no socket can join openFds after
      // Stop has gone through the set.
      if (impl_->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd >= 0) {
        // Head and body go out in separate sends on a kept-alive
        // connection: without this the body waits for a delayed ACK.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++impl_->connections;
        impl_->openFds.insert(fd);
        impl_->waitingFds.push_back(fd);
        // With no idle worker and 32 already started, the connection stays queued until a worker
        // finishes or gives up an idle kept-alive connection.
        if (impl_->idleWorkers == 0 && impl_->workers.size() < kMaxWorkers)
          impl_->workers.emplace_back([this] { WorkerLoop(); });
      }
    }
    impl_->changed.notify_all();
    if (fd < 0) {
      if (acceptErrno == EINTR || acceptErrno == ECONNABORTED) continue;
      return;
    }
  }
}

void HttpServer::WorkerLoop() {
  for (;;) {
    int fd = -1;
    {
      std::unique_lock<std::mutex> lock(impl_->mutex);
      ++impl_->idleWorkers;
      impl_->changed.wait(lock, [&] { return impl_->stopping || !impl_->waitingFds.empty(); });
      --impl_->idleWorkers;
      // A worker leaves only when the queue is empty, so during a stop it still takes waiting
      // sockets, which Stop has already shut down.
      if (impl_->waitingFds.empty()) return;  // stopping
      fd = impl_->waitingFds.front();
      impl_->waitingFds.pop_front();
    }
    Serve(fd);
  }
}

// Queued responses win over the handler, and the recorder sees the request in either case. The
// recorder and handler are copied and called without the lock, so they may call back into this
// server; several workers can be running them at the same time.
ScriptedResponse HttpServer::Next(const RecordedRequest& request) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->requests.push_back(request);
  auto recorder = impl_->recorder;
  ScriptedResponse r;
  bool found = false;
  if (!impl_->queue.empty()) {
    r = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    found = true;
  }
  Handler handler = impl_->handler;
  lock.unlock();
  impl_->changed.notify_all();
  if (recorder) recorder(request);
  if (found) return r;
  if (handler) return handler(request);
  lock.lock();
  ++impl_->unexpected;
  g_unexpectedInProcess.fetch_add(1);
  return Respond(500, "unexpected request\n");
}

// Serves one connection until it ends. Leaving the loop with break closes without draining, while
// a completed answer that ends the connection goes through closeAfterAnswer.
void HttpServer::Serve(int fd) {
  auto finish = [this, fd] {
    // Erasing and closing under one lock keeps Stop from shutting down a descriptor number that
    // has been reused.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->openFds.erase(fd);
    ::close(fd);
  };
  // Waits up to `ms`, returning early (false) when the server stops.
  auto pause = [this](uint32_t ms) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return !impl_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return impl_->stopping; });
  };
  // Between requests of a kept-alive connection: true when the next
  // request's bytes arrived; false on close, stop, the idle limit, or when
  // accepted connections wait for a worker.
  auto awaitNext = [this, fd] {
    for (int idle = 0; idle < kKeepAliveIdleMs; idle += kIdleSliceMs) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, kIdleSliceMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n > 0) return true;  // data, or the peer's close (read answers it)
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (impl_->stopping || !impl_->waitingFds.empty()) return false;
    }
    return false;
  };
  // Closes after the answer: the write side first, then what the peer
  // still sends is read so that it gets every byte before the close.
  auto closeAfterAnswer = [&] {
    ::shutdown(fd, SHUT_WR);
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    finish();
  };

  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // The Beast socket gets a duplicate descriptor, so closing it leaves `fd` usable for the final
  // shutdown and drain. Both refer to the same connection, so Stop's shutdown of `fd` also ends a
  // read blocked here.
  socket.assign(tcp::v4(), ::dup(fd), ec);
  if (ec) return finish();
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // The buffer outlives each request because a read may bring in the start of the next one; with
    // bytes left over there is no need to poll.
    if (!first && buffer.size() == 0 && !awaitNext()) {
      socket.close(ec);
      return finish();
    }
    http::request_parser<http::string_body> parser;
    // A larger body makes the read fail, and the connection is closed with the request neither
    // recorded nor answered.
    parser.body_limit(64u * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) {
      socket.close(ec);
      return finish();
    }

    const auto& msg = parser.get();
    RecordedRequest rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    for (const auto& field : msg)
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = msg.body();
    const bool clientKeepsAlive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;

    ScriptedResponse r = Next(rec);
    if (r.delayMs && !pause(r.delayMs)) break;
    if (r.silent) {
      // Holds this worker until the server stops, even if the client goes away.
      std::unique_lock<std::mutex> lock(impl_->mutex);
      impl_->changed.wait(lock, [&] { return impl_->stopping; });
      break;
    }
    if (r.dropBeforeResponse) break;

    std::string statusLine = "HTTP/1.1 " + std::to_string(r.status) + " " +
                             (r.reason.empty() ? std::string(ReasonFor(r.status)) : r.reason) + "\r\n";
    std::string head_ = statusLine;
    bool hasLength = false, asksClose = false;
    for (const auto& h : r.headers) {
      if (SameName(h.first, "Content-Length")) hasLength = true;
      if (SameName(h.first, "Connection") && strcasecmp(h.second.c_str(), "close") == 0) asksClose = true;
      head_ += h.first + ": " + h.second + "\r\n";
    }
    // For a HEAD request this still gives the size of the body that is not sent.
    if (r.autoContentLength && !hasLength) {
      head_ += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      hasLength = true;
    }
    // Kept alive unless the client or the script asks otherwise, the body
    // has no length (it ends with the connection) or is to be cut.
    const bool keepAlive = clientKeepsAlive && !asksClose && hasLength && r.dropAfterBodyBytes < 0;
    if (!keepAlive && !asksClose) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    if (!SendAll(fd, head_.data(), head_.size())) break;
    if (!head) {
      if (r.bodyDelayMs && !pause(r.bodyDelayMs)) break;
      size_t total = r.body.size();
      // The announced length stays that of the full body: with 10 bytes and a cut at 4, the client
      // is promised 10 and gets 4.
      if (r.dropAfterBodyBytes >= 0) total = std::min(total, static_cast<size_t>(r.dropAfterBodyBytes));
      size_t piece = r.pieceSize ? r.pieceSize : total;
      bool sent = true;
      // A body of 1200 bytes in pieces of 512 goes out as 512, 512 and 176 with two pauses, none
      // after the last piece. An empty body skips the loop, so a piece size of 0 never gets used.
      for (size_t at = 0; at < total && sent;) {
        size_t n = std::min(piece, total - at);
        sent = SendAll(fd, r.body.data() + at, n);
        at += n;
        if (sent && at < total && r.pieceDelayMs && !pause(r.pieceDelayMs)) sent = false;
      }
      if (!sent) break;
      if (r.dropAfterBodyBytes >= 0) break;  // cut: closed without the rest
    }
    if (!keepAlive) {
      socket.close(ec);
      return closeAfterAnswer();
    }
  }
  socket.close(ec);
  finish();
}

}  // namespace kobstandin
