// TVARSEKDatabase: one database of a session component, standing for one open database
// directory (TDataDirectory) of its engine session while connected. Permanent databases are
// placed by the application and need a name that is not a path; temporary ones are made by the
// session for datasets whose DatabaseName matches no database (see session_component.h).
//
// How a dataset uses it: it gets the database from TVARSEKSession::OpenDatabase, registers with
// RegisterClient(this) (TCustomConnection) and opens its TDataCursor on *DataDirectory(); on
// closing it calls UnRegisterClient(this) and then TVARSEKSession::CloseDatabase. Disconnecting
// the database closes every registered dataset first, last registered first. IsTemporary() and
// UseCount() tell the state; KeepConnection keeps it connected without datasets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/connection.h"

namespace varsek {

class TDataDirectory;
class TVARSEKParams;
class TVARSEKQuery;
class TVARSEKSession;

class TVARSEKDatabase : public TCustomConnection {
 public:
  using TProgressEvent =
      std::function<void(TVARSEKDatabase& sender, const std::string& step, int32_t percent_done)>;
  using TLogEvent = std::function<void(TVARSEKDatabase& sender, const std::string& log_message)>;

  // Joins the list of its owner when that is a session component, else of the owner's automatic
  // session or the default session.
  explicit TVARSEKDatabase(TComponent* owner = nullptr);
  // Disconnects and leaves its session's list.
  ~TVARSEKDatabase() override;

  // --- properties (closed only: "Cannot perform this operation on an open database") ---
  const std::string& DatabaseName() const { return database_name_; }
  // "/" becomes "\"; a permanent database may not take a path ("Database name '%s' is not
  // valid") nor another database's name ("Database name '%s' already exists").
  void SetDatabaseName(const std::string& value);
  const std::string& Directory() const { return directory_; }
  // "/" becomes "\"; trailing delimiters are removed.
  void SetDirectory(const std::string& value);
  const std::string& RemoteDatabase() const { return remote_database_; }
  void SetRemoteDatabase(const std::string& value);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(const std::string& value);
  bool KeepConnection() const { return keep_connection_; }
  void SetKeepConnection(bool value) { keep_connection_ = value; }
  bool KeepTablesOpen() const { return keep_tables_open_; }
  void SetKeepTablesOpen(bool value);
  std::string EngineVersion() const;

  // --- state ---
  // The session whose list holds the database (null when its SessionName names none).
  TVARSEKSession* Session() const { return session_; }
  // The engine directory while connected, else null.
  TDataDirectory* DataDirectory() const { return directory_object_; }
  bool IsTemporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  // Uses taken through TVARSEKSession::OpenDatabase.
  int UseCount() const { return use_count_; }
  bool Attached() const { return attached_; }
  bool Disconnecting() const { return disconnecting_; }

  // --- transactions (connected only: "Cannot perform this operation on a closed database") ---
  // All tables when the list is empty. "Database '%s' already has an active transaction".
  void StartTransaction(const std::vector<std::string>& tables = {});
  // "Database '%s' has no active transaction" without one.
  void Commit(bool force_flush = true);
  void Rollback();
  bool InTransaction() const;

  // --- backup and restore of the connected database; progress and log lines go to the events
  // below. False when the operation failed (the log tells why). ---
  bool Backup(const std::string& backup_file_name, const std::string& description,
              uint8_t compression_level, const std::vector<std::string>& tables);
  bool GetBackupInfo(const std::string& backup_file_name, std::string& description, double& created,
                     std::vector<std::string>& tables);
  bool Restore(const std::string& backup_file_name, const std::vector<std::string>& tables);
  // Runs SQL text (a statement or a script) with the parameters (taken over as they are when
  // given and not empty) through the query, or a temporary query freed afterwards; connects the
  // database first. The rows the statements affected.
  uint32_t Execute(const std::string& sql, const TVARSEKParams* params = nullptr,
                   TVARSEKQuery* query = nullptr);

  // The table names of the connected database, without extensions.
  void GetTableNames(std::vector<std::string>& names);

  TProgressEvent OnBackupProgress, OnRestoreProgress;
  TLogEvent OnBackupLog, OnRestoreLog;

  // Binds a directory opened elsewhere (trigger wrappers); it is not closed on disconnect.
  void AttachDataDirectory(TDataDirectory& directory);

  // Used by the session component.
  void AddUse() { ++use_count_; }
  // Drops one use; the remaining count.
  int DropUse() { return use_count_ > 0 ? --use_count_ : 0; }
  void MoveToSession(TVARSEKSession* session);
  void ClearSessionName();

 protected:
  bool GetConnected() const override { return directory_object_ != nullptr; }
  void DoConnect() override;
  void DoDisconnect() override;

 private:
  void CheckClosed(bool changed) const;
  void CheckConnected() const;
  // Frees an unused temporary database of the session with that name; "Database name '%s'
  // already exists" for any other namesake.
  void CheckNameUnique(TVARSEKSession* session, const std::string& name);

  std::string database_name_;
  std::string directory_;
  std::string remote_database_;
  std::string session_name_;
  bool keep_connection_ = true;
  bool keep_tables_open_ = false;
  TVARSEKSession* session_ = nullptr;
  TDataDirectory* directory_object_ = nullptr;
  bool temporary_ = false;
  bool attached_ = false;
  bool disconnecting_ = false;
  int use_count_ = 0;
};

// Database name helpers shared by the session and the datasets.
// "/" becomes "\".
std::string NormalizeDatabaseName(const std::string& name);
// Contains ":" or "\", or "." followed by "\".
bool IsDatabasePath(const std::string& name);
// Trimmed, "/" as "\", trailing delimiters removed.
std::string DatabasePathKey(const std::string& path);

}  // namespace varsek
