// The cursor's write path: appending, modifying and deleting records, with everything a post does
// around them: the checks made before the table is touched (constraints, unique keys, BLOB
// buffers), the locks of one modification, the pessimistic edit lock, the full-text words, the
// posting of BLOB values and the flush of the post.
//
// The writer writes at the position of its cursor and moves that position afterwards; it sees
// the cursor through TWriteSite only. A remote cursor's writer is never opened: its posts are
// requests to the server cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/cursor/index_tree.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_header.h"

namespace varsek {

namespace platform {
class Locale;
}

class TBlobBuffer;
class TDataCursor;
class TDataDirectory;
class TDataTable;
class TRecord;
class TTextIndexer;
enum class TErrorEventKind : uint8_t;

// How AppendRecord treats the caller's record (the internal flags of restructuring and
// imports; the defaults are those of an ordinary insert).
struct TAppendOptions {
  // Keep the link field of the caller's image instead of clearing it.
  bool KeepLink = false;
  // Leave NULL AutoInc fields NULL instead of numbering them.
  bool KeepAutoInc = false;
  // Skip the duplicate-key checks of the unique indexes (the caller knows the keys are new).
  bool SkipKeyCheck = false;
  // Compute the RecordHash; without it the caller's hash is stored as it stands.
  bool ComputeHash = true;
  // Keep the RecordID of the caller's image (the table's last RecordID follows it up).
  bool KeepRecordID = false;
  // On an exclusive in-memory table, which no other table object reads, leave the written
  // units in the caches instead of writing them after every insert; the caller flushes the
  // table once it is filled. Ignored on any other table.
  bool DeferFlush = false;
  // Leave the cursor's bounds and position to its next operation instead of recomputing them
  // after every insert (ignored with position_on_new): a caller filling a table row by row
  // positions the cursor once the rows are in.
  bool Unpositioned = false;
};

// Thrown inside a cursor operation when a read found the table changed by another process: the
// operation's frame refreshes the cursor and runs the operation again.
struct TOperationRestart {};

// The body of a cursor operation, run by the cursor's operation frame (change check, restart
// after a changed read, read lock released).
class TOperationBody {
 public:
  virtual void operator()() = 0;

 protected:
  ~TOperationBody() = default;
};

// What the record writer sees of its cursor.
class TWriteSite {
 public:
  // The cursor itself, as the engine's events, the index trees' reads and the BLOB buffers
  // name it.
  virtual TDataCursor& Cursor() = 0;
  // The checks before a write: the session's rights (any_right: one of them is enough) and an
  // open, writable cursor.
  virtual void RequireWriteAccess(uint32_t rights, bool any_right) = 0;
  // Raises an engine error naming the table.
  [[noreturn]] virtual void Raise(uint16_t code, std::string_view index_name = {},
                                  std::string_view field_name = {}) const = 0;
  virtual bool Exclusive() const = 0;
  virtual const platform::Locale* Locale() const = 0;

  // The position: the current record's physical number (0: none) and image, the active index
  // (kNoIndex in physical order), whether a filter hides records.
  virtual uint32_t PhysicalRecordNumber() const = 0;
  virtual const uint8_t* CurrentRecord() const = 0;
  virtual uint8_t IndexNumber() const = 0;
  virtual bool FilterActive() const = 0;
  // Copies the current record into `buffer` (null: no copy) as GetCurRecord does, the caller
  // now holding it; returns 0, VARSEK_NOCURRREC, VARSEK_BOF or VARSEK_EOF.
  virtual uint16_t HandOutCurrent(uint8_t* buffer) = 0;

  // The operation frame, and the cursor's state within it: whether the cursor's bounds are
  // those of the table as it is (nobody changed it since), a refresh after the table write lock
  // found the table changed, a refresh left to the next reading operation while rows go in.
  virtual void RunOperation(TOperationBody& body) = 0;
  virtual bool BoundsCurrent() const = 0;
  virtual void Refresh() = 0;
  virtual void PostponeRefresh(bool postponed) = 0;

  // The cursor follows its own write (inside the frame, under the table write lock). `image`
  // is the record as written; bounds_current tells BoundsCurrent as it was before the write.
  // An insert: `own` is where its key went in the cursor's index; with position_on_new the
  // cursor stands on the new record, else it keeps its place (unpositioned: left to the next
  // operation).
  virtual void AfterInsert(uint32_t number, const uint8_t* image, const TInsertedKey& own,
                           bool bounds_current, bool position_on_new, bool unpositioned) = 0;
  // Records appended in bulk: the next operation computes the bounds and finds its place.
  virtual void AfterBulkInsert() = 0;
  // A modify: the cursor stands on the record again; key_changed tells for each index slot
  // whether the record's key changed.
  virtual void AfterModify(uint32_t number, const uint8_t* old_image, const uint8_t* image,
                           bool bounds_current, std::span<const bool> key_changed) = 0;
  // A delete: `freed` is the record's slot as freed; the cursor goes on to the record that
  // followed it.
  virtual void AfterDelete(uint32_t number, const uint8_t* old_image, const uint8_t* freed,
                           bool bounds_current) = 0;

  // The cursor's BLOB buffers: the open buffer a record's field names (null: none), and the
  // buffers a post leaves behind freed.
  virtual TBlobBuffer* BlobBufferOf(const TFieldDescriptor& field, const uint8_t* record) const = 0;
  virtual void FreeRecordBlobs(const uint8_t* record) = 0;
  virtual void FreeAllBlobs(bool all) = 0;
  virtual void FreeOldContentBlobs() = 0;

