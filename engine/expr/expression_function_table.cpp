// The functions of the expression language: the descriptor of every function and the
// evaluation of every function node (kind 8).
#include "engine/expr/expression_function_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_value.h"
#include "engine/storage/field_types.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/short_text.h"
#include "platform/date_time.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// Two to the power 63 as a double. Only values in [-kTwoTo63, kTwoTo63) convert to int64_t without
// leaving its range, which is why the checks below refuse value >= kTwoTo63 and value < -kTwoTo63.
constexpr double kTwoTo63 = 9223372036854775808.0;
// The fault LastAutoInc raises when there is no row source, or when the source cannot give a
// table's last AutoInc value.
constexpr std::string_view kIllegalTableFunctionMessage =
    "Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions";

// How IF and CASE read a condition: a NULL counts as false, as it does for AND and OR, and any
// nonzero integer value counts as true.
bool Truth(const TExpToken& node) { return !node.IsNull && IntegerOf(node) != 0; }

// Computes 10 to the power exponent by repeated multiplication, and an exponent of 0 or less gives
// 1. Its only caller passes kCurrencyScale - d with d clamped to -14 .. kCurrencyScale, so the
// exponent runs from 0 to kCurrencyScale + 14.
int64_t PowerOfTen(int exponent) {
  int64_t result = 1;
  for (int i = 0; i < exponent; ++i) result *= 10;
  return result;
}

// The Monday-first day of the week (1 Monday .. 7 Sunday) of a date-time.
int IsoDayOfWeek(double date_time) {
  const int day = platform::DayOfWeek(date_time);  // 1 Sunday .. 7 Saturday
  // Rotates the Sunday-first number by one day. Sunday (1) gives (1 + 5) % 7 + 1 = 7, Monday (2)
  // gives 7 % 7 + 1 = 1, and Saturday (7) gives 12 % 7 + 1 = 6. A 0 from DayOfWeek is passed on as
  // 0.
  return day == 0 ? 0 : (day + 5) % 7 + 1;
}

// Day of the year, 1 on January 1.
int DayOfYear(double date_time, int year) {
  double january_first = 0;
  // A year that cannot be encoded gives 0 instead of a day count.
  if (!platform::TryEncodeDate(year, 1, 1, january_first)) return 0;
  // The floor drops the time of day, so 23:59 on January 1 still counts as day 1.
  return int(std::floor(date_time) - january_first) + 1;
}

// ISO 8601 week number: the week belongs to the year of its Thursday, and week 1 is the week
// holding January 4. (0001-01-01 is a Monday and 9999-12-31 a Friday, so every Thursday that
// counts lies within the valid dates.)
int IsoWeek(double date_time) {
  // Moves to the Thursday of the same Monday-first week: a Monday (1) moves three days forward and
  // a Sunday (7) three days back. A Sunday that falls on January 1 thus lands on December 29 of
  // the year before and takes that year's last week number.
  const double thursday = std::floor(date_time) + (4 - IsoDayOfWeek(date_time));
  platform::DateTimeParts parts;
  // A Thursday that cannot be decoded gives week 0.
  if (!platform::DecodeDateTime(thursday, parts)) return 0;
  // Week 1 holds the year's first Thursday, so counting whole weeks from January 1 to the Thursday
  // gives the week. A Thursday on January 4 is day 4, and (4 - 1) / 7 + 1 = 1. A Thursday on
  // January 11 is day 11, which gives week 2.
  return (DayOfYear(thursday, parts.year) - 1) / 7 + 1;
}

// An argument that counts characters; false for NULL.
bool CountOf(const TExpToken& argument, int64_t& count) {
  // Substring, Side and Repeat turn the false answer for a NULL count into a NULL result.
  if (argument.IsNull) return false;
  count = IntegerOf(argument);
  return true;
}

// The parts of EXTRACT, in the order of their codes.
enum class TDatePart : uint8_t {
  // EXTRACT picks its part as OperatorCode - kFnExtractYear. This order must therefore match the
  // order of the ten kFnExtract codes, from YEAR through MSECOND.
  Year,
  Month,
  Week,
  Day,
  DayOfWeek,
  DayOfYear,
  Hour,
  Minute,
  Second,
  MSecond
};

// Returns the one part of a decoded date-time that EXTRACT asks for. Week, day of week and day of
// year need a real date, so they give 0 for a time-only value, whose year, month and day are only
// filler.
int DatePartOf(TDatePart part, const platform::DateTimeParts& parts, double date_time,
               bool time_only) {
  switch (part) {
    case TDatePart::Year:
      return parts.year;
    case TDatePart::Month:
      return parts.month;
    case TDatePart::Week:
      return time_only ? 0 : IsoWeek(date_time);
    case TDatePart::Day:
      return parts.day;
    case TDatePart::DayOfWeek:
      return time_only ? 0 : IsoDayOfWeek(date_time);
    case TDatePart::DayOfYear:
      return time_only ? 0 : DayOfYear(date_time, parts.year);
    case TDatePart::Hour:
      return parts.hour;
    case TDatePart::Minute:
      return parts.minute;
    case TDatePart::Second:
      return parts.second;
    case TDatePart::MSecond:
      return parts.millisecond;
  }
  // Reached only for a part value outside the enumeration.
  return 0;
}

}  // namespace

// The evaluation of each function. A member of the evaluator, so that it reaches the
// evaluator's scratch space, locale, engine and row source.
struct TExpressionEvaluator::TFunctionCalls {
  using E = TExpressionEvaluator;

  // --- argument preambles

  // Every argument present and evaluated.
  static void EvaluateAll(E& e, TExpToken& node) {
    // Each argument is checked and then evaluated in turn. Arguments to the left of a missing one
    // have therefore already been evaluated when the malformed fault is raised.
    for (std::unique_ptr<TExpToken>& argument : node.Arguments) {
      if (!argument) e.RaiseMalformed(node);
      e.Evaluate(*argument);
    }
  }

  // At least `least` arguments, each present, each evaluated.
  static void EvaluateArguments(E& e, TExpToken& node, size_t least) {
    // The count is checked before anything is evaluated. Callers then index Arguments[0] .. [least
    // - 1] without further checks.
    if (node.Arguments.size() < least) e.RaiseMalformed(node);
    for (std::unique_ptr<TExpToken>& argument : node.Arguments) {
      if (!argument) e.RaiseMalformed(node);
      e.Evaluate(*argument);
    }
  }

  // Every argument evaluated first, then at least `least` of them; false (and the node NULL)
  // when one is NULL, as every numeric function yields NULL for a NULL argument.
  static bool NumericArguments(E& e, TExpToken& node, size_t least) {
    // All arguments are evaluated before the count is checked, so a fault inside an argument is
    // raised ahead of a malformed-node fault.
    EvaluateAll(e, node);
    if (node.Arguments.size() < least) e.RaiseMalformed(node);
    for (const std::unique_ptr<TExpToken>& argument : node.Arguments) {
      // The first NULL argument ends the check. For example, MOD(NULL, 0) yields NULL and never
      // reaches the division-by-zero test.
      if (argument->IsNull) {
        StoreNull(node);
        return false;
      }
    }
    return true;
  }

  // The one argument of a date function, evaluated; false (and the node NULL) for NULL.
  static bool DateArgument(E& e, TExpToken& node) {
    // Only the first argument is checked and evaluated; any others are left untouched.
    if (node.Arguments.empty() || !node.Arguments[0]) e.RaiseMalformed(node);
    TExpToken& value = *node.Arguments[0];
    e.Evaluate(value);
    if (value.IsNull) {
      StoreNull(node);
      return false;
    }
    return true;
  }

  // A code without an evaluation (a CASE list, a code no function has): its arguments are
  // evaluated, a NULL one makes the node NULL, anything else is malformed.
  static void Unknown(E& e, TExpToken& node) {
    // A NULL argument leaves the node NULL, and an empty argument list fails the count check. With
    // one or more non-NULL arguments the node is refused as malformed, so a code with no
    // evaluation passes only when some argument is NULL.
    if (NumericArguments(e, node, 1)) e.RaiseMalformed(node);
  }

  // --- aggregates, tables, custom functions

  static void Aggregate(E& e, TExpToken& node) {
    // The source computes aggregates for the result row. Without a source, or with one that keeps
    // no aggregates, the node is reported like a column used where it may not be.
    if (e.source_ == nullptr || !e.source_->FetchAggregate(node)) e.RaiseIllegalColumn(node);
  }

