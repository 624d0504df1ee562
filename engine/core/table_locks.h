// The user locks of a shared table object: record locks, the table lock and semaphores, taken
// on the lock bytes of the table's data file, with the session's LockRetryCount further
// attempts LockWaitTime milliseconds apart.
//
// Inside a transaction, unlocking a record or the table only defers the unlock: the byte stays
// locked until the transaction ends (ReleaseRecordLocks with transaction_end), so that other
// sessions cannot change what the transaction touched before it commits or rolls back.
//
// The table object owns one TTableUserLocks and reaches it from its LockRecord, UnlockRecord,
// LockTable, UnlockTable, LockSemaphore, UnlockSemaphore, ReleaseRecordLocks and
// ReleaseSemaphores; it supplies what the locks need of it through TUserLockHost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varsek {

class TDataSession;
class TDataTableLocks;

// What the user locks need from the table object that owns them.
class TUserLockHost {
 public:
  virtual ~TUserLockHost() = default;

  // The data file's lock bytes: one attempt each, returning success.
  virtual bool LockRecordByte(uint32_t record_number) = 0;
  virtual bool UnlockRecordByte(uint32_t record_number) = 0;
  // The bytes of records first .. first + count - 1, each locked on its own, released together.
  virtual bool UnlockRecordRun(uint32_t first, uint32_t count) {
    bool unlocked = true;
    for (uint32_t i = 0; i < count; ++i) unlocked &= UnlockRecordByte(first + i);
    return unlocked;
  }
  virtual bool LockRecordRange() = 0;
  virtual bool UnlockRecordRange() = 0;
  virtual bool LockSemaphoreByte(uint32_t semaphore) = 0;
  virtual bool UnlockSemaphoreByte(uint32_t semaphore) = 0;

  // The table object's transaction state, lock slot and table read lock.
  virtual bool InTransaction() const = 0;
  // The table's lock slot, or none (exclusive or read-only tables, locking disabled).
  virtual TDataTableLocks* Slot() const = 0;
  // Takes the table read lock; true when taking it found the table changed and reloaded it.
  virtual bool ReadLockTable() = 0;
  virtual void ReadUnlockTable() = 0;
  // Re-reads the headers and drops the caches when another process changed the table.
  virtual bool ReloadIfChanged() = 0;
  // The name errors carry.
  virtual std::string LockDisplayName() const = 0;
};

// A set of record or semaphore numbers, kept sorted.
class TRecordNumberSet {
 public:
  bool Contains(uint32_t number) const;
  // False when already present / not present.
  bool Insert(uint32_t number);
  bool Erase(uint32_t number);
  void Clear() { numbers_.clear(); }
  bool Empty() const { return numbers_.empty(); }
  size_t Count() const { return numbers_.size(); }
  const std::vector<uint32_t>& Numbers() const { return numbers_; }

 private:
  std::vector<uint32_t> numbers_;
};

class TTableUserLocks {
 public:
  // The session supplies the retry settings and StrictChangeDetection; the host the lock bytes
  // (a remote session's table object keeps the bookkeeping, and its host answers for the bytes
  // the server holds).
  TTableUserLocks(TDataSession& session, TUserLockHost& host);
  TTableUserLocks(const TTableUserLocks&) = delete;
  TTableUserLocks& operator=(const TTableUserLocks&) = delete;

  bool TableLocked() const { return table_locked_; }
  bool TableLockDeferred() const { return table_lock_deferred_; }
  const TRecordNumberSet& RecordLocks() const { return record_locks_; }
  const TRecordNumberSet& DeferredRecordLocks() const { return deferred_record_locks_; }
  const TRecordNumberSet& Semaphores() const { return semaphores_; }
  // Held, or deferred to the end of the transaction.
  bool RecordLocked(uint32_t record_number) const {
    return record_locks_.Contains(record_number) || deferred_record_locks_.Contains(record_number);
  }

  // Locks record n. Success at once while the table lock is held or deferred. 10258 at once
  // for n = 0, n above MaxRecordCount or a record this object already holds; otherwise the
  // record byte is tried with the session's retries, under the table read lock (unless
  // StrictChangeDetection), which is released while waiting and stays with the caller
  // afterwards. A record deferred by the running transaction needs no byte. Returns whether
  // taking the read lock reloaded the table. 10258 when the retries run out.
  bool LockRecord(uint32_t record_number);
  // Nothing while the table lock is held or deferred. Inside a transaction a held record is
  // deferred; otherwise its byte is released. 10242 for a record this object does not hold, or
  // when the unlock fails.
  void UnlockRecord(uint32_t record_number);
  // The table lock (every record byte): 10241 when it is held already or any record lock is
  // held or deferred, or when the bytes stay unavailable through the session's retries. A lock
  // deferred by the running transaction is taken back without touching the file. When the
  // slot holds no read, write or transaction lock, the table is reloaded if it changed; returns
  // whether it was.
  bool LockTable();
  // Inside a transaction the lock becomes deferred; otherwise the bytes are released. 10242
  // when the lock is neither held nor deferred, or when the unlock fails.
  void UnlockTable();
  // Semaphore k (1 .. SemaphoreCount) with the session's retries: false outside the range, when
  // this object already holds it, or when the retries run out. Never raises.
  bool LockSemaphore(int32_t semaphore);
  // False outside the range, for a semaphore this object does not hold, or when the unlock
  // fails. Never raises.
  bool UnlockSemaphore(int32_t semaphore);

  // transaction_end: the deferred record locks, then a deferred table lock, are released (locks
  // still held stay held). Otherwise (the table closes) every record lock, held or deferred,
  // then the table lock. The sets are cleared whatever happens; 10242 when an unlock failed.
  void ReleaseRecordLocks(bool transaction_end);
  // Releases every semaphore this object holds. Never raises.
  void ReleaseSemaphores();

 private:
  [[noreturn]] void Raise(uint16_t code) const;
  // What holds between the calls: the table lock is held or deferred, not both, and never
  // beside record locks of this object; locks are deferred only inside a transaction (its end
  // releases them).
  bool Consistent() const;

  TDataSession& session_;
  TUserLockHost& host_;
  bool table_locked_ = false;
  bool table_lock_deferred_ = false;
  TRecordNumberSet record_locks_;
  TRecordNumberSet deferred_record_locks_;
  TRecordNumberSet semaphores_;
};

// A long read pass over record_count records (a filter scan) releases and retakes its table read
// lock after every this many records, so that writers are not starved: record_count div
// TableMaxReadLockCount, and at least 1.
uint32_t ReadLockReleaseInterval(uint32_t record_count, uint16_t max_read_lock_count);

}  // namespace varsek
