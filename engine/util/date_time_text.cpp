/*
 * Converts engine date-time doubles (date-time 0 is 1899-12-30 midnight) to and from text, both in
 * the engine's fixed forms (YYYY-MM-DD, HH:MM[:SS[.ZZZ]] with an optional AM/PM, TRUE/FALSE) and
 * through locale format texts. It also converts them to and from the stored date, time and
 * timestamp encodings, and turns floats, integers, currency integers and BCD values into text and
 * back. A FormatScanner splits a format text into tokens one at a time. Formatting walks those
 * tokens and appends the parts, while parsing walks them and fills a ParsedFields that
 * ComposeParsed then checks and encodes through the platform date functions. Every parse trims
 * blanks first and refuses texts longer than kMaxParsedTextLength, which also bounds the stack
 * buffers in TextToTime and TextToFloat.
 */
#include "engine/util/date_time_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "engine/util/ascii_text.h"
#include "engine/util/bcd.h"
#include "engine/util/trim_text.h"
#include "platform/date_time.h"

namespace varsek {

namespace {

using platform::DateTimeParts;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends value (non-negative) with at least `width` digits.
void AppendNumber(std::string& out, int value, int width) {
  // Digits are collected least significant first (twelve places hold any int) and pushed reversed
  // after the zero padding: value 7 at width 3 gives "007", and value 2024 at width 2 gives
  // "2024".
  char digits[12];
  int count = 0;
  // A do loop, so that a value of 0 still writes one digit.
  do {
    digits[count++] = char('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

// Reads 1 .. max_digits digits at pos.
bool ReadNumber(std::string_view text, size_t& pos, int max_digits, int& value) {
  int count = 0;
  value = 0;
  // Stops at max_digits even when more digits follow: "123" with a maximum of 2 reads 12 and
  // leaves pos on the 3.
  while (pos < text.size() && count < max_digits && IsDigit(text[pos])) {
    value = value * 10 + (text[pos++] - '0');
    ++count;
  }
  // Fails when not one digit was read; pos has not moved then.
  return count > 0;
}

// A whole text of 1 .. max_digits digits.
bool WholeNumber(std::string_view text, int max_digits, int& value) {
  size_t pos = 0;
  // Needs at least one digit and the whole text consumed, so "123" with a maximum of 2 fails.
  return ReadNumber(text, pos, max_digits, value) && pos == text.size();
}

// Hours 0 and 12 both show as 12; 13 gives 1 and 23 gives 11.
int TwelveHourClock(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }

// Applies an AM/PM marker (1 AM, 2 PM) to an hour of the 12-hour clock.
bool ApplyMeridian(int meridian, int& hour) {
  // Without a marker the hour is taken as 24-hour and left unchanged.
  if (meridian == 0) return true;
  // With a marker only 1..12 are accepted; 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
  if (hour < 1 || hour > 12) return false;
  if (meridian == 1 && hour == 12) hour = 0;
  if (meridian == 2 && hour != 12) hour += 12;
  return true;
}

// --- format texts --------------------------------------------------------------------------------

enum class Tok : uint8_t {
  kLiteral,
  kDateSeparator,
  kTimeSeparator,
  kDay,
  kDayName,
  kMonth,
  kMonthName,
  kYear,
  kHour,
  kMinute,
  kSecond,
  kMillisecond,
  kMarker,
  kEra
};

struct Token {
  Tok kind = Tok::kLiteral;
  int width = 0;          // digits (names: 3 short, 4 long)
  std::string_view text;  // literal text; for a marker its text in the format
};

// Splits a format text into tokens, one at a time (no allocation).
class FormatScanner {
 public:
  // Holds only a view, so the format text must outlive the scanner and the views its tokens carry.
  explicit FormatScanner(std::string_view format) : format_(format) {}

  bool Next(Token& token) {
    if (pos_ >= format_.size()) return false;
    const char c = format_[pos_];
    token = Token{};
    // Quoted text is one literal up to the matching quote, quotes excluded; an unclosed quote runs
    // to the end of the format.
    if (c == '\'' || c == '"') {
      size_t end = format_.find(c, pos_ + 1);
      if (end == std::string_view::npos) end = format_.size();
      token.text = format_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end < format_.size() ? end + 1 : end;
      return true;
    }
    // Runs group repeats of one letter regardless of case, so "dD" is a run of 2.
    const size_t run = RunLength(pos_);
    switch (UpperAscii(c)) {
      case 'D':
        // One or two D's give the day number, three the short day name, and four or more the long
        // one.
        token.kind = run <= 2 ? Tok::kDay : Tok::kDayName;
        token.width = run <= 2 ? int(run) : run == 3 ? 3 : 4;
        break;
      case 'M':
        // One or two M's are a minute when the last field was an hour or a second field comes
        // next, and otherwise a month: minutes in "hh:mm" and "mm:ss", a month in "dd/mm/yyyy".
        if (run <= 2) {
          token.kind = after_hour_ || SecondFollows(pos_ + run) ? Tok::kMinute : Tok::kMonth;
          token.width = int(run);
        } else {
          token.kind = Tok::kMonthName;
          token.width = run == 3 ? 3 : 4;
        }
        break;
      case 'Y':
        token.kind = Tok::kYear;
        // One or two Y's give a two-digit year; any longer run gives four digits.
        token.width = run <= 2 ? 2 : 4;
        break;
      case 'H':
        token.kind = Tok::kHour;
        token.width = run == 1 ? 1 : 2;
        break;
      case 'N':
        token.kind = Tok::kMinute;
        token.width = run == 1 ? 1 : 2;
        break;
      case 'S':
        token.kind = Tok::kSecond;
        token.width = run == 1 ? 1 : 2;
        break;
      case 'Z':
        token.kind = Tok::kMillisecond;
        // Z or ZZ is a millisecond of at least one digit, while three or more pad it to three.
        token.width = run >= 3 ? 3 : 1;
        break;
      case 'G':
        // The era run is consumed, but formatting writes nothing for it and parsing reads nothing.
        token.kind = Tok::kEra;
        break;
      case 'A':
        // Matched without regard to case; an A that begins none of the three markers becomes a
        // one-character literal.
        for (std::string_view marker : {"ampm", "am/pm", "a/p"}) {
          if (StartsWithNoCase(format_.substr(pos_), marker)) {
            token.kind = Tok::kMarker;
            token.text = format_.substr(pos_, marker.size());
            pos_ += marker.size();
            return true;
          }
        }
        return Literal(token);
      // The separators stand for the settings' separators, not for themselves.
      case '/':
        token.kind = Tok::kDateSeparator;
        ++pos_;
        return true;
      case ':':
        token.kind = Tok::kTimeSeparator;
        ++pos_;
        return true;
      default:
        return Literal(token);
    }
    pos_ += run;
    // Separators, literals and quoted text return before this point, so an hour stays the last
    // field across them, as in "hh:mm".
    after_hour_ = token.kind == Tok::kHour;
    return true;
  }

 private:
  // One character only, so a run of unknown letters gives one literal per character.
  bool Literal(Token& token) {
    token.kind = Tok::kLiteral;
    token.text = format_.substr(pos_, 1);
    ++pos_;
    return true;
  }

  size_t RunLength(size_t from) const {
    const char c = UpperAscii(format_[from]);
    size_t end = from + 1;
    while (end < format_.size() && UpperAscii(format_[end]) == c) ++end;
    return end - from;
  }

  // Whether the next field letter after `from` (quoted text skipped) is a second.
  bool SecondFollows(size_t from) const {
    // The first field letter after the run decides; quoted sections are skipped whole, and an
    // unclosed quote ends the search with false.
    for (size_t i = from; i < format_.size(); ++i) {
      const char c = format_[i];
      if (c == '\'' || c == '"') {
        size_t end = format_.find(c, i + 1);
        if (end == std::string_view::npos) return false;
        i = end;
        continue;
      }
      switch (UpperAscii(c)) {
        case 'S':
          return true;
        case 'D':
        case 'M':
        case 'Y':
        case 'H':
        case 'N':
        case 'Z':
          return false;
        default:
          break;
      }
    }
    return false;
  }

  std::string_view format_;
  size_t pos_ = 0;
  bool after_hour_ = false;  // the last field was an hour
};

bool HasMarker(std::string_view format) {
  FormatScanner scanner(format);
  Token token;
  while (scanner.Next(token))
    if (token.kind == Tok::kMarker) return true;
  return false;
}

// Among the markers the scanner yields, only "ampm" has four characters; it takes its texts from
// the settings, and the others take theirs from the format itself.
bool IsSettingsMarker(std::string_view marker) { return marker.size() == 4; }  // "ampm"

// The two halves of a letter marker ("AM/PM", "a/p") as written in the format.
std::string_view MarkerHalf(std::string_view marker, bool pm) {
  // Called only for the letter markers, each of which holds a slash: "AM/PM" gives "AM" and "PM",
  // and "a/p" gives "a" and "p".
  size_t slash = marker.find('/');
  return pm ? marker.substr(slash + 1) : marker.substr(0, slash);
}

void AppendFormatted(std::string_view format, const DateTimeParts& parts, int day_of_week,
                     const TFormatSettings& settings, std::string& out) {
  // Found first because an hour token may come before the marker, as in "h:nn ampm"; any marker
  // switches every hour in the format to the 12-hour clock.
  const bool twelve_hour = HasMarker(format);
  FormatScanner scanner(format);
  Token t;
  while (scanner.Next(t)) {
    switch (t.kind) {
      case Tok::kLiteral:
        out += t.text;
        break;
      case Tok::kDateSeparator:
        out.push_back(settings.date_separator);
        break;
      case Tok::kTimeSeparator:
        out.push_back(settings.time_separator);
        break;
      case Tok::kDay:
        AppendNumber(out, parts.day, t.width);
        break;
      case Tok::kDayName:
        // day_of_week is taken as 1..7, as ParsedFields records it, and indexes the name arrays
        // after subtracting one.
        out += t.width == 3 ? settings.short_day_names[day_of_week - 1]
                            : settings.long_day_names[day_of_week - 1];
        break;
      case Tok::kMonth:
        AppendNumber(out, parts.month, t.width);
        break;
      case Tok::kMonthName:
        out += t.width == 3 ? settings.short_month_names[parts.month - 1]
                            : settings.long_month_names[parts.month - 1];
        break;
      case Tok::kYear:
        // A two-digit year writes the year mod 100: 2024 gives "24" and 2005 gives "05".
        AppendNumber(out, t.width == 2 ? parts.year % 100 : parts.year, t.width);
        break;
      case Tok::kHour:
        AppendNumber(out, twelve_hour ? TwelveHourClock(parts.hour) : parts.hour, t.width);
        break;
      case Tok::kMinute:
        AppendNumber(out, parts.minute, t.width);
        break;
      case Tok::kSecond:
        AppendNumber(out, parts.second, t.width);
        break;
      case Tok::kMillisecond:
        AppendNumber(out, parts.millisecond, t.width);
        break;
      case Tok::kMarker: {
        // Noon and later count as PM.
        const bool pm = parts.hour >= 12;
        if (IsSettingsMarker(t.text))
          out += pm ? settings.time_pm_string : settings.time_am_string;
        else
          out += MarkerHalf(t.text, pm);
        break;
      }
      case Tok::kEra:
        // The era produces no text.
        break;
    }
  }
}

// What a parse has read so far; -1 for a field not read.
struct ParsedFields {
  int year = -1, month = -1, day = -1;
  int hour = -1, minute = -1, second = -1, millisecond = -1;
  int day_of_week = 0;  // 1 = Sunday .. 7, when a day name was read
  int meridian = 0;     // 1 AM, 2 PM
};

// One literal character: a blank matches any run of blanks (also none), anything else itself
// without regard to ASCII case.
bool MatchChar(std::string_view text, size_t& pos, char c) {
  // Blanks in the format are lenient: "d mmm" matches "5 Jan", "5   Jan" and "5Jan" alike.
  if (IsBlank(c)) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    return true;
  }
  if (pos < text.size() && UpperAscii(text[pos]) == UpperAscii(c)) {
    ++pos;
    return true;
  }
  return false;
}

// The longest of the names (long and short lists alike) that the text continues with; its
// index, or -1.
template <size_t N>
int MatchName(std::string_view text, size_t& pos, const std::array<std::string, N>& long_names,
              const std::array<std::string, N>& short_names) {
  // Both lists are searched and the longest match wins, so with the short name "Jun" and the long
  // name "June" the text "June 5" takes "June".
  int best = -1;
  size_t best_length = 0;
  for (const auto* names : {&long_names, &short_names}) {
    for (size_t i = 0; i < N; ++i) {
      const std::string& name = (*names)[i];
      // An empty name never matches, because its size must exceed best_length, which starts at 0.
      if (name.size() > best_length && StartsWithNoCase(text.substr(pos), name)) {
        best = int(i);
        best_length = name.size();
      }
    }
  }
  // With no match best_length is 0, so pos stays put.
  pos += best_length;
  return best;
}

// The marker the text continues with (1 AM, 2 PM), or 0 when there is none.
int MatchMarker(std::string_view text, size_t& pos, std::string_view marker,
                const TFormatSettings& settings) {
  std::string_view am = IsSettingsMarker(marker) ? std::string_view(settings.time_am_string)
                                                 : MarkerHalf(marker, false);
  std::string_view pm = IsSettingsMarker(marker) ? std::string_view(settings.time_pm_string)
                                                 : MarkerHalf(marker, true);
  std::string_view rest = text.substr(pos);
  // An empty half never matches.
  const bool is_am = !am.empty() && StartsWithNoCase(rest, am);
  const bool is_pm = !pm.empty() && StartsWithNoCase(rest, pm);
  // When both halves match, the longer one is taken, with AM winning a tie, so a marker whose text
  // begins with the other marker is still read whole.
  if (is_am && (!is_pm || am.size() >= pm.size())) {
    pos += am.size();
    return 1;
  }
  if (is_pm) {
    pos += pm.size();
    return 2;
  }
  return 0;
}

bool ParseWithFormat(std::string_view text, size_t& pos, std::string_view format,
                     const TFormatSettings& settings, ParsedFields& f) {
  FormatScanner scanner(format);
  Token t;
  while (scanner.Next(t)) {
    int value = 0;
    switch (t.kind) {
      case Tok::kLiteral:
        for (char c : t.text)
          if (!MatchChar(text, pos, c)) return false;
        break;
      case Tok::kDateSeparator:
        if (!MatchChar(text, pos, settings.date_separator)) return false;
        break;
      case Tok::kTimeSeparator:
        if (!MatchChar(text, pos, settings.time_separator)) return false;
        break;
      case Tok::kDay:
        // Day, month, hour, minute and second each read one or two digits whatever the format
        // width, so "d/m" also accepts "05/11".
        if (!ReadNumber(text, pos, 2, f.day)) return false;
        break;
      case Tok::kDayName: {
        int index = MatchName(text, pos, settings.long_day_names, settings.short_day_names);
        if (index < 0) return false;
        f.day_of_week = index + 1;
        break;
      }
      case Tok::kMonth:
        if (!ReadNumber(text, pos, 2, f.month)) return false;
        break;
      case Tok::kMonthName: {
        int index = MatchName(text, pos, settings.long_month_names, settings.short_month_names);
        if (index < 0) return false;
        f.month = index + 1;
        break;
      }
      case Tok::kYear:
        if (!ReadNumber(text, pos, t.width, value)) return false;
        // A width of 4 reads one to four digits and takes the year as read; a two-digit year below
        // 50 falls in the 2000s and any other in the 1900s, so 49 gives 2049 and 50 gives 1950.
        f.year = t.width == 4 ? value : value < 50 ? 2000 + value : 1900 + value;
        break;
      case Tok::kHour:
        if (!ReadNumber(text, pos, 2, f.hour)) return false;
        break;
      case Tok::kMinute:
        if (!ReadNumber(text, pos, 2, f.minute)) return false;
        break;
      case Tok::kSecond:
        if (!ReadNumber(text, pos, 2, f.second)) return false;
        break;
      case Tok::kMillisecond:
        if (!ReadNumber(text, pos, 3, f.millisecond)) return false;
        break;
      case Tok::kMarker:
        // A missing marker is not an error: meridian stays 0 and the hour is read as 24-hour.
        if (int meridian = MatchMarker(text, pos, t.text, settings)) f.meridian = meridian;
        break;
      case Tok::kEra:
        break;
    }
  }
  return true;
}

bool ComposeParsed(ParsedFields f, double& date_time) {
  // A day name alone counts as a date, which then fails below for lack of year, month and day.
  const bool has_date = f.year >= 0 || f.month >= 0 || f.day >= 0 || f.day_of_week != 0;
  const bool has_time = f.hour >= 0 || f.minute >= 0 || f.second >= 0 || f.millisecond >= 0;
  if (!has_date && !has_time) return false;
  DateTimeParts parts;  // 1899-12-30 00:00: date-time 0
  if (has_date) {
    // A date needs all three of year, month and day; a partial date fails rather than taking
    // defaults.
    if (f.year < 0 || f.month < 0 || f.day < 0) return false;
    parts.year = f.year;
    parts.month = f.month;
    parts.day = f.day;
  }
  if (has_time) {
    // Unread time fields default to zero, but the meridian is checked after that default, so a
    // marker without an hour field fails because hour 0 lies outside 1..12.
    parts.hour = f.hour < 0 ? 0 : f.hour;
    if (!ApplyMeridian(f.meridian, parts.hour)) return false;
    parts.minute = f.minute < 0 ? 0 : f.minute;
    parts.second = f.second < 0 ? 0 : f.second;
    parts.millisecond = f.millisecond < 0 ? 0 : f.millisecond;
  }
  double result = 0;
  if (!platform::TryEncodeDateTime(parts, result)) return false;
  // A day name that was read must agree with the day of the week of the encoded date.
  if (f.day_of_week != 0 && platform::DayOfWeek(result) != f.day_of_week) return false;
  // date_time is written only on success.
  date_time = result;
  return true;
}

// The trimmed text, or false when it is too long to be a value.
bool PrepareText(std::string_view& text) {
  // The length is checked before trimming, so blanks count toward the limit; the stack buffers in
  // TextToTime and TextToFloat rely on this bound.
  if (text.size() > kMaxParsedTextLength) return false;
  text = TrimBlanks(text);
  return true;
}

}  // namespace

const TFormatSettings& AnsiFormatSettings() {
  return platform::Locale::Get(platform::kAnsiLocaleId)->FormatSettings();
}

// --- the engine's fixed text forms -------------------------------------------------------------

std::string DateToText(double date_time) {
  DateTimeParts parts;
  std::string out;
  // An undecodable value gives an empty string, which TimestampToText takes as failure.
  if (!platform::DecodeDateTime(date_time, parts)) return out;
  AppendNumber(out, parts.year, 4);
  out.push_back('-');
  AppendNumber(out, parts.month, 2);
  out.push_back('-');
  AppendNumber(out, parts.day, 2);
  return out;
}

std::string TimeToText(double date_time, bool twenty_four_hour) {
  DateTimeParts parts;
  std::string out;
  if (!platform::DecodeDateTime(date_time, parts)) return out;
  // Hours and minutes always show, seconds only when seconds or milliseconds are non-zero, and
  // milliseconds only when non-zero: 13:05:00.000 gives "13:05", and 13:05:00.250 gives
  // "13:05:00.250" or, on the 12-hour clock, "01:05:00.250 PM".
  AppendNumber(out, twenty_four_hour ? parts.hour : TwelveHourClock(parts.hour), 2);
  out.push_back(':');
  AppendNumber(out, parts.minute, 2);
  if (parts.second != 0 || parts.millisecond != 0) {
    out.push_back(':');
    AppendNumber(out, parts.second, 2);
  }
  if (parts.millisecond != 0) {
    out.push_back('.');
    AppendNumber(out, parts.millisecond, 3);
  }
  if (!twenty_four_hour) out += parts.hour < 12 ? " AM" : " PM";
  return out;
}

std::string TimestampToText(double date_time, bool twenty_four_hour) {
  std::string date = DateToText(date_time);
  if (date.empty()) return date;
  return date + ' ' + TimeToText(date_time, twenty_four_hour);
}

bool TextToDate(std::string_view text, double& date_time) {
  if (!PrepareText(text)) return false;
  // Split at the first two hyphens: a leading minus leaves the year empty and fails, and a third
  // hyphen falls into the day part and fails.
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  int year = 0, month = 0, day = 0;
  if (!WholeNumber(text.substr(0, first), 4, year) ||
      !WholeNumber(text.substr(first + 1, second - first - 1), 2, month) ||
      !WholeNumber(text.substr(second + 1), 2, day))
    return false;
  return platform::TryEncodeDate(year, month, day, date_time);
}

bool TextToTime(std::string_view text, double& date_time) {
  if (!PrepareText(text)) return false;
  // Take the marker out wherever it stands.
  char buffer[kMaxParsedTextLength];
  size_t length = 0;
  int meridian = 0;
  // The marker is any "AM" or "PM" pair, in any case and at any place, taken out before the
  // numbers are read: "1:30 pm" leaves "1:30 " with PM, and a second marker fails.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = UpperAscii(text[i]);
    if ((c == 'A' || c == 'P') && i + 1 < text.size() && UpperAscii(text[i + 1]) == 'M') {
      if (meridian != 0) return false;
      meridian = c == 'A' ? 1 : 2;
      ++i;
      continue;
    }
    buffer[length++] = text[i];
  }
  std::string_view t = TrimBlanks(std::string_view(buffer, length));
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  size_t pos = 0;
  // A single digit is enough for each field, so "9:5" reads as 09:05; after the minutes only ":SS"
  // with an optional ".ZZZ" may follow.
  if (!ReadNumber(t, pos, 2, hour) || !MatchChar(t, pos, ':') || !ReadNumber(t, pos, 2, minute))
    return false;
  if (pos < t.size()) {
    if (t[pos] != ':') return false;
    ++pos;
    if (!ReadNumber(t, pos, 2, second)) return false;
    if (pos < t.size()) {
      if (t[pos] != '.') return false;
      ++pos;
      if (!ReadNumber(t, pos, 3, millisecond)) return false;
    }
  }
  // pos must reach the end; a marker applies the 12-hour rules, so "13:00 PM" fails.
  if (pos != t.size() || !ApplyMeridian(meridian, hour)) return false;
  return platform::TryEncodeTime(hour, minute, second, millisecond, date_time);
}

bool TextToTimestamp(std::string_view text, double& date_time) {
  if (!PrepareText(text)) return false;
  // Only the first blank splits the date from the time; with no blank, a colon means a time alone
  // and anything else a date alone.
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    return text.find(':') != std::string_view::npos ? TextToTime(text, date_time)
                                                    : TextToDate(text, date_time);
  }
  double date = 0, time = 0;
  if (!TextToDate(text.substr(0, blank), date) || !TextToTime(text.substr(blank + 1), time))
    return false;
  // For negative days the time fraction counts away from zero, so it is subtracted: day -1 at
  // 06:00 becomes -1.25.
  date_time = date < 0 ? date - time : date + time;
  return true;
}

std::string_view BooleanToText(bool value) { return value ? "TRUE" : "FALSE"; }

bool TextToBoolean(std::string_view text, bool& value) {
  if (!PrepareText(text)) return false;
  // With the length checked, the prefix test means the whole text is TRUE or FALSE in any case.
  if (text.size() == 4 && StartsWithNoCase(text, "TRUE")) {
    value = true;
    return true;
  }
  if (text.size() == 5 && StartsWithNoCase(text, "FALSE")) {
    value = false;
    return true;
  }
  return false;
}

// --- format texts --------------------------------------------------------------------------------

bool FormatDateTime(std::string_view format, double date_time, const TFormatSettings& settings,
                    std::string& out) {
  DateTimeParts parts;
  if (!platform::DecodeDateTime(date_time, parts)) return false;
  out.clear();
  AppendFormatted(format, parts, platform::DayOfWeek(date_time), settings, out);
  return true;
}

bool FormatTimestamp(std::string_view date_format, std::string_view time_format, double date_time,
                     const TFormatSettings& settings, std::string& out) {
  DateTimeParts parts;
  if (!platform::DecodeDateTime(date_time, parts)) return false;
  const int day_of_week = platform::DayOfWeek(date_time);
  out.clear();
  AppendFormatted(date_format, parts, day_of_week, settings, out);
  // The two parts are joined by one blank, which ParseTimestamp skips again.
  out.push_back(' ');
  AppendFormatted(time_format, parts, day_of_week, settings, out);
  return true;
}

bool ParseDateTime(std::string_view text, std::string_view format, const TFormatSettings& settings,
                   double& date_time) {
  if (!PrepareText(text)) return false;
  ParsedFields fields;
  size_t pos = 0;
  // Any text left unread fails the parse.
  if (!ParseWithFormat(text, pos, format, settings, fields) || pos != text.size()) return false;
  return ComposeParsed(fields, date_time);
}

bool ParseTimestamp(std::string_view text, std::string_view date_format,
                    std::string_view time_format, const TFormatSettings& settings,
                    double& date_time) {
  if (!PrepareText(text)) return false;
  ParsedFields fields;
  size_t pos = 0;
  if (!ParseWithFormat(text, pos, date_format, settings, fields)) return false;
  // The time is optional: a text that ends after the date gives a date alone; otherwise any blanks
  // are skipped before the time format.
  if (pos < text.size()) {
    MatchChar(text, pos, ' ');
    if (!ParseWithFormat(text, pos, time_format, settings, fields)) return false;
  }
  if (pos != text.size()) return false;
  return ComposeParsed(fields, date_time);
}

// --- stored encodings of dates and times ---------------------------------------------------------

namespace {
// The day number of 9999-12-31.
constexpr int64_t kLastDateValue =
    static_cast<int64_t>(platform::kMaxDateTime) + platform::kDateDelta;
}  // namespace

// A value that cannot be split is stored as 0, which DateValueToDateTime refuses as below 1.
int32_t DateTimeToDateValue(double date_time) {
  int64_t days = 0, time_ms = 0;
  if (!platform::SplitDateTime(date_time, days, time_ms)) return 0;
  // kDateDelta shifts the date-time day count to the stored day number, in which 1 is the first
  // valid day.
  return static_cast<int32_t>(days + platform::kDateDelta);
}

int32_t DateTimeToTimeValue(double date_time) {
  int64_t days = 0, time_ms = 0;
  if (!platform::SplitDateTime(date_time, days, time_ms)) return 0;
  return static_cast<int32_t>(time_ms);
}

double DateTimeToTimestampValue(double date_time) {
  int64_t days = 0, time_ms = 0;
  if (!platform::SplitDateTime(date_time, days, time_ms)) return 0;
  // Milliseconds from the stored day numbers' origin: the day number times the milliseconds per
  // day, plus the time of day.
  return static_cast<double>((days + platform::kDateDelta) * platform::kMSecsPerDay + time_ms);
}

bool DateValueToDateTime(int32_t date_value, double& date_time) {
  // Day numbers from 1 up to the one for 9999-12-31.
  if (date_value < 1 || date_value > kLastDateValue) return false;
  date_time = static_cast<double>(date_value - platform::kDateDelta);
  return true;
}

bool TimeValueToDateTime(int32_t time_value, double& date_time) {
  // A whole day of milliseconds is excluded; 43,200,000 ms, which is noon, gives 0.5.
  if (time_value < 0 || time_value >= platform::kMSecsPerDay) return false;
  date_time = static_cast<double>(time_value) / platform::kMSecsPerDay;
  return true;
}

bool TimestampValueToDateTime(double timestamp_value, double& date_time) {
  // The upper bound is the start of the day after the last valid one.
  if (!std::isfinite(timestamp_value) || timestamp_value < 0 ||
      timestamp_value >= static_cast<double>((kLastDateValue + 1) * platform::kMSecsPerDay))
    return false;
  // Rounded to a whole millisecond before splitting, so fractions of a millisecond never reach the
  // time part.
  const int64_t ms = std::llround(timestamp_value);
  const int64_t days = ms / platform::kMSecsPerDay;
  // Values inside day 0 pass the first check but fail here.
  if (days < 1 || days > kLastDateValue) return false;
  date_time = platform::ComposeDateTime(days - platform::kDateDelta, ms % platform::kMSecsPerDay);
  return true;
}

// --- numbers -------------------------------------------------------------------------------------

std::string FloatToText(double value, char decimal_separator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  char buffer[32];
  // to_chars with no format gives the shortest text that reads back as the same double, and a
  // failure gives an empty text; only the '.' is replaced, so an exponent such as "1e+30" stays as
  // it is.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, error == std::errc() ? end : buffer);
  for (char& c : out)
    if (c == '.') c = decimal_separator;
  return out;
}

bool TextToFloat(std::string_view text, double& value, char decimal_separator) {
  if (!PrepareText(text) || text.empty()) return false;
  // A separator that could be read as part of the number itself is refused, since the text would
  // be ambiguous.
  if (IsDigit(decimal_separator) || decimal_separator == '+' || decimal_separator == '-' ||
      UpperAscii(decimal_separator) == 'E')
    return false;
  // Check the shape and copy with "." as the separator (from_chars takes no "+").
  char buffer[kMaxParsedTextLength];
  size_t length = 0, i = 0;
  // A leading '+' is dropped because from_chars rejects it, while '-' is copied.
  if (text[i] == '+' || text[i] == '-') {
    if (text[i] == '-') buffer[length++] = '-';
    ++i;
  }
  size_t digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) buffer[length++] = text[i];
  if (i < text.size() && text[i] == decimal_separator) {
    buffer[length++] = '.';
    for (++i; i < text.size() && IsDigit(text[i]); ++i, ++digits) buffer[length++] = text[i];
  }
  // At least one digit is needed across the integer and fraction parts: ".5" and "5." pass, and
  // "." fails.
  if (digits == 0) return false;
  if (i < text.size() && UpperAscii(text[i]) == 'E') {
    buffer[length++] = 'e';
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) buffer[length++] = text[i++];
    size_t exponent_digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++exponent_digits) buffer[length++] = text[i];
    if (exponent_digits == 0) return false;
  }
  if (i != text.size()) return false;
  double result = 0;
  auto [end, error] = std::from_chars(buffer, buffer + length, result);
  // An out-of-range result such as "1e999" fails, either through the error code or through the
  // finite check.
  if (error != std::errc() || end != buffer + length || !std::isfinite(result)) return false;
  value = result;
  return true;
}

