// A database directory as one session sees it: a directory on disk, or the in-memory database
// "Memory" whose files live in the memory-file registry. It owns the directory's lock-file
// manager, the table objects the session has open there, and the session's transaction state
// on the directory. The session makes one per directory its databases refer to and frees it
// with the last of them.
//
// A session is used by one thread at a time, so the directory and its tables take no lock of
// their own; between sessions and processes the lock file and the header change counters are
// the only coordination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/backup.h"
#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/util/safe_object.h"

namespace varsek {

class TDataEngine;
class TDataSession;

inline constexpr std::string_view kMemoryDatabaseName = "Memory";
inline constexpr size_t kMaxDatabaseNameLength = 60;

// How a table is to be opened (OpenTable).
struct TOpenTableOptions {
  std::string_view DisplayName = {};  // the name messages use; the table name when empty
  bool CheckHeaders = true;           // run the header consistency checks
  bool NoUser = false;                // open without adding a user (a transaction's table)
  bool QueryResult = false;           // a query result never joins a running transaction
  bool Temporary = false;             // temporary extensions, files deleted at close
  bool Exclusive = false;
};

// The local form: a directory of this process, with its lock file and table objects. The
// operations that a remote session's directory sends to its server instead are virtual; the
// remote form (engine/remote/remote_directory.h) overrides them. The session makes the form it
// is made as (TDataSession::MakeDirectory).
class TDataDirectory : public TSafeObject {
 public:
  // directory_path: with a trailing delimiter, empty for "Memory" without a directory. Opens
  // (or creates) the lock file at once.
  TDataDirectory(TDataSession& session, std::string_view directory_path,
                 std::string_view database_name);
  // Gives up a running transaction (its changes are dropped), frees the cursors, statements
  // and tables still registered, then the lock-file manager.
  ~TDataDirectory() override;

  TDataSession& Session() const { return session_; }
  TDataEngine& Engine() const;
  // At most 60 characters.
  const std::string& DatabaseName() const { return database_name_; }
  // With a trailing delimiter; empty for the in-memory database without a directory.
  const std::string& DirectoryPath() const { return directory_path_; }
  bool InMemory() const { return in_memory_; }
  // Whether the directory belongs to a remote session (for the cursor and the table, which
  // keep both forms in one class).
  bool IsRemote() const;
  // The name messages use: the path without its trailing delimiter as Linux writes it (the
  // database name when there is no path; a remote directory's is always the database name).
  virtual std::string DisplayName() const;
  // Whether this open directory is the one a session's OpenDataDirectory asks for: the same
  // directory, or the in-memory one alike (path as the session normalised it).
  virtual bool OpenedAs(std::string_view database_name, std::string_view path,
                        bool in_memory) const;
  // The last use was dropped and the directory is about to be freed: a remote one closes the
  // server's database. Nothing for a local one.
  virtual void Release() {}

  // The lock-file manager (local sessions only) and whether locking is disabled because the
  // lock file could not be created or written; such a directory refuses changes.
  TDataDirectoryLocks* Locks() const { return locks_.get(); }
  bool LockingDisabled() const { return locking_disabled_; }
  // 11013 naming the table while locking is disabled.
  void CheckChangesAllowed(std::string_view table_name) const;

  // Table objects stay open after their last user closes them (shared tables only).
  bool KeepTablesOpen() const { return keep_tables_open_; }
  void SetKeepTablesOpen(bool value) { keep_tables_open_ = value; }

  // The table cache: without KeepTablesOpen, a shared table that was opened while a cache
  // scope was alive (a SQL statement's) waits here once its last user has closed it, holding
  // nothing but memory (no file handle, no lock), so that the next statement on it keeps its
  // headers, descriptors and cached units. The next open takes it back after checking that
  // nobody wrote the table meanwhile (TDataTable::Resume), else opens the table anew. At most
  // kCachedTableLimit tables wait, the least recently used is closed first. Opening a table
  // exclusively, creating, renaming, deleting and restoring it close its waiting object.
  static constexpr size_t kCachedTableLimit = 16;
  // The waiting tables, least recently used first.
  const std::vector<std::unique_ptr<TDataTable>>& CachedTables() const { return cached_tables_; }
  // Closes every waiting table.
  void ClearTableCache();
  // While one is alive, tables this directory opens go to the table cache when closed.
  class TCacheScope {
   public:
    explicit TCacheScope(TDataDirectory& directory) : directory_(directory) {
      ++directory_.cache_scopes_;
    }
    ~TCacheScope() { --directory_.cache_scopes_; }
    TCacheScope(const TCacheScope&) = delete;
    TCacheScope& operator=(const TCacheScope&) = delete;

