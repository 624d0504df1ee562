// The shared table object: one table as one session has it open in one database directory.
// It owns the table's three buffered files (data, index and BLOB file) with their caches, the
// table's lock slot and the locks it holds, its transaction state and its password. All cursors
// of the session on the table share the one object.
//
// Other sessions, in this process or elsewhere, have objects of their own and share only the
// files. They see this object's changes through the change counters of the file headers, which
// every lock checks: FlushChanges writes the data header whenever anything else of the table
// was written, so the data header's counter reflects every change.
//
// The open mode and transaction state are one value (engine/storage/table_state.h, which lists
// the states, the transitions and what holds in each), changed only in this object through its
// named transitions; everything else reads it.
//
// A table object made with only an engine (the second constructor) has no directory: the
// table files use it for their settings, and the operations that need a directory or a session
// refuse to run.
//
// A remote session's directory makes the remote form (TRemoteDataTable, engine/remote), which
// keeps a client copy of the server table's description and its user-lock bookkeeping: it
// overrides the steps that reach the files (OpenStorage, CloseStorage, FlushChanges) and holds
// no lock bytes here. Its files never open and it has no journal, so every step guarded by an
// open file or the journal passes it by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/table_locks.h"
#include "engine/storage/blowfish.h"
#include "engine/storage/crypto_hooks.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_page.h"
#include "engine/storage/md5.h"
#include "engine/storage/storage_table.h"
#include "engine/storage/table_header.h"
#include "engine/storage/table_journal.h"
#include "engine/util/safe_object.h"

namespace varsek {

class TBlobFile;
class TCleanupSteps;
class TDataDirectory;
class TDataEngine;
class TDataPassword;
class TDataSession;
class TDataTableLocks;
class TIndexFile;

// Everything a new table's files are created with. The cursor validates the definition before
// it hands it over (field and index rules, key lengths).
struct TTableDefinition {
  TTableInfo Info;
  std::vector<TFieldDescriptor> Fields;
  // None: the default primary index on RecordID.
  std::optional<TIndexDescriptor> PrimaryIndex;
  std::vector<TIndexDescriptor> SecondaryIndexes;
  // None: a full-text index without fields.
  std::optional<TIndexDescriptor> TextIndex;
  // None: the engine's default stop words and character sets.
  std::optional<TTextIndexParams> TextIndexParams;
  // Encrypts the table with this password (one of the session's).
  TDataPassword* Password = nullptr;
};

class TDataTable : public TStorageTable {
 public:
  // A table of a database directory; the name is cut to 255 characters.
  TDataTable(TDataDirectory& directory, std::string_view table_name,
             std::string_view display_name = {});
  // A table object without a directory, for the table files on their own.
  TDataTable(TDataEngine& engine, std::string table_name);
  // Closes the table completely (errors are swallowed).
  virtual ~TDataTable();
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  TDataEngine& Engine() const { return engine_; }
  TDataDirectory* Directory() const { return directory_; }
  TDataSession* Session() const { return session_; }
  // This object's identity (NextObjectSerial): unlike its address, never that of another.
  uint64_t Serial() const { return serial_; }
  // The table's files live in the memory-file registry (the "Memory" database).
  bool InMemory() const { return in_memory_; }

  bool ReadLockForCacheMiss() override;

  // --- state ---
  // Users (cursors, statements) holding the object open.
  uint16_t OpenCount() const { return open_count_; }
  // Ordinary cursors among the users; kept by the cursors.
  uint16_t CursorCount = 0;
  bool IsOpen() const { return State().IsOpen(); }
  // Read-only: asked for, or a file could only be opened for reading.
  bool ReadOnly() const { return State().ReadOnly(); }
  bool ReadOnlyByAttribute() const { return State().ReadOnlyByAttribute(); }
  // The files carry the temporary extensions and are deleted when the object closes.
  bool Temporary() const { return State().Temporary(); }
  // The index file was missing or unreadable at open and was made anew, empty.
  bool IndexesMissing() const { return indexes_missing_; }
  // The open mode of the next Open; ignored while the table is open.
  void SetExclusive(bool value);
  void SetReadOnly(bool value);
  void SetTemporary(bool value);

  // The table's lock slot: none for exclusive tables, tables whose files carry the read-only
  // attribute, and while the directory's locking is disabled.
  TDataTableLocks* Slot() const { return slot_; }
  // FlushChanges writes through the rollback journal: everything it writes reaches the files
  // all or nothing.
  bool WritesThroughJournal() const { return UsesJournal(); }

