// The layer stack: default stack, dispatch, push/pop/find of own layers,
// forwarding and the stack below the streaming layer.

#include "core/FileLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/File.h"
#include "core/ThrottleLayer.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::File;

// Counts the requests that pass a counting layer. It is shared by the tests, so each sets it to 0
// before the calls it measures.
int g_seen = 0;

bool CountAndForward(LayerRef* cursor, Request* r) {
    ++g_seen;
    return Forward(cursor, r);
}

// Answers without looking at the path and without forwarding, so the layers below never see the
// request.
bool AnswerDirectory(LayerRef*, Request* r) {
    r->info->pathType = kPathDirectory;
    return true;
}

// The empty braces set the other slots to null, and a null slot lets the request pass to the next
// layer.
OperationTable MakeTable(uint32_t slot, SlotFunction fn) {
    OperationTable t{};
    t.slots[slot] = fn;
    return t;
}

// Operation codes go up in steps of 4, so a code divided by 4 is its slot. The address of a table
// also identifies its layers when they are found, popped or retagged, so each table needs to be a
// lasting object.
const OperationTable kCounting = MakeTable(kOpGetPathType / 4, &CountAndForward);
const OperationTable kEmpty = {};
const OperationTable kStreamingStandIn = MakeTable(kOpGetPathType / 4, &AnswerDirectory);

TEST(FileLayerTest, FirstCallInstallsPosixOverNull) {
    ShutdownModule();  // start from no holder
    LayerRef* holder = GetStack();
    ASSERT_TRUE(*holder);
    // GetStack alone yields only the bootstrap layer. The first real request, here
    // GetWorkingDirectory, replaces it with the POSIX layer over the null layer.
    EXPECT_EQ((*holder)->table, &BootstrapOperations);
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    EXPECT_NE(cwd[0], 0);
    ASSERT_TRUE(*GetStack());
    EXPECT_EQ((*GetStack())->table, &PosixOperations);
    ASSERT_TRUE((*GetStack())->next);
    EXPECT_EQ((*GetStack())->next->table, &NullOperations);
    EXPECT_FALSE((*GetStack())->next->next);
}

// A request that no layer handles fails without touching the last error, so the 42 set beforehand
// must survive both calls.
TEST(FileLayerTest, UnhandledRequestLeavesErrorCode) {
    LayerRef own;
    PushLayer(&own, &kEmpty);  // a lone layer that handles nothing
    SetLastError(42);
    Request r;
    r.operation = kOpOpen;
    EXPECT_FALSE(Dispatch(&own, &r));
    EXPECT_EQ(GetLastError(), 42);
    r.operation = 32 * 4;  // beyond the table
    EXPECT_FALSE(Dispatch(&own, &r));
    EXPECT_EQ(GetLastError(), 42);
}

TEST(FileLayerTest, NullLayerRefusesAllButShutdown) {
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        Request r;
        r.operation = slot * 4;
        // Slot 31 is the one that succeeds. The functions are called with a null cursor, so they
        // must not use it.
        EXPECT_EQ(NullOperations.slots[slot](nullptr, &r), slot == 31) << slot;
    }
}

TEST(FileLayerTest, PushPopFindTable) {
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));  // the default stack exists
    LayerRef* stack = GetStack();
    // Kept to show at the end that the pops brought back the very same layer, not an equal one.
    Layer* before = stack->Get();

    PushLayer(stack, &kCounting);
    EXPECT_EQ((*stack)->table, &kCounting);
    EXPECT_EQ((*stack)->next.Get(), before);

    // The counting layer sees the request and forwards it down.
    g_seen = 0;
    const std::string dir = kobtest::MakeTempDir();
    EXPECT_EQ(GetPathType(dir.c_str()), kPathDirectory);
    EXPECT_EQ(g_seen, 1);
    // A layer whose slot is empty is skipped.
    PushLayer(stack, &kEmpty);
    EXPECT_EQ(GetPathType(dir.c_str()), kPathDirectory);
    EXPECT_EQ(g_seen, 2);

    LayerRef found;
    FindLayer(found, stack, &kCounting);
    EXPECT_EQ(found.Get(), (*stack)->next.Get());
    // A search without a match empties the result, even though it still held the counting layer
    // from the search before.
    FindLayer(found, stack, &kStreamingStandIn);
    EXPECT_FALSE(found);

    // Only the top layer can be popped. While the empty layer lies above the counting one, the
    // counting table is refused; once it is gone, the same call succeeds.
    struct Pop {
        const OperationTable* table;
        bool result;
    } pops[] = {{&kCounting, false}, {&kEmpty, true}, {&kEmpty, false}, {&kCounting, true}};
    for (const Pop& p : pops) EXPECT_EQ(PopLayer(stack, p.table), p.result);
    EXPECT_EQ(stack->Get(), before);
}

