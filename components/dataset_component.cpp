/*
 * Implements the dataset components over an engine cursor. TVARSEKDataSet keeps the framework's
 * record buffers filled from a TDataCursor, reading ahead in blocks when the framework refills its
 * window, and maps editing, key buffers, ranges, filters and searches onto cursor calls. Each
 * buffer holds the record image, a calculated-field area right after it, and a record number, a
 * bookmark flag and a bookmark. TVARSEKDBDataSet adds the link to a session and database: its
 * first database use opens both and registers the dataset as a client, and its last use
 * unregisters it and closes the database. The framework sets the order: OpenCursor makes the
 * cursor, InternalOpen sizes fields and buffers from it, and InternalClose and CloseCursor undo
 * that.
 */
#include "components/dataset_component.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "components/blob_stream.h"
#include "components/database_component.h"
#include "components/definitions.h"
#include "components/field_data.h"
#include "components/field_type_map.h"
#include "components/query_params.h"
#include "components/record_wrapper.h"
#include "components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"
#include "framework/controls.h"
#include "framework/field.h"
#include "framework/strings.h"

namespace varsek {

namespace {

// One byte vector per key buffer, indexed by the TKeyIndex value. Byte 0 is the "key modified"
// flag and bytes 4 to 7 hold the key field count (see KeyModified and KeyFieldCount). The key
// image follows the header.
constexpr int kKeyBufferCount = 6;

// States in which the active buffer holds a record being changed, not one read from the cursor.
bool IsEditState(TDataSetState state) {
  return state == TDataSetState::dsEdit || state == TDataSetState::dsInsert;
}

// The pseudo fields' names for messages.
std::string SystemFieldName(int number) {
  // Any number other than kRecordIDFieldNumber is named RecordHash, so callers pass only the two
  // pseudo field numbers.
  return number == kRecordIDFieldNumber ? "RecordID" : "RecordHash";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TVARSEKBaseDataSet

void TVARSEKBaseDataSet::InitFieldDefsFrom(std::span<const TFieldDescriptor> fields) {
  // The definitions are rebuilt from scratch on every call, so a second call does not append
  // duplicates.
  TInternalDefsUpdate<TFieldDefs> internal(FieldDefs());
  FieldDefs().Clear();
  for (const TFieldDescriptor& field : fields) {
    // System and hidden descriptors get no field definition. Field numbers of the remaining
    // definitions can therefore have gaps; FieldNo keeps the descriptor's own number.
    if (field.IsSystemField() || field.Hidden) continue;
    TFieldDef& def = FieldDefs().AddFieldDef();
    def.SetName(field.FieldName);
    def.SetDataType(FrameworkFieldTypeOf(field.FieldType, field.FieldSubType));
    def.SetSize(FrameworkFieldSizeOf(field));
    def.SetFieldNo(field.FieldNumber);
    // BLOB fields are never marked required at the framework level, even when their descriptor
    // says so.
    def.SetRequired(field.Required && !field.IsBlob());
    // A live result's computed column is evaluated, never stored.
    if (field.Computed) def.SetAttributes(def.Attributes() | faReadonly);
    if (auto* own = dynamic_cast<TVARSEKFieldDef*>(&def)) {
      own->SetDescription(field.FieldDescription);
      own->SetDefaultValue(field.DefaultValue);
      own->SetMinValue(field.MinValue);
      own->SetMaxValue(field.MaxValue);
      // A char case code above 2 is out of the enum's range and falls back to 0.
      own->SetCharCase(TFieldCharCase(field.CharCase <= 2 ? field.CharCase : 0));
      own->SetCompression(field.Compression);
    }
  }
  // Marked updated so the framework does not ask InternalInitFieldDefs for the definitions again.
  FieldDefs().SetUpdated(true);
}

// ---------------------------------------------------------------------------------------------
// TVARSEKDataSet: opening and closing

TVARSEKDataSet::TVARSEKDataSet(TComponent* owner) : TVARSEKBaseDataSet(owner) {}

// Runs only once: the derived destructor calls it first and the base destructor calls it again,
// and Destroying() then stops the second pass. Only a pending edit is cancelled on the cursor; an
// insert has no cursor-side record to cancel.
void TVARSEKDataSet::BeginDestruction() {
  if (Destroying()) return;
  if (cursor_ != nullptr && State() == TDataSetState::dsEdit) {
    try {
      cursor_->CancelRecord();
    } catch (...) {
      // The dataset is going: its pending edit is given up whatever the cancel reports.
    }
  }
  Destroying_();
}

// Order matters: the edit is cancelled before Close, so Close's DoBeforeClose does not try to post
// or cancel through a half-destroyed object. The cursor is freed only when this dataset owns it.
TVARSEKDataSet::~TVARSEKDataSet() {
  BeginDestruction();
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; the cursor is freed below either way.
  }
  if (cursor_ && owns_cursor_) {
    try {
      DestroyHandle(cursor_);
    } catch (...) {
      // A destructor must not throw.
    }
  }
  cursor_ = nullptr;
}

// A null cursor is accepted and does nothing, so callers may pass cursor_ without checking it.
void TVARSEKDataSet::DestroyHandle(TDataCursor* cursor) {
  if (cursor == nullptr) return;
  TDataCursor::FreeCursor(cursor);
}

// The cursor is created on the first open and kept while the dataset stays open. A null result
// from CreateHandle is turned into the generic handle error.
void TVARSEKDataSet::OpenCursor(bool info_query) {
  if (cursor_ == nullptr) {
    cursor_ = CreateHandle();
    if (cursor_ == nullptr) DatabaseError(dataset_msg::kErrorCreatingHandle);
  }
  try {
    TVARSEKBaseDataSet::OpenCursor(info_query);
  } catch (...) {
    // A failed open leaves neither the cursor, nor the database use, nor default fields.
    try {
      // Undone in reverse of InternalOpen: fields are unbound before the default fields are
      // destroyed, then CloseCursor gives back the cursor and, in the database dataset, the
      // database use.
      BindFields(false);
      DestroyFields();
      CloseCursor();
    } catch (...) {
      // The open's own failure is on its way; a failing clean-up must not replace it.
    }
    throw;
  }
}

void TVARSEKDataSet::CloseCursor() {
  // The base close runs first while cursor_ is still set. cursor_ is then cleared before it is
  // freed, so a failing free never leaves a dangling pointer in the dataset.
  TVARSEKBaseDataSet::CloseCursor();
  if (cursor_ != nullptr) {
    TDataCursor* cursor = cursor_;
    cursor_ = nullptr;
    if (owns_cursor_) DestroyHandle(cursor);
  }
}

void TVARSEKDataSet::InternalInitFieldDefs() {
  // Without a cursor bound to a table there are no descriptors to read, and the existing
  // definitions stay.
  if (cursor_ == nullptr || cursor_->Table() == nullptr) return;
  InitFieldDefsFrom(cursor_->Fields());
}

void TVARSEKDataSet::InternalOpen() {
  record_size_ = cursor_->RecordSize();
  can_modify_ = !cursor_->ReadOnly();
  // Cleared first so that InternalInitFieldDefs always rebuilds the definitions from this cursor,
  // even when they were filled before.
  FieldDefs().SetUpdated(false);
  InternalInitFieldDefs();
  GetIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);

  // Display labels and origins from the descriptors.
  uint16_t largest_field = 8;
  // The scratch area must hold the largest physical field, with at least 8 bytes. For example,
  // descriptors of sizes 4, 20 and 6 give 20, and descriptors all of size 4 give 8.
  for (const TFieldDescriptor& descriptor : cursor_->Fields())
    largest_field = std::max(largest_field, descriptor.PhysicalSize);
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields(i);
    // Calculated and lookup fields (FieldNo of 0 or less) have no descriptor and keep their labels
    // and origins.
    if (field->FieldNo() <= 0) continue;
    const TFieldDescriptor* descriptor =
        ::varsek::FieldByNumber(cursor_->Fields(), field->FieldNo());
    if (descriptor == nullptr) continue;
    if (auto_display_labels_ && !descriptor->FieldDescription.empty())
      field->SetDisplayLabel(descriptor->FieldDescription);
    // The origin is "table.field", for example "Orders.Total".
    field->SetOrigin(cursor_->TableName() + "." + descriptor->FieldName);
  }
  field_scratch_.assign(FieldDataScratchSize(largest_field), 0);

  // Room for the longest bookmark any index can give, also one added while the dataset is open
  // (the record buffers are not made again then).
  bookmark_capacity_ = int(std::max(kMaxKeyLength, size_t(TDataCursor::kPhysicalBookmarkSize)));
  // The size in use follows the cursor's current order and can be smaller than bookmark_capacity_.
  // SwitchToIndex resets it later and checks it against the capacity.
  SetBookmarkSize(int(cursor_->BookmarkSize()));

