// The engine's date-time value and the clock.
//
// A date-time is a double counting days since 1899-12-30 00:00; the fraction is the time of
// day. Before that day the integer part is negative and the fraction still counts forward from
// midnight: -1.25 is 1899-12-29 06:00. Every conversion goes through the helpers here, which work
// on whole milliseconds (values are rounded to the nearest millisecond) for years 1 to 9999.
#pragma once

#include <cstdint>

namespace varsek::platform {

inline constexpr int64_t kMSecsPerDay = 86400000;
// Days from 0001-01-01 to 1899-12-30 (the day count of date-time 0 from the first day).
inline constexpr int32_t kDateDelta = 693594;
// The date-time of 1970-01-01 00:00, the start of Unix time.
inline constexpr int32_t kUnixDateDelta = 25569;
// The range of valid date-times: 0001-01-01 00:00 .. 9999-12-31 23:59:59.999.
inline constexpr double kMinDateTime = -693593.0;
inline constexpr double kMaxDateTime = 2958465.99999999;

struct DateTimeParts {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12

// The date-time of a calendar day at midnight; false for an invalid date.
bool TryEncodeDate(int year, int month, int day, double& result);
// The fraction of a day for a time of day; false for an invalid time.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& result);
// The date-time of a calendar day and time; false when either part is invalid.
bool TryEncodeDateTime(const DateTimeParts& parts, double& result);

// Splits a date-time into its parts; false for NaN or a value outside the valid range.
bool DecodeDateTime(double date_time, DateTimeParts& parts);

// Day of the week, 1 = Sunday to 7 = Saturday; 0 for an invalid value.
int DayOfWeek(double date_time);

// Whole milliseconds as a day number and a time of day, and back. Days are counted from
// 1899-12-30; time_ms is 0 .. kMSecsPerDay - 1.
double ComposeDateTime(int64_t days, int64_t time_ms);
// False for NaN or a value outside the valid range.
bool SplitDateTime(double date_time, int64_t& days, int64_t& time_ms);

// Unix time in milliseconds (UTC, from 1970-01-01) to a date-time and back.
double UnixMsToDateTime(int64_t unix_ms);
int64_t DateTimeToUnixMs(double date_time);  // 0 for an invalid value

// The current date-time, in UTC and in the local time zone.
double NowUtc();
double NowLocal();

// Conversion between UTC and the local time zone of the process (with its daylight-saving
// rules at that date).
double UtcToLocal(double utc);
double LocalToUtc(double local);

// Milliseconds from an arbitrary fixed start, monotonic (never goes back with the wall clock).
uint64_t TickCount();

// Suspends the calling thread for the given milliseconds (0 yields the processor).
void SleepMs(uint32_t milliseconds);

}  // namespace varsek::platform
