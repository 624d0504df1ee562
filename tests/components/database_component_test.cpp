// Database components: how names resolve to permanent and temporary databases, the lifetime of
// temporary ones, KeepConnection, the datasets a database closes, transactions and the backup
// and restore relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "engine/cursor/data_cursor.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "framework/memory_dataset.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::CurrentDirectory;
using testing::DatabaseErrorOf;

// The engine's directory text ("\tmp\x\") as the operating system's path ("/tmp/x/").
std::string OsPath(const std::string& engine_path) {
  // Only the delimiter changes; blanks, case and a trailing delimiter are kept as they are.
  std::string path = engine_path;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The reverse of OsPath, used to compare an OS path with the names and directories the engine
// reports in its backslash form.
std::string EnginePath(const std::string& os_path) {
  std::string path = os_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The base TearDown deactivates the engine, closing every session and freeing its temporary
// databases; the engine's settings are reset only after that, so changes such as
// SetKeepConnections made by a test do not reach the next one.
class DatabaseComponentTest : public ComponentTest {
 protected:
  void TearDown() override {
    ComponentTest::TearDown();
    TVARSEKEngine::Global().ResetToDefaults();
  }
  // The default session is the one databases built with a null owner attach to, as the tests below
  // assert through Session().
  static TVARSEKSession& session() { return TVARSEKEngine::Global().DefaultSession(); }
};

// A dataset that uses a database the way the table component does: through the session on open,
// registered with the database while open.
class DatabaseUser : public testing::TMemoryDataSet {
 public:
  // One integer field "ID" is enough; the dataset exists only to hold a database open.
  explicit DatabaseUser(std::string database_name)
      : TMemoryDataSet({{"ID", TFieldType::ftInteger}}), database_name_(std::move(database_name)) {}
  // Closing here unregisters the dataset and gives back its use of the database before the object
  // is destroyed, so the database never keeps a registration of a dataset that no longer exists.
  ~DatabaseUser() override { Close(); }
  TVARSEKDatabase* database() const { return database_; }

 protected:
  // The database is opened, which adds one use, and the dataset is registered before the rows
  // open; OpenSession("") returns the default session, so the tests can compare against session().
  void InternalOpen() override {
    TVARSEKSession& s = TVARSEKEngine::Global().OpenSession("");
    database_ = s.OpenDatabase(database_name_);
    database_->RegisterClient(this);
    TMemoryDataSet::InternalOpen();
  }
  // The null check covers a close without a successful open; clearing the pointer makes a second
  // close do nothing, including the one in the destructor.
  void InternalClose() override {
    TMemoryDataSet::InternalClose();
    if (!database_) return;
    database_->UnRegisterClient(this);
    TVARSEKEngine::Global().OpenSession("").CloseDatabase(database_);
    database_ = nullptr;
  }

 private:
  std::string database_name_;
  TVARSEKDatabase* database_ = nullptr;
};

// Two datasets with an empty name share one temporary database rooted in the current directory;
// the 2 uses and 2 registered datasets come from the two opens, and opening it creates the lock
// file "varsek.lck" there.
TEST_F(DatabaseComponentTest, EmptyNameIsATemporaryDatabaseInTheCurrentDirectory) {
  CurrentDirectory here(scratch_.path());
  DatabaseUser first("");
  DatabaseUser second("");
  first.Open();
  second.Open();
  TVARSEKDatabase* database = first.database();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(second.database(), database);  // shared
  EXPECT_TRUE(database->IsTemporary());
  EXPECT_EQ(database->DatabaseName(), "");
  EXPECT_EQ(database->Session(), &session());
  EXPECT_EQ(database->UseCount(), 2);
  EXPECT_EQ(database->DataSetCount(), 2);
  EXPECT_EQ(OsPath(database->DataDirectory()->DirectoryPath()), scratch_.path() + "/");
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() + "/varsek.lck"));
  // FindDatabase skips unnamed databases unless they are temporary.
  EXPECT_EQ(session().FindDatabase(""), database);

  // KeepConnections (the default): still connected without datasets.
  first.Close();
  // After both closes the use count is 0, yet with KeepConnections the database stays connected
  // and is still found.
  second.Close();
  EXPECT_EQ(session().FindDatabase(""), database);
  EXPECT_TRUE(database->Connected());
  EXPECT_EQ(database->UseCount(), 0);

  // Without it the temporary database goes with its last dataset.
  session().SetActive(false);
  session().SetKeepConnections(false);
  first.Open();
  second.Open();
  EXPECT_FALSE(first.database()->KeepConnection());
  // The second dataset still uses it, so closing the first leaves it in the session; the second
  // close frees it and the session holds no database at all.
  first.Close();
  EXPECT_NE(session().FindDatabase(""), nullptr);
  second.Close();
  EXPECT_EQ(session().FindDatabase(""), nullptr);
  EXPECT_EQ(session().DatabaseCount(), 0);
  session().SetKeepConnections(true);
}

