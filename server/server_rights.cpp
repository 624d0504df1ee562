/*
 * Decides which rights bits a request or SQL statement needs and refuses a session whose user does
 * not hold them on the database concerned. CheckRequestRights looks up the request's right and
 * reads the object handle from the request's first field. It finds the directory that handle
 * belongs to and passes it to CheckDatabaseRights. That function reads the configuration under its
 * own lock through Inspect and compares the masks. Statements go through CheckStatementRights
 * instead, which checks the target table and any SELECT INTO table, each possibly in another
 * database named with "database\table". The in-memory database is exempt at every level.
 */
#include "server/server_rights.h"

#include <algorithm>
#include <span>

#include "engine/core/data_directory.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_query.h"
#include "engine/util/ascii_text.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "engine/util/request_codes.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"
#include "engine/util/wire_fields.h"
#include "server/data_server.h"

namespace varsek {

namespace {

// The first user whose name matches without regard to case decides; an unknown user is no
// administrator.
bool IsAdministrator(const TConfigData& data, std::string_view user_name) {
  for (const TConfigUser& user : data.Users)
    if (SameName(user.Name, user_name)) return user.Administrator;
  return false;
}

// The request table: the right each data request needs on its database.
struct TRequestRight {
  uint16_t Code;
  uint32_t Rights;
};
// A code not listed here needs no right, because RequestRights answers 0 for it.
constexpr TRequestRight kRequestRights[] = {
    {REQUEST_OPENDATADIR, kRightRead},
    {REQUEST_OPENCURSOR, kRightRead},
    {REQUEST_APPENDRECORD, kRightInsert},
    {REQUEST_IMPORTTABLE, kRightInsert},
    {REQUEST_LOADFROMSTREAM, kRightInsert},
    {REQUEST_ADDRECORDBLOCK, kRightInsert},
    {REQUEST_MODIFYRECORD, kRightUpdate},
    {REQUEST_UPDATERECORDBLOCK, kRightUpdate},
    {REQUEST_DELETERECORD, kRightDelete},
    {REQUEST_DELETERECORDBLOCK, kRightDelete},
    {REQUEST_EMPTYTABLE, kRightDelete},
    {REQUEST_CREATETABLE, kRightCreate},
    {REQUEST_COPYTABLE, kRightCreate},
    {REQUEST_ADDPRIMARYINDEX, kRightCreate},
    {REQUEST_ADDSECONDARYINDEX, kRightCreate},
    {REQUEST_SAVERESULT, kRightCreate},
    {REQUEST_ALTERTABLE, kRightAlter},
    {REQUEST_DELETETABLE, kRightDrop},
    {REQUEST_DELETEINDEX, kRightDrop},
    {REQUEST_DELETEALLINDEXES, kRightDrop},
    {REQUEST_RENAMETABLE, kRightRename},
    {REQUEST_REPAIRTABLE, kRightMaintain},
    {REQUEST_UPGRADETABLE, kRightMaintain},
    {REQUEST_OPTIMIZETABLE, kRightMaintain},
    {REQUEST_BACKUP, kRightBackup},
    {REQUEST_RESTORE, kRightRestore},
    {REQUEST_BACKUPINFO, kRightRestore},
};

// The directory an object handed out as a handle belongs to, or none.
const TDataDirectory* DirectoryOfObject(TSafeObject* object) {
  // Cursors and statements answer with the directory they were opened on; any other object has
  // none.
  if (auto* directory = dynamic_cast<TDataDirectory*>(object)) return directory;
  if (auto* cursor = dynamic_cast<TDataCursor*>(object)) return &cursor->Directory();
  if (auto* statement = dynamic_cast<TQueryStatement*>(object)) return &statement->Directory();
  return nullptr;
}

}  // namespace

// The loop keeps the least name among the matching patterns, so the entries need not be sorted.
// Because the comparison is strict, of two matching entries "Alice" (rights 1) and "alice" (rights
// 3) the earlier one wins, giving 1.
uint32_t MatchingEntryRights(const std::vector<TConfigRightsUser>& entries,
                             std::string_view user_name) {
  const TConfigRightsUser* first = nullptr;
  for (const TConfigRightsUser& entry : entries)
    if ((!first || LessNoCase(entry.Name, first->Name)) &&
        MatchesAddressPattern(user_name, entry.Name))
      first = &entry;
  return first ? first->Rights : 0;
}

bool DatabaseRightsOf(const TConfigData& data, std::string_view user_name,
                      std::string_view database_name, uint32_t& rights) {
  rights = 0;
  // The in-memory database is checked before the list, so it needs no configuration entry and
  // gives every right to anyone.
  if (SameName(database_name, kMemoryDatabaseName)) {
    rights = kAllDatabaseRights;
    return true;
  }
  auto database =
      std::find_if(data.Databases.begin(), data.Databases.end(),
                   [&](const auto& entry) { return SameName(entry.Name, database_name); });
  // An unconfigured database answers false with rights left at 0.
  if (database == data.Databases.end()) return false;
  rights = IsAdministrator(data, user_name) ? kAllDatabaseRights
                                            : MatchingEntryRights(database->Users, user_name);
  return true;
}

// Procedures have no in-memory exception; an administrator gets every bit, as for databases.
bool ProcedureRightsOf(const TConfigData& data, std::string_view user_name,
                       std::string_view procedure_name, uint32_t& rights) {
  rights = 0;
  auto procedure =
      std::find_if(data.Procedures.begin(), data.Procedures.end(),
                   [&](const auto& entry) { return SameName(entry.Name, procedure_name); });
  if (procedure == data.Procedures.end()) return false;
  rights = IsAdministrator(data, user_name) ? kAllDatabaseRights
                                            : MatchingEntryRights(procedure->Users, user_name);
  return true;
}

// A linear search of the table; 0 means no right is needed.
uint32_t RequestRights(uint16_t code) {
  for (const TRequestRight& entry : kRequestRights)
    if (entry.Code == code) return entry.Rights;
  return 0;
}

uint32_t StatementRights(TStatementKind kind) {
  switch (kind) {
    case TStatementKind::Select:
    case TStatementKind::ExportTable:
    case TStatementKind::VerifyTable:
      return kRightRead;
    case TStatementKind::Insert:
    case TStatementKind::ImportTable:
      return kRightInsert;
    case TStatementKind::Update:
      return kRightUpdate;
    case TStatementKind::Delete:
    case TStatementKind::EmptyTable:
      return kRightDelete;
    case TStatementKind::CreateTable:
    case TStatementKind::CreateIndex:
      return kRightCreate;
    case TStatementKind::AlterTable:
      return kRightAlter;
    case TStatementKind::DropTable:
    case TStatementKind::DropIndex:
      return kRightDrop;
    case TStatementKind::RenameTable:
      return kRightRename;
    case TStatementKind::OptimizeTable:
    case TStatementKind::RepairTable:
    case TStatementKind::UpgradeTable:
      return kRightMaintain;
    case TStatementKind::StartTransaction:
    case TStatementKind::Rollback:
    case TStatementKind::Commit:
      return 0;
    case TStatementKind::None:
      break;
  }
  // A kind this table does not know is refused rather than let through.
  return kAllDatabaseRights;
}

uint32_t StatementRights(const TDataQuery& top_query) {
  uint32_t rights = StatementRights(top_query.Kind);
  // SELECT INTO also creates a table, so it needs create in addition to read.
  if (top_query.Kind == TStatementKind::Select && top_query.IntoTable) rights |= kRightCreate;
  return rights;
}

void CheckDatabaseRights(const TServerSession& session, const TDataDirectory& directory,
                         uint32_t rights) {
  // The in-memory check here uses the directory's own flag, ahead of the name check in the other
  // overload.
  if (rights == 0 || directory.InMemory()) return;
  CheckDatabaseRights(session, directory.DatabaseName(), rights);
}

void CheckDatabaseRights(const TServerSession& session, std::string_view database_name,
                         uint32_t rights) {
  if (rights == 0 || SameName(database_name, kMemoryDatabaseName)) return;
  TDataServer& server = session.Server();
  uint32_t held = 0;
  // Only the lookup runs under the configuration lock. For an unconfigured database
  // DatabaseRightsOf leaves held at 0, so any nonzero demand is refused.
  server.Configuration().Inspect([&](const TConfigData& data) {
    DatabaseRightsOf(data, session.UserName, database_name, held);
  });
  // Every demanded bit must be held: a demand of 0b11 against a held 0b01 gives 0b01, which
  // differs, so the error is raised.
  if ((held & rights) != rights)
    server.Engine().RaiseEngineError(VARSEK_REMOTENOTAUTH,
                                     {.UserName = session.UserName, .DatabaseName = database_name});
}

namespace {

// The rights on the database a table name of a statement lies in: the statement's own, or the
// one "database\table" names.
void CheckTableRights(const TServerSession& session, const TDataDirectory& own,
                      std::string_view table_name, uint32_t rights) {
  // The database part is whatever comes before the first backslash, trimmed: "sales\orders" checks
  // "sales" by name, while "orders" or " \orders" falls back to the statement's own directory.
  const size_t split = table_name.find('\\');
  const std::string_view database = split == std::string_view::npos
                                        ? std::string_view{}
                                        : TrimWhitespace(table_name.substr(0, split));
  // The own database goes through the directory overload, so an in-memory own directory skips the
  // lookup.
  if (database.empty() || SameName(database, own.DatabaseName()))
    CheckDatabaseRights(session, own, rights);
  else
    CheckDatabaseRights(session, database, rights);
}

}  // namespace

void CheckStatementRights(const TServerSession& session, TQueryStatement& statement) {
  if (!statement.Prepared()) return;  // executing refuses an unprepared statement itself
  const TDataQuery& top = statement.TopQuery();
  // Kinds that map to 0, such as the transaction statements, pass here without a lookup.
  CheckTableRights(session, statement.Directory(), statement.TargetTableName(),
                   StatementRights(top.Kind));
  // The INTO table is checked on its own, since it may lie in a different database from the
  // target.
  if (top.Kind == TStatementKind::Select && top.IntoTable)
    CheckTableRights(session, statement.Directory(), top.IntoTable->Name, kRightCreate);
}

void CheckRequestRights(const TServerSession& session, uint16_t code, const TWireReader& request) {
  // Opening a database by name is checked where the name is resolved (an unreadable database
  // answers as an unknown one).
  if (code == REQUEST_OPENDATADIR) return;
  uint32_t rights = RequestRights(code);
  // Executing a statement has no table entry, yet it is still checked below, through the
  // statement's kind.
  if (rights == 0 && code != REQUEST_EXECUTESTMT) return;
  // The handle of the object the request acts on travels first.
  TWireReader fields = request;
  std::span<const uint8_t> first =
      fields.Remaining() > 0 ? fields.ReadField() : std::span<const uint8_t>{};
  // Only a field of exactly 4 bytes is read as a little-endian handle; any other size, or an
  // unknown handle, gives no object.
  TSafeObject* object = first.size() == 4 ? session.FindHandle(le::GetU32(first.data())) : nullptr;
  if (code == REQUEST_EXECUTESTMT) {
    // A statement named otherwise is left to its handler, which asks CheckStatementRights.
    if (auto* statement = dynamic_cast<TQueryStatement*>(object))
      CheckStatementRights(session, *statement);
    return;
  }
  // A request that needs a right must name what it acts on: no database, no operation.
  const TDataDirectory* directory = DirectoryOfObject(object);
  // An unknown handle or an object without a directory is rejected, rather than let through
  // unchecked.
  if (!directory) throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  CheckDatabaseRights(session, *directory, rights);
}

}  // namespace varsek
