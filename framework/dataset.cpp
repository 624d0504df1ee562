/*
 * Runs a cursor over a window of record buffers, moves it between states (browse, edit, insert,
 * set-key and temporary states), and broadcasts its events to the attached data sources.
 * Descendants supply GetRecord, the Internal* hooks and buffer allocation. The base class moves
 * buffers and tracks record_count_, active_record_ and current_record_, the buffer the
 * descendant's cursor stands on. One spare buffer after the window receives each fetch. Navigation
 * and changes end in deDataSetChange or deDataSetScroll so links redraw, and Resync rebuilds the
 * window around the cursor after a post, cancel, delete or refresh. DisableControls,
 * EnableControls and the temporary states share disable_count_: events are held back while it is
 * non-zero, and one change event is replayed when an EnableControls call brings it back to zero.
 */
#include "framework/dataset.h"

#include <algorithm>
#include <cstring>

#include "framework/data_source.h"
#include "framework/strings.h"

namespace varsek {

TDataSet::TDataSet(TComponent* owner)
    : TComponent(owner),
      field_defs_(std::make_unique<TFieldDefs>(this)),
      index_defs_(std::make_unique<TIndexDefs>(this)) {}

TDataSet::~TDataSet() {
  // Marked first, so the Destroying() checks in RemoveLink and SetActive see it during teardown.
  Destroying_();
  // A descendant closes in its own destructor (its hooks are gone by now); what is left here is
  // only the framework's bookkeeping.
  for (TDataSource* source : data_sources_) source->dataset_ = nullptr;
  data_sources_.clear();
  buffers_.clear();  // freed by the descendant's Close; its hooks cannot run from here
  DestroyFields();
  // Fields the dataset does not own survive but lose their back pointer; the owned ones were
  // deleted just above.
  for (TField* f : fields_) f->dataset_ = nullptr;
  fields_.clear();
}

// ---------------- checks and state ----------------

void TDataSet::CheckActive() const {
  if (state_ == TDataSetState::dsInactive) DatabaseError(msg::kDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (state_ != TDataSetState::dsInactive) DatabaseError(msg::kDataSetOpen);
}

void TDataSet::CheckCanModify() {
  if (!GetCanModify()) DatabaseError(msg::kDataSetReadOnly);
}

void TDataSet::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  // Each real state change starts with no pending modification, which is why CheckBrowseMode
  // cancels an edit nobody changed.
  modified_ = false;
  DataEvent(TDataEvent::deUpdateState, 0);
}

TDataSetState TDataSet::SetTempState(TDataSetState value) {
  // Must be paired with RestoreState on every path; the callers below restore in both the catch
  // and the normal path. Neither call raises deUpdateState.
  const TDataSetState old = state_;
  state_ = value;
  ++disable_count_;  // links see nothing of a temporary state
  return old;
}

void TDataSet::RestoreState(TDataSetState value) {
  state_ = value;
  --disable_count_;
}

void TDataSet::DisableControls() {
  if (disable_count_ == 0) {
    // Only the outermost disable records the state, and a plain change event is what gets replayed
    // by default.
    disable_state_ = state_;
    enable_event_ = TDataEvent::deDataSetChange;
  }
  ++disable_count_;
}

void TDataSet::EnableControls() {
  if (disable_count_ == 0) return;
  if (--disable_count_ == 0) {
    // For example, a close while disabled replays only deUpdateState: the second check fails
    // because the state is now inactive.
    if (disable_state_ != state_) DataEvent(TDataEvent::deUpdateState, 0);
    if (disable_state_ != TDataSetState::dsInactive && state_ != TDataSetState::dsInactive)
      DataEvent(enable_event_, 0);
  }
}

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  switch (event) {
    case TDataEvent::deFieldChange: {
      TField* field = reinterpret_cast<TField*>(info);
      // Only data and internal-calc fields mark the record modified; calculated and lookup fields
      // do not.
      if (field && (field->FieldKind() == TFieldKind::fkData ||
                    field->FieldKind() == TFieldKind::fkInternalCalc))
        modified_ = true;
      // A data field edit recomputes the calculated fields of the active buffer, except while keys
      // are being entered.
      if (state_ != TDataSetState::dsSetKey && calc_field_count_ > 0 && auto_calc_fields_ &&
          field && field->FieldKind() == TFieldKind::fkData)
        GetCalcFields(ActiveBuffer());
      // The field's own change handling runs before any data source hears of the event.
      if (field) field->Change();
      break;
    }
    case TDataEvent::dePropertyChange:
      // A property change marks the field and index definitions out of date.
      field_defs_->SetUpdated(false);
      index_defs_->SetUpdated(false);
      break;
    default:
      break;
  }
  // Block reads and disabled controls swallow events. A close or layout change seen meanwhile
  // upgrades the pending replay to deLayoutChange, so links rebuild instead of merely redrawing.
  if (disable_count_ == 0 && state_ != TDataSetState::dsBlockRead) {
    // By index: a handler may detach a source while the event runs.
    for (size_t i = 0; i < data_sources_.size(); ++i) data_sources_[i]->DataEvent(event, info);
  } else if ((event == TDataEvent::deUpdateState && state_ == TDataSetState::dsInactive) ||
             event == TDataEvent::deLayoutChange) {
    enable_event_ = TDataEvent::deLayoutChange;
  }
}

