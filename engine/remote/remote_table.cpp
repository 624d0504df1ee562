/*
 * Gives a remote session's table a form that leaves files and locks to the server. The constructor
 * points the user-lock bookkeeping at lock_host_, which is already constructed when the body runs.
 * Flushing and opening storage do nothing, and closing only clears the session's record-lock
 * bookkeeping.
 */
#include "engine/remote/remote_table.h"

#include "engine/util/cleanup_steps.h"

namespace varsek {

TRemoteDataTable::TRemoteDataTable(TDataDirectory& directory, std::string_view table_name,
                                   std::string_view display_name)
    : TDataTable(directory, table_name, display_name) {
  UseLockHost(lock_host_);
}

TRemoteDataTable::~TRemoteDataTable() {
  try {
    CloseCompletely(false);
  } catch (...) {
    // A destructor must not throw.
  }
}

void TRemoteDataTable::FlushChanges(bool /*trim_pools*/, bool /*force_data_header*/,
                                    bool /*force_os_flush*/, bool /*force_blob_header*/,
                                    bool /*force_index_header*/) {}

void TRemoteDataTable::OpenStorage(bool /*check_headers*/) {}

void TRemoteDataTable::CloseStorage(TCleanupSteps& steps, bool /*discard*/) {
  steps.Run([&] { ReleaseRecordLocks(false); });
}

}  // namespace varsek
