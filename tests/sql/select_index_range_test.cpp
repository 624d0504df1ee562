// A single-table SELECT whose WHERE clause bounds a column that leads an index reads that
// index's range instead of filtering: the rows must be those the same conditions select on a
// column without an index, with NULLs, duplicates, descending indexes, indexes of several
// fields, the limits of the narrow integer types, and texts under the index's case rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/field_types.h"
#include "select_test_support.h"

namespace varsek::testing {
namespace {

using Texts = std::vector<std::string>;

class IndexRangeTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    // K (ascending index), D (descending index), M (leads an index over M and Name), S
    // (SmallInt) and W (Word) with indexes hold the same values as U, which has none.
    CreateTestTable(*directory_, "r",
                    {{"ID", kTypeInteger},
                     {"K", kTypeInteger},
                     {"D", kTypeInteger},
                     {"M", kTypeInteger},
                     {"U", kTypeInteger},
                     {"S", kTypeSmallInt},
                     {"W", kTypeWord},
                     {"Name", kTypeString, 10}},
                    {{"", {1}, true},
                     {"ByK", {2}},
                     {"ByD", {3}, false, {true}},
                     {"ByMName", {4, 8}},
                     {"ByS", {6}},
                     {"ByW", {7}}},
                    {});
    {
      std::vector<TestRow> rows;
      const std::vector<TestValue> values = {
          "5",   "-3", std::nullopt, "0",          "5", "12", "7",          "-3", "5",
          "100", "1",  "0",          std::nullopt, "9", "4",  "2147483647", "8",  "-2147483647"};
      for (size_t i = 0; i < values.size(); ++i) {
        const TestValue& v = values[i];
        // Word holds no negatives and SmallInt nothing beyond 32767: their own values.
        const TestValue small = v ? TestValue(std::to_string(std::stoll(*v) % 30000)) : v;
        const TestValue word =
            v ? TestValue(std::to_string(std::llabs(std::stoll(*v)) % 60000)) : v;
        rows.push_back(
            {std::to_string(i + 1), v, v, v, v, small, word, "n" + std::to_string(i % 4)});
      }
      AppendTestRows(*directory_, "r", rows);
    }
    // N (index), C (case-insensitive index), D (descending index), M (leads an index over M and
    // ID) and F (index) hold the same values as U and G, which have none.
    CreateTestTable(*directory_, "s",
                    {{"ID", kTypeInteger},
                     {"N", kTypeString, 12},
                     {"C", kTypeString, 12},
                     {"D", kTypeString, 12},
                     {"M", kTypeString, 12},
                     {"U", kTypeString, 12},
                     {"F", kTypeFloat},
                     {"G", kTypeFloat}},
                    {{"", {1}, true},
                     {"ByN", {2}},
                     {"ByC", {3}, false, {}, true},
                     {"ByD", {4}, false, {true}},
                     {"ByMID", {5, 1}},
                     {"ByF", {7}}},
                    {});
    {
      const std::vector<TestValue> texts = {"apple",  "Apple", "APPLE",  "banana", std::nullopt,
                                            "cherry", "b",     "Banana", "zeta",   "apple",
                                            "",       "b b",   "a"};
      const std::vector<TestValue> floats = {"1.5",     "-2.25", std::nullopt, "0",    "1.5",
                                             "100.125", "3",     "-0.5",       "2.75", "1e10",
                                             "1.5",     "-1e10", std::nullopt};
      std::vector<TestRow> rows;
      for (size_t i = 0; i < texts.size(); ++i) {
        const TestValue& t = texts[i];
        rows.push_back({std::to_string(i + 1), t, t, t, t, t, floats[i], floats[i]});
      }
      AppendTestRows(*directory_, "s", rows);
    }
  }