// ---------------- opening and closing ----------------

void TDataSet::SetActive(bool value) {
  if (Loading()) {
    // During streaming the request is kept and Loaded performs the open afterwards.
    streamed_active_ = value;
    return;
  }
  if (Active() == value) return;
  if (value) {
    DoBeforeOpen();
    // The state stays inactive while the cursor opens, so fields can still be created and bound.
    try {
      OpenCursor(false);
    } catch (...) {
      // Closing is attempted only when InternalOpen got through, since internal_open_complete_ is
      // set right after it.
      if (internal_open_complete_) {
        try {
          CloseCursor();
        } catch (...) {
          // The open's own failure is on its way; a failing clean-up must not replace it.
        }
      }
      throw;
    }
    OpenCursorComplete();
  } else {
    if (!Destroying()) DoBeforeClose();
    // The state goes inactive while the buffers still exist, so links deactivate before
    // CloseCursor frees them.
    SetState(TDataSetState::dsInactive);
    CloseCursor();
    if (!Destroying()) DoAfterClose();
  }
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (streamed_active_) {
    // Cleared first, so a failing open does not leave the request pending.
    streamed_active_ = false;
    SetActive(true);
  }
}

void TDataSet::OpenCursor(bool info_query) {
  if (info_query)
    InternalInitFieldDefs();
  else
    DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  // Records whether the fields present after the open are the default ones, i.e. none existed
  // beforehand.
  default_fields_ = fields_.empty();
  InternalOpen();
  internal_open_complete_ = true;
  bof_ = true;
  eof_ = true;
  // Sizes the window now that IsCursorOpen holds. After a close buffer_count_ is 0, so
  // SetBufferCount(1) allocates two buffers and fetches the first record, and ActivateBuffers
  // clears the bof_ and eof_ flags set just above.
  UpdateBufferCount();
}

void TDataSet::OpenCursorComplete() {
  // Browse comes before the change event because a data source forwards nothing while it is
  // inactive.
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange, 0);
  DoAfterOpen();
  // AfterScroll fires only when there is a record to stand on.
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::CloseCursor() {
  // A second close, or a close after a failed InternalOpen, does nothing.
  if (!internal_open_complete_) return;
  internal_open_complete_ = false;
  ClearBuffers();
  // Size 0 frees every buffer, the spare included.
  SetBufListSize(0);
  buffer_count_ = 0;
  InternalClose();
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  // The field definitions are read by the open; a failing close is the caller's to see.
  OpenCursor(true);
  CloseCursor();
}

// ---------------- fields ----------------

void TDataSet::AddField(TField* field) { fields_.push_back(field); }

void TDataSet::RemoveField(TField* field) {
  fields_.erase(std::remove(fields_.begin(), fields_.end(), field), fields_.end());
  owned_fields_.erase(std::remove(owned_fields_.begin(), owned_fields_.end(), field),
                      owned_fields_.end());
}

TField* TDataSet::Fields(int index) const {
  // Out-of-range indexes raise a database error rather than reading past the vector.
  if (index < 0 || index >= FieldCount()) DatabaseError(msg::kFieldIndexError);
  return fields_[index];
}

TField* TDataSet::FindField(std::string_view name) const {
  for (TField* f : fields_)
    if (SameText(f->FieldName(), name)) return f;
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) DatabaseError(msg::kFieldNotFound, {std::string(name)});
  return f;
}

TField* TDataSet::FieldByNumber(int field_no) const {
  for (TField* f : fields_)
    if (f->FieldNo() == field_no) return f;
  return nullptr;
}

std::vector<TField*> TDataSet::GetFieldList(const std::string& field_names) const {
  std::vector<TField*> list;
  size_t start = 0;
  // Splits on ';', trims spaces and skips empty pieces, and an unknown name raises through
  // FieldByName. For example, "ID; Name;" yields ID and Name; once the last piece is read, start
  // passes the end and the loop stops.
  while (start <= field_names.size()) {
    size_t end = field_names.find(';', start);
    if (end == std::string::npos) end = field_names.size();
    std::string name = field_names.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) list.push_back(FieldByName(name));
    start = end + 1;
  }
  return list;
}

