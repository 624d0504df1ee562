// The functions of the expression language: evaluation of every function node (kind 8).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/util/engine_error.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_value.h"
#include "engine/storage/field_types.h"
#include "engine/util/date_time_text.h"
#include "platform/date_time.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// 2^63 as a double: a rounded value at or above it, or below its negation, has no int64_t form, so
// the CEILING, FLOOR and millisecond splitting code refuses it before the conversion.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr std::string_view kIllegalTableFunctionMessage =
    "Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions";

// A NULL condition is false, like a zero. This is the test IF and the WHEN conditions of CASE use.
bool Truth(const TExpToken& node) { return !node.IsNull && IntegerOf(node) != 0; }

// No overflow check: the only caller passes an exponent from 0 to kCurrencyScale + 14.
int64_t PowerOfTen(int exponent) {
  int64_t result = 1;
  for (int i = 0; i < exponent; ++i) result *= 10;
  return result;
}

// The Monday-first day of the week (1 Monday .. 7 Sunday) of a date-time.
int IsoDayOfWeek(double date_time) {
  const int day = platform::DayOfWeek(date_time);  // 1 Sunday .. 7 Saturday
  // Maps Sunday 1 to 7 and Monday 2 to 1, so (2 + 5) % 7 + 1 = 1 and Saturday (7 + 5) % 7 + 1 = 6.
  // A 0 from DayOfWeek passes through as 0.
  return day == 0 ? 0 : (day + 5) % 7 + 1;
}

// Day of the year, 1 on January 1.
int DayOfYear(double date_time, int year) {
  double january_first = 0;
  // An unencodable year yields day 0 rather than an error.
  if (!platform::TryEncodeDate(year, 1, 1, january_first)) return 0;
  // Only the date part counts: floor drops the time of day, so 23:59 on January 1 is still day 1.
  return int(std::floor(date_time) - january_first) + 1;
}

// ISO 8601 week number: the week belongs to the year of its Thursday, and week 1 is the week
// holding January 4. (0001-01-01 is a Monday and 9999-12-31 a Friday, so every Thursday that
// counts lies within the valid dates.)
int IsoWeek(double date_time) {
  // Moves to the Thursday of the same Monday-first week: a Monday (1) gets +3 and a Sunday (7)
  // gets -3. The Thursday may fall in the year before or after.
  const double thursday = std::floor(date_time) + (4 - IsoDayOfWeek(date_time));
  platform::DateTimeParts parts;
  if (!platform::DecodeDateTime(thursday, parts)) return 0;
  // Counts weeks from the Thursday's day of the year: Thursday January 1 or January 4 gives
  // (1-1)/7+1 or (4-1)/7+1 = 1, and Thursday January 8 gives (8-1)/7+1 = 2.
  return (DayOfYear(thursday, parts.year) - 1) / 7 + 1;
}

}  // namespace

// Evaluates one function node by routing on its OperatorCode to a family evaluator. Each family
// evaluates its own arguments, some only as needed.
void TExpressionEvaluator::EvaluateFunction(TExpToken& node) {
  switch (node.OperatorCode) {
    case kFnSum:
    case kFnRunSum:
    case kFnCount:
    case kFnMin:
    case kFnMax:
    case kFnAvg:
    case kFnStdDev:
      // Aggregates are not computed from the arguments here. The row source supplies the finished
      // value, and without a source, or when it has none for this node, the node is reported as an
      // illegal column.
      if (source_ == nullptr || !source_->FetchAggregate(node)) RaiseIllegalColumn(node);
      return;
    case kFnUpper:
    case kFnLower:
    case kFnSubstring:
    case kFnReplace:
    case kFnPosition:
    case kFnOccurs:
    case kFnTrimLeading:
    case kFnTrimTrailing:
    case kFnTrimBoth:
    case kFnLength:
    case kFnLeft:
    case kFnRight:
    case kFnRepeat:
    case kFnConcat:
      EvaluateStringFunction(node);
      return;
    case kFnCast:
      EvaluateCast(node);
      return;
    case kFnExtractYear:
    case kFnExtractMonth:
    case kFnExtractWeek:
    case kFnExtractDay:
    case kFnExtractDayOfWeek:
    case kFnExtractDayOfYear:
    case kFnExtractHour:
    case kFnExtractMinute:
    case kFnExtractSecond:
    case kFnExtractMSecond:
    case kFnYearsFromMSecs:
    case kFnDaysFromMSecs:
    case kFnHoursFromMSecs:
    case kFnMinsFromMSecs:
    case kFnSecsFromMSecs:
    case kFnMSecsFromMSecs:
    case kFnCurrentDate:
    case kFnCurrentTime:
    case kFnCurrentTimestamp:
      EvaluateDateFunction(node);
      return;
    case kFnIf:
    case kFnIfNull:
    case kFnCoalesce:
    case kFnNullIf:
    case kFnCase:
      EvaluateChoice(node);
      return;
    case kFnTextSearch:
    case kFnTextOccurs:
      EvaluateTextSearch(node);
      return;
    case kFnLastAutoInc:
    case kFnIdentCurrent: {
      int32_t value = 0;
      // The value comes from the row source, and an evaluation without one, or a failed lookup, is
      // reported with the LASTAUTOINC/IDENT_CURRENT message.
      if (source_ == nullptr || !source_->LastAutoInc(node, value)) {
        RaiseEvaluationError(node, kIllegalTableFunctionMessage);
      }
      StoreInteger(node, value);
      return;
    }
    case kFnCustom:
      EvaluateCustomFunction(node);
      return;
    case kFnCurrentGuid:
      StoreText(node, NewGuidText());
      return;
    default:
      // Every code not listed above goes here, including MOD, ABS, ROUND, PI and RAND. A code that
      // EvaluateNumericFunction does not handle is refused there as malformed once its arguments
      // are non-NULL.
      EvaluateNumericFunction(node);
      return;
  }
}

