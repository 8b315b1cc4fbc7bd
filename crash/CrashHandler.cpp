// The crash report and the reporter's launch. WriteReport, LaunchReporter,
// ReportAndLaunch, OnFatalEvent and CrashReportFile run in a crashed
// process and keep the rules at the top of CrashCapture.h: they read the
// published registration and write through fixed buffers and the arena.
// The set-up allocates and locks, and runs before any crash: Instance,
// Register, SetReporterPath, IsAcceptableReporter, GetReporterPath,
// SetApplicationDirectory, AddAttachment, Publish (which they call) and the
// test helpers TimeStamp and ReporterArguments.
#include "crash/CrashHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/Process.h"
#include "crash/CrashText.h"
#include "crash/StackCrawl.h"
#include "platform/Bundle.h"
#include "platform/FileStatus.h"
#include "platform/RawSystem.h"

// Turns one fatal event into a text report on disk and starts a reporter program on it. Set-up
// calls change strings held under a mutex, and Publish flattens them into a fixed-size record that
// it swaps in through an atomic pointer. The fatal path takes no mutex here: it loads that
// pointer, builds each block of text in one shared arena and writes it out before building the
// next. Registration publishes before it installs capture, so an event finds its record ready. The
// process then exits with code 1, whether or not the report succeeded.
extern char** environ;

