// The cursor's BLOB buffers: opening BLOB fields of record buffers, reading and writing their
// values in memory, and posting them with the record.
//
// Posting writes every modified value as a new chain under a new stamp and puts that chain into
// the record. The chain a modified record held before is released only once the record naming
// the new chain is written, so that neither a failed post nor a crash between the two writes
// leaves a record whose chain is gone; at worst some blocks stay unused until a repair. A reader
// that holds the old record image finds the old first block restamped (or reused by another
// chain) and reads the reference as now stored.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_remote.h"
#include "engine/cursor/data_cursor_run.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"

namespace varsek {

namespace {

// Handles: -(generation * 128 + slot + 1). The generation changes whenever a slot is freed, so
// a handle left in a record buffer never names a later buffer of the same slot.
constexpr uint32_t kGenerationLimit = uint32_t(INT32_MAX) / TDataCursor::kMaxOpenBlobs - 1;

void SetNullFlag(uint8_t* record, const TFieldDescriptor& field, bool present) {
  record[field.FieldOffset] = present ? 1 : 0;
}

}  // namespace

// --- the owner side of the buffers ---------------------------------------------------------------

int32_t TDataCursor::NextBlobStamp() { return table_->DataFile().NextBlobStamp(); }

bool TDataCursor::ReadStoredReference(uint32_t record_number, const TFieldDescriptor& field,
                                      TBlobReference& reference) {
  TDataFile& file = table_->DataFile();
  if (record_number == 0 || record_number > file.UnitCount()) return false;
  TRecord* record = nullptr;
  // A miss that found the table changed emptied the caches and holds the read lock now: the
  // operation starts again on a stable table.
  if (!file.GetRecord(this, record_number, TReadDirection::None, false, record)) throw TRestart{};
  // A slot reused by another record since the image was read counts as deleted.
  const bool deleted =
      record->Deleted() || (blob_record_id_ != 0 && RecordIDOf(record->Data()) != blob_record_id_);
  const TBlobRef stored = BlobRefOf(record->Data(), field);
  file.ReleaseBuffer(record);
  if (deleted) return false;
  reference = {stored.FirstBlock, stored.Stamp};
  return true;
}

const TFieldDescriptor& TDataCursor::BlobFieldOf(int field_number) const {
  RequireOpen();
  // A projected cursor's callers number the fields its own way.
  const int table_field = TableFieldNumber(field_number);
  const TFieldDescriptor* field =
      table_field >= 1 ? table_->DataFile().FieldDescriptor(table_field) : nullptr;
  if (!field || !field->IsBlob() || !table_->BlobFileOpen()) {
    const std::string name = field ? field->FieldName : std::to_string(field_number);
    Raise(VARSEK_NOTABLOB, {}, name);
  }
  return *field;
}

int32_t TDataCursor::BlobHandle(size_t slot, uint32_t generation) {
  return -int32_t(generation * uint32_t(kMaxOpenBlobs) + uint32_t(slot) + 1);
}

TBlobBuffer* TDataCursor::BlobOfHandleValue(uint32_t value, size_t* slot) const {
  const size_t index = value % kMaxOpenBlobs;
  TBlobBuffer* buffer = blobs_[index].get();
  if (!buffer || value / kMaxOpenBlobs != blob_generations_[index]) return nullptr;
  if (slot) *slot = index;
  return buffer;
}

TBlobBuffer* TDataCursor::FindBlob(const TFieldDescriptor& field, const uint8_t* record,
                                   size_t* slot) const {
  const int32_t handle = BlobRefOf(record, field).FirstBlock;
  if (handle >= 0) return nullptr;
  size_t index = 0;
  TBlobBuffer* buffer = BlobOfHandleValue(uint32_t(-(int64_t(handle) + 1)), &index);
  if (!buffer || buffer->Field().FieldNumber != field.FieldNumber) return nullptr;
  if (slot) *slot = index;
  return buffer;
}

int TDataCursor::OpenBlobField(uint32_t remote_handle) const {
  // Handles are 1 .. INT32_MAX; anything else is no reference a record could hold.
  if (remote_handle == 0 || remote_handle > uint32_t(INT32_MAX)) return 0;
  const TBlobBuffer* buffer = BlobOfHandleValue(remote_handle - 1, nullptr);
  return buffer ? ViewFieldNumber(buffer->Field().FieldNumber) : 0;
}

TBlobBuffer& TDataCursor::RequireBlob(const TFieldDescriptor& field, const uint8_t* record) const {
  TBlobBuffer* buffer = FindBlob(field, record);
  if (!buffer) Raise(VARSEK_INVALIDBLOBHANDLE, {}, field.FieldName);
  return *buffer;
}

void TDataCursor::FreeBlobSlot(size_t slot) {
  if (!blobs_[slot]) return;
  blobs_[slot].reset();
  --open_blob_count_;
  blob_generations_[slot] = (blob_generations_[slot] + 1) % kGenerationLimit;
}

// --- the operations ------------------------------------------------------------------------------

uint32_t TDataCursor::OpenBlob(int field_number, uint8_t* record, TBlobOpenMode mode,
                               bool auto_free) {
  if (IsRemote()) return RemoteOpenBlob(field_number, record, mode, auto_free);
  const TFieldDescriptor& field = BlobFieldOf(field_number);
  if (mode != TBlobOpenMode::Read && mode != TBlobOpenMode::ReadWrite &&
      mode != TBlobOpenMode::OldContents)
    Raise(VARSEK_INVALIDBLOBHANDLE, {}, field.FieldName);
  const bool writing = mode == TBlobOpenMode::ReadWrite;
  if (writing && read_only_) Raise(VARSEK_OSEACCES);
  const TBlobRef ref = BlobRefOf(record, field);
  if (ref.FirstBlock < 0) {
    TBlobBuffer* buffer = FindBlob(field, record);
    if (!buffer) Raise(VARSEK_INVALIDBLOBOFFSET, {}, field.FieldName);
    if (buffer->OpenCount < UINT16_MAX) ++buffer->OpenCount;
    if (writing) {
      buffer->AllowWriting();
      if (!auto_free) buffer->AutoFree = false;
    }
    SetNullFlag(record, field, buffer->Size() > 0);
    return buffer->Size();
  }
  if (open_blob_count_ >= kMaxOpenBlobs) Raise(VARSEK_OPENBLOBLIMIT);
  const int32_t link = RecordLinkOf(record);
  const uint32_t number = RecordStatusOf(record) == kRecordActive && link > 0 ? uint32_t(link) : 0;
  std::unique_ptr<TBlobBuffer> buffer = Run([&] {
    auto opened = std::make_unique<TBlobBuffer>(table_->BlobFile(), *this, field, number,
                                                TBlobReference{ref.FirstBlock, ref.Stamp}, mode);
    blob_record_id_ = number != 0 ? RecordIDOf(record) : 0;
    try {
      opened->Read();
    } catch (...) {
      blob_record_id_ = 0;
      throw;
    }
    blob_record_id_ = 0;
    return opened;
  });
  buffer->AutoFree = auto_free;
  const size_t slot =
      size_t(std::find_if(blobs_.begin(), blobs_.end(), [](const auto& b) { return !b; }) -
             blobs_.begin());
  const uint32_t size = buffer->Size();
  blobs_[slot] = std::move(buffer);
  ++open_blob_count_;
  // The stamp bytes stay: the buffer keeps the reference it read.
  PutBlobRef(record, field, TBlobRef{BlobHandle(slot, blob_generations_[slot]), ref.Stamp});
  SetNullFlag(record, field, size > 0);
  return size;
}

uint32_t TDataCursor::GetBlob(int field_number, const uint8_t* record, uint32_t offset,
                              uint32_t count, uint8_t* destination) {
  if (IsRemote()) return RemoteGetBlob(field_number, record, offset, count, destination);
  const TFieldDescriptor& field = BlobFieldOf(field_number);
  TBlobBuffer& buffer = RequireBlob(field, record);
  if (count > 0 && !destination) Raise(VARSEK_INVALIDBLOBLEN);
  return buffer.Get(offset, count, destination);
}

void TDataCursor::PutBlob(int field_number, uint8_t* record, uint32_t offset, uint32_t count,
                          const uint8_t* source) {
  if (IsRemote())
    return RemoteBlobChange(REQUEST_PUTBLOB, field_number, record, offset, {source, count});
  const TFieldDescriptor& field = BlobFieldOf(field_number);
  TBlobBuffer& buffer = RequireBlob(field, record);
  if (buffer.OpenMode() != TBlobOpenMode::ReadWrite) return;
  if (count > 0 && !source) Raise(VARSEK_INVALIDBLOBLEN);
  buffer.Put(offset, count, source);
  SetNullFlag(record, field, buffer.Size() > 0);
}

void TDataCursor::TruncateBlob(int field_number, uint8_t* record, uint32_t new_size) {
  if (IsRemote()) return RemoteBlobChange(REQUEST_TRUNCATEBLOB, field_number, record, new_size, {});
  const TFieldDescriptor& field = BlobFieldOf(field_number);
  TBlobBuffer& buffer = RequireBlob(field, record);
  if (buffer.OpenMode() != TBlobOpenMode::ReadWrite) return;
  buffer.Truncate(new_size);
  SetNullFlag(record, field, buffer.Size() > 0);
}

uint64_t TDataCursor::OpenBlobMemory() const {
  uint64_t bytes = 0;
  for (const auto& buffer : blobs_)
    if (buffer) bytes += buffer->Size();
  return bytes;
}

uint32_t TDataCursor::GetBlobSize(int field_number, const uint8_t* record) {
  if (IsRemote()) return RemoteGetBlobSize(field_number, record);
  const TFieldDescriptor& field = BlobFieldOf(field_number);
  return RequireBlob(field, record).Size();
}

void TDataCursor::FreeBlob(int field_number, uint8_t* record) {
  if (IsRemote()) return RemoteBlobChange(REQUEST_FREEBLOB, field_number, record, 0, {});
  const TFieldDescriptor& field = BlobFieldOf(field_number);
  size_t slot = 0;
  TBlobBuffer* buffer = FindBlob(field, record, &slot);
  if (!buffer) return;
  if (buffer->OpenCount > 1) {
    --buffer->OpenCount;
    return;
  }
  const TBlobRef ref = BlobRefOf(record, field);
  const int32_t first = buffer->FirstBlock();
  FreeBlobSlot(slot);
  PutBlobRef(record, field, TBlobRef{first, ref.Stamp});
}

void TDataCursor::FreeAllBlobs(bool all) {
  if (IsRemote()) return RemoteFreeAllBlobs(all);
  if (open_blob_count_ == 0) return;
  for (size_t slot = 0; slot < kMaxOpenBlobs; ++slot)
    if (blobs_[slot] && (all || blobs_[slot]->AutoFree)) FreeBlobSlot(slot);
}

void TDataCursor::FreeRecordBlobs(const uint8_t* record) {
  if (open_blob_count_ == 0) return;
  for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
    size_t slot = 0;
    if (field.IsBlob() && FindBlob(field, record, &slot)) FreeBlobSlot(slot);
  }
}

