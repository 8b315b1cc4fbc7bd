/*
 * Answers storage questions by passing them on to the stream's storage record or to the archive
 * locality helpers. It keeps no state of its own, so each answer reflects the moment of the call.
 */
#include "streaming/StreamingStorageQuery.h"

#include "streaming/ArchiveLocality.h"
#include "streaming/StorageRecord.h"

namespace Kobrinth::Streaming {

bool StorageQueryOfStreaming::IsRangeLocal(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) {
  return Kobrinth::Storage::IsStreamRangeLocal(stream, offset, size);
}

bool StorageQueryOfStreaming::IsStreamedWritable(Kobrinth::File::StreamRecord* stream) {
  Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(stream);
  // A stream without a storage record gives an empty reference, so that test must come before the
  // call through it.
  return storage && storage->GetBackingStore() != nullptr;
}

bool StorageQueryOfStreaming::MarkRangeRemote(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) {
  Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(stream);
  return storage && storage->MarkRangeRemote(offset, size);
}

int StorageQueryOfStreaming::IsArchiveFileLocal(uint64_t archive, const char* name) {
  // The full qualification is needed: the bare name would find this member first and call itself
  // without end.
  return Kobrinth::Streaming::IsArchiveFileLocal(archive, name);
}

bool StorageQueryOfStreaming::IsLogicalRangeLocal(HKFILERecord* file, uint64_t offset, uint64_t size) {
  return Kobrinth::Streaming::IsLogicalRangeLocalOfFile(file, offset, size);
}

}  // namespace Kobrinth::Streaming
