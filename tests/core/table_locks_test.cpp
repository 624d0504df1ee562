/*
 * Tests the per-table user locks (record locks, the table lock and semaphores) against a
 * hand-built lock host whose lock bytes sit in a real data file in a scratch directory. Each test
 * drives a TTableUserLocks built on the fixture's session and TestTable. It checks three things:
 * what the bookkeeping sets report, how often the host was asked to lock bytes or read-lock the
 * table, and whether a child process sees the bytes locked. Retry counts and wait times come from
 * the session, so several tests reset them before timing or counting attempts.
 */
#include "engine/core/table_locks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/lock_file.h"
#include "engine/remote/remote_data_session.h"
#include "engine/remote/remote_directory.h"
#include "engine/remote/remote_table.h"
#include "engine/util/engine_error.h"
#include "lock_test_support.h"
#include "platform/date_time.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::kRangeFree;
using testing::kRangeLocked;
using testing::LockScratchDirectory;
using testing::ProbeFromChild;

// Lock bytes of a data file, placed by hand below LockRegionTop T with MaxRecordCount M:
// record n at T - n, the table lock on T - M .. T - 1, semaphore k at T - M - k.
constexpr uint64_t kTop = 4294967295ull;
// With these values, record 5 sits at byte 4294967290, the table range starts at 4294967295 -
// 200000000 = 4094967295, and semaphore 1 is the byte just below it, 4094967294.
constexpr uint64_t kMaxRecords = 200000000ull;
constexpr uint64_t RecordByte(uint64_t n) { return kTop - n; }
constexpr uint64_t kRecordRangeStart = kTop - kMaxRecords;
// Semaphores grow downward from the table range, so they never overlap a record byte.
constexpr uint64_t SemaphoreByte(uint64_t k) { return kTop - kMaxRecords - k; }

// A table object as far as its user locks need one: its data file's lock bytes, a lock slot
// with the table read lock, the transaction flag and counters of what was asked.
class TestTable : public TUserLockHost {
 public:
  // The data file is opened at construction, so every lock call below works on an open file; slot
  // may be null, as it is for the "other" tables, and then ReadLockTable fails.
  TestTable(TDataEngine& engine, const std::string& data_file, TDataTableLocks* slot)
      : file_(engine, data_file), slot_(slot) {
    file_.Open();
  }

  // The attempt counters let a test tell a refusal made by the bookkeeping alone (the counter is
  // unchanged) from one that reached the file.
  bool LockRecordByte(uint32_t n) override {
    ++record_byte_attempts;
    return file_.LockBytes(RecordByte(n), 1);
  }
  bool UnlockRecordByte(uint32_t n) override { return file_.UnlockBytes(RecordByte(n), 1); }
  bool LockRecordRange() override {
    ++range_attempts;
    // The table lock is one range of kMaxRecords bytes ending at kTop - 1; it covers records 1 to
    // kMaxRecords, but not kTop (record 0) or any semaphore byte.
    return file_.LockBytes(kRecordRangeStart, kMaxRecords);
  }
  bool UnlockRecordRange() override { return file_.UnlockBytes(kRecordRangeStart, kMaxRecords); }
  bool LockSemaphoreByte(uint32_t k) override {
    ++semaphore_attempts;
    return file_.LockBytes(SemaphoreByte(k), 1);
  }
  bool UnlockSemaphoreByte(uint32_t k) override { return file_.UnlockBytes(SemaphoreByte(k), 1); }
  bool InTransaction() const override { return in_transaction; }
  TDataTableLocks* Slot() const override { return slot_; }
  // The result is true only when the slot's read lock was taken and ReloadIfChanged reported a
  // change; with changed left false, it is false even though the lock is held, so tests read a
  // true LockRecord or LockTable as "the table changed".
  bool ReadLockTable() override {
    ++read_locks;
    return slot_ && slot_->ReadLock() && ReloadIfChanged();
  }
  void ReadUnlockTable() override {
    ++read_unlocks;
    if (slot_) slot_->ReadUnlock();
  }
  // Answers with the test-set changed flag, so no real reload happens.
  bool ReloadIfChanged() override {
    ++reload_checks;
    return changed;
  }
  std::string LockDisplayName() const override { return "orders"; }

