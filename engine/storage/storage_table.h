// What the buffered files need from the table that owns them: its names for messages, the
// session settings and open state that decide when units are flushed and re-read, the cipher,
// and the read lock taken on a cache miss. The shared table object implements it.
#pragma once

#include <string>
#include <string_view>

#include "engine/storage/crypto_hooks.h"
#include "engine/storage/storage_engine.h"
#include "engine/storage/table_state.h"

namespace varsek {

class TStorageTable {
 public:
  virtual ~TStorageTable() = default;

  // The engine object the table's files belong to.
  TStorageEngine& StorageEngine() const { return storage_engine_; }
  const std::string& TableName() const { return table_name_; }
  // The name messages use: the display name, or the table name when none was given.
  const std::string& DisplayName() const {
    return display_name_.empty() ? table_name_ : display_name_;
  }
  // Cut to 255 characters.
  void SetDisplayName(std::string_view name);

  // Session settings that shape the table files' behaviour; taken from the session when the
  // table opens and before every lock and flush.
  bool ForceBufferFlush = false;
  bool StrictChangeDetection = false;

  // Open mode and transaction state (table_state.h): read here, changed only by the table
  // object that owns the files, through the state's transitions.
  const TTableState& State() const { return state_; }
  bool Exclusive() const { return state_.Exclusive(); }
  bool InTransaction() const { return state_.InTransaction(); }
  // A modification inside the transaction failed after it had begun changing the caches: what
  // they hold is no longer a sound table and must be rolled back, not committed.
  bool TransactionDamaged() const { return state_.TransactionDamaged(); }

  // A shared table's changes reach its files only through its journaled flush: the cache grows
  // rather than write a dirty unit early to make room.
  bool KeepDirtyUntilFlush = false;
  // Set when any of the table's files was written since the table was opened.
  bool WrittenSinceOpen = false;
  void MarkWritten() { WrittenSinceOpen = true; }
  bool Written() const { return WrittenSinceOpen; }

  // The cipher context of the table's password when the table is encrypted, else null.
  CryptoContext* Cipher = nullptr;

  // Takes the table's read lock before a unit is read from disk. Returns false when another
  // process changed the table meanwhile, in which case the caches have been emptied and the
  // caller restarts from a known position. The lock stays held until the operation that caused
  // the miss ends with ReadUnlockTable. Without a lock slot nothing can have changed.
  virtual bool ReadLockForCacheMiss() { return true; }
  // Called before a dirty unit is written early, outside a flush, to make room in the cache.
  virtual void BeforeEarlyWrite() {}

 protected:
  TStorageTable(TStorageEngine& engine, std::string table_name, std::string_view display_name);
  // For the owner's transitions.
  TTableState& MutableState() { return state_; }

 private:
  TStorageEngine& storage_engine_;
  std::string table_name_;
  std::string display_name_;  // empty: messages use the table name
  TTableState state_;
};

}  // namespace varsek
