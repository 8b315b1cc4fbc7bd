// Lookups in the module list taken before (StackWalk.cpp): the image holding
// an address, its dynamic symbol read in memory, the module records.
// Runs on the fatal path. Rules kept here: no allocation, no loader, no
// locks; symbol tables are read only through SafeRead. Two exceptions, both
// outside the rules' reach: without a list (capture not installed, so never
// in a crash) a list is taken first; names are demangled by Demangle, which
// may allocate (see Demangle.cpp).
#include <link.h>
#include <string.h>

#include "crash/CaptureInternal.h"
#include "crash/CrashCapture.h"
#include "crash/CrashText.h"
#include "platform/RawSystem.h"

namespace Bootstrapper::CrashCapture {

namespace Raw = Kobrinth::Platform::Raw;
using CrashText::CopyText;
using namespace Internal;

namespace {

// The dynamic symbol holding `address` in the image: its name and start.
bool DynamicSymbolFor(const DynamicSymbols& image, uintptr_t address, char* name, size_t size, uintptr_t* start) {
  if (image.count == 0 || size == 0) return false;
  uintptr_t bestStart = 0;
  uint32_t bestName = 0;
  bool found = false;
  ElfW(Sym) chunk[64];
  for (uint32_t i = 0; i < image.count; i += 64) {
    const uint32_t n = image.count - i < 64 ? image.count - i : 64;
    if (!Raw::SafeRead(image.symbols + uintptr_t(i) * sizeof(ElfW(Sym)), chunk, n * sizeof(ElfW(Sym)))) break;
    for (uint32_t k = 0; k < n; ++k) {
      const ElfW(Sym)& symbol = chunk[k];
      const unsigned type = ELF64_ST_TYPE(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0 || symbol.st_name == 0 ||
          symbol.st_name >= image.stringsSize || type == STT_TLS || type == STT_SECTION || type == STT_FILE)
        continue;
      const uintptr_t first = image.bias + symbol.st_value;
      if (address < first) continue;
      if (symbol.st_size ? address - first >= symbol.st_size : address != first) continue;
      if (!found || first > bestStart) {
        found = true;
        bestStart = first;
        bestName = symbol.st_name;
      }
    }
  }
  if (!found) return false;
  size_t length = image.stringsSize - bestName;
  if (length > size - 1) length = size - 1;
  // Read in pieces: the name may end just before an unreadable page.
  size_t done = 0;
  while (done < length) {
    const size_t piece = length - done < 64 ? length - done : 64;
    if (!Raw::SafeRead(image.strings + bestName + done, name + done, piece)) break;
    if (memchr(name + done, 0, piece)) {
      done += piece;
      break;
    }
    done += piece;
  }
  name[done < size ? done : size - 1] = 0;
  if (!name[0]) return false;
  *start = bestStart;
  return true;
}

}  // namespace

namespace Internal {

int ModuleIndexFor(const ModuleSnapshot* snapshot, uintptr_t address) {
  if (!snapshot) return -1;
  for (uint32_t i = 0; i < snapshot->count; ++i) {
    if (address >= snapshot->records[i].loadAddress && address < snapshot->ends[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace Internal

void SymbolInfo(uintptr_t address, struct SymbolInfo* out) {
  memset(out, 0, sizeof *out);
  // Without capture installed there is no list yet: take one (outside a crash).
  if (!Snapshot()) CaptureModules();
  const ModuleSnapshot* snapshot = Snapshot();
  const int index = ModuleIndexFor(snapshot, address);
  if (index < 0) return;  // an image loaded after the list was taken stays unnamed
  CopyText(out->module, sizeof out->module, snapshot->records[index].name);
  out->imageIndex = static_cast<uint32_t>(index);
  char name[512];
  uintptr_t start = 0;
  if (DynamicSymbolFor(snapshot->dynamic[index], address, name, sizeof name, &start)) {
    Demangle(name, out->symbol, sizeof out->symbol);
    out->offset = address - start;
  }
}

void SymbolNameForAddress(uintptr_t address, char* buffer, size_t size, bool demangle) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (!Snapshot()) CaptureModules();
  const ModuleSnapshot* snapshot = Snapshot();
  const int index = ModuleIndexFor(snapshot, address);
  if (index < 0) return;
  char name[512];
  uintptr_t start = 0;
  if (!DynamicSymbolFor(snapshot->dynamic[index], address, name, sizeof name, &start)) return;
  if (demangle)
    Demangle(name, buffer, size);
  else
    CopyText(buffer, size, name);
}

void EnumerateModules(ModuleCallback callback, void* context, const uint32_t* indices, uint32_t count) {
  if (!callback) return;
  if (!Snapshot()) CaptureModules();
  const ModuleSnapshot* snapshot = Snapshot();
  if (!snapshot) return;
  // The snapshot is in load-address order, so sorted indices follow it.
  for (uint32_t i = 0; i < snapshot->count; ++i) {
    bool wanted = !indices;
    for (uint32_t k = 0; indices && k < count && !wanted; ++k) wanted = indices[k] == i;
    if (wanted) callback(context, snapshot->records[i]);
  }
}

uintptr_t ImageOffset(uintptr_t address) {
  const ModuleSnapshot* snapshot = Snapshot();
  const int index = ModuleIndexFor(snapshot, address);
  return index < 0 ? 0 : address - snapshot->records[index].loadAddress;
}

}  // namespace Bootstrapper::CrashCapture
