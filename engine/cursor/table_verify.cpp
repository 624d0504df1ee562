// Verification and repair of a table: one pass over the records checks record IDs, record
// hashes, index keys, BLOB chains and the full-text words of String and memo fields; then the
// index key counts, the free record chain and the header counters. Repair fixes what it
// reports and rebuilds the indexes from the records when they cannot be trusted.
#include "engine/cursor/table_verify.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/maintenance_support.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_operations.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/database_error.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"
#include "platform/date_time.h"

namespace varsek {

// --- shared maintenance pieces -------------------------------------------------------------------

TMaintenanceProgress::TMaintenanceProgress(TDataCursor& cursor) : cursor_(cursor) {
  step_ = std::max<int>(1, cursor.Directory().Session().ProgressStep());
}

void TMaintenanceProgress::Begin(std::string_view caption) {
  caption_ = caption;
  last_ = 0;
  if (cursor_.OnProgress) cursor_.OnProgress(caption_, 0);
}

void TMaintenanceProgress::Report(uint64_t done, uint64_t total) {
  if (!cursor_.OnProgress || total == 0) return;
  const int percent = int(std::min<uint64_t>(100, done * 100 / total));
  if (percent - last_ < step_) return;
  last_ = percent;
  cursor_.OnProgress(caption_, percent);
}

void TMaintenanceProgress::End() {
  if (last_ == 100) return;
  last_ = 100;
  if (cursor_.OnProgress) cursor_.OnProgress(caption_, 100);
}

std::string LogTimestamp() { return TimestampToText(platform::NowLocal(), false); }

bool IndexedText(const TFieldDescriptor& field, const uint8_t* image, TBlobFile* blobs,
                 std::vector<uint8_t>& scratch, std::string_view& text) {
  if (field.FieldType == kTypeString) {
    text = GetString(image, field);
    return true;
  }
  if (!IsMemo(field.FieldType, field.FieldSubType)) return false;
  scratch.clear();
  const TBlobRef ref = BlobRefOf(image, field);
  if (ref.FirstBlock > 0 && blobs) {
    try {
      if (!blobs->ReadValue(field, ref.FirstBlock, ref.Stamp, scratch)) scratch.clear();
    } catch (const EDatabaseError&) {
      ClearPendingErrors();
      return false;
    }
  }
  text = {reinterpret_cast<const char*>(scratch.data()), scratch.size()};
  return true;
}

TExclusiveTable::TExclusiveTable(TDataDirectory& directory, std::string_view name,
                                 bool check_headers)
    : directory_(directory) {
  TOpenTableOptions options;
  options.Exclusive = true;
  options.CheckHeaders = check_headers;
  table_ = &directory_.OpenTable(name, options);
}

TExclusiveTable::~TExclusiveTable() {
  if (!table_) return;
  try {
    // An operation that failed leaves its half-made changes unwritten.
    directory_.CloseTable(*table_, true, true);
  } catch (...) {
    // A destructor, often while the operation's own error is on its way.
  }
}

void TExclusiveTable::Close() {
  TDataTable* table = table_;
  table_ = nullptr;
  try {
    table->FlushChanges(false, true, false, table->BlobFileOpen(), true);
  } catch (...) {
    try {
      directory_.CloseTable(*table, true, true);
    } catch (...) {
      // The flush's own error is on its way and is the one to report.
    }
    throw;
  }
  directory_.CloseTable(*table, false, true);
}

// --- verification and repair ---------------------------------------------------------------------

namespace {

constexpr const char* kFreeChainInvalid = "Invalid free record chain in data file";
// Ends a problem line when repair cannot mend it; repair then stops before changing anything.
constexpr const char* kCannotFix = ", error cannot be fixed, repair aborted";

// How an index descriptor read from the index file fares against the data file's fields.
enum class TDescriptorState { Sound, Mended, Lost };

// Mends what an index descriptor derives from its other items: the name, flags, key length and
// compression the primary and full-text slots always have, the key length the field list makes,
// and the unique flag where the stored key length still tells what it was. A field list that
// is broken (a gap, a count that could be right, a field that is missing or of the wrong type),
// a bad name or an unknown compression cannot be derived: Lost.
TDescriptorState MendIndexDescriptor(int slot, TIndexDescriptor& d,
                                     std::span<const TFieldDescriptor> fields, uint32_t page_size) {
  const TIndexDescriptor stored = d;
  const bool text = slot == kTextIndexSlot;
  int listed = 0;
  while (listed < kMaxIndexFields && d.IndexFields[size_t(listed)] != 0) ++listed;
  for (int i = listed; i < kMaxIndexFields; ++i)
    if (d.IndexFields[size_t(i)] != 0) return TDescriptorState::Lost;
  if (d.IndexFieldCount != listed) {
    // Only a count no descriptor can have is known to be the damaged part.
    if (d.IndexFieldCount <= kMaxIndexFields && (text || d.IndexFieldCount != 0))
      return TDescriptorState::Lost;
    d.IndexFieldCount = uint8_t(listed);
  }
  if (text) {
    d.IndexName = kTextIndexName;
    d.KeyLength = kTextIndexKeyLength;
    d.KeyCompression = kCompressionFull;
    d.TextIndex = true;
    if (ValidateTextIndex({d.IndexFields.data(), size_t(listed)}, fields).Failed())
      return TDescriptorState::Lost;
  } else {
    if (listed == 0 || d.KeyCompression > kCompressionFull) return TDescriptorState::Lost;
    d.TextIndex = false;
    if (slot == kPrimaryIndexSlot) {
      d.IndexName.clear();
      d.Unique = true;
    } else if (!IsValidObjectName(d.IndexName) || TrimName(d.IndexName) != d.IndexName) {
      return TDescriptorState::Lost;
    }
    uint32_t segments = 0;
    if (IndexSegmentsLength(d, fields, segments).Failed() || segments < 1 ||
        segments > MaxKeySegmentsLength(page_size))
      return TDescriptorState::Lost;
    const uint32_t unique_length = segments;
    const uint32_t plain_length = segments + kRecordIDSuffixSize;
    if (slot != kPrimaryIndexSlot && d.KeyLength == (d.Unique ? plain_length : unique_length))
      d.Unique = !d.Unique;
    d.KeyLength = uint16_t(d.Unique ? unique_length : plain_length);
  }
  const bool same = d.IndexName == stored.IndexName && d.KeyLength == stored.KeyLength &&
                    d.Unique == stored.Unique && d.KeyCompression == stored.KeyCompression &&
                    d.TextIndex == stored.TextIndex && d.IndexFieldCount == stored.IndexFieldCount;
  return same ? TDescriptorState::Sound : TDescriptorState::Mended;
}

std::string IndexTitle(int slot, const TIndexDescriptor& d) {
  if (slot == kPrimaryIndexSlot) return "the primary index";
  if (slot == kTextIndexSlot) return "the full-text index";
  return "index '" + d.IndexName + "'";
}

// The record IDs met in the pass: a bitmap over the expected range, a set for the rest.
class TSeenIDs {
 public:
  explicit TSeenIDs(uint64_t limit) : bits_(size_t(limit / 64 + 1), 0), limit_(limit) {}
  // False when the ID was seen already.
  bool Add(int32_t id) {
    if (id > 0 && uint64_t(id) <= limit_) {
      uint64_t& word = bits_[size_t(id) / 64];
      const uint64_t bit = uint64_t(1) << (id % 64);
      if (word & bit) return false;
      word |= bit;
      return true;
    }
    return others_.insert(id).second;
  }

