// The shared table object on real directories: opening with its recoveries and modes, the
// change counters that carry changes between sessions and processes, FlushChanges and its
// header order, read-only and encrypted tables, user locks, and the transaction state.
#include "engine/core/data_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/lock_file.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/index_file.h"
#include "engine/util/debug_assert.h"
#include "engine/util/engine_error.h"
#include "table_test_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::CodeOf;
using testing::DiskChangeCounter;
using testing::DiskFileExists;
using testing::InsertRecord;
using testing::LockScratchDirectory;
using testing::ReadDiskFile;
using testing::RecordId;
using testing::SampleDefinition;
using testing::WaitForFile;

// --- child processes -----------------------------------------------------------------------------

// Exit statuses: 0 success, 1 for 11013, 2 for 11010, 3 for another engine error, 4 otherwise.
int StatusOf(uint16_t code) {
  // Maps CodeOf's result to an exit status, so the parent can tell access-denied and missing-file
  // errors apart from other engine errors through RunChild.
  switch (code) {
    case 0:
      return 0;
    case VARSEK_OSEACCES:
      return 1;
    case VARSEK_OSENOENT:
      return 2;
    // Any other nonzero code, so status 3 does not say which engine error occurred.
    default:
      return 3;
  }
}

// Each child builds its own engine and session on the same lock file name as the parent, so lock
// conflicts between processes are real. The high write-lock retry count gives the child room to
// wait out the parent's write locks. Anything that escapes, from Startup, CreateSession or the
// body, gives status 4.
template <class Body>
int RunInChild(Body&& body) {
  try {
    TDataEngine engine;
    engine.SetTableWriteLockRetryCount(2000);
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    return StatusOf(CodeOf([&] { body(session); }));
  } catch (...) {
    return 4;
  }
}

// args: directory, id. Inserts a record into "orders" and closes.
VARSEK_CHILD(table_insert) {
  return RunInChild([&](TDataSession& session) {
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable("orders");
    // The id from the command line becomes the record's id, which the parent then looks for.
    InsertRecord(table, std::stoi(args[1]), "child");
    directory.CloseTable(table, false);
  });
}

// args: directory, table, "shared" or "exclusive". Opens the table and closes it again.
VARSEK_CHILD(table_open) {
  return RunInChild([&](TDataSession& session) {
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    // Any mode text other than "exclusive" opens shared.
    TDataTable& table = directory.OpenTable(args[1], {.Exclusive = args[2] == "exclusive"});
    directory.CloseTable(table, false);
  });
}

// args: directory, table, mode, ready file, release file. Holds the table open until the
// release file appears.
VARSEK_CHILD(table_hold) {
  return RunInChild([&](TDataSession& session) {
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable(args[1], {.Exclusive = args[2] == "exclusive"});
    { std::ofstream(args[3]).put('x'); }
    WaitForFile(args[4]);
    directory.CloseTable(table, false);
  });
}

// --- fixture -------------------------------------------------------------------------------------

class TableTest : public ::testing::Test {
 protected:
  TableTest() {
    // Table read and write locks retry up to 200 times, giving room to wait out children's locks.
    engine_.SetTableWriteLockRetryCount(200);
    engine_.SetTableReadLockRetryCount(200);
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
    // A retry count of zero and a wait of 1 make record lock conflicts in these tests fail at
    // once.
    session_->SetLockRetryCount(0);
    session_->SetLockWaitTime(1);
  }

  // Every test works in the scratch directory, so an empty path stops the test before any file is
  // made.
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

  // Each call for the same session returns the same directory object, as the opening test checks.
  TDataDirectory& Directory(TDataSession* session = nullptr, bool keep_tables_open = false) {
    return (session ? session : session_)
        ->OpenDataDirectory("db", scratch_.EnginePath(), keep_tables_open);
  }
  // Creates "orders" from the sample definition, with a BLOB field when with_memo is true, and
  // opens it once.
  TDataTable& Create(bool with_memo = false) {
    Directory().CreateTable("orders", false, SampleDefinition(with_memo));
    return Directory().OpenTable("orders");
  }
  std::string File(const std::string& name) const { return scratch_.File(name); }

