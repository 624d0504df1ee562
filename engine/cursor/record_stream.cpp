// Binary record streams: a cursor's records written into one memory block and loaded from one,
// for copying records between tables and engines (also over the wire).
//
//   16 bytes  the engine signature digest
//    8 bytes  engine version number (42200)
//    2 bytes  field count n (at most 1024)
//   n times   type code (1), value width in the record (2), scale (1), name (1 + length)
//   then records to the end: in the change modes a header first (link field 4, RecordID 4,
//   RecordHash 16, status byte 1); per field a presence byte (1 value, 0 NULL), then for a
//   present field its value bytes, for a present BLOB field a 4-byte length and the bytes.
#include "engine/cursor/record_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_operations.h"
#include "engine/cursor/transfer_progress.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/blowfish.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/md5.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"

namespace varsek {

namespace {

// The signature is as long as an MD5 digest, 16 bytes.
constexpr size_t kSignatureSize = std::tuple_size_v<Md5Digest>;
// The header of a change mode is 25 bytes: link at offset 0, RecordID at 4, the hash at 8 and the
// status byte at 24, the offsets LoadFromStream reads.
constexpr size_t kChangeHeaderSize = 4 + 4 + 16 + 1;

// Stream messages (the detail of VARSEK_LOADSTREAMERROR).
constexpr std::string_view kInvalidSignature = "Invalid signature in stream data";
constexpr std::string_view kInvalidVersion = "Invalid engine version number in stream data";
constexpr std::string_view kInvalidFieldCount = "Invalid field count in stream data";
constexpr std::string_view kInvalidFieldDefinitions = "Invalid field definitions in stream data";
constexpr std::string_view kInvalidNullByte = "Invalid NULL byte in stream data";
constexpr std::string_view kInvalidDataValue = "Invalid data value in stream data";
constexpr std::string_view kInvalidBlobSize = "Invalid BLOB field size in stream data";
constexpr std::string_view kInvalidBlobData = "Invalid BLOB data value in stream data";
constexpr std::string_view kInvalidMode = "Invalid stream mode";

// Appends raw bytes at the end. The Put helpers below write their integers little-endian through
// these bytes, growing the stream as it is written.
void PutBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}
void PutU8(std::vector<uint8_t>& out, uint8_t value) { out.push_back(value); }
void PutU16(std::vector<uint8_t>& out, uint16_t value) {
  uint8_t bytes[2];
  le::PutU16(bytes, value);
  PutBytes(out, bytes, 2);
}
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  le::PutU32(bytes, value);
  PutBytes(out, bytes, 4);
}
// The version goes out as an unsigned 64-bit pattern. LoadFromStream reads it back as int64_t and
// refuses values of zero or less.
void PutI64(std::vector<uint8_t>& out, int64_t value) {
  uint8_t bytes[8];
  le::PutU64(bytes, uint64_t(value));
  PutBytes(out, bytes, 8);
}

// Reads a stream front to back; every read says whether the bytes were there.
class TStreamReader {
 public:
  explicit TStreamReader(std::span<const uint8_t> data) : data_(data) {}
  bool AtEnd() const { return at_ == data_.size(); }
  size_t Remaining() const { return data_.size() - at_; }
  // Hands out the next `count` bytes and moves past them, or returns nullptr without moving when
  // fewer remain. Because at_ only grows by checked amounts, Remaining never wraps. The pointer is
  // into the caller's data.
  const uint8_t* Take(size_t count) {
    if (count > Remaining()) return nullptr;
    const uint8_t* bytes = data_.data() + at_;
    at_ += count;
    return bytes;
  }

 private:
  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

}  // namespace

namespace {

// The owner a BLOB buffer needs for a read: the reference as stored now, for a record image
// that turned out stale.
class TStreamBlobOwner : public TBlobOwner {
 public:
  explicit TStreamBlobOwner(TDataTable& table) : table_(table) {}
  int32_t NextBlobStamp() override { return table_.DataFile().NextBlobStamp(); }
  // False for a record number outside 1 .. UnitCount, for a record that cannot be fetched, and for
  // a deleted record; in that last case `reference` is still filled in. The record buffer is
  // released before the result is returned.
  bool ReadStoredReference(uint32_t record_number, const TFieldDescriptor& field,
                           TBlobReference& reference) override {
    TDataFile& file = table_.DataFile();
    if (record_number == 0 || record_number > file.UnitCount()) return false;
    TRecord* record = nullptr;
    if (!file.GetRecord(nullptr, record_number, TReadDirection::None, false, record)) return false;
    const bool active = !record->Deleted();
    const TBlobRef ref = BlobRefOf(record->Data(), field);
    file.ReleaseBuffer(record);
    reference = {ref.FirstBlock, ref.Stamp};
    return active;
  }

