// Table names, files and rights of SQL statements on a local session: a table name with a path
// is refused in every statement kind before anything is opened, "database\table" names a
// table of that database (never a sub-directory), IMPORT and EXPORT files stay inside the
// database of a session confined to its databases, the engine asks the session's rights hook
// for what each statement does, and sessions with in-memory directories of their own do not
// see each other's in-memory tables.
#include <algorithm>
#include <filesystem>
#include <set>

#include "ddl_test_support.h"
#include "engine/core/database_rights.h"
#include "engine/sql/query_result.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"

namespace varsek::testing {
namespace {

namespace fs = std::filesystem;

class SqlTableNameTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    Run("CREATE TABLE t (ID INTEGER, Name VARCHAR(10), PRIMARY KEY (ID))");
    Run("INSERT INTO t VALUES (1, 'one')");
    Run("INSERT INTO t VALUES (2, 'two')");
    fs::create_directories(Other());
    fs::create_directories(Outside());
    // "other" is another database of the session, found as a server would resolve it.
    session_->OnResolveDatabase = [this](std::string_view name) -> std::string {
      if (SameName(name, "other")) return Other() + "/";
      return scratch_.path() + "/";
    };
  }

  std::string Other() const { return scratch_.path() + "/other"; }
  std::string Outside() const { return scratch_.path() + "/outside"; }

  // Any statement kind, SELECT included; the error code (0 when it ran).
  uint16_t CodeOf(std::string_view sql, TDataDirectory* directory = nullptr) {
    try {
      TQueryStatement statement(directory ? *directory : *directory_);
      statement.PrepareStatement(sql);
      statement.ExecuteStatement(false);
    } catch (const EVARSEKEngineError& error) {
      last_message_ = error.what();
      return error.ErrorCode();
    }
    return 0;
  }

  // Every file below the scratch directory, relative to it.
  std::set<std::string> Files() const {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path()))
      files.insert(fs::relative(entry.path(), scratch_.path()).string());
    return files;
  }

  std::string last_message_;
};

TEST_F(SqlTableNameTest, NamesWithPathsAreRefusedInEveryStatementKind) {
  const std::set<std::string> before = Files();
  const std::string names[] = {
      "\"../outside/x\"",
      "[../outside/x]",
      "\"..\\outside\\x\"",
      "[sub/x]",
      "\"/tmp/x\"",
      "\"..\"",
      "[.]",
      "other\\\"../x\"",
      "\"a\\b\\c\"",
      "[c:x]",
      "\"../outside\"\\t",
  };
  for (const std::string& name : names) {
    const std::string statements[] = {
        "SELECT * FROM " + name,
        "SELECT * FROM t, " + name + " x",
        "SELECT * FROM t INNER JOIN " + name + " x ON x.ID = t.ID",
        "SELECT * FROM t WHERE ID IN (SELECT ID FROM " + name + ")",
        "SELECT * INTO " + name + " FROM t",
        "INSERT INTO " + name + " VALUES (3, 'x')",
        "INSERT INTO t SELECT * FROM " + name,
        "UPDATE " + name + " SET ID = 1",
        "DELETE FROM " + name,
        "CREATE TABLE " + name + " (ID INTEGER)",
        "ALTER TABLE " + name + " ADD COLUMN X INTEGER",
        "DROP TABLE " + name,
        "RENAME TABLE t TO " + name,
        "RENAME TABLE " + name + " TO u",
        "EMPTY TABLE " + name,
        "OPTIMIZE TABLE " + name,
        "REPAIR TABLE " + name,
        "VERIFY TABLE " + name,
        "UPGRADE TABLE " + name,
        "CREATE INDEX ByName ON " + name + " (Name)",
        "DROP INDEX " + name + ".ByName",
        "EXPORT TABLE " + name + " TO \"out.txt\"",
        "IMPORT TABLE " + name + " FROM \"out.txt\"",
        "START TRANSACTION WITH " + name,
    };
    for (const std::string& sql : statements) {
      SCOPED_TRACE(sql);
      EXPECT_EQ(CodeOf(sql), VARSEK_SQLPARSE);
      EXPECT_TRUE(Contains(last_message_, "Expected table name but instead found"))
          << last_message_;
    }
  }
  EXPECT_EQ(Files(), before);  // nothing made, moved or removed anywhere
  EXPECT_EQ(Rows("t").size(), 2u);
}

