#pragma once
// Starting other applications and watching them, and the process-level
// services around it: the program's own command line and relaunch
// arguments, the folder of its bundle, special folders, the running
// processes and small desktop services.
//
// Launch runs on the caller's thread.  It may block in the system's
// authorization dialog (administrator launches) and, with waitForExit,
// until the monitor has ended.  Failures come back as false with
// LaunchResult::status 2 and a detail code; nothing throws.  The monitor
// thread only writes the result's status, detail and exitCode and calls
// onExit; the owner reads them without a lock and must keep the result
// alive while the monitor runs (destroying the result stops and joins it).
//
// On this platform, "Launch Services" is posix_spawn of the bundle's
// executable with the arguments unchanged, and the administrator launch
// goes through the process-wide authorizer (platform/Authorizer.h).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Thread.h"
#include "core/Time.h"

namespace Kobrinth::Process {

using ExitFunction = void (*)(void* argument);

enum PrivilegeMode : uint32_t {
    PRIVILEGE_AS_CALLER = 0,      // normal, but with administrator rights when running as root
    PRIVILEGE_NORMAL = 1,         // always a normal launch
    PRIVILEGE_ADMINISTRATOR = 2,  // with administrator rights
};

// Bit 0 of LaunchOptions::launchFlags: start the executable directly.
inline constexpr uint32_t kLaunchDirect = 1;

// The largest argument list an administrator launch hands on.
inline constexpr size_t kMaxAdministratorArguments = 49;

struct LaunchOptions {
    // One string may hold several arguments separated by newlines.
    std::vector<std::string> arguments;
    const char* workingDirectory = nullptr;  // direct start only
    uint32_t privilegeMode = PRIVILEGE_AS_CALLER;
    bool waitForExit = false;
    bool reuseInstance = false;  // an instance already running counts as the launch
    uint32_t timeLimit = 0;      // milliseconds of monitoring; 0 none
    ExitFunction onExit = nullptr;
    void* onExitArgument = nullptr;
    uint32_t launchFlags = 0;
};

// Stable values of LaunchResult::detail.
enum LaunchDetail : int32_t {
    LAUNCH_DETAIL_NONE = 0,
    LAUNCH_DETAIL_TARGET_MISSING = 1,
    LAUNCH_DETAIL_BAD_ARGUMENTS = 2,
    LAUNCH_DETAIL_START_FAILED = 3,   // authorization or start failed
    LAUNCH_DETAIL_USER_CANCELED = 5,  // authorization canceled or denied by the user
    LAUNCH_DETAIL_TIME_LIMIT = 6,
    LAUNCH_DETAIL_STOPPED = 7,
};

struct LaunchResult {
    // Written by the monitor thread while the owner reads them: atomics.
    std::atomic<int32_t> status{-1};  // 2 failed, 1 launched and running, 0 ended
    std::atomic<int32_t> detail{-1};
    std::atomic<int32_t> pid{-1};
    std::atomic<int32_t> exitCode{-1};
    std::atomic<bool> stopMonitor{false};  // set by the owner, read by the monitor
    Thread::ThreadRecord* monitorThread = nullptr;

    LaunchResult() = default;
    LaunchResult(const LaunchResult&) = delete;
    LaunchResult& operator=(const LaunchResult&) = delete;
    // Stops the monitor, waits for it and closes its handle.
    ~LaunchResult();
};

bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result);
// The convenience forms: run Launch with a local result and hand back the
// process id (-1 when unknown or not launched).
int32_t Launch(const char* path, ExitFunction onExit, void* onExitArgument, bool reuseInstance);
int32_t Launch(const char* path, const char* argumentText, ExitFunction onExit, void* onExitArgument,
               bool reuseInstance, bool waitForExit);
int32_t Launch(const char* path, int32_t argumentCount, const char* const* arguments, ExitFunction onExit,
               void* onExitArgument, bool reuseInstance, bool waitForExit);

// The direct start of an executable.
bool LaunchTask(const char* executable, const LaunchOptions& options, LaunchResult* result);

// Every argument string split at newlines, empty pieces dropped, appended in order.
void SplitArguments(const LaunchOptions& options, std::vector<std::string>& out);

// Starts the monitor when `result` is given; what it watches: a started child
// (`taskPid` > 0), an administrator tool's output pipe (`pipe` >= 0) or an
// exit event that the launch's waiter sets.
struct ExitSignal;
void StartMonitor(int32_t taskPid, int pipe, std::shared_ptr<ExitSignal> exitEvent, const LaunchOptions& options,
                  LaunchResult* result);

// Run once by the core start-up.
void InitLaunchServices();

// The program's command line.
struct CommandLine {
    std::vector<const char*> arguments;  // point into `storage`
    std::vector<char> storage;
};
void GetCommandLine(CommandLine& out);
// The command line made from given arguments: every argument beginning
// with "-psn_" left out, the rest in order.
void MakeCommandLine(const std::vector<std::string>& arguments, CommandLine& out);

struct ProcessSerialNumber {
    uint32_t highLongOfPSN = 0;
    uint32_t lowLongOfPSN = 0;
};
// This process's serial number ({0, process id} on this platform).
ProcessSerialNumber GetCurrentProcessSerialNumber();
std::string ReadRelaunchArguments();
bool WriteRelaunchArguments(const std::map<std::string, std::string>& dictionary);
std::string GetRelaunchArgumentsPath(const ProcessSerialNumber& psn);

// Processes.
using FoundProcess = void (*)(const char* bundlePath, int32_t pid, void* context);
bool FindProcessByPath(const char* text, FoundProcess callback, void* context);
int32_t GetCurrentProcessId();
bool IsProcessRunning(const char* pathOrName, bool byName);
bool IsProcessAlive(int32_t pid);
bool GetProcessName(int32_t pid, char* buffer, uint32_t size);
Time::Timestamp GetProcessStartTime(int32_t pid);

// Folders and files.
bool GetApplicationDirectory(char* buffer, uint32_t size);
bool GetTempDirectory(const char* prefix, char* buffer, uint32_t size);
bool CreateTempFile(const char* folder, const char* prefix, char* buffer /* 1024 bytes */);

}  // namespace Kobrinth::Process

namespace Kobrinth::Mac {

bool GetBundlePath(char* buffer, uint32_t size);
bool GetSharedDataPath(char* buffer, uint32_t size);
bool GetCleanupFolder(char* buffer, uint32_t size);
bool GetLibraryPath(char* buffer /* 1024 bytes */);

// Autorelease pools have no counterpart here; the calls keep their place.
void PushAutoreleasePool(void** slot);
void PopAutoreleasePool(void** slot);

// Opens the URL with the desktop's default handler.
bool OpenURL(const char* url);

}  // namespace Kobrinth::Mac
