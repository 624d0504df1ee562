// Record modification through the cursor: appends, changes and deletes keep every index in step
// with the data file, key violations and failed edits leave the table as it was, and the
// pessimistic and optimistic edit protocols guard records against concurrent changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"
#include "cursor_test_support.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/field_types.h"
#include "engine/util/date_time_text.h"
#include "engine/util/error_codes.h"
#include "platform/date_time.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::CursorFixture;
using testing::IdOf;
using testing::InsertRows;
using testing::Row;
using testing::RowImage;

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The message of the engine error the statement raises.
template <class Statement>
std::string MessageOf(Statement&& statement) {
  try {
    statement();
  } catch (const EVARSEKEngineError& error) {
    return error.what();
  }
  return {};
}

class RecordModificationTest : public CursorFixture {
 protected:
  std::string FilePath(const std::string& table, const char* extension) const {
    return scratch_.path() + "/" + table + extension;
  }

  // Walks every index and the data file: each active record has exactly one entry per index,
  // under the key its fields make, and each entry points at an active record.
  void ExpectIndexesMatchData(TDataTable& table) {
    TDataFile& file = table.DataFile();
    TIndexFile& index_file = table.IndexFile();
    std::set<uint32_t> active;
    for (uint32_t n = 1; n < uint32_t(file.NextRecordNumber()); ++n) {
      TRecord* record = nullptr;
      ASSERT_TRUE(file.GetRecord(nullptr, n, TReadDirection::None, false, record));
      if (!record->Deleted()) active.insert(n);
      file.ReleaseBuffer(record);
    }
    EXPECT_EQ(active.size(), size_t(file.RecordCount()));
    std::vector<uint8_t> key(kMaxKeyLength), expected(kMaxKeyLength), image(table.RecordSize());
    for (int slot = 0; slot <= index_file.SecondaryIndexCount(); ++slot) {
      TIndexTree tree(index_file, uint8_t(slot));
      std::set<uint32_t> seen;
      TKeyPosition position;
      TTreeStep step = tree.First(position);
      while (step == TTreeStep::Ok) {
        uint32_t number = 0;
        ASSERT_EQ(tree.ReadEntry(position, key.data(), number), TTreeStep::Ok);
        EXPECT_TRUE(active.count(number)) << "index " << slot << " points at " << number;
        EXPECT_TRUE(seen.insert(number).second) << "index " << slot << " twice " << number;
        TRecord* record = nullptr;
        ASSERT_TRUE(file.GetRecord(nullptr, number, TReadDirection::None, false, record));
        tree.Layout().BuildKey(record->Data(), expected.data());
        file.ReleaseBuffer(record);
        EXPECT_EQ(std::memcmp(key.data(), expected.data(), tree.KeyLength()), 0)
            << "index " << slot << " record " << number;
        step = tree.Next(position);
      }
      EXPECT_EQ(seen, active) << "index " << slot;
    }
  }

  std::vector<uint8_t> Current(TDataCursor& cursor) {
    std::vector<uint8_t> buffer(cursor.RecordSize());
    EXPECT_EQ(cursor.GetCurRecord(buffer.data()), 0);
    return buffer;
  }

  // Positions the cursor (primary index) on the record with the ID.
  std::vector<uint8_t> GoTo(TDataCursor& cursor, int32_t id) {
    std::vector<uint8_t> probe = RowImage(*table_, Row{id, "", 0, 0});
    std::vector<uint8_t> buffer(cursor.RecordSize());
    EXPECT_TRUE(cursor.Find(probe.data(), false, 1, false, 0, buffer.data())) << id;
    return buffer;
  }
};

Row RowOf(const TDataTable& table, const uint8_t* image) {
  const TDataFile& file = table.DataFile();
  return Row{int32_t(GetInt(image, *file.FieldDescriptor(1))),
             std::string(GetString(image, *file.FieldDescriptor(2))),
             int32_t(GetInt(image, *file.FieldDescriptor(3))),
             int32_t(GetInt(image, *file.FieldDescriptor(4)))};
}

TEST_F(RecordModificationTest, AppendModifyDeleteKeepEveryIndexInStepWithTheData) {
  TDataCursor& cursor = OpenCursor();
  std::mt19937 random(11);
  std::map<int32_t, Row> model;
  // (Grp, Val) is unique: Val = id * 10 + version keeps it so.
  int version = 0;
  auto make = [&](int32_t id) {
    return Row{id, "N" + std::to_string(random() % 40), int32_t(random() % 5),
               id * 10 + (++version % 10)};
  };
  std::vector<int32_t> order(300);
  for (int32_t i = 0; i < 300; ++i) order[size_t(i)] = i + 1;
  std::shuffle(order.begin(), order.end(), random);
  for (int32_t id : order) {
    const Row row = make(id);
    std::vector<uint8_t> image = RowImage(*table_, row);
    cursor.AppendRecord(image.data());
    ASSERT_EQ(IdOf(*table_, Current(cursor).data()), id);
    model[id] = row;
  }
  ExpectIndexesMatchData(*table_);

  for (int round = 0; round < 150; ++round) {
    const int32_t id = order[size_t(random() % order.size())];
    if (!model.count(id)) continue;
    std::vector<uint8_t> buffer = GoTo(cursor, id);
    if (round % 3 == 0) {
      cursor.DeleteRecord(buffer.data());
      model.erase(id);
    } else {
      ASSERT_EQ(cursor.GetCurRecord(buffer.data(), true), 0);
      Row row = make(id);
      if (round % 3 == 2) row.Name = model[id].Name;  // some changes leave a key alone
      testing::PutRow(*table_, buffer.data(), row);
      cursor.ModifyRecord(buffer.data());
      EXPECT_EQ(RowOf(*table_, Current(cursor).data()).Val, row.Val);
      model[id] = row;
    }
  }
  ExpectIndexesMatchData(*table_);

  // Reading in key order gives the model, field by field.
  cursor.SetToBegin();
  std::vector<uint8_t> buffer(cursor.RecordSize());
  auto expected = model.begin();
  while (cursor.GetNextRecord(buffer.data()) == 0) {
    ASSERT_NE(expected, model.end());
    const Row row = RowOf(*table_, buffer.data());
    EXPECT_EQ(row.Id, expected->second.Id);
    EXPECT_EQ(row.Name, expected->second.Name);
    EXPECT_EQ(row.Grp, expected->second.Grp);
    EXPECT_EQ(row.Val, expected->second.Val);
    ++expected;
  }
  EXPECT_EQ(expected, model.end());
  EXPECT_EQ(table_->RecordCount(), int32_t(model.size()));
}

