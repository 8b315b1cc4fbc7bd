#include "core/Mutex.h"

#include <errno.h>
#include <time.h>

#include "core/Atomic.h"
#include "platform/MonotonicClock.h"

namespace Kobrinth::Lock {

namespace {

pthread_mutexattr_t g_recursiveAttribute;
constinit OnceFlag g_attributeOnce;

int InitRecursiveAttribute(uintptr_t) {
    pthread_mutexattr_init(&g_recursiveAttribute);
    pthread_mutexattr_settype(&g_recursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
    return 0;
}

}  // namespace

int MutexCreate(Mutex* mutex) {
    CallOnce(&g_attributeOnce, InitRecursiveAttribute, 0);
    return pthread_mutex_init(&mutex->handle, &g_recursiveAttribute);
}

void MutexDestroy(Mutex* mutex) { pthread_mutex_destroy(&mutex->handle); }

void MutexEnter(Mutex* mutex) { pthread_mutex_lock(&mutex->handle); }

void MutexLeave(Mutex* mutex) { pthread_mutex_unlock(&mutex->handle); }

Mutex* MutexTryEnter(Mutex* mutex) { return pthread_mutex_trylock(&mutex->handle) == 0 ? mutex : nullptr; }

Mutex* MutexEnterTimeout(uint32_t milliseconds, Mutex* mutex) {
    if (milliseconds == 0) return MutexTryEnter(mutex);
    int64_t sec = 0;
    int64_t nsec = 0;
    Platform::MonotonicDeadline(milliseconds, &sec, &nsec);
    // A real timed lock against an absolute monotonic deadline: it returns as
    // soon as the mutex is free and never before the time-out otherwise.
#ifdef KOB_TSAN_BUILD
    // ThreadSanitizer does not intercept timed locks on a given clock: it
    // sees tries, one each millisecond until the same deadline.
    const bool locked = Platform::TryEachMillisecondUntil(
        sec, nsec, [](void* m) { return pthread_mutex_trylock(&static_cast<Mutex*>(m)->handle) == 0; }, mutex);
    return locked ? mutex : nullptr;
#else
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(sec);
    deadline.tv_nsec = static_cast<long>(nsec);
    int result = 0;
    do {
        result = pthread_mutex_clocklock(&mutex->handle, CLOCK_MONOTONIC, &deadline);
    } while (result == EINTR);
    return result == 0 ? mutex : nullptr;
#endif
}

}  // namespace Kobrinth::Lock
