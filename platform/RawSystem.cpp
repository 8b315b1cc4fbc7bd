/*
 * Makes Linux system calls through one helper, Call, whose single long holds either the result or
 * a negated error number. Thin wrappers cast their arguments for it; the loops that finish short
 * or interrupted transfers, the memory probe, the thread lister and the process starter are built
 * on top of them. The last part, in the outer namespace, does use libc: a thread sets up its
 * alternate signal stack during ordinary running, two thread-local variables remember the mapping,
 * and the same thread has to release it before it ends.
 */
#include "platform/RawSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace Kobrinth::Platform::Raw {
namespace {

#if defined(__x86_64__)
long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long result;
  // The fourth argument travels in r10, not rcx as in a normal function call, because the syscall
  // instruction itself overwrites rcx and r11.
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  // The "memory" clobber makes the compiler finish pending stores before the call and reload
  // values after it; the kernel reads and writes through pointers that look like plain integers
  // here.
  asm volatile("syscall"
               : "=a"(result)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}
#else
long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  // syscall() reports -1 plus errno, so the error is turned into the same negative form as above
  // (EINTR, 4, becomes -4) and the interrupted code gets its own errno back.
  const int saved = errno;
  long result = syscall(n, a, b, c, d, e, f);
  if (result == -1) result = -errno;
  errno = saved;
  return result;
}
#endif

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

}  // namespace

long Write(int fd, const void* data, size_t size) {
  return Call(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(size));
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const long n = Write(fd, p, size);
    if (n == -EINTR) continue;
    // Zero counts as failure too; otherwise a descriptor that accepts nothing would keep this loop
    // spinning.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long Read(int fd, void* data, size_t size) {
  return Call(SYS_read, fd, reinterpret_cast<long>(data), static_cast<long>(size));
}

int Open(const char* path, int flags, int mode) {
  // Close-on-exec is added to whatever the caller asks for, so a program started by Spawn does not
  // inherit these descriptors.
  return static_cast<int>(Call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags | O_CLOEXEC, mode));
}

int Close(int fd) { return static_cast<int>(Call(SYS_close, fd)); }

long ReadLink(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return -EINVAL;
  const long n = Call(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(buffer),
                      static_cast<long>(size - 1));
  // The kernel does not terminate the target. At most size - 1 bytes were requested, so index n is
  // still inside the buffer, and an error leaves an empty string.
  buffer[n > 0 ? n : 0] = 0;
  return n;
}

int ChangeMode(int fd, int mode) { return static_cast<int>(Call(SYS_fchmod, fd, mode)); }

int PermissionsOf(int fd) {
  struct stat info;
  const long r = Call(SYS_fstat, fd, reinterpret_cast<long>(&info));
  if (r < 0) return static_cast<int>(r);
  // Drops the file type bits: a regular file's 0100644 becomes 0644.
  return static_cast<int>(info.st_mode & 07777);
}

int ChangePathMode(const char* path, int mode) {
  return static_cast<int>(Call(SYS_fchmodat, AT_FDCWD, reinterpret_cast<long>(path), mode));
}

int MakeDirectory(const char* path, int mode) {
  return static_cast<int>(Call(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(path), mode));
}

int IsDirectory(const char* path) {
  struct stat info;
  const long r =
      Call(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(&info), AT_SYMLINK_NOFOLLOW);
  if (r < 0) return static_cast<int>(r);
  return S_ISDIR(info.st_mode) ? 1 : 0;
}

pid_t GetPid() { return static_cast<pid_t>(Call(SYS_getpid)); }
pid_t GetTid() { return static_cast<pid_t>(Call(SYS_gettid)); }
uid_t GetUid() { return static_cast<uid_t>(Call(SYS_getuid)); }
uid_t GetEffectiveUid() { return static_cast<uid_t>(Call(SYS_geteuid)); }
gid_t GetGid() { return static_cast<gid_t>(Call(SYS_getgid)); }

