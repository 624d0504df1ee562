/*
 * Presents one engine table as a dataset: it opens a cursor on the named table, keeps field and
 * index definitions in step with that table, and carries out table-level work such as create,
 * alter, delete, rename, copy, verify, repair, optimize, upgrade, index changes, import/export,
 * stream transfer and emptying. Work on a closed table goes through a short-lived cursor from
 * MakeCursor, freed by a TCursorGuard inside a TTableOperation scope. Work on an open table uses
 * cursor_ instead. A master data link drives a detail range: when the master's record or the
 * link's field names change, ApplyMasterRange copies the master values into both range key
 * buffers. The current index is kept as index_text_ plus field_names_index_ and is resolved to an
 * engine index name only when a cursor is at hand.
 */
#include "components/table_component.h"

#include <algorithm>
#include <cstring>

#include "components/field_type_map.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/util/cleanup_steps.h"
#include "engine/util/engine_error.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"
#include "framework/field.h"
#include "framework/strings.h"

namespace varsek {

namespace {

// True when the name holds a drive colon or a backslash. SetTableName first turns forward slashes
// into backslashes, so "data/orders" also counts as a path.
bool IsPathName(const std::string& name) {
  return name.find(':') != std::string::npos || name.find('\\') != std::string::npos ||
         name.find(".\\") != std::string::npos;
}

// "RecordID" and "RecordHash" for the system fields, else the field's name.
std::string IndexFieldName(std::span<const TFieldDescriptor> fields, int number) {
  if (number == kRecordIDFieldNumber) return "RecordID";
  if (number == kRecordHashFieldNumber) return "RecordHash";
  // A number that matches no field gives an empty name rather than an error, so UpdateIndexDefs
  // would list it as an empty piece such as "A;;B".
  const TFieldDescriptor* field = FieldByNumber(fields, number);
  return field ? field->FieldName : std::string();
}

// Frees a cursor made by MakeCursor, closing it first.
struct TCursorGuard {
  // Left null, the guard does nothing; UpdateIndexDefs relies on this when it borrows the open
  // cursor_ instead.
  TDataCursor* cursor = nullptr;
  ~TCursorGuard() {
    if (cursor) {
      try {
        TDataCursor::FreeCursor(cursor);
      } catch (...) {
        // A destructor, often run while the operation's own error is on its way: it must not throw.
      }
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Master link

void TVARSEKMasterDataLink::SetFieldNames(const std::string& names) {
  // On an active link the range is applied again at once, so the detail follows the new key fields
  // without waiting for the master to move.
  field_names_ = names;
  if (Active()) table_.ApplyMasterRange();
}

std::vector<TField*> TVARSEKMasterDataLink::Fields() const {
  // An empty list stands for "no master"; ApplyMasterRange and DoOnNewRecord then leave the table
  // unrestricted.
  if (!Active() || DataSet() == nullptr || field_names_.empty()) return {};
  return DataSet()->GetFieldList(field_names_);
}

void TVARSEKMasterDataLink::ActiveChanged() {
  // Only an open detail table is ranged here; a closed one picks up the range in DoAfterOpen when
  // it opens.
  if (table_.Active()) table_.ApplyMasterRange();
}

void TVARSEKMasterDataLink::RecordChanged(TField* field) {
  // While the master is in dsSetKey its fields hold a key being typed, not a record, so the range
  // stays as it is.
  if (DataSet() == nullptr || DataSet()->State() == TDataSetState::dsSetKey) return;
  // A null field means the whole record changed, as on a scroll. A named field matters only if it
  // is one of the link fields, so edits to other master columns leave the range alone.
  if (field != nullptr) {
    const std::vector<TField*> fields = Fields();
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) return;
  }
  if (table_.Active()) table_.ApplyMasterRange();
}

// ---------------------------------------------------------------------------------------------
// TVARSEKTable

TVARSEKTable::TVARSEKTable(TComponent* owner) : TVARSEKDBDataSet(owner), master_link_(*this) {
  // The table-specific definition lists replace the base ones before the change handlers below are
  // attached to them.
  ReplaceDefs(std::make_unique<TVARSEKFieldDefs>(this), std::make_unique<TVARSEKIndexDefs>(this));
  // Definitions changed by hand are stored with the form; those the table fills in are not.
  FieldDefs().OnChange = [this] { store_defs_ = true; };
  IndexDefs().OnChange = [this] { store_defs_ = true; };
}

TVARSEKTable::~TVARSEKTable() {
  BeginDestruction();
  try {
    Close();
  } catch (...) {
    // A destructor must not throw.
  }
  // The link and the update object are detached after closing. SetUpdateObject(nullptr) also
  // clears the object's back pointer, so its destructor later writes nothing into this destroyed
  // table.
  master_link_.SetDataSource(nullptr);
  SetUpdateObject(nullptr);
}

// ---- update object and provider support ----

TVARSEKDataSetUpdateObject::~TVARSEKDataSetUpdateObject() {
  // Table and update object point at each other. Clearing the table's side here means
  // ProviderUpdateRecord no longer calls into a destroyed object.
  if (table_) table_->update_object_ = nullptr;
}

void TVARSEKTable::SetUpdateObject(TVARSEKDataSetUpdateObject* value) {
  // Keeps the pairing one-to-one. The old object is released, and an object already bound to
  // another table is taken from that table, so neither side points at a partner that does not
  // point back.
  if (value == update_object_) return;
  if (update_object_) update_object_->table_ = nullptr;
  if (value && value->table_) value->table_->update_object_ = nullptr;  // taken away
  update_object_ = value;
  if (value) value->table_ = this;
}

// Splits on ';' and trims each piece. The result is true only if every piece is non-empty and
// names a field of this dataset. For example, "A; B" is true if both exist, while "", "A;;B" and
// "A;" are false because of the empty piece.
bool TVARSEKTable::AllFieldsExist(const std::string& field_names) const {
  if (field_names.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = field_names.find(';', start);
    const std::string_view name = TrimWhitespace(
        std::string_view(field_names).substr(start, end == std::string::npos ? end : end - start));
    if (name.empty() || FindField(std::string(name)) == nullptr) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// An order given by field names wins if all its fields exist. Otherwise the active named index is
// used, the empty name meaning the primary. Failing that, the first primary and then the first
// unique index whose fields all exist. Otherwise the result is empty.
std::string TVARSEKTable::ProviderDefaultOrder() {
  if (field_names_index_ && AllFieldsExist(index_text_)) return index_text_;
  // Loads the index list from the table if it is stale; the loops below read only that list.
  UpdateIndexDefs();
  const TVARSEKIndexDefs& defs = IndexDefs();
  if (!field_names_index_) {
    // The active index by name; the empty name is the primary index.
    for (int i = 0; i < defs.Count(); ++i) {
      const TIndexDef& def = defs[i];
      const bool active = index_text_.empty() ? (def.Options() & ixPrimary) != 0
                                              : SameText(def.Name(), index_text_);
      if (active && AllFieldsExist(def.Fields())) return def.Fields();
    }
  }
  // Two full passes: any usable primary index is preferred over a unique one, even if the unique
  // one comes earlier in the list.
  for (const TIndexOptions wanted : {TIndexOptions(ixPrimary), TIndexOptions(ixUnique)})
    for (int i = 0; i < defs.Count(); ++i)
      if ((defs[i].Options() & wanted) != 0 && AllFieldsExist(defs[i].Fields()))
        return defs[i].Fields();
  return {};
}

// Takes the first primary or unique index in list order whose fields all exist; unlike
// ProviderDefaultOrder, a primary index is not preferred.
std::string TVARSEKTable::ProviderKeyFields() {
  UpdateIndexDefs();
  const TVARSEKIndexDefs& defs = IndexDefs();
  for (int i = 0; i < defs.Count(); ++i)
    if ((defs[i].Options() & (ixPrimary | ixUnique)) != 0 && AllFieldsExist(defs[i].Fields()))
      return defs[i].Fields();
  return {};
}

void TVARSEKTable::ProviderSetParams(const std::vector<TVariant>& values) {
  // No parameters removes any range. Otherwise the same values form both bounds, so {42} keeps
  // only records whose leading index field equals 42.
  if (values.empty()) {
    CancelRange();
    return;
  }
  SetRange(values, values);
}

bool TVARSEKTable::ProviderUpdateRecord(const TProviderUpdate& update) {
  // The base class gets the first chance. The update object is used only when the base did not
  // apply the update, and false means nobody did.
  if (TVARSEKDBDataSet::ProviderUpdateRecord(update)) return true;
  if (update_object_ == nullptr) return false;
  update_object_->Apply(update);
  return true;
}

void TVARSEKTable::SetTableName(const std::string& value) {
  // The name can change only while the table is closed, since the open cursor was made from it.
  CheckInactive();
  std::string name = value;
  std::replace(name.begin(), name.end(), '/', '\\');
  // For example, "C:/data/orders" becomes "C:\data\orders"; the database name becomes "C:\data"
  // and the table name "orders". "C:orders" has no backslash and stays whole.
  if (IsPathName(name)) {
    const size_t cut = name.rfind('\\');
    if (cut != std::string::npos) {
      // A backslash at position 0, as in "\orders", keeps "\" as the database name rather than an
      // empty one.
      SetDatabaseName(name.substr(0, cut == 0 ? 1 : cut));
      name = name.substr(cut + 1);
    }
  }
  table_name_ = name;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TVARSEKTable::SetExclusive(bool value) {
  // exclusive_ is read only when CreateHandle opens the cursor, so a change while open would not
  // match the cursor.
  CheckInactive();
  exclusive_ = value;
}

void TVARSEKTable::SetReadOnly(bool value) {
  CheckInactive();
  read_only_ = value;
}

// With open false the cursor carries only the table name, which is what the create, delete, rename
// and maintenance calls below use.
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
  // Marked before any engine work and unmarked in the catch, so a failed open leaves the use count
  // as it was.
  SetDatabaseUse(duCursorOpen, true);
  TDataCursor* cursor = nullptr;
  try {
    CreateDesignTimeMemoryTable();
    cursor = MakeCursor(exclusive_, true);
    // The property takes the mode the cursor actually opened in, not only the one that was asked
    // for.
    read_only_ = cursor->ReadOnly();
    if (!index_text_.empty()) {
      // Resolving by fields needs the index definitions, read from the cursor's table.
      cursor_ = cursor;
      const std::string name = ResolveIndexName();
      // Cleared again at once, and also in the catch, so cursor_ never keeps pointing at a cursor
      // that is freed on failure.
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
  // Case-insensitive match against the reserved in-memory database name.
  return SameText(DatabaseName(), kMemoryDatabaseName);
}

void TVARSEKTable::CreateDesignTimeMemoryTable() {
  // Acts only in the designer, only for the in-memory database, and only when the table does not
  // exist yet; otherwise opening proceeds as usual.
  if (!Designing() || !InMemoryDatabase() || DataDirectory().TableExists(table_name_)) return;
  if (FieldDefs().Count() == 0)
    DatabaseError(
        "You must define at least one field before you can open an in-memory table at "
        "design-time");
  TVARSEKTableOptions options;
  options.LastAutoInc = 0;
  const TTableStructure structure = StructureOf(options);
  try {
    // The cursor is not opened because the table is only being created.
    TCursorGuard guard{MakeCursor(false, false)};
    guard.cursor->CreateTable(structure);
    // Set only after creation succeeds, so CloseCursor drops only a table that this component
    // made.
    design_time_table_ = true;
  } catch (const std::exception&) {
    // The designer opens what it can; a definition the engine refuses leaves no table.
  }
}

void TVARSEKTable::CloseCursor() {
  // The flag is read and cleared before closing, so a later close never tries to drop the table a
  // second time.
  const bool drop = design_time_table_;
  design_time_table_ = false;
  if (!drop) {
    TVARSEKDBDataSet::CloseCursor();
    return;
  }
  // The in-memory table made for the designer goes with its closing.
  TTableOperation operation(*this);
  // The dataset's cursor is closed before the table is deleted, so this dataset no longer uses it.
  TVARSEKDBDataSet::CloseCursor();
  try {
    DataDirectory().DeleteTable(table_name_);
  } catch (const std::exception&) {
    // The designer's scratch table lives in memory and goes with the session anyway; closing
    // the dataset does not fail for it.
  }
}

void TVARSEKTable::InitFieldDefs() {
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  // With an open cursor the definitions come from it. Otherwise a temporary non-exclusive cursor
  // is opened just for reading the fields.
  if (cursor_ != nullptr) {
    InternalInitFieldDefs();
    return;
  }
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, true)};
  InitFieldDefsFrom(guard.cursor->Table()->Fields());
}

void TVARSEKTable::UpdateIndexDefs() {
  // The list is cached until its Updated flag is cleared, which CreateTable, AlterTable, the index
  // changes and ResolveIndexName each do.
  if (IndexDefs().Updated()) return;
  TTableOperation operation(*this);
  TCursorGuard guard;
  // The open cursor is borrowed when there is one. The guard then stays empty and does not free
  // it.
  TDataCursor* cursor = cursor_;
  if (cursor == nullptr) {
    guard.cursor = MakeCursor(false, true);
    cursor = guard.cursor;
  }
  TDataTable& table = *cursor->Table();
  TInternalDefsUpdate<TIndexDefs> internal(IndexDefs());
  IndexDefs().Clear();
  const int secondaries = table.SecondaryIndexCount();
  // Runs secondaries + 1 slots, one of them the primary; two secondary indexes give three
  // definitions.
  for (int slot = 0; slot <= secondaries; ++slot) {
    const TIndexDescriptor& index = table.IndexDescriptor(slot);
    std::string fields, desc_fields;
    for (int i = 0; i < index.IndexFieldCount; ++i) {
      const std::string name = IndexFieldName(table.Fields(), index.IndexFields[size_t(i)]);
      // For an index on Name and Date with Date descending, fields becomes "Name;Date" and
      // desc_fields "Date".
      fields += (i ? ";" : "") + name;
      if (index.DescFields[size_t(i)]) desc_fields += (desc_fields.empty() ? "" : ";") + name;
    }
    TIndexOptions options = 0;
    if (slot == kPrimaryIndexSlot) options |= ixPrimary;
    if (index.Unique) options |= ixUnique;
    // A single descending field is enough to mark the whole definition descending.
    if (index.Descending || !desc_fields.empty()) options |= ixDescending;
    if (index.NoCase) options |= ixCaseInsensitive;
    // Only the low two bits of the stored compression are carried into the definition.
    IndexDefs().Add(index.IndexName, fields, TIndexCompression(index.KeyCompression & 3),
                    desc_fields, options);
  }
  IndexDefs().SetUpdated(true);
}

std::string TVARSEKTable::ResolveIndexName() {
  // A named index passes through unchanged, the empty name meaning the primary. An empty field
  // list also means the primary.
  if (!field_names_index_) return index_text_;
  if (index_text_.empty()) return std::string();
  // Marked stale so the lookup by fields sees the table's current indexes rather than a cached
  // list.
  IndexDefs().SetUpdated(false);
  return IndexDefs().FindIndexForFields(index_text_).Name();
}

void TVARSEKTable::SwitchIndex(const std::string& text, bool field_names) {
  // On a closed table the choice is only stored; CreateHandle resolves it when the cursor opens.
  if (!Active()) {
    index_text_ = text;
    field_names_index_ = field_names;
    return;
  }
  CheckBrowseMode();
  if (text == index_text_ && field_names == field_names_index_) return;
  // The previous choice is kept so that, if the new index cannot be resolved or set, the
  // properties are restored and still describe the cursor's index.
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
  // The master range is built from the index's leading fields, so it is rebuilt for the new index
  // before the dataset resyncs.
  if (master_link_.Active()) ApplyMasterRange();
  Resync(0);
}

void TVARSEKTable::SetIndexName(const std::string& value) { SwitchIndex(value, false); }

void TVARSEKTable::SetIndexFieldNames(const std::string& value) { SwitchIndex(value, true); }

void TVARSEKTable::SetMasterSource(TDataSource* source) {
  // Following the masters from the new source must not lead back to this table.
  TDataSet* dataset = source != nullptr ? source->DataSet() : nullptr;
  // Walks up the master chain. For example, if this table is already the master of the new
  // source's dataset, the walk reaches this table and raises an error before the link changes. The
  // 1024-step cap bounds the walk when a loop elsewhere never reaches this table.
  for (int steps = 0; dataset != nullptr && steps < 1024; ++steps) {
    if (dataset == this) DatabaseError(dataset_msg::kCircularDataLinks);
    TDataSource* master = dataset->GetDataSource();
    dataset = master != nullptr ? master->DataSet() : nullptr;
  }
  master_link_.SetDataSource(source);
}

void TVARSEKTable::SetMasterFields(const std::string& value) { master_link_.SetFieldNames(value); }

void TVARSEKTable::SuspendFilters() {
  // Only the first suspension of an open table detaches the master and remembers it; nested calls
  // leave the saved source untouched.
  if (Active() && !FiltersSuspended()) {
    suspended_master_ = master_link_.DataSource();
    master_link_.SetDataSource(nullptr);
  }
  TVARSEKDBDataSet::SuspendFilters();
}

void TVARSEKTable::ResumeFilters() {
  TVARSEKDBDataSet::ResumeFilters();
  // The master comes back only once the base reports that suspension has fully ended.
  if (FiltersSuspended() || suspended_master_ == nullptr) return;
  TDataSource* master = suspended_master_;
  suspended_master_ = nullptr;
  master_link_.SetDataSource(master);  // the master's range again, should it have moved
}

void TVARSEKTable::ApplyMasterRange() {
  // Only a browsing table is ranged; edit, insert and set-key states leave the range as it stands.
  if (!Active() || State() != TDataSetState::dsBrowse) return;
  const std::vector<TField*> fields = master_link_.Fields();
  if (fields.empty()) return;
  std::vector<TVariant> values;
  for (TField* field : fields) values.push_back(field->AsVariant());
  SetKeyFields(TKeyIndex::kiRangeStart, values);
  // The whole start buffer, record plus key header, is copied into the end buffer, so both bounds
  // are equal. A master value of CustNo 7 thus gives the range 7..7.
  std::memcpy(KeyBuffer(TKeyIndex::kiRangeEnd), KeyBuffer(TKeyIndex::kiRangeStart),
              size_t(RecordSize()) + kKeyHeaderSize);
  // The cursor moves to the first record only when setting the range reports a change.
  if (SetCursorRange()) First();
}

void TVARSEKTable::DoOnNewRecord() {
  const std::vector<TField*> master_fields = master_link_.Fields();
  // Copies master values into the index's leading fields in order, up to the shorter list. With
  // two master fields and one index field, only the first is copied. This runs before the base, so
  // new-record handlers see and can override these values.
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
  // An exact search that misses returns without resyncing the dataset's buffers and without the
  // after-scroll event.
  if (!found && !nearest) return false;
  // A failed resync gives false even when the key was found.
  if (!ResyncAfterSearch()) return false;
  DoAfterScroll();
  return found;
}

bool TVARSEKTable::GotoKey() { return GotoKeyInternal(false); }

void TVARSEKTable::GotoNearest() { GotoKeyInternal(true); }

bool TVARSEKTable::FindKey(const std::vector<TVariant>& values) {
  CheckBrowseMode();
  // The lookup buffer is filled directly, with no SetKey/GotoKey pair needed from the caller.
  SetKeyFields(TKeyIndex::kiLookup, values);
  return GotoKey();
}

void TVARSEKTable::FindNearest(const std::vector<TVariant>& values) {
  CheckBrowseMode();
  SetKeyFields(TKeyIndex::kiLookup, values);
  GotoNearest();
}

int TVARSEKTable::KeyFieldCount() {
  // In dsSetKey the count belongs to the buffer being edited; otherwise it belongs to the lookup
  // buffer that GotoKey searches with.
  return State() == TDataSetState::dsSetKey ? TVARSEKDBDataSet::KeyFieldCount(CurrentKeyIndex())
                                            : TVARSEKDBDataSet::KeyFieldCount(TKeyIndex::kiLookup);
}

void TVARSEKTable::SetKeyFieldCount(int count) {
  if (State() != TDataSetState::dsSetKey) DatabaseError(dataset_msg::kNotEditing);
  TVARSEKDBDataSet::SetKeyFieldCount(CurrentKeyIndex(), count);
}

// The Set forms pass true and the Edit forms pass false. Each Set/Edit pair works on the same
// buffer: lookup, range start or range end.
void TVARSEKTable::SetKey() { SetKeyBuffer(TKeyIndex::kiLookup, true); }
void TVARSEKTable::EditKey() { SetKeyBuffer(TKeyIndex::kiLookup, false); }
void TVARSEKTable::SetRangeStart() { SetKeyBuffer(TKeyIndex::kiRangeStart, true); }
void TVARSEKTable::SetRangeEnd() { SetKeyBuffer(TKeyIndex::kiRangeEnd, true); }
void TVARSEKTable::EditRangeStart() { SetKeyBuffer(TKeyIndex::kiRangeStart, false); }
void TVARSEKTable::EditRangeEnd() { SetKeyBuffer(TKeyIndex::kiRangeEnd, false); }

void TVARSEKTable::ApplyRange() {
  CheckBrowseMode();
  // Uses whatever is in the two range buffers; the cursor moves to the first record only when the
  // range changed.
  if (SetCursorRange()) First();
}

void TVARSEKTable::CancelRange() {
  CheckBrowseMode();
  UpdateCursorPos();
  // The dataset resyncs only when a range was actually removed.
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
  // An open table surely exists. An empty name answers false without asking the engine.
  if (Active()) return true;
  if (table_name_.empty()) return false;
  TTableOperation operation(*this);
  return DataDirectory().TableExists(table_name_);
}

void TVARSEKTable::CreateTable(uint32_t index_page_size, uint32_t blob_block_size) {
  // All options other than the two sizes keep their defaults.
  TVARSEKTableOptions options;
  options.IndexPageSize = index_page_size;
  options.BlobBlockSize = blob_block_size;
  CreateTable(options);
}

TTableStructure TVARSEKTable::StructureOf(const TVARSEKTableOptions& options) {
  const TTableDefinition definition = TableDefinitionOf(
      FieldDefs(), IndexDefs(), options.IndexPageSize, options.BlobBlockSize, table_name_);
  TTableStructure structure;
  structure.Fields = definition.Fields;
  structure.PrimaryIndex = definition.PrimaryIndex;
  structure.SecondaryIndexes = definition.SecondaryIndexes;
  // A field keeps the number its definition carries (alter finds a field's old values by it);
  // definitions without one are numbered after the highest.
  int next = 0;
  for (int i = 0; i < FieldDefs().Count(); ++i) next = std::max(next, FieldDefs()[i].FieldNo());
  std::vector<int16_t> numbers;
  for (int i = 0; i < FieldDefs().Count(); ++i) {
    const int number = FieldDefs()[i].FieldNo();
    numbers.push_back(int16_t(number > 0 ? number : ++next));
  }
  for (size_t i = 0; i < structure.Fields.size(); ++i) structure.Fields[i].FieldNumber = numbers[i];
  auto renumber = [&](TIndexDescriptor& index) {
    for (int k = 0; k < index.IndexFieldCount; ++k) {
      int16_t& field = index.IndexFields[size_t(k)];
      // Each index entry is taken as a 1-based position into the numbers list and replaced by that
      // field's number, so position 2 with numbers {3,6,5} becomes 6. Zero, negative or
      // out-of-range entries stay as they are.
      if (field > 0 && size_t(field) <= numbers.size()) field = numbers[size_t(field) - 1];
    }
  };
  if (structure.PrimaryIndex) renumber(*structure.PrimaryIndex);
  for (TIndexDescriptor& index : structure.SecondaryIndexes) renumber(index);
  for (const std::string& name : options.TextIndexFields) {
    // Full-text fields are named. A name not in the definition raises an error; otherwise it maps
    // through the same numbering.
    const int position = FieldNumberOf(definition.Fields, name);
    if (position <= 0) DatabaseError(msg::kFieldNotFound, {name});
    structure.TextIndexFields.push_back(numbers[size_t(position) - 1]);
  }
  structure.TextIndexParams = options.TextIndexParams;
  structure.LocaleId = options.LocaleId;
  structure.Encrypted = options.Encrypted;
  structure.Password = options.Password;
  structure.IndexPageSize = options.IndexPageSize;
  structure.BlobBlockSize = options.BlobBlockSize;
  structure.Description = options.Description;
  structure.UserMajorVersion = options.UserMajorVersion;
  structure.UserMinorVersion = options.UserMinorVersion;
  structure.LastAutoInc = options.LastAutoInc;
  return structure;
}

void TVARSEKTable::CreateTable(const TVARSEKTableOptions& options, bool overwrite) {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableStructure structure = StructureOf(options);
  // A negative last auto-increment, such as the -1 from TableOptions, is created as 0.
  structure.LastAutoInc = std::max(options.LastAutoInc, 0);
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, false)};
  guard.cursor->CreateTable(structure, overwrite);
  // Both lists are marked stale so the next read reloads them from the new table.
  FieldDefs().SetUpdated(false);
  IndexDefs().SetUpdated(false);
}

TVARSEKTableOptions TVARSEKTable::TableOptions() {
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableOperation operation(*this);
  TTableStructure structure;
  // The open cursor is used when there is one; otherwise a temporary unopened cursor reads the
  // structure.
  if (cursor_ != nullptr) {
    cursor_->GetTableStructure(structure);
  } else {
    TCursorGuard guard{MakeCursor(false, false)};
    guard.cursor->GetTableStructure(structure);
  }
  TVARSEKTableOptions options;
  options.LocaleId = structure.LocaleId;
  options.Encrypted = structure.Encrypted;
  options.Password = structure.Password;
  options.IndexPageSize = structure.IndexPageSize;
  options.BlobBlockSize = structure.BlobBlockSize;
  options.Description = structure.Description;
  options.UserMajorVersion = structure.UserMajorVersion;
  options.UserMinorVersion = structure.UserMinorVersion;
  for (int16_t number : structure.TextIndexFields)
    options.TextIndexFields.push_back(IndexFieldName(structure.Fields, number));
  options.TextIndexParams = structure.TextIndexParams;
  // -1 marks the value as not read from the table; CreateTable turns it into 0.
  options.LastAutoInc = -1;
  return options;
}

void TVARSEKTable::WireEvents(TDataCursor& cursor, TEventSet events) {
  const TProgressEvent* plain = nullptr;
  const TSteppedProgressEvent* stepped = nullptr;
  const TLogEvent* log = nullptr;
  // Each set chooses either a plain percent handler or a stepped handler with a log handler.
  switch (events) {
    case TEventSet::Alter:
      plain = &OnAlterProgress;
      break;
    case TEventSet::Verify:
      stepped = &OnVerifyProgress;
      log = &OnVerifyLog;
      break;
    case TEventSet::Repair:
      stepped = &OnRepairProgress;
      log = &OnRepairLog;
      break;
    case TEventSet::Optimize:
      plain = &OnOptimizeProgress;
      break;
    case TEventSet::Upgrade:
      stepped = &OnUpgradeProgress;
      log = &OnUpgradeLog;
      break;
    case TEventSet::Index:
      plain = &OnIndexProgress;
      break;
    case TEventSet::Copy:
      plain = &OnCopyProgress;
      break;
  }
  // All three are cleared first, so handlers from an earlier operation on the same cursor do not
  // linger. Each is set again only when the component has a handler for it.
  cursor.OnProgress = nullptr;
  cursor.OnLog = nullptr;
  cursor.OnDataLost = nullptr;
  if (plain != nullptr && *plain)
    cursor.OnProgress = [this, plain](std::string_view, int percent) { (*plain)(*this, percent); };
  if (stepped != nullptr && *stepped)
    cursor.OnProgress = [this, stepped](std::string_view step, int percent) {
      (*stepped)(*this, std::string(step), percent);
    };
  if (log != nullptr && *log)
    cursor.OnLog = [this, log](const std::string& line) { (*log)(*this, line); };
  // Data-loss prompts are wired for every operation whenever a handler is set.
  if (OnDataLost)
    cursor.OnDataLost = [this](TDataCursor::TDataLossCause cause, const std::string& text,
                               bool& go_on, bool& stop_asking) {
      OnDataLost(*this, TDataLossCause(cause), text, go_on, stop_asking);
    };
}

bool TVARSEKTable::AlterTable(const TVARSEKTableOptions& options, bool no_backup) {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  // The structure is built from the current field and index definitions, so altering means editing
  // those definitions first.
  const TTableStructure structure = StructureOf(options);
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, false)};
  WireEvents(*guard.cursor, TEventSet::Alter);
  const bool done = guard.cursor->AlterTable(structure, no_backup);
  FieldDefs().SetUpdated(false);
  IndexDefs().SetUpdated(false);
  return done;
}

// Keeps the table's stored options and applies only the changed field and index definitions.
bool TVARSEKTable::AlterTable(bool no_backup) { return AlterTable(TableOptions(), no_backup); }

void TVARSEKTable::DeleteTable() {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, false)};
  guard.cursor->DeleteTable();
}

