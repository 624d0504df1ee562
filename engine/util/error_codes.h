// The engine's error codes: one named constant per code and the code table that gives every
// code its constant name, its default message template and the error-context slots that fill
// the template's placeholders, in order. The high byte of a code is its category, the low byte
// the number within it; 0 means no error.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varsek {

// The constants keep the table's ascending order, and each one needs a row in kRows at its sorted
// position. A constant without a row makes FindErrorCode return nullptr, so its message is the
// unknown-error text and its name is empty. VARSEK_NONE has a row, but its template is empty, so a
// message for code 0 is also the unknown-error text.
inline constexpr uint16_t VARSEK_NONE = 0;
// Worked split by the byte rule: 8705 is 34·256 + 1, so VARSEK_BOF is number 1 of category 34, and
// VARSEK_EOF at 8706 is number 2 of the same category.
inline constexpr uint16_t VARSEK_BOF = 8705;
inline constexpr uint16_t VARSEK_EOF = 8706;
inline constexpr uint16_t VARSEK_KEYORRECDELETED = 8708;
inline constexpr uint16_t VARSEK_NOCURRREC = 8709;
inline constexpr uint16_t VARSEK_RECNOTFOUND = 8710;
inline constexpr uint16_t VARSEK_ENDOFBLOB = 8711;
inline constexpr uint16_t VARSEK_HEADERCORRUPT = 8961;
inline constexpr uint16_t VARSEK_FILECORRUPT = 8962;
inline constexpr uint16_t VARSEK_MEMOCORRUPT = 8963;
inline constexpr uint16_t VARSEK_INDEXCORRUPT = 8965;
inline constexpr uint16_t VARSEK_READERR = 9217;
inline constexpr uint16_t VARSEK_WRITEERR = 9218;
inline constexpr uint16_t VARSEK_RECTOOBIG = 9477;
inline constexpr uint16_t VARSEK_TABLEFULL = 9479;
inline constexpr uint16_t VARSEK_DATABASEFULL = 9480;
inline constexpr uint16_t VARSEK_INTERNALLIMIT = 9482;
inline constexpr uint16_t VARSEK_INDEXLIMIT = 9487;
inline constexpr uint16_t VARSEK_FLDLIMIT = 9492;
inline constexpr uint16_t VARSEK_OPENBLOBLIMIT = 9494;
inline constexpr uint16_t VARSEK_BLOBLIMIT = 9498;
// The row fills its template with IndexName and then TableName, so a raise passes both, as in
// RaiseEngineError(VARSEK_KEYVIOL, {.IndexName = index, .TableName = table}); a slot left out
// prints as empty quotes.
inline constexpr uint16_t VARSEK_KEYVIOL = 9729;
inline constexpr uint16_t VARSEK_MINVALERR = 9730;
inline constexpr uint16_t VARSEK_MAXVALERR = 9731;
inline constexpr uint16_t VARSEK_REQDERR = 9732;
inline constexpr uint16_t VARSEK_OUTOFRANGE = 9985;
inline constexpr uint16_t VARSEK_PRIMARYKEYREDEFINE = 9993;
inline constexpr uint16_t VARSEK_INVALIDBLOBOFFSET = 9998;
inline constexpr uint16_t VARSEK_INVALIDFLDTYPE = 10000;
inline constexpr uint16_t VARSEK_INVALIDVCHKSTRUCT = 10006;
inline constexpr uint16_t VARSEK_INDEXNAMEREQUIRED = 10010;
inline constexpr uint16_t VARSEK_INVALIDPASSWORD = 10015;
inline constexpr uint16_t VARSEK_INVALIDINDEXNAME = 10022;
inline constexpr uint16_t VARSEK_INVALIDIDXDESC = 10023;
inline constexpr uint16_t VARSEK_INVALIDKEY = 10026;
inline constexpr uint16_t VARSEK_INDEXEXISTS = 10027;
inline constexpr uint16_t VARSEK_INVALIDBLOBLEN = 10029;
inline constexpr uint16_t VARSEK_INVALIDBLOBHANDLE = 10030;
inline constexpr uint16_t VARSEK_TABLEOPEN = 10031;
inline constexpr uint16_t VARSEK_INVALIDFIELDNAME = 10038;
inline constexpr uint16_t VARSEK_NOSUCHFILTER = 10050;
inline constexpr uint16_t VARSEK_INVALIDFILTER = 10051;
// The four lock-file codes and the two transaction codes name the database through DatabaseName,
// while the table lock codes that follow name the table through TableName.
inline constexpr uint16_t VARSEK_LOCKREADLOCK = 10221;
inline constexpr uint16_t VARSEK_LOCKREADUNLOCK = 10222;
inline constexpr uint16_t VARSEK_LOCKWRITELOCK = 10223;
inline constexpr uint16_t VARSEK_LOCKWRITEUNLOCK = 10224;
inline constexpr uint16_t VARSEK_READLOCK = 10225;
inline constexpr uint16_t VARSEK_READUNLOCK = 10226;
inline constexpr uint16_t VARSEK_WRITELOCK = 10227;
inline constexpr uint16_t VARSEK_WRITEUNLOCK = 10228;
inline constexpr uint16_t VARSEK_TRANSLOCK = 10229;
inline constexpr uint16_t VARSEK_TRANSUNLOCK = 10230;
inline constexpr uint16_t VARSEK_LOCKED = 10241;
inline constexpr uint16_t VARSEK_UNLOCKFAILED = 10242;
inline constexpr uint16_t VARSEK_NEEDEXCLACCESS = 10253;
inline constexpr uint16_t VARSEK_RECLOCKFAILED = 10258;
inline constexpr uint16_t VARSEK_NOTSUFFTABLERIGHTS = 10498;
inline constexpr uint16_t VARSEK_NOTABLOB = 10753;
// These eight codes are the results SetOSError can return for a failed operating-system call.
// Every template except VARSEK_OSENOMEM's names the table or backup file through TableName, so the
// raise that follows must pass it.
inline constexpr uint16_t VARSEK_OSENOENT = 11010;
inline constexpr uint16_t VARSEK_OSEMFILE = 11012;
inline constexpr uint16_t VARSEK_OSEACCES = 11013;
inline constexpr uint16_t VARSEK_OSEBADF = 11014;
inline constexpr uint16_t VARSEK_OSENOMEM = 11016;
inline constexpr uint16_t VARSEK_OSENODEV = 11023;
inline constexpr uint16_t VARSEK_OSENOTSAM = 11025;
// This is the fallback for any error number SetOSError does not map. Its template prints the
// pending OS error number through the OSError slot, so that number must still be in the context
// when the message is built. ErrorCodeOf also reports this code for an exception that is not an
// engine error.
inline constexpr uint16_t VARSEK_OSUNKNOWN = 11047;
// Most remote codes show ServerAddress, so a raise from the remote session must pass the server's
// address or the message shows empty quotes.
inline constexpr uint16_t VARSEK_REMOTECOMMLOST = 11276;
inline constexpr uint16_t VARSEK_REMOTEENCRYPTREQ = 11277;
inline constexpr uint16_t VARSEK_REMOTEUNKNOWN = 11279;
inline constexpr uint16_t VARSEK_REMOTECONNECT = 11280;
inline constexpr uint16_t VARSEK_REMOTENOLOGIN = 11281;
inline constexpr uint16_t VARSEK_REMOTEMAXCONNECT = 11282;
inline constexpr uint16_t VARSEK_REMOTEADDRESSBLOCK = 11283;
// Its row has an empty template, so raising it yields the unknown-error text as the message.
inline constexpr uint16_t VARSEK_REMOTECALLBACK = 11284;
inline constexpr uint16_t VARSEK_REMOTECALLBACKERR = 11285;
inline constexpr uint16_t VARSEK_REMOTEVERSION = 11286;
inline constexpr uint16_t VARSEK_REMOTEINVLOGIN = 11287;
inline constexpr uint16_t VARSEK_REMOTENOTAUTH = 11288;
inline constexpr uint16_t VARSEK_REMOTENOTADMIN = 11289;
inline constexpr uint16_t VARSEK_REMOTEINVUSER = 11290;
inline constexpr uint16_t VARSEK_REMOTENOUSER = 11291;
inline constexpr uint16_t VARSEK_REMOTEDUPUSER = 11292;
inline constexpr uint16_t VARSEK_REMOTEINVDB = 11293;
inline constexpr uint16_t VARSEK_REMOTENODB = 11294;
inline constexpr uint16_t VARSEK_REMOTEDUPDB = 11295;
inline constexpr uint16_t VARSEK_REMOTEINVDBUSER = 11296;
inline constexpr uint16_t VARSEK_REMOTENODBUSER = 11297;
inline constexpr uint16_t VARSEK_REMOTEDUPDBUSER = 11298;
// No constants exist for 11299 to 11307. Their rows sit in the table between 11298 and this code
// with empty names, so only the numeric code reaches them.
inline constexpr uint16_t VARSEK_REMOTEINVREQUEST = 11308;
// The import, export, stream and trigger codes print the table name first and then the nested
// failure's text through DetailMessage.
inline constexpr uint16_t VARSEK_IMPORTERROR = 11309;
inline constexpr uint16_t VARSEK_EXPORTERROR = 11310;
inline constexpr uint16_t VARSEK_LOADSTREAMERROR = 11312;
inline constexpr uint16_t VARSEK_SAVESTREAMERROR = 11313;
inline constexpr uint16_t VARSEK_TRIGGERERROR = 11314;
// Line and Column give the position where parsing failed and print as unsigned decimals after the
// parser's DetailMessage.
inline constexpr uint16_t VARSEK_SQLPARSE = 11949;
inline constexpr uint16_t VARSEK_SQLEXEC = 11950;
inline constexpr uint16_t VARSEK_OLDVERSION = 12035;
inline constexpr uint16_t VARSEK_BADSIGNATURE = 12036;
inline constexpr uint16_t VARSEK_SEARCHCOLREQD = 12292;
inline constexpr uint16_t VARSEK_TABLEEXISTS = 13060;
// Neither compression code shows any slot, so a raise needs no slots.
inline constexpr uint16_t VARSEK_COMPRESS = 15001;
inline constexpr uint16_t VARSEK_UNCOMPRESS = 15002;
// This is the highest code, so a new code above it is added at the end of both the constants and
// the table.
inline constexpr uint16_t VARSEK_CANNOTLOADLDDRV = 15878;