// --- strings
// -------------------------------------------------------------------------------------------

void TExpressionEvaluator::EvaluateStringFunction(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  const uint8_t code = node.OperatorCode;
  // The fewest arguments each function reads by index: one for UPPER, LOWER and LENGTH, three for
  // REPLACE, and two for the rest. SUBSTRING's length is optional beyond that.
  const size_t needed = code == kFnUpper || code == kFnLower || code == kFnLength ? 1
                        : code == kFnReplace                                      ? 3
                                                                                  : 2;
  if (args.size() < needed) RaiseMalformed(node);
  // Every argument is evaluated up front, before any NULL check, including SUBSTRING's optional
  // length.
  for (std::unique_ptr<TExpToken>& argument : args) {
    if (!argument) RaiseMalformed(node);
    Evaluate(*argument);
  }
  // Reads an integer count, reporting false for NULL so that callers can make the result NULL.
  const auto count_of = [&](const TExpToken& argument, int64_t& count) {
    if (argument.IsNull) return false;
    count = IntegerOf(argument);
    return true;
  };

  switch (code) {
    case kFnUpper:
    case kFnLower: {
      const std::string_view text = TextOf(*args[0]);
      StoreText(node, text);
      // The case change is done in place on the node's own copy, with the evaluator's locale. It
      // is skipped when the store left the node NULL.
      if (!node.IsNull) {
        char* characters = reinterpret_cast<char*>(node.Value());
        if (code == kFnUpper) {
          locale_->ToUpper(characters, text.size());
        } else {
          locale_->ToLower(characters, text.size());
        }
      }
      return;
    }
    case kFnSubstring: {
      const std::string_view text = TextOf(*args[0]);
      int64_t start = 0, length = 0;
      // A NULL start, or a NULL length when one is given, makes the result NULL.
      if (!count_of(*args[1], start) || (args.size() > 2 && !count_of(*args[2], length))) {
        StoreNull(node);
        return;
      }
      // Start is 1-based and clamped into the text. For "abcdef", start 3 gives offset 2. Start 0
      // or below starts at the first character, and a start past the end yields "".
      const size_t from = size_t(std::clamp<int64_t>(start - 1, 0, int64_t(text.size())));
      size_t count = text.size() - from;
      // A negative length yields "", and an overlong one stops at the end. For "abcdef", start 3
      // and length 2 give "cd".
      if (args.size() > 2)
        count = length < 0 ? 0 : size_t(std::min<int64_t>(length, int64_t(count)));
      StoreText(node, text.substr(from, count));
      return;
    }
    // The argument order is search, replacement, then the text searched.
    case kFnReplace: {
      const std::string_view search = TextOf(*args[0]);
      const std::string_view replacement = TextOf(*args[1]);
      const std::string_view text = TextOf(*args[2]);
      // An empty search string would match everywhere, so the text is returned unchanged.
      if (search.empty()) {
        StoreText(node, text);
        return;
      }
      scratch_.clear();
      size_t at = 0;
      // Matches do not overlap: the scan resumes after each match, so "aa" in "aaaa" is replaced
      // twice.
      for (size_t found; (found = text.find(search, at)) != std::string_view::npos;
           at = found + search.size()) {
        scratch_.append(text.substr(at, found - at)).append(replacement);
        // The length limit is checked as the result grows, so a runaway replacement stops early.
        // StoreCheckedText covers the tail appended after the loop.
        if (scratch_.size() > kMaxExpressionTextLength) {
          RaiseEvaluationError(node, kStringTooLongMessage);
        }
      }
      scratch_.append(text.substr(at));
      StoreCheckedText(node, scratch_);
      return;
    }
    case kFnPosition:
    case kFnOccurs: {
      const std::string_view sub = TextOf(*args[0]);
      const std::string_view text = TextOf(*args[1]);
      int64_t result = 0;
      if (!sub.empty()) {
        if (code == kFnPosition) {
          const size_t found = text.find(sub);
          // The position is 1-based. Not found, or an empty search string, gives 0.
          result = found == std::string_view::npos ? 0 : int64_t(found) + 1;
        } else {
          // Counts non-overlapping occurrences: "aa" occurs once in "aaa".
          for (size_t at = text.find(sub); at != std::string_view::npos;
               at = text.find(sub, at + sub.size())) {
            ++result;
          }
        }
      }
      // Both results are capped at INT32_MAX to fit the Integer result.
      StoreInteger(node, std::min<int64_t>(result, INT32_MAX));
      return;
    }
    case kFnTrimLeading:
    case kFnTrimTrailing:
    case kFnTrimBoth: {
      // Removes repetitions of the first character of the characters argument.
      const std::string_view characters = TextOf(*args[0]);
      std::string_view text = TextOf(*args[1]);
      if (!characters.empty()) {
        // Only the first character is stripped. TRIM(LEADING 'xy' FROM 'xxyx') gives "yx". An
        // empty characters argument leaves the text unchanged.
        const char trimmed = characters.front();
        if (code != kFnTrimTrailing) {
          while (!text.empty() && text.front() == trimmed) text.remove_prefix(1);
        }
        if (code != kFnTrimLeading) {
          while (!text.empty() && text.back() == trimmed) text.remove_suffix(1);
        }
      }
      StoreText(node, text);
      return;
    }
    // LENGTH counts bytes of the text form, capped at INT32_MAX.
    case kFnLength:
      StoreInteger(node, std::min<int64_t>(int64_t(TextOf(*args[0]).size()), INT32_MAX));
      return;
    case kFnLeft:
    case kFnRight: {
      const std::string_view text = TextOf(*args[0]);
      int64_t count = 0;
      // A NULL or non-positive count gives NULL, not an empty string.
      if (!count_of(*args[1], count) || count <= 0) {
        StoreNull(node);
        return;
      }
      // A count beyond the text takes all of it, so RIGHT('abc', 5) is "abc".
      const size_t taken = size_t(std::min<int64_t>(count, int64_t(text.size())));
      StoreText(node, code == kFnLeft ? text.substr(0, taken) : text.substr(text.size() - taken));
      return;
    }
    case kFnRepeat: {
      const std::string_view text = TextOf(*args[0]);
      int64_t count = 0;
      // NULL, a non-positive count and an empty text all give NULL.
      if (!count_of(*args[1], count) || count <= 0 || text.empty()) {
        StoreNull(node);
        return;
      }
      // Dividing the limit by the text size, instead of multiplying count by size, keeps the test
      // itself from overflowing. For a 4-byte text, counts up to kMaxExpressionTextLength / 4
      // pass.
      if (uint64_t(count) > kMaxExpressionTextLength / text.size()) {
        RaiseEvaluationError(node, kStringTooLongMessage);
      }
      scratch_.clear();
      for (int64_t i = 0; i < count; ++i) scratch_.append(text);
      StoreText(node, scratch_);
      return;
    }
    default: {  // CONCAT
      const std::string_view a = TextOf(*args[0]), b = TextOf(*args[1]);
      // Both parts are text views, so their sum cannot overflow, and the limit is checked before
      // anything is copied.
      if (a.size() + b.size() > kMaxExpressionTextLength) {
        RaiseEvaluationError(node, kStringTooLongMessage);
      }
      scratch_.assign(a);
      scratch_.append(b);
      StoreText(node, scratch_);
      return;
    }
  }
}