  // Every key buffer has room for a full record image after its header, because key fields are
  // written through the record layout.
  key_buffers_.assign(kKeyBufferCount, std::vector<uint8_t>(record_size_ + kKeyHeaderSize, 0));
  old_values_.assign(BufferSize(), 0);
  scratch_record_.assign(record_size_, 0);
  filter_record_.assign(record_size_, 0);
  // A dataset opened with Filtered already on gets its filters here. SetFiltered installs them
  // only while the dataset is active.
  if (Filtered()) InstallFilters();
  cursor_->SetBlockReadSize(uint32_t(block_read_size_));
  block_ = TReadBlock();
  // The cursor starts before the first record, with no read-ahead block pending.
  cursor_->SetToBegin();
}

void TVARSEKDataSet::InternalClose() {
  // The pending block is forgotten before the filters and key buffers go, because it refers to
  // cursor positions.
  block_ = TReadBlock();
  DropFilters();
  FreeKeyBuffers();
  old_values_.clear();
  scratch_record_.clear();
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  // With no index information left, SetFieldData in dsSetKey accepts no key fields until the next
  // GetIndexInfo.
  index_field_count_ = 0;
  index_no_case_ = false;
}

void TVARSEKDataSet::FreeKeyBuffers() { key_buffers_.clear(); }

void TVARSEKDataSet::DoBeforeClose() {
  const TDataSetState state = State();
  // An edit, insert or key edit still open is cancelled, not posted, when the dataset closes.
  if (IsEditState(state) || state == TDataSetState::dsSetKey) Cancel();
  TVARSEKBaseDataSet::DoBeforeClose();
}

// ---------------------------------------------------------------------------------------------
// Record buffers

TRecordBuffer TVARSEKDataSet::AllocRecordBuffer() {
  // Zeroed as far as the bookmark in use: the room beyond it is written (bookmark cleared, then
  // set) by every fill of the buffer before anything reads it, also after a switch to an index
  // with longer bookmarks.
  auto* buffer = new uint8_t[size_t(BufferSize())];
  // UsedBufferSize, not BufferSize: the bytes beyond the bookmark in use stay uninitialised until
  // a fill writes them.
  std::memset(buffer, 0, UsedBufferSize());
  return buffer;
}

void TVARSEKDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

void TVARSEKDataSet::ClearCalcFields(TRecordBuffer buffer) {
  // Clears only the calculated area, which starts right after the record image; the record image
  // itself is left untouched.
  if (buffer && CalcFieldsSize() > 0)
    std::memset(buffer + record_size_, 0, size_t(CalcFieldsSize()));
}

void TVARSEKDataSet::InternalInitRecord(TRecordBuffer buffer) { cursor_->InitRecord(buffer); }

void TVARSEKDataSet::InitRecord(TRecordBuffer buffer) {
  // The record image is initialised by the cursor (InternalInitRecord). The new record gets record
  // number 0, the bfInserted flag and an all-zero bookmark, so GetCurrentRecord and GetRecNo treat
  // it as having no cursor position.
  TVARSEKBaseDataSet::InitRecord(buffer);
  le::PutI32(buffer + RecNoOffset(), 0);
  buffer[FlagOffset()] = uint8_t(TBookmarkFlag::bfInserted);
  std::memset(buffer + BookmarkOffset(), 0, size_t(BookmarkSize()));
}

void TVARSEKDataSet::GetBookmarkData(TRecordBuffer buffer, uint8_t* data) {
  // Both directions copy the bookmark size in use, not bookmark_capacity_.
  std::memcpy(data, buffer + BookmarkOffset(), size_t(BookmarkSize()));
}

void TVARSEKDataSet::SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) {
  std::memcpy(buffer + BookmarkOffset(), data, size_t(BookmarkSize()));
}

TBookmarkFlag TVARSEKDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return TBookmarkFlag(buffer[FlagOffset()]);
}

void TVARSEKDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[FlagOffset()] = uint8_t(flag);
}

// ---------------------------------------------------------------------------------------------
// Fetching

void TVARSEKDataSet::RaiseCursorCode(uint16_t code) {
  const std::string table = cursor_ ? cursor_->TableName() : std::string();
  // When there is no cursor, or when RaiseEngineError returns, the generic handle-creation error
  // is raised instead, so this call never returns normally.
  if (cursor_) cursor_->Directory().Engine().RaiseEngineError(code, {.TableName = table});
  DatabaseError(dataset_msg::kErrorCreatingHandle);
}

// Records come from the pending read-ahead block when one is available, otherwise from the cursor
// one at a time. Any status other than 0 becomes BOF, EOF or an error result; with do_check set,
// an error is raised (the original exception is rethrown first when there was one).
TGetResult TVARSEKDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) {
  if (cursor_ == nullptr) return TGetResult::grError;
  // The cursor's filters decide which records are visible.
  uint16_t code = 0;
  std::exception_ptr error;
  bool from_block = false;
  try {
    // A gmCurrent read must see the cursor's own position. A pending block has already moved the
    // cursor past the records it still holds, so the block is dropped and the cursor is put back
    // on the last record handed out.
    if (mode != TGetMode::gmCurrent)
      from_block = ReadFromBlock(buffer, mode == TGetMode::gmNext, code);
    else if (block_.Pending)
      DropBlock();
    if (!from_block) {
      ++cursor_reads_.Records;
      switch (mode) {
        case TGetMode::gmCurrent:
          code = cursor_->GetCurRecord(buffer);
          break;
        case TGetMode::gmNext:
          code = cursor_->GetNextRecord(buffer);
          break;
        case TGetMode::gmPrior:
          code = cursor_->GetPriorRecord(buffer);
          break;
      }
    }
  } catch (const std::exception& e) {
    code = ErrorCodeOf(e);
    error = std::current_exception();
  }
  if (code == 0) {
    buffer[FlagOffset()] = uint8_t(TBookmarkFlag::bfCurrent);
    // A record from the block already got its record number and bookmark in ReadFromBlock. A
    // record read singly takes both from the cursor, and the bookmark area is zeroed first so that
    // a shorter bookmark leaves no old bytes behind.
    if (!from_block) {
      le::PutI32(buffer + RecNoOffset(), int32_t(cursor_->RecordNumber()));
      std::memset(buffer + BookmarkOffset(), 0, size_t(BookmarkSize()));
      cursor_->GetBookmark(buffer + BookmarkOffset());
    }
    GetCalcFields(buffer);
    return TGetResult::grOK;
  }
  // The framework no longer knows where the cursor stands.
  if (code == VARSEK_BOF || code == VARSEK_EOF || code == VARSEK_NOCURRREC) CursorPosChanged();
  if (code == VARSEK_BOF) return TGetResult::grBOF;
  if (code == VARSEK_EOF) return TGetResult::grEOF;
  if (do_check) {
    if (error) std::rethrow_exception(error);
    RaiseCursorCode(code);
  }
  return TGetResult::grError;
}

// --- provider support ------------------------------------------------------------------------

EUpdateError TVARSEKDataSet::ProviderUpdateError(const std::exception& error,
                                                 const EUpdateError* previous) {
  // The previous error's code is carried along, so the provider can chain errors. A non-engine
  // exception gets an empty context and code 0.
  const int previous_code = previous ? previous->ErrorCode() : 0;
  if (const auto* update = dynamic_cast<const EUpdateError*>(&error))
    return EUpdateError(update->Message(), update->Context(), update->ErrorCode(), previous_code);
  const auto* engine = dynamic_cast<const EVARSEKEngineError*>(&error);
  return EUpdateError(error.what(), engine ? engine->TableName() : std::string(),
                      engine ? int(engine->ErrorCode()) : 0, previous_code);
}

bool TVARSEKDataSet::ProviderUpdateRecord(const TProviderUpdate& update) {
  // Without a handler the provider does its own update. With one, only uaApplied counts as done,
  // and the action starts as uaFail for a handler that leaves it unset.
  if (!OnUpdateRecord) return false;
  TUpdateAction action = TUpdateAction::uaFail;
  OnUpdateRecord(*this, update, action);
  return action == TUpdateAction::uaApplied;
}

TUpdateAction TVARSEKDataSet::ProviderUpdateErrorAction(EUpdateError& error, TUpdateKind kind) {
  TUpdateAction action = TUpdateAction::uaFail;
  // Without a handler the action stays uaFail.
  if (OnCachedUpdateError) OnCachedUpdateError(*this, error, kind, action);
  return action;
}

// --- block reads -----------------------------------------------------------------------------

void TVARSEKDataSet::SetBlockReadSize(int value) {
  // The base class always sees the value, but a value of 0 or below is neither kept nor passed to
  // the cursor, so the previous block size stays in force.
  TVARSEKBaseDataSet::SetBlockReadSize(value);
  if (value <= 0) return;
  block_read_size_ = value;
  if (cursor_ != nullptr) cursor_->SetBlockReadSize(uint32_t(value));
}

int TVARSEKDataSet::CursorBlockSize() const {
  return cursor_ != nullptr ? int(cursor_->BlockReadSize()) : block_read_size_;
}