// A walk that changes each record in index order keeps its place: the next record, the record
// numbers, the count and the bookmark stay right whether the change leaves the cursor's key
// alone (its tree untouched) or changes it, under a range, and after another cursor changed the
// table between the edit and its post. A change that moves the current record's key, and one
// of a record other than the current one, take the cursor to the record's new place.
TEST_F(RecordModificationTest, ModifyingWhileWalkingInIndexOrderKeepsThePlace) {
  struct Case {
    const char* Name;
    const char* Index;  // "" : primary
    bool Range;         // Grp 1..3 on ByGrpVal
    bool OtherCursorWrites;
    bool ChangeVal;  // Val moves by one (else Name changes): a key of ByGrpVal and ByVal
  };
  const Case cases[] = {
      {"primary, another index's key changes", "", false, false, false},
      {"secondary, other indexes' keys change", "ByName", false, false, true},
      {"range, another index's key changes", "ByGrpVal", true, false, false},
      {"range, the walk's own key changes in place", "ByGrpVal", true, false, true},
      {"another cursor writes between the edit and its post", "", false, true, false},
  };
  int table_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "walk" + std::to_string(++table_number);
    directory_->CreateTable(name, false, testing::ItemsDefinition());
    std::vector<Row> rows;
    for (int32_t id = 1; id <= 40; ++id)
      rows.push_back(Row{id, "N" + std::to_string(id % 7), id % 5, id * 100});
    auto open = [&]() -> TDataCursor& {
      cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
      cursors_.back()->SetTableName(name);
      cursors_.back()->OpenCursor();
      return *cursors_.back();
    };
    TDataCursor& loader = open();
    TDataCursor& cursor = open();
    for (const Row& row : rows) {
      std::vector<uint8_t> image = RowImage(*cursor.Table(), row);
      loader.AppendRecord(image.data());
    }
    if (*c.Index) cursor.SetIndexName(c.Index);
    if (c.Range) {
      std::vector<uint8_t> low = RowImage(*cursor.Table(), Row{0, "", 3, 0});
      std::vector<uint8_t> high = RowImage(*cursor.Table(), Row{0, "", 1, 0});
      cursor.SetRange(low.data(), 1, high.data(), 1);  // Grp descends: 3 down to 1
    }
    // The order the walk must see, read before any change.
    std::vector<int32_t> expected;
    std::vector<uint8_t> buffer(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0)
      expected.push_back(IdOf(*cursor.Table(), buffer.data()));
    ASSERT_FALSE(expected.empty());
    const uint32_t count = cursor.RecordCount();
    // The cursor's bookmark, and the key of its index that an image makes.
    auto mark = [&](TDataCursor& on) {
      std::vector<uint8_t> out(on.BookmarkSize());
      on.GetBookmark(out.data());
      return out;
    };
    auto bookmark = [&](const std::vector<uint8_t>& image) {
      const TKeyLayout& layout = cursor.Table()->IndexFile().KeyLayout(cursor.IndexNumber());
      std::vector<uint8_t> key(kMaxKeyLength);
      layout.BuildKey(image.data(), key.data());
      key.resize(layout.KeyLength());
      return key;
    };

    std::vector<int32_t> seen;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0) {
      const int32_t id = IdOf(*cursor.Table(), buffer.data());
      seen.push_back(id);
      EXPECT_EQ(cursor.RecordNumber(), uint32_t(seen.size())) << id;
      ASSERT_EQ(cursor.GetCurRecord(buffer.data(), true), 0);
      if (c.OtherCursorWrites) {
        // Between the edit's start and its post another cursor changes some other record.
        std::vector<uint8_t> other = GoTo(loader, id == 40 ? 39 : 40);
        ASSERT_EQ(loader.GetCurRecord(other.data(), true), 0);
        Row changed = RowOf(*loader.Table(), other.data());
        changed.Name = "M" + std::to_string(seen.size());
        testing::PutRow(*loader.Table(), other.data(), changed);
        loader.ModifyRecord(other.data());
      }
      Row row = RowOf(*cursor.Table(), buffer.data());
      if (c.ChangeVal)
        row.Val += 1;  // stays between its neighbours (steps of 100)
      else
        row.Name = "W" + std::to_string(id);
      testing::PutRow(*cursor.Table(), buffer.data(), row);
      cursor.ModifyRecord(buffer.data());
      EXPECT_EQ(cursor.RecordNumber(), uint32_t(seen.size())) << id;
      EXPECT_EQ(cursor.RecordCount(), count);
      const std::vector<uint8_t> current = Current(cursor);
      EXPECT_EQ(RowOf(*cursor.Table(), current.data()).Val, row.Val) << id;
      EXPECT_EQ(IdOf(*cursor.Table(), current.data()), id);
      EXPECT_EQ(bookmark(current), mark(cursor)) << id;
    }
    EXPECT_EQ(seen, expected);
    ExpectIndexesMatchData(*cursor.Table());

    // The current record's own key moves: the cursor follows it to its new place.
    cursor.SetToBegin();
    ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
    ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
    ASSERT_EQ(cursor.GetCurRecord(buffer.data(), true), 0);
    const int32_t moved = IdOf(*cursor.Table(), buffer.data());
    Row moved_row = RowOf(*cursor.Table(), buffer.data());
    if (std::string_view(c.Index).empty())
      moved_row.Id += 1000;  // after every other
    else if (std::string_view(c.Index) == "ByName")
      moved_row.Name = "ZZ";  // after every other
    else
      moved_row.Val = 0;  // first of its group
    testing::PutRow(*cursor.Table(), buffer.data(), moved_row);
    cursor.ModifyRecord(buffer.data());
    const uint32_t moved_number = cursor.RecordNumber();
    EXPECT_EQ(bookmark(Current(cursor)), mark(cursor));
    const bool has_next = cursor.GetNextRecord(buffer.data()) == 0;
    const int32_t next_id = has_next ? IdOf(*cursor.Table(), buffer.data()) : -1;
    std::vector<int32_t> order;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0)
      order.push_back(IdOf(*cursor.Table(), buffer.data()));
    const size_t place =
        size_t(std::find(order.begin(), order.end(), moved_row.Id) - order.begin());
    ASSERT_LT(place, order.size()) << moved;
    EXPECT_EQ(moved_number, place + 1);
    EXPECT_EQ(next_id, place + 1 < order.size() ? order[place + 1] : -1);
    expected = order;

    // A change through an image of another record than the current one leaves the cursor on
    // the changed record, in its place in the order.
    cursor.SetToBegin();
    ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
    std::vector<uint8_t> third(cursor.RecordSize());
    ASSERT_EQ(cursor.GetNextRecord(third.data()), 0);
    ASSERT_EQ(cursor.GetNextRecord(third.data()), 0);
    cursor.SetToBegin();
    ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
    Row row = RowOf(*cursor.Table(), third.data());
    row.Val += 2;
    testing::PutRow(*cursor.Table(), third.data(), row);
    cursor.ModifyRecord(third.data());
    EXPECT_EQ(IdOf(*cursor.Table(), Current(cursor).data()), expected[2]);
    EXPECT_EQ(cursor.RecordNumber(), 3u);
    ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
    EXPECT_EQ(IdOf(*cursor.Table(), buffer.data()), expected[3]);
  }
}

// Appends in index order keep the count and the record numbers right, with the cursor moved to
// each new record or left where it stood, on the primary and a secondary index and in a range.
TEST_F(RecordModificationTest, AppendsKeepTheCountAndTheRecordNumbers) {
  struct Case {
    const char* Index;  // "" : primary
    bool Range;         // Name from "N10" to "N20"
    bool PositionOnNew;
  };
  const Case cases[] = {{"", false, true},        {"", false, false},     {"ByName", false, true},
                        {"ByName", false, false}, {"ByName", true, true}, {"ByName", true, false}};
  int table_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(*c.Index ? c.Index : "primary") + (c.Range ? ", range" : "") +
                 (c.PositionOnNew ? ", on the new record" : ", staying"));
    const std::string name = "appends" + std::to_string(++table_number);
    directory_->CreateTable(name, false, testing::ItemsDefinition());
    cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName(name);
    cursor.OpenCursor();
    if (*c.Index) cursor.SetIndexName(c.Index);
    auto name_of = [](int32_t id) { return "N" + std::to_string(id); };
    if (c.Range) {
      std::vector<uint8_t> low = RowImage(*cursor.Table(), Row{0, "N10", 0, 0});
      std::vector<uint8_t> high = RowImage(*cursor.Table(), Row{0, "N20", 0, 0});
      cursor.SetRange(low.data(), 1, high.data(), 1);
    }
    // The keys the cursor shows, in its order.
    std::set<std::pair<std::string, int32_t>> visible;
    auto key_of = [&](int32_t id) {
      return *c.Index ? std::make_pair(name_of(id), id) : std::make_pair(std::string(), id);
    };
    auto in_range = [&](int32_t id) {
      return !c.Range || (name_of(id) >= "N10" && name_of(id) <= "N20");
    };
    std::mt19937 random(5);
    std::vector<int32_t> ids(40);
    for (int32_t i = 0; i < 40; ++i) ids[size_t(i)] = i + 1;
    std::shuffle(ids.begin(), ids.end(), random);
    std::vector<uint8_t> buffer(cursor.RecordSize());
    for (int32_t id : ids) {
      std::vector<uint8_t> image = RowImage(*cursor.Table(), Row{id, name_of(id), 0, id});
      cursor.AppendRecord(image.data(), c.PositionOnNew);
      if (in_range(id)) visible.insert(key_of(id));
      ASSERT_EQ(cursor.RecordCount(), visible.size()) << id;
      if (!cursor.HasCurrentRecord()) continue;
      const int32_t current = IdOf(*cursor.Table(), Current(cursor).data());
      if (c.PositionOnNew && in_range(id)) {
        EXPECT_EQ(current, id);
      }
      const auto place = visible.find(key_of(current));
      ASSERT_NE(place, visible.end()) << current;
      EXPECT_EQ(cursor.RecordNumber(), uint32_t(std::distance(visible.begin(), place) + 1)) << id;
    }
    // A walk from the start meets every visible key once, in order.
    std::vector<int32_t> walked, expected;
    for (const auto& key : visible) expected.push_back(key.second);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0)
      walked.push_back(IdOf(*cursor.Table(), buffer.data()));
    EXPECT_EQ(walked, expected);
  }
}