  // While this is set, unlocks are expected to be deferred rather than release their bytes.
  bool in_transaction = false;
  bool changed = false;
  int record_byte_attempts = 0;
  int range_attempts = 0;
  int semaphore_attempts = 0;
  int read_locks = 0;
  int read_unlocks = 0;
  int reload_checks = 0;

 private:
  TEngineFile file_;
  TDataTableLocks* slot_;
};

// hold_record <data file> <record> <ready file> <milliseconds>: holds a record byte a while.
VARSEK_CHILD(hold_record) {
  TDataEngine engine;
  TEngineFile file(engine, args.at(0));
  file.Open();
  // The ready file is written only after the byte is held, so a parent that sees it can rely on
  // the record being locked; exit status 1 means the byte could not be taken.
  if (!file.LockBytes(RecordByte(std::stoull(args.at(1))), 1)) return 1;
  std::ofstream(args.at(2)).put('x');
  // The record stays held for at least this many milliseconds before the child returns.
  platform::SleepMs(uint32_t(std::stoul(args.at(3))));
  return 0;
}

class TableLocksTest : public ::testing::Test {
 protected:
  // The slot is named "orders" to match LockDisplayName, which the error texts below expect. A
  // retry count of 3 with 1 ms waits gives four attempts per contested lock, and keeps the failing
  // cases fast.
  TableLocksTest() {
    engine_.Startup("varsek.lck");
    dir_.Touch("orders.dat");
    directory_ = std::make_unique<TDataDirectoryLocks>(engine_, dir_.EnginePath(), false);
    slot_ = directory_->SlotFor("orders");
    session_ = engine_.CreateSession();
    session_->SetLockRetryCount(3);
    session_->SetLockWaitTime(1);
    table_ = std::make_unique<TestTable>(engine_, DataFile(), slot_);
    // Built last, because it refers to both the session and the table.
    locks_ = std::make_unique<TTableUserLocks>(*session_, *table_);
  }

  std::string DataFile() const { return dir_.File("orders.dat"); }
  // The probe runs in a child process, so it sees the locks of this process as another process
  // would; the length defaults to one byte.
  int Probe(uint64_t offset, uint64_t length = 1) {
    return ProbeFromChild(DataFile(), offset, length);
  }

  // Members are destroyed in reverse order, so locks_ goes before the table_ and session it refers
  // to.
  TDataEngine engine_;
  LockScratchDirectory dir_;
  std::unique_ptr<TDataDirectoryLocks> directory_;
  TDataTableLocks* slot_ = nullptr;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TestTable> table_;
  std::unique_ptr<TTableUserLocks> locks_;
};

// --- record locks --------------------------------------------------------------------------------

TEST_F(TableLocksTest, ARecordLockHoldsItsByteAndLeavesTheReadLockWithTheCaller) {
  // With changed set, LockRecord returns true; it leaves the read lock with the caller, and the
  // test drops it at the end.
  table_->changed = true;
  EXPECT_TRUE(locks_->LockRecord(5));  // the read lock found the table changed
  EXPECT_TRUE(locks_->RecordLocks().Contains(5));
  EXPECT_TRUE(slot_->ReadLocked());
  EXPECT_EQ(Probe(RecordByte(5)), kRangeLocked);
  // The neighbouring bytes stay free, so only the single record byte was locked.
  EXPECT_EQ(Probe(RecordByte(4)), kRangeFree);
  EXPECT_EQ(Probe(RecordByte(6)), kRangeFree);
  slot_->ReadUnlock();

  locks_->UnlockRecord(5);
  EXPECT_FALSE(locks_->RecordLocked(5));
  EXPECT_EQ(Probe(RecordByte(5)), kRangeFree);
}

