#include "engine/core/lock_file.h"

#include <algorithm>
#include <exception>

#include "engine/core/data_engine.h"
#include "engine/storage/table_header.h"
#include "engine/util/debug_assert.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

constexpr uint64_t kDirectoryRegionSize = 65535;
constexpr uint64_t kTransRegionSize = 4096;
constexpr uint64_t kTableRegionSize = 65535;
constexpr uint64_t kAllTablesRegionSize = 4096 * kTableRegionSize;
// A read lock's byte is drawn from 1 .. 65534 (random(65535), at least 1).
constexpr uint32_t kReadByteRange = 65535;

uint64_t RegionTop(const TDataEngine& engine) {
  return static_cast<uint64_t>(engine.LockRegionTop());
}

}  // namespace

// --- lock primitives ---------------------------------------------------------------------------

bool TryLock(TEngineFile& file, uint64_t offset, uint64_t length, uint32_t tries,
             uint32_t wait_ms) {
  return TryWithRetries([&] { return file.LockBytes(offset, length); }, tries, wait_ms);
}

int32_t TryReadLock(TDataEngine& engine, TEngineFile& file, uint64_t region_start, uint32_t tries,
                    uint32_t wait_ms) {
  uint32_t index = 0;
  bool taken = TryWithRetries(
      [&] {
        // A reader whose byte another reader holds simply tries elsewhere next time.
        index = std::max<uint32_t>(1, engine.RandomNumber(kReadByteRange)) - 1;
        return file.LockBytes(region_start + index, 1);
      },
      tries, wait_ms);
  return taken ? static_cast<int32_t>(index) : -1;
}

uint64_t DirectoryRegionStart(const TDataEngine& engine) {
  return RegionTop(engine) - kDirectoryRegionSize;
}

uint64_t TransRegionStart(const TDataEngine& engine) {
  return RegionTop(engine) - kDirectoryRegionSize - kTransRegionSize;
}

uint64_t TransByte(const TDataEngine& engine, int32_t slot_number) {
  return RegionTop(engine) - kDirectoryRegionSize - static_cast<uint64_t>(slot_number);
}

uint64_t TableRegionStart(const TDataEngine& engine, int32_t slot_number) {
  return TransRegionStart(engine) - kTableRegionSize * static_cast<uint64_t>(slot_number);
}

uint64_t AllTablesRegionStart(const TDataEngine& engine) {
  return TransRegionStart(engine) - kAllTablesRegionSize;
}

std::string LockListName(std::string_view table_name) {
  size_t delimiter = table_name.find_last_of("\\/:");
  if (delimiter != std::string_view::npos) table_name.remove_prefix(delimiter + 1);
  size_t dot = table_name.rfind('.');
  if (dot != std::string_view::npos) table_name = table_name.substr(0, dot);
  return CutShortText(table_name);
}

// --- TDataTableLocks ---------------------------------------------------------------------------

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks& directory, int32_t slot_number,
                                 std::string_view table_name)
    : directory_(directory), slot_number_(slot_number), table_name_(CutShortText(table_name)) {
  VARSEK_ASSERT(slot_number_ >= 1 && slot_number_ <= lock_list::kMaxSlots);
}

TEngineFile& TDataTableLocks::LockFile() const { return directory_.lock_file_; }

bool TDataTableLocks::LockingDisabled() const { return directory_.locking_disabled_; }

void TDataTableLocks::RaiseTableError(uint16_t code) const {
  directory_.engine_.RaiseEngineError(code, {.TableName = table_name_});
}

void TDataTableLocks::RaiseDatabaseError(uint16_t code) const {
  directory_.RaiseDatabaseError(code);
}

bool TDataTableLocks::ReadLock() {
  if (LockingDisabled() || lock_flags_ != 0) return false;
  TDataEngine& engine = directory_.engine_;
  int32_t index = TryReadLock(engine, LockFile(), TableRegionStart(engine, slot_number_),
                              engine.TableReadLockRetryCount(), engine.TableReadLockWaitTime());
  if (index < 0) RaiseTableError(VARSEK_READLOCK);
  VARSEK_ASSERT(index < int32_t(kReadByteRange) - 1);  // the region's last byte is never a reader's
  read_byte_ = static_cast<uint16_t>(index);
  lock_flags_ |= kSlotReadLocked;
  return true;
}