   private:
    TDataDirectory& directory_;
  };

  // How many of the session's databases refer to the directory.
  uint32_t UseCount() const { return use_count_; }
  void AddUse() { ++use_count_; }
  // Drops one use; true when none remains.
  bool DropUse();

  // --- tables ---

  // The open table objects, sorted by table name (trimmed, without extension, compared without
  // regard to case).
  const std::vector<std::unique_ptr<TDataTable>>& Tables() const { return tables_; }
  // The position of the table of that name, or where it would be inserted.
  bool FindTable(std::string_view name, size_t& position) const;
  TDataTable* FindTable(std::string_view name) const;
  // The tables of the directory (its data files), with or without the data extension.
  virtual void TableNames(std::vector<std::string>& names, bool with_extensions);
  // Creates a table's files. 11013 while locking is disabled, while an object of the name has
  // users or is in a transaction, or while another session or process has the table open; a
  // kept object is closed first. Nothing stays open afterwards. With open_next the object that
  // wrote the files is kept, closed, for the very next OpenTable of this directory when that
  // opens the table exclusively (a query's result table), which then need not make a new
  // object nor read back the index descriptors just written; any other call drops it.
  void CreateTable(std::string_view name, bool temporary, const TTableDefinition& definition,
                   bool open_next = false);
  // Opens a table, or adds a user to its open object. 11013 for an exclusive request on a table
  // in use, and for any request on a table another user has exclusively. A new object is
  // read-only while locking is disabled, and joins a running unrestricted transaction unless it
  // is a query result.
  TDataTable& OpenTable(std::string_view name, const TOpenTableOptions& options = {});
  // 11010 for an object that is not one of this directory's. Force closes and frees it at
  // once; otherwise one user is removed and the object is freed when nothing holds it open.
  void CloseTable(TDataTable& table, bool discard, bool force = false, bool no_user = false);
  // 11013 while locking is disabled, while the table has users or is in a transaction, while
  // anyone else has it open, or when a table of the new name exists; a kept object is closed
  // first. The BLOB file is renamed only when it exists.
  void RenameTable(std::string_view name, std::string_view new_name);
  void DeleteTable(std::string_view name);
  // An open object of the name, or the table's data file.
  virtual bool TableExists(std::string_view name);
  // Five digits of the thread identifier, a counter from 0 and the data extension: the first
  // such name that no table has.
  std::string MakeTempTableName();
  // Directory path + table name with its extension replaced by the given one, spelt as the
  // file system has it (see TableFilePath).
  std::string TableFileName(std::string_view table_name, std::string_view extension) const;
  // The table name (trimmed, without extension) as its data file spells it on disk; the name
  // given when no data file answers to it.
  std::string StoredTableName(std::string_view table_name) const;

  // One file of a table taking another's place: Source moves to Target, and the file Target
  // held moves to Backup (deleted when Backup is empty). Without a Source, Target only goes.
  struct TFileMove {
    std::string Source;
    std::string Target;
    std::string Backup;
  };
  // Carries out the moves (optimize, alter and restore putting new files in place) as one step
  // that a crash cannot split: they go into the table's move journal first, and whoever opens
  // the table next finishes them when this process died half-way. Runs under the directory
  // write lock, which an open that finds a journal takes too. With ForceFlush the directory is
  // flushed after the journal is written (before the first move) and after the last move
  // (before the journal is deleted), so that a power loss cannot split the moves either.
  void MoveTableFiles(std::string_view table_name, const std::vector<TFileMove>& moves);
  // Writes the table's move journal (flushed to the device) and nothing else.
  void WriteMoveJournal(std::string_view table_name, const std::vector<TFileMove>& moves);
  // Finishes the moves of a journal left for the table and deletes it; a journal cut short
  // before its end mark was never acted on and just goes.
  void FinishTableFileMoves(std::string_view table_name);
  // Flushes the directory's entries (of the table's files) to the device.
  void SyncDirectoryOf(std::string_view table_name);
  // Whether a move journal was left for the table, found without listing the directory.
  // data_file: the table's data file as spelt on disk, when the caller holds it open or parked
  // (which spares looking its spelling up); empty when unknown.
  bool MoveJournalLeft(std::string_view table_name, std::string_view data_file = {}) const;
  // Before a table object is made: finishes the moves a process that died while moving the
  // table's files left in its journal.
  virtual void FinishMovesLeft(std::string_view table_name);

