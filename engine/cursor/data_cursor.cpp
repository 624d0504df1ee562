#include "engine/cursor/data_cursor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <type_traits>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/cursor/data_cursor_remote.h"
#include "engine/cursor/data_cursor_run.h"
#include "engine/cursor/table_operations.h"
#include "engine/cursor/text_index.h"
#include "engine/expr/filter.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/database_error.h"
#include "engine/util/date_time_text.h"
#include "engine/util/debug_assert.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "engine/util/request_codes.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"
#include "platform/date_time.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// The data file asks the cursor that reads how many consecutive records it will visit next.
uint32_t CursorReadAheadHook(TDataCursor* cursor, TReadDirection direction) {
  return cursor ? cursor->ReadAheadCount(direction) : 1;
}

}  // namespace

void TDataCursor::RequireLocal() const {
  // A remote cursor has no table files on this side; an operation on them that has no remote
  // form yet is refused before it touches anything.
  if (IsRemote())
    throw EDatabaseError("The table '" + table_name_ +
                         "' is opened through a database server, which does not run this "
                         "operation yet");
}

// --- construction --------------------------------------------------------------------------------

TDataCursor::TDataCursor(TDataDirectory& directory)
    : directory_(directory), operations_(&TLocalTableOperations::Instance()) {
  if (directory.IsRemote()) {
    TRemoteLink* link = directory.Session().RemoteLink();
    // A remote session without a connection cannot have opened the directory on a server.
    if (!link) throw ERemoteAbort();
    remote_ = std::make_unique<TRemoteCursor>(*link);
    operations_ = &RemoteTableOperations();
  }
}

TDataCursor::~TDataCursor() {
  component_.reset();  // first: it may still look at the cursor's table
  try {
    CloseCursor();
  } catch (...) {
    // A destructor must not throw.
  }
  RemoteFree();
  directory_.RemoveCursor(this);
}

TDataCursor* TDataCursor::CreateCursor(TDataDirectory& directory) {
  auto* cursor = new TDataCursor(directory);
  directory.AddCursor(cursor);
  return cursor;
}

void TDataCursor::FreeCursor(TDataCursor* cursor) { delete cursor; }

void TDataCursor::Raise(uint16_t code, std::string_view index_name,
                        std::string_view field_name) const {
  const std::string name = table_ ? table_->DisplayName() : table_name_;
  directory_.Engine().RaiseEngineError(
      code, {.FieldName = field_name, .IndexName = index_name, .TableName = name});
}

void TDataCursor::RequireOpen() const {
  if (!open_) throw EDatabaseError("The cursor on the table '" + table_name_ + "' is not open");
}

void TDataCursor::RequireIndexOrder() const {
  RequireOpen();
  if (PhysicalOrder())
    throw EDatabaseError("The cursor on the table '" + table_name_ +
                         "' has no index (physical order)");
}

// --- opening and closing -------------------------------------------------------------------------

void TDataCursor::SetTableName(std::string_view name) {
  if (open_) return;
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string& extension = directory_.Engine().TableDataExtension();
  if (!extension.empty() && name.size() > extension.size() &&
      SameName(name.substr(name.size() - extension.size()), extension))
    name.remove_suffix(extension.size());
  table_name_ = std::string(name.substr(0, kMaxTableNameLength));
}

void TDataCursor::OpenCursor(const TCursorOpenOptions& options) {
  if (IsRemote()) return RemoteOpenCursor(options);
  RequireRights(kRightRead);
  // An exclusive open keeps everyone else out: the read right alone does not allow it.
  if (options.Exclusive) RequireAnyRight(kRightsBeyondRead);
  if (open_) CloseCursor();
  try {
    TOpenTableOptions table_options;
    table_options.Exclusive = options.Exclusive;
    table_ = &directory_.OpenTable(table_name_, table_options);
    ++table_->CursorCount;
    open_ = true;
    exclusive_ = options.Exclusive || table_->Exclusive();
    read_only_ = options.ReadOnly || table_->ReadOnly();
    skip_change_checks_ = exclusive_ || table_->ReadOnlyByAttribute();
    locale_ = platform::Locale::Get(table_->LocaleId());
    record_size_ = table_->RecordSize();
    for (auto* buffer : {&current_, &locate_saved_}) buffer->assign(record_size_, 0);
    writer_.Open(*table_);
    table_->DataFile().CursorReadAhead = &CursorReadAheadHook;
    CacheCounters();
    SelectIndex(options.PhysicalOrder ? kNoIndex : 0);
    range_active_ = false;
    SetNoRecord();
    refresh_pending_ = true;  // counts and bounds are computed by the first operation
    SetToBegin();
  } catch (...) {
    try {
      CloseCursor();
    } catch (...) {
      // The open's own failure is on its way; a failing clean-up must not replace it.
    }
    throw;
  }
}

void TDataCursor::CloseCursor() {
  if (!table_) return;
  std::exception_ptr remote_failure;
  if (IsRemote()) {
    // The server cursor closes with its buffers and locks; the client state goes below.
    try {
      RemoteCloseCursor();
    } catch (...) {
      remote_failure = std::current_exception();
    }
  } else {
    FreeAllBlobs(true);
  }
  writer_.Close();
  ResetFilters();
  TDataTable* table = table_;
  open_ = false;
  table_ = nullptr;
  layout_ = nullptr;
  locale_ = nullptr;
  index_ = 0;
  exclusive_ = read_only_ = skip_change_checks_ = false;
  range_active_ = range_has_start_ = range_has_end_ = false;
  range_start_ = range_end_ = key_count_ = 0;
  position_ = {};
  physical_ = 0;
  bof_ = eof_ = true;
  refresh_pending_ = force_strict_check_ = false;
  active_.SetSize(0);
  active_count_ = 0;
  for (auto* buffer : {&current_, &locate_saved_}) buffer->clear();
  record_size_ = 0;
  view_.reset();
  if (table->CursorCount > 0) --table->CursorCount;
  directory_.CloseTable(*table, false);
  if (remote_failure) std::rethrow_exception(remote_failure);
}

// --- the active index ----------------------------------------------------------------------------

const TKeyLayout& TDataCursor::KeyLayout() const {
  RequireIndexOrder();
  return *layout_;
}

uint16_t TDataCursor::KeyLength() const { return layout_ ? layout_->KeyLength() : 0; }

void TDataCursor::SelectIndex(uint8_t index) {
  if (index == kNoIndex) {
    index_ = kNoIndex;
    layout_ = nullptr;
    return;
  }
  TIndexFile& file = table_->IndexFile();
  if (!file.IndexUsable(index)) file.RaiseIndexCorrupt();
  index_ = index;
  layout_ = &file.KeyLayout(index);
}

