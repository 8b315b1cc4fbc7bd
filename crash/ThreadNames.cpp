// The registers and names of the threads while an event is handled (the
// thread that handed it over, the held ones), thread names, process names.
// Runs on the fatal path. Rules kept here: no allocation, no loader, no
// locks; the registers are copied into fixed storage, files are read with
// direct system calls (platform/RawSystem.h).
#include <pthread.h>
#include <string.h>
#include <sys/types.h>
#include <ucontext.h>

#include <atomic>

#include "core/Thread.h"
#include "crash/CaptureInternal.h"
#include "crash/CrashCapture.h"
#include "crash/CrashText.h"
#include "platform/RawSystem.h"
#include "platform/ThreadSuspension.h"

namespace Bootstrapper::CrashCapture {

namespace Raw = Kobrinth::Platform::Raw;
using CrashText::CopyText;
using namespace Internal;

namespace {

// The thread that handed the event over, with its registers and name.
std::atomic<ThreadId> g_eventThread{0};
ucontext_t g_eventContext;
char g_eventThreadName[64];

}  // namespace

void SetEventThreadContext(ThreadId thread, const void* ucontext, const char* name) {
  if (ucontext) memcpy(&g_eventContext, ucontext, sizeof g_eventContext);
  CopyText(g_eventThreadName, sizeof g_eventThreadName, name ? name : "");
  g_eventThread.store(ucontext ? thread : 0, std::memory_order_release);
}

const void* ThreadContext(ThreadId thread) {
  if (thread == 0) return nullptr;
  if (g_eventThread.load(std::memory_order_acquire) == thread) return &g_eventContext;
  const Kobrinth::Platform::SuspendedThread* slot = Kobrinth::Platform::FindSuspendedThread(static_cast<pid_t>(thread));
  return slot && slot->hasContext ? &slot->context : nullptr;
}

void SetThreadName(const char* name) {
  char shortName[16];
  CopyText(shortName, sizeof shortName, name);
  pthread_setname_np(pthread_self(), shortName);
}

void ThreadName(ThreadId thread, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (thread == 0) return;
  if (thread == static_cast<ThreadId>(Raw::GetTid())) {
    if (const Kobrinth::Thread::ThreadRecord* record = Kobrinth::Thread::GetCurrent())
      CopyText(buffer, size, record->Name());
  } else if (g_eventThread.load(std::memory_order_acquire) == thread) {
    CopyText(buffer, size, g_eventThreadName);
  } else if (const Kobrinth::Platform::SuspendedThread* slot =
                 Kobrinth::Platform::FindSuspendedThread(static_cast<pid_t>(thread))) {
    CopyText(buffer, size, slot->name);
  }
  if (!buffer[0]) Kobrinth::Platform::KernelThreadName(static_cast<pid_t>(thread), buffer, size);
}

void ProcessNameForPid(pid_t pid, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  char path[64];
  char target[4096];
  FormatBounded(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  if (Raw::ReadLink(path, target, sizeof target) > 0) {
    const char* name = LastComponent(target);
    // A program in a bundle: X.app/Contents/MacOS/<file> is named by its file.
    CopyText(buffer, size, name);
  }
  if (!buffer[0]) {
    FormatBounded(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    if (Raw::ReadSmallFile(path, buffer, size) > 0) {
      for (char* c = buffer; *c; ++c)
        if (*c == '\n') *c = 0;
    } else {
      buffer[0] = 0;
    }
  }
}

}  // namespace Bootstrapper::CrashCapture