// --- CAST
// --------------------------------------------------------------------------------------------

void TExpressionEvaluator::EvaluateCast(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  if (args.empty() || !args[0]) RaiseMalformed(node);
  TExpToken& operand = *args[0];
  Evaluate(operand);
  // The size of the target: its declared length (an integer constant), fixed for GUID.
  uint32_t size = 0;
  // The length argument is read but not evaluated, which assumes it is an integer constant. An
  // absent length counts as 0.
  const int64_t length = args.size() > 1 && args[1] ? IntegerOf(*args[1]) : 0;
  if (node.DataType == kTypeString) {
    // A string target gets one byte more than its declared length, after clamping to 0..65535, so
    // CHAR(10) gives size 11. A GUID string is always 39.
    size = node.SubType == kSubtypeGuid ? 39 : uint32_t(std::clamp<int64_t>(length, 0, 65535) + 1);
  } else if (node.DataType == kTypeBytes || node.DataType == kTypeVarBytes) {
    // Byte targets take the clamped length with no extra byte. Every other type keeps size 0.
    size = uint32_t(std::clamp<int64_t>(length, 0, 65535));
  }
  std::string error;
  TValueTarget target{node.DataType, node.SubType, size, node.Scale};
  if (!ConvertValue(operand, node, target, error)) RaiseEvaluationError(node, error);
  // The text form of times follows the evaluator's setting.
  if (node.DataType == kTypeString && !operand.IsNull &&
      (operand.DataType == kTypeTime || operand.DataType == kTypeTimestamp) && twenty_four_hour_) {
    // The time or timestamp text is rebuilt with ValueToText's true flag, replacing the text
    // ConvertValue stored.
    std::string text = ValueToText(operand, true);
    // Truncated to the declared length, that is, one less than the size: CHAR(10) keeps at most 10
    // characters.
    if (size > 0 && text.size() > size - 1) text.resize(size - 1);
    StoreText(node, text);
  }
}

// --- numbers
// -------------------------------------------------------------------------------------------

