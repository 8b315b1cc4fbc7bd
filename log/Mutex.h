#pragma once
// The mutex of the log library.  Unlike the core's mutexes it is NOT
// recursive: a thread that locks it twice deadlocks, so a sink must never log
// through the registry from inside its own Log.

namespace crvn::log {

class Mutex {
public:
    virtual void Lock() = 0;  // blocks until the mutex is held
    virtual void Unlock() = 0;
    virtual ~Mutex() = default;
};

// Over a Boost mutex.
class LogMutex : public Mutex {
public:
    LogMutex();
    ~LogMutex() override;
    void Lock() override;
    void Unlock() override;

private:
    struct Impl;
    Impl* impl_;
};

// Allocates a LogMutex.  Does not fail (allocation failure throws).
Mutex* CreateMutex();

// Deletes a mutex made by CreateMutex; a null pointer is ignored.
void DestroyMutex(Mutex* mutex);

// Holds a Mutex for one scope; releases it also when an exception passes.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexGuard() { mutex_.Unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace crvn::log
