/*
 * Evaluates and compiles expression trees built from TExpToken nodes. TRecordSource reads column
 * values from a record image. Evaluate dispatches each node by its kind to unary, binary (logic,
 * comparison, arithmetic), extended (LIKE, IN, BETWEEN, subquery) or function evaluation. Every
 * node stores its result in its own value buffer, so a parent reads its children only after
 * evaluating them. Compile copies a tree, folds row-free subtrees into constants, converts
 * constants to the type of the operand they stand against, and rewrites "=" with a trailing "*"
 * and prefix-only LIKE patterns into partial comparisons. Failures are raised through the engine's
 * RaiseEngineError together with the node's source position.
 */
#include "engine/expr/expression_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/expr/expression_function_table.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_value.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// Booleans are stored as a 2-byte little-endian 1 or 0 and are never NULL.
void SetBoolean(TExpToken& node, bool value) {
  node.SetValueSize(2);
  le::PutU16(node.Value(), value ? 1 : 0);
  node.IsNull = false;
}

// A Boolean operand of AND, OR and NOT: NULL reads as false.
bool Truth(const TExpToken& node) { return !node.IsNull && IntegerOf(node) != 0; }

// Depends on the comparison operator codes forming one contiguous range from kOpEqual to
// kOpLessEqual.
bool IsComparisonCode(uint8_t code) { return code >= kOpEqual && code <= kOpLessEqual; }

// The first `characters` characters of a text (a double-byte character counts as one).
std::string_view CharacterPrefix(std::string_view text, uint32_t characters,
                                 const platform::Locale& locale) {
  size_t at = 0;
  // A lead byte takes its following byte along only when such a byte exists. With X as a lead
  // byte, 2 characters of "aXYb" give "aXY".
  for (uint32_t counted = 0; counted < characters && at < text.size(); ++counted) {
    at += at + 1 < text.size() && locale.IsLeadByte(uint8_t(text[at])) ? 2 : 1;
  }
  // A text with fewer characters than requested comes back whole.
  return text.substr(0, at);
}

// Rounds half away from zero. 7/2 gives quotient 3 and remainder 1; twice the remainder (2)
// reaches the divisor (2), so the result is 4. For -7/2, -3 becomes -4.
int64_t RoundedQuotient(__int128 numerator, __int128 denominator) {
  __int128 quotient = numerator / denominator;
  const __int128 remainder = numerator % denominator;
  const __int128 twice = remainder < 0 ? -2 * remainder : 2 * remainder;
  const __int128 divisor = denominator < 0 ? -denominator : denominator;
  if (twice >= divisor) quotient += (numerator < 0) != (denominator < 0) ? -1 : 1;
  // INT64_MIN serves as the overflow marker, so a true result of INT64_MIN is also treated as
  // overflow by callers.
  if (quotient > INT64_MAX || quotient < INT64_MIN) return INT64_MIN;  // caller checks
  return int64_t(quotient);
}

}  // namespace

// --- the record source ---------------------------------------------------------------------------

TRecordSource::TRecordSource(TDataEngine& engine, std::span<const TFieldDescriptor> fields)
    : engine_(engine), fields_(fields) {}

void TRecordSource::FetchColumn(TExpToken& column) {
  const TFieldDescriptor* field = FieldByNumber(fields_, column.FieldNumber);
  // An unknown field number, or a missing record image, raises an out-of-range error naming the
  // column and table.
  if (field == nullptr || image_ == nullptr) {
    engine_.RaiseEngineError(VARSEK_OUTOFRANGE,
                             {.FieldName = column.ColumnName, .TableName = table_name_});
  }
  if (field->IsBlob()) {
    FetchBlob(*field, column);
    return;
  }
  const TFieldValue value = FieldValue(image_, *field);
  // The value size is set before the copy so that the buffer holds exactly the field's bytes.
  column.SetValueSize(value.Size);
  if (value.Present) {
    std::memcpy(column.Value(), value.Data, value.Size);
    // A String whose first character is zero holds no text: it is NULL like an empty one.
    column.IsNull =
        field->FieldType == kTypeString && value.Size > 0 && value.Data[0] == 0 &&
        (field->FieldSubType != kSubtypeWideChar || value.Size < 2 || value.Data[1] == 0);
    // NULL strings are zero-filled so that a stale tail never shows through.
    if (column.IsNull) std::memset(column.Value(), 0, value.Size);
  } else {
    // An absent field value becomes a zero-filled NULL of the field's size.
    std::memset(column.Value(), 0, value.Size);
    column.IsNull = true;
  }
}

void TRecordSource::FetchBlob(const TFieldDescriptor& field, TExpToken& column) {
  // Only a blob with no first block evaluates, as NULL; any stored blob raises a not-a-blob error.
  if (BlobRefOf(image_, field).FirstBlock == 0) {
    StoreNull(column);
    return;
  }
  engine_.RaiseEngineError(VARSEK_NOTABLOB,
                           {.FieldName = field.FieldName, .TableName = table_name_});
}

// --- the evaluator -------------------------------------------------------------------------------

TExpressionEvaluator::TExpressionEvaluator(TDataEngine& engine)
    : engine_(engine), locale_(platform::Locale::Get(platform::kAnsiLocaleId)) {}

