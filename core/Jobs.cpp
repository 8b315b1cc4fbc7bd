/*
 * Runs jobs on worker threads, singly or as graphs. Enqueue puts an entry on the ready queue and
 * wakes a worker; WorkLoop executes it with the mutex released, then Finished hands its output on,
 * queues the jobs whose inputs are now complete and counts down. Run and Finished call Enqueue
 * with the mutex already held, so the mutex must be recursive.
 */
#include "core/Jobs.h"

#include "core/SystemInfo.h"

template class Kobrinth::Util::ThreadSafeQueue<Kobrinth::Jobs::RefPtr<Kobrinth::Jobs::Job>>;
template class Kobrinth::Util::ThreadSafeQueue<Kobrinth::Jobs::Job*>;

namespace Kobrinth::Jobs {

bool Job::SetInput(uint32_t slot, JobData* data) {
    if (slot >= inputCount_) return false;
    inputs_[slot] = data;
    return true;
}

size_t JobGraph::IndexOf(Job* job) {
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i].Get() == job) return i;
    // Edges refer to jobs by index, which stays valid because jobs_ is only appended to.
    jobs_.emplace_back(job);
    return jobs_.size() - 1;
}

void JobGraph::Add(Job* job) {
    if (job) IndexOf(job);
}

bool JobGraph::Link(Job* from, Job* to, uint32_t slot) {
    if (!from || !to || from == to || slot >= to->InputCount()) return false;
    size_t f = IndexOf(from);
    size_t t = IndexOf(to);
    // One slot takes one source, though an output may feed many slots. A link refused here has
    // still added both jobs.
    for (const Edge& e : edges_)
        if (e.to == t && e.slot == slot) return false;
    edges_.push_back({f, t, slot});
    return true;
}

bool JobGraph::HasCycle() const {
    // Kahn's order: a graph whose jobs cannot all be ordered has a cycle.
    std::vector<size_t> incoming(jobs_.size(), 0);
    for (const Edge& e : edges_) ++incoming[e.to];
    std::vector<size_t> free;
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (incoming[i] == 0) free.push_back(i);
    size_t ordered = 0;
    // With links A to B, B to C and C to B, only A is ever free, so 1 of 3 jobs is ordered and a
    // cycle is reported.
    while (!free.empty()) {
        size_t j = free.back();
        free.pop_back();
        ++ordered;
        for (const Edge& e : edges_)
            if (e.from == j && --incoming[e.to] == 0) free.push_back(e.to);
    }
    return ordered != jobs_.size();
}

bool WorkerPool::Start(uint32_t count, std::function<void()> work) {
    if (!workers_.empty()) return false;
    if (count == 0) count = System::GetProcessorCount();
    if (count == 0) count = 1;
    // Set before the first thread is created, because Entry reads it as soon as it runs.
    work_ = std::move(work);
    bool all = true;
    for (uint32_t i = 0; i < count; ++i) {
        auto* w = new Worker;
        w->pool = this;
        if (!Thread::Create(&WorkerPool::Entry, w, &w->thread, "Kobrinth Thread Pool Worker", 0, 0)) {
            delete w;
            all = false;
            break;
        }
        workers_.push_back(w);
    }
    return all;
}

int32_t WorkerPool::Entry(void* argument) {
    auto* w = static_cast<Worker*>(argument);
    Lock::EventSet(&w->started);
    if (w->pool->work_) w->pool->work_();
    Lock::EventSet(&w->done);
    return 0;
}

void WorkerPool::Join() {
    for (Worker* w : workers_) {
        Lock::EventWait(&w->done);
        Thread::Wait(w->thread);
        Thread::Close(w->thread);
        // Freed last, since Entry uses the worker until it has set done.
        delete w;
    }
    workers_.clear();
}

struct JobController::GraphRun {
    std::vector<RefPtr<Job>> jobs;
    std::vector<JobGraph::Edge> edges;
    std::vector<size_t> remaining;  // linked inputs still to arrive, per job
    size_t left = 0;                // jobs not finished yet
};

JobController::JobController(uint32_t workers) {
    pool_.Start(workers, [this] { WorkLoop(); });
}

JobController::~JobController() {
    Wait();
    {
        std::lock_guard<Lock::Mutex> lock(mutex_);
        // Set under the mutex so that a worker cannot miss it between its check of stopping_ and
        // its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    pool_.Join();
}

void JobController::Enqueue(const Entry& entry) {
    std::lock_guard<Lock::Mutex> lock(mutex_);
    ++outstanding_;
    ready_.Push(entry);
    wake_.notify_one();
}

void JobController::Submit(Job* job) {
    if (!job) return;
    Entry e;
    e.job = job;
    Enqueue(e);
}

bool JobController::Run(const JobGraph& graph) {
    if (graph.HasCycle()) return false;
    if (graph.jobs_.empty()) return true;
    auto* run = new GraphRun;
    // Copies, so the caller may change or destroy the graph once Run has returned.
    run->jobs = graph.jobs_;
    run->edges = graph.edges_;
    run->remaining.assign(run->jobs.size(), 0);
    // For A feeding B and C, which both feed D, the counts are 0, 1, 1 and 2: D is queued when the
    // second of B and C finishes.
    for (const auto& e : run->edges) ++run->remaining[e.to];
    run->left = run->jobs.size();
    // Held while the first jobs go out, so none can finish before all are out.
    std::lock_guard<Lock::Mutex> lock(mutex_);
    for (size_t i = 0; i < run->jobs.size(); ++i) {
        if (run->remaining[i] != 0) continue;
        Entry e;
        e.job = run->jobs[i];
        e.run = run;
        e.index = i;
        Enqueue(e);
    }
    return true;
}

void JobController::Wait() {
    std::unique_lock<Lock::Mutex> lock(mutex_);
    // Running jobs count too, so a job that calls Wait on its own controller would wait for itself
    // forever.
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

// Called with the mutex held.
void JobController::Finished(const Entry& entry) {
    if (GraphRun* run = entry.run) {
        JobData* output = entry.job->Output();
        for (const auto& e : run->edges) {
            if (e.from != entry.index) continue;
            // A null output is passed on as well and counts as arrived.
            run->jobs[e.to]->SetInput(e.slot, output);
            if (--run->remaining[e.to] == 0) {
                Entry next;
                next.job = run->jobs[e.to];
                next.run = run;
                next.index = e.to;
                Enqueue(next);
            }
        }
        // The last job of an acyclic graph has no successor left to queue, so no entry refers to
        // run any more.
        if (--run->left == 0) delete run;
    }
    // Comes after the successors were counted by Enqueue, so the count cannot touch zero in the
    // middle of a graph.
    if (--outstanding_ == 0) idle_.notify_all();
}

void JobController::WorkLoop() {
    std::unique_lock<Lock::Mutex> lock(mutex_);
    for (;;) {
        Entry entry;
        // The queue is tried before stopping_ is looked at, so a stopping worker still runs what
        // is ready.
        if (ready_.TryPop(entry)) {
            lock.unlock();
            try {
                entry.job->Execute();
            } catch (...) {
                // A job that throws has failed on its own: its output stays
                // as it was and the jobs fed by it still run.
            }
            lock.lock();
            Finished(entry);
            continue;
        }
        if (stopping_) return;
        wake_.wait(lock);
    }
}

}  // namespace Kobrinth::Jobs
