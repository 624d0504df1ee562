/*
 * Checks the engine's text conversions: date-times written and read through format strings and
 * locale settings, the fixed date, time, timestamp and boolean forms, the stored day-number and
 * millisecond encodings, and float, integer, currency and BCD text. At builds each date-time
 * double through platform::TryEncodeDateTime. Results are compared through Instant, so two doubles
 * that mean the same moment count as equal. The Format helper and the sentinel values in the parse
 * tables check that every failing call leaves its output as it was and that each successful call
 * writes it.
 */
#include "engine/util/date_time_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "engine/storage/record_image.h"
#include "platform/date_time.h"

namespace varsek {
namespace {

// A locale id handed to platform::Locale::Get. German() returns that locale's format settings,
// which supply its separators, names and date and time formats.
constexpr uint32_t kGerman = 1031;

const TFormatSettings& German() { return platform::Locale::Get(kGerman)->FormatSettings(); }

// Builds the date-time double for the given fields. Fields that do not make a valid date-time fail
// the calling test, and the result is then 0.
double At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
          int millisecond = 0) {
  double result = 0;
  EXPECT_TRUE(
      platform::TryEncodeDateTime({year, month, day, hour, minute, second, millisecond}, result));
  return result;
}

// Starts from the text "untouched" so that a call returning true without writing shows up as a
// mismatch. The settings default to AnsiFormatSettings, whose date separator is "-".
std::string Format(std::string_view format, double value,
                   const TFormatSettings& settings = AnsiFormatSettings()) {
  std::string out = "untouched";
  EXPECT_TRUE(FormatDateTime(format, value, settings, out)) << format;
  return out;
}

// Milliseconds since 0001-01-01: equal exactly when two date-times mean the same instant.
double Instant(double date_time) { return DateTimeToTimestampValue(date_time); }

// --- format texts --------------------------------------------------------------------------------

TEST(DateTimeFormatTest, EveryLetterWritesItsField) {
  const double value = At(2023, 7, 4, 15, 5, 9, 7);  // a Tuesday afternoon
  // Formats 2023-07-04 15:05:09.007 letter by letter. One letter gives the number without padding,
  // two letters pad to two digits, and three or four m or d give the short or full name.
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"d", "4"},
      {"dd", "04"},
      {"ddd", "Tue"},
      {"dddd", "Tuesday"},
      {"m", "7"},
      {"mm", "07"},
      {"mmm", "Jul"},
      {"mmmm", "July"},
      {"MMMM", "July"},
      {"yy", "23"},
      {"yyyy", "2023"},
      {"h", "15"},
      {"hh", "15"},
      {"n", "5"},
      {"nn", "05"},
      {"s", "9"},
      {"ss", "09"},
      {"z", "7"},
      {"zzz", "007"},
      // m after an hour (across separators and literals) and before a second is the minute.
      {"hh:mm", "15:05"},
      {"h'h'mm", "15h05"},
      {"mm:ss", "05:09"},
      {"yyyy mm dd hh mm", "2023 07 04 15 05"},
      // 12-hour clock with the markers.
      {"h ampm", "3 PM"},
      {"hh:nn AMPM", "03:05 PM"},
      {"hh:nn AM/PM", "03:05 PM"},
      {"hh:nn am/pm", "03:05 pm"},
      {"h a/p", "3 p"},
      {"h A/P", "3 P"},
      // Separators from the settings; literals.
      {"yyyy/mm/dd", "2023-07-04"},
      {"hh:nn:ss", "15:05:09"},
      {"'Day' d", "Day 4"},
      {"\"mm\" mm", "mm 07"},
      {"yyyy-mm-dd'T'hh:nn", "2023-07-04T15:05"},
      {"d.m.yyyy", "4.7.2023"},
      {"gg yyyy", " 2023"},  // era: nothing
      {"", ""},
  };
  // Names match letters in either case (MMMM gives July), and h and hh both give 15 because it
  // already has two digits. A "/" is replaced by the settings' date separator, quoted text is
  // copied as is, and gg writes nothing, which leaves the space before the year.
  for (const Case& c : cases) EXPECT_EQ(Format(c.format, value), c.expected) << c.format;
  // The default date format writes year, month and day with "-". The default time format is a
  // 12-hour clock with milliseconds, so 15:05:09.007 becomes 03:05:09.007 PM.
  EXPECT_EQ(Format(kDefaultDateFormat, value), "2023-07-04");
  EXPECT_EQ(Format(kDefaultTimeFormat, value), "03:05:09.007 PM");
}

