/*
 * Turns a monotonic tick counter into elapsed times and wall-clock instants, and converts instants
 * to and from calendar fields. The first caller of Clock() samples the counter, the wall clock and
 * the tick period together; later calls only read those factors. Calendar work goes through day
 * numbers counted from 1970, with floored division so that instants before an epoch work like
 * later ones. FromCalendar and ToCalendar are the two directions of that path, and GetTimeOfDay
 * and GetLocalOffset reuse its parts.
 */
#include "core/Time.h"

#include <time.h>

#include <limits>

#include "core/Atomic.h"
#include "platform/MonotonicClock.h"

namespace Kobrinth::Time {

namespace {

struct ClockFactors {
    uint64_t initialTicks = 0;
    Timestamp wallClockBase = 0;
    double nsPerTick = 0.0;
    double usPerTick = 0.0;
    double msPerTick = 0.0;
    double secondsPerTick = 0.0;
    uint64_t ticksPerSecond = 0;
};

ClockFactors g_clock;
constinit Lock::OnceFlag g_clockOnce;

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

int InitClockOnce(uintptr_t) {
    // Ticks and wall clock are read back to back because Now() treats them as the same moment; a
    // delay between them would shift every later result.
    g_clock.initialTicks = Platform::MonotonicTicks();
    int64_t seconds = 0;
    int32_t microseconds = 0;
    Platform::WallClockNow(&seconds, &microseconds);
    g_clock.wallClockBase = seconds * kNsPerSecond + static_cast<int64_t>(microseconds) * 1000 - kUnixToTimestampNs;
    uint32_t numerator = 1;
    uint32_t denominator = 1;
    Platform::MonotonicTimebase(&numerator, &denominator);
    // A timebase of 1/1 means one nanosecond per tick and so 1000000000 ticks per second.
    g_clock.nsPerTick = static_cast<double>(numerator) / static_cast<double>(denominator);
    g_clock.usPerTick = g_clock.nsPerTick * 0.001;
    g_clock.msPerTick = g_clock.nsPerTick * 0.000001;
    g_clock.secondsPerTick = g_clock.nsPerTick * 0.000000001;
    g_clock.ticksPerSecond = static_cast<uint64_t>(1000000000.0 / g_clock.nsPerTick);
    return 0;
}

// The factors are written once under the once-flag; every reader goes through
// here, so none sees a half-written set.
inline const ClockFactors& Clock() {
    Lock::CallOnce(&g_clockOnce, InitClockOnce, 0);
    return g_clock;
}

// Rounds toward minus infinity where C++ division rounds toward zero: -1 / 86400 gives -1 instead
// of 0. FloorMod then gives 86399, the last second of the previous day. b must not be 0.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
constexpr int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, which puts the leap day at the end. 2000-01-01 thus belongs to
    // year 1999: era 4, yoe 399, mp 10, doy 306, doe 146037, and the result is 10957 days.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const int64_t yoe = year - era * 400;
    const int64_t mp = (month + 9) % 12;
    // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 0, 31, 61 and
    // so on.
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr void CivilFromDays(int64_t days, int64_t* year, int64_t* month, int64_t* day) {
    days += 719468;
    const int64_t era = FloorDiv(days, 146097);
    const int64_t doe = days - era * 146097;
    // Removes the leap days before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 it gives 145999 / 365 = 399, while without it 146000 / 365 would give
    // year 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Unix seconds of broken-down UTC fields, normalised the way timegm does.
int64_t UnixSecondsOf(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
    // Months outside 1-12 carry into the year: month 14 of 2023 becomes February 2024, month 0 the
    // December before. Days, hours, minutes and seconds are simply added, so day 0 is the last day
    // of the previous month.
    int64_t month0 = month - 1;
    year += FloorDiv(month0, 12);
    month0 = FloorMod(month0, 12);
    const int64_t days = DaysFromCivil(year, month0 + 1, 1) + (day - 1);
    return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

Timestamp ClampedFromUnix(int64_t seconds, int64_t extraNs) {
    constexpr Timestamp kMin = std::numeric_limits<Timestamp>::min();
    constexpr Timestamp kMax = std::numeric_limits<Timestamp>::max();
    int64_t ns = 0;
    if (__builtin_mul_overflow(seconds, kNsPerSecond, &ns)) return seconds < 0 ? kMin : kMax;
    int64_t shifted = 0;
    // A positive constant is subtracted, so an overflow here can only lie below the minimum.
    if (__builtin_sub_overflow(ns, kUnixToTimestampNs, &shifted)) return kMin;
    int64_t result = 0;
    if (__builtin_add_overflow(shifted, extraNs, &result)) return extraNs < 0 ? kMin : kMax;
    return result;
}

}  // namespace

void InitClock() { Clock(); }

// The raw count needs no factors, so this works without initialising the clock.
uint64_t GetTicks() { return Platform::MonotonicTicks(); }

uint64_t GetTimeSeconds() {
    const ClockFactors& c = Clock();
    return static_cast<uint64_t>(static_cast<double>(GetTicks()) * c.secondsPerTick);
}

uint64_t GetTimeMs() {
    const ClockFactors& c = Clock();
    return static_cast<uint64_t>(static_cast<double>(GetTicks()) * c.msPerTick);
}

uint64_t GetTimeUs() {
    const ClockFactors& c = Clock();
    return static_cast<uint64_t>(static_cast<double>(GetTicks()) * c.usPerTick);
}

uint64_t GetTimeNs() {
    const ClockFactors& c = Clock();
    return static_cast<uint64_t>(static_cast<double>(GetTicks()) * c.nsPerTick);
}

uint64_t GetTicksPerSecond() { return Clock().ticksPerSecond; }

uint64_t TicksToNs(uint64_t ticks) { return static_cast<uint64_t>(static_cast<double>(ticks) * Clock().nsPerTick); }

Timestamp Now() {
    const ClockFactors& c = Clock();
    // The difference is taken in integers first, which keeps the number going through double
    // small. A double holds whole numbers exactly only up to 2^53, about 104 days in nanoseconds.
    const uint64_t elapsed = static_cast<uint64_t>(static_cast<double>(GetTicks() - c.initialTicks) * c.nsPerTick);
    return static_cast<Timestamp>(elapsed) + c.wallClockBase;
}

Timestamp FromCalendar(const Calendar& calendar) {
    const int64_t seconds =
        UnixSecondsOf(calendar.year, calendar.month, calendar.day, calendar.hour, calendar.minute, calendar.second);
    return ClampedFromUnix(seconds, calendar.nanoseconds);
}

void ToCalendar(Timestamp value, Calendar& calendar) {
    // For value -1 the nanoseconds are 999999999 and the Unix seconds 946684799, which gives
    // 1999-12-31 23:59:59, a Friday (weekday 5).
    const int64_t nanoseconds = FloorMod(value, kNsPerSecond);
    const int64_t seconds = FloorDiv(value, kNsPerSecond) + kUnixToTimestampSeconds;
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const int64_t secondOfDay = seconds - days * kSecondsPerDay;
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    CivilFromDays(days, &year, &month, &day);
    calendar.year = static_cast<int32_t>(year);
    calendar.month = static_cast<int32_t>(month);
    calendar.day = static_cast<int32_t>(day);
    calendar.hour = static_cast<int32_t>(secondOfDay / 3600);
    calendar.minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    calendar.second = static_cast<int32_t>(secondOfDay % 60);
    calendar.nanoseconds = static_cast<int32_t>(nanoseconds);
    calendar.weekday = static_cast<int32_t>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
    calendar.yearDay = static_cast<int32_t>(days - DaysFromCivil(year, 1, 1));
}

Timestamp GetTimeOfDay() {
    Calendar calendar;
    ToCalendar(Now(), calendar);
    // With the date set to the Timestamp epoch only hour and minute remain: 13:45 gives 49500
    // seconds in nanoseconds.
    calendar.year = 2000;
    calendar.month = 1;
    calendar.day = 1;
    calendar.second = 0;
    calendar.nanoseconds = 0;
    return FromCalendar(calendar);
}

int64_t GetLocalOffset() {
    const time_t now = time(nullptr);
    tm local{};
    tm utc{};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    // Both field sets come from the same instant and go through the same arithmetic, so their
    // difference is the offset, even when the local date differs from the UTC date.
    const int64_t localSeconds = UnixSecondsOf(local.tm_year + 1900LL, local.tm_mon + 1LL, local.tm_mday, local.tm_hour,
                                               local.tm_min, local.tm_sec);
    const int64_t utcSeconds =
        UnixSecondsOf(utc.tm_year + 1900LL, utc.tm_mon + 1LL, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return (localSeconds - utcSeconds) * kNsPerSecond;
}

// Applies the offset in force now, not the one in force at value; the two can differ across a
// daylight saving change.
Timestamp ToLocal(Timestamp value) { return value + GetLocalOffset(); }

Timestamp FromLocal(Timestamp value) { return value - GetLocalOffset(); }

int64_t ToUnixSeconds(Timestamp value) { return FloorDiv(value, kNsPerSecond) + kUnixToTimestampSeconds; }

Timestamp FromUnixSeconds(int64_t seconds) { return ClampedFromUnix(seconds, 0); }

// Weekday and yearDay count too, so a calendar filled by hand can differ from the one ToCalendar
// gives for the same instant.
bool CalendarEquals(const Calendar& a, const Calendar& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.nanoseconds == b.nanoseconds && a.weekday == b.weekday && a.yearDay == b.yearDay;
}

}  // namespace Kobrinth::Time
