/*
 * Sinks are made by name through a single hash map, in which the first factory registered under a
 * name stays.
 */
#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace cva::analytics {

bool SinkRegistry::Register(const std::string& name, const Factory& factory) {
  return factories.emplace(name, factory).second;
}

const SinkRegistry::Factory* SinkRegistry::Find(const std::string& name) const {
  auto it = factories.find(name);
  return it == factories.end() ? nullptr : &it->second;
}

boost::shared_ptr<Sink> SinkRegistry::Create(const std::string& name) const {
  const Factory* factory = Find(name);
  // Calling an empty boost::function would throw, so an entry holding one counts as absent.
  if (!factory || factory->empty()) {
    return {};
  }
  return (*factory)();
}

}  // namespace cva::analytics
