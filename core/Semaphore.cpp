/*
 * Creates, opens and closes semaphores through the Platform calls, and keeps track of who must
 * remove the name. SemaphoreCreate and SemaphoreOpen set owner and name, which SemaphoreDestroy
 * later reads, so one of them must come first. Posting and waiting pass straight to the platform
 * semaphore.
 */
#include "core/Semaphore.h"

#include <cstdio>
#include <cstring>

#include "core/Time.h"

namespace Kobrinth::Lock {

bool SemaphoreCreate(Semaphore* s, uint32_t initialCount, const char* namePattern) {
    s->owner = true;
    s->name[0] = '\0';
    for (;;) {
        s->id = static_cast<uint32_t>(Time::GetTimeNs());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(s->name, sizeof s->name, namePattern ? namePattern : kSemaphoreNamePattern, s->id);
#pragma GCC diagnostic pop
        Platform::SemaphoreOpenResult result =
            Platform::SemaphoreOpenExclusive(s->name, 0600, initialCount, &s->semaphore, nullptr);
        if (result == Platform::SemaphoreOpenResult::Ok) return true;
        if (result == Platform::SemaphoreOpenResult::Failed) break;
        // NameExists: another holder has this name right now; fresh reading.
    }
    // The last name tried is still stored here. Clearing it marks the semaphore as unnamed, so
    // SemaphoreDestroy does not unlink a name that was not created here.
    s->name[0] = '\0';
    return Platform::SemaphoreInitUnnamed(initialCount, &s->semaphore, nullptr);
}

bool SemaphoreOpen(Semaphore* s, const char* name) {
    s->owner = false;
    s->id = 0;
    s->name[0] = '\0';
    // The terminator must fit as well, so the longest name accepted has 63 characters.
    if (!name || !*name || std::strlen(name) >= sizeof s->name) return false;
    if (!Platform::SemaphoreOpenExisting(name, &s->semaphore, nullptr)) return false;
    std::memcpy(s->name, name, std::strlen(name) + 1);
    return true;
}

void SemaphoreDestroy(Semaphore* s) {
    Platform::SemaphoreClose(&s->semaphore);
    if (s->owner && s->name[0]) Platform::SemaphoreUnlink(s->name);
    // Once cleared, a second call cannot unlink a name that another holder may have created since.
    s->name[0] = '\0';
    s->owner = false;
}

bool SemaphorePost(Semaphore* s) { return Platform::SemaphorePost(&s->semaphore); }

void SemaphoreWait(Semaphore* s) { Platform::SemaphoreWait(&s->semaphore); }

Semaphore* SemaphoreWaitTimeout(uint32_t milliseconds, Semaphore* s) {
    return Platform::SemaphoreTimedWait(&s->semaphore, milliseconds) ? s : nullptr;
}

}  // namespace Kobrinth::Lock
