// The expression tree: one TExpToken per operator, function, column reference or constant.
// Every place that accepts an expression (table filters, every expression of an SQL statement,
// defaults and constraints, the filters a client ships to the server) works on this tree: the
// parser builds it, the verifier types it, the evaluator computes it, and the wire carries it
// in its serialized form (expression_stream.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varsek {

class TDataQuery;    // an SQL query: the nested query of IN (SELECT ...)
class TSourceTable;  // the table a column reference was resolved in

// --- node kinds (TokenKind) ---------------------------------------------------------------------

inline constexpr uint8_t kTokenKindUnary = 1;     // operand in Left
inline constexpr uint8_t kTokenKindBinary = 2;    // operands in Left and Right
inline constexpr uint8_t kTokenKindCompare = 3;   // made from kinds 2 and 4 by compilation only
inline constexpr uint8_t kTokenKindExtended = 4;  // operands in Arguments
inline constexpr uint8_t kTokenKindColumn = 5;
inline constexpr uint8_t kTokenKindConstant = 6;
inline constexpr uint8_t kTokenKindFunction = 8;  // arguments in Arguments

// --- operator and function codes (OperatorCode) -------------------------------------------------
// Columns and constants carry code 0.

inline constexpr uint8_t kOpEqual = 3;     // also IS NULL
inline constexpr uint8_t kOpNotEqual = 4;  // also IS NOT NULL
inline constexpr uint8_t kOpGreater = 5;
inline constexpr uint8_t kOpLess = 6;
inline constexpr uint8_t kOpGreaterEqual = 7;
inline constexpr uint8_t kOpLessEqual = 8;
inline constexpr uint8_t kOpNot = 9;
inline constexpr uint8_t kOpAnd = 10;
inline constexpr uint8_t kOpOr = 11;
inline constexpr uint8_t kOpNegate = 15;    // unary "-"
inline constexpr uint8_t kOpPlusSign = 16;  // unary "+"
inline constexpr uint8_t kOpAdd = 17;       // "+" and "||"
inline constexpr uint8_t kOpSubtract = 18;
inline constexpr uint8_t kOpMultiply = 19;
inline constexpr uint8_t kOpDivide = 20;
inline constexpr uint8_t kFnSum = 21;
inline constexpr uint8_t kFnRunSum = 22;
inline constexpr uint8_t kFnCount = 23;
inline constexpr uint8_t kFnMin = 24;
inline constexpr uint8_t kFnMax = 25;
inline constexpr uint8_t kFnAvg = 26;
inline constexpr uint8_t kFnStdDev = 27;
inline constexpr uint8_t kOpLike = 28;
inline constexpr uint8_t kOpIn = 29;          // IN (value list)
inline constexpr uint8_t kOpInSubQuery = 30;  // IN (SELECT ...)
inline constexpr uint8_t kFnUpper = 31;
inline constexpr uint8_t kFnLower = 32;
inline constexpr uint8_t kOpBetween = 33;
inline constexpr uint8_t kOpNotBetween = 34;
inline constexpr uint8_t kOpNotLike = 35;
inline constexpr uint8_t kOpNotIn = 36;
inline constexpr uint8_t kOpNotInSubQuery = 37;
inline constexpr uint8_t kFnSubstring = 38;
inline constexpr uint8_t kFnReplace = 39;
inline constexpr uint8_t kFnPosition = 40;
inline constexpr uint8_t kFnOccurs = 41;
inline constexpr uint8_t kFnTrimLeading = 42;   // also LTRIM
inline constexpr uint8_t kFnTrimTrailing = 43;  // also RTRIM
inline constexpr uint8_t kFnTrimBoth = 44;      // also ALLTRIM
inline constexpr uint8_t kFnLength = 45;
inline constexpr uint8_t kFnLeft = 46;
inline constexpr uint8_t kFnRight = 47;
inline constexpr uint8_t kFnRepeat = 48;
inline constexpr uint8_t kFnConcat = 49;
inline constexpr uint8_t kFnCast = 50;
inline constexpr uint8_t kFnExtractYear = 51;  // EXTRACT: 51 + the part's index
inline constexpr uint8_t kFnExtractMonth = 52;
inline constexpr uint8_t kFnExtractWeek = 53;
inline constexpr uint8_t kFnExtractDay = 54;
inline constexpr uint8_t kFnExtractDayOfWeek = 55;
inline constexpr uint8_t kFnExtractDayOfYear = 56;
inline constexpr uint8_t kFnExtractHour = 57;
inline constexpr uint8_t kFnExtractMinute = 58;
inline constexpr uint8_t kFnExtractSecond = 59;
inline constexpr uint8_t kFnExtractMSecond = 60;
inline constexpr uint8_t kFnYearsFromMSecs = 61;
inline constexpr uint8_t kFnDaysFromMSecs = 62;
inline constexpr uint8_t kFnHoursFromMSecs = 63;
inline constexpr uint8_t kFnMinsFromMSecs = 64;
inline constexpr uint8_t kFnSecsFromMSecs = 65;
inline constexpr uint8_t kFnMSecsFromMSecs = 66;
inline constexpr uint8_t kFnIf = 67;
inline constexpr uint8_t kFnCoalesce = 68;
inline constexpr uint8_t kFnIfNull = 69;
inline constexpr uint8_t kFnAbs = 70;
inline constexpr uint8_t kFnRound = 71;
inline constexpr uint8_t kOpMod = 72;  // function MOD(a, b) (kind 8) and infix a MOD b (kind 2)
inline constexpr uint8_t kFnAcos = 73;
inline constexpr uint8_t kFnAsin = 74;
inline constexpr uint8_t kFnAtan = 75;
inline constexpr uint8_t kFnAtan2 = 76;
inline constexpr uint8_t kFnCeiling = 77;
inline constexpr uint8_t kFnCos = 78;
inline constexpr uint8_t kFnCot = 79;
inline constexpr uint8_t kFnDegrees = 80;
inline constexpr uint8_t kFnExp = 81;
inline constexpr uint8_t kFnFloor = 82;
inline constexpr uint8_t kFnLog = 83;
inline constexpr uint8_t kFnLog10 = 84;
inline constexpr uint8_t kFnPi = 85;
inline constexpr uint8_t kFnPower = 86;
inline constexpr uint8_t kFnRadians = 87;
inline constexpr uint8_t kFnRand = 88;
inline constexpr uint8_t kFnSign = 89;
inline constexpr uint8_t kFnSin = 90;
inline constexpr uint8_t kFnSqrt = 91;
inline constexpr uint8_t kFnTan = 92;
inline constexpr uint8_t kFnTrunc = 93;
inline constexpr uint8_t kFnTextSearch = 94;
inline constexpr uint8_t kFnTextOccurs = 95;
inline constexpr uint8_t kFnLastAutoInc = 96;
inline constexpr uint8_t kFnIdentCurrent = 97;
inline constexpr uint8_t kFnCustom = 98;
inline constexpr uint8_t kFnCurrentDate = 99;
inline constexpr uint8_t kFnCurrentTime = 100;
inline constexpr uint8_t kFnCurrentTimestamp = 101;
inline constexpr uint8_t kFnCurrentGuid = 102;
inline constexpr uint8_t kFnNullIf = 105;
inline constexpr uint8_t kFnCase = 106;
inline constexpr uint8_t kCaseWhenList = 107;  // first argument of CASE: the WHEN conditions
inline constexpr uint8_t kCaseThenList = 108;  // second argument of CASE: the results, ELSE last

