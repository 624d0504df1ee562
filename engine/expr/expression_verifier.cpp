/*
 * Type-checks a parsed expression tree and gives every node its result type, subtype, scale and
 * declared value size. VerifyExpression starts a depth-first walk. In it, Verify sets each node's
 * Parent, verifies the node's children first and then checks their types against bitmask type sets
 * (a mask of type codes plus masks of subtypes). A failed check raises an engine error carrying
 * the context, table and field names. Along the way, text constants facing a date or time are
 * converted to that type, and bare Boolean or integer operands in condition position are rewritten
 * as comparisons with TRUE. Columns, subqueries and table functions are resolved through the
 * OnColumn, OnSubQuery and OnTableFunction handlers, and custom functions through the data engine.
 */
#include "engine/expr/expression_verifier.h"

#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_function_table.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_value.h"
#include "engine/storage/field_types.h"
#include "engine/util/date_time_text.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

// Each type code becomes one bit of a 32-bit mask, so type codes must stay below 32;
// TypeSetContains tests that before shifting.
constexpr uint32_t Bit(uint8_t type) { return uint32_t(1) << type; }

constexpr uint32_t kIntKinds =
    Bit(kTypeSmallInt) | Bit(kTypeInteger) | Bit(kTypeWord) | Bit(kTypeLargeInt);
constexpr uint32_t kNumeric = kIntKinds | Bit(kTypeFloat) | Bit(kTypeBcd);
constexpr uint32_t kDateTimes = Bit(kTypeDate) | Bit(kTypeTime) | Bit(kTypeTimestamp);
constexpr uint32_t kAllTypes = Bit(kTypeString) | Bit(kTypeBlob) | Bit(kTypeBoolean) | kNumeric |
                               Bit(kTypeBytes) | Bit(kTypeVarBytes) | kDateTimes;

// Currency applies to Floats and AutoInc to Integers; both are accepted wherever plain numbers
// are.
constexpr uint16_t kNumericSubs = kSubPlain | kSubCurrency | kSubAutoInc;
constexpr uint16_t kIntSubs = kSubPlain | kSubAutoInc;

constexpr TTypeSet kNoTypes{0, 0};
constexpr TTypeSet kBooleanSet{Bit(kTypeBoolean), kSubPlain};
constexpr TTypeSet kNumericSet{kNumeric, kNumericSubs};
constexpr TTypeSet kIntKindSet{kIntKinds, kIntSubs};
constexpr TTypeSet kConditionSet{Bit(kTypeBoolean) | kIntKinds, kIntSubs};
constexpr TTypeSet kDateTimeSet{kDateTimes, kSubPlain};
// The third field gives BLOB its own subtype mask, so this set takes plain, fixed and GUID strings
// and only Memo BLOBs, not plain or Graphic ones. Wide strings are left out.
constexpr TTypeSet kStringOrMemoSet{Bit(kTypeString) | Bit(kTypeBlob),
                                    kSubPlain | kSubMemo | kSubFixedChar | kSubGuid, kSubMemo};
constexpr TTypeSet kStringSet{Bit(kTypeString), kSubPlain | kSubFixedChar | kSubGuid};

// Left operand sets of the binary operators.
constexpr TTypeSet kEqualLeft{kAllTypes, kSubPlain | kSubCurrency | kSubMemo | kSubGraphic |
                                             kSubAutoInc | kSubFixedChar | kSubGuid};
// Ordering excludes Booleans and, through its subtype mask, Graphic BLOBs.
constexpr TTypeSet kOrderLeft{kAllTypes & ~Bit(kTypeBoolean), kSubPlain | kSubCurrency | kSubMemo |
                                                                  kSubAutoInc | kSubFixedChar |
                                                                  kSubGuid};
constexpr TTypeSet kAddLeft{
    Bit(kTypeString) | Bit(kTypeBlob) | kNumeric | kDateTimes,
    kSubPlain | kSubCurrency | kSubMemo | kSubAutoInc | kSubFixedChar | kSubGuid};
// Subtraction has no string form, unlike addition.
constexpr TTypeSet kSubtractLeft{kNumeric | kDateTimes, kNumericSubs};

struct TTypeName {
  std::string_view Name;
  uint8_t Type;
  uint16_t Sub;
};

// The order in which the type message lists the acceptable types.
constexpr TTypeName kTypeNames[] = {
    {"FixedChar", kTypeString, kSubFixedChar},
    {"GUID", kTypeString, kSubGuid},
    {"String", kTypeString, kSubPlain},
    {"Bytes", kTypeBytes, kSubPlain},
    {"VarBytes", kTypeVarBytes, kSubPlain},
    {"Boolean", kTypeBoolean, kSubPlain},
    {"SmallInt", kTypeSmallInt, kSubPlain},
    {"Word", kTypeWord, kSubPlain},
    {"AutoInc", kTypeInteger, kSubAutoInc},
    {"Integer", kTypeInteger, kSubPlain},
    {"LargeInt", kTypeLargeInt, kSubPlain},
    {"Currency", kTypeFloat, kSubCurrency},
    {"Float", kTypeFloat, kSubPlain},
    {"BCD", kTypeBcd, kSubPlain},
    {"Date", kTypeDate, kSubPlain},
    {"Time", kTypeTime, kSubPlain},
    {"Timestamp", kTypeTimestamp, kSubPlain},
    {"Memo", kTypeBlob, kSubMemo},
    {"Graphic", kTypeBlob, kSubGraphic},
    {"BLOB", kTypeBlob, kSubPlain},
};

constexpr std::string_view kLengthArgumentMessage =
    "Length argument must be greater than 0 and less than or equal to 512";
constexpr std::string_view kScaleArgumentMessage =
    "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0";

// Declared sizes of computed strings are held below this (what SQL accepts is far less).
constexpr uint64_t kMaxDeclaredTextSize = 65536;

// Only the three kinds of at most 32 bits count here; LargeInt is left out so that pairs of these
// widen to Integer.
bool IsSmallInteger(uint8_t type) {
  return type == kTypeSmallInt || type == kTypeInteger || type == kTypeWord;
}

// Memo BLOBs count as strings for concatenation; Graphic and plain BLOBs do not.
bool IsStringKind(const TExpToken& node) {
  return node.DataType == kTypeString ||
         (node.DataType == kTypeBlob && node.SubType == kSubtypeMemo);
}

// One direction of the arithmetic result lookup; 0 when the pair has no entry.
uint8_t NumericPair(uint8_t a, uint8_t b) {
  // Looks the pair up in one direction only. Two small integers give Integer, and a small integer
  // with LargeInt, Float or BCD gives that wider type. LargeInt absorbs integer kinds and Float
  // absorbs every numeric type. BCD absorbs integers and BCD but yields to Float, so SmallInt with
  // Word gives Integer and BCD with Float gives Float.
  if (IsSmallInteger(a)) {
    if (IsSmallInteger(b)) return kTypeInteger;
    if (b == kTypeLargeInt || b == kTypeFloat || b == kTypeBcd) return b;
    return 0;
  }
  if (a == kTypeLargeInt && IsIntegerKind(b)) return kTypeLargeInt;
  if (a == kTypeFloat && IsNumericType(b)) return kTypeFloat;
  if (a == kTypeBcd) {
    if (IsIntegerKind(b) || b == kTypeBcd) return kTypeBcd;
    if (b == kTypeFloat) return kTypeFloat;
  }
  return 0;
}

