// The data file of a table: the 512-byte data header, the field descriptors that follow it and
// the records, one fixed-size record image per unit of the buffered file. The in-memory header
// is the working copy of the table's counters; it is written at flush or commit and re-read
// whenever another process changed the table.
//
// Deleted records form a stack (the free chain): FreeRecord pushes, AllocateRecord pops, and
// an empty stack makes AllocateRecord append.
//
// Lock bytes of the data file (T = LockRegionTop, M = MaxRecordCount), never written or read:
//   record n (1 .. M)        T - n
//   record range (table)     T - M .. T - 1
//   semaphore k (1 .. 1024)  T - M - k
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/md5.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TDataFile;
class TDataPassword;

// One record of the data file; its data is the whole record image (RecordSize bytes). Loading
// and storing are the buffer's: the whole image is deciphered after it is read and enciphered
// into the write image when the table is encrypted.
class TRecord : public TBuffer {
 public:
  explicit TRecord(TBufferedFile& file) : TBuffer(file) {}

  uint8_t RecordStatus() const { return RecordStatusOf(Data()); }
  void SetRecordStatus(uint8_t status);
  // Deleted record: the next deleted record (0 ends the chain); active record: its own number.
  int32_t RecordLink() const { return RecordLinkOf(Data()); }
  void SetRecordLink(int32_t link);
  // Notes an active record's own number when it is read, without making the buffer dirty.
  void SetRecordLinkUnmarked(int32_t link) { varsek::SetRecordLink(Data(), link); }
  int32_t RecordID() const { return RecordIDOf(Data()); }
  void SetRecordID(int32_t id);
  Md5Digest RecordHash() const { return RecordHashOf(Data()); }
  void SetRecordHash(const Md5Digest& hash);
  bool Deleted() const { return RecordStatus() == kRecordDeleted; }
};

// The RecordLink of a deleted record, 0 for an active one.
inline int32_t FreeLinkOf(const TRecord& record) { return FreeLinkOf(record.Data()); }

// The header items a table sets when it is created or restructured. A LastAutoInc of -1 is
// stored as 0 when the table is being created.
struct TTableInfo {
  uint32_t LocaleId = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  int32_t LastAutoInc = 0;
  uint32_t BlobBlockSize = 0;
  uint32_t IndexPageSize = 0;
  std::string Description;  // cut to 100 characters
  Md5Digest PasswordCheck{};
  bool Encrypted = false;
};

// Finds the password of an encrypted table from its stored 16-byte PasswordCheck: the matching
// password, or null when there is none (the open then fails with VARSEK_NOTSUFFTABLERIGHTS).
// It may raise an engine error of its own instead, as the session's UnlockTable does.
using TPasswordLookup = std::function<TDataPassword*(const uint8_t* stored_check)>;

// How many consecutive records a cursor will visit next in a direction (read-ahead).
using TReadAheadSource = std::function<uint32_t(TDataCursor* cursor, TReadDirection direction)>;

class TDataFile : public TBufferedFile {
 public:
  static constexpr uint32_t kBufferOverhead = 36;  // per record buffer in the pool formula

  TDataFile(TStorageTable& table, std::string file_name, bool in_memory = false);
  ~TDataFile() override;

  // Messages about the data file name the table.

  // --- opening, creating, closing ---

  // Opens the file and reads the header; checks version, signature and field count; finds the
  // password of an encrypted table (which becomes the table's cipher); reads and deciphers the
  // descriptors; resets the pool. A failure closes the file again.
  void Open(const TPasswordLookup& find_password);
  void Open() override { Open(TPasswordLookup()); }
  // Creates the file (or empties it) and opens it exclusively with a fresh header: version 6,
  // the engine's signature digest, NextRecordNumber 1, no descriptors, header marked changed.
  void Create() override;
  // Creates the whole data file: Create, SetTableInfo, SetFieldDescriptors, the header
  // (forced) and the descriptors written, pool reset. With a password the table is encrypted:
  // its PasswordCheck is stored, its context becomes the table's cipher and the descriptor area
  // and the records are enciphered. The field layout is checked before the file is touched.
  void CreateTable(const TTableInfo& info, std::span<const TFieldDescriptor> fields,
                   TDataPassword* password = nullptr);
  // Drops the cache and the descriptors, then closes the file.
  void Close() override;

  // The password that opened or created an encrypted table, else null.
  TDataPassword* Password() const { return password_; }

