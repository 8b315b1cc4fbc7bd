// Crash capture: signal handlers, the exception threads, the guard, thread
// suspension, the hang check and the terminate handler. What a handler
// reaches runs in a crashed process and keeps the rules at the top of
// CrashCapture.h; the set-up (Install and the preference it reads) and
// Heartbeat's refresh of the module list run outside any crash and may
// allocate and call the loader.
#include "crash/CrashCapture.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <exception>
#include <string>
#include <typeinfo>

#include "core/Thread.h"
#include "crash/CrashText.h"
#include "platform/PropertyList.h"
#include "platform/RawSystem.h"
#include "platform/ThreadSuspension.h"

namespace Bootstrapper::CrashCapture {
namespace {

namespace Raw = Kobrinth::Platform::Raw;

// The signals handled, in the order they are installed: faults first, then
// the ones other processes send.
constexpr int kHandledSignals[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGINT, SIGQUIT, SIGABRT, SIGTERM};
constexpr int kAsynchronousSignals[] = {SIGINT, SIGQUIT, SIGABRT, SIGTERM};
constexpr size_t kReserveSize = 16u * 1024u * 1024u;
constexpr uint32_t kHandlerStackSize = 0x800000;
constexpr uint32_t kSuspendWaitMilliseconds = 200;
constexpr size_t kMaxHandlerThreads = 32;

enum Action : int32_t { kActionResume = 0, kActionRaise = 1, kActionReturn = 2 };
enum Kind : int32_t { kKindSignal = 1, kKindTerminate = 2 };

std::atomic<ReportCallback> g_callback{nullptr};
std::atomic<void*> g_reserve{nullptr};
std::atomic<bool> g_guard{false};
std::atomic<bool> g_installed{false};
std::atomic<ThreadId> g_mainThread{0};
std::atomic<ThreadId> g_exceptionThread{0};
ThreadId g_handlerThreads[kMaxHandlerThreads];
std::atomic<uint32_t> g_handlerThreadCount{0};
std::atomic<uint64_t> g_lastHeartbeat{0};
std::atomic<bool> g_mainThreadWaiting{false};
std::atomic<uint64_t> g_installedAt{0};
std::atomic<uint64_t> g_hangLimitNanoseconds{1000000000ull};
std::atomic<uint32_t> g_watchdogLimitMilliseconds{30000};
std::atomic<uintptr_t> g_abortStart{0};
std::atomic<size_t> g_abortSize{0};

volatile int32_t g_watchdogArmed = 0;
volatile int32_t g_watchdogReady = 0;
std::atomic<uint64_t> g_watchdogDeadline{0};
volatile int32_t g_never = 0;

// The event handed to "Exception Handler" (one at a time: the guard).
struct Handoff {
  volatile int32_t request = 0;  // raised once per handed event
  volatile int32_t done = 0;
  int32_t kind = 0;
  int32_t signal = 0;
  siginfo_t info;
  ucontext_t context;
  ThreadId thread = 0;
  char threadName[64] = {};
  char name[1024] = {};
  char description[1024] = {};
  int32_t action = kActionResume;
};
Handoff g_handoff;

using CrashText::CopyText;

void AppendText(char* buffer, size_t size, const char* text) {
  const size_t length = strlen(buffer);
  if (length < size) CopyText(buffer + length, size - length, text);
}

void WriteError(const char* text) { Raw::WriteAll(2, text, strlen(text)); }

ThreadId Self() { return static_cast<ThreadId>(Raw::GetTid()); }

bool IsHandlerThread(ThreadId thread) {
  const uint32_t count = g_handlerThreadCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count && i < kMaxHandlerThreads; ++i) {
    if (g_handlerThreads[i] == thread) return true;
  }
  return false;
}

void AddHandlerThread(ThreadId thread) {
  const uint32_t index = g_handlerThreadCount.fetch_add(1);
  if (index < kMaxHandlerThreads)
    g_handlerThreads[index] = thread;
  else
    g_handlerThreadCount.store(kMaxHandlerThreads);
}

void OwnThreadName(char* buffer, size_t size) {
  buffer[0] = 0;
  if (const Kobrinth::Thread::ThreadRecord* record = Kobrinth::Thread::GetCurrent())
    CopyText(buffer, size, record->Name());
}

bool MainThreadHung() {
  if (g_mainThreadWaiting.load()) return false;
  const uint64_t now = Raw::MonotonicNanoseconds();
  uint64_t last = g_lastHeartbeat.load();
  const uint64_t installed = g_installedAt.load();
  if (installed > last) last = installed;
  return now - last > g_hangLimitNanoseconds.load();
}

void ResetToDefault(int signal) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
}

