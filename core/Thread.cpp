/*
 * Runs functions on pthreads, keeps a reference-counted record for each, and offers lazily created
 * thread-local slots. Create allocates a record with two references, registers it and hands it to
 * ThreadEntry, which runs the function, publishes the exit code and drops its own reference.
 * Whoever calls Close last detaches the system thread if it was not joined, then unregisters and
 * frees the record. Registry and slot table have a mutex each; both exist only after InitLayer, so
 * Create, GetCurrent and StorageMutex run it first.
 */
#include "core/Thread.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <new>
#include <set>
#include <thread>

#include "core/Lock.h"
#include "platform/RawSystem.h"
#include "platform/ThreadName.h"

namespace Kobrinth::Thread {

namespace {

// Layer state, set up once (CallOnce) by the first user of the layer; the
// objects are never freed, so threads still running at exit stay safe.
constinit Lock::OnceFlag g_layerOnce;
Lock::Mutex* g_registryMutex = nullptr;
Lock::Mutex* g_storageMutex = nullptr;
std::set<ThreadRecord*>* g_registry = nullptr;  // created with its first record, freed with its last
ThreadRecord* g_mainRecord = nullptr;
// While this is 0, a Create without a stack size leaves the attribute untouched and the system
// default applies.
uint32_t g_defaultStackSize = 0;

thread_local ThreadRecord* t_current = nullptr;

// Record and name share one block, so "Main" adds 5 bytes. calloc zeroes the block, which
// terminates the name although only its characters are copied. Returns null when memory runs out.
ThreadRecord* AllocateRecord(const char* name) {
    const size_t length = name ? strlen(name) : 0;
    void* block = calloc(1, sizeof(ThreadRecord) + length + 1);
    if (!block) return nullptr;
    ThreadRecord* record = new (block) ThreadRecord;
    if (length) memcpy(reinterpret_cast<char*>(record + 1), name, length);
    return record;
}

// Undoes calloc plus placement new: the destructor is called by hand and free takes the block;
// delete would not match.
void FreeRecord(ThreadRecord* record) {
    record->~ThreadRecord();
    free(record);
}

void Register(ThreadRecord* record) {
    std::lock_guard<Lock::Mutex> guard(*g_registryMutex);
    if (!g_registry) g_registry = new std::set<ThreadRecord*>;
    g_registry->insert(record);
}

void Unregister(ThreadRecord* record) {
    std::lock_guard<Lock::Mutex> guard(*g_registryMutex);
    if (!g_registry) return;
    g_registry->erase(record);
    if (g_registry->empty()) {
        delete g_registry;
        g_registry = nullptr;
    }
}

// The mutexes must exist before Register locks one. Whichever thread gets here first becomes
// "Main", even if it came through a thread-local Get. That record has no system handle, so Wait on
// it returns true without joining.
int InitLayerOnce(uintptr_t) {
    g_storageMutex = new Lock::Mutex;
    g_registryMutex = new Lock::Mutex;
    ThreadRecord* main = AllocateRecord("Main");
    if (main) {
        main->state.store(1);
        main->refCount = 1;
        Register(main);
        g_mainRecord = main;
        t_current = main;
    }
    return 0;
}

void InitLayer() { Lock::CallOnce(&g_layerOnce, InitLayerOnce, 0); }

void* ThreadEntry(void* argument) {
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    t_current = record;
    // Tools see the record's name too, in the system's short form.
    Kobrinth::Platform::NameCurrentThread(record->Name());
    // Created suspended: sleep until Resume.
    while (record->state.load() == 0) record->state.wait(0);
    // Every thread of the core can still report a fault after overflowing its stack.
    Kobrinth::Platform::EnsureAlternateSignalStack();
    const int32_t exitCode = record->function(record->argument);
    Kobrinth::Platform::ReleaseAlternateSignalStack();
    // The exit code is stored before the state turns -1, so a caller that sees the thread finished
    // can read it. Close comes last because it may free the record; the return below uses the
    // local copy for that reason.
    record->exitCode = exitCode;
    record->state.store(-1);
    Close(record);
    return reinterpret_cast<void*>(static_cast<intptr_t>(exitCode));
}

}  // namespace

bool Create(ThreadFunction function, void* argument, ThreadRecord** outHandle, const char* name, uint32_t flags,
            uint32_t stackSize) {
    InitLayer();
    if (outHandle) *outHandle = nullptr;
    ThreadRecord* record = AllocateRecord(name);
    if (!record) return false;
    record->function = function;
    record->argument = argument;
    record->refCount = 2;  // the creator's handle and the thread itself
    Register(record);
    // Stored before the thread starts, so the new thread can already find its handle there.
    if (outHandle) *outHandle = record;
    if (!(flags & kCreateSuspended)) record->state.store(1);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    size_t size = stackSize ? stackSize : g_defaultStackSize;
    if (size > 0) {
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attributes, size);
    }
    const int result = pthread_create(&record->handle, &attributes, ThreadEntry, record);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        // The thread never ran and cannot drop its reference. Close would only lower the count
        // from 2 to 1, so the record is removed and freed directly.
        Unregister(record);
        FreeRecord(record);
        if (outHandle) *outHandle = nullptr;
        return false;
    }
    record->hasHandle = true;
    if (!outHandle) Close(record);  // nobody keeps the creator's reference
    return true;
}

