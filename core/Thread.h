#pragma once
// Named threads started by the core, their reference-counted records, the
// millisecond sleep, and lazily created thread-local storage slots.
//
// Create/CreateDetached never block; Wait blocks until the thread has ended;
// Sleep blocks for the given time.  Failures come back as false or null;
// nothing here logs or throws.

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Kobrinth::Thread {

// The thread's function: takes the argument, returns the exit code.
using ThreadFunction = int32_t (*)(void* argument);

// The handle of one thread.  Shared by creator and thread (count 2 at
// creation); freed by whichever closes last.  Callers hold only a pointer.
struct ThreadRecord {
    pthread_t handle{};  // the system thread, written at start
    void* argument = nullptr;
    ThreadFunction function = nullptr;
    std::atomic<int32_t> state{0};    // 0 created suspended, 1 running, -1 finished
    int32_t refCount = 0;             // changed only atomically
    int32_t exitCode = 0;             // the function's result, set when it returns
    std::atomic<bool> joined{false};  // Wait has joined the system thread
    bool hasHandle = false;           // a system thread was started
    // The name (NUL-terminated, "" when none) follows the record in the same block.
    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
};

// Bit 0 of the creation flags: start suspended (state 0 until Resume).
inline constexpr uint32_t kCreateSuspended = 1;

// Creates a record and starts the thread.  `stackSize` 0 uses the process
// default.  On failure returns false and *outHandle is null.
bool Create(ThreadFunction function, void* argument, ThreadRecord** outHandle, const char* name, uint32_t flags,
            uint32_t stackSize);
// Create with flags 0 and stack size 0, then Close: the thread frees its record.
bool CreateDetached(ThreadFunction function, void* argument, const char* name);
// True at once for a null handle or a finished thread; otherwise joins and
// returns whether the join succeeded.
bool Wait(ThreadRecord* handle);
// Drops one reference; the last one detaches (unless joined) and frees the
// record.  Always true.  The handle must not be used afterwards.
bool Close(ThreadRecord* handle);
// Not null and not finished (a suspended thread counts as running).
bool IsRunning(ThreadRecord* handle);
// The calling thread's record: the one Create stored for a thread of this
// layer, "Main" on the thread that first used the layer, null elsewhere.
ThreadRecord* GetCurrent();
// Lets a thread created suspended run (state 0 -> 1).
bool Resume(ThreadRecord* handle);
// The record's name ("" for a null handle) and exit code.
const char* GetName(const ThreadRecord* handle);
int32_t GetExitCode(const ThreadRecord* handle);
// Sleeps in steps of at most 4000000 ms, then the remainder.  Always true.
bool Sleep(uint32_t milliseconds);

}  // namespace Kobrinth::Thread

namespace Kobrinth::ThreadLocalStorage {

using ValueConstructor = void* (*)(uintptr_t argument);
using ValueDestructor = void (*)(void* value);

// A lazily created slot.  Keep it in static storage, zero-initialised.
struct Key {
    pthread_key_t key{};
    ValueDestructor destructor = nullptr;
    std::atomic<uint8_t> created{0};
};

// The calling thread's value: creates the key on first use and the value on
// the thread's first use (constructor(argument)).  `destructor` receives each
// non-null value when its thread ends or when it is cleared.  Null when the
// system refuses a key (the next call tries again) or the constructor gave null.
void* Get(Key* key, ValueConstructor constructor, uintptr_t argument, ValueDestructor destructor);
// Runs the destructor on the calling thread's value (when it has one) and
// sets the value to none.  Always true.
bool Clear(Key* key);

}  // namespace Kobrinth::ThreadLocalStorage
