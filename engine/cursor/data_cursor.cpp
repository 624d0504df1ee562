#include "engine/cursor/data_cursor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/varsekcn.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/database_error.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// The data file asks the cursor that reads how many consecutive records it will visit next.
uint32_t CursorReadAheadHook(TDataCursor* cursor, TReadDirection direction) {
  return cursor ? cursor->ReadAheadCount(direction) : 1;
}

// Names compare without their surrounding blanks.
std::string_view TrimmedName(std::string_view name) {
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

}  // namespace

// --- active records ------------------------------------------------------------------------------

void TDataCursor::TActiveRecords::Reset(uint32_t size) {
  size_ = size;
  count_ = size;
  words_.assign(size_t(size / 64) + 1, ~uint64_t(0));
  words_[0] &= ~uint64_t(1);  // there is no record 0
  const uint32_t last_bits = (size + 1) % 64;
  if (last_bits != 0) words_.back() &= (uint64_t(1) << last_bits) - 1;
}

void TDataCursor::TActiveRecords::Clear(uint32_t n) {
  if (!Test(n)) return;
  words_[n / 64] &= ~(uint64_t(1) << (n % 64));
  --count_;
}

bool TDataCursor::TActiveRecords::Test(uint32_t n) const {
  return n >= 1 && n <= size_ && (words_[n / 64] >> (n % 64) & 1) != 0;
}

uint32_t TDataCursor::TActiveRecords::NextFrom(uint32_t n) const {
  if (n < 1) n = 1;
  if (n > size_) return 0;
  size_t w = n / 64;
  uint64_t word = words_[w] & (~uint64_t(0) << (n % 64));
  for (;;) {
    if (word != 0) {
      const uint32_t found = uint32_t(w * 64 + size_t(std::countr_zero(word)));
      return found <= size_ ? found : 0;
    }
    if (++w >= words_.size()) return 0;
    word = words_[w];
  }
}

uint32_t TDataCursor::TActiveRecords::PriorFrom(uint32_t n) const {
  if (n > size_) n = size_;
  if (n < 1) return 0;
  size_t w = n / 64;
  const uint32_t bit = n % 64;
  uint64_t word = words_[w] & (bit == 63 ? ~uint64_t(0) : (uint64_t(1) << (bit + 1)) - 1);
  for (;;) {
    if (word != 0) return uint32_t(w * 64 + 63 - size_t(std::countl_zero(word)));
    if (w == 0) return 0;
    word = words_[--w];
  }
}

uint32_t TDataCursor::TActiveRecords::Rank(uint32_t n) const {
  if (n > size_) n = size_;
  uint32_t rank = 0;
  const size_t w = n / 64;
  for (size_t i = 0; i < w; ++i) rank += uint32_t(std::popcount(words_[i]));
  const uint32_t bit = n % 64;
  rank += uint32_t(
      std::popcount(words_[w] & (bit == 63 ? ~uint64_t(0) : (uint64_t(1) << (bit + 1)) - 1)));
  return rank;
}

uint32_t TDataCursor::TActiveRecords::Select(uint32_t k) const {
  if (k < 1 || k > count_) return 0;
  for (size_t w = 0; w < words_.size(); ++w) {
    uint64_t word = words_[w];
    const uint32_t bits = uint32_t(std::popcount(word));
    if (k > bits) {
      k -= bits;
      continue;
    }
    while (--k > 0) word &= word - 1;  // drop the lowest set bits before the k-th
    return uint32_t(w * 64 + size_t(std::countr_zero(word)));
  }
  return 0;
}

// --- operations: change check, restart, read lock
// -------------------------------------------------

template <class Body>
auto TDataCursor::Run(Body&& body) {
  RequireOpen();
  try {
    for (;;) {
      const TSnapshot snapshot = Snap();
      try {
        CheckForChanges(force_strict_check_ || directory_.Session().StrictChangeDetection());
        if constexpr (std::is_void_v<decltype(body())>) {
          body();
          ReleaseReadLock(false);
          return;
        } else {
          auto result = body();
          ReleaseReadLock(false);
          return result;
        }
      } catch (const TRestart&) {
        // A read found the table changed: the caches were emptied and the read lock is held,
        // so the refresh and the second pass see a stable table.
        Restore(snapshot);
        refresh_pending_ = true;
      }
    }
  } catch (...) {
    ReleaseReadLock(true);
    throw;
  }
}

