/*
 * Converts between the engine's day-count doubles, calendar parts, Unix milliseconds and the local
 * zone, and wraps the clock and sleeping. Encoding checks each field's range, then adds a day
 * number to a fraction of a day. Reading goes through SplitDateTime, so every decoder shares one
 * rounding to whole milliseconds and one range check. Negative days subtract the fraction so that
 * it still counts forward from midnight. Local-time conversion passes through Unix seconds and the
 * C library's zone rules.
 */
#include "platform/date_time.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cmath>

namespace varsek::platform {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (exact for all int ranges used).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the last months of the previous year, so a leap day falls at the
  // end of the shifted year; 1970-01-01 becomes year 1969, doy 306.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Tracing 1970-01-01: era 4 and doe 135080 give 584388 + 135080 = 719468, so the subtraction
  // puts the Unix epoch at day 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// C++ division truncates toward zero; this rounds down instead, so FloorDiv(-1, 1000) is -1, not
// 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

double TimespecToDateTime(const timespec& ts) {
  // Nanoseconds are truncated, not rounded, to milliseconds.
  return UnixMsToDateTime(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

double TmToDateTime(const tm& t, int millisecond) {
  double result = 0;
  DateTimeParts parts{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,  t.tm_hour,
                      t.tm_min,         t.tm_sec,     millisecond};
  // A tm second can be 60, which TryEncodeTime would reject.
  if (parts.second > 59) parts.second = 59;  // leap second
  // If encoding fails, for a year outside 1..9999, the result stays 0.
  TryEncodeDateTime(parts, result);
  return result;
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool TryEncodeDate(int year, int month, int day, double& result) {
  // DaysInMonth returns 0 for a month outside 1..12, so the day check also rejects a bad month.
  if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
  result = static_cast<double>(DaysFromCivil(year, month, day) + kUnixDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    return false;
  int64_t ms = ((hour * 60 + minute) * 60 + second) * 1000LL + millisecond;
  // 06:00:00.000 is 21600000 ms, giving 0.25.
  result = static_cast<double>(ms) / kMSecsPerDay;
  return true;
}

bool TryEncodeDateTime(const DateTimeParts& parts, double& result) {
  double date = 0, time = 0;
  if (!TryEncodeDate(parts.year, parts.month, parts.day, date) ||
      !TryEncodeTime(parts.hour, parts.minute, parts.second, parts.millisecond, time))
    return false;
  // Day -1 with 06:00 gives -1.25, which is 1899-12-29 06:00 as the header describes.
  result = date < 0 ? date - time : date + time;
  return true;
}

double ComposeDateTime(int64_t days, int64_t time_ms) {
  double time = static_cast<double>(time_ms) / kMSecsPerDay;
  double date = static_cast<double>(days);
  return days < 0 ? date - time : date + time;
}

bool SplitDateTime(double date_time, int64_t& days, int64_t& time_ms) {
  // The one-day slack admits values that rounding may carry back inside; the exact check on days
  // follows.
  if (std::isnan(date_time) || date_time < kMinDateTime - 1 || date_time > kMaxDateTime + 1)
    return false;
  // As the engine's original: round to whole milliseconds, the day truncates toward zero, the
  // time of day is the magnitude of the remainder.
  int64_t total = std::llround(date_time * kMSecsPerDay);
  days = total / kMSecsPerDay;
  // For -1.25, total is -108000000: days truncates to -1 and the remainder's magnitude is
  // 21600000, which is 06:00.
  time_ms = (total < 0 ? -total : total) % kMSecsPerDay;
  return days >= static_cast<int64_t>(kMinDateTime) && days <= static_cast<int64_t>(kMaxDateTime);
}

bool DecodeDateTime(double date_time, DateTimeParts& parts) {
  int64_t days = 0, time_ms = 0;
  if (!SplitDateTime(date_time, days, time_ms)) return false;
  // Shifts the day count back to the Unix epoch, which CivilFromDays counts from.
  CivilFromDays(days - kUnixDateDelta, parts.year, parts.month, parts.day);
  parts.millisecond = static_cast<int>(time_ms % 1000);
  int64_t seconds = time_ms / 1000;
  parts.second = static_cast<int>(seconds % 60);
  parts.minute = static_cast<int>(seconds / 60 % 60);
  parts.hour = static_cast<int>(seconds / 3600);
  return true;
}

// The double modulo keeps negative day numbers in 0..6: day -1 gives 5, so it returns 6, Friday.
int DayOfWeek(double date_time) {
  int64_t days = 0, time_ms = 0;
  if (!SplitDateTime(date_time, days, time_ms)) return 0;
  // 1899-12-30 was a Saturday (7).
  return static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;
}

double UnixMsToDateTime(int64_t unix_ms) {
  int64_t days = FloorDiv(unix_ms, kMSecsPerDay);
  // unix_ms -1 gives day -1 with 86399999 ms, that is 1969-12-31 23:59:59.999.
  int64_t time_ms = unix_ms - days * kMSecsPerDay;
  return ComposeDateTime(days + kUnixDateDelta, time_ms);
}

int64_t DateTimeToUnixMs(double date_time) {
  int64_t days = 0, time_ms = 0;
  if (!SplitDateTime(date_time, days, time_ms)) return 0;
  return (days - kUnixDateDelta) * kMSecsPerDay + time_ms;
}

double NowUtc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimespecToDateTime(ts);
}

double NowLocal() { return UtcToLocal(NowUtc()); }

double UtcToLocal(double utc) {
  int64_t unix_ms = DateTimeToUnixMs(utc);
  // Floor division keeps the millisecond part in 0..999 for times before 1970 as well.
  int64_t ms = unix_ms - FloorDiv(unix_ms, 1000) * 1000;
  time_t seconds = static_cast<time_t>(FloorDiv(unix_ms, 1000));
  tm local{};
  // If the zone lookup fails, the value is returned unconverted.
  if (!localtime_r(&seconds, &local)) return utc;
  return TmToDateTime(local, static_cast<int>(ms));
}

double LocalToUtc(double local) {
  DateTimeParts parts;
  if (!DecodeDateTime(local, parts)) return local;
  tm t{};
  t.tm_year = parts.year - 1900;
  t.tm_mon = parts.month - 1;
  t.tm_mday = parts.day;
  t.tm_hour = parts.hour;
  t.tm_min = parts.minute;
  t.tm_sec = parts.second;
  t.tm_isdst = -1;  // let the zone rules decide
  // mktime returns -1 both on failure and for one valid second, so errno is cleared first to tell
  // them apart.
  errno = 0;
  time_t seconds = mktime(&t);
  if (seconds == static_cast<time_t>(-1) && errno != 0) return local;
  return UnixMsToDateTime(static_cast<int64_t>(seconds) * 1000 + parts.millisecond);
}

uint64_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void SleepMs(uint32_t milliseconds) {
  // A zero wait yields the processor instead of sleeping.
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the unslept time back into request, so after a signal only the rest is slept.
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace varsek::platform
