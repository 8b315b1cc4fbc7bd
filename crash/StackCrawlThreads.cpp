// Thread dumps and frame captures of the stack crawl (see StackCrawl.h),
// with the small tools beside them.
// Not for a crashed process. Its one rule: while other threads are held
// still (a held thread may own the allocator's or any other lock), only
// their return addresses are copied into fixed storage; naming them, which
// allocates and locks, waits until they run again.
#include "crash/StackCrawl.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>

#include <mutex>
#include <string>

#include "core/Thread.h"
#include "crash/CrashCapture.h"
#include "crash/Registers.h"
#include "platform/RawSystem.h"
#include "platform/ThreadSuspension.h"

namespace System_StackCrawl {

namespace {

constexpr uint32_t kMaxCaptured = 256;
namespace Raw = Kobrinth::Platform::Raw;

void ThreadNameForSuspension(char* buffer, size_t size) {
  buffer[0] = 0;
  if (const Kobrinth::Thread::ThreadRecord* record = Kobrinth::Thread::GetCurrent())
    snprintf(buffer, size, "%s", record->Name());
}

// Follows the frame-pointer chain from (fp), after `first` when that is set.
uint32_t WalkChain(uintptr_t fp, uintptr_t first, uintptr_t* frames, uint32_t capacity) {
  uint32_t count = 0;
  if (first && count < capacity) frames[count++] = first;
  while (count < capacity) {
    uintptr_t words[2];
    if (fp == 0 || fp % sizeof(uintptr_t) || !Raw::SafeRead(fp, words, sizeof words) || words[1] == 0) break;
    frames[count++] = words[1];
    if (words[0] <= fp) break;  // a chain only goes up the stack
    fp = words[0];
  }
  return count;
}

// Holds every thread but the caller still; false when none was held.
bool HoldOthers() {
  if (!Kobrinth::Platform::InstallThreadSuspension(&ThreadNameForSuspension)) return false;
  const pid_t self = static_cast<pid_t>(Raw::GetTid());
  return Kobrinth::Platform::SuspendThreadsExcept(&self, 1, 500) > 0;
}

TrapFrame g_trapFrame;

}  // namespace

__attribute__((noinline)) uint32_t CaptureFrames(pid_t thread, uintptr_t* frames, uint32_t capacity) {
  if (!frames || capacity == 0) return 0;
  if (capacity > kMaxCaptured) capacity = kMaxCaptured;
  if (thread == 0 || thread == static_cast<pid_t>(Raw::GetTid()))
    return WalkChain(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), 0, frames, capacity);
  const Kobrinth::Platform::SuspendedThread* slot = Kobrinth::Platform::FindSuspendedThread(thread);
  if (!slot || !slot->hasContext) return 0;
  Bootstrapper::CrashCapture::FrameRecord first;
  if (!Bootstrapper::CrashRegisters::ContextFrame(&slot->context, &first)) return 0;
  return WalkChain(first.fp, first.pc, frames, capacity);
}

__attribute__((noinline)) uint32_t CaptureThreadFrames(pid_t thread, uintptr_t* frames, uint32_t capacity) {
  if (thread == 0 || thread == static_cast<pid_t>(Raw::GetTid())) {
    // From the caller of this function on, as CaptureFrames does for its own caller.
    uintptr_t all[kMaxCaptured + 1];
    const uint32_t limit = capacity < kMaxCaptured ? capacity + 1 : kMaxCaptured + 1;
    const uint32_t count = CaptureFrames(0, all, limit);
    const uint32_t kept = count > 0 ? count - 1 : 0;
    if (frames) memcpy(frames, all + 1, kept * sizeof(uintptr_t));
    return frames ? kept : 0;
  }
  const bool held = Kobrinth::Platform::FindSuspendedThread(thread) == nullptr && HoldOthers();
  const uint32_t count = CaptureFrames(thread, frames, capacity);
  if (held) Kobrinth::Platform::ResumeSuspendedThreads();
  return count;
}

__attribute__((noinline)) uint32_t CaptureThread(pid_t thread, uintptr_t* frames, uint32_t capacity) {
  if (thread == 0 || thread == static_cast<pid_t>(Raw::GetTid())) {
    uintptr_t all[51];
    const uint32_t count = CaptureFrames(0, all, (capacity < 50 ? capacity : 50) + 1);
    const uint32_t kept = count > 0 ? count - 1 : 0;
    if (frames) memcpy(frames, all + 1, kept * sizeof(uintptr_t));
    return frames ? kept : 0;
  }
  return CaptureThreadFrames(thread, frames, capacity < 50 ? capacity : 50);
}

