// The rights a server user holds on a database: the bits of a 32-bit mask (bits 11 to 31 are
// unused). The engine asks its session's rights hook for them before each operation
// (TDataSession::CheckRights); a server answers from its configuration, an application that
// embeds the engine may refuse as well.
#pragma once

#include <cstdint>

namespace varsek {

inline constexpr uint32_t kRightRead = 1u << 0;    // open the database, open a cursor
inline constexpr uint32_t kRightInsert = 1u << 1;  // append, import, load from a stream
inline constexpr uint32_t kRightUpdate = 1u << 2;  // modify records
inline constexpr uint32_t kRightDelete = 1u << 3;  // delete records, empty a table
inline constexpr uint32_t kRightCreate = 1u << 4;  // create/copy tables, add indexes, save a result
inline constexpr uint32_t kRightAlter = 1u << 5;   // alter a table
inline constexpr uint32_t kRightDrop = 1u << 6;    // delete a table, delete indexes
inline constexpr uint32_t kRightRename = 1u << 7;  // rename a table
inline constexpr uint32_t kRightMaintain = 1u << 8;  // repair, upgrade, optimize
inline constexpr uint32_t kRightBackup = 1u << 9;    // back up a database
inline constexpr uint32_t kRightRestore = 1u << 10;  // restore, read a backup's information
// Any one of them lets a session hold the writers of a database up: start a transaction,
// lock a table or a record.
inline constexpr uint32_t kRightsThatWrite = kRightInsert | kRightUpdate | kRightDelete;
// Any one of them lets a session open a table exclusively (which the maintenance operations
// do); the read right alone does not.
inline constexpr uint32_t kRightsBeyondRead = ((kRightRestore << 1) - 1) & ~kRightRead;

}  // namespace varsek