// On the 12-hour clock, hour 0 shows as 12 AM and hour 12 as 12 PM, while hh without a marker
// keeps 00. yyyy pads year 5 to four digits, and yy keeps the last two digits of 2005.
TEST(DateTimeFormatTest, TwelveHourClockAroundMidnightAndNoon) {
  EXPECT_EQ(Format("hh:nn ampm", At(2023, 1, 1, 0, 30)), "12:30 AM");
  EXPECT_EQ(Format("hh:nn ampm", At(2023, 1, 1, 12, 0)), "12:00 PM");
  EXPECT_EQ(Format("hh:nn ampm", At(2023, 1, 1, 11, 59)), "11:59 AM");
  EXPECT_EQ(Format("hh:nn", At(2023, 1, 1, 0, 30)), "00:30");
  EXPECT_EQ(Format("yyyy", At(5, 1, 1)), "0005");
  EXPECT_EQ(Format("yy", At(2005, 1, 1)), "05");
}

// A NaN or out-of-range value makes each call return false, and out still holds "kept" after all
// three calls.
TEST(DateTimeFormatTest, InvalidValueLeavesTheOutputAlone) {
  std::string out = "kept";
  EXPECT_FALSE(FormatDateTime("yyyy", std::nan(""), AnsiFormatSettings(), out));
  EXPECT_FALSE(FormatDateTime("yyyy", 3e6, AnsiFormatSettings(), out));
  EXPECT_FALSE(FormatTimestamp("yyyy", "hh", -7e5, AnsiFormatSettings(), out));
  EXPECT_EQ(out, "kept");
}

// With the German settings the short date uses "." between fields and the long date writes the
// weekday and month names. A "/" in a format stands for the locale's date separator, so dd/mm/yyyy
// gives 05.03.2023.
TEST(DateTimeFormatTest, GermanConventions) {
  const TFormatSettings& de = German();
  const double value = At(2023, 3, 5, 18, 4, 0);  // a Sunday
  EXPECT_EQ(Format(de.short_date_format, value, de), "05.03.2023");
  EXPECT_EQ(Format(de.long_date_format, value, de), "Sonntag, 5. M\xE4rz 2023");
  EXPECT_EQ(Format(de.long_time_format, value, de), "18:04:00");
  EXPECT_EQ(Format("dd/mm/yyyy", value, de), "05.03.2023");  // "/" is the date separator

  // Parsing uses the same settings. Month names match in any case, a weekday that does not fit the
  // date fails (5 March 2023 is a Sunday), and "-" fails where the separator is ".".
  double parsed = 0;
  EXPECT_TRUE(ParseDateTime("05.03.2023", de.short_date_format, de, parsed));
  EXPECT_EQ(parsed, At(2023, 3, 5));
  EXPECT_TRUE(ParseDateTime("Sonntag, 5. m\xE4rz 2023", de.long_date_format, de, parsed));
  EXPECT_EQ(parsed, At(2023, 3, 5));
  EXPECT_FALSE(ParseDateTime("Montag, 5. M\xE4rz 2023", de.long_date_format, de, parsed));
  EXPECT_FALSE(ParseDateTime("05-03-2023", de.short_date_format, de, parsed));
  // A text with time fields only lands on 1899-12-30, the day of the double 0.
  EXPECT_TRUE(ParseDateTime("18:04:00", de.long_time_format, de, parsed));
  EXPECT_EQ(Instant(parsed), Instant(At(1899, 12, 30, 18, 4)));
}