void TDataTableLocks::ReadUnlock() {
  if (LockingDisabled() || !ReadLocked()) return;
  lock_flags_ &= ~kSlotReadLocked;
  uint64_t offset = TableRegionStart(directory_.engine_, slot_number_) + read_byte_;
  if (!LockFile().UnlockBytes(offset, 1)) RaiseTableError(VARSEK_READUNLOCK);
}

bool TDataTableLocks::WriteLock(bool with_trans) {
  if (LockingDisabled() || WriteLocked()) return false;
  // The region covers the slot's own read byte: taking it over that byte would wait on itself.
  VARSEK_ASSERT(!ReadLocked());
  const TDataEngine& engine = directory_.engine_;
  const uint32_t tries = engine.TableWriteLockRetryCount();
  const uint32_t wait_ms = engine.TableWriteLockWaitTime();
  const uint64_t trans_byte = TransByte(engine, slot_number_);

  bool trans_taken = false;
  if (with_trans && !TransLocked()) {
    if (!TryLock(LockFile(), trans_byte, 1, tries, wait_ms)) RaiseTableError(VARSEK_WRITELOCK);
    lock_flags_ |= kSlotTransLocked;
    trans_taken = true;
  }
  if (!TryLock(LockFile(), TableRegionStart(engine, slot_number_), kTableRegionSize, tries,
               wait_ms)) {
    if (trans_taken) {
      LockFile().UnlockBytes(trans_byte, 1);
      lock_flags_ &= ~kSlotTransLocked;
    }
    RaiseTableError(VARSEK_WRITELOCK);
  }
  lock_flags_ |= kSlotWriteLocked;
  VARSEK_ASSERT(!with_trans || TransLocked());
  return trans_taken;
}

void TDataTableLocks::WriteUnlock(bool with_trans) {
  if (LockingDisabled()) return;
  const TDataEngine& engine = directory_.engine_;
  // Under the directory's all-tables or transaction region the slot's flags are the
  // directory's: unlocking the slot's bytes would cut a hole into that region, through which
  // another process could lock the table while the directory means to hold it (a table closed
  // during a restore). The directory's unlock clears them.
  const bool own_region = !directory_.write_locked_all_;
  const bool own_trans_byte = !directory_.trans_locked_all_;
  bool failed = false;
  if (WriteLocked() && own_region) {
    lock_flags_ &= ~kSlotWriteLocked;
    failed |= !LockFile().UnlockBytes(TableRegionStart(engine, slot_number_), kTableRegionSize);
  }
  if (with_trans && TransLocked() && own_trans_byte) {
    lock_flags_ &= ~kSlotTransLocked;
    failed |= !LockFile().UnlockBytes(TransByte(engine, slot_number_), 1);
  }
  if (failed) RaiseTableError(VARSEK_WRITEUNLOCK);
  VARSEK_ASSERT((!WriteLocked() || !own_region) &&
                (!with_trans || !TransLocked() || !own_trans_byte));
}

bool TDataTableLocks::TransLock() {
  if (LockingDisabled() || TransLocked()) return false;
  VARSEK_ASSERT(!directory_.trans_locked_all_);
  const TDataEngine& engine = directory_.engine_;
  if (!TryLock(LockFile(), TransByte(engine, slot_number_), 1, engine.TableTransLockRetryCount(),
               engine.TableTransLockWaitTime()))
    RaiseDatabaseError(VARSEK_TRANSLOCK);
  lock_flags_ |= kSlotTransLocked;
  return true;
}

void TDataTableLocks::TransUnlock() {
  if (LockingDisabled() || !TransLocked()) return;
  // Under the directory's transaction region the flag is only marked (MarkTransLocked).
  VARSEK_ASSERT(!directory_.trans_locked_all_);
  lock_flags_ &= ~kSlotTransLocked;
  if (!LockFile().UnlockBytes(TransByte(directory_.engine_, slot_number_), 1))
    RaiseDatabaseError(VARSEK_TRANSUNLOCK);
}

void TDataTableLocks::MarkTransLocked(bool value) {
  if (value)
    lock_flags_ |= kSlotTransLocked;
  else
    lock_flags_ &= ~kSlotTransLocked;
}

void TDataTableLocks::ReleaseAll() {
  const TDataEngine& engine = directory_.engine_;
  if (ReadLocked()) LockFile().UnlockBytes(TableRegionStart(engine, slot_number_) + read_byte_, 1);
  if (WriteLocked())
    LockFile().UnlockBytes(TableRegionStart(engine, slot_number_), kTableRegionSize);
  if (TransLocked()) LockFile().UnlockBytes(TransByte(engine, slot_number_), 1);
  lock_flags_ = 0;
}

