// The table cache of a session's directory: the tables SQL statements used wait there between
// statements, warm and holding no file or lock; the next statement sees what another process,
// another session or the session itself did to the table meanwhile.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/index_file.h"
#include "engine/util/engine_error.h"
#include "platform/date_time.h"
#include "platform/paths.h"
#include "sql/select_test_support.h"

namespace varsek::testing {
namespace {

// Runs `body` on the database directory `path` in a session of a process of its own: exit status
// 0 when it ran, 1 with the engine's message on stderr when it failed.
int InChildSession(const std::string& path, const std::function<void(TDataDirectory&)>& body) {
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* session = engine.CreateSession();
  int status = 0;
  try {
    body(session->OpenDataDirectory("db", path + "/", false));
  } catch (const EVARSEKEngineError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  engine.FreeSession(session);
  return status;
}

void RunStatement(TDataDirectory& directory, const std::string& sql) {
  TQueryStatement statement(directory);
  statement.PrepareStatement(sql);
  statement.ExecuteStatement(false);
}

// Runs one statement (args[1]) on the database directory args[0].
VARSEK_CHILD(cache_statement) {
  return InChildSession(args[0],
                        [&](TDataDirectory& directory) { RunStatement(directory, args[1]); });
}

// Changes one row of each of two tables (args[1], args[2]) in one transaction on the database
// directory args[0], tells the parent through the file args[3] that only the commit is left,
// waits for the file args[4] and commits: exit status 0 when it committed.
VARSEK_CHILD(paused_committer) {
  return InChildSession(args[0], [&](TDataDirectory& directory) {
    directory.StartTransaction({args[1], args[2]});
    for (const std::string& table : {args[1], args[2]})
      RunStatement(directory, "UPDATE " + table + " SET W = W + 1 WHERE ID = 1");
    std::fclose(std::fopen(args[3].c_str(), "w"));
    while (!std::filesystem::exists(args[4])) platform::SleepMs(5);
    directory.Commit();
  });
}

class TableCacheTest : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    MakeTable("t");
  }

  void MakeTable(const std::string& name) {
    Exec("CREATE TABLE " + name + " (ID INTEGER, V INTEGER, PRIMARY KEY (ID))");
    for (const char* values : {"(1, 10)", "(2, 20)", "(3, 30)"})
      Exec("INSERT INTO " + name + " VALUES " + values);
    Finish();
  }

  // Drops the last result, whose cursors may still hold their tables.
  void Finish() { result_.reset(); }

  // Runs a statement that makes no result.
  void Exec(const std::string& sql) {
    result_.reset();
    statement_->PrepareStatement(sql);
    result_ = statement_->ExecuteStatement(false);
    result_.reset();
  }

  std::string One(const std::string& sql) {
    const std::vector<std::string> rows = Rows(sql);
    Finish();
    return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
  }

  TDataTable* Cached(const std::string& name) const {
    for (const auto& table : directory_->CachedTables())
      if (table->TableName() == name) return table.get();
    return nullptr;
  }

