/*
 * Builds small test tables through the cursor API and reads cursors back as text. CreateTestTable
 * turns the column and index outlines into a table structure and creates the table. It then hands
 * the rows to AppendTestRows, which fills one record image per row through PutValue and writes
 * blob values through the cursor before appending. ReadRows and ColumnNames go the other way,
 * rendering fields with ValueText and leaving hidden fields out unless asked. IndexesOf and
 * MemoryTables list the secondary indexes of a cursor's table and the tables of the session's
 * in-memory directory.
 */
#include "select_test_support.h"

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"

namespace varsek::testing {

namespace {

// nullopt becomes a NULL field. Otherwise the text is parsed by field type: std::stod and
// std::stoll throw std::invalid_argument on text they cannot read. For booleans only "TRUE" or "1"
// give 1, so "true" stores 0. Every type not listed goes through the integer path.
void PutValue(uint8_t* image, const TFieldDescriptor& field, const TestValue& value) {
  if (!value) {
    PutFieldNull(image, field);
    return;
  }
  const std::string& text = *value;
  switch (field.FieldType) {
    case kTypeString:
      PutString(image, field, text, nullptr);
      break;
    case kTypeBlob:
      break;  // written through the cursor (AppendTestRows)
    case kTypeFloat:
      PutDouble(image, field, std::stod(text));
      break;
    case kTypeBoolean:
      PutInt(image, field, text == "TRUE" || text == "1" ? 1 : 0);
      break;
    default:
      PutInt(image, field, std::stoll(text));
  }
}

std::string ValueText(const uint8_t* image, const TFieldDescriptor& field) {
  // An absent value and, for strings, an empty one both print as "NULL".
  if (!FieldValue(image, field).Present) return "NULL";
  switch (field.FieldType) {
    case kTypeString: {
      const std::string_view text = GetString(image, field);
      return text.empty() ? "NULL" : std::string(text);
    }
    case kTypeFloat:
    case kTypeTimestamp: {
      char buffer[64];
      // Floats and timestamps print with four decimals, e.g. 1.5 becomes "1.5000".
      std::snprintf(buffer, sizeof buffer, "%.4f", GetDouble(image, field));
      return buffer;
    }
    case kTypeBoolean:
      return GetInt(image, field) ? "TRUE" : "FALSE";
    default:
      return std::to_string(GetInt(image, field));
  }
}

}  // namespace

void CreateTestTable(TDataDirectory& directory, const std::string& name,
                     const std::vector<TestColumn>& columns, const std::vector<TestIndex>& indexes,
                     const std::vector<TestRow>& rows) {
  TTableStructure structure;
  for (size_t i = 0; i < columns.size(); ++i) {
    TFieldDescriptor field;
    // Field numbers are 1-based (column i is field i + 1), and TestIndex::Fields uses these
    // numbers.
    field.FieldNumber = int16_t(i + 1);
    field.FieldName = columns[i].Name;
    field.FieldType = columns[i].Type;
    field.FieldSize = columns[i].Size;
    if (field.FieldType == kTypeBlob) field.FieldSubType = kSubtypeMemo;
    structure.Fields.push_back(field);
  }
  for (const TestIndex& outline : indexes) {
    TIndexDescriptor index;
    index.IndexName = outline.Name;
    index.Unique = outline.Unique;
    index.NoCase = outline.NoCase;
    // Descending may be shorter than Fields; the remaining fields are ascending. For example,
    // Fields {1, 2} with Descending {true} gives DescFields {1, 0}.
    index.IndexFieldCount = uint8_t(outline.Fields.size());
    for (size_t i = 0; i < outline.Fields.size(); ++i) {
      index.IndexFields[i] = outline.Fields[i];
      index.DescFields[i] = i < outline.Descending.size() && outline.Descending[i] ? 1 : 0;
    }
    // An unnamed outline becomes the primary index; a second unnamed one would overwrite the
    // first.
    if (outline.Name.empty())
      structure.PrimaryIndex = index;
    else
      structure.SecondaryIndexes.push_back(index);
  }
  TDataCursor cursor(directory);
  cursor.SetTableName(name);
  cursor.CreateTable(structure);
  AppendTestRows(directory, name, rows);
}

void AppendTestRows(TDataDirectory& directory, const std::string& name,
                    const std::vector<TestRow>& rows) {
  TDataCursor cursor(directory);
  cursor.SetTableName(name);
  cursor.OpenCursor();
  // One image sized to the record is reused for every row. InitRecord resets it each time, so
  // nothing carries over from the previous row.
  std::vector<uint8_t> image(cursor.RecordSize());
  const auto fields = cursor.Fields();
  for (const TestRow& row : rows) {
    cursor.InitRecord(image.data());
    // Values beyond the table's fields are ignored, and fields beyond a short row keep what
    // InitRecord gave them.
    for (size_t i = 0; i < row.size() && i < fields.size(); ++i) {
      PutValue(image.data(), fields[i], row[i]);
      if (fields[i].IsBlob() && row[i]) {
        const int number = int(i + 1);
        // PutValue skips blobs, so the blob is opened on this image and the whole text is written
        // at offset 0. This uses the same 1-based field number.
        cursor.OpenBlob(number, image.data(), TBlobOpenMode::ReadWrite);
        cursor.PutBlob(number, image.data(), 0, uint32_t(row[i]->size()),
                       reinterpret_cast<const uint8_t*>(row[i]->data()));
      }
    }
    cursor.AppendRecord(image.data());
  }
  cursor.CloseCursor();
}

std::vector<std::string> ReadRows(TDataCursor& cursor, bool with_hidden) {
  std::vector<std::string> rows;
  std::vector<uint8_t> image(cursor.RecordSize());
  const auto fields = cursor.Fields();
  cursor.SetToBegin();
  // GetNextRecord returns 0 for each record read; the first nonzero return ends the loop.
  while (cursor.GetNextRecord(image.data()) == 0) {
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].Hidden && !with_hidden) continue;  // companions of a result come last
      if (i > 0) row += "|";
      // Present blobs are read through the cursor as raw bytes instead of through ValueText.
      if (fields[i].IsBlob() && FieldValue(image.data(), fields[i]).Present) {
        std::vector<uint8_t> value;
        cursor.ReadBlobValue(fields[i], image.data(), value);
        row += std::string(value.begin(), value.end());
        continue;
      }
      row += ValueText(image.data(), fields[i]);
    }
    rows.push_back(row);
  }
  // The cursor is rewound again, so the caller can read it from the start.
  cursor.SetToBegin();
  return rows;
}