void TExpressionEvaluator::SetTableName(std::string_view name) { table_name_ = CutShortText(name); }

void TExpressionEvaluator::SetLocale(const platform::Locale* locale) {
  // A null locale falls back to locale 0. Changing the locale drops both cached LIKE matchers,
  // because each one is built for a single locale.
  const platform::Locale* chosen = locale != nullptr ? locale : platform::Locale::Get(0);
  if (chosen == locale_) return;
  locale_ = chosen;
  for (std::optional<TLikeMatcher>& matcher : like_matchers_) matcher.reset();
}

const TLikeMatcher& TExpressionEvaluator::LikeMatcher(bool case_insensitive) {
  // Slot 1 holds the case-insensitive matcher and slot 0 the case-sensitive one. Each is built on
  // first use.
  std::optional<TLikeMatcher>& matcher = like_matchers_[case_insensitive ? 1 : 0];
  if (!matcher) matcher.emplace(*locale_, case_insensitive);
  return *matcher;
}

void TExpressionEvaluator::RaiseEvaluationError(const TExpToken& node,
                                                std::string_view message) const {
  // Raises with the evaluator's current error_code_. Source positions above INT32_MAX are clamped
  // to fit the signed slots.
  engine_.RaiseEngineError(
      error_code_,
      TErrorSlots{.TableName = table_name_,
                  .DetailMessage = message,
                  .Line = int32_t(std::min<uint32_t>(node.SourceLine, INT32_MAX)),
                  .Column = int32_t(std::min<uint32_t>(node.SourceColumn, INT32_MAX))});
}

void TExpressionEvaluator::EvaluateExpression(TExpToken& root) { Evaluate(root); }

bool TExpressionEvaluator::EvaluateCondition(TExpToken& root) {
  Evaluate(root);
  // A NULL condition counts as false.
  return Truth(root);
}

void TExpressionEvaluator::StoreCheckedFloat(TExpToken& node, double value) {
  // NaN raises an invalid-float error, and either infinity raises numeric overflow, so stored
  // floats are always finite.
  if (std::isnan(value)) RaiseEvaluationError(node, kInvalidFloatMessage);
  if (std::isinf(value)) RaiseEvaluationError(node, kNumericOverflowMessage);
  StoreFloat(node, value);
}

void TExpressionEvaluator::StoreCheckedText(TExpToken& node, std::string_view text) {
  if (text.size() > kMaxExpressionTextLength) RaiseEvaluationError(node, kStringTooLongMessage);
  StoreText(node, text);
}

void TExpressionEvaluator::ConvertInto(const TExpToken& value, TExpToken& node, uint32_t size) {
  // A target without a type, or a NULL value, yields NULL. The same type, subtype and scale with
  // no size given is a raw byte copy; every other case goes through ConvertValue, and its error
  // text is raised.
  if (node.DataType == 0 || value.IsNull) {
    StoreNull(node);
    return;
  }
  if (value.DataType == node.DataType && value.SubType == node.SubType &&
      value.Scale == node.Scale && size == 0) {
    node.SetValue(value.Value(), value.ValueSize());
    node.IsNull = false;
    return;
  }
  std::string error;
  const TValueTarget target{node.DataType, node.SubType, size, node.Scale};
  if (!ConvertValue(value, node, target, error)) RaiseEvaluationError(node, error);
}

void TExpressionEvaluator::RaiseIllegalColumn(const TExpToken& node) const {
  std::string detail("Internal error: Column \"");
  // Falls back to the token text when the node has no column name.
  detail.append(node.ColumnName.empty() ? node.TokenText : node.ColumnName);
  detail.append("\" specified illegally");
  engine_.RaiseEngineError(
      VARSEK_SQLPARSE,
      TErrorSlots{.TableName = table_name_,
                  .DetailMessage = detail,
                  .Line = int32_t(std::min<uint32_t>(node.SourceLine, INT32_MAX)),
                  .Column = int32_t(std::min<uint32_t>(node.SourceColumn, INT32_MAX))});
}

void TExpressionEvaluator::RaiseMalformed(const TExpToken& node) const {
  std::string detail(kParseInvalidText);
  detail.append(node.TokenText).append(kParseFoundText);
  RaiseEvaluationError(node, detail);
}

void TExpressionEvaluator::FetchColumn(TExpToken& node) {
  // A column met with no record source raises the illegal-column parse error instead of
  // dereferencing null.
  if (source_ == nullptr) RaiseIllegalColumn(node);
  source_->FetchColumn(node);
}

void TExpressionEvaluator::Evaluate(TExpToken& node) {
  switch (node.TokenKind) {
    // Constants already carry their value. Unknown token kinds raise the malformed-expression
    // error.
    case kTokenKindConstant:
      return;
    case kTokenKindColumn:
      FetchColumn(node);
      return;
    case kTokenKindUnary:
      EvaluateUnary(node);
      return;
    case kTokenKindBinary:
    case kTokenKindCompare:
      EvaluateBinary(node);
      return;
    case kTokenKindExtended:
      EvaluateExtended(node);
      return;
    case kTokenKindFunction:
      EvaluateFunction(node);
      return;
    default:
      RaiseMalformed(node);
  }
}

