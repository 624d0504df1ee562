// Connections of the C interface: the process's shared engine, local and remote sessions,
// passwords, transactions and the error accessors.
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>

#include "capi/capi_handles.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/remote/remote_session.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "platform/paths.h"

#ifndef VARSEK_VERSION_TEXT
#error "VARSEK_VERSION_TEXT must name the library's version"
#endif

namespace varsek::capi {

namespace {

// Every connection of the process is a session of this one engine, so that each file exists
// once per process as the engine's registries expect. Started with the first connection and
// shut down with the last.
std::mutex engine_lock;
// Made once and never deleted; after the last connection's Shutdown the same object is started
// again by the next AcquireSession.
TDataEngine* engine = nullptr;  // kept for the process once made
size_t connection_count = 0;

// A session of the form asked for: a remote one sends everything to its server.
TDataSession& AcquireSession(bool remote) {
  // The lock covers creation, startup and the count together, so two first connections cannot both
  // make or start the engine.
  std::lock_guard<std::mutex> hold(engine_lock);
  if (engine == nullptr) engine = new TDataEngine();
  if (!engine->Active()) engine->Startup(kDefaultLockFileName);
  TDataSession* session = remote ? CreateRemoteSession(*engine) : engine->CreateSession();
  // The count rises only after the session exists; if startup or creation throws, it is left as it
  // was.
  ++connection_count;
  return *session;
}

// Must be called once for each successful AcquireSession: each call lowers the count, and at zero
// the engine is shut down.
void ReleaseSession(TDataSession* session) noexcept {
  std::lock_guard<std::mutex> hold(engine_lock);
  try {
    if (session != nullptr) engine->FreeSession(session);
  } catch (...) {
    // The session goes with the connection in any case; nothing is left to report to.
  }
  if (--connection_count == 0) {
    try {
      engine->Shutdown();
    } catch (...) {
      // Every session is gone; a failure of the last cleanup has no caller to go to.
    }
  }
}

// The calling thread's last failed open (varsek_errcode(NULL)).
thread_local TLastError open_error;

// For "/data/shop" this gives "shop"; for "/data/shop/" the filename is empty, so the parent's
// "shop" is used; for "/" both are empty and "varsek" is used. Longer names are cut to
// kMaxDatabaseNameLength.
std::string DatabaseNameOf(const std::filesystem::path& path) {
  std::string name =
      path.has_filename() ? path.filename().string() : path.parent_path().filename().string();
  if (name.empty()) name = "varsek";
  if (name.size() > kMaxDatabaseNameLength) name.resize(kMaxDatabaseNameLength);
  return name;
}

// Makes the connection around a new session; `open` connects it and opens its database.
template <class Open>
int OpenConnection(varsek_conn** out, bool remote, Open&& open) {
  // No handle exists yet, so misuse here is recorded only in the thread's open_error, with code 0.
  if (out == nullptr) {
    open_error.Set(0, "varsek_open: the connection pointer is NULL");
    return VARSEK_MISUSE;
  }
  *out = nullptr;
  varsek_conn* conn = nullptr;
  // Failures go to open_error because the caller gets no connection to read an error from.
  const int result = CallGuarded(open_error, [&] {
    conn = new varsek_conn();
    conn->Session = &AcquireSession(remote);
    conn->Directory = &open(*conn->Session);
    return VARSEK_OK;
  });
  // A partly built connection gives back its session and loses its tag before it is deleted, so a
  // stale pointer to it fails the tag check.
  if (result != VARSEK_OK) {
    if (conn != nullptr) {
      if (conn->Session != nullptr) ReleaseSession(conn->Session);
      conn->Tag = 0;
      delete conn;
    }
    return result;
  }
  *out = conn;
  return VARSEK_OK;
}

}  // namespace

// The code is stored first, so it survives even when the message cannot be.
void TLastError::Set(int code, std::string_view message) noexcept {
  Code = code;
  try {
    Message.assign(message);
  } catch (...) {
    // Out of memory: the code alone must do.
    Message.clear();
  }
}

varsek_conn& CheckConnection(varsek_conn* conn) {
  if (conn == nullptr) throw TMisuse{"the connection is NULL"};
  if (conn->Tag != kConnectionTag) throw TMisuse{"the handle is not an open connection"};
  return *conn;
}

varsek_stmt& CheckStatement(varsek_stmt* stmt) {
  if (stmt == nullptr) throw TMisuse{"the statement is NULL"};
  if (stmt->Tag != kStatementTag) throw TMisuse{"the handle is not a prepared statement"};
  return *stmt;
}

// Rethrows the exception in flight to sort it by type, so it must be called from inside a catch
// block; bad_alloc is caught before std::exception, which it derives from, and every branch
// returns VARSEK_ERROR except misuse.
int RecordFailure(TLastError& error) noexcept {
  try {
    throw;
  } catch (const TMisuse& misuse) {
    error.Set(0, misuse.Text);
    return VARSEK_MISUSE;
  } catch (const EVARSEKEngineError& failure) {
    error.Set(failure.ErrorCode(), failure.what());
    return VARSEK_ERROR;
  } catch (const std::bad_alloc&) {
    error.Set(VARSEK_OSENOMEM, "out of memory");
    return VARSEK_ERROR;
  } catch (const std::exception& failure) {
    error.Set(ErrorCodeOf(failure), failure.what());
    return VARSEK_ERROR;
  } catch (...) {
    error.Set(VARSEK_OSUNKNOWN, "an unknown failure");
    return VARSEK_ERROR;
  }
}

}  // namespace varsek::capi

