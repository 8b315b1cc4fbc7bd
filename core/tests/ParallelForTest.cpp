// Splitting a caller's pieces of work over the shared pool: every piece runs
// once, callers on several threads at once each get their own pieces back,
// pieces really run beside the caller when there are processors for it, and
// a call from inside a piece finishes.

#include "core/ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

using Kobrinth::Jobs::ParallelFor;
using Kobrinth::Jobs::ParallelHelperCount;

namespace {

TEST(ParallelForTest, EveryPieceRunsExactlyOnce) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
        std::vector<std::atomic<int>> runs(count);
        ParallelFor(count, [&](size_t i) { runs[i].fetch_add(1); });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " pieces, piece " << i;
    }
}

TEST(ParallelForTest, CallersOnSeveralThreadsGetTheirOwnPieces) {
    constexpr size_t kCallers = 6, kPieces = 500;
    std::vector<std::vector<std::atomic<int>>> runs(kCallers);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(kPieces);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) ParallelFor(kPieces, [&](size_t i) { runs[c][i].fetch_add(1); });
        });
    for (auto& t : callers) t.join();
    for (size_t c = 0; c < kCallers; ++c)
        for (size_t i = 0; i < kPieces; ++i) ASSERT_EQ(runs[c][i].load(), 20) << "caller " << c << " piece " << i;
}

TEST(ParallelForTest, PiecesRunBesideTheCaller) {
    if (ParallelHelperCount() == 0) GTEST_SKIP() << "one processor: the caller works alone";
    // Two pieces that each wait (bounded) for the other to have started can
    // only both see it when they run at the same time.
    std::atomic<int> started{0};
    std::atomic<int> sawBoth{0};
    ParallelFor(2, [&](size_t) {
        started.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (started.load() == 2) sawBoth.fetch_add(1);
    });
    EXPECT_EQ(sawBoth.load(), 2);
}

TEST(ParallelForTest, ACallFromInsideAPieceFinishes) {
    std::atomic<int> inner{0};
    ParallelFor(8, [&](size_t) { ParallelFor(8, [&](size_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(inner.load(), 64);
}

}  // namespace