TEST_F(RecordModificationTest, AppendGivesRecordIdsHashesAndTheLinkToTheCaller) {
  TDataCursor& cursor = OpenCursor();
  for (int32_t id : {5, 3}) {
    std::vector<uint8_t> image = RowImage(*table_, Row{id, "x", id, id});
    SetRecordID(image.data(), 777);  // ignored: the table numbers its records
    cursor.AppendRecord(image.data());
    const std::vector<uint8_t> current = Current(cursor);
    EXPECT_EQ(RecordLinkOf(image.data()), int32_t(cursor.PhysicalRecordNumber()));
    EXPECT_EQ(RecordHashOf(current.data()), table_->DataFile().ComputeRecordHash(current.data()));
  }
  EXPECT_EQ(RecordIDOf(GoTo(cursor, 5).data()), 1);
  EXPECT_EQ(RecordIDOf(GoTo(cursor, 3).data()), 2);
  EXPECT_EQ(table_->DataFile().LastRecordID(), 2);
}

// A deferred append on an exclusive in-memory table leaves its units in the caches until the
// table is flushed, and reads back whole before and after; on a shared or a disk table each
// append is written at once as ever.
TEST_F(RecordModificationTest, DeferredFlushHoldsUnitsOnlyOnExclusiveMemoryTables) {
  TDataDirectory& memory = session_->OpenDataDirectory("Memory", "", false);
  struct TCase {
    TDataDirectory* Directory;
    const char* Table;
    bool Exclusive;
    bool Deferred;
  };
  const TCase cases[] = {{&memory, "held", true, true},
                         {&memory, "shared", false, false},
                         {directory_, "disk", true, false}};
  for (const TCase& c : cases) {
    c.Directory->CreateTable(c.Table, false, testing::ItemsDefinition());
    TDataCursor cursor(*c.Directory);
    cursor.SetTableName(c.Table);
    cursor.OpenCursor({.Exclusive = c.Exclusive});
    TDataFile& file = cursor.Table()->DataFile();
    const int64_t size_before = file.FileSize();
    std::vector<int32_t> ids;
    for (int32_t id = 1; id <= 60; ++id) {
      std::vector<uint8_t> image = RowImage(*cursor.Table(), Row{id, "n", id % 3, id});
      cursor.AppendRecord(image.data(), false, {.DeferFlush = true});
      ids.push_back(id);
    }
    EXPECT_EQ(file.FileSize() == size_before, c.Deferred) << c.Table;
    cursor.SetToBegin();
    EXPECT_EQ(ReadForward(cursor), ids) << c.Table;
    cursor.FlushBuffers();
    EXPECT_GT(file.FileSize(), size_before) << c.Table;
    ExpectIndexesMatchData(*cursor.Table());
    cursor.CloseCursor();
    // Closed and opened again, the table holds every record.
    cursor.OpenCursor();
    EXPECT_EQ(ReadForward(cursor), ids) << c.Table;
  }
}

// AppendRecords writes a batch as one modification: on an exclusive in-memory table without
// BLOBs (a query result) without record hashes, its empty indexes loaded from the batch's keys
// (ascending ones page by page, others key by key), and anywhere else record by record. Either
// way every record and every index key is there, RecordIDs follow on, and a batch with a
// duplicate key in a unique index fails as a whole.
TEST_F(RecordModificationTest, AppendRecordsWritesABatchWithEveryKey) {
  TDataDirectory& memory = session_->OpenDataDirectory("Memory", "", false);
  struct TCase {
    TDataDirectory* Directory;
    const char* Table;
    bool Exclusive;
    bool Bulk;
  };
  const TCase cases[] = {{&memory, "batch", true, true},
                         {&memory, "batchshared", false, false},
                         {directory_, "batchdisk", true, false}};
  // Enough rows for several tree levels on 1024-byte pages; names and values out of order.
  const auto batch = [](const TDataTable& table, int32_t first, int32_t count) {
    std::vector<uint8_t> rows;
    for (int32_t id = first; id < first + count; ++id) {
      const std::vector<uint8_t> image =
          RowImage(table, Row{id, "n" + std::to_string((id * 37) % 101), id % 3, (id * 7) % 1009});
      rows.insert(rows.end(), image.begin(), image.end());
    }
    return rows;
  };
  for (const TCase& c : cases) {
    c.Directory->CreateTable(c.Table, false, testing::ItemsDefinition());
    TDataCursor cursor(*c.Directory);
    cursor.SetTableName(c.Table);
    cursor.OpenCursor({.Exclusive = c.Exclusive});
    TDataTable& table = *cursor.Table();
    std::vector<uint8_t> rows = batch(table, 1, 400);
    cursor.AppendRecords(rows.data(), 400);
    // A second batch goes into filled indexes.
    rows = batch(table, 401, 100);
    cursor.AppendRecords(rows.data(), 100);
    EXPECT_EQ(table.RecordCount(), 500) << c.Table;
    ExpectIndexesMatchData(table);
    std::vector<int32_t> ids(500);
    for (int32_t i = 0; i < 500; ++i) ids[size_t(i)] = i + 1;
    cursor.SetToBegin();
    EXPECT_EQ(ReadForward(cursor), ids) << c.Table;
    EXPECT_EQ(table.DataFile().LastRecordID(), 500) << c.Table;
    // The record hash is left out only where no other table object reads the records.
    std::vector<uint8_t> first(cursor.RecordSize());
    cursor.SetToBegin();
    ASSERT_EQ(cursor.GetNextRecord(first.data()), 0);
    EXPECT_EQ(RecordHashOf(first.data()) == table.DataFile().ComputeRecordHash(first.data()),
              !c.Bulk)
        << c.Table;
    // The batch is one flushed modification: closed and opened again, every record is there.
    cursor.CloseCursor();
    cursor.OpenCursor();
    EXPECT_EQ(ReadForward(cursor), ids) << c.Table;
    cursor.CloseCursor();
  }
  // A batch with a duplicate key of a unique index leaves the table as it was, whole.
  memory.CreateTable("batchfail", false, testing::ItemsDefinition());
  {
    TDataCursor cursor(memory);
    cursor.SetTableName("batchfail");
    cursor.OpenCursor({.Exclusive = true});
    TDataTable& table = *cursor.Table();
    std::vector<uint8_t> rows = batch(table, 1, 300);
    std::memcpy(rows.data() + 299 * table.RecordSize(), rows.data(), table.RecordSize());
    EXPECT_EQ(CodeOf([&] { cursor.AppendRecords(rows.data(), 300); }), VARSEK_KEYVIOL);
    EXPECT_EQ(table.RecordCount(), 0);
    ExpectIndexesMatchData(table);
    rows = batch(table, 1, 300);
    cursor.AppendRecords(rows.data(), 300);
    EXPECT_EQ(table.RecordCount(), 300);
    ExpectIndexesMatchData(table);
  }
  session_->CloseDataDirectory(&memory);
}