TVariant TDataSet::FieldValues(const std::string& names) const {
  std::vector<TField*> list = GetFieldList(names);
  // One field yields its own value; any other count, zero included, yields an array.
  if (list.size() == 1) return list[0]->AsVariant();
  std::vector<TVariant> values;
  for (TField* f : list) values.push_back(f->AsVariant());
  return TVariant(std::move(values));
}

void TDataSet::SetFieldValues(const std::string& names, const TVariant& value) {
  std::vector<TField*> list = GetFieldList(names);
  // A single field given an array takes its first item; in the loop, fields without a matching
  // item receive Null.
  if (list.size() == 1 && !value.IsArray()) {
    list[0]->SetAsVariant(value);
    return;
  }
  for (size_t i = 0; i < list.size(); ++i)
    list[i]->SetAsVariant(i < value.Items().size() ? value.Items()[i] : TVariant::Null());
}

void TDataSet::CreateFields() {
  field_defs_->Update();
  for (int i = 0; i < field_defs_->Count(); ++i) {
    const TFieldDef& def = (*field_defs_)[i];
    // Definitions of unknown type produce no field.
    if (def.DataType() == TFieldType::ftUnknown) continue;
    TField* field = def.CreateField(this);
    owned_fields_.push_back(field);
  }
}

void TDataSet::DestroyFields() {
  std::vector<TField*> owned;
  // The owned list is emptied before any delete, so the loop walks a local copy.
  owned.swap(owned_fields_);
  for (TField* f : owned) {
    fields_.erase(std::remove(fields_.begin(), fields_.end(), f), fields_.end());
    f->dataset_ = nullptr;
    delete f;
  }
}

void TDataSet::BindFields(bool binding) {
  // The counters are reset on unbinding too, so an unbound dataset has no calc area.
  calc_fields_size_ = 0;
  calc_field_count_ = 0;
  for (TField* f : fields_) {
    if (!binding) continue;
    if (f->FieldKind() == TFieldKind::fkCalculated || f->FieldKind() == TFieldKind::fkLookup) {
      f->SetOffset(calc_fields_size_);
      // For example, calculated fields of size 4 and 8 get offsets 0 and 5, and calc_fields_size_
      // ends at 14.
      calc_fields_size_ += f->DataSize() + 1;  // has-value byte, then the data
      ++calc_field_count_;
    } else if (f->FieldKind() == TFieldKind::fkData) {
      const TFieldDef* def = field_defs_->FindDef(f->FieldName());
      // A data field without a matching definition raises with its name.
      if (!def) DatabaseError(msg::kFieldNotFound, {f->FieldName()});
      f->SetFieldNo(def->FieldNo());
    }
  }
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  // The temporary state is skipped when there is nothing to calculate and no handler.
  if (calc_field_count_ == 0 && !OnCalcFields) return;
  const TDataSetState saved = SetTempState(TDataSetState::dsCalcFields);
  try {
    CalculateFields(buffer);
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  calc_buffer_ = buffer;
  ClearCalcFields(buffer);
  // Called from GetCalcFields, the state is dsCalcFields, so the handler runs whatever
  // auto_calc_fields_ says.
  if (auto_calc_fields_ || state_ != TDataSetState::dsInternalCalc) DoOnCalcFields();
}

// The base class has no blob support, so GetBlobFieldData returns 0 for every field.
std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }

int TDataSet::GetBlobFieldData(int field_no, std::vector<uint8_t>& buffer) {
  TField* field = FieldByNumber(field_no);
  // An unknown field number raises rather than passing a null field on.
  if (!field) DatabaseError(msg::kFieldIndexError);
  auto stream = CreateBlobStream(field, TBlobStreamMode::bmRead);
  if (!stream) return 0;
  const std::string data = stream->ReadAll();
  buffer.assign(data.begin(), data.end());
  return static_cast<int>(data.size());
}

