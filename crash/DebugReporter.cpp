// The core's debug module (see DebugReporter.h): the assertion hook, the
// fatal-error pipeline with its inspector report, the exception log, the
// core's signal handler, small tools and the error-record queries.
// Only CoreSignalHandler runs in a signal handler, and it keeps the fatal
// path's rules: it copies the signal's data and registers (Registers.h),
// calls the callback and restores the previous action; no allocation, no
// loader, no locks. Everything else is not async-signal-safe, including
// the pipeline a callback may start in the dying process (RaiseFatalException,
// HandleFatalError, the inspector report): it allocates, takes locks,
// symbolises through the stack crawl and starts the error reporter.
#include "crash/DebugReporter.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/ChannelLog.h"
#include "core/Thread.h"
#include "crash/CrashCapture.h"
#include "crash/Registers.h"
#include "core/Process.h"
#include "core/String.h"
#include "crash/StackCrawl.h"
#include "platform/Bundle.h"
#include "platform/BundleLauncher.h"
#include "platform/FileStatus.h"
#include "platform/LaunchTrust.h"
#include "platform/LoadedModules.h"
#include "platform/RawSystem.h"
#include "platform/ThreadSuspension.h"

namespace Kobrinth::Debug {
namespace {

// The reports' folder: made (with its missing parents) 0755 whatever the
// creation mask.
void MakeErrorsFolder(const std::string& errors) {
  // create_directories answers true only when it made a folder in this call, so a folder that was
  // already there keeps the mode it has. The error-code form keeps a failure from throwing; the
  // callers notice it later, when the folder or the file in it cannot be opened.
  std::error_code error;
  if (std::filesystem::create_directories(errors, error)) Kobrinth::Platform::Raw::ChangePathMode(errors.c_str(), 0755);
}

// A report file is writable by its owner only, whatever the creation mask.
void CloseToOthers(int fd) {
  namespace Raw = Kobrinth::Platform::Raw;
  // The mode given to open counts only when the file is created, so a file that existed before may
  // still be open to group writes. The mask 07755 drops just the two write bits: 0664 becomes
  // 0644. A negative answer means the mode could not be read, and nothing is changed.
  const int permissions = Raw::PermissionsOf(fd);
  if (permissions >= 0 && (permissions & (S_IWGRP | S_IWOTH))) Raw::ChangeMode(fd, permissions & 07755);
}

// Guards Roots(), which is written by RegisterSourceRoot and read by CleanSourcePath.
std::mutex g_rootsMutex;
std::vector<std::string>& Roots() {
  // Allocated once and not freed, so an assertion raised while static objects are being destroyed
  // still finds a live list.
  static std::vector<std::string>* roots = new std::vector<std::string>;
  return *roots;
}

// Holds a callable hook at all times, because SetAssertionHook replaces null with the default;
// Assert relies on this and calls it without a check.
std::atomic<AssertionHook> g_hook{&AssertionHandler};
// Counts the asserts now running in the whole process, not per thread.
std::atomic<int> g_hookDepth{0};

// `size` includes the terminator, so Printf(128, ...) yields at most 127 characters and longer
// text is cut silently. It must be at least 1.
std::string Printf(size_t size, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string Printf(size_t size, const char* format, ...) {
  std::vector<char> buffer(size);
  va_list args;
  va_start(args, format);
  vsnprintf(buffer.data(), size, format, args);
  va_end(args);
  return buffer.data();
}

void WriteLine(int fd, const char* format, va_list args) {
  if (fd < 0) return;
  // At most 508 characters of text fit (509 with the terminator), and the CR LF then takes the
  // terminator's place and the byte after it. A long line therefore loses its tail but not its
  // line end. The result is written by length, as it no longer has a terminator.
  char line[511];
  vsnprintf(line, 509, format, args);
  const size_t length = strlen(line);
  line[length] = '\r';
  line[length + 1] = '\n';
  Kobrinth::Platform::Raw::WriteAll(fd, line, length + 2);
}

// A criterion that is switched off matches any record, and its value is then ignored. The category
// is compared with the record's `severity`.
bool Matches(const ErrorRecord* record, bool byCategory, int32_t category, bool byCode, int32_t code) {
  return (!byCategory || record->severity == category) && (!byCode || record->code == code);
}

// Walks the list from `head` and answers whether a record matched; an empty visitor makes it a
// plain test for existence. The guard counts the records walked, not the matches, so a list that
// loops back on itself still ends, though its records may then be visited more than once.
bool Visit(const ErrorRecord* head, bool byCategory, int32_t category, bool byCode, int32_t code,
           const ErrorVisitor& visit) {
  bool any = false;
  int guard = 0;
  for (const ErrorRecord* r = head; r && guard < kMaxErrorRecords * 4; r = r->next, ++guard) {
    if (!Matches(r, byCategory, category, byCode, code)) continue;
    any = true;
    if (visit) visit(*r);
  }
  return any;
}

}  // namespace

void FileLogWriter::Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(fd_, format, args);
  va_end(args);
}

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and O_TRUNC
// empties a file of the same name. After a failure the descriptor is negative and the write
// methods do nothing.
InspectorReport::InspectorReport(const std::string& path) {
  fd_ = Kobrinth::Platform::Raw::Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ >= 0) CloseToOthers(fd_);
}

InspectorReport::~InspectorReport() {
  if (fd_ >= 0) Kobrinth::Platform::Raw::Close(fd_);
}

void InspectorReport::Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(fd_, format, args);
  va_end(args);
}

// Writes the text whole and adds no line end. Long values go through here, since Write cuts a line
// at 508 characters.
void InspectorReport::WriteText(const std::string& text) {
  if (fd_ >= 0) Kobrinth::Platform::Raw::WriteAll(fd_, text.data(), text.size());
}

// A key "Application" with the value "x" gives "<Application:>", "x" and "<:Application>" on lines
// of their own, then an empty line. The value is not escaped, so it should not contain its own
// closing mark.
void InspectorReport::WriteSection(const std::string& key, const std::string& value) {
  WriteText("<" + key + ":>\r\n" + value + "\r\n<:" + key + ">\r\n\r\n");
}

const char* FatalErrorKindName(uint32_t kind) {
  switch (kind) {
    case kFatalException: return "Fatal Exception";
    case kAssertionFailure: return "Assertion Failure";
    default: return "Unknown Error";
  }
}

