// The job system: input slots, graphs with the cycle test, and the
// controller running a diamond graph in dependency order.

#include "core/Jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace Kobrinth::Jobs;

namespace {

// Outputs its own value plus the sum of its inputs, and notes when it ran.
class SumJob : public Job {
public:
    SumJob(std::string name, int own, uint32_t inputs, std::vector<std::string>* order, std::mutex* mutex)
        : Job(inputs), name_(std::move(name)), own_(own), order_(order), mutex_(mutex) {}
    void Execute() override {
        int sum = own_;
        // An empty slot gives null and adds nothing. The cast is unchecked, so each linked input
        // must output a ValueData<int>.
        for (uint32_t i = 0; i < InputCount(); ++i)
            if (auto* d = static_cast<ValueData<int>*>(Input(i))) sum += d->value;
        SetOutput(new ValueData<int>(sum));
        // Jobs that do not depend on each other, such as left and right in the diamond, can finish
        // at the same time on different workers, so the shared list needs the lock.
        std::lock_guard<std::mutex> lock(*mutex_);
        order_->push_back(name_);
    }

private:
    std::string name_;
    int own_;
    // Borrowed, like the mutex: both must outlive the last Execute, so the test declares them
    // before the jobs and the controller.
    std::vector<std::string>* order_;
    std::mutex* mutex_;
};

// Valid only once the job has run, since the output is dereferenced without a null check.
int OutputOf(Job* job) { return static_cast<ValueData<int>*>(job->Output())->value; }

TEST(JobsTest, InputSlotsAreClampedToFour) {
    struct Case {
        uint32_t asked, kept;
    } cases[] = {{0, 0}, {1, 1}, {4, 4}, {5, 4}, {100, 4}};
    for (const Case& c : cases) {
        RefPtr<Job> job(new FunctionJob(c.asked, nullptr));
        EXPECT_EQ(job->InputCount(), c.kept) << c.asked;
        RefPtr<JobData> refused(new ValueData<int>(1));
        // c.kept is the first index past the end: asking for 5 keeps 4, so slots 0 to 3 exist and
        // slot 4 is refused, then reads as null.
        EXPECT_EQ(job->SetInput(c.kept, refused.Get()), false);
        EXPECT_EQ(job->Input(c.kept), nullptr);
    }
    RefPtr<Job> job(new FunctionJob(2, nullptr));
    RefPtr<JobData> data(new ValueData<int>(7));
    EXPECT_TRUE(job->SetInput(1, data.Get()));
    EXPECT_EQ(job->Input(1), data.Get());
    EXPECT_EQ(data->GetRefCount(), 2);  // the slot holds a reference
}

TEST(JobsTest, JobQueuesHoldTheirJobsInOrder) {
    JobQueue counted;
    RefPtr<Job> a(new FunctionJob(0, nullptr)), b(new FunctionJob(0, nullptr));
    counted.Push(a);
    counted.Push(b);
    EXPECT_EQ(a->GetRefCount(), 2);  // the queue holds a reference
    RefPtr<Job> out;
    ASSERT_TRUE(counted.TryPop(out));
    EXPECT_EQ(out.Get(), a.Get());
    JobPointerQueue borrowed;
    // This queue takes plain pointers, so b must be kept alive by its RefPtr until it is popped.
    borrowed.Push(b.Get());
    Job* raw = nullptr;
    ASSERT_TRUE(borrowed.TryPop(raw));
    EXPECT_EQ(raw, b.Get());
    // The one job pushed is already out, and an empty queue answers false instead of blocking.
    EXPECT_FALSE(borrowed.TryPop(raw));
}

TEST(JobsTest, AGraphWithACycleIsRefusedAndNothingRuns) {
    std::atomic<int> ran{0};
    // Each job has a single input slot, and ran would count any that executed.
    auto make = [&] { return new FunctionJob(1, [&](Job&) { ran.fetch_add(1); }); };
    RefPtr<Job> a(make()), b(make()), c(make());
    JobGraph graph;
    EXPECT_TRUE(graph.Link(a.Get(), b.Get(), 0));
    EXPECT_TRUE(graph.Link(b.Get(), c.Get(), 0));
    EXPECT_FALSE(graph.HasCycle());
    EXPECT_FALSE(graph.Link(a.Get(), a.Get(), 0));  // onto itself
    EXPECT_FALSE(graph.Link(a.Get(), c.Get(), 0));  // slot already linked
    EXPECT_FALSE(graph.Link(a.Get(), c.Get(), 1));  // beyond c's count
    // The refused self-link left a's slot 0 free, so this link succeeds and closes a, b, c, a.
    // Link does not reject a cycle; HasCycle finds it and Run refuses it.
    EXPECT_TRUE(graph.Link(c.Get(), a.Get(), 0));
    EXPECT_TRUE(graph.HasCycle());
    JobController controller(2);
    EXPECT_FALSE(controller.Run(graph));
    // Must return although no job was started.
    controller.Wait();
    EXPECT_EQ(ran.load(), 0);
}

TEST(JobsTest, ADiamondGraphRunsInDependencyOrder) {
    // Thread timing differs between runs, so one pass could hide an ordering error; the graph is
    // rebuilt and run 20 times.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> order;
        std::mutex mutex;
        RefPtr<Job> top(new SumJob("top", 1, 0, &order, &mutex));
        RefPtr<Job> left(new SumJob("left", 10, 1, &order, &mutex));
        RefPtr<Job> right(new SumJob("right", 100, 1, &order, &mutex));
        RefPtr<Job> bottom(new SumJob("bottom", 1000, 2, &order, &mutex));
        JobGraph graph;
        graph.Add(bottom.Get());  // the order of adding does not matter
        ASSERT_TRUE(graph.Link(left.Get(), bottom.Get(), 0));
        ASSERT_TRUE(graph.Link(right.Get(), bottom.Get(), 1));
        ASSERT_TRUE(graph.Link(top.Get(), left.Get(), 0));
        ASSERT_TRUE(graph.Link(top.Get(), right.Get(), 0));
        // bottom was added once by hand and then named in two links, yet it counts once, as do the
        // other jobs named twice.
        EXPECT_EQ(graph.Size(), 4u);
        JobController controller(3);
        EXPECT_EQ(controller.WorkerCount(), 3u);
        ASSERT_TRUE(controller.Run(graph));
        controller.Wait();
        // Stops here on a wrong count, since front() and back() need a filled list. left and right
        // may run in either order, so only the two ends are checked.
        ASSERT_EQ(order.size(), 4u);
        EXPECT_EQ(order.front(), "top");
        EXPECT_EQ(order.back(), "bottom");
        EXPECT_EQ(OutputOf(left.Get()), 11);
        EXPECT_EQ(OutputOf(right.Get()), 101);
        // top gives 1, left 10 + 1 = 11 and right 100 + 1 = 101, so bottom gives 1112; a job run
        // before its inputs would miss part of the sum.
        EXPECT_EQ(OutputOf(bottom.Get()), 1000 + 11 + 101);
    }
}

