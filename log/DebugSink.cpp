/*
 * Prints each entry through one reused stream, whose text and error flags are reset separately.
 */
#include "log/DebugSink.h"

#include <cstdio>

#include "log/LineFormat.h"

namespace crvn::log {

void DebugSink::Write(const Entry& entry) {
    FormatEntry(line_, entry);
    std::fprintf(stderr, "%s\n", line_.str().c_str());
    std::fflush(stderr);
    line_.str(std::string());
    line_.clear();
}

}  // namespace crvn::log
