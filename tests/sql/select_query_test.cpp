// SELECT through TQueryStatement over small tables: live and canned results, WHERE, ORDER BY,
// TOP, column names, aggregates, grouping, DISTINCT, set operations, joins and sub-queries.
#include "engine/sql/select_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/field_types.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "select_test_support.h"

namespace varsek::testing {
namespace {

using Texts = std::vector<std::string>;

class SelectTest : public SqlFixture {
 protected:
  // Runs a data statement (one without a result).
  void Change(const std::string& sql) {
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(sql);
    statement.ExecuteStatement();
  }

  void SetUp() override {
    SqlFixture::SetUp();
    // emp: primary index on ID, "ByDept" on Dept, "ByName" on Name.
    CreateTestTable(*directory_, "emp",
                    {{"ID", kTypeInteger},
                     {"Name", kTypeString, 20},
                     {"Dept", kTypeInteger},
                     {"Salary", kTypeInteger},
                     {"Bonus", kTypeFloat}},
                    {{"", {1}, true}, {"ByDept", {3}}, {"ByName", {2}}},
                    {{"1", "Ann", "1", "100", "1.5"},
                     {"2", "Bob", "1", "200", std::nullopt},
                     {"3", "Cid", "2", "150", "2.5"},
                     {"4", "Dan", "3", "300", "0.5"},
                     {"5", "Eve", std::nullopt, "50", std::nullopt}});
    CreateTestTable(*directory_, "dept", {{"DeptID", kTypeInteger}, {"DName", kTypeString, 20}},
                    {{"", {1}, true}}, {{"1", "Sales"}, {"2", "Lab"}, {"4", "Empty"}});
    CreateTestTable(*directory_, "vals", {{"V", kTypeInteger}}, {},
                    {{"2"}, {"4"}, {"4"}, {"4"}, {"5"}, {"5"}, {"7"}, {"9"}});
    CreateTestTable(*directory_, "nothing", {{"X", kTypeInteger}}, {}, {});
    CreateTestTable(*directory_, "docs", {{"ID", kTypeInteger}, {"Body", kTypeBlob}},
                    {{"", {1}, true}}, {{"1", "first text"}, {"2", std::nullopt}, {"3", "third"}});
  }
};

TEST_F(SelectTest, WhereOrderByAndTop) {
  EXPECT_EQ(Rows("SELECT Name, Salary FROM emp WHERE Salary >= 150 ORDER BY Salary DESC"),
            (Texts{"Dan|300", "Bob|200", "Cid|150"}));
  // TOP keeps the first rows of the requested order.
  EXPECT_EQ(Rows("SELECT Name, Salary FROM emp ORDER BY Salary TOP 2"),
            (Texts{"Eve|50", "Ann|100"}));
  EXPECT_EQ(Rows("SELECT ID FROM emp WHERE Name LIKE 'B%' OR Dept = 3 ORDER BY 1"),
            (Texts{"2", "4"}));
  // A NULL never equals a value; the non-indexed Bonus is tested row by row.
  EXPECT_EQ(Rows("SELECT ID FROM emp WHERE Bonus > 1 ORDER BY ID"), (Texts{"1", "3"}));
  EXPECT_EQ(Rows("SELECT ID, Salary * 2 AS Twice FROM emp WHERE ID = 4"), (Texts{"4|600"}));
  EXPECT_EQ(statement_->RowsAffected(), 1u);
  // Ordering by long computed strings (three columns of 500 characters) needs the larger key
  // pages.
  EXPECT_EQ(Rows("SELECT CAST(Name AS VARCHAR(500)) AS a, CAST(Name AS VARCHAR(500)) AS b, "
                 "CAST(Name AS VARCHAR(500)) AS c FROM emp WHERE ID < 3 ORDER BY 1 DESC, 2, 3"),
            (Texts{"Bob|Bob|Bob", "Ann|Ann|Ann"}));
}

TEST_F(SelectTest, OrderByKeepsTheOrderOfEqualKeys) {
  // Rows whose ordering values are equal come in the order the scan produced them (the
  // primary index), ascending or descending; NULLs sort as they do in an index.
  CreateTestTable(*directory_, "mix",
                  {{"N", kTypeInteger}, {"S", kTypeString, 10}, {"Grp", kTypeInteger}},
                  {{"", {1}, true}},
                  {{"1", "b", "2"},
                   {"2", "A", std::nullopt},
                   {"3", "a", "1"},
                   {"4", "B", "2"},
                   {"5", std::nullopt, "1"},
                   {"6", "c", std::nullopt}});
  const struct {
    const char* Sql;
    Texts Expected;
  } cases[] = {
      {"SELECT N, Grp FROM mix ORDER BY Grp", {"2|NULL", "6|NULL", "3|1", "5|1", "1|2", "4|2"}},
      {"SELECT N, Grp FROM mix ORDER BY Grp DESC",
       {"1|2", "4|2", "3|1", "5|1", "2|NULL", "6|NULL"}},
      {"SELECT N, Grp FROM mix ORDER BY Grp DESC, N DESC TOP 3", {"4|2", "1|2", "5|1"}},
      {"SELECT N, Grp FROM mix ORDER BY Grp TOP 3", {"2|NULL", "6|NULL", "3|1"}},
      {"SELECT S, N FROM mix ORDER BY S", {"NULL|5", "A|2", "B|4", "a|3", "b|1", "c|6"}},
      {"SELECT S, N FROM mix ORDER BY S NOCASE", {"NULL|5", "A|2", "a|3", "b|1", "B|4", "c|6"}},
      {"SELECT Grp, COUNT(*) FROM mix GROUP BY Grp ORDER BY 2 DESC, 1", {"NULL|2", "1|2", "2|2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows(c.Sql), c.Expected) << c.Sql;
}

TEST_F(SelectTest, ParametersTakeTheirBoundValues) {
  statement_->PrepareStatement("SELECT Name FROM emp WHERE ID = ? OR Name = ? ORDER BY 1");
  ASSERT_EQ(statement_->Parameters().size(), 2u);
  statement_->Parameters()[0]->SetIntegerValue(3);
  statement_->Parameters()[1]->SetStringValue("Ann");
  result_ = statement_->ExecuteStatement();
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"Ann", "Cid"}));
  statement_->Parameters()[0]->SetIntegerValue(4);
  result_ = statement_->ExecuteStatement();
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"Ann", "Dan"}));
}

TEST_F(SelectTest, IntoWritesATableThatStays) {
  Run("SELECT Name, Salary * 2 AS Twice INTO rich FROM emp WHERE Salary > 100", true);
  EXPECT_FALSE(result_->IsLive());
  result_.reset();
  EXPECT_EQ(Rows("SELECT * FROM rich ORDER BY Twice"), (Texts{"Cid|300", "Bob|400", "Dan|600"}));
  // A second INTO of the same name finds the table there.
  EXPECT_FALSE(ErrorOf("SELECT Name INTO rich FROM emp").empty());
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM rich"), (Texts{"3"}));
}

TEST_F(SelectTest, TablesOfOtherDatabases) {
  TDataDirectory& memory = session_->OpenDataDirectory("Memory", "", false);
  CreateTestTable(memory, "codes", {{"Code", kTypeInteger}}, {}, {{"1"}, {"3"}});
  EXPECT_EQ(Rows("SELECT e.Name FROM emp e, Memory\\codes c WHERE e.Dept = c.Code ORDER BY 1"),
            (Texts{"Ann", "Bob", "Dan"}));
  EXPECT_EQ(Rows("SELECT emp.Name FROM db\\emp WHERE emp.ID = 2"), (Texts{"Bob"}));
  session_->CloseDataDirectory(&memory);
}

