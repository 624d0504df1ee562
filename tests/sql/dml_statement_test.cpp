// INSERT ... SELECT, UPDATE and DELETE on real tables: the rows they change, with joins,
// conditions on indexed and plain columns and parameters, the batches they commit, a stop
// through the progress hook, a failure in the middle, and their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/query_result.h"
#include "engine/util/error_codes.h"
#include "tests/sql/ddl_test_support.h"

namespace varsek::testing {
namespace {

class DmlTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    RunAll({"CREATE TABLE t (id INTEGER, n INTEGER, s VARCHAR(20), PRIMARY KEY (id))",
            "CREATE INDEX t_n ON t (n)",
            "CREATE TABLE u (k INTEGER, label VARCHAR(10), PRIMARY KEY (k))",
            "INSERT INTO t VALUES (1, 10, 'a')", "INSERT INTO t VALUES (2, 20, 'b')",
            "INSERT INTO t VALUES (3, 30, 'c')", "INSERT INTO t VALUES (4, 40, 'd')",
            "INSERT INTO u VALUES (2, 'two')", "INSERT INTO u VALUES (4, 'four')"});
  }

  // Column `column` of every row of the table, joined with ",".
  std::string Column(const std::string& table, size_t column) {
    std::string text;
    for (const auto& row : Rows(table)) text += (text.empty() ? "" : ",") + row[column];
    return text;
  }
};

struct DmlCase {
  const char* Sql;
  uint32_t Rows;
  const char* Ids;  // the ids of t afterwards
  const char* Ns;   // the n column of t afterwards
};

TEST_F(DmlTest, StatementsChangeTheSelectedRows) {
  const DmlCase cases[] = {
      {"UPDATE t SET n = n + 1", 4, "1,2,3,4", "11,21,31,41"},
      {"UPDATE t SET n = n * 2, s = s + 'x' WHERE n >= 30", 2, "1,2,3,4", "10,20,60,80"},
      {"UPDATE t SET s = 'z' WHERE s = 'b'", 1, "1,2,3,4", "10,20,30,40"},
      {"UPDATE t SET n = 0 WHERE id = 99", 0, "1,2,3,4", "10,20,30,40"},
      {"UPDATE t SET n = u.k * 100 FROM t INNER JOIN u ON t.id = u.k", 2, "1,2,3,4",
       "10,200,30,400"},
      {"UPDATE t SET n = -1 FROM t INNER JOIN u ON t.id = u.k WHERE u.label = 'four'", 1, "1,2,3,4",
       "10,20,30,-1"},
      {"DELETE FROM t", 4, "", ""},
      {"DELETE FROM t WHERE n = 20 OR n = 40", 2, "1,3", "10,30"},
      {"DELETE FROM t WHERE s > 'b'", 2, "1,2", "10,20"},
      {"DELETE FROM t WHERE n > 15 COMMIT INTERVAL 1 FLUSH", 3, "1", "10"},
      {"UPDATE t SET n = n - 1 WHERE id IN (SELECT k FROM u) COMMIT FLUSH", 2, "1,2,3,4",
       "10,19,30,39"},
      {"DELETE FROM t INNER JOIN u ON t.id = u.k", 2, "1,3", "10,30"},
      // Each target row changes once, whatever the order of the other source's joins.
      {"UPDATE t SET n = t.n + 1 FROM t, t x INNER JOIN u ON u.k = x.id", 4, "1,2,3,4",
       "11,21,31,41"},
      {"DELETE FROM t, u RIGHT OUTER JOIN t x ON x.id = u.k WHERE t.n = x.n AND u.k IS NULL", 2,
       "2,4", "20,40"},
      {"DELETE FROM t LEFT OUTER JOIN u ON t.id = u.k WHERE u.k IS NULL", 2, "2,4", "20,40"},
      {"INSERT INTO t SELECT k + 10, k, label FROM u", 2, "1,2,3,4,12,14", "10,20,30,40,2,4"},
      {"INSERT INTO t (id, n) SELECT k + 20, 7 FROM u WHERE label = 'two'", 1, "1,2,3,4,22",
       "10,20,30,40,7"},
      {"INSERT INTO t SELECT id + 100, n, s FROM t", 4, "1,2,3,4,101,102,103,104",
       "10,20,30,40,10,20,30,40"},
  };
  for (const DmlCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    RunAll({"EMPTY TABLE t", "INSERT INTO t VALUES (1, 10, 'a')",
            "INSERT INTO t VALUES (2, 20, 'b')", "INSERT INTO t VALUES (3, 30, 'c')",
            "INSERT INTO t VALUES (4, 40, 'd')"});
    EXPECT_EQ(Run(c.Sql), c.Rows);
    EXPECT_EQ(Column("t", 0), c.Ids);
    EXPECT_EQ(Column("t", 1), c.Ns);
  }
}