 private:
  TDataTable& table_;
};

}  // namespace

// --- the cursor's BLOB value read
// ------------------------------------------------------------------

void TDataCursor::ReadBlobValue(const TFieldDescriptor& field, const uint8_t* record,
                                std::vector<uint8_t>& value) {
  // Cleared first, so a field without a chain (FirstBlock 0) yields an empty value without
  // reaching the table operations.
  value.clear();
  if (BlobRefOf(record, field).FirstBlock == 0) return;
  operations_->ReadBlobValue(*this, field, record, value);
}

void TLocalTableOperations::ReadBlobValue(TDataCursor& cursor, const TFieldDescriptor& field,
                                          const uint8_t* record, std::vector<uint8_t>& value) {
  TDataTable& table = *cursor.Table();
  // Without an open BLOB file the value stays empty.
  if (!table.BlobFileOpen()) return;
  const TBlobRef ref = BlobRefOf(record, field);
  // The buffer is opened for reading on the record's link number with the image's reference, under
  // the table access of the operation, and its whole contents are copied into `value`.
  TTableAccess(cursor).RunOperation([&] {
    TStreamBlobOwner owner(table);
    TBlobBuffer buffer(table.BlobFile(), owner, field, uint32_t(RecordLinkOf(record)),
                       {ref.FirstBlock, ref.Stamp}, TBlobBuffer::TOpenMode::Read);
    buffer.Read();
    value = buffer.Data();
  });
}

// --- the stream operations -----------------------------------------------------------------------

void TRecordStream::PutBlobValue(const TFieldDescriptor& field, uint8_t* record,
                                 std::span<const uint8_t> value) {
  // The field is NULL first, and an empty value leaves it that way: a zero-length BLOB and NULL
  // load alike, just as saving writes an empty BLOB as absent.
  PutFieldNull(record, field);
  if (value.empty()) return;
  // An open BLOB buffer holds the bytes until the record is posted, which writes its chain.
  cursor_.OpenBlob(field.FieldNumber, record, TBlobOpenMode::ReadWrite, true);
  cursor_.PutBlob(field.FieldNumber, record, 0, uint32_t(value.size()), value.data());
}

// --- saving

