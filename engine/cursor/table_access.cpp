/*
 * Gives whole-table operations their cursor's internals: the checks before a table change, the
 * cursor's reset after it, the record writer's steps, one-operation runs, raw record reads and the
 * saving and restoring of the active index and range. A change is bracketed by BeginTableChange
 * before it and AfterTableChange after it.
 */
#include "engine/cursor/table_access.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_run.h"
#include "engine/storage/data_file.h"
#include "engine/util/error_codes.h"

namespace varsek {

// The checks run before the edit lock is released, so a failing check raises with the lock still
// held.
void TTableAccess::BeginTableChange() {
  TDataCursor& c = cursor_;
  c.RequireLocal();
  c.RequireOpen();
  c.directory_.CheckChangesAllowed(c.table_name_);
  if (!c.exclusive_) c.Raise(VARSEK_NEEDEXCLACCESS);
  if (c.read_only_) c.Raise(VARSEK_OSEACCES);
  c.writer_.CancelEditLock();
}

void TTableAccess::AfterTableChange(bool reset_order) {
  TDataCursor& c = cursor_;
  // The full-text parameters and descriptors may have changed with the table.
  c.writer_.ForgetTableState();
  // Clears every range flag and selects index 0, so bounds are later computed over the whole
  // primary order.
  if (reset_order) {
    c.range_active_ = c.range_has_start_ = c.range_has_end_ = false;
    c.SelectIndex(0);
  }
  c.refresh_pending_ = true;
  c.SetToBegin();
  c.RefreshFiltersAfterTableChange();
}

TRecord* TTableAccess::PinRecord(uint32_t number) { return cursor_.writer_.PinRecord(number); }

void TTableAccess::IndexText(const uint8_t* old_image, const uint8_t* new_image, uint32_t number) {
  cursor_.writer_.IndexText(old_image, new_image, number);
}

void TTableAccess::ReleaseBlobChains(uint8_t* image) { cursor_.writer_.ReleaseBlobChains(image); }

void TTableAccess::RequireRights(uint32_t rights) { cursor_.RequireRights(rights); }

void TTableAccess::RunOperation(const std::function<void()>& body) {
  cursor_.RequireLocal();
  cursor_.Run(body);
}

bool TTableAccess::ReadStoredRecord(uint32_t number, uint8_t* image) {
  TDataCursor& c = cursor_;
  bool found = false;
  RunOperation([&] {
    // Valid numbers are 1 to UnitCount: with 10 units, 0 and 11 both give false and leave `image`
    // untouched.
    found = number != 0 && number <= c.table_->DataFile().UnitCount();
    if (found) c.ReadRecord(number, TReadDirection::None, image);
  });
  return found;
}

TTableAccess::TOrderState TTableAccess::SaveOrder() const {
  const TDataCursor& c = cursor_;
  return {c.index_,         c.range_active_,    c.range_has_start_,
          c.range_has_end_, c.range_start_key_, c.range_end_key_};
}

void TTableAccess::RestoreOrder(const TOrderState& order) {
  TDataCursor& c = cursor_;
  RunOperation([&] {
    // The range fields are written after SelectIndex, so ComputeBounds and Refind see the restored
    // range and not what selecting the index left.
    c.SelectIndex(order.Index);
    c.range_active_ = order.RangeActive;
    c.range_has_start_ = order.RangeHasStart;
    c.range_has_end_ = order.RangeHasEnd;
    c.range_start_key_ = order.RangeStartKey;
    c.range_end_key_ = order.RangeEndKey;
    c.ComputeBounds();
    c.Refind();
  });
}

}  // namespace varsek