void TExpressionEvaluator::EvaluateNumericFunction(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  const uint8_t code = node.OperatorCode;
  // Arguments are evaluated before the RAND and PI cases, so even RAND's range is evaluated first.
  for (std::unique_ptr<TExpToken>& argument : args) {
    if (!argument) RaiseMalformed(node);
    Evaluate(*argument);
  }
  if (code == kFnPi) {
    StoreFloat(node, std::numbers::pi);
    return;
  }
  if (code == kFnRand) {
    // 53 random bits for a uniform value in [0, 1).
    const double unit = (double(engine_.RandomNumber(1u << 26)) * 134217728.0 +
                         double(engine_.RandomNumber(1u << 27))) /
                        9007199254740992.0;
    // With no range, or a NULL range, RAND yields the uniform fraction.
    if (args.empty() || args[0]->IsNull) {
      StoreFloat(node, unit);
      return;
    }
    const int64_t range = IntegerOf(*args[0]);
    // Ranges of 0 or less always yield 0. Ranges up to UINT32_MAX draw from the engine directly,
    // and larger ones scale the 53-bit fraction and floor it.
    if (range <= 0) {
      StoreFloat(node, 0);
    } else if (range <= int64_t(UINT32_MAX)) {
      StoreFloat(node, double(engine_.RandomNumber(uint32_t(range))));
    } else {
      StoreFloat(node, std::floor(unit * double(range)));
    }
    return;
  }
  // Only ATAN2, POWER and MOD read a second argument. PI and RAND have returned already.
  const size_t needed = code == kFnAtan2 || code == kFnPower || code == kOpMod ? 2 : 1;
  if (args.size() < needed) RaiseMalformed(node);
  // Every one of these yields NULL when an argument is NULL.
  for (const std::unique_ptr<TExpToken>& argument : args) {
    // All arguments are checked, so ROUND's digits argument being NULL also gives NULL.
    if (argument->IsNull) {
      StoreNull(node);
      return;
    }
  }
  const TExpToken& x = *args[0];

  switch (code) {
    case kFnAbs:
      // ABS switches on the node's own result type, not the argument's.
      switch (node.DataType) {
        case kTypeFloat:
          StoreFloat(node, std::fabs(FloatOf(x)));
          return;
        case kTypeBcd: {
          const int64_t currency = BcdCurrencyOf(x);
          // INT64_MIN has no positive int64_t counterpart, so it is refused instead of negated.
          if (currency == INT64_MIN) RaiseEvaluationError(node, kNumericOverflowMessage);
          StoreBcd(node, currency < 0 ? -currency : currency);
          return;
        }
        default: {
          const int64_t value = IntegerOf(x);
          // The absolute value must fit the result type. A SmallInt -32768 gives 32768, above
          // INT16_MAX, and overflows, and a Word is limited to UINT16_MAX.
          const int64_t limit = node.DataType == kTypeSmallInt  ? INT16_MAX
                                : node.DataType == kTypeInteger ? INT32_MAX
                                : node.DataType == kTypeWord    ? UINT16_MAX
                                                                : INT64_MAX;
          if (value == INT64_MIN || (value < 0 ? -value : value) > limit) {
            RaiseEvaluationError(node, kNumericOverflowMessage);
          }
          StoreInteger(node, value < 0 ? -value : value);
          return;
        }
      }
    case kFnRound:
    case kFnTrunc: {
      const bool round = code == kFnRound;
      // Digits default to 0. A negative count rounds to the left of the point, so ROUND(1250, -2)
      // scales to 12.5 and gives 1300.
      const int64_t digits = args.size() > 1 ? IntegerOf(*args[1]) : 0;
      if (node.DataType == kTypeFloat) {
        // Digits are clamped to -20..20, keeping the power of ten finite.
        const int d = int(std::clamp<int64_t>(digits, -20, 20));
        const double value = FloatOf(x);
        const double factor = std::pow(10.0, std::abs(d));
        const double scaled = d >= 0 ? value * factor : value / factor;
        // Beyond 2^52 a double has no fraction left to round away.
        if (!std::isfinite(scaled) || std::fabs(scaled) >= 4503599627370496.0) {
          StoreCheckedFloat(node, value);
          return;
        }
        // Rounding is half away from zero: 12.5 becomes 13 and -12.5 becomes -13. TRUNC simply
        // cuts toward zero.
        const double whole = std::trunc(round ? scaled + (scaled < 0 ? -0.5 : 0.5) : scaled);
        StoreCheckedFloat(node, d >= 0 ? whole / factor : whole * factor);
        return;
      }
      if (node.DataType == kTypeBcd) {
        // The currency value is an integer in units of 10^-kCurrencyScale. Digits beyond
        // kCurrencyScale would ask for precision it lacks, and below -14 the unit would outgrow
        // the range.
        const int d = int(std::clamp<int64_t>(digits, -14, kCurrencyScale));
        // The size, in currency units, of the place being kept: d = kCurrencyScale - 2 gives a
        // unit of 100.
        const int64_t unit = PowerOfTen(kCurrencyScale - d);
        const int64_t currency = BcdCurrencyOf(x);
        int64_t quotient = currency / unit;
        const int64_t remainder = currency % unit;
        // C++ division truncates toward zero, so the remainder takes the value's sign. With a unit
        // of 100, -250 gives quotient -2 and remainder -50, and 50 * 2 >= 100 rounds it to -3, or
        // -300 units.
        if (round && (remainder < 0 ? -remainder : remainder) * 2 >= unit) {
          quotient += currency < 0 ? -1 : 1;
        }
        int64_t result = 0;
        // Scaling back can overflow when rounding pushes a value near the int64_t limits away from
        // zero.
        if (__builtin_mul_overflow(quotient, unit, &result)) {
          RaiseEvaluationError(node, kNumericOverflowMessage);
        }
        StoreBcd(node, result);
        return;
      }
      // For integer results, ROUND and TRUNC ignore their digits.
      ConvertInto(x, node);  // integers are returned unchanged
      return;
    }
    case kFnCeiling:
    case kFnFloor: {
      int64_t result = 0;
      // CEILING and FLOOR always store an integer result. Unlike ABS, they switch on the
      // argument's type.
      if (x.DataType == kTypeFloat) {
        const double value = code == kFnCeiling ? std::ceil(FloatOf(x)) : std::floor(FloatOf(x));
        // NaN has no integer form and is refused, while infinities fail the range test below.
        if (std::isnan(value)) RaiseEvaluationError(node, kInvalidFloatMessage);
        if (value >= kTwoTo63 || value < -kTwoTo63) {
          RaiseEvaluationError(node, kNumericOverflowMessage);
        }
        result = int64_t(value);
      } else if (x.DataType == kTypeBcd) {
        const int64_t currency = BcdCurrencyOf(x);
        // Truncates toward zero in steps of 10000 currency units, then steps by the remainder's
        // sign. -15000 gives -1 and remainder -5000, so FLOOR is -2 and CEILING is -1.
        result = currency / 10000;
        const int64_t remainder = currency % 10000;
        if (code == kFnCeiling && remainder > 0) ++result;
        if (code == kFnFloor && remainder < 0) --result;
      } else {
        result = IntegerOf(x);
      }
      StoreInteger(node, result);
      return;
    }
    case kFnSign: {
      int result = 0;
      // A NaN fails both comparisons and gives 0.
      if (x.DataType == kTypeFloat) {
        const double value = FloatOf(x);
        result = value > 0 ? 1 : (value < 0 ? -1 : 0);
      } else {
        const int64_t value = x.DataType == kTypeBcd ? BcdCurrencyOf(x) : IntegerOf(x);
        result = value > 0 ? 1 : (value < 0 ? -1 : 0);
      }
      StoreInteger(node, result);
      return;
    }
    case kOpMod: {
      const int64_t a = IntegerOf(x), b = IntegerOf(*args[1]);
      // A zero divisor is refused. MOD's arguments are read as integers, whatever their type.
      if (b == 0) RaiseEvaluationError(node, kDivisionByZeroMessage);
      // Any value modulo -1 is 0. Returning it directly avoids INT64_MIN % -1, which C++ leaves
      // undefined. Otherwise the sign follows the dividend: -7 MOD 3 is -1.
      StoreInteger(node, b == -1 ? 0 : a % b);
      return;
    }
    default:
      break;
  }

  // The floating point functions.
  const double a = FloatOf(x);
  double result = 0;
  switch (code) {
    case kFnAcos:
      result = std::acos(a);
      break;
    case kFnAsin:
      result = std::asin(a);
      break;
    case kFnAtan:
      result = std::atan(a);
      break;
    case kFnAtan2:
      result = std::atan2(a, FloatOf(*args[1]));
      break;
    case kFnCos:
      result = std::cos(a);
      break;
    // COT is 1/tan. A tangent of exactly 0 is reported as division by zero, not left to produce an
    // infinity.
    case kFnCot: {
      const double tangent = std::tan(a);
      if (tangent == 0) RaiseEvaluationError(node, kDivisionByZeroMessage);
      result = 1.0 / tangent;
      break;
    }
    case kFnDegrees:
      result = a * 180.0 / std::numbers::pi;
      break;
    case kFnExp:
      result = std::exp(a);
      break;
    case kFnLog:
    case kFnLog10:
      // Written as !(a > 0) so that NaN is refused along with zero and negatives.
      if (!(a > 0)) RaiseEvaluationError(node, kInvalidFloatMessage);
      result = code == kFnLog ? std::log(a) : std::log10(a);
      break;
    case kFnPower:
      result = std::pow(a, FloatOf(*args[1]));
      break;
    case kFnRadians:
      result = a * std::numbers::pi / 180.0;
      break;
    case kFnSin:
      result = std::sin(a);
      break;
    case kFnSqrt:
      result = std::sqrt(a);
      break;
    case kFnTan:
      result = std::tan(a);
      break;
    default:
      RaiseMalformed(node);
  }
  // Every result here passes through StoreCheckedFloat, as do the float results of ROUND and
  // TRUNC.
  StoreCheckedFloat(node, result);
}