// A name that is a path gives a temporary database for that directory; both its name and Directory
// use the engine's backslashes, while DirectoryPath ends in a delimiter.
TEST_F(DatabaseComponentTest, APathNameIsItsOwnDirectory) {
  const std::string path = scratch_.path();  // "/tmp/varsek-components-…"
  TVARSEKDatabase* database = session().OpenDatabase(path);
  EXPECT_TRUE(database->IsTemporary());
  EXPECT_EQ(database->DatabaseName(), EnginePath(path));
  EXPECT_EQ(database->Directory(), EnginePath(path));
  EXPECT_EQ(OsPath(database->DataDirectory()->DirectoryPath()), path + "/");
  // The same path written with a trailing delimiter and blanks is the same database.
  EXPECT_EQ(session().OpenDatabase(" " + path + "/ "), database);
  EXPECT_EQ(session().FindDatabase(EnginePath(path) + "\\"), database);
  // Each OpenDatabase adds one use, so two opens count 2 and two CloseDatabase calls bring it back
  // to 0.
  EXPECT_EQ(database->UseCount(), 2);
  session().CloseDatabase(database);
  session().CloseDatabase(database);
  EXPECT_EQ(database->UseCount(), 0);
}

// The name "memory" gives a temporary database whose data directory lives in memory, with no
// directory path at all.
TEST_F(DatabaseComponentTest, MemoryIsTheInMemoryDatabase) {
  TVARSEKDatabase* database = session().OpenDatabase("memory");
  EXPECT_TRUE(database->IsTemporary());
  EXPECT_EQ(database->Directory(), "");  // not a path
  ASSERT_NE(database->DataDirectory(), nullptr);
  EXPECT_TRUE(database->DataDirectory()->InMemory());
  EXPECT_EQ(database->DataDirectory()->DirectoryPath(), "");
  session().CloseDatabase(database);
}

