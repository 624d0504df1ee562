/*
 * Runs a session component: Activate builds a local or remote engine session, names it, copies the
 * stored settings and callbacks into it and, for a remote one, connects. Deactivate closes or
 * frees the session's databases, last first, then frees the engine session unless it was attached
 * from elsewhere. Property setters store values in fields. Some setters also forward the value to
 * a live engine session, and others refuse a change while active. Databases are tracked in
 * databases_ and shared through use counts: OpenDatabase adds one use, and CloseDatabase drops one
 * and closes or frees the database at none.
 */
#include "components/session_component.h"

#include <algorithm>
#include <atomic>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/query_params.h"
#include "engine/core/data_directory.h"
#include "engine/remote/remote_session.h"
#include "engine/sql/parameter_block.h"
#include "engine/util/error_codes.h"
#include "framework/errors.h"
#include "framework/strings.h"

namespace varsek {

namespace {

// Messages raised through DatabaseError. kSessionExists takes the clashing name as its one
// argument, as SetSessionName passes it.
constexpr const char* kSessionActive = "Cannot perform this operation on an active session";
constexpr const char* kSessionInactive = "Cannot perform this operation on an inactive session";
constexpr const char* kSessionExists = "Session name '%s' already exists";
constexpr const char* kSessionNameMissing = "Session name is missing";
constexpr const char* kAutoSessionRename =
    "Cannot perform this operation on the active auto-session";
constexpr const char* kAutoSessionExists = "This auto-session already exists";
constexpr const char* kAutoSessionOnly = "The active auto-session can be the only active session";
constexpr const char* kRemoteInServer = "Cannot activate a remote session with the server engine";
constexpr const char* kSessionLocal = "Cannot perform this operation on a local session";

// The settings of an engine session of the remote form, where a live change of compression,
// trace, timeout and ping reaches its connection; none for a local one or none at all.
TRemoteSettings* LiveRemoteSettings(TDataSession* session) {
  // A dynamic_cast of a null pointer yields null, so setters may pass engine_session_ of an
  // inactive session and simply get no live settings.
  auto* remote = dynamic_cast<TRemoteDataSession*>(session);
  return remote ? &remote->RemoteSettings() : nullptr;
}

// Function-local statics are built on first use, so a hook or prompt can be installed from another
// file's start-up code regardless of static initialization order.
TDataSetSessionNameHook& DataSetSessionNameHook() {
  static TDataSetSessionNameHook hook;
  return hook;
}
TPasswordPrompt& PasswordPrompt() {
  static TPasswordPrompt prompt;
  return prompt;
}
TRemoteLoginPrompt& RemoteLoginPrompt() {
  static TRemoteLoginPrompt prompt;
  return prompt;
}

// A value unique to each session component within the process, part of its engine session name.
std::atomic<uint32_t> g_next_session_id{0};

}  // namespace

// Each setter replaces the process-wide value. Callers test the function before calling it, so an
// empty one switches the feature off.
void SetDataSetSessionNameHook(TDataSetSessionNameHook hook) {
  DataSetSessionNameHook() = std::move(hook);
}
void SetPasswordPrompt(TPasswordPrompt prompt) { PasswordPrompt() = std::move(prompt); }
void SetRemoteLoginPrompt(TRemoteLoginPrompt prompt) { RemoteLoginPrompt() = std::move(prompt); }

// --- creation and destruction -----------------------------------------------------------------

TVARSEKSession::TVARSEKSession(TComponent* owner)
    : TActiveComponent(owner),
      procedure_params_(std::make_unique<TVARSEKParams>()),
      unique_id_(++g_next_session_id) {
  // The check comes before RegisterSession, so a second automatic session on the same owner throws
  // without ever being registered with the engine.
  if (owner && AutoSessionOf(owner)) DatabaseError(kAutoSessionExists);
  TVARSEKEngine::Global().RegisterSession(this);
}

TVARSEKSession::~TVARSEKSession() {
  Destroying_();
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  try {
    // Deactivate deletes the temporary databases, closes the rest and frees the engine session;
    // any error is swallowed so the clean-up below still runs.
    Deactivate();
  } catch (...) {
    // A destructor must not throw; the databases are moved or freed below either way.
  }
  // Owned components (temporary and wrapper databases) go while the lists still exist.
  DestroyComponents();
  // The databases placed elsewhere are closed and fall back to the default session (a
  // wrapper of a client's session on a server has none: it looks at no other session).
  TVARSEKSession* fallback = databases_.empty() ? nullptr : engine.FallbackSession(this);
  // The loop walks a copy, last first, so changes to databases_ while databases are closed or
  // moved do not disturb the iteration.
  std::vector<TVARSEKDatabase*> databases = databases_;
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    try {
      (*it)->Close();
    } catch (...) {
      // Still the destructor: each database moves to the fallback session, closed or not.
    }
    (*it)->ClearSessionName();
    (*it)->MoveToSession(fallback);
  }
  // The list is emptied whatever the moves left in it, so no pointer outlives the session.
  databases_.clear();
  // A value of -1 means no automatic number is held.
  if (auto_session_number_ >= 0) engine.ReleaseAutoSessionNumber(auto_session_number_);
  engine.UnregisterSession(this);
}

