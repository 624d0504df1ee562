#include "engine/cursor/record_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/database_rights.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/database_error.h"
#include "engine/util/date_time_text.h"
#include "engine/util/debug_assert.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// The index name a key violation reports.
std::string_view ViolatedIndexName(const TKeyLayout& layout) {
  return layout.IndexName().empty() ? std::string_view("Primary")
                                    : std::string_view(layout.IndexName());
}

bool SameHash(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a + record_image::kRecordHash, b + record_image::kRecordHash,
                     std::tuple_size_v<Md5Digest>) == 0;
}

// A body of the writer run as a cursor operation.
template <class Body>
class TBodyOf final : public TOperationBody {
 public:
  explicit TBodyOf(Body& body) : body_(body) {}
  void operator()() override { body_(); }

 private:
  Body& body_;
};

// The 9 bytes of a BLOB field (null byte and reference) from one image into another.
void CopyBlobField(uint8_t* target, const uint8_t* source, const TFieldDescriptor& field) {
  std::memcpy(target + field.FieldOffset, source + field.FieldOffset, 1 + blob_reference::kSize);
}

}  // namespace

TRecordWriter::TRecordWriter(TWriteSite& site, TDataDirectory& directory)
    : site_(site), directory_(directory) {}

TRecordWriter::~TRecordWriter() = default;

void TRecordWriter::Open(TDataTable& table) {
  table_ = &table;
  record_size_ = table.RecordSize();
  for (auto* buffer : {&pre_edit_, &work_, &stored_}) buffer->assign(record_size_, 0);
}

void TRecordWriter::Close() noexcept {
  blob_posts_.clear();
  try {
    CancelEditLock();
  } catch (...) {
    // The cursor closes whatever happens; a record lock that could not be released stays
    // with the table and goes when the table closes.
  }
  text_indexer_.reset();
  table_ = nullptr;
  record_size_ = 0;
  for (auto* buffer : {&pre_edit_, &work_, &stored_}) buffer->clear();
}

void TRecordWriter::ForgetTableState() { text_indexer_.reset(); }

template <class Body>
void TRecordWriter::Run(Body&& body) {
  TBodyOf<std::remove_reference_t<Body>> operation(body);
  site_.RunOperation(operation);
}

template <class Body>
void TRecordWriter::RunModification(TErrorEventKind kind, uint8_t* record, Body&& body) {
  for (;;) {
    try {
      body();
      return;
    } catch (const EDatabaseError&) {
      if (triggers_off_) throw;
      const TErrorAction action = directory_.Engine().FireErrorEvent(
          kind, directory_.Session(), site_.Cursor(), directory_, record, std::current_exception());
      if (action == TErrorAction::daAbort) return;
      if (action != TErrorAction::daRetry) throw;
    }
  }
}

void TRecordWriter::FireTrigger(int kind, const uint8_t* old_record, uint8_t* new_record,
                                uint32_t number) {
  if (triggers_off_) return;
  directory_.Engine().FireTrigger(TTriggerKind(kind), directory_.Session(), old_record, new_record,
                                  number, site_.Cursor(), directory_);
}

void TRecordWriter::WriteLockForModification() {
  if (table_->WriteLockTable()) site_.Refresh();
}

TRecord* TRecordWriter::PinRecord(uint32_t number) {
  TDataFile& file = table_->DataFile();
  if (number == 0 || number > file.UnitCount()) site_.Raise(VARSEK_KEYORRECDELETED);
  TRecord* record = nullptr;
  // Under the write lock nobody else can change the table: a "changed" answer means the caches
  // were emptied, and the operation starts again from a fresh state.
  if (!file.GetRecord(&site_.Cursor(), number, TReadDirection::None, false, record))
    throw TOperationRestart{};
  return record;
}

TTextIndexer* TRecordWriter::TextIndexer() {
  TIndexFile& file = table_->IndexFile();
  if (!file.IndexUsable(kTextIndexSlot) || file.Descriptor(kTextIndexSlot).IndexFieldCount == 0)
    return nullptr;
  if (!text_indexer_)
    text_indexer_ = std::make_unique<TTextIndexer>(table_->Engine(), file, &site_.Cursor());
  return text_indexer_.get();
}