TEST_F(SqlTableNameTest, DatabaseQualifiedNamesNameTablesOfThatDatabase) {
  // SELECT ... INTO database\table makes a table of that database, not a sub-directory.
  EXPECT_EQ(CodeOf("SELECT * INTO other\\copy FROM t"), 0) << last_message_;
  EXPECT_TRUE(fs::exists(Other() + "/copy.dat"));
  EXPECT_FALSE(fs::exists(scratch_.path() + "/other\\copy.dat"));
  EXPECT_EQ(CodeOf("SELECT * INTO [db]\\mine FROM other\\copy"), 0) << last_message_;
  EXPECT_EQ(Rows("mine").size(), 2u);
  // The in-memory database and the statement's own by name.
  EXPECT_EQ(CodeOf("SELECT * INTO Memory\\m FROM t"), 0) << last_message_;
  EXPECT_EQ(CodeOf("INSERT INTO Memory\\m SELECT * FROM db\\t"), 0) << last_message_;
  TDataDirectory& memory = session_->OpenDataDirectory("Memory", "", false);
  EXPECT_TRUE(memory.TableExists("m"));
  session_->CloseDataDirectory(&memory);
  // A table keeps to its database when renamed; the transaction tables are the database's.
  EXPECT_EQ(CodeOf("RENAME TABLE other\\copy TO other\\kept"), 0) << last_message_;
  EXPECT_TRUE(fs::exists(Other() + "/kept.dat"));
  EXPECT_EQ(CodeOf("RENAME TABLE other\\kept TO db\\moved"), VARSEK_OSEACCES);
  EXPECT_TRUE(fs::exists(Other() + "/kept.dat"));
  EXPECT_FALSE(fs::exists(scratch_.path() + "/moved.dat"));
  EXPECT_EQ(CodeOf("START TRANSACTION WITH other\\kept"), VARSEK_OSEACCES);
  EXPECT_FALSE(directory_->InTransaction);
  EXPECT_EQ(CodeOf("START TRANSACTION WITH db\\t"), 0) << last_message_;
  EXPECT_EQ(CodeOf("ROLLBACK"), 0);
}

