#pragma once
// Exact positioned reads used by range copies between archives.
// Blocks while the core file API reads; false on any failure or short read.

#include <cstdint>

#include "core/FileLayer.h"

namespace Kobrinth::Vexpak {

// True only when the read succeeds and returns exactly count bytes.
bool ReadRangeExact(Kobrinth::File::StreamRecord* source, void* buffer, uint64_t offset, uint32_t count);

}  // namespace Kobrinth::Vexpak
