#pragma once
// Locality of files inside streamed archives: whether the bytes that an
// archive file occupies are on disk, for a delta file along every version of
// its chain of bases; fetching what is missing; counting local bytes.  The
// answers come from the storage (Kobrinth::Vexpak::IsRangeLocal) in terms of
// the ranges of the archive's underlying file that hold a file's stored data
// (its compressed bytes plus one 16-byte MD5 per raw chunk).
//
// Runs on the caller's thread; asynchronous fetches complete on the request
// threads, where DeltaCompletionCallback queues the next version.  Archives
// are held through ArchiveLock while their fields are read.  Nothing here
// blocks except the synchronous fetches (RequestData).

#include <cstdint>
#include <utility>

#include "archive/Archive.h"
#include "archive/FileEntry.h"
#include "archive/FileHandle.h"
#include "core/FileLayer.h"
#include "streaming/Request.h"
#include "streaming/StreamingRequests.h"

namespace Kobrinth::Streaming {

// Archive bytes that stored data of this size occupies: size + 16 per raw
// chunk (the raw chunk size of a view is its parent's); the size itself
// without raw chunks or for an invalid handle.
uint64_t GetStoredSize(uint64_t size, HKARCHIVE archive);

// One version of a file along its chain.
struct FilePart {
  uint64_t archive = 0;                            // HKARCHIVE
  Kobrinth::File::StreamRecord* stream = nullptr;  // the archive's underlying file
  Kobrinth::Vexpak::FileEntry entry;
  uint64_t base = 0;  // file position of the archive's header (positions are relative to it)
};

// Finds the file (md5 null or zero: any version) with the open flags of the
// lookup; false when it is in no archive.
bool LocateFilePart(HKARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags, FilePart& part);
// The version a delta part applies to: 0 none (not a delta), 1 advanced, 2 error.
int NextFilePart(FilePart& part, const char* name);
// 1 when every version along the chain is local; the first other answer of
// the storage; -1 when the file or a base cannot be found.
int IsArchiveFileLocal(HKARCHIVE archive, const char* name);
// The file's archive handle, archive stream and leading entry (all zero
// without a file object).
void GetFileStatus(HKFILE file, FilePart* part);

// The walks of a helper over a file: logical range -> stored range.
class LocalityHelper {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    virtual bool MapRange(uint64_t* offset, uint64_t* size) = 0;
    virtual const char* GetName() = 0;
    virtual HKARCHIVE GetArchiveHandle() = 0;
    virtual Kobrinth::Vexpak::FileEntry GetEntry() = 0;
    virtual FilePart GetFilePart() = 0;
    virtual Kobrinth::File::StreamRecord* GetArchiveStream() = 0;
    virtual Kobrinth::File::StreamRecord* GetFileStream() = 0;
  };
  class PathSource;
  class HKFileSource;

  LocalityHelper(Source* source, uint64_t offset, uint64_t size);
  virtual ~LocalityHelper();
  LocalityHelper(const LocalityHelper&) = delete;
  LocalityHelper& operator=(const LocalityHelper&) = delete;

  virtual bool OnDeltaFile() = 0;
  virtual bool OnWholeFile() = 0;
  virtual bool OnBeyondEnd() { return true; }
  virtual bool OnMapFailed() { return false; }
  virtual bool OnStoredRange() = 0;
  virtual bool Run();

 protected:
  Source* source_;
  Kobrinth::Vexpak::FileEntry entry_;
  uint64_t offset_;
  uint64_t size_;
};

// A file by archive handle and name; opened on demand to map ranges.
class LocalityHelper::PathSource final : public LocalityHelper::Source {
 public:
  PathSource(HKARCHIVE archive, const char* name);
  ~PathSource() override;
  bool MapRange(uint64_t* offset, uint64_t* size) override;
  const char* GetName() override { return name_; }
  HKARCHIVE GetArchiveHandle() override { return archive_; }
  Kobrinth::Vexpak::FileEntry GetEntry() override { return part_.entry; }
  FilePart GetFilePart() override { return part_; }
  Kobrinth::File::StreamRecord* GetArchiveStream() override { return part_.stream; }
  Kobrinth::File::StreamRecord* GetFileStream() override { return nullptr; }
  bool Found() const { return found_; }
  bool checkLocality = true;

