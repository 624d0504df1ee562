/*
 * Turns the text of one SQL statement into a TDataQuery tree by recursive descent over the tokens
 * of a TExpressionParser, which also parses every expression and data type met on the way.
 * ParseSqlStatement points the expression parser's sub-query hook at
 * TStatementParser::ParseSubQuery and its parameter hook at a list of positions, runs Parse, then
 * walks every expression of the finished query to pair each "?" node with its reported position.
 * Parse dispatches on the first keyword to SELECT, INSERT, UPDATE, DELETE or the definition and
 * transaction statements, and each of these fills the same query object in place. The current_
 * pointer, set and restored by TCurrentQuery scopes, names the query that receives sub-queries, so
 * every nested SELECT is parsed inside such a scope. Errors leave through the expression parser's
 * Raise calls, which do not return, so a failed parse produces no query.
 */
#include "engine/sql/sql_parser.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_lexer.h"
#include "engine/sql/table_names.h"
#include "engine/storage/field_types.h"
#include "engine/util/ascii_text.h"
#include "engine/util/debug_assert.h"
#include "engine/util/engine_error.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"

namespace varsek {

namespace {

// The expected-text list reported by ParseOtherStatement when the first word starts no statement
// the parser knows.
constexpr std::string_view kStatementKeywords =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
    "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";
// Appended by SetContext to the upper-cased leading keywords to name the statement in error
// messages.
constexpr std::string_view kContextSuffix = " SQL statement";

// What each place of a statement lets its expressions contain.
constexpr TParseFlags kResultColumnFlags =
    kAllowAggregates | kAllowStar | kAllowPredicates | kAllowQualifiedNames;
// ON conditions may hold parameters but, unlike WHERE, no sub-queries and no aggregates.
constexpr TParseFlags kJoinFlags = kAllowPredicates | kAllowParameters | kAllowQualifiedNames;
// Only WHERE admits sub-queries; during its parse the OnSubQuery hook hands each one to
// ParseSubQuery.
constexpr TParseFlags kWhereFlags =
    kAllowPredicates | kAllowParameters | kAllowSubqueries | kAllowQualifiedNames;
// HAVING admits aggregates but, unlike WHERE, neither parameters, predicates nor sub-queries.
constexpr TParseFlags kHavingFlags = kAllowAggregates | kAllowQualifiedNames;
// INSERT values have no source table to qualify a column with, so only parameters are added.
constexpr TParseFlags kInsertValueFlags = kAllowParameters;
// UPDATE values may name columns of the tables of its FROM list, hence qualified names.
constexpr TParseFlags kUpdateValueFlags = kAllowParameters | kAllowQualifiedNames;

// Words that end a table reference instead of naming its correlation. ON and FULL belong here
// too: a joined table is followed by ON, and FULL must reach the join rejection instead of
// becoming a correlation name; SET, VALUES and SELECT follow the target of UPDATE and INSERT.
constexpr std::string_view kClauseKeywords[] = {
    "EXCLUSIVE", "LEFT",           "RIGHT",
    "INNER",     "JOIN",           "WHERE",
    "ORDER",     "GROUP",          "HAVING",
    "TOP",       "RANGE",          "ENCRYPTED",
    "LOCALE",    "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS",
    "UNION",     "INTERSECT",      "EXCEPT",
    "ON",        "FULL",           "SET",
    "VALUES",    "SELECT",
};

// The column options of CREATE TABLE and ALTER TABLE, in the order they may stand.
constexpr std::string_view kColumnOptionKeywords[] = {
    "DESCRIPTION", "NOT", "NULLABLE", "PRIMARY",  "UNIQUE",   "DEFAULT", "MIN",
    "MINIMUM",     "MAX", "MAXIMUM",  "CHARCASE", "COMPRESS", "AT",
};

// Where the sources of a FROM list stand: in a SELECT, in the SELECT of an INSERT or in UPDATE
// and DELETE, where a COMMIT clause may follow a table.
enum class TSourceContext : uint8_t { Select, DataChange };

// Every name the parser stores or compares is trimmed and then passed through CutShortText, so two
// spellings differing only in surrounding blanks give the same name.
std::string NameOf(std::string_view text) { return CutShortText(TrimWhitespace(text)); }

// A function code counts as an aggregate when AggregateKindOf maps it to any kind other than
// kAggregateNone.
bool IsAggregateCode(uint8_t code) { return AggregateKindOf(code) != kAggregateNone; }

// Depth-first walk with an explicit stack, so a deeply nested expression cannot exhaust the call
// stack; it follows Left, Right and Arguments only, so a node's SubQuery is not entered. Returns
// true at the first aggregate function anywhere in the tree, e.g. for "SUM(a) + 1".
bool TreeHasAggregate(const TExpToken& root) {
  std::vector<const TExpToken*> stack{&root};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    if (node->TokenKind == kTokenKindFunction && IsAggregateCode(node->OperatorCode)) return true;
    if (node->Left) stack.push_back(node->Left.get());
    if (node->Right) stack.push_back(node->Right.get());
    for (const auto& argument : node->Arguments) stack.push_back(argument.get());
  }
  return false;
}

// Holds no tokens itself: it reads and moves the token stream of the expression parser p_ and uses
// engine_ only to look up locales. One instance serves one Parse call and the sub-queries reached
// from it.
class TStatementParser {
 public:
  TStatementParser(TExpressionParser& parser, const TDataEngine& engine)
      : p_(parser), engine_(engine) {}

  std::unique_ptr<TDataQuery> Parse(std::string_view text, uint32_t line, uint32_t column);
  // Entry point for the OnSubQuery hook; valid only while Parse runs and some query is current.
  TDataQuery* ParseSubQuery();

 private:
  // Makes the query the one whose IN sub-queries are being collected, for a scope.
  class TCurrentQuery {
   public:
    // Swaps the query in for the scope and puts the earlier one back in the destructor, so the
    // nesting unwinds correctly even when a parse error is thrown out of the scope.
    TCurrentQuery(TStatementParser& owner, TDataQuery& query)
        : owner_(owner), previous_(owner.current_) {
      owner.current_ = &query;
    }
    ~TCurrentQuery() { owner_.current_ = previous_; }
    TCurrentQuery(const TCurrentQuery&) = delete;
    TCurrentQuery& operator=(const TCurrentQuery&) = delete;

   private:
    TStatementParser& owner_;
    // Null for the outermost scope of a parse.
    TDataQuery* previous_;
  };

  // --- tokens ---
  bool Is(std::string_view keyword) const { return p_.IsKeyword(keyword); }
  bool IsAny(std::initializer_list<std::string_view> keywords) const;
  void Next() { p_.NextToken(); }
  bool Accept(std::string_view keyword);
  bool AcceptChar(char c);
  TLexerState Peek() const;
  bool NextIsKeyword(std::string_view keyword) const;
  std::string TakeName(std::string_view expected);
  TNamedItem TakeNamedItem(std::string_view expected);
  // The default limit is the largest int32_t although the result is unsigned, so callers that cast
  // the value to a signed type cannot get a negative number.
  uint32_t TakeInteger(std::string_view expected = "Integer",
                       uint32_t max = std::numeric_limits<int32_t>::max());
  std::string TakeString(std::string_view expected);
  char TakeCharacter();
  // The text from a start offset to the end of the previous token.
  std::string TextFrom(size_t start) const {
    return std::string(p_.SourceText(start, p_.PreviousTokenEnd()));
  }
  void SetContext(size_t keywords_start);
  [[noreturn]] void RaiseExpectedAt(std::string_view expected, std::string_view found,
                                    uint32_t line, uint32_t column);

  // --- SELECT ---
  void ParseSelect(TDataQuery& query, bool top, TSourceContext context, bool parenthesised = false);
  void ParseSelectBody(TDataQuery& query, bool top, TSourceContext context);
  void ParseResultField(TDataQuery& query);
  bool ParseOrderBy(TDataQuery& query);
  void ParseTrailingOptions(TDataQuery& query, int& stage);
  void ParseSetParts(TDataQuery& query, TSourceContext context);
  TGroupByField ParseColumnItem();

  // --- sources ---
  void ParseTableName(std::string& name, std::string& database);
  TSourceTable& ParseSourceTable(TDataQuery& query, TSourceContext context);
  bool AtCorrelationName(TSourceContext context) const;
  void ParseSourceList(TDataQuery& query, TSourceContext context, bool update_from = false);
  TSourceTable& ParseUpdateFromTable(TDataQuery& query, TSourceContext context);
  void ParseJoins(TDataQuery& query, TSourceTable& driver, TSourceContext context, uint32_t& open);
  static void CloseParentheses(TExpressionParser& parser, uint32_t& open);

  // --- data change ---
  void ParseInsert(TDataQuery& query);
  void ParseUpdate(TDataQuery& query);
  void ParseDelete(TDataQuery& query);
  TUpdateField ParseUpdateField();
  void ParseCommitClause(TDataQuery& query);
  void ParseJoinOptimizeOptions(TDataQuery& query);

