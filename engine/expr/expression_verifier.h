// Verification of a parsed expression tree: resolves column references through the owner,
// checks every operand's type against its operator or function, gives every node its DataType,
// SubType, ValueSize and Scale, converts string constants that stand against dates and times,
// and, where a condition is expected, turns bare Boolean and integer values into comparisons
// with TRUE. Every fault raises the engine exception with the owner's error code, the node's
// line and column and one of:
//   "Expected " L " expression but instead found " Y " in " C     (L: the acceptable types)
//   "Expected " K " but instead found " Y " in " C                (K: column name / constant value)
//   "Length argument must be greater than 0 and less than or equal to 512 in " C
//   "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 in "
//   C "At least one of the " name " expression arguments must be a non-NULL value in " C
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/expr/expression_token.h"
#include "engine/storage/table_header.h"
#include "engine/util/error_codes.h"

namespace varsek {

class TDataEngine;
struct TFunctionDescriptor;
enum class TArgumentRule : uint8_t;

// A set of acceptable operand types: a value passes when its DataType is in Types (bit n for
// type code n) and its SubType in SubTypes (the kSub... bits below). BlobSubTypes, when not
// zero, takes the place of SubTypes for BLOB values: "String or Memo" admits the Memo subtype
// of BLOB but no other BLOB.
struct TTypeSet {
  uint32_t Types = 0;
  uint16_t SubTypes = 0;
  uint16_t BlobSubTypes = 0;
};

inline constexpr uint16_t kSubPlain = 1;
inline constexpr uint16_t kSubCurrency = 2;
inline constexpr uint16_t kSubMemo = 4;
inline constexpr uint16_t kSubGraphic = 8;
inline constexpr uint16_t kSubAutoInc = 16;
inline constexpr uint16_t kSubFixedChar = 32;
inline constexpr uint16_t kSubWideChar = 64;
inline constexpr uint16_t kSubGuid = 128;

// The bit of a subtype code (0 for a code no set names, such as the RecordHash subtype).
uint16_t SubTypeBit(uint8_t subtype);
// Whether a value of this type and subtype is in the set.
bool TypeSetContains(TTypeSet set, uint8_t type, uint8_t subtype);
// The acceptable types as the type message lists them: "NULL, Date" or "NULL, Date, Time, or
// Timestamp".
std::string TypeSetText(TTypeSet set);

// The single sets of the compatibility checks.
TTypeSet StringOrMemoTypes();       // String or Memo
TTypeSet BlobTypes();               // BLOB, Memo, Graphic
TTypeSet SortableTypes();           // anything an index key can hold
TTypeSet ConditionTypes();          // Boolean or the integer kinds
TTypeSet NumericTypes();            // integer kinds, Float, BCD (Currency, AutoInc)
TTypeSet NumericOrDateTimeTypes();  // numeric, Date, Time, Timestamp
TTypeSet IntegerKindTypes();        // SmallInt, Integer, Word, LargeInt (AutoInc)
TTypeSet DateTimeTypes();           // Date, Time, Timestamp
// What a value must be to be assigned to (or cast to) a target type.
TTypeSet AssignableTypes(uint8_t type, uint8_t subtype);
TTypeSet CastableTypes(uint8_t type);

// The largest CHAR/VARCHAR/BYTES length CAST accepts and the largest DECIMAL scale.
inline constexpr int64_t kMaxCastLength = 512;
inline constexpr int64_t kMaxCastScale = 4;

// Resolves a column reference against a table's fields (the usual OnColumn of a filter): fills
// FieldNumber, DataType, SubType, Scale and ValueSize (the field's PhysicalSize; 8 for a BLOB)
// and returns true, or false when no field has that name.
bool BindFieldColumn(TExpToken& column, std::span<const TFieldDescriptor> fields);

class TExpressionVerifier {
 public:
  explicit TExpressionVerifier(TDataEngine& engine);
  TExpressionVerifier(const TExpressionVerifier&) = delete;
  TExpressionVerifier& operator=(const TExpressionVerifier&) = delete;

  // --- what the owner sets (as for the parser) ---
  uint16_t ErrorCode() const { return error_code_; }
  void SetErrorCode(uint16_t code) { error_code_ = code; }
  const std::string& ContextName() const { return context_name_; }
  void SetContextName(std::string_view name);
  // Passed through to the engine exception's TableName and FieldName slots.
  void SetTableName(std::string_view name);
  void SetFieldName(std::string_view name);

