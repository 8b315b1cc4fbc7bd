// Stack walks, symbols, modules, names and the text lines of a crash report.
// Runs in a crashed process: see the rules at the top of CrashCapture.h.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include "core/MD5.h"
#include "core/Thread.h"
#include "crash/CrashCapture.h"
#include "crash/CrashText.h"
#include "platform/Bundle.h"
#include "platform/LoadedModules.h"
#include "platform/PropertyList.h"
#include "platform/RawSystem.h"
#include "platform/ThreadSuspension.h"

namespace Bootstrapper::CrashCapture {
namespace {

namespace Raw = Kobrinth::Platform::Raw;

constexpr size_t kMaxModules = 512;
constexpr uint32_t kMaxWalk = 100000;

struct ModuleSnapshot {
  ModuleRecord records[kMaxModules];
  uintptr_t ends[kMaxModules];  // end of each image's highest segment
  uint32_t count = 0;
};

// Two snapshots: a new one is filled while readers use the other.
ModuleSnapshot g_snapshots[2];
std::atomic<int> g_currentSnapshot{-1};
Kobrinth::Platform::LoadedModule g_listing[kMaxModules];

std::atomic<uintptr_t> g_trampoline{0};

// The thread that handed the event over, with its registers and name.
std::atomic<ThreadId> g_eventThread{0};
ucontext_t g_eventContext;
char g_eventThreadName[64];

// ---- bounded text ----

struct Out {
  char* buffer;
  size_t size;
  size_t at;
  void Put(char c) {
    if (at + 1 < size) buffer[at++] = c;
  }
};

void PutNumber(Out& out, unsigned long long value, unsigned base, bool upper, bool negative, int width, bool zero,
               bool left) {
  char digits[32];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[value % base];
    value /= base;
  } while (value);
  int length = n + (negative ? 1 : 0);
  if (!left && !zero)
    for (; length < width; ++length) out.Put(' ');
  if (negative) out.Put('-');
  if (!left && zero)
    for (; length < width; ++length) out.Put('0');
  while (n) out.Put(digits[--n]);
  if (left)
    for (; length < width; ++length) out.Put(' ');
}

size_t FormatList(char* buffer, size_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return 0;
  Out out{buffer, size, 0};
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    ++f;
    bool zero = false, left = false;
    for (;; ++f) {
      if (*f == '0') zero = true;
      else if (*f == '-') left = true;
      else break;
    }
    int width = 0;
    if (*f == '*') {
      width = va_arg(args, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    }
    int longs = 0;
    bool sized = false;
    while (*f == 'l' || *f == 'z') {
      if (*f == 'z') sized = true;
      else ++longs;
      ++f;
    }
    switch (*f) {
      case 'd':
      case 'i': {
        long long v = sized ? static_cast<long long>(va_arg(args, ssize_t))
                    : longs >= 2 ? va_arg(args, long long)
                    : longs == 1 ? va_arg(args, long)
                                 : va_arg(args, int);
        const bool negative = v < 0;
        PutNumber(out, negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v), 10,
                  false, negative, width, zero, left);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v = sized ? va_arg(args, size_t)
                             : longs >= 2 ? va_arg(args, unsigned long long)
                             : longs == 1 ? va_arg(args, unsigned long)
                                          : va_arg(args, unsigned int);
        PutNumber(out, v, *f == 'u' ? 10 : 16, *f == 'X', false, width, zero, left);
        break;
      }
      case 'p': {
        out.Put('0');
        out.Put('x');
        PutNumber(out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, false, false, width, zero, left);
        break;
      }
      case 'c':
        out.Put(static_cast<char>(va_arg(args, int)));
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        const int length = static_cast<int>(strlen(s));
        if (!left)
          for (int i = length; i < width; ++i) out.Put(' ');
        for (const char* c = s; *c; ++c) out.Put(*c);
        if (left)
          for (int i = length; i < width; ++i) out.Put(' ');
        break;
      }
      case '%':
        out.Put('%');
        break;
      case 0:
        --f;
        break;
      default:
        out.Put('%');
        out.Put(*f);
        break;
    }
  }
  out.buffer[out.at] = 0;
  return out.at;
}

void Emit(TextWriter writer, const char* text) {
  if (writer.function) writer.function(writer.context, text);
}

using CrashText::CopyText;

const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash && slash[1] ? slash + 1 : path;
}

// ---- signal trampoline ----

