/*
 * Implements the database connection component: a named database registered with a session and
 * opened by attaching an engine data directory. Property setters refuse changes while connected,
 * except during loading, and keep names unique in the session. DoConnect opens the session and the
 * directory, and DoDisconnect closes every registered dataset before closing the directory.
 * Transactions, backup, restore and table lists forward to the open directory after
 * CheckConnected, and a directory attached from outside is never closed here.
 */
#include "components/database_component.h"

#include <algorithm>
#include <memory>

#include "components/engine_component.h"
#include "components/query_component.h"
#include "components/session_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/util/cleanup_steps.h"
#include "engine/util/trim_text.h"
#include "framework/dataset.h"
#include "framework/errors.h"
#include "framework/strings.h"

namespace varsek {

namespace {

constexpr const char* kDatabaseOpen = "Cannot perform this operation on an open database";
constexpr const char* kDatabaseClosed = "Cannot perform this operation on a closed database";
constexpr const char* kDatabaseNameMissing = "Database name is missing";
constexpr const char* kDatabaseNameInvalid = "Database name '%s' is not valid";
constexpr const char* kDatabaseExists = "Database name '%s' already exists";
constexpr const char* kTransactionActive = "Database '%s' already has an active transaction";
constexpr const char* kNoTransaction = "Database '%s' has no active transaction";

std::string SlashesToBackslashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string WithoutTrailingDelimiters(std::string text) {
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

}  // namespace

// Only slashes are normalized; case and trailing delimiters are kept, so the stored name is what
// the caller gave, written with backslashes.
std::string NormalizeDatabaseName(const std::string& name) { return SlashesToBackslashes(name); }

// A drive colon or either slash makes a name a path rather than an alias, e.g. 'C:data' and
// 'sub/db' are paths and 'Sales' is not.
bool IsDatabasePath(const std::string& name) {
  // "." followed by "\" already contains a "\".
  return name.find(':') != std::string::npos || name.find('\\') != std::string::npos ||
         name.find('/') != std::string::npos;
}

// The key used to compare paths is trimmed, backslashed and stripped of trailing delimiters, so
// 'C:/Data/' and 'C:\Data' compare equal.
std::string DatabasePathKey(const std::string& path) {
  return WithoutTrailingDelimiters(SlashesToBackslashes(std::string(TrimBlanks(path))));
}

// --- creation and destruction -----------------------------------------------------------------

TVARSEKDatabase::TVARSEKDatabase(TComponent* owner) : TCustomConnection(owner) {
  // The owning session wins, then the owner's automatic session, and only then the engine's
  // default session found by empty name, in which case session_name_ stays empty.
  TVARSEKSession* session = dynamic_cast<TVARSEKSession*>(owner);
  if (!session && owner) session = TVARSEKSession::AutoSessionOf(owner);
  if (session) {
    session_name_ = session->SessionName();
  } else {
    session = TVARSEKEngine::Global().FindSession("");
  }
  session_ = session;
  if (session_) session_->AddDatabase(this);
}

TVARSEKDatabase::~TVARSEKDatabase() {
  Destroying_();
  try {
    // Close runs before leaving the session, so datasets and the directory are released while the
    // session is still known.
    Close();
  } catch (...) {
    // A destructor must not throw.
  }
  if (session_) session_->RemoveDatabase(this);
}

std::string TVARSEKDatabase::EngineVersion() const { return kVARSEKEngineVersion; }

void TVARSEKDatabase::MoveToSession(TVARSEKSession* session) {
  if (session == session_) return;
  if (session_) session_->RemoveDatabase(this);
  session_ = session;
  if (session_) session_->AddDatabase(this);
}

void TVARSEKDatabase::ClearSessionName() { session_name_.clear(); }

// --- properties -------------------------------------------------------------------------------

void TVARSEKDatabase::CheckClosed(bool changed) const {
  // A change while loading is allowed, so streamed properties can be set in any order; an
  // unchanged value never raises.
  if (changed && Connected() && !Loading()) DatabaseError(kDatabaseOpen);
}

void TVARSEKDatabase::CheckConnected() const {
  if (!Connected()) DatabaseError(kDatabaseClosed);
}

void TVARSEKDatabase::CheckNameUnique(TVARSEKSession* session, const std::string& name) {
  if (!session || name.empty()) return;
  const bool path = IsDatabasePath(name);
  // Walks backward because deleting a temporary namesake removes it from the session's list
  // through its destructor.
  for (int i = session->DatabaseCount() - 1; i >= 0; --i) {
    TVARSEKDatabase* other = session->Databases(i);
    // The component itself and databases attached to a directory from outside are not counted as
    // namesakes.
    if (other == this || other->Attached()) continue;
    const bool same = path ? SameText(DatabasePathKey(other->DatabaseName()), DatabasePathKey(name))
                           : SameText(other->DatabaseName(), name);
    if (!same) continue;
    // A temporary namesake that no dataset uses gives way.
    if (other->IsTemporary() && other->UseCount() == 0 && other->DataSetCount() == 0) {
      delete other;
      continue;
    }
    // Raises on the first namesake that is in use or not temporary.
    DatabaseError(kDatabaseExists, {name});
  }
}

void TVARSEKDatabase::SetDatabaseName(const std::string& value) {
  const std::string name = NormalizeDatabaseName(value);
  if (name == database_name_) return;
  CheckClosed(true);
  // Only a temporary database may take a path as its name; any other must be an alias.
  if (!temporary_ && IsDatabasePath(name)) DatabaseError(kDatabaseNameInvalid, {name});
  CheckNameUnique(session_, name);
  database_name_ = name;
}

void TVARSEKDatabase::SetDirectory(const std::string& value) {
  const std::string directory = WithoutTrailingDelimiters(SlashesToBackslashes(value));
  CheckClosed(directory != directory_);
  directory_ = directory;
}

void TVARSEKDatabase::SetRemoteDatabase(const std::string& value) {
  CheckClosed(value != remote_database_);
  remote_database_ = value;
}

void TVARSEKDatabase::SetSessionName(const std::string& value) {
  if (value == session_name_) return;
  CheckClosed(true);
  session_name_ = value;
  // The session is looked up, not created; whatever FindSession returns becomes the session, and
  // MoveToSession accepts null.
  MoveToSession(TVARSEKEngine::Global().FindSession(value));
}

void TVARSEKDatabase::SetKeepTablesOpen(bool value) {
  CheckClosed(value != keep_tables_open_);
  keep_tables_open_ = value;
}

// --- connecting ---------------------------------------------------------------------------------

void TVARSEKDatabase::DoConnect() {
  if (database_name_.empty() && !temporary_) DatabaseError(kDatabaseNameMissing);
  // Connecting resolves the session by name again, opening it if needed, and moves the database
  // there, so a session name changed since creation is followed.
  TVARSEKSession& session = TVARSEKEngine::Global().OpenSession(session_name_);
  MoveToSession(&session);
  // Checked again in the target session, since the name was only checked in the previous one.
  CheckNameUnique(&session, database_name_);
  session.SetActive(true);
  TDataSession& engine_session = *session.EngineSession();
  if (engine_session.IsRemote()) {
    // A remote session opens the directory named by RemoteDatabase with an empty path; the local
    // name and Directory are not used.
    directory_object_ = &engine_session.OpenDataDirectory(remote_database_, "", keep_tables_open_);
  } else if (SameText(database_name_, kMemoryDatabaseName)) {
    // The memory database's path comes from the session's OnResolveDatabase handler when one is
    // set, otherwise it is empty.
    const std::string directory = engine_session.OnResolveDatabase
                                      ? engine_session.OnResolveDatabase(database_name_)
                                      : std::string();
    directory_object_ =
        &engine_session.OpenDataDirectory(kMemoryDatabaseName, directory, keep_tables_open_);
  } else {
    directory_object_ =
        &engine_session.OpenDataDirectory(database_name_, directory_, keep_tables_open_);
  }
  // A directory opened here belongs to this component and is closed on disconnect.
  attached_ = false;
}

void TVARSEKDatabase::DoDisconnect() {
  disconnecting_ = true;
  // Failures of the steps are raised through RaiseFirst only after the directory pointer and every
  // flag below are reset.
  TCleanupSteps steps;
  // Every dataset that uses the database closes first, last registered first.
  while (DataSetCount() > 0) {
    TDataSet* dataset = DataSets(DataSetCount() - 1);
    steps.Run([&] {
      dataset->Close();
      // A prepared query's statement lives in the directory that is about to go.
      if (auto* query = dynamic_cast<TVARSEKQuery*>(dataset)) query->UnPrepare();
    });
    // Unregistering is what shrinks DataSetCount and ends the loop, even when the close fails.
    UnRegisterClient(dataset);  // in case its close did not
  }
  TDataDirectory* directory = directory_object_;
  // The pointer is cleared before the directory is closed, so InTransaction and the forwarding
  // methods see no directory even if closing fails.
  directory_object_ = nullptr;
  // An attached directory belongs to whoever attached it and is left open.
  if (directory && !attached_ && session_ && session_->EngineSession())
    steps.Run([&] { session_->EngineSession()->CloseDataDirectory(directory); });
  attached_ = false;
  use_count_ = 0;
  disconnecting_ = false;
  steps.RaiseFirst();
}

void TVARSEKDatabase::AttachDataDirectory(TDataDirectory& directory) {
  if (Connected()) Close();
  directory_object_ = &directory;
  attached_ = true;
  // Name, path and table policy are copied from the directory, bypassing the setters' checks.
  database_name_ = directory.DatabaseName();
  directory_ = WithoutTrailingDelimiters(directory.DirectoryPath());
  keep_tables_open_ = directory.KeepTablesOpen();
}

// --- transactions -------------------------------------------------------------------------------

uint32_t TVARSEKDatabase::Execute(const std::string& sql, const TVARSEKParams* params,
                                  TVARSEKQuery* query) {
  Open();
  std::unique_ptr<TVARSEKQuery> temporary;
  if (query == nullptr) {
    temporary = std::make_unique<TVARSEKQuery>();
    query = temporary.get();
  } else {
    // A supplied query is closed and reconfigured in place: its session, database, SQL and, when
    // given, parameters are overwritten.
    query->Close();
  }
  query->SetSessionName(session_ ? session_->SessionName() : session_name_);
  query->SetDatabaseName(database_name_);
  query->SQL().SetText(sql);
  if (params != nullptr && params->Count() > 0) query->Params() = *params;
  query->ExecSQL();
  // Freeing the temporary query may free a temporary database, this one: nothing of it is
  // touched after the count is taken.
  return query->RowsAffected();
}

bool TVARSEKDatabase::InTransaction() const {
  return directory_object_ && directory_object_->InTransaction;
}

void TVARSEKDatabase::StartTransaction(const std::vector<std::string>& tables) {
  CheckConnected();
  // StartTransaction needs no active transaction, while Commit and Rollback need one; each raises
  // with the database name otherwise.
  if (InTransaction()) DatabaseError(kTransactionActive, {database_name_});
  directory_object_->StartTransaction(tables);
}

void TVARSEKDatabase::Commit(bool force_flush) {
  CheckConnected();
  if (!InTransaction()) DatabaseError(kNoTransaction, {database_name_});
  directory_object_->Commit(force_flush, true);
}

void TVARSEKDatabase::Rollback() {
  CheckConnected();
  if (!InTransaction()) DatabaseError(kNoTransaction, {database_name_});
  directory_object_->Rollback();
}

// --- backup and restore -------------------------------------------------------------------------

bool TVARSEKDatabase::Backup(const std::string& backup_file_name, const std::string& description,
                             uint8_t compression_level, const std::vector<std::string>& tables) {
  CheckConnected();
  TBackupEvents events;
  // Each lambda forwards to the component's event only when that event is assigned, passing the
  // component as sender.
  events.OnLog = [this](const std::string& message) {
    if (OnBackupLog) OnBackupLog(*this, message);
  };
  events.OnProgress = [this](const std::string& step, int32_t percent) {
    if (OnBackupProgress) OnBackupProgress(*this, step, percent);
  };
  return directory_object_->Backup(backup_file_name, description, compression_level, tables,
                                   events);
}

bool TVARSEKDatabase::GetBackupInfo(const std::string& backup_file_name, std::string& description,
                                    double& created, std::vector<std::string>& tables) {
  CheckConnected();
  return directory_object_->GetBackupInfo(backup_file_name, description, created, tables);
}

bool TVARSEKDatabase::Restore(const std::string& backup_file_name,
                              const std::vector<std::string>& tables) {
  CheckConnected();
  TBackupEvents events;
  events.OnLog = [this](const std::string& message) {
    if (OnRestoreLog) OnRestoreLog(*this, message);
  };
  events.OnProgress = [this](const std::string& step, int32_t percent) {
    if (OnRestoreProgress) OnRestoreProgress(*this, step, percent);
  };
  return directory_object_->Restore(backup_file_name, tables, events);
}

void TVARSEKDatabase::GetTableNames(std::vector<std::string>& names) {
  CheckConnected();
  directory_object_->TableNames(names, false);
}

}  // namespace varsek