  // A child process holding the table open; Release lets it close and collects its status.
  struct HeldByChild {
    int pid;
    std::string release;
    // The release file ends the child's WaitForFile; WaitChild then returns its exit status for
    // comparison with StatusOf's values.
    int Release() {
      std::ofstream(release).put('x');
      return testing::WaitChild(pid);
    }
  };
  HeldByChild HoldInChild(const std::string& mode) {
    // A counter-based tag keeps the ready and release files of successive children apart.
    const std::string tag = std::to_string(++children_);
    const std::string ready = File("ready-" + tag), release = File("release-" + tag);
    int pid =
        testing::StartChild("table_hold", {scratch_.EnginePath(), "orders", mode, ready, release});
    // Waiting on the ready file means the child holds the table when this returns.
    EXPECT_TRUE(WaitForFile(ready));
    return {pid, release};
  }

  LockScratchDirectory scratch_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  int children_ = 0;
};

// --- opening
// ---------------------------------------------------------------------------------------

TEST_F(TableTest, OpenOpensTheFilesTakesASlotAndTheSessionSettings) {
  // Set before the open, since the table is expected to take ForceBufferFlush from the session as
  // it opens.
  session_->SetForceBufferFlush(true);
  TDataTable& table = Create(true);
  EXPECT_TRUE(table.IsOpen());
  EXPECT_EQ(table.OpenCount(), 1);
  EXPECT_EQ(&*table.Directory(), &Directory());
  EXPECT_EQ(table.TableName(), "orders");
  EXPECT_EQ(table.DisplayName(), "orders");
  EXPECT_FALSE(table.Exclusive());
  EXPECT_FALSE(table.ReadOnly());
  EXPECT_FALSE(table.IndexesMissing());
  EXPECT_TRUE(table.ForceBufferFlush);
  EXPECT_TRUE(table.BlobFileOpen());
  ASSERT_NE(table.Slot(), nullptr);
  EXPECT_EQ(table.Slot()->TableName(), "orders");
  EXPECT_EQ(table.Slot()->LockFlags(), 0) << "the open's read lock is given back";
  EXPECT_EQ(table.FieldCount(), 3);
  EXPECT_EQ(table.BlobFieldCount(), 1);
  // The first index is keyed on the record ID field.
  EXPECT_EQ(table.IndexDescriptor(0).IndexFields[0], kRecordIDFieldNumber);

  // TableSize counts the data, index and BLOB files together; with_memo made the BLOB file exist.
  const uint64_t on_disk = ReadDiskFile(File("orders.dat")).size() +
                           ReadDiskFile(File("orders.idx")).size() +
                           ReadDiskFile(File("orders.blb")).size();
  EXPECT_EQ(table.TableSize(), on_disk);

  // A table without BLOB fields has no BLOB file.
  Directory().CreateTable("plain", false, SampleDefinition(false));
  EXPECT_FALSE(DiskFileExists(File("plain.blb")));
  // The name may carry the .dat extension, and TableName keeps it as given, while DisplayName
  // comes from the option.
  TDataTable& plain = Directory().OpenTable("plain.dat", {.DisplayName = "Plain table"});
  EXPECT_FALSE(plain.BlobFileOpen());
  EXPECT_EQ(plain.DisplayName(), "Plain table");
  EXPECT_EQ(plain.TableName(), "plain.dat");
  // Lookups ignore case and extension, so "PLAIN" finds the same object and raises its open count
  // to 2.
  EXPECT_EQ(&Directory().OpenTable("PLAIN"), &plain) << "one object per table";
  EXPECT_EQ(plain.OpenCount(), 2);
}

