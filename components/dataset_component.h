// The dataset classes that bind the framework's TDataSet to an engine cursor.
//
// TVARSEKBaseDataSet builds field definitions from engine field descriptors; TVARSEKDataSet is
// the cursor-backed dataset: it answers the framework's calls with cursor operations and keeps
// the framework's record buffers in the engine's record format; TVARSEKDBDataSet adds the
// session and database by name. The table and query components only add how the cursor is
// obtained.
//
// Record buffer, one per framework buffer, zero-filled:
//   record image      RecordSize bytes, the engine record exactly as the data file holds it
//   calculated fields CalcFieldsSize bytes (per field a has-value byte, then its data)
//   record number     4 bytes, signed: position in the active order
//   bookmark flag     1 byte (current, before first, after last, inserted)
//   spare             3 bytes
//   bookmark          the cursor's bookmark (room for the longest key of the table)
//
// Key buffers: six of RecordSize + 8 bytes, each a header (byte 0 modified flag, bytes 4..7 the
// number of key fields set) followed by a record image whose index fields hold key values.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "components/engine_component.h"
#include "engine/storage/table_header.h"
#include "engine/util/date_time_text.h"
#include "framework/dataset.h"
#include "framework/provider_support.h"

namespace varsek {

class TDataCursor;
class TDataDirectory;
class TFilter;
class TVARSEKDatabase;
class TVARSEKSession;

// The dataset components' own misuse messages.
namespace dataset_msg {
inline constexpr const char* kErrorCreatingHandle = "Error creating table handle";
inline constexpr const char* kNotEditing = "Table is not in edit or insert mode";
inline constexpr const char* kNotIndexField = "Field '%s' is not in the current index";
inline constexpr const char* kFieldCannotBeModified = "Field '%s' cannot be modified";
inline constexpr const char* kNoIndexFields = "No fields defined for the current index";
inline constexpr const char* kIndexFieldOutOfRange = "Field index out of range";
inline constexpr const char* kCannotAccessIndexField = "Cannot access index field '%s'";
inline constexpr const char* kNoLocateFields = "No fields specified for locate";
inline constexpr const char* kTooManyLocateFields = "Too many fields for locate";
inline constexpr const char* kBlobInLocate = "Blob field '%s' not allowed in locate or lookup";
inline constexpr const char* kMissingTableName = "Missing table name";
inline constexpr const char* kCircularDataLinks = "Circular data links are not allowed";
}  // namespace dataset_msg

class TVARSEKBaseDataSet : public TDataSet {
 public:
  explicit TVARSEKBaseDataSet(TComponent* owner = nullptr) : TDataSet(owner) {}

  // Always "4.22 Build 6"; setting it has no effect.
  std::string EngineVersion() const { return kVARSEKEngineVersion; }
  void SetEngineVersion(const std::string&) {}

 protected:
  // One field definition per engine field that is not hidden, numbered as the engine numbers
  // it; BLOB fields are never required.
  void InitFieldDefsFrom(std::span<const TFieldDescriptor> fields);
};

// How far the indexes serve the expression filter of a dataset (none without one).
enum TFilterOptimizeLevel : uint8_t { foNone = 0, foPartial = 1, foFull = 2 };

// The text format of an import or export: the columns by name (empty: every field of the
// table), the delimiter, whether the first line holds the field names, the date and time
// formats and the decimal separator.
struct TVARSEKTextTransfer {
  char Delimiter = ',';
  bool FieldNamesFirst = false;
  std::vector<std::string> Fields;
  std::string DateFormat{kDefaultDateFormat};
  std::string TimeFormat{kDefaultTimeFormat};
  char DecimalSeparator = '.';
};

// The key buffers of a dataset.
enum class TKeyIndex : int {
  kiLookup = 0,
  kiRangeStart,
  kiRangeEnd,
  kiCurRangeStart,
  kiCurRangeEnd,
  kiSave
};

// Provider support (TProviderSupport): errors become the framework's update error keeping the
// engine error code; SQL is supported with "\"" as the quote character; an update is offered to
// OnUpdateRecord first. The database datasets add the transactions, the table component the
// table name, order, key fields, parameters and its update object.
class TVARSEKDataSet : public TVARSEKBaseDataSet, public TProviderSupport {
 public:
  explicit TVARSEKDataSet(TComponent* owner = nullptr);
  ~TVARSEKDataSet() override;