void TRecordWriter::IndexText(const uint8_t* old_image, const uint8_t* new_image, uint32_t number) {
  TTextIndexer* indexer = TextIndexer();
  if (!indexer) return;
  const TIndexDescriptor& text = table_->IndexFile().Descriptor(kTextIndexSlot);
  const TDataFile& file = table_->DataFile();
  for (int i = 0; i < text.IndexFieldCount; ++i) {
    const TFieldDescriptor* field = file.FieldDescriptor(text.IndexFields[size_t(i)]);
    if (!field) continue;
    const bool memo = IsMemo(field->FieldType, field->FieldSubType);
    if (!memo && field->FieldType != kTypeString) continue;
    // A memo's words come from its contents: the value being posted, or the chain the record
    // holds. A modify that leaves a memo alone leaves its words alone.
    if (memo && old_image && new_image) {
      const TBlobPost* post = PostOf(*field);
      if (!post || !post->Write) continue;
    }
    auto text_of = [&](const uint8_t* image, bool posted, std::vector<uint8_t>& scratch) {
      return memo ? MemoText(*field, image, posted, scratch) : GetString(image, *field);
    };
    const int16_t field_number = field->FieldNumber;
    if (!old_image) {
      indexer->InsertWords(field_number, text_of(new_image, true, new_text_), RecordIDOf(new_image),
                           number);
    } else if (!new_image) {
      indexer->DeleteWords(field_number, text_of(old_image, false, old_text_),
                           RecordIDOf(old_image), number);
    } else {
      indexer->UpdateWords(field_number, text_of(old_image, false, old_text_),
                           RecordIDOf(old_image), text_of(new_image, true, new_text_),
                           RecordIDOf(new_image), number);
    }
  }
  old_text_.clear();
  new_text_.clear();
}

void TRecordWriter::ApplyAutoInc(uint8_t* image) {
  TDataFile& file = table_->DataFile();
  int32_t last = file.LastAutoInc();
  for (const TFieldDescriptor& field : file.Fields()) {
    if (field.FieldType != kTypeInteger || field.FieldSubType != kSubtypeAutoInc) continue;
    if (FieldValue(image, field).Present) continue;
    last = NextCounterValue(last);
    PutInt(image, field, last);
  }
}

namespace {

int Sign(double a, double b) { return (a > b) - (a < b); }

// The field's value against a limit text parsed by the field's type: -1, 0 or 1; nullopt when
// the text does not parse or the type has no order.
std::optional<int> CompareWithLimit(const uint8_t* image, const TFieldDescriptor& field,
                                    std::string_view limit, const platform::Locale* locale) {
  double date_time = 0;
  switch (field.FieldType) {
    case kTypeString: {
      if (field.FieldSubType == kSubtypeWideChar) return std::nullopt;
      std::string_view value = GetString(image, field);
      if (value.empty()) value = std::string_view("", 0);  // never a null pointer to compare
      if (locale) return std::clamp(locale->Compare(value, limit, false), -1, 1);
      const int r = value.compare(limit);
      return (r > 0) - (r < 0);
    }
    case kTypeBoolean: {
      // True ranks below False.
      bool wanted = false;
      if (!TextToBoolean(limit, wanted)) return std::nullopt;
      const int value_rank = GetInt(image, field) != 0 ? 0 : 1;
      const int limit_rank = wanted ? 0 : 1;
      return (value_rank > limit_rank) - (value_rank < limit_rank);
    }
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt: {
      int64_t wanted = 0;
      if (!TextToInteger(limit, INT64_MIN, INT64_MAX, wanted)) return std::nullopt;
      const int64_t value = GetInt(image, field);
      return (value > wanted) - (value < wanted);
    }
    case kTypeFloat: {
      double wanted = 0;
      if (!TextToFloat(limit, wanted)) return std::nullopt;
      return Sign(GetDouble(image, field), wanted);
    }
    case kTypeBcd: {
      int64_t wanted = 0;
      if (!TextToCurrency(limit, wanted)) return std::nullopt;
      const int64_t value = BcdToCurrency(FieldValue(image, field).Data);
      return (value > wanted) - (value < wanted);
    }
    case kTypeDate:
      if (!TextToDate(limit, date_time)) return std::nullopt;
      return Sign(double(GetInt(image, field)), double(DateTimeToDateValue(date_time)));
    case kTypeTime:
      if (!TextToTime(limit, date_time)) return std::nullopt;
      return Sign(double(GetInt(image, field)), double(DateTimeToTimeValue(date_time)));
    case kTypeTimestamp:
      if (!TextToTimestamp(limit, date_time)) return std::nullopt;
      return Sign(GetDouble(image, field), DateTimeToTimestampValue(date_time));
    default:
      return std::nullopt;
  }
}

}  // namespace

