#pragma once
// The auto-reset event: two states (set or not), over a POSIX semaphore whose
// count is 0 or 1.  A signal is consumed by exactly one successful wait; a set
// with nobody waiting stays pending for the next wait.  No broadcast.
//
// EventSet never blocks.  EventWait blocks until a signal is consumed.
// EventWaitTimeout blocks at most the given time (a real timed wait on the
// monotonic clock; 0 tests once).  Creation stops the process with a message
// on standard error if no semaphore at all can be made, so a live event is
// always usable.

#include <cstdint>

#include "platform/Semaphore.h"

namespace Kobrinth::Lock {

class Event;

// The name pattern every event of the system uses; %08x is the id.
inline constexpr const char* kEventNamePattern = "com.kobrinth.event-%08x";

// Creates the event, not set: an exclusively created named semaphore
// (retried with a fresh id while the name is taken), unlinked at once; when
// no named semaphore can be made, an unnamed one.
void EventCreate(Event* event, const char* namePattern);
void EventDestroy(Event* event);
// The count ends at exactly 1 whether the event was set or not.
void EventSet(Event* event);
// Blocks until set, consuming the signal.
void EventWait(Event* event);
// The event when a signal was consumed within `milliseconds`, null on
// time-out (never earlier); 0 tests once without waiting.
Event* EventWaitTimeout(uint32_t milliseconds, Event* event);

// The form every Event object uses: the semaphore comes from a process-wide
// pool of ones made earlier by EventCreate (drained to "not set"), so making
// an event on a hot path costs no system round trip; a new one is created
// only when the pool is empty.  Released semaphores go back to the pool (at
// most a bounded number are kept; the rest are closed).
void EventAcquire(Event* event);
void EventRelease(Event* event);

class Event {
public:
    Event() { EventAcquire(this); }
    ~Event() noexcept { EventRelease(this); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    Platform::Semaphore semaphore;  // count 0 (not set) or 1 (set)
    uint32_t id = 0;                // low 32 bits of the clock the name was made from
};

}  // namespace Kobrinth::Lock
