// The expression parser: a recursive-descent parser over TExpressionLexer that turns the text
// of a filter, an SQL expression, a default or a constraint into a tree of TExpToken nodes.
// It knows nothing of tables: a column reference is only a name until the verifier resolves it.
//
// Every error raises the engine exception through the engine object, with the owner's error
// code, the line and column of the offending token and a message built from the pieces below,
// ending in " in " and the owner's context name:
//   "Expected " X " but instead found " Y " in " C
//   "Missing " X " in " C                       (the text, or for a character the line, ends)
//   "Invalid expression " Y " found" " in " C   (not allowed by the flags, a star as operand,
//                                               or a tree beyond the limits of expression_token.h)
//
// The trees it builds (kinds and codes in expression_token.h); every node carries the line and
// column of its text, operators the operator as written:
// - OR, AND, the comparisons, + (also ||), -, *, /, infix MOD: kind 2 with Left and Right;
//   IS NULL and IS NOT NULL: "=" and "<>" with a NULL constant as Right.
// - NOT, unary - and +: kind 1 with the operand in Left.
// - kind 4, Arguments: LIKE and NOT LIKE value, pattern[, escape]; BETWEEN and NOT BETWEEN
//   value, low, high; IN and NOT IN value, item, ...; IN (SELECT ...) value and a kind-5 node
//   whose SubQuery is the nested query and whose TokenText is the sub-query's text.
// - kind 8, Arguments in the order written: SUBSTRING s, start[, length]; REPLACE search,
//   replacement, s; POS and OCCURS sub, s; TRIM (codes 42-44) characters, s, where LTRIM,
//   RTRIM and ALLTRIM get a " " String constant as characters; EXTRACT (codes 51-60) the value;
//   CAST operand[, length or precision[, scale]] with the target type in DataType and SubType;
//   ROUND and TRUNC value[, digits]; RAND [range]; TEXTSEARCH and TEXTOCCURS words, column;
//   LASTAUTOINC and IDENT_CURRENT the table name; CASE a list of code 107 (the WHEN conditions;
//   with an operand each is "=" of a copy of the operand and the value) and a list of code 108
//   (the results, then the ELSE result or a NULL constant); a custom function code 98 with its
//   name in TokenText and its registered result type in DataType and SubType.
// - kind 6 constants: String (zero-terminated; '' is the NULL constant, "#n" one character),
//   Integer when the digits fit 32 bits, LargeInt 64 bits, else Float; Float; Boolean; NULL
//   (DataType 0, IsNull); "?" (DataType 0, IsNull, TokenText "?").
// - kind 5 columns: ColumnName trimmed and cut to 255 characters, TableQualifier, "*" for a star.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/expression_lexer.h"
#include "engine/expr/expression_token.h"
#include "engine/util/error_codes.h"