void ProbeHandler(int) {}

uintptr_t SignalTrampoline() {
  uintptr_t known = g_trampoline.load(std::memory_order_acquire);
  if (known) return known;
  // The C library puts its own restorer into every handler it installs;
  // the kernel hands it back when the action is read.
  struct sigaction probe, previous, read;
  memset(&probe, 0, sizeof probe);
  probe.sa_handler = ProbeHandler;
  const int signal = SIGRTMIN + 8;
  if (sigaction(signal, &probe, &previous) != 0) return 0;
  sigaction(signal, &previous, &read);
  uintptr_t restorer = reinterpret_cast<uintptr_t>(read.sa_restorer);
  g_trampoline.store(restorer, std::memory_order_release);
  return restorer;
}

bool InTrampoline(uintptr_t pc) {
  const uintptr_t trampoline = g_trampoline.load(std::memory_order_acquire);
  return trampoline && pc >= trampoline && pc < trampoline + 16;
}

bool ContextFrame(const ucontext_t* context, FrameRecord* out) {
#if defined(__x86_64__)
  out->pc = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  out->fp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
  out->sp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
  out->ordinal = 0;
  return out->pc != 0;
#else
  (void)context;
  (void)out;
  return false;
#endif
}

const ModuleSnapshot* Snapshot() {
  const int index = g_currentSnapshot.load(std::memory_order_acquire);
  return index < 0 ? nullptr : &g_snapshots[index];
}

int ModuleIndexFor(const ModuleSnapshot* snapshot, uintptr_t address) {
  if (!snapshot) return -1;
  for (uint32_t i = 0; i < snapshot->count; ++i) {
    if (address >= snapshot->records[i].loadAddress && address < snapshot->ends[i]) return static_cast<int>(i);
  }
  return -1;
}

// A property list value as text: <string> copied, <integer> printed as a
// version; false when absent.
bool PlistVersionValue(const Kobrinth::Platform::PropertyList& info, const char* key, char* buffer, size_t size) {
  std::string text;
  if (info.GetString(key, text)) {
    if (text.empty()) return false;
    CopyText(buffer, size, text.c_str());
    return true;
  }
  int64_t number = 0;
  if (info.GetInteger(key, number)) {
    const int32_t v = static_cast<int32_t>(number);
    FormatBounded(buffer, size, "%u.%u.%u", static_cast<unsigned>(v >> 16), static_cast<unsigned>((v >> 8) & 255),
                  static_cast<unsigned>(v & 255));
    return true;
  }
  return false;
}

// Read while the module list is captured (at set-up), never on the fatal path.
Kobrinth::Platform::PropertyList ReadInfoPlist(const char* bundle) {
  Kobrinth::Platform::PropertyList info;
  info.Load(std::string(bundle) + "/Contents/Info.plist", true);
  return info;
}

// The bundle named, else the one holding the executable at `path` ("" for none).
std::string BundleLocation(const char* bundle, const char* path) {
  if (bundle) return bundle;
  if (path) return Kobrinth::Platform::BundleOfExecutable(path);
  return std::string();
}

}  // namespace

size_t FormatBounded(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = FormatList(buffer, size, format, args);
  va_end(args);
  return n;
}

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

bool IsReadable(uintptr_t address, size_t length) {
  if (length == 0) return true;
  if (address + length < address) return false;
  const uintptr_t page = 4096;
  char byte;
  for (uintptr_t at = address; at < address + length; at = (at & ~(page - 1)) + page) {
    if (!Raw::SafeRead(at, &byte, 1)) return false;
  }
  return Raw::SafeRead(address + length - 1, &byte, 1);
}

__attribute__((noinline)) bool InitialFrame(ThreadId thread, FrameRecord* out) {
  *out = FrameRecord();
  if (thread == static_cast<ThreadId>(Raw::GetTid())) {
    const uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t words[2];
    if (!Raw::SafeRead(fp, words, sizeof words)) return false;
    out->pc = words[1];
    out->fp = words[0];
    out->sp = fp + sizeof(uintptr_t);
    return true;
  }
  const ucontext_t* context = static_cast<const ucontext_t*>(ThreadContext(thread));
  if (!context) return false;
  return ContextFrame(context, out);
}