  // --- definitions ---
  void ParseIfExists(TDataQuery& query);
  void ParseIfNotExists(TDataQuery& query);
  void ParseTarget(TDataQuery& query);
  void ParseCreateTable(TDataQuery& query);
  void ParseCreateIndex(TDataQuery& query, bool unique, bool no_case);
  void ParseAlterTable(TDataQuery& query);
  void ParseColumnDefinition(TCreateField& field);
  void ParseColumnType(TCreateField& field);
  void ParseColumnOptions(TCreateField& field);
  TColumnConstant ParseColumnConstant(std::string_view expected);
  bool AtPrimaryKey() const;
  void ParsePrimaryKey(TCreateIndex& index);
  void ParseIndexFields(TCreateIndex& index);
  void ParseKeyCompression(TCreateIndex& index);
  bool AtTableOption() const;
  void ParseTableOptions(TTableOptions& options);
  std::optional<uint32_t> ParseLocale();
  std::string ParseStringExpression();
  bool AtRedefineTypeEnd() const;
  bool TryParseDataType(TSqlDataType& type);
  void ParseTransfer(TDataQuery& query, bool is_export);
  void ParseOtherStatement(TDataQuery& query);

  // Shared with the caller of ParseSqlStatement; its current token is the parser's position, and
  // every Next, Accept and Take moves it.
  TExpressionParser& p_;
  const TDataEngine& engine_;
  // The query that collects sub-queries; null outside Parse, so ParseSubQuery refuses to run then.
  TDataQuery* current_ = nullptr;
};

// --- tokens -------------------------------------------------------------------------------------

bool TStatementParser::IsAny(std::initializer_list<std::string_view> keywords) const {
  // True when the current token is any of the keywords; nothing is consumed.
  return std::any_of(keywords.begin(), keywords.end(),
                     [this](std::string_view keyword) { return Is(keyword); });
}

bool TStatementParser::Accept(std::string_view keyword) {
  // Consumes the token only on a match, so optional keywords can be tried one after another
  // without saving state.
  if (!Is(keyword)) return false;
  Next();
  return true;
}

bool TStatementParser::AcceptChar(char c) {
  if (!p_.IsChar(c)) return false;
  Next();
  return true;
}

// The token after the current one, read on a lexer of its own without moving, so that a
// lexical fault ahead is left for the parse to report when it gets there.
TLexerState TStatementParser::Peek() const {
  // A separate lexer is used so that the real token stream does not move and any error it would
  // raise while reading ahead is never raised here.
  TExpressionLexer lexer;
  // The whole source from offset 0 is given so that the restored state, which marks the current
  // token, points at the same offsets as in p_.
  lexer.Reset(p_.SourceText(0, std::string_view::npos), 1, 1);
  lexer.Restore(p_.SaveLexerState());
  lexer.Next();
  return lexer.State();
}

bool TStatementParser::NextIsKeyword(std::string_view keyword) const {
  const TLexerState next = Peek();
  // Only a plain identifier matches; a quoted name or a string with the same letters does not
  // count as the keyword.
  return next.TokenType == kTokenIdentifier && SameName(next.TokenText, keyword);
}

std::string TStatementParser::TakeName(std::string_view expected) {
  // Raises with the caller's expected text when the current token is no name; the stored name goes
  // through NameOf.
  if (!p_.IsName()) p_.RaiseExpected(expected);
  std::string name = NameOf(p_.TokenText());
  Next();
  return name;
}

TNamedItem TStatementParser::TakeNamedItem(std::string_view expected) {
  // The position is taken before TakeName consumes the token, so it marks the start of the name.
  TNamedItem item{{}, p_.TokenLine(), p_.TokenColumn()};
  item.Name = TakeName(expected);
  return item;
}

uint32_t TStatementParser::TakeInteger(std::string_view expected, uint32_t max) {
  // Only an integer token is accepted; a sign is not part of it, so negative values are refused
  // here.
  if (p_.TokenType() != kTokenInteger) p_.RaiseExpected(expected);
  uint64_t value = 0;
  for (char digit : p_.TokenText()) {
    value = value * 10 + uint64_t(digit - '0');
    // Checked after every digit, so the value stays at most max*10+9 and cannot overflow 64 bits;
    // with the default limit "2147483648" is refused at its last digit, while "007" gives 7.
    if (value > max) p_.RaiseExpected(expected);
  }
  Next();
  return uint32_t(value);
}

std::string TStatementParser::TakeString(std::string_view expected) {
  if (p_.TokenType() != kTokenString) p_.RaiseExpected(expected);
  std::string text(p_.TokenText());
  Next();
  return text;
}

char TStatementParser::TakeCharacter() {
  constexpr std::string_view kExpected = "character constant";
  // A one-character string gives that character; a longer or empty string falls through to the
  // error.
  if (p_.TokenType() == kTokenString && p_.TokenText().size() == 1) {
    const char c = p_.TokenText()[0];
    Next();
    return c;
  }
  if (p_.TokenType() == kTokenCharCode) {
    uint32_t code = 0;
    // The leading character of the code token (the # of #13) is skipped; the running value is
    // clamped at 1000, so a code of any length ends above 255 and is refused instead of wrapping,
    // e.g. #300 and #99999999999 both fail.
    for (char digit : p_.TokenText().substr(1)) {
      code = std::min<uint32_t>(code * 10 + uint32_t(digit - '0'), 1000);
    }
    if (code > 255) p_.RaiseExpected(kExpected);
    Next();
    return char(code);
  }
  // Reached for any other token; the call does not return, which is why no value follows.
  p_.RaiseExpected(kExpected);
}

// The leading keywords as written, upper-cased, without line breaks, then " SQL statement".
void TStatementParser::SetContext(size_t keywords_start) {
  std::string context;
  for (char c : p_.SourceText(keywords_start, p_.PreviousTokenEnd())) {
    if (c == '\r' || c == '\n') continue;
    context.push_back(UpperAscii(c));
  }
  context.append(kContextSuffix);
  p_.SetContextName(context);
}

void TStatementParser::RaiseExpectedAt(std::string_view expected, std::string_view found,
                                       uint32_t line, uint32_t column) {
  std::string message;
  // The message is the expected text and the found text joined by the parser's two fixed phrases,
  // reported at the given position instead of the current token.
  message.append(kParseExpectedText).append(expected).append(kParseInsteadFoundText).append(found);
  p_.RaiseMessage(message, line, column);
}

// --- statement ----------------------------------------------------------------------------------

std::unique_ptr<TDataQuery> TStatementParser::Parse(std::string_view text, uint32_t line,
                                                    uint32_t column) {
  // Resets the expression parser to this text and reads the first token, so the parser must not be
  // in the middle of another parse.
  p_.SetSource(text, line, column);
  p_.NextToken();
  auto query = std::make_unique<TDataQuery>();
  // Makes the new query current, so sub-queries met in any clause of the statement attach to it
  // unless a nested scope takes over.
  TCurrentQuery current(*this, *query);
  query->Line = p_.TokenLine();
  query->Column = p_.TokenColumn();
  const size_t start = p_.TokenStart();

  // A leading "(" is allowed only before SELECT; the flag passed on makes ParseSelect require the
  // matching ")".
  if (p_.IsChar('(')) {
    Next();
    if (!Is("SELECT")) p_.RaiseExpected("SELECT");
    ParseSelect(*query, true, TSourceContext::Select, true);
  } else if (Is("SELECT")) {
    ParseSelect(*query, true, TSourceContext::Select);
  } else if (Is("INSERT")) {
    ParseInsert(*query);
  } else if (Is("UPDATE")) {
    ParseUpdate(*query);
  } else if (Is("DELETE")) {
    ParseDelete(*query);
  } else {
    ParseOtherStatement(*query);
  }
  // Overwrites any Text set during the parse, so the top query's text runs from its first token,
  // including a leading "(", to the end of the last token read; a closing ";" is not part of it.
  query->Text = TextFrom(start);
  // Whatever follows ";" belongs to the next statement and is not read at all.
  if (!p_.IsChar(';') && !p_.AtEnd()) p_.RaiseExpected("end of statement");
  return query;
}

TDataQuery* TStatementParser::ParseSubQuery() {
  // Without a current query there is nothing to own the sub-query, so the current token is
  // reported invalid.
  if (current_ == nullptr) p_.RaiseInvalid(p_.TokenText(), p_.TokenLine(), p_.TokenColumn());
  TDataQuery& parent = *current_;
  // The parent owns the sub-query through SubQueries; the returned raw pointer stays valid as long
  // as the parent lives.
  parent.SubQueries.push_back(std::make_unique<TDataQuery>());
  TDataQuery& query = *parent.SubQueries.back();
  query.Parent = &parent;
  query.IsSubQuery = true;
  const uint32_t line = p_.TokenLine(), column = p_.TokenColumn();
  // Parsed with top false, so @@IDENTITY and INTO are refused inside it, and its own TCurrentQuery
  // makes deeper sub-queries attach to it rather than to the parent.
  ParseSelect(query, false, TSourceContext::Select);
  // A sub-query without ORDER BY gets an ORDER BY on column number 1, marked implicit and placed
  // at the sub-query's first token.
  if (query.OrderBy.empty() && !query.SelectsLastIdentity) {
    TOrderByField first;
    first.ColumnNumber = 1;
    first.Line = line;
    first.Column = column;
    query.OrderBy.push_back(std::move(first));
    query.ImplicitOrderBy = true;
  }
  return &query;
}

// --- SELECT -------------------------------------------------------------------------------------

// The whole SELECT: the first query's clauses, its ORDER BY and trailing options, and (when no
// ORDER BY came first) the set-operation parts with the ORDER BY and options of the whole.
void TStatementParser::ParseSelect(TDataQuery& query, bool top, TSourceContext context,
                                   bool parenthesised) {
  // Sub-queries met anywhere in this SELECT, including its set parts' outer clauses, now attach to
  // this query.
  TCurrentQuery current(*this, query);
  const size_t start = p_.TokenStart();
  ParseSelectBody(query, top, context);
  // SELECT @@IDENTITY takes no ORDER BY, options or set operations.
  if (!query.SelectsLastIdentity) {
    const bool ordered = ParseOrderBy(query);
    // stage is shared by both ParseTrailingOptions calls, so an option already given after the
    // first part cannot appear again after the set parts and is left for the end check to report.
    int stage = 0;
    ParseTrailingOptions(query, stage);
    // A parenthesised first part may close before the set operations: (SELECT ...) UNION ...
    bool closed = false;
    if (parenthesised && p_.IsChar(')')) {
      Next();
      parenthesised = false;
      closed = true;
    }
    // When an ORDER BY followed the first part, set operations are not read at all; a following
    // UNION is left for the caller to meet as an unexpected token.
    if (!ordered) {
      ParseSetParts(query, context);
      // The ORDER BY and options of the whole are read again only after set parts or an early ")";
      // e.g. "(SELECT a FROM t) ORDER BY 1": the first ParseOrderBy meets ")", returns false, the
      // ")" is taken, and this call reads ORDER BY 1.
      if (closed || !query.SetParts.empty()) {
        ParseOrderBy(query);
        ParseTrailingOptions(query, stage);
      }
    }
  }
  // Still set when the ")" did not follow the first part, so the whole query, set parts included,
  // must close here.
  if (parenthesised) p_.RequireChar(')');
  // For the top query Parse replaces this text afterwards with one that starts at the "(".
  query.Text = TextFrom(start);
}

// Steps up to HAVING: the current token is SELECT.
void TStatementParser::ParseSelectBody(TDataQuery& query, bool top, TSourceContext context) {
  query.Kind = TStatementKind::Select;
  query.Line = p_.TokenLine();
  query.Column = p_.TokenColumn();
  const size_t keyword_start = p_.TokenStart();
  Next();
  // Only the top SELECT names the error context; set parts and sub-queries keep the outer
  // statement's name.
  if (top) SetContext(keyword_start);

  // "SELECT @@IDENTITY": two "@" characters and the keyword, with no FROM.
  if (p_.IsChar('@')) {
    // The last identity value is a statement of its own, never a part of another query.
    if (!top) p_.RaiseInvalid(p_.TokenText(), p_.TokenLine(), p_.TokenColumn());
    Next();
    p_.RequireChar('@');
    p_.RequireKeyword("IDENTITY");
    query.SelectsLastIdentity = true;
    return;
  }
  // ALL is the default and is accepted without effect; only DISTINCT sets a flag.
  Accept("ALL");
  if (Accept("DISTINCT")) query.Distinct = true;
  do {
    ParseResultField(query);
  } while (AcceptChar(','));
  // True only for a single unqualified "*": "SELECT t.*" or "SELECT *, a" leave it false.
  query.SelectAll = query.ResultFields.size() == 1 && query.ResultFields[0].Expression->IsStar() &&
                    query.ResultFields[0].TableQualifier.empty();

  // INTO is allowed only in the top SELECT; the database part is read but dropped, while the name
  // keeps the "db\table" form built by ParseTableName.
  if (Is("INTO")) {
    if (!top) p_.RaiseInvalid(p_.TokenText(), p_.TokenLine(), p_.TokenColumn());
    Next();
    TNamedItem into{{}, p_.TokenLine(), p_.TokenColumn()};
    std::string database;
    ParseTableName(into.Name, database);
    query.IntoTable = std::move(into);
  }
  p_.RequireKeyword("FROM");
  ParseSourceList(query, context);
  // Each clause is optional but must come in this order: WHERE, GROUP BY, HAVING.
  if (Accept("WHERE")) query.Where = p_.ParseExpression(kWhereFlags);
  if (Accept("GROUP")) {
    p_.RequireKeyword("BY");
    do {
      // GROUP BY items are names, qualified names or column numbers, never expressions.
      query.GroupBy.push_back(ParseColumnItem());
    } while (AcceptChar(','));
  }
  if (Accept("HAVING")) query.Having = p_.ParseExpression(kHavingFlags);
}

void TStatementParser::ParseResultField(TDataQuery& query) {
  TResultField field;
  const size_t start = p_.TokenStart();
  field.Expression = p_.ParseExpression(kResultColumnFlags);
  // The result column's text exactly as written, from its first token to the end of its
  // expression.
  field.SourceText = TextFrom(start);
  const TExpToken& root = *field.Expression;
  // A bare column reference keeps its qualifier and name; anything else, including a column
  // carrying a sub-query, is treated as an expression.
  if (root.IsColumn() && root.SubQuery == nullptr) {
    field.TableQualifier = root.TableQualifier;
    field.ColumnName = root.ColumnName;
  } else {
    field.IsExpression = true;
  }
  // Only an aggregate at the root marks the field aggregate; CountAll is set just for COUNT with a
  // single "*" argument.
  if (root.TokenKind == kTokenKindFunction && IsAggregateCode(root.OperatorCode)) {
    field.IsAggregate = true;
    field.AggregateKind = AggregateKindOf(root.OperatorCode);
    field.CountAll =
        root.OperatorCode == kFnCount && root.Arguments.size() == 1 && root.Arguments[0]->IsStar();
  }
  // Unlike IsAggregate, this looks through the whole tree: for "SUM(a) + 1" IsAggregate stays
  // false and HasAggregates becomes true.
  field.HasAggregates = TreeHasAggregate(root);

  const bool as = Accept("AS");
  // Without AS any following name is taken as the alias except INTO and FROM; e.g. "SELECT a b
  // FROM t" aliases a as b. After AS, TakeName insists on a name.
  if (as || (p_.IsName() && !Is("INTO") && !Is("FROM"))) {
    field.AliasLine = p_.TokenLine();
    field.AliasColumn = p_.TokenColumn();
    field.Alias = TakeName("column name");
  }
  query.ResultFields.push_back(std::move(field));
}

// Reads a name, a qualifier.name pair or a column number, recording the position of its first
// token.
TGroupByField TStatementParser::ParseColumnItem() {
  TGroupByField item;
  item.Line = p_.TokenLine();
  item.Column = p_.TokenColumn();
  if (p_.IsName()) {
    item.ColumnName = TakeName("column name");
    if (AcceptChar('.')) {
      // In "t.a" the first name read turns out to be the qualifier, so it is moved there and the
      // second name becomes the column.
      item.TableQualifier = std::move(item.ColumnName);
      item.ColumnName = TakeName("column name");
    }
  } else if (p_.TokenType() == kTokenInteger) {
    uint64_t number = 0;
    for (char digit : p_.TokenText()) {
      // The number is clamped at UINT32_MAX while it is read, so an over-long number such as
      // 99999999999 gives 4294967295 instead of wrapping.
      number = std::min<uint64_t>(number * 10 + uint64_t(digit - '0'), UINT32_MAX);
    }
    item.ColumnNumber = uint32_t(number);
    Next();
  } else {
    p_.RaiseExpected("column name or constant value");
  }
  return item;
}

bool TStatementParser::ParseOrderBy(TDataQuery& query) {
  // Returns whether an ORDER BY was read; ParseSelect uses that to decide whether set operations
  // may follow.
  if (!Accept("ORDER")) return false;
  p_.RequireKeyword("BY");
  do {
    TOrderByField field;
    // Assigns only the base part, filling name, qualifier, number and position while leaving
    // Descending at its default.
    static_cast<TGroupByField&>(field) = ParseColumnItem();
    if (Accept("DESC") || Accept("DESCENDING")) {
      field.Descending = true;
    } else if (!Accept("ASC")) {
      Accept("ASCENDING");
    }
    query.OrderBy.push_back(std::move(field));
  } while (AcceptChar(','));
  // NOCASE stands once after the whole list and applies to every ORDER BY column.
  if (Accept("NOCASE")) query.OrderByNoCase = true;
  return true;
}

// TOP, LOCALE, ENCRYPTED WITH, NOJOINOPTIMIZE, JOINOPTIMIZECOSTS: each at most once and in this
// order; stage remembers how far a previous call got.
void TStatementParser::ParseTrailingOptions(TDataQuery& query, int& stage) {
  // Each test passes only while stage is below the option's rank; e.g. after "TOP 5 ENCRYPTED WITH
  // 'x'" stage is 3, so a later TOP or LOCALE is not taken and stays unread.
  if (stage < 1 && Accept("TOP")) {
    query.Top = TakeInteger();
    stage = 1;
  }
  if (stage < 2 && Accept("LOCALE")) {
    query.LocaleId = ParseLocale();
    stage = 2;
  }
  if (stage < 3 && Accept("ENCRYPTED")) {
    p_.RequireKeyword("WITH");
    query.Password = TakeString("String");
    stage = 3;
  }
  if (stage < 4 && Accept("NOJOINOPTIMIZE")) {
    query.NoJoinOptimize = true;
    stage = 4;
  }
  if (stage < 5 && Accept("JOINOPTIMIZECOSTS")) {
    query.JoinOptimizeCosts = true;
    stage = 5;
  }
}

void TStatementParser::ParseSetParts(TDataQuery& query, TSourceContext context) {
  // Each loop reads one UNION, INTERSECT or EXCEPT part; the parts stand in the order written in
  // SetParts of the first query.
  while (IsAny({"UNION", "INTERSECT", "EXCEPT"})) {
    TSetOperation operation = Is("UNION")       ? TSetOperation::Union
                              : Is("INTERSECT") ? TSetOperation::Intersect
                                                : TSetOperation::Except;
    Next();
    if (Accept("ALL")) {
      // Relies on every ALL variant directly following its distinct variant in TSetOperation;
      // DISTINCT is accepted and keeps the plain one.
      operation = TSetOperation(uint8_t(operation) + 1);
    } else {
      Accept("DISTINCT");
    }
    query.SetParts.push_back(std::make_unique<TDataQuery>());
    TDataQuery& part = *query.SetParts.back();
    part.Parent = &query;
    part.SetOperation = operation;
    // A part may be put in parentheses of its own, closed right after its body.
    const bool parenthesised = AcceptChar('(');
    if (!Is("SELECT")) p_.RaiseExpected("SELECT");
    const size_t start = p_.TokenStart();
    {
      // The scoped block makes sub-queries in this part attach to the part, and restores the whole
      // query before its text is taken.
      TCurrentQuery current(*this, part);
      // Only the body is read; an ORDER BY or option after the part belongs to the whole and is
      // read by ParseSelect.
      ParseSelectBody(part, false, context);
    }
    part.Text = TextFrom(start);
    if (parenthesised) p_.RequireChar(')');
  }
}

std::optional<uint32_t> TStatementParser::ParseLocale() {
  // LOCALE CODE takes an integer the engine knows; the ten-digit limit keeps stoull within range
  // before the value is checked against UINT32_MAX.
  if (Accept("CODE")) {
    if (p_.TokenType() == kTokenInteger && p_.TokenText().size() <= 10) {
      const uint64_t id = std::stoull(std::string(p_.TokenText()));
      if (id <= UINT32_MAX && engine_.FindLocale(uint32_t(id)) != nullptr) {
        Next();
        return uint32_t(id);
      }
    }
    p_.RaiseExpected("locale code");
  }
  const uint16_t type = p_.TokenType();
  // Otherwise a name or string is trimmed and looked up by name; an unknown one is reported as an
  // expected locale constant.
  if (p_.IsName() || type == kTokenString) {
    if (std::optional<uint32_t> id = engine_.LocaleIdOf(TrimWhitespace(p_.TokenText()))) {
      Next();
      return id;
    }
  }
  // Every path either returns a value or raises, so the optional is never empty on return.
  p_.RaiseExpected("locale constant");
}

// --- sources ------------------------------------------------------------------------------------

// name or name "\" name (a database and a table: one name containing the backslash).
// A name that would reach beyond the databases (a path, "..") is refused here, before any
// statement kind opens anything by it.
void TStatementParser::ParseTableName(std::string& name, std::string& database) {
  // Saved before the name is read, so an invalid name is reported at its first token.
  const uint32_t line = p_.TokenLine(), column = p_.TokenColumn();
  name = TakeName("table name");
  database.clear();
  // "db\orders" gives database "db" and name "db\orders": the name keeps the database part.
  if (AcceptChar('\\')) {
    database = name;
    name.append("\\").append(TakeName("table name"));
  }
  if (!IsStatementTableName(name)) RaiseExpectedAt("table name", name, line, column);
}

bool TStatementParser::AtCorrelationName(TSourceContext context) const {
  if (!p_.IsName()) return false;
  // A quoted or other non-identifier name is always a correlation name, even when spelled like a
  // clause keyword.
  if (p_.TokenType() != kTokenIdentifier) return true;
  for (std::string_view keyword : kClauseKeywords) {
    if (Is(keyword)) return false;
  }
  // COMMIT is a clause only after the tables of UPDATE, DELETE and INSERT's SELECT; in a plain
  // SELECT a table may be correlated as Commit. E.g. "DELETE FROM t COMMIT FLUSH" leaves t without
  // correlation name.
  return !(context == TSourceContext::DataChange && Is("COMMIT"));
}

TSourceTable& TStatementParser::ParseSourceTable(TDataQuery& query, TSourceContext context) {
  auto table = std::make_unique<TSourceTable>();
  table->Query = &query;
  table->Line = p_.TokenLine();
  table->Column = p_.TokenColumn();
  ParseTableName(table->TableName, table->DatabaseName);
  const size_t separator = table->TableName.rfind('\\');
  // The default correlation name is the table name, or the part after the backslash when a
  // database was given: "db\orders" correlates as "orders".
  table->CorrelationName =
      table->DatabaseName.empty() ? table->TableName : table->TableName.substr(separator + 1);
  if (Accept("AS")) {
    table->CorrelationName = TakeName("table correlation name");
    table->CorrelationGiven = true;
  } else if (AtCorrelationName(context)) {
    table->CorrelationName = TakeName("table correlation name");
    table->CorrelationGiven = true;
  }
  // EXCLUSIVE comes after any correlation name.
  if (Accept("EXCLUSIVE")) table->Exclusive = true;
  // Tables are numbered from 1 in the order read, saturating at UINT16_MAX instead of wrapping.
  table->SequenceNumber = uint16_t(std::min<size_t>(query.SourceTables.size() + 1, UINT16_MAX));
  query.SourceTables.push_back(std::move(table));
  // The reference stays valid while SourceTables grows, since the vector holds pointers and the
  // tables themselves do not move.
  return *query.SourceTables.back();
}

void TStatementParser::CloseParentheses(TExpressionParser& parser, uint32_t& open) {
  // Closes at most as many ")" as this list item opened, so a ")" that belongs to an enclosing
  // construct is left alone.
  while (open > 0 && parser.IsChar(')')) {
    parser.NextToken();
    --open;
  }
}

void TStatementParser::ParseSourceList(TDataQuery& query, TSourceContext context,
                                       bool update_from) {
  bool first = true;
  do {
    // Opening parentheses are counted per list item; e.g. "(a JOIN b ON c) JOIN d ON e": one "(",
    // a read, the join with b read, its ")" closed, then the join with d read.
    uint32_t open = 0;
    while (AcceptChar('(')) ++open;
    // Only the first table of UPDATE's FROM list is matched against the updated table; all later
    // ones are new sources.
    TSourceTable& driver = (first && update_from) ? ParseUpdateFromTable(query, context)
                                                  : ParseSourceTable(query, context);
    first = false;
    CloseParentheses(p_, open);
    ParseJoins(query, driver, context, open);
    // Every ")" that could be taken was taken already, so any parenthesis still open makes this
    // report the missing ")".
    if (open > 0) p_.RequireChar(')');
  } while (AcceptChar(','));
}

void TStatementParser::ParseJoins(TDataQuery& query, TSourceTable& driver, TSourceContext context,
                                  uint32_t& open) {
  // Reads joins until the current token starts none; each join records the table read before the
  // first join of this item as its driving table, not the join before it.
  while (true) {
    const uint32_t line = p_.TokenLine(), column = p_.TokenColumn();
    uint8_t kind = 0;
    if (Accept("JOIN")) {
      kind = kJoinInner;
    } else if (Accept("INNER")) {
      p_.RequireKeyword("JOIN");
      kind = kJoinInner;
    } else if (Is("LEFT") || Is("RIGHT")) {
      kind = Is("LEFT") ? kJoinLeftOuter : kJoinRightOuter;
      Next();
      Accept("OUTER");
      p_.RequireKeyword("JOIN");
    } else if (Is("FULL")) {
      // FULL joins are refused at the FULL keyword instead of being taken as a correlation name.
      p_.RaiseInvalid(p_.TokenText(), line, column);
    } else {
      return;
    }
    TJoinExpression join;
    join.Kind = kind;
    join.DrivingTable = &driver;
    join.Line = line;
    join.Column = column;
    // The joined table becomes a new source table with the next sequence number.
    join.Table = &ParseSourceTable(query, context);
    p_.RequireKeyword("ON");
    join.Condition = p_.ParseExpression(kJoinFlags);
    query.Joins.push_back(std::move(join));
    // A ")" after a join condition may close parentheses opened before the driving table.
    CloseParentheses(p_, open);
  }
}

// The first table of UPDATE's FROM list is the updated table again, with the same correlation
// name when it gives one.
TSourceTable& TStatementParser::ParseUpdateFromTable(TDataQuery& query, TSourceContext context) {
  // Relies on ParseTarget having put the updated table first in SourceTables.
  TSourceTable& target = *query.SourceTables.front();
  // The state is kept so that a wrong table name is reported at the name, not after it.
  const TLexerState at_name = p_.SaveLexerState();
  std::string name, database;
  ParseTableName(name, database);
  if (!SameName(name, target.TableName)) {
    p_.RestoreLexerState(at_name);
    p_.RaiseExpected("UPDATE table name");
  }
  const bool as = Accept("AS");
  // A correlation name, if written, must equal the target's; since the default is the table name,
  // "UPDATE orders SET ... FROM orders" and "UPDATE orders o SET ... FROM orders o" pass while
  // "FROM orders x" is refused.
  if (as || AtCorrelationName(context)) {
    if (as && !p_.IsName()) p_.RaiseExpected("table correlation name");
    if (!SameName(NameOf(p_.TokenText()), target.CorrelationName)) {
      p_.RaiseExpected("UPDATE table correlation name");
    }
    Next();
  }
  if (Accept("EXCLUSIVE")) target.Exclusive = true;
  // No new source table is added: the updated table itself becomes the driving table of the joins
  // that follow.
  return target;
}

// --- INSERT, UPDATE, DELETE ---------------------------------------------------------------------

TUpdateField TStatementParser::ParseUpdateField() {
  TUpdateField field;
  field.Line = p_.TokenLine();
  field.Column = p_.TokenColumn();
  field.ColumnName = TakeName("column name");
  // "t.a" keeps t as the qualifier and a as the column name.
  if (AcceptChar('.')) {
    field.TableQualifier = std::move(field.ColumnName);
    field.ColumnName = TakeName("column name");
  }
  return field;
}

void TStatementParser::ParseInsert(TDataQuery& query) {
  query.Kind = TStatementKind::Insert;
  const size_t start = p_.TokenStart();
  Next();
  // Sets the context from INSERT alone, before INTO is read.
  SetContext(start);
  p_.RequireKeyword("INTO");
  ParseTarget(query);
  // Without a column list a single field marked AllColumns and named "*" stands for every column,
  // placed at the next token.
  if (AcceptChar('(')) {
    do {
      query.UpdateFields.push_back(ParseUpdateField());
    } while (AcceptChar(','));
    p_.RequireChar(')');
  } else {
    TUpdateField all;
    all.ColumnName = "*";
    all.AllColumns = true;
    all.Line = p_.TokenLine();
    all.Column = p_.TokenColumn();
    query.UpdateFields.push_back(std::move(all));
  }
  // Columns and values are collected separately; this parser leaves their counts unchecked.
  if (Accept("VALUES")) {
    p_.RequireChar('(');
    do {
      TUpdateValue value;
      const size_t value_start = p_.TokenStart();
      value.Expression = p_.ParseExpression(kInsertValueFlags);
      value.SourceText = TextFrom(value_start);
      query.UpdateValues.push_back(std::move(value));
    } while (AcceptChar(','));
    p_.RequireChar(')');
  } else if (Is("SELECT")) {
    // The SELECT of INSERT is owned by InsertQuery, not by SubQueries; the DataChange context
    // keeps a following COMMIT from being read as a correlation name.
    query.InsertQuery = std::make_unique<TDataQuery>();
    query.InsertQuery->Parent = &query;
    ParseSelect(*query.InsertQuery, false, TSourceContext::DataChange);
  } else {
    p_.RaiseExpected("VALUES or SELECT");
  }
  // The COMMIT clause follows the values or the whole SELECT.
  ParseCommitClause(query);
}

// The target of INSERT, UPDATE and DELETE: the first source table.
void TStatementParser::ParseTarget(TDataQuery& query) {
  // The target is source table 1; its name and position are copied into Table for the statement.
  TSourceTable& target = ParseSourceTable(query, TSourceContext::DataChange);
  query.Table = TNamedItem{target.TableName, target.Line, target.Column};
}

void TStatementParser::ParseUpdate(TDataQuery& query) {
  query.Kind = TStatementKind::Update;
  const size_t start = p_.TokenStart();
  Next();
  SetContext(start);
  ParseTarget(query);
  p_.RequireKeyword("SET");
  // Each "column = value" adds one field and one value at the same index, so UpdateFields[i] is
  // set from UpdateValues[i].
  do {
    query.UpdateFields.push_back(ParseUpdateField());
    p_.RequireChar('=');
    TUpdateValue value;
    const size_t value_start = p_.TokenStart();
    value.Expression = p_.ParseExpression(kUpdateValueFlags);
    value.SourceText = TextFrom(value_start);
    query.UpdateValues.push_back(std::move(value));
  } while (AcceptChar(','));
  // The FROM list repeats the updated table first and may add more tables and joins after it.
  if (Accept("FROM")) ParseSourceList(query, TSourceContext::DataChange, true);
  if (Accept("WHERE")) query.Where = p_.ParseExpression(kWhereFlags);
  ParseCommitClause(query);
  // COMMIT must come before the join options; the reverse order leaves a word for the end check.
  ParseJoinOptimizeOptions(query);
}

void TStatementParser::ParseDelete(TDataQuery& query) {
  query.Kind = TStatementKind::Delete;
  const size_t start = p_.TokenStart();
  Next();
  SetContext(start);
  p_.RequireKeyword("FROM");
  ParseSourceList(query, TSourceContext::DataChange);
  // ParseSourceList reads at least one table or raises, so front() always exists here; the target
  // is that first table.
  const TSourceTable& target = *query.SourceTables.front();
  query.Table = TNamedItem{target.TableName, target.Line, target.Column};
  if (Accept("WHERE")) query.Where = p_.ParseExpression(kWhereFlags);
  ParseCommitClause(query);
  ParseJoinOptimizeOptions(query);
}

void TStatementParser::ParseCommitClause(TDataQuery& query) {
  // COMMIT INTERVAL n [FLUSH] or COMMIT FLUSH; a bare COMMIT is refused.
  if (!Accept("COMMIT")) return;
  if (Accept("INTERVAL")) {
    query.CommitInterval = TakeInteger();
    if (Accept("FLUSH")) query.CommitFlush = true;
  } else if (Accept("FLUSH")) {
    query.CommitFlush = true;
  } else {
    p_.RaiseExpected("INTERVAL and/or FLUSH");
  }
}

void TStatementParser::ParseJoinOptimizeOptions(TDataQuery& query) {
  if (Accept("NOJOINOPTIMIZE")) query.NoJoinOptimize = true;
  if (Accept("JOINOPTIMIZECOSTS")) query.JoinOptimizeCosts = true;
}

// --- CREATE, ALTER and the other statements -----------------------------------------------------

void TStatementParser::ParseIfExists(TDataQuery& query) {
  // IF must be followed by EXISTS; IF alone raises.
  if (!Accept("IF")) return;
  p_.RequireKeyword("EXISTS");
  query.IfExists = true;
}

void TStatementParser::ParseIfNotExists(TDataQuery& query) {
  if (!Accept("IF")) return;
  p_.RequireKeyword("NOT");
  p_.RequireKeyword("EXISTS");
  query.IfNotExists = true;
}

// Handles every statement other than SELECT, INSERT, UPDATE and DELETE, choosing by the first one
// or two keywords.
void TStatementParser::ParseOtherStatement(TDataQuery& query) {
  const size_t start = p_.TokenStart();
  using K = TStatementKind;
  // Keywords followed by TABLE.
  static constexpr std::pair<std::string_view, K> kTableStatements[] = {
      {"ALTER", K::AlterTable},   {"EMPTY", K::EmptyTable},     {"OPTIMIZE", K::OptimizeTable},
      {"EXPORT", K::ExportTable}, {"IMPORT", K::ImportTable},   {"VERIFY", K::VerifyTable},
      {"REPAIR", K::RepairTable}, {"UPGRADE", K::UpgradeTable}, {"RENAME", K::RenameTable},
  };
  // The context is set after TABLE, so errors name e.g. "ALTER TABLE SQL statement".
  for (const auto& [keyword, kind] : kTableStatements) {
    if (!Is(keyword)) continue;
    Next();
    p_.RequireKeyword("TABLE");
    SetContext(start);
    query.Kind = kind;
    // ALTER TABLE reads its own IF EXISTS; every other table statement reads it here, before the
    // table name.
    if (kind == K::AlterTable) {
      ParseAlterTable(query);
      return;
    }
    ParseIfExists(query);
    if (kind == K::ExportTable || kind == K::ImportTable) {
      ParseTransfer(query, kind == K::ExportTable);
      return;
    }
    TNamedItem table{{}, p_.TokenLine(), p_.TokenColumn()};
    std::string database;
    ParseTableName(table.Name, database);
    query.Table = std::move(table);
    if (kind == K::OptimizeTable) {
      // OPTIMIZE TABLE t [ON index] [NOBACKUP], in that order.
      if (Accept("ON")) query.IndexName = TakeNamedItem("index name");
      if (Accept("NOBACKUP")) query.NoBackup = true;
    } else if (kind == K::RepairTable) {
      if (Accept("FORCEINDEXREBUILD")) query.ForceIndexRebuild = true;
    } else if (kind == K::RenameTable) {
      p_.RequireKeyword("TO");
      query.NewTableName = TNamedItem{{}, p_.TokenLine(), p_.TokenColumn()};
      // The new name's database part is read into the same scratch string and dropped; the name
      // itself keeps any "db\" prefix.
      ParseTableName(query.NewTableName.Name, database);
    }
    return;
  }

  if (Accept("CREATE")) {
    if (Accept("TABLE")) {
      SetContext(start);
      query.Kind = K::CreateTable;
      ParseCreateTable(query);
      return;
    }
    // Checked first so the error lists all four choices; UNIQUE must come before NOCASE, so
    // "CREATE NOCASE UNIQUE INDEX" fails when INDEX is required and UNIQUE is found.
    if (!IsAny({"INDEX", "UNIQUE", "NOCASE"})) p_.RaiseExpected("TABLE, INDEX, UNIQUE, or NOCASE");
    const bool unique = Accept("UNIQUE");
    const bool no_case = Accept("NOCASE");
    p_.RequireKeyword("INDEX");
    SetContext(start);
    query.Kind = K::CreateIndex;
    ParseCreateIndex(query, unique, no_case);
    return;
  }
  if (Accept("DROP")) {
    if (Accept("TABLE")) {
      SetContext(start);
      query.Kind = K::DropTable;
      ParseIfExists(query);
      TNamedItem table{{}, p_.TokenLine(), p_.TokenColumn()};
      std::string database;
      ParseTableName(table.Name, database);
      query.Table = std::move(table);
      return;
    }
    if (!Accept("INDEX")) p_.RaiseExpected("TABLE or INDEX");
    SetContext(start);
    query.Kind = K::DropIndex;
    ParseIfExists(query);
    TNamedItem table{{}, p_.TokenLine(), p_.TokenColumn()};
    std::string database;
    ParseTableName(table.Name, database);
    query.Table = std::move(table);
    // "DROP INDEX t.idx" names table t and index idx; without the "." IndexName stays unset.
    if (AcceptChar('.')) query.IndexName = TakeNamedItem("index name");
    return;
  }
  if (Accept("START")) {
    p_.RequireKeyword("TRANSACTION");
    SetContext(start);
    query.Kind = K::StartTransaction;
    // START TRANSACTION WITH t1, t2 lists tables; without WITH the list stays empty.
    if (Accept("WITH")) {
      do {
        TNamedItem table{{}, p_.TokenLine(), p_.TokenColumn()};
        std::string database;
        ParseTableName(table.Name, database);
        query.TransactionTables.push_back(std::move(table));
      } while (AcceptChar(','));
    }
    return;
  }
  if (Accept("ROLLBACK")) {
    SetContext(start);
    query.Kind = K::Rollback;
    Accept("WORK");
    return;
  }
  if (Accept("COMMIT")) {
    SetContext(start);
    query.Kind = K::Commit;
    Accept("WORK");
    // COMMIT as a statement: optional WORK, then optional FLUSH.
    if (Accept("FLUSH")) query.CommitFlush = true;
    return;
  }
  // Raises with the full keyword list when no branch matched the first word.
  p_.RaiseExpected(kStatementKeywords);
}

// Options must follow the table in this order: EXCLUSIVE, TO or FROM file, DELIMITER, WITH
// HEADERS, COLUMNS, DATE, TIME, DECIMAL; each at most once.
void TStatementParser::ParseTransfer(TDataQuery& query, bool is_export) {
  TNamedItem table{{}, p_.TokenLine(), p_.TokenColumn()};
  std::string database;
  ParseTableName(table.Name, database);
  query.Table = std::move(table);
  if (Accept("EXCLUSIVE")) query.ExclusiveTable = true;
  p_.RequireKeyword(is_export ? "TO" : "FROM");
  TTransferOptions& transfer = query.Transfer;
  transfer.FileLine = p_.TokenLine();
  transfer.FileColumn = p_.TokenColumn();
  // The file may be a string or a bare name; the name goes through NameOf, the string is kept as
  // written.
  if (p_.TokenType() == kTokenString) {
    transfer.FileName = TakeString("file name");
  } else {
    transfer.FileName = TakeName("file name");
  }
  if (Accept("DELIMITER")) transfer.Delimiter = TakeCharacter();
  if (Accept("WITH")) {
    p_.RequireKeyword("HEADERS");
    transfer.WithHeaders = true;
  }
  if (Accept("COLUMNS")) {
    p_.RequireChar('(');
    do {
      transfer.Columns.push_back(TakeNamedItem("column name"));
    } while (AcceptChar(','));
    p_.RequireChar(')');
  }
  if (Accept("DATE")) transfer.DateFormat = TakeString("date format string");
  if (Accept("TIME")) transfer.TimeFormat = TakeString("time format string");
  if (Accept("DECIMAL")) transfer.DecimalSeparator = TakeCharacter();
}

// CREATE TABLE [IF NOT EXISTS] table "(" columns [primary key] table options ")".
void TStatementParser::ParseCreateTable(TDataQuery& query) {
  ParseIfNotExists(query);
  TNamedItem table{{}, p_.TokenLine(), p_.TokenColumn()};
  std::string database;
  ParseTableName(table.Name, database);
  query.Table = std::move(table);
  p_.RequireChar('(');
  bool separated = false;
  // Columns are read until no comma follows, or the comma is followed by ")", a primary key or a
  // table option; so "(a INTEGER,)" is accepted.
  do {
    TCreateField field;
    ParseColumnDefinition(field);
    query.CreateFields.push_back(std::move(field));
    separated = AcceptChar(',');
  } while (separated && !p_.IsChar(')') && !AtPrimaryKey() && !AtTableOption());
  // A table primary key is taken only after a comma; an optional comma may stand between it and
  // the table options.
  if (separated && AtPrimaryKey()) {
    TCreateIndex key;
    ParsePrimaryKey(key);
    query.CreateIndexes.push_back(std::move(key));
    AcceptChar(',');
  }
  // The table options read their own leading commas, so "(a INTEGER, DESCRIPTION 'x')" works.
  ParseTableOptions(query.TableOptions);
  p_.RequireChar(')');
}

// name type, then the column options.
void TStatementParser::ParseColumnDefinition(TCreateField& field) {
  field.Line = p_.TokenLine();
  field.Column = p_.TokenColumn();
  field.Name = TakeName("column name");
  // The expression parser reads the type with any length and scale as expression nodes;
  // ParseColumnType then turns them into numbers.
  p_.ParseDataType(field.Type);
  ParseColumnType(field);
  ParseColumnOptions(field);
}

// The size and scale of the parsed type, which must be integer constants.
void TStatementParser::ParseColumnType(TCreateField& field) {
  field.HasType = true;
  // A missing length or scale leaves the output unchanged; a present one must be a non-negative
  // integer constant.
  auto integer_of = [this](const std::unique_ptr<TExpToken>& node, uint32_t& out) {
    if (!node) return;
    if (!node->IsConstant() || node->DataType != kTypeInteger || node->IntegerValue() < 0) {
      RaiseExpectedAt("Integer", node->TokenText, node->SourceLine, node->SourceColumn);
    }
    out = uint32_t(node->IntegerValue());
  };
  uint32_t scale = 0;
  integer_of(field.Type.Length, field.Size);
  integer_of(field.Type.Scale, scale);
  // Scale is stored in one byte, so e.g. DECIMAL(10,300) is refused at the 300.
  if (scale > 255) {
    RaiseExpectedAt("Integer", field.Type.Scale->TokenText, field.Type.Scale->SourceLine,
                    field.Type.Scale->SourceColumn);
  }
  field.Scale = uint8_t(scale);
}

// Options are read in a fixed order, each at most once: DESCRIPTION, NOT NULL or NULLABLE, PRIMARY
// KEY or UNIQUE, DEFAULT, MIN, MAX, CHARCASE, COMPRESS; one out of order is left unread.
void TStatementParser::ParseColumnOptions(TCreateField& field) {
  if (Accept("DESCRIPTION")) field.Description = TakeString("String");
  if (Accept("NOT")) {
    p_.RequireKeyword("NULL");
    field.Required = true;
  } else if (Accept("NULLABLE")) {
    field.Required = false;
  }
  // PRIMARY counts only when KEY follows, checked by peeking, so nothing is consumed otherwise.
  if (Is("PRIMARY") && NextIsKeyword("KEY")) {
    Next();
    Next();
    field.PrimaryKey = true;
  } else if (Accept("UNIQUE")) {
    field.Unique = true;
  }
  if (Accept("DEFAULT")) field.DefaultValue = ParseColumnConstant("default expression");
  if (Accept("MIN") || Accept("MINIMUM"))
    field.MinValue = ParseColumnConstant("minimum expression");
  if (Accept("MAX") || Accept("MAXIMUM"))
    field.MaxValue = ParseColumnConstant("maximum expression");
  if (Accept("CHARCASE")) {
    if (Accept("UPPER")) {
      field.CharCase = TCharCase::Upper;
    } else if (Accept("LOWER")) {
      field.CharCase = TCharCase::Lower;
    } else if (Accept("NOCHANGE")) {
      field.CharCase = TCharCase::NoChange;
    } else {
      p_.RaiseExpected("UPPER, LOWER, or NOCHANGE");
    }
  }
  if (Accept("COMPRESS")) field.Compression = TakeInteger();
}

// A DEFAULT, MIN or MAX value, kept as written.
TColumnConstant TStatementParser::ParseColumnConstant(std::string_view expected) {
  TColumnConstant constant;
  constant.Line = p_.TokenLine();
  constant.Column = p_.TokenColumn();
  // A leading sign is kept in the text: "-5" gives "-5".
  if (p_.IsChar('+') || p_.IsChar('-')) {
    constant.Text.assign(p_.TokenText());
    Next();
  }
  const uint16_t type = p_.TokenType();
  // These words stand as constants of their own; any other name is refused.
  const bool keyword =
      IsAny({"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE", "FALSE"});
  // A string is flagged Quoted; any other accepted token is stored unquoted.
  if (type == kTokenString) {
    constant.Quoted = true;
  } else if (!keyword && type != kTokenInteger && type != kTokenFloat) {
    p_.RaiseExpected(expected);
  }
  constant.Text.append(p_.TokenText());
  Next();
  return constant;
}

// A primary key, judged by the word after the first, so that a column may be called Unique.
bool TStatementParser::AtPrimaryKey() const {
  // CONSTRAINT always starts a primary key here; the other words decide by peeking, e.g. "UNIQUE
  // PRIMARY KEY (a)" is a key but "Unique INTEGER" is a column.
  if (Is("CONSTRAINT")) return true;
  if (Is("UNIQUE")) return NextIsKeyword("NOCASE") || NextIsKeyword("PRIMARY");
  if (Is("NOCASE")) return NextIsKeyword("PRIMARY");
  return Is("PRIMARY") && NextIsKeyword("KEY");
}

// [CONSTRAINT name] [UNIQUE] [NOCASE] PRIMARY KEY "(" columns ")" [COMPRESS ...]
void TStatementParser::ParsePrimaryKey(TCreateIndex& index) {
  // The order is fixed: CONSTRAINT name, UNIQUE, NOCASE, then PRIMARY KEY and the column list.
  index.Primary = true;
  index.Line = p_.TokenLine();
  index.Column = p_.TokenColumn();
  if (Accept("CONSTRAINT")) index.Name = TakeName("constraint name");
  if (Accept("UNIQUE")) index.Unique = true;
  if (Accept("NOCASE")) index.NoCase = true;
  p_.RequireKeyword("PRIMARY");
  p_.RequireKeyword("KEY");
  ParseIndexFields(index);
  ParseKeyCompression(index);
}

// Index columns are plain names, unlike ORDER BY items: no qualifiers and no numbers.
void TStatementParser::ParseIndexFields(TCreateIndex& index) {
  p_.RequireChar('(');
  do {
    TCreateIndexField field;
    field.Line = p_.TokenLine();
    field.Column = p_.TokenColumn();
    field.Name = TakeName("column name");
    if (Accept("DESC") || Accept("DESCENDING")) {
      field.Descending = true;
    } else if (!Accept("ASC")) {
      Accept("ASCENDING");
    }
    index.Fields.push_back(std::move(field));
  } while (AcceptChar(','));
  p_.RequireChar(')');
}

void TStatementParser::ParseKeyCompression(TCreateIndex& index) {
  // COMPRESS must be followed by one of the four kinds.
  if (!Accept("COMPRESS")) return;
  if (Accept("FULL")) {
    index.Compression = kKeyCompressionFull;
  } else if (Accept("DUPBYTE")) {
    index.Compression = kKeyCompressionDuplicateBytes;
  } else if (Accept("TRAILBYTE")) {
    index.Compression = kKeyCompressionTrailingBytes;
  } else if (Accept("NONE")) {
    index.Compression = kKeyCompressionNone;
  } else {
    p_.RaiseExpected("FULL, DUPBYTE, TRAILBYTE, or NONE");
  }
}

// The first word of a table option, judged together with the word after it, so that columns
// may still be called Text, Description, Index, Locale, User or Last.
bool TStatementParser::AtTableOption() const {
  // A quoted word never starts a table option.
  if (p_.TokenType() != kTokenIdentifier) return false;
  if (Is("TEXT")) return NextIsKeyword("INDEX");
  // DESCRIPTION starts an option only before a string, so a column named Description with a type
  // stays a column.
  if (Is("DESCRIPTION")) return Peek().TokenType == kTokenString;
  if (Is("INDEX")) return NextIsKeyword("PAGE");
  if (Is("BLOB")) return NextIsKeyword("BLOCK");
  if (Is("ENCRYPTED")) return NextIsKeyword("WITH");
  if (Is("USER")) return NextIsKeyword("MAJOR") || NextIsKeyword("MINOR");
  if (Is("LAST")) return NextIsKeyword("AUTOINC");
  if (Is("LOCALE")) {
    const TLexerState next = Peek();
    // After LOCALE a non-identifier starts the option unless it is an integer; an identifier must
    // be CODE or a locale name the engine knows, so "Locale INTEGER" stays a column.
    if (next.TokenType != kTokenIdentifier) return next.TokenType != kTokenInteger;
    return SameName(next.TokenText, "CODE") || engine_.LocaleIdOf(next.TokenText).has_value();
  }
  return false;
}

// The table options in their order; a "," may stand before each.
void TStatementParser::ParseTableOptions(TTableOptions& options) {
  // Tests for an option word that may be preceded by a comma; the comma is consumed only when the
  // option follows, otherwise the state is restored and the comma stays.
  auto at_option = [this](std::string_view keyword, std::string_view second = {}) {
    if (p_.IsChar(',')) {
      const TLexerState saved = p_.SaveLexerState();
      Next();
      if (Is(keyword) && (second.empty() || NextIsKeyword(second))) return true;
      p_.RestoreLexerState(saved);
      return false;
    }
    return Is(keyword) && (second.empty() || NextIsKeyword(second));
  };
  // TEXT INDEX (columns) followed optionally by STOP WORDS, SPACE CHARS and INCLUDE CHARS, in that
  // order.
  if (at_option("TEXT")) {
    Next();
    p_.RequireKeyword("INDEX");
    options.HasTextIndex = true;
    p_.RequireChar('(');
    do {
      options.TextIndexFields.push_back(TakeNamedItem("column name"));
    } while (AcceptChar(','));
    p_.RequireChar(')');
    // Sets one bit per byte of the string; repeats are harmless, so " -" sets bits 32 and 45.
    auto character_set = [](std::string_view text) {
      std::bitset<256> set;
      for (char c : text) set.set(uint8_t(c));
      return set;
    };
    if (Accept("STOP")) {
      p_.RequireKeyword("WORDS");
      options.StopWords = ParseStringExpression();
    }
    if (Accept("SPACE")) {
      p_.RequireKeyword("CHARS");
      options.SpaceChars = character_set(ParseStringExpression());
    }
    if (Accept("INCLUDE")) {
      p_.RequireKeyword("CHARS");
      options.IncludeChars = character_set(ParseStringExpression());
    }
  }
  if (at_option("DESCRIPTION")) {
    Next();
    options.Description = TakeString("String");
  }
  if (at_option("INDEX", "PAGE")) {
    Next();
    Next();
    p_.RequireKeyword("SIZE");
    options.IndexPageSize = TakeInteger();
  }
  if (at_option("BLOB")) {
    Next();
    p_.RequireKeyword("BLOCK");
    p_.RequireKeyword("SIZE");
    options.BlobBlockSize = TakeInteger();
  }
  if (at_option("LOCALE")) {
    Next();
    options.LocaleId = ParseLocale();
  }
  if (at_option("ENCRYPTED")) {
    Next();
    p_.RequireKeyword("WITH");
    options.Password = TakeString("String");
  }
  // MAJOR and MINOR may come in either order; each is taken only while its field tests false, and
  // anything else after USER raises.
  while (at_option("USER")) {
    Next();
    if (!options.UserMajorVersion && Accept("MAJOR")) {
      p_.RequireKeyword("VERSION");
      options.UserMajorVersion = TakeInteger();
    } else if (!options.UserMinorVersion && Accept("MINOR")) {
      p_.RequireKeyword("VERSION");
      options.UserMinorVersion = TakeInteger();
    } else {
      p_.RaiseExpected("MAJOR or MINOR");
    }
  }
  if (at_option("LAST", "AUTOINC")) {
    Next();
    Next();
    // TakeInteger's default limit keeps the value within int32_t, so the cast cannot turn
    // negative.
    options.LastAutoInc = int32_t(TakeInteger());
  }
}

// An additive expression of string constants, evaluated now ('a' + #13 + 'b').
std::string TStatementParser::ParseStringExpression() {
  const uint32_t line = p_.TokenLine(), column = p_.TokenColumn();
  const size_t start = p_.TokenStart();
  // Flags 0: no parameters, sub-queries or aggregates are allowed in the expression.
  std::unique_ptr<TExpToken> tree = p_.ParseExpression(0);
  std::string text;
  // Left-deep chains of "+" are the usual shape; walk them without recursion.
  std::vector<const TExpToken*> stack{tree.get()};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    if (node->TokenKind == kTokenKindBinary && node->OperatorCode == kOpAdd) {
      // Right is pushed before Left so Left is popped first and parts join in written order: 'a' +
      // #13 + 'b' pops 'a', then #13, then 'b', giving "a\rb".
      stack.push_back(node->Right.get());
      stack.push_back(node->Left.get());
    } else if (node->IsConstant() && (node->DataType == kTypeString || node->IsNull) &&
               node->TokenText != "?") {
      text.append(node->StringValue());
    } else {
      // Any other node fails the whole expression, reported at its start with its full text.
      RaiseExpectedAt("String", TextFrom(start), line, column);
    }
  }
  return text;
}

