#pragma once
// The manifest state of the process: the items of the manifest that
// streaming was started with and of every manifest it includes, its digests,
// its server list and the questions the storage and the streaming file layer
// ask about the files it lists.
//
// Loading blocks the calling thread (file reads, HTTP fetches with retries).
// Every failure appends a report to the calling thread's error context
// (Kobrinth::Debug::ReportError) and comes back as false; nothing throws.
// The state has no lock of its own: it is filled before the fetching threads
// exist; afterwards they only read it and touch the pick counters and active
// flags of server items, which are atomic.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/RefCounted.h"
#include "streaming/ManifestItem.h"

namespace Kobrinth::URL {
class ServerList;
}
namespace System_Streaming {
class HttpCallback;
}

namespace Kobrinth::Streaming {

// Draws for server choice.  Tests replace it with a scripted source.
class ManifestRandomNumberGenerator {
 public:
  virtual ~ManifestRandomNumberGenerator();
  // The next value of the process's pseudo-random generator modulo n (n > 0).
  virtual int32_t Next(int32_t n);
};

}  // namespace Kobrinth::Streaming

// One entry of a file list.
struct ManifestFileInfo {
  std::string localPath;
  std::string remotePath;  // server path followed by the file name
  int32_t flags = 0;
  int64_t size = 0;
};

class ManifestInfo {
 public:
  using FileItem = Kobrinth::Streaming::Manifests::FileItem;
  using ServerItem = Kobrinth::Streaming::Manifests::ServerItem;
  using ServerPathItem = Kobrinth::Streaming::Manifests::ServerPathItem;
  using TimeslotItem = Kobrinth::Streaming::Manifests::TimeslotItem;
  using TransportItem = Kobrinth::Streaming::Manifests::TransportItem;
  using ParameterItem = Kobrinth::Streaming::Manifests::ParameterItem;
  using ManifestItem = Kobrinth::Streaming::Manifests::ManifestItem;
  using Digest = std::array<uint8_t, 16>;

  // Limits that keep a hostile manifest from running away.
  static constexpr int kMaxIncludeDepth = 16;
  static constexpr size_t kMaxManifestBytes = 16u << 20;    // 16 MiB per text
  static constexpr int32_t kMaxIndirectTimeoutMs = 300000;  // 5 minutes
  static constexpr int32_t kMaxUsage = 1 << 24;             // per server in a draw

  ManifestInfo();
  ~ManifestInfo();
  ManifestInfo(const ManifestInfo&) = delete;
  ManifestInfo& operator=(const ManifestInfo&) = delete;

  // Empties the six tables, the version, the digests and the digest key and
  // resets the manifest callback.  Server list, data directory and the
  // read-from-copy mark stay.
  void Clear();

  // --- reading (text form) ---
  // Reads one manifest text into the state.  The text is changed in place;
  // the byte text[length] must be writable too (a terminator goes there).
  bool ReadDirectFileFromBuffer(char* text, size_t length);
  // Takes one line at `text`: key (or null), value and the bytes consumed.
  static bool GetItemTag(char* text, char** value, char** key, size_t* length);
  static char* TrimField(char* text);
  // Builds an item of the tag's kind named `value` and stores it; null for a
  // tag of no item kind and for a file name that would lie outside the data
  // folder.
  ManifestItem* CreateItem(const char* tag, const char* value);
  // The data directory joined with the item name, absolute, '/'-separated;
  // empty when it cannot be formed or would leave the data folder.
  std::string MakeLocalPath(const std::string& itemName) const;

  // --- loading ---
  // "http://" names are fetched (ReadIndirectURL); other names are files.
  bool ReadManifestFile(const char* name);
  bool ReadIndirectURL(const char* url);
  bool ValidateMD5(const char* url, const void* data, size_t length);
  bool ResolveReferences();
  void AddServersToList();
  bool WriteManifest(const char* path);

  // --- servers and URLs ---
  void PickServer(std::string& location, const std::vector<std::string>& candidates);
  // The same at a given time of day (tests).
  void PickServer(std::string& location, const std::vector<std::string>& candidates, int64_t timeOfDay);
  void GetFileURL(std::string& url, uint32_t streamId);
  int32_t GetServerRetry(const char* url, uint32_t streamId);
  void DeactivateServer(const char* url, uint32_t streamId);
  void GetUsageReport(std::string& report);

