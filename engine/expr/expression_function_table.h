// The functions of the expression language, one descriptor each: the parser, the verifier, the
// evaluator, the text rendering and the tree reader all take what they know of a function from
// here, so that a function is added by adding its descriptor (and its evaluation, in
// expression_function_table.cpp).
//
// The codes of kind-8 nodes are in expression_token.h; the CASE lists (107, 108) have
// descriptors too, as they stand in trees as kind-8 nodes, though nobody calls them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/expr/expression_token.h"

namespace varsek {

class TExpressionEvaluator;

// Any number of arguments (COALESCE, the CASE lists).
inline constexpr uint32_t kAnyArgumentCount = UINT32_MAX;

// How a function is written after its name.
enum class TFunctionForm : uint8_t {
  // "(" a { separator b } ")": the separators come from the descriptor; the arguments past
  // MinArguments are optional, and with kAnyArgumentCount further ones follow after ",".
  Call,
  Cast,            // "(" expr AS|, type ")"
  Trim,            // "(" LEADING|TRAILING|BOTH chars FROM|, s ")": the keyword picks the code
  TrimBlanks,      // "(" s ")": the trim with one blank as the characters
  Extract,         // "(" part FROM|, value ")": the part picks the code
  Rand,            // [ "(" [RANGE] [n] ")" ]
  OptionalParens,  // [ "(" ")" ]
  Case,            // CASE [operand] WHEN x THEN r { WHEN x THEN r } [ELSE r] END
};

// One name a function is written with, and how its arguments follow.
struct TFunctionSpelling {
  std::string_view Name{};
  TFunctionForm Form = TFunctionForm::Call;
};

// The grammar level each argument is parsed at (and so what the text form must put in
// parentheses): the full expression (OR), an additive expression, or a single primary.
enum class TArgumentGrammar : uint8_t {
  Additive,       // every argument additive
  PrimaryFirst,   // the first a primary, the others additive
  PrimarySecond,  // the second a primary, the others additive
  FullFirst,      // the first a full expression, the others additive
  Full,           // every argument a full expression
};

// How the text form writes the arguments.
enum class TFunctionText : uint8_t {
  Call,     // name(a,b,...)
  Trim,     // name(LEADING chars,s): Part is the keyword
  Cast,     // name(operand,TYPE[(length[,scale])])
  Extract,  // name(PART,value): Part is the part's name
  Case,     // CASE WHEN c THEN r ... ELSE r END
};

// What the verifier requires of an argument.
enum class TArgumentRule : uint8_t {
  Any,                // not checked
  StringOrMemo,       // String or Memo
  IntegerKind,        // SmallInt, Integer, Word, LargeInt (AutoInc)
  Numeric,            // integer kinds, Float, BCD (Currency, AutoInc)
  NumericOrDateTime,  // numeric, Date, Time, Timestamp
  Ordered,            // String, numeric, Date, Time, Timestamp (what MIN and MAX compare)
  DateTime,           // Date, Time, Timestamp; a String constant is read as one first
  Condition,          // Boolean or an integer kind, verified as a condition
};

// How the verifier types the function. The common shape (every argument verified and checked
// by its rule, then the result set) serves all but the rules marked "own shape".
enum class TResultRule : uint8_t {
  None,        // not a function (the CASE lists): refused
  Fixed,       // ResultType and ResultSubType
  Guid,        // a GUID string
  Argument,    // the type of argument ResultArgument
  Extreme,     // MIN, MAX: the argument's type without AutoInc (Float for NULL)
  Total,       // SUM, AVG: integers widened, others kept (Float for NULL)
  Concat,      // String or Memo, the sizes added
  Repeat,      // the string argument's type, sized for a constant count
  Cast,        // the target type in the node, with its length and scale arguments
  Mod,         // the integer arithmetic result
  Choice,      // the common type of the arguments from ResultArgument on
  Count,       // own shape: COUNT(*) or COUNT(value), Integer
  NullIf,      // own shape: two values and the hidden outcome slot
  Case,        // own shape: the WHEN and THEN lists
  TextSearch,  // own shape: words, then a column; ResultType
  TableName,   // own shape: a table name constant; ResultType
  Custom,      // own shape: the engine's registered custom function
};

// Whether a function's value depends on more than its arguments.
enum class TVolatility : uint8_t {
  None,
  Clock,   // the current date and time: fixed while one statement runs
  Always,  // aggregates, random values, table state, the full-text index, custom functions
};

// The evaluation of one function node: computes the node's Value and IsNull from its arguments.
using TFunctionEvaluate = void (*)(TExpressionEvaluator& evaluator, TExpToken& node);

// A floating point function of one or two arguments; sets fault to the message of a value
// outside its domain.
using TMathFunction = double (*)(double a, double b, std::string_view& fault);

struct TFunctionDescriptor {
  uint8_t Code = 0;
  std::string_view Name{};                       // the canonical name (OperatorName)
  std::array<TFunctionSpelling, 2> Spellings{};  // as written; none for the codes a form picks
  // Tree shape: the argument counts the tree reader accepts and the verifier requires.
  uint32_t MinArguments = 0;
  uint32_t MaxArguments = 0;
  // Parsing: the separators before the second and third argument ("" a comma only, else the
  // keyword or a comma), the grammar levels, and what the arguments may contain.
  std::array<std::string_view, 2> Separators{};
  TArgumentGrammar Grammar = TArgumentGrammar::Additive;
  bool Aggregate = false;           // only where aggregates are allowed
  bool StarArgument = false;        // COUNT(*)
  bool PredicateArguments = false;  // LIKE, BETWEEN, IN, IS within the arguments
  // Text.
  TFunctionText Text = TFunctionText::Call;
  std::string_view Part{};  // the TRIM keyword or EXTRACT part
  // Verification.
  std::array<TArgumentRule, 3> Arguments{};  // by position; the last serves any further one
  TResultRule Result = TResultRule::None;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  uint8_t ResultArgument = 0;
  bool BareCondition = false;  // a bare Boolean or integer result becomes "= TRUE" as a condition
  // Evaluation.
  TVolatility Volatility = TVolatility::None;
  TFunctionEvaluate Evaluate = nullptr;  // none: the node is refused as malformed
  TMathFunction Math = nullptr;          // the floating point functions

  TArgumentRule ArgumentRule(size_t index) const {
    return Arguments[index < Arguments.size() ? index : Arguments.size() - 1];
  }
  // The grammar level argument `index` stands at (see TArgumentGrammar).
  bool ArgumentIsFull(size_t index) const;
  bool ArgumentIsPrimary(size_t index) const;
};

// Every descriptor, in code order.
std::span<const TFunctionDescriptor> FunctionTable();
// The descriptor of a code; nullptr for a code that is no function.
const TFunctionDescriptor* FindFunction(uint8_t code);
// The function a name is written as (without regard to case), and which of its spellings it
// is; nullptr for a name that is no function.
const TFunctionDescriptor* FindFunctionSpelling(std::string_view name,
                                                const TFunctionSpelling*& spelling);

}  // namespace varsek