 private:
  std::vector<uint64_t> bits_;
  uint64_t limit_;
  std::unordered_set<int32_t> others_;
};

class TTableRepair {
 public:
  TTableRepair(TDataCursor& cursor, TDataTable& table, bool repair, bool force)
      : cursor_(cursor),
        table_(table),
        data_(table.DataFile()),
        index_(table.IndexFile()),
        repair_(repair),
        force_(repair && force),
        progress_(cursor) {}

  bool Run();

 private:
  void Log(const std::string& line) {
    if (cursor_.OnLog) cursor_.OnLog(line);
  }
  // "... physical record # n (logical record ID of id)" with the repair ending.
  std::string RecordPart(uint32_t n, int32_t id) const {
    return "physical record # " + std::to_string(n) + " (logical record ID of " +
           std::to_string(id) + ")";
  }
  const char* Fixed() const { return repair_ ? ", error fixed" : ""; }
  // A problem repair cannot mend: verify reports it; repair reports it and stops with
  // VARSEK_HEADERCORRUPT before it has changed anything.
  void Unrepairable(const std::string& problem);

  void CheckHeaders();
  void CheckStoredRecords();
  bool StoredPagesMatch();
  bool IndexHeaderSound();
  void MendBlobStamp();
  void CheckDataHeader();
  bool CheckBlobBlockSize();
  void CheckIndexDescriptors();
  void CheckTextParams();
  void CheckRecords();
  void CheckRecord(uint32_t n, TRecord& record);
  void CheckActiveRecord(uint32_t n, TRecord& record);
  bool RecordInIndexes(uint32_t n, const uint8_t* image);
  void CheckIndexCounts();
  void CheckFreeChain();
  void AssignRecordIDs();
  void RebuildIndexes();
  void FreeRecord(uint32_t n, TRecord& record);
  void CheckCounters();