TEST_F(DmlTest, UpdateOfTheKeyVisitsEachRowOnce) {
  // Every key moves past the later ones: read in key order each row would be met again.
  EXPECT_EQ(Run("UPDATE t SET id = id + 10, n = n + 1"), 4u);
  EXPECT_EQ(Column("t", 0), "11,12,13,14");
  EXPECT_EQ(Column("t", 1), "11,21,31,41");
  EXPECT_EQ(Run("UPDATE t SET n = n + 1 WHERE n > 15"), 3u);  // through the index on n
  EXPECT_EQ(Column("t", 1), "11,22,32,42");
}

TEST_F(DmlTest, Parameters) {
  TQueryStatement statement(*directory_);
  statement.PrepareStatement("UPDATE t SET s = ? WHERE n > ?");
  ASSERT_EQ(statement.Parameters().size(), 2u);
  // Executed twice with other values: the plan is made again from the bound values.
  statement.Parameters()[0]->SetStringValue("p");
  statement.Parameters()[1]->SetIntegerValue(25);
  statement.ExecuteStatement();
  EXPECT_EQ(statement.RowsAffected(), 2u);
  EXPECT_EQ(Column("t", 2), "a,b,p,p");
  statement.Parameters()[0]->SetStringValue("q");
  statement.Parameters()[1]->SetIntegerValue(35);
  statement.ExecuteStatement();
  EXPECT_EQ(statement.RowsAffected(), 1u);
  EXPECT_EQ(Column("t", 2), "a,b,p,q");
}

TEST_F(DmlTest, Messages) {
  struct Message {
    const char* Sql;
    uint16_t Code;
    const char* Detail;
  };
  const Message messages[] = {
      {"UPDATE t SET u.label = 'x' FROM t INNER JOIN u ON t.id = u.k", VARSEK_SQLPARSE,
       "Only columns from the table being updated can be assigned a value"},
      {"UPDATE t SET nothere = 1", VARSEK_SQLPARSE, "Expected column name"},
      {"INSERT INTO t (id, n) SELECT k FROM u", VARSEK_SQLPARSE,
       "The number of columns must match match the number of values"},
      {"DELETE FROM t RIGHT OUTER JOIN u ON t.id = u.k", VARSEK_SQLPARSE,
       "t table cannot be the target of a RIGHT OUTER JOIN"},
      {"UPDATE t SET n = 'abc'", VARSEK_SQLPARSE, ""},
      {"INSERT INTO u SELECT id, s FROM t", VARSEK_KEYVIOL, ""},
      // A value out of the column's range is found only on the row.
      {"UPDATE w SET sm = n * 100000", VARSEK_SQLEXEC,
       "Internal error: type mismatch between column sm and constant value 1000000 in UPDATE "
       "statement"},
      {"INSERT INTO w (sm) SELECT n * 100000 FROM t", VARSEK_SQLEXEC,
       "Internal error: type mismatch between column sm and constant value 1000000 in INSERT "
       "statement"},
  };
  RunAll({"CREATE TABLE w (sm SMALLINT, n INTEGER)", "INSERT INTO w VALUES (1, 10)"});
  for (const Message& m : messages) {
    SCOPED_TRACE(m.Sql);
    const Failure failure = FailureOf(m.Sql);
    EXPECT_EQ(failure.Code, m.Code) << failure.Message;
    EXPECT_TRUE(Contains(failure.Message, m.Detail)) << failure.Message;
    // The semantic errors come from the prepare, before any row is read.
    if (m.Code != VARSEK_SQLPARSE) continue;
    TQueryStatement statement(*directory_);
    std::string prepared;
    try {
      statement.PrepareStatement(m.Sql);
    } catch (const EVARSEKEngineError& error) {
      prepared = error.what();
    }
    EXPECT_EQ(prepared, failure.Message);
    EXPECT_FALSE(statement.Prepared());
  }
  // Nothing of the failed statements stays: the key violation stopped at t's row 2 and its
  // batch, row 1 included, was rolled back.
  EXPECT_EQ(Column("t", 1), "10,20,30,40");
  EXPECT_EQ(Column("u", 0), "2,4");
}

