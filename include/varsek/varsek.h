/*
 * varsek.h - the C interface of the VARSEK database engine (libvarsek.so).
 *
 * A connection (varsek_conn) is one session on one database: a local database directory or a
 * database of a varsekserver. On a connection, SQL statements are prepared (varsek_stmt),
 * given parameter values, and stepped through their rows.
 *
 *     varsek_conn* conn;
 *     varsek_stmt* stmt;
 *     if (varsek_open("/srv/data", VARSEK_OPEN_CREATE, &conn) != VARSEK_OK) ...;
 *     varsek_prepare(conn, "SELECT name FROM people WHERE id = ?", 0, &stmt);
 *     varsek_bind_int64(stmt, 1, 42);
 *     while (varsek_step(stmt) == VARSEK_ROW) puts(varsek_column_text(stmt, 0));
 *     varsek_finalize(stmt);
 *     varsek_close(conn);
 *
 * Results. Every function that can fail returns one of the VARSEK_OK .. VARSEK_MISUSE codes
 * below. VARSEK_ERROR is a failure the engine reported: varsek_errcode() gives the engine's
 * error code (for example 9729 for a key violation, 11949 for an SQL parse error) and
 * varsek_errmsg() its message ("VARSEK Engine Error # 9729 ..."). VARSEK_MISUSE is a call
 * the interface refused before the engine saw it (a NULL pointer, a handle of the wrong kind,
 * a parameter or column number out of range, a call in the wrong state); varsek_errcode() is
 * then 0 and varsek_errmsg() says what was wrong. Each connection and each statement keeps
 * the code and message of its own last call; a successful call clears them.
 *
 * Pointer arguments. Every pointer argument is checked: NULL where a handle or an output
 * pointer is required gives VARSEK_MISUSE (functions returning a value then return 0 or NULL).
 * A handle is checked to be of the right kind and still open; a handle that was closed or
 * finalized must not be passed again (its memory is gone).
 *
 * Threads. A connection and the statements prepared on it belong to one thread at a time:
 * calls on them must not overlap (an application sharing a connection between threads
 * serialises its calls with its own lock). Different connections may be used from different
 * threads at the same time. varsek_open, varsek_open_remote and varsek_close may be called
 * from any thread. All connections of a process share one engine, started with the first
 * connection and shut down with the last.
 *
 * No C++ exception ever leaves this interface: every failure is a result code.
 *
 * Text is UTF-8. Strings returned by the library stay valid as documented per function and
 * are owned by the library; the caller never frees them.
 */
#ifndef VARSEK_VARSEK_H
#define VARSEK_VARSEK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VARSEK_API __attribute__((visibility("default")))
#else
#define VARSEK_API
#endif

/* The library's version as text ("4.22.6") and as a number (4 * 10000 + 22 * 100 + 6). */
VARSEK_API const char* varsek_version(void);
VARSEK_API int varsek_version_number(void);

/* ---- result codes ---------------------------------------------------------------------- */

enum {
  VARSEK_OK = 0,     /* success */
  VARSEK_ROW = 100,  /* varsek_step: a row is ready to be read */
  VARSEK_DONE = 101, /* varsek_step: the statement has run to its end */
  VARSEK_ERROR = 1,  /* the engine reported a failure: see varsek_errcode / varsek_errmsg */
  VARSEK_MISUSE = 2  /* the call was refused: bad argument or wrong state */
};

/* Some engine error codes (varsek_errcode) that applications commonly test for. */
enum {
  VARSEK_ERRCODE_KEYVIOL = 9729,           /* duplicate key in a unique index */
  VARSEK_ERRCODE_MINVAL = 9730,            /* value below the column's minimum */
  VARSEK_ERRCODE_MAXVAL = 9731,            /* value above the column's maximum */
  VARSEK_ERRCODE_REQUIRED = 9732,          /* NULL in a NOT NULL column */
  VARSEK_ERRCODE_INVALIDPASSWORD = 10015,  /* the table is encrypted and no password fits */
  VARSEK_ERRCODE_PASSWORDREQUIRED = 10498, /* an encrypted table and no password for it */
  VARSEK_ERRCODE_LOCKED = 10241,           /* a record or table lock could not be taken */
  VARSEK_ERRCODE_OSENOENT = 11010,         /* a file or directory does not exist */
  VARSEK_ERRCODE_REMOTECONNECT = 11280,    /* the server could not be reached */
  VARSEK_ERRCODE_SQLPARSE = 11949,         /* the SQL text does not parse or resolve */
  VARSEK_ERRCODE_SQLEXEC = 11950           /* a statement failed while it ran */
};

