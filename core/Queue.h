#pragma once
// First-in first-out queues that carry work and records between threads.
//
// ThreadSafeQueue: every operation takes the queue's (recursive) mutex and
// never blocks otherwise.  BlockingQueue: its TryPop sleeps once on the
// queue's event when the queue is empty, so it may return false with nothing
// (see TryPop).  Elements are stored by value; a queue of pointers does not
// own what they point to.

#include <deque>
#include <mutex>
#include <utility>

#include "core/Lock.h"

namespace Kobrinth::Util {

template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    virtual ~ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Appends a copy at the back.
    virtual void Push(const T& item) {
        std::lock_guard<Lock::Mutex> guard(mutex);
        queue.push_back(item);
    }

    // The address of the oldest element (taken under the mutex).  Meaningful
    // only when the caller knows the queue is not empty and nobody pops meanwhile.
    virtual T* Front() {
        std::lock_guard<Lock::Mutex> guard(mutex);
        return queue.empty() ? nullptr : &queue.front();
    }

    // Moves the oldest element into `out` and removes it; false (and `out`
    // untouched) when empty.
    virtual bool TryPop(T& out) {
        std::lock_guard<Lock::Mutex> guard(mutex);
        if (queue.empty()) return false;
        out = std::move(queue.front());
        queue.pop_front();
        return true;
    }

    // Removes and destroys the oldest element; false when empty.
    virtual bool PopDiscard() {
        std::lock_guard<Lock::Mutex> guard(mutex);
        if (queue.empty()) return false;
        queue.pop_front();
        return true;
    }

    // Owners of task queues use these directly: append under the mutex, or
    // take the whole contents by swapping the deque with an empty one.
    Lock::Mutex mutex;
    std::deque<T> queue;
};

template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
public:
    BlockingQueue() = default;
    ~BlockingQueue() override = default;

    // Appends; sets the event only when the queue went from empty to one element.
    void Push(const T& item) override {
        std::lock_guard<Lock::Mutex> guard(this->mutex);
        this->queue.push_back(item);
        if (this->queue.size() == 1) Lock::EventSet(&event);
    }

    // When the queue is empty, waits once on the event (mutex released); then
    // takes the oldest element as the base does.  May return false with
    // nothing: a push's pending signal wakes a later call on an empty queue.
    // Serves one consumer thread.
    bool TryPop(T& out) override {
        bool empty;
        {
            std::lock_guard<Lock::Mutex> guard(this->mutex);
            empty = this->queue.empty();
        }
        if (empty) Lock::EventWait(&event);
        return ThreadSafeQueue<T>::TryPop(out);
    }

    // Set by Push; an owner may set it to wake the consumer.
    Lock::Event event;
};

}  // namespace Kobrinth::Util
