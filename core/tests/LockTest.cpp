/*
 * Exercises the atomic counters, reference counting, events, recursive mutex and call-once, on one
 * thread and across several. Timed waits return the object on success and null when time runs out,
 * and most checks compare against that. Tests with a second thread wait for an atomic flag before
 * they act, so that the other side has reached the wanted state. Time limits are lower bounds, or
 * a loose 1000 ms ceiling for zero time-outs, so a slow machine does not fail them.
 */
#include "core/Lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/Time.h"
#include "testsupport/TestSupport.h"

using namespace Kobrinth;
using Clock = std::chrono::steady_clock;

namespace {

// The cast drops fractions, so 49.9 ms counts as 49 and cannot pass a check for 50.
int64_t ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Spins (with short sleeps) until the flag is set; returns false after ~5 s.
using kobtest::WaitFor;

// Sets the caller's bool on destruction, so a test can see the deletion without touching the freed
// object. The bool must outlive the object.
class Tracked : public Lock::RefCounted {
public:
    explicit Tracked(bool* destroyed) : m_destroyed(destroyed) {}
    ~Tracked() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

}  // namespace

TEST(LockTest, AtomicCountersReturnTheNewValue) {
    int32_t value = 5;
    EXPECT_EQ(Lock::AtomicIncrement(&value), 6);
    EXPECT_EQ(Lock::AtomicDecrement(&value), 5);
    EXPECT_EQ(value, 5);
}

TEST(LockTest, RefCountingLifecycle) {
    bool destroyed = false;
    Tracked* object = new Tracked(&destroyed);
    // A new object starts at 0, not 1; the first RefPtr or AddRef takes ownership.
    EXPECT_EQ(object->GetRefCount(), 0);
    {
        Jobs::RefPtr<Tracked> first(object);
        EXPECT_EQ(object->GetRefCount(), 1);
        // Releasing the old pointer before adding the new reference would take the count from 1 to
        // 0 and delete the object here.
        first.Reset(object);  // resetting to the held object keeps it alive
        EXPECT_EQ(object->GetRefCount(), 1);
        EXPECT_FALSE(destroyed);
        // Both holders end at the closing brace, taking the count from 2 through 1 to 0, which
        // deletes the object.
        Jobs::RefPtr<Tracked> copy = first;
        EXPECT_EQ(object->GetRefCount(), 2);
    }
    EXPECT_TRUE(destroyed);

    destroyed = false;
    Tracked* manual = new Tracked(&destroyed);
    EXPECT_EQ(manual->AddRef(), 1);
    // Release returns the new count; at 0 the object is gone and manual must not be used again.
    EXPECT_EQ(manual->Release(), 0);
    EXPECT_TRUE(destroyed);
}

TEST(LockTest, EventSetTwiceSatisfiesOneWait) {
    Lock::Event event;
    Lock::EventSet(&event);
    Lock::EventSet(&event);
    // Two sets leave one pending signal, not two: this wait takes it and the next finds nothing.
    EXPECT_EQ(Lock::EventWaitTimeout(0, &event), &event);
    EXPECT_EQ(Lock::EventWaitTimeout(0, &event), nullptr);
}

TEST(LockTest, EventWaitThatTimesOutIsNeverShorter) {
    Lock::Event event;
    const auto start = Clock::now();
    EXPECT_EQ(Lock::EventWaitTimeout(0, &event), nullptr);
    EXPECT_LT(ElapsedMs(start), 1000);  // a zero time-out tests once

    const uint64_t startMs = Time::GetTimeMs();
    const auto start50 = Clock::now();
    EXPECT_EQ(Lock::EventWaitTimeout(50, &event), nullptr);
    EXPECT_GE(ElapsedMs(start50), 50);
    // The library's own clock must also show the full wait, not just the steady clock.
    EXPECT_GE(Time::GetTimeMs() - startMs, 50u);
}

TEST(LockTest, EventSetWakesAWaiter) {
    Lock::Event event;
    std::atomic<bool> waiting{false};
    // A plain pointer is enough: the waiter writes it, and it is read only after join, which
    // orders the two.
    Lock::Event* result = nullptr;
    std::thread waiter([&] {
        waiting = true;
        result = Lock::EventWaitTimeout(10000, &event);
    });
    ASSERT_TRUE(WaitFor(waiting));
    // The flag is raised just before the wait, so this pause gives the waiter time to block. If it
    // is still late, the set stays pending and the wait succeeds anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Lock::EventSet(&event);
    waiter.join();
    EXPECT_EQ(result, &event);
    // The signal was consumed by the waiter.
    EXPECT_EQ(Lock::EventWaitTimeout(0, &event), nullptr);
}

TEST(LockTest, EventUntimedWaitConsumesAPendingSet) {
    Lock::Event event;
    Lock::EventSet(&event);
    // The set must come first; with nothing pending, this wait has no time limit and would hang
    // the test.
    Lock::EventWait(&event);
    EXPECT_EQ(Lock::EventWaitTimeout(0, &event), nullptr);
}

TEST(LockTest, EventWithoutANamedSemaphoreFallsBackToAnUnnamedOne) {
    // A name the system refuses (a second slash) makes the named create fail
    // for a reason other than a clash: the event must still work.
    Lock::Event event;
    // The constructor has already opened a semaphore, so it is given up before the same object is
    // created again under the bad name.
    Lock::EventDestroy(&event);
    Lock::EventCreate(&event, "com.kobrinth/bad/event-%08x");
    ASSERT_TRUE(Platform::SemaphoreIsOpen(&event.semaphore));
    EXPECT_FALSE(event.semaphore.named);
    EXPECT_EQ(Lock::EventWaitTimeout(0, &event), nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(Lock::EventWaitTimeout(20, &event), nullptr);
    EXPECT_GE(ElapsedMs(start), 20);
    Lock::EventSet(&event);
    EXPECT_EQ(Lock::EventWaitTimeout(0, &event), &event);
}

TEST(LockTest, EventsAliveTogetherNeverShareASemaphore) {
    std::vector<std::unique_ptr<Lock::Event>> events;
    // Held by pointer so that each event keeps its address while the vector grows.
    for (int i = 0; i < 32; ++i) events.push_back(std::make_unique<Lock::Event>());
    Lock::EventSet(events[7].get());
    // If event 3 shared the semaphore of event 7, the wait on 3 would take the signal and both
    // indexes would fail.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(Lock::EventWaitTimeout(0, events[i].get()) != nullptr, i == 7) << i;
}

TEST(LockTest, RecursiveTryLock) {
    Lock::Mutex mutex;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        // First of three enters; the mutex becomes free only after as many leaves.
        Lock::MutexEnter(&mutex);
        // The owner gets it back: the mutex is recursive.
        EXPECT_EQ(Lock::MutexEnterTimeout(0, &mutex), &mutex);
        EXPECT_EQ(Lock::MutexTryEnter(&mutex), &mutex);
        held = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Lock::MutexLeave(&mutex);
        Lock::MutexLeave(&mutex);
        held = false;  // still held once more
        // Keeps the last hold for a while, so the main thread's 10 s wait normally starts while
        // the mutex is still taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Lock::MutexLeave(&mutex);
    });
    ASSERT_TRUE(WaitFor(held));