  TTextIndexer* TextIndexer();
  TRecord* Pin(uint32_t n) {
    TRecord* record = nullptr;
    if (!data_.GetRecord(nullptr, n, TReadDirection::Forward, true, record)) data_.RaiseCorrupt();
    return record;
  }

  TDataCursor& cursor_;
  TDataTable& table_;
  TDataFile& data_;
  TIndexFile& index_;
  const bool repair_;
  const bool force_;
  TMaintenanceProgress progress_;
  std::unique_ptr<TBlobVerifier> blobs_;
  std::unique_ptr<TTextIndexer> text_indexer_;
  bool text_indexer_tried_ = false;

  bool sound_ = true;
  bool indexes_trusted_ = true;
  bool indexes_invalid_ = false;
  uint32_t units_ = 0;
  uint32_t stored_units_ = 0;  // whole records in the data file
  int32_t highest_stamp_ = 0;  // of the BLOB references of active records
  uint32_t active_ = 0;
  uint32_t deleted_count_ = 0;
  std::vector<bool> deleted_;
  std::vector<bool> bad_hash_;  // active records whose RecordHash did not match
  std::unique_ptr<TSeenIDs> seen_;
  std::vector<uint32_t> new_ids_;  // records whose RecordID repair replaces
  int32_t highest_id_ = 0;
  int64_t highest_auto_inc_ = INT64_MIN;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> word_keys_;
  std::vector<uint8_t> memo_text_;  // reused by IndexedText
  TBlobFile* blob_file_ = nullptr;  // when the table has one
};

TTextIndexer* TTableRepair::TextIndexer() {
  if (!text_indexer_tried_) {
    text_indexer_tried_ = true;
    if (index_.IndexUsable(kTextIndexSlot) && index_.Descriptor(kTextIndexSlot).IndexFieldCount > 0)
      text_indexer_ = std::make_unique<TTextIndexer>(table_.Engine(), index_);
  }
  return text_indexer_.get();
}

bool TTableRepair::Run() {
  const std::string name = table_.DisplayName();
  Log((repair_ ? "Repair of table " : "Verification of table ") + name + " started at " +
      LogTimestamp());
  progress_.Begin(repair_ ? "Repairing headers" : "Verifying headers");
  CheckHeaders();
  CheckTextParams();
  progress_.End();

  CheckRecords();
  CheckFreeChain();
  if (repair_ && !new_ids_.empty()) AssignRecordIDs();
  if (indexes_trusted_ && !force_ && !indexes_invalid_) CheckIndexCounts();
  if (indexes_invalid_) sound_ = false;
  if (indexes_invalid_ || force_) {
    if (!repair_) {
      Log("Indexes do not match record data and are invalid");
    } else {
      if (!force_) Log("Indexes do not match record data and are invalid, starting to fix indexes");
      RebuildIndexes();
      if (!force_) Log("Invalid indexes fixed");
    }
  }
  if (blobs_ && !blobs_->CheckFreeStack()) sound_ = false;
  CheckCounters();
  MendBlobStamp();
  Log((repair_ ? "Repair of table " : "Verification of table ") + name + " completed at " +
      LogTimestamp());
  return sound_;
}

void TTableRepair::CheckHeaders() {
  // The layout must hold, or the records cannot be read at all. The counts are checked against
  // the files instead: a post cut short by a crash leaves units the headers do not count yet.
  CheckDataHeader();
  CheckStoredRecords();
  if (table_.IndexesMissing()) {
    indexes_trusted_ = false;
    indexes_invalid_ = true;
  } else {
    CheckIndexDescriptors();
    if (!IndexHeaderSound()) {
      indexes_trusted_ = false;
      indexes_invalid_ = true;
    }
  }
  if (table_.BlobFileOpen() && CheckBlobBlockSize()) {
    blob_file_ = &table_.BlobFile();
    blobs_ = std::make_unique<TBlobVerifier>(table_.BlobFile(), repair_,
                                             [this](const std::string& line) { Log(line); });
    if (!blobs_->CheckFile()) sound_ = false;
  }
}

// The records the data file holds against NextRecordNumber. Whole records that the header
// does not count yet (a crash between a post's record and its header) are counted by repair,
// and the rest of the pass mends their keys, the counters and the free chain; an unfinished
// record at the end of the file is cut.
void TTableRepair::CheckStoredRecords() {
  const TStoredUnits stored = data_.StoredRecords();
  stored_units_ = stored.Count;
  bool mend = false;
  if (stored.TailBytes != 0) {
    mend = true;
    Log(std::string("Records not aligned on even record size boundaries") + Fixed());
  }
  if (int64_t(data_.NextRecordNumber()) != int64_t(stored.Count) + 1) {
    mend = true;
    Log(std::string("Physical record count not correct") + Fixed());
  }
  if (!mend) return;
  sound_ = false;
  if (repair_) data_.SetStoredRecordCount(stored.Count);
}

// The pages the index file holds against NextPageNumber. A crash between a post's pages and
// the index header leaves roots and the free chain behind the pages: the trees are rebuilt.
bool TTableRepair::StoredPagesMatch() {
  const TStoredUnits stored = index_.StoredPages();
  if (stored.TailBytes == 0 && index_.Header().NextPageNumber == stored.Count + 1) return true;
  sound_ = false;
  Log(std::string("Physical index page count not correct") + Fixed());
  if (repair_) index_.SetStoredPageCount(stored.Count);
  return false;
}

// The index header against the file, its descriptors and its free page chain; when it fails
// the trees are rebuilt. A free chain that leads to a page with entries (taken from the chain
// by a post whose index header never reached the disk) would hand that page out again.
bool TTableRepair::IndexHeaderSound() {
  if (!StoredPagesMatch()) return false;
  try {
    index_.CheckHeader();
    return index_.FreeChainSound();
  } catch (const EDatabaseError&) {
    ClearPendingErrors();
    return false;
  }
}

// BLOB stamps handed out by a post whose data header never reached the disk are in records
// now: the counter goes past them, so that no new chain takes a stamp a record holds.
void TTableRepair::MendBlobStamp() {
  if (repair_ && highest_stamp_ > data_.LastBlobStamp()) data_.SetLastBlobStamp(highest_stamp_);
}

void TTableRepair::CheckDataHeader() {
  // The data header and the field descriptors must hold, or the records cannot be read at all.
  try {
    data_.CheckHeaderLayout();
  } catch (const EDatabaseError&) {
    Log(std::string("Invalid table header information in data file") + (repair_ ? kCannotFix : ""));
    throw;
  }
}

bool TTableRepair::CheckBlobBlockSize() {
  TBlobFile& blobs = table_.BlobFile();
  const uint32_t size = blobs.BlockSize();
  const int64_t file_size = blobs.FileSize();
  const uint64_t body =
      file_size > int64_t(kBlobBlocksStart) ? uint64_t(file_size) - kBlobBlocksStart : 0;
  const uint32_t counted = blobs.Header().BlockCount();
  auto fits = [&](uint32_t s) { return body % s == 0 && body / s == counted; };
  if (fits(size)) return true;
  // The file disagrees with the block size: damage to the BLOB file, which the BLOB checks
  // mend, or to the size, under which every chain would be read in the wrong place. The
  // chains of records whose hash holds tell which.
  constexpr size_t kSamples = 16;
  std::vector<TBlobReference> samples;
  const uint32_t units = std::min(data_.UnitCount(), stored_units_);  // what the file holds
  for (uint32_t n = 1; n <= units && samples.size() < kSamples; ++n) {
    TRecord* record = Pin(n);
    if (!record->Deleted() && data_.ComputeRecordHash(record->Data()) == record->RecordHash()) {
      for (const TFieldDescriptor& field : data_.Fields()) {
        if (!field.IsBlob()) continue;
        const TBlobRef ref = BlobRefOf(record->Data(), field);
        if (ref.FirstBlock > 0) samples.push_back({ref.FirstBlock, ref.Stamp});
      }
    }
    data_.ReleaseBuffer(record);
  }
  // Stamps are small numbers and other bytes may equal one by chance: the size holds while at
  // least half of the chains the file holds start where it puts them.
  uint32_t in_file = 0;
  const uint32_t matches =
      samples.empty() ? 0 : TBlobVerifier::StampMatches(blobs, size, samples, in_file);
  if (samples.empty() || (in_file > 0 && matches * 2 >= in_file)) return true;
  uint32_t found = 0;
  for (uint32_t s = kMinBlobBlockSize; s <= kMaxBlobBlockSize; s += 8) {
    if (s == size || !fits(s)) continue;
    if (TBlobVerifier::StampMatches(blobs, s, samples, in_file) != samples.size()) continue;
    if (found != 0) {  // two sizes fit: neither can be trusted
      found = 0;
      break;
    }
    found = s;
  }
  const std::string problem = "Invalid BLOB block size in table header";
  if (found == 0) {
    Unrepairable(problem);
    return false;  // verify: the chains cannot be checked under a size that is wrong
  }
  sound_ = false;
  Log(problem + Fixed());
  blobs.DropAll();
  blobs.SetBlockSize(found);
  blobs.ResetPool();
  if (repair_) data_.SetBlobBlockSize(found);
  return true;
}

void TTableRepair::Unrepairable(const std::string& problem) {
  sound_ = false;
  if (!repair_) {
    Log(problem);
    return;
  }
  Log(problem + kCannotFix);
  index_.RaiseHeaderCorrupt();
}

void TTableRepair::CheckIndexDescriptors() {
  // Every descriptor is judged before any is changed: a lost one stops repair untouched.
  struct TJudged {
    int Slot;
    TIndexDescriptor Mended;
    TDescriptorState State;
  };
  std::vector<TJudged> damaged;
  bool lost = false;
  // A counted secondary slot left blank at the end of the list is an index add or drop cut
  // short between the descriptor and the header writes: it holds nothing, and repair drops it.
  auto blank = [](const TIndexDescriptor& d) {
    return d.IndexName.empty() && d.KeyLength == 0 && d.IndexFieldCount == 0 &&
           d.IndexFields[0] == 0;
  };
  int last_secondary = index_.SecondaryIndexCount();
  while (last_secondary >= 1 && blank(index_.Descriptor(last_secondary))) {
    indexes_trusted_ = false;
    indexes_invalid_ = true;
    sound_ = false;
    Log("Invalid definition of " + IndexTitle(last_secondary, index_.Descriptor(last_secondary)) +
        " in index file" + Fixed());
    if (repair_) index_.DropLastSecondarySlot();
    --last_secondary;
  }
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (slot > last_secondary && slot != kTextIndexSlot) continue;
    TIndexDescriptor d = index_.Descriptor(slot);
    TDescriptorState state = MendIndexDescriptor(slot, d, data_.Fields(), data_.IndexPageSize());
    for (int other = 1; other < slot && slot != kTextIndexSlot; ++other)
      if (SameName(TrimName(index_.Descriptor(other).IndexName), TrimName(d.IndexName)))
        state = TDescriptorState::Lost;
    if (state == TDescriptorState::Sound) continue;
    lost |= state == TDescriptorState::Lost;
    damaged.push_back({slot, d, state});
  }
  if (damaged.empty()) return;
  indexes_trusted_ = false;
  indexes_invalid_ = true;
  sound_ = false;
  auto problem = [this](int slot) {
    return "Invalid definition of " + IndexTitle(slot, index_.Descriptor(slot)) + " in index file";
  };
  if (repair_ && lost) {
    for (const TJudged& judged : damaged)
      if (judged.State == TDescriptorState::Lost) Log(problem(judged.Slot) + kCannotFix);
    index_.RaiseHeaderCorrupt();
  }
  for (const TJudged& judged : damaged) {
    Log(problem(judged.Slot) + (judged.State == TDescriptorState::Mended ? Fixed() : ""));
    if (!repair_) continue;
    index_.SetRootOf(judged.Slot, 0);  // the tree is rebuilt, not walked in the damaged shape
    index_.ReplaceIndexDescriptor(judged.Slot, judged.Mended);
  }
}

void TTableRepair::CheckTextParams() {
  bool sound = true;
  try {
    TTextIndexParams params;
    index_.ReadTextIndexParams(params);
  } catch (const EDatabaseError&) {
    ClearPendingErrors();
    sound = false;
  }
  if (sound) return;
  sound_ = false;
  Log(std::string("Invalid or corrupt text indexing parameters in index") + Fixed());
  // The chain's pages cannot be told apart from the trees' any more: the index file is made
  // anew, and the parameters with it.
  indexes_trusted_ = false;
  indexes_invalid_ = true;
  text_indexer_tried_ = true;  // no word checks against parameters that cannot be read
}

void TTableRepair::CheckRecords() {
  progress_.Begin(repair_ ? "Repairing record, index, and BLOB data"
                          : "Verifying record, index, and BLOB data");
  units_ = std::min(data_.UnitCount(), stored_units_);
  deleted_.assign(size_t(units_) + 1, false);
  bad_hash_.assign(size_t(units_) + 1, false);
  seen_ = std::make_unique<TSeenIDs>(std::min<uint64_t>(
      std::max<uint64_t>(uint64_t(std::max(data_.LastRecordID(), 0)), units_) + 64,
      uint64_t(units_) * 4 + (1u << 20)));
  key_.assign(kMaxKeyLength, 0);
  // The pass reads the records in order: let the data file read ahead.
  auto saved_read_ahead = data_.CursorReadAhead;
  data_.CursorReadAhead = [](TDataCursor*, TReadDirection) { return UINT32_MAX; };
  struct TRestoreReadAhead {
    TDataFile& File;
    TReadAheadSource& Saved;
    ~TRestoreReadAhead() { File.CursorReadAhead = std::move(Saved); }
  } restore{data_, saved_read_ahead};

  for (uint32_t n = 1; n <= units_; ++n) {
    TRecord* record = Pin(n);
    const int32_t id = record->RecordID();
    try {
      CheckRecord(n, *record);
    } catch (const EDatabaseError& error) {
      ClearPendingErrors();
      sound_ = false;
      if (blobs_) blobs_->MarkIncomplete();
      Log(std::string("Unexpected error '") + error.what() + "'" +
          (repair_ ? " during repair for " : " during verification for ") + RecordPart(n, id) +
          ", " + (repair_ ? "continuing with repair" : "continuing with verification"));
    }
    data_.ReleaseBuffer(record);
    progress_.Report(n, units_);
  }
  progress_.End();
}

void TTableRepair::CheckRecord(uint32_t n, TRecord& record) {
  const int32_t id = record.RecordID();
  if (id == 0 || !seen_->Add(id)) {
    sound_ = false;
    Log("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(n) +
        " is invalid" + Fixed());
    if (repair_) new_ids_.push_back(n);
  } else if (id > highest_id_) {
    highest_id_ = id;
  }

  if (record.Deleted()) {
    deleted_[n] = true;
    ++deleted_count_;
    if (!blobs_) return;
    for (const TFieldDescriptor& field : data_.Fields()) {
      if (!field.IsBlob()) continue;
      const TBlobRef ref = BlobRefOf(record.Data(), field);
      TBlobReference reference{ref.FirstBlock, ref.Stamp};
      if (blobs_->CheckDeletedReference(n, id, reference)) continue;
      sound_ = false;
      if (repair_) {
        PutBlobRef(record.Data(), field, {reference.FirstBlock, reference.Stamp});
        record.Dirty = true;
      }
    }
    return;
  }
  ++active_;
  CheckActiveRecord(n, record);
}

void TTableRepair::CheckActiveRecord(uint32_t n, TRecord& record) {
  uint8_t* image = record.Data();
  const int32_t id = record.RecordID();
  const Md5Digest hash = data_.ComputeRecordHash(image);
  if (hash != record.RecordHash()) {
    sound_ = false;
    bad_hash_[n] = true;
    Log("Checksum for " + RecordPart(n, id) + " is invalid and " +
        "the data is most likely corrupted" + Fixed());
    if (repair_) record.SetRecordHash(hash);
  }

  for (const TFieldDescriptor& field : data_.Fields()) {
    if (field.FieldType == kTypeInteger && field.FieldSubType == kSubtypeAutoInc &&
        FieldValue(image, field).Present)
      highest_auto_inc_ = std::max(highest_auto_inc_, GetInt(image, field));
    if (!field.IsBlob() || !blobs_) continue;
    const TBlobRef ref = BlobRefOf(image, field);
    TBlobReference reference{ref.FirstBlock, ref.Stamp};
    if (blobs_->CheckReference(n, id, reference)) {
      if (ref.FirstBlock > 0) highest_stamp_ = std::max(highest_stamp_, ref.Stamp);
      continue;
    }
    sound_ = false;
    if (repair_ && (reference.FirstBlock != ref.FirstBlock || reference.Stamp != ref.Stamp)) {
      PutBlobRef(image, field, {reference.FirstBlock, reference.Stamp});
      record.Dirty = true;
    }
  }

  if (indexes_trusted_ && !force_ && !indexes_invalid_) {
    try {
      if (!RecordInIndexes(n, image)) indexes_invalid_ = true;
    } catch (const EDatabaseError&) {
      ClearPendingErrors();  // a damaged tree: the indexes are rebuilt
      indexes_invalid_ = true;
    }
  }
}

bool TTableRepair::RecordInIndexes(uint32_t n, const uint8_t* image) {
  TKeyPosition position;
  for (int slot = 0; slot <= index_.SecondaryIndexCount(); ++slot) {
    TIndexTree tree(index_, uint8_t(slot));
    tree.Layout().BuildKey(image, key_.data());
    if (tree.FindEntry(key_.data(), n, position) != TTreeStep::Ok) return false;
  }
  TTextIndexer* indexer = TextIndexer();
  if (!indexer) return true;
  const TIndexDescriptor& text = index_.Descriptor(kTextIndexSlot);
  TIndexTree tree(index_, uint8_t(kTextIndexSlot));
  for (int i = 0; i < text.IndexFieldCount; ++i) {
    const TFieldDescriptor* field = data_.FieldDescriptor(text.IndexFields[size_t(i)]);
    std::string_view words;
    if (!field || !IndexedText(*field, image, blob_file_, memo_text_, words)) continue;
    indexer->WordKeys(field->FieldNumber, words, RecordIDOf(image), word_keys_);
    for (size_t k = 0; k + kTextIndexKeyLength <= word_keys_.size(); k += kTextIndexKeyLength)
      if (tree.FindEntry(word_keys_.data() + k, n, position) != TTreeStep::Ok) return false;
  }
  return true;
}

void TTableRepair::CheckIndexCounts() {
  progress_.Begin(repair_ ? "Repairing index data" : "Verifying index data");
  const int last = index_.SecondaryIndexCount();
  try {
    for (int slot = 0; slot <= last && !indexes_invalid_; ++slot) {
      TIndexTree tree(index_, uint8_t(slot));
      uint32_t count = 0;
      if (tree.CountKeys(count) == TTreeStep::Changed || count != active_) indexes_invalid_ = true;
      progress_.Report(uint64_t(slot) + 1, uint64_t(last) + 1);
    }
  } catch (const EDatabaseError&) {
    ClearPendingErrors();
    indexes_invalid_ = true;
  }
  progress_.End();
}

void TTableRepair::CheckFreeChain() {
  bool sound = true;
  std::vector<bool> visited(size_t(units_) + 1, false);
  uint32_t count = 0;
  for (int64_t next = data_.FirstFreeRecord(); next != 0;) {
    if (next < 0 || next > int64_t(units_) || !deleted_[size_t(next)] || visited[size_t(next)]) {
      sound = false;
      break;
    }
    visited[size_t(next)] = true;
    ++count;
    TRecord* record = Pin(uint32_t(next));
    next = record->RecordLink();
    data_.ReleaseBuffer(record);
  }
  if (sound && count == deleted_count_) return;
  sound_ = false;
  Log(std::string(kFreeChainInvalid) + Fixed());
  if (!repair_) return;
  // Every deleted record goes back on the chain, the lowest first in line.
  int32_t head = 0;
  for (uint32_t n = units_; n >= 1; --n) {
    if (!deleted_[n]) continue;
    TRecord* record = Pin(n);
    record->SetRecordLink(head);
    data_.ReleaseBuffer(record);
    head = int32_t(n);
  }
  data_.SetFirstFreeRecord(head);
}

void TTableRepair::AssignRecordIDs() {
  int32_t next = std::max(highest_id_, data_.LastRecordID());
  for (uint32_t n : new_ids_) {
    next = NextCounterValue(next);
    TRecord* record = Pin(n);
    record->SetRecordID(next);
    data_.ReleaseBuffer(record);
  }
  highest_id_ = std::max(highest_id_, next);
  data_.SetLastRecordID(std::max(data_.LastRecordID(), highest_id_));
  // Keys carry the RecordID (the default primary index, the suffix of non-unique keys).
  indexes_invalid_ = true;
}

void TTableRepair::FreeRecord(uint32_t n, TRecord& record) {
  if (table_.BlobFileOpen()) {
    TBlobFile& blobs = table_.BlobFile();
    for (const TFieldDescriptor& field : data_.Fields()) {
      if (!field.IsBlob()) continue;
      const TBlobRef ref = BlobRefOf(record.Data(), field);
      if (ref.FirstBlock > 0) {
        if (blobs_) blobs_->Unclaim(ref.FirstBlock);
        blobs.FreeChain(ref.FirstBlock, ref.Stamp, data_.NextBlobStamp());
      }
      PutBlobRef(record.Data(), field, {});
    }
  }
  data_.FreeRecord(record);
  deleted_[n] = true;
  --active_;
}

void TTableRepair::RebuildIndexes() {
  progress_.Begin(force_ ? "Rebuilding indexes" : "Repairing indexes");
  // Every tree starts empty; the parameter chain survives when it can be read.
  index_.Empty();
  if (index_.ParamChainHead() == 0) {
    TTextIndexParams params;
    TDataEngine::GetDefaultTextIndexParams(params.StopWords, params.SpaceChars,
                                           params.IncludeChars);
    index_.WriteTextIndexParams(params);
  }
  text_indexer_.reset();
  text_indexer_tried_ = false;
  const int last = index_.SecondaryIndexCount();
  std::array<uint8_t, kMaxKeyLength> key;
  // Records whose hash held go first: where a damaged record's key meets a sound one's, the
  // damaged record is the one deleted.
  uint32_t done = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (uint32_t n = 1; n <= units_; ++n) {
      if (bad_hash_[n] != (pass == 1)) continue;
      TRecord* record = Pin(n);
      const int32_t id = record->RecordID();
      try {
        if (!record->Deleted()) {
          const uint8_t* image = record->Data();
          bool violation = false;
          for (int slot = 0; slot <= last && !violation; ++slot) {
            TIndexTree tree(index_, uint8_t(slot));
            if (!tree.Layout().Unique()) continue;
            tree.Layout().BuildKey(image, key.data());
            uint32_t found = 0;
            violation = tree.FindKey(key.data(), tree.KeyLength(), found) == TTreeStep::Ok;
          }
          if (violation) {
            FreeRecord(n, *record);
            Log("Error rebuilding index keys for " + RecordPart(n, id) + ", " +
                "error fixed but physical record deleted");
          } else {
            for (int slot = 0; slot <= last; ++slot) {
              TIndexTree tree(index_, uint8_t(slot));
              tree.Layout().BuildKey(image, key.data());
              tree.InsertKey(key.data(), n);
            }
            if (TTextIndexer* indexer = TextIndexer()) {
              const TIndexDescriptor& text = index_.Descriptor(kTextIndexSlot);
              for (int i = 0; i < text.IndexFieldCount; ++i) {
                const TFieldDescriptor* field = data_.FieldDescriptor(text.IndexFields[size_t(i)]);
                std::string_view words;
                if (!field || !IndexedText(*field, image, blob_file_, memo_text_, words)) continue;
                indexer->InsertWords(field->FieldNumber, words, id, n);
              }
            }
          }
        }
      } catch (const EDatabaseError& error) {
        ClearPendingErrors();
        Log(std::string("Unexpected error '") + error.what() + "'" +
            " during rebuild of index keys for " + RecordPart(n, id) + ", " +
            "continuing with repair");
      }
      data_.ReleaseBuffer(record);
      progress_.Report(++done, units_);
    }
  progress_.End();
}

void TTableRepair::CheckCounters() {
  if (data_.LastRecordID() < highest_id_) {
    sound_ = false;
    Log("Invalid next available record ID of " + std::to_string(data_.LastRecordID()) + Fixed());
    if (repair_) data_.SetLastRecordID(highest_id_);
  }
  if (highest_auto_inc_ != INT64_MIN && data_.LastAutoInc() < highest_auto_inc_) {
    sound_ = false;
    Log("Invalid next available auto-increment value of " + std::to_string(data_.LastAutoInc()) +
        Fixed());
    if (repair_) data_.SetLastAutoInc(int32_t(highest_auto_inc_));
  }
  if (data_.RecordCount() != int32_t(active_)) {
    sound_ = false;
    Log("Invalid total record count of " + std::to_string(data_.RecordCount()) + Fixed());
    if (repair_) data_.SetRecordCount(int32_t(active_));
  }
}

}  // namespace