// A missing index file, or one too short to hold its header, is made anew and empty.
TEST_F(TableTest, MissingOrUnreadableIndexFileIsRecreatedEmpty) {
  // Each pass creates, damages, reopens and finally deletes the table, so the second pass starts
  // from a fresh one.
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "truncated" : "deleted");
    Directory().CloseTable(Create(), false);
    // Truncating to 100 bytes leaves a file that exists but cannot hold its header.
    if (cut)
      ASSERT_EQ(truncate(File("orders.idx").c_str(), 100), 0);
    else
      ASSERT_EQ(std::remove(File("orders.idx").c_str()), 0);

    TDataTable& table = Directory().OpenTable("orders");
    // IndexesMissing reports that this open made the index file anew.
    EXPECT_TRUE(table.IndexesMissing());
    EXPECT_TRUE(DiskFileExists(File("orders.idx")));
    EXPECT_EQ(table.IndexFile().UnitCount(), 0u);
    EXPECT_TRUE(table.IndexFile().IsDefaultPrimary());
    // The new file holds only its header area, ending where index pages start, with no units.
    EXPECT_EQ(ReadDiskFile(File("orders.idx")).size(), kIndexPagesStart);
    InsertRecord(table, 1, "one");  // still usable
    Directory().CloseTable(table, false);

    // After a close and reopen the index file is found intact, so the flag clears and the inserted
    // record is still counted.
    TDataTable& again = Directory().OpenTable("orders");
    EXPECT_FALSE(again.IndexesMissing());
    EXPECT_EQ(again.RecordCount(), 1);
    Directory().CloseTable(again, false);
    Directory().DeleteTable("orders");
  }
}

TEST_F(TableTest, DamagedIndexHeaderIsNotMistakenForAMissingFile) {
  Directory().CloseTable(Create(), false);
  Bytes index = ReadDiskFile(File("orders.idx"));
  // A wrong format version keeps the file long enough for its header, so it is treated as damaged,
  // not missing.
  index[index_header::kFormatVersion] = 99;
  std::ofstream(File("orders.idx"), std::ios::binary)
      .write(reinterpret_cast<const char*>(index.data()), std::streamsize(index.size()));
  EXPECT_EQ(CodeOf([&] { Directory().OpenTable("orders"); }), VARSEK_BADSIGNATURE);
  EXPECT_EQ(Directory().FindTable("orders"), nullptr) << "a failed open leaves no object";
  // The failed open leaves the file byte for byte as it was, so it was not recreated.
  EXPECT_EQ(ReadDiskFile(File("orders.idx")), index);
}

TEST_F(TableTest, ReadOnlyDataFileOpensReadOnlyWithoutASlotAndNeverWrites) {
  TDataTable& made = Create(true);
  InsertRecord(made, 7, "seven");
  Directory().CloseTable(made, false);
  // Only the data file loses write permission, and that alone makes the whole table read-only.
  ASSERT_EQ(chmod(File("orders.dat").c_str(), 0444), 0);
  const Bytes data = ReadDiskFile(File("orders.dat")), index = ReadDiskFile(File("orders.idx")),
              blob = ReadDiskFile(File("orders.blb"));

  TDataTable& table = Directory().OpenTable("orders");
  EXPECT_TRUE(table.ReadOnly());
  EXPECT_TRUE(table.ReadOnlyByAttribute());
  // Without a slot there is no shared lock state for this table, and ReadLockTable returns false.
  EXPECT_EQ(table.Slot(), nullptr);
  EXPECT_EQ(RecordId(table, 1), 7);
  EXPECT_FALSE(table.ReadLockTable());
  // Marks every file changed and forces every header write; the byte comparisons below show a
  // read-only table ignores both.
  table.MarkChanged(true, true, true);
  table.FlushChanges(true, true, true, true, true);
  table.FlushOSBuffers();
  Directory().CloseTable(table, false);

  EXPECT_EQ(ReadDiskFile(File("orders.dat")), data);
  EXPECT_EQ(ReadDiskFile(File("orders.idx")), index);
  EXPECT_EQ(ReadDiskFile(File("orders.blb")), blob);
}