  // The IDs a statement selects, sorted (the order of an unordered result is not compared).
  Texts Ids(const std::string& sql) {
    Texts ids = Rows(sql);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static std::string With(std::string text, const std::string& column) {
    for (size_t at = text.find('X'); at != std::string::npos; at = text.find('X', at + 1))
      text.replace(at, 1, column);
    return text;
  }
};

TEST_F(IndexRangeTest, IndexedColumnsSelectWhatTheUnindexedColumnSelects) {
  // Per column type: the conditions (X the column) on each indexed column select the rows they
  // select on the column without an index; COUNT(*) through the first indexed column agrees.
  struct RangeCases {
    const char* Table;
    const char* Unindexed;
    std::vector<const char*> Indexed;
    std::vector<std::string> Conditions;
  };
  const RangeCases tables[] = {
      {"r",
       "U",
       {"K", "D", "M"},
       {
           "X = 5",
           "X = -3",
           "X = 6",
           "X > 5",
           "X >= 5",
           "X < 0",
           "X <= 0",
           "5 < X",
           "0 >= X",
           "X BETWEEN -3 AND 8",
           "X BETWEEN 8 AND -3",
           "X > 0 AND X < 10",
           "X >= 4 AND X <= 4",
           "X > 7 AND X < 5",
           "X > 2147483646",
           "X < -2147483646",
           "X >= -2147483648",
           "X > 2147483647",
           "X <> 5",
           "X IS NULL",
           "X IS NOT NULL",
           "X > 0 AND Name = 'n1'",
           "X < 10 AND ID > 5",
           "X > 0 OR Name = 'n1'",
           // Float constants meet the integers exactly.
           "X < 2.5",
           "X <= 4.5",
           "X > -3.5",
           "X >= 4.5",
           "X = 5.0",
           "X = 5.5",
           "X BETWEEN 0.5 AND 8.5",
           "X > 1e30",
           "X < 1e30",
           "X >= -1e30 AND X < 0.25",
           "X <= 2147483647.5",
       }},
      // Texts under the index's case rule, NULLs read as empty, texts beyond the field size.
      {"s",
       "U",
       {"N", "C", "D", "M"},
       {
           "X = 'apple'",
           "X = 'Apple'",
           "X = 'nothing'",
           "X = ''",
           "X > 'b'",
           "X >= 'b'",
           "X < 'b'",
           "X <= 'banana'",
           "X < 'B'",
           "'b' < X",
           "'banana' >= X",
           "X >= ''",
           "X > ''",
           "X <= ''",
           "X BETWEEN 'apple' AND 'b'",
           "X BETWEEN 'b' AND 'apple'",
           "X BETWEEN '' AND 'b'",
           "X > 'a' AND X < 'c'",
           "X > 'b' AND X >= 'a'",
           "X >= 'apple' AND X <= 'apple'",
           "X <> 'apple'",
           "X IS NULL",
           "X IS NOT NULL",
           "X LIKE 'a%'",
           "X > 'a' AND ID > 3",
           "X = 'apple' OR ID = 2",
           "X = 'a long text beyond the field'",
           "X < 'a long text beyond the field'",
       }},
      {"s",
       "G",
       {"F"},
       {
           "X = 1.5",
           "X = 1.25",
           "X > 0.5",
           "X >= 1.5",
           "X < 1.5",
           "X <= -0.5",
           "2.5 < X",
           "X BETWEEN -3.0 AND 1.5",
           "X BETWEEN 1.5 AND -3.0",
           "X >= 2.0 AND X < 200.0",
           "X > 2",
           "X < 3",
           "X <> 1.5",
           "X IS NULL",
           "X > -1e20",
           "X < 1e20",
           "X = 3",
           "X > -0.0 AND X <= 3",
           "X >= 0 AND X < 1.5",
       }},
  };
  for (const RangeCases& cases : tables) {
    const std::string from = std::string("SELECT ID FROM ") + cases.Table + " WHERE ";
    const std::string count = std::string("SELECT COUNT(*) FROM ") + cases.Table + " WHERE ";
    for (const std::string& condition : cases.Conditions) {
      const Texts expected = Ids(from + With(condition, cases.Unindexed));
      for (const char* column : cases.Indexed) {
        EXPECT_EQ(Ids(from + With(condition, column)), expected)
            << condition << " on " << cases.Table << "." << column;
      }
      EXPECT_EQ(Rows(count + With(condition, cases.Indexed[0])),
                Rows(count + With(condition, cases.Unindexed)))
          << condition << " on " << cases.Table;
      // MIN and MAX of the column read the ends of its range.
      for (const char* extreme : {"MIN", "MAX"}) {
        const auto select = [&](const std::string& c) {
          return std::string("SELECT ") + extreme + "(" + c + ") FROM " + cases.Table + " WHERE " +
                 With(condition, c);
        };
        const Texts expected_extreme = Rows(select(cases.Unindexed));
        for (const char* column : cases.Indexed)
          EXPECT_EQ(Rows(select(column)), expected_extreme) << select(column);
      }
    }
  }
}

TEST_F(IndexRangeTest, NarrowIntegerTypesKeepTheirLimits) {
  // Constants beyond the type's values bound nothing or everything but the NULLs.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"S > 40000", 0},
      {"S < 40000", 16},
      {"S >= -40000", 16},
      {"S = 70000", 0},
      {"W > -1", 16},
      {"W < 0", 0},
      {"W <= 70000", 16},
      {"W BETWEEN -5 AND 0", 2},
      {"S BETWEEN -3 AND 5", 9},
  };
  for (const auto& [condition, count] : cases)
    EXPECT_EQ(Ids("SELECT ID FROM r WHERE " + condition).size(), count) << condition;
}

