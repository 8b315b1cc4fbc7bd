#pragma once
// The counting semaphore: a POSIX semaphore that keeps its name while it
// lives, so that another holder (in this process or another) can open it by
// name.  The creator makes the name exclusively from the low 32 bits of the
// monotonic nanosecond clock ("com.kobrinth.sem-%08x", retried with a fresh
// reading while the name is taken) and removes it when it destroys the
// semaphore; a holder that opened it only closes it.  When no named
// semaphore can be made, an unnamed one serves this process (it then has no
// name and cannot be opened elsewhere).
//
// Post never blocks.  Wait blocks until it takes one count.  WaitTimeout
// blocks at most the given time (0 tests once).

#include <cstdint>

#include "platform/Semaphore.h"

namespace Kobrinth::Lock {

class Semaphore;

inline constexpr const char* kSemaphoreNamePattern = "com.kobrinth.sem-%08x";

// Creates a new semaphore with the given count.  False only when not even
// an unnamed one could be made.
bool SemaphoreCreate(Semaphore* semaphore, uint32_t initialCount, const char* namePattern);
// Opens the semaphore another holder created under `name`.  False when none
// has that name.
bool SemaphoreOpen(Semaphore* semaphore, const char* name);
// Closes it; the creator also removes the name.
void SemaphoreDestroy(Semaphore* semaphore);
// Adds one count.
bool SemaphorePost(Semaphore* semaphore);
// Blocks until one count is taken; returns at once when it is not open.
void SemaphoreWait(Semaphore* semaphore);
// The semaphore when a count was taken within `milliseconds`, else null.
Semaphore* SemaphoreWaitTimeout(uint32_t milliseconds, Semaphore* semaphore);

class Semaphore {
public:
    // A new semaphore holding `initialCount`.
    explicit Semaphore(uint32_t initialCount = 0) { SemaphoreCreate(this, initialCount, kSemaphoreNamePattern); }
    // Opens the semaphore named `name` (see IsOpen).
    struct OpenByName {
        const char* name;
    };
    explicit Semaphore(OpenByName open) { SemaphoreOpen(this, open.name); }
    ~Semaphore() noexcept { SemaphoreDestroy(this); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool IsOpen() const { return Platform::SemaphoreIsOpen(&semaphore); }
    // The name others open it by; empty for an unnamed semaphore.
    const char* Name() const { return name; }

    Platform::Semaphore semaphore;
    uint32_t id = 0;     // low 32 bits of the clock the name was made from
    bool owner = false;  // created here: the name goes when it is destroyed
    char name[64] = {};
};

}  // namespace Kobrinth::Lock