// --- TDataDirectoryLocks -----------------------------------------------------------------------

TDataDirectoryLocks::TDataDirectoryLocks(TDataEngine& engine, std::string_view directory_path,
                                         bool in_memory, std::string_view database_name,
                                         TDataDirectory* directory)
    : engine_(engine),
      directory_(directory),
      directory_path_(directory_path),
      in_memory_(in_memory),
      lock_file_(engine, {}, in_memory) {
  if (!directory_path_.empty() && directory_path_.back() != '\\' && directory_path_.back() != '/')
    directory_path_.push_back('\\');
  if (!database_name.empty()) {
    database_name_ = CutShortText(database_name);
  } else {
    std::string_view path = directory_path_;
    if (!path.empty()) path.remove_suffix(1);
    database_name_ = CutShortText(path);
  }
  OpenLockFile();
}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  // Locks live on the file object that all sessions of the process share, so whatever this
  // object still holds must be given back before its handle goes, or the other sessions would
  // wait for it until the last handle closes.
  if (!locking_disabled_ && lock_file_.IsOpen()) {
    if (write_locked_all_)
      lock_file_.UnlockBytes(AllTablesRegionStart(engine_), kAllTablesRegionSize);
    if (trans_locked_all_) lock_file_.UnlockBytes(TransRegionStart(engine_), kTransRegionSize);
    for (auto& slot : slots_) {
      if (write_locked_all_) slot->lock_flags_ &= ~kSlotWriteLocked;
      if (trans_locked_all_) slot->lock_flags_ &= ~kSlotTransLocked;
      slot->ReleaseAll();
    }
    if (directory_read_locked_) lock_file_.UnlockBytes(directory_read_byte_, 1);
    if (directory_write_locked_)
      lock_file_.UnlockBytes(DirectoryRegionStart(engine_), kDirectoryRegionSize);
  }
  slots_.clear();
  lock_file_.Close();
  ClearPendingErrors();
}

void TDataDirectoryLocks::RaiseDatabaseError(uint16_t code) const {
  engine_.RaiseEngineError(code, {.DatabaseName = database_name_});
}

// Opening: create the file when it is missing, then open it shared, retrying while another
// process holds it exclusively (as its creator does for a moment).
void TDataDirectoryLocks::OpenLockFile() {
  lock_file_.SetFileName(directory_path_ + engine_.LockFileName());
  lock_file_.SetHidden(true);

  if (!lock_file_.Exists() && !CreateLockFile()) {
    // Another process may have created the file between the check and the create; only a
    // file that still does not exist means that none can be made here.
    if (!lock_file_.Exists()) {
      locking_disabled_ = true;
      return;
    }
  }

  for (int attempt = 0; attempt < kLockFileOpenAttempts; ++attempt) {
    if (attempt > 0) platform::SleepMs(kLockFileOpenWaitTime);
    try {
      lock_file_.SetExclusive(false);
      lock_file_.SetReadOnly(false);
      lock_file_.Open();
      // A descriptor that cannot write can only take shared byte locks, which would not keep
      // other readers' processes out: such a lock file is as good as none.
      locking_disabled_ = lock_file_.ReadOnly();
      if (slots_.empty()) {
        DirectoryReadLock();
        try {
          RefreshSlots();
        } catch (...) {
          try {
            DirectoryReadUnlock();
          } catch (const EDatabaseError&) {
            // The refresh's own failure is on its way; a failing clean-up must not replace it.
          }
          throw;
        }
        DirectoryReadUnlock();
      }
      return;
    } catch (const EDatabaseError&) {
      // Swallowed: the next attempt follows.
    }
  }
  if (!lock_file_.IsOpen()) locking_disabled_ = true;
  ClearPendingErrors();
}

bool TDataDirectoryLocks::CreateLockFile() {
  try {
    lock_file_.Create();
    list_version_ = 0;
    std::vector<std::string> names;
    engine_.GetFileNames(in_memory_, directory_path_ + "*" + engine_.TableDataExtension(), names,
                         false);
    for (const std::string& name : names) {
      if (slots_.size() >= static_cast<size_t>(lock_list::kMaxSlots)) break;
      AppendSlot(name);
    }
    WriteList();
    lock_file_.Close();
    return true;
  } catch (const EDatabaseError&) {
    lock_file_.Close();
    slots_.clear();
    list_version_ = 0;
    ClearPendingErrors();
    return false;
  }
}

