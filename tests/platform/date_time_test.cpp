/*
 * Tests the platform date and time routines, whose values are doubles counting days from
 * 1899-12-30 with the time of day as the fraction. Encoding and decoding must round-trip, and both
 * must reject out-of-range parts. Conversions to and from Unix milliseconds and between UTC and
 * local time are checked, the local ones under a fixed TZ rule. The clock and tick-count helpers
 * are checked against the system clock.
 */
#include "platform/date_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <string>

namespace varsek::platform {
namespace {

TEST(DateTimeTest, EncodesKnownDates) {
  const struct {
    int year, month, day;
    double value;
  } cases[] = {
      {1899, 12, 30, 0},   {1899, 12, 31, 1},       {1900, 1, 1, 2},       {1899, 12, 29, -1},
      {1970, 1, 1, 25569}, {2000, 1, 1, 36526},     {2000, 2, 29, 36585},  {2024, 3, 1, 45352},
      {1, 1, 1, -693593},  {9999, 12, 31, 2958465}, {1600, 3, 1, -109511},
  };
  for (const auto& c : cases) {
    double value = -1e9;
    ASSERT_TRUE(TryEncodeDate(c.year, c.month, c.day, value)) << c.year << "-" << c.month;
    EXPECT_EQ(value, c.value) << c.year << "-" << c.month << "-" << c.day;
    DateTimeParts parts;
    ASSERT_TRUE(DecodeDateTime(c.value, parts));
    EXPECT_EQ(parts.year, c.year);
    EXPECT_EQ(parts.month, c.month);
    EXPECT_EQ(parts.day, c.day);
    // A whole number decodes to midnight, with every time part zero.
    EXPECT_EQ(parts.hour + parts.minute + parts.second + parts.millisecond, 0);
  }
}

TEST(DateTimeTest, RejectsInvalidDatesAndTimes) {
  double value = 0;
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, value));  // not a leap year
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, value));
  EXPECT_FALSE(TryEncodeDate(2023, 13, 1, value));
  EXPECT_FALSE(TryEncodeDate(2023, 4, 31, value));
  // Years outside 1 to 9999 are refused, and so are hour 24, minute 60 and millisecond 1000.
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, value));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, value));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, value));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, value));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, value));
  DateTimeParts parts;
  EXPECT_FALSE(DecodeDateTime(NAN, parts));
  // One day either side of the valid range (-693593 to 2958465) and non-finite values fail to
  // decode.
  EXPECT_FALSE(DecodeDateTime(-693594, parts));
  EXPECT_FALSE(DecodeDateTime(2958466, parts));
  EXPECT_FALSE(DecodeDateTime(1e300, parts));
  // DayOfWeek returns 0 for a value it cannot place.
  EXPECT_EQ(DayOfWeek(NAN), 0);
}

TEST(DateTimeTest, TimeOfDayIsTheFractionAlsoBeforeTheEpoch) {
  double value = 0;
  ASSERT_TRUE(TryEncodeDateTime({2000, 1, 1, 12, 0, 0, 0}, value));
  EXPECT_EQ(value, 36526.5);
  ASSERT_TRUE(TryEncodeDateTime({1899, 12, 29, 6, 0, 0, 0}, value));
  // The sign covers the whole value: -1.25 is day -1 (1899-12-29) plus a quarter day after that
  // midnight.
  EXPECT_EQ(value, -1.25);  // before 1899-12-30 the fraction still counts from midnight
  DateTimeParts parts;
  ASSERT_TRUE(DecodeDateTime(-1.25, parts));
  EXPECT_EQ(parts.day, 29);
  EXPECT_EQ(parts.hour, 6);
  ASSERT_TRUE(DecodeDateTime(0.75, parts));
  EXPECT_EQ(parts.day, 30);
  EXPECT_EQ(parts.hour, 18);

  ASSERT_TRUE(TryEncodeDateTime({2024, 2, 29, 23, 59, 59, 999}, value));
  ASSERT_TRUE(DecodeDateTime(value, parts));
  EXPECT_EQ(parts.year, 2024);
  EXPECT_EQ(parts.month, 2);
  EXPECT_EQ(parts.day, 29);
  EXPECT_EQ(parts.hour, 23);
  EXPECT_EQ(parts.minute, 59);
  EXPECT_EQ(parts.second, 59);
  EXPECT_EQ(parts.millisecond, 999);

  // Half a millisecond before midnight rounds into the next day.
  ASSERT_TRUE(DecodeDateTime(36526.0 + (kMSecsPerDay - 0.4) / kMSecsPerDay, parts));
  EXPECT_EQ(parts.day, 2);
  EXPECT_EQ(parts.hour, 0);

  // Days run from Sunday = 1 to Saturday = 7, and the fraction is ignored: 36527.9 is Sunday
  // 2000-01-02, and -1.5 falls on Friday 1899-12-29.
  EXPECT_EQ(DayOfWeek(0), 7);      // 1899-12-30 was a Saturday
  EXPECT_EQ(DayOfWeek(36526), 7);  // 2000-01-01 too
  EXPECT_EQ(DayOfWeek(36527.9), 1);
  EXPECT_EQ(DayOfWeek(-1.5), 6);
}