TIndexTree TDataCursor::Tree() const {
  return TIndexTree(table_->IndexFile(), index_, const_cast<TDataCursor*>(this));
}

void TDataCursor::SetIndexName(std::string_view name) {
  if (IsRemote()) return RemoteSetIndexName(name);
  RequireOpen();
  const std::string_view wanted = TrimWhitespace(name);
  int slot = -1;
  for (int i = 0; i <= table_->SecondaryIndexCount(); ++i) {
    if (SameName(TrimWhitespace(table_->IndexDescriptor(i).IndexName), wanted)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) Raise(VARSEK_INVALIDINDEXNAME, name);
  if (uint8_t(slot) == index_) return;
  Run([&] {
    const bool had_record = HasCurrentRecord();
    const bool was_eof = eof_ && !bof_;
    range_active_ = range_has_start_ = range_has_end_ = false;
    SelectIndex(uint8_t(slot));
    ComputeBounds();
    if (filter_active_) {
      ComputeCursorBitmap();
      BuildKeyList();
    }
    if (!had_record) {
      if (was_eof)
        EndInternal();
      else
        SetBeforeFirst();
      return;
    }
    std::array<uint8_t, kMaxKeyLength> key;
    layout_->BuildKey(current_.data(), key.data());
    GoToKey(key.data(), KeyLength());
  });
}

void TDataCursor::SetPhysicalOrder() {
  RequireOpen();
  if (IsRemote()) Raise(VARSEK_REMOTEINVREQUEST);
  if (PhysicalOrder()) return;
  Run([&] {
    range_active_ = range_has_start_ = range_has_end_ = false;
    SelectIndex(kNoIndex);
    ComputeBounds();
    if (filter_active_) {
      ComputeCursorBitmap();
      BuildKeyList();
    }
    SetBeforeFirst();
  });
}

void TDataCursor::ReleaseReadLock(bool quietly) {
  if (!table_) return;
  if (!quietly) {
    table_->ReadUnlockTable();
    return;
  }
  try {
    table_->ReadUnlockTable();
  } catch (...) {
    // Quietly: the caller's own error is on its way.
  }
}

void TDataCursor::Restore(const TSnapshot& snapshot) {
  position_ = snapshot.Position;
  physical_ = snapshot.Physical;
  bof_ = snapshot.Bof;
  eof_ = snapshot.Eof;
  refound_following_ = snapshot.RefoundFollowing;
}

void TDataCursor::CheckForChanges(bool strict) {
  bool changed = refresh_pending_ && !refresh_postponed_;
  // Exclusive and read-only-by-attribute tables have no other writers to lock out, but another
  // cursor of the session may still have changed the table: the counters tell that for free.
  if (strict && !skip_change_checks_ && table_->ReadLockTable()) changed = true;
  if (CountersChanged()) changed = true;
  // In strict mode an active callback filter is asked again at every operation: its answers
  // may depend on anything the application holds.
  const bool ask_callbacks =
      strict && std::any_of(filters_.begin(), filters_.end(), [](const auto& filter) {
        return filter->Active && filter->IsCallback;
      });
  if (ask_callbacks) {
    CacheCounters();
    for (auto& filter : filters_)
      if (filter->Active && filter->IsCallback) BuildFilterBitmap(*filter);
    RecomputeFilterState();
    refresh_pending_ = false;
    return;
  }
  if (!changed) return;
  Refresh();
  refresh_pending_ = false;
}

void TDataCursor::CacheCounters() {
  data_changes_ = table_->DataChangeCount();
  index_changes_ = table_->IndexChangeCount();
  blob_changes_ = table_->BlobFieldCount() > 0 ? table_->BlobChangeCount() : 0;
}

bool TDataCursor::CountersChanged() const {
  return data_changes_ != table_->DataChangeCount() ||
         index_changes_ != table_->IndexChangeCount() ||
         (table_->BlobFieldCount() > 0 && blob_changes_ != table_->BlobChangeCount());
}

void TDataCursor::Refresh() {
  CacheCounters();
  ComputeBounds();
  Refind();
}

bool TDataCursor::Check(TTreeStep step) const {
  if (step == TTreeStep::Changed) throw TRestart{};
  return step == TTreeStep::Ok;
}

void TDataCursor::ComputeBounds() {
  if (PhysicalOrder()) {
    ComputeActiveRecords();
    ApplyFilterToActiveRecords();
    return;
  }
  TIndexTree tree = Tree();
  uint32_t count = 0;
  Check(tree.CountKeys(count));
  key_count_ = count;
  range_start_ = key_count_ > 0 ? 1 : 0;
  range_end_ = key_count_;
  if (!range_active_ || key_count_ == 0) return;
  const uint16_t length = KeyLength();
  if (layout_->CompareKeys(range_start_key_.data(), range_end_key_.data(), length) > 0) {
    range_start_ = range_end_ = 0;
    return;
  }
  TKeyPosition first, last;
  range_start_ =
      Check(tree.SeekAtOrAfter(range_start_key_.data(), length, first)) ? first.Sequence : 0;
  range_end_ = Check(tree.SeekAtOrBefore(range_end_key_.data(), length, last)) ? last.Sequence : 0;
  if (range_start_ == 0 || range_end_ < range_start_) range_start_ = range_end_ = 0;
}

void TDataCursor::BoundsAfterOwnChange(bool bounds_were_current, uint32_t number, bool now_active) {
  // In physical order, when nothing else changed the table since the bounds were computed, the
  // active records change by this one alone: walking the deleted-record chain again after each
  // change made a pass of changes in physical order quadratic.
  if (!PhysicalOrder() || !bounds_were_current || filter_active_) return ComputeBounds();
  active_.SetSize(table_->DataFile().UnitCount());
  if (active_.Test(number) == now_active) return;
  if (now_active) {
    active_.Set(number);
    ++active_count_;
  } else {
    active_.Clear(number);
    --active_count_;
  }
}

void TDataCursor::ComputeActiveRecords() {
  // Every record below NextRecordNumber is active except those on the free chain, so only the
  // deleted records are read.
  active_.SetSize(table_->DataFile().UnitCount());
  active_.SetAll();
  ClearFreeChain(active_);
  active_count_ = active_.Count();
}

void TDataCursor::ClearFreeChain(TRecordsBitmap& records) {
  // Only the deleted records are read: every other record below the unit count is active.
  TDataFile& file = table_->DataFile();
  const uint32_t units = file.UnitCount();
  int64_t next = file.FirstFreeRecord();
  uint32_t steps = 0;
  while (next != 0) {
    if (next < 0 || next > int64_t(units) || ++steps > units || !records.Test(uint32_t(next)))
      file.RaiseCorrupt();
    TRecord* record = nullptr;
    if (!file.GetRecord(this, uint32_t(next), TReadDirection::None, false, record))
      throw TRestart{};
    const bool deleted = record->Deleted();
    const int32_t link = FreeLinkOf(*record);
    file.ReleaseBuffer(record);
    if (!deleted) file.RaiseCorrupt();
    records.Clear(uint32_t(next));
    next = link;
  }
}

void TDataCursor::Refind() {
  // A record that took a vanished one's place and was not returned yet stays owed to the walk
  // when it is found again.
  const bool owed = refound_following_;
  if (PhysicalOrder()) {
    if (active_count_ == 0) return SetNoRecord();
    if (bof_) return BeginInternal();
    if (eof_) return EndInternal();
    if (active_.Test(physical_)) {
      PositionOnPhysical(physical_);
      refound_following_ = owed;
      return;
    }
    if (uint32_t above = active_.NextSet(physical_)) {
      PositionOnPhysical(above);
      refound_following_ = true;
      return;
    }
    // Some record is active and none lies above: one lies below.
    const uint32_t below = active_.PriorSet(physical_ + 1);
    VARSEK_ASSERT(below != 0);
    PositionOnPhysical(below);
    eof_ = true;
    return;
  }
  if (RangeEmpty()) return SetNoRecord();
  if (bof_) return SetBeforeFirst();
  if (eof_) return EndInternal();
  std::array<uint8_t, kMaxKeyLength> key;
  layout_->BuildKey(current_.data(), key.data());
  if (GoToKey(key.data(), KeyLength()))
    refound_following_ = owed;
  else if (HasCurrentRecord())
    refound_following_ = true;
}

void TDataCursor::RefreshCursor() {
  if (IsRemote()) return RemoteFollowingRequest(REQUEST_REFRESH);
  RequireOpen();
  force_strict_check_ = true;
  try {
    Run([] {});
  } catch (...) {
    force_strict_check_ = false;
    throw;
  }
  force_strict_check_ = false;
}

// --- position primitives -------------------------------------------------------------------------

void TDataCursor::ClearCurrent() { std::fill(current_.begin(), current_.end(), uint8_t(0)); }

void TDataCursor::SetNoRecord() {
  // BOF and EOF together mean that no record is visible: no position, a cleared record buffer.
  refound_following_ = false;
  position_ = {};
  physical_ = 0;
  bof_ = eof_ = true;
  ClearCurrent();
}

void TDataCursor::BeginInternal() {
  if (PhysicalOrder()) {
    const uint32_t first = active_.NextSet(0);
    if (first == 0) return SetNoRecord();
    PositionOnPhysical(first);
  } else {
    if (RangeEmpty()) return SetNoRecord();
    if (FilteredIndexOrder()) {
      if (!FilterEdge(false)) return SetNoRecord();
    } else {
      PositionOnSequence(range_start_);
    }
  }
  bof_ = true;
  eof_ = false;
}

void TDataCursor::SetBeforeFirst() {
  // Physical order and filters need the first visible record to know whether there is one.
  if (PhysicalOrder() || FilteredIndexOrder()) return BeginInternal();
  if (RangeEmpty()) return SetNoRecord();
  refound_following_ = false;
  position_ = {};
  physical_ = 0;
  bof_ = true;
  eof_ = false;
  ClearCurrent();
}

void TDataCursor::EndInternal() {
  if (PhysicalOrder()) {
    const uint32_t last = active_.PriorSet(active_.Size() + 1);
    if (last == 0) return SetNoRecord();
    PositionOnPhysical(last, TReadDirection::Backward);
  } else {
    if (RangeEmpty()) return SetNoRecord();
    if (FilteredIndexOrder()) {
      if (!FilterEdge(true)) return SetNoRecord();
    } else {
      PositionOnSequence(range_end_);
    }
  }
  bof_ = false;
  eof_ = true;
}

void TDataCursor::PositionOnSequence(uint32_t n) {
  VARSEK_ASSERT(!RangeEmpty() && n >= range_start_ && n <= range_end_);  // inside the range
  TKeyPosition position;
  if (!Check(Tree().SeekSequence(n, position))) table_->IndexFile().RaiseIndexCorrupt();
  VARSEK_ASSERT(position.Valid() && position.Sequence == n);
  position_ = position;
  bof_ = eof_ = false;
  LoadCurrent();
}

void TDataCursor::PositionOnPhysical(uint32_t n, TReadDirection direction) {
  VARSEK_ASSERT(n != 0);  // record numbers start at 1; 0 is "no record"
  refound_following_ = false;
  physical_ = n;
  bof_ = eof_ = false;
  ReadRecord(n, direction, current_.data());
}

void TDataCursor::LoadCurrent() {
  refound_following_ = false;
  uint32_t record = 0;
  Check(Tree().ReadEntry(position_, current_key_.data(), record));
  ReadRecord(record, TReadDirection::None, current_.data());
  physical_ = record;
}

void TDataCursor::ReadRecord(uint32_t number, TReadDirection direction, uint8_t* image) {
  TDataFile& file = table_->DataFile();
  TRecord* record = nullptr;
  const bool read_ahead = direction != TReadDirection::None;
  if (!file.GetRecord(this, number, direction, read_ahead, record)) throw TRestart{};
  std::memcpy(image, record->Data(), record_size_);
  file.ReleaseBuffer(record);
}

bool TDataCursor::StepForward() {
  if (PhysicalOrder()) {
    const uint32_t next = active_.NextSet(physical_);
    if (next == 0) return false;
    PositionOnPhysical(next);
    return true;
  }
  if (FilteredIndexOrder()) return FilterStep(true);
  // One fetch of the leaf gives the next entry's key and record.
  TKeyPosition position = position_;
  std::array<uint8_t, kMaxKeyLength> key;
  uint32_t record = 0;
  if (!Check(Tree().NextEntry(position, key.data(), record)) || position.Sequence > range_end_)
    return false;
  position_ = position;
  std::memcpy(current_key_.data(), key.data(), KeyLength());
  ReadStepRecord(position, record, true);
  return true;
}

bool TDataCursor::StepBackward() {
  if (PhysicalOrder()) {
    const uint32_t prior = active_.PriorSet(physical_);
    if (prior == 0) return false;
    PositionOnPhysical(prior, TReadDirection::Backward);
    return true;
  }
  if (FilteredIndexOrder()) return FilterStep(false);
  // One fetch of the leaf gives the next entry's key and record.
  TKeyPosition position = position_;
  std::array<uint8_t, kMaxKeyLength> key;
  uint32_t record = 0;
  if (!Check(Tree().PriorEntry(position, key.data(), record)) || position.Sequence < range_start_)
    return false;
  position_ = position;
  std::memcpy(current_key_.data(), key.data(), KeyLength());
  ReadStepRecord(position, record, false);
  return true;
}

bool TDataCursor::ReadLockHeld() const {
  const TDataTableLocks* slot = table_->Slot();
  return slot && slot->ReadLocked();
}

void TDataCursor::ReadStepRecord(const TKeyPosition& position, uint32_t record, bool forward) {
  // As LoadCurrent, but a miss may read ahead the records the walk visits next.
  refound_following_ = false;
  TDataFile& file = table_->DataFile();
  const uint64_t runs_read = file.Statistics().RunsRead;  // a miss reads a run: no second lookup
  ReadRecord(record, forward ? TReadDirection::Forward : TReadDirection::Backward, current_.data());
  physical_ = record;
  const bool missed = file.Statistics().RunsRead != runs_read;
  // A miss took the table read lock, which the operation holds to its end. The records of the
  // entries ahead in the leaf, read now under that lock (one read each), spare each following
  // step a lock and unlock of its own: a key-ordered walk over records scattered in the file
  // (which the consecutive read-ahead cannot join) otherwise costs three system calls a record.
  // The cache then holds them as it would after those steps; a change by another process
  // empties it at the next lock as always.
  if (!missed || !ReadLockHeld()) return;
  constexpr uint32_t kRunLimit = 32;
  uint32_t limit = std::min(kRunLimit, file.Capacity() / 4);
  if (position.Sequence != 0) {
    const uint32_t sequence = position.Sequence;
    const uint32_t left = forward ? (range_end_ > sequence ? range_end_ - sequence : 0)
                                  : (sequence > range_start_ ? sequence - range_start_ : 0);
    limit = std::min(limit, left);
  } else if (range_active_) {
    return;  // without sequence numbers the range's edge is not known here
  }
  if (limit == 0) return;
  std::array<uint32_t, kRunLimit> ahead;
  uint32_t count = 0;
  if (!Check(Tree().UncachedRecordsAhead(position, forward, limit, file, ahead.data(), count)))
    return;
  for (uint32_t i = 0; i < count; ++i) {
    TRecord* buffer = nullptr;
    if (!file.GetRecord(this, ahead[i], TReadDirection::None, false, buffer)) throw TRestart{};
    file.ReleaseBuffer(buffer);
  }
}

bool TDataCursor::GoToKey(const uint8_t* key, size_t length) {
  if (FilteredIndexOrder()) return FilterGoToKey(key, length);
  if (RangeEmpty()) {
    SetNoRecord();
    return false;
  }
  TKeyPosition position;
  if (!Check(Tree().SeekAtOrAfter(key, length, position))) {
    // Beyond every key: the cursor stands after the last one.
    EndInternal();
    return false;
  }
  return GoToPosition(position) && layout_->CompareKeys(current_key_.data(), key, length) == 0;
}

bool TDataCursor::GoToPosition(const TKeyPosition& position) {
  if (position.Sequence > range_end_) {
    // Beyond every key of the range: the cursor stands after the last one.
    EndInternal();
    return false;
  }
  if (position.Sequence < range_start_) {
    BeginInternal();
    return false;
  }
  position_ = position;
  bof_ = eof_ = false;
  LoadCurrent();
  return true;
}

void TDataCursor::SetCrackState(bool bof, bool eof) {
  RequireOpen();
  bof_ = bof;
  eof_ = eof;
}

// --- navigation ----------------------------------------------------------------------------------

void TDataCursor::SetToBegin() {
  if (IsRemote()) return RemotePosition(REQUEST_SETTOBEGIN);
  // Reads the first record: the read under the table lock is what shows this cursor the
  // changes of other processes (their records counted) when change detection is not strict.
  Run([&] { BeginInternal(); });
}

void TDataCursor::SetToEnd() {
  if (IsRemote()) return RemotePosition(REQUEST_SETTOEND);
  Run([&] { EndInternal(); });
}

void TDataCursor::CopyOut(uint8_t* buffer) const {
  if (!buffer) return;
  if (HasCurrentRecord()) {
    std::memcpy(buffer, current_.data(), record_size_);
    ComputeFields(buffer);
  } else {
    std::memset(buffer, 0, RecordSize());
  }
}

uint16_t TDataCursor::NextInternal(uint8_t* buffer) {
  if (refound_following_ && HasCurrentRecord()) {
    // The record took the place of the vanished one and was never returned: a walk must not
    // lose it.
    refound_following_ = false;
    CopyOut(buffer);
    return 0;
  }
  if (bof_ && eof_) {
    CopyOut(buffer);
    return VARSEK_EOF;
  }
  bool moved;
  if (bof_) {
    BeginInternal();
    if (bof_ && eof_) {  // nothing visible
      CopyOut(buffer);
      return VARSEK_EOF;
    }
    moved = true;
    bof_ = false;
  } else if (eof_) {
    moved = false;
  } else {
    moved = StepForward();
  }
  if (!moved) {
    bof_ = false;
    eof_ = true;
    CopyOut(buffer);
    return VARSEK_EOF;
  }
  CopyOut(buffer);
  return 0;
}

uint16_t TDataCursor::GetNextRecord(uint8_t* buffer) {
  if (IsRemote()) return RemoteStep(true, buffer);
  return Run([&] { return NextInternal(buffer); });
}

uint16_t TDataCursor::PriorInternal(uint8_t* buffer) {
  if (bof_ && eof_) {
    CopyOut(buffer);
    return VARSEK_BOF;
  }
  bool moved;
  if (eof_) {
    EndInternal();
    if (bof_ && eof_) {  // nothing visible
      CopyOut(buffer);
      return VARSEK_BOF;
    }
    moved = true;
    eof_ = false;
  } else if (bof_) {
    moved = false;
  } else {
    moved = StepBackward();
  }
  if (!moved) {
    bof_ = true;
    eof_ = false;
    CopyOut(buffer);
    return VARSEK_BOF;
  }
  CopyOut(buffer);
  return 0;
}

uint16_t TDataCursor::GetPriorRecord(uint8_t* buffer) {
  if (IsRemote()) return RemoteStep(false, buffer);
  return Run([&] { return PriorInternal(buffer); });
}

uint16_t TDataCursor::GetCurRecord(uint8_t* buffer) {
  if (IsRemote()) return RemoteGetCurRecord(buffer, false);
  return Run([&] { return HandOutCurrent(buffer); });
}

bool TDataCursor::SetToRecNo(int64_t n) {
  if (IsRemote()) return RemoteSetToRecNo(n);
  return Run([&] {
    const uint32_t count = RecordCount();
    if (n < 1) {
      BeginInternal();
      return false;
    }
    if (n > int64_t(count)) {
      EndInternal();
      return false;
    }
    if (PhysicalOrder()) {
      PositionOnPhysical(active_.NextSet(0, uint32_t(n)), TReadDirection::None);
    } else if (FilteredIndexOrder()) {
      FilterPositionOnNumber(uint32_t(n));
    } else {
      PositionOnSequence(range_start_ + uint32_t(n) - 1);
    }
    return RecordNumber() == uint32_t(n);
  });
}

bool TDataCursor::BookmarkInternal(std::span<const uint8_t> bookmark, bool keep_crack) {
  const bool was_bof = bof_, was_eof = eof_;
  bool found = false;
  if (bookmark.empty()) {
    BeginInternal();
  } else if (PhysicalOrder()) {
    if (bookmark.size() != kPhysicalBookmarkSize) Raise(VARSEK_INVALIDKEY);
    const int32_t wanted = le::GetI32(bookmark.data());
    const uint32_t n = wanted > 0 ? uint32_t(wanted) : 0;
    if (active_.Test(n)) {
      PositionOnPhysical(n, TReadDirection::None);
      found = true;
    } else if (uint32_t above = active_.NextSet(n)) {
      PositionOnPhysical(above);
    } else if (uint32_t below = active_.PriorSet(n + 1)) {
      PositionOnPhysical(below);
      eof_ = true;
    } else {
      SetNoRecord();
    }
  } else {
    if (bookmark.size() != KeyLength()) Raise(VARSEK_INVALIDKEY, layout_->IndexName());
    found = GoToKey(bookmark.data(), KeyLength());
  }
  if (!keep_crack) return found && HasCurrentRecord();
  if (was_bof && !was_eof)
    BeginInternal();
  else if (was_eof && !was_bof)
    EndInternal();
  return true;
}

bool TDataCursor::SetToBookmark(std::span<const uint8_t> bookmark, bool keep_crack) {
  if (IsRemote()) return RemoteSetToBookmark(bookmark, keep_crack);
  return Run([&] { return BookmarkInternal(bookmark, keep_crack); });
}

void TDataCursor::SetToCursor(TDataCursor& other) {
  if (IsRemote()) return RemoteSetToCursor(other);
  Run([&] {
    if (!other.open_ || other.table_ != table_ || !other.HasCurrentRecord())
      Raise(VARSEK_NOCURRREC);
    if (PhysicalOrder()) {
      if (!active_.Test(other.physical_)) Raise(VARSEK_RECNOTFOUND);
      PositionOnPhysical(other.physical_, TReadDirection::None);
      return;
    }
    std::array<uint8_t, kMaxKeyLength> key;
    layout_->BuildKey(other.current_.data(), key.data());
    if (!GoToKey(key.data(), KeyLength())) Raise(VARSEK_RECNOTFOUND);
  });
}

// --- ranges --------------------------------------------------------------------------------------

void TDataCursor::SetRange(const uint8_t* start, int start_field_count, const uint8_t* end,
                           int end_field_count, bool raw_keys) {
  if (IsRemote()) return RemoteSetRange(start, start_field_count, end, end_field_count, raw_keys);
  RequireIndexOrder();
  Run([&] {
    const int fields = layout_->FieldCount();
    const uint16_t length = KeyLength();
    auto make_key = [&](const uint8_t* source, int field_count, bool high, uint8_t* key) {
      if (!source) {
        // An open side: below, respectively above, every key (zero bytes would not be with
        // descending fields).
        if (high)
          layout_->HighestKey(key);
        else
          layout_->LowestKey(key);
        return false;
      }
      if (raw_keys)
        std::memcpy(key, source, length);
      else
        layout_->BuildKey(source, key);
      if ((field_count >= 1 && field_count < fields) || !layout_->Unique()) {
        const int leading = field_count >= 1 && field_count < fields ? field_count : 0;
        const size_t compared = layout_->PartialKeyLength(leading, 0);
        if (high)
          layout_->FillKeyHigh(key, compared);
        else
          layout_->FillKeyLow(key, compared);
      }
      return true;
    };
    range_has_start_ = make_key(start, start_field_count, false, range_start_key_.data());
    range_has_end_ = make_key(end, end_field_count, true, range_end_key_.data());
    const bool had_record = HasCurrentRecord();
    range_active_ = true;
    ComputeBounds();
    if (filter_active_) ComputeCursorBitmap();
    // The step after a new range reads its first record. When finding the bounds took the
    // table read lock, reading that record now costs no lock of its own (a join's lookups).
    const auto begin = [&] { ReadLockHeld() ? BeginInternal() : SetBeforeFirst(); };
    if (!had_record) return begin();
    // The current record stays current when it lies inside the range. Deciding by the keys
    // first loads one record only, so that a restart re-finds from where the cursor stood.
    std::array<uint8_t, kMaxKeyLength> key;
    layout_->BuildKey(current_.data(), key.data());
    const bool inside = !RangeEmpty() &&
                        layout_->CompareKeys(key.data(), range_start_key_.data(), length) >= 0 &&
                        layout_->CompareKeys(key.data(), range_end_key_.data(), length) <= 0;
    if (!inside) return begin();
    GoToKey(key.data(), length);
    if (!HasCurrentRecord()) BeginInternal();
  });
}

void TDataCursor::ResetRange() {
  if (IsRemote()) {
    RemoteFollowingRequest(REQUEST_RESETRANGE);
    range_active_ = false;
    return;
  }
  RequireOpen();
  if (!range_active_) return;
  Run([&] {
    range_active_ = range_has_start_ = range_has_end_ = false;
    ComputeBounds();
    if (filter_active_) {
      ComputeCursorBitmap();
      BuildKeyList();
    }
    Refind();
  });
}

// --- Find ----------------------------------------------------------------------------------------

bool TDataCursor::Find(const uint8_t* search, bool raw_key, int field_count, bool nearest,
                       int partial_length, uint8_t* result) {
  if (IsRemote()) return RemoteFind(search, raw_key, field_count, nearest, partial_length, result);
  RequireIndexOrder();
  return Run([&] {
    const uint16_t length = KeyLength();
    const int fields = layout_->FieldCount();
    std::array<uint8_t, kMaxKeyLength> key;
    if (raw_key)
      std::memcpy(key.data(), search, length);
    else
      layout_->BuildKey(search, key.data());
    const bool partial = (field_count > 0 && field_count < fields) || !layout_->Unique() ||
                         (field_count == 0 && partial_length > 0);
    size_t compared = length;
    bool found;
    if (partial) {
      const int leading = field_count > 0 && field_count < fields ? field_count : 0;
      compared = layout_->PartialKeyLength(leading, std::max(partial_length, 0));
      layout_->FillKeyLow(key.data(), compared);
      GoToKey(key.data(), length);
      found = HasCurrentRecord() &&
              layout_->CompareKeys(current_key_.data(), key.data(), compared) == 0;
    } else {
      found = GoToKey(key.data(), length);
    }
    // A search below the range ends on its first record, beyond the end on its last record.
    if (bof_ != eof_) bof_ = eof_ = false;
    found = found && HasCurrentRecord();
    (void)nearest;  // a miss stands on the following key either way; the result tells them apart
    CopyOut(result);
    return found;
  });
}

// --- record blocks -------------------------------------------------------------------------------

// Each step is an operation of its own (GetNextRecord or GetPriorRecord): a step that restarts
// after a change re-finds from the record the previous step read.
uint16_t TDataCursor::FillBlock(bool forward, uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                uint32_t& filled) {
  filled = 0;
  const size_t bookmark_size = BookmarkSize();
  for (uint32_t slot = 0; slot < count; ++slot) {
    uint8_t* record = records + size_t(slot) * RecordSize();
    const uint16_t status = forward ? GetNextRecord(record) : GetPriorRecord(record);
    if (status != 0) return status;
    if (bookmarks) GetBookmark(bookmarks + size_t(slot) * bookmark_size);
    ++filled;
  }
  return 0;
}

uint16_t TDataCursor::ReadNextRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                          uint32_t& filled) {
  if (IsRemote())
    return RemoteReadBlock(REQUEST_READNEXTRECORDBLOCK, 0, {}, count, records, bookmarks, filled);
  RequireOpen();
  return FillBlock(true, count, records, bookmarks, filled);
}

