// INSERT ... VALUES run through TQueryStatement: column resolution and its messages, defaults,
// conversions, wide strings, NULL, BLOB values, key violations, parameters, the session's last
// identity and the statement's COMMIT clause.
#include "ddl_test_support.h"
#include "engine/util/error_codes.h"

namespace varsek::testing {
namespace {

// Table t's columns read back by index as 0 ID, 1 Name, 2 N, 3 D, 4 F, 5 B, 6 Notes. Table other
// has one INTEGER column and no AutoInc column, so it serves as a foreign table in the
// qualified-name error and as the table that leaves the last identity alone.
class SqlInsertTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    Run("CREATE TABLE t (ID AUTOINC, Name VARCHAR(10), N INTEGER DEFAULT -5, "
        "D DATE, F FLOAT, B BOOLEAN, Notes MEMO, PRIMARY KEY (ID))");
    Run("CREATE TABLE other (X INTEGER)");
  }
};

TEST_F(SqlInsertTest, ColumnListAndDefaults) {
  // ID is generated as 1, N takes its default -5 and every column not listed reads back as NULL.
  EXPECT_EQ(Run("INSERT INTO t (Name, D) VALUES ('abc', '2024-01-05')"), 1u);
  // Without a column list every column in table order, NULL where the value says so.
  EXPECT_EQ(Run("INSERT INTO t VALUES (7, 'x', 3, NULL, 2.5, TRUE, 'memo text')"), 1u);
  // Rows follows the primary index, so the generated ID 1 comes before the explicit ID 7.
  EXPECT_EQ(Rows("t"), (TextRows{{"1", "abc", "-5", "2024-01-05", "NULL", "NULL", "NULL"},
                                 {"7", "x", "3", "NULL", "2.5", "TRUE", "memo text"}}));
}