std::vector<std::string> ColumnNames(TDataCursor& cursor, bool with_hidden) {
  std::vector<std::string> names;
  for (const TFieldDescriptor& field : cursor.Fields())
    if (!field.Hidden || with_hidden) names.push_back(field.FieldName);
  return names;
}

std::vector<std::string> IndexesOf(TDataCursor& cursor) {
  std::vector<std::string> indexes;
  const TIndexFile& file = cursor.Table()->IndexFile();
  // Secondary index slots run from 1 to SecondaryIndexCount. An index "GroupBy" on fields 1 and 2
  // gives "GroupBy:1,2".
  for (int slot = 1; slot <= file.SecondaryIndexCount(); ++slot) {
    const TIndexDescriptor& index = file.Descriptor(slot);
    std::string text = index.IndexName + ":";
    for (int k = 0; k < index.IndexFieldCount; ++k)
      text += (k > 0 ? "," : "") + std::to_string(index.IndexFields[size_t(k)]);
    indexes.push_back(text);
  }
  return indexes;
}

std::vector<std::string> MemoryTables(TDataSession& session) {
  // The "Memory" directory is opened with an empty path, listed, and closed again before
  // returning.
  TDataDirectory& memory = session.OpenDataDirectory("Memory", {}, false);
  std::vector<std::string> names;
  memory.TableNames(names, false);
  session.CloseDataDirectory(&memory);
  return names;
}

}  // namespace varsek::testing
