#pragma once
// Crash capture and crash dumps: every fatal event of the process (a fault,
// a fatal or termination signal, an escaped C++ exception) becomes one call
// of a single report callback, while the other threads are held still; and
// the tools that look at the dying process (stack walks by frame pointer,
// also across the signal trampoline, symbols, modules with their build ids,
// thread and process names, registers) and print it as report text.
//
// Rules of the fatal path (everything a handler reaches once an event has
// been let through):
//   - no locks, no allocation of our own, no C library wrapper that may
//     lock: system calls are made directly (platform/RawSystem.h) and text
//     is formatted by FormatBounded into fixed buffers;
//   - what the report needs is captured when capture is installed: the
//     module list, the address range of `abort`, the signal trampoline;
//   - a fault is not handled on the faulting thread: its handler (on an
//     alternate stack, so a stack overflow is reported too) hands the event
//     with its registers to the pre-started "Exception Handler" thread
//     (8 MiB stack) and waits there;
//   - the other threads are suspended with a reserved real-time signal,
//     which also records their registers and names;
//   - a watchdog thread, "Fatal Exception Handler", ends the process with
//     exit code 1 when handling an event takes longer than its limit.
// Symbol names come from the module list taken at installation (each
// image's dynamic symbol table, read in memory; never the dynamic loader,
// whose lock the crashed thread may hold), refreshed by Heartbeat; C++
// names are demangled by the runtime, which may allocate: the 16 MiB
// reserve released at the start of an event and the watchdog cover that.

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace Bootstrapper {

namespace CrashCapture {

// A thread of this process: its kernel thread id (0 = none).
using ThreadId = uint32_t;

struct FrameRecord {
  uintptr_t pc = 0;      // program counter (a return address for every frame but the first)
  uintptr_t fp = 0;      // frame pointer of the frame
  uintptr_t sp = 0;      // stack pointer of the frame
  uint32_t ordinal = 0;  // position among the frames after the skipped ones
};

struct SymbolInfo {
  char symbol[512];     // demangled name; "" when none
  uintptr_t offset;     // address - symbol start
  char module[64];      // bundle identifier of the image's bundle, else its file name
  uint32_t imageIndex;  // index in the module list (load-address order)
};

struct ModuleRecord {
  uintptr_t loadAddress;
  uintptr_t textSize;  // size of the first executable segment; 0 when none
  char version[32];
  char name[64];
  char path[256];
  uint8_t uuid[16];  // the first 16 bytes of the GNU build id; zero when none
};

struct TextWriter {
  void (*function)(void* context, const char* text) = nullptr;
  void* context = nullptr;
};

}  // namespace CrashCapture

// One fatal event as the callback receives it (valid only during the call).
struct CrashEvent {
  const char* name = "";
  const char* description = "";
  CrashCapture::ThreadId thread = 0;
  const CrashCapture::FrameRecord* frames = nullptr;
  uint32_t frameCount = 0;
};

namespace CrashCapture {

// > 0: raise the signal again (its default action applies); 0: resume;
// < 0: send the signal to the own process and end it with exit code 1.
// For an escaped exception 0 ends the process, anything else returns to the
// runtime (which aborts).
using ReportCallback = int (*)(const CrashEvent& event);

// ---- Capture ----

// Installs the signal handlers, the exception threads, the thread
// suspension, the terminate handler and the reserve. Does nothing (and
// unblocks the asynchronous signals of the calling thread, so that Ctrl-C
// and kill work) when a debugger is attached or the user's preference
// "DisableExceptionHandler" is true. May be called again; each call
// installs again with its own threads.
void Install(ReportCallback callback);
// Records the main thread (runs during static initialisation).
void RecordMainThread();
// True when the process is traced.
bool IsDebuggerAttached();
// True when capture is switched off by the user's preference (read from
// "net.corvane.plist" in the user's configuration folder, with the property
// lists' boolean rule of platform/PropertyList.h). Allocates: called while
// capture is set up.
bool IsDisabledByPreference();
// Whether Install has installed the handlers (false when switched off).
bool IsInstalled();

// The GUI tick calls this on the main thread: a main thread that has not
// beaten for the hang limit (1 s unless set) counts as hung when another
// process asks the program to stop.
void Heartbeat();
// The main thread is about to wait in its event loop for the next event
// (true) or has just woken from it (false, which beats as well).  A thread
// waiting for events is not hung however long it waits: an idle window
// has no periodic tick to beat with.
void SetMainThreadWaiting(bool waiting);
void SetHangLimitMilliseconds(uint32_t milliseconds);
// How long handling one event may take before the watchdog ends the
// process with exit code 1 (30 s unless set).
void SetWatchdogLimitMilliseconds(uint32_t milliseconds);

void SignalHandler(int signal, siginfo_t* info, void* context);
void TerminateHandler();

// The guard: 0 when the caller may handle an event, 5 when one is already
// being handled. The first pass releases the reserve and arms the watchdog.
int EnterOnce();
void LeaveGuard();

// Suspends every thread but the calling one, the exception threads and the
// given one; ResumeThreads lets them go.
void SuspendOtherThreads(ThreadId alsoKeep);
void ResumeThreads();

// Bounded texts: the name of a signal by its constant ("SIGSEGV"; any
// signal without a name in the table is printed as its number), the
// signal's description ("Segmentation fault at 0x00000010" for a fault).
void SignalName(char* buffer, size_t size, int signal);
void DescribeSignal(char* buffer, size_t size, const siginfo_t* info);
// Sent by another process: a user-sent signal code and a sender that is
// neither 0 nor this process.
bool IsSentByAnotherProcess(const siginfo_t* info);
ThreadId MainThread();
ThreadId ExceptionHandlerThread();

// ---- Stack walking and dumps ----

uint32_t CaptureThreadStack(ThreadId thread, uint32_t skip, FrameRecord* frames, uint32_t capacity);
bool InitialFrame(ThreadId thread, FrameRecord* out);
bool StepFrame(FrameRecord* frame);
bool IsReadable(uintptr_t address, size_t length);
void SymbolInfo(uintptr_t address, struct SymbolInfo* out);
bool Demangle(const char* symbol, char* buffer, size_t size);
void SymbolNameForAddress(uintptr_t address, char* buffer, size_t size, bool demangle);
ThreadId FindThreadWithSymbol(const char* name);
ThreadId FindThreadWithCodeRange(uintptr_t start, size_t size);
void SetThreadName(const char* name);
void ThreadName(ThreadId thread, char* buffer, size_t size);
void ProcessNameForPid(pid_t pid, char* buffer, size_t size);
// `bundle` is the path of an application bundle ("X.app") or null.
void BundleIdentifierOrName(const char* bundle, const char* path, char* buffer, size_t size);
// The bundle of the running program when `path` is its executable, else
// the bundle that holds the executable; null when none (a static buffer).
const char* FindBundleForExecutable(const char* path);
void BundleVersion(const char* bundle, const char* path, char* buffer, size_t size);
// Takes the module list again (done by Install; not async-signal-safe).
// The list also records where each image's dynamic symbols lie, so that a
// crash names functions without the dynamic loader.
void CaptureModules();
// Takes the list again when the loader has added or removed an image since
// (Heartbeat does this at most once a second); true when it was taken.
bool RefreshModules();
using ModuleCallback = void (*)(void* context, const ModuleRecord& module);
void EnumerateModules(ModuleCallback callback, void* context, const uint32_t* indices, uint32_t count);
size_t FormatFrame(char* buffer, size_t size, uintptr_t address, uint32_t ordinal, const struct SymbolInfo& info);
size_t FormatModule(char* buffer, size_t size, const ModuleRecord& module);
void FormatRegisters(ThreadId thread, TextWriter writer);
void WriteThreadStack(ThreadId thread, const FrameRecord* frames, uint32_t count, TextWriter writer, bool withModules);
void WriteStackOfThread(ThreadId thread, TextWriter writer, uint32_t skip, bool withModules);
void WriteAllThreadStacks(TextWriter writer, ThreadId leaveOut);
void WriteAllModules(TextWriter writer);
// printf-like, async-signal-safe: %d %i %u %x %X %p %s %c %% with the
// flags '-' and '0', a width (digits or '*') and the lengths l, ll, z.
size_t FormatBounded(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
uintptr_t ImageOffset(uintptr_t address);
// MD5 over the 4-byte little-endian image offsets of up to 50 frames.
void StackHash(ThreadId thread, uint8_t digest[16]);
// The calling thread's return addresses by frame pointer; the number stored.
uint32_t WalkOwnFrames(uintptr_t* addresses, uint32_t capacity);
// Names the calling thread after the demangled symbol of a code address.
void NameThreadAfterFunction(uintptr_t address);
// The address of a symbol of an already loaded image (0 when none).
uintptr_t LookupSymbolInImage(const char* imagePath, const char* symbolName);

// While an event is handled, the registers of threads that are not
// running: the thread that handed the event over and the suspended ones.
// Tests and the capture layer set a thread's context here.
void SetEventThreadContext(ThreadId thread, const void* ucontext, const char* name);
const void* ThreadContext(ThreadId thread);

}  // namespace CrashCapture
}  // namespace Bootstrapper
