/*
 * Turns expression text into a tree of TExpToken nodes by recursive descent. The levels run from
 * OR through AND, NOT, comparisons and predicates, additive, multiplicative and unary down to
 * primaries, and each returns a Parsed node together with its height. SetSource copies the text
 * and resets the node budget and nesting counter. After that, NewNode charges every node against
 * kMaxExpressionNodes, Finish checks heights against kMaxExpressionDepth, and ParsePrimary bounds
 * recursion through nesting_. Flags passed down each level switch star, predicates, parameters,
 * subqueries, aggregates and qualified names on or off. Every error goes through RaiseDetail to
 * the engine with the field name, table name and source position.
 */
#include "engine/expr/expression_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_function_table.h"
#include "engine/expr/expression_stream.h"
#include "engine/storage/field_types.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"

namespace varsek {

// Height counts the levels of the subtree: a leaf is 1, and Finish makes a parent one more than
// its tallest child.
struct TExpressionParser::Parsed {
  std::unique_ptr<TExpToken> Node;
  uint32_t Height = 0;
};

namespace {

// Data types of CAST and CREATE TABLE.
enum class TTypeParameters : uint8_t { None, Identity, Length, PrecisionScale };

// Parameters says what ParseDataTypeInto reads after the type name.
struct TSqlTypeEntry {
  std::string_view Name;
  uint8_t DataType;
  uint8_t SubType;
  TTypeParameters Parameters;
};

// Searched in order and case-insensitively by ParseDataTypeInto. Several names share one type and
// subtype, e.g. INT and INTEGER.
constexpr TSqlTypeEntry kSqlTypes[] = {
    {"SMALLINT", kTypeSmallInt, kSubtypeNone, TTypeParameters::None},
    {"WORD", kTypeWord, kSubtypeNone, TTypeParameters::None},
    {"INTEGER", kTypeInteger, kSubtypeNone, TTypeParameters::Identity},
    {"INT", kTypeInteger, kSubtypeNone, TTypeParameters::Identity},
    {"LARGEINT", kTypeLargeInt, kSubtypeNone, TTypeParameters::None},
    {"AUTOINC", kTypeInteger, kSubtypeAutoInc, TTypeParameters::None},
    {"DECIMAL", kTypeBcd, kSubtypeNone, TTypeParameters::PrecisionScale},
    {"NUMERIC", kTypeBcd, kSubtypeNone, TTypeParameters::PrecisionScale},
    {"FLOAT", kTypeFloat, kSubtypeNone, TTypeParameters::PrecisionScale},
    {"MONEY", kTypeFloat, kSubtypeCurrency, TTypeParameters::None},
    {"CHARACTER", kTypeString, kSubtypeFixedChar, TTypeParameters::Length},
    {"CHAR", kTypeString, kSubtypeFixedChar, TTypeParameters::Length},
    {"VARCHAR", kTypeString, kSubtypeNone, TTypeParameters::Length},
    {"WIDECHAR", kTypeString, kSubtypeWideChar, TTypeParameters::Length},
    {"GUID", kTypeString, kSubtypeGuid, TTypeParameters::None},
    {"BYTES", kTypeBytes, kSubtypeNone, TTypeParameters::Length},
    {"BINARY", kTypeBytes, kSubtypeNone, TTypeParameters::Length},
    {"VARBYTES", kTypeVarBytes, kSubtypeNone, TTypeParameters::Length},
    {"VARBINARY", kTypeVarBytes, kSubtypeNone, TTypeParameters::Length},
    {"DATE", kTypeDate, kSubtypeNone, TTypeParameters::None},
    {"TIME", kTypeTime, kSubtypeNone, TTypeParameters::None},
    {"TIMESTAMP", kTypeTimestamp, kSubtypeNone, TTypeParameters::None},
    {"BOOLEAN", kTypeBoolean, kSubtypeNone, TTypeParameters::None},
    {"BOOL", kTypeBoolean, kSubtypeNone, TTypeParameters::None},
    {"BIT", kTypeBoolean, kSubtypeNone, TTypeParameters::None},
    {"BLOB", kTypeBlob, kSubtypeNone, TTypeParameters::None},
    {"LONGVARBINARY", kTypeBlob, kSubtypeNone, TTypeParameters::None},
    {"LONGVARCHAR", kTypeBlob, kSubtypeMemo, TTypeParameters::None},
    {"MEMO", kTypeBlob, kSubtypeMemo, TTypeParameters::None},
    {"GRAPHIC", kTypeBlob, kSubtypeGraphic, TTypeParameters::None},
};

// Listed in the error when no EXTRACT part keyword matches.
constexpr std::string_view kExtractPartsExpected =
    "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND";

// Values past the range of int32_t saturate, e.g. 3000000000 becomes 2147483647.
int32_t ClampPosition(uint64_t value) {
  return value > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(value);
}

// For a decimal literal whose double conversion is out of range: true when it is too small
// (it then reads as 0), false when it is too large.
bool UnderflowsDouble(std::string_view text) {
  // For "0.00123", the two zeros after the point lower this to -2, and the "1" stops the count.
  // The value is 1.23e-3, and -3 plus one gives -2.
  int64_t magnitude = 0;  // decimal exponent of the first significant digit, plus one
  bool significant = false;
  bool fraction = false;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      fraction = true;
    } else if (!significant && c == '0') {
      if (fraction) --magnitude;
    } else if (!significant) {
      significant = true;
      if (!fraction) magnitude = 1;
    } else if (!fraction) {
      ++magnitude;
    }
  }
  // A mantissa with no nonzero digit counts as too small.
  if (!significant) return true;
  int64_t exponent = 0;
  bool negative = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i)
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1000000000);
  }
  // "0.00123e-400" gives -2 - 400 <= 0, too small. "123e400" gives 3 + 400 > 0, too large.
  return magnitude + (negative ? -exponent : exponent) <= 0;
}