// The work of one event, on "Exception Handler" (or inline when it could
// not be started). Leaves its answer in the record's action.
void Process(Handoff& h) {
  const ReportCallback callback = g_callback.load();
  if (h.kind == kKindTerminate) {
    SuspendOtherThreads(h.thread);
    SetEventThreadContext(h.thread, &h.context, h.threadName);
    CrashEvent event;
    event.name = h.name;
    event.description = h.description;
    event.thread = h.thread;
    const int result = callback ? callback(event) : 0;
    if (result == 0) Raw::ExitProcess(1);
    h.action = kActionReturn;
  } else {
    const bool another = IsSentByAnotherProcess(&h.info);
    const bool hung = MainThreadHung();
    SuspendOtherThreads(h.thread);
    SetEventThreadContext(h.thread, &h.context, h.threadName);
    char name[32];
    char description[256];
    SignalName(name, sizeof name, h.signal);
    DescribeSignal(description, sizeof description, &h.info);
    ThreadId thread = 0;
    if (another) {
      if (hung) {
        AppendText(name, sizeof name, " [HANG]");
        thread = g_mainThread.load();
      }
    } else if (h.signal == SIGABRT) {
      thread = FindThreadWithCodeRange(g_abortStart.load(), g_abortSize.load());
      // abort() raises the signal on its own thread.
      if (thread == 0) thread = h.thread;
    } else {
      thread = h.thread;
    }
    if (!hung && h.signal == SIGTERM) {
      h.action = kActionResume;
    } else {
      if (another) {
        char sender[128];
        char from[200];
        ProcessNameForPid(h.info.si_pid, sender, sizeof sender);
        FormatBounded(from, sizeof from, " from %s[%u]", sender, static_cast<unsigned>(h.info.si_pid));
        AppendText(description, sizeof description, from);
      }
      CrashEvent event;
      event.name = name;
      event.description = description;
      event.thread = thread;
      const int result = callback ? callback(event) : -1;
      if (result < 0) {
        Raw::SendToProcess(Raw::GetPid(), h.signal);
        Raw::ExitProcess(1);
      }
      h.action = result > 0 ? kActionRaise : kActionResume;
    }
  }
  SetEventThreadContext(0, nullptr, nullptr);
  ResumeThreads();
  LeaveGuard();
}

// Hands the event to "Exception Handler" and waits for its answer.
void HandOff(Handoff& h) {
  if (g_exceptionThread.load() == 0) {
    Process(h);
    return;
  }
  __atomic_store_n(&h.done, 0, __ATOMIC_RELEASE);
  __atomic_add_fetch(&h.request, 1, __ATOMIC_ACQ_REL);
  Raw::FutexWakeAll(&h.request);
  while (__atomic_load_n(&h.done, __ATOMIC_ACQUIRE) == 0) Raw::FutexWait(&h.done, 0, 0);
}

void BlockAsynchronousSignals(int how);