// Only the last two digits of `a` and the last digit of `b` count. MakeVersion(2, 3) is 19000011 +
// 20000 + 300 = 19020311, and MakeVersion(102, 13) gives the same number.
int32_t MakeVersion(int32_t a, int32_t b) { return 19000011 + 10000 * (a % 100) + 100 * (b % 10); }

// The prefix is kept as given apart from its slashes, which must have the form CleanSourcePath
// compares with. Include the final slash: with "C:/src" instead of "C:/src/" the shortened paths
// would begin with "/".
void RegisterSourceRoot(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_rootsMutex);
  std::string clean = prefix;
  for (char& c : clean)
    if (c == '\\') c = '/';
  Roots().push_back(clean);
}

// Turns the path's backslashes round and removes the first registered root that it starts with,
// ignoring case. With the root "C:/src/", "c:\SRC\crash\a.cpp" becomes "crash/a.cpp". Roots are
// tried in the order of registration, so a nested root must be registered before the one that
// contains it. Null gives an empty path.
std::string CleanSourcePath(const char* file) {
  std::string path = file ? file : "";
  if (path.size() > 511) path.resize(511);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::lock_guard<std::mutex> lock(g_rootsMutex);
  for (const std::string& root : Roots()) {
    if (!root.empty() && Kobrinth::String::StartsWithNoCase(path, root)) return path.substr(root.size());
  }
  return path;
}

// The time is written in UTC, unlike the report's time stamp, which is local. The line is cut to
// 2047 characters, and a cut line also loses its final newline.
std::string FormatAssertionLine(int64_t when, const char* expression, const char* message, const char* file, int line) {
  const time_t t = static_cast<time_t>(when);
  struct tm utc;
  gmtime_r(&t, &utc);
  return Printf(2048, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, CleanSourcePath(file).c_str(), line,
                expression ? expression : "", message ? message : "");
}

// Does not return. The text goes to standard error first, so it is seen even when the folder
// cannot be found or the log cannot be opened; these failures are passed over and the process
// still ends.
void AssertionHandler(const char* expression, const char* message, const char* file, int line) {
  const std::string text = FormatAssertionLine(time(nullptr), expression, message, file, line);
  Kobrinth::Platform::Raw::WriteAll(2, text.data(), text.size());
  char folder[1024];
  if (Kobrinth::Process::GetApplicationDirectory(folder, sizeof folder)) {
    std::string errors = std::string(folder) + "/Errors";
    for (char& c : errors)
      if (c == '\\') c = '/';
    MakeErrorsFolder(errors);
    // O_APPEND keeps the assertions of earlier runs and puts each write at the end of the file,
    // even when two processes share the log.
    const int fd = Kobrinth::Platform::Raw::Open((errors + "/Assert.log").c_str(),
                                                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      CloseToOthers(fd);
      Kobrinth::Platform::Raw::WriteAll(fd, text.data(), text.size());
      Kobrinth::Platform::Raw::Close(fd);
    }
  }
  // The trap is raised only under a debugger, which stops here with the stack intact. Without one
  // its default action would end the process before abort could.
  if (Kobrinth::Platform::TracerPid() != 0) raise(SIGTRAP);
  abort();
}

void SetAssertionHook(AssertionHook hook) { g_hook.store(hook ? hook : &AssertionHandler); }

// Only the first assert at a time reaches the hook. One raised inside the hook, or by another
// thread meanwhile, returns to its caller unreported, which prevents endless recursion. When a
// custom hook returns, the program continues after the assert.
void Assert(const char* expression, const char* file, int line) {
  if (g_hookDepth.fetch_add(1) == 0) g_hook.load()(expression, "", file, line);
  g_hookDepth.fetch_sub(1);
}

// The decimal number is the low 16 bits of the kind and the hexadecimal one is the whole value:
// 0x00010005 gives "ERROR #5 (0x00010005)" and then the kind's name.
std::string FormatTitle(uint32_t kind) {
  return Printf(128, "ERROR #%u (0x%08x) %s", kind & 0xFFFFu, kind, FatalErrorKindName(kind));
}

// Builds for example "a.cpp(12) : error 5: " and then the title. A line of 0 or less is left out,
// as for exceptions, which have no source line. Name and result are both cut to 127 characters, so
// a long name pushes out the title.
std::string FormatHeadline(const char* name, int line, uint32_t kind, const std::string& title) {
  std::string headline = std::string(name ? name : "").substr(0, 127);
  if (line > 0) headline += Printf(32, "(%u)", static_cast<unsigned>(line));
  headline += Printf(32, " : error %u: ", kind & 0xFFFFu);
  headline += title;
  return headline.substr(0, 127);
}

// An assertion shows its file, line and expression; any other kind shows `name` as the exception
// and `text` as a paragraph. The crashed thread comes last, so it is the first thing lost when the
// whole text exceeds 2047 characters.
std::string FormatCriticalErrorText(const std::string& title, const char* bundleName, uint32_t kind, const char* name,
                                    int line, const char* text, uint32_t thread) {
  std::string out = Printf(2048, "This application has encountered a critical error:\n\n%s\n", title.c_str());
  out += Printf(2048, "Program:\t%s\n", bundleName ? bundleName : "");
  if (kind == kAssertionFailure) {
    out += Printf(2048, "File:\t%s\nLine:\t%d\n", name ? name : "", line);
    out += Printf(2048, "Expression:\t%s\n", text ? text : "");
  } else {
    out += Printf(2048, "Exception:\t%s\n", name ? name : "");
    out += Printf(2048, "\n%s\n\n", text ? text : "");
  }
  out += Printf(64, "Crashed Thread:\t0x%08x\n", thread);
  return out.substr(0, 2047);
}

// Puts CR before a lone LF and leaves existing CR LF pairs alone: "a\nb" becomes "a\r\nb\r\n". A
// line end is added in any case, so text that already ends with one is followed by an empty line.
std::string ToReportLines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out + "\r\n";
}

// The result is an index into the names in ExceptionCodeName. SIGFPE gives 5 for integer division
// too; FatalExceptionName is the one that tells these cases apart, by the signal's code.
int32_t SignalToExceptionCode(int signal) {
  switch (signal) {
    case SIGINT: return 6;
    case SIGILL: return 2;
    case SIGFPE: return 5;
    case SIGBUS:
    case SIGSEGV: return 3;
    default: return 1;
  }
}

