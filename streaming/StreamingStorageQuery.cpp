#include "streaming/StreamingStorageQuery.h"

#include "streaming/StorageRecord.h"

namespace Kobrinth::Streaming {

bool StorageQueryOfStreaming::IsRangeLocal(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) {
  return Kobrinth::Storage::IsStreamRangeLocal(stream, offset, size);
}

bool StorageQueryOfStreaming::IsStreamedWritable(Kobrinth::File::StreamRecord* stream) {
  Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(stream);
  return storage && storage->GetBackingStore() != nullptr;
}

bool StorageQueryOfStreaming::MarkRangeRemote(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) {
  Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(stream);
  return storage && storage->MarkRangeRemote(offset, size);
}

}  // namespace Kobrinth::Streaming