// Leap days follow the Gregorian rules: 2024 and 2000 have 29 February, but 2023 and 1900 do not.
// Spaces around the text and single-digit fields are accepted. Trailing text, a year of 0 or of
// five digits, and a separator that differs from the format all fail. Two-digit years pivot at 50,
// so 49 reads as 2049 and 50 as 1950.
TEST(DateTimeParseTest, TableOfTexts) {
  // For times, 24 as the hour and 60 as the minute or second fail, and zzz takes at most three
  // digits. A missing am/pm marker is allowed, but 13 PM and 0 AM are not; 12 AM reads as hour 0.
  // Any run of spaces, even none, may stand for a space in the format.
  struct Case {
    const char* text;
    const char* format;
    bool valid;
    double expected;
  } cases[] = {
      {"2023-07-04", "yyyy-mm-dd", true, At(2023, 7, 4)},
      {" 2023-7-4 ", "yyyy-mm-dd", true, At(2023, 7, 4)},
      {"2024-02-29", "yyyy-mm-dd", true, At(2024, 2, 29)},
      {"2023-02-29", "yyyy-mm-dd", false, 0},
      {"1900-02-29", "yyyy-mm-dd", false, 0},
      {"2000-02-29", "yyyy-mm-dd", true, At(2000, 2, 29)},
      {"2023-13-01", "yyyy-mm-dd", false, 0},
      {"2023-00-10", "yyyy-mm-dd", false, 0},
      {"2023-04-31", "yyyy-mm-dd", false, 0},
      {"0000-01-01", "yyyy-mm-dd", false, 0},
      {"2023-07-04x", "yyyy-mm-dd", false, 0},
      {"2023/07/04", "yyyy-mm-dd", false, 0},
      {"2023-07-04", "yyyy/mm/dd", true, At(2023, 7, 4)},  // locale 0's date separator is "-"
      {"", "yyyy-mm-dd", false, 0},
      {"garbage", "yyyy-mm-dd", false, 0},
      {"07-04", "mm-dd", false, 0},  // a date needs year, month and day
      {"23-07-04", "yy-mm-dd", true, At(2023, 7, 4)},
      {"49-01-01", "yy-mm-dd", true, At(2049, 1, 1)},
      {"50-01-01", "yy-mm-dd", true, At(1950, 1, 1)},
      {"2023-07-04", "yy-mm-dd", false, 0},
      {"Tuesday, July 4, 2023", "dddd, mmmm d, yyyy", true, At(2023, 7, 4)},
      {"tue, JUL 4, 2023", "ddd, mmm d, yyyy", true, At(2023, 7, 4)},
      {"Monday, July 4, 2023", "dddd, mmmm d, yyyy", false, 0},
      {"Jully 4, 2023", "mmmm d, yyyy", false, 0},
      {"2023-07-04T15:05", "yyyy-mm-dd'T'hh:nn", true, At(2023, 7, 4, 15, 5)},
      {"2023-07-04t15:05", "yyyy-mm-dd'T'hh:nn", true, At(2023, 7, 4, 15, 5)},
      {"23:59:59", "hh:nn:ss", true, At(1899, 12, 30, 23, 59, 59)},
      {"24:00:01", "hh:nn:ss", false, 0},
      {"12:60", "hh:nn", false, 0},
      {"12:00:60", "hh:nn:ss", false, 0},
      {"12:00:00.999", "hh:nn:ss.zzz", true, At(1899, 12, 30, 12, 0, 0, 999)},
      {"12:00:00.1000", "hh:nn:ss.zzz", false, 0},
      {"3:05 PM", "h:nn ampm", true, At(1899, 12, 30, 15, 5)},
      {"3:05pm", "h:nn ampm", true, At(1899, 12, 30, 15, 5)},
      {"15:05", "h:nn ampm", true, At(1899, 12, 30, 15, 5)},  // the marker may be missing
      {"13:05 PM", "h:nn ampm", false, 0},
      {"0:05 AM", "h:nn ampm", false, 0},
      {"12:05 AM", "hh:nn am/pm", true, At(1899, 12, 30, 0, 5)},
      {"12:05 p", "hh:nn a/p", true, At(1899, 12, 30, 12, 5)},
      {"3:05 XM", "h:nn ampm", false, 0},
      {"2023-07-04   15:05", "yyyy-mm-dd hh:nn", true, At(2023, 7, 4, 15, 5)},
      {"2023-07-0415:05", "yyyy-mm-dd hh:nn", true, At(2023, 7, 4, 15, 5)},
      {"0001-01-01", "yyyy-mm-dd", true, At(1, 1, 1)},
      {"9999-12-31 23:59:59.999", "yyyy-mm-dd hh:nn:ss.zzz", true,
       At(9999, 12, 31, 23, 59, 59, 999)},
      {"12345-01-01", "yyyy-mm-dd", false, 0},
      {"literal only", "'literal only'", false, 0},  // no field
  };
  // The result starts at -12345, so a failing parse must leave it there. Valid results are
  // compared by Instant, not as raw doubles.
  for (const Case& c : cases) {
    double result = -12345;
    EXPECT_EQ(ParseDateTime(c.text, c.format, AnsiFormatSettings(), result), c.valid)
        << "'" << c.text << "' by '" << c.format << "'";
    if (c.valid) {
      EXPECT_EQ(Instant(result), Instant(c.expected)) << c.text;
    } else {
      EXPECT_EQ(result, -12345) << "the result is untouched on failure: " << c.text;
    }
  }
  double result = 0;
  // Overlong inputs fail: a 300-digit year, and a valid date followed by 300 spaces, even though a
  // few surrounding spaces are accepted in the table above.
  EXPECT_FALSE(ParseDateTime(std::string(300, '1'), "yyyy", AnsiFormatSettings(), result));
  EXPECT_FALSE(ParseDateTime("2023-07-04" + std::string(300, ' '), "yyyy-mm-dd",
                             AnsiFormatSettings(), result));
}

