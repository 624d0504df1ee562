// The database server: a main listener for data sessions and an admin listener, one thread per
// connection (connections before login and admin connections capped, see TServerLimits), and
// server sessions that own a local engine session and outlive a lost connection so that the
// client can reconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/wire_message.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"
#include "engine/util/safe_object.h"
#include "engine/util/thread_timer.h"
#include "engine/util/wire_fields.h"
#include "server/scheduled_events.h"
#include "server/server_config.h"
#include "server/server_log.h"
#include "server/server_socket.h"
#include "server/thread_cache.h"

namespace varsek {

class TDataServer;
class TBaseThread;
class TQueryResult;

// The largest message the server accepts by default: a claim of more ends the connection before
// anything is allocated for it.
inline constexpr uint32_t kDefaultMaxMessageSize = kMaxWireMessageSize;

// What the server lets a client hold. Connections that have not logged in are cheap to make,
// so everything before login is small and short; the deadlines are settings so that tests can
// shorten them. Set before starting the listeners.
struct TServerLimits {
  // The largest message a connection may send before its session logged in.
  uint32_t MaxMessageBeforeLogin = 64 * 1024;
  // A connection that has not logged in by then is closed.
  int LoginTimeoutMs = 30 * 1000;
  // A message must arrive whole within this time from its first bytes on.
  int MessageTimeoutMs = 60 * 1000;
  // A reply (or callback) that the client takes nothing of for this long ends the connection.
  int SendTimeoutMs = 60 * 1000;
  // Connections without a logged-in session, in all and from one address; beyond them a new
  // connection is refused at once (no thread is started for it).
  size_t MaxConnectionsBeforeLogin = 64;
  size_t MaxConnectionsBeforeLoginPerAddress = 8;
  // Connections of the admin listener, logged in or not.
  size_t MaxAdminConnections = 16;
  // Handles one session may hold, and the memory its open BLOB buffers may take.
  size_t MaxHandlesPerSession = 65536;
  uint64_t MaxBlobMemoryPerSession = uint64_t(256) << 20;
  // Failed logins and reconnects of one address: each answer waits FailureDelayMs, doubled per
  // failure in a row up to MaxFailureDelayMs; after LockoutFailures in a row the address is
  // refused for LockoutMs. The count starts again after LockoutMs without a failure (not at a
  // successful login, which one valid account could use to go on guessing others).
  int FailureDelayMs = 200;
  int MaxFailureDelayMs = 5 * 1000;
  uint32_t LockoutFailures = 10;
  int LockoutMs = 5 * 60 * 1000;
};

// The secret a session's login hands out; a reconnect must show it, from the address that
// logged in.
inline constexpr size_t kReconnectSecretSize = 16;

// A rejection by the server itself (not an engine operation's error): answered with the code
// and empty error texts.
struct ERemoteRejected {
  uint16_t code;
};

// A client session on the server; a handle to it is checked like every other handle.
class TBaseSession : public TSafeObject {
 public:
  TBaseSession(TDataServer& server, uint32_t id);
  ~TBaseSession() override;

  TDataServer& Server() const { return server_; }
  uint32_t Id() const { return id_; }

  // The fields below change only under the server's session lock (or before the session is
  // listed).
  std::chrono::steady_clock::time_point Created;
  std::chrono::steady_clock::time_point LastAttach;  // attach or detach
  TBaseThread* Thread = nullptr;                     // none while detached
  std::string UserName;                              // empty until login
  std::string Address;
  std::string LoginAddress;     // the address the session logged in from
  std::string ReconnectSecret;  // given at login; a reconnect must show it
  std::string Identity;         // computer name and process id of the client
  uint32_t ClientThreadId = 0;
  bool Encrypted = false;
  bool Admin = false;