namespace Bootstrapper {
namespace {

namespace Raw = Kobrinth::Platform::Raw;

// Sets the limit for one block of report text, not for the whole file, because the arena is reset
// between blocks.
constexpr size_t kArenaSize = 8u * 1024u * 1024u;
constexpr size_t kMaxAttachments = 16;
// Counts the terminator, so the longest path kept whole has 1023 characters.
constexpr size_t kPathSize = 1024;

// What a report needs, captured at registration and published whole.
struct Registration {
  CrashInfo info;
  char applicationDirectory[kPathSize] = {};
  char reporterPath[kPathSize] = {};
  char reporterExecutable[kPathSize] = {};
  // The prefix "-attachment " takes 12 characters, so the longest accepted path needs 12 + 1023 +
  // 1 = 1036 of the 1040 bytes.
  char attachments[kMaxAttachments][kPathSize + 16] = {};
  size_t attachmentCount = 0;
  long utcOffsetSeconds = 0;
  const Registration* previous = nullptr;  // kept: a fatal event may still read it
};

// The editable side of the settings. The fatal path must not read it, since the crashed thread may
// hold the mutex or be halfway through changing a string.
struct Pending {
  std::mutex mutex;
  CrashInfo info;
  std::string applicationDirectory;
  bool applicationDirectorySet = false;
  std::string reporterPath;
  std::string reporterExecutable;
  std::vector<std::string> attachments;
};

Pending& State() {
  // Never destroyed, so the mutex stays usable for calls made while static objects are torn down
  // at exit.
  static Pending* pending = new Pending;
  return *pending;
}

std::atomic<const Registration*> g_registration{nullptr};
// Shared by every block of a report without a lock; it relies on the capture layer letting one
// event through at a time.
CrashArena g_arena;
char g_stamp[32];
std::atomic<bool> g_stampMade{false};

using CrashText::CopyText;

// Register calls this early so that a crash need not ask for memory; WriteReport calls it again in
// case that attempt failed. Once the arena exists, the call only returns true.
bool TakeArena() {
  if (g_arena.base) return true;
  void* block = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return false;
  // Fresh anonymous pages already read as zero; writing to them makes the kernel supply the memory
  // now instead of during a crash.
  memset(block, 0, kArenaSize);
  g_arena.base = static_cast<char*>(block);
  g_arena.size = kArenaSize;
  g_arena.used = 0;
  return true;
}

// Accepts an entry owned by root or the current user that neither group nor others may write: mode
// 0755 passes, 0775 and 0757 do not.
bool OwnedAndClosed(const Kobrinth::Platform::EntryStatus& info) {
  const bool owner = info.owner == 0 || info.owner == Raw::GetUid();
  return owner && (info.permissions & (S_IWGRP | S_IWOTH)) == 0;
}

// Trailing slashes go first, or "/Apps/X.app/" would yield the bundle itself instead of "/Apps".
// "/X.app" gives "/", and a bare "X.app" gives ".".
std::string FolderOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The first call fixes the stamp for the rest of the process, so the file name and TimeStamp
// agree; a later offset has no effect. The date is computed by hand because localtime may take the
// time zone lock.
void MakeStamp(long utcOffset) {
  if (g_stampMade.load()) return;
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_REALTIME, &now);
  long long seconds = static_cast<long long>(now.tv_sec) + utcOffset;
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -3600 seconds gives day 0,
  // rest -3600, which becomes day -1, rest 82800, or 23:00 on the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counting year that began the previous March.
  if (month <= 2) ++year;
  CrashCapture::FormatBounded(g_stamp, sizeof g_stamp, "%04d-%02d-%02d %02d.%02d.%02d", static_cast<int>(year),
                              static_cast<int>(month), static_cast<int>(day), static_cast<int>(rest / 3600),
                              static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  g_stampMade.store(true);
}

// The stack text of the event's thread, appended to the arena.
void AppendEventStack(CrashCapture::ThreadId thread, CrashCapture::TextWriter writer) {
  CrashCapture::FrameRecord frames[100];
  const uint32_t count = CrashCapture::CaptureThreadStack(thread, 0, frames, 100);
  if (count)
    CrashCapture::WriteThreadStack(thread, frames, count, writer, false);
  else
    CrashCapture::WriteStackOfThread(thread, writer, 0, false);
}

void AppendLine(CrashCapture::TextWriter writer, const char* text) {
  char line[1024];
  CrashCapture::FormatBounded(line, sizeof line, "%s\n", text ? text : "");
  CrashHandler::AppendText(writer.context, line);
}

}  // namespace

// Returns literals, so the fatal path can call it without a buffer; values outside 0 to 2 become
// "None".
const char* CrashPlatformName(int32_t platform) {
  switch (platform) {
    case 0: return "All";
    case 1: return "All PC";
    case 2: return "All Mac";
    default: return "None";
  }
}

// The number in the label is one above the stored value: 0 gives "1 - Critical" and 3 gives "4 -
// Low".
const char* CrashPriorityName(int32_t priority) {
  switch (priority) {
    case 0: return "1 - Critical";
    case 1: return "2 - High";
    case 2: return "3 - Medium";
    case 3: return "4 - Low";
    default: return "None";
  }
}

// ---- CrashReportFile ----

CrashReportFile::~CrashReportFile() { Close(); }

// Creates the report in an "Errors" folder under the given directory. Only that last folder is
// created, so the directory itself must exist. An empty directory is refused before its last
// character is looked at.
bool CrashReportFile::Open(const char* directory, const char* stamp) {
  Close();
  if (!directory || !directory[0]) return false;
  char folder[kPathSize + 16];
  const size_t length = strlen(directory);
  CrashCapture::FormatBounded(folder, sizeof folder, "%s%sErrors", directory, directory[length - 1] == '/' ? "" : "/");
  int isDirectory = Raw::IsDirectory(folder);
  if (isDirectory != 1) {
    if (isDirectory == 0) return false;  // something else holds the name
    if (Raw::MakeDirectory(folder, 0755) != 0) return false;
    // Making a directory applies the umask, so the mode is set again through a descriptor;
    // O_NOFOLLOW keeps that change off the target of a link.
    const int folderFd = Raw::Open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (folderFd < 0) return false;
    Raw::ChangeMode(folderFd, 0755);
    Raw::Close(folderFd);
  }
  CrashCapture::FormatBounded(path_, sizeof path_, "%s/%s Crash.txt", folder, stamp);
  // O_EXCL keeps an existing report from being overwritten. The raw calls return the negated error
  // number, hence the comparison with -EEXIST.
  int fd = Raw::Open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd == -EEXIST) {
    // A second report with the same stamp gets the process id in its name; if that name is taken
    // too, opening fails.
    CrashCapture::FormatBounded(path_, sizeof path_, "%s/%s Crash %d.txt", folder, stamp,
                                static_cast<int>(Raw::GetPid()));
    fd = Raw::Open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  }
  if (fd < 0) {
    path_[0] = 0;
    return false;
  }
  Raw::ChangeMode(fd, 0644);
  fd_ = fd;
  return true;
}