  // --- buffered-file slots ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override;
  // VARSEK_TABLEFULL unless a record can be appended: UnitCount below MaxRecordCount and the
  // records, with the new one, ending at most at MaxTableFileSize.
  void CheckCanGrow() override;
  void CountNewUnit() override;
  uint32_t MaxBufferCount() override;
  uint32_t ReadAheadBase() override;
  uint32_t DiskBufferSize() override { return header_.RecordSize; }
  uint32_t MemoryBufferSize() override { return header_.RecordSize; }
  uint64_t DataStart() override { return DataStartFor(header_.FieldCount); }
  uint32_t UnitCount() override;
  int32_t ChangeCount() override { return header_.ChangeCounter; }
  uint32_t MruProbeCount() override { return 4; }
  uint32_t GrowBy() override { return 64; }
  uint32_t ReadAheadCount(TDataCursor* cursor, TReadDirection direction) override;
  // Reads the 512-byte header into the working copy (8961 when the record size or field count
  // of an open file would change under it).
  void ReadHeader() override;
  // When forced or changed: ChangeCounter + 1, LastUpdated := now, the changed flag into the
  // working byte, then the 512 bytes at offset 0. True when written.
  bool WriteHeader(bool force) override;
  // ChangeCounter + 1, header changed, table written.
  void MarkHeaderChanged() override;
  // Truncates to DataStart, then resets ChangeCounter, FirstFreeRecord, NextRecordNumber,
  // LastRecordID, LastAutoInc and RecordCount; header marked changed.
  void Empty() override;
  // The consistency check of the header and descriptors against each other and the file size.
  void CheckHeader() override;
  // Re-reads the header; true when its ChangeCounter differs from before.
  bool ReloadHeaderIfChanged() override;
  // CheckHeader without the file size and the record counters (verification and repair).
  void CheckHeaderLayout();
  // The records the file holds by its size, whatever NextRecordNumber says.
  TStoredUnits StoredRecords();
  // Repair: the file keeps `count` records (a longer file is cut there) and NextRecordNumber
  // counts them. The cache is dropped first, so that nothing cached outlives the cut.
  void SetStoredRecordCount(uint32_t count);

  // The cursor's read-ahead knowledge (none: one record at a time).
  TReadAheadSource CursorReadAhead;

  // --- header and descriptors ---
  const TDataHeader& Header() const { return header_; }
  bool HeaderChanged() const { return header_changed_; }
  // Writes the descriptor area at offset 512 (enciphered when encrypted) when it was marked
  // changed; flushes the operating system's buffers when the session asks for it.
  bool WriteDescriptors();
  void MarkDescriptorsChanged() { descriptors_changed_ = true; }
  bool DescriptorsChanged() const { return descriptors_changed_; }

  uint16_t FieldCount() const { return header_.FieldCount; }
  uint16_t RecordSize() const { return header_.RecordSize; }
  uint16_t BlobFieldCount() const { return header_.BlobFieldCount; }
  std::span<const TFieldDescriptor> Fields() const { return fields_; }
  // 1 .. FieldCount, or -1 / -2 for RecordID and RecordHash; null otherwise.
  const TFieldDescriptor* FieldDescriptor(int number) const {
    return FieldByNumber(fields_, number);
  }
  // The field's number, -1 / -2 for the system fields, 0 for none.
  int FieldNumber(std::string_view name) const { return FieldNumberOf(fields_, name); }
  // Copies only the descriptive items (number, name, subtype, description, required, default,
  // minimum, maximum) into descriptor `number`; false for a number that names no field.
  bool UpdateFieldDescriptor(int number, const TFieldDescriptor& descriptor);
  // Sets the items of `info` and marks the header changed.
  void SetTableInfo(const TTableInfo& info);
  // Replaces all descriptors: lays them out (VARSEK_BLOBLIMIT, VARSEK_RECTOOBIG naming the
  // table), sets RecordSize and BlobFieldCount, marks header and descriptors changed. The
  // cache is dropped: its buffers have the old record size.
  void SetFieldDescriptors(std::span<const TFieldDescriptor> descriptors);

  double LastUpdated() const { return header_.LastUpdated(); }
  const std::string& Description() const { return header_.Description; }
  bool Encrypted() const { return header_.Encrypted; }
  uint32_t LocaleId() const { return header_.LocaleId; }
  uint16_t UserMajorVersion() const { return header_.UserMajorVersion; }
  uint16_t UserMinorVersion() const { return header_.UserMinorVersion; }
  uint32_t BlobBlockSize() const { return header_.BlobBlockSize; }
  uint32_t IndexPageSize() const { return header_.IndexPageSize; }