  // A change of an exclusive table too large to hold in the caches until its end (an index
  // build, emptying): from BeginJournaledChange on, its writes reach the files as they come,
  // the old bytes of each range reaching the journal first (table_journal.h), so that a crash
  // leaves the table as it was before the change. EndJournaledChange writes what is left and
  // ends it; AbandonJournaledChange puts the files back as they were and reads the headers and
  // index descriptors again. A table without a journal (in memory, temporary) or with a lock
  // slot (its changes go through the journaled flush) is left to FlushChanges.
  void BeginJournaledChange();
  void EndJournaledChange();
  void AbandonJournaledChange();
  bool InJournaledChange() const { return State().InJournaledChange(); }
  // A post on an exclusive table that must write a dirty unit early to make room in the cache
  // goes on in place through the journal, ended by its FlushChanges.
  void BeforeEarlyWrite() override;

  // --- files ---
  TDataFile& DataFile() const { return *data_file_; }
  TIndexFile& IndexFile() const { return *index_file_; }
  TBlobFile& BlobFile() const { return *blob_file_; }
  // The table has BLOB fields and its BLOB file is open.
  bool BlobFileOpen() const;
  // Directory path + table name with its extension replaced by the engine's data, index or
  // BLOB extension (the temporary ones for a temporary table).
  std::string DataFileName() const;
  std::string IndexFileName() const;
  std::string BlobFileName() const;

  // --- opening and closing ---

  // Unless no_user, adds a user; an open table stops there. Otherwise opens the three files,
  // recreating a missing or unreadable index file (IndexesMissing), finds the lock slot and,
  // under its read lock, re-reads the headers and (with check_headers) checks them. A failure
  // closes the object completely and is raised again.
  void Open(bool no_user, bool check_headers);
  // Unless no_user, removes a user. The table stays open while it has users, is in a
  // transaction, or (closing a user of a shared table) the directory keeps tables open.
  // Otherwise it is closed: an exclusive, writable table first writes its changes (or, with
  // discard, a temporary one drops them), then every lock is released and the files close.
  void Close(bool discard, bool no_user);
  // Closes whatever holds the table open: users, transaction (its changes are dropped) and
  // the directory's KeepTablesOpen.
  void CloseCompletely(bool discard);

  // --- waiting in the directory's table cache between statements ---
  // Whether the object may wait there once its last user has gone: an open shared table of a
  // local session, with a lock slot, outside a transaction, holding no unwritten change.
  bool CanPark() const;
  // Gives up everything it holds beyond memory - record locks, semaphores, slot locks, the
  // journal and the file handles with their share locks, so that anyone may open the table
  // exclusively meanwhile - and keeps its caches, headers and descriptors.
  void Park();
  // Takes the file handles again and checks, under the table read lock, that the data header
  // on disk is still the one the object holds: its change counter and write stamp move with
  // every write, so an equal header means that nobody wrote the table meanwhile and the caches
  // are current. False when the kept state cannot be used - a file is gone, held exclusively or
  // of another mode, the header moved, a writer's journal is left, or the password was removed;
  // the object must then be closed completely and the table opened anew.
  bool Resume();
  bool Parked() const { return State().Parked(); }

  // Creates the three files of a new table (the BLOB file only when it has BLOB fields) under
  // the table's names and closes them again; a table of the name is replaced. A failure
  // removes the files made so far. The table object must be closed.
  void CreateFiles(const TTableDefinition& definition);
  // Deletes the data and index file and the BLOB file, each when it exists (the table must be
  // closed).
  void DeleteFiles();
  // Gives each existing file the new name with its own extension, or with to_backup the
  // engine's backup extensions (replacing older backups). The table must be closed.
  void RenameFiles(std::string_view new_name, bool to_backup);

  // --- table locks (the slot's locks with change detection) ---
  // They do nothing without a slot or while the table lock is held.

  // Takes the read lock when the slot holds none of its locks; true when the table had been
  // changed by another process and was reloaded.
  bool ReadLockTable();
  void ReadUnlockTable();
  // Takes the write lock (with the transaction byte outside a transaction); a read lock of
  // this table is given up first, as the write lock covers its byte. True when the table had
  // been changed by another process and was reloaded.
  bool WriteLockTable();
  void WriteUnlockTable();
  // A statement that reads the table many times in a row (a join's lookups) holds the read
  // lock across them: HoldReadLock takes it (true, as ReadLockTable, when the table was
  // reloaded), and while a hold lasts ReadUnlockTable keeps it, so that the cursors' operations
  // take and release none of their own. Holds nest; the last release gives the lock up.
  bool HoldReadLock();
  void ReleaseReadLockHold();

