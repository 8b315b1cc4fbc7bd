#pragma once
// A sink that prints each entry as one line on standard error (and flushes
// it).  Blocks while standard error takes the line; write errors are ignored.

#include <sstream>

#include "log/Sink.h"

namespace crvn::log {

class DebugSink : public Sink {
public:
    DebugSink() = default;
    void Write(const Entry& entry) override;

private:
    std::ostringstream line_;
};

}  // namespace crvn::log