TEST_F(DmlTest, PlanHasTheSelectionSections) {
  const struct {
    const char* Sql;
    const char* Ids;  // the ids of t afterwards
    std::vector<std::string> Lines;
  } cases[] = {
      {"UPDATE t SET n = 1 FROM t LEFT OUTER JOIN u ON t.id = u.k WHERE u.label IS NULL",
       "1,2,3,4",
       {"Tables Involved", "Join Ordering", "Scan Expression Execution",
        "The driver table is the t table (t)", "u.label IS NULL", "2 rows affected"}},
      // The smaller u joins the target: the target still drives.
      {"UPDATE t SET n = 0 FROM t INNER JOIN u ON t.id = u.k",
       "1,2,3,4",
       {"The driver table is the t table (t)",
        "The joins are already in optimal order and cannot be optimized any further",
        "2 rows affected"}},
      // A second source the target does not join: its smaller table drives that source's
      // joins, after the target.
      {"DELETE FROM t, t x INNER JOIN u ON u.k = x.id WHERE t.n = u.k * 10",
       "1,3",
       {"Optimized Join Ordering\r\n-----------------------\r\n\r\nThe driver table is the t "
        "table (t)\r\n\r\nThe u table (u) is joined to the t table (t) with the INNER JOIN",
        "The t table (x) is joined to the u table (u) with the INNER JOIN", "2 rows affected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    RunAll({"EMPTY TABLE t", "INSERT INTO t VALUES (1, 10, 'a')",
            "INSERT INTO t VALUES (2, 20, 'b')", "INSERT INTO t VALUES (3, 30, 'c')",
            "INSERT INTO t VALUES (4, 40, 'd')"});
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(c.Sql);
    statement.ExecuteStatement(true);
    const std::string& plan = statement.PlanText();
    for (const std::string& part : c.Lines)
      EXPECT_TRUE(Contains(plan, part)) << part << "\n" << plan;
    EXPECT_EQ(Column("t", 0), c.Ids);
  }
}

// The first column of the first row of a SELECT, as text.
std::string FirstValue(TDataDirectory& directory, TDataEngine& engine, const std::string& sql) {
  TQueryStatement statement(directory);
  statement.PrepareStatement(sql);
  auto result = statement.ExecuteStatement();
  TDataCursor& cursor = result->Cursor();
  std::vector<uint8_t> row(cursor.RecordSize());
  if (cursor.GetNextRecord(row.data()) != 0) return "no row";
  TRecordSource source(engine, cursor.Table()->Fields());
  source.SetRecord(row.data());
  TExpToken column(kTokenKindColumn, 0, cursor.Table()->Fields()[0].FieldName);
  column.ColumnName = cursor.Table()->Fields()[0].FieldName;
  EXPECT_TRUE(BindFieldColumn(column, cursor.Table()->Fields()));
  source.FetchColumn(column);
  EXPECT_NE(cursor.GetNextRecord(row.data()), 0) << "one row only";
  return column.IsNull ? "NULL" : ValueToText(column, true);
}