// Raises the counter for the lifetime of a scope and lowers it on any exit, including stack
// unwinding.
class TNestingGuard {
 public:
  explicit TNestingGuard(uint32_t& nesting) : nesting_(nesting) { ++nesting_; }
  ~TNestingGuard() { --nesting_; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  uint32_t& nesting_;
};

// Walks the tree with an explicit stack instead of recursion and counts the root, each Left and
// Right, and each non-null argument.
uint32_t CountNodes(const TExpToken& root) {
  uint32_t count = 0;
  std::vector<const TExpToken*> stack{&root};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    ++count;
    if (node->Left) stack.push_back(node->Left.get());
    if (node->Right) stack.push_back(node->Right.get());
    for (const auto& argument : node->Arguments) {
      if (argument) stack.push_back(argument.get());
    }
  }
  return count;
}

}  // namespace

// Maps a type back to one canonical name. Unlisted string subtypes read as VARCHAR, a BCD type
// always as DECIMAL, and an unknown data type gives an empty view.
std::string_view SqlTypeName(uint8_t data_type, uint8_t sub_type) {
  switch (data_type) {
    case kTypeString:
      if (sub_type == kSubtypeFixedChar) return "CHAR";
      if (sub_type == kSubtypeWideChar) return "WIDECHAR";
      if (sub_type == kSubtypeGuid) return "GUID";
      return "VARCHAR";
    case kTypeDate:
      return "DATE";
    case kTypeBlob:
      if (sub_type == kSubtypeMemo) return "MEMO";
      if (sub_type == kSubtypeGraphic) return "GRAPHIC";
      return "BLOB";
    case kTypeBoolean:
      return "BOOLEAN";
    case kTypeSmallInt:
      return "SMALLINT";
    case kTypeInteger:
      return sub_type == kSubtypeAutoInc ? "AUTOINC" : "INTEGER";
    case kTypeFloat:
      return sub_type == kSubtypeCurrency ? "MONEY" : "FLOAT";
    case kTypeBcd:
      return "DECIMAL";
    case kTypeBytes:
      return "BYTES";
    case kTypeTime:
      return "TIME";
    case kTypeTimestamp:
      return "TIMESTAMP";
    case kTypeWord:
      return "WORD";
    case kTypeVarBytes:
      return "VARBYTES";
    case kTypeLargeInt:
      return "LARGEINT";
    default:
      return {};
  }
}

// --- set-up -------------------------------------------------------------------------------------

TExpressionParser::TExpressionParser(TDataEngine& engine)
    : engine_(engine), custom_functions_(&engine.CustomFunctions()) {
  // The lexer starts on the empty source_, so it is usable before SetSource.
  lexer_.Reset(source_, 1, 1);
}

void TExpressionParser::SetContextName(std::string_view name) {
  context_name_ = CutShortText(name);
}
void TExpressionParser::SetTableName(std::string_view name) { table_name_ = CutShortText(name); }
void TExpressionParser::SetFieldName(std::string_view name) { field_name_ = CutShortText(name); }

// The lexer keeps only a view, so the text is copied into source_ first. The current token stays
// kTokenEnd until NextToken is called.
void TExpressionParser::SetSource(std::string_view text, uint32_t line, uint32_t column) {
  source_.assign(text);
  lexer_.Reset(source_, line, column);
  nesting_ = 0;
  node_count_ = 0;
}

// Every advance goes through here, so a fault token is turned into an engine error as soon as it
// is read.
void TExpressionParser::NextToken() {
  lexer_.Next();
  if (lexer_.TokenType() == kTokenFault) RaiseLexicalFault();
}

bool TExpressionParser::IsName() const {
  uint16_t type = lexer_.TokenType();
  return type == kTokenIdentifier || type == kTokenBracketName || type == kTokenQuotedName;
}

// Linear, case-insensitive search; the first match wins, and without a custom function table
// nothing is found.
const TCustomFunctionDescriptor* TExpressionParser::FindCustomFunction(
    std::string_view name) const {
  if (custom_functions_ == nullptr) return nullptr;
  for (const TCustomFunctionDescriptor& function : *custom_functions_) {
    if (SameName(function.Name, name)) return &function;
  }
  return nullptr;
}

// --- errors -------------------------------------------------------------------------------------

void TExpressionParser::RaiseDetail(const std::string& detail, uint32_t line, uint32_t column) {
  // error_code_ is the code reported for every parse message of this parser.
  engine_.RaiseEngineError(error_code_, TErrorSlots{.FieldName = field_name_,
                                                    .TableName = table_name_,
                                                    .DetailMessage = detail,
                                                    .Line = ClampPosition(line),
                                                    .Column = ClampPosition(column)});
}

void TExpressionParser::RaiseMissing(std::string_view missing, uint32_t line, uint32_t column) {
  std::string detail;
  detail.append(kParseMissingText).append(missing);
  detail.append(kParseInText).append(context_name_);
  RaiseDetail(detail, line, column);
}

// At the end of the text the message instead says what is missing, placed just after the last
// token.
void TExpressionParser::RaiseExpected(std::string_view expected) {
  if (AtEnd()) RaiseMissing(expected, lexer_.PreviousEndLine(), lexer_.PreviousEndColumn());
  std::string detail;
  detail.append(kParseExpectedText).append(expected).append(kParseInsteadFoundText);
  detail.append(TokenText()).append(kParseInText).append(context_name_);
  RaiseDetail(detail, TokenLine(), TokenColumn());
}

void TExpressionParser::RaiseInvalid(std::string_view found, uint32_t line, uint32_t column) {
  std::string detail;
  detail.append(kParseInvalidText).append(found).append(kParseFoundText);
  detail.append(kParseInText).append(context_name_);
  RaiseDetail(detail, line, column);
}

void TExpressionParser::RaiseMessage(std::string_view message, uint32_t line, uint32_t column) {
  std::string detail(message);
  detail.append(kParseInText).append(context_name_);
  RaiseDetail(detail, line, column);
}