// --- comparisons ---------------------------------------------------------------------------------

int TExpressionEvaluator::CompareValues(const TExpToken& a, const TExpToken& b,
                                        bool case_insensitive, uint32_t partial_length) const {
  // The text path is taken when either side is text or untyped; two untyped, non-text sides still
  // compare as scalars.
  if (IsTextType(a.DataType) || IsTextType(b.DataType) || a.DataType == 0 || b.DataType == 0) {
    if (!IsTextType(a.DataType) && !IsTextType(b.DataType)) return CompareScalars(a, b);
    std::string_view x = TextOf(a), y = TextOf(b);
    // A partial length compares only the first N characters: with 3, "Smithson" and "Smi" compare
    // equal.
    if (partial_length > 0) {
      x = CharacterPrefix(x, partial_length, *locale_);
      y = CharacterPrefix(y, partial_length, *locale_);
    }
    // Empty views may carry no data pointer; the comparison wants one.
    if (x.data() == nullptr) x = std::string_view("", 0);
    if (y.data() == nullptr) y = std::string_view("", 0);
    return locale_->Compare(x, y, case_insensitive);
  }
  return CompareScalars(a, b);
}

bool TExpressionEvaluator::Equal(const TExpToken& a, const TExpToken& b,
                                 const TExpToken& node) const {
  // A NULL equals only another NULL, so IN can match a NULL value against a NULL item.
  if (a.IsNull || b.IsNull) return a.IsNull && b.IsNull;
  return CompareValues(a, b, node.CaseInsensitive, node.PartialLength) == 0;
}

bool TExpressionEvaluator::Ordered(uint8_t code, const TExpToken& a, const TExpToken& b,
                                   const TExpToken& node) const {
  // Strings compare whatever their null flags say (a NULL string reads as empty); any other
  // NULL makes the comparison false.
  const bool texts = IsTextType(a.DataType) || IsTextType(b.DataType);
  if (!texts && (a.IsNull || b.IsNull)) return false;
  const int order = CompareValues(a, b, node.CaseInsensitive, node.PartialLength);
  switch (code) {
    case kOpGreater:
      return order > 0;
    case kOpLess:
      return order < 0;
    case kOpGreaterEqual:
      return order >= 0;
    default:
      // Reached for kOpLessEqual, and for any other code passed in.
      return order <= 0;
  }
}

bool TExpressionEvaluator::EvaluateComparison(TExpToken& node) {
  TExpToken& left = *node.Left;
  TExpToken& right = *node.Right;
  // Both sides are always evaluated; comparisons do not short-circuit.
  Evaluate(left);
  Evaluate(right);
  switch (node.OperatorCode) {
    case kOpEqual:
      return Equal(left, right, node);
    case kOpNotEqual:
      return !Equal(left, right, node);
    default:
      return Ordered(node.OperatorCode, left, right, node);
  }
}

// --- operators -----------------------------------------------------------------------------------

void TExpressionEvaluator::EvaluateUnary(TExpToken& node) {
  if (!node.Left) RaiseMalformed(node);
  TExpToken& operand = *node.Left;
  Evaluate(operand);
  // NOT is handled before the NULL check: NOT of a NULL operand gives true, because Truth reads
  // NULL as false.
  if (node.OperatorCode == kOpNot) {
    SetBoolean(node, !Truth(operand));
    return;
  }
  // Negation and unary plus of NULL, or on an untyped node, give NULL.
  if (operand.IsNull || node.DataType == 0) {
    StoreNull(node);
    return;
  }
  const bool negate = node.OperatorCode == kOpNegate;
  switch (node.DataType) {
    case kTypeFloat:
      StoreCheckedFloat(node, negate ? -FloatOf(operand) : FloatOf(operand));
      return;
    case kTypeBcd: {
      const int64_t currency = BcdCurrencyOf(operand);
      // INT64_MIN has no positive counterpart, so negating it raises overflow.
      if (negate && currency == INT64_MIN) RaiseEvaluationError(node, kNumericOverflowMessage);
      StoreBcd(node, negate ? -currency : currency);
      return;
    }
    default: {
      const int64_t value = IntegerOf(operand);
      if (!negate) {
        StoreInteger(node, value);
        return;
      }
      // The negated value is then checked against the node's type. -(-32768) = 32768 exceeds
      // SmallInt; for Word, any nonzero value negates to below 0.
      int64_t result = 0;
      bool overflow = __builtin_sub_overflow(int64_t(0), value, &result);
      switch (node.DataType) {
        case kTypeSmallInt:
          overflow = overflow || result < INT16_MIN || result > INT16_MAX;
          break;
        case kTypeWord:
          overflow = overflow || result < 0 || result > UINT16_MAX;
          break;
        case kTypeInteger:
          overflow = overflow || result < INT32_MIN || result > INT32_MAX;
          break;
        default:
          break;
      }
      if (overflow) RaiseEvaluationError(node, kNumericOverflowMessage);
      StoreInteger(node, result);
      return;
    }
  }
}

