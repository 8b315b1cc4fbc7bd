/*
 * Keeps the named policies in a map under one mutex and tells the thread that runs them what is
 * due and how long to wait. CollectDue gathers due policies and stores the next wait, and OnRun
 * must be called for each one after its run. Changes that may shorten the wait set the wake event.
 * Methods here call Find with the mutex already held, so it must be one that the same thread can
 * lock again.
 */
#include "agent/PolicyHandler.h"

#include <algorithm>
#include <mutex>

#include "core/Time.h"

namespace Agent {

using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;

PolicyHandler::PolicyHandler(PolicyClock clock) : m_clock(clock ? clock : &Kobrinth::Time::GetTimeUs) {}

PolicyHandler::~PolicyHandler() = default;

void PolicyHandler::Add(const PolicyKey& key, const Scoped<Policy>& policy) {
    Scoped<Policy> old;  // released after the mutex, with its message
    {
        Guard guard(m_mutex);
        Scoped<Policy>& slot = m_policies[key];
        old = slot;
        slot = policy;
    }
    Kobrinth::Lock::EventSet(&m_wakeEvent);
}

void PolicyHandler::Remove(const PolicyKey& key) {
    // Declared before the guard and so destroyed after it: a last reference is released with the
    // mutex already free.
    Scoped<Policy> old;
    Guard guard(m_mutex);
    auto it = m_policies.find(key);
    if (it == m_policies.end())
        return;
    old = it->second;
    m_policies.erase(it);
}

void PolicyHandler::Clear() {
    std::map<PolicyKey, Scoped<Policy>> old;  // released after the mutex
    Guard guard(m_mutex);
    old.swap(m_policies);
}

// An unknown key gets an empty slot, which is why callers test the result and CollectDue skips
// nulls. The reference is valid only while that key stays in the map; Get returns a counted copy
// and adds nothing.
Scoped<Policy>& PolicyHandler::Find(const PolicyKey& key) {
    Guard guard(m_mutex);
    return m_policies[key];
}

Scoped<Policy> PolicyHandler::Get(const PolicyKey& key) {
    Guard guard(m_mutex);
    auto it = m_policies.find(key);
    return it == m_policies.end() ? Scoped<Policy>() : it->second;
}

void PolicyHandler::SetInterval(const PolicyKey& key, uint32_t ms) {
    bool wake = false;
    {
        Guard guard(m_mutex);
        Scoped<Policy>& policy = Find(key);
        if (!policy)
            return;
        uint32_t bounded = std::max(ms, kMinPolicyIntervalMs);
        uint64_t intervalUs = PolicyIntervalUs(bounded);
        // Must precede the assignment, as it compares with the old interval. Going from 60000 to
        // 1000 ms, a policy that last ran 5000 ms ago becomes due at once, while one that ran 400
        // ms ago waits about 600 ms more.
        if (policy->intervalUs > intervalUs)
            policy->TriggerUnlessRecent(bounded);
        policy->intervalUs = intervalUs;
        wake = intervalUs < static_cast<uint64_t>(m_nextWaitMs) * 1000u;
    }
    if (wake)
        Kobrinth::Lock::EventSet(&m_wakeEvent);
}

void PolicyHandler::TriggerNow(const PolicyKey& key) {
    {
        Guard guard(m_mutex);
        Scoped<Policy>& policy = Find(key);
        if (!policy)
            return;
        policy->MakeDue();
    }
    Kobrinth::Lock::EventSet(&m_wakeEvent);
}

bool PolicyHandler::TriggerUnlessRecent(const PolicyKey& key, uint32_t ms) {
    {
        Guard guard(m_mutex);
        Scoped<Policy>& policy = Find(key);
        // The two results are opposite: the policy answers true when it was not made due, this
        // method when it was.
        if (!policy || policy->TriggerUnlessRecent(ms))
            return false;
    }
    Kobrinth::Lock::EventSet(&m_wakeEvent);
    return true;
}

// Appends to `out` in key order, not by due time. A due policy counts with its full interval, and
// with no policies the wait stays at the maximum.
void PolicyHandler::CollectDue(std::vector<Scoped<Policy>>& out) {
    Guard guard(m_mutex);
    uint32_t nextWait = 4294967295u;
    uint64_t now = m_clock();
    for (auto& [key, policy] : m_policies) {
        if (!policy)
            continue;
        uint32_t remaining = 0;
        if (policy->IsDue(now, remaining))
            out.push_back(policy);
        nextWait = std::min(nextWait, remaining);
    }
    m_nextWaitMs = nextWait;
}

// Takes the mutex because Policy has no lock of its own. The policy must not be null, but it may
// have been removed from the map during its run.
void PolicyHandler::OnRun(const Scoped<Policy>& policy) {
    Guard guard(m_mutex);
    policy->OnRun();
}

uint32_t PolicyHandler::NextWaitMs() {
    Guard guard(m_mutex);
    return m_nextWaitMs;
}

}  // namespace Agent