 private:
  TDataServer& server_;
  uint32_t id_;
};

// A data session: owns a local engine session, on which its requests run, and the table of
// handles it gave out.
class TServerSession : public TBaseSession {
 public:
  TServerSession(TDataServer& server, uint32_t id, TDataEngine& engine,
                 const std::string& private_dir);
  // Frees the local session with everything it has open.
  ~TServerSession() override;

  TDataSession& Local() const { return *local_; }
  void* UserData = nullptr;  // what the connect hook returned

  // A handle for an object the client may name in later requests: a 32-bit number of this
  // session, never 0, not given again while the session lives (after 2^32 - 1 handles the
  // count wraps and skips the numbers still held).
  uint32_t AddHandle(TSafeObject* object);
  void RemoveHandle(uint32_t handle);
  // Raises VARSEK_OSENOMEM when the session holds as many handles as it may (stale ones are
  // dropped first); a request that gives out a handle checks before it makes its object.
  void CheckHandleRoom();
  // The live object the handle denotes in this session, or none: a forged, foreign or stale
  // handle is never dereferenced.
  TSafeObject* FindHandle(uint32_t handle) const;
  // Finds the handle's object as a T; throws the invalid-request error for anything else.
  template <typename T>
  T& Handle(uint32_t handle) const {
    T* object = dynamic_cast<T*>(FindHandle(handle));
    if (!object) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    return *object;
  }

  // A statement's result, which the client reads through the handle of its cursor: the
  // result owns that cursor, so freeing the cursor through its handle frees the result.
  void KeepResult(uint32_t cursor_handle, std::unique_ptr<TQueryResult> result);
  // Frees the result whose cursor the handle names (and the handle); false when none does.
  bool FreeResult(uint32_t cursor_handle);

  // After a reconnect the client may resend a request this session ran already: every cursor
  // checks the client's position on its next request.
  void MarkCursorsOutOfStep();

  // Where the handle count stands (tests start it near the wrap-around).
  void SetNextHandle(uint32_t next) { next_handle_ = next; }
  size_t HandleCount() const { return handles_.size(); }

  // Memory of the open BLOB buffers of every cursor the session holds; ReserveBlobMemory
  // raises VARSEK_OSENOMEM when `growth` more bytes would take it beyond the session's budget.
  uint64_t BlobMemory() const;
  void ReserveBlobMemory(uint64_t growth) const;

 private:
  TDataEngine& engine_;
  TDataSession* local_;
  // Handle to object and the object's serial: a handle whose object is gone (freed with its
  // directory or cursor, its address perhaps reused) no longer finds anything.
  struct THandleEntry {
    TSafeObject* Object;
    uint64_t Serial;
  };
  // Drops the entries whose objects are gone (freed with their directory or cursor).
  void DropStaleHandles();
  std::unordered_map<uint32_t, THandleEntry> handles_;
  std::unordered_map<uint64_t, uint32_t> handle_of_serial_;  // object serial to its handle
  uint32_t next_handle_ = 1;
  size_t sweep_at_ = 64;  // table size at which stale entries are dropped next
  std::unordered_map<uint32_t, std::unique_ptr<TQueryResult>> results_;
};

// The context of one request: the request's fields, the response being built, the thread and
// its session. A handler reads its fields and writes its results; an exception it raises is
// answered as an error response.
struct TRequestContext {
  TBaseThread& Thread;
  TServerSession& Session;
  TWireReader& Request;
  TWireWriter& Response;
};
using TRequestHandler = std::function<void(TRequestContext& context)>;

// One connection: reads requests, dispatches them, sends the responses. It runs on a thread of
// its listener's thread cache.
class TBaseThread {
 public:
  TBaseThread(TDataServer& server, int fd, std::string address, bool admin);
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  const std::string& Address() const { return address_; }
  // Whether the connection's session has logged in (a reconnect brings a logged-in one).
  bool LoggedIn() const { return session_ && !session_->UserName.empty(); }
  int64_t ClientVersion() const { return client_version_; }
  bool Encrypted() const { return encrypted_; }
  // Whether the connection runs through TLS.
  bool Tls() const { return socket_.Tls(); }
  bool Finished() const { return finished_; }
  // Closes the connection from another thread (a reconnect of its session, a stop).
  void CloseConnection() { socket_.Shutdown(); }

