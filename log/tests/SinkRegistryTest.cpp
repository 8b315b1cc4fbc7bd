/*
 * Exercises the process-wide sink registry: the order sinks are called in, who owns a sink after
 * removal, what the enabled flag does to bulk removal, and logging from several threads at once.
 * The ordering tests register sinks that append their name to calls_, log one statement and
 * compare the recorded sequence. All tests share one registry, so the fixture empties it after
 * each of them. RemoveAllSinks acts only after Enable and clears the flag again, so the two calls
 * come as a pair, in that order.
 */
#include "log/SinkRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/FileSink.h"
#include "log/Message.h"
#include "log/tests/CaptureSink.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace crvn::log;
using logtest::TracingSink;

class SinkRegistryTest : public ::testing::Test {
protected:
    // With the flag clear RemoveAllSinks would leave the sinks in place, and a survivor would
    // carry into the next test with a pointer to this fixture's dead calls_. Hence Enable first.
    void TearDown() override {
        Enable();
        RemoveAllSinks();
    }
    std::vector<std::string> calls_;
    // A sink left in the registry is deleted by TearDown: what it points to
    // must outlive the test body.
    bool destroyed_ = false;
};

// The second AddSink starts the sink again but makes no second entry, so one statement records A
// once. A second entry would also have the registry delete the same pointer twice.
TEST_F(SinkRegistryTest, AddingTwiceListsOnceButStartsTwice) {
    auto* a = new TracingSink("A", &calls_);
    AddSink(a);
    AddSink(a);
    EXPECT_EQ(a->starts, 2);
    CRVN_LOG(MainSource(), kInfo) << "m";
    EXPECT_EQ(calls_, (std::vector<std::string>{"A"}));
}

// The last sink fills the gap and the others keep their place. From A, B, C, removing index 0 puts
// C where A was and gives C, B; removing index 2 only drops the end. Callers can't rely on the
// order of adding once a sink has been removed.
TEST_F(SinkRegistryTest, RemovalMovesTheLastSinkIntoThePlace) {
    const struct {
        int removed;  // index into A, B, C
        std::vector<std::string> order;
    } cases[] = {
        {0, {"C", "B"}},
        {1, {"A", "C"}},
        {2, {"A", "B"}},
    };
    for (const auto& c : cases) {
        calls_.clear();
        TracingSink* sinks[] = {new TracingSink("A", &calls_), new TracingSink("B", &calls_),
                                new TracingSink("C", &calls_)};
        for (auto* s : sinks) AddSink(s);
        RemoveSink(sinks[c.removed]);
        // RemoveSink stops the sink without deleting it, so its counter can still be read here.
        EXPECT_EQ(sinks[c.removed]->stops, 1);
        CRVN_LOG(MainSource(), kInfo) << "m";
        EXPECT_EQ(calls_, c.order) << "removed " << c.removed;
        delete sinks[c.removed];  // ownership came back
        // Deletes the two sinks still registered, so that the next case starts from an empty
        // registry.
        Enable();
        RemoveAllSinks();
    }
}

TEST_F(SinkRegistryTest, RemovingAnAbsentSinkChangesNothing) {
    auto* a = new TracingSink("A", &calls_);
    // It can live on the stack because it never enters the registry, which deletes what it holds.
    TracingSink absent("X", &calls_);
    AddSink(a);
    RemoveSink(&absent);
    EXPECT_EQ(absent.stops, 0);
    CRVN_LOG(MainSource(), kInfo) << "m";
    EXPECT_EQ(calls_, (std::vector<std::string>{"A"}));
}

TEST_F(SinkRegistryTest, RemoveAllBeforeEnableLeavesTheSinks) {
    Enable();
    RemoveAllSinks();  // start from a cleared flag
    auto* a = new TracingSink("A", &calls_, &destroyed_);
    AddSink(a);
    // The flag is clear here, so this call neither stops nor deletes A, and A still gets the
    // statement below.
    RemoveAllSinks();
    EXPECT_FALSE(destroyed_);
    EXPECT_EQ(a->stops, 0);
    CRVN_LOG(MainSource(), kInfo) << "m";
    EXPECT_EQ(calls_, (std::vector<std::string>{"A"}));
}