// Returns the first session owned by `owner` whose AutoSessionName is set. SetAutoSessionName
// refuses to set it when the owner has another session, so normally there is at most one.
TVARSEKSession* TVARSEKSession::AutoSessionOf(const TComponent* owner) {
  if (!owner) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    auto* session = dynamic_cast<TVARSEKSession*>(owner->Components(i));
    if (session && session->AutoSessionName()) return session;
  }
  return nullptr;
}

// An automatic session name is derived from the component name, so a rename recomputes it. For
// example, Name "Sess" with number 0 gives "Sess_1".
void TVARSEKSession::SetName(const std::string& name) {
  TComponent::SetName(name);
  if (auto_session_name_) ApplyAutoSessionName();
}

// --- activation -------------------------------------------------------------------------------

void TVARSEKSession::Activate() {
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  // A remote session cannot run inside the server engine; this is checked before anything is
  // activated.
  if (session_type_ == TSessionType::stRemote && engine.EngineType() == TEngineType::etServer)
    DatabaseError(kRemoteInServer);
  engine.SetActive(true);
  if (OnStartup) OnStartup(*this);
  // OnStartup runs before this check, so its handler may still supply the name. Active() is false
  // at that point, so SetSessionName accepts it.
  if (session_name_.empty()) DatabaseError(kSessionNameMissing);
  TVARSEKSession& default_session = engine.DefaultSession();
  // The default session is made active before any other session.
  if (&default_session != this) default_session.SetActive(true);

  TDataEngine& data_engine = engine.DataEngine();
  // The form is chosen here, once: a change of SessionType while inactive takes effect now.
  TDataSession* session = session_type_ == TSessionType::stRemote ? CreateRemoteSession(data_engine)
                                                                  : data_engine.CreateSession();
  // engine_session_ is set before the settings are copied. If anything below throws, Deactivate in
  // the catch finds the session and frees it, since attached_ is false.
  engine_session_ = session;
  attached_ = false;
  try {
    // The unique id keeps engine names distinct. For example, session "Main" with id 3 becomes
    // "Main_3".
    session->SetName(session_name_ + "_" + std::to_string(unique_id_));
    session->SetPrivateDir(private_dir_);
    session->SetStrictChangeDetection(strict_change_detection_);
    session->SetForceBufferFlush(force_buffer_flush_);
    session->SetLockRetryCount(lock_retry_count_);
    session->SetLockWaitTime(lock_wait_time_);
    session->SetLockProtocol(lock_protocol_);
    session->SetProgressSteps(progress_steps_);
    InstallCallbacks(*session);
    // AttachEngineSession reads LocalCallbacks to decide whether to take over Callbacks, and
    // sessions made here say yes.
    session->SetLocalCallbacks(true);
    if (auto* remote = dynamic_cast<TRemoteDataSession*>(session)) {
      // The stored remote settings must be in place before connecting, because the login uses
      // them.
      remote->RemoteSettings() = remote_;
      // Connects and logs in (through the login hook when the settings are not enough).
      ConnectRemoteSession(*remote);
    }
  } catch (...) {
    // Cleans up the half-built session, then rethrows the original error rather than any clean-up
    // error.
    try {
      Deactivate();
    } catch (...) {
      // The activation's own failure is on its way; a failing clean-up must not replace it.
    }
    throw;
  }
}