TVariant TDataSet::GetStateFieldValue(TDataSetState state, TField* field) {
  // The field is read while the temporary state is in force, and restoring it on both paths keeps
  // disable_count_ balanced.
  const TDataSetState saved = SetTempState(state);
  TVariant result;
  try {
    result = field->AsVariant();
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
  return result;
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) {
  const TDataSetState saved = SetTempState(state);
  try {
    field->SetAsVariant(value);
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
}

// ---------------- the buffer window ----------------

TRecordBuffer TDataSet::ActiveBuffer() const {
  // Returns null while the dataset is closed and holds no buffers.
  if (buffers_.empty()) return nullptr;
  return buffers_[active_record_];
}

void TDataSet::SetBufListSize(int value) {
  // For example, a window of 3 keeps 4 buffers, and 0 keeps none.
  const int wanted = value > 0 ? value + 1 : 0;  // one spare buffer beyond the window
  while (static_cast<int>(buffers_.size()) > wanted) {
    TRecordBuffer b = buffers_.back();
    buffers_.pop_back();
    FreeRecordBuffer(b);
  }
  while (static_cast<int>(buffers_.size()) < wanted) buffers_.push_back(AllocRecordBuffer());
}

void TDataSet::SetBufferCount(int value) {
  if (value < 1) value = 1;
  if (value == buffer_count_) return;
  if (value < buffer_count_) {
    // Keep the active record in the shrunk window: drop records in front of it first.
    const int delta = active_record_ + 1 - value;
    if (delta > 0) {
      for (int i = 0; i < delta; ++i) MoveBuffer(0, static_cast<int>(buffers_.size()) - 1);
      active_record_ -= delta;
      current_record_ = current_record_ >= delta ? current_record_ - delta : -1;
      record_count_ -= delta;
    }
    if (record_count_ > value) record_count_ = value;
    // current_record_ of -1 means the descendant's cursor is not known to match any buffer.
    if (current_record_ >= record_count_) current_record_ = -1;
    // The spare slot moves down: buffers beyond the new window are freed.
    buffer_count_ = value;
    SetBufListSize(value);
    return;
  }
  // Growing allocates first, then fills forward. Backward filling follows when records are already
  // held, so the active record ends up lower in a full window.
  SetBufListSize(value);
  buffer_count_ = value;
  if (internal_open_complete_ && record_count_ > 0) {
    GetNextRecords();
    GetPriorRecords();
  } else if (internal_open_complete_) {
    GetNextRecords();
  }
}

void TDataSet::UpdateBufferCount() {
  if (!IsCursorOpen()) return;
  int wanted = 1;
  for (TDataSource* source : data_sources_)
    for (TDataLink* link : source->links_) wanted = std::max(wanted, link->BufferCount());
  SetBufferCount(wanted);
}

void TDataSet::MoveBuffer(int from, int to) {
  if (from == to) return;
  // The buffers in between shift by one. For example, MoveBuffer(0, 3) on A B C D gives B C D A.
  TRecordBuffer b = buffers_[from];
  buffers_.erase(buffers_.begin() + from);
  buffers_.insert(buffers_.begin() + to, b);
}

void TDataSet::ClearBuffers() {
  // Only the counters reset; the allocated buffers are kept for reuse.
  record_count_ = 0;
  active_record_ = 0;
  current_record_ = -1;
  bof_ = true;
  eof_ = true;
}

void TDataSet::ActivateBuffers() {
  record_count_ = 1;
  active_record_ = 0;
  current_record_ = 0;
  bof_ = false;
  eof_ = false;
}

void TDataSet::SetCurrentRecord(int index) {
  if (current_record_ == index) return;
  // Puts the descendant's cursor on the record of buffer index, chosen by its bookmark flag: a BOF
  // buffer goes to the first record and an EOF buffer to the last. An index already current is
  // skipped.
  TRecordBuffer buffer = buffers_[index];
  switch (GetBookmarkFlag(buffer)) {
    case TBookmarkFlag::bfCurrent:
    case TBookmarkFlag::bfInserted:
      InternalSetToRecord(buffer);
      break;
    case TBookmarkFlag::bfBOF:
      InternalFirst();
      break;
    case TBookmarkFlag::bfEOF:
      InternalLast();
      break;
  }
  current_record_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (record_count_ > 0) SetCurrentRecord(active_record_);
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = TGetMode::gmNext;
  if (record_count_ > 0) {
    // Fetching continues from the last record of the window.
    SetCurrentRecord(record_count_ - 1);
    // An inserted record not yet posted: the cursor still stands before it.
    if (state_ == TDataSetState::dsInsert && current_record_ == active_record_ &&
        GetBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfCurrent)
      mode = TGetMode::gmCurrent;
  }
  // The fetch lands in the spare slot, which exists because buffers_ holds one more buffer than
  // the window.
  const bool ok = GetRecord(buffers_[record_count_], mode, true) == TGetResult::grOK;
  if (!ok) {
    CursorPosChanged();
    return false;
  }
  if (record_count_ == 0) {
    ActivateBuffers();
  } else {
    // With A B C and spare S in a full window of 3, S is filled and A moves to the end: B C S A,
    // with the new record at index 2. active_record_ is left for the caller to set.
    if (record_count_ < buffer_count_)
      ++record_count_;
    else
      MoveBuffer(0, record_count_);  // the oldest buffer becomes the spare
    current_record_ = record_count_ - 1;
  }
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (record_count_ > 0) SetCurrentRecord(0);
  const bool ok = GetRecord(buffers_[record_count_], TGetMode::gmPrior, true) == TGetResult::grOK;
  if (!ok) {
    CursorPosChanged();
    return false;
  }
  if (record_count_ == 0) {
    ActivateBuffers();
  } else {
    // The newly fetched prior record moves to the front. In a full window the last record drops
    // into the spare slot. Otherwise the window grows and active_record_ rises, so it still names
    // the same record.
    MoveBuffer(record_count_, 0);
    if (record_count_ < buffer_count_) {
      ++record_count_;
      ++active_record_;
    }
  }
  current_record_ = 0;
  return true;
}

int TDataSet::GetNextRecords() {
  int n = 0;
  while (record_count_ < buffer_count_ && GetNextRecord()) ++n;
  return n;
}

int TDataSet::GetPriorRecords() {
  int n = 0;
  while (record_count_ < buffer_count_ && GetPriorRecord()) ++n;
  return n;
}

bool TDataSet::GetCurrentRecord(TRecordBuffer) { return false; }

// The spare buffer first takes the cursor's record: exact mode demands one, otherwise the next or
// the prior one will do.
void TDataSet::Resync(TResyncMode mode) {
  TRecordBuffer spare = buffers_[record_count_];
  if (mode & rmExact) {
    CursorPosChanged();
    if (GetRecord(spare, TGetMode::gmCurrent, true) != TGetResult::grOK)
      DatabaseError(msg::kRecordNotFound);
  } else if (GetRecord(spare, TGetMode::gmCurrent, false) != TGetResult::grOK &&
             GetRecord(spare, TGetMode::gmNext, false) != TGetResult::grOK &&
             GetRecord(spare, TGetMode::gmPrior, false) != TGetResult::grOK) {
    // Nothing at, after or before the cursor means the dataset is empty.
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange, 0);
    return;
  }
  // The number of records to fetch ahead of the active one. Centring with 5 buffers gives 2;
  // otherwise the active slot keeps its position.
  int count = (mode & rmCenter) ? (buffer_count_ - 1) / 2 : active_record_;
  MoveBuffer(record_count_, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    // The second prior fill covers running out at the end. For example, with 5 buffers and one
    // next record, 2 priors and 1 next give 4, then one more prior makes 5.
    GetPriorRecords();
  } catch (...) {
    // Links are told even on failure, so they redraw whatever part of the window was fetched.
    DataEvent(TDataEvent::deDataSetChange, 0);
    throw;
  }
  DataEvent(TDataEvent::deDataSetChange, 0);
}

// ---------------- navigation ----------------

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecord();
    // After InternalFirst one fetch gives the first record, then the window fills forward. For an
    // empty dataset the fetch fails and bof_ and eof_ stay true from ClearBuffers.
    GetNextRecords();
  } catch (...) {
    bof_ = true;
    DataEvent(TDataEvent::deDataSetChange, 0);
    throw;
  }
  bof_ = true;
  DataEvent(TDataEvent::deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecord();
    // Each prior fetch into a window that is not yet full raises active_record_, so the last
    // record stays active.
    GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(TDataEvent::deDataSetChange, 0);
    throw;
  }
  eof_ = true;
  DataEvent(TDataEvent::deDataSetChange, 0);
  DoAfterScroll();
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  DoBeforeScroll();
  // No scroll happens at the end already reached in that direction, or for a distance of 0;
  // BeforeScroll has fired regardless.
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    const int old_record_count = record_count_;
    intptr_t scroll_count = 0;
    auto finish = [&] {
      // A window that grew gets a full change event; a window that only shifted gets the signed
      // shift.
      if (record_count_ != old_record_count)
        DataEvent(TDataEvent::deDataSetChange, 0);
      else
        DataEvent(TDataEvent::deDataSetScroll, scroll_count);
    };
    try {
      while (distance > 0) {
        if (active_record_ < record_count_ - 1) {
          ++active_record_;
        } else {
          const bool full = record_count_ >= buffer_count_;
          if (!GetNextRecord()) {
            eof_ = true;
            break;
          }
          // For example, with a full window of 3 and active 2, MoveBy(2) fetches twice and sends
          // deDataSetScroll with -2. active_record_ stays 2.
          if (full) --scroll_count;
          active_record_ = record_count_ - 1;
        }
        --distance;
        ++moved;
      }
      while (distance < 0) {
        if (active_record_ > 0) {
          --active_record_;
        } else {
          const bool full = record_count_ >= buffer_count_;
          if (!GetPriorRecord()) {
            bof_ = true;
            break;
          }
          if (full) ++scroll_count;
          active_record_ = 0;
        }
        ++distance;
        --moved;
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
    DoAfterScroll();
  }
  // The signed number of records actually moved, short of distance at either end.
  return moved;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  if (BeforeRefresh) BeforeRefresh(*this);
  // The cursor is placed on the active record first, so the refresh and the rmExact-less Resync
  // keep the position.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  if (AfterRefresh) AfterRefresh(*this);
}

