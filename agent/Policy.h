#pragma once
// Agent::Policy: one named timer of the Agent client.  It pairs the message
// that a run drives with an interval and remembers when it last ran; the
// due time is last run plus interval.  A new policy is due at once.
//
// Times are microseconds of a monotonic clock (Kobrinth::Time::GetTimeUs
// unless a test hands in its own).  Intervals are given in milliseconds,
// never below 100 ms; 4294967295 ms means no periodic run.
//
// The fields are guarded by the owning Agent::PolicyHandler's mutex: the
// handler calls these operations with its mutex held, and so must anyone
// else.  Nothing here blocks or throws.

#include <cstdint>

#include "agent/Scoped.h"
#include "core/RefCounted.h"

namespace Agent {

class BaseMessage;

// A monotonic clock in microseconds.  Null means Kobrinth::Time::GetTimeUs.
using PolicyClock = uint64_t (*)();
// The pauses of the request machine between re-probes and resends, in
// milliseconds.  Null means a sleep that a stop cuts short; a harness that
// runs the machine on its own clock hands in its own.
using PolicyPause = void (*)(uint32_t ms);

// The shortest interval of any policy.
inline constexpr uint32_t kMinPolicyIntervalMs = 100;
// The interval that means "no periodic run: only when made due".
inline constexpr uint32_t kNoPeriodMs = 4294967295u;

class Policy : public Kobrinth::Lock::RefCounted {
public:
    // Running false, triggered true (due at once), last run = now, interval
    // = `intervalMs` raised to 100 ms.
    Policy(const Scoped<BaseMessage>& target, uint32_t intervalMs, PolicyClock clock = nullptr);
    // The same with 100 ms.
    explicit Policy(const Scoped<BaseMessage>& target, PolicyClock clock = nullptr);
    ~Policy() override;

    // Due now?  `remainingMs` becomes the whole milliseconds until the due
    // time (the full interval when due or running).  A due policy is marked
    // running; a running one is never due.
    bool IsDue(uint64_t nowUs, uint32_t& remainingMs);
    // After a run: last run = now, running and triggered clear, the target is
    // reset to its first state.
    void OnRun();
    // True when the policy was NOT made due: it is running, or it ran within
    // the last `ms` milliseconds.  Otherwise it is made due (MakeDue).
    bool TriggerUnlessRecent(uint32_t ms);
    // Makes the policy due at the next collection, also while it runs: the
    // last run moves back so that the due time is at or before now.
    void MakeDue();
    // Sort order of a pass: earlier due time first.
    static bool DueBefore(const Scoped<Policy>& a, const Scoped<Policy>& b);

    uint64_t DueTime() const { return lastRunUs + intervalUs; }
    uint64_t Now() const;

    bool running = false;
    bool triggered = true;
    uint64_t lastRunUs = 0;
    uint64_t intervalUs = 0;
    Scoped<BaseMessage> target;
    PolicyClock clock;
};

// `ms` raised to 100 ms, in microseconds (64-bit).
uint64_t PolicyIntervalUs(uint32_t ms);

}  // namespace Agent