  // ---- provider support ----
  // OnUpdateRecord: may apply an update itself (action uaApplied); any other action leaves it
  // to the update object or the provider. OnCachedUpdateError: asked about an update that
  // failed (fail, abort, skip, retry or applied; fail when unassigned).
  using TUpdateRecordEvent =
      std::function<void(TDataSet& dataset, const TProviderUpdate& update, TUpdateAction& action)>;
  using TUpdateErrorEvent = std::function<void(TDataSet& dataset, EUpdateError& error,
                                               TUpdateKind kind, TUpdateAction& action)>;
  TUpdateRecordEvent OnUpdateRecord;
  TUpdateErrorEvent OnCachedUpdateError;
  bool ProviderSQLSupported() override { return true; }
  std::string ProviderQuoteChar() override { return "\""; }
  EUpdateError ProviderUpdateError(const std::exception& error,
                                   const EUpdateError* previous) override;
  bool ProviderUpdateRecord(const TProviderUpdate& update) override;
  // OnCachedUpdateError's choice (fail without a handler).
  TUpdateAction ProviderUpdateErrorAction(EUpdateError& error, TUpdateKind kind) override;

  // The engine cursor while open (nullptr when closed).
  TDataCursor* Cursor() const { return cursor_; }
  uint16_t RecordSize() const { return record_size_; }
  // The optimize level of the expression filter the cursor runs for Filter (foNone while no
  // expression filter is installed).
  TFilterOptimizeLevel FilterOptimizeLevel() const;

  // Sets the installed filters and the range aside (the table component its master link too)
  // so that an internal operation reaches every record of the table; the key buffers wait in
  // a second set meanwhile. ResumeFilters puts everything back and goes to the first record.
  // Calls nest; both leave an inactive dataset alone.
  virtual void SuspendFilters();
  virtual void ResumeFilters();
  bool FiltersSuspended() const { return suspended_.has_value(); }
  // Provider updates run with the filters suspended.
  void ProviderSuspendFilters() override { SuspendFilters(); }
  void ProviderResumeFilters() override { ResumeFilters(); }

  bool AutoDisplayLabels() const { return auto_display_labels_; }
  void SetAutoDisplayLabels(bool value) { auto_display_labels_ = value; }
  bool CopyOnAppend() const { return copy_on_append_; }
  void SetCopyOnAppend(bool value) { copy_on_append_ = value; }

