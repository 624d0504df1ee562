// EMPTY, OPTIMIZE, VERIFY, REPAIR, UPGRADE, DROP and RENAME TABLE, DROP INDEX, EXPORT and IMPORT
// and the transaction statements run through TQueryStatement.
#include "ddl_test_support.h"
#include "engine/util/error_codes.h"

namespace varsek::testing {
namespace {

// Row i has ID i, Name ni and V 10*i, so ByV, which sorts V descending, visits the rows in reverse
// ID order.
class SqlMaintenanceTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    Run("CREATE TABLE t (ID INTEGER, Name VARCHAR(10), V INTEGER, PRIMARY KEY (ID))");
    Run("CREATE INDEX ByV ON t (V DESC)");
    for (int i = 1; i <= 5; ++i) {
      Run("INSERT INTO t VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
          std::to_string(i * 10) + ")");
    }
  }

  // The IDs in physical order.
  std::vector<std::string> PhysicalIds() {
    TDataCursor cursor(*directory_);
    cursor.SetTableName("t");
    TCursorOpenOptions open;
    // Records are read in storage order instead of through an index, so the result shows how
    // OPTIMIZE laid the rows out.
    open.PhysicalOrder = true;
    cursor.OpenCursor(open);
    std::vector<uint8_t> record(cursor.RecordSize());
    std::vector<std::string> ids;
    // Field 0 of t is ID.
    const TFieldDescriptor& id = cursor.Table()->Fields()[0];
    // GetNextRecord returns 0 while records remain.
    while (cursor.GetNextRecord(record.data()) == 0)
      ids.push_back(std::to_string(GetInt(record.data(), id)));
    return ids;
  }
};

TEST_F(SqlMaintenanceTest, EmptyReportsTheRowsItRemoved) {
  // The count is the number of rows removed: 5 on the first run and 0 once the table is empty.
  EXPECT_EQ(Run("EMPTY TABLE t"), 5u);
  EXPECT_TRUE(Rows("t").empty());
  // Emptying keeps the table's structure, including the secondary index ByV.
  EXPECT_EQ(Structure("t").SecondaryIndexes.size(), 1u);
  EXPECT_EQ(Run("EMPTY TABLE t"), 0u);
  // IF EXISTS on a missing table counts 0 instead of raising an error.
  EXPECT_EQ(Run("EMPTY TABLE IF EXISTS missing"), 0u);
}

TEST_F(SqlMaintenanceTest, OptimizeOnAnIndexRewritesInItsOrder) {
  // Rewriting through ByV stores the rows by V descending, which gives IDs 5 down to 1; NOBACKUP
  // leaves no t.dbk behind.
  EXPECT_EQ(Run("OPTIMIZE TABLE t ON ByV NOBACKUP"), 5u);
  EXPECT_EQ(last_percent_, 100);  // through the statement's progress hook
  EXPECT_EQ(PhysicalIds(), (Texts{"5", "4", "3", "2", "1"}));
  EXPECT_FALSE(FileExists("t.dbk"));
  // Without ON, the rows go back to primary order, and t.dbk is left as a backup.
  EXPECT_EQ(Run("OPTIMIZE TABLE t"), 5u);
  EXPECT_EQ(PhysicalIds(), (Texts{"1", "2", "3", "4", "5"}));
  EXPECT_TRUE(FileExists("t.dbk"));
  EXPECT_EQ(FailureOf("OPTIMIZE TABLE t ON Nope").Code, VARSEK_INVALIDINDEXNAME);
}

