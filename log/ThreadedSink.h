#pragma once
// A sink that hands entries to a worker thread of its own, which writes them
// in order through the subclass's Write.
//
// Log never writes and never blocks on the writing: it queues a copy (or
// drops the entry while the sink is stopped).  Stop and Flush block until the
// worker has written everything queued before them.

#include <atomic>
#include <mutex>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/thread.hpp>

#include "core/Queue.h"
#include "log/Sink.h"

namespace crvn::log {

class ThreadedSink : public Sink, private boost::noncopyable {
public:
    using EntryQueue = Kobrinth::Util::BlockingQueue<Entry*>;

    ThreadedSink();            // stopped: no queue, no worker
    ~ThreadedSink() override;  // Stop

    // Makes a new queue and starts the worker over it.  A sink that already
    // runs is left as it is.
    void Start() override;
    // When the worker runs: it writes what was queued, then ends; later
    // entries are dropped.
    void Stop() override;
    // When the worker runs: the old worker writes everything queued so far
    // and ends, and a new one starts over a new queue.  Otherwise nothing.
    void Flush() override;
    // Queues a heap copy of the entry when the sink has a queue, else drops it.
    void Log(const Entry& entry) override;

    // Runs on every worker thread: writes the queue's entries until a null
    // entry arrives.
    static void RunWorker(ThreadedSink* sink, EntryQueue* queue);

private:
    // Moves the worker out, puts `newQueue` in place of the old queue, ends
    // the old worker with a null entry and joins it, then deletes the old
    // queue.  Called from the worker itself it throws Boost's thread error
    // "boost thread: trying joining itself".
    void StopWorker(EntryQueue* newQueue);

    std::atomic<EntryQueue*> queue_;
    // Held while an entry is pushed and while the queue is exchanged, so no
    // push can reach a queue that is being retired.
    std::mutex queueSwap_;
    boost::thread worker_;
};

}  // namespace crvn::log