TEST_F(TableLocksTest, BadOrRepeatedRecordLocksFailAtOnce) {
  // The first lock succeeds and returns false because nothing changed; the read lock it leaves is
  // dropped on the next line.
  EXPECT_FALSE(locks_->LockRecord(5));
  slot_->ReadUnlock();
  const int attempts = table_->record_byte_attempts;
  uint64_t start = platform::TickCount();
  // One number of each kind: a repeat of the held record 5, record 0 below the range, and one past
  // kMaxRecords.
  for (uint32_t n : {5u, 0u, 200000001u}) {
    SCOPED_TRACE(n);
    try {
      locks_->LockRecord(n);
      ADD_FAILURE() << "no error";
    } catch (const EVARSEKEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), VARSEK_RECLOCKFAILED);
      EXPECT_EQ(error.TableName(), "orders");
      EXPECT_NE(std::string(error.what()).find("Cannot lock record in the table 'orders'"),
                std::string::npos);
    }
  }
  EXPECT_EQ(table_->record_byte_attempts, attempts);  // no byte was tried
  // Under 100 ms shows that none of these refusals waited or retried.
  EXPECT_LT(platform::TickCount() - start, 100u);
  EXPECT_FALSE(slot_->ReadLocked());

  try {
    locks_->UnlockRecord(7);
    ADD_FAILURE() << "no error";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_UNLOCKFAILED);
    EXPECT_NE(std::string(error.what())
                  .find("Cannot unlock the table or record in the table "
                        "'orders'"),
              std::string::npos);
  }
  // The failed unlock of record 7 leaves the real record lock in place.
  EXPECT_TRUE(locks_->RecordLocks().Contains(5));
}

TEST_F(TableLocksTest, ARecordHeldElsewhereIsRetriedWithoutTheReadLockAndThenFails) {
  // Another table object of this process (another session) holds record 5.
  TestTable other_table(engine_, DataFile(), nullptr);
  TTableUserLocks other(*session_, other_table);
  other.LockRecord(5);

  // Four retries of 10 ms each give at least 40 ms and five byte attempts.
  session_->SetLockRetryCount(4);
  session_->SetLockWaitTime(10);
  uint64_t start = platform::TickCount();
  EXPECT_EQ(CodeOf([&] { locks_->LockRecord(5); }), VARSEK_RECLOCKFAILED);
  EXPECT_GE(platform::TickCount() - start, 40u);
  EXPECT_EQ(table_->record_byte_attempts, 5);  // the first and four retries
  // The read lock is taken before each byte attempt and dropped before each wait, so five of each.
  EXPECT_EQ(table_->read_locks, 5);            // the read lock was retaken before each
  EXPECT_EQ(table_->read_unlocks, 5);          // and given up while waiting
  EXPECT_FALSE(slot_->ReadLocked());
  EXPECT_FALSE(locks_->RecordLocked(5));

  // The other holder must not be able to give away what it does not hold either.
  EXPECT_EQ(CodeOf([&] { locks_->UnlockRecord(5); }), VARSEK_UNLOCKFAILED);
  EXPECT_EQ(Probe(RecordByte(5)), kRangeLocked);

  // Strict change detection takes no read lock.
  session_->SetStrictChangeDetection(true);
  table_->read_locks = 0;
  EXPECT_EQ(CodeOf([&] { locks_->LockRecord(5); }), VARSEK_RECLOCKFAILED);
  EXPECT_EQ(table_->read_locks, 0);
  other.UnlockRecord(5);
  EXPECT_FALSE(locks_->LockRecord(5));
  EXPECT_EQ(table_->read_locks, 0);
  EXPECT_FALSE(slot_->ReadLocked());
}

TEST_F(TableLocksTest, ARecordLockWaitsForAnotherProcessToLetGo) {
  // Up to 200 tries 5 ms apart give about a second, well past the child's 100 ms hold.
  session_->SetLockRetryCount(200);
  session_->SetLockWaitTime(5);
  std::string ready = dir_.File("ready");
  int child = testing::StartChild("hold_record", {DataFile(), "9", ready, "100"});
  ASSERT_TRUE(testing::WaitForFile(ready));
  locks_->LockRecord(9);
  // More than one attempt shows that the first try met the child's lock and a retry got the byte.
  EXPECT_GT(table_->record_byte_attempts, 1);
  EXPECT_TRUE(slot_->ReadLocked());
  // Status 0 confirms the child really held the byte before this lock succeeded.
  EXPECT_EQ(testing::WaitChild(child), 0);
}