// CREATE [UNIQUE] [NOCASE] INDEX [IF NOT EXISTS] name ON table "(" columns ")" [COMPRESS ...]
void TStatementParser::ParseCreateIndex(TDataQuery& query, bool unique, bool no_case) {
  ParseIfNotExists(query);
  TCreateIndex index;
  index.Unique = unique;
  index.NoCase = no_case;
  index.Line = p_.TokenLine();
  index.Column = p_.TokenColumn();
  index.Name = TakeName("index name");
  // The index name and position are also copied to the query's IndexName.
  query.IndexName = TNamedItem{index.Name, index.Line, index.Column};
  p_.RequireKeyword("ON");
  TNamedItem table{{}, p_.TokenLine(), p_.TokenColumn()};
  std::string database;
  ParseTableName(table.Name, database);
  query.Table = std::move(table);
  ParseIndexFields(index);
  ParseKeyCompression(index);
  query.CreateIndexes.push_back(std::move(index));
}

// Where REDEFINE's optional new name and type are left out.
bool TStatementParser::AtRedefineTypeEnd() const {
  // Column option words, table options, NOBACKUP, a comma, ";" or the end all mean no new name or
  // type was written.
  if (p_.AtEnd() || p_.IsChar(',') || p_.IsChar(';')) return true;
  if (p_.TokenType() != kTokenIdentifier) return false;
  for (std::string_view keyword : kColumnOptionKeywords) {
    if (Is(keyword)) return true;
  }
  return AtTableOption() || Is("NOBACKUP");
}

