#pragma once
// The recursive mutex of the core: every core mutex is recursive.  The owning
// thread may enter again and must leave as often as it entered.
//
// MutexEnter blocks until the mutex is acquired; MutexTryEnter never blocks;
// MutexEnterTimeout blocks at most the given time (a real timed lock on the
// monotonic clock).  Failures show only in return values; nothing logs or
// throws.

#include <pthread.h>

#include <cstdint>

namespace Kobrinth::Lock {

class Mutex;

// Initialises the mutex from the process-wide recursive attribute (set up
// once).  Returns the system result (0 on success).
int MutexCreate(Mutex* mutex);
void MutexDestroy(Mutex* mutex);
void MutexEnter(Mutex* mutex);
void MutexLeave(Mutex* mutex);
// One attempt: the mutex when acquired (also by its owner), null when another
// thread holds it.
Mutex* MutexTryEnter(Mutex* mutex);
// The mutex when acquired within `milliseconds`, else null (never earlier
// than the time-out); 0 makes one attempt.
Mutex* MutexEnterTimeout(uint32_t milliseconds, Mutex* mutex);

class Mutex {
public:
    Mutex() { MutexCreate(this); }
    ~Mutex() noexcept { MutexDestroy(this); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Standard lockable form, so std::lock_guard / std::unique_lock work.
    void lock() { MutexEnter(this); }
    void unlock() { MutexLeave(this); }
    bool try_lock() { return MutexTryEnter(this) != nullptr; }

    pthread_mutex_t handle;
};

}  // namespace Kobrinth::Lock