TEST_F(SqlMaintenanceTest, VerifyRepairAndUpgradeReportThroughTheHooks) {
  struct Case {
    const char* Sql;
  };
  const Case cases[] = {{"VERIFY TABLE t"},
                        {"REPAIR TABLE t"},
                        {"REPAIR TABLE t FORCEINDEXREBUILD"},
                        {"UPGRADE TABLE t"}};
  for (const Case& c : cases) {
    // Both logs are cleared per case; steps_ must be cleared because Wire only appends a step name
    // that differs from the last one recorded.
    log_.clear();
    steps_.clear();
    Run(c.Sql);
    EXPECT_FALSE(log_.empty()) << c.Sql;
    // None of these statements may lose a row.
    EXPECT_EQ(Rows("t").size(), 5u) << c.Sql;
  }
  // Verification walks its steps with progress.
  log_.clear();
  steps_.clear();
  Run("VERIFY TABLE t");
  EXPECT_FALSE(steps_.empty());
  EXPECT_EQ(last_percent_, 100);
  log_.clear();
  // With IF EXISTS, a missing table writes no log line and raises no error; without it, the
  // statement fails with OSENOENT.
  Run("VERIFY TABLE IF EXISTS missing");
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(FailureOf("VERIFY TABLE missing").Code, VARSEK_OSENOENT);
}

TEST_F(SqlMaintenanceTest, DropAndRename) {
  Run("RENAME TABLE t TO u");
  EXPECT_FALSE(Exists("t"));
  EXPECT_EQ(Rows("u").size(), 5u);
  // t no longer exists, so the IF EXISTS rename counts 0 and creates no v.
  EXPECT_EQ(Run("RENAME TABLE IF EXISTS t TO v"), 0u);
  EXPECT_FALSE(Exists("v"));
  Run("DROP TABLE u");
  EXPECT_FALSE(Exists("u"));
  // Dropping a table removes its data file as well as its entry in the directory.
  EXPECT_FALSE(FileExists("u.dat"));
  Run("DROP TABLE IF EXISTS u");
  EXPECT_EQ(FailureOf("DROP TABLE u").Code, VARSEK_OSENOENT);
}

TEST_F(SqlMaintenanceTest, DropIndex) {
  // IF EXISTS turns the unknown index into a no-op, so ByV is still present.
  Run("DROP INDEX IF EXISTS t.Nope");
  EXPECT_EQ(Structure("t").SecondaryIndexes.size(), 1u);
  EXPECT_EQ(FailureOf("DROP INDEX t.Nope").Code, VARSEK_INVALIDINDEXNAME);
  Run("DROP INDEX t.ByV");
  EXPECT_TRUE(Structure("t").SecondaryIndexes.empty());
  // Without an index name the primary index goes back to the default one.
  Run("DROP INDEX t");
  EXPECT_FALSE(Structure("t").PrimaryIndex.has_value());
  EXPECT_EQ(Rows("t").size(), 5u);
}

TEST_F(SqlMaintenanceTest, ExportAndImportWithOptions) {
  const std::string file = PathOf("out.txt");
  // The export writes V before Name, separated by ';', with a header line, and counts the 5 rows
  // it wrote.
  EXPECT_EQ(Run("EXPORT TABLE t TO \"" + file + "\" DELIMITER ';' WITH HEADERS COLUMNS (V, Name)"),
            5u);
  EXPECT_EQ(last_percent_, 100);
  const std::string text = ReadFile("out.txt");
  // Lines end in CRLF, and the header lists the columns in the order of COLUMNS.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "V;Name\r\n");
  // Strings are quoted and numbers are not.
  EXPECT_TRUE(Contains(text, "\r\n10;\"n1\"\r\n")) << text;

  Run("CREATE TABLE copy (Name VARCHAR(10), V INTEGER)");
  // copy orders its columns Name then V, the opposite of the file; the rows still read back with
  // n1 under Name and 10 under V.
  EXPECT_EQ(Run("IMPORT TABLE copy EXCLUSIVE FROM \"" + file + "\" DELIMITER ';' WITH HEADERS"),
            5u);
  const auto rows = Rows("copy");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (Texts{"n1", "10"}));

  // Without options: all columns, comma, no header line.
  Run("EXPORT TABLE t TO \"" + PathOf("all.txt") + "\"");
  const std::string all = ReadFile("all.txt");
  // Without COLUMNS, every column goes out in table order.
  EXPECT_EQ(all.substr(0, all.find('\n') + 1), "1,\"n1\",10\r\n");
  // An unknown column in COLUMNS is rejected with the same message that INSERT gives for an
  // unknown column.
  const Failure failure = FailureOf("EXPORT TABLE t TO \"" + file + "\" COLUMNS (Nope)");
  EXPECT_EQ(failure.Code, VARSEK_SQLPARSE);
  EXPECT_TRUE(Contains(failure.Detail, "Expected column name but instead found Nope"));
}

