// The remote form of a database directory's operations: each one request to the server, which
// runs the operation on its own directory of the database (known by the handle it gave out).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

// Every remote operation below starts here, so a session without a link throws ERemoteAbort before
// any request is begun.
TRemoteLink& LinkOf(const TDataSession& session) {
  TRemoteLink* link = session.RemoteLink();
  // A remote session without a connection cannot have opened anything on a server.
  if (!link) throw ERemoteAbort();
  return *link;
}

// The layout is a 32-bit count followed by each name; an empty vector sends only a count of zero,
// which ReadNames reads back as an empty list.
void WriteNames(TWireWriter& request, const std::vector<std::string>& names) {
  request.WriteU32(uint32_t(names.size()));
  for (const auto& name : names) request.WriteString(name);
}

void ReadNames(TWireReader& response, std::vector<std::string>& names) {
  // The count is not trusted: each name is one field, and reading past the end raises.
  uint32_t count = response.ReadU32();
  // Clearing first means the caller's old contents are always replaced; if a read raises part way,
  // the names read so far remain.
  names.clear();
  for (uint32_t i = 0; i < count; ++i) names.push_back(response.ReadString());
}

}  // namespace

// The server writes its answer as the handle, the path and the in-memory flag, and the reads below
// must keep that order. The handle is kept in remote_handle_ and sent with every later request on
// this directory.
void TDataDirectory::OpenRemote(bool keep_tables_open) {
  TRemoteLink& link = LinkOf(session_);
  // The lock object lives until the function returns, so it covers the whole exchange from
  // BeginRequest until the response has been read.
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_OPENDATADIR);
  request.WriteString(database_name_);
  // The keep_tables_open flag is written only when the peer reports version 41700 or later; an
  // older peer gets the database name alone.
  if (link.PeerVersion() >= 41700) request.WriteBool(keep_tables_open);
  TWireReader& response = link.ExchangeRequest();
  remote_handle_ = response.ReadU32();
  directory_path_ = CutShortText(response.ReadString());
  in_memory_ = response.ReadBool();
}

void TDataDirectory::CloseRemote() {
  // A handle of 0 means nothing is open, so calling this twice sends only one request.
  if (remote_handle_ == 0) return;
  SpareRemoteCursors.clear();  // the server frees them with the database
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  link.BeginRequest(REQUEST_CLOSEDATADIR).WriteU32(remote_handle_);
  remote_handle_ = 0;  // gone on our side whatever the server answers
  link.ExchangeRequest();
}

// The with_extensions flag goes to the server unchanged, and the names it returns replace the
// caller's list.
void TDataDirectory::RemoteTableNames(std::vector<std::string>& names, bool with_extensions) {
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_GETTABLENAMES);
  request.WriteU32(remote_handle_);
  request.WriteBool(with_extensions);
  ReadNames(link.ExchangeRequest(), names);
}

bool TDataDirectory::RemoteTableExists(std::string_view name) {
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_TABLEEXISTS);
  request.WriteU32(remote_handle_);
  request.WriteString(name);
  return link.ExchangeRequest().ReadBool();
}

void TDataDirectory::RemoteStartTransaction(const std::vector<std::string>& tables) {
  // An open transaction is never nested: a second start sends nothing and leaves both flags as
  // they are.
  if (InTransaction) return;
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_STARTTRANS);
  request.WriteU32(remote_handle_);
  WriteNames(request, tables);
  TWireReader& response = link.ExchangeRequest();
  // The server's own state: a directory with locking disabled starts nothing.
  InTransaction = response.ReadBool();
  // A transaction is restricted only when it started and named tables; for example, {"Orders"}
  // with a true answer gives true, while an empty list gives false.
  RestrictedTransaction = InTransaction && !tables.empty();
}

// The server's answer tells whether a transaction is still open afterwards, so a commit that does
// not end it keeps the restricted flag.
void TDataDirectory::RemoteCommit(bool force_flush, bool end_transaction) {
  if (!InTransaction) return;
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_COMMITTRANS);
  request.WriteU32(remote_handle_);
  request.WriteBool(force_flush);
  request.WriteBool(end_transaction);
  InTransaction = link.ExchangeRequest().ReadBool();
  if (!InTransaction) RestrictedTransaction = false;
}

void TDataDirectory::RemoteRollback() {
  // With no open transaction, nothing is sent.
  if (!InTransaction) return;
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  link.BeginRequest(REQUEST_ROLLBACKTRANS).WriteU32(remote_handle_);
  // Whatever the server answers, the transaction is over on our side.
  InTransaction = false;
  RestrictedTransaction = false;
  link.ExchangeRequest();
}

// The fields go out in the order the server reads them: handle, file name, description,
// compression level, then the table list, where an empty list sends a count of zero.
bool TDataDirectory::RemoteBackup(std::string_view backup_file_name, std::string_view description,
                                  uint8_t compression_level,
                                  const std::vector<std::string>& tables) {
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_BACKUP);
  request.WriteU32(remote_handle_);
  request.WriteString(backup_file_name);
  request.WriteString(description);
  request.WriteU8(compression_level);
  WriteNames(request, tables);
  return link.ExchangeRequest().ReadBool();
}

bool TDataDirectory::RemoteGetBackupInfo(std::string_view backup_file_name,
                                         std::string& description, double& created,
                                         std::vector<std::string>& tables) {
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_BACKUPINFO);
  request.WriteU32(remote_handle_);
  request.WriteString(backup_file_name);
  TWireReader& response = link.ExchangeRequest();
  // On a false answer the outputs are left untouched; only a true answer is followed by the
  // description, the creation value and the table list, read in that order.
  if (!response.ReadBool()) return false;
  description = response.ReadString();
  created = response.ReadDouble();
  ReadNames(response, tables);
  return true;
}

// The table list is written as in RemoteBackup, and the server's boolean answer is returned
// unchanged.
bool TDataDirectory::RemoteRestore(std::string_view backup_file_name,
                                   const std::vector<std::string>& tables) {
  TRemoteLink& link = LinkOf(session_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_RESTORE);
  request.WriteU32(remote_handle_);
  request.WriteString(backup_file_name);
  WriteNames(request, tables);
  return link.ExchangeRequest().ReadBool();
}

}  // namespace varsek