// --- construction --------------------------------------------------------------------------------

TDataCursor::TDataCursor(TDataDirectory& directory) : directory_(directory) {}

TDataCursor::~TDataCursor() {
  try {
    CloseCursor();
  } catch (...) {
  }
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
    for (auto* buffer : {&current_, &pre_edit_, &work_, &hash_work_})
      buffer->assign(record_size_, 0);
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
    }
    throw;
  }
}

void TDataCursor::CloseCursor() {
  if (!table_) return;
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
  active_.Reset(0);
  for (auto* buffer : {&current_, &pre_edit_, &work_, &hash_work_}) buffer->clear();
  record_size_ = 0;
  if (table->CursorCount > 0) --table->CursorCount;
  directory_.CloseTable(*table, false);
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
  RequireOpen();
  const std::string_view wanted = TrimmedName(name);
  int slot = -1;
  for (int i = 0; i <= table_->SecondaryIndexCount(); ++i) {
    if (SameName(TrimmedName(table_->IndexDescriptor(i).IndexName), wanted)) {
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
    if (!had_record) {
      if (was_eof)
        EndInternal();
      else
        BeginInternal();
      return;
    }
    std::array<uint8_t, kMaxKeyLength> key;
    layout_->BuildKey(current_.data(), key.data());
    GoToKey(key.data(), KeyLength());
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
  bool changed = refresh_pending_;
  // Exclusive and read-only-by-attribute tables have no other writers to lock out, but another
  // cursor of the session may still have changed the table: the counters tell that for free.
  if (strict && !skip_change_checks_ && table_->ReadLockTable()) changed = true;
  if (CountersChanged()) changed = true;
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

void TDataCursor::ComputeActiveRecords() {
  // Every record below NextRecordNumber is active except those on the free chain, so only the
  // deleted records are read.
  TDataFile& file = table_->DataFile();
  const uint32_t units = file.UnitCount();
  active_.Reset(units);
  int64_t next = file.FirstFreeRecord();
  uint32_t steps = 0;
  while (next != 0) {
    if (next < 0 || next > int64_t(units) || ++steps > units || !active_.Test(uint32_t(next)))
      file.RaiseCorrupt();
    TRecord* record = nullptr;
    if (!file.GetRecord(this, uint32_t(next), TReadDirection::None, false, record))
      throw TRestart{};
    const bool deleted = record->Deleted();
    const int32_t link = FreeLinkOf(*record);
    file.ReleaseBuffer(record);
    if (!deleted) file.RaiseCorrupt();
    active_.Clear(uint32_t(next));
    next = link;
  }
}

void TDataCursor::Refind() {
  if (PhysicalOrder()) {
    if (active_.Count() == 0) return SetNoRecord();
    if (bof_) return BeginInternal();
    if (eof_) return EndInternal();
    if (active_.Test(physical_)) return PositionOnPhysical(physical_);
    if (uint32_t above = active_.NextFrom(physical_ + 1)) {
      PositionOnPhysical(above);
      refound_following_ = true;
      return;
    }
    PositionOnPhysical(active_.PriorFrom(physical_));
    eof_ = true;
    return;
  }
  if (RangeEmpty()) return SetNoRecord();
  if (bof_) return BeginInternal();
  if (eof_) return EndInternal();
  std::array<uint8_t, kMaxKeyLength> key;
  layout_->BuildKey(current_.data(), key.data());
  if (!GoToKey(key.data(), KeyLength()) && HasCurrentRecord()) refound_following_ = true;
}

void TDataCursor::RefreshCursor() {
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
  refound_following_ = false;
  position_ = {};
  physical_ = 0;
  bof_ = eof_ = true;
  ClearCurrent();
}

void TDataCursor::BeginInternal() {
  if (PhysicalOrder()) {
    const uint32_t first = active_.NextFrom(1);
    if (first == 0) return SetNoRecord();
    PositionOnPhysical(first);
  } else {
    if (RangeEmpty()) return SetNoRecord();
    PositionOnSequence(range_start_);
  }
  bof_ = true;
  eof_ = false;
}

void TDataCursor::EndInternal() {
  if (PhysicalOrder()) {
    const uint32_t last = active_.PriorFrom(active_.Size());
    if (last == 0) return SetNoRecord();
    PositionOnPhysical(last, TReadDirection::Backward);
  } else {
    if (RangeEmpty()) return SetNoRecord();
    PositionOnSequence(range_end_);
  }
  bof_ = false;
  eof_ = true;
}

void TDataCursor::PositionOnSequence(uint32_t n) {
  TKeyPosition position;
  if (!Check(Tree().SeekSequence(n, position))) table_->IndexFile().RaiseIndexCorrupt();
  position_ = position;
  bof_ = eof_ = false;
  LoadCurrent();
}

void TDataCursor::PositionOnPhysical(uint32_t n, TReadDirection direction) {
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
    const uint32_t next = active_.NextFrom(physical_ + 1);
    if (next == 0) return false;
    PositionOnPhysical(next);
    return true;
  }
  TKeyPosition position = position_;
  if (!Check(Tree().Next(position)) || position.Sequence > range_end_) return false;
  position_ = position;
  LoadCurrent();
  return true;
}

bool TDataCursor::StepBackward() {
  if (PhysicalOrder()) {
    const uint32_t prior = physical_ > 1 ? active_.PriorFrom(physical_ - 1) : 0;
    if (prior == 0) return false;
    PositionOnPhysical(prior, TReadDirection::Backward);
    return true;
  }
  TKeyPosition position = position_;
  if (!Check(Tree().Prior(position)) || position.Sequence < range_start_) return false;
  position_ = position;
  LoadCurrent();
  return true;
}

bool TDataCursor::GoToKey(const uint8_t* key, size_t length) {
  if (RangeEmpty()) {
    SetNoRecord();
    return false;
  }
  TKeyPosition position;
  if (!Check(Tree().SeekAtOrAfter(key, length, position)) || position.Sequence > range_end_) {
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
  return layout_->CompareKeys(current_key_.data(), key, length) == 0;
}

void TDataCursor::SetCrackState(bool bof, bool eof) {
  RequireOpen();
  bof_ = bof;
  eof_ = eof;
}

// --- navigation ----------------------------------------------------------------------------------

void TDataCursor::SetToBegin() {
  Run([&] { BeginInternal(); });
}

void TDataCursor::SetToEnd() {
  Run([&] { EndInternal(); });
}

void TDataCursor::CopyOut(uint8_t* buffer) const {
  if (!buffer) return;
  if (HasCurrentRecord())
    std::memcpy(buffer, current_.data(), record_size_);
  else
    std::memset(buffer, 0, record_size_);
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
  return Run([&] { return PriorInternal(buffer); });
}

uint16_t TDataCursor::GetCurRecord(uint8_t* buffer) {
  return Run([&]() -> uint16_t {
    CopyOut(buffer);
    refound_following_ = false;  // the caller has it now: the next step goes past it
    if (bof_ && eof_) return VARSEK_NOCURRREC;
    if (bof_) return VARSEK_BOF;
    if (eof_) return VARSEK_EOF;
    return 0;
  });
}

bool TDataCursor::SetToRecNo(int64_t n) {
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
      PositionOnPhysical(active_.Select(uint32_t(n)), TReadDirection::None);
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
    } else if (uint32_t above = active_.NextFrom(n + 1)) {
      PositionOnPhysical(above);
    } else if (uint32_t below = active_.PriorFrom(n)) {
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
  return Run([&] { return BookmarkInternal(bookmark, keep_crack); });
}

void TDataCursor::SetToCursor(TDataCursor& other) {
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
    if (!had_record) return BeginInternal();
    // The current record stays current when it lies inside the range. Deciding by the keys
    // first loads one record only, so that a restart re-finds from where the cursor stood.
    std::array<uint8_t, kMaxKeyLength> key;
    layout_->BuildKey(current_.data(), key.data());
    const bool inside = !RangeEmpty() &&
                        layout_->CompareKeys(key.data(), range_start_key_.data(), length) >= 0 &&
                        layout_->CompareKeys(key.data(), range_end_key_.data(), length) <= 0;
    if (!inside) return BeginInternal();
    GoToKey(key.data(), length);
    if (!HasCurrentRecord()) BeginInternal();
  });
}

void TDataCursor::ResetRange() {
  RequireOpen();
  if (!range_active_) return;
  Run([&] {
    range_active_ = range_has_start_ = range_has_end_ = false;
    ComputeBounds();
    Refind();
  });
}

// --- Find ----------------------------------------------------------------------------------------

bool TDataCursor::Find(const uint8_t* search, bool raw_key, int field_count, bool nearest,
                       int partial_length, uint8_t* result) {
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
    uint8_t* record = records + size_t(slot) * record_size_;
    const uint16_t status = forward ? GetNextRecord(record) : GetPriorRecord(record);
    if (status != 0) return status;
    if (bookmarks) GetBookmark(bookmarks + size_t(slot) * bookmark_size);
    ++filled;
  }
  return 0;
}

