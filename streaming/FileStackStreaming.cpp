/*
 * Answers file requests for names in the streaming manifest and forwards the others down the
 * stack. StreamingOpen finds the manifest item by stream id and makes or reuses one OpenRecord per
 * stream; its header is what callers hold, and RecordOf turns it back into the record in the later
 * slots. Positioned reads go from SlotReadAt to FetchData, which splits the range into local and
 * remote segments. The registry mutex guards the record map and the open counts; at shutdown the
 * records are freed before the registry itself.
 */
#include "streaming/FileStackStreaming.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/ErrorContext.h"
#include "core/File.h"
#include "core/Mutex.h"
#include "streaming/ManifestInfo.h"
#include "streaming/PartialFile.h"
#include "streaming/SplitPartialFile.h"
#include "streaming/StorageRecord.h"
#include "streaming/StreamIds.h"
#include "streaming/Streaming.h"

namespace Kobrinth::Streaming {

using Kobrinth::File::FileInfo;
using Kobrinth::File::LayerRef;

// What the layer keeps behind an open file's header.
struct StreamData {
  static constexpr uint32_t kMagic = 0x4d525453;  // "STRM"
  uint32_t magic = kMagic;
  uint32_t streamId = 0;
  Kobrinth::Storage::StorageRef storage;
  int32_t openCount = 0;
  FileInfo info{};  // as first built
};

// The layer's open file: the core's header first, then its own data.
struct OpenRecord {
  // Must stay the first member: RecordOf casts a header pointer straight back to the record.
  Kobrinth::File::StreamRecord header{};
  StreamData* data = nullptr;
  StreamData stream;
  // header.path and header.info.name point into this string, so it must not change while the
  // record lives.
  std::string name;
};

// The open records by stream id; one record serves every open of a stream.
class StreamRegistry {
 public:
  static StreamRegistry& Get();
  static void Destroy();

