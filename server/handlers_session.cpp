// Each handler reads the request's fields, runs the operation on the server session's local
// engine session, and writes the results; an engine error becomes the error response. A
// directory is named by the handle REQUEST_OPENDATADIR gave out, looked up in the session's
// own handle table.
#include "server/handlers_session.h"

#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/util/plain_name.h"
#include "engine/util/request_codes.h"
#include "engine/util/short_text.h"
#include "server/data_server.h"

namespace varsek {

namespace {

TDataDirectory& DirectoryOf(TRequestContext& c) {
  return c.Session.Handle<TDataDirectory>(c.Request.ReadU32());
}

std::vector<std::string> ReadNames(TWireReader& request) {
  // Each name is a field of its own, so a forged count ends at the end of the payload.
  uint32_t count = request.ReadU32();
  std::vector<std::string> names;
  // Table names of the directory the request acts on: a path would reach beyond it.
  for (uint32_t i = 0; i < count; ++i) {
    names.push_back(CutShortText(request.ReadString()));
    if (!IsPlainName(names.back())) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  }
  return names;
}

void WriteNames(TWireWriter& response, const std::vector<std::string>& names) {
  response.WriteU32(uint32_t(names.size()));
  for (const auto& name : names) response.WriteString(name);
}

// A backup file of a remote client lives in its database's directory: only a plain file name
// is taken, so that a client cannot read or write files elsewhere on the server.
std::string BackupFileOf(const TDataDirectory& directory, const std::string& name) {
  if (directory.InMemory() || directory.DirectoryPath().empty() || !IsPlainName(name))
    throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  return directory.DirectoryPath() + name;
}

}  // namespace

void InstallSessionHandlers(TDataServer& server) {
  server.SetRequestHandler(REQUEST_GETTABLENAMES, [](TRequestContext& c) {
    TDataDirectory& directory = DirectoryOf(c);
    bool with_extensions = c.Request.ReadBool();
    std::vector<std::string> names;
    directory.TableNames(names, with_extensions);
    WriteNames(c.Response, names);
  });
  server.SetRequestHandler(REQUEST_TABLEEXISTS, [](TRequestContext& c) {
    TDataDirectory& directory = DirectoryOf(c);
    // A name with a path would tell what exists outside the database.
    const std::string name = CutShortText(c.Request.ReadString());
    if (!name.empty() && !IsPlainName(name)) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    c.Response.WriteBool(directory.TableExists(name));
  });

  // Passwords of the server session, which opens the client's encrypted tables.
  server.SetRequestHandler(REQUEST_ADDPASSWORD, [](TRequestContext& c) {
    c.Session.Local().AddPassword(c.Request.ReadString());
  });
  server.SetRequestHandler(REQUEST_DELPASSWORD, [](TRequestContext& c) {
    c.Session.Local().RemovePassword(c.Request.ReadString());
  });
  server.SetRequestHandler(REQUEST_DELALLPASSWORDS,
                           [](TRequestContext& c) { c.Session.Local().RemoveAllPasswords(); });

  // Transactions answer whether one runs afterwards, which the client mirrors.
  server.SetRequestHandler(REQUEST_STARTTRANS, [](TRequestContext& c) {
    TDataDirectory& directory = DirectoryOf(c);
    directory.StartTransaction(ReadNames(c.Request));
    c.Response.WriteBool(directory.InTransaction);
  });
  server.SetRequestHandler(REQUEST_COMMITTRANS, [](TRequestContext& c) {
    TDataDirectory& directory = DirectoryOf(c);
    bool force_flush = c.Request.ReadBool();
    bool end_transaction = c.Request.ReadBool();
    directory.Commit(force_flush, end_transaction);
    c.Response.WriteBool(directory.InTransaction);
  });
  server.SetRequestHandler(REQUEST_ROLLBACKTRANS,
                           [](TRequestContext& c) { DirectoryOf(c).Rollback(); });

  server.SetRequestHandler(REQUEST_BACKUP, [](TRequestContext& c) {
    TDataDirectory& directory = DirectoryOf(c);
    std::string file = BackupFileOf(directory, c.Request.ReadString());
    std::string description = CutShortText(c.Request.ReadString());
    uint8_t compression = c.Request.ReadU8();
    if (compression > 9) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
    std::vector<std::string> tables = ReadNames(c.Request);
    c.Response.WriteBool(directory.Backup(file, description, compression, tables));
  });
  server.SetRequestHandler(REQUEST_BACKUPINFO, [](TRequestContext& c) {
    TDataDirectory& directory = DirectoryOf(c);
    std::string file = BackupFileOf(directory, c.Request.ReadString());
    std::string description;
    double created = 0;
    std::vector<std::string> tables;
    bool found = directory.GetBackupInfo(file, description, created, tables);
    c.Response.WriteBool(found);
    if (!found) return;
    c.Response.WriteString(description);
    c.Response.WriteDouble(created);
    WriteNames(c.Response, tables);
  });
  server.SetRequestHandler(REQUEST_RESTORE, [](TRequestContext& c) {
    TDataDirectory& directory = DirectoryOf(c);
    std::string file = BackupFileOf(directory, c.Request.ReadString());
    std::vector<std::string> tables = ReadNames(c.Request);
    c.Response.WriteBool(directory.Restore(file, tables));
  });
}

}  // namespace varsek