 private:
  FilePart part_;
  HKFILE file_ = nullptr;
  HKARCHIVE archive_;
  char name_[1024] = {};
  bool found_ = false;
};

// An open file (not owned).
class LocalityHelper::HKFileSource final : public LocalityHelper::Source {
 public:
  explicit HKFileSource(HKFILE file) : file_(file) {}
  bool MapRange(uint64_t* offset, uint64_t* size) override;
  const char* GetName() override;
  HKARCHIVE GetArchiveHandle() override;
  Kobrinth::Vexpak::FileEntry GetEntry() override;
  FilePart GetFilePart() override;
  Kobrinth::File::StreamRecord* GetArchiveStream() override;
  Kobrinth::File::StreamRecord* GetFileStream() override;
  bool checkLocality = true;

 private:
  HKFILE file_;
};

// Whether a logical range of the file is local.
class IsLogicalLocalHelper final : public LocalityHelper {
 public:
  using LocalityHelper::LocalityHelper;
  bool OnDeltaFile() override;
  bool OnWholeFile() override { return OnDeltaFile(); }
  bool OnStoredRange() override;
};

// Adds the range's stored bytes to total and its local ones to local.
class GetIsLogicalLocalAmountHelper final : public LocalityHelper {
 public:
  GetIsLogicalLocalAmountHelper(Source* source, uint64_t offset, uint64_t size, uint64_t* local, uint64_t* total)
      : LocalityHelper(source, offset, size), local_(local), total_(total) {}
  bool OnDeltaFile() override;
  bool OnWholeFile() override { return OnDeltaFile(); }
  bool OnStoredRange() override;

 private:
  uint64_t* local_;
  uint64_t* total_;
};

// Fetches what a logical range of the file needs: synchronously with
// RequestData (status), or queued with the completion, which is told once,
// when the last of its requests is done (a failed step marks it failed).
class MakeLogicalLocalHelper final : public LocalityHelper {
 public:
  MakeLogicalLocalHelper(Source* source, uint64_t offset, uint64_t size, bool sync, RequestStatus* status,
                         CompletionCallback* completion, uint32_t tag)
      : LocalityHelper(source, offset, size), sync_(sync), status_(status), completion_(completion), tag_(tag) {}
  bool OnDeltaFile() override;
  bool OnWholeFile() override;
  bool OnBeyondEnd() override { return true; }
  bool OnMapFailed() override;
  bool OnStoredRange() override;
  bool Run() override;
  // The helper's source, handed to a follow-up (null afterwards).
  Source* TakeSource() { return std::exchange(source_, nullptr); }
  bool MapAgain() { return source_ && source_->MapRange(&offset_, &size_); }

 private:
  bool Fetch(uint64_t offset, uint64_t size);
  bool sync_;
  RequestStatus* status_;
  CompletionCallback* completion_;
  uint32_t tag_;
};

// Follow-up of a queued fetch whose range could not be mapped yet: once the
// sector offset table and its MD5s are fetched, maps the range again and
// fetches its stored bytes with the caller's completion (one reference held).
class MakeLogicalLocalCallback final : public CompletionCallback {
 public:
  MakeLogicalLocalCallback(LocalityHelper::Source* source, uint64_t offset, uint64_t size,
                           CompletionCallback* completion, uint32_t tag);
  ~MakeLogicalLocalCallback() override;
  void OnComplete() override;

 private:
  MakeLogicalLocalHelper* helper_;
  CompletionCallback* completion_;
};

// Follow-up of an asynchronous chain fetch: when one version is fetched,
// queues the next one with a new callback that takes over the reference on
// the caller's completion; at the end the caller's completion is released.
class DeltaCompletionCallback final : public CompletionCallback {
 public:
  DeltaCompletionCallback(const FilePart& part, const char* name, CompletionCallback* completion, uint32_t tag);
  ~DeltaCompletionCallback() override;
  void OnComplete() override;