TEST(JobsTest, SubmittedJobsAllRunBeforeTheControllerEnds) {
    // Declared outside the block because the jobs write to it until the controller's destructor
    // returns.
    std::atomic<int> ran{0};
    {
        JobController controller(4);
        for (int i = 0; i < 100; ++i) controller.Submit(new FunctionJob(0, [&](Job&) { ran.fetch_add(1); }));
        // A job that throws does not stop its worker.
        controller.Submit(new FunctionJob(0, [](Job&) { throw 1; }));
    }
    // There is no Wait call: leaving the block must itself finish all queued jobs. The throwing
    // job adds nothing, so the count stays 100.
    EXPECT_EQ(ran.load(), 100);
}

TEST(JobsTest, WorkersRunUnderThePoolName) {
    std::mutex mutex;
    std::vector<std::string> names;
    WorkerPool pool;
    // Each of the two workers runs this function once, and both may push at the same moment, hence
    // the lock.
    ASSERT_TRUE(pool.Start(2, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(Kobrinth::Thread::GetName(Kobrinth::Thread::GetCurrent()));
    }));
    EXPECT_EQ(pool.Count(), 2u);
    // After the join no worker can touch names, so it is read without the lock.
    pool.Join();
    EXPECT_EQ(names, (std::vector<std::string>{"Kobrinth Thread Pool Worker", "Kobrinth Thread Pool Worker"}));
}

}  // namespace
