/*
 * Starts programs, watches them until they end, and answers questions about processes, bundle
 * paths and temporary folders. Launch turns a path into an executable and picks an administrator
 * start, a direct child or an ordinary application start. Each of these marks the caller's
 * LaunchResult as started before StartMonitor hands it to a monitor thread, which records the end
 * and calls the exit function. That thread writes through a plain pointer, so the result's
 * destructor stops and joins it before the memory goes. The remaining functions wrap platform
 * calls and copy text out whole or not at all.
 */
#include "core/Process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "core/Event.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "platform/Authorizer.h"
#include "platform/Bundle.h"
#include "platform/BundleLauncher.h"
#include "platform/ProcessList.h"
#include "platform/SpecialFolders.h"

namespace Kobrinth {
namespace {

// The size counts the terminator, so "abc" needs 4 bytes. Text that does not fit is refused rather
// than cut, and the buffer is then left untouched.
bool CopyOut(const std::string& text, char* buffer, uint32_t size) {
    if (!buffer || size < 1 || text.size() + 1 > size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

bool EnsureFolder(const std::string& path) {
    if (path.empty()) return false;
    if (Kobrinth::File::IsDirectory(path.c_str())) return true;
    // The second look covers a folder that someone else created between the first check and the
    // create call.
    return Kobrinth::File::CreateDirectory(path.c_str(), 1, 0) || Kobrinth::File::IsDirectory(path.c_str());
}

}  // namespace
}  // namespace Kobrinth

namespace Kobrinth::Process {

// The exit event of a launched application.  Shared by the waiter that sets
// it and the monitor that waits on it, so either may end first.
struct ExitSignal {
    Lock::Event event;
};

namespace {

bool g_openWithArguments = true;  // posix_spawn always hands arguments on
std::mutex g_argumentsMutex;
std::map<std::string, std::string> g_argumentsDictionary;

// What one monitor thread needs, copied out of the options so that they may go away once the
// launch returns. The result is not owned and must outlive the thread. The pipe, the exit event
// and the child pid are alternative signs of the end, and the caller fills in at most one of them.
struct MonitorContext {
    int32_t taskPid = -1;
    int pipe = -1;
    std::shared_ptr<ExitSignal> exitEvent;
    ExitFunction onExit = nullptr;
    void* onExitArgument = nullptr;
    bool waitForExit = false;
    uint32_t timeLimit = 0;
    LaunchResult* result = nullptr;
};

// Polls in short steps so that a stop request or the time limit is noticed soon, even while the
// program keeps running. Status drops to 0 only when the end was seen; after a stop or a time
// limit it stays 1 and the detail tells why.
int32_t MonitorThread(void* argument) {
    std::unique_ptr<MonitorContext> c(static_cast<MonitorContext*>(argument));
    LaunchResult* r = c->result;
    const uint64_t start = Time::GetTimeMs();
    for (;;) {
        if (r->stopMonitor) {
            r->detail = LAUNCH_DETAIL_STOPPED;
            break;
        }
        // A limit of 0 means none. The count is in milliseconds from the start of this thread:
        // with a start of 1000 and a limit of 5000, the watch stops on the first pass at 6000 or
        // later.
        if (c->timeLimit != 0 && Time::GetTimeMs() - start >= c->timeLimit) {
            r->detail = LAUNCH_DETAIL_TIME_LIMIT;
            break;
        }
        bool running;
        // With a pipe, the program counts as running for as long as reads do not return a negative
        // value. With none of the three sources, as after an administrator start without a wait,
        // the first pass already takes the program as ended.
        if (c->pipe >= 0 && c->waitForExit) {
            running = Platform::ReadPipeLine(c->pipe, 100) >= 0;
        } else if (c->exitEvent) {
            running = Lock::EventWaitTimeout(100, &c->exitEvent->event) == nullptr;
        } else if (c->taskPid > 0) {
            int32_t status = -1;
            running = Platform::ChildRunning(c->taskPid, &status);
            if (running) {
                Thread::Sleep(20);
            } else {
                // Only a direct child yields an exit code; the pipe and event branches leave that
                // field alone.
                r->exitCode = status;
                // Clearing the pid keeps the code after the loop from setting a second watch on a
                // child that has already ended.
                c->taskPid = -1;
            }
        } else {
            running = false;
        }
        if (running) continue;
        // The status is set before the callback so that the callback already sees the program as
        // ended. The callback must not destroy the result, because the destructor waits for this
        // very thread.
        r->status = 0;
        if (c->onExit) c->onExit(c->onExitArgument);
        break;
    }
    // A child still running when the watch stops is reaped once it ends.
    if (c->taskPid > 0) Platform::WatchExit(c->taskPid, true, nullptr);
    Platform::ClosePipe(c->pipe);
    return 0;
}

// The waiter of one launched application: once the application has
// terminated it sets the exit event and deletes itself.
class LaunchWaiter {
public:
    // Create it with new and drop the pointer after Watch, since the exit callback deletes the
    // object. Its share of the signal keeps the event alive even if the monitor has stopped and
    // released its own.
    explicit LaunchWaiter(std::shared_ptr<ExitSignal> exitEvent) : exitEvent_(std::move(exitEvent)) {}
    void Watch(int32_t pid, bool isChild) {
        Platform::WatchExit(pid, isChild, [this] {
            Lock::EventSet(&exitEvent_->event);
            delete this;
        });
    }

private:
    std::shared_ptr<ExitSignal> exitEvent_;
};

// The "Launch Services" start: the bundle's executable with the argument
// strings unchanged; the waiter sets the exit event when it terminates.
bool OpenApplication(const std::string& executable, const LaunchOptions& options, LaunchResult* result) {
    auto exitEvent = std::make_shared<ExitSignal>();
    // The first process with exactly the same executable path is taken as the running instance,
    // and the new arguments are not passed to it. It is watched as a non-child, because this
    // process did not start it.
    if (options.reuseInstance) {
        for (const auto& p : Platform::ListProcesses()) {
            if (p.executable == executable) {
                if (result) {
                    result->pid = p.pid;
                    result->status = 1;
                }
                (new LaunchWaiter(exitEvent))->Watch(p.pid, false);
                StartMonitor(-1, -1, exitEvent, options, result);
                return true;
            }
        }
    }
    std::vector<std::string> arguments;
    if (g_openWithArguments) {
        arguments = options.arguments;
    } else {
        // Without argument passing the target finds its arguments in the
        // relaunch file; a stale entry of the target is removed first.
        std::lock_guard<std::mutex> lock(g_argumentsMutex);
        if (g_argumentsDictionary.erase(executable) > 0) WriteRelaunchArguments(g_argumentsDictionary);
    }
    int err = 0;
    int32_t pid = Platform::SpawnProcess(executable, arguments, nullptr, nullptr, &err);
    if (pid <= 0) return false;
    (new LaunchWaiter(exitEvent))->Watch(pid, true);
    // Pid and status must be in place before the monitor starts: the thread's name includes the
    // pid, and a status of 1 written later could overwrite the 0 of a program that ended quickly.
    if (result) {
        result->pid = pid;
        result->status = 1;
    }
    StartMonitor(-1, -1, exitEvent, options, result);
    return true;
}

// Asks for authorization first, then checks the arguments and runs the tool. No pid comes back
// from this route, so the result's pid is not set; the pipe is the only link to the tool.
bool LaunchAsAdministrator(const std::string& executable, const LaunchOptions& options, LaunchResult* result) {
    // Returns false whatever it is given, so a failure can be recorded and returned in one
    // statement.
    auto setDetail = [result](int32_t d) {
        if (result) result->detail = d;
        return false;
    };
    std::shared_ptr<Platform::Authorizer> authorizer = Platform::CurrentAuthorizer();
    if (!authorizer) return setDetail(LAUNCH_DETAIL_START_FAILED);
    switch (authorizer->Authorize()) {
        case Platform::AuthorizationStatus::Granted: break;
        case Platform::AuthorizationStatus::Canceled:
        case Platform::AuthorizationStatus::Denied: return setDetail(LAUNCH_DETAIL_USER_CANCELED);
        default: return setDetail(LAUNCH_DETAIL_START_FAILED);
    }
    std::vector<std::string> arguments;
    SplitArguments(options, arguments);
    // The limit applies after splitting, so one option string with two line feeds can count as
    // three arguments.
    if (arguments.size() > kMaxAdministratorArguments) return setDetail(LAUNCH_DETAIL_BAD_ARGUMENTS);
    int pipe = -1;
    if (!authorizer->Execute(executable, arguments, &pipe)) return setDetail(LAUNCH_DETAIL_START_FAILED);
    if (result) result->status = 1;
    StartMonitor(-1, pipe, nullptr, options, result);
    // Without a result StartMonitor returns at once and leaves the pipe open, so it is closed
    // here. With a result, StartMonitor or its thread closes it.
    if (!result) Platform::ClosePipe(pipe);
    return true;
}

}  // namespace

LaunchResult::~LaunchResult() {
    // The flag must be set before the wait, or the wait would last until the program ends or its
    // time limit passes. The monitor sees it at the start of its next pass.
    stopMonitor = true;
    if (monitorThread) {
        Thread::Wait(monitorThread);
        Thread::Close(monitorThread);
        monitorThread = nullptr;
    }
}

// Line feeds separate arguments and empty pieces are dropped: "a\n\nb" gives "a" and "b". Pieces
// are appended, so whatever is already in the output stays.
void SplitArguments(const LaunchOptions& options, std::vector<std::string>& out) {
    for (const auto& text : options.arguments) String::AppendNonEmptyPieces(text, '\n', out);
}

// Takes over the pipe when there is a result. A result keeps a single thread handle, so it can
// serve only one launch at a time. With waitForExit set this call blocks until the monitor ends,
// whether through exit, stop or time limit.
void StartMonitor(int32_t taskPid, int pipe, std::shared_ptr<ExitSignal> exitEvent, const LaunchOptions& options,
                  LaunchResult* result) {
    if (!result) {
        // Nothing watches the process; a started child is still reaped when it ends.
        if (taskPid > 0) Platform::WatchExit(taskPid, true, nullptr);
        return;
    }
    auto* context = new MonitorContext();
    context->taskPid = taskPid;
    context->pipe = pipe;
    context->exitEvent = std::move(exitEvent);
    context->onExit = options.onExit;
    context->onExitArgument = options.onExitArgument;
    context->waitForExit = options.waitForExit;
    context->timeLimit = options.timeLimit;
    context->result = result;
    if (pipe >= 0 && !options.waitForExit) {
        // Without a wait the tool's output is not read.
        Platform::ClosePipe(pipe);
        // The thread closes whatever pipe it finds in the context. A second close of the same
        // number could hit a descriptor that has since been opened for something else.
        context->pipe = -1;
    }
    char name[64];
    std::snprintf(name, sizeof name, "Process Monitor Thread (PID: %d)", result->pid.load());
    Thread::ThreadRecord* handle = nullptr;
    // On success the thread owns the context and frees it. On failure nothing else will, so the
    // child watch, the pipe and the context are all dealt with here; the program itself keeps
    // running and the launch still counts as successful.
    if (!Thread::Create(&MonitorThread, context, &handle, name, 0, 0)) {
        if (context->taskPid > 0) Platform::WatchExit(context->taskPid, true, nullptr);
        Platform::ClosePipe(context->pipe);
        delete context;
        return;
    }
    result->monitorThread = handle;
    // The handle stays open after the wait; the result's destructor closes it.
    if (options.waitForExit) Thread::Wait(handle);
}

// Starts a direct child, the only route that uses the working directory from the options and
// reports an exit code.
bool LaunchTask(const char* executable, const LaunchOptions& options, LaunchResult* result) {
    std::vector<std::string> arguments;
    SplitArguments(options, arguments);
    int err = 0;
    int32_t pid = Platform::SpawnProcess(executable, arguments, options.workingDirectory, nullptr, &err);
    if (pid <= 0) {
        if (result) result->detail = LAUNCH_DETAIL_START_FAILED;
        return false;
    }
    if (result) {
        result->pid = pid;
        result->status = 1;
    }
    StartMonitor(pid, -1, nullptr, options, result);
    return true;
}

// Status moves from 2 (not started) to 1 (started) and to 0 once the end is seen; a failed launch
// leaves it at 2. The result may be null, in which case nothing is reported and no wait takes
// place.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result) {
    if (result) {
        result->detail = LAUNCH_DETAIL_NONE;
        result->status = 2;
    }
    if (!path) {
        if (result) result->detail = LAUNCH_DETAIL_TARGET_MISSING;
        return false;
    }
    // At most 1023 bytes of the path are used; the rest is dropped before the target is looked up.
    std::string target(path, std::min<size_t>(std::strlen(path), 1023));
    std::replace(target.begin(), target.end(), '\\', '/');

