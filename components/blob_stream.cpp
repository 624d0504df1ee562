/*
 * Adapts the framework stream to one BLOB field of a record buffer by calling the cursor's BLOB
 * operations with that field number. Open decides once whether writing is allowed and whether the
 * BLOB is opened, and the destructor frees that open and reports a change to the dataset. Read,
 * Write, Seek and SetSize share one position, which Seek keeps at zero or above. Two free helpers
 * read a whole BLOB and close every open of one.
 */
#include "components/blob_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "components/dataset_component.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"
#include "framework/controls.h"
#include "framework/field.h"

namespace varsek {

namespace {

bool InEditState(const TDataSet& dataset) {
  return dataset.State() == TDataSetState::dsEdit || dataset.State() == TDataSetState::dsInsert;
}

// Fits a 64-bit count to the cursor's 32-bit sizes: zero or negative gives 0, and anything above
// the 32-bit maximum is capped there, e.g. 5000000000 becomes 4294967295.
uint32_t ClampCount(int64_t count) {
  if (count <= 0) return 0;
  return uint32_t(std::min<int64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

TVARSEKBlobStream::TVARSEKBlobStream(TVARSEKDataSet& dataset, TField& field, TBlobStreamMode mode)
    : dataset_(dataset),
      cursor_(dataset.Cursor()),
      record_(dataset.StateRecordBuffer()),
      field_(field),
      field_number_(field.FieldNo()) {
  Open(mode, true);
}

TVARSEKBlobStream::TVARSEKBlobStream(TDataSet& dataset, TDataCursor& cursor, uint8_t* record,
                                     TField& field, TBlobStreamMode mode)
    : dataset_(dataset),
      cursor_(&cursor),
      record_(record),
      field_(field),
      field_number_(field.FieldNo()) {
  Open(mode, false);
}

bool TVARSEKBlobStream::FieldModified() const {
  const TBlobField* blob = field_.AsBlobField();
  return blob != nullptr && blob->Modified();
}

void TVARSEKBlobStream::Open(TBlobStreamMode mode, bool strict_states) {
  const TDataSetState state = dataset_.State();
  filtering_ = state == TDataSetState::dsFilter || state == TDataSetState::dsOldValue;
  if (mode != TBlobStreamMode::bmRead) {
    if (field_.ReadOnly())
      DatabaseError(dataset_msg::kFieldCannotBeModified, {field_.DisplayName()});
    if (!InEditState(dataset_)) {
      if (strict_states) DatabaseError(dataset_msg::kNotEditing);
      mode = TBlobStreamMode::bmRead;
    }
  }
  writable_ = mode != TBlobStreamMode::bmRead;
  // Without a cursor, a record buffer or a positive field number nothing is opened, and every
  // later read, write or resize returns without effect.
  if (cursor_ == nullptr || record_ == nullptr || field_number_ <= 0) return;
  // A field already marked modified has its BLOB left open in the record buffer by an earlier
  // stream, so it is not opened a second time.
  if (!FieldModified() || filtering_) {
    cursor_->OpenBlob(field_number_, record_,
                      writable_ ? TBlobOpenMode::ReadWrite : TBlobOpenMode::Read);
    opened_ = true;
  }
  // bmWrite, unlike read-write, empties the value at once and counts as a modification even if
  // nothing is written afterwards.
  if (mode == TBlobStreamMode::bmWrite) {
    cursor_->TruncateBlob(field_number_, record_, 0);
    modified_ = true;
  }
}

TVARSEKBlobStream::~TVARSEKBlobStream() {
  try {
    if (modified_)
      if (TBlobField* blob = field_.AsBlobField()) blob->SetModified(true);
    // Tested after the field was marked modified above, so a stream that changed the BLOB leaves
    // it open for the record's post or cancel unless filtering.
    if (opened_ && (!FieldModified() || filtering_)) cursor_->FreeBlob(field_number_, record_);
  } catch (...) {
    // A destructor must not throw; a BLOB left open is freed when its cursor closes.
  }
  if (modified_) {
    // A failing notification (a field change handler that throws) goes to the framework's
    // exception handling: the stream itself is done and cannot raise from here.
    try {
      dataset_.DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(&field_));
    } catch (const std::exception& error) {
      try {
        Application().HandleException(error);
      } catch (...) {
        // The exception handler failed too: nothing is left to tell.
      }
    } catch (...) {
      // Not a standard exception: there is nothing the exception handling could show.
    }
  }
}

int64_t TVARSEKBlobStream::Read(void* buffer, int64_t count) {
  if (cursor_ == nullptr || record_ == nullptr || count <= 0 || position_ < 0) return 0;
  // The cursor takes a 32-bit offset, so a position past that range reads nothing.
  if (position_ > int64_t(std::numeric_limits<uint32_t>::max())) return 0;
  const uint32_t n = cursor_->GetBlob(field_number_, record_, uint32_t(position_),
                                      ClampCount(count), static_cast<uint8_t*>(buffer));
  position_ += n;
  return n;
}

int64_t TVARSEKBlobStream::Write(const void* buffer, int64_t count) {
  if (cursor_ == nullptr || record_ == nullptr || !writable_ || count <= 0 || position_ < 0)
    return 0;
  const uint32_t n = ClampCount(count);
  cursor_->PutBlob(field_number_, record_, uint32_t(position_), n,
                   static_cast<const uint8_t*>(buffer));
  position_ += n;
  modified_ = true;
  return n;
}

int64_t TVARSEKBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      position_ += offset;
      break;
    case TSeekOrigin::soEnd: {
      const int64_t size = (cursor_ && record_) ? cursor_->GetBlobSize(field_number_, record_) : 0;
      position_ = size + offset;
      break;
    }
  }
  // A seek before the start lands on 0, e.g. soCurrent with -10 at position 4 gives 0 rather than
  // -6.
  if (position_ < 0) position_ = 0;
  return position_;
}

void TVARSEKBlobStream::SetSize(int64_t size) {
  if (cursor_ == nullptr || record_ == nullptr || !writable_ || size < 0) return;
  const int64_t current = cursor_->GetBlobSize(field_number_, record_);
  // Growing calls PutBlob with no data at the new size as offset; shrinking truncates; an equal
  // size changes nothing but still marks the stream modified.
  if (size > current)
    cursor_->PutBlob(field_number_, record_, ClampCount(size), 0, nullptr);
  else if (size < current)
    cursor_->TruncateBlob(field_number_, record_, ClampCount(size));
  modified_ = true;
}

std::string ReadWholeBlob(TDataCursor& cursor, int field_number, uint8_t* record) {
  // OpenBlob's return is taken as the size to allocate; the read may deliver fewer bytes, and the
  // string is cut to that count.
  const uint32_t size = cursor.OpenBlob(field_number, record, TBlobOpenMode::Read);
  std::string data(size, '\0');
  try {
    const uint32_t n =
        cursor.GetBlob(field_number, record, 0, size, reinterpret_cast<uint8_t*>(data.data()));
    data.resize(n);
  } catch (...) {
    cursor.FreeBlob(field_number, record);
    throw;
  }
  cursor.FreeBlob(field_number, record);
  return data;
}

void ReleaseOpenBlob(TDataCursor& cursor, int field_number, uint8_t* record) {
  if (cursor.Table() == nullptr) return;
  const TFieldDescriptor* field = FieldByNumber(cursor.Fields(), field_number);
  if (field == nullptr || !field->IsBlob()) return;
  // Each FreeBlob closes one open; a reference that names no open buffer (freed by a cancel)
  // is left as it is.
  for (int i = 0; i < 65536 && BlobRefOf(record, *field).FirstBlock < 0; ++i) {
    try {
      cursor.GetBlobSize(field_number, record);
    } catch (const EVARSEKEngineError&) {
      return;
    }
    cursor.FreeBlob(field_number, record);
  }
}

}  // namespace varsek