namespace varsek {

class TDataEngine;
struct TCustomFunctionDescriptor;
struct TFunctionDescriptor;
enum class TFunctionForm : uint8_t;

// The fixed pieces of the parser's messages.
inline constexpr std::string_view kParseExpectedText = "Expected ";
inline constexpr std::string_view kParseInsteadFoundText = " but instead found ";
inline constexpr std::string_view kParseMissingText = "Missing ";
inline constexpr std::string_view kParseInvalidText = "Invalid expression ";
inline constexpr std::string_view kParseFoundText = " found";
inline constexpr std::string_view kParseInText = " in ";

// Parse flags: what an owner accepts at the place it parses an expression.
using TParseFlags = uint32_t;
inline constexpr TParseFlags kAllowAggregates = 1;   // SUM, RUNSUM, COUNT, MIN, MAX, AVG, STDDEV
inline constexpr TParseFlags kAllowStar = 2;         // "*" or name.* as the first operand only
inline constexpr TParseFlags kAllowPredicates = 4;   // LIKE, BETWEEN, IN, IS and NOT forms
inline constexpr TParseFlags kAllowParameters = 8;   // "?"
inline constexpr TParseFlags kAllowSubqueries = 16;  // IN (SELECT ...)
inline constexpr TParseFlags kAllowQualifiedNames = 32;  // table.column

// A data type as written in CAST and CREATE TABLE. Length (CHAR, VARCHAR, WIDECHAR, BYTES,
// VARBYTES) and precision and scale (DECIMAL, NUMERIC, FLOAT) are additive expressions as
// written; whoever uses the type checks that they are integer constants.
struct TSqlDataType {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  std::unique_ptr<TExpToken> Length;  // also the precision of DECIMAL, NUMERIC and FLOAT
  std::unique_ptr<TExpToken> Scale;
  uint32_t SourceLine = 0;  // position of the type's first word
  uint32_t SourceColumn = 0;
};

// The type name as CREATE TABLE writes it ("VARCHAR", "INTEGER", "AUTOINC", "MONEY", ...),
// without length or scale; empty for a pair that has no SQL name.
std::string_view SqlTypeName(uint8_t data_type, uint8_t sub_type);

class TExpressionParser {
 public:
  // Errors are raised through the engine; custom functions are the engine's until
  // SetCustomFunctions names others.
  explicit TExpressionParser(TDataEngine& engine);
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  // --- what the owner sets ---
  // The engine error code every error is raised with (VARSEK_SQLPARSE for SQL, the filter's
  // code for filters).
  uint16_t ErrorCode() const { return error_code_; }
  void SetErrorCode(uint16_t code) { error_code_ = code; }
  // Ends every message after " in " ("filter expression", "SELECT SQL statement").
  const std::string& ContextName() const { return context_name_; }
  void SetContextName(std::string_view name);
  // Passed through to the engine exception's TableName and FieldName slots.
  void SetTableName(std::string_view name);
  void SetFieldName(std::string_view name);
  // The custom functions that identifiers may name (none for a null pointer). The list must
  // outlive the parses that use it.
  void SetCustomFunctions(const std::vector<TCustomFunctionDescriptor>* functions) {
    custom_functions_ = functions;
  }
  // IN (SELECT ...): called with the current token on SELECT; parses the nested query through
  // this parser's lexer, leaving the current token on the closing ")", and returns the query,
  // which the statement owns. Without it a sub-query is refused like a disallowed one. The
  // nested query's expressions count toward the same nesting limit.
  std::function<TDataQuery*(TExpressionParser& parser)> OnSubQuery;
  // "?": called for each parameter node in order of appearance. The node belongs to the tree;
  // when the parse fails, the tree and with it the node is freed.
  std::function<void(TExpToken& parameter)> OnParameter;

  // --- parsing ---
  // Takes a private copy of the text (which may contain any bytes), resets the lexer to its
  // start and records the position of the text in its container (lines and columns from 1).
  void SetSource(std::string_view text, uint32_t line = 1, uint32_t column = 1);
  // Reads the next token; a lexical fault raises its message.
  void NextToken();
  // Parses one expression from the current token on and returns its tree. The owner then
  // checks that the current token is what its own grammar expects. On an error the part of
  // the tree built so far is freed before the exception leaves.
  std::unique_ptr<TExpToken> ParseExpression(TParseFlags flags);
  // Parses a data type (the grammar of CAST, used by CREATE TABLE as well).
  void ParseDataType(TSqlDataType& type);

  // --- the current token (for owners that drive the lexer themselves) ---
  uint16_t TokenType() const { return lexer_.TokenType(); }
  bool IsChar(char c) const { return lexer_.TokenType() == uint8_t(c); }
  bool AtEnd() const { return lexer_.TokenType() == kTokenEnd; }
  // An identifier, bracketed name or double-quoted name.
  bool IsName() const;
  // An identifier equal to the keyword without regard to case.
  bool IsKeyword(std::string_view keyword) const { return lexer_.IsKeyword(keyword); }
  std::string_view TokenText() const { return lexer_.TokenText(); }
  uint32_t TokenLine() const { return lexer_.TokenLine(); }
  uint32_t TokenColumn() const { return lexer_.TokenColumn(); }
  // Byte offsets into the source text, for taking raw text between remembered positions.
  size_t TokenStart() const { return lexer_.TokenStart(); }
  size_t TokenEnd() const { return lexer_.TokenEnd(); }
  size_t PreviousTokenEnd() const { return lexer_.PreviousTokenEnd(); }
  std::string_view SourceText(size_t from, size_t to) const { return lexer_.Text(from, to); }
  // Look-ahead: the lexer's state can be saved and put back.
  TLexerState SaveLexerState() const { return lexer_.State(); }
  void RestoreLexerState(const TLexerState& state) { lexer_.Restore(state); }

  // Requires the character and reads past it: "Missing c" at the end of the text or when the
  // next token stands on a later line, else "Expected c but instead found ...".
  void RequireChar(char c);
  // Requires the keyword and reads past it ("Missing"/"Expected" with the keyword).
  void RequireKeyword(std::string_view keyword);