void TRecordStream::SaveToStream(uint8_t mode, std::vector<uint8_t>& stream,
                                 const TDataCursor::TTransferProgress& progress) {
  // An invalid mode raises before the stream is cleared, so the caller's vector keeps its old
  // contents on that error.
  cursor_.RequireOpen();
  if (mode > TDataCursor::kStreamPhysicalChanges)
    RaiseTransferError(cursor_, VARSEK_SAVESTREAMERROR, kInvalidMode);
  stream.clear();
  const Md5Digest& signature = cursor_.Directory().Engine().EngineSignatureDigest();
  PutBytes(stream, signature.data(), signature.size());
  PutI64(stream, TDataCursor::kStreamVersion);
  const std::span<const TFieldDescriptor> fields = cursor_.Table()->DataFile().Fields();
  PutU16(stream, uint16_t(fields.size()));
  for (const TFieldDescriptor& field : fields) {
    PutU8(stream, field.FieldType);
    PutU16(stream, field.PhysicalSize);
    PutU8(stream, field.FieldScale);
    // A name longer than 255 bytes is cut to fit its one-byte length. Loading skips names without
    // comparing them, so the cut never makes a stream unloadable.
    const size_t length = std::min<size_t>(field.FieldName.size(), 255);
    PutU8(stream, uint8_t(length));
    PutBytes(stream, field.FieldName.data(), length);
  }

  std::vector<uint8_t> record(cursor_.RecordSize()), blob;
  auto write_record = [&] {
    // The status is read once: it fills the change header and decides whether BLOB fields are
    // written as NULL.
    const uint8_t status = RecordStatusOf(record.data());
    if (mode != TDataCursor::kStreamPlain) {
      PutU32(stream, uint32_t(RecordLinkOf(record.data())));
      PutU32(stream, uint32_t(RecordIDOf(record.data())));
      const Md5Digest hash = RecordHashOf(record.data());
      PutBytes(stream, hash.data(), hash.size());
      PutU8(stream, status);
    }
    for (const TFieldDescriptor& field : fields) {
      const TFieldValue value = FieldValue(record.data(), field);
      // A deleted record's BLOB chains are free blocks already: its BLOBs travel as NULL.
      if (!value.Present || (field.IsBlob() && status == kRecordDeleted)) {
        PutU8(stream, 0);
        continue;
      }
      if (!field.IsBlob()) {
        PutU8(stream, 1);
        PutBytes(stream, value.Data, field.PhysicalSize);
        continue;
      }
      // The BLOB is read through the cursor. A chain that yields no bytes is written as absent
      // (presence 0) rather than as a zero length.
      cursor_.ReadBlobValue(field, record.data(), blob);
      PutU8(stream, blob.empty() ? 0 : 1);
      if (blob.empty()) continue;
      PutU32(stream, uint32_t(blob.size()));
      PutBytes(stream, blob.data(), blob.size());
    }
  };

  TTransferProgressReporter reporter(progress, cursor_.Directory().Session().ProgressStep());
  // Physical changes walk every stored unit from 1 to the count taken under the operation, deleted
  // ones included, and skip units whose status byte is 0. The walk ends at the first unit that
  // cannot be read. Progress counts units.
  if (mode == TDataCursor::kStreamPhysicalChanges) {
    uint32_t total = 0;
    access_.RunOperation([&] { total = cursor_.Table()->DataFile().UnitCount(); });
    for (uint32_t number = 1; number <= total; ++number) {
      if (!access_.ReadStoredRecord(number, record.data())) break;
      if (RecordStatusOf(record.data()) != 0) write_record();
      reporter.Report(number, total);
    }
  } else {
    // The other modes walk the cursor's current order from its beginning while GetNextRecord
    // returns 0. Progress is measured against RecordCount.
    const uint32_t total = cursor_.RecordCount();
    uint32_t done = 0;
    cursor_.SetToBegin();
    while (cursor_.GetNextRecord(record.data()) == 0) {
      write_record();
      reporter.Report(++done, total);
    }
  }
  reporter.Finish();
}

// --- loading
// ---------------------------------------------------------------------------------------

void TRecordStream::ApplyStreamRecord(uint8_t* image, std::vector<uint8_t>& table_version) {
  // Zeroed so that a failure before the current record is read cannot pass a record left from an
  // earlier apply to OnApplyError: LoadFromStream hands the version on only when its link equals
  // the stream's link.
  std::fill(table_version.begin(), table_version.end(), uint8_t(0));
  const int32_t link = RecordLinkOf(image);
  // A link of 0 marks a record the target never had: it is appended.
  if (link == 0) {
    cursor_.AppendRecord(image, false);
    return;
  }
  // The record named by the link field, as the table holds it now.
  std::array<uint8_t, TDataCursor::kPhysicalBookmarkSize> bookmark;
  // The link is the record's physical bookmark. A negative link, a bookmark that cannot be set, or
  // a record that cannot be read all raise VARSEK_KEYORRECDELETED. On success the table's current
  // record is in table_version.
  le::PutU32(bookmark.data(), uint32_t(link));
  if (link < 0 || !cursor_.SetToBookmark(bookmark) ||
      cursor_.GetCurRecord(table_version.data()) != 0)
    cursor_.Raise(VARSEK_KEYORRECDELETED);
  // A deleted status deletes the record just positioned on.
  if (RecordStatusOf(image) == kRecordDeleted) {
    cursor_.DeleteRecord(image);
    return;
  }
  // The edit begins from the version the stream's hash names; GetCurRecord hands back the
  // current record in the buffer, so it gets a copy.
  std::vector<uint8_t> edit(image, image + cursor_.RecordSize());
  cursor_.GetCurRecord(edit.data(), true);
  try {
    cursor_.ModifyRecord(image);
  } catch (...) {
    // After CancelRecord the error goes on to the apply loop in LoadFromStream, which may retry
    // the same record from the beginning.
    cursor_.CancelRecord();  // gives back a pessimistic edit lock
    throw;
  }
}

