// The text of a crash report: frame lines, module lines, register lines,
// a thread's stack with its modules, every thread's stack, every module.
// Runs on the fatal path. Rules kept here: no allocation, no loader, no
// locks; each line is formatted by FormatBounded into a fixed buffer on the
// stack and handed to the caller's writer.
#include <string.h>
#include <ucontext.h>

#include "crash/CaptureInternal.h"
#include "crash/CrashCapture.h"
#include "crash/CrashText.h"
#include "crash/Registers.h"
#include "platform/RawSystem.h"
#include "platform/ThreadSuspension.h"

namespace Bootstrapper::CrashCapture {

namespace Raw = Kobrinth::Platform::Raw;
using CrashText::CopyText;
using namespace Internal;

// Builds the report's text and hands it piece by piece to a TextWriter. For a stack,
// WriteStackOfThread captures at most 50 frames and WriteThreadStack names each pc through
// SymbolInfo, formats it, and collects the images met so that EnumerateModules can list just
// those. FormatFrame and FormatModule only fill a buffer and add no newline; the writing functions
// emit it separately, so even a line cut short by its buffer still ends.
size_t FormatFrame(char* buffer, size_t size, uintptr_t address, uint32_t ordinal, const struct SymbolInfo& info) {
  if (!buffer || size == 0) return 0;
  size_t at = FormatBounded(buffer, size, "%3u 0x%08lX", ordinal, static_cast<unsigned long>(address));
  const size_t moduleLength = strlen(info.module);
  if (moduleLength) at += FormatBounded(buffer + at, size - at, " \"%s\"", info.module);
  // Pads the module column so that symbols line up: a 9-character name gets 27 spaces. From 36
  // characters on there is no padding, and the space before the symbol still parts the two.
  if (moduleLength < 36) at += FormatBounded(buffer + at, size - at, "%*s", static_cast<int>(36 - moduleLength), " ");
  if (info.symbol[0]) {
    at += FormatBounded(buffer + at, size - at, " %s", info.symbol);
    if (info.offset) at += FormatBounded(buffer + at, size - at, " + %lu", static_cast<unsigned long>(info.offset));
  }
  return at;
}

size_t FormatModule(char* buffer, size_t size, const ModuleRecord& module) {
  if (!buffer || size == 0) return 0;
  // The end address is inclusive: an image at 0x1000 with a textSize of 0x200 prints as 0x00001000
  // - 0x000011FF.
  size_t at = FormatBounded(buffer, size, "0x%08lX - 0x%08lX", static_cast<unsigned long>(module.loadAddress),
                            static_cast<unsigned long>(module.loadAddress + module.textSize - 1));
  at += FormatBounded(buffer + at, size - at, " \"%s\"", module.name);
  const size_t nameLength = strlen(module.name);
  if (nameLength < 36) at += FormatBounded(buffer + at, size - at, "%*s", static_cast<int>(36 - nameLength), " ");
  at += FormatBounded(buffer + at, size - at, " (%s)", module.version);
  // Signed on purpose, since a version longer than 11 characters makes the pad negative and must
  // skip the padding; "1.2.3" gets 6 spaces.
  const int pad = 11 - static_cast<int>(strlen(module.version));
  if (pad > 0) at += FormatBounded(buffer + at, size - at, "%*s", pad, " ");
  const uint8_t* u = module.uuid;
  at += FormatBounded(buffer + at, size - at, " <%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X>",
                      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                      u[15]);
  at += FormatBounded(buffer + at, size - at, " \"%s\"", module.path);
  return at;
}

void FormatRegisters(ThreadId thread, TextWriter writer) {
  if (thread == 0) return;
  ucontext_t own;
  // A recorded context wins, even for the calling thread, because it holds the registers at the
  // signal. Only without one does the caller get its registers as they are here; another thread
  // without a context writes nothing.
  const ucontext_t* context = static_cast<const ucontext_t*>(ThreadContext(thread));
  if (!context && thread == static_cast<ThreadId>(Raw::GetTid())) {
    if (getcontext(&own) != 0) return;
    context = &own;
  }
  if (!context) return;
  CrashRegisters::WriteRegisterLines(context, writer);
}

void WriteThreadStack(ThreadId thread, const FrameRecord* frames, uint32_t count, TextWriter writer, bool withModules) {
  char line[512];
  char name[128];
  ThreadName(thread, name, sizeof name);
  if (name[0])
    FormatBounded(line, sizeof line, "Thread 0x%08X \"%s\"\n", thread, name);
  else
    FormatBounded(line, sizeof line, "Thread 0x%08X\n", thread);
  Emit(writer, line);
  uint32_t previous = 0;
  uint32_t images[kMaxModules];
  uint32_t imageCount = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t ordinal = frames[i].ordinal;
    // A gap in the ordinals shows frames dropped by CaptureThreadStack. For 60 frames and a
    // capacity of 50 it keeps 0 to 12 and 23 to 59, so at ordinal 23 the base is 13 and 10 skipped
    // frames are reported.
    const uint32_t base = i == 0 ? 0 : previous + 1;
    if (ordinal > base) {
      FormatBounded(line, sizeof line, "...<skipped %d frames>...\n", static_cast<int>(ordinal - base));
      Emit(writer, line);
    }
    previous = ordinal;
    struct SymbolInfo info;
    SymbolInfo(frames[i].pc, &info);
    FormatFrame(line, sizeof line, frames[i].pc, ordinal, info);
    Emit(writer, line);
    Emit(writer, "\n");
    // The name is tested, not the index: SymbolInfo zeroes its result for an unknown address, and
    // 0 is also the index of a real image.
    if (info.module[0]) {
      bool seen = false;
      for (uint32_t k = 0; k < imageCount && !seen; ++k) seen = images[k] == info.imageIndex;
      if (!seen && imageCount < kMaxModules) images[imageCount++] = info.imageIndex;
    }
  }
  if (withModules) {
    Emit(writer, "\nModules\n");
    struct Context {
      TextWriter writer;
    } context{writer};
    // The callback captures nothing, so the writer travels through the context pointer. Modules
    // come out in load order, each once. With no image collected, the non-null array and count 0
    // select none, leaving the heading alone.
    EnumerateModules(
        [](void* c, const ModuleRecord& module) {
          char text[512];
          FormatModule(text, sizeof text, module);
          Emit(static_cast<Context*>(c)->writer, text);
          Emit(static_cast<Context*>(c)->writer, "\n");
        },
        &context, images, imageCount);
  }
}

