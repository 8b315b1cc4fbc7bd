#pragma once
// What a sink's dispatch is handed: the queue of jobs for the analytics
// thread and the factory of HTTP requests.

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "src/BootstrapperAnalytics/Http.h"

namespace cva::analytics {

class RequestProcessor {
 public:
  // Queues a job (never empty) and returns at once; any thread.
  virtual void Post(const boost::function<void()>& job) = 0;
  // A new request (method 0 GET, 1 POST); nothing is sent here.
  virtual boost::shared_ptr<http::Request> CreateRequest(const std::string& url, int32_t method) = 0;
  virtual ~RequestProcessor() = default;
};

}  // namespace cva::analytics
