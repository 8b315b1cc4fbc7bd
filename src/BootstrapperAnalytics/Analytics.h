#pragma once
// The process-wide analytics instance, through which loggers find the
// request processor, the registered sink types and the flags every explicit
// sink receives.  Only one exists at a time; while none exists, loggers are
// inert (they collect and send nothing).

#include <functional>

#include <boost/date_time/posix_time/ptime.hpp>

#include "log/Source.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"
#include "src/BootstrapperAnalytics/Sink.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace cva::analytics {

// The clock that events read their time stamp from (UTC).  Empty: the
// system's clock, with microsecond resolution.
using EventClock = std::function<boost::posix_time::ptime()>;

class Analytics {
 public:
  // Becomes the current instance.  A second instance is a programming
  // error: it logs at level F and stops the process.
  Analytics(RequestProcessor* processor, SinkRegistry* registry, const SinkFlags& flags,
            EventClock clock = EventClock());
  // Clears the current instance.
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // The current instance, or null.
  static Analytics* Current();

  RequestProcessor* processor;  // not owned
  SinkRegistry* registry;       // not owned
  SinkFlags flags;
  EventClock clock;
};

// The log source "Analytics" of the library.
crvn::log::Source& GetLogSource();

}  // namespace cva::analytics