TEST_F(RecordModificationTest, KeyViolationNamesTheIndexAndLeavesTheTableUnchanged) {
  TDataCursor& cursor = OpenCursor();
  for (int32_t id = 1; id <= 20; ++id) {
    std::vector<uint8_t> image = RowImage(*table_, Row{id, "n", id % 3, id});
    cursor.AppendRecord(image.data());
  }
  const std::vector<uint8_t> data_before = FileBytes(FilePath("items", ".dat"));
  const std::vector<uint8_t> index_before = FileBytes(FilePath("items", ".idx"));

  struct Case {
    Row Values;
    std::string IndexName;
  };
  for (const Case& c : {Case{{7, "new", 9, 900}, "Primary"}, Case{{50, "new", 2, 5}, "ByGrpVal"}}) {
    std::vector<uint8_t> image = RowImage(*table_, c.Values);
    const std::string message = MessageOf([&] { cursor.AppendRecord(image.data()); });
    EXPECT_NE(message.find("# 9729"), std::string::npos) << message;
    EXPECT_NE(message.find("'" + c.IndexName + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("items"), std::string::npos) << message;
  }
  // A change into a duplicate fails the same way and keeps the record lock free.
  std::vector<uint8_t> buffer = GoTo(cursor, 4);
  ASSERT_EQ(cursor.GetCurRecord(buffer.data(), true), 0);
  testing::PutRow(*table_, buffer.data(), Row{4, "n", 1, 7});  // (1, 7) is record 7's
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(buffer.data()); }), VARSEK_KEYVIOL);
  cursor.CancelRecord();

  EXPECT_EQ(FileBytes(FilePath("items", ".dat")), data_before);
  EXPECT_EQ(FileBytes(FilePath("items", ".idx")), index_before);
  EXPECT_EQ(table_->RecordCount(), 20);
  EXPECT_EQ(table_->DataFile().NextRecordNumber(), 21);
  EXPECT_TRUE(table_->UserLocks()->RecordLocks().Empty());
  ExpectIndexesMatchData(*table_);
  // The table still takes a good record.
  std::vector<uint8_t> good = RowImage(*table_, Row{21, "n", 0, 21});
  cursor.AppendRecord(good.data());
  EXPECT_EQ(table_->RecordCount(), 21);
}

// After an append the cursor stands on the new record in every index (a non-unique index orders
// equal values by RecordID, so the new one comes after them), with the key's place in the index
// as its record number, and its neighbours next to it. Small pages split often, so
// the new entry often ends in the right half of a split leaf or at a leaf's edge. A cursor
// whose range leaves the new key out stands at the range's end or beginning instead.
TEST_F(RecordModificationTest, AppendPositionsOnTheNewKeyInEveryIndex) {
  struct Order {
    const char* IndexName;
    // Whether a row comes before another in the index (ties: the older first).
    bool (*Before)(const Row&, const Row&);
  };
  const Order orders[] = {
      {"", [](const Row& a, const Row& b) { return a.Id < b.Id; }},
      {"ByName", [](const Row& a, const Row& b) { return a.Name < b.Name; }},
      {"ByGrpVal",
       [](const Row& a, const Row& b) { return a.Grp != b.Grp ? a.Grp > b.Grp : a.Val < b.Val; }},
      {"ByVal", [](const Row& a, const Row& b) { return a.Val < b.Val; }},
  };
  std::vector<TDataCursor*> cursors;
  for (const Order& order : orders) {
    TDataCursor& cursor = OpenCursor();
    if (*order.IndexName) cursor.SetIndexName(order.IndexName);
    cursors.push_back(&cursor);
  }
  // Primary order limited to the IDs 200 to 399.
  TDataCursor& ranged = OpenCursor();
  const std::vector<uint8_t> low = RowImage(*table_, Row{200, "", 0, 0});
  const std::vector<uint8_t> high = RowImage(*table_, Row{399, "", 0, 0});
  ranged.SetRange(low.data(), 1, high.data(), 1);

  std::mt19937 random(17);
  std::vector<int32_t> ids(600);
  for (int32_t i = 0; i < 600; ++i) ids[size_t(i)] = i + 1;
  std::shuffle(ids.begin(), ids.end(), random);
  std::vector<std::vector<Row>> model(std::size(orders));  // each index's rows in its order
  std::set<int32_t> in_range;
  for (size_t n = 0; n < ids.size(); ++n) {
    // Val = id * 7 mod 601 keeps (Grp, Val) unique and ByVal without duplicates; Names repeat.
    const int32_t id = ids[n];
    const Row row{id, "N" + std::to_string(random() % 90), int32_t(random() % 4), id * 7 % 601};
    std::vector<uint8_t> image = RowImage(*table_, row);
    const bool by_range = n % 5 == 4;
    const size_t which = n % std::size(orders);
    TDataCursor& cursor = by_range ? ranged : *cursors[which];
    cursor.AppendRecord(image.data());
    size_t first = 0;  // the new row's place in the appending cursor's index
    for (size_t i = 0; i < std::size(orders); ++i) {
      std::vector<Row>& rows = model[i];
      const auto place =
          rows.insert(std::upper_bound(rows.begin(), rows.end(), row, orders[i].Before), row);
      if (i == which) first = size_t(place - rows.begin());
    }
    if (id >= 200 && id <= 399) in_range.insert(id);

    if (by_range) {
      if (id < 200) {
        EXPECT_TRUE(ranged.Bof() && !ranged.HasCurrentRecord()) << id;
      } else if (id > 399) {
        EXPECT_TRUE(ranged.Eof() && !ranged.HasCurrentRecord()) << id;
      } else {
        EXPECT_EQ(IdOf(*table_, Current(ranged).data()), id);
        EXPECT_EQ(ranged.RecordNumber(),
                  uint32_t(std::distance(in_range.begin(), in_range.find(id)) + 1));
      }
      continue;
    }
    const std::vector<Row>& rows = model[which];
    const std::string where = std::string("index '") + orders[which].IndexName + "' id " +
                              std::to_string(id) + " append " + std::to_string(n);
    ASSERT_EQ(IdOf(*table_, Current(cursor).data()), id) << where;
    EXPECT_EQ(cursor.RecordNumber(), uint32_t(first + 1)) << where;
    std::vector<uint8_t> buffer(cursor.RecordSize());
    if (first + 1 < rows.size()) {
      ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0) << where;
      EXPECT_EQ(IdOf(*table_, buffer.data()), rows[first + 1].Id) << where;
    } else {
      EXPECT_EQ(cursor.GetNextRecord(buffer.data()), VARSEK_EOF) << where;
    }
    ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0) << where;
    EXPECT_EQ(IdOf(*table_, buffer.data()), rows[first].Id) << where;
    if (first > 0) {
      ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0) << where;
      EXPECT_EQ(IdOf(*table_, buffer.data()), rows[first - 1].Id) << where;
    }
  }
  ExpectIndexesMatchData(*table_);
}

TEST_F(RecordModificationTest, DeletingTheCurrentRecordMovesToTheFollowingOne) {
  std::vector<Row> rows;
  for (int32_t id = 1; id <= 30; ++id)
    rows.push_back(Row{id, "n" + std::to_string(id % 4), id, id});
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  std::vector<uint8_t> buffer = GoTo(cursor, 10);
  cursor.DeleteRecord(buffer.data());
  std::vector<uint8_t> next(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(next.data()), 0);
  EXPECT_EQ(IdOf(*table_, next.data()), 11);
  EXPECT_EQ(cursor.RecordCount(), 29u);

  // The last record: the cursor ends up at EOF.
  buffer = GoTo(cursor, 30);
  cursor.DeleteRecord(buffer.data());
  EXPECT_EQ(cursor.GetNextRecord(next.data()), VARSEK_EOF);

  TDataCursor& physical = OpenCursor({.PhysicalOrder = true});
  ASSERT_TRUE(physical.SetToRecNo(5));
  buffer = Current(physical);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 5);
  physical.DeleteRecord(buffer.data());
  ASSERT_EQ(physical.GetNextRecord(next.data()), 0);
  EXPECT_EQ(IdOf(*table_, next.data()), 6);
  // Deleting it again fails: the stored record is gone.
  EXPECT_EQ(CodeOf([&] { physical.DeleteRecord(buffer.data()); }), VARSEK_KEYORRECDELETED);
  ExpectIndexesMatchData(*table_);
}