// --- dates and times
// -----------------------------------------------------------------------------------

void TExpressionEvaluator::EvaluateDateFunction(TExpToken& node) {
  const uint8_t code = node.OperatorCode;
  if (code == kFnCurrentDate || code == kFnCurrentTime || code == kFnCurrentTimestamp) {
    // Each call reads the local clock afresh. The date and time results are stored as integers,
    // and the timestamp as a float.
    const double now = platform::NowLocal();
    if (code == kFnCurrentDate) {
      StoreInteger(node, DateTimeToDateValue(now));
    } else if (code == kFnCurrentTime) {
      StoreInteger(node, DateTimeToTimeValue(now));
    } else {
      StoreFloat(node, DateTimeToTimestampValue(now));
    }
    return;
  }
  // All the remaining date functions need an argument, and a NULL argument gives NULL.
  if (node.Arguments.empty() || !node.Arguments[0]) {
    RaiseMalformed(node);
  }
  TExpToken& value = *node.Arguments[0];
  Evaluate(value);
  if (value.IsNull) {
    StoreNull(node);
    return;
  }

  // This test relies on the six codes from YEARS to MSECS being contiguous and in this order,
  // because the result is picked from parts by the code's offset.
  if (code >= kFnYearsFromMSecs && code <= kFnMSecsFromMSecs) {
    // A count of milliseconds split into 365-day years, days, hours, minutes, seconds and
    // milliseconds.
    const double rounded = std::round(FloatOf(value));
    // The count is rounded to whole milliseconds first. NaN and values outside int64_t are refused
    // before the conversion.
    if (std::isnan(rounded)) RaiseEvaluationError(node, kInvalidFloatMessage);
    if (rounded >= kTwoTo63 || rounded < -kTwoTo63) {
      RaiseEvaluationError(node, kNumericOverflowMessage);
    }
    // Negative counts split into parts that are negative or zero, since C++ division truncates
    // toward zero. 3661001 gives 1 hour, 1 minute, 1 second and 1 millisecond past the whole days.
    int64_t rest = int64_t(rounded);
    const int64_t years = rest / kMSecsPerYearValue;
    rest %= kMSecsPerYearValue;
    const int64_t days = rest / kMSecsPerDayValue;
    rest %= kMSecsPerDayValue;
    const int64_t hours = rest / 3600000;
    rest %= 3600000;
    const int64_t minutes = rest / 60000;
    rest %= 60000;
    const int64_t seconds = rest / 1000;
    const int64_t milliseconds = rest % 1000;
    const int64_t parts[] = {years, days, hours, minutes, seconds, milliseconds};
    StoreInteger(node, parts[code - kFnYearsFromMSecs]);
    return;
  }

  // EXTRACT: a Date has time 0, a Time is taken on day 1 of year 1.
  platform::DateTimeParts parts;
  double date_time = 0;
  bool valid = false;
  const bool time_only = value.DataType == kTypeTime;
  switch (value.DataType) {
    case kTypeDate:
      // The stored date is clamped into int32_t before conversion. A date outside the converter's
      // range comes back as not valid.
      valid = DateValueToDateTime(
          int32_t(std::clamp<int64_t>(IntegerOf(value), INT32_MIN, INT32_MAX)), date_time);
      break;
    case kTypeTime: {
      const int64_t ms = IntegerOf(value);
      // A Time is a count of milliseconds since midnight and must lie within one day. Its parts
      // are built directly, without DecodeDateTime.
      valid = ms >= 0 && ms < kMSecsPerDayValue;
      // The fields are year, month, day, hour, minute, second and millisecond, with the date fixed
      // at year 1, month 1, day 1.
      parts = platform::DateTimeParts{
          1, 1, 1, int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60), int(ms % 1000)};
      break;
    }
    case kTypeTimestamp:
      valid = TimestampValueToDateTime(FloatOf(value), date_time);
      break;
    default:
      break;
  }
  // Only non-Time values are decoded. Any type other than Date, Time or Timestamp stays invalid
  // and is reported as out of range.
  if (!time_only) valid = valid && platform::DecodeDateTime(date_time, parts);
  if (!valid) RaiseEvaluationError(node, kDateTimeRangeMessage);

  int result = 0;
  switch (code) {
    case kFnExtractYear:
      result = parts.year;
      break;
    case kFnExtractMonth:
      result = parts.month;
      break;
    case kFnExtractDay:
      result = parts.day;
      break;
    case kFnExtractHour:
      result = parts.hour;
      break;
    case kFnExtractMinute:
      result = parts.minute;
      break;
    case kFnExtractSecond:
      result = parts.second;
      break;
    case kFnExtractMSecond:
      result = parts.millisecond;
      break;
    case kFnExtractDayOfWeek:
      // A Time has no calendar date, so day of week, day of year and week are 0 for it.
      result = time_only ? 0 : IsoDayOfWeek(date_time);
      break;
    case kFnExtractDayOfYear:
      result = time_only ? 0 : DayOfYear(date_time, parts.year);
      break;
    case kFnExtractWeek:
      result = time_only ? 0 : IsoWeek(date_time);
      break;
    default:
      RaiseMalformed(node);
  }
  StoreInteger(node, result);
}