void TVARSEKTable::RenameTable(const std::string& new_name) {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  std::string name = new_name;
  // Slashes are converted, but the name is not split into a directory as in SetTableName.
  std::replace(name.begin(), name.end(), '/', '\\');
  {
    TTableOperation operation(*this);
    TCursorGuard guard{MakeCursor(false, false)};
    // The guard frees the cursor at the end of this block, before the property changes below.
    guard.cursor->RenameTable(name);
  }
  // The component follows its table.
  table_name_ = name;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TVARSEKTable::CopyTable(const std::string& new_name, const std::string& directory) {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, false)};
  WireEvents(*guard.cursor, TEventSet::Copy);
  guard.cursor->CopyTable(new_name, directory);
}

bool TVARSEKTable::VerifyTable() {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, false)};
  WireEvents(*guard.cursor, TEventSet::Verify);
  // Verification runs the repair routine with its first argument true; RepairTable passes false.
  return guard.cursor->RepairTable(true);
}

bool TVARSEKTable::RepairTable(bool force_index_rebuild) {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, false)};
  WireEvents(*guard.cursor, TEventSet::Repair);
  return guard.cursor->RepairTable(false, force_index_rebuild);
}

void TVARSEKTable::OptimizeTable(const std::string& index_name, bool no_backup) {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, false)};
  WireEvents(*guard.cursor, TEventSet::Optimize);
  guard.cursor->OptimizeTable(index_name, no_backup);
}