  static void LastAutoInc(E& e, TExpToken& node) {
    int32_t value = 0;
    // Only a source that knows tables can answer; every other case raises the table-function fault
    // instead of storing a value.
    if (e.source_ == nullptr || !e.source_->LastAutoInc(node, value)) {
      e.RaiseEvaluationError(node, kIllegalTableFunctionMessage);
    }
    StoreInteger(node, value);
  }

  // These are one-line forwarders, so that the descriptors can point at a static function with the
  // common signature while the work stays in the evaluator's members.
  static void Custom(E& e, TExpToken& node) { e.EvaluateCustomFunction(node); }
  static void TextSearch(E& e, TExpToken& node) { e.EvaluateTextSearch(node); }
  static void Cast(E& e, TExpToken& node) { e.EvaluateCast(node); }

  // --- strings

  static void CaseMapping(E& e, TExpToken& node, bool upper) {
    // A copy of the argument is stored in the node first, and case is then mapped in the node's
    // own buffer, so the argument's value is left as it was.
    EvaluateArguments(e, node, 1);
    const std::string_view text = TextOf(*node.Arguments[0]);
    StoreText(node, text);
    // An empty argument is stored as NULL, which leaves nothing to map.
    if (node.IsNull) return;
    char* characters = reinterpret_cast<char*>(node.Value());
    if (upper) {
      // Maps exactly text.size() bytes in place through the evaluator's locale.
      e.locale_->ToUpper(characters, text.size());
    } else {
      e.locale_->ToLower(characters, text.size());
    }
  }
  static void Upper(E& e, TExpToken& node) { CaseMapping(e, node, true); }
  static void Lower(E& e, TExpToken& node) { CaseMapping(e, node, false); }

  static void Substring(E& e, TExpToken& node) {
    EvaluateArguments(e, node, 2);
    const auto& args = node.Arguments;
    const std::string_view text = TextOf(*args[0]);
    int64_t start = 0, length = 0;
    // A NULL start, or a NULL length when one is given, makes the whole result NULL.
    if (!CountOf(*args[1], start) || (args.size() > 2 && !CountOf(*args[2], length))) {
      StoreNull(node);
      return;
    }
    // Positions are 1-based, so a start of 3 skips two characters. A start of 0 or below begins at
    // the first character without shortening the result. A start beyond the end gives an empty
    // text.
    const size_t from = size_t(std::clamp<int64_t>(start - 1, 0, int64_t(text.size())));
    size_t count = text.size() - from;
    // For example, SUBSTRING('abcdef' FROM 3 FOR 2) gives from = 2 and count = min(2, 4) = 2,
    // which is 'cd'. A negative length gives an empty text, stored as NULL, and a length past the
    // end is cut to what is left.
    if (args.size() > 2) count = length < 0 ? 0 : size_t(std::min<int64_t>(length, int64_t(count)));
    StoreText(node, text.substr(from, count));
  }

  static void Replace(E& e, TExpToken& node) {
    // The arguments follow the spoken order: REPLACE search WITH replacement IN text.
    EvaluateArguments(e, node, 3);
    const std::string_view search = TextOf(*node.Arguments[0]);
    const std::string_view replacement = TextOf(*node.Arguments[1]);
    const std::string_view text = TextOf(*node.Arguments[2]);
    // An empty search string would match at every position, so the text is returned unchanged.
    if (search.empty()) {
      StoreText(node, text);
      return;
    }
    // Builds the result in the evaluator's scratch string, which keeps its capacity from row to
    // row.
    std::string& scratch = e.scratch_;
    scratch.clear();
    size_t at = 0;
    // Matches are found left to right and never overlap. Replacing 'aa' by 'b' in 'aaa' gives
    // 'ba'.
    for (size_t found; (found = text.find(search, at)) != std::string_view::npos;
         at = found + search.size()) {
      scratch.append(text.substr(at, found - at)).append(replacement);
      // The length is checked after each replacement, so a result that keeps growing is refused as
      // soon as it passes the limit.
      if (scratch.size() > kMaxExpressionTextLength) {
        e.RaiseEvaluationError(node, kStringTooLongMessage);
      }
    }
    scratch.append(text.substr(at));
    e.StoreCheckedText(node, scratch);
  }

  static void Position(E& e, TExpToken& node) {
    EvaluateArguments(e, node, 2);
    const std::string_view sub = TextOf(*node.Arguments[0]);
    const std::string_view text = TextOf(*node.Arguments[1]);
    int64_t result = 0;
    // An empty search string gives 0 here. std::string_view::find would instead report a match at
    // offset 0.
    if (!sub.empty()) {
      const size_t found = text.find(sub);
      // Gives the 1-based position of the first match, or 0 when there is none. POSITION('c' IN
      // 'abc') is 3.
      result = found == std::string_view::npos ? 0 : int64_t(found) + 1;
    }
    // The position is capped so that it fits the Integer result.
    StoreInteger(node, std::min<int64_t>(result, INT32_MAX));
  }

  static void Occurs(E& e, TExpToken& node) {
    EvaluateArguments(e, node, 2);
    const std::string_view sub = TextOf(*node.Arguments[0]);
    const std::string_view text = TextOf(*node.Arguments[1]);
    int64_t result = 0;
    if (!sub.empty()) {
      for (size_t at = text.find(sub); at != std::string_view::npos;
           at = text.find(sub, at + sub.size())) {
        ++result;
      }
    }
    StoreInteger(node, std::min<int64_t>(result, INT32_MAX));
  }

  // Removes repetitions of the first character of the characters argument.
  static void Trim(E& e, TExpToken& node, bool leading, bool trailing) {
    EvaluateArguments(e, node, 2);
    const std::string_view characters = TextOf(*node.Arguments[0]);
    std::string_view text = TextOf(*node.Arguments[1]);
    // With an empty characters argument the text is returned as it is.
    if (!characters.empty()) {
      // Only the first character of the characters argument is trimmed. With characters 'xy' and
      // text 'xxaxy', leading trimming removes 'xx'. Trailing trimming stops at 'y', which differs
      // from 'x', so both-sides trimming gives 'axy'.
      const char trimmed = characters.front();
      if (leading) {
        while (!text.empty() && text.front() == trimmed) text.remove_prefix(1);
      }
      if (trailing) {
        while (!text.empty() && text.back() == trimmed) text.remove_suffix(1);
      }
    }
    StoreText(node, text);
  }
  static void TrimLeading(E& e, TExpToken& node) { Trim(e, node, true, false); }
  static void TrimTrailing(E& e, TExpToken& node) { Trim(e, node, false, true); }
  static void TrimBoth(E& e, TExpToken& node) { Trim(e, node, true, true); }

  static void Length(E& e, TExpToken& node) {
    EvaluateArguments(e, node, 1);
    // Gives the text's length in bytes, capped at INT32_MAX.
    StoreInteger(node, std::min<int64_t>(int64_t(TextOf(*node.Arguments[0]).size()), INT32_MAX));
  }

  static void Side(E& e, TExpToken& node, bool left) {
    EvaluateArguments(e, node, 2);
    const std::string_view text = TextOf(*node.Arguments[0]);
    int64_t count = 0;
    // A NULL count, or a count of zero or less, yields NULL.
    if (!CountOf(*node.Arguments[1], count) || count <= 0) {
      StoreNull(node);
      return;
    }
    // A count longer than the text takes the whole text, so RIGHT('abc' FOR 5) is 'abc'.
    // RIGHT('abcdef' FOR 2) starts at 6 - 2 = 4 and gives 'ef'.
    const size_t taken = size_t(std::min<int64_t>(count, int64_t(text.size())));
    StoreText(node, left ? text.substr(0, taken) : text.substr(text.size() - taken));
  }
  static void Left(E& e, TExpToken& node) { Side(e, node, true); }
  static void Right(E& e, TExpToken& node) { Side(e, node, false); }

  static void Repeat(E& e, TExpToken& node) {
    EvaluateArguments(e, node, 2);
    const std::string_view text = TextOf(*node.Arguments[0]);
    int64_t count = 0;
    // An empty text, a NULL count or a count of zero or less yields NULL.
    if (!CountOf(*node.Arguments[1], count) || count <= 0 || text.empty()) {
      StoreNull(node);
      return;
    }
    // This test uses division before anything is built, so count * size can neither overflow nor
    // produce an overlong text. With a 10-byte text the count may be at most
    // kMaxExpressionTextLength / 10.
    if (uint64_t(count) > kMaxExpressionTextLength / text.size()) {
      e.RaiseEvaluationError(node, kStringTooLongMessage);
    }
    e.scratch_.clear();
    for (int64_t i = 0; i < count; ++i) e.scratch_.append(text);
    StoreText(node, e.scratch_);
  }

