// varsek count run as a real process: the records of a table, with a filter the records it
// shows and its optimisation level, the index option, and filter and index errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cursor/cursor_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "tools/tool_test_support.h"

namespace varsek {
namespace {

using testing::CursorField;
using testing::CursorIndex;
using testing::CursorScratchDirectory;

using TCountResult = testing::TToolResult;

// Every test gets a new scratch directory holding one table, built through the engine in SetUp.
// The tool is then run against that table as a separate process.
class VarsekCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    // "stock": ID, Name, Qty; the primary index on ID and ByName on Name. 100 records: Name
    // "n" + ID mod 10, Qty the ID.
    TDataEngine engine;
    // The engine is shut down again at the end of SetUp, so no engine in this process holds the
    // table while the tool runs.
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", scratch_.EnginePath(), false);
    TTableDefinition definition;
    definition.Info.IndexPageSize = 1024;
    definition.Info.BlobBlockSize = 512;
    definition.Fields = {CursorField(1, "ID", kTypeInteger),
                         CursorField(2, "Name", kTypeString, 20),
                         CursorField(3, "Qty", kTypeInteger)};
    // LayoutFields fills in the layout on a copy of the fields. CursorIndex builds the index
    // descriptors from these laid-out fields, while definition.Fields is passed on as it was
    // given.
    std::vector<TFieldDescriptor> laid_out = definition.Fields;
    uint16_t record_size = 0, blobs = 0;
    ASSERT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
    const uint32_t page = definition.Info.IndexPageSize;
    definition.PrimaryIndex = CursorIndex("", {1}, true, {}, laid_out, page);
    definition.SecondaryIndexes = {CursorIndex("ByName", {2}, false, {}, laid_out, page)};
    directory.CreateTable("stock", false, definition);
    TDataCursor cursor(directory);
    cursor.SetTableName("stock");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.RecordSize());
    const TDataFile& file = cursor.Table()->DataFile();
    // Worked example: ID 13 gets Name n3 and ID 10 gets n0, so each of n0 to n9 is held by exactly
    // ten records.
    for (int id = 1; id <= 100; ++id) {
      cursor.InitRecord(record.data());
      PutInt(record.data(), *file.FieldDescriptor(1), id);
      PutString(record.data(), *file.FieldDescriptor(2), "n" + std::to_string(id % 10), nullptr);
      PutInt(record.data(), *file.FieldDescriptor(3), id);
      cursor.AppendRecord(record.data());
    }
    cursor.CloseCursor();
    engine.Shutdown();
  }

  // The table directory and table name come first and then the test's options. The tool's output
  // files go into the same scratch directory.
  TCountResult Count(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"count", scratch_.path(), "stock"};
    args.insert(args.end(), options.begin(), options.end());
    return testing::RunTool(args, scratch_.path());
  }

  CursorScratchDirectory scratch_;
};

TEST_F(VarsekCountTest, CountsTheVisibleRecordsAndShowsTheOptimizeLevel) {
  struct Case {
    std::vector<std::string> Options;
    std::string Out;
  };
  // The counts follow from the data. Name = 'n3' is IDs 3, 13, …, 93, which is 10 records. Qty >
  // 90 and ID > 90 are both IDs 91 to 100, but only ID and Name have indexes, so only the Qty
  // filter is un-optimized. n3 with Qty < 50 is 3, 13, 23, 33, 43, which is 5. LIKE 'n1%' gives 1,
  // 11, …, 91, and adding ID 2 makes 11. With no filter no Filter line is printed, and byname
  // finds ByName.
  const Case cases[] = {
      {{}, "Records            100\n"},
      {{"--filter", "Name = 'n3'"}, "Records            10\nFilter             OPTIMIZED\n"},
      {{"--filter", "Qty > 90"}, "Records            10\nFilter             UN-OPTIMIZED\n"},
      {{"--filter", "ID > 90"}, "Records            10\nFilter             OPTIMIZED\n"},
      {{"--filter", "Name = 'n3' AND Qty < 50"},
       "Records            5\nFilter             PARTIALLY-OPTIMIZED\n"},
      {{"--index", "ByName", "--filter", "Name LIKE 'n1%' OR ID = 2"},
       "Records            11\nFilter             OPTIMIZED\n"},
      {{"--index", "byname"}, "Records            100\n"},
      {{"--filter", "1 = 0"}, "Records            0\nFilter             OPTIMIZED\n"},
  };
  for (const Case& c : cases) {
    const TCountResult result = Count(c.Options);
    // Stderr is streamed with the message, so a failing run shows the tool's own error.
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_EQ(result.Out, c.Out);
    EXPECT_EQ(result.Err, "");
  }
}

// Each bad input makes the tool exit with status 2 and write its error to stderr. The last case
// gives --filter with no value at all.
TEST_F(VarsekCountTest, BadFiltersAndIndexesAreEngineErrors) {
  TCountResult result = Count({"--filter", "Qty >"});
  EXPECT_EQ(result.Status, 2);
  EXPECT_NE(result.Err.find("VARSEK Engine Error # 10051 Filter error for the table"),
            std::string::npos)
      << result.Err;
  result = Count({"--filter", "Qty + 1"});
  EXPECT_EQ(result.Status, 2);
  EXPECT_NE(result.Err.find("filter expression must be a boolean expression"), std::string::npos)
      << result.Err;
  result = Count({"--index", "Nope"});
  EXPECT_EQ(result.Status, 2);
  EXPECT_NE(result.Err.find("VARSEK Engine Error #"), std::string::npos) << result.Err;
  result = Count({"--filter"});
  EXPECT_EQ(result.Status, 2);
  EXPECT_NE(result.Err.find("--filter needs a value"), std::string::npos) << result.Err;
  // Only the last run's stdout is checked to be empty.
  EXPECT_EQ(result.Out, "");
}

}  // namespace
}  // namespace varsek
