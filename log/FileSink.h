#pragma once
// A sink that writes each entry as one line to a file, synchronously in the
// logging thread (under the registry's lock, so lines of different threads
// never interleave).  A line is in the file when Write returns.

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

#include "log/Sink.h"

namespace crvn::log {

class FileSink : public Sink {
public:
    // Opens `path`: created or truncated, or with `append` an existing file
    // kept and written at its end (a missing one is created).  A link at the
    // name is never followed and the file must be the user's own regular
    // file.  Never fails visibly: a file that cannot be opened gives a sink
    // that discards.
    FileSink(const std::string& path, bool append);
    // Flushes, then closes the file.
    ~FileSink() override;

    void Write(const Entry& entry) override;
    void Flush() override;

    // Whether the file is open (false: every entry is discarded).
    bool IsOpen() const;

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;  // owns the descriptor
    std::unique_ptr<std::ostream> file_;
    Sink* inner_;  // owned: a StreamSink over file_ (never started), or a NullSink
};

}  // namespace crvn::log
