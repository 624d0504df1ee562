// Transactions of a database directory across sessions and processes: cached changes invisible
// to others until commit, rollback leaving the files untouched, restricted and unrestricted
// isolation, intermediate commits, failed starts and the tables a transaction holds open.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/cursor/index_tree.h"
#include "engine/storage/index_file.h"
#include "engine/util/engine_error.h"
#include "table_test_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::CodeOf;
using testing::LockScratchDirectory;
using testing::ReadDiskFile;
using testing::SampleDefinition;

// Appends a record and its primary key (RecordID) the way a cursor posts it: under the table
// write lock, flushed (which inside a transaction only marks the headers).
uint32_t InsertIndexedRecord(TDataTable& table, int32_t id, std::string_view name) {
  table.WriteLockTable();
  TDataFile& file = table.DataFile();
  uint32_t number = 0;
  TRecord* record = nullptr;
  file.AllocateRecord(number, record);
  record->SetRecordStatus(kRecordActive);
  record->SetRecordID(file.NextRecordID());
  PutInt(record->Data(), *file.FieldDescriptor(1), id);
  PutString(record->Data(), *file.FieldDescriptor(2), name, nullptr);
  record->Dirty = true;
  record->SetRecordHash(file.ComputeRecordHash(record->Data()));
  // The key is built from the record's data while the buffer is still held, because the record
  // pointer is not used again after ReleaseBuffer.
  Bytes key(table.IndexFile().KeyLayout(0).KeyLength());
  table.IndexFile().KeyLayout(0).BuildKey(record->Data(), key.data());
  file.IncRecordCount();
  file.ReleaseBuffer(record);
  // The key is added under the same table write lock as the record, so another process that waits
  // for that lock finds both the record and its key.
  TIndexTree(table.IndexFile(), 0).InsertKey(key.data(), number);
  table.FlushChanges(false, true, false, false, true);
  table.WriteUnlockTable();
  return number;
}

// --- child processes -----------------------------------------------------------------------------

// Exit statuses of the writing and locking children.
constexpr int kChildDone = 0;
// Matches the VARSEK_WRITELOCK branch below: a child that cannot take the table's write lock while
// a transaction holds it exits with this status.
constexpr int kChildWriteLocked = 1;   // 10227: the table's transaction byte or region is held
constexpr int kChildRecordLocked = 2;  // 10258
constexpr int kChildOtherError = 3;

// Runs a child's work on its own engine and session and turns the outcome into an exit status.
// Three write-lock retries with a wait of 1 make a held table fail quickly instead of blocking. A
// session lock retry count of 0 makes a held record fail at its first attempt.
template <class Body>
int RunInChild(Body&& body) {
  try {
    TDataEngine engine;
    engine.SetTableWriteLockRetryCount(3);
    engine.SetTableWriteLockWaitTime(1);
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    session.SetLockRetryCount(0);
    return body(session);
  } catch (const EVARSEKEngineError& error) {
    // Only these two engine codes get their own status; every other engine error becomes
    // kChildOtherError.
    if (error.ErrorCode() == VARSEK_WRITELOCK) return kChildWriteLocked;
    if (error.ErrorCode() == VARSEK_RECLOCKFAILED) return kChildRecordLocked;
    return kChildOtherError;
  } catch (...) {
    // Any exception that is not an engine error gives 4, which is set apart from the named
    // statuses. A std::stoul failure on a bad record-number argument lands here too.
    return 4;
  }
}

// args: directory, table. Inserts one record.
VARSEK_CHILD(trans_insert) {
  // Exits with kChildDone only when the insert and its flush went through. A transaction held by
  // another process makes InsertIndexedRecord throw, and the child exits with kChildWriteLocked.
  return RunInChild([&](TDataSession& session) {
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable(args[1]);
    InsertIndexedRecord(table, 77, "child");
    directory.CloseTable(table, false);
    return kChildDone;
  });
}

