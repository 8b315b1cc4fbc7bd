#include "log/SinkRegistry.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "log/LineFormat.h"
#include "log/Mutex.h"
#include "log/ThreadState.h"

namespace crvn::log {
namespace {

struct SinkRegistry {
    std::vector<Sink*> sinks;  // owned
    Mutex* lock = CreateMutex();
};

std::atomic<bool> gEnabled{false};
std::atomic<SinkRegistry*> gRegistry{nullptr};

// The creation mutex guards the creation of the registry.  Both are made
// exactly once (the static is initialised once even when threads race) and
// neither is ever destroyed: a thread may log at any time, even while another
// shuts logging down or the process exits.
Mutex& CreationMutex() {
    static Mutex* mutex = CreateMutex();
    return *mutex;
}

SinkRegistry& Registry() {
    SinkRegistry* registry = gRegistry.load(std::memory_order_acquire);
    if (registry) {
        return *registry;
    }
    MutexGuard guard(CreationMutex());
    registry = gRegistry.load(std::memory_order_relaxed);
    if (!registry) {
        registry = new SinkRegistry();
        gRegistry.store(registry, std::memory_order_release);
    }
    return *registry;
}

}  // namespace

void Enable() { gEnabled.store(true); }

bool IsEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void AddSink(Sink* sink) {
    if (!sink) {
        return;
    }
    SinkRegistry& registry = Registry();
    sink->Start();
    MutexGuard guard(*registry.lock);
    if (std::find(registry.sinks.begin(), registry.sinks.end(), sink) == registry.sinks.end()) {
        registry.sinks.push_back(sink);
    }
}

void RemoveSink(Sink* sink) {
    SinkRegistry& registry = Registry();
    MutexGuard guard(*registry.lock);
    auto it = std::find(registry.sinks.begin(), registry.sinks.end(), sink);
    if (it == registry.sinks.end()) {
        return;
    }
    sink->Stop();
    *it = registry.sinks.back();
    registry.sinks.pop_back();
}

void RemoveAllSinks() {
    bool expected = true;
    if (!gEnabled.compare_exchange_strong(expected, false)) {
        return;
    }
    SinkRegistry* registry = gRegistry.load(std::memory_order_acquire);
    if (!registry) {
        return;
    }
    MutexGuard guard(*registry->lock);
    // Each sink leaves the list before it is stopped and deleted, so an
    // exception of one sink's Stop never leaves a deleted sink listed.
    while (!registry->sinks.empty()) {
        Sink* sink = registry->sinks.front();
        registry->sinks.erase(registry->sinks.begin());
        try {
            sink->Stop();
        } catch (...) {
        }
        delete sink;
    }
}

void DispatchEntry(const Entry& entry) {
    SinkRegistry& registry = Registry();
    MutexGuard guard(*registry.lock);
    for (Sink* sink : registry.sinks) {
        sink->Log(entry);
    }
}

void Shutdown() {
    RemoveAllSinks();
    detail::ReleaseTextBuffers();
    detail::ReleaseThreadState();
}

}  // namespace crvn::log