__attribute__((noinline)) void WriteStackOfThread(ThreadId thread, TextWriter writer, uint32_t skip, bool withModules) {
  if (thread == 0) return;
  FrameRecord frames[50];
  // Drops this function's own frame, as CaptureThreadStack drops its own, so the caller's frame
  // comes first. This needs noinline: were the function inlined, the extra skip would remove a
  // caller's frame. Another thread's walk starts at its recorded registers and needs no such step.
  if (thread == static_cast<ThreadId>(Raw::GetTid())) ++skip;
  const uint32_t count = CaptureThreadStack(thread, skip, frames, 50);
  WriteThreadStack(thread, frames, count, writer, withModules);
}

void WriteAllThreadStacks(TextWriter writer, ThreadId leaveOut) {
  pid_t tids[Kobrinth::Platform::kMaxSuspendedThreads];
  const size_t count = Raw::ListThreads(tids, Kobrinth::Platform::kMaxSuspendedThreads);
  // A flag rather than i > 0, because the thread left out may be the first listed, and the
  // separator belongs only between stacks written.
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<ThreadId>(tids[i]) == leaveOut) continue;
    if (!first) Emit(writer, "\n\n");
    first = false;
    WriteStackOfThread(static_cast<ThreadId>(tids[i]), writer, 0, false);
  }
}

// Null indices select every module, unlike an empty array. Passing the address of the parameter
// works because EnumerateModules makes all its calls before it returns.
void WriteAllModules(TextWriter writer) {
  EnumerateModules(
      [](void* c, const ModuleRecord& module) {
        char text[512];
        FormatModule(text, sizeof text, module);
        Emit(*static_cast<TextWriter*>(c), text);
        Emit(*static_cast<TextWriter*>(c), "\n");
      },
      &writer, nullptr, 0);
}

}  // namespace Bootstrapper::CrashCapture