void TVARSEKTable::UpgradeTable() {
  CheckInactive();
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, false)};
  WireEvents(*guard.cursor, TEventSet::Upgrade);
  guard.cursor->UpgradeTable();
}

// ---- index changes ----

void TVARSEKTable::RunIndexChange(const std::function<void(TDataCursor&)>& change) {
  TTableOperation operation(*this);
  if (!Active()) {
    // A closed table is opened exclusively just for the change, and the index list is marked stale
    // afterwards.
    TCursorGuard guard{MakeCursor(true, true)};
    WireEvents(*guard.cursor, TEventSet::Index);
    change(*guard.cursor);
    IndexDefs().SetUpdated(false);
    return;
  }
  // The open cursor (held exclusively, as the engine asks) changes its indexes and goes back
  // to the primary index at the beginning; the dataset follows it.
  CheckBrowseMode();
  WireEvents(*cursor_, TEventSet::Index);
  // Any error from the change is held in steps and raised only after the cursor and dataset below
  // are brought back in line.
  TCleanupSteps steps;
  steps.Run([&] { change(*cursor_); });
  // The progress and data-loss handlers are taken off the long-lived cursor, so later work on it
  // does not call them.
  cursor_->OnProgress = nullptr;
  cursor_->OnDataLost = nullptr;
  IndexDefs().SetUpdated(false);
  if (!index_text_.empty()) {
    // The selected index stays selected while it still exists.
    try {
      cursor_->SetIndexName(ResolveIndexName());
    } catch (const EDatabaseError&) {
      // When the selected index no longer exists, the table falls back to the primary index
      // instead of failing.
      index_text_.clear();
      field_names_index_ = false;
    }
  }
  SwitchToIndex();  // the cursor planned its filters again for the indexes that now exist
  First();
  steps.RaiseFirst();
}

