/*
 * Implements the timer of one policy. IsDue marks a policy as running when it hands it out, and
 * OnRun must follow to clear that mark, or the policy is never due again. MakeDue sets
 * `triggered`, which makes IsDue skip the elapsed-time test.
 */
#include "agent/Policy.h"

#include <algorithm>

#include "agent/BaseMessage.h"
#include "core/Time.h"

namespace Agent {

uint64_t PolicyIntervalUs(uint32_t ms) {
    // Widened before multiplying: 4294967295 ms is 4294967295000 us, about 49.7 days, which does
    // not fit in 32 bits.
    return static_cast<uint64_t>(std::max(ms, kMinPolicyIntervalMs)) * 1000u;
}

Policy::Policy(const Scoped<BaseMessage>& targetIn, uint32_t intervalMs, PolicyClock clockIn)
    : target(targetIn), clock(clockIn ? clockIn : &Kobrinth::Time::GetTimeUs) {
    lastRunUs = Now();
    intervalUs = PolicyIntervalUs(intervalMs);
}

Policy::Policy(const Scoped<BaseMessage>& targetIn, PolicyClock clockIn)
    : Policy(targetIn, kMinPolicyIntervalMs, clockIn) {}

Policy::~Policy() = default;

uint64_t Policy::Now() const {
    return clock();
}

bool Policy::IsDue(uint64_t nowUs, uint32_t& remainingMs) {
    remainingMs = static_cast<uint32_t>(intervalUs / 1000u);
    if (running)
        return false;
    if (triggered) {
        running = true;
        return true;
    }
    // The clock is monotonic and last run is never in the future; a clock
    // that still runs backwards counts as no time elapsed.
    uint64_t elapsed = nowUs > lastRunUs ? nowUs - lastRunUs : 0;
    if (elapsed > intervalUs) {
        running = true;
        return true;
    }
    // Rounds down: with a 100 ms interval and 40500 us elapsed, 59500 us are left and 59 is
    // reported.
    remainingMs = static_cast<uint32_t>((intervalUs - elapsed) / 1000u);
    return false;
}

void Policy::OnRun() {
    lastRunUs = Now();
    running = false;
    triggered = false;
    if (target)
        target->Reset();
}

void Policy::MakeDue() {
    uint64_t now = Now();
    // The subtraction below would wrap when the clock is younger than the interval, as is usual
    // with the no-period value. The due time may then still lie ahead, and `triggered` alone makes
    // the policy due.
    if (now < intervalUs)
        lastRunUs = 0;
    else
        lastRunUs = std::min(lastRunUs, now - intervalUs);
    triggered = true;
}

bool Policy::TriggerUnlessRecent(uint32_t ms) {
    if (running)
        return true;
    uint64_t now = Now();
    uint64_t elapsed = now > lastRunUs ? now - lastRunUs : 0;
    if (elapsed <= static_cast<uint64_t>(ms) * 1000u)
        return true;
    MakeDue();
    return false;
}

bool Policy::DueBefore(const Scoped<Policy>& a, const Scoped<Policy>& b) {
    return a->DueTime() < b->DueTime();
}

}  // namespace Agent
