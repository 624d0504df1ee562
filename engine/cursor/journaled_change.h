// A change of an exclusive table written in place through its journal for the length of a
// scope (TDataTable::BeginJournaledChange): ended with Done, or rolled back when the scope is
// left without it (by an error), so that the table's files hold the whole change or none of it.
#pragma once

#include "engine/core/data_table.h"
#include "engine/util/engine_error.h"

namespace varsek {

class TJournaledChange {
 public:
  explicit TJournaledChange(TDataTable& table) : table_(table) { table_.BeginJournaledChange(); }
  ~TJournaledChange() {
    if (done_) return;
    try {
      table_.AbandonJournaledChange();
    } catch (...) {
      // A destructor on the way of the change's own error: the journal stays for the next open.
    }
    ClearPendingErrors();
  }
  TJournaledChange(const TJournaledChange&) = delete;
  TJournaledChange& operator=(const TJournaledChange&) = delete;

  // The change goes through the journal (the table has one and is exclusive): a failure is
  // undone by Abandon, nothing else needs putting back.
  bool Journaled() const { return table_.InJournaledChange(); }

  // Writes what is left of the change and ends it.
  void Done() {
    done_ = true;
    table_.EndJournaledChange();
  }
  // Puts the files back as they were before the change and reads them again.
  void Abandon() {
    done_ = true;
    table_.AbandonJournaledChange();
  }

 private:
  TDataTable& table_;
  bool done_ = false;
};

}  // namespace varsek