  // --- transaction state (the transaction operations work on it) ---
  bool InTransaction = false;
  bool RestrictedTransaction = false;
  // A restricted transaction's tables, in lock order.
  std::vector<TDataTable*> TransactionTables;

  // A commit over several tables while it runs: the name of its mark (table_journal.h) and the
  // tables whose journals it has made live so far. Their FlushChanges only prepares.
  struct TCommitGroup {
    std::string Marker;
    std::vector<TDataTable*> Prepared;
  };
  TCommitGroup* CommitGroup() const { return commit_group_; }

  // --- transactions ---
  // Nothing while locking is disabled or a transaction runs. With table names the transaction
  // is restricted to those tables (opened without a user when they are not open yet), which
  // take their transaction bytes in slot order; without names it takes the whole transaction
  // region (10229) and every open table, and every table opened later except query results,
  // joins it. A failure undoes the partial start and is raised.
  virtual void StartTransaction(const std::vector<std::string>& tables = {});
  // Nothing outside a transaction or while locking is disabled. Writes the participating
  // tables' cached changes, the last table first (an unrestricted commit under the all-tables
  // write region, 10229 / 10230); force_flush flushes the operating system's buffers of every
  // written file. With end_transaction the transaction ends and the tables it alone held open
  // are closed; without it the transaction keeps running with its locks. A failure leaves the
  // tables not yet committed in the transaction.
  virtual void Commit(bool force_flush = false, bool end_transaction = true);
  // Nothing outside a transaction or while locking is disabled. Drops every participating
  // table's cached changes, ends the transaction and closes the tables it alone held open.
  virtual void Rollback();
  // Commits a running transaction with force_flush and end_transaction; for the operations
  // that must not run inside one (table maintenance, backup, restore).
  void CommitIfActive();
  // Closes and frees every table object without users that no transaction holds; a table a
  // statement used goes to the table cache instead.
  void CloseUnusedTables();

  // --- backup and restore (errors go to the log and the false result) ---
  // Writes the named tables of the directory into a new backup file, each file compressed at
  // compression_level 1 to 9 or plain at 0. No table can change while it runs.
  virtual bool Backup(std::string_view backup_file_name, std::string_view description,
                      uint8_t compression_level, const std::vector<std::string>& tables,
                      const TBackupEvents& events = {});
  // The header of a backup file: false for any failure.
  virtual bool GetBackupInfo(std::string_view backup_file_name, std::string& description,
                             double& created, std::vector<std::string>& tables);
  // Recreates the named tables that the backup holds; other sections are skipped. Every reader
  // and writer of the directory is kept out while it runs. A table's files are replaced only
  // once all of them were read from the backup.
  virtual bool Restore(std::string_view backup_file_name, const std::vector<std::string>& tables,
                       const TBackupEvents& events = {});

  // --- what a remote cursor reads of its remote directory (0 and unused for a local one) ---
  // The server's handle of the database, 0 until it is open there.
  uint32_t RemoteHandle() const { return remote_handle_; }
  // Closed server cursors of this database that their client cursors no longer use: the next
  // cursor takes one instead of sending CREATECURSOR, and a freed cursor's goes here instead
  // of FREECURSOR. The server frees them with the database or the session.
  static constexpr size_t kMaxSpareRemoteCursors = 4;
  std::vector<uint32_t> SpareRemoteCursors;

  // --- the session's cursors and SQL statements on this directory ---
  // Registered by their makers; whatever is still registered when the directory is freed is
  // freed with it. An owner that frees one itself unregisters it first.
  void AddCursor(TSafeObject* cursor) { cursors_.push_back(cursor); }
  void RemoveCursor(TSafeObject* cursor);
  const std::vector<TSafeObject*>& Cursors() const { return cursors_; }
  void AddStatement(TSafeObject* statement) { statements_.push_back(statement); }
  void RemoveStatement(TSafeObject* statement);
  const std::vector<TSafeObject*>& Statements() const { return statements_; }

  // 11013 while anyone else has the table's data file open (this session, another session of
  // the process or another process); 11010 when it does not exist.
  void CheckNotOpenElsewhere(std::string_view table_name);
  // Closes and frees a table object that only KeepTablesOpen or the table cache holds; 11013
  // when it has users or is in a transaction.
  void DropKeptTable(std::string_view name);

