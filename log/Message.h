#pragma once
// Log statements in stream style.
//
//   CRVN_LOG(source, crvn::log::kInfo) << "Started " << count;
//
// The statement is built only when the source's threshold lets its level
// through; otherwise none of its operands is evaluated.  When the statement
// ends, its entry goes to every sink synchronously in the calling thread
// (so a statement blocks while the sinks write).  A statement never throws.

#include <cstdint>
#include <memory>
#include <ostream>

#include "log/Entry.h"
#include "log/Source.h"
#include "log/ThreadState.h"

namespace crvn::log {

class Message {
public:
    Message(const Source& source, Level level);
    Message(const Source& source, Level level, const char* file, int32_t line);
    // Ends the statement: dispatches the entry to the sinks.  An exception of
    // a sink ends that entry's dispatch and is not let out of here.
    ~Message();

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    std::ostream& Stream() { return *stream_; }

    // The text and entry of a statement: each thread reuses one (no new
    // stream, no new strings per statement); a statement made while another
    // of the same thread is being built (in one of its operands) has its own.
    struct Buffer;

private:
    void Begin(const Source& source, Level level, const char* file, int32_t line);

    ThreadState* state_;
    Buffer* buffer_;
    std::ostream* stream_;
    std::unique_ptr<Buffer> own_;  // set only for a nested statement
};

}  // namespace crvn::log

// A statement of `level` through `source`; use it as a stream.
#define CRVN_LOG(source, level)    \
    if (!(source).Allows(level)) { \
    } else                         \
        ::crvn::log::Message((source), (level)).Stream()

// The same with a source file and line, which the line then carries.
#define CRVN_LOG_AT(source, level, file, line) \
    if (!(source).Allows(level)) {             \
    } else                                     \
        ::crvn::log::Message((source), (level), (file), (line)).Stream()
