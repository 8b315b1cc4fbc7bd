/*
 * Starts and stops streaming and answers which bytes of a file are local. A start settles the
 * folder for relative names, loads the manifest, brings up the storage thread, queue, file layer
 * and storage query, and sets the flag last; a shutdown first cuts off new requests and then takes
 * these down. Queries by name go through the stream id to a storage record or manifest item. The
 * settings are passed on to the transport or storage, or kept in a flag.
 */
#include "streaming/Streaming.h"

#include <atomic>
#include <cstring>
#include <string>
#include <strings.h>

#include "archive/GlobalState.h"
#include "core/ErrorContext.h"
#include "core/File.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/FileStackStreaming.h"
#include "streaming/ManifestInfo.h"
#include "streaming/RequestQueue.h"
#include "streaming/ServerList.h"
#include "streaming/Stats.h"
#include "streaming/StorageRecord.h"
#include "streaming/StorageThread.h"
#include "streaming/StreamIds.h"
#include "streaming/StreamingFiles.h"
#include "streaming/StreamingRequests.h"
#include "streaming/StreamingStorageQuery.h"
#include "streaming/Transport.h"

namespace Kobrinth::Streaming {
namespace {

std::atomic<bool> g_initialized{false};
std::atomic<bool> g_flushOnClose{true};

bool IsHttp(const char* name) { return name && strncasecmp(name, "http://", 7) == 0; }

// "/a", "\a" and "c:a" all count as absolute. Testing name[0] before name[1] keeps an empty name
// from being read past its end.
bool IsAbsolute(const char* name) { return name && (name[0] == '/' || name[0] == '\\' || (name[0] && name[1] == ':')); }

// The name as it would be found with the working directory at base (an
// absolute folder; empty: the working directory itself).
std::string ResolveAt(const std::string& base, const char* name) {
  if (!name) return {};
  if (IsHttp(name) || IsAbsolute(name) || base.empty()) return name;
  std::string joined = base;
  if (joined.back() != '/') joined += '/';
  joined += name;
  // Folds the joined name: base "/data" with "../a.txt" gives "/data/../a.txt" and then "/a.txt".
  // If that fails, the unfolded join is used.
  const std::string absolute = AbsolutePath(joined);
  return absolute.empty() ? joined : absolute;
}

// The folder the names of one start are resolved in: the data directory
// when it is an existing directory, else the manifest's folder (none for a
// downloaded manifest).  False when a local manifest's folder cannot be
// formed.
bool FindBaseFolder(const char* manifest, const char* dataDirectory, std::string& base, bool& dataIsFolder) {
  base.clear();
  dataIsFolder = false;
  if (dataDirectory && *dataDirectory) {
    const std::string data = AbsolutePath(dataDirectory);
    if (!data.empty() && Kobrinth::File::GetPathType(data.c_str()) == Kobrinth::File::kPathDirectory) {
      base = data;
      dataIsFolder = true;
      return true;
    }
  }
  // An empty base still counts as success here: names then stay relative to the working directory.
  if (!manifest || IsHttp(manifest)) return true;
  const std::string path = AbsolutePath(manifest);
  const size_t cut = path.find_last_of("/\\");
  if (path.empty() || cut == std::string::npos) return false;
  // Cutting at 0 would leave nothing for a file in the root, so "/list" gives "/", while
  // "/data/list" gives "/data".
  base = path.substr(0, cut == 0 ? 1 : cut);
  return true;
}

// Registered by address, so it has static lifetime; ShutdownStreaming withdraws it by registering
// null.
StorageQueryOfStreaming g_query;

}  // namespace

bool IsStreamingInitialized() { return g_initialized.load(); }

bool IsManifestFromCopy() {
  ManifestInfo* state = GetStreamingState();
  return state && state->readFromCopy;
}

void CancelManifestDownload() {
  // Goes by the state and not by the initialized flag: the manifest loads before that flag is set,
  // so a test of the flag would rule out cancelling during a start.
  if (ManifestInfo* state = GetStreamingState()) state->CancelIndirect();
}

}  // namespace Kobrinth::Streaming

