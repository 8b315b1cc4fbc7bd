/*
 * Makes a positioned read all or nothing: offsets above INT64_MAX are refused before the signed
 * cast, and short counts fail.
 */
#include "archive/RangeRead.h"

#include "core/File.h"

namespace Kobrinth::Vexpak {

bool ReadRangeExact(Kobrinth::File::StreamRecord* source, void* buffer, uint64_t offset, uint32_t count) {
  if (!source || offset > uint64_t(INT64_MAX)) return false;
  uint32_t got = count;
  return Kobrinth::File::ReadAt(source, buffer, static_cast<int64_t>(offset), &got, 0) && got == count;
}

}  // namespace Kobrinth::Vexpak
