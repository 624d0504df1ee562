/*
 * Owns a SELECT's cursor for the result's lifetime. A canned result owns its table and reaches the
 * cursor through it; a live result frees the cursor itself.
 */
#include "engine/sql/query_result.h"

#include "engine/cursor/data_cursor.h"
#include "engine/sql/select_result_table.h"

namespace varsek {

TQueryResult::TQueryResult(TDataCursor* cursor, bool live)
    : cursor_(cursor), cursor_serial_(cursor->SafeSerial()), live_(live) {
  cursor_->SetToBegin();
}

TQueryResult::TQueryResult(std::unique_ptr<TResultTable> table)
    : cursor_(&table->Cursor()), table_(std::move(table)), live_(false) {
  cursor_->SetToBegin();
}

uint32_t TQueryResult::RowCount() const { return cursor_->RecordCount(); }

TQueryResult::~TQueryResult() {
  if (table_) {
    table_.reset();
  } else if (cursor_ && TSafeObject::IsLiveObject(cursor_, cursor_serial_)) {
    TDataCursor::FreeCursor(cursor_);
  }
}

}  // namespace varsek