void TExpressionParser::RaiseLexicalFault() {
  // A zero byte is reported as invalid "#0"; an unterminated token is reported with its missing
  // delimiter.
  if (lexer_.Fault() == TLexicalFault::ZeroByte) {
    RaiseInvalid(lexer_.FaultText(), TokenLine(), TokenColumn());
  }
  RaiseMissing(lexer_.FaultText(), TokenLine(), TokenColumn());
}

void TExpressionParser::RequireChar(char c) {
  if (IsChar(c)) {
    NextToken();
    return;
  }
  std::string_view expected(&c, 1);
  // A required character is missing also when the line ends where it should stand.
  if (AtEnd() || TokenLine() > lexer_.PreviousEndLine()) {
    RaiseMissing(expected, lexer_.PreviousEndLine(), lexer_.PreviousEndColumn());
  }
  RaiseExpected(expected);
}

void TExpressionParser::RequireKeyword(std::string_view keyword) {
  if (!IsKeyword(keyword)) RaiseExpected(keyword);
  NextToken();
}

// The keyword and a comma are interchangeable, so CAST(x, INTEGER) reads like CAST(x AS INTEGER).
void TExpressionParser::RequireSeparator(std::string_view keyword) {
  if (IsKeyword(keyword) || IsChar(',')) {
    NextToken();
    return;
  }
  std::string expected(keyword);
  expected.append(" or ,");
  RaiseExpected(expected);
}

// --- nodes --------------------------------------------------------------------------------------

std::unique_ptr<TExpToken> TExpressionParser::NewNode(uint8_t kind, uint8_t code,
                                                      std::string_view text, uint32_t line,
                                                      uint32_t column) {
  // The counter rises before the check, so it counts every node made since SetSource, and the node
  // that crosses the limit is reported.
  if (++node_count_ > kMaxExpressionNodes) RaiseInvalid(text, line, column);
  return std::make_unique<TExpToken>(kind, code, text, line, column);
}

std::unique_ptr<TExpToken> TExpressionParser::NewNodeAtToken(uint8_t kind, uint8_t code) {
  return NewNode(kind, code, TokenText(), TokenLine(), TokenColumn());
}

// Leaves are wrapped with height 1 directly; every inner node passes through here so the depth
// limit is checked at each level.
TExpressionParser::Parsed TExpressionParser::Finish(std::unique_ptr<TExpToken> node,
                                                    uint32_t tallest_child) {
  uint32_t height = tallest_child + 1;
  if (height > kMaxExpressionDepth) {
    RaiseInvalid(node->TokenText, node->SourceLine, node->SourceColumn);
  }
  return Parsed{std::move(node), height};
}

TExpressionParser::Parsed TExpressionParser::MakeUnary(uint8_t code, std::string_view op_text,
                                                       uint32_t line, uint32_t column,
                                                       Parsed operand) {
  std::string text(op_text);
  // A keyword operator keeps a blank before its operand's text: "NOT Done", but "-5".
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text.back()))) text += ' ';
  text += operand.Node->TokenText;
  auto node = NewNode(kTokenKindUnary, code, text, line, column);
  node->Left = std::move(operand.Node);
  return Finish(std::move(node), operand.Height);
}

TExpressionParser::Parsed TExpressionParser::MakeBinary(uint8_t code, std::string_view op_text,
                                                        uint32_t line, uint32_t column, Parsed left,
                                                        Parsed right) {
  // Unlike a unary node, a binary node's text is only its operator.
  auto node = NewNode(kTokenKindBinary, code, op_text, line, column);
  node->Left = std::move(left.Node);
  node->Right = std::move(right.Node);
  return Finish(std::move(node), std::max(left.Height, right.Height));
}

// "*" may only stand alone, so an operator applied to it fails at the star's position.
void TExpressionParser::RejectStar(const TExpToken& operand) {
  if (operand.IsStar()) RaiseInvalid(operand.TokenText, operand.SourceLine, operand.SourceColumn);
}

namespace {

// Collects the arguments of an extended operator or function and the height of the tallest.
struct TArgumentList {
  std::vector<std::unique_ptr<TExpToken>> Nodes;
  uint32_t Tallest = 0;
};

}  // namespace

// --- grammar ------------------------------------------------------------------------------------

std::unique_ptr<TExpToken> TExpressionParser::ParseExpression(TParseFlags flags) {
  // Entry point; the height is needed only inside the parser.
  return ParseOr(flags).Node;
}

// Left-associative: "a OR b OR c" becomes (a OR b) OR c. Star is dropped after the first operand,
// so "*" is accepted only as the first operand, and RejectStar rejects it once an operator
// follows.
TExpressionParser::Parsed TExpressionParser::ParseOr(TParseFlags flags) {
  Parsed left = ParseAnd(flags);
  flags &= ~kAllowStar;
  while (IsKeyword("OR")) {
    RejectStar(*left.Node);
    std::string op(TokenText());
    uint32_t line = TokenLine(), column = TokenColumn();
    NextToken();
    Parsed right = ParseAnd(flags);
    left = MakeBinary(kOpOr, op, line, column, std::move(left), std::move(right));
  }
  return left;
}

TExpressionParser::Parsed TExpressionParser::ParseAnd(TParseFlags flags) {
  Parsed left = ParseNot(flags);
  flags &= ~kAllowStar;
  while (IsKeyword("AND")) {
    RejectStar(*left.Node);
    std::string op(TokenText());
    uint32_t line = TokenLine(), column = TokenColumn();
    NextToken();
    Parsed right = ParseNot(flags);
    left = MakeBinary(kOpAnd, op, line, column, std::move(left), std::move(right));
  }
  return left;
}

