/*
 * Turns an entry into its line of text and supplies the time and thread texts that entries carry.
 * The layout is written out twice, in FormatEntry for streams and in AppendEntryLine for strings,
 * so both must change together. Time, thread name and line each have a buffer per thread,
 * allocated on first use, which is why no lock is taken here.
 */
#include "log/LineFormat.h"

#include <pthread.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <sstream>

#include <boost/thread/tss.hpp>

#include "core/Thread.h"
#include "log/ThreadState.h"

namespace crvn::log {
namespace {

// The text of the last time stamp and the second it fell in: within the
// same second only the microseconds are written again.
struct TimestampBuffer {
    // 26 characters and the terminator.
    std::array<char, 27> text{};
    // No real second has this value, so a thread's first call writes the whole text.
    int64_t second = INT64_MIN;
    char* data() { return text.data(); }
};
using ThreadNameBuffer = std::array<char, 65>;

// Never destroyed: threads may still log while static objects go away.
boost::thread_specific_ptr<TimestampBuffer>& TimestampSlot() {
    static auto* slot = new boost::thread_specific_ptr<TimestampBuffer>();
    return *slot;
}

boost::thread_specific_ptr<ThreadNameBuffer>& ThreadNameSlot() {
    static auto* slot = new boost::thread_specific_ptr<ThreadNameBuffer>();
    return *slot;
}

TimestampBuffer& TimestampBufferOfThread() {
    auto& slot = TimestampSlot();
    if (!slot.get()) {
        slot.reset(new TimestampBuffer());
    }
    return *slot;
}

}  // namespace

std::ostream& FormatEntry(std::ostream& out, const Entry& entry) {
    out << LevelLetter(entry.level) << ' ' << entry.timestamp << " [" << entry.source << "] {" << entry.thread << "} "
        << entry.message;
    if (!entry.file.empty()) {
        // The stream's own number format and locale apply to the line number here, whereas
        // AppendEntryLine writes plain decimal digits.
        out << " (" << entry.file << ':' << entry.line << ')';
    }
    return out;
}

void AppendEntryLine(std::string& out, const Entry& entry) {
    out += LevelLetter(entry.level);
    out += ' ';
    out += entry.timestamp;
    out += " [";
    out += entry.source;
    out += "] {";
    out += entry.thread;
    out += "} ";
    out += entry.message;
    if (!entry.file.empty()) {
        out += " (";
        out += entry.file;
        out += ':';
        // Ample for a 32-bit number, at most 11 characters with its sign, so to_chars cannot run
        // out of room. It adds no terminator; r.ptr marks the end.
        char digits[16];
        auto r = std::to_chars(digits, digits + sizeof digits, entry.line);
        out.append(digits, r.ptr);
        out += ')';
    }
    out += '\n';
}

namespace {
using LineBuffer = detail::ThreadOwned<std::string>;
thread_local LineBuffer tLineBuffer;
}  // namespace

std::string* LineBufferOfThread() {
    // Tested before tLineBuffer is touched, since that object may already be destroyed.
    if (LineBuffer::gone) return nullptr;
    if (!tLineBuffer.object) tLineBuffer.object = new std::string();
    tLineBuffer.object->clear();
    return tLineBuffer.object;
}

const char* FormatTimestamp() { return FormatTimestamp(Kobrinth::Time::Now()); }

const char* FormatTimestamp(Kobrinth::Time::Timestamp when) {
    TimestampBuffer& buffer = TimestampBufferOfThread();
    constexpr int64_t kNsPerSecond = 1000000000;
    // Rounds down for times before 1970 too: -1 ns falls in second -1, which leaves 999999
    // microseconds, where plain division would give second 0 and a negative rest.
    const int64_t second = when >= 0 ? when / kNsPerSecond : -((-when + kNsPerSecond - 1) / kNsPerSecond);
    if (second == buffer.second) {
        int64_t micros = (when - second * kNsPerSecond) / 1000;
        // The six digits start at index 20, just after "YYYY-MM-DD HH:MM:SS.".
        char* q = buffer.data() + 20;
        for (int i = 5; i >= 0; --i) {
            q[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        return buffer.data();
    }
    buffer.second = second;
    Kobrinth::Time::Calendar cal;
    Kobrinth::Time::ToCalendar(when, cal);
    char* p = buffer.data();
    // Zero-padded decimal digits of a value, exactly `width` of them.
    auto put = [&p](int64_t value, int width) {
        if (value < 0) value = 0;
        for (int i = width - 1; i >= 0; --i) {
            // Filled from the right, so 7 with width 2 gives "07" and a value too wide keeps only
            // its low digits.
            p[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += width;
    };
    put(cal.year, 4);
    *p++ = '-';
    put(cal.month, 2);
    *p++ = '-';
    put(cal.day, 2);
    *p++ = ' ';
    put(cal.hour, 2);
    *p++ = ':';
    put(cal.minute, 2);
    *p++ = ':';
    put(cal.second, 2);
    *p++ = '.';
    put(cal.nanoseconds / 1000, 6);
    *p = '\0';
    return buffer.data();
}

const char* CurrentThreadName() {
    auto& slot = ThreadNameSlot();
    if (!slot.get()) {
        auto* buffer = new ThreadNameBuffer();
        (*buffer)[0] = '\0';
        slot.reset(buffer);
    }
    ThreadNameBuffer& buffer = *slot;
    // The identifier of a thread never changes, so the text is made once.
    if (buffer[0] == '\0') {
        // Makes sure the core's thread registry exists; the core's thread
        // name is not used in log lines.
        (void)Kobrinth::Thread::GetCurrent();
        std::ostringstream text;
        text << reinterpret_cast<const void*>(pthread_self());
        const std::string s = text.str();
        // Cuts the text to 64 characters, leaving room for the terminator.
        const size_t n = s.size() < buffer.size() - 1 ? s.size() : buffer.size() - 1;
        std::memcpy(buffer.data(), s.data(), n);
        buffer[n] = '\0';
    }
    return buffer.data();
}

namespace detail {
void ReleaseTextBuffers() {
    // Pointers this thread got earlier from FormatTimestamp or CurrentThreadName dangle after
    // this; a later call allocates fresh buffers.
    TimestampSlot().reset();
    ThreadNameSlot().reset();
}
}  // namespace detail

}  // namespace crvn::log
