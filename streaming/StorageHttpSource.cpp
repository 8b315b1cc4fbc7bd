// The remote source of the storage records: fetches through the transports
// from the servers of the manifest that streaming was started with.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadName.h"
#include "streaming/ManifestInfo.h"
#include "streaming/StorageRecord.h"
#include "streaming/Transport.h"

namespace Kobrinth::Storage {

namespace {

// Pauses between the rounds that ask a failed range again.
constexpr uint32_t kFirstRetryPauseMs = 100;
constexpr uint32_t kLastRetryPauseMs = 5000;

RetryClock g_retryClock = nullptr;
RetrySleep g_retrySleep = nullptr;

uint64_t RetryNow() {
  if (g_retryClock) return g_retryClock();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Sleeps in short slices, so that a stop of streaming ends the pause.
void RetryPause(uint32_t ms) {
  if (g_retrySleep) {
    g_retrySleep(ms);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Kobrinth::Streaming::Transport::AreRetriesStopped() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
}

// A range is split over several servers only in pieces of at least this
// many bytes: below it the set-up of a request costs more than it saves.
constexpr uint64_t kMinPieceBytes = 256u << 10;
// At most this many pieces of one fetch are in flight at once.
constexpr size_t kMaxPieces = 4;

// The threads that fetch the other pieces of a split range: made on first
// use, at most kMaxPieces - 1, kept for the process (each keeps its
// transport buffer for the next piece); idle, they sleep on the queue.
class PieceFetchers {
 public:
  static PieceFetchers& Get() {
    static PieceFetchers* fetchers = new PieceFetchers;  // lives to the end of the process
    return *fetchers;
  }

  void Run(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jobs_.push_back(std::move(job));
      if (idle_ == 0 && threads_ < kMaxPieces - 1) {
        ++threads_;
        std::thread([this] { Loop(); }).detach();
      }
    }
    ready_.notify_one();
  }

 private:
  void Loop() {
    Kobrinth::Platform::NameCurrentThread("Streaming Fetch");
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(hold, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Waits for the pieces handed to the fetchers.
class PieceLatch {
 public:
  explicit PieceLatch(size_t count) : left_(count) {}
  void Done() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (--left_ == 0) done_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    done_.wait(hold, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t left_;
};

}  // namespace

void SetRetryClock(RetryClock clock, RetrySleep sleep) {
  g_retryClock = clock;
  g_retrySleep = sleep;
}

uint64_t HttpSource::GetFetchUnit() {
  ManifestInfo* state = Kobrinth::Streaming::GetStreamingState();
  if (!state) return 0;
  ManifestInfo::FileItem* item = state->FindEnabledFile(streamId_);
  if (!item || !item->transport || item->transport->md5Size <= 0) return 0;
  return static_cast<uint64_t>(item->transport->md5Size);
}

bool HttpSource::Fetch(void* destination, uint64_t offset, uint64_t size) {
  if (size > static_cast<uint64_t>(INT32_MAX) || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  ManifestInfo* state = Kobrinth::Streaming::GetStreamingState();
  if (!state) return false;
  Kobrinth::Streaming::Transport::FetchRequest request;
  request.serverList = state->serverList;
  state->GetFileURL(request.url, streamId_);
  uint64_t unit = 0;
  if (ManifestInfo::FileItem* item = state->FindEnabledFile(streamId_)) {
    request.relativePath = item->path + item->fileName;
    request.transport = item->transport;
    if (item->transport && item->transport->md5Size > 0) unit = static_cast<uint64_t>(item->transport->md5Size);
  }
  request.attempts = state->GetServerRetry(request.url.c_str(), streamId_);
  auto* out = static_cast<uint8_t*>(destination);

  // The range goes out in pieces; what a piece brought stays, and a piece
  // that failed is asked again from where it stopped, so no byte that
  // arrived is fetched twice.
  struct Piece {
    uint64_t start = 0, end = 0, got = 0;
  };
  std::vector<Piece> pieces;
  auto fetch = [&](Piece& piece) {
    Kobrinth::Streaming::Transport::FetchRequest own = request;
    int64_t copied = 0;
    own.copied = &copied;
    const uint64_t at = piece.start + piece.got;
    const bool ok =
        Kobrinth::Streaming::Transport::Fetch(own, out + (at - offset), static_cast<int64_t>(fileSize_),
                                              static_cast<int64_t>(at), static_cast<int32_t>(piece.end - at));
    if (ok) copied = static_cast<int64_t>(piece.end - at);
    piece.got += std::min<uint64_t>(piece.end - at, static_cast<uint64_t>(std::max<int64_t>(copied, 0)));
    return piece.got == piece.end - piece.start;
  };

  // Several servers: the range goes out in pieces of whole blocks, one
  // request per server at once (the server list's scores pick them); each
  // piece's MD5 check runs on its own thread while the others still arrive.
  const size_t servers = request.serverList ? request.serverList->Size() : 0;
  const uint64_t step = unit > 0 ? unit : kMinPieceBytes;
  size_t split = std::min(servers, kMaxPieces);
  if (size / kMinPieceBytes < split) split = static_cast<size_t>(size / kMinPieceBytes);
  const bool http = request.url.compare(0, 7, "http://") == 0;
  if (split >= 2 && http) {
    const uint64_t per = (size / split + step - 1) / step * step;
    for (uint64_t at = offset; at < offset + size; at += per)
      pieces.push_back({at, std::min(at + per, offset + size), 0});
    const size_t n = pieces.size();
    PieceLatch latch(n - 1);
    for (size_t i = 1; i < n; ++i)
      PieceFetchers::Get().Run([&, i] {
        fetch(pieces[i]);
        latch.Done();
      });
    fetch(pieces[0]);
    latch.Wait();
  } else {
    pieces.push_back({offset, offset + size, 0});
    fetch(pieces[0]);
  }

  // What is still missing is asked again here (so that a last failure is
  // reported on this thread), with pauses that grow, until the retry window
  // passes without a byte arriving.  A plain local file is not retried.
  const Kobrinth::Streaming::Transport::Settings& settings = Kobrinth::Streaming::Transport::GetSettings();
  const uint64_t window = static_cast<uint64_t>(std::max<int32_t>(settings.retryWindowMs, 0));
  auto missing = [&] {
    uint64_t m = 0;
    for (const Piece& p : pieces) m += (p.end - p.start) - p.got;
    return m;
  };
  uint64_t left = missing();
  uint64_t lastArrival = RetryNow();
  uint32_t pause = kFirstRetryPauseMs;
  bool first = true;
  while (left > 0) {
    if (!first || !http) {
      if (!http || Kobrinth::Streaming::Transport::AreRetriesStopped() || Kobrinth::Streaming::Transport::IsOffline())
        break;
      const uint64_t waited = RetryNow() - lastArrival;
      if (waited >= window) break;
      RetryPause(static_cast<uint32_t>(std::min<uint64_t>(pause, window - waited)));
      pause = std::min(pause * 2, kLastRetryPauseMs);
    }
    first = false;
    for (Piece& p : pieces)
      if (p.got < p.end - p.start) fetch(p);
    const uint64_t now = missing();
    if (now < left) {
      lastArrival = RetryNow();
      pause = kFirstRetryPauseMs;
    }
    left = now;
  }
  const bool ok = left == 0;
  if (!ok) state->DeactivateServer(request.url.c_str(), streamId_);
  return ok;
}

}  // namespace Kobrinth::Storage