// Takes one NOT, and its operand is a comparison, so "NOT a = b" negates the whole comparison.
TExpressionParser::Parsed TExpressionParser::ParseNot(TParseFlags flags) {
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  std::string op(TokenText());
  uint32_t line = TokenLine(), column = TokenColumn();
  NextToken();
  Parsed operand = ParseComparison(flags & ~kAllowStar);
  return MakeUnary(kOpNot, op, line, column, std::move(operand));
}

// Reads at most one comparison operator. The two-character operators are assembled from separate
// tokens, and after "<" a ">", or after ">" a "<", both give kOpNotEqual.
TExpressionParser::Parsed TExpressionParser::ParseComparison(TParseFlags flags) {
  Parsed left = ParseAdditive(flags);
  flags &= ~kAllowStar;
  if (IsChar('=') || IsChar('<') || IsChar('>')) {
    RejectStar(*left.Node);
    uint32_t line = TokenLine(), column = TokenColumn();
    std::string op(TokenText());  // "=", "<" or ">", perhaps followed by a second character
    NextToken();
    uint8_t code = kOpEqual;
    if (op != "=") {
      const bool less = op == "<";
      if (IsChar(less ? '>' : '<')) {
        code = kOpNotEqual;
      } else if (IsChar('=')) {
        code = less ? kOpLessEqual : kOpGreaterEqual;
      } else {
        code = less ? kOpLess : kOpGreater;
      }
      // Only the two-character forms consume the second token; a lone "<" or ">" leaves the
      // current token for the right operand.
      if (code == kOpNotEqual || code == kOpLessEqual || code == kOpGreaterEqual) {
        op += TokenText();
        NextToken();
      }
    }
    Parsed right = ParseAdditive(flags);
    return MakeBinary(code, op, line, column, std::move(left), std::move(right));
  }

  // A NOT after an operand starts a predicate only when the lookahead finds LIKE, BETWEEN or IN.
  const bool predicate = IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") ||
                         IsKeyword("IS") || (IsKeyword("NOT") && NotStartsPredicate());
  if (!predicate) return left;
  // Where predicates are not allowed, the predicate keyword itself is reported as invalid.
  if ((flags & kAllowPredicates) == 0) RaiseInvalid(TokenText(), TokenLine(), TokenColumn());
  RejectStar(*left.Node);
  return ParsePredicate(flags, std::move(left));
}

bool TExpressionParser::NotStartsPredicate() {
  // NOT belongs to a comparison only when LIKE, BETWEEN or IN follows it.
  TLexerState saved = lexer_.State();
  NextToken();
  const bool predicate = IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN");
  lexer_.Restore(saved);
  return predicate;
}

// IS [NOT] NULL becomes a binary equal or not-equal node against a NULL constant, with text such
// as "IS NOT NULL". LIKE, BETWEEN and IN become one extended node whose first argument is the
// tested value.
TExpressionParser::Parsed TExpressionParser::ParsePredicate(TParseFlags flags, Parsed value) {
  std::string op(TokenText());
  const uint32_t line = TokenLine(), column = TokenColumn();

  if (IsKeyword("IS")) {
    NextToken();
    uint8_t code = kOpEqual;
    if (IsKeyword("NOT")) {
      op.append(" ").append(TokenText());
      NextToken();
      if (!IsKeyword("NULL")) RaiseExpected("NULL");
      code = kOpNotEqual;
    } else if (!IsKeyword("NULL")) {
      RaiseExpected("NULL or NOT");
    }
    op.append(" ").append(TokenText());
    auto null_constant = NewNodeAtToken(kTokenKindConstant, 0);
    null_constant->SetNullValue();
    NextToken();
    return MakeBinary(code, op, line, column, std::move(value),
                      Parsed{std::move(null_constant), 1});
  }

  bool negated = false;
  if (IsKeyword("NOT")) {
    negated = true;
    NextToken();
    // The keyword is appended after advancing, so op reads "NOT LIKE", "NOT BETWEEN" or "NOT IN".
    op.append(" ").append(TokenText());
  }
  TArgumentList arguments;
  arguments.Tallest = value.Height;
  arguments.Nodes.push_back(std::move(value.Node));
  auto add = [&arguments](Parsed parsed) {
    arguments.Tallest = std::max(arguments.Tallest, parsed.Height);
    arguments.Nodes.push_back(std::move(parsed.Node));
  };

  uint8_t code = 0;
  if (IsKeyword("LIKE")) {
    code = negated ? kOpNotLike : kOpLike;
    NextToken();
    add(ParseAdditive(flags));
    if (IsKeyword("ESCAPE")) {
      NextToken();
      // The escape is a primary, while the pattern is a full additive expression.
      add(ParsePrimary(flags));
    }
  } else if (IsKeyword("BETWEEN")) {
    code = negated ? kOpNotBetween : kOpBetween;
    NextToken();
    add(ParseAdditive(flags));
    // The bounds are additive expressions, so this AND is never taken by ParseAnd.
    RequireKeyword("AND");
    add(ParseAdditive(flags));
  } else {  // IN
    NextToken();
    RequireChar('(');
    if (IsKeyword("SELECT")) {
      // A subquery needs both the flag and an OnSubQuery handler.
      if ((flags & kAllowSubqueries) == 0 || !OnSubQuery) {
        RaiseInvalid(TokenText(), TokenLine(), TokenColumn());
      }
      code = negated ? kOpNotInSubQuery : kOpInSubQuery;
      const uint32_t query_line = TokenLine(), query_column = TokenColumn();
      const size_t query_start = TokenStart();
      if (nesting_ >= kMaxExpressionNesting) RaiseInvalid(TokenText(), query_line, query_column);
      TDataQuery* query = nullptr;
      {
        TNestingGuard guard(nesting_);
        // The handler reads the query from this parser's own token stream; the guard counts it as
        // one nesting level.
        query = OnSubQuery(*this);
      }
      // The node's text is the source from SELECT to the end of the last token the handler
      // consumed, and it counts as a leaf.
      auto sub_query = NewNode(kTokenKindColumn, 0, SourceText(query_start, PreviousTokenEnd()),
                               query_line, query_column);
      sub_query->SubQuery = query;
      add(Parsed{std::move(sub_query), 1});
    } else {
      code = negated ? kOpNotIn : kOpIn;
      add(ParseAdditive(flags));
      while (IsChar(',')) {
        NextToken();
        add(ParseAdditive(flags));
      }
    }
    RequireChar(')');
  }
  auto node = NewNode(kTokenKindExtended, code, op, line, column);
  node->Arguments = std::move(arguments.Nodes);
  return Finish(std::move(node), arguments.Tallest);
}