// ParseTimestamp takes a date format and a time format. The time part may be left out, which gives
// midnight of the date, but a bad hour or text after the time fails.
TEST(DateTimeParseTest, TimestampWithDateAndTimeFormats) {
  const TFormatSettings& s = AnsiFormatSettings();
  double result = 0;
  EXPECT_TRUE(ParseTimestamp("2023-07-04 03:05:09.007 PM", kDefaultDateFormat, kDefaultTimeFormat,
                             s, result));
  EXPECT_EQ(Instant(result), Instant(At(2023, 7, 4, 15, 5, 9, 7)));
  EXPECT_TRUE(ParseTimestamp("2023-07-04", kDefaultDateFormat, kDefaultTimeFormat, s, result));
  EXPECT_EQ(result, At(2023, 7, 4));
  EXPECT_FALSE(
      ParseTimestamp("2023-07-04 25:00:00.000", kDefaultDateFormat, kDefaultTimeFormat, s, result));
  EXPECT_FALSE(ParseTimestamp("2023-07-04 03:05 junk", kDefaultDateFormat, "hh:nn", s, result));

  std::string out;
  // 1850 lies before the day of the double 0. One second past midnight there writes as
  // 12:00:01.000 AM and reads back to the same instant.
  EXPECT_TRUE(
      FormatTimestamp(kDefaultDateFormat, kDefaultTimeFormat, At(1850, 1, 2, 0, 0, 1), s, out));
  EXPECT_EQ(out, "1850-01-02 12:00:01.000 AM");
  EXPECT_TRUE(ParseTimestamp(out, kDefaultDateFormat, kDefaultTimeFormat, s, result));
  EXPECT_EQ(Instant(result), Instant(At(1850, 1, 2, 0, 0, 1)));
}

TEST(DateTimeParseTest, RoundTripsOverRandomDateTimes) {
  // Fixed seeds make the 2000 draws the same on every run. Each value is a day between
  // kMinDateTime and kMaxDateTime plus milliseconds within a day, joined by
  // platform::ComposeDateTime.
  std::mt19937_64 random(20230704);
  std::uniform_int_distribution<int64_t> days(static_cast<int64_t>(platform::kMinDateTime),
                                              static_cast<int64_t>(platform::kMaxDateTime));
  std::uniform_int_distribution<int64_t> milliseconds(0, platform::kMSecsPerDay - 1);
  const TFormatSettings& ansi = AnsiFormatSettings();
  const TFormatSettings& de = German();
  const std::string german_full = de.short_date_format + " " + de.long_time_format + ".zzz";
  for (int i = 0; i < 2000; ++i) {
    const double value = platform::ComposeDateTime(days(random), milliseconds(random));
    const double instant = Instant(value);
    double parsed = 0;

    // The engine's timestamp text must read back to the same instant in both the 24-hour form
    // (true) and the 12-hour form (false).
    ASSERT_TRUE(TextToTimestamp(TimestampToText(value, true), parsed)) << value;
    ASSERT_EQ(Instant(parsed), instant) << TimestampToText(value, true);
    ASSERT_TRUE(TextToTimestamp(TimestampToText(value, false), parsed));
    ASSERT_EQ(Instant(parsed), instant) << TimestampToText(value, false);

    std::string text;
    ASSERT_TRUE(FormatTimestamp(kDefaultDateFormat, kDefaultTimeFormat, value, ansi, text));
    ASSERT_TRUE(ParseTimestamp(text, kDefaultDateFormat, kDefaultTimeFormat, ansi, parsed));
    ASSERT_EQ(Instant(parsed), instant) << text;

    // German short date, long time and milliseconds together carry every field, so the whole
    // instant must come back.
    ASSERT_TRUE(FormatDateTime(german_full, value, de, text));
    ASSERT_TRUE(ParseDateTime(text, german_full, de, parsed)) << text;
    ASSERT_EQ(Instant(parsed), instant) << text;

    // This format has no time fields, so only the day numbers are compared.
    ASSERT_TRUE(FormatDateTime("dddd, d. mmmm yyyy", value, de, text));
    ASSERT_TRUE(ParseDateTime(text, "dddd, d. mmmm yyyy", de, parsed)) << text;
    ASSERT_EQ(DateTimeToDateValue(parsed), DateTimeToDateValue(value)) << text;
  }
}