TEST_F(IndexRangeTest, AggregatesOverTheRange) {
  for (const char* column : {"K", "D", "M"}) {
    const std::string where = std::string(" FROM r WHERE ") + column + " BETWEEN 0 AND 9";
    EXPECT_EQ(Rows("SELECT COUNT(*)" + where),
              Rows("SELECT COUNT(*) FROM r WHERE U BETWEEN 0 AND 9"))
        << column;
    // MIN and MAX of an indexed column must not read outside the range.
    EXPECT_EQ(Rows("SELECT MIN(ID)" + where), (Texts{"1"})) << column;
    EXPECT_EQ(Rows("SELECT MAX(ID)" + where), (Texts{"17"})) << column;
    EXPECT_EQ(Rows("SELECT MAX(S)" + where), (Texts{"9"})) << column;
    EXPECT_EQ(Rows("SELECT MIN(W)" + where), (Texts{"0"})) << column;
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM r WHERE K = 5"), (Texts{"3"}));
  EXPECT_EQ(Rows("SELECT Name, COUNT(*) FROM r WHERE K >= 0 GROUP BY Name"),
            Rows("SELECT Name, COUNT(*) FROM r WHERE U >= 0 GROUP BY Name"));
}

TEST_F(IndexRangeTest, OrderAndTopStayThoseOfTheQuery) {
  EXPECT_EQ(Rows("SELECT ID FROM r WHERE D > 4 ORDER BY ID"),
            (Texts{"1", "5", "6", "7", "9", "10", "14", "16", "17"}));
  EXPECT_EQ(Rows("SELECT ID, K FROM r WHERE K < 5 ORDER BY K DESC, ID"),
            (Texts{"15|4", "11|1", "4|0", "12|0", "2|-3", "8|-3", "18|-2147483647"}));
  // TOP takes the first rows of the table's own order, as without the index range.
  EXPECT_EQ(Rows("SELECT ID FROM r WHERE K > 4 TOP 2"), Rows("SELECT ID FROM r WHERE U > 4 TOP 2"));
}

TEST_F(IndexRangeTest, PlanTextIsThatOfTheFilter) {
  // The plan is asked for: the condition is applied as a filter and described as one.
  Run("SELECT ID FROM r WHERE K = 5", false, true);
  EXPECT_NE(statement_->PlanText().find("K = 5"), std::string::npos);
  EXPECT_NE(statement_->PlanText().find("is OPTIMIZED"), std::string::npos);
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"1", "5", "9"}));
}