  // A callback to the client while a request runs: a VARSEK_REMOTECALLBACK response with the
  // kind and the fields `fill` writes. With `answer`, the client's REQUEST_CALLBACKRESPONSE is
  // received and its fields returned (valid until the next callback); any other message there
  // raises VARSEK_REMOTECALLBACKERR, a lost connection VARSEK_REMOTECOMMLOST. The request's own
  // fields stay readable.
  TWireReader& Callback(TCallbackKind kind, const std::function<void(TWireWriter&)>& fill,
                        bool answer);

 private:
  friend class TDataServer;
  void Run();
  // On a server with TLS: a client whose first byte starts a TLS handshake gets one; a plain
  // client is served, or refused at its connect when the server takes TLS only. False when
  // the connection ends before any message.
  bool StartConnection();
  // One message; false ends the connection.
  bool ReceiveRequest();
  // Reads one whole message into `buffer` and opens it; false when the connection ended.
  bool ReadMessage(std::vector<uint8_t>& buffer, TWireMessageInfo& info);
  void Dispatch();
  bool SendResponse();
  // Replaces the response with an error response.
  void Reject(uint16_t code, const TWireError& error);
  void ReadConnect(bool reconnect);
  void HandleConnect();
  void HandleReconnect();
  void HandleLogin();
  void HandleLogout();
  void HandleSessionParams();
  // Ends the session with the connection: a logged-in data session is detached and kept for a
  // reconnect, any other session freed.
  void ReleaseSession();
  // A login or reconnect failed: the answer waits the address's growing delay.
  void Failed();

  TDataServer& server_;
  TServerConnectionSocket socket_;
  std::string address_;
  bool admin_;
  std::atomic<bool> finished_{false};
  TServerSession* session_ = nullptr;
  int64_t client_version_ = 0;
  bool encrypted_ = false;
  std::string identity_;
  uint32_t client_thread_id_ = 0;
  uint32_t requested_session_ = 0;  // of a reconnect
  std::string reconnect_secret_;    // of a reconnect
  TWireCipher cipher_;              // the server key, this connection's copy
  TWireFraming framing_;
  uint8_t compression_ = 0;  // the level to answer with
  uint16_t request_code_ = 0;
  uint16_t result_code_ = 0;
  bool close_after_response_ = false;
  bool plain_refused_ = false;  // a plain client of a TLS-only server
  // Counted among the connections before login (until it logs in or ends).
  bool before_login_ = false;
  std::chrono::steady_clock::time_point login_deadline_;
  std::vector<uint8_t> message_;  // the received message; its payload is the request
  std::vector<uint8_t> scratch_;
  TWireReader request_;
  TWireWriter response_;
  TWireWriter callback_;         // a callback sent while a request runs
  std::vector<uint8_t> answer_;  // the client's answer to it
  TWireReader answer_reader_;
};

class TDataServer : public TDataServerBase {
 public:
  TDataServer(TDataEngine& engine, const TServerSettings& settings);
  // Stops both listeners, frees every session and saves the configuration.
  ~TDataServer() override;

  TDataEngine& Engine() const { return engine_; }
  TConfiguration& Configuration() { return configuration_; }
  const TServerSettings& Settings() const { return settings_; }
  bool EncryptedOnly() const { return settings_.ServerEncryptedOnly; }
  const std::string& EncryptionPassword() const { return settings_.ServerEncryptionPassword; }
  // The listeners' TLS context (none without a certificate) and whether plain clients are
  // refused.
  const TTlsContext* TlsContext() const { return tls_.get(); }
  bool TlsOnly() const { return settings_.ServerTLSOnly; }

