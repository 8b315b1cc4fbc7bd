// The remote source of the storage records: fetches through the transports
// from the servers of the manifest that streaming was started with.


#include <algorithm>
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
  auto fetch = [&](uint64_t at, uint64_t n) {
    return Kobrinth::Streaming::Transport::Fetch(request, out + (at - offset), static_cast<int64_t>(fileSize_),
                                                static_cast<int64_t>(at), static_cast<int32_t>(n));
  };

  // Several servers: the range goes out in pieces of whole blocks, one
  // request per server at once (the server list's scores pick them); each
  // piece's MD5 check runs on its own thread while the others still arrive.
  const size_t servers = request.serverList ? request.serverList->Size() : 0;
  const uint64_t step = unit > 0 ? unit : kMinPieceBytes;
  size_t pieces = std::min(servers, kMaxPieces);
  if (size / kMinPieceBytes < pieces) pieces = static_cast<size_t>(size / kMinPieceBytes);
  bool ok = true;
  if (pieces >= 2 && request.url.compare(0, 7, "http://") == 0) {
    std::vector<uint64_t> starts;
    const uint64_t per = (size / pieces + step - 1) / step * step;
    for (uint64_t at = offset; at < offset + size; at += per) starts.push_back(at);
    const size_t n = starts.size();
    auto pieceEnd = [&](size_t i) { return i + 1 < n ? starts[i + 1] : offset + size; };
    std::vector<char> done(n, 0);
    PieceLatch latch(n - 1);
    for (size_t i = 1; i < n; ++i)
      PieceFetchers::Get().Run([&, i] {
        done[i] = fetch(starts[i], pieceEnd(i) - starts[i]) ? 1 : 0;
        latch.Done();
      });
    done[0] = fetch(starts[0], pieceEnd(0) - starts[0]) ? 1 : 0;
    latch.Wait();
    // A piece that failed on a helper is fetched again here, so that its
    // failure (if it fails again) is reported on this thread.
    for (size_t i = 0; i < n && ok; ++i)
      if (!done[i]) ok = fetch(starts[i], pieceEnd(i) - starts[i]);
  } else {
    ok = fetch(offset, size);
  }
  if (!ok) state->DeactivateServer(request.url.c_str(), streamId_);
  return ok;
}

}  // namespace Kobrinth::Storage
