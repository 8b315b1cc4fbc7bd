#pragma once
// Text copying for code that runs in a crashed process: no allocation, no
// library call, so it is safe in a signal handler.
#include <cstddef>

namespace Bootstrapper::CrashText {

// Copies `text` (null counts as empty) into `buffer`, cut to fit, always
// terminated when `size` is not 0. Returns the characters copied.
inline size_t CopyText(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return 0;
  size_t n = 0;
  if (text)
    for (; text[n] && n + 1 < size; ++n) buffer[n] = text[n];
  buffer[n] = 0;
  return n;
}

}  // namespace Bootstrapper::CrashText