TExpressionParser::Parsed TExpressionParser::ParseAdditive(TParseFlags flags) {
  Parsed left = ParseMultiplicative(flags);
  flags &= ~kAllowStar;
  for (;;) {
    uint8_t code = 0;
    // "+" and "||" both map to kOpAdd; only the node text tells them apart.
    if (IsChar('+') || IsChar('|')) {
      code = kOpAdd;
    } else if (IsChar('-')) {
      code = kOpSubtract;
    } else {
      return left;
    }
    RejectStar(*left.Node);
    std::string op(TokenText());
    uint32_t line = TokenLine(), column = TokenColumn();
    NextToken();
    if (op == "|") {
      // A single "|" must be followed by a second one, with blanks allowed between them.
      RequireChar('|');
      op = "||";
    }
    Parsed right = ParseMultiplicative(flags);
    // The node's type starts as its left operand's.
    const uint8_t data_type = left.Node->DataType, sub_type = left.Node->SubType;
    left = MakeBinary(code, op, line, column, std::move(left), std::move(right));
    left.Node->DataType = data_type;
    left.Node->SubType = sub_type;
  }
}

// Binds tighter than the additive level, so "a + b * c" groups b * c first.
TExpressionParser::Parsed TExpressionParser::ParseMultiplicative(TParseFlags flags) {
  Parsed left = ParseUnary(flags);
  flags &= ~kAllowStar;
  for (;;) {
    uint8_t code = 0;
    if (IsChar('*')) {
      code = kOpMultiply;
    } else if (IsChar('/')) {
      code = kOpDivide;
    } else if (IsKeyword("MOD")) {
      code = kOpMod;
    } else {
      return left;
    }
    RejectStar(*left.Node);
    std::string op(TokenText());
    uint32_t line = TokenLine(), column = TokenColumn();
    NextToken();
    Parsed right = ParseUnary(flags);
    left = MakeBinary(code, op, line, column, std::move(left), std::move(right));
  }
}

// Allows one sign only: its operand is a primary, so a second sign, as in "- -5", fails there as a
// missing expression.
TExpressionParser::Parsed TExpressionParser::ParseUnary(TParseFlags flags) {
  if (!IsChar('+') && !IsChar('-')) return ParsePrimary(flags);
  const uint8_t code = IsChar('-') ? kOpNegate : kOpPlusSign;
  std::string op(TokenText());
  uint32_t line = TokenLine(), column = TokenColumn();
  NextToken();
  Parsed operand = ParsePrimary(flags & ~kAllowStar);
  return MakeUnary(code, op, line, column, std::move(operand));
}

TExpressionParser::Parsed TExpressionParser::ParsePrimary(TParseFlags flags) {
  // Every parenthesis, function argument and unary operand passes through here, so this check
  // bounds the depth of recursion.
  if (nesting_ >= kMaxExpressionNesting) RaiseInvalid(TokenText(), TokenLine(), TokenColumn());
  TNestingGuard guard(nesting_);

  switch (TokenType()) {
    case '(': {
      NextToken();
      Parsed inner = ParseOr(flags & ~kAllowStar);
      RequireChar(')');
      // Parentheses add no node, and the height stays the inner expression's.
      return inner;
    }
    case kTokenString: {
      auto node = NewNodeAtToken(kTokenKindConstant, 0);
      // The empty string is the NULL constant.
      if (TokenText().empty()) {
        node->SetNullValue();
      } else {
        node->SetStringValue(TokenText());
      }
      NextToken();
      return Parsed{std::move(node), 1};
    }
    case kTokenCharCode: {
      uint32_t code = 0;
      for (char digit : TokenText().substr(1)) {
        // The cap keeps long digit runs from overflowing: "#99999999999" stops at 1000 and, like
        // "#300", is rejected.
        code = std::min<uint32_t>(code * 10 + uint32_t(digit - '0'), 1000);
      }
      if (code > 255) RaiseExpected("character constant");
      auto node = NewNodeAtToken(kTokenKindConstant, 0);
      const char character = char(code);
      node->SetStringValue(std::string_view(&character, 1));
      NextToken();
      return Parsed{std::move(node), 1};
    }
    case kTokenInteger:
    case kTokenFloat:
      return ParseNumber();
    // A parameter marker is a NULL constant, handed to OnParameter after the parser has moved past
    // it.
    case '?': {
      if ((flags & kAllowParameters) == 0) RaiseInvalid(TokenText(), TokenLine(), TokenColumn());
      auto node = NewNodeAtToken(kTokenKindConstant, 0);
      node->SetNullValue();
      NextToken();
      if (OnParameter) OnParameter(*node);
      return Parsed{std::move(node), 1};
    }
    case '*': {
      if ((flags & kAllowStar) == 0) RaiseInvalid(TokenText(), TokenLine(), TokenColumn());
      auto node = NewNodeAtToken(kTokenKindColumn, 0);
      node->ColumnName = "*";
      NextToken();
      return Parsed{std::move(node), 1};
    }
    // Bare identifiers may be constants or functions, while bracketed and quoted names are always
    // columns, so [TRUE] names a column.
    case kTokenIdentifier:
      return ParseIdentifier(flags);
    case kTokenBracketName:
    case kTokenQuotedName:
      return ParseColumn(flags);
    default:
      RaiseExpected("expression");
  }
}