TEST(DateTimeTest, ConvertsUnixTime) {
  EXPECT_EQ(UnixMsToDateTime(0), 25569.0);
  // 946684800000 ms is 10957 days, and 25569 + 10957 = 36526.
  EXPECT_EQ(UnixMsToDateTime(946684800000LL), 36526.0);  // 2000-01-01
  EXPECT_EQ(UnixMsToDateTime(946684800000LL + 43200000), 36526.5);
  // The samples cover times before 1970 and before 1899-12-30, one millisecond either side of
  // zero, and the last millisecond of 9999; each must come back unchanged.
  const int64_t samples[] = {0,
                             1,
                             999,
                             946684800123LL,
                             -1,
                             -86400000LL,
                             -2209161600000LL,
                             -2209161600000LL - 1,
                             -2209161600000LL - 64800000,
                             253402300799999LL};
  for (int64_t ms : samples) EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(ms)), ms) << ms;
  EXPECT_EQ(UnixMsToDateTime(-2209161600000LL), 0.0);               // 1899-12-30
  EXPECT_EQ(UnixMsToDateTime(-2209161600000LL - 64800000), -1.25);  // 1899-12-29 06:00
}

TEST(DateTimeTest, ConvertsBetweenUtcAndLocalTime) {
  const char* saved = getenv("TZ");
  std::string saved_value = saved ? saved : "";
  // UTC+1 in winter and UTC+2 from the last Sunday of March to 03:00 on the last Sunday of
  // October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // a fixed rule, no zone database needed
  tzset();
  double winter = 0, summer = 0;
  ASSERT_TRUE(TryEncodeDateTime({2024, 1, 15, 12, 0, 0, 250}, winter));
  ASSERT_TRUE(TryEncodeDateTime({2024, 7, 15, 12, 0, 0, 0}, summer));
  EXPECT_NEAR(UtcToLocal(winter) - winter, 1.0 / 24, 1e-9);
  EXPECT_NEAR(UtcToLocal(summer) - summer, 2.0 / 24, 1e-9);
  EXPECT_NEAR(LocalToUtc(UtcToLocal(winter)), winter, 1e-9);
  EXPECT_NEAR(LocalToUtc(UtcToLocal(summer)), summer, 1e-9);
  DateTimeParts parts;
  ASSERT_TRUE(DecodeDateTime(UtcToLocal(winter), parts));
  EXPECT_EQ(parts.millisecond, 250);
  // The real date decides which offset applies, so either is accepted; 1e-4 day is about 8.6 s
  // between the two calls.
  double offset = NowLocal() - NowUtc();
  EXPECT_TRUE(std::fabs(offset - 1.0 / 24) < 1e-4 || std::fabs(offset - 2.0 / 24) < 1e-4) << offset;
  // TZ is restored and re-read so that later tests in this process see the original zone.
  if (saved)
    setenv("TZ", saved_value.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(DateTimeTest, NowFollowsTheSystemClock) {
  double now = NowUtc();
  double expected = UnixMsToDateTime(static_cast<int64_t>(time(nullptr)) * 1000);
  // 5.0 / 86400 is five seconds expressed in days.
  EXPECT_NEAR(now, expected, 5.0 / 86400);
  EXPECT_GT(now, 45000.0);  // after 2023
}

TEST(DateTimeTest, TickCountIsMonotonicAndSleepWaits) {
  uint64_t start = TickCount();
  SleepMs(30);
  uint64_t elapsed = TickCount() - start;
  EXPECT_GE(elapsed, 30u);
  SleepMs(0);
  // The tick count never goes back, even after a zero-length sleep.
  EXPECT_GE(TickCount(), start + elapsed);
}

}  // namespace
}  // namespace varsek::platform
