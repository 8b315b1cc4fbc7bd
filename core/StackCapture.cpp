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
    constexpr int kLimit = 64;
    void* all[kLimit];
    int n = backtrace(all, kLimit);
    // Our return address marks the direct caller's frame, whatever frames an
    // instrumented backtrace adds in front of it.
    void* mine = __builtin_extract_return_addr(__builtin_return_address(0));
    int callerAt = 1;
    for (int i = 0; i < n; ++i)
        if (all[i] == mine) {
            callerAt = i;
            break;
        }
    uint64_t first = static_cast<uint64_t>(callerAt) + 1 + skip;
    uint32_t count = 0;
    for (uint64_t i = first; i < static_cast<uint64_t>(n < 0 ? 0 : n) && count < max; ++i) frames[count++] = all[i];
    return count;
}

void FormatRawFrame(void* address, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "0x%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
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
