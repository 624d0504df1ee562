// TVARSEKSession: a session component. While active it owns one engine session (TDataSession);
// its database components (TVARSEKDatabase) stand for the database directories of that session.
//
// How a dataset uses it (TVARSEKDBDataSet):
//   opening:  TVARSEKSession& s = TVARSEKEngine::Global().OpenSession(SessionName());
//             TVARSEKDatabase* db = s.OpenDatabase(DatabaseName());  // activates the session,
//                      // finds or makes (temporary) the database, connects it, adds one use
//             db->RegisterClient(this);             // the database now closes this dataset
//             TDataDirectory& dir = *db->DataDirectory();   // open a TDataCursor on it
//   closing:  db->UnRegisterClient(this);
//             s.CloseDatabase(db);   // drops the use; a temporary database without uses is
//                                    // freed (unless KeepConnections), so forget `db` here
//   s.EngineSession() is the TDataSession while active (null otherwise).
// Closing a database or deactivating its session first closes (TDataSet::Close) every dataset
// registered with the database, last first; their CloseDatabase calls meanwhile only drop uses.
//
// Automatic sessions: a dataset created on an owner that has an automatic session takes its
// name (TVARSEKSession::AutoSessionOf(owner)); when a session becomes automatic it renames the
// owner's datasets through the hook the dataset module installs with SetDataSetSessionNameHook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/active_component.h"
#include "engine/remote/remote_data_session.h"

namespace varsek {

class TVARSEKDatabase;
class TVARSEKEngine;
class TVARSEKParams;

enum class TSessionType : uint8_t { stLocal, stRemote };

// Sets the session name of a component when it is a database dataset and its name differs;
// false for any other component.
using TDataSetSessionNameHook = std::function<bool(TComponent& component, const std::string&)>;
void SetDataSetSessionNameHook(TDataSetSessionNameHook hook);

// Optional process-wide prompts a user-interface layer may register; none by default.
using TPasswordPrompt = std::function<bool()>;
using TRemoteLoginPrompt = std::function<bool(std::string& user_name, std::string& password)>;
void SetPasswordPrompt(TPasswordPrompt prompt);
void SetRemoteLoginPrompt(TRemoteLoginPrompt prompt);

class TVARSEKSession : public TActiveComponent {
 public:
  using TNotifyEvent = std::function<void(TVARSEKSession& sender)>;
  using TPasswordEvent = std::function<void(TVARSEKSession& sender, bool& continue_)>;
  using TRemoteLoginEvent = std::function<void(TVARSEKSession& sender, std::string& user_name,
                                               std::string& password, bool& continue_)>;
  using TRemoteTimeoutEvent = std::function<void(TVARSEKSession& sender, bool& stay_connected)>;
  using TRemoteProgressEvent =
      std::function<void(TVARSEKSession& sender, uint32_t num_bytes, uint8_t percent_done)>;
  using TRemoteTraceEvent =
      std::function<void(TVARSEKSession& sender, const TTraceRecord& trace_record)>;
  using TRemoteReconnectEvent =
      std::function<void(TVARSEKSession& sender, bool& continue_, bool& stop_asking)>;
  using TRemoteProcedureProgressEvent = std::function<void(
      TVARSEKSession& sender, std::string_view status, uint16_t percent_done, bool& abort)>;

  // Registers with the engine component. On an owner that already has an automatic session:
  // "This auto-session already exists".
  explicit TVARSEKSession(TComponent* owner = nullptr);
  // Deactivates, frees the temporary databases, closes the others of a non-default session and
  // clears their SessionName, unregisters and releases its automatic number.
  ~TVARSEKSession() override;

  // The automatic session of an owner, or null.
  static TVARSEKSession* AutoSessionOf(const TComponent* owner);

  void SetName(const std::string& name) override;

  // --- Active ---
  bool Active() const override { return engine_session_ != nullptr; }
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // The engine session while active, else null.
  TDataSession* EngineSession() const { return engine_session_; }