 protected:
  // The other forms' directory: no lock file, nothing on disk; the form fills in the rest.
  TDataDirectory(TDataSession& session, std::string_view database_name);
  void SetRemoteHandle(uint32_t handle) { remote_handle_ = handle; }
  // Where the database is, as the server told (cut to 255 characters).
  void SetLocation(std::string_view directory_path, bool in_memory);
  // A new table object of this directory's form, not yet open.
  virtual std::unique_ptr<TDataTable> MakeTable(std::string_view name,
                                                std::string_view display_name);

 private:
  // 11013 naming the table.
  [[noreturn]] void RaiseInUse(std::string_view table_name) const;
  void FreeTableAt(size_t position);
  // The table cache's side of OpenTable and CloseTable.
  std::unique_ptr<TDataTable> TakeCachedTable(std::string_view name,
                                              const TOpenTableOptions& options);
  // Makes, opens and returns a table object not yet in Tables.
  std::unique_ptr<TDataTable> OpenNewTable(std::string_view name, const TOpenTableOptions& options);
  // CreateTable's object kept for the open that follows (open_next), when it is that table's
  // and the open is exclusive; nullptr otherwise.
  std::unique_ptr<TDataTable> TakeCreatedTable(std::string_view name,
                                               const TOpenTableOptions& options);
  void CacheTable(size_t position);
  void DropCachedTable(std::string_view name);
  // Leaves the transaction in the given tables (last first) after a failed start.
  void UndoTransactionStart(const std::vector<TDataTable*>& joined, bool region_taken);
  // No table of the directory is in a transaction: what holds whenever the directory is not.
  bool NoTableInTransaction() const;
  // A table of the transaction holds a half-done modification in its caches: rolls the
  // transaction back and raises 8962 with that table's name.
  // The tables' commits, under the all-tables region for an unrestricted transaction.
  void CommitTables(bool force_flush, bool end_transaction);
  // Rolls the transaction back when a table's failed commit dropped its changes.
  void RollBackAfterFailedCommit();
  // Writes the prepared tables in place, commits them by creating the group's mark, kills
  // their journals and deletes the mark.
  void FinishCommitGroup(TCommitGroup& group, bool force_flush);
  static std::string NewCommitMarkName();
  // Before a restore replaces a table: rolls back what the old table's journal holds and
  // deletes the journal.
  void RetireTableJournal(const std::string& table_name);
  void RefuseDamagedCommit();
  // The name backup and restore log lines carry.
  std::string BackupLogName() const;
  // Writes one table's section of a backup.
  void BackupTable(TEngineFile& backup, std::string_view name, uint8_t compression_level,
                   const TBackupEvents& events);
  // Reads one section of a backup, restoring it when its table is one of `tables`.
  void RestoreSection(TEngineFile& backup, const std::vector<std::string>& tables,
                      const TBackupEvents& events);
  size_t PositionOf(const TDataTable& table) const;

  TDataSession& session_;
  std::string directory_path_;
  std::string database_name_;
  bool in_memory_ = false;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  TCommitGroup* commit_group_ = nullptr;
  bool commit_dropped_changes_ = false;
  bool locking_disabled_ = false;
  bool keep_tables_open_ = false;
  uint32_t use_count_ = 0;
  uint32_t remote_handle_ = 0;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  std::vector<std::unique_ptr<TDataTable>> cached_tables_;  // least recently used first
  std::unique_ptr<TDataTable> created_table_;               // CreateTable's with open_next, closed
  uint32_t cache_scopes_ = 0;
  std::vector<TSafeObject*> cursors_;
  std::vector<TSafeObject*> statements_;
};

// Table names that differ only in case are one name, on a file system that tells case apart
// too. The path of a table's file: `directory` + the table name with its extension replaced by
// `extension`, spelt as on disk - the name itself when a file of exactly that name exists, else
// the one file of the directory whose name differs from it only in case (extension included).
// When there is none, the name as given, except that the stem is spelt like the table's data
// file when that exists in another spelling, so that a table's files keep one spelling. When
// several spellings exist (made by another program) and none matches exactly, the engine cannot
// tell which is meant: the name as given is returned, which finds none of them, while `exists`
// still says that the name is taken. The directory part is used as given. Memory files are not
// looked up on disk; their registry compares names without regard to case.
// exists (optional): whether a file of the name exists in any spelling.
std::string TableFilePath(TDataEngine& engine, std::string_view directory,
                          std::string_view table_name, std::string_view extension, bool in_memory,
                          bool* exists = nullptr);

// The key tables are found by: the name trimmed, without its extension, at most 255 characters.
std::string TableKey(std::string_view table_name);
// The name with the extension of its last part replaced by `extension`.
std::string ReplaceExtension(std::string_view name, std::string_view extension);

}  // namespace varsek
