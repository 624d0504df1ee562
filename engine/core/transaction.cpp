// Transactions of a database directory. The engine keeps no log: a transaction keeps every
// change in the tables' caches and writes nothing until commit, and a rollback drops the
// caches. Other writers are kept out by the lock file's transaction bytes, which every writer
// outside a transaction takes as well:
//   - a restricted transaction holds the transaction bytes of its tables, taken in slot order
//     so that concurrent restricted transactions never wait on each other in a circle;
//   - an unrestricted one holds the whole transaction region, and its commit the all-tables
//     write region, which keeps every reader out while the changes are written.
#include <algorithm>
#include <utility>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/database_rights.h"
#include "engine/core/lock_file.h"
#include "engine/util/cleanup_steps.h"
#include "engine/util/engine_error.h"
#include "engine/util/short_text.h"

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
  if (IsRemote()) return RemoteStartTransaction(tables);
  // A transaction holds the writers of the database up: a right that writes is needed.
  session_.CheckAnyRight(*this, kRightsThatWrite);
  if (locking_disabled_ || InTransaction) return;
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
      // Called while the start's own failure is on its way; every joined table is still rolled back.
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
  if (IsRemote()) return RemoteCommit(force_flush, end_transaction);
  if (!InTransaction || locking_disabled_) return;
  RefuseDamagedCommit();
  if (RestrictedTransaction) {
    for (size_t i = TransactionTables.size(); i-- > 0;)
      TransactionTables[i]->Commit(force_flush, end_transaction);
  } else {
    if (locks_) {
      // The all-tables region covers every table region: read bytes this session still holds
      // would block it.
      for (const auto& table : tables_)
        if (TDataTableLocks* slot = table->Slot(); slot && slot->ReadLocked()) slot->ReadUnlock();
      locks_->WriteLockAll();
    }
    try {
      for (size_t i = tables_.size(); i-- > 0;) tables_[i]->Commit(force_flush, end_transaction);
    } catch (...) {
      if (locks_) {
        try {
          locks_->WriteUnlockAll();
        } catch (...) {
          // The commit's own failure is on its way; a failing clean-up must not replace it.
        }
      }
      throw;
    }
    if (locks_) {
      locks_->WriteUnlockAll();
      if (end_transaction) locks_->TransUnlockAll();
    }
  }
  if (!end_transaction) return;
  InTransaction = false;
  RestrictedTransaction = false;
  TransactionTables.clear();
  CloseUnusedTables();
}

void TDataDirectory::RefuseDamagedCommit() {
  const TDataTable* damaged = nullptr;
  auto check = [&](const TDataTable* table) {
    if (!damaged && table->InTransaction && table->TransactionDamaged) damaged = table;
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
  if (IsRemote()) return RemoteRollback();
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
}

void TDataDirectory::CommitIfActive() {
  if (InTransaction) Commit(true, true);
}

void TDataDirectory::CloseUnusedTables() {
  TCleanupSteps steps;
  for (size_t i = tables_.size(); i-- > 0;) {
    if (i >= tables_.size()) continue;
    const TDataTable& table = *tables_[i];
    if (table.OpenCount() > 0 || table.InTransaction) continue;
    steps.Run([&] { FreeTableAt(i); });
  }
  steps.RaiseFirst();
}

}  // namespace varsek
