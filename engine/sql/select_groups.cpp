// TSelectQuery: aggregates and groups, COUNT/MIN/MAX answered directly, ordering and TOP of the
// result table, and the merge of set-operation parts.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_text.h"
#include "engine/expr/expression_value.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/filter.h"
#include "engine/sql/query_result.h"
#include "engine/sql/select_plan.h"
#include "engine/sql/select_query.h"
#include "engine/sql/select_query_internal.h"
#include "engine/sql/select_result_table.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/bcd.h"
#include "engine/util/error_codes.h"

namespace varsek {

using namespace select_internal;

// --- aggregates ---------------------------------------------------------------------------------

void TSelectQuery::FoldAggregates(size_t group) {
  const size_t count = aggregates_.size();
  for (size_t slot = 0; slot < count; ++slot) {
    TAggregate& a = aggregates_[slot];
    TAggState& state = group_states_[group * count + slot];
    if (a.CountAll) {
      ++state.Count;
      state.Has = true;
      continue;
    }
    TExpToken& argument = *a.Argument;
    evaluator_.EvaluateExpression(argument);
    if (argument.IsNull) continue;
    ++state.Count;
    switch (a.Code) {
      case kFnCount:
        break;
      case kFnMin:
      case kFnMax: {
        bool take = !state.Has;
        if (!take) {
          TExpToken& extreme = *a.Scratch;
          extreme.DataType = argument.DataType;
          extreme.SubType = argument.SubType;
          extreme.Scale = argument.Scale;
          extreme.SetValue(state.Extreme.data(), uint32_t(state.Extreme.size()));
          extreme.IsNull = false;
          const int order = evaluator_.CompareValues(argument, extreme);
          take = a.Code == kFnMin ? order < 0 : order > 0;
        }
        if (take) KeepExtreme(argument, state.Extreme);
        break;
      }
      case kFnStdDev: {
        const double x = FloatOf(argument);
        state.FloatSum += x;
        state.Squares += x * x;
        break;
      }
      default:
        switch (DomainOf(a.Node->DataType)) {
          case TSumDomain::Integer:
            state.IntSum += IntegerOf(argument);
            break;
          case TSumDomain::Currency:
            state.IntSum += BcdCurrencyOf(argument);
            break;
          case TSumDomain::Float:
            state.FloatSum += FloatOf(argument);
            break;
        }
    }
    state.Has = true;
  }
}

void TSelectQuery::FinalAggregate(size_t slot, const TAggState& state, TExpToken& out) const {
  const TAggregate& a = aggregates_[slot];
  out.DataType = a.Node->DataType;
  out.SubType = a.Node->SubType;
  out.Scale = a.Node->Scale;
  if (a.Code == kFnCount) {
    StoreInteger(out, state.Count);
    return;
  }
  if (state.Count == 0) {
    // An integer average divides by its count only when there is one: 0 without values.
    if (a.Code == kFnAvg && DomainOf(a.Node->DataType) == TSumDomain::Integer) {
      StoreInteger(out, 0);
      return;
    }
    StoreNull(out);
    out.IsNull = true;
    return;
  }
  switch (a.Code) {
    case kFnMin:
    case kFnMax:
      out.SetValue(state.Extreme.data(), uint32_t(state.Extreme.size()));
      out.IsNull = false;
      return;
    case kFnStdDev: {
      double deviation = 0;
      if (state.Count > 1) {
        const double n = double(state.Count);
        const double variance = (state.Squares - state.FloatSum * state.FloatSum / n) / (n - 1);
        deviation = variance > 0 ? std::sqrt(variance) : 0;
      }
      StoreFloat(out, deviation);
      return;
    }
    case kFnAvg:
      switch (DomainOf(a.Node->DataType)) {
        case TSumDomain::Integer:
          StoreInteger(out, state.IntSum / state.Count);
          return;
        case TSumDomain::Currency:
          StoreBcd(out, state.IntSum / state.Count);
          return;
        case TSumDomain::Float:
          StoreFloat(out, state.FloatSum / double(state.Count));
          return;
      }
      return;
    default:  // SUM, RUNSUM
      switch (DomainOf(a.Node->DataType)) {
        case TSumDomain::Integer:
          StoreInteger(out, state.IntSum);
          return;
        case TSumDomain::Currency:
          StoreBcd(out, state.IntSum);
          return;
        case TSumDomain::Float:
          StoreFloat(out, state.FloatSum);
          return;
      }
  }
}

bool TSelectQuery::AnswerDirectly() {
  // One aggregate alone over one table whose WHERE clause the filters took entirely: COUNT(*)
  // is the count of the records the cursor sees, MIN and MAX of a column that leads an index
  // the first or last such record in that index.
  if (tables_.size() != 1 || columns_.size() != 1 || columns_[0].Aggregate < 0 ||
      !outline_.GroupBy.empty() || !plan_.Residual.empty() || !plan_.Tables[0].RowTests.empty() ||
      !parts_.empty())
    return false;
  TAggregate& a = aggregates_[size_t(columns_[0].Aggregate)];
  TTableRun& table = *tables_[0];
  TDataCursor& cursor = *table.Cursor;
  TAggState state;
  if (a.CountAll) {
    state.Count = cursor.RecordCount();
    state.Has = true;
  } else if (a.Code == kFnMin || a.Code == kFnMax) {
    const TExpToken* column = a.Node->Arguments[0].get();
    if (!column->IsColumn() || column->FieldNumber <= 0) return false;
    const TIndexFile& file = cursor.Table()->IndexFile();
    const auto serves = [&](int s) {
      const TIndexDescriptor& index = file.Descriptor(s);
      return file.IndexUsable(s) && !index.TextIndex && index.IndexFieldCount > 0 &&
             index.IndexFields[0] == column->FieldNumber &&
             !(column->DataType == kTypeString && index.NoCase);
    };
    int slot = -1;
    if (cursor.RangeActive()) {
      // The range the WHERE clause set stays: its index serves only when it leads with the
      // column, and its ends then hold the extremes.
      const int range_slot = plan_.Tables[0].RangeSlot;
      if (range_slot < 0 || !serves(range_slot)) return false;
      slot = range_slot;
    } else {
      for (int s = 0; s <= file.SecondaryIndexCount() && slot < 0; ++s)
        if (serves(s)) slot = s;
      if (slot < 0) return false;
    }
    const TIndexDescriptor& index = file.Descriptor(slot);
    if (!cursor.RangeActive())
      cursor.SetIndexName(slot == 0 ? std::string_view() : std::string_view(index.IndexName));
    // Read from the end that holds the wanted extreme, passing over NULLs.
    const bool from_start = (a.Code == kFnMin) != (index.DescFields[0] != 0);
    if (from_start)
      cursor.SetToBegin();
    else
      cursor.SetToEnd();
    TExpToken& argument = *a.Argument;
    while ((from_start ? cursor.GetNextRecord(table.Record.data())
                       : cursor.GetPriorRecord(table.Record.data())) == 0) {
      evaluator_.EvaluateExpression(argument);
      if (argument.IsNull) continue;
      KeepExtreme(argument, state.Extreme);
      state.Count = 1;
      state.Has = true;
      break;
    }
  } else {
    return false;
  }
  group_count_ = 1;
  group_rows_.assign(result_->RowSize(), 0);
  group_sources_rows_.assign(source_row_size_, 0);
  group_sources_rows_[0] = 1;
  group_states_.assign(1, state);
  return true;
}

void TSelectQuery::FinishGroups() {
  if (one_group_ && group_count_ == 0) {
    // Aggregates over no rows still give their one row (COUNT 0, SUM NULL).
    // Its columns beside the aggregates are constants: computed over a row of NULLs.
    group_count_ = 1;
    for (auto& table : tables_) {
      table->NullRow = true;
      group_sources_rows_.push_back(1);
      group_sources_rows_.insert(group_sources_rows_.end(), table->Record.size(), 0);
    }
    result_->ClearRow();
    BuildRow(result_->Row());
    group_rows_.assign(result_->Row(), result_->Row() + result_->RowSize());
    group_states_.assign(aggregates_.size(), {});
  }
  const size_t row_size = result_->RowSize();
  const auto restore_sources = [&](size_t group) {
    const uint8_t* saved = group_sources_rows_.data() + group * source_row_size_;
    for (auto& table : tables_) {
      table->NullRow = *saved++ != 0;
      std::memcpy(table->Record.data(), saved, table->Record.size());
      saved += table->Record.size();
    }
  };
  // Groups go in the order of their group values. A GroupBy index orders them when every group
  // item is a result column; otherwise they are sorted here and appended in that order.
  std::vector<size_t> order(group_count_);
  for (size_t group = 0; group < group_count_; ++group) order[group] = group;
  if (std::find(group_columns_.begin(), group_columns_.end(), -1) != group_columns_.end()) {
    const size_t items = group_columns_.size();
    std::vector<std::unique_ptr<TExpToken>> values;
    for (size_t group = 0; group < group_count_; ++group) {
      restore_sources(group);
      for (size_t g = 0; g < items; ++g) {
        TExpToken& value = group_columns_[g] >= 0 ? *columns_[size_t(group_columns_[g])].Compiled
                                                  : *group_exprs_[g];
        evaluator_.EvaluateExpression(value);
        values.push_back(value.Clone());
      }
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      for (size_t g = 0; g < items; ++g) {
        const TExpToken& x = *values[a * items + g];
        const TExpToken& y = *values[b * items + g];
        if (x.IsNull != y.IsNull) return x.IsNull;  // NULLs first, as in an ascending key
        if (x.IsNull) continue;
        const int c = evaluator_.CompareValues(x, y);
        if (c != 0) return c < 0;
      }
      return false;
    });
  }
  for (size_t group : order) {
    current_group_ = group;
    restore_sources(group);
    uint8_t* row = result_->Row();
    std::memcpy(row, group_rows_.data() + group * row_size, row_size);
    StoreAggregates(group, row);
    if (having_ && !evaluator_.EvaluateCondition(*having_)) continue;
    AppendResultRow();
  }
  for (auto& table : tables_) table->NullRow = false;
}