TEST_F(TableTest, EncryptedTableNeedsTheSessionsPassword) {
  session_->AddPassword("Geheim");
  TTableDefinition definition = SampleDefinition(true);
  // The definition holds the session's password object, which encrypts the new table.
  definition.Password = session_->FindPassword("Geheim");
  Directory().CreateTable("secret", false, definition);
  // With the passwords gone, the open has nothing to match the stored check.
  session_->RemoveAllPasswords();

  EXPECT_EQ(CodeOf([&] { Directory().OpenTable("secret"); }), VARSEK_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(Directory().FindTable("secret"), nullptr);

  // The application's password hook supplies it on the second ask.
  session_->Callbacks.OnPasswordRequest = [&] {
    session_->AddPassword("Geheim");
    return true;
  };
  // Finding no matching password, the open asks the hook, which adds the right one.
  TDataTable& table = Directory().OpenTable("secret");
  ASSERT_NE(table.Password(), nullptr);
  EXPECT_EQ(table.Password()->Text(), "Geheim");
  // The table uses the password's own context as Cipher, not a separate one.
  EXPECT_EQ(table.Cipher, &table.Password()->Context());
  // The check depends on the exact text, so a change of case gives a different value.
  EXPECT_EQ(table.PasswordCheckFor("Geheim"), table.DataFile().Header().PasswordCheck);
  EXPECT_NE(table.PasswordCheckFor("geheim"), table.DataFile().Header().PasswordCheck);

  InsertRecord(table, 5, "hidden");
  Bytes data = ReadDiskFile(File("secret.dat"));
  // The terminating NUL is left out of the search range, so only the six letters are sought.
  EXPECT_EQ(std::search(data.begin(), data.end(), std::begin("hidden"), std::end("hidden") - 1),
            data.end())
      << "records are stored enciphered";
  // Dropping the buffers forces the record to be read back from disk and deciphered.
  table.DiscardBuffers(true, true);
  EXPECT_EQ(RecordId(table, 1), 5);

  // The 15 characters and the terminator fill the 16-byte block exactly; encryption works in
  // place.
  uint8_t block[16] = "plain text 1234";
  table.EncryptBuffer(block, sizeof block);
  EXPECT_NE(std::string(reinterpret_cast<char*>(block)), "plain text 1234");
  table.DecryptBuffer(block, sizeof block);
  // Decrypting in place restores the text and its terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), "plain text 1234");
}

// --- change counters -----------------------------------------------------------------------------

TEST_F(TableTest, FlushChangesWritesTheDataHeaderWheneverAnotherHeaderWasWritten) {
  TDataTable& table = Create(true);
  const std::string dat = File("orders.dat"), idx = File("orders.idx"), blb = File("orders.blb");
  // The counters are read from the header bytes on disk, not from the table object.
  int32_t data0 = DiskChangeCounter(dat), index0 = DiskChangeCounter(idx),
          blob0 = DiskChangeCounter(blb);
  table.WriteLockTable();  // as every writer of a shared table

  table.FlushChanges();
  EXPECT_EQ(DiskChangeCounter(dat), data0) << "nothing changed, nothing written";
  EXPECT_EQ(DiskChangeCounter(idx), index0);

  table.IndexFile().SetRootOf(3, 0);  // unchanged value: no change
  // Marking the header changed is enough for FlushChanges to write it.
  table.IndexFile().MarkHeaderChanged();
  table.FlushChanges();
  EXPECT_NE(DiskChangeCounter(idx), index0);
  EXPECT_NE(DiskChangeCounter(dat), data0) << "index header alone moves the data counter";
  EXPECT_EQ(DiskChangeCounter(blb), blob0);
  // The table's own data counter equals the value it just wrote.
  EXPECT_EQ(table.DataChangeCount(), DiskChangeCounter(dat));

  data0 = DiskChangeCounter(dat);
  index0 = DiskChangeCounter(idx);
  table.FlushChanges(false, false, false, true, false);  // forced BLOB header
  EXPECT_NE(DiskChangeCounter(blb), blob0);
  // The data header is written along with the BLOB header, as the test name states.
  EXPECT_NE(DiskChangeCounter(dat), data0);
  EXPECT_EQ(DiskChangeCounter(idx), index0);

  data0 = DiskChangeCounter(dat);
  blob0 = DiskChangeCounter(blb);
  table.FlushChanges(true, true);  // forced data header only
  // Only the data counter moves; the index and BLOB counters stay.
  EXPECT_NE(DiskChangeCounter(dat), data0);
  EXPECT_EQ(DiskChangeCounter(idx), index0);
  EXPECT_EQ(DiskChangeCounter(blb), blob0);
  table.WriteUnlockTable();
}

// A change to the BLOB file alone reaches other sessions through the data header.
TEST_F(TableTest, ChangingOnlyABlobMovesTheDataCounter) {
  TDataTable& writer = Create(true);
  TDataSession& other = *engine_.CreateSession();
  // A second session reads the same files through its own directory.
  TDataTable& reader = Directory(&other).OpenTable("orders");
  // False here means the reader found no change since its open.
  EXPECT_FALSE(reader.ReadLockTable());
  reader.ReadUnlockTable();

  const int32_t data0 = DiskChangeCounter(File("orders.dat"));
  writer.WriteLockTable();
  int32_t first = 0;
  const std::string value(2000, 'b');
  // WriteChain returns the chain's first block through first, which the reader later passes to
  // ReadChain.
  ASSERT_TRUE(writer.BlobFile().WriteChain(
      first, 0, 1, reinterpret_cast<const uint8_t*>(value.data()), uint32_t(value.size())));
  // The BLOB write does not mark the data header, so the data counter moves only because
  // FlushChanges writes it whenever another header was written.
  EXPECT_FALSE(writer.DataFile().HeaderChanged());
  writer.FlushChanges();
  writer.WriteUnlockTable();
  EXPECT_NE(DiskChangeCounter(File("orders.dat")), data0);

  EXPECT_TRUE(reader.ReadLockTable()) << "the reader sees the changed counter";
  std::vector<uint8_t> read;
  // The reader gets the value the writer stored, read after its change check.
  EXPECT_TRUE(reader.BlobFile().ReadChain(first, 1, read));
  EXPECT_EQ(std::string(read.begin(), read.end()), value);
  reader.ReadUnlockTable();
}

TEST_F(TableTest, AnotherProcessesChangeIsSeenAtTheNextReadLock) {
  TDataTable& table = Create();
  InsertRecord(table, 1, "one");
  EXPECT_EQ(RecordId(table, 1), 1);
  // The read filled the data cache, which the change check must drop.
  EXPECT_GT(table.DataFile().CachedCount(), 0u);

  // RunChild returns the child's exit status; 0 means the insert succeeded.
  ASSERT_EQ(testing::RunChild("table_insert", {scratch_.EnginePath(), "42"}), 0);
  EXPECT_EQ(table.RecordCount(), 1) << "nothing is read without a lock";
  // True reports the changed counter, and the table drops its caches before reading.
  EXPECT_TRUE(table.ReadLockTable());
  EXPECT_EQ(table.DataFile().CachedCount(), 0u) << "the caches were dropped";
  EXPECT_EQ(table.RecordCount(), 2);
  EXPECT_EQ(RecordId(table, 2), 42);
  EXPECT_FALSE(table.ReadLockTable()) << "held already";
  table.ReadUnlockTable();
  // One unlock clears every flag, so the second call took no second lock.
  EXPECT_EQ(table.Slot()->LockFlags(), 0);

  // A cache miss takes the read lock itself; a change found there restarts the read.
  table.DiscardBuffers(false, false);
  ASSERT_EQ(testing::RunChild("table_insert", {scratch_.EnginePath(), "43"}), 0);
  // The read lock taken by the miss stays, so the reads below see the new count without locking
  // again.
  EXPECT_EQ(RecordId(table, 1), -1) << "the miss found the table changed";
  EXPECT_TRUE(table.Slot()->ReadLocked()) << "held until the operation ends";
  EXPECT_EQ(table.RecordCount(), 3);
  EXPECT_EQ(RecordId(table, 3), 43);
  table.ReadUnlockTable();

  // Under StrictChangeDetection a miss takes no lock (the cursor locked up front).
  session_->SetStrictChangeDetection(true);
  // False: the earlier read already took in the changes.
  EXPECT_FALSE(table.ReadLockTable());
  table.ReadUnlockTable();
  table.DiscardBuffers(false, false);
  // The miss reads record 2 without a change check or a lock.
  EXPECT_EQ(RecordId(table, 2), 42);
  EXPECT_FALSE(table.Slot()->ReadLocked());
}

// --- modes across processes
// ------------------------------------------------------------------------

TEST_F(TableTest, ExclusiveUseExcludesOtherProcesses) {
  Directory().CloseTable(Create(), false);

  // While a child holds the table exclusively, neither mode opens here.
  HeldByChild exclusive = HoldInChild("exclusive");
  EXPECT_EQ(CodeOf([&] { Directory().OpenTable("orders"); }), VARSEK_OSEACCES);
  EXPECT_EQ(CodeOf([&] { Directory().OpenTable("orders", {.Exclusive = true}); }), VARSEK_OSEACCES);
  // 0: the child closed cleanly after the release.
  EXPECT_EQ(exclusive.Release(), 0);

  TDataTable& shared = Directory().OpenTable("orders");
  // Status 1 is the access error: an exclusive open is refused while this process has the table
  // shared, but a second shared open succeeds.
  EXPECT_EQ(testing::RunChild("table_open", {scratch_.EnginePath(), "orders", "exclusive"}), 1);
  EXPECT_EQ(testing::RunChild("table_open", {scratch_.EnginePath(), "orders", "shared"}), 0);
  Directory().CloseTable(shared, false);

  TDataTable& mine = Directory().OpenTable("orders", {.Exclusive = true});
  EXPECT_TRUE(mine.Exclusive());
  EXPECT_EQ(mine.Slot(), nullptr) << "an exclusive table needs no lock slot";
  // An exclusive open here keeps other processes out, even in shared mode.
  EXPECT_EQ(testing::RunChild("table_open", {scratch_.EnginePath(), "orders", "shared"}), 1);
}

TEST_F(TableTest, ExclusiveTableWritesAtCloseUnlessATemporaryOneIsDiscarded) {
  Directory().CloseTable(Create(), false);
  // The kept pass runs first, so the temporary pass uses its files and deletes them at the end.
  for (bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "temporary" : "kept");
    TDataTable& table =
        Directory().OpenTable("orders", {.Temporary = temporary, .Exclusive = true});
    EXPECT_TRUE(table.Temporary() == temporary);
    uint32_t number = 0;
    TRecord* record = nullptr;
    // The new record exists only in the table's buffers until the close writes it.
    ASSERT_TRUE(table.DataFile().AllocateRecord(number, record));
    table.DataFile().ReleaseBuffer(record);
    const Bytes before = ReadDiskFile(File("orders.dat"));
    // discard is true in both passes; only a temporary table drops its changes.
    Directory().CloseTable(table, /*discard=*/true);
    if (temporary) {
      EXPECT_FALSE(DiskFileExists(File("orders.dat"))) << "a temporary table's files go";
      EXPECT_FALSE(DiskFileExists(File("orders.idx")));
    } else {
      EXPECT_GT(ReadDiskFile(File("orders.dat")).size(), before.size()) << "written at close";
    }
  }
}

