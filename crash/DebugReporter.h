#pragma once
// The core's debug module: the assertion hook that logs to "Assert.log" and
// stops the process, the fatal-error pipeline with its inspector report, the
// core's signal handler with the exception log ("Exceptions.log" on log
// channel 5; the signal handler stands where the exception port stands on
// other systems), small tools and queries over the per-thread error records
// of the core. The program installs the crash capture and crash report
// instead; nothing here is installed by default. The manual memory dump of
// the report is not part of it: it could carry secrets held in memory (the
// Agent's token) into a file.
//
// Not async-signal-safe past the signal handler's own copy: the exception
// log takes the channel log's lock, and the report allocates, symbolises
// through the stack crawl (which starts the demangler) and holds the other
// threads still only while their return addresses are taken.

#include <stdarg.h>
#include <stddef.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

#include <functional>
#include <string>
#include <vector>

#include "core/ErrorContext.h"

namespace Kobrinth::Debug {

class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Write(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// Each Write formats at most 508 characters, appends "\r\n" and writes the
// line to the descriptor.
class FileLogWriter : public ILogWriter {
 public:
  explicit FileLogWriter(int fd) : fd_(fd) {}
  void Write(const char* format, ...) override __attribute__((format(printf, 2, 3)));

 private:
  int fd_;
};

// The inspector report file: created (mode 0644, links not followed,
// truncated); Write as FileLogWriter; WriteText writes a text unchanged.
class InspectorReport : public ILogWriter {
 public:
  explicit InspectorReport(const std::string& path);
  ~InspectorReport() override;
  bool IsOpen() const { return fd_ >= 0; }
  void Write(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void WriteText(const std::string& text);
  // "<key:>\r\n" value "\r\n<:key>\r\n\r\n".
  void WriteSection(const std::string& key, const std::string& value);

 private:
  int fd_ = -1;
};

inline constexpr uint32_t kFatalException = 0x13370001;
inline constexpr uint32_t kAssertionFailure = 0x13370002;

// "Fatal Exception", "Assertion Failure", "Unknown Error".
const char* FatalErrorKindName(uint32_t kind);
// 19,000,011 + 10,000 * (a mod 100) + 100 * (b mod 10).
int32_t MakeVersion(int32_t a, int32_t b);

// Source-root prefixes cut from assertion paths (compared ignoring case).
void RegisterSourceRoot(const std::string& prefix);
// The source path with backslashes as slashes and a registered root cut off
// (at most 511 characters).
std::string CleanSourcePath(const char* file);
// "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n"
// with the UTC time `when` (seconds since 1970), at most 2,047 characters.
std::string FormatAssertionLine(int64_t when, const char* expression, const char* message, const char* file, int line);

using AssertionHook = void (*)(const char* expression, const char* message, const char* file, int line);
// Writes the line to standard error, appends it to "Errors/Assert.log" in
// the folder holding the application bundle, then stops the process
// (SIGTRAP when a debugger is attached, then abort).
[[noreturn]] void AssertionHandler(const char* expression, const char* message, const char* file, int line);
void SetAssertionHook(AssertionHook hook);
// Calls the hook with an empty message; a hook that is already running is
// not entered again.
void Assert(const char* expression, const char* file, int line);

// Texts of the fatal-error report.
std::string FormatTitle(uint32_t kind);  // "ERROR #%u (0x%08x) %s"
std::string FormatHeadline(const char* name, int line, uint32_t kind, const std::string& title);
std::string FormatCriticalErrorText(const std::string& title, const char* bundleName, uint32_t kind, const char* name,
                                    int line, const char* text, uint32_t thread);
// Every newline without a carriage return before it becomes "\r\n", and a
// final "\r\n" is added.
std::string ToReportLines(const std::string& text);

// ---- the fatal-error pipeline ----

struct Configuration {
  char reporterPath[1024] = {};       // the error reporter application
  char applicationFolder[1024] = {};  // the folder that holds the application bundle
  char projectName[64] = {};
  char configurationName[64] = {};  // "Release" after Initialize
  int32_t projectNumber = 0;
  int32_t buildNumber = 0;
  int32_t inspectorProjectId = 0;
  char buildNumberText[64] = {};
  char priorityText[16] = {};
  char platformText[32] = {};
  char moduleText[32] = {};
  char applicationText[32] = {};
};

struct FatalErrorRecord {
  uint32_t kind = 0;
  char name[512] = {};  // exception name or source file
  int32_t line = 0;
  char text[1024] = {};  // expression or message
  int32_t exitCode = 1;
  bool hasThreadContext = false;  // a fatal exception: its report is a "Crash"
  uint32_t thread = 0;
  ucontext_t context = {};  // the crashed thread's registers (with hasThreadContext)
  bool hasFloatState = false;
  struct _libc_fpstate floatState = {};
  // Work area.
  char headline[128] = {};
  char title[128] = {};
  char criticalText[2048] = {};
  char bundlePath[1024] = {};
  char bundleFolder[1024] = {};
  char bundleName[64] = {};
  char timeStamp[64] = {};
  char errorsFolder[1024] = {};
  char reportPath[1200] = {};
};

// The configuration in use, and storing a new one.
Configuration GetConfiguration();
void SetConfiguration(const Configuration& configuration);
// Fills the configuration (project name, "Release", the version with its
// last decimal digit set to 1 as project number, the build, the reporter
// from FindErrorReporter) and registers the default handlers.
void Initialize(const char* projectName, int32_t version, int32_t build);
// "Ashen Realm.app" beside the application bundle, its resource
// "Error Reporter.app" when that exists; "" otherwise.
std::string FindErrorReporter();

using FatalFilter = std::function<bool(const FatalErrorRecord& record)>;
using FatalAction = std::function<void(FatalErrorRecord& record)>;
// At most 15 pairs; false when the table is full.
bool RegisterHandler(FatalFilter filter, FatalAction action);
void ClearHandlers();
bool DefaultFilter(const FatalErrorRecord& record);

// Writes the inspector report into the errors folder (its path is kept in
// the record); false when the file cannot be made.
bool WriteInspectorReport(FatalErrorRecord& record);
// Starts the reporter with the report's path; false when there is nothing
// to start or the launch failed.
bool LaunchErrorReporter(const FatalErrorRecord& record);
// Claims the record (one fatal error at a time: a second call returns at
// once), fills its work area and texts, runs every handler whose filter
// answers true in registration order, and ends the process with the exit code.
void HandleFatalError(FatalErrorRecord& record);
[[noreturn]] void RaiseFatalError(uint32_t kind, const char* name, int32_t line, const char* text, int32_t exitCode);
// Tests: the work area and texts HandleFatalError fills, without the handlers.
void PrepareFatalError(FatalErrorRecord& record);
// The report's "x86 Registers" block: four entries ("NAME = value") to a
// line, each value printed by its width ("%2.2x", "%4.4x", "%8.8x",
// "%16.16lx"); the float state's entries only when it is given.
std::string FormatRegisterBlock(const ucontext_t& context, const struct _libc_fpstate* floatState);
// The threads of this process (/proc/self/task), at most `capacity`.
size_t ListProcessThreads(pid_t* threads, size_t capacity);

// An optional pre-hook may claim a fatal error (answer true): then nothing
// else happens and the process is left to the hook. The notify hook is told
// of every fatal error that is handled. Null removes a hook.
using FatalPreHook = bool (*)(FatalErrorRecord& record);
using FatalNotifyHook = void (*)(const FatalErrorRecord& record);
void SetFatalErrorHooks(FatalPreHook preHook, FatalNotifyHook notifyHook);
// True once a fatal error has claimed the record (for the rest of the process).
bool IsFatalErrorClaimed();

// The exception log.
struct ExceptionRegisters {
  uint64_t eax = 0, ebx = 0, ecx = 0, edx = 0, edi = 0, esi = 0, esp = 0, ebp = 0, eip = 0, eflags = 0;
};
// SIGINT 6, SIGILL 2, SIGFPE 5, SIGBUS and SIGSEGV 3, any other 1.
int32_t SignalToExceptionCode(int signal);
// 0 "no exception" ... 6 "interrupt/break"; "unknown exception" otherwise.
const char* ExceptionCodeName(int32_t code);
std::string FormatExceptionLog(int32_t code, int signal, uintptr_t address, const ExceptionRegisters& registers);
// The log-channel writer the exception log goes through: channel, file
// name, format and its arguments (the archive library's WriteRepairLog has
// this form). Null puts back the default, which writes through the core's
// channel log the same way (take the log, print, release it).
using LogChannelWriter = void (*)(uint32_t channel, const char* fileName, const char* format, ...);
void SetLogChannelWriter(LogChannelWriter writer);
inline constexpr uint32_t kExceptionLogChannel = 5;
// Appends FormatExceptionLog's text to "Exceptions.log" on log channel 5
// through the log-channel writer.
void WriteExceptionLog(int32_t code, int signal, uintptr_t address, const ExceptionRegisters& registers);

// What the core's signal handler hands its callback: the exception code of
// the signal, the signal, the fault address and the interrupted registers.
struct CoreException {
  int32_t code = 0;
  int signal = 0;
  int signalCode = 0;  // the siginfo's si_code
  uintptr_t address = 0;
  ExceptionRegisters registers;
  const ucontext_t* context = nullptr;  // valid during the call only
};
using CoreSignalCallback = void (*)(const CoreException& exception);
// The signals of the core's handler: SIGINT, SIGILL, SIGFPE, SIGBUS and
// SIGSEGV (SIGEMT does not exist on this system).
extern const int kCoreSignals[5];
// Installs the core's handler for its signals (SA_SIGINFO), keeping each
// previous action; when one installation fails, those made are undone and
// the answer is false. With null, the previous actions are put back. After
// the callback the signal's previous action is put back and the signal
// takes it (a fault is taken again when the instruction is; a sent signal
// is raised again). `install` sets the signal actions of this call (tests
// give one that fails, to see an installation undone).
using SigactionFunction = int (*)(int signal, const struct sigaction* action, struct sigaction* previous);
bool SetCoreSignalHandler(CoreSignalCallback callback, SigactionFunction install = &::sigaction);
// The callback form of the exception log.
void WriteExceptionLog(const CoreException& exception);
// The exception handler of Initialize, given to SetCoreSignalHandler: a
// fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) raises a fatal exception
// (0x13370001, exit code 1) with the thread's registers, named as the
// exception port named it ("EXC_BAD_ACCESS KERN_INVALID_ADDRESS (00000010)");
// any other signal is left to its previous action.
void RaiseFatalException(const CoreException& exception);
// "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC" or
// "UNKNOWN EXCEPTION", then the code text and " (%8.8x)" with the address.
std::string FatalExceptionName(int signal, int signalCode, uintptr_t address);

// ---- small tools ----
void PrintError(const char* text);  // to standard error
[[noreturn]] void BreakAndAbort();  // SIGTRAP when a debugger is attached, then abort
// Formats into 4,096 bytes and hands the text to `sink`.
void FormatTo(void (*sink)(const char* text), const char* format, ...) __attribute__((format(printf, 2, 3)));
// The debug print: switched off, it prints nothing.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A filter: true when the record's name and line equal those of the last
// record it saw (nothing registers it).
bool SameAsLastFilter(const FatalErrorRecord& record);
int CloseDescriptor(int fd);
[[noreturn]] void ExitNow(int code);
// mkdir with mode 0755; an existing folder counts as success.
bool MakeFolder(const char* path);
// Opens for reading and writing, created when missing (mode 0644, links not
// followed); -1 on failure.
int OpenReadWrite(const char* path);
// Starts `program` with one argument (fork and exec); its process id or -1.
pid_t StartProgram(const char* program, const char* argument);

// Queries over an error-record chain (newest first); the category is the
// record's severity. Each answers whether any record matched.
using ErrorVisitor = std::function<void(const ErrorRecord& record)>;
bool FindErrors(const ErrorRecord* head, int32_t category, int32_t code, const ErrorVisitor& visit);
bool FindErrorsByCategory(const ErrorRecord* head, int32_t category, const ErrorVisitor& visit);
bool FindErrorsByCode(const ErrorRecord* head, int32_t code, const ErrorVisitor& visit);
bool CollectErrors(const ErrorRecord* head, int32_t category, int32_t code, std::vector<const ErrorRecord*>& out);
bool CollectErrorsByCategory(const ErrorRecord* head, int32_t category, std::vector<const ErrorRecord*>& out);
bool CollectErrorsByCode(const ErrorRecord* head, int32_t code, std::vector<const ErrorRecord*>& out);

}  // namespace Kobrinth::Debug