void TSelectQuery::StoreAggregates(size_t group, uint8_t* row) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    TColumnRun& column = columns_[i];
    if (!column.HasAggregates) continue;
    if (column.Aggregate < 0) {
      // An expression over aggregates, once they are final.
      evaluator_.EvaluateExpression(*column.Compiled);
      StoreValue(*column.Compiled, int(i), row);
      continue;
    }
    TAggregate& a = aggregates_[size_t(column.Aggregate)];
    const TAggState& state = group_states_[group * aggregates_.size() + size_t(column.Aggregate)];
    FinalAggregate(size_t(column.Aggregate), state, *a.Scratch);
    StoreValue(*a.Scratch, int(i), row);
    // The companions: how many values were averaged, and the plain sum of a deviation.
    if (column.CountField > 0)
      PutInt(row, result_->Column(column.CountField), std::min<int64_t>(state.Count, INT32_MAX));
    if (column.SumField > 0) {
      const TFieldDescriptor& sum = result_->Column(column.SumField);
      if (state.Count > 0)
        PutDouble(row, sum, state.FloatSum);
      else
        PutFieldNull(row, sum);
    }
  }
}

std::vector<TFieldDescriptor> TSelectQuery::ResultTableColumns() {
  std::vector<TFieldDescriptor> fields = result_fields_;
  const auto add = [&](const char* prefix, uint8_t type) {
    TFieldDescriptor field;
    field.FieldNumber = int16_t(fields.size() + 1);
    field.FieldName = prefix + std::to_string(field.FieldNumber);
    field.FieldType = type;
    field.Hidden = true;
    fields.push_back(field);
    return field.FieldNumber;
  };
  for (TColumnRun& column : columns_) {
    column.CountField = column.SumField = 0;
    if (column.Aggregate < 0) continue;
    const uint8_t code = aggregates_[size_t(column.Aggregate)].Code;
    if (code == kFnAvg) {
      column.CountField = add("Sys__Avg__Count", kTypeInteger);
    } else if (code == kFnStdDev) {
      column.CountField = add("Sys__StdDev__Count", kTypeInteger);
      column.SumField = add("Sys__StdDev__Sum", kTypeFloat);
    }
  }
  intersect_mark_field_ = 0;
  if (std::any_of(parts_.begin(), parts_.end(), [](const auto& part) {
        return part->outline_.SetKind == kSetIntersect ||
               part->outline_.SetKind == kSetIntersectAll;
      }))
    intersect_mark_field_ = add("Sys__Intersect__Mark", kTypeBoolean);
  return fields;
}