void TExpressionEvaluator::EvaluateBinary(TExpToken& node) {
  if (!node.Left || !node.Right) RaiseMalformed(node);
  const uint8_t code = node.OperatorCode;
  if (code == kOpAnd || code == kOpOr) {
    // The right operand first; the left one only when it can still change the outcome.
    Evaluate(*node.Right);
    bool result = Truth(*node.Right);
    // AND with a false right side, or OR with a true right side, is already decided, so the left
    // side is never evaluated.
    if (result == (code == kOpAnd)) {
      Evaluate(*node.Left);
      result = Truth(*node.Left);
    }
    SetBoolean(node, result);
    return;
  }
  if (IsComparisonCode(code)) {
    SetBoolean(node, EvaluateComparison(node));
    return;
  }
  EvaluateArithmetic(node);
}

void TExpressionEvaluator::EvaluateArithmetic(TExpToken& node) {
  TExpToken& left = *node.Left;
  TExpToken& right = *node.Right;
  Evaluate(left);
  Evaluate(right);
  const uint8_t code = node.OperatorCode;
  const uint8_t type = node.DataType;

  if (code == kOpAdd && IsTextType(type)) {
    // Concatenation: a NULL string counts as empty.
    const std::string_view a = TextOf(left), b = TextOf(right);
    // The length is checked before building; scratch_ is a reused buffer for the joined text.
    if (a.size() + b.size() > kMaxExpressionTextLength) {
      RaiseEvaluationError(node, kStringTooLongMessage);
    }
    scratch_.assign(a);
    scratch_.append(b);
    StoreText(node, scratch_);
    return;
  }
  if (left.IsNull || right.IsNull || type == 0) {
    StoreNull(node);
    return;
  }
  const uint8_t lt = left.DataType, rt = right.DataType;

  switch (type) {
    case kTypeDate:
    case kTypeTime:
    case kTypeTimestamp: {
      // A date, time or timestamp moved by a count of days or milliseconds.
      const bool date_left = lt == type;
      const TExpToken& moved = date_left ? left : right;
      int64_t count = IntegerOf(date_left ? right : left);
      if (code == kOpSubtract) {
        // INT64_MIN cannot be negated, so subtracting it is reported as out of range.
        if (count == INT64_MIN) RaiseEvaluationError(node, kDateTimeRangeMessage);
        count = -count;
      }
      if (type == kTypeTimestamp) {
        const double result = FloatOf(moved) + double(count);
        // Timestamps are millisecond floats and must stay in [0, (kMaxDateValue + 1) *
        // kMSecsPerDayValue).
        if (!(result >= 0 && result < double(kMaxDateValue + 1) * kMSecsPerDayValue)) {
          RaiseEvaluationError(node, kDateTimeRangeMessage);
        }
        StoreFloat(node, result);
      } else if (type == kTypeDate) {
        int64_t result = 0;
        // Dates are day numbers that must stay within 1 to kMaxDateValue, with overflow of the
        // addition itself also raising.
        if (__builtin_add_overflow(IntegerOf(moved), count, &result) || result < 1 ||
            result > kMaxDateValue) {
          RaiseEvaluationError(node, kDateTimeRangeMessage);
        }
        StoreInteger(node, result);
      } else {
        // A time of day stays within its day.
        int64_t result =
            (IntegerOf(moved) % kMSecsPerDayValue + count % kMSecsPerDayValue) % kMSecsPerDayValue;
        // With D milliseconds per day, time 1000 minus 2000 gives -1000 % D = -1000, then D -
        // 1000: the time wraps to the previous end of day.
        if (result < 0) result += kMSecsPerDayValue;
        StoreInteger(node, result);
      }
      return;
    }
    case kTypeFloat: {
      double result = 0;
      if (code == kOpSubtract && lt == kTypeTimestamp) {
        // Timestamp minus timestamp yields the difference in milliseconds as a float.
        result = TimestampMsOf(left) - TimestampMsOf(right);
      } else {
        const double a = FloatOf(left), b = FloatOf(right);
        switch (code) {
          case kOpAdd:
            result = a + b;
            break;
          case kOpSubtract:
            result = a - b;
            break;
          case kOpMultiply:
            result = a * b;
            break;
          default:
            // Only an exact zero divisor raises; other overflows surface as infinity in
            // StoreCheckedFloat.
            if (b == 0) RaiseEvaluationError(node, kDivisionByZeroMessage);
            result = a / b;
            break;
        }
      }
      StoreCheckedFloat(node, result);
      return;
    }
    case kTypeBcd: {
      // Currency values are integers scaled by 10000. An integer operand is scaled up, so 2
      // becomes 20000, and overflow of that scaling raises.
      const auto currency_of = [&](const TExpToken& operand) {
        if (operand.DataType == kTypeBcd) return BcdCurrencyOf(operand);
        int64_t scaled = 0;
        if (__builtin_mul_overflow(IntegerOf(operand), int64_t(10000), &scaled)) {
          RaiseEvaluationError(node, kNumericOverflowMessage);
        }
        return scaled;
      };
      const int64_t a = currency_of(left), b = currency_of(right);
      int64_t result = 0;
      bool overflow = false;
      switch (code) {
        case kOpAdd:
          overflow = __builtin_add_overflow(a, b, &result);
          break;
        case kOpSubtract:
          overflow = __builtin_sub_overflow(a, b, &result);
          break;
        case kOpMultiply:
          // The product of two scaled values carries the scale twice, so it is divided back by
          // 10000: 1.5 * 2.5 is 15000 * 25000 = 375000000, which gives 37500, that is 3.75.
          result = RoundedQuotient(__int128(a) * b, 10000);
          overflow = result == INT64_MIN;
          break;
        default:
          if (b == 0) RaiseEvaluationError(node, kDivisionByZeroMessage);
          // The dividend is scaled up first: 1 / 3 is 10000 * 10000 / 30000 = 3333.33, which
          // rounds to 3333, that is 0.3333.
          result = RoundedQuotient(__int128(a) * 10000, b);
          overflow = result == INT64_MIN;
          break;
      }
      if (overflow) RaiseEvaluationError(node, kNumericOverflowMessage);
      StoreBcd(node, result);
      return;
    }
    default: {
      // Integer results: counts of days or milliseconds between two dates or times, or
      // arithmetic on integer kinds.
      int64_t result = 0;
      bool overflow = false;
      // Date minus date or time minus time gives a count of days or milliseconds; the range check
      // for the node's type follows below.
      if (code == kOpSubtract && lt == rt && (lt == kTypeDate || lt == kTypeTime)) {
        result = IntegerOf(left) - IntegerOf(right);
      } else {
        const int64_t a = IntegerOf(left), b = IntegerOf(right);
        switch (code) {
          case kOpAdd:
            overflow = __builtin_add_overflow(a, b, &result);
            break;
          case kOpSubtract:
            overflow = __builtin_sub_overflow(a, b, &result);
            break;
          case kOpMultiply:
            overflow = __builtin_mul_overflow(a, b, &result);
            break;
          case kOpMod:
            if (b == 0) RaiseEvaluationError(node, kDivisionByZeroMessage);
            // A divisor of -1 always leaves remainder 0, so INT64_MIN % -1 is never computed.
            result = b == -1 ? 0 : a % b;
            break;
          default:
            if (b == 0) RaiseEvaluationError(node, kDivisionByZeroMessage);
            // INT64_MIN / -1 is the one quotient that does not fit in int64_t.
            overflow = a == INT64_MIN && b == -1;
            if (!overflow) result = a / b;
            break;
        }
      }
      // The 64-bit result must also fit the node's narrower type; for example, 40000 as a SmallInt
      // raises overflow.
      if (type == kTypeInteger && (result < INT32_MIN || result > INT32_MAX)) overflow = true;
      if (type == kTypeSmallInt && (result < INT16_MIN || result > INT16_MAX)) overflow = true;
      if (type == kTypeWord && (result < 0 || result > UINT16_MAX)) overflow = true;
      if (overflow) RaiseEvaluationError(node, kNumericOverflowMessage);
      StoreInteger(node, result);
      return;
    }
  }
}