// The error-context slots that a message template can show.
enum class TErrorSlot : uint8_t {
  // None is both the padding of a row's slot array and its end marker. As the first enumerator it
  // is the value-initialised one, so a row listing fewer than four slots is padded with it
  // automatically.
  None,
  ServerAddress,
  UserName,
  DatabaseName,
  TableName,
  FieldName,
  IndexName,
  DetailMessage,
  ProcedureName,
  EventName,
  // Filled from TErrorContext::OSErrorCode; the other two number slots come from Line and Column.
  OSError,  // the operating system's error number of the failed file operation
  Line,
  Column,
};

// Slots shown with %u rather than %s.
constexpr bool IsNumberSlot(TErrorSlot slot) {
  // PlaceholdersMatchSlots requires %u for these three slots and %s for every other one. The
  // message builder prints them as unsigned decimals, so a negative value such as -1 appears as
  // 4294967295.
  return slot == TErrorSlot::OSError || slot == TErrorSlot::Line || slot == TErrorSlot::Column;
}

// The longest list any row uses is four: VARSEK_INVALIDFILTER shows TableName, DetailMessage, Line
// and Column. A template that needs a fifth placeholder requires raising this, because the builder
// appends nothing for placeholders beyond it.
inline constexpr size_t kMaxErrorSlots = 4;

