/*
 * Shows one engine record buffer as a dataset with a single row, so framework fields can read and
 * edit a record that the engine hands over, for example in a trigger. Bind points the dataset at a
 * cursor, the current record and the old record. If the cursor or its table changed, Bind reopens
 * the dataset so the field definitions follow. GetRecord copies the engine record into the
 * framework buffer. SetFieldData edits that copy, and InternalPost writes the edited non-BLOB
 * fields back into the engine's buffer. TVARSEKRecord wraps the dataset as a component, and the
 * installed binder lets the engine component create, bind and release these wrappers.
 */
#include "components/record_wrapper.h"

#include <cstring>

#include "components/blob_stream.h"
#include "components/engine_component.h"
#include "components/field_data.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/record_image.h"
#include "framework/field.h"

namespace varsek {

// ---------------------------------------------------------------------------------------------
// TVARSEKRecordDataSet: the framework buffer holds a copy of the image and, behind it, the
// bookmark flag.

TVARSEKRecordDataSet::~TVARSEKRecordDataSet() {
  BeginDestruction();
  try {
    Close();
  } catch (...) {
    // A destructor must not throw.
  }
}

void TVARSEKRecordDataSet::BeginDestruction() {
  // A second call finds the flag already set and does nothing.
  if (!Destroying()) Destroying_();
}

void TVARSEKRecordDataSet::Bind(TDataCursor& cursor, uint8_t* record, const uint8_t* old_record,
                                uint32_t record_number) {
  // Compared by serials: the cursor it showed before may be gone, and a new one may have its
  // address.
  const uint64_t table_serial = cursor.Table() ? cursor.Table()->Serial() : 0;
  // Only the same cursor and table allow the open dataset to be reused with its field definitions.
  const bool same_table =
      Active() && cursor_serial_ == cursor.Serial() && table_serial_ == table_serial;
  if (Active() && !same_table) Close();
  cursor_ = &cursor;
  cursor_serial_ = cursor.Serial();
  table_serial_ = table_serial;
  record_ = record;
  old_record_ = old_record;
  record_number_ = record_number;
  if (Active()) {
    // Edits still pending on the previous record are dropped before First reads the new one.
    if (State() != TDataSetState::dsBrowse) Cancel();
    First();
  } else {
    Open();
  }
}

TRecordBuffer TVARSEKRecordDataSet::AllocRecordBuffer() {
  // The extra byte behind the image and the calculated fields holds the bookmark flag, and the
  // buffer starts zeroed.
  return new uint8_t[size_t(record_size_) + CalcFieldsSize() + 1]();
}

void TVARSEKRecordDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

TBookmarkFlag TVARSEKRecordDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return TBookmarkFlag(buffer[record_size_ + CalcFieldsSize()]);
}

void TVARSEKRecordDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[record_size_ + CalcFieldsSize()] = uint8_t(flag);
}

TGetResult TVARSEKRecordDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
  if (record_ == nullptr) return TGetResult::grError;
  // position_ is 0 before the single record, 1 on it and 2 after it. Next reads the record only
  // from 0, and Prior only from 2, so stepping past either end reports EOF or BOF.
  switch (mode) {
    case TGetMode::gmNext:
      if (position_ != 0) {
        position_ = 2;
        return TGetResult::grEOF;
      }
      break;
    case TGetMode::gmPrior:
      if (position_ != 2) {
        position_ = 0;
        return TGetResult::grBOF;
      }
      break;
    case TGetMode::gmCurrent:
      if (position_ != 1) return TGetResult::grError;
      break;
  }
  position_ = 1;
  std::memcpy(buffer, record_, record_size_);
  SetBookmarkFlag(buffer, TBookmarkFlag::bfCurrent);
  GetCalcFields(buffer);
  return TGetResult::grOK;
}

void TVARSEKRecordDataSet::InternalInitFieldDefs() {
  if (cursor_ && cursor_->Table()) InitFieldDefsFrom(cursor_->Fields());
}

void TVARSEKRecordDataSet::InternalOpen() {
  record_size_ = cursor_->RecordSize();
  FieldDefs().SetUpdated(false);
  InternalInitFieldDefs();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  uint16_t largest = 8;
  for (const TFieldDescriptor& field : cursor_->Fields())
    largest = std::max(largest, field.PhysicalSize);
  // The scratch buffer is sized for the widest field, but never less than 8 bytes.
  field_scratch_.assign(FieldDataScratchSize(largest), 0);
  SetBookmarkSize(1);
  // Starting before the record lets the first gmNext fetch it.
  position_ = 0;
}

void TVARSEKRecordDataSet::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
}

void TVARSEKRecordDataSet::InternalInitRecord(TRecordBuffer buffer) {
  std::memset(buffer, 0, record_size_);
}