void TRecordWriter::CheckConstraints(const uint8_t* image) const {
  const platform::Locale* locale = site_.Locale();
  for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
    if (field.IsSystemField() || field.Computed) continue;
    const bool present = FieldValue(image, field).Present;
    if (field.Required && !present) site_.Raise(VARSEK_REQDERR, {}, field.FieldName);
    // A NULL String is an empty one; other NULL values are not compared.
    if (!present && field.FieldType != kTypeString) continue;
    if (!field.MinValue.empty()) {
      const std::optional<int> order = CompareWithLimit(image, field, field.MinValue, locale);
      if (order && *order < 0) site_.Raise(VARSEK_MINVALERR, {}, field.FieldName);
    }
    if (!field.MaxValue.empty()) {
      const std::optional<int> order = CompareWithLimit(image, field, field.MaxValue, locale);
      if (order && *order > 0) site_.Raise(VARSEK_MAXVALERR, {}, field.FieldName);
    }
  }
}

void TRecordWriter::CheckUniqueKey(int slot, const uint8_t* image) {
  TIndexTree tree(table_->IndexFile(), uint8_t(slot), &site_.Cursor());
  const TKeyLayout& layout = tree.Layout();
  if (!layout.Unique()) return;
  std::array<uint8_t, kMaxKeyLength> key;
  layout.BuildKey(image, key.data());
  uint32_t found = 0;
  const TTreeStep step = tree.FindKey(key.data(), layout.KeyLength(), found);
  if (step == TTreeStep::Changed) throw TOperationRestart{};
  if (step == TTreeStep::Ok) site_.Raise(VARSEK_KEYVIOL, ViolatedIndexName(layout));
}

void TRecordWriter::FlushPosted(bool wrote_blobs) {
  // New chains reach the disk before the record that names them; a table whose writes go
  // through its journal writes them all at once, all or nothing.
  if (wrote_blobs && !table_->InTransaction() && !table_->WritesThroughJournal()) {
    TBlobFile& blobs = table_->BlobFile();
    if (blobs.FlushDirty(false) && table_->ForceBufferFlush) blobs.FlushFile();
  }
  // Inside a transaction nothing is written, but the data header's counter still moves: a
  // rollback reads the old counter back, and every cursor of the table sees the change.
  table_->FlushChanges(false, table_->InTransaction());
}

// The locks one modification takes; whatever is still held when it ends (by an error) is given
// back, and changes already made to the caches are dropped by re-reading the table.
class TModificationScope {
 public:
  explicit TModificationScope(TDataTable& table) : table_(table) {}
  ~TModificationScope() {
    try {
      if (writing_ && table_.InTransaction()) table_.MarkTransactionDamaged();
      if (writing_ && !table_.InTransaction()) table_.DiscardBuffers(false, true);
    } catch (...) {
      // A destructor, run while the modification's error is on its way: every step is tried.
    }
    try {
      if (record_ != 0) table_.UnlockRecord(record_);
    } catch (...) {
      // A destructor: the table's locks are still given back below.
    }
    try {
      if (write_locked_) table_.WriteUnlockTable();
    } catch (...) {
      // A destructor must not throw.
    }
  }
  void WriteLocked() { write_locked_ = true; }
  void RecordLocked(uint32_t number) { record_ = number; }
  // The caches are being changed: an error from here on leaves them inconsistent. Every
  // append, modification and deletion changes them only under the table's write region.
  void BeginWriting() {
    VARSEK_ASSERT(write_locked_ && table_.HoldsWriteAccess());
    writing_ = true;
  }
  // Written and flushed.
  void Written() { writing_ = false; }
  void UnlockRecord() {
    const uint32_t number = record_;
    record_ = 0;
    if (number != 0) table_.UnlockRecord(number);
  }
  void WriteUnlock() {
    write_locked_ = false;
    table_.WriteUnlockTable();
  }

 private:
  TDataTable& table_;
  bool write_locked_ = false;
  bool writing_ = false;
  uint32_t record_ = 0;
};