// One row of the code table. Rows are constexpr aggregates, and the assertions below check the
// whole table at compile time.
struct TErrorCodeInfo {
  // This is the key of FindErrorCode's binary search and must be unique within the table.
  uint16_t Code;
  std::string_view Name;      // empty for the server-configuration codes 11299 to 11307
  std::string_view Template;  // empty when the code has no message of its own
  std::array<TErrorSlot, kMaxErrorSlots> Slots;  // placeholders in order, padded with None

  // Counts slots up to the first None, so a None between filled slots hides those after it. For
  // {IndexName, TableName, None, None} the count is 2.
  constexpr size_t SlotCount() const {
    size_t count = 0;
    while (count < kMaxErrorSlots && Slots[count] != TErrorSlot::None) ++count;
    return count;
  }
};

namespace error_table_detail {
using enum TErrorSlot;
// Stringises the constant, so each row's Name is exactly its identifier. The preprocessor treats
// braces as ordinary tokens, so it splits the braced slot list at its commas, and __VA_ARGS__
// joins the pieces back; a list of any length therefore passes through unchanged.
#define VARSEK_ERROR_ROW(constant, ...) \
  TErrorCodeInfo { constant, #constant, __VA_ARGS__ }
// clang-format off
inline constexpr TErrorCodeInfo kRows[] = {
    VARSEK_ERROR_ROW(VARSEK_NONE, "", {}),
    VARSEK_ERROR_ROW(VARSEK_BOF, "Beginning of table '%s' unexpectedly encountered", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_EOF, "End of table '%s' unexpectedly encountered", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_KEYORRECDELETED, "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_NOCURRREC, "No current record in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_RECNOTFOUND, "Record not found in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_ENDOFBLOB, "End of BLOB field in the table '%s' reached prematurely", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_HEADERCORRUPT, "Header information corrupt in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_FILECORRUPT, "Data record buffers corrupt in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_MEMOCORRUPT, "BLOB block buffers corrupt in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INDEXCORRUPT, "Index page buffers corrupt in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_READERR, "Error reading from the table or backup file '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_WRITEERR, "Error writing to the table or backup file '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_RECTOOBIG, "Maximum record size exceeded in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_TABLEFULL, "The table '%s' is full and cannot contain any more data", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_DATABASEFULL, "The database '%s' is full and cannot contain any more tables", {DatabaseName}),
    VARSEK_ERROR_ROW(VARSEK_INTERNALLIMIT, "Too many filters defined for the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INDEXLIMIT, "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_FLDLIMIT, "Maximum or minimum limits on number of fields exceeded in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_OPENBLOBLIMIT, "Too many BLOBs opened in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_BLOBLIMIT, "Too many BLOB fields or invalid BLOB block size specified for the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_KEYVIOL, "Duplicate key found in the index '%s' of the table '%s'", {IndexName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_MINVALERR, "The value for the field '%s' in the table '%s' is below the minimum allowable value", {FieldName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_MAXVALERR, "The value for the field '%s' in the table '%s' is above the maximum allowable value", {FieldName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_REQDERR, "A value must be provided for the field '%s' in the table '%s'", {FieldName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_OUTOFRANGE, "Invalid field number or name '%s' specified for the table '%s'", {FieldName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_PRIMARYKEYREDEFINE, "A primary index is already defined for the table '%s' and cannot be added again", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDBLOBOFFSET, "Invalid BLOB offset into the table '%s' specified", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDFLDTYPE, "Invalid field definition specified for the field '%s' in the table '%s'", {FieldName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDVCHKSTRUCT, "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'", {FieldName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_INDEXNAMEREQUIRED, "The secondary index name is missing or not specified for the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDPASSWORD, "Password provided for the table '%s' is invalid", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDINDEXNAME, "Invalid secondary index name '%s' specified for the table '%s'", {IndexName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDIDXDESC, "Invalid field number '%s' specified in the index '%s' for the table '%s'", {FieldName, IndexName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDKEY, "Invalid key size specified in the index '%s' for the table '%s'", {IndexName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_INDEXEXISTS, "The secondary index '%s' already exists for the table '%s'", {IndexName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDBLOBLEN, "Invalid BLOB length in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDBLOBHANDLE, "Invalid BLOB handle for the table '%s' specified", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_TABLEOPEN, "The table '%s' is already in use", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDFIELDNAME, "Invalid or duplicate field name '%s' specified for the table '%s'", {FieldName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_NOSUCHFILTER, "Invalid filter handle specified for the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_INVALIDFILTER, "Filter error for the table '%s' - %s at line %u, column %u", {TableName, DetailMessage, Line, Column}),
    VARSEK_ERROR_ROW(VARSEK_LOCKREADLOCK, "Cannot read lock the lock file for the database '%s'", {DatabaseName}),
    VARSEK_ERROR_ROW(VARSEK_LOCKREADUNLOCK, "Cannot read unlock the lock file for the database '%s'", {DatabaseName}),
    VARSEK_ERROR_ROW(VARSEK_LOCKWRITELOCK, "Cannot write lock the lock file for the database '%s'", {DatabaseName}),
    VARSEK_ERROR_ROW(VARSEK_LOCKWRITEUNLOCK, "Cannot write unlock the lock file for the database '%s'", {DatabaseName}),
    VARSEK_ERROR_ROW(VARSEK_READLOCK, "Cannot read lock the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_READUNLOCK, "Cannot read unlock the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_WRITELOCK, "Cannot write lock the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_WRITEUNLOCK, "Cannot write unlock the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_TRANSLOCK, "Transaction cannot lock the database '%s'", {DatabaseName}),
    VARSEK_ERROR_ROW(VARSEK_TRANSUNLOCK, "Transaction cannot unlock the database '%s'", {DatabaseName}),
    VARSEK_ERROR_ROW(VARSEK_LOCKED, "Cannot lock the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_UNLOCKFAILED, "Cannot unlock the table or record in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_NEEDEXCLACCESS, "The table '%s' must be opened exclusively", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_RECLOCKFAILED, "Cannot lock record in the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_NOTSUFFTABLERIGHTS, "Insufficient rights to the table '%s', a password is required", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_NOTABLOB, "Invalid BLOB field '%s' specified for the table '%s'", {FieldName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_OSENOENT, "Table or backup file '%s' does not exist", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_OSEMFILE, "Too many operating system files open while attempting to open the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_OSEACCES, "Access denied to table or backup file '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_OSEBADF, "Invalid operating system file handle for the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_OSENOMEM, "There is insufficient operating system memory available for the current operation", {}),
    VARSEK_ERROR_ROW(VARSEK_OSENODEV, "Access denied to logical operating system device for the table '%s'", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_OSENOTSAM, "The table or backup file '%s' has been moved", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_OSUNKNOWN, "An unknown operating system error %u occurred with the table or backup file '%s'", {OSError, TableName}),
    VARSEK_ERROR_ROW(VARSEK_REMOTECOMMLOST, "The connection to the database server at '%s' has been lost", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEENCRYPTREQ, "The database server at '%s' requires an encrypted connection", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEUNKNOWN, "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", {DetailMessage, ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTECONNECT, "A connection to the database server at '%s' cannot be established", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTENOLOGIN, "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEMAXCONNECT, "A connection to the database server at '%s' cannot be established, the maximum number of server or user connections has been reached", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEADDRESSBLOCK, "A connection to the database server at '%s' cannot be established, the client address is blocked", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTECALLBACK, "", {}),
    VARSEK_ERROR_ROW(VARSEK_REMOTECALLBACKERR, "A server callback error occurred for the database server at '%s'", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEVERSION, "A call to the database server at '%s' failed, the client engine version does not match the server", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEINVLOGIN, "A connection to the database server at '%s' cannot be established, the login information provided is invalid", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTENOTAUTH, "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", {UserName, DatabaseName, ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTENOTADMIN, "The user '%s' is not authorized to perform administration functions on the database server at '%s'", {UserName, ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEINVUSER, "The user name is either invalid or blank", {}),
    VARSEK_ERROR_ROW(VARSEK_REMOTENOUSER, "The user '%s' does not exist on the database server at '%s'", {UserName, ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEDUPUSER, "The user '%s' already exists on the database server at '%s'", {UserName, ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEINVDB, "The database name or directory is either invalid or blank", {}),
    VARSEK_ERROR_ROW(VARSEK_REMOTENODB, "The database '%s' does not exist on the database server at '%s'", {DatabaseName, ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEDUPDB, "The database '%s' already exists on the database server at '%s'", {DatabaseName, ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEINVDBUSER, "The database user name is either invalid or blank", {}),
    VARSEK_ERROR_ROW(VARSEK_REMOTENODBUSER, "The database user '%s' does not exist for the database '%s' on the database server at '%s'", {UserName, DatabaseName, ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_REMOTEDUPDBUSER, "The database user '%s' already exists for the database '%s' on the database server at '%s'", {UserName, DatabaseName, ServerAddress}),
    TErrorCodeInfo{11299, "", "The procedure name is either invalid or blank", {}},
    TErrorCodeInfo{11300, "", "The procedure '%s' does not exist on the database server at '%s'", {ProcedureName, ServerAddress}},
    TErrorCodeInfo{11301, "", "The procedure '%s' already exists on the database server at '%s'", {ProcedureName, ServerAddress}},
    TErrorCodeInfo{11302, "", "The procedure user name is either invalid or blank", {}},
    TErrorCodeInfo{11303, "", "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'", {UserName, ProcedureName, ServerAddress}},
    TErrorCodeInfo{11304, "", "The procedure user '%s' already exists for the database '%s' on the database server at '%s'", {UserName, ProcedureName, ServerAddress}},
    TErrorCodeInfo{11305, "", "The event name is either invalid or blank", {}},
    TErrorCodeInfo{11306, "", "The event '%s' does not exist on the database server at '%s'", {EventName, ServerAddress}},
    TErrorCodeInfo{11307, "", "The event '%s' already exists on the database server at '%s'", {EventName, ServerAddress}},
    VARSEK_ERROR_ROW(VARSEK_REMOTEINVREQUEST, "An invalid or unknown request was made to the database server at '%s'", {ServerAddress}),
    VARSEK_ERROR_ROW(VARSEK_IMPORTERROR, "An error occurred during the import into the table '%s' - %s", {TableName, DetailMessage}),
    VARSEK_ERROR_ROW(VARSEK_EXPORTERROR, "An error occurred during the export from the table '%s' - %s", {TableName, DetailMessage}),
    VARSEK_ERROR_ROW(VARSEK_LOADSTREAMERROR, "An error occurred during the loading of a stream into the table '%s' - %s", {TableName, DetailMessage}),
    VARSEK_ERROR_ROW(VARSEK_SAVESTREAMERROR, "An error occurred during the saving of the table '%s' to a stream - %s", {TableName, DetailMessage}),
    VARSEK_ERROR_ROW(VARSEK_TRIGGERERROR, "An error occurred during a trigger on the table '%s' - %s", {TableName, DetailMessage}),
    VARSEK_ERROR_ROW(VARSEK_SQLPARSE, "SQL parsing error - %s at line %u, column %u", {DetailMessage, Line, Column}),
    VARSEK_ERROR_ROW(VARSEK_SQLEXEC, "SQL execution error - %s", {DetailMessage}),
    VARSEK_ERROR_ROW(VARSEK_OLDVERSION, "The table '%s' is not the correct version", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_BADSIGNATURE, "The table or backup file '%s' is not valid", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_SEARCHCOLREQD, "Invalid field '%s' specified for the index '%s' in the table '%s'", {FieldName, IndexName, TableName}),
    VARSEK_ERROR_ROW(VARSEK_TABLEEXISTS, "The table '%s' already exists", {TableName}),
    VARSEK_ERROR_ROW(VARSEK_COMPRESS, "Error compressing data", {}),
    VARSEK_ERROR_ROW(VARSEK_UNCOMPRESS, "Error uncompressing data", {}),
    VARSEK_ERROR_ROW(VARSEK_CANNOTLOADLDDRV, "The locale support for the table '%s' is not available or installed", {TableName}),
};
// clang-format on
#undef VARSEK_ERROR_ROW
}  // namespace error_table_detail

// Every code the engine defines, ascending by code.
inline constexpr std::span<const TErrorCodeInfo> kErrorCodeTable{error_table_detail::kRows};

// The table entry of a code, or nullptr for a code the engine does not define.
constexpr const TErrorCodeInfo* FindErrorCode(uint16_t code) {
  // Binary search that relies on the ascending order asserted below; lower_bound returns the first
  // row whose Code is not less than the key. For 8707, which no row has, it lands on the 8708 row,
  // and the code comparison turns that into nullptr. Being constexpr, the search can also run at
  // compile time.
  auto found = std::lower_bound(kErrorCodeTable.begin(), kErrorCodeTable.end(), code,
                                [](const TErrorCodeInfo& row, uint16_t c) { return row.Code < c; });
  // The end check comes first because a code above the last row makes lower_bound return end,
  // which must not be dereferenced.
  return found != kErrorCodeTable.end() && found->Code == code ? &*found : nullptr;
}

namespace error_table_detail {

// Requires strictly rising codes, so a duplicate fails as well as a row out of place.
constexpr bool CodesAscending() {
  for (size_t i = 1; i < kErrorCodeTable.size(); ++i)
    if (kErrorCodeTable[i - 1].Code >= kErrorCodeTable[i].Code) return false;
  return true;
}

// Each template's placeholders (%s for texts, %u for numbers) match its slots one by one.
constexpr bool PlaceholdersMatchSlots(const TErrorCodeInfo& row) {
  // Walks the template once, pairing each placeholder with the next slot. Only the default
  // templates are checked; replacements set at run time are not.
  size_t slot = 0;
  const std::string_view text = row.Template;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A lone '%' at the end of the template is rejected.
    if (++i == text.size()) return false;
    // A %% is a literal percent sign and takes no slot.
    if (text[i] == '%') continue;
    // The template has more placeholders than the row has slots.
    if (slot == row.SlotCount()) return false;
    const bool number = IsNumberSlot(row.Slots[slot++]);
    // Example: in VARSEK_SQLPARSE's template the first placeholder must be %s for DetailMessage
    // and the next two %u for Line and Column. A %d fails here, although the message builder
    // accepts it.
    if (text[i] != (number ? 'u' : 's')) return false;
  }
  // Fewer placeholders than slots also fails, so no row can keep a slot its template never shows.
  return slot == row.SlotCount();
}

// An empty template paired with no slots passes, which is how the VARSEK_NONE and
// VARSEK_REMOTECALLBACK rows get through.
constexpr bool AllPlaceholdersMatchSlots() {
  for (const TErrorCodeInfo& row : kErrorCodeTable)
    if (!PlaceholdersMatchSlots(row)) return false;
  return true;
}

// An edit that breaks the order stops the build here instead of making FindErrorCode miss rows at
// run time.
static_assert(CodesAscending(), "error codes must be unique and ascending");
// A template edited without matching its slot list stops the build here instead of printing the
// wrong values.
static_assert(AllPlaceholdersMatchSlots(), "message placeholders must match the slots");

}  // namespace error_table_detail

}  // namespace varsek
