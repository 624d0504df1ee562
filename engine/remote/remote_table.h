// The remote form of a table object: a remote session's table as its cursors see it. The server
// opens the table's files, holds its locks and writes its changes; this object keeps the client
// copy of the table's description (which the cursor takes from the server's open reply) and the
// bookkeeping of the user locks the session holds through the server. The remote directory
// makes these (TRemoteDataDirectory::MakeTable).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/data_table.h"
#include "engine/core/table_locks.h"

namespace varsek {

class TDataDirectory;

class TRemoteDataTable final : public TDataTable {
 public:
  TRemoteDataTable(TDataDirectory& directory, std::string_view table_name,
                   std::string_view display_name);
  // Closed here, while this form's steps still run (the local form's destructor would close
  // it in the local form).
  ~TRemoteDataTable() override;

  // Nothing to write here: the server wrote each change when it made it.
  void FlushChanges(bool trim_pools = false, bool force_data_header = false,
                    bool force_os_flush = false, bool force_blob_header = false,
                    bool force_index_header = false) override;

 protected:
  // No files here.
  void OpenStorage(bool check_headers) override;
  // The user locks' bookkeeping is cleared; the server releases its locks itself.
  void CloseStorage(TCleanupSteps& steps, bool discard) override;

 private:
  // The lock bytes are the server's: every byte operation the user locks ask for succeeds
  // here without touching a file, and there is no slot or read lock to take.
  class TServerLockHost final : public TUserLockHost {
   public:
    explicit TServerLockHost(TRemoteDataTable& table) : table_(table) {}
    bool LockRecordByte(uint32_t /*record_number*/) override { return true; }
    bool UnlockRecordByte(uint32_t /*record_number*/) override { return true; }
    bool UnlockRecordRun(uint32_t /*first*/, uint32_t /*count*/) override { return true; }
    bool LockRecordRange() override { return true; }
    bool UnlockRecordRange() override { return true; }
    // The cursors ask the server for semaphores; none is held here.
    bool LockSemaphoreByte(uint32_t /*semaphore*/) override { return false; }
    bool UnlockSemaphoreByte(uint32_t /*semaphore*/) override { return false; }
    bool InTransaction() const override { return table_.InTransaction(); }
    TDataTableLocks* Slot() const override { return nullptr; }
    bool ReadLockTable() override { return false; }
    void ReadUnlockTable() override {}
    bool ReloadIfChanged() override { return false; }
    std::string LockDisplayName() const override { return table_.DisplayName(); }

   private:
    TRemoteDataTable& table_;
  };

  TServerLockHost lock_host_{*this};
};

}  // namespace varsek