TEST_F(IndexRangeTest, RowsComeInTheIndexOrder) {
  // Without ORDER BY the rows are read through the range, in the order of the index (which
  // shows that the range served them); an ORDER BY of the same column gives that order.
  const Texts texts = Rows("SELECT N FROM s WHERE N > 'a' AND N < 'c'");
  EXPECT_EQ(texts, Rows("SELECT N FROM s WHERE U > 'a' AND U < 'c' ORDER BY N"));
  EXPECT_NE(texts, Rows("SELECT N FROM s WHERE U > 'a' AND U < 'c'"));
  EXPECT_EQ(Rows("SELECT D FROM s WHERE D >= 'b'"),
            Rows("SELECT D FROM s WHERE U >= 'b' ORDER BY D DESC"));
  EXPECT_EQ(Rows("SELECT F FROM s WHERE F BETWEEN 0.0 AND 3.0"),
            (Texts{"0.0000", "1.5000", "1.5000", "1.5000", "2.7500", "3.0000"}));
  // An ORDER BY still decides.
  EXPECT_EQ(Rows("SELECT ID FROM s WHERE N = 'apple' ORDER BY ID DESC"), (Texts{"10", "1"}));
}

TEST_F(IndexRangeTest, JoinLookupsThroughAnIndexFindEveryMatch) {
  // A join through an indexed column finds the rows of each value in the index and stops at
  // the first other value: duplicates, NULLs, descending and two-field indexes, a condition on
  // the joined table and outer joins give what the join through the unindexed column gives.
  const std::vector<std::string> joins = {
      "SELECT a.ID, b.ID FROM s a INNER JOIN s b ON b.X = a.U",
      "SELECT a.ID, b.ID FROM s a INNER JOIN s b ON b.X = a.U AND b.ID > 3",
      "SELECT a.ID, b.ID FROM s a INNER JOIN s b ON b.X = a.U WHERE a.ID < 10",
      "SELECT a.ID, b.ID FROM s a LEFT OUTER JOIN s b ON b.X = a.U",
      "SELECT a.ID, b.ID FROM s a LEFT OUTER JOIN s b ON b.X = a.U AND b.ID <> 1",
  };
  for (std::string join : joins) {
    const Texts expected = Ids(With(join, "U"));
    for (const char* column : {"N", "D", "M", "C"})
      EXPECT_EQ(Ids(With(join, column)), expected) << join << " on " << column;
  }
  EXPECT_EQ(Ids("SELECT a.ID, b.ID FROM s a INNER JOIN s b ON b.F = a.G"),
            Ids("SELECT a.ID, b.ID FROM s a INNER JOIN s b ON b.G = a.G"));
}