  static void Concat(E& e, TExpToken& node) {
    EvaluateArguments(e, node, 2);
    const std::string_view a = TextOf(*node.Arguments[0]), b = TextOf(*node.Arguments[1]);
    // An overlong result is refused before anything is copied into scratch.
    if (a.size() + b.size() > kMaxExpressionTextLength) {
      e.RaiseEvaluationError(node, kStringTooLongMessage);
    }
    e.scratch_.assign(a);
    e.scratch_.append(b);
    StoreText(node, e.scratch_);
  }

  // --- numbers

  static void Pi(E& e, TExpToken& node) {
    // PI takes no arguments, but any that are present are still evaluated.
    EvaluateAll(e, node);
    StoreFloat(node, std::numbers::pi);
  }

  static void Rand(E& e, TExpToken& node) {
    // The arguments are evaluated first. The two RandomNumber calls below run on every call,
    // whichever branch then uses the unit value.
    EvaluateAll(e, node);
    // 53 random bits for a uniform value in [0, 1).
    const double unit = (double(e.engine_.RandomNumber(1u << 26)) * 134217728.0 +
                         double(e.engine_.RandomNumber(1u << 27))) /
                        9007199254740992.0;
    // With no argument, or a NULL one, the result is the unit value in [0, 1).
    if (node.Arguments.empty() || node.Arguments[0]->IsNull) {
      StoreFloat(node, unit);
      return;
    }
    // A range of 0 or less gives 0. A range up to UINT32_MAX is drawn directly from the engine as
    // a whole number. A larger range scales the unit value and floors it, so a range of
    // 10000000000 gives floor(unit * 10000000000).
    const int64_t range = IntegerOf(*node.Arguments[0]);
    if (range <= 0) {
      StoreFloat(node, 0);
    } else if (range <= int64_t(UINT32_MAX)) {
      StoreFloat(node, double(e.engine_.RandomNumber(uint32_t(range))));
    } else {
      StoreFloat(node, std::floor(unit * double(range)));
    }
  }

  static void Abs(E& e, TExpToken& node) {
    if (!NumericArguments(e, node, 1)) return;
    const TExpToken& x = *node.Arguments[0];
    // The node's type follows its argument (R::Argument), so the branches follow the argument's
    // kind of number.
    if (node.DataType == kTypeFloat) {
      StoreFloat(node, std::fabs(FloatOf(x)));
    } else if (node.DataType == kTypeBcd) {
      const int64_t currency = BcdCurrencyOf(x);
      // The smallest currency value has no positive counterpart, so taking its absolute value is
      // an overflow.
      if (currency == INT64_MIN) e.RaiseEvaluationError(node, kNumericOverflowMessage);
      StoreBcd(node, currency < 0 ? -currency : currency);
    } else {
      const int64_t value = IntegerOf(x);
      // The limit depends on the node's type. A SmallInt -32768 gives 32768, which is above
      // INT16_MAX and faults. INT64_MIN is refused for every type because negating it overflows.
      const int64_t limit = node.DataType == kTypeSmallInt  ? INT16_MAX
                            : node.DataType == kTypeInteger ? INT32_MAX
                            : node.DataType == kTypeWord    ? UINT16_MAX
                                                            : INT64_MAX;
      if (value == INT64_MIN || (value < 0 ? -value : value) > limit) {
        e.RaiseEvaluationError(node, kNumericOverflowMessage);
      }
      StoreInteger(node, value < 0 ? -value : value);
    }
  }

  static void RoundOrTruncate(E& e, TExpToken& node, bool round) {
    if (!NumericArguments(e, node, 1)) return;
    const TExpToken& x = *node.Arguments[0];
    // The optional second argument is the number of decimal digits kept. A negative number of
    // digits works on the digits left of the point.
    const int64_t digits = node.Arguments.size() > 1 ? IntegerOf(*node.Arguments[1]) : 0;
    if (node.DataType == kTypeFloat) {
      // Digits are clamped to -20 .. 20. ROUND(1.25 TO 1) gives factor 10, scaled 12.5, then 12.5
      // + 0.5 = 13, so 1.3; -1.25 gives -1.3, because halves round away from zero. ROUND(1234 TO
      // -2) gives scaled 12.34, whole 12, result 1200.
      const int d = int(std::clamp<int64_t>(digits, -20, 20));
      const double value = FloatOf(x);
      const double factor = std::pow(10.0, std::abs(d));
      const double scaled = d >= 0 ? value * factor : value / factor;
      // Beyond 2^52 a double has no fraction left to round away.
      if (!std::isfinite(scaled) || std::fabs(scaled) >= 4503599627370496.0) {
        // A scaled value that is infinite or too large to hold a fraction is returned without
        // rounding.
        e.StoreCheckedFloat(node, value);
        return;
      }
      const double whole = std::trunc(round ? scaled + (scaled < 0 ? -0.5 : 0.5) : scaled);
      e.StoreCheckedFloat(node, d >= 0 ? whole / factor : whole * factor);
      return;
    }
    if (node.DataType == kTypeBcd) {
      // For currency the digits run from -14 to kCurrencyScale, and unit is the currency step the
      // result must be a multiple of.
      const int d = int(std::clamp<int64_t>(digits, -14, kCurrencyScale));
      const int64_t unit = PowerOfTen(kCurrencyScale - d);
      const int64_t currency = BcdCurrencyOf(x);
      int64_t quotient = currency / unit;
      const int64_t remainder = currency % unit;
      // Rounds halves away from zero. With unit 100, currency 12350 gives quotient 123 and
      // remainder 50; 50 * 2 >= 100, so the quotient becomes 124 and the result 12400. -12350
      // gives -12400, and TRUNCATE keeps 123, giving 12300.
      if (round && (remainder < 0 ? -remainder : remainder) * 2 >= unit) {
        quotient += currency < 0 ? -1 : 1;
      }
      int64_t result = 0;
      // Rounding up near the end of the range can push quotient * unit outside int64_t, which is
      // raised as an overflow fault.
      if (__builtin_mul_overflow(quotient, unit, &result)) {
        e.RaiseEvaluationError(node, kNumericOverflowMessage);
      }
      StoreBcd(node, result);
      return;
    }
    // An integer has no fraction to round, so it is only converted into the node's type.
    e.ConvertInto(x, node);  // integers are returned unchanged
  }
  static void Round(E& e, TExpToken& node) { RoundOrTruncate(e, node, true); }
  static void Truncate(E& e, TExpToken& node) { RoundOrTruncate(e, node, false); }

  static void Whole(E& e, TExpToken& node, bool ceiling) {
    if (!NumericArguments(e, node, 1)) return;
    const TExpToken& x = *node.Arguments[0];
    int64_t result = 0;
    // The branch follows the argument's type. The node itself is a LargeInt in the table.
    if (x.DataType == kTypeFloat) {
      const double value = ceiling ? std::ceil(FloatOf(x)) : std::floor(FloatOf(x));
      if (std::isnan(value)) e.RaiseEvaluationError(node, kInvalidFloatMessage);
      // Only values in [-2^63, 2^63) fit an int64_t.
      if (value >= kTwoTo63 || value < -kTwoTo63) {
        e.RaiseEvaluationError(node, kNumericOverflowMessage);
      }
      result = int64_t(value);
    } else if (x.DataType == kTypeBcd) {
      const int64_t currency = BcdCurrencyOf(x);
      // Integer division truncates toward zero, so only a positive remainder needs raising for
      // CEILING and only a negative one lowering for FLOOR. -25000 gives -2 with remainder -5000,
      // so FLOOR gives -3 and CEILING gives -2.
      result = currency / 10000;
      const int64_t remainder = currency % 10000;
      if (ceiling && remainder > 0) ++result;
      if (!ceiling && remainder < 0) --result;
    } else {
      result = IntegerOf(x);
    }
    StoreInteger(node, result);
  }
  static void Ceiling(E& e, TExpToken& node) { Whole(e, node, true); }
  static void Floor(E& e, TExpToken& node) { Whole(e, node, false); }