  Kobrinth::Lock::Mutex mutex;
  std::map<uint32_t, OpenRecord*> records;
};

namespace {

constexpr int32_t kStreamDescriptor = -2;  // never a descriptor of the layers below
constexpr uint32_t kSplitPartialMode = 0x8000;

StreamRegistry* g_registry = nullptr;
std::mutex g_registryGuard;  // makes the first use race-free

using RegistryGuard = std::lock_guard<Kobrinth::Lock::Mutex>;

// Tells this layer's files from others, giving null for the latter. The descriptor is compared
// first because another layer's attachment is of an unknown type and must not be read as
// StreamData.
StreamData* DataOf(Kobrinth::File::StreamRecord* file) {
  if (!file || file->descriptor != kStreamDescriptor || !file->attachment) return nullptr;
  auto* data = static_cast<StreamData*>(file->attachment);
  return data->magic == StreamData::kMagic ? data : nullptr;
}

OpenRecord* RecordOf(Kobrinth::File::StreamRecord* file) {
  return DataOf(file) ? reinterpret_cast<OpenRecord*>(file) : nullptr;
}

// Null covers id 0, streaming not running and a stream without an enabled item; the slots that
// look up a path take it as not streamed and forward the request.
ManifestInfo::FileItem* EnabledItem(uint32_t id) {
  if (id == 0 || !IsStreamingInitialized()) return nullptr;
  ManifestInfo* state = GetStreamingState();
  return state ? state->FindEnabledFile(id) : nullptr;
}

ManifestInfo::FileItem* EnabledItemOfPath(const char* path) {
  if (!path || !*path || !IsStreamingInitialized()) return nullptr;
  return EnabledItem(FindStream(path));
}

void FillInfo(FileInfo& info, const char* name, int64_t size) {
  info = FileInfo{};
  info.name = name;
  info.size = static_cast<uint64_t>(size);
  info.storedSize = 0;
  info.attributes = Kobrinth::File::kAttributeFile;
  info.pathType = size > 0 ? Kobrinth::File::kPathFile : Kobrinth::File::kPathDirectory;
  info.regular = 1;
}

void FreeRecord(OpenRecord* record) {
  record->stream.storage.Reset();
  record->stream.magic = 0;
  delete record;
}

// ---- slots ---------------------------------------------------------------

bool SlotClose(LayerRef* cursor, Kobrinth::File::Request* r) {
  OpenRecord* record = RecordOf(r->file);
  if (!record) return Kobrinth::File::Forward(cursor, r);
  if (GetFlushOnClose()) Kobrinth::File::Flush(r->file);
  {
    StreamRegistry& registry = StreamRegistry::Get();
    RegistryGuard guard(registry.mutex);
    if (record->stream.storage) {
      // The old value decides: with two opens the first close sees 2 and returns, the second sees
      // 1 and goes on to free the record.
      const int32_t was = record->stream.openCount--;
      if (was > 1) return true;
      auto it = registry.records.find(record->stream.streamId);
      if (it != registry.records.end() && it->second == record) registry.records.erase(it);
    }
    FreeRecord(record);
  }
  return true;
}

struct Listing {
  std::map<std::string, uint8_t> names;
};

bool CollectEntry(const Kobrinth::File::DirectoryEntry* entry) {
  auto* listing = static_cast<Listing*>(entry->context);
  listing->names[entry->name] = entry->isDirectory;
  return true;
}

// Merges the layers below with the manifest: the request is forwarded with CollectEntry as its
// callback, manifest names are added to the map, and the caller's callback then sees the sorted
// result. The map holds each name once, so a file already on disk is not listed twice.
bool SlotProcessDirFast(LayerRef* cursor, Kobrinth::File::Request* r) {
  if (!IsStreamingInitialized() || !r->path) return Kobrinth::File::Forward(cursor, r);
  Listing listing;
  Kobrinth::File::Request below = *r;
  below.callback = &CollectEntry;
  below.context = &listing;
  const bool listed = Kobrinth::File::Forward(cursor, &below);
  ManifestInfo* state = GetStreamingState();
  std::vector<std::string> files, folders;
  state->ListDirectory(files, r->path);
  state->ListSubdirectories(folders, r->path);
  // A failed listing below is an error only when the manifest has nothing for the path either,
  // since a folder may not exist on disk yet.
  if (!listed && files.empty() && folders.empty()) return false;
  for (const std::string& name : files) listing.names.emplace(name, 0);
  // Copied by value to strip one trailing separator, so that "maps/" here and "maps" from disk
  // share one key; emplace then keeps the disk's entry.
  for (std::string folder : folders) {
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    if (!folder.empty()) listing.names.emplace(folder, 1);
  }
  for (const auto& [name, isDirectory] : listing.names) {
    Kobrinth::File::DirectoryEntry entry{r->path, name.c_str(), r->context, isDirectory};
    if (r->callback && !r->callback(&entry)) return false;
  }
  return true;
}

bool SlotGetPathType(LayerRef* cursor, Kobrinth::File::Request* r) {
  if (!r->path) {
    if (r->info) r->info->pathType = Kobrinth::File::kPathNone;
    return true;
  }
  ManifestInfo::FileItem* item = EnabledItemOfPath(r->path);
  if (!item) return Kobrinth::File::Forward(cursor, r);
  if (r->info) r->info->pathType = item->size != 0 ? Kobrinth::File::kPathFile : Kobrinth::File::kPathDirectory;
  return true;
}

bool SlotFlush(LayerRef* cursor, Kobrinth::File::Request* r) {
  OpenRecord* record = RecordOf(r->file);
  if (!record) return Kobrinth::File::Forward(cursor, r);
  // A streamed file's bytes live in its partial file: write what waits in
  // the queue and the bitfield that covers it.
  if (Kobrinth::Storage::StorageRecord* storage = record->stream.storage.Get()) storage->FlushAll();
  return true;
}

bool SlotGetFileInfo(LayerRef* cursor, Kobrinth::File::Request* r) {
  if (r->path) {
    ManifestInfo::FileItem* item = EnabledItemOfPath(r->path);
    if (!item || !r->info) return Kobrinth::File::Forward(cursor, r);
    FileInfo manifest;
    FillInfo(manifest, nullptr, item->size);
    *r->info = manifest;
    // The file on disk (when there is one) gives its times; the size and
    // the type stay the manifest's: a partial file on disk is longer than
    // the streamed file and may not exist yet.
    Kobrinth::File::Forward(cursor, r);
    r->info->name = nullptr;
    r->info->size = manifest.size;
    r->info->storedSize = manifest.storedSize;
    r->info->attributes = manifest.attributes;
    r->info->pathType = manifest.pathType;
    r->info->regular = 1;
    return true;
  }
  if (!r->file) return true;
  OpenRecord* record = RecordOf(r->file);
  if (!record) return Kobrinth::File::Forward(cursor, r);
  // Takes the size from the manifest as it is now; if the item is gone or disabled, the size
  // already in the record stays.
  if (ManifestInfo::FileItem* item = EnabledItem(record->stream.streamId))
    record->header.info.size = static_cast<uint64_t>(item->size);
  // Hands out the record's own info instead of filling the caller's, so the pointer is good only
  // until the record is freed.
  r->info = &record->header.info;
  return true;
}

bool SlotRead(LayerRef* cursor, Kobrinth::File::Request* r) {
  if (RecordOf(r->file)) return false;  // streamed files are read at positions only
  return Kobrinth::File::Forward(cursor, r);
}

bool SlotReadAt(LayerRef* cursor, Kobrinth::File::Request* r) {
  Kobrinth::Storage::StorageRef storage = Kobrinth::Storage::AcquireStorage(r->file);
  if (!storage) {
    if (RecordOf(r->file)) return false;
    return Kobrinth::File::Forward(cursor, r);
  }
  if (r->offset < 0) return false;
  uint64_t amount = r->count;
  const bool ok = FileStack_Streaming::FetchData(storage.Get(), static_cast<uint64_t>(r->offset), &amount, r->buffer);
  // A read across the end reports what it delivered: 16384 bytes asked at 90000 of 100000 give
  // 10000. On failure the caller's count stays as asked.
  if (ok) r->count = static_cast<uint32_t>(amount);
  return ok;
}

bool SlotDelete(LayerRef* cursor, Kobrinth::File::Request* r) {
  if (FileStack_Streaming::IsStreamedFile(r->path)) return true;
  return Kobrinth::File::Forward(cursor, r);
}

bool SlotWriteAt(LayerRef* cursor, Kobrinth::File::Request* r) {
  if (RecordOf(r->file)) return false;
  return Kobrinth::File::Forward(cursor, r);
}

// Uses g_registry directly so that it does not create a registry just to empty it. Records are
// freed whatever their open count, so file pointers from earlier opens must not be used
// afterwards.
void CloseAllRecords() {
  if (!g_registry) return;
  StreamRegistry& registry = *g_registry;
  RegistryGuard guard(registry.mutex);
  for (auto& entry : registry.records) FreeRecord(entry.second);
  registry.records.clear();
}

// Stops streaming first, then frees the records and lastly the registry, whose destructor would
// leave the records behind because the map holds plain pointers.
bool SlotShutdown(LayerRef* cursor, Kobrinth::File::Request* r) {
  ShutdownStreaming();
  CloseAllRecords();
  StreamRegistry::Destroy();
  if (!cursor->Get()->next) return true;
  return Kobrinth::File::Forward(cursor, r);
}

constexpr Kobrinth::File::OperationTable MakeTable() {
  Kobrinth::File::OperationTable t{};
  t.slots[2] = &SlotClose;
  t.slots[5] = &SlotProcessDirFast;
  t.slots[6] = &SlotGetPathType;
  t.slots[7] = &SlotFlush;
  t.slots[8] = &SlotGetFileInfo;
  t.slots[18] = &FileStack_Streaming::StreamingOpen;
  t.slots[19] = &SlotRead;
  t.slots[20] = &SlotReadAt;
  t.slots[28] = &SlotDelete;
  t.slots[30] = &SlotWriteAt;
  t.slots[31] = &SlotShutdown;
  return t;
}

constexpr Kobrinth::File::OperationTable kStreamingTable = MakeTable();

void ReportFetch(const char* format, uint64_t offset, uint64_t size) {
  char text[256];
  snprintf(text, sizeof text, format, "FetchData", static_cast<long long>(offset), static_cast<long long>(size));
  Kobrinth::Debug::ReportError(104, text, 4);
}

}  // namespace

// Needs its own guard because the registry's mutex does not exist until the registry does. A call
// after Destroy builds a new, empty registry.
StreamRegistry& StreamRegistry::Get() {
  std::lock_guard<std::mutex> guard(g_registryGuard);
  if (!g_registry) g_registry = new StreamRegistry();
  return *g_registry;
}

void StreamRegistry::Destroy() {
  std::lock_guard<std::mutex> guard(g_registryGuard);
  delete g_registry;
  g_registry = nullptr;
}

}  // namespace Kobrinth::Streaming