// --- user locks
// ------------------------------------------------------------------------------------

// The end of a transaction releases the records it deferred, adjacent ones as one run, and no
// byte of another session's record between them; another process sees the bytes free after.
TEST_F(TableTest, TransactionEndReleasesTheDeferredRecordBytesRunByRun) {
  TDataTable& mine = Create();
  TDataSession& other_session = *engine_.CreateSession();
  other_session.SetLockRetryCount(0);
  TDataTable& theirs = Directory(&other_session).OpenTable("orders");
  // Sorted, the deferred numbers form three runs: 1 to 5, 7 to 9, and 12. Record 6, held by the
  // other session, lies between the first two.
  const std::vector<uint32_t> deferred = {1, 2, 3, 4, 5, 7, 8, 9, 12};
  // A child process probes one byte at the record's lock offset, so the result shows the range
  // lock as another process sees it.
  auto probe = [&](uint32_t number) {
    return testing::ProbeFromChild(File("orders.dat"), mine.DataFile().RecordLockOffset(number), 1);
  };
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    theirs.LockRecord(6);
    // The read lock left after the record lock is given back at once, as after each LockRecord by
    // the other session here.
    theirs.ReadUnlockTable();
    Directory().StartTransaction({"orders"});
    // Taken from the top down and in the middle, as a transaction's walk and appends do.
    for (uint32_t number : {12u, 9u, 8u, 7u, 1u, 3u, 2u, 5u, 4u}) {
      // Inside the transaction the unlock is deferred: the byte stays locked and the number joins
      // the deferred set.
      mine.LockRecord(number);
      mine.UnlockRecord(number);
    }
    // The set yields its numbers in ascending order, whatever order they were taken in.
    EXPECT_EQ(mine.UserLocks()->DeferredRecordLocks().Numbers(), deferred);
    // Record 4's byte is still locked from another process's view.
    EXPECT_EQ(probe(4), testing::kRangeLocked);
    EXPECT_EQ(CodeOf([&] { theirs.LockRecord(3); }), VARSEK_RECLOCKFAILED);
    theirs.ReadUnlockTable();
    if (commit)
      Directory().Commit(false, true);
    else
      Directory().Rollback();
    // Commit and rollback both empty the deferred set.
    EXPECT_TRUE(mine.UserLocks()->DeferredRecordLocks().Empty());
    for (uint32_t number : deferred) EXPECT_EQ(probe(number), testing::kRangeFree) << number;
    EXPECT_EQ(probe(6), testing::kRangeLocked) << "another session's record between the runs";
    // Record 6 is still the other session's, so this session cannot take it.
    EXPECT_EQ(CodeOf([&] { mine.LockRecord(6); }), VARSEK_RECLOCKFAILED);
    for (uint32_t number : deferred) {
      // 0 means no error: each released record is free to the other session.
      EXPECT_EQ(CodeOf([&] { theirs.LockRecord(number); }), 0) << number;
      theirs.ReadUnlockTable();
      theirs.UnlockRecord(number);
    }
    // Frees record 6 so the next pass can lock it again.
    theirs.UnlockRecord(6);
  }
}

