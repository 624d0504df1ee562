// The engine's session: the unit of isolation for databases, table passwords, lock behaviour
// and progress reporting. A session and everything it owns is used by one thread at a time, so
// it takes no lock of its own. Sessions are created and freed by the engine object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/remote_link.h"
#include "engine/storage/blowfish.h"
#include "engine/storage/crypto_hooks.h"
#include "engine/storage/md5.h"
#include "engine/storage/table_password.h"

namespace varsek {

class TDataDirectory;
struct TTraceRecord;

enum class TLockProtocol : uint8_t { lpPessimistic, lpOptimistic };

// The callbacks of a session: to the in-process session component, or on a server by default
// to the remote client.
struct TSessionCallbacks {
  // Whether to look for the table's password again (the application may have added one).
  std::function<bool()> OnPasswordRequest;
  // May fill in user name and password; false gives up.
  std::function<bool(std::string& user_name, std::string& password)> OnRemoteLogin;
  // Whether to keep waiting for the server.
  std::function<bool()> OnRemoteTimeout;
  std::function<void(uint32_t bytes, uint8_t percent)> OnRemoteSendProgress;
  std::function<void(uint32_t bytes, uint8_t percent)> OnRemoteReceiveProgress;
  std::function<void(const TTraceRecord& record)> OnRemoteTrace;
  std::function<void(bool& continue_trying, bool& stop_asking)> OnRemoteReconnect;
  // May clear continue_running.
  std::function<void(std::string_view status, uint16_t percent, bool& continue_running)>
      OnRemoteProcedureProgress;
};

// The component wrapping a session, made on demand for triggers; the session frees it.
class TSessionComponentLink {
 public:
  virtual ~TSessionComponentLink() = default;
};

// The local form of a session: its databases are directories of this process. The operations
// that a remote session sends to its server instead are virtual; the remote form
// (engine/remote/remote_data_session.h) overrides them. The form is chosen once, when the
// session is made: TDataEngine::CreateSession makes a local one, CreateRemoteSession a remote one.
class TDataSession {
 public:
  // Made by TDataEngine::CreateSession.
  explicit TDataSession(TDataEngine& engine);
  // Frees the component link, moves all passwords to the removed list, frees the database
  // directories still open (first one first), then the passwords.
  virtual ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  TDataEngine& Engine() const { return engine_; }

  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);  // cut to 255 characters

  // The stored private directory, or the current directory when none is stored.
  std::string GetPrivateDir() const;
  // Empty stays empty; otherwise trimmed, "/" turned into "\" and ended with "\".
  void SetPrivateDir(std::string_view text);

  uint16_t ProgressSteps() const { return progress_steps_; }
  // These six setters send REQUEST_SESSIONPARAMS at once on a logged-in remote session.
  void SetProgressSteps(uint16_t value);  // above 100: ignored
  // The percentage between two progress notifications: 100 div ProgressSteps, 100 for 0.
  uint16_t ProgressStep() const;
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

  // Whether the session was made as the remote form (for the cursor and the table, which keep
  // both forms in one class).
  bool IsRemote() const { return remote_; }
  // The connection of a remote session once it has connected; none for a local one.
  virtual TRemoteLink* RemoteLink() const { return nullptr; }

  // The last AutoInc value an SQL INSERT of this session generated (SELECT @@IDENTITY).
  int32_t LastIdentity() const { return last_identity_; }
  void SetLastIdentity(int32_t value) { last_identity_ = value; }

  // --- database directories ---
  // Opens a database for use in this session, or adds a use to the one already open for the
  // same directory. "Memory" (without regard to case) is the in-memory database, whose
  // directory is the one given or none; any other name gets the directory given or the current
  // one. Directories are trimmed, "/" becomes "\" and they end with "\"; they compare without
  // regard to case. keep_tables_open is stored in a directory made here.
  TDataDirectory& OpenDataDirectory(std::string_view name, std::string_view directory,
                                    bool keep_tables_open);
  // Drops one use of the directory; the last use frees it. Nothing for a directory that is not
  // this session's.
  void CloseDataDirectory(TDataDirectory* directory);
  // The open database directories, in the order they were opened.
  const std::vector<std::unique_ptr<TDataDirectory>>& Directories() const { return directories_; }

  // --- passwords ---
  // Empty or already active: nothing. A removed one with that text comes back; otherwise a new
  // password (text, digest, context) is appended.
  void AddPassword(std::string_view text);
  // The first active password with that text moves to the removed list.
  void RemovePassword(std::string_view text);
  void RemoveAllPasswords();
  TDataPassword* FindPassword(std::string_view text) const;
  // The first active password whose context deciphers the stored 16-byte PasswordCheck into its
  // own digest, or none.
  TDataPassword* FindPasswordFor(const uint8_t* stored_check) const;
  // The password of an encrypted table: searched again after each RequestPassword that says so;
  // 10498 (VARSEK_NOTSUFFTABLERIGHTS) with the table and database names when it gives up.
  TDataPassword& UnlockTable(const uint8_t* stored_check, std::string_view table_name,
                             std::string_view database_name);
  // Asks the password hook whether to try again; false without a hook.
  bool RequestPassword();
  const std::vector<std::unique_ptr<TDataPassword>>& ActivePasswords() const {
    return active_passwords_;
  }
  const std::vector<std::unique_ptr<TDataPassword>>& RemovedPasswords() const {
    return removed_passwords_;
  }

