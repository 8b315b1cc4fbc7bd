#pragma once
// The on-disk home of one streamed file while it is fetched: the file's
// bytes at their own offsets in a local data file, and a chunk bitfield of
// the chunks that are whole on disk.  PartialFile keeps the bitfield and a
// trailer at the end of the data file, SplitPartialFile in a ".meta" side
// file.
//
// Chunk i covers bytes [i * c, min((i + 1) * c, size)); a range is local
// only when every chunk it touches is whole on disk.  Every chunk range is
// clamped to the file: indices past the last chunk are never local (while
// the file is not complete), and marking them remote does nothing and is
// reported.
//
// A partial file is used by one thread at a time (the storage rules); it
// does not lock.  Calls block on the disk.  Failures come back as false;
// disk-write failures also report at severity 22 in the thread's error
// context.

#include <cstdint>
#include <memory>
#include <string>

#include "core/FileLayer.h"
#include "streaming/ChunkBitfield.h"
#include "streaming/LockFile.h"
#include "streaming/PartialChunkTracker.h"
#include "streaming/StorageSource.h"

namespace Kobrinth::Storage {

// The millisecond clock of the bitfield write-back (monotonic by default);
// tests install their own.  Null restores the default.
using MillisecondClock = uint64_t (*)();
void SetWriteBackClock(MillisecondClock clock);
uint64_t WriteBackNow();

// The pause between open attempts of the partial files (Thread::Sleep by
// default); tests install their own.  Null restores the default.
using RetrySleep = void (*)(uint32_t milliseconds);
void SetOpenRetrySleep(RetrySleep sleep);
void OpenRetrySleep(uint32_t milliseconds);

// The pauses after the failed open attempts 1..11.
inline constexpr uint32_t kOpenRetryDelays[11] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};

// The stale limit of lock files (seconds) used by the metadata writers.
inline constexpr uint32_t kLockStaleLimit = 50;

class PartialFileBase : public BackingStore {
 public:
  PartialFileBase(uint64_t dataSize, uint32_t chunkSize, int32_t fileVersion);
  ~PartialFileBase() override;

  // Source operations.
  bool Read(void* buffer, uint64_t offset, uint64_t size) override;
  bool TrimLocalPrefix(ChunkRange& range) override;
  bool MeasureRemoteRun(ChunkRange& range) override;
  int32_t AlignToChunks(ChunkRange& range) override;

  virtual uint32_t GetChunkSize() const { return chunkSize_; }
  // Bytes of the chunks that are whole on disk (the short last chunk
  // counted with its own length).
  virtual uint64_t GetLocalSize() const;
  // Whole chunks: offset a multiple of c; a size that is a multiple of c
  // ends within the file, any other size ends exactly at its end.
  virtual bool WriteChunks(const void* buffer, uint64_t offset, uint64_t size) = 0;
  virtual bool FlushBitfield() = 0;
  virtual bool Close() = 0;
  // Any range within the file; chunks become local once all their bytes
  // have arrived.
  virtual bool Write(const void* buffer, uint64_t offset, uint64_t size);
  virtual void MarkRangeLocal(uint64_t offset, uint64_t size);
  virtual bool IsRangeLocal(uint64_t offset, uint64_t size) const;
  virtual uint64_t GetLocalAmount(uint64_t offset, uint64_t size) const;
  // Clears the chunks of the range; false (and a report) when the range
  // reaches past the file, whose chunks past the end are left alone.
  virtual bool MarkRangeRemote(uint64_t offset, uint64_t size);
  virtual bool GetCompleteFlag() const { return complete_; }
  virtual bool IsLockMissing() const { return lock_.IsMissing(); }
  // The first run of clear chunks of the range (clamped to the file); true
  // when the run reaches the range's last chunk (or no clear chunk exists).
  virtual bool FindRemoteRun(uint64_t offset, uint64_t size, ChunkRange& run) const;
  virtual bool Matches(const char* path, uint64_t size, int32_t fileVersion) const;
  virtual bool FileVersionEquals(int32_t value) const { return fileVersion_ == value; }
  virtual void NoteDirtyChunks(uint64_t first, uint64_t last) = 0;

  uint64_t GetDataSize() const { return dataSize_; }
  int32_t GetFileVersion() const { return fileVersion_; }
  void SetFileVersion(int32_t value) { fileVersion_ = value; }
  uint64_t GetChunkCount() const { return ChunkCount(dataSize_, chunkSize_); }
  const ChunkBitfield* GetBitfield() const { return bitfield_; }
  bool IsChunkLocal(uint64_t chunk) const { return complete_ || (bitfield_ && bitfield_->Test(chunk)); }
  // A byte past the end is local only in a complete file.
  bool IsByteLocal(uint64_t offset) const {
    return complete_ || (offset < dataSize_ && IsChunkLocal(offset / chunkSize_));
  }
  Kobrinth::File::StreamRecord* GetDataHandle() const { return data_; }
  LockFile& GetLock() { return lock_; }

 protected:
  // Checks of WriteChunks.
  bool IsChunkWriteAllowed(uint64_t offset, uint64_t size) const;
  // Whole reads and writes of the data file through the stack it was
  // opened on.
  bool ReadData(void* buffer, uint64_t offset, uint64_t size) const;
  bool WriteData(const void* buffer, uint64_t offset, uint64_t size);
  void DestroyBitfield();
  PartialChunkTracker& Tracker();

  uint64_t dataSize_;
  uint32_t chunkSize_;
  int32_t fileVersion_;
  ChunkBitfield* bitfield_ = nullptr;
  bool complete_ = false;
  LockFile lock_;
  std::unique_ptr<PartialChunkTracker> tracker_;
  // Starts the write-back of chunk data just written (no waiting): the sync
  // that must come before the bits claiming it then has little left to do.
  void StartDataWriteBack(uint64_t offset, uint64_t size);

  Kobrinth::File::LayerRef stack_;                // the layers the files were opened on
  Kobrinth::File::StreamRecord* data_ = nullptr;  // the data file
};

// Reports a partial-file failure (severity 22) with a formatted text.
void ReportPartialFileError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Makes sure the folder of path exists (creating it with its parents).
bool EnsureParentDirectory(const char* path);

// True, after reporting it, when a symbolic link stands at path: the open
// never follows one, and waiting does not make it go away, so the open
// refuses it at once instead of retrying.
bool RefuseLinkAt(const char* path);

// True when the thread's error context gained a severity-22 report after
// the record of depth `since` (-1: any).
bool HasPartialFileErrorSince(int32_t since);
// The depth of the thread's newest error report, -1 when there is none.
int32_t CurrentErrorDepth();

}  // namespace Kobrinth::Storage