    std::string executable;
    // A folder is treated as a bundle and resolved to the executable inside it, while a regular
    // file is run as it is. Anything else leaves the name empty and counts as a missing target.
    if (File::IsDirectory(target.c_str())) {
        executable = Platform::BundleExecutablePath(target);
    } else if (File::IsRegularFile(target.c_str())) {
        executable = target;
    }
    if (executable.empty()) {
        if (result) result->detail = LAUNCH_DETAIL_TARGET_MISSING;
        return false;
    }

    bool ok;
    // The administrator test comes first, so it wins over kLaunchDirect. In the as-caller mode it
    // applies only when the effective user is already root.
    if (options.privilegeMode == PRIVILEGE_ADMINISTRATOR ||
        (options.privilegeMode == PRIVILEGE_AS_CALLER && Platform::EffectiveUserId() == 0)) {
        ok = LaunchAsAdministrator(executable, options, result);
    } else if (options.launchFlags & kLaunchDirect) {
        ok = LaunchTask(executable.c_str(), options, result);
    } else {
        ok = OpenApplication(executable, options, result);
    }
    if (!ok && result) result->status = 2;
    return ok;
}

namespace {

// The short forms: the rest of the options from their arguments, and the
// result's pid as the answer.
int32_t LaunchForPid(const char* path, LaunchOptions& options, ExitFunction onExit, void* onExitArgument,
                     bool reuseInstance) {
    options.onExit = onExit;
    options.onExitArgument = onExitArgument;
    options.reuseInstance = reuseInstance;
    // The result lives only in this function. The pid is read for the return value first, then the
    // destructor stops and joins the monitor, so no monitor outlives the call.
    LaunchResult result;
    Launch(path, options, &result);
    return result.pid;
}

}  // namespace

int32_t Launch(const char* path, ExitFunction onExit, void* onExitArgument, bool reuseInstance) {
    LaunchOptions options;
    return LaunchForPid(path, options, onExit, onExitArgument, reuseInstance);
}

int32_t Launch(const char* path, const char* argumentText, ExitFunction onExit, void* onExitArgument,
               bool reuseInstance, bool waitForExit) {
    LaunchOptions options;
    // The whole text goes in as one entry. A direct or administrator start splits it at line
    // feeds, whereas an ordinary application start passes it on as a single argument.
    if (argumentText) options.arguments.push_back(argumentText);
    options.waitForExit = waitForExit;
    return LaunchForPid(path, options, onExit, onExitArgument, reuseInstance);
}

int32_t Launch(const char* path, int32_t argumentCount, const char* const* arguments, ExitFunction onExit,
               void* onExitArgument, bool reuseInstance, bool waitForExit) {
    LaunchOptions options;
    // A null array or a count of zero or less gives no arguments, and null entries are skipped.
    for (int32_t i = 0; arguments && i < argumentCount; ++i)
        if (arguments[i]) options.arguments.push_back(arguments[i]);
    options.waitForExit = waitForExit;
    return LaunchForPid(path, options, onExit, onExitArgument, reuseInstance);
}

void InitLaunchServices() { g_openWithArguments = true; }

// Drops arguments that begin with "-psn_" and packs the others, each with its terminator, into one
// block. {"app", "-psn_0_1", "x"} becomes "app", 0, "x", 0 with offsets 0 and 4.
void MakeCommandLine(const std::vector<std::string>& arguments, CommandLine& out) {
    std::vector<std::string> kept;
    for (const auto& a : arguments)
        if (a.rfind("-psn_", 0) != 0) kept.push_back(a);
    out.storage.clear();
    out.arguments.clear();
    std::vector<size_t> offsets;
    for (const auto& a : kept) {
        offsets.push_back(out.storage.size());
        out.storage.insert(out.storage.end(), a.begin(), a.end());
        out.storage.push_back('\0');
    }
    // Pointers are taken only now because growing the storage may move it. For the same reason
    // they hold only while out.storage is left unchanged.
    for (size_t o : offsets) out.arguments.push_back(out.storage.data() + o);
}

void GetCommandLine(CommandLine& out) {
    std::vector<std::string> arguments = Platform::OwnArguments();
    if (!g_openWithArguments) {
        std::string extra = ReadRelaunchArguments();
        size_t start = 0;
        while (start <= extra.size()) {
            size_t nl = extra.find('\n', start);
            if (nl == std::string::npos) nl = extra.size();
            if (nl > start) arguments.push_back(extra.substr(start, nl - start));
            start = nl + 1;
        }
    }
    MakeCommandLine(arguments, out);
}

// The process id stands in the low half and the high half keeps its default.
ProcessSerialNumber GetCurrentProcessSerialNumber() {
    ProcessSerialNumber psn;
    psn.lowLongOfPSN = static_cast<uint32_t>(Platform::CurrentProcessId());
    return psn;
}

// Both halves appear as eight hex digits, so process id 4660 ends the name with 00001234. The
// writer uses its own id and the reader its parent's, which meet in the same file when the
// launcher is the direct parent.
std::string GetRelaunchArgumentsPath(const ProcessSerialNumber& psn) {
    char name[96];
    std::snprintf(name, sizeof name, "/com.kobrinth.core.arguments-%08X%08X.plist", psn.highLongOfPSN,
                  psn.lowLongOfPSN);
    return Platform::TemporaryFolder() + name;
}

// Looks for this bundle's path first as given and then in absolute form, since the launcher may
// have stored either. An unreadable file and a missing entry both give an empty string.
std::string ReadRelaunchArguments() {
    ProcessSerialNumber launcher;
    launcher.lowLongOfPSN = static_cast<uint32_t>(Platform::ParentProcessId());
    Platform::StringDictionary dictionary;
    if (!Platform::ReadPropertyListStrings(GetRelaunchArgumentsPath(launcher), dictionary)) return "";
    std::string bundle = Platform::MainBundlePath();
    auto it = dictionary.find(bundle);
    if (it != dictionary.end()) return it->second;
    char resolved[4096];
    if (File::GetAbsolutePath(bundle.c_str(), resolved, sizeof resolved, 1)) {
        it = dictionary.find(resolved);
        if (it != dictionary.end()) return it->second;
    }
    return "";
}

bool WriteRelaunchArguments(const std::map<std::string, std::string>& dictionary) {
    return Platform::WritePropertyListStrings(GetRelaunchArgumentsPath(GetCurrentProcessSerialNumber()), dictionary);
}

// Calls back for each match rather than stopping at the first. True means the scan was completed,
// or that there was no text, not that something was found; false means a matching entry had no
// valid pid.
bool FindProcessByPath(const char* text, FoundProcess callback, void* context) {
    if (!text) return true;
    std::string wanted = text;
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    for (const auto& p : Platform::ListProcesses()) {
        if (p.executable.empty()) continue;
        std::string bundle = Platform::BundleOfExecutable(p.executable);
        if (bundle.empty()) bundle = p.executable;  // a program in no bundle is its own application
        size_t slash = bundle.find_last_of("/\\");
        std::string last = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
        // The whole name, ignoring case: the text is the name, or the name
        // followed by a path inside the bundle.
        if (last.empty() || wanted.size() < last.size()) continue;
        if (strncasecmp(wanted.c_str(), last.c_str(), last.size()) != 0) continue;
        // Keeps a longer name from matching by its beginning: for a bundle "Foo.app", "foo.app"
        // and "Foo.app/Contents" match, but "Foo.app2" does not.
        if (wanted.size() > last.size() && wanted[last.size()] != '/') continue;
        if (p.pid <= 0) return false;
        if (callback) callback(bundle.c_str(), p.pid, context);
    }
    return true;
}

int32_t GetCurrentProcessId() { return Platform::CurrentProcessId(); }

// Compares exactly, including case, and does not convert backslashes, unlike FindProcessByPath.
bool IsProcessRunning(const char* pathOrName, bool byName) {
    if (!pathOrName) return false;
    for (const auto& p : Platform::ListProcesses()) {
        if (byName ? p.name == pathOrName : p.executable == pathOrName) return true;
    }
    return false;
}

bool IsProcessAlive(int32_t pid) { return Platform::ProcessExists(pid); }

bool GetProcessName(int32_t pid, char* buffer, uint32_t size) {
    std::string name;
    if (!Platform::ProcessCommandName(pid, name)) return false;
    return CopyOut(name, buffer, size);
}

Time::Timestamp GetProcessStartTime(int32_t pid) {
    int64_t seconds = Platform::ProcessStartUnixSeconds(pid);
    // A start time of 0 is passed through as 0 instead of being converted into the timestamp for
    // 1970.
    return seconds == 0 ? 0 : Time::FromUnixSeconds(seconds);
}

bool GetApplicationDirectory(char* buffer, uint32_t size) {
    if (!buffer || size < 1) return false;
    std::string bundle = Platform::MainBundlePath();
    if (bundle.empty()) return false;
    // The directory part cannot be longer than the bundle path, so this leaves room for it and the
    // terminator.
    std::vector<char> dir(bundle.size() + 2);
    Path::Split(bundle.c_str(), dir.data(), static_cast<int32_t>(dir.size()), nullptr, 0);
    return CopyOut(dir.data(), buffer, size);
}

// Makes a new folder under "Kobrinth" in the cleanup folder, with up to three random names. A name
// already in use is skipped, so an existing folder's contents are not mixed with new ones.
bool GetTempDirectory(const char* prefix, char* buffer, uint32_t size) {
    static std::mutex mutex;
    static bool seeded = false;
    static uint32_t state = 0;
    std::string base = Platform::CleanupFolder();
    if (base.empty()) return false;
    base += "/Kobrinth";
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t number;
        {
            // The generator state is shared by all callers. Without the lock two threads could
            // draw the same number.
            std::lock_guard<std::mutex> lock(mutex);
            if (!seeded) {
                state = static_cast<uint32_t>(Time::GetTimeMs());
                seeded = true;
            }
            uint32_t x = state = state * 1103515245u + 12345u;
            uint32_t y = state = state * 1103515245u + 12345u;
            // Joins the upper halves of two steps, because the low bits of such a generator repeat
            // after short periods. From state 0 the steps are 00003039 and D3DC167E, which gives
            // 0000D3DC and the leaf "/Temp_0000D3DC".
            number = (y >> 16) | (x & 0xFFFF0000u);
        }
        char leaf[300];
        // A prefix of up to 289 characters leaves room for the slash, the underscore, the eight
        // digits and the terminator.
        std::snprintf(leaf, sizeof leaf, "/%s_%08X", prefix ? prefix : "Temp", number);
        std::string path = base + leaf;
        if (File::IsDirectory(path.c_str())) continue;
        if (File::CreateDirectory(path.c_str(), 1, 0) || File::IsDirectory(path.c_str()))
            return CopyOut(path, buffer, size);
    }
    return false;
}

// No size is passed, so the buffer must hold 1024 bytes. A slash is added only when the folder
// does not end in one; an empty folder therefore becomes "/".
bool CreateTempFile(const char* folder, const char* prefix, char* buffer) {
    if (!folder || !buffer) return false;
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += prefix ? prefix : "";
    path += "XXXXXXXX";
    if (!Platform::CreateUniqueFile(path)) return false;
    return CopyOut(path, buffer, 1024);
}

}  // namespace Kobrinth::Process