// Deleting the current record inside a transaction and committing: the cursor still goes on
// with the record after the deleted one, in index order and in physical order.
TEST_F(RecordModificationTest, CommitAfterDeletingTheCurrentRecordKeepsTheNextOne) {
  std::vector<Row> rows;
  for (int32_t id = 1; id <= 8; ++id) rows.push_back(Row{id, "n" + std::to_string(id), 0, id});
  InsertRows(*table_, rows);
  struct TOrder {
    const char* Index;
    bool Physical;
  };
  for (const TOrder order : {TOrder{"", false}, TOrder{"ByVal", false}, TOrder{"", true}}) {
    SCOPED_TRACE(std::string(order.Index) + (order.Physical ? "physical" : ""));
    TDataCursor& cursor = OpenCursor({.PhysicalOrder = order.Physical});
    if (*order.Index) cursor.SetIndexName(order.Index);
    std::vector<int32_t> seen;
    std::vector<uint8_t> buffer(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0) {
      const int32_t id = IdOf(*table_, buffer.data());
      seen.push_back(id);
      if (id % 2 == 0) continue;
      directory_->StartTransaction();
      cursor.DeleteRecord(buffer.data());
      directory_->Commit();
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    InsertRows(*table_, {{1, "a", 0, 1}, {3, "c", 0, 3}, {5, "e", 0, 5}, {7, "g", 0, 7}});
  }
}

TEST_F(RecordModificationTest, DeletedRecordsAreReusedLastFreedFirst) {
  TDataCursor& cursor = OpenCursor();
  for (int32_t id = 1; id <= 10; ++id) {
    std::vector<uint8_t> image = RowImage(*table_, Row{id, "n", 0, id});
    cursor.AppendRecord(image.data());
  }
  std::vector<uint32_t> freed;
  for (int32_t id : {3, 8}) {
    std::vector<uint8_t> buffer = GoTo(cursor, id);
    freed.push_back(cursor.PhysicalRecordNumber());
    cursor.DeleteRecord(buffer.data());
  }
  for (int32_t id : {40, 41}) {
    std::vector<uint8_t> image = RowImage(*table_, Row{id, "n", 0, id});
    cursor.AppendRecord(image.data());
    EXPECT_EQ(cursor.PhysicalRecordNumber(), freed.back());
    freed.pop_back();
  }
  EXPECT_EQ(table_->DataFile().NextRecordNumber(), 11);
  EXPECT_EQ(table_->DataFile().FirstFreeRecord(), 0);
  ExpectIndexesMatchData(*table_);
}

// args: directory. Tries to edit record ID 1 of "items" under the pessimistic protocol with two
// retries 20 ms apart; exits 0 when that fails with the record lock error after the retries.
VARSEK_CHILD(modify_edit_locked_record) {
  try {
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    session.SetLockRetryCount(2);
    session.SetLockWaitTime(20);
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataCursor cursor(directory);
    cursor.SetTableName("items");
    cursor.OpenCursor();
    std::vector<uint8_t> buffer(cursor.RecordSize());
    if (cursor.GetNextRecord(buffer.data()) != 0) return 4;
    const auto start = std::chrono::steady_clock::now();
    const uint16_t code = CodeOf([&] { cursor.GetCurRecord(buffer.data(), true); });
    const auto waited = std::chrono::steady_clock::now() - start;
    if (code != VARSEK_RECLOCKFAILED) return 5;
    if (waited < std::chrono::milliseconds(40)) return 6;
    return 0;
  } catch (...) {
    return 3;
  }
}

TEST_F(RecordModificationTest, PessimisticEditLocksTheRecordAgainstOthers) {
  InsertRows(*table_, {Row{1, "a", 1, 1}, Row{2, "b", 1, 2}});
  TDataCursor& editor = OpenCursor();
  std::vector<uint8_t> buffer = GoTo(editor, 1);
  ASSERT_EQ(editor.GetCurRecord(buffer.data(), true), 0);
  EXPECT_EQ(editor.EditLock(), editor.PhysicalRecordNumber());

  // Another process waits through its retries; a second cursor of the session fails at once.
  EXPECT_EQ(testing::RunChild("modify_edit_locked_record", {scratch_.EnginePath()}), 0);
  session_->SetLockRetryCount(50);
  session_->SetLockWaitTime(100);
  TDataCursor& other = OpenCursor();
  std::vector<uint8_t> other_buffer = GoTo(other, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { other.GetCurRecord(other_buffer.data(), true); }), VARSEK_RECLOCKFAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // A delete through the other cursor must wait for the lock too.
  EXPECT_EQ(CodeOf([&] { other.DeleteRecord(other_buffer.data()); }), VARSEK_RECLOCKFAILED);

  // The edit ends with the post: the record is free again.
  testing::PutRow(*table_, buffer.data(), Row{1, "changed", 1, 1});
  editor.ModifyRecord(buffer.data());
  EXPECT_EQ(editor.EditLock(), 0u);
  other_buffer = GoTo(other, 1);
  ASSERT_EQ(other.GetCurRecord(other_buffer.data(), true), 0);
  EXPECT_EQ(RowOf(*table_, other_buffer.data()).Name, "changed");
  other.CancelRecord();
  EXPECT_TRUE(table_->UserLocks()->RecordLocks().Empty());
}

TEST_F(RecordModificationTest, PessimisticEditOfAChangedRecordFails) {
  InsertRows(*table_, {Row{1, "a", 1, 1}});
  TDataCursor& first = OpenCursor();
  TDataCursor& second = OpenCursor();
  std::vector<uint8_t> stale = GoTo(second, 1);
  std::vector<uint8_t> buffer = GoTo(first, 1);
  ASSERT_EQ(first.GetCurRecord(buffer.data(), true), 0);
  testing::PutRow(*table_, buffer.data(), Row{1, "b", 1, 1});
  first.ModifyRecord(buffer.data());
  EXPECT_EQ(CodeOf([&] { second.GetCurRecord(stale.data(), true); }), VARSEK_KEYORRECDELETED);
  EXPECT_TRUE(table_->UserLocks()->RecordLocks().Empty());
  EXPECT_EQ(CodeOf([&] { second.DeleteRecord(stale.data()); }), VARSEK_KEYORRECDELETED);
}

TEST_F(RecordModificationTest, OptimisticSecondOfTwoConcurrentEditsFails) {
  InsertRows(*table_, {Row{1, "a", 1, 1}, Row{2, "b", 1, 2}});
  session_->SetLockProtocol(TLockProtocol::lpOptimistic);
  TDataCursor& first = OpenCursor();
  TDataCursor& second = OpenCursor();
  std::vector<uint8_t> one = GoTo(first, 2);
  std::vector<uint8_t> two = GoTo(second, 2);
  ASSERT_EQ(first.GetCurRecord(one.data(), true), 0);
  ASSERT_EQ(second.GetCurRecord(two.data(), true), 0);
  EXPECT_TRUE(table_->UserLocks()->RecordLocks().Empty());  // no lock while editing

  testing::PutRow(*table_, one.data(), Row{2, "first", 1, 2});
  first.ModifyRecord(one.data());
  testing::PutRow(*table_, two.data(), Row{2, "second", 1, 2});
  EXPECT_EQ(CodeOf([&] { second.ModifyRecord(two.data()); }), VARSEK_KEYORRECDELETED);
  EXPECT_EQ(RowOf(*table_, GoTo(second, 2).data()).Name, "first");
  EXPECT_TRUE(table_->UserLocks()->RecordLocks().Empty());
  // Beginning again from the new version succeeds.
  second.CancelRecord();
  two = GoTo(second, 2);
  ASSERT_EQ(second.GetCurRecord(two.data(), true), 0);
  testing::PutRow(*table_, two.data(), Row{2, "second", 1, 2});
  second.ModifyRecord(two.data());
  EXPECT_EQ(RowOf(*table_, GoTo(first, 2).data()).Name, "second");
  ExpectIndexesMatchData(*table_);
}

// A table with fields outside every index, an AutoInc and a required field.
TTableDefinition NotesDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  TFieldDescriptor seq = testing::CursorField(4, "Seq", kTypeInteger);
  seq.FieldSubType = kSubtypeAutoInc;
  TFieldDescriptor required = testing::CursorField(5, "Req", kTypeString, 10);
  required.Required = true;
  definition.Fields = {testing::CursorField(1, "ID", kTypeInteger),
                       testing::CursorField(2, "Name", kTypeString, 20),
                       testing::CursorField(3, "Note", kTypeString, 30), seq, required};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = testing::CursorIndex("", {1}, true, {}, laid_out, 1024);
  definition.SecondaryIndexes = {testing::CursorIndex("ByName", {2}, true, {}, laid_out, 1024)};
  return definition;
}