TEST_F(SelectTest, EncryptedResults) {
  EXPECT_EQ(Rows("SELECT Name FROM emp WHERE Dept = 1 ORDER BY Name ENCRYPTED WITH 'secret'"),
            (Texts{"Ann", "Bob"}));
  Run("SELECT Name INTO hidden FROM emp WHERE Dept = 2 ENCRYPTED WITH 'secret'");
  result_.reset();
  EXPECT_EQ(Rows("SELECT * FROM hidden"), (Texts{"Cid"}));
}

TEST_F(SelectTest, LiveResultOnlyWhenAnIndexServesTheOrder) {
  Run("SELECT * FROM emp WHERE Dept = 1 ORDER BY ID", true);
  EXPECT_TRUE(result_->IsLive());
  EXPECT_TRUE(statement_->ResultIsLive());
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"1|Ann|1|100|1.5000", "2|Bob|1|200|NULL"}));
  // The live cursor is the table's own: a row appended later shows.
  Run("SELECT * FROM emp ORDER BY ID", true);
  AppendTestRows(*directory_, "emp", {{"6", "Fay", "1", "10", std::nullopt}});
  EXPECT_EQ(ReadRows(Cursor()).back(), "6|Fay|1|10|NULL");

  Run("SELECT * FROM emp ORDER BY Name", true);
  EXPECT_TRUE(result_->IsLive());
  EXPECT_EQ(ReadRows(Cursor()).front(), "1|Ann|1|100|1.5000");

  const struct {
    const char* sql;
    bool live;
  } cases[] = {
      {"SELECT * FROM emp ORDER BY Salary", true},  // no index on Salary
      {"SELECT ID, Body + 'x' FROM docs", true},    // a computed BLOB column
      {"SELECT DISTINCT * FROM emp", true},        {"SELECT * FROM emp TOP 2", true},
      {"SELECT * FROM emp ORDER BY ID", false},  // not asked for
  };
  for (const auto& c : cases) {
    Run(c.sql, c.live);
    EXPECT_FALSE(result_->IsLive()) << c.sql;
  }
}

// A live result without ORDER BY reads the table in physical record order: a record written
// into the place a deleted one left comes where that one was, not by its key.
TEST_F(SelectTest, LiveResultWithoutOrderIsInPhysicalOrder) {
  Change("DELETE FROM emp WHERE ID = 2");
  Change("INSERT INTO emp (ID, Name, Dept, Salary) VALUES (9, 'Ivy', 2, 50)");
  Run("SELECT * FROM emp", true);
  ASSERT_TRUE(result_->IsLive());
  const Texts physical = ReadRows(Cursor());
  ASSERT_GE(physical.size(), 2u);
  EXPECT_EQ(physical[0].substr(0, 2), "1|");
  EXPECT_EQ(physical[1].substr(0, 2), "9|");
  // With a filter too; ORDER BY the primary index fields keeps the key order.
  Run("SELECT * FROM emp WHERE Dept = 2 OR ID = 1", true);
  ASSERT_TRUE(result_->IsLive());
  const Texts filtered = ReadRows(Cursor());
  ASSERT_FALSE(filtered.empty());
  EXPECT_EQ(filtered[0].substr(0, 2), "1|");
  EXPECT_EQ(filtered[1].substr(0, 2), "9|");
  Run("SELECT * FROM emp ORDER BY ID", true);
  const Texts keyed = ReadRows(Cursor());
  EXPECT_EQ(keyed.back().substr(0, 2), "9|");
  // The same rows as the canned result, which reads them in key order.
  Texts canned = Rows("SELECT * FROM emp");
  Texts live = physical;
  std::sort(canned.begin(), canned.end());
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, canned);
}

// A canned result written into the session's in-memory database is the query's own table: an
// application's trigger or error hook hears nothing of its rows. Results of many rows (several
// index pages) read the same forwards and backwards, with TOP, grouping and ordering built on
// the written rows.
TEST_F(SelectTest, CannedResultRowsAreWrittenAtOnce) {
  std::vector<TestRow> rows;
  for (int i = 1; i <= 3000; ++i)
    rows.push_back({std::to_string(i), std::to_string((i * 7919) % 3001)});
  CreateTestTable(*directory_, "many", {{"K", kTypeInteger}, {"V", kTypeInteger}}, {}, rows);
  int triggers = 0;
  session_->Engine().OnTrigger = [&](TTriggerKind, TDataSession&, const uint8_t*, uint8_t*,
                                     uint32_t, TDataCursor&, TDataDirectory&) { ++triggers; };
  const Texts forward = Rows("SELECT V, K FROM many WHERE K > 10");
  ASSERT_EQ(forward.size(), 2990u);
  EXPECT_EQ(forward.front(), std::to_string((11 * 7919) % 3001) + "|11");
  EXPECT_EQ(triggers, 0);
  Run("SELECT V, K FROM many WHERE K > 10");
  TDataCursor& cursor = Cursor();
  EXPECT_EQ(cursor.RecordCount(), 2990u);
  cursor.SetToEnd();
  Texts backward;
  std::vector<uint8_t> buffer(cursor.RecordSize());
  while (cursor.GetPriorRecord(buffer.data()) == 0) backward.push_back("");
  EXPECT_EQ(backward.size(), 2990u);
  EXPECT_EQ(Rows("SELECT K, V FROM many ORDER BY V DESC TOP 3"),
            (Texts{"1913|3000", "825|2999", "2738|2998"}));
  EXPECT_EQ(Rows("SELECT K FROM many WHERE K <= 4 ORDER BY K DESC"), (Texts{"4", "3", "2", "1"}));
  EXPECT_EQ(Rows("SELECT K < 1000, COUNT(*) FROM many GROUP BY 1"),
            (Texts{"FALSE|2001", "TRUE|999"}));
  EXPECT_EQ(triggers, 0);
  // The hook is in place: a real insert is heard.
  Change("INSERT INTO many VALUES (3001, 0)");
  EXPECT_EQ(triggers, 2);
  session_->Engine().OnTrigger = nullptr;
}

TEST_F(SelectTest, ColumnNames) {
  EXPECT_EQ(Names("SELECT Name, Name, name FROM emp"), (Texts{"Name", "Name_1", "name_2"}));
  EXPECT_EQ(
      Names("SELECT SUM(Salary), MIN(Salary), COUNT(*), AVG(Salary + 1), Salary + 1 AS "
            "RecordID FROM emp GROUP BY Salary"),
      (Texts{"Sum Of Salary", "Min Of Salary", "Count Of All", "Average Of Expr", "RecordID_1"}));
  EXPECT_EQ(Names("SELECT ID * 2, ID + 1 FROM emp"), (Texts{"Expression", "Expression_1"}));
  // Names are cut to 60 characters; a numbered duplicate shortens its base to fit.
  const std::string long_name(70, 'a');
  EXPECT_EQ(Names("SELECT ID AS " + long_name + ", Name AS " + long_name + " FROM emp"),
            (Texts{std::string(60, 'a'), std::string(58, 'a') + "_1"}));
  EXPECT_EQ(Names("SELECT e.*, d.DName FROM emp e, dept d WHERE e.Dept = d.DeptID"),
            (Texts{"ID", "Name", "Dept", "Salary", "Bonus", "DName"}));
}