namespace Kobrinth::Mac {

bool GetBundlePath(char* buffer, uint32_t size) {
    if (!buffer || size < 1) return false;
    std::string bundle = Platform::MainBundlePath();
    return !bundle.empty() && CopyOut(bundle, buffer, size);
}

bool GetSharedDataPath(char* buffer, uint32_t size) {
    // The full 1024 bytes are required even for a short path, and this is checked before any
    // folder is created.
    if (size < 1024) return false;
    std::string path = Platform::SharedDataFolder();
    return EnsureFolder(path) && CopyOut(path, buffer, size);
}

bool GetCleanupFolder(char* buffer, uint32_t size) {
    if (size < 1024) return false;
    std::string path = Platform::CleanupFolder();
    return EnsureFolder(path) && CopyOut(path, buffer, size);
}

// The buffer must hold 1024 bytes. Unlike the two functions above, this one does not create the
// folder.
bool GetLibraryPath(char* buffer) {
    std::string path = Platform::UserLibraryFolder();
    return !path.empty() && CopyOut(path, buffer, 1024);
}

// No pool is kept: push and pop both just clear the slot, so callers may pair them as usual and
// pass null.
void PushAutoreleasePool(void** slot) {
    if (slot) *slot = nullptr;
}

void PopAutoreleasePool(void** slot) {
    if (slot) *slot = nullptr;
}

bool OpenURL(const char* url) { return url && *url && Platform::OpenUrlWithDesktop(url); }

}  // namespace Kobrinth::Mac