void TVARSEKTable::AddIndex(const std::string& name, const std::string& fields,
                            TIndexOptions options, const std::string& desc_fields,
                            TIndexCompression compression, bool drop_duplicates) {
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  RunIndexChange([&](TDataCursor& cursor) {
    const std::span<const TFieldDescriptor> table_fields = cursor.Table()->Fields();
    // Maps a trimmed name to its engine number. RecordID and RecordHash get their system numbers.
    // Other system fields never match by name, and an unknown name raises an error.
    auto number_of = [&](const std::string& field_name) -> int16_t {
      const std::string_view wanted = TrimWhitespace(field_name);
      if (SameName(wanted, "RecordID")) return kRecordIDFieldNumber;
      if (SameName(wanted, "RecordHash")) return kRecordHashFieldNumber;
      for (const TFieldDescriptor& field : table_fields)
        if (!field.IsSystemField() && SameName(TrimWhitespace(field.FieldName), wanted))
          return field.FieldNumber;
      DatabaseError(msg::kFieldNotFound, {field_name});
    };
    TIndexDescriptor index;
    index.IndexName = name;
    // A primary index is always created unique.
    index.Unique = (options & (ixUnique | ixPrimary)) != 0;
    index.NoCase = (options & ixCaseInsensitive) != 0;
    index.Descending = (options & ixDescending) != 0;
    index.KeyCompression = uint8_t(compression);
    const std::vector<std::string> names = SplitNames(fields);
    const std::vector<std::string> descending = SplitNames(desc_fields);
    CheckIndexFieldCount(names, name, table_name_);
    index.IndexFieldCount = uint8_t(names.size());
    for (size_t k = 0; k < names.size(); ++k) {
      index.IndexFields[k] = number_of(names[k]);
      // For example, fields "Name; Date" with descending "Date" marks only the second entry
      // descending; names are compared trimmed.
      for (const std::string& d : descending)
        if (SameName(TrimWhitespace(d), TrimWhitespace(names[k]))) index.DescFields[k] = 1;
    }
    if (options & ixPrimary)
      cursor.AddPrimaryIndex(index, drop_duplicates);
    else
      cursor.AddSecondaryIndex(index, drop_duplicates);
  });
}