// Name is VARCHAR(10), so 'abcdefghijklmno' keeps only its first ten characters, 'abcdefghij'; the
// integer 12 in the FLOAT column reads back as "12".
TEST_F(SqlInsertTest, ValuesAreConvertedToTheColumnType) {
  // An integer into a Float and a String longer than the column (cut to its size).
  Run("INSERT INTO t (F, N, Name) VALUES (12, 4, 'abcdefghijklmno')");
  const auto rows = Rows("t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "12");
  EXPECT_EQ(rows[0][2], "4");
  EXPECT_EQ(rows[0][1], "abcdefghij");
}

// Value is pasted unquoted into VALUES, so string cases carry their own quotes and the last two
// cases are expressions evaluated before storing (3 * 4 + 1 gives 13).
TEST_F(SqlInsertTest, EveryColumnTypeRoundTrips) {
  struct Case {
    const char* Type;
    const char* Value;
    const char* Stored;  // as read back through the column
  };
  // Some readings differ from the input: the TIMESTAMP reads back as "2024-02-29 08:00" without
  // seconds, CHAR(4) gives "ab" without padding, and VARCHAR(3) keeps its leading spaces.
  const Case cases[] = {
      {"SMALLINT", "-123", "-123"},
      {"WORD", "65000", "65000"},
      {"INTEGER", "2000000000", "2000000000"},
      {"LARGEINT", "9000000000", "9000000000"},
      {"FLOAT", "-1.25", "-1.25"},
      {"MONEY", "12.5", "12.5"},
      {"DECIMAL(10, 2)", "123.45", "123.45"},
      {"BOOLEAN", "FALSE", "FALSE"},
      {"DATE", "'1999-12-31'", "1999-12-31"},
      {"TIME", "'13:45:10'", "13:45:10"},
      {"TIMESTAMP", "'2024-02-29 08:00:00'", "2024-02-29 08:00"},
      {"CHAR(4)", "'ab'", "ab"},
      {"WIDECHAR(6)", "'wide'", "wide"},
      {"VARCHAR(3)", "'  x'", "  x"},
      {"INTEGER", "3 * 4 + 1", "13"},
      {"VARCHAR(8)", "UPPER('mixed')", "MIXED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter is incremented before use, so each case gets its own one-column table, v1
    // through v16.
    const std::string table = "v" + std::to_string(++n);
    Run("CREATE TABLE " + table + " (C " + c.Type + ")");
    Run("INSERT INTO " + table + " VALUES (" + c.Value + ")");
    EXPECT_EQ(Rows(table), (TextRows{{c.Stored}})) << c.Type << " " << c.Value;
  }
}

TEST_F(SqlInsertTest, BlobParameterKeepsItsZeroBytes) {
  Run("CREATE TABLE b (Data BLOB, Pic GRAPHIC)");
  // This statement is built by hand instead of through Run, so its parameters can be reached
  // between prepare and execute; no hooks are wired to it.
  TQueryStatement statement(*directory_);
  statement.PrepareStatement("INSERT INTO b VALUES (?, ?)");
  ASSERT_EQ(statement.Parameters().size(), 2u);
  // A BLOB value carries a zero after its bytes, as evaluation keeps BLOBs.
  const uint8_t data[] = {'a', 0, 'b', 0, 0};
  TExpToken& blob = *statement.Parameters()[0];
  // The caller sets the bytes, the type and the null flag one by one; the parameter takes its type
  // from the caller, not from the column.
  blob.SetValue(data, sizeof data);
  blob.DataType = kTypeBlob;
  blob.IsNull = false;
  // A NULL GRAPHIC value is stored with no blob block, so Rows reports it as "NULL".
  statement.Parameters()[1]->SetNullValue();
  ExecuteOtherStatement(statement, false);
  // The length is given explicitly, because building the string from a C string would stop at the
  // first zero.
  EXPECT_EQ(Rows("b"), (TextRows{{std::string("a\0b\0", 4), "NULL"}}));
}

TEST_F(SqlInsertTest, MemoTakesTheTextWithoutTerminator) {
  // The + joins two strings of 8 characters each, so the text is 16 characters long.
  Run("INSERT INTO t (Notes) VALUES ('line one' + 'line two')");
  const auto rows = Rows("t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][6], "line oneline two");
  // The size check shows that no terminator byte was stored with the memo.
  EXPECT_EQ(rows[0][6].size(), 16u);
}

TEST_F(SqlInsertTest, ResolutionMessages) {
  struct Case {
    const char* Sql;
    uint16_t Code;
    const char* Detail;
  };
  // Detail is matched with Contains, so "Expected " only checks the start of the message, and the
  // empty detail of the missing-table case matches any text.
  const Case cases[] = {
      {"INSERT INTO t (other.X) VALUES (1)", VARSEK_SQLPARSE,
       "Only columns from the table being updated can be assigned a value"},
      {"INSERT INTO t (Name, N) VALUES ('a')", VARSEK_SQLPARSE,
       "The number of columns must match match the number of values"},
      {"INSERT INTO t VALUES (1, 'a')", VARSEK_SQLPARSE,
       "The number of columns must match match the number of values"},
      {"INSERT INTO t (Nope) VALUES (1)", VARSEK_SQLPARSE,
       "Expected column name but instead found Nope"},
      {"INSERT INTO t (D) VALUES (TRUE)", VARSEK_SQLPARSE, "Expected "},
      {"INSERT INTO missing (A) VALUES (1)", VARSEK_OSENOENT, ""},
  };
  for (const Case& c : cases) {
    // FailureOf returns code 0 when nothing is thrown, so a case that unexpectedly succeeds fails
    // the code check.
    const Failure failure = FailureOf(c.Sql);
    EXPECT_EQ(failure.Code, c.Code) << c.Sql << ": " << failure.Message;
    EXPECT_TRUE(Contains(failure.Detail, c.Detail)) << c.Sql;
  }
  // None of the failing statements may have stored a row.
  EXPECT_TRUE(Rows("t").empty());
}

TEST_F(SqlInsertTest, QualifiedByTheTargetOrItsCorrelationName) {
  // A column may be qualified by the table name, or by its AS name once one is given.
  Run("INSERT INTO t (t.Name) VALUES ('a')");
  Run("INSERT INTO t AS x (x.Name) VALUES ('b')");
  EXPECT_EQ(Rows("t").size(), 2u);
}

TEST_F(SqlInsertTest, ValueThatCannotBeConvertedIsAnExecutionError) {
  Run("CREATE TABLE small (S SMALLINT)");
  // 70000 is outside the SMALLINT range of -32768 to 32767, so the statement parses but fails when
  // the row is built.
  const Failure failure = FailureOf("INSERT INTO small VALUES (70000)");
  EXPECT_EQ(failure.Code, VARSEK_SQLEXEC) << failure.Message;
  EXPECT_EQ(failure.Detail,
            "Internal error: type mismatch between column S and constant value 70000 in INSERT "
            "statement");
  EXPECT_TRUE(Rows("small").empty());
}

TEST_F(SqlInsertTest, KeyViolationPropagatesAndKeepsTheTable) {
  Run("INSERT INTO t (ID, Name) VALUES (5, 'a')");
  // ID 5 is already taken, so the primary key rejects the second row, and the first row keeps its
  // name 'a'.
  const Failure failure = FailureOf("INSERT INTO t (ID, Name) VALUES (5, 'b')");
  EXPECT_EQ(failure.Code, VARSEK_KEYVIOL) << failure.Message;
  const auto rows = Rows("t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "a");
}

TEST_F(SqlInsertTest, ParametersAreBoundBeforeExecution) {
  TQueryStatement statement(*directory_);
  statement.PrepareStatement("INSERT INTO t (N, Name) VALUES (?, ?)");
  ASSERT_EQ(statement.Parameters().size(), 2u);
  // One prepared statement runs twice, with new values bound each time: N gets 10 and 20, and Name
  // gets p1 and p2.
  for (int i = 1; i <= 2; ++i) {
    statement.Parameters()[0]->SetIntegerValue(i * 10);
    statement.Parameters()[1]->SetStringValue("p" + std::to_string(i));
    ExecuteOtherStatement(statement, false);
    EXPECT_EQ(statement.RowsAffected(), 1u);
  }
  const auto rows = Rows("t");
  ASSERT_EQ(rows.size(), 2u);
  // With generated IDs 1 and 2, row 0 is the first execution and row 1 is the second.
  EXPECT_EQ(rows[0][2], "10");
  EXPECT_EQ(rows[1][1], "p2");
}

TEST_F(SqlInsertTest, LastIdentityFollowsGeneratedValuesOnly) {
  // LAST is seeded with 41, so the expected identities, 42 and then 43, are one past that seed for
  // each generated row.
  Run("CREATE TABLE a (ID AUTOINC, V INTEGER, LAST AUTOINC 41)");
  Run("INSERT INTO a (V) VALUES (1)");
  EXPECT_EQ(session_->LastIdentity(), 42);
  Run("INSERT INTO a (V) VALUES (2)");
  EXPECT_EQ(session_->LastIdentity(), 43);
  // A value given for the AutoInc column is not generated: the last identity stays.
  Run("INSERT INTO a (ID, V) VALUES (100, 3)");
  EXPECT_EQ(session_->LastIdentity(), 43);
  // A table without AutoInc column leaves it alone too.
  Run("INSERT INTO other VALUES (1)");
  EXPECT_EQ(session_->LastIdentity(), 43);
}

TEST_F(SqlInsertTest, CommitClauseAndTransactions) {
  // COMMIT FLUSH outside an application transaction leaves no transaction open afterwards.
  Run("INSERT INTO t (Name) VALUES ('flushed') COMMIT FLUSH");
  EXPECT_FALSE(directory_->InTransaction);
  // Inside the application's transaction the row goes with its rollback.
  Run("START TRANSACTION");
  Run("INSERT INTO t (Name) VALUES ('dropped')");
  Run("ROLLBACK");
  // An explicit interval of one row commits the application's transaction, which runs on.
  Run("START TRANSACTION");
  // Because the transaction is still open afterwards, the following ROLLBACK finds nothing left to
  // undo, and 'kept' survives.
  Run("INSERT INTO t (Name) VALUES ('kept') COMMIT INTERVAL 1");
  EXPECT_TRUE(directory_->InTransaction);
  Run("ROLLBACK");
  const auto rows = Rows("t");
  // 'dropped' is gone, so only the rows named 'flushed' and 'kept' remain.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "flushed");
  EXPECT_EQ(rows[1][1], "kept");
}

TEST_F(SqlInsertTest, FailedRowLeavesNoTransactionBehind) {
  Run("INSERT INTO t (ID) VALUES (1)");
  // The duplicate ID 1 fails under COMMIT FLUSH; the check below shows that the failure left no
  // transaction open.
  const Failure failure = FailureOf("INSERT INTO t (ID, Name) VALUES (1, 'dup') COMMIT FLUSH");
  EXPECT_EQ(failure.Code, VARSEK_KEYVIOL) << failure.Message;
  EXPECT_FALSE(directory_->InTransaction);
  // The next statement must run normally, adding ID 2 beside ID 1.
  Run("INSERT INTO t (ID) VALUES (2) COMMIT FLUSH");
  EXPECT_EQ(Rows("t").size(), 2u);
}

TEST_F(SqlInsertTest, WideStringsAreAssignedToWideColumns) {
  RunAll({"CREATE TABLE wide (ID INTEGER, W WIDECHAR(8), S VARCHAR(8))",
          "INSERT INTO wide VALUES (1, 'kiwi', 'fig')", "INSERT INTO wide VALUES (2, NULL, 'pear')",
          "CREATE TABLE copy (ID INTEGER, W WIDECHAR(8), S VARCHAR(8))",
          "CREATE TABLE narrow (W WIDECHAR(3))"});
  // A row copied to a table of its shape, and a wide value into a narrower wide column.
  EXPECT_EQ(Run("INSERT INTO copy SELECT * FROM wide"), 2u);
  EXPECT_EQ(Rows("copy"), (TextRows{{"1", "kiwi", "fig"}, {"2", "NULL", "pear"}}));
  EXPECT_EQ(Run("INSERT INTO narrow SELECT W FROM wide"), 2u);
  // WIDECHAR(3) cuts 'kiwi' to 'kiw', and the NULL stays NULL.
  EXPECT_EQ(Rows("narrow"), (TextRows{{"kiw"}, {"NULL"}}));
  // COALESCE of a wide column yields a wide value that the wide column accepts.
  EXPECT_EQ(Run("UPDATE copy SET W = COALESCE(W, W) WHERE ID = 1"), 1u);
  // A narrow String value is accepted by a wide column: row 2's W goes from NULL to 'pear'.
  EXPECT_EQ(Run("UPDATE copy SET W = S WHERE ID = 2"), 1u);
  EXPECT_EQ(Rows("copy"), (TextRows{{"1", "kiwi", "fig"}, {"2", "pear", "pear"}}));
  // A String column still takes no wide value.
  EXPECT_EQ(FailureOf("UPDATE copy SET S = W").Code, VARSEK_SQLPARSE);
}

TEST_F(SqlInsertTest, StatementsThatSelectRowsRunOnTheSameTables) {
  Run("INSERT INTO t (N) VALUES (1)");
  // The single row's generated ID 1 is copied into other.
  EXPECT_EQ(Run("INSERT INTO other SELECT ID FROM t"), 1u);
  // N starts at 1, so the UPDATE makes it 2.
  EXPECT_EQ(Run("UPDATE t SET N = N + 1"), 1u);
  EXPECT_EQ(Rows("t")[0][2], "2");
  EXPECT_EQ(Rows("other"), (TextRows{{"1"}}));
  EXPECT_EQ(Run("DELETE FROM t"), 1u);
  EXPECT_TRUE(Rows("t").empty());
}

}  // namespace
}  // namespace varsek::testing
