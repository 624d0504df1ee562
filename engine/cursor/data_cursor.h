// The cursor: the object through which every read of one open table goes. It adds its own
// position, active index, range and record buffers to the shared table object that all cursors
// of the session on the table use.
//
// Position. In index order the cursor stands on a key (its leaf page, entry and sequence number
// in the whole index); the key is the bookmark. In physical order (index 255) it stands on a
// physical record number, which is the 4-byte bookmark. BOF means "before the first visible
// record", EOF "after the last"; both set means there is no visible record at all. The current
// record buffer always holds the record of the position (or is cleared when there is none),
// which is what re-finding searches by.
//
// Change detection. Every operation first compares the table's header change counters with the
// ones it saw last (under StrictChangeDetection it takes the table read lock first, which
// re-reads the headers). When they moved, the cursor recomputes its counts and range and
// re-finds its position by the key of its current record; a record that vanished leaves it on
// the following key. A read that misses the cache takes the read lock itself and, when the
// table turned out to be changed, makes the operation refresh and start again. Every operation
// ends by releasing the read lock it took.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/database_rights.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/record_writer.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expr/filter.h"
#include "engine/expr/records_bitmap.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/index_key.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_header.h"
#include "engine/util/date_time_text.h"
#include "engine/util/safe_object.h"