void TVARSEKTable::DeleteIndex(const std::string& name) {
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  RunIndexChange([&](TDataCursor& cursor) { cursor.DeleteIndex(name); });
}

void TVARSEKTable::DeleteAllIndexes() {
  if (table_name_.empty()) DatabaseError(dataset_msg::kMissingTableName);
  RunIndexChange([&](TDataCursor& cursor) { cursor.DeleteAllIndexes(); });
}

// ---- import, export and streams ----

TVARSEKDataSet::TPercentHook TVARSEKTable::PercentHookOf(const TProgressEvent& event) {
  if (!event) return {};
  // The event is captured by reference; it is a member of this table, so it lives as long as the
  // hook. With no handler, the hook is empty.
  return [this, &event](uint8_t percent) { event(*this, percent); };
}

void TVARSEKTable::RunTransfer(const std::function<void(TDataCursor&)>& transfer) {
  // An open table transfers through its own cursor without a table-operation scope. A closed one
  // gets a temporary non-exclusive cursor.
  if (Active()) {
    transfer(*cursor_);
    return;
  }
  TTableOperation operation(*this);
  TCursorGuard guard{MakeCursor(false, true)};
  transfer(*guard.cursor);
}

void TVARSEKTable::ExportTable(const std::string& file_name, const TVARSEKTextTransfer& format) {
  RunTransfer([&](TDataCursor& cursor) {
    ExportThrough(cursor, file_name, format, PercentHookOf(OnExportProgress));
  });
}

