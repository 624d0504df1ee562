// Locate: through an index whose leading fields are the located ones, else by searching the
// records in the cursor's order; a miss leaves the cursor where it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/util/error_codes.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::CursorFixture;
using testing::IdOf;
using testing::InsertRows;
using testing::Row;
using testing::RowImage;

constexpr int16_t kId = 1, kName = 2, kGrp = 3, kVal = 4;

class LocateTest : public CursorFixture {
 protected:
  void SetUp() override {
    CursorFixture::SetUp();
    // Inserted out of ID order, so that an index's order differs from the primary one: ByVal
    // orders equal values by RecordID, which follows the insertion.
    InsertRows(*table_, {Row{7, "Smith", 1, 5}, Row{3, "smith", 2, 5}, Row{5, "Smythe", 1, 9},
                         Row{9, "", 3, 2}, Row{1, "Jones", 2, 4}});
  }
  // Locates and returns the ID found (-1 when nothing), checking that the cursor stands on it.
  int32_t LocateId(TDataCursor& cursor, std::vector<int16_t> fields, const Row& values,
                   bool case_insensitive = false, int partial = 0) {
    std::vector<uint8_t> image = RowImage(*table_, values);
    if (values.Name.empty()) PutFieldNull(image.data(), *table_->DataFile().FieldDescriptor(kName));
    std::vector<uint8_t> result(cursor.RecordSize(), 0xEE);
    if (!cursor.Locate(fields, image.data(), case_insensitive, partial, result.data())) {
      EXPECT_EQ(result, std::vector<uint8_t>(cursor.RecordSize(), 0));
      return -1;
    }
    EXPECT_EQ(CurrentId(cursor), IdOf(*table_, result.data()));
    return IdOf(*table_, result.data());
  }
};

TEST_F(LocateTest, UsesTheIndexOfTheLocatedFieldsElseTheCursorsOrder) {
  TDataCursor& cursor = OpenCursor();
  struct Case {
    const char* what;
    std::vector<int16_t> fields;
    Row values;
    bool case_insensitive;
    int partial;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"primary key", {kId}, Row{5, ""}, false, 0, 5},
      // ByVal holds 7 before 3 (inserted first): the index answers with its first match.
      {"leading field of ByVal", {kVal}, Row{0, "", 0, 5}, false, 0, 7},
      // No index begins with Val, Grp: the primary order answers.
      {"no index on the fields", {kVal, kGrp}, Row{0, "", 9, 5}, false, 0, -1},
      {"no index on the fields, match", {kVal, kGrp}, Row{0, "", 2, 5}, false, 0, 3},
      {"leading field of a descending index", {kGrp}, Row{0, "", 1, 0}, false, 0, 7},
      {"both fields of ByGrpVal", {kGrp, kVal}, Row{0, "", 1, 9}, false, 0, 5},
      {"case-sensitive name through ByName", {kName}, Row{0, "smith"}, false, 0, 3},
      // ByName is case-sensitive: a case-insensitive locate searches in primary order.
      {"case-insensitive name", {kName}, Row{0, "SMITH"}, true, 0, 3},
      {"case-sensitive miss", {kName}, Row{0, "SMITH"}, false, 0, -1},
      {"leading characters", {kName}, Row{0, "Smy"}, false, 2, 7},
      {"leading characters, case-insensitive", {kName}, Row{0, "SMY"}, true, 3, 5},
      {"leading characters of a longer value", {kName}, Row{0, "Smithers"}, false, 5, 7},
      {"NULL name", {kName}, Row{0, ""}, false, 0, 9},
      {"nothing", {kId}, Row{4, ""}, false, 0, -1},
  };
  for (const Case& c : cases) {
    cursor.SetToBegin();
    EXPECT_EQ(LocateId(cursor, c.fields, c.values, c.case_insensitive, c.partial), c.expected)
        << c.what;
  }
}