void TVARSEKSession::Deactivate() {
  // Inactive: nothing to do, which also makes a reentrant call harmless.
  if (!engine_session_) return;
  std::vector<TVARSEKDatabase*> databases = databases_;
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    TVARSEKDatabase* database = *it;
    // Skips entries that closing or freeing an earlier database already removed from databases_,
    // so none is touched after it left.
    if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) continue;
    // Temporary databases belong to this session and are deleted; permanent ones are only closed.
    if (database->IsTemporary())
      delete database;
    else
      database->Close();
  }
  TDataSession* session = engine_session_;
  const bool attached = attached_;
  // The fields are cleared first, so Active() reads false inside OnShutdown and during the
  // freeing, and a nested Deactivate returns at once.
  engine_session_ = nullptr;
  attached_ = false;
  // An attached engine session was made elsewhere and is left alive; only a session made by
  // Activate is freed.
  if (!attached) {
    // The callbacks capture `this`; they are emptied before the session is handed back to the
    // engine.
    session->Callbacks = {};
    session->ComponentCallbacks = {};
    TVARSEKEngine::Global().DataEngine().FreeSession(session);
  }
  if (OnShutdown) OnShutdown(*this);
}

void TVARSEKSession::AttachEngineSession(TDataSession& session) {
  // Any engine session this component made itself is deactivated and freed before the foreign one
  // is bound.
  if (Active()) SetActive(false);
  engine_session_ = &session;
  attached_ = true;
  session_name_ = session.Name();  // engine names are unique; no check against components
  // The engine session's settings are mirrored into the fields, so the getters report what the
  // attached session really uses.
  private_dir_ = session.GetPrivateDir();
  strict_change_detection_ = session.StrictChangeDetection();
  force_buffer_flush_ = session.ForceBufferFlush();
  lock_retry_count_ = session.LockRetryCount();
  lock_wait_time_ = session.LockWaitTime();
  lock_protocol_ = session.LockProtocol();
  progress_steps_ = session.ProgressSteps();
  // ComponentCallbacks is always re-pointed at this component. Callbacks is replaced only when the
  // session uses local callbacks.
  session.ComponentCallbacks.OnPasswordRequest = [this]() { return AskPassword(); };
  if (session.LocalCallbacks())
    session.Callbacks.OnPasswordRequest = [this]() { return AskPassword(); };
}

