#pragma once
// A threaded sink that writes each entry as one line to an output stream and
// flushes the stream after every line.  Write blocks while the stream takes
// the line; stream errors are ignored.

#include <ostream>

#include "log/ThreadedSink.h"

namespace crvn::log {

class StreamSink : public ThreadedSink {
public:
    // Bound to `out` (not owned), not started.
    explicit StreamSink(std::ostream& out);
    // Flush, then stop.
    ~StreamSink() override;

    // FormatEntry, a line feed, flush.
    void Write(const Entry& entry) override;
    // The threaded flush, then the stream's.
    void Flush() override;

private:
    std::ostream& out_;
};

}  // namespace crvn::log
