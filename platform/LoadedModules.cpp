/*
 * Walks the loader's image list by callback, turns each image's program headers into a fixed-size
 * record in the caller's array, and sorts the records once the walk is over. The array, its
 * capacity and the running count reach the callback through its data pointer.
 */
#include "platform/LoadedModules.h"

#include <elf.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace Kobrinth::Platform {
namespace {

struct Listing {
  LoadedModule* modules;
  size_t capacity;
  size_t count;
};

void ReadBuildId(const dl_phdr_info* info, const ElfW(Phdr) & header, LoadedModule& module) {
  const char* at = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
  const char* end = at + header.p_memsz;
  while (at + sizeof(ElfW(Nhdr)) <= end) {
    const ElfW(Nhdr)* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
    // Name and descriptor are each padded to four bytes: a size of 5 takes 8, a size of 4 stays 4.
    const size_t nameSize = (note->n_namesz + 3u) & ~3u;
    const size_t descSize = (note->n_descsz + 3u) & ~3u;
    const char* name = at + sizeof(ElfW(Nhdr));
    const char* desc = name + nameSize;
    // A note that runs past its segment ends the search, leaving the build id size at 0.
    if (desc + descSize > end || desc < name) return;
    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
      // A longer id is cut to the record's 20 bytes.
      const uint32_t size = std::min<uint32_t>(note->n_descsz, kBuildIdSize);
      memcpy(module.buildId, desc, size);
      module.buildIdSize = size;
      return;
    }
    at = desc + descSize;
  }
}

int Visit(dl_phdr_info* info, size_t, void* data) {
  Listing& listing = *static_cast<Listing*>(data);
  // A nonzero result stops the walk, so with a full array the images left out are the last in the
  // loader's order, not the highest addresses.
  if (listing.count >= listing.capacity) return 1;
  LoadedModule module;
  module.bias = info->dlpi_addr;
  bool any = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      const uintptr_t start = info->dlpi_addr + header.p_vaddr;
      const uintptr_t stop = start + header.p_memsz;
      // loadAddress starts at 0, which no start lies below, so the first segment has to set it
      // unconditionally.
      if (!any || start < module.loadAddress) module.loadAddress = start;
      if (stop > module.end) module.end = stop;
      any = true;
      if ((header.p_flags & PF_X) && module.textSize == 0) {
        module.textStart = start;
        module.textSize = header.p_memsz;
      }
    } else if (header.p_type == PT_NOTE && module.buildIdSize == 0) {
      ReadBuildId(info, header, module);
    }
  }
  // An image without loaded segments takes no record, and the walk goes on.
  if (!any) return 0;
  const char* name = info->dlpi_name;
  char exe[PATH_MAX];
  if (!name || !name[0]) {
    // The main program: the loader names it "".
    const ssize_t n = listing.count == 0 ? readlink("/proc/self/exe", exe, sizeof exe - 1) : -1;
    if (n > 0) {
      exe[n] = 0;
      name = exe;
    } else {
      name = "";
    }
  }
  char real[PATH_MAX];
  // A name that is no real file, such as that of the kernel's vdso, is kept as the loader gave it.
  const char* path = name[0] && realpath(name, real) ? real : name;
  const size_t length = std::min(strlen(path), sizeof module.path - 1);
  memcpy(module.path, path, length);
  module.path[length] = 0;
  listing.modules[listing.count++] = module;
  return 0;
}

}  // namespace

size_t ListLoadedModules(LoadedModule* modules, size_t capacity) {
  if (!modules || capacity == 0) return 0;
  Listing listing{modules, capacity, 0};
  dl_iterate_phdr(Visit, &listing);
  std::sort(modules, modules + listing.count,
            [](const LoadedModule& a, const LoadedModule& b) { return a.loadAddress < b.loadAddress; });
  return listing.count;
}

}  // namespace Kobrinth::Platform