TEST_F(SqlTableNameTest, TransferFilesOfAConfinedSessionStayInTheDatabase) {
  const std::string outside = Outside() + "/x.txt";
  // A local session runs with its own user's rights: any path.
  EXPECT_EQ(CodeOf("EXPORT TABLE t TO \"" + outside + "\""), 0) << last_message_;
  EXPECT_TRUE(fs::exists(outside));
  fs::remove(outside);

  session_->ConfinedToDatabases = true;
  Run("CREATE TABLE lines (L VARCHAR(250))");
  for (const std::string& file :
       {outside, std::string("../outside/x.txt"), std::string("..\\outside\\x.txt"),
        std::string("/etc/passwd"), std::string(".."), std::string("")}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(CodeOf("EXPORT TABLE t TO \"" + file + "\""), VARSEK_OSEACCES);
    EXPECT_EQ(CodeOf("IMPORT TABLE lines FROM \"" + file + "\" DELIMITER '|'"), VARSEK_OSEACCES);
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(Rows("lines").empty());
  // A plain name is a file of the table's database.
  EXPECT_EQ(CodeOf("EXPORT TABLE t TO \"t.txt\""), 0) << last_message_;
  EXPECT_TRUE(fs::exists(scratch_.path() + "/t.txt"));
  EXPECT_EQ(CodeOf("EXPORT TABLE other\\copy TO \"c.txt\""), VARSEK_OSENOENT);
  EXPECT_EQ(CodeOf("SELECT * INTO other\\copy FROM t"), 0);
  EXPECT_EQ(CodeOf("EXPORT TABLE other\\copy TO \"c.txt\""), 0) << last_message_;
  EXPECT_TRUE(fs::exists(Other() + "/c.txt"));
  EXPECT_EQ(CodeOf("IMPORT TABLE lines FROM \"t.txt\" DELIMITER '|'"), 0) << last_message_;
  EXPECT_EQ(Rows("lines").size(), 2u);
  // The in-memory database has no directory for files.
  EXPECT_EQ(CodeOf("CREATE TABLE Memory\\m (L VARCHAR(250))"), 0) << last_message_;
  EXPECT_EQ(CodeOf("EXPORT TABLE Memory\\m TO \"m.txt\""), VARSEK_OSEACCES);
  EXPECT_FALSE(fs::exists(scratch_.path() + "/m.txt"));
}

// The rights hook of the session is asked before each operation with what the statement does
// there, on every database it touches; an application that embeds the engine can refuse.
TEST_F(SqlTableNameTest, StatementsAskTheRightsHookOfTheSession) {
  Run("CREATE TABLE Memory\\m (ID INTEGER, Name VARCHAR(10))");
  uint32_t refused = 0;  // the rights the hook refuses on the database "db"
  std::vector<std::pair<std::string, uint32_t>> asked;
  session_->OnCheckRights = [&](const TDataDirectory& directory, uint32_t rights) {
    asked.emplace_back(directory.DatabaseName(), rights);
    if (SameName(directory.DatabaseName(), "db") && (rights & refused) != 0)
      engine_.RaiseEngineError(VARSEK_REMOTENOTAUTH,
                               {.UserName = "app", .DatabaseName = directory.DatabaseName()});
  };
  TDataDirectory& memory = session_->OpenDataDirectory("Memory", "", false);
  struct Case {
    std::string sql;
    uint32_t needs;  // on "db"
  } cases[] = {
      {"SELECT * FROM db\\t", kRightRead},
      {"INSERT INTO db\\t VALUES (3, 'x')", kRightInsert},
      {"INSERT INTO db\\t SELECT ID + 10, Name FROM db\\t", kRightInsert},
      {"UPDATE db\\t SET Name = 'y'", kRightUpdate},
      {"DELETE FROM db\\t", kRightDelete},
      {"CREATE TABLE db\\n (ID INTEGER)", kRightCreate},
      {"SELECT * INTO db\\n FROM m", kRightCreate},
      {"CREATE INDEX ByName ON db\\t (Name)", kRightCreate},
      {"ALTER TABLE db\\t ADD COLUMN X INTEGER", kRightAlter},
      {"DROP TABLE db\\t", kRightDrop},
      {"RENAME TABLE db\\t TO gone", kRightRename},
      {"EMPTY TABLE db\\t", kRightDelete},
      {"OPTIMIZE TABLE db\\t", kRightMaintain},
      {"REPAIR TABLE db\\t", kRightMaintain},
      {"IMPORT TABLE db\\t FROM \"" + scratch_.path() + "/in.txt\"", kRightInsert},
  };
  {
    std::FILE* file = std::fopen((scratch_.path() + "/in.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("7,\"seven\"\r\n", file);
    std::fclose(file);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    refused = c.needs;
    asked.clear();
    EXPECT_EQ(CodeOf(c.sql, &memory), VARSEK_REMOTENOTAUTH) << last_message_;
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const auto& entry) {
      return entry.first == "db" && (entry.second & c.needs) != 0;
    }));
  }
  EXPECT_EQ(Rows("t").size(), 2u);
  EXPECT_EQ(Structure("t").SecondaryIndexes.size(), 0u);
  EXPECT_EQ(Structure("t").Fields.size(), 2u);
  EXPECT_FALSE(Exists("n"));
  EXPECT_FALSE(Exists("gone"));

  // Holding a right that writes is what a transaction and a table lock need.
  refused = kRightsThatWrite;
  EXPECT_EQ(CodeOf("START TRANSACTION"), VARSEK_REMOTENOTAUTH);
  EXPECT_FALSE(directory_->InTransaction);
  TDataCursor cursor(*directory_);
  cursor.SetTableName("t");
  cursor.OpenCursor();
  EXPECT_THROW(cursor.LockTable(), EVARSEKEngineError);
  refused = kRightInsert | kRightDelete;  // update alone is enough
  EXPECT_NO_THROW(cursor.LockTable());
  cursor.UnlockTable();
  cursor.CloseCursor();
  EXPECT_EQ(CodeOf("START TRANSACTION"), 0) << last_message_;
  EXPECT_EQ(CodeOf("ROLLBACK"), 0);
  // Reading needs none of them; the in-memory database is asked like any other.
  refused = ((kRightRestore << 1) - 1) & ~kRightRead;
  EXPECT_EQ(CodeOf("SELECT * INTO Memory\\copy FROM db\\t"), 0) << last_message_;
  session_->CloseDataDirectory(&memory);
}

