#pragma once
// Where a stream's bytes come from: the abstract source of the storage.
// Partial files (the backing stores) hold fetched bytes on disk; the cache
// source holds nothing; the HTTP source fetches through the transports.
// Calls block on the disk or the network; failures come back as false.

#include <cstdint>

namespace Kobrinth::Storage {

// Working record of the range operations and the fetch paths.
struct ChunkRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  int32_t count = 0;       // chunks, after AlignToChunks
  uint8_t coversRest = 0;  // the range reaches the end of the asked range
};

class StorageSource {
 public:
  enum Kind : uint8_t { kHttpSource = 0, kBackingStore = 3, kCacheSource = 4 };

  explicit StorageSource(uint8_t kind) : kind_(kind) {}
  virtual ~StorageSource() = default;
  StorageSource(const StorageSource&) = delete;
  StorageSource& operator=(const StorageSource&) = delete;

  // Fills buffer with the bytes [offset, offset + size).
  virtual bool Read(void* buffer, uint64_t offset, uint64_t size) = 0;
  // Moves the range's start to its first chunk that is not local; false
  // when the whole range was local.
  virtual bool TrimLocalPrefix(ChunkRange& range) = 0;
  // Sets the size to the run of non-local chunks at the offset; true when
  // that run is not empty.
  virtual bool MeasureRemoteRun(ChunkRange& range) = 0;
  // Widens the range to whole chunks (clamped to the data size); returns
  // and stores the chunk count.
  virtual int32_t AlignToChunks(ChunkRange& range) = 0;

  // The unit the source fetches in (an MD5 block of its transport): a fetch
  // that starts or ends inside one still moves the whole unit.  0: any
  // byte range costs only its bytes.
  virtual uint64_t GetFetchUnit() { return 0; }

  uint8_t GetKind() const { return kind_; }

 private:
  uint8_t kind_;
};

// A store that holds fetched bytes (the partial files).
class BackingStore : public StorageSource {
 public:
  BackingStore() : StorageSource(kBackingStore) {}
};

}  // namespace Kobrinth::Storage
