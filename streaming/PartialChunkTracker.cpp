/*
 * Counts the bytes of chunks that arrive in pieces and tells the caller which write makes a chunk
 * whole. The counts live in the tracker's own map while it exists. Between trackers they rest in
 * one process-wide map keyed by path: the destructor moves them in and the next constructor moves
 * them out, both under that map's lock.
 */
#include "streaming/PartialChunkTracker.h"

#include <algorithm>
#include <mutex>

#include "core/Mutex.h"

namespace Kobrinth::Storage {
namespace {

struct Saved {
  Kobrinth::Lock::Mutex mutex;
  std::map<std::string, std::map<int32_t, int32_t>> maps;
};

Saved& GetSaved() {
  static Saved* saved = new Saved;  // lives to the end of the process
  return *saved;
}

}  // namespace

// A size of 250 in chunks of 100 gives 3 chunks with a last size of 50. A chunk size of 0 gives no
// chunks, so Add returns false for any index.
PartialChunkTracker::PartialChunkTracker(const std::string& lockPath, uint64_t dataSize, uint32_t chunkSize)
    : lastChunkSize_(chunkSize ? static_cast<uint32_t>(dataSize % chunkSize) : 0),
      chunkSize_(chunkSize),
      chunkCount_(chunkSize ? static_cast<uint32_t>(
                                  std::min<uint64_t>(dataSize / chunkSize + (dataSize % chunkSize ? 1 : 0), UINT32_MAX))
                            : 0),
      name_(lockPath.substr(0, 1023)) {
  std::replace(name_.begin(), name_.end(), '\\', '/');
  Saved& saved = GetSaved();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(saved.mutex);
  auto it = saved.maps.find(name_);
  if (it != saved.maps.end()) {
    received_ = std::move(it->second);
    saved.maps.erase(it);
  }
}

PartialChunkTracker::~PartialChunkTracker() {
  if (received_.empty()) return;
  Saved& saved = GetSaved();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(saved.mutex);
  saved.maps[name_] = std::move(received_);
}

bool PartialChunkTracker::Add(uint32_t chunk, uint32_t bytes) {
  if (chunk >= chunkCount_) return false;
  const uint32_t expected = (chunk + 1 == chunkCount_ && lastChunkSize_ != 0) ? lastChunkSize_ : chunkSize_;
  const int32_t key = static_cast<int32_t>(chunk);
  auto it = received_.find(key);
  if (it == received_.end()) {
    // A chunk that arrives whole in one write never gets an entry.
    if (bytes >= expected) return true;
    received_[key] = static_cast<int32_t>(bytes);
    return false;
  }
  // Amounts are summed without positions, so the caller passes each byte once: with 100 expected,
  // 60 and then 40 completes the chunk.
  const uint64_t total = static_cast<uint64_t>(static_cast<uint32_t>(it->second)) + bytes;
  if (total >= expected) {
    received_.erase(it);
    return true;
  }
  it->second = static_cast<int32_t>(total);
  return false;
}

uint32_t PartialChunkTracker::Received(uint32_t chunk) const {
  auto it = received_.find(static_cast<int32_t>(chunk));
  return it == received_.end() ? 0 : static_cast<uint32_t>(it->second);
}

void PartialChunkTracker::ClearSaved() {
  Saved& saved = GetSaved();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(saved.mutex);
  saved.maps.clear();
}

size_t PartialChunkTracker::SavedCount() {
  Saved& saved = GetSaved();
  std::lock_guard<Kobrinth::Lock::Mutex> guard(saved.mutex);
  return saved.maps.size();
}

}  // namespace Kobrinth::Storage
