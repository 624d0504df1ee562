// Helpers of the cursor tests: a table "items" in a scratch directory with a few indexes, and
// records written and deleted the way record modification will (data file plus every index,
// under the table write lock, flushed), so that cursors can be tested before modification
// exists.
//
// Fields: 1 ID Integer, 2 Name String[20], 3 Grp Integer, 4 Val Integer.
// Indexes: primary on ID (unique); "ByName" on Name (non-unique, case-sensitive); "ByGrpVal"
// on Grp descending, Val ascending (unique); "ByVal" on Val (non-unique).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"

namespace varsek::testing {

// A fresh directory under /tmp, removed with everything in it.
class CursorScratchDirectory {
 public:
  CursorScratchDirectory() {
    char name[] = "/tmp/varsek-cursor-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~CursorScratchDirectory() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  CursorScratchDirectory(const CursorScratchDirectory&) = delete;
  CursorScratchDirectory& operator=(const CursorScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  // With the trailing delimiter the engine expects.
  std::string EnginePath() const { return path_ + "/"; }

 private:
  std::string path_;
};

// The code of the engine error the statement raises, 0 when it raises none.
template <class Statement>
uint16_t CodeOf(Statement&& statement) {
  try {
    statement();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

struct Row {
  int32_t Id = 0;
  std::string Name;
  int32_t Grp = 0;
  int32_t Val = 0;
};

inline TFieldDescriptor CursorField(int number, std::string name, uint8_t type, uint16_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = std::move(name);
  field.FieldType = type;
  field.FieldSize = size;
  return field;
}

inline TIndexDescriptor CursorIndex(std::string name, std::vector<int16_t> fields, bool unique,
                                    std::vector<bool> descending,
                                    std::span<const TFieldDescriptor> all, uint32_t page_size) {
  TIndexDescriptor index;
  index.IndexName = std::move(name);
  index.Unique = unique;
  index.IndexFieldCount = uint8_t(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    index.IndexFields[i] = fields[i];
    index.DescFields[i] = i < descending.size() && descending[i] ? 1 : 0;
  }
  TSchemaError error = ValidateIndexFields(index, all, page_size);
  EXPECT_FALSE(error.Failed()) << error.Code;
  return index;
}

inline TTableDefinition ItemsDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;  // the smallest pages: several tree levels soon
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {CursorField(1, "ID", kTypeInteger), CursorField(2, "Name", kTypeString, 20),
                       CursorField(3, "Grp", kTypeInteger), CursorField(4, "Val", kTypeInteger)};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  const uint32_t page = definition.Info.IndexPageSize;
  definition.PrimaryIndex = CursorIndex("", {1}, true, {}, laid_out, page);
  definition.SecondaryIndexes = {CursorIndex("ByName", {2}, false, {}, laid_out, page),
                                 CursorIndex("ByGrpVal", {3, 4}, true, {true}, laid_out, page),
                                 CursorIndex("ByVal", {4}, false, {}, laid_out, page)};
  return definition;
}

// Fills a record image with a row's values.
inline void PutRow(const TDataTable& table, uint8_t* image, const Row& row) {
  const TDataFile& file = table.DataFile();
  PutInt(image, *file.FieldDescriptor(1), row.Id);
  PutString(image, *file.FieldDescriptor(2), row.Name, nullptr);
  PutInt(image, *file.FieldDescriptor(3), row.Grp);
  PutInt(image, *file.FieldDescriptor(4), row.Val);
}

inline std::vector<uint8_t> RowImage(const TDataTable& table, const Row& row) {
  std::vector<uint8_t> image(table.RecordSize(), 0);
  PutRow(table, image.data(), row);
  return image;
}

inline int32_t IdOf(const TDataTable& table, const uint8_t* image) {
  return int32_t(GetInt(image, *table.DataFile().FieldDescriptor(1)));
}

// Appends the rows as record modification will: record, keys of every index, one flush.
inline void InsertRows(TDataTable& table, const std::vector<Row>& rows) {
  table.WriteLockTable();
  TDataFile& file = table.DataFile();
  TIndexFile& index_file = table.IndexFile();
  std::vector<uint8_t> key(kMaxKeyLength);
  for (const Row& row : rows) {
    uint32_t number = 0;
    TRecord* record = nullptr;
    file.AllocateRecord(number, record);
    uint8_t* image = record->Data();
    std::memset(image, 0, table.RecordSize());
    SetRecordLink(image, int32_t(number));
    SetRecordID(image, file.NextRecordID());
    PutRow(table, image, row);
    record->SetRecordHash(file.ComputeRecordHash(image));
    record->Dirty = true;
    file.IncRecordCount();
    for (int slot = 0; slot <= index_file.SecondaryIndexCount(); ++slot) {
      TIndexTree tree(index_file, uint8_t(slot));
      tree.Layout().BuildKey(image, key.data());
      tree.InsertKey(key.data(), number);
    }
    file.ReleaseBuffer(record);
  }
  table.FlushChanges();
  table.WriteUnlockTable();
}

// Deletes the record whose ID is `id` (found through the primary index); false when none.
inline bool DeleteRow(TDataTable& table, int32_t id) {
  table.WriteLockTable();
  TDataFile& file = table.DataFile();
  TIndexFile& index_file = table.IndexFile();
  std::vector<uint8_t> probe(table.RecordSize(), 0), key(kMaxKeyLength);
  PutInt(probe.data(), *file.FieldDescriptor(1), id);
  TIndexTree primary(index_file, 0);
  primary.Layout().BuildKey(probe.data(), key.data());
  uint32_t number = 0;
  if (primary.FindKey(key.data(), primary.KeyLength(), number) != TTreeStep::Ok) {
    table.WriteUnlockTable();
    return false;
  }
  TRecord* record = nullptr;
  file.GetRecord(nullptr, number, TReadDirection::None, false, record);
  for (int slot = 0; slot <= index_file.SecondaryIndexCount(); ++slot) {
    TIndexTree tree(index_file, uint8_t(slot));
    tree.Layout().BuildKey(record->Data(), key.data());
    tree.DeleteKey(key.data(), number);
  }
  file.FreeRecord(*record);
  file.DecRecordCount();
  file.ReleaseBuffer(record);
  table.FlushChanges();
  table.WriteUnlockTable();
  return true;
}

// An engine with one session and a scratch directory holding the table "items".
class CursorFixture : public ::testing::Test {
 protected:
  CursorFixture() {
    engine_.SetTableWriteLockRetryCount(2000);
    engine_.SetTableReadLockRetryCount(2000);
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
  }

  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    directory_ = &session_->OpenDataDirectory("db", scratch_.EnginePath(), false);
    directory_->CreateTable("items", false, ItemsDefinition());
    // A table object held open for writing rows, shared with the cursors of the session.
    table_ = &directory_->OpenTable("items");
  }

  void TearDown() override {
    cursors_.clear();
    if (table_) directory_->CloseTable(*table_, false);
  }

  TDataCursor& OpenCursor(const TCursorOpenOptions& options = {}) {
    cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName("items");
    cursor.OpenCursor(options);
    return cursor;
  }

  // The IDs the cursor reads forward from its current position to the end.
  std::vector<int32_t> ReadForward(TDataCursor& cursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer(cursor.RecordSize());
    while (cursor.GetNextRecord(buffer.data()) == 0)
      ids.push_back(IdOf(*cursor.Table(), buffer.data()));
    return ids;
  }
  std::vector<int32_t> ReadBackward(TDataCursor& cursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer(cursor.RecordSize());
    while (cursor.GetPriorRecord(buffer.data()) == 0)
      ids.push_back(IdOf(*cursor.Table(), buffer.data()));
    return ids;
  }
  // The ID of the cursor's current record, -1 without one.
  int32_t CurrentId(TDataCursor& cursor) {
    std::vector<uint8_t> buffer(cursor.RecordSize());
    if (cursor.GetCurRecord(buffer.data()) != 0) return -1;
    return IdOf(*cursor.Table(), buffer.data());
  }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  CursorScratchDirectory scratch_;
  TDataDirectory* directory_ = nullptr;
  TDataTable* table_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

}  // namespace varsek::testing