bool StepFrame(FrameRecord* frame) {
#if defined(__x86_64__)
  if (InTrampoline(frame->pc)) {
    // The kernel's signal frame: the interrupted registers follow the
    // restorer's return slot.
    const uintptr_t context = frame->sp;
    long long registers[3];
    if (!Raw::SafeRead(context + offsetof(ucontext_t, uc_mcontext.gregs) + REG_RIP * sizeof(long long), &registers[0],
                       sizeof(long long)) ||
        !Raw::SafeRead(context + offsetof(ucontext_t, uc_mcontext.gregs) + REG_RBP * sizeof(long long), &registers[1],
                       sizeof(long long)) ||
        !Raw::SafeRead(context + offsetof(ucontext_t, uc_mcontext.gregs) + REG_RSP * sizeof(long long), &registers[2],
                       sizeof(long long)))
      return false;
    if (registers[0] == 0) return false;
    frame->ordinal += 1;
    frame->pc = static_cast<uintptr_t>(registers[0]);
    frame->fp = static_cast<uintptr_t>(registers[1]);
    frame->sp = static_cast<uintptr_t>(registers[2]);
    return true;
  }
#endif
  uintptr_t words[2];
  if (frame->fp == 0 || frame->fp % sizeof(uintptr_t) != 0 || !Raw::SafeRead(frame->fp, words, sizeof words))
    return false;
  const uintptr_t saved = words[0];
  const uintptr_t returnAddress = words[1];
  // Into the trampoline the saved frame pointer is the interrupted code's,
  // which may lie on another stack.
  if (returnAddress == 0) return false;
  // A saved frame pointer that does not lead further up (code built
  // without frame pointers) still leaves this frame's return address: it
  // is the last frame of the walk.
  const bool chained = InTrampoline(returnAddress) || (saved > frame->fp && saved % sizeof(uintptr_t) == 0);
  frame->ordinal += 1;
  frame->pc = returnAddress;
  frame->sp = frame->fp + 2 * sizeof(uintptr_t);
  frame->fp = chained ? saved : 0;
  return true;
}

__attribute__((noinline)) uint32_t CaptureThreadStack(ThreadId thread, uint32_t skip, FrameRecord* frames,
                                                      uint32_t capacity) {
  if (thread == 0 || capacity == 0 || !frames) return 0;
  SignalTrampoline();
  if (thread == static_cast<ThreadId>(Raw::GetTid())) ++skip;
  FrameRecord frame;
  if (!InitialFrame(thread, &frame)) return 0;
  const uint32_t keep = static_cast<uint32_t>(static_cast<float>(capacity) * 0.75f);
  const uint32_t head = capacity - keep;
  uint32_t stored = 0;
  uint32_t steps = 0;
  do {
    if (skip > 0) {
      --skip;
      continue;
    }
    FrameRecord record = frame;
    record.ordinal = stored;
    if (stored < capacity) {
      frames[stored] = record;
    } else if (capacity > head + 1) {
      memmove(&frames[head], &frames[head + 1], sizeof(FrameRecord) * (capacity - head - 1));
      frames[capacity - 1] = record;
    } else {
      frames[capacity - 1] = record;
    }
    ++stored;
  } while (++steps < kMaxWalk && StepFrame(&frame));
  return stored < capacity ? stored : capacity;
}

bool Demangle(const char* symbol, char* buffer, size_t size) {
  if (size == 0 || !buffer) return true;
  buffer[0] = 0;
  if (!symbol || !symbol[0]) return true;
  if (symbol[0] == '_' && symbol[1] == '_') ++symbol;
  int status = -1;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status == 0 && demangled) {
    CopyText(buffer, size, demangled);
    free(demangled);
    return true;
  }
  free(demangled);
  CopyText(buffer, size, symbol);
  return false;
}

void SymbolInfo(uintptr_t address, struct SymbolInfo* out) {
  memset(out, 0, sizeof *out);
  Dl_info info;
  memset(&info, 0, sizeof info);
  const ModuleSnapshot* snapshot = Snapshot();
  const int index = ModuleIndexFor(snapshot, address);
  const bool known = dladdr(reinterpret_cast<void*>(address), &info) != 0;
  if (!known && index < 0) return;
  if (index >= 0) {
    CopyText(out->module, sizeof out->module, snapshot->records[index].name);
    out->imageIndex = static_cast<uint32_t>(index);
  } else if (info.dli_fname) {
    CopyText(out->module, sizeof out->module, LastComponent(info.dli_fname));
  }
  if (known && info.dli_sname && info.dli_saddr) {
    Demangle(info.dli_sname, out->symbol, sizeof out->symbol);
    out->offset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
  }
}