class NotesTest : public RecordModificationTest {
 protected:
  void SetUp() override {
    RecordModificationTest::SetUp();
    directory_->CreateTable("notes", false, NotesDefinition());
  }
  TDataCursor& OpenNotes() {
    cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName("notes");
    cursor.OpenCursor();
    return cursor;
  }
  std::vector<uint8_t> Note(TDataCursor& cursor, int32_t id, std::string_view name,
                            std::string_view note, std::string_view req = "r") {
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.InitRecord(image.data());
    const TDataFile& file = cursor.Table()->DataFile();
    PutInt(image.data(), *file.FieldDescriptor(1), id);
    PutString(image.data(), *file.FieldDescriptor(2), name, nullptr);
    PutString(image.data(), *file.FieldDescriptor(3), note, nullptr);
    PutString(image.data(), *file.FieldDescriptor(5), req, nullptr);
    return image;
  }
};

TEST_F(NotesTest, ModifyThatChangesNoKeyLeavesTheIndexFileAlone) {
  TDataCursor& cursor = OpenNotes();
  for (int32_t id = 1; id <= 50; ++id) {
    std::vector<uint8_t> image = Note(cursor, id, "name" + std::to_string(id), "note");
    cursor.AppendRecord(image.data());
  }
  const std::vector<uint8_t> index_before = FileBytes(FilePath("notes", ".idx"));
  const std::vector<uint8_t> data_before = FileBytes(FilePath("notes", ".dat"));
  const int32_t index_changes = cursor.Table()->IndexChangeCount();
  cursor.SetToBegin();
  std::vector<uint8_t> buffer(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  ASSERT_EQ(cursor.GetCurRecord(buffer.data(), true), 0);
  PutString(buffer.data(), *cursor.Table()->DataFile().FieldDescriptor(3), "a new note", nullptr);
  cursor.ModifyRecord(buffer.data());

  EXPECT_EQ(FileBytes(FilePath("notes", ".idx")), index_before);
  EXPECT_NE(FileBytes(FilePath("notes", ".dat")), data_before);
  EXPECT_EQ(cursor.Table()->IndexChangeCount(), index_changes);
  EXPECT_EQ(GetString(Current(cursor).data(), *cursor.Table()->DataFile().FieldDescriptor(3)),
            "a new note");
  ExpectIndexesMatchData(*cursor.Table());

  // Changing a key does write the index file. The edit starts from the record as written (the
  // caller's image still carries the old hash).
  EXPECT_EQ(CodeOf([&] { cursor.GetCurRecord(buffer.data(), true); }), VARSEK_KEYORRECDELETED);
  ASSERT_EQ(cursor.GetCurRecord(buffer.data()), 0);
  ASSERT_EQ(cursor.GetCurRecord(buffer.data(), true), 0);
  PutString(buffer.data(), *cursor.Table()->DataFile().FieldDescriptor(2), "renamed", nullptr);
  cursor.ModifyRecord(buffer.data());
  EXPECT_NE(FileBytes(FilePath("notes", ".idx")), index_before);
  ExpectIndexesMatchData(*cursor.Table());
}

TEST_F(NotesTest, AutoIncNumbersNullFieldsAndFollowsGivenValues) {
  TDataCursor& cursor = OpenNotes();
  const TFieldDescriptor& seq = *cursor.Table()->DataFile().FieldDescriptor(4);
  auto append = [&](int32_t id, int32_t given) {
    std::vector<uint8_t> image = Note(cursor, id, "n" + std::to_string(id), "");
    if (given != 0) PutInt(image.data(), seq, given);
    cursor.AppendRecord(image.data());
    return int32_t(GetInt(Current(cursor).data(), seq));
  };
  EXPECT_EQ(append(1, 0), 1);
  EXPECT_EQ(append(2, 0), 2);
  EXPECT_EQ(append(3, 100), 100);
  EXPECT_EQ(cursor.Table()->DataFile().LastAutoInc(), 100);
  EXPECT_EQ(append(4, 0), 101);
  EXPECT_EQ(append(5, 50), 50);  // a lower value is kept and does not move the counter
  EXPECT_EQ(append(6, 0), 102);
  // A failed append does not use up a number.
  std::vector<uint8_t> duplicate = Note(cursor, 1, "other", "");
  EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(duplicate.data()); }), VARSEK_KEYVIOL);
  EXPECT_EQ(append(7, 0), 103);
}

TEST_F(NotesTest, RequiredFieldMustHaveAValue) {
  TDataCursor& cursor = OpenNotes();
  std::vector<uint8_t> image = Note(cursor, 1, "a", "", "");  // "" is stored as NULL
  const std::string message = MessageOf([&] { cursor.AppendRecord(image.data()); });
  EXPECT_NE(message.find("# 9732"), std::string::npos) << message;
  EXPECT_NE(message.find("'Req'"), std::string::npos) << message;
  EXPECT_EQ(cursor.Table()->RecordCount(), 0);
  image = Note(cursor, 1, "a", "");
  cursor.AppendRecord(image.data());
  ASSERT_EQ(cursor.GetCurRecord(image.data()), 0);
  ASSERT_EQ(cursor.GetCurRecord(image.data(), true), 0);
  PutString(image.data(), *cursor.Table()->DataFile().FieldDescriptor(5), "", nullptr);
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(image.data()); }), VARSEK_REQDERR);
  cursor.CancelRecord();
  EXPECT_TRUE(cursor.Table()->UserLocks()->RecordLocks().Empty());
}

TEST_F(RecordModificationTest, ReadOnlyCursorRefusesModification) {
  InsertRows(*table_, {Row{1, "a", 1, 1}});
  TDataCursor& cursor = OpenCursor({.ReadOnly = true});
  std::vector<uint8_t> buffer = GoTo(cursor, 1);
  EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(buffer.data()); }), VARSEK_OSEACCES);
  EXPECT_EQ(CodeOf([&] { cursor.ModifyRecord(buffer.data()); }), VARSEK_OSEACCES);
  EXPECT_EQ(CodeOf([&] { cursor.DeleteRecord(buffer.data()); }), VARSEK_OSEACCES);
  EXPECT_EQ(CodeOf([&] { cursor.GetCurRecord(buffer.data(), true); }), VARSEK_OSEACCES);
}

// A table of one field per type with a minimum, a maximum and a default.
TTableDefinition LimitsDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  auto limited = [](int number, std::string name, uint8_t type, uint16_t size, std::string min,
                    std::string max, std::string default_value) {
    TFieldDescriptor field = testing::CursorField(number, std::move(name), type, size);
    field.MinValue = std::move(min);
    field.MaxValue = std::move(max);
    field.DefaultValue = std::move(default_value);
    return field;
  };
  definition.Fields = {
      testing::CursorField(1, "ID", kTypeInteger),
      limited(2, "Int", kTypeInteger, 0, "-5", "10", "7"),
      limited(3, "Str", kTypeString, 10, "b", "m", "c"),
      limited(4, "Flt", kTypeFloat, 0, "0.5", "2.5", "1.25"),
      limited(5, "Day", kTypeDate, 0, "2000-01-01", "2000-12-31", "2000-06-15"),
      limited(6, "Flag", kTypeBoolean, 0, "", "TRUE", "true"),
      limited(7, "Dec", kTypeBcd, 0, "-1.5", "1.5", "0.25"),
      limited(8, "Made", kTypeTimestamp, 0, "", "", "CURRENT_TIMESTAMP"),
  };
  definition.Fields[6].FieldScale = 2;
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = testing::CursorIndex("", {1}, true, {}, laid_out, 1024);
  return definition;
}