  // --- record and table locks, semaphores (on the data file's lock bytes) ---
  bool LockRecord(uint32_t record_number);
  void UnlockRecord(uint32_t record_number);
  bool LockTable();
  void UnlockTable();
  bool LockSemaphore(int32_t semaphore);
  bool UnlockSemaphore(int32_t semaphore);
  void ReleaseRecordLocks(bool transaction_end);
  void ReleaseSemaphores();
  bool TableLocked() const { return user_locks_ && user_locks_->TableLocked(); }
  bool TableLockDeferred() const { return user_locks_ && user_locks_->TableLockDeferred(); }
  // The record locks (held and deferred) and semaphores; null without a directory.
  const TTableUserLocks* UserLocks() const { return user_locks_.get(); }

  // --- change detection and writing ---

  // Re-reads the data header; when its change counter moved, drops the data cache and
  // re-reads the index and BLOB headers, dropping their caches. True when changed.
  bool ReloadIfChanged();
  // Writes what changed: per file its dirty units, its header (when forced or anything was
  // written) and descriptors, flushing the OS buffers when asked or set; then the data header
  // when the index or BLOB header was written without it. Inside a transaction the forced
  // headers are only marked changed. Nothing for a read-only table.
  virtual void FlushChanges(bool trim_pools = false, bool force_data_header = false,
                            bool force_os_flush = false, bool force_blob_header = false,
                            bool force_index_header = false);
  // Marks the headers changed (counter + 1) without writing them.
  void MarkChanged(bool data, bool index, bool blob);
  // Drops the caches of the open files, and trims the pools, re-reads the headers and the index
  // descriptors when asked. A change written in place so far is rolled back first.
  void DiscardBuffers(bool trim_pools, bool reread_headers, bool reread_index_descriptors = false);
  // Flushes the OS buffers of the open files, unless the table is read-only or the session's
  // ForceBufferFlush already does it at every write.
  void FlushOSBuffers();
  void ReadHeaders();
  // The consistency checks of the data file, the index file (unless IndexesMissing) and the
  // BLOB file.
  void CheckHeaders();
  // Empties the open files.
  void Empty();
  // Whether this object may write the table's files now: it has no lock slot (exclusive,
  // read-only by attribute, unlocked directory), or holds the slot's write region (its own or
  // the directory's all-tables region), or the user's table lock.
  bool HoldsWriteAccess() const;

  // --- transactions ---
  // Joins the directory's transaction: nothing for a read-only table or one in a transaction
  // already. An exclusive table first writes its changes. In a restricted transaction the
  // table's transaction byte is taken, in an unrestricted one (whose region the directory
  // holds) the slot is only marked; either way the table is reloaded when others changed it.
  void StartTransaction();
  // Leaves the transaction without writing: the caches are dropped and the headers re-read,
  // the deferred record and table locks are released, and the transaction byte (restricted)
  // or mark (unrestricted) is given up. The table's part of a rollback.
  void LeaveTransaction();
  // Writes the changes the transaction cached: nothing for a read-only table or one outside a
  // transaction. In a restricted transaction the table's write region is held while its
  // caches and headers are written (10227, 10228) and, with end_transaction, its transaction
  // byte is released; in an unrestricted one the directory holds the all-tables region. With
  // end_transaction the table leaves the transaction and its deferred record and table locks
  // are released; without it the table stays in the transaction with its locks. A failure
  // leaves the table in the transaction with what was not written still cached.
  void Commit(bool force_flush, bool end_transaction);
  // Throws away every change since the transaction started (or since its last intermediate
  // commit): LeaveTransaction for a table that is in one and not read-only.
  void Rollback();
  // A modification failed after it had begun changing the caches of a table in a transaction:
  // the transaction can only be rolled back now.
  void MarkTransactionDamaged();

  // --- passwords ---
  // The password that opened the encrypted table, else null.
  TDataPassword* Password() const { return password_; }
  // Finds the session's password for a stored PasswordCheck (asking the application for more
  // while there is none), makes it the table's password and cipher; 10498 when none is found.
  TDataPassword& SetPassword(const uint8_t* stored_check);
  // The PasswordCheck a table encrypted with this password stores.
  Md5Digest PasswordCheckFor(std::string_view password) const;
  // Whole 8-byte blocks with the table's password context; nothing for a table that is not
  // encrypted.
  void EncryptBuffer(uint8_t* buffer, size_t length) const;
  void DecryptBuffer(uint8_t* buffer, size_t length) const;

  // --- header items ---
  int32_t DataChangeCount() const;
  int32_t IndexChangeCount() const;
  int32_t BlobChangeCount() const;  // 0 without a BLOB file
  int32_t RecordCount() const;
  uint16_t RecordSize() const;
  uint16_t FieldCount() const;
  uint16_t BlobFieldCount() const;
  std::span<const TFieldDescriptor> Fields() const;
  const TIndexDescriptor& IndexDescriptor(int slot) const;
  int SecondaryIndexCount() const;
  uint32_t LocaleId() const;
  // The sum of the three files' ends of units: the table's size on disk.
  uint64_t TableSize();