  // --- properties ---
  bool AutoSessionName() const { return auto_session_name_; }
  void SetAutoSessionName(bool value);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(const std::string& value);
  TSessionType SessionType() const { return session_type_; }
  void SetSessionType(TSessionType value);
  bool KeepConnections() const { return keep_connections_; }
  void SetKeepConnections(bool value) { keep_connections_ = value; }
  const std::string& PrivateDir() const { return private_dir_; }
  void SetPrivateDir(const std::string& value);
  uint16_t ProgressSteps() const { return progress_steps_; }
  void SetProgressSteps(uint16_t value);  // above 100: ignored
  bool ForceBufferFlush() const { return force_buffer_flush_; }
  void SetForceBufferFlush(bool value);
  bool StrictChangeDetection() const { return strict_change_detection_; }
  void SetStrictChangeDetection(bool value);
  uint8_t LockRetryCount() const { return lock_retry_count_; }
  void SetLockRetryCount(uint8_t value);
  uint16_t LockWaitTime() const { return lock_wait_time_; }
  void SetLockWaitTime(uint16_t value);
  TLockProtocol LockProtocol() const { return lock_protocol_; }
  void SetLockProtocol(TLockProtocol value);
  // Remote settings: stored and handed to a remote engine session (inactive only unless noted).
  bool RemoteEncryption() const { return remote_.Encryption; }
  void SetRemoteEncryption(bool value);
  const std::string& RemoteEncryptionPassword() const { return remote_.EncryptionPassword; }
  void SetRemoteEncryptionPassword(const std::string& value);
  uint8_t RemoteCompression() const { return remote_.Compression; }
  void SetRemoteCompression(uint8_t value);  // 0 to 9; may change while active
  const std::string& RemoteHost() const { return remote_.Host; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const { return remote_.Address; }
  void SetRemoteAddress(const std::string& value);
  int32_t RemotePort() const { return remote_.Port; }
  void SetRemotePort(int32_t value);
  const std::string& RemoteService() const { return remote_.Service; }
  void SetRemoteService(const std::string& value);
  bool RemoteTrace() const { return remote_.Trace; }
  void SetRemoteTrace(bool value);  // may change while active
  const std::string& RemoteUser() const { return remote_.User; }
  void SetRemoteUser(const std::string& value);
  const std::string& RemotePassword() const { return remote_.Password; }
  void SetRemotePassword(const std::string& value);
  uint16_t RemoteTimeout() const { return remote_.Timeout; }
  void SetRemoteTimeout(uint16_t value);  // below 60 becomes 60; may change while active
  bool RemotePing() const { return remote_.Ping; }
  void SetRemotePing(bool value);  // may change while active
  uint16_t RemotePingInterval() const { return remote_.PingInterval; }
  void SetRemotePingInterval(uint16_t value);  // below 30 becomes 30; may change while active
  // TLS underneath the messages (beside or instead of the encryption above): the server's
  // certificate is checked against RemoteTLSCAFile (PEM; empty: the system's trusted
  // certificates) unless RemoteTLSVerify is off.
  bool RemoteTLS() const { return remote_.TLS; }
  void SetRemoteTLS(bool value);
  const std::string& RemoteTLSCAFile() const { return remote_.TLSCAFile; }
  void SetRemoteTLSCAFile(const std::string& value);
  bool RemoteTLSVerify() const { return remote_.TLSVerify; }
  void SetRemoteTLSVerify(bool value);
  std::string EngineVersion() const;

  // --- events ---
  TNotifyEvent OnStartup, OnShutdown;
  TPasswordEvent OnPassword;
  TRemoteLoginEvent OnRemoteLogin;
  TRemoteTimeoutEvent OnRemoteTimeout;
  TRemoteProgressEvent OnRemoteSendProgress, OnRemoteReceiveProgress;
  TRemoteTraceEvent OnRemoteTrace;
  TRemoteReconnectEvent OnRemoteReconnect;
  TRemoteProcedureProgressEvent OnRemoteProcedureProgress;

  // --- databases ---
  // Activates the session; the database of that name, or a new temporary one; connects it and
  // adds one use.
  TVARSEKDatabase* OpenDatabase(const std::string& name);
  // Drops one use; at none, unless KeepConnection is set, closes a permanent database or frees a
  // temporary one (the pointer is then dangling).
  void CloseDatabase(TVARSEKDatabase* database);
  // The database of this session with that name, or null (a path compares as a path).
  TVARSEKDatabase* FindDatabase(const std::string& name) const;
  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TVARSEKDatabase* Databases(int index) const { return databases_.at(index); }

  // --- passwords (active session only: "Cannot perform this operation on an inactive
  // session") ---
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();

  // --- server procedures ---
  // The parameters of a server procedure. On a client, what CallRemoteProcedure sends and,
  // once it returns, the results the procedure left; on a server, while OnServerProcedure runs
  // for this session, the arguments and the results the handler leaves.
  TVARSEKParams& ProcedureParams() { return *procedure_params_; }
  // Runs the server procedure through this active remote session with ProcedureParams in and
  // out; its progress arrives through OnRemoteProcedureProgress, whose Abort stops it.
  // "Cannot perform this operation on an inactive session", "Cannot perform this operation on
  // a local session"; the server's refusal (11300 for an unknown procedure or a caller without
  // the right) as the engine error.
  void CallRemoteProcedure(const std::string& procedure_name);
  // On a server, inside OnServerProcedure: reports the procedure's progress to the calling
  // client; false once the client asked to abort, so the handler should end.
  bool SendProcedureProgress(const std::string& status, uint16_t percent_done);

  // Binds an engine session made elsewhere (trigger and server procedure wrappers); it is not
  // freed on deactivation.
  void AttachEngineSession(TDataSession& session);
  bool Attached() const { return attached_; }

  // Called by the database components.
  void AddDatabase(TVARSEKDatabase* database);
  void RemoveDatabase(TVARSEKDatabase* database);

 private:
  void CheckInactive(bool changed) const;
  void Activate() override;
  void Deactivate() override;
  void ApplyAutoSessionName();
  void InstallCallbacks(TDataSession& session);
  bool AskPassword();
  TVARSEKDatabase* LookupDatabase(const std::string& name, bool skip_unnamed) const;

  TDataSession* engine_session_ = nullptr;
  bool attached_ = false;
  bool auto_session_name_ = false;
  int auto_session_number_ = -1;
  std::string session_name_;
  TSessionType session_type_ = TSessionType::stLocal;
  bool keep_connections_ = true;
  std::string private_dir_;
  uint16_t progress_steps_ = 20;
  bool force_buffer_flush_ = false;
  bool strict_change_detection_ = false;
  uint8_t lock_retry_count_ = 15;
  uint16_t lock_wait_time_ = 100;
  TLockProtocol lock_protocol_ = TLockProtocol::lpPessimistic;
  TRemoteSettings remote_;
  std::vector<TVARSEKDatabase*> databases_;
  std::unique_ptr<TVARSEKParams> procedure_params_;
  uint32_t unique_id_;
};

}  // namespace varsek
