/*
 * Builds the analytics parts in the order in which they depend on each other, registers a sink
 * factory under "BI" and one under "GA", and takes the parts down again in reverse. The factories
 * capture what they need by value, so making a sink later does not reach back into the manager.
 */
#include "src/BootstrapperAnalytics/AnalyticsManager.h"

#include <boost/make_shared.hpp>

#include "src/BootstrapperAnalytics/ProtobufSink.h"
#include "src/BootstrapperAnalytics/SinkBI.h"
#include "src/BootstrapperAnalytics/SinkMP.h"

namespace cva::analytics {

std::string JoinUrl(const std::string& base, const std::string& path) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') {
    b.pop_back();
  }
  return b + path;
}

AnalyticsManager::AnalyticsManager(const Config& c) : config(c) {
  SinkFlags flags;
  flags.enabled = config.enabled;
  flags.logPackets = false;
  flags.logResponses = false;
  registry = std::make_unique<SinkRegistry>();
  protobufRegistry = boost::make_shared<SinkRegistry>();
  processor = std::make_unique<AnalyticsEventProcessor>(config.drainLimit);
  analytics = std::make_unique<Analytics>(processor.get(), registry.get(), flags, config.clock);
  InitializeBI();
  InitializeGA();
}

AnalyticsManager::~AnalyticsManager() {
  // The instance goes first, so Current() is null before the drain starts. The processor follows,
  // joining its worker while both registries still exist.
  analytics.reset();
  processor.reset();
  protobufRegistry.reset();
  registry.reset();
}

void AnalyticsManager::InitializeBI() {
  InitializeProtobufSinkRegistry(JoinUrl(config.biCollectorUrl, kBIPath), protobufRegistry);
  boost::shared_ptr<SinkRegistry> messages = protobufRegistry;
  registry->Register("BI", [messages]() -> boost::shared_ptr<Sink> { return boost::make_shared<SinkBI>(messages); });
}

void AnalyticsManager::InitializeGA() {
  SinkMP::Config mp{config.mpTrackingId, config.mpHost, kApplicationName, JoinUrl(config.mpCollectorUrl, kMPPath)};
  registry->Register("GA", [mp]() -> boost::shared_ptr<Sink> { return boost::make_shared<SinkMP>(mp); });
}

}  // namespace cva::analytics
