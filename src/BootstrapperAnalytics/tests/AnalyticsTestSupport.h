#pragma once
// Helpers of the analytics tests: a log capture, a request processor that
// records what sinks hand it, a scoped analytics instance over it, and a
// check that a call returns.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "log/Log.h"
#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"
#include "testsupport/TestSupport.h"

namespace analyticstest {

// Records every log entry while it lives.
class LogCapture {
 public:
  struct Line {
    std::string source;
    int32_t level;
    std::string message;
  };

  LogCapture() : sink_(new Sink(this)) {
    crvn::log::Enable();
    crvn::log::AddSink(sink_);
  }
  ~LogCapture() {
    crvn::log::RemoveSink(sink_);
    delete sink_;
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines whose message contains `text`.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const Line& l : Lines()) n += l.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) != 0; }
  std::string All() const {
    std::string out;
    for (const Line& l : Lines()) out += l.source + " " + std::to_string(l.level) + " " + l.message + "\n";
    return out;
  }

 private:
  struct Sink : crvn::log::Sink {
    explicit Sink(LogCapture* owner) : owner(owner) {}
    void Write(const crvn::log::Entry& e) override {
      std::lock_guard<std::mutex> lock(owner->mutex_);
      owner->lines_.push_back({e.source, e.level, e.message});
    }
    LogCapture* owner;
  };

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  Sink* sink_;
};

// A request that records what is done to it; Execute answers `status`.
class FakeRequest : public cva::analytics::http::Request {
 public:
  FakeRequest(std::string url, int32_t method) : url(std::move(url)), method(method) {}
  void Prepare() override { ++prepared; }
  void DisableRedirects() override { ++redirectsDisabled; }
  void AddHeader(const std::string& name, const std::string& value) override { headers.emplace_back(name, value); }
  void SetBody(const uint8_t* data, uint32_t size) override {
    body.assign(reinterpret_cast<const char*>(data), size);
    headers.emplace_back("Content-Type", "text/plain");
  }
  void Execute(const Callback& callback) override {
    ++executed;
    if (!callback.empty()) {
      callback(boost::make_shared<cva::analytics::http::AnalyticsResponse>(status));
    }
  }
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }

  std::string url;
  int32_t method;
  int prepared = 0;
  int redirectsDisabled = 0;
  int executed = 0;
  int32_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Keeps posted jobs until RunAll; keeps every request it made.
class RecordingProcessor : public cva::analytics::RequestProcessor {
 public:
  void Post(const boost::function<void()>& job) override { jobs.push_back(job); }
  boost::shared_ptr<cva::analytics::http::Request> CreateRequest(const std::string& url, int32_t method) override {
    auto r = boost::make_shared<FakeRequest>(url, method);
    requests.push_back(r);
    return r;
  }
  void RunAll() {
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& j : pending) j();
  }

  std::vector<boost::function<void()>> jobs;
  std::vector<boost::shared_ptr<FakeRequest>> requests;
};

// Runs `body` on a thread of its own and waits (at most the tests' event
// deadline) for it to return; true when it did.  A body that hangs is left
// running, and the test fails on the answer instead of on the suite's
// time-out.
inline bool Returns(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    body();
    *done = true;
  });
  if (!kobtest::WaitFor(*done)) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

}  // namespace analyticstest