TEST_F(SinkRegistryTest, RemoveAllStopsAndDeletesEverySinkAndStaysUsable) {
    // Locals are enough here: both sinks are deleted before the body ends.
    bool destroyedA = false, destroyedB = false;
    AddSink(new TracingSink("A", &calls_, &destroyedA));
    AddSink(new TracingSink("B", &calls_, &destroyedB));
    Enable();
    RemoveAllSinks();
    EXPECT_TRUE(destroyedA);
    EXPECT_TRUE(destroyedB);
    EXPECT_FALSE(IsEnabled());
    CRVN_LOG(MainSource(), kInfo) << "to nobody";
    EXPECT_TRUE(calls_.empty());

    // The flag governs removal and not delivery: C is added while it is clear and still gets the
    // statement.
    AddSink(new TracingSink("C", &calls_));
    CRVN_LOG(MainSource(), kInfo) << "m";
    EXPECT_EQ(calls_, (std::vector<std::string>{"C"}));
}

TEST_F(SinkRegistryTest, ShutdownWhileOtherThreadsLog) {
    // Logging threads keep going while the registry is emptied and refilled:
    // the registry and its lock must stay valid throughout.
    std::atomic<bool> stop{false};
    std::atomic<int> statements{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                CRVN_LOG(MainSource(), kInfo) << "busy";
                ++statements;
            }
        });
    }
    // Every round overlaps logging statements, so the emptying really races
    // them (on a slow machine the threads may not have started yet).
    for (int round = 0; round < 200; ++round) {
        // Read before the sink is added; waiting for a higher count shows that logging is under
        // way in this very round.
        const int seen = statements.load();
        Enable();
        AddSink(new logtest::CaptureSink());
        ASSERT_TRUE(kobtest::WaitFor([&] { return statements.load() > seen; }));
        Shutdown();
    }
    // The threads are joined before the last sink is added, so no "busy" entry can reach it and
    // the count below is exactly 1.
    stop = true;
    for (auto& t : threads) t.join();

    // The registry is whole afterwards: a new sink gets exactly what is
    // logged to it.
    auto* capture = new logtest::CaptureSink();
    Enable();
    AddSink(capture);
    CRVN_LOG(MainSource(), kInfo) << "after";
    const auto entries = capture->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "after");
}

TEST_F(SinkRegistryTest, TwoThreadsNeverInterleaveWithinALine) {
    const std::string path = kobtest::MakeTempDir("interleave") + "/lines.log";
    Enable();
    AddSink(new FileSink(path, false));
    constexpr int kLines = 2000;
    // One letter per thread, 200 times, so that a fragment of the other thread's line inside a
    // line is sure to show.
    const std::string a(200, 'a'), b(200, 'b');
    std::thread first([&] {
        for (int i = 0; i < kLines; ++i) CRVN_LOG(MainSource(), kInfo) << a << i;
    });
    std::thread second([&] {
        for (int i = 0; i < kLines; ++i) CRVN_LOG(MainSource(), kWarning) << b << i;
    });
    first.join();
    second.join();
    RemoveAllSinks();

    const std::string text = kobtest::ReadFile(path);
    // Group 1 is the level letter and group 2 the first letter of the text; \2{199} demands the
    // same letter 199 times more, 200 in all. A single b within a run of a fails the match.
    const std::regex lineForm(
        R"(([IW]) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[Main\] \{0x[0-9a-f]+\} ([ab])\2{199}\d+)");
    size_t start = 0, lines = 0, infos = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const std::string line = text.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, lineForm)) << line;
        EXPECT_EQ(m[1] == "I", m[2] == "a") << line;
        infos += m[1] == "I";
        ++lines;
        start = end + 1;
    }
    // 4000 lines in all, 2000 of them from the info thread.
    EXPECT_EQ(lines, 2u * kLines);
    EXPECT_EQ(infos, size_t{kLines});
}

}  // namespace