uint8_t ArithmeticLookup(uint8_t op, uint8_t a, uint8_t b) {
  switch (op) {
    case kOpAdd:
      // Adding an integer to a date, time or timestamp keeps the date-time type, so Date + Integer
      // is a Date.
      if ((a == kTypeDate || a == kTypeTime || a == kTypeTimestamp) && IsIntegerKind(b)) return a;
      return NumericPair(a, b);
    case kOpSubtract:
      // The difference of two Dates or two Times is an Integer (days or milliseconds); a Timestamp
      // minus any date-time is a Float.
      if (a == kTypeDate && b == kTypeDate) return kTypeInteger;
      if (a == kTypeTime && b == kTypeTime) return kTypeInteger;
      if (a == kTypeTimestamp && IsDateTimeType(b)) return kTypeFloat;
      if ((a == kTypeDate || a == kTypeTime || a == kTypeTimestamp) && IsIntegerKind(b)) return a;
      return NumericPair(a, b);
    case kOpMultiply:
      return NumericPair(a, b);
    case kOpDivide:
      // Division of integers yields Float, so 7 / 2 is typed Float; an integer over a BCD yields
      // BCD.
      if (IsIntegerKind(a)) {
        if (IsIntegerKind(b) || b == kTypeFloat) return kTypeFloat;
        if (b == kTypeBcd) return kTypeBcd;
        return 0;
      }
      if (a == kTypeFloat && IsNumericType(b)) return kTypeFloat;
      if (a == kTypeBcd) return NumericPair(a, b);
      return 0;
    case kOpMod:
      // Mod needs integer kinds: small with small gives Integer, and any integer kind with
      // LargeInt gives LargeInt.
      if (IsSmallInteger(a) && IsSmallInteger(b)) return kTypeInteger;
      if (IsIntegerKind(a) && b == kTypeLargeInt) return kTypeLargeInt;
      return 0;
    default:
      return 0;
  }
}

// The result type of an arithmetic operator: looked up with the left type first, then with the
// operands swapped. A NULL-typed operand counts as the other operand's type (as an integer
// opposite a date or time).
uint8_t ArithmeticResult(uint8_t op, uint8_t a, uint8_t b) {
  // Both untyped gives 0, a NULL type. For NULL + Date, the NULL counts as Integer; (Integer,
  // Date) has no entry, and the swapped (Date, Integer) gives Date. Integer + Date reaches Date
  // through the same swap.
  if (a == 0 && b == 0) return 0;
  if (a == 0) a = IsDateTimeType(b) ? kTypeInteger : b;
  if (b == 0) b = IsDateTimeType(a) ? kTypeInteger : a;
  if (uint8_t result = ArithmeticLookup(op, a, b)) return result;
  return ArithmeticLookup(op, b, a);
}

bool IsIntegerConstant(const TExpToken* node) {
  // Only a non-NULL constant of an integer kind qualifies; Boolean constants do not.
  return node != nullptr && node->IsConstant() && !node->IsNull && IsIntegerKind(node->DataType);
}

void SetDeclaredSize(TExpToken& node, uint64_t size) {
  // Declared sizes saturate at kMaxDeclaredTextSize, so chained concatenations and REPEAT cannot
  // overflow the 32-bit value size.
  node.SetValueSize(uint32_t(std::min(size, kMaxDeclaredTextSize)));
}

// Type, subtype, size and scale of another node.
void TakeTypeOf(TExpToken& node, const TExpToken& from) {
  // Copying ValueSize too carries the declared width of strings and bytes up the tree.
  node.DataType = from.DataType;
  node.SubType = from.SubType;
  node.Scale = from.Scale;
  node.SetValueSize(from.ValueSize());
}

void SetResultType(TExpToken& node, uint8_t type, uint8_t subtype = kSubtypeNone) {
  // The value size becomes the type's fixed width (0 for strings and bytes), and Scale is cleared.
  node.DataType = type;
  node.SubType = subtype;
  node.Scale = 0;
  node.SetValueSize(FixedValueSize(type));
}

}  // namespace

// --- type sets
// ----------------------------------------------------------------------------------------

uint16_t SubTypeBit(uint8_t subtype) {
  // Maps a node's subtype code to its bit in a set's subtype mask. Unknown subtypes map to 0 and
  // so match no set.
  switch (subtype) {
    case kSubtypeNone:
      return kSubPlain;
    case kSubtypeCurrency:
      return kSubCurrency;
    case kSubtypeMemo:
      return kSubMemo;
    case kSubtypeGraphic:
      return kSubGraphic;
    case kSubtypeAutoInc:
      return kSubAutoInc;
    case kSubtypeFixedChar:
      return kSubFixedChar;
    case kSubtypeWideChar:
      return kSubWideChar;
    case kSubtypeGuid:
      return kSubGuid;
    default:
      return 0;
  }
}

namespace {

uint16_t SubTypesFor(TTypeSet set, uint8_t type) {
  // A BLOB uses BlobSubTypes when the set has them, otherwise the mask shared by every other type.
  return type == kTypeBlob && set.BlobSubTypes != 0 ? set.BlobSubTypes : set.SubTypes;
}

}  // namespace

bool TypeSetContains(TTypeSet set, uint8_t type, uint8_t subtype) {
  // type < 32 is tested first so Bit never shifts past the mask width.
  return type < 32 && (set.Types & Bit(type)) != 0 &&
         (SubTypesFor(set, type) & SubTypeBit(subtype)) != 0;
}

// The text always starts with NULL. Each entry of kTypeNames whose type and subtype the set holds
// is added in table order, and the last separator is widened with "or". kConditionSet gives "NULL,
// Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt".
std::string TypeSetText(TTypeSet set) {
  std::string text = "NULL";
  int added = 0;
  for (const TTypeName& name : kTypeNames) {
    if ((set.Types & Bit(name.Type)) == 0 || (SubTypesFor(set, name.Type) & name.Sub) == 0) {
      continue;
    }
    text.append(", ").append(name.Name);
    ++added;
  }
  // rfind(' ') finds the space after the last comma, since no type name contains a space; with a
  // single name added, the text stays "NULL, <name>".
  if (added >= 2) text.replace(text.rfind(' '), 1, " or ");
  return text;
}