 protected:
  ~TWriteSite() = default;
};

class TRecordWriter {
 public:
  TRecordWriter(TWriteSite& site, TDataDirectory& directory);
  ~TRecordWriter();
  TRecordWriter(const TRecordWriter&) = delete;
  TRecordWriter& operator=(const TRecordWriter&) = delete;

  // The cursor opened its table locally, respectively closes it (the edit lock and the posting
  // state are given up; errors are swallowed).
  void Open(TDataTable& table);
  void Close() noexcept;
  // The table's structure or indexes changed under the cursor: the full-text state is read
  // again at the next write.
  void ForgetTableState();

  // The operations of the cursor's published methods of the same names (see there).
  void InitRecord(uint8_t* buffer);
  void AppendRecord(uint8_t* buffer, bool position_on_new, const TAppendOptions& options);
  // AppendRecords on a table where the records may go in bulk (see there); false, with nothing
  // done, anywhere else.
  bool AppendInBulk(const uint8_t* rows, size_t count);
  // GetCurRecord with lock: begins an edit of the current record.
  uint16_t BeginEdit(uint8_t* buffer);
  void ModifyRecord(uint8_t* buffer, bool release_lock, bool skip_key_check);
  void DeleteRecord(const uint8_t* buffer);
  void CancelRecord();
  void UnlockRecord(uint32_t record_number);
  // Releases the pessimistic edit lock, when one is held.
  void CancelEditLock();
  void SetTriggersOff(bool value) { triggers_off_ = value; }
  bool TriggersOff() const { return triggers_off_; }
  uint32_t EditLock() const { return edit_lock_; }

  // The steps whole-table operations share with the posts.
  // The record's pinned slot; VARSEK_KEYORRECDELETED for a number outside the file.
  TRecord* PinRecord(uint32_t number);
  // Keeps the full-text index's words of String and memo fields in step: old_image null for an
  // insert, new_image null for a delete.
  void IndexText(const uint8_t* old_image, const uint8_t* new_image, uint32_t number);
  // Gives the BLOB chains of a record being deleted back to the BLOB file's free stack and
  // empties its references.
  void ReleaseBlobChains(uint8_t* image);
  // The full-text index's word keeper; null when the table has no usable full-text index.
  TTextIndexer* TextIndexer();

 private:
  // Runs a body in the cursor's operation frame.
  template <class Body>
  void Run(Body&& body);
  // Runs a modification with the error event's fail/abort/retry.
  template <class Body>
  void RunModification(TErrorEventKind kind, uint8_t* record, Body&& body);
  void FireTrigger(int kind, const uint8_t* old_record, uint8_t* new_record, uint32_t number);
  // Takes the table write lock, refreshing the cursor when another process changed the table.
  void WriteLockForModification();
  void ApplyAutoInc(uint8_t* image);
  void CheckConstraints(const uint8_t* image) const;
  // VARSEK_KEYVIOL when a unique index already holds the key `image` makes.
  void CheckUniqueKey(int slot, const uint8_t* image);
  // Writes the table's changes; new BLOB chains go first.
  void FlushPosted(bool wrote_blobs);
  void AppendOnce(uint8_t* buffer, bool position_on_new, const TAppendOptions& options);
  bool AppendsInBulk();
  bool OptimisticEdits() const;
  // The physical number of the record an image names by its link field (the current record's
  // when it names none); VARSEK_NOCURRREC without either.
  uint32_t EditedRecordNumber(const uint8_t* image) const;
  void ModifyOnce(uint8_t* buffer, bool release_lock, bool skip_key_check);
  void DeleteOnce(const uint8_t* buffer);

  // BLOB posting: what posting does with each BLOB field of the record: decided and checked
  // before the table is touched (PrepareBlobPosting), the new chains written into `work`
  // (WriteBlobChains), the replaced chains of a modify released once the record naming the new
  // ones is written (ReleaseReplacedChains), the caller's buffer given the written references
  // and its buffers freed once the post succeeded (FinishBlobPosting).
  struct TBlobPost {
    const TFieldDescriptor* Field = nullptr;
    TBlobBuffer* Buffer = nullptr;  // the open buffer the caller's record names
    bool Write = false;             // written as a new chain
    TBlobRef Old;                   // the chain the stored record holds (modify)
    TBlobRef New;
  };
  void PrepareBlobPosting(const uint8_t* caller, uint8_t* work, const uint8_t* stored,
                          uint32_t number);
  bool WriteBlobChains(uint8_t* work);
  void ReleaseReplacedChains();
  // Releases the chain of a reference, restamping its blocks; a chain that is not the
  // reference's (another stamp) or is damaged is left alone.
  void ReleaseChain(TBlobRef ref, int32_t new_stamp);
  void FinishBlobPosting(uint8_t* caller, const uint8_t* written);
  const TBlobPost* PostOf(const TFieldDescriptor& field) const;
  // The value of a memo as the full-text index reads it: from the buffer being posted, else from
  // the chain of `image` (empty when the chain is not the record's).
  std::string_view MemoText(const TFieldDescriptor& field, const uint8_t* image, bool posted,
                            std::vector<uint8_t>& scratch);

  TWriteSite& site_;
  TDataDirectory& directory_;
  TDataTable* table_ = nullptr;
  uint16_t record_size_ = 0;
  // The image before an edit, the record being written, and the stored record it replaces.
  std::vector<uint8_t> pre_edit_, work_, stored_;
  std::vector<TBlobPost> blob_posts_;
  std::vector<uint8_t> old_text_, new_text_;
  bool triggers_off_ = false;
  uint32_t edit_lock_ = 0;  // the record the pessimistic edit holds locked
  std::unique_ptr<TTextIndexer> text_indexer_;
};

}  // namespace varsek