void TVARSEKSession::InstallCallbacks(TDataSession& session) {
  // One callback set is built and installed twice: copied into ComponentCallbacks, then moved into
  // Callbacks.
  TSessionCallbacks callbacks;
  callbacks.OnPasswordRequest = [this]() { return AskPassword(); };
  callbacks.OnRemoteLogin = [this](std::string& user_name, std::string& password) {
    // The component event decides alone when set, even when it leaves continue_ false. The
    // process-wide prompt is used only without it, and with neither the login is refused.
    bool continue_ = false;
    if (OnRemoteLogin) {
      OnRemoteLogin(*this, user_name, password, continue_);
      return continue_;
    }
    if (RemoteLoginPrompt()) return RemoteLoginPrompt()(user_name, password);
    return false;
  };
  callbacks.OnRemoteTimeout = [this]() {
    // Without a handler stay_connected stays false.
    bool stay_connected = false;
    if (OnRemoteTimeout) OnRemoteTimeout(*this, stay_connected);
    return stay_connected;
  };
  callbacks.OnRemoteSendProgress = [this](uint32_t bytes, uint8_t percent) {
    if (OnRemoteSendProgress) OnRemoteSendProgress(*this, bytes, percent);
  };
  callbacks.OnRemoteReceiveProgress = [this](uint32_t bytes, uint8_t percent) {
    if (OnRemoteReceiveProgress) OnRemoteReceiveProgress(*this, bytes, percent);
  };
  callbacks.OnRemoteTrace = [this](const TTraceRecord& record) {
    if (OnRemoteTrace) OnRemoteTrace(*this, record);
  };
  callbacks.OnRemoteReconnect = [this](bool& continue_trying, bool& stop_asking) {
    if (OnRemoteReconnect) OnRemoteReconnect(*this, continue_trying, stop_asking);
  };
  callbacks.OnRemoteProcedureProgress = [this](std::string_view status, uint16_t percent,
                                               bool& continue_running) {
    // The engine's continue flag is turned into the event's abort flag and back. For example, true
    // becomes abort false; a handler setting abort true makes continue_running false. Without a
    // handler the flag is unchanged.
    bool abort = !continue_running;
    if (OnRemoteProcedureProgress) OnRemoteProcedureProgress(*this, status, percent, abort);
    continue_running = !abort;
  };
  session.ComponentCallbacks = callbacks;
  session.Callbacks = std::move(callbacks);
}

bool TVARSEKSession::AskPassword() {
  bool continue_ = false;
  // Order: the component event, then nothing on a server engine, then the process-wide prompt,
  // otherwise false.
  if (OnPassword) {
    OnPassword(*this, continue_);
    return continue_;
  }
  if (TVARSEKEngine::Global().EngineType() == TEngineType::etServer) return false;
  if (PasswordPrompt()) return PasswordPrompt()();
  return false;
}

// --- properties -------------------------------------------------------------------------------

void TVARSEKSession::CheckInactive(bool changed) const {
  // Throws only when the value really changes while active; while loading, properties may still be
  // set.
  if (changed && Active() && !Loading()) DatabaseError(kSessionActive);
}

void TVARSEKSession::SetSessionName(const std::string& value) {
  // An automatic session refuses hand-made renames outside loading. ApplyAutoSessionName clears
  // the flag around its own call to get past this.
  if (auto_session_name_ && !Loading()) DatabaseError(kAutoSessionRename);
  if (value == session_name_) return;
  CheckInactive(true);
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  if (!value.empty()) {
    // Uniqueness is checked with SameText against the other sessions; attached sessions are
    // skipped because their names come from the engine.
    for (int i = 0; i < engine.SessionCount(); ++i) {
      TVARSEKSession* other = engine.Sessions(i);
      if (other != this && !other->Attached() && SameText(other->SessionName(), value))
        DatabaseError(kSessionExists, {value});
    }
  }
  // Only unconnected databases that named the old, non-empty name are renamed to follow the
  // session.
  const std::string old_name = session_name_;
  session_name_ = value;
  // The databases that named this session follow it.
  for (TVARSEKDatabase* database : databases_)
    if (!old_name.empty() && SameText(database->SessionName(), old_name) && !database->Connected())
      database->SetSessionName(value);
}