  // Resolves a column reference (never called for "*"): fills the node's DataType, SubType,
  // ValueSize, Scale, FieldNumber and SourceTable and returns true, or returns false when no
  // such column exists. The owner object is whatever the function captures.
  std::function<bool(TExpToken& column)> OnColumn;
  // IN (SELECT ...): gives the kind-5 query node the type, subtype, size and scale of the
  // nested query's first column. Without it a sub-query is refused ("Invalid expression").
  std::function<void(TExpToken& query)> OnSubQuery;
  // LASTAUTOINC and IDENT_CURRENT, after their table name was checked: an SQL query adds a
  // source table for the name here.
  std::function<void(TExpToken& function)> OnTableFunction;

  // Verifies the tree in place. allow_null: NULL-typed operands (NULL constants, unbound
  // parameters) pass every type check. condition: the root is used as a condition (WHERE,
  // HAVING, JOIN, filter), so bare Boolean and integer values are compared with TRUE; the root
  // itself may then be replaced. Sets every node's Parent.
  void VerifyExpression(std::unique_ptr<TExpToken>& root, bool allow_null, bool condition);

  // --- compatibility checks (each raises the type message) ---
  // A value for a target of this type (INSERT and UPDATE values, custom function arguments);
  // a String constant opposite a date or time target is converted first.
  void CheckAssignable(TExpToken& value, uint8_t type, uint8_t subtype, bool allow_null);
  // An operand of CAST to this type.
  void CheckCastable(const TExpToken& value, uint8_t type, bool allow_null);
  // A value against one set (the single-set checks: StringOrMemoTypes() and the others).
  void CheckTypes(const TExpToken& value, TTypeSet set, bool allow_null);

  // Converts a String constant into a Date, Time or Timestamp constant; the type message
  // (Date, Time, Timestamp) when the text is no such value.
  void ConvertDateTimeConstant(TExpToken& constant, uint8_t type);

  // --- raising ---
  [[noreturn]] void RaiseTypeError(const TExpToken& node, TTypeSet set);
  // "Expected column name", "constant value" or "column name or constant value".
  [[noreturn]] void RaiseExpectedKind(const TExpToken& node, bool column, bool constant);
  // A message of the owner's own, with " in " and the context name appended.
  [[noreturn]] void RaiseMessage(std::string_view message, uint32_t line, uint32_t column);

 private:
  void Verify(std::unique_ptr<TExpToken>& slot, TExpToken* parent, bool condition);
  void VerifyUnary(TExpToken& node);
  void VerifyBinary(TExpToken& node);
  void VerifyExtended(TExpToken& node);
  void VerifyColumn(TExpToken& node);
  // Through the function's descriptor (expression_function_table.h).
  void VerifyFunction(TExpToken& node);
  void CheckArgument(TExpToken& value, TArgumentRule rule);
  void SetFunctionResult(TExpToken& node, const TFunctionDescriptor& function);
  void VerifyCount(TExpToken& node);
  void VerifyNullIf(TExpToken& node);
  void VerifyCase(TExpToken& node);
  void VerifyTextSearch(TExpToken& node, const TFunctionDescriptor& function);
  void VerifyTableFunction(TExpToken& node, const TFunctionDescriptor& function);
  void VerifyCast(TExpToken& node);
  void VerifyResultList(TExpToken& node, std::span<std::unique_ptr<TExpToken>> results,
                        std::string_view name);
  void VerifyCustomFunction(TExpToken& node);
  // Checks `right` against `left` with the rules of "=" (string constants converted first).
  void CheckEqualOperands(TExpToken& left, TExpToken& right);
  void ConvertOpposingConstant(TExpToken& left, TExpToken& right);
  void Check(const TExpToken& node, TTypeSet set);
  // Wraps the node into "node = TRUE" when it is a bare value in condition position.
  void RewriteCondition(std::unique_ptr<TExpToken>& slot, TExpToken* parent);
  [[noreturn]] void RaiseDetail(const std::string& detail, uint32_t line, uint32_t column);

  TDataEngine& engine_;
  uint16_t error_code_ = VARSEK_SQLPARSE;
  std::string context_name_ = "expression";
  std::string table_name_;
  std::string field_name_;
  bool allow_null_ = true;
};

}  // namespace varsek
