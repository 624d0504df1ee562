#include "engine/cursor/table_operations.h"

#include <atomic>

#include "engine/core/data_table.h"
#include "engine/util/debug_assert.h"

namespace varsek {

namespace {

// Set by every remote session made (always to the same form); read by each remote cursor made.
std::atomic<TTableOperations*> remote_operations{nullptr};

}  // namespace

TLocalTableOperations& TLocalTableOperations::Instance() {
  static TLocalTableOperations operations;
  return operations;
}

void SetRemoteTableOperations(TTableOperations& operations) {
  remote_operations.store(&operations, std::memory_order_release);
}

TTableOperations& RemoteTableOperations() {
  TTableOperations* operations = remote_operations.load(std::memory_order_acquire);
  // Only a remote session makes remote directories, and it sets the form first.
  VARSEK_ASSERT(operations != nullptr);
  return *operations;
}

uint64_t TLocalTableOperations::TableSize(const TDataCursor& cursor) {
  return cursor.Table()->TableSize();
}

}  // namespace varsek