void TExpressionEvaluator::EvaluateExtended(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  const uint8_t code = node.OperatorCode;
  // BETWEEN needs a value and two bounds; LIKE and IN need at least a value and one more argument.
  const size_t least = code == kOpBetween || code == kOpNotBetween ? 3 : 2;
  if (args.size() < least) RaiseMalformed(node);
  // Every argument must be present before any is evaluated.
  for (const std::unique_ptr<TExpToken>& argument : args) {
    if (!argument) RaiseMalformed(node);
  }
  TExpToken& value = *args[0];
  bool result = false;
  switch (code) {
    case kOpLike:
    case kOpNotLike: {
      TExpToken& pattern = *args[1];
      Evaluate(value);
      Evaluate(pattern);
      // Only the first byte of the escape text is used; an empty escape text means no escape.
      int escape = kNoLikeEscape;
      if (args.size() > 2) {
        Evaluate(*args[2]);
        const std::string_view escape_text = TextOf(*args[2]);
        if (!escape_text.empty()) escape = uint8_t(escape_text[0]);
      }
      // A NULL value or a NULL pattern makes LIKE false, and therefore NOT LIKE true.
      if (!value.IsNull && !pattern.IsNull) {
        result = LikeMatcher(node.CaseInsensitive).Matches(TextOf(value), TextOf(pattern), escape);
      }
      if (code == kOpNotLike) result = !result;
      break;
    }
    case kOpIn:
    case kOpNotIn:
      Evaluate(value);
      // Items are evaluated one at a time, and the loop stops at the first item equal to the
      // value.
      for (size_t i = 1; i < args.size() && !result; ++i) {
        Evaluate(*args[i]);
        result = Equal(value, *args[i], node);
      }
      if (code == kOpNotIn) result = !result;
      break;
    case kOpBetween:
    case kOpNotBetween:
      Evaluate(value);
      Evaluate(*args[1]);
      Evaluate(*args[2]);
      // Both bounds are inclusive. A NULL value or bound makes BETWEEN false unless text is
      // involved, because Ordered then reads a NULL string as empty.
      result = Ordered(kOpGreaterEqual, value, *args[1], node) &&
               Ordered(kOpLessEqual, value, *args[2], node);
      if (code == kOpNotBetween) result = !result;
      break;
    case kOpInSubQuery:
    case kOpNotInSubQuery: {
      Evaluate(value);
      bool has_rows = false;
      // The source answers whether the subquery has rows; without a source, or when it cannot
      // answer, the subquery argument raises as an illegal column.
      if (source_ == nullptr || !source_->SubQueryHasRows(node, has_rows)) {
        RaiseIllegalColumn(*args[1]);
      }
      result = code == kOpInSubQuery ? has_rows : !has_rows;
      break;
    }
    default:
      RaiseMalformed(node);
  }
  SetBoolean(node, result);
}