// A permanent database is built with a null owner and lands in the default session; it keeps its
// connection by default and does not keep tables open.
TEST_F(DatabaseComponentTest, PermanentDatabaseNamesAndProperties) {
  TVARSEKDatabase database(nullptr);
  EXPECT_TRUE(database.KeepConnection());
  EXPECT_FALSE(database.KeepTablesOpen());
  EXPECT_EQ(database.EngineVersion(), "4.22 Build 6");
  EXPECT_EQ(database.Session(), &session());
  EXPECT_EQ(DatabaseErrorOf([&] { database.Open(); }), "Database name is missing");
  // The message shows "c:\data", so the name is put into backslash form before being rejected for
  // holding a delimiter.
  EXPECT_EQ(DatabaseErrorOf([&] { database.SetDatabaseName("c:/data"); }),
            "Database name 'c:\\data' is not valid");
  EXPECT_EQ(DatabaseErrorOf([&] { database.SetDatabaseName("a\\b"); }),
            "Database name 'a\\b' is not valid");
  database.SetDatabaseName("Orders");
  // Repeated trailing delimiters are dropped and the directory is kept in backslash form.
  database.SetDirectory(scratch_.path() + "//");
  EXPECT_EQ(database.Directory(), EnginePath(scratch_.path()));

  // Names are unique in the session regardless of case, so "ORDERS" clashes with "Orders".
  TVARSEKDatabase twin(nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { twin.SetDatabaseName("ORDERS"); }),
            "Database name 'ORDERS' already exists");

  std::vector<std::string> events;
  database.BeforeConnect = [&](TCustomConnection&) { events.push_back("before connect"); };
  database.AfterConnect = [&](TCustomConnection&) { events.push_back("after connect"); };
  database.BeforeDisconnect = [&](TCustomConnection&) { events.push_back("before disconnect"); };
  database.AfterDisconnect = [&](TCustomConnection&) { events.push_back("after disconnect"); };
  // Opening connects the database and activates its session; the data directory takes the
  // database's name.
  database.Open();
  EXPECT_TRUE(session().Active());
  EXPECT_EQ(OsPath(database.DataDirectory()->DirectoryPath()), scratch_.path() + "/");
  EXPECT_EQ(database.DataDirectory()->DatabaseName(), "Orders");

  const char* const open = "Cannot perform this operation on an open database";
  EXPECT_EQ(DatabaseErrorOf([&] { database.SetDatabaseName("Other"); }), open);
  EXPECT_EQ(DatabaseErrorOf([&] { database.SetDirectory("/x"); }), open);
  EXPECT_EQ(DatabaseErrorOf([&] { database.SetSessionName("X"); }), open);
  EXPECT_EQ(DatabaseErrorOf([&] { database.SetKeepTablesOpen(true); }), open);
  EXPECT_EQ(DatabaseErrorOf([&] { database.SetRemoteDatabase("x"); }), open);
  // Setting the name it already has is allowed while open and raises nothing.
  EXPECT_EQ(DatabaseErrorOf([&] { database.SetDatabaseName("Orders"); }), "");

  // A dataset naming it finds it, whatever the letters.
  EXPECT_EQ(session().OpenDatabase("oRdErS"), &database);
  // The database's own Open does not count as a use: one OpenDatabase gives 1.
  EXPECT_EQ(database.UseCount(), 1);
  session().CloseDatabase(&database);
  EXPECT_TRUE(database.Connected());  // KeepConnection

  // Without KeepConnection the close that gives back the last use disconnects; the event list
  // shows a single connect pair, so OpenDatabase on an already connected database did not connect
  // again.
  database.SetKeepConnection(false);
  session().OpenDatabase("Orders");
  session().CloseDatabase(&database);
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(events, (std::vector<std::string>{"before connect", "after connect",
                                              "before disconnect", "after disconnect"}));
  // Disconnecting does not remove a permanent database from its session.
  EXPECT_EQ(session().FindDatabase("orders"), &database);
}

// The temporary database "Stock" is rooted in the scratch directory because the name is resolved
// against the current directory.
TEST_F(DatabaseComponentTest, TemporaryNamesakeGivesWay) {
  CurrentDirectory here(scratch_.path());  // the temporary database's directory
  TVARSEKDatabase* temporary = session().OpenDatabase("Stock");
  EXPECT_TRUE(temporary->IsTemporary());
  // While in use it blocks a permanent database of that name.
  TVARSEKDatabase permanent(nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { permanent.SetDatabaseName("stock"); }),
            "Database name 'stock' already exists");
  session().CloseDatabase(temporary);  // kept connected, but unused
  // Once the temporary one has no users the permanent name is accepted, and the count of 1 shows
  // the temporary one has left the session.
  permanent.SetDatabaseName("stock");
  EXPECT_EQ(session().FindDatabase("Stock"), &permanent);
  EXPECT_EQ(session().DatabaseCount(), 1);
}

// A session name that no session has yet leaves Session() null, and Open fails on it.
TEST_F(DatabaseComponentTest, UnknownSessionNameFailsOnConnect) {
  TVARSEKDatabase database(nullptr);
  database.SetDatabaseName("Lost");
  database.SetSessionName("Nowhere");
  EXPECT_EQ(database.Session(), nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { database.Open(); }), "Session name 'Nowhere' is not valid");
  // The session named later takes it at connection.
  TVARSEKSession named(nullptr);
  named.SetSessionName("Nowhere");
  // A directory is needed before the connection can succeed.
  database.SetDirectory(scratch_.path());
  database.Open();
  EXPECT_EQ(database.Session(), &named);
  EXPECT_EQ(named.FindDatabase("lost"), &database);
  EXPECT_TRUE(named.Active());
  // Disconnects while `named` still exists; `named` was declared after `database`, so it is
  // destroyed first.
  database.Close();
}

