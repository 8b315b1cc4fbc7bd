#include "log/Message.h"

#include "log/LineFormat.h"
#include "log/SinkRegistry.h"

namespace crvn::log {

Message::Message(const Source& source, Level level) : state_(nullptr) {
    Begin(source, level, nullptr, 0);
}

Message::Message(const Source& source, Level level, const char* file, int32_t line)
    : state_(nullptr) {
    Begin(source, level, file, line);
}

void Message::Begin(const Source& source, Level level, const char* file, int32_t line) {
    if (IsEnabled()) {
        state_ = GetThreadState();
    }
    entry_.source = source.Name() ? source.Name() : "";
    entry_.timestamp = FormatTimestamp();
    entry_.level = level;
    entry_.file = file ? file : "";
    entry_.line = line;
    entry_.depth = source.Depth();
    if (state_) {
        entry_.depth = state_->depth;
    }
}

Message::~Message() {
    try {
        entry_.message = stream_.str();
        DispatchEntry(entry_);
    } catch (...) {
        // A failing sink loses this entry; the statement itself never throws.
    }
    if (state_) {
        state_->depth = entry_.depth;
    }
}

}  // namespace crvn::log
