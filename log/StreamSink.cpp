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
    // Formatted once into the thread's buffer, then handed over in one call.
    std::string late;
    std::string* buffer = LineBufferOfThread();
    std::string& line = buffer ? *buffer : late;
    AppendEntryLine(line, entry);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

void StreamSink::Flush() {
    ThreadedSink::Flush();
    out_.flush();
}

}  // namespace crvn::log