// Closing a database closes every dataset registered with it, which gives back all their uses.
TEST_F(DatabaseComponentTest, DisconnectingClosesTheDatasetsAndDeactivationFreesTemporaries) {
  DatabaseUser first(scratch_.path());
  DatabaseUser second(scratch_.path());
  first.Open();
  second.Open();
  TVARSEKDatabase* database = first.database();
  ASSERT_EQ(database->DataSetCount(), 2);
  database->Close();
  EXPECT_FALSE(first.Active());
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(database->DataSetCount(), 0);
  EXPECT_EQ(database->UseCount(), 0);
  EXPECT_EQ(session().FindDatabase(scratch_.path()), database);  // closing does not free it

  // The first dataset makes the temporary database used again, next to a connected permanent one,
  // before the session is deactivated.
  first.Open();
  TVARSEKDatabase permanent(nullptr);
  permanent.SetDatabaseName("Kept");
  permanent.SetDirectory(scratch_.path());
  permanent.Open();
  session().SetActive(false);
  EXPECT_FALSE(first.Active());
  EXPECT_EQ(session().FindDatabase(scratch_.path()), nullptr);  // temporary: freed
  EXPECT_FALSE(permanent.Connected());
  EXPECT_EQ(session().FindDatabase("Kept"), &permanent);  // permanent: closed
}

// --- transactions, backup and restore on a real table ----------------------------------------

class DatabaseTableTest : public DatabaseComponentTest {
 protected:
  // Each test gets the table "orders" (ID integer as primary key, Name string of 10) made through
  // the default session, and a permanent database "Shop" on the scratch directory that is not yet
  // open.
  void SetUp() override {
    testing::CreateTable(scratch_.path(), "orders",
                         testing::MakeDefinition({testing::MakeField(1, "ID", kTypeInteger),
                                                  testing::MakeField(2, "Name", kTypeString, 10)},
                                                 {"", {1}}));
    database_ = std::make_unique<TVARSEKDatabase>(nullptr);
    database_->SetDatabaseName("Shop");
    database_->SetDirectory(scratch_.path());
  }
  // The cursor is freed before the database it reads from is destroyed, and the database before
  // the engine is deactivated.
  void TearDown() override {
    CloseCursor();
    database_.reset();
    DatabaseComponentTest::TearDown();
  }
  // The cursor works on the database's data directory, so the database must be open first.
  void OpenCursor() {
    cursor_ = TDataCursor::CreateCursor(*database_->DataDirectory());
    cursor_->SetTableName("orders");
    cursor_->OpenCursor();
  }
  void CloseCursor() {
    if (cursor_) TDataCursor::FreeCursor(cursor_);
    cursor_ = nullptr;
  }
  // InitRecord sets every field before ID, field 1, is written as 4 little-endian bytes; Name
  // keeps the value InitRecord gave it.
  void Insert(int32_t id) {
    std::vector<uint8_t> record(cursor_->RecordSize());
    cursor_->InitRecord(record.data());
    uint8_t value[4];
    le::PutI32(value, id);
    cursor_->PutField(1, record.data(), value, 4);
    cursor_->AppendRecord(record.data());
  }
  // The cursor is moved back to the beginning before the records are counted.
  uint32_t Count() {
    cursor_->SetToBegin();
    return cursor_->RecordCount();
  }

  std::unique_ptr<TVARSEKDatabase> database_;
  TDataCursor* cursor_ = nullptr;
};

// Transaction calls on a closed database raise instead of doing nothing.
TEST_F(DatabaseTableTest, TransactionsThroughTheDatabase) {
  const char* const closed = "Cannot perform this operation on a closed database";
  EXPECT_EQ(DatabaseErrorOf([&] { database_->StartTransaction(); }), closed);
  EXPECT_EQ(DatabaseErrorOf([&] { database_->Commit(); }), closed);
  EXPECT_EQ(DatabaseErrorOf([&] { database_->Rollback(); }), closed);
  EXPECT_FALSE(database_->InTransaction());

  database_->Open();
  OpenCursor();
  EXPECT_EQ(DatabaseErrorOf([&] { database_->Commit(); }),
            "Database 'Shop' has no active transaction");
  EXPECT_EQ(DatabaseErrorOf([&] { database_->Rollback(); }),
            "Database 'Shop' has no active transaction");

  database_->StartTransaction();
  EXPECT_TRUE(database_->InTransaction());
  // A second transaction is refused, even when it names tables.
  EXPECT_EQ(DatabaseErrorOf([&] { database_->StartTransaction({"orders"}); }),
            "Database 'Shop' already has an active transaction");
  Insert(1);
  Insert(2);
  EXPECT_EQ(Count(), 2u);
  // Rolling back removes both inserted records.
  database_->Rollback();
  EXPECT_FALSE(database_->InTransaction());
  EXPECT_EQ(Count(), 0u);

  // This transaction covers only the listed table; after the commit its one record stays.
  database_->StartTransaction({"orders"});
  Insert(3);
  database_->Commit(false);
  EXPECT_FALSE(database_->InTransaction());
  EXPECT_EQ(Count(), 1u);

  // What was committed is on disk: another session sees it.
  TVARSEKSession other(nullptr);
  other.SetSessionName("Other");
  // The other session opens the same directory as a temporary database of its own and reads the
  // committed record from disk.
  TVARSEKDatabase* elsewhere = other.OpenDatabase(scratch_.path());
  TDataCursor* reader = TDataCursor::CreateCursor(*elsewhere->DataDirectory());
  reader->SetTableName("orders");
  reader->OpenCursor();
  EXPECT_EQ(reader->RecordCount(), 1u);
  TDataCursor::FreeCursor(reader);
}