// --- the engine's fixed text forms -------------------------------------------------------------

TEST(EngineTextTest, WritesDatesTimesAndTimestamps) {
  // DateToText drops the time of day, pads the year to four digits and gives an empty text for
  // NaN. A time on 1899-12-29 still gives that day.
  EXPECT_EQ(DateToText(At(2023, 7, 4, 15, 5)), "2023-07-04");
  EXPECT_EQ(DateToText(At(1, 1, 1)), "0001-01-01");
  EXPECT_EQ(DateToText(At(9999, 12, 31, 23, 59, 59, 999)), "9999-12-31");
  EXPECT_EQ(DateToText(At(1899, 12, 29, 6)), "1899-12-29");
  EXPECT_EQ(DateToText(std::nan("")), "");

  // TimeToText writes seconds only when they or the milliseconds are nonzero, and milliseconds
  // only when nonzero, so 15:05:00.007 keeps its zero seconds. false gives the 12-hour form with
  // AM/PM, and true gives the 24-hour form.
  struct Case {
    double value;
    const char* twelve;
    const char* twenty_four;
  } times[] = {
      {At(2023, 7, 4, 15, 5), "03:05 PM", "15:05"},
      {At(2023, 7, 4, 15, 5, 9), "03:05:09 PM", "15:05:09"},
      {At(2023, 7, 4, 15, 5, 0, 7), "03:05:00.007 PM", "15:05:00.007"},
      {At(2023, 7, 4, 0, 0), "12:00 AM", "00:00"},
      {At(2023, 7, 4, 12, 0), "12:00 PM", "12:00"},
      {At(2023, 7, 4, 23, 59, 59, 999), "11:59:59.999 PM", "23:59:59.999"},
  };
  for (const Case& c : times) {
    EXPECT_EQ(TimeToText(c.value, false), c.twelve);
    EXPECT_EQ(TimeToText(c.value, true), c.twenty_four);
  }
  // TimestampToText joins the date and time texts with a space. It writes 12:00 AM for a date with
  // no time in the 12-hour form and gives an empty text for infinity.
  EXPECT_EQ(TimestampToText(At(2023, 7, 4, 15, 5, 9), true), "2023-07-04 15:05:09");
  EXPECT_EQ(TimestampToText(At(2023, 7, 4), false), "2023-07-04 12:00 AM");
  EXPECT_EQ(TimestampToText(std::numeric_limits<double>::infinity(), true), "");
}

