// Results of one row (COUNT(*) and MAX answered directly, constants beside an aggregate,
// @@IDENTITY, a row found by its key): each is a result table of its own whose columns and rows
// are its own, whatever results were made and freed before it, open beside it, or edited.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "select_test_support.h"

namespace varsek::testing {
namespace {

using Texts = std::vector<std::string>;

class OneRowResultTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    // "BySalary" lets MAX(Salary) be read from the index's last key.
    CreateTestTable(
        *directory_, "emp",
        {{"ID", kTypeInteger}, {"Name", kTypeString, 20}, {"Salary", kTypeInteger}},
        {{"", {1}, true}, {"BySalary", {3}}},
        {{"1", "Ann", "100"}, {"2", "Bob", "200"}, {"3", "Cid", "150"}, {"4", "Dan", "300"}});
    // The last identity of the session is 2.
    for (const char* sql : {"CREATE TABLE ids (ID AUTOINC, x INTEGER, PRIMARY KEY (ID))",
                            "INSERT INTO ids (x) VALUES (10)", "INSERT INTO ids (x) VALUES (20)"})
      Execute(sql);
  }

  void Execute(const std::string& sql) {
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(sql);
    statement.ExecuteStatement();
  }

  std::unique_ptr<TQueryResult> Open(const std::string& sql) {
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(sql);
    return statement.ExecuteStatement();
  }
};

struct OneRowCase {
  const char* Sql;
  Texts Names;
  Texts Rows;
};

const OneRowCase kCases[] = {
    {"SELECT COUNT(*) FROM emp", {"Count Of All"}, {"4"}},
    {"SELECT MAX(Salary) FROM emp", {"Max Of Salary"}, {"300"}},
    {"SELECT 'c', 7, COUNT(*) FROM emp WHERE Salary > 120",
     {"Expression", "Expression_1", "Count Of All"},
     {"c|7|3"}},
    {"SELECT @@IDENTITY", {"IDENTITY"}, {"2"}},
    {"SELECT Name, Salary FROM emp WHERE ID = 2", {"Name", "Salary"}, {"Bob|200"}},
    {"SELECT COUNT(*) FROM emp WHERE ID > 9", {"Count Of All"}, {"0"}},
    {"SELECT MAX(Name), MIN(Salary) FROM emp", {"Max Of Name", "Min Of Salary"}, {"Dan|100"}},
};

TEST_F(OneRowResultTest, EachResultShowsOnlyItsOwnColumnsAndRows) {
  // Twice through the list, each result freed before the next is made: every layout follows
  // every other one at least once.
  for (int round = 0; round < 2; ++round) {
    for (const OneRowCase& c : kCases) {
      SCOPED_TRACE(c.Sql);
      Run(c.Sql);
      TDataCursor& cursor = Cursor();
      EXPECT_FALSE(result_->IsLive());
      EXPECT_EQ(ColumnNames(cursor, true), c.Names);
      EXPECT_EQ(cursor.Table()->Fields().size(), c.Names.size());
      EXPECT_EQ(ReadRows(cursor, true), c.Rows);
      EXPECT_EQ(result_->RowCount(), 1u);
      EXPECT_TRUE(IndexesOf(cursor).empty());
      EXPECT_EQ(MemoryTables(*session_).size(), 1u);
      result_.reset();
      EXPECT_TRUE(MemoryTables(*session_).empty());
    }
  }
}

TEST_F(OneRowResultTest, ResultsOpenTogetherStayApart) {
  std::vector<std::unique_ptr<TQueryResult>> open;
  for (const OneRowCase& c : kCases) open.push_back(Open(c.Sql));
  EXPECT_EQ(MemoryTables(*session_).size(), open.size());
  // Each read after all were made, so that a later one cannot have taken an earlier one's place.
  for (size_t i = 0; i < open.size(); ++i) {
    SCOPED_TRACE(kCases[i].Sql);
    EXPECT_EQ(ColumnNames(open[i]->Cursor(), true), kCases[i].Names);
    EXPECT_EQ(ReadRows(open[i]->Cursor(), true), kCases[i].Rows);
  }
  // A canned result may be edited: a row added to the first COUNT(*) stays in it alone.
  TDataCursor& count = open[0]->Cursor();
  std::vector<uint8_t> row(count.RecordSize());
  count.InitRecord(row.data());
  PutInt(row.data(), count.Table()->Fields()[0], 99);
  count.AppendRecord(row.data());
  EXPECT_EQ(ReadRows(count), (Texts{"4", "99"}));
  EXPECT_EQ(ReadRows(open[5]->Cursor()), (Texts{"0"}));
  // Freed out of order; the ones left keep their rows, and the next results are made afresh.
  open[0].reset();
  open[3].reset();
  EXPECT_EQ(ReadRows(open[1]->Cursor()), (Texts{"300"}));
  EXPECT_EQ(ReadRows(open[4]->Cursor()), (Texts{"Bob|200"}));
  for (const OneRowCase& c : kCases) {
    SCOPED_TRACE(c.Sql);
    const std::unique_ptr<TQueryResult> again = Open(c.Sql);
    EXPECT_EQ(ColumnNames(again->Cursor(), true), c.Names);
    EXPECT_EQ(ReadRows(again->Cursor(), true), c.Rows);
  }
  open.clear();
  EXPECT_TRUE(MemoryTables(*session_).empty());
}

// A result table's files are made and opened in one go (the object that wrote them opens
// them): a table created under a freed result's name by another path is read from its files.
TEST_F(OneRowResultTest, ATableCreatedUnderAFreedResultNameIsReadFromItsFiles) {
  Run("SELECT COUNT(*) FROM emp");
  const std::string name = Cursor().TableName();
  result_.reset();
  TDataDirectory& memory = session_->OpenDataDirectory("Memory", {}, false);
  CreateTestTable(memory, name, {{"A", kTypeInteger}, {"B", kTypeString, 5}},
                  {{"", {1}, true}, {"ByB", {2}}}, {{"1", "x"}});
  const auto check = [&] {
    TDataCursor cursor(memory);
    cursor.SetTableName(name);
    cursor.OpenCursor();
    EXPECT_EQ(ColumnNames(cursor), (Texts{"A", "B"}));
    EXPECT_EQ(ReadRows(cursor), (Texts{"1|x"}));
    EXPECT_EQ(IndexesOf(cursor), (Texts{"ByB:2"}));
    cursor.CloseCursor();
  };
  check();
  // The next result finds the name taken and makes its table under another.
  Run("SELECT MAX(Salary) FROM emp");
  EXPECT_NE(Cursor().TableName(), name);
  EXPECT_EQ(ReadRows(Cursor()), (Texts{"300"}));
  result_.reset();
  check();
  session_->CloseDataDirectory(&memory);
}

}  // namespace
}  // namespace varsek::testing
