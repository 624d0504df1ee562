// Database directories on real directories: the session's directory list and use counts, the
// in-memory database, table objects shared by a session's users, KeepTablesOpen, creating,
// renaming and deleting tables in use, a directory whose locking is disabled, and the safe
// object signature that makes a directory a checkable handle.
#include "engine/core/data_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/storage/base_file.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/index_file.h"
#include "engine/util/engine_error.h"
#include "engine/util/safe_object.h"
#include "platform/paths.h"
#include "table_test_support.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::DiskFileExists;
using testing::InsertRecord;
using testing::LockScratchDirectory;
using testing::RecordId;
using testing::SampleDefinition;
using testing::WaitForFile;

class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() {
    // 200 write-lock retries, so brief contention between sessions does not fail a test.
    engine_.SetTableWriteLockRetryCount(200);
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
  }

  // An empty scratch path means the directory could not be made, so the test stops first.
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

  // Opens the scratch directory as database "db" in the given session, or in the fixture's own
  // session when none is given.
  TDataDirectory& Open(bool keep_tables_open = false, TDataSession* session = nullptr) {
    return (session ? session : session_)
        ->OpenDataDirectory("db", scratch_.EnginePath(), keep_tables_open);
  }
  std::string File(const std::string& name) const { return scratch_.File(name); }

  LockScratchDirectory scratch_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
};

// --- safe objects --------------------------------------------------------------------------------

TEST(SafeObjectTest, SignatureIsStoredAtConstructionAndClearedAtDestruction) {
  EXPECT_FALSE(TSafeObject::IsSafeObject(nullptr));

  // Placement new into a stack buffer: after the destructor runs, the bytes can still be read to
  // see what it left.
  alignas(TSafeObject) unsigned char storage[sizeof(TSafeObject)];
  TSafeObject* object = new (storage) TSafeObject;
  EXPECT_TRUE(TSafeObject::IsSafeObject(object));
  const std::string stored = "\x0aQZXNGZ_OAC";
  // Searches the object's bytes for the stored form the test expects, a length byte of 10 followed
  // by ten characters.
  auto* at = std::search(storage, storage + sizeof storage, stored.begin(), stored.end());
  ASSERT_NE(at, storage + sizeof storage) << "a length byte followed by the text";
  object->~TSafeObject();
  // Destruction zeroes the length byte but leaves the ten characters in place.
  EXPECT_EQ(*at, 0) << "the length is cleared";
  EXPECT_EQ(std::memcmp(at + 1, "QZXNGZ_OAC", 10), 0);
}

TEST(SafeObjectTest, ALiveObjectIsKnownByAddressAndSerialAndAFreedOneIsNot) {
  // A null pointer is never live, whatever serial is given.
  EXPECT_FALSE(TSafeObject::IsLiveObject(nullptr, 1));
  alignas(TSafeObject) unsigned char storage[sizeof(TSafeObject)];
  TSafeObject* first = new (storage) TSafeObject;
  const uint64_t first_serial = first->SafeSerial();
  EXPECT_TRUE(TSafeObject::IsLiveObject(first, first_serial));
  // A serial that is off by one fails, even at the right address.
  EXPECT_FALSE(TSafeObject::IsLiveObject(first, first_serial + 1));
  first->~TSafeObject();
  EXPECT_FALSE(TSafeObject::IsLiveObject(first, first_serial));
  // A new object at the same address is another object: the old reference stays stale.
  TSafeObject* second = new (storage) TSafeObject;
  EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  // Each construction gets a new serial, so a stale address-and-serial pair cannot match an object
  // later built in the same place.
  EXPECT_NE(second->SafeSerial(), first_serial);
  EXPECT_FALSE(TSafeObject::IsLiveObject(first, first_serial));
  EXPECT_TRUE(TSafeObject::IsLiveObject(second, second->SafeSerial()));
  second->~TSafeObject();
}

// --- the session's directories -------------------------------------------------------------------