void TRecordWriter::AppendOnce(uint8_t* buffer, bool position_on_new,
                               const TAppendOptions& options) {
  std::memset(pre_edit_.data(), 0, record_size_);
  FireTrigger(int(TTriggerKind::BeforeInsert), pre_edit_.data(), buffer, 0);
  uint32_t number = 0;
  Run([&] {
    TModificationScope scope(*table_);
    WriteLockForModification();
    scope.WriteLocked();
    const bool bounds_current = site_.BoundsCurrent();
    TDataFile& file = table_->DataFile();
    TIndexFile& index_file = table_->IndexFile();

    // Everything that can fail is checked before the table is touched.
    uint8_t* work = work_.data();
    std::memcpy(work, buffer, record_size_);
    SetRecordStatus(work, kRecordActive);
    if (!options.KeepLink) SetRecordLink(work, 0);
    if (!options.KeepAutoInc) ApplyAutoInc(work);
    CheckConstraints(work);
    if (!options.KeepRecordID) SetRecordID(work, NextCounterValue(file.LastRecordID()));
    if (options.ComputeHash) SetRecordHash(work, file.ComputeRecordHash(work));
    const int last_slot = index_file.SecondaryIndexCount();
    if (!options.SkipKeyCheck)
      for (int slot = 0; slot <= last_slot; ++slot) CheckUniqueKey(slot, work);
    PrepareBlobPosting(buffer, work, nullptr, 0);

    // The chains first, then the slot and its lock: the free chain's head or a new record at
    // the end.
    scope.BeginWriting();
    const bool wrote_blobs = WriteBlobChains(work);
    TRecord* record = nullptr;
    if (!file.AllocateRecord(number, record)) throw TOperationRestart{};
    try {
      table_->LockRecord(number);
      scope.RecordLocked(number);
      if (!options.KeepLink) SetRecordLink(work, int32_t(number));
      std::memcpy(record->Data(), work, record_size_);
      record->Dirty = true;
    } catch (...) {
      file.ReleaseBuffer(record);
      throw;
    }
    file.ReleaseBuffer(record);
    file.IncRecordCount();
    for (const TFieldDescriptor& field : file.Fields()) {
      if (field.FieldType != kTypeInteger || field.FieldSubType != kSubtypeAutoInc) continue;
      if (!FieldValue(work, field).Present) continue;
      const int32_t value = int32_t(GetInt(work, field));
      if (value > file.LastAutoInc()) file.SetLastAutoInc(value);
    }
    if (RecordIDOf(work) == NextCounterValue(file.LastRecordID()))
      file.NextRecordID();
    else if (RecordIDOf(work) > file.LastRecordID())
      file.SetLastRecordID(RecordIDOf(work));  // a kept RecordID: later ones follow it

    std::array<uint8_t, kMaxKeyLength> key;
    const uint8_t own_index = site_.IndexNumber();
    TInsertedKey own;  // where the new key went in the cursor's index
    for (int slot = 0; slot <= last_slot; ++slot) {
      TIndexTree tree(index_file, uint8_t(slot), &site_.Cursor());
      tree.Layout().BuildKey(work, key.data());
      const TInsertedKey inserted = tree.InsertKey(key.data(), number);
      if (slot == own_index) own = inserted;
    }
    IndexText(nullptr, work, number);

    if (options.DeferFlush && table_->Exclusive() && table_->InMemory())
      table_->MarkChanged(true, true, wrote_blobs);
    else
      FlushPosted(wrote_blobs);
    scope.Written();
    SetRecordLink(buffer, int32_t(number));
    site_.AfterInsert(number, work, own, bounds_current, position_on_new, options.Unpositioned);
    scope.UnlockRecord();
    scope.WriteUnlock();
  });
  FinishBlobPosting(buffer, work_.data());
  FireTrigger(int(TTriggerKind::AfterInsert), pre_edit_.data(), work_.data(), number);
}

void TRecordWriter::AppendRecord(uint8_t* buffer, bool position_on_new,
                                 const TAppendOptions& options) {
  site_.RequireWriteAccess(kRightInsert, false);
  site_.PostponeRefresh(options.Unpositioned && !position_on_new);
  try {
    RunModification(TErrorEventKind::Insert, buffer,
                    [&] { AppendOnce(buffer, position_on_new, options); });
  } catch (...) {
    site_.PostponeRefresh(false);
    throw;
  }
  site_.PostponeRefresh(false);
}

bool TRecordWriter::AppendsInBulk() {
  if (!table_ || !table_->Exclusive() || !table_->InMemory() || table_->BlobFieldCount() > 0 ||
      TextIndexer() || site_.FilterActive())
    return false;
  // Nothing outside the cursor may see the records one by one: no trigger or error hook, no
  // AutoInc numbering.
  const TDataEngine& engine = directory_.Engine();
  if (!triggers_off_ && (engine.OnTrigger || engine.OnErrorEvent)) return false;
  for (const TFieldDescriptor& field : table_->DataFile().Fields())
    if (field.FieldType == kTypeInteger && field.FieldSubType == kSubtypeAutoInc) return false;
  TIndexFile& index_file = table_->IndexFile();
  for (int slot = 0; slot <= index_file.SecondaryIndexCount(); ++slot)
    if (!TIndexTree(index_file, uint8_t(slot), &site_.Cursor()).Empty()) return false;
  return true;
}

