/*
 * Client for server administration: each method performs one request and response over the remote
 * link of a session that the constructor opens. Exchange holds the request lock while the request
 * is written, sent and its answer read, and it returns what the read step returns. Helpers cover
 * the recurring shapes: name lists, requests made only of names, per-user rights on a database or
 * procedure, and single values with no request fields. The constructor frees its session if setup
 * or connecting throws; otherwise the destructor frees it.
 */
#include "engine/remote/admin_client.h"

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/remote/remote_session.h"
#include "engine/util/request_codes.h"

namespace varsek {

namespace {

// One exchange: `write` fills the request's fields, `read` takes the response's, both under
// the request lock.
template <typename Write, typename Read>
auto Exchange(TRemoteLink& link, uint16_t code, Write write, Read read) {
  // The lock lives until read returns, so the answer is fully parsed while it is still held.
  TRemoteRequestLock lock(link);
  // write fills the writer that BeginRequest gives, and read takes the reader that ExchangeRequest
  // gives.
  write(link.BeginRequest(code));
  return read(link.ExchangeRequest());
}

// These are used where a request or an answer carries no fields.
void NoFields(TWireWriter&) {}
void NoResult(TWireReader&) {}

// Without with_owner the request is empty. With it, the owner name (a database or a procedure, by
// the callers) is the only field, and it is sent even when empty.
std::vector<std::string> Names(TRemoteLink& link, uint16_t code, std::string_view owner = {},
                               bool with_owner = false) {
  return Exchange(
      link, code,
      [&](TWireWriter& w) {
        if (with_owner) w.WriteShortString(owner);
      },
      [](TWireReader& r) { return ReadAdminNames(r); });
}

// A request whose only fields are names and whose answer has no fields.
void Named(TRemoteLink& link, uint16_t code, std::string_view first, std::string_view second = {},
           bool two = false) {
  // two, not whether second is empty, decides if the second name is written.
  Exchange(
      link, code,
      [&](TWireWriter& w) {
        w.WriteShortString(first);
        if (two) w.WriteShortString(second);
      },
      NoResult);
}

// Field order is owner name, user name, then the 32-bit rights value.
void SetRightsUser(TRemoteLink& link, uint16_t code, std::string_view owner, std::string_view user,
                   uint32_t rights) {
  Exchange(
      link, code,
      [&](TWireWriter& w) {
        w.WriteShortString(owner);
        w.WriteShortString(user);
        w.WriteU32(rights);
      },
      NoResult);
}

// Sends the same two names as SetRightsUser; the answer is only the 32-bit rights value.
uint32_t GetRightsUser(TRemoteLink& link, uint16_t code, std::string_view owner,
                       std::string_view user) {
  return Exchange(
      link, code,
      [&](TWireWriter& w) {
        w.WriteShortString(owner);
        w.WriteShortString(user);
      },
      [](TWireReader& r) { return r.ReadU32(); });
}

template <typename T, typename ReadValue>
T Value(TRemoteLink& link, uint16_t code, ReadValue read) {
  // For getters that send no fields; the value read is converted to T.
  return Exchange(link, code, NoFields, [&](TWireReader& r) { return T(read(r)); });
}

}  // namespace

TAdminClient::TAdminClient(TDataEngine& engine, const TAdminLogin& login) : engine_(&engine) {
  // The session is created before the try so that the catch can free it when a setting or the
  // connection throws; the exception is then rethrown.
  session_ = CreateRemoteSession(engine);
  try {
    TRemoteSettings& settings = session_->RemoteSettings();
    settings.Host = login.Host;
    settings.Port = login.Port;
    settings.User = login.User;
    settings.Password = login.Password;
    settings.Encryption = login.Encrypted;
    // An empty encryption password leaves the session's current setting unchanged.
    if (!login.EncryptionPassword.empty()) settings.EncryptionPassword = login.EncryptionPassword;
    settings.Compression = login.Compression;
    // The link kept here serves every later request.
    link_ = &ConnectRemoteSession(*session_);
  } catch (...) {
    engine.FreeSession(session_);
    throw;
  }
}

TAdminClient::~TAdminClient() {
  // The session is freed only when one is held.
  if (session_) engine_->FreeSession(session_);
}

// --- users ---------------------------------------------------------------------------------

std::vector<std::string> TAdminClient::UserNames() { return Names(Link(), REQUEST_GETUSERNAMES); }

// The name is written first, then the remaining user fields; ModifyUser sends the same layout
// under its own code.
void TAdminClient::AddUser(const TAdminUser& user) {
  Exchange(
      Link(), REQUEST_ADDUSER,
      [&](TWireWriter& w) {
        w.WriteShortString(user.Name);
        WriteAdminUserFields(w, user);
      },
      NoResult);
}

void TAdminClient::ModifyUser(const TAdminUser& user) {
  Exchange(
      Link(), REQUEST_MODIFYUSER,
      [&](TWireWriter& w) {
        w.WriteShortString(user.Name);
        WriteAdminUserFields(w, user);
      },
      NoResult);
}

void TAdminClient::DeleteUser(std::string_view name) { Named(Link(), REQUEST_DELETEUSER, name); }

// The answer carries no name, so the requested name is copied into the result. A 32-bit connection
// count follows the user fields.
TAdminUser TAdminClient::GetUser(std::string_view name) {
  return Exchange(
      Link(), REQUEST_GETUSER, [&](TWireWriter& w) { w.WriteShortString(name); },
      [&](TWireReader& r) {
        TAdminUser user;
        user.Name = std::string(name);
        ReadAdminUserFields(r, user);
        user.Connections = r.ReadU32();
        return user;
      });
}

// --- databases -----------------------------------------------------------------------------

std::vector<std::string> TAdminClient::DatabaseNames() { return Names(Link(), REQUEST_GETDBNAMES); }

// Same layout as the user requests: the name, then the database fields.
void TAdminClient::AddDatabase(const TAdminDatabase& database) {
  Exchange(
      Link(), REQUEST_ADDDB,
      [&](TWireWriter& w) {
        w.WriteShortString(database.Name);
        WriteAdminDatabaseFields(w, database);
      },
      NoResult);
}

void TAdminClient::ModifyDatabase(const TAdminDatabase& database) {
  Exchange(
      Link(), REQUEST_MODIFYDB,
      [&](TWireWriter& w) {
        w.WriteShortString(database.Name);
        WriteAdminDatabaseFields(w, database);
      },
      NoResult);
}

void TAdminClient::DeleteDatabase(std::string_view name) { Named(Link(), REQUEST_DELETEDB, name); }

// The name comes from the request, not the answer.
TAdminDatabase TAdminClient::GetDatabase(std::string_view name) {
  return Exchange(
      Link(), REQUEST_GETDB, [&](TWireWriter& w) { w.WriteShortString(name); },
      [&](TWireReader& r) {
        TAdminDatabase database;
        database.Name = std::string(name);
        ReadAdminDatabaseFields(r, database);
        return database;
      });
}

std::vector<std::string> TAdminClient::DatabaseUserNames(std::string_view database) {
  // The database name is the request's only field.
  return Names(Link(), REQUEST_GETDBUSERNAMES, database, true);
}

void TAdminClient::AddDatabaseUser(std::string_view database, std::string_view user,
                                   uint32_t rights) {
  // The database name is written before the user name.
  SetRightsUser(Link(), REQUEST_ADDDBUSER, database, user, rights);
}

void TAdminClient::ModifyDatabaseUser(std::string_view database, std::string_view user,
                                      uint32_t rights) {
  SetRightsUser(Link(), REQUEST_MODIFYDBUSER, database, user, rights);
}

void TAdminClient::DeleteDatabaseUser(std::string_view database, std::string_view user) {
  // Both names are sent, database first and then user.
  Named(Link(), REQUEST_DELETEDBUSER, database, user, true);
}

uint32_t TAdminClient::GetDatabaseUser(std::string_view database, std::string_view user) {
  // Returns the user's rights value on the database as the server reports it.
  return GetRightsUser(Link(), REQUEST_GETDBUSER, database, user);
}

// --- procedures ----------------------------------------------------------------------------

std::vector<std::string> TAdminClient::ProcedureNames() {
  // The request carries no fields.
  return Names(Link(), REQUEST_GETPROCNAMES);
}
// Procedure requests carry only the procedure name.
void TAdminClient::AddProcedure(std::string_view name) { Named(Link(), REQUEST_ADDPROC, name); }
void TAdminClient::ModifyProcedure(std::string_view name) {
  Named(Link(), REQUEST_MODIFYPROC, name);
}
void TAdminClient::DeleteProcedure(std::string_view name) {
  Named(Link(), REQUEST_DELETEPROC, name);
}
// Sends the name and reads no answer fields, so it returns nothing.
void TAdminClient::GetProcedure(std::string_view name) { Named(Link(), REQUEST_GETPROC, name); }

std::vector<std::string> TAdminClient::ProcedureUserNames(std::string_view procedure) {
  // The procedure name is the request's only field.
  return Names(Link(), REQUEST_GETPROCUSERNAMES, procedure, true);
}

void TAdminClient::AddProcedureUser(std::string_view procedure, std::string_view user,
                                    uint32_t rights) {
  // Same layout as the database rights requests, with the procedure name as owner.
  SetRightsUser(Link(), REQUEST_ADDPROCUSER, procedure, user, rights);
}

void TAdminClient::ModifyProcedureUser(std::string_view procedure, std::string_view user,
                                       uint32_t rights) {
  SetRightsUser(Link(), REQUEST_MODIFYPROCUSER, procedure, user, rights);
}

void TAdminClient::DeleteProcedureUser(std::string_view procedure, std::string_view user) {
  // Both names are sent, procedure first and then user.
  Named(Link(), REQUEST_DELETEPROCUSER, procedure, user, true);
}

uint32_t TAdminClient::GetProcedureUser(std::string_view procedure, std::string_view user) {
  // Returns the user's rights value on the procedure.
  return GetRightsUser(Link(), REQUEST_GETPROCUSER, procedure, user);
}

// --- events --------------------------------------------------------------------------------

std::vector<std::string> TAdminClient::EventNames() { return Names(Link(), REQUEST_GETEVENTNAMES); }

// The name is written first, then the event fields; ModifyEvent uses the same layout.
void TAdminClient::AddEvent(const TAdminEvent& event) {
  Exchange(
      Link(), REQUEST_ADDEVENT,
      [&](TWireWriter& w) {
        w.WriteShortString(event.Name);
        WriteAdminEventFields(w, event);
      },
      NoResult);
}

void TAdminClient::ModifyEvent(const TAdminEvent& event) {
  Exchange(
      Link(), REQUEST_MODIFYEVENT,
      [&](TWireWriter& w) {
        w.WriteShortString(event.Name);
        WriteAdminEventFields(w, event);
      },
      NoResult);
}

void TAdminClient::DeleteEvent(std::string_view name) { Named(Link(), REQUEST_DELETEEVENT, name); }

// After the event fields, the answer carries the last run time as a double and a running flag,
// read in that order.
TAdminEvent TAdminClient::GetEvent(std::string_view name) {
  return Exchange(
      Link(), REQUEST_GETEVENT, [&](TWireWriter& w) { w.WriteShortString(name); },
      [&](TWireReader& r) {
        TAdminEvent event;
        event.Name = std::string(name);
        ReadAdminEventFields(r, event);
        event.LastRun = r.ReadDouble();
        event.Running = r.ReadBool();
        return event;
      });
}

// --- configuration, log, server ------------------------------------------------------------

TAdminConfig TAdminClient::GetConfig() {
  // The request carries no fields; the whole configuration is read from the answer.
  return Exchange(Link(), REQUEST_GETCONFIG, NoFields, [](TWireReader& r) {
    TAdminConfig config;
    ReadAdminConfig(r, config);
    return config;
  });
}

// The whole configuration is written, with no name field.
void TAdminClient::ModifyConfig(const TAdminConfig& config) {
  Exchange(
      Link(), REQUEST_MODIFYCONFIG, [&](TWireWriter& w) { WriteAdminConfig(w, config); }, NoResult);
}

int32_t TAdminClient::LogCount() {
  // Signed 32-bit count, with no request fields.
  return Value<int32_t>(Link(), REQUEST_GETLOGCOUNT, [](TWireReader& r) { return r.ReadI32(); });
}

// number is sent as a signed 32-bit field and selects the record.
TAdminLogRecord TAdminClient::LogRecord(int32_t number) {
  return Exchange(
      Link(), REQUEST_GETLOGRECORD, [&](TWireWriter& w) { w.WriteI32(number); },
      [](TWireReader& r) {
        TAdminLogRecord record;
        ReadAdminLogRecord(r, record);
        return record;
      });
}

std::string TAdminClient::ServerName() {
  // ServerName and ServerDescription each read one short string.
  return Value<std::string>(Link(), REQUEST_GETSERVERNAME,
                            [](TWireReader& r) { return r.ReadShortString(); });
}

std::string TAdminClient::ServerDescription() {
  return Value<std::string>(Link(), REQUEST_GETSERVERDESC,
                            [](TWireReader& r) { return r.ReadShortString(); });
}

// Neither request nor answer carries fields.
void TAdminClient::StartServer() { Exchange(Link(), REQUEST_STARTSERVER, NoFields, NoResult); }
void TAdminClient::StopServer() { Exchange(Link(), REQUEST_STOPSERVER, NoFields, NoResult); }

int64_t TAdminClient::Uptime() {
  // Signed 64-bit value.
  return Value<int64_t>(Link(), REQUEST_GETUPTIME, [](TWireReader& r) { return r.ReadI64(); });
}

uint64_t TAdminClient::MemoryUsage() {
  // Unsigned 64-bit value.
  return Value<uint64_t>(Link(), REQUEST_GETMEMORYUSAGE,
                         [](TWireReader& r) { return r.ReadU64(); });
}

// The port getters each read a signed 32-bit value.
int32_t TAdminClient::MainPort() {
  return Value<int32_t>(Link(), REQUEST_GETMAINPORT, [](TWireReader& r) { return r.ReadI32(); });
}

int32_t TAdminClient::AdminPort() {
  return Value<int32_t>(Link(), REQUEST_GETADMINPORT, [](TWireReader& r) { return r.ReadI32(); });
}

std::string TAdminClient::MainAddress() {
  // The address getters each read one short string.
  return Value<std::string>(Link(), REQUEST_GETMAINADDRESS,
                            [](TWireReader& r) { return r.ReadShortString(); });
}

int32_t TAdminClient::MainThreadCacheSize() {
  // The thread cache sizes are signed 32-bit values.
  return Value<int32_t>(Link(), REQUEST_GETMAINTHREADCACHESIZE,
                        [](TWireReader& r) { return r.ReadI32(); });
}

std::string TAdminClient::AdminAddress() {
  return Value<std::string>(Link(), REQUEST_GETADMINADDRESS,
                            [](TWireReader& r) { return r.ReadShortString(); });
}

int32_t TAdminClient::AdminThreadCacheSize() {
  return Value<int32_t>(Link(), REQUEST_GETADMINTHREADCACHESIZE,
                        [](TWireReader& r) { return r.ReadI32(); });
}

// --- sessions, date and time ---------------------------------------------------------------

int32_t TAdminClient::SessionCount() {
  // SessionCount and ConnectedSessionCount each read a signed 32-bit count.
  return Value<int32_t>(Link(), REQUEST_GETSESSIONS, [](TWireReader& r) { return r.ReadI32(); });
}

int32_t TAdminClient::ConnectedSessionCount() {
  return Value<int32_t>(Link(), REQUEST_GETCONNECTEDSESSIONS,
                        [](TWireReader& r) { return r.ReadI32(); });
}

// A session is addressed here by signed 32-bit index, but by unsigned 32-bit id in
// DisconnectSession and RemoveSession.
TAdminSessionInfo TAdminClient::SessionInfo(int32_t index) {
  return Exchange(
      Link(), REQUEST_GETSESSIONINFO, [&](TWireWriter& w) { w.WriteI32(index); },
      [](TWireReader& r) {
        TAdminSessionInfo info;
        ReadAdminSessionInfo(r, info);
        return info;
      });
}

void TAdminClient::DisconnectSession(uint32_t id) {
  // The session id is the request's only field, and the answer has none.
  Exchange(
      Link(), REQUEST_DISCONNECTSESSION, [&](TWireWriter& w) { w.WriteU32(id); }, NoResult);
}

void TAdminClient::RemoveSession(uint32_t id) {
  Exchange(
      Link(), REQUEST_REMOVESESSION, [&](TWireWriter& w) { w.WriteU32(id); }, NoResult);
}

double TAdminClient::DateTime() {
  // The server's date and time is read as a double; UtcDateTime reads the same form for UTC.
  return Value<double>(Link(), REQUEST_GETDATETIME, [](TWireReader& r) { return r.ReadDouble(); });
}

double TAdminClient::UtcDateTime() {
  return Value<double>(Link(), REQUEST_GETUTCDATETIME,
                       [](TWireReader& r) { return r.ReadDouble(); });
}

}  // namespace varsek