TEST_F(DirectoryTest, OneDirectorySpelledTwoWaysIsOneObjectWithTwoUses) {
  // One spelling has a trailing separator and a space, the other is in upper case; the session
  // still matches both to one directory object.
  std::string lower = scratch_.path() + "/ ";
  std::string upper = scratch_.path();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  TDataDirectory& first = session_->OpenDataDirectory("db", lower, false);
  TDataDirectory& second = session_->OpenDataDirectory("other", upper, true);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.UseCount(), 2u);
  // KeepTablesOpen and the database name come from the first open; the second open's values are
  // ignored.
  EXPECT_FALSE(first.KeepTablesOpen()) << "kept from the first open";
  EXPECT_EQ(session_->Directories().size(), 1u);
  EXPECT_EQ(first.DatabaseName(), "db");
  // The stored path ends with a backslash separator, even on this file system.
  EXPECT_EQ(first.DirectoryPath().back(), '\\');
  EXPECT_EQ(first.DisplayName(), scratch_.path());
  EXPECT_FALSE(first.InMemory());
  EXPECT_FALSE(first.LockingDisabled());
  // Opening the directory creates the lock file named at Startup.
  EXPECT_TRUE(DiskFileExists(File("varsek.lck")));

  // Each close removes one use; the object leaves the session's list only when its count reaches
  // zero.
  session_->CloseDataDirectory(&first);
  ASSERT_EQ(session_->Directories().size(), 1u) << "one use remains";
  EXPECT_EQ(first.UseCount(), 1u);
  session_->CloseDataDirectory(&first);
  EXPECT_TRUE(session_->Directories().empty());

  TDataDirectory* stranger = nullptr;
  session_->CloseDataDirectory(stranger);  // nothing happens
}

TEST_F(DirectoryTest, TwoSessionsHaveTwoDirectoriesSharingTheFiles) {
  TDataSession& other = *engine_.CreateSession();
  TDataDirectory& mine = Open();
  TDataDirectory& theirs = Open(false, &other);
  EXPECT_NE(&mine, &theirs);

  mine.CreateTable("orders", false, SampleDefinition());
  TDataTable& a = mine.OpenTable("orders");
  TDataTable& b = theirs.OpenTable("orders");
  EXPECT_NE(&a, &b);
  // The two sessions get separate table objects and separate slot objects, but one data file
  // object in the process and one slot number.
  EXPECT_EQ(a.DataFile().File(), b.DataFile().File()) << "one file object per process";
  EXPECT_NE(a.Slot(), b.Slot());
  EXPECT_EQ(a.Slot()->SlotNumber(), b.Slot()->SlotNumber());

  InsertRecord(a, 11, "eleven");
  // b sees a's insert at once, through the shared file.
  EXPECT_TRUE(b.ReadLockTable());
  EXPECT_EQ(RecordId(b, 1), 11);
  b.ReadUnlockTable();
}

TEST_F(DirectoryTest, MemoryDatabaseKeepsItsTablesInProcessMemory) {
  // The name MEMORY with an empty path opens the in-memory database.
  TDataDirectory& memory = session_->OpenDataDirectory("MEMORY", "", false);
  EXPECT_TRUE(memory.InMemory());
  EXPECT_EQ(memory.DirectoryPath(), "");
  EXPECT_EQ(memory.DisplayName(), "MEMORY");
  EXPECT_FALSE(memory.LockingDisabled());

  memory.CreateTable("scratch", false, SampleDefinition(true));
  // The engine's file lookup, with true as its second argument, finds the table's data file, while
  // the disk has none.
  EXPECT_TRUE(engine_.FileExists("scratch.dat", true));
  EXPECT_FALSE(DiskFileExists("scratch.dat"));
  TDataTable& table = memory.OpenTable("scratch");
  EXPECT_TRUE(table.InMemory());
  InsertRecord(table, 3, "three");
  EXPECT_EQ(RecordId(table, 1), 3);
  std::vector<std::string> names;
  // With true, the names carry the .dat extension.
  memory.TableNames(names, true);
  EXPECT_EQ(names, std::vector<std::string>{"scratch.dat"});

  // The in-memory database and a disk database never share an object, even for one path.
  TDataDirectory& disk = Open();
  // The name Memory, in any case, picks the in-memory database even when a real path is given.
  TDataDirectory& memory_there = session_->OpenDataDirectory("Memory", scratch_.path(), false);
  EXPECT_NE(&disk, &memory_there);
  EXPECT_TRUE(memory_there.InMemory());
}

