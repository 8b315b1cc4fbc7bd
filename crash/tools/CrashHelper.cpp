// A small program that crashes in a chosen way, for the tests of the crash
// capture and the crash report. Usage: crash_helper <kind>
//
// Kinds that print the event (the capture's callback writes it to standard
// output and ends the process with exit code 1):
//   segv-low        writes to address 0x10
//   abort-worker    abort() on the core thread "Aborting Worker"
//   uncaught        throws std::runtime_error("helper failure") out of main
//   sigterm-twice   keeps beating; prints "default" once SIGTERM was ignored
//   sigterm-hang    the main thread spins without beating (hang limit 1 ms)
//   two-threads     two threads fault at the same moment
//   overflow        unbounded recursion on the main thread
//   hung-report     the callback never returns (watchdog limit 50 ms)
//   disabled        blocks the stop signals, installs (switched off by the
//                   preference), prints whether anything was installed, waits
// Kinds that write a crash report through the crash handler:
//   report-segv <reporter bundle or ""> [attachment...]
//   report-dlopen <reporter or ""> <library>   opens a library whose
//                   constructor faults (the loader's lock is held)
//   report-crawl <reporter or ""> <demangler>  names a frame through the
//                   core's symboliser (starts the demangler), prints
//                   "DEMANGLER <pid>", then faults
// Kinds that drive the core's debug module:
//   core-log <log folder> <segv|ill|fpe|int>  the core's signal handler with
//                   the exception log (through the archive library's
//                   log-channel writer), then the fault or signal
//   core-fatal      Initialize, a second thread spinning in
//                   HelperSpinWorker (prints "WORKER <tid>"), then a fault:
//                   the fatal exception's inspector report
// Other kinds:
//   crawl <demangler>  names a frame with the stack crawl, prints
//                   "DEMANGLER <pid>" and returns from main
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/Thread.h"
#include "crash/CrashCapture.h"
#include "crash/CrashHandler.h"
#include "archive/Repair.h"
#include "core/ChannelLog.h"
#include "crash/DebugReporter.h"
#include "crash/StackCrawl.h"
#include "core/StackCapture.h"
#include "platform/RawSystem.h"

namespace {

using namespace Bootstrapper;
namespace Raw = Kobrinth::Platform::Raw;

void Put(const char* text) { Raw::WriteAll(1, text, strlen(text)); }

void PutWriter(void*, const char* text) { Put(text); }

int PrintEvent(const CrashEvent& event) {
  char line[2048];
  char name[128];
  CrashCapture::ThreadName(event.thread, name, sizeof name);
  CrashCapture::FormatBounded(line, sizeof line, "EVENT %s\nDESCRIPTION %s\nTHREAD %u\nMAIN %u\nTHREADNAME %s\nSTACK\n",
                              event.name, event.description, event.thread, CrashCapture::MainThread(), name);
  Put(line);
  CrashCapture::TextWriter writer{&PutWriter, nullptr};
  CrashCapture::FrameRecord frames[100];
  const uint32_t count = CrashCapture::CaptureThreadStack(event.thread, 0, frames, 100);
  CrashCapture::WriteThreadStack(event.thread, frames, count, writer, false);
  Put("END\n");
  Raw::ExitProcess(1);
}

void PrintDemangler() {
  char line[64];
  CrashCapture::FormatBounded(line, sizeof line, "DEMANGLER %d\n", System_StackCrawl::DemanglerChild());
  Put(line);
}

void Ready() {
  char line[128];
  CrashCapture::FormatBounded(line, sizeof line, "READY %d\n", static_cast<int>(Raw::GetPid()));
  Put(line);
}

}  // namespace

// Exported, so that the report names them.
volatile uintptr_t g_lowAddress = 0x10;
volatile int g_depthLimit = -1;

extern "C" __attribute__((noinline)) void HelperWriteLow() {
  *reinterpret_cast<volatile int*>(g_lowAddress) = 1;
  asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) int HelperRecurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth == g_depthLimit) return 0;
  const int below = HelperRecurse(depth + 1);
  return below + pad[0];
}

std::atomic<int> g_spinning{0};

extern "C" __attribute__((noinline)) void HelperSpinWorker() {
  g_spinning.store(1);
  for (;;) asm volatile("" ::: "memory");
}

// An integer division by zero done by the processor itself (no sanitizer
// check in front of it).
extern "C" __attribute__((noinline)) int HelperDivide(int a, int b) {
#if defined(__x86_64__)
  int quotient = a;
  asm volatile("cltd\n\tidivl %1" : "+a"(quotient) : "r"(b) : "edx", "cc");
  return quotient;
#else
  return a / b;
#endif
}

namespace {

int32_t SpinningWorker(void*) {
  char line[64];
  CrashCapture::FormatBounded(line, sizeof line, "WORKER %d\n", static_cast<int>(Raw::GetTid()));
  Put(line);
  HelperSpinWorker();
  return 0;
}

int32_t AbortingWorker(void*) { abort(); }

std::atomic<int> g_arrived{0};

int32_t FaultingWorker(void*) {
  g_arrived.fetch_add(1);
  while (g_arrived.load() < 2) {
  }
  HelperWriteLow();
  return 0;
}

__attribute__((noinline)) void HelperThrow() { throw std::runtime_error("helper failure"); }

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return 2;
  const std::string kind = argv[1];
  Kobrinth::Thread::GetCurrent();  // names the main thread "Main"

  if (kind == "disabled") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    CrashCapture::Install(&PrintEvent);
    struct sigaction action;
    sigaction(SIGSEGV, nullptr, &action);
    const bool ours = (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &CrashCapture::SignalHandler;
    printf("READY %d installed=%d segv-handler=%d\n", static_cast<int>(getpid()), CrashCapture::IsInstalled() ? 1 : 0,
           ours ? 1 : 0);
    for (;;) pause();
  }

