// Record blocks and the data header: the reads by record number, by bookmark and the refresh of
// a block of records, and the writes of a record together with its field values and BLOB
// contents, so that a remote client needs one round trip for a block. A record that fails does
// not raise: its buffer tells the failure, and the other records of a block are still processed.
#include <cstring>
#include <exception>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_remote.h"
#include "engine/cursor/data_cursor_run.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_password.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "engine/util/request_codes.h"

namespace varsek {

namespace {

// Block statuses for a record buffer: written (0), gone (1, for a bookmark that was not found or a
// record this code deleted) and failed (2). A failed buffer also carries its error code in the
// record link.
constexpr uint8_t kBlockRecordWritten = 0;
constexpr uint8_t kBlockRecordGone = 1;
constexpr uint8_t kBlockRecordFailed = 2;

// The status and the error code both go into the buffer itself, so the caller learns each record's
// outcome without an exception.
void MarkRecord(uint8_t* record, uint8_t status, int32_t code) {
  SetRecordStatus(record, status);
  SetRecordLink(record, code);
}

// A bookmark that is not found: the buffer is cleared and tells it.
void MarkGone(uint8_t* record, uint16_t record_size) {
  // The buffer is cleared before it is marked, since clearing afterwards would erase the status
  // and the code. No field of its old contents survives.
  std::memset(record, 0, record_size);
  MarkRecord(record, kBlockRecordGone, VARSEK_KEYORRECDELETED);
}

// Called only inside a catch handler, where std::current_exception() is the exception being
// handled. When ErrorCodeOf yields 0, VARSEK_OSEACCES is used instead, so a failed record never
// reports code 0.
int32_t FailureCode() {
  const uint16_t code = ErrorCodeOf(std::current_exception());
  return code != 0 ? int32_t(code) : int32_t(VARSEK_OSEACCES);
}

}  // namespace

// --- record-block reads --------------------------------------------------------------------------

uint16_t TDataCursor::ReadAbsoluteRecordBlock(int64_t record_number, uint32_t count,
                                              uint8_t* records, uint8_t* bookmarks,
                                              uint32_t& filled) {
  // A remote cursor sends the whole block as one request, and the server fills the slots.
  if (IsRemote())
    return RemoteReadBlock(REQUEST_READABSOLUTERECORDBLOCK, record_number, {}, count, records,
                           bookmarks, filled);
  RequireOpen();
  // filled is reset before any early return, so the caller never reads a stale count, even for
  // count 0 or a failed positioning.
  filled = 0;
  if (count == 0) return 0;
  SetToRecNo(record_number);
  // When no record is current after SetToRecNo, slot 0 is cleared and filled stays 0. A number
  // below 1 reports VARSEK_BOF and anything else reports VARSEK_EOF; for example, 0 gives BOF and
  // a number past the last record gives EOF.
  if (!HasCurrentRecord()) {
    std::memset(records, 0, RecordSize());
    return record_number < 1 ? VARSEK_BOF : VARSEK_EOF;
  }
  // Slot 0 is the record positioned on; the rest follow as a forward block.
  if (const uint16_t status = GetCurRecord(records); status != 0) return status;
  // bookmarks is optional. When it is given, bookmark slot i pairs with record slot i, and the
  // slots are BookmarkSize() bytes apart.
  if (bookmarks) GetBookmark(bookmarks);
  filled = 1;
  uint32_t more = 0;
  // FillBlock gets the count - 1 slots after slot 0. For example, count 10 leaves 9 slots, and
  // filled becomes 1 + more. Its status, such as an end reached, is returned even though slot 0
  // was read.
  const uint16_t status = FillBlock(true, count - 1, records + RecordSize(),
                                    bookmarks ? bookmarks + BookmarkSize() : nullptr, more);
  filled += more;
  return status;
}

uint16_t TDataCursor::ReadBookmarkRecordBlock(std::span<const uint8_t> bookmark, uint32_t count,
                                              uint8_t* records, uint8_t* bookmarks,
                                              uint32_t& filled) {
  if (IsRemote())
    return RemoteReadBlock(REQUEST_READBOOKMARKRECORDBLOCK, 0, bookmark, count, records, bookmarks,
                           filled);
  RequireOpen();
  filled = 0;
  if (count == 0) return 0;
  // A bookmark that is not found marks slot 0 as gone and returns VARSEK_KEYORRECDELETED with
  // filled at 0.
  if (!SetToBookmark(bookmark)) {
    MarkGone(records, RecordSize());
    return VARSEK_KEYORRECDELETED;
  }
  if (const uint16_t status = GetCurRecord(records); status != 0) return status;
  if (bookmarks) GetBookmark(bookmarks);
  filled = 1;
  uint32_t more = 0;
  const uint16_t status = FillBlock(true, count - 1, records + RecordSize(),
                                    bookmarks ? bookmarks + BookmarkSize() : nullptr, more);
  filled += more;
  return status;
}

uint32_t TDataCursor::RefreshRecordBlock(uint32_t count, uint8_t* records,
                                         const uint8_t* bookmarks) {
  if (IsRemote()) return RemoteRefreshRecordBlock(count, records, bookmarks);
  RequireOpen();
  // The cursor is refreshed once for the whole block, before any bookmark is looked up.
  RefreshCursor();
  const size_t bookmark_size = BookmarkSize();
  uint32_t read = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The offset is computed in size_t, so the product cannot wrap in 32-bit arithmetic for a
    // large block.
    uint8_t* record = records + size_t(i) * RecordSize();
    try {
      if (!SetToBookmark(
              std::span<const uint8_t>(bookmarks + size_t(i) * bookmark_size, bookmark_size))) {
        MarkGone(record, RecordSize());
        continue;
      }
      // A non-zero status is raised so that it takes the same catch path as a thrown error and
      // ends up marked in this slot.
      if (const uint16_t status = GetCurRecord(record); status != 0) Raise(status);
    } catch (const std::exception&) {
      // The failed slot is cleared and marked, and the loop goes on. read counts only records
      // actually re-read, so neither gone slots nor failed slots add to it.
      const int32_t code = FailureCode();
      std::memset(record, 0, RecordSize());
      MarkRecord(record, kBlockRecordFailed, code);
      continue;
    }
    ++read;
  }
  return read;
}

