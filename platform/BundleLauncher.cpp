/*
 * Starts child processes with posix_spawn, collects their exit status and reads their piped
 * output. Both public starters go through Spawn and differ in whether PATH is searched. The id
 * they return must still be reaped, through ChildRunning, WaitChild or WatchExit, or the ended
 * child stays a zombie; once one of these has reaped it, the id must not be used again. The
 * reading end of an output pipe belongs to the caller, who closes it with ClosePipe.
 */
#include "platform/BundleLauncher.h"
#include "platform/ThreadName.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace Kobrinth::Platform {

namespace {

int32_t Spawn(bool searchPath, const std::string& executable, const std::vector<std::string>& arguments,
              const char* workingDirectory, int* outputPipe, int* errorNumber) {
  // The pointers lead into the caller's strings, which outlive the spawn call. The closing null
  // marks the end of the list for exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (outputPipe) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      if (errorNumber) *errorNumber = errno;
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    // The copy made as descriptor 1 does not carry close-on-exec, so it survives into the program,
    // while the child's copies of both original ends are closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  }
  if (workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an open signal mask.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = searchPath ? posix_spawnp(&pid, executable.c_str(), &actions, &attr, argv.data(), environ)
                      : posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its writing end, or a reader would never see the end of the output
  // after the child has ended.
  if (outputPipe) ::close(pipeFds[1]);
  if (rc != 0) {
    if (outputPipe) ::close(pipeFds[0]);
    // The spawn calls return their error number instead of setting errno.
    if (errorNumber) *errorNumber = rc;
    return -1;
  }
  if (outputPipe) *outputPipe = pipeFds[0];
  return static_cast<int32_t>(pid);
}

// Exit code 3 gives 3; an end by SIGKILL, signal 9, gives 137. A program that itself exits with
// 137 looks the same.
int32_t StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int32_t SpawnProcess(const std::string& executable, const std::vector<std::string>& arguments,
                     const char* workingDirectory, int* outputPipe, int* errorNumber) {
  return Spawn(false, executable, arguments, workingDirectory, outputPipe, errorNumber);
}

int32_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments, int* errorNumber) {
  return Spawn(true, program, arguments, nullptr, nullptr, errorNumber);
}

bool ChildRunning(int32_t pid, int32_t* exitStatus) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  // A failed wait, as for a child that was already reaped, also counts as ended, with status -1.
  if (exitStatus) *exitStatus = r == pid ? StatusOf(status) : -1;
  return false;
}

int32_t WaitChild(int32_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? StatusOf(status) : -1;
}

void WatchExit(int32_t pid, bool isChild, std::function<void()> onExit) {
  // The thread is detached and may outlive the caller, so it holds its own copies; whatever onExit
  // refers to must live until it has run.
  std::thread([pid, isChild, onExit = std::move(onExit)] {
    NameCurrentThread("Exit Watcher");
    // Signal 0 only asks whether the process exists, and EPERM means that it does but belongs to
    // another user. An ended child would keep answering until reaped, so a child is waited for
    // instead.
    if (isChild) {
      WaitChild(pid);
    } else {
      while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (onExit) onExit();
  }).detach();
}

// The bytes are read and dropped; the caller learns only whether something came.
int ReadPipeLine(int fd, uint32_t milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(milliseconds));
  if (r == 0) return 0;
  // A signal ends the wait early and is reported like a timeout.
  if (r < 0) return errno == EINTR ? 0 : -1;
  char buffer[1024];
  // One byte at a time, so that nothing behind the newline is taken from the pipe.
  for (size_t used = 0; used < sizeof buffer; ++used) {
    ssize_t n = ::read(fd, buffer + used, 1);
    if (n < 0 && errno == EINTR) {
      // Offsets the loop's ++used before the retry. At 0 the unsigned value wraps around and the
      // increment brings it back to 0.
      --used;
      continue;
    }
    // For "ab" followed by the end of the pipe this call returns 1, and the next one returns -1.
    if (n <= 0) return used ? 1 : -1;
    if (buffer[used] == '\n') break;
    pollfd more{fd, POLLIN, 0};
    if (::poll(&more, 1, 0) <= 0) break;  // take what is there now
  }
  return 1;
}

void ClosePipe(int fd) {
  if (fd >= 0) ::close(fd);
}

bool OpenUrlWithDesktop(const std::string& url) {
  int err = 0;
  int32_t pid = SpawnProgram("xdg-open", {url}, &err);
  if (pid <= 0) return false;
  WatchExit(pid, true, nullptr);  // reaped when it ends
  return true;
}

uint32_t EffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }

uint32_t RealUserId() { return static_cast<uint32_t>(::getuid()); }

}  // namespace Kobrinth::Platform