int TVARSEKDataSet::GetNextRecords() { return RefillWindow(true); }

int TVARSEKDataSet::GetPriorRecords() { return RefillWindow(false); }

// While the framework refills its window, the cursor's block size is raised to at least the
// window's buffer count, and refill_wanted_ caps how many records the block read may take. For
// example, 20 buffers with 5 records already shown give refill_wanted_ = 15, so a block reads at
// most 15 records. TRestore puts the block size back, clears the cap and drops the unused rest of
// the block when the refill ends or fails.
int TVARSEKDataSet::RefillWindow(bool forward) {
  if (cursor_ == nullptr)
    return forward ? TVARSEKBaseDataSet::GetNextRecords() : TVARSEKBaseDataSet::GetPriorRecords();
  const uint32_t saved = cursor_->BlockReadSize();
  cursor_->SetBlockReadSize(uint32_t(std::max(BufferCount(), block_read_size_)));
  // The window takes at most this many records; a block never reads beyond them.
  refill_wanted_ = BufferCount() - WindowRecordCount();
  struct TRestore {
    TVARSEKDataSet& dataset;
    uint32_t saved;
    ~TRestore() {
      dataset.cursor_->SetBlockReadSize(saved);
      dataset.refill_wanted_ = 0;
      try {
        dataset.DropBlock();
      } catch (...) {
        // The refill's own error is on its way; the next read finds the cursor's position anew.
        dataset.CursorPosChanged();
      }
    }
  } restore{*this, saved};
  return forward ? TVARSEKBaseDataSet::GetNextRecords() : TVARSEKBaseDataSet::GetPriorRecords();
}

bool TVARSEKDataSet::ReadFromBlock(TRecordBuffer buffer, bool forward, uint16_t& code) {
  // A pending block read in the other direction is useless for this read; dropping it puts the
  // cursor back on the last record handed out.
  if (block_.Pending && block_.Forward != forward) DropBlock();
  if (!block_.Pending) {
    const TDataSetState state = State();
    // Outside a refill refill_wanted_ is 0, so count is at most 0 and every read goes to the
    // cursor one record at a time. A block of one record is not worth it either.
    const int count = std::min(int(cursor_->BlockReadSize()), refill_wanted_);
    // Not while a record is edited or inserted: the framework reads around that record.
    if (count <= 1 || state == TDataSetState::dsEdit || state == TDataSetState::dsInsert)
      return false;
    TReadBlock& block = block_;
    const size_t bookmark_size = cursor_->BookmarkSize();
    block.Records.resize(size_t(count) * record_size_);
    block.Bookmarks.resize(size_t(count) * bookmark_size);
    block.RecordNumbers.resize(size_t(count));
    block.Forward = forward;
    block.Next = 0;
    block.Filled = 0;
    ++cursor_reads_.Blocks;
    try {
      block.Status = forward ? cursor_->ReadNextRecordBlock(uint32_t(count), block.Records.data(),
                                                            block.Bookmarks.data(), block.Filled)
                             : cursor_->ReadPriorRecordBlock(uint32_t(count), block.Records.data(),
                                                             block.Bookmarks.data(), block.Filled);
    } catch (...) {
      // The records read before the failure moved the cursor past the window.
      CursorPosChanged();
      throw;
    }
    // No records at all: the block's status (BOF, EOF or an error) is the answer for this read,
    // and no block stays pending.
    if (block.Filled == 0) {
      code = block.Status;
      return true;
    }
    // Record numbers run in steps of one along the order: the last record read is the cursor's
    // current one, or, when the block reached an end, the last (first) visible record.
    int32_t last;
    // Worked example, forward: 3 records read, status 0 and the cursor's record number 10 give
    // numbers 8, 9 and 10. Backward, having hit the start: last is 1, and the 3 records read
    // (nearest first) get 3, 2 and 1.
    if (block.Status == 0)
      last = int32_t(cursor_->RecordNumber());
    else
      last = forward ? int32_t(cursor_->RecordCount()) : 1;
    for (uint32_t i = 0; i < block.Filled; ++i) {
      const int32_t distance = int32_t(block.Filled - 1 - i);
      block.RecordNumbers[i] = forward ? last - distance : last + distance;
    }
    block.Pending = true;
  }
  TReadBlock& block = block_;
  // When every record has been handed out, a block that ended on a status passes that status on.
  // Otherwise the next block is read. refill_wanted_ has shrunk by the number of records handed
  // out, so the recursion stops once the window is full (count drops to 1 or below).
  if (block.Next == block.Filled) {
    // Used up: the block's end is the answer, or the next block follows.
    block.Pending = false;
    if (block.Status != 0) {
      code = block.Status;
      return true;
    }
    return ReadFromBlock(buffer, forward, code);
  }
  const uint32_t slot = block.Next++;
  // Every record handed out counts against the window's remaining room, so the next block never
  // reads more than the window can take.
  if (refill_wanted_ > 0) --refill_wanted_;
  std::memcpy(buffer, block.Records.data() + size_t(slot) * record_size_, record_size_);
  le::PutI32(buffer + RecNoOffset(), block.RecordNumbers[slot]);
  const size_t bookmark_size = cursor_->BookmarkSize();
  // The area is zeroed to the bookmark size in use before the cursor's bookmark is copied in,
  // because the two sizes may differ.
  std::memset(buffer + BookmarkOffset(), 0, size_t(BookmarkSize()));
  std::memcpy(buffer + BookmarkOffset(), block.Bookmarks.data() + slot * bookmark_size,
              bookmark_size);
  code = 0;
  return true;
}

// The cursor stands after the block's last record. When records remain unread, the cursor is put
// back on the bookmark of the last one handed out, so its position matches the window's last
// record again. A fully used block needs no move.
void TVARSEKDataSet::DropBlock() {
  if (!block_.Pending) return;
  const bool ahead = block_.Next < block_.Filled;
  const uint32_t last = block_.Next - 1;  // at least the first record was handed out
  block_.Pending = false;
  if (!ahead || cursor_ == nullptr) return;
  const size_t bookmark_size = cursor_->BookmarkSize();
  cursor_->SetToBookmark(std::span<const uint8_t>(
      block_.Bookmarks.data() + size_t(last) * bookmark_size, bookmark_size));
}

bool TVARSEKDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  if (!Active() || IsEmpty() || cursor_ == nullptr) return false;
  // A record still being inserted has no place in the cursor, so there is no current record to
  // read.
  if (GetBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfInserted) return false;
  UpdateCursorPos();
  return cursor_->GetCurRecord(buffer) == 0;
}

void TVARSEKDataSet::InternalFirst() {
  // The pending block is forgotten without moving the cursor, because the cursor is repositioned
  // right away.
  block_.Pending = false;
  cursor_->SetToBegin();
}

void TVARSEKDataSet::InternalLast() {
  block_.Pending = false;
  cursor_->SetToEnd();
}

int TVARSEKDataSet::GetRecNo() {
  // While calculated fields are being computed, the record number comes from the calc buffer, not
  // from the active buffer.
  TRecordBuffer buffer = State() == TDataSetState::dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (buffer == nullptr || IsEmpty()) return 0;
  return le::GetI32(buffer + RecNoOffset());
}

void TVARSEKDataSet::SetRecNoImpl(int value) {
  CheckBrowseMode();
  // Setting the current record number again is a no-op and fires no scroll events.
  if (value == GetRecNo()) return;
  DoBeforeScroll();
  cursor_->SetToRecNo(value);
  // rmCenter puts the new record in the middle of the window.
  Resync(rmCenter);
  DoAfterScroll();
}

int TVARSEKDataSet::GetRecordCount() {
  CheckActive();
  // Restricted: the cursor's filters or a range hide records.
  const bool restricted = cursor_->FilterActive() || cursor_->RangeActive();
  // With the engine's global FilterRecordCounts off, a filtered or ranged dataset reports the
  // table's full record count instead of counting the visible records. IsSequenced says
  // "sequenced" in that case to match.
  if (!TVARSEKEngine::Global().FilterRecordCounts() && restricted)
    return int(cursor_->Table()->RecordCount());
  return int(cursor_->RecordCount());
}

bool TVARSEKDataSet::IsSequenced() {
  if (cursor_ == nullptr) return false;
  if (!TVARSEKEngine::Global().FilterRecordCounts()) return true;
  return !cursor_->FilterActive() && !cursor_->RangeActive();
}

void TVARSEKDataSet::InternalGotoBookmark(const uint8_t* bookmark) {
  block_.Pending = false;
  cursor_->SetToBookmark(std::span<const uint8_t>(bookmark, size_t(BookmarkSize())));
}

void TVARSEKDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  InternalGotoBookmark(buffer + BookmarkOffset());
}

