#pragma once
// System calls made directly, for code that runs in a crashed process: no
// libc wrapper (no errno, no locks, no cancellation points), no allocation.
// Every function is async-signal-safe. Failures come back as a negative
// errno value (-EFAULT, ...) or false, never through errno.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace Kobrinth::Platform::Raw {

long Write(int fd, const void* data, size_t size);
// Writes everything (retrying short and interrupted writes); false on failure.
bool WriteAll(int fd, const void* data, size_t size);
long Read(int fd, void* data, size_t size);
int Open(const char* path, int flags, int mode = 0);
int Close(int fd);
// The link's target, terminated, at most size - 1 bytes; its length or negative.
long ReadLink(const char* path, char* buffer, size_t size);
int ChangeMode(int fd, int mode);
// The permission bits (07777) of the open file, or negative.
int PermissionsOf(int fd);
// Sets the permission bits of what `path` names (a link at the name is
// followed, as chmod does).
int ChangePathMode(const char* path, int mode);
int MakeDirectory(const char* path, int mode);
// 1 a directory, 0 something else, negative when it cannot be looked at
// (links are not followed).
int IsDirectory(const char* path);
pid_t GetPid();
pid_t GetTid();
uid_t GetUid();
uid_t GetEffectiveUid();
gid_t GetGid();
int SendToThread(pid_t tid, int signal);  // to a thread of this process
int SendToProcess(pid_t pid, int signal);
[[noreturn]] void ExitProcess(int code);  // exit_group: no atexit, no flush
void SleepMilliseconds(uint32_t milliseconds);
uint64_t MonotonicNanoseconds();
// Waits while *word == expected, at most `milliseconds` (0 = no limit).
void FutexWait(const volatile int32_t* word, int32_t expected, uint32_t milliseconds);
void FutexWakeAll(const volatile int32_t* word);
// Copies `size` bytes from `address` of this process without touching the
// memory directly: an unmapped or unreadable page gives false, not a fault.
bool SafeRead(uintptr_t address, void* out, size_t size);
// Reads a small file whole (at most size - 1 bytes, terminated); the length
// read, or negative when it cannot be read.
long ReadSmallFile(const char* path, char* buffer, size_t size);
// The thread ids of this process (from /proc/self/task), at most `capacity`;
// the number found.
size_t ListThreads(pid_t* tids, size_t capacity);
// Starts `path` with `argv` as a new process with default signal handling
// and an empty signal mask, its real ids as its effective ids (never raised
// rights), stdin/stdout/stderr kept; the child's pid or a negative value.
pid_t Spawn(const char* path, char* const argv[], char* const envp[]);

}  // namespace Kobrinth::Platform::Raw

namespace Kobrinth::Platform {

// Gives the calling thread an alternate signal stack (64 KiB, with a guard
// page below it) unless it has one, so that a handler still runs after the
// thread overflowed its own stack. Not async-signal-safe; true when the
// thread has one afterwards.
bool EnsureAlternateSignalStack();
// Takes away and frees the stack EnsureAlternateSignalStack gave the calling
// thread (nothing when it gave none); called when a thread ends.
void ReleaseAlternateSignalStack();

// The tracer's pid of this process from /proc/self/status (0 when none).
pid_t TracerPid();

}  // namespace Kobrinth::Platform