bool TTableVerifier::RepairTable(bool verify_only, bool force_index_rebuild) {
  TDataDirectory& directory = cursor_.Directory();
  if (!verify_only) directory.CheckChangesAllowed(cursor_.TableName());
  if (cursor_.IsOpen()) cursor_.Raise(VARSEK_TABLEOPEN);
  directory.CommitIfActive();
  // The headers are checked by the pass itself, which tells which parts can be trusted.
  TExclusiveTable table(directory, cursor_.TableName(), false);
  if (!verify_only && table->ReadOnly()) cursor_.Raise(VARSEK_OSEACCES);
  TTableRepair pass(cursor_, *table, !verify_only, force_index_rebuild);
  const bool sound = pass.Run();
  if (verify_only) return sound;
  table.Close();
  return sound;
}

bool TLocalTableOperations::RepairTable(TDataCursor& cursor, bool verify_only,
                                        bool force_index_rebuild) {
  TTableAccess(cursor).RequireRights(verify_only ? kRightRead : kRightMaintain);
  return TTableVerifier(cursor).RepairTable(verify_only, force_index_rebuild);
}
bool TDataCursor::RepairTable(bool verify_only, bool force_index_rebuild) {
  return operations_->RepairTable(*this, verify_only, force_index_rebuild);
}

}  // namespace varsek