TEST(EngineTextTest, ReadsDatesTimesAndTimestamps) {
  // kind picks TextToDate, TextToTime or TextToTimestamp. Dates must be exactly year-month-day
  // with "-", so a time after the date, a missing day or an extra "-" fails. Times take the AM/PM
  // marker before or after, with or without a space, but not twice; a lone hour, a trailing colon,
  // or milliseconds without seconds fail. In timestamps the digits after the point count
  // milliseconds, so 09.5 is 9 seconds and 5 milliseconds.
  struct Case {
    int kind;  // 0 date, 1 time, 2 timestamp
    const char* text;
    bool valid;
    double expected;
  } cases[] = {
      {0, "2023-07-04", true, At(2023, 7, 4)},
      {0, " 2023-7-4 ", true, At(2023, 7, 4)},
      {0, "2024-02-29", true, At(2024, 2, 29)},
      {0, "2023-02-29", false, 0},
      {0, "2023/07/04", false, 0},
      {0, "20230-01-01", false, 0},
      {0, "2023-07", false, 0},
      {0, "2023-07-04-", false, 0},
      {0, "-2023-07-04", false, 0},
      {0, "2023-07-04 12:00", false, 0},
      {0, "", false, 0},
      {1, "15:05", true, At(1899, 12, 30, 15, 5)},
      {1, "3:05 pm", true, At(1899, 12, 30, 15, 5)},
      {1, "PM 3:05", true, At(1899, 12, 30, 15, 5)},
      {1, "03:05PM", true, At(1899, 12, 30, 15, 5)},
      {1, "12:00 AM", true, 0},
      {1, "12:30 pm", true, At(1899, 12, 30, 12, 30)},
      {1, "23:59:59.999", true, At(1899, 12, 30, 23, 59, 59, 999)},
      {1, "24:00", false, 0},
      {1, "24:00:01", false, 0},
      {1, "23:59:60", false, 0},
      {1, "12:00:00.1000", false, 0},
      {1, "AM 12:00 PM", false, 0},
      {1, "13:00 PM", false, 0},
      {1, "0:30 AM", false, 0},
      {1, "15", false, 0},
      {1, "15:05:", false, 0},
      {1, "15:05.5", false, 0},
      {1, "x15:05", false, 0},
      {1, "", false, 0},
      {2, "2023-07-04 15:05", true, At(2023, 7, 4, 15, 5)},
      {2, "2023-07-04 3:05:09.5 PM", true, At(2023, 7, 4, 15, 5, 9, 5)},
      {2, "2023-07-04", true, At(2023, 7, 4)},
      {2, "15:05", true, At(1899, 12, 30, 15, 5)},
      {2, "1850-06-01 06:00", true, At(1850, 6, 1, 6)},
      {2, "2023-07-04 25:00", false, 0},
      {2, "2023-07-32 12:00", false, 0},
      {2, "garbage", false, 0},
  };
  for (const Case& c : cases) {
    double result = -1;
    bool ok = c.kind == 0   ? TextToDate(c.text, result)
              : c.kind == 1 ? TextToTime(c.text, result)
                            : TextToTimestamp(c.text, result);
    EXPECT_EQ(ok, c.valid) << c.kind << " '" << c.text << "'";
    // On success this compares result with itself, so it only checks the failing rows, where
    // result must still be -1.
    EXPECT_EQ(result, c.valid ? result : -1) << "untouched on failure: " << c.text;
    if (c.valid) {
      EXPECT_EQ(Instant(result), Instant(c.expected)) << c.text;
    }
  }
  double result = 0;
  // Leading padding of 256 spaces and a 400-digit year are both rejected.
  EXPECT_FALSE(TextToTime(std::string(256, ' ') + "12:00", result));
  EXPECT_FALSE(TextToDate(std::string(400, '9'), result));
}

// Only the words true and false are read, in any case and with surrounding spaces; digits, a lone
// T and words like no fail. Writing gives TRUE and FALSE.
TEST(EngineTextTest, Booleans) {
  bool value = false;
  EXPECT_TRUE(TextToBoolean("true", value));
  EXPECT_TRUE(value);
  EXPECT_TRUE(TextToBoolean(" FALSE ", value));
  EXPECT_FALSE(value);
  EXPECT_TRUE(TextToBoolean("True", value));
  EXPECT_TRUE(value);
  for (const char* bad : {"1", "", "truex", "T", "no"}) EXPECT_FALSE(TextToBoolean(bad, value));
  EXPECT_EQ(BooleanToText(true), "TRUE");
  EXPECT_EQ(BooleanToText(false), "FALSE");
}

// Each kind of value gets its own noun in the message, and the text is quoted as given.
TEST(EngineTextTest, ConversionMessages) {
  EXPECT_EQ(NotValidMessage(TValueTextKind::Date, "2023-02-29"),
            "'2023-02-29' is not a valid date");
  EXPECT_EQ(NotValidMessage(TValueTextKind::Time, "x"), "'x' is not a valid time");
  EXPECT_EQ(NotValidMessage(TValueTextKind::Timestamp, "x"), "'x' is not a valid date and time");
  EXPECT_EQ(NotValidMessage(TValueTextKind::Boolean, "1"), "'1' is not a valid boolean");
}

// --- stored encodings ----------------------------------------------------------------------------