// args: directory, table. The committed record count, when the primary index holds as many
// keys (else 99).
VARSEK_CHILD(trans_count) {
  // Counts the keys and reads the record count under one read lock, so both come from the same
  // committed state on disk.
  return RunInChild([&](TDataSession& session) {
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable(args[1]);
    table.ReadLockTable();
    uint32_t keys = 0;
    TIndexTree(table.IndexFile(), 0).CountKeys(keys);
    const int32_t records = table.RecordCount();
    table.ReadUnlockTable();
    directory.CloseTable(table, false);
    // With 3 records and 3 keys the status is 3. With 3 records and 0 keys it is 99, which flags
    // records and keys that did not reach the disk together. The count must stay small enough to
    // fit in an exit status.
    return int(keys) == records ? records : 99;
  });
}

// args: directory, table, record number. Locks and unlocks the record.
VARSEK_CHILD(trans_lock_record) {
  return RunInChild([&](TDataSession& session) {
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable(args[1]);
    const uint32_t number = uint32_t(std::stoul(args[2]));
    // The read unlock that follows pairs with LockRecord, in the same order the tests below use. A
    // record held by another process's transaction throws VARSEK_RECLOCKFAILED here.
    table.LockRecord(number);
    table.ReadUnlockTable();
    table.UnlockRecord(number);
    directory.CloseTable(table, false);
    return kChildDone;
  });
}

// args: directory, table, ready file, release file. Runs a restricted transaction on the table
// until the release file appears.
VARSEK_CHILD(trans_hold) {
  // The ready file is written only after StartTransaction has returned, so a parent that sees it
  // knows the transaction's locks are held. The rollback waits until the parent writes the release
  // file.
  return RunInChild([&](TDataSession& session) {
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    // Naming a table makes the transaction restricted to it.
    directory.StartTransaction({args[1]});
    { std::ofstream(args[2]).put('x'); }
    testing::WaitForFile(args[3]);
    directory.Rollback();
    return kChildDone;
  });
}

// --- fixture -------------------------------------------------------------------------------------

class TransactionTest : public ::testing::Test {
 protected:
  // The fixture's engine retries the write lock 50 times but the transaction lock only 3 times, 1
  // apart. That way a start against another process's transaction fails quickly with
  // VARSEK_TRANSLOCK. A lock retry count of 0 makes record locks answer at once.
  TransactionTest() {
    engine_.SetTableWriteLockRetryCount(50);
    engine_.SetTableTransLockRetryCount(3);
    engine_.SetTableTransLockWaitTime(1);
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
    session_->SetLockRetryCount(0);
    session_->SetLockWaitTime(1);
  }

  // A scratch directory that could not be made stops each test before it touches the disk.
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

  // Called again by each test and helper. The freeing test gives up the directory repeatedly until
  // the session lists none.
  TDataDirectory& Directory() {
    return session_->OpenDataDirectory("db", scratch_.EnginePath(), false);
  }
  void CreateTables(std::initializer_list<const char*> names) {
    // The sample definition has no memo, so each table has only the .dat and .idx files that
    // TableBytes compares.
    for (const char* name : names) Directory().CreateTable(name, false, SampleDefinition());
  }
  std::string File(const std::string& name) const { return scratch_.File(name); }
  int Child(const std::string& routine, const std::string& table,
            const std::vector<std::string>& more = {}) {
    // The engine path and table name come first, as args[0] and args[1] of every child routine.
    std::vector<std::string> args = {scratch_.EnginePath(), table};
    args.insert(args.end(), more.begin(), more.end());
    return testing::RunChild(routine, args);
  }
  Bytes TableBytes(const std::string& name) {
    Bytes bytes = ReadDiskFile(File(name + ".dat"));
    Bytes index = ReadDiskFile(File(name + ".idx"));
    // Data and index bytes are compared as one buffer, so a change in either file shows.
    bytes.insert(bytes.end(), index.begin(), index.end());
    return bytes;
  }

  LockScratchDirectory scratch_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
};

// --- visibility ----------------------------------------------------------------------------------

