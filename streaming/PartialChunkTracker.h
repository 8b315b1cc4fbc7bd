#pragma once
// Bytes received so far of chunks that are only partly written, so that a
// chunk's bit is set once all of its bytes have arrived through any number
// of writes.  Progress outlives the partial file: a tracker destroyed with
// entries left saves them under its name (the lock-file path with '/'
// separators), and the next tracker of that name takes them over.
//
// A tracker is used under its partial file's rules (one thread at a time);
// the saved map has its own lock.  Nothing blocks or fails.

#include <cstdint>
#include <map>
#include <string>

namespace Kobrinth::Storage {

class PartialChunkTracker {
 public:
  PartialChunkTracker(const std::string& lockPath, uint64_t dataSize, uint32_t chunkSize);
  ~PartialChunkTracker();
  PartialChunkTracker(const PartialChunkTracker&) = delete;
  PartialChunkTracker& operator=(const PartialChunkTracker&) = delete;

  // Adds bytes for chunk; true when that completes it (its entry is gone).
  bool Add(uint32_t chunk, uint32_t bytes);
  // Forgets a chunk (written whole by another path).
  void Forget(uint32_t chunk) { received_.erase(static_cast<int32_t>(chunk)); }
  size_t Entries() const { return received_.size(); }
  uint32_t Received(uint32_t chunk) const;
  const std::string& GetName() const { return name_; }

  // Empties the saved map (the storage thread's stop).
  static void ClearSaved();
  static size_t SavedCount();

 private:
  uint32_t lastChunkSize_;  // size mod chunk size; 0 when the last chunk is whole
  uint32_t chunkSize_;
  uint32_t chunkCount_;
  std::map<int32_t, int32_t> received_;
  std::string name_;
};

}  // namespace Kobrinth::Storage