// --- compilation ---------------------------------------------------------------------------------

namespace {

// A copy of one node without its children.
std::unique_ptr<TExpToken> CopyNode(const TExpToken& node) {
  // Children and Parent are not copied. The value bytes are copied only when the node has some.
  auto copy = std::make_unique<TExpToken>(node.TokenKind, node.OperatorCode, node.TokenText,
                                          node.SourceLine, node.SourceColumn);
  copy->OptimizeLevel = node.OptimizeLevel;
  copy->ColumnName = node.ColumnName;
  copy->FieldNumber = node.FieldNumber;
  copy->TableQualifier = node.TableQualifier;
  copy->SourceTable = node.SourceTable;
  copy->SubQuery = node.SubQuery;
  copy->IsNull = node.IsNull;
  copy->PartialLength = node.PartialLength;
  copy->CaseInsensitive = node.CaseInsensitive;
  copy->SpareFlag = node.SpareFlag;
  copy->DataType = node.DataType;
  copy->SubType = node.SubType;
  copy->Scale = node.Scale;
  if (node.ValueSize() > 0) copy->SetValue(node.Value(), node.ValueSize());
  return copy;
}

bool IsCaseFunctionOf(const TExpToken* node, uint8_t code, bool on_column) {
  // A match requires a function node with exactly the given code and one present argument. With
  // on_column set, that argument must also be a column.
  if (node == nullptr || node->TokenKind != kTokenKindFunction || node->OperatorCode != code ||
      node->Arguments.size() != 1 || !node->Arguments[0]) {
    return false;
  }
  return !on_column || node->Arguments[0]->IsColumn();
}

// Both sides UPPER (or both LOWER), the left one applied directly to a column.
bool ComparesCaseMappedColumn(const TExpToken& node) {
  // UPPER is tried first, then LOWER; both sides must use the same one.
  for (uint8_t code : {kFnUpper, kFnLower}) {
    if (node.TokenKind == kTokenKindBinary || node.TokenKind == kTokenKindCompare) {
      if (IsComparisonCode(node.OperatorCode) && IsCaseFunctionOf(node.Left.get(), code, true) &&
          IsCaseFunctionOf(node.Right.get(), code, false)) {
        return true;
      }
    } else if (node.TokenKind == kTokenKindExtended && node.Arguments.size() >= 2) {
      const uint8_t op = node.OperatorCode;
      if (op != kOpLike && op != kOpNotLike && op != kOpIn && op != kOpNotIn) continue;
      if (!IsCaseFunctionOf(node.Arguments[0].get(), code, true)) continue;
      // For LIKE only the pattern (argument 1) must be case-mapped, while the escape is ignored;
      // for IN, every list item must be.
      const size_t last = op == kOpLike || op == kOpNotLike ? 2 : node.Arguments.size();
      bool all = true;
      for (size_t i = 1; i < last; ++i)
        all = all && IsCaseFunctionOf(node.Arguments[i].get(), code, false);
      if (all) return true;
    }
  }
  return false;
}

// Reads a LIKE pattern that is a plain prefix: no unescaped "_", and unescaped "%" only as one
// run at the end. Returns the prefix (escapes resolved) or nothing.
std::optional<std::string> LikePrefix(std::string_view pattern, int escape,
                                      const platform::Locale& locale) {
  // Escape '\' gives: "abc%" -> "abc", "a\_%" -> "a_", "a%b" -> nothing, "ab" -> nothing.
  std::string prefix;
  size_t at = 0;
  while (at < pattern.size()) {
    const uint8_t c = uint8_t(pattern[at]);
    // An escape character as the last byte of the pattern is taken as an ordinary character.
    if (escape >= 0 && c == escape && at + 1 < pattern.size()) {
      const size_t length =
          at + 2 < pattern.size() && locale.IsLeadByte(uint8_t(pattern[at + 1])) ? 2 : 1;
      prefix.append(pattern.substr(at + 1, length));
      at += 1 + length;
      continue;
    }
    if (c == '_') return std::nullopt;
    if (c == '%') {
      for (size_t rest = at; rest < pattern.size(); ++rest) {
        if (pattern[rest] != '%') return std::nullopt;
      }
      if (prefix.empty()) return std::nullopt;  // "%" alone matches everything
      return prefix;
    }
    const size_t length = at + 1 < pattern.size() && locale.IsLeadByte(c) ? 2 : 1;
    prefix.append(pattern.substr(at, length));
    at += length;
  }
  return std::nullopt;  // no "%": not a prefix match
}

uint32_t CharacterCount(std::string_view text, const platform::Locale& locale) {
  uint32_t count = 0;
  for (size_t at = 0; at < text.size(); ++count) {
    at += at + 1 < text.size() && locale.IsLeadByte(uint8_t(text[at])) ? 2 : 1;
  }
  return count;
}

bool IsStringConstant(const TExpToken* node) {
  return node != nullptr && node->IsConstant() && !node->IsNull && node->DataType == kTypeString;
}

// Puts a constant into the type of the operand it stands against when that loses nothing.
void ConvertConstantTo(TExpToken& constant, const TExpToken& other) {
  // Only a non-NULL constant facing a typed non-constant operand is converted, and text on either
  // side is never converted.
  if (!constant.IsConstant() || constant.IsNull || other.IsConstant() || other.DataType == 0) {
    return;
  }
  if (IsTextType(constant.DataType) || IsTextType(other.DataType)) return;
  if (constant.DataType == other.DataType &&
      (other.DataType != kTypeBcd || constant.Scale == other.Scale)) {
    return;
  }
  const TValueTarget target{other.DataType, other.SubType, 0, other.Scale};
  // Conversions that could lose information are skipped; ConvertValue's error text is not used.
  if (!ConvertsLosslessly(constant, target)) return;
  std::string error;
  ConvertValue(constant, constant, target, error);
}

}  // namespace