TTypeSet StringOrMemoTypes() { return kStringOrMemoSet; }
TTypeSet BlobTypes() { return {Bit(kTypeBlob), kSubPlain | kSubMemo | kSubGraphic}; }
TTypeSet SortableTypes() {
  return {kAllTypes & ~Bit(kTypeBlob),
          kSubPlain | kSubCurrency | kSubAutoInc | kSubFixedChar | kSubGuid};
}
TTypeSet ConditionTypes() { return kConditionSet; }
TTypeSet NumericTypes() { return kNumericSet; }
TTypeSet NumericOrDateTimeTypes() { return {kNumeric | kDateTimes, kNumericSubs}; }
TTypeSet IntegerKindTypes() { return kIntKindSet; }
TTypeSet DateTimeTypes() { return kDateTimeSet; }

// The set a value must be in to be assigned to a field of the given type and subtype.
TTypeSet AssignableTypes(uint8_t type, uint8_t subtype) {
  switch (type) {
    case kTypeString:
      // A wide string column takes wide strings too (a row copied to a table of its shape).
      return {Bit(kTypeString) | Bit(kTypeBlob),
              uint16_t(kSubPlain | kSubFixedChar | kSubGuid |
                       (subtype == kSubtypeWideChar ? kSubWideChar : 0)),
              kSubMemo};
    // Dates and Timestamps take each other; Time stands apart.
    case kTypeDate:
    case kTypeTimestamp:
      return {Bit(kTypeDate) | Bit(kTypeTimestamp), kSubPlain};
    case kTypeBlob:
      // A Memo takes strings as well as BLOBs; other BLOBs take any BLOB subtype but no strings.
      if (subtype == kSubtypeMemo) return kStringOrMemoSet;
      return {Bit(kTypeBlob), kSubPlain | kSubMemo | kSubGraphic};
    case kTypeBoolean:
      // Booleans also accept integer kinds.
      return kConditionSet;
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
      // Integer fields accept Booleans and every numeric kind, Currency and AutoInc included.
      return {Bit(kTypeBoolean) | kNumeric, kNumericSubs};
    case kTypeFloat:
    case kTypeBcd:
      return kNumericSet;
    case kTypeBytes:
    case kTypeVarBytes:
      return {Bit(kTypeBytes) | Bit(kTypeVarBytes), kSubPlain};
    case kTypeTime:
      return {Bit(kTypeTime), kSubPlain};
    default:
      return kNoTypes;
  }
}

// The set a CAST operand must be in for the given target type. String, BLOB, Bytes and VarBytes
// targets take every type and subtype.
TTypeSet CastableTypes(uint8_t type) {
  constexpr uint16_t kAllSubs = 0xFF;
  switch (type) {
    case kTypeDate:
      // A Date cast takes plain or fixed text, Dates, Timestamps and raw bytes, but not a Time or
      // a GUID string.
      return {Bit(kTypeString) | Bit(kTypeDate) | Bit(kTypeBytes) | Bit(kTypeTimestamp) |
                  Bit(kTypeVarBytes),
              kSubPlain | kSubFixedChar};
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
    case kTypeFloat:
    case kTypeBcd:
      return {
          Bit(kTypeString) | Bit(kTypeBoolean) | kNumeric | Bit(kTypeBytes) | Bit(kTypeVarBytes),
          kNumericSubs | kSubFixedChar};
    case kTypeTime:
      return {Bit(kTypeString) | Bit(kTypeBytes) | Bit(kTypeTime) | Bit(kTypeTimestamp) |
                  Bit(kTypeVarBytes),
              kAllSubs};
    case kTypeTimestamp:
      return {Bit(kTypeString) | Bit(kTypeDate) | Bit(kTypeBytes) | Bit(kTypeTime) |
                  Bit(kTypeTimestamp) | Bit(kTypeVarBytes),
              kAllSubs};
    case kTypeString:
    case kTypeBlob:
    case kTypeBytes:
    case kTypeVarBytes:
      return {kAllTypes, kAllSubs};
    default:
      return kNoTypes;
  }
}

bool BindFieldColumn(TExpToken& column, std::span<const TFieldDescriptor> fields) {
  // FieldNumberOf gives 0 for an unknown name, which is tested before FieldByNumber. A BLOB
  // column's value is 8 bytes (the record's block reference), any other column's is its physical
  // field size. Scale is taken only for BCD.
  const int number = FieldNumberOf(fields, column.ColumnName);
  const TFieldDescriptor* field = number == 0 ? nullptr : FieldByNumber(fields, number);
  if (field == nullptr) return false;
  column.FieldNumber = int16_t(number);
  column.DataType = field->FieldType;
  column.SubType = field->FieldSubType;
  column.Scale = field->FieldType == kTypeBcd ? field->FieldScale : 0;
  column.SetValueSize(field->IsBlob() ? 8 : field->PhysicalSize);
  return true;
}

// --- the verifier
// ----------------------------------------------------------------------------------

TExpressionVerifier::TExpressionVerifier(TDataEngine& engine) : engine_(engine) {}

void TExpressionVerifier::SetContextName(std::string_view name) {
  // Names are cut by CutShortText before they are kept for the error slots.
  context_name_ = CutShortText(name);
}
void TExpressionVerifier::SetTableName(std::string_view name) { table_name_ = CutShortText(name); }
void TExpressionVerifier::SetFieldName(std::string_view name) { field_name_ = CutShortText(name); }

void TExpressionVerifier::RaiseDetail(const std::string& detail, uint32_t line, uint32_t column) {
  // Line and column are clamped to INT32_MAX to fit the int32 slots, so a line of 4294967295 is
  // reported as 2147483647.
  engine_.RaiseEngineError(error_code_,
                           TErrorSlots{.FieldName = field_name_,
                                       .TableName = table_name_,
                                       .DetailMessage = detail,
                                       .Line = int32_t(std::min<uint32_t>(line, INT32_MAX)),
                                       .Column = int32_t(std::min<uint32_t>(column, INT32_MAX))});
}

void TExpressionVerifier::RaiseMessage(std::string_view message, uint32_t line, uint32_t column) {
  std::string detail(message);
  // Every message ends with kParseInText followed by the context name.
  detail.append(kParseInText).append(context_name_);
  RaiseDetail(detail, line, column);
}

void TExpressionVerifier::RaiseTypeError(const TExpToken& node, TTypeSet set) {
  // Joins kParseExpectedText, the set's text, " expression", kParseInsteadFoundText and the
  // token's text.
  std::string detail(kParseExpectedText);
  detail.append(TypeSetText(set)).append(" expression");
  detail.append(kParseInsteadFoundText).append(node.TokenText);
  RaiseMessage(detail, node.SourceLine, node.SourceColumn);
}

void TExpressionVerifier::RaiseExpectedKind(const TExpToken& node, bool column, bool constant) {
  std::string detail(kParseExpectedText);
  // Names either kind or both, joined by " or " when both are asked for.
  if (column) detail.append("column name");
  if (column && constant) detail.append(" or ");
  if (constant) detail.append("constant value");
  detail.append(kParseInsteadFoundText).append(node.TokenText);
  RaiseMessage(detail, node.SourceLine, node.SourceColumn);
}