void TDataDirectoryLocks::AppendSlot(std::string_view name) {
  int32_t number = static_cast<int32_t>(slots_.size()) + 1;
  VARSEK_ASSERT(number <= lock_list::kMaxSlots);
  slots_.push_back(std::make_unique<TDataTableLocks>(*this, number, name));
  // A table that comes to the list while the directory holds the all-tables region is covered
  // by it like the others (its transaction byte is only marked when it joins a transaction).
  if (write_locked_all_) slots_.back()->lock_flags_ |= kSlotWriteLocked;
}

TDataTableLocks* TDataDirectoryLocks::FindSlot(std::string_view table_name) const {
  for (const auto& slot : slots_)
    if (SameName(slot->TableName(), table_name)) return slot.get();
  return nullptr;
}

void TDataDirectoryLocks::RefreshSlots() {
  // Under a directory lock the list cannot change while it is read.
  VARSEK_ASSERT(locking_disabled_ || directory_read_locked_ || directory_write_locked_);
  TFileAccess access(lock_file_);
  uint8_t head[lock_list::kNamesOffset];
  lock_file_.Seek(kSeekFromBeginning, 0);
  size_t got = lock_file_.ReadBuffer(head, sizeof head, true);
  // A file shorter than its head (its creator failed before writing) holds an empty list.
  int32_t version = got >= 4 ? le::GetI32(head + lock_list::kListVersionOffset) : 0;
  if (version == list_version_) return;
  list_version_ = version;
  if (got < sizeof head) return;

  // A damaged length never makes us read more than the largest list can hold.
  constexpr int64_t kMaxNamesSize = int64_t(lock_list::kMaxSlots) * (1 + kMaxShortText);
  int64_t names_size = std::clamp<int64_t>(
      int64_t(le::GetI32(head + lock_list::kListLengthOffset)) - 4, 0, kMaxNamesSize);
  std::vector<uint8_t> names(static_cast<size_t>(names_size));
  names.resize(lock_file_.ReadBuffer(names.data(), names.size(), true));

  size_t position = 0;
  int32_t index = 0;
  while (position < names.size() && index < lock_list::kMaxSlots) {
    size_t length = names[position];
    if (position + 1 + length > names.size()) break;  // a cut-off name ends the list
    ++index;
    if (static_cast<size_t>(index) > slots_.size())
      AppendSlot(std::string_view(reinterpret_cast<const char*>(&names[position + 1]), length));
    position += 1 + length;
  }
}

void TDataDirectoryLocks::WriteList() {
  size_t names_size = 0;
  for (const auto& slot : slots_) names_size += 1 + slot->TableName().size();
  std::vector<uint8_t> list(lock_list::kNamesOffset + names_size);
  int32_t version = NextCounterValue(list_version_);
  le::PutI32(&list[lock_list::kListVersionOffset], version);
  le::PutI32(&list[lock_list::kListLengthOffset], static_cast<int32_t>(4 + names_size));
  size_t position = lock_list::kNamesOffset;
  for (const auto& slot : slots_) {
    const std::string& name = slot->TableName();
    list[position] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), list.begin() + static_cast<std::ptrdiff_t>(position + 1));
    position += 1 + name.size();
  }
  {
    TFileAccess access(lock_file_);
    lock_file_.Seek(kSeekFromBeginning, 0);
    lock_file_.WriteBuffer(list.data(), list.size());
  }
  lock_file_.FlushFile();
  list_version_ = version;
}

TDataTableLocks* TDataDirectoryLocks::SlotFor(std::string_view table_name) {
  if (locking_disabled_) return nullptr;
  std::string name = LockListName(table_name);
  DirectoryWriteLock();
  TDataTableLocks* slot = nullptr;
  try {
    RefreshSlots();
    slot = FindSlot(name);
    if (!slot) {
      if (slots_.size() >= static_cast<size_t>(lock_list::kMaxSlots))
        RaiseDatabaseError(VARSEK_DATABASEFULL);
      AppendSlot(name);
      try {
        WriteList();
      } catch (...) {
        slots_.pop_back();  // not in the file, so not handed out
        throw;
      }
      slot = slots_.back().get();
    }
  } catch (...) {
    try {
      DirectoryWriteUnlock();
    } catch (const EDatabaseError&) {
      // The slot allocation's own failure is on its way; a failing clean-up must not replace it.
    }
    throw;
  }
  DirectoryWriteUnlock();
  return slot;
}

