// Helpers of the filter tests: a table "things" with indexed and non-indexed columns of several
// types, filled through a cursor, and the reference answer of a filter computed by evaluating
// the expression on every record one by one.
//
// Fields: 1 ID Integer, 2 Name String[12], 3 Qty Integer, 4 Price Float, 5 Note String[12],
// 6 Code SmallInt. Indexes: primary on ID; "ByName" on Name (case-sensitive, non-unique);
// "ByNameCI" on Name (case-insensitive); "ByQty" on Qty descending; "ByPrice" on Price;
// "ByCode" on Code. Note has no index.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_verifier.h"

namespace varsek::testing {

struct Thing {
  Thing() = default;
  explicit Thing(int32_t id) : Id(id) {}
  Thing& WithName(std::string v) {
    Name = std::move(v);
    return *this;
  }
  Thing& WithQty(int32_t v) {
    Qty = v;
    return *this;
  }
  Thing& WithPrice(double v) {
    Price = v;
    return *this;
  }
  Thing& WithNote(std::string v) {
    Note = std::move(v);
    return *this;
  }
  Thing& WithCode(int16_t v) {
    Code = v;
    return *this;
  }

  int32_t Id = 0;
  std::optional<std::string> Name;
  std::optional<int32_t> Qty;
  std::optional<double> Price;
  std::optional<std::string> Note;
  std::optional<int16_t> Code;
};

inline TTableDefinition ThingsDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {
      CursorField(1, "ID", kTypeInteger),      CursorField(2, "Name", kTypeString, 12),
      CursorField(3, "Qty", kTypeInteger),     CursorField(4, "Price", kTypeFloat),
      CursorField(5, "Note", kTypeString, 12), CursorField(6, "Code", kTypeSmallInt)};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  const uint32_t page = definition.Info.IndexPageSize;
  definition.PrimaryIndex = CursorIndex("", {1}, true, {}, laid_out, page);
  TIndexDescriptor by_name_ci = CursorIndex("ByNameCI", {2}, false, {}, laid_out, page);
  by_name_ci.NoCase = true;
  definition.SecondaryIndexes = {CursorIndex("ByName", {2}, false, {}, laid_out, page), by_name_ci,
                                 CursorIndex("ByQty", {3}, false, {true}, laid_out, page),
                                 CursorIndex("ByPrice", {4}, false, {}, laid_out, page),
                                 CursorIndex("ByCode", {6}, false, {}, laid_out, page)};
  return definition;
}

// Writes a thing into a record image (absent values stay NULL).
inline void PutThing(TDataCursor& cursor, uint8_t* image, const Thing& thing) {
  const TDataFile& file = cursor.Table()->DataFile();
  PutInt(image, *file.FieldDescriptor(1), thing.Id);
  if (thing.Name) PutString(image, *file.FieldDescriptor(2), *thing.Name, nullptr);
  if (thing.Qty) PutInt(image, *file.FieldDescriptor(3), *thing.Qty);
  if (thing.Price) PutDouble(image, *file.FieldDescriptor(4), *thing.Price);
  if (thing.Note) PutString(image, *file.FieldDescriptor(5), *thing.Note, nullptr);
  if (thing.Code) PutInt(image, *file.FieldDescriptor(6), *thing.Code);
}

inline void AppendThings(TDataCursor& cursor, const std::vector<Thing>& things) {
  std::vector<uint8_t> image(cursor.RecordSize());
  for (const Thing& thing : things) {
    cursor.InitRecord(image.data());
    PutThing(cursor, image.data(), thing);
    cursor.AppendRecord(image.data());
  }
}

// The IDs a cursor shows walking forward from the beginning, respectively backward from the end.
inline std::vector<int32_t> VisibleIds(TDataCursor& cursor) {
  std::vector<int32_t> ids;
  std::vector<uint8_t> buffer(cursor.RecordSize());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(buffer.data()) == 0)
    ids.push_back(IdOf(*cursor.Table(), buffer.data()));
  return ids;
}
inline std::vector<int32_t> VisibleIdsBackward(TDataCursor& cursor) {
  std::vector<int32_t> ids;
  std::vector<uint8_t> buffer(cursor.RecordSize());
  cursor.SetToEnd();
  while (cursor.GetPriorRecord(buffer.data()) == 0)
    ids.push_back(IdOf(*cursor.Table(), buffer.data()));
  return ids;
}

// The IDs of the records for which the expression is true, evaluated record by record without
// the optimizer (an unfiltered cursor in physical order supplies the records).
inline std::set<int32_t> ReferenceIds(TDataEngine& engine, TDataCursor& all, std::string_view text,
                                      const TCompileOptions& options) {
  const std::span<const TFieldDescriptor> fields = all.Table()->DataFile().Fields();
  TExpressionParser parser(engine);
  parser.SetErrorCode(VARSEK_INVALIDFILTER);
  parser.SetContextName("filter expression");
  parser.SetSource(text);
  parser.NextToken();
  std::unique_ptr<TExpToken> tree = parser.ParseExpression(kAllowPredicates);
  TExpressionVerifier verifier(engine);
  verifier.SetErrorCode(VARSEK_INVALIDFILTER);
  verifier.OnColumn = [fields](TExpToken& column) { return BindFieldColumn(column, fields); };
  verifier.VerifyExpression(tree, true, true);
  TRecordSource source(engine, fields);
  TExpressionEvaluator evaluator(engine);
  evaluator.SetErrorCode(VARSEK_INVALIDFILTER);
  evaluator.SetSource(&source);
  std::unique_ptr<TExpToken> compiled = evaluator.CompileExpression(*tree, options);
  std::set<int32_t> ids;
  std::vector<uint8_t> buffer(all.RecordSize());
  all.SetToBegin();
  while (all.GetNextRecord(buffer.data()) == 0) {
    source.SetRecord(buffer.data());
    if (evaluator.EvaluateCondition(*compiled)) ids.insert(IdOf(*all.Table(), buffer.data()));
  }
  return ids;
}

}  // namespace varsek::testing
