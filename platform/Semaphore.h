#pragma once
// POSIX semaphores, named or unnamed, behind one small handle.  Events and
// other waits of the core sit on top of these.
//
// Every call returns at once except Wait (blocks until the count is above
// zero) and TimedWait (blocks at most the given time).  Errors come back as
// false / a result code, with the system error number where useful.

#include <cstdint>

namespace Kobrinth::Platform {

struct Semaphore {
  void* handle = nullptr;  // the system semaphore; null when not open
  bool named = false;      // opened by name (closed with sem_close) or unnamed (sem_destroy)
};

enum class SemaphoreOpenResult {
  Ok = 0,
  NameExists = 1,  // another semaphore holds the name right now
  Failed = 2,      // any other failure; see the error number
};

// Creates a named semaphore exclusively (O_CREAT | O_EXCL) with the given
// permission bits and initial count.  On failure `out` stays closed and
// *errorNumber (when given) receives errno.
SemaphoreOpenResult SemaphoreOpenExclusive(const char* name, uint32_t mode, uint32_t initialCount, Semaphore* out,
                                           int* errorNumber);

// Opens the named semaphore that another holder created (no creation).
// False when there is none by that name; *errorNumber receives errno.
bool SemaphoreOpenExisting(const char* name, Semaphore* out, int* errorNumber);

// Removes a name from the system namespace; the semaphore itself lives on
// until it is closed.
bool SemaphoreUnlink(const char* name);

// Creates an unnamed, process-private semaphore.
bool SemaphoreInitUnnamed(uint32_t initialCount, Semaphore* out, int* errorNumber);

// Closes (named) or destroys (unnamed) the semaphore; safe on a closed handle.
void SemaphoreClose(Semaphore* semaphore);

bool SemaphoreIsOpen(const Semaphore* semaphore);

// One post (count + 1).
bool SemaphorePost(Semaphore* semaphore);

// One non-blocking take: true when the count was above zero and was taken.
bool SemaphoreTryWait(Semaphore* semaphore);

// Blocks until a take succeeds; retried while interrupted by a signal.
// False only when the semaphore is not usable.
bool SemaphoreWait(Semaphore* semaphore);

// Waits at most `milliseconds` on the monotonic clock (absolute deadline, so
// signals never stretch or shorten the wait).  True when a take succeeded;
// false on time-out, never before the time has passed.  0 makes one attempt.
bool SemaphoreTimedWait(Semaphore* semaphore, uint32_t milliseconds);

}  // namespace Kobrinth::Platform
