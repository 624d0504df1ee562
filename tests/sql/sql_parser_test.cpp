// The statement parser through TQueryStatement::ParseStatement: statement kinds and the parsed
// model of each, every parse error with its text and position, and the edge cases of the
// dialect (aliases without AS, database-qualified names, ";" and what follows, TOP literals).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_query.h"
#include "engine/storage/field_types.h"
#include "engine/util/engine_error.h"

namespace varsek {
namespace {

// Copies what the caught engine error reports. Detail is the bare message text, while Message is
// the full text with the engine prefix and the "at line L, column C" suffix (see
// PositionsCountFromTheStartOfTheScript).
struct ParseFailure {
  uint16_t Code = 0;
  std::string Detail;
  int32_t Line = 0;
  int32_t Column = 0;
  std::string Message;
};

// One engine, one session on the "Memory" directory, and one statement shared by every Prepare and
// Failure call in a test. None of the tables the statements name are created, so these tests see
// only the parser's output.
class SqlParserTest : public ::testing::Test {
 protected:
  SqlParserTest() {
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
    directory_ = &session_->OpenDataDirectory("Memory", "", false);
    statement_ = std::make_unique<TQueryStatement>(*directory_);
  }

  // Only parses; the returned top query belongs to the statement. The tests read each returned
  // query before calling Prepare again, because the next parse replaces it (see
  // StatementsAreReusableAndFreedWithTheirDirectory).
  TDataQuery& Prepare(std::string_view text, uint32_t line = 1, uint32_t column = 1) {
    statement_->ParseStatement(text, line, column);
    return statement_->TopQuery();
  }