bool TVARSEKDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (cursor_ == nullptr || bookmark.size() != size_t(BookmarkSize())) return false;
  // Testing a bookmark moves the cursor, so the framework is told that the cursor no longer stands
  // on the window's record.
  CursorPosChanged();
  try {
    // An engine error while seeking means the bookmark is invalid; other exceptions pass through.
    return cursor_->SetToBookmark(bookmark);
  } catch (const EVARSEKEngineError&) {
    return false;
  }
}

int TVARSEKDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks sort after all others: (empty, X) gives 1, (X, empty) gives -1, and two
  // empties give 0.
  if (a.empty() && b.empty()) return 0;
  if (b.empty()) return -1;
  if (a.empty()) return 1;
  // Bookmarks of another order (another index, physical order) cannot be compared: equal.
  if (cursor_ == nullptr || a.size() != cursor_->BookmarkSize() ||
      b.size() != cursor_->BookmarkSize())
    return 0;
  return cursor_->CompareBookmarks(a, b);
}

// ---------------------------------------------------------------------------------------------
// Editing and posting

void TVARSEKDataSet::InternalEdit() {
  // The current record is read into the active buffer again before editing, so edits start from
  // the cursor's latest version. The copy that follows is what dsOldValue reads.
  const uint16_t code = cursor_->GetCurRecord(ActiveBuffer(), true);
  if (code != 0) RaiseCursorCode(code);
  std::memcpy(old_values_.data(), ActiveBuffer(), UsedBufferSize());
}

void TVARSEKDataSet::InternalPost() {
  if (State() == TDataSetState::dsEdit) {
    // ModifyRecord for an edit, AppendRecord for an insert. Either way the BLOB fields' modified
    // marks are cleared afterwards, because the posted record now holds their data.
    cursor_->ModifyRecord(ActiveBuffer(), true, false, true);
  } else {
    cursor_->AppendRecord(ActiveBuffer(), true);
  }
  ClearBlobModified();
}

void TVARSEKDataSet::InternalCancel() {
  if (State() == TDataSetState::dsEdit) cursor_->CancelRecord();
  // CancelRecord frees the buffers of an edit; an insert's are freed here.
  FreeOpenBlobs(ActiveBuffer());
  ClearBlobModified();
}

// Open BLOB buffers of the record are released before the delete, while the active buffer still
// describes that record.
void TVARSEKDataSet::InternalDelete() {
  FreeOpenBlobs(ActiveBuffer());
  ClearBlobModified();
  cursor_->DeleteRecord(ActiveBuffer(), true);
}

void TVARSEKDataSet::InternalRefresh() { cursor_->RefreshCursor(); }

void TVARSEKDataSet::ClearBlobModified() {
  for (int i = 0; i < FieldCount(); ++i)
    if (TBlobField* blob = Fields(i)->AsBlobField()) blob->SetModified(false);
}

void TVARSEKDataSet::FreeOpenBlobs(uint8_t* image) {
  if (image == nullptr || cursor_ == nullptr || cursor_->Table() == nullptr) return;
  for (const TFieldDescriptor& field : cursor_->Fields()) {
    if (!field.IsBlob()) continue;
    ReleaseOpenBlob(*cursor_, field.FieldNumber, image);
  }
}

void TVARSEKDataSet::Post() {
  // Outside key editing the framework posts as usual. In dsSetKey nothing is written to the
  // cursor; only the key buffer's flag byte is set.
  if (State() != TDataSetState::dsSetKey) {
    TVARSEKBaseDataSet::Post();
    return;
  }
  // Key editing: the key buffer keeps what was typed.
  KeyBuffer(key_index_)[0] = Modified() ? 1 : 0;
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange, 0);
}

void TVARSEKDataSet::Cancel() {
  if (State() != TDataSetState::dsSetKey) {
    TVARSEKBaseDataSet::Cancel();
    return;
  }
  // The key buffer gets back the copy saved in kiSave when key editing began (SetKeyBuffer), so
  // the edits are thrown away.
  std::vector<uint8_t>& buffer = key_buffers_[size_t(key_index_)];
  buffer = key_buffers_[size_t(TKeyIndex::kiSave)];
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange, 0);
}

void TVARSEKDataSet::DoOnNewRecord() {
  TRecordBuffer buffer = ActiveBuffer();
  bool copied = false;
  // With copy_on_append_ on and a current record present, the new record starts as a clone of that
  // record instead of an empty image.
  if (copy_on_append_ && cursor_ && cursor_->HasCurrentRecord()) {
    cursor_->CloneCurRecord(buffer);
    copied = true;
    // Copied BLOBs are open in the new buffer: their fields count as modified.
    for (int i = 0; copied && i < FieldCount(); ++i) {
      TBlobField* blob = Fields(i)->AsBlobField();
      const TFieldDescriptor* descriptor =
          blob ? ::varsek::FieldByNumber(cursor_->Fields(), blob->FieldNo()) : nullptr;
      if (descriptor && BlobRefOf(buffer, *descriptor).FirstBlock < 0) blob->SetModified(true);
    }
  }
  // The old values of a cloned insert are the clone; those of a plain insert are all zeros.
  if (copied)
    std::memcpy(old_values_.data(), buffer, UsedBufferSize());
  else
    std::memset(old_values_.data(), 0, UsedBufferSize());
  TVARSEKBaseDataSet::DoOnNewRecord();
}

// ---------------------------------------------------------------------------------------------
// Field data

uint8_t* TVARSEKDataSet::StateRecordBuffer() {
  // Picks the record image that field reads and writes use in each state. A null result means
  // there is nothing to read: an empty dataset, no key buffers, or a state without a record.
  switch (State()) {
    case TDataSetState::dsBrowse:
    case TDataSetState::dsBlockRead:
      return IsEmpty() ? nullptr : ActiveBuffer();
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsNewValue:
      return ActiveBuffer();
    case TDataSetState::dsSetKey:
      // KeyImage points past the key header of the key buffer selected by key_index_.
      return key_buffers_.empty() ? nullptr : KeyImage(key_index_);
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsInternalCalc:
      return CalcBuffer();
    case TDataSetState::dsFilter:
      // filter_buffer_ is swapped in by the callback filter, PrepareLocate and Lookup for the time
      // of their dsFilter state.
      return filter_buffer_;
    case TDataSetState::dsOldValue:
      return old_values_.empty() ? nullptr : old_values_.data();
    default:
      return nullptr;
  }
}

bool TVARSEKDataSet::GetFieldData(TField* field, void* buffer) {
  if (cursor_ == nullptr) return false;
  if (field->FieldNo() > 0) {
    uint8_t* image = StateRecordBuffer();
    if (image == nullptr) return false;
    // Data fields are decoded from the record image. field_scratch_ was sized in InternalOpen for
    // the largest field.
    return ReadFieldData(*cursor_, *field, image, buffer, field_scratch_.data());
  }
  // Calculated and lookup fields live in the calculated area of the record buffer.
  TRecordBuffer record = nullptr;
  switch (State()) {
    case TDataSetState::dsBrowse:
    case TDataSetState::dsBlockRead:
      record = IsEmpty() ? nullptr : ActiveBuffer();
      break;
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      record = ActiveBuffer();
      break;
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsInternalCalc:
      record = CalcBuffer();
      break;
    case TDataSetState::dsFilter:
      record = filter_calc_buffer_;  // only while Lookup reads the record it found
      break;
    default:
      break;
  }
  if (record == nullptr) return false;
  // Each calculated slot is a flag byte (0 means no value) followed by DataSize bytes of value. A
  // null buffer only asks whether a value is there.
  const uint8_t* slot = record + record_size_ + field->Offset();
  if (slot[0] == 0) return false;
  if (buffer) std::memcpy(buffer, slot + 1, size_t(field->DataSize()));
  return true;
}