  static void Sign(E& e, TExpToken& node) {
    if (!NumericArguments(e, node, 1)) return;
    const TExpToken& x = *node.Arguments[0];
    int result = 0;
    if (x.DataType == kTypeFloat) {
      const double value = FloatOf(x);
      // A NaN is neither above nor below 0, so its sign is 0.
      result = value > 0 ? 1 : (value < 0 ? -1 : 0);
    } else {
      const int64_t value = x.DataType == kTypeBcd ? BcdCurrencyOf(x) : IntegerOf(x);
      result = value > 0 ? 1 : (value < 0 ? -1 : 0);
    }
    StoreInteger(node, result);
  }

  static void Mod(E& e, TExpToken& node) {
    if (!NumericArguments(e, node, 2)) return;
    const int64_t a = IntegerOf(*node.Arguments[0]), b = IntegerOf(*node.Arguments[1]);
    if (b == 0) e.RaiseEvaluationError(node, kDivisionByZeroMessage);
    // Any value modulo -1 is 0, so that case is answered directly; INT64_MIN % -1 would otherwise
    // give a quotient that does not fit int64_t. Otherwise the sign follows the dividend: MOD(-7,
    // 3) is -1.
    StoreInteger(node, b == -1 ? 0 : a % b);
  }

  // The floating point functions, through the descriptor's Math.
  static void Math(E& e, TExpToken& node) {
    // The descriptor is looked up again by code and supplies both the argument count and the Math
    // function. EvaluateFunction already found it, so it is not null here.
    const TFunctionDescriptor* function = FindFunction(node.OperatorCode);
    if (!NumericArguments(e, node, function->MinArguments)) return;
    const double a = FloatOf(*node.Arguments[0]);
    // A one-argument function gets 0.0 as its unused second operand.
    const double b = node.Arguments.size() > 1 ? FloatOf(*node.Arguments[1]) : 0.0;
    std::string_view fault;
    // Math reports a domain fault through fault, and that fault is raised before any result is
    // stored.
    const double result = function->Math(a, b, fault);
    if (!fault.empty()) e.RaiseEvaluationError(node, fault);
    e.StoreCheckedFloat(node, result);
  }

  // --- dates and times

  static void CurrentDate(E&, TExpToken& node) {
    // Reads the local clock on every evaluation; these functions have no arguments to evaluate.
    StoreInteger(node, DateTimeToDateValue(platform::NowLocal()));
  }
  static void CurrentTime(E&, TExpToken& node) {
    StoreInteger(node, DateTimeToTimeValue(platform::NowLocal()));
  }
  static void CurrentTimestamp(E&, TExpToken& node) {
    StoreFloat(node, DateTimeToTimestampValue(platform::NowLocal()));
  }
  static void CurrentGuid(E&, TExpToken& node) { StoreText(node, NewGuidText()); }

  // A count of milliseconds split into 365-day years, days, hours, minutes, seconds and
  // milliseconds; the code picks the part.
  static void MSecsPart(E& e, TExpToken& node) {
    if (!DateArgument(e, node)) return;
    // Rounds to whole milliseconds before the int64_t range check.
    const double rounded = std::round(FloatOf(*node.Arguments[0]));
    if (std::isnan(rounded)) e.RaiseEvaluationError(node, kInvalidFloatMessage);
    if (rounded >= kTwoTo63 || rounded < -kTwoTo63) {
      e.RaiseEvaluationError(node, kNumericOverflowMessage);
    }
    int64_t rest = int64_t(rounded);
    // C++ division truncates toward zero, so a negative count gives parts that are all zero or
    // negative. For example, 90061001 ms is 0 years, 1 day, 1 hour, 1 minute, 1 second and 1
    // millisecond.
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
    // The part is chosen by the code's distance from kFnYearsFromMSecs, so the six codes must
    // follow one another in the order of the parts array.
    StoreInteger(node, parts[node.OperatorCode - kFnYearsFromMSecs]);
  }

  // EXTRACT: a Date has time 0, a Time is taken on day 1 of year 1; the code picks the part.
  static void Extract(E& e, TExpToken& node) {
    if (!DateArgument(e, node)) return;
    const TExpToken& value = *node.Arguments[0];
    platform::DateTimeParts parts;
    double date_time = 0;
    bool valid = false;
    const bool time_only = value.DataType == kTypeTime;
    // The clamp hands any out-of-range integer on as an int32_t, which DateValueToDateTime can
    // then refuse.
    if (value.DataType == kTypeDate) {
      valid = DateValueToDateTime(
          int32_t(std::clamp<int64_t>(IntegerOf(value), INT32_MIN, INT32_MAX)), date_time);
    } else if (time_only) {
      const int64_t ms = IntegerOf(value);
      // A time outside one day is invalid. Within a day, the time is split directly, with day 1 of
      // year 1 as the date.
      valid = ms >= 0 && ms < kMSecsPerDayValue;
      parts = platform::DateTimeParts{
          1, 1, 1, int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60), int(ms % 1000)};
    } else if (value.DataType == kTypeTimestamp) {
      valid = TimestampValueToDateTime(FloatOf(value), date_time);
    }
    // Dates and timestamps are decoded from the date-time value, and any failed conversion or
    // decoding raises the range fault.
    if (!time_only) valid = valid && platform::DecodeDateTime(date_time, parts);
    if (!valid) e.RaiseEvaluationError(node, kDateTimeRangeMessage);
    const auto part = TDatePart(node.OperatorCode - kFnExtractYear);
    StoreInteger(node, DatePartOf(part, parts, date_time, time_only));
  }

  // --- IF, IFNULL, COALESCE, NULLIF, CASE

  static void RequirePresent(E& e, TExpToken& node) {
    // Every argument is checked up front, because these functions then evaluate only some of them.
    for (const std::unique_ptr<TExpToken>& argument : node.Arguments) {
      if (!argument) e.RaiseMalformed(node);
    }
  }
  static void Choose(E& e, TExpToken& node, TExpToken& chosen) {
    // Only the chosen argument is evaluated, so a fault in a branch not taken is never raised. Its
    // value is then converted into the node's own type.
    e.Evaluate(chosen);
    e.ConvertInto(chosen, node);
  }

  static void If(E& e, TExpToken& node) {
    RequirePresent(e, node);
    if (node.Arguments.size() < 3) e.RaiseMalformed(node);
    e.Evaluate(*node.Arguments[0]);
    // IF with a NULL condition takes the ELSE branch.
    Choose(e, node, Truth(*node.Arguments[0]) ? *node.Arguments[1] : *node.Arguments[2]);
  }

  static void IfNull(E& e, TExpToken& node) {
    RequirePresent(e, node);
    if (node.Arguments.size() < 3) e.RaiseMalformed(node);
    e.Evaluate(*node.Arguments[0]);
    // IFNULL(x THEN a ELSE b) gives a when x is NULL and b otherwise.
    Choose(e, node, node.Arguments[0]->IsNull ? *node.Arguments[1] : *node.Arguments[2]);
  }

  static void Coalesce(E& e, TExpToken& node) {
    RequirePresent(e, node);
    for (std::unique_ptr<TExpToken>& argument : node.Arguments) {
      // Arguments are evaluated in order until the first non-NULL one, and later arguments are not
      // evaluated. When all are NULL, the result is NULL.
      e.Evaluate(*argument);
      if (!argument->IsNull) {
        e.ConvertInto(*argument, node);
        return;
      }
    }
    StoreNull(node);
  }

  static void NullIf(E& e, TExpToken& node) {
    RequirePresent(e, node);
    auto& args = node.Arguments;
    if (args.size() < 2) e.RaiseMalformed(node);
    e.Evaluate(*args[0]);
    e.Evaluate(*args[1]);
    // Uses the "=" NULL rules, so two NULLs count as equal and give a NULL result. A NULL against
    // a value is unequal, so the result is the first argument, which is NULL.
    const bool equal = e.Equal(*args[0], *args[1], node);
    // The hidden third argument added by the verifier receives the outcome of the comparison.
    if (args.size() > 2) args[2]->SetBooleanValue(equal);
    if (equal) {
      StoreNull(node);
    } else {
      e.ConvertInto(*args[0], node);
    }
  }

  static void Case(E& e, TExpToken& node) {
    RequirePresent(e, node);
    if (node.Arguments.size() < 2) e.RaiseMalformed(node);
    // Argument 0 holds the WHEN conditions and argument 1 the results. Conditions and results are
    // paired up to the shorter of the two lists.
    std::vector<std::unique_ptr<TExpToken>>& conditions = node.Arguments[0]->Arguments;
    std::vector<std::unique_ptr<TExpToken>>& results = node.Arguments[1]->Arguments;
    for (size_t i = 0; i < conditions.size() && i < results.size(); ++i) {
      if (!conditions[i] || !results[i]) e.RaiseMalformed(node);
      e.Evaluate(*conditions[i]);
      // Conditions are tried in order, and a NULL condition counts as false. The first true
      // condition picks its result, and later conditions are not evaluated.
      if (Truth(*conditions[i])) {
        Choose(e, node, *results[i]);
        return;
      }
    }
    // There is an ELSE when the results outnumber the conditions: with two WHENs and three
    // results, the third result is the ELSE. With no ELSE and no true condition, the result is
    // NULL.
    if (results.size() > conditions.size() && results.back()) {
      Choose(e, node, *results.back());
    } else {
      StoreNull(node);
    }
  }
};