// --- IF, IFNULL, COALESCE, NULLIF, CASE
// ----------------------------------------------------------------

void TExpressionEvaluator::EvaluateChoice(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  // Every argument is checked for presence up front, but each is evaluated only when the choice
  // reaches it.
  for (const std::unique_ptr<TExpToken>& argument : args) {
    if (!argument) RaiseMalformed(node);
  }
  // Evaluates only the chosen branch and converts it into this node's type, so the branch not
  // taken is never evaluated.
  const auto choose = [&](TExpToken& chosen) {
    Evaluate(chosen);
    ConvertInto(chosen, node);
  };
  switch (node.OperatorCode) {
    case kFnIf:
    case kFnIfNull:
      if (args.size() < 3) RaiseMalformed(node);
      Evaluate(*args[0]);
      if (node.OperatorCode == kFnIf) {
        // IF takes its second argument when the condition is true and non-NULL, and its third
        // otherwise, NULL included.
        choose(Truth(*args[0]) ? *args[1] : *args[2]);
      } else {
        // This form takes three arguments: the second when the first is NULL, else the third. The
        // first is not returned itself.
        choose(args[0]->IsNull ? *args[1] : *args[2]);
      }
      return;
    case kFnCoalesce:
      // COALESCE stops at the first non-NULL argument without evaluating the rest. No arguments,
      // or all NULL, gives NULL.
      for (std::unique_ptr<TExpToken>& argument : args) {
        Evaluate(*argument);
        if (!argument->IsNull) {
          ConvertInto(*argument, node);
          return;
        }
      }
      StoreNull(node);
      return;
    case kFnNullIf: {
      if (args.size() < 2) RaiseMalformed(node);
      Evaluate(*args[0]);
      Evaluate(*args[1]);
      // Equality is decided by Equal with this node as context.
      const bool equal = Equal(*args[0], *args[1], node);
      // The optional third argument is the hidden outcome slot, which records whether the two
      // values were equal.
      if (args.size() > 2) args[2]->SetBooleanValue(equal);
      if (equal) {
        StoreNull(node);
      } else {
        ConvertInto(*args[0], node);
      }
      return;
    }
    default: {  // CASE
      if (args.size() < 2) RaiseMalformed(node);
      // A CASE node holds two list nodes: the WHEN conditions first, then the THEN results. Their
      // entries pair by position.
      std::vector<std::unique_ptr<TExpToken>>& conditions = args[0]->Arguments;
      std::vector<std::unique_ptr<TExpToken>>& results = args[1]->Arguments;
      // A searched CASE takes the first true condition, testing conditions in order and stopping
      // there. A NULL condition counts as false.
      for (size_t i = 0; i < conditions.size() && i < results.size(); ++i) {
        if (!conditions[i] || !results[i]) RaiseMalformed(node);
        Evaluate(*conditions[i]);
        if (Truth(*conditions[i])) {
          choose(*results[i]);
          return;
        }
      }
      // A results list longer than the conditions list supplies the ELSE from its last entry.
      // Without one the result is NULL.
      if (results.size() > conditions.size() && results.back()) {
        choose(*results.back());
      } else {
        StoreNull(node);
      }
      return;
    }
  }
}

