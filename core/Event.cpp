#include "core/Event.h"

#include <cstdint>
#include <mutex>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/Time.h"

namespace Kobrinth::Lock {

namespace {

void FormatName(char* buffer, size_t size, const char* pattern, uint32_t id) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(buffer, size, pattern, id);
#pragma GCC diagnostic pop
}

}  // namespace

void EventCreate(Event* event, const char* namePattern) {
    char name[1024];
    int namedError = 0;
    for (;;) {
        event->id = static_cast<uint32_t>(Time::GetTimeNs());
        FormatName(name, sizeof(name), namePattern ? namePattern : kEventNamePattern, event->id);
        Platform::SemaphoreOpenResult result =
            Platform::SemaphoreOpenExclusive(name, 0600, 0, &event->semaphore, &namedError);
        if (result == Platform::SemaphoreOpenResult::NameExists)
            continue;  // another event holds this name right now: fresh reading
        if (result == Platform::SemaphoreOpenResult::Ok) {
            // Unlinked at once: nothing else can open it and no name is left behind.
            Platform::SemaphoreUnlink(name);
            return;
        }
        break;
    }
    // No named semaphore (for example no /dev/shm in a small container): an
    // unnamed one behaves the same for a process-private event.
    int unnamedError = 0;
    if (Platform::SemaphoreInitUnnamed(0, &event->semaphore, &unnamedError)) return;
    // An event without a semaphore would turn every wait into an instant
    // return, which breaks every caller's timing; stop here instead.
    fprintf(stderr,
            "*** Kobrinth::Lock::EventCreate: cannot create a semaphore for an event "
            "(named: %s; unnamed: %s); stopping.\n",
            strerror(namedError), strerror(unnamedError));
    fflush(stderr);
    abort();
}

void EventDestroy(Event* event) { Platform::SemaphoreClose(&event->semaphore); }

namespace {

struct PooledSemaphore {
    Platform::Semaphore semaphore;
    uint32_t id = 0;
};

constexpr size_t kMaxPooledSemaphores = 256;

struct SemaphorePool {
    std::mutex mutex;
    PooledSemaphore items[kMaxPooledSemaphores];
    size_t count = 0;
};

SemaphorePool& Pool() {
    static SemaphorePool* pool = new SemaphorePool;  // lives to the end of the process
    return *pool;
}

}  // namespace

void EventAcquire(Event* event) {
    SemaphorePool& pool = Pool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.count > 0) {
            PooledSemaphore& item = pool.items[--pool.count];
            event->semaphore = item.semaphore;
            event->id = item.id;
            item = PooledSemaphore();
        }
    }
    if (!Platform::SemaphoreIsOpen(&event->semaphore)) {
        EventCreate(event, kEventNamePattern);
        return;
    }
    // A set nobody waited for leaves the count at 1: the new event starts not set.
    while (Platform::SemaphoreTryWait(&event->semaphore)) {
    }
}

void EventRelease(Event* event) {
    if (!Platform::SemaphoreIsOpen(&event->semaphore)) return;
    SemaphorePool& pool = Pool();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.count < kMaxPooledSemaphores) {
            pool.items[pool.count].semaphore = event->semaphore;
            pool.items[pool.count].id = event->id;
            ++pool.count;
            event->semaphore = Platform::Semaphore();
            return;
        }
    }
    EventDestroy(event);
}

namespace {

// Sets are serialised so that two racing sets still leave the count at 1.
// The guards live outside the events: a waiter woken by the post may
// destroy its event at once, while the setter still holds the guard.
std::mutex& SetGuard(const Event* event) {
    static std::mutex guards[64];
    return guards[(reinterpret_cast<uintptr_t>(event) >> 4) % 64];
}

}  // namespace

void EventSet(Event* event) {
    std::lock_guard<std::mutex> guard(SetGuard(event));
    Platform::SemaphoreTryWait(&event->semaphore);
    // The post is the last touch of the event.
    Platform::SemaphorePost(&event->semaphore);
}

void EventWait(Event* event) { Platform::SemaphoreWait(&event->semaphore); }

Event* EventWaitTimeout(uint32_t milliseconds, Event* event) {
    return Platform::SemaphoreTimedWait(&event->semaphore, milliseconds) ? event : nullptr;
}

}  // namespace Kobrinth::Lock
