// Rights of server users on databases and procedures: the eleven bits of a rights mask, the
// mask a user holds (administrators and the in-memory database: every right; otherwise the
// first matching user entry in name order), the right each data request needs, the rights each
// SQL statement kind needs, and the checks that refuse an operation with VARSEK_REMOTENOTAUTH.
//
// User entries are name patterns: "*" stands for any run of characters and letters compare
// without regard to case, as in the address lists (MatchesAddressPattern, server_config.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/database_rights.h"
#include "server/server_config.h"

namespace varsek {

class TDataDirectory;
class TDataQuery;
class TQueryStatement;
class TServerSession;
class TWireReader;
enum class TStatementKind : uint8_t;

// The rights bits (kRightRead ... kRightRestore) are the engine's: engine/core/database_rights.h.
static_assert(kAllDatabaseRights == (kRightRestore << 1) - 1);

// The names of the bits in bit order ("read" ... "restore").
inline constexpr std::array<std::string_view, 11> kRightNames = {
    "read", "insert", "update",   "delete", "create", "alter",
    "drop", "rename", "maintain", "backup", "restore"};

// The mask of the first entry, in the entries' name order (without regard to case), whose name
// read as a pattern matches the user name; 0 when none does. The order of `entries` does not
// matter.
uint32_t MatchingEntryRights(const std::vector<TConfigRightsUser>& entries,
                             std::string_view user_name);
// The mask of a user on a database: every right for an administrator and on the in-memory
// database "Memory", else the matching entry's. False (rights 0) when the database is not
// configured.
bool DatabaseRightsOf(const TConfigData& data, std::string_view user_name,
                      std::string_view database_name, uint32_t& rights);
// The same for a procedure: every right for an administrator, else the matching procedure
// user's. False (rights 0) when the procedure is not configured. A call needs kRightRead.
bool ProcedureRightsOf(const TConfigData& data, std::string_view user_name,
                       std::string_view procedure_name, uint32_t& rights);

// The rights a data request needs on the database it acts on; 0 for requests that need none
// beyond an open database (reading, positioning, closing) or act on no database.
uint32_t RequestRights(uint16_t code);

// The rights an SQL statement of that kind needs on its database; 0 for the transaction
// statements, which change nothing themselves.
uint32_t StatementRights(TStatementKind kind);
// The rights a parsed statement needs: those of its kind, and create for SELECT ... INTO.
uint32_t StatementRights(const TDataQuery& top_query);

// Raises VARSEK_REMOTENOTAUTH (user and database names) unless the session's user holds every
// bit of `rights` on the directory's database. The in-memory database allows everything.
void CheckDatabaseRights(const TServerSession& session, const TDataDirectory& directory,
                         uint32_t rights);
// The same for a database by name ("Memory": the session's own, which allows everything).
void CheckDatabaseRights(const TServerSession& session, std::string_view database_name,
                         uint32_t rights);
// The check for a prepared statement before it runs: call it from the handler that executes
// a statement, before ExecuteStatement. The rights of the statement's kind are checked on the
// database of its target table ("database\table" names another one), create on that of a
// SELECT ... INTO table; the engine asks again before each operation on any database.
void CheckStatementRights(const TServerSession& session, TQueryStatement& statement);

// The check dispatch runs before a data request's handler: finds the database the request
// acts on through the handle in its first field (a directory, a cursor or a statement) and
// checks the request's rights there; for REQUEST_EXECUTESTMT those of the prepared statement.
// A request without a live handle is left to its handler, which refuses it. `request` is not
// moved.
void CheckRequestRights(const TServerSession& session, uint16_t code, const TWireReader& request);

}  // namespace varsek