 private:
  FilePart part_;
  char* name_;
  CompletionCallback* completion_;  // one reference held (may be null)
  uint32_t tag_;
};

// Fetches every version along the chain: synchronously with RequestData (a
// status whose code is 1 stops early with true), or queued with a
// DeltaCompletionCallback.  False when a request or the walk fails.
bool FetchFileRanges(bool sync, const FilePart& part, const char* name, RequestStatus* status,
                     CompletionCallback* completion, uint32_t tag);

// Name-based and open-file variants.
int IsArchiveFileLocalIfStreaming(HKARCHIVE archive, const char* name);
int IsArchiveFileLocalAnywhere(const char* name);
bool IsLogicalRangeLocal(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size);
bool IsLogicalRangeLocalOfFile(HKFILE file, uint64_t offset, uint64_t size);
bool MakeLogicalRangeLocal(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size, bool sync,
                           RequestStatus* status, CompletionCallback* completion, uint32_t tag);
bool MakeLogicalRangeLocalOfFile(HKFILE file, uint64_t offset, uint64_t size, bool sync, RequestStatus* status,
                                 CompletionCallback* completion, uint32_t tag);
bool GetLogicalRangeLocalAmountOfFile(HKFILE file, uint64_t offset, uint64_t size, uint64_t* local, uint64_t* total);

// More name-based and open-file variants.  Completions are told once (a
// range that needs nothing tells it at once, successful).
int IsArchiveFileLocalByArchiveName(const char* name, const char* archiveName);
int IsBlockEntryLocal(HKARCHIVE archive, uint32_t blockIndex);
bool FetchFileRangesByName(const char* name, bool sync, RequestStatus* status, CompletionCallback* completion,
                           uint32_t tag);
bool FetchFileRangesInArchive(const char* name, const char* archiveName, bool sync, RequestStatus* status,
                              CompletionCallback* completion, uint32_t tag);
bool FetchOpenFile(HKFILE file, bool sync, RequestStatus* status, CompletionCallback* completion, uint32_t tag);
bool FetchOpenFileRange(HKFILE file, uint64_t offset, uint64_t size, bool sync, RequestStatus* status,
                        CompletionCallback* completion, uint32_t tag);
bool FetchArchiveFileRange(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size, bool sync,
                           RequestStatus* status, CompletionCallback* completion, uint32_t tag);
bool GetLogicalRangeLocalAmount(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size, uint64_t* local,
                                uint64_t* total);
// Add the file's stored extent to total and its local bytes to local (all
// of it when the archive is not a streamed file).
bool GetOpenFileLocalAmount(HKFILE file, uint64_t* local, uint64_t* total);
bool GetArchiveFileLocalAmount(HKARCHIVE archive, const char* name, uint64_t* local, uint64_t* total);
// Whether the stored bytes that hold [offset, offset + size) of the file's
// data (with their MD5s) are local; true beyond the stored data and for an
// archive that is not a streamed file.
bool IsStoredRangeLocal(HKARCHIVE archive, const char* name, uint64_t offset, uint64_t size);
// Marks the file's stored extent remote in the archive's partial file.
bool MarkArchiveFileRemote(HKARCHIVE archive, const char* name);
bool MarkArchiveFileRemote(const char* name);
// Whether the archive's underlying file holds the whole archive: exactly
// its size, or (read-only) more bytes that end in a partial-file trailer
// reporting every chunk present.  False for an invalid handle.
bool IsArchiveComplete(HKARCHIVE archive);

// Makes an existing partial data file (such as the data of an earlier
// version) a streamed file of the manifest under its own path, served from
// its local chunks.  Outputs may be null.  False when streaming is not
// running, the file cannot be opened or has no valid trailer.  Adds to the
// manifest state: call it before fetching threads look files up.
bool RegisterPartialFile(const char* path, uint32_t* chunkSize, uint64_t* dataSize, int32_t* fileVersion);
bool RegisterPartialFile(const char* path);

}  // namespace Kobrinth::Streaming
