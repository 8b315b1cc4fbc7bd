#pragma once
// The process-wide analytics instance, through which loggers find the
// request processor, the registered sink types and the flags every explicit
// sink receives.  Only one exists at a time; while none exists, loggers are
// inert (they collect and send nothing).

#include "log/Source.h"
#include "src/BootstrapperAnalytics/RequestProcessor.h"
#include "src/BootstrapperAnalytics/Sink.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace cva::analytics {

class Analytics {
public:
    // Becomes the current instance.  A second instance is a programming
    // error: it logs at level F and stops the process.
    Analytics(RequestProcessor* processor, SinkRegistry* registry, const SinkFlags& flags);
    // Clears the current instance.
    ~Analytics();
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // The current instance, or null.
    static Analytics* Current();

    RequestProcessor* processor;  // not owned
    SinkRegistry* registry;       // not owned
    SinkFlags flags;
};

// The log source "Analytics" of the library.
crvn::log::Source& GetLogSource();

}  // namespace cva::analytics