TExpressionParser::Parsed TExpressionParser::ParseNumber() {
  const std::string_view text = TokenText();
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto node = NewNodeAtToken(kTokenKindConstant, 0);
  bool done = false;
  // Integers up to INT32_MAX become integer constants and those up to INT64_MAX large-int
  // constants. E.g. 3000000000 becomes large-int, and 9223372036854775808 falls through to the
  // double path.
  if (TokenType() == kTokenInteger) {
    uint64_t value = 0;
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc() && stop == end) {
      if (value <= uint64_t(INT32_MAX)) {
        node->SetIntegerValue(int32_t(value));
        done = true;
      } else if (value <= uint64_t(INT64_MAX)) {
        node->SetLargeIntValue(int64_t(value));
        done = true;
      }
    }
  }
  if (!done) {
    // The decimal separator is always ".", whatever the process's locale.
    double value = 0.0;
    auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
      RaiseExpected("numeric expression");
    }
    // An out-of-range double is accepted only when it is too small: "1e-400" becomes 0.0, while
    // "1e400" is an error.
    if (error == std::errc::result_out_of_range) {
      if (!UnderflowsDouble(text)) RaiseExpected("numeric expression");
      value = 0.0;
    }
    if (!std::isfinite(value)) RaiseExpected("numeric expression");
    node->SetFloatValue(value);
  }
  NextToken();
  return Parsed{std::move(node), 1};
}

TExpressionParser::Parsed TExpressionParser::ParseIdentifier(TParseFlags flags) {
  // Keywords come first, then built-in functions, then custom ones; a column named like a function
  // must be bracketed or quoted.
  if (IsKeyword("TRUE") || IsKeyword("FALSE") || IsKeyword("NULL")) {
    auto node = NewNodeAtToken(kTokenKindConstant, 0);
    if (IsKeyword("NULL")) {
      node->SetNullValue();
    } else {
      node->SetBooleanValue(IsKeyword("TRUE"));
    }
    NextToken();
    return Parsed{std::move(node), 1};
  }
  const TFunctionSpelling* spelling = nullptr;
  if (const TFunctionDescriptor* function = FindFunctionSpelling(TokenText(), spelling)) {
    return ParseFunction(flags, *function, spelling->Form);
  }
  if (const TCustomFunctionDescriptor* function = FindCustomFunction(TokenText())) {
    return ParseCustomFunction(flags, *function);
  }
  return ParseColumn(flags);
}

TExpressionParser::Parsed TExpressionParser::ParseColumn(TParseFlags flags) {
  std::string written(TokenText());
  const uint32_t line = TokenLine(), column = TokenColumn();
  std::string qualifier;
  std::string name = written;
  NextToken();
  // Only one qualifier is read, e.g. "T.Name" or, where star is allowed, "T.*".
  if (IsChar('.')) {
    if ((flags & kAllowQualifiedNames) == 0) RaiseInvalid(TokenText(), TokenLine(), TokenColumn());
    NextToken();
    if (IsChar('*')) {
      if ((flags & kAllowStar) == 0) RaiseInvalid(TokenText(), TokenLine(), TokenColumn());
    } else if (!IsName()) {
      RaiseExpected("identifier");
    }
    qualifier = std::move(name);
    name = TokenText();
    written.append(".").append(TokenText());
    NextToken();
  }
  // The node text keeps the dotted form, built from token texts that already have their delimiters
  // removed; the name and qualifier are trimmed.
  auto node = NewNode(kTokenKindColumn, 0, written, line, column);
  node->ColumnName = CutShortText(TrimWhitespace(name));
  node->TableQualifier = CutShortText(TrimWhitespace(qualifier));
  return Parsed{std::move(node), 1};
}

// --- functions (how each is written is in its descriptor, expression_function_table.cpp) -----

TExpressionParser::Parsed TExpressionParser::ParseFunction(TParseFlags flags,
                                                           const TFunctionDescriptor& function,
                                                           TFunctionForm form) {
  const std::string name(TokenText());
  const uint32_t line = TokenLine(), column = TokenColumn();
  flags &= ~kAllowStar;
  // CASE is handed over with its own token still current and skips the aggregate check.
  if (form == TFunctionForm::Case) {
    return ParseCase(flags, NewNode(kTokenKindFunction, kFnCase, name, line, column));
  }
  if (function.Aggregate && (flags & kAllowAggregates) == 0) RaiseInvalid(name, line, column);

  auto node = NewNode(kTokenKindFunction, function.Code, name, line, column);
  NextToken();
  uint32_t tallest = 0;
  switch (form) {
    case TFunctionForm::Call:
      tallest = ParseCallArguments(flags, function, *node);
      break;
    case TFunctionForm::Cast:
      tallest = ParseCastArguments(flags, function, *node);
      break;
    case TFunctionForm::Trim:
    case TFunctionForm::Extract:
      tallest = ParsePartArguments(flags, form, *node);
      break;
    case TFunctionForm::TrimBlanks: {
      RequireChar('(');
      // TrimBlanks becomes the same two arguments, in the same order, that the Trim form builds,
      // with " " as the character argument.
      auto blank = NewNode(kTokenKindConstant, 0, " ", line, column);
      blank->SetStringValue(" ");
      AddArgument(*node, Parsed{std::move(blank), 1}, tallest);
      AddArgument(*node, ParseFunctionArgument(flags, function, 1), tallest);
      RequireChar(')');
      break;
    }
    // RAND, RAND(), RAND(10) and RAND(RANGE 10) are all accepted.
    case TFunctionForm::Rand:
      if (IsChar('(')) {
        NextToken();
        if (IsKeyword("RANGE")) NextToken();
        if (!IsChar(')')) AddArgument(*node, ParseFunctionArgument(flags, function, 0), tallest);
        RequireChar(')');
      }
      break;
    // Only empty parentheses may follow.
    case TFunctionForm::OptionalParens:
      if (IsChar('(')) {
        NextToken();
        RequireChar(')');
      }
      break;
    // Other forms read nothing after the name.
    default:
      break;
  }
  return Finish(std::move(node), tallest);
}