  // --- callbacks ---
  bool LocalCallbacks() const { return local_callbacks_; }
  // On a server engine, setting the flag swaps ComponentCallbacks in and clearing it swaps the
  // saved set back (keeping what the component installed meanwhile). Setting the value it
  // already has does nothing; on a client engine only the flag changes.
  void SetLocalCallbacks(bool value);

  TSessionCallbacks Callbacks;           // the set in force
  TSessionCallbacks ComponentCallbacks;  // the in-process component's set (server engines)
  // Server sessions: database name to directory ("Memory" to the client's in-memory one).
  std::function<std::string(std::string_view database_name)> OnResolveDatabase;
  // Server sessions: asked before an operation on a database with the rights it needs (a mask
  // of the rights bits of database_rights.h: 1 read, 2 insert, 4 update, ...); raises
  // VARSEK_REMOTENOTAUTH when the session's user lacks one of them. An application that embeds
  // the engine may install one as well.
  std::function<void(const TDataDirectory& directory, uint32_t rights)> OnCheckRights;
  // Asks OnCheckRights for every right of the mask (nothing without a hook or for mask 0).
  void CheckRights(const TDataDirectory& directory, uint32_t rights) const;
  // Passes when the session holds at least one right of the mask (a transaction or a lock
  // needs a right that writes); otherwise the hook's refusal of the last one is raised.
  void CheckAnyRight(const TDataDirectory& directory, uint32_t rights) const;

  // Sessions a server runs for its clients: a file a statement names (IMPORT, EXPORT) must be a
  // plain name inside the database's directory, and messages name databases, not the server's
  // directories. A local session runs with its own user's rights and takes any path.
  bool ConfinedToDatabases = false;
  // The directory of the in-memory database "Memory" when it is opened without one: empty (the
  // process's in-memory database, shared by local sessions), or one of its own that a server
  // gives each client session, so that no session sees another's in-memory tables. Trimmed,
  // "/" turned into "\" and ended with "\".
  const std::string& MemoryDirectory() const { return memory_directory_; }
  void SetMemoryDirectory(std::string_view text);

  // --- server procedures ---
  // Calls a server procedure through a remote session: the parameters go to the server and
  // come back as the procedure's results. Progress the server reports arrives through
  // Callbacks.OnRemoteProcedureProgress, which may stop the procedure. A session that is not
  // remote or not connected raises VARSEK_REMOTECOMMLOST.
  virtual void CallRemoteProcedure(std::string_view procedure_name, TProcedureParams& params);
  // On a server, while a procedure of this session runs: reports its progress to the client
  // and answers whether to go on (false once the client asked to stop). True when no client
  // listens.
  bool ProcedureProgress(std::string_view status, uint16_t percent) {
    return !OnProcedureProgress || OnProcedureProgress(status, percent);
  }
  // Installed by the server for the time of a procedure call.
  std::function<bool(std::string_view status, uint16_t percent)> OnProcedureProgress;

  TSessionComponentLink* Component() const { return component_.get(); }
  void SetComponent(std::unique_ptr<TSessionComponentLink> component) {
    component_ = std::move(component);
  }

 protected:
  // The remote form.
  TDataSession(TDataEngine& engine, bool remote);

  // A new directory of this session's form, not yet used. directory_path: normalised, for
  // "Memory" the session's memory directory (empty for the process's in-memory database).
  virtual std::unique_ptr<TDataDirectory> MakeDirectory(std::string_view database_name,
                                                        std::string_view directory_path,
                                                        bool keep_tables_open);
  // A change of the six session values, and of the passwords (REQUEST_ADDPASSWORD,
  // REQUEST_DELPASSWORD with the text, REQUEST_DELALLPASSWORDS): a remote session tells its
  // server. Nothing for a local one.
  virtual void SessionParamsChanged() {}
  virtual void PasswordChanged(uint16_t /*code*/, std::string_view /*text*/) {}

 private:
  TDataEngine& engine_;
  std::string name_;
  std::string private_dir_;
  std::string memory_directory_;
  uint16_t progress_steps_ = 20;
  bool force_buffer_flush_ = false;
  bool strict_change_detection_ = false;
  uint8_t lock_retry_count_ = 15;
  uint16_t lock_wait_time_ = 100;
  TLockProtocol lock_protocol_ = TLockProtocol::lpPessimistic;
  const bool remote_ = false;
  int32_t last_identity_ = 0;
  bool local_callbacks_ = false;
  TSessionCallbacks saved_callbacks_;
  // Removed passwords are kept for reuse until the session is freed.
  std::vector<std::unique_ptr<TDataPassword>> active_passwords_;
  std::vector<std::unique_ptr<TDataPassword>> removed_passwords_;
  // Freed before the passwords, which their encrypted tables use.
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
  std::unique_ptr<TSessionComponentLink> component_;
};

}  // namespace varsek
