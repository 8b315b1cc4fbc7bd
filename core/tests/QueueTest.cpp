/*
 * Checks order, hand-over between threads and ownership of elements for two queue types.
 * ThreadSafeQueue is used from one thread, filled by several producers, and emptied in one go
 * through its own mutex and deque. BlockingQueue differs on an empty queue: TryPop returns false
 * while an earlier push's signal is pending, and otherwise blocks until the next push.
 */
#include "core/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using Kobrinth::Util::BlockingQueue;
using Kobrinth::Util::ThreadSafeQueue;

TEST(QueueTest, EmptyQueueTryPopAndDiscardFail) {
    ThreadSafeQueue<int> queue;
    int out = 7;
    EXPECT_FALSE(queue.TryPop(out));
    // A failed TryPop leaves the caller's variable as it was.
    EXPECT_EQ(out, 7);
    EXPECT_FALSE(queue.PopDiscard());
    queue.Push(1);
    queue.Push(2);
    ASSERT_NE(queue.Front(), nullptr);
    // Front only looks: the 1 is still there for PopDiscard to drop, which leaves the 2.
    EXPECT_EQ(*queue.Front(), 1);
    EXPECT_TRUE(queue.PopDiscard());
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 2);
}

TEST(QueueTest, OrderIsKeptPerProducer) {
    ThreadSafeQueue<int> queue;
    constexpr int kProducers = 4;
    constexpr int kItems = 1000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            // The value carries its origin: 2345 is item 345 of producer 2.
            for (int i = 0; i < kItems; ++i) queue.Push(p * kItems + i);
        });
    for (std::thread& t : producers) t.join();
    // Starting at -1 lets item 0 pass the strict comparison.
    std::vector<int> last(kProducers, -1);
    int value = 0;
    int count = 0;
    while (queue.TryPop(value)) {
        const int p = value / kItems;
        EXPECT_GT(value % kItems, last[p]);
        last[p] = value % kItems;
        ++count;
    }
    EXPECT_EQ(count, kProducers * kItems);
}

TEST(QueueTest, OwnerTakesEverythingBySwapping) {
    ThreadSafeQueue<int> queue;
    queue.Push(1);
    queue.Push(2);
    std::deque<int> batch;
    {
        // The deque is reached directly here, so the caller must hold the mutex itself.
        std::lock_guard<Kobrinth::Lock::Mutex> guard(queue.mutex);
        batch.swap(queue.queue);
    }
    EXPECT_EQ(batch, (std::deque<int>{1, 2}));
    int out = 0;
    EXPECT_FALSE(queue.TryPop(out));
}

TEST(QueueTest, BlockingQueueDocumentedPopSequence) {
    BlockingQueue<char> queue;
    queue.Push('A');
    queue.Push('B');
    char out = 0;
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 'A');
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 'B');
    // The pending signal of A's push is consumed: false at once.
    out = 0;
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_EQ(out, 0);

    // The fourth pop blocks until the next push and receives it.
    std::atomic<bool> returned{false};
    bool got = false;
    char fourth = 0;
    std::thread consumer([&] {
        got = queue.TryPop(fourth);
        returned = true;
    });
    // Gives the consumer time to reach the blocking pop.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    queue.Push('C');
    consumer.join();
    // got and fourth are plain variables, readable only after the join.
    EXPECT_TRUE(got);
    EXPECT_EQ(fourth, 'C');
}

TEST(QueueTest, DestroyingAQueueDestroysItsElements) {
    auto item = std::make_shared<int>(1);
    {
        BlockingQueue<std::shared_ptr<int>> queue;
        queue.Push(item);
        queue.Push(item);
        // One local holder and two queued copies.
        EXPECT_EQ(item.use_count(), 3);
    }
    EXPECT_EQ(item.use_count(), 1);
}