namespace {

// Declared [[noreturn]], so callers need no code after it for the failed case.
[[noreturn]] void RaiseInvalidNode(TExpressionVerifier& verifier, const TExpToken& node) {
  std::string detail(kParseInvalidText);
  detail.append(node.TokenText).append(kParseFoundText);
  verifier.RaiseMessage(detail, node.SourceLine, node.SourceColumn);
}

}  // namespace

void TExpressionVerifier::Check(const TExpToken& node, TTypeSet set) {
  // A NULL-typed node passes only while allow_null_ is set; any other node must be in the set.
  if (node.DataType == 0 && allow_null_) return;
  if (!TypeSetContains(set, node.DataType, node.SubType)) RaiseTypeError(node, set);
}

void TExpressionVerifier::CheckTypes(const TExpToken& value, TTypeSet set, bool allow_null) {
  // Restores the walk's allow_null_ afterwards, so one check with its own setting does not affect
  // later checks.
  const bool saved = allow_null_;
  allow_null_ = allow_null;
  Check(value, set);
  allow_null_ = saved;
}

void TExpressionVerifier::CheckAssignable(TExpToken& value, uint8_t type, uint8_t subtype,
                                          bool allow_null) {
  // A non-NULL text constant meeting a date-time target is first turned into that type, so a
  // quoted date is checked as a Date.
  if (value.IsConstant() && !value.IsNull && value.DataType == kTypeString &&
      IsDateTimeType(type)) {
    ConvertDateTimeConstant(value, type);
  }
  CheckTypes(value, AssignableTypes(type, subtype), allow_null);
}

void TExpressionVerifier::CheckCastable(const TExpToken& value, uint8_t type, bool allow_null) {
  CheckTypes(value, CastableTypes(type), allow_null);
}

void TExpressionVerifier::ConvertDateTimeConstant(TExpToken& constant, uint8_t type) {
  // Converts into a scratch token, so a failed conversion leaves the constant intact for the error
  // text. On success the constant takes the target type and the converted bytes.
  TExpToken converted;
  std::string error;
  if (!ConvertValue(constant, converted, TValueTarget{.DataType = type}, error)) {
    RaiseTypeError(constant, kDateTimeSet);
  }
  constant.DataType = type;
  constant.SubType = kSubtypeNone;
  constant.Scale = 0;
  constant.SetValue(converted.Value(), converted.ValueSize());
  constant.IsNull = false;
}

void TExpressionVerifier::ConvertOpposingConstant(TExpToken& left, TExpToken& right) {
  // Only non-NULL String constants qualify; when both sides could be converted, only the left one
  // is.
  auto string_constant = [](const TExpToken& node) {
    return node.IsConstant() && !node.IsNull && node.DataType == kTypeString;
  };
  if (string_constant(left) && IsDateTimeType(right.DataType)) {
    ConvertDateTimeConstant(left, right.DataType);
  } else if (string_constant(right) && IsDateTimeType(left.DataType)) {
    ConvertDateTimeConstant(right, left.DataType);
  }
}

namespace {

// Groups operator codes that share operand rules; every code not listed falls to Logic, which
// covers AND and OR.
enum class TOperandRule { Equal, Order, Add, Subtract, MultiplyDivide, Mod, Logic };

TOperandRule RuleOf(uint8_t code) {
  switch (code) {
    case kOpEqual:
    case kOpNotEqual:
      return TOperandRule::Equal;
    case kOpGreater:
    case kOpLess:
    case kOpGreaterEqual:
    case kOpLessEqual:
      return TOperandRule::Order;
    case kOpAdd:
      return TOperandRule::Add;
    case kOpSubtract:
      return TOperandRule::Subtract;
    case kOpMultiply:
    case kOpDivide:
      return TOperandRule::MultiplyDivide;
    case kOpMod:
      return TOperandRule::Mod;
    default:
      return TOperandRule::Logic;
  }
}

// The set the left operand must be in for each rule.
TTypeSet LeftSetOf(TOperandRule rule) {
  switch (rule) {
    case TOperandRule::Equal:
      return kEqualLeft;
    case TOperandRule::Order:
      return kOrderLeft;
    case TOperandRule::Add:
      return kAddLeft;
    case TOperandRule::Subtract:
      return kSubtractLeft;
    case TOperandRule::MultiplyDivide:
      return kNumericSet;
    case TOperandRule::Mod:
      return kIntKindSet;
    default:
      return kBooleanSet;
  }
}

// The set the right operand must be in, chosen by the left operand's type; `checked` false
// when the right operand is not checked at all.
TTypeSet RightSetOf(TOperandRule rule, const TExpToken& left, const TExpToken& right,
                    bool& checked) {
  // An untyped (NULL) left operand makes the right operand meet the left set instead.
  checked = true;
  const uint8_t type = left.DataType;
  if (type == 0) return LeftSetOf(rule);
  const bool memo = type == kTypeBlob && left.SubType == kSubtypeMemo;
  // A String right operand meets the string-only set, and any other the set that also admits Memo,
  // so a mismatch message lists the kinds relevant to that operand.
  const TTypeSet string_rule = right.DataType == kTypeString ? kStringSet : kStringOrMemoSet;
  switch (rule) {
    case TOperandRule::Equal:
    case TOperandRule::Order:
      // Dates and Timestamps compare with each other; a plain or Graphic BLOB has no comparable
      // right operand.
      if (type == kTypeDate || type == kTypeTimestamp) {
        return {Bit(kTypeDate) | Bit(kTypeTimestamp), kSubPlain};
      }
      if (type == kTypeBlob && !memo) return kNoTypes;
      if (type == kTypeString || memo) return string_rule;
      if (type == kTypeBoolean) return kConditionSet;
      if (IsIntegerKind(type)) {
        // Equality lets an integer meet a Boolean; ordering does not.
        return rule == TOperandRule::Equal ? TTypeSet{Bit(kTypeBoolean) | kNumeric, kNumericSubs}
                                           : kNumericSet;
      }
      if (type == kTypeFloat || type == kTypeBcd) return kNumericSet;
      if (type == kTypeBytes || type == kTypeVarBytes) {
        // Ordering Bytes leaves the right operand unchecked, while equality requires Bytes or
        // VarBytes.
        if (rule == TOperandRule::Order) checked = false;
        return {Bit(kTypeBytes) | Bit(kTypeVarBytes), kSubPlain};
      }
      if (type == kTypeTime) return {Bit(kTypeTime), kSubPlain};
      return kNoTypes;
    case TOperandRule::Add:
      // A date-time may only have integer kinds added to it, while an integer may take a number or
      // a date-time, matching the swapped lookup in ArithmeticResult.
      if (IsDateTimeType(type)) return kIntKindSet;
      if (type == kTypeBlob && !memo) return kNoTypes;
      if (type == kTypeString || memo) return string_rule;
      if (IsIntegerKind(type)) return {kNumeric | kDateTimes, kNumericSubs};
      if (type == kTypeFloat || type == kTypeBcd) return kNumericSet;
      return kNoTypes;
    case TOperandRule::Subtract:
      // Date takes a Date or an integer, Time a Time or an integer, and Timestamp any date-time or
      // an integer. Every other left type subtracts numbers.
      if (type == kTypeDate) return {Bit(kTypeDate) | kIntKinds, kIntSubs};
      if (type == kTypeTime) return {Bit(kTypeTime) | kIntKinds, kIntSubs};
      if (type == kTypeTimestamp) return {kDateTimes | kIntKinds, kIntSubs};
      return kNumericSet;
    case TOperandRule::MultiplyDivide:
      return kNumericSet;
    case TOperandRule::Mod:
      return kIntKindSet;
    default:
      return kBooleanSet;
  }
}

}  // namespace

