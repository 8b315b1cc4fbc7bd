/*
 * Holds one shared record per stream id, joining a local store, an optional cache source, a remote
 * source and a queue of bytes waiting for the disk. GatherRemoteRange yields a ChunkRange that
 * SkipQueuedChunks narrows, ExtendRun widens and FetchRange reads into pool buffers; the queue
 * functions then keep those buffers until they are written. StorageRef counts the users of a
 * record, and the last release removes it from the map and deletes it. One storage mutex guards
 * the map, the counts and the queue; locked functions call each other, so it has to be recursive.
 */
#include "streaming/StorageRecord.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/Atomic.h"
#include "streaming/Request.h"
#include "streaming/Stats.h"
#include "streaming/StorageThread.h"

namespace Kobrinth::Storage {
namespace {

using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;

StreamIdOfFile g_streamIdOfFile = nullptr;

// Destroys a record whose last reference is gone.  Caller holds the
// storage mutex.
void DestroyRecord(StorageRecord* record) {
  std::map<uint32_t, StorageRecord*>* map = GetStorageRecords();
  if (map) {
    auto it = map->find(record->GetStreamId());
    // Erases the entry only if it still points to this record, so another record under the same id
    // stays in the map.
    if (it != map->end() && it->second == record) map->erase(it);
  }
  delete record;
}

}  // namespace

StorageRecord::StorageRecord(uint32_t streamId) : streamId_(streamId), chunkSize_(GetChunkSize()) {}

StorageRecord::~StorageRecord() {
  // Writes still queued are dropped unwritten; the requests waiting for
  // them learn that they failed.
  while (!queue_.empty()) {
    PendingWrite w = std::move(queue_.front());
    queue_.pop_front();
    ChunkBufferPool::Release(w.handle);
    if (w.request) CompleteRequest(w.request, true);
    for (Kobrinth::Streaming::Request* r : w.waiters) CompleteRequest(r, true);
  }
  store_.reset();
  cache_.reset();
  remote_.reset();
}

// False until SetBackingStore has supplied a store; the wrappers below follow the same rule, with
// 0 for an amount.
bool StorageRecord::Read(void* buffer, uint64_t offset, uint64_t size) {
  Guard guard(GetStorageMutex());
  return store_ && store_->Read(buffer, offset, size);
}

bool StorageRecord::IsRangeLocal(uint64_t offset, uint64_t size) {
  Guard guard(GetStorageMutex());
  return store_ && store_->IsRangeLocal(offset, size);
}

uint64_t StorageRecord::GetLocalAmount(uint64_t offset, uint64_t size) {
  Guard guard(GetStorageMutex());
  return store_ ? store_->GetLocalAmount(offset, size) : 0;
}

bool StorageRecord::MarkRangeRemote(uint64_t offset, uint64_t size) {
  Guard guard(GetStorageMutex());
  return store_ && store_->MarkRangeRemote(offset, size);
}

bool StorageRecord::WriteChunks(const void* buffer, uint64_t offset, uint64_t size) {
  Guard guard(GetStorageMutex());
  return store_ && store_->WriteChunks(buffer, offset, size);
}

bool StorageRecord::Matches(const char* path, uint64_t size, int32_t fileVersion) {
  Guard guard(GetStorageMutex());
  return store_ && store_->Matches(path, size, fileVersion);
}

bool StorageRecord::FileVersionEquals(int32_t value) {
  Guard guard(GetStorageMutex());
  return store_ && store_->FileVersionEquals(value);
}

bool StorageRecord::AllLocal() { return IsRangeLocal(0, dataSize_); }

void StorageRecord::SetBackingStore(PartialFileBase* store, uint64_t size) {
  Guard guard(GetStorageMutex());
  dataSize_ = size;
  // Resetting the owner to the pointer it already holds would delete the store and leave a
  // dangling pointer. The size above is updated even in this case.
  if (store_.get() == store) return;
  store_.reset(store);
}

void StorageRecord::SetCacheSource() {
  Guard guard(GetStorageMutex());
  cache_ = std::make_unique<CacheSource>();
}

void StorageRecord::SetHttpSource(uint32_t streamId, uint64_t size) {
  SetRemoteSource(std::make_unique<HttpSource>(streamId, size));
}

void StorageRecord::SetRemoteSource(std::unique_ptr<StorageSource> source) {
  Guard guard(GetStorageMutex());
  remote_ = std::move(source);
}

// The queue takes its own references to the request and the buffers, so the caller still releases
// its handle, as FetchAligned does. A null request queues a write nobody waits for.
void StorageRecord::QueueWrite(Kobrinth::Streaming::Request* request, uint64_t offset, int32_t size,
                               BufferHandle handle) {
  if (request) {
    request->AddRef();
    // Counted before the write becomes visible in the queue, so the request has this part pending
    // by the time another thread can process it.
    Kobrinth::Lock::AtomicIncrement(&request->pendingParts);
  }
  const BufferHandle own = ChunkBufferPool::AddRef(handle, 0, static_cast<uint64_t>(size));
  Guard guard(GetStorageMutex());
  PendingWrite w;
  w.request = request;
  w.handle = own;
  w.offset = offset;
  w.size = size;
  queue_.push_back(std::move(w));
  SignalStorageEvent();
}

void StorageRecord::QueueFetchedWrite(Kobrinth::Streaming::Request* request, BufferHandle handle, uint64_t offset,
                                      uint64_t size) {
  // Held across both calls, because the statistics have no lock of their own and rely on this
  // mutex.
  Guard guard(GetStorageMutex());
  Kobrinth::Streaming::Stats::AddStoredBytes(size);
  QueueWrite(request, offset, static_cast<int32_t>(size), handle);
}

void StorageRecord::FlushAll() {
  Guard guard(GetStorageMutex());
  // Repeats until FlushWrites reports that it is done. The mutex stays held, so other threads
  // cannot queue more meanwhile, and the bitfield is flushed after the data.
  while (!FlushWrites(this, kFlushAllBytes)) {
  }
  if (store_) store_->FlushBitfield();
}

bool StorageRecord::GatherRemoteRange(uint64_t offset, uint64_t size, ChunkRange& range) {
  Guard guard(GetStorageMutex());
  if (!store_) return false;
  range = ChunkRange{offset, size, 0, 0};
  StorageSource* chain[2] = {store_.get(), cache_.get()};
  const int sources = cache_ ? 2 : 1;
  store_->TrimLocalPrefix(range);
  for (int i = 1; i < sources; ++i)
    if (chain[i]->TrimLocalPrefix(range)) i = 0;  // start again at the second source
  for (int i = 0; i < sources; ++i) chain[i]->MeasureRemoteRun(range);
  store_->AlignToChunks(range);
  const uint64_t askedEnd = offset + size;
  // Tells whether anything of the request lies behind this range. For 300000 bytes asked at offset
  // 0, a range ending at 262144 gives 0 and one ending at 327680 gives 1.
  range.coversRest = range.offset + range.size >= askedEnd ? 1 : 0;
  return true;
}

// Takes no lock, so the caller must hold the storage mutex, and the range must start on a chunk
// boundary. Chunks at the front that are already queued are dropped, with the request waiting on
// their writes, and the range ends before the next queued chunk. With 65536-byte chunks, a range
// of 0 to 262144 and chunks 0 and 3 queued, it becomes offset 65536, size 131072, count 2.
void StorageRecord::SkipQueuedChunks(Kobrinth::Streaming::Request* request, ChunkRange& range) {
  if (!store_ || range.size == 0 || queue_.empty()) return;
  const uint64_t c = store_->GetChunkSize();
  const uint64_t end = range.offset + range.size;
  auto writeOf = [&](uint64_t chunk) -> PendingWrite* {
    for (PendingWrite& w : queue_) {
      // An empty write covers no chunk, and its size - 1 would spoil the last-chunk calculation.
      if (w.size <= 0) continue;
      const uint64_t first = w.offset / c, last = (w.offset + static_cast<uint64_t>(w.size) - 1) / c;
      if (chunk >= first && chunk <= last) return &w;
    }
    return nullptr;
  };
  uint64_t chunk = range.offset / c;
  while (chunk * c < end) {
    PendingWrite* w = writeOf(chunk);
    if (!w) break;
    // A write queued by this request already counts as one of its parts. The search keeps a write
    // that spans several chunks from being counted again for each of them.
    if (request && w->request != request &&
        std::find(w->waiters.begin(), w->waiters.end(), request) == w->waiters.end()) {
      request->AddRef();
      Kobrinth::Lock::AtomicIncrement(&request->pendingParts);
      w->waiters.push_back(request);
    }
    ++chunk;
  }
  // The last chunk may be short, hence the limit to end. If every chunk was queued, start equals
  // end and the size becomes 0, leaving nothing to fetch.
  const uint64_t start = std::min(chunk * c, end);
  uint64_t stop = start;
  while (stop < end && !writeOf(stop / c)) stop = std::min(stop - stop % c + c, end);
  if (start != range.offset || stop != end) range.coversRest = 0;
  range.offset = start;
  range.size = stop - start;
  range.count = static_cast<int32_t>(ChunkCount(range.size, c));
}

// Widens the run to whole fetch units where the neighbouring chunks are missing too. Needs the
// storage mutex and a chunk-aligned start. With 65536-byte chunks, a unit of 262144, a limit of
// 600000 and a large file missing entirely, offset 131072 and size 65536 first grow back to 0,
// then forward to 589824, and are cut to the unit boundary at 524288.
void StorageRecord::ExtendRun(ChunkRange& range, uint64_t limit) {
  if (!store_ || range.size == 0) return;
  const uint64_t c = store_->GetChunkSize();
  if (c == 0) return;
  // With 65536-byte chunks, a fetch unit of 100000 is rounded up to 131072. Without a remote
  // source, or with a smaller unit, one chunk is the unit.
  const uint64_t unitSize = remote_ ? remote_->GetFetchUnit() : 0;
  // Whole chunks, whole units: the unit is rounded up to a chunk multiple.
  const uint64_t unit = unitSize > c ? (unitSize + c - 1) / c * c : c;
  auto queued = [&](uint64_t chunk) {
    for (const PendingWrite& w : queue_) {
      if (w.size <= 0) continue;
      const uint64_t first = w.offset / c, last = (w.offset + static_cast<uint64_t>(w.size) - 1) / c;
      if (chunk >= first && chunk <= last) return true;
    }
    return false;
  };
  // Bytes behind the end of the file, and chunks already queued, do not count as missing, so the
  // run stops at them.
  auto missing = [&](uint64_t at) { return at < dataSize_ && !store_->IsByteLocal(at) && !queued(at / c); };
  uint64_t start = range.offset;
  uint64_t end = range.offset + range.size;
  // The limit bounds the growth only; a range that is already longer keeps its size.
  if (limit < range.size) limit = range.size;
  // Back to the unit's start when every chunk in front is missing.
  const uint64_t unitStart = start - start % unit;
  uint64_t back = start;
  while (back > unitStart && missing(back - c)) back -= c;
  // Growing backwards is all or nothing: a local or queued chunk in between, or too small a limit,
  // leaves the start where it was.
  if (back == unitStart && end - back <= limit) start = back;
  // Forward over the missing chunks that follow, within the limit.
  while (end < dataSize_ && end - start + c <= limit && missing(end)) end = std::min(end + c, dataSize_);
  // End on a unit boundary when the read-ahead passed one.
  if (end < dataSize_ && end % unit != 0) {
    const uint64_t cut = end - end % unit;
    // The cut may remove read-ahead only, not bytes of the range that was passed in.
    if (cut > range.offset + range.size && cut > start) end = cut;
  }
  if (start == range.offset && end == range.offset + range.size) return;
  range.offset = start;
  range.size = end - start;
  range.count = static_cast<int32_t>(ChunkCount(range.size, c));
}

// With best set, fewer buffers than wanted are accepted and the range shrinks to fit: 8 chunks of
// 65536 bytes with 3 buffers become size 196608, count 3, coversRest 0. Otherwise the exact count
// is needed. Callers must read the range again afterwards.
bool StorageRecord::AcquireBuffers(ChunkRange& range, BufferHandle& handle, bool best) {
  handle = 0;
  if (range.count <= 0) return false;
  const uint32_t count = static_cast<uint32_t>(range.count);
  if (best) {
    handle = ChunkBufferPool::AcquireBest(count);
    if (!handle) return false;
    if (HandleCount(handle) < count) {
      const uint64_t c = store_ ? store_->GetChunkSize() : chunkSize_;
      range.size = std::min<uint64_t>(range.size, static_cast<uint64_t>(HandleCount(handle)) * c);
      range.count = static_cast<int32_t>(HandleCount(handle));
      range.coversRest = 0;
    }
  } else {
    handle = ChunkBufferPool::AcquireExact(count);
  }
  return handle != 0;
}

// On success the caller owns the handle and must release it; on failure it is 0. The range may
// have been shortened in either case.
bool StorageRecord::FetchRange(ChunkRange& range, BufferHandle& handle) {
  handle = 0;
  if (!remote_) return false;
  BufferHandle h = 0;
  if (!AcquireBuffers(range, h, true)) return false;
  // Never more bytes than the buffers hold.
  if (range.size > static_cast<uint64_t>(HandleCount(h)) * ChunkBufferPool::GetBufferSize()) {
    ChunkBufferPool::Release(h);
    return false;
  }
  if (!remote_->Read(ChunkBufferPool::BufferAt(h), range.offset, range.size)) {
    ChunkBufferPool::Release(h);
    return false;
  }
  handle = h;
  return true;
}

bool StorageRecord::FetchUnaligned(void* destination, uint64_t offset, int32_t size) {
  if (!remote_ || !store_ || size <= 0) return false;
  ChunkRange range{offset, static_cast<uint64_t>(size), 0, 0};
  store_->AlignToChunks(range);
  // Serves only requests that lie inside a single chunk; one that crosses a boundary is refused.
  if (range.count != 1 || offset + static_cast<uint64_t>(size) > range.offset + range.size) return false;
  const BufferHandle h = ChunkBufferPool::AcquireBest(1);
  if (!h) return false;
  bool ok = range.size <= ChunkBufferPool::GetBufferSize();
  uint8_t* buffer = ChunkBufferPool::BufferAt(h);
  ok = ok && remote_->Read(buffer, range.offset, range.size);
  if (ok) {
    // For offset 70000 in 65536-byte chunks, the chunk starts at 65536 and the copy begins 4464
    // bytes into the buffer. The whole chunk is queued, not just the part asked for.
    std::memcpy(destination, buffer + (offset - range.offset), static_cast<size_t>(size));
    QueueFetchedWrite(nullptr, h, range.offset, range.size);
  }
  ChunkBufferPool::Release(h);
  return ok;
}

// Reads straight into the caller's memory and then copies the bytes to pool buffers for the disk.
// Once the remote read succeeded the result is true, even if the store could not keep the bytes.
bool StorageRecord::FetchAligned(void* destination, uint64_t offset, int32_t size) {
  if (!remote_ || size <= 0) return false;
  if (!remote_->Read(destination, offset, static_cast<uint64_t>(size))) return false;
  const uint64_t c = store_ ? store_->GetChunkSize() : chunkSize_;
  const uint64_t n = ChunkCount(static_cast<uint64_t>(size), c);
  const BufferHandle h = n <= kMaxRunBuffers ? ChunkBufferPool::AcquireExact(static_cast<uint32_t>(n)) : 0;
  if (!h || static_cast<uint64_t>(size) > n * ChunkBufferPool::GetBufferSize()) {
    if (h) ChunkBufferPool::Release(h);
    WriteChunks(destination, offset, static_cast<uint64_t>(size));  // no buffers free: write it here
    return true;
  }
  std::memcpy(ChunkBufferPool::BufferAt(h), destination, static_cast<size_t>(size));
  QueueWrite(nullptr, offset, size, h);
  ChunkBufferPool::Release(h);
  return true;
}

StorageRef::StorageRef(const StorageRef& other) {
  Guard guard(GetStorageMutex());
  if (other.record_) ++other.record_->refCount_;
  id_ = other.id_;
  record_ = other.record_;
}

StorageRef& StorageRef::operator=(const StorageRef& other) {
  if (this == &other) return *this;
  // The new reference is taken before the old one is dropped, so a record that both sides share
  // cannot reach a count of zero in between.
  StorageRef copy(other);
  *this = std::move(copy);
  return *this;
}

StorageRef::StorageRef(StorageRef&& other) noexcept
    : id_(std::exchange(other.id_, 0)), record_(std::exchange(other.record_, nullptr)) {}

// A move hands over the existing reference, so the count changes only for the record given up
// here.
StorageRef& StorageRef::operator=(StorageRef&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = std::exchange(other.id_, 0);
    record_ = std::exchange(other.record_, nullptr);
  }
  return *this;
}

