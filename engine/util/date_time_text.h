// Text forms of dates, times, timestamps, numbers and Booleans.
//
// Two families:
// - The engine's own fixed text forms, used for default, minimum and maximum value texts, for
//   string constants that stand against dates and times, by CAST and by SQL output:
//   Date "yyyy-mm-dd"; Time "hh:mm[:ss[.zzz]][ AM|PM]"; Timestamp date, blank, time; Boolean
//   "TRUE"/"FALSE"; numbers always with "." as the decimal separator.
// - Format texts with the letters of the format settings, used by export and import and
//   wherever a caller names its own format:
//     d dd        day (dd: two digits)        ddd dddd  short / long day name
//     m mm        month (two digits for mm)   mmm mmmm  short / long month name
//     yy yyyy     two-digit / four-digit year
//     h hh        hour (12-hour when the format has an AM/PM marker)
//     n nn        minute; m and mm also mean the minute right after an hour field (even across
//                 literals, as in "hh:mm") and right before a second field (as in "mm:ss")
//     s ss        second
//     z zzz       millisecond (zzz: three digits)
//     ampm        the settings' AM or PM text; am/pm and a/p: those letters, in the format's case
//     gg          era: written as nothing, read as nothing
//     /  :        the settings' date and time separators
//     '..' ".."   literal text
//   Letters are case-insensitive; every other character stands for itself.
//
// Parsers never throw: they return false and leave the result untouched. Callers raise the
// engine's error (NotValidMessage gives the conversion messages). Leading and trailing blanks
// are ignored; texts longer than kMaxParsedTextLength characters never parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_locale.h"