TEST_F(TransactionTest, ChangesStayInvisibleToAnotherProcessUntilCommit) {
  // Each round creates the table anew and deletes it at its end, so the second round starts from
  // empty files.
  for (bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted" : "unrestricted");
    CreateTables({"orders"});
    TDataDirectory& directory = Directory();
    TDataTable& table = directory.OpenTable("orders");
    const Bytes before = TableBytes("orders");

    // The restricted round names the table "ORDERS.dat". The checks after it expect that name to
    // bring the open orders table into the transaction.
    directory.StartTransaction(restricted ? std::vector<std::string>{"ORDERS.dat"}
                                          : std::vector<std::string>{});
    ASSERT_TRUE(directory.InTransaction);
    EXPECT_EQ(directory.RestrictedTransaction, restricted);
    EXPECT_TRUE(table.InTransaction());
    for (int i = 1; i <= 3; ++i) InsertIndexedRecord(table, i, "in trans");
    // A record unlocked inside the transaction stays locked for others until it ends.
    ASSERT_FALSE(table.LockRecord(2));
    table.ReadUnlockTable();
    table.UnlockRecord(2);

    // This process sees its own three cached inserts, while the disk and the child still see none.
    EXPECT_EQ(table.RecordCount(), 3);
    EXPECT_EQ(TableBytes("orders"), before) << "nothing reaches the disk before commit";
    EXPECT_EQ(Child("trans_count", "orders"), 0);
    // Record 2 was unlocked here but is still held for the child, whose lock attempt fails at
    // once.
    EXPECT_EQ(Child("trans_lock_record", "orders", {"2"}), kChildRecordLocked);
    EXPECT_EQ(Child("trans_insert", "orders"), kChildWriteLocked);

    directory.Commit();
    EXPECT_FALSE(directory.InTransaction);
    EXPECT_FALSE(table.InTransaction());
    // After the commit the slot keeps no lock flags and the whole-region lock is gone, so the
    // children's insert and lock succeed.
    EXPECT_EQ(table.Slot()->LockFlags(), 0);
    EXPECT_FALSE(directory.Locks()->TransLockedAll());
    EXPECT_EQ(Child("trans_count", "orders"), 3) << "records and index keys committed together";
    EXPECT_EQ(Child("trans_lock_record", "orders", {"2"}), kChildDone);
    EXPECT_EQ(Child("trans_insert", "orders"), kChildDone);
    directory.CloseTable(table, false);
    directory.DeleteTable("orders");
  }
}

TEST_F(TransactionTest, RollbackAfterThousandsOfInsertsLeavesTheFilesByteForByte) {
  CreateTables({"orders"});
  TDataDirectory& directory = Directory();
  TDataTable& table = directory.OpenTable("orders");
  InsertIndexedRecord(table, 1, "before");
  const Bytes before = TableBytes("orders");
  // The change counter is taken after an insert made outside any transaction, which is already on
  // disk.
  const int32_t counter = table.DataChangeCount();

  directory.StartTransaction({"orders"});
  for (int i = 0; i < 5000; ++i) InsertIndexedRecord(table, i, "rolled");
  // 5001 is the one record from before plus the 5000 cached inserts.
  EXPECT_EQ(table.RecordCount(), 5001);
  EXPECT_EQ(TableBytes("orders"), before);
  directory.Rollback();

  EXPECT_FALSE(directory.InTransaction);
  EXPECT_TRUE(directory.TransactionTables.empty());
  EXPECT_EQ(TableBytes("orders"), before) << "nothing was written";
  EXPECT_EQ(table.RecordCount(), 1) << "the cached changes are gone";
  EXPECT_EQ(table.DataChangeCount(), counter);
  EXPECT_EQ(table.Slot()->LockFlags(), 0);
  // The table goes on working from the state on disk.
  InsertIndexedRecord(table, 2, "after");
  EXPECT_EQ(Child("trans_count", "orders"), 2);
  directory.CloseTable(table, false);
}

// --- isolation -----------------------------------------------------------------------------------

