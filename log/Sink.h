#pragma once
// The abstract receiver of log entries.

#include "log/Entry.h"

namespace crvn::log {

class Sink {
public:
    virtual ~Sink() = default;

    // Writes one entry.  Every concrete kind defines it.
    virtual void Write(const Entry& entry) = 0;
    // Called by AddSink before the sink is listed.  Default: nothing.
    virtual void Start() {}
    // Called when the sink is removed, under the registry's lock.  Default: nothing.
    virtual void Stop() {}
    // Default: nothing.
    virtual void Flush() {}
    // Called by the registry for every entry, under its lock.  Default: Write.
    virtual void Log(const Entry& entry) { Write(entry); }
};

}  // namespace crvn::log