int32_t WatchdogThread(void*) {
  AddHandlerThread(Self());
  // From here on a fatal event never suspends this thread.
  __atomic_store_n(&g_watchdogReady, 1, __ATOMIC_RELEASE);
  Raw::FutexWakeAll(&g_watchdogReady);
  for (;;) {
    while (__atomic_load_n(&g_watchdogArmed, __ATOMIC_ACQUIRE) == 0) Raw::FutexWait(&g_watchdogArmed, 0, 0);
    while (__atomic_load_n(&g_watchdogArmed, __ATOMIC_ACQUIRE) != 0) {
      if (Raw::MonotonicNanoseconds() >= g_watchdogDeadline.load()) {
        WriteError("The crash report did not finish in time; the process ends.\n");
        Raw::ExitProcess(1);
      }
      Raw::FutexWait(&g_watchdogArmed, 1, 10);
    }
  }
  return 0;
}

int32_t ExceptionHandlerThread(void*) {
  const ThreadId self = Self();
  AddHandlerThread(self);
  int32_t seen = __atomic_load_n(&g_handoff.request, __ATOMIC_ACQUIRE);
  // The watchdog must be one of the handler threads before a fatal event
  // can come in: a thread that is not yet one would be suspended with the
  // others and never end a report that hangs.
  __atomic_store_n(&g_watchdogReady, 0, __ATOMIC_RELEASE);
  if (Kobrinth::Thread::CreateDetached(&WatchdogThread, nullptr, "Fatal Exception Handler")) {
    for (int i = 0; i < 5000 && __atomic_load_n(&g_watchdogReady, __ATOMIC_ACQUIRE) == 0; ++i)
      Raw::FutexWait(&g_watchdogReady, 0, 1);
  }
  g_exceptionThread.store(self);
  for (;;) {
    while (__atomic_load_n(&g_handoff.request, __ATOMIC_ACQUIRE) == seen) Raw::FutexWait(&g_handoff.request, seen, 0);
    seen = __atomic_load_n(&g_handoff.request, __ATOMIC_ACQUIRE);
    // After a repeated installation the newest handler serves.
    if (g_exceptionThread.load() != self) continue;
    Process(g_handoff);
    __atomic_store_n(&g_handoff.done, 1, __ATOMIC_RELEASE);
    Raw::FutexWakeAll(&g_handoff.done);
  }
  return 0;
}

int32_t AsyncSignalThread(void*) {
  for (;;) Raw::FutexWait(&g_never, 0, 0);
  return 0;
}

void BlockAsynchronousSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kAsynchronousSignals) sigaddset(&set, signal);
  pthread_sigmask(how, &set, nullptr);
}

void RecordAbortRange() {
  void* address = dlsym(RTLD_DEFAULT, "abort");
  if (!address) return;
  Dl_info info;
  ElfW(Sym)* symbol = nullptr;
  size_t size = 1;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) && symbol && symbol->st_size)
    size = symbol->st_size;
  g_abortStart.store(reinterpret_cast<uintptr_t>(address));
  g_abortSize.store(size);
}

struct MainThreadRecorder {
  MainThreadRecorder() { RecordMainThread(); }
} g_mainThreadRecorder;

}  // namespace

void RecordMainThread() {
  if (Raw::GetTid() == Raw::GetPid()) g_mainThread.store(Self());
}

ThreadId MainThread() { return g_mainThread.load(); }
ThreadId ExceptionHandlerThread() { return g_exceptionThread.load(); }

bool IsDebuggerAttached() { return Kobrinth::Platform::TracerPid() != 0; }

bool IsDisabledByPreference() {
  std::string folder;
  if (const char* config = getenv("XDG_CONFIG_HOME"); config && config[0])
    folder = config;
  else if (const char* home = getenv("HOME"); home && home[0])
    folder = std::string(home) + "/.config";
  if (folder.empty()) return false;
  // Read while capture is set up, never on the fatal path.
  Kobrinth::Platform::PropertyList preferences;
  if (preferences.Load(folder + "/net.corvane.plist") != Kobrinth::Platform::PropertyList::LoadResult::kLoaded)
    return false;
  return preferences.GetBool("DisableExceptionHandler", false);
}

bool IsInstalled() { return g_installed.load(); }