TEST(FileLayerTest, PoppedLayerStaysAliveWhileHeld) {
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    LayerRef* stack = GetStack();
    PushLayer(stack, &kCounting);
    LayerRef held;
    AcquireStack(held);
    // One reference belongs to the global holder and one to held. The pop drops the first, and the
    // layer lives on through the second.
    EXPECT_EQ(held->refCount, 2);
    EXPECT_TRUE(PopLayer(stack, &kCounting));
    EXPECT_EQ(held->refCount, 1);
    g_seen = 0;
    // The popped layer still holds the layers beneath it, so it counts the request and the POSIX
    // layer answers it.
    EXPECT_EQ(GetPathTypeOnStack(&held, "/"), kPathDirectory);
    EXPECT_EQ(g_seen, 1);
}

TEST(FileLayerTest, BelowStreamingTable) {
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    LayerRef* stack = GetStack();
    Layer* posix = stack->Get();
    RegisterStreamingTable(&kStreamingStandIn);
    LayerRef below;
    AcquireStackBelowStreaming(below);
    EXPECT_EQ(below.Get(), posix);  // no streaming layer: the top

    PushLayer(stack, &kStreamingStandIn);
    const std::string missing = kobtest::MakeTempDir() + "/streamed";
    EXPECT_TRUE(IsDirectory(missing.c_str()));  // the stand-in answers
    EXPECT_FALSE(IsDirectoryBelowStreaming(missing.c_str()));
    AcquireStackBelowStreaming(below);
    EXPECT_EQ(below.Get(), posix);
    EXPECT_TRUE(PopLayer(stack, &kStreamingStandIn));
    // The registration is global, so it is taken back before other tests run.
    RegisterStreamingTable(nullptr);
}

TEST(FileLayerTest, ShutdownEmptiesHolderAndLaterCallRebuilds) {
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    ShutdownModule();
    EXPECT_EQ(GetStack()->Get()->table, &BootstrapOperations);
    EXPECT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    EXPECT_EQ(GetStack()->Get()->table, &PosixOperations);
}

// The wait is the time the bytes should take at the rate, less the time already spent, and not
// below 0. For 1000 bytes at 1000 per second after 400 ms that is 1000 - 400 = 600 ms.
TEST(FileLayerTest, ThrottleDelayTable) {
    struct Case {
        uint64_t bytes, elapsedMs, rate;
        uint32_t wait;
    } cases[] = {
        {1000, 0, 0, 0},                                // no rate: full speed
        {1000, 0, 1000, 1000},                          // one second's worth
        {1000, 400, 1000, 600}, {1000, 1500, 1000, 0},  // already slower than the rate
        {0, 0, 10, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThrottleDelayMs(c.bytes, c.elapsedMs, c.rate), c.wait) << c.bytes << "/" << c.rate;
}

TEST(FileLayerTest, ThrottleLayerForwardsEverything) {
    const std::string path = kobtest::MakeTempDir() + "/f";
    kobtest::WriteFile(path, "throttled");
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    PushLayer(GetStack(), &ThrottleOperations);
    SetThrottleRate(0);
    StreamRecord* f = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1001, &f));
    // Filled with zeros, so the nine bytes read are followed by a terminator for the string
    // comparison.
    char buf[16] = {};
    EXPECT_TRUE(ReadAtExact(f, buf, 0, 9));
    EXPECT_STREQ(buf, "throttled");
    EXPECT_TRUE(Close(f));
    EXPECT_TRUE(PopLayer(GetStack(), &ThrottleOperations));
}

bool AnswerFile(LayerRef*, Request* r) {
    r->info->pathType = kPathFile;
    return true;
}
const OperationTable kAnswersFile = MakeTable(kOpGetPathType / 4, &AnswerFile);

