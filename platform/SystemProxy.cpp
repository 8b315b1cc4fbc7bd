#include "platform/SystemProxy.h"

#include <proxy.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace Kobrinth::Platform {

namespace {

std::atomic<size_t> gInFlight{0};

pxProxyFactory* Factory() {
  // Kept for the life of the process (see the header): freeing it unloads
  // the script runner, and a second factory would load it again.
  static pxProxyFactory* const factory = px_proxy_factory_new();
  return factory;
}

// Shared by the caller and the lookup's thread, so that either may go first.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  SystemProxyAnswer answer;
};

void Run(const std::shared_ptr<Lookup>& lookup, const std::string& url) {
  SystemProxyAnswer answer;
  if (pxProxyFactory* factory = Factory()) {
    if (char** list = px_proxy_factory_get_proxies(factory, url.c_str())) {
      for (char** p = list; *p; ++p) {
        answer.proxies.emplace_back(*p);
      }
      px_proxy_factory_free_proxies(list);
    }
  }
  answer.status = answer.proxies.empty() ? SystemProxyAnswer::Status::Failed : SystemProxyAnswer::Status::Answered;
  {
    std::lock_guard<std::mutex> hold(lookup->mutex);
    lookup->answer = std::move(answer);
    lookup->finished = true;
  }
  lookup->done.notify_all();
}

}  // namespace

SystemProxyAnswer LookUpSystemProxies(const std::string& url, uint32_t timeoutMs) {
  auto lookup = std::make_shared<Lookup>();
  gInFlight.fetch_add(1);
  try {
    std::thread([lookup, url] {
      Run(lookup, url);
      gInFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    gInFlight.fetch_sub(1);
    return SystemProxyAnswer{};
  }
  std::unique_lock<std::mutex> hold(lookup->mutex);
  auto finished = [&] { return lookup->finished; };
  if (timeoutMs == 0) {
    lookup->done.wait(hold, finished);
  } else if (!lookup->done.wait_for(hold, std::chrono::milliseconds(timeoutMs), finished)) {
    SystemProxyAnswer answer;
    answer.status = SystemProxyAnswer::Status::TimedOut;
    return answer;
  }
  return lookup->answer;
}

size_t SystemProxyLookupsInFlight() { return gInFlight.load(); }

}  // namespace Kobrinth::Platform
