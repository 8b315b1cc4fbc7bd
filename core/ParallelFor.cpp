#include "core/ParallelFor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ThreadName.h"

namespace Kobrinth::Jobs {
namespace {

// One call's pieces: claimed by index, counted when finished.
struct Batch {
    const std::function<void(size_t)>* work = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex mutex;
    std::condition_variable done;

    // Runs pieces until none is left to claim.
    void Drain() {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            (*work)(i);
            if (finished.fetch_add(1) + 1 == count) {
                std::lock_guard<std::mutex> hold(mutex);
                done.notify_all();
            }
        }
    }
};

class Pool {
public:
    static Pool& Get() {
        // Made once and never destroyed: its threads outlive static destruction.
        static Pool* pool = [] {
            pthread_atfork(nullptr, nullptr, [] { forked.store(true); });
            return new Pool();
        }();
        return *pool;
    }

    size_t Helpers() const { return helpers_; }

    // Offers the batch to the pool threads.
    void Offer(const std::shared_ptr<Batch>& batch) {
        if (helpers_ == 0 || forked.load()) return;
        std::call_once(started_, [this] { Start(); });
        {
            std::lock_guard<std::mutex> hold(mutex_);
            batches_.push_back(batch);
        }
        wake_.notify_all();
    }

    // In a forked child the pool's threads do not exist: callers work alone.
    static std::atomic<bool> forked;

private:
    Pool() {
        const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
        helpers_ = std::min<size_t>(processors - 1, 7);
    }

    void Start() {
        for (size_t i = 0; i < helpers_; ++i) {
            try {
                std::thread([this] { Work(); }).detach();
            } catch (const std::system_error&) {
                break;  // the callers do the rest themselves
            }
        }
    }

    void Work() {
        Kobrinth::Platform::NameCurrentThread("Kobrinth Parallel Worker");
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [this] { return !batches_.empty(); });
            std::shared_ptr<Batch> batch = batches_.front();
            if (batch->next.load() >= batch->count) {
                batches_.pop_front();  // every piece is claimed
                continue;
            }
            hold.unlock();
            batch->Drain();
            hold.lock();
            if (!batches_.empty() && batches_.front() == batch) batches_.pop_front();
        }
    }

    size_t helpers_ = 0;
    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> batches_;
};

std::atomic<bool> Pool::forked{false};

}  // namespace

void ParallelFor(size_t count, const std::function<void(size_t)>& work) {
    if (count == 0) return;
    if (count == 1) {
        work(0);
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->work = &work;
    batch->count = count;
    Pool::Get().Offer(batch);
    batch->Drain();
    // Pieces that pool threads claimed may still be running.
    std::unique_lock<std::mutex> hold(batch->mutex);
    batch->done.wait(hold, [&] { return batch->finished.load() == count; });
}

size_t ParallelHelperCount() { return Pool::Get().Helpers(); }

}  // namespace Kobrinth::Jobs