  int InOtherProcess(const std::string& sql) { return RunChild("cache_statement", {path_, sql}); }
};

TEST_F(TableCacheTest, AStatementsTableWaitsWarmAndHoldsNothing) {
  EXPECT_EQ(One("SELECT V FROM t WHERE ID = 2"), "20");
  EXPECT_EQ(directory_->FindTable("t"), nullptr) << "no longer among the open tables";
  TDataTable* waiting = Cached("t");
  ASSERT_NE(waiting, nullptr);
  EXPECT_TRUE(waiting->Parked());
  EXPECT_FALSE(waiting->DataFile().IsOpen()) << "no file handle, so no share lock";
  EXPECT_FALSE(waiting->IndexFile().IsOpen());
  EXPECT_FALSE(waiting->Slot()->ReadLocked() || waiting->Slot()->WriteLocked());

  // The next statement takes the same object back and reads nothing it already holds.
  const uint64_t data_runs = waiting->DataFile().Statistics().RunsRead;
  const uint64_t index_runs = waiting->IndexFile().Statistics().RunsRead;
  EXPECT_EQ(One("SELECT V FROM t WHERE ID = 2"), "20");
  ASSERT_EQ(Cached("t"), waiting);
  EXPECT_EQ(waiting->DataFile().Statistics().RunsRead, data_runs);
  EXPECT_EQ(waiting->IndexFile().Statistics().RunsRead, index_runs);

  // An UPDATE, which runs in a transaction of its own, leaves the object waiting too.
  Exec("UPDATE t SET V = 21 WHERE ID = 2");
  Finish();
  EXPECT_EQ(Cached("t"), waiting);
  EXPECT_EQ(One("SELECT V FROM t WHERE ID = 2"), "21");
  EXPECT_EQ(Cached("t"), waiting);

  // A live result holds the table while it lives; the table waits again once it is freed.
  Run("SELECT * FROM t", true);
  ASSERT_TRUE(result_->IsLive());
  EXPECT_EQ(directory_->FindTable("t"), waiting);
  EXPECT_EQ(Cached("t"), nullptr);
  Finish();
  EXPECT_EQ(Cached("t"), waiting);

  // A cursor opened outside statements takes the waiting object too.
  {
    TDataCursor cursor(*directory_);
    cursor.SetTableName("t");
    cursor.OpenCursor();
    EXPECT_EQ(directory_->FindTable("t"), waiting) << "the waiting object serves the cursor";
    cursor.CloseCursor();
    EXPECT_EQ(Cached("t"), waiting) << "opened by a statement first, it waits again";
  }

  // Closing the directory closes the waiting tables with it.
  statement_.reset();
  session_->CloseDataDirectory(directory_);
  directory_ = &session_->OpenDataDirectory("db", path_ + "/", false);
  statement_ = std::make_unique<TQueryStatement>(*directory_);
  EXPECT_TRUE(directory_->CachedTables().empty());
  EXPECT_EQ(One("SELECT COUNT(*) FROM t"), "3");
}

TEST_F(TableCacheTest, AtMostAFixedNumberWaitLeastRecentlyUsedGoFirst) {
  const size_t limit = TDataDirectory::kCachedTableLimit;
  for (size_t i = 0; i < limit + 2; ++i) MakeTable("c" + std::to_string(i));
  for (size_t i = 0; i < limit + 2; ++i)
    EXPECT_EQ(One("SELECT COUNT(*) FROM c" + std::to_string(i)), "3");
  ASSERT_EQ(directory_->CachedTables().size(), limit);
  EXPECT_EQ(Cached("c0"), nullptr);
  EXPECT_EQ(Cached("c1"), nullptr);
  EXPECT_EQ(directory_->CachedTables().front()->TableName(), "c2");
  // Used again, a table becomes the most recent one.
  EXPECT_EQ(One("SELECT COUNT(*) FROM c2"), "3");
  EXPECT_EQ(directory_->CachedTables().back()->TableName(), "c2");
  EXPECT_EQ(directory_->CachedTables().size(), limit);
}

// Another process changes the table between two statements of this session: shared writes,
// and the exclusive opens of EMPTY and ALTER, which a waiting table must not keep out.
TEST_F(TableCacheTest, AnotherProcessesChangesAreSeenByTheNextStatement) {
  struct Case {
    const char* Change;
    const char* Query;
    const char* Expected;
  };
  const Case cases[] = {
      {"UPDATE t SET V = 99 WHERE ID = 2", "SELECT V FROM t WHERE ID = 2", "99"},
      {"INSERT INTO t VALUES (4, 40)", "SELECT COUNT(*) FROM t", "4"},
      {"DELETE FROM t WHERE ID = 1", "SELECT MIN(ID) FROM t", "2"},
      {"EMPTY TABLE t", "SELECT COUNT(*) FROM t", "0"},
      {"ALTER TABLE t ADD W INTEGER", "SELECT * FROM t WHERE ID = 3", "3|30|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Change);
    Exec("DROP TABLE t");
    MakeTable("t");
    EXPECT_EQ(One("SELECT V FROM t WHERE ID = 2"), "20");
    ASSERT_NE(Cached("t"), nullptr);
    EXPECT_EQ(InOtherProcess(c.Change), 0);
    EXPECT_EQ(One(c.Query), c.Expected);
  }
  // And the other way round: this session's change, made to its waiting table, reaches the
  // other process, whose change this session sees again.
  Exec("UPDATE t SET V = 7 WHERE ID = 3");
  EXPECT_EQ(InOtherProcess("DELETE FROM t WHERE V = 7"), 0);
  EXPECT_EQ(One("SELECT COUNT(*) FROM t WHERE ID = 3"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM t"), "2");
}

// A process that died while moving new files in for a waiting table left its move journal: the
// next statement finishes the moves before it uses the table, whether it names the table as
// spelt on disk or in another case, and whatever step the moves stopped at.
TEST_F(TableCacheTest, AMoveJournalLeftByADeadProcessIsFinishedBeforeAWaitingTableIsUsed) {
  for (const char* named_as : {"t", "T"}) {
    for (size_t done : {size_t{0}, size_t{2}, size_t{4}}) {
      SCOPED_TRACE(std::string(named_as) + ", died after " + std::to_string(done) + " steps");
      for (const char* name : {"t", "fresh"})
        if (directory_->TableExists(name)) Exec(std::string("DROP TABLE ") + name);
      MakeTable("t");
      MakeTable("fresh");
      Exec("INSERT INTO fresh VALUES (4, 40)");
      const std::string query = std::string("SELECT COUNT(*) FROM ") + named_as;
      EXPECT_EQ(One(query), "3");
      ASSERT_NE(Cached(named_as), nullptr);

      std::vector<TDataDirectory::TFileMove> moves;
      for (const auto& [extension, backup] : {std::pair{".idx", ".ibk"}, std::pair{".dat", ".dbk"}})
        moves.push_back({directory_->TableFileName("fresh", extension),
                         directory_->TableFileName("t", extension),
                         directory_->TableFileName("t", backup)});
      directory_->WriteMoveJournal("t", moves);
      // The moves by hand as the mover makes them, each in two steps: the old file to its
      // backup, the new one in.
      const std::vector<std::pair<std::string, std::string>> renames = {
          {"t.idx", "t.ibk"}, {"fresh.idx", "t.idx"}, {"t.dat", "t.dbk"}, {"fresh.dat", "t.dat"}};
      for (size_t i = 0; i < done; ++i)
        ASSERT_EQ(std::rename((path_ + "/" + renames[i].first).c_str(),
                              (path_ + "/" + renames[i].second).c_str()),
                  0);

      EXPECT_EQ(One(query), "4");
      EXPECT_FALSE(platform::FileExists(path_ + "/t.mov"));
      EXPECT_FALSE(directory_->TableExists("fresh"));
    }
  }
}

// What replaces, removes or rewrites a table closes or refreshes its waiting object: the
// session's own statements, the cursor-level operations, a restore, and another session of the
// process (a server's client) opening it exclusively.
TEST_F(TableCacheTest, ReplacingOrRemovingATableReleasesItsWaitingObject) {
  ASSERT_TRUE(directory_->Backup(path_ + "/t.bak", "three rows", 0, {"t"}));
  const auto cursor_on = [&](const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(name);
    return cursor;
  };
  struct Case {
    const char* Name;
    std::function<void()> Change;
    const char* Query;
    const char* Expected;
  };
  const std::vector<Case> cases = {
      {"DROP TABLE", [&] { Exec("DROP TABLE t"); }, "SELECT COUNT(*) FROM t", "error"},
      {"ALTER TABLE", [&] { Exec("ALTER TABLE t ADD W INTEGER"); }, "SELECT * FROM t WHERE ID = 1",
       "1|10|NULL"},
      {"RENAME TABLE", [&] { Exec("RENAME TABLE t TO u"); }, "SELECT COUNT(*) FROM u", "3"},
      {"EMPTY TABLE", [&] { Exec("EMPTY TABLE t"); }, "SELECT COUNT(*) FROM t", "0"},
      {"cursor EmptyTable",
       [&] {
         auto cursor = cursor_on("t");
         cursor->OpenCursor({.Exclusive = true});
         cursor->EmptyTable();
       },
       "SELECT COUNT(*) FROM t", "0"},
      {"cursor DeleteTable", [&] { cursor_on("t")->DeleteTable(); }, "SELECT COUNT(*) FROM t",
       "error"},
      {"cursor RenameTable", [&] { cursor_on("t")->RenameTable("u"); }, "SELECT COUNT(*) FROM u",
       "3"},
      {"restore",
       [&] {
         Exec("INSERT INTO t VALUES (4, 40)");
         Finish();
         ASSERT_NE(Cached("t"), nullptr);
         ASSERT_TRUE(directory_->Restore(path_ + "/t.bak", {"t"}));
       },
       "SELECT COUNT(*) FROM t", "3"},
      {"another session's exclusive open",
       [&] {
         TDataSession& other = *engine_.CreateSession();
         TDataDirectory& theirs = other.OpenDataDirectory("db", path_ + "/", false);
         {
           TDataCursor cursor(theirs);
           cursor.SetTableName("t");
           cursor.OpenCursor({.Exclusive = true});
           cursor.EmptyTable();
         }
         engine_.FreeSession(&other);
       },
       "SELECT COUNT(*) FROM t", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* name : {"t", "u"})
      if (directory_->TableExists(name)) Exec(std::string("DROP TABLE ") + name);
    MakeTable("t");
    EXPECT_EQ(One("SELECT SUM(V) FROM t"), "60");
    ASSERT_NE(Cached("t"), nullptr);
    c.Change();
    Finish();
    uint16_t code = 0;
    const std::string error = ErrorOf(c.Query, &code);
    if (std::string(c.Expected) == "error") {
      EXPECT_EQ(code, VARSEK_OSENOENT) << error;
    } else {
      ASSERT_EQ(error, "");
      EXPECT_EQ(One(c.Query), c.Expected);
    }
  }
}

// A join's lookups hold the looked-up table's read lock from the first lookup to the end of the
// join, instead of a lock and an unlock in every lookup's operations.
TEST_F(TableCacheTest, AJoinHoldsTheLookedUpTablesReadLockAcrossItsLookups) {
  Exec("CREATE TABLE d (ID INTEGER, Ref INTEGER, PRIMARY KEY (ID))");
  for (const char* values : {"(1, 3)", "(2, 1)", "(3, 2)", "(4, 3)", "(5, 9)"})
    Exec(std::string("INSERT INTO d VALUES ") + values);
  Finish();
  session_->SetProgressSteps(100);
  std::vector<bool> held;
  statement_->OnProgress = [&](uint8_t percent) {
    if (percent < 100) {
      TDataTable* looked_up = directory_->FindTable("t");
      held.push_back(looked_up && looked_up->Slot()->ReadLocked());
    }
    return false;
  };
  EXPECT_EQ(One("SELECT COUNT(*), SUM(t.V) FROM d JOIN t ON t.ID = d.Ref"), "4|90");
  statement_->OnProgress = nullptr;
  // Asked before driver rows after the first, whose lookup has taken the hold.
  EXPECT_EQ(held, std::vector<bool>(4, true));
  TDataTable* looked_up = Cached("t");
  ASSERT_NE(looked_up, nullptr) << "released at the end, so it could wait";
  EXPECT_FALSE(looked_up->Slot()->ReadLocked());
}

// A committing writer takes its tables' write regions in slot order. A join that held the
// looked-up table's read byte while it read the driving table lock by lock would wait for the
// driving table's region the writer had taken, while the writer waits for the looked-up
// table's region: both would wait until their lock retries ran out. The join holds all its
// tables, taken in slot order, so the writer waits for the join instead. Both join orders are
// run, one of which looks up the table of the higher slot.
TEST_F(TableCacheTest, AJoinAndAWriterCommittingItsTablesNeverWaitForEachOther) {
  for (const char* name : {"a", "b"}) {
    Exec(std::string("CREATE TABLE ") + name +
         " (ID INTEGER, V INTEGER, W INTEGER, PRIMARY KEY (ID))");
    for (int id = 1; id <= 40; ++id)
      Exec(std::string("INSERT INTO ") + name + " VALUES (" + std::to_string(id) + ", " +
           std::to_string(41 - id) + ", 0)");
  }
  Finish();
  // Every operation of the join's cursors takes its table's read lock (not only a cache miss).
  session_->SetStrictChangeDetection(true);
  // A wait that lasts a second is a deadlock here.
  engine_.SetTableReadLockRetryCount(100);
  engine_.SetTableReadLockWaitTime(10);
  for (const auto& [driver, looked_up] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    SCOPED_TRACE(std::string(driver) + " joined to " + looked_up);
    const std::string ready = path_ + "/ready", go = path_ + "/go";
    std::filesystem::remove(ready);
    std::filesystem::remove(go);
    const int child = StartChild("paused_committer", {path_, driver, looked_up, ready, go});
    while (!std::filesystem::exists(ready)) platform::SleepMs(5);
    session_->SetProgressSteps(100);
    bool released = false;
    statement_->OnProgress = [&](uint8_t percent) {
      // Past the first lookup: the writer is let go and given time to take what it can.
      if (percent > 0 && percent < 100 && !released) {
        released = true;
        std::fclose(std::fopen(go.c_str(), "w"));
        platform::SleepMs(1000);
      }
      return false;
    };
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + driver + " JOIN " + looked_up +
                            " ON " + looked_up + ".ID = " + driver + ".V";
    std::string count;
    EXPECT_NO_THROW(count = One(sql));
    EXPECT_EQ(count, "40");
    statement_->OnProgress = nullptr;
    EXPECT_TRUE(released);
    if (!released) std::fclose(std::fopen(go.c_str(), "w"));
    EXPECT_EQ(WaitChild(child), 0);
  }
  EXPECT_EQ(One("SELECT a.W, b.W FROM a, b WHERE a.ID = 1 AND b.ID = 1"), "2|2");
}

TEST_F(TableCacheTest, AWaitingTableJoinsALaterTransaction) {
  EXPECT_EQ(One("SELECT COUNT(*) FROM t"), "3");
  ASSERT_NE(Cached("t"), nullptr);
  directory_->StartTransaction();
  Exec("INSERT INTO t VALUES (4, 40)");
  Finish();
  EXPECT_NE(directory_->FindTable("t"), nullptr) << "held by the transaction";
  EXPECT_EQ(Cached("t"), nullptr);
  EXPECT_EQ(One("SELECT COUNT(*) FROM t"), "4");
  directory_->Rollback();
  EXPECT_EQ(One("SELECT COUNT(*) FROM t"), "3");
}

}  // namespace
}  // namespace varsek::testing