  // ---- framework overrides (public in the framework) ----
  void Post() override;
  void Cancel() override;
  bool GetCurrentRecord(TRecordBuffer buffer) override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;
  bool GetFieldData(TField* field, void* buffer) override;
  void SetFieldData(TField* field, const void* buffer) override;
  void SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) override;
  int GetBlobFieldData(int field_no, std::vector<uint8_t>& buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  void CloseBlob(TField* field) override;
  bool FindRecord(bool restart, bool go_forward) override;
  bool Locate(const std::string& key_fields, const TVariant& key_values,
              TLocateOptions options) override;
  TVariant Lookup(const std::string& key_fields, const TVariant& key_values,
                  const std::string& result_fields) override;

  // The record image of the current state (browse: the active record; edit and insert: the
  // record being edited; key editing: the key buffer's image; ...); nullptr when there is none.
  uint8_t* StateRecordBuffer();

  // Block reads. The block read size (default 1) is the number of records the cursor reads in
  // one request; while the framework refills its window of buffers (GetNextRecords,
  // GetPriorRecords) the cursor's block size is raised to the larger of the window's buffer
  // count and the block read size, so that a window of 50 records costs one record-block read
  // of the cursor rather than 50 record reads. The records a block read ahead are handed to the
  // framework one by one; the cursor is put back in step with the window when the refill ends.
  // The cursor holds the size (its remote read-ahead takes it too); while closed, the size the
  // next cursor gets.
  int CursorBlockSize() const;
  // The cursor's record reads since the dataset was made: single records (next, prior,
  // current) and record blocks.
  struct TCursorReads {
    uint64_t Records = 0;
    uint64_t Blocks = 0;
  };
  const TCursorReads& CursorReads() const { return cursor_reads_; }

 protected:
  // ---- what a descendant supplies ----
  // Creates and opens the cursor (nullptr: "Error creating table handle").
  virtual TDataCursor* CreateHandle() = 0;
  // Closes and frees the cursor the dataset owns.
  virtual void DestroyHandle(TDataCursor* cursor);

  // ---- framework hooks ----
  void OpenCursor(bool info_query) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalInitFieldDefs() override;
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InitRecord(TRecordBuffer buffer) override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalRefresh() override;
  void InternalGotoBookmark(const uint8_t* bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) override;
  void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  bool GetCanModify() override { return can_modify_; }
  int GetRecordCount() override;
  int GetRecNo() override;
  void SetRecNoImpl(int value) override;
  bool IsSequenced() override;
  void ClearCalcFields(TRecordBuffer buffer) override;
  void DoBeforeClose() override;
  void DoOnNewRecord() override;
  void SetFiltered(bool value) override;
  void SetFilterText(const std::string& value) override;
  void SetFilterOptions(TFilterOptions value) override;
  void SetOnFilterRecord(TFilterRecordEvent handler) override;
  void SetBlockReadSize(int value) override;
  int GetNextRecords() override;
  int GetPriorRecords() override;

  // ---- key buffers ----
  uint8_t* KeyBuffer(TKeyIndex index);
  uint8_t* KeyImage(TKeyIndex index) { return KeyBuffer(index) + kKeyHeaderSize; }
  bool KeyModified(TKeyIndex index);
  int KeyFieldCount(TKeyIndex index);
  void SetKeyFieldCount(TKeyIndex index, int count);
  void ClearKeyBuffer(TKeyIndex index);
  // SetKey / EditKey on a buffer: keep a save copy, clear it for SetKey, enter key editing.
  void SetKeyBuffer(TKeyIndex index, bool clear);
  // Assigns values to the active index's fields in order in the lookup buffer (or `index`).
  void SetKeyFields(TKeyIndex index, const std::vector<TVariant>& values);
  // The n-th (0-based) field of the active index.
  TField* IndexField(int n);
  int IndexFieldCount() const { return index_field_count_; }
  // Applies the range buffers: true when the range changed.
  bool SetCursorRange();
  // Removes the range: true when there was one.
  bool ResetCursorRange();
  // After the active index of the cursor changed: key information, range cancelled, buffers
  // rebuilt.
  void SwitchToIndex();
  // Reads the active index's fields from the cursor.
  void GetIndexInfo();

  // ---- filters ----
  // The cursor filters of the dataset: an expression filter made from Filter with the
  // FilterOptions (case-insensitive, no partial compare) and a callback filter that runs
  // OnFilterRecord. Installed (added and activated on the cursor) while Filtered is set or a
  // search forces them on; navigation, counts and Locate honour them through the cursor.
  bool FiltersInstalled() const { return expr_filter_ != nullptr || callback_filter_ != nullptr; }
  void InstallFilters() { ReplaceFilters(Filter(), FilterOptions(), bool(OnFilterRecord())); }
  // New filters from the text, options and callback: a text the cursor refuses leaves the
  // installed filters as they were.
  void ReplaceFilters(const std::string& text, TFilterOptions options, bool with_callback);
  void DropFilters();
  // Whether the record image passes OnFilterRecord (run with the dataset in filtering state on
  // a copy of it; a failing handler goes to the application's exception handling and the
  // record is accepted).
  bool RecordPassesCallback(const uint8_t* image);

  // ---- import, export and record streams on a cursor (the open one or one the descendant
  // opened for the operation); the open dataset leaves edit mode first and is resynchronised
  // afterwards. Progress goes to the given hook as whole percentages. ----
  using TPercentHook = std::function<void(uint8_t percent)>;
  void ExportThrough(TDataCursor& cursor, const std::string& file_name,
                     const TVARSEKTextTransfer& format, const TPercentHook& progress);
  uint32_t ImportThrough(TDataCursor& cursor, const std::string& file_name,
                         const TVARSEKTextTransfer& format, const TPercentHook& progress);
  void SaveThrough(TDataCursor& cursor, TStream& stream, const TPercentHook& progress);
  void LoadThrough(TDataCursor& cursor, TStream& stream, const TPercentHook& progress);
  // The open dataset before and after a table-wide change through its own cursor.
  void BeforeTableChange();
  void AfterTableChange();

  // The key buffer the current key editing works on.
  TKeyIndex CurrentKeyIndex() const { return key_index_; }
  void RaiseCursorCode(uint16_t code);
  // Positions and resynchronises after a search: false when the record vanished (8709).
  bool ResyncAfterSearch();
  // Locate and Lookup: checks the field list, assigns the values to a scratch record in a
  // temporary filtering state and maps the fields to engine field numbers.
  void PrepareLocate(const std::string& key_fields, const TVariant& key_values,
                     TLocateOptions options, std::vector<int16_t>& numbers, int& partial_length);
  // The cursor's locate: positions on the first record (in the active order) whose fields equal
  // the values of the scratch record; on failure the cursor stays where it was.
  bool CursorLocate(int count, const int16_t* numbers, const uint8_t* values, bool case_insensitive,
                    int partial_length, uint8_t* result);

  // First step of every destructor: a pending edit gives its record lock back and the
  // dataset counts as being destroyed, so that closing fires no events.
  void BeginDestruction();

  static constexpr int kKeyHeaderSize = 8;

  TDataCursor* cursor_ = nullptr;
  bool owns_cursor_ = true;

 private:
  int RecNoOffset() const { return record_size_ + CalcFieldsSize(); }
  int FlagOffset() const { return RecNoOffset() + 4; }
  int BookmarkOffset() const { return RecNoOffset() + 8; }
  int BufferSize() const { return BookmarkOffset() + bookmark_capacity_; }
  // The part of a record buffer in use: the room for longer bookmarks beyond the current
  // bookmark (kilobytes) is neither copied nor cleared per record.
  size_t UsedBufferSize() const {
    return size_t(std::min(BufferSize(), BookmarkOffset() + BookmarkSize()));
  }
  void FreeKeyBuffers();
  // Window refills: the cursor's block size raised for the refill of `wanted` records.
  int RefillWindow(bool forward);
  // Serves a next or prior record from the block read ahead, reading a new block when it is
  // used up; false when no block read applies (the caller reads a single record).
  bool ReadFromBlock(TRecordBuffer buffer, bool forward, uint16_t& code);
  // Drops the block read ahead; with records not handed out, the cursor goes back to the last
  // record handed out.
  void DropBlock();
  void ClearBlobModified();
  void FreeOpenBlobs(uint8_t* image);

  uint16_t record_size_ = 0;
  int bookmark_capacity_ = 0;
  bool can_modify_ = false;
  bool auto_display_labels_ = false;
  bool copy_on_append_ = false;
  int index_field_count_ = 0;
  std::array<int16_t, kMaxIndexFields> index_fields_{};
  bool index_no_case_ = false;
  std::vector<std::vector<uint8_t>> key_buffers_;  // six, RecordSize + 8 each
  // What SuspendFilters set aside: the second set of key buffers, the filter state and the
  // range.
  struct TSuspendedFilters {
    std::vector<std::vector<uint8_t>> KeyBuffers;
    bool Installed = false;
    std::string Text;
    TFilterOptions Options = 0;
    bool Range = false;
  };
  std::optional<TSuspendedFilters> suspended_;
  int suspend_depth_ = 0;
  TKeyIndex key_index_ = TKeyIndex::kiLookup;
  std::vector<uint8_t> old_values_;
  uint8_t* filter_buffer_ = nullptr;  // the record being filtered
  // A whole record buffer, calculated fields included, while Lookup reads the record it found.
  uint8_t* filter_calc_buffer_ = nullptr;
  std::vector<uint8_t> filter_record_;  // the candidate of the callback filter
  TFilter* expr_filter_ = nullptr;      // owned by the cursor
  TFilter* callback_filter_ = nullptr;  // owned by the cursor
  std::vector<uint8_t> field_scratch_;  // one field value, sized for the largest field
  std::vector<uint8_t> scratch_record_;

  // Block reads.
  int block_read_size_ = 1;
  int refill_wanted_ = 0;  // records the running window refill still needs
  struct TReadBlock {
    std::vector<uint8_t> Records, Bookmarks;
    std::vector<int32_t> RecordNumbers;
    uint32_t Filled = 0;
    uint32_t Next = 0;    // the next slot handed out
    uint16_t Status = 0;  // the block read's end: 0, VARSEK_EOF or VARSEK_BOF
    bool Forward = true;
    bool Pending = false;
  } block_;
  TCursorReads cursor_reads_;
};

// TVARSEKDBDataSet: a dataset that reaches the engine through a session and a database named by
// text. It holds a use of its database while any internal reason needs it (the cursor is open,
// a table operation runs).
class TVARSEKDBDataSet : public TVARSEKDataSet {
 public:
  explicit TVARSEKDBDataSet(TComponent* owner = nullptr);
  ~TVARSEKDBDataSet() override;