void WriteThreadStack(std::string& out, int index, pid_t thread, bool current, const uintptr_t* frames,
                      uint32_t count) {
  out += FormatLong("Thread %d %s\n", index,
                    FormatShort("0x%08x%s", static_cast<unsigned>(thread), current ? " (Current)" : "").c_str());
  for (uint32_t i = 0; i < count; ++i) {
    char name[1024];
    uint32_t offset = 0;
    SymbolizeAddress(frames[i], name, sizeof name, &offset, nullptr, 0, nullptr);
    if (name[0])
      out += FormatLong("%3d 0x%08llx %s+%u\n", static_cast<int>(i), static_cast<unsigned long long>(frames[i]), name,
                        offset);
    else
      out += FormatLong("%3d 0x%08llx\n", static_cast<int>(i), static_cast<unsigned long long>(frames[i]));
  }
  out += "\n\n\n";
}

__attribute__((noinline)) std::string DumpThreads(uint32_t flags, uint32_t maxFrames, uint32_t skipFrames) {
  const pid_t self = static_cast<pid_t>(Raw::GetTid());
  static std::mutex dumpMutex;  // one dump at a time: the frame store below is shared
  std::lock_guard<std::mutex> dumpLock(dumpMutex);
  static pid_t threads[Kobrinth::Platform::kMaxSuspendedThreads];
  static uintptr_t frames[Kobrinth::Platform::kMaxSuspendedThreads][kMaxCaptured];
  static uint32_t counts[Kobrinth::Platform::kMaxSuspendedThreads];
  size_t threadCount = 1;
  threads[0] = self;
  bool held = false;
  if (flags & kDumpAllThreads) {
    threadCount = Raw::ListThreads(threads, Kobrinth::Platform::kMaxSuspendedThreads);
    if (threadCount == 0) return std::string();
    held = threadCount > 1 && HoldOthers();
  }
  // The return addresses are taken while the others are held; they are
  // named after they run again (naming allocates and locks).
  for (size_t t = 0; t < threadCount; ++t) {
    if (threads[t] == self) {
      uintptr_t own[kMaxCaptured];
      const uint32_t n = CaptureFrames(0, own, kMaxCaptured);
      const uint32_t skip = skipFrames < n ? skipFrames : n;
      counts[t] = n - skip;
      memcpy(frames[t], own + skip, counts[t] * sizeof(uintptr_t));
    } else {
      counts[t] = CaptureFrames(threads[t], frames[t], kMaxCaptured);
    }
    if (maxFrames && counts[t] > maxFrames) counts[t] = maxFrames;
  }
  if (held) Kobrinth::Platform::ResumeSuspendedThreads();
  std::string out;
  for (size_t t = 0; t < threadCount; ++t)
    WriteThreadStack(out, static_cast<int>(t), threads[t], threads[t] == self, frames[t], counts[t]);
  return out;
}

void IndentLine(std::string& report, int blanks, const char* line) {
  if (blanks > 0) report.append(static_cast<size_t>(blanks), ' ');
  if (line) report += line;
  report += '\n';
}

__attribute__((noinline)) void TrapWithFrame() {
  g_trapFrame.returnAddress = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // This frame holds the caller's frame pointer, then the return address;
  // the caller's stack pointer is just above them.
  const uintptr_t* own = static_cast<const uintptr_t*>(__builtin_frame_address(0));
  g_trapFrame.framePointer = own[0];
  g_trapFrame.stackPointer = reinterpret_cast<uintptr_t>(own) + 2 * sizeof(uintptr_t);
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3" ::: "memory");
#else
  raise(SIGTRAP);
#endif
}

TrapFrame LastTrapFrame() { return g_trapFrame; }

bool CanReadWord(uintptr_t address) {
  uint32_t word = 0;
  return Raw::SafeRead(address, &word, sizeof word);
}

std::string ReplaceText(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  size_t at = 0;
  for (size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size())
    out.append(text, at, found - at).append(to);
  return out.append(text, at, std::string::npos);
}

namespace {

// The text of `format` with `args`, cut to fit a buffer of N bytes.
template <size_t N>
std::string FormatInto(const char* format, va_list args) {
  char text[N];
  vsnprintf(text, sizeof text, format, args);
  return text;
}

}  // namespace

std::string FormatShort(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatInto<64>(format, args);
  va_end(args);
  return text;
}

std::string FormatLong(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatInto<1088>(format, args);
  va_end(args);
  return text;
}

}  // namespace System_StackCrawl