// A data type when the current word starts one; false (nothing read) when the word is no type.
bool TStatementParser::TryParseDataType(TSqlDataType& type) {
  if (p_.TokenType() != kTokenIdentifier) return false;
  const uint32_t line = p_.TokenLine(), column = p_.TokenColumn();
  try {
    p_.ParseDataType(type);
    return true;
  } catch (const EVARSEKEngineError& error) {
    // Refused at its first word: not a type name. A fault further on is a real error.
    if (uint32_t(error.Line()) == line && uint32_t(error.Column()) == column) return false;
    throw;
  }
}

// Reads actions separated by commas until a comma is followed by a table option, then the table
// options and NOBACKUP.
void TStatementParser::ParseAlterTable(TDataQuery& query) {
  ParseIfExists(query);
  TNamedItem table{{}, p_.TokenLine(), p_.TokenColumn()};
  std::string database;
  ParseTableName(table.Name, database);
  query.Table = std::move(table);
  while (true) {
    TAlterItem item;
    item.Line = p_.TokenLine();
    item.Column = p_.TokenColumn();
    if (Accept("ADD")) {
      if (AtPrimaryKey()) {
        item.Action = TAlterAction::AddPrimaryKey;
        ParsePrimaryKey(item.PrimaryKey);
      } else {
        item.Action = TAlterAction::AddColumn;
        Accept("COLUMN");
        // ADD accepts IF NOT EXISTS after the optional COLUMN; the column's options are read by
        // ParseColumnDefinition before AT.
        if (Accept("IF")) {
          p_.RequireKeyword("NOT");
          p_.RequireKeyword("EXISTS");
          item.IfNotExists = true;
        }
        ParseColumnDefinition(item.Field);
        if (Accept("AT")) item.Position = TakeInteger();
      }
    } else if (Accept("REDEFINE")) {
      if (AtPrimaryKey()) {
        item.Action = TAlterAction::RedefinePrimaryKey;
        ParsePrimaryKey(item.PrimaryKey);
      } else {
        item.Action = TAlterAction::RedefineColumn;
        Accept("COLUMN");
        if (Accept("IF")) {
          p_.RequireKeyword("EXISTS");
          item.IfExists = true;
        }
        TCreateField& field = item.Field;
        field.Line = p_.TokenLine();
        field.Column = p_.TokenColumn();
        field.Name = TakeName("column name");
        // "REDEFINE a b INTEGER": b fails as a type at its first word, becomes the new name, and
        // INTEGER is then read as the type; "REDEFINE a INTEGER" gives a type only.
        if (!AtRedefineTypeEnd()) {
          if (!TryParseDataType(field.Type)) {
            field.NewName = TakeNamedItem("column name");
            if (!AtRedefineTypeEnd()) p_.ParseDataType(field.Type);
          }
        }
        // A zero data type means none was read; only then are size and scale left alone and
        // HasType not set.
        if (field.Type.DataType != 0) ParseColumnType(field);
        // Here AT comes before the column options, while for ADD it comes after them.
        if (Accept("AT")) item.Position = TakeInteger();
        ParseColumnOptions(field);
      }
    } else if (Accept("DROP")) {
      // DROP CONSTRAINT name PRIMARY KEY and DROP PRIMARY KEY drop the key; any other word is a
      // column name.
      if (Is("CONSTRAINT") || (Is("PRIMARY") && NextIsKeyword("KEY"))) {
        item.Action = TAlterAction::DropPrimaryKey;
        item.PrimaryKey.Primary = true;
        if (Accept("CONSTRAINT")) item.PrimaryKey.Name = TakeName("constraint name");
        p_.RequireKeyword("PRIMARY");
        p_.RequireKeyword("KEY");
      } else {
        item.Action = TAlterAction::DropColumn;
        Accept("COLUMN");
        if (Accept("IF")) {
          p_.RequireKeyword("EXISTS");
          item.IfExists = true;
        }
        item.Field.Line = p_.TokenLine();
        item.Field.Column = p_.TokenColumn();
        item.Field.Name = TakeName("column name");
      }
    } else {
      p_.RaiseExpected("ADD, DROP, or REDEFINE");
    }
    query.AlterItems.push_back(std::move(item));
    if (!p_.IsChar(',')) break;
    // A "," before a table option ends the list of actions.
    const TLexerState saved = p_.SaveLexerState();
    Next();
    if (AtTableOption()) {
      p_.RestoreLexerState(saved);
      break;
    }
  }
  ParseTableOptions(query.TableOptions);
  // NOBACKUP comes last, after every table option.
  if (Accept("NOBACKUP")) query.NoBackup = true;
}

}  // namespace