// Naming the process as well as the thread means a thread id that has ended and been reused by
// another process is refused rather than signalled.
int SendToThread(pid_t tid, int signal) { return static_cast<int>(Call(SYS_tgkill, GetPid(), tid, signal)); }
int SendToProcess(pid_t pid, int signal) { return static_cast<int>(Call(SYS_kill, pid, signal)); }

void ExitProcess(int code) {
  for (;;) Call(SYS_exit_group, code);
}

void SleepMilliseconds(uint32_t milliseconds) {
  struct timespec span = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // The kernel writes the time still to sleep back into the same span, so a restart after a signal
  // waits only for the remainder. 1500 ms starts as 1 s and 500000000 ns.
  while (Call(SYS_nanosleep, reinterpret_cast<long>(&span), reinterpret_cast<long>(&span)) == -EINTR) {
  }
}

uint64_t MonotonicNanoseconds() {
  struct timespec now = {0, 0};
  Call(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Also returns early on a signal, and at once when the word already differs. No reason is
// reported, so the caller has to check the word again after each return.
void FutexWait(const volatile int32_t* word, int32_t expected, uint32_t milliseconds) {
  struct timespec span = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  Call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_PRIVATE, expected,
       milliseconds ? reinterpret_cast<long>(&span) : 0);
}

void FutexWakeAll(const volatile int32_t* word) {
  Call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE_PRIVATE, 0x7fffffff);
}