bool TRecordWriter::AppendInBulk(const uint8_t* rows, size_t count) {
  if (!AppendsInBulk()) return false;
  site_.RequireWriteAccess(kRightInsert, false);
  TIndexFile& index_file = table_->IndexFile();
  const int last_slot = index_file.SecondaryIndexCount();
  std::vector<std::vector<uint8_t>> keys(size_t(last_slot) + 1);
  std::vector<uint32_t> numbers;
  Run([&] {
    TModificationScope scope(*table_);
    WriteLockForModification();
    scope.WriteLocked();
    TDataFile& file = table_->DataFile();
    uint8_t* work = work_.data();
    for (std::vector<uint8_t>& slot_keys : keys) slot_keys.clear();
    numbers.clear();
    numbers.reserve(count);
    scope.BeginWriting();
    // No other table object reads an exclusive in-memory table: its records need no lock and
    // no record hash, and the keys go in once all records are written.
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(work, rows + i * record_size_, record_size_);
      SetRecordStatus(work, kRecordActive);
      CheckConstraints(work);
      SetRecordID(work, NextCounterValue(file.LastRecordID()));
      uint32_t number = 0;
      TRecord* record = nullptr;
      if (!file.AllocateRecord(number, record)) throw TOperationRestart{};
      SetRecordLink(work, int32_t(number));
      std::memcpy(record->Data(), work, record_size_);
      record->Dirty = true;
      file.ReleaseBuffer(record);
      file.IncRecordCount();
      file.NextRecordID();
      numbers.push_back(number);
      for (int slot = 0; slot <= last_slot; ++slot) {
        const TKeyLayout& layout = index_file.KeyLayout(slot);
        std::vector<uint8_t>& slot_keys = keys[size_t(slot)];
        slot_keys.resize(slot_keys.size() + layout.KeyLength());
        layout.BuildKey(work, slot_keys.data() + slot_keys.size() - layout.KeyLength());
      }
    }
    for (int slot = 0; slot <= last_slot; ++slot) {
      TIndexTree tree(index_file, uint8_t(slot), &site_.Cursor());
      const size_t length = tree.Layout().KeyLength();
      const uint8_t* slot_keys = keys[size_t(slot)].data();
      bool ascending = true;
      for (size_t i = 1; i < count && ascending; ++i)
        ascending = tree.CompareWholeKeys(slot_keys + (i - 1) * length, slot_keys + i * length) < 0;
      if (ascending) {
        tree.LoadAscending(slot_keys, numbers.data(), count);
        continue;
      }
      for (size_t i = 0; i < count; ++i) {
        uint32_t found = 0;
        if (tree.Layout().Unique() &&
            tree.FindKey(slot_keys + i * length, length, found) == TTreeStep::Ok)
          site_.Raise(VARSEK_KEYVIOL, ViolatedIndexName(tree.Layout()));
        tree.InsertKey(slot_keys + i * length, numbers[i]);
      }
    }
    FlushPosted(false);
    scope.Written();
    site_.AfterBulkInsert();
    scope.WriteUnlock();
  });
  return true;
}

bool TRecordWriter::OptimisticEdits() const {
  return directory_.Session().LockProtocol() == TLockProtocol::lpOptimistic;
}

uint16_t TRecordWriter::BeginEdit(uint8_t* buffer) {
  site_.RequireWriteAccess(kRightsThatWrite, true);
  uint16_t status = 0;
  Run([&] {
    const uint32_t number = site_.PhysicalRecordNumber();
    if (number == 0) {
      status = site_.HandOutCurrent(buffer);
      return;
    }
    // The image the caller read: its hash names the version the edit starts from.
    std::memcpy(pre_edit_.data(), buffer ? buffer : site_.CurrentRecord(), record_size_);
    auto stored_unchanged = [&] {
      TRecord* record = PinRecord(number);
      const bool same = !record->Deleted() && SameHash(record->Data(), pre_edit_.data());
      table_->DataFile().ReleaseBuffer(record);
      return same;
    };
    if (OptimisticEdits()) {
      if (!stored_unchanged()) site_.Raise(VARSEK_KEYORRECDELETED);
    } else if (edit_lock_ != number) {
      if (edit_lock_ != 0) CancelEditLock();
      const bool reloaded = table_->LockRecord(number);
      edit_lock_ = number;
      try {
        if (reloaded) site_.Refresh();
        if (!site_.Exclusive() && !stored_unchanged()) site_.Raise(VARSEK_KEYORRECDELETED);
      } catch (...) {
        CancelEditLock();
        throw;
      }
    }
    std::memcpy(pre_edit_.data(), site_.CurrentRecord(), record_size_);
    status = site_.HandOutCurrent(buffer);
  });
  return status;
}

void TRecordWriter::CancelEditLock() {
  const uint32_t number = edit_lock_;
  edit_lock_ = 0;
  if (number != 0 && table_) table_->UnlockRecord(number);
}

uint32_t TRecordWriter::EditedRecordNumber(const uint8_t* image) const {
  const int32_t link = RecordLinkOf(image);
  if (RecordStatusOf(image) == kRecordActive && link > 0) return uint32_t(link);
  const uint32_t current = site_.PhysicalRecordNumber();
  if (current == 0) site_.Raise(VARSEK_NOCURRREC);
  return current;
}

