/*
 * Checks the state machine of TTableState, which tracks whether a table is open, parked or closed
 * and where its transaction stands. One table-driven test walks a single state through a table's
 * whole life and checks every query after each step. Two smaller tests pin the open-mode rules and
 * the journaled-change rules. A death test, built only when assertions are on, checks that a
 * transition made from the wrong state stops the process. The steps share one TTableState and run
 * in order, so each row expects the state that the rows before it left.
 */
#include "engine/storage/table_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace varsek {
namespace {

using Open = TTableOpenState;
using Tx = TTableTransaction;

// One row of the life table: a label printed when an expectation fails, the transition applied to
// the shared state, and the answers the queries must give right after it.
struct TStep {
  std::string name;
  std::function<void(TTableState&)> transition;
  Open open;
  Tx transaction;
  // Kept apart from transaction because the rows show they differ: InTransaction is false while a
  // commit is running (Committing) and true in the Damaged state.
  bool in_transaction;
};

// One table's life: every transition, and what the state answers after it.
TEST(TableStateTest, TransitionsLeadThroughTheTableLife) {
  // Each row starts from the state left by the row before. FailCommit(false) goes back to Active
  // with the changes kept, and FailCommit(true) goes to Damaged. EndCommit(true) keeps the
  // transaction Active, while EndCommit(false) ends it. In these rows Damaged is left only through
  // EndTransaction.
  const std::vector<TStep> steps = {
      {"open", [](TTableState& s) { s.Open(); }, Open::Open, Tx::None, false},
      {"begin", [](TTableState& s) { s.BeginTransaction(); }, Open::Open, Tx::Active, true},
      {"commit starts", [](TTableState& s) { s.BeginCommit(); }, Open::Open, Tx::Committing, false},
      {"commit fails, changes kept", [](TTableState& s) { s.FailCommit(false); }, Open::Open,
       Tx::Active, true},
      {"commit starts again", [](TTableState& s) { s.BeginCommit(); }, Open::Open, Tx::Committing,
       false},
      {"intermediate commit", [](TTableState& s) { s.EndCommit(true); }, Open::Open, Tx::Active,
       true},
      {"commit starts a third time", [](TTableState& s) { s.BeginCommit(); }, Open::Open,
       Tx::Committing, false},
      {"commit fails, changes dropped", [](TTableState& s) { s.FailCommit(true); }, Open::Open,
       Tx::Damaged, true},
      {"rollback", [](TTableState& s) { s.EndTransaction(); }, Open::Open, Tx::None, false},
      {"begin again", [](TTableState& s) { s.BeginTransaction(); }, Open::Open, Tx::Active, true},
      {"a change fails", [](TTableState& s) { s.MarkTransactionDamaged(); }, Open::Open,
       Tx::Damaged, true},
      {"rollback again", [](TTableState& s) { s.EndTransaction(); }, Open::Open, Tx::None, false},
      {"begin, commit", [](TTableState& s) { s.BeginTransaction(), s.BeginCommit(); }, Open::Open,
       Tx::Committing, false},
      {"final commit", [](TTableState& s) { s.EndCommit(false); }, Open::Open, Tx::None, false},
      {"park", [](TTableState& s) { s.Park(); }, Open::Parked, Tx::None, false},
      {"resume", [](TTableState& s) { s.Resume(); }, Open::Open, Tx::None, false},
      {"park again", [](TTableState& s) { s.Park(); }, Open::Parked, Tx::None, false},
      {"close while parked", [](TTableState& s) { s.Close(); }, Open::Closed, Tx::None, false},
  };
  // A fresh state is closed, so the first row has to open it.
  TTableState state;
  EXPECT_FALSE(state.IsOpen());
  for (const TStep& step : steps) {
    step.transition(state);
    EXPECT_EQ(state.OpenState(), step.open) << step.name;
    EXPECT_EQ(state.Transaction(), step.transaction) << step.name;
    EXPECT_EQ(state.InTransaction(), step.in_transaction) << step.name;
    // The other three queries are checked against values worked out from the row. A Parked table
    // therefore has to answer true to IsOpen.
    EXPECT_EQ(state.TransactionDamaged(), step.transaction == Tx::Damaged) << step.name;
    EXPECT_EQ(state.IsOpen(), step.open != Open::Closed) << step.name;
    EXPECT_EQ(state.Parked(), step.open == Open::Parked) << step.name;
  }
}

// SetOpenMode takes exclusive, read-only requested and temporary in that order. While the table is
// closed each call replaces the whole mode, so the second call turns exclusive and temporary off
// again.
TEST(TableStateTest, TheOpenModeIsFixedWhileOpenAndTheFoundReadOnlyGoesWithTheClose) {
  TTableState state;
  state.SetOpenMode(true, true, true);
  EXPECT_TRUE(state.Exclusive() && state.ReadOnlyRequested() && state.Temporary());
  state.SetOpenMode(false, true, false);
  state.Open();
  state.SetOpenedReadOnly(false, true);  // a file carries the read-only attribute
  // Here the second flag of SetOpenedReadOnly is enough on its own to make the table read-only.
  EXPECT_TRUE(state.ReadOnly());
  EXPECT_TRUE(state.ReadOnlyByAttribute());
  state.SetOpenMode(true, false, true);  // ignored while open
  EXPECT_FALSE(state.Exclusive());
  EXPECT_TRUE(state.ReadOnlyRequested());
  EXPECT_FALSE(state.Temporary());
  // Close drops what the open found (ReadOnly, ReadOnlyByAttribute) but keeps the mode that was
  // asked for, as the next three checks show.
  state.Close();
  EXPECT_FALSE(state.ReadOnly());
  EXPECT_FALSE(state.ReadOnlyByAttribute());
  EXPECT_TRUE(state.ReadOnlyRequested()) << "the mode asked for stays for the next open";
}

// The table is opened exclusive here. Close ends a journaled change that is still open without it
// being a fault, unlike a Close inside a transaction in the death test.
TEST(TableStateTest, AJournaledChangeEndsWithItsEndOrWithTheClose) {
  TTableState state;
  state.SetOpenMode(true, false, false);
  state.Open();
  state.BeginJournaledChange();
  EXPECT_TRUE(state.InJournaledChange());
  state.EndJournaledChange();
  EXPECT_FALSE(state.InJournaledChange());
  state.BeginJournaledChange();
  state.Close();
  EXPECT_FALSE(state.InJournaledChange());
}

#if VARSEK_ASSERTIONS_ON
// A transition out of its state is a fault of the engine: it stops at once.
TEST(TableStateDeathTest, ATransitionOutOfItsStateIsAnEngineFault) {
  // The threadsafe style runs the test binary again for each death check instead of only forking
  // the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<std::string, std::function<void(TTableState&)>>> faults = {
      {"a transaction on a closed table", [](TTableState& s) { s.BeginTransaction(); }},
      {"a transaction on a read-only table",
       [](TTableState& s) { s.Open(), s.SetOpenedReadOnly(true, false), s.BeginTransaction(); }},
      {"a commit of a damaged transaction",
       [](TTableState& s) {
         // The comma operator runs the calls left to right, and only the last call is the one
         // expected to trip the assertion.
         s.Open(), s.BeginTransaction(), s.MarkTransactionDamaged(), s.BeginCommit();
       }},
      {"a table closed inside its transaction",
       [](TTableState& s) { s.Open(), s.BeginTransaction(), s.Close(); }},
      {"a table parked inside its transaction",
       [](TTableState& s) { s.Open(), s.BeginTransaction(), s.Park(); }},
      {"an exclusive table parked",
       [](TTableState& s) { s.SetOpenMode(true, false, false), s.Open(), s.Park(); }},
      {"a resume of a table that is not parked", [](TTableState& s) { s.Open(), s.Resume(); }},
      {"a journaled change inside a transaction",
       [](TTableState& s) { s.Open(), s.BeginTransaction(), s.BeginJournaledChange(); }},
      {"a table opened twice", [](TTableState& s) { s.Open(), s.Open(); }},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    // Each case gets its own fresh, closed state, so nothing done in one case carries into the
    // next.
    TTableState state;
    // The child process must die and print the engine's assertion prefix. A normal return, or a
    // death with other output, fails the case.
    EXPECT_DEATH(fault(state), "VARSEK assertion failed");
  }
}
#endif

}  // namespace
}  // namespace varsek