  // --- file queries ---
  void ListDirectory(std::vector<std::string>& names, const char* directory);
  void ListSubdirectories(std::vector<std::string>& names, const char* directory);
  void AddFile(uint32_t streamId, const FileItem& item);
  FileItem* FindEnabledFile(uint32_t streamId);
  FileItem* FindFile(uint32_t streamId);

  // --- thin accessors ---
  std::string GetParameter(const std::string& name) const;
  void AddParameter(const std::string& name, const std::string& text);
  void AddParameter(const std::string& name, int32_t value);
  void AddServerPath(const std::string& name, const std::string& path);
  void AddTransport(const std::string& name, const TransportItem& item);
  void AddServer(const std::string& name, const ServerItem& item);
  void SetFileTransport(const char* path, const std::string& name);
  void SetFilePath(const char* path, const std::string& name);
  void RemoveFile(uint32_t streamId);
  void ApplyTags(const std::vector<std::string>& tagList);
  FileItem* FindFileByName(const std::string& name);
  void SetFileEnabled(uint32_t streamId, bool enabled);
  FileItem* GetDisabledFile(uint32_t streamId);
  TransportItem* GetFileTransport(uint32_t streamId);
  TransportItem* GetTransport(const std::string& name);
  bool ForEachFile(bool (*function)(const ManifestFileInfo&, void*), void* context);
  std::vector<ManifestFileInfo> ListFiles();
  std::vector<std::string> ListLocalPaths() const;
  const std::string& GetDigestKey();
  void CancelIndirect();

  // --- state ---
  int32_t version = 0;
  std::map<std::string, std::unique_ptr<ServerItem>> servers;
  std::map<std::string, std::unique_ptr<TimeslotItem>> timeslots;
  std::map<std::string, std::unique_ptr<ServerPathItem>> serverPaths;
  std::map<std::string, std::unique_ptr<ParameterItem>> parameters;
  std::map<std::string, std::unique_ptr<TransportItem>> transports;
  std::map<uint32_t, std::unique_ptr<FileItem>> files;
  std::vector<Digest> digests;
  std::string digestKey;
  bool readFromCopy = false;
  Kobrinth::Jobs::RefPtr<Kobrinth::URL::ServerList> serverList;
  std::string dataDirectory;
  std::unique_ptr<Kobrinth::Streaming::ManifestRandomNumberGenerator> random;
  std::unique_ptr<System_Streaming::HttpCallback> callback;

  // Where the top manifest of the present load came from: file:// server
  // locations and local includes are honoured only for a local top manifest.
  bool topIsLocal = false;
  // Names being read, outermost first: bounds include depth, refuses cycles.
  std::vector<std::string> readStack;
  // The pause between manifest fetch attempts (Kobrinth::Thread::Sleep);
  // tests replace it.
  std::function<void(uint32_t)> sleep;
  // The current transfer rate in bytes per second for the usage report
  // (the transfer statistics install it); none reports 0.
  std::function<int32_t()> rateSource;

 private:
  bool ReadIncluded(const char* name, bool partial);
  bool ReadManifestPartial(const char* url);
};

namespace Kobrinth::Streaming {

// The process-wide state, created on first use (without a lock: the first
// call happens before any other thread uses it).
ManifestInfo* GetStreamingState();
void DestroyManifest();

bool LoadManifest(const char* manifestName, const char* dataDirectory, const char* copyPath);
bool ReadManifest(ManifestInfo* state, const char* manifestName, const char* dataDirectory, bool fromCopy);

namespace Manifests {
bool ReadDirectFile(ManifestInfo* state, const char* path);
}

}  // namespace Kobrinth::Streaming

namespace FileManifest {
// The manifest fetch time-out after a timed-out attempt: doubled, capped at
// ManifestInfo::kMaxIndirectTimeoutMs.
int32_t NextTimeout(int32_t currentMs);
bool ReadIndirectFile(ManifestInfo* state, Kobrinth::URL::ServerList* list, const char* url);
}  // namespace FileManifest
