#pragma once
// Wall-clock instants and monotonic clocks of the core.
//
// None of these calls blocks (beyond the one-time clock initialisation that a
// racing first caller may wait for) and none of them fails.  Seconds are
// 64-bit everywhere: every instant a Timestamp can hold (about 1708..2292)
// converts to and from its calendar exactly.

#include <cstdint>

namespace Kobrinth::Time {

// Signed nanoseconds since 2000-01-01 00:00:00 UTC; leap seconds not counted.
using Timestamp = int64_t;

// Seconds from 1970-01-01 to 2000-01-01, and the same in nanoseconds.
inline constexpr int64_t kUnixToTimestampSeconds = 946684800;
inline constexpr int64_t kUnixToTimestampNs = 946684800000000000;
// 100-nanosecond units from 1601-01-01 to 2000-01-01.
inline constexpr int64_t kFileTimeTo2000 = 125911584000000000;

// Broken-down UTC time.  `weekday` (0 = Sunday) and `yearDay` (0 = 1 January)
// are outputs of ToCalendar only.
struct Calendar {
    int32_t year = 0;         // full year, e.g. 2014
    int32_t month = 0;        // 1-12
    int32_t day = 0;          // 1-31
    int32_t hour = 0;         // 0-23
    int32_t minute = 0;       // 0-59
    int32_t second = 0;       // 0-60
    int32_t nanoseconds = 0;  // 0-999999999
    int32_t weekday = 0;      // 0-6, 0 = Sunday
    int32_t yearDay = 0;      // 0-365
};

// Sets the clock factors once for the process (tick count and wall clock at
// initialisation, tick rate).  Called by every clock on first use; threads
// that race the first call wait for the one initialisation.
void InitClock();

// Monotonic counts from the counter's own origin: only differences mean
// anything.  Truncated products of ticks and the tick period.
uint64_t GetTimeSeconds();
uint64_t GetTimeMs();
uint64_t GetTimeUs();
uint64_t GetTimeNs();
uint64_t GetTicks();
uint64_t GetTicksPerSecond();
uint64_t TicksToNs(uint64_t ticks);

// The current instant: the wall clock at initialisation advanced by the
// monotonic counter (later changes of the system clock are not followed).
Timestamp Now();

// Year..second as UTC (out-of-range fields are normalised, as timegm does),
// plus the nanoseconds field.  Weekday and day of year are ignored.
// Results beyond the Timestamp range are clamped to its minimum or maximum.
Timestamp FromCalendar(const Calendar& calendar);

// Fills all nine fields.  Nanoseconds are always 0..999999999 and the
// seconds floored, so the fields together equal the value exactly.
void ToCalendar(Timestamp value, Calendar& calendar);

// Current UTC hour and minute as an offset from 2000-01-01 00:00.
Timestamp GetTimeOfDay();

// Local time minus UTC at the current instant, in nanoseconds (positive east
// of Greenwich).
int64_t GetLocalOffset();
Timestamp ToLocal(Timestamp value);
Timestamp FromLocal(Timestamp value);

// Unix seconds <-> Timestamp (floored; clamped to the Timestamp range).
int64_t ToUnixSeconds(Timestamp value);
Timestamp FromUnixSeconds(int64_t seconds);

// All nine fields equal.
bool CalendarEquals(const Calendar& a, const Calendar& b);

}  // namespace Kobrinth::Time