void TExpressionEvaluator::EvaluateFunction(TExpToken& node) {
  // Codes with no descriptor, and descriptors without an evaluation such as the CASE WHEN and CASE
  // THEN lists, go to Unknown, which refuses them unless an argument is NULL.
  const TFunctionDescriptor* function = FindFunction(node.OperatorCode);
  if (function == nullptr || function->Evaluate == nullptr) {
    TFunctionCalls::Unknown(*this, node);
    return;
  }
  function->Evaluate(*this, node);
}

// --- the table ----------------------------------------------------------------------------------

namespace {

using F = TFunctionForm;
using G = TArgumentGrammar;
using A = TArgumentRule;
using R = TResultRule;
using V = TVolatility;
using C = TExpressionEvaluator::TFunctionCalls;

constexpr uint32_t kAny = kAnyArgumentCount;

// The shapes most functions share.
constexpr TFunctionDescriptor Aggregate(uint8_t code, std::string_view name, A argument, R result,
                                        uint8_t type = 0) {
  // Every aggregate has a single spelling, its own name, and exactly one argument. The same
  // argument rule fills all three slots, and the value is fetched from the row source through
  // C::Aggregate.
  return {.Code = code,
          .Name = name,
          .Spellings = {{{name}}},
          .MinArguments = 1,
          .MaxArguments = 1,
          .Aggregate = true,
          .Arguments = {argument, argument, argument},
          .Result = result,
          .ResultType = type,
          .Volatility = V::Always,
          .Evaluate = C::Aggregate};
}

// One numeric argument, a Float result computed by `math`.
constexpr TFunctionDescriptor MathFunction(uint8_t code, std::string_view name, TMathFunction math,
                                           uint32_t arguments = 1,
                                           std::array<std::string_view, 2> separators = {}) {
  // The minimum and maximum argument counts are equal. The separators are the words or signs
  // between arguments, "," for ATAN2 and "TO" for POWER.
  return {.Code = code,
          .Name = name,
          .Spellings = {{{name}}},
          .MinArguments = arguments,
          .MaxArguments = arguments,
          .Separators = separators,
          .Arguments = {A::Numeric, A::Numeric, A::Numeric},
          .Result = R::Fixed,
          .ResultType = kTypeFloat,
          .Evaluate = C::Math,
          .Math = math};
}

constexpr TFunctionDescriptor Extract(uint8_t code, std::string_view name, std::string_view part,
                                      std::array<TFunctionSpelling, 2> spellings = {}) {
  // Only the YEAR entry is given the EXTRACT spelling and the others have none, so
  // FindFunctionSpelling reaches EXTRACT through the year descriptor alone. Part holds each
  // entry's keyword.
  return {.Code = code,
          .Name = name,
          .Spellings = spellings,
          .MinArguments = 1,
          .MaxArguments = 1,
          .Text = TFunctionText::Extract,
          .Part = part,
          .Arguments = {A::DateTime, A::DateTime, A::DateTime},
          .Result = R::Fixed,
          .ResultType = kTypeInteger,
          .Evaluate = C::Extract};
}

constexpr TFunctionDescriptor MSecsPart(uint8_t code, std::string_view name) {
  // Like MathFunction, but with an Integer result and the shared MSecsPart evaluation, which picks
  // its part by code.
  return {.Code = code,
          .Name = name,
          .Spellings = {{{name}}},
          .MinArguments = 1,
          .MaxArguments = 1,
          .Arguments = {A::Numeric, A::Numeric, A::Numeric},
          .Result = R::Fixed,
          .ResultType = kTypeInteger,
          .Evaluate = C::MSecsPart};
}

constexpr TFunctionDescriptor TrimFunction(uint8_t code, std::string_view name,
                                           std::string_view keyword,
                                           std::array<TFunctionSpelling, 2> spellings,
                                           TFunctionEvaluate evaluate) {
  // Trim functions take the characters first and the text second, and the result's type follows
  // argument 1, the text.
  return {.Code = code,
          .Name = name,
          .Spellings = spellings,
          .MinArguments = 2,
          .MaxArguments = 2,
          .Grammar = G::PrimaryFirst,
          .Text = TFunctionText::Trim,
          .Part = keyword,
          .Arguments = {A::StringOrMemo, A::StringOrMemo, A::StringOrMemo},
          .Result = R::Argument,
          .ResultArgument = 1,
          .Evaluate = evaluate};
}

constexpr TFunctionDescriptor CurrentValue(uint8_t code, std::string_view name, R result,
                                           uint8_t type, V volatility, TFunctionEvaluate evaluate) {
  // No argument counts are set, so these descriptors keep the defaults of TFunctionDescriptor.
  return {.Code = code,
          .Name = name,
          .Spellings = {{{name, F::OptionalParens}}},
          .Result = result,
          .ResultType = type,
          .Volatility = volatility,
          .Evaluate = evaluate};
}

// Converts degrees to radians, so 180 becomes pi.
double Radians(double a) { return a * std::numbers::pi / 180.0; }

constexpr A kS = A::StringOrMemo;
constexpr A kI = A::IntegerKind;
constexpr A kN = A::Numeric;

// Codes must be distinct, because kFunctionIndex keeps only the last entry for a repeated code.
// Positions are stored as uint8_t, so the table may hold at most 255 entries.
constexpr TFunctionDescriptor kFunctionTable[] = {
    Aggregate(kFnSum, "SUM", kN, R::Total),
    Aggregate(kFnRunSum, "RUNSUM", kN, R::Total),
    {.Code = kFnCount,
     .Name = "COUNT",
     .Spellings = {{{"COUNT"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Aggregate = true,
     .StarArgument = true,
     .Result = R::Count,
     .ResultType = kTypeInteger,
     .Volatility = V::Always,
     .Evaluate = C::Aggregate},
    Aggregate(kFnMin, "MIN", A::Ordered, R::Extreme),
    Aggregate(kFnMax, "MAX", A::Ordered, R::Extreme),
    Aggregate(kFnAvg, "AVG", A::NumericOrDateTime, R::Total),
    Aggregate(kFnStdDev, "STDDEV", kN, R::Fixed, kTypeFloat),
    {.Code = kFnUpper,
     .Name = "UPPER",
     .Spellings = {{{"UPPER"}, {"UCASE"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Arguments = {kS, kS, kS},
     .Result = R::Argument,
     .Evaluate = C::Upper},
    {.Code = kFnLower,
     .Name = "LOWER",
     .Spellings = {{{"LOWER"}, {"LCASE"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Arguments = {kS, kS, kS},
     .Result = R::Argument,
     .Evaluate = C::Lower},
    {.Code = kFnSubstring,
     .Name = "SUBSTRING",
     .Spellings = {{{"SUBSTRING"}}},
     .MinArguments = 2,
     .MaxArguments = 3,
     .Separators = {"FROM", "FOR"},
     .Arguments = {kS, kI, kI},
     .Result = R::Argument,
     .Evaluate = C::Substring},
    {.Code = kFnReplace,
     .Name = "REPLACE",
     .Spellings = {{{"REPLACE"}}},
     .MinArguments = 3,
     .MaxArguments = 3,
     .Separators = {"WITH", "IN"},
     .Arguments = {kS, kS, kS},
     .Result = R::Argument,
     .ResultArgument = 2,
     .Evaluate = C::Replace},
    {.Code = kFnPosition,
     .Name = "POSITION",
     .Spellings = {{{"POS"}, {"POSITION"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {"IN"},
     .Arguments = {kS, kS, kS},
     .Result = R::Fixed,
     .ResultType = kTypeInteger,
     .Evaluate = C::Position},
    {.Code = kFnOccurs,
     .Name = "OCCURS",
     .Spellings = {{{"OCCURS"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {"IN"},
     .Arguments = {kS, kS, kS},
     .Result = R::Fixed,
     .ResultType = kTypeInteger,
     .Evaluate = C::Occurs},
    TrimFunction(kFnTrimLeading, "TRIM LEADING", "LEADING", {{{"LTRIM", F::TrimBlanks}}},
                 C::TrimLeading),
    TrimFunction(kFnTrimTrailing, "TRIM TRAILING", "TRAILING", {{{"RTRIM", F::TrimBlanks}}},
                 C::TrimTrailing),
    TrimFunction(kFnTrimBoth, "TRIM BOTH", "BOTH",
                 {{{"TRIM", F::Trim}, {"ALLTRIM", F::TrimBlanks}}}, C::TrimBoth),
    {.Code = kFnLength,
     .Name = "LENGTH",
     .Spellings = {{{"LENGTH"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Arguments = {kS, kS, kS},
     .Result = R::Fixed,
     .ResultType = kTypeInteger,
     .Evaluate = C::Length},
    {.Code = kFnLeft,
     .Name = "LEFT",
     .Spellings = {{{"LEFT"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {"FOR"},
     .Arguments = {kS, kI, kI},
     .Result = R::Argument,
     .Evaluate = C::Left},
    {.Code = kFnRight,
     .Name = "RIGHT",
     .Spellings = {{{"RIGHT"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {"FOR"},
     .Arguments = {kS, kI, kI},
     .Result = R::Argument,
     .Evaluate = C::Right},
    {.Code = kFnRepeat,
     .Name = "REPEAT",
     .Spellings = {{{"REPEAT"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {"FOR"},
     .Arguments = {kS, kI, kI},
     .Result = R::Repeat,
     .Evaluate = C::Repeat},
    {.Code = kFnConcat,
     .Name = "CONCAT",
     .Spellings = {{{"CONCAT"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {"WITH"},
     .Arguments = {kS, kS, kS},
     .Result = R::Concat,
     .Evaluate = C::Concat},
    {.Code = kFnCast,
     .Name = "CAST",
     .Spellings = {{{"CAST", F::Cast}}},
     .MinArguments = 1,
     .MaxArguments = 3,
     .Grammar = G::FullFirst,
     .Text = TFunctionText::Cast,
     .Result = R::Cast,
     .BareCondition = true,
     .Evaluate = C::Cast},
    Extract(kFnExtractYear, "EXTRACT YEAR", "YEAR", {{{"EXTRACT", F::Extract}}}),
    Extract(kFnExtractMonth, "EXTRACT MONTH", "MONTH"),
    Extract(kFnExtractWeek, "EXTRACT WEEK", "WEEK"),
    Extract(kFnExtractDay, "EXTRACT DAY", "DAY"),
    Extract(kFnExtractDayOfWeek, "EXTRACT DAYOFWEEK", "DAYOFWEEK"),
    Extract(kFnExtractDayOfYear, "EXTRACT DAYOFYEAR", "DAYOFYEAR"),
    Extract(kFnExtractHour, "EXTRACT HOUR", "HOUR"),
    Extract(kFnExtractMinute, "EXTRACT MINUTE", "MINUTE"),
    Extract(kFnExtractSecond, "EXTRACT SECOND", "SECOND"),
    Extract(kFnExtractMSecond, "EXTRACT MSECOND", "MSECOND"),
    MSecsPart(kFnYearsFromMSecs, "YEARSFROMMSECS"),
    MSecsPart(kFnDaysFromMSecs, "DAYSFROMMSECS"),
    MSecsPart(kFnHoursFromMSecs, "HOURSFROMMSECS"),
    MSecsPart(kFnMinsFromMSecs, "MINSFROMMSECS"),
    MSecsPart(kFnSecsFromMSecs, "SECSFROMMSECS"),
    MSecsPart(kFnMSecsFromMSecs, "MSECSFROMMSECS"),
    {.Code = kFnIf,
     .Name = "IF",
     .Spellings = {{{"IF"}}},
     .MinArguments = 3,
     .MaxArguments = 3,
     .Separators = {"THEN", "ELSE"},
     .Grammar = G::Full,
     .PredicateArguments = true,
     .Arguments = {A::Condition, A::Any, A::Any},
     .Result = R::Choice,
     .ResultArgument = 1,
     .BareCondition = true,
     .Evaluate = C::If},
    {.Code = kFnCoalesce,
     .Name = "COALESCE",
     .Spellings = {{{"COALESCE"}}},
     .MinArguments = 1,
     .MaxArguments = kAny,
     .Grammar = G::Full,
     .Result = R::Choice,
     .BareCondition = true,
     .Evaluate = C::Coalesce},
    {.Code = kFnIfNull,
     .Name = "IFNULL",
     .Spellings = {{{"IFNULL"}}},
     .MinArguments = 3,
     .MaxArguments = 3,
     .Separators = {"THEN", "ELSE"},
     .Grammar = G::Full,
     .Result = R::Choice,
     .ResultArgument = 1,
     .BareCondition = true,
     .Evaluate = C::IfNull},
    {.Code = kFnAbs,
     .Name = "ABS",
     .Spellings = {{{"ABS"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Arguments = {kN, kN, kN},
     .Result = R::Argument,
     .Evaluate = C::Abs},
    {.Code = kFnRound,
     .Name = "ROUND",
     .Spellings = {{{"ROUND"}}},
     .MinArguments = 1,
     .MaxArguments = 2,
     .Separators = {"TO"},
     .Grammar = G::PrimarySecond,
     .Arguments = {kN, kI, kI},
     .Result = R::Argument,
     .Evaluate = C::Round},
    // Also the infix operator a MOD b (kind 2).
    {.Code = kOpMod,
     .Name = "MOD",
     .Spellings = {{{"MOD"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {","},
     .Arguments = {kI, kI, kI},
     .Result = R::Mod,
     .Evaluate = C::Mod},
    MathFunction(kFnAcos, "ACOS", [](double a, double, std::string_view&) { return std::acos(a); }),
    MathFunction(kFnAsin, "ASIN", [](double a, double, std::string_view&) { return std::asin(a); }),
    MathFunction(kFnAtan, "ATAN", [](double a, double, std::string_view&) { return std::atan(a); }),
    MathFunction(kFnAtan2, "ATAN2",
                 [](double a, double b, std::string_view&) { return std::atan2(a, b); }, 2, {","}),
    {.Code = kFnCeiling,
     .Name = "CEILING",
     .Spellings = {{{"CEILING"}, {"CEIL"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Arguments = {kN, kN, kN},
     .Result = R::Fixed,
     .ResultType = kTypeLargeInt,
     .Evaluate = C::Ceiling},
    MathFunction(kFnCos, "COS", [](double a, double, std::string_view&) { return std::cos(a); }),
    MathFunction(kFnCot, "COT",
                 [](double a, double, std::string_view& fault) {
                   // The cotangent is computed as 1 / tan, and a tangent of exactly 0 is reported
                   // as division by zero instead of returning an infinity.
                   const double tangent = std::tan(a);
                   if (tangent == 0) fault = kDivisionByZeroMessage;
                   return 1.0 / tangent;
                 }),
    MathFunction(kFnDegrees, "DEGREES",
                 [](double a, double, std::string_view&) { return a * 180.0 / std::numbers::pi; }),
    MathFunction(kFnExp, "EXP", [](double a, double, std::string_view&) { return std::exp(a); }),
    {.Code = kFnFloor,
     .Name = "FLOOR",
     .Spellings = {{{"FLOOR"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Arguments = {kN, kN, kN},
     .Result = R::Fixed,
     .ResultType = kTypeLargeInt,
     .Evaluate = C::Floor},
    MathFunction(kFnLog, "LOG",
                 [](double a, double, std::string_view& fault) {
                   // !(a > 0) is true for zero, for negatives and for NaN, so each of them faults
                   // before std::log can return minus infinity or NaN.
                   if (!(a > 0)) fault = kInvalidFloatMessage;
                   return std::log(a);
                 }),
    MathFunction(kFnLog10, "LOG10",
                 [](double a, double, std::string_view& fault) {
                   // The same domain test as LOG, for the base-10 logarithm.
                   if (!(a > 0)) fault = kInvalidFloatMessage;
                   return std::log10(a);
                 }),
    CurrentValue(kFnPi, "PI", R::Fixed, kTypeFloat, V::None, C::Pi),
    MathFunction(kFnPower, "POWER",
                 [](double a, double b, std::string_view&) { return std::pow(a, b); }, 2, {"TO"}),
    MathFunction(kFnRadians, "RADIANS",
                 [](double a, double, std::string_view&) { return Radians(a); }),
    {.Code = kFnRand,
     .Name = "RAND",
     .Spellings = {{{"RAND", F::Rand}}},
     .MinArguments = 0,
     .MaxArguments = 1,
     .Arguments = {kI, kI, kI},
     .Result = R::Fixed,
     .ResultType = kTypeFloat,
     .Volatility = V::Always,
     .Evaluate = C::Rand},
    {.Code = kFnSign,
     .Name = "SIGN",
     .Spellings = {{{"SIGN"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Arguments = {kN, kN, kN},
     .Result = R::Fixed,
     .ResultType = kTypeInteger,
     .Evaluate = C::Sign},
    MathFunction(kFnSin, "SIN", [](double a, double, std::string_view&) { return std::sin(a); }),
    MathFunction(kFnSqrt, "SQRT", [](double a, double, std::string_view&) { return std::sqrt(a); }),
    MathFunction(kFnTan, "TAN", [](double a, double, std::string_view&) { return std::tan(a); }),
    {.Code = kFnTrunc,
     .Name = "TRUNCATE",
     .Spellings = {{{"TRUNCATE"}, {"TRUNC"}}},
     .MinArguments = 1,
     .MaxArguments = 2,
     .Separators = {"TO"},
     .Grammar = G::PrimarySecond,
     .Arguments = {kN, kI, kI},
     .Result = R::Argument,
     .Evaluate = C::Truncate},
    {.Code = kFnTextSearch,
     .Name = "TEXTSEARCH",
     .Spellings = {{{"TEXTSEARCH"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {"IN"},
     .Grammar = G::PrimarySecond,
     .Result = R::TextSearch,
     .ResultType = kTypeBoolean,
     .BareCondition = true,
     .Volatility = V::Always,
     .Evaluate = C::TextSearch},
    {.Code = kFnTextOccurs,
     .Name = "TEXTOCCURS",
     .Spellings = {{{"TEXTOCCURS"}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Separators = {"IN"},
     .Grammar = G::PrimarySecond,
     .Result = R::TextSearch,
     .ResultType = kTypeInteger,
     .Volatility = V::Always,
     .Evaluate = C::TextSearch},
    {.Code = kFnLastAutoInc,
     .Name = "LASTAUTOINC",
     .Spellings = {{{"LASTAUTOINC"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Grammar = G::PrimaryFirst,
     .Result = R::TableName,
     .ResultType = kTypeInteger,
     .Volatility = V::Always,
     .Evaluate = C::LastAutoInc},
    {.Code = kFnIdentCurrent,
     .Name = "IDENT_CURRENT",
     .Spellings = {{{"IDENT_CURRENT"}}},
     .MinArguments = 1,
     .MaxArguments = 1,
     .Grammar = G::PrimaryFirst,
     .Result = R::TableName,
     .ResultType = kTypeInteger,
     .Volatility = V::Always,
     .Evaluate = C::LastAutoInc},
    // Parsed by the name the engine registered it with (TExpressionParser).
    {.Code = kFnCustom,
     .Name = "CUSTOM",
     .MinArguments = 0,
     .MaxArguments = TCustomFunctionDescriptor::kMaxParams,
     .Grammar = G::Full,
     .Result = R::Custom,
     .BareCondition = true,
     .Volatility = V::Always,
     .Evaluate = C::Custom},
    CurrentValue(kFnCurrentDate, "CURRENT_DATE", R::Fixed, kTypeDate, V::Clock, C::CurrentDate),
    CurrentValue(kFnCurrentTime, "CURRENT_TIME", R::Fixed, kTypeTime, V::Clock, C::CurrentTime),
    CurrentValue(kFnCurrentTimestamp, "CURRENT_TIMESTAMP", R::Fixed, kTypeTimestamp, V::Clock,
                 C::CurrentTimestamp),
    CurrentValue(kFnCurrentGuid, "CURRENT_GUID", R::Guid, kTypeString, V::Always, C::CurrentGuid),
    // The verifier adds a hidden third argument that holds the outcome of the comparison.
    {.Code = kFnNullIf,
     .Name = "NULLIF",
     .Spellings = {{{"NULLIF"}}},
     .MinArguments = 2,
     .MaxArguments = 3,
     .Separators = {","},
     .Grammar = G::Full,
     .Result = R::NullIf,
     .BareCondition = true,
     .Evaluate = C::NullIf},
    {.Code = kFnCase,
     .Name = "CASE",
     .Spellings = {{{"CASE", F::Case}}},
     .MinArguments = 2,
     .MaxArguments = 2,
     .Text = TFunctionText::Case,
     .Result = R::Case,
     .BareCondition = true,
     .Evaluate = C::Case},
    // The arguments of CASE: the WHEN conditions, and the results with the ELSE result last.
    {.Code = kCaseWhenList,
     .Name = "CASE WHEN",
     .MinArguments = 1,
     .MaxArguments = kAny,
     .Grammar = G::Full},
    {.Code = kCaseThenList,
     .Name = "CASE THEN",
     .MinArguments = 2,
     .MaxArguments = kAny,
     .Grammar = G::Full},
};

// Table position + 1 by code (0: no function).
constexpr std::array<uint8_t, 256> kFunctionIndex = [] {
  // The index is built at compile time, and a slot left at 0 means no function has that code.
  std::array<uint8_t, 256> index{};
  for (size_t i = 0; i < std::size(kFunctionTable); ++i) {
    // A repeated code would overwrite its earlier position here.
    index[kFunctionTable[i].Code] = uint8_t(i + 1);
  }
  return index;
}();

}  // namespace

bool TFunctionDescriptor::ArgumentIsFull(size_t index) const {
  // The Full grammar makes every argument full, while FullFirst makes only the first one full.
  return Grammar == G::Full || (Grammar == G::FullFirst && index == 0);
}

bool TFunctionDescriptor::ArgumentIsPrimary(size_t index) const {
  // Exactly one argument position can be primary: the first under PrimaryFirst or the second under
  // PrimarySecond. No other grammar has a primary argument.
  return (Grammar == G::PrimaryFirst && index == 0) || (Grammar == G::PrimarySecond && index == 1);
}

std::span<const TFunctionDescriptor> FunctionTable() { return kFunctionTable; }

const TFunctionDescriptor* FindFunction(uint8_t code) {
  const uint8_t position = kFunctionIndex[code];
  // The lookup takes constant time. Position 0 means no entry; any other position is one past the
  // table index.
  return position == 0 ? nullptr : &kFunctionTable[position - 1];
}

const TFunctionDescriptor* FindFunctionSpelling(std::string_view name,
                                                const TFunctionSpelling*& spelling) {
  // Searches in table order and returns the first descriptor with a spelling that SameName
  // accepts, setting spelling to that entry. Empty spelling slots are skipped. Returns nullptr
  // when nothing matches, and then spelling is left unchanged.
  for (const TFunctionDescriptor& function : kFunctionTable) {
    for (const TFunctionSpelling& candidate : function.Spellings) {
      if (!candidate.Name.empty() && SameName(candidate.Name, name)) {
        spelling = &candidate;
        return &function;
      }
    }
  }
  return nullptr;
}

// --- CAST, TEXTSEARCH and custom functions, which use the evaluator's own state -------------

void TExpressionEvaluator::EvaluateCast(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  if (args.empty() || !args[0]) RaiseMalformed(node);
  TExpToken& operand = *args[0];
  // The operand is evaluated before the target size is worked out, because ConvertValue reads its
  // computed value.
  Evaluate(operand);
  // The size of the target: its declared length (an integer constant), fixed for GUID.
  uint32_t size = 0;
  // The second argument, when present, is read as the declared length; without it the length is 0.
  const int64_t length = args.size() > 1 && args[1] ? IntegerOf(*args[1]) : 0;
  if (node.DataType == kTypeString) {
    // A string target holds the declared length plus one, clamped to 0 .. 65535 first, so CHAR(10)
    // gives size 11. A GUID string keeps its fixed size whatever the length. Bytes targets take
    // the length itself.
    size = node.SubType == kSubtypeGuid ? 39 : uint32_t(std::clamp<int64_t>(length, 0, 65535) + 1);
  } else if (node.DataType == kTypeBytes || node.DataType == kTypeVarBytes) {
    size = uint32_t(std::clamp<int64_t>(length, 0, 65535));
  }
  std::string error;
  TValueTarget target{node.DataType, node.SubType, size, node.Scale};
  // ConvertValue writes the converted value into the node, and a failed conversion raises its
  // message as the fault.
  if (!ConvertValue(operand, node, target, error)) RaiseEvaluationError(node, error);
  // The text form of times follows the evaluator's setting.
  if (node.DataType == kTypeString && !operand.IsNull &&
      (operand.DataType == kTypeTime || operand.DataType == kTypeTimestamp) && twenty_four_hour_) {
    // With twenty-four-hour time set, a Time or Timestamp converted to text is written again, this
    // time from ValueToText, and cut to size - 1 characters. With size 6, at most 5 characters are
    // kept.
    std::string text = ValueToText(operand, true);
    if (size > 0 && text.size() > size - 1) text.resize(size - 1);
    StoreText(node, text);
  }
}

// Compares the words of the first argument with the words of the column's text. Both arguments are
// evaluated first, and the split and count then follow the table's full-text parameters.
void TExpressionEvaluator::EvaluateTextSearch(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  if (args.size() < 2 || !args[0] || !args[1]) RaiseMalformed(node);
  TExpToken& words = *args[0];
  TExpToken& column = *args[1];
  Evaluate(words);
  Evaluate(column);

  // A source may supply the parameters of the column's table; otherwise the engine's defaults are
  // used.
  const TTextSearchParams* params =
      source_ != nullptr ? source_->TextSearchParams(column) : nullptr;
  if (params == nullptr) {
    // The defaults are fetched from the engine once per evaluator and kept in members. StopWords
    // points into this same object, which stays valid for the evaluator's life because the
    // evaluator cannot be copied.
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
    // Both word lists are set to the evaluator's locale without case sensitivity whenever the
    // search list differs. A locale change between rows therefore takes effect.
    search_words_.SetLocale(locale_->Id(), false);
    text_words_.SetLocale(locale_->Id(), false);
  }
  // The words to look for and the column's words are split with the same include and space
  // characters.
  engine_.SplitTextIntoWords(table_name_, column.ColumnName, true, true, params->IncludeChars,
                             params->SpaceChars, search_words_, TextOf(words));
  engine_.SplitTextIntoWords(table_name_, column.ColumnName, false, true, params->IncludeChars,
                             params->SpaceChars, text_words_, TextOf(column));

  bool all_found = true;
  bool any_word = false;
  uint64_t occurrences = 0;
  for (size_t i = 0; i < search_words_.Count(); ++i) {
    std::string_view word = search_words_[i];
    // Stop words are skipped completely: they neither count as words searched for nor make the
    // search fail.
    if (params->StopWords != nullptr && params->StopWords->Contains(word)) continue;
    uint64_t count = 0;
    // A word ending in '*' is a prefix. Every trailing '*' is removed, so 'data**' searches
    // 'data', and a word made only of '*' is skipped.
    if (word.back() == '*') {
      while (!word.empty() && word.back() == '*') word.remove_suffix(1);
      if (word.empty()) continue;
      size_t at = 0;
      // The list is sorted, so the walk starts where Find places the prefix. Every following word
      // that starts with the prefix, compared case-insensitively in the locale, is counted, and
      // the first word that does not ends the walk.
      text_words_.Find(word, at);
      for (; at < text_words_.Count(); ++at) {
        const std::string& candidate = text_words_[at];
        if (candidate.size() < word.size() ||
            locale_->Compare(std::string_view(candidate).substr(0, word.size()), word, true) != 0) {
          break;
        }
        // The number kept with each text word is added as its count of occurrences.
        count += text_words_.Objects(at);
      }
    } else {
      size_t at = 0;
      if (text_words_.Find(word, at)) count = text_words_.Objects(at);
    }
    any_word = true;
    // A word with no occurrence makes TEXTSEARCH false, but the counts of the other words still
    // add up for TEXTOCCURS.
    if (count == 0) all_found = false;
    occurrences += count;
  }
  if (node.OperatorCode == kFnTextSearch) {
    // TEXTSEARCH is true only when at least one non-stop word was searched and every such word
    // occurs, so a search made only of stop words is false. TEXTOCCURS sums the counts, capped at
    // INT32_MAX.
    StoreInteger(node, any_word && all_found ? 1 : 0);
  } else {
    StoreInteger(node, int64_t(std::min<uint64_t>(occurrences, INT32_MAX)));
  }
}

void TExpressionEvaluator::EvaluateCustomFunction(TExpToken& node) {
  // The function is found by the name kept in TokenText. An unknown name, or an argument count
  // that differs from the registered parameters, raises the invalid-expression text naming it.
  const TCustomFunctionDescriptor* function = engine_.FindCustomFunction(node.TokenText);
  if (function == nullptr || node.Arguments.size() != function->Params.size()) {
    std::string detail(kParseInvalidText);
    detail.append(node.TokenText).append(kParseFoundText);
    RaiseEvaluationError(node, detail);
  }
  // The vector is resized, not rebuilt, so its elements and their Data buffers are reused from row
  // to row.
  custom_arguments_.resize(node.Arguments.size());
  for (size_t i = 0; i < node.Arguments.size(); ++i) {
    if (!node.Arguments[i]) RaiseMalformed(node);
    TExpToken& argument = *node.Arguments[i];
    Evaluate(argument);
    const TCustomFunctionDescriptor::Param& param = function->Params[i];
    const TExpToken* value = &argument;
    // An argument is converted only when the parameter declares a type (non-zero) and the value is
    // non-NULL with another type or subtype. BCD parameters get the currency scale.
    if (param.DataType != 0 && !argument.IsNull &&
        (argument.DataType != param.DataType || argument.SubType != param.SubType)) {
      std::string error;
      if (!ConvertValue(
              argument, custom_value_,
              TValueTarget{param.DataType, param.SubType, 0,
                           param.DataType == kTypeBcd ? uint8_t(kCurrencyScale) : uint8_t(0)},
              error)) {
        RaiseEvaluationError(argument, error);
      }
      // custom_value_ serves every argument in turn. Its bytes are copied into out.Data below,
      // before the next argument overwrites it.
      value = &custom_value_;
    }
    TCustomFunctionValue& out = custom_arguments_[i];
    // A parameter without a declared type passes the argument's own type and subtype.
    out.DataType = param.DataType != 0 ? param.DataType : value->DataType;
    out.SubType = param.DataType != 0 ? param.SubType : value->SubType;
    out.IsNull = value->IsNull;
    if (value->IsNull) {
      out.Data.clear();
    } else if (IsTextType(value->DataType)) {
      // Texts are passed with a terminating zero byte, and other values as their raw bytes.
      const std::string_view text = TextOf(*value);
      out.Data.assign(text.begin(), text.end());
      out.Data.push_back(0);
    } else {
      out.Data.assign(value->Value(), value->Value() + value->ValueSize());
    }
  }

  // Engine errors from the hook pass through unchanged. Any other std::exception becomes an
  // evaluation fault at the node, with its what() text as the message.
  try {
    engine_.CallCustomFunction(*function, custom_arguments_, custom_result_);
  } catch (const EVARSEKEngineError&) {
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
  result.DataType = custom_result_.DataType;
  result.SubType = custom_result_.SubType;
  result.Scale = result.DataType == kTypeBcd ? uint8_t(kCurrencyScale) : uint8_t(0);
  const std::vector<uint8_t>& data = custom_result_.Data;
  if (IsTextType(result.DataType)) {
    // A text result ends at its first zero byte, or at the end of the data when it has none.
    const auto zero = std::find(data.begin(), data.end(), uint8_t(0));
    StoreText(result, std::string_view(reinterpret_cast<const char*>(data.data()),
                                       size_t(zero - data.begin())));
  } else {
    const uint32_t width = FixedValueSize(result.DataType);
    // The buffer is at least the type's fixed width and is zero-filled. Shorter data is therefore
    // padded with zeros, and longer data is kept whole.
    result.SetValueSize(std::max<uint32_t>(width, uint32_t(data.size())));
    std::memset(result.Value(), 0, result.ValueSize());
    if (!data.empty()) std::memcpy(result.Value(), data.data(), data.size());
    result.IsNull = false;
  }
  // The result is finally converted into the node's own type, and any conversion fault is raised
  // at the node.
  ConvertInto(result, node);
}

}  // namespace varsek
