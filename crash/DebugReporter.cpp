#include "crash/DebugReporter.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/ChannelLog.h"
#include "core/Process.h"
#include "platform/RawSystem.h"

namespace Kobrinth::Debug {
namespace {

std::mutex g_rootsMutex;
std::vector<std::string>& Roots() {
  static std::vector<std::string>* roots = new std::vector<std::string>;
  return *roots;
}

std::atomic<AssertionHook> g_hook{&AssertionHandler};
std::atomic<int> g_hookDepth{0};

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
  char line[511];
  vsnprintf(line, 509, format, args);
  const size_t length = strlen(line);
  line[length] = '\r';
  line[length + 1] = '\n';
  Kobrinth::Platform::Raw::WriteAll(fd, line, length + 2);
}

bool Matches(const ErrorRecord* record, bool byCategory, int32_t category, bool byCode, int32_t code) {
  return (!byCategory || record->severity == category) && (!byCode || record->code == code);
}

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

InspectorReport::InspectorReport(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

InspectorReport::~InspectorReport() {
  if (fd_ >= 0) close(fd_);
}

void InspectorReport::Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(fd_, format, args);
  va_end(args);
}

void InspectorReport::WriteText(const std::string& text) {
  if (fd_ >= 0) Kobrinth::Platform::Raw::WriteAll(fd_, text.data(), text.size());
}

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

int32_t MakeVersion(int32_t a, int32_t b) { return 19000011 + 10000 * (a % 100) + 100 * (b % 10); }

void RegisterSourceRoot(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_rootsMutex);
  std::string clean = prefix;
  for (char& c : clean)
    if (c == '\\') c = '/';
  Roots().push_back(clean);
}

std::string CleanSourcePath(const char* file) {
  std::string path = file ? file : "";
  if (path.size() > 511) path.resize(511);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::lock_guard<std::mutex> lock(g_rootsMutex);
  for (const std::string& root : Roots()) {
    if (!root.empty() && path.size() >= root.size() && strncasecmp(path.c_str(), root.c_str(), root.size()) == 0)
      return path.substr(root.size());
  }
  return path;
}

std::string FormatAssertionLine(int64_t when, const char* expression, const char* message, const char* file,
                                int line) {
  const time_t t = static_cast<time_t>(when);
  struct tm utc;
  gmtime_r(&t, &utc);
  return Printf(2048, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, CleanSourcePath(file).c_str(), line,
                expression ? expression : "", message ? message : "");
}

void AssertionHandler(const char* expression, const char* message, const char* file, int line) {
  const std::string text = FormatAssertionLine(time(nullptr), expression, message, file, line);
  Kobrinth::Platform::Raw::WriteAll(2, text.data(), text.size());
  char folder[1024];
  if (Kobrinth::Process::GetApplicationDirectory(folder, sizeof folder)) {
    std::string errors = std::string(folder) + "/Errors";
    for (char& c : errors)
      if (c == '\\') c = '/';
    std::error_code error;
    std::filesystem::create_directories(errors, error);
    const int fd = open((errors + "/Assert.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      Kobrinth::Platform::Raw::WriteAll(fd, text.data(), text.size());
      close(fd);
    }
  }
  if (Kobrinth::Platform::TracerPid() != 0) raise(SIGTRAP);
  abort();
}

void SetAssertionHook(AssertionHook hook) { g_hook.store(hook ? hook : &AssertionHandler); }

void Assert(const char* expression, const char* file, int line) {
  if (g_hookDepth.fetch_add(1) == 0) g_hook.load()(expression, "", file, line);
  g_hookDepth.fetch_sub(1);
}

std::string FormatTitle(uint32_t kind) {
  return Printf(128, "ERROR #%u (0x%08x) %s", kind & 0xFFFFu, kind, FatalErrorKindName(kind));
}

std::string FormatHeadline(const char* name, int line, uint32_t kind, const std::string& title) {
  std::string headline = std::string(name ? name : "").substr(0, 127);
  if (line > 0) headline += Printf(32, "(%u)", static_cast<unsigned>(line));
  headline += Printf(32, " : error %u: ", kind & 0xFFFFu);
  headline += title;
  return headline.substr(0, 127);
}

std::string FormatCriticalErrorText(const std::string& title, const char* bundleName, uint32_t kind,
                                    const char* name, int line, const char* text, uint32_t thread) {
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

std::string ToReportLines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out + "\r\n";
}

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
  static const char* const kNames[] = {"no exception",          "unknown exception",        "illegal instruction",
                                       "memory access violation", "divide by zero",         "floating-point exception",
                                       "interrupt/break"};
  return code >= 0 && code < 7 ? kNames[code] : "unknown exception";
}

std::string FormatExceptionLog(int32_t code, int signal, uintptr_t address, const ExceptionRegisters& r) {
  return Printf(2048,
                "\n\tKobrinth Core Exception: %s\n\tNative Exception Code: 0x%x\n\tException Address: 0x%08lx\n"
                "\tEAX    = 0x%08lx\n\tEBX    = 0x%08lx\n\tECX    = 0x%08lx\n\tEDX    = 0x%08lx\n\tEDI    = 0x%08lx\n"
                "\tESI    = 0x%08lx\n\tESP    = 0x%08lx\n\tEBP    = 0x%08lx\n\tEIP    = 0x%08lx\n\tEFLAGS = 0x%08lx\n\t",
                ExceptionCodeName(code), static_cast<unsigned>(signal), static_cast<unsigned long>(address),
                static_cast<unsigned long>(r.eax), static_cast<unsigned long>(r.ebx), static_cast<unsigned long>(r.ecx),
                static_cast<unsigned long>(r.edx), static_cast<unsigned long>(r.edi), static_cast<unsigned long>(r.esi),
                static_cast<unsigned long>(r.esp), static_cast<unsigned long>(r.ebp), static_cast<unsigned long>(r.eip),
                static_cast<unsigned long>(r.eflags));
}

void WriteExceptionLog(int32_t code, int signal, uintptr_t address, const ExceptionRegisters& registers) {
  const std::string text = FormatExceptionLog(code, signal, address, registers);
  Kobrinth::Log::Write(5, "Exceptions.log", text.data(), static_cast<uint32_t>(text.size()));
}

bool FindErrors(const ErrorRecord* head, int32_t category, int32_t code, const ErrorVisitor& visit) {
  return Visit(head, true, category, true, code, visit);
}

bool FindErrorsByCategory(const ErrorRecord* head, int32_t category, const ErrorVisitor& visit) {
  return Visit(head, true, category, false, 0, visit);
}

bool FindErrorsByCode(const ErrorRecord* head, int32_t code, const ErrorVisitor& visit) {
  return Visit(head, false, 0, true, code, visit);
}

bool CollectErrors(const ErrorRecord* head, int32_t category, int32_t code, std::vector<const ErrorRecord*>& out) {
  return Visit(head, true, category, true, code, [&out](const ErrorRecord& record) { out.push_back(&record); });
}

}  // namespace Kobrinth::Debug