TEST_F(DmlTest, LastIdentityAndLastAutoInc) {
  RunAll({"CREATE TABLE a (ID AUTOINC, x INTEGER, PRIMARY KEY (ID))",
          "INSERT INTO a (x) VALUES (1)", "INSERT INTO a (x) VALUES (2)"});
  EXPECT_EQ(FirstValue(*directory_, engine_, "SELECT @@IDENTITY"), "2");
  // INSERT ... SELECT numbers each row; the last number is the session's.
  EXPECT_EQ(Run("INSERT INTO a (x) SELECT n FROM t"), 4u);
  EXPECT_EQ(FirstValue(*directory_, engine_, "SELECT @@IDENTITY"), "6");
  EXPECT_EQ(Column("a", 0), "1,2,3,4,5,6");
  // Of a table the query reads, and of one it does not.
  EXPECT_EQ(FirstValue(*directory_, engine_, "SELECT LASTAUTOINC('a') FROM a WHERE ID = 1"), "6");
  EXPECT_EQ(FirstValue(*directory_, engine_, "SELECT IDENT_CURRENT('a') + n FROM t WHERE id = 1"),
            "16");
  EXPECT_EQ(Run("UPDATE t SET n = LASTAUTOINC('a') WHERE id = 2"), 1u);
  EXPECT_EQ(Column("t", 1), "10,6,30,40");
}

// --- batches ------------------------------------------------------------------------------------

class DmlBatchTest : public SqlDdlFixture {
 protected:
  // 2,000 rows of 128 bytes: with the default buffers a batch is 2 x 32768 / 128 = 512 rows.
  void SetUp() override {
    SqlDdlFixture::SetUp();
    Run("CREATE TABLE big (id INTEGER, v INTEGER, pad CHAR(84), PRIMARY KEY (id))");
    Run("CREATE UNIQUE INDEX big_v ON big (v)");
    TDataCursor cursor(*directory_);
    cursor.SetTableName("big");
    cursor.OpenCursor();
    ASSERT_EQ(cursor.RecordSize(), 128u);
    const auto fields = cursor.Table()->Fields();
    std::vector<uint8_t> record(cursor.RecordSize());
    directory_->StartTransaction();
    for (int32_t i = 1; i <= 2000; ++i) {
      cursor.InitRecord(record.data());
      cursor.PutField(fields[0].FieldNumber, record.data(), reinterpret_cast<uint8_t*>(&i), 4);
      cursor.PutField(fields[1].FieldNumber, record.data(), reinterpret_cast<uint8_t*>(&i), 4);
      cursor.AppendRecord(record.data());
    }
    directory_->Commit();
  }

  uint32_t Count(const std::string& where) { return CountIn(*directory_, "big" + where); }

  // COUNT(*) of "table[ WHERE ...]" as a session of that directory sees it.
  static uint32_t CountIn(TDataDirectory& directory, const std::string& table_where) {
    TQueryStatement statement(directory);
    statement.PrepareStatement("SELECT COUNT(*) FROM " + table_where);
    auto result = statement.ExecuteStatement();
    std::vector<uint8_t> row(result->Cursor().RecordSize());
    EXPECT_EQ(result->Cursor().GetNextRecord(row.data()), 0);
    const TFieldDescriptor& field = result->Cursor().Table()->Fields()[0];
    return uint32_t(GetInt(row.data(), field));
  }

  // Runs the statement with a hook that stops it once `stop_at` percent is reached.
  Failure RunStopped(const std::string& sql, int stop_at, uint32_t* rows = nullptr) {
    TQueryStatement statement(*directory_);
    statement.OnProgress = [&](uint8_t percent) {
      percents_.push_back(percent);
      return percent >= stop_at;
    };
    try {
      statement.PrepareStatement(sql);
      statement.ExecuteStatement();
    } catch (const EVARSEKEngineError& error) {
      return {error.ErrorCode(), error.DetailMessage(), error.what()};
    }
    if (rows) *rows = statement.RowsAffected();
    return {};
  }

  std::vector<int> percents_;
};

TEST_F(DmlBatchTest, AStoppedDeleteKeepsTheCommittedBatches) {
  uint32_t rows = 0;
  // Stopped at 55 %: rows 1 .. 1100 were deleted, the batches of 512 and 1024 committed.
  EXPECT_EQ(RunStopped("DELETE FROM big", 55, &rows).Code, 0);
  EXPECT_EQ(Count(""), 2000u - 1024u);
  EXPECT_EQ(rows, 1024u);
  EXPECT_EQ(Count(" WHERE id <= 1024"), 0u);
  EXPECT_FALSE(directory_->InTransaction);
  // Unstopped the progress goes by the session's step up to 100.
  percents_.clear();
  EXPECT_EQ(RunStopped("DELETE FROM big", 101, &rows).Code, 0);
  EXPECT_EQ(rows, 976u);
  EXPECT_EQ(Count(""), 0u);
  ASSERT_FALSE(percents_.empty());
  EXPECT_EQ(percents_.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents_.begin(), percents_.end()));
}