// Dates, times, timestamps, decimals and Booleans: the indexed columns (ascending, descending,
// leading an index of two fields) select what the unindexed column of the same values selects,
// and a range reads its rows in the index's order.
class TypedRangeTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    const std::vector<const char*> ddl = {
        "CREATE TABLE v (ID INTEGER, D DATE, E DATE, DU DATE, T TIME, TU TIME, TS TIMESTAMP, "
        "TSU TIMESTAMP, M DECIMAL(10,2), MU DECIMAL(10,2), B BOOLEAN, BU BOOLEAN, "
        "PRIMARY KEY (ID))",
        "CREATE INDEX ByD ON v (D)",
        "CREATE INDEX ByE ON v (E DESC)",
        "CREATE INDEX ByT ON v (T DESC)",
        "CREATE INDEX ByTS ON v (TS, ID)",
        "CREATE INDEX ByM ON v (M)",
        "CREATE INDEX ByB ON v (B)",
    };
    for (const char* sql : ddl) Execute(sql);
    const std::vector<std::vector<const char*>> values = {
        {"'2024-01-05'", "'13:45:00'", "'2024-01-05 13:45:00'", "1.25", "TRUE"},
        {"'2023-12-31'", "'00:00:00'", "'2023-12-31 23:59:59'", "-3.50", "FALSE"},
        {"NULL", "NULL", "NULL", "NULL", "NULL"},
        {"'2024-01-05'", "'08:30:00'", "'2024-01-05 00:00:00'", "0.00", "TRUE"},
        {"'2024-02-29'", "'23:59:59'", "'2024-02-29 12:00:00'", "99.99", "FALSE"},
        {"'1999-07-01'", "'12:00:00'", "'1999-07-01 12:00:00'", "1.25", "TRUE"},
        {"'2024-01-06'", "'13:45:01'", "'2024-01-05 13:45:01'", "1.26", "FALSE"},
        {"NULL", "'13:45:00'", "NULL", "-0.01", "NULL"},
    };
    for (size_t i = 0; i < values.size(); ++i) {
      const auto& v = values[i];
      Execute("INSERT INTO v VALUES (" + std::to_string(i + 1) + ", " + v[0] + ", " + v[0] + ", " +
              v[0] + ", " + v[1] + ", " + v[1] + ", " + v[2] + ", " + v[2] + ", " + v[3] + ", " +
              v[3] + ", " + v[4] + ", " + v[4] + ")");
    }
  }

  void Execute(const std::string& sql) {
    statement_->PrepareStatement(sql);
    statement_->ExecuteStatement();
  }

  Texts Ids(const std::string& sql) {
    Texts ids = Rows(sql);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static std::string With(std::string text, const std::string& column) {
    for (size_t at = text.find('X'); at != std::string::npos; at = text.find('X', at + 1))
      text.replace(at, 1, column);
    return text;
  }
};

TEST_F(TypedRangeTest, IndexedColumnsSelectWhatTheUnindexedColumnSelects) {
  struct RangeCases {
    const char* Unindexed;
    std::vector<const char*> Indexed;
    std::vector<std::string> Conditions;
  };
  const RangeCases types[] = {
      {"DU",
       {"D", "E"},
       {"X = '2024-01-05'", "X > '2024-01-05'", "X >= '2024-01-05'", "X < '2024-01-05'",
        "X <= '2024-01-05'", "'2024-01-05' < X", "X BETWEEN '2000-01-01' AND '2024-01-31'",
        "X BETWEEN '2024-01-31' AND '2000-01-01'", "X > '2024-01-04' AND X < '2024-01-06'",
        "X <> '2024-01-05'", "X IS NULL", "X IS NOT NULL",
        "X >= '1999-07-01' AND X < '2024-01-06'"}},
      {"TU",
       {"T"},
       {"X = '13:45:00'", "X > '13:45:00'", "X >= '13:45:00'", "X < '13:45:00'", "X <= '12:00:00'",
        "X BETWEEN '08:00:00' AND '13:45:00'", "X > '00:00:00'", "X < '23:59:59'", "X IS NULL"}},
      {"TSU",
       {"TS"},
       {"X = '2024-01-05 13:45:00'", "X > '2024-01-05 13:45:00'", "X >= '2024-01-05'",
        "X < '2024-01-05'", "X <= '2024-01-05 13:45:00'", "X BETWEEN '2024-01-01' AND '2024-01-06'",
        "X > '1999-07-01 12:00:00'", "X IS NULL"}},
      {"MU",
       {"M"},
       {"X = 1.25", "X > 1.25", "X >= 1.25", "X < 1.25", "X <= 0", "X = 1", "X > -0.005",
        "X BETWEEN -1 AND 2", "X < 100", "X >= 99.99", "X IS NULL"}},
      {"BU", {"B"}, {"X = TRUE", "X = FALSE", "X <> TRUE", "X IS NULL", "X = TRUE AND ID > 1"}},
  };
  for (const RangeCases& cases : types) {
    for (const std::string& condition : cases.Conditions) {
      const std::string where = " FROM v WHERE " + condition;
      const Texts expected = Ids("SELECT ID" + With(where, cases.Unindexed));
      for (const char* column : cases.Indexed) {
        EXPECT_EQ(Ids("SELECT ID" + With(where, column)), expected)
            << condition << " on " << column;
        for (const char* aggregate : {"COUNT(*)", "MIN", "MAX"}) {
          if (aggregate[0] == 'M' && std::string(column) == "B") continue;  // no Boolean MIN
          const auto select = [&](const std::string& c) {
            const std::string what = aggregate[0] == 'C' ? aggregate : aggregate + ("(" + c + ")");
            return "SELECT " + what + With(where, c);
          };
          EXPECT_EQ(Rows(select(column)), Rows(select(cases.Unindexed))) << select(column);
        }
      }
    }
  }
}