// ---------------- bookmarks ----------------

TBookmark TDataSet::Bookmark() {
  CheckActive();
  TBookmark result;
  TRecordBuffer buffer = ActiveBuffer();
  // Empty when there is no record, no bookmark support, or the active buffer holds an inserted or
  // BOF/EOF record.
  if (record_count_ > 0 && buffer && bookmark_size_ > 0 &&
      GetBookmarkFlag(buffer) == TBookmarkFlag::bfCurrent) {
    result.resize(static_cast<size_t>(bookmark_size_));
    GetBookmarkData(buffer, result.data());
  }
  return result;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  // A bookmark of the wrong size is treated as a record that no longer exists.
  if (static_cast<int>(bookmark.size()) != bookmark_size_) DatabaseError(msg::kRecordNotFound);
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() && b.empty()) return 0;
  // In the base class empty bookmarks sort after non-empty ones, and two non-empty ones compare
  // equal.
  if (b.empty()) return -1;
  if (a.empty()) return 1;
  return 0;
}

// ---------------- changes ----------------

void TDataSet::CheckOperation(const std::function<void()>& operation,
                              const TDataSetErrorEvent& handler) {
  while (true) {
    try {
      operation();
      return;
    } catch (EDatabaseError& e) {
      if (!handler) throw;
      // Only EDatabaseError reaches the handler, and daFail is what a handler that leaves the
      // action alone chooses. Any action other than daFail or daAbort runs the operation again.
      TDataAction action = TDataAction::daFail;
      handler(*this, e, action);
      if (action == TDataAction::daFail) throw;
      if (action == TDataAction::daAbort) Abort();
      // daRetry: run the operation again
    }
  }
}

