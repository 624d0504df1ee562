// The semantic errors of the statements that are not SELECT come from TQueryStatement's prepare,
// with the message, line and column an execution of the parse alone raises, and the prepare
// changes nothing: INSERT ... VALUES columns and values, UPDATE SET targets and values, WHERE
// columns of UPDATE and DELETE, and the names of the definition statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/sql/query_result.h"
#include "engine/util/error_codes.h"
#include "tests/sql/ddl_test_support.h"

namespace varsek::testing {
namespace {

class StatementPrepareTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    RunAll({"CREATE TABLE t (id INTEGER, n INTEGER, s VARCHAR(20), PRIMARY KEY (id))",
            "CREATE TABLE u (k INTEGER, label VARCHAR(10))", "INSERT INTO t VALUES (1, 10, 'a')",
            "INSERT INTO u VALUES (1, 'one')"});
  }

  // The message of the engine error `action` raises ("" when it raises none).
  template <typename Action>
  static std::string MessageOf(Action&& action, uint16_t* code = nullptr) {
    try {
      action();
    } catch (const EVARSEKEngineError& error) {
      if (code) *code = error.ErrorCode();
      return error.what();
    }
    return {};
  }
};

// Each statement stands at line 4, column 7 of a script; `at` is the text its error points at
// (its first occurrence in the statement).
struct PrepareCase {
  const char* Sql;
  const char* Detail;
  const char* At;
  const char* Context;
};

TEST_F(StatementPrepareTest, SemanticErrorsComeFromThePrepareWithTheirPosition) {
  constexpr uint32_t kLine = 4, kColumn = 7;
  // A text assigned to an Integer column.
  const char* const kNotANumber =
      "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or "
      "BCD expression but instead found x";
  const PrepareCase cases[] = {
      // INSERT ... VALUES
      {"INSERT INTO t (id, Nope) VALUES (1, 2)", "Expected column name but instead found Nope",
       "Nope", "INSERT"},
      {"INSERT INTO t (id, n) VALUES (5)",
       "The number of columns must match match the number of values", "5)", "INSERT"},
      {"INSERT INTO t VALUES (5, 6)", "The number of columns must match match the number of values",
       "5,", "INSERT"},
      {"INSERT INTO t (u.k) VALUES (1)",
       "Only columns from the table being updated can be assigned a value", "u.k", "INSERT"},
      {"INSERT INTO t AS x (id,\n  x.Nope) VALUES (1, 2)",
       "Expected column name but instead found Nope", "x.Nope", "INSERT"},
      {"INSERT INTO t (id, n) VALUES (1, 'x')", kNotANumber, "'x'", "INSERT"},
      {"INSERT INTO t (id) VALUES (n)", "Expected column name but instead found n", "n)", "INSERT"},
      // UPDATE and DELETE
      {"UPDATE t SET Nope = 1", "Expected column name but instead found Nope", "Nope", "UPDATE"},
      {"UPDATE t SET n = 1 WHERE\n  Nope > 2", "Expected column name but instead found Nope",
       "Nope", "UPDATE"},
      {"UPDATE t SET n = Nope + 1", "Expected column name but instead found Nope", "Nope",
       "UPDATE"},
      {"UPDATE t SET n = 'x'", kNotANumber, "'x'", "UPDATE"},
      {"DELETE FROM t WHERE Nope = 1", "Expected column name but instead found Nope", "Nope",
       "DELETE"},
      {"DELETE FROM t RIGHT OUTER JOIN u ON t.id = u.k",
       "t table cannot be the target of a RIGHT OUTER JOIN", "t RIGHT", "DELETE"},
      // Definitions
      {"CREATE TABLE w (A INTEGER, a VARCHAR(2))", "Duplicate a column not allowed", "a VARCHAR",
       "CREATE TABLE"},
      {"CREATE TABLE w (A INTEGER, PRIMARY KEY (B))", "Expected column name but instead found B",
       "B)", "CREATE TABLE"},
      {"CREATE INDEX ByZ ON t (id, Z)", "Expected column name but instead found Z", "Z)",
       "CREATE INDEX"},
      {"ALTER TABLE t DROP Nope", "Expected column name but instead found Nope", "Nope",
       "ALTER TABLE"},
      {"ALTER TABLE t ADD x INTEGER, ADD S INTEGER", "Duplicate S column not allowed", "S INT",
       "ALTER TABLE"},
      {"EXPORT TABLE t TO 'out.txt' COLUMNS (id, Nope)",
       "Expected column name but instead found Nope", "Nope", "EXPORT TABLE"},
  };
  for (const PrepareCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const std::string sql = c.Sql;
    const size_t at = sql.find(c.At);
    ASSERT_NE(at, std::string::npos);
    const size_t line_start = sql.rfind('\n', at);
    const uint32_t line = kLine + uint32_t(std::count(sql.begin(), sql.begin() + at, '\n'));
    const uint32_t column =
        line_start == std::string::npos ? kColumn + uint32_t(at) : uint32_t(at - line_start);
    const std::string expected = "VARSEK Engine Error # 11949 SQL parsing error - " +
                                 std::string(c.Detail) + " in " + c.Context +
                                 " SQL statement at line " + std::to_string(line) + ", column " +
                                 std::to_string(column);

    TQueryStatement prepared(*directory_);
    uint16_t code = 0;
    EXPECT_EQ(MessageOf([&] { prepared.PrepareStatement(sql, kLine, kColumn); }, &code), expected);
    EXPECT_EQ(code, VARSEK_SQLPARSE);
    EXPECT_FALSE(prepared.Prepared());

    // The execution of the parse alone raises the same error, not another one.
    TQueryStatement parsed(*directory_);
    parsed.ParseStatement(sql, kLine, kColumn);
    EXPECT_EQ(MessageOf([&] { parsed.ExecuteStatement(); }), expected);
  }
  // Nothing changed, nothing was created.
  EXPECT_EQ(Rows("t"), (TextRows{{"1", "10", "a"}}));
  EXPECT_EQ(FieldNames(Structure("t")), (Texts{"id", "n", "s"}));
  EXPECT_TRUE(Structure("t").SecondaryIndexes.empty());
  EXPECT_FALSE(Exists("w"));
  EXPECT_FALSE(FileExists("out.txt"));
}