bool CrashReportFile::WriteText(const char* text, size_t length) {
  if (fd_ < 0) return false;
  return Raw::WriteAll(fd_, text, length);
}

bool CrashReportFile::WriteText(const char* text) { return WriteText(text, text ? strlen(text) : 0); }

// Writes an opening marker, the value as it stands and a closing marker followed by a blank line.
// The value goes straight from the caller's memory and has no size limit here, but a key over 290
// characters would not fit the closing marker's buffer.
bool CrashReportFile::WriteSection(const char* key, const char* value, size_t length) {
  if (fd_ < 0) return false;
  char head[300];
  char tail[300];
  const size_t headLength = CrashCapture::FormatBounded(head, sizeof head, "<%s:>\r\n", key);
  const size_t tailLength = CrashCapture::FormatBounded(tail, sizeof tail, "\r\n<:%s>\r\n\r\n", key);
  return WriteText(head, headLength) && WriteText(value, length) && WriteText(tail, tailLength);
}

bool CrashReportFile::WriteSection(const char* key, const char* value) {
  return WriteSection(key, value, value ? strlen(value) : 0);
}

// May be repeated: WriteReport closes explicitly and the destructor closes again. The path is
// kept.
void CrashReportFile::Close() {
  if (fd_ >= 0) Raw::Close(fd_);
  fd_ = -1;
}

// ---- CrashHandler ----

CrashHandler& CrashHandler::Instance() {
  // The first call allocates, so it belongs to set-up; OnFatalEvent then gets the ready object.
  static CrashHandler* handler = new CrashHandler;  // never destroyed
  return *handler;
}

bool CrashHandler::IsAcceptableReporter(const std::string& bundle, std::string* executable) {
  namespace platform = Kobrinth::Platform;
  platform::EntryStatus info;
  if (bundle.empty() || platform::LookAtTarget(bundle, info) != 0 || info.kind != platform::EntryKind::kFolder ||
      !OwnedAndClosed(info))
    return false;
  platform::EntryStatus folder;
  // Write access to the parent folder is enough to rename or replace the bundle, so the folder
  // must pass the same test.
  if (platform::LookAtTarget(FolderOf(bundle), folder) != 0 || !OwnedAndClosed(folder)) return false;
  // Its executable, when it has one, is held to the same rule; a bundle
  // without one is kept, and its launch fails.
  const std::string program = Kobrinth::Platform::BundleExecutablePath(bundle);
  platform::EntryStatus file;
  if (!program.empty() && (platform::LookAtTarget(program, file) != 0 || !OwnedAndClosed(file))) return false;
  if (executable) *executable = program;
  return true;
}

bool CrashHandler::SetReporterPath(const std::string& path) {
  std::string executable;
  // Overlong paths are refused because Publish would cut them to fit, and a cut path names
  // something else. A refusal leaves the earlier reporter in force.
  if (path.size() >= kPathSize || !IsAcceptableReporter(path, &executable) || executable.size() >= kPathSize)
    return false;
  {
    // The lock ends with this block because Publish takes the same non-recursive mutex; calling it
    // with the lock held would deadlock.
    std::lock_guard<std::mutex> lock(State().mutex);
    State().reporterPath = path;
    State().reporterExecutable = executable;
  }
  Publish();
  return true;
}

std::string CrashHandler::GetReporterPath() const {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().reporterPath;
}

bool CrashHandler::Register(InfoCallback callback) {
  CrashInfo info;
  // Runs now, not at crash time, and outside the lock, so the callback may use the other setters.
  // Without a callback the defaults of CrashInfo stand.
  if (callback) callback(info);
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().info = info;
  }
  TakeArena();
  Publish();
  // Diagnostic records of the core (the archive log) name their frames too.
  System_StackCrawl::InstallAsCoreSymbolizer();
  // Comes last: from here on an event can arrive, and it needs the arena and the published record.
  CrashCapture::Install(&CrashHandler::OnFatalEvent);
  return true;
}

void CrashHandler::AddAttachment(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().attachments.push_back(path);
  }
  Publish();
}