uint16_t TDataCursor::ReadPriorRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                           uint32_t& filled) {
  if (IsRemote())
    return RemoteReadBlock(REQUEST_READPRIORRECORDBLOCK, 0, {}, count, records, bookmarks, filled);
  RequireOpen();
  return FillBlock(false, count, records, bookmarks, filled);
}

uint16_t TDataCursor::ReadFirstRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                           uint32_t& filled) {
  if (IsRemote())
    return RemoteReadBlock(REQUEST_READFIRSTRECORDBLOCK, 0, {}, count, records, bookmarks, filled);
  filled = 0;
  SetToBegin();
  return FillBlock(true, count, records, bookmarks, filled);
}

uint16_t TDataCursor::ReadLastRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                          uint32_t& filled) {
  if (IsRemote())
    return RemoteReadBlock(REQUEST_READLASTRECORDBLOCK, 0, {}, count, records, bookmarks, filled);
  filled = 0;
  SetToEnd();
  return FillBlock(false, count, records, bookmarks, filled);
}

// --- state ---------------------------------------------------------------------------------------

uint32_t TDataCursor::RecordCount() const {
  if (IsRemote()) return open_ ? remote_->RecordCount : 0;
  if (!open_) return 0;
  if (PhysicalOrder()) return active_count_;
  if (filter_active_) return filtered_count_;
  return RangeEmpty() ? 0 : range_end_ - range_start_ + 1;
}