TEST_F(DirectoryTest, FreeingTheSessionClosesItsDirectoriesAndTables) {
  TDataSession& doomed = *engine_.CreateSession();
  doomed.AddPassword("pw");
  TTableDefinition definition = SampleDefinition();
  // The table is made with the session's password, so reopening it later needs the password added
  // to session_ as well.
  definition.Password = doomed.FindPassword("pw");
  TDataDirectory& directory = Open(false, &doomed);
  directory.CreateTable("secret", false, definition);
  TDataTable& table = directory.OpenTable("secret", {.Exclusive = true});
  InsertRecord(table, 1, "one");  // exclusive: written at once

  // The directory frees what is still registered with it.
  struct Counted : TSafeObject {
    // Counted raises the shared counter when it is destroyed, so the test can count what the
    // directory frees.
    explicit Counted(int& freed) : freed_(freed) {}
    ~Counted() override { ++freed_; }
    int& freed_;
  };
  int freed = 0;
  directory.AddCursor(new Counted(freed));
  directory.AddStatement(new Counted(freed));
  auto* removed = new Counted(freed);
  directory.AddCursor(removed);
  // A removed item is no longer the directory's to free; the test deletes this one itself, making
  // freed 1.
  directory.RemoveCursor(removed);
  delete removed;
  EXPECT_EQ(freed, 1);

  // Freeing the session frees the remaining cursor and statement, 3 objects in all, and closes the
  // table.
  engine_.FreeSession(&doomed);
  EXPECT_EQ(freed, 3);
  session_->AddPassword("pw");
  // One record after reopening shows that the exclusive insert reached the files before the
  // session was freed.
  TDataTable& reopened = Open().OpenTable("secret", {.Exclusive = true});
  EXPECT_EQ(reopened.RecordCount(), 1);
}

// --- opening and closing tables ------------------------------------------------------------------

TEST_F(DirectoryTest, ExclusiveRequestsFailWhileAnotherUserHasTheTable) {
  TDataDirectory& directory = Open();
  directory.CreateTable("orders", false, SampleDefinition());
  TDataTable& shared = directory.OpenTable("orders");
  // An exclusive open fails with VARSEK_OSEACCES while a shared user exists, and leaves that
  // user's count at 1.
  EXPECT_EQ(CodeOf([&] { directory.OpenTable("orders", {.Exclusive = true}); }), VARSEK_OSEACCES);
  EXPECT_EQ(shared.OpenCount(), 1);
  directory.CloseTable(shared, false);
  EXPECT_EQ(directory.FindTable("orders"), nullptr) << "freed with its last user";

  TDataTable& exclusive = directory.OpenTable("orders", {.Exclusive = true});
  EXPECT_EQ(CodeOf([&] { directory.OpenTable("orders"); }), VARSEK_OSEACCES);
  directory.CloseTable(exclusive, false);
  // Shared opens of one table in one directory return one object.
  EXPECT_EQ(&directory.OpenTable("orders"), &directory.OpenTable("orders"));
}

TEST_F(DirectoryTest, KeepTablesOpenKeepsTheObjectForTheNextOpen) {
  TDataDirectory& directory = Open(/*keep_tables_open=*/true);
  directory.CreateTable("orders", false, SampleDefinition());
  TDataTable& table = directory.OpenTable("orders");
  // With keep_tables_open set, the object stays open after its last user closes, with an open
  // count of 0.
  directory.CloseTable(table, false);
  ASSERT_EQ(directory.FindTable("orders"), &table);
  EXPECT_TRUE(table.IsOpen());
  EXPECT_EQ(table.OpenCount(), 0);
  // The next open reuses the kept object and raises its count to 1.
  EXPECT_EQ(&directory.OpenTable("orders"), &table);
  EXPECT_EQ(table.OpenCount(), 1);
  directory.CloseTable(table, false);

  // Kept without users, it is reopened in the mode asked for; exclusive tables are not kept.
  TDataTable& exclusive = directory.OpenTable("orders", {.Exclusive = true});
  EXPECT_TRUE(exclusive.Exclusive());
  directory.CloseTable(exclusive, false);
  EXPECT_EQ(directory.FindTable("orders"), nullptr);

  // Closing without a user, or by force, ignores KeepTablesOpen.
  TDataTable& again = directory.OpenTable("orders");
  // force closes the object even though the directory keeps tables open.
  directory.CloseTable(again, false, /*force=*/true);
  EXPECT_EQ(directory.FindTable("orders"), nullptr);
}