// Parses one statement and replaces parameters with the "?" nodes found in it; when the parse
// raises, parameters is left unchanged.
std::unique_ptr<TDataQuery> ParseSqlStatement(TExpressionParser& parser, const TDataEngine& engine,
                                              std::string_view text, uint32_t line, uint32_t column,
                                              TStatementParameters& parameters) {
  TStatementParser statement(parser, engine);
  // The hooks point at this parse only while it runs.
  struct THookReset {
    TExpressionParser& parser;
    // The destructor clears both hooks on every exit, including a raised error, so the parser
    // keeps no pointers into this frame.
    ~THookReset() {
      parser.OnSubQuery = nullptr;
      parser.OnParameter = nullptr;
    }
  } reset{parser};
  // Positions, not nodes: a node reported here may be dropped again (the operand of CASE lives
  // on only in its copies).
  std::vector<std::pair<uint32_t, uint32_t>> positions;
  // Each sub-query the expression parser meets is parsed as a SELECT and attached to the current
  // query.
  parser.OnSubQuery = [&statement](TExpressionParser&) { return statement.ParseSubQuery(); };
  parser.OnParameter = [&positions](TExpToken& node) {
    positions.emplace_back(node.SourceLine, node.SourceColumn);
  };
  std::unique_ptr<TDataQuery> query = statement.Parse(text, line, column);

  TStatementParameters found;
  // One slot per reported parameter, in text order; Copies collects further nodes at the same
  // position.
  found.Nodes.assign(positions.size(), nullptr);
  found.Copies.resize(positions.size());
  ForEachExpression(*query, [&](TExpToken& root) {
    std::vector<TExpToken*> stack{&root};
    while (!stack.empty()) {
      TExpToken* node = stack.back();
      stack.pop_back();
      // A parameter is a NULL constant whose text is "?"; a written NULL does not match.
      if (node->IsNullConstant() && node->TokenText == "?") {
        // Parameters are reported in text order, so their positions are sorted.
        const std::pair<uint32_t, uint32_t> position(node->SourceLine, node->SourceColumn);
        const auto at = std::lower_bound(positions.begin(), positions.end(), position);
        // Every "?" left in the tree was reported while parsing, so its position should always be
        // found.
        VARSEK_ASSERT(at != positions.end() && *at == position);
        if (at != positions.end() && *at == position) {
          const size_t index = size_t(at - positions.begin());
          // The first node met at a position becomes the parameter and later ones, copies made
          // during the parse, go to Copies; which one is first follows the walk order.
          if (found.Nodes[index] == nullptr) {
            found.Nodes[index] = node;
          } else {
            found.Copies[index].push_back(node);
          }
        }
      }
      if (node->Left) stack.push_back(node->Left.get());
      if (node->Right) stack.push_back(node->Right.get());
      for (const auto& argument : node->Arguments) stack.push_back(argument.get());
    }
  });
  // Assigned only after the whole walk, so a raise during Parse leaves the caller's parameters
  // untouched.
  parameters = std::move(found);
  return query;
}

}  // namespace varsek