uint16_t TDataCursor::ReadNextRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                          uint32_t& filled) {
  RequireOpen();
  return FillBlock(true, count, records, bookmarks, filled);
}

uint16_t TDataCursor::ReadPriorRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                           uint32_t& filled) {
  RequireOpen();
  return FillBlock(false, count, records, bookmarks, filled);
}

uint16_t TDataCursor::ReadFirstRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                           uint32_t& filled) {
  filled = 0;
  SetToBegin();
  return FillBlock(true, count, records, bookmarks, filled);
}

uint16_t TDataCursor::ReadLastRecordBlock(uint32_t count, uint8_t* records, uint8_t* bookmarks,
                                          uint32_t& filled) {
  filled = 0;
  SetToEnd();
  return FillBlock(false, count, records, bookmarks, filled);
}

// --- state ---------------------------------------------------------------------------------------

uint32_t TDataCursor::RecordCount() const {
  if (!open_) return 0;
  if (PhysicalOrder()) return active_.Count();
  return RangeEmpty() ? 0 : range_end_ - range_start_ + 1;
}

uint32_t TDataCursor::RecordNumber() const {
  if (!open_ || !HasCurrentRecord()) return 0;
  if (PhysicalOrder()) return active_.Rank(physical_);
  return position_.Sequence >= range_start_ ? position_.Sequence - range_start_ + 1 : 0;
}