/* ---- connections ------------------------------------------------------------------------ */

typedef struct varsek_conn varsek_conn;
typedef struct varsek_stmt varsek_stmt;

/* Flags of varsek_open. */
enum {
  VARSEK_OPEN_CREATE = 1 /* create the directory (and its parents) when it does not exist */
};

/*
 * Opens the database directory `path` (an ordinary file system path). Without
 * VARSEK_OPEN_CREATE a missing directory fails with the engine's 11010. On VARSEK_OK *conn
 * holds the new connection, which the caller closes with varsek_close; on failure *conn is
 * NULL and the error is read with varsek_errcode(NULL) / varsek_errmsg(NULL), which report
 * the calling thread's last failed open.
 */
VARSEK_API int varsek_open(const char* path, int flags, varsek_conn** conn);

/* Where and how to reach a database of a server (varsek_open_remote). */
typedef struct varsek_remote_options {
  const char* host;                /* host name or address; required */
  int port;                        /* main port of the server; 0 means 12005 */
  const char* user;                /* login; required */
  const char* password;            /* login password; NULL means empty */
  const char* database;            /* the server's name of the database; required */
  int encrypted;                   /* non-zero: encipher the messages */
  const char* encryption_password; /* NULL: the engine's default */
  int compression;                 /* 0 (none) .. 9 */
  int tls;                         /* non-zero: TLS underneath the messages */
  const char* tls_ca_file;         /* PEM file of certificates to trust; NULL: the system's */
  int tls_no_verify;               /* non-zero: accept any server certificate (tests only) */
} varsek_remote_options;

/*
 * Connects to a server, logs in and opens the named database there. The options are copied;
 * they need not outlive the call. Results and errors as varsek_open.
 */
VARSEK_API int varsek_open_remote(const varsek_remote_options* options, varsek_conn** conn);

/*
 * Closes the connection: finalizes the statements still prepared on it (their handles become
 * invalid), rolls back a transaction still running, ends the session (and logs out of a
 * server). conn may be NULL (nothing happens). Returns VARSEK_OK, or VARSEK_MISUSE for a
 * handle that is not a connection. The connection is freed even when the engine reports a
 * failure while closing (then VARSEK_ERROR; the message is lost with the handle).
 */
VARSEK_API int varsek_close(varsek_conn* conn);

/* Whether the connection runs on a server (1) or on a local directory (0); -1 for misuse. */
VARSEK_API int varsek_is_remote(varsek_conn* conn);

/*
 * Adds a table password to the session, so that encrypted tables it fits can be opened
 * (remotely the server learns it too). Returns VARSEK_OK, VARSEK_ERROR or VARSEK_MISUSE.
 */
VARSEK_API int varsek_add_password(varsek_conn* conn, const char* password);

/*
 * How long the session tries for a record or table lock another session or process holds:
 * retry_count more attempts (0 .. 255; the engine's default 15) with wait_ms milliseconds
 * (0 .. 65535; default 100) between them, before the engine's lock error (10241, 10258, ...).
 * The transaction lock of varsek_begin waits as long as the engine's own settings say, shared
 * by every connection of the process. Remotely the server's session takes the values.
 * Returns VARSEK_OK, VARSEK_ERROR or VARSEK_MISUSE (values out of range).
 */
VARSEK_API int varsek_set_lock_retry(varsek_conn* conn, int retry_count, int wait_ms);

/* ---- errors ------------------------------------------------------------------------------ */

/*
 * The engine error code of the connection's last call (0 after a success or a misuse).
 * With conn NULL: the calling thread's last failed varsek_open / varsek_open_remote.
 */