TEST_F(DirectoryTest, ClosingATableOfAnotherDirectoryFails) {
  TDataDirectory& directory = Open();
  directory.CreateTable("orders", false, SampleDefinition());
  TDataSession& other = *engine_.CreateSession();
  TDataTable& foreign = Open(false, &other).OpenTable("orders");
  // A table of another session's directory is not this directory's to close: the call fails with
  // VARSEK_OSENOENT, and the table stays open.
  EXPECT_EQ(CodeOf([&] { directory.CloseTable(foreign, false); }), VARSEK_OSENOENT);
  EXPECT_TRUE(foreign.IsOpen());
}

// --- creating, renaming, deleting ----------------------------------------------------------------

TEST_F(DirectoryTest, TablesInUseCannotBeCreatedRenamedOrDeleted) {
  TDataDirectory& directory = Open(/*keep_tables_open=*/true);
  directory.CreateTable("orders", false, SampleDefinition(true));
  // Checks that rename, delete and create of orders all fail with VARSEK_OSEACCES, and that its
  // data and BLOB files stay in place.
  auto refused = [&] {
    EXPECT_EQ(CodeOf([&] { directory.RenameTable("orders", "renamed"); }), VARSEK_OSEACCES);
    EXPECT_EQ(CodeOf([&] { directory.DeleteTable("orders"); }), VARSEK_OSEACCES);
    EXPECT_EQ(CodeOf([&] { directory.CreateTable("orders", false, SampleDefinition()); }),
              VARSEK_OSEACCES);
    EXPECT_TRUE(DiskFileExists(File("orders.dat")));
    EXPECT_TRUE(DiskFileExists(File("orders.blb")));
  };

  {
    SCOPED_TRACE("a user of this session");
    TDataTable& table = directory.OpenTable("orders");
    refused();
    directory.CloseTable(table, false);
  }
  {
    SCOPED_TRACE("another session");
    TDataSession& other = *engine_.CreateSession();
    TDataDirectory& theirs = Open(false, &other);
    theirs.OpenTable("orders");
    refused();
    engine_.FreeSession(&other);
  }
  {
    SCOPED_TRACE("another process");
    std::string ready = File("ready"), release = File("release");
    // A child process holds orders open in shared mode until the release file is written.
    int pid = testing::StartChild("table_hold",
                                  {scratch_.EnginePath(), "orders", "shared", ready, release});
    ASSERT_TRUE(WaitForFile(ready));
    refused();
    std::ofstream(release).put('x');
    EXPECT_EQ(testing::WaitChild(pid), 0);
  }

  // Free again: an object KeepTablesOpen still holds is closed first.
  directory.CloseTable(directory.OpenTable("orders"), false);
  // The kept object is still registered after the close; the rename closes it first, so afterwards
  // FindTable finds nothing.
  ASSERT_NE(directory.FindTable("orders"), nullptr);
  directory.RenameTable("orders", "renamed");
  EXPECT_EQ(directory.FindTable("orders"), nullptr);
  EXPECT_FALSE(DiskFileExists(File("orders.dat")));
  EXPECT_TRUE(DiskFileExists(File("renamed.dat")));
  EXPECT_TRUE(DiskFileExists(File("renamed.idx")));
  EXPECT_TRUE(DiskFileExists(File("renamed.blb")));
  EXPECT_TRUE(directory.TableExists("renamed"));
  EXPECT_FALSE(directory.TableExists("orders"));
  // The renamed table still has its BLOB field, so the .blb file moved with the other files.
  EXPECT_EQ(directory.OpenTable("renamed").BlobFieldCount(), 1);
  // Force-closed so that no kept object remains for renamed.
  directory.CloseTable(*directory.FindTable("renamed"), false, true);

  // A table of the new name stops the rename before anything moves.
  directory.CreateTable("orders", false, SampleDefinition());
  // renamed already exists, so renaming orders onto it is refused, and orders' files stay where
  // they are.
  EXPECT_EQ(CodeOf([&] { directory.RenameTable("orders", "renamed"); }), VARSEK_OSEACCES);
  EXPECT_TRUE(DiskFileExists(File("orders.dat")));
  EXPECT_TRUE(DiskFileExists(File("orders.idx")));

  directory.DeleteTable("renamed");
  EXPECT_FALSE(DiskFileExists(File("renamed.dat")));
  EXPECT_FALSE(DiskFileExists(File("renamed.idx")));
  EXPECT_FALSE(DiskFileExists(File("renamed.blb")));
  // Deleting a table that no longer exists fails with VARSEK_OSENOENT.
  EXPECT_EQ(CodeOf([&] { directory.DeleteTable("renamed"); }), VARSEK_OSENOENT);
}