void TRecordWriter::ModifyOnce(uint8_t* buffer, bool release_lock, bool skip_key_check) {
  FireTrigger(int(TTriggerKind::BeforeUpdate), pre_edit_.data(), buffer,
              site_.PhysicalRecordNumber());
  // The edit began with the pre-edit image; without an edit the caller's image names the record
  // and the version it was read in.
  const bool editing = RecordLinkOf(pre_edit_.data()) > 0;
  if (!editing) std::memcpy(pre_edit_.data(), buffer, record_size_);
  const uint32_t number = EditedRecordNumber(pre_edit_.data());
  Run([&] {
    TModificationScope scope(*table_);
    WriteLockForModification();
    scope.WriteLocked();
    const bool bounds_current = site_.BoundsCurrent();
    TDataFile& file = table_->DataFile();
    TIndexFile& index_file = table_->IndexFile();

    uint8_t* stored = stored_.data();
    TRecord* record = PinRecord(number);
    std::memcpy(stored, record->Data(), record_size_);
    file.ReleaseBuffer(record);
    if (RecordStatusOf(stored) != kRecordActive) site_.Raise(VARSEK_KEYORRECDELETED);
    // Without our own edit lock the record is checked against the version the edit started
    // from and locked for the time of the write.
    if (edit_lock_ != number) {
      if (!site_.Exclusive() && !SameHash(stored, pre_edit_.data()))
        site_.Raise(VARSEK_KEYORRECDELETED);
      table_->LockRecord(number);
      scope.RecordLocked(number);
    }

    uint8_t* work = work_.data();
    std::memcpy(work, buffer, record_size_);
    SetRecordStatus(work, kRecordActive);
    SetRecordLink(work, int32_t(number));
    CheckConstraints(work);
    SetRecordID(work, RecordIDOf(stored));
    SetRecordHash(work, file.ComputeRecordHash(work));

    const int last_slot = index_file.SecondaryIndexCount();
    std::array<bool, kIndexSlotCount> changed{};
    std::array<uint8_t, kMaxKeyLength> old_key, new_key;
    for (int slot = 0; slot <= last_slot; ++slot) {
      const TKeyLayout& layout = index_file.KeyLayout(slot);
      layout.BuildKey(stored, old_key.data());
      layout.BuildKey(work, new_key.data());
      changed[size_t(slot)] = std::memcmp(old_key.data(), new_key.data(), layout.KeyLength()) != 0;
      if (!changed[size_t(slot)] || skip_key_check || !layout.Unique()) continue;
      TIndexTree tree(index_file, uint8_t(slot), &site_.Cursor());
      uint32_t found = 0;
      const TTreeStep step = tree.FindKey(new_key.data(), layout.KeyLength(), found);
      if (step == TTreeStep::Changed) throw TOperationRestart{};
      if (step == TTreeStep::Ok && found != number)
        site_.Raise(VARSEK_KEYVIOL, ViolatedIndexName(layout));
    }
    PrepareBlobPosting(buffer, work, stored, number);

    scope.BeginWriting();
    const bool wrote_blobs = WriteBlobChains(work);
    record = PinRecord(number);
    std::memcpy(record->Data(), work, record_size_);
    record->Dirty = true;
    file.ReleaseBuffer(record);
    for (int slot = 0; slot <= last_slot; ++slot) {
      if (!changed[size_t(slot)]) continue;
      TIndexTree tree(index_file, uint8_t(slot), &site_.Cursor());
      tree.Layout().BuildKey(stored, old_key.data());
      tree.Layout().BuildKey(work, new_key.data());
      tree.ReplaceKey(old_key.data(), new_key.data(), number);
    }
    IndexText(stored, work, number);
    // Inside a transaction nothing reaches the disk before the commit, which writes it all; a
    // table that writes through its journal writes the whole post at once as well.
    const bool at_once = table_->InTransaction() || table_->WritesThroughJournal();
    if (wrote_blobs && at_once) ReleaseReplacedChains();
    FlushPosted(wrote_blobs);
    scope.Written();
    if (wrote_blobs && !at_once) {
      // The record names its new chains on disk: now the old ones may go.
      scope.BeginWriting();
      ReleaseReplacedChains();
      table_->FlushChanges();
      scope.Written();
    }

    if (release_lock && edit_lock_ == number) CancelEditLock();
    site_.AfterModify(number, stored, work, bounds_current,
                      std::span<const bool>(changed.data(), size_t(last_slot) + 1));
    std::memset(stored, 0, record_size_);
    scope.UnlockRecord();
    scope.WriteUnlock();
  });
  FinishBlobPosting(buffer, work_.data());
  FireTrigger(int(TTriggerKind::AfterUpdate), pre_edit_.data(), work_.data(), number);
  site_.FreeOldContentBlobs();
  std::memset(pre_edit_.data(), 0, record_size_);
}