 protected:
  // The part of Open past the state change: the files, the lock slot, the journal and the
  // header checks (under the table read lock). A failure is raised; Open then closes the table.
  virtual void OpenStorage(bool check_headers);
  // The part of closing that reaches the files and locks: a flush of an exclusive table (or the
  // discard of a temporary one), the user locks and semaphores, the slot's locks, an unfinished
  // in-place change, the files and the journal. Each step runs through `steps`.
  virtual void CloseStorage(TCleanupSteps& steps, bool discard);
  // The user locks work on `host`'s lock bytes from now on (made in the constructor of a form
  // whose bytes are held elsewhere).
  void UseLockHost(TUserLockHost& host);

 private:
  friend class TDataDirectory;

  // The table object as its user locks see it.
  class TLockHost final : public TUserLockHost {
   public:
    explicit TLockHost(TDataTable& table) : table_(table) {}
    bool LockRecordByte(uint32_t record_number) override;
    bool UnlockRecordByte(uint32_t record_number) override;
    bool UnlockRecordRun(uint32_t first, uint32_t count) override;
    bool LockRecordRange() override;
    bool UnlockRecordRange() override;
    bool LockSemaphoreByte(uint32_t semaphore) override;
    bool UnlockSemaphoreByte(uint32_t semaphore) override;
    bool InTransaction() const override { return table_.InTransaction(); }
    TDataTableLocks* Slot() const override { return table_.slot_; }
    bool ReadLockTable() override { return table_.ReadLockTable(); }
    void ReadUnlockTable() override { table_.ReadUnlockTable(); }
    bool ReloadIfChanged() override { return table_.ReloadIfChanged(); }
    std::string LockDisplayName() const override { return table_.DisplayName(); }

   private:
    TDataTable& table_;
  };

  void MakeFiles();
  void RequireDirectory() const;
  void TakeSessionSettings();
  void SetFileOptions();
  // Names the BLOB file and sets its block size, before it is opened or created.
  void UseBlobFile();
  void OpenFiles();
  void OpenIndexFile();
  void CheckHeadersUnderReadLock(bool check_headers);
  // Steps of closing once nothing holds the table open.
  void Shutdown(bool discard);
  void CloseFiles();
  // Dirty units in a cache, or a data header marked changed and not yet written.
  bool HasUnwrittenChanges() const;
  // The three files, the BLOB file only when the table has BLOB fields.
  std::span<TBufferedFile* const> TableFiles();
  std::string FileNameFor(std::string_view table_name, std::string_view extension) const;
  // Writes one file's dirty units, header and descriptors; true when its header was written.
  template <class File>
  bool FlushOneFile(File& file, bool force_header, bool force_os_flush, bool trim_pools,
                    bool& anything_written);
  // Writes what the caches and headers hold (steps of FlushChanges past the transaction test).
  void WriteChanges(bool trim_pools, bool force_data_header, bool force_os_flush,
                    bool force_blob_header, bool force_index_header);

  // The rollback journal (table_journal.h): disk tables that can be written have one.
  std::string JournalFileName(std::string_view table_name) const;
  bool UsesJournal() const;
  std::array<TEngineFile*, 3> JournalFiles() const;
  // After a failed journaled write: the caches go, the headers are read again from the files,
  // which hold the state before it.
  void DropChangesAfterFailedWrite();
  // Rolls back a commit that a writer left unfinished, when the journal shows one: under the
  // table's write region, taken here for the purpose when it is not held (a read byte is given
  // up meanwhile and taken again). True when it rolled something back; the data header has
  // then been read again.
  bool RecoverFromJournal();

  TDataEngine& engine_;
  const uint64_t serial_ = NextObjectSerial();
  TDataDirectory* directory_ = nullptr;
  TDataSession* session_ = nullptr;
  std::string key_;  // what the directory finds the table by (TableKey)
  bool in_memory_ = false;

  uint16_t open_count_ = 0;
  bool indexes_missing_ = false;
  bool changes_dropped_ = false;  // by a failed journaled write since the commit began
  uint32_t read_lock_holds_ = 0;  // HoldReadLock
  std::array<TBufferedFile*, 3> table_files_{};  // TableFiles
  bool cache_when_closed_ = false;  // opened in a cache scope: waits in the cache once closed
  TDataTableLocks* slot_ = nullptr;
  TDataPassword* password_ = nullptr;

  std::unique_ptr<TDataFile> data_file_;
  std::unique_ptr<TIndexFile> index_file_;
  std::unique_ptr<TBlobFile> blob_file_;
  std::unique_ptr<TTableJournal> journal_;
  TLockHost lock_host_{*this};
  std::unique_ptr<TTableUserLocks> user_locks_;
};

}  // namespace varsek
