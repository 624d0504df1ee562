/*
 * Creates and fills the two benchmark tables through a cursor, and drains result cursors by
 * counting their rows. CreateTables defines "big" with a unique primary index on id and a
 * non-unique index ByK on k, and appends every given row. It then defines "small", with a unique
 * primary index on sid, and appends small_rows rows. ConsumeRows and ForEachIntRow both call
 * GetNextRecord from wherever the cursor stands until it returns nonzero, so a cursor already at
 * its end yields 0.
 */
#include "sql_bench_tables.h"

#include <stdexcept>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"

namespace varsek::bench {

namespace {

TFieldDescriptor Field(int number, const char* name, uint8_t type, uint16_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSize = size;
  return field;
}

// This builds a one-field index. The primary indexes below are given the name "".
TIndexDescriptor Index(const char* name, int16_t field, bool unique) {
  TIndexDescriptor index;
  index.IndexName = name;
  index.Unique = unique;
  index.IndexFieldCount = 1;
  index.IndexFields[0] = field;
  return index;
}

}  // namespace

void CreateTables(TDataDirectory& directory, const std::vector<TBigRow>& big, int small_rows) {
  {
    TDataCursor cursor(directory);
    cursor.SetTableName("big");
    TTableStructure structure;
    structure.Fields = {Field(1, "id", kTypeInteger), Field(2, "k", kTypeInteger),
                        Field(3, "v", kTypeInteger), Field(4, "grp", kTypeInteger),
                        Field(5, "name", kTypeString, 20)};
    structure.PrimaryIndex = Index("", 1, true);
    structure.SecondaryIndexes = {Index("ByK", 2, false)};
    cursor.CreateTable(structure);
    cursor.OpenCursor();
    // fields[0] through fields[4] are written in the order the structure lists them: id, k, v,
    // grp, name.
    const auto fields = TableFields(*cursor.Table());
    std::vector<uint8_t> record(cursor.RecordSize());
    for (const TBigRow& row : big) {
      cursor.InitRecord(record.data());
      PutInt(record.data(), fields[0], row.Id);
      PutInt(record.data(), fields[1], row.K);
      PutInt(record.data(), fields[2], row.V);
      PutInt(record.data(), fields[3], row.Grp);
      PutString(record.data(), fields[4], row.Name, nullptr);
      cursor.AppendRecord(record.data(), false);
    }
  }
  TDataCursor cursor(directory);
  cursor.SetTableName("small");
  TTableStructure structure;
  structure.Fields = {Field(1, "sid", kTypeInteger), Field(2, "label", kTypeString, 20)};
  structure.PrimaryIndex = Index("", 1, true);
  cursor.CreateTable(structure);
  cursor.OpenCursor();
  const auto fields = TableFields(*cursor.Table());
  std::vector<uint8_t> record(cursor.RecordSize());
  for (int sid = 0; sid < small_rows; ++sid) {
    cursor.InitRecord(record.data());
    // The sids run 0, 100, 200 and so on. With 1,000 rows, the last sid is 99,900 with "label
    // 999". A small_rows of zero or less leaves "small" empty.
    PutInt(record.data(), fields[0], sid * 100);
    PutString(record.data(), fields[1], "label " + std::to_string(sid), nullptr);
    cursor.AppendRecord(record.data(), false);
  }
}

uint64_t ConsumeRows(TDataCursor& cursor) {
  std::vector<uint8_t> record(cursor.RecordSize());
  uint64_t rows = 0;
  while (cursor.GetNextRecord(record.data()) == 0) ++rows;
  return rows;
}

uint64_t ForEachIntRow(TDataCursor& cursor,
                       const std::function<void(int64_t, int64_t, int64_t)>& row) {
  const auto fields = cursor.Fields();  // a live result's own columns
  // This throws before any row is read, so the callback never sees a short row.
  if (fields.size() < 3) throw std::runtime_error("a result of fewer than three columns");
  std::vector<uint8_t> record(cursor.RecordSize());
  uint64_t rows = 0;
  while (cursor.GetNextRecord(record.data()) == 0) {
    // Only the first three columns are read as integers; any further columns are ignored.
    row(GetInt(record.data(), fields[0]), GetInt(record.data(), fields[1]),
        GetInt(record.data(), fields[2]));
    ++rows;
  }
  return rows;
}

}  // namespace varsek::bench
