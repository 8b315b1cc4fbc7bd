#pragma once
// Test sinks: one that keeps copies of the entries it receives, one that
// records the order in which sinks are called.

#include <mutex>
#include <string>
#include <vector>

#include "log/Sink.h"

namespace logtest {

class CaptureSink : public crvn::log::Sink {
public:
    void Write(const crvn::log::Entry& entry) override {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.push_back(entry);
    }
    std::vector<crvn::log::Entry> Entries() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<crvn::log::Entry> entries_;
};

// Appends its name to a shared list on every Log; counts Start and Stop calls
// and notes its own destruction.
class TracingSink : public crvn::log::Sink {
public:
    TracingSink(std::string name, std::vector<std::string>* calls, bool* destroyed = nullptr)
        : name_(std::move(name)), calls_(calls), destroyed_(destroyed) {}
    ~TracingSink() override {
        if (destroyed_) *destroyed_ = true;
    }
    void Write(const crvn::log::Entry&) override { calls_->push_back(name_); }
    void Start() override { ++starts; }
    void Stop() override { ++stops; }

    int starts = 0;
    int stops = 0;

private:
    std::string name_;
    std::vector<std::string>* calls_;
    bool* destroyed_;
};

}  // namespace logtest
