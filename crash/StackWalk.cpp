// Taking the module list: each loaded image with its bundle's identifier and
// version, its build id, and where its dynamic symbols lie in memory, so
// that a crash names functions without the loader (ModuleLookup.cpp); and
// the lookups that go through the loader.
// Not on the fatal path: this runs when capture is installed, from
// Heartbeat, and where no crash is being handled. It allocates, reads files
// through the C library and calls the loader (dl_iterate_phdr, dlopen and
// dlsym take its lock). A new list is filled into the snapshot not in use
// and published by one atomic store, so a crash meanwhile reads a whole one.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include "crash/CaptureInternal.h"
#include "crash/CrashCapture.h"
#include "crash/CrashText.h"
#include "platform/Bundle.h"
#include "platform/LoadedModules.h"
#include "platform/PropertyList.h"
#include "platform/RawSystem.h"

namespace Bootstrapper::CrashCapture {

namespace Raw = Kobrinth::Platform::Raw;
using CrashText::CopyText;
using namespace Internal;

namespace {

// Two snapshots: a new one is filled while readers use the other.
ModuleSnapshot g_snapshots[2];
std::atomic<int> g_currentSnapshot{-1};
Kobrinth::Platform::LoadedModule g_listing[kMaxModules];

// ---- dynamic symbols, read without the loader ----

constexpr uint32_t kMaxDynamicSymbols = 1u << 22;

// The number of symbols a GNU hash table covers: one past the last chain's end.
uint32_t GnuHashSymbolCount(uintptr_t table) {
  uint32_t head[4];
  if (!Raw::SafeRead(table, head, sizeof head)) return 0;
  const uint32_t buckets = head[0], offset = head[1], bloomWords = head[2];
  if (buckets == 0 || buckets > kMaxDynamicSymbols || bloomWords > kMaxDynamicSymbols) return 0;
  const uintptr_t bucketAt = table + sizeof head + uintptr_t(bloomWords) * sizeof(ElfW(Addr));
  const uintptr_t chainAt = bucketAt + uintptr_t(buckets) * 4;
  uint32_t last = 0;
  for (uint32_t i = 0; i < buckets; ++i) {
    uint32_t bucket = 0;
    if (!Raw::SafeRead(bucketAt + uintptr_t(i) * 4, &bucket, 4)) return 0;
    if (bucket > last) last = bucket;
  }
  if (last < offset) return offset;
  for (;;) {
    uint32_t word = 0;
    if (last >= kMaxDynamicSymbols || !Raw::SafeRead(chainAt + uintptr_t(last - offset) * 4, &word, 4)) return 0;
    if (word & 1) return last + 1;
    ++last;
  }
}

struct DynamicVisit {
  ModuleSnapshot* snapshot;
  uint32_t count;
};

int ReadDynamicSymbols(dl_phdr_info* info, size_t, void* data) {
  DynamicVisit& visit = *static_cast<DynamicVisit*>(data);
  uint32_t index = 0;
  while (index < visit.count && visit.snapshot->dynamic[index].bias != info->dlpi_addr) ++index;
  if (index == visit.count) return 0;
  DynamicSymbols& out = visit.snapshot->dynamic[index];
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    uintptr_t at = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
    uintptr_t hash = 0, gnuHash = 0;
    // The loader relocates these entries in place for most images, not
    // for all (the vDSO): an address below the image's bias is relative.
    auto absolute = [&](uintptr_t value) { return value < info->dlpi_addr ? value + info->dlpi_addr : value; };
    for (int n = 0; n < 4096; ++n, at += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) entry;
      if (!Raw::SafeRead(at, &entry, sizeof entry) || entry.d_tag == DT_NULL) break;
      switch (entry.d_tag) {
        case DT_SYMTAB: out.symbols = absolute(entry.d_un.d_ptr); break;
        case DT_STRTAB: out.strings = absolute(entry.d_un.d_ptr); break;
        case DT_STRSZ: out.stringsSize = entry.d_un.d_val; break;
        case DT_HASH: hash = absolute(entry.d_un.d_ptr); break;
        case DT_GNU_HASH: gnuHash = absolute(entry.d_un.d_ptr); break;
        default: break;
      }
    }
    uint32_t count = 0;
    uint32_t words[2];
    if (hash && Raw::SafeRead(hash, words, sizeof words))
      count = words[1];
    else if (gnuHash)
      count = GnuHashSymbolCount(gnuHash);
    out.count = count < kMaxDynamicSymbols ? count : kMaxDynamicSymbols;
    if (!out.symbols || !out.strings) out.count = 0;
  }
  return 0;
}

// A property list value as text: <string> copied, <integer> printed as a
// version; false when absent.
bool PlistVersionValue(const Kobrinth::Platform::PropertyList& info, const char* key, char* buffer, size_t size) {
  std::string text;
  if (info.GetString(key, text)) {
    if (text.empty()) return false;
    CopyText(buffer, size, text.c_str());
    return true;
  }
  int64_t number = 0;
  if (info.GetInteger(key, number)) {
    const int32_t v = static_cast<int32_t>(number);
    FormatBounded(buffer, size, "%u.%u.%u", static_cast<unsigned>(v >> 16), static_cast<unsigned>((v >> 8) & 255),
                  static_cast<unsigned>(v & 255));
    return true;
  }
  return false;
}

// Read while the module list is captured (at set-up), never on the fatal path.
Kobrinth::Platform::PropertyList ReadInfoPlist(const char* bundle) {
  Kobrinth::Platform::PropertyList info;
  info.Load(std::string(bundle) + "/Contents/Info.plist", true);
  return info;
}

