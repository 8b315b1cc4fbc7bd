#pragma once
// The one line format of every text sink, and the per-thread texts that stamp
// each entry (time and thread).
//
// None of these calls blocks or fails.  The returned texts live in buffers of
// the calling thread and stay valid until the same thread asks again (or
// calls Shutdown).

#include <ostream>
#include <string>

#include "core/Time.h"
#include "log/Entry.h"

namespace crvn::log {

// Writes one entry as a line, without a line end:
//   <letter> <timestamp> [<source>] {<thread>} <message>[ (<file>:<line>)]
// The last piece appears only when the entry has a file.
std::ostream& FormatEntry(std::ostream& out, const Entry& entry);
// The same line appended to `out`, followed by a line feed.
void AppendEntryLine(std::string& out, const Entry& entry);
// The calling thread's text buffer for one line (emptied), reused by the
// text sinks so that a line is formatted without new allocations; null once
// the thread's own objects are being destroyed at its end.
std::string* LineBufferOfThread();

// The current UTC time (Kobrinth::Time::Now) as "YYYY-MM-DD HH:MM:SS.uuuuuu":
// exactly 26 characters, microseconds truncated.
const char* FormatTimestamp();

// The same for a given instant.
const char* FormatTimestamp(Kobrinth::Time::Timestamp when);

// The calling thread's system identifier as the standard stream writes a
// pointer ("0x" and lowercase hexadecimal digits), at most 64 characters.
const char* CurrentThreadName();

namespace detail {
// Frees the calling thread's time-stamp and thread-name buffers.
void ReleaseTextBuffers();
}  // namespace detail

}  // namespace crvn::log