void TSelectQuery::AddResultIndexes() {
  // The grouping and de-duplicating indexes stay on the result as long as it lives. Groups are
  // found and duplicates told apart in memory while the rows are made; the indexes are built
  // once the rows are in.
  std::vector<int16_t> fields;
  if (!outline_.GroupBy.empty() &&
      std::find(group_columns_.begin(), group_columns_.end(), -1) == group_columns_.end() &&
      group_columns_.size() <= kMaxOrderIndexFields) {
    for (int c : group_columns_) fields.push_back(int16_t(c + 1));
    // Without ORDER BY the result is read through it, so it must be built; beside an ordering
    // it is only kept when it fits.
    if (order_columns_.empty())
      result_->AddIndex("GroupBy", fields, {}, false, true);
    else if (result_->IndexFits("GroupBy", fields))
      result_->AddIndex("GroupBy", fields, {}, false, false);
  }
  if (distinct_) {
    fields.clear();
    for (size_t c = 0; c < result_fields_.size(); ++c) fields.push_back(int16_t(c + 1));
    if (result_->IndexFits("Distinct", fields))
      result_->AddIndex("Distinct", fields, {}, false, false);
  }
}

void TSelectQuery::ApplyOrderAndTop() {
  AddResultIndexes();
  if (!order_columns_.empty()) {
    if (order_columns_.size() > kMaxOrderIndexFields)
      RaiseExec("Maximum number of ORDER BY columns (127) exceeded for the temporary index");
    std::vector<int16_t> fields;
    for (int c : order_columns_) fields.push_back(int16_t(c + 1));
    if (plan_.SortInMemory) {
      result_->AppendOrdered(ordered_rows_, fields, order_desc_, outline_.OrderByNoCase,
                             outline_.Top >= 0 ? uint32_t(outline_.Top) : UINT32_MAX);
      std::vector<uint8_t>().swap(ordered_rows_);
    } else {
      result_->AddIndex("OrderBy", fields, order_desc_, outline_.OrderByNoCase);
    }
  }
  if (has_running_sum_) ApplyRunningSums();
  if (outline_.Top >= 0) result_->KeepFirst(uint32_t(outline_.Top));
}