TEST_F(TransactionTest, RestrictedTransactionLeavesOtherTablesWritableUnrestrictedDoesNot) {
  CreateTables({"alpha", "beta"});
  TDataDirectory& directory = Directory();

  // Only alpha is named, so only alpha's transaction lock is taken and a child can still write
  // beta; that insert is the one counted on beta later.
  directory.StartTransaction({"alpha"});
  EXPECT_EQ(Child("trans_insert", "alpha"), kChildWriteLocked);
  EXPECT_EQ(Child("trans_insert", "beta"), kChildDone);
  // A table opened during a restricted transaction stays outside it.
  TDataTable& beta = directory.OpenTable("beta");
  EXPECT_FALSE(beta.InTransaction());
  directory.Commit();
  directory.CloseTable(beta, false);

  // With no names the transaction is unrestricted and takes the whole transaction region, which
  // blocks writes to every table.
  directory.StartTransaction();
  EXPECT_TRUE(directory.Locks()->TransLockedAll());
  EXPECT_EQ(Child("trans_insert", "alpha"), kChildWriteLocked);
  EXPECT_EQ(Child("trans_insert", "beta"), kChildWriteLocked);
  // A table opened during an unrestricted transaction joins it.
  TDataTable& alpha = directory.OpenTable("alpha");
  EXPECT_TRUE(alpha.InTransaction());
  InsertIndexedRecord(alpha, 5, "joined");
  directory.Rollback();
  EXPECT_FALSE(directory.Locks()->TransLockedAll());
  EXPECT_EQ(Child("trans_count", "alpha"), 0) << "the joined table's insert was rolled back";
  EXPECT_EQ(Child("trans_count", "beta"), 1) << "the child's insert of the restricted round";
  // After the rollback the region is free and beta takes inserts again.
  EXPECT_EQ(Child("trans_insert", "beta"), kChildDone);
  directory.CloseTable(alpha, false);
}

TEST_F(TransactionTest, IntermediateCommitWritesButKeepsTheTransactionAndItsLocks) {
  for (bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted" : "unrestricted");
    CreateTables({"orders"});
    TDataDirectory& directory = Directory();
    TDataTable& table = directory.OpenTable("orders");
    directory.StartTransaction(restricted ? std::vector<std::string>{"orders"}
                                          : std::vector<std::string>{});
    InsertIndexedRecord(table, 1, "first");
    ASSERT_FALSE(table.LockRecord(1));
    table.ReadUnlockTable();
    table.UnlockRecord(1);

    // Commit(true, false) acts as the intermediate commit here: the records are written but the
    // transaction, its table and its record locks stay.
    directory.Commit(true, false);
    EXPECT_TRUE(directory.InTransaction);
    EXPECT_TRUE(table.InTransaction());
    EXPECT_EQ(Child("trans_count", "orders"), 1) << "the first part is written";
    EXPECT_EQ(Child("trans_insert", "orders"), kChildWriteLocked);
    // Record 1 was unlocked before the intermediate commit and stays locked for others until the
    // transaction ends.
    EXPECT_EQ(Child("trans_lock_record", "orders", {"1"}), kChildRecordLocked);

    InsertIndexedRecord(table, 2, "second");
    directory.Rollback();
    // Record 2 is discarded, while record 1, written by the intermediate commit, stays.
    EXPECT_EQ(table.RecordCount(), 1) << "a rollback goes back to the intermediate commit";
    EXPECT_EQ(Child("trans_count", "orders"), 1);
    // The rollback ends the transaction and with it the hold on record 1.
    EXPECT_EQ(Child("trans_lock_record", "orders", {"1"}), kChildDone);
    directory.CloseTable(table, false);
    directory.DeleteTable("orders");
  }
}

// --- starting and ending -------------------------------------------------------------------------