void CrashHandler::SetApplicationDirectory(const std::string& directory) {
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().applicationDirectory = directory;
    State().applicationDirectorySet = true;
  }
  Publish();
}

std::string CrashHandler::TimeStamp() const {
  const Registration* registration = g_registration.load();
  MakeStamp(registration ? registration->utcOffsetSeconds : 0);
  return g_stamp;
}

// Built from the pending strings, so Publish's limits on count and length do not apply; the
// program name is not included.
std::vector<std::string> CrashHandler::ReporterArguments(const std::string& reportPath) const {
  std::vector<std::string> arguments{reportPath, "-simple"};
  std::lock_guard<std::mutex> lock(State().mutex);
  for (const std::string& attachment : State().attachments) arguments.push_back("-attachment " + attachment);
  return arguments;
}

// Builds a complete new record for each change instead of editing the current one, which a fatal
// event may be reading. Each record stays for the life of the process, at nearly 20 KB apiece.
void CrashHandler::Publish() {
  Registration* registration = new Registration;
  std::lock_guard<std::mutex> lock(State().mutex);
  Pending& state = State();
  registration->info = state.info;
  std::string directory = state.applicationDirectory;
  // The flag tells "not set" from "set to empty": an explicit empty directory is kept, and Open
  // then refuses to write a report.
  if (!state.applicationDirectorySet) {
    char buffer[kPathSize];
    if (Kobrinth::Process::GetApplicationDirectory(buffer, sizeof buffer)) directory = buffer;
  }
  CopyText(registration->applicationDirectory, sizeof registration->applicationDirectory, directory.c_str());
  CopyText(registration->reporterPath, sizeof registration->reporterPath, state.reporterPath.c_str());
  CopyText(registration->reporterExecutable, sizeof registration->reporterExecutable, state.reporterExecutable.c_str());
  for (const std::string& attachment : state.attachments) {
    // Skips an attachment that is too long, so shorter ones after it still get in; beyond 16 the
    // rest are dropped.
    if (registration->attachmentCount == kMaxAttachments || attachment.size() >= kPathSize) continue;
    CrashCapture::FormatBounded(registration->attachments[registration->attachmentCount++],
                                sizeof registration->attachments[0], "-attachment %s", attachment.c_str());
  }
  const time_t now = time(nullptr);
  struct tm local;
  // Taken here because the fatal path cannot ask for it; on failure the offset stays 0 and stamps
  // are in UTC.
  if (localtime_r(&now, &local)) registration->utcOffsetSeconds = local.tm_gmtoff;
  // The earlier record stays: a thread handling a fatal event may read it.
  registration->previous = g_registration.load(std::memory_order_acquire);
  // Pairs with the acquire loads on the fatal path, so a reader that sees the pointer also sees
  // the filled fields. The mutex keeps two publishers from dropping a record out of the chain.
  g_registration.store(registration, std::memory_order_release);
}

// Has the TextWriter signature, so the dump functions can write into the arena. One byte is kept
// for the terminator and text that does not fit is dropped: with size 4, "abcdef" is stored as
// "abc".
void CrashHandler::AppendText(void* context, const char* text) {
  CrashArena* arena = static_cast<CrashArena*>(context);
  if (!arena || !arena->base || !text) return;
  while (*text && arena->used + 1 < arena->size) arena->base[arena->used++] = *text++;
  arena->base[arena->used] = 0;
}

