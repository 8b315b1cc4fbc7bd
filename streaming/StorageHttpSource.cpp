// The remote source of the storage records: fetches through the transports
// from the servers of the manifest that streaming was started with.

#include <string>

#include "streaming/ManifestInfo.h"
#include "streaming/StorageRecord.h"
#include "streaming/Transport.h"

namespace Kobrinth::Storage {

bool HttpSource::Fetch(void* destination, uint64_t offset, uint64_t size) {
  if (size > static_cast<uint64_t>(INT32_MAX) || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  ManifestInfo* state = Kobrinth::Streaming::GetStreamingState();
  if (!state) return false;
  Kobrinth::Streaming::Transport::FetchRequest request;
  request.serverList = state->serverList;
  state->GetFileURL(request.url, streamId_);
  if (ManifestInfo::FileItem* item = state->FindEnabledFile(streamId_)) {
    request.relativePath = item->path + item->fileName;
    request.transport = item->transport;
  }
  request.attempts = state->GetServerRetry(request.url.c_str(), streamId_);
  const bool ok = Kobrinth::Streaming::Transport::Fetch(request, destination, static_cast<int64_t>(fileSize_),
                                                       static_cast<int64_t>(offset), static_cast<int32_t>(size));
  if (!ok) state->DeactivateServer(request.url.c_str(), streamId_);
  return ok;
}

}  // namespace Kobrinth::Storage