TEST_F(DmlBatchTest, AStoppedInsertSelectKeepsTheCommittedBatches) {
  Run("CREATE TABLE copy (id INTEGER, v INTEGER, pad CHAR(84), PRIMARY KEY (id))");
  uint32_t rows = 0;
  EXPECT_EQ(RunStopped("INSERT INTO copy SELECT * FROM big", 55, &rows).Code, 0);
  EXPECT_EQ(rows, 1024u);
  EXPECT_EQ(Rows("copy").size(), 1024u);
  EXPECT_FALSE(directory_->InTransaction);
}

TEST_F(DmlBatchTest, AKeyViolationInAnInsertSelectKeepsTheCommittedBatches) {
  // Row 1300 of the selection meets the key already in "copy": the batches of rows 1 .. 512
  // and 513 .. 1024 stay, the running one goes.
  Run("CREATE TABLE copy (id INTEGER, v INTEGER, pad CHAR(84), PRIMARY KEY (id))");
  Run("INSERT INTO copy VALUES (1300, -1, 'old')");
  const Failure failure = RunStopped("INSERT INTO copy SELECT * FROM big", 101);
  EXPECT_EQ(failure.Code, VARSEK_KEYVIOL) << failure.Message;
  EXPECT_FALSE(directory_->InTransaction);
  EXPECT_EQ(CountIn(*directory_, "copy"), 1u + 1024u);
  EXPECT_EQ(CountIn(*directory_, "copy WHERE id <= 1024 AND v = id"), 1024u);
  EXPECT_EQ(CountIn(*directory_, "copy WHERE id > 1024 AND id <> 1300"), 0u);
  // Inside the application's transaction the statement commits nothing and rolls nothing
  // back: the rows before the failing one wait for the application's decision.
  directory_->StartTransaction();
  EXPECT_EQ(RunStopped("INSERT INTO copy SELECT * FROM big WHERE id > 1024", 101).Code,
            VARSEK_KEYVIOL);
  EXPECT_TRUE(directory_->InTransaction);
  EXPECT_EQ(CountIn(*directory_, "copy"), 1u + 1024u + 275u);
  directory_->Rollback();
  EXPECT_EQ(CountIn(*directory_, "copy"), 1u + 1024u);
}

TEST_F(DmlBatchTest, AutoIncNumbersRunOnAcrossBatches) {
  Run("CREATE TABLE a (ID AUTOINC, x INTEGER, PRIMARY KEY (ID))");
  Run("INSERT INTO a (x) VALUES (0)");
  EXPECT_EQ(Run("INSERT INTO a (x) SELECT id FROM big"), 2000u);
  // Every row numbered once, in the order selected, across the four batches.
  EXPECT_EQ(CountIn(*directory_, "a"), 2001u);
  EXPECT_EQ(CountIn(*directory_, "a WHERE ID = x + 1"), 2001u);
  EXPECT_EQ(FirstValue(*directory_, engine_, "SELECT @@IDENTITY"), "2001");
  EXPECT_EQ(FirstValue(*directory_, engine_, "SELECT LASTAUTOINC('a') FROM a WHERE ID = 1"),
            "2001");
  // Within the application's transaction as well; single rows go on from there.
  directory_->StartTransaction();
  EXPECT_EQ(Run("INSERT INTO a (x) SELECT id + 2000 FROM big WHERE id <= 600"), 600u);
  EXPECT_EQ(Run("INSERT INTO a (x) VALUES (2601)"), 1u);
  directory_->Commit();
  EXPECT_EQ(CountIn(*directory_, "a WHERE ID = x + 1"), 2602u);
  EXPECT_EQ(FirstValue(*directory_, engine_, "SELECT @@IDENTITY"), "2602");
}

