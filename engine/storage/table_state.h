// The open mode and transaction state of a shared table object, as one value that changes only
// through the named transitions below, each of which checks its precondition.
//
// Open states:
//   Closed   No files, no lock slot, no locks. The open mode of the next open (exclusive,
//            read-only asked for, temporary) may be set; in every other state it is fixed.
//   Open     The files are open (a remote session's table is open without files). ReadOnly
//            says what the open found: asked for, or a file could only be opened for reading.
//   Parked   Waiting in the directory's table cache: the caches, headers and descriptors are
//            kept, every handle and lock is given up. It counts as open for the table's users.
//
// Transaction states (None whenever the table is not Open):
//   None        Every flush writes the changes to the files.
//   Active      Changes stay in the caches until the transaction commits; a flush only marks
//               the headers changed.
//   Committing  A commit is writing what the transaction cached: the flushes write, as they do
//               outside a transaction.
//   Damaged     A change in the transaction failed after it had begun changing the caches, or a
//               commit's failed write dropped them: what they hold is no longer a sound table,
//               so the transaction can only be rolled back.
//
// A journaled change (an exclusive table's index build, emptying) runs only while Open and
// outside a transaction: its writes reach the files at once, the old bytes through the journal.
//
// Transitions (state before -> after):
//   SetOpenMode             Closed -> Closed
//   Open                    Closed -> Open
//   SetOpenedReadOnly       Open -> Open
//   Park                    Open, None, no journaled change -> Parked
//   Resume                  Parked -> Open
//   Close                   Open or Parked, None -> Closed (an unfinished journaled change ends)
//   BeginTransaction        Open, writable, None -> Active
//   MarkTransactionDamaged  Active or Damaged -> Damaged
//   BeginCommit             Active -> Committing
//   EndCommit               Committing -> Active (intermediate commit) or None
//   FailCommit              Committing -> Active, or Damaged when the changes were dropped
//   EndTransaction          Active or Damaged -> None (a rollback)
//   BeginJournaledChange    Open, None, no journaled change -> in a journaled change
//   EndJournaledChange      in a journaled change -> not
#pragma once

#include <cstdint>

#include "engine/util/debug_assert.h"

namespace varsek {

enum class TTableOpenState : uint8_t { Closed, Open, Parked };
enum class TTableTransaction : uint8_t { None, Active, Committing, Damaged };

class TTableState {
 public:
  TTableOpenState OpenState() const { return open_; }
  TTableTransaction Transaction() const { return transaction_; }

  // Open or parked.
  bool IsOpen() const { return open_ != TTableOpenState::Closed; }
  bool Parked() const { return open_ == TTableOpenState::Parked; }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnlyRequested() const { return read_only_requested_; }
  bool Temporary() const { return temporary_; }
  bool ReadOnly() const { return read_only_; }
  bool ReadOnlyByAttribute() const { return read_only_by_attribute_; }
  // Changes stay in the caches until the commit (a commit being written is outside).
  bool InTransaction() const {
    return transaction_ == TTableTransaction::Active || transaction_ == TTableTransaction::Damaged;
  }
  bool TransactionDamaged() const { return transaction_ == TTableTransaction::Damaged; }
  bool Committing() const { return transaction_ == TTableTransaction::Committing; }
  bool InJournaledChange() const { return journaled_change_; }

  // --- transitions ---

  // The open mode of the next open. Ignored while the table is open, as its files are.
  void SetOpenMode(bool exclusive, bool read_only_requested, bool temporary) {
    if (IsOpen()) return;
    exclusive_ = exclusive;
    read_only_requested_ = read_only_requested;
    temporary_ = temporary;
  }
  void Open() {
    VARSEK_ASSERT(open_ == TTableOpenState::Closed && transaction_ == TTableTransaction::None &&
                  !journaled_change_);
    open_ = TTableOpenState::Open;
    read_only_ = read_only_by_attribute_ = false;
  }
  // What opening the files found; a file that carries the read-only attribute makes the whole
  // table read-only.
  void SetOpenedReadOnly(bool read_only, bool by_attribute) {
    VARSEK_ASSERT(open_ == TTableOpenState::Open && transaction_ == TTableTransaction::None);
    read_only_ = read_only || by_attribute;
    read_only_by_attribute_ = by_attribute;
  }
  void Park() {
    VARSEK_ASSERT(open_ == TTableOpenState::Open && transaction_ == TTableTransaction::None &&
                  !journaled_change_ && !exclusive_);
    open_ = TTableOpenState::Parked;
  }
  void Resume() {
    VARSEK_ASSERT(open_ == TTableOpenState::Parked && transaction_ == TTableTransaction::None);
    open_ = TTableOpenState::Open;
  }
  void Close() {
    VARSEK_ASSERT(IsOpen() && transaction_ == TTableTransaction::None);
    open_ = TTableOpenState::Closed;
    read_only_ = read_only_by_attribute_ = false;
    journaled_change_ = false;
  }

  void BeginTransaction() {
    VARSEK_ASSERT(open_ == TTableOpenState::Open && !read_only_ &&
                  transaction_ == TTableTransaction::None && !journaled_change_);
    transaction_ = TTableTransaction::Active;
  }
  void MarkTransactionDamaged() {
    VARSEK_ASSERT(InTransaction());
    transaction_ = TTableTransaction::Damaged;
  }
  void BeginCommit() {
    // The directory refuses to commit a damaged transaction: it can only be rolled back.
    VARSEK_ASSERT(open_ == TTableOpenState::Open && transaction_ == TTableTransaction::Active);
    transaction_ = TTableTransaction::Committing;
  }
  // With stay_in_transaction (an intermediate commit) the table goes on in the transaction.
  void EndCommit(bool stay_in_transaction) {
    VARSEK_ASSERT(transaction_ == TTableTransaction::Committing);
    transaction_ = stay_in_transaction ? TTableTransaction::Active : TTableTransaction::None;
  }
  // What was not written stays cached and may be committed again, unless a failed write
  // dropped the changes.
  void FailCommit(bool changes_dropped) {
    VARSEK_ASSERT(transaction_ == TTableTransaction::Committing);
    transaction_ = changes_dropped ? TTableTransaction::Damaged : TTableTransaction::Active;
  }
  void EndTransaction() {
    VARSEK_ASSERT(InTransaction());
    transaction_ = TTableTransaction::None;
  }

  void BeginJournaledChange() {
    VARSEK_ASSERT(open_ == TTableOpenState::Open && transaction_ == TTableTransaction::None &&
                  !journaled_change_);
    journaled_change_ = true;
  }
  void EndJournaledChange() {
    VARSEK_ASSERT(journaled_change_);
    journaled_change_ = false;
  }

 private:
  TTableOpenState open_ = TTableOpenState::Closed;
  TTableTransaction transaction_ = TTableTransaction::None;
  bool exclusive_ = false;
  bool read_only_requested_ = false;
  bool temporary_ = false;
  bool read_only_ = false;
  bool read_only_by_attribute_ = false;
  bool journaled_change_ = false;
};

}  // namespace varsek