void TExpressionVerifier::CheckEqualOperands(TExpToken& left, TExpToken& right) {
  // Constants are converted before the checks, so a text opposite a date column is checked as that
  // date type. IN items and BETWEEN bounds go through here, each paired with the first argument.
  ConvertOpposingConstant(left, right);
  Check(left, kEqualLeft);
  bool checked = true;
  const TTypeSet right_set = RightSetOf(TOperandRule::Equal, left, right, checked);
  if (checked) Check(right, right_set);
}

// --- the walk
// --------------------------------------------------------------------------------------

void TExpressionVerifier::VerifyExpression(std::unique_ptr<TExpToken>& root, bool allow_null,
                                           bool condition) {
  if (!root) return;
  // Sets allow_null_ for the whole walk; CheckTypes changes it only for a single check.
  allow_null_ = allow_null;
  Verify(root, nullptr, condition);
}

void TExpressionVerifier::Verify(std::unique_ptr<TExpToken>& slot, TExpToken* parent,
                                 bool condition) {
  TExpToken& node = *slot;
  // Each node learns its parent as the walk reaches it, before its children are verified.
  node.Parent = parent;
  switch (node.TokenKind) {
    case kTokenKindUnary:
      if (!node.Left) RaiseInvalidNode(*this, node);
      // The condition flag passes only through NOT, AND and OR, so a bare column under them is
      // still rewritten, while one under a comparison or an arithmetic operator is not. Children
      // are verified first so their types are known to the node's own check.
      Verify(node.Left, &node, condition && node.OperatorCode == kOpNot);
      VerifyUnary(node);
      break;
    case kTokenKindBinary:
    case kTokenKindCompare: {
      if (!node.Left || !node.Right) RaiseInvalidNode(*this, node);
      const bool logic = node.OperatorCode == kOpAnd || node.OperatorCode == kOpOr;
      Verify(node.Left, &node, condition && logic);
      Verify(node.Right, &node, condition && logic);
      VerifyBinary(node);
      break;
    }
    case kTokenKindExtended:
      VerifyExtended(node);
      break;
    case kTokenKindColumn:
      VerifyColumn(node);
      break;
    case kTokenKindConstant:
      break;
    case kTokenKindFunction:
      VerifyFunction(node);
      break;
    default:
      RaiseInvalidNode(*this, node);
  }
  // Rewriting follows the node's own verification so its result type is already known.
  if (condition) RewriteCondition(slot, parent);
}

void TExpressionVerifier::RewriteCondition(std::unique_ptr<TExpToken>& slot, TExpToken* parent) {
  const TExpToken& node = *slot;
  // Only plain columns, constants and functions marked BareCondition are rewritten, and only when
  // they are Boolean or an integer kind: WHERE Active becomes Active = TRUE. Comparisons and other
  // operators in condition position already yield Boolean and are left alone.
  bool eligible = false;
  switch (node.TokenKind) {
    case kTokenKindColumn:
      eligible = !node.IsStar() && node.SubQuery == nullptr;
      break;
    case kTokenKindConstant:
      eligible = true;
      break;
    case kTokenKindFunction: {
      const TFunctionDescriptor* function = FindFunction(node.OperatorCode);
      eligible = function != nullptr && function->BareCondition;
      break;
    }
    default:
      break;
  }
  if (!eligible || !(node.DataType == kTypeBoolean || IsIntegerKind(node.DataType))) return;

  // The new "=" node takes over the old node's slot, with the old node as its left child and a
  // TRUE constant as its right. All three parent links are set before the slot is replaced.
  auto comparison = std::make_unique<TExpToken>(kTokenKindBinary, kOpEqual, "=", node.SourceLine,
                                                node.SourceColumn);
  auto true_constant = std::make_unique<TExpToken>(kTokenKindConstant, 0, "TRUE", node.SourceLine,
                                                   node.SourceColumn);
  true_constant->SetBooleanValue(true);
  true_constant->Parent = comparison.get();
  comparison->Parent = parent;
  slot->Parent = comparison.get();
  comparison->Left = std::move(slot);
  comparison->Right = std::move(true_constant);
  SetResultType(*comparison, kTypeBoolean);
  slot = std::move(comparison);
}

void TExpressionVerifier::VerifyUnary(TExpToken& node) {
  TExpToken& operand = *node.Left;
  // NOT needs a Boolean operand. Negation and unary plus need a number and keep its type, with the
  // subtype cleared so Currency or AutoInc does not carry over.
  if (node.OperatorCode == kOpNot) {
    Check(operand, kBooleanSet);
    SetResultType(node, kTypeBoolean);
    return;
  }
  if (node.OperatorCode != kOpNegate && node.OperatorCode != kOpPlusSign) {
    RaiseInvalidNode(*this, node);
  }
  Check(operand, kNumericSet);
  TakeTypeOf(node, operand);
  node.SubType = kSubtypeNone;
}

