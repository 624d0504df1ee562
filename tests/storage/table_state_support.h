// A table object whose transaction state a file test sets directly, as a transaction of the
// directory would, without opening the table's own files.
#pragma once

#include "engine/core/data_table.h"

namespace varsek::testing {

class TStateTestTable : public TDataTable {
 public:
  using TDataTable::TDataTable;
  ~TStateTestTable() override { SetInTransaction(false); }
  void SetInTransaction(bool value) {
    TTableState& state = MutableState();
    if (value == state.InTransaction()) return;
    if (value) {
      state.Open();
      state.BeginTransaction();
    } else {
      state.EndTransaction();
      state.Close();
    }
  }
};

}  // namespace varsek::testing