void TVARSEKSession::SetAutoSessionName(bool value) {
  if (value == auto_session_name_) return;
  CheckInactive(true);
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  if (value) {
    // Becoming automatic requires this to be the owner's only session component.
    if (Owner()) {
      for (int i = 0; i < Owner()->ComponentCount(); ++i) {
        auto* other = dynamic_cast<TVARSEKSession*>(Owner()->Components(i));
        if (other && other != this) DatabaseError(kAutoSessionOnly);
      }
    }
    auto_session_number_ = engine.AllocateAutoSessionNumber();
    auto_session_name_ = true;
    // If the rename fails, the flag and the allocated number are rolled back before rethrowing.
    try {
      ApplyAutoSessionName();
    } catch (...) {
      auto_session_name_ = false;
      engine.ReleaseAutoSessionNumber(auto_session_number_);
      auto_session_number_ = -1;
      throw;
    }
  } else {
    auto_session_name_ = false;
    engine.ReleaseAutoSessionNumber(auto_session_number_);
    auto_session_number_ = -1;
  }
}

void TVARSEKSession::ApplyAutoSessionName() {
  // The shown name counts from one. For example, Name "Sess" with auto_session_number_ 0 gives
  // "Sess_1".
  const std::string name = Name() + "_" + std::to_string(auto_session_number_ + 1);
  if (name != session_name_) {
    CheckInactive(true);
    const bool flag = auto_session_name_;
    auto_session_name_ = false;  // the rename is the session's own, not a hand-made one
    try {
      SetSessionName(name);
    } catch (...) {
      auto_session_name_ = flag;
      throw;
    }
    auto_session_name_ = flag;
  }
  // Without an owner there are no sibling databases or datasets to rename.
  if (!Owner()) return;
  for (int i = 0; i < Owner()->ComponentCount(); ++i) {
    TComponent* component = Owner()->Components(i);
    if (auto* database = dynamic_cast<TVARSEKDatabase*>(component)) {
      if (database->SessionName() != name && !database->Connected()) database->SetSessionName(name);
    } else if (DataSetSessionNameHook()) {
      DataSetSessionNameHook()(*component, name);
    }
  }
}

void TVARSEKSession::SetSessionType(TSessionType value) {
  // Only allowed while inactive; Activate reads the type when it builds the engine session.
  CheckInactive(value != session_type_);
  session_type_ = value;
}

void TVARSEKSession::SetPrivateDir(const std::string& value) {
  private_dir_ = value;
  // Changed while active, the value also reaches the live engine session at once.
  if (engine_session_) engine_session_->SetPrivateDir(value);
}

void TVARSEKSession::SetProgressSteps(uint16_t value) {
  // Values above 100 are ignored without an error. For example, 150 keeps the previous setting.
  if (value > 100) return;
  progress_steps_ = value;
  if (engine_session_) engine_session_->SetProgressSteps(value);
}

void TVARSEKSession::SetForceBufferFlush(bool value) {
  force_buffer_flush_ = value;
  if (engine_session_) engine_session_->SetForceBufferFlush(value);
}

void TVARSEKSession::SetStrictChangeDetection(bool value) {
  strict_change_detection_ = value;
  if (engine_session_) engine_session_->SetStrictChangeDetection(value);
}

void TVARSEKSession::SetLockRetryCount(uint8_t value) {
  lock_retry_count_ = value;
  if (engine_session_) engine_session_->SetLockRetryCount(value);
}

void TVARSEKSession::SetLockWaitTime(uint16_t value) {
  lock_wait_time_ = value;
  if (engine_session_) engine_session_->SetLockWaitTime(value);
}

void TVARSEKSession::SetLockProtocol(TLockProtocol value) {
  lock_protocol_ = value;
  if (engine_session_) engine_session_->SetLockProtocol(value);
}