void SymbolNameForAddress(uintptr_t address, char* buffer, size_t size, bool demangle) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_sname) return;
  if (demangle) Demangle(info.dli_sname, buffer, size);
  else CopyText(buffer, size, info.dli_sname);
}

ThreadId FindThreadWithCodeRange(uintptr_t start, size_t size) {
  if (!start) return 0;
  if (size == 0) size = 1;
  pid_t tids[Kobrinth::Platform::kMaxSuspendedThreads];
  const size_t count = Raw::ListThreads(tids, Kobrinth::Platform::kMaxSuspendedThreads);
  for (size_t i = 0; i < count; ++i) {
    const ThreadId thread = static_cast<ThreadId>(tids[i]);
    FrameRecord frames[50];
    const uint32_t n = CaptureThreadStack(thread, 0, frames, 50);
    for (uint32_t f = 0; f < n; ++f) {
      if (frames[f].pc >= start && frames[f].pc < start + size) return thread;
    }
    // Code built without frame pointers leaves the chain: look for a return
    // address into the range among the words of the stack itself.
    FrameRecord first;
    if (!InitialFrame(thread, &first) || first.sp == 0) continue;
    uintptr_t words[64];
    for (uintptr_t at = first.sp & ~uintptr_t(7); at < (first.sp & ~uintptr_t(7)) + 64 * 1024; at += sizeof words) {
      if (!Raw::SafeRead(at, words, sizeof words)) break;
      for (uintptr_t word : words) {
        if (word > start && word < start + size) return thread;
      }
    }
  }
  return 0;
}

ThreadId FindThreadWithSymbol(const char* name) {
  void* address = dlsym(RTLD_DEFAULT, name);
  if (!address) return 0;
  Dl_info info;
  ElfW(Sym)* symbol = nullptr;
  size_t size = 1;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) && symbol) size = symbol->st_size;
  return FindThreadWithCodeRange(reinterpret_cast<uintptr_t>(address), size);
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

const char* FindBundleForExecutable(const char* path) {
  static char bundle[1024];
  if (!path || !path[0]) return nullptr;
  const std::string found = Kobrinth::Platform::BundleOfExecutable(path);
  if (found.empty() || found.size() >= sizeof bundle) return nullptr;
  CopyText(bundle, sizeof bundle, found.c_str());
  return bundle;
}

void BundleIdentifierOrName(const char* bundle, const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  const std::string location = BundleLocation(bundle, path);
  if (!location.empty()) {
    Kobrinth::Platform::StringDictionary info;
    if (Kobrinth::Platform::ReadPropertyListStrings(location + "/Contents/Info.plist", info)) {
      auto identifier = info.find("CFBundleIdentifier");
      if (identifier != info.end() && !identifier->second.empty()) {
        CopyText(buffer, size, identifier->second.c_str());
        return;
      }
    }
  }
  if (path) CopyText(buffer, size, LastComponent(path));
}

void BundleVersion(const char* bundle, const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  const std::string location = BundleLocation(bundle, path);
  if (!location.empty()) {
    const Kobrinth::Platform::PropertyList document = ReadInfoPlist(location.c_str());
    static const char* const kKeys[] = {"KobrinthFileVersion",          "CFBundleShortVersion",
                                        "CFBundleShortVersionString",   "Bundle versions string, short",
                                        "CFBundleVersion",              "Bundle version"};
    for (const char* key : kKeys) {
      if (PlistVersionValue(document, key, buffer, size)) return;
    }
  }
  // A shared library: the version in its file name ("libz.so.1.2.13").
  if (path) {
    const char* name = LastComponent(path);
    const char* so = strstr(name, ".so.");
    if (so) CopyText(buffer, size, so + 4);
  }
}

void CaptureModules() {
  const size_t count = Kobrinth::Platform::ListLoadedModules(g_listing, kMaxModules);
  const int next = g_currentSnapshot.load() == 0 ? 1 : 0;
  ModuleSnapshot& snapshot = g_snapshots[next];
  for (size_t i = 0; i < count; ++i) {
    const Kobrinth::Platform::LoadedModule& module = g_listing[i];
    ModuleRecord& record = snapshot.records[i];
    memset(&record, 0, sizeof record);
    record.loadAddress = module.loadAddress;
    record.textSize = module.textSize ? module.textStart + module.textSize - module.loadAddress : 0;
    CopyText(record.path, sizeof record.path, module.path);
    const char* bundle = FindBundleForExecutable(module.path);
    BundleVersion(bundle, module.path, record.version, sizeof record.version);
    BundleIdentifierOrName(bundle, module.path, record.name, sizeof record.name);
    if (!record.name[0]) CopyText(record.name, sizeof record.name, module.path);
    memcpy(record.uuid, module.buildId, module.buildIdSize < 16 ? module.buildIdSize : 16);
    snapshot.ends[i] = module.end;
  }
  snapshot.count = static_cast<uint32_t>(count);
  g_currentSnapshot.store(next, std::memory_order_release);
  SignalTrampoline();
}

