// A projected cursor: a live query result that shows some of its table's columns, in its own
// order and under its own names, and columns computed from them. The record images stay the
// table's (the projection's descriptors keep the table's offsets), so reading, editing and
// posting need no copying; the computed columns take an area behind the table's record that
// every read fills and no write stores. The cursor maps only what callers name by number or by
// name: fields, BLOB fields, located fields, filter columns and the index descriptors it
// describes to a remote client.
#include <cstring>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_value.h"
#include "engine/expr/expression_verifier.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_header.h"
#include "engine/util/error_codes.h"

namespace varsek {

namespace {
constexpr size_t kMaxFieldNameLength = 60;  // the descriptor's FieldName
}  // namespace

void TDataCursor::SetView(std::span<const TViewColumn> columns) {
  RequireOpen();
  RequireLocal();
  const std::span<const TFieldDescriptor> table_fields = table_->DataFile().Fields();
  if (columns.empty() || columns.size() > kMaxFieldCount)
    Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(columns.size()));
  auto view = std::make_unique<TView>();
  view->ViewFields.assign(table_fields.size(), 0);
  uint32_t computed_end = record_size_;  // the computed values follow the table's record
  const auto add = [&](const TFieldDescriptor& source, std::string_view name, bool hidden) {
    TFieldDescriptor field = source;
    field.FieldNumber = int16_t(view->Fields.size() + 1);
    field.FieldName = std::string(name.substr(0, kMaxFieldNameLength));
    field.Hidden = hidden;
    int16_t& first = view->ViewFields[size_t(source.FieldNumber) - 1];
    if (first == 0) first = field.FieldNumber;
    view->TableFields.push_back(source.FieldNumber);
    view->Fields.push_back(std::move(field));
  };
  for (const TViewColumn& column : columns) {
    if (column.Expression != nullptr) {
      AddComputedColumn(*view, column, computed_end);
      continue;
    }
    const TFieldDescriptor* source =
        column.TableField >= 1 ? FieldByNumber(table_fields, column.TableField) : nullptr;
    if (source == nullptr) Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(column.TableField));
    add(*source, column.Name, false);
  }
  for (const TFieldDescriptor& field : table_fields)
    if (view->ViewFields[size_t(field.FieldNumber) - 1] == 0) add(field, field.FieldName, true);
  view->RecordSize = uint16_t((computed_end + 7) & ~7u);
  view_ = std::move(view);
}

void TDataCursor::AddComputedColumn(TView& view, const TViewColumn& column,
                                    uint32_t& computed_end) {
  TDataEngine& engine = directory_.Engine();
  if (!view.Evaluator) {
    view.Source = std::make_unique<TRecordSource>(engine, table_->DataFile().Fields());
    view.Source->SetTableName(table_->DisplayName());
    view.Evaluator = std::make_unique<TExpressionEvaluator>(engine);
    view.Evaluator->SetTableName(table_->DisplayName());
    view.Evaluator->SetLocale(locale_);
    view.Evaluator->SetSource(view.Source.get());
  }
  TFieldDescriptor field;
  field.FieldNumber = int16_t(view.Fields.size() + 1);
  field.FieldName = std::string(std::string_view(column.Name).substr(0, kMaxFieldNameLength));
  field.FieldType = column.Shape.FieldType;
  field.FieldSubType = column.Shape.FieldSubType;
  field.FieldSize = column.Shape.FieldSize;
  field.FieldScale = column.Shape.FieldScale;
  DeriveFieldSizes(field);
  field.FieldOffset = uint16_t(computed_end);
  computed_end += 1u + field.PhysicalSize;
  if (field.IsBlob() || computed_end >= kRecordSizeLimit) Raise(VARSEK_RECTOOBIG);
  TComputedColumn computed;
  computed.Stored = field;  // stored like a table field, which the record helpers write
  field.Computed = true;
  computed.Expression = view.Evaluator->CompileExpression(*column.Expression);
  view.Computed.push_back(std::move(computed));
  view.TableFields.push_back(0);
  view.Fields.push_back(std::move(field));
}

void TDataCursor::ComputeFields(uint8_t* record) const {
  if (!view_ || view_->Computed.empty() || record == nullptr) return;
  TView& view = *view_;
  view.Source->SetRecord(record);
  for (TComputedColumn& computed : view.Computed) {
    TExpToken& value = *computed.Expression;
    view.Evaluator->EvaluateExpression(value);
    const TFieldDescriptor& field = computed.Stored;
    if (value.IsNull) {
      PutFieldNull(record, field);
    } else if (field.FieldType == kTypeString && field.FieldSubType != kSubtypeWideChar) {
      const std::string_view text = TextOf(value);
      varsek::PutField(record, field, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       nullptr);
    } else {
      varsek::PutField(record, field, value.Value(), value.ValueSize(), nullptr);
    }
  }
}

std::span<const TFieldDescriptor> TDataCursor::Fields() const {
  if (view_) return view_->Fields;
  if (table_ == nullptr) return {};
  return table_->DataFile().Fields();
}

int TDataCursor::TableFieldNumber(int field_number) const {
  if (!view_ || field_number < 0) return field_number;
  if (field_number == 0 || size_t(field_number) > view_->TableFields.size()) return 0;
  return view_->TableFields[size_t(field_number) - 1];
}

int TDataCursor::ViewFieldNumber(int table_field) const {
  if (!view_ || table_field < 0) return table_field;
  if (table_field == 0 || size_t(table_field) > view_->ViewFields.size()) return 0;
  return view_->ViewFields[size_t(table_field) - 1];
}

const TFieldDescriptor* TDataCursor::CallerField(int field_number) const {
  if (view_) return FieldByNumber(view_->Fields, field_number);
  return table_->DataFile().FieldDescriptor(field_number);
}

TIndexDescriptor TDataCursor::FieldsIndexDescriptor(int slot) const {
  RequireOpen();
  TIndexDescriptor index = table_->IndexDescriptor(slot);
  if (view_) {
    for (size_t i = 0; i < index.IndexFieldCount && i < index.IndexFields.size(); ++i)
      index.IndexFields[i] = int16_t(ViewFieldNumber(index.IndexFields[i]));
  }
  return index;
}

bool TDataCursor::BindViewColumn(TExpToken& column) const {
  const int number = FieldNumberOf(view_->Fields, column.ColumnName);
  if (number == 0 || (number > 0 && view_->Fields[size_t(number) - 1].Hidden)) return false;
  const std::span<const TFieldDescriptor> table_fields = table_->DataFile().Fields();
  if (number < 0) return BindFieldColumn(column, table_fields);
  // A computed column is no column of the table: a filter names only those.
  if (TableFieldNumber(number) == 0) return false;
  // Bound by the table's own name, then shown again under the name the caller wrote.
  std::string shown = std::move(column.ColumnName);
  column.ColumnName = table_fields[size_t(TableFieldNumber(number)) - 1].FieldName;
  const bool bound = BindFieldColumn(column, table_fields);
  column.ColumnName = std::move(shown);
  return bound;
}

}  // namespace varsek