// The bundle named, else the one holding the executable at `path` ("" for none).
std::string BundleLocation(const char* bundle, const char* path) {
  if (bundle) return bundle;
  if (path) return Kobrinth::Platform::BundleOfExecutable(path);
  return std::string();
}

}  // namespace

namespace Internal {

const ModuleSnapshot* Snapshot() {
  const int index = g_currentSnapshot.load(std::memory_order_acquire);
  return index < 0 ? nullptr : &g_snapshots[index];
}

}  // namespace Internal

const char* FindBundleForExecutable(const char* path) {
  static char bundle[1024];
  if (!path || !path[0]) return nullptr;
  const std::string found = Kobrinth::Platform::BundleOfExecutable(path);
  if (found.empty() || found.size() >= sizeof bundle) return nullptr;
  CopyText(bundle, sizeof bundle, found.c_str());
  return bundle;
}

void BundleIdentifierOrName(const char* bundle, const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  const std::string location = BundleLocation(bundle, path);
  if (!location.empty()) {
    Kobrinth::Platform::StringDictionary info;
    if (Kobrinth::Platform::ReadPropertyListStrings(location + "/Contents/Info.plist", info)) {
      auto identifier = info.find("CFBundleIdentifier");
      if (identifier != info.end() && !identifier->second.empty()) {
        CopyText(buffer, size, identifier->second.c_str());
        return;
      }
    }
  }
  if (path) CopyText(buffer, size, LastComponent(path));
}

void BundleVersion(const char* bundle, const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  const std::string location = BundleLocation(bundle, path);
  if (!location.empty()) {
    const Kobrinth::Platform::PropertyList document = ReadInfoPlist(location.c_str());
    static const char* const kKeys[] = {
        "KobrinthFileVersion",           "CFBundleShortVersion", "CFBundleShortVersionString",
        "Bundle versions string, short", "CFBundleVersion",      "Bundle version"};
    for (const char* key : kKeys) {
      if (PlistVersionValue(document, key, buffer, size)) return;
    }
  }
  // A shared library: the version in its file name ("libz.so.1.2.13").
  if (path) {
    const char* name = LastComponent(path);
    const char* so = strstr(name, ".so.");
    if (so) CopyText(buffer, size, so + 4);
  }
}

namespace {

std::atomic<unsigned long long> g_loaderCounts{0};
std::atomic<bool> g_refreshing{false};

// The loader's counts of images added and removed so far.
int LoaderCounts(dl_phdr_info* info, size_t, void* data) {
  *static_cast<unsigned long long*>(data) = info->dlpi_adds * 1000003ull + info->dlpi_subs;
  return 1;
}

}  // namespace

bool RefreshModules() {
  if (g_refreshing.exchange(true)) return false;
  unsigned long long counts = 0;
  dl_iterate_phdr(LoaderCounts, &counts);
  const bool changed = !Snapshot() || counts != g_loaderCounts.load();
  if (changed) CaptureModules();
  g_refreshing.store(false);
  return changed;
}

void CaptureModules() {
  unsigned long long counts = 0;
  dl_iterate_phdr(LoaderCounts, &counts);
  g_loaderCounts.store(counts);
  const size_t count = Kobrinth::Platform::ListLoadedModules(g_listing, kMaxModules);
  const int next = g_currentSnapshot.load() == 0 ? 1 : 0;
  ModuleSnapshot& snapshot = g_snapshots[next];
  for (size_t i = 0; i < count; ++i) {
    const Kobrinth::Platform::LoadedModule& module = g_listing[i];
    ModuleRecord& record = snapshot.records[i];
    memset(&record, 0, sizeof record);
    record.loadAddress = module.loadAddress;
    record.textSize = module.textSize ? module.textStart + module.textSize - module.loadAddress : 0;
    CopyText(record.path, sizeof record.path, module.path);
    const char* bundle = FindBundleForExecutable(module.path);
    BundleVersion(bundle, module.path, record.version, sizeof record.version);
    BundleIdentifierOrName(bundle, module.path, record.name, sizeof record.name);
    if (!record.name[0]) CopyText(record.name, sizeof record.name, module.path);
    memcpy(record.uuid, module.buildId, module.buildIdSize < 16 ? module.buildIdSize : 16);
    snapshot.ends[i] = module.end;
    snapshot.dynamic[i] = DynamicSymbols{};
    snapshot.dynamic[i].bias = module.bias;
  }
  DynamicVisit visit{&snapshot, static_cast<uint32_t>(count)};
  dl_iterate_phdr(ReadDynamicSymbols, &visit);
  snapshot.count = static_cast<uint32_t>(count);
  g_currentSnapshot.store(next, std::memory_order_release);
  SignalTrampoline();
}

ThreadId FindThreadWithSymbol(const char* name) {
  void* address = dlsym(RTLD_DEFAULT, name);
  if (!address) return 0;
  Dl_info info;
  ElfW(Sym)* symbol = nullptr;
  size_t size = 1;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) && symbol) size = symbol->st_size;
  return FindThreadWithCodeRange(reinterpret_cast<uintptr_t>(address), size);
}

void NameThreadAfterFunction(uintptr_t address) {
  char name[256];
  SymbolNameForAddress(address, name, sizeof name, true);
  if (name[0]) SetThreadName(name);
}

uintptr_t LookupSymbolInImage(const char* imagePath, const char* symbolName) {
  if (!imagePath || !symbolName) return 0;
  void* image = dlopen(imagePath, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (!image) return 0;
  void* address = dlsym(image, symbolName);
  dlclose(image);
  return reinterpret_cast<uintptr_t>(address);
}

}  // namespace Bootstrapper::CrashCapture
