// Compilation and evaluation of verified expression trees.
//
// CompileExpression copies a verified tree into the executable form: operand subtrees that
// refer to no column are computed once and become constants (in the type of the operand they
// stand against when that loses nothing), string comparisons become compare operators with a
// prefix length or a case-insensitive flag where they can, and LIKE with a plain prefix pattern
// becomes such a comparison. EvaluateExpression then computes the tree for the current row,
// writing every node's Value and IsNull; it reuses the nodes' value buffers and its own scratch
// space, so evaluating the same tree row after row does not allocate once they have grown
// (conversions to text, TEXTSEARCH and custom function calls excepted).
//
// Rows come from a TExpressionSource: TRecordSource reads a record image laid out by a table's
// field descriptors, which is what a cursor's filters use:
//
//   TRecordSource source(engine, fields);
//   TExpressionEvaluator evaluator(engine);
//   evaluator.SetErrorCode(VARSEK_INVALIDFILTER);
//   evaluator.SetTableName(table_name);
//   evaluator.SetLocale(platform::Locale::Get(locale_id));
//   evaluator.SetSource(&source);
//   std::unique_ptr<TExpToken> compiled = evaluator.CompileExpression(*verified, options);
//   for each record: source.SetRecord(image); if (evaluator.EvaluateCondition(*compiled)) ...
//
// NULLs follow the engine's rules: "=" finds two NULLs equal and a NULL unequal to any value,
// "<>" the reverse; ">", "<", ">=", "<=" treat a NULL string as empty and are false for any
// other NULL; AND, OR and NOT read a NULL as false and never yield NULL; arithmetic on a NULL
// number, date or time yields NULL, while string concatenation reads a NULL as empty; LIKE is
// false for a NULL value or pattern (NOT LIKE true). An empty string result is NULL. A Date
// moved by days must stay within 0001-01-01 .. 9999-12-31; a Time moved by milliseconds stays
// within its day.
//
// Evaluation faults (division by zero, overflow, a text that is no valid value, a floating
// point result that is not a number) raise the engine exception with the evaluator's error code
// (VARSEK_SQLEXEC unless set), its table name, the message as detail and the position of the
// failing node.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_token.h"
#include "engine/expr/like_matcher.h"
#include "engine/storage/table_header.h"
#include "engine/util/error_codes.h"
#include "engine/util/sorted_string_list.h"

namespace varsek {

namespace platform {
class Locale;
}

// The full-text parameters a TEXTSEARCH or TEXTOCCURS column is split with.
struct TTextSearchParams {
  const TSortedStringList* StopWords = nullptr;  // compared without regard to case
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
};

// Where the values of the current row come from.
class TExpressionSource {
 public:
  virtual ~TExpressionSource() = default;

  // Writes the current value of a column reference into the node, in the node's DataType:
  // Value and IsNull, a NULL value zero-filled; a BLOB's bytes followed by a zero byte.
  virtual void FetchColumn(TExpToken& column) = 0;
  // SUM .. STDDEV: writes the aggregate's value for the result row being computed. False when
  // this source has no aggregates (the node is then refused as an illegal column).
  virtual bool FetchAggregate(TExpToken& /*aggregate*/) { return false; }
  // IN (SELECT ...) with the current row's values: sets has_rows. False when this source runs
  // no sub-queries.
  virtual bool SubQueryHasRows(TExpToken& /*in_node*/, bool& /*has_rows*/) { return false; }
  // LASTAUTOINC and IDENT_CURRENT: the named table's last AutoInc value. False when this source
  // knows no tables.
  virtual bool LastAutoInc(const TExpToken& /*function*/, int32_t& /*value*/) { return false; }
  // The full-text parameters of the table a TEXTSEARCH column belongs to; nullptr for the
  // engine's defaults.
  virtual const TTextSearchParams* TextSearchParams(const TExpToken& /*column*/) { return nullptr; }
};

// Column values from a record image laid out by a table's field descriptors; column nodes are
// found by their FieldNumber (as BindFieldColumn set it).
class TRecordSource : public TExpressionSource {
 public:
  TRecordSource(TDataEngine& engine, std::span<const TFieldDescriptor> fields);

  void SetFields(std::span<const TFieldDescriptor> fields) { fields_ = fields; }
  std::span<const TFieldDescriptor> Fields() const { return fields_; }
  // The record the next evaluation reads (RecordSize bytes; kept by the caller).
  void SetRecord(const uint8_t* image) { image_ = image; }
  const uint8_t* Record() const { return image_; }
  // The table's name for the errors raised here.
  void SetTableName(std::string_view name) { table_name_ = name; }

  void FetchColumn(TExpToken& column) override;

 protected:
  // A BLOB column of the current record: writes its bytes (see StoreText) or NULL. The record
  // holds only the BLOB's block reference, so the default reads an empty reference as NULL and
  // raises VARSEK_NOTABLOB for any other; a cursor reads the table's BLOB file instead.
  virtual void FetchBlob(const TFieldDescriptor& field, TExpToken& column);

  TDataEngine& engine_;

 private:
  std::span<const TFieldDescriptor> fields_;
  const uint8_t* image_ = nullptr;
  std::string table_name_;
};

// What the owner asks of compilation (the filter options of a cursor).
struct TCompileOptions {
  bool NoPartialCompare = false;  // a trailing "*" of a string constant is a plain character
  bool CaseInsensitive = false;   // comparisons with string constants and LIKE ignore case
};

class TExpressionEvaluator {
 public:
  explicit TExpressionEvaluator(TDataEngine& engine);
  TExpressionEvaluator(const TExpressionEvaluator&) = delete;
  TExpressionEvaluator& operator=(const TExpressionEvaluator&) = delete;

