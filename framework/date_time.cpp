/*
 * Converts TDateTime values to and from their parts, text, date numbers and millisecond
 * timestamps, and parses and prints plain numbers. Encoding, decoding and splitting are handed to
 * the platform layer. Every text conversion reads its date, time and decimal separators from the
 * one FormatSettings object at each call, so changing it affects both printing and parsing. The
 * Try functions return false on bad input, and their plain counterparts throw EConvertError.
 */
#include "framework/date_time.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/util/trim_text.h"
#include "framework/errors.h"
#include "platform/date_time.h"

namespace varsek {

namespace {

// Whole days and milliseconds of a value; negative values count the time backwards from the day
// as the other system does (-1.25 is 1899-12-29 06:00). Values outside the calendar give 0.
void Split(TDateTime value, int64_t& days, int64_t& msecs) {
  // On failure both outputs are zeroed, so callers never read unset values; DateTimeToDateNumber
  // then yields kDateDelta.
  if (!platform::SplitDateTime(value, days, msecs)) days = msecs = 0;
}

bool ParseUnsigned(std::string_view s, int& out) {
  // The nine-digit cap keeps every accepted run of digits below the int limit. An empty piece, as
  // between the dots of "12..3", fails here.
  if (s.empty() || s.size() > 9) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseParts(std::string_view s, char sep, int* parts, int max_parts, int& count) {
  count = 0;
  while (true) {
    size_t pos = s.find(sep);
    // This is checked before parsing, so an extra piece is refused without writing past the end of
    // parts.
    if (count == max_parts) return false;
    if (!ParseUnsigned(s.substr(0, pos), parts[count++])) return false;
    if (pos == std::string_view::npos) return true;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

// The function-local static creates one shared settings object on first use; later calls return
// that same object.
TFrameworkFormatSettings& FormatSettings() {
  static TFrameworkFormatSettings settings;
  return settings;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  return platform::TryEncodeDate(year, month, day, result);
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result) {
  return platform::TryEncodeTime(hour, min, sec, msec, result);
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r))
    throw EConvertError("Ungültiges Argument für Datumskodierung");
  return r;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r))
    throw EConvertError("Ungültiges Argument für Zeitkodierung");
  return r;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  platform::DateTimeParts parts;
  platform::DecodeDateTime(value, parts);
  year = parts.year;
  month = parts.month;
  day = parts.day;
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
  int64_t days, msecs;
  Split(value, days, msecs);
  // Example: msecs 45296789 gives 12 h, 34 min (754 % 60), 56 s (45296 % 60) and 789 ms.
  hour = static_cast<int>(msecs / 3600000);
  min = static_cast<int>(msecs / 60000 % 60);
  sec = static_cast<int>(msecs / 1000 % 60);
  msec = static_cast<int>(msecs % 1000);
}

std::string DateToStr(TDateTime value) {
  int y, m, d;
  DecodeDate(value, y, m, d);
  const char s = FormatSettings().DateSeparator;
  char buf[32];
  // Day, month and year come in that order, matching what TryStrToDateTime expects: d=5 and m=3
  // with '.' give "05.03." followed by the year padded to four digits.
  std::snprintf(buf, sizeof buf, "%02d%c%02d%c%04d", d, s, m, s, y);
  return buf;
}

std::string TimeToStr(TDateTime value) {
  int h, n, s, ms;
  DecodeTime(value, h, n, s, ms);
  const char t = FormatSettings().TimeSeparator;
  char buf[32];
  // Milliseconds are left out of the text.
  std::snprintf(buf, sizeof buf, "%02d%c%02d%c%02d", h, t, n, t, s);
  return buf;
}

std::string DateTimeToStr(TDateTime value) {
  int64_t days, msecs;
  Split(value, days, msecs);
  // A value at exactly midnight prints as its date alone.
  if (msecs == 0) return DateToStr(value);
  return DateToStr(value) + " " + TimeToStr(value);
}

bool TryStrToDateTime(std::string_view text, TDateTime& result) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  const TFrameworkFormatSettings& fs = FormatSettings();
  std::string_view date_part, time_part;
  // The first blank separates the date from the time. Without a blank, the presence of the time
  // separator decides between a time-only and a date-only text.
  size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    date_part = text.substr(0, blank);
    time_part = TrimBlanks(text.substr(blank + 1));
  } else if (text.find(fs.TimeSeparator) != std::string_view::npos) {
    time_part = text;
  } else {
    date_part = text;
  }
  double date = 0, time = 0;
  int parts[3], n;
  if (!date_part.empty()) {
    // Exactly three pieces are read as day, month, year, the order DateToStr writes.
    if (!ParseParts(date_part, fs.DateSeparator, parts, 3, n) || n != 3) return false;
    if (!TryEncodeDate(parts[2], parts[1], parts[0], date)) return false;
  }
  if (!time_part.empty()) {
    // Seconds are optional ("14:30" gives 14, 30, 0), and milliseconds are always 0.
    if (!ParseParts(time_part, fs.TimeSeparator, parts, 3, n) || n < 2) return false;
    if (!TryEncodeTime(parts[0], parts[1], n == 3 ? parts[2] : 0, 0, time)) return false;
  }
  // For negative dates the time is subtracted, so the fraction counts backward from the day as
  // Split reads it.
  result = date < 0 ? date - time : date + time;
  return true;
}