// Writes the settings first, then the event's details if there is one. The first failed write
// skips everything after it and makes the result false, leaving the partial file on disk.
bool CrashHandler::WriteReport(const CrashEvent* event, CrashInfo& info) {
  const Registration* registration = g_registration.load(std::memory_order_acquire);
  info = CrashInfo();
  if (!registration) return false;
  MakeStamp(registration->utcOffsetSeconds);
  CrashReportFile file;
  if (!file.Open(registration->applicationDirectory, g_stamp)) return false;
  info = registration->info;
  if (!info.reportPath[0]) CopyText(info.reportPath, sizeof info.reportPath, file.Path());
  if (!TakeArena()) return false;

  char number[32];
  CrashCapture::FormatBounded(number, sizeof number, "%d", info.projectId);
  bool ok = true;
  // -1 stands for no project: the section is left out, and LaunchReporter will not start the
  // reporter, though the report is still written.
  if (ok && info.projectId != -1) ok = file.WriteSection("Inspector.ProjectId", number);
  if (ok && info.application[0]) ok = file.WriteSection("Application", info.application);
  if (ok && info.module[0]) ok = file.WriteSection("Inspector.Module", info.module);
  if (ok && info.buildNumber[0]) ok = file.WriteSection("Inspector.BuildNumber", info.buildNumber);
  if (ok) ok = file.WriteSection("Inspector.Platform", CrashPlatformName(info.platform));
  if (ok && info.issueKind == 0) ok = file.WriteSection("Inspector.IssueType", "Exception");
  if (ok) ok = file.WriteSection("Inspector.Priority", CrashPriorityName(info.priority));
  if (ok && info.language[0]) ok = file.WriteSection("Inspector.Language", info.language);
  if (ok && event) {
    CrashCapture::TextWriter writer{&CrashHandler::AppendText, &g_arena};
    g_arena.Reset();
    AppendText(&g_arena, "Mac\n");
    AppendLine(writer, event->name);
    AppendLine(writer, event->description);
    AppendText(&g_arena, "================================================================================\n");
    AppendEventStack(event->thread, writer);
    ok = file.WriteSection("Inspector.HashBlock", g_arena.base, g_arena.used);

    if (ok) {
      g_arena.Reset();
      AppendLine(writer, event->description);
      ok = file.WriteSection("Inspector.Summary", g_arena.base, g_arena.used);
    }
    if (ok) {
      g_arena.Reset();
      AppendLine(writer, event->description);
      AppendEventStack(event->thread, writer);
      ok = file.WriteSection("Inspector.Assertion", g_arena.base, g_arena.used);
    }
    if (ok) {
      g_arena.Reset();
      // Thread id 0 means none, so no thread is left out and the crashed one appears here again.
      CrashCapture::WriteAllThreadStacks(writer, 0);
      ok = file.WriteText(g_arena.base, g_arena.used) && file.WriteText("\n");
    }
    if (ok) {
      g_arena.Reset();
      CrashCapture::WriteAllModules(writer);
      ok = file.WriteSection("Inspector.DebugModules", g_arena.base, g_arena.used);
    }
    if (ok) {
      g_arena.Reset();
      CrashCapture::FormatRegisters(event->thread, writer);
      ok = file.WriteText(g_arena.base, g_arena.used);
    }
  }
  // Closed before returning, so the reporter starts on a finished file.
  file.Close();
  return ok;
}

bool CrashHandler::LaunchReporter(const CrashInfo& info) {
  const Registration* registration = g_registration.load(std::memory_order_acquire);
  if (!registration || info.projectId == -1 || !info.reportPath[0]) return false;
  if (Raw::IsDirectory(info.reportPath) == 1) return false;
  if (!registration->reporterExecutable[0]) return false;
  static char reportPath[sizeof info.reportPath];
  static char simple[] = "-simple";
  // Room for the executable, the report path, "-simple", 16 attachments and the closing null: 3 +
  // 16 + 1 = 20.
  static char* arguments[kMaxAttachments + 4];
  CopyText(reportPath, sizeof reportPath, info.reportPath);
  size_t n = 0;
  arguments[n++] = const_cast<char*>(registration->reporterExecutable);
  arguments[n++] = reportPath;
  arguments[n++] = simple;
  for (size_t i = 0; i < registration->attachmentCount; ++i)
    arguments[n++] = const_cast<char*>(registration->attachments[i]);
  arguments[n] = nullptr;
  return Raw::Spawn(registration->reporterExecutable, arguments, environ) > 0;
}

// An incomplete report is never handed to the reporter.
bool CrashHandler::ReportAndLaunch(const CrashEvent* event) {
  CrashInfo info;
  const bool written = WriteReport(event, info);
  return written && LaunchReporter(info);
}

int CrashHandler::OnFatalEvent(const CrashEvent& event) {
  Instance().ReportAndLaunch(&event);
  // Does not return, so the callback's result codes are not used and the signal is not raised
  // again.
  Raw::ExitProcess(1);
}

}  // namespace Bootstrapper
