// Block reads of the datasets: a window of buffers refilled with one record-block read of the
// cursor, the records it hands out (values, record numbers, bookmarks), the cursor kept in step
// with the window, and the block read size; the engine's custom functions used by a filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_test_support.h"
#include "components/table_component.h"
#include "framework/data_source.h"
#include "framework/field.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::MakeField;

// A grid: it asks the dataset for a window of `rows` buffers.
class GridLink : public TDataLink {
 public:
  explicit GridLink(int rows) { SetBufferCount(rows); }
  // The ID every row of the window shows, as a grid paints them.
  std::vector<int32_t> RowIds() {
    std::vector<int32_t> ids;
    const int saved = ActiveRecord();
    for (int row = 0; row < RecordCount(); ++row) {
      SetActiveRecord(row);
      ids.push_back(DataSet()->FieldByName("ID")->AsInteger());
    }
    SetActiveRecord(saved);
    return ids;
  }
};

std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> ids;
  for (int32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

class DataSetBlockRead : public ComponentTest {
 protected:
  void SetUp() override {
    testing::CreateTable(
        scratch_.path(), "items",
        testing::MakeDefinition(
            {MakeField(1, "ID", kTypeInteger), MakeField(2, "Val", kTypeInteger)}, {"", {1}}));
    TVARSEKTable table;
    Open(table);
    for (int32_t id = 1; id <= 200; ++id) table.AppendRecord({TVariant(id), TVariant(id % 7)});
  }
  void Open(TVARSEKTable& table) {
    table.SetDatabaseName(scratch_.path());
    table.SetTableName("items");
    table.Open();
  }
  int32_t Id(TVARSEKTable& table) { return table.FieldByName("ID")->AsInteger(); }
};

TEST_F(DataSetBlockRead, AGridOfFiftyRowsCostsOneBlockRead) {
  TVARSEKTable table;
  TDataSource source;
  source.SetDataSet(&table);
  GridLink grid(50);
  grid.SetDataSource(&source);
  Open(table);

  // Opening fills the empty window with one block of 50.
  TVARSEKDataSet::TCursorReads reads = table.CursorReads();
  EXPECT_EQ(reads.Blocks, 1u);
  EXPECT_EQ(reads.Records, 0u);
  EXPECT_EQ(grid.RowIds(), Range(1, 50));

  // Record numbers and bookmarks of the records a block handed out are their own.
  table.MoveBy(29);
  EXPECT_EQ(Id(table), 30);
  EXPECT_EQ(table.RecNo(), 30);
  const TBookmark thirty = table.Bookmark();
  table.First();
  table.GotoBookmark(thirty);
  EXPECT_EQ(Id(table), 30);

  // Last: one block backward; then the window scrolls a record at a time.
  reads = table.CursorReads();
  table.Last();
  EXPECT_EQ(table.CursorReads().Blocks - reads.Blocks, 1u);
  EXPECT_EQ(table.CursorReads().Records - reads.Records, 1u);
  EXPECT_EQ(grid.RowIds(), Range(151, 200));
  EXPECT_EQ(table.RecNo(), 200);
  table.SetRecNo(120);  // resynchronised around record 120
  EXPECT_EQ(Id(table), 120);
  EXPECT_EQ(table.RecNo(), 120);
  const std::vector<int32_t> rows = grid.RowIds();
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows, Range(rows.front(), rows.front() + 49));

  // Without a grid the window is one record: no block reads.
  TVARSEKTable plain;
  Open(plain);
  while (!plain.Eof()) plain.Next();
  EXPECT_EQ(plain.CursorReads().Blocks, 0u);
}

TEST_F(DataSetBlockRead, TheCursorStaysInStepWithTheWindow) {
  TVARSEKTable table;
  TDataSource source;
  source.SetDataSet(&table);
  GridLink grid(20);
  grid.SetDataSource(&source);
  Open(table);

  // The window of 1 .. 20 was read ahead; editing its tenth row changes record 10.
  table.MoveBy(9);
  table.Edit();
  table.FieldByName("Val")->SetAsInteger(1000);
  table.Post();
  TVARSEKTable check;
  Open(check);
  ASSERT_TRUE(check.FindKey({TVariant(10)}));
  EXPECT_EQ(check.FieldByName("Val")->AsInteger(), 1000);
  ASSERT_TRUE(check.FindKey({TVariant(11)}));
  EXPECT_EQ(check.FieldByName("Val")->AsInteger(), 11 % 7);

  // A filtered table: the records a block reads are the visible ones (Val 3: 3, 17, 24, ...,
  // 10 no longer), numbered among them.
  table.SetFilter("Val = 3");
  table.SetFilteredProp(true);
  std::vector<int32_t> visible = {3};
  for (int32_t id = 17; id <= 200; id += 7) visible.push_back(id);
  EXPECT_EQ(table.RecordCount(), int(visible.size()));
  EXPECT_EQ(grid.RowIds(), std::vector<int32_t>(visible.begin(), visible.begin() + 20));
  table.MoveBy(4);
  EXPECT_EQ(table.RecNo(), 5);
  EXPECT_EQ(Id(table), visible[4]);

  // Deleting a row of the window: the window closes up without the record.
  table.Delete();
  EXPECT_EQ(Id(table), visible[5]);
  EXPECT_EQ(table.RecNo(), 5);
  visible.erase(visible.begin() + 4);
  EXPECT_EQ(grid.RowIds(), std::vector<int32_t>(visible.begin(), visible.begin() + 20));
}

TEST_F(DataSetBlockRead, BlockReadSize) {
  TVARSEKTable table;
  Open(table);
  EXPECT_EQ(table.CursorBlockSize(), 1);
  table.SetBlockReadSizeProp(25);
  EXPECT_EQ(table.State(), TDataSetState::dsBlockRead);
  EXPECT_EQ(table.CursorBlockSize(), 25);
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 1);  // fields read in the block read state
  // Zero or less leaves the block read state and keeps the size.
  table.SetBlockReadSizeProp(0);
  EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(table.CursorBlockSize(), 25);
  // The size goes to the cursor of the next open.
  table.Close();
  table.Open();
  EXPECT_EQ(table.CursorBlockSize(), 25);
}

TEST_F(DataSetBlockRead, FunctionsCollectionServesAFilter) {
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  TVARSEKFunctions functions;
  functions.Add("Twice", TFieldType::ftInteger, {TFieldType::ftInteger});
  engine.SetActive(false);
  engine.SetFunctions(functions);
  int calls = 0;
  engine.OnCustomFunction = [&](TVARSEKEngine&, const std::string& name, TVARSEKParams& params,
                                TVariant& result) {
    ++calls;
    EXPECT_EQ(name, "Twice");
    if (params[0].IsNull()) return;  // a null argument gives a null result
    result = TVariant(params[0].Value().AsInteger() * 2);
  };
  TVARSEKTable table;
  Open(table);
  table.SetFilter("Twice(Val) = 12");
  table.SetFilteredProp(true);
  EXPECT_EQ(table.RecordCount(), 28);  // Val 6: IDs 6, 13, ... 195
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);
  EXPECT_GT(calls, 0);
  table.Close();

  // A function the collection does not hold is unknown to the filter.
  TVARSEKTable other;
  other.SetDatabaseName(scratch_.path());
  other.SetTableName("items");
  other.SetFilter("Thrice(Val) = 12");
  other.SetFilteredProp(true);
  EXPECT_THROW(other.Open(), EDatabaseError);
  engine.SetActive(false);
  engine.OnCustomFunction = nullptr;
  engine.SetFunctions(TVARSEKFunctions());
}

}  // namespace
}  // namespace varsek