TEST(StoredDateTimeTest, DayNumbersMillisecondsAndTimestamps) {
  // 0001-01-01 is day number 1, and the double 0 is day 693594. A moment at 18:00 on 1899-12-29
  // still belongs to day 693593, one less. The time value counts milliseconds since midnight:
  // 1:02:03.004 is 3600000 + 120000 + 3000 + 4 = 3723004. A timestamp is the day number times
  // 86400000 plus milliseconds, so 0001-01-01 is 86400000. NaN gives day 0.
  EXPECT_EQ(DateTimeToDateValue(At(1, 1, 1)), 1);
  EXPECT_EQ(DateTimeToDateValue(0), 693594);
  EXPECT_EQ(DateTimeToDateValue(At(1899, 12, 29, 18)), 693593);
  EXPECT_EQ(DateTimeToTimeValue(At(2023, 7, 4, 1, 2, 3, 4)), 3723004);
  EXPECT_EQ(DateTimeToTimestampValue(At(1, 1, 1)), 86400000.0);
  EXPECT_EQ(DateTimeToTimestampValue(At(1, 1, 1, 0, 0, 0, 1)), 86400001.0);
  EXPECT_EQ(DateTimeToDateValue(std::nan("")), 0);

  // Converting back checks ranges. Day 0 and the day after 9999-12-31 fail, time values must lie
  // from 0 to 86399999, and a timestamp of 0, NaN or 1e300 fails.
  double value = 0;
  EXPECT_TRUE(DateValueToDateTime(DateTimeToDateValue(At(2023, 7, 4)), value));
  EXPECT_EQ(value, At(2023, 7, 4));
  EXPECT_TRUE(DateValueToDateTime(DateTimeToDateValue(At(9999, 12, 31)), value));
  EXPECT_FALSE(DateValueToDateTime(0, value));
  EXPECT_FALSE(DateValueToDateTime(DateTimeToDateValue(At(9999, 12, 31)) + 1, value));
  EXPECT_TRUE(TimeValueToDateTime(3723004, value));
  EXPECT_EQ(Instant(value), Instant(At(1899, 12, 30, 1, 2, 3, 4)));
  EXPECT_FALSE(TimeValueToDateTime(86400000, value));
  EXPECT_FALSE(TimeValueToDateTime(-1, value));
  const double stamp = DateTimeToTimestampValue(At(1850, 3, 1, 7, 8, 9, 10));
  EXPECT_TRUE(TimestampValueToDateTime(stamp, value));
  EXPECT_EQ(TimestampToText(value, true), "1850-03-01 07:08:09.010");
  EXPECT_FALSE(TimestampValueToDateTime(0, value));
  EXPECT_FALSE(TimestampValueToDateTime(std::nan(""), value));
  EXPECT_FALSE(TimestampValueToDateTime(1e300, value));
}

// --- numbers -------------------------------------------------------------------------------------

TEST(NumberTextTest, FloatsWithADecimalSeparator) {
  // FloatToText uses the given decimal separator and writes no trailing zeros in these cases. It
  // switches to exponent form for 1e20 and writes NAN and -INF.
  EXPECT_EQ(FloatToText(1.5), "1.5");
  EXPECT_EQ(FloatToText(1.5, ','), "1,5");
  EXPECT_EQ(FloatToText(-0.001), "-0.001");
  EXPECT_EQ(FloatToText(0), "0");
  EXPECT_EQ(FloatToText(1e20), "1e+20");
  EXPECT_EQ(FloatToText(std::nan("")), "NAN");
  EXPECT_EQ(FloatToText(-std::numeric_limits<double>::infinity()), "-INF");

  // TextToFloat accepts a sign, a missing digit on one side of the separator, and either case of
  // e. It rejects the other separator, a lone sign or separator, an exponent without digits, a
  // value beyond double range, inner spaces, and nan or inf, even though FloatToText writes NAN
  // and INF.
  struct Case {
    const char* text;
    char separator;
    bool valid;
    double expected;
  } cases[] = {
      {"1.5", '.', true, 1.5},  {" -1.5e3 ", '.', true, -1500},
      {"+.5", '.', true, 0.5},  {"5.", '.', true, 5},
      {"1,5", ',', true, 1.5},  {"1E-2", '.', true, 0.01},
      {"1,5", '.', false, 0},   {"1.5", ',', false, 0},
      {"e5", '.', false, 0},    {"1e", '.', false, 0},
      {"1e400", '.', false, 0}, {"nan", '.', false, 0},
      {"inf", '.', false, 0},   {"", '.', false, 0},
      {"1.5.5", '.', false, 0}, {"-", '.', false, 0},
      {".", '.', false, 0},     {"1 000", '.', false, 0},
  };
  for (const Case& c : cases) {
    double value = -7;
    EXPECT_EQ(TextToFloat(c.text, value, c.separator), c.valid) << c.text;
    EXPECT_EQ(value, c.valid ? c.expected : -7) << c.text;
  }

  // Random doubles with exponents from -300 to 300 must read back exactly from their comma form,
  // so the written text must carry enough digits.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-300, 300);
  for (int i = 0; i < 2000; ++i) {
    const double x = std::ldexp(mantissa(random), exponent(random));
    double back = 0;
    ASSERT_TRUE(TextToFloat(FloatToText(x, ','), back, ',')) << FloatToText(x, ',');
    ASSERT_EQ(back, x);
  }
}