TEST_F(DirectoryTest, RenameToBackupReplacesOlderBackups) {
  TDataDirectory& directory = Open();
  directory.CreateTable("orders", false, SampleDefinition());
  { std::ofstream(File("orders.dbk")).put('x'); }
  TDataTable table(directory, "orders");
  // With to_backup set, .dat goes to .dbk and .idx to .ibk. The one-byte orders.dbk made above is
  // overwritten, so the new one is larger.
  table.RenameFiles("orders", /*to_backup=*/true);
  EXPECT_FALSE(DiskFileExists(File("orders.dat")));
  EXPECT_GT(testing::ReadDiskFile(File("orders.dbk")).size(), 1u);
  EXPECT_TRUE(DiskFileExists(File("orders.ibk")));
  EXPECT_FALSE(DiskFileExists(File("orders.bbk"))) << "no BLOB file, no BLOB backup";
}

TEST_F(DirectoryTest, DirectoryWithAReadOnlyLockFileRefusesChanges) {
  Open().CreateTable("orders", false, SampleDefinition());
  // A fresh session makes the directory open again after the lock file turns read-only.
  engine_.FreeSession(session_);
  session_ = engine_.CreateSession();
  // Mode 0444 makes the lock file read-only, which the next open reports as LockingDisabled.
  ASSERT_EQ(chmod(File("varsek.lck").c_str(), 0444), 0);

  TDataDirectory& directory = Open();
  EXPECT_TRUE(directory.LockingDisabled());
  EXPECT_EQ(CodeOf([&] { directory.CreateTable("more", false, SampleDefinition()); }),
            VARSEK_OSEACCES);
  EXPECT_EQ(CodeOf([&] { directory.RenameTable("orders", "other"); }), VARSEK_OSEACCES);
  EXPECT_EQ(CodeOf([&] { directory.DeleteTable("orders"); }), VARSEK_OSEACCES);

  // Tables still open, but read-only and without a lock slot, and a read lock is refused.
  TDataTable& table = directory.OpenTable("orders");
  EXPECT_TRUE(table.ReadOnly());
  EXPECT_EQ(table.Slot(), nullptr);
  EXPECT_FALSE(table.ReadLockTable());
}

TEST_F(DirectoryTest, TableNamesExistenceAndTemporaryNames) {
  TDataDirectory& directory = Open();
  directory.CreateTable("beta", false, SampleDefinition());
  directory.CreateTable("alpha.xyz", false, SampleDefinition());  // the extension is replaced
  std::vector<std::string> names;
  directory.TableNames(names, false);
  // alpha.xyz was stored as alpha, and the expected list puts alpha first even though beta was
  // made first.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  directory.TableNames(names, true);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.dat", "beta.dat"}));
  // Spaces around the name are ignored.
  EXPECT_TRUE(directory.TableExists(" alpha "));
  EXPECT_FALSE(directory.TableExists("gamma"));

  // A temporary name is digits plus .dat and names no existing table; a call after creating that
  // table gives another name.
  std::string temp = directory.MakeTempTableName();
  ASSERT_GT(temp.size(), 4u);
  EXPECT_EQ(temp.substr(temp.size() - 4), ".dat");
  EXPECT_TRUE(std::all_of(temp.begin(), temp.end() - 4, [](char c) { return std::isdigit(c); }));
  EXPECT_FALSE(directory.TableExists(temp));
  directory.CreateTable(temp, true, SampleDefinition());
  EXPECT_NE(directory.MakeTempTableName(), temp);

  // A temporary table opened as such is gone when it closes.
  TDataTable& table = directory.OpenTable(temp, {.Temporary = true, .Exclusive = true});
  // Closing the temporary, exclusive table deletes its files.
  directory.CloseTable(table, false);
  EXPECT_FALSE(directory.TableExists(temp));
}

// --- names that differ only in case --------------------------------------------------------------