  // --- counters (each setter marks the header changed only when the value changes) ---
  int32_t FirstFreeRecord() const { return header_.FirstFreeRecord; }
  void SetFirstFreeRecord(int32_t value);
  int32_t NextRecordNumber() const { return header_.NextRecordNumber; }
  void IncNextRecordNumber();
  int32_t LastRecordID() const { return header_.LastRecordID; }
  // LastRecordID + 1, 2147483647 followed by 1.
  int32_t NextRecordID();
  // Repair's correction of the counter.
  void SetLastRecordID(int32_t value);
  int32_t LastAutoInc() const { return header_.LastAutoInc; }
  void SetLastAutoInc(int32_t value);
  int32_t NextAutoInc();
  int32_t LastBlobStamp() const { return header_.LastBlobStamp; }
  // Repair's correction of a damaged BLOB block size.
  void SetBlobBlockSize(uint32_t value);
  int32_t NextBlobStamp();
  // Repair's correction of the counter (stamps that reached records before the header did).
  void SetLastBlobStamp(int32_t value);
  int32_t RecordCount() const { return header_.RecordCount; }
  void IncRecordCount();
  void DecRecordCount();
  void SetRecordCount(int32_t value);

  // A remote table's client copy: the server's header and field descriptors, taken without a
  // file; the counters follow the server's replies.
  void TakeRemoteDescription(const TDataHeader& header, std::vector<TFieldDescriptor> fields);
  void TakeRemoteCounters(int32_t next_record_number, int32_t last_auto_inc, double last_updated,
                          int32_t record_count);

  // An in-memory query result hashes without its hidden columns.
  void SetQueryResult(bool value) { query_result_ = value; }
  // Marks a column of a query result hidden: a value of the running engine, never written.
  void SetColumnHidden(int number, bool hidden) {
    if (number >= 1 && size_t(number) <= fields_.size())
      fields_[size_t(number - 1)].Hidden = hidden;
  }

  // --- records ---

  // The pinned record `number` (GetBuffer); an active record notes its own number in its
  // RecordLink without becoming dirty. False when another process changed the table meanwhile.
  bool GetRecord(TDataCursor* cursor, uint32_t number, TReadDirection direction, bool read_ahead,
                 TRecord*& record);
  // The record a new one goes into, pinned: the head of the free chain (which then advances)
  // or a new zeroed record appended at NextRecordNumber. Its RecordLink becomes its number.
  bool AllocateRecord(uint32_t& number, TRecord*& record);
  // Pushes the record onto the free chain: status deleted, RecordLink the old head. The field
  // bytes stay as they were.
  void FreeRecord(TRecord& record);
  Md5Digest ComputeRecordHash(const uint8_t* image) const;

  // --- lock bytes (one attempt each; false outside 1 .. MaxRecordCount or 1 .. 1024) ---
  bool LockRecordByte(uint32_t number);
  bool UnlockRecordByte(uint32_t number);
  bool LockRecordRange();
  bool UnlockRecordRange();
  bool LockSemaphoreByte(uint32_t number);
  bool UnlockSemaphoreByte(uint32_t number);
  // The offsets of the lock bytes in the file.
  uint64_t RecordLockOffset(uint32_t number) const;
  uint64_t SemaphoreLockOffset(uint32_t number) const;

 protected:
  // The limits a growing table is held to (the engine's derived limits).
  virtual int64_t GrowthLimitRecords() const;
  virtual int64_t GrowthLimitBytes() const;

 private:
  [[noreturn]] void Raise(uint16_t code) const;
  void SetHeaderChanged() { header_changed_ = true; }
  // Reads the header as stored, without comparing it to the open file's layout.
  TDataHeader ReadStoredHeader();
  // Takes a header read from the file as the current one (the record layout must not change).
  void TakeHeader(TDataHeader header);
  void CheckOpenedHeader(const TDataHeader& header);
  void UnlockWithPassword(const TPasswordLookup& find_password);
  void ReadDescriptors();

  TDataHeader header_;
  std::vector<TFieldDescriptor> fields_;
  TDataPassword* password_ = nullptr;
  bool header_changed_ = false;
  bool descriptors_changed_ = false;
  bool creating_ = false;      // between Create and the first header write
  bool layout_known_ = false;  // the record size and field count are those of the open file
  bool query_result_ = false;
};

}  // namespace varsek
