#pragma once
// The streaming downloader's answer to the archive library's storage
// question: whether a byte range of an open core file is on disk, whether
// the file is backed by streaming storage, and marking damaged ranges for
// download again.  InitializeStreaming registers one instance with the
// archive library and ShutdownStreaming removes it.
//
// Safe to call from any thread; blocks only on the storage mutex (never on
// a download).

#include "archive/StorageQuery.h"

namespace Kobrinth::Streaming {

class StorageQueryOfStreaming final : public Kobrinth::Vexpak::StorageQuery {
 public:
  // True while streaming is not running, for size 0 and for files without
  // storage record.
  bool IsRangeLocal(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) override;
  // The file has a storage record with a backing store.
  bool IsStreamedWritable(Kobrinth::File::StreamRecord* stream) override;
  bool MarkRangeRemote(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) override;
  // The locality helpers (ArchiveLocality.h).
  int IsArchiveFileLocal(uint64_t archive, const char* name) override;
  bool IsLogicalRangeLocal(HKFILERecord* file, uint64_t offset, uint64_t size) override;
};

}  // namespace Kobrinth::Streaming