namespace varsek {

// The engine's format settings (the same alias as the engine object's).
using TFormatSettings = platform::LocaleFormatSettings;

// Defaults of the date and time formats of export and import.
inline constexpr std::string_view kDefaultDateFormat = "yyyy-mm-dd";
inline constexpr std::string_view kDefaultTimeFormat = "hh:mm:ss.zzz ampm";

// The longest text any parser here reads.
inline constexpr size_t kMaxParsedTextLength = 255;

// The fixed conventions of locale 0 ("ANSI Standard": separators "-" and ":", English names).
const TFormatSettings& AnsiFormatSettings();

// --- the engine's fixed text forms -------------------------------------------------------------

// "yyyy-mm-dd". Empty for a date-time outside 0001-01-01 .. 9999-12-31.
std::string DateToText(double date_time);
// "hh:mm", ":ss" when seconds or milliseconds are not zero, ".zzz" when milliseconds are not
// zero, then " AM" or " PM" unless twenty_four_hour. Only the time of day counts. Empty for an
// invalid date-time.
std::string TimeToText(double date_time, bool twenty_four_hour);
// DateToText, a blank, TimeToText. Empty for an invalid date-time.
std::string TimestampToText(double date_time, bool twenty_four_hour);

// Year "-" month "-" day (each a decimal number of at most 4, 2 and 2 digits); the date at
// midnight.
bool TextToDate(std::string_view text, double& date_time);
// Hours ":" minutes [":" seconds ["." milliseconds]] with at most one "AM" or "PM" marker
// anywhere, in any case (the hour is then 1 .. 12; 12 AM is hour 0, PM adds 12 to the others).
// The time of day as a fraction (date part 0).
bool TextToTime(std::string_view text, double& date_time);
// Date text, blank, time text, split at the first blank; without a blank a time when the text
// holds ":", else a date.
bool TextToTimestamp(std::string_view text, double& date_time);

// "TRUE" or "FALSE".
std::string_view BooleanToText(bool value);
// "TRUE" or "FALSE" in any case.
bool TextToBoolean(std::string_view text, bool& value);

// --- format texts --------------------------------------------------------------------------------

// Writes a date-time by a format text into out. False (out unchanged) for a date-time outside
// the valid range.
bool FormatDateTime(std::string_view format, double date_time, const TFormatSettings& settings,
                    std::string& out);
// Date text and time text joined by a blank (the form of Timestamp values in export files).
bool FormatTimestamp(std::string_view date_format, std::string_view time_format, double date_time,
                     const TFormatSettings& settings, std::string& out);

// Reads a date-time written by a format text. Numbers take one digit up to the field's width
// (4 for yyyy, 3 for z and zzz, else 2); a yy year of 00 .. 49 means 2000 .. 2049 and one of
// 50 .. 99 means 1950 .. 1999, a yyyy year is taken as it stands; names are compared without regard
// to ASCII case, long and short alike; a blank in the format matches any run of blanks, also none;
// the AM/PM marker may be missing (the hour is then read on the 24-hour clock). A format with any
// date field must hold year, month and day; a day name must agree with the date. The result is the
// date at midnight when the format has no time field, the time of day (date part 0) when it has no
// date field.
bool ParseDateTime(std::string_view text, std::string_view format, const TFormatSettings& settings,
                   double& date_time);
// The date by the date format, then blanks and the time by the time format; the time part may
// be missing (midnight).
bool ParseTimestamp(std::string_view text, std::string_view date_format,
                    std::string_view time_format, const TFormatSettings& settings,
                    double& date_time);

// --- stored encodings of dates and times ---------------------------------------------------------
// Date: the day number with 0001-01-01 as day 1. Time: milliseconds of the day. Timestamp:
// milliseconds from 0001-01-01 with that day as day 1 (day number x 86400000 + time).

int32_t DateTimeToDateValue(double date_time);      // 0 for an invalid date-time
int32_t DateTimeToTimeValue(double date_time);      // the time of day; 0 for an invalid date-time
double DateTimeToTimestampValue(double date_time);  // 0 for an invalid date-time
// False for a day number outside 0001-01-01 .. 9999-12-31, milliseconds outside one day, or a
// timestamp outside those days.
bool DateValueToDateTime(int32_t date_value, double& date_time);
bool TimeValueToDateTime(int32_t time_value, double& date_time);
bool TimestampValueToDateTime(double timestamp_value, double& date_time);

// --- numbers -------------------------------------------------------------------------------------

// The shortest decimal text that reads back as the same double ("1.5", "1e+20", "-0.001"), with
// the given decimal separator. Non-finite values give "NAN", "INF" and "-INF", which no parser
// here reads.
std::string FloatToText(double value, char decimal_separator = '.');
// [sign] digits [separator digits] [e [sign] digits], at least one digit in the mantissa; false
// for a value beyond the double range.
bool TextToFloat(std::string_view text, double& value, char decimal_separator = '.');

// [sign] digits, within min .. max.
bool TextToInteger(std::string_view text, int64_t min, int64_t max, int64_t& value);

// A currency integer (value x 10,000) as decimal text without trailing zeros after the
// separator ("12.5", "-0.0001", "3").
std::string CurrencyToText(int64_t currency, char decimal_separator = '.');
// [sign] digits [separator digits], rounded half away from zero to four decimal places; false
// beyond the 64-bit range of value x 10,000.
bool TextToCurrency(std::string_view text, int64_t& currency, char decimal_separator = '.');

// A 34-byte BCD value as text (through its currency value, see BcdToCurrency).
std::string BcdToText(const uint8_t* bcd, char decimal_separator = '.');
// Text read as a currency value and stored as a BCD of the given scale.
bool TextToBcd(std::string_view text, uint8_t scale, uint8_t* bcd, char decimal_separator = '.');

// --- messages --------------------------------------------------------------------------------

enum class TValueTextKind : uint8_t { Date, Time, Timestamp, Boolean };

// "'<text>' is not a valid date" (time, date and time, boolean): the conversion messages that
// callers raise when a text does not read as a value.
std::string NotValidMessage(TValueTextKind kind, std::string_view text);

}  // namespace varsek