void Install(ReportCallback callback) {
  if (!callback) return;
  if (IsDebuggerAttached() || IsDisabledByPreference()) {
    // Nothing is installed, and the stop signals reach the program again.
    BlockAsynchronousSignals(SIG_UNBLOCK);
    return;
  }
  g_callback.store(callback);
  if (!g_reserve.load()) {
    void* reserve = mmap(nullptr, kReserveSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve != MAP_FAILED) {
      memset(reserve, 0, kReserveSize);  // really taken, not only promised
      g_reserve.store(reserve);
    }
  }
  // What the fatal path reads is captured now.
  CaptureModules();
  RecordAbortRange();
  Kobrinth::Platform::InstallThreadSuspension(&OwnThreadName);
  Kobrinth::Platform::EnsureAlternateSignalStack();
  g_installedAt.store(Raw::MonotonicNanoseconds());

  // The handler threads never receive the stop signals.
  BlockAsynchronousSignals(SIG_BLOCK);
  Kobrinth::Thread::ThreadRecord* handler = nullptr;
  const ThreadId previous = g_exceptionThread.load();
  if (Kobrinth::Thread::Create(&ExceptionHandlerThread, nullptr, &handler, "Exception Handler", 0, kHandlerStackSize)) {
    Kobrinth::Thread::Close(handler);
    // Faults are handed to the new thread once it serves (bounded wait).
    for (int i = 0; i < 10000 && g_exceptionThread.load() == previous; ++i) Raw::SleepMilliseconds(1);
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = &SignalHandler;
  // No SA_RESETHAND: a second thread faulting while the first is reported
  // must wait in the handler, not die of the default action. A handled
  // signal is put back to its default when it is resumed.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kHandledSignals) sigaction(signal, &action, nullptr);

  BlockAsynchronousSignals(SIG_UNBLOCK);
  Kobrinth::Thread::ThreadRecord* async = nullptr;
  if (Kobrinth::Thread::Create(&AsyncSignalThread, nullptr, &async, "Async Signal Handler", 0, kHandlerStackSize)) {
    Kobrinth::Thread::Close(async);
    BlockAsynchronousSignals(SIG_BLOCK);
  }
  std::set_terminate(&TerminateHandler);
  g_installed.store(true);
}

void Heartbeat() {
  const uint64_t now = Raw::MonotonicNanoseconds();
  g_lastHeartbeat.store(now, std::memory_order_relaxed);
  // Images loaded since the last look join the module list: a crash reads
  // only that list.
  static std::atomic<uint64_t> lastRefresh{0};
  if (g_installed.load() && now - lastRefresh.load() >= 1000000000ull) {
    lastRefresh.store(now);
    RefreshModules();
  }
}

void SetMainThreadWaiting(bool waiting) {
  if (!waiting) Heartbeat();  // awake now, before the flag says so
  g_mainThreadWaiting.store(waiting);
}

void SetHangLimitMilliseconds(uint32_t milliseconds) {
  g_hangLimitNanoseconds.store(uint64_t(milliseconds) * 1000000ull);
}

void SetWatchdogLimitMilliseconds(uint32_t milliseconds) { g_watchdogLimitMilliseconds.store(milliseconds); }

int EnterOnce() {
  if (g_guard.exchange(true)) return 5;
  if (void* reserve = g_reserve.exchange(nullptr)) munmap(reserve, kReserveSize);
  g_watchdogDeadline.store(Raw::MonotonicNanoseconds() + uint64_t(g_watchdogLimitMilliseconds.load()) * 1000000ull);
  __atomic_store_n(&g_watchdogArmed, 1, __ATOMIC_RELEASE);
  Raw::FutexWakeAll(&g_watchdogArmed);
  return 0;
}

void LeaveGuard() {
  __atomic_store_n(&g_watchdogArmed, 0, __ATOMIC_RELEASE);
  Raw::FutexWakeAll(&g_watchdogArmed);
  g_guard.store(false);
}

void SuspendOtherThreads(ThreadId alsoKeep) {
  pid_t keep[kMaxHandlerThreads + 2];
  size_t count = 0;
  keep[count++] = static_cast<pid_t>(Self());
  if (alsoKeep) keep[count++] = static_cast<pid_t>(alsoKeep);
  const uint32_t handlers = g_handlerThreadCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < handlers && i < kMaxHandlerThreads; ++i)
    keep[count++] = static_cast<pid_t>(g_handlerThreads[i]);
  Kobrinth::Platform::SuspendThreadsExcept(keep, count, kSuspendWaitMilliseconds);
}