TEST_F(DirectoryTest, NamesThatDifferOnlyInCaseAreOneTable) {
  TDataDirectory& directory = Open();
  directory.CreateTable("orders", false, SampleDefinition(true));
  {
    // ORDERS opens the table whose files are spelt orders.*, and the file names report the disk
    // spelling.
    TDataTable& table = directory.OpenTable("ORDERS");
    EXPECT_EQ(table.DataFile().FileName(), platform::FromOsPath(File("orders.dat")));
    EXPECT_EQ(table.BlobFile().FileName(), platform::FromOsPath(File("orders.blb")));
    InsertRecord(table, 1, "one");
    EXPECT_EQ(&directory.OpenTable("Orders"), &table) << "one object";
    // The table is closed twice, once per open, because both opens returned the one object.
    directory.CloseTable(table, false);
    directory.CloseTable(table, false);
  }
  EXPECT_TRUE(directory.TableExists("Orders.DAT"));

  // Another session of the process and its lock slot: one file object, one slot.
  TDataSession* other_session = engine_.CreateSession();
  TDataDirectory& other = Open(false, other_session);
  // mine and theirs reach one data file object through different spellings of the name.
  TDataTable& mine = directory.OpenTable("orders");
  TDataTable& theirs = other.OpenTable("OrDeRs");
  EXPECT_EQ(mine.DataFile().File(), theirs.DataFile().File());
  ASSERT_NE(mine.Slot(), nullptr);
  ASSERT_NE(theirs.Slot(), nullptr);
  EXPECT_EQ(mine.Slot()->SlotNumber(), theirs.Slot()->SlotNumber());
  // Each session's lock registry holds one slot for the table, whatever spelling was used.
  EXPECT_EQ(directory.Locks()->Slots().size(), 1u);
  EXPECT_EQ(other.Locks()->Slots().size(), 1u);
  EXPECT_EQ(theirs.RecordCount(), 1);
  other.CloseTable(theirs, false);
  directory.CloseTable(mine, false);
  engine_.FreeSession(other_session);

  // A rename to any spelling of an existing name is refused before anything moves.
  EXPECT_EQ(CodeOf([&] { directory.RenameTable("ORDERS", "Orders"); }), VARSEK_OSEACCES);
  // After the refused rename of ORDERS to its own name as Orders, Archive is made, so renaming
  // orders to ARCHIVE is refused too and orders.dat stays.
  directory.CreateTable("Archive", false, SampleDefinition());
  EXPECT_EQ(CodeOf([&] { directory.RenameTable("orders", "ARCHIVE"); }), VARSEK_OSEACCES);
  EXPECT_TRUE(DiskFileExists(File("orders.dat")));

  // Creating under another spelling replaces the table instead of making a twin of it.
  directory.CreateTable("ARCHIVE", false, SampleDefinition(true));
  std::vector<std::string> spellings;
  // ListNameVariants returns each spelling of archive.dat found on disk; the single result,
  // Archive.dat, shows that ARCHIVE replaced the table in its disk spelling.
  ASSERT_EQ(platform::ListNameVariants(File("archive.dat"), spellings), 0);
  EXPECT_EQ(spellings, std::vector<std::string>{"Archive.dat"});
  EXPECT_TRUE(DiskFileExists(File("Archive.blb"))) << "spelt like its data file";

  // A rename takes the new spelling given, Sales, for all three files.
  directory.RenameTable("ORDERS", "Sales");
  for (const char* name : {"Sales.dat", "Sales.idx", "Sales.blb"})
    EXPECT_TRUE(DiskFileExists(File(name))) << name;
  EXPECT_FALSE(DiskFileExists(File("orders.dat")));
  EXPECT_FALSE(directory.TableExists("orders"));
  // Any spelling deletes the table, leaving only Archive.
  directory.DeleteTable("SALES");
  for (const char* name : {"Sales.dat", "Sales.idx", "Sales.blb"})
    EXPECT_FALSE(DiskFileExists(File(name))) << name;
  std::vector<std::string> names;
  directory.TableNames(names, false);
  EXPECT_EQ(names, std::vector<std::string>{"Archive"});
}