// --- TEXTSEARCH, TEXTOCCURS
// ----------------------------------------------------------------------------

void TExpressionEvaluator::EvaluateTextSearch(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  // TEXTSEARCH and TEXTOCCURS both take the search words first, then the column they search.
  if (args.size() < 2 || !args[0] || !args[1]) RaiseMalformed(node);
  TExpToken& words = *args[0];
  TExpToken& column = *args[1];
  Evaluate(words);
  Evaluate(column);

  // The row source may supply the column's full-text index parameters. Otherwise the engine's
  // defaults are used.
  const TTextSearchParams* params =
      source_ != nullptr ? source_->TextSearchParams(column) : nullptr;
  if (params == nullptr) {
    // The defaults are fetched from the engine once per evaluator and then reused. The stop word
    // set is filled once and referenced from the default parameters.
    if (!default_stop_words_) {
      default_stop_words_.emplace(0, false);
      engine_.GetDefaultTextIndexParams(default_stop_word_texts_, default_text_params_.SpaceChars,
                                        default_text_params_.IncludeChars);
      for (const std::string& word : default_stop_word_texts_) default_stop_words_->Add(word);
      default_text_params_.StopWords = &*default_stop_words_;
    }
    params = &default_text_params_;
  }
  // Words compare without regard to case, as the full-text index keeps them.
  if (search_words_.LocaleId() != locale_->Id() || search_words_.CaseSensitive()) {
    // Both word lists are switched to the evaluator's current locale, case-insensitive, whenever
    // the locale changed or they were case-sensitive.
    search_words_.SetLocale(locale_->Id(), false);
    text_words_.SetLocale(locale_->Id(), false);
  }
  // The search text and the column text are split by the same include and space characters,
  // differing only in the third argument.
  engine_.SplitTextIntoWords(table_name_, column.ColumnName, true, true, params->IncludeChars,
                             params->SpaceChars, search_words_, TextOf(words));
  engine_.SplitTextIntoWords(table_name_, column.ColumnName, false, true, params->IncludeChars,
                             params->SpaceChars, text_words_, TextOf(column));

  bool all_found = true;
  bool any_word = false;
  uint64_t occurrences = 0;
  for (size_t i = 0; i < search_words_.Count(); ++i) {
    std::string_view word = search_words_[i];
    // Stop words are skipped entirely. They neither count as searched words nor make the search
    // fail.
    if (params->StopWords != nullptr && params->StopWords->Contains(word)) continue;
    uint64_t count = 0;
    // A trailing "*" makes the word a prefix. All trailing stars are stripped, and a word of stars
    // alone is skipped.
    if (word.back() == '*') {
      while (!word.empty() && word.back() == '*') word.remove_suffix(1);
      if (word.empty()) continue;
      size_t at = 0;
      // Find's position is used whether or not it found an exact match. The scan relies on every
      // word with the prefix lying together from there.
      text_words_.Find(word, at);
      for (; at < text_words_.Count(); ++at) {
        const std::string& candidate = text_words_[at];
        // The scan stops at the first word that is shorter than the prefix or does not begin with
        // it.
        if (candidate.size() < word.size() ||
            locale_->Compare(std::string_view(candidate).substr(0, word.size()), word, true) != 0) {
          break;
        }
        // Objects holds each word's occurrence count in the column text, so a prefix adds up the
        // counts of every word it matches.
        count += text_words_.Objects(at);
      }
    } else {
      size_t at = 0;
      if (text_words_.Find(word, at)) count = text_words_.Objects(at);
    }
    any_word = true;
    if (count == 0) all_found = false;
    occurrences += count;
  }
  // TEXTSEARCH gives 1 only when at least one word was searched and every one was found. A search
  // of only stop words gives 0.
  if (node.OperatorCode == kFnTextSearch) {
    StoreInteger(node, any_word && all_found ? 1 : 0);
  } else {
    // TEXTOCCURS gives the total number of occurrences of all searched words, capped at INT32_MAX.
    StoreInteger(node, int64_t(std::min<uint64_t>(occurrences, INT32_MAX)));
  }
}