  // --- what the owner sets ---
  // The code evaluation faults raise: VARSEK_SQLEXEC (default) or VARSEK_INVALIDFILTER.
  uint16_t ErrorCode() const { return error_code_; }
  void SetErrorCode(uint16_t code) { error_code_ = code; }
  void SetTableName(std::string_view name);
  // The table's locale for comparing strings, mapping case and LIKE (nullptr: locale 0, which
  // compares bytes).
  void SetLocale(const platform::Locale* locale);
  const platform::Locale& Locale() const { return *locale_; }
  // The row source; may change between evaluations. Without one a column raises
  // VARSEK_SQLPARSE "Internal error: Column "name" specified illegally".
  void SetSource(TExpressionSource* source) { source_ = source; }
  TExpressionSource* Source() const { return source_; }
  // The text form of Time and Timestamp values written by CAST (default: with AM/PM).
  void SetTwentyFourHourTime(bool value) { twenty_four_hour_ = value; }

  // --- compiling and evaluating ---
  // A new, executable copy of a verified tree (the caller owns it). Constant operands are
  // computed with this evaluator's locale; one whose computation fails stays as it is, so that
  // its fault is raised only if a row ever reaches it.
  std::unique_ptr<TExpToken> CompileExpression(const TExpToken& root,
                                               const TCompileOptions& options = {});
  // Computes the tree for the current row, in place.
  void EvaluateExpression(TExpToken& root);
  // Computes a Boolean tree and answers whether it is true (a NULL is not).
  bool EvaluateCondition(TExpToken& root);

  // Orders two evaluated values the way comparisons do (texts by the locale, case-insensitive
  // when asked, over the first partial_length characters when that is not 0); -1, 0 or 1.
  // Neither may be NULL, except texts, which then read as empty.
  int CompareValues(const TExpToken& a, const TExpToken& b, bool case_insensitive = false,
                    uint32_t partial_length = 0) const;

  // Raises an evaluation fault at the node's position.
  [[noreturn]] void RaiseEvaluationError(const TExpToken& node, std::string_view message) const;

  // The evaluation of each function (expression_function_table.cpp), which the function
  // descriptors point to; a member so that it reaches the evaluator's state.
  struct TFunctionCalls;

 private:
  void Evaluate(TExpToken& node);
  void EvaluateUnary(TExpToken& node);
  void EvaluateBinary(TExpToken& node);
  bool EvaluateComparison(TExpToken& node);
  void EvaluateArithmetic(TExpToken& node);
  void EvaluateExtended(TExpToken& node);
  // Through the function's descriptor (expression_function_table.h).
  void EvaluateFunction(TExpToken& node);
  void EvaluateCast(TExpToken& node);
  void EvaluateTextSearch(TExpToken& node);
  void EvaluateCustomFunction(TExpToken& node);
  void FetchColumn(TExpToken& node);
  [[noreturn]] void RaiseIllegalColumn(const TExpToken& node) const;
  // A node whose operands or arguments are missing or of a kind it cannot have (a tree that
  // was not verified): "Invalid expression <text> found".
  [[noreturn]] void RaiseMalformed(const TExpToken& node) const;
  // Converts a value into the node's own type, raising a conversion fault.
  void ConvertInto(const TExpToken& value, TExpToken& node, uint32_t size = 0);
  void StoreCheckedFloat(TExpToken& node, double value);
  void StoreCheckedText(TExpToken& node, std::string_view text);
  // "=" with its NULL rules; and the ordering comparisons.
  bool Equal(const TExpToken& a, const TExpToken& b, const TExpToken& node) const;
  bool Ordered(uint8_t code, const TExpToken& a, const TExpToken& b, const TExpToken& node) const;
  const TLikeMatcher& LikeMatcher(bool case_insensitive);
  std::unique_ptr<TExpToken> Compile(const TExpToken& node, const TCompileOptions& options);
  std::unique_ptr<TExpToken> FoldConstant(const TExpToken& node, const TCompileOptions& options);
  void CompileOperands(const TExpToken& source, TExpToken& copy, const TCompileOptions& options);

  TDataEngine& engine_;
  uint16_t error_code_ = VARSEK_SQLEXEC;
  std::string table_name_;
  const platform::Locale* locale_;
  TExpressionSource* source_ = nullptr;
  bool twenty_four_hour_ = false;

  // Reused between evaluations so that evaluation does not allocate once warm.
  std::string scratch_;
  std::array<std::optional<TLikeMatcher>, 2> like_matchers_;
  std::vector<TCustomFunctionValue> custom_arguments_;
  TCustomFunctionValue custom_result_;
  TExpToken custom_value_;
  TSortedStringList search_words_;
  TSortedStringList text_words_;
  std::vector<std::string> default_stop_word_texts_;
  std::optional<TSortedStringList> default_stop_words_;
  TTextSearchParams default_text_params_;
};

// Whether a subtree gives the same value for every record: no column, sub-query, aggregate or
// volatile function in it. fixed_clock: the current date and time count as fixed (true while a
// statement or an expression is compiled; false for a filter whose bitmap outlives the moment).
bool IsRowFree(const TExpToken& node, bool fixed_clock);

}  // namespace varsek