TEST(SessionMemoryDirectory, SessionsWithOwnInMemoryDirectoriesDoNotShareTables) {
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* a = engine.CreateSession();
  TDataSession* b = engine.CreateSession();
  TDataSession* shared = engine.CreateSession();
  a->SetMemoryDirectory("client-a");
  b->SetMemoryDirectory("client-b");
  auto run = [](TDataSession& session, std::string_view sql) -> uint16_t {
    TDataDirectory& memory = session.OpenDataDirectory("Memory", "", false);
    uint16_t code = 0;
    try {
      TQueryStatement statement(memory);
      statement.PrepareStatement(sql);
      statement.ExecuteStatement(false);
    } catch (const EVARSEKEngineError& error) {
      code = error.ErrorCode();
    }
    session.CloseDataDirectory(&memory);
    return code;
  };
  auto names = [](TDataSession& session) {
    TDataDirectory& memory = session.OpenDataDirectory("Memory", "", false);
    std::vector<std::string> list;
    memory.TableNames(list, false);
    session.CloseDataDirectory(&memory);
    return list;
  };
  ASSERT_EQ(run(*a, "CREATE TABLE mine (ID INTEGER)"), 0);
  ASSERT_EQ(run(*a, "INSERT INTO mine VALUES (1)"), 0);
  EXPECT_EQ(names(*a), std::vector<std::string>{"mine"});
  EXPECT_TRUE(names(*b).empty());
  EXPECT_TRUE(names(*shared).empty());
  for (const char* sql : {"SELECT * FROM mine", "DELETE FROM mine", "DROP TABLE mine",
                          "SELECT * FROM Memory\\mine", "RENAME TABLE mine TO taken"})
    EXPECT_EQ(run(*b, sql), VARSEK_OSENOENT) << sql;
  // b makes a table of the same name: its own.
  EXPECT_EQ(run(*b, "CREATE TABLE mine (ID INTEGER)"), 0);
  EXPECT_EQ(run(*a, "CREATE TABLE mine (ID INTEGER)"), VARSEK_TABLEEXISTS);
  // Sessions without a directory of their own share the process's in-memory database.
  TDataSession* shared_too = engine.CreateSession();
  EXPECT_EQ(run(*shared, "CREATE TABLE common (ID INTEGER)"), 0);
  EXPECT_EQ(names(*shared_too), std::vector<std::string>{"common"});
  for (TDataSession* session : {a, b, shared, shared_too}) engine.FreeSession(session);
}

}  // namespace
}  // namespace varsek::testing