std::unique_ptr<TExpToken> TExpressionEvaluator::CompileExpression(const TExpToken& root,
                                                                   const TCompileOptions& options) {
  std::unique_ptr<TExpToken> compiled = Compile(root, options);
  // The compiled root becomes the top of its own tree.
  compiled->Parent = nullptr;
  return compiled;
}

std::unique_ptr<TExpToken> TExpressionEvaluator::FoldConstant(const TExpToken& node,
                                                              const TCompileOptions& options) {
  std::unique_ptr<TExpToken> work;
  try {
    // Compiled first, so that the options apply to it as to the rest of the tree.
    work = Compile(node, options);
    Evaluate(*work);
  } catch (const EVARSEKEngineError&) {
    return nullptr;  // left for the rows to raise, if one ever reaches it
  }
  // The folded constant takes the position of the subtree's leftmost token, so later errors point
  // at where it started.
  const TExpToken& at = LeftmostToken(node);
  auto constant =
      std::make_unique<TExpToken>(kTokenKindConstant, 0, "", at.SourceLine, at.SourceColumn);
  constant->DataType = work->DataType;
  constant->SubType = work->SubType;
  constant->Scale = work->Scale;
  constant->SetValue(work->Value(), work->ValueSize());
  constant->IsNull = work->IsNull;
  // The token text is "NULL" or the value rendered as text.
  constant->TokenText = work->IsNull ? std::string("NULL") : ValueToText(*work, true);
  return constant;
}

std::unique_ptr<TExpToken> TExpressionEvaluator::Compile(const TExpToken& node,
                                                         const TCompileOptions& options) {
  std::unique_ptr<TExpToken> copy = CopyNode(node);
  // Computed on the source node, because compiling the operands may fold a right-hand UPPER of a
  // constant into a plain constant.
  const bool case_mapped = ComparesCaseMappedColumn(node);
  CompileOperands(node, *copy, options);

  const uint8_t code = copy->OperatorCode;
  const uint8_t kind = copy->TokenKind;
  // "=" and "<>" against a string constant: a trailing "*" asks for a prefix match, and the
  // caller's case-insensitive option is taken over.
  if ((kind == kTokenKindBinary || kind == kTokenKindCompare) &&
      (code == kOpEqual || code == kOpNotEqual) && IsStringConstant(copy->Right.get())) {
    TExpToken& constant = *copy->Right;
    std::string_view text = constant.StringValue();
    const bool star = !text.empty() && text.back() == '*';
    if (options.CaseInsensitive || star) {
      copy->TokenKind = kTokenKindCompare;
      // A node that ignores case already (a filter tree from a remote client) keeps it.
      copy->CaseInsensitive = copy->CaseInsensitive || options.CaseInsensitive;
      // "Smi*" becomes the text "Smi" with PartialLength 3. With NoPartialCompare set, the stars
      // stay as literal text and only case-insensitivity applies.
      if (star && !options.NoPartialCompare) {
        while (!text.empty() && text.back() == '*') text.remove_suffix(1);
        const std::string prefix(text);
        copy->PartialLength = CharacterCount(prefix, *locale_);
        constant.TokenText = prefix;
        StoreText(constant, prefix);
      }
    }
  }
  // LIKE with a plain prefix pattern: a prefix comparison.
  if (kind == kTokenKindExtended && (code == kOpLike || code == kOpNotLike)) {
    if (options.CaseInsensitive) copy->CaseInsensitive = true;
    std::vector<std::unique_ptr<TExpToken>>& args = copy->Arguments;
    // The rewrite needs an absent or constant escape, so the escape is known at compile time.
    const bool constant_escape = args.size() < 3 || (args[2] && args[2]->IsConstant());
    if (args.size() >= 2 && args[0] && IsStringConstant(args[1].get()) && constant_escape) {
      int escape = kNoLikeEscape;
      if (args.size() > 2 && !TextOf(*args[2]).empty()) escape = uint8_t(TextOf(*args[2])[0]);
      if (std::optional<std::string> prefix =
              LikePrefix(args[1]->StringValue(), escape, *locale_)) {
        // For example, name LIKE 'Sm%' becomes name = 'Sm' with PartialLength 2, and NOT LIKE
        // becomes "<>".
        auto comparison = std::make_unique<TExpToken>(
            kTokenKindCompare, code == kOpLike ? kOpEqual : kOpNotEqual,
            code == kOpLike ? "=" : "<>", copy->SourceLine, copy->SourceColumn);
        comparison->DataType = kTypeBoolean;
        comparison->SetValueSize(2);
        comparison->CaseInsensitive = copy->CaseInsensitive;
        comparison->PartialLength = CharacterCount(*prefix, *locale_);
        comparison->OptimizeLevel = copy->OptimizeLevel;
        comparison->SpareFlag = copy->SpareFlag;
        TExpToken& pattern = *args[1];
        pattern.TokenText = *prefix;
        StoreText(pattern, *prefix);
        // The value and pattern move into the comparison; the old LIKE node and any escape
        // argument are released when copy is replaced.
        comparison->Left = std::move(args[0]);
        comparison->Right = std::move(args[1]);
        comparison->Left->Parent = comparison.get();
        comparison->Right->Parent = comparison.get();
        copy = std::move(comparison);
      }
    }
  }
  // Comparing UPPER or LOWER of a column against a case-mapped value is marked case-insensitive.
  if (case_mapped) copy->CaseInsensitive = true;
  return copy;
}