void TVARSEKDataSet::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState state = State();
  // Only these states accept writes; any other state raises "not editing".
  switch (state) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsSetKey:
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsFilter:
    case TDataSetState::dsNewValue:
    case TDataSetState::dsInternalCalc:
      break;
    default:
      DatabaseError(dataset_msg::kNotEditing);
  }
  if (state == TDataSetState::dsSetKey) {
    // In key editing only data fields qualify, and when the index has fields, only those of the
    // index. Example: with index fields 2 and 5, field 5 passes and field 3 is refused. With no
    // index information any data field is accepted.
    bool in_index = field->FieldNo() > 0 && field->FieldKind() == TFieldKind::fkData;
    if (in_index && index_field_count_ > 0) {
      in_index = false;
      for (int i = 0; i < index_field_count_; ++i)
        if (index_fields_[size_t(i)] == field->FieldNo()) in_index = true;
    }
    if (!in_index) DatabaseError(dataset_msg::kNotIndexField, {field->DisplayName()});
  }
  if (field->FieldNo() > 0) {
    // Data fields cannot be set while calculated fields are computed. Read-only fields can still
    // be written into a key buffer or a filter/locate record.
    if (state == TDataSetState::dsCalcFields) DatabaseError(dataset_msg::kNotEditing);
    if (field->ReadOnly() && state != TDataSetState::dsSetKey && state != TDataSetState::dsFilter)
      DatabaseError(dataset_msg::kFieldCannotBeModified, {field->DisplayName()});
    field->Validate(buffer);
    uint8_t* image = StateRecordBuffer();
    if (image == nullptr) DatabaseError(dataset_msg::kNotEditing);
    WriteFieldData(*cursor_, *field, image, buffer, field_scratch_.data());
    // Computed columns in the image are evaluated again right after each write, so reads see them
    // up to date.
    cursor_->ComputeFields(image);
  } else {
    TRecordBuffer record =
        (state == TDataSetState::dsCalcFields || state == TDataSetState::dsInternalCalc)
            ? CalcBuffer()
            : ActiveBuffer();
    // A calculated or lookup field written without a record buffer is silently ignored. A null
    // value clears the slot's flag and zeroes its bytes.
    if (record == nullptr) return;
    uint8_t* slot = record + record_size_ + field->Offset();
    slot[0] = buffer != nullptr ? 1 : 0;
    if (buffer)
      std::memcpy(slot + 1, buffer, size_t(field->DataSize()));
    else
      std::memset(slot + 1, 0, size_t(field->DataSize()));
  }
  // Temporary states (calculating, filtering, new value) raise no field-change events.
  if (state != TDataSetState::dsCalcFields && state != TDataSetState::dsFilter &&
      state != TDataSetState::dsNewValue) {
    DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(field));
    // A live result's computed columns follow the fields they are computed from.
    if (field->FieldNo() > 0) {
      // Every computed data field other than the one written gets its own change event, because
      // its value may have changed with the write.
      for (int i = 0; i < FieldCount(); ++i) {
        TField* other = Fields(i);
        const TFieldDescriptor* descriptor =
            other->FieldNo() > 0 ? ::varsek::FieldByNumber(cursor_->Fields(), other->FieldNo())
                                 : nullptr;
        if (other != field && descriptor && descriptor->Computed)
          DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(other));
      }
    }
  }
}

void TVARSEKDataSet::SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) {
  // Old values are a snapshot and refuse any write.
  if (state == TDataSetState::dsOldValue)
    DatabaseError(dataset_msg::kFieldCannotBeModified, {field->DisplayName()});
  TVARSEKBaseDataSet::SetStateFieldValue(state, field, value);
}

int TVARSEKDataSet::GetBlobFieldData(int field_no, std::vector<uint8_t>& buffer) {
  uint8_t* image = StateRecordBuffer();
  if (image == nullptr || cursor_ == nullptr) {
    buffer.clear();
    return 0;
  }
  // The whole BLOB is read at once from the record image of the current state; no image gives an
  // empty buffer and 0.
  const std::string data = ReadWholeBlob(*cursor_, field_no, image);
  buffer.assign(data.begin(), data.end());
  return int(buffer.size());
}

std::unique_ptr<TStream> TVARSEKDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  return std::make_unique<TVARSEKBlobStream>(*this, *field, mode);
}

void TVARSEKDataSet::CloseBlob(TField* field) {
  uint8_t* image = StateRecordBuffer();
  if (image == nullptr || cursor_ == nullptr) return;
  ReleaseOpenBlob(*cursor_, field->FieldNo(), image);
}

// ---------------------------------------------------------------------------------------------
// Key buffers

uint8_t* TVARSEKDataSet::KeyBuffer(TKeyIndex index) {
  // Key buffers exist only while the dataset is open; reaching one on a closed dataset raises
  // "dataset closed".
  if (key_buffers_.empty()) DatabaseError(msg::kDataSetClosed);
  return key_buffers_[size_t(index)].data();
}

bool TVARSEKDataSet::KeyModified(TKeyIndex index) { return KeyBuffer(index)[0] != 0; }

int TVARSEKDataSet::KeyFieldCount(TKeyIndex index) { return le::GetI32(KeyBuffer(index) + 4); }

void TVARSEKDataSet::SetKeyFieldCount(TKeyIndex index, int count) {
  le::PutI32(KeyBuffer(index) + 4, count);
}

void TVARSEKDataSet::ClearKeyBuffer(TKeyIndex index) {
  // Unlike KeyBuffer, this indexes key_buffers_ without checking that the dataset is open.
  std::vector<uint8_t>& buffer = key_buffers_[size_t(index)];
  std::fill(buffer.begin(), buffer.end(), 0);
}

void TVARSEKDataSet::SetKeyBuffer(TKeyIndex index, bool clear) {
  CheckBrowseMode();
  key_index_ = index;
  // The key buffer's state before editing is kept in kiSave, so Cancel can put it back.
  key_buffers_[size_t(TKeyIndex::kiSave)] = key_buffers_[size_t(index)];
  if (clear) ClearKeyBuffer(index);
  SetState(TDataSetState::dsSetKey);
  // The dataset's modified flag follows the key buffer's flag byte, so Post in dsSetKey keeps it.
  SetModified(KeyModified(index));
  DataEvent(TDataEvent::deDataSetChange, 0);
}

TField* TVARSEKDataSet::IndexField(int n) {
  // Only positions below the current index's field count are valid.
  if (n < 0 || n >= index_field_count_) DatabaseError(dataset_msg::kIndexFieldOutOfRange);
  const int number = index_fields_[size_t(n)];
  // Pseudo fields (negative numbers) and fields without a TField never resolve. The error names
  // the pseudo field, or the field definition with that number (the last match).
  TField* field = number > 0 ? FieldByNumber(number) : nullptr;
  if (field == nullptr) {
    std::string name;
    if (number < 0) {
      name = SystemFieldName(number);
    } else {
      for (int i = 0; i < FieldDefs().Count(); ++i)
        if (FieldDefs()[i].FieldNo() == number) name = FieldDefs()[i].Name();
    }
    DatabaseError(dataset_msg::kCannotAccessIndexField, {name});
  }
  return field;
}

void TVARSEKDataSet::SetKeyFields(TKeyIndex index, const std::vector<TVariant>& values) {
  if (index_field_count_ == 0) DatabaseError(dataset_msg::kNoIndexFields);
  // Values are written through ordinary field setters: the temporary dsSetKey state and key_index_
  // make StateRecordBuffer return this key buffer. Both are put back whether the writes succeed or
  // fail.
  const TDataSetState saved = SetTempState(TDataSetState::dsSetKey);
  const TKeyIndex saved_index = key_index_;
  key_index_ = index;
  try {
    ClearKeyBuffer(index);
    // Values map to index fields by position, so more values than index fields raises through
    // IndexField.
    for (size_t i = 0; i < values.size(); ++i) {
      TField* field = IndexField(int(i));
      const TVariant& value = values[i];
      if (value.Type() == TVarType::varInt64)
        field->SetAsLargeInt(value.AsInt64());
      else
        field->SetAsVariant(value);
    }
    SetKeyFieldCount(index, int(values.size()));
    // An empty list leaves a cleared buffer whose flag says "no key", which SetCursorRange turns
    // into an open range end.
    KeyBuffer(index)[0] = values.empty() ? 0 : 1;
  } catch (...) {
    key_index_ = saved_index;
    RestoreState(saved);
    throw;
  }
  key_index_ = saved_index;
  RestoreState(saved);
}

void TVARSEKDataSet::GetIndexInfo() {
  index_field_count_ = 0;
  index_no_case_ = false;
  // Physical order has no index, and so no key fields.
  if (cursor_ == nullptr || cursor_->PhysicalOrder()) return;
  const TKeyLayout& layout = cursor_->KeyLayout();
  // Capped at kMaxIndexFields, so key editing works on the first fields of a longer key only.
  index_field_count_ = std::min(layout.FieldCount(), kMaxIndexFields);
  for (int i = 0; i < index_field_count_; ++i)
    index_fields_[size_t(i)] = layout.Segment(i).FieldNumber;
  index_no_case_ = layout.NoCase();
}

bool TVARSEKDataSet::SetCursorRange() {
  const auto& start = key_buffers_[size_t(TKeyIndex::kiRangeStart)];
  const auto& end = key_buffers_[size_t(TKeyIndex::kiRangeEnd)];
  // When both requested range buffers equal the ones last applied, the cursor is left alone and
  // false says nothing changed.
  if (start == key_buffers_[size_t(TKeyIndex::kiCurRangeStart)] &&
      end == key_buffers_[size_t(TKeyIndex::kiCurRangeEnd)])
    return false;
  const bool has_start = KeyModified(TKeyIndex::kiRangeStart);
  const bool has_end = KeyModified(TKeyIndex::kiRangeEnd);
  // An unmodified start or end buffer passes null, leaving that end of the range open; the field
  // counts go along in either case.
  cursor_->SetRange(has_start ? KeyImage(TKeyIndex::kiRangeStart) : nullptr,
                    KeyFieldCount(TKeyIndex::kiRangeStart),
                    has_end ? KeyImage(TKeyIndex::kiRangeEnd) : nullptr,
                    KeyFieldCount(TKeyIndex::kiRangeEnd));
  // Copies of what was applied, compared against on the next call.
  key_buffers_[size_t(TKeyIndex::kiCurRangeStart)] = start;
  key_buffers_[size_t(TKeyIndex::kiCurRangeEnd)] = end;
  return true;
}

