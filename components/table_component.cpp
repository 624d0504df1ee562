#include "components/table_component.h"

#include <algorithm>
#include <cstring>

#include "components/field_type_map.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/engine_error.h"
#include "engine/cursor/data_cursor.h"
#include "framework/field.h"
#include "framework/strings.h"

namespace varsek {

namespace {

bool IsPathName(const std::string& name) {
  return name.find(':') != std::string::npos || name.find('\\') != std::string::npos ||
         name.find(".\\") != std::string::npos;
}

// "RecordID" and "RecordHash" for the system fields, else the field's name.
std::string IndexFieldName(std::span<const TFieldDescriptor> fields, int number) {
  if (number == kRecordIDFieldNumber) return "RecordID";
  if (number == kRecordHashFieldNumber) return "RecordHash";
  const TFieldDescriptor* field = FieldByNumber(fields, number);
  return field ? field->FieldName : std::string();
}

// Frees a cursor made by MakeCursor, closing it first.
struct TCursorGuard {
  TDataCursor* cursor = nullptr;
  ~TCursorGuard() {
    if (cursor) {
      try {
        TDataCursor::FreeCursor(cursor);
      } catch (...) {
      }
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cursor's empty operation

void EmptyCursorTable(TDataCursor& cursor) {
  // Deletes record by record through the cursor, so that indexes, BLOB chains and the free
  // record chain stay consistent. The table must be held exclusively, as for the engine's own
  // empty operation.
  if (!cursor.Exclusive())
    cursor.Directory().Engine().RaiseEngineError(VARSEK_NEEDEXCLACCESS,
                                                 {.TableName = cursor.TableName()});
  const bool triggers_off = cursor.TriggersOff();
  cursor.SetTriggersOff(true);
  std::vector<uint8_t> image(cursor.RecordSize());
  try {
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.data()) == 0) {
      cursor.DeleteRecord(image.data(), true);
      cursor.SetToBegin();
    }
  } catch (...) {
    cursor.SetTriggersOff(triggers_off);
    throw;
  }
  cursor.SetTriggersOff(triggers_off);
  cursor.SetToBegin();
}

// ---------------------------------------------------------------------------------------------
// Master link

void TVARSEKMasterDataLink::SetFieldNames(const std::string& names) {
  field_names_ = names;
  if (Active()) table_.ApplyMasterRange();
}

std::vector<TField*> TVARSEKMasterDataLink::Fields() const {
  if (!Active() || DataSet() == nullptr || field_names_.empty()) return {};
  return DataSet()->GetFieldList(field_names_);
}

void TVARSEKMasterDataLink::ActiveChanged() {
  if (table_.Active()) table_.ApplyMasterRange();
}

void TVARSEKMasterDataLink::RecordChanged(TField* field) {
  if (DataSet() == nullptr || DataSet()->State() == TDataSetState::dsSetKey) return;
  if (field != nullptr) {
    const std::vector<TField*> fields = Fields();
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) return;
  }
  if (table_.Active()) table_.ApplyMasterRange();
}

// ---------------------------------------------------------------------------------------------
// TVARSEKTable

TVARSEKTable::TVARSEKTable(TComponent* owner) : TVARSEKDBDataSet(owner), master_link_(*this) {
  ReplaceDefs(std::make_unique<TVARSEKFieldDefs>(this), std::make_unique<TVARSEKIndexDefs>(this));
}

TVARSEKTable::~TVARSEKTable() {
  BeginDestruction();
  try {
    Close();
  } catch (...) {
  }
  master_link_.SetDataSource(nullptr);
}

void TVARSEKTable::SetTableName(const std::string& value) {
  CheckInactive();
  std::string name = value;
  std::replace(name.begin(), name.end(), '/', '\\');
  if (IsPathName(name)) {
    const size_t cut = name.rfind('\\');
    if (cut != std::string::npos) {
      SetDatabaseName(name.substr(0, cut == 0 ? 1 : cut));
      name = name.substr(cut + 1);
    }
  }
  table_name_ = name;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TVARSEKTable::SetExclusive(bool value) {
  CheckInactive();
  exclusive_ = value;
}

void TVARSEKTable::SetReadOnly(bool value) {
  CheckInactive();
  read_only_ = value;
}

TDataCursor* TVARSEKTable::MakeCursor(bool exclusive, bool open) {
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TDataCursor* cursor = TDataCursor::CreateCursor(DataDirectory());
  try {
    cursor->SetTableName(table_name_);
    if (open) cursor->OpenCursor({.Exclusive = exclusive, .ReadOnly = read_only_});
  } catch (...) {
    TDataCursor::FreeCursor(cursor);
    throw;
  }
  return cursor;
}

TDataCursor* TVARSEKTable::CreateHandle() {
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  SetDatabaseUse(duCursorOpen, true);
  TDataCursor* cursor = nullptr;
  try {
    CreateDesignTimeMemoryTable();
    cursor = MakeCursor(exclusive_, true);
    read_only_ = cursor->ReadOnly();
    if (!index_text_.empty()) {
      // Resolving by fields needs the index definitions, read from the cursor's table.
      cursor_ = cursor;
      const std::string name = ResolveIndexName();
      cursor_ = nullptr;
      cursor->SetIndexName(name);
    }
  } catch (...) {
    cursor_ = nullptr;
    if (cursor) TDataCursor::FreeCursor(cursor);
    SetDatabaseUse(duCursorOpen, false);
    throw;
  }
  return cursor;
}

void TVARSEKTable::DoAfterOpen() {
  // The detail range applies as soon as the table browses.
  if (master_link_.Active()) ApplyMasterRange();
  TVARSEKDBDataSet::DoAfterOpen();
}

bool TVARSEKTable::InMemoryDatabase() const {
  return SameText(DatabaseName(), kMemoryDatabaseName);
}

void TVARSEKTable::CreateDesignTimeMemoryTable() {
  if (!Designing() || !InMemoryDatabase() || DataDirectory().TableExists(table_name_)) return;
  if (FieldDefs().Count() == 0)
    DatabaseError(
        "You must define at least one field before you can open an in-memory table at "
        "design-time");
  try {
    DataDirectory().CreateTable(table_name_, false, TableDefinitionOf(FieldDefs(), IndexDefs()));
    design_time_table_ = true;
  } catch (const std::exception&) {
    // The designer opens what it can; a definition the engine refuses leaves no table.
  }
}

void TVARSEKTable::CloseCursor() {
  const bool drop = design_time_table_;
  design_time_table_ = false;
  if (!drop) {
    TVARSEKDBDataSet::CloseCursor();
    return;
  }
  // The in-memory table made for the designer goes with its closing.
  TTableOperation operation(*this);
  TVARSEKDBDataSet::CloseCursor();
  try {
    DataDirectory().DeleteTable(table_name_);
  } catch (const std::exception&) {
  }
}

void TVARSEKTable::InitFieldDefs() {
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  if (cursor_ != nullptr) {
    InternalInitFieldDefs();
    return;
  }
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, true)};
  InitFieldDefsFrom(guard.cursor->Table()->Fields());
}

void TVARSEKTable::UpdateIndexDefs() {
  if (IndexDefs().Updated()) return;
  TTableOperation operation(*this);
  TCursorGuard guard;
  TDataCursor* cursor = cursor_;
  if (cursor == nullptr) {
    guard.cursor = MakeCursor(false, true);
    cursor = guard.cursor;
  }
  TDataTable& table = *cursor->Table();
  IndexDefs().Clear();
  const int secondaries = table.SecondaryIndexCount();
  for (int slot = 0; slot <= secondaries; ++slot) {
    const TIndexDescriptor& index = table.IndexDescriptor(slot);
    std::string fields, desc_fields;
    for (int i = 0; i < index.IndexFieldCount; ++i) {
      const std::string name = IndexFieldName(table.Fields(), index.IndexFields[size_t(i)]);
      fields += (i ? ";" : "") + name;
      if (index.DescFields[size_t(i)]) desc_fields += (desc_fields.empty() ? "" : ";") + name;
    }
    TIndexOptions options = 0;
    if (slot == kPrimaryIndexSlot) options |= ixPrimary;
    if (index.Unique) options |= ixUnique;
    if (index.Descending || !desc_fields.empty()) options |= ixDescending;
    if (index.NoCase) options |= ixCaseInsensitive;
    IndexDefs().Add(index.IndexName, fields, TIndexCompression(index.KeyCompression & 3),
                    desc_fields, options);
  }
  IndexDefs().SetUpdated(true);
}

std::string TVARSEKTable::ResolveIndexName() {
  if (!field_names_index_) return index_text_;
  if (index_text_.empty()) return std::string();
  IndexDefs().SetUpdated(false);
  return IndexDefs().FindIndexForFields(index_text_).Name();
}

void TVARSEKTable::SwitchIndex(const std::string& text, bool field_names) {
  if (!Active()) {
    index_text_ = text;
    field_names_index_ = field_names;
    return;
  }
  CheckBrowseMode();
  if (text == index_text_ && field_names == field_names_index_) return;
  const std::string old_text = index_text_;
  const bool old_kind = field_names_index_;
  index_text_ = text;
  field_names_index_ = field_names;
  try {
    const std::string name = ResolveIndexName();
    UpdateCursorPos();
    cursor_->SetIndexName(name);
  } catch (...) {
    index_text_ = old_text;
    field_names_index_ = old_kind;
    throw;
  }
  SwitchToIndex();
  if (master_link_.Active()) ApplyMasterRange();
  Resync(0);
}

void TVARSEKTable::SetIndexName(const std::string& value) { SwitchIndex(value, false); }

void TVARSEKTable::SetIndexFieldNames(const std::string& value) { SwitchIndex(value, true); }

void TVARSEKTable::SetMasterSource(TDataSource* source) {
  // Following the masters from the new source must not lead back to this table.
  TDataSet* dataset = source != nullptr ? source->DataSet() : nullptr;
  for (int steps = 0; dataset != nullptr && steps < 1024; ++steps) {
    if (dataset == this) DatabaseError(dataset_msg::kCircularDataLinks);
    TDataSource* master = dataset->GetDataSource();
    dataset = master != nullptr ? master->DataSet() : nullptr;
  }
  master_link_.SetDataSource(source);
}

void TVARSEKTable::SetMasterFields(const std::string& value) { master_link_.SetFieldNames(value); }

void TVARSEKTable::ApplyMasterRange() {
  if (!Active() || State() != TDataSetState::dsBrowse) return;
  const std::vector<TField*> fields = master_link_.Fields();
  if (fields.empty()) return;
  std::vector<TVariant> values;
  for (TField* field : fields) values.push_back(field->AsVariant());
  SetKeyFields(TKeyIndex::kiRangeStart, values);
  std::memcpy(KeyBuffer(TKeyIndex::kiRangeEnd), KeyBuffer(TKeyIndex::kiRangeStart),
              size_t(RecordSize()) + kKeyHeaderSize);
  if (SetCursorRange()) First();
}

void TVARSEKTable::DoOnNewRecord() {
  const std::vector<TField*> master_fields = master_link_.Fields();
  for (size_t i = 0; i < master_fields.size() && int(i) < IndexFieldCount(); ++i)
    IndexField(int(i))->AssignValue(*master_fields[i]);
  TVARSEKDBDataSet::DoOnNewRecord();
}

// ---- keys ----

bool TVARSEKTable::GotoKeyInternal(bool nearest) {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  const bool found =
      cursor_->Find(KeyImage(TKeyIndex::kiLookup), false,
                    TVARSEKDBDataSet::KeyFieldCount(TKeyIndex::kiLookup), nearest, 0, nullptr);
  if (!found && !nearest) return false;
  if (!ResyncAfterSearch()) return false;
  DoAfterScroll();
  return found;
}

bool TVARSEKTable::GotoKey() { return GotoKeyInternal(false); }

void TVARSEKTable::GotoNearest() { GotoKeyInternal(true); }

bool TVARSEKTable::FindKey(const std::vector<TVariant>& values) {
  CheckBrowseMode();
  SetKeyFields(TKeyIndex::kiLookup, values);
  return GotoKey();
}

void TVARSEKTable::FindNearest(const std::vector<TVariant>& values) {
  CheckBrowseMode();
  SetKeyFields(TKeyIndex::kiLookup, values);
  GotoNearest();
}

int TVARSEKTable::KeyFieldCount() {
  return State() == TDataSetState::dsSetKey ? TVARSEKDBDataSet::KeyFieldCount(CurrentKeyIndex())
                                            : TVARSEKDBDataSet::KeyFieldCount(TKeyIndex::kiLookup);
}

void TVARSEKTable::SetKeyFieldCount(int count) {
  if (State() != TDataSetState::dsSetKey) DatabaseError(dataset_msg::kNotEditing);
  TVARSEKDBDataSet::SetKeyFieldCount(CurrentKeyIndex(), count);
}

void TVARSEKTable::SetKey() { SetKeyBuffer(TKeyIndex::kiLookup, true); }
void TVARSEKTable::EditKey() { SetKeyBuffer(TKeyIndex::kiLookup, false); }
void TVARSEKTable::SetRangeStart() { SetKeyBuffer(TKeyIndex::kiRangeStart, true); }
void TVARSEKTable::SetRangeEnd() { SetKeyBuffer(TKeyIndex::kiRangeEnd, true); }
void TVARSEKTable::EditRangeStart() { SetKeyBuffer(TKeyIndex::kiRangeStart, false); }
void TVARSEKTable::EditRangeEnd() { SetKeyBuffer(TKeyIndex::kiRangeEnd, false); }

void TVARSEKTable::ApplyRange() {
  CheckBrowseMode();
  if (SetCursorRange()) First();
}

void TVARSEKTable::CancelRange() {
  CheckBrowseMode();
  UpdateCursorPos();
  if (ResetCursorRange()) Resync(0);
}

void TVARSEKTable::SetRange(const std::vector<TVariant>& start_values,
                            const std::vector<TVariant>& end_values) {
  CheckBrowseMode();
  SetKeyFields(TKeyIndex::kiRangeStart, start_values);
  SetKeyFields(TKeyIndex::kiRangeEnd, end_values);
  ApplyRange();
}

// ---- table operations ----

bool TVARSEKTable::Exists() {
  if (Active()) return true;
  if (table_name_.empty()) return false;
  TTableOperation operation(*this);
  return DataDirectory().TableExists(table_name_);
}

void TVARSEKTable::CreateTable(uint32_t index_page_size, uint32_t blob_block_size) {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  const TTableDefinition definition =
      TableDefinitionOf(FieldDefs(), IndexDefs(), index_page_size, blob_block_size);
  TTableOperation operation(*this);
  DataDirectory().CreateTable(table_name_, false, definition);
  FieldDefs().SetUpdated(false);
  IndexDefs().SetUpdated(false);
}

void TVARSEKTable::DeleteTable() {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableOperation operation(*this);
  DataDirectory().DeleteTable(table_name_);
}

void TVARSEKTable::EmptyTable() {
  TTableOperation operation(*this);
  if (Active()) {
    CheckBrowseMode();
    EmptyCursorTable(*cursor_);
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange, 0);
    return;
  }
  TCursorGuard guard{MakeCursor(true, true)};
  EmptyCursorTable(*guard.cursor);
}

}  // namespace varsek