void TExpressionEvaluator::CompileOperands(const TExpToken& source, TExpToken& copy,
                                           const TCompileOptions& options) {
  // Holders of CASE lists are no values: their items are folded, they themselves never.
  const auto compile_operand = [&](const TExpToken& operand) {
    const bool holder =
        operand.TokenKind == kTokenKindFunction &&
        (operand.OperatorCode == kCaseWhenList || operand.OperatorCode == kCaseThenList);
    // Only non-constant, row-free operands are folded, with the clock treated as fixed. When
    // folding fails, the operand is compiled as it is.
    if (!operand.IsConstant() && !holder && IsRowFree(operand, true)) {
      if (std::unique_ptr<TExpToken> constant = FoldConstant(operand, options)) return constant;
    }
    return Compile(operand, options);
  };
  if (source.Left) {
    copy.Left = compile_operand(*source.Left);
    copy.Left->Parent = &copy;
  }
  if (source.Right) {
    copy.Right = compile_operand(*source.Right);
    copy.Right->Parent = &copy;
  }
  copy.Arguments.reserve(source.Arguments.size());
  for (const std::unique_ptr<TExpToken>& argument : source.Arguments) {
    copy.Arguments.push_back(argument ? compile_operand(*argument) : nullptr);
    if (copy.Arguments.back()) copy.Arguments.back()->Parent = &copy;
  }

  // Constants take the type of the operand they stand against.
  if (copy.TokenKind == kTokenKindBinary || copy.TokenKind == kTokenKindCompare) {
    if (copy.Left && copy.Right && IsComparisonCode(copy.OperatorCode)) {
      // The right constant is converted to the left operand's type first, then the left to the
      // right's; ConvertConstantTo skips any pair whose other side is a constant.
      ConvertConstantTo(*copy.Right, *copy.Left);
      ConvertConstantTo(*copy.Left, *copy.Right);
    }
  } else if (copy.TokenKind == kTokenKindExtended && !copy.Arguments.empty() && copy.Arguments[0]) {
    const uint8_t code = copy.OperatorCode;
    // Each IN item and each BETWEEN bound is converted to the type of the tested value.
    if (code == kOpIn || code == kOpNotIn || code == kOpBetween || code == kOpNotBetween) {
      for (size_t i = 1; i < copy.Arguments.size(); ++i) {
        if (copy.Arguments[i]) ConvertConstantTo(*copy.Arguments[i], *copy.Arguments[0]);
      }
    }
  }
}

bool IsRowFree(const TExpToken& node, bool fixed_clock) {
  // Columns, always-volatile functions, clock functions with a moving clock, and subqueries depend
  // on the row or the moment; a node is row-free only when none of these appears anywhere beneath
  // it.
  if (node.TokenKind == kTokenKindColumn) return false;
  if (node.TokenKind == kTokenKindFunction) {
    // Functions whose value depends on more than their arguments; with a moving clock the
    // current date and time functions too.
    const TFunctionDescriptor* function = FindFunction(node.OperatorCode);
    // A function code with no descriptor counts as non-volatile.
    const TVolatility volatility = function != nullptr ? function->Volatility : TVolatility::None;
    if (volatility == TVolatility::Always || (volatility == TVolatility::Clock && !fixed_clock)) {
      return false;
    }
  }
  if (node.TokenKind == kTokenKindExtended &&
      (node.OperatorCode == kOpInSubQuery || node.OperatorCode == kOpNotInSubQuery))
    return false;
  if (node.Left && !IsRowFree(*node.Left, fixed_clock)) return false;
  if (node.Right && !IsRowFree(*node.Right, fixed_clock)) return false;
  for (const std::unique_ptr<TExpToken>& argument : node.Arguments)
    if (argument && !IsRowFree(*argument, fixed_clock)) return false;
  return true;
}

}  // namespace varsek
