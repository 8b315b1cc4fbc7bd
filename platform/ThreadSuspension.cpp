/*
 * Stops other threads by sending each a signal whose handler parks it on a futex until the
 * release. InstallThreadSuspension must come first. SuspendThreadsExcept then fills g_slots,
 * publishes their number in g_slotCount and sends the signals; each handler finds its slot by
 * thread id, fills it and acknowledges. ResumeSuspendedThreads opens the futex and empties the
 * list, and g_active admits one suspension at a time.
 */
#include "platform/ThreadSuspension.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <atomic>

#include "platform/RawSystem.h"

namespace Kobrinth::Platform {
namespace {

// Fixed storage, because a stopped thread may hold the heap's lock and an allocation could then
// wait forever.
SuspendedThread g_slots[kMaxSuspendedThreads];
std::atomic<size_t> g_slotCount{0};
std::atomic<bool> g_active{false};
volatile int32_t g_released = 1;
std::atomic<int> g_signal{0};
std::atomic<ThreadNameFunction> g_nameFunction{nullptr};

void AppendNumber(char* out, size_t size, size_t& at, unsigned long value) {
  char digits[24];
  size_t n = 0;
  // Digits come out lowest first, so 120 is stored as 0, 2, 1 and copied back in reverse; the do
  // loop makes 0 print as "0".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < sizeof digits);
  while (n && at + 1 < size) out[at++] = digits[--n];
  out[at] = 0;
}

void AppendText(char* out, size_t size, size_t& at, const char* text) {
  while (*text && at + 1 < size) out[at++] = *text++;
  out[at] = 0;
}

void SuspensionHandler(int, siginfo_t*, void* context) {
  // The interrupted code may be about to read errno, which the calls below can change.
  const int savedErrno = errno;
  const pid_t self = Raw::GetTid();
  const size_t count = g_slotCount.load(std::memory_order_acquire);
  SuspendedThread* slot = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (g_slots[i].tid == self) {
      slot = &g_slots[i];
      break;
    }
  }
  // A signal that arrives after the release finds no slot or g_released at 1, and the thread goes
  // on without parking.
  if (slot && g_released == 0) {
    if (context) {
      memcpy(&slot->context, context, sizeof(ucontext_t));
      slot->hasContext = true;
    }
    slot->name[0] = 0;
    if (ThreadNameFunction name = g_nameFunction.load()) name(slot->name, sizeof slot->name);
    if (!slot->name[0]) KernelThreadName(self, slot->name, sizeof slot->name);
    // Pairs with the acquire load in SuspendThreadsExcept: whoever sees 1 also sees the finished
    // context and name.
    __atomic_store_n(&slot->acknowledged, 1, __ATOMIC_RELEASE);
    Raw::FutexWakeAll(&slot->acknowledged);
    while (__atomic_load_n(&g_released, __ATOMIC_ACQUIRE) == 0) Raw::FutexWait(&g_released, 0, 0);
  }
  errno = savedErrno;
}

}  // namespace

bool InstallThreadSuspension(ThreadNameFunction nameFunction) {
  g_nameFunction.store(nameFunction);
  if (g_signal.load() != 0) return true;
  // SIGRTMIN is a run-time value, since the C library keeps some real-time signals for itself;
  // hence the range check.
  const int signal = SIGRTMIN + 7;
  if (signal > SIGRTMAX) return false;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = SuspensionHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  // With the blockable signals masked, a parked thread runs no other handler on top of this one.
  sigfillset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0) return false;
  g_signal.store(signal);
  return true;
}

int ThreadSuspensionSignal() { return g_signal.load(); }

// The caller should list its own thread in keep, or it signals itself too and can park with nobody
// left to release it.
size_t SuspendThreadsExcept(const pid_t* keep, size_t keepCount, uint32_t waitMilliseconds) {
  const int signal = g_signal.load();
  if (signal == 0) return 0;
  bool expected = false;
  if (!g_active.compare_exchange_strong(expected, true)) return 0;
  // Must be 0 before the first signal goes out, or a quick handler would return without filling
  // its slot.
  __atomic_store_n(&g_released, 0, __ATOMIC_RELEASE);
  pid_t tids[kMaxSuspendedThreads];
  const size_t found = Raw::ListThreads(tids, kMaxSuspendedThreads);
  size_t count = 0;
  for (size_t i = 0; i < found; ++i) {
    bool kept = false;
    for (size_t k = 0; k < keepCount; ++k) kept = kept || keep[k] == tids[i];
    if (kept) continue;
    SuspendedThread& slot = g_slots[count++];
    slot.tid = tids[i];
    slot.acknowledged = 0;
    slot.hasContext = false;
    slot.name[0] = 0;
  }
  // Published after the slots are written and before any signal, so that a handler finds its entry
  // complete.
  g_slotCount.store(count, std::memory_order_release);
  for (size_t i = 0; i < count; ++i) Raw::SendToThread(g_slots[i].tid, signal);
  // One deadline serves all threads: ten silent ones with a wait of 100 ms cost about 100 ms
  // together, not a second.
  const uint64_t deadline = Raw::MonotonicNanoseconds() + uint64_t(waitMilliseconds) * 1000000ull;
  for (size_t i = 0; i < count; ++i) {
    while (__atomic_load_n(&g_slots[i].acknowledged, __ATOMIC_ACQUIRE) == 0) {
      const uint64_t now = Raw::MonotonicNanoseconds();
      if (now >= deadline) break;
      Raw::FutexWait(&g_slots[i].acknowledged, 0, 1);
    }
    // A thread that did not answer still gets a name, read from outside by its id.
    if (!g_slots[i].acknowledged) KernelThreadName(g_slots[i].tid, g_slots[i].name, sizeof g_slots[i].name);
  }
  return count;
}

void ResumeSuspendedThreads() {
  if (!g_active.load()) return;
  __atomic_store_n(&g_released, 1, __ATOMIC_RELEASE);
  Raw::FutexWakeAll(&g_released);
  g_slotCount.store(0, std::memory_order_release);
  // Cleared last: a new suspension starting earlier could have its slot count wiped by the store
  // above.
  g_active.store(false);
}

const SuspendedThread* FindSuspendedThread(pid_t tid) {
  const size_t count = g_slotCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    // The pointer leads into g_slots, whose entries the next suspension overwrites.
    if (g_slots[i].tid == tid) return &g_slots[i];
  }
  return nullptr;
}

const SuspendedThread* SuspendedThreads(size_t* count) {
  *count = g_slotCount.load(std::memory_order_acquire);
  return g_slots;
}

void KernelThreadName(pid_t tid, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  char path[64];
  size_t at = 0;
  AppendText(path, sizeof path, at, "/proc/self/task/");
  AppendNumber(path, sizeof path, at, static_cast<unsigned long>(tid));
  AppendText(path, sizeof path, at, "/comm");
  const long n = Raw::ReadSmallFile(path, buffer, size);
  if (n <= 0) {
    buffer[0] = 0;
    return;
  }
  // The kernel ends comm with a newline, which would otherwise stay in the name.
  for (long i = 0; i < n; ++i) {
    if (buffer[i] == '\n') buffer[i] = 0;
  }
}

}  // namespace Kobrinth::Platform