void TExpressionVerifier::VerifyBinary(TExpToken& node) {
  TExpToken& left = *node.Left;
  TExpToken& right = *node.Right;
  const uint8_t code = node.OperatorCode;
  // Operator codes other than these thirteen are invalid for a binary node.
  switch (code) {
    case kOpEqual:
    case kOpNotEqual:
    case kOpGreater:
    case kOpLess:
    case kOpGreaterEqual:
    case kOpLessEqual:
    case kOpAnd:
    case kOpOr:
    case kOpAdd:
    case kOpSubtract:
    case kOpMultiply:
    case kOpDivide:
    case kOpMod:
      break;
    default:
      RaiseInvalidNode(*this, node);
  }
  const TOperandRule rule = RuleOf(code);
  ConvertOpposingConstant(left, right);
  Check(left, LeftSetOf(rule));
  bool checked = true;
  const TTypeSet right_set = RightSetOf(rule, left, right, checked);
  if (checked) Check(right, right_set);

  // Comparisons, AND and OR yield Boolean.
  if (rule == TOperandRule::Equal || rule == TOperandRule::Order || rule == TOperandRule::Logic) {
    SetResultType(node, kTypeBoolean);
    return;
  }
  const auto size_of = [](const TExpToken& operand) {
    return uint64_t(std::max<uint32_t>(operand.ValueSize(), 1));
  };
  // Concatenation applies when both operands are strings or Memos, or when one of them is
  // NULL-typed; a Memo on either side makes the result a Memo. Sizes include the terminator, so
  // one is subtracted: sizes 11 and 6 give 16.
  if (rule == TOperandRule::Add && (IsStringKind(left) || IsStringKind(right)) &&
      (IsStringKind(left) || left.DataType == 0) && (IsStringKind(right) || right.DataType == 0)) {
    const bool memo = left.DataType == kTypeBlob || right.DataType == kTypeBlob;
    node.DataType = memo ? kTypeBlob : kTypeString;
    node.SubType = memo ? kSubtypeMemo : kSubtypeNone;
    node.Scale = 0;
    SetDeclaredSize(node, size_of(left) + size_of(right) - 1);
    return;
  }
  const uint8_t result = ArithmeticResult(code, left.DataType, right.DataType);
  uint8_t subtype = kSubtypeNone;
  // Currency survives any arithmetic but Mod when a Currency operand meets a number, and it is
  // kept only when the result is Float.
  if (rule != TOperandRule::Mod &&
      ((left.SubType == kSubtypeCurrency && IsNumericType(right.DataType)) ||
       (right.SubType == kSubtypeCurrency && IsNumericType(left.DataType)))) {
    subtype = kSubtypeCurrency;
  }
  SetResultType(node, result, result == kTypeFloat ? subtype : kSubtypeNone);
  // A BCD result takes the larger scale, so scales 2 and 4 give 4.
  if (result == kTypeBcd) node.Scale = std::max(left.Scale, right.Scale);
}

void TExpressionVerifier::VerifyExtended(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  for (const std::unique_ptr<TExpToken>& argument : args) {
    if (!argument) RaiseInvalidNode(*this, node);
  }
  const uint8_t code = node.OperatorCode;
  switch (code) {
    case kOpLike:
    case kOpNotLike:
      // LIKE takes two or three arguments, all strings or Memos.
      if (args.size() < 2 || args.size() > 3) RaiseInvalidNode(*this, node);
      for (std::unique_ptr<TExpToken>& argument : args) {
        Verify(argument, &node, false);
        Check(*argument, kStringOrMemoSet);
      }
      break;
    case kOpIn:
    case kOpNotIn:
    case kOpBetween:
    case kOpNotBetween:
      // IN needs the value and at least one item, and BETWEEN exactly the value and two bounds.
      // Each item is then checked as an equality with the first argument.
      if (args.size() < 2 || ((code == kOpBetween || code == kOpNotBetween) && args.size() != 3)) {
        RaiseInvalidNode(*this, node);
      }
      for (std::unique_ptr<TExpToken>& argument : args) Verify(argument, &node, false);
      for (size_t i = 1; i < args.size(); ++i) CheckEqualOperands(*args[0], *args[i]);
      break;
    case kOpInSubQuery:
    case kOpNotInSubQuery: {
      // The second argument is a column token that carries the subquery. OnSubQuery gives it its
      // type, and without a handler the subquery is invalid.
      if (args.size() != 2 || !args[1]->IsColumn()) RaiseInvalidNode(*this, node);
      Verify(args[0], &node, false);
      TExpToken& query = *args[1];
      query.Parent = &node;
      if (!OnSubQuery) RaiseInvalidNode(*this, query);
      OnSubQuery(query);
      CheckEqualOperands(*args[0], query);
      break;
    }
    default:
      RaiseInvalidNode(*this, node);
  }
  SetResultType(node, kTypeBoolean);
}

void TExpressionVerifier::VerifyColumn(TExpToken& node) {
  // A star column carries no type (0).
  if (node.IsStar()) {
    node.DataType = 0;
    return;
  }
  if (node.SubQuery != nullptr) RaiseInvalidNode(*this, node);
  // A missing OnColumn handler, or one that fails to bind the column, reports an expected column
  // name.
  if (!OnColumn || !OnColumn(node)) RaiseExpectedKind(node, true, false);
}

// --- functions (their rules are in expression_function_table.cpp) -------------------------------

namespace {

// Maps an argument rule to its type set. Any has no set; CheckArgument returns before asking for
// it.
TTypeSet ArgumentSet(TArgumentRule rule) {
  switch (rule) {
    case TArgumentRule::StringOrMemo:
      return kStringOrMemoSet;
    case TArgumentRule::IntegerKind:
      return kIntKindSet;
    case TArgumentRule::Numeric:
      return kNumericSet;
    case TArgumentRule::NumericOrDateTime:
      return NumericOrDateTimeTypes();
    case TArgumentRule::Ordered:
      return {Bit(kTypeString) | kNumeric | kDateTimes,
              kSubPlain | kSubCurrency | kSubAutoInc | kSubFixedChar | kSubGuid};
    case TArgumentRule::DateTime:
      return kDateTimeSet;
    case TArgumentRule::Condition:
      return kConditionSet;
    case TArgumentRule::Any:
      break;
  }
  return kNoTypes;
}

}  // namespace

void TExpressionVerifier::VerifyFunction(TExpToken& node) {
  const TFunctionDescriptor* function = FindFunction(node.OperatorCode);
  // Unknown codes and descriptors whose result rule is None are invalid; custom functions are
  // looked up by name instead.
  if (function == nullptr || function->Result == TResultRule::None) RaiseInvalidNode(*this, node);
  if (function->Result == TResultRule::Custom) {
    VerifyCustomFunction(node);
    return;
  }
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  // The argument count must lie within the descriptor's bounds.
  if (args.size() < function->MinArguments || args.size() > function->MaxArguments) {
    RaiseInvalidNode(*this, node);
  }
  for (const std::unique_ptr<TExpToken>& argument : args) {
    if (!argument) RaiseInvalidNode(*this, node);
  }
  switch (function->Result) {  // the functions of a shape of their own
    case TResultRule::Count:
      VerifyCount(node);
      return;
    case TResultRule::NullIf:
      VerifyNullIf(node);
      return;
    case TResultRule::Case:
      VerifyCase(node);
      return;
    case TResultRule::TextSearch:
      VerifyTextSearch(node, *function);
      return;
    case TResultRule::TableName:
      VerifyTableFunction(node, *function);
      return;
    default:
      break;
  }
  // The common shape: every argument verified, then checked by its rule, then the result.
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments under a Condition rule are verified as conditions, so a bare Boolean column there
    // becomes a comparison with TRUE.
    Verify(args[i], &node, function->ArgumentRule(i) == TArgumentRule::Condition);
  }
  for (size_t i = 0; i < args.size(); ++i) CheckArgument(*args[i], function->ArgumentRule(i));
  SetFunctionResult(node, *function);
}

