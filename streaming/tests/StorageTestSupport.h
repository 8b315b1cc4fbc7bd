/*
 * Storage code runs here without disk or network, and tests then inspect what reached each end.
 * PatternSource derives its bytes from their offset, MemoryStore keeps written bytes together with
 * their chunk bits, and the recording callbacks note a request before forwarding it. The write
 * log, its mutex and the operation list are function-local statics shared by the whole process, so
 * entries stay until a test clears them.
 */
#pragma once
// Stand-ins shared by the storage tests: an in-memory backing store with
// any chunk size, a remote source serving a known byte pattern, and a
// recording file layer.

#include <cstdint>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/FileLayer.h"
#include "streaming/BitfieldFactory.h"
#include "streaming/PartialFileBase.h"
#include "streaming/StorageSource.h"

namespace storagetest {

// Since 7 is odd, the pattern repeats only after 256 bytes, so data from a wrong offset shows
// unless it is off by a multiple of 256. Offset 0 gives 3, and offset 37 gives 262 & 0xff = 6.
inline uint8_t PatternByte(uint64_t offset) { return static_cast<uint8_t>((offset * 7 + 3) & 0xff); }

inline std::string Pattern(uint64_t offset, uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>(PatternByte(offset + i));
  return s;
}

// A backing store in memory: the bitfield logic of the partial files
// without a data file.
class MemoryStore : public Kobrinth::Storage::PartialFileBase {
 public:
  MemoryStore(uint64_t size, uint32_t chunk, int32_t version = 1)
      : PartialFileBase(size, chunk, version), bytes(size, 0) {
    bitfield_ = Kobrinth::Storage::GetBitfieldFactory()->Create(GetChunkCount());
  }
  // The counter behind destroyed must outlive the store; by default it is the store's own sink.
  ~MemoryStore() override { ++*destroyed; }

  bool WriteChunks(const void* buffer, uint64_t offset, uint64_t size) override {
    std::lock_guard<std::mutex> guard(logMutex());
    // The tag is logged before the checks, so refused writes appear in the log too, while writes
    // counts successes only.
    log().push_back(tag);
    if (failWrites || !IsChunkWriteAllowed(offset, size)) return false;
    std::memcpy(bytes.data() + offset, buffer, size);
    // Testing size first stops offset + size - 1 from wrapping when both are zero. With 4096-byte
    // chunks, 8192 bytes at offset 4096 set bits 1 and 2.
    for (uint64_t i = offset / chunkSize_; size && i <= (offset + size - 1) / chunkSize_; ++i) bitfield_->Set(i);
    ++writes;
    return true;
  }
  bool FlushBitfield() override { return true; }
  bool Close() override { return true; }
  void NoteDirtyChunks(uint64_t, uint64_t) override {}
  bool Read(void* buffer, uint64_t offset, uint64_t size) override {
    if (offset + size > dataSize_ || !IsRangeLocal(offset, size)) return false;
    std::memcpy(buffer, bytes.data() + offset, size);
    return true;
  }

  // Only the bits change: a chunk set here reads as zeros until bytes is filled.
  void SetChunks(std::initializer_list<uint64_t> chunks) {
    for (uint64_t c : chunks) bitfield_->Set(c);
  }
  void SetComplete(bool on) { complete_ = on; }

  static std::vector<int>& log() {
    static std::vector<int> l;
    return l;
  }
  static std::mutex& logMutex() {
    static std::mutex m;
    return m;
  }

  std::vector<uint8_t> bytes;
  int tag = 0;
  std::atomic<int> writes{0};
  bool failWrites = false;
  int sink = 0;
  int* destroyed = &sink;
};

// A remote source that serves Pattern() and counts what it was asked for.
class PatternSource : public Kobrinth::Storage::StorageSource {
 public:
  PatternSource() : StorageSource(kHttpSource) {}
  bool Read(void* buffer, uint64_t offset, uint64_t size) override {
    std::lock_guard<std::mutex> guard(mutex);
    // Recorded before the fail check, so failed attempts count as fetches.
    fetches.push_back({offset, size});
    if (fail) return false;
    const std::string s = Pattern(offset, size);
    std::memcpy(buffer, s.data(), size);
    return true;
  }
  bool TrimLocalPrefix(Kobrinth::Storage::ChunkRange&) override { return false; }
  bool MeasureRemoteRun(Kobrinth::Storage::ChunkRange&) override { return false; }
  int32_t AlignToChunks(Kobrinth::Storage::ChunkRange& r) override { return r.count; }
  uint64_t GetFetchUnit() override { return unit; }

  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> fetches;
  uint64_t unit = 0;  // the fetch unit it reports (an MD5 block)
  bool fail = false;
};

// One operation seen by the recording layer.
struct RecordedOp {
  uint32_t operation;
  int64_t offset;
  uint32_t count;
  std::string path;
};

inline std::vector<RecordedOp>& Recorded() {
  static std::vector<RecordedOp> ops;
  return ops;
}

inline bool RecordFlush(Kobrinth::File::LayerRef* cursor, Kobrinth::File::Request* r) {
  Recorded().push_back({r->operation, 0, 0, r->file && r->file->path ? r->file->path : ""});
  return Kobrinth::File::Forward(cursor, r);
}
inline bool RecordWrite(Kobrinth::File::LayerRef* cursor, Kobrinth::File::Request* r) {
  Recorded().push_back({r->operation, r->offset, r->count, r->file && r->file->path ? r->file->path : ""});
  return Kobrinth::File::Forward(cursor, r);
}

inline const Kobrinth::File::OperationTable& RecordingTable() {
  static const Kobrinth::File::OperationTable table = [] {
    Kobrinth::File::OperationTable t{};
    // Operation codes are divided by 4 to give the slot index. The other slots stay null from the
    // value initialisation.
    t.slots[Kobrinth::File::kOpFlush / 4] = &RecordFlush;
    t.slots[Kobrinth::File::kOpWriteAt / 4] = &RecordWrite;
    return t;
  }();
  return table;
}

// A private stack: the recording layer over the process's layers.
inline Kobrinth::File::LayerRef RecordingStack() {
  Kobrinth::File::LayerRef stack;
  Kobrinth::File::AcquireStack(stack);
  Kobrinth::File::PushLayer(&stack, &RecordingTable());
  return stack;
}

inline void NoSleep(uint32_t) {}

}  // namespace storagetest