// The tables of a stack, top first.
std::vector<const OperationTable*> Tables(LayerRef* stack) {
    std::vector<const OperationTable*> out;
    // Walks raw pointers and takes no reference, so the stack must not be popped or exchanged
    // meanwhile.
    for (Layer* l = stack->Get(); l; l = l->next.Get()) out.push_back(l->table);
    return out;
}

TEST(FileLayerTest, CloneAndExchangeRoundTrip) {
    char cwd[4096];
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    PushLayer(GetStack(), &kCounting);
    const std::vector<const OperationTable*> global = Tables(GetStack());
    // The counting layer, the POSIX layer and the null layer.
    ASSERT_EQ(global.size(), 3u);

    LayerRef clone;
    CloneStack(clone, GetStack());
    EXPECT_EQ(Tables(&clone), global);
    // Steps through both lists together; b stays valid because the comparison above found them
    // equally long.
    for (Layer *a = GetStack()->Get(), *b = clone.Get(); a; a = a->next.Get(), b = b->next.Get()) {
        EXPECT_NE(a, b);  // new layers, one reference each
        EXPECT_EQ(b->refCount, 1);
    }
    // A stack of our own takes the global one's place; the clone comes back.
    Layer* original = GetStack()->Get();
    LayerRef own;
    PushLayer(&own, &kStreamingStandIn);
    ExchangeStack(&own);
    EXPECT_EQ(GetPathType(cwd), kPathDirectory);  // answered by the stand-in
    EXPECT_EQ(own.Get(), original);
    EXPECT_EQ(Tables(&own), global);
    // The second swap puts the original back, which the PopLayer below and the later tests rely
    // on.
    ExchangeStack(&own);
    EXPECT_EQ(GetStack()->Get(), original);
    EXPECT_EQ(Tables(&own), (std::vector<const OperationTable*>{&kStreamingStandIn}));
    EXPECT_TRUE(PopLayer(GetStack(), &kCounting));
}

// A layer carries its own slots next to its table pointer. RetagSlots replaces the table where it
// matches and the slot entries that equal the old table's; the layers above and below keep theirs.
TEST(FileLayerTest, RetagRewritesMatchingSlotsThroughoutTheStack) {
    LayerRef own;
    PushLayer(&own, &kEmpty);
    PushLayer(&own, &kStreamingStandIn);
    PushLayer(&own, &kCounting);
    RetagSlots(&own, &kStreamingStandIn, &kAnswersFile);
    EXPECT_EQ(Tables(&own), (std::vector<const OperationTable*>{&kCounting, &kAnswersFile, &kEmpty}));
    const uint32_t slot = kOpGetPathType / 4;
    EXPECT_EQ(own->slots[slot], &CountAndForward);  // different entry: kept
    EXPECT_EQ(own->next->slots[slot], &AnswerFile);
    EXPECT_EQ(own->next->next->slots[slot], nullptr);
    g_seen = 0;
    Request r;
    r.operation = kOpGetPathType;
    // The answering functions write through info, so it has to point at real storage before the
    // dispatch.
    r.info = &r.infoData;
    ASSERT_TRUE(Dispatch(&own, &r));
    EXPECT_EQ(r.infoData.pathType, kPathFile);
    EXPECT_EQ(g_seen, 1);
}

// Readers of the global stack while it is installed and exchanged: every
// request finds a live stack (ThreadSanitizer checks the holder).
TEST(FileLayerTest, ReadersStaySafeWhileTheGlobalStackIsExchanged) {
    // Starts without a holder, so the readers also race for the first installation of the default
    // stack.
    ShutdownModule();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            char cwd[4096];
            while (!stop.load())
                if (!GetWorkingDirectory(cwd, sizeof cwd)) failures.fetch_add(1);
        });
    LayerRef own;
    CloneStack(own, GetStack());  // the bootstrap layer, or the default stack
    for (int i = 0; i < 200; ++i) {
        // After the exchange fresh holds the former global stack and drops it at the end of the
        // round, while readers may still be working on it.
        LayerRef fresh;
        CloneStack(fresh, GetStack());
        ExchangeStack(&fresh);
    }
    stop.store(true);
    // The joins come before the count is checked, so no reader can add a failure afterwards.
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