void TExpressionVerifier::CheckArgument(TExpToken& value, TArgumentRule rule) {
  if (rule == TArgumentRule::Any) return;
  if (rule == TArgumentRule::DateTime && value.IsConstant() && !value.IsNull &&
      value.DataType == kTypeString) {
    // A text is read as a date, else a time, else a timestamp.
    TExpToken converted;
    std::string error;
    uint8_t found = 0;
    // The trial conversions go into a scratch token; ConvertDateTimeConstant then converts the
    // constant itself to the first type that succeeded.
    for (uint8_t type : {kTypeDate, kTypeTime, kTypeTimestamp}) {
      if (ConvertValue(value, converted, TValueTarget{.DataType = type}, error)) {
        found = type;
        break;
      }
    }
    if (found == 0) RaiseTypeError(value, kDateTimeSet);
    ConvertDateTimeConstant(value, found);
  }
  Check(value, ArgumentSet(rule));
}

void TExpressionVerifier::SetFunctionResult(TExpToken& node, const TFunctionDescriptor& function) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  switch (function.Result) {
    case TResultRule::Fixed:
      // Fixed results take the descriptor's type and subtype.
      SetResultType(node, function.ResultType, function.ResultSubType);
      return;
    case TResultRule::Guid:
      SetResultType(node, kTypeString, kSubtypeGuid);
      // 39 bytes: the 38 GUID characters plus the terminator.
      node.SetValueSize(39);
      return;
    case TResultRule::Argument:
      TakeTypeOf(node, *args[function.ResultArgument]);
      return;
    case TResultRule::Extreme:
    case TResultRule::Total: {
      const uint8_t type = args[0]->DataType;
      const bool total = function.Result == TResultRule::Total;
      // A NULL argument gives Float. Totals widen SmallInt and Word to Integer and Integer to
      // LargeInt. Everything else takes the argument's type, with AutoInc dropped.
      if (type == 0) {
        SetResultType(node, kTypeFloat);
      } else if (total && (type == kTypeSmallInt || type == kTypeWord)) {
        SetResultType(node, kTypeInteger);
      } else if (total && type == kTypeInteger) {
        SetResultType(node, kTypeLargeInt);
      } else {
        TakeTypeOf(node, *args[0]);
        if (node.SubType == kSubtypeAutoInc) node.SubType = kSubtypeNone;
      }
      return;
    }
    case TResultRule::Concat: {
      // Follows the same rule as + on strings: a Memo on either side makes a Memo, and sizes add
      // minus one terminator.
      const bool memo = args[0]->DataType == kTypeBlob || args[1]->DataType == kTypeBlob;
      node.DataType = memo ? kTypeBlob : kTypeString;
      node.SubType = memo ? kSubtypeMemo : kSubtypeNone;
      node.Scale = 0;
      SetDeclaredSize(node, uint64_t(std::max<uint32_t>(args[0]->ValueSize(), 1)) +
                                std::max<uint32_t>(args[1]->ValueSize(), 1) - 1);
      return;
    }
    case TResultRule::Repeat:
      TakeTypeOf(node, *args[0]);
      if (IsIntegerConstant(args[1].get())) {
        // A negative count counts as 0, which gives size 1. A 3-character argument (size 4)
        // repeated 5 times gives 3 x 5 + 1 = 16. The division test caps the size at
        // kMaxDeclaredTextSize before the product could overflow, and a non-constant count keeps
        // the argument's size.
        const int64_t count = std::max<int64_t>(IntegerOf(*args[1]), 0);
        const uint64_t characters = std::max<uint32_t>(args[0]->ValueSize(), 1) - 1;
        const uint64_t size = count != 0 && characters > kMaxDeclaredTextSize / uint64_t(count)
                                  ? kMaxDeclaredTextSize
                                  : characters * uint64_t(count) + 1;
        SetDeclaredSize(node, size);
      }
      return;
    case TResultRule::Cast:
      VerifyCast(node);
      return;
    case TResultRule::Mod:
      // MOD as a function uses the operator's result table.
      SetResultType(node, ArithmeticResult(kOpMod, args[0]->DataType, args[1]->DataType));
      return;
    case TResultRule::Choice:
      // Choice functions draw their result type from the arguments starting at ResultArgument.
      VerifyResultList(node, std::span(args).subspan(function.ResultArgument), function.Name);
      return;
    default:
      RaiseInvalidNode(*this, node);
  }
}

void TExpressionVerifier::VerifyCount(TExpToken& node) {
  std::unique_ptr<TExpToken>& argument = node.Arguments[0];
  // COUNT(*) leaves the star unverified; any other argument is verified as a value.
  if (!argument->IsStar()) Verify(argument, &node, false);
  argument->Parent = &node;
  SetResultType(node, kTypeInteger);
}

void TExpressionVerifier::VerifyNullIf(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  Verify(args[0], &node, false);
  Verify(args[1], &node, false);
  VerifyResultList(node, std::span(args).subspan(0, 2), "NULLIF");
  // With two arguments, a hidden third slot is appended. Its Parent is set whether it was added
  // here or was already present.
  if (args.size() == 2) {
    // The hidden slot that holds the outcome of comparing the two values.
    auto slot =
        std::make_unique<TExpToken>(kTokenKindConstant, 0, "", node.SourceLine, node.SourceColumn);
    slot->SetBooleanValue(false);
    args.push_back(std::move(slot));
  }
  args[2]->Parent = &node;
}

void TExpressionVerifier::VerifyCase(TExpToken& node) {
  TExpToken& conditions = *node.Arguments[0];
  TExpToken& results = *node.Arguments[1];
  // The WHEN list must be non-empty and the THEN list as long or one longer, the extra one being
  // the ELSE: 3 WHENs need 3 or 4 THENs.
  if (conditions.OperatorCode != kCaseWhenList || results.OperatorCode != kCaseThenList ||
      conditions.Arguments.empty() || results.Arguments.size() < conditions.Arguments.size() ||
      results.Arguments.size() > conditions.Arguments.size() + 1) {
    RaiseInvalidNode(*this, node);
  }
  conditions.Parent = &node;
  results.Parent = &node;
  for (std::unique_ptr<TExpToken>& condition : conditions.Arguments) {
    if (!condition) RaiseInvalidNode(*this, node);
    // Each WHEN is verified as a condition, so bare Boolean columns are rewritten, and it must
    // then be Boolean or an integer kind.
    Verify(condition, &conditions, true);
    Check(*condition, kConditionSet);
  }
  for (std::unique_ptr<TExpToken>& result : results.Arguments) {
    if (!result) RaiseInvalidNode(*this, node);
    Verify(result, &results, false);
  }
  VerifyResultList(node, std::span(results.Arguments), "CASE..THEN");
}

