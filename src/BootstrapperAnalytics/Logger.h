#pragma once
// One analytics event under construction.  A logger collects the event's
// fields, fans each out to its sinks and, when destroyed, dispatches every
// sink to the request processor.  It does no network work itself.
//
// Use: construct; SetSinkType("BI" or "GA") - once or more; WriteType with
// the message name or hit type; then fields, context, timestamp and custom
// variables; destroy.  Fields written before SetSinkType reach only the
// default sinks (one per registered type, made at construction), which are
// dispatched and dropped when the first explicit sink is added.
//
// Without an analytics instance a logger holds no sinks and sends nothing.
// A logger is used by one thread.

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "src/BootstrapperAnalytics/Sink.h"

namespace cva::analytics {

class Logger {
 public:
  Logger();
  // Dispatches every sink; lets no exception out.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds a sink of the registered type; an unknown type is logged at level E.
  Logger& SetSinkType(const std::string& type);
  void AddSink(const boost::shared_ptr<Sink>& sink);

  Logger& WriteType(const std::string& type);
  Logger& WriteContext(const Context& context);
  Logger& WriteCustomVariables(const CustomVariables& variables);
  Logger& WriteInt32(const Field<int32_t>& field);
  Logger& WriteUInt64(const Field<uint64_t>& field);
  Logger& WriteBool(const Field<bool>& field);
  Logger& WriteString(const Field<std::string>& field);

  const std::vector<boost::shared_ptr<Sink>>& Sinks() const { return sinks; }

 private:
  template <typename F>
  Logger& ForEach(F&& f);

  bool usingDefaults = true;
  std::vector<boost::shared_ptr<Sink>> sinks;
};

}  // namespace cva::analytics
