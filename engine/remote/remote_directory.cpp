/*
 * Implements the remote database directory by turning each operation into one request on the
 * session's remote link. Link fetches the link, and a TRemoteRequestLock holds it for the whole
 * exchange. BeginRequest starts the message, and ExchangeRequest sends it and returns the reader
 * that the reply fields are read from, in the order the server writes them. OpenOnServer must run
 * first, because every other request sends the RemoteHandle it stores. InTransaction and
 * RestrictedTransaction are set from the server's replies, not from what was asked.
 */
#include "engine/remote/remote_directory.h"

#include "engine/remote/remote_data_session.h"
#include "engine/remote/remote_table.h"
#include "engine/util/ascii_text.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"

namespace varsek {

namespace {

// Table lists travel as a 32-bit count followed by one string per name, so an empty list is just a
// zero count; ReadNames reads the same layout back.
void WriteNames(TWireWriter& request, const std::vector<std::string>& names) {
  request.WriteU32(uint32_t(names.size()));
  for (const auto& name : names) request.WriteString(name);
}

void ReadNames(TWireReader& response, std::vector<std::string>& names) {
  // The count is not trusted: each name is one field, and reading past the end raises.
  uint32_t count = response.ReadU32();
  // The output is cleared first, so the caller's vector holds only the server's names even if it
  // arrived non-empty.
  names.clear();
  for (uint32_t i = 0; i < count; ++i) names.push_back(response.ReadString());
}

}  // namespace

TRemoteDataDirectory::TRemoteDataDirectory(TRemoteDataSession& session,
                                           std::string_view database_name)
    : TDataDirectory(session, database_name) {}

TRemoteLink& TRemoteDataDirectory::Link() const {
  TRemoteLink* link = Session().RemoteLink();
  if (!link) throw ERemoteAbort();
  return *link;
}

std::unique_ptr<TDataTable> TRemoteDataDirectory::MakeTable(std::string_view name,
                                                            std::string_view display_name) {
  return std::make_unique<TRemoteDataTable>(*this, name, display_name);
}

std::string TRemoteDataDirectory::DisplayName() const { return DatabaseName(); }

bool TRemoteDataDirectory::OpenedAs(std::string_view database_name, std::string_view /*path*/,
                                    bool /*in_memory*/) const {
  // The given name is trimmed and cut to kMaxDatabaseNameLength before SameName compares it, so "
  // Sales " matches a directory opened as "Sales". The path and in-memory flag take no part in the
  // comparison.
  return SameName(DatabaseName(), TrimWhitespace(database_name).substr(0, kMaxDatabaseNameLength));
}

void TRemoteDataDirectory::OpenOnServer(bool keep_tables_open) {
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_OPENDATADIR);
  request.WriteString(DatabaseName());
  // The flag is written only when the peer version is at least 41700; a lower peer gets the
  // request without it.
  if (link.PeerVersion() >= 41700) request.WriteBool(keep_tables_open);
  TWireReader& response = link.ExchangeRequest();
  // The reply holds the handle, then the directory path, then the in-memory flag. The path is read
  // into a local first because C++ leaves the evaluation order of function arguments unspecified,
  // and the two reads must happen in sequence.
  SetRemoteHandle(response.ReadU32());
  const std::string directory_path = response.ReadString();
  SetLocation(directory_path, response.ReadBool());
}

void TRemoteDataDirectory::Release() {
  // A zero handle means the directory was never opened on the server or was already released, so a
  // second Release does nothing.
  if (RemoteHandle() == 0) return;
  SpareRemoteCursors.clear();  // the server frees them with the database
  // Any failure here is swallowed by the catch below: no link, a lost connection or an error
  // reply.
  try {
    TRemoteLink& link = Link();
    TRemoteRequestLock lock(link);
    link.BeginRequest(REQUEST_CLOSEDATADIR).WriteU32(RemoteHandle());
    SetRemoteHandle(0);  // gone on our side whatever the server answers
    link.ExchangeRequest();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the directory goes whatever the server says
  }
}

void TRemoteDataDirectory::TableNames(std::vector<std::string>& names, bool with_extensions) {
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_GETTABLENAMES);
  request.WriteU32(RemoteHandle());
  request.WriteBool(with_extensions);
  // The server's list replaces whatever the caller's vector held.
  ReadNames(link.ExchangeRequest(), names);
}

bool TRemoteDataDirectory::TableExists(std::string_view name) {
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_TABLEEXISTS);
  request.WriteU32(RemoteHandle());
  request.WriteString(name);
  return link.ExchangeRequest().ReadBool();
}

void TRemoteDataDirectory::StartTransaction(const std::vector<std::string>& tables) {
  // A start inside an open transaction is a no-op and never reaches the server.
  if (InTransaction) return;
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_STARTTRANS);
  request.WriteU32(RemoteHandle());
  WriteNames(request, tables);
  TWireReader& response = link.ExchangeRequest();
  // A false reply leaves the directory outside a transaction. The transaction counts as restricted
  // only when it opened and tables were named.
  InTransaction = response.ReadBool();
  RestrictedTransaction = InTransaction && !tables.empty();
}

void TRemoteDataDirectory::Commit(bool force_flush, bool end_transaction) {
  if (!InTransaction) return;
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_COMMITTRANS);
  request.WriteU32(RemoteHandle());
  request.WriteBool(force_flush);
  request.WriteBool(end_transaction);
  // The reply says whether the transaction is still open, for instance after a commit with
  // end_transaction false. The restriction is dropped only once the transaction has ended.
  InTransaction = link.ExchangeRequest().ReadBool();
  if (!InTransaction) RestrictedTransaction = false;
}

void TRemoteDataDirectory::Rollback() {
  if (!InTransaction) return;
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  link.BeginRequest(REQUEST_ROLLBACKTRANS).WriteU32(RemoteHandle());
  // State is cleared before the exchange, so this side already counts the transaction as over if
  // the exchange throws.
  InTransaction = false;
  RestrictedTransaction = false;
  link.ExchangeRequest();
}

bool TRemoteDataDirectory::Backup(std::string_view backup_file_name, std::string_view description,
                                  uint8_t compression_level, const std::vector<std::string>& tables,
                                  const TBackupEvents& /*events*/) {
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_BACKUP);
  request.WriteU32(RemoteHandle());
  request.WriteString(backup_file_name);
  request.WriteString(description);
  // The level goes as a single byte, unchanged.
  request.WriteU8(compression_level);
  WriteNames(request, tables);
  return link.ExchangeRequest().ReadBool();
}

bool TRemoteDataDirectory::GetBackupInfo(std::string_view backup_file_name,
                                         std::string& description, double& created,
                                         std::vector<std::string>& tables) {
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_BACKUPINFO);
  request.WriteU32(RemoteHandle());
  request.WriteString(backup_file_name);
  TWireReader& response = link.ExchangeRequest();
  // A false first field means no information; description, created and tables are then left as
  // they were.
  if (!response.ReadBool()) return false;
  description = response.ReadString();
  // The creation time arrives as a double, ahead of the table list.
  created = response.ReadDouble();
  ReadNames(response, tables);
  return true;
}

bool TRemoteDataDirectory::Restore(std::string_view backup_file_name,
                                   const std::vector<std::string>& tables,
                                   const TBackupEvents& /*events*/) {
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_RESTORE);
  request.WriteU32(RemoteHandle());
  request.WriteString(backup_file_name);
  WriteNames(request, tables);
  return link.ExchangeRequest().ReadBool();
}

}  // namespace varsek
