// Whole-table operations of the cursor: empty, create, delete, rename, copy, optimize, alter and
// upgrade. Verification and repair live in table_verify.cpp, index changes in
// index_maintenance.cpp.
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/varsekcn.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/text_index.h"

namespace varsek {

void TDataCursor::EmptyTable() {
  RequireOpen();
  directory_.CheckChangesAllowed(table_name_);
  if (!exclusive_) Raise(VARSEK_NEEDEXCLACCESS);
  if (read_only_) Raise(VARSEK_OSEACCES);
  CancelEditLock();
  text_indexer_.reset();
  table_->Empty();
  // Every header is written, so that the change counters tell any cached reader.
  table_->FlushChanges(false, true, false, table_->BlobFileOpen(), true);
  refresh_pending_ = true;
  SetToBegin();
}

}  // namespace varsek