  void StartServer();
  void StopServer();
  void StartAdminServer();
  void StopAdminServer();
  bool MainActive() const { return main_.active; }
  bool AdminActive() const { return admin_.active; }
  // The ports actually bound (a port of 0 in the settings lets the system choose).
  uint16_t MainPort() const { return main_.socket.Port(); }
  uint16_t AdminPort() const { return admin_.socket.Port(); }

  // Messages whose total length is above this end their connection; decompressed payloads
  // are held to it too. Set before starting the listeners.
  uint32_t MaxMessageSize() const { return max_message_size_; }
  void SetMaxMessageSize(uint32_t size) { max_message_size_ = size; }
  const TServerLimits& Limits() const { return limits_; }
  void SetLimits(const TServerLimits& limits) { limits_ = limits; }
  // Connections that have not logged in (main listener), and the admin listener's.
  size_t ConnectionsBeforeLogin();
  size_t AdminConnections();

  // Failed logins and reconnects by address: the delay the next answer waits, and whether the
  // address is refused for now.
  int RecordFailure(const std::string& address);
  bool LockedOut(const std::string& address);

  // Whether the user Admin still has the default password (warned at start and in the log).
  bool DefaultAdminPassword();

  // Session counts (under the session lock): every data session, and the logged-in ones with a
  // connection (those the configured maximum connections counts).
  size_t SessionCount();
  size_t ConnectedSessionCount();

  // Removes dead sessions beyond the configured number and those detached longer than the
  // expiry (the dead-session timer calls it).
  void RemoveDeadSessions();
  // The dead-session timer takes the configuration's interval again (after a change of it).
  void DeadSessionIntervalChanged() {
    dead_session_timer_.SetInterval(uint32_t(configuration_.DeadSessionInterval()) * 1000);
  }

  // Writes one log record through the engine's log hook under the log lock; the user name,
  // when given, replaces the session's (a login that failed).
  void Log(TServerLogKind kind, int32_t event_code, std::string_view text,
           const TBaseThread* thread = nullptr, const TBaseSession* session = nullptr,
           std::string_view user_name = {});

  // The directory of a database by name for a server session: "Memory" gives the session's
  // own in-memory database (no directory), any other name must be configured and readable by
  // the user (its directory expanded to a full path), else VARSEK_REMOTENODB.
  std::string ResolveDatabase(std::string_view name, std::string_view user_name);

  // The data requests beyond those of the session frame: a later handler fills its entry.
  // A code without an entry is answered as an invalid request.
  void SetRequestHandler(uint16_t code, TRequestHandler handler);
  // The same for the admin listener's requests (after an administrator login).
  void SetAdminRequestHandler(uint16_t code, TRequestHandler handler);

  // For the administration requests. Seconds since the main listener started, -1 while it is
  // stopped.
  int64_t UptimeSeconds();
  // The log: through the engine's log-count and log-record hooks when the application
  // installed both, else the last records the server wrote. Record 1 is the oldest.
  int32_t LogCount();
  bool LogRecord(int32_t number, TServerLogRecord& record);
  // A data session by 1-based position in the session list; false beyond its end.
  struct TSessionInfo {
    uint32_t Id = 0;
    std::chrono::steady_clock::time_point Created;
    std::chrono::steady_clock::time_point LastAttach;
    std::string UserName;
    std::string Address;
    std::string Identity;
    bool Encrypted = false;
    bool Connected = false;
  };
  bool SessionInfo(size_t index, TSessionInfo& info);
  // Closes the connection of the data session of that id and keeps the session (a logged-in
  // client may reconnect); false when there is no such session.
  bool DisconnectSession(uint32_t id);
  // Closes the session's connection, waits for its thread to let it go, and frees it with
  // everything it has open; false when there is no such session.
  bool FreeSession(uint32_t id);

 private:
  friend class TBaseThread;
  struct Listener {
    TListenSocket socket;
    std::thread accept_thread;
    std::unique_ptr<TThreadCache> threads;
    bool active = false;
    std::string address;
    uint16_t port = 0;
  };