void TSelectQuery::ApplyRunningSums() {
  TDataCursor& cursor = result_->Cursor();
  std::vector<int> columns;
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].Aggregate >= 0 && aggregates_[size_t(columns_[i].Aggregate)].Code == kFnRunSum)
      columns.push_back(int(i));
  std::vector<double> totals(columns.size(), 0);
  std::vector<int64_t> integer_totals(columns.size(), 0);
  // A row without a value of its own (a group of NULLs) shows the total so far; it stays NULL
  // only while no value has been added yet.
  std::vector<bool> started(columns.size(), false);
  uint8_t* row = result_->Row();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(row) == 0) {
    for (size_t k = 0; k < columns.size(); ++k) {
      const TFieldDescriptor& field = result_->Column(columns[k] + 1);
      const bool present = FieldValue(row, field).Present;
      if (!present && !started[k]) continue;
      started[k] = true;
      if (field.FieldType == kTypeFloat) {
        if (present) totals[k] += GetDouble(row, field);
        PutDouble(row, field, totals[k]);
      } else if (field.FieldType == kTypeBcd) {
        // Decimals add up as currency values (fixed four decimals), as SUM adds them.
        if (present) integer_totals[k] += BcdToCurrency(FieldValue(row, field).Data);
        std::array<uint8_t, kBcdRecordSize> bcd{};
        CurrencyToBcd(integer_totals[k], uint8_t(field.FieldScale), bcd.data());
        PutField(row, field, bcd.data(), bcd.size(), nullptr);
      } else {
        if (present) integer_totals[k] += GetInt(row, field);
        PutInt(row, field, integer_totals[k]);
      }
    }
    cursor.ModifyRecord(row);
  }
}

// --- set operations
// -------------------------------------------------------------------------------