TEST_F(TableLocksTest, UnlockedRecordsStayLockedUntilTheTransactionEnds) {
  // Inside a transaction, unlocking moves records to the deferred set and keeps their bytes
  // locked.
  table_->in_transaction = true;
  locks_->LockRecord(5);
  locks_->LockRecord(8);
  slot_->ReadUnlock();
  locks_->UnlockRecord(5);
  locks_->UnlockRecord(8);
  EXPECT_TRUE(locks_->RecordLocks().Empty());
  EXPECT_EQ(locks_->DeferredRecordLocks().Count(), 2u);
  EXPECT_EQ(Probe(RecordByte(5)), kRangeLocked);
  EXPECT_EQ(Probe(RecordByte(8)), kRangeLocked);

  // Locking a deferred record again takes it back without touching its byte.
  const int attempts = table_->record_byte_attempts;
  locks_->LockRecord(8);
  slot_->ReadUnlock();
  EXPECT_EQ(table_->record_byte_attempts, attempts);
  EXPECT_TRUE(locks_->RecordLocks().Contains(8));
  EXPECT_FALSE(locks_->DeferredRecordLocks().Contains(8));

  // The end of the transaction releases the deferred records; one still held stays.
  locks_->ReleaseRecordLocks(true);
  EXPECT_TRUE(locks_->DeferredRecordLocks().Empty());
  EXPECT_EQ(Probe(RecordByte(5)), kRangeFree);
  EXPECT_EQ(Probe(RecordByte(8)), kRangeLocked);
  table_->in_transaction = false;
  locks_->UnlockRecord(8);
  EXPECT_EQ(Probe(RecordByte(8)), kRangeFree);
}

// --- the table lock
// --------------------------------------------------------------------------------

TEST_F(TableLocksTest, TheTableLockCoversEveryRecordByte) {
  // Returns false because the table is unchanged; the whole range from kRecordRangeStart to kTop -
  // 1 is now locked.
  EXPECT_FALSE(locks_->LockTable());
  EXPECT_TRUE(locks_->TableLocked());
  EXPECT_EQ(Probe(kRecordRangeStart), kRangeLocked);
  EXPECT_EQ(Probe(RecordByte(1)), kRangeLocked);
  // kRecordRangeStart - 1 is SemaphoreByte(1), and kTop is RecordByte(0); both lie outside the
  // table range.
  EXPECT_EQ(Probe(kRecordRangeStart - 1), kRangeFree);  // semaphore 1 is outside
  EXPECT_EQ(Probe(kTop), kRangeFree);

  // Record locks are implied now.
  const int attempts = table_->record_byte_attempts;
  // Under the table lock, record locks and unlocks succeed without a byte attempt and without
  // entering RecordLocks.
  EXPECT_FALSE(locks_->LockRecord(4));
  locks_->UnlockRecord(4);
  EXPECT_EQ(table_->record_byte_attempts, attempts);
  EXPECT_TRUE(locks_->RecordLocks().Empty());

  // A second table lock by the same holder is refused, and so is an unlock of a table lock not
  // held.
  EXPECT_EQ(CodeOf([&] { locks_->LockTable(); }), VARSEK_LOCKED);
  locks_->UnlockTable();
  EXPECT_FALSE(locks_->TableLocked());
  EXPECT_EQ(Probe(kRecordRangeStart, kMaxRecords), kRangeFree);
  EXPECT_EQ(CodeOf([&] { locks_->UnlockTable(); }), VARSEK_UNLOCKFAILED);
}

TEST_F(TableLocksTest, TheTableLockIsRefusedWhileRecordsAreLockedHereOrElsewhere) {
  locks_->LockRecord(3);
  slot_->ReadUnlock();
  // A record lock held here refuses the table lock before any range attempt.
  EXPECT_EQ(CodeOf([&] { locks_->LockTable(); }), VARSEK_LOCKED);
  EXPECT_EQ(table_->range_attempts, 0);
  locks_->UnlockRecord(3);

  TestTable other_table(engine_, DataFile(), nullptr);
  TTableUserLocks other(*session_, other_table);
  other.LockRecord(3);
  try {
    locks_->LockTable();
    ADD_FAILURE() << "no error";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_LOCKED);
    EXPECT_NE(std::string(error.what()).find("Cannot lock the table 'orders'"), std::string::npos);
  }
  // Held by another table object instead, the range is tried 1 + 3 times before VARSEK_LOCKED.
  EXPECT_EQ(table_->range_attempts, 4);  // the first and LockRetryCount retries
  EXPECT_FALSE(locks_->TableLocked());
  other.UnlockRecord(3);
}