bool TextToInteger(std::string_view text, int64_t min, int64_t max, int64_t& value) {
  if (!PrepareText(text) || text.empty()) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  constexpr uint64_t kLimit = uint64_t(1) << 63;  // the magnitude of INT64_MIN
  uint64_t magnitude = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    magnitude = magnitude * 10 + uint64_t(c - '0');
    if (magnitude > kLimit) return false;
  }
  // "9223372036854775808" passes only with a minus sign, which gives INT64_MIN.
  if (!negative && magnitude == kLimit) return false;
  const int64_t result =
      negative ? static_cast<int64_t>(uint64_t(0) - magnitude) : static_cast<int64_t>(magnitude);
  // min and max bound the result, so one routine serves every integer width.
  if (result < min || result > max) return false;
  value = result;
  return true;
}

std::string CurrencyToText(int64_t currency, char decimal_separator) {
  const bool negative = currency < 0;
  const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(currency) : uint64_t(currency);
  // The fraction is written with its trailing zeros cut: 12345000 gives "1234.5", 10000 gives "1"
  // and -5 gives "-0.0005".
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    int places = 4;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --places;
    }
    out.push_back(decimal_separator);
    AppendNumber(out, int(fraction), places);
  }
  return out;
}

bool TextToCurrency(std::string_view text, int64_t& currency, char decimal_separator) {
  if (!PrepareText(text) || text.empty() || IsDigit(decimal_separator)) return false;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  uint64_t whole = 0;
  size_t digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    whole = whole * 10 + uint64_t(text[i] - '0');
    if (whole > 1000000000000000ULL) return false;  // far beyond the currency range
  }
  uint64_t fraction = 0;  // four places
  int places = 0;
  bool round_up = false;
  if (i < text.size() && text[i] == decimal_separator) {
    for (++i; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
      // Four fraction digits are kept, the fifth decides the rounding, and any further digits are
      // checked as digits but ignored: "1.23456" gives 12346 and "1.23449" gives 12345.
      if (places < 4) {
        fraction = fraction * 10 + uint64_t(text[i] - '0');
        ++places;
      } else if (places == 4) {
        round_up = text[i] >= '5';
        ++places;
      }
    }
  }
  // A digit is needed before or after the separator, and nothing may follow.
  if (digits == 0 || i != text.size()) return false;
  // Scales a short fraction to four places, so ".5" becomes 5000.
  for (; places < 4; ++places) fraction *= 10;
  // The rounding step is added to the magnitude, so a negative value rounds away from zero.
  const uint64_t magnitude = whole * 10000 + fraction + (round_up ? 1 : 0);
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  // The limit is one higher for negatives, so INT64_MIN can be reached.
  if (magnitude > (negative ? kLimit : kLimit - 1)) return false;
  currency =
      negative ? static_cast<int64_t>(uint64_t(0) - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

std::string BcdToText(const uint8_t* bcd, char decimal_separator) {
  // Goes through the currency integer, so only four decimal places survive and large BCD values
  // are held at the 64-bit limits.
  return CurrencyToText(BcdToCurrency(bcd), decimal_separator);
}

bool TextToBcd(std::string_view text, uint8_t scale, uint8_t* bcd, char decimal_separator) {
  int64_t currency = 0;
  if (!TextToCurrency(text, currency, decimal_separator)) return false;
  // Rounded at the fourth place when read, then rounded again to the field's scale when that scale
  // is below 4.
  CurrencyToBcd(currency, scale, bcd);
  return true;
}

// --- messages --------------------------------------------------------------------------------

std::string NotValidMessage(TValueTextKind kind, std::string_view text) {
  // The initial value only covers a kind that none of the cases handles.
  std::string_view what = "date";
  switch (kind) {
    case TValueTextKind::Date:
      what = "date";
      break;
    case TValueTextKind::Time:
      what = "time";
      break;
    case TValueTextKind::Timestamp:
      what = "date and time";
      break;
    case TValueTextKind::Boolean:
      what = "boolean";
      break;
  }
  std::string message = "'";
  message += text;
  message += "' is not a valid ";
  message += what;
  return message;
}

}  // namespace varsek