void TSelectQuery::MergeParts() {
  // Each part's rows are appended to the first query's result as the operation accepts them;
  // the rows an operation removes are only marked and deleted once every part was merged. The
  // marks follow the rows in the order they were appended, which is the result table's primary
  // (RecordID) order.
  TDataCursor& cursor = result_->Cursor();
  uint8_t* row = result_->Row();
  // Rows are equal when their result columns are; the hidden companions do not count.
  const auto key_of = [&] {
    return std::string(reinterpret_cast<const char*>(row) + row_start_, row_end_ - row_start_);
  };
  std::vector<std::string> keys;
  std::vector<bool> alive;
  // The rows the last INTERSECT part marked (its unmarked rows are gone).
  std::vector<bool> marked;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(row) == 0) {
    keys.push_back(key_of());
    alive.push_back(true);
    marked.push_back(false);
  }
  const auto dedupe = [&] {
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < keys.size(); ++i)
      if (alive[i] && !seen.insert(keys[i]).second) alive[i] = false;
  };
  for (auto& part : parts_) {
    TResultTable& source = *part->result_;
    TDataCursor& part_cursor = source.Cursor();
    TCursorRecordSource reader(part_cursor, engine_);
    TExpToken value;
    const uint8_t kind = part->outline_.SetKind;
    std::unordered_set<std::string> seen;
    if (kind == kSetUnion) {
      dedupe();
      for (size_t i = 0; i < keys.size(); ++i)
        if (alive[i]) seen.insert(keys[i]);
    }
    std::unordered_map<std::string, size_t> counts;
    part_cursor.SetToBegin();
    while (part_cursor.GetNextRecord(source.Row()) == 0) {
      // The part's row in the first query's column types.
      reader.SetRecord(source.Row());
      result_->ClearRow();
      for (size_t c = 0; c < result_fields_.size(); ++c) {
        const TFieldDescriptor& field = source.Column(int(c + 1));
        value.ColumnName = field.FieldName;
        value.FieldNumber = int16_t(c + 1);
        value.DataType = field.FieldType;
        value.SubType = field.FieldSubType;
        value.Scale = field.FieldScale;
        reader.FetchColumn(value);
        if (!StoreConverted(value, int(c), row))
          RaiseExec(
              "Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT "
              "operation");
      }
      std::string key = key_of();
      if (kind == kSetUnionAll || (kind == kSetUnion && seen.insert(key).second)) {
        result_->AppendRow();
        keys.push_back(std::move(key));
        alive.push_back(true);
        marked.push_back(false);
      } else if (kind != kSetUnion) {
        cursor.FreeAllBlobs(false);
        ++counts[key];
      }
    }
    part->result_.reset();
    part->CloseSourceCursors(nullptr);
    if (kind == kSetUnion || kind == kSetUnionAll) continue;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!alive[i]) continue;
      auto it = counts.find(keys[i]);
      const bool present = it != counts.end() && it->second > 0;
      if (kind == kSetIntersect || kind == kSetIntersectAll) {
        alive[i] = present;
        if (present && kind == kSetIntersectAll) --it->second;
        marked[i] = present;
      } else {
        if (present) alive[i] = false;
        if (present && kind == kSetExceptAll) --it->second;
      }
    }
    if (kind == kSetIntersect || kind == kSetExcept) dedupe();
  }
  // The rows an operation removed go; the rows the last INTERSECT kept carry its mark.
  result_->WritePending();
  std::vector<std::vector<uint8_t>> bookmarks;
  std::vector<uint8_t> bookmark(cursor.BookmarkSize());
  cursor.SetToBegin();
  for (size_t i = 0; cursor.GetNextRecord(row) == 0 && i < alive.size(); ++i) {
    if (alive[i]) {
      if (marked[i] && intersect_mark_field_ > 0) {
        PutInt(row, result_->Column(intersect_mark_field_), 1);
        cursor.ModifyRecord(row);
      }
      continue;
    }
    bookmark.resize(cursor.BookmarkSize());
    bookmark.resize(cursor.GetBookmark(bookmark.data()));
    bookmarks.push_back(bookmark);
  }
  for (const auto& mark : bookmarks) {
    if (!cursor.SetToBookmark(mark)) continue;
    if (cursor.GetCurRecord(row) == 0) cursor.DeleteRecord(row, false);
  }
}

}  // namespace varsek