void TRecordWriter::ModifyRecord(uint8_t* buffer, bool release_lock, bool skip_key_check) {
  site_.RequireWriteAccess(kRightUpdate, false);
  RunModification(TErrorEventKind::Update, buffer,
                  [&] { ModifyOnce(buffer, release_lock, skip_key_check); });
}

void TRecordWriter::ReleaseBlobChains(uint8_t* image) {
  if (table_->BlobFieldCount() == 0 || !table_->BlobFileOpen()) return;
  TDataFile& file = table_->DataFile();
  for (const TFieldDescriptor& field : file.Fields()) {
    if (!field.IsBlob()) continue;
    const TBlobRef ref = BlobRefOf(image, field);
    if (ref.FirstBlock == 0) continue;
    const int32_t stamp = file.NextBlobStamp();
    ReleaseChain(ref, stamp);
    PutBlobRef(image, field, TBlobRef{0, stamp});
  }
}

void TRecordWriter::DeleteOnce(const uint8_t* buffer) {
  std::memcpy(pre_edit_.data(), site_.CurrentRecord(), record_size_);
  std::memcpy(work_.data(), site_.CurrentRecord(), record_size_);
  const uint32_t number = EditedRecordNumber(buffer);
  FireTrigger(int(TTriggerKind::BeforeDelete), pre_edit_.data(), work_.data(), number);
  Run([&] {
    TModificationScope scope(*table_);
    WriteLockForModification();
    scope.WriteLocked();
    const bool bounds_current = site_.BoundsCurrent();
    TDataFile& file = table_->DataFile();
    TIndexFile& index_file = table_->IndexFile();

    uint8_t* stored = stored_.data();
    TRecord* record = PinRecord(number);
    std::memcpy(stored, record->Data(), record_size_);
    file.ReleaseBuffer(record);
    // A deleted record is refused even on an exclusive cursor: freeing it twice would loop the
    // free chain.
    if (RecordStatusOf(stored) != kRecordActive) site_.Raise(VARSEK_KEYORRECDELETED);
    if (!site_.Exclusive() && !SameHash(stored, buffer)) site_.Raise(VARSEK_KEYORRECDELETED);
    if (edit_lock_ != number) {
      table_->LockRecord(number);
      scope.RecordLocked(number);
    }

    scope.BeginWriting();
    std::array<uint8_t, kMaxKeyLength> key;
    for (int slot = 0; slot <= index_file.SecondaryIndexCount(); ++slot) {
      TIndexTree tree(index_file, uint8_t(slot), &site_.Cursor());
      tree.Layout().BuildKey(stored, key.data());
      tree.DeleteKey(key.data(), number);
    }
    IndexText(stored, nullptr, number);
    file.DecRecordCount();
    record = PinRecord(number);
    try {
      // The deleted record keeps no references: its chains are free blocks now.
      ReleaseBlobChains(record->Data());
      record->Dirty = true;
      file.FreeRecord(*record);
    } catch (...) {
      file.ReleaseBuffer(record);
      throw;
    }
    // The slot as freed: the cursor's current record when it stood on it.
    uint8_t* freed = work_.data();
    std::memcpy(freed, record->Data(), record_size_);
    file.ReleaseBuffer(record);
    FlushPosted(false);
    scope.Written();

    if (edit_lock_ == number) CancelEditLock();
    site_.AfterDelete(number, stored, freed, bounds_current);
    std::memset(stored, 0, record_size_);
    scope.UnlockRecord();
    scope.WriteUnlock();
  });
  // The buffers of the deleted record's image have nothing left to post.
  site_.FreeRecordBlobs(buffer);
  site_.FreeAllBlobs(false);
  std::memset(work_.data(), 0, record_size_);
  SetRecordLink(work_.data(), int32_t(number));
  FireTrigger(int(TTriggerKind::AfterDelete), pre_edit_.data(), work_.data(), number);
  site_.FreeOldContentBlobs();
  std::memset(pre_edit_.data(), 0, record_size_);
}

void TRecordWriter::DeleteRecord(const uint8_t* buffer) {
  site_.RequireWriteAccess(kRightDelete, false);
  // The error event may correct the caller's image: it gets a copy of its own.
  std::vector<uint8_t> image(buffer, buffer + record_size_);
  RunModification(TErrorEventKind::Delete, image.data(), [&] { DeleteOnce(image.data()); });
}