TEST_F(DirectoryTest, FilesSpeltOtherwiseOnDiskAreFound) {
  TDataDirectory& directory = Open();
  directory.CreateTable("mixed", false, SampleDefinition(true));
  // One record is written before std::rename changes the files' spellings outside the engine.
  InsertRecord(directory.OpenTable("mixed"), 7, "seven");
  directory.CloseTable(*directory.FindTable("mixed"), false);
  // Another program's spellings, extensions included.
  ASSERT_EQ(std::rename(File("mixed.dat").c_str(), File("Mixed.DAT").c_str()), 0);
  ASSERT_EQ(std::rename(File("mixed.blb").c_str(), File("MIXED.blb").c_str()), 0);
  // The index file is removed, so the open must rebuild it.
  ASSERT_EQ(std::remove(File("mixed.idx").c_str()), 0);

  TDataTable& table = directory.OpenTable("mixed");
  EXPECT_EQ(table.DataFile().FileName(), platform::FromOsPath(File("Mixed.DAT")));
  EXPECT_EQ(table.BlobFile().FileName(), platform::FromOsPath(File("MIXED.blb")));
  // The missing index is reported and remade with the data file's stem, Mixed, and a lower-case
  // .idx.
  EXPECT_TRUE(table.IndexesMissing());
  EXPECT_EQ(table.IndexFile().FileName(), platform::FromOsPath(File("Mixed.idx")))
      << "remade in the data file's spelling";
  EXPECT_EQ(table.RecordCount(), 1);
  directory.CloseTable(table, false);

  // Two spellings of one name, made by another program: the exact one is found; a spelling
  // that matches neither exactly finds none, and the name counts as taken.
  directory.CreateTable("twin", false, SampleDefinition());
  // Mixed's files, with the record, become TWIN.* beside the empty twin.*, giving two spellings of
  // one name.
  ASSERT_EQ(std::rename(File("Mixed.DAT").c_str(), File("TWIN.dat").c_str()), 0);
  ASSERT_EQ(std::rename(File("Mixed.idx").c_str(), File("TWIN.idx").c_str()), 0);
  ASSERT_EQ(std::rename(File("MIXED.blb").c_str(), File("TWIN.blb").c_str()), 0);
  // The exact spelling TWIN opens the copy with one record, and twin opens the empty one.
  EXPECT_EQ(directory.OpenTable("TWIN").RecordCount(), 1);
  directory.CloseTable(*directory.FindTable("TWIN"), false);
  EXPECT_EQ(directory.OpenTable("twin").RecordCount(), 0);
  directory.CloseTable(*directory.FindTable("twin"), false);
  // Twin matches neither spelling exactly, so open and delete fail with VARSEK_OSENOENT, while
  // TableExists still reports the name as taken.
  EXPECT_EQ(CodeOf([&] { directory.OpenTable("Twin"); }), VARSEK_OSENOENT);
  EXPECT_EQ(CodeOf([&] { directory.DeleteTable("Twin"); }), VARSEK_OSENOENT);
  EXPECT_TRUE(directory.TableExists("Twin"));
  EXPECT_TRUE(DiskFileExists(File("twin.dat")));
  EXPECT_TRUE(DiskFileExists(File("TWIN.dat")));
}

TEST_F(DirectoryTest, RegistryTellsDirectoriesApartByCase) {
  // Two directories whose names differ only in case are two directories on this file system.
  const std::string lower = scratch_.path() + "/sub";
  const std::string upper = scratch_.path() + "/SUB";
  // Both sub and SUB can be created, so this file system keeps case apart, and the registry must
  // too.
  ASSERT_EQ(platform::CreateDirectory(lower), 0);
  ASSERT_EQ(platform::CreateDirectory(upper), 0);
  TDataDirectory& first = session_->OpenDataDirectory("first", lower, false);
  TDataSession* other_session = engine_.CreateSession();
  TDataDirectory& second = other_session->OpenDataDirectory("second", upper, false);
  first.CreateTable("t", false, SampleDefinition());
  second.CreateTable("t", false, SampleDefinition());
  TDataTable& a = first.OpenTable("t");
  TDataTable& b = second.OpenTable("T");
  InsertRecord(a, 1, "a");
  // The file objects are separate, and b's table in SUB sees none of a's insert into sub.
  EXPECT_NE(a.DataFile().File(), b.DataFile().File());
  EXPECT_EQ(b.RecordCount(), 0);
  second.CloseTable(b, false);
  first.CloseTable(a, false);
  engine_.FreeSession(other_session);
}

}  // namespace
}  // namespace varsek