TEST_F(SelectTest, AggregatesAndTheirNullRules) {
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM nothing"), (Texts{"0"}));
  EXPECT_EQ(Rows("SELECT SUM(X), COUNT(X), MIN(X) FROM nothing"), (Texts{"NULL|0|NULL"}));
  EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(Dept), COUNT(Bonus) FROM emp"), (Texts{"5|4|3"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM emp WHERE Dept = 1"), (Texts{"2"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM emp WHERE Bonus > 1"), (Texts{"2"}));
  // Integer average divides as integers; the sum of Integers is a LargeInt.
  EXPECT_EQ(Rows("SELECT AVG(Salary), SUM(Salary), MAX(Name) FROM emp"), (Texts{"160|800|Eve"}));
  EXPECT_EQ(Rows("SELECT STDDEV(V) FROM vals"), (Texts{"2.1381"}));
  EXPECT_EQ(Rows("SELECT STDDEV(V) FROM vals WHERE V = 9"), (Texts{"0.0000"}));
  EXPECT_EQ(Rows("SELECT SUM(Salary) / 2 FROM emp"), (Texts{"400.0000"}));
  // MIN and MAX of a column leading an index come from its ends, NULLs passed over.
  EXPECT_EQ(Rows("SELECT MIN(Dept) FROM emp"), (Texts{"1"}));
  EXPECT_EQ(Rows("SELECT MAX(Dept) FROM emp"), (Texts{"3"}));
  EXPECT_EQ(Rows("SELECT MIN(Name) FROM emp WHERE Salary > 100"), (Texts{"Bob"}));
  EXPECT_EQ(Rows("SELECT MAX(Dept) FROM emp WHERE Dept < 3"), (Texts{"2"}));
  EXPECT_EQ(Rows("SELECT MIN(X) FROM nothing"), (Texts{"NULL"}));
}

TEST_F(SelectTest, BlobColumnsAreCopiedIntoCannedResults) {
  EXPECT_EQ(Rows("SELECT ID, Body FROM docs ORDER BY ID DESC"),
            (Texts{"3|third", "2|NULL", "1|first text"}));
  // A value with zero bytes inside is copied whole, not cut at the first zero.
  AppendTestRows(*directory_, "docs", {{"4", std::string("a\0b\0", 4)}});
  EXPECT_EQ(Rows("SELECT Body FROM docs WHERE ID = 4 TOP 1"), (Texts{std::string("a\0b\0", 4)}));
  EXPECT_EQ(Rows("SELECT ID FROM docs WHERE Body LIKE '%text%'"), (Texts{"1"}));
  EXPECT_EQ(Rows("SELECT Body FROM docs WHERE ID = 3 UNION ALL SELECT Body FROM docs WHERE ID = 1"),
            (Texts{"third", "first text"}));
}

TEST_F(SelectTest, GroupByHavingAndRunningSum) {
  EXPECT_EQ(Rows("SELECT Dept, COUNT(*), SUM(Salary) FROM emp GROUP BY Dept"),
            (Texts{"NULL|1|50", "1|2|300", "2|1|150", "3|1|300"}));
  // GROUP BY 2 groups by the second result column.
  EXPECT_EQ(Rows("SELECT COUNT(*), V FROM vals GROUP BY 2"),
            (Texts{"1|2", "3|4", "2|5", "1|7", "1|9"}));
  // Group items that are source columns outside the select list, and expressions over them.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM emp GROUP BY Dept"), (Texts{"1", "2", "1", "1"}));
  EXPECT_EQ(Rows("SELECT Dept * 10, MAX(Name) FROM emp WHERE Dept > 1 GROUP BY Dept"),
            (Texts{"20|Cid", "30|Dan"}));
  EXPECT_EQ(Rows("SELECT V, COUNT(*) FROM vals GROUP BY V HAVING COUNT(*) > 1"),
            (Texts{"4|3", "5|2"}));
  // HAVING may test an aggregate the select list does not show.
  EXPECT_EQ(Rows("SELECT Dept FROM emp GROUP BY Dept HAVING SUM(Salary) >= 300"),
            (Texts{"1", "3"}));
  EXPECT_EQ(Rows("SELECT V, RUNSUM(V) FROM vals GROUP BY V ORDER BY V"),
            (Texts{"2|2", "4|14", "5|24", "7|31", "9|40"}));
}

TEST_F(SelectTest, DistinctAndSetOperations) {
  EXPECT_EQ(Rows("SELECT DISTINCT V FROM vals ORDER BY V"), (Texts{"2", "4", "5", "7", "9"}));
  EXPECT_EQ(Rows("SELECT V FROM vals WHERE V < 5 UNION SELECT Dept FROM emp ORDER BY 1"),
            (Texts{"NULL", "1", "2", "3", "4"}));
  EXPECT_EQ(Rows("SELECT V FROM vals WHERE V < 5 UNION ALL SELECT Dept FROM emp WHERE Dept = 2 "
                 "ORDER BY 1"),
            (Texts{"2", "2", "4", "4", "4"}));
  EXPECT_EQ(Rows("SELECT V FROM vals INTERSECT SELECT Dept FROM emp ORDER BY 1"), (Texts{"2"}));
  EXPECT_EQ(Rows("SELECT V FROM vals INTERSECT ALL SELECT V FROM vals WHERE V <> 4 UNION ALL "
                 "SELECT V FROM vals WHERE V = 4 ORDER BY 1"),
            (Texts{"2", "4", "4", "4", "5", "5", "7", "9"}));
  // ORDER BY and TOP apply to the merged result; parts of other types are converted.
  EXPECT_EQ(Rows("SELECT V FROM vals UNION SELECT Bonus FROM emp ORDER BY 1 DESC TOP 3"),
            (Texts{"9", "7", "5"}));
  EXPECT_EQ(Rows("SELECT V FROM vals EXCEPT SELECT Salary / 25 FROM emp ORDER BY 1"),
            (Texts{"5", "7", "9"}));
  EXPECT_EQ(Rows("SELECT V FROM vals EXCEPT ALL SELECT V FROM vals WHERE V = 4 ORDER BY 1"),
            (Texts{"2", "5", "5", "7", "9"}));
  // A later part removes or keeps rows an earlier part added.
  EXPECT_EQ(Rows("SELECT ID FROM emp WHERE ID <= 2 UNION ALL SELECT ID FROM emp WHERE ID >= 4 "
                 "EXCEPT ALL SELECT ID FROM emp WHERE ID = 5"),
            (Texts{"1", "2", "4"}));
  EXPECT_EQ(Rows("SELECT V FROM vals WHERE V = 2 UNION ALL SELECT V FROM vals WHERE V = 9 "
                 "INTERSECT SELECT V FROM vals WHERE V = 9 ORDER BY 1"),
            (Texts{"9"}));
}

TEST_F(SelectTest, CompanionColumnsOfAverageAndDeviation) {
  // Groups with values, with NULLs among them, and with NULLs only.
  CreateTestTable(*directory_, "obs",
                  {{"G", kTypeString, 5}, {"X", kTypeInteger}, {"F", kTypeFloat}}, {},
                  {{"a", "2", "2.0"},
                   {"a", std::nullopt, std::nullopt},
                   {"a", "4", "4.0"},
                   {"b", std::nullopt, std::nullopt},
                   {"c", "5", "5.0"}});
  // Each AVG column has a hidden count, each STDDEV column a hidden count and sum, named after
  // their own field numbers; they follow the result columns and are never shown.
  Run("SELECT G, AVG(X), STDDEV(F) FROM obs GROUP BY G");
  EXPECT_EQ(ColumnNames(Cursor()), (Texts{"G", "Average Of X", "StdDev Of F"}));
  EXPECT_EQ(ColumnNames(Cursor(), true),
            (Texts{"G", "Average Of X", "StdDev Of F", "Sys__Avg__Count4", "Sys__StdDev__Count5",
                   "Sys__StdDev__Sum6"}));
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"a|3|1.4142", "b|0|NULL", "c|5|0.0000"}));
  EXPECT_EQ(ReadRows(Cursor(), true),
            (Texts{"a|3|1.4142|2|2|6.0000", "b|0|NULL|0|0|NULL", "c|5|0.0000|1|1|5.0000"}));
  const struct {
    const char* Sql;
    Texts Shown;
    Texts All;
  } cases[] = {
      // One grouped row; an integer average of no values is 0, a float one NULL.
      {"SELECT AVG(X), COUNT(*) FROM obs", {"3|5"}, {"3|5|3"}},
      {"SELECT AVG(X), AVG(F) FROM obs WHERE X IS NULL", {"0|NULL"}, {"0|NULL|0|0"}},
      {"SELECT STDDEV(X) FROM obs WHERE G = 'b'", {"NULL"}, {"NULL|0|NULL"}},
      // HAVING and ORDER BY over an average; the companions travel with their rows.
      {"SELECT G, AVG(X) FROM obs GROUP BY G HAVING AVG(X) > 2 ORDER BY 2 DESC",
       {"c|5", "a|3"},
       {"c|5|1", "a|3|2"}},
      // An expression over an aggregate is no AVG column: no companion.
      {"SELECT G, AVG(X) * 2 FROM obs GROUP BY G", {"a|6", "b|0", "c|10"}, {"a|6", "b|0", "c|10"}},
  };
  for (const auto& c : cases) {
    Run(c.Sql);
    EXPECT_EQ(ReadRows(Cursor()), c.Shown) << c.Sql;
    EXPECT_EQ(ReadRows(Cursor(), true), c.All) << c.Sql;
  }
  // Set operations compare the result columns only: the first query's counts do not keep
  // its rows apart from a part's equal rows.
  EXPECT_EQ(Rows("SELECT G, AVG(X) FROM obs GROUP BY G EXCEPT SELECT G, X FROM obs WHERE X = 5"),
            (Texts{"a|3", "b|0"}));
  EXPECT_EQ(Rows("SELECT G, AVG(X) FROM obs GROUP BY G UNION SELECT G, X FROM obs WHERE X = 5"),
            (Texts{"a|3", "b|0", "c|5"}));
}