TEST_F(TypedRangeTest, RangesReadInTheIndexOrder) {
  // Rows without ORDER BY come in the order of the index whose range served them.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"D", "DU", "X >= '2000-01-01'"},   {"E", "DU DESC", "X >= '2000-01-01'"},
      {"T", "TU DESC", "X < '23:00:00'"}, {"TS", "TSU", "X > '1999-01-01'"},
      {"M", "MU", "X BETWEEN -5 AND 5"},
  };
  for (const auto& [column, order, condition] : cases) {
    const std::string unindexed = std::string(order).substr(0, std::string(order).find(' '));
    const std::string direction =
        std::string(order).find(" DESC") != std::string::npos ? " DESC" : "";
    EXPECT_EQ(Rows("SELECT ID, " + With("X FROM v WHERE " + std::string(condition), column)),
              Rows("SELECT ID, " + With("X FROM v WHERE " + std::string(condition), unindexed) +
                   " ORDER BY 2" + direction + ", 1"))
        << column;
  }
}

TEST_F(IndexRangeTest, DataStatementsThroughTheRangeChangeWhatTheUnindexedColumnChanges) {
  // UPDATE and DELETE walk the range of the indexed column (UPDATE of the range's own key
  // another way): the rows changed and the table they leave are those of the same statement
  // on the unindexed column. Each runs in a transaction that is rolled back.
  const std::vector<std::pair<std::string, std::string>> statements = {
      {"r", "DELETE FROM r WHERE X BETWEEN 0 AND 9"},
      {"r", "DELETE FROM r WHERE X > 4 AND X < 100.5"},
      {"r", "UPDATE r SET Name = 'z' WHERE X >= 5"},
      {"r", "UPDATE r SET K = K + 100, D = D - 1, M = M + 1 WHERE X <= 5"},
      {"r", "UPDATE r SET ID = ID + 1000 WHERE X = 5"},
      {"s", "DELETE FROM s WHERE X >= 'b'"},
      {"s", "UPDATE s SET N = 'x' + N, C = 'x' + C, D = 'x' + D, M = 'x' + M WHERE X < 'b'"},
      {"s", "UPDATE s SET F = F + 1 WHERE X > 'a' AND X <= 'banana'"},
  };
  const auto execute = [&](const std::string& sql) {
    statement_->PrepareStatement(sql);
    statement_->ExecuteStatement();
    return statement_->RowsAffected();
  };
  const auto run = [&](const std::string& table, const std::string& sql) {
    execute("START TRANSACTION");
    Texts rows = {std::to_string(execute(sql))};
    const Texts contents = Rows("SELECT * FROM " + table + " ORDER BY ID");
    rows.insert(rows.end(), contents.begin(), contents.end());
    execute("ROLLBACK");
    return rows;
  };
  for (const auto& [table, sql] : statements) {
    const Texts expected = run(table, With(sql, "U"));
    const std::vector<const char*> columns = table == "r"
                                                 ? std::vector<const char*>{"K", "D", "M"}
                                                 : std::vector<const char*>{"N", "C", "D", "M"};
    for (const char* column : columns)
      EXPECT_EQ(run(table, With(sql, column)), expected) << sql << " on " << column;
  }
}

}  // namespace
}  // namespace varsek::testing
