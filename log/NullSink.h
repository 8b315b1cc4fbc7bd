#pragma once
// A sink that discards every entry.

#include "log/Sink.h"

namespace crvn::log {

class NullSink : public Sink {
public:
    NullSink() = default;
    void Write(const Entry&) override {}
};

}  // namespace crvn::log