void TRecordStream::LoadFromStream(std::span<const uint8_t> stream, uint8_t mode,
                                   const TDataCursor::TTransferProgress& progress) {
  // Writability is checked first. LoadFromStream in TLocalTableOperations has checked the insert
  // right before this, for every mode.
  cursor_.RequireWritable();
  auto fail = [&](std::string_view detail) {
    RaiseTransferError(cursor_, VARSEK_LOADSTREAMERROR, detail);
  };
  if (mode > TDataCursor::kStreamPhysicalChanges) fail(kInvalidMode);
  TStreamReader reader(stream);

  const uint8_t* signature = reader.Take(kSignatureSize);
  const Md5Digest default_signature = Md5Of(kDefaultEngineSignature);
  // The signature must equal either this engine's digest or the digest of kDefaultEngineSignature;
  // anything else, or fewer than 16 bytes, is refused.
  if (!signature ||
      (std::memcmp(signature, cursor_.Directory().Engine().EngineSignatureDigest().data(),
                   kSignatureSize) != 0 &&
       std::memcmp(signature, default_signature.data(), kSignatureSize) != 0))
    fail(kInvalidSignature);
  const uint8_t* version_bytes = reader.Take(8);
  // A missing version reads as 0 and so fails like a zero or negative one. A version newer than
  // kStreamVersion is refused too.
  const int64_t version = version_bytes ? int64_t(le::GetU64(version_bytes)) : 0;
  if (version <= 0 || version > TDataCursor::kStreamVersion) fail(kInvalidVersion);
  const uint8_t* count_bytes = reader.Take(2);
  const uint16_t count = count_bytes ? le::GetU16(count_bytes) : 0;
  if (!count_bytes || count > kMaxFieldCount) fail(kInvalidFieldCount);

  // The stream's fields must be the table's: same number, types, widths and scales in order.
  const std::span<const TFieldDescriptor> fields = cursor_.Table()->DataFile().Fields();
  // Fields are matched by position only. Each description is 5 bytes (type, 16-bit width, scale,
  // name length), and then the name is taken and skipped unread. For example, a field named "ID"
  // uses 5 + 2 bytes, and its name may differ from the table's.
  if (count != fields.size()) fail(kInvalidFieldDefinitions);
  for (const TFieldDescriptor& field : fields) {
    const uint8_t* description = reader.Take(5);
    if (!description || !reader.Take(description[4]) || description[0] != field.FieldType ||
        le::GetU16(description + 1) != field.PhysicalSize || description[3] != field.FieldScale)
      fail(kInvalidFieldDefinitions);
  }

  // Mode 2 works in physical order without a range; both come back afterwards.
  const TTableAccess::TOrderState saved_order = access_.SaveOrder();
  auto switch_order = [&](bool physical) {
    access_.RestoreOrder(physical ? TTableAccess::TOrderState{} : saved_order);
  };
  // An empty order state is the physical order without a range. switch_order(false) brings back
  // the order saved above.
  if (mode == TDataCursor::kStreamPhysicalChanges) switch_order(true);

  std::vector<uint8_t> record(cursor_.RecordSize()), table_version(cursor_.RecordSize());
  TTransferProgressReporter reporter(progress, cursor_.Directory().Session().ProgressStep());
  try {
    while (!reader.AtEnd()) {
      // Each record starts from a fresh image, so no field or header value carries over from the
      // one before.
      cursor_.InitRecord(record.data());
      if (mode != TDataCursor::kStreamPlain) {
        const uint8_t* header = reader.Take(kChangeHeaderSize);
        if (!header) fail(kInvalidDataValue);
        SetRecordLink(record.data(), int32_t(le::GetU32(header)));
        SetRecordID(record.data(), int32_t(le::GetU32(header + 4)));
        Md5Digest hash;
        std::memcpy(hash.data(), header + 8, hash.size());
        SetRecordHash(record.data(), hash);
        SetRecordStatus(record.data(), header[24]);
        // In visible changes, the RecordID must be positive because the append keeps it.
        if (mode == TDataCursor::kStreamVisibleChanges && RecordIDOf(record.data()) <= 0)
          fail(kInvalidDataValue);
      }
      for (const TFieldDescriptor& field : fields) {
        const uint8_t* presence = reader.Take(1);
        // Only 0 and 1 are valid presence bytes. A missing byte fails the same way.
        if (!presence || *presence > 1) fail(kInvalidNullByte);
        if (*presence == 0) {
          PutFieldNull(record.data(), field);
          continue;
        }
        if (field.IsBlob()) {
          const uint8_t* size_bytes = reader.Take(4);
          const uint32_t size = size_bytes ? le::GetU32(size_bytes) : 0;
          // The size is bounded by kMaxBlobSize before the bytes are taken. Take then refuses a
          // size larger than what remains.
          if (!size_bytes || size > kMaxBlobSize) fail(kInvalidBlobSize);
          const uint8_t* bytes = reader.Take(size);
          if (!bytes) fail(kInvalidBlobData);
          PutBlobValue(field, record.data(), {bytes, size});
          continue;
        }
        const uint8_t* bytes = reader.Take(field.PhysicalSize);
        if (!bytes) fail(kInvalidDataValue);
        // A value is exactly PhysicalSize bytes, stored through PutField with the cursor's locale.
        varsek::PutField(record.data(), field, bytes, field.PhysicalSize, cursor_.Locale());
      }

      if (mode == TDataCursor::kStreamPlain) {
        cursor_.AppendRecord(record.data(), false);
      } else if (mode == TDataCursor::kStreamVisibleChanges) {
        TAppendOptions options;
        options.KeepRecordID = true;
        // Streams older than kStreamHashVersion carry no usable hash, so one is computed. Newer
        // streams keep the hash from the header.
        options.ComputeHash = version < TDataCursor::kStreamHashVersion;
        cursor_.AppendRecord(record.data(), false, options);
      } else {
        // Each failure goes to OnApplyError, with its kind read from the link and the status. The
        // table's version of the record is passed only when it is that same nonzero link. Retry
        // applies the record again. Abort ends the load quietly after the records applied so far.
        // Any other answer, or no handler, rethrows.
        bool stop = false;
        for (;;) {
          try {
            ApplyStreamRecord(record.data(), table_version);
            break;
          } catch (const std::exception&) {
            const int32_t link = RecordLinkOf(record.data());
            const TDataCursor::TApplyKind kind = link == 0 ? TDataCursor::TApplyKind::Insert
                                                 : RecordStatusOf(record.data()) == kRecordDeleted
                                                     ? TDataCursor::TApplyKind::Delete
                                                     : TDataCursor::TApplyKind::Modify;
            const TErrorAction action =
                cursor_.OnApplyError
                    ? cursor_.OnApplyError(link, kind, std::current_exception(), record.data(),
                                           RecordLinkOf(table_version.data()) == link && link != 0
                                               ? table_version.data()
                                               : nullptr)
                    : TErrorAction::daFail;
            if (action == TErrorAction::daRetry) continue;
            if (action == TErrorAction::daAbort) {
              stop = true;
              break;
            }
            throw;
          }
        }
        if (stop) break;
      }
      // Progress is measured in bytes of the stream consumed.
      reporter.Report(stream.size() - reader.Remaining(), stream.size());
    }
  } catch (...) {
    // On any error the saved order is put back before rethrowing, and an error from that restore
    // is dropped.
    if (mode == TDataCursor::kStreamPhysicalChanges) {
      try {
        switch_order(false);
      } catch (...) {
        // The load's own error is on its way and is the one to report; the cursor may stay in
        // physical order then.
      }
    }
    throw;
  }
  // After a complete or aborted load, the saved order comes back here.
  if (mode == TDataCursor::kStreamPhysicalChanges) switch_order(false);
  reporter.Finish();
}

// --- the local form and the cursor's entry points
// -------------------------------------------------------------------

void TLocalTableOperations::SaveToStream(TDataCursor& cursor, uint8_t mode,
                                         std::vector<uint8_t>& stream,
                                         const TTransferProgress& progress) {
  TRecordStream(cursor).SaveToStream(mode, stream, progress);
}
void TLocalTableOperations::LoadFromStream(TDataCursor& cursor, std::span<const uint8_t> stream,
                                           uint8_t mode, const TTransferProgress& progress) {
  // The insert right is required for every mode, even when the stream's records only modify or
  // delete.
  TTableAccess(cursor).RequireRights(kRightInsert);
  TRecordStream(cursor).LoadFromStream(stream, mode, progress);
}

void TDataCursor::SaveToStream(uint8_t mode, std::vector<uint8_t>& stream,
                               const TTransferProgress& progress) {
  operations_->SaveToStream(*this, mode, stream, progress);
}
void TDataCursor::LoadFromStream(std::span<const uint8_t> stream, uint8_t mode,
                                 const TTransferProgress& progress) {
  operations_->LoadFromStream(*this, stream, mode, progress);
}

}  // namespace varsek
