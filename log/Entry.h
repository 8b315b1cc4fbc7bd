#pragma once
// One log record, as the sink registry hands it to every sink.

#include <cstdint>
#include <string>

#include "log/Level.h"

namespace crvn::log {

struct Entry {
    // Empty texts and zero numbers, except `thread`, which names the calling
    // thread (CurrentThreadName).  Never blocks; does not fail.
    Entry();

    std::string source;     // the source's name
    std::string timestamp;  // UTC "YYYY-MM-DD HH:MM:SS.uuuuuu" of the statement's start
    int32_t level = 0;
    std::string file;  // empty unless the statement was given a source file
    int32_t line = 0;  // 0 unless given
    std::string message;
    int32_t depth = 0;   // nesting depth from the thread state; carried, not printed
    std::string thread;  // text naming the thread that logged
};

}  // namespace crvn::log