void EnumerateModules(ModuleCallback callback, void* context, const uint32_t* indices, uint32_t count) {
  if (!callback) return;
  if (!Snapshot()) CaptureModules();
  const ModuleSnapshot* snapshot = Snapshot();
  if (!snapshot) return;
  // The snapshot is in load-address order, so sorted indices follow it.
  for (uint32_t i = 0; i < snapshot->count; ++i) {
    bool wanted = !indices;
    for (uint32_t k = 0; indices && k < count && !wanted; ++k) wanted = indices[k] == i;
    if (wanted) callback(context, snapshot->records[i]);
  }
}

uintptr_t ImageOffset(uintptr_t address) {
  const ModuleSnapshot* snapshot = Snapshot();
  const int index = ModuleIndexFor(snapshot, address);
  return index < 0 ? 0 : address - snapshot->records[index].loadAddress;
}

void StackHash(ThreadId thread, uint8_t digest[16]) {
  memset(digest, 0, 16);
  FrameRecord frames[50];
  const uint32_t count = CaptureThreadStack(thread, 0, frames, 50);
  Kobrinth::MD5::Context context;
  Kobrinth::MD5::Init(&context);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = static_cast<uint32_t>(ImageOffset(frames[i].pc));
    const uint8_t bytes[4] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)};
    Kobrinth::MD5::Update(&context, bytes, 4);
  }
  Kobrinth::MD5::Final(&context, digest);
}

__attribute__((noinline)) uint32_t WalkOwnFrames(uintptr_t* addresses, uint32_t capacity) {
  uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uint32_t count = 0;
  while (count < capacity && addresses) {
    uintptr_t words[2];
    if (!IsReadable(fp, sizeof words) || !Raw::SafeRead(fp, words, sizeof words) || words[1] == 0) break;
    addresses[count++] = words[1];
    if (words[0] <= fp || words[0] % sizeof(uintptr_t)) break;
    fp = words[0];
  }
  return count;
}

void NameThreadAfterFunction(uintptr_t address) {
  char name[256];
  SymbolNameForAddress(address, name, sizeof name, true);
  if (name[0]) SetThreadName(name);
}

