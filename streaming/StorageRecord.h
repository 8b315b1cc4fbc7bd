#pragma once
// The storage behind one streamed file: where its bytes come from (a cache
// source and a remote source) and where fetched bytes are kept (its backing
// store, a partial file).  Records are shared by stream id among every open
// file, request and locality query of the process and live in one map
// under the storage mutex (see StorageThread.h).
//
// Fetched chunks travel to the storage thread through the chunk buffer pool
// and the record's write queue.  A chunk already queued for writing (or on
// its way in a window fetched ahead, queued before its fetch) is not fetched
// again: a request that needs it waits for that write instead.
//
// Lock order: the storage mutex before the pool's mutex, never after.
// Calls block on the network (fetches, without the storage mutex) or on the
// disk (writes, under it).  Failures come back as false or 0.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "streaming/ChunkBufferPool.h"
#include "streaming/PartialFileBase.h"
#include "streaming/StorageSource.h"

namespace Kobrinth::File {
struct StreamRecord;
}
namespace Kobrinth::Streaming {
class Request;
}

namespace Kobrinth::Storage {

class StorageRecord;

// A source that holds nothing (kind 4): every range operation answers that
// it has nothing to offer.
class CacheSource : public StorageSource {
 public:
  CacheSource() : StorageSource(kCacheSource) {}
  bool Read(void*, uint64_t, uint64_t) override { return false; }
  bool TrimLocalPrefix(ChunkRange&) override { return false; }
  bool MeasureRemoteRun(ChunkRange&) override { return false; }
  int32_t AlignToChunks(ChunkRange& range) override { return range.count; }
};

// The remote source of a manifest-listed file (kind 0): Read fetches the
// bytes through the transports from the manifest's servers.
// The millisecond clock and the sleep of the remote source's retries
// (monotonic and real by default); tests install their own.  Nulls restore
// the defaults.
using RetryClock = uint64_t (*)();
using RetrySleep = void (*)(uint32_t ms);
void SetRetryClock(RetryClock clock, RetrySleep sleep);

class HttpSource : public StorageSource {
 public:
  HttpSource(uint32_t streamId, uint64_t fileSize)
      : StorageSource(kHttpSource), streamId_(streamId), fileSize_(fileSize) {}
  bool Read(void* buffer, uint64_t offset, uint64_t size) override { return Fetch(buffer, offset, size); }
  bool TrimLocalPrefix(ChunkRange&) override { return false; }
  bool MeasureRemoteRun(ChunkRange&) override { return false; }
  int32_t AlignToChunks(ChunkRange& range) override { return range.count; }
  uint64_t GetFetchUnit() override;
  // Blocks for the download; a failure deactivates the server for the file.
  // A range of several blocks is fetched in pieces from several servers at
  // once when the manifest lists more than one.  What failed is asked again
  // (only the bytes that did not arrive), with growing pauses, until the
  // transports' retry window passes without a byte arriving.
  bool Fetch(void* destination, uint64_t offset, uint64_t size);

 private:
  uint32_t streamId_;
  uint64_t fileSize_;
};

// One write waiting for the storage thread.
struct PendingWrite {
  Kobrinth::Streaming::Request* request = nullptr;  // holds one pending part of it
  BufferHandle handle = 0;
  uint64_t offset = 0;
  int32_t size = 0;
  // Requests that found these chunks already queued and wait for this write.
  std::vector<Kobrinth::Streaming::Request*> waiters;
  // A window fetched ahead is queued before its bytes arrive (see
  // ReserveAhead), so that a request for its chunks waits for it instead of
  // fetching them again; it is not written until its fetch has filled the
  // buffers and made it ready.  The ticket names it (0: an ordinary write).
  bool ready = true;
  uint64_t ticket = 0;
};

class StorageRecord {
 public:
  explicit StorageRecord(uint32_t streamId);
  ~StorageRecord();
  StorageRecord(const StorageRecord&) = delete;
  StorageRecord& operator=(const StorageRecord&) = delete;

  // Forwarders to the backing store (false or 0 without one), under the
  // storage mutex.
  bool Read(void* buffer, uint64_t offset, uint64_t size);
  bool IsRangeLocal(uint64_t offset, uint64_t size);
  uint64_t GetLocalAmount(uint64_t offset, uint64_t size);
  bool MarkRangeRemote(uint64_t offset, uint64_t size);
  bool WriteChunks(const void* buffer, uint64_t offset, uint64_t size);
  bool Matches(const char* path, uint64_t size, int32_t fileVersion);
  bool FileVersionEquals(int32_t value);
  bool AllLocal();

  // Takes the store over (deleting a different previous one).
  void SetBackingStore(PartialFileBase* store, uint64_t size);
  void SetCacheSource();
  void SetHttpSource(uint32_t streamId, uint64_t size);
  // Any remote source (the HTTP source, or a stand-in).
  void SetRemoteSource(std::unique_ptr<StorageSource> source);

  void QueueWrite(Kobrinth::Streaming::Request* request, uint64_t offset, int32_t size, BufferHandle handle);
  void QueueFetchedWrite(Kobrinth::Streaming::Request* request, BufferHandle handle, uint64_t offset, uint64_t size);
  // Writes every queued write, then the bitfield.
  void FlushAll();

