// The C interface's contracts, through the public header and libvarsek.so alone: misuse of
// every kind answered by VARSEK_MISUSE, the engine's failures by VARSEK_ERROR with its codes
// and messages, bindings of every type read back unchanged, reset and re-execution, named
// parameters, transactions, table passwords, and the same through a real varsekserver.
#include <gtest/gtest.h>
#include <varsek/varsek.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/server_program_support.h"

extern "C" int varsek_test_header_is_c(void);

namespace {

namespace fs = std::filesystem;

std::string FreshDirectory(const std::string& name) {
  const fs::path path =
      fs::temp_directory_path() / ("varsek_capi_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(path);
  fs::create_directories(path);
  return path.string();
}

// A connection for one test, with helpers that run SQL and fail the test on any error.
class Database {
 public:
  Database() = default;
  // Closes the handle and expects success. A null handle closes with VARSEK_OK, as CapiMisuse
  // checks, so this call is harmless after LocalDatabase's destructor has already closed and
  // nulled the handle.
  ~Database() { EXPECT_EQ(varsek_close(conn), VARSEK_OK); }
  // Copying is refused because two copies would each close the same handle in their destructors.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Owned by this object and closed in the destructor; it is public so tests can pass &db.conn
  // straight to varsek_open or varsek_open_remote.
  varsek_conn* conn = nullptr;

  // Prepares with no flags, steps exactly once and finalizes. A statement that yields rows fails
  // the check, because its first step returns VARSEK_ROW, not VARSEK_DONE. ASSERT_EQ on a failed
  // prepare returns only from Run, not from the calling test.
  void Run(const std::string& sql) {
    varsek_stmt* stmt = nullptr;
    ASSERT_EQ(varsek_prepare(conn, sql.c_str(), 0, &stmt), VARSEK_OK) << varsek_errmsg(conn);
    EXPECT_EQ(varsek_step(stmt), VARSEK_DONE) << varsek_stmt_errmsg(stmt);
    // Finalized even when the step failed, so no statement stays open on the connection.
    varsek_finalize(stmt);
  }
  // Every row's columns as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    // Collects one string per row until the first non-row result.
    std::vector<std::string> rows;
    varsek_stmt* stmt = nullptr;
    EXPECT_EQ(varsek_prepare(conn, sql.c_str(), 0, &stmt), VARSEK_OK) << varsek_errmsg(conn);
    int result;
    while ((result = varsek_step(stmt)) == VARSEK_ROW) {
      std::string row;
      // The column count is read after each step because a statement reports 0 columns before its
      // first step, as CapiStatements shows.
      for (int col = 0; col < varsek_column_count(stmt); ++col) {
        if (col > 0) row += "|";
        const char* text = varsek_column_text(stmt, col);
        // column_text gives nullptr for a NULL value, so a stored text "NULL" and a real NULL
        // produce the same string here.
        row += text != nullptr ? text : "NULL";
      }
      rows.push_back(row);
    }
    // The loop stops on any result other than VARSEK_ROW. Only VARSEK_DONE counts as a normal end;
    // anything else is reported with the statement's own message.
    EXPECT_EQ(result, VARSEK_DONE) << varsek_stmt_errmsg(stmt);
    varsek_finalize(stmt);
    return rows;
  }
};

// Opens a local database in a new directory with flags 0. That needs an existing directory, as
// CapiOpen shows, and FreshDirectory has just created it.
class LocalDatabase : public Database {
 public:
  explicit LocalDatabase(const std::string& name) : path(FreshDirectory(name)) {
    // A failed open has no connection to carry its error, so the message is read through the null
    // handle.
    EXPECT_EQ(varsek_open(path.c_str(), 0, &conn), VARSEK_OK) << varsek_errmsg(nullptr);
  }
  // Closes before deleting the directory. Setting conn to nullptr turns the base destructor's
  // close into a no-op that still returns VARSEK_OK.
  ~LocalDatabase() {
    EXPECT_EQ(varsek_close(conn), VARSEK_OK);
    conn = nullptr;
    fs::remove_all(path);
  }
  // Public so tests can open more connections on the same directory, for example for transactions,
  // passwords and threads.
  std::string path;
};

TEST(CapiHeader, CompilesAsCAndReportsTheVersion) {
  EXPECT_GT(varsek_test_header_is_c(), 0);
  // The number packs the string's parts as major times 10000 plus minor times 100 plus patch, so
  // 4, 22 and 6 give 42206. The two checks must change together.
  EXPECT_STREQ(varsek_version(), "4.22.6");
  EXPECT_EQ(varsek_version_number(), 42206);
}

TEST(CapiOpen, CreatesOnRequestAndReportsAMissingDirectory) {
  const std::string base = FreshDirectory("open");
  const std::string missing = base + "/not/there";
  // Seeded with a non-null value so the check that follows proves a failed open writes nullptr to
  // the out pointer.
  varsek_conn* conn = reinterpret_cast<varsek_conn*>(1);
  EXPECT_EQ(varsek_open(missing.c_str(), 0, &conn), VARSEK_ERROR);
  EXPECT_EQ(conn, nullptr);
  // Errors from opens, which have no connection, are read through the null handle.
  EXPECT_EQ(varsek_errcode(nullptr), VARSEK_ERRCODE_OSENOENT);
  // Only checks that the engine's error number appears somewhere in the message; the wording
  // itself is not fixed.
  EXPECT_NE(std::string(varsek_errmsg(nullptr)).find("11010"), std::string::npos)
      << varsek_errmsg(nullptr);

  // With VARSEK_OPEN_CREATE the whole chain of missing directories is created, not just the last
  // one.
  ASSERT_EQ(varsek_open(missing.c_str(), VARSEK_OPEN_CREATE, &conn), VARSEK_OK);
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(varsek_is_remote(conn), 0);
  EXPECT_EQ(varsek_close(conn), VARSEK_OK);

  // Misuse of the open calls themselves.
  EXPECT_EQ(varsek_open(nullptr, 0, &conn), VARSEK_MISUSE);
  // An empty path is refused as misuse, just like a null one.
  EXPECT_EQ(varsek_open("", 0, &conn), VARSEK_MISUSE);
  EXPECT_EQ(varsek_open(missing.c_str(), 0, nullptr), VARSEK_MISUSE);
  // Misuse is not an engine error: the code stays 0, yet the message still explains the refusal.
  // The same rule holds for every handle below.
  EXPECT_EQ(varsek_errcode(nullptr), 0);
  EXPECT_NE(std::string(varsek_errmsg(nullptr)), "");
  // Value-initialised, so every pointer field is null and the port is 0.
  varsek_remote_options options{};
  EXPECT_EQ(varsek_open_remote(nullptr, &conn), VARSEK_MISUSE);
  EXPECT_EQ(varsek_open_remote(&options, &conn), VARSEK_MISUSE);  // no host
  options.host = "127.0.0.1";
  // 70000 is beyond the 65535 TCP port range, so the open is refused as misuse even with host,
  // user and database filled in.
  options.port = 70000;
  options.user = "Admin";
  options.database = "x";
  EXPECT_EQ(varsek_open_remote(&options, &conn), VARSEK_MISUSE);
  // conn still held the closed handle's value after varsek_close, so this check shows that a
  // refused open also clears the out pointer.
  EXPECT_EQ(conn, nullptr);
  fs::remove_all(base);
}

// Every function refuses NULL and a handle of the other kind without touching it.
TEST(CapiMisuse, NullAndWrongHandlesAreRefused) {
  // Preparing against a missing table is an engine error, and the out pointer stays null.
  LocalDatabase db("misuse");
  varsek_stmt* stmt = nullptr;
  ASSERT_EQ(varsek_prepare(db.conn, "SELECT 1 AS One FROM \"Memory\\none\"", 0, &stmt),
            VARSEK_ERROR);  // no such table: an engine error, not a misuse
  EXPECT_EQ(stmt, nullptr);
  // Prepares a good statement with a single marker. Every refusal below is tried on it and must
  // leave it usable until the final finalize.
  db.Run("CREATE TABLE t (A INTEGER)");
  ASSERT_EQ(varsek_prepare(db.conn, "SELECT A FROM t WHERE A = ?", 0, &stmt), VARSEK_OK);

  // Each handle is reinterpreted as the other kind. The library must recognise the wrong kind and
  // refuse it without acting on it.
  varsek_conn* as_conn = reinterpret_cast<varsek_conn*>(stmt);
  varsek_stmt* as_stmt = reinterpret_cast<varsek_stmt*>(db.conn);
  for (varsek_conn* bad : {static_cast<varsek_conn*>(nullptr), as_conn}) {
    EXPECT_EQ(varsek_begin(bad), VARSEK_MISUSE);
    EXPECT_EQ(varsek_commit(bad), VARSEK_MISUSE);
    EXPECT_EQ(varsek_rollback(bad), VARSEK_MISUSE);
    // Functions that return a state or a count answer -1 for a bad handle instead of
    // VARSEK_MISUSE.
    EXPECT_EQ(varsek_in_transaction(bad), -1);
    EXPECT_EQ(varsek_is_remote(bad), -1);
    EXPECT_EQ(varsek_add_password(bad, "x"), VARSEK_MISUSE);
    EXPECT_EQ(varsek_set_lock_retry(bad, 1, 1), VARSEK_MISUSE);
    varsek_stmt* out = nullptr;
    // A refused prepare still writes nullptr to its out pointer.
    EXPECT_EQ(varsek_prepare(bad, "SELECT A FROM t", 0, &out), VARSEK_MISUSE);
    EXPECT_EQ(out, nullptr);
  }
  // Closing a statement handle as a connection is misuse, but closing null is allowed, so cleanup
  // code can close unconditionally.
  EXPECT_EQ(varsek_close(as_conn), VARSEK_MISUSE);
  EXPECT_EQ(varsek_close(nullptr), VARSEK_OK);
  // Asking a wrong handle for its error code gives 0, not an error.
  EXPECT_EQ(varsek_errcode(as_conn), 0);

  for (varsek_stmt* bad : {static_cast<varsek_stmt*>(nullptr), as_stmt}) {
    EXPECT_EQ(varsek_step(bad), VARSEK_MISUSE);
    EXPECT_EQ(varsek_reset(bad), VARSEK_MISUSE);
    EXPECT_EQ(varsek_clear_bindings(bad), VARSEK_MISUSE);
    // Bad statement handles follow one pattern: counts and kinds give -1, pointer getters give
    // nullptr, numeric getters give 0, and calls that act give VARSEK_MISUSE.
    EXPECT_EQ(varsek_changes(bad), -1);
    EXPECT_EQ(varsek_plan(bad), nullptr);
    EXPECT_EQ(varsek_stmt_kind(bad), -1);
    int64_t id = 0;
    EXPECT_EQ(varsek_insert_id(bad, &id), -1);
    EXPECT_EQ(varsek_parameter_count(bad), -1);
    EXPECT_EQ(varsek_parameter_name(bad, 1), nullptr);
    EXPECT_EQ(varsek_parameter_index(bad, "a"), -1);
    EXPECT_EQ(varsek_bind_null(bad, 1), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_int64(bad, 1, 1), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_double(bad, 1, 1), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_bool(bad, 1, 1), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_text(bad, 1, "a", -1), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_blob(bad, 1, "a", 1), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_bytes(bad, 1, "a", 1), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_decimal(bad, 1, "1"), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_date(bad, 1, 2020, 1, 1), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_time(bad, 1, 1, 1, 1, 1), VARSEK_MISUSE);
    const varsek_datetime when{2020, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(varsek_bind_timestamp(bad, 1, &when), VARSEK_MISUSE);
    EXPECT_EQ(varsek_bind_datetime_text(bad, 1, VARSEK_TYPE_DATE, "2020-01-01"), VARSEK_MISUSE);
    EXPECT_EQ(varsek_column_count(bad), -1);
    EXPECT_EQ(varsek_column_name(bad, 0), nullptr);
    EXPECT_EQ(varsek_column_decltype(bad, 0), nullptr);
    EXPECT_EQ(varsek_column_decltype_code(bad, 0), -1);
    EXPECT_EQ(varsek_column_type(bad, 0), -1);
    // A 0 here cannot be told apart from a stored zero; varsek_column_type is how a caller sees
    // the difference.
    EXPECT_EQ(varsek_column_int64(bad, 0), 0);
    EXPECT_EQ(varsek_column_double(bad, 0), 0.0);
    EXPECT_EQ(varsek_column_text(bad, 0), nullptr);
    EXPECT_EQ(varsek_column_blob(bad, 0), nullptr);
    EXPECT_EQ(varsek_column_bytes(bad, 0), 0);
    varsek_datetime out;
    EXPECT_EQ(varsek_column_datetime(bad, 0, &out), VARSEK_MISUSE);
    // The message pointer is never null, even for a bad handle, so callers can stream it directly.
    EXPECT_EQ(varsek_stmt_errcode(bad), 0);
    EXPECT_NE(varsek_stmt_errmsg(bad), nullptr);
  }
  // finalize mirrors close: the wrong kind is misuse, and null is a no-op that succeeds.
  EXPECT_EQ(varsek_finalize(as_stmt), VARSEK_MISUSE);
  EXPECT_EQ(varsek_finalize(nullptr), VARSEK_OK);

  // NULL pointers and out-of-range numbers on a good statement; each names its fault.
  const std::vector<std::pair<const char*, std::function<int()>>> refused = {
      {"index 0", [&] { return varsek_bind_int64(stmt, 0, 1); }},
      {"index 2", [&] { return varsek_bind_int64(stmt, 2, 1); }},
      {"NULL text", [&] { return varsek_bind_text(stmt, 1, nullptr, 0); }},
      {"NULL blob", [&] { return varsek_bind_blob(stmt, 1, nullptr, 3); }},
      {"negative blob", [&] { return varsek_bind_blob(stmt, 1, "abc", -1); }},
      {"empty bytes", [&] { return varsek_bind_bytes(stmt, 1, "abc", 0); }},
      {"513 bytes", [&] { return varsek_bind_bytes(stmt, 1, std::string(513, 'b').data(), 513); }},
      {"not a decimal", [&] { return varsek_bind_decimal(stmt, 1, "12x"); }},
      {"NULL decimal", [&] { return varsek_bind_decimal(stmt, 1, nullptr); }},
      {"day 30 of February", [&] { return varsek_bind_date(stmt, 1, 2024, 2, 30); }},
      {"hour 24", [&] { return varsek_bind_time(stmt, 1, 24, 0, 0, 0); }},
      {"NULL timestamp", [&] { return varsek_bind_timestamp(stmt, 1, nullptr); }},
      {"date text as time",
       [&] { return varsek_bind_datetime_text(stmt, 1, VARSEK_TYPE_TIME, "2024-01-01"); }},
      {"bad type", [&] { return varsek_bind_datetime_text(stmt, 1, VARSEK_TYPE_TEXT, "1"); }},
      {"insert id of a SELECT",
       [&] {
         // varsek_insert_id answers -1, not VARSEK_MISUSE, when called on a SELECT.
         int64_t id = 0;
         // -1 is mapped to VARSEK_MISUSE so this case fits the table. An answer of 0 or 1 becomes
         // VARSEK_OK and fails the check.
         return varsek_insert_id(stmt, &id) == -1 ? VARSEK_MISUSE : VARSEK_OK;
       }},
      {"datetime without a row",
       [&] {
         varsek_datetime value;
         // No step has run yet, so there is no row to read a datetime from.
         return varsek_column_datetime(stmt, 0, &value);
       }},
  };
  // Each refusal must leave the statement's engine code at 0 with a non-empty message, and none of
  // them may spoil the statement for the calls that follow.
  for (const auto& [name, call] : refused) {
    EXPECT_EQ(call(), VARSEK_MISUSE) << name;
    EXPECT_EQ(varsek_stmt_errcode(stmt), 0) << name;
    EXPECT_STRNE(varsek_stmt_errmsg(stmt), "") << name;
  }
  EXPECT_EQ(varsek_prepare(db.conn, nullptr, 0, &stmt), VARSEK_MISUSE);
  EXPECT_EQ(varsek_prepare(db.conn, "SELECT A FROM t", 0, nullptr), VARSEK_MISUSE);
  EXPECT_EQ(varsek_add_password(db.conn, nullptr), VARSEK_MISUSE);
  // 256 is out of range for the first argument and a negative value for the second; both are
  // refused before reaching the engine.
  EXPECT_EQ(varsek_set_lock_retry(db.conn, 256, 1), VARSEK_MISUSE);
  EXPECT_EQ(varsek_set_lock_retry(db.conn, 1, -1), VARSEK_MISUSE);
  // The statement has not been stepped, so even column 0 has no value.
  EXPECT_EQ(varsek_column_text(stmt, 0), nullptr);  // no row yet
  EXPECT_EQ(varsek_column_name(stmt, 5), nullptr);
  // Parameters are numbered from 1. With one marker, both 0 and 2 are outside the range and give
  // nullptr.
  EXPECT_EQ(varsek_parameter_name(stmt, 0), nullptr);
  EXPECT_EQ(varsek_parameter_name(stmt, 2), nullptr);
  EXPECT_EQ(varsek_finalize(stmt), VARSEK_OK);
}

TEST(CapiErrors, EngineCodesAndMessagesReachTheirHandle) {
  LocalDatabase db("errors");
  varsek_stmt* stmt = nullptr;
  // The misspelled keyword fails at prepare time. Its parse code and engine message land on the
  // connection, because no statement exists.
  EXPECT_EQ(varsek_prepare(db.conn, "SELEKT * FROM t", 0, &stmt), VARSEK_ERROR);
  EXPECT_EQ(varsek_errcode(db.conn), VARSEK_ERRCODE_SQLPARSE);
  EXPECT_NE(std::string(varsek_errmsg(db.conn)).find("VARSEK Engine Error # 11949"),
            std::string::npos)
      << varsek_errmsg(db.conn);
  // A success clears the connection's error.
  db.Run("CREATE TABLE k (Id INTEGER, PRIMARY KEY (Id))");
  // A success resets both code and message to empty. Misuse, by contrast, leaves a message while
  // the code is 0.
  EXPECT_EQ(varsek_errcode(db.conn), 0);
  EXPECT_STREQ(varsek_errmsg(db.conn), "");

  // Id is the primary key, so running the same binding twice must collide.
  ASSERT_EQ(varsek_prepare(db.conn, "INSERT INTO k VALUES (?)", 0, &stmt), VARSEK_OK);
  ASSERT_EQ(varsek_bind_int64(stmt, 1, 7), VARSEK_OK);
  EXPECT_EQ(varsek_step(stmt), VARSEK_DONE);
  EXPECT_EQ(varsek_changes(stmt), 1);
  // A reset keeps the bindings, so the next step inserts 7 again and hits the key violation.
  EXPECT_EQ(varsek_reset(stmt), VARSEK_OK);
  EXPECT_EQ(varsek_step(stmt), VARSEK_ERROR);
  EXPECT_EQ(varsek_stmt_errcode(stmt), VARSEK_ERRCODE_KEYVIOL);
  EXPECT_NE(std::string(varsek_stmt_errmsg(stmt)).find("9729"), std::string::npos);
  // A failed execution wants a reset before it runs again.
  EXPECT_EQ(varsek_step(stmt), VARSEK_MISUSE);
  // The reset clears the failed state, and binding 8 replaces the old value in place.
  EXPECT_EQ(varsek_reset(stmt), VARSEK_OK);
  EXPECT_EQ(varsek_bind_int64(stmt, 1, 8), VARSEK_OK);
  EXPECT_EQ(varsek_step(stmt), VARSEK_DONE);
  // A successful step also clears the statement's error code.
  EXPECT_EQ(varsek_stmt_errcode(stmt), 0);
  EXPECT_EQ(varsek_finalize(stmt), VARSEK_OK);
  // Only 7 and 8 are present: the failed insert left nothing behind.
  EXPECT_EQ(db.Rows("SELECT Id FROM k ORDER BY Id"), (std::vector<std::string>{"7", "8"}));
}

// One value of every type goes in through its binding and comes back through every getter
// that applies to it.
TEST(CapiValues, EveryBindingRoundTrips) {
  LocalDatabase db("values");
  // Thirteen columns, one of each type, matching the thirteen markers in the insert.
  db.Run(
      "CREATE TABLE v (I INTEGER, L LARGEINT, F FLOAT, D DECIMAL(20, 4), S VARCHAR(40), "
      "W WIDECHAR(10), M MEMO, B BLOB, Y BOOLEAN, DT DATE, TM TIME, TS TIMESTAMP, "
      "VB VARBYTES(8))");
  varsek_stmt* insert = nullptr;
  ASSERT_EQ(varsek_prepare(db.conn, "INSERT INTO v VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", 0, &insert),
            VARSEK_OK)
      << varsek_errmsg(db.conn);
  ASSERT_EQ(varsek_parameter_count(insert), 13);
  const std::string long_text(700, 'x');  // a memo beyond the string size
  // Contains zero bytes and 0xff, so a correct round trip proves blob lengths come from the count
  // and not from a terminator.
  const char blob[] = {'\0', '\1', '\xff', 'a', '\0', 'b'};
  // The field order is year, month, day, hour, minute, second, millisecond, as the read-back
  // comparison below spells out.
  const varsek_datetime stamp{1999, 12, 31, 23, 59, 58, 125};
  // Written as -2147483647 - 1 because a plain literal 2147483648 would not be an int. The value
  // is the 32-bit minimum, -2147483648.
  EXPECT_EQ(varsek_bind_int64(insert, 1, -2147483647 - 1), VARSEK_OK);
  // This is 2^53 + 1, which a double cannot hold, so reading it back exactly shows LARGEINT keeps
  // full 64-bit integers.
  EXPECT_EQ(varsek_bind_int64(insert, 2, 9007199254740993LL), VARSEK_OK);
  EXPECT_EQ(varsek_bind_double(insert, 3, 0.1), VARSEK_OK);
  EXPECT_EQ(varsek_bind_decimal(insert, 4, "-12345.6789"), VARSEK_OK);
  // Length -1 takes the text up to its terminating zero. The memo below passes an explicit length
  // instead.
  EXPECT_EQ(varsek_bind_text(insert, 5, "caf\xc3\xa9 'x'", -1), VARSEK_OK);
  EXPECT_EQ(varsek_bind_text(insert, 6, "wide", -1), VARSEK_OK);
  EXPECT_EQ(varsek_bind_text(insert, 7, long_text.data(), int(long_text.size())), VARSEK_OK);
  EXPECT_EQ(varsek_bind_blob(insert, 8, blob, sizeof blob), VARSEK_OK);
  EXPECT_EQ(varsek_bind_bool(insert, 9, 1), VARSEK_OK);
  EXPECT_EQ(varsek_bind_date(insert, 10, 2024, 2, 29), VARSEK_OK);
  EXPECT_EQ(varsek_bind_time(insert, 11, 13, 45, 30, 250), VARSEK_OK);
  EXPECT_EQ(varsek_bind_timestamp(insert, 12, &stamp), VARSEK_OK);
  EXPECT_EQ(varsek_bind_blob(insert, 13, "\x01\x02\x03", 3), VARSEK_OK);
  // The mismatch is caught only at step, not at bind, and it reports the parse code.
  EXPECT_EQ(varsek_step(insert), VARSEK_ERROR);  // a BLOB does not go into VARBYTES
  EXPECT_EQ(varsek_stmt_errcode(insert), VARSEK_ERRCODE_SQLPARSE);
  // The reset is required after the failed step. Only binding 13 is replaced; the other twelve
  // values are kept.
  EXPECT_EQ(varsek_reset(insert), VARSEK_OK);
  // varsek_bind_bytes is the binding VARBYTES accepts. CapiMisuse shows it refuses zero bytes and
  // 513 bytes.
  EXPECT_EQ(varsek_bind_bytes(insert, 13, "\x01\x02\x03", 3), VARSEK_OK);
  ASSERT_EQ(varsek_step(insert), VARSEK_DONE) << varsek_stmt_errmsg(insert);

  // The second row: NULL everywhere, through varsek_bind_null, an empty text and cleared
  // bindings.
  EXPECT_EQ(varsek_reset(insert), VARSEK_OK);
  // Clearing sets every parameter to NULL. The empty text bound to S also reads back as NULL, as
  // the all-NULL checks on the second row show.
  EXPECT_EQ(varsek_clear_bindings(insert), VARSEK_OK);
  EXPECT_EQ(varsek_bind_text(insert, 5, "", 0), VARSEK_OK);
  EXPECT_EQ(varsek_bind_null(insert, 1), VARSEK_OK);
  ASSERT_EQ(varsek_step(insert), VARSEK_DONE) << varsek_stmt_errmsg(insert);
  varsek_finalize(insert);

  varsek_stmt* select = nullptr;
  ASSERT_EQ(varsek_prepare(db.conn, "SELECT * FROM v ORDER BY I DESC", 0, &select), VARSEK_OK)
      << varsek_errmsg(db.conn);
  ASSERT_EQ(varsek_step(select), VARSEK_ROW) << varsek_stmt_errmsg(select);
  ASSERT_EQ(varsek_column_count(select), 13);
  // A null text field means the column's text is not compared in the loop; memo and blob are
  // checked separately below.
  struct Expected {
    const char* name;
    const char* decltype_text;
    int type;
    const char* text;
  };
  const std::vector<Expected> expected = {
      {"I", "INTEGER", VARSEK_TYPE_INTEGER, "-2147483648"},
      {"L", "LARGEINT", VARSEK_TYPE_INTEGER, "9007199254740993"},
      {"F", "FLOAT", VARSEK_TYPE_FLOAT, "0.1"},
      // The sorted result's table keeps no precision for the decimal (size 0).
      {"D", "DECIMAL", VARSEK_TYPE_DECIMAL, "-12345.6789"},
      {"S", "VARCHAR(40)", VARSEK_TYPE_TEXT, "caf\xc3\xa9 'x'"},
      {"W", "WIDECHAR(10)", VARSEK_TYPE_TEXT, "wide"},
      {"M", "MEMO", VARSEK_TYPE_TEXT, nullptr},
      {"B", "BLOB", VARSEK_TYPE_BLOB, nullptr},
      {"Y", "BOOLEAN", VARSEK_TYPE_BOOLEAN, "TRUE"},
      {"DT", "DATE", VARSEK_TYPE_DATE, "2024-02-29"},
      {"TM", "TIME", VARSEK_TYPE_TIME, "13:45:30.250"},
      {"TS", "TIMESTAMP", VARSEK_TYPE_TIMESTAMP, "1999-12-31 23:59:58.125"},
      {"VB", "VARBYTES(8)", VARSEK_TYPE_BLOB, "\x01\x02\x03"},
  };
  // For every non-NULL value, the column's runtime type equals the type code of its declaration.
  for (int col = 0; col < 13; ++col) {
    const Expected& want = expected[size_t(col)];
    SCOPED_TRACE(want.name);
    EXPECT_STREQ(varsek_column_name(select, col), want.name);
    EXPECT_STREQ(varsek_column_decltype(select, col), want.decltype_text);
    EXPECT_EQ(varsek_column_type(select, col), want.type);
    EXPECT_EQ(varsek_column_decltype_code(select, col), want.type);
    if (want.text != nullptr) {
      EXPECT_STREQ(varsek_column_text(select, col), want.text);
    }
  }
  EXPECT_EQ(varsek_column_int64(select, 0), -2147483648LL);
  EXPECT_EQ(varsek_column_int64(select, 1), 9007199254740993LL);
  EXPECT_DOUBLE_EQ(varsek_column_double(select, 2), 0.1);
  EXPECT_DOUBLE_EQ(varsek_column_double(select, 3), -12345.6789);
  // The decimal -12345.6789 read as an integer gives -12345, so the conversion truncates toward
  // zero instead of flooring to -12346.
  EXPECT_EQ(varsek_column_int64(select, 3), -12345);
  EXPECT_EQ(std::string(varsek_column_text(select, 6)), long_text);
  ASSERT_EQ(varsek_column_bytes(select, 7), int(sizeof blob));
  EXPECT_EQ(std::memcmp(varsek_column_blob(select, 7), blob, sizeof blob), 0);
  // The boolean reads as text "TRUE" in the loop and as 1 through the integer getter.
  EXPECT_EQ(varsek_column_int64(select, 8), 1);
  varsek_datetime value{};
  ASSERT_EQ(varsek_column_datetime(select, 9, &value), VARSEK_OK);
  // Packs year times 10000 plus month times 100 plus day, so a single comparison checks all three
  // parts.
  EXPECT_EQ(value.year * 10000 + value.month * 100 + value.day, 20240229);
  ASSERT_EQ(varsek_column_datetime(select, 10, &value), VARSEK_OK);
  // Packing for the time: 13 × 10000000 + 45 × 100000 + 30 × 1000 + 250 = 134530250.
  EXPECT_EQ(value.hour * 10000000 + value.minute * 100000 + value.second * 1000 + value.millisecond,
            134530250);
  ASSERT_EQ(varsek_column_datetime(select, 11, &value), VARSEK_OK);
  EXPECT_EQ(std::vector<int>({value.year, value.month, value.day, value.hour, value.minute,
                              value.second, value.millisecond}),
            std::vector<int>({1999, 12, 31, 23, 59, 58, 125}));
  // Asking for a datetime from the integer column is refused as misuse.
  EXPECT_EQ(varsek_column_datetime(select, 0, &value), VARSEK_MISUSE);  // no date
  // Column 13 equals the column count, which puts it one past the last valid index.
  EXPECT_EQ(varsek_column_text(select, 13), nullptr);                   // out of range

  // In the second row every column has type NULL, and its text and integer getters give nullptr
  // and 0.
  ASSERT_EQ(varsek_step(select), VARSEK_ROW);
  for (int col = 0; col < 13; ++col) {
    EXPECT_EQ(varsek_column_type(select, col), VARSEK_TYPE_NULL) << col;
    EXPECT_EQ(varsek_column_text(select, col), nullptr) << col;
    EXPECT_EQ(varsek_column_int64(select, col), 0) << col;
  }
  EXPECT_EQ(varsek_step(select), VARSEK_DONE);
  // Stepping after the end keeps answering VARSEK_DONE; it does not start the rows again.
  EXPECT_EQ(varsek_step(select), VARSEK_DONE);
  EXPECT_EQ(varsek_column_text(select, 0), nullptr);  // no row after the end
  EXPECT_EQ(varsek_finalize(select), VARSEK_OK);

  // Dates, times and timestamps as ISO text compare equal to the stored values.
  ASSERT_EQ(varsek_prepare(db.conn, "SELECT COUNT(*) FROM v WHERE DT = ? AND TM = ? AND TS = ?", 0,
                           &select),
            VARSEK_OK)
      << varsek_errmsg(db.conn);
  // Each text is parsed as the type it is bound as. A count of 1 proves all three parsed values
  // equal the stored ones.
  EXPECT_EQ(varsek_bind_datetime_text(select, 1, VARSEK_TYPE_DATE, "2024-02-29"), VARSEK_OK);
  EXPECT_EQ(varsek_bind_datetime_text(select, 2, VARSEK_TYPE_TIME, "13:45:30.250"), VARSEK_OK);
  EXPECT_EQ(varsek_bind_datetime_text(select, 3, VARSEK_TYPE_TIMESTAMP, "1999-12-31 23:59:58.125"),
            VARSEK_OK);
  ASSERT_EQ(varsek_step(select), VARSEK_ROW) << varsek_stmt_errmsg(select);
  EXPECT_EQ(varsek_column_int64(select, 0), 1);
  varsek_finalize(select);
}

TEST(CapiStatements, ResetReExecutesWithNewBindings) {
  LocalDatabase db("reset");
  db.Run("CREATE TABLE n (Id INTEGER, Name VARCHAR(10))");
  db.Run("INSERT INTO n VALUES (1, 'one')");
  db.Run("INSERT INTO n VALUES (2, 'two')");
  db.Run("INSERT INTO n VALUES (3, 'three')");
  varsek_stmt* stmt = nullptr;
  ASSERT_EQ(varsek_prepare(db.conn, "SELECT Name, Id FROM n WHERE Id >= ? ORDER BY Id", 0, &stmt),
            VARSEK_OK)
      << varsek_errmsg(db.conn);
  // The statement's kind is known right after prepare, before any step.
  EXPECT_EQ(varsek_stmt_kind(stmt), VARSEK_STMT_SELECT);
  EXPECT_EQ(varsek_column_count(stmt), 0);  // before the first step
  // The order 3, 1, 2, 4 rebinds both up and down. The row counts are 4 - from while from is at
  // most 3, so 1, 3, 2 and then 0 rows for 4.
  for (int from : {3, 1, 2, 4}) {
    SCOPED_TRACE(from);
    ASSERT_EQ(varsek_bind_int64(stmt, 1, from), VARSEK_OK);
    std::vector<std::string> names;
    while (varsek_step(stmt) == VARSEK_ROW) names.push_back(varsek_column_text(stmt, 0));
    EXPECT_EQ(names.size(), size_t(from <= 3 ? 4 - from : 0));
    if (from == 1) {
      EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
    }
    // Once the statement has executed, the count is 2 even when no row came back, as with from =
    // 4.
    EXPECT_EQ(varsek_column_count(stmt), 2);
    EXPECT_EQ(varsek_reset(stmt), VARSEK_OK);
  }
  // A reset in the middle of the rows starts over.
  ASSERT_EQ(varsek_bind_int64(stmt, 1, 1), VARSEK_OK);
  // Reads only the first row, leaving the rest unread before the reset.
  ASSERT_EQ(varsek_step(stmt), VARSEK_ROW);
  ASSERT_EQ(varsek_reset(stmt), VARSEK_OK);
  // After a mid-result reset, stepping starts over from the first row, "one".
  ASSERT_EQ(varsek_step(stmt), VARSEK_ROW);
  EXPECT_STREQ(varsek_column_text(stmt, 0), "one");
  // The text stays valid for the row while other columns and calls come and go.
  const char* kept = varsek_column_text(stmt, 0);
  // The byte count for "one" is 3, with no terminator counted. Calling it does not invalidate the
  // text pointer taken before.
  EXPECT_EQ(varsek_column_bytes(stmt, 0), 3);
  EXPECT_STREQ(kept, "one");
  EXPECT_EQ(varsek_finalize(stmt), VARSEK_OK);  // finalized with rows unread

  // Rows affected and the plan on request.
  ASSERT_EQ(
      varsek_prepare(db.conn, "UPDATE n SET Name = 'x' WHERE Id > 1", VARSEK_PREPARE_PLAN, &stmt),
      VARSEK_OK);
  EXPECT_EQ(varsek_stmt_kind(stmt), VARSEK_STMT_UPDATE);
  EXPECT_EQ(varsek_step(stmt), VARSEK_DONE);
  // Rows 2 and 3 have Id > 1, so 2 rows change.
  EXPECT_EQ(varsek_changes(stmt), 2);
  EXPECT_NE(std::string(varsek_plan(stmt)), "");
  EXPECT_EQ(varsek_column_count(stmt), 0);
  varsek_finalize(stmt);
  ASSERT_EQ(varsek_prepare(db.conn, "SELECT * FROM n", 0, &stmt), VARSEK_OK);
  EXPECT_EQ(varsek_step(stmt), VARSEK_ROW);
  // After one step the count is already 3, every row of the result, not just the rows read so far.
  EXPECT_EQ(varsek_changes(stmt), 3);   // a SELECT's rows
  // A plan that was not requested gives an empty string, not nullptr.
  EXPECT_STREQ(varsek_plan(stmt), "");  // not asked for
  varsek_finalize(stmt);
}

TEST(CapiStatements, AReExecutionSeesTheColumnsOfAnAlteredTable) {
  LocalDatabase db("altered");
  db.Run("CREATE TABLE n (Id INTEGER, Name VARCHAR(10))");
  db.Run("INSERT INTO n VALUES (1, 'one')");
  db.Run("INSERT INTO n VALUES (2, 'two')");
  varsek_stmt* stmt = nullptr;
  // SELECT * first resolves to the two columns that exist at prepare time.
  ASSERT_EQ(varsek_prepare(db.conn, "SELECT * FROM n WHERE Id = ?", 0, &stmt), VARSEK_OK)
      << varsek_errmsg(db.conn);
  ASSERT_EQ(varsek_bind_int64(stmt, 1, 1), VARSEK_OK);
  ASSERT_EQ(varsek_step(stmt), VARSEK_ROW) << varsek_stmt_errmsg(stmt);
  EXPECT_EQ(varsek_column_count(stmt), 2);
  EXPECT_STREQ(varsek_column_text(stmt, 1), "one");
  ASSERT_EQ(varsek_reset(stmt), VARSEK_OK);
  // AT 1 puts Label first, so the same SELECT * should now yield Label, Id, Name.
  db.Run("ALTER TABLE n ADD COLUMN Label VARCHAR(30) DEFAULT 'a longer label' AT 1");
  ASSERT_EQ(varsek_bind_int64(stmt, 1, 2), VARSEK_OK);
  // Re-executing after the reset picks up the altered table's three columns without a new prepare.
  ASSERT_EQ(varsek_step(stmt), VARSEK_ROW) << varsek_stmt_errmsg(stmt);
  ASSERT_EQ(varsek_column_count(stmt), 3);
  EXPECT_STREQ(varsek_column_name(stmt, 0), "Label");
  // The row written before the ALTER reads back the column's default.
  EXPECT_STREQ(varsek_column_text(stmt, 0), "a longer label");
  EXPECT_EQ(varsek_column_int64(stmt, 1), 2);
  EXPECT_STREQ(varsek_column_text(stmt, 2), "two");
  EXPECT_EQ(varsek_step(stmt), VARSEK_DONE);
  // Dropped, the table is reported as a fresh statement reports it.
  ASSERT_EQ(varsek_reset(stmt), VARSEK_OK);
  db.Run("DROP TABLE n");
  // Only requires that no row comes back and that some message is set; the exact code is not
  // fixed.
  EXPECT_NE(varsek_step(stmt), VARSEK_ROW);
  EXPECT_NE(std::string(varsek_stmt_errmsg(stmt)), "");
  varsek_finalize(stmt);
}

TEST(CapiStatements, NamedParametersBecomeNumberedMarkers) {
  LocalDatabase db("named");
  db.Run("CREATE TABLE p (A INTEGER, B VARCHAR(20))");
  db.Run("INSERT INTO p VALUES (1, 'a:b')");
  db.Run("INSERT INTO p VALUES (2, 'x')");
  varsek_stmt* stmt = nullptr;
  // Markers inside the block comment, the line comment and the string ':b' are not parameters.
  // Quoted and bracketed names may hold spaces, and ? stays unnamed. That leaves four markers,
  // numbered in the order they appear.
  ASSERT_EQ(varsek_prepare(db.conn,
                           "SELECT A FROM p /* :not */ WHERE (B = ':b' OR B = :\"the name\" "
                           "OR A = :[other one] OR A = ?) -- :nor\n AND A <> :First",
                           0, &stmt),
            VARSEK_OK)
      << varsek_errmsg(db.conn);
  ASSERT_EQ(varsek_parameter_count(stmt), 4);
  EXPECT_STREQ(varsek_parameter_name(stmt, 1), "the name");
  EXPECT_STREQ(varsek_parameter_name(stmt, 2), "other one");
  // The unnamed ? has an empty name, not nullptr.
  EXPECT_STREQ(varsek_parameter_name(stmt, 3), "");
  EXPECT_STREQ(varsek_parameter_name(stmt, 4), "First");
  // Lookup accepts a leading colon and ignores case, so ":first" finds First at index 4.
  EXPECT_EQ(varsek_parameter_index(stmt, ":first"), 4);
  EXPECT_EQ(varsek_parameter_index(stmt, "the name"), 1);
  // An unknown name gives 0, while a null name is misuse and gives -1.
  EXPECT_EQ(varsek_parameter_index(stmt, "missing"), 0);
  EXPECT_EQ(varsek_parameter_index(stmt, nullptr), -1);
  // B = 'x' matches row 2 and A = 1 matches row 1. The NULL matches nothing, and A <> 0 keeps both
  // rows, so 1 and 2 come back.
  EXPECT_EQ(varsek_bind_text(stmt, 1, "x", -1), VARSEK_OK);
  EXPECT_EQ(varsek_bind_int64(stmt, 2, 1), VARSEK_OK);
  EXPECT_EQ(varsek_bind_null(stmt, 3), VARSEK_OK);
  EXPECT_EQ(varsek_bind_int64(stmt, 4, 0), VARSEK_OK);
  std::vector<int64_t> found;
  int result;
  while ((result = varsek_step(stmt)) == VARSEK_ROW) found.push_back(varsek_column_int64(stmt, 0));
  EXPECT_EQ(result, VARSEK_DONE) << varsek_stmt_errmsg(stmt);
  // Sorted because the query has no ORDER BY.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<int64_t>{1, 2}));
  varsek_finalize(stmt);
}

TEST(CapiTransactions, CommitKeepsRollbackDropsAndCloseRollsBack) {
  LocalDatabase db("transactions");
  db.Run("CREATE TABLE t (A INTEGER)");
  EXPECT_EQ(varsek_in_transaction(db.conn), 0);
  // With no transaction running, commit and rollback are misuse, and so is a second begin while
  // one runs.
  EXPECT_EQ(varsek_commit(db.conn), VARSEK_MISUSE);
  EXPECT_EQ(varsek_rollback(db.conn), VARSEK_MISUSE);
  ASSERT_EQ(varsek_begin(db.conn), VARSEK_OK);
  EXPECT_EQ(varsek_begin(db.conn), VARSEK_MISUSE);
  EXPECT_EQ(varsek_in_transaction(db.conn), 1);
  db.Run("INSERT INTO t VALUES (1)");
  ASSERT_EQ(varsek_rollback(db.conn), VARSEK_OK);
  // The rollback removed the inserted 1, so the count is 0.
  EXPECT_EQ(db.Rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
  ASSERT_EQ(varsek_begin(db.conn), VARSEK_OK);
  db.Run("INSERT INTO t VALUES (2)");
  ASSERT_EQ(varsek_commit(db.conn), VARSEK_OK);
  EXPECT_EQ(varsek_in_transaction(db.conn), 0);
  // SQL's own transaction statements and the functions see one state.
  db.Run("START TRANSACTION");
  // The SQL statement and the function calls share one transaction state, so the function's
  // rollback undoes the inserted 3.
  EXPECT_EQ(varsek_in_transaction(db.conn), 1);
  db.Run("INSERT INTO t VALUES (3)");
  ASSERT_EQ(varsek_rollback(db.conn), VARSEK_OK);

  // A second connection sees only what was committed; closing with a transaction running
  // (and a statement left open) rolls it back.
  varsek_conn* other = nullptr;
  ASSERT_EQ(varsek_open(db.path.c_str(), 0, &other), VARSEK_OK);
  // The second connection holds an uncommitted 4 and a SELECT stopped partway through its rows
  // when it is closed.
  ASSERT_EQ(varsek_begin(other), VARSEK_OK);
  varsek_stmt* pending = nullptr;
  ASSERT_EQ(varsek_prepare(other, "INSERT INTO t VALUES (4)", 0, &pending), VARSEK_OK);
  ASSERT_EQ(varsek_step(pending), VARSEK_DONE);
  varsek_stmt* open_rows = nullptr;
  ASSERT_EQ(varsek_prepare(other, "SELECT A FROM t", 0, &open_rows), VARSEK_OK);
  ASSERT_EQ(varsek_step(open_rows), VARSEK_ROW);
  // close still succeeds with the transaction and both statements open; it finalizes them and
  // rolls back the 4.
  EXPECT_EQ(varsek_close(other), VARSEK_OK);
  // Only the committed 2 survives: 1 and 3 were rolled back, and 4 was dropped by the close.
  EXPECT_EQ(db.Rows("SELECT A FROM t"), std::vector<std::string>{"2"});
}

TEST(CapiStatements, InsertIdOnlyForAutoIncTables) {
  LocalDatabase db("autoinc");
  db.Run("CREATE TABLE counted (Id AUTOINC, Name VARCHAR(10))");
  db.Run("CREATE TABLE plain (Name VARCHAR(10))");
  varsek_stmt* stmt = nullptr;
  // -1 is a sentinel, so a call that does not write to id can be noticed.
  int64_t id = -1;
  ASSERT_EQ(varsek_prepare(db.conn, "INSERT INTO counted (Name) VALUES (?)", 0, &stmt), VARSEK_OK);
  // Before the first execution there is no id to report, so the answer is -1.
  EXPECT_EQ(varsek_insert_id(stmt, &id), -1);  // not run yet
  // AUTOINC numbers this fresh table from 1, so the two inserts get 1 and then 2.
  for (int64_t want : {1, 2}) {
    varsek_bind_text(stmt, 1, "n", -1);
    ASSERT_EQ(varsek_step(stmt), VARSEK_DONE) << varsek_stmt_errmsg(stmt);
    // 1 means an id was written to the out argument.
    EXPECT_EQ(varsek_insert_id(stmt, &id), 1);
    EXPECT_EQ(id, want);
    varsek_reset(stmt);
  }
  // A null out pointer gives -1.
  EXPECT_EQ(varsek_insert_id(stmt, nullptr), -1);
  varsek_finalize(stmt);
  ASSERT_EQ(varsek_prepare(db.conn, "INSERT INTO plain VALUES ('p')", 0, &stmt), VARSEK_OK);
  ASSERT_EQ(varsek_step(stmt), VARSEK_DONE);
  id = -1;
  // For a table without an AUTOINC column the answer is 0, and id keeps its sentinel -1.
  EXPECT_EQ(varsek_insert_id(stmt, &id), 0);
  EXPECT_EQ(id, -1);
  varsek_finalize(stmt);
}

TEST(CapiPasswords, EncryptedTableOpensWithItsPassword) {
  LocalDatabase db("passwords");
  db.Run("CREATE TABLE secret (A INTEGER, ENCRYPTED WITH 'opensesame')");
  varsek_conn* other = nullptr;
  // A second connection starts with no passwords, so the encrypted table cannot be opened yet.
  ASSERT_EQ(varsek_open(db.path.c_str(), 0, &other), VARSEK_OK);
  varsek_stmt* stmt = nullptr;
  EXPECT_EQ(varsek_prepare(other, "SELECT A FROM secret", 0, &stmt), VARSEK_ERROR);
  EXPECT_EQ(varsek_errcode(other), VARSEK_ERRCODE_PASSWORDREQUIRED) << varsek_errmsg(other);
  // Adding a password only stores it and does not check it, so a wrong one is accepted here and
  // the failure shows at the next prepare.
  EXPECT_EQ(varsek_add_password(other, "wrong"), VARSEK_OK);
  EXPECT_EQ(varsek_prepare(other, "SELECT A FROM secret", 0, &stmt), VARSEK_ERROR);
  // Passwords accumulate: the earlier wrong one does not stop the right one from opening the
  // table.
  ASSERT_EQ(varsek_add_password(other, "opensesame"), VARSEK_OK);
  ASSERT_EQ(varsek_prepare(other, "SELECT A FROM secret", 0, &stmt), VARSEK_OK)
      << varsek_errmsg(other);
  // The table is empty, so the first step is already done.
  EXPECT_EQ(varsek_step(stmt), VARSEK_DONE) << varsek_stmt_errmsg(stmt);
  varsek_finalize(stmt);
  EXPECT_EQ(varsek_close(other), VARSEK_OK);
}

// Connections of different threads share the process's engine but nothing else: each thread
// inserts through its own connection and every row arrives.
TEST(CapiThreads, ConnectionsOfDifferentThreadsWorkSideBySide) {
  LocalDatabase db("threads");
  db.Run("CREATE TABLE t (Writer INTEGER, N INTEGER)");
  // Three writers insert 40 rows each, 120 in total.
  constexpr int kWriters = 3;
  constexpr int kRowsEach = 40;
  std::vector<std::thread> writers;
  // Each thread writes only its own slot. -1 means its open or prepare failed; any other value
  // counts steps that did not finish.
  std::vector<int> failures(kWriters, 0);
  for (int writer = 0; writer < kWriters; ++writer) {
    // writer is captured by value so each thread keeps its own number. db and failures are
    // captured by reference and outlive the threads, because all threads are joined before either
    // is read.
    writers.emplace_back([&, writer] {
      varsek_conn* conn = nullptr;
      varsek_stmt* stmt = nullptr;
      if (varsek_open(db.path.c_str(), 0, &conn) != VARSEK_OK ||
          varsek_prepare(conn, "INSERT INTO t VALUES (?, ?)", 0, &stmt) != VARSEK_OK) {
        failures[size_t(writer)] = -1;
        // On a failed open conn is null, and closing null succeeds, so one cleanup path covers
        // both failures.
        varsek_close(conn);
        return;
      }
      for (int n = 0; n < kRowsEach; ++n) {
        varsek_bind_int64(stmt, 1, writer);
        varsek_bind_int64(stmt, 2, n);
        if (varsek_step(stmt) != VARSEK_DONE) ++failures[size_t(writer)];
        // Reset on every pass, including after a failed step, because a failed execution refuses
        // to step again until it is reset.
        varsek_reset(stmt);
      }
      varsek_close(conn);  // finalizes the statement too
    });
  }
  // All threads must finish before failures and the table are read.
  for (std::thread& thread : writers) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  std::vector<std::string> expected;
  // Each writer should own exactly 40 rows, giving "0|40", "1|40" and "2|40".
  for (int writer = 0; writer < kWriters; ++writer)
    expected.push_back(std::to_string(writer) + "|" + std::to_string(kRowsEach));
  EXPECT_EQ(db.Rows("SELECT Writer, COUNT(*) FROM t GROUP BY Writer ORDER BY Writer"), expected);
}

// --- through a server --------------------------------------------------------------------

class CapiRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test with a sales subdirectory, which the server is started with under
    // the database name Sales used by Options.
    directory_ = FreshDirectory("remote");
    fs::create_directories(directory_ + "/sales");
    port_ = varsek::testing::StartServerProgram(server_, directory_,
                                                {"Sales=" + directory_ + "/sales"});
    // A port of 0 means the server did not start; the failed ASSERT in SetUp keeps the test body
    // from running.
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // Stops the server only if a process was started.
    if (server_.pid > 0) server_.Stop();
    fs::remove_all(directory_);
  }
  // Credentials and database that the server accepts. LoginFailuresAreEngineErrors changes one
  // field at a time from these.
  varsek_remote_options Options() const {
    varsek_remote_options options{};
    options.host = "127.0.0.1";
    options.port = port_;
    options.user = "Admin";
    options.password = "TwHelmo";
    options.database = "Sales";
    return options;
  }

  std::string directory_;
  varsek::testing::Program server_;
  uint16_t port_ = 0;
};

TEST_F(CapiRemote, StatementsTransactionsAndErrorsThroughTheServer) {
  // Uses the base Database, whose destructor closes the remote connection; there is no local
  // directory to remove.
  Database db;
  const varsek_remote_options options = Options();
  ASSERT_EQ(varsek_open_remote(&options, &db.conn), VARSEK_OK) << varsek_errmsg(nullptr);
  EXPECT_EQ(varsek_is_remote(db.conn), 1);
  db.Run(
      "CREATE TABLE orders (Id AUTOINC, Item VARCHAR(20), Price DECIMAL(10,2), Day DATE, "
      "Note MEMO, PRIMARY KEY (Id))");
  varsek_stmt* insert = nullptr;
  // The four named markers are numbered 1 to 4 in order of appearance, so they are bound by number
  // below.
  ASSERT_EQ(varsek_prepare(db.conn,
                           "INSERT INTO orders (Item, Price, Day, Note) "
                           "VALUES (:item, :price, :day, :note)",
                           0, &insert),
            VARSEK_OK)
      << varsek_errmsg(db.conn);
  // All three inserts run in one transaction that is committed as a whole.
  ASSERT_EQ(varsek_begin(db.conn), VARSEK_OK);
  const std::string note(1000, 'n');
  for (int i = 1; i <= 3; ++i) {
    const std::string item = "item " + std::to_string(i);
    varsek_bind_text(insert, 1, item.c_str(), -1);
    // Binds the decimals 1.25, 2.25 and 3.25 from their text form.
    varsek_bind_decimal(insert, 2, (std::to_string(i) + ".25").c_str());
    varsek_bind_date(insert, 3, 2025, 1, i);
    varsek_bind_text(insert, 4, note.c_str(), int(note.size()));
    ASSERT_EQ(varsek_step(insert), VARSEK_DONE) << varsek_stmt_errmsg(insert);
    EXPECT_EQ(varsek_changes(insert), 1);
    int64_t id = 0;
    // Insert ids come back through the server too; the fresh table gives ids 1, 2 and 3 for the
    // three passes.
    EXPECT_EQ(varsek_insert_id(insert, &id), 1) << varsek_stmt_errmsg(insert);
    EXPECT_EQ(id, i);
    varsek_reset(insert);
  }
  ASSERT_EQ(varsek_commit(db.conn), VARSEK_OK) << varsek_errmsg(db.conn);
  ASSERT_EQ(varsek_begin(db.conn), VARSEK_OK);
  db.Run("DELETE FROM orders");
  // The DELETE is rolled back, so all three committed rows remain.
  ASSERT_EQ(varsek_rollback(db.conn), VARSEK_OK);
  // Through the server, the decimal is formatted with two places and the date in ISO form,
  // matching the local formatting.
  EXPECT_EQ(db.Rows("SELECT Id, Item, Price, Day FROM orders WHERE Id > 1 ORDER BY Id"),
            (std::vector<std::string>{"2|item 2|2.25|2025-01-02", "3|item 3|3.25|2025-01-03"}));
  // The 1000-character memo comes back whole from the server.
  EXPECT_EQ(db.Rows("SELECT Note FROM orders WHERE Id = 1"), std::vector<std::string>{note});
  // The insert statement stayed open across the commit, the rollback and other statements before
  // being finalized here.
  varsek_finalize(insert);

  varsek_stmt* stmt = nullptr;
  // An unknown column gives the same parse code as a local prepare error.
  EXPECT_EQ(varsek_prepare(db.conn, "SELECT nope FROM orders", 0, &stmt), VARSEK_ERROR);
  EXPECT_EQ(varsek_errcode(db.conn), VARSEK_ERRCODE_SQLPARSE) << varsek_errmsg(db.conn);
  ASSERT_EQ(varsek_prepare(db.conn, "INSERT INTO orders (Id, Item) VALUES (?, 'dup')", 0, &stmt),
            VARSEK_OK);
  // Id 2 already exists, so the explicit value hits the primary key and gives the same
  // key-violation code as locally.
  varsek_bind_int64(stmt, 1, 2);
  EXPECT_EQ(varsek_step(stmt), VARSEK_ERROR);
  EXPECT_EQ(varsek_stmt_errcode(stmt), VARSEK_ERRCODE_KEYVIOL) << varsek_stmt_errmsg(stmt);
  varsek_finalize(stmt);
}

TEST_F(CapiRemote, LoginFailuresAreEngineErrors) {
  varsek_remote_options options = Options();
  options.password = "wrong";
  varsek_conn* conn = nullptr;
  EXPECT_EQ(varsek_open_remote(&options, &conn), VARSEK_ERROR);
  // A failed remote open leaves the out pointer null, just like a failed local open.
  EXPECT_EQ(conn, nullptr);
  // Only requires an engine code above 11000 on the null handle; the exact code is not fixed.
  EXPECT_GT(varsek_errcode(nullptr), 11000) << varsek_errmsg(nullptr);
  options = Options();
  options.database = "NoSuchDatabase";
  EXPECT_EQ(varsek_open_remote(&options, &conn), VARSEK_ERROR);
  // An unknown database only has to give some positive engine code.
  EXPECT_GT(varsek_errcode(nullptr), 0) << varsek_errmsg(nullptr);
  options = Options();
  options.port = 1;  // nothing listens there
  EXPECT_EQ(varsek_open_remote(&options, &conn), VARSEK_ERROR);
  // With nothing listening, the failure is the connect code rather than a login code.
  EXPECT_EQ(varsek_errcode(nullptr), VARSEK_ERRCODE_REMOTECONNECT) << varsek_errmsg(nullptr);
}

}  // namespace
