#pragma once
// Owner of the analytics library's parts: the sink-type registry ("BI",
// "GA"), the BI message registry, the request processor with its thread
// "Analytics", and the process-wide analytics instance.  The program builds
// one while it starts (before its worker thread) and drops it at the end;
// dropping it makes later loggers inert and sends what is still queued,
// within the processor's drain limit.

#include <chrono>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace cva::analytics {

// The configured values of the analytics library.  Collector addresses
// carry their scheme ("http://host:port" or "https://host"); the paths are
// added by the manager.
struct AnalyticsConfig {
  bool enabled = true;         // the user's analytics preference
  std::string biCollectorUrl;  // + "/submit/CRVN_APP"
  std::string mpCollectorUrl;  // + "/collect"
  std::string mpTrackingId;
  std::string mpHost;  // the product's web domain, reported by pageviews
  std::chrono::milliseconds drainLimit = AnalyticsEventProcessor::kDefaultDrainLimit;
  EventClock clock;  // the events' time stamps; empty: the system clock
};

class AnalyticsManager {
 public:
  using Config = AnalyticsConfig;

  static constexpr const char kApplicationName[] = "/APP/bootstrapper";
  static constexpr const char kBIPath[] = "/submit/CRVN_APP";
  static constexpr const char kMPPath[] = "/collect";

  explicit AnalyticsManager(const Config& config = Config());
  ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  void InitializeBI();
  void InitializeGA();

  RequestProcessor* Processor() const { return processor.get(); }

 private:
  Config config;
  std::unique_ptr<SinkRegistry> registry;
  boost::shared_ptr<SinkRegistry> protobufRegistry;
  std::unique_ptr<AnalyticsEventProcessor> processor;
  std::unique_ptr<Analytics> analytics;
};

// The collector address with a path appended: one "/" between them, and a
// trailing "/" of the address dropped.
std::string JoinUrl(const std::string& base, const std::string& path);

}  // namespace cva::analytics