// --- the data header -----------------------------------------------------------------------------

void TDataCursor::GetDataHeader(uint8_t* header, std::string& password) {
  if (IsRemote()) return RemoteGetDataHeader(header, password);
  // The password stays empty unless the table has one (open cursor) or is encrypted (closed
  // cursor).
  password.clear();
  if (open_) {
    Run([&] {
      TDataHeader shown = table_->DataFile().Header();
      // A projected cursor describes its own fields (the table's, renumbered, and hidden ones).
      if (view_) {
        shown.FieldCount = uint16_t(view_->Fields.size());
        shown.RecordSize = view_->RecordSize;
      }
      shown.Encode(header);
      if (const TDataPassword* unlocking = table_->Password()) password = unlocking->Text();
    });
    return;
  }
  // A closed cursor reads the named table's data file as an open would check it.
  TDataEngine& engine = directory_.Engine();
  // A closed cursor reads the header straight from the table's data file, read-only, and checks it
  // as an open would.
  const std::string file_name = directory_.TableFileName(table_name_, engine.TableDataExtension());
  const std::string display_name = directory_.StoredTableName(table_name_);
  uint8_t stored[kDataHeaderSize];
  {
    TEngineFile file(engine, file_name, directory_.InMemory());
    file.SetReadOnly(true);
    file.Open();
    file.Seek(kSeekFromBeginning, 0);
    // A file shorter than the header raises VARSEK_HEADERCORRUPT, naming the table by its display
    // name.
    if (file.ReadBuffer(stored, sizeof stored, true) < sizeof stored)
      engine.RaiseEngineError(VARSEK_HEADERCORRUPT, {.TableName = display_name});
  }
  const TDataHeader decoded = TDataHeader::Decode(stored);
  if (const uint16_t code = CheckDataHeaderOnOpen(decoded, engine.EngineSignatureDigest()))
    engine.RaiseEngineError(code, {.TableName = display_name});
  // For an encrypted table, the session's unlock, driven by the header's password check, supplies
  // the password text.
  if (decoded.Encrypted)
    password =
        directory_.Session()
            .UnlockTable(decoded.PasswordCheck.data(), display_name, directory_.DisplayName())
            .Text();
  // The raw stored bytes are returned, not a re-encoding of the decoded header.
  std::memcpy(header, stored, sizeof stored);
}

// --- record-block writes -------------------------------------------------------------------------

