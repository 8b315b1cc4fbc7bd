#pragma once
// What the pieces of the crash capture share inside crash/ (not for callers
// outside it): the module list's fixed storage, the signal trampoline, and
// two small text helpers. Everything here may run on the fatal path: no
// allocation, no loader, no locks.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "crash/CrashCapture.h"

namespace Bootstrapper::CrashCapture::Internal {

constexpr size_t kMaxModules = 512;

// Where an image's dynamic symbols lie in memory, found when the list is
// taken: a crash looks names up there itself, never through the loader
// (whose lock the crashed thread may hold, as inside dlopen).
struct DynamicSymbols {
  uintptr_t bias = 0;
  uintptr_t symbols = 0;  // the ElfW(Sym) array
  uintptr_t strings = 0;
  size_t stringsSize = 0;
  uint32_t count = 0;
};

struct ModuleSnapshot {
  ModuleRecord records[kMaxModules];
  uintptr_t ends[kMaxModules];  // end of each image's highest segment
  DynamicSymbols dynamic[kMaxModules];
  uint32_t count = 0;
};

// The module list in use (StackWalk.cpp takes it); null before the first.
const ModuleSnapshot* Snapshot();
// The index of the image holding `address` in the list, -1 when none does.
int ModuleIndexFor(const ModuleSnapshot* snapshot, uintptr_t address);

// The C library's signal restorer, found once (FrameWalk.cpp), and whether
// a code address lies in it.
uintptr_t SignalTrampoline();
bool InTrampoline(uintptr_t pc);

inline void Emit(TextWriter writer, const char* text) {
  if (writer.function) writer.function(writer.context, text);
}

inline const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash && slash[1] ? slash + 1 : path;
}

}  // namespace Bootstrapper::CrashCapture::Internal