// --- directory-wide locks ----------------------------------------------------------------------

void TDataDirectoryLocks::DirectoryReadLock() {
  if (locking_disabled_ || directory_read_locked_) return;
  // Directory locks are held briefly and alone.
  VARSEK_ASSERT(!directory_write_locked_);
  uint64_t start = DirectoryRegionStart(engine_);
  int32_t index =
      TryReadLock(engine_, lock_file_, start, kDirectoryLockRetryCount, kDirectoryLockWaitTime);
  if (index < 0) RaiseDatabaseError(VARSEK_LOCKREADLOCK);
  VARSEK_ASSERT(uint64_t(index) < kDirectoryRegionSize);
  directory_read_byte_ = start + static_cast<uint64_t>(index);
  directory_read_locked_ = true;
}

void TDataDirectoryLocks::DirectoryReadUnlock() {
  if (locking_disabled_) return;
  if (!directory_read_locked_) RaiseDatabaseError(VARSEK_LOCKREADUNLOCK);
  directory_read_locked_ = false;
  if (!lock_file_.UnlockBytes(directory_read_byte_, 1)) RaiseDatabaseError(VARSEK_LOCKREADUNLOCK);
}

void TDataDirectoryLocks::DirectoryWriteLock() {
  if (locking_disabled_ || directory_write_locked_) return;
  VARSEK_ASSERT(!directory_read_locked_);
  if (!TryLock(lock_file_, DirectoryRegionStart(engine_), kDirectoryRegionSize,
               kDirectoryLockRetryCount, kDirectoryLockWaitTime))
    RaiseDatabaseError(VARSEK_LOCKWRITELOCK);
  directory_write_locked_ = true;
}

void TDataDirectoryLocks::DirectoryWriteUnlock() {
  if (locking_disabled_) return;
  if (!directory_write_locked_) RaiseDatabaseError(VARSEK_LOCKWRITEUNLOCK);
  directory_write_locked_ = false;
  if (!lock_file_.UnlockBytes(DirectoryRegionStart(engine_), kDirectoryRegionSize))
    RaiseDatabaseError(VARSEK_LOCKWRITEUNLOCK);
}

void TDataDirectoryLocks::TransLockAll() {
  if (locking_disabled_ || trans_locked_all_) return;
  if (!TryLock(lock_file_, TransRegionStart(engine_), kTransRegionSize,
               engine_.TableTransLockRetryCount(), engine_.TableTransLockWaitTime()))
    RaiseDatabaseError(VARSEK_TRANSLOCK);
  trans_locked_all_ = true;
  for (auto& slot : slots_) slot->lock_flags_ |= kSlotTransLocked;
}

void TDataDirectoryLocks::TransUnlockAll() {
  if (locking_disabled_) return;
  if (!trans_locked_all_) RaiseDatabaseError(VARSEK_TRANSUNLOCK);
  trans_locked_all_ = false;
  for (auto& slot : slots_) slot->lock_flags_ &= ~kSlotTransLocked;
  if (!lock_file_.UnlockBytes(TransRegionStart(engine_), kTransRegionSize))
    RaiseDatabaseError(VARSEK_TRANSUNLOCK);
}

void TDataDirectoryLocks::WriteLockAll() {
  if (locking_disabled_ || write_locked_all_) return;
  if (!TryLock(lock_file_, AllTablesRegionStart(engine_), kAllTablesRegionSize,
               engine_.TableWriteLockRetryCount(), engine_.TableWriteLockWaitTime()))
    RaiseDatabaseError(VARSEK_TRANSLOCK);
  write_locked_all_ = true;
  for (auto& slot : slots_) slot->lock_flags_ |= kSlotWriteLocked;
}

void TDataDirectoryLocks::WriteUnlockAll() {
  if (locking_disabled_) return;
  if (!write_locked_all_) RaiseDatabaseError(VARSEK_TRANSUNLOCK);
  write_locked_all_ = false;
  for (auto& slot : slots_) slot->lock_flags_ &= ~kSlotWriteLocked;
  if (!lock_file_.UnlockBytes(AllTablesRegionStart(engine_), kAllTablesRegionSize))
    RaiseDatabaseError(VARSEK_TRANSUNLOCK);
}

}  // namespace varsek
