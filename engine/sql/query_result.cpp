#include "engine/sql/query_result.h"

#include "engine/cursor/data_cursor.h"
#include "engine/sql/select_result_table.h"

namespace varsek {

TQueryResult::TQueryResult(TDataCursor* live_cursor)
    : cursor_(live_cursor), cursor_serial_(live_cursor->SafeSerial()) {
  cursor_->SetToBegin();
}

TQueryResult::TQueryResult(std::unique_ptr<TResultTable> table)
    : cursor_(&table->Cursor()), table_(std::move(table)) {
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