uint32_t TDataCursor::RecordNumber() const {
  if (IsRemote()) return open_ && HasCurrentRecord() ? remote_->RecordNumber : 0;
  if (!open_ || !HasCurrentRecord()) return 0;
  if (PhysicalOrder()) return active_.Rank(physical_);
  if (filter_active_) return FilteredRecordNumber();
  return position_.Sequence >= range_start_ ? position_.Sequence - range_start_ + 1 : 0;
}

size_t TDataCursor::BookmarkSize() const {
  return PhysicalOrder() ? kPhysicalBookmarkSize : KeyLength();
}

size_t TDataCursor::GetBookmark(uint8_t* out) const {
  if (IsRemote()) {
    if (!open_ || !HasCurrentRecord()) return 0;
    std::memcpy(out, remote_->Bookmark.data(), remote_->BookmarkLength);
    return remote_->BookmarkLength;
  }
  if (!open_ || !HasCurrentRecord()) return 0;
  if (PhysicalOrder()) {
    le::PutI32(out, int32_t(physical_));
    return kPhysicalBookmarkSize;
  }
  std::memcpy(out, current_key_.data(), KeyLength());
  return KeyLength();
}

int TDataCursor::CompareBookmarks(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
  RequireOpen();
  if (a.empty() || b.empty()) return int(!a.empty()) - int(!b.empty());
  if (a.size() != BookmarkSize() || b.size() != BookmarkSize())
    Raise(VARSEK_INVALIDKEY, layout_ ? std::string_view(layout_->IndexName()) : std::string_view());
  if (PhysicalOrder()) {
    const int32_t x = le::GetI32(a.data()), y = le::GetI32(b.data());
    return (x > y) - (x < y);
  }
  return layout_->CompareKeys(a.data(), b.data(), KeyLength());
}

