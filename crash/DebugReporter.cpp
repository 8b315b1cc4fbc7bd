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
#include "crash/StackCrawl.h"
#include "platform/Bundle.h"
#include "platform/BundleLauncher.h"
#include "platform/LaunchTrust.h"
#include "platform/LoadedModules.h"
#include "platform/RawSystem.h"

namespace Kobrinth::Debug {
namespace {

// The reports' folder: made (with its missing parents) 0755 whatever the
// creation mask.
void MakeErrorsFolder(const std::string& errors) {
  std::error_code error;
  if (std::filesystem::create_directories(errors, error)) chmod(errors.c_str(), 0755);
}

// A report file is writable by its owner only, whatever the creation mask.
void CloseToOthers(int fd) {
  struct stat info;
  if (fstat(fd, &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH))) fchmod(fd, info.st_mode & 07755);
}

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
  if (fd_ >= 0) CloseToOthers(fd_);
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
    MakeErrorsFolder(errors);
    const int fd = open((errors + "/Assert.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      CloseToOthers(fd);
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

namespace {

std::mutex g_configurationMutex;
Configuration& StoredConfiguration() {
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

std::atomic<bool> g_fatalClaimed{false};

template <size_t N>
void Store(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}

std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The calling thread's return addresses, by frame pointer.
size_t OwnFrames(uintptr_t* out, size_t capacity) {
  uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  size_t count = 0;
  while (count < capacity) {
    uintptr_t words[2];
    if (fp == 0 || fp % sizeof(uintptr_t) || !Kobrinth::Platform::Raw::SafeRead(fp, words, sizeof words)) break;
    if (words[1] == 0) break;
    out[count++] = words[1];
    if (words[0] <= fp) break;
    fp = words[0];
  }
  return count;
}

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

Configuration GetConfiguration() {
  std::lock_guard<std::mutex> lock(g_configurationMutex);
  return StoredConfiguration();
}

void SetConfiguration(const Configuration& configuration) {
  std::lock_guard<std::mutex> lock(g_configurationMutex);
  StoredConfiguration() = configuration;
}

std::string FindErrorReporter() {
  char folder[1024];
  if (!Kobrinth::Process::GetApplicationDirectory(folder, sizeof folder)) return std::string();
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  const std::string reporter = base + "Ashen Realm.app/Contents/Resources/Error Reporter.app";
  struct stat info;
  return stat(reporter.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? reporter : std::string();
}

bool DefaultFilter(const FatalErrorRecord&) { return true; }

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

void Initialize(const char* projectName, int32_t version, int32_t build) {
  Configuration configuration = GetConfiguration();
  Store(configuration.projectName, projectName ? projectName : "");
  Store(configuration.configurationName, "Release");
  configuration.projectNumber = version - version % 10 + 1;
  configuration.buildNumber = build;
  Store(configuration.reporterPath, FindErrorReporter());
  char folder[1024];
  if (Kobrinth::Process::GetApplicationDirectory(folder, sizeof folder)) Store(configuration.applicationFolder, folder);
  SetConfiguration(configuration);
  RegisterHandler(&DefaultFilter, [](FatalErrorRecord& record) { WriteInspectorReport(record); });
  RegisterHandler(&DefaultFilter, [](FatalErrorRecord&) {});
  RegisterHandler(&DefaultFilter, [](FatalErrorRecord& record) { LaunchErrorReporter(record); });
}

void PrepareFatalError(FatalErrorRecord& record) {
  const Configuration configuration = GetConfiguration();
  const std::string bundle = Kobrinth::Platform::MainBundlePath();
  Store(record.bundlePath, bundle);
  Store(record.bundleName, LastComponent(bundle));
  Store(record.bundleFolder, configuration.applicationFolder[0] ? std::string(configuration.applicationFolder)
                                                                : FolderOf(bundle));
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  Store(record.timeStamp, Printf(64, "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec));
  std::string errors = std::string(record.bundleFolder) + "/Errors";
  MakeErrorsFolder(errors);
  struct stat info;
  if (stat(errors.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) errors = record.bundleFolder;
  Store(record.errorsFolder, errors);
  if (!record.title[0]) Store(record.title, FormatTitle(record.kind));
  Store(record.headline, FormatHeadline(record.name, record.line, record.kind, record.title));
  Store(record.criticalText, FormatCriticalErrorText(record.title, record.bundleName, record.kind, record.name,
                                                     record.line, record.text, record.thread));
}

bool WriteInspectorReport(FatalErrorRecord& record) {
  const Configuration configuration = GetConfiguration();
  const std::string path = Printf(1200, "%s/%s %s.%s", record.errorsFolder, record.timeStamp,
                                  record.hasThreadContext ? "Crash" : "Error", "txt");
  InspectorReport report(path);
  if (!report.IsOpen()) return false;
  Store(record.reportPath, path);
  const std::string rule(78, '=');
  const std::string dash(78, '-');
  report.Write("%s", rule.c_str());
  report.Write("%s: %s (build %d)", configuration.projectName, configuration.configurationName,
               configuration.buildNumber);
  report.Write("%s", "");
  const char* user = getenv("USER");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) snprintf(host, sizeof host, "<unknown>");
  report.Write("%-10s%s", "App:", record.bundlePath);
  report.Write("%-10s%s", "Time:", record.timeStamp);
  report.Write("%-10s%s", "User:", user && user[0] ? user : "<unknown>");
  report.Write("%-10s%s", "Computer:", host);
  report.Write("%s", dash.c_str());
  report.WriteText(ToReportLines(record.criticalText));
  report.WriteSection("Application", configuration.applicationText);
  report.WriteText("\r\n");
  report.WriteSection("Inspector.ProjectId", Printf(32, "%d", configuration.inspectorProjectId));
  report.WriteSection("Inspector.BuildNumber", configuration.buildNumberText);
  report.WriteSection("Inspector.Module", configuration.moduleText);
  report.WriteSection("Inspector.Platform", configuration.platformText);
  report.WriteSection("Inspector.Priority", configuration.priorityText);
  report.WriteSection("Inspector.Summary", record.headline);
  uintptr_t frames[128];
  const size_t count = OwnFrames(frames, 128);
  std::string assertion;
  std::string hash = "DBG-OPTIONS<FunctionsOnly>\r\n";
  for (size_t i = 0; i < count; ++i) {
    const std::string line = FrameLine(frames[i]);
    assertion += (line.find(' ') == std::string::npos ? AddressLine(frames[i]) : line + "\r\n");
    hash += AddressLine(frames[i]);
  }
  hash += "DBG-OPTIONS<>\r\n";
  report.WriteSection("Inspector.Assertion", assertion);
  report.WriteSection("Inspector.HashBlock", hash);
  report.Write("Showing %d threads...", 1);
  report.Write("%s", "======================");
  report.Write("Thread %d/%d - Thread Id: %d", 1, 1, static_cast<int>(Kobrinth::Platform::Raw::GetTid()));
  for (size_t i = 0; i < count; ++i) report.Write("%s", FrameLine(frames[i]).c_str());
  // Modules of interest.
  static Kobrinth::Platform::LoadedModule modules[512];
  const size_t moduleCount = Kobrinth::Platform::ListLoadedModules(modules, 512);
  std::string moduleLines;
  for (size_t i = 0; i < moduleCount; ++i) {
    const std::string lower = [&] {
      std::string text = modules[i].path;
      for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      return text;
    }();
    if (lower.find("opengl") == std::string::npos && lower.find("corvane") == std::string::npos &&
        lower.find("system/library/extensions") == std::string::npos && lower.find("agl") == std::string::npos)
      continue;
    const uint8_t* u = modules[i].buildId;
    moduleLines += Printf(1200,
                          "DBG-MODULE<%p,%08lx,\"%s\",\"%s\",%u,{%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x},%u,%u>\r\n",
                          reinterpret_cast<void*>(modules[i].loadAddress),
                          static_cast<unsigned long>(modules[i].textSize), modules[i].path,
                          LastComponent(modules[i].path).c_str(), 0u,
                          static_cast<unsigned>(u[0] << 24 | u[1] << 16 | u[2] << 8 | u[3]),
                          static_cast<unsigned>(u[4] << 8 | u[5]), static_cast<unsigned>(u[6] << 8 | u[7]), u[8], u[9],
                          u[10], u[11], u[12], u[13], u[14], u[15], 0u, 0u);
  }
  report.WriteSection("Inspector.DebugModules", moduleLines);
  // The manual blocks: registers only. The memory dump is left out on
  // purpose: it could copy secrets from memory into the file.
  report.WriteText("\r\n" + dash + "\r\n");
  report.WriteText("\r\n" + std::string(40, '-') + "\r\n    x86 Registers\r\n" + std::string(40, '-') + "\r\n\r\n");
  report.WriteText(dash + "\r\n");
  return true;
}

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

void HandleFatalError(FatalErrorRecord& record) {
  if (g_fatalClaimed.exchange(true)) return;
  PrepareFatalError(record);
  std::vector<std::pair<FatalFilter, FatalAction>> pairs;
  {
    std::lock_guard<std::mutex> lock(Handlers().mutex);
    pairs = Handlers().pairs;
  }
  for (auto& pair : pairs) {
    if (pair.first(record) && pair.second) pair.second(record);
  }
  _exit(record.exitCode);
}

void RaiseFatalError(uint32_t kind, const char* name, int32_t line, const char* text, int32_t exitCode) {
  static FatalErrorRecord record;
  record.kind = kind;
  Store(record.name, name ? name : "");
  record.line = line;
  Store(record.text, text ? text : "");
  record.exitCode = exitCode;
  record.thread = static_cast<uint32_t>(Kobrinth::Platform::Raw::GetTid());
  HandleFatalError(record);
  // Another fatal error is being handled: it ends the process.
  for (;;) pause();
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