TDateTime StrToDateTime(std::string_view text) {
  TDateTime r;
  if (!TryStrToDateTime(text, r)) throw EConvertError(FormatMessage(msg::kInvalidDateTime, {text}));
  return r;
}

int32_t DateTimeToDateNumber(TDateTime value) {
  int64_t days, msecs;
  Split(value, days, msecs);
  return static_cast<int32_t>(days + kDateDelta);
}

int32_t DateTimeToTimeMSecs(TDateTime value) {
  int64_t days, msecs;
  Split(value, days, msecs);
  return static_cast<int32_t>(msecs);
}

double DateTimeToTimeStamp(TDateTime value) {
  // The timestamp is the date number times kMSecsPerDay plus the milliseconds of the day.
  return static_cast<double>(DateTimeToDateNumber(value)) * kMSecsPerDay +
         DateTimeToTimeMSecs(value);
}

TDateTime DateNumberToDateTime(int32_t days) { return static_cast<double>(days) - kDateDelta; }

TDateTime TimeMSecsToDateTime(int32_t msecs) { return msecs / kMSecsPerDay; }

TDateTime TimeStampToDateTime(double stamp) {
  // floor splits the stamp into whole days and leftover milliseconds. The days are shifted back by
  // kDateDelta, and the same negative-date rule joins the two parts.
  const double days = std::floor(stamp / kMSecsPerDay);
  const double msecs = stamp - days * kMSecsPerDay;
  const double date = days - kDateDelta;
  const double time = msecs / kMSecsPerDay;
  return date < 0 ? date - time : date + time;
}

std::string FloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buf[64];
  // %.15G keeps up to 15 significant digits and may switch to an uppercase E exponent.
  std::snprintf(buf, sizeof buf, "%.15G", value);
  std::string s(buf);
  for (char& c : s)
    if (c == '.') c = FormatSettings().DecimalSeparator;
  return s;
}

bool TryStrToFloat(std::string_view text, double& result) {
  text = TrimBlanks(text);
  // The 63-character cap leaves room for the terminator in buf.
  if (text.empty() || text.size() > 63) return false;
  char buf[64];
  const char sep = FormatSettings().DecimalSeparator;
  size_t n = 0;
  for (char c : text) {
    // Each configured separator is mapped to '.' for from_chars. isfinite below turns away any
    // "inf" or "nan" text that from_chars accepts.
    if (c == '.' && sep != '.') return false;  // only the configured separator is a separator
    buf[n++] = c == sep ? '.' : c;
  }
  buf[n] = 0;
  auto [p, ec] = std::from_chars(buf, buf + n, result);
  return ec == std::errc() && p == buf + n && std::isfinite(result);
}

bool TryStrToInt64(std::string_view text, int64_t& result) {
  text = TrimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A '$' or "0x" prefix after the sign selects base 16, so "-$FF" gives -255. A bare "0x" is not
  // taken as a prefix and then fails at the 'x'.
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t magnitude;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || p != text.data() + text.size()) return false;
  if (negative) {
    // Negative magnitudes may reach 2^63, so the int64 minimum parses. The unsigned 0 - magnitude
    // produces its two's-complement form.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    result = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    result = static_cast<int64_t>(magnitude);
  }
  return true;
}

// The range is checked on the 64-bit result, so "3000000000" fails with the same message as
// non-numeric text.
int32_t StrToInt(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    throw EConvertError(FormatMessage(msg::kInvalidInteger, {text}));
  return static_cast<int32_t>(v);
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) throw EConvertError(FormatMessage(msg::kInvalidInteger, {text}));
  return v;
}

double StrToFloat(std::string_view text) {
  double v;
  if (!TryStrToFloat(text, v)) throw EConvertError(FormatMessage(msg::kInvalidFloat, {text}));
  return v;
}

}  // namespace varsek