    const auto start = Clock::now();
    // This thread is not the owner, so recursion does not help it: both calls fail at once.
    EXPECT_EQ(Lock::MutexEnterTimeout(0, &mutex), nullptr);
    EXPECT_EQ(Lock::MutexTryEnter(&mutex), nullptr);
    EXPECT_LT(ElapsedMs(start), 1000);

    const auto start40 = Clock::now();
    EXPECT_EQ(Lock::MutexEnterTimeout(40, &mutex), nullptr);
    EXPECT_GE(ElapsedMs(start40), 40);

    // Released twice of three times: still held; the timed lock succeeds once
    // the last leave happens.
    release = true;
    EXPECT_EQ(Lock::MutexEnterTimeout(10000, &mutex), &mutex);
    Lock::MutexLeave(&mutex);
    holder.join();
}

namespace {

std::atomic<int> g_onceCalls{0};
std::atomic<bool> g_onceFinished{false};

int SlowInit(uintptr_t word) {
    EXPECT_EQ(word, 42u);
    g_onceCalls.fetch_add(1);
    // Keeps the first call running long enough for the other threads to arrive in the middle of
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Set last, so a thread that sees it true knows the work was finished.
    g_onceFinished = true;
    return 0;
}

}  // namespace

TEST(LockTest, CallOnceUnderContention) {
    // Static like the two counters: if the test is repeated in one process, the flag is still done
    // and the count still 1, where a local flag would bring it to 2.
    static Lock::OnceFlag flag;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> sawFinished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            // Spins until all eight threads are here, so that they reach CallOnce nearly together.
            while (ready.load() < kThreads) {
            }
            Lock::CallOnce(&flag, SlowInit, 42);
            // Nobody returns before the first caller's function has finished.
            if (g_onceFinished.load()) sawFinished.fetch_add(1);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_onceCalls.load(), 1);
    EXPECT_EQ(sawFinished.load(), kThreads);
    Lock::CallOnce(&flag, SlowInit, 42);
    EXPECT_EQ(g_onceCalls.load(), 1);
}

TEST(LockTest, EventsReuseReleasedSemaphoresStartingNotSet) {
    // A released event's semaphore serves the next event; a set nobody
    // waited for does not carry over to it.
    void* handle = nullptr;
    {
        Lock::Event first;
        // Kept only to compare with later handles; it is not used after first is gone.
        handle = first.semaphore.handle;
        ASSERT_NE(handle, nullptr);
        Lock::EventSet(&first);
    }
    Lock::Event second;
    // Relies on no other event being created in between, which could take the released semaphore
    // instead.
    EXPECT_EQ(second.semaphore.handle, handle);
    EXPECT_EQ(Lock::EventWaitTimeout(0, &second), nullptr);
    Lock::EventSet(&second);
    EXPECT_EQ(Lock::EventWaitTimeout(0, &second), &second);
    // Events alive together still have semaphores of their own.
    Lock::Event third;
    // second still holds the reused semaphore, so third must get a different one.
    EXPECT_NE(third.semaphore.handle, second.semaphore.handle);
}