uintptr_t LookupSymbolInImage(const char* imagePath, const char* symbolName) {
  if (!imagePath || !symbolName) return 0;
  void* image = dlopen(imagePath, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (!image) return 0;
  void* address = dlsym(image, symbolName);
  dlclose(image);
  return reinterpret_cast<uintptr_t>(address);
}

size_t FormatFrame(char* buffer, size_t size, uintptr_t address, uint32_t ordinal, const struct SymbolInfo& info) {
  if (!buffer || size == 0) return 0;
  size_t at = FormatBounded(buffer, size, "%3u 0x%08lX", ordinal, static_cast<unsigned long>(address));
  const size_t moduleLength = strlen(info.module);
  if (moduleLength) at += FormatBounded(buffer + at, size - at, " \"%s\"", info.module);
  if (moduleLength < 36) at += FormatBounded(buffer + at, size - at, "%*s", static_cast<int>(36 - moduleLength), " ");
  if (info.symbol[0]) {
    at += FormatBounded(buffer + at, size - at, " %s", info.symbol);
    if (info.offset) at += FormatBounded(buffer + at, size - at, " + %lu", static_cast<unsigned long>(info.offset));
  }
  return at;
}

size_t FormatModule(char* buffer, size_t size, const ModuleRecord& module) {
  if (!buffer || size == 0) return 0;
  size_t at = FormatBounded(buffer, size, "0x%08lX - 0x%08lX", static_cast<unsigned long>(module.loadAddress),
                            static_cast<unsigned long>(module.loadAddress + module.textSize - 1));
  at += FormatBounded(buffer + at, size - at, " \"%s\"", module.name);
  const size_t nameLength = strlen(module.name);
  if (nameLength < 36) at += FormatBounded(buffer + at, size - at, "%*s", static_cast<int>(36 - nameLength), " ");
  at += FormatBounded(buffer + at, size - at, " (%s)", module.version);
  const int pad = 11 - static_cast<int>(strlen(module.version));
  if (pad > 0) at += FormatBounded(buffer + at, size - at, "%*s", pad, " ");
  const uint8_t* u = module.uuid;
  at += FormatBounded(buffer + at, size - at,
                      " <%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X>", u[0], u[1], u[2],
                      u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  at += FormatBounded(buffer + at, size - at, " \"%s\"", module.path);
  return at;
}

void FormatRegisters(ThreadId thread, TextWriter writer) {
#if defined(__x86_64__)
  if (thread == 0) return;
  ucontext_t own;
  const ucontext_t* context = static_cast<const ucontext_t*>(ThreadContext(thread));
  if (!context && thread == static_cast<ThreadId>(Raw::GetTid())) {
    if (getcontext(&own) != 0) return;
    context = &own;
  }
  if (!context) return;
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rdi", REG_RDI},
                    {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
                    {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                    {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL}, {"csgsfs", REG_CSGSFS}, {"err", REG_ERR}};
  char line[768];
  size_t at = 0;
  const size_t count = sizeof kRegisters / sizeof kRegisters[0];
  for (size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    const bool endOfLine = (i % 5) == 4;
    at += FormatBounded(line + at, sizeof line - at, last ? "%10s : 0x%016llx\n\n" : endOfLine ? "%10s : 0x%016llx\n" : "%10s : 0x%016llx",
                        kRegisters[i].name, static_cast<unsigned long long>(context->uc_mcontext.gregs[kRegisters[i].index]));
    if (endOfLine || last) {
      Emit(writer, line);
      at = 0;
    }
  }
  const struct _libc_fpstate* fp = context->uc_mcontext.fpregs;
  if (!fp || !IsReadable(reinterpret_cast<uintptr_t>(fp), sizeof *fp)) return;
  FormatBounded(line, sizeof line, "%10s : 0x%08x%10s : 0x%08x\n\n", "mxcsr", fp->mxcsr, "mxcsrmask", fp->mxcr_mask);
  Emit(writer, line);
  for (int r = 0; r < 16; r += 2) {
    char a[8], b[8];
    FormatBounded(a, sizeof a, "xmm%d", r);
    FormatBounded(b, sizeof b, "xmm%d", r + 1);
    const uint32_t* x = fp->_xmm[r].element;
    const uint32_t* y = fp->_xmm[r + 1].element;
    FormatBounded(line, sizeof line, "%10s : 0x%08x 0x%08x 0x%08x 0x%08x%10s : 0x%08x 0x%08x 0x%08x 0x%08x\n", a, x[0],
                  x[1], x[2], x[3], b, y[0], y[1], y[2], y[3]);
    Emit(writer, line);
  }
#else
  (void)thread;
  (void)writer;
#endif
}

void WriteThreadStack(ThreadId thread, const FrameRecord* frames, uint32_t count, TextWriter writer, bool withModules) {
  char line[512];
  char name[128];
  ThreadName(thread, name, sizeof name);
  if (name[0]) FormatBounded(line, sizeof line, "Thread 0x%08X \"%s\"\n", thread, name);
  else FormatBounded(line, sizeof line, "Thread 0x%08X\n", thread);
  Emit(writer, line);
  uint32_t previous = 0;
  uint32_t images[kMaxModules];
  uint32_t imageCount = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t ordinal = frames[i].ordinal;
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
  if (thread == static_cast<ThreadId>(Raw::GetTid())) ++skip;
  const uint32_t count = CaptureThreadStack(thread, skip, frames, 50);
  WriteThreadStack(thread, frames, count, writer, withModules);
}

void WriteAllThreadStacks(TextWriter writer, ThreadId leaveOut) {
  pid_t tids[Kobrinth::Platform::kMaxSuspendedThreads];
  const size_t count = Raw::ListThreads(tids, Kobrinth::Platform::kMaxSuspendedThreads);
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<ThreadId>(tids[i]) == leaveOut) continue;
    if (!first) Emit(writer, "\n\n");
    first = false;
    WriteStackOfThread(static_cast<ThreadId>(tids[i]), writer, 0, false);
  }
}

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
