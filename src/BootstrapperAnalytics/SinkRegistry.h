#pragma once
// A map from a name to a sink factory: the sink types ("BI", "GA") and the
// BI message sinks by message name.  Filled before any logger exists and
// only read afterwards.

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "src/BootstrapperAnalytics/Sink.h"

namespace cva::analytics {

class SinkRegistry {
 public:
  using Factory = boost::function<boost::shared_ptr<Sink>()>;
  using Map = boost::unordered_map<std::string, Factory>;

  SinkRegistry() : factories(11) {}

  // False, and the registry unchanged, when the name is already present.
  bool Register(const std::string& name, const Factory& factory);
  // The factory under the name, or null.
  const Factory* Find(const std::string& name) const;
  // A sink from the factory under the name; empty when there is none.
  boost::shared_ptr<Sink> Create(const std::string& name) const;

  const Map& Factories() const { return factories; }

 private:
  Map factories;
};

}  // namespace cva::analytics