void TExpressionParser::AddArgument(TExpToken& node, Parsed parsed, uint32_t& tallest) {
  tallest = std::max(tallest, parsed.Height);
  node.Arguments.push_back(std::move(parsed.Node));
}

TExpressionParser::Parsed TExpressionParser::ParseFunctionArgument(
    TParseFlags flags, const TFunctionDescriptor& function, size_t index) {
  // The descriptor chooses the grammar level of each argument: a full expression, a primary or an
  // additive expression.
  if (function.StarArgument) flags |= kAllowStar;
  if (function.PredicateArguments) flags |= kAllowPredicates;
  if (function.ArgumentIsFull(index)) return ParseOr(flags);
  if (function.ArgumentIsPrimary(index)) return ParsePrimary(flags);
  return ParseAdditive(flags);
}

// The first argument is always required, so "F()" fails. With MinArguments 2 and separators {",",
// ","}, "F(a, b)" and "F(a, b, c)" parse, and "F(a)" fails at the required ",".
uint32_t TExpressionParser::ParseCallArguments(TParseFlags flags,
                                               const TFunctionDescriptor& function,
                                               TExpToken& node) {
  uint32_t tallest = 0;
  RequireChar('(');
  AddArgument(node, ParseFunctionArgument(flags, function, 0), tallest);
  // Each separator introduces the next argument; past MinArguments the argument is optional.
  for (size_t index = 1; index <= function.Separators.size(); ++index) {
    const std::string_view separator = function.Separators[index - 1];
    // An empty separator ends the fixed list early.
    if (separator.empty()) break;
    if (index < function.MinArguments) {
      if (separator == ",") {
        RequireChar(',');
      } else {
        RequireSeparator(separator);
      }
    } else if (IsKeyword(separator) || IsChar(',')) {
      NextToken();
    } else {
      break;
    }
    AddArgument(node, ParseFunctionArgument(flags, function, index), tallest);
  }
  // Past the fixed separators, an unlimited function takes any number of further comma-separated
  // arguments.
  if (function.MaxArguments == kAnyArgumentCount) {
    while (IsChar(',')) {
      NextToken();
      AddArgument(node, ParseFunctionArgument(flags, function, node.Arguments.size()), tallest);
    }
  }
  RequireChar(')');
  return tallest;
}

// The target type goes into the node's DataType and SubType; its length and scale nodes follow the
// value as extra arguments.
uint32_t TExpressionParser::ParseCastArguments(TParseFlags flags,
                                               const TFunctionDescriptor& function,
                                               TExpToken& node) {
  uint32_t tallest = 0;
  RequireChar('(');
  AddArgument(node, ParseFunctionArgument(flags, function, 0), tallest);
  RequireSeparator("AS");
  TSqlDataType type;
  tallest = std::max(tallest, ParseDataTypeInto(type));
  node.DataType = type.DataType;
  node.SubType = type.SubType;
  if (type.Length) node.Arguments.push_back(std::move(type.Length));
  if (type.Scale) node.Arguments.push_back(std::move(type.Scale));
  RequireChar(')');
  return tallest;
}

// TRIM and EXTRACT: the keyword after "(" (LEADING, TRAILING, BOTH; the part) picks the code.
uint32_t TExpressionParser::ParsePartArguments(TParseFlags flags, TFunctionForm form,
                                               TExpToken& node) {
  const bool trim = form == TFunctionForm::Trim;
  const TFunctionText text = trim ? TFunctionText::Trim : TFunctionText::Extract;
  RequireChar('(');
  const TFunctionDescriptor* picked = nullptr;
  // The whole table is scanned, and the last matching entry is the one kept.
  for (const TFunctionDescriptor& function : FunctionTable()) {
    if (function.Text == text && IsKeyword(function.Part)) picked = &function;
  }
  if (picked == nullptr) RaiseExpected(trim ? "LEADING, TRAILING, or BOTH" : kExtractPartsExpected);
  node.OperatorCode = picked->Code;
  NextToken();
  uint32_t tallest = 0;
  // For TRIM the arguments are the characters, then the source; EXTRACT has only the source.
  if (trim) AddArgument(node, ParseFunctionArgument(flags, *picked, 0), tallest);
  RequireSeparator("FROM");
  AddArgument(node, ParseFunctionArgument(flags, *picked, trim ? 1 : 0), tallest);
  RequireChar(')');
  return tallest;
}