TEST_F(TransactionTest, RestrictedTransactionOpensItsTablesInSlotOrderAndClosesThemAfter) {
  CreateTables({"zeta", "alpha", "mid"});
  TDataDirectory& directory = Directory();
  // Slots follow the order in which the tables were first opened.
  for (const char* name : {"mid", "zeta", "alpha"})
    directory.CloseTable(directory.OpenTable(name), false);
  // Only zeta is kept open by the test; alpha and mid are closed and left for the transaction to
  // open.
  TDataTable& zeta = directory.OpenTable("zeta");

  // The names come in an order different from the slot order, and the check below expects
  // TransactionTables in slot order: mid, zeta, alpha.
  directory.StartTransaction({"alpha", "zeta", "mid"});
  ASSERT_EQ(directory.TransactionTables.size(), 3u);
  std::vector<std::string> order;
  for (TDataTable* table : directory.TransactionTables) {
    order.push_back(table->TableName());
    EXPECT_TRUE(table->InTransaction());
    EXPECT_TRUE(table->Slot()->TransLocked());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"mid", "zeta", "alpha"}));
  EXPECT_EQ(directory.FindTable("alpha")->OpenCount(), 0) << "opened without a user";

  // Starting again or joining does nothing while one runs.
  directory.StartTransaction();
  // The second start left the running transaction restricted and took no whole-region lock.
  EXPECT_TRUE(directory.RestrictedTransaction);
  EXPECT_FALSE(directory.Locks()->TransLockedAll());

  directory.Commit();
  // Alpha and mid were opened only for the transaction and are closed by the commit. Zeta, opened
  // by the test, stays open.
  EXPECT_EQ(directory.FindTable("alpha"), nullptr) << "held only by the transaction";
  EXPECT_EQ(directory.FindTable("mid"), nullptr);
  EXPECT_EQ(directory.FindTable("zeta"), &zeta);
  EXPECT_EQ(zeta.Slot()->LockFlags(), 0);
  // Committing or rolling back without a transaction does nothing.
  directory.Commit();
  directory.Rollback();
  // CommitIfActive also does nothing when no transaction runs.
  directory.CommitIfActive();
  EXPECT_FALSE(directory.InTransaction);
  directory.CloseTable(zeta, false);
}

TEST_F(TransactionTest, FailedStartLeavesNoTransactionNorLocks) {
  CreateTables({"alpha", "beta"});
  TDataDirectory& directory = Directory();
  TDataTable& alpha = directory.OpenTable("alpha");

  // A missing table.
  EXPECT_EQ(CodeOf([&] { directory.StartTransaction({"alpha", "missing"}); }), VARSEK_OSENOENT);
  EXPECT_FALSE(directory.InTransaction);
  EXPECT_FALSE(directory.RestrictedTransaction);
  EXPECT_FALSE(alpha.InTransaction());
  EXPECT_EQ(alpha.Slot()->LockFlags(), 0);

  // Another process's restricted transaction on beta: the whole region cannot be had, nor
  // beta's byte; alpha's byte taken before beta's is given back.
  const std::string ready = File("ready"), release = File("release");
  const int pid =
      testing::StartChild("trans_hold", {scratch_.EnginePath(), "beta", ready, release});
  // The child's restricted transaction on beta is held from here until the release file is
  // written.
  ASSERT_TRUE(testing::WaitForFile(ready));
  // An unrestricted start needs the whole region, which the child's hold on beta's byte denies.
  EXPECT_EQ(CodeOf([&] { directory.StartTransaction(); }), VARSEK_TRANSLOCK);
  EXPECT_FALSE(directory.InTransaction);
  EXPECT_FALSE(alpha.InTransaction());
  EXPECT_EQ(CodeOf([&] { directory.StartTransaction({"beta", "alpha"}); }), VARSEK_TRANSLOCK);
  EXPECT_FALSE(directory.InTransaction);
  EXPECT_EQ(alpha.Slot()->LockFlags(), 0);
  EXPECT_EQ(directory.FindTable("beta"), nullptr) << "the table opened for it is closed again";
  // Writing the release file lets the child roll back and exit with kChildDone.
  std::ofstream(release).put('x');
  EXPECT_EQ(testing::WaitChild(pid), kChildDone);

  // With the child gone, the same restricted start succeeds.
  directory.StartTransaction({"beta", "alpha"});
  EXPECT_TRUE(directory.InTransaction);
  directory.Rollback();
  directory.CloseTable(alpha, false);
}

TEST_F(TransactionTest, FreeingTheDirectoryRollsBackItsTransaction) {
  CreateTables({"orders"});
  const Bytes before = TableBytes("orders");
  {
    TDataDirectory& directory = Directory();
    TDataTable& table = directory.OpenTable("orders");
    directory.StartTransaction();
    InsertIndexedRecord(table, 1, "lost");
    // Every use of the directory is given up, the last one frees it.
    while (!session_->Directories().empty()) session_->CloseDataDirectory(&directory);
  }
  // The insert made inside the transaction never reached the files, and the child's insert shows
  // that no transaction lock was left behind.
  EXPECT_EQ(TableBytes("orders"), before);
  EXPECT_EQ(Child("trans_insert", "orders"), kChildDone) << "the transaction region is free";
}

}  // namespace
}  // namespace varsek