  // The first aligned run of missing chunks at or after offset (empty when
  // all is local); false without a backing store.
  bool GatherRemoteRange(uint64_t offset, uint64_t size, ChunkRange& range);
  // Leaves out chunks already queued for writing: the request is attached
  // to the writes that cover the run's first chunks (it completes with
  // them), the run starts after them and ends before the next queued chunk.
  // Caller holds the storage mutex.
  void SkipQueuedChunks(Kobrinth::Streaming::Request* request, ChunkRange& range);
  // Read-ahead: widens a run of missing chunks (not queued either) to the
  // start of its fetch unit when the chunks in front of it are missing too,
  // and past its end over the missing chunks that follow, up to `limit`
  // bytes in all, ending on a fetch-unit boundary when it can; so adjacent
  // chunks travel in one ranged request and no unit is fetched twice.
  // Caller holds the storage mutex.
  void ExtendRun(ChunkRange& range, uint64_t limit);
  bool AcquireBuffers(ChunkRange& range, BufferHandle& handle, bool best);
  bool FetchRange(ChunkRange& range, BufferHandle& handle);
  bool FetchUnaligned(void* destination, uint64_t offset, int32_t size);
  bool FetchAligned(void* destination, uint64_t offset, int32_t size);

  PartialFileBase* GetBackingStore() const { return store_.get(); }
  CacheSource* GetCacheSource() const { return cache_.get(); }
  StorageSource* GetRemoteSource() const { return remote_.get(); }
  uint64_t GetDataSize() const { return dataSize_; }
  uint32_t GetChunkSize() const { return chunkSize_; }
  uint32_t GetStreamId() const { return streamId_; }
  int32_t GetRefCount() const { return refCount_; }
  // Caller holds the storage mutex.
  std::deque<PendingWrite>& GetWriteQueue() { return queue_; }

  // Fetching ahead of a reader that goes through the file in order (see
  // PrefetchAfter); caller holds the storage mutex.  A request is "at the
  // edge" when it begins where the latest fetched run ended or where the
  // latest window fetched ahead began.
  void NoteRequestStart(const Kobrinth::Streaming::Request* request, uint64_t offset) {
    edgeRequest_ = offset == aheadEnd_ || offset == aheadStart_ ? request : nullptr;
  }
  bool IsAtEdge(const Kobrinth::Streaming::Request* request) const { return request && edgeRequest_ == request; }
  void NoteFetchedRun(uint64_t offset, uint64_t end, bool ahead) {
    aheadEnd_ = end;
    if (ahead) aheadStart_ = offset;
  }
  uint64_t GetAheadEnd() const { return aheadEnd_; }
  uint64_t GetAheadStart() const { return aheadStart_; }
  // Puts the marks back as they were before a window that failed.
  void RestoreAhead(uint64_t start, uint64_t end) {
    aheadStart_ = start;
    aheadEnd_ = end;
  }

 private:
  friend class StorageRef;
  friend void ReleaseRecord(StorageRecord* record);
  friend bool FlushWrites(StorageRecord* record, int64_t limit);

  uint32_t streamId_;
  uint64_t dataSize_ = 0;
  uint32_t chunkSize_;
  int32_t refCount_ = 1;
  std::unique_ptr<PartialFileBase> store_;
  std::unique_ptr<CacheSource> cache_;
  std::unique_ptr<StorageSource> remote_;
  std::deque<PendingWrite> queue_;
  uint64_t aheadEnd_ = UINT64_MAX;     // end of the latest run fetched
  uint64_t aheadStart_ = UINT64_MAX;   // start of the latest window fetched ahead
  const void* edgeRequest_ = nullptr;  // compared only, never followed
};

// A counted reference to the record of one stream id; empty: {0, null}.
class StorageRef {
 public:
  StorageRef() = default;
  StorageRef(const StorageRef& other);
  StorageRef& operator=(const StorageRef& other);
  StorageRef(StorageRef&& other) noexcept;
  StorageRef& operator=(StorageRef&& other) noexcept;
  ~StorageRef() { Reset(); }

  // Takes the id's record (creating it unless noCreate) while the storage
  // runs and is not stopping; otherwise the reference ends up empty.
  void Assign(uint32_t id, bool noCreate);
  void Reset();

  uint32_t GetId() const { return id_; }
  StorageRecord* Get() const { return record_; }
  StorageRecord* operator->() const { return record_; }
  explicit operator bool() const { return record_ != nullptr; }

 private:
  uint32_t id_ = 0;
  StorageRecord* record_ = nullptr;
};

// Drops one reference of the id's record; the last one destroys it:
// queued writes are dropped unwritten (their requests fail), the backing
// store is closed (writing back its bitfield).
void ReleaseStorage(uint32_t id);
void ReleaseRecord(StorageRecord* record);

// The record of an open file of the streaming layer, found through the
// stream id in its attachment; empty for any other file (null-safe).
StorageRef AcquireStorage(Kobrinth::File::StreamRecord* file);

// Where the streaming layer keeps a file's stream id: the first word of the
// object its open files' attachment points at.  Installed by that layer.
using StreamIdOfFile = uint32_t (*)(Kobrinth::File::StreamRecord* file);
void SetStreamIdOfFile(StreamIdOfFile function);

// The archive library's question: is the range of the open file local?
// True while streaming is not running, for size 0 and for files without a
// record.
bool IsStreamRangeLocal(Kobrinth::File::StreamRecord* file, uint64_t offset, uint64_t size);

bool IsStreamedHandle(Kobrinth::File::StreamRecord* file);

}  // namespace Kobrinth::Storage
