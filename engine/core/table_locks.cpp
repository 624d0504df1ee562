/*
 * Keeps each table object's user-lock bookkeeping: which records, table lock and semaphores it
 * holds or has deferred, stored in sorted-vector number sets. Each lock request becomes
 * single-attempt byte calls on the host, retried up to the session's LockRetryCount with
 * LockWaitTime sleeps between attempts. The record and table operations assert Consistent on
 * entry, and their failures raise engine errors that carry the host's display name. Unlocks inside
 * a transaction only move entries to the deferred state, and ReleaseRecordLocks later frees those
 * bytes.
 */
#include "engine/core/table_locks.h"

#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/lock_file.h"
#include "engine/util/debug_assert.h"
#include "platform/date_time.h"

namespace varsek {

// --- TRecordNumberSet --------------------------------------------------------------------------

bool TRecordNumberSet::Contains(uint32_t number) const {
  return std::binary_search(numbers_.begin(), numbers_.end(), number);
}

bool TRecordNumberSet::Insert(uint32_t number) {
  // lower_bound keeps numbers_ sorted for Contains' binary search: inserting 5 into {3, 7} gives
  // {3, 5, 7}, while a duplicate returns false and leaves the set unchanged.
  auto it = std::lower_bound(numbers_.begin(), numbers_.end(), number);
  if (it != numbers_.end() && *it == number) return false;
  numbers_.insert(it, number);
  return true;
}

bool TRecordNumberSet::Erase(uint32_t number) {
  auto it = std::lower_bound(numbers_.begin(), numbers_.end(), number);
  if (it == numbers_.end() || *it != number) return false;
  numbers_.erase(it);
  return true;
}

// --- TTableUserLocks ---------------------------------------------------------------------------

TTableUserLocks::TTableUserLocks(TDataSession& session, TUserLockHost& host)
    : session_(session), host_(host) {}

void TTableUserLocks::Raise(uint16_t code) const {
  std::string name = host_.LockDisplayName();
  session_.Engine().RaiseEngineError(code, {.TableName = name});
}

bool TTableUserLocks::Consistent() const {
  const bool any_record = !record_locks_.Empty() || !deferred_record_locks_.Empty();
  const bool any_deferred = table_lock_deferred_ || !deferred_record_locks_.Empty();
  return !(table_locked_ && table_lock_deferred_) &&
         !((table_locked_ || table_lock_deferred_) && any_record) &&
         (!any_deferred || host_.InTransaction());
}

bool TTableUserLocks::LockRecord(uint32_t record_number) {
  VARSEK_ASSERT(Consistent());
  // A held or deferred table lock already covers every record byte, so false here means success
  // with no reload.
  if (table_locked_ || table_lock_deferred_) return false;
  // Record n's byte lies at LockRegionTop - n: a number beyond MaxRecordCount would reach into
  // the semaphore bytes.
  const uint32_t max_records = static_cast<uint32_t>(session_.Engine().MaxRecordCount());
  if (record_number == 0 || record_number > max_records || record_locks_.Contains(record_number))
    Raise(VARSEK_RECLOCKFAILED);

  bool reloaded = false;
  // A record deferred by the running transaction still has its byte locked, so it only moves back
  // to the held set.
  if (!deferred_record_locks_.Contains(record_number)) {
    const bool with_read_lock = !session_.StrictChangeDetection();
    const uint32_t tries = session_.LockRetryCount();
    // reloaded is ORed because every retake of the read lock can find the table changed.
    if (with_read_lock) reloaded |= host_.ReadLockTable();
    // With tries = 2 the byte is attempted three times: the third failure makes failures 3 > 2 and
    // raises, after the read lock was already dropped.
    for (uint32_t failures = 0; !host_.LockRecordByte(record_number);) {
      // The holder may need our read lock gone to finish its write.
      if (with_read_lock) host_.ReadUnlockTable();
      if (++failures > tries) Raise(VARSEK_RECLOCKFAILED);
      platform::SleepMs(session_.LockWaitTime());
      if (with_read_lock) reloaded |= host_.ReadLockTable();
    }
  }
  record_locks_.Insert(record_number);
  deferred_record_locks_.Erase(record_number);
  VARSEK_ASSERT(Consistent());
  return reloaded;
}

void TTableUserLocks::UnlockRecord(uint32_t record_number) {
  VARSEK_ASSERT(Consistent());
  if (table_locked_ || table_lock_deferred_) return;
  const bool held = record_locks_.Contains(record_number);
  // Inside a transaction, a record that is only deferred returns below with nothing changed.
  if (!held && !deferred_record_locks_.Contains(record_number)) Raise(VARSEK_UNLOCKFAILED);
  if (host_.InTransaction()) {
    if (held) {
      record_locks_.Erase(record_number);
      deferred_record_locks_.Insert(record_number);
    }
    return;
  }
  // Outside a transaction both sets are cleared before the byte unlock, so a failed unlock leaves
  // no entry behind.
  record_locks_.Erase(record_number);
  deferred_record_locks_.Erase(record_number);
  if (!host_.UnlockRecordByte(record_number)) Raise(VARSEK_UNLOCKFAILED);
}

bool TTableUserLocks::LockTable() {
  VARSEK_ASSERT(Consistent());
  // Deferred record locks block too, since Consistent forbids record locks beside the table lock.
  if (table_locked_ || !record_locks_.Empty() || !deferred_record_locks_.Empty())
    Raise(VARSEK_LOCKED);
  // A deferred table lock still holds the range bytes, so only the flags change.
  if (!table_lock_deferred_) {
    if (!TryWithRetries([this] { return host_.LockRecordRange(); }, session_.LockRetryCount(),
                        session_.LockWaitTime()))
      Raise(VARSEK_LOCKED);
  }
  table_locked_ = true;
  table_lock_deferred_ = false;
  VARSEK_ASSERT(Consistent());
  // Under a slot lock the table was reloaded when that lock was taken.
  TDataTableLocks* slot = host_.Slot();
  // Non-zero flags mean a read, write or transaction lock whose taking already reloaded the table.
  if (slot && slot->LockFlags() != 0) return false;
  return host_.ReloadIfChanged();
}

void TTableUserLocks::UnlockTable() {
  VARSEK_ASSERT(Consistent());
  if (!table_locked_ && !table_lock_deferred_) Raise(VARSEK_UNLOCKFAILED);
  // The range bytes stay locked until ReleaseRecordLocks(true) at the transaction's end.
  if (host_.InTransaction()) {
    table_locked_ = false;
    table_lock_deferred_ = true;
    return;
  }
  // Flags are cleared before the unlock, so a failure still leaves the object unlocked.
  table_locked_ = false;
  table_lock_deferred_ = false;
  if (!host_.UnlockRecordRange()) Raise(VARSEK_UNLOCKFAILED);
}

bool TTableUserLocks::LockSemaphore(int32_t semaphore) {
  if (semaphore < 1 || semaphore > session_.Engine().SemaphoreCount()) return false;
  const uint32_t number = static_cast<uint32_t>(semaphore);
  // Held already: its own byte would only make the retries wait for nothing.
  if (semaphores_.Contains(number)) return false;
  if (!TryWithRetries([&] { return host_.LockSemaphoreByte(number); }, session_.LockRetryCount(),
                      session_.LockWaitTime()))
    return false;
  semaphores_.Insert(number);
  return true;
}

bool TTableUserLocks::UnlockSemaphore(int32_t semaphore) {
  if (semaphore < 1 || semaphore > session_.Engine().SemaphoreCount()) return false;
  const uint32_t number = static_cast<uint32_t>(semaphore);
  // The bytes are shared by every session of the process: never release another's semaphore.
  if (!semaphores_.Contains(number)) return false;
  // On failure the number stays in semaphores_, so ReleaseSemaphores tries it again.
  if (!host_.UnlockSemaphoreByte(number)) return false;
  semaphores_.Erase(number);
  return true;
}

void TTableUserLocks::ReleaseRecordLocks(bool transaction_end) {
  bool failed = false;
  // Runs of adjacent records (a transaction's appends, a walk in record order) go at once.
  const std::vector<uint32_t>& deferred = deferred_record_locks_.Numbers();
  // Sorted numbers make runs contiguous: deferred {4, 5, 6, 9} gives UnlockRecordRun(4, 3), then
  // (9, 1).
  for (size_t i = 0, end = 0; i < deferred.size(); i = end) {
    for (end = i + 1; end < deferred.size() && deferred[end] == deferred[end - 1] + 1;) ++end;
    // Failures are only noted, so every remaining byte is still released before the raise.
    if (!host_.UnlockRecordRun(deferred[i], uint32_t(end - i))) failed = true;
  }
  deferred_record_locks_.Clear();
  // At transaction end, records still held stay held.
  if (!transaction_end) {
    for (uint32_t number : record_locks_.Numbers())
      if (!host_.UnlockRecordByte(number)) failed = true;
    record_locks_.Clear();
  }
  const bool release_table =
      transaction_end ? table_lock_deferred_ : (table_locked_ || table_lock_deferred_);
  if (release_table) {
    if (!host_.UnlockRecordRange()) failed = true;
    table_locked_ = false;
    table_lock_deferred_ = false;
  }
  VARSEK_ASSERT(deferred_record_locks_.Empty() && !table_lock_deferred_ &&
                (transaction_end || (record_locks_.Empty() && !table_locked_)));
  if (failed) Raise(VARSEK_UNLOCKFAILED);
}

void TTableUserLocks::ReleaseSemaphores() {
  // Results are ignored and the set is cleared whatever happens.
  for (uint32_t number : semaphores_.Numbers()) host_.UnlockSemaphoreByte(number);
  semaphores_.Clear();
}

uint32_t ReadLockReleaseInterval(uint32_t record_count, uint16_t max_read_lock_count) {
  // Zero means one release per pass. Otherwise, 1000 records with a maximum of 300 give 3, and 100
  // records give 0, raised to 1.
  if (max_read_lock_count == 0) return std::max<uint32_t>(record_count, 1);
  return std::max<uint32_t>(record_count / max_read_lock_count, 1);
}

}  // namespace varsek
