/*
 * Pins the text form of a log line and its parts by comparing exact strings. Fixed entries go
 * through FormatEntry and fixed times through FormatTimestamp. The current time and the thread
 * name differ on every run, so those are matched against patterns instead. The last test checks
 * what a new Entry holds before a statement fills it.
 */
#include "log/LineFormat.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "core/Time.h"

namespace {

using crvn::log::Entry;

// Builds a time from calendar fields; ns counts the nanoseconds within the second, so 123456789
// stands for .123456789.
Kobrinth::Time::Timestamp At(int y, int mo, int d, int h, int mi, int s, int ns) {
    Kobrinth::Time::Calendar c;
    c.year = y;
    c.month = mo;
    c.day = d;
    c.hour = h;
    c.minute = mi;
    c.second = s;
    c.nanoseconds = ns;
    return Kobrinth::Time::FromCalendar(c);
}

struct LineCase {
    const char* what;
    int32_t level;
    const char* source;
    const char* message;
    const char* file;
    int32_t line;
    const char* expected;
};

TEST(LineFormatTest, WritesTheExactLine) {
    const LineCase cases[] = {
        {"info, no file", 2, "Main", "Started", "", 0, "I 2014-01-31 10:00:01.123456 [Main] {0x7f01} Started"},
        {"warning, no file", 3, "UpdateHandler", "x", "", 0, "W 2014-01-31 10:00:01.123456 [UpdateHandler] {0x7f01} x"},
        {"with a file", 4, "Extractor", "failed", "main", 12,
         "E 2014-01-31 10:00:01.123456 [Extractor] {0x7f01} failed (main:12)"},
        {"empty message", 1, "Main", "", "", 0, "D 2014-01-31 10:00:01.123456 [Main] {0x7f01} "},
        {"level 0 letter", 0, "Main", "m", "", 0, "N 2014-01-31 10:00:01.123456 [Main] {0x7f01} m"},
        {"fatal, file with line 0", 5, "Main", "m", "f.cpp", 0,
         "F 2014-01-31 10:00:01.123456 [Main] {0x7f01} m (f.cpp:0)"},
        {"level out of range", 9, "Main", "m", "", 0, "? 2014-01-31 10:00:01.123456 [Main] {0x7f01} m"},
    };
    for (const LineCase& c : cases) {
        Entry e;
        e.level = c.level;
        e.source = c.source;
        e.timestamp = "2014-01-31 10:00:01.123456";
        e.thread = "0x7f01";
        e.message = c.message;
        e.file = c.file;
        e.line = c.line;
        std::ostringstream out;
        // The expected texts end without a line feed, so FormatEntry must not add one.
        crvn::log::FormatEntry(out, e);
        EXPECT_EQ(out.str(), c.expected) << c.what;
    }
}

TEST(LineFormatTest, TimestampTruncatesToMicroseconds) {
    // Times are nanoseconds from the start of 2000, and negative ones must round down to the
    // second. For example, -1 is second -1 plus 999999999 ns, hence 23:59:59.999999, while
    // -999999999 is second -1 plus 1 ns, which truncates to .000000. The order of the last rows
    // matters too: they change only the fraction, then the year, then go back in time.
    const struct {
        Kobrinth::Time::Timestamp when;
        const char* expected;
    } cases[] = {
        {At(2014, 1, 31, 10, 0, 1, 123456789), "2014-01-31 10:00:01.123456"},
        {At(2014, 1, 31, 10, 0, 1, 999), "2014-01-31 10:00:01.000000"},
        {0, "2000-01-01 00:00:00.000000"},
        {-1, "1999-12-31 23:59:59.999999"},
        {-999999999, "1999-12-31 23:59:59.000000"},
        {-1000000000, "1999-12-31 23:59:59.000000"},
        {-1000000001, "1999-12-31 23:59:58.999999"},
        {At(2026, 12, 31, 23, 59, 59, 999999999), "2026-12-31 23:59:59.999999"},
        // Within one second only the microseconds change; the next second
        // is written whole.
        {At(2026, 12, 31, 23, 59, 59, 1000), "2026-12-31 23:59:59.000001"},
        {At(2027, 1, 1, 0, 0, 0, 5000), "2027-01-01 00:00:00.000005"},
        {At(2026, 12, 31, 23, 59, 59, 500000000), "2026-12-31 23:59:59.500000"},
    };
    for (const auto& c : cases) {
        const std::string text = crvn::log::FormatTimestamp(c.when);
        EXPECT_EQ(text, c.expected);
        // 19 characters up to the seconds, the full stop and six digits.
        EXPECT_EQ(text.size(), 26u);
    }
}

TEST(LineFormatTest, CurrentTimestampHasTheForm) {
    const std::string text = crvn::log::FormatTimestamp();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})"))) << text;
}

TEST(LineFormatTest, ThreadNameIsTheSystemIdentifierAsAPointer) {
    const std::string mine = crvn::log::CurrentThreadName();
    EXPECT_TRUE(std::regex_match(mine, std::regex("0x[0-9a-f]+"))) << mine;
    EXPECT_EQ(mine, crvn::log::CurrentThreadName());  // stable for a thread

    std::string other;
    // The first thread is alive all the while, so the system cannot give its identifier to this
    // one and the two names must differ.
    std::thread t([&] { other = crvn::log::CurrentThreadName(); });
    t.join();
    EXPECT_TRUE(std::regex_match(other, std::regex("0x[0-9a-f]+"))) << other;
    EXPECT_NE(mine, other);
}

TEST(LineFormatTest, NewEntryNamesTheCallingThread) {
    // The constructor already fills in the thread, so an entry has to be made in the thread that
    // it describes.
    Entry e;
    EXPECT_EQ(e.thread, crvn::log::CurrentThreadName());
    EXPECT_TRUE(e.source.empty());
    EXPECT_TRUE(e.timestamp.empty());
    EXPECT_TRUE(e.file.empty());
    EXPECT_TRUE(e.message.empty());
    EXPECT_EQ(e.level, 0);
    EXPECT_EQ(e.line, 0);
    EXPECT_EQ(e.depth, 0);
}

}  // namespace
