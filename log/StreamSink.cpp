#include "log/StreamSink.h"

#include "log/LineFormat.h"

namespace crvn::log {

StreamSink::StreamSink(std::ostream& out) : out_(out) {}

StreamSink::~StreamSink() {
    try {
        Flush();
        // Stopped here, while this object is still a StreamSink: the worker
        // that the flush restarted must not outlive the stream's writer.
        Stop();
    } catch (...) {
    }
}

void StreamSink::Write(const Entry& entry) {
    FormatEntry(out_, entry) << '\n';
    out_.flush();
}

void StreamSink::Flush() {
    ThreadedSink::Flush();
    out_.flush();
}

}  // namespace crvn::log