  // When no error is thrown, ADD_FAILURE marks the test failed and a default ParseFailure (code 0,
  // empty texts) is returned. The caller's expectations then fail visibly as well.
  ParseFailure Failure(std::string_view text, uint32_t line = 1, uint32_t column = 1) {
    try {
      statement_->ParseStatement(text, line, column);
    } catch (const EVARSEKEngineError& error) {
      return {error.ErrorCode(), error.DetailMessage(), error.Line(), error.Column(),
              error.Message()};
    }
    ADD_FAILURE() << "no error for: " << text;
    return {};
  }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TQueryStatement> statement_;
};

// --- kinds --------------------------------------------------------------------------------------

TEST_F(SqlParserTest, EveryStatementKindAndItsTargetTable) {
  struct Case {
    std::string_view Text;
    TStatementKind Kind;
    std::string_view Target;
  };
  // Target is empty for SELECT and for the transaction statements. A leading parenthesis, lower
  // case, surrounding blanks and a trailing ";" all still give Select.
  const Case cases[] = {
      {"SELECT * FROM customer", TStatementKind::Select, ""},
      {"(SELECT * FROM customer)", TStatementKind::Select, ""},
      {"INSERT INTO orders VALUES (1, 'a')", TStatementKind::Insert, "orders"},
      {"UPDATE orders SET total = 0", TStatementKind::Update, "orders"},
      {"DELETE FROM orders WHERE id = 3", TStatementKind::Delete, "orders"},
      {"CREATE TABLE t (a INTEGER)", TStatementKind::CreateTable, "t"},
      {"ALTER TABLE t DROP a", TStatementKind::AlterTable, "t"},
      {"EMPTY TABLE t", TStatementKind::EmptyTable, "t"},
      {"OPTIMIZE TABLE t", TStatementKind::OptimizeTable, "t"},
      {"EXPORT TABLE t TO 'out.csv'", TStatementKind::ExportTable, "t"},
      {"IMPORT TABLE t FROM 'in.csv'", TStatementKind::ImportTable, "t"},
      {"VERIFY TABLE t", TStatementKind::VerifyTable, "t"},
      {"REPAIR TABLE t", TStatementKind::RepairTable, "t"},
      {"UPGRADE TABLE t", TStatementKind::UpgradeTable, "t"},
      {"DROP TABLE t", TStatementKind::DropTable, "t"},
      {"RENAME TABLE t TO u", TStatementKind::RenameTable, "t"},
      {"CREATE INDEX ix ON t (a)", TStatementKind::CreateIndex, "t"},
      {"DROP INDEX t.ix", TStatementKind::DropIndex, "t"},
      {"START TRANSACTION", TStatementKind::StartTransaction, ""},
      {"ROLLBACK", TStatementKind::Rollback, ""},
      {"COMMIT", TStatementKind::Commit, ""},
      {"  select * from customer ;", TStatementKind::Select, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TDataQuery& query = Prepare(c.Text);
    EXPECT_TRUE(statement_->Prepared());
    // Kind() reports the kind as a byte, so the expected enum is cast before comparing.
    EXPECT_EQ(statement_->Kind(), uint8_t(c.Kind));
    EXPECT_EQ(query.Kind, c.Kind);
    EXPECT_EQ(statement_->TargetTableName(), c.Target);
  }
  // The kinds keep their numbers: they travel in the prepare reply.
  EXPECT_EQ(uint8_t(TStatementKind::Rollback), 19);
  EXPECT_EQ(uint8_t(TStatementKind::Commit), 20);
}

// The context name in a message is the statement's leading keywords in upper case, with the
// spacing between them as written. For example, "start   transaction" keeps its three spaces,
// while "CREATE\r\nTABLE" loses the line break and reads "CREATETABLE". A lone "DROP" has no
// complete context, so the message says only "in SQL statement".
TEST_F(SqlParserTest, ContextNameIsTheLeadingKeywordsAsWritten) {
  struct Case {
    std::string_view Text;
    std::string_view Detail;
  };
  const Case cases[] = {
      {"select * from t order", "Missing BY in SELECT SQL statement"},
      {"Create Unique NoCase Index ix on t (",
       "Missing column name in CREATE UNIQUE NOCASE INDEX SQL statement"},
      {"CREATE\r\nTABLE t", "Missing ( in CREATETABLE SQL statement"},
      {"start   transaction with", "Missing table name in START   TRANSACTION SQL statement"},
      {"DROP", "Missing TABLE or INDEX in SQL statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Failure(c.Text).Detail, c.Detail);
  }
}

// --- SELECT -------------------------------------------------------------------------------------

TEST_F(SqlParserTest, SelectListAliasesAndResultFieldFlags) {
  // Aliases come with AS or without it. The last item is a double-quoted identifier holding a
  // space.
  TDataQuery& query = Prepare(
      "SELECT DISTINCT c.name AS who, price * 2 doubled, SUM(qty) total, COUNT(*), "
      "MAX(price) + 1, \"odd name\" FROM customer c");
  EXPECT_TRUE(query.Distinct);
  EXPECT_FALSE(query.SelectAll);
  ASSERT_EQ(query.ResultFields.size(), 6u);
  const auto& f = query.ResultFields;
  EXPECT_EQ(f[0].TableQualifier, "c");
  EXPECT_EQ(f[0].ColumnName, "name");
  EXPECT_EQ(f[0].Alias, "who");
  EXPECT_EQ(f[0].SourceText, "c.name");
  // A bare column is not an expression; "price * 2" is, and it has no aggregates.
  EXPECT_FALSE(f[0].IsExpression);
  EXPECT_EQ(f[1].Alias, "doubled");
  EXPECT_EQ(f[1].SourceText, "price * 2");
  EXPECT_TRUE(f[1].IsExpression);
  EXPECT_FALSE(f[1].HasAggregates);
  EXPECT_TRUE(f[2].IsAggregate);
  EXPECT_EQ(f[2].AggregateKind, kAggregateSum);
  EXPECT_EQ(f[2].Alias, "total");
  EXPECT_TRUE(f[3].CountAll);
  EXPECT_EQ(f[3].AggregateKind, kAggregateCount);
  // An aggregate inside a larger expression ("MAX(price) + 1") marks the field HasAggregates but
  // not IsAggregate, and AggregateKind is checked only on the plain aggregates.
  EXPECT_FALSE(f[4].IsAggregate);
  EXPECT_TRUE(f[4].HasAggregates);
  // The quotes are stripped from the column name, and no alias follows it.
  EXPECT_EQ(f[5].ColumnName, "odd name");
  EXPECT_TRUE(f[5].Alias.empty());
  ASSERT_EQ(query.SourceTables.size(), 1u);
  EXPECT_EQ(query.SourceTables[0]->CorrelationName, "c");

  // SelectAll holds only for a lone unqualified "*": "t.*" or "*" beside another item does not set
  // it.
  EXPECT_TRUE(Prepare("SELECT * FROM t").SelectAll);
  EXPECT_FALSE(Prepare("SELECT t.* FROM t").SelectAll);
  EXPECT_FALSE(Prepare("SELECT *, a FROM t").SelectAll);
}

TEST_F(SqlParserTest, SourceTablesCorrelationNamesAndJoins) {
  // Nested parenthesised joins, a database-qualified name written with a backslash, a comma
  // between sources, and one "?" parameter.
  TDataQuery& query = Prepare(
      "SELECT * FROM ((orders o EXCLUSIVE INNER JOIN lines l ON o.id = l.order_id)\n"
      " LEFT OUTER JOIN Memory\\parts ON l.part = parts.id), customer AS c "
      "RIGHT JOIN region ON c.region = region.id WHERE o.total > ?");
  // Five sources, counted in textual order whatever the nesting.
  ASSERT_EQ(query.SourceTables.size(), 5u);
  const auto& t = query.SourceTables;
  EXPECT_EQ(t[0]->TableName, "orders");
  EXPECT_EQ(t[0]->CorrelationName, "o");
  EXPECT_TRUE(t[0]->CorrelationGiven);
  EXPECT_TRUE(t[0]->Exclusive);
  // The table name keeps its "Memory\" prefix while DatabaseName holds the prefix alone. Without a
  // given correlation name the bare table name stands in, with CorrelationGiven false.
  EXPECT_EQ(t[2]->TableName, "Memory\\parts");
  EXPECT_EQ(t[2]->DatabaseName, "Memory");
  EXPECT_EQ(t[2]->CorrelationName, "parts");
  EXPECT_FALSE(t[2]->CorrelationGiven);
  // Position of "Memory" on the second line: " LEFT OUTER JOIN " is 17 characters, so the name
  // starts at column 18.
  EXPECT_EQ(t[2]->Line, 2u);
  EXPECT_EQ(t[2]->Column, 18u);
  EXPECT_EQ(t[3]->CorrelationName, "c");
  for (size_t i = 0; i < t.size(); ++i) {
    // SequenceNumber is 1-based, and each source points back at its query.
    EXPECT_EQ(t[i]->SequenceNumber, i + 1);
    EXPECT_EQ(t[i]->Query, &query);
  }
  // The comma before "customer" adds no join, so five sources give three joins. Each join pairs
  // the table on its left (DrivingTable) with the one it brings in.
  ASSERT_EQ(query.Joins.size(), 3u);
  EXPECT_EQ(query.Joins[0].Kind, kJoinInner);
  EXPECT_EQ(query.Joins[0].DrivingTable, t[0].get());
  EXPECT_EQ(query.Joins[0].Table, t[1].get());
  EXPECT_EQ(query.Joins[1].Kind, kJoinLeftOuter);
  EXPECT_EQ(query.Joins[1].Table, t[2].get());
  EXPECT_EQ(query.Joins[2].Kind, kJoinRightOuter);
  EXPECT_EQ(query.Joins[2].DrivingTable, t[3].get());
  EXPECT_EQ(query.Joins[2].Table, t[4].get());
  ASSERT_TRUE(query.Joins[0].Condition);
  // The ON condition is kept as an expression tree whose root here is the "=".
  EXPECT_EQ(query.Joins[0].Condition->OperatorCode, kOpEqual);
  ASSERT_TRUE(query.Where);
  EXPECT_EQ(statement_->Parameters().size(), 1u);
}

TEST_F(SqlParserTest, ClauseKeywordsAreNeverCorrelationNames) {
  // A name after a table is its correlation name unless it is a word that can follow there.
  const std::string_view followers[] = {"WHERE a = 1",
                                        "ORDER BY a",
                                        "GROUP BY a",
                                        "HAVING COUNT(*) > 1",
                                        "TOP 5",
                                        "ENCRYPTED WITH 'x'",
                                        "NOJOINOPTIMIZE",
                                        "JOINOPTIMIZECOSTS",
                                        "UNION SELECT a FROM u",
                                        "INTERSECT SELECT a FROM u",
                                        "EXCEPT SELECT a FROM u",
                                        "EXCLUSIVE",
                                        "JOIN u ON t.a = u.a",
                                        "INNER JOIN u ON t.a = u.a",
                                        "LEFT JOIN u ON t.a = u.a",
                                        "RIGHT JOIN u ON t.a = u.a",
                                        "LOCALE 'ANSI Standard'"};
  // Each follower is tried right after "FROM t ", and none of them may be taken as the correlation
  // name, which therefore stays "t".
  for (std::string_view follower : followers) {
    std::string text = "SELECT a FROM t " + std::string(follower);
    SCOPED_TRACE(text);
    TDataQuery& query = Prepare(text);
    EXPECT_EQ(query.SourceTables[0]->CorrelationName, "t");
    EXPECT_FALSE(query.SourceTables[0]->CorrelationGiven);
  }
  EXPECT_EQ(Prepare("SELECT a FROM t1 x WHERE x.a = 1").SourceTables[0]->CorrelationName, "x");
  // COMMIT follows a table only in data-changing statements; elsewhere it is a plain name.
  EXPECT_EQ(Prepare("SELECT a FROM t commit").SourceTables[0]->CorrelationName, "commit");
  // In INSERT ... SELECT, "COMMIT FLUSH" ends the inner SELECT's source list and sets CommitFlush
  // on the INSERT query itself.
  TDataQuery& insert = Prepare("INSERT INTO t SELECT a FROM u COMMIT FLUSH");
  EXPECT_EQ(insert.InsertQuery->SourceTables[0]->CorrelationName, "u");
  EXPECT_TRUE(insert.CommitFlush);
}

TEST_F(SqlParserTest, WhereGroupByHavingOrderByAndTrailingOptions) {
  // Every trailing option at once, in one accepted order; TOP 1 TOP 2 and NOJOINOPTIMIZE TOP 2 in
  // the error table show that the order and single use are enforced.
  TDataQuery& query = Prepare(
      "SELECT region, SUM(total) FROM orders WHERE total BETWEEN 1 AND 9 "
      "GROUP BY region, o.kind, 2 HAVING SUM(total) > 100 "
      "ORDER BY 2 DESC, region ASCENDING, o.kind DESCENDING NOCASE "
      "TOP 10 LOCALE CODE 0 ENCRYPTED WITH 'secret' NOJOINOPTIMIZE JOINOPTIMIZECOSTS");
  ASSERT_TRUE(query.Where);
  EXPECT_EQ(query.Where->OperatorCode, kOpBetween);
  ASSERT_EQ(query.GroupBy.size(), 3u);
  EXPECT_EQ(query.GroupBy[0].ColumnName, "region");
  EXPECT_EQ(query.GroupBy[1].TableQualifier, "o");
  EXPECT_EQ(query.GroupBy[1].ColumnName, "kind");
  // A number in GROUP BY refers to a select-list position: ColumnName stays empty and ColumnNumber
  // is 2.
  EXPECT_TRUE(query.GroupBy[2].ColumnName.empty());
  EXPECT_EQ(query.GroupBy[2].ColumnNumber, 2u);
  ASSERT_TRUE(query.Having);
  ASSERT_EQ(query.OrderBy.size(), 3u);
  EXPECT_EQ(query.OrderBy[0].ColumnNumber, 2u);
  EXPECT_TRUE(query.OrderBy[0].Descending);
  // ASCENDING and DESCENDING are accepted long forms. A NOCASE after the last ORDER BY item sets
  // OrderByNoCase for the whole ordering, and an explicit ORDER BY leaves ImplicitOrderBy false.
  EXPECT_FALSE(query.OrderBy[1].Descending);
  EXPECT_TRUE(query.OrderBy[2].Descending);
  EXPECT_TRUE(query.OrderByNoCase);
  EXPECT_FALSE(query.ImplicitOrderBy);
  EXPECT_EQ(query.Top, 10u);
  EXPECT_EQ(query.LocaleId, 0u);
  EXPECT_EQ(query.Password, "secret");
  EXPECT_TRUE(query.NoJoinOptimize);
  EXPECT_TRUE(query.JoinOptimizeCosts);

  TDataQuery& plain = Prepare("SELECT a FROM t");
  // Top, LocaleId and Password test false when their clause is absent.
  EXPECT_FALSE(plain.Top);
  EXPECT_FALSE(plain.LocaleId);
  EXPECT_FALSE(plain.Password);
  // LOCALE 'ANSI Standard' yields the same locale id as LOCALE CODE 0.
  EXPECT_EQ(Prepare("SELECT a FROM t LOCALE 'ANSI Standard'").LocaleId, 0u);
  EXPECT_EQ(Prepare("SELECT a FROM t ENCRYPTED WITH ''").Password, "");
}

TEST_F(SqlParserTest, SelectIdentityAndInto) {
  // A trailing ";" is accepted. The @@IDENTITY flag is seen both on the query and through the
  // statement.
  TDataQuery& identity = Prepare("SELECT @@IDENTITY;");
  EXPECT_TRUE(identity.SelectsLastIdentity);
  EXPECT_TRUE(statement_->SelectsLastIdentity());
  // @@IDENTITY must be the whole statement, so FROM after it is reported as the end-of-statement
  // error.
  EXPECT_EQ(Failure("SELECT @@IDENTITY FROM t").Detail,
            "Expected end of statement but instead found FROM in SELECT SQL statement");

  TDataQuery& into = Prepare("SELECT a INTO Memory\\copy FROM t");
  // The INTO target keeps its database prefix in Name.
  ASSERT_TRUE(into.IntoTable);
  EXPECT_EQ(into.IntoTable->Name, "Memory\\copy");
}

TEST_F(SqlParserTest, SetOperationsMakeChildQueriesInOrder) {
  // Eight SELECTs joined by seven set operators. The first SELECT is the top query itself, and
  // each later one becomes one SetParts entry in order. UNION DISTINCT maps to plain Union.
  TDataQuery& query = Prepare(
      "SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v INTERSECT SELECT d FROM w "
      "INTERSECT ALL SELECT e FROM x EXCEPT SELECT f FROM y EXCEPT ALL SELECT g FROM z "
      "UNION DISTINCT SELECT h FROM q WHERE h > 1 ORDER BY 1 TOP 3");
  const TSetOperation expected[] = {TSetOperation::Union,     TSetOperation::UnionAll,
                                    TSetOperation::Intersect, TSetOperation::IntersectAll,
                                    TSetOperation::Except,    TSetOperation::ExceptAll,
                                    TSetOperation::Union};
  ASSERT_EQ(query.SetParts.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(query.SetParts[i]->SetOperation, expected[i]);
    EXPECT_EQ(query.SetParts[i]->Parent, &query);
    EXPECT_EQ(query.SetParts[i]->Kind, TStatementKind::Select);
  }
  // A part's Text is its own SELECT without the operator before it. For the last part, the ORDER
  // BY and TOP that follow are cut off too.
  EXPECT_EQ(query.SetParts[0]->Text, "SELECT b FROM u");
  EXPECT_EQ(query.SetParts[6]->Text, "SELECT h FROM q WHERE h > 1");
  // ORDER BY and TOP after the last part belong to the whole result.
  EXPECT_EQ(query.OrderBy.size(), 1u);
  EXPECT_TRUE(query.SetParts[6]->OrderBy.empty());
  EXPECT_EQ(query.Top, 3u);
  EXPECT_EQ(SetOperationName(TSetOperation::ExceptAll), "EXCEPT ALL");

  // A parenthesised first SELECT still counts as the top query, so one UNION gives one part. The
  // ORDER BY after the closing parenthesis belongs to the whole result.
  TDataQuery& parenthesised = Prepare("(SELECT a FROM t) UNION (SELECT b FROM u) ORDER BY 1");
  EXPECT_EQ(parenthesised.SetParts.size(), 1u);
  EXPECT_EQ(parenthesised.OrderBy.size(), 1u);
}

TEST_F(SqlParserTest, InSubQueriesAreChildrenWithAnImplicitOrder) {
  // Two IN sub-queries at the top level, the first with a nested NOT IN of its own, and the second
  // with an explicit ORDER BY.
  TDataQuery& query = Prepare(
      "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b NOT IN (SELECT c FROM v)) "
      "AND a IN (SELECT d FROM w ORDER BY d DESC)");
  // SubQueries holds only direct children; the NOT IN sub-query hangs under the first child, not
  // under the top query.
  ASSERT_EQ(query.SubQueries.size(), 2u);
  TDataQuery& first = *query.SubQueries[0];
  EXPECT_TRUE(first.IsSubQuery);
  EXPECT_EQ(first.Parent, &query);
  EXPECT_EQ(first.Text, "SELECT b FROM u WHERE b NOT IN (SELECT c FROM v)");
  ASSERT_EQ(first.SubQueries.size(), 1u);
  EXPECT_EQ(first.SubQueries[0]->Parent, &first);
  // A sub-query without ORDER BY gets an implicit single ascending order on column 1. The explicit
  // "ORDER BY d DESC" of the second leaves the flag false.
  EXPECT_TRUE(first.ImplicitOrderBy);
  ASSERT_EQ(first.OrderBy.size(), 1u);
  EXPECT_EQ(first.OrderBy[0].ColumnNumber, 1u);
  const TDataQuery& second = *query.SubQueries[1];
  EXPECT_FALSE(second.ImplicitOrderBy);
  ASSERT_EQ(second.OrderBy.size(), 1u);
  EXPECT_TRUE(second.OrderBy[0].Descending);
  // The tree's sub-query node points at the child.
  const TExpToken& in = *query.Where->Left;
  EXPECT_EQ(in.OperatorCode, kOpInSubQuery);
  ASSERT_EQ(in.Arguments.size(), 2u);
  EXPECT_EQ(in.Arguments[1]->SubQuery, &first);
  // CanModify is false here because live results were never requested (see
  // LiveResultShapeAfterPrepare).
  EXPECT_FALSE(statement_->CanModify());
}

TEST_F(SqlParserTest, ParametersAreCollectedInOrderAndDroppedWithAFailedPrepare) {
  // Four "?" in text order, including the one inside the sub-query.
  Prepare("UPDATE t SET a = ?, b = ? + 1 WHERE c = ? AND d IN (SELECT e FROM u WHERE f = ?)");
  const auto& parameters = statement_->Parameters();
  ASSERT_EQ(parameters.size(), 4u);
  // The columns are 1-based positions in the text. "UPDATE t SET a = " is 17 characters, so the
  // first "?" is at 18.
  const uint32_t columns[] = {18, 25, 41, 79};
  for (size_t i = 0; i < parameters.size(); ++i) {
    EXPECT_EQ(parameters[i]->TokenText, "?");
    EXPECT_EQ(parameters[i]->SourceColumn, columns[i]);
  }
  // A prepare that fails after collecting two parameters leaves nothing behind: Prepared() is
  // false, the parameter list is empty, and the top query's kind is None.
  Failure("SELECT a FROM t WHERE a = ? AND b = ? ORDER");
  EXPECT_FALSE(statement_->Prepared());
  EXPECT_TRUE(statement_->Parameters().empty());
  EXPECT_EQ(statement_->TopQuery().Kind, TStatementKind::None);
  // The result list, HAVING and TOP take no parameters.
  EXPECT_EQ(Failure("SELECT ? FROM t").Detail,
            "Invalid expression ? found in SELECT SQL statement");
}

TEST_F(SqlParserTest, AParameterInACaseOperandKeepsALiveNodeAndItsCopies) {
  // CASE with an operand keeps only copies of the operand, one per WHEN: the list must hold a
  // node that is still in the tree, and the copies must get the bound value too.
  Prepare("SELECT a FROM t WHERE CASE ? WHEN 1 THEN b WHEN 2 THEN c ELSE ? END = ?");
  // The operand "?" stands first at column 28, because "SELECT a FROM t WHERE CASE " is 27
  // characters. Then come the ELSE "?" and the compared "?".
  const auto& parameters = statement_->Parameters();
  ASSERT_EQ(parameters.size(), 3u);
  const uint32_t columns[] = {28, 63, 71};
  for (size_t i = 0; i < parameters.size(); ++i) {
    EXPECT_EQ(parameters[i]->TokenText, "?");
    EXPECT_EQ(parameters[i]->SourceColumn, columns[i]);
  }
  // The two WHEN branches need two operand nodes: one is in the parameter list and the other is
  // its single copy. The ELSE parameter at index 1 has no copies.
  ASSERT_EQ(statement_->ParameterCopies(0).size(), 1u);
  EXPECT_TRUE(statement_->ParameterCopies(1).empty());
  // The value is set on the listed node and only then spread by CopyParameterValues. The copy is a
  // separate node that carries type Integer, is not NULL, and holds 2.
  parameters[0]->SetIntegerValue(2);
  statement_->CopyParameterValues();
  const TExpToken& copy = *statement_->ParameterCopies(0)[0];
  EXPECT_NE(&copy, parameters[0]);
  EXPECT_EQ(copy.DataType, kTypeInteger);
  EXPECT_FALSE(copy.IsNull);
  EXPECT_EQ(copy.IntegerValue(), 2);
}

// With live results requested, only a single-table SELECT with no DISTINCT, join, aggregate, GROUP
// BY, TOP, INTO or set operation stays modifiable. WHERE and ORDER BY do not prevent it.
TEST_F(SqlParserTest, LiveResultShapeAfterPrepare) {
  struct Case {
    std::string_view Text;
    bool CanModify;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE a = 1 ORDER BY a", true},
      {"SELECT DISTINCT a FROM t", false},
      {"SELECT a FROM t, u", false},
      {"SELECT a FROM t JOIN u ON t.a = u.a", false},
      {"SELECT COUNT(*) FROM t", false},
      {"SELECT a FROM t GROUP BY a", false},
      {"SELECT a FROM t TOP 1", false},
      {"SELECT a INTO x FROM t", false},
      {"SELECT a FROM t UNION SELECT a FROM u", false},
  };
  // The live request is set before each Prepare. Once it is switched off, even "SELECT * FROM t"
  // is not modifiable.
  statement_->SetRequestLive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    Prepare(c.Text);
    EXPECT_EQ(statement_->CanModify(), c.CanModify);
  }
  statement_->SetRequestLive(false);
  Prepare("SELECT * FROM t");
  EXPECT_FALSE(statement_->CanModify());
}

// --- INSERT, UPDATE, DELETE ---------------------------------------------------------------------

TEST_F(SqlParserTest, InsertUpdateDeleteModel) {
  // INSERT with a correlation name, EXCLUSIVE, a column list with a qualified column, expression
  // values, and a commit interval.
  TDataQuery& insert =
      Prepare("INSERT INTO orders o EXCLUSIVE (id, o.total) VALUES (?, 2 * 3) COMMIT INTERVAL 50");
  ASSERT_EQ(insert.SourceTables.size(), 1u);
  EXPECT_EQ(insert.SourceTables[0]->CorrelationName, "o");
  EXPECT_TRUE(insert.SourceTables[0]->Exclusive);
  // UpdateFields are the target columns and UpdateValues the values, matched by position. A value
  // keeps its source text, e.g. "2 * 3".
  ASSERT_EQ(insert.UpdateFields.size(), 2u);
  EXPECT_EQ(insert.UpdateFields[1].TableQualifier, "o");
  EXPECT_EQ(insert.UpdateFields[1].ColumnName, "total");
  ASSERT_EQ(insert.UpdateValues.size(), 2u);
  EXPECT_EQ(insert.UpdateValues[1].SourceText, "2 * 3");
  EXPECT_EQ(insert.CommitInterval, 50u);
  EXPECT_FALSE(insert.CommitFlush);

  // Without a column list there is one target entry flagged AllColumns and named "*".
  TDataQuery& all = Prepare("INSERT INTO t VALUES (1)");
  ASSERT_EQ(all.UpdateFields.size(), 1u);
  EXPECT_TRUE(all.UpdateFields[0].AllColumns);
  EXPECT_EQ(all.UpdateFields[0].ColumnName, "*");

  // The SELECT of INSERT ... SELECT becomes a child query with the INSERT as its parent, and its
  // Text excludes the column list.
  TDataQuery& from_select = Prepare("INSERT INTO t (a) SELECT b FROM u WHERE b > 1");
  ASSERT_TRUE(from_select.InsertQuery);
  EXPECT_EQ(from_select.InsertQuery->Parent, &from_select);
  EXPECT_EQ(from_select.InsertQuery->Kind, TStatementKind::Select);
  EXPECT_EQ(from_select.InsertQuery->Text, "SELECT b FROM u WHERE b > 1");

  // UPDATE ... FROM repeats the target table with the same correlation name. The error table shows
  // that another table or another correlation name there is rejected.
  TDataQuery& update = Prepare(
      "UPDATE orders o SET total = o.total + l.amount FROM orders o EXCLUSIVE "
      "JOIN lines l ON o.id = l.order_id WHERE l.amount > 0 COMMIT INTERVAL 10 FLUSH "
      "NOJOINOPTIMIZE JOINOPTIMIZECOSTS");
  ASSERT_EQ(update.SourceTables.size(), 2u);
  EXPECT_TRUE(update.SourceTables[0]->Exclusive);
  ASSERT_EQ(update.Joins.size(), 1u);
  // The repeated target is the first source and drives the join with "lines".
  EXPECT_EQ(update.Joins[0].DrivingTable, update.SourceTables[0].get());
  EXPECT_EQ(update.UpdateValues[0].SourceText, "o.total + l.amount");
  EXPECT_EQ(update.CommitInterval, 10u);
  EXPECT_TRUE(update.CommitFlush);
  EXPECT_TRUE(update.NoJoinOptimize);
  EXPECT_TRUE(update.JoinOptimizeCosts);

  // DELETE over two sources: the target table is the first one listed. A bare FLUSH sets
  // CommitFlush and leaves CommitInterval unset.
  TDataQuery& del = Prepare("DELETE FROM lines l, orders WHERE l.id = orders.id COMMIT FLUSH");
  EXPECT_EQ(del.SourceTables.size(), 2u);
  EXPECT_EQ(del.SourceTables[0]->CorrelationName, "l");
  EXPECT_EQ(statement_->TargetTableName(), "lines");
  EXPECT_TRUE(del.CommitFlush);
  EXPECT_FALSE(del.CommitInterval);
}

// --- CREATE TABLE, CREATE INDEX, ALTER TABLE ----------------------------------------------------

TEST_F(SqlParserTest, CreateTableColumnsPrimaryKeyAndOptions) {
  TDataQuery& query = Prepare(
      "CREATE TABLE IF NOT EXISTS Memory\\items (\n"
      "  id INTEGER NOT NULL PRIMARY KEY,\n"
      "  name VARCHAR(40) DESCRIPTION 'The name' NULLABLE UNIQUE DEFAULT 'none' CHARCASE UPPER,\n"
      "  price DECIMAL(12, 2) DEFAULT -5 MIN 0 MAXIMUM +1.5e3,\n"
      "  stamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
      "  notes MEMO COMPRESS 6,\n"
      "  Last INTEGER,\n"
      "  CONSTRAINT pk UNIQUE NOCASE PRIMARY KEY (name ASC, id DESC) COMPRESS FULL,\n"
      "  TEXT INDEX (name, notes) STOP WORDS 'a an' + ' the' SPACE CHARS ' -' + #9 "
      "INCLUDE CHARS '_'\n"
      "  DESCRIPTION 'Items' INDEX PAGE SIZE 8192 BLOB BLOCK SIZE 1024 LOCALE CODE 0\n"
      "  ENCRYPTED WITH 'pw' USER MAJOR VERSION 3 USER MINOR VERSION 7 LAST AUTOINC 100)");
  EXPECT_TRUE(query.IfNotExists);
  EXPECT_EQ(query.Table.Name, "Memory\\items");
  // Only the six column definitions count as fields; the CONSTRAINT, the TEXT INDEX and the
  // options do not.
  ASSERT_EQ(query.CreateFields.size(), 6u);
  const auto& f = query.CreateFields;
  EXPECT_EQ(f[0].Name, "id");
  EXPECT_EQ(f[0].Type.DataType, kTypeInteger);
  // NOT NULL makes a field Required. NULLABLE, or neither, leaves it not required.
  EXPECT_EQ(f[0].Required, true);
  EXPECT_TRUE(f[0].PrimaryKey);
  EXPECT_EQ(f[0].Line, 2u);
  EXPECT_EQ(f[0].Column, 3u);
  EXPECT_EQ(f[1].Type.DataType, kTypeString);
  EXPECT_EQ(f[1].Size, 40u);
  EXPECT_EQ(f[1].Description, "The name");
  EXPECT_EQ(f[1].Required, false);
  EXPECT_TRUE(f[1].Unique);
  ASSERT_TRUE(f[1].DefaultValue);
  // A quoted default keeps its text without the quotes and is flagged Quoted. Numeric limits keep
  // their text as written, sign and exponent included ("-5", "+1.5e3"), under both the MIN and the
  // MAXIMUM spelling.
  EXPECT_EQ(f[1].DefaultValue->Text, "none");
  EXPECT_TRUE(f[1].DefaultValue->Quoted);
  EXPECT_EQ(f[1].CharCase, TCharCase::Upper);
  EXPECT_EQ(f[2].Size, 12u);
  EXPECT_EQ(f[2].Scale, 2u);
  EXPECT_EQ(f[2].DefaultValue->Text, "-5");
  EXPECT_FALSE(f[2].DefaultValue->Quoted);
  EXPECT_EQ(f[2].MinValue->Text, "0");
  EXPECT_EQ(f[2].MaxValue->Text, "+1.5e3");
  EXPECT_FALSE(f[2].Required);
  // CURRENT_TIMESTAMP is kept as default text too.
  EXPECT_EQ(f[3].DefaultValue->Text, "CURRENT_TIMESTAMP");
  EXPECT_EQ(f[4].Compression, 6u);
  // "Last" is taken as a column name even though "LAST AUTOINC" is a table option.
  EXPECT_EQ(f[5].Name, "Last");

  // The column-level PRIMARY KEY on "id" only flags that field. The one index entry comes from the
  // CONSTRAINT clause, with its key fields ascending then descending.
  ASSERT_EQ(query.CreateIndexes.size(), 1u);
  const TCreateIndex& key = query.CreateIndexes[0];
  EXPECT_TRUE(key.Primary);
  EXPECT_EQ(key.Name, "pk");
  EXPECT_TRUE(key.Unique);
  EXPECT_TRUE(key.NoCase);
  ASSERT_EQ(key.Fields.size(), 2u);
  EXPECT_FALSE(key.Fields[0].Descending);
  EXPECT_TRUE(key.Fields[1].Descending);
  EXPECT_EQ(key.Compression, kKeyCompressionFull);

  const TTableOptions& o = query.TableOptions;
  EXPECT_TRUE(o.HasTextIndex);
  ASSERT_EQ(o.TextIndexFields.size(), 2u);
  // String pieces joined by "+" are concatenated: 'a an' + ' the' gives "a an the".
  EXPECT_EQ(o.StopWords, "a an the");
  ASSERT_TRUE(o.SpaceChars);
  // ' -' + #9 gives space, hyphen and the character with code 9 (tab), three characters in all.
  EXPECT_EQ(o.SpaceChars->count(), 3u);
  EXPECT_TRUE(o.SpaceChars->test('\t'));
  EXPECT_TRUE(o.IncludeChars->test('_'));
  EXPECT_EQ(o.Description, "Items");
  EXPECT_EQ(o.IndexPageSize, 8192u);
  EXPECT_EQ(o.BlobBlockSize, 1024u);
  EXPECT_EQ(o.LocaleId, 0u);
  EXPECT_EQ(o.Password, "pw");
  EXPECT_EQ(o.UserMajorVersion, 3u);
  EXPECT_EQ(o.UserMinorVersion, 7u);
  EXPECT_EQ(o.LastAutoInc, 100);

  // Without options, IfNotExists is false, there are no indexes, IndexPageSize is unset, and a
  // column without NOT NULL is not Required.
  TDataQuery& bare = Prepare("CREATE TABLE t (a CHAR(1))");
  EXPECT_FALSE(bare.IfNotExists);
  EXPECT_TRUE(bare.CreateIndexes.empty());
  EXPECT_FALSE(bare.TableOptions.IndexPageSize);
  EXPECT_FALSE(bare.CreateFields[0].Required);
}

TEST_F(SqlParserTest, ColumnsMayBeNamedLikeTableOptions) {
  // The words that start a primary key or a table option count as such only together with the
  // word after them.
  TDataQuery& query = Prepare(
      "CREATE TABLE t (Description CHAR(20), User CHAR(8), Text MEMO, Unique BOOLEAN, "
      "Locale CHAR(5), Index INTEGER, Last DATE, Blob BLOB, Encrypted BOOLEAN, NoCase BOOLEAN, "
      "UNIQUE PRIMARY KEY (Index), DESCRIPTION 'named' LOCALE 'ANSI Standard')");
  // All ten columns named like option or key words are read as columns.
  const std::string_view names[] = {"Description", "User", "Text", "Unique",    "Locale",
                                    "Index",       "Last", "Blob", "Encrypted", "NoCase"};
  ASSERT_EQ(query.CreateFields.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(query.CreateFields[i].Name, names[i]);
  // "UNIQUE PRIMARY KEY (Index)" is a key because PRIMARY follows UNIQUE; "Unique BOOLEAN" was a
  // column. The trailing LOCALE 'ANSI Standard' gives locale 0.
  ASSERT_EQ(query.CreateIndexes.size(), 1u);
  EXPECT_TRUE(query.CreateIndexes[0].Unique);
  EXPECT_EQ(query.TableOptions.Description, "named");
  EXPECT_EQ(query.TableOptions.LocaleId, 0u);
  // An empty column list fails at the ")".
  EXPECT_EQ(Failure("CREATE TABLE t ()").Detail,
            "Expected column name but instead found ) in CREATE TABLE SQL statement");
}

TEST_F(SqlParserTest, CreateIndexForms) {
  struct Case {
    std::string_view Text;
    bool Unique;
    bool NoCase;
  };
  // UNIQUE and NOCASE are optional and independent, but UNIQUE must come first: the reverse order
  // fails at UNIQUE.
  const Case cases[] = {
      {"CREATE INDEX ix ON t (a)", false, false},
      {"CREATE UNIQUE INDEX ix ON t (a)", true, false},
      {"CREATE NOCASE INDEX ix ON t (a)", false, true},
      {"CREATE UNIQUE NOCASE INDEX ix ON t (a)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TDataQuery& query = Prepare(c.Text);
    ASSERT_EQ(query.CreateIndexes.size(), 1u);
    EXPECT_EQ(query.CreateIndexes[0].Unique, c.Unique);
    EXPECT_EQ(query.CreateIndexes[0].NoCase, c.NoCase);
    EXPECT_FALSE(query.CreateIndexes[0].Primary);
  }
  TDataQuery& query =
      Prepare("CREATE INDEX IF NOT EXISTS byName ON Memory\\t (last DESC, first) COMPRESS DUPBYTE");
  EXPECT_TRUE(query.IfNotExists);
  // The index name is kept both on the query and on its single index entry, and the table keeps
  // its "Memory\" prefix.
  EXPECT_EQ(query.IndexName->Name, "byName");
  EXPECT_EQ(query.CreateIndexes[0].Name, "byName");
  EXPECT_EQ(query.Table.Name, "Memory\\t");
  EXPECT_TRUE(query.CreateIndexes[0].Fields[0].Descending);
  EXPECT_EQ(query.CreateIndexes[0].Compression, kKeyCompressionDuplicateBytes);
  // After UNIQUE only INDEX (or NOCASE) may follow, so the index name "ix" is reported where INDEX
  // was expected.
  EXPECT_EQ(Failure("CREATE UNIQUE ix ON t (a)").Detail,
            "Expected INDEX but instead found ix in SQL statement");
  EXPECT_EQ(Failure("CREATE NOCASE UNIQUE INDEX ix ON t (a)").Detail,
            "Expected INDEX but instead found UNIQUE in SQL statement");
}

TEST_F(SqlParserTest, AlterTableActions) {
  // Twelve comma-separated actions followed by table-level options. IF EXISTS and IF NOT EXISTS
  // apply both to the table and to single columns.
  TDataQuery& query = Prepare(
      "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c1 INTEGER NOT NULL AT 2, "
      "ADD c2 CHAR(5), REDEFINE c3 DESCRIPTION 'only the description', "
      "REDEFINE COLUMN IF EXISTS c4 c4new VARCHAR(9) AT 1 NULLABLE, REDEFINE c5 FLOAT, "
      "REDEFINE c6 c6new, DROP COLUMN IF EXISTS c7, DROP c8, "
      "ADD CONSTRAINT pk PRIMARY KEY (c1), REDEFINE PRIMARY KEY (c2) COMPRESS NONE, "
      "DROP PRIMARY KEY, DROP CONSTRAINT pk PRIMARY KEY, "
      "DESCRIPTION 'altered' NOBACKUP");
  EXPECT_TRUE(query.IfExists);
  ASSERT_EQ(query.AlterItems.size(), 12u);
  const auto& a = query.AlterItems;
  EXPECT_EQ(a[0].Action, TAlterAction::AddColumn);
  EXPECT_TRUE(a[0].IfNotExists);
  EXPECT_EQ(a[0].Field.Name, "c1");
  EXPECT_EQ(a[0].Field.Required, true);
  // AT gives a 1-based column position; Position is unset when AT is absent.
  EXPECT_EQ(a[0].Position, 2u);
  EXPECT_EQ(a[1].Field.Size, 5u);
  EXPECT_FALSE(a[1].Position);

  EXPECT_EQ(a[2].Action, TAlterAction::RedefineColumn);
  EXPECT_EQ(a[2].Field.Name, "c3");
  // A REDEFINE that names one column and then only a description sets no new name, leaves DataType
  // at 0 and is not Required.
  EXPECT_FALSE(a[2].Field.NewName);
  EXPECT_EQ(a[2].Field.Type.DataType, 0);
  EXPECT_EQ(a[2].Field.Description, "only the description");
  EXPECT_FALSE(a[2].Field.Required);

  // In "REDEFINE COLUMN IF EXISTS c4 c4new VARCHAR(9)" the second name is the new name and the
  // type follows it. The error case "REDEFINE a b c" shows a third word must be a type.
  EXPECT_TRUE(a[3].IfExists);
  ASSERT_TRUE(a[3].Field.NewName);
  EXPECT_EQ(a[3].Field.NewName->Name, "c4new");
  EXPECT_EQ(a[3].Field.Type.DataType, kTypeString);
  EXPECT_EQ(a[3].Field.Size, 9u);
  EXPECT_EQ(a[3].Position, 1u);
  EXPECT_EQ(a[3].Field.Required, false);

  EXPECT_FALSE(a[4].Field.NewName);
  EXPECT_EQ(a[4].Field.Type.DataType, kTypeFloat);
  // A new name without a type leaves DataType at 0.
  EXPECT_EQ(a[5].Field.NewName->Name, "c6new");
  EXPECT_EQ(a[5].Field.Type.DataType, 0);

  EXPECT_EQ(a[6].Action, TAlterAction::DropColumn);
  EXPECT_TRUE(a[6].IfExists);
  EXPECT_EQ(a[7].Field.Name, "c8");
  EXPECT_EQ(a[8].Action, TAlterAction::AddPrimaryKey);
  EXPECT_EQ(a[8].PrimaryKey.Name, "pk");
  EXPECT_EQ(a[9].Action, TAlterAction::RedefinePrimaryKey);
  EXPECT_EQ(a[9].PrimaryKey.Compression, kKeyCompressionNone);
  // "DROP PRIMARY KEY" and "DROP CONSTRAINT pk PRIMARY KEY" give the same action; only the latter
  // names the key.
  EXPECT_EQ(a[10].Action, TAlterAction::DropPrimaryKey);
  EXPECT_EQ(a[11].Action, TAlterAction::DropPrimaryKey);
  EXPECT_EQ(a[11].PrimaryKey.Name, "pk");
  EXPECT_EQ(query.TableOptions.Description, "altered");
  EXPECT_TRUE(query.NoBackup);
}

// --- the other statements -----------------------------------------------------------------------

TEST_F(SqlParserTest, MaintenanceTransferAndTransactionStatements) {
  // OPTIMIZE with ON names an index; without ON, IndexName is unset.
  TDataQuery& optimize = Prepare("OPTIMIZE TABLE IF EXISTS t ON byName NOBACKUP");
  EXPECT_TRUE(optimize.IfExists);
  EXPECT_EQ(optimize.IndexName->Name, "byName");
  EXPECT_TRUE(optimize.NoBackup);
  EXPECT_FALSE(Prepare("OPTIMIZE TABLE t").IndexName);

  EXPECT_TRUE(Prepare("REPAIR TABLE t FORCEINDEXREBUILD").ForceIndexRebuild);
  // RENAME keeps the new name apart from the target table name.
  TDataQuery& rename = Prepare("RENAME TABLE IF EXISTS t TO u");
  EXPECT_TRUE(rename.IfExists);
  EXPECT_EQ(rename.NewTableName.Name, "u");
  EXPECT_TRUE(Prepare("DROP TABLE IF EXISTS t").IfExists);
  EXPECT_TRUE(Prepare("EMPTY TABLE IF EXISTS t").IfExists);
  EXPECT_TRUE(Prepare("VERIFY TABLE IF EXISTS t").IfExists);
  EXPECT_TRUE(Prepare("UPGRADE TABLE IF EXISTS t").IfExists);

  // "t.byName" splits into table and index, and the table keeps its database prefix.
  TDataQuery& drop_index = Prepare("DROP INDEX IF EXISTS Memory\\t.byName");
  EXPECT_EQ(drop_index.Table.Name, "Memory\\t");
  EXPECT_EQ(drop_index.IndexName->Name, "byName");
  EXPECT_FALSE(Prepare("DROP INDEX t").IndexName);  // the primary index

  // EXCLUSIVE after the table sets ExclusiveTable. DELIMITER #9 gives a tab, and the date, time
  // and decimal options are stored as written.
  TDataQuery& export_query = Prepare(
      "EXPORT TABLE t EXCLUSIVE TO '/tmp/out.csv' DELIMITER #9 WITH HEADERS COLUMNS (a, b) "
      "DATE 'dd.mm.yyyy' TIME 'hh:mm' DECIMAL ','");
  EXPECT_TRUE(export_query.ExclusiveTable);
  const TTransferOptions& transfer = export_query.Transfer;
  EXPECT_EQ(transfer.FileName, "/tmp/out.csv");
  EXPECT_EQ(transfer.Delimiter, '\t');
  EXPECT_TRUE(transfer.WithHeaders);
  ASSERT_EQ(transfer.Columns.size(), 2u);
  EXPECT_EQ(transfer.DateFormat, "dd.mm.yyyy");
  EXPECT_EQ(transfer.TimeFormat, "hh:mm");
  EXPECT_EQ(transfer.DecimalSeparator, ',');

  // An unquoted file name is accepted. Without options, the delimiter is ',', the decimal
  // separator '.', and the two format strings take the defaults checked below.
  TDataQuery& import_query = Prepare("IMPORT TABLE t FROM data");
  EXPECT_EQ(import_query.Transfer.FileName, "data");
  EXPECT_EQ(import_query.Transfer.Delimiter, ',');
  EXPECT_EQ(import_query.Transfer.DateFormat, "yyyy-mm-dd");
  EXPECT_EQ(import_query.Transfer.TimeFormat, "hh:mm:ss.zzz ampm");
  EXPECT_EQ(import_query.Transfer.DecimalSeparator, '.');

  // START TRANSACTION WITH lists its tables in order, keeping database prefixes; without WITH the
  // list is empty.
  TDataQuery& start = Prepare("START TRANSACTION WITH a, Memory\\b");
  ASSERT_EQ(start.TransactionTables.size(), 2u);
  EXPECT_EQ(start.TransactionTables[1].Name, "Memory\\b");
  EXPECT_TRUE(Prepare("START TRANSACTION").TransactionTables.empty());
  // WORK is optional after COMMIT and ROLLBACK, and FLUSH sets CommitFlush.
  EXPECT_TRUE(Prepare("COMMIT WORK FLUSH").CommitFlush);
  EXPECT_FALSE(Prepare("COMMIT").CommitFlush);
  EXPECT_EQ(Prepare("ROLLBACK WORK").Kind, TStatementKind::Rollback);
}

// --- errors -------------------------------------------------------------------------------------

TEST_F(SqlParserTest, EveryParseErrorWithItsTextAndPosition) {
  struct Case {
    std::string_view Text;
    std::string_view Detail;
    int32_t Line;
    int32_t Column;
  };
  // Line and column are 1-based and point at the offending token, or just after the last token for
  // a "Missing" message. For example, VIEW in "CREATE VIEW v" starts at column 8, and the end of
  // "SELECT a FROM" is at column 14. Quoted tokens are reported without their quotes, with doubled
  // quotes undone.
  const Case cases[] = {
      {"GRANT ALL",
       "Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, "
       "OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT "
       "but instead found GRANT in SQL statement",
       1, 1},
      {"",
       "Missing SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, "
       "EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT in SQL statement",
       1, 1},
      {"CREATE VIEW v",
       "Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found VIEW in SQL statement", 1, 8},
      {"ALTER INDEX t", "Expected TABLE but instead found INDEX in SQL statement", 1, 7},
      {"RENAME t TO u", "Expected TABLE but instead found t in SQL statement", 1, 8},
      {"DROP VIEW v", "Expected TABLE or INDEX but instead found VIEW in SQL statement", 1, 6},
      {"START WORK", "Expected TRANSACTION but instead found WORK in SQL statement", 1, 7},
      {"SELECT a FROM t WHERE a = 1 b",
       "Expected end of statement but instead found b in SELECT SQL statement", 1, 29},
      {"SELECT a FROM t AS 5",
       "Expected table correlation name but instead found 5 in SELECT SQL statement", 1, 20},
      {"SELECT a AS 5 FROM t", "Expected column name but instead found 5 in SELECT SQL statement",
       1, 13},
      {"SELECT a FROM", "Missing table name in SELECT SQL statement", 1, 14},
      {"SELECT a b c FROM t", "Expected FROM but instead found c in SELECT SQL statement", 1, 12},
      {"INSERT INTO t SELECT a INTO u FROM v",
       "Invalid expression INTO found in INSERT SQL statement", 1, 24},
      {"SELECT a FROM t WHERE a IN (SELECT b INTO x FROM u)",
       "Invalid expression INTO found in SELECT SQL statement", 1, 38},
      {"SELECT a FROM t FULL OUTER JOIN u ON t.a = u.a",
       "Invalid expression FULL found in SELECT SQL statement", 1, 17},
      {"SELECT a FROM ((t JOIN u ON t.a = u.a) WHERE a = 1",
       "Expected ) but instead found WHERE in SELECT SQL statement", 1, 40},
      {"SELECT a FROM (t", "Missing ) in SELECT SQL statement", 1, 17},
      {"SELECT a FROM t JOIN u WHERE",
       "Expected ON but instead found WHERE in SELECT SQL statement", 1, 24},
      {"SELECT a FROM t GROUP BY a + 1",
       "Expected end of statement but instead found + in SELECT SQL statement", 1, 28},
      {"SELECT a FROM t GROUP BY 'x'",
       "Expected column name or constant value but instead found x in SELECT SQL statement", 1, 26},
      {"SELECT a FROM t ORDER BY -1",
       "Expected column name or constant value but instead found - in SELECT SQL statement", 1, 26},
      {"SELECT a FROM t HAVING a LIKE 'x'", "Invalid expression LIKE found in SELECT SQL statement",
       1, 26},
      {"SELECT a FROM t TOP ?", "Expected Integer but instead found ? in SELECT SQL statement", 1,
       21},
      {"SELECT a FROM t TOP 2147483648",
       "Expected Integer but instead found 2147483648 in SELECT SQL statement", 1, 21},
      {"SELECT a FROM t TOP 1 + 1",
       "Expected end of statement but instead found + in SELECT SQL statement", 1, 23},
      {"SELECT a FROM t LOCALE CODE 999999",
       "Expected locale code but instead found 999999 in SELECT SQL statement", 1, 29},
      {"SELECT a FROM t LOCALE 'Klingon (Qo''noS)'",
       "Expected locale constant but instead found Klingon (Qo'noS) in SELECT SQL statement", 1,
       24},
      {"SELECT a FROM t ENCRYPTED WITH secret",
       "Expected String but instead found secret in SELECT SQL statement", 1, 32},
      {"SELECT a FROM t TOP 1 TOP 2",
       "Expected end of statement but instead found TOP in SELECT SQL statement", 1, 23},
      {"SELECT a FROM t NOJOINOPTIMIZE TOP 2",
       "Expected end of statement but instead found TOP in SELECT SQL statement", 1, 32},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u",
       "Expected end of statement but instead found UNION in SELECT SQL statement", 1, 28},
      {"SELECT a FROM t UNION VALUES",
       "Expected SELECT but instead found VALUES in SELECT SQL statement", 1, 23},
      {"SELECT @x", "Expected @ but instead found x in SELECT SQL statement", 1, 9},
      {"SELECT @@ROWCOUNT", "Expected IDENTITY but instead found ROWCOUNT in SELECT SQL statement",
       1, 10},
      {"(SELECT a FROM t", "Missing ) in SELECT SQL statement", 1, 17},
      {"INSERT INTO t (a) 5",
       "Expected VALUES or SELECT but instead found 5 in INSERT SQL statement", 1, 19},
      {"INSERT t VALUES (1)", "Expected INTO but instead found t in INSERT SQL statement", 1, 8},
      {"INSERT INTO t VALUES (a.b)", "Invalid expression . found in INSERT SQL statement", 1, 24},
      {"INSERT INTO t VALUES (1) COMMIT 5",
       "Expected INTERVAL and/or FLUSH but instead found 5 in INSERT SQL statement", 1, 33},
      {"UPDATE t SET a = 1 FROM u",
       "Expected UPDATE table name but instead found u in UPDATE SQL statement", 1, 25},
      {"UPDATE t x SET a = 1 FROM t y",
       "Expected UPDATE table correlation name but instead found y in UPDATE SQL statement", 1, 29},
      {"UPDATE t SET a = 1 COMMIT INTERVAL x",
       "Expected Integer but instead found x in UPDATE SQL statement", 1, 36},
      {"UPDATE t SET a 1", "Expected = but instead found 1 in UPDATE SQL statement", 1, 16},
      {"DELETE t", "Expected FROM but instead found t in DELETE SQL statement", 1, 8},
      {"CREATE TABLE t (a NUMBERS)",
       "Expected SQL data type but instead found NUMBERS in CREATE TABLE SQL statement", 1, 19},
      {"CREATE TABLE t (a CHAR(x))",
       "Expected Integer but instead found x in CREATE TABLE SQL statement", 1, 24},
      {"CREATE TABLE t (a INTEGER DEFAULT a)",
       "Expected default expression but instead found a in CREATE TABLE SQL statement", 1, 35},
      {"CREATE TABLE t (a INTEGER MIN (1))",
       "Expected minimum expression but instead found ( in CREATE TABLE SQL statement", 1, 31},
      {"CREATE TABLE t (a INTEGER MAX -)",
       "Expected maximum expression but instead found ) in CREATE TABLE SQL statement", 1, 32},
      {"CREATE TABLE t (a CHAR(2) CHARCASE TITLE)",
       "Expected UPPER, LOWER, or NOCHANGE but instead found TITLE in CREATE TABLE SQL statement",
       1, 36},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) COMPRESS SOME)",
       "Expected FULL, DUPBYTE, TRAILBYTE, or NONE but instead found SOME in CREATE TABLE SQL "
       "statement",
       1, 53},
      {"CREATE TABLE t (a INTEGER, USER MAJOR 1)",
       "Expected VERSION but instead found 1 in CREATE TABLE SQL statement", 1, 39},
      {"CREATE TABLE t (a INTEGER, USER MAJOR VERSION 1 USER VERSION 2)",
       "Expected MAJOR or MINOR but instead found VERSION in CREATE TABLE SQL statement", 1, 54},
      {"CREATE TABLE t (a INTEGER, INDEX PAGE SIZE big)",
       "Expected Integer but instead found big in CREATE TABLE SQL statement", 1, 44},
      {"CREATE TABLE t (a INTEGER, TEXT INDEX (a) STOP WORDS 'a' + 1)",
       "Expected String but instead found 'a' + 1 in CREATE TABLE SQL statement", 1, 54},
      {"ALTER TABLE t DROP a DESCRIPTION 5",
       "Expected String but instead found 5 in ALTER TABLE SQL statement", 1, 34},
      {"CREATE TABLE t (a INTEGER b INTEGER)",
       "Expected ) but instead found b in CREATE TABLE SQL statement", 1, 27},
      {"CREATE INDEX 'ix' ON t (a)",
       "Expected index name but instead found ix in CREATE INDEX SQL statement", 1, 14},
      {"ALTER TABLE t MODIFY a",
       "Expected ADD, DROP, or REDEFINE but instead found MODIFY in ALTER TABLE SQL statement", 1,
       15},
      {"ALTER TABLE t ADD a INTEGER, b",
       "Expected ADD, DROP, or REDEFINE but instead found b in ALTER TABLE SQL statement", 1, 30},
      {"ALTER TABLE t REDEFINE a b c",
       "Expected SQL data type but instead found c in ALTER TABLE SQL statement", 1, 28},
      {"EXPORT TABLE t TO 5",
       "Expected file name but instead found 5 in EXPORT TABLE SQL statement", 1, 19},
      {"IMPORT TABLE t FROM f DATE yyyy",
       "Expected date format string but instead found yyyy in IMPORT TABLE SQL statement", 1, 28},
      {"IMPORT TABLE t FROM f TIME 5",
       "Expected time format string but instead found 5 in IMPORT TABLE SQL statement", 1, 28},
      {"IMPORT TABLE t FROM f DELIMITER ';;'",
       "Expected character constant but instead found ;; in IMPORT TABLE SQL statement", 1, 33},
      {"DROP INDEX t.", "Missing index name in DROP INDEX SQL statement", 1, 14},
      {"SELECT a FROM t WHERE 'open", "Missing ' in SELECT SQL statement", 1, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const ParseFailure failure = Failure(c.Text);
    // Every case must fail with the SQL parsing code and leave the statement unprepared.
    EXPECT_EQ(failure.Code, VARSEK_SQLPARSE);
    EXPECT_EQ(failure.Detail, c.Detail);
    EXPECT_EQ(failure.Line, c.Line);
    EXPECT_EQ(failure.Column, c.Column);
    EXPECT_FALSE(statement_->Prepared());
  }
}

TEST_F(SqlParserTest, PositionsCountFromTheStartOfTheScript) {
  // The statement starts at line 5, column 9 of its script; later lines start at column 1.
  const ParseFailure failure =
      Failure("SELECT a,\n  b\nFROM t\r\n  ORDER BY 1 UNION SELECT c FROM u", 5, 9);
  EXPECT_EQ(failure.Detail,
            "Expected end of statement but instead found UNION in SELECT SQL statement");
  EXPECT_EQ(failure.Line, 8);
  EXPECT_EQ(failure.Column, 14);
  EXPECT_EQ(failure.Message,
            "VARSEK Engine Error # 11949 SQL parsing error - Expected end of statement but instead "
            "found UNION in SELECT SQL statement at line 8, column 14");

  // An error on the first line counts from the start column.
  EXPECT_EQ(Failure("SELECT a FROM t TOP x", 3, 20).Column, 20 + 20);
  // "Missing" stands just after the last token.
  const ParseFailure missing = Failure("DELETE FROM t\n  WHERE", 2, 4);
  EXPECT_EQ(missing.Detail, "Missing expression in DELETE SQL statement");
  EXPECT_EQ(missing.Line, 3);
  EXPECT_EQ(missing.Column, 8);

  TDataQuery& query = Prepare("SELECT a\nFROM t1,\n     t2", 10, 5);
  // The query takes the start position itself. "t1" follows "FROM " on the next line, at column 6,
  // and "t2" follows five spaces on the line after, also at column 6.
  EXPECT_EQ(query.Line, 10u);
  EXPECT_EQ(query.Column, 5u);
  EXPECT_EQ(query.SourceTables[0]->Line, 11u);
  EXPECT_EQ(query.SourceTables[0]->Column, 6u);
  EXPECT_EQ(query.SourceTables[1]->Line, 12u);
  EXPECT_EQ(query.SourceTables[1]->Column, 6u);
}

// --- edge cases ---------------------------------------------------------------------------------

TEST_F(SqlParserTest, TextAfterTheSemicolonIsNotRead) {
  // What follows would be a lexical fault, but it belongs to the next statement.
  TDataQuery& query = Prepare("SELECT a FROM t WHERE a = ';' ; SELECT 'unterminated");
  // The quoted ';' does not end the statement. Text stops before the first unquoted ";" and the
  // blank in front of it, and the unterminated string after it is never read.
  EXPECT_EQ(query.Text, "SELECT a FROM t WHERE a = ';'");
  // Repeated semicolons are accepted.
  EXPECT_EQ(Prepare("DROP TABLE t;;").Kind, TStatementKind::DropTable);
}

TEST_F(SqlParserTest, DeepNestingAndLongInputsFailCleanly) {
  // Sub-queries nested beyond the expression parser's nesting limit.
  std::string nested = "SELECT a FROM t WHERE a";
  // 400 nested IN sub-queries, closed by 400 parentheses.
  for (int i = 0; i < 400; ++i) nested += " IN (SELECT a FROM t WHERE a";
  nested += " = 1";
  for (int i = 0; i < 400; ++i) nested += ")";
  const ParseFailure failure = Failure(nested);
  EXPECT_EQ(failure.Code, VARSEK_SQLPARSE);
  // rfind with position 0 checks that Detail starts with "Invalid expression ".
  EXPECT_EQ(failure.Detail.rfind("Invalid expression ", 0), 0u) << failure.Detail;

  // Many parentheses around a FROM item and many sources are loops, not recursion.
  std::string parens = "SELECT a FROM " + std::string(10000, '(') + "t";
  // 10000 opening parentheses with none closed end in "Missing )" rather than a crash.
  EXPECT_EQ(Failure(parens).Detail, "Missing ) in SELECT SQL statement");
  std::string sources = "SELECT a FROM t0";
  for (int i = 1; i < 3000; ++i) sources += ", t" + std::to_string(i);
  // 3000 comma-separated sources are all kept.
  EXPECT_EQ(Prepare(sources).SourceTables.size(), 3000u);
}

TEST_F(SqlParserTest, StatementsAreReusableAndFreedWithTheirDirectory) {
  // The second parse on the same statement replaces the first one's model: only the INSERT's
  // single parameter remains, and the sub-query list is empty.
  Prepare("SELECT a FROM t WHERE b IN (SELECT c FROM u)");
  Prepare("INSERT INTO t VALUES (?)");
  EXPECT_EQ(statement_->Parameters().size(), 1u);
  EXPECT_TRUE(statement_->TopQuery().SubQueries.empty());
  // A statement the directory registered is freed with it; one freed first unregisters.
  TQueryStatement* kept = TQueryStatement::CreateStatement(*directory_);
  TQueryStatement* freed = TQueryStatement::CreateStatement(*directory_);
  // "kept" is parsed and left registered with the directory. "freed" is released at once and must
  // no longer appear in the directory's statement list.
  kept->ParseStatement("SELECT * FROM t");
  TQueryStatement::FreeStatement(freed);
  const auto& statements = directory_->Statements();
  EXPECT_EQ(std::count(statements.begin(), statements.end(), kept), 1);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), freed), 0);
  // The statement still registered passes the object check.
  EXPECT_TRUE(kept->CheckSafeObject());
}

}  // namespace
}  // namespace varsek