bool TVARSEKDataSet::ResetCursorRange() {
  // False when no range was active, so callers can skip the refresh.
  if (!cursor_->RangeActive()) return false;
  cursor_->ResetRange();
  ClearKeyBuffer(TKeyIndex::kiCurRangeStart);
  ClearKeyBuffer(TKeyIndex::kiCurRangeEnd);
  return true;
}

void TVARSEKDataSet::SwitchToIndex() {
  // The cursor cleared its range when it switched.
  ClearKeyBuffer(TKeyIndex::kiCurRangeStart);
  ClearKeyBuffer(TKeyIndex::kiCurRangeEnd);
  ClearKeyBuffer(TKeyIndex::kiRangeStart);
  ClearKeyBuffer(TKeyIndex::kiRangeEnd);
  ClearKeyBuffer(TKeyIndex::kiLookup);
  GetIndexInfo();
  // Bookmark sizes differ by index. The new size must fit the room InternalOpen reserved, because
  // the record buffers are not reallocated.
  SetBookmarkSize(int(cursor_->BookmarkSize()));
  assert(BookmarkSize() <= bookmark_capacity_);
  // Buffered records carry bookmarks of the old order, so all buffers are discarded.
  ClearBuffers();
}

bool TVARSEKDataSet::ResyncAfterSearch() {
  try {
    // rmExact makes the framework fail when the cursor's record cannot be read back. That failure
    // and an engine "no current record" both mean "not found" here; any other error propagates.
    Resync(rmExact | rmCenter);
  } catch (const EVARSEKEngineError& e) {
    if (e.ErrorCode() == VARSEK_NOCURRREC) return false;
    throw;
  } catch (const EDatabaseError& e) {
    // The framework's "record not found" of an exact resynchronisation.
    if (e.Message() == msg::kRecordNotFound) return false;
    throw;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Filters

bool TVARSEKDataSet::RecordPassesCallback(const uint8_t* image) {
  if (!OnFilterRecord()) return true;
  // The handler works on a copy: fields it writes in the filtering state stay out of the
  // cursor's own record.
  std::memcpy(filter_record_.data(), image, record_size_);
  uint8_t* saved_buffer = filter_buffer_;
  filter_buffer_ = filter_record_.data();
  const TDataSetState saved = SetTempState(TDataSetState::dsFilter);
  bool accept = true;
  try {
    // accept starts as true, so a handler that never sets it accepts the record.
    OnFilterRecord()(*this, accept);
  } catch (const std::exception& e) {
    accept = true;
    try {
      // A failing handler is reported through the application's exception handler and the record
      // counts as accepted.
      Application().HandleException(e);
    } catch (...) {
      // The record scan cannot stop half way: when the exception handler fails too, the record
      // stays accepted.
    }
  }
  RestoreState(saved);
  filter_buffer_ = saved_buffer;
  return accept;
}

void TVARSEKDataSet::ReplaceFilters(const std::string& text, TFilterOptions options,
                                    bool with_callback) {
  if (cursor_ == nullptr) return;
  TFilter* expr = nullptr;
  TFilter* callback = nullptr;
  try {
    // Text holding only spaces, tabs or line breaks gives no expression filter, and the dataset is
    // then filtered by the callback alone, or not at all.
    if (text.find_first_not_of(" \t\r\n") != std::string::npos)
      expr = cursor_->AddExprFilter(text, {.NoPartialCompare = (options & foNoPartialCompare) != 0,
                                           .CaseInsensitive = (options & foCaseInsensitive) != 0});
    if (with_callback)
      callback =
          cursor_->AddCallbackFilter([this](void*, uint16_t, const uint8_t* record,
                                            uint32_t) { return RecordPassesCallback(record); },
                                     this);
  } catch (...) {
    // The new filters are built before the old ones are dropped, so a text the cursor refuses
    // leaves the old filters in place.
    if (expr) cursor_->DropFilter(expr);
    throw;
  }
  DropFilters();
  expr_filter_ = expr;
  callback_filter_ = callback;
  try {
    if (expr_filter_) cursor_->ActivateFilter(expr_filter_);
    if (callback_filter_) cursor_->ActivateFilter(callback_filter_);
  } catch (...) {
    // A filter that fails to activate is dropped together with the other one, so the dataset is
    // left with no filters, not half of them.
    DropFilters();
    throw;
  }
}

void TVARSEKDataSet::DropFilters() {
  TFilter* expr = expr_filter_;
  TFilter* callback = callback_filter_;
  // The members are cleared first, so they never point at dropped filters even if a drop throws. A
  // closed cursor has no filters to drop.
  expr_filter_ = callback_filter_ = nullptr;
  if (cursor_ == nullptr || !cursor_->IsOpen()) return;
  if (expr) cursor_->DropFilter(expr);
  if (callback) cursor_->DropFilter(callback);
}

void TVARSEKDataSet::SuspendFilters() {
  // Calls nest: only the first suspends and only the matching last ResumeFilters restores. An
  // inactive dataset is not counted, so its calls do nothing.
  if (!Active() || suspend_depth_++ > 0) return;
  CheckBrowseMode();
  TSuspendedFilters saved;
  // The key buffers are saved whole, including the current range copies, together with the filter
  // text, options and whether a range was active.
  saved.KeyBuffers = key_buffers_;
  saved.Installed = FiltersInstalled();
  saved.Text = Filter();
  saved.Options = FilterOptions();
  saved.Range = cursor_->RangeActive();
  suspended_ = std::move(saved);
  DropFilters();
  // The range is lifted too, so the dataset shows every record of its order from the first one on.
  ResetCursorRange();
  First();
}

void TVARSEKDataSet::ResumeFilters() {
  // Inner calls only count down. A resume without a matching suspend is ignored.
  if (suspend_depth_ == 0 || --suspend_depth_ > 0) return;
  std::optional<TSuspendedFilters> saved = std::move(suspended_);
  suspended_.reset();
  if (!saved || !Active()) return;
  CheckBrowseMode();
  // The same index still: the key buffers come back as they were.
  if (saved->KeyBuffers.size() == key_buffers_.size() &&
      (saved->KeyBuffers.empty() || saved->KeyBuffers[0].size() == key_buffers_[0].size()))
    key_buffers_ = std::move(saved->KeyBuffers);
  // The filters come back with the current handler: a handler set while suspended is used, and a
  // removed one is left out.
  if (saved->Installed) ReplaceFilters(saved->Text, saved->Options, bool(OnFilterRecord()));
  if (saved->Range) {
    // Applied anew: the current range buffers came back with the others.
    ClearKeyBuffer(TKeyIndex::kiCurRangeStart);
    ClearKeyBuffer(TKeyIndex::kiCurRangeEnd);
    SetCursorRange();
  }
  First();
}

TFilterOptimizeLevel TVARSEKDataSet::FilterOptimizeLevel() const {
  // Without an expression filter nothing can be optimised, and foNone is returned.
  if (cursor_ == nullptr || expr_filter_ == nullptr) return foNone;
  return TFilterOptimizeLevel(cursor_->GetFilterOptimizeLevel(expr_filter_));
}

void TVARSEKDataSet::SetFiltered(bool value) {
  if (Active() && value != Filtered()) {
    CheckBrowseMode();
    // On an inactive dataset only the flag changes; InternalOpen installs the filters later.
    if (value)
      InstallFilters();
    else
      DropFilters();
  }
  TVARSEKBaseDataSet::SetFiltered(value);
}

void TVARSEKDataSet::SetFilterText(const std::string& value) {
  // On an active filtered dataset the new filter replaces the old one (a text the cursor
  // refuses changes nothing); the framework then goes to the first record.
  if (Active() && Filtered()) {
    CheckBrowseMode();
    ReplaceFilters(value, FilterOptions(), bool(OnFilterRecord()));
  }
  TVARSEKBaseDataSet::SetFilterText(value);
}

void TVARSEKDataSet::SetFilterOptions(TFilterOptions value) {
  if (Active() && Filtered()) {
    CheckBrowseMode();
    ReplaceFilters(Filter(), value, bool(OnFilterRecord()));
  }
  TVARSEKBaseDataSet::SetFilterOptions(value);
}

void TVARSEKDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  // Whether the handler is set is captured before the handler is moved into the base class.
  const bool with_callback = bool(handler);
  TVARSEKBaseDataSet::SetOnFilterRecord(std::move(handler));
  // The callback filter's records are those the new handler accepts: it is built anew (the
  // framework went to the first record already; the new state is shown from there again).
  if (Active() && Filtered()) {
    ReplaceFilters(Filter(), FilterOptions(), with_callback);
    First();
  }
}

// ---------------------------------------------------------------------------------------------
// Searching

bool TVARSEKDataSet::FindRecord(bool restart, bool go_forward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  UpdateCursorPos();
  CursorPosChanged();
  // The filters apply to the search even while Filtered is off.
  const bool forced = !Filtered() && !FiltersInstalled();
  if (forced) InstallFilters();
  auto restore = [&] {
    if (forced) DropFilters();
  };
  bool found = false;
  try {
    if (restart) {
      if (go_forward)
        cursor_->SetToBegin();
      else
        cursor_->SetToEnd();
    }
    const uint16_t code =
        go_forward ? cursor_->GetNextRecord(nullptr) : cursor_->GetPriorRecord(nullptr);
    found = code == 0;
  } catch (...) {
    restore();
    throw;
  }
  restore();
  if (found) found = ResyncAfterSearch();
  // The window has not moved; the cursor is told to go back to its record on the next read.
  if (!found) {
    // Back to where the window stands.
    CursorPosChanged();
    return false;
  }
  SetFound(true);
  DoAfterScroll();
  return true;
}

bool TVARSEKDataSet::CursorLocate(int count, const int16_t* numbers, const uint8_t* values,
                                  bool case_insensitive, int partial_length, uint8_t* result) {
  // The cursor honours its filters itself: with filters active it searches among the visible
  // records through a temporary filter.
  return cursor_->Locate(std::span<const int16_t>(numbers, size_t(count)), values, case_insensitive,
                         partial_length, result);
}

void TVARSEKDataSet::PrepareLocate(const std::string& key_fields, const TVariant& key_values,
                                   TLocateOptions options, std::vector<int16_t>& numbers,
                                   int& partial_length) {
  CheckBrowseMode();
  std::vector<std::string> names;
  size_t start = 0;
  // Names are split on ";" with surrounding spaces trimmed, and empty parts are dropped. For
  // example, " Name ; City;" gives Name and City.
  while (start <= key_fields.size()) {
    size_t end = key_fields.find(';', start);
    if (end == std::string::npos) end = key_fields.size();
    std::string name = key_fields.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) names.push_back(name);
    start = end + 1;
  }
  if (names.empty()) DatabaseError(dataset_msg::kNoLocateFields);
  if (names.size() > size_t(kMaxIndexFields)) DatabaseError(dataset_msg::kTooManyLocateFields);

  std::vector<TField*> fields;
  // FieldByName is expected to raise for a name the dataset does not have.
  for (const std::string& name : names) fields.push_back(FieldByName(name));
  cursor_->InitRecord(scratch_record_.data());
  uint8_t* saved_buffer = filter_buffer_;
  filter_buffer_ = scratch_record_.data();
  // Values are written into scratch_record_ through the field setters, using dsFilter with
  // filter_buffer_ pointing at the scratch record. This also lets read-only fields take a search
  // value.
  const TDataSetState saved = SetTempState(TDataSetState::dsFilter);
  try {
    for (size_t i = 0; i < fields.size(); ++i) {
      TField* field = fields[i];
      if (field->IsBlob()) DatabaseError(dataset_msg::kBlobInLocate, {field->DisplayName()});
      TVariant value;
      // An array value maps its items to fields by position, and missing items become null. A
      // single value applies to the first field only. For example, ["A"] for "Name;City" searches
      // Name = "A" and a null City.
      if (key_values.IsArray())
        value = i < key_values.Items().size() ? key_values.Items()[i] : TVariant::Null();
      else
        value = i == 0 ? key_values : TVariant::Null();
      if (value.IsEmptyOrNull())
        field->Clear();
      else if (value.Type() == TVarType::varInt64)
        field->SetAsLargeInt(value.AsInt64());
      else
        field->SetAsVariant(value);
    }
  } catch (...) {
    RestoreState(saved);
    filter_buffer_ = saved_buffer;
    throw;
  }
  RestoreState(saved);
  filter_buffer_ = saved_buffer;

  partial_length = 0;
  TField* last = fields.back();
  // A partial key compares only the last string field's typed length. Example: a last value "Sm"
  // gives partial_length 2, so "Smith" matches.
  if ((options & loPartialKey) && last->DataType() != TFieldType::ftBlob &&
      dynamic_cast<TStringField*>(last) != nullptr) {
    const TFieldDescriptor* descriptor =
        ::varsek::FieldByNumber(cursor_->Fields(), last->FieldNo());
    if (descriptor) partial_length = int(GetString(scratch_record_.data(), *descriptor).size());
  }
  numbers.clear();
  for (TField* field : fields) {
    // The number is looked up by name in the cursor's descriptors, not taken from the TField; 0
    // means the cursor has no such field.
    const int number = FieldNumberOf(cursor_->Fields(), field->FieldName());
    if (number == 0) DatabaseError(msg::kFieldNotFound, {field->FieldName()});
    numbers.push_back(int16_t(number));
  }
}