// --- custom functions
// -----------------------------------------------------------------------------------

void TExpressionEvaluator::EvaluateCustomFunction(TExpToken& node) {
  const TCustomFunctionDescriptor* function = engine_.FindCustomFunction(node.TokenText);
  // An unknown name, or an argument count other than the registered parameter count, is reported
  // as an invalid token.
  if (function == nullptr || node.Arguments.size() != function->Params.size()) {
    std::string detail(kParseInvalidText);
    detail.append(node.TokenText).append(kParseFoundText);
    RaiseEvaluationError(node, detail);
  }
  // The per-argument buffers are members, reused from call to call and resized to this call's
  // count.
  custom_arguments_.resize(node.Arguments.size());
  for (size_t i = 0; i < node.Arguments.size(); ++i) {
    if (!node.Arguments[i]) RaiseMalformed(node);
    TExpToken& argument = *node.Arguments[i];
    Evaluate(argument);
    const TCustomFunctionDescriptor::Param& param = function->Params[i];
    const TExpToken* value = &argument;
    // An argument is converted only when its parameter declares a type and the argument is
    // non-NULL and differs from it in type or subtype. A declared type of 0 accepts any value as
    // it is.
    if (param.DataType != 0 && !argument.IsNull &&
        (argument.DataType != param.DataType || argument.SubType != param.SubType)) {
      std::string error;
      // custom_value_ is shared scratch for every argument. Each converted value is copied into
      // the argument buffer before the next argument reuses it.
      if (!ConvertValue(
              argument, custom_value_,
              TValueTarget{param.DataType, param.SubType, 0,
                           param.DataType == kTypeBcd ? uint8_t(kCurrencyScale) : uint8_t(0)},
              error)) {
        RaiseEvaluationError(argument, error);
      }
      value = &custom_value_;
    }
    TCustomFunctionValue& out = custom_arguments_[i];
    // The reported type is the declared one, or, for an undeclared parameter, the value's own.
    out.DataType = param.DataType != 0 ? param.DataType : value->DataType;
    out.SubType = param.DataType != 0 ? param.SubType : value->SubType;
    out.IsNull = value->IsNull;
    if (value->IsNull) {
      out.Data.clear();
    } else if (IsTextType(value->DataType)) {
      const std::string_view text = TextOf(*value);
      out.Data.assign(text.begin(), text.end());
      out.Data.push_back(0);
    } else {
      // Every other type passes its raw value bytes.
      out.Data.assign(value->Value(), value->Value() + value->ValueSize());
    }
  }

  try {
    engine_.CallCustomFunction(*function, custom_arguments_, custom_result_);
  } catch (const EVARSEKEngineError&) {
    // Engine errors pass through unchanged. Any other standard exception from the hook becomes an
    // evaluation error of this node carrying its message.
    throw;
  } catch (const std::exception& error) {
    RaiseEvaluationError(node, error.what());
  }
  if (custom_result_.IsNull) {
    StoreNull(node);
    return;
  }
  // The result as the hook gave it, then in the function's registered type.
  TExpToken& result = custom_value_;
  // custom_value_ is reused again, this time to hold the result in the type the hook reported.
  result.DataType = custom_result_.DataType;
  result.SubType = custom_result_.SubType;
  result.Scale = result.DataType == kTypeBcd ? uint8_t(kCurrencyScale) : uint8_t(0);
  const std::vector<uint8_t>& data = custom_result_.Data;
  if (IsTextType(result.DataType)) {
    // Text results end at the first zero byte, or at the end of the data when there is none.
    const auto zero = std::find(data.begin(), data.end(), uint8_t(0));
    StoreText(result, std::string_view(reinterpret_cast<const char*>(data.data()),
                                       size_t(zero - data.begin())));
  } else {
    const uint32_t width = FixedValueSize(result.DataType);
    // Fixed-size results are at least the type's width. Shorter data is zero-filled, so missing
    // high bytes read as zero.
    result.SetValueSize(std::max<uint32_t>(width, uint32_t(data.size())));
    std::memset(result.Value(), 0, result.ValueSize());
    if (!data.empty()) std::memcpy(result.Value(), data.data(), data.size());
    result.IsNull = false;
  }
  // Finally converted into the node's own type.
  ConvertInto(result, node);
}

}  // namespace varsek
