#pragma once
// Stack capture for diagnostic records (such as the archive log record):
// the return addresses of the calling thread's stack, and one text line per
// address.
//
// The core itself records raw frame addresses ("0x%016llx").  The crash
// reporter, which the core does not link, installs its own capture and its
// symboliser (demangled function names) with SetStackCrawl when it starts;
// the functions here then run through it.  The installed pair is read and
// replaced atomically, so installing while another thread captures is safe.
// Neither function blocks (unless the installed symboliser does) or throws.

#include <cstddef>
#include <cstdint>

namespace Kobrinth::Debug {

// The most frames a record carries.
inline constexpr uint32_t kMaxStackFrames = 16;
// The buffer each frame's text is made in.
inline constexpr size_t kStackFrameTextSize = 24576;

// Fills frames[0..max) with return addresses of the caller's stack, the
// caller's own frame first, after leaving out `skip` further frames; the
// count stored.
using StackCaptureFunction = uint32_t (*)(void** frames, uint32_t max, uint32_t skip);
// Writes the text of one address into buffer (always terminated; empty
// when nothing is known of it).
using StackSymbolizeFunction = void (*)(void* address, char* buffer, size_t size);

struct StackCrawl {
    StackCaptureFunction capture = nullptr;      // null: the core's own
    StackSymbolizeFunction symbolize = nullptr;  // null: the raw address
};

// Installs the crash reporter's pair (either may be null for the core's
// own); SetStackCrawl({}) restores the defaults.
void SetStackCrawl(const StackCrawl& crawl);

// Captures through the installed function.  `skip` counts frames above the
// caller that are left out (0 keeps the caller's frame first).
uint32_t CaptureStack(void** frames, uint32_t max, uint32_t skip);

// The text of one frame through the installed symboliser.
void SymbolizeFrame(void* address, char* buffer, size_t size);

// The core's defaults, for an installed crawl that wants to fall back.
// CaptureRawStack leaves out itself and its direct caller, then `skip`
// frames (called from an installed capture, pass the skip it was given).
uint32_t CaptureRawStack(void** frames, uint32_t max, uint32_t skip);
void FormatRawFrame(void* address, char* buffer, size_t size);

}  // namespace Kobrinth::Debug
