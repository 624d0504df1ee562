// Record-block writes: a record together with its field values and BLOB contents, so that a
// remote insert, update or delete of records needs one round trip. A record that fails does not
// raise: its buffer tells the failure, and the other records of a block are still processed.
#include <cstring>
#include <exception>

#include "engine/core/data_table.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/little_endian.h"

namespace varsek {

namespace {

constexpr uint8_t kBlockRecordWritten = 0;
constexpr uint8_t kBlockRecordGone = 1;
constexpr uint8_t kBlockRecordFailed = 2;

void MarkRecord(uint8_t* record, uint8_t status, int32_t code) {
  SetRecordStatus(record, status);
  SetRecordLink(record, code);
}

// A bookmark that is not found: the buffer is cleared and tells it.
void MarkGone(uint8_t* record, uint16_t record_size) {
  std::memset(record, 0, record_size);
  MarkRecord(record, kBlockRecordGone, VARSEK_KEYORRECDELETED);
}

int32_t FailureCode() {
  const uint16_t code = ErrorCodeOf(std::current_exception());
  return code != 0 ? int32_t(code) : int32_t(VARSEK_OSEACCES);
}

}  // namespace

size_t TDataCursor::PackedValuesSize() const {
  RequireOpen();
  size_t size = 0;
  for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
    if (field.IsSystemField() || field.Computed) continue;
    size += field.IsBlob() ? kPackedBlobSize : 1u + field.PhysicalSize;
  }
  return size;
}

void TDataCursor::SetPackedValues(uint8_t* record, std::span<const uint8_t> packed) {
  if (packed.size() < PackedValuesSize()) Raise(VARSEK_INVALIDBLOBLEN);
  size_t offset = 0;
  for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
    if (field.IsSystemField() || field.Computed) continue;
    const uint8_t* entry = packed.data() + offset;
    if (!field.IsBlob()) {
      if (entry[0] == 0)
        PutFieldNull(record, field);
      else
        varsek::PutField(record, field, entry + 1, field.PhysicalSize, locale_);
      offset += 1u + field.PhysicalSize;
      continue;
    }
    const uint32_t length = entry[0] == 0 ? 0 : le::GetU32(entry + 1);
    const uint32_t location = le::GetU32(entry + 5);
    if (length > 0 && (location > packed.size() || length > packed.size() - location))
      Raise(VARSEK_INVALIDBLOBLEN, {}, field.FieldName);
    OpenBlob(field.FieldNumber, record, TBlobOpenMode::ReadWrite);
    TruncateBlob(field.FieldNumber, record, 0);
    if (length > 0) PutBlob(field.FieldNumber, record, 0, length, packed.data() + location);
    offset += kPackedBlobSize;
  }
}

uint32_t TDataCursor::AddRecordBlock(uint8_t* record, std::span<const uint8_t> packed,
                                     uint8_t* bookmark) {
  RequireWritable();
  try {
    SetPackedValues(record, packed);
    AppendRecord(record, true);
  } catch (const std::exception&) {
    const int32_t code = FailureCode();
    FreeRecordBlobs(record);
    MarkRecord(record, kBlockRecordFailed, code);
    return 0;
  }
  SetRecordStatus(record, kBlockRecordWritten);
  if (bookmark) GetBookmark(bookmark);
  return 1;
}

uint32_t TDataCursor::UpdateRecordBlock(uint8_t* record, std::span<const uint8_t> packed,
                                        uint8_t* bookmark) {
  RequireWritable();
  try {
    if (!SetToBookmark(std::span<const uint8_t>(bookmark, BookmarkSize()))) {
      MarkGone(record, record_size_);
      return 0;
    }
    const uint16_t status = GetCurRecord(record, true);
    if (status != 0) Raise(status);
    try {
      SetPackedValues(record, packed);
    } catch (...) {
      FreeRecordBlobs(record);
      throw;
    }
    ModifyRecord(record);
  } catch (const std::exception&) {
    const int32_t code = FailureCode();
    FreeRecordBlobs(record);
    try {
      CancelRecord();  // no edit outlives a failed block write
    } catch (...) {
      // The record is marked as failed below; a failing cancel must not end the block.
    }
    MarkRecord(record, kBlockRecordFailed, code);
    return 0;
  }
  SetRecordStatus(record, kBlockRecordWritten);
  GetBookmark(bookmark);
  return 1;
}

uint32_t TDataCursor::DeleteRecordBlock(uint32_t count, uint8_t* records,
                                        const uint8_t* bookmarks) {
  RequireWritable();
  const size_t bookmark_size = BookmarkSize();
  uint32_t deleted = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* record = records + size_t(i) * record_size_;
    try {
      if (!SetToBookmark(
              std::span<const uint8_t>(bookmarks + size_t(i) * bookmark_size, bookmark_size))) {
        MarkGone(record, record_size_);
        continue;
      }
      DeleteRecord(record);
      // The cursor stood on the following record: back to the one before the deleted record.
      GetPriorRecord(nullptr);
    } catch (const std::exception&) {
      const int32_t code = FailureCode();
      FreeRecordBlobs(record);
      MarkRecord(record, kBlockRecordFailed, code);
      continue;
    }
    SetRecordStatus(record, kBlockRecordGone);
    ++deleted;
  }
  return deleted;
}

}  // namespace varsek
