// TDateTime: days since 1899-12-30 as a double, the fraction being the time of day. The
// framework's text conversions follow its format settings (German defaults).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/date_time.h"

namespace varsek {

using TDateTime = double;

// Named apart from the engine's TFormatSettings: both live in namespace varsek.
struct TFrameworkFormatSettings {
  char DecimalSeparator = ',';
  char DateSeparator = '.';
  char TimeSeparator = ':';
};

// The process-wide settings the framework formats with; change them before use, not concurrently.
TFrameworkFormatSettings& FormatSettings();

// Days between 0001-01-01 (day 1) and 1899-12-30: the offset of the stored date encoding.
inline constexpr int32_t kDateDelta = platform::kDateDelta;
inline constexpr double kMSecsPerDay = double(platform::kMSecsPerDay);

bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result);
TDateTime EncodeDate(int year, int month, int day);  // EConvertError when invalid
TDateTime EncodeTime(int hour, int min, int sec, int msec);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);

// "dd.mm.yyyy", "hh:nn:ss" and both; the time part is left out at midnight.
std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value);
std::string DateTimeToStr(TDateTime value);
// Accepts "d.m.yyyy", "h:n[:s]" or both separated by blanks; EConvertError otherwise.
bool TryStrToDateTime(std::string_view text, TDateTime& result);
TDateTime StrToDateTime(std::string_view text);

// The stored encodings: date as day number (1 = 0001-01-01), time as milliseconds since midnight,
// timestamp as day number * 86400000 + milliseconds.
int32_t DateTimeToDateNumber(TDateTime value);
int32_t DateTimeToTimeMSecs(TDateTime value);
double DateTimeToTimeStamp(TDateTime value);
TDateTime DateNumberToDateTime(int32_t days);
TDateTime TimeMSecsToDateTime(int32_t msecs);
TDateTime TimeStampToDateTime(double stamp);

// Number texts with the decimal separator of the format settings.
std::string FloatToStr(double value);
bool TryStrToFloat(std::string_view text, double& result);
bool TryStrToInt64(std::string_view text, int64_t& result);  // decimal or $hex, blanks around
int32_t StrToInt(std::string_view text);  // EConvertError "'%s' ist kein gültiger Integerwert"
int64_t StrToInt64(std::string_view text);
double StrToFloat(std::string_view text);

}  // namespace varsek