void TExpressionVerifier::VerifyTextSearch(TExpToken& node, const TFunctionDescriptor& function) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  Verify(args[0], &node, false);
  Check(*args[0], kStringOrMemoSet);
  // The second argument must be a real column, which is checked before it is verified.
  if (!args[1]->IsColumn() || args[1]->IsStar()) RaiseExpectedKind(*args[1], true, false);
  Verify(args[1], &node, false);
  Check(*args[1], kStringOrMemoSet);
  SetResultType(node, function.ResultType);
}

void TExpressionVerifier::VerifyTableFunction(TExpToken& node,
                                              const TFunctionDescriptor& function) {
  TExpToken& name = *node.Arguments[0];
  // The table name must be a non-NULL text constant; OnTableFunction, when set, takes the node
  // further.
  if (!name.IsConstant() || name.IsNull || name.DataType != kTypeString) {
    RaiseExpectedKind(name, false, true);
  }
  name.Parent = &node;
  SetResultType(node, function.ResultType);
  if (OnTableFunction) OnTableFunction(node);
}

void TExpressionVerifier::VerifyCast(TExpToken& node) {
  std::vector<std::unique_ptr<TExpToken>>& args = node.Arguments;
  const TExpToken& operand = *args[0];
  // The target type is already on the node, and a NULL constant operand may be cast to any type.
  if (!operand.IsNullConstant()) CheckCastable(operand, node.DataType, allow_null_);

  const auto length_argument = [&]() -> int64_t {
    const TExpToken* length = args.size() > 1 ? args[1].get() : nullptr;
    const int64_t value = IsIntegerConstant(length) ? IntegerOf(*length) : 0;
    // The length must be an integer constant from 1 to kMaxCastLength. A missing or non-constant
    // length reads as 0 and fails, reported at the length argument or at the CAST itself.
    if (value < 1 || value > kMaxCastLength) {
      const TExpToken& at = length != nullptr ? *length : node;
      RaiseMessage(kLengthArgumentMessage, at.SourceLine, at.SourceColumn);
    }
    return value;
  };

  node.Scale = 0;
  switch (node.DataType) {
    case kTypeString:
      if (node.SubType == kSubtypeGuid) {
        node.SetValueSize(39);
      } else {
        const int64_t length = length_argument();
        // Strings take length + 1 bytes and wide strings two bytes per character, so length 10
        // gives 11 or 20.
        node.SetValueSize(uint32_t(node.SubType == kSubtypeWideChar ? 2 * length : length + 1));
      }
      return;
    case kTypeBytes:
    case kTypeVarBytes:
      node.SetValueSize(uint32_t(length_argument()));
      return;
    case kTypeBcd: {
      // Without a third argument the scale is kMaxCastScale; a non-constant scale reads as -1 and
      // fails.
      int64_t scale = kMaxCastScale;
      if (args.size() > 2) {
        const TExpToken& argument = *args[2];
        scale = IsIntegerConstant(&argument) ? IntegerOf(argument) : -1;
        if (scale < 0 || scale > kMaxCastScale) {
          RaiseMessage(kScaleArgumentMessage, argument.SourceLine, argument.SourceColumn);
        }
      }
      node.Scale = uint8_t(scale);
      node.SetValueSize(kBcdRecordSize);
      return;
    }
    case kTypeBlob:
      // BLOB values take 8 bytes, the same size BindFieldColumn gives BLOB columns.
      node.SetValueSize(8);
      return;
    default:
      // Any other type without a fixed size cannot be a CAST target.
      if (FixedValueSize(node.DataType) == 0) RaiseInvalidNode(*this, node);
      node.SetValueSize(FixedValueSize(node.DataType));
      return;
  }
}

void TExpressionVerifier::VerifyResultList(TExpToken& node,
                                           std::span<std::unique_ptr<TExpToken>> results,
                                           std::string_view name) {
  // At least one result must be something other than a NULL constant. The error points at the
  // leftmost token of the first result.
  const bool any_value = std::any_of(results.begin(), results.end(),
                                     [](const auto& result) { return !result->IsNullConstant(); });
  if (!any_value) {
    const TExpToken& at = LeftmostToken(*results.front());
    std::string message("At least one of the ");
    message.append(name).append(" expression ").append("arguments must be a non-NULL value");
    RaiseMessage(message, at.SourceLine, at.SourceColumn);
  }
  // Each result must suit the one before it (NULL-typed results suit any).
  TExpToken* previous = nullptr;
  // Results are chained: each typed result must be assignable to the previous typed one, and text
  // constants are first converted when they face a date-time.
  for (std::unique_ptr<TExpToken>& result : results) {
    if (result->DataType == 0) continue;
    if (previous != nullptr) {
      ConvertOpposingConstant(*previous, *result);
      Check(*result, AssignableTypes(previous->DataType, previous->SubType));
    }
    previous = result.get();
  }
  // The node starts with the first result's type. It switches to any later typed result that is
  // wider or has more scale, or to the first typed one when the start was NULL; String sizes 6
  // then 21 give 21.
  TakeTypeOf(node, *results.front());
  for (size_t i = 1; i < results.size(); ++i) {
    const TExpToken& result = *results[i];
    if (result.DataType == 0) continue;
    if (node.DataType == 0 || result.ValueSize() > node.ValueSize() || result.Scale > node.Scale) {
      TakeTypeOf(node, result);
    }
  }
}

void TExpressionVerifier::VerifyCustomFunction(TExpToken& node) {
  const TCustomFunctionDescriptor* function = engine_.FindCustomFunction(node.TokenText);
  // The argument count must equal the parameter count exactly.
  if (function == nullptr || node.Arguments.size() != function->Params.size()) {
    RaiseInvalidNode(*this, node);
  }
  for (size_t i = 0; i < node.Arguments.size(); ++i) {
    if (!node.Arguments[i]) RaiseInvalidNode(*this, node);
    Verify(node.Arguments[i], &node, false);
    // Each argument must suit its parameter as an assignment to a field of that type would.
    CheckAssignable(*node.Arguments[i], function->Params[i].DataType, function->Params[i].SubType,
                    allow_null_);
  }
  node.DataType = function->ResultType;
  node.SubType = function->ResultSubType;
  // BCD results carry the full currency scale. Strings take kMaxFieldSize characters plus a
  // terminator, bytes take kMaxFieldSize, BLOBs 8, and other types their fixed width.
  node.Scale = function->ResultType == kTypeBcd ? uint8_t(kCurrencyScale) : 0;
  switch (function->ResultType) {
    case kTypeString:
      node.SetValueSize(kMaxFieldSize + 1);
      break;
    case kTypeBytes:
    case kTypeVarBytes:
      node.SetValueSize(kMaxFieldSize);
      break;
    case kTypeBlob:
      node.SetValueSize(8);
      break;
    default:
      node.SetValueSize(FixedValueSize(function->ResultType));
      break;
  }
}

}  // namespace varsek
