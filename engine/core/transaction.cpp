// Transactions of a database directory. The engine keeps no log: a transaction keeps every
// change in the tables' caches and writes nothing until commit, and a rollback drops the
// caches. Other writers are kept out by the lock file's transaction bytes, which every writer
// outside a transaction takes as well:
//   - a restricted transaction holds the transaction bytes of its tables, taken in slot order
//     so that concurrent restricted transactions never wait on each other in a circle;
//   - an unrestricted one holds the whole transaction region, and its commit the all-tables
//     write region, which keeps every reader out while the changes are written.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <utility>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/database_rights.h"
#include "engine/core/lock_file.h"
#include "engine/util/cleanup_steps.h"
#include "engine/util/debug_assert.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"
#include "platform/paths.h"

namespace varsek {

namespace {

// Table names of a restricted transaction compare without extension and case, over at most
// 60 characters.
bool SameTransactionName(std::string_view a, std::string_view b) {
  const std::string key_a = TableKey(a).substr(0, kMaxDatabaseNameLength);
  const std::string key_b = TableKey(b).substr(0, kMaxDatabaseNameLength);
  return SameName(key_a, key_b);
}

int32_t LockOrder(const TDataTable* table) {
  return table->Slot() ? table->Slot()->SlotNumber() : 0;  // tables without a slot first
}

}  // namespace

void TDataDirectory::StartTransaction(const std::vector<std::string>& tables) {
  // A transaction holds the writers of the database up: a right that writes is needed.
  session_.CheckAnyRight(*this, kRightsThatWrite);
  if (locking_disabled_ || InTransaction) return;
  VARSEK_ASSERT(!RestrictedTransaction && TransactionTables.empty() && NoTableInTransaction());
  std::vector<TDataTable*> joined;
  bool region_taken = false;
  RestrictedTransaction = !tables.empty();
  try {
    if (RestrictedTransaction) {
      // Every named table takes part, opened for the transaction when no one has it open.
      for (const std::string& name : tables)
        if (!FindTable(name)) OpenTable(name, {.NoUser = true});
      for (const auto& table : tables_)
        if (std::any_of(tables.begin(), tables.end(), [&](const std::string& name) {
              return SameTransactionName(table->TableName(), name);
            }))
          joined.push_back(table.get());
      std::stable_sort(joined.begin(), joined.end(), [](const TDataTable* a, const TDataTable* b) {
        return LockOrder(a) < LockOrder(b);
      });
      TransactionTables = joined;
      for (TDataTable* table : joined) table->StartTransaction();
    } else {
      if (locks_) {
        locks_->TransLockAll();
        region_taken = true;
      }
      VARSEK_ASSERT(!locks_ || locks_->TransLockedAll());
      for (const auto& table : tables_) {
        joined.push_back(table.get());
        table->StartTransaction();
      }
    }
  } catch (...) {
    UndoTransactionStart(joined, region_taken);
    throw;
  }
  InTransaction = true;
}

void TDataDirectory::UndoTransactionStart(const std::vector<TDataTable*>& joined,
                                          bool region_taken) {
  for (auto it = joined.rbegin(); it != joined.rend(); ++it) {
    try {
      (*it)->Rollback();
    } catch (...) {
      // Called while the start's own failure is on its way; every joined table is still rolled
      // back.
    }
  }
  if (region_taken) {
    try {
      locks_->TransUnlockAll();
    } catch (...) {
      // The start's own failure is on its way; a failing clean-up must not replace it.
    }
  }
  InTransaction = false;
  RestrictedTransaction = false;
  TransactionTables.clear();
  // Tables opened only for the transaction go again.
  try {
    CloseUnusedTables();
  } catch (...) {
    // The start's own failure is on its way; a failing clean-up must not replace it.
  }
  ClearPendingErrors();
}

void TDataDirectory::Commit(bool force_flush, bool end_transaction) {
  if (!InTransaction || locking_disabled_) return;
  VARSEK_ASSERT(RestrictedTransaction || TransactionTables.empty());
  RefuseDamagedCommit();
  try {
    CommitTables(force_flush, end_transaction);
  } catch (...) {
    // A table whose write failed has rolled its files back and lost its cached changes: the
    // transaction ends rolled back, releasing its locks, so that nothing waits on it and no
    // later commit reports changes as written that were lost.
    RollBackAfterFailedCommit();
    throw;
  }
  if (!end_transaction) return;
  VARSEK_ASSERT(NoTableInTransaction());
  InTransaction = false;
  RestrictedTransaction = false;
  TransactionTables.clear();
  CloseUnusedTables();
}

void TDataDirectory::CommitTables(bool force_flush, bool end_transaction) {
  // Every participant's write region is held until the last of them is written, so that no
  // process sees, or recovers, a table of the commit before the whole commit is decided.
  std::vector<TDataTableLocks*> taken;
  const auto release_regions = [&] {
    TCleanupSteps steps;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
      steps.Run([&] { (*it)->WriteUnlock(false); });
    taken.clear();
    if (!RestrictedTransaction && locks_) steps.Run([&] { locks_->WriteUnlockAll(); });
    return steps;
  };
  if (RestrictedTransaction) {
    for (TDataTable* table : TransactionTables) {  // in slot order
      TDataTableLocks* slot = table->Slot();
      if (!slot || !table->InTransaction() || table->ReadOnly() || slot->WriteLocked()) continue;
      if (slot->ReadLocked()) slot->ReadUnlock();
      try {
        slot->WriteLock(false);
      } catch (...) {
        release_regions();
        throw;
      }
      taken.push_back(slot);
    }
  } else if (locks_) {
    // The all-tables region covers every table region: read bytes this session still holds
    // would block it.
    for (const auto& table : tables_)
      if (TDataTableLocks* slot = table->Slot(); slot && slot->ReadLocked()) slot->ReadUnlock();
    locks_->WriteLockAll();
    VARSEK_ASSERT(locks_->LockingDisabled() || locks_->TransLockedAll());
  }

  // The session's ForceBufferFlush flushes every step, as it does the journals' (each table
  // takes it in its own flush).
  if (session_.ForceBufferFlush()) force_flush = true;
  TCommitGroup group{NewCommitMarkName(), {}};
  commit_group_ = &group;
  try {
    if (RestrictedTransaction) {
      for (size_t i = TransactionTables.size(); i-- > 0;)
        TransactionTables[i]->Commit(force_flush, end_transaction);
    } else {
      for (size_t i = tables_.size(); i-- > 0;) tables_[i]->Commit(force_flush, end_transaction);
    }
    commit_group_ = nullptr;
    FinishCommitGroup(group, force_flush);
  } catch (...) {
    commit_group_ = nullptr;
    // Whatever was written goes back; the tables' changes are gone with it.
    for (TDataTable* table : group.Prepared) {
      table->journal_->Undo(force_flush);
      table->DropChangesAfterFailedWrite();
    }
    if (!group.Prepared.empty()) commit_dropped_changes_ = true;
    TCleanupSteps released = release_regions();
    ClearPendingErrors();
    throw;
  }
  release_regions().RaiseFirst();
  if (!RestrictedTransaction && locks_ && end_transaction) locks_->TransUnlockAll();
}

void TDataDirectory::FinishCommitGroup(TCommitGroup& group, bool force_flush) {
  if (group.Prepared.empty()) return;
  for (TDataTable* table : group.Prepared) table->journal_->Apply(force_flush);
  if (group.Prepared.size() == 1) {
    group.Prepared[0]->journal_->Finish(force_flush);
    group.Prepared.clear();
    return;
  }
  TEngineFile mark(Engine(), group.Prepared[0]->journal_->MarkerPath(group.Marker), false);
  try {
    // The one write that commits every table of the group.
    mark.Create();
    mark.Close();
    // The mark's directory entry is what commits the group across a power loss.
    if (force_flush) TTableJournal::SyncDirectoryOf(mark.FileName(), Engine());
  } catch (...) {
    mark.Close();
    try {
      if (mark.Exists()) mark.Delete();
    } catch (...) {
      // The journals are undone next: a mark without live journals decides nothing.
    }
    throw;
  }
  bool all_dead = true;
  // Killed and flushed before the mark goes: a power loss must not find the journals live
  // and the mark gone.
  for (TDataTable* table : group.Prepared)
    all_dead = table->journal_->Forget(force_flush) && all_dead;
  group.Prepared.clear();
  // A journal that could not be killed is dead only through the mark, which then stays.
  try {
    if (all_dead) mark.Delete();
  } catch (...) {
    // A mark left behind only says that journals naming it are dead.
  }
  ClearPendingErrors();
}

std::string TDataDirectory::NewCommitMarkName() {
  static std::atomic<uint64_t> sequence{0};
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, "commit.%016llx.jcm",
                static_cast<unsigned long long>(generator() ^ ++sequence));
  return name;
}