uint32_t TDataCursor::ReadAheadCount(TReadDirection direction) const {
  // A filter pass reading most records in physical order.
  if (filter_scan_ahead_ > 0 && direction == TReadDirection::Forward) return filter_scan_ahead_;
  if (!open_ || direction == TReadDirection::None) return 1;
  if (!PhysicalOrder()) {
    // Key order is physical order as long as the leaf entries ahead point at consecutive
    // records (a table filled in key order): count them, up to what one read may bring in.
    // Asked only on a data cache miss, with the table read lock already held.
    if (FilteredIndexOrder() || !position_.Valid()) return 1;
    const bool forward = direction == TReadDirection::Forward;
    uint32_t limit = table_->DataFile().ReadAheadLimit();
    // Not beyond the range's edge.
    if (position_.Sequence != 0) {
      const uint32_t left =
          forward
              ? (range_end_ >= position_.Sequence ? range_end_ - position_.Sequence + 1 : 1)
              : (position_.Sequence >= range_start_ ? position_.Sequence - range_start_ + 1 : 1);
      limit = std::min(limit, left);
    }
    // Cached records among them do not end the count: the data file's run bridges short
    // stretches of cached records, so that a walk over a cache holding every other record (as
    // random access leaves it) reads once per run instead of once per record.
    uint32_t count = 1;
    if (Tree().CountConsecutiveRecords(position_, forward, limit, nullptr, count) != TTreeStep::Ok)
      return 1;
    return count;
  }
  if (physical_ == 0) return 1;
  switch (direction) {
    case TReadDirection::Forward:
      return active_.Size() >= physical_ ? active_.Size() - physical_ + 1 : 1;
    case TReadDirection::Backward:
      return physical_;
    default:
      return 1;
  }
}