void TVARSEKSession::SetRemoteEncryption(bool value) {
  // Connection settings only reach the engine session at Activate, so they cannot change while
  // active.
  CheckInactive(value != remote_.Encryption);
  remote_.Encryption = value;
}
void TVARSEKSession::SetRemoteEncryptionPassword(const std::string& value) {
  CheckInactive(value != remote_.EncryptionPassword);
  remote_.EncryptionPassword = value;
}
void TVARSEKSession::SetRemoteCompression(uint8_t value) {
  // Clamped to 0..9, for example 12 becomes 9, and forwarded live only to a remote engine session.
  remote_.Compression = std::min<uint8_t>(value, 9);
  if (TRemoteSettings* settings = LiveRemoteSettings(engine_session_))
    settings->Compression = remote_.Compression;
}
void TVARSEKSession::SetRemoteHost(const std::string& value) {
  CheckInactive(value != remote_.Host);
  remote_.Host = value;
}
void TVARSEKSession::SetRemoteAddress(const std::string& value) {
  CheckInactive(value != remote_.Address);
  remote_.Address = value;
}
void TVARSEKSession::SetRemotePort(int32_t value) {
  CheckInactive(value != remote_.Port);
  remote_.Port = value;
}
void TVARSEKSession::SetRemoteService(const std::string& value) {
  CheckInactive(value != remote_.Service);
  remote_.Service = value;
}
void TVARSEKSession::SetRemoteTrace(bool value) {
  remote_.Trace = value;
  if (TRemoteSettings* settings = LiveRemoteSettings(engine_session_)) settings->Trace = value;
}
void TVARSEKSession::SetRemoteUser(const std::string& value) {
  CheckInactive(value != remote_.User);
  remote_.User = value;
}
void TVARSEKSession::SetRemotePassword(const std::string& value) {
  CheckInactive(value != remote_.Password);
  remote_.Password = value;
}
void TVARSEKSession::SetRemoteTimeout(uint16_t value) {
  // Floor of 60. For example, 10 becomes 60 while 120 stays 120.
  remote_.Timeout = std::max<uint16_t>(value, 60);
  if (TRemoteSettings* settings = LiveRemoteSettings(engine_session_))
    settings->Timeout = remote_.Timeout;
}
void TVARSEKSession::SetRemotePing(bool value) {
  remote_.Ping = value;
  if (TRemoteSettings* settings = LiveRemoteSettings(engine_session_)) settings->Ping = value;
}
void TVARSEKSession::SetRemotePingInterval(uint16_t value) {
  // Floor of 30. For example, 5 becomes 30.
  remote_.PingInterval = std::max<uint16_t>(value, 30);
  if (TRemoteSettings* settings = LiveRemoteSettings(engine_session_))
    settings->PingInterval = remote_.PingInterval;
}
void TVARSEKSession::SetRemoteTLS(bool value) {
  CheckInactive(value != remote_.TLS);
  remote_.TLS = value;
}
void TVARSEKSession::SetRemoteTLSCAFile(const std::string& value) {
  CheckInactive(value != remote_.TLSCAFile);
  remote_.TLSCAFile = value;
}
void TVARSEKSession::SetRemoteTLSVerify(bool value) {
  CheckInactive(value != remote_.TLSVerify);
  remote_.TLSVerify = value;
}

std::string TVARSEKSession::EngineVersion() const { return kVARSEKEngineVersion; }

// --- server procedures --------------------------------------------------------------------------

void TVARSEKSession::CallRemoteProcedure(const std::string& procedure_name) {
  if (!engine_session_) DatabaseError(kSessionInactive);
  if (!engine_session_->IsRemote()) DatabaseError(kSessionLocal);
  // The component parameters are serialized into a block for the call. Results replace
  // ProcedureParams only once they convert back; damaged results raise VARSEK_REMOTEUNKNOWN and
  // leave the parameters as they were.
  TProcedureParams params = ToProcedureParams(procedure_params_->ToBlock());
  engine_session_->CallRemoteProcedure(procedure_name, params);
  TParameterBlock results;
  if (!FromProcedureParams(params, results))
    engine_session_->Engine().RaiseEngineError(
        VARSEK_REMOTEUNKNOWN,
        {.ProcedureName = procedure_name, .DetailMessage = "damaged result parameters"});
  procedure_params_->FromBlock(results);
}