TEST_F(TableTest, RecordLocksAndSemaphoresConflictBetweenSessions) {
  TDataTable& mine = Create();
  InsertRecord(mine, 1, "one");
  TDataSession& other_session = *engine_.CreateSession();
  other_session.SetLockRetryCount(0);
  TDataTable& theirs = Directory(&other_session).OpenTable("orders");

  mine.LockRecord(1);
  mine.ReadUnlockTable();
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(1); }), VARSEK_RECLOCKFAILED);
  theirs.ReadUnlockTable();
  // A record lock held by one session blocks a table lock by another.
  EXPECT_EQ(CodeOf([&] { theirs.LockTable(); }), VARSEK_LOCKED);
  EXPECT_TRUE(mine.LockSemaphore(5));
  EXPECT_FALSE(theirs.LockSemaphore(5));
  // Semaphore number 0 is refused.
  EXPECT_FALSE(mine.LockSemaphore(0));

  // Closing releases every record lock and semaphore of the object.
  Directory().CloseTable(mine, false);
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(1); }), 0);
  theirs.ReadUnlockTable();
  EXPECT_TRUE(theirs.LockSemaphore(5));
  theirs.UnlockRecord(1);
  EXPECT_FALSE(theirs.LockTable()) << "the table lock is free again";
  // LockTable's false result is not a failure; TableLocked confirms the other session now holds
  // the table lock.
  EXPECT_TRUE(theirs.TableLocked());
  theirs.UnlockTable();
}