using namespace varsek;
using namespace varsek::capi;

extern "C" {

const char* varsek_version(void) { return VARSEK_VERSION_TEXT; }

int varsek_version_number(void) { return VARSEK_VERSION_NUMBER; }

int varsek_open(const char* path, int flags, varsek_conn** conn) {
  if (path == nullptr || *path == 0) {
    if (conn != nullptr) *conn = nullptr;
    open_error.Set(0, "varsek_open: the path is NULL or empty");
    return VARSEK_MISUSE;
  }
  return OpenConnection(conn, false, [&](TDataSession& session) -> TDataDirectory& {
    // Relative paths resolve against the current directory; normalising removes "." and ".." parts
    // before the name is taken.
    const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
    std::error_code status;
    // Creation errors are ignored here; is_directory below decides, raising VARSEK_OSENOENT with
    // the path as table name.
    if ((flags & VARSEK_OPEN_CREATE) != 0) std::filesystem::create_directories(absolute, status);
    if (!std::filesystem::is_directory(absolute, status))
      session.Engine().RaiseEngineError(VARSEK_OSENOENT, {.TableName = absolute.string()});
    std::string directory = platform::FromOsPath(absolute.string());
    // The directory handed to the engine ends in a backslash; one is appended only when missing.
    if (directory.empty() || directory.back() != '\\') directory += '\\';
    return session.OpenDataDirectory(DatabaseNameOf(absolute), directory, false);
  });
}

int varsek_open_remote(const varsek_remote_options* options, varsek_conn** conn) {
  // Checks run in order and only the first failure is reported, e.g. a NULL host hides a bad port.
  const char* missing = options == nullptr                           ? "the options are NULL"
                        : options->host == nullptr                   ? "the host is NULL"
                        : options->user == nullptr                   ? "the user is NULL"
                        : options->database == nullptr               ? "the database is NULL"
                        : options->port < 0 || options->port > 65535 ? "the port is out of range"
                        : options->compression < 0 || options->compression > 9
                            ? "the compression level is out of range"
                            : nullptr;
  if (missing != nullptr) {
    if (conn != nullptr) *conn = nullptr;
    open_error.Set(0, std::string("varsek_open_remote: ") + missing);
    return VARSEK_MISUSE;
  }
  return OpenConnection(conn, true, [&](TDataSession& made) -> TDataDirectory& {
    auto& session = static_cast<TRemoteDataSession&>(made);
    TRemoteSettings& settings = session.RemoteSettings();
    settings.Host = options->host;
    // A port of 0 selects the default port.
    settings.Port = options->port == 0 ? 12005 : options->port;
    settings.User = options->user;
    settings.Password = options->password != nullptr ? options->password : "";
    settings.Encryption = options->encrypted != 0;
    if (options->encryption_password != nullptr)
      settings.EncryptionPassword = options->encryption_password;
    settings.Compression = uint8_t(options->compression);
    settings.TLS = options->tls != 0;
    if (options->tls_ca_file != nullptr) settings.TLSCAFile = options->tls_ca_file;
    settings.TLSVerify = options->tls_no_verify == 0;
    // The session connects before the database is opened by name; a remote open passes an empty
    // directory.
    ConnectRemoteSession(session);
    return session.OpenDataDirectory(options->database, "", false);
  });
}

// A NULL handle is a no-op and a foreign one is refused untouched; statements go first, then any
// running transaction is rolled back and the directory closed, and the session is released even if
// that close failed.
int varsek_close(varsek_conn* conn) {
  if (conn == nullptr) return VARSEK_OK;
  if (conn->Tag != kConnectionTag) return VARSEK_MISUSE;
  int result = VARSEK_OK;
  for (varsek_stmt* stmt : conn->Statements) {
    ReleaseStatement(*stmt);
    stmt->Tag = 0;
    delete stmt;
  }
  conn->Statements.clear();
  result = CallGuarded(conn->Error, [&] {
    if (conn->Directory->InTransaction) conn->Directory->Rollback();
    conn->Session->CloseDataDirectory(conn->Directory);
    return VARSEK_OK;
  });
  ReleaseSession(conn->Session);
  conn->Tag = 0;
  delete conn;
  return result;
}

// Returns -1, not an error code, for a NULL or foreign handle.
int varsek_is_remote(varsek_conn* conn) {
  if (conn == nullptr || conn->Tag != kConnectionTag) return -1;
  return conn->Session->IsRemote() ? 1 : 0;
}

int varsek_add_password(varsek_conn* conn, const char* password) {
  if (conn == nullptr || conn->Tag != kConnectionTag) return VARSEK_MISUSE;
  return CallGuarded(conn->Error, [&] {
    if (password == nullptr) throw TMisuse{"varsek_add_password: the password is NULL"};
    conn->Session->AddPassword(password);
    return VARSEK_OK;
  });
}

int varsek_set_lock_retry(varsek_conn* conn, int retry_count, int wait_ms) {
  if (conn == nullptr || conn->Tag != kConnectionTag) return VARSEK_MISUSE;
  return CallGuarded(conn->Error, [&] {
    // The bounds match the uint8_t and uint16_t the session stores, so the casts below cannot
    // wrap.
    if (retry_count < 0 || retry_count > 255 || wait_ms < 0 || wait_ms > 65535)
      throw TMisuse{"varsek_set_lock_retry: the count (0..255) or wait (0..65535) is out of range"};
    conn->Session->SetLockRetryCount(uint8_t(retry_count));
    conn->Session->SetLockWaitTime(uint16_t(wait_ms));
    return VARSEK_OK;
  });
}

// NULL asks for the calling thread's last failed open; a foreign handle reads as 0 without being
// touched.
int varsek_errcode(varsek_conn* conn) {
  if (conn == nullptr) return open_error.Code;
  if (conn->Tag != kConnectionTag) return 0;
  return conn->Error.Code;
}

const char* varsek_errmsg(varsek_conn* conn) {
  if (conn == nullptr) return open_error.Message.c_str();
  if (conn->Tag != kConnectionTag) return "the handle is not an open connection";
  return conn->Error.Message.c_str();
}

// Nested transactions are refused as misuse before the directory is called.
int varsek_begin(varsek_conn* conn) {
  if (conn == nullptr || conn->Tag != kConnectionTag) return VARSEK_MISUSE;
  return CallGuarded(conn->Error, [&] {
    if (conn->Directory->InTransaction)
      throw TMisuse{"varsek_begin: a transaction is already running"};
    conn->Directory->StartTransaction();
    return VARSEK_OK;
  });
}

int varsek_commit(varsek_conn* conn) {
  if (conn == nullptr || conn->Tag != kConnectionTag) return VARSEK_MISUSE;
  return CallGuarded(conn->Error, [&] {
    // Commit and rollback without a running transaction are misuse, recorded on the connection.
    if (!conn->Directory->InTransaction) throw TMisuse{"varsek_commit: no transaction is running"};
    conn->Directory->Commit();
    return VARSEK_OK;
  });
}

int varsek_rollback(varsek_conn* conn) {
  if (conn == nullptr || conn->Tag != kConnectionTag) return VARSEK_MISUSE;
  return CallGuarded(conn->Error, [&] {
    if (!conn->Directory->InTransaction)
      throw TMisuse{"varsek_rollback: no transaction is running"};
    conn->Directory->Rollback();
    return VARSEK_OK;
  });
}

// Returns -1 for a NULL or foreign handle, else 1 or 0.
int varsek_in_transaction(varsek_conn* conn) {
  if (conn == nullptr || conn->Tag != kConnectionTag) return -1;
  return conn->Directory->InTransaction ? 1 : 0;
}

}  // extern "C"