TEST_F(SelectTest, IntersectAndExceptAllKeepTheFirstEqualRows) {
  // l holds 1, 2, 1, 3, 1, 2 in this order; r holds 1, 1, 2, 4, 2, 2. Without ORDER BY the
  // result keeps the first query's order, which shows which of the equal rows stayed.
  CreateTestTable(*directory_, "l", {{"ID", kTypeInteger}, {"N", kTypeInteger}}, {{"", {1}, true}},
                  {{"1", "1"}, {"2", "2"}, {"3", "1"}, {"4", "3"}, {"5", "1"}, {"6", "2"}});
  CreateTestTable(*directory_, "r", {{"ID", kTypeInteger}, {"N", kTypeInteger}}, {{"", {1}, true}},
                  {{"1", "1"}, {"2", "1"}, {"3", "2"}, {"4", "4"}, {"5", "2"}, {"6", "2"}});
  const struct {
    const char* Sql;
    Texts Expected;
  } cases[] = {
      {"SELECT ID, N FROM l WHERE ID < 0 INTERSECT ALL SELECT ID, N FROM r", {}},
      {"SELECT N FROM l INTERSECT ALL SELECT N FROM r WHERE ID <= 3", {"1", "2", "1"}},
      {"SELECT N FROM l INTERSECT SELECT N FROM r WHERE ID <= 3", {"1", "2"}},
      {"SELECT N FROM l EXCEPT ALL SELECT N FROM r WHERE ID IN (1, 3)", {"1", "3", "1", "2"}},
      {"SELECT N FROM l EXCEPT SELECT N FROM r WHERE ID = 1", {"2", "3"}},
      {"SELECT N FROM l EXCEPT ALL SELECT N FROM l", {}},
      // Three 1s meet two, two 2s meet three: two of each stay, then one 1 goes.
      {"SELECT N FROM l INTERSECT ALL SELECT N FROM r", {"1", "2", "1", "2"}},
      {"SELECT N FROM l INTERSECT ALL SELECT N FROM r EXCEPT ALL SELECT N FROM r WHERE ID = 1",
       {"2", "1", "2"}},
      // A second INTERSECT ALL marks anew.
      {"SELECT N FROM l INTERSECT ALL SELECT N FROM r INTERSECT ALL SELECT N FROM l WHERE ID > 2",
       {"1", "2", "1"}},
      {"SELECT N FROM l EXCEPT ALL SELECT N FROM r WHERE ID = 1 UNION ALL SELECT N FROM r WHERE "
       "ID = 4",
       {"2", "1", "3", "1", "2", "4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows(c.Sql), c.Expected) << c.Sql;
  // The hidden mark column of an INTERSECT: set on the rows the last INTERSECT kept, not on
  // rows a later part added.
  Run("SELECT N FROM l INTERSECT ALL SELECT N FROM r WHERE ID <= 3 UNION ALL SELECT N FROM r "
      "WHERE ID = 4");
  EXPECT_EQ(ColumnNames(Cursor(), true), (Texts{"N", "Sys__Intersect__Mark2"}));
  EXPECT_EQ(ReadRows(Cursor(), true), (Texts{"1|TRUE", "2|TRUE", "1|TRUE", "4|NULL"}));
}

TEST_F(SelectTest, IndexesOfACannedResult) {
  // The grouping, de-duplicating and ordering indexes stay while the result lives; the merge
  // index of a set operation is dropped after each part. The rows still come in order.
  const struct {
    const char* Sql;
    Texts Indexes;
    Texts Rows;
  } cases[] = {
      {"SELECT Dept, COUNT(*) FROM emp GROUP BY Dept",
       {"GroupBy:1"},
       {"NULL|1", "1|2", "2|1", "3|1"}},
      {"SELECT COUNT(*), Dept FROM emp GROUP BY Dept ORDER BY 1 DESC, 2",
       {"GroupBy:2", "OrderBy:1,2"},
       {"2|1", "1|NULL", "1|2", "1|3"}},
      {"SELECT DISTINCT Dept FROM emp WHERE Dept IS NOT NULL", {"Distinct:1"}, {"1", "2", "3"}},
      {"SELECT DISTINCT Salary, Dept FROM emp WHERE Dept = 1 ORDER BY 1 DESC",
       {"Distinct:1,2", "OrderBy:1"},
       {"200|1", "100|1"}},
      {"SELECT Name, Salary FROM emp WHERE Salary > 100 ORDER BY Salary",
       {"OrderBy:2"},
       {"Cid|150", "Bob|200", "Dan|300"}},
      {"SELECT V FROM vals WHERE V > 5 UNION SELECT Dept FROM emp WHERE Dept = 3",
       {},
       {"7", "9", "3"}},
      {"SELECT Name FROM emp WHERE Salary > 250", {}, {"Dan"}},
  };
  for (const auto& c : cases) {
    Run(c.Sql);
    EXPECT_EQ(IndexesOf(Cursor()), c.Indexes) << c.Sql;
    EXPECT_EQ(ReadRows(Cursor()), c.Rows) << c.Sql;
  }
}

TEST_F(SelectTest, Joins) {
  EXPECT_EQ(Rows("SELECT e.Name, d.DName FROM emp e INNER JOIN dept d ON e.Dept = d.DeptID "
                 "ORDER BY e.Name"),
            (Texts{"Ann|Sales", "Bob|Sales", "Cid|Lab"}));
  // A LEFT OUTER row without a match gets NULLs; a WHERE condition on the inner table is
  // applied after the join and can remove such rows.
  EXPECT_EQ(Rows("SELECT d.DName, e.Name FROM dept d LEFT OUTER JOIN emp e ON e.Dept = d.DeptID "
                 "ORDER BY d.DName, e.Name"),
            (Texts{"Empty|NULL", "Lab|Cid", "Sales|Ann", "Sales|Bob"}));
  EXPECT_EQ(Rows("SELECT d.DName, e.Name FROM dept d LEFT OUTER JOIN emp e ON e.Dept = d.DeptID "
                 "WHERE e.Salary > 100 ORDER BY 1"),
            (Texts{"Lab|Cid", "Sales|Bob"}));
  EXPECT_EQ(Rows("SELECT d.DName, e.Name FROM emp e RIGHT OUTER JOIN dept d ON e.Dept = d.DeptID "
                 "ORDER BY 1, 2"),
            (Texts{"Empty|NULL", "Lab|Cid", "Sales|Ann", "Sales|Bob"}));
  // A RIGHT OUTER join after an inner join: the right-hand table drives, and the inner join
  // before it is the group that gives NULLs when none of its combinations matches.
  EXPECT_EQ(Rows("SELECT d.DName, e.Name, v.V FROM emp e JOIN vals v ON v.V = e.ID RIGHT OUTER "
                 "JOIN dept d ON d.DeptID = e.Dept ORDER BY 1, 2"),
            (Texts{"Empty|NULL|NULL", "Lab|NULL|NULL", "Sales|Bob|2"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM emp, dept"), (Texts{"15"}));
  // A comma table joined from one table by several WHERE comparisons, and a JOIN whose ON
  // condition names two earlier tables.
  EXPECT_EQ(Rows("SELECT e.ID FROM emp e, dept d WHERE e.Dept = d.DeptID AND d.DeptID < e.ID "
                 "ORDER BY 1"),
            (Texts{"2", "3"}));
  EXPECT_EQ(Rows("SELECT e.Name, d.DName FROM emp e JOIN vals v ON v.V = e.ID JOIN dept d ON "
                 "d.DeptID = e.Dept AND d.DeptID < v.V"),
            (Texts{"Bob|Sales"}));
  // A table joined to itself: two cursors, the lookup through the primary index.
  EXPECT_EQ(Rows("SELECT a.ID, b.ID FROM emp a JOIN emp b ON b.ID = a.ID + 1 ORDER BY 1"),
            (Texts{"1|2", "2|3", "3|4", "4|5"}));
  EXPECT_EQ(Rows("SELECT e.ID FROM emp e, dept d WHERE e.Dept = d.DeptID AND d.DName = 'Lab'"),
            (Texts{"3"}));
  // A WHERE condition spanning two tables with OR stays whole.
  EXPECT_EQ(Rows("SELECT e.ID, d.DeptID FROM emp e, dept d WHERE e.Dept = d.DeptID OR "
                 "(e.ID = 5 AND d.DeptID = 4) ORDER BY 1"),
            (Texts{"1|1", "2|1", "3|2", "5|4"}));
}

TEST_F(SelectTest, SeveralRightOuterJoins) {
  // Each RIGHT OUTER join re-roots the chain before it: the right-hand table drives and the
  // chain so far is its group of NULL-able tables, nested within the next one's.
  const struct {
    const char* Sql;
    Texts Expected;
  } cases[] = {
      // The second ON condition names a table of the first join's preserved side.
      {"SELECT e.Name, d.DName, v.V FROM emp e RIGHT OUTER JOIN dept d ON e.Dept = d.DeptID "
       "RIGHT OUTER JOIN vals v ON v.V = d.DeptID * 2 ORDER BY 3, 1",
       {"Ann|Sales|2", "Bob|Sales|2", "Cid|Lab|4", "Cid|Lab|4", "Cid|Lab|4", "NULL|NULL|5",
        "NULL|NULL|5", "NULL|NULL|7", "NULL|NULL|9"}},
      // ... a table the first join may leave NULL: tested once the group is joined.
      {"SELECT e.Name, d.DName, v.V FROM emp e RIGHT OUTER JOIN dept d ON e.Dept = d.DeptID "
       "RIGHT OUTER JOIN vals v ON v.V = e.ID ORDER BY 3, 1",
       {"Bob|Sales|2", "NULL|NULL|4", "NULL|NULL|4", "NULL|NULL|4", "NULL|NULL|5", "NULL|NULL|5",
        "NULL|NULL|7", "NULL|NULL|9"}},
      // A row of NULLs of the inner group can match the outer ON condition.
      {"SELECT d.DName, v.V FROM emp e RIGHT OUTER JOIN dept d ON e.Dept = d.DeptID RIGHT OUTER "
       "JOIN vals v ON e.ID IS NULL AND v.V = 2 ORDER BY 2, 1",
       {"Empty|2", "NULL|4", "NULL|4", "NULL|4", "NULL|5", "NULL|5", "NULL|7", "NULL|9"}},
      // A LEFT OUTER join inside the re-rooted group.
      {"SELECT d.DName, e.Name, v.V FROM dept d LEFT OUTER JOIN emp e ON e.Dept = d.DeptID RIGHT "
       "OUTER JOIN vals v ON v.V = d.DeptID * 2 ORDER BY 3, 2",
       {"Sales|Ann|2", "Sales|Bob|2", "Lab|Cid|4", "Lab|Cid|4", "Lab|Cid|4", "NULL|NULL|5",
        "NULL|NULL|5", "NULL|NULL|7", "NULL|NULL|9"}},
      // A comma makes a product with the whole re-rooted chain: nothing times it is nothing.
      {"SELECT COUNT(*) FROM nothing n, emp e RIGHT OUTER JOIN dept d ON e.Dept = d.DeptID", {"0"}},
      {"SELECT d.DName, v.V FROM dept d, emp e RIGHT OUTER JOIN vals v ON v.V = e.ID WHERE "
       "d.DeptID = 4 ORDER BY 2",
       {"Empty|2", "Empty|4", "Empty|4", "Empty|4", "Empty|5", "Empty|5", "Empty|7", "Empty|9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows(c.Sql), c.Expected) << c.Sql;
  // The plan shows the re-rooted order with the group's condition.
  Run("SELECT e.Name FROM emp e RIGHT OUTER JOIN dept d ON e.Dept = d.DeptID RIGHT OUTER JOIN "
      "vals v ON v.V = e.ID",
      false, true);
  const std::string plan = statement_->PlanText();
  for (const char* line :
       {"The driver table is the vals table (v)",
        "The dept table (d) is joined to the vals table (v) with the LEFT OUTE", "v.V = e.ID",
        "The emp table (e) is joined to the dept table (d) with "}) {
    EXPECT_NE(plan.find(line), std::string::npos) << line << "\n" << plan;
  }
}

TEST_F(SelectTest, JoinOrderingAndCosts) {
  const struct {
    const char* Sql;
    Texts Rows;
    std::vector<std::string> Lines;
    std::vector<std::string> Absent;
  } cases[] = {
      // The smaller dept drives; the LEFT OUTER joined vals follows emp, which its condition
      // names, and is never a driver.
      {"SELECT d.DName, e.Name, v.V FROM emp e JOIN dept d ON d.DeptID = e.Dept LEFT OUTER JOIN "
       "vals v ON v.V = e.ID ORDER BY 2",
       {"Sales|Ann|NULL", "Sales|Bob|2", "Lab|Cid|NULL"},
       {"-----------------------\r\n\r\nThe driver table is the dept table (d)",
        "The vals table (v) is joined to the emp table (e) with the LEFT OUTER JOIN expre",
        // The declared order keeps its own joins' conditions.
        "The dept table (d) is joined to the emp table (e) with the INNER JOIN"},
       {"CARTESIAN"}},
      // A RIGHT OUTER join re-rooted to emp, then INNER joined to the smaller dept: dept drives
      // and the LEFT OUTER joined vals still follows emp.
      {"SELECT e.Name, v.V, d.DName FROM vals v RIGHT OUTER JOIN emp e ON v.V = e.ID INNER JOIN "
       "dept d ON d.DeptID = e.Dept ORDER BY 1",
       {"Ann|NULL|Sales", "Bob|2|Sales", "Cid|NULL|Lab"},
       {"-----------------------\r\n\r\nThe driver table is the dept table (d)\r\n\r\nThe emp "
        "table (e) is joined to the dept table (d) with the INNER JOIN",
        "The vals table (v) is joined to the emp table (e) with the LEFT OUTER JOIN"},
       {}},
      // ... and a group of two tables moves behind emp as one block, in its own order.
      {"SELECT e.Name, v.V, d.DName FROM vals v JOIN emp e2 ON e2.ID = v.V RIGHT OUTER JOIN emp e "
       "ON e2.ID = e.ID INNER JOIN dept d ON d.DeptID = e.Dept ORDER BY 1",
       {"Ann|NULL|Sales", "Bob|2|Sales", "Cid|NULL|Lab"},
       {"-----------------------\r\n\r\nThe driver table is the dept table (d)\r\n\r\nThe emp "
        "table (e) is joined to the dept table (d) with the INNER JOIN",
        "The vals table (v) is joined to the emp table (e) with a",
        "The emp table (e2) is joined to the emp table (e) with the INNER JOIN"},
       {}},
      // By record counts the three depts drive ...
      {"SELECT e.Name, d.DName FROM emp e, dept d WHERE e.Dept = d.DeptID AND e.ID = 3",
       {"Cid|Lab"},
       {"-----------------------\r\n\r\nThe driver table is the dept table (d)",
        "Costs ARE NOT being taken into account"},
       {"estimated to cost"}},
      // ... by cost the one row emp's filter leaves does.
      {"SELECT e.Name, d.DName FROM emp e, dept d WHERE e.Dept = d.DeptID AND e.ID = 3 "
       "JOINOPTIMIZECOSTS",
       {"Cid|Lab"},
       {"The joins are already in optimal order",
        "has been rewritten and is OPTIMIZED and is estimated to cost 56 bytes per",
        "Costs ARE being taken into account"},
       {"Optimized Join Ordering"}},
      // An un-optimized condition costs a read of the table: more than a selective filter, so it
      // is tested on each candidate row ...
      {"SELECT e.Name FROM emp e, dept d WHERE e.Dept = d.DeptID AND e.ID < 3 AND e.Bonus > 1 "
       "JOINOPTIMIZECOSTS",
       {"Ann"},
       {"is UN-OPTIMIZED and will be applied to each candidate row in the emp table (e)"},
       {}},
      // ... but no more than a filter covering every row: then it is a filter as well.
      {"SELECT e.Name FROM emp e, dept d WHERE e.Dept = d.DeptID AND e.ID < 9 AND e.Bonus > 1 "
       "ORDER BY 1 JOINOPTIMIZECOSTS",
       {"Ann", "Cid"},
       {"e.Bonus > 1\r\n\r\nis UN-OPTIMIZED, covers"},
       {"applied to each candidate row in the emp"}},
      // Without costs a table's second condition is tested on each candidate row.
      {"SELECT e.Name FROM emp e, dept d WHERE e.Dept = d.DeptID AND e.ID < 9 AND e.Bonus > 1 "
       "ORDER BY 1",
       {"Ann", "Cid"},
       {"is UN-OPTIMIZED and will be applied to each candidate row in the emp table (e)"},
       {}},
  };
  for (const auto& c : cases) {
    Run(c.Sql, false, true);
    EXPECT_EQ(ReadRows(Cursor()), c.Rows) << c.Sql;
    const std::string plan = statement_->PlanText();
    for (const std::string& line : c.Lines)
      EXPECT_NE(plan.find(line), std::string::npos) << c.Sql << "\nmissing: " << line << "\n"
                                                    << plan;
    for (const std::string& line : c.Absent)
      EXPECT_EQ(plan.find(line), std::string::npos) << c.Sql << "\nfound: " << line << "\n" << plan;
  }
}

TEST_F(SelectTest, InSubQueries) {
  EXPECT_EQ(Rows("SELECT Name FROM emp WHERE Dept IN (SELECT DeptID FROM dept WHERE DName <> "
                 "'Lab') ORDER BY Name"),
            (Texts{"Ann", "Bob"}));
  EXPECT_EQ(Rows("SELECT Name FROM emp WHERE Dept NOT IN (SELECT DeptID FROM dept) ORDER BY 1"),
            (Texts{"Dan", "Eve"}));
  // The sub-query's plan comes before its parent's sections.
  Run("SELECT Name FROM emp WHERE Dept IN (SELECT DeptID FROM dept)", false, true);
  const std::string plan = statement_->PlanText();
  const size_t sub = plan.find(std::string(80, '-') + "\r\nSub-query\r\n");
  EXPECT_NE(sub, std::string::npos) << plan;
  EXPECT_LT(sub, plan.find("emp (emp) table opened shared")) << plan;
  EXPECT_NE(plan.find("Sub-Query Execution"), std::string::npos) << plan;
  uint16_t code = 0;
  const std::string message = ErrorOf(
      "SELECT * FROM emp e WHERE e.Dept IN (SELECT DeptID FROM dept WHERE DeptID = e.ID)", &code);
  EXPECT_EQ(code, VARSEK_SQLPARSE) << message;
  EXPECT_NE(message.find("column name"), std::string::npos) << message;
}

TEST_F(SelectTest, SemanticErrors) {
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT * FROM emp, emp", "Duplicate table or table correlation name emp"},
      {"SELECT * FROM emp e, dept e", "Duplicate table or table correlation name e"},
      {"SELECT Nope FROM emp", "Expected column name"},
      {"SELECT x.ID FROM emp e", "Expected column name"},
      {"SELECT ID FROM emp e, emp f", "Ambiguous column name ID"},
      {"SELECT Name, SUM(Salary) FROM emp",
       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
      {"SELECT SUM(Salary) + ID FROM emp", "Invalid use of non-aggregated column in expression"},
      {"SELECT SUM(COUNT(*)) FROM emp", "Invalid nesting of aggregate functions"},
      {"SELECT Dept FROM emp HAVING Dept > 1",
       "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"SELECT Dept, COUNT(*) FROM emp GROUP BY Dept HAVING Salary > 1",
       "Expression in HAVING clause not found in source columns"},
      {"SELECT NULL FROM emp", "Invalid column expression"},
      {"SELECT ID FROM emp ORDER BY 3", "Invalid ORDER BY column number 3"},
      {"SELECT ID FROM emp GROUP BY 2", "Invalid GROUP BY column number 2"},
      {"SELECT * AS x FROM emp", "Invalid use of column correlation name x"},
      {"SELECT ID, Name FROM emp UNION SELECT V FROM vals",
       "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation "
       "must match"},
      {"SELECT * FROM emp WHERE ID IN (SELECT V, V FROM vals)",
       "The number of columns in an IN sub-query cannot be more than 1"},
      {"SELECT e.ID FROM emp e LEFT OUTER JOIN dept d ON d.DeptID = f.ID",
       "Table correlation name f in JOIN clause expression is invalid"},
      {"SELECT e.ID FROM emp e LEFT OUTER JOIN dept d ON d.Nope = e.ID", "Expected column name"},
      {"SELECT e.ID FROM emp e JOIN dept d ON d.DeptID = v.V JOIN vals v ON v.V = e.ID",
       "JOIN clause expression for table d is invalid"},
      {"SELECT e.ID FROM emp e, vals v, dept d WHERE e.Dept = d.DeptID AND v.V = d.DeptID",
       "Table correlation name d is the target of multiple join conditions in the WHERE or JOIN "
       "clause"},
      {"SELECT e.ID FROM emp e RIGHT OUTER JOIN dept d ON d.DeptID = e.Dept RIGHT OUTER JOIN "
       "vals v ON v.V = n.X, nothing n",
       "JOIN clause expression for table v is invalid"},
      // Re-rooting by a later RIGHT OUTER join does not bring its table into an earlier ON.
      {"SELECT e.ID FROM emp e JOIN vals v ON v.V = d.DeptID RIGHT OUTER JOIN dept d ON "
       "d.DeptID = e.Dept",
       "JOIN clause expression for table v is invalid"},
      {"SELECT DISTINCT Body FROM docs", "Invalid DISTINCT BLOB column"},
      {"SELECT DISTINCT ID, Body FROM docs ORDER BY 1", "Invalid DISTINCT BLOB column"},
      {"SELECT ID, Body FROM docs ORDER BY 2", "Invalid ORDER BY BLOB column number"},
      {"SELECT ID, Body FROM docs ORDER BY Body", "Invalid ORDER BY BLOB column name"},
      {"SELECT Body, COUNT(*) FROM docs GROUP BY 1", "Invalid GROUP BY BLOB column number"},
      {"SELECT Body, COUNT(*) FROM docs GROUP BY Body", "Invalid GROUP BY BLOB column name"},
      {"SELECT Body FROM docs UNION SELECT Body FROM docs",
       "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on "
       "queries containing BLOB columns"},
      {"SELECT Name + 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxx' FROM emp",
       "Maximum field size (512) exceeded for column expression"},
  };
  for (const auto& c : cases) {
    // Raised by the prepare, which leaves the statement unprepared.
    uint16_t code = 0;
    const std::string message = PrepareErrorOf(c.sql, &code);
    EXPECT_EQ(code, VARSEK_SQLPARSE) << c.sql << ": " << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.sql << ": " << message;
    EXPECT_FALSE(statement_->Prepared()) << c.sql;
    // A statement only parsed meets the same error, word for word, when it is executed.
    statement_->ParseStatement(c.sql);
    uint16_t executed_code = 0;
    EXPECT_EQ(ExecuteErrorOf(&executed_code), message) << c.sql;
    EXPECT_EQ(executed_code, code) << c.sql;
  }
  EXPECT_TRUE(MemoryTables(*session_).empty());
  // A WHERE clause naming a correlation name the FROM clause lacks.
  uint16_t where_code = 0;
  EXPECT_NE(PrepareErrorOf("SELECT ID FROM emp e WHERE x.ID = 1", &where_code)
                .find("Internal error: table correlation name x referenced in WHERE clause is "
                      "not defined in the FROM clause"),
            std::string::npos);
  EXPECT_EQ(where_code, VARSEK_SQLEXEC);
  // The limit of 1024 result columns counts the columns after star expansion.
  std::string wide = "SELECT ID";
  for (int i = 0; i < 205; ++i) wide += ", *";
  uint16_t code = 0;
  EXPECT_NE(ErrorOf(wide + " FROM emp", &code).find("Maximum number of columns (1024) exceeded"),
            std::string::npos);
  EXPECT_EQ(code, VARSEK_SQLPARSE);
  code = 0;
  EXPECT_FALSE(ErrorOf("SELECT * FROM missing", &code).empty());
  EXPECT_NE(code, 0);
}

TEST_F(SelectTest, PrepareResolvesAgainstTheTablesWithoutRunning) {
  // The position of a semantic error counts from the start of the script the statement was
  // taken from, as a syntax error's does.
  uint16_t code = 0;
  statement_->ParseStatement("SELECT 1 FROM emp");
  EXPECT_EQ(PrepareErrorOf("SELECT ID,\n   Nope FROM emp", &code, 3, 5),
            "VARSEK Engine Error # 11949 SQL parsing error - Expected column name but instead "
            "found Nope in SELECT SQL "
            "statement at line 4, column 4");
  EXPECT_EQ(code, VARSEK_SQLPARSE);
  // A sub-query naming its outer query's table is refused while preparing.
  EXPECT_NE(PrepareErrorOf("SELECT * FROM emp e WHERE e.Dept IN (SELECT DeptID FROM dept WHERE "
                           "DeptID = e.ID)",
                           &code)
                .find("column name"),
            std::string::npos);
  EXPECT_EQ(code, VARSEK_SQLPARSE);
  // An unknown table fails the prepare.
  code = 0;
  EXPECT_NE(PrepareErrorOf("SELECT * FROM missing", &code), "");
  EXPECT_EQ(code, VARSEK_OSENOENT);
  EXPECT_FALSE(statement_->Prepared());
  // A good statement prepares without a result or a row read, and then runs as before; its
  // parameters are bound after the prepare.
  statement_->PrepareStatement(
      "SELECT Name FROM emp WHERE ID IN (SELECT DeptID FROM dept) AND Salary > ? ORDER BY 1");
  EXPECT_TRUE(statement_->Prepared());
  EXPECT_TRUE(MemoryTables(*session_).empty());
  statement_->Parameters()[0]->SetIntegerValue(150);
  result_ = statement_->ExecuteStatement();
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"Bob", "Dan"}));
  statement_->Parameters()[0]->SetIntegerValue(0);
  result_ = statement_->ExecuteStatement();
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"Ann", "Bob", "Dan"}));
  // Unbound parameters pass the prepare wherever a value may stand.
  for (const char* sql : {"SELECT ID FROM emp WHERE Salary + ? > 3 AND Name LIKE ?",
                          "SELECT ID FROM emp WHERE ? IS NULL OR Salary BETWEEN ? AND ?",
                          "SELECT ID FROM emp e JOIN dept d ON d.DeptID = e.Dept AND d.DName = ?",
                          "SELECT ID FROM emp WHERE UPPER(?) = Name OR CAST(? AS INTEGER) = ID"}) {
    EXPECT_NO_THROW(statement_->PrepareStatement(sql)) << sql;
  }
}

TEST_F(SelectTest, NothingLeftBehind) {
  Run("SELECT Name, Salary FROM emp ORDER BY Salary");
  EXPECT_EQ(MemoryTables(*session_).size(), 1u);
  result_.reset();
  EXPECT_TRUE(MemoryTables(*session_).empty());
  // A query failing while rows are generated frees its partial result, whichever kind of
  // result it was building, and leaves no file in the database or the private directory.
  const std::string private_dir = path_ + "/private";
  std::filesystem::create_directory(private_dir);
  session_->SetPrivateDir(private_dir + "/");
  const auto files = [](const std::string& dir) {
    Texts names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const Texts before = files(path_);
  for (const char* sql : {
           "SELECT 10 / (Salary - 100) FROM emp ORDER BY 1",
           "SELECT Dept, AVG(10 / (Salary - 100)) FROM emp GROUP BY Dept",
           "SELECT DISTINCT 10 / (Salary - 100) FROM emp",
           "SELECT V FROM vals INTERSECT ALL SELECT 10 / (Salary - 100) FROM emp",
           "SELECT Name FROM emp WHERE ID IN (SELECT 10 / (Salary - 100) FROM emp)",
           "SELECT 10 / (Salary - 100) AS q INTO broken FROM emp",
       }) {
    EXPECT_FALSE(ErrorOf(sql).empty()) << sql;
    EXPECT_TRUE(MemoryTables(*session_).empty()) << sql;
    EXPECT_EQ(files(path_), before) << sql;
    EXPECT_TRUE(files(private_dir).empty()) << sql;
  }
}

TEST_F(SelectTest, PlanText) {
  Run("SELECT e.Name, d.DName FROM emp e, dept d WHERE e.Dept = d.DeptID AND e.Salary > 100 "
      "NOJOINOPTIMIZE",
      false, true);
  const std::string eq(80, '='), dash(80, '-');
  const std::string plan = statement_->PlanText();
  const std::string expected_start =
      eq + "\r\nSQL statement (Executed with 4.22 Build 6)\r\n" + eq +
      "\r\n\r\nSELECT e.Name, d.DName FROM emp e, dept d WHERE e.Dept = d.DeptID AND e.Salary >\r\n"
      " 100 NOJOINOPTIMIZE\r\n\r\n"
      "Tables Involved\r\n---------------\r\n\r\n"
      "emp (e) table opened shared, has 5 rows\r\n"
      "dept (d) table opened shared, has 3 rows\r\n\r\n"
      "Result Set Generation\r\n---------------------\r\n\r\n"
      "Result set will be canned\r\n\r\n"
      "Result set will consist of one or more rows\r\n\r\n"
      "WHERE Clause Execution\r\n----------------------\r\n\r\n"
      "The expression:\r\n\r\ne.Salary > 100\r\n\r\n"
      "is UN-OPTIMIZED, covers 3 rows or index keys, costs 216 bytes, and will be appli\r\n"
      "ed to the emp table (e) before any joins\r\n\r\n"
      "Join Ordering\r\n-------------\r\n\r\n"
      "The driver table is the emp table (e)\r\n\r\n"
      "The dept table (d) is joined to the emp table (e) with the INNER JOIN expression\r\n"
      ":\r\n\r\n"
      "e.Dept = d.DeptID\r\n\r\n"
      "The joins have not been attempted to be optimized due to the inclusion of the NO\r\n"
      "JOINOPTIMIZE clause\r\n\r\n"
      // The joined table's column is read on the left: the condition is rewritten.
      "The expression:\r\n\r\ne.Dept = d.DeptID\r\n\r\nhas been rewritten and is OPTIMIZED\r\n\r\n"
      "Join Execution\r\n--------------\r\n\r\n"
      "Costs ARE NOT being taken into account when executing this join\r\n"
      "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the op\r\n"
      "timizer to consider costs when optimizing this join\r\n\r\n" +
      eq + "\r\n>>>>> 2 rows affected in ";
  EXPECT_EQ(plan.substr(0, expected_start.size()), expected_start) << plan;
  EXPECT_EQ(plan.substr(plan.size() - 90), " seconds\r\n" + eq) << plan;

  Run("SELECT e.ID FROM emp e, dept d", false, true);
  EXPECT_NE(statement_->PlanText().find("The dept table (d) is joined to the emp table (e) with "
                                        "a CARTESIAN JOIN"),
            std::string::npos)
      << statement_->PlanText();
  // Without NOJOINOPTIMIZE the smaller table drives.
  EXPECT_NE(statement_->PlanText().find("Optimized Join Ordering"), std::string::npos);
  EXPECT_NE(statement_->PlanText().find("The driver table is the dept table (d)"),
            std::string::npos);
  // The smaller table does not drive when that would leave the join without its index.
  Run("SELECT e.ID, d.DName FROM emp e, dept d WHERE d.DeptID = e.Salary / 100 ORDER BY 1", false,
      true);
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"1|Sales", "2|Lab"}));
  EXPECT_NE(statement_->PlanText().find("The joins are already in optimal order"),
            std::string::npos)
      << statement_->PlanText();
  Run("SELECT e.ID FROM emp e, dept d NOJOINOPTIMIZE", false, true);
  EXPECT_EQ(statement_->PlanText().find("The driver table is the dept table (d)"),
            std::string::npos);
}

TEST_F(SelectTest, PlanNotesAndRewrittenConditions) {
  const struct {
    const char* Sql;
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
  } cases[] = {
      // A value compared with the column from the left is served the other way round.
      {"SELECT ID FROM emp WHERE 1 = Dept", {"has been rewritten and is OPTIMIZED"}, {"NOTE:"}},
      {"SELECT ID FROM emp WHERE Dept = 1", {"\r\nis OPTIMIZED"}, {"rewritten", "NOTE:"}},
      {"SELECT ID FROM emp WHERE NOT (Dept = 1)",
       {"NOTE: Using a NOT operator will force an optimized condition to be partially-opt",
        "is PARTIALLY-OPTIMIZED"},
       {"TEXTSEARCH"}},
      {"SELECT e.ID FROM emp e, dept d WHERE d.DeptID = e.Dept NOJOINOPTIMIZE",
       {"e.Dept\r\n\r\nis OPTIMIZED"},
       {"rewritten"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    Run(c.Sql, false, true);
    const std::string plan = statement_->PlanText();
    for (const std::string& text : c.Present) EXPECT_NE(plan.find(text), std::string::npos) << plan;
    for (const std::string& text : c.Absent) EXPECT_EQ(plan.find(text), std::string::npos) << plan;
  }
}

TEST_F(SelectTest, PlanSectionsOfEachKindOfResult) {
  const struct {
    const char* sql;
    bool live;
    std::vector<std::string> lines;
  } cases[] = {
      {"SELECT * FROM emp WHERE Dept = 1 ORDER BY Name",
       true,
       {"Result set will be live",
        "Result set will be ordered by the secondary index ByName for "
        "the table emp",
        "is OPTIMIZED, covers 2 rows or index keys"}},
      {"SELECT * FROM emp",
       true,
       {"Result set will be in physical record order for the table emp"}},
      {"SELECT * FROM emp ORDER BY ID",
       true,
       {"Result set will be ordered by the primary index for the table emp"}},
      {"SELECT Dept, COUNT(*) FROM emp GROUP BY Dept HAVING COUNT(*) > 1",
       false,
       {"Result set will be canned", "Result set will consist of one or more grouped rows",
        "Result set will be grouped by the following column(s) using a temporary index:\r\n\r\n"
        "Dept\r\n",
        "COUNT(*) > 1\r\n\r\nwill be applied to each grouped row in the result set after the re",
        "Result set will be ordered by the temporary index created for the grouping"}},
      {"SELECT SUM(Salary) FROM emp", false, {"Result set will consist of one grouped row"}},
      {"SELECT DISTINCT Dept FROM emp ORDER BY Dept DESC NOCASE",
       false,
       {"Result set will consist of one or more distinct rows",
        "Duplicate result set rows will be removed using a temporary index on all of the",
        "using a case-insensitive t\r\nemporary index:\r\n\r\nDept DESC\r\n"}},
      {"SELECT V FROM vals UNION ALL SELECT ID FROM emp",
       false,
       {"Result set will be merged with another result set by the UNION, INTERSECT, or EX",
        std::string(80, '-') + "\r\nUNION ALL query\r\n" + std::string(80, '-') +
            "\r\n\r\nSELECT ID FROM emp\r\n",
        ">>>>> 13 rows affected in "}},
      {"SELECT d.DName, e.Name FROM dept d LEFT OUTER JOIN emp e ON e.Dept = d.DeptID WHERE "
       "e.Salary > 100",
       false,
       {"with the LEFT OUTER JOIN expre", "due to the emp table (e) being the target of an",
        "Scan Expression Execution"}},
      {"SELECT d.DName FROM emp e RIGHT OUTER JOIN dept d ON e.Dept = d.DeptID",
       false,
       {"The driver table is the dept table (d)",
        "The emp table (e) is joined to the dept table (d) with the LEFT OUTER JOIN expre"}},
  };
  for (const auto& c : cases) {
    Run(c.sql, c.live, true);
    const std::string plan = statement_->PlanText();
    for (const std::string& line : c.lines)
      EXPECT_NE(plan.find(line), std::string::npos) << c.sql << "\nmissing: " << line << "\n"
                                                    << plan;
  }
}

}  // namespace
}  // namespace varsek::testing