  // --- raising ---
  // "Missing X" at the end of the text (positioned just after the previous token), else
  // "Expected X but instead found Y" at the current token.
  [[noreturn]] void RaiseExpected(std::string_view expected);
  // "Invalid expression Y found" at the given position.
  [[noreturn]] void RaiseInvalid(std::string_view found, uint32_t line, uint32_t column);
  // A message of the owner's own, with " in " and the context name appended.
  [[noreturn]] void RaiseMessage(std::string_view message, uint32_t line, uint32_t column);

  // --- serialized trees (the form of expression_stream.h) ---
  // The tree's serialized form; peer_version at most 40500 writes the old kind numbers.
  std::vector<uint8_t> SaveTree(const TExpToken& root, uint32_t peer_version) const;
  // Reads a serialized tree; anything malformed raises the parser's error code with
  // "Invalid expression tree found in " C, positioned at line 0 and the byte offset of the
  // fault as the column.
  std::unique_ptr<TExpToken> LoadTree(std::span<const uint8_t> data, uint32_t peer_version);

 private:
  struct Parsed;

  Parsed ParseOr(TParseFlags flags);
  Parsed ParseAnd(TParseFlags flags);
  Parsed ParseNot(TParseFlags flags);
  Parsed ParseComparison(TParseFlags flags);
  bool NotStartsPredicate();
  Parsed ParsePredicate(TParseFlags flags, Parsed value);
  Parsed ParseAdditive(TParseFlags flags);
  Parsed ParseMultiplicative(TParseFlags flags);
  Parsed ParseUnary(TParseFlags flags);
  Parsed ParsePrimary(TParseFlags flags);
  Parsed ParseNumber();
  Parsed ParseColumn(TParseFlags flags);
  Parsed ParseIdentifier(TParseFlags flags);
  Parsed ParseFunction(TParseFlags flags, const TFunctionDescriptor& function, TFunctionForm form);
  // One argument at the grammar level the function's descriptor gives it.
  Parsed ParseFunctionArgument(TParseFlags flags, const TFunctionDescriptor& function,
                               size_t index);
  // The arguments after the name; each returns the height of the tallest.
  uint32_t ParseCallArguments(TParseFlags flags, const TFunctionDescriptor& function,
                              TExpToken& node);
  uint32_t ParseCastArguments(TParseFlags flags, const TFunctionDescriptor& function,
                              TExpToken& node);
  uint32_t ParsePartArguments(TParseFlags flags, TFunctionForm form, TExpToken& node);
  static void AddArgument(TExpToken& node, Parsed parsed, uint32_t& tallest);
  Parsed ParseCase(TParseFlags flags, std::unique_ptr<TExpToken> node);
  Parsed ParseCustomFunction(TParseFlags flags, const TCustomFunctionDescriptor& function);
  uint32_t ParseDataTypeInto(TSqlDataType& type);

  std::unique_ptr<TExpToken> NewNode(uint8_t kind, uint8_t code, std::string_view text,
                                     uint32_t line, uint32_t column);
  std::unique_ptr<TExpToken> NewNodeAtToken(uint8_t kind, uint8_t code);
  Parsed MakeUnary(uint8_t code, std::string_view op_text, uint32_t line, uint32_t column,
                   Parsed operand);
  Parsed MakeBinary(uint8_t code, std::string_view op_text, uint32_t line, uint32_t column,
                    Parsed left, Parsed right);
  // Gives a node its height from its tallest child and enforces the height limit.
  Parsed Finish(std::unique_ptr<TExpToken> node, uint32_t tallest_child);
  void RejectStar(const TExpToken& operand);
  // Accepts the keyword or a comma ("Expected <keyword> or ," otherwise) and reads past it.
  void RequireSeparator(std::string_view keyword);
  [[noreturn]] void RaiseMissing(std::string_view missing, uint32_t line, uint32_t column);
  [[noreturn]] void RaiseLexicalFault();
  [[noreturn]] void RaiseDetail(const std::string& detail, uint32_t line, uint32_t column);
  const TCustomFunctionDescriptor* FindCustomFunction(std::string_view name) const;

  TDataEngine& engine_;
  uint16_t error_code_ = VARSEK_SQLPARSE;
  std::string context_name_ = "expression";
  std::string table_name_;
  std::string field_name_;
  const std::vector<TCustomFunctionDescriptor>* custom_functions_ = nullptr;

  std::string source_;  // the private copy of the text
  TExpressionLexer lexer_;
  uint32_t nesting_ = 0;     // current nesting of ParsePrimary
  uint32_t node_count_ = 0;  // nodes made since SetSource
};

}  // namespace varsek