// --- table services ------------------------------------------------------------------------------

bool TDataCursor::LockSemaphore(int32_t semaphore) {
  if (IsRemote()) return RemoteSemaphore(REQUEST_LOCKSEMAPHORE, semaphore);
  if (!open_) return false;
  try {
    return table_->LockSemaphore(semaphore);
  } catch (...) {
    return false;
  }
}

bool TDataCursor::UnlockSemaphore(int32_t semaphore) {
  if (IsRemote()) return RemoteSemaphore(REQUEST_UNLOCKSEMAPHORE, semaphore);
  if (!open_) return false;
  try {
    return table_->UnlockSemaphore(semaphore);
  } catch (...) {
    return false;
  }
}

uint64_t TDataCursor::TableSize() const {
  if (!open_) return 0;
  return operations_->TableSize(*this);
}

// --- fields --------------------------------------------------------------------------------------

bool TDataCursor::GetField(int field_number, const uint8_t* record, uint8_t* value) const {
  RequireOpen();
  const TFieldDescriptor* field = CallerField(field_number);
  if (!field) Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(field_number));
  return varsek::GetField(record, *field, value);
}

void TDataCursor::PutField(int field_number, uint8_t* record, const uint8_t* value,
                           size_t length) const {
  RequireOpen();
  const TFieldDescriptor* field = CallerField(field_number);
  if (!field) Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(field_number));
  varsek::PutField(record, *field, value, length, locale_);
}

}  // namespace varsek