TEST_F(TableTest, WriteLockGivesUpTheTablesOwnReadLock) {
  TDataTable& table = Create();
  // False: no change since the open.
  EXPECT_FALSE(table.ReadLockTable());
  EXPECT_TRUE(table.Slot()->ReadLocked());
  EXPECT_FALSE(table.WriteLockTable());
  EXPECT_TRUE(table.Slot()->WriteLocked());
  EXPECT_TRUE(table.Slot()->TransLocked()) << "a writer outside a transaction holds its byte";
  EXPECT_FALSE(table.Slot()->ReadLocked());
  table.WriteUnlockTable();
  // The write unlock clears the write and transaction bytes together.
  EXPECT_EQ(table.Slot()->LockFlags(), 0);
}

#if VARSEK_ASSERTIONS_ON
// Writing a shared table outside its write region would let readers of other processes see
// half a change: the engine stops at its own fault instead.
TEST_F(TableTest, WritingASharedTableOutsideItsWriteRegionIsAnEngineFault) {
  // The threadsafe style re-runs the test binary for each death statement instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TDataTable& table = Create();
  // The index header is marked changed without a write lock, so the flush would write it outside
  // the write region.
  table.IndexFile().MarkHeaderChanged();
  EXPECT_DEATH(table.FlushChanges(), "assertion failed: !written \\|\\| HoldsWriteAccess\\(\\)");
  // Emptying the table needs write access even before anything has changed.
  EXPECT_DEATH(table.Empty(), "assertion failed: HoldsWriteAccess\\(\\)");
  // A changed data header is caught as the flush begins.
  table.DataFile().MarkHeaderChanged();
  EXPECT_DEATH(table.FlushChanges(),
               "assertion failed: .*HoldsWriteAccess\\(\\) \\|\\| "
               "!HasUnwrittenChanges\\(\\)");
  // With the write lock held, the same pending changes flush without a fault, and the unlock
  // leaves no flags.
  table.WriteLockTable();
  table.FlushChanges();
  table.WriteUnlockTable();
  EXPECT_EQ(table.Slot()->LockFlags(), 0);
}
#endif