TEST_F(TableLocksTest, TakingTheTableLockReloadsOnlyWhenTheSlotHoldsNoLock) {
  table_->changed = true;
  // With no lock in the slot, taking the table lock checks for changes once and reports the
  // change.
  EXPECT_TRUE(locks_->LockTable());
  EXPECT_EQ(table_->reload_checks, 1);
  locks_->UnlockTable();

  // While the test holds the slot's read lock, LockTable skips the reload check and returns false
  // even though changed is still set.
  slot_->ReadLock();  // reloaded when this lock was taken
  EXPECT_FALSE(locks_->LockTable());
  EXPECT_EQ(table_->reload_checks, 1);
  locks_->UnlockTable();
  slot_->ReadUnlock();
}

TEST_F(TableLocksTest, AnUnlockedTableLockStaysUntilTheTransactionEnds) {
  table_->in_transaction = true;
  // The unlock inside the transaction only defers the table lock; the range stays locked in the
  // file.
  locks_->LockTable();
  locks_->UnlockTable();
  EXPECT_FALSE(locks_->TableLocked());
  EXPECT_TRUE(locks_->TableLockDeferred());
  EXPECT_EQ(Probe(RecordByte(1)), kRangeLocked);
  // Records are still covered, and the lock comes back without touching the file.
  EXPECT_FALSE(locks_->LockRecord(2));
  EXPECT_TRUE(locks_->RecordLocks().Empty());
  locks_->LockTable();
  EXPECT_EQ(table_->range_attempts, 1);
  locks_->UnlockTable();

  locks_->ReleaseRecordLocks(true);
  EXPECT_FALSE(locks_->TableLockDeferred());
  EXPECT_EQ(Probe(kRecordRangeStart, kMaxRecords), kRangeFree);
}

TEST_F(TableLocksTest, ClosingReleasesHeldAndDeferredRecordsAndTheTableLock) {
  table_->in_transaction = true;
  locks_->LockRecord(1);
  locks_->LockRecord(2);
  slot_->ReadUnlock();
  locks_->UnlockRecord(1);  // deferred
  table_->in_transaction = false;
  // Passing false releases held records, deferred records and, further down, the table lock.
  locks_->ReleaseRecordLocks(false);
  EXPECT_TRUE(locks_->RecordLocks().Empty());
  EXPECT_TRUE(locks_->DeferredRecordLocks().Empty());
  // RecordByte(2) with length 2 spans bytes kTop - 2 and kTop - 1, so both records 2 and 1 are
  // checked free.
  EXPECT_EQ(Probe(RecordByte(2), 2), kRangeFree);

  locks_->LockTable();
  locks_->ReleaseRecordLocks(false);
  EXPECT_FALSE(locks_->TableLocked());
  EXPECT_EQ(Probe(kRecordRangeStart, kMaxRecords), kRangeFree);
}

// A remote session's table object is the remote form, whose lock host answers for the bytes the
// server holds: the user locks keep their bookkeeping and their refusals, and no lock byte is
// tried (the table's files never open here, so a byte lock would fail).
TEST_F(TableLocksTest, ARemoteTableKeepsTheBookkeepingWithoutTouchingBytes) {
  // The remote table is built on a remote session over the directory "Shop"; its data file is
  // never opened.
  TRemoteDataDirectory directory(*CreateRemoteSession(engine_), "Shop");
  TRemoteDataTable table(directory, "items", {});
  // The first lock returns false and the repeat raises, just as in the local case.
  EXPECT_FALSE(table.LockRecord(5));
  EXPECT_EQ(CodeOf([&] { table.LockRecord(5); }), VARSEK_RECLOCKFAILED);
  EXPECT_TRUE(table.UserLocks()->RecordLocked(5));
  EXPECT_EQ(CodeOf([&] { table.LockTable(); }), VARSEK_LOCKED);  // a record lock is held
  table.UnlockRecord(5);
  EXPECT_EQ(CodeOf([&] { table.UnlockRecord(5); }), VARSEK_UNLOCKFAILED);
  // Once the record is unlocked, the table lock is granted.
  EXPECT_FALSE(table.LockTable());
  EXPECT_TRUE(table.TableLocked());
  table.UnlockTable();
  EXPECT_FALSE(table.TableLocked());
  EXPECT_FALSE(table.LockSemaphore(1));  // the server's: the cursor asks it
  EXPECT_FALSE(table.DataFile().IsOpen());
}