void TRecordWriter::CancelRecord() {
  site_.RequireWriteAccess(0, false);
  site_.FreeAllBlobs(true);
  if (!OptimisticEdits()) CancelEditLock();
  std::memset(pre_edit_.data(), 0, record_size_);
}

void TRecordWriter::UnlockRecord(uint32_t record_number) {
  if (record_number == edit_lock_) edit_lock_ = 0;
  table_->UnlockRecord(record_number);
}

// --- posting -------------------------------------------------------------------------------------

void TRecordWriter::PrepareBlobPosting(const uint8_t* caller, uint8_t* work, const uint8_t* stored,
                                       uint32_t number) {
  blob_posts_.clear();
  if (table_->BlobFieldCount() == 0) return;
  uint64_t blocks = 0;
  for (const TFieldDescriptor& field : table_->DataFile().Fields()) {
    if (!field.IsBlob()) continue;
    TBlobPost post;
    post.Field = &field;
    if (BlobRefOf(caller, field).FirstBlock < 0) {
      post.Buffer = site_.BlobBufferOf(field, caller);
      if (!post.Buffer) site_.Raise(VARSEK_INVALIDBLOBHANDLE, {}, field.FieldName);
    }
    if (stored) {
      // A modify keeps what the record holds now for every value it does not write: the
      // caller's image may be older than another cursor's rewrite of the value.
      post.Old = BlobRefOf(stored, field);
      post.Write = post.Buffer && post.Buffer->OpenMode() != TBlobOpenMode::OldContents &&
                   (post.Buffer->Modified() || post.Buffer->RecordNumber() != number);
      if (!post.Write) CopyBlobField(work, stored, field);
    } else {
      // A new record gets chains of its own for every open value, modified or not: it must
      // never share the chain of the record the value was read from.
      post.Write = post.Buffer != nullptr;
    }
    if (post.Write) blocks += post.Buffer->StageForPosting();
    blob_posts_.push_back(post);
  }
  if (blocks > 0) {
    if (blocks > UINT32_MAX) site_.Raise(VARSEK_TABLEFULL);
    table_->BlobFile().CheckCanAllocate(uint32_t(blocks));
  }
}

bool TRecordWriter::WriteBlobChains(uint8_t* work) {
  bool wrote = false;
  for (TBlobPost& post : blob_posts_) {
    if (!post.Write) continue;
    const TBlobReference written = post.Buffer->WriteNewChain(table_->DataFile().NextBlobStamp());
    post.New = {written.FirstBlock, written.Stamp};
    PutBlobRef(work, *post.Field, post.New);
    wrote = true;
  }
  return wrote;
}

void TRecordWriter::ReleaseChain(TBlobRef ref, int32_t new_stamp) {
  if (ref.FirstBlock <= 0) return;
  try {
    // A chain that does not carry the record's stamp is not the record's to release.
    table_->BlobFile().FreeChain(ref.FirstBlock, ref.Stamp, new_stamp);
  } catch (const EVARSEKEngineError& error) {
    // A damaged chain is checked whole before anything changes: it stays as it is, unused,
    // for a repair to gather, and the record operation goes on.
    if (error.ErrorCode() != VARSEK_MEMOCORRUPT && error.ErrorCode() != VARSEK_ENDOFBLOB) throw;
  }
}

void TRecordWriter::ReleaseReplacedChains() {
  for (const TBlobPost& post : blob_posts_)
    if (post.Write) ReleaseChain(post.Old, post.New.Stamp);
}

void TRecordWriter::FinishBlobPosting(uint8_t* caller, const uint8_t* written) {
  if (!blob_posts_.empty()) {
    site_.FreeRecordBlobs(caller);
    for (const TBlobPost& post : blob_posts_) CopyBlobField(caller, written, *post.Field);
    blob_posts_.clear();
  }
  site_.FreeAllBlobs(false);
}

const TRecordWriter::TBlobPost* TRecordWriter::PostOf(const TFieldDescriptor& field) const {
  for (const TBlobPost& post : blob_posts_)
    if (post.Field == &field) return &post;
  return nullptr;
}

std::string_view TRecordWriter::MemoText(const TFieldDescriptor& field, const uint8_t* image,
                                         bool posted, std::vector<uint8_t>& scratch) {
  const TBlobPost* post = posted ? PostOf(field) : nullptr;
  if (post && post->Write) {
    const std::vector<uint8_t>& data = post->Buffer->Data();
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
  const TBlobRef ref = BlobRefOf(image, field);
  scratch.clear();
  if (ref.FirstBlock <= 0 ||
      !table_->BlobFile().ReadValue(field, ref.FirstBlock, ref.Stamp, scratch))
    scratch.clear();
  return {reinterpret_cast<const char*>(scratch.data()), scratch.size()};
}

}  // namespace varsek