const char* ExceptionCodeName(int32_t code) {
  static const char* const kNames[] = {
      "no exception",   "unknown exception",        "illegal instruction", "memory access violation",
      "divide by zero", "floating-point exception", "interrupt/break"};
  // The bound must follow the number of names above. Values outside it, such as -1 or 7, share the
  // text of code 1.
  return code >= 0 && code < 7 ? kNames[code] : "unknown exception";
}

namespace {

// Shared by FormatExceptionLog and WriteExceptionLog, which must pass the same arguments in this
// order: the name, the signal number as the native code, the address, then ten registers with EDI
// before ESI. A change here has to be made in both.
constexpr const char* kExceptionLogFormat =
    "\n\tKobrinth Core Exception: %s\n\tNative Exception Code: 0x%x\n\tException Address: 0x%08lx\n"
    "\tEAX    = 0x%08lx\n\tEBX    = 0x%08lx\n\tECX    = 0x%08lx\n\tEDX    = 0x%08lx\n\tEDI    = 0x%08lx\n"
    "\tESI    = 0x%08lx\n\tESP    = 0x%08lx\n\tEBP    = 0x%08lx\n\tEIP    = 0x%08lx\n\tEFLAGS = 0x%08lx\n\t";

void CoreLogWriter(uint32_t channel, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void CoreLogWriter(uint32_t channel, const char* fileName, const char* format, ...) {
  // The lock covers the whole print and is released only when it was obtained, hence the early
  // return.
  if (!Kobrinth::Log::Lock(channel)) return;  // the channel log has been shut down
  va_list args;
  va_start(args, format);
  Kobrinth::Log::VPrint(channel, fileName, format, args);
  va_end(args);
  Kobrinth::Log::Unlock();
}

std::atomic<LogChannelWriter> g_logWriter{&CoreLogWriter};

// The format's %lx expects unsigned long, and uint64_t can be a different type of the same size.
unsigned long Wide(uint64_t value) { return static_cast<unsigned long>(value); }

}  // namespace

std::string FormatExceptionLog(int32_t code, int signal, uintptr_t address, const ExceptionRegisters& r) {
  return Printf(2048, kExceptionLogFormat, ExceptionCodeName(code), static_cast<unsigned>(signal), Wide(address),
                Wide(r.eax), Wide(r.ebx), Wide(r.ecx), Wide(r.edx), Wide(r.edi), Wide(r.esi), Wide(r.esp), Wide(r.ebp),
                Wide(r.eip), Wide(r.eflags));
}

// Null brings back the core's own writer, so the stored pointer can be called without a check.
void SetLogChannelWriter(LogChannelWriter writer) { g_logWriter.store(writer ? writer : &CoreLogWriter); }

void WriteExceptionLog(int32_t code, int signal, uintptr_t address, const ExceptionRegisters& r) {
  g_logWriter.load()(kExceptionLogChannel, "Exceptions.log", kExceptionLogFormat, ExceptionCodeName(code),
                     static_cast<unsigned>(signal), Wide(address), Wide(r.eax), Wide(r.ebx), Wide(r.ecx), Wide(r.edx),
                     Wide(r.edi), Wide(r.esi), Wide(r.esp), Wide(r.ebp), Wide(r.eip), Wide(r.eflags));
}

void WriteExceptionLog(const CoreException& exception) {
  WriteExceptionLog(exception.code, exception.signal, exception.address, exception.registers);
  // The process may end with the signal: the text must reach the file now.
  Kobrinth::Log::CloseAllFiles();
}

// ---- the core's signal handler ----

const int kCoreSignals[5] = {SIGINT, SIGILL, SIGFPE, SIGBUS, SIGSEGV};

namespace {

// The signal table, the previous actions and the ownership flags are parallel arrays that share
// one index. A previous action is meaningful only while its flag is true.
constexpr size_t kCoreSignalCount = sizeof kCoreSignals / sizeof kCoreSignals[0];
std::atomic<CoreSignalCallback> g_coreCallback{nullptr};
struct sigaction g_previousActions[kCoreSignalCount];
std::atomic<bool> g_ownAction[kCoreSignalCount];
std::mutex g_signalMutex;  // installing and removing; never taken by the handler

int CoreSignalIndex(int signal) {
  for (size_t i = 0; i < kCoreSignalCount; ++i)
    if (kCoreSignals[i] == signal) return static_cast<int>(i);
  return -1;
}

// Besides steering the handler, this decides what RaiseFatalException reports: SIGINT is not a
// fault, so it passes on to its previous action without a report.
bool IsFault(int signal) { return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE; }

// Runs in the interrupted thread: only copies and system calls of its own.
void CoreSignalHandler(int signal, siginfo_t* info, void* context) {
  // The callback and the system calls below may change errno. The interrupted code must find its
  // own value if it continues.
  const int savedErrno = errno;
  CoreException exception;
  exception.code = SignalToExceptionCode(signal);
  exception.signal = signal;
  exception.signalCode = info ? info->si_code : 0;
  // si_addr holds an address only for faults. For a signal like SIGINT the same bytes of siginfo
  // have another meaning, so the address stays 0.
  exception.address = info && IsFault(signal) ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  exception.context = static_cast<const ucontext_t*>(context);
  if (exception.context) exception.registers = Bootstrapper::CrashRegisters::ExceptionRegistersOf(exception.context);
  // RaiseFatalException, the callback set by Initialize, does not come back for a fault, so the
  // steps below then do not run. They serve SIGINT and callbacks that return.
  if (const CoreSignalCallback callback = g_coreCallback.load()) callback(exception);
  // The signal takes its previous action: a fault when its instruction runs
  // again, a sent signal at once (it stays blocked until this handler ends).
  const int index = CoreSignalIndex(signal);
  // The exchange lets only one party give the action back, whether this handler, another thread's
  // or SetCoreSignalHandler. Later signals of this kind no longer come here until the handler is
  // installed again.
  if (index >= 0 && g_ownAction[index].exchange(false)) ::sigaction(signal, &g_previousActions[index], nullptr);
  // A code of 0 or less means that a process sent the signal, so no instruction will fault again
  // and it must be raised anew. A bad read (SEGV_MAPERR, which is positive) just returns and
  // faults again under the previous action. SIGINT is raised again whatever its code.
  if (!info || info->si_code <= 0 || !IsFault(signal)) raise(signal);
  errno = savedErrno;
}

}  // namespace

// Installs the handler for the five signals, or with a null callback gives back those it still
// holds. `install` takes the place of sigaction in this function; the handler itself calls
// sigaction directly. Calling it again with another callback swaps the callback and installs only
// the signals that are not held at the moment.
bool SetCoreSignalHandler(CoreSignalCallback callback, SigactionFunction install) {
  std::lock_guard<std::mutex> lock(g_signalMutex);
  if (!callback) {
    for (size_t i = 0; i < kCoreSignalCount; ++i) {
      if (g_ownAction[i].exchange(false)) install(kCoreSignals[i], &g_previousActions[i], nullptr);
    }
    // Cleared after the actions are restored, so a signal that arrives during the removal still
    // finds its callback.
    g_coreCallback.store(nullptr);
    return true;
  }
  // Stored before any action is installed, because a signal may arrive as soon as the first one is
  // in place.
  g_coreCallback.store(callback);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = &CoreSignalHandler;
  // On the thread's own stack: the callback may write a whole report, more
  // than an alternate signal stack holds.
  action.sa_flags = SA_SIGINFO;
  // No other signal is blocked while the handler runs; the one being handled is blocked by the
  // system, since SA_NODEFER is not set.
  sigemptyset(&action.sa_mask);
  // Marks the signals taken by this call. Those held from an earlier call must survive a failure
  // here.
  bool madeNow[kCoreSignalCount] = {};
  for (size_t i = 0; i < kCoreSignalCount; ++i) {
    if (g_ownAction[i].load()) continue;  // already ours: its previous action stays kept
    struct sigaction previous;
    if (install(kCoreSignals[i], &action, &previous) != 0) {
      // Undo what this call installed, so that nothing is half set.
      for (size_t k = 0; k < i; ++k) {
        if (!madeNow[k]) continue;
        g_ownAction[k].store(false);
        install(kCoreSignals[k], &g_previousActions[k], nullptr);
      }
      // The callback may be dropped only when no signal is held any more; otherwise the handlers
      // left from an earlier call would find none.
      bool anyLeft = false;
      for (size_t k = 0; k < kCoreSignalCount; ++k) anyLeft = anyLeft || g_ownAction[k].load();
      if (!anyLeft) g_coreCallback.store(nullptr);
      return false;
    }
    // The action is kept before the flag is set, because the handler reads it as soon as it sees
    // the flag.
    g_previousActions[i] = previous;
    g_ownAction[i].store(true);
    madeNow[i] = true;
  }
  return true;
}

// Words a signal in the terms of Mach exceptions. SIGSEGV with SEGV_MAPERR at address 0x10 gives
// "EXC_BAD_ACCESS KERN_INVALID_ADDRESS (00000010)". Eight digits are the minimum, so a larger
// address prints in full.
std::string FatalExceptionName(int signal, int signalCode, uintptr_t address) {
  const char* name = "UNKNOWN EXCEPTION";
  const char* code = "";
  switch (signal) {
    case SIGSEGV:
      name = "EXC_BAD_ACCESS";
      code = signalCode == SEGV_ACCERR ? " KERN_PROTECTION_FAILURE" : " KERN_INVALID_ADDRESS";
      break;
    case SIGBUS:
      name = "EXC_BAD_ACCESS";
      code = " KERN_PROTECTION_FAILURE";
      break;
    case SIGILL:
      name = "EXC_BAD_INSTRUCTION";
      code = " EXC_I386_INVOP";
      break;
    case SIGFPE:
      name = "EXC_ARITHMETIC";
      // The integer and range errors have codes of their own; what remains, such as a
      // floating-point division by zero, falls to the SSE name.
      code = signalCode == FPE_INTDIV   ? " EXC_I386_DIV"
             : signalCode == FPE_INTOVF ? " EXC_I386_INTO"
             : signalCode == FPE_FLTSUB ? " EXC_I386_BOUND"
                                        : " EXC_I386_SSEEXTERR";
      break;
    default: break;
  }
  return Printf(128, "%s%s (%8.8lx)", name, code, static_cast<unsigned long>(address));
}

namespace {

std::mutex g_configurationMutex;
Configuration& StoredConfiguration() {
  // Not freed, like the handler table below, so a fatal error during the program's exit can still
  // read it.
  static Configuration* configuration = new Configuration;
  return *configuration;
}

struct HandlerTable {
  std::mutex mutex;
  std::vector<std::pair<FatalFilter, FatalAction>> pairs;
};
HandlerTable& Handlers() {
  static HandlerTable* table = new HandlerTable;
  return *table;
}

// Set by the first HandleFatalError and not cleared again, even when the pre-hook takes the error.
std::atomic<bool> g_fatalClaimed{false};

// Cuts the text to N - 1 characters and terminates it. The "%s" matters: the texts may contain
// percent signs, which must not be read as a format.
template <size_t N>
void Store(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}

// Final slashes are dropped first, so "/Games/X.app/" gives "X.app" and not an empty name.
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/Games/X.app/" gives "/Games", and a name without a slash gives ".", the current folder.
std::string FolderOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Counters that keep a writer from being entered again while it runs.
std::atomic<int> g_reportDepth{0};
std::atomic<int> g_headerDepth{0};
std::atomic<int> g_blocksDepth{0};

// Raises the counter on entry and lowers it on exit, also for those that came second, so the two
// stay in balance on an early return. Only the entry that found 0 is First. The counters are
// shared by all threads, so another thread is turned away just like a recursive call.
struct Reentry {
  explicit Reentry(std::atomic<int>& counter) : counter_(counter), first_(counter.fetch_add(1) == 0) {}
  ~Reentry() { counter_.fetch_sub(1); }
  bool First() const { return first_; }

