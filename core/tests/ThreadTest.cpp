/*
 * Runs real threads through the core's thread layer and checks handles, joining, suspended start,
 * the current thread's record, per-thread values and system names. The thread functions report
 * through objects owned by the test, using atomics where the test looks while the thread runs, or
 * plain fields read only after Wait. Those objects usually live on the test's stack, so a test has
 * to see its thread finish with them before it returns. The storage tests share one key and two
 * counters, which have to be reset in the right order.
 */
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/Lock.h"
#include "testsupport/TestSupport.h"

using namespace Kobrinth;
using Kobrinth::Thread::ThreadRecord;

namespace {

using kobtest::WaitFor;

// Holds a thread at a known point: it reports that it started, then blocks until the test sets the
// event, so the test can act while the thread is surely alive.
struct Gate {
    Lock::Event go;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

int32_t GatedThread(void* argument) {
    Gate* gate = static_cast<Gate*>(argument);
    gate->started = true;
    Lock::EventWait(&gate->go);
    // This must be the thread's last touch of the gate, because a test may leave its scope and
    // destroy the gate as soon as it reads true.
    gate->finished = true;
    return 7;
}

int32_t QuickThread(void* argument) {
    static_cast<std::atomic<bool>*>(argument)->store(true);
    return 3;
}

}  // namespace

TEST(ThreadTest, CloseBeforeTheThreadEnds) {
    Gate gate;
    ThreadRecord* handle = nullptr;
    ASSERT_TRUE(Thread::Create(GatedThread, &gate, &handle, "Gated", 0, 0));
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WaitFor(gate.started));
    EXPECT_TRUE(Thread::Close(handle));  // the thread keeps its own reference
    Lock::EventSet(&gate.go);
    EXPECT_TRUE(WaitFor(gate.finished));  // it runs to its end and frees the record
}

TEST(ThreadTest, EndBeforeWait) {
    std::atomic<bool> ran{false};
    ThreadRecord* handle = nullptr;
    ASSERT_TRUE(Thread::Create(QuickThread, &ran, &handle, "Quick", 0, 0));
    // Polls in steps of 1 ms, at most 5000 times, so a thread that never ends fails the test
    // instead of hanging it.
    for (int i = 0; i < 5000 && Thread::IsRunning(handle); ++i) Thread::Sleep(1);
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(Thread::IsRunning(handle));
    EXPECT_EQ(Thread::GetExitCode(handle), 3);
    // Waiting for a thread that has already ended succeeds at once, and its exit code stays
    // readable until the handle is closed.
    EXPECT_TRUE(Thread::Wait(handle));
    EXPECT_TRUE(Thread::Close(handle));
}

TEST(ThreadTest, WaitJoinsARunningThread) {
    Gate gate;
    ThreadRecord* handle = nullptr;
    ASSERT_TRUE(Thread::Create(GatedThread, &gate, &handle, "Joined", 0, 65536));
    EXPECT_TRUE(Thread::IsRunning(handle));
    EXPECT_STREQ(Thread::GetName(handle), "Joined");
    // The gate has to open before Wait, or the two threads would block each other for good.
    Lock::EventSet(&gate.go);
    EXPECT_TRUE(Thread::Wait(handle));
    EXPECT_TRUE(gate.finished.load());
    EXPECT_EQ(Thread::GetExitCode(handle), 7);
    EXPECT_TRUE(Thread::Close(handle));
}

TEST(ThreadTest, DetachedThreadRuns) {
    std::atomic<bool> ran{false};
    EXPECT_TRUE(Thread::CreateDetached(QuickThread, &ran, "Detached"));
    // There is no handle to wait on, so the flag is the only sign that the thread has run and is
    // done with the local variable.
    EXPECT_TRUE(WaitFor(ran));
}

TEST(ThreadTest, SuspendedThreadWaitsForResume) {
    std::atomic<bool> ran{false};
    ThreadRecord* handle = nullptr;
    ASSERT_TRUE(Thread::Create(QuickThread, &ran, &handle, "", Thread::kCreateSuspended, 0));
    EXPECT_TRUE(Thread::IsRunning(handle));  // created but not resumed counts as running
    // Gives a thread that wrongly started at once some time to show itself before the flag is
    // read.
    Thread::Sleep(10);
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(Thread::Resume(handle));
    EXPECT_TRUE(Thread::Wait(handle));
    EXPECT_TRUE(ran.load());
    EXPECT_STREQ(Thread::GetName(handle), "");
    Thread::Close(handle);
}

TEST(ThreadTest, NullHandles) {
    EXPECT_TRUE(Thread::Wait(nullptr));
    EXPECT_TRUE(Thread::Close(nullptr));
    EXPECT_FALSE(Thread::IsRunning(nullptr));
    EXPECT_TRUE(Thread::Sleep(0));
}

namespace {

struct CurrentProbe {
    ThreadRecord* const* handle;
    ThreadRecord* seen = nullptr;
};

int32_t RecordCurrent(void* argument) {
    CurrentProbe* probe = static_cast<CurrentProbe*>(argument);
    // A plain pointer is enough, since the test reads it only after Wait has returned.
    probe->seen = Thread::GetCurrent();
    return 0;
}

}  // namespace