class LimitsTest : public RecordModificationTest {
 protected:
  void SetUp() override {
    RecordModificationTest::SetUp();
    directory_->CreateTable("limits", false, LimitsDefinition());
    cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
    cursor_ = cursors_.back().get();
    cursor_->SetTableName("limits");
    cursor_->OpenCursor();
  }
  const TFieldDescriptor& Field(int number) {
    return *cursor_->Table()->DataFile().FieldDescriptor(number);
  }
  TDataCursor* cursor_ = nullptr;
};

TEST_F(LimitsTest, InitRecordAppliesTheDefaults) {
  std::vector<uint8_t> image(cursor_->RecordSize(), 0xAB);
  cursor_->InitRecord(image.data());
  EXPECT_FALSE(FieldValue(image.data(), Field(1)).Present);
  EXPECT_EQ(GetInt(image.data(), Field(2)), 7);
  EXPECT_EQ(GetString(image.data(), Field(3)), "c");
  EXPECT_EQ(GetDouble(image.data(), Field(4)), 1.25);
  double date = 0;
  ASSERT_TRUE(TextToDate("2000-06-15", date));
  EXPECT_EQ(GetInt(image.data(), Field(5)), DateTimeToDateValue(date));
  EXPECT_EQ(GetInt(image.data(), Field(6)), 1);
  EXPECT_EQ(BcdToCurrency(FieldValue(image.data(), Field(7)).Data), 2500);
  const double now = DateTimeToTimestampValue(platform::NowLocal());
  EXPECT_NEAR(GetDouble(image.data(), Field(8)), now, 60000.0);
  // The defaults are within the limits: the record is accepted.
  PutInt(image.data(), Field(1), 1);
  cursor_->AppendRecord(image.data());
  EXPECT_EQ(cursor_->Table()->RecordCount(), 1);
}

TEST_F(LimitsTest, ValuesOutsideTheLimitsAreRefusedNamingTheField) {
  double date = 0;
  struct Case {
    int Field;
    std::function<void(uint8_t*, const TFieldDescriptor&)> Put;
    uint16_t Code;
  };
  auto integer = [](int64_t v) {
    return [v](uint8_t* i, const TFieldDescriptor& f) { PutInt(i, f, v); };
  };
  auto text = [](std::string v) {
    return [v](uint8_t* i, const TFieldDescriptor& f) { PutString(i, f, v, nullptr); };
  };
  auto real = [](double v) {
    return [v](uint8_t* i, const TFieldDescriptor& f) { PutDouble(i, f, v); };
  };
  auto day = [&](const char* t) {
    EXPECT_TRUE(TextToDate(t, date));
    const int64_t v = DateTimeToDateValue(date);
    return [v](uint8_t* i, const TFieldDescriptor& f) { PutInt(i, f, v); };
  };
  auto decimal = [](int64_t currency) {
    return [currency](uint8_t* i, const TFieldDescriptor& f) {
      std::array<uint8_t, 34> bcd{};
      CurrencyToBcd(currency, 2, bcd.data());
      PutField(i, f, bcd.data(), bcd.size(), nullptr);
    };
  };
  const std::vector<Case> cases = {
      {2, integer(-6), VARSEK_MINVALERR},
      {2, integer(-5), 0},
      {2, integer(10), 0},
      {2, integer(11), VARSEK_MAXVALERR},
      {3, text("a"), VARSEK_MINVALERR},
      {3, text(""), VARSEK_MINVALERR},  // NULL is ""
      {3, text("m"), 0},
      {3, text("ma"), VARSEK_MAXVALERR},
      {4, real(0.4), VARSEK_MINVALERR},
      {4, real(2.5), 0},
      {4, real(2.6), VARSEK_MAXVALERR},
      {5, day("1999-12-31"), VARSEK_MINVALERR},
      {5, day("2000-12-31"), 0},
      {5, day("2001-01-01"), VARSEK_MAXVALERR},
      {6, integer(1), 0},
      {6, integer(0), VARSEK_MAXVALERR},  // True < False
      {7, decimal(-15100), VARSEK_MINVALERR},
      {7, decimal(15000), 0},
      {7, decimal(15100), VARSEK_MAXVALERR},
  };
  int32_t id = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> image(cursor_->RecordSize());
    cursor_->InitRecord(image.data());
    PutInt(image.data(), Field(1), ++id);
    c.Put(image.data(), Field(c.Field));
    const std::string message = MessageOf([&] { cursor_->AppendRecord(image.data()); });
    if (c.Code == 0) {
      EXPECT_EQ(message, "") << "case " << id;
      continue;
    }
    EXPECT_NE(message.find("# " + std::to_string(c.Code)), std::string::npos)
        << "case " << id << ": " << message;
    EXPECT_NE(message.find("'" + Field(c.Field).FieldName + "'"), std::string::npos) << message;
  }
  // A minimum of FALSE refuses True; NULL numbers are not compared.
  std::vector<uint8_t> image(cursor_->RecordSize(), 0);
  PutInt(image.data(), Field(1), 100);
  PutString(image.data(), Field(3), "c", nullptr);
  cursor_->AppendRecord(image.data());
}

TEST_F(RecordModificationTest, TriggersSeeTheImagesAndTheErrorEventMayRetry) {
  InsertRows(*table_, {Row{1, "a", 1, 1}});
  TDataCursor& cursor = OpenCursor();
  std::vector<std::string> calls;
  engine_.OnTrigger = [&](TTriggerKind kind, TDataSession&, const uint8_t* old_record,
                          uint8_t* new_record, uint32_t number, TDataCursor&, TDataDirectory&) {
    calls.push_back(std::to_string(int(kind)) + ":" + std::to_string(IdOf(*table_, old_record)) +
                    ":" + std::to_string(IdOf(*table_, new_record)) + ":" +
                    std::to_string(number != 0));
    // The before-insert trigger may change the record.
    if (kind == TTriggerKind::BeforeInsert && IdOf(*table_, new_record) == 5)
      PutInt(new_record, *table_->DataFile().FieldDescriptor(4), 55);
  };
  int errors = 0;
  engine_.OnErrorEvent = [&](TErrorEventKind kind, TDataSession&, TDataCursor&, TDataDirectory&,
                             uint8_t* record, const std::exception_ptr&, TErrorAction& action) {
    ++errors;
    EXPECT_EQ(kind, TErrorEventKind::Insert);
    // A key violation on ID 1: the handler corrects the ID and asks for a retry; a second
    // failure is dropped silently.
    if (IdOf(*table_, record) == 1) {
      PutInt(record, *table_->DataFile().FieldDescriptor(1), 5);
      action = TErrorAction::daRetry;
    } else {
      action = TErrorAction::daAbort;
    }
  };
  std::vector<uint8_t> image = RowImage(*table_, Row{1, "b", 2, 2});
  cursor.AppendRecord(image.data());
  EXPECT_EQ(errors, 1);
  const std::vector<std::string> expected_insert = {"0:0:1:0", "0:0:5:0", "1:0:5:1"};
  EXPECT_EQ(calls, expected_insert);
  EXPECT_EQ(RowOf(*table_, GoTo(cursor, 5).data()).Val, 55);

  calls.clear();
  std::vector<uint8_t> buffer = GoTo(cursor, 5);
  ASSERT_EQ(cursor.GetCurRecord(buffer.data(), true), 0);
  testing::PutRow(*table_, buffer.data(), Row{6, "b", 2, 2});
  cursor.ModifyRecord(buffer.data());
  buffer = GoTo(cursor, 6);
  cursor.DeleteRecord(buffer.data());
  const std::vector<std::string> expected_rest = {"2:5:6:1", "3:5:6:1", "4:6:6:1", "5:6:0:1"};
  EXPECT_EQ(calls, expected_rest);

  // Abort: the duplicate is dropped without an exception; triggers off: no hooks at all.
  image = RowImage(*table_, Row{1, "c", 3, 3});
  PutInt(image.data(), *table_->DataFile().FieldDescriptor(1), 1);
  std::vector<uint8_t> duplicate = RowImage(*table_, Row{1, "c", 4, 4});
  errors = 0;
  engine_.OnErrorEvent = [&](TErrorEventKind, TDataSession&, TDataCursor&, TDataDirectory&,
                             uint8_t*, const std::exception_ptr&, TErrorAction& action) {
    ++errors;
    action = TErrorAction::daAbort;
  };
  EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(duplicate.data()); }), 0);
  EXPECT_EQ(errors, 1);
  cursor.SetTriggersOff(true);
  calls.clear();
  EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(duplicate.data()); }), VARSEK_KEYVIOL);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(errors, 1);
}

