#pragma once
// The archive log record's stack: up to 16 return addresses of the thread
// that releases an archive, and one text line each, through the core's
// stack crawl (raw addresses until the crash reporter installs its
// symboliser; see core/StackCapture.h).

#include <cstdint>

#include "core/StackCapture.h"

namespace Kobrinth::Vexpak {

inline constexpr uint32_t kLogStackFrames = Kobrinth::Debug::kMaxStackFrames;

// The caller's return addresses, leaving out the caller's own frame.
__attribute__((noinline)) inline uint32_t CaptureStack(void** frames, uint32_t max) {
  uint32_t count = Kobrinth::Debug::CaptureStack(frames, max, 2);  // this frame and the caller's
  asm volatile("" ::: "memory");
  return count;
}

}  // namespace Kobrinth::Vexpak
