#pragma once
// Holding the other threads of this process still while a fatal event is
// reported. Each thread is sent a reserved real-time signal; its handler
// copies the thread's interrupted registers and name into a fixed slot,
// acknowledges, and waits until the threads are released. Suspending and
// releasing are async-signal-safe (raw system calls, fixed slots); a thread
// that blocks the signal or does not answer within the wait stays listed,
// without registers.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

namespace Kobrinth::Platform {

inline constexpr size_t kMaxSuspendedThreads = 256;
inline constexpr size_t kThreadNameSize = 64;

struct SuspendedThread {
  pid_t tid = 0;
  volatile int32_t acknowledged = 0;  // the handler has filled the slot
  bool hasContext = false;
  ucontext_t context;
  char name[kThreadNameSize] = {};
};

// Fills the calling thread's name (async-signal-safe); "" leaves it to the
// kernel's name of the thread.
using ThreadNameFunction = void (*)(char* buffer, size_t size);

// Installs the handler of the reserved signal (once; later calls only
// replace the name function). False when the signal cannot be had.
bool InstallThreadSuspension(ThreadNameFunction nameFunction);
// The reserved signal (0 before installation).
int ThreadSuspensionSignal();

// Suspends every thread of the process except the listed ones, waiting at
// most `waitMilliseconds` for their answers; the number of threads sent the
// signal. A second call before ResumeSuspendedThreads does nothing and
// answers 0.
size_t SuspendThreadsExcept(const pid_t* keep, size_t keepCount, uint32_t waitMilliseconds);
// Lets the suspended threads run again and empties the slots.
void ResumeSuspendedThreads();
// The slot of a suspended thread, or null.
const SuspendedThread* FindSuspendedThread(pid_t tid);
// The slots in use (count in *count).
const SuspendedThread* SuspendedThreads(size_t* count);

// The kernel's name of a thread of this process (/proc/self/task/<tid>/comm,
// at most 15 characters), "" when unknown. Async-signal-safe.
void KernelThreadName(pid_t tid, char* buffer, size_t size);

}  // namespace Kobrinth::Platform