TEST(NumberTextTest, Integers) {
  // TextToInteger checks the value against the given min and max, so 32768 fails for the 16-bit
  // range and -1 fails for the unsigned one. The 64-bit limits are exact and leading zeros beyond
  // 19 digits are fine. Surrounding spaces are allowed, but inner spaces and fractions are not.
  struct Case {
    const char* text;
    int64_t min, max;
    bool valid;
    int64_t expected;
  } cases[] = {
      {"-32768", INT16_MIN, INT16_MAX, true, -32768},
      {"32768", INT16_MIN, INT16_MAX, false, 0},
      {"+65535", 0, UINT16_MAX, true, 65535},
      {"-1", 0, UINT16_MAX, false, 0},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
      {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, false, 0},
      {"99999999999999999999999", INT64_MIN, INT64_MAX, false, 0},
      {"000000000000000000000042", INT64_MIN, INT64_MAX, true, 42},
      {" 7 ", INT64_MIN, INT64_MAX, true, 7},
      {"1.5", INT64_MIN, INT64_MAX, false, 0},
      {"1 2", INT64_MIN, INT64_MAX, false, 0},
      {"-", INT64_MIN, INT64_MAX, false, 0},
      {"", INT64_MIN, INT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    int64_t value = -3;
    EXPECT_EQ(TextToInteger(c.text, c.min, c.max, value), c.valid) << c.text;
    EXPECT_EQ(value, c.valid ? c.expected : -3) << c.text;
  }
}

TEST(NumberTextTest, CurrencyAndBcd) {
  EXPECT_EQ(CurrencyToText(125000), "12.5");
  EXPECT_EQ(CurrencyToText(-1), "-0.0001");
  EXPECT_EQ(CurrencyToText(30000), "3");
  EXPECT_EQ(CurrencyToText(0), "0");
  EXPECT_EQ(CurrencyToText(123456, ','), "12,3456");
  EXPECT_EQ(CurrencyToText(INT64_MIN), "-922337203685477.5808");

  // Reading rounds the fifth decimal half away from zero: 12.34565 is 123456.5 ten-thousandths and
  // becomes 123457, while 12.3456499 stays 123456. The range is exactly that of int64_t, and
  // exponents are not read.
  struct Case {
    const char* text;
    char separator;
    bool valid;
    int64_t expected;
  } cases[] = {
      {"12.5", '.', true, 125000},
      {"12.34565", '.', true, 123457},  // half away from zero
      {"-12.34565", '.', true, -123457},
      {"12.3456499", '.', true, 123456},
      {"1,5", ',', true, 15000},
      {".5", '.', true, 5000},
      {"922337203685477.5807", '.', true, INT64_MAX},
      {"922337203685477.5808", '.', false, 0},
      {"-922337203685477.5808", '.', true, INT64_MIN},
      {"99999999999999999999", '.', false, 0},
      {"1e5", '.', false, 0},
      {"abc", '.', false, 0},
      {".", '.', false, 0},
      {"1,5", '.', false, 0},
  };
  for (const Case& c : cases) {
    int64_t value = -3;
    EXPECT_EQ(TextToCurrency(c.text, value, c.separator), c.valid) << c.text;
    EXPECT_EQ(value, c.valid ? c.expected : -3) << c.text;
  }

  // TextToBcd keeps the given number of places, so 12.345 with two places rounds to 12.35, which
  // BcdToCurrency reads as 123500.
  uint8_t bcd[kBcdRecordSize];
  ASSERT_TRUE(TextToBcd("12.345", 2, bcd));
  EXPECT_EQ(BcdToCurrency(bcd), 123500);  // stored with two places
  EXPECT_EQ(BcdToText(bcd), "12.35");
  ASSERT_TRUE(TextToBcd("-0,0001", 4, bcd, ','));
  EXPECT_EQ(BcdToText(bcd, ','), "-0,0001");
  EXPECT_FALSE(TextToBcd("x", 4, bcd));

  // Random int64_t values must round-trip through the currency text with the default separator.
  std::mt19937_64 random(7);
  for (int i = 0; i < 1000; ++i) {
    const int64_t currency = static_cast<int64_t>(random());
    int64_t back = 0;
    ASSERT_TRUE(TextToCurrency(CurrencyToText(currency), back)) << currency;
    ASSERT_EQ(back, currency);
  }
}

}  // namespace
}  // namespace varsek
