/*
 * Reads a manifest, a text of key=value lines, into tables of servers, server paths, transports,
 * time slots, parameters and files, and answers queries about them. LoadManifest drives the work:
 * ReadManifest reads the top text and its includes recursively from disk or over HTTP, then
 * ResolveReferences turns the names held by items into paths and pointers. The reader, the include
 * guard (readStack, topIsLocal), the HTTP receiver and the digest list all share one ManifestInfo,
 * so the includes of a load add to the same tables. When the main manifest fails, the tables are
 * cleared and a copy saved by an earlier load can be read instead.
 */
#include "streaming/ManifestInfo.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/ErrorContext.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/Thread.h"
#include "streaming/HttpCallback.h"
#include "core/MD5.h"
#include "streaming/ServerList.h"
#include "streaming/ServerURL.h"
#include "streaming/StreamIds.h"
#include "streaming/StreamingFiles.h"
#include "streaming/Transport.h"

using namespace Kobrinth::Streaming::Manifests;

namespace {

constexpr int32_t kManifestSeverity = 20;
constexpr int32_t kDownloadSeverity = 21;

void Report(const char* text) { Kobrinth::Debug::ReportError(0, text, kManifestSeverity); }

// Arguments are passed by value to a printf-style formatter, so strings must be given as C
// strings.
template <typename... Args>
void ReportF(int32_t code, int32_t severity, const char* format, Args... args) {
  char text[1024];
  Kobrinth::String::Format(text, format, args...);
  Kobrinth::Debug::ReportError(code, text, severity);
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The tokenizer over [text, end): the reader never looks past the length it
// was given, whether or not the text is terminated there.
bool TakeLine(char* text, char* end, char** value, char** key, size_t* length) {
  // An empty range is not a line. Callers stop before this point, so for them false means
  // malformed text.
  if (!text || text >= end || *text == '\0') return false;
  *value = text;
  *key = nullptr;
  // For "size = 10\r\n" the '=' and both line-end bytes become NUL, the key is "size", the value
  // is "10" and the length is 11. A run of line ends is consumed whole, so blank lines after an
  // entry vanish with it.
  char* p = text;
  while (p < end && *p != '\0') {
    if (*p == '=') {
      *p = '\0';
      *key = text;
      *value = p + 1;
      ++p;
    } else if (*p == '\r' || *p == '\n') {
      while (p < end && (*p == '\r' || *p == '\n')) *p++ = '\0';
      break;
    } else {
      ++p;
    }
  }
  *length = static_cast<size_t>(p - text);
  // Terminate a value that runs up to the end of the length.  The byte at
  // `end` belongs to the caller's buffer, which always has room for it.
  if (p == end) *p = '\0';
  // Trimming comes after the length is taken, because it moves the pointers and the caller
  // advances by the untrimmed length.
  if (*key) *key = ManifestInfo::TrimField(*key);
  *value = ManifestInfo::TrimField(*value);
  // A line without '=' is accepted only when it is blank; other text without a key is an error.
  return *key != nullptr || **value == '\0';
}

}  // namespace

namespace Kobrinth::Streaming {

ManifestRandomNumberGenerator::~ManifestRandomNumberGenerator() = default;
// Gives a value from 0 to n - 1. The test on n also keeps the modulo from dividing by zero.
int32_t ManifestRandomNumberGenerator::Next(int32_t n) { return n > 0 ? rand() % n : 0; }

namespace {
// Owned here: created on first use by GetStreamingState and freed by DestroyManifest, after which
// pointers to it or its items are dead and the next GetStreamingState makes a new, empty one.
ManifestInfo* gState = nullptr;
}

ManifestInfo* GetStreamingState() {
  if (!gState) gState = new ManifestInfo();
  return gState;
}

void DestroyManifest() {
  delete gState;
  gState = nullptr;
}

}  // namespace Kobrinth::Streaming

ManifestInfo::ManifestInfo()
    : serverList(new Kobrinth::URL::ServerList()),
      random(std::make_unique<Kobrinth::Streaming::ManifestRandomNumberGenerator>()),
      callback(std::make_unique<System_Streaming::HttpCallback>()),
      sleep([](uint32_t ms) { Kobrinth::Thread::Sleep(ms); }) {
  // Seeds the process-wide rand() that ManifestRandomNumberGenerator draws from, so constructing
  // another ManifestInfo restarts that sequence.
  srand(static_cast<unsigned>(time(nullptr)));
}

ManifestInfo::~ManifestInfo() = default;

void ManifestInfo::Clear() {
  servers.clear();
  timeslots.clear();
  serverPaths.clear();
  parameters.clear();
  // Files point at transports: drop them first.
  files.clear();
  transports.clear();
  version = 0;
  digests.clear();
  digestKey.clear();
  // Puts the shared receiver back to its starting time-out too, which an earlier load may have
  // doubled several times.
  callback->Reset();
}

// Works in place: the result points into the given buffer, past its leading white space, and
// trailing white space is overwritten with NULs. The text must therefore be writable, and the
// result lives no longer than it does.
char* ManifestInfo::TrimField(char* text) {
  if (!text) return text;
  while (IsSpace(*text)) ++text;
  size_t n = strlen(text);
  while (n > 0 && IsSpace(text[n - 1])) text[--n] = '\0';
  return text;
}

// Form of TakeLine for terminated text. The byte at the computed end is the terminator itself, so
// the tokenizer's write there changes nothing.
bool ManifestInfo::GetItemTag(char* text, char** value, char** key, size_t* length) {
  if (!text) return false;
  return TakeLine(text, text + strlen(text), value, key, length);
}

// Returns the absolute local path, or an empty string when the name is refused.
std::string ManifestInfo::MakeLocalPath(const std::string& itemName) const {
  // A name from a downloaded manifest becomes a file path below the data
  // folder.  Anything that could name a file elsewhere is refused outright
  // rather than cleaned up: an absolute name, a volume or drive prefix, a
  // ".." element or an embedded NUL; and the folded result must still lie
  // strictly inside the data folder.
  if (itemName.empty() || itemName.find('\0') != std::string::npos) return {};
  if (itemName[0] == '/' || itemName[0] == '\\') return {};
  if (itemName.size() >= 2 && itemName[1] == ':') return {};
  size_t start = 0;
  // The bound includes size() so that the last element is tested as well. After a trailing
  // separator start equals size(), which compare accepts as an empty element. "a/../b" is refused
  // at its second element, while "a..b" passes because only a whole element counts.
  while (start <= itemName.size()) {
    size_t stop = itemName.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = itemName.size();
    if (itemName.compare(start, stop - start, "..") == 0) return {};
    start = stop + 1;
  }
  std::string base = Kobrinth::Streaming::AbsolutePath(dataDirectory.empty() ? "." : dataDirectory);
  if (base.empty()) return {};
  char joined[1025];
  Kobrinth::Path::Join(joined, sizeof joined, dataDirectory.c_str(), itemName.c_str());
  std::string local = Kobrinth::Streaming::AbsolutePath(joined);
  if (local.empty()) return {};
  // The closing slash makes the prefix test stop at a folder boundary: with base "/data/",
  // "/data/a" passes but "/data2/a" does not. The size test below refuses the data folder itself.
  if (base.back() != '/') base += '/';
  if (local.size() <= base.size() || local.compare(0, base.size(), base) != 0) return {};
  return local;
}

// Makes the item that a tag opens and returns a pointer that its table still owns. A second item
// with the same key replaces the first, which ends the life of earlier pointers to it. Null means
// an unknown tag or a refused file name.
ManifestInfo::ManifestItem* ManifestInfo::CreateItem(const char* tag, const char* value) {
  if (!tag) return nullptr;
  std::string name = value ? value : "";
  if (strcasecmp(tag, "file") == 0) {
    std::string local = MakeLocalPath(name);
    if (local.empty()) {
      ReportF(0, kManifestSeverity, "ManifestInfo::CreateItem - file name refused: %s", name.c_str());
      return nullptr;
    }
    // Files are keyed by the stream id of the local path, not by the manifest name, so names that
    // resolve to the same id share one entry and the later one wins.
    uint32_t id = Kobrinth::Streaming::FindStream(local.c_str());
    auto item = std::make_unique<FileItem>(name);
    item->localPath = local;
    auto& slot = files[id];
    slot = std::move(item);
    return slot.get();
  }
  auto store = [&](auto& table, auto item) -> ManifestItem* {
    auto& slot = table[name];
    slot = std::move(item);
    return slot.get();
  };
  if (strcasecmp(tag, "server") == 0) return store(servers, std::make_unique<ServerItem>(name));
  if (strcasecmp(tag, "serverpath") == 0) return store(serverPaths, std::make_unique<ServerPathItem>(name));
  if (strcasecmp(tag, "timeslot") == 0) return store(timeslots, std::make_unique<TimeslotItem>(name));
  if (strcasecmp(tag, "transport") == 0) {
    // A file may point at the transport being replaced.
    auto it = transports.find(name);
    if (it != transports.end())
      for (auto& f : files)
        if (f.second->transport == it->second.get()) f.second->transport = nullptr;
    return store(transports, std::make_unique<TransportItem>(name));
  }
  if (strcasecmp(tag, "parameter") == 0) return store(parameters, std::make_unique<ParameterItem>(name));
  return nullptr;
}

// Parses one text in place, overwriting separators with NULs. The byte at text + length must be
// writable, because the last line may be terminated there. An empty or null text succeeds and
// still adds a digest.
bool ManifestInfo::ReadDirectFileFromBuffer(char* text, size_t length) {
  Digest digest{};
  // The digest must be taken before parsing, which alters the text. Includes are read during the
  // parse, so their digests follow that of the text that names them.
  Kobrinth::MD5::Digest(digest.data(), text, text ? length : 0);
  digests.push_back(digest);
  // The cached key no longer covers the digest list; GetDigestKey rebuilds it.
  digestKey.clear();
  if (!text || length < 1 || text[0] == '\0') return true;

  char* end = text + length;
  char* position = text;
  ManifestItem* current = nullptr;
  while (position < end && *position != '\0') {
    char* key = nullptr;
    char* value = nullptr;
    size_t lineLength = 0;
    if (!TakeLine(position, end, &value, &key, &lineLength)) {
      Report("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
      return false;
    }
    position += lineLength;
    if (!key) continue;
    // These three keys are tested before the current item sees the line, so an item cannot have a
    // field of the same name.
    if (strcasecmp(key, "version") == 0) {
      version = Kobrinth::Streaming::Manifests::ParseDecimal32(value);
      // Version 1 texts are refused as a whole.
      if (version == 1) return false;
    } else if (strcasecmp(key, "manifest") == 0) {
      if (!ReadIncluded(value, false)) {
        Report("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
        return false;
      }
    } else if (strcasecmp(key, "manifest_partial") == 0) {
      if (!ReadIncluded(value, true)) {
        Report("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
        return false;
      }
    } else if (!current || !current->Parse(key, value)) {
      // The open item gets the first chance at a key; one it does not take is tried as the tag of
      // a new item, which then receives the following lines.
      current = CreateItem(key, value);
      if (!current) {
        // An unknown tag is reported but does not fail the text. With no open item left, the next
        // lines go straight to CreateItem until one of them opens an item.
        Report("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
        // A file name that would leave the data folder fails the whole text.
        if (strcasecmp(key, "file") == 0) return false;
      }
    }
  }
  return true;
}

// Guards the recursion: the name is on readStack only while its text is being read, so including
// the same manifest twice in a row is allowed and only nesting it inside itself is a cycle.
bool ManifestInfo::ReadIncluded(const char* name, bool partial) {
  if (!name || !*name) {
    Report("ManifestInfo::ReadManifestFile - empty include");
    return false;
  }
  // The top manifest, pushed by ReadManifest, counts as one level of the limit.
  if (readStack.size() >= static_cast<size_t>(kMaxIncludeDepth)) {
    ReportF(0, kManifestSeverity, "ManifestInfo::ReadManifestFile - include depth limit reached at %s", name);
    return false;
  }
  // A partial name counts as remote even without a scheme, since it is fetched relative to the
  // servers.
  bool remote = partial || StartsWithNoCase(name, "http://");
  // A manifest that came over the network may not make us read local files.
  if (!remote && !topIsLocal) {
    ReportF(0, kManifestSeverity, "ManifestInfo::ReadManifestFile - local include refused in a downloaded manifest: %s",
            name);
    return false;
  }
  // Local names are compared as absolute paths, so a relative and an absolute spelling of one file
  // match. The prefix keeps a partial name apart from a full URL with the same text.
  std::string key = partial  ? std::string("partial:") + name
                    : remote ? std::string(name)
                             : Kobrinth::Streaming::AbsolutePath(name);
  for (const auto& open : readStack)
    if (open == key) {
      ReportF(0, kManifestSeverity, "ManifestInfo::ReadManifestFile - include cycle at %s", name);
      return false;
    }
  readStack.push_back(key);
  bool ok = partial ? ReadManifestPartial(name) : ReadManifestFile(name);
  readStack.pop_back();
  return ok;
}

bool ManifestInfo::ReadManifestPartial(const char* url) {
  // ResolveReferences has not run yet at this point, so the servers parsed so far are put in the
  // list here. A manifest_partial line can thus use the server entries that precede it in the
  // text.
  if (serverList->Size() == 0) AddServersToList();
  if (serverList->Size() == 0) {
    if (ReadIndirectURL(url)) return true;
  }
  return FileManifest::ReadIndirectFile(this, serverList.Get(), url);
}

bool ManifestInfo::ReadManifestFile(const char* name) {
  if (StartsWithNoCase(name, "http://")) return ReadIndirectURL(name);
  return Kobrinth::Streaming::Manifests::ReadDirectFile(this, name);
}

bool ManifestInfo::ReadIndirectURL(const char* url) {
  // Splits the URL into a list for its server and the file name to request. The list belongs to
  // split, which outlives the synchronous download below.
  Kobrinth::URL::ServerURL split(url ? url : "");
  return FileManifest::ReadIndirectFile(this, split.list.Get(), split.fileName.c_str());
}

// Compares the data with the digest in the URL's last path element: the 32 characters after its
// last dash. In "x/a-b-<32 hex digits>.txt" the earlier dash and the extension are ignored. A name
// without such a part is accepted with a warning, so true does not prove that a digest was
// compared.
bool ManifestInfo::ValidateMD5(const char* url, const void* data, size_t length) {
  if (!url) url = "";
  const char* element = url;
  for (const char* p = url; *p; ++p)
    if (*p == '/' || *p == '\\') element = p + 1;
  const char* dash = strrchr(element, '-');
  if (!dash || strnlen(dash + 1, 32) < 32) {
    ReportF(0, kManifestSeverity, "%s - Warning, failed to find MD5 from %s", "ValidateMD5", url);
    return true;
  }
  char hex[33];
  memcpy(hex, dash + 1, 32);
  hex[32] = '\0';
  uint8_t expected[16] = {};
  Kobrinth::HexToMD5(expected, hex);
  uint8_t actual[16];
  Kobrinth::MD5::Digest(actual, data, length);
  return memcmp(expected, actual, 16) == 0;
}

void ManifestInfo::AddServersToList() {
  for (const auto& s : servers) {
    // file:// locations are honoured only for a manifest read from disk.
    if (!topIsLocal && StartsWithNoCase(s.second->location.c_str(), "file://")) continue;
    serverList->AddServer(s.second->location.c_str());
  }
}

// Must run after the whole include tree is read, because an item may name another that appears
// later. It goes on after an error so that one pass reports the other problems too, and returns
// false if there was one.
bool ManifestInfo::ResolveReferences() {
  bool ok = true;
  AddServersToList();
  for (const auto& s : servers) {
    if (!topIsLocal && StartsWithNoCase(s.second->location.c_str(), "file://")) {
      ReportF(0, kManifestSeverity,
              "ManifestInfo::ResolveReferences - file location refused in a downloaded manifest: %s", s.first.c_str());
      ok = false;
    }
  }
  // The transports need whole blocks in every part: a block size of at least
  // one byte (bounded, so that one block always fits a download buffer) and
  // a split size that is a positive multiple of it.
  for (const auto& t : transports) {
    const TransportItem& item = *t.second;
    // The block size is tested for being positive before it is used as a divisor. With blocks of
    // 65536, a split size of 1048576 passes (16 blocks) and 1000000 is refused because a partial
    // block would remain.
    if (item.md5Size <= 0 || item.md5Size > Kobrinth::Streaming::Transport::kMaxBlockSize || item.splitSize <= 0 ||
        item.splitSize % item.md5Size != 0) {
      ReportF(0, kManifestSeverity, "ManifestInfo::ResolveReferences - bad block or split size in transport %s",
              t.first.c_str());
      ok = false;
    }
  }
  for (auto& f : files) {
    FileItem& file = *f.second;
    // Empty files are skipped with their names unresolved; ForEachFile and the listings skip them
    // as well.
    if (file.size == 0) continue;
    if (file.size < 0) {
      ReportF(0, kManifestSeverity, "ManifestInfo::ResolveReferences - negative size for %s", file.name.c_str());
      ok = false;
      continue;
    }
    if (!file.path.empty()) {
      auto it = serverPaths.find(file.path);
      if (it != serverPaths.end()) {
        // Until here path holds the name of a server path item, afterwards the path itself. A
        // second pass over the same item would look the path up as a name.
        file.path = it->second->path;
      } else {
        ReportF(0, kManifestSeverity, "ManifestInfo::ResolveReferences - no server path %s for %s", file.path.c_str(),
                file.name.c_str());
        ok = false;
      }
    }
    // Cleared first, so that a name that is not found leaves null and not a pointer from earlier.
    file.transport = nullptr;
    if (!file.transportItemName.empty()) {
      auto it = transports.find(file.transportItemName);
      if (it != transports.end()) {
        file.transport = it->second.get();
      } else if (version >= 2) {
        ReportF(0, kManifestSeverity, "ManifestInfo::ResolveReferences - no transport %s for %s",
                file.transportItemName.c_str(), file.name.c_str());
        ok = false;
      }
    }
  }
  for (auto& s : servers) {
    for (const auto& slotName : s.second->timeslotNames) {
      auto it = timeslots.find(slotName);
      if (it == timeslots.end()) {
        ReportF(0, kManifestSeverity, "ManifestInfo::ResolveReferences - no time slot %s for %s", slotName.c_str(),
                s.first.c_str());
        ok = false;
        continue;
      }
      s.second->AddTimeslot(*it->second);
    }
  }
  return ok;
}

// Saves the tables as manifest text that LoadManifest can read back as its copy.
bool ManifestInfo::WriteManifest(const char* path) {
  Kobrinth::Streaming::TextFileWriter out;
  if (!out.Open(path)) return false;
  char buffer[1024];
  Kobrinth::String::Printf(buffer, sizeof buffer, "version=%d\r\n", version);
  bool ok = out.Write(buffer);
  auto writeTable = [&](auto& table) {
    for (auto& entry : table) {
      if (!ok) return;
      // An item that writes nothing must yield an empty string and not the text of the item before
      // it.
      buffer[0] = '\0';
      entry.second->Write(buffer, sizeof buffer);
      ok = out.Write(buffer);
    }
  };
  writeTable(transports);
  writeTable(servers);
  writeTable(serverPaths);
  writeTable(files);
  // Close stands first so that it runs even after a failed write; its own failure also fails the
  // call.
  return out.Close() && ok;
}

// --- file queries ---

ManifestInfo::FileItem* ManifestInfo::FindFile(uint32_t streamId) {
  auto it = files.find(streamId);
  return it == files.end() ? nullptr : it->second.get();
}

ManifestInfo::FileItem* ManifestInfo::FindEnabledFile(uint32_t streamId) {
  FileItem* f = FindFile(streamId);
  return f && f->enabled ? f : nullptr;
}

namespace {

// The trailing slash lets the result be compared with folder parts cut from localPath, which keep
// theirs.
std::string PrepareDirectory(const char* directory) {
  std::string dir = Kobrinth::Streaming::AbsolutePath(directory ? directory : "");
  if (dir.empty()) return dir;
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

void ManifestInfo::ListDirectory(std::vector<std::string>& names, const char* directory) {
  std::string dir = PrepareDirectory(directory);
  if (dir.empty()) return;
  for (const auto& f : files) {
    const FileItem& file = *f.second;
    if (!file.enabled || file.size <= 0) continue;
    size_t slash = file.localPath.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? std::string() : file.localPath.substr(0, slash + 1);
    // A local path without a slash gives an empty folder, which never equals dir, so substr is not
    // reached with a missing slash.
    if (strcasecmp(folder.c_str(), dir.c_str()) == 0) names.push_back(file.localPath.substr(slash + 1));
  }
}

void ManifestInfo::ListSubdirectories(std::vector<std::string>& names, const char* directory) {
  std::string dir = PrepareDirectory(directory);
  if (dir.empty()) return;
  for (const auto& f : files) {
    const FileItem& file = *f.second;
    if (!file.enabled || file.size == 0) continue;
    if (file.localPath.size() < dir.size() || strncasecmp(file.localPath.c_str(), dir.c_str(), dir.size()) != 0)
      continue;
    std::string rest = file.localPath.substr(dir.size());
    size_t slash = rest.find_last_of("/\\");
    if (slash == std::string::npos) continue;
    // Takes the whole folder part relative to dir: for "/data/" and "/data/a/b/c.bin" it adds
    // "a/b/", and "a/" appears only if a file lies directly in it.
    std::string folder = rest.substr(0, slash + 1);
    bool known = false;
    // Also compares with names the caller had in the vector before the call, which is appended to
    // and not cleared.
    for (const auto& n : names) known = known || n == folder;
    if (!known) names.push_back(folder);
  }
}

// Stores a copy under streamId, replacing an existing entry. The copy is finished before the slot
// changes, so item may be the very entry being replaced.
void ManifestInfo::AddFile(uint32_t streamId, const FileItem& item) {
  auto copy = std::make_unique<FileItem>(item.name);
  copy->fileName = item.fileName;
  copy->path = item.path;
  copy->localPath = item.localPath;
  copy->remotePath = item.remotePath;
  copy->transportItemName = item.transportItemName;
  copy->size = item.size;
  copy->transport = item.transport;
  copy->enabled = item.enabled;
  copy->flags = item.flags;
  copy->fileVersion = item.fileVersion;
  copy->priority = item.priority;
  copy->validServers = item.validServers;
  copy->tags = item.tags;
  // A transport or server path with the same name as the file takes precedence over the names
  // copied from item.
  if (transports.count(item.name)) copy->transportItemName = item.name;
  if (serverPaths.count(item.name)) copy->path = item.name;
  files[streamId] = std::move(copy);
}

std::string ManifestInfo::GetParameter(const std::string& name) const {
  auto it = parameters.find(name);
  return it == parameters.end() ? std::string() : it->second->value;
}

void ManifestInfo::AddParameter(const std::string& name, const std::string& text) {
  auto item = std::make_unique<ParameterItem>(name);
  item->value = text;
  parameters[name] = std::move(item);
}

void ManifestInfo::AddParameter(const std::string& name, int32_t value) {
  char text[32];
  snprintf(text, sizeof text, "%d", value);
  AddParameter(name, std::string(text));
}

void ManifestInfo::AddServerPath(const std::string& name, const std::string& path) {
  auto item = std::make_unique<ServerPathItem>(name);
  item->path = path;
  serverPaths[name] = std::move(item);
}

void ManifestInfo::AddTransport(const std::string& name, const TransportItem& source) {
  auto it = transports.find(name);
  if (it != transports.end()) {
    // An existing transport is updated in place, not replaced, so the transport pointers held by
    // files stay valid.
    it->second->md5Size = source.md5Size;
    it->second->splitSize = source.splitSize;
    return;
  }
  auto item = std::make_unique<TransportItem>(name);
  item->md5Size = source.md5Size;
  item->splitSize = source.splitSize;
  transports[name] = std::move(item);
}

void ManifestInfo::AddServer(const std::string& name, const ServerItem& source) {
  auto item = std::make_unique<ServerItem>(name);
  item->location = source.location;
  item->timeslotNames = source.timeslotNames;
  item->schedule = source.schedule;
  item->canDeactivate = source.canDeactivate;
  item->maxRetry = source.maxRetry;
  item->active = source.active.load();
  // Must come before the move below, which leaves item null.
  serverList->AddServer(item->location.c_str());
  servers[name] = std::move(item);
}

void ManifestInfo::SetFileTransport(const char* path, const std::string& name) {
  // Changes only the name; the file's transport pointer stays as it was until ResolveReferences
  // runs. An unknown path is ignored.
  if (FileItem* f = FindFile(Kobrinth::Streaming::FindStream(path))) f->transportItemName = name;
}

void ManifestInfo::SetFilePath(const char* path, const std::string& name) {
  if (FileItem* f = FindFile(Kobrinth::Streaming::FindStream(path))) f->path = name;
}

void ManifestInfo::RemoveFile(uint32_t streamId) { files.erase(streamId); }

void ManifestInfo::ApplyTags(const std::vector<std::string>& tagList) {
  for (auto& f : files) f.second->ApplyTags(tagList);
}

ManifestInfo::FileItem* ManifestInfo::FindFileByName(const std::string& name) {
  for (auto& f : files)
    if (strcasecmp(f.second->name.c_str(), name.c_str()) == 0) return f.second->enabled ? f.second.get() : nullptr;
  return nullptr;
}

void ManifestInfo::SetFileEnabled(uint32_t streamId, bool enabled) {
  if (FileItem* f = FindFile(streamId)) f->enabled = enabled;
}

ManifestInfo::FileItem* ManifestInfo::GetDisabledFile(uint32_t streamId) {
  FileItem* f = FindFile(streamId);
  return f && !f->enabled ? f : nullptr;
}

// Null means either an unknown file or one without a resolved transport; disabled files are
// answered too.
ManifestInfo::TransportItem* ManifestInfo::GetFileTransport(uint32_t streamId) {
  FileItem* f = FindFile(streamId);
  return f ? f->transport : nullptr;
}

ManifestInfo::TransportItem* ManifestInfo::GetTransport(const std::string& name) {
  auto it = transports.find(name);
  return it == transports.end() ? nullptr : it->second.get();
}

// Visits enabled files of non-zero size until function returns false, which also becomes the
// result. The function must not add or remove files, as the table is being iterated.
bool ManifestInfo::ForEachFile(bool (*function)(const ManifestFileInfo&, void*), void* context) {
  for (auto& f : files) {
    FileItem& file = *f.second;
    if (!file.enabled || file.size == 0) continue;
    // Joined without a separator, so the server path has to bring its own trailing slash.
    file.remotePath = file.path + file.fileName;
    ManifestFileInfo info{file.localPath, file.remotePath, file.flags, file.size};
    if (!function(info, context)) return false;
  }
  return true;
}

std::vector<ManifestFileInfo> ManifestInfo::ListFiles() {
  std::vector<ManifestFileInfo> list;
  ForEachFile(
      [](const ManifestFileInfo& info, void* context) {
        // The lambda captures nothing, so that it converts to a plain function pointer; the list
        // travels through context instead.
        static_cast<std::vector<ManifestFileInfo>*>(context)->push_back(info);
        return true;
      },
      &list);
  return list;
}

std::vector<std::string> ManifestInfo::ListLocalPaths() const {
  std::vector<std::string> list;
  for (const auto& f : files)
    if (f.second->enabled && f.second->size > 0) list.push_back(f.second->localPath);
  return list;
}

// Joins the digests of the texts read, in reading order, as upper-case hex separated by ';'. A
// byte 0xA7 becomes "A7", and two digests give 32 + 1 + 32 = 65 characters. The result is cached
// until another text is read.
const std::string& ManifestInfo::GetDigestKey() {
  if (digestKey.empty()) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const auto& d : digests) {
      for (uint8_t b : d) {
        digestKey += kHex[b >> 4];
        digestKey += kHex[b & 15];
      }
      digestKey += ';';
    }
    if (!digestKey.empty()) digestKey.pop_back();
  }
  return digestKey;
}

// The flag is atomic, so it can be raised from another thread while ReadIndirectFile blocks in a
// download.
void ManifestInfo::CancelIndirect() { callback->SetCanceled(true); }

// --- loading ---

namespace Kobrinth::Streaming {

bool Manifests::ReadDirectFile(ManifestInfo* state, const char* path) {
  std::string text;
  if (!LoadWholeFile(path, text, ManifestInfo::kMaxManifestBytes)) {
    Report("Manifests::ReadDirectFile - LoadFile failed");
    return false;
  }
  // The string's own terminator is the writable byte past the end that the parser requires.
  if (!state->ReadDirectFileFromBuffer(text.data(), text.size())) {
    Report("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return false;
  }
  return true;
}

bool ReadManifest(ManifestInfo* state, const char* manifestName, const char* dataDirectory, bool fromCopy) {
  if (!manifestName) return true;
  if (dataDirectory) state->dataDirectory = dataDirectory;
  state->topIsLocal = !StartsWithNoCase(manifestName, "http://");
  // Seeding the stack with the top name lets ReadIncluded catch a manifest that includes itself.
  state->readStack.assign(1, state->topIsLocal ? AbsolutePath(manifestName) : std::string(manifestName));
  bool ok = state->ReadManifestFile(manifestName) && state->ResolveReferences();
  state->readStack.clear();
  if (!ok) return false;
  if (fromCopy) state->readFromCopy = true;
  return true;
}

bool LoadManifest(const char* manifestName, const char* dataDirectory, const char* copyPath) {
  ManifestInfo* state = GetStreamingState();
  if (!manifestName) return true;
  if (!ReadManifest(state, manifestName, dataDirectory, false)) {
    // Drops what the failed read left in the tables, which would otherwise mix with the items of
    // the copy.
    state->Clear();
    if (!copyPath) return false;
    return ReadManifest(state, copyPath, dataDirectory, true);
  }
  // Written only after a successful read, so a bad manifest does not replace the last good copy. A
  // failed write does not fail the load.
  if (copyPath) state->WriteManifest(copyPath);
  return true;
}

}  // namespace Kobrinth::Streaming

int32_t FileManifest::NextTimeout(int32_t currentMs) {
  // Doubling after each time-out, but never beyond the cap.
  int64_t next = 2 * static_cast<int64_t>(currentMs);
  // The doubling is done in 64 bits, so a large value cannot wrap before the cap applies: 60000
  // becomes 120000 unless the cap is lower. Zero or a negative value goes straight to the cap.
  if (next > ManifestInfo::kMaxIndirectTimeoutMs || next <= 0) next = ManifestInfo::kMaxIndirectTimeoutMs;
  return static_cast<int32_t>(next);
}

// Downloads one text and parses it. A failed transfer, a non-zero status and a digest mismatch are
// all retried, up to ten attempts; a parse failure is not.
bool FileManifest::ReadIndirectFile(ManifestInfo* state, Kobrinth::URL::ServerList* list, const char* url) {
  System_Streaming::HttpCallback& cb = *state->callback;
  // Tested before any request, so a cancel raised beforehand stops the load at once.
  if (cb.IsCanceled()) return false;
  cb.Reset();
  // Doubles after each failure: 100, 200 and so on up to 25600 ms before the tenth attempt, 51100
  // ms of waiting in all.
  uint32_t pause = 100;
  constexpr int kAttempts = 10;
  bool done = false;
  for (int attempt = 1; attempt <= kAttempts && !done; ++attempt) {
    if (Kobrinth::Streaming::Transport::HttpGet(list, url, &cb, 1000)) {
      // Tested before the status, so that a cancelled transfer is neither reported as a download
      // error nor retried.
      if (cb.IsCanceled()) {
        Report("FileManifest::ReadIndirectFile - DownloadURL canceled");
        return false;
      }
      if (cb.status != 0) {
        ReportF(cb.status, kDownloadSeverity, "%s - HTTP Download failed for %s. Error Code: %d", "ReadIndirectFile",
                url, cb.status);
      } else if (!state->ValidateMD5(url, cb.data.data(), cb.data.size())) {
        ReportF(0, kManifestSeverity, "%s - MD5 validation failed for %s", "ReadIndirectFile", url);
      } else {
        done = true;
        break;
      }
    }
    // Removes the rejected text but keeps status and time-out, which the lines below and the final
    // report still use.
    cb.ClearData();
    // Only a time-out lengthens the time allowed; other failures retry with the same limit.
    if (cb.status == 2) {
      cb.SetTimeout(FileManifest::NextTimeout(cb.timeout));
    }
    // No pause after the last attempt: nothing follows it.
    if (attempt < kAttempts) {
      state->sleep(pause);
      pause *= 2;
    }
  }
  if (!done) {
    if (cb.status == 0)
      Report("FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    else
      ReportF(cb.status, kDownloadSeverity, "FileManifest::ReadIndirectFile - DownloadURL failed - %s", url);
    return false;
  }
  // The parser needs its own text: an include inside it downloads through the same receiver, whose
  // Reset would empty cb.data while the outer text is still being read.
  std::string copy(cb.data.begin(), cb.data.end());
  return state->ReadDirectFileFromBuffer(copy.data(), copy.size());
}
