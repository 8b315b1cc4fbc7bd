#pragma once
// The memory layer: a bottom layer whose file is a byte buffer in memory.
// Not thread-safe by itself (push the locking layer for that).  Never blocks.

#include <cstdint>

namespace Kobrinth::Vexpak {

// A memory file's bytes.  A record handed to Open in the request's buffer
// field stays the caller's; its bytes must be null or come from malloc, as
// writes that grow the file replace them.
struct MemoryBuffer {
  uint32_t size = 0;
  uint8_t* bytes = nullptr;
};

// Per-file state of the memory layer.
struct MemoryLayerState {
  MemoryBuffer own;
  MemoryBuffer* buffer = nullptr;  // &own, or the caller's record
  bool owned = false;
};

inline constexpr uint32_t kMemoryFileDefaultSize = 32768;

}  // namespace Kobrinth::Vexpak