  const std::string& DatabaseName() const { return database_name_; }
  // Inactive only; "/" becomes "\".
  void SetDatabaseName(const std::string& value);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(const std::string& value);

  // The database component while a use is held (nullptr otherwise).
  TVARSEKDatabase* Database() const { return database_; }
  // The database directory while a use is held.
  TDataDirectory& DataDirectory();

  // ---- provider support: transactions of the database (held for the transaction) ----
  void ProviderStartTransaction() override;
  void ProviderEndTransaction(bool commit) override;
  bool ProviderInTransaction() override;
  // Through a temporary query on the dataset's database (TVARSEKDatabase::Execute).
  uint32_t ProviderExecuteCommand(const std::string& sql,
                                  const std::vector<TVariant>& params) override;

 protected:
  enum TDatabaseUse : uint32_t {
    duCursorOpen = 1,
    duTableOperation = 2,
    duProviderTransaction = 4,
    duPrepared = 8  // a query's prepared statement lives in the database directory
  };
  // Adds or removes one reason for holding the database: the first opens the database through
  // the session and registers the dataset, the last unregisters and closes it.
  void SetDatabaseUse(TDatabaseUse reason, bool value);
  void CloseCursor() override;

  // A scoped table operation holding the database.
  class TTableOperation {
   public:
    explicit TTableOperation(TVARSEKDBDataSet& dataset) : dataset_(dataset) {
      dataset_.SetDatabaseUse(duTableOperation, true);
    }
    ~TTableOperation() {
      try {
        dataset_.SetDatabaseUse(duTableOperation, false);
      } catch (...) {
        // A destructor, often run while the operation's own error is on its way: it must not throw.
      }
    }
    TTableOperation(const TTableOperation&) = delete;
    TTableOperation& operator=(const TTableOperation&) = delete;

   private:
    TVARSEKDBDataSet& dataset_;
  };

 private:
  std::string database_name_;
  std::string session_name_;
  uint32_t database_uses_ = 0;
  TVARSEKDatabase* database_ = nullptr;
  TVARSEKSession* session_ = nullptr;
};

// Installs the dataset module's hook into the session component (automatic session names).
void InstallDataSetSessionNameHook();

}  // namespace varsek