using namespace Kobrinth::Streaming;

bool InitializeStreaming(const char* manifest, const char* dataDirectory, IQueue* queue, const char* copyPath) {
  if (g_initialized.load()) return true;
  std::string base;
  bool dataIsFolder = false;
  if (!FindBaseFolder(manifest, dataDirectory, base, dataIsFolder)) {
    Kobrinth::Debug::ReportError(0, "InitializeStreaming - Failed to change working directory", 1);
    return false;
  }
  std::string manifestPath, dataPath, copy;
  if (manifest) {
    if (IsHttp(manifest))
      manifestPath = manifest;
    else if (dataIsFolder)
      manifestPath = ResolveAt(base, manifest);
    else
      manifestPath = AbsolutePath(manifest);
  }
  if (dataIsFolder) {
    dataPath = base;
  } else if (dataDirectory && *dataDirectory) {
    dataPath = ResolveAt(base, dataDirectory);
  } else {
    dataPath = base;  // the manifest's folder, or the working directory
  }
  if (copyPath) copy = ResolveAt(base, copyPath);
  // dataPath is empty only when there is neither a data directory nor a local manifest to take a
  // folder from; the argument, null or empty, is then passed as it came.
  if (!LoadManifest(manifest ? manifestPath.c_str() : nullptr, dataPath.empty() ? dataDirectory : dataPath.c_str(),
                    copyPath ? copy.c_str() : nullptr)) {
    Kobrinth::Debug::ReportError(0, "InitializeStreaming - Could not load manifest", 20);
    // Nothing but the manifest has been set up at this point, so it is all that a failed start has
    // to undo.
    DestroyManifest();
    return false;
  }
  Kobrinth::Storage::StartStorageThread();
  if (queue) {
    SetCurrentQueue(queue);
  } else {
    GetDefaultQueue();
  }
  if (ManifestInfo* state = GetStreamingState()) {
    // The usage report states the transfer rate of the statistics.
    state->rateSource = [] { return static_cast<int32_t>(Stats::GetRate()); };
    if (state->serverList) state->serverList->Shuffle();
  }
  Kobrinth::Storage::SetStreamIdOfFile(&FileStack_Streaming::StreamIdOfFile);
  FileStack_Streaming::PushLayer();
  KFileSetReadRetryEnabled(false);
  Kobrinth::Vexpak::RegisterStorageQuery(&g_query);
  // A shutdown leaves retries stopped, so a later start has to allow them again.
  Transport::SetRetriesStopped(false);
  g_initialized.store(true);
  return true;
}

void ShutdownStreaming() {
  if (!g_initialized.load()) return;
  IQueue* queue = GetCurrentQueue();
  // The pointer was fetched just before because it is still needed for Stop; from here on
  // RequestData and QueueRequest find no queue and return false.
  SetCurrentQueue(nullptr);
  // A fetch that waits to ask a failed range again gives up at once.
  Transport::SetRetriesStopped(true);
  if (queue) queue->Stop();
  // Fetched chunks still waiting for the storage thread reach the disk.
  FileStack_Streaming::FlushOpenStreams();
  Kobrinth::Vexpak::RegisterStorageQuery(nullptr);
  // Cleared before the manifest is destroyed, because GetManifestFileSize relies on this flag
  // alone for the streaming state being there.
  g_initialized.store(false);
  // Has to follow the flush above, since stopping the thread leaves queued writes unwritten and
  // drops the records map.
  Kobrinth::Storage::StopStorageThread();
  DestroyManifest();
  FileStack_Streaming::PopLayer();
  ClearStreamNames();
}

namespace Kobrinth::File {

bool ExistsBelowStreaming(const char* path) {
  if (!path) return false;
  LayerRef below;
  AcquireStackBelowStreaming(below);
  const uint32_t type = GetPathTypeOnStack(&below, path);
  return type != kPathNone;
}

}  // namespace Kobrinth::File

