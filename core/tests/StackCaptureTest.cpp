// Stack capture: raw frame addresses by default, the installed crawl when
// the crash reporter sets one.

#include "core/StackCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace Kobrinth::Debug;

namespace {

// True when a return address lies inside the (small) function.
template <typename F>
bool Inside(void* address, F* function) {
    // The cast of a function pointer to an integer yields the entry address of its code, which the
    // frame addresses are measured against.
    auto a = reinterpret_cast<uintptr_t>(address);
    auto f = reinterpret_cast<uintptr_t>(function);
    // A return address points past a call instruction, so it can't equal the entry point, hence
    // the strict lower bound. The real code size isn't known here; 4096 bytes is a generous window
    // that could also reach into a neighbouring function.
    return a > f && a < f + 4096;
}

__attribute__((noinline)) uint32_t CaptureHere(void** frames, uint32_t max, uint32_t skip) {
    // The result is held in a local and the empty asm follows the call, so the compiler can't turn
    // the call into a tail jump. Such a jump would drop this function's frame from the stack, and
    // the frame positions tested below would shift.
    uint32_t n = CaptureStack(frames, max, skip);
    asm volatile("" ::: "memory");
    return n;
}

__attribute__((noinline)) uint32_t CaptureFromOuter(void** frames, uint32_t max, uint32_t skip) {
    uint32_t n = CaptureHere(frames, max, skip);
    asm volatile("" ::: "memory");
    return n;
}

TEST(StackCaptureTest, RawFramesStartAtTheCallerAndSkipOnRequest) {
    // The crawl is a process-wide setting, so an empty one is installed first to get the built-in
    // capture whatever ran before.
    SetStackCrawl({});
    void* frames[kMaxStackFrames] = {};
    uint32_t n = CaptureFromOuter(frames, kMaxStackFrames, 0);
    ASSERT_GE(n, 2u);
    EXPECT_LE(n, kMaxStackFrames);
    EXPECT_TRUE(Inside(frames[0], &CaptureHere));
    EXPECT_TRUE(Inside(frames[1], &CaptureFromOuter));
    void* skipped[kMaxStackFrames] = {};
    // Skipping one frame drops CaptureHere, so what was frames[1] above becomes the first entry.
    ASSERT_GE(CaptureFromOuter(skipped, kMaxStackFrames, 1), 1u);
    EXPECT_TRUE(Inside(skipped[0], &CaptureFromOuter));
    // With no capacity nothing may be stored and the count is 0; with capacity 1 the deeper stack
    // is cut to one frame.
    EXPECT_EQ(CaptureStack(frames, 0, 0), 0u);
    EXPECT_EQ(CaptureFromOuter(frames, 1, 0), 1u);

    char text[64];
    SymbolizeFrame(reinterpret_cast<void*>(uintptr_t{0x1234abcd}), text, sizeof text);
    // The address is padded to 16 hex digits, so the text is 18 characters whatever the value.
    EXPECT_STREQ(text, "0x000000001234abcd");
}

uint32_t g_askedSkip = 0;
uint32_t FakeCapture(void** frames, uint32_t max, uint32_t skip) {
    g_askedSkip = skip;
    // Yields 0x100, 0x101 and 0x102, bounded by max, so the second frame is later named
    // "frame-101".
    for (uint32_t i = 0; i < max && i < 3; ++i) frames[i] = reinterpret_cast<void*>(uintptr_t{0x100} + i);
    return max < 3 ? max : 3;
}
void FakeSymbolize(void* address, char* buffer, size_t size) {
    std::snprintf(buffer, size, "frame-%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
}

TEST(StackCaptureTest, AnInstalledCrawlCapturesAndNamesTheFrames) {
    SetStackCrawl({&FakeCapture, &FakeSymbolize});
    void* frames[kMaxStackFrames] = {};
    EXPECT_EQ(CaptureStack(frames, kMaxStackFrames, 2), 3u);
    EXPECT_EQ(g_askedSkip, 3u);  // CaptureStack's own frame is one more
    char text[32];
    SymbolizeFrame(frames[1], text, sizeof text);
    EXPECT_STREQ(text, "frame-101");
    // Only a symboliser: the core's capture with the installed names.
    SetStackCrawl({nullptr, &FakeSymbolize});
    EXPECT_GE(CaptureStack(frames, kMaxStackFrames, 0), 1u);
    SetStackCrawl({});
    SymbolizeFrame(frames[0], text, sizeof text);
    // rfind with start position 0 can match only at the beginning, so this tests for the prefix
    // "0x": with the crawl removed, the raw address form is back.
    EXPECT_EQ(std::string(text).rfind("0x", 0), 0u);
}

}  // namespace