TEST_F(SqlMaintenanceTest, ExportAndImportFormats) {
  Run("CREATE TABLE d (D DATE, T TIME, F FLOAT)");
  Run("INSERT INTO d VALUES ('2024-03-07', '13:45:00', 1.5)");
  const std::string file = PathOf("d.txt");
  const std::string formats = " DELIMITER ';' DATE 'dd/mm/yyyy' TIME 'hh:mm' DECIMAL ','";
  Run("EXPORT TABLE d TO \"" + file + "\"" + formats);
  // "/" in a date format stands for the date separator.
  EXPECT_EQ(ReadFile("d.txt"), "07-03-2024;13:45;1,5\r\n");
  Run("EMPTY TABLE d");
  // Importing with the same options parses the file back into one row; the time reads back as
  // 13:45, since the seconds were not exported.
  EXPECT_EQ(Run("IMPORT TABLE d FROM \"" + file + "\"" + formats), 1u);
  EXPECT_EQ(Rows("d"), (TextRows{{"2024-03-07", "13:45", "1.5"}}));
}

class SqlTransactionTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    Run("CREATE TABLE t (A INTEGER)");
    Run("CREATE TABLE u (A INTEGER)");
  }
};

// The first COMMIT keeps t's 1, ROLLBACK WORK drops both 2s from the transaction restricted to t
// and u, and the last COMMIT keeps u's 3.
TEST_F(SqlTransactionTest, CommitKeepsAndRollbackDrops) {
  Run("START TRANSACTION");
  Run("INSERT INTO t VALUES (1)");
  Run("COMMIT FLUSH");
  EXPECT_FALSE(directory_->InTransaction);
  Run("START TRANSACTION WITH t, u");
  // Naming tables with WITH makes the transaction restricted.
  EXPECT_TRUE(directory_->RestrictedTransaction);
  Run("INSERT INTO t VALUES (2)");
  Run("INSERT INTO u VALUES (2)");
  Run("ROLLBACK WORK");
  Run("START TRANSACTION");
  Run("INSERT INTO u VALUES (3)");
  Run("COMMIT WORK");
  EXPECT_EQ(Rows("t"), (TextRows{{"1"}}));
  EXPECT_EQ(Rows("u"), (TextRows{{"3"}}));
}

TEST_F(SqlTransactionTest, Messages) {
  struct Case {
    std::vector<std::string> Before;
    const char* Sql;
    const char* Detail;
  };
  // Each detail names db, the name under which SetUp opens the directory.
  const Case cases[] = {
      {{"START TRANSACTION"},
       "START TRANSACTION",
       "Transaction already in progress for db database"},
      {{}, "COMMIT", "No transaction in progress for db database"},
      {{}, "ROLLBACK", "No transaction in progress for db database"},
  };
  for (const Case& c : cases) {
    // Before holds the statements that put the directory into the state the failing statement
    // objects to.
    RunAll(c.Before);
    const Failure failure = FailureOf(c.Sql);
    EXPECT_EQ(failure.Code, VARSEK_SQLEXEC) << c.Sql;
    EXPECT_EQ(failure.Detail, c.Detail) << c.Sql;
    // The first case leaves a transaction open; it is rolled back so the next cases start with
    // none.
    if (directory_->InTransaction) directory_->Rollback();
  }
}

}  // namespace
}  // namespace varsek::testing
