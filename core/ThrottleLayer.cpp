/*
 * Passes each operation down unchanged and, after a successful read, sleeps long enough to hold
 * the set rate. The rate is one process-wide atomic, so it can change while reads are running.
 */
#include "core/ThrottleLayer.h"

#include <atomic>

#include "core/Thread.h"
#include "core/Time.h"

namespace Kobrinth::File {
namespace {

std::atomic<uint64_t> g_rate{0};

bool ForwardAll(LayerRef* cursor, Request* r) { return Forward(cursor, r); }

bool TimedRead(LayerRef* cursor, Request* r) {
    // Read once, so a rate changed during this read counts from the next one.
    const uint64_t rate = g_rate.load();
    const uint64_t start = Kobrinth::Time::GetTimeMs();
    const bool ok = Forward(cursor, r);
    if (ok && rate > 0) {
        const uint32_t wait = ThrottleDelayMs(r->count, Kobrinth::Time::GetTimeMs() - start, rate);
        if (wait > 0) Kobrinth::Thread::Sleep(wait);
    }
    return ok;
}

constexpr OperationTable MakeThrottleTable() {
    OperationTable t{};
    // Every slot gets the plain forwarder first, so none stays null; the two reads then replace
    // theirs.
    for (uint32_t i = 0; i < kSlotCount; ++i) t.slots[i] = &ForwardAll;
    t.slots[kOpRead / 4] = &TimedRead;
    t.slots[kOpReadAt / 4] = &TimedRead;
    return t;
}

}  // namespace

constinit const OperationTable ThrottleOperations = MakeThrottleTable();

void SetThrottleRate(uint64_t bytesPerSecond) { g_rate.store(bytesPerSecond); }
uint64_t GetThrottleRate() { return g_rate.load(); }

uint32_t ThrottleDelayMs(uint64_t bytes, uint64_t elapsedMs, uint64_t bytesPerSecond) {
    if (bytesPerSecond == 0) return 0;
    // 1000000 bytes at 500000 per second are due after 2000 ms; with 300 ms elapsed, 1700 remain.
    const uint64_t due = bytes * 1000 / bytesPerSecond;
    if (due <= elapsedMs) return 0;
    const uint64_t wait = due - elapsedMs;
    return wait > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wait);
}

}  // namespace Kobrinth::File
