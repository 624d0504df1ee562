// TDataSet: the generic dataset. It keeps a window of record buffers (BufferCount buffers plus a
// spare) over the records of a descendant's cursor, moves through it, and runs the states
// (browse, edit, insert, ...) and their events. A descendant answers the protected hooks:
// allocating and filling record buffers, positioning its cursor, posting, deleting, bookmarks and
// field data. Misuse raises EDatabaseError with the framework's messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/component.h"
#include "framework/errors.h"
#include "framework/field.h"
#include "framework/field_defs.h"
#include "framework/stream.h"
#include "framework/variant.h"

namespace varsek {

class TDataSource;
class TDataLink;

enum class TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening
};
enum class TGetMode { gmCurrent, gmNext, gmPrior };
enum class TGetResult { grOK, grBOF, grEOF, grError };
// Stored with every record buffer: where the buffer stands.
enum class TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
enum class TDataEvent {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deDisabledStateChange
};
enum class TDataAction { daFail, daAbort, daRetry };

// Resynchronisation: rmExact fails when the current record is gone; rmCenter puts it mid-window.
enum TResyncFlag : uint32_t { rmExact = 1, rmCenter = 2 };
using TResyncMode = uint32_t;
enum TLocateOption : uint32_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint32_t;
enum TFilterOption : uint32_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint32_t;

using TRecordBuffer = uint8_t*;
using TBookmark = std::vector<uint8_t>;  // empty: no bookmark

// A descendant must call Close() in its own destructor: the buffer hooks are gone by the time
// this base destructor runs.
class TDataSet : public TComponent {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
  using TDataSetErrorEvent = std::function<void(TDataSet&, EDatabaseError&, TDataAction&)>;
  using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

  explicit TDataSet(TComponent* owner = nullptr);
  ~TDataSet() override;

  // ---- opening and state ----
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  bool CanModify() { return GetCanModify(); }
  bool IsEmpty() const { return record_count_ == 0; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool ControlsDisabled() const { return disable_count_ != 0; }
  void DisableControls();
  void EnableControls();

  // ---- navigation ----
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);  // returns the distance moved
  void Refresh();
  virtual int RecordCount() { return GetRecordCount(); }
  virtual int RecNo() { return GetRecNo(); }
  void SetRecNo(int value) { SetRecNoImpl(value); }

  // ---- changes ----
  void Insert();
  void Append();
  void Edit();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  void UpdateRecord();  // the controls write their pending values
  void InsertRecord(const std::vector<TVariant>& values);
  void AppendRecord(const std::vector<TVariant>& values);
  void SetFields(const std::vector<TVariant>& values);  // empty variants leave a field alone