bool CreateDetached(ThreadFunction function, void* argument, const char* name) {
    ThreadRecord* handle = nullptr;
    if (!Create(function, argument, &handle, name, 0, 0)) return false;
    Close(handle);
    return true;
}

bool Wait(ThreadRecord* handle) {
    // A finished thread is reported without a join; the last Close detaches it instead.
    if (!handle || handle->state.load() < 0) return true;
    if (!handle->hasHandle || handle->joined.load()) return true;
    if (pthread_join(handle->handle, nullptr) != 0) return false;
    handle->joined.store(true);
    return true;
}

bool Close(ThreadRecord* handle) {
    if (!handle) return true;
    if (Lock::AtomicDecrement(&handle->refCount) > 0) return true;  // the other holder still has the record
    // The last reference: release the system thread exactly once.
    if (handle->hasHandle && !handle->joined.load()) pthread_detach(handle->handle);
    Unregister(handle);
    FreeRecord(handle);
    return true;
}

bool IsRunning(ThreadRecord* handle) { return handle && handle->state.load() >= 0; }

ThreadRecord* GetCurrent() {
    InitLayer();
    return t_current;
}

bool Resume(ThreadRecord* handle) {
    if (!handle) return false;
    int32_t expected = 0;
    // Only the change from 0 to 1 succeeds, so a second Resume, or one on a running or finished
    // thread, returns false. If this happens before the thread goes to sleep, its loop sees 1 and
    // never waits.
    if (!handle->state.compare_exchange_strong(expected, 1)) return false;
    handle->state.notify_all();
    return true;
}

const char* GetName(const ThreadRecord* handle) { return handle ? handle->Name() : ""; }

int32_t GetExitCode(const ThreadRecord* handle) { return handle ? handle->exitCode : 0; }

bool Sleep(uint32_t milliseconds) {
    constexpr uint32_t kStep = 4000000;  // ms
    // True from exactly 4000000 up. 9000000 ms becomes two full steps and a remainder of 1000000;
    // 4000000 is one step with no remainder.
    while (milliseconds > kStep - 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{kStep} * 1000));
        milliseconds -= kStep;
    }
    if (milliseconds) std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{milliseconds} * 1000));
    return true;
}

// Used by the storage functions below.
Lock::Mutex* StorageMutex() {
    InitLayer();
    return g_storageMutex;
}

}  // namespace Kobrinth::Thread

namespace Kobrinth::ThreadLocalStorage {

namespace {

constexpr int kMaxRecordedKeys = 128;
Key* g_keyTable[kMaxRecordedKeys];
int g_keyCount = 0;

}  // namespace

// Double-checked creation: the acquire load pairs with the release store below, so a thread that
// sees created set also sees the finished key. Only the destructor passed by the creating call is
// registered; those of later calls are ignored.
void* Get(Key* key, ValueConstructor constructor, uintptr_t argument, ValueDestructor destructor) {
    if (!key->created.load(std::memory_order_acquire)) {
        Lock::Mutex* mutex = Thread::StorageMutex();
        std::lock_guard<Lock::Mutex> guard(*mutex);
        if (!key->created.load(std::memory_order_acquire)) {
            if (pthread_key_create(&key->key, destructor) != 0)
                return nullptr;  // stays uncreated; the next call tries again
            key->destructor = destructor;
            // The table only serves bulk clean-up; keys beyond it still work.
            if (g_keyCount < kMaxRecordedKeys) g_keyTable[g_keyCount++] = key;
            key->created.store(1, std::memory_order_release);
        }
    }
    if (void* value = pthread_getspecific(key->key)) return value;
    // Runs after the mutex is released, so a constructor may itself call Get for another key. A
    // null result is not stored, and the next call constructs again.
    void* value = constructor ? constructor(argument) : nullptr;
    if (value) pthread_setspecific(key->key, value);
    return value;
}

bool Clear(Key* key) {
    if (!key->created.load(std::memory_order_acquire)) return true;
    void* value = pthread_getspecific(key->key);
    if (!value) return true;
    // The slot is emptied first, so the destructor does not run a second time on this value when
    // the thread ends.
    pthread_setspecific(key->key, nullptr);
    if (key->destructor) key->destructor(value);
    return true;
}

}  // namespace Kobrinth::ThreadLocalStorage