TEST_F(RecordModificationTest, DeletingARecordReleasesItsBlobChainsAndItsSlot) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {testing::CursorField(1, "ID", kTypeInteger),
                       testing::CursorField(2, "A", kTypeBlob),
                       testing::CursorField(3, "B", kTypeBlob)};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  ASSERT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = testing::CursorIndex("", {1}, true, {}, laid_out, 1024);
  directory_->CreateTable("docs", false, definition);
  cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
  TDataCursor& cursor = *cursors_.back();
  cursor.SetTableName("docs");
  cursor.OpenCursor();
  TDataTable& table = *cursor.Table();
  TBlobFile& blob_file = table.BlobFile();
  const TFieldDescriptor& a = *table.DataFile().FieldDescriptor(2);
  const TFieldDescriptor& b = *table.DataFile().FieldDescriptor(3);

  // Chains written as BLOB posting will: under the write lock, stamped from the data header.
  auto record_with_chains = [&](int32_t id, uint32_t length) {
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.InitRecord(image.data());
    PutInt(image.data(), *table.DataFile().FieldDescriptor(1), id);
    std::vector<uint8_t> data(length, uint8_t(id));
    table.WriteLockTable();
    for (const TFieldDescriptor* field : {&a, &b}) {
      int32_t first = 0;
      const int32_t stamp = table.DataFile().NextBlobStamp();
      EXPECT_TRUE(blob_file.WriteChain(first, 0, stamp, data.data(), length));
      PutBlobRef(image.data(), *field, TBlobRef{first, stamp});
    }
    table.FlushChanges();
    table.WriteUnlockTable();
    return image;
  };
  std::vector<uint8_t> one = record_with_chains(1, 2000);
  cursor.AppendRecord(one.data());
  std::vector<uint8_t> two = record_with_chains(2, 700);
  cursor.AppendRecord(two.data());
  const uint32_t blocks = blob_file.Header().BlockCount();
  ASSERT_EQ(blob_file.Header().FreeBlockHead, 0u);

  cursor.SetToBegin();
  std::vector<uint8_t> buffer(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  const uint32_t slot = cursor.PhysicalRecordNumber();
  cursor.DeleteRecord(buffer.data());
  EXPECT_NE(blob_file.Header().FreeBlockHead, 0u);
  // The freed blocks serve new chains before the file grows, and the freed slot the next
  // record.
  std::vector<uint8_t> three = record_with_chains(3, 2000);
  EXPECT_EQ(blob_file.Header().BlockCount(), blocks);
  cursor.AppendRecord(three.data());
  EXPECT_EQ(cursor.PhysicalRecordNumber(), slot);
  // Record 2's chains are untouched.
  std::vector<uint8_t> read;
  const TBlobRef ref = BlobRefOf(two.data(), b);
  table.ReadLockTable();
  ASSERT_TRUE(blob_file.ReadChain(ref.FirstBlock, ref.Stamp, read));
  table.ReadUnlockTable();
  EXPECT_EQ(read, std::vector<uint8_t>(700, 2));
}

TEST_F(RecordModificationTest, TableLockExcludesRecordLocksOfTheSession) {
  InsertRows(*table_, {Row{1, "a", 1, 1}, Row{2, "b", 1, 2}});
  TDataCursor& editor = OpenCursor();
  TDataCursor& locker = OpenCursor();
  EXPECT_EQ(CodeOf([&] { locker.UnlockTable(); }), VARSEK_UNLOCKFAILED);
  std::vector<uint8_t> buffer = GoTo(editor, 1);
  ASSERT_EQ(editor.GetCurRecord(buffer.data(), true), 0);
  EXPECT_EQ(CodeOf([&] { locker.LockTable(); }), VARSEK_LOCKED);
  editor.CancelRecord();
  locker.LockTable();
  EXPECT_EQ(CodeOf([&] { locker.LockTable(); }), VARSEK_LOCKED);
  // Under the table lock the session's cursors modify without record bytes.
  buffer = GoTo(editor, 2);
  testing::PutRow(*table_, buffer.data(), Row{2, "changed", 1, 2});
  editor.ModifyRecord(buffer.data());
  locker.UnlockTable();
  EXPECT_EQ(RowOf(*table_, GoTo(locker, 2).data()).Name, "changed");
  ExpectIndexesMatchData(*table_);
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {

// Two processes change one table at the same time through cursors: writer w appends IDs
// w * 1000 + i, then changes the even ones and deletes every third, each step a separate post.
constexpr int32_t kChurnRows = 120;

Row ChurnRow(int writer, int32_t i, bool changed) {
  const int32_t id = writer * 1000 + i;
  return Row{id, changed ? "changed" : "new", writer, changed ? -id : id};
}

void Churn(TDataDirectory& directory, int writer) {
  TDataCursor cursor(directory);
  cursor.SetTableName("items");
  cursor.OpenCursor();
  TDataTable& table = *cursor.Table();
  std::vector<uint8_t> buffer(cursor.RecordSize());
  for (int32_t i = 0; i < kChurnRows; ++i) {
    std::vector<uint8_t> image = RowImage(table, ChurnRow(writer, i, false));
    cursor.AppendRecord(image.data());
  }
  for (int32_t i = 0; i < kChurnRows; ++i) {
    if (i % 2 != 0 && i % 3 != 0) continue;
    std::vector<uint8_t> probe = RowImage(table, Row{writer * 1000 + i, "", 0, 0});
    if (!cursor.Find(probe.data(), false, 1, false, 0, buffer.data()))
      throw std::runtime_error("row vanished");
    if (i % 3 == 0) {
      cursor.DeleteRecord(buffer.data());
    } else {
      cursor.GetCurRecord(buffer.data(), true);
      testing::PutRow(table, buffer.data(), ChurnRow(writer, i, true));
      cursor.ModifyRecord(buffer.data());
    }
  }
}

// args: directory, writer number.
VARSEK_CHILD(modify_churn) {
  try {
    TDataEngine engine;
    engine.SetTableWriteLockRetryCount(30000);
    engine.SetTableReadLockRetryCount(30000);
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    Churn(session.OpenDataDirectory("db", args[0], false), std::stoi(args[1]));
    return 0;
  } catch (...) {
    return 1;
  }
}

TEST_F(RecordModificationTest, TwoProcessesChangingOneTableLoseNothing) {
  const int child = testing::StartChild("modify_churn", {scratch_.EnginePath(), "2"});
  Churn(*directory_, 1);
  ASSERT_EQ(testing::WaitChild(child), 0);

  std::map<int32_t, Row> expected;
  for (int writer : {1, 2})
    for (int32_t i = 0; i < kChurnRows; ++i)
      if (i % 3 != 0) expected[writer * 1000 + i] = ChurnRow(writer, i, i % 2 == 0);

  // Lazy change detection would read the rows this session still caches; the strict check
  // takes the read lock and sees the other process's changes at the next operation.
  session_->SetStrictChangeDetection(true);
  TDataCursor& cursor = OpenCursor();
  std::map<int32_t, Row> found;
  std::vector<uint8_t> buffer(cursor.RecordSize());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(buffer.data()) == 0) {
    const Row row = RowOf(*table_, buffer.data());
    found[row.Id] = row;
  }
  ASSERT_EQ(found.size(), expected.size());
  for (const auto& [id, row] : expected) {
    ASSERT_TRUE(found.count(id)) << id;
    EXPECT_EQ(found[id].Name, row.Name) << id;
    EXPECT_EQ(found[id].Val, row.Val) << id;
  }
  table_->ReadLockTable();
  ExpectIndexesMatchData(*table_);
  table_->ReadUnlockTable();
}

}  // namespace
}  // namespace varsek
