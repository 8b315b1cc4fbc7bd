// The remote source of the storage records: fetches through the transports
// from the servers of the manifest that streaming was started with.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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
    std::vector<std::thread> helpers;
    helpers.reserve(n - 1);
    for (size_t i = 1; i < n; ++i)
      helpers.emplace_back([&, i] { done[i] = fetch(starts[i], pieceEnd(i) - starts[i]) ? 1 : 0; });
    done[0] = fetch(starts[0], pieceEnd(0) - starts[0]) ? 1 : 0;
    for (auto& t : helpers) t.join();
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