void ResumeThreads() { Kobrinth::Platform::ResumeSuspendedThreads(); }

bool IsSentByAnotherProcess(const siginfo_t* info) {
  if (!info) return false;
  const bool userCode = info->si_code <= 0;  // SI_USER, SI_QUEUE, SI_TKILL...
  return userCode && info->si_pid != 0 && info->si_pid != Raw::GetPid();
}

void SignalName(char* buffer, size_t size, int signal) {
  static const struct {
    int number;
    const char* name;
  } kNames[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
                {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
                {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"},
                {SIGTERM, "SIGTERM"}};
  for (const auto& entry : kNames) {
    if (entry.number == signal) {
      CopyText(buffer, size, entry.name);
      return;
    }
  }
  FormatBounded(buffer, size, "%d", signal);
}

void DescribeSignal(char* buffer, size_t size, const siginfo_t* info) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (!info) return;
  const char* text = sigdescr_np(info->si_signo);
  if (!text) text = "Unknown signal";
  const int s = info->si_signo;
  if (s == SIGILL || s == SIGFPE || s == SIGBUS || s == SIGSEGV)
    FormatBounded(buffer, size, "%s at 0x%08lX", text, reinterpret_cast<unsigned long>(info->si_addr));
  else
    CopyText(buffer, size, text);
}

void SignalHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const ThreadId self = Self();
  if (IsHandlerThread(self)) {
    if (IsSentByAnotherProcess(info)) return;  // stop signals are blocked here; never taken for a fault
    WriteError("A fault in the crash handler itself; the process ends.\n");
    Raw::ExitProcess(1);
  }
  if (EnterOnce() != 0) {
    errno = savedErrno;
    if (IsSentByAnotherProcess(info)) return;
    // A second fault while one is reported: this thread waits until the
    // report ends the process (or the watchdog does).
    for (;;) Raw::SleepMilliseconds(1000);
  }
  Handoff& h = g_handoff;
  h.kind = kKindSignal;
  h.signal = signal;
  if (info)
    memcpy(&h.info, info, sizeof h.info);
  else
    memset(&h.info, 0, sizeof h.info);
  if (context)
    memcpy(&h.context, context, sizeof h.context);
  else
    memset(&h.context, 0, sizeof h.context);
  h.thread = self;
  OwnThreadName(h.threadName, sizeof h.threadName);
  h.action = kActionResume;
  HandOff(h);
  // The handler acts once: the next delivery takes the default action.
  ResetToDefault(signal);
  if (h.action == kActionRaise) Raw::SendToThread(static_cast<pid_t>(self), signal);
  errno = savedErrno;
}

void TerminateHandler() {
  if (EnterOnce() != 0) return;
  Handoff& h = g_handoff;
  h.kind = kKindTerminate;
  h.signal = 0;
  memset(&h.info, 0, sizeof h.info);
  CopyText(h.name, sizeof h.name, "UNKNOWN");
  CopyText(h.description, sizeof h.description, "UNKNOWN");
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    Demangle(type->name(), h.name, sizeof h.name);
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& exception) {
      CopyText(h.description, sizeof h.description, exception.what());
    } catch (...) {
    }
  }
  getcontext(&h.context);
  h.thread = Self();
  OwnThreadName(h.threadName, sizeof h.threadName);
  h.action = kActionReturn;
  HandOff(h);
}

}  // namespace Bootstrapper::CrashCapture