// The canonical name of an operator or function code ("=", "AND", "SUBSTRING", "TRIM LEADING",
// "EXTRACT YEAR", "CASE WHEN"...); empty for a code that is not defined.
std::string_view OperatorName(uint8_t code);

// The part name of an EXTRACT code ("YEAR" .. "MSECOND"); empty for other codes.
std::string_view ExtractPartName(uint8_t code);

// --- optimize levels (OptimizeLevel) ------------------------------------------------------------

inline constexpr uint8_t kUnOptimized = 0;
inline constexpr uint8_t kPartiallyOptimized = 1;
inline constexpr uint8_t kOptimized = 2;

// "UN-OPTIMIZED", "PARTIALLY-OPTIMIZED", "OPTIMIZED" (the first for any other value).
std::string_view OptimizeLevelName(uint8_t level);

// --- limits -------------------------------------------------------------------------------------

// Value buffers that grow (SetValueSize) are allocated at this size at least.
inline constexpr uint32_t kMinValueBufferSize = 1016;

// The parser and the tree reader keep every tree within these limits, so that code walking a
// tree recursively (verification, evaluation, text rendering) has a bounded stack:
// - the height of a tree (the longest path from the root to a leaf, counted in nodes);
inline constexpr uint32_t kMaxExpressionDepth = 4096;
// - the nesting of parentheses, function arguments and other nested expressions while parsing;
inline constexpr uint32_t kMaxExpressionNesting = 256;
// - the number of nodes made by one parse (including the copies CASE makes) or one read.
inline constexpr uint32_t kMaxExpressionNodes = 1000000;

// --- the node -----------------------------------------------------------------------------------