// --- record modification -------------------------------------------------------------------------

namespace varsek {

void TDataCursor::RequireWritable() const {
  RequireOpen();
  if (read_only_) Raise(VARSEK_OSEACCES);
}

void TDataCursor::GrantRights(uint32_t rights, bool any) {
  TDataSession& session = directory_.Session();
  if (any) {
    session.CheckAnyRight(directory_, rights);
    // Remembered only for the rights that write, which every wider mask includes.
    if (rights == kRightsThatWrite) granted_rights_ |= kAnyRightGranted;
  } else {
    session.CheckRights(directory_, rights);
    granted_rights_ |= rights;
  }
}

namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from random bits (a version 4 GUID).
std::string NewGuidText() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<uint8_t, 16> bytes;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    const uint64_t bits = generator();
    for (size_t j = 0; j < 8; ++j) bytes[i + j] = uint8_t(bits >> (8 * j));
  }
  bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
  bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "{";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text + "}";
}

// Stores a field's default value text; a text that does not parse leaves the field NULL.
void PutDefault(uint8_t* image, const TFieldDescriptor& field, const platform::Locale* locale) {
  const std::string& text = field.DefaultValue;
  const bool current_date = SameName(text, "CURRENT_DATE");
  const bool current_time = SameName(text, "CURRENT_TIME");
  const double now = platform::NowLocal();
  double date_time = 0;
  switch (field.FieldType) {
    case kTypeString:
      PutString(image, field, SameName(text, "CURRENT_GUID") ? NewGuidText() : text, locale);
      break;
    case kTypeDate:
      if (current_date)
        PutInt(image, field, DateTimeToDateValue(now));
      else if (TextToDate(text, date_time))
        PutInt(image, field, DateTimeToDateValue(date_time));
      break;
    case kTypeTime:
      if (current_time)
        PutInt(image, field, DateTimeToTimeValue(now));
      else if (TextToTime(text, date_time))
        PutInt(image, field, DateTimeToTimeValue(date_time));
      break;
    case kTypeTimestamp:
      if (SameName(text, "CURRENT_TIMESTAMP"))
        PutDouble(image, field, DateTimeToTimestampValue(now));
      else if (current_date)
        PutDouble(image, field, DateTimeToTimestampValue(std::floor(now)));
      else if (current_time)
        PutDouble(image, field, DateTimeToTimestampValue(now - std::floor(now)));
      else if (TextToTimestamp(text, date_time))
        PutDouble(image, field, DateTimeToTimestampValue(date_time));
      break;
    case kTypeBoolean: {
      bool value = false;
      if (TextToBoolean(text, value)) PutInt(image, field, value ? 1 : 0);
      break;
    }
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt: {
      int64_t value = 0;
      if (TextToInteger(text, INT64_MIN, INT64_MAX, value)) PutInt(image, field, value);
      break;
    }
    case kTypeFloat: {
      double value = 0;
      if (TextToFloat(text, value)) PutDouble(image, field, value);
      break;
    }
    case kTypeBcd: {
      int64_t currency = 0;
      if (!TextToCurrency(text, currency)) break;
      std::array<uint8_t, 34> bcd{};
      CurrencyToBcd(currency, field.FieldScale, bcd.data());
      PutField(image, field, bcd.data(), bcd.size(), locale);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void TDataCursor::InitRecord(uint8_t* buffer) {
  RequireOpen();
  std::memset(buffer, 0, RecordSize());
  for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
    if (field.DefaultValue.empty() || field.IsBlob() || field.IsSystemField() || field.Computed)
      continue;
    PutDefault(buffer, field, locale_);
  }
  ComputeFields(buffer);
}

void TDataCursor::AppendRecord(uint8_t* buffer, bool position_on_new,
                               const TAppendOptions& options) {
  if (IsRemote()) return RemoteAppendRecord(buffer, position_on_new);
  writer_.AppendRecord(buffer, position_on_new, options);
}

void TDataCursor::AppendRecords(const uint8_t* rows, size_t count) {
  if (count == 0 || writer_.AppendInBulk(rows, count)) return;
  // Row by row (on a remote cursor each its request).
  std::vector<uint8_t> row(record_size_);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(row.data(), rows + i * record_size_, record_size_);
    AppendRecord(row.data(), false, {.Unpositioned = true});
  }
}

uint16_t TDataCursor::GetCurRecord(uint8_t* buffer, bool lock) {
  if (IsRemote()) return RemoteGetCurRecord(buffer, lock);
  return lock ? writer_.BeginEdit(buffer) : GetCurRecord(buffer);
}

void TDataCursor::ModifyRecord(uint8_t* buffer, bool release_lock, bool skip_key_check,
                               bool reposition) {
  if (IsRemote()) return RemoteModifyRecord(buffer, release_lock, reposition);
  writer_.ModifyRecord(buffer, release_lock, skip_key_check);
}

void TDataCursor::DeleteRecord(const uint8_t* buffer, bool reposition) {
  if (IsRemote()) return RemoteDeleteRecord(buffer, reposition);
  writer_.DeleteRecord(buffer);
}

void TDataCursor::CancelRecord() {
  if (IsRemote()) return RemotePosition(REQUEST_CANCELRECORD);
  writer_.CancelRecord();
}

void TDataCursor::UnlockRecord(uint32_t record_number) {
  if (IsRemote()) return RemoteUnlockRecord(record_number);
  RequireOpen();
  writer_.UnlockRecord(record_number);
}

void TDataCursor::LockTable() {
  if (IsRemote()) return RemoteSimple(REQUEST_LOCKTABLE);
  RequireAnyRight(kRightsThatWrite);
  RequireWritable();
  if (exclusive_) return;
  if (table_->LockTable()) refresh_pending_ = true;
  Run([] {});  // the refresh, when the table changed
}

void TDataCursor::UnlockTable() {
  if (IsRemote()) return RemoteSimple(REQUEST_UNLOCKTABLE);
  RequireWritable();
  if (exclusive_) return;
  table_->UnlockTable();
}

void TDataCursor::FlushBuffers() {
  if (IsRemote()) return RemoteSimple(REQUEST_FLUSHBUFFERS);
  RequireOpen();
  table_->FlushChanges();
}

void TDataCursor::FlushOSBuffers() {
  if (IsRemote()) return RemoteSimple(REQUEST_FLUSHOSBUFFERS);
  RequireOpen();
  table_->FlushOSBuffers();
}

// --- the record writer's view of the cursor
// --------------------------------------------------------

void TDataCursor::RequireWriteAccess(uint32_t rights, bool any_right) {
  if (any_right)
    RequireAnyRight(rights);
  else
    RequireRights(rights);
  RequireWritable();
}

uint16_t TDataCursor::HandOutCurrent(uint8_t* buffer) {
  CopyOut(buffer);
  refound_following_ = false;  // the caller has it now: the next step goes past it
  if (bof_ && eof_) return VARSEK_NOCURRREC;
  if (bof_) return VARSEK_BOF;
  if (eof_) return VARSEK_EOF;
  return 0;
}

void TDataCursor::RunOperation(TOperationBody& body) {
  Run([&] { body(); });
}

void TDataCursor::AfterInsert(uint32_t number, const uint8_t* image, const TInsertedKey& own,
                              bool bounds_current, bool position_on_new, bool unpositioned) {
  FilterRecordWritten(number, nullptr, image);
  // The new record becomes current when the cursor goes to it; else the cursor keeps its place.
  if (position_on_new) {
    std::memcpy(current_.data(), image, record_size_);
    physical_ = number;
    bof_ = eof_ = false;
  }
  CacheCounters();
  if (unpositioned && !position_on_new) {
    // The next operation recomputes the bounds and finds its place again.
    refresh_pending_ = true;
    return;
  }
  if (bounds_current && !PhysicalOrder() && !range_active_ &&
      index_ <= table_->IndexFile().SecondaryIndexCount()) {
    // The cursor's tree gained this one key and nothing else changed: without a range the
    // bounds follow without counting the keys again.
    ++key_count_;
    range_start_ = 1;
    range_end_ = key_count_;
  } else {
    BoundsAfterOwnChange(bounds_current, number, true);
  }
  if (position_on_new && PhysicalOrder()) {
    PositionOnPhysical(number, TReadDirection::None);
  } else if (position_on_new && own.Position.Valid() && !own.AfterEqual && !FilteredIndexOrder() &&
             !RangeEmpty()) {
    // The insert told the new key's place, which a search for it would find again: no equal
    // key stands before it and the tree has not changed since.
    GoToPosition(own.Position);
  } else if (position_on_new) {
    std::array<uint8_t, kMaxKeyLength> key;
    layout_->BuildKey(image, key.data());
    GoToKey(key.data(), KeyLength());
  } else {
    Refind();
  }
}

void TDataCursor::AfterBulkInsert() {
  CacheCounters();
  refresh_pending_ = true;  // the next operation computes the bounds and finds its place
}

void TDataCursor::AfterModify(uint32_t number, const uint8_t* old_image, const uint8_t* image,
                              bool bounds_current, std::span<const bool> key_changed) {
  // The cursor stood on the record through its own index.
  const bool on_record_in_index = !PhysicalOrder() && !FilteredIndexOrder() && HasCurrentRecord() &&
                                  physical_ == number && position_.Valid();
  std::memcpy(current_.data(), image, record_size_);
  physical_ = number;
  bof_ = eof_ = false;
  FilterRecordWritten(number, old_image, image);
  CacheCounters();
  // The cursor stays on the record, found again under its new key. When nothing else changed
  // the table and the cursor's own key stayed, its tree is untouched: the bounds, the position
  // and the key stand as they were.
  if (on_record_in_index && bounds_current && index_ < key_changed.size() && !key_changed[index_]) {
    refound_following_ = false;
    return;
  }
  BoundsAfterOwnChange(bounds_current, number, true);
  if (PhysicalOrder()) {
    PositionOnPhysical(number, TReadDirection::None);
  } else {
    std::array<uint8_t, kMaxKeyLength> key;
    layout_->BuildKey(image, key.data());
    // A record that left the filter or the range leaves the cursor on the record that follows
    // it, which a walk has not met yet.
    const bool found = GoToKey(key.data(), KeyLength()) && physical_ == number;
    refound_following_ = !found && HasCurrentRecord();
  }
}

void TDataCursor::AfterDelete(uint32_t number, const uint8_t* old_image, const uint8_t* freed,
                              bool bounds_current) {
  if (HasCurrentRecord() && physical_ == number) std::memcpy(current_.data(), freed, record_size_);
  FilterRecordWritten(number, old_image, nullptr);
  // The cursor goes on to the record that followed the deleted one.
  CacheCounters();
  BoundsAfterOwnChange(bounds_current, number, false);
  Refind();
}

}  // namespace varsek
