#pragma once
// The job system: units of work with up to four input slots, graphs that
// feed one job's output into another job's input slot, and a controller
// whose worker threads run jobs as soon as their inputs are there.
//
// A Job is reference counted (Kobrinth::Lock::RefCounted); its payloads are
// JobData objects, also counted.  A JobGraph links jobs and refuses to run
// when the links form a cycle.  JobController owns a WorkerPool of threads
// named "Kobrinth Thread Pool Worker"; idle workers sleep on a condition
// variable (no polling) and wake when a job is queued or the pool stops.
//
// Threads: Submit, Run and Wait may be called from any thread.  A job's Run
// is called on one worker thread, once.  The controller's destructor stops
// the workers after the queued jobs have run and waits for them.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/Event.h"
#include "core/Mutex.h"
#include "core/Queue.h"
#include "core/RefCounted.h"
#include "core/Thread.h"

namespace Kobrinth::Jobs {

// A payload passed between jobs.
class JobData : public Lock::RefCounted {
public:
    ~JobData() override = default;
};

// A payload holding one value.
template <typename T>
class ValueData : public JobData {
public:
    explicit ValueData(T v) : value(std::move(v)) {}
    T value;
};

class Job : public Lock::RefCounted {
public:
    static constexpr uint32_t kMaxInputs = 4;

    // `inputCount` above 4 is taken as 4.
    explicit Job(uint32_t inputCount = 0) : inputCount_(inputCount > kMaxInputs ? kMaxInputs : inputCount) {}
    ~Job() override = default;

    uint32_t InputCount() const { return inputCount_; }
    // Null for an empty slot or one beyond the count.
    JobData* Input(uint32_t slot) const { return slot < inputCount_ ? inputs_[slot].Get() : nullptr; }
    // False for a slot beyond the count.
    bool SetInput(uint32_t slot, JobData* data);
    JobData* Output() const { return output_.Get(); }
    void SetOutput(JobData* data) { output_ = data; }

    // The work: reads the inputs and may set the output.
    virtual void Execute() = 0;

private:
    uint32_t inputCount_;
    RefPtr<JobData> inputs_[kMaxInputs];
    RefPtr<JobData> output_;
};

// Queues of jobs for callers that keep their own: counted, or borrowed.
using JobQueue = Util::ThreadSafeQueue<RefPtr<Job>>;
using JobPointerQueue = Util::ThreadSafeQueue<Job*>;

// A job made from a function, for small pieces of work.
class FunctionJob : public Job {
public:
    FunctionJob(uint32_t inputCount, std::function<void(Job&)> work) : Job(inputCount), work_(std::move(work)) {}
    void Execute() override {
        if (work_) work_(*this);
    }

private:
    std::function<void(Job&)> work_;
};

// Jobs and the links that carry one job's output to another's input slot.
class JobGraph {
public:
    // Adds a job (once; adding it again changes nothing).
    void Add(Job* job);
    // Links from's output to to's input slot; adds both jobs.  False for a
    // slot beyond to's count, a slot already linked, or a job linked to itself.
    bool Link(Job* from, Job* to, uint32_t slot);
    // True when the links form a cycle.
    bool HasCycle() const;
    size_t Size() const { return jobs_.size(); }

private:
    friend class JobController;
    struct Edge {
        size_t from, to;
        uint32_t slot;
    };
    size_t IndexOf(Job* job);
    std::vector<RefPtr<Job>> jobs_;
    std::vector<Edge> edges_;
};

// Threads named "Kobrinth Thread Pool Worker", each running `work` until it
// returns.  Each worker has a start event (set when its thread runs) and a
// done event (set when `work` has returned).
class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool() { Join(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `count` workers (0: one per processor).  False when a thread
    // could not be started (those that started keep running).
    bool Start(uint32_t count, std::function<void()> work);
    // Waits for every worker's done event and ends its thread.
    void Join();
    size_t Count() const { return workers_.size(); }

private:
    struct Worker {
        WorkerPool* pool = nullptr;
        Thread::ThreadRecord* thread = nullptr;
        Lock::Event started;
        Lock::Event done;
    };
    static int32_t Entry(void* argument);
    std::function<void()> work_;
    std::vector<Worker*> workers_;
};

class JobController {
public:
    // `workers` 0: one per processor.
    explicit JobController(uint32_t workers = 0);
    // Runs what is queued, then stops and waits for the workers.
    ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // Queues one job on its own.
    void Submit(Job* job);
    // Runs the graph: the jobs without inputs from other jobs first, every
    // other job once all its linked inputs have arrived.  False (nothing
    // runs) when the links form a cycle.
    bool Run(const JobGraph& graph);
    // Blocks until every job submitted or run so far has finished.
    void Wait();
    size_t WorkerCount() const { return pool_.Count(); }

private:
    struct GraphRun;
    struct Entry {
        RefPtr<Job> job;
        GraphRun* run = nullptr;  // set for jobs of a graph
        size_t index = 0;
    };
    void Enqueue(const Entry& entry);
    void WorkLoop();
    void Finished(const Entry& entry);

    Lock::Mutex mutex_;  // guards the queue, the counts and the runs
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    Util::ThreadSafeQueue<Entry> ready_;
    size_t outstanding_ = 0;  // queued or running
    bool stopping_ = false;
    WorkerPool pool_;
};

}  // namespace Kobrinth::Jobs