 private:
  std::atomic<int>& counter_;
  bool first_;
};

std::atomic<FatalPreHook> g_preHook{nullptr};
std::atomic<FatalNotifyHook> g_notifyHook{nullptr};
// Goes from 0 to 1 once and stays there: the static record in RaiseFatal serves one fatal error in
// the life of the process.
std::atomic<int> g_recordClaim{0};  // the static record, claimed by compare-and-swap

// Given to the thread suspension as its source of names. Threads without a core record get an
// empty name; `size` must be at least 1.
void CoreThreadName(char* buffer, size_t size) {
  buffer[0] = 0;
  if (const Kobrinth::Thread::ThreadRecord* record = Kobrinth::Thread::GetCurrent())
    snprintf(buffer, size, "%s", record->Name());
}

// The frames of a thread: the calling one by its own frame pointers, any
// other while it is held still (none when it could not be).
uint32_t ThreadFrames(pid_t thread, uintptr_t* out, uint32_t capacity) {
  Bootstrapper::CrashCapture::FrameRecord frames[128];
  // The local buffer limits the request to 128 frames, however large the caller's array is.
  const uint32_t count = Bootstrapper::CrashCapture::CaptureThreadStack(
      static_cast<Bootstrapper::CrashCapture::ThreadId>(thread), 0, frames, capacity < 128 ? capacity : 128);
  for (uint32_t i = 0; i < count; ++i) out[i] = frames[i].pc;
  return count;
}

// Gives the address, the symbol and, from column 32 on, the image with the offset. Without a
// symbol it is the address alone, which contains no space; WriteInspectorReport depends on that to
// recognise an unnamed frame, so keep spaces out of that form.
std::string FrameLine(uintptr_t address) {
  char name[512];
  uint32_t offset = 0;
  System_StackCrawl::SymbolizeAddress(address, name, sizeof name, &offset, nullptr, 0, nullptr);
  std::string line = Printf(64, "%p", reinterpret_cast<void*>(address));
  if (!name[0]) return line;
  line += " " + std::string(name);
  System_StackCrawl::ImageSegment segment;
  if (System_StackCrawl::FindImageForAddress(address, &segment)) {
    if (line.size() < 32) line.append(32 - line.size(), ' ');
    line += " " + LastComponent(segment.path) + Printf(32, "+%u", offset);
  }
  return line;
}

std::string AddressLine(uintptr_t address) {
  return Printf(128, "DBG-ADDR<%p>(\"%s\")\r\n", reinterpret_cast<void*>(address), "");
}

}  // namespace

// Returns a copy taken under the lock, so a caller sees one consistent state and may use it
// without holding the lock.
Configuration GetConfiguration() {
  std::lock_guard<std::mutex> lock(g_configurationMutex);
  return StoredConfiguration();
}

void SetConfiguration(const Configuration& configuration) {
  std::lock_guard<std::mutex> lock(g_configurationMutex);
  StoredConfiguration() = configuration;
}

// Answers an empty path when the reporter's folder does not exist, and LaunchErrorReporter then
// starts nothing. Only existence is looked at here; the owner and permission check comes just
// before the launch.
std::string FindErrorReporter() {
  char folder[1024];
  if (!Kobrinth::Process::GetApplicationDirectory(folder, sizeof folder)) return std::string();
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  const std::string reporter = base + "Ashen Realm.app/Contents/Resources/Error Reporter.app";
  return Kobrinth::Platform::IsFolder(reporter) ? reporter : std::string();
}

bool DefaultFilter(const FatalErrorRecord&) { return true; }

// The order of registration is the order in which HandleFatalError runs the pairs. A null filter
// accepts all errors, and an empty action is skipped there. The table takes 15 pairs; after that
// the answer is false.
bool RegisterHandler(FatalFilter filter, FatalAction action) {
  std::lock_guard<std::mutex> lock(Handlers().mutex);
  if (Handlers().pairs.size() >= 15) return false;
  Handlers().pairs.emplace_back(filter ? std::move(filter) : FatalFilter(&DefaultFilter), std::move(action));
  return true;
}

void ClearHandlers() {
  std::lock_guard<std::mutex> lock(Handlers().mutex);
  Handlers().pairs.clear();
}

// Fills the configuration, registers the default handlers and installs the signal handler. It
// starts from the current configuration, so fields it does not set keep their values. Handlers add
// up: a second call without ClearHandlers would register these three again.
void Initialize(const char* projectName, int32_t version, int32_t build) {
  Configuration configuration = GetConfiguration();
  Store(configuration.projectName, projectName ? projectName : "");
  Store(configuration.configurationName, "Release");
  // Replaces the last digit by 1: 19020317 becomes 19020311, and a result of MakeVersion, which
  // ends in 1 already, stays as it is.
  configuration.projectNumber = version - version % 10 + 1;
  configuration.buildNumber = build;
  Store(configuration.reporterPath, FindErrorReporter());
  char folder[1024];
  if (Kobrinth::Process::GetApplicationDirectory(folder, sizeof folder)) Store(configuration.applicationFolder, folder);
  SetConfiguration(configuration);
  // The report must come before the launch, because the launch needs the report path that this
  // action stores in the record.
  RegisterHandler(&DefaultFilter, [](FatalErrorRecord& record) { WriteInspectorReport(record); });
  RegisterHandler(&DefaultFilter, [](FatalErrorRecord&) {});
  RegisterHandler(&DefaultFilter, [](FatalErrorRecord& record) { LaunchErrorReporter(record); });
  // The exception handler: the core's signal handler stands where the
  // exception port stands on other systems.
  if (!Bootstrapper::CrashCapture::IsDisabledByPreference()) SetCoreSignalHandler(&RaiseFatalException);
}

// Derives the remaining fields from the kind, name, line, text and thread that the caller has set.
// The order counts: the critical text needs the bundle's name, and both it and the headline need
// the title.
void PrepareFatalError(FatalErrorRecord& record) {
  const Configuration configuration = GetConfiguration();
  const std::string bundle = Kobrinth::Platform::MainBundlePath();
  Store(record.bundlePath, bundle);
  Store(record.bundleName, LastComponent(bundle));
  // The folder found by Initialize comes first; the bundle's parent is used when Initialize has
  // not run or found none.
  Store(record.bundleFolder,
        configuration.applicationFolder[0] ? std::string(configuration.applicationFolder) : FolderOf(bundle));
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Local time, with dots in place of colons because the stamp becomes part of the report's file
  // name.
  Store(record.timeStamp, Printf(64, "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
  std::string errors = std::string(record.bundleFolder) + "/Errors";
  MakeErrorsFolder(errors);
  // When the "Errors" folder cannot be made, the report goes beside the bundle instead of being
  // lost.
  if (!Kobrinth::Platform::IsFolder(errors)) errors = record.bundleFolder;
  Store(record.errorsFolder, errors);
  // A title that a hook or the caller has already set is kept.
  if (!record.title[0]) Store(record.title, FormatTitle(record.kind));
  Store(record.headline, FormatHeadline(record.name, record.line, record.kind, record.title));
  Store(record.criticalText, FormatCriticalErrorText(record.title, record.bundleName, record.kind, record.name,
                                                     record.line, record.text, record.thread));
}

namespace {

void WriteReportHeader(InspectorReport& report, const Configuration& configuration, const FatalErrorRecord& record) {
  Reentry reentry(g_headerDepth);
  if (!reentry.First()) return;
  report.Write("%s", std::string(78, '=').c_str());
  report.Write("%s: %s (build %d)", configuration.projectName, configuration.configurationName,
               configuration.buildNumber);
  report.Write("%s", "");
  const char* user = getenv("USER");
  char host[256] = {};
  // One byte is held back because gethostname may leave a cut name without a terminator; the
  // buffer starts zeroed, so that last byte ends it.
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) snprintf(host, sizeof host, "<unknown>");
  report.Write("%-10s%s", "App:", record.bundlePath);
  report.Write("%-10s%s", "Time:", record.timeStamp);
  report.Write("%-10s%s", "User:", user && user[0] ? user : "<unknown>");
  report.Write("%-10s%s", "Computer:", host);
  report.Write("%s", std::string(78, '-').c_str());
}

// The manual blocks: the registers only. The memory dump is left out on
// purpose: it could copy secrets from memory into the file.
void WriteManualBlocks(InspectorReport& report, const FatalErrorRecord& record) {
  Reentry reentry(g_blocksDepth);
  if (!reentry.First()) return;
  const std::string dash(78, '-');
  report.WriteText("\r\n" + dash + "\r\n");
  report.WriteText("\r\n" + std::string(40, '-') + "\r\n    x86 Registers\r\n" + std::string(40, '-') + "\r\n\r\n");
  // Errors raised by RaiseFatalError carry no context, so their report has the heading without
  // registers.
  if (record.hasThreadContext)
    report.WriteText(FormatRegisterBlock(record.context, record.hasFloatState ? &record.floatState : nullptr));
  report.WriteText(dash + "\r\n");
}

}  // namespace

// Writes the header, the critical text, the keyed sections, the stacks of the threads and the
// modules. It answers false, with nothing written, when a report is already being made or the file
// cannot be opened. The record must have been through PrepareFatalError, which supplies the
// folder, the time stamp and the texts.
bool WriteInspectorReport(FatalErrorRecord& record) {
  Reentry reentry(g_reportDepth);
  if (!reentry.First()) return false;
  const Configuration configuration = GetConfiguration();
  // A record with a thread context is named "Crash", any other "Error", as in "2013-05-01 14.03.22
  // Error.txt".
  const std::string path = Printf(1200, "%s/%s %s.%s", record.errorsFolder, record.timeStamp,
                                  record.hasThreadContext ? "Crash" : "Error", "txt");
  InspectorReport report(path);
  if (!report.IsOpen()) return false;
  // Stored only once the file is open: an empty report path is what tells LaunchErrorReporter that
  // there is nothing to show.
  Store(record.reportPath, path);
  WriteReportHeader(report, configuration, record);
  report.WriteText(ToReportLines(record.criticalText));
  report.WriteSection("Application", configuration.applicationText);
  report.WriteText("\r\n");
  report.WriteSection("Inspector.ProjectId", Printf(32, "%d", configuration.inspectorProjectId));
  report.WriteSection("Inspector.BuildNumber", configuration.buildNumberText);
  report.WriteSection("Inspector.Module", configuration.moduleText);
  report.WriteSection("Inspector.Platform", configuration.platformText);
  report.WriteSection("Inspector.Priority", configuration.priorityText);
  report.WriteSection("Inspector.Summary", record.headline);
  // Every thread of the process: the others are held still only while
  // their return addresses are taken (naming them may allocate or lock,
  // which a held thread could block).
  constexpr size_t kOtherFrames = 64;
  const pid_t self = static_cast<pid_t>(Kobrinth::Platform::Raw::GetTid());
  // Static because the tables are too large to put on a thread's stack lightly, above all in a
  // crash. The reentry guard at the top keeps them to one user at a time.
  static pid_t threads[Kobrinth::Platform::kMaxSuspendedThreads];
  static uintptr_t threadFrames[Kobrinth::Platform::kMaxSuspendedThreads][kOtherFrames];
  static uint32_t threadFrameCounts[Kobrinth::Platform::kMaxSuspendedThreads];
  size_t threadCount = ListProcessThreads(threads, Kobrinth::Platform::kMaxSuspendedThreads);
  // If the threads cannot be listed, the report still covers the calling one.
  if (threadCount == 0) threads[threadCount++] = self;
  size_t suspended = 0;
  // The calling thread is left out, as it does the work. When suspension cannot be installed the
  // report goes on with what it can get.
  if (threadCount > 1 && Kobrinth::Platform::InstallThreadSuspension(&CoreThreadName))
    suspended = Kobrinth::Platform::SuspendThreadsExcept(&self, 1, 500);
  // Only addresses are collected in this loop. The calling thread is marked 0 here and its stack
  // is taken after the others run again.
  for (size_t t = 0; t < threadCount; ++t)
    threadFrameCounts[t] = threads[t] == self ? 0 : ThreadFrames(threads[t], threadFrames[t], kOtherFrames);
  if (suspended) Kobrinth::Platform::ResumeSuspendedThreads();
  uintptr_t frames[128];
  const size_t count = ThreadFrames(self, frames, 128);
  std::string assertion;
  std::string hash = "DBG-OPTIONS<FunctionsOnly>\r\n";
  for (size_t i = 0; i < count; ++i) {
    const std::string line = FrameLine(frames[i]);
    // A line without a space has no symbol, so the address is written in its DBG-ADDR form, to be
    // resolved later. The hash block takes this form for all frames.
    assertion += (line.find(' ') == std::string::npos ? AddressLine(frames[i]) : line + "\r\n");
    hash += AddressLine(frames[i]);
  }
  hash += "DBG-OPTIONS<>\r\n";
  report.WriteSection("Inspector.Assertion", assertion);
  report.WriteSection("Inspector.HashBlock", hash);
  report.Write("Showing %d threads...", static_cast<int>(threadCount));
  report.Write("%s", "======================");
  for (size_t t = 0; t < threadCount; ++t) {
    report.Write("Thread %d/%d - Thread Id: %d", static_cast<int>(t + 1), static_cast<int>(threadCount),
                 static_cast<int>(threads[t]));
    // The calling thread shows its own list of up to 128 frames, the others the up to 64 taken
    // while they were held.
    const size_t n = threads[t] == self ? count : threadFrameCounts[t];
    const uintptr_t* list = threads[t] == self ? frames : threadFrames[t];
    for (size_t i = 0; i < n; ++i) report.Write("%s", FrameLine(list[i]).c_str());
  }
  // Modules of interest.
  static Kobrinth::Platform::LoadedModule modules[512];
  const size_t moduleCount = Kobrinth::Platform::ListLoadedModules(modules, 512);
  std::string moduleLines;
  for (size_t i = 0; i < moduleCount; ++i) {
    const std::string_view path = modules[i].path;
    using Kobrinth::String::ContainsNoCase;
    // Only modules whose path contains one of these words, in any case, are listed; the rest are
    // left out of the section.
    if (!ContainsNoCase(path, "opengl") && !ContainsNoCase(path, "corvane") &&
        !ContainsNoCase(path, "system/library/extensions") && !ContainsNoCase(path, "agl"))
      continue;
    // Sixteen bytes are printed in the grouping of a GUID, with the high byte first: 12 34 56 78
    // at the start gives "12345678".
    const uint8_t* u = modules[i].buildId;
    moduleLines += Printf(
        1200, "DBG-MODULE<%p,%08lx,\"%s\",\"%s\",%u,{%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x},%u,%u>\r\n",
        reinterpret_cast<void*>(modules[i].loadAddress), static_cast<unsigned long>(modules[i].textSize),
        modules[i].path, LastComponent(modules[i].path).c_str(), 0u,
        static_cast<unsigned>(u[0] << 24 | u[1] << 16 | u[2] << 8 | u[3]), static_cast<unsigned>(u[4] << 8 | u[5]),
        static_cast<unsigned>(u[6] << 8 | u[7]), u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15], 0u, 0u);
  }
  report.WriteSection("Inspector.DebugModules", moduleLines);
  WriteManualBlocks(report, record);
  return true;
}

// Needs a reporter path from the configuration and a report that was really opened; without either
// it answers false. The report's path is the reporter's only argument.
bool LaunchErrorReporter(const FatalErrorRecord& record) {
  const Configuration configuration = GetConfiguration();
  if (!configuration.reporterPath[0] || !record.reportPath[0]) return false;
  // The reporter runs with our rights: only one of this user or of root, in
  // folders nobody else can change, and the very path that was checked.
  std::string resolved;
  if (!Kobrinth::Platform::LaunchProblem(configuration.reporterPath, Kobrinth::Platform::EffectiveUserId(), &resolved)
           .empty())
    return false;
  Kobrinth::Process::LaunchOptions options;
  options.arguments.push_back(record.reportPath);
  return Kobrinth::Process::Launch(resolved.c_str(), options, nullptr);
}

// Null switches a hook off. The pre-hook can take the error over by answering true; the notify
// hook only watches.
void SetFatalErrorHooks(FatalPreHook preHook, FatalNotifyHook notifyHook) {
  g_preHook.store(preHook);
  g_notifyHook.store(notifyHook);
}

// Both flags are needed: RaiseFatal claims the record a moment before HandleFatalError sets its
// own flag, and a direct call of HandleFatalError does not touch the record claim.
bool IsFatalErrorClaimed() { return g_fatalClaimed.load() || g_recordClaim.load() != 0; }

// Runs the hooks, completes the record, runs the handlers in order and ends the process. It
// returns in two cases only: another error was first, or the pre-hook took this one. The claim
// stays set in both, so later errors are not handled.
void HandleFatalError(FatalErrorRecord& record) {
  // One fatal error at a time: a second one returns at once.
  if (g_fatalClaimed.exchange(true)) return;
  if (const FatalPreHook pre = g_preHook.load(); pre && pre(record)) return;  // the hook took it
  // Runs before PrepareFatalError, so the hook sees only what the caller has set, and a title it
  // writes is kept.
  if (const FatalNotifyHook notify = g_notifyHook.load()) notify(record);
  PrepareFatalError(record);
  std::vector<std::pair<FatalFilter, FatalAction>> pairs;
  {
    // The pairs are copied so that the lock is free while they run; an action that registers or
    // clears handlers would otherwise block on it.
    std::lock_guard<std::mutex> lock(Handlers().mutex);
    pairs = Handlers().pairs;
  }
  for (auto& pair : pairs) {
    // Filters are asked one by one, between the actions, so a filter sees what earlier actions
    // changed in the record.
    if (pair.first(record) && pair.second) pair.second(record);
  }
  // _exit skips exit handlers, static destructors and the flushing of stdio buffers, which could
  // hang or fault in a damaged process.
  _exit(record.exitCode);
}

namespace {

// Does not return: either HandleFatalError ends the process or the thread waits in the loop at the
// end.
[[noreturn]] void RaiseFatal(uint32_t kind, const char* name, int32_t line, const char* text, int32_t exitCode,
                             const ucontext_t* context) {
  static FatalErrorRecord record;
  // The record is claimed before it is filled: a second fatal error (another
  // thread, or a fault while the first is handled) never writes into it.
  int expected = 0;
  if (g_recordClaim.compare_exchange_strong(expected, 1)) {
    record.kind = kind;
    Store(record.name, name ? name : "");
    record.line = line;
    Store(record.text, text ? text : "");
    record.exitCode = exitCode;
    record.thread = static_cast<uint32_t>(Kobrinth::Platform::Raw::GetTid());
    // The context belongs to the signal frame, so its contents are copied into the record instead
    // of keeping the pointer.
    if (context) {
      record.hasThreadContext = true;
      record.hasFloatState = Bootstrapper::CrashRegisters::CopyContext(*context, &record.context, &record.floatState);
    }
    HandleFatalError(record);
  }
  // Another fatal error is being handled (or a pre-hook took this one): it
  // decides how the process ends.
  for (;;) pause();
}

}  // namespace

void RaiseFatalError(uint32_t kind, const char* name, int32_t line, const char* text, int32_t exitCode) {
  RaiseFatal(kind, name, line, text, exitCode, nullptr);
}

void RaiseFatalException(const CoreException& exception) {
  if (!IsFault(exception.signal)) return;  // left to the signal's previous action
  const std::string name = FatalExceptionName(exception.signal, exception.signalCode, exception.address);
  RaiseFatal(kFatalException, name.c_str(), 0, ExceptionCodeName(exception.code), 1, exception.context);
}

// Writes four registers to a line, separated by two spaces, and ends the last line even when it is
// not full: six entries give one line of four and one of two. The width is in bytes, and a value
// is padded with zeros to twice as many digits.
std::string FormatRegisterBlock(const ucontext_t& context, const struct _libc_fpstate* floatState) {
  namespace Registers = Bootstrapper::CrashRegisters;
  Registers::RegisterEntry entries[Registers::kMaxRegisterEntries];
  const size_t count = Registers::RegisterBlockEntries(context, floatState, entries, Registers::kMaxRegisterEntries);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const Registers::RegisterEntry& e = entries[i];
    std::string value;
    switch (e.width) {
      case 1: value = Printf(8, "%2.2x", static_cast<unsigned>(e.value)); break;
      case 2: value = Printf(8, "%4.4x", static_cast<unsigned>(e.value)); break;
      case 4: value = Printf(16, "%8.8x", static_cast<unsigned>(e.value)); break;
      default: value = Printf(24, "%16.16lx", static_cast<unsigned long>(e.value)); break;
    }
    out += Printf(64, "%-6s = ", e.name) + value;
    out += (i % 4 == 3 || i + 1 == count) ? "\r\n" : "  ";
  }
  return out;
}