bool TVARSEKDataSet::Locate(const std::string& key_fields, const TVariant& key_values,
                            TLocateOptions options) {
  CheckActive();
  std::vector<int16_t> numbers;
  int partial_length = 0;
  PrepareLocate(key_fields, key_values, options, numbers, partial_length);
  DoBeforeScroll();
  UpdateCursorPos();
  CursorPosChanged();
  // Locate moves the cursor, so the framework's window is then resynchronised on the found record.
  bool found = CursorLocate(int(numbers.size()), numbers.data(), scratch_record_.data(),
                            (options & loCaseInsensitive) != 0, partial_length, nullptr);
  if (found) found = ResyncAfterSearch();
  if (!found) return false;
  DoAfterScroll();
  return true;
}

TVariant TVARSEKDataSet::Lookup(const std::string& key_fields, const TVariant& key_values,
                                const std::string& result_fields) {
  CheckActive();
  std::vector<int16_t> numbers;
  int partial_length = 0;
  // Lookup always searches with exact, case-sensitive keys; no options are passed on.
  PrepareLocate(key_fields, key_values, 0, numbers, partial_length);
  UpdateCursorPos();
  CursorPosChanged();
  // The whole buffer size is needed so the found record's calculated area can be filled by
  // GetCalcFields.
  std::vector<uint8_t> found_record(BufferSize(), 0);
  if (!CursorLocate(int(numbers.size()), numbers.data(), scratch_record_.data(), false, 0,
                    found_record.data()))
    return TVariant::Null();
  // The values come from the record found; the dataset does not move.
  GetCalcFields(found_record.data());
  uint8_t* saved_buffer = filter_buffer_;
  uint8_t* saved_calc_buffer = filter_calc_buffer_;
  // Both pointers aim at the found record, so data fields and calculated fields read from it while
  // dsFilter is set.
  filter_buffer_ = filter_calc_buffer_ = found_record.data();
  const TDataSetState saved = SetTempState(TDataSetState::dsFilter);
  TVariant result;
  try {
    result = FieldValues(result_fields);
  } catch (...) {
    RestoreState(saved);
    filter_buffer_ = saved_buffer;
    filter_calc_buffer_ = saved_calc_buffer;
    throw;
  }
  RestoreState(saved);
  filter_buffer_ = saved_buffer;
  filter_calc_buffer_ = saved_calc_buffer;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Import, export and record streams

namespace {

// The cursor's text format: the named columns (every visible field of the table by default).
TDataCursor::TTextFormat CursorTextFormat(TDataCursor& cursor, const TVARSEKTextTransfer& format) {
  TDataCursor::TTextFormat text;
  text.Delimiter = format.Delimiter;
  text.FieldNamesFirst = format.FieldNamesFirst;
  text.DateFormat = format.DateFormat;
  text.TimeFormat = format.TimeFormat;
  text.DecimalSeparator = format.DecimalSeparator;
  const std::span<const TFieldDescriptor> fields = cursor.Fields();
  // Without named columns, every non-system field that is not hidden is taken, in table order.
  if (format.Fields.empty()) {
    for (const TFieldDescriptor& field : fields)
      if (!field.IsSystemField() && !field.Hidden) text.Fields.push_back(field);
  } else {
    for (const std::string& name : format.Fields) {
      const TFieldDescriptor* field = nullptr;
      // Names are matched after trimming, and the last descriptor that matches wins. A name
      // matching no field raises "field not found".
      for (const TFieldDescriptor& candidate : fields)
        if (!candidate.IsSystemField() && SameName(candidate.FieldName, TrimWhitespace(name)))
          field = &candidate;
      if (field == nullptr) DatabaseError(msg::kFieldNotFound, {name});
      text.Fields.push_back(*field);
    }
  }
  // The cursor takes at most 1023 columns.
  if (text.Fields.size() > 1023) text.Fields.resize(1023);
  return text;
}

}  // namespace

void TVARSEKDataSet::BeforeTableChange() {
  // A change made through the dataset's own cursor first posts or cancels any edit and moves the
  // cursor to the window's record; AfterTableChange then rebuilds the window.
  if (!Active()) return;
  CheckBrowseMode();
  UpdateCursorPos();
}

void TVARSEKDataSet::AfterTableChange() {
  if (!Active() || cursor_ == nullptr) return;
  // Back on the record the window showed (or the nearest one), the buffers read anew.
  if (IsEmpty()) {
    First();
    return;
  }
  CursorPosChanged();
  UpdateCursorPos();
  // Resync with no mode fills the window around the cursor's record, or the nearest one when that
  // record is gone.
  Resync(0);
}

void TVARSEKDataSet::ExportThrough(TDataCursor& cursor, const std::string& file_name,
                                   const TVARSEKTextTransfer& format,
                                   const TPercentHook& progress) {
  // Another cursor (for example, one opened only for the transfer) needs no care for this
  // dataset's window.
  const bool own = &cursor == cursor_;
  if (own) BeforeTableChange();
  try {
    cursor.ExportTable(file_name, CursorTextFormat(cursor, format), progress);
  } catch (...) {
    if (own) AfterTableChange();
    throw;
  }
  if (own) AfterTableChange();
}

uint32_t TVARSEKDataSet::ImportThrough(TDataCursor& cursor, const std::string& file_name,
                                       const TVARSEKTextTransfer& format,
                                       const TPercentHook& progress) {
  const bool own = &cursor == cursor_;
  if (own) BeforeTableChange();
  uint32_t count = 0;
  try {
    count = cursor.ImportTable(file_name, CursorTextFormat(cursor, format), progress);
  } catch (...) {
    // The records imported before the failure stay; the window shows them.
    if (own) AfterTableChange();
    throw;
  }
  if (own) AfterTableChange();
  return count;
}

void TVARSEKDataSet::SaveThrough(TDataCursor& cursor, TStream& stream,
                                 const TPercentHook& progress) {
  const bool own = &cursor == cursor_;
  if (own) BeforeTableChange();
  // The stream is only truncated and written after a successful save, so a failed save leaves the
  // stream unchanged.
  std::vector<uint8_t> block;
  try {
    cursor.SaveToStream(TDataCursor::kStreamPlain, block, progress);
  } catch (...) {
    if (own) AfterTableChange();
    throw;
  }
  if (own) AfterTableChange();
  stream.SetSize(0);
  stream.SetPosition(0);
  stream.WriteBuffer(block.data(), int64_t(block.size()));
}

void TVARSEKDataSet::LoadThrough(TDataCursor& cursor, TStream& stream,
                                 const TPercentHook& progress) {
  // The whole stream is read from its start, whatever its position was.
  stream.SetPosition(0);
  const std::string data = stream.ReadAll();
  const bool own = &cursor == cursor_;
  if (own) BeforeTableChange();
  try {
    cursor.LoadFromStream(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
        TDataCursor::kStreamPlain, progress);
  } catch (...) {
    if (own) AfterTableChange();
    throw;
  }
  if (own) AfterTableChange();
}

// ---------------------------------------------------------------------------------------------
// TVARSEKDBDataSet

TVARSEKDBDataSet::TVARSEKDBDataSet(TComponent* owner) : TVARSEKDataSet(owner) {
  // Both installers run once per process, whatever the number of datasets made.
  InstallDataSetSessionNameHook();
  InstallRecordWrapperBinder();
  // A dataset owned by a component with an automatic session starts with that session's name;
  // otherwise the name stays empty.
  if (TVARSEKSession* automatic = TVARSEKSession::AutoSessionOf(owner))
    session_name_ = automatic->SessionName();
}

TVARSEKDBDataSet::~TVARSEKDBDataSet() {
  BeginDestruction();
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; the cursor is freed below either way.
  }
  if (cursor_ && owns_cursor_) {
    try {
      DestroyHandle(cursor_);
    } catch (...) {
      // A destructor must not throw.
    }
    cursor_ = nullptr;
  }
  // Every reason of use is folded into duCursorOpen, so the single clear below takes the uses to
  // zero and gives back the database, whatever reasons were still held.
  if (database_uses_ != 0) {
    database_uses_ = duCursorOpen;
    try {
      SetDatabaseUse(duCursorOpen, false);
    } catch (...) {
      // A destructor must not throw.
    }
  }
}

