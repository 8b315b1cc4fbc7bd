#pragma once
// The loaded images of this process, as the dynamic loader lists them
// (dl_iterate_phdr), with their build ids. Listing is not
// async-signal-safe (the loader's lock): take the list before a crash and
// read it afterwards.

#include <stddef.h>
#include <stdint.h>

namespace Kobrinth::Platform {

inline constexpr size_t kModulePathSize = 256;
inline constexpr size_t kBuildIdSize = 20;

struct LoadedModule {
  uintptr_t loadAddress = 0;  // lowest address of the image's loaded segments
  uintptr_t bias = 0;         // the loader's address bias
  uintptr_t textStart = 0;    // the first executable segment
  uintptr_t textSize = 0;
  uintptr_t end = 0;  // end of the highest loaded segment
  uint8_t buildId[kBuildIdSize] = {};
  uint32_t buildIdSize = 0;         // 0 when the image carries no GNU build id
  char path[kModulePathSize] = {};  // the real path ("" for an unnamed image)
};

// Fills at most `capacity` records, ordered by load address; the number filled.
size_t ListLoadedModules(LoadedModule* modules, size_t capacity);

}  // namespace Kobrinth::Platform