  void StartListener(Listener& listener, bool admin);
  void StopListener(Listener& listener, bool admin);
  void AcceptLoop(Listener& listener, bool admin);
  // Counts a new connection, or refuses it (false) when its listener's cap is reached.
  bool AdmitConnection(const std::string& address, bool admin);
  // The connection logged in (or reconnected) or ended: it no longer counts as one before
  // login; `ended` also releases an admin listener's count.
  void LeaveBeforeLogin(TBaseThread& thread);
  void ConnectionEnded(TBaseThread& thread);
  // Answers a refused connection without a thread: one error message, then the socket closes.
  void Refuse(int fd, uint16_t code);
  // Joins and frees the finished connection threads, or every thread of one listener.
  enum class TReap : uint8_t { Finished, AllMain, AllAdmin };
  void ReapThreads(TReap which);
  void InstallDefaultHandlers();
  const TRequestHandler* FindHandler(uint16_t code, bool admin) const;

  // Sessions. Each answers 0 or the code of its rejection.
  // Connect: the maximum connections and the address checks, then a new attached session.
  uint16_t CreateSession(TBaseThread& thread, TServerSession*& created);
  // Reconnect: the address and maximum connections checks, then the session of that id, the
  // client's identity and thread id, once its older connection (closed here) let it go.
  uint16_t AttachSession(TBaseThread& thread, uint32_t id, TServerSession*& attached);
  // The connection of a logged-in session ended: the session stays, detached.
  void DetachSession(TBaseThread& thread, bool notify);
  // Logout, or the end of a session that never logged in: frees it.
  void RemoveSession(TServerSession* session, bool logout);
  // The login: the user, its address and a new reconnect secret; false when the logged-in
  // connections are at the configured maximum.
  bool SetSessionUser(TServerSession& session, std::string_view user_name);
  TServerSession* FindSessionLocked(uint32_t id) const;
  void AttachLocked(TServerSession& session, TBaseThread& thread);

  TDataEngine& engine_;
  TServerSettings settings_;
  std::unique_ptr<TTlsContext> tls_;
  TConfiguration configuration_;
  uint32_t max_message_size_ = kDefaultMaxMessageSize;
  TServerLimits limits_;
  std::chrono::steady_clock::time_point start_time_;

  Listener main_;
  Listener admin_;
  std::mutex threads_lock_;  // the connection threads
  std::list<std::unique_ptr<TBaseThread>> threads_;
  // Under the threads lock: connections before login, in all and by address, and the admin
  // listener's connections.
  size_t before_login_count_ = 0;
  std::unordered_map<std::string, size_t> before_login_by_address_;
  size_t admin_count_ = 0;

  // Failed logins and reconnects by address.
  struct TFailures {
    uint32_t InARow = 0;
    std::chrono::steady_clock::time_point Last;
    std::chrono::steady_clock::time_point LockedUntil;
  };
  std::mutex failures_lock_;
  std::unordered_map<std::string, TFailures> failures_;

  std::mutex session_lock_;  // the session lists and both counters
  std::vector<std::unique_ptr<TServerSession>> sessions_;
  std::vector<std::unique_ptr<TServerSession>> admin_sessions_;  // not counted
  size_t connected_count_ = 0;                                   // attached logged-in data sessions

  std::mutex control_lock_;  // starting and stopping the main listener
  std::mutex log_lock_;
  TServerLogHistory log_history_;  // under the log lock
  std::unordered_map<uint16_t, TRequestHandler> handlers_;
  std::unordered_map<uint16_t, TRequestHandler> admin_handlers_;
  TThreadTimer dead_session_timer_;
  // Last: its event threads end before anything they use goes.
  std::unique_ptr<TScheduledEvents> scheduled_events_;
};

// Installs the server factory on the engine: a server engine's activation then makes a
// TDataServer.
void InstallDataServer(TDataEngine& engine);

}  // namespace varsek