// --- semaphores
// ------------------------------------------------------------------------------------

TEST_F(TableLocksTest, SemaphoresOutsideTheirRangeAreRefusedWithoutTouchingTheFile) {
  // 0, 1025 and -1 are refused by both calls with no byte tried; 1 and 1024 are accepted in the
  // next test.
  for (int32_t k : {0, 1025, -1}) {
    EXPECT_FALSE(locks_->LockSemaphore(k));
    EXPECT_FALSE(locks_->UnlockSemaphore(k));
  }
  EXPECT_EQ(table_->semaphore_attempts, 0);
}

TEST_F(TableLocksTest, SemaphoresExcludeEachOtherAndAreReleasedTogether) {
  EXPECT_TRUE(locks_->LockSemaphore(1));
  EXPECT_TRUE(locks_->LockSemaphore(1024));
  // A repeat of a semaphore already held is refused without a third byte attempt.
  EXPECT_FALSE(locks_->LockSemaphore(1));  // held already: refused at once
  EXPECT_EQ(table_->semaphore_attempts, 2);
  EXPECT_EQ(Probe(SemaphoreByte(1)), kRangeLocked);
  EXPECT_EQ(Probe(SemaphoreByte(1024)), kRangeLocked);
  EXPECT_EQ(Probe(SemaphoreByte(2)), kRangeFree);

  TestTable other_table(engine_, DataFile(), nullptr);
  TTableUserLocks other(*session_, other_table);
  EXPECT_FALSE(other.LockSemaphore(1));
  // A semaphore held by another table object is retried LockRetryCount times, then refused; that
  // object cannot unlock it either.
  EXPECT_EQ(other_table.semaphore_attempts, 4);  // the first and LockRetryCount retries
  EXPECT_FALSE(other.UnlockSemaphore(1));        // not its own
  EXPECT_EQ(Probe(SemaphoreByte(1)), kRangeLocked);
  EXPECT_TRUE(other.LockSemaphore(2));

  EXPECT_TRUE(locks_->UnlockSemaphore(1));
  EXPECT_FALSE(locks_->UnlockSemaphore(1));
  EXPECT_EQ(Probe(SemaphoreByte(1)), kRangeFree);
  // ReleaseSemaphores frees only this holder's semaphores (1024 here); semaphore 2 of the other
  // holder stays locked.
  locks_->ReleaseSemaphores();
  EXPECT_TRUE(locks_->Semaphores().Empty());
  EXPECT_EQ(Probe(SemaphoreByte(1024)), kRangeFree);
  EXPECT_EQ(Probe(SemaphoreByte(2)), kRangeLocked);
  other.ReleaseSemaphores();
}

TEST(ReadLockReleaseIntervalTest, SplitsAPassIntoAtMostTheMaximumNumberOfReadLocks) {
  // The results fit integer division kept to at least 1: 10000 / 100 = 100, 250 / 100 = 2, while
  // 50 / 100 and 0 / 100 both give 1.
  EXPECT_EQ(ReadLockReleaseInterval(10000, 100), 100u);
  EXPECT_EQ(ReadLockReleaseInterval(250, 100), 2u);
  EXPECT_EQ(ReadLockReleaseInterval(50, 100), 1u);
  EXPECT_EQ(ReadLockReleaseInterval(0, 100), 1u);
}

TEST(RecordNumberSetTest, KeepsNumbersSortedAndUnique) {
  TRecordNumberSet set;
  EXPECT_TRUE(set.Insert(9));
  EXPECT_TRUE(set.Insert(2));
  EXPECT_TRUE(set.Insert(5));
  // Insert and Erase return false for a number already present or already gone, and Numbers comes
  // back sorted whatever the insert order.
  EXPECT_FALSE(set.Insert(5));
  EXPECT_EQ(set.Numbers(), (std::vector<uint32_t>{2, 5, 9}));
  EXPECT_TRUE(set.Contains(5));
  EXPECT_TRUE(set.Erase(5));
  EXPECT_FALSE(set.Erase(5));
  EXPECT_FALSE(set.Contains(5));
  EXPECT_EQ(set.Count(), 2u);
}

}  // namespace
}  // namespace varsek