  // ---- bookmarks ----
  TBookmark Bookmark();
  void SetBookmark(const TBookmark& bookmark) { GotoBookmark(bookmark); }
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // Absent bookmarks sort after present ones; the descendant compares present ones.
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  // ---- fields ----
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const;  // "Feldindex außerhalb des gültigen Bereichs"
  // By view: the literal names callers pass make no string on the way.
  TField* FindField(std::string_view name) const;
  TField* FieldByName(std::string_view name) const;  // "Das Feld '%s' wurde nicht gefunden"
  TField* FieldByNumber(int field_no) const;
  // "A;B;C" → the fields, each by FieldByName.
  std::vector<TField*> GetFieldList(const std::string& field_names) const;
  TVariant FieldValues(const std::string& names) const;  // one name: the value; several: array
  void SetFieldValues(const std::string& names, const TVariant& value);
  TFieldDefs& FieldDefs() { return *field_defs_; }
  TIndexDefs& IndexDefs() { return *index_defs_; }
  bool DefaultFields() const { return default_fields_; }
  int CalcFieldsSize() const { return calc_fields_size_; }
  // Builds the field definitions (opening the cursor for it when the dataset is closed).
  virtual void InitFieldDefs();
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);

  // ---- searching and filtering ----
  // FindFirst/FindLast/FindNext/FindPrior run FindRecord, which a descendant implements to move
  // through the records that pass the filter even when Filtered is off; Found tells the result.
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  virtual bool FindRecord(bool restart, bool go_forward);
  bool Found() const { return found_; }
  // The master data source of a detail dataset (none by default); data sources use it to refuse
  // circular links.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // Default: a scan from the first record comparing each key field's text; descendants with an
  // index or engine search override it.
  virtual bool Locate(const std::string& key_fields, const TVariant& key_values,
                      TLocateOptions options);
  virtual TVariant Lookup(const std::string& key_fields, const TVariant& key_values,
                          const std::string& result_fields);
  const std::string& Filter() const { return filter_text_; }
  void SetFilter(const std::string& text) { SetFilterText(text); }
  bool Filtered() const { return filtered_; }
  void SetFilteredProp(bool value) { SetFiltered(value); }
  TFilterOptions FilterOptions() const { return filter_options_; }
  void SetFilterOptionsProp(TFilterOptions value) { SetFilterOptions(value); }
  const TFilterRecordEvent& OnFilterRecord() const { return on_filter_record_; }
  void SetOnFilterRecordProp(TFilterRecordEvent handler) { SetOnFilterRecord(std::move(handler)); }
  bool AutoCalcFields() const { return auto_calc_fields_; }
  void SetAutoCalcFields(bool v) { auto_calc_fields_ = v; }
  int BlockReadSize() const { return block_read_size_; }
  void SetBlockReadSizeProp(int value) { SetBlockReadSize(value); }

  // ---- field data (called by the fields) ----
  // Fills buffer (DataSize bytes of the field's format; may be null to ask only) with the value
  // in the record buffer of the current state; false when the field is null.
  virtual bool GetFieldData(TField* field, void* buffer) = 0;
  // Stores a value (null buffer: null) into the record buffer of the current state.
  virtual void SetFieldData(TField* field, const void* buffer) = 0;
  virtual TVariant GetStateFieldValue(TDataSetState state, TField* field);
  virtual void SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value);
  virtual int GetBlobFieldData(int field_no, std::vector<uint8_t>& buffer);
  virtual void CloseBlob(TField*) {}

  // ---- record buffer window (for links and descendants) ----
  TRecordBuffer ActiveBuffer() const;
  TRecordBuffer CalcBuffer() const { return calc_buffer_; }
  int BufferCount() const { return buffer_count_; }
  int WindowRecordCount() const { return record_count_; }  // records held in the window
  int ActiveRecord() const { return active_record_; }
  TRecordBuffer Buffer(int index) const { return buffers_.at(index); }
  // The current record, read fresh into buffer; false when there is none.
  virtual bool GetCurrentRecord(TRecordBuffer buffer);
  // Resynchronises the window with the cursor; rmExact raises when the record is gone.
  virtual void Resync(TResyncMode mode);
  void CursorPosChanged() { current_record_ = -1; }
  void UpdateCursorPos();
  void DataEvent(TDataEvent event, intptr_t info);

  // ---- events ----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert,
      BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete,
      AfterDelete, BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields,
      OnNewRecord;
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

 protected:
  // ---- hooks a descendant implements ----
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void InternalPost() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalCancel() {}
  virtual void InternalRefresh() {}
  virtual void InternalGotoBookmark(const uint8_t* bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, uint8_t* data) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  virtual bool GetCanModify() { return true; }
  virtual int GetRecordCount() { return -1; }
  virtual int GetRecNo() { return -1; }
  virtual void SetRecNoImpl(int) {}
  virtual bool IsSequenced() { return false; }
  virtual void ClearCalcFields(TRecordBuffer) {}

  // Opening: OpenCursor(true) only builds field definitions; CloseCursor undoes OpenCursor.
  virtual void OpenCursor(bool info_query);
  virtual void CloseCursor();
  virtual void InitRecord(TRecordBuffer buffer);
  virtual int GetNextRecords();
  virtual int GetPriorRecords();
  virtual bool GetNextRecord();
  virtual bool GetPriorRecord();
  virtual void SetFiltered(bool value);
  virtual void SetFilterText(const std::string& value);
  virtual void SetFilterOptions(TFilterOptions value);
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);
  virtual void SetBlockReadSize(int value);
  virtual void UpdateIndexDefs() {}

  virtual void DoBeforeOpen();
  virtual void DoAfterOpen();
  virtual void DoBeforeClose();
  virtual void DoAfterClose();
  virtual void DoBeforeInsert();
  virtual void DoAfterInsert();
  virtual void DoBeforeEdit();
  virtual void DoAfterEdit();
  virtual void DoBeforePost();
  virtual void DoAfterPost();
  virtual void DoBeforeCancel();
  virtual void DoAfterCancel();
  virtual void DoBeforeDelete();
  virtual void DoAfterDelete();
  virtual void DoBeforeScroll();
  virtual void DoAfterScroll();
  virtual void DoOnNewRecord();
  virtual void DoOnCalcFields();

  // ---- helpers for descendants ----
  void CheckActive() const;    // "Operation bei geschlossener Datenmenge nicht ausführbar"
  void CheckInactive() const;  // "Operation bei geöffneter Datenmenge nicht ausführbar"
  void CheckCanModify();       // "Eine nur lesbare Datenmenge kann nicht geändert werden"
  // The framework's checks before posting: "Feld '%s' muss einen Wert haben". Post runs them
  // together with InternalPost, under the post error event.
  void CheckRequiredFields();
  void SetState(TDataSetState value);
  TDataSetState SetTempState(TDataSetState value);  // returns the state to restore
  void RestoreState(TDataSetState value);
  void SetModified(bool value) { modified_ = value; }
  void ClearBuffers();
  void SetBufferCount(int value);
  void UpdateBufferCount();
  void CreateFields();            // one field per field definition, owned by the dataset
  void DestroyFields();           // the default fields
  void BindFields(bool binding);  // numbers the fields and lays out the calculated area
  void GetCalcFields(TRecordBuffer buffer);
  void CalculateFields(TRecordBuffer buffer);
  int BookmarkSize() const { return bookmark_size_; }
  void SetBookmarkSize(int size) { bookmark_size_ = size; }
  // A descendant with definition classes of its own installs its collections (at creation).
  void ReplaceDefs(std::unique_ptr<TFieldDefs> field_defs, std::unique_ptr<TIndexDefs> index_defs) {
    field_defs_ = std::move(field_defs);
    index_defs_ = std::move(index_defs);
  }
  bool InternalOpenComplete() const { return internal_open_complete_; }
  // Runs an operation, offering an EDatabaseError to the error event: fail, abort or retry.
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& handler);
  void SetBof(bool v) { bof_ = v; }
  void SetFound(bool v) { found_ = v; }
  void SetEof(bool v) { eof_ = v; }

  void Notification(TComponent* component, TOperation operation) override;
  void Loaded() override;

 private:
  friend class TField;
  friend class TDataSource;
  friend class TDataLink;
  friend class TIndexDefs;

  void DoInternalOpen();
  void OpenCursorComplete();
  void SetBufListSize(int value);
  void SetCurrentRecord(int index);
  void MoveBuffer(int from, int to);
  void ActivateBuffers();
  void BeginInsertAppend();
  void EndInsertAppend();
  void AddField(TField* field);
  void RemoveField(TField* field);
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);

  TDataSetState state_ = TDataSetState::dsInactive;
  TDataSetState disable_state_ = TDataSetState::dsInactive;
  TDataEvent enable_event_ = TDataEvent::deDataSetChange;
  int disable_count_ = 0;
  bool modified_ = false;
  bool bof_ = true, eof_ = true;
  bool internal_open_complete_ = false;
  bool default_fields_ = false;
  bool filtered_ = false;
  bool auto_calc_fields_ = true;
  bool streamed_active_ = false;
  bool found_ = false;
  TFilterOptions filter_options_ = 0;
  std::string filter_text_;
  TFilterRecordEvent on_filter_record_;
  int block_read_size_ = 0;
  int bookmark_size_ = 0;
  int calc_fields_size_ = 0;
  int calc_field_count_ = 0;

  std::vector<TRecordBuffer> buffers_;  // buffer_count_ window buffers + one spare
  int buffer_count_ = 0;
  int record_count_ = 0;     // buffers holding records
  int active_record_ = 0;    // the active buffer
  int current_record_ = -1;  // the buffer the cursor stands on, -1 unknown
  TRecordBuffer calc_buffer_ = nullptr;

  std::vector<TField*> fields_;
  std::vector<TField*> owned_fields_;  // default fields, freed with the dataset or on close
  std::unique_ptr<TFieldDefs> field_defs_;
  std::unique_ptr<TIndexDefs> index_defs_;
  std::vector<TDataSource*> data_sources_;
  TBookmark insert_bookmark_;  // Insert's copy of the current bookmark, reused
};

}  // namespace varsek
