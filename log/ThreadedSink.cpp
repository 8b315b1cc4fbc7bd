/*
 * A logging thread passes each entry to the sink's worker as a heap copy, and the worker deletes
 * the copy after Write. A null pointer is the end mark: StopWorker queues it behind the last
 * entry, so the worker writes everything before it returns. Start, Stop and Flush use worker_
 * without a lock, so calls to them on one sink must not overlap.
 */
#include "log/ThreadedSink.h"

namespace crvn::log {

ThreadedSink::ThreadedSink() : queue_(nullptr) {}

ThreadedSink::~ThreadedSink() {
    try {
        Stop();
    } catch (...) {
    }
}

void ThreadedSink::Start() {
    if (worker_.joinable()) {
        return;
    }
    auto* queue = new EntryQueue();
    EntryQueue* old;
    {
        std::lock_guard<std::mutex> guard(queueSwap_);
        old = queue_.exchange(queue);
    }
    delete old;  // none: a stopped sink has no queue
    worker_ = boost::thread(&ThreadedSink::RunWorker, this, queue);
}

void ThreadedSink::Stop() {
    if (worker_.joinable()) {
        StopWorker(nullptr);
    }
}

void ThreadedSink::Flush() {
    if (!worker_.joinable()) {
        return;
    }
    auto* queue = new EntryQueue();
    // The new queue is already in place while the old worker is joined, so entries logged
    // meanwhile collect there and are written after the older ones.
    StopWorker(queue);
    worker_ = boost::thread(&ThreadedSink::RunWorker, this, queue);
}

void ThreadedSink::Log(const Entry& entry) {
    std::lock_guard<std::mutex> guard(queueSwap_);
    EntryQueue* queue = queue_.load();
    if (queue) {
        queue->Push(new Entry(entry));
    }
}

void ThreadedSink::StopWorker(EntryQueue* newQueue) {
    boost::thread old = std::move(worker_);
    EntryQueue* oldQueue;
    {
        std::lock_guard<std::mutex> guard(queueSwap_);
        oldQueue = queue_.exchange(newQueue);
        if (oldQueue) {
            // Pushed under the lock that Log takes, so no entry can land behind the null and stay
            // unwritten.
            oldQueue->Push(nullptr);
        }
    }
    old.join();  // throws when called from the old worker itself
    delete oldQueue;
}

void ThreadedSink::RunWorker(ThreadedSink* sink, EntryQueue* queue) {
    for (;;) {
        Entry* entry = nullptr;
        if (!queue->TryPop(entry)) {
            continue;  // a wake-up that found the queue empty
        }
        if (!entry) {
            return;
        }
        try {
            sink->Write(*entry);
        } catch (...) {
            // A failing write loses this entry, not the worker.
        }
        delete entry;
    }
}

}  // namespace crvn::log