bool SafeRead(uintptr_t address, void* out, size_t size) {
  if (size == 0) return true;
  // Rejects a range that wraps past the top of the address space, where address + size comes out
  // smaller than address.
  if (address == 0 || address + size < address) return false;
  struct iovec local = {out, size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  const long n =
      Call(SYS_process_vm_readv, GetPid(), reinterpret_cast<long>(&local), 1, reinterpret_cast<long>(&remote), 1, 0);
  // A short count means that a later page was unreadable, so anything but the full size is a
  // failure, even though part of `out` may have been filled.
  if (n == static_cast<long>(size)) return true;
  // Only a kernel that lacks or forbids the call leads to the pipe; other errors already answer
  // the question about the memory.
  if (n != -ENOSYS && n != -EPERM) return false;
  // Without process_vm_readv: a pipe refuses a write from an unreadable page.
  int fds[2];
  if (Call(SYS_pipe2, reinterpret_cast<long>(fds), O_CLOEXEC | O_NONBLOCK) < 0) return false;
  bool ok = true;
  char* dst = static_cast<char*>(out);
  size_t done = 0;
  while (ok && done < size) {
    // Each piece is read back before the next is written, so the pipe is empty again every time
    // and the non-blocking write has room. 10000 bytes go as 4096, 4096 and 1808.
    const size_t piece = size - done < 4096 ? size - done : 4096;
    ok = Write(fds[1], reinterpret_cast<const void*>(address + done), piece) == static_cast<long>(piece) &&
         Read(fds[0], dst + done, piece) == static_cast<long>(piece);
    done += piece;
  }
  Close(fds[0]);
  Close(fds[1]);
  return ok;
}

long ReadSmallFile(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return -EINVAL;
  buffer[0] = 0;
  const int fd = Open(path, O_RDONLY);
  if (fd < 0) return fd;
  size_t total = 0;
  // One byte stays reserved for the terminator. Files under /proc may arrive in several reads, so
  // a short read is no sign of the end; only zero or an error stops the loop.
  while (total + 1 < size) {
    const long n = Read(fd, buffer + total, size - 1 - total);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  buffer[total] = 0;
  Close(fd);
  return static_cast<long>(total);
}

size_t ListThreads(pid_t* tids, size_t capacity) {
  const int fd = Open("/proc/self/task", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;
  size_t count = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = Call(SYS_getdents64, fd, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const LinuxDirent64* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      // The step to the next record comes before the name check, so that `continue` below cannot
      // look at the same record forever.
      at += entry->reclen;
      pid_t tid = 0;
      const char* c = entry->name;
      // Skips "." and "..", the entries that are not thread ids.
      if (*c < '0' || *c > '9') continue;
      for (; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      // Ids beyond the capacity are dropped, so a result equal to `capacity` can mean that there
      // are more threads.
      if (count < capacity) tids[count++] = tid;
    }
  }
  Close(fd);
  return count;
}

pid_t Spawn(const char* path, char* const argv[], char* const envp[]) {
  // fork, not vfork: the child resets signal state before it executes.
  const long pid = Call(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  // The parent leaves here with the child's pid or a negative error. Everything below runs in the
  // child, which must end in execve or ExitProcess and not return into the caller's code.
  if (pid != 0) return static_cast<pid_t>(pid);
  // Child: default actions, nothing blocked, the real ids only.
  for (int s = 1; s < 65; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    // Laid out for the kernel's own call, not as libc's struct sigaction; the 8 passed below is
    // the size of the mask in bytes, one bit for each of 64 signals.
    struct {
      void* handler;
      unsigned long flags;
      void* restorer;
      uint64_t mask;
    } action = {nullptr, 0, nullptr, 0};  // SIG_DFL
    Call(SYS_rt_sigaction, s, reinterpret_cast<long>(&action), 0, 8);
  }
  uint64_t none = 0;
  // The blocked mask survives execve, so without this the new program would start with the signals
  // blocked that a crash handler had blocked.
  Call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  const long gid = Call(SYS_getgid);
  const long uid = Call(SYS_getuid);
  // The group goes first: once the user id is lowered, the process may no longer have the right to
  // change its group. If either fails, the program is not started at all.
  if (Call(SYS_setresgid, gid, gid, gid) < 0 || Call(SYS_setresuid, uid, uid, uid) < 0) ExitProcess(127);
  Call(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv), reinterpret_cast<long>(envp));
  // Reached only when execve failed. The parent already holds a valid pid, so it learns of this
  // through exit status 127.
  ExitProcess(127);
}

}  // namespace Kobrinth::Platform::Raw

namespace Kobrinth::Platform {
namespace {
thread_local void* t_alternateBlock = nullptr;
thread_local size_t t_alternateSize = 0;
}  // namespace

bool EnsureAlternateSignalStack() {
  stack_t current;
  // A stack installed by someone else is kept and not recorded, so ReleaseAlternateSignalStack
  // will leave it alone.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp) return true;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = 64 * 1024;
  void* block = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return false;
  mprotect(block, page, PROT_NONE);  // guard page below the stack
  stack_t alternate;
  memset(&alternate, 0, sizeof alternate);
  // Stacks grow downwards, so the usable part starts one page above the guard and an overflow runs
  // into the guard. With 4096-byte pages the mapping is 69632 bytes, 65536 of them usable.
  alternate.ss_sp = static_cast<char*>(block) + page;
  alternate.ss_size = size;
  if (sigaltstack(&alternate, nullptr) != 0) {
    munmap(block, size + page);
    return false;
  }
  t_alternateBlock = block;
  t_alternateSize = size + page;
  return true;
}

void ReleaseAlternateSignalStack() {
  if (!t_alternateBlock) return;
  stack_t off;
  memset(&off, 0, sizeof off);
  off.ss_flags = SS_DISABLE;
  // Unmapped only after the kernel has let go of it; a handler started on an unmapped stack would
  // fault at once.
  if (sigaltstack(&off, nullptr) == 0) munmap(t_alternateBlock, t_alternateSize);
  t_alternateBlock = nullptr;
  t_alternateSize = 0;
}

pid_t TracerPid() {
  char status[4096];
  if (Raw::ReadSmallFile("/proc/self/status", status, sizeof status) <= 0) return 0;
  const char* line = strstr(status, "TracerPid:");
  if (!line) return 0;
  // Steps over the 10 characters of "TracerPid:" to the blanks before the number.
  line += 10;
  while (*line == ' ' || *line == '\t') ++line;
  pid_t pid = 0;
  for (; *line >= '0' && *line <= '9'; ++line) pid = pid * 10 + (*line - '0');
  return pid;
}

}  // namespace Kobrinth::Platform