void TVARSEKRecordDataSet::InternalPost() {
  if (record_ == nullptr) return;
  // Field by field: the BLOB references in the engine's buffer (open BLOBs a stream changed)
  // stay as they are.
  const uint8_t* edited = ActiveBuffer();
  for (const TFieldDescriptor& field : cursor_->Fields()) {
    // Computed and system fields are skipped along with BLOBs, so only edited data fields reach
    // the engine's record.
    if (field.IsSystemField() || field.IsBlob() || field.Computed) continue;
    std::memcpy(record_ + field.FieldOffset, edited + field.FieldOffset,
                size_t(field.PhysicalSize) + 1);
  }
}

uint8_t* TVARSEKRecordDataSet::StateImage() {
  switch (State()) {
    case TDataSetState::dsOldValue:
      // Old values are read straight from the engine's old record, not from a framework buffer.
      return const_cast<uint8_t*>(old_record_);
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsInternalCalc:
      return CalcBuffer();
    case TDataSetState::dsInactive:
      return nullptr;
    default:
      return ActiveBuffer();
  }
}

bool TVARSEKRecordDataSet::GetFieldData(TField* field, void* buffer) {
  // Fields with a field number of 0 or less have no place in the record image, and reading them
  // reports no data.
  if (cursor_ == nullptr || field->FieldNo() <= 0) return false;
  const uint8_t* image = StateImage();
  if (image == nullptr) return false;
  return ReadFieldData(*cursor_, *field, image, buffer, field_scratch_.data());
}

void TVARSEKRecordDataSet::SetFieldData(TField* field, const void* buffer) {
  if (State() != TDataSetState::dsEdit && State() != TDataSetState::dsInsert)
    DatabaseError(dataset_msg::kNotEditing);
  if (field->FieldNo() <= 0) return;
  // Validation runs before the write, so a rejected value leaves the buffer unchanged.
  field->Validate(buffer);
  WriteFieldData(*cursor_, *field, ActiveBuffer(), buffer, field_scratch_.data());
  DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(field));
}

std::unique_ptr<TStream> TVARSEKRecordDataSet::CreateBlobStream(TField* field,
                                                                TBlobStreamMode mode) {
  // BLOBs are opened on the engine's buffer itself, so that a before trigger's changes are
  // posted with the record.
  return std::make_unique<TVARSEKBlobStream>(*this, *cursor_, record_, *field, mode);
}

// ---------------------------------------------------------------------------------------------
// TVARSEKRecord

TVARSEKRecord::TVARSEKRecord(TComponent* owner)
    : TComponent(owner), dataset_(std::make_unique<TVARSEKRecordDataSet>()) {}

TVARSEKRecord::~TVARSEKRecord() = default;

void TVARSEKRecord::Bind(TDataCursor& cursor, uint8_t* record, const uint8_t* old_record,
                         uint32_t record_number, bool load_blobs) {
  // With load_blobs, each BLOB field that already has data, that is with a first block above zero,
  // is opened for reading before the dataset is bound.
  if (load_blobs && cursor.Table() != nullptr) {
    for (const TFieldDescriptor& field : cursor.Fields())
      if (field.IsBlob() && BlobRefOf(record, field).FirstBlock > 0)
        cursor.OpenBlob(field.FieldNumber, record, TBlobOpenMode::Read, true);
  }
  dataset_->Bind(cursor, record, old_record, record_number);
}

void TVARSEKRecord::Edit() { dataset_->Edit(); }

// Posts pending edits if any field changed, or cancels them if none did. In browse state it does
// nothing.
void TVARSEKRecord::Release() {
  if (dataset_->State() == TDataSetState::dsEdit || dataset_->State() == TDataSetState::dsInsert) {
    if (dataset_->Modified())
      dataset_->Post();
    else
      dataset_->Cancel();
  }
}

bool TVARSEKRecord::Bound() const {
  return dataset_->State() == TDataSetState::dsEdit || dataset_->State() == TDataSetState::dsInsert;
}

// ---------------------------------------------------------------------------------------------
// The binder the engine component calls

namespace {

class TRecordBinder final : public TRecordWrapperBinder {
 public:
  TVARSEKRecord* CreateRecord(TDataCursor&) override { return new TVARSEKRecord(nullptr); }
  void FreeRecord(TVARSEKRecord* record) override { delete record; }
  void BindRecord(TVARSEKRecord& wrapper, TDataCursor& cursor, uint8_t* record,
                  const uint8_t* old_record, uint32_t record_number, bool edit,
                  bool load_blobs) override {
    wrapper.Bind(cursor, record, old_record, record_number, load_blobs);
    if (edit) wrapper.Edit();
  }
  bool RecordBound(TVARSEKRecord& wrapper) override { return wrapper.Bound(); }
  void ReleaseRecord(TVARSEKRecord& wrapper) override { wrapper.Release(); }
};

}  // namespace

void InstallRecordWrapperBinder() {
  // Never destroyed: the engine component may still free wrappers through it at program end.
  static TRecordBinder* const binder = new TRecordBinder;
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  // An installed binder is kept, so repeated calls do not replace it.
  if (engine.RecordWrapperBinder() == nullptr) engine.SetRecordWrapperBinder(binder);
}

}  // namespace varsek