// database_uses_ is a bit set of reasons to hold the database. The change from no bits to some
// opens the session and database and registers this dataset as a client; the change from some to
// none undoes that. Changes between non-empty sets only update the bits.
void TVARSEKDBDataSet::SetDatabaseUse(TDatabaseUse reason, bool value) {
  const uint32_t before = database_uses_;
  const uint32_t after = value ? (before | reason) : (before & ~uint32_t(reason));
  if (before == 0 && after != 0) {
    TVARSEKSession& session = TVARSEKEngine::Global().OpenSession(session_name_);
    // Open failures propagate before any member is set, so the uses stay at zero.
    TVARSEKDatabase* database = session.OpenDatabase(database_name_);
    database->RegisterClient(this);
    session_ = &session;
    database_ = database;
  } else if (before != 0 && after == 0) {
    // Members are cleared before the release calls. A nested SetDatabaseUse made while the
    // database is unregistered or closed then finds no uses and does nothing.
    TVARSEKDatabase* database = database_;
    TVARSEKSession* session = session_;
    database_ = nullptr;
    session_ = nullptr;
    database_uses_ = 0;
    if (database != nullptr) {
      database->UnRegisterClient(this);
      if (session != nullptr) session->CloseDatabase(database);
    }
  }
  database_uses_ = after;
}

TDataDirectory& TVARSEKDBDataSet::DataDirectory() {
  if (database_ == nullptr || database_->DataDirectory() == nullptr)
    DatabaseError(dataset_msg::kErrorCreatingHandle);
  return *database_->DataDirectory();
}

void InstallDataSetSessionNameHook() {
  static const bool installed = [] {
    // The hook accepts every TVARSEKDBDataSet and returns true for it. The name is changed only
    // when it differs and the dataset is inactive, because SetSessionName refuses changes on an
    // active dataset.
    SetDataSetSessionNameHook([](TComponent& component, const std::string& name) {
      auto* dataset = dynamic_cast<TVARSEKDBDataSet*>(&component);
      if (dataset == nullptr) return false;
      if (!SameText(dataset->SessionName(), name) && !dataset->Active())
        dataset->SetSessionName(name);
      return true;
    });
    return true;
  }();
  (void)installed;
}

void TVARSEKDBDataSet::SetDatabaseName(const std::string& value) {
  CheckInactive();
  std::string name = value;
  // Stored the way database names are normalised elsewhere ("/" as "\"), so names compare the same
  // on both sides.
  std::replace(name.begin(), name.end(), '/', '\\');
  database_name_ = name;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TVARSEKDBDataSet::SetSessionName(const std::string& value) {
  CheckInactive();
  session_name_ = value;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TVARSEKDBDataSet::CloseCursor() {
  TVARSEKDataSet::CloseCursor();
  // After the cursor is gone, the cursor's reason of use is dropped, which closes the database
  // when no other reason holds it.
  SetDatabaseUse(duCursorOpen, false);
}

}  // namespace varsek

namespace varsek {

// --- provider transactions -----------------------------------------------------------------------

void TVARSEKDBDataSet::ProviderStartTransaction() {
  // The use is taken first so that database_ is set and connected. A failing start drops the use
  // again.
  SetDatabaseUse(duProviderTransaction, true);
  try {
    database_->StartTransaction();
  } catch (...) {
    SetDatabaseUse(duProviderTransaction, false);
    throw;
  }
}

void TVARSEKDBDataSet::ProviderEndTransaction(bool commit) {
  // Without a provider transaction taken by this dataset there is nothing to end.
  if (database_ == nullptr || (database_uses_ & duProviderTransaction) == 0) return;
  struct TRelease {
    TVARSEKDBDataSet& dataset;
    ~TRelease() {
      try {
        // The use is dropped after the commit or rollback, whether that succeeds or throws.
        dataset.SetDatabaseUse(duProviderTransaction, false);
      } catch (...) {
        // The commit's or rollback's own error, when there is one, is the one to report.
      }
    }
  } release{*this};
  if (commit)
    database_->Commit();
  else
    database_->Rollback();
}

bool TVARSEKDBDataSet::ProviderInTransaction() {
  // Asks the database, so a transaction started elsewhere on the same database also counts.
  return database_ != nullptr && database_->InTransaction();
}

uint32_t TVARSEKDBDataSet::ProviderExecuteCommand(const std::string& sql,
                                                  const std::vector<TVariant>& params) {
  TTableOperation use(*this);
  // The provider's values bind to the statement's parameters in order.
  TVARSEKParams values;
  // Parameters are unnamed and untyped, so they bind purely by position.
  for (const TVariant& value : params)
    values.CreateParam(TFieldType::ftUnknown, "").SetValue(value);
  return database_->Execute(sql, &values);
}

}  // namespace varsek