VARSEK_API int varsek_errcode(varsek_conn* conn);
/* Its message: "" after a success. Valid until the next call on the connection. */
VARSEK_API const char* varsek_errmsg(varsek_conn* conn);
/* The same for a statement's last call. */
VARSEK_API int varsek_stmt_errcode(varsek_stmt* stmt);
VARSEK_API const char* varsek_stmt_errmsg(varsek_stmt* stmt);

/* ---- transactions ------------------------------------------------------------------------ */

/*
 * Starts a transaction over every table of the database; changes become visible to others
 * only with varsek_commit. Transactions do not nest: VARSEK_MISUSE while one runs.
 * varsek_commit and varsek_rollback give VARSEK_MISUSE when none runs. Statements that
 * start or end a transaction in SQL (START TRANSACTION, COMMIT, ROLLBACK) work as well;
 * varsek_in_transaction tells the state either way (1 or 0; -1 for misuse).
 */
VARSEK_API int varsek_begin(varsek_conn* conn);
VARSEK_API int varsek_commit(varsek_conn* conn);
VARSEK_API int varsek_rollback(varsek_conn* conn);
VARSEK_API int varsek_in_transaction(varsek_conn* conn);

/* ---- statements -------------------------------------------------------------------------- */

/* Flags of varsek_prepare. */
enum {
  VARSEK_PREPARE_PLAN = 1 /* keep the plan of every execution (varsek_plan) */
};

/*
 * Prepares one statement of the SQL dialect. Parameters are written "?" (numbered from 1 in
 * order of appearance) or ":name" (also :"name with blanks" and :[name]), which takes the
 * next number too; several parameters of the same name share one value when bound by name.
 * A ":" inside quotes, brackets or comments is plain text. On VARSEK_OK *stmt holds the
 * statement, which the caller frees with varsek_finalize (or with varsek_close); on failure
 * *stmt is NULL and the connection's error tells why (a parse error is 11949 with its line
 * and column in the message).
 */
VARSEK_API int varsek_prepare(varsek_conn* conn, const char* sql, int flags, varsek_stmt** stmt);

/* Frees the statement. stmt may be NULL. Returns VARSEK_OK or VARSEK_MISUSE. */
VARSEK_API int varsek_finalize(varsek_stmt* stmt);

/*
 * Runs the statement or moves to its next row. The first call after prepare or reset binds
 * the parameters and executes; a SELECT then returns VARSEK_ROW for each row and VARSEK_DONE
 * after the last one; every other statement returns VARSEK_DONE at once. After VARSEK_DONE
 * further calls return VARSEK_DONE until varsek_reset. A failure gives VARSEK_ERROR (the
 * statement's error), and the statement needs a reset before it runs again.
 */
VARSEK_API int varsek_step(varsek_stmt* stmt);

/*
 * Ends the current execution (frees its result rows) so that the next varsek_step runs the
 * statement again; bound values stay. Returns VARSEK_OK or VARSEK_MISUSE.
 */
VARSEK_API int varsek_reset(varsek_stmt* stmt);

/* Sets every parameter to NULL. Returns VARSEK_OK or VARSEK_MISUSE. */
VARSEK_API int varsek_clear_bindings(varsek_stmt* stmt);

/* Rows inserted, changed or deleted by the last execution; for a SELECT the rows of its
 * result. -1 for misuse. */
VARSEK_API int64_t varsek_changes(varsek_stmt* stmt);

/*
 * The plan of the last execution, lines separated by CR LF, when the statement was prepared
 * with VARSEK_PREPARE_PLAN; "" otherwise; NULL for misuse. Valid until the next step, reset
 * or finalize.
 */
VARSEK_API const char* varsek_plan(varsek_stmt* stmt);

/* Kinds of statement (varsek_stmt_kind). */
enum {
  VARSEK_STMT_SELECT = 1,
  VARSEK_STMT_INSERT = 2,
  VARSEK_STMT_UPDATE = 3,
  VARSEK_STMT_DELETE = 4
  /* 5 .. 20: the definition, maintenance and transaction statements */
};
/* The statement's kind (1 .. 20); -1 for misuse. */
VARSEK_API int varsek_stmt_kind(varsek_stmt* stmt);

