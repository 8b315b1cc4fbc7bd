#pragma once
// Helpers shared by the bootstrapper's suites: a log sink that keeps what
// reaches it as "<level letter> <message>" lines.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "log/Level.h"
#include "log/Sink.h"
#include "log/SinkRegistry.h"

namespace bstest {

class RecordingSink : public crvn::log::Sink {
 public:
  void Write(const crvn::log::Entry& entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(1, crvn::log::LevelLetter(entry.level)) + " " + entry.message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // How many lines are exactly `line`.
  int Count(const std::string& line) {
    const std::vector<std::string> lines = Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool Has(const std::string& line) { return Count(line) > 0; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A RecordingSink registered for its lifetime.
class ScopedSink {
 public:
  ScopedSink() { crvn::log::AddSink(&sink); }
  ~ScopedSink() { crvn::log::RemoveSink(&sink); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
  RecordingSink sink;
};

}  // namespace bstest