bool TVARSEKSession::SendProcedureProgress(const std::string& status, uint16_t percent_done) {
  // With no engine session there is no client to ask, so the answer is true and the handler keeps
  // running.
  return !engine_session_ || engine_session_->ProcedureProgress(status, percent_done);
}

// --- passwords ----------------------------------------------------------------------------------

void TVARSEKSession::AddPassword(const std::string& password) {
  // Passwords live in the engine session, so these calls need an active session.
  if (!engine_session_) DatabaseError(kSessionInactive);
  engine_session_->AddPassword(password);
}

void TVARSEKSession::RemovePassword(const std::string& password) {
  if (!engine_session_) DatabaseError(kSessionInactive);
  engine_session_->RemovePassword(password);
}

void TVARSEKSession::RemoveAllPasswords() {
  if (!engine_session_) DatabaseError(kSessionInactive);
  engine_session_->RemoveAllPasswords();
}

// --- databases ----------------------------------------------------------------------------------

void TVARSEKSession::AddDatabase(TVARSEKDatabase* database) {
  // Adding a database that is already listed is ignored, so each appears at most once.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end())
    databases_.push_back(database);
}

void TVARSEKSession::RemoveDatabase(TVARSEKDatabase* database) {
  // Erase-remove drops every occurrence; removing an unlisted database does nothing.
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

TVARSEKDatabase* TVARSEKSession::LookupDatabase(const std::string& name, bool skip_unnamed) const {
  const std::string wanted = NormalizeDatabaseName(name);
  // The memory database name is compared as a name, never as a path.
  const bool path = IsDatabasePath(wanted) && !SameText(wanted, kMemoryDatabaseName);
  const std::string wanted_key = path ? DatabasePathKey(wanted) : std::string();
  for (TVARSEKDatabase* database : databases_) {
    // Attached databases are skipped.
    if (database->Attached()) continue;  // wrappers of callbacks are no one's database
    if (path) {
      if (SameText(DatabasePathKey(database->DatabaseName()), wanted_key)) return database;
    } else {
      // FindDatabase skips permanent databases without a name. OpenDatabase passes false, so an
      // empty name can match one of them.
      if (skip_unnamed && database->DatabaseName().empty() && !database->IsTemporary()) continue;
      if (SameText(database->DatabaseName(), wanted)) return database;
    }
  }
  return nullptr;
}

TVARSEKDatabase* TVARSEKSession::FindDatabase(const std::string& name) const {
  return LookupDatabase(name, true);
}

TVARSEKDatabase* TVARSEKSession::OpenDatabase(const std::string& name) {
  // Opening a database activates its session first.
  SetActive(true);
  const std::string wanted = NormalizeDatabaseName(name);
  TVARSEKDatabase* database = LookupDatabase(wanted, false);
  if (!database) {
    database = new TVARSEKDatabase(this);
    try {
      database->SetTemporary(true);
      database->SetDatabaseName(wanted);
      // A remote session gets the name as the remote database; a local path becomes the directory.
      if (session_type_ == TSessionType::stRemote)
        database->SetRemoteDatabase(wanted);
      else if (IsDatabasePath(wanted) && !SameText(wanted, kMemoryDatabaseName))
        database->SetDirectory(wanted);
      database->SetKeepConnection(keep_connections_);
      database->Open();
    } catch (...) {
      // A new database whose opening failed is deleted, so no temporary database is left behind
      // without a use.
      delete database;
      throw;
    }
  } else {
    database->Open();
  }
  // The use is counted only after a successful Open.
  database->AddUse();
  return database;
}

void TVARSEKSession::CloseDatabase(TVARSEKDatabase* database) {
  if (!database) return;
  // Other users remain, so the database stays open.
  if (database->DropUse() > 0) return;
  // While it is being closed or freed, its datasets' calls only drop their uses.
  if (database->Disconnecting() || database->Destroying() || database->KeepConnection()) return;
  if (database->IsTemporary())
    delete database;
  else
    database->Close();
}

}  // namespace varsek
