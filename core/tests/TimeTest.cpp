/*
 * Exercises the time code from calendar dates down to raw clock readings. Timestamps are signed
 * nanoseconds counted from 2000-01-01 00:00, so earlier dates are negative. One table drives the
 * calendar conversions in both directions, and further tests cover normalising, clamping and Unix
 * seconds. The clock tests compare readings taken moments apart, so they rely on tolerances or on
 * the order of the readings.
 */
#include "core/Time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

using namespace Kobrinth::Time;

namespace {

constexpr int64_t kSecond = 1000000000;

// Weekdays count from Sunday as 0 and yearDay starts at 0, so 31 December of a leap year has 365.
struct CalendarCase {
    const char* what;
    Timestamp value;
    Calendar fields;  // year, month, day, hour, minute, second, ns, weekday, yearDay
};

// In the 2014 row, 444477601 s is 5144 days and 36001 s, which gives 31 January, 10:00:01.
const CalendarCase kCalendarCases[] = {
    {"timestamp zero", 0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
    {"timestamp minus one", -1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
    {"2014 with microseconds", 444477601 * kSecond + 123456000, {2014, 1, 31, 10, 0, 1, 123456000, 5, 30}},
    {"leap day 2000", 5097600 * kSecond, {2000, 2, 29, 0, 0, 0, 0, 2, 59}},
    {"last day of a leap year", 789004799 * kSecond, {2024, 12, 31, 23, 59, 59, 0, 2, 365}},
    {"just past the 32-bit edge", (2147483648LL - 946684800) * kSecond, {2038, 1, 19, 3, 14, 8, 0, 2, 18}},
    {"a date in 2100", (4107542400LL - 946684800) * kSecond + 1, {2100, 3, 1, 0, 0, 0, 1, 1, 59}},
    {"before the 32-bit edge", (-2147483649LL - 946684800) * kSecond, {1901, 12, 13, 20, 45, 51, 0, 5, 346}},
};

}  // namespace

TEST(TimeTest, CalendarRoundTrips) {
    for (const CalendarCase& c : kCalendarCases) {
        SCOPED_TRACE(c.what);
        Calendar calendar;
        ToCalendar(c.value, calendar);
        EXPECT_TRUE(CalendarEquals(calendar, c.fields))
            << calendar.year << "-" << calendar.month << "-" << calendar.day << " " << calendar.hour << ":"
            << calendar.minute << ":" << calendar.second << "." << calendar.nanoseconds << " wd " << calendar.weekday
            << " yd " << calendar.yearDay;
        EXPECT_EQ(FromCalendar(c.fields), c.value);
    }
}

// Fields out of range carry over: 25 h 61 min becomes 02:01 on the next day, and day 0 of March is
// the last of February. The weekday 3 and yearDay 200 in the last row must not change the result.
TEST(TimeTest, FromCalendarNormalisesAndIgnoresOutputFields) {
    struct Case {
        Calendar input;
        Calendar expected;
    } cases[] = {
        {{2013, 13, 1, 0, 0, 0, 0, 0, 0}, {2014, 1, 1, 0, 0, 0, 0, 0, 0}},
        {{2014, 3, 0, 0, 0, 0, 0, 0, 0}, {2014, 2, 28, 0, 0, 0, 0, 0, 0}},
        {{2014, 1, 1, 25, 61, 0, 0, 3, 200}, {2014, 1, 2, 2, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(FromCalendar(c.input), FromCalendar(c.expected));
}

// Signed 64-bit nanoseconds reach about 292 years either side of 2000, so both years lie outside
// and must stick at the limit instead of wrapping.
TEST(TimeTest, FromCalendarClampsToTheTimestampRange) {
    EXPECT_EQ(FromCalendar({3000, 1, 1, 0, 0, 0, 0, 0, 0}), INT64_MAX);
    EXPECT_EQ(FromCalendar({1000, 1, 1, 0, 0, 0, 0, 0, 0}), INT64_MIN);
}

TEST(TimeTest, UnixSecondConversions) {
    EXPECT_EQ(ToUnixSeconds(0), 946684800);
    // Rounds down, not towards zero: one nanosecond before 2000 belongs to the previous second.
    EXPECT_EQ(ToUnixSeconds(-1), 946684799);
    EXPECT_EQ(FromUnixSeconds(0), -946684800 * kSecond);
    EXPECT_EQ(FromUnixSeconds(4107542400LL), (4107542400LL - 946684800) * kSecond);
    EXPECT_EQ(FromUnixSeconds(INT64_MAX / 2), INT64_MAX);
    EXPECT_EQ(FromUnixSeconds(INT64_MIN / 2), INT64_MIN);
}

TEST(TimeTest, NowFollowsTheSystemClock) {
    const Timestamp now = Now();
    // time() drops the fraction of a second, so it can trail Now() by almost one second; the bound
    // of two leaves room for that.
    const int64_t system = static_cast<int64_t>(time(nullptr)) * kSecond - kUnixToTimestampNs;
    EXPECT_LT(std::llabs(now - system), 2 * kSecond);
}

TEST(TimeTest, TimeOfDayIsHourAndMinuteOnly) {
    const Timestamp tod = GetTimeOfDay();
    Calendar now;
    ToCalendar(Now(), now);
    EXPECT_GE(tod, 0);
    EXPECT_LT(tod, 86400 * kSecond);
    EXPECT_EQ(tod % (60 * kSecond), 0);
    // Allow the minute to have turned between the two readings.
    const int64_t expected = (now.hour * 3600LL + now.minute * 60LL) * kSecond;
    // 86340 s is 23:59, so the last term covers a reading taken just before midnight, when
    // expected starts again at 0.
    EXPECT_TRUE(tod == expected || tod + 60 * kSecond == expected || (expected == 0 && tod == 86340 * kSecond));
}

TEST(TimeTest, LocalConversionsAreInverse) {
    const Timestamp now = Now();
    EXPECT_EQ(FromLocal(ToLocal(now)), now);
    EXPECT_LT(std::llabs(GetLocalOffset()), 15LL * 3600 * kSecond);
}

TEST(TimeTest, ClocksAgreeWithinTheirUnits) {
    // The order of these four readings matters: each later one, cut down to the coarser unit, may
    // not fall below the one before.
    const uint64_t ms1 = GetTimeMs();
    const uint64_t us = GetTimeUs();
    const uint64_t ns = GetTimeNs();
    const uint64_t ms2 = GetTimeMs();
    EXPECT_GE(us / 1000, ms1);
    EXPECT_GE(ns / 1000, us);
    EXPECT_GE(ms2, ns / 1000000);
    EXPECT_LE(ms2 - ms1, 1000u);
    EXPECT_EQ(GetTicksPerSecond(), 1000000000u);
    EXPECT_EQ(TicksToNs(1000), 1000u);
}

TEST(TimeTest, FirstUseFromTwoThreadsGivesValidReadings) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::thread t1([&] { a = GetTimeNs(); });
    std::thread t2([&] { b = GetTimeNs(); });
    t1.join();
    t2.join();
    EXPECT_GT(a, 0u);
    EXPECT_GT(b, 0u);
    EXPECT_GE(GetTimeNs(), std::max(a, b));
}
