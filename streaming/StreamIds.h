#pragma once
// Stream ids: one process-wide number per streamed file name, from 1 upward,
// never reused.  Names that differ only in letter case, separators or
// relative form share one id.  Guarded by its own recursive mutex; never
// blocks for long, never fails except for a name that cannot be made
// absolute (id 0, nothing stored).

#include <cstdint>

namespace Kobrinth::Streaming {

uint32_t FindStream(const char* name);

// Empties both name maps; the id counter keeps counting, so an id is never
// handed out twice while the process runs.
void ClearStreamNames();

}  // namespace Kobrinth::Streaming