TEST(ThreadTest, GetCurrentOnMainOwnAndForeignThreads) {
    // The thread that first uses the layer is "Main".
    ThreadRecord* main = Thread::GetCurrent();
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(Thread::GetName(main), "Main");
    EXPECT_TRUE(Thread::IsRunning(main));

    // A thread of the layer sees the very handle its creation stored.
    ThreadRecord* handle = nullptr;
    CurrentProbe probe{&handle};
    ASSERT_TRUE(Thread::Create(RecordCurrent, &probe, &handle, "Own", 0, 0));
    ASSERT_TRUE(Thread::Wait(handle));
    // Compared before Close, while the test still holds its reference to the record.
    EXPECT_EQ(probe.seen, handle);
    Thread::Close(handle);

    // A thread started by other means has no record.
    ThreadRecord* foreign = main;
    // The variable starts out as the main record, so a null afterwards proves that the lambda ran
    // and got null.
    std::thread other([&] { foreign = Thread::GetCurrent(); });
    other.join();
    EXPECT_EQ(foreign, nullptr);
    EXPECT_EQ(Thread::GetCurrent(), main);
}

namespace {

ThreadLocalStorage::Key g_key;
std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};

// Copies the argument into a heap object of its own; DeleteValue has to release it as the same
// type. The counters show how often each side ran.
void* NewValue(uintptr_t argument) {
    g_constructed.fetch_add(1);
    return new uintptr_t(argument);
}

void DeleteValue(void* value) {
    g_destroyed.fetch_add(1);
    delete static_cast<uintptr_t*>(value);
}

// The first call on a thread builds the value from 99, later calls on that thread return the
// stored one.
void* GetValue() { return ThreadLocalStorage::Get(&g_key, NewValue, 99, DeleteValue); }

}  // namespace

TEST(ThreadTest, ThreadLocalStoragePerThread) {
    Thread::GetCurrent();  // this thread is "Main"
    // Clear comes before the counters are zeroed, because it may destroy a value left from before,
    // and that would be counted.
    ThreadLocalStorage::Clear(&g_key);
    g_constructed = 0;
    g_destroyed = 0;
    void* mine = GetValue();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(*static_cast<uintptr_t*>(mine), 99u);
    EXPECT_EQ(GetValue(), mine);
    EXPECT_EQ(g_constructed.load(), 1);

    void* theirs[2] = {nullptr, nullptr};
    std::thread a([&] {
        theirs[0] = GetValue();
        // The second call must not construct again; with one value per thread, the total below
        // comes to 3.
        EXPECT_EQ(GetValue(), theirs[0]);
    });
    std::thread b([&] {
        theirs[1] = GetValue();
        EXPECT_EQ(GetValue(), theirs[1]);
    });
    a.join();
    b.join();
    EXPECT_EQ(g_constructed.load(), 3);
    EXPECT_EQ(g_destroyed.load(), 2);  // each thread's value went with its thread
    // The values of both threads are already deleted, so only the addresses are compared. They
    // aren't compared with each other, since the second thread may have been given the memory the
    // first one released.
    EXPECT_NE(theirs[0], mine);
    EXPECT_NE(theirs[1], mine);

    // Destroys this thread's value, the only one left, and the key remains usable: the next Get
    // constructs a fourth value.
    EXPECT_TRUE(ThreadLocalStorage::Clear(&g_key));
    EXPECT_EQ(g_destroyed.load(), 3);
    void* fresh = GetValue();
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(g_constructed.load(), 4);
    ThreadLocalStorage::Clear(&g_key);
}

TEST(ThreadTest, ManyKeysStillWork) {
    // More keys than the key table records: every one must still be usable.
    static ThreadLocalStorage::Key keys[140];
    for (uintptr_t i = 0; i < 140; ++i) {
        void* value = ThreadLocalStorage::Get(
            &keys[i], [](uintptr_t a) -> void* { return new uintptr_t(a); }, i,
            [](void* v) { delete static_cast<uintptr_t*>(v); });
        ASSERT_NE(value, nullptr) << i;
        // Each value carries the index of its key, so two keys sharing a slot would show up as a
        // wrong number.
        EXPECT_EQ(*static_cast<uintptr_t*>(value), i);
    }
    for (ThreadLocalStorage::Key& key : keys) ThreadLocalStorage::Clear(&key);
}

namespace {

int32_t ReadOwnSystemName(void* argument) {
    // Asks the system itself rather than the thread's record, since the record keeps the full name
    // and would hide any shortening.
    pthread_getname_np(pthread_self(), static_cast<char*>(argument), 32);
    return 0;
}

}  // namespace

// Tools (ps, gdb, crash reports of other threads) see a thread of the core by
// its name, shortened to the system's 15 characters where it is longer.
TEST(ThreadTest, ThreadsCarryTheirNameToTheSystem) {
    struct Row {
        const char* name;
        const char* system;
    };
    for (const Row& row : {Row{"Bootstrapper", "Bootstrapper"}, Row{"Policy Handler Thread", "Policy Handler"},
                           Row{"Streaming Storage Thread", "Streaming Store"}}) {
        SCOPED_TRACE(row.name);
        char seen[32] = {};
        ThreadRecord* handle = nullptr;
        ASSERT_TRUE(Thread::Create(&ReadOwnSystemName, seen, &handle, row.name, 0, 0));
        // The thread writes into a buffer of this loop pass, so it has to end before the text is
        // read and the buffer goes away.
        ASSERT_TRUE(Thread::Wait(handle));
        EXPECT_STREQ(Thread::GetName(handle), row.name);  // the program keeps the full name
        Thread::Close(handle);
        EXPECT_STREQ(seen, row.system);
    }
}
