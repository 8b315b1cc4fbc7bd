/*
 * Plays the server end of a local socket from a script: each message received is recorded and
 * answered with the next queued reply. Messages and replies both travel as a 4-byte length in the
 * machine's byte order followed by that many bytes. One thread accepts connections and starts a
 * worker thread for each, and all connections draw from the same queue. Replies should be queued
 * before the client sends, since a message that finds the queue empty counts as unexpected and
 * ends its connection.
 */
#include "standins/pipeserver/PipeServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/LocalSocket.h"

namespace kobstandin {

namespace {

namespace Socket = Kobrinth::Platform;

bool SendAll(int fd, const char* data, size_t size) { return Socket::LocalSocketWriteAll(fd, data, size, nullptr); }

// One read may return only part of the data, so it repeats until the size is reached. An end of
// stream or an error midway gives false.
bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const int64_t n = Socket::LocalSocketRead(fd, data, size, nullptr);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Puts the status in front of the body in the machine's byte order. The length prefix is not
// included; Serve adds it when sending.
std::string AgentPipeReply(uint32_t status, const std::string& body) {
  std::string out(reinterpret_cast<const char*>(&status), 4);
  return out + body;
}

// The mutex guards everything that changes after construction. The path and the listening
// descriptor are set before the accept thread starts.
struct PipeServer::Impl {
  std::string path;
  int listenFd = -1;
  std::thread acceptThread;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::deque<ScriptedReply> queue;
  std::vector<std::string> messages;
  size_t connections = 0;
  size_t unexpected = 0;
  std::set<int> openFds;
  std::vector<std::thread> workers;
};

PipeServer::PipeServer(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  if (impl_->path.size() > Socket::LocalSocketMaxPathLength())
    throw std::runtime_error("PipeServer: path too long: " + impl_->path);
  int e = 0;
  impl_->listenFd = Socket::LocalSocketListen(impl_->path.c_str(), 16, &e);
  if (impl_->listenFd < 0)
    throw std::runtime_error("PipeServer: cannot listen at " + impl_->path + ": " + std::strerror(e));
  // Started last, because the loop uses the listening descriptor at once and a throw above must
  // not leave a running thread behind.
  impl_->acceptThread = std::thread([this] { AcceptLoop(); });
}

PipeServer::~PipeServer() { Stop(); }

const std::string& PipeServer::Path() const { return impl_->path; }

void PipeServer::Enqueue(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

std::vector<std::string> PipeServer::Messages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->messages;
}

size_t PipeServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->connections;
}

size_t PipeServer::UnexpectedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->unexpected;
}

void PipeServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes workers blocked in a read or write. The descriptors are only shut down here; each
    // worker closes its own.
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  // Only the accept thread adds workers, so once it has ended the list is final.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The threads are moved out and joined without the lock. A worker takes the mutex on its way
    // out, so joining while holding it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
  Socket::LocalSocketClose(impl_->listenFd);
  Socket::LocalSocketUnlink(impl_->path.c_str());
}

void PipeServer::AcceptLoop() {
  for (;;) {
    int acceptErrno = 0;
    int fd = Socket::LocalSocketAccept(impl_->listenFd, &acceptErrno);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Stop sets the flag under this mutex. A connection is therefore either listed in time for
    // Stop to shut it down, or closed here without a worker.
    if (impl_->stopping) {
      Socket::LocalSocketClose(fd);
      return;
    }
    if (fd < 0) {
      // The client gave up before it was accepted, which says nothing about the next one. Other
      // errors end the loop.
      if (acceptErrno == ECONNABORTED) continue;
      return;
    }
    ++impl_->connections;
    impl_->openFds.insert(fd);
    impl_->workers.emplace_back([this, fd] { Serve(fd); });
  }
}

void PipeServer::Serve(int fd) {
  // Waits the given time and returns true, or returns false early when Stop is called.
  auto pause = [this](uint32_t ms) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return !impl_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return impl_->stopping; });
  };
  for (;;) {
    uint32_t length = 0;
    if (!ReadAll(fd, reinterpret_cast<char*>(&length), 4)) break;
    // Checked before the buffer is made, so a wrong length cannot ask for more than 64 MiB.
    if (length > 64u * 1024 * 1024) break;
    std::string message(length, '\0');
    if (length && !ReadAll(fd, message.data(), length)) break;
    ScriptedReply reply;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      // Recorded before a reply is looked for, so unexpected messages show up in Messages too. A
      // message of length 0 is recorded as empty text.
      impl_->messages.push_back(message);
      if (impl_->queue.empty()) {
        ++impl_->unexpected;
        break;
      }
      reply = std::move(impl_->queue.front());
      impl_->queue.pop_front();
    }
    if (reply.closeWithoutReply) break;
    if (reply.silent) {
      std::unique_lock<std::mutex> lock(impl_->mutex);
      impl_->changed.wait(lock, [&] { return impl_->stopping; });
      break;
    }
    // The full length is announced even when closeAfterLength then withholds the bytes.
    uint32_t replyLength = static_cast<uint32_t>(reply.bytes.size());
    if (!SendAll(fd, reinterpret_cast<const char*>(&replyLength), 4)) break;
    if (reply.closeAfterLength) break;
    // Ten bytes with a piece size of 4 go out as 4, 4 and 2, with a pause after the first two
    // pieces only. A piece size of 0 sends everything at once.
    size_t piece = reply.pieceSize ? reply.pieceSize : reply.bytes.size();
    bool ok = true;
    for (size_t at = 0; ok && at < reply.bytes.size();) {
      size_t n = std::min(piece, reply.bytes.size() - at);
      ok = SendAll(fd, reply.bytes.data() + at, n);
      at += n;
      if (ok && at < reply.bytes.size() && reply.pieceDelayMs) ok = pause(reply.pieceDelayMs);
    }
    if (!ok) break;
  }
  // Removing and closing under one lock keeps Stop from shutting down a descriptor number that has
  // since been reused.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->openFds.erase(fd);
  Socket::LocalSocketClose(fd);
}

}  // namespace kobstandin