void TDataSet::UpdateRecord() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert &&
      state_ != TDataSetState::dsSetKey)
    DatabaseError(msg::kNotEditing);
  // Each active link writes its pending value through TDataLink::UpdateRecord and UpdateData.
  DataEvent(TDataEvent::deUpdateRecord, 0);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Links finish their own work before the pending edit is posted or cancelled.
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  switch (state_) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      UpdateRecord();
      // modified_ is set by field changes and cleared by every SetState, so an edit left unchanged
      // is cancelled.
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case TDataSetState::dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  // The calc area is cleared after the descendant's initialisation, and the buffer is then flagged
  // as inserted.
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, TBookmarkFlag::bfInserted);
}

void TDataSet::BeginInsertAppend() {
  // Any pending edit is finished before the insert or append checks whether the dataset can be
  // modified.
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(TDataSetState::dsInsert);
  try {
    // If OnNewRecord throws, the cursor returns to its record and the window is rebuilt in browse
    // state.
    DoOnNewRecord();
  } catch (...) {
    UpdateCursorPos();
    SetState(TDataSetState::dsBrowse);
    Resync(0);
    throw;
  }
  // Values assigned in OnNewRecord do not count as user changes.
  modified_ = false;
  DataEvent(TDataEvent::deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // The bookmark of the record the insert stands before, in a buffer kept for the next insert.
  TRecordBuffer current = ActiveBuffer();
  const bool has_current = record_count_ > 0 && current && bookmark_size_ > 0 &&
                           GetBookmarkFlag(current) == TBookmarkFlag::bfCurrent;
  if (has_current) {
    insert_bookmark_.resize(static_cast<size_t>(bookmark_size_));
    GetBookmarkData(current, insert_bookmark_.data());
  }
  // The spare buffer takes the active slot; a full window pushes its last record out.
  MoveBuffer(record_count_, active_record_);
  CursorPosChanged();
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  if (record_count_ == 0) {
    // An insert into an empty dataset is flagged BOF.
    SetBookmarkFlag(buffer, TBookmarkFlag::bfBOF);
  } else if (has_current) {
    SetBookmarkData(buffer, insert_bookmark_.data());
  }
  if (record_count_ < buffer_count_) ++record_count_;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = buffers_[0];
  InitRecord(buffer);
  SetBookmarkFlag(buffer, TBookmarkFlag::bfEOF);
  record_count_ = 1;
  bof_ = false;
  // With record_count_ 1, the first prior fetch sees the EOF flag, moves the cursor to the last
  // record and fetches it. Each fetch then shifts the new record down and raises active_record_,
  // so the appended record stays active at the end of the window.
  GetPriorRecords();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Edit() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
  // Editing an empty dataset becomes an insert.
  if (record_count_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  UpdateCursorPos();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  // Calculated fields are computed before links are told of the edit state.
  GetCalcFields(ActiveBuffer());
  SetState(TDataSetState::dsEdit);
  // Passing 0 makes OnDataChange receive a null field.
  DataEvent(TDataEvent::deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::Post() {
  UpdateRecord();
  // UpdateRecord has already raised for any state other than edit, insert or set-key; in set-key
  // state the links have written their values and the post stops here.
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation(
      [this] {
        // The required check runs inside the retry loop, so an error handler can fill a field and
        // retry.
        CheckRequiredFields();
        InternalPost();
      },
      OnPostError);
  SetState(TDataSetState::dsBrowse);
  Resync(0);
  DoAfterPost();
}

void TDataSet::CheckRequiredFields() {
  for (TField* f : fields_)
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == TFieldKind::fkData && f->IsNull())
      DatabaseError(msg::kFieldRequired, {f->DisplayName()});
}

void TDataSet::Cancel() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Only cancelling an insert removes a row from the window, so only then do scroll events fire.
  const bool scroll_events = state_ == TDataSetState::dsInsert;
  if (scroll_events) DoBeforeScroll();
  UpdateCursorPos();
  InternalCancel();
  SetState(TDataSetState::dsBrowse);
  Resync(0);
  DoAfterCancel();
  if (scroll_events) DoAfterScroll();
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting a record that is being inserted, or a key being entered, cancels it instead.
  if (state_ == TDataSetState::dsInsert || state_ == TDataSetState::dsSetKey) {
    Cancel();
    return;
  }
  if (record_count_ == 0) DatabaseError(msg::kDataSetEmpty);
  CheckCanModify();
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  UpdateCursorPos();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  SetState(TDataSetState::dsBrowse);
  Resync(0);
  DoAfterDelete();
  DoAfterScroll();
}

void TDataSet::SetFields(const std::vector<TVariant>& values) {
  for (size_t i = 0; i < values.size() && i < fields_.size(); ++i)
    if (!values[i].IsEmpty()) fields_[i]->SetAsVariant(values[i]);
}

void TDataSet::InsertRecord(const std::vector<TVariant>& values) {
  Insert();
  SetFields(values);
  Post();
}

void TDataSet::AppendRecord(const std::vector<TVariant>& values) {
  Append();
  SetFields(values);
  Post();
}

// ---------------- filters and searching ----------------

void TDataSet::SetFiltered(bool value) {
  if (Active()) {
    // Pending edits are finished, and a change in filtering moves to the first record so the
    // window reflects it.
    CheckBrowseMode();
    if (filtered_ != value) {
      filtered_ = value;
      First();
    }
  } else {
    filtered_ = value;
  }
}

void TDataSet::SetFilterText(const std::string& value) {
  filter_text_ = value;
  if (Active() && filtered_) {
    CheckBrowseMode();
    First();
  }
}

void TDataSet::SetFilterOptions(TFilterOptions value) {
  filter_options_ = value;
  if (Active() && filtered_) {
    CheckBrowseMode();
    First();
  }
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  on_filter_record_ = std::move(handler);
  if (Active() && filtered_) {
    CheckBrowseMode();
    First();
  }
}

void TDataSet::SetBlockReadSize(int value) {
  if (value > 0) {
    CheckActive();
    block_read_size_ = value;
    // In this state DataEvent forwards nothing to the data sources.
    SetState(TDataSetState::dsBlockRead);
  } else {
    block_read_size_ = 0;
    if (state_ == TDataSetState::dsBlockRead) {
      SetState(TDataSetState::dsBrowse);
      // Leaving block reads sends a change event so links redraw what they missed.
      DataEvent(TDataEvent::deDataSetChange, 0);
    }
  }
}

bool TDataSet::FindRecord(bool, bool) {
  // The base class finds nothing and clears the found flag.
  found_ = false;
  return false;
}

namespace {
bool ValueMatches(const TField& field, const TVariant& value, TLocateOptions options) {
  // An empty or null key matches only a null field, and a null field matches only such a key.
  if (value.IsEmptyOrNull()) return field.IsNull();
  if (field.IsNull()) return false;
  const std::string actual = field.AsString();
  const std::string wanted = value.AsString();
  const bool ci = (options & loCaseInsensitive) != 0;
  // Partial keys compare as prefixes; for example, "Sm" matches "Smith". loCaseInsensitive uses
  // SameText.
  if (options & loPartialKey) {
    if (wanted.size() > actual.size()) return false;
    const std::string_view head = std::string_view(actual).substr(0, wanted.size());
    return ci ? SameText(head, wanted) : head == wanted;
  }
  return ci ? SameText(actual, wanted) : actual == wanted;
}
}  // namespace

bool TDataSet::Locate(const std::string& key_fields, const TVariant& key_values,
                      TLocateOptions options) {
  CheckBrowseMode();
  const std::vector<TField*> fields = GetFieldList(key_fields);
  // A scalar key value is used for every key field; an array gives values by position, with Null
  // for missing items.
  auto value_of = [&](size_t i) -> TVariant {
    if (key_values.IsArray())
      return i < key_values.Items().size() ? key_values.Items()[i] : TVariant::Null();
    return key_values;
  };
  auto matches = [&] {
    for (size_t i = 0; i < fields.size(); ++i)
      if (!ValueMatches(*fields[i], value_of(i), options)) return false;
    return true;
  };
  // A linear scan from the first record, hidden from links by DisableControls; the start bookmark
  // is kept to return to.
  const TBookmark start = Bookmark();
  DisableControls();
  bool found = false;
  try {
    First();
    while (!Eof()) {
      if (matches()) {
        found = true;
        break;
      }
      Next();
    }
    // Only a failed search goes back; a found record stays current.
    if (!found && !start.empty()) GotoBookmark(start);
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
  return found;
}

TVariant TDataSet::Lookup(const std::string& key_fields, const TVariant& key_values,
                          const std::string& result_fields) {
  const TBookmark start = Bookmark();
  DisableControls();
  TVariant result = TVariant::Null();
  try {
    // The nested Locate raises the disable count again, so links hear nothing until the outer
    // EnableControls. Lookup returns to the start even when a record is found.
    if (Locate(key_fields, key_values, 0)) result = FieldValues(result_fields);
    if (!start.empty()) GotoBookmark(start);
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
  return result;
}

// ---------------- data sources ----------------

void TDataSet::AddDataSource(TDataSource* source) {
  data_sources_.push_back(source);
  // The new source's links may need a larger window.
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  // The buffer count is not recomputed here, so the window keeps its size after a source leaves.
  data_sources_.erase(std::remove(data_sources_.begin(), data_sources_.end(), source),
                      data_sources_.end());
}

void TDataSet::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
}

// ---------------- events ----------------

void TDataSet::DoBeforeOpen() {
  // Each of these hooks calls its handler only when one is set.
  if (BeforeOpen) BeforeOpen(*this);
}
void TDataSet::DoAfterOpen() {
  if (AfterOpen) AfterOpen(*this);
}
void TDataSet::DoBeforeClose() {
  if (BeforeClose) BeforeClose(*this);
}
void TDataSet::DoAfterClose() {
  if (AfterClose) AfterClose(*this);
}
void TDataSet::DoBeforeInsert() {
  if (BeforeInsert) BeforeInsert(*this);
}
void TDataSet::DoAfterInsert() {
  if (AfterInsert) AfterInsert(*this);
}
void TDataSet::DoBeforeEdit() {
  if (BeforeEdit) BeforeEdit(*this);
}
void TDataSet::DoAfterEdit() {
  if (AfterEdit) AfterEdit(*this);
}
void TDataSet::DoBeforePost() {
  if (BeforePost) BeforePost(*this);
}
void TDataSet::DoAfterPost() {
  if (AfterPost) AfterPost(*this);
}
void TDataSet::DoBeforeCancel() {
  if (BeforeCancel) BeforeCancel(*this);
}
void TDataSet::DoAfterCancel() {
  if (AfterCancel) AfterCancel(*this);
}
void TDataSet::DoBeforeDelete() {
  if (BeforeDelete) BeforeDelete(*this);
}
void TDataSet::DoAfterDelete() {
  if (AfterDelete) AfterDelete(*this);
}
void TDataSet::DoBeforeScroll() {
  if (BeforeScroll) BeforeScroll(*this);
}
void TDataSet::DoAfterScroll() {
  if (AfterScroll) AfterScroll(*this);
}
void TDataSet::DoOnNewRecord() {
  if (OnNewRecord) OnNewRecord(*this);
}
void TDataSet::DoOnCalcFields() {
  if (OnCalcFields) OnCalcFields(*this);
}

}  // namespace varsek