size_t ListProcessThreads(pid_t* threads, size_t capacity) {
  return Kobrinth::Platform::Raw::ListThreads(threads, capacity);
}

// ---- small tools ----

void PrintError(const char* text) {
  if (text) Kobrinth::Platform::Raw::WriteAll(2, text, strlen(text));
}

void BreakAndAbort() {
  if (Kobrinth::Platform::TracerPid() != 0) raise(SIGTRAP);
  abort();
}

// Formats into a fixed buffer, so the sink gets at most 4095 characters. The text lives on this
// function's stack and is gone after the call; a sink that needs it later must copy it.
void FormatTo(void (*sink)(const char* text), const char* format, ...) {
  if (!sink || !format) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink(text);
}

// Prints nothing, but the caller's arguments are still evaluated.
void DebugPrint(const char*, ...) {}

// Compares name and line with those of the previous call and then remembers the new ones, whatever
// the result. The calls (a, 10), (a, 10), (b, 3) answer false, true, false. The state is shared by
// all users of the filter, so a call from one place changes the next answer in another.
bool SameAsLastFilter(const FatalErrorRecord& record) {
  static std::mutex mutex;
  static char lastName[sizeof record.name] = {};
  static int32_t lastLine = 0;
  static bool seen = false;
  std::lock_guard<std::mutex> lock(mutex);
  const bool same = seen && lastLine == record.line && strcmp(lastName, record.name) == 0;
  snprintf(lastName, sizeof lastName, "%s", record.name);
  lastLine = record.line;
  seen = true;
  return same;
}

