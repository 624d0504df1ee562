// SELECT results that depend on the values' types: IN sub-queries compare as "=" does, wide
// strings group and order by all their characters, the one group of an empty input keeps its
// constants, running sums over decimals and over groups without values, the width of constant
// columns, and the messages of a misplaced column or @@IDENTITY.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/query_result.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "tests/sql/ddl_test_support.h"

namespace varsek::testing {
namespace {

class SelectValuesTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    RunAll({"CREATE TABLE nums (i INTEGER, c CHAR(3), d DECIMAL(10,2))",
            "INSERT INTO nums VALUES (2, 'abc', 1.50)", "INSERT INTO nums VALUES (3, 'xyz', 2.25)",
            "INSERT INTO nums VALUES (4, 'abc', 3.00)", "CREATE TABLE empty (i INTEGER)",
            "CREATE TABLE wide (g WIDECHAR(5), v INTEGER)", "INSERT INTO wide VALUES ('AB', 1)",
            "INSERT INTO wide VALUES ('AC', 2)", "INSERT INTO wide VALUES ('AB', 3)",
            "INSERT INTO wide VALUES ('A', 4)", "CREATE TABLE docs (id INTEGER, body MEMO)"});
  }

  // The result's rows, values as text joined by "|" ("NULL" for NULL).
  std::vector<std::string> Select(const std::string& sql) {
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(sql);
    std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
    TDataCursor& cursor = result->Cursor();
    std::vector<TFieldDescriptor> fields;
    for (const TFieldDescriptor& field : cursor.Table()->Fields())
      if (!field.IsSystemField() && !field.Hidden) fields.push_back(field);
    TRecordSource source(engine_, fields);
    std::vector<uint8_t> record(cursor.RecordSize());
    std::vector<std::string> rows;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      source.SetRecord(record.data());
      std::string row;
      for (const TFieldDescriptor& field : fields) {
        TExpToken column(kTokenKindColumn, 0, field.FieldName);
        column.ColumnName = field.FieldName;
        EXPECT_TRUE(BindFieldColumn(column, fields));
        source.FetchColumn(column);
        row += (row.empty() ? "" : "|") +
               (column.IsNull ? std::string("NULL") : ValueToText(column, true));
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The sizes of the result's columns.
  std::vector<int> Sizes(const std::string& sql) {
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(sql);
    std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
    std::vector<int> sizes;
    for (const TFieldDescriptor& field : result->Cursor().Table()->Fields())
      if (!field.IsSystemField()) sizes.push_back(field.FieldSize);
    return sizes;
  }
};

TEST_F(SelectValuesTest, InSubQueryComparesAsEqualityDoes) {
  struct Case {
    const char* Sql;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      // Neither a fraction nor a longer text is cut to the sub-query column's type.
      {"SELECT i FROM nums WHERE 2.5 IN (SELECT i FROM nums)", {}},
      {"SELECT i FROM nums WHERE 2.5 = i", {}},
      {"SELECT i FROM nums WHERE 'abcdef' IN (SELECT c FROM nums)", {}},
      {"SELECT i FROM nums WHERE 'abcdef' = c", {}},
      {"SELECT i FROM nums WHERE 70000 NOT IN (SELECT i FROM nums) AND i = 2", {"2"}},
      // Values that convert without loss still match.
      {"SELECT i FROM nums WHERE 2.0 IN (SELECT i FROM nums) AND i = 3", {"3"}},
      {"SELECT i FROM nums WHERE 'abc' IN (SELECT c FROM nums) AND i = 3", {"3"}},
      {"SELECT i FROM nums WHERE i + 0.0 IN (SELECT i FROM nums WHERE i > 2)", {"3", "4"}},
      {"SELECT i FROM nums WHERE 2.25 IN (SELECT d FROM nums) AND i = 2", {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Select(c.Sql), c.Rows);
  }
}

TEST_F(SelectValuesTest, WideStringsGroupByAllCharacters) {
  EXPECT_EQ(Select("SELECT g, SUM(v) FROM wide GROUP BY g"),
            (std::vector<std::string>{"A|4", "AB|4", "AC|2"}));
  EXPECT_EQ(Select("SELECT g, MAX(v) FROM wide GROUP BY g HAVING COUNT(*) > 1"),
            (std::vector<std::string>{"AB|3"}));
  EXPECT_EQ(Select("SELECT COUNT(*) FROM wide GROUP BY g, v"),
            (std::vector<std::string>{"1", "1", "1", "1"}));
}

TEST_F(SelectValuesTest, TheGroupOfNoRowsKeepsItsConstants) {
  EXPECT_EQ(Select("SELECT 'x', COUNT(*) FROM nums WHERE 1 = 0"),
            (std::vector<std::string>{"x|0"}));
  EXPECT_EQ(Select("SELECT 'x', 5, SUM(i), COUNT(*) + 1 FROM empty"),
            (std::vector<std::string>{"x|5|NULL|1"}));
}

TEST_F(SelectValuesTest, RunningSumOverDecimals) {
  EXPECT_EQ(Select("SELECT i, RUNSUM(d) FROM nums GROUP BY i"),
            (std::vector<std::string>{"2|1.5", "3|3.75", "4|6.75"}));
  EXPECT_EQ(Select("SELECT c, RUNSUM(d) FROM nums GROUP BY c"),
            (std::vector<std::string>{"abc|4.5", "xyz|6.75"}));
}

TEST_F(SelectValuesTest, RunningSumShowsTheTotalOnGroupsWithoutValues) {
  // A group whose values are all NULL adds nothing and shows the total so far; before the first
  // value the total is NULL. Integer, decimal and Float running sums alike.
  RunAll(
      {"CREATE TABLE gaps (g INTEGER, i INTEGER, d DECIMAL(10,2), f FLOAT)",
       "INSERT INTO gaps VALUES (1, NULL, NULL, NULL)", "INSERT INTO gaps VALUES (2, 5, 1.25, 0.5)",
       "INSERT INTO gaps VALUES (3, NULL, NULL, NULL)", "INSERT INTO gaps VALUES (4, 2, 2.50, 2)",
       "INSERT INTO gaps VALUES (4, NULL, NULL, NULL)",
       "INSERT INTO gaps VALUES (5, NULL, NULL, NULL)"});
  struct Case {
    const char* Sql;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {"SELECT g, RUNSUM(i) FROM gaps GROUP BY g", {"1|NULL", "2|5", "3|5", "4|7", "5|7"}},
      {"SELECT g, RUNSUM(d) FROM gaps GROUP BY g",
       {"1|NULL", "2|1.25", "3|1.25", "4|3.75", "5|3.75"}},
      {"SELECT g, RUNSUM(f) FROM gaps GROUP BY g", {"1|NULL", "2|0.5", "3|0.5", "4|2.5", "5|2.5"}},
      // In result order, after ORDER BY.
      {"SELECT g, RUNSUM(i) FROM gaps GROUP BY g ORDER BY g DESC",
       {"5|NULL", "4|2", "3|2", "2|7", "1|7"}},
      // Groups HAVING removes are not counted.
      {"SELECT g, RUNSUM(i) FROM gaps GROUP BY g HAVING g > 2", {"3|NULL", "4|2", "5|2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Select(c.Sql), c.Rows);
  }
}

TEST_F(SelectValuesTest, ConstantColumnsKeepTheirWidth) {
  EXPECT_EQ(Sizes("SELECT 'x', 'yz', c FROM nums"), (std::vector<int>{1, 2, 3}));
}

TEST_F(SelectValuesTest, MessagesNameWhatIsWrong) {
  // A column neither grouped nor aggregated is named; the GROUP BY clause is there.
  const Failure grouped = FailureOf("SELECT c FROM nums GROUP BY i");
  EXPECT_EQ(grouped.Code, VARSEK_SQLPARSE);
  EXPECT_TRUE(Contains(grouped.Detail, "c")) << grouped.Detail;
  EXPECT_FALSE(Contains(grouped.Detail, "missing")) << grouped.Detail;
  // Without GROUP BY the message says that it is missing.
  EXPECT_TRUE(Contains(FailureOf("SELECT c, COUNT(*) FROM nums").Detail, "missing"));
  // @@IDENTITY stands only as a statement of its own.
  for (const char* sql :
       {"SELECT i FROM nums WHERE i IN (SELECT @@IDENTITY)",
        "SELECT i FROM nums UNION SELECT @@IDENTITY", "INSERT INTO nums (i) SELECT @@IDENTITY"}) {
    SCOPED_TRACE(sql);
    const Failure failure = FailureOf(sql);
    EXPECT_EQ(failure.Code, VARSEK_SQLPARSE);
    EXPECT_TRUE(Contains(failure.Detail, "@")) << failure.Detail;
  }
  EXPECT_EQ(Select("SELECT @@IDENTITY").size(), 1u);
}

TEST_F(SelectValuesTest, MaxRowCountCutsTheResult) {
  const auto limited = [&](const std::string& sql, int32_t rows, bool live = false) {
    TQueryStatement statement(*directory_);
    statement.SetMaxRowCount(rows);
    statement.SetRequestLive(live);
    statement.PrepareStatement(sql);
    std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
    EXPECT_FALSE(statement.ResultIsLive() && rows >= 0) << sql;
    EXPECT_EQ(statement.RowsAffected(), result->RowCount());
    std::vector<std::string> values;
    std::vector<uint8_t> record(result->Cursor().RecordSize());
    while (result->Cursor().GetNextRecord(record.data()) == 0) values.emplace_back("row");
    return values.size();
  };
  EXPECT_EQ(limited("SELECT i FROM nums", -1), 3u);
  EXPECT_EQ(limited("SELECT i FROM nums", 2), 2u);
  // 0 is no limit too: the count travels as the statement's option, which clients that
  // never set it send as 0.
  EXPECT_EQ(limited("SELECT i FROM nums", 0), 3u);
  EXPECT_EQ(limited("SELECT i FROM nums", 2, true), 2u);  // canned: a live cursor is not cut
  EXPECT_EQ(limited("SELECT i FROM nums TOP 1", 2), 1u);  // the smaller count
  EXPECT_EQ(limited("SELECT c, COUNT(*) FROM nums GROUP BY c", 1), 1u);
  EXPECT_EQ(limited("SELECT i FROM nums UNION ALL SELECT i FROM nums", 4), 4u);
  // The first rows in result order stay.
  TQueryStatement statement(*directory_);
  statement.SetMaxRowCount(2);
  statement.PrepareStatement("SELECT i FROM nums ORDER BY i DESC");
  std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
  std::vector<uint8_t> record(result->Cursor().RecordSize());
  std::vector<int64_t> order;
  while (result->Cursor().GetNextRecord(record.data()) == 0)
    order.push_back(GetInt(record.data(), result->Cursor().Table()->Fields()[0]));
  EXPECT_EQ(order, (std::vector<int64_t>{4, 3}));
}

TEST_F(SelectValuesTest, SelectReportsProgressAndStops) {
  // The hook stops the statement once it has seen `stop_at` percent or more.
  const auto run = [&](const std::string& sql, int stop_at, std::vector<int>& percents) {
    TQueryStatement statement(*directory_);
    statement.OnProgress = [&](uint8_t percent) {
      percents.push_back(percent);
      return percent >= stop_at;
    };
    statement.PrepareStatement(sql);
    std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
    return result->RowCount();
  };
  // Three driver rows: a third and two thirds done, then 100 at the end.
  std::vector<int> percents;
  EXPECT_EQ(run("SELECT i FROM nums", 101, percents), 3u);
  EXPECT_EQ(percents, (std::vector<int>{33, 66, 100}));
  // A stop keeps the rows made before it: of a plain result, of a join, of a grouping.
  for (const char* sql : {"SELECT i FROM nums", "SELECT x.i FROM nums x, nums y WHERE x.i = y.i",
                          "SELECT i, COUNT(*) FROM nums GROUP BY i"}) {
    SCOPED_TRACE(sql);
    percents.clear();
    EXPECT_EQ(run(sql, 50, percents), 2u);
    EXPECT_EQ(percents, (std::vector<int>{33, 66}));
  }
}

TEST_F(SelectValuesTest, LimitErrorsStandAtTheOffendingItem) {
  // The position (1-based) of the n-th occurrence of `part` in `sql`.
  const auto at = [](const std::string& sql, const std::string& part, int n) {
    size_t position = std::string::npos;
    for (int i = 0; i < n; ++i) position = sql.find(part, position + 1);
    return ", column " + std::to_string(position + 1);
  };
  std::string columns = "SELECT i";
  for (int i = 0; i < 1024; ++i) columns += ", i";
  std::string groups = "SELECT i FROM nums GROUP BY i";
  for (int i = 0; i < 1024; ++i) groups += ", i";
  std::string orders = "SELECT i FROM nums ORDER BY i";
  for (int i = 0; i < 1024; ++i) orders += ", i";
  const struct {
    std::string Sql;
    const char* Message;
    std::string Position;
  } cases[] = {
      {columns + " FROM nums", "Maximum number of columns (1024) exceeded", at(columns, "i", 1025)},
      {groups, "Maximum number of GROUP BY columns (1024) exceeded", at(groups, "i", 1026)},
      {orders, "Maximum number of ORDER BY columns (1024) exceeded", at(orders, "i", 1026)},
      {"SELECT DISTINCT id, body FROM docs", "Invalid DISTINCT BLOB column", ", column 21"},
      {"SELECT body FROM docs UNION SELECT body FROM docs",
       "without the ALL clause on queries containing BLOB columns", ", column 46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    Failure failure;
    try {
      Select(c.Sql);
    } catch (const EVARSEKEngineError& error) {
      failure = {error.ErrorCode(), error.DetailMessage(), error.what()};
    }
    EXPECT_EQ(failure.Code, VARSEK_SQLPARSE);
    EXPECT_TRUE(Contains(failure.Message, c.Message)) << failure.Message;
    EXPECT_TRUE(Contains(failure.Message, "at line 1" + c.Position)) << failure.Message;
  }
}

}  // namespace
}  // namespace varsek::testing