// --- transactions --------------------------------------------------------------------------------

TEST_F(TableTest, TableInAnUnrestrictedTransactionKeepsChangesInMemoryUntilItLeaves) {
  Directory().CloseTable(Create(), false);
  const Bytes before = ReadDiskFile(File("orders.dat"));
  TDataDirectory& directory = Directory();
  directory.InTransaction = true;  // as StartTransaction leaves it (unrestricted)

  // Opened while the directory is in a transaction, the table joins it and takes its transaction
  // byte.
  TDataTable& joined = directory.OpenTable("orders");
  EXPECT_TRUE(joined.InTransaction());
  EXPECT_TRUE(joined.Slot()->TransLocked());
  InsertRecord(joined, 9, "nine");
  EXPECT_EQ(joined.RecordCount(), 1);
  EXPECT_EQ(ReadDiskFile(File("orders.dat")), before) << "nothing written in a transaction";

  // Closing its last user keeps it open for the transaction.
  directory.CloseTable(joined, false);
  EXPECT_EQ(directory.FindTable("orders"), &joined);
  EXPECT_TRUE(joined.IsOpen());
  // Open shared for the transaction, it cannot be handed out as exclusive.
  EXPECT_EQ(CodeOf([&] { directory.OpenTable("orders", {.Exclusive = true}); }), VARSEK_OSEACCES);

  // A query result does not join.
  directory.CreateTable("result", false, SampleDefinition());
  EXPECT_FALSE(directory.OpenTable("result", {.QueryResult = true}).InTransaction());

  // Leaving drops the cached insert and releases the transaction byte.
  joined.LeaveTransaction();
  EXPECT_FALSE(joined.InTransaction());
  EXPECT_FALSE(joined.Slot()->TransLocked());
  EXPECT_EQ(joined.RecordCount(), 0) << "the cached changes are dropped";
  directory.InTransaction = false;
  // The forced close ends the object the transaction kept open; the data file still matches its
  // state before the transaction.
  directory.CloseTable(joined, false, /*force=*/true);
  EXPECT_EQ(ReadDiskFile(File("orders.dat")), before);
}

TEST_F(TableTest, ObjectWithoutDirectoryServesTheFilesOnly) {
  // A table built straight from the engine has no directory to lock through.
  TDataTable table(engine_, "loose");
  EXPECT_EQ(table.Directory(), nullptr);
  // Without a directory, the cache-miss check reports true, ReadLockTable false and semaphores
  // fail, while Open and LockRecord throw.
  EXPECT_TRUE(table.ReadLockForCacheMiss());
  EXPECT_FALSE(table.ReadLockTable());
  EXPECT_FALSE(table.LockSemaphore(1));
  EXPECT_THROW(table.Open(false, true), EDatabaseError);
  EXPECT_THROW(table.LockRecord(1), EDatabaseError);
}

}  // namespace
}  // namespace varsek
