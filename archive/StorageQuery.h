#pragma once
// The narrow interface through which the archive library asks the storage
// behind an open core file whether byte ranges are local, and marks damaged
// ranges for download again.  The streaming library registers its
// implementation when it starts and removes it when it shuts down; until
// then every file is local and not streamed.
//
// The calls run on the caller's thread and do not block on downloads; the
// registered implementation must be safe to call from any thread.

#include <cstdint>

#include "core/FileLayer.h"

struct HKFILERecord;

namespace Kobrinth::Vexpak {

class StorageQuery {
 public:
  virtual ~StorageQuery() = default;
  // True when every byte of [offset, offset + size) of the stream is on disk.
  virtual bool IsRangeLocal(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) = 0;
  // True when the stream is backed by streaming storage that can fetch again.
  virtual bool IsStreamedWritable(Kobrinth::File::StreamRecord* stream) = 0;
  // Marks the range remote so that the next request fetches it again.
  virtual bool MarkRangeRemote(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) = 0;
  // 1 when every version along the chain of the named file (a delta file)
  // is local; another answer of the storage, or -1 when a version cannot
  // be found.  Locally: 1.
  virtual int IsArchiveFileLocal(uint64_t archive, const char* name) { return 1; }
  // Whether a logical range of an open archive file is local.  Locally: true.
  virtual bool IsLogicalRangeLocal(HKFILERecord* file, uint64_t offset, uint64_t size) { return true; }
};

// Installs the implementation (null restores the local answers).  The object
// must outlive its registration.
void RegisterStorageQuery(StorageQuery* query);

// The registered implementation, or the local one.
StorageQuery& GetStorageQuery();

// GetStorageQuery().IsRangeLocal(...); a null stream or size 0 is local.
bool IsRangeLocal(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size);

}  // namespace Kobrinth::Vexpak