void StorageRef::Assign(uint32_t id, bool noCreate) {
  StorageRecord* taken = nullptr;
  if (id != 0 && IsStorageAcceptingRecords()) {
    Guard guard(GetStorageMutex());
    if (std::map<uint32_t, StorageRecord*>* map = GetStorageRecords()) {
      auto it = map->find(id);
      if (it != map->end()) {
        taken = it->second;
        ++taken->refCount_;
      } else if (!noCreate) {
        // The count is not raised here, so a new record must start with the reference of its
        // creator.
        taken = new StorageRecord(id);
        (*map)[id] = taken;
      }
    }
  }
  // Released only after the new record is held, so assigning the same id again keeps the record
  // alive. An id of 0, or one not found with noCreate set, leaves the reference empty.
  StorageRecord* old = record_;
  record_ = taken;
  id_ = taken ? id : 0;
  if (old) ReleaseRecord(old);
}

void StorageRef::Reset() {
  StorageRecord* old = std::exchange(record_, nullptr);
  id_ = 0;
  if (old) ReleaseRecord(old);
}

void ReleaseRecord(StorageRecord* record) {
  if (!record) return;
  Guard guard(GetStorageMutex());
  // Counting down and removing from the map happen under the mutex that Assign searches with, so a
  // record with no references left cannot be picked up again.
  if (--record->refCount_ == 0) DestroyRecord(record);
}