void TDataCursor::FreeOldContentBlobs() {
  if (open_blob_count_ == 0) return;
  for (size_t slot = 0; slot < kMaxOpenBlobs; ++slot)
    if (blobs_[slot] && blobs_[slot]->OpenMode() == TBlobOpenMode::OldContents) FreeBlobSlot(slot);
}

// --- copies --------------------------------------------------------------------------------------

void TDataCursor::CloneCurRecord(uint8_t* buffer) {
  if (IsRemote()) return RemoteCloneCurRecord(buffer);
  RequireOpen();
  std::memset(buffer, 0, record_size_);
  Run([&] {
    if (!HasCurrentRecord()) Raise(VARSEK_NOCURRREC);
    for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
      if (field.IsSystemField() || field.Computed) continue;
      // AutoInc fields stay NULL: the insert numbers them anew.
      if (field.FieldType == kTypeInteger && field.FieldSubType == kSubtypeAutoInc) continue;
      if (FieldValue(current_.data(), field).Present)
        std::memcpy(buffer + field.FieldOffset, current_.data() + field.FieldOffset,
                    1 + field.PhysicalSize);
    }
    // The values are opened on the current record, which they are read from.
    SetRecordLink(buffer, int32_t(physical_));
    SetRecordID(buffer, RecordIDOf(current_.data()));
  });
  // Each value becomes a buffer of its own, which the insert writes as a new chain.
  try {
    for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
      if (field.IsBlob() && BlobRefOf(buffer, field).FirstBlock > 0)
        OpenBlob(ViewFieldNumber(field.FieldNumber), buffer, TBlobOpenMode::ReadWrite);
    }
  } catch (...) {
    for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
      size_t slot = 0;
      if (field.IsBlob() && FindBlob(field, buffer, &slot)) FreeBlobSlot(slot);
    }
    std::memset(buffer, 0, record_size_);
    throw;
  }
  SetRecordLink(buffer, 0);
  SetRecordID(buffer, 0);
}

}  // namespace varsek