int CloseDescriptor(int fd) { return Kobrinth::Platform::Raw::Close(fd) == 0 ? 0 : -1; }

void ExitNow(int code) { _exit(code); }

bool MakeFolder(const char* path) {
  if (!path || !path[0]) return false;
  const int made = Kobrinth::Platform::Raw::MakeDirectory(path, 0755);
  // The raw calls answer a negative errno. An existing path counts as success only when it is a
  // folder, and its mode is left alone.
  return made == 0 || (made == -EEXIST && Kobrinth::Platform::Raw::IsDirectory(path) == 1);
}

// Creates the file when needed and keeps existing content, as there is no O_TRUNC. A link as the
// last part of the path is refused, and failures of any kind become -1.
int OpenReadWrite(const char* path) {
  if (!path) return -1;
  const int fd = Kobrinth::Platform::Raw::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd < 0 ? -1 : fd;
}

// Answers the child's process id without waiting for it, so the caller has to collect its exit
// status. A null argument ends the list early, and the program gets only its own name.
pid_t StartProgram(const char* program, const char* argument) {
  if (!program) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program, program, argument, static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the parent's exit handlers
    // or writing its buffered output a second time. The caller still gets a valid process id and
    // learns of the failure from status 127.
    _exit(127);
  }
  return pid < 0 ? -1 : pid;
}