uint32_t TVARSEKTable::ImportTable(const std::string& file_name,
                                   const TVARSEKTextTransfer& format) {
  uint32_t count = 0;
  // The count is captured by reference from the transfer, because the lambda itself returns
  // nothing.
  RunTransfer([&](TDataCursor& cursor) {
    count = ImportThrough(cursor, file_name, format, PercentHookOf(OnImportProgress));
  });
  return count;
}

void TVARSEKTable::SaveToStream(TStream& stream) {
  RunTransfer([&](TDataCursor& cursor) {
    SaveThrough(cursor, stream, PercentHookOf(OnSaveToStreamProgress));
  });
}

void TVARSEKTable::LoadFromStream(TStream& stream) {
  RunTransfer([&](TDataCursor& cursor) {
    LoadThrough(cursor, stream, PercentHookOf(OnLoadFromStreamProgress));
  });
}

void TVARSEKTable::EmptyTable() {
  TTableOperation operation(*this);
  if (Active()) {
    CheckBrowseMode();
    cursor_->EmptyTable();  // also rebuilds the cursor's filter bitmaps
    // The dataset's record buffers still hold the removed rows, so they are cleared and linked
    // controls are told to refresh.
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange, 0);
    return;
  }
  // A closed table is emptied through a cursor of its own that holds it exclusively: a table
  // that others have open fails with 11013 and stays as it was.
  TCursorGuard guard{MakeCursor(true, true)};
  guard.cursor->EmptyTable();
}

}  // namespace varsek
