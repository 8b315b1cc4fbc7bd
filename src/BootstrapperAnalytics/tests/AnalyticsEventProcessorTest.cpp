// The analytics thread: jobs run strictly in posting order, destruction
// drains the queue (bounded in time), an idle worker stops promptly, and a
// throwing job does not end the thread.

#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Thread.h"
#include "src/BootstrapperAnalytics/tests/AnalyticsTestSupport.h"
#include "standins/httpserver/HttpServer.h"
#include "testsupport/TestSupport.h"

namespace an = cva::analytics;
namespace http = cva::analytics::http;

namespace {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(AnalyticsEventProcessorTest, DestructionRunsEveryQueuedJobInOrder) {
  std::vector<int> ran;
  std::string threadName;
  Gate gate;
  {
    an::AnalyticsEventProcessor processor;
    // Hold the worker in the first job so that the other ten queue up.
    processor.Post([&] {
      gate.Wait();
      threadName = Kobrinth::Thread::GetName(Kobrinth::Thread::GetCurrent());
    });
    for (int i = 0; i < 10; ++i) {
      processor.Post([&ran, i] { ran.push_back(i); });
    }
    gate.Open();
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(threadName, "Analytics");
}

TEST(AnalyticsEventProcessorTest, IdleProcessorStopsPromptly) {
  // The worker waits on an empty queue, before its first job or after
  // one; destruction wakes it, and it ends without a drain limit to run
  // out (the limit here is far beyond the wait for the destruction).
  for (int i = 0; i < 20; ++i) {
    auto processor = std::make_unique<an::AnalyticsEventProcessor>(std::chrono::hours(1));
    if (i % 2) {
      std::atomic<bool> ran{false};
      processor->Post([&ran] { ran = true; });
      ASSERT_TRUE(kobtest::WaitFor(ran)) << i;
    }
    EXPECT_TRUE(analyticstest::Returns([&processor] { processor.reset(); })) << i;
  }
}

TEST(AnalyticsEventProcessorTest, BackToBackPostsWhileBusyAreBothRun) {
  std::atomic<int> count{0};
  std::vector<int> order;
  std::mutex m;
  Gate gate;
  an::AnalyticsEventProcessor processor;
  processor.Post([&] { gate.Wait(); });
  processor.Post([&] {
    std::lock_guard<std::mutex> l(m);
    order.push_back(1);
    ++count;
  });
  processor.Post([&] {
    std::lock_guard<std::mutex> l(m);
    order.push_back(2);
    ++count;
  });
  gate.Open();
  EXPECT_TRUE(kobtest::WaitFor([&] { return count.load() >= 2; }));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(AnalyticsEventProcessorTest, AThrowingJobIsLoggedAndTheNextRuns) {
  analyticstest::LogCapture log;
  std::atomic<bool> after{false};
  {
    an::AnalyticsEventProcessor processor;
    processor.Post([] { throw std::runtime_error("collector exploded"); });
    processor.Post([] { throw 42; });
    processor.Post([&] { after = true; });
  }
  EXPECT_TRUE(after.load());
  EXPECT_EQ(log.Count("Analytics job failed: collector exploded"), 1u);
  EXPECT_EQ(log.Count("Analytics job failed: unknown exception"), 1u);
}

TEST(AnalyticsEventProcessorTest, CreateRequestMakesAnUnsentRequest) {
  kobstandin::HttpServer server;
  an::AnalyticsEventProcessor processor;
  auto request = processor.CreateRequest(server.Url("/submit/CRVN_APP"), http::kMethodPost);
  auto* concrete = dynamic_cast<http::AnalyticsRequest*>(request.get());
  ASSERT_NE(concrete, nullptr);
  EXPECT_EQ(concrete->Url(), server.Url("/submit/CRVN_APP"));
  EXPECT_EQ(concrete->Method(), "POST");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(AnalyticsEventProcessorTest, DrainAtExitIsBoundedWhenTheCollectorNeverAnswers) {
  // Requests carry a long total time-out here; only the drain limit can end them.
  http::SetTimeouts({2000, 60000});
  kobstandin::HttpServer server;
  kobstandin::ScriptedResponse silent;
  silent.silent = true;
  server.SetHandler([silent](const kobstandin::RecordedRequest&) { return silent; });
  analyticstest::LogCapture log;
  std::vector<int32_t> statuses;
  std::mutex m;
  auto started = std::chrono::steady_clock::now();
  uint32_t dropped = 0;
  {
    an::AnalyticsEventProcessor processor(std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
      auto request = processor.CreateRequest(server.Url("/collect"), http::kMethodPost);
      processor.Post([request, &statuses, &m] {
        request->Execute([&](boost::shared_ptr<http::Response> r) {
          std::lock_guard<std::mutex> l(m);
          statuses.push_back(r->GetResultCode());
        });
      });
    }
    server.WaitForRequests(1, 5000);
    processor.Stop();
    dropped = processor.DroppedCount();
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  http::SetTimeouts(http::Timeouts{});
  // The transfer in flight was cut off (no reply: status 0); the four
  // behind it were dropped.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(dropped, 4u);
  EXPECT_TRUE(log.Has("Dropped 4 analytics request(s) at exit"));
  // Far below the requests' own 60 s time-out.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

}  // namespace