TEST_F(StatementPrepareTest, APreparedStatementChangesNothingUntilItRuns) {
  // Each prepare leaves the tables as they are; the execution then does the work, and a
  // prepared INSERT runs again with new parameter values.
  TQueryStatement insert(*directory_);
  insert.PrepareStatement("INSERT INTO t (id, s) VALUES (?, ?)");
  TQueryStatement create(*directory_);
  create.PrepareStatement("CREATE TABLE w (A INTEGER, B VARCHAR(4))");
  TQueryStatement alter(*directory_);
  alter.PrepareStatement("ALTER TABLE u ADD extra INTEGER");
  TQueryStatement index(*directory_);
  index.PrepareStatement("CREATE INDEX ByN ON t (n)");
  EXPECT_EQ(Rows("t").size(), 1u);
  EXPECT_FALSE(Exists("w"));
  EXPECT_EQ(FieldNames(Structure("u")), (Texts{"k", "label"}));
  EXPECT_TRUE(Structure("t").SecondaryIndexes.empty());

  for (int id : {7, 8}) {
    insert.Parameters()[0]->SetIntegerValue(id);
    insert.Parameters()[1]->SetStringValue("p" + std::to_string(id));
    insert.ExecuteStatement();
    EXPECT_EQ(insert.RowsAffected(), 1u);
  }
  EXPECT_EQ(Rows("t"), (TextRows{{"1", "10", "a"}, {"7", "NULL", "p7"}, {"8", "NULL", "p8"}}));
  create.ExecuteStatement();
  alter.ExecuteStatement();
  index.ExecuteStatement();
  EXPECT_TRUE(Exists("w"));
  EXPECT_EQ(FieldNames(Structure("u")), (Texts{"k", "label", "extra"}));
  EXPECT_EQ(Structure("t").SecondaryIndexes.size(), 1u);
}

TEST_F(StatementPrepareTest, WhatOnlyTheExecutionDecidesIsLeftToIt) {
  // A missing table is the execution's error (or nothing, with IF EXISTS); an index that IF NOT
  // EXISTS finds makes the statement do nothing, whatever columns it names.
  TQueryStatement alter(*directory_);
  EXPECT_NO_THROW(alter.PrepareStatement("ALTER TABLE missing ADD x INTEGER"));
  uint16_t code = 0;
  EXPECT_NE(MessageOf([&] { alter.ExecuteStatement(); }, &code), "");
  EXPECT_EQ(code, VARSEK_OSENOENT);
  EXPECT_EQ(Run("ALTER TABLE IF EXISTS missing DROP Nope"), 0u);
  Run("CREATE INDEX ByN ON t (n)");
  EXPECT_EQ(Run("CREATE INDEX IF NOT EXISTS ByN ON t (Nope)"), 0u);
  EXPECT_EQ(Run("CREATE TABLE IF NOT EXISTS t (A INTEGER, a INTEGER)"), 0u);
  EXPECT_EQ(FieldNames(Structure("t")), (Texts{"id", "n", "s"}));
}

}  // namespace
}  // namespace varsek::testing