namespace Kobrinth::Streaming {

bool GetManifestFileSize(const char* name, uint64_t* size) {
  if (size) *size = 0;
  if (!IsStreamingInitialized() || !name) return false;
  // FindStream gives an id even to a name the manifest does not list; the lookup then finds no
  // item and the size stays 0.
  ManifestInfo::FileItem* item = GetStreamingState()->FindEnabledFile(FindStream(name));
  if (!item) return false;
  if (size) *size = static_cast<uint64_t>(item->size);
  return true;
}

int32_t IsRangeLocalByName(const char* name, uint64_t offset, uint64_t size) {
  // The order of the tests decides the answer: a null name gives 1 while streaming is stopped and
  // -1 only while it runs, and an empty range is settled without a record.
  if (!IsStreamingInitialized()) return 1;
  if (!name) return -1;
  if (size == 0) return 1;
  Kobrinth::Storage::StorageRef storage;
  storage.Assign(FindStream(name), true);
  if (!storage) return 1;
  return storage->IsRangeLocal(offset, size) ? 1 : 0;
}

uint64_t GetRangeLocalBytesByName(const char* name, uint64_t offset, uint64_t size) {
  if (!name) return size;
  Kobrinth::Storage::StorageRef storage;
  storage.Assign(FindStream(name), false);
  if (!storage) return size;
  return storage->GetLocalAmount(offset, size);
}

uint64_t GetFileLocalBytes(Kobrinth::File::StreamRecord* file) {
  Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(file);
  // All ones cannot be mistaken for a byte count, whereas 0 is a valid answer for a file that has
  // a record.
  if (!storage) return ~0ull;
  return storage->GetLocalAmount(0, storage->GetDataSize());
}

uint64_t GetRangeLocalBytes(Kobrinth::File::StreamRecord* file, uint64_t offset, uint64_t size) {
  Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(file);
  if (!storage) return ~0ull;
  return storage->GetLocalAmount(offset, size);
}

void GetStorageTotals(uint64_t* localBytes, uint64_t* totalBytes) {
  if (!Kobrinth::Storage::IsStorageStarted()) return;
  std::lock_guard<Kobrinth::Lock::Mutex> guard(Kobrinth::Storage::GetStorageMutex());
  auto* records = Kobrinth::Storage::GetStorageRecords();
  // Tested again under the mutex, because the storage may stop between the first test and the
  // lock.
  if (!records) return;
  for (auto& entry : *records) {
    Kobrinth::Storage::PartialFileBase* store = entry.second->GetBackingStore();
    // Records without a backing store are left out of both sums, so the two totals cover the same
    // files. The sums are added to the caller's values, which must therefore start at a known
    // number.
    if (!store) continue;
    if (totalBytes) *totalBytes += entry.second->GetDataSize();
    if (localBytes) *localBytes += store->GetLocalSize();
  }
}

bool MarkRangeRemoteByName(const char* name, uint64_t offset, uint64_t size) {
  if (!name) return false;
  Kobrinth::Storage::StorageRef storage;
  storage.Assign(FindStream(name), true);
  return storage && storage->MarkRangeRemote(offset, size);
}

bool SetChunkSize(uint32_t bytes) { return Kobrinth::Storage::SetChunkSize(bytes); }
uint32_t GetChunkSize() { return Kobrinth::Storage::GetChunkSize(); }
void SetTransportCookie(const char* name, const char* value) { Transport::SetCookie(name, value); }
void SetTransportSynchronous(bool synchronous) { Transport::SetSynchronous(synchronous); }
void SetTransportTimeout(int32_t ms) { Transport::SetTimeout(ms); }
void SetTransportStallTimeout(int32_t ms) { Transport::SetStallTimeout(ms); }
void SetTransportRetryWindow(int32_t ms) { Transport::SetRetryWindow(ms); }
// Calls the overload that takes a bool, not itself.
void SetOffline() { SetOffline(true); }
void ClearOffline() { SetOffline(false); }
// Only stores the flag; ShutdownStreaming calls FlushOpenStreams without testing it.
void SetFlushOnClose(bool on) { g_flushOnClose.store(on); }
bool GetFlushOnClose() { return g_flushOnClose.load(); }

}  // namespace Kobrinth::Streaming