void ReleaseStorage(uint32_t id) {
  Guard guard(GetStorageMutex());
  std::map<uint32_t, StorageRecord*>* map = GetStorageRecords();
  if (!map) return;
  auto it = map->find(id);
  // Gives up one reference by id, which the caller must hold without a StorageRef. The release may
  // erase the map entry, so the iterator is not used afterwards.
  if (it != map->end()) ReleaseRecord(it->second);
}

void SetStreamIdOfFile(StreamIdOfFile function) { g_streamIdOfFile = function; }

StorageRef AcquireStorage(Kobrinth::File::StreamRecord* file) {
  StorageRef ref;
  if (file && g_streamIdOfFile) {
    const uint32_t id = g_streamIdOfFile(file);
    // Finds existing records only, so asking about a file does not create one. The reference stays
    // empty when no id function is installed or the id is 0.
    if (id) ref.Assign(id, true);
  }
  return ref;
}

bool IsStreamedHandle(Kobrinth::File::StreamRecord* file) {
  if (!IsStorageStarted()) return false;
  return static_cast<bool>(AcquireStorage(file));
}

bool IsStreamRangeLocal(Kobrinth::File::StreamRecord* file, uint64_t offset, uint64_t size) {
  // True means that nothing has to be fetched, so files without a record, empty ranges and a
  // stopped storage all answer true. A record without a store answers false.
  if (!IsStorageStarted()) return true;
  StorageRef ref = AcquireStorage(file);
  if (size == 0 || !ref) return true;
  return ref->IsRangeLocal(offset, size);
}

}  // namespace Kobrinth::Storage
