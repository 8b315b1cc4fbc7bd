#include "core/StackCapture.h"

#include <atomic>
#include <cstdio>

#include <execinfo.h>

namespace Kobrinth::Debug {
namespace {

std::atomic<StackCaptureFunction> g_capture{nullptr};
std::atomic<StackSymbolizeFunction> g_symbolize{nullptr};

}  // namespace

void SetStackCrawl(const StackCrawl& crawl) {
    g_capture.store(crawl.capture);
    g_symbolize.store(crawl.symbolize);
}

// Kept out of line so that its own frame is always the first one found.
__attribute__((noinline)) uint32_t CaptureRawStack(void** frames, uint32_t max, uint32_t skip) {
    if (!frames || max == 0) return 0;
    // The unwinder reads the frames through the unwind tables, so a build
    // without frame pointers is walked as safely as one with them.
    constexpr uint32_t kLimit = 64;
    void* all[kLimit];
    // This frame and CaptureStack's are left out as well.
    uint64_t want = static_cast<uint64_t>(max) + skip + 2;
    int n = backtrace(all, static_cast<int>(want < kLimit ? want : kLimit));
    uint32_t first = skip + 2;
    uint32_t count = 0;
    for (uint32_t i = first; i < static_cast<uint32_t>(n < 0 ? 0 : n) && count < max; ++i) frames[count++] = all[i];
    return count;
}

void FormatRawFrame(void* address, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
}

__attribute__((noinline)) uint32_t CaptureStack(void** frames, uint32_t max, uint32_t skip) {
    StackCaptureFunction capture = g_capture.load();
    // An installed capture is asked to leave out one frame more: this one.
    uint32_t count = capture ? capture(frames, max, skip + 1) : CaptureRawStack(frames, max, skip);
    // Work after the call keeps this frame on the stack (no tail call), so
    // the frames left out are always the same.
    asm volatile("" ::: "memory");
    return count;
}

void SymbolizeFrame(void* address, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = '\0';
    StackSymbolizeFunction symbolize = g_symbolize.load();
    if (symbolize) {
        symbolize(address, buffer, size);
        buffer[size - 1] = '\0';
    } else {
        FormatRawFrame(address, buffer, size);
    }
}

}  // namespace Kobrinth::Debug