/*
 * After an INSERT ran: whether its table numbers its rows with an AutoInc column (1, and
 * *id the value the session's last numbered row received) or not (0, *id untouched).
 * VARSEK_MISUSE gives -1. Remotely the value is asked of the server.
 */
VARSEK_API int varsek_insert_id(varsek_stmt* stmt, int64_t* id);

/* ---- parameters -------------------------------------------------------------------------- */

/* The number of parameters; -1 for misuse. */
VARSEK_API int varsek_parameter_count(varsek_stmt* stmt);
/* The name of parameter index (1-based) without its colon, "" for a "?"; NULL for misuse.
 * Valid until the statement is finalized. */
VARSEK_API const char* varsek_parameter_name(varsek_stmt* stmt, int index);
/* The first index (1-based) of the parameter of that name ("name" or ":name", compared
 * without regard to case); 0 when there is none, -1 for misuse. */
VARSEK_API int varsek_parameter_index(varsek_stmt* stmt, const char* name);

/*
 * Binding: index is 1-based; an index outside 1 .. varsek_parameter_count gives
 * VARSEK_MISUSE. Values are copied. A bound value holds for every later execution until it
 * is bound again or cleared; a parameter never bound is NULL. Binding while a SELECT's rows
 * are being read is allowed and takes effect at the next execution.
 *
 * Named parameters are bound by index: varsek_parameter_index gives the first index of a
 * name, varsek_parameter_name the name of each index; a name written twice has two indexes,
 * and each is bound.
 *
 * Types:
 *  - int64: an Integer (LargeInt when it does not fit 32 bits);
 *  - double: a Float;
 *  - bool: a Boolean (0 false, anything else true);
 *  - text: UTF-8 bytes, `length` bytes or up to the terminating zero when length < 0; an empty
 *    text is NULL, as everywhere in the engine; texts above 512 bytes travel as a memo. The
 *    engine keeps CHAR, VARCHAR and MEMO texts as the bytes given, so UTF-8 comes back as it
 *    went in; a WIDECHAR column widens each byte of a bound text by itself, so only ASCII
 *    texts reach it unchanged (its values are read back as UTF-8);
 *  - blob: `length` bytes (a NULL pointer with length 0 is an empty BLOB) for BLOB, MEMO and
 *    GRAPHIC columns;
 *  - bytes: `length` bytes, 1 to 512, for BYTES and VARBYTES columns (the engine keeps
 *    byte strings and BLOBs apart: each goes only into columns of its own kind);
 *  - decimal: a decimal number as text ("-123.4567", at most 4 decimals are kept): a BCD value
 *    with 32 digits of precision; text that is no number gives VARSEK_MISUSE;
 *  - date, time, timestamp: as numbers (varsek_bind_date / _time / _timestamp) or as ISO text
 *    (varsek_bind_datetime_text: "YYYY-MM-DD", "hh:mm[:ss[.zzz]]", or the two joined by a
 *    blank); dates run from 0001-01-01 to 9999-12-31; an invalid value gives VARSEK_MISUSE;
 *  - null: NULL.
 */
VARSEK_API int varsek_bind_null(varsek_stmt* stmt, int index);
VARSEK_API int varsek_bind_int64(varsek_stmt* stmt, int index, int64_t value);
VARSEK_API int varsek_bind_double(varsek_stmt* stmt, int index, double value);
VARSEK_API int varsek_bind_bool(varsek_stmt* stmt, int index, int value);
VARSEK_API int varsek_bind_text(varsek_stmt* stmt, int index, const char* text, int length);
VARSEK_API int varsek_bind_blob(varsek_stmt* stmt, int index, const void* data, int length);
VARSEK_API int varsek_bind_bytes(varsek_stmt* stmt, int index, const void* data, int length);
VARSEK_API int varsek_bind_decimal(varsek_stmt* stmt, int index, const char* text);
VARSEK_API int varsek_bind_date(varsek_stmt* stmt, int index, int year, int month, int day);
VARSEK_API int varsek_bind_time(varsek_stmt* stmt, int index, int hour, int minute, int second,
                                int millisecond);