TEST_F(LocateTest, MissLeavesTheCursorWhereItWas) {
  TDataCursor& cursor = OpenCursor();
  // ByName orders by bytes: NULL (9), "Jones" (1), "Smith" (7), "Smythe" (5), "smith" (3).
  cursor.SetIndexName("ByName");
  ASSERT_EQ(LocateId(cursor, {kId}, Row{5, ""}), 5);
  EXPECT_EQ(cursor.IndexNumber(), 1);  // the primary index served, the order stayed ByName
  EXPECT_EQ(cursor.RecordNumber(), 4u);
  for (const std::vector<int16_t>& fields : {std::vector<int16_t>{kId}, {kVal, kGrp}})
    EXPECT_EQ(LocateId(cursor, fields, Row{42, "", 42, 42}), -1);
  EXPECT_EQ(CurrentId(cursor), 5);
  EXPECT_EQ(cursor.RecordNumber(), 4u);
  EXPECT_EQ(ReadForward(cursor), (std::vector<int32_t>{3}));
}

TEST_F(LocateTest, RangeAndPhysicalOrder) {
  TDataCursor& cursor = OpenCursor();
  // With a range only the active index serves, and only records inside it are found.
  std::vector<uint8_t> low = RowImage(*table_, Row{2, ""}), high = RowImage(*table_, Row{6, ""});
  cursor.SetRange(low.data(), 0, high.data(), 0);
  EXPECT_EQ(LocateId(cursor, {kVal}, Row{0, "", 0, 5}), 3);
  EXPECT_EQ(LocateId(cursor, {kId}, Row{7, ""}), -1);
  EXPECT_EQ(LocateId(cursor, {kId}, Row{5, ""}), 5);
  cursor.ResetRange();

  TDataCursor& physical = OpenCursor({.PhysicalOrder = true});
  EXPECT_EQ(LocateId(physical, {kId}, Row{1, ""}), 1);
  EXPECT_TRUE(physical.PhysicalOrder());
  EXPECT_EQ(physical.RecordNumber(), 5u);  // the fifth record written
  EXPECT_EQ(LocateId(physical, {kVal, kGrp}, Row{0, "", 1, 9}), 5);
  EXPECT_EQ(physical.RecordNumber(), 3u);

  std::vector<uint8_t> values = RowImage(*table_, Row{1, ""});
  const std::vector<int16_t> unknown = {99}, none = {};
  EXPECT_EQ(CodeOf([&] { cursor.Locate(unknown, values.data(), false, 0, nullptr); }),
            VARSEK_INVALIDFIELDNAME);
  EXPECT_EQ(CodeOf([&] { cursor.Locate(none, values.data(), false, 0, nullptr); }),
            VARSEK_INVALIDFIELDNAME);
}

TEST_F(LocateTest, CaseInsensitiveIndexServesCaseInsensitiveLocates) {
  // "people": ID and Name as in items, with a case-insensitive index on Name.
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Fields = {testing::CursorField(1, "ID", kTypeInteger),
                       testing::CursorField(2, "Name", kTypeString, 20)};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  ASSERT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = testing::CursorIndex("", {1}, true, {}, laid_out, 1024);
  TIndexDescriptor by_name = testing::CursorIndex("ByNameNoCase", {2}, false, {}, laid_out, 1024);
  by_name.NoCase = true;
  definition.SecondaryIndexes = {by_name};
  directory_->CreateTable("people", false, definition);
  cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
  TDataCursor& cursor = *cursors_.back();
  cursor.SetTableName("people");
  cursor.OpenCursor();
  const TDataFile& file = cursor.Table()->DataFile();
  for (const auto& [id, name] : {std::pair{5, "smith"}, {2, "Smith"}}) {
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.InitRecord(image.data());
    PutInt(image.data(), *file.FieldDescriptor(1), id);
    PutString(image.data(), *file.FieldDescriptor(2), name, nullptr);
    cursor.AppendRecord(image.data());
  }
  auto locate = [&](const char* name, bool case_insensitive) {
    std::vector<uint8_t> values(cursor.RecordSize()), result(cursor.RecordSize());
    PutString(values.data(), *file.FieldDescriptor(2), name, nullptr);
    const std::vector<int16_t> fields = {2};
    if (!cursor.Locate(fields, values.data(), case_insensitive, 0, result.data())) return -1;
    return int(GetInt(result.data(), *file.FieldDescriptor(1)));
  };
  // The index holds both as "SMITH", 5 first (its RecordID is lower); the primary order has 2
  // first.
  EXPECT_EQ(locate("SMITH", true), 5);
  EXPECT_EQ(locate("Smith", false), 2);
  EXPECT_EQ(locate("SMITH", false), -1);
}

}  // namespace
}  // namespace varsek