void TDataDirectory::RollBackAfterFailedCommit() {
  bool damaged = std::exchange(commit_dropped_changes_, false);
  for (const auto& table : tables_) damaged = damaged || (table->TransactionDamaged());
  if (!damaged) return;
  try {
    Rollback();
  } catch (...) {
    // The commit's own failure is on its way; a failing clean-up must not replace it.
  }
  ClearPendingErrors();
}

void TDataDirectory::RefuseDamagedCommit() {
  const TDataTable* damaged = nullptr;
  auto check = [&](const TDataTable* table) {
    if (!damaged && table->TransactionDamaged()) damaged = table;
  };
  if (RestrictedTransaction)
    for (const TDataTable* table : TransactionTables) check(table);
  else
    for (const auto& table : tables_) check(table.get());
  if (!damaged) return;
  // A modification broke off half way through the caches: writing them would store a table
  // that is not sound. The whole transaction goes, as the session could only roll it back.
  const std::string name = damaged->DisplayName();
  try {
    Rollback();
  } catch (...) {
    // The refusal below is the error that matters; the rollback's clean-up was best effort.
  }
  ClearPendingErrors();
  Engine().RaiseEngineError(VARSEK_FILECORRUPT, {.TableName = name});
}

void TDataDirectory::Rollback() {
  if (!InTransaction || locking_disabled_) return;
  TCleanupSteps steps;
  if (RestrictedTransaction) {
    for (size_t i = TransactionTables.size(); i-- > 0;)
      steps.Run([&] { TransactionTables[i]->Rollback(); });
  } else {
    for (size_t i = tables_.size(); i-- > 0;) steps.Run([&] { tables_[i]->Rollback(); });
    if (locks_) steps.Run([&] { locks_->TransUnlockAll(); });
  }
  InTransaction = false;
  RestrictedTransaction = false;
  TransactionTables.clear();
  steps.Run([&] { CloseUnusedTables(); });
  steps.RaiseFirst();
  VARSEK_ASSERT(NoTableInTransaction());
}

bool TDataDirectory::NoTableInTransaction() const {
  return std::none_of(tables_.begin(), tables_.end(),
                      [](const auto& table) { return table->InTransaction(); });
}

void TDataDirectory::CommitIfActive() {
  if (InTransaction) Commit(true, true);
}

void TDataDirectory::CloseUnusedTables() {
  TCleanupSteps steps;
  for (size_t i = tables_.size(); i-- > 0;) {
    if (i >= tables_.size()) continue;
    const TDataTable& table = *tables_[i];
    if (table.OpenCount() > 0 || table.InTransaction()) continue;
    // A statement's table (one that ran in a transaction of its own) waits for the next one.
    if (table.cache_when_closed_ && !keep_tables_open_ && table.CanPark())
      steps.Run([&] { CacheTable(i); });
    else
      steps.Run([&] { FreeTableAt(i); });
  }
  steps.RaiseFirst();
}

}  // namespace varsek
