#pragma once
// Starting programs and watching them: posix_spawn for bundle executables
// and plain executables, the exit watch of a started application, and
// opening a URL with the desktop's handler (xdg-open).
//
// SpawnProcess returns at once; WaitChild blocks until the child ends;
// WatchExit runs its callback on a thread of its own.  Failures come back as
// -1 / false with the system error number.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kobrinth::Platform {

// Starts `executable` with `arguments` (argv[1..]; argv[0] is the path).
// `workingDirectory` null keeps the caller's.  With `outputPipe` the child's
// standard output goes to a pipe whose reading end (close-on-exec) is stored
// there.  The child's id, or -1 with *errorNumber set.
int32_t SpawnProcess(const std::string& executable, const std::vector<std::string>& arguments,
                     const char* workingDirectory, int* outputPipe, int* errorNumber);

// Like SpawnProcess, but `program` is looked up in PATH when it holds no "/".
int32_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments, int* errorNumber);

// Polls a child of this process without blocking: true while it runs.  Once
// it has ended, *exitStatus receives its exit code (or 128 + the signal
// number when a signal ended it) and the child is reaped.
bool ChildRunning(int32_t pid, int32_t* exitStatus);

// Blocks until the child has ended and reaps it; its exit status as above,
// -1 when `pid` is no child of this process.
int32_t WaitChild(int32_t pid);

// Calls `onExit` on a detached thread once the process has ended: a child
// of this process is reaped, any other process is polled every 100 ms.
void WatchExit(int32_t pid, bool isChild, std::function<void()> onExit);

// Waits at most `milliseconds` for one line (up to 1024 bytes) on a pipe.
// 1 a line or some bytes came, 0 the time passed with nothing, -1 the
// writing end is closed (or the read failed).
int ReadPipeLine(int fd, uint32_t milliseconds);

void ClosePipe(int fd);

// Opens `url` with "xdg-open" (the desktop's default handler).  The URL is
// one argument, never shell text.  False when xdg-open cannot be started.
bool OpenUrlWithDesktop(const std::string& url);

// The effective user id of this process.
uint32_t EffectiveUserId();
// The real user id of this process (who started it).
uint32_t RealUserId();

}  // namespace Kobrinth::Platform