size_t TDataCursor::PackedValuesSize() const {
  // The packed layout follows Fields() and skips system and computed fields. A non-BLOB field
  // takes a flag byte plus PhysicalSize bytes, and a BLOB field takes kPackedBlobSize bytes. For
  // example, a 4-byte field followed by a BLOB needs 5 + kPackedBlobSize bytes.
  RequireOpen();
  size_t size = 0;
  for (const TFieldDescriptor& field : Fields()) {
    if (field.IsSystemField() || field.Computed) continue;
    size += field.IsBlob() ? kPackedBlobSize : 1u + field.PhysicalSize;
  }
  return size;
}

void TDataCursor::SetPackedValues(uint8_t* record, std::span<const uint8_t> packed) {
  // A packed buffer that is too short is rejected before any field is written.
  if (packed.size() < PackedValuesSize()) Raise(VARSEK_INVALIDBLOBLEN);
  size_t offset = 0;
  // In the caller's field order: a projected cursor's client packs its own fields.
  for (const TFieldDescriptor& field : Fields()) {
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
    // A BLOB entry holds a flag at byte 0, a little-endian length at bytes 1–4 and the contents'
    // offset within packed at bytes 5–8. A flag of 0 means length 0.
    const uint32_t length = entry[0] == 0 ? 0 : le::GetU32(entry + 1);
    const uint32_t location = le::GetU32(entry + 5);
    // The location is checked first, so the subtraction cannot wrap. For example, with 100 packed
    // bytes, location 90 and length 20 fail because 20 > 10.
    if (length > 0 && (location > packed.size() || length > packed.size() - location))
      Raise(VARSEK_INVALIDBLOBLEN, {}, field.FieldName);
    // Every BLOB field is truncated to 0 before any new contents go in, so an entry of length 0
    // leaves the field empty rather than keeping its old value.
    OpenBlob(field.FieldNumber, record, TBlobOpenMode::ReadWrite);
    TruncateBlob(field.FieldNumber, record, 0);
    if (length > 0) PutBlob(field.FieldNumber, record, 0, length, packed.data() + location);
    offset += kPackedBlobSize;
  }
}

uint32_t TDataCursor::AddRecordBlock(uint8_t* record, std::span<const uint8_t> packed,
                                     uint8_t* bookmark) {
  if (IsRemote()) return RemoteWriteRecordBlock(false, record, packed, bookmark);
  // Rights and writability are checked outside the try, so those failures raise to the caller
  // instead of marking the buffer.
  RequireRights(kRightInsert);
  RequireWritable();
  try {
    SetPackedValues(record, packed);
    AppendRecord(record, true);
  } catch (const std::exception&) {
    const int32_t code = FailureCode();
    // BLOB buffers opened for this record are freed, the buffer is marked failed and no record
    // counts as written.
    FreeRecordBlobs(record);
    MarkRecord(record, kBlockRecordFailed, code);
    return 0;
  }
  SetRecordStatus(record, kBlockRecordWritten);
  // On success, the bookmark is taken from the cursor's position after the append.
  if (bookmark) GetBookmark(bookmark);
  return 1;
}

uint32_t TDataCursor::UpdateRecordBlock(uint8_t* record, std::span<const uint8_t> packed,
                                        uint8_t* bookmark) {
  if (IsRemote()) return RemoteWriteRecordBlock(true, record, packed, bookmark);
  RequireRights(kRightUpdate);
  RequireWritable();
  try {
    // bookmark is required here: it selects the record and receives the bookmark after the write.
    if (!SetToBookmark(std::span<const uint8_t>(bookmark, BookmarkSize()))) {
      MarkGone(record, RecordSize());
      return 0;
    }
    // The stored record is read into the buffer first, so the system and computed fields that
    // SetPackedValues skips keep their stored values.
    const uint16_t status = GetCurRecord(record, true);
    if (status != 0) Raise(status);
    try {
      // On failure, this handler frees the BLOBs before rethrowing to the outer handler, which
      // also cancels the edit.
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
  if (IsRemote()) return RemoteDeleteRecordBlock(count, records, bookmarks);
  RequireRights(kRightDelete);
  RequireWritable();
  const size_t bookmark_size = BookmarkSize();
  uint32_t deleted = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* record = records + size_t(i) * RecordSize();
    try {
      if (!SetToBookmark(
              std::span<const uint8_t>(bookmarks + size_t(i) * bookmark_size, bookmark_size))) {
        MarkGone(record, RecordSize());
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
    // A deleted record gets the gone status but keeps its contents. A bookmark that was not found
    // instead clears the buffer and sets VARSEK_KEYORRECDELETED as the link, and only deletions
    // count in deleted.
    SetRecordStatus(record, kBlockRecordGone);
    ++deleted;
  }
  return deleted;
}

}  // namespace varsek