TEST_F(DmlBatchTest, AnotherSessionSeesTheRowsAtCommit) {
  Run("CREATE TABLE copy (id INTEGER, v INTEGER, pad CHAR(84), PRIMARY KEY (id))");
  TDataSession* reader_session = engine_.CreateSession();
  TDataDirectory& reader = reader_session->OpenDataDirectory("db2", scratch_.path() + "/", false);
  EXPECT_EQ(CountIn(reader, "copy"), 0u);
  // Single rows and a selection inside one transaction: the other session reads the committed
  // table meanwhile (its read lock is not kept out) and sees every row at the commit.
  Run("START TRANSACTION");
  for (int i = 1; i <= 50; ++i)
    Run("INSERT INTO copy VALUES (" + std::to_string(10000 + i) + ", " + std::to_string(i) +
        ", 'row')");
  EXPECT_EQ(Run("INSERT INTO copy SELECT * FROM big WHERE id <= 700"), 700u);
  EXPECT_EQ(CountIn(*directory_, "copy"), 750u);
  EXPECT_EQ(CountIn(reader, "copy"), 0u);
  Run("COMMIT");
  EXPECT_EQ(CountIn(reader, "copy"), 750u);
  EXPECT_EQ(CountIn(reader, "copy WHERE id > 10000 AND v = id - 10000"), 50u);
  // The reader's own change goes in once the transaction is over.
  {
    TQueryStatement change(reader);
    change.PrepareStatement("DELETE FROM copy WHERE id > 10000");
    change.ExecuteStatement();
    EXPECT_EQ(change.RowsAffected(), 50u);
  }
  EXPECT_EQ(CountIn(*directory_, "copy"), 700u);
  reader_session->CloseDataDirectory(&reader);
}

TEST_F(DmlBatchTest, ProgressCountsTheRowsTheFilterLeaves) {
  // 1,000 rows pass the filter: 60 % is row 600, after one committed batch of 512.
  uint32_t rows = 0;
  EXPECT_EQ(RunStopped("UPDATE big SET pad = 'y' WHERE id <= 1000", 60, &rows).Code, 0);
  EXPECT_EQ(rows, 512u);
  EXPECT_EQ(Count(" WHERE pad = 'y'"), 512u);
}

TEST_F(DmlBatchTest, AFailureRollsBackOnlyTheRunningBatch) {
  // Row 3000 holds v = 11300, which the update of row 1300 would take as well.
  Run("INSERT INTO big VALUES (3000, 11300, 'y')");
  const Failure failure = RunStopped("UPDATE big SET v = v + 10000", 101);
  EXPECT_EQ(failure.Code, VARSEK_KEYVIOL) << failure.Message;
  EXPECT_EQ(Count(" WHERE v > 10000 AND id <= 1024"), 1024u);
  EXPECT_EQ(Count(" WHERE v > 10000"), 1024u + 1u);
  EXPECT_FALSE(directory_->InTransaction);
  // An explicit interval makes smaller batches.
  const Failure again =
      RunStopped("UPDATE big SET v = v + 10000 WHERE id > 1024 COMMIT INTERVAL 100", 101);
  EXPECT_EQ(again.Code, VARSEK_KEYVIOL);
  EXPECT_EQ(Count(" WHERE v > 10000 AND id > 1024 AND id < 3000"), 200u);
}

TEST_F(DmlBatchTest, InsideTheApplicationsTransaction) {
  // Without an interval nothing is committed: the application's rollback takes it all back.
  directory_->StartTransaction();
  EXPECT_EQ(Run("DELETE FROM big WHERE id <= 1500"), 1500u);
  EXPECT_TRUE(directory_->InTransaction);
  directory_->Rollback();
  EXPECT_EQ(Count(""), 2000u);
  // With an interval the statement commits its batches and the transaction goes on.
  directory_->StartTransaction();
  EXPECT_EQ(Run("DELETE FROM big WHERE id <= 1500 COMMIT INTERVAL 400"), 1500u);
  EXPECT_TRUE(directory_->InTransaction);
  directory_->Rollback();
  EXPECT_EQ(Count(""), 2000u - 1200u);
}

}  // namespace
}  // namespace varsek::testing