TEST_F(DatabaseTableTest, BackupAndRestoreRelayTheirEvents) {
  database_->Open();
  OpenCursor();
  // Twenty records are written, and the cursor is freed before the backup reads the table.
  for (int32_t id = 1; id <= 20; ++id) Insert(id);
  CloseCursor();
  std::vector<std::string> log;
  std::vector<int32_t> progress;
  // Both handlers get the database itself as sender; each progress step names the table being
  // saved.
  database_->OnBackupLog = [&](TVARSEKDatabase& sender, const std::string& line) {
    EXPECT_EQ(&sender, database_.get());
    log.push_back(line);
  };
  database_->OnBackupProgress = [&](TVARSEKDatabase&, const std::string& step, int32_t percent) {
    EXPECT_NE(step.find("orders"), std::string::npos) << step;
    progress.push_back(percent);
  };
  const std::string backup = scratch_.path() + "/shop.bkp";
  ASSERT_TRUE(database_->Backup(backup, "nightly", 6, {"orders"}));
  EXPECT_FALSE(log.empty());
  EXPECT_FALSE(progress.empty());

  std::string description;
  double created = 0;
  std::vector<std::string> tables;
  // The backup file keeps its description, a creation time above zero and the list of tables
  // saved.
  ASSERT_TRUE(database_->GetBackupInfo(backup, description, created, tables));
  EXPECT_EQ(description, "nightly");
  EXPECT_GT(created, 0);
  EXPECT_EQ(tables, std::vector<std::string>{"orders"});

  OpenCursor();
  std::vector<uint8_t> record(cursor_->RecordSize());
  cursor_->SetToBegin();
  while (cursor_->GetNextRecord(record.data()) == 0) cursor_->DeleteRecord(record.data());
  EXPECT_EQ(Count(), 0u);
  CloseCursor();

  std::vector<std::string> restore_log;
  int restore_steps = 0;
  database_->OnRestoreLog = [&](TVARSEKDatabase&, const std::string& line) {
    restore_log.push_back(line);
  };
  database_->OnRestoreProgress = [&](TVARSEKDatabase&, const std::string&, int32_t) {
    ++restore_steps;
  };
  // The restore brings back all 20 records from the backup.
  ASSERT_TRUE(database_->Restore(backup, {"orders"}));
  EXPECT_FALSE(restore_log.empty());
  EXPECT_GT(restore_steps, 0);
  OpenCursor();
  EXPECT_EQ(Count(), 20u);

  std::vector<std::string> names;
  database_->GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"orders"});

  // A failure is reported through the log and the result, not raised.
  log.clear();
  // The log is cleared first, so the lines checked after these calls come only from these
  // failures: a missing file and an unreachable directory both make the call return false.
  EXPECT_FALSE(
      database_->GetBackupInfo(scratch_.path() + "/missing.bkp", description, created, tables));
  EXPECT_FALSE(database_->Backup(scratch_.path() + "/no/such/dir.bkp", "", 0, {"orders"}));
  EXPECT_FALSE(log.empty());
  database_->Close();
  // On a closed database Backup does raise, unlike the failures above.
  EXPECT_EQ(DatabaseErrorOf([&] { database_->Backup(backup, "", 0, {}); }),
            "Cannot perform this operation on a closed database");
}

}  // namespace
}  // namespace varsek