size_t TDataCursor::BookmarkSize() const {
  return PhysicalOrder() ? kPhysicalBookmarkSize : KeyLength();
}

size_t TDataCursor::GetBookmark(uint8_t* out) const {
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
  // Index order visits records in key order, which is rarely their physical order.
  if (!open_ || !PhysicalOrder() || physical_ == 0) return 1;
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
  if (!open_) return false;
  try {
    return table_->LockSemaphore(semaphore);
  } catch (...) {
    return false;
  }
}

bool TDataCursor::UnlockSemaphore(int32_t semaphore) {
  if (!open_) return false;
  try {
    return table_->UnlockSemaphore(semaphore);
  } catch (...) {
    return false;
  }
}

uint64_t TDataCursor::TableSize() const { return open_ ? table_->TableSize() : 0; }

// --- fields --------------------------------------------------------------------------------------

bool TDataCursor::GetField(int field_number, const uint8_t* record, uint8_t* value) const {
  RequireOpen();
  const TFieldDescriptor* field = table_->DataFile().FieldDescriptor(field_number);
  if (!field) Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(field_number));
  return varsek::GetField(record, *field, value);
}

void TDataCursor::PutField(int field_number, uint8_t* record, const uint8_t* value,
                           size_t length) const {
  RequireOpen();
  const TFieldDescriptor* field = table_->DataFile().FieldDescriptor(field_number);
  if (!field) Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(field_number));
  varsek::PutField(record, *field, value, length, locale_);
}

}  // namespace varsek
