#include "engine/core/data_table.h"

#include <algorithm>
#include <utility>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/lock_file.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/index_file.h"
#include "engine/util/cleanup_steps.h"
#include "engine/util/debug_assert.h"
#include "engine/util/engine_error.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"

namespace varsek {

// --- construction ------------------------------------------------------------------------------

TDataTable::TDataTable(TDataDirectory& directory, std::string_view table_name,
                       std::string_view display_name)
    : TStorageTable(directory.Engine(), CutShortText(TrimWhitespace(table_name)), display_name),
      engine_(directory.Engine()),
      directory_(&directory),
      session_(&directory.Session()),
      key_(TableKey(table_name)),
      in_memory_(directory.InMemory()) {
  MakeFiles();
  user_locks_ = std::make_unique<TTableUserLocks>(*session_, lock_host_);
}

TDataTable::TDataTable(TDataEngine& engine, std::string table_name)
    : TStorageTable(engine, std::move(table_name), {}),
      engine_(engine),
      key_(TableKey(TableName())) {
  MakeFiles();
}

void TDataTable::UseLockHost(TUserLockHost& host) {
  user_locks_ = std::make_unique<TTableUserLocks>(*session_, host);
}

TDataTable::~TDataTable() {
  try {
    CloseCompletely(false);
  } catch (...) {
    // A destructor must not throw.
  }
  ClearPendingErrors();
}

void TDataTable::MakeFiles() {
  data_file_ = std::make_unique<TDataFile>(*this, std::string(), in_memory_);
  index_file_ = std::make_unique<TIndexFile>(*this, std::string(), in_memory_);
  blob_file_ = std::make_unique<TBlobFile>(*this, std::string(), in_memory_);
}

void TDataTable::RequireDirectory() const {
  if (!directory_)
    throw EDatabaseError("The table '" + TableName() + "' has no database directory");
}

void TDataTable::TakeSessionSettings() {
  if (!session_) return;
  ForceBufferFlush = session_->ForceBufferFlush();
  StrictChangeDetection = session_->StrictChangeDetection();
}

void TDataTable::SetExclusive(bool value) {
  MutableState().SetOpenMode(value, State().ReadOnlyRequested(), Temporary());
}

void TDataTable::SetReadOnly(bool value) {
  MutableState().SetOpenMode(Exclusive(), value, Temporary());
}

void TDataTable::SetTemporary(bool value) {
  MutableState().SetOpenMode(Exclusive(), State().ReadOnlyRequested(), value);
}

// --- file names ----------------------------------------------------------------------------------

std::string TDataTable::FileNameFor(std::string_view table_name, std::string_view extension) const {
  if (directory_) return directory_->TableFileName(table_name, extension);
  return ReplaceExtension(TrimWhitespace(table_name), extension);
}

std::string TDataTable::DataFileName() const {
  return FileNameFor(TableName(),
                     Temporary() ? engine_.TableDataTempExtension() : engine_.TableDataExtension());
}

std::string TDataTable::IndexFileName() const {
  return FileNameFor(
      TableName(), Temporary() ? engine_.TableIndexTempExtension() : engine_.TableIndexExtension());
}

std::string TDataTable::BlobFileName() const {
  return FileNameFor(TableName(),
                     Temporary() ? engine_.TableBlobTempExtension() : engine_.TableBlobExtension());
}

std::string TDataTable::JournalFileName(std::string_view table_name) const {
  return FileNameFor(table_name, kTableJournalExtension);
}

bool TDataTable::BlobFileOpen() const { return blob_file_->IsOpen(); }

void TDataTable::UseBlobFile() {
  blob_file_->SetFileName(BlobFileName());
  blob_file_->SetBlockSize(data_file_->BlobBlockSize());
}

void TDataTable::SetFileOptions() {
  data_file_->SetFileName(DataFileName());
  index_file_->SetFileName(IndexFileName());
  // The BLOB file's name is looked up only for a table that has one (see UseBlobFile): a
  // missing file costs a search of the directory for its name in another case.
  for (TEngineFile* file :
       {static_cast<TEngineFile*>(data_file_.get()), static_cast<TEngineFile*>(index_file_.get()),
        static_cast<TEngineFile*>(blob_file_.get())}) {
    file->SetInMemory(in_memory_);
    file->SetExclusive(Exclusive());
    file->SetReadOnly(State().ReadOnlyRequested());
    file->SetTemporary(Temporary());
  }
}

// --- opening -------------------------------------------------------------------------------------

void TDataTable::Open(bool no_user, bool check_headers) {
  RequireDirectory();
  if (!no_user && open_count_ < UINT16_MAX) ++open_count_;
  TakeSessionSettings();
  if (IsOpen()) return;
  MutableState().Open();
  try {
    OpenStorage(check_headers);
  } catch (...) {
    try {
      CloseCompletely(false);
    } catch (...) {
      // The open's own failure is on its way; a failing clean-up must not replace it.
    }
    throw;
  }
}

void TDataTable::OpenStorage(bool check_headers) {
  indexes_missing_ = false;
  WrittenSinceOpen = false;
  SetFileOptions();
  OpenFiles();
  TDataDirectoryLocks* locks = directory_->Locks();
  slot_ = (Exclusive() || ReadOnlyByAttribute() || !locks) ? nullptr : locks->SlotFor(TableName());
  if (directory_ && !in_memory_ && !Temporary() && !ReadOnlyByAttribute()) {
    if (!journal_)
      journal_ = std::make_unique<TTableJournal>(engine_, JournalFileName(TableName()));
    journal_->SetFileName(JournalFileName(TableName()));
  }
  // A shared table's changes reach its files only through the journal: a unit is never
  // written early to make room in the cache.
  KeepDirtyUntilFlush = slot_ && UsesJournal();
  CheckHeadersUnderReadLock(check_headers);
}

void TDataTable::OpenFiles() {
  data_file_->Open([this](const uint8_t* stored_check) { return &SetPassword(stored_check); });
  password_ = data_file_->Password();
  OpenIndexFile();
  if (data_file_->BlobFieldCount() > 0) {
    UseBlobFile();
    blob_file_->Open();
  }
  MutableState().SetOpenedReadOnly(data_file_->ReadOnly() || index_file_->ReadOnly() ||
                                       (blob_file_->IsOpen() && blob_file_->ReadOnly()),
                                   data_file_->ReadOnlyByAttribute() ||
                                       index_file_->ReadOnlyByAttribute() ||
                                       (blob_file_->IsOpen() && blob_file_->ReadOnlyByAttribute()));
}

void TDataTable::OpenIndexFile() {
  const TIndexSchema schema{data_file_->IndexPageSize(), data_file_->Fields(),
                            data_file_->LocaleId()};
  try {
    index_file_->Open(schema);
    return;
  } catch (const EVARSEKEngineError& error) {
    // A missing or unreadable index file does not keep the table closed: it is made anew,
    // empty, and repair rebuilds the indexes from the records.
    if (error.ErrorCode() != VARSEK_OSENOENT && error.ErrorCode() != VARSEK_READERR) throw;
  }
  ClearPendingErrors();
  indexes_missing_ = true;
  // Created without the delete-on-close option, or closing it would remove it again.
  index_file_->SetTemporary(false);
  index_file_->Create(schema);
  index_file_->Close();
  index_file_->SetTemporary(Temporary());
  index_file_->SetExclusive(Exclusive());
  index_file_->SetReadOnly(State().ReadOnlyRequested());
  index_file_->Open(schema);
}

void TDataTable::CheckHeadersUnderReadLock(bool check_headers) {
  // Without a slot (exclusive, read-only or unlocked tables) nobody can be writing them.
  const bool locked = slot_ && slot_->ReadLock();
  try {
    RecoverFromJournal();
    ReadHeaders();
    if (check_headers) CheckHeaders();
  } catch (...) {
    if (locked) {
      try {
        slot_->ReadUnlock();
      } catch (...) {
        // The header check's own failure is on its way; a failing clean-up must not replace it.
      }
    }
    throw;
  }
  if (locked) slot_->ReadUnlock();
}

// --- closing -------------------------------------------------------------------------------------

void TDataTable::Close(bool discard, bool no_user) {
  if (!IsOpen()) return;
  if (!no_user && open_count_ > 0) --open_count_;
  if (InTransaction() || open_count_ > 0) return;
  if (!no_user && !Exclusive() && directory_ && directory_->KeepTablesOpen()) return;
  Shutdown(discard);
}

void TDataTable::CloseCompletely(bool discard) {
  if (!IsOpen()) return;
  open_count_ = 0;
  Shutdown(discard);
}

void TDataTable::Shutdown(bool discard) {
  TCleanupSteps steps;
  if (InTransaction()) {
    try {
      LeaveTransaction();
    } catch (...) {
      // The transaction's changes go with the buffers of a table that is closing, and its locks are
      // released below whatever happens: a failure to re-read its headers does not fail the close.
      // LeaveTransaction has left the transaction state before any step that can fail.
    }
  }

  CloseStorage(steps, discard);

  slot_ = nullptr;
  read_lock_holds_ = 0;
  KeepDirtyUntilFlush = false;
  password_ = nullptr;
  Cipher = nullptr;
  indexes_missing_ = false;
  WrittenSinceOpen = false;
  // A journaled change left unfinished ends here: its in-place writes were rolled back above.
  MutableState().Close();
  open_count_ = 0;
  CursorCount = 0;
  steps.RaiseFirst();
}

void TDataTable::CloseStorage(TCleanupSteps& steps, bool discard) {
  if (Exclusive() && !ReadOnly()) {
    steps.Run([&] {
      if (discard && Temporary())
        DiscardBuffers(false, false);
      else
        FlushChanges(true);
    });
  }
  if (user_locks_) {
    steps.Run([&] { ReleaseRecordLocks(false); });
    steps.Run([&] { ReleaseSemaphores(); });
  }
  if (slot_) {
    // Bytes the directory holds for all tables (an unrestricted transaction, a backup or a
    // restore) stay with it: the slot's unlock leaves them.
    steps.Run([&] { slot_->ReadUnlock(); });
    steps.Run([&] { slot_->WriteUnlock(true); });
  }
  // A change left unfinished in place (its flush failed or never came) goes back.
  if (journal_ && journal_->InPlace()) steps.Run([&] { journal_->AbortInPlace(ForceBufferFlush); });
  CloseFiles();
  if (journal_) journal_->Close();
}

// --- waiting in the directory's table cache ----------------------------------------------------

std::span<TBufferedFile* const> TDataTable::TableFiles() {
  table_files_ = {data_file_.get(), index_file_.get(), blob_file_.get()};
  return {table_files_.data(), data_file_->BlobFieldCount() > 0 ? 3u : 2u};
}

bool TDataTable::CanPark() const {
  if (State().OpenState() != TTableOpenState::Open || !directory_ || !slot_ ||
      State().Transaction() != TTableTransaction::None || InJournaledChange() || Exclusive() ||
      Temporary() || ReadOnlyByAttribute() || !data_file_->IsOpen() || !index_file_->IsOpen())
    return false;
  if (TableLocked() || TableLockDeferred() || read_lock_holds_ > 0) return false;
  // Outside a transaction every completed change of a shared table is written at once; what a
  // failed one left in the caches is not kept.
  return !HasUnwrittenChanges();
}

bool TDataTable::HasUnwrittenChanges() const {
  return data_file_->HeaderChanged() || data_file_->AnyDirty() || index_file_->AnyDirty() ||
         (blob_file_->IsOpen() && blob_file_->AnyDirty());
}

void TDataTable::Park() {
  VARSEK_ASSERT(CanPark());
  TCleanupSteps steps;
  steps.Run([&] { ReleaseRecordLocks(false); });
  steps.Run([&] { ReleaseSemaphores(); });
  steps.Run([&] { slot_->ReadUnlock(); });
  steps.Run([&] { slot_->WriteUnlock(true); });
  if (journal_) steps.Run([&] { journal_->Close(); });
  for (TBufferedFile* file : TableFiles()) file->ReleaseHandle();
  open_count_ = 0;
  CursorCount = 0;
  MutableState().Park();
  steps.RaiseFirst();
}

bool TDataTable::Resume() {
  VARSEK_ASSERT(Parked());
  TakeSessionSettings();
  const std::span<TBufferedFile* const> files = TableFiles();
  bool read_only = false, by_attribute = false;
  try {
    for (TBufferedFile* file : files) {
      file->SetReadOnly(State().ReadOnlyRequested());
      file->RetakeHandle();
      read_only = read_only || file->ReadOnly();
      by_attribute = by_attribute || file->ReadOnlyByAttribute();
    }
  } catch (const EVARSEKEngineError&) {
    ClearPendingErrors();  // the table is opened anew, which reports what stands in the way
    return false;
  }
  if (read_only || by_attribute) read_only = true;
  if (read_only != ReadOnly() || by_attribute != ReadOnlyByAttribute()) return false;
  if (password_) {
    const auto& active = session_->ActivePasswords();
    if (std::none_of(active.begin(), active.end(),
                     [&](const auto& password) { return password.get() == password_; }))
      return false;
  }
  if (!slot_->ReadLock()) return false;
  bool unchanged = false;
  try {
    std::array<uint8_t, data_header::kSize> bytes;
    if (!data_file_->File()->ReadHead(bytes.data(), bytes.size()) &&
        data_file_->ReadAt(0, bytes.data(), bytes.size()) != bytes.size())
      bytes.fill(0);
    const TDataHeader on_disk = TDataHeader::Decode(bytes.data());
    const TDataHeader& held = data_file_->Header();
    unchanged = on_disk.ChangeCounter == held.ChangeCounter &&
                on_disk.LastUpdatedStored == held.LastUpdatedStored &&
                on_disk.RecordSize == held.RecordSize && on_disk.FieldCount == held.FieldCount &&
                on_disk.NextRecordNumber == held.NextRecordNumber &&
                on_disk.RecordCount == held.RecordCount &&
                on_disk.LastRecordID == held.LastRecordID && !(journal_ && journal_->MayBeLive());
  } catch (const EVARSEKEngineError&) {
    ClearPendingErrors();
    unchanged = false;
  }
  slot_->ReadUnlock();
  if (!unchanged) return false;
  MutableState().Resume();
  return true;
}

void TDataTable::CloseFiles() {
  // A temporary table's files are deleted as their last handle closes.
  blob_file_->Close();
  index_file_->Close();
  data_file_->Close();
}

// --- creating, deleting, renaming ------------------------------------------------------------

void TDataTable::CreateFiles(const TTableDefinition& definition) {
  if (IsOpen()) engine_.RaiseEngineError(VARSEK_TABLEOPEN, {.TableName = DisplayName()});
  TakeSessionSettings();
  SetFileOptions();
  // A table being created is not yet a temporary one: closing would delete it.
  for (TEngineFile* file :
       {static_cast<TEngineFile*>(data_file_.get()), static_cast<TEngineFile*>(index_file_.get()),
        static_cast<TEngineFile*>(blob_file_.get())})
    file->SetTemporary(false);

  std::vector<TEngineFile*> created;
  try {
    data_file_->CreateTable(definition.Info, definition.Fields, definition.Password);
    created.push_back(data_file_.get());
    // A journal left by an earlier table of the name belongs to files that are gone.
    if (const std::string journal = JournalFileName(TableName());
        !in_memory_ && engine_.FileExists(journal, false))
      TEngineFile(engine_, journal, false).Delete();

    TIndexFile& index = *index_file_;
    index.Create({data_file_->IndexPageSize(), data_file_->Fields(), data_file_->LocaleId()});
    created.push_back(&index);
    if (definition.PrimaryIndex) index.SetPrimaryIndex(*definition.PrimaryIndex);
    for (const TIndexDescriptor& secondary : definition.SecondaryIndexes)
      index.AddSecondaryIndex(secondary);
    if (definition.TextIndex) index.ReplaceIndexDescriptor(kTextIndexSlot, *definition.TextIndex);
    TTextIndexParams params;
    if (definition.TextIndexParams)
      params = *definition.TextIndexParams;
    else
      TDataEngine::GetDefaultTextIndexParams(params.StopWords, params.SpaceChars,
                                             params.IncludeChars);
    index.WriteTextIndexParams(params);
    index.FlushDirty(false);
    index.WriteDescriptors();
    index.WriteHeader(true);

    if (data_file_->BlobFieldCount() > 0) {
      UseBlobFile();
      blob_file_->Create();
      created.push_back(blob_file_.get());
    }
    if (ForceBufferFlush)
      for (TEngineFile* file : created) file->FlushFile();
    // An open of this object that follows (a result table's) need not read them back.
    index.KeepWrittenDescriptors();
  } catch (...) {
    // No half-made table stays behind.
    for (TEngineFile* file : created) {
      file->Close();
      try {
        file->Delete();
      } catch (...) {
        // The creation's own failure is on its way; a failing clean-up must not replace it.
      }
    }
    CloseFiles();
    password_ = nullptr;
    Cipher = nullptr;
    WrittenSinceOpen = false;
    ClearPendingErrors();
    throw;
  }
  CloseFiles();
  password_ = nullptr;
  Cipher = nullptr;
  WrittenSinceOpen = false;
}

void TDataTable::DeleteFiles() {
  if (IsOpen()) engine_.RaiseEngineError(VARSEK_TABLEOPEN, {.TableName = DisplayName()});
  // The data file first: it is the one whose absence says the table is gone.
  const std::string names[] = {DataFileName(), IndexFileName(), BlobFileName(),
                               JournalFileName(TableName())};
  for (size_t i = 0; i < 4; ++i) {
    TEngineFile file(engine_, names[i], in_memory_);
    if (i == 0 || file.Exists()) file.Delete();
  }
}

void TDataTable::RenameFiles(std::string_view new_name, bool to_backup) {
  if (IsOpen()) engine_.RaiseEngineError(VARSEK_TABLEOPEN, {.TableName = DisplayName()});
  const std::string old_names[] = {DataFileName(), IndexFileName(), BlobFileName()};
  const std::string new_names[] = {
      FileNameFor(new_name,
                  to_backup ? engine_.TableDataBackupExtension() : engine_.TableDataExtension()),
      FileNameFor(new_name,
                  to_backup ? engine_.TableIndexBackupExtension() : engine_.TableIndexExtension()),
      FileNameFor(new_name,
                  to_backup ? engine_.TableBlobBackupExtension() : engine_.TableBlobExtension())};

  // Everything is checked before the first file moves, so that a refusal changes nothing.
  bool exists[3];
  for (size_t i = 0; i < 3; ++i) {
    exists[i] = engine_.FileExists(old_names[i], in_memory_);
    if (!exists[i] || SameName(old_names[i], new_names[i])) continue;
    if (engine_.FileExists(new_names[i], in_memory_)) {
      if (!to_backup)
        engine_.RaiseEngineError(VARSEK_OSEACCES, {.TableName = CutShortText(new_name)});
      TEngineFile(engine_, new_names[i], in_memory_).Delete();  // an older backup
    }
  }
  size_t moved = 0;
  try {
    for (; moved < 3; ++moved) {
      if (!exists[moved] || SameName(old_names[moved], new_names[moved])) continue;
      TEngineFile file(engine_, old_names[moved], in_memory_);
      file.Rename(new_names[moved]);
    }
  } catch (...) {
    // The files already moved go back, so that the table keeps all of them under one name.
    while (moved-- > 0) {
      if (!exists[moved] || SameName(old_names[moved], new_names[moved])) continue;
      try {
        TEngineFile(engine_, new_names[moved], in_memory_).Rename(old_names[moved]);
      } catch (...) {
        // The rename's own failure is on its way; a failing clean-up must not replace it.
      }
    }
    ClearPendingErrors();
    throw;
  }
  // The journal goes with the table's name; the files kept as a backup need none.
  const std::string old_journal = JournalFileName(TableName());
  try {
    if (engine_.FileExists(old_journal, in_memory_)) {
      if (to_backup) {
        TEngineFile(engine_, old_journal, in_memory_).Delete();
      } else {
        const std::string new_journal = JournalFileName(new_name);
        if (engine_.FileExists(new_journal, in_memory_))
          TEngineFile(engine_, new_journal, in_memory_).Delete();
        TEngineFile(engine_, old_journal, in_memory_).Rename(new_journal);
      }
    }
  } catch (...) {
    // The table's files have their new names; a journal left behind is found by its name.
    ClearPendingErrors();
  }
}

// --- table locks ---------------------------------------------------------------------------------

bool TDataTable::ReadLockForCacheMiss() {
  if (!slot_ || TableLocked()) return true;
  return !ReadLockTable();
}

bool TDataTable::ReadLockTable() {
  if (!slot_ || TableLocked()) return false;
  TakeSessionSettings();
  if (!slot_->ReadLock()) return false;
  return ReloadIfChanged();
}

void TDataTable::ReadUnlockTable() {
  if (!slot_ || TableLocked() || read_lock_holds_ > 0) return;
  slot_->ReadUnlock();
}

bool TDataTable::HoldReadLock() {
  const bool changed = ReadLockTable();
  ++read_lock_holds_;
  return changed;
}

void TDataTable::ReleaseReadLockHold() {
  VARSEK_ASSERT(read_lock_holds_ > 0);  // every release follows its hold
  if (read_lock_holds_ == 0 || --read_lock_holds_ > 0) return;
  ReadUnlockTable();
}

bool TDataTable::WriteLockTable() {
  if (!slot_ || TableLocked()) return false;
  TakeSessionSettings();
  // The write lock takes the whole table region, our own read byte included.
  if (slot_->ReadLocked() && !slot_->WriteLocked()) slot_->ReadUnlock();
  if (!slot_->WriteLock(!InTransaction())) return false;
  // Inside a transaction nobody else can have changed the table.
  return ReloadIfChanged();
}

void TDataTable::WriteUnlockTable() {
  if (!slot_ || TableLocked()) return;
  slot_->WriteUnlock(!InTransaction());
}

// --- record and table locks, semaphores ------------------------------------------------------

bool TDataTable::LockRecord(uint32_t record_number) {
  RequireDirectory();
  TakeSessionSettings();
  return user_locks_->LockRecord(record_number);
}

void TDataTable::UnlockRecord(uint32_t record_number) {
  RequireDirectory();
  user_locks_->UnlockRecord(record_number);
}

bool TDataTable::LockTable() {
  RequireDirectory();
  return user_locks_->LockTable();
}

void TDataTable::UnlockTable() {
  RequireDirectory();
  user_locks_->UnlockTable();
}

bool TDataTable::LockSemaphore(int32_t semaphore) {
  return user_locks_ && user_locks_->LockSemaphore(semaphore);
}

bool TDataTable::UnlockSemaphore(int32_t semaphore) {
  return user_locks_ && user_locks_->UnlockSemaphore(semaphore);
}

void TDataTable::ReleaseRecordLocks(bool transaction_end) {
  if (user_locks_) user_locks_->ReleaseRecordLocks(transaction_end);
}

void TDataTable::ReleaseSemaphores() {
  if (user_locks_) user_locks_->ReleaseSemaphores();
}

bool TDataTable::TLockHost::LockRecordByte(uint32_t record_number) {
  return table_.data_file_->LockRecordByte(record_number);
}

bool TDataTable::TLockHost::UnlockRecordByte(uint32_t record_number) {
  return table_.data_file_->UnlockRecordByte(record_number);
}

bool TDataTable::TLockHost::UnlockRecordRun(uint32_t first, uint32_t count) {
  // Record n's byte lies at LockRegionTop - n: the run's lowest byte is its last record's.
  const uint64_t last = uint64_t(first) + count - 1;
  if (first == 0 || count == 0 || int64_t(last) > table_.engine_.MaxRecordCount()) return false;
  if (count == 1) return table_.data_file_->UnlockRecordByte(first);
  TDataFile& file = *table_.data_file_;
  return file.UnlockByteRun(file.RecordLockOffset(uint32_t(last)), count);
}

bool TDataTable::TLockHost::LockRecordRange() { return table_.data_file_->LockRecordRange(); }

bool TDataTable::TLockHost::UnlockRecordRange() { return table_.data_file_->UnlockRecordRange(); }

bool TDataTable::TLockHost::LockSemaphoreByte(uint32_t semaphore) {
  return table_.data_file_->LockSemaphoreByte(semaphore);
}

bool TDataTable::TLockHost::UnlockSemaphoreByte(uint32_t semaphore) {
  return table_.data_file_->UnlockSemaphoreByte(semaphore);
}

// --- change detection and writing ----------------------------------------------------------

bool TDataTable::ReloadIfChanged() {
  if (!IsOpen() || !data_file_->IsOpen()) return false;
  if (!data_file_->ReloadHeaderIfChanged()) return false;
  // A changed counter may be a writer's that died in the middle of its commit.
  RecoverFromJournal();
  // Descriptors are not read again: they change only under exclusive access.
  data_file_->DropAll();
  if (index_file_->IsOpen()) {
    index_file_->ReadHeader();
    index_file_->DropAll();
  }
  if (blob_file_->IsOpen()) {
    blob_file_->ReadHeader();
    blob_file_->DropAll();
  }
  return true;
}

template <class File>
bool TDataTable::FlushOneFile(File& file, bool force_header, bool force_os_flush, bool trim_pools,
                              bool& anything_written) {
  const bool units = file.FlushDirty(false);
  // Descriptors before the header: the header's index count is what makes a new descriptor
  // count, so a crash between the two writes leaves the old table, not a counted empty slot.
  bool descriptors = false;
  if constexpr (requires { file.WriteDescriptors(); }) descriptors = file.WriteDescriptors();
  const bool header = file.WriteHeader(force_header || units);
  const bool written = units || header || descriptors;
  // A shared table is written only under its write region, or under the user's table lock,
  // which keeps the other writers out.
  VARSEK_ASSERT(!written || HoldsWriteAccess());
  if (written && (force_os_flush || ForceBufferFlush)) file.FlushFile();
  if (trim_pools) file.Trim();
  anything_written = anything_written || written;
  return header;
}

void TDataTable::FlushChanges(bool trim_pools, bool force_data_header, bool force_os_flush,
                              bool force_blob_header, bool force_index_header) {
  if (!IsOpen() || ReadOnly()) return;
  TakeSessionSettings();
  if (InTransaction()) {
    // Everything stays in the caches until the transaction commits.
    MarkChanged(force_data_header, force_index_header, force_blob_header);
    return;
  }
  // Changes of a shared table are made and written under its write region (or the user's table
  // lock); a flush without it finds nothing to write.
  VARSEK_ASSERT(!Parked() && (HoldsWriteAccess() || !HasUnwrittenChanges()));
  if (!UsesJournal())
    return WriteChanges(trim_pools, force_data_header, force_os_flush, force_blob_header,
                        force_index_header);
  if (journal_->InPlace()) {
    // A change written in place: its writes reach the files at once, journaled. A post that
    // had to write early ends with this flush; a journaled change ends with its own end.
    const bool force = force_os_flush || ForceBufferFlush;
    try {
      WriteChanges(trim_pools, force_data_header, false, force_blob_header, force_index_header);
      if (!InJournaledChange()) journal_->EndInPlace(force);
    } catch (...) {
      journal_->AbortInPlace(force);
      DropChangesAfterFailedWrite();
      throw;
    }
    return;
  }
  // The files only hand their writes to the journal, which then makes them reach the files
  // all or nothing.
  journal_->Begin(JournalFiles());
  try {
    WriteChanges(trim_pools, force_data_header, false, force_blob_header, force_index_header);
    // The data header goes first in place, so that other processes notice the commit: on a
    // shared table it must be among the writes.
    if (slot_ && journal_->CapturedAnything() && !journal_->CapturedDataHeader()) {
      VARSEK_ASSERT(HoldsWriteAccess());
      data_file_->WriteHeader(true);
    }
  } catch (...) {
    journal_->Abandon();
    DropChangesAfterFailedWrite();
    throw;
  }
  const bool force = force_os_flush || ForceBufferFlush;
  try {
    if (TDataDirectory::TCommitGroup* group = directory_ ? directory_->CommitGroup() : nullptr) {
      // One table of a commit over several: the directory writes them all once every journal
      // is live.
      if (journal_->Prepare(force, group->Marker)) group->Prepared.push_back(this);
    } else {
      journal_->Commit(force);
    }
  } catch (...) {
    DropChangesAfterFailedWrite();
    throw;
  }
}

void TDataTable::WriteChanges(bool trim_pools, bool force_data_header, bool force_os_flush,
                              bool force_blob_header, bool force_index_header) {
  bool written = false;
  const bool data_header =
      FlushOneFile(*data_file_, force_data_header, force_os_flush, trim_pools, written);
  bool other_header = false;
  if (index_file_->IsOpen())
    other_header |=
        FlushOneFile(*index_file_, force_index_header, force_os_flush, trim_pools, written);
  if (blob_file_->IsOpen())
    other_header |=
        FlushOneFile(*blob_file_, force_blob_header, force_os_flush, trim_pools, written);
  // The data header's counter is the one other processes watch: it must move with every
  // change of the table.
  if (other_header && !data_header) {
    VARSEK_ASSERT(HoldsWriteAccess());
    data_file_->WriteHeader(true);
    if (force_os_flush || ForceBufferFlush) data_file_->FlushFile();
  }
}

// --- the rollback journal ------------------------------------------------------------------------

void TDataTable::BeginJournaledChange() {
  if (!UsesJournal() || slot_ || InTransaction() || InJournaledChange()) return;
  TakeSessionSettings();
  // The change starts from files that hold everything done before it.
  FlushChanges();
  journal_->BeginInPlace(JournalFiles(), ForceBufferFlush);
  MutableState().BeginJournaledChange();
}

void TDataTable::EndJournaledChange() {
  if (!InJournaledChange()) return;
  MutableState().EndJournaledChange();
  // The flush writes what is left and ends the change, or rolls it back when it fails.
  try {
    FlushChanges();
  } catch (...) {
    try {
      DiscardBuffers(true, true, true);
    } catch (...) {
      // The flush's own failure is on its way; the next open reads the files again.
    }
    ClearPendingErrors();
    throw;
  }
}

void TDataTable::AbandonJournaledChange() {
  if (!InJournaledChange()) return;
  MutableState().EndJournaledChange();
  if (journal_->InPlace()) journal_->AbortInPlace(ForceBufferFlush);
  // What the caches, headers and descriptors say is the change's: the files say what was.
  try {
    DiscardBuffers(true, true, true);
  } catch (...) {
    // The change's own failure is on its way; the next open reads the files again.
  }
  ClearPendingErrors();
}

void TDataTable::BeforeEarlyWrite() {
  if (!UsesJournal() || slot_ || InTransaction() || journal_->InPlace()) return;
  journal_->BeginInPlace(JournalFiles(), ForceBufferFlush);
}

bool TDataTable::UsesJournal() const {
  return journal_ && IsOpen() && !ReadOnly() && !in_memory_ && !Temporary();
}

std::array<TEngineFile*, 3> TDataTable::JournalFiles() const {
  return {data_file_.get(), index_file_.get(), blob_file_->IsOpen() ? blob_file_.get() : nullptr};
}

void TDataTable::DropChangesAfterFailedWrite() {
  changes_dropped_ = true;
  try {
    DiscardBuffers(true, true);
  } catch (...) {
    // The write's own failure is on its way; the next lock reads the headers again.
  }
  ClearPendingErrors();
}

bool TDataTable::RecoverFromJournal() {
  // Without a lock slot only an exclusive table is safe from other writers; files that carry
  // the read-only attribute cannot be put back.
  if (!journal_ || !IsOpen() || in_memory_ || Temporary() || ReadOnlyByAttribute() ||
      (!slot_ && !Exclusive()) || journal_->InPlace() || !journal_->MayBeLive())
    return false;
  TakeSessionSettings();
  const bool hold_region = !slot_ || slot_->WriteLocked();
  const bool had_read_byte = slot_ && slot_->ReadLocked() && !slot_->WriteLocked();
  if (!hold_region) {
    if (had_read_byte) slot_->ReadUnlock();
    slot_->WriteLock(false);
  }
  TCleanupSteps steps;
  bool rolled_back = false;
  // Checked again under the region: another process may have rolled it back meanwhile.
  steps.Run([&] {
    // A table open read-only writes the files back through handles of its own.
    rolled_back = ReadOnly()
                      ? journal_->RollBackByName({DataFileName(), IndexFileName(),
                                                  blob_file_->IsOpen() ? BlobFileName() : ""},
                                                 ForceBufferFlush)
                      : journal_->RollBack(JournalFiles(), ForceBufferFlush);
  });
  if (rolled_back) {
    steps.Run([&] {
      data_file_->DropAll();
      data_file_->ReadHeader();
      // A change of an exclusive table (an index build) may have rewritten the index
      // descriptors that the open read before the roll-back.
      if (index_file_->IsOpen()) {
        index_file_->DropAll();
        index_file_->ReadHeader();
        index_file_->ReadDescriptors();
      }
    });
  }
  if (!hold_region) {
    steps.Run([&] { slot_->WriteUnlock(false); });
    if (had_read_byte) steps.Run([&] { slot_->ReadLock(); });
  }
  steps.RaiseFirst();
  return rolled_back;
}

void TDataTable::MarkChanged(bool data, bool index, bool blob) {
  if (data && data_file_->IsOpen()) data_file_->MarkHeaderChanged();
  if (index && index_file_->IsOpen()) index_file_->MarkHeaderChanged();
  if (blob && blob_file_->IsOpen()) blob_file_->MarkHeaderChanged();
}

void TDataTable::DiscardBuffers(bool trim_pools, bool reread_headers,
                                bool reread_index_descriptors) {
  // What a change written in place has written so far goes with the caches it came from.
  if (journal_ && journal_->InPlace()) journal_->AbortInPlace(ForceBufferFlush);
  for (TBufferedFile* file : {static_cast<TBufferedFile*>(data_file_.get()),
                              static_cast<TBufferedFile*>(index_file_.get()),
                              static_cast<TBufferedFile*>(blob_file_.get())}) {
    if (!file->IsOpen()) continue;
    file->DropAll();
    if (trim_pools) file->Trim();
    if (reread_headers) file->ReadHeader();
  }
  if (reread_index_descriptors && index_file_->IsOpen()) index_file_->ReadDescriptors();
}

void TDataTable::FlushOSBuffers() {
  TakeSessionSettings();
  if (!IsOpen() || ReadOnly() || ForceBufferFlush) return;
  if (data_file_->IsOpen()) data_file_->FlushFile();
  if (index_file_->IsOpen()) index_file_->FlushFile();
  if (blob_file_->IsOpen()) blob_file_->FlushFile();
}

void TDataTable::ReadHeaders() {
  if (data_file_->IsOpen()) data_file_->ReadHeader();
  if (index_file_->IsOpen()) index_file_->ReadHeader();
  if (blob_file_->IsOpen()) blob_file_->ReadHeader();
}

void TDataTable::CheckHeaders() {
  if (data_file_->IsOpen()) data_file_->CheckHeader();
  if (index_file_->IsOpen() && !indexes_missing_) index_file_->CheckHeader();
  if (blob_file_->IsOpen()) blob_file_->CheckHeader();
}

bool TDataTable::HoldsWriteAccess() const {
  return !slot_ || slot_->WriteLocked() || TableLocked();
}

void TDataTable::Empty() {
  VARSEK_ASSERT(HoldsWriteAccess());
  if (data_file_->IsOpen()) data_file_->Empty();
  if (index_file_->IsOpen()) index_file_->Empty();
  if (blob_file_->IsOpen()) blob_file_->Empty();
}

// --- transactions --------------------------------------------------------------------------------

void TDataTable::StartTransaction() {
  RequireDirectory();
  if (!IsOpen() || ReadOnly() || InTransaction()) return;
  // Locks are deferred only inside a transaction.
  VARSEK_ASSERT(!user_locks_ ||
                (user_locks_->DeferredRecordLocks().Empty() && !user_locks_->TableLockDeferred()));
  // A rollback returns an exclusive table to what it was when the transaction began.
  if (Exclusive()) FlushChanges();
  if (slot_) {
    if (directory_->RestrictedTransaction) {
      if (slot_->TransLock()) ReloadIfChanged();
    } else {
      slot_->MarkTransLocked(true);
      ReloadIfChanged();
    }
  }
  // Other writers are kept out by the transaction byte, or by the directory's whole region.
  VARSEK_ASSERT(!slot_ || slot_->TransLocked());
  MutableState().BeginTransaction();
}

void TDataTable::LeaveTransaction() {
  if (!InTransaction()) return;
  MutableState().EndTransaction();
  TCleanupSteps steps;
  steps.Run([&] { DiscardBuffers(true, true); });
  steps.Run([&] { ReleaseRecordLocks(true); });
  if (slot_) {
    if (directory_ && directory_->RestrictedTransaction)
      steps.Run([&] { slot_->TransUnlock(); });
    else
      slot_->MarkTransLocked(false);
  }
  steps.RaiseFirst();
  VARSEK_ASSERT(!slot_ || !slot_->TransLocked());
}

void TDataTable::Commit(bool force_flush, bool end_transaction) {
  RequireDirectory();
  if (!IsOpen() || ReadOnly() || !InTransaction()) return;
  // The table's own write region guards the writing in a restricted transaction; in an
  // unrestricted one the directory already holds the all-tables region.
  TDataTableLocks* own_region = directory_->RestrictedTransaction ? slot_ : nullptr;
  VARSEK_ASSERT(own_region || !slot_ || slot_->WriteLocked());
  // FlushChanges writes while the commit runs, as it does outside a transaction.
  MutableState().BeginCommit();
  changes_dropped_ = false;
  try {
    if (own_region) {
      // A read byte of this slot would block its own write region.
      if (own_region->ReadLocked() && !own_region->WriteLocked()) own_region->ReadUnlock();
      const bool took_region = !own_region->WriteLocked();
      own_region->WriteLock(false);
      VARSEK_ASSERT(own_region->WriteLocked());
      try {
        FlushChanges(end_transaction, false, force_flush);
      } catch (...) {
        if (took_region) {
          try {
            own_region->WriteUnlock(false);
          } catch (...) {
            // The commit's own failure is on its way; a failing clean-up must not replace it.
          }
        }
        throw;
      }
      if (took_region) own_region->WriteUnlock(false);
    } else {
      FlushChanges(end_transaction, false, force_flush);
    }
  } catch (...) {
    // What was not written stays cached: the transaction can be committed again or rolled
    // back. A write that failed has dropped the table's changes (the journal put the files
    // back): only a rollback is left.
    MutableState().FailCommit(changes_dropped_);
    throw;
  }
  MutableState().EndCommit(!end_transaction);
  if (!end_transaction) return;
  TCleanupSteps steps;
  steps.Run([&] { ReleaseRecordLocks(true); });
  if (slot_) {
    if (own_region)
      steps.Run([&] { slot_->TransUnlock(); });
    else
      slot_->MarkTransLocked(false);
  }
  steps.RaiseFirst();
  VARSEK_ASSERT(!InTransaction() && (!slot_ || !slot_->TransLocked()));
}

void TDataTable::Rollback() {
  if (ReadOnly()) return;
  LeaveTransaction();
}

void TDataTable::MarkTransactionDamaged() { MutableState().MarkTransactionDamaged(); }

// --- passwords -----------------------------------------------------------------------------------

TDataPassword& TDataTable::SetPassword(const uint8_t* stored_check) {
  RequireDirectory();
  TDataPassword& password =
      session_->UnlockTable(stored_check, DisplayName(), directory_->DisplayName());
  password_ = &password;
  Cipher = &password.Context();
  return password;
}

Md5Digest TDataTable::PasswordCheckFor(std::string_view password) const {
  const TDataPassword made(engine_.Crypto, password);
  return engine_.Crypto.PasswordCheckFor(made.Context(), made.Digest());
}

void TDataTable::EncryptBuffer(uint8_t* buffer, size_t length) const {
  if (Cipher) engine_.EncryptBuffer(*Cipher, buffer, length);
}

void TDataTable::DecryptBuffer(uint8_t* buffer, size_t length) const {
  if (Cipher) engine_.DecryptBuffer(*Cipher, buffer, length);
}

// --- header items --------------------------------------------------------------------------------

int32_t TDataTable::DataChangeCount() const { return data_file_->Header().ChangeCounter; }

int32_t TDataTable::IndexChangeCount() const { return index_file_->Header().ChangeCounter; }

int32_t TDataTable::BlobChangeCount() const {
  return blob_file_->IsOpen() ? blob_file_->Header().ChangeCounter : 0;
}

int32_t TDataTable::RecordCount() const { return data_file_->RecordCount(); }

uint16_t TDataTable::RecordSize() const { return data_file_->RecordSize(); }

uint16_t TDataTable::FieldCount() const { return data_file_->FieldCount(); }

uint16_t TDataTable::BlobFieldCount() const { return data_file_->BlobFieldCount(); }

std::span<const TFieldDescriptor> TDataTable::Fields() const { return data_file_->Fields(); }

const TIndexDescriptor& TDataTable::IndexDescriptor(int slot) const {
  return index_file_->Descriptor(slot);
}

int TDataTable::SecondaryIndexCount() const { return index_file_->SecondaryIndexCount(); }

uint32_t TDataTable::LocaleId() const { return data_file_->LocaleId(); }

uint64_t TDataTable::TableSize() {
  uint64_t size = 0;
  if (data_file_->IsOpen()) size += data_file_->EndOfUnits();
  if (index_file_->IsOpen()) size += index_file_->EndOfUnits();
  if (blob_file_->IsOpen()) size += blob_file_->EndOfUnits();
  return size;
}

}  // namespace varsek