class TExpToken {
 public:
  TExpToken() = default;
  TExpToken(uint8_t kind, uint8_t code, std::string_view text, uint32_t line = 0,
            uint32_t column = 0);
  // Frees the subtrees without recursion, so that no tree is too deep to free.
  ~TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // The operator as written (keyword forms as written, e.g. "IS NOT NULL", "NOT LIKE"), the
  // function name, the column name as written or the text of the constant. A unary operator
  // has its operator followed by the operand's text ("-5", "NOT Done").
  std::string TokenText;
  uint8_t TokenKind = 0;
  uint8_t OperatorCode = 0;
  uint8_t OptimizeLevel = kUnOptimized;
  std::string ColumnName;      // kind 5: the name (at most 255 characters), "*" for a star
  int16_t FieldNumber = 0;     // the resolved column's number in its source (set by the verifier)
  std::string TableQualifier;  // the name before "." of a qualified column (not serialized)
  TSourceTable* SourceTable = nullptr;  // set by the verifier (not serialized)
  TDataQuery* SubQuery = nullptr;       // IN (SELECT ...): the nested query, owned by the statement
  bool IsNull = false;
  uint32_t PartialLength = 0;    // compare operators: compare this many leading characters
  bool CaseInsensitive = false;  // compare operators and LIKE
  uint8_t SpareFlag = 0;         // carried along (copied, compared, serialized), not interpreted
  uint8_t DataType = 0;          // field type code; 0 for a NULL constant or an unbound parameter
  uint8_t SubType = 0;
  uint8_t Scale = 0;        // decimal places of a BCD value
  uint32_t SourceLine = 0;  // position of the node's text
  uint32_t SourceColumn = 0;
  TExpToken* Parent = nullptr;      // set by the verifier
  std::unique_ptr<TExpToken> Left;  // binary/compare: left operand; unary: the operand
  std::unique_ptr<TExpToken> Right;
  std::vector<std::unique_ptr<TExpToken>> Arguments;  // extended operators and functions

  // The value in the record-field encoding of DataType: a String zero-terminated, Date a
  // 32-bit day number, Time 32-bit milliseconds, Timestamp a 64-bit float of milliseconds,
  // Boolean 16-bit 0/1, SmallInt and Word 16-bit, Integer 32-bit, LargeInt 64-bit, Float a
  // 64-bit float, BCD 34 bytes. ValueSize bytes are meaningful (strings count their zero).
  uint32_t ValueSize() const { return value_size_; }
  const uint8_t* Value() const { return value_.get(); }
  uint8_t* Value() { return value_.get(); }
  // Makes room for size bytes and sets ValueSize; the buffer grows on demand (to 1016 bytes
  // when it is smaller, else exactly), keeps its bytes and zeroes the new ones.
  void SetValueSize(uint32_t size);
  // Sets the value to a copy of the bytes (a buffer that must grow is made exactly that big).
  void SetValue(const void* bytes, uint32_t size);

  // Constant values: each sets DataType (SubType 0), the value and IsNull.
  void SetNullValue();                         // DataType 0, no value, IsNull
  void SetStringValue(std::string_view text);  // the characters and a terminating zero
  void SetBooleanValue(bool value);
  void SetIntegerValue(int32_t value);
  void SetLargeIntValue(int64_t value);
  void SetFloatValue(double value);
  // The value read in the encoding of the named type; 0 (or empty) when the buffer is too short.
  std::string_view StringValue() const;  // up to the first zero byte
  bool BooleanValue() const;
  int32_t IntegerValue() const;
  int64_t LargeIntValue() const;
  double FloatValue() const;

  bool IsColumn() const { return TokenKind == kTokenKindColumn; }
  bool IsConstant() const { return TokenKind == kTokenKindConstant; }
  bool IsStar() const { return TokenKind == kTokenKindColumn && ColumnName == "*"; }
  bool IsNullConstant() const { return TokenKind == kTokenKindConstant && IsNull; }

  // A deep copy of the subtree: every field and every child; the copy's children point back
  // to their new parent, the copy itself has no parent.
  std::unique_ptr<TExpToken> Clone() const;

  // True when the fields that the serialized form carries are equal: text, kind, code,
  // optimize level, column name, field number, value size and bytes, null flag, partial
  // length, case flag, spare flag, type, subtype and scale (children are not compared).
  bool SameFields(const TExpToken& other) const;

 private:
  // A fixed-size value of a type without subtype or scale.
  void SetScalarValue(const uint8_t* bytes, uint32_t size, uint8_t data_type);
  std::unique_ptr<uint8_t[]> value_;
  uint32_t value_size_ = 0;
  uint32_t value_capacity_ = 0;
};

// True when both trees have the same shape and SameFields holds for every pair of nodes (both
// empty counts as equal).
bool SameTree(const TExpToken* a, const TExpToken* b);

// The node whose text stands first in the source: the leftmost operand of a binary or
// extended operator, else the node itself.
const TExpToken& LeftmostToken(const TExpToken& node);

}  // namespace varsek