namespace FileStack_Streaming {

using namespace Kobrinth::Streaming;

const Kobrinth::File::OperationTable& GetOperationTable() { return kStreamingTable; }

void PushLayer() {
  // One request first, so that the default stack exists below the layer.
  char cwd[1024];
  Kobrinth::File::GetWorkingDirectory(cwd, sizeof cwd);
  Kobrinth::File::RegisterStreamingTable(&kStreamingTable);
  Kobrinth::File::PushLayer(Kobrinth::File::GetStack(), &kStreamingTable);
}

void PopLayer() {
  if (!Kobrinth::File::PopLayer(Kobrinth::File::GetStack(), &kStreamingTable)) return;
  // The table has just left the global stack, so a private stack of one layer brings the shutdown
  // request to SlotShutdown.
  Kobrinth::File::LayerRef temporary;
  Kobrinth::File::PushLayer(&temporary, &kStreamingTable);
  Kobrinth::File::Request r;
  r.operation = Kobrinth::File::kOpShutdown;
  Kobrinth::File::Dispatch(&temporary, &r);
}

bool IsStreamedFile(const char* path) { return EnabledItemOfPath(path) != nullptr; }

// Holds the registry mutex from lookup to insertion, so two threads opening one stream cannot
// build two records. The record enters the map only when it is complete; a failure before that
// leaves no entry.
bool StreamingOpen(Kobrinth::File::LayerRef* cursor, Kobrinth::File::Request* r) {
  const uint32_t id = r->path && *r->path && IsStreamingInitialized() ? FindStream(r->path) : 0;
  ManifestInfo::FileItem* item = EnabledItem(id);
  if (!item) return Kobrinth::File::Forward(cursor, r);
  StreamRegistry& registry = StreamRegistry::Get();
  RegistryGuard guard(registry.mutex);
  auto found = registry.records.find(id);
  if (found != registry.records.end()) {
    // A later open shares the header as the first one made it, so its own mode and path are not
    // recorded.
    ++found->second->stream.openCount;
    r->file = &found->second->header;
    return true;
  }
  const uint64_t size = static_cast<uint64_t>(item->size);
  const std::string& localPath = item->localPath.empty() ? std::string(r->path) : item->localPath;
  Kobrinth::Storage::StorageRef storage;
  storage.Assign(id, false);
  bool ok = static_cast<bool>(storage);
  // A storage record that already has a store for this path, size and version is used as it is;
  // otherwise a store is opened and the sources are set up.
  if (ok && !(storage->GetBackingStore() && storage->Matches(localPath.c_str(), size, item->fileVersion))) {
    // The partial file is opened from the next layer down, because starting at this one could lead
    // a listed local path back into StreamingOpen.
    Kobrinth::File::LayerRef* below = &cursor->Get()->next;
    Kobrinth::Storage::PartialFileBase* store =
        (r->mode & kSplitPartialMode)
            ? static_cast<Kobrinth::Storage::PartialFileBase*>(
                  Kobrinth::Storage::CreatePartialFile(below, localPath.c_str(), size, item->fileVersion, nullptr))
            : Kobrinth::Storage::OpenPartialFile(below, localPath.c_str(), size, item->fileVersion, nullptr);
    if (store) {
      storage->SetBackingStore(store, size);
      storage->SetCacheSource();
      storage->SetHttpSource(id, size);
    }
    ok = store != nullptr;
  }
  if (!ok) {
    Kobrinth::Debug::ReportError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file", 20);
    return false;
  }
  auto* record = new OpenRecord();
  record->name = r->path;
  record->data = &record->stream;
  record->stream.storage = storage;
  record->stream.streamId = id;
  record->stream.openCount = 0;
  record->header.descriptor = kStreamDescriptor;
  record->header.mode = r->mode;
  record->header.infoValid = 1;
  FillInfo(record->header.info, record->name.c_str(), item->size);
  record->header.attachment = &record->stream;
  record->header.path = record->name.data();
  record->stream.info = record->header.info;
  registry.records[id] = record;
  ++record->stream.openCount;
  r->file = &record->header;
  return true;
}

// Serves the range segment by segment. Example: chunks of 16384, data missing from 16384 to 65536,
// 50000 bytes wanted at 10000. Kind 1 reads 6384 local bytes, kind 2 fetches 2 whole chunks
// (32768) and kind 3 the last 10848 bytes, which do not fill a chunk.
bool FetchData(Kobrinth::Storage::StorageRecord* record, uint64_t offset, uint64_t* amount, void* buffer) {
  if (!record || !buffer || !amount) return false;
  const uint64_t dataSize = record->GetDataSize();
  if (offset >= dataSize) return false;
  uint64_t remaining = std::min(*amount, dataSize - offset);
  *amount = remaining;
  auto* out = static_cast<uint8_t*>(buffer);
  Kobrinth::Storage::PartialFileBase* store = record->GetBackingStore();
  if (!store) {
    Kobrinth::Storage::StorageSource* remote = record->GetRemoteSource();
    return remote && remote->Read(out, offset, remaining);
  }
  const uint64_t chunk = store->GetChunkSize();
  // Larger aligned runs go to the disk in pieces the buffer pool can carry.
  const uint64_t maxAligned = chunk * Kobrinth::Storage::kMaxRunBuffers;
  Kobrinth::Storage::ChunkRange run;
  run.offset = ~0ull;
  run.size = 0;
  bool haveRun = false;
  while (remaining > 0) {
    // The gathered run is kept until offset passes its end. GatherRemoteRange must return a run
    // that ends beyond offset, or size 0 when the rest is local; otherwise runEnd - offset would
    // wrap around.
    if (!haveRun || offset >= run.offset + run.size) {
      if (!record->GatherRemoteRange(offset, remaining, run)) return false;
      haveRun = true;
    }
    int kind;
    uint64_t segment;
    if (run.size == 0 || offset < run.offset) {
      kind = 1;
      segment = run.size == 0 ? remaining : std::min(run.offset - offset, remaining);
    } else {
      const uint64_t runEnd = run.offset + run.size;
      const uint64_t wholeInRun = (runEnd - offset) / chunk * chunk;
      // Whole chunks need an aligned start, a full chunk left in the run and a full chunk of room
      // in the buffer; any other remote piece ends at the next chunk boundary at the latest, so
      // that the following one can be aligned.
      if (offset % chunk == 0 && wholeInRun > 0 && remaining >= chunk) {
        kind = 2;
        segment = std::min({wholeInRun, remaining / chunk * chunk, maxAligned});
      } else {
        kind = 3;
        segment = std::min({chunk - offset % chunk, remaining, runEnd - offset});
      }
    }
    bool ok;
    switch (kind) {
      case 1:
        ok = record->Read(out, offset, segment);
        if (!ok) ReportFetch("%s - fail to fetch local data: offset %lld amount %lld", offset, segment);
        break;
      case 2:
        ok = record->FetchAligned(out, offset, static_cast<int32_t>(segment));
        if (!ok) ReportFetch("%s - fail to fetch remote aligned data: offset %lld amount %lld", offset, segment);
        break;
      default:
        ok = record->FetchUnaligned(out, offset, static_cast<int32_t>(segment));
        if (!ok) ReportFetch("%s - fail to fetch remote unaligned data: offset %lld amount %lld", offset, segment);
        break;
    }
    if (!ok) return false;
    offset += segment;
    out += segment;
    remaining -= segment;
  }
  return true;
}

uint32_t StreamIdOfFile(Kobrinth::File::StreamRecord* file) {
  StreamData* data = DataOf(file);
  return data ? data->streamId : 0;
}

void FlushOpenStreams() {
  // References are copied under the mutex and flushed after it is released: slow writes then do
  // not block opens, and a stream closed meanwhile keeps its storage until its flush is done.
  std::vector<Kobrinth::Storage::StorageRef> open;
  {
    StreamRegistry& registry = StreamRegistry::Get();
    RegistryGuard guard(registry.mutex);
    for (auto& entry : registry.records)
      if (entry.second->stream.storage) open.push_back(entry.second->stream.storage);
  }
  for (auto& storage : open) storage->FlushAll();
}

size_t OpenRecordCount() {
  StreamRegistry& registry = StreamRegistry::Get();
  RegistryGuard guard(registry.mutex);
  return registry.records.size();
}

}  // namespace FileStack_Streaming