namespace varsek {

namespace platform {
class Locale;
}

class TDataDirectory;
class TDataTable;
class TRecord;
class TRemoteLink;
class TTableOperations;
class TWireReader;
class TWireWriter;
class TTextIndexer;
enum class TErrorEventKind : uint8_t;
enum class TErrorAction : uint8_t;

// What a higher layer attaches to a cursor (the components' record wrapper for trigger events):
// made on demand, freed with the cursor, so it is never shared between sessions.
class TCursorComponentLink {
 public:
  virtual ~TCursorComponentLink() = default;
};

// How a cursor opens its table.
struct TCursorOpenOptions {
  bool Exclusive = false;
  // The cursor refuses modification (a table opened read-only makes every cursor read-only).
  bool ReadOnly = false;
  // Start in physical order (index 255) instead of the primary index.
  bool PhysicalOrder = false;
};

class TDataCursor final : public TSafeObject,
                          public TBlobOwner,
                          public TMaintenanceEvents,
                          private TWriteSite {
 public:
  static constexpr size_t kMaxTableNameLength = 60;
  static constexpr size_t kPhysicalBookmarkSize = 4;
  // Open BLOB buffers a cursor may hold at once.
  static constexpr size_t kMaxOpenBlobs = 128;
  // Fields a Locate may name.
  static constexpr size_t kMaxLocateFields = 128;

  explicit TDataCursor(TDataDirectory& directory);
  // Closes the cursor (errors are swallowed) and unregisters it from its directory.
  ~TDataCursor() override;

  // A cursor registered with the directory, which frees it when it is freed itself.
  static TDataCursor* CreateCursor(TDataDirectory& directory);
  // Frees a cursor made by CreateCursor (closing it first when it is open).
  static void FreeCursor(TDataCursor* cursor);

  TDataDirectory& Directory() const { return directory_; }
  // The open table; null while the cursor is closed.
  TDataTable* Table() const { return table_; }
  // This cursor's identity (NextObjectSerial): unlike its address, never that of another.
  uint64_t Serial() const { return serial_; }
  TCursorComponentLink* Component() const { return component_.get(); }
  void SetComponent(std::unique_ptr<TCursorComponentLink> component) {
    component_ = std::move(component);
  }

  // A server cursor's in-step flag: set, the server cursor stands where its client's does, and
  // a request that carries the client's position needs no check of it. Cleared whenever the
  // client may stand elsewhere (records read ahead, a failed request, a reconnect).
  bool ServerInStep = true;

  // --- opening and closing ---

  // The file-name part of the name, without a trailing data file extension, cut to 60
  // characters. Ignored while open.
  void SetTableName(std::string_view name);
  const std::string& TableName() const { return table_name_; }
  // Opens or joins the shared table, selects the primary index (or physical order) and sets the
  // cursor to the beginning. An error closes the cursor again and is raised.
  void OpenCursor(const TCursorOpenOptions& options = {});
  // Clears the range, leaves the shared table and resets every state item.
  void CloseCursor();
  bool IsOpen() const { return open_; }
  bool Exclusive() const override { return exclusive_; }
  bool ReadOnly() const { return read_only_; }

  // --- the active index ---

  // Index 0 (the primary index, whose name is empty) or a secondary index by name without
  // regard to case; VARSEK_INVALIDINDEXNAME for an unknown name. The current record stays
  // current; the range is cleared.
  void SetIndexName(std::string_view name);
  // Reads the records in physical order from now on (a local cursor); the cursor stands
  // before the first record and the range is cleared.
  void SetPhysicalOrder();
  // 0 .. 30, or kNoIndex (255) in physical order.
  uint8_t IndexNumber() const override { return index_; }
  bool PhysicalOrder() const { return index_ == kNoIndex; }
  // The key layout of the active index (not in physical order).
  const TKeyLayout& KeyLayout() const;
  uint16_t KeyLength() const;

  // --- navigation ---

  void SetToBegin();
  void SetToEnd();
  // Moves to the next (prior) visible record and copies it into `buffer` (RecordSize bytes;
  // null: no copy). At the end VARSEK_EOF (VARSEK_BOF) with the buffer cleared; else 0.
  uint16_t GetNextRecord(uint8_t* buffer);
  uint16_t GetPriorRecord(uint8_t* buffer);
  // Copies the current record: 0, or VARSEK_NOCURRREC (no record at all), VARSEK_BOF or
  // VARSEK_EOF with the buffer cleared.
  uint16_t GetCurRecord(uint8_t* buffer);
  // With lock: begins an edit of the current record. `buffer` holds the image the caller read;
  // its RecordHash must still be the stored record's (else VARSEK_KEYORRECDELETED). Under the
  // pessimistic protocol the record is locked until ModifyRecord (with release_lock),
  // DeleteRecord or CancelRecord (VARSEK_RECLOCKFAILED when another holds it). The current
  // record is copied into `buffer`; the status codes are those of GetCurRecord.
  uint16_t GetCurRecord(uint8_t* buffer, bool lock);
  // Fills `buffer` with a copy of the current record for inserting a duplicate: every present
  // field but the AutoInc ones (left NULL, so that the insert numbers them), each BLOB value
  // copied into a new open buffer (which the insert writes as a chain of its own). RecordID,
  // hash and link stay 0. VARSEK_NOCURRREC without a current record (the buffer cleared).
  void CloneCurRecord(uint8_t* buffer);
  // Positions on the n-th visible record (1-based, within the range); true when the cursor now
  // stands on record number n. 0 sets BOF, beyond the count sets EOF.
  bool SetToRecNo(int64_t n);
  // Positions on the bookmark or, when it is gone, on the nearest following record (in physical
  // order the nearest record above, else below). True when the cursor stands on the bookmark.
  // With keep_crack the cursor keeps its BOF or EOF state (going to the beginning or the end)
  // and the result is true. An empty bookmark sets the cursor to the beginning (false); a
  // bookmark of the wrong size raises VARSEK_INVALIDKEY.
  bool SetToBookmark(std::span<const uint8_t> bookmark, bool keep_crack = false);
  // Searches the record current in another cursor on the same table by its key in this
  // cursor's order: VARSEK_NOCURRREC when the other cursor has none, VARSEK_RECNOTFOUND when
  // the key is not found.
  void SetToCursor(TDataCursor& other);

  // --- ranges (index order only) ---

  // Limits the cursor to the keys from `start` to `end` (null: open at that side). The keys are
  // built from record images, or taken as keys of the active index with raw_keys. A field count
  // between 1 and the index's field count - 1, and any count on a non-unique index (0 then
  // meaning all fields), matches the leading fields only: the start key is filled low and the
  // end key high behind them. The cursor goes to the beginning when its record lies outside.
  void SetRange(const uint8_t* start, int start_field_count, const uint8_t* end,
                int end_field_count, bool raw_keys = false);
  void ResetRange();
  bool RangeActive() const { return range_active_; }

  // --- searches ---

  // Searches the active index with a key built from `search` (a record image holding the index
  // fields) or, with raw_key, given as a key. field_count: leading index fields to match (0 =
  // all); partial_length: leading characters of the next (String) field to match. Returns
  // whether a matching record was found. Either way the cursor stands on the first key not below
  // the search (a search beyond the last key ends on the last record, one below the range on
  // its first record), so `nearest` does not change the position: it is the caller's request,
  // carried for the remote form. `result`, when given, receives the record the cursor stands
  // on afterwards (cleared when there is none).
  bool Find(const uint8_t* search, bool raw_key, int field_count, bool nearest, int partial_length,
            uint8_t* result);

  // Searches the first record (in the cursor's order) whose fields `field_numbers` (1 ..
  // kMaxLocateFields of them) hold the values of the same fields of the record image `values`;
  // a field whose null byte is 0 there is located as NULL. Strings compare through the table
  // locale, without regard to case with case_insensitive; partial_length > 0 matches only that
  // many leading characters of the last field when it is a String. An index whose leading
  // fields are exactly the located ones, in order (with the same case sensitivity when a String
  // is among them), serves the search; while a range is active only the active index may.
  // Found: the cursor stands on the record and `result` (when given) receives it; not found:
  // the cursor stays where it was and `result` is cleared. VARSEK_INVALIDFIELDNAME for an
  // unknown field number or a count outside 1 .. kMaxLocateFields.
  bool Locate(std::span<const int16_t> field_numbers, const uint8_t* values, bool case_insensitive,
              int partial_length, uint8_t* result);

  // Reads up to `count` records forward (each step a GetNextRecord) into consecutive slots of
  // `records` (count * RecordSize bytes) and their bookmarks into `bookmarks` (count *
  // BookmarkSize bytes; may be null). Returns 0, or VARSEK_EOF when the end came first (the
  // slot after the last one filled is cleared); `filled` is the number of records read.
  uint16_t ReadNextRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                               uint32_t& filled);
  // The mirror (each step a GetPriorRecord; VARSEK_BOF at the beginning).
  uint16_t ReadPriorRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                uint32_t& filled);
  // From the beginning forward, respectively from the end backward.
  uint16_t ReadFirstRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                uint32_t& filled);
  uint16_t ReadLastRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                               uint32_t& filled);
  // Positions on record number `record_number` (SetToRecNo) and reads forward from it: slot 0
  // holds that record. A number below 1 gives VARSEK_BOF, one beyond the count VARSEK_EOF,
  // with slot 0 cleared and nothing filled.
  uint16_t ReadAbsoluteRecordBlock(int64_t record_number, uint32_t count, uint8_t* records,
                                   uint8_t* bookmarks, uint32_t& filled);
  // Positions on `bookmark` (BookmarkSize bytes) and reads forward from it: slot 0 holds the
  // bookmarked record. When its record is gone, slot 0 tells it (cleared, status byte 1,
  // VARSEK_KEYORRECDELETED in the link field), nothing is filled and that code is returned;
  // the cursor then stands on the following record.
  uint16_t ReadBookmarkRecordBlock(std::span<const uint8_t> bookmark, uint32_t count,
                                   uint8_t* records, uint8_t* bookmarks, uint32_t& filled);
  // Reads again, after one strict change check, the records whose bookmarks `bookmarks` holds
  // (count of them, BookmarkSize bytes each) into the slots of `records`. A slot whose record
  // is gone is cleared with status byte 1 and VARSEK_KEYORRECDELETED in its link field; a
  // record that fails gets status byte 2 and the error code there; the other slots are still
  // read. Returns the records read; the cursor stands on the last one found.
  uint32_t RefreshRecordBlock(uint32_t count, uint8_t* records, const uint8_t* bookmarks);

  // --- the data header ---
  // The 512 bytes of the data file header into `header`: from the shared table while the
  // cursor is open, else from the named table's data file on disk, with the version and
  // signature checks of an open (VARSEK_OLDVERSION for an older file version, whose layout
  // this engine does not read). `password` receives the text of the session password that
  // unlocks an encrypted table (asked for as at open: VARSEK_NOTSUFFTABLERIGHTS without
  // one), empty for a table without password.
  static constexpr size_t kDataHeaderSize = 512;
  void GetDataHeader(uint8_t* header, std::string& password);

  // --- record-block writes ---
  // A record with its field values and BLOB contents in one call (one round trip for a remote
  // client). The packed values hold, for every field of the table in field order, its null
  // byte and PhysicalSize value bytes; for a BLOB field instead 9 bytes: the presence byte, the
  // length of the contents (4) and their offset within the packed values (4), little-endian.
  // A record that fails does not raise: its buffer's status byte becomes 2 and its link field
  // holds the error code. A bookmark that is not found clears the buffer, sets its status byte
  // to 1 and puts VARSEK_KEYORRECDELETED into its link field.
  static constexpr size_t kPackedBlobSize = 9;
  // Bytes of the packed values of one record without BLOB contents.
  size_t PackedValuesSize() const;
  // Sets the fields of `record` (its BLOB fields opened for writing and filled) and appends it,
  // standing on the new record; `bookmark` (BookmarkSize bytes, or null) receives its
  // bookmark. Returns the records written: 1, or 0 after a failure.
  uint32_t AddRecordBlock(uint8_t* record, std::span<const uint8_t> packed, uint8_t* bookmark);
  // Positions on `bookmark` (BookmarkSize bytes), begins an edit with `record` as the image
  // the caller read, sets the fields and modifies the record; `bookmark` receives the new
  // bookmark. Any failure cancels the edit. Returns 1, or 0.
  uint32_t UpdateRecordBlock(uint8_t* record, std::span<const uint8_t> packed, uint8_t* bookmark);
  // For each of `count` record images (consecutive) and bookmarks (consecutive, BookmarkSize
  // bytes each): positions on the bookmark, deletes the record the image holds (status byte
  // 1) and steps back one record. Returns the records deleted.
  uint32_t DeleteRecordBlock(uint32_t count, uint8_t* records, const uint8_t* bookmarks);

  // --- record modification ---
  // Each operation is one unit under the table write lock (with the table's transaction byte
  // outside a transaction) and is flushed before the lock goes. Failures release what the
  // operation took, leave the table as it was, pass the engine's error event (fail, abort:
  // return silently, retry: run again from the before trigger) and are raised otherwise.
  // VARSEK_OSEACCES on a read-only cursor.

  // A new record image: zero-filled, the field defaults applied.
  void InitRecord(uint8_t* buffer);
  // Inserts the record; it becomes the current record (position_on_new: the cursor stands on
  // it, else the cursor keeps its place) and `buffer` receives its physical number in its link
  // field. VARSEK_KEYVIOL (index name, "Primary") for a duplicate in a unique index.
  void AppendRecord(uint8_t* buffer, bool position_on_new = true,
                    const TAppendOptions& options = {});
  // Appends `count` record images (RecordSize bytes each) as one modification, leaving the
  // cursor's place to its next operation. On an exclusive in-memory table without BLOB fields
  // or text index (a query result being filled) the records are written without record locks
  // or record hashes and each empty index is loaded page by page from its keys; anywhere else
  // each record is appended as AppendRecord would.
  void AppendRecords(const uint8_t* rows, size_t count);
  // Rewrites the record being edited (the current record when no edit was begun) with
  // `buffer`; only the index keys that changed are touched. VARSEK_KEYORRECDELETED when the
  // record was changed or deleted meanwhile (optimistic protocol, or a deleted record).
  void ModifyRecord(uint8_t* buffer, bool release_lock = true, bool skip_key_check = false,
                    bool reposition = true);
  // Deletes the record `buffer` holds (its link field names it; the current record when it
  // does not); the cursor then stands on the following record. VARSEK_KEYORRECDELETED when the
  // stored record differs from `buffer` or is deleted already.
  void DeleteRecord(const uint8_t* buffer, bool reposition = true);
  // Ends an edit: releases the pessimistic edit lock and clears the pre-edit image.
  void CancelRecord();
  // Releases a record lock of this table.
  void UnlockRecord(uint32_t record_number);
  // The user table lock (every record of the table); nothing for exclusive cursors.
  // VARSEK_LOCKED when the table lock or any record lock is held through the shared table
  // already, or the lock stays unavailable through the session's retries; taking it refreshes
  // the cursor when the table changed. UnlockTable without the lock: VARSEK_UNLOCKFAILED.
  // Inside a transaction the unlock waits for the transaction's end.
  void LockTable();
  void UnlockTable();
  // Writes the table's modified buffers, respectively flushes the operating system buffers.
  void FlushBuffers();
  void FlushOSBuffers();
  // Triggers and error events are not fired for this cursor (restructuring, imports).
  void SetTriggersOff(bool value) { writer_.SetTriggersOff(value); }
  bool TriggersOff() const { return writer_.TriggersOff(); }
  // The record number locked by the pending pessimistic edit (0: none).
  uint32_t EditLock() const { return writer_.EditLock(); }

  // --- BLOB fields of a record buffer ---
  // A BLOB field's 8 reference bytes in a record buffer name its chain (first block, stamp).
  // Opening the field reads the whole value into a buffer of the cursor and puts the buffer's
  // negative handle in place of the first block; the other operations work on that buffer
  // through the handle. Posting the record (AppendRecord, ModifyRecord) writes every modified
  // buffer as a new chain with a new stamp, puts the written references into the caller's
  // record buffer and frees the buffers it named; CancelRecord frees every buffer.
  // `field_number` names a BLOB field (1 .. FieldCount), else VARSEK_NOTABLOB.

  // Opens the field of `record` (its link field names the stored record, 0 for a new one) and
  // returns the value's size; the field's null flag becomes "size > 0". A reference that names
  // an open buffer already opens that one again (VARSEK_INVALIDBLOBOFFSET when it names none);
  // opening it for writing makes it writable and, without auto_free, no longer freed
  // automatically. A stale record image (another cursor rewrote the value) reads the reference
  // as now stored (VARSEK_KEYORRECDELETED when the record is gone). VARSEK_OPENBLOBLIMIT beyond
  // kMaxOpenBlobs buffers; VARSEK_OSEACCES for writing on a read-only cursor. auto_free: the
  // buffer is freed after the next posted record (engine-internal opens).
  uint32_t OpenBlob(int field_number, uint8_t* record, TBlobOpenMode mode, bool auto_free = false);
  // Copies min(count, size - offset) bytes of the open value (0 when offset >= size).
  uint32_t GetBlob(int field_number, const uint8_t* record, uint32_t offset, uint32_t count,
                   uint8_t* destination);
  // Writes `count` bytes at `offset`, growing the value as needed (only for a buffer opened for
  // writing; otherwise nothing happens). The null flag follows the size.
  void PutBlob(int field_number, uint8_t* record, uint32_t offset, uint32_t count,
               const uint8_t* source);
  // Resizes the value (only for a buffer opened for writing). The null flag follows the size.
  void TruncateBlob(int field_number, uint8_t* record, uint32_t new_size);
  uint32_t GetBlobSize(int field_number, const uint8_t* record);
  // Closes one open of the field; the last one frees the buffer and gives `record` its first
  // block number back (the stamp bytes stay). A reference that names no open buffer (freed
  // already, by CancelRecord for instance) is left alone. The other operations raise
  // VARSEK_INVALIDBLOBHANDLE for such a reference.
  void FreeBlob(int field_number, uint8_t* record);
  // Frees every open buffer (all), else those opened with auto_free. Record buffers that name
  // freed buffers keep the handles, which then name nothing.
  void FreeAllBlobs(bool all) override;
  size_t OpenBlobCount() const { return open_blob_count_; }
  // The bytes the open BLOB buffers hold (a server bounds a session's total).
  uint64_t OpenBlobMemory() const;
  // The field number of the open buffer that `remote_handle` (the negated reference OpenBlob
  // put into a record) names, or 0 when it names none of this cursor's buffers.
  int OpenBlobField(uint32_t remote_handle) const;

  // --- change detection ---

  // The strict change check once (table read lock, refresh when changed), then the read lock
  // is released.
  void RefreshCursor();

  // --- table services ---

  // The table's semaphore k: success, never raising (false when the cursor is closed).
  bool LockSemaphore(int32_t semaphore);
  bool UnlockSemaphore(int32_t semaphore);
  // The sum of the sizes of the table's files; 0 when the cursor is not open.
  uint64_t TableSize() const;
  // The open table's text indexing parameters: its stop words and its sets of space and include
  // characters, or the engine's defaults when the table keeps none.
  void GetTextIndexParams(TTextIndexParams& params);

  // --- whole-table operations ---
  // Entry points of the classes of table_maintenance.h, table_alter.h, table_verify.h and
  // index_maintenance.h, which work on the shared table and the directory.

  // The callbacks OnProgress, OnLog and OnDataLost come with TMaintenanceEvents.

  // Empties the table: no records, empty indexes, no BLOB blocks; the structure and the text
  // indexing parameters stay. Needs an exclusive, writable cursor (VARSEK_NEEDEXCLACCESS,
  // VARSEK_OSEACCES). The cursor then stands at the beginning.
  void EmptyTable();
  // Verifies the table (verify_only) or repairs what it finds, opening it exclusively; the
  // cursor names the table and must be closed (VARSEK_TABLEOPEN). force_index_rebuild makes
  // repair rebuild every index in any case. Log lines and progress go to the callbacks. True
  // when nothing was wrong.
  bool RepairTable(bool verify_only, bool force_index_rebuild = false);
  // Creates the table the (closed) cursor names after checking the structure against every
  // definition limit; VARSEK_TABLEEXISTS for an existing table unless overwrite. With
  // open_next (a local table the cursor opens exclusively at once, as a query's result table)
  // the open reuses the object that wrote the files (TDataDirectory::CreateTable).
  void CreateTable(const TTableStructure& structure, bool overwrite = false,
                   bool open_next = false);
  // The structure of the open table, or of the named one (opened for the call).
  void GetTableStructure(TTableStructure& structure);
  // The named table's files (closed cursor): deleted, renamed, or copied under new_name into
  // the same directory or into directory_path (VARSEK_TABLEEXISTS when the target exists).
  void DeleteTable();
  void RenameTable(std::string_view new_name);
  void CopyTable(std::string_view new_name, std::string_view directory_path = {});
  // Rewrites the table without deleted records, physically in the order of the index ("" the
  // primary index), with fresh indexes; the old files are kept under the backup extensions
  // unless no_backup. A failure leaves the table as it was.
  void OptimizeTable(std::string_view index_name, bool no_backup = false);
  // Tables of older file versions do not open (VARSEK_OLDVERSION); a current one is logged as
  // such and left alone.
  void UpgradeTable();
  // A new structure for the table the (closed) cursor names, checked as at create. Layout,
  // encryption, locale or size changes rebuild the table through a temporary one, converting
  // each field's values (the data-loss callback is asked about every value or record that
  // cannot be kept); index and full-text changes rebuild the index file in place; anything
  // else is written into the headers. The old files are kept under the backup extensions
  // unless no_backup. LastAutoInc -1 keeps the table's. False when the application stopped the
  // pass through the data-loss callback: the table is then as it was.
  bool AlterTable(const TTableStructure& structure, bool no_backup = false);
  // On an exclusive, writable cursor. The new index gets the keys of every active record: a
  // duplicate in a unique index fails with VARSEK_KEYVIOL and leaves the table as it was,
  // unless drop_duplicates (the data-loss callback may still stop it), which deletes the
  // record. VARSEK_PRIMARYKEYREDEFINE when a primary index other than the default exists.
  void AddPrimaryIndex(const TIndexDescriptor& index, bool drop_duplicates = false);
  void AddSecondaryIndex(const TIndexDescriptor& index, bool drop_duplicates = false);
  // By name ("" the primary index, which falls back to the default one on RecordID);
  // VARSEK_INVALIDINDEXNAME for an unknown name. Then every index from the last down.
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();

  // --- checks ---

  // Raises an engine error naming the table; the state checks of the operations.
  [[noreturn]] void Raise(uint16_t code, std::string_view index_name = {},
                          std::string_view field_name = {}) const override;
  void RequireOpen() const;
  void RequireWritable() const;
  // For a cursor the engine works through on behalf of an operation already checked (the new
  // table of an alter, the table a query result is saved to): no further questions.
  void TrustOperations() { granted_rights_ = ~uint32_t(0); }
  // The locale of the open table's Strings.
  const platform::Locale* Locale() const override { return locale_; }

  // --- state ---
  // As the last operation left it: a change by others shows at the next operation.

  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  // A current record: neither BOF nor EOF.
  bool HasCurrentRecord() const { return !bof_ && !eof_; }
  // The number of visible records (within the range).
  uint32_t RecordCount() const;
  // 1-based number of the current record within the range; 0 without a current record.
  uint32_t RecordNumber() const;
  // The physical record number of the current record (0: none).
  uint32_t PhysicalRecordNumber() const override { return HasCurrentRecord() ? physical_ : 0; }
  // Index order: the key length; physical order: 4.
  size_t BookmarkSize() const;
  // Writes the bookmark into `out` (BookmarkSize bytes) and returns its size: the key of the
  // current record, or its physical record number; 0 bytes without a current record.
  size_t GetBookmark(uint8_t* out) const;
  // Compares two bookmarks of this cursor's order (keys as keys, record numbers as signed
  // numbers): -1, 0 or 1. An empty bookmark sorts before every other.
  int CompareBookmarks(std::span<const uint8_t> a, std::span<const uint8_t> b) const;

  // --- record images ---

  // A projection with computed columns: the table's record and the computed values behind it.
  uint16_t RecordSize() const { return view_ ? view_->RecordSize : record_size_; }
  // The current record as last read.
  const uint8_t* CurrentRecord() const override { return current_.data(); }
  // One field of a record image the caller holds (1 .. FieldCount, -1 RecordID, -2
  // RecordHash): copies the value bytes into `value` (room for the field's PhysicalSize) and
  // returns whether it is present. A number that names no field raises VARSEK_INVALIDFIELDNAME.
  bool GetField(int field_number, const uint8_t* record, uint8_t* value) const;
  // Stores a value in its field encoding (null: NULL) with the storing rules of the record.
  void PutField(int field_number, uint8_t* record, const uint8_t* value, size_t length) const;
  // A BLOB value of a record image, read through a BLOB buffer on the record's reference.
  void ReadBlobValue(const TFieldDescriptor& field, const uint8_t* record,
                     std::vector<uint8_t>& value);

  // --- the columns a live query result shows (data_cursor_view.cpp) ---
  // A projection names table fields in its own order under its own names, and columns computed
  // from them. Its records are the table's images, followed by the computed values (RecordSize
  // covers both), so a projected cursor reads, edits and posts as any other; only field numbers
  // and names are its own, mapped to the table's where the cursor takes them.
  struct TViewColumn {
    int16_t TableField = 0;
    std::string Name;
    // A computed column: a verified tree over the table's columns (bound by their field
    // numbers, reading no BLOB), and the type, subtype, size and scale of its value.
    const TExpToken* Expression = nullptr;
    TFieldDescriptor Shape;
  };
  // Shows the open table through `columns` (1 .. kMaxFieldCount of them): fields 1 .. n are
  // the columns, renamed, computed ones read-only (flagged computed); the table's other fields
  // follow hidden, so that every table field has a number (an insert keeps their defaults, an
  // index names only numbered fields). VARSEK_INVALIDFIELDNAME for a column that names no table
  // field; VARSEK_RECTOOBIG when the computed values do not fit behind the record.
  void SetView(std::span<const TViewColumn> columns);
  // Evaluates the computed columns of a record image (RecordSize bytes) from its table fields:
  // every read does, and a caller that changed a field of an image it edits.
  void ComputeFields(uint8_t* record) const;
  bool HasView() const { return view_ != nullptr; }
  // The fields callers see: the projection's, else the table's.
  std::span<const TFieldDescriptor> Fields() const;
  // The index descriptor of a slot with its field numbers as Fields() numbers them.
  TIndexDescriptor FieldsIndexDescriptor(int slot) const;

  // Consecutive records the cursor expects to read next in a direction: the data file's
  // read-ahead asks for it.
  uint32_t ReadAheadCount(TReadDirection direction) const;

  // The block read size (the dataset's): how many records a remote cursor's first step in a
  // direction asks the server for at once (at least 1; further steps in the same direction ask
  // for more). A dataset reads its record blocks of this many records.
  void SetBlockReadSize(uint32_t count) { block_read_size_ = std::max<uint32_t>(count, 1); }
  uint32_t BlockReadSize() const { return block_read_size_; }

  // Stands the cursor at BOF or EOF as a client cursor reports it (a server cursor keeping in
  // step with its client), before SetToBookmark with keep_crack.
  void SetCrackState(bool bof, bool eof);

  // --- import, export and record streams ---
  // Entry points of TTextTransfer (import_export.h) and TRecordStream (record_stream.h).

  // Text files: lines end with CR LF (LF alone and CR alone are read as line ends too); values
  // are separated by the delimiter and are unquoted (leading blanks skipped) or in single or
  // double quotes, a doubled quote standing for one; quoted values may span lines. Files are
  // read and written in chunks of kTextChunkSize bytes.
  static constexpr size_t kTextChunkSize = 65528;
  // The longest value text an import reads (longer texts are cut).
  static constexpr size_t kMaxImportValueLength = 512;
  // An import appends in one transaction on the table and writes what it has whenever the
  // caches hold this many bytes of units it used since the last write.
  static constexpr uint64_t kImportBatchBytes = uint64_t(64) << 20;
  uint64_t ImportBatchBytes = kImportBatchBytes;

  struct TTextFormat {
    char Delimiter = ',';
    // The columns in file order, named by FieldNumber (descriptors as the cursor's fields give
    // them). Import: ignored when FieldNamesFirst is set.
    std::vector<TFieldDescriptor> Fields;
    // Export: the first line holds the field names. Import: the first line names the columns.
    bool FieldNamesFirst = false;
    std::string DateFormat{kDefaultDateFormat};
    std::string TimeFormat{kDefaultTimeFormat};
    char DecimalSeparator = '.';
  };
  // Progress of an import, export or stream operation: the whole percentage done.
  using TTransferProgress = std::function<void(uint8_t percent)>;
  // Receives the text of an export in pieces of at most kTextChunkSize bytes.
  using TTextSink = std::function<void(std::string_view piece)>;

  // Writes every visible record from the beginning as one line into a new file (replacing an
  // existing one), respectively hands the text to `sink`. VARSEK_EXPORTERROR for an empty
  // field list, an unusable delimiter or a value that has no text form.
  void ExportTable(std::string_view file_name, const TTextFormat& format,
                   const TTransferProgress& progress = {});
  void ExportTable(const TTextSink& sink, const TTextFormat& format,
                   const TTransferProgress& progress = {});
  // Appends one record per line of the file; returns the number appended. Malformed text
  // raises VARSEK_IMPORTERROR whose Line and Column name the place; the records appended
  // before it stay.
  uint32_t ImportTable(std::string_view file_name, const TTextFormat& format,
                       const TTransferProgress& progress = {});
  // On a remote cursor the two above name a file in the server's database directory and run
  // on the server. These read and write a file of this machine whatever the session (a remote
  // cursor's records travel through its reads and appends).
  void ExportLocalFile(std::string_view file_name, const TTextFormat& format,
                       const TTransferProgress& progress = {});
  uint32_t ImportLocalFile(std::string_view file_name, const TTextFormat& format,
                           const TTransferProgress& progress = {});

  // Binary record streams: signature digest, version, field descriptions, then the records.
  static constexpr int64_t kStreamVersion = 42200;
  // Streams older than this carry no usable RecordHash (mode 1 computes it).
  static constexpr int64_t kStreamHashVersion = 41800;
  static constexpr uint8_t kStreamPlain = 0;
  static constexpr uint8_t kStreamVisibleChanges = 1;   // every visible record with its header
  static constexpr uint8_t kStreamPhysicalChanges = 2;  // marked records in physical order
  void SaveToStream(uint8_t mode, std::vector<uint8_t>& stream,
                    const TTransferProgress& progress = {});
  // Mode 0 appends the records, mode 1 appends them keeping RecordID and RecordHash, mode 2
  // applies them by their headers (link 0 insert, status 1 delete, else modify).
  // VARSEK_LOADSTREAMERROR for a malformed stream; the records loaded before stay.
  void LoadFromStream(std::span<const uint8_t> stream, uint8_t mode,
                      const TTransferProgress& progress = {});

  // What a mode 2 load was doing with a record that failed.
  enum class TApplyKind : uint8_t { Insert = 0, Modify = 1, Delete = 2 };
  // Asked about a record of a mode 2 load that failed: the link field, the kind, the error,
  // the stream's record and the table's version of it (null when there is none). Fail raises
  // the error, abort ends the load silently, retry tries the same record again. Without a
  // hook the error is raised.
  using TApplyErrorHook =
      std::function<TErrorAction(int32_t link, TApplyKind kind, const std::exception_ptr& error,
                                 const uint8_t* stream_record, const uint8_t* table_record)>;
  TApplyErrorHook OnApplyError;

 private:
  friend class TTableAccess;
  // Asks the session's rights hook for the rights an operation needs on the cursor's database
  // (TDataSession::CheckRights), once per right and cursor: a cursor's operations all act on
  // the one database, and a hot loop of appends asks only the first time.
  void RequireRights(uint32_t rights) {
    if ((granted_rights_ & rights) != rights) GrantRights(rights, false);
  }
  // At least one of them (TDataSession::CheckAnyRight): transactions and locks.
  void RequireAnyRight(uint32_t rights) {
    if ((granted_rights_ & kAnyRightGranted) == 0) GrantRights(rights, true);
  }
  // Thrown inside an operation when a read found the table changed by another process.
  using TRestart = TOperationRestart;
  // What an operation restores before it refreshes and starts again.
  struct TSnapshot {
    TKeyPosition Position;
    uint32_t Physical;
    bool Bof;
    bool Eof;
    bool RefoundFollowing;
  };
  void RequireIndexOrder() const;
  // Runs an operation: change check, body, restart after a changed read, read lock released.
  template <class Body>
  auto Run(Body&& body);
  void ReleaseReadLock(bool quietly);
  TSnapshot Snap() const { return {position_, physical_, bof_, eof_, refound_following_}; }
  void Restore(const TSnapshot& snapshot);

  // The change check every operation begins with (strict: under the table read lock).
  void CheckForChanges(bool strict);
  void CacheCounters();
  bool CountersChanged() const;
  // Counters cached, counts and range bounds recomputed, position re-found.
  void Refresh() override;
  void ComputeBounds();
  // The bounds after the cursor's own change of one record (now active or not); the bounds
  // were current before it when no other change came between.
  void BoundsAfterOwnChange(bool bounds_were_current, uint32_t number, bool now_active);
  void ComputeActiveRecords();
  // Clears every record of the data file's free chain from `records` (which holds them all
  // beforehand); a chain that leaves the file, loops or names an active record is corruption.
  void ClearFreeChain(TRecordsBitmap& records);
  void Refind();
  void SelectIndex(uint8_t index);

  TIndexTree Tree() const;
  // Tree results: Changed restarts the operation.
  bool Check(TTreeStep step) const;
  bool RangeEmpty() const { return range_start_ == 0 || range_end_ < range_start_; }
  bool InRange(uint32_t sequence) const {
    return sequence >= range_start_ && sequence <= range_end_;
  }

  // Position primitives (inside Run). They set the position and flags and load the record;
  // LoadCurrent loads the record of the current index entry.
  void SetNoRecord();
  // BeginInternal positions on the first visible record and loads it (BOF set); Find and the
  // key searches stand on that record afterwards. SetBeforeFirst is the BOF a caller asks for
  // (open, SetToBegin, a new index or range): in unfiltered index order it reads nothing, since
  // the first record is loaded by the step that goes to it.
  void BeginInternal();
  void SetBeforeFirst();
  void EndInternal();
  // Positions on the key with sequence number n (inside the range), loading it.
  void PositionOnSequence(uint32_t n);
  void PositionOnPhysical(uint32_t n, TReadDirection direction = TReadDirection::Forward);
  bool StepForward();
  bool StepBackward();
  // The record of an index step: read with the walk's read-ahead, and when it missed the cache,
  // the records of the entries ahead in the leaf too.
  void ReadStepRecord(const TKeyPosition& position, uint32_t record, bool forward);
  // Whether this operation holds the table read lock, so that a read costs no lock of its own.
  bool ReadLockHeld() const;
  // Searches `key` over `length` bytes: positions on the first key not below it in the range,
  // or, beyond the range, on its last key with EOF set (a key below the range start goes to
  // BOF). Returns whether the key found equals the search over `length`.
  bool GoToKey(const uint8_t* key, size_t length);
  // Positions on a key's known place in the unfiltered index, or at the range's edge as GoToKey
  // does when the place lies outside the range; returns whether it is inside.
  bool GoToPosition(const TKeyPosition& position);
  void LoadCurrent();
  void ReadRecord(uint32_t number, TReadDirection direction, uint8_t* image);
  void ClearCurrent();
  bool BookmarkInternal(std::span<const uint8_t> bookmark, bool keep_crack);
  uint16_t NextInternal(uint8_t* buffer);
  uint16_t PriorInternal(uint8_t* buffer);
  uint16_t FillBlock(bool forward, uint32_t count, uint8_t* records, uint8_t* bookmarks,
                     uint32_t& filled);
  void CopyOut(uint8_t* buffer) const;

  // Locate: the index that serves it (-1: none), the compared key length, the two searches.
  int LocateIndex(std::span<const int16_t> fields, bool case_insensitive) const;
  size_t LocateLength(const TKeyLayout& layout, size_t field_count, int partial_length) const;
  bool LocateThroughIndex(int slot, std::span<const int16_t> fields, const uint8_t* values,
                          int partial_length);

  // Record blocks: the packed values into a record.
  void SetPackedValues(uint8_t* record, std::span<const uint8_t> packed);

  // BLOB buffers and posting.
  // TBlobOwner: the next stamp from the data header; the reference a stored record holds now.
  int32_t NextBlobStamp() override;
  bool ReadStoredReference(uint32_t record_number, const TFieldDescriptor& field,
                           TBlobReference& reference) override;
  const TFieldDescriptor& BlobFieldOf(int field_number) const;
  static int32_t BlobHandle(size_t slot, uint32_t generation);
  // The open buffer a reference names (null: none); `slot` receives its slot.
  // The open buffer a handle's value (-handle - 1: generation * 128 + slot) names, or none.
  TBlobBuffer* BlobOfHandleValue(uint32_t value, size_t* slot) const;
  TBlobBuffer* FindBlob(const TFieldDescriptor& field, const uint8_t* record,
                        size_t* slot = nullptr) const;
  // The open buffer of the field, else VARSEK_INVALIDBLOBHANDLE.
  TBlobBuffer& RequireBlob(const TFieldDescriptor& field, const uint8_t* record) const;
  void FreeBlobSlot(size_t slot);
  // Frees the buffers a record buffer names (its references are left as they are).
  void FreeRecordBlobs(const uint8_t* record) override;
  // Frees the buffers opened as views of the old contents.
  void FreeOldContentBlobs() override;

  // The full-text word keeper of the record writer (the filters search by it).
  TTextIndexer* TextIndexer() { return writer_.TextIndexer(); }

  // The record writer's view of the cursor (TWriteSite).
  TDataCursor& Cursor() override { return *this; }
  void RequireWriteAccess(uint32_t rights, bool any_right) override;
  uint16_t HandOutCurrent(uint8_t* buffer) override;
  void RunOperation(TOperationBody& body) override;
  bool BoundsCurrent() const override { return !CountersChanged(); }
  void PostponeRefresh(bool postponed) override { refresh_postponed_ = postponed; }
  void AfterInsert(uint32_t number, const uint8_t* image, const TInsertedKey& own,
                   bool bounds_current, bool position_on_new, bool unpositioned) override;
  void AfterBulkInsert() override;
  void AfterModify(uint32_t number, const uint8_t* old_image, const uint8_t* image,
                   bool bounds_current, std::span<const bool> key_changed) override;
  void AfterDelete(uint32_t number, const uint8_t* old_image, const uint8_t* freed,
                   bool bounds_current) override;
  TBlobBuffer* BlobBufferOf(const TFieldDescriptor& field, const uint8_t* record) const override {
    return FindBlob(field, record);
  }

  TDataDirectory& directory_;
  const uint64_t serial_ = NextObjectSerial();
  std::unique_ptr<TCursorComponentLink> component_;
  uint32_t block_read_size_ = 1;
  TDataTable* table_ = nullptr;
  std::string table_name_;
  bool open_ = false;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool skip_change_checks_ = false;

  uint8_t index_ = 0;
  const TKeyLayout* layout_ = nullptr;
  uint16_t record_size_ = 0;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> locate_saved_;  // the current record while Locate searches

  TKeyPosition position_;
  uint32_t physical_ = 0;
  std::array<uint8_t, kMaxKeyLength> current_key_{};
  bool bof_ = true;
  bool eof_ = true;
  // Re-finding put the cursor on the record following one that vanished, and the caller has
  // not been given it yet: the next GetNextRecord returns it instead of stepping past it.
  bool refound_following_ = false;

  bool range_active_ = false;
  bool range_has_start_ = false;
  bool range_has_end_ = false;
  std::array<uint8_t, kMaxKeyLength> range_start_key_{};
  std::array<uint8_t, kMaxKeyLength> range_end_key_{};
  uint32_t range_start_ = 0;  // sequence numbers; range_start_ 0 = empty
  uint32_t range_end_ = 0;
  uint32_t key_count_ = 0;
  // The active records of the table in physical order (every record number below
  // NextRecordNumber except those on the free chain, less those the filters hide) and their
  // count, kept beside the bitmap because RecordCount asks for it often.
  TRecordsBitmap active_;
  uint32_t active_count_ = 0;

  int32_t data_changes_ = 0;
  int32_t index_changes_ = 0;
  int32_t blob_changes_ = 0;
  bool refresh_pending_ = false;
  // An unpositioned append runs: a pending refresh waits for the next operation that reads.
  bool refresh_postponed_ = false;
  bool force_strict_check_ = false;
  const platform::Locale* locale_ = nullptr;

  std::array<std::unique_ptr<TBlobBuffer>, kMaxOpenBlobs> blobs_;
  std::array<uint32_t, kMaxOpenBlobs> blob_generations_{};
  size_t open_blob_count_ = 0;
  int32_t blob_record_id_ = 0;  // the RecordID of the record an open reads (0: none known)

  // The rights the session's hook granted for this cursor (bits of database_rights.h), and
  // whether one of the rights that write was granted.
  static constexpr uint32_t kAnyRightGranted = 1u << 31;
  void GrantRights(uint32_t rights, bool any);
  uint32_t granted_rights_ = 0;
  TRecordWriter writer_{*this, directory_};
  // The projection: its descriptors (offsets are the table's), the table field of each and the
  // first projected field of each table field.
  // Computed columns: the descriptor their values are stored by (not flagged computed, which
  // the record helpers would not write) and the compiled tree.
  struct TComputedColumn {
    TFieldDescriptor Stored;
    std::unique_ptr<TExpToken> Expression;
  };
  struct TView {
    std::vector<TFieldDescriptor> Fields;
    std::vector<int16_t> TableFields;  // 0 for a computed column
    std::vector<int16_t> ViewFields;
    std::vector<TComputedColumn> Computed;
    std::unique_ptr<TRecordSource> Source;  // the table's fields of the image evaluated
    std::unique_ptr<TExpressionEvaluator> Evaluator;
    uint16_t RecordSize = 0;
  };
  std::unique_ptr<TView> view_;
  void AddComputedColumn(TView& view, const TViewColumn& column, uint32_t& computed_end);
  // A caller's field number as the table numbers it, and back (system fields pass; 0: none).
  int TableFieldNumber(int field_number) const;
  int ViewFieldNumber(int table_field) const;
  // A caller's field by number (the projection's or the table's); null when there is none.
  const TFieldDescriptor* CallerField(int field_number) const;
  // Binds a filter's column by the projection's visible names to the table field it shows.
  bool BindViewColumn(TExpToken& column) const;
  // --- the remote form (data_cursor_remote.cpp) ---
 public:
  // A cursor of a remote session: every operation is a request to the server's cursor, and
  // the cursor keeps the state each reply carries and a client copy of the table description.
  bool IsRemote() const { return remote_ != nullptr; }
  // Makes this remote cursor the client of a server cursor that is already open, a
  // statement's result: its handle, the table name and the description an OPENCURSOR reply
  // gives. A canned result is read-only, a live one writes the table through the server;
  // freeing the cursor frees the server cursor (and the result).
  void AttachRemoteCursor(uint32_t handle, std::string_view table_name, TWireReader& description,
                          bool read_only);
  // EDatabaseError for a remote cursor: for the operations that have no remote form.
  void RequireLocal() const;

 private:
  struct TRemoteCursor;
  friend struct TRemoteCursor;
  // The requests the remote form of the whole-table operations sends through the cursor.
  friend class TRemoteCursorRequests;
  struct TRemoteBlobCopy;
  TRemoteLink& Link() const;
  // The server cursor's handle; CREATECURSOR the first time.
  uint32_t RemoteHandle();
  TWireWriter& BeginRemote(uint16_t code);
  // Writes the client's position (bookmark, BOF, EOF) for a request the server cursor
  // follows; the records read ahead are dropped, since the server stands there afterwards.
  void WriteClientPosition(TWireWriter& request);
  TWireReader& ExchangeRemote();
  void ReadRemoteState(TWireReader& response);
  void ReadRemoteRecord(TWireReader& response, uint8_t* buffer);
  void DropReadAhead();
  void SyncReadAhead();
  void RemoteFree() noexcept;
  void RemoteOpenCursor(const TCursorOpenOptions& options);
  // The client's side of an open server cursor from an OPENCURSOR reply's description.
  void TakeRemoteOpen(TWireReader& response, const TCursorOpenOptions& options);
  void RemoteCloseCursor();
  void RemoteSetIndexName(std::string_view name);
  void RemotePosition(uint16_t code);
  uint16_t RemoteStep(bool forward, uint8_t* buffer);
  uint16_t RemoteGetCurRecord(uint8_t* buffer, bool lock);
  bool RemoteSetToRecNo(int64_t n);
  bool RemoteSetToBookmark(std::span<const uint8_t> bookmark, bool keep_crack);
  void RemoteSetToCursor(TDataCursor& other);
  void RemoteCloneCurRecord(uint8_t* buffer);
  void RemoteSetRange(const uint8_t* start, int start_field_count, const uint8_t* end,
                      int end_field_count, bool raw_keys);
  void RemoteFollowingRequest(uint16_t code);
  bool RemoteFind(const uint8_t* search, bool raw_key, int field_count, bool nearest,
                  int partial_length, uint8_t* result);
  bool RemoteLocate(std::span<const int16_t> field_numbers, const uint8_t* values,
                    bool case_insensitive, int partial_length, uint8_t* result);
  uint16_t RemoteReadBlock(uint16_t code, int64_t number, std::span<const uint8_t> bookmark,
                           uint32_t count, uint8_t* records, uint8_t* bookmarks, uint32_t& filled);
  uint32_t RemoteRefreshRecordBlock(uint32_t count, uint8_t* records, const uint8_t* bookmarks);
  uint32_t RemoteWriteRecordBlock(bool update, uint8_t* record, std::span<const uint8_t> packed,
                                  uint8_t* bookmark);
  uint32_t RemoteDeleteRecordBlock(uint32_t count, uint8_t* records, const uint8_t* bookmarks);
  void RemoteGetDataHeader(uint8_t* header, std::string& password);
  void RemoteAppendRecord(uint8_t* buffer, bool position_on_new);
  void RemoteModifyRecord(uint8_t* buffer, bool release_lock, bool reposition);
  void RemoteDeleteRecord(const uint8_t* buffer, bool reposition);
  // A post's reply: the written record becomes the current one when the server cursor stands
  // on it.
  void HoldPostedRecord(std::span<const uint8_t> record);
  // Whether an unlocked read may be served from what the client holds.
  bool RemoteReadsMayBeHeld() const;
  void RemoteSimple(uint16_t code);
  void RemoteUnlockRecord(uint32_t record_number);
  bool RemoteSemaphore(uint16_t code, int32_t semaphore);
  uint32_t RemoteOpenBlob(int field_number, uint8_t* record, TBlobOpenMode mode, bool auto_free);
  uint32_t RemoteGetBlob(int field_number, const uint8_t* record, uint32_t offset, uint32_t count,
                         uint8_t* destination);
  void RemoteBlobChange(uint16_t code, int field_number, uint8_t* record, uint32_t value,
                        std::span<const uint8_t> data);
  uint32_t RemoteGetBlobSize(int field_number, const uint8_t* record);
  void RemoteFreeAllBlobs(bool all);
  // The client's copy of a BLOB buffer the record names; with `load`, its value read once.
  TRemoteBlobCopy* RemoteBlobCopy(int field_number, const uint8_t* record, bool load);
  void WriteRemoteBlobs(TWireWriter& request, const uint8_t* record);
  void DropRemoteBlobs(const uint8_t* record);
  TFilter* RemoteAddExprFilter(const TExpToken& tree, const TExprFilterOptions& options,
                               bool owns_expression);
  TFilter* RemoteAddCallbackFilter(std::unique_ptr<TFilter> filter);
  void RemoteFilterRequest(uint16_t code, TFilter* filter);
  uint8_t RemoteFilterOptimizeLevel(const TFilter* filter) const;
  bool RemoteJudge(std::span<const uint8_t> record, uint32_t number);

  std::unique_ptr<TRemoteCursor> remote_;
  // The form of the whole-table operations (table_operations.h), chosen when the cursor is made.
  TTableOperations* operations_;

  // --- filters and locate through a filter (data_cursor_filter.cpp) ---
 public:
  static constexpr size_t kMaxFilters = 64;
  // Adds an inactive filter. The text is parsed and verified against the table's columns
  // (VARSEK_INVALIDFILTER, context "filter expression"; a result that is not Boolean is refused);
  // a tree is copied and verified the same way. VARSEK_INTERNALLIMIT beyond 64 filters.
  TFilter* AddExprFilter(std::string_view text, const TExprFilterOptions& options = {});
  TFilter* AddExprFilter(const TExpToken& tree, const TExprFilterOptions& options = {},
                         bool owns_expression = false);
  // A callback filter (level UN-OPTIMIZED); VARSEK_INVALIDFILTER without a callback.
  TFilter* AddCallbackFilter(TFilterCallback callback, void* object, bool ordered_last = false);
  // Each takes one filter of this cursor, or nullptr for all of them; a filter that is not in
  // the list raises VARSEK_NOSUCHFILTER. The visible records are recomputed and the cursor
  // re-finds its position among them.
  void DropFilter(TFilter* filter);
  void ActivateFilter(TFilter* filter);
  void DeactivateFilter(TFilter* filter);
  uint8_t GetFilterOptimizeLevel(const TFilter* filter) const;
  size_t FilterCount() const { return filters_.size(); }
  // Whether any filter is active.
  bool FilterActive() const override { return filter_active_; }
  // The records visible through range and filters, and the count without the filters.
  uint32_t FilteredRecordCount() const;
  uint32_t UnfilteredRecordCount() const;
  // Seconds the last activation took.
  double LastActivationSeconds() const { return activation_seconds_; }
  // Whether navigation runs on the sorted key list of a small filtered result.
  bool KeyListActive() const;
  // Records read to evaluate filter conditions since the cursor was opened.
  uint64_t FilterRecordsRead() const { return filter_records_read_; }
  // Positions on the first record whose fields (field_numbers[0 .. field_count - 1]) equal the
  // same fields of `values` (a field whose null byte is 0 is NULL), through a temporary filter
  // that is always dropped again. partial_length applies to the last field when it is a String.
  // Not found: the cursor goes back to where it stood and the result is false.
  bool LocateByFilter(int field_count, const int* field_numbers, const uint8_t* values,
                      bool case_insensitive, int partial_length, uint8_t* result);

 private:
  friend class TFilterBuilder;
  friend class TFilterOperation;
  friend class TFilterRecordSource;
  TFilter* InsertFilter(std::unique_ptr<TFilter> filter);
  // AddExprFilter with its columns named by the caller's fields (by_caller_names: the
  // projection's when there is one) or by the table's (the cursor's own searches).
  TFilter* AddFilterExpression(const TExpToken& tree, const TExprFilterOptions& options,
                               bool owns_expression, bool by_caller_names);
  size_t FilterSlot(const TFilter* filter) const;
  // The state that follows from the filters: cursor bitmap, count, key list, position.
  void RecomputeFilterState();
  // After the table's records or indexes changed under the cursor (empty, index changes): the
  // expression filters are planned again for the indexes that now exist and every active
  // filter's bitmap is built anew.
  void RefreshFiltersAfterTableChange();
  void ComputeCursorBitmap();
  void BuildKeyList();
  void BuildFilterBitmap(TFilter& filter);
  // Non-deleted records 1 .. the table's physical record count.
  void LiveRecords(TRecordsBitmap& out);
  void ApplyFilterToActiveRecords();
  void ResetFilters();
  // Navigation in index order while filters are active.
  bool FilteredIndexOrder() const { return filter_active_ && !PhysicalOrder(); }
  bool UsingKeyList() const;
  bool FilterVisible();
  bool FilterStepFrom(TKeyPosition position, bool forward, bool inclusive);
  bool FilterStep(bool forward);
  bool FilterEdge(bool last);
  bool FilterGoToKey(const uint8_t* key, size_t length);
  void FilterPositionOnNumber(uint32_t n);
  uint32_t FilteredRecordNumber() const;
  bool CountVisibleKeys(uint32_t first, uint32_t last, uint32_t& count) const;
  bool KeyListPosition(size_t i);
  size_t KeyListLowerBound(const uint8_t* key, size_t length) const;
  // Upkeep after this cursor's own writes (old_image null: insert; new_image null: delete).
  void FilterRecordWritten(uint32_t number, const uint8_t* old_image, const uint8_t* new_image);

  std::vector<std::unique_ptr<TFilter>> filters_;
  bool filter_active_ = false;
  TRecordsBitmap records_bitmap_;  // visible through range and filters
  TRecordsBitmap range_bitmap_;    // keys in the range (while a range and a filter are active)
  uint32_t filtered_count_ = 0;
  std::vector<uint8_t> key_list_;  // entries of key length + 4 bytes (record number), sorted
  size_t key_list_count_ = 0;
  bool key_list_valid_ = false;
  uint8_t key_list_index_ = kNoIndex;
  double activation_seconds_ = 0;
  uint64_t filter_records_read_ = 0;
  uint64_t filter_generation_ = 0;
  uint32_t filter_scan_ahead_ = 0;     // read-ahead of a filter pass in physical order
  std::vector<uint8_t> filter_image_;  // records read while building bitmaps and key lists
  mutable uint64_t number_cache_generation_ = ~uint64_t(0);
  mutable uint32_t number_cache_sequence_ = 0;
  mutable uint32_t number_cache_value_ = 0;
  mutable int32_t number_cache_changes_ = 0;
};

}  // namespace varsek
