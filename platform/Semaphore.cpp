/*
 * Wraps POSIX semaphores in a small handle whose `named` flag decides how it is closed. A handle
 * is filled by one of the open or init functions, used for posts and waits, and then closed;
 * filling a handle that is still open loses the old semaphore. The three kinds of wait share one
 * retry loop, so signals do not show up as failures. Posts and waits on a closed handle return
 * false.
 */
#include "platform/Semaphore.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <new>

#include "platform/MonotonicClock.h"

namespace Kobrinth::Platform {

namespace {

sem_t* Sem(Semaphore* semaphore) { return static_cast<sem_t*>(semaphore->handle); }

// Runs one semaphore wait call again while a signal interrupts it; true when
// it took the semaphore.
template <typename WaitCall>
bool WaitPastSignals(WaitCall wait) {
  // Any error other than an interruption ends the loop: EAGAIN from a try on a zero count,
  // ETIMEDOUT from a timed wait, EINVAL from a bad semaphore.
  for (;;) {
    if (wait() == 0) return true;
    if (errno != EINTR) return false;
  }
}

// sem_open wants a leading slash for a portable name; a long name is cut to
// fit.
void PortableName(const char* name, char (&fullName)[256]) {
  // Creating, opening and unlinking all pass through here, so the same caller's name reaches the
  // same system name: "jobs" becomes "/jobs". The loop bound keeps the last byte for the
  // terminator.
  int n = 0;
  fullName[n++] = '/';
  for (const char* p = name; *p && n < static_cast<int>(sizeof(fullName)) - 1; ++p) fullName[n++] = *p;
  fullName[n] = '\0';
}

}  // namespace

SemaphoreOpenResult SemaphoreOpenExclusive(const char* name, uint32_t mode, uint32_t initialCount, Semaphore* out,
                                           int* errorNumber) {
  char fullName[256];
  PortableName(name, fullName);
  sem_t* sem = sem_open(fullName, O_CREAT | O_EXCL, static_cast<mode_t>(mode), static_cast<unsigned>(initialCount));
  if (sem == SEM_FAILED) {
    // errno is copied first, before anything else can change it; EEXIST is told apart so that the
    // caller can open the existing semaphore or choose another name.
    int err = errno;
    if (errorNumber) *errorNumber = err;
    out->handle = nullptr;
    out->named = false;
    return err == EEXIST ? SemaphoreOpenResult::NameExists : SemaphoreOpenResult::Failed;
  }
  out->handle = sem;
  out->named = true;
  return SemaphoreOpenResult::Ok;
}

bool SemaphoreOpenExisting(const char* name, Semaphore* out, int* errorNumber) {
  char fullName[256];
  PortableName(name, fullName);
  sem_t* sem = sem_open(fullName, 0);
  if (sem == SEM_FAILED) {
    if (errorNumber) *errorNumber = errno;
    out->handle = nullptr;
    out->named = false;
    return false;
  }
  out->handle = sem;
  out->named = true;
  return true;
}

bool SemaphoreUnlink(const char* name) {
  char fullName[256];
  PortableName(name, fullName);
  return sem_unlink(fullName) == 0;
}

bool SemaphoreInitUnnamed(uint32_t initialCount, Semaphore* out, int* errorNumber) {
  // The semaphore lives on the heap because its address must not change, while the small handle
  // around it may be copied. SemaphoreClose frees it.
  sem_t* sem = new (std::nothrow) sem_t;
  if (!sem) {
    if (errorNumber) *errorNumber = ENOMEM;
    return false;
  }
  // The 0 means shared between threads of this process only. On failure `out` is not written.
  if (sem_init(sem, 0, static_cast<unsigned>(initialCount)) != 0) {
    if (errorNumber) *errorNumber = errno;
    delete sem;
    return false;
  }
  out->handle = sem;
  out->named = false;
  return true;
}

void SemaphoreClose(Semaphore* semaphore) {
  sem_t* sem = Sem(semaphore);
  if (!sem) return;
  // A named semaphore belongs to the system library, which releases it in sem_close; only the
  // unnamed one was allocated here. No thread may still be waiting on an unnamed one when it is
  // destroyed.
  if (semaphore->named) {
    sem_close(sem);
  } else {
    sem_destroy(sem);
    delete sem;
  }
  // Makes a second close of this handle do nothing. Other copies of the handle still hold the old
  // pointer and must not be used.
  semaphore->handle = nullptr;
  semaphore->named = false;
}

bool SemaphoreIsOpen(const Semaphore* semaphore) { return semaphore->handle != nullptr; }

bool SemaphorePost(Semaphore* semaphore) {
  sem_t* sem = Sem(semaphore);
  return sem && sem_post(sem) == 0;
}

bool SemaphoreTryWait(Semaphore* semaphore) {
  sem_t* sem = Sem(semaphore);
  return sem && WaitPastSignals([sem] { return sem_trywait(sem); });
}

bool SemaphoreWait(Semaphore* semaphore) {
  sem_t* sem = Sem(semaphore);
  return sem && WaitPastSignals([sem] { return sem_wait(sem); });
}

bool SemaphoreTimedWait(Semaphore* semaphore, uint32_t milliseconds) {
  if (milliseconds == 0) return SemaphoreTryWait(semaphore);
  sem_t* sem = Sem(semaphore);
  if (!sem) return false;
  int64_t sec = 0;
  int64_t nsec = 0;
  MonotonicDeadline(milliseconds, &sec, &nsec);
  // The deadline is absolute, so a wait interrupted by a signal resumes
  // without stretching the total.
#ifdef KOB_TSAN_BUILD
  // ThreadSanitizer does not intercept waits on a given clock: it sees
  // tries, one each millisecond until the same deadline.
  return TryEachMillisecondUntil(
      sec, nsec, [](void* s) { return sem_trywait(static_cast<sem_t*>(s)) == 0; }, sem);
#else
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(sec);
  deadline.tv_nsec = static_cast<long>(nsec);
  // Waits on the monotonic clock, so setting the system time neither lengthens nor shortens the
  // wait.
  return WaitPastSignals([sem, &deadline] { return sem_clockwait(sem, CLOCK_MONOTONIC, &deadline); });
#endif
}

}  // namespace Kobrinth::Platform