  if (kind == "core-log" && argc > 3) {
    Kobrinth::Log::SetChannelConfig(0, Kobrinth::Log::kFieldFolder, reinterpret_cast<uintptr_t>(argv[2]));
    Kobrinth::Debug::SetLogChannelWriter(&Kobrinth::Vexpak::WriteRepairLog);
    if (!Kobrinth::Debug::SetCoreSignalHandler(&Kobrinth::Debug::WriteExceptionLog)) return 5;
    Ready();
    const std::string what = argv[3];
    if (what == "segv") HelperWriteLow();
    if (what == "ill") __builtin_trap();
    if (what == "fpe") printf("%d\n", HelperDivide(1, static_cast<int>(g_lowAddress) - 0x10));
    if (what == "int") kill(getpid(), SIGINT);
    Put("SURVIVED\n");
    return 0;
  }

  if (kind == "core-fatal") {
    Kobrinth::Debug::Initialize("Helper", 19020011, 42);
    Kobrinth::Thread::ThreadRecord* worker = nullptr;
    Kobrinth::Thread::Create(&SpinningWorker, nullptr, &worker, "Spinning Worker", 0, 0);
    while (g_spinning.load() == 0) Raw::SleepMilliseconds(1);
    Ready();
    HelperWriteLow();
    return 0;
  }

  if (kind == "crawl" && argc > 2) {
    System_StackCrawl::SetDemanglerPath(argv[2]);
    char name[256];
    uint32_t offset = 0;
    System_StackCrawl::SymbolizeAddress(reinterpret_cast<uintptr_t>(&HelperWriteLow), name, sizeof name, &offset,
                                        nullptr, 0, nullptr);
    printf("NAME %s\n", name);
    PrintDemangler();
    return 0;
  }

  if (kind.rfind("report-", 0) == 0) {
    CrashHandler& handler = CrashHandler::Instance();
    if (argc > 2 && argv[2][0]) handler.SetReporterPath(argv[2]);
    for (int i = 3; i < argc && kind == "report-segv"; ++i) handler.AddAttachment(argv[i]);
    handler.Register([](CrashInfo& info) {
      info.projectId = 127;
      CopyField(info.application, "Crash Helper");
      CopyField(info.buildNumber, "Helper 1.2.3.4");
      CopyField(info.module, "Helper");
    });
    if (kind == "report-defaults") handler.Register(nullptr);
    if (kind == "report-crawl" && argc > 3) {
      System_StackCrawl::SetDemanglerPath(argv[3]);
      char text[256];
      Kobrinth::Debug::SymbolizeFrame(reinterpret_cast<void*>(&HelperWriteLow), text, sizeof text);
      printf("NAME %s\n", text);
      PrintDemangler();
    }
    Ready();
    if (kind == "report-dlopen" && argc > 3) {
      dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
      Put("OPENED\n");
      return 4;
    }
    HelperWriteLow();
    return 0;
  }

  if (kind == "hung-report") {
    // The report itself never ends: the watchdog ends the process.
    CrashCapture::SetWatchdogLimitMilliseconds(50);
    CrashCapture::Install([](const CrashEvent&) -> int {
      Put("CALLBACK\n");
      for (;;) Raw::SleepMilliseconds(1000);
    });
    Ready();
    HelperWriteLow();
    return 0;
  }

  CrashCapture::Install(&PrintEvent);
  if (kind == "segv-low") {
    Ready();
    HelperWriteLow();
  } else if (kind == "abort-worker") {
    Ready();
    Kobrinth::Thread::ThreadRecord* worker = nullptr;
    Kobrinth::Thread::Create(&AbortingWorker, nullptr, &worker, "Aborting Worker", 0, 0);
    for (;;) pause();
  } else if (kind == "uncaught") {
    Ready();
    HelperThrow();
  } else if (kind == "sigterm-twice") {
    Ready();
    bool told = false;
    for (;;) {
      CrashCapture::Heartbeat();
      if (!told) {
        struct sigaction action;
        sigaction(SIGTERM, nullptr, &action);
        if (action.sa_handler == SIG_DFL) {
          Put("default\n");
          told = true;
        }
      }
      usleep(1000);
    }
  } else if (kind == "sigterm-idle") {
    // A main thread waiting in its event loop beats no more, yet is not hung.
    CrashCapture::SetHangLimitMilliseconds(1);
    CrashCapture::SetMainThreadWaiting(true);
    Ready();
    for (;;) {
      struct sigaction action;
      sigaction(SIGTERM, nullptr, &action);
      if (action.sa_handler == SIG_DFL) {
        Put("default\n");
        for (;;) pause();
      }
      usleep(1000);
    }
  } else if (kind == "sigterm-hang") {
    CrashCapture::SetHangLimitMilliseconds(1);
    Ready();
    volatile uint64_t spins = 0;
    for (;;) spins = spins + 1;
  } else if (kind == "two-threads") {
    Ready();
    Kobrinth::Thread::ThreadRecord* a = nullptr;
    Kobrinth::Thread::ThreadRecord* b = nullptr;
    Kobrinth::Thread::Create(&FaultingWorker, nullptr, &a, "Faulting Worker A", 0, 0);
    Kobrinth::Thread::Create(&FaultingWorker, nullptr, &b, "Faulting Worker B", 0, 0);
    for (;;) pause();
  } else if (kind == "overflow") {
    Ready();
    return HelperRecurse(0);
  }
  return 3;
}