/* A calendar date and time of day. */
typedef struct varsek_datetime {
  int year, month, day;                  /* 1 .. 9999, 1 .. 12, 1 .. 31 */
  int hour, minute, second, millisecond; /* 0 .. 23, 0 .. 59, 0 .. 59, 0 .. 999 */
} varsek_datetime;

VARSEK_API int varsek_bind_timestamp(varsek_stmt* stmt, int index, const varsek_datetime* value);

/* Types of varsek_bind_datetime_text, varsek_column_type and varsek_column_datetime. */
enum {
  VARSEK_TYPE_NULL = 0,
  VARSEK_TYPE_INTEGER = 1, /* SmallInt, Integer, Word, AutoInc, LargeInt */
  VARSEK_TYPE_FLOAT = 2,   /* Float, Currency */
  VARSEK_TYPE_DECIMAL = 3, /* BCD: read as text */
  VARSEK_TYPE_TEXT = 4,    /* the string types and memos */
  VARSEK_TYPE_BLOB = 5,    /* Bytes, VarBytes and the binary BLOBs */
  VARSEK_TYPE_BOOLEAN = 6,
  VARSEK_TYPE_DATE = 7,
  VARSEK_TYPE_TIME = 8,
  VARSEK_TYPE_TIMESTAMP = 9
};

VARSEK_API int varsek_bind_datetime_text(varsek_stmt* stmt, int index, int type, const char* text);

/* ---- result columns ----------------------------------------------------------------------- */

/*
 * The result columns of a SELECT: their number (0 before the first varsek_step and for the
 * other statements), their names and declared SQL types ("INTEGER", "VARCHAR(20)",
 * "DECIMAL(10,2)", ...). col is 0-based; out of range gives NULL / -1 (misuse). Names and
 * types are valid until the next reset or finalize.
 */
VARSEK_API int varsek_column_count(varsek_stmt* stmt);
VARSEK_API const char* varsek_column_name(varsek_stmt* stmt, int col);
VARSEK_API const char* varsek_column_decltype(varsek_stmt* stmt, int col);
/* The column's declared kind (a VARSEK_TYPE_* other than NULL). */
VARSEK_API int varsek_column_decltype_code(varsek_stmt* stmt, int col);

/*
 * Values of the current row (after varsek_step returned VARSEK_ROW). varsek_column_type is
 * the value's kind, VARSEK_TYPE_NULL for NULL (-1 for misuse). The getters convert as follows
 * and return 0 / 0.0 / NULL for NULL and for misuse (no current row, col out of range):
 *  - int64: integers and Booleans (1 / 0) as they are, floats truncated, dates as their day
 *    number (0001-01-01 is day 1), times as milliseconds, decimals truncated, texts read as
 *    decimal numbers;
 *  - double: every number; timestamps as milliseconds since 0001-01-01 00:00 (as day 1);
 *  - text: any value as text: numbers in their shortest exact form, Booleans "TRUE"/"FALSE",
 *    dates "YYYY-MM-DD", times "hh:mm:ss.zzz", timestamps both joined by a blank, BLOBs as
 *    their bytes, BYTES and VARBYTES without the zero bytes that pad them; valid until the
 *    next step, reset or finalize;
 *  - blob: the bytes of a BLOB, Bytes or text value, and varsek_column_bytes their count;
 *    valid like text;
 *  - datetime: fills *value from a date (time 00:00), time (date 0001-01-01) or timestamp and
 *    returns VARSEK_OK; VARSEK_MISUSE for other types, NULL or no row.
 */
VARSEK_API int varsek_column_type(varsek_stmt* stmt, int col);
VARSEK_API int64_t varsek_column_int64(varsek_stmt* stmt, int col);
VARSEK_API double varsek_column_double(varsek_stmt* stmt, int col);
VARSEK_API const char* varsek_column_text(varsek_stmt* stmt, int col);
VARSEK_API const void* varsek_column_blob(varsek_stmt* stmt, int col);
VARSEK_API int varsek_column_bytes(varsek_stmt* stmt, int col);
VARSEK_API int varsek_column_datetime(varsek_stmt* stmt, int col, varsek_datetime* value);

#ifdef __cplusplus
}
#endif

#endif /* VARSEK_VARSEK_H */
