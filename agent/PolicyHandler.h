#pragma once
// Agent::PolicyHandler: the named timers (policies) of one Agent manager,
// and the wake event its "Policy Handler Thread" sleeps on.
//
// Every operation takes the handler's recursive mutex for its own work and
// never holds it while a policy's message runs.  Add, SetInterval,
// TriggerNow, TriggerUnlessRecent and Find may be called from any thread;
// CollectDue and OnRun only from the policy thread.  The wake event is set
// after the change is made.  Nothing here blocks beyond the mutex or throws
// (beyond std::bad_alloc).  Lock order: the manager's games mutex, then
// this one.

#include <cstdint>
#include <map>
#include <vector>

#include "agent/Policy.h"
#include "agent/PolicyKey.h"
#include "agent/Scoped.h"
#include "core/Lock.h"
#include "core/RefCounted.h"

namespace Agent {

class PolicyHandler : public Kobrinth::Lock::RefCounted {
public:
    // `clock` null: Kobrinth::Time::GetTimeUs.  Policies made for this
    // handler should use the same clock (GetClock).
    explicit PolicyHandler(PolicyClock clock = nullptr);
    ~PolicyHandler() override;

    // Puts the policy in the key's slot (replacing any earlier one), then
    // sets the wake event.
    void Add(const PolicyKey& key, const Scoped<Policy>& policy);
    // Erases the slot.
    void Remove(const PolicyKey& key);
    // Drops every policy.  Operations hold the handler that holds their
    // policies, so the owner clears it when it is done with it, or those
    // cycles would outlive it.
    void Clear();
    // The key's slot; a missing key gets an empty slot.  The reference stays
    // valid while the slot is not removed.
    Scoped<Policy>& Find(const PolicyKey& key);
    // The policy of the key, or empty (creates no slot).
    Scoped<Policy> Get(const PolicyKey& key);

    // New interval (raised to 100 ms).  A shorter interval makes a policy
    // due that has not run within it (unless it is running); an interval
    // shorter than the thread's next wait wakes the thread.  No policy:
    // nothing.
    void SetInterval(const PolicyKey& key, uint32_t ms);
    // Makes the policy due, also while it runs (OnRun then undoes it), and
    // wakes the thread.  No policy: nothing.
    void TriggerNow(const PolicyKey& key);
    // Makes the policy due unless it runs or ran within `ms`; wakes the
    // thread when it did.  True when the policy became due.
    bool TriggerUnlessRecent(const PolicyKey& key, uint32_t ms);

    // Appends every due policy (in key order), marking each running, and
    // sets the next wait: the smallest remaining time of the policies
    // (4294967295 with none).  Policy thread only.
    void CollectDue(std::vector<Scoped<Policy>>& out);
    // Policy::OnRun under the mutex.  Policy thread only.
    void OnRun(const Scoped<Policy>& policy);

    uint32_t NextWaitMs();
    PolicyClock GetClock() const { return m_clock; }
    uint64_t Now() const { return m_clock(); }
    Kobrinth::Lock::Event& WakeEvent() { return m_wakeEvent; }

private:
    PolicyClock m_clock;
    uint32_t m_nextWaitMs = 100;
    std::map<PolicyKey, Scoped<Policy>> m_policies;
    Kobrinth::Lock::Event m_wakeEvent;
    Kobrinth::Lock::Mutex m_mutex;
};

}  // namespace Agent
