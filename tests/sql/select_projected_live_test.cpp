// Live results that show some of their table's columns, in their own order and under their own
// names: which select lists give one, and reading, editing, filtering and locating through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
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

class ProjectedLiveTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    // emp: primary index on ID, "ByName" on Name.
    CreateTestTable(*directory_, "emp",
                    {{"ID", kTypeInteger},
                     {"Name", kTypeString, 20},
                     {"Dept", kTypeInteger},
                     {"Salary", kTypeInteger}},
                    {{"", {1}, true}, {"ByName", {2}}},
                    {{"1", "Ann", "1", "100"},
                     {"2", "Bob", "1", "200"},
                     {"3", "Cid", "2", "150"},
                     {"4", "Dan", "3", "300"}});
    CreateTestTable(*directory_, "docs", {{"ID", kTypeInteger}, {"Body", kTypeBlob}},
                    {{"", {1}, true}}, {{"1", "first text"}, {"2", std::nullopt}});
  }

  // The rows of a canned SELECT, read after the live result is gone.
  Texts Canned(const std::string& sql) {
    result_.reset();
    return Rows(sql, false);
  }

  static void PutInt(TDataCursor& cursor, int field, uint8_t* image, int32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    cursor.PutField(field, image, bytes, 4);
  }
  static void PutText(TDataCursor& cursor, int field, uint8_t* image, const std::string& text) {
    cursor.PutField(field, image, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
};

// Any plain columns of the one table give a live result, whatever their order, names or
// repetitions; the plan says which kind the result is.
TEST_F(ProjectedLiveTest, SelectListsThatGiveALiveResult) {
  const struct {
    const char* Sql;
    bool Live;
    Texts Names;
    Texts Rows;
  } cases[] = {
      {"SELECT Name, ID FROM emp ORDER BY ID",
       true,
       {"Name", "ID"},
       {"Ann|1", "Bob|2", "Cid|3", "Dan|4"}},
      {"SELECT Salary AS Pay FROM emp WHERE Dept = 1", true, {"Pay"}, {"100", "200"}},
      {"SELECT e.ID, e.ID AS Again FROM emp e WHERE e.ID = 2", true, {"ID", "Again"}, {"2|2"}},
      {"SELECT ID, Name, Dept, Salary FROM emp WHERE ID = 4",
       true,
       {"ID", "Name", "Dept", "Salary"},
       {"4|Dan|3|300"}},
      {"SELECT Body FROM docs", true, {"Body"}, {"first text", "NULL"}},
      {"SELECT ID, Salary * 2 AS Twice, Name + '!' AS Shout FROM emp WHERE ID < 3 ORDER BY ID",
       true,
       {"ID", "Twice", "Shout"},
       {"1|200|Ann!", "2|400|Bob!"}},
      // Not live: an ORDER BY no index serves, DISTINCT, and a computed BLOB column.
      {"SELECT Name, Salary FROM emp WHERE Dept = 1 ORDER BY Salary DESC",
       false,
       {"Name", "Salary"},
       {"Bob|200", "Ann|100"}},
      {"SELECT DISTINCT Dept FROM emp WHERE Dept = 1", false, {"Dept"}, {"1"}},
      {"SELECT ID, Body + '.' AS More FROM docs", false, {"ID", "More"}, {"1|first text.", "2|."}},
  };
  for (const auto& c : cases) {
    Run(c.Sql, true, true);
    EXPECT_EQ(result_->IsLive(), c.Live) << c.Sql;
    EXPECT_EQ(statement_->ResultIsLive(), c.Live) << c.Sql;
    const std::string plan = statement_->PlanText();
    EXPECT_NE(plan.find(c.Live ? "Result set will be live" : "Result set will be canned"),
              std::string::npos)
        << c.Sql << "\n"
        << plan;
    EXPECT_EQ(ColumnNames(Cursor()), c.Names) << c.Sql;
    EXPECT_EQ(ReadRows(Cursor()), c.Rows) << c.Sql;
  }
  // The table's other columns ride along hidden, after the shown ones.
  Run("SELECT Salary, Name FROM emp", true);
  EXPECT_EQ(ColumnNames(Cursor(), true), (Texts{"Salary", "Name", "ID", "Dept"}));
  // Asked for a copy, the same list gives one.
  Run("SELECT Name, ID FROM emp ORDER BY ID", false);
  EXPECT_FALSE(result_->IsLive());
}

// Edits through the result's own field numbers reach the table's columns, and the columns the
// result does not show keep their values; inserts and deletes go to the table as well.
TEST_F(ProjectedLiveTest, EditsReachTheTableAndKeepTheOtherColumns) {
  Run("SELECT Salary AS Pay, Name FROM emp WHERE Dept = 1 ORDER BY Name", true);
  ASSERT_TRUE(result_->IsLive());
  TDataCursor& cursor = Cursor();
  std::vector<uint8_t> image(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
  ASSERT_EQ(cursor.GetCurRecord(image.data(), true), 0);
  PutInt(cursor, 1, image.data(), 111);
  PutText(cursor, 2, image.data(), "Ada");
  cursor.ModifyRecord(image.data());
  uint8_t value[4] = {};
  ASSERT_TRUE(cursor.GetField(1, image.data(), value));
  int32_t pay = 0;
  std::memcpy(&pay, value, 4);
  EXPECT_EQ(pay, 111);
  EXPECT_EQ(ReadRows(cursor), (Texts{"111|Ada", "200|Bob"}));

  // A new row: the columns the result does not show get their defaults (NULL here).
  cursor.InitRecord(image.data());
  PutInt(cursor, 1, image.data(), 50);
  PutText(cursor, 2, image.data(), "Eve");
  cursor.AppendRecord(image.data());
  // A delete of the second row of the result.
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
  ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
  cursor.DeleteRecord(image.data());

  EXPECT_EQ(Canned("SELECT * FROM emp ORDER BY Name"),
            (Texts{"1|Ada|1|111", "3|Cid|2|150", "4|Dan|3|300", "NULL|Eve|NULL|50"}));
  // A number beyond the shown and hidden fields names no field.
  Run("SELECT Name FROM emp", true);
  std::vector<uint8_t> row(Cursor().RecordSize());
  EXPECT_THROW(Cursor().GetField(5, row.data(), value), EVARSEKEngineError);
}

// Computed columns are evaluated on every read, also into a caller's edited image, and are
// never written: only the columns they are computed from reach the table.
TEST_F(ProjectedLiveTest, ComputedColumnsFollowTheirColumnsAndAreNotStored) {
  Run("SELECT Name, Salary * 2 AS Twice, Salary FROM emp WHERE ID = 1", true);
  ASSERT_TRUE(result_->IsLive());
  TDataCursor& cursor = Cursor();
  ASSERT_TRUE(cursor.Fields()[1].Computed);
  EXPECT_FALSE(cursor.Fields()[2].Computed);
  EXPECT_EQ(ReadRows(cursor), (Texts{"Ann|200|100"}));
  std::vector<uint8_t> image(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
  ASSERT_EQ(cursor.GetCurRecord(image.data(), true), 0);
  PutInt(cursor, 3, image.data(), 150);
  cursor.ComputeFields(image.data());
  uint8_t value[8] = {};
  ASSERT_TRUE(cursor.GetField(2, image.data(), value));
  int32_t twice = 0;
  std::memcpy(&twice, value, 4);
  EXPECT_EQ(twice, 300);
  PutInt(cursor, 2, image.data(), 999);  // a computed column takes no value
  cursor.ModifyRecord(image.data());
  EXPECT_EQ(ReadRows(cursor), (Texts{"Ann|300|150"}));
  // Block reads fill the computed values of each slot.
  std::vector<uint8_t> block(3 * cursor.RecordSize());
  uint32_t filled = 0;
  cursor.ReadFirstRecordBlock(3, block.data(), nullptr, filled);
  ASSERT_EQ(filled, 1u);
  ASSERT_TRUE(cursor.GetField(2, block.data(), value));
  std::memcpy(&twice, value, 4);
  EXPECT_EQ(twice, 300);
  // A filter names the table's columns the result shows, not a computed one.
  uint16_t code = 0;
  try {
    cursor.AddExprFilter("Twice > 1");
  } catch (const EVARSEKEngineError& error) {
    code = error.ErrorCode();
  }
  EXPECT_EQ(code, VARSEK_INVALIDFILTER);
  EXPECT_EQ(Canned("SELECT ID, Salary FROM emp WHERE ID = 1"), (Texts{"1|150"}));
}

// Filters name the result's columns (a column the result does not show is unknown to them);
// Locate takes the result's field numbers.
TEST_F(ProjectedLiveTest, FiltersAndLocateUseTheResultsFields) {
  Run("SELECT Name AS Who, Salary AS Pay FROM emp ORDER BY Who", true);
  ASSERT_TRUE(result_->IsLive());
  TDataCursor& cursor = Cursor();
  TFilter* filter = cursor.AddExprFilter("Pay >= 150 AND Who <> 'Dan'");
  cursor.ActivateFilter(filter);
  EXPECT_EQ(ReadRows(cursor), (Texts{"Bob|200", "Cid|150"}));
  cursor.DropFilter(filter);
  for (const char* text : {"Dept = 1", "Salary > 1", "Nobody = 1"}) {
    uint16_t code = 0;
    try {
      cursor.AddExprFilter(text);
    } catch (const EVARSEKEngineError& error) {
      code = error.ErrorCode();
    }
    EXPECT_EQ(code, VARSEK_INVALIDFILTER) << text;
  }

  // Locate by the shown name (served by the ByName index) and by the pay (through a filter).
  std::vector<uint8_t> values(cursor.RecordSize());
  std::vector<uint8_t> found(cursor.RecordSize());
  cursor.InitRecord(values.data());
  PutText(cursor, 1, values.data(), "Cid");
  const int16_t who[] = {1};
  ASSERT_TRUE(cursor.Locate(who, values.data(), false, 0, found.data()));
  uint8_t value[4] = {};
  ASSERT_TRUE(cursor.GetField(2, found.data(), value));
  int32_t pay = 0;
  std::memcpy(&pay, value, 4);
  EXPECT_EQ(pay, 150);
  PutInt(cursor, 2, values.data(), 300);
  const int16_t pay_field[] = {2};
  ASSERT_TRUE(cursor.Locate(pay_field, values.data(), false, 0, found.data()));
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(found.data()) + cursor.Fields()[0].FieldOffset + 1,
                  3),
      "Dan");
  const int16_t beyond[] = {9};
  EXPECT_THROW(cursor.Locate(beyond, values.data(), false, 0, found.data()), EVARSEKEngineError);
}

// A BLOB column shown by the result is opened, written and posted by the result's number.
TEST_F(ProjectedLiveTest, BlobColumnsByTheResultsNumbers) {
  Run("SELECT Body AS Text FROM docs", true);
  ASSERT_TRUE(result_->IsLive());
  TDataCursor& cursor = Cursor();
  std::vector<uint8_t> image(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
  ASSERT_EQ(cursor.GetCurRecord(image.data(), true), 0);
  EXPECT_EQ(cursor.OpenBlob(1, image.data(), TBlobOpenMode::ReadWrite), 10u);
  const std::string text = "rewritten";
  cursor.TruncateBlob(1, image.data(), 0);
  cursor.PutBlob(1, image.data(), 0, uint32_t(text.size()),
                 reinterpret_cast<const uint8_t*>(text.data()));
  cursor.ModifyRecord(image.data());
  EXPECT_EQ(Canned("SELECT ID, Body FROM docs ORDER BY ID"), (Texts{"1|rewritten", "2|NULL"}));
}

}  // namespace
}  // namespace varsek::testing