// Needs both category and code to match; the next two functions check only one of them. The answer
// tells whether a record matched.
bool FindErrors(const ErrorRecord* head, int32_t category, int32_t code, const ErrorVisitor& visit) {
  return Visit(head, true, category, true, code, visit);
}

bool FindErrorsByCategory(const ErrorRecord* head, int32_t category, const ErrorVisitor& visit) {
  return Visit(head, true, category, false, 0, visit);
}

bool FindErrorsByCode(const ErrorRecord* head, int32_t code, const ErrorVisitor& visit) {
  return Visit(head, false, 0, true, code, visit);
}

// Appends to `out` without clearing it. The pointers lead into the list itself, so they are good
// only as long as its records are.
bool CollectErrors(const ErrorRecord* head, int32_t category, int32_t code, std::vector<const ErrorRecord*>& out) {
  return Visit(head, true, category, true, code, [&out](const ErrorRecord& record) { out.push_back(&record); });
}

bool CollectErrorsByCategory(const ErrorRecord* head, int32_t category, std::vector<const ErrorRecord*>& out) {
  return Visit(head, true, category, false, 0, [&out](const ErrorRecord& record) { out.push_back(&record); });
}

bool CollectErrorsByCode(const ErrorRecord* head, int32_t code, std::vector<const ErrorRecord*>& out) {
  return Visit(head, false, 0, true, code, [&out](const ErrorRecord& record) { out.push_back(&record); });
}

}  // namespace Kobrinth::Debug