// The CASE node gets two arguments: the WHEN list and the THEN list. The THEN list holds one more
// entry than the WHEN list, from ELSE or an implicit NULL.
TExpressionParser::Parsed TExpressionParser::ParseCase(TParseFlags flags,
                                                       std::unique_ptr<TExpToken> node) {
  const uint32_t line = node->SourceLine, column = node->SourceColumn;
  NextToken();
  Parsed operand;
  // An operand is read only when WHEN does not follow CASE directly, giving the simple form.
  if (!IsKeyword("WHEN")) operand = ParseOr(flags);
  if (!IsKeyword("WHEN")) RaiseExpected("WHEN");

  auto conditions = NewNode(kTokenKindFunction, kCaseWhenList, "WHEN", line, column);
  auto results = NewNode(kTokenKindFunction, kCaseThenList, "THEN", line, column);
  uint32_t tallest_condition = 0;
  uint32_t tallest_result = 0;
  while (IsKeyword("WHEN")) {
    NextToken();
    const uint32_t when_line = TokenLine(), when_column = TokenColumn();
    Parsed condition = ParseOr(flags);
    if (operand.Node) {
      // With an operand each WHEN value is compared with a copy of it.
      const uint32_t copied = CountNodes(*operand.Node);
      // Clones do not go through NewNode, so they are charged here; the min keeps the subtraction
      // from wrapping.
      if (copied > kMaxExpressionNodes - std::min(node_count_, kMaxExpressionNodes)) {
        RaiseInvalid(condition.Node->TokenText, when_line, when_column);
      }
      node_count_ += copied;
      Parsed copy{operand.Node->Clone(), operand.Height};
      condition =
          MakeBinary(kOpEqual, "=", when_line, when_column, std::move(copy), std::move(condition));
    }
    tallest_condition = std::max(tallest_condition, condition.Height);
    conditions->Arguments.push_back(std::move(condition.Node));
    RequireKeyword("THEN");
    Parsed result = ParseOr(flags);
    tallest_result = std::max(tallest_result, result.Height);
    results->Arguments.push_back(std::move(result.Node));
  }
  if (IsKeyword("ELSE")) {
    NextToken();
    Parsed result = ParseOr(flags);
    tallest_result = std::max(tallest_result, result.Height);
    results->Arguments.push_back(std::move(result.Node));
  } else {
    // Without ELSE the result list ends with a NULL constant.
    auto null_constant = NewNode(kTokenKindConstant, 0, "NULL", TokenLine(), TokenColumn());
    null_constant->SetNullValue();
    tallest_result = std::max<uint32_t>(tallest_result, 1);
    results->Arguments.push_back(std::move(null_constant));
  }
  RequireKeyword("END");

  Parsed when_list = Finish(std::move(conditions), tallest_condition);
  Parsed then_list = Finish(std::move(results), tallest_result);
  node->Arguments.push_back(std::move(when_list.Node));
  node->Arguments.push_back(std::move(then_list.Node));
  return Finish(std::move(node), std::max(when_list.Height, then_list.Height));
}

// Takes exactly as many comma-separated full expressions as the descriptor has parameters; with
// none, only "()" is accepted. The result type is taken from the descriptor.
TExpressionParser::Parsed TExpressionParser::ParseCustomFunction(
    TParseFlags flags, const TCustomFunctionDescriptor& function) {
  auto node = NewNodeAtToken(kTokenKindFunction, kFnCustom);
  node->DataType = function.ResultType;
  node->SubType = function.ResultSubType;
  flags &= ~kAllowStar;
  NextToken();
  RequireChar('(');
  uint32_t tallest = 0;
  for (size_t i = 0; i < function.Params.size(); ++i) {
    if (i > 0) RequireChar(',');
    Parsed argument = ParseOr(flags);
    tallest = std::max(tallest, argument.Height);
    node->Arguments.push_back(std::move(argument.Node));
  }
  RequireChar(')');
  return Finish(std::move(node), tallest);
}

// Public entry that drops the parameters' height.
void TExpressionParser::ParseDataType(TSqlDataType& type) { ParseDataTypeInto(type); }

// Only an identifier can name a type; the first case-insensitive match wins. Length and Scale are
// cleared first, so a type without parameters leaves them empty.
uint32_t TExpressionParser::ParseDataTypeInto(TSqlDataType& type) {
  const TSqlTypeEntry* entry = nullptr;
  if (TokenType() == kTokenIdentifier) {
    for (const TSqlTypeEntry& candidate : kSqlTypes) {
      if (SameName(candidate.Name, TokenText())) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) RaiseExpected("SQL data type");
  type.DataType = entry->DataType;
  type.SubType = entry->SubType;
  type.SourceLine = TokenLine();
  type.SourceColumn = TokenColumn();
  type.Length.reset();
  type.Scale.reset();
  NextToken();

  uint32_t tallest = 0;
  switch (entry->Parameters) {
    case TTypeParameters::Identity:
      // INTEGER IDENTITY becomes the auto-increment subtype.
      if (IsKeyword("IDENTITY")) {
        type.SubType = kSubtypeAutoInc;
        NextToken();
      }
      break;
    case TTypeParameters::Length: {
      RequireChar('(');
      // Type parameters are parsed with no flags, so star, parameters, predicates and subqueries
      // are all rejected inside them.
      Parsed length = ParseAdditive(0);
      tallest = length.Height;
      type.Length = std::move(length.Node);
      RequireChar(')');
      break;
    }
    case TTypeParameters::PrecisionScale:
      // The parameters are optional, but when present both are required: DECIMAL(10, 2) parses,
      // while DECIMAL(10) fails at ")".
      if (IsChar('(')) {
        NextToken();
        Parsed precision = ParseAdditive(0);
        RequireChar(',');
        Parsed scale = ParseAdditive(0);
        RequireChar(')');
        tallest = std::max(precision.Height, scale.Height);
        type.Length = std::move(precision.Node);
        type.Scale = std::move(scale.Node);
      }
      break;
    case TTypeParameters::None:
      break;
  }
  return tallest;
}

// --- serialized trees ---------------------------------------------------------------------------

std::vector<uint8_t> TExpressionParser::SaveTree(const TExpToken& root,
                                                 uint32_t peer_version) const {
  // The peer's version decides whether the legacy tree kinds are written.
  return WriteExpressionTree(root, UsesLegacyTreeKinds(peer_version));
}

std::unique_ptr<TExpToken> TExpressionParser::LoadTree(std::span<const uint8_t> data,
                                                       uint32_t peer_version) {
  size_t error_offset = 0;
  std::unique_ptr<TExpToken> root =
      ReadExpressionTree(data, UsesLegacyTreeKinds(peer_version), error_offset);
  if (!root) {
    std::string detail("Invalid expression tree found");
    detail.append(kParseInText).append(context_name_);
    // A bad tree has no source line, so the line is 0 and the column is the offset where reading
    // failed.
    RaiseDetail(detail, 0, uint32_t(std::min<size_t>(error_offset, UINT32_MAX)));
  }
  return root;
}

}  // namespace varsek
