// The shared table object as far as the table files need it: the owner of a table's three
// buffered files, which tells them about the session's flush and change-detection settings,
// the table's encryption, transactions and exclusive use, and takes the read lock on a cache
// miss.
//
// This is the small first form of the table object; the lock file, directories, cursors and
// transactions complete it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/crypto_hooks.h"

namespace varsek {

class TDataEngine;

class TDataTable {
 public:
  TDataTable(TDataEngine& engine, std::string table_name) :
      engine_(engine), table_name_(std::move(table_name)) {}
  virtual ~TDataTable() = default;

  TDataEngine& Engine() const { return engine_; }
  const std::string& TableName() const { return table_name_; }

  // Session settings that shape the table files' behaviour.
  bool ForceBufferFlush = false;
  bool StrictChangeDetection = false;

  // Open mode and transaction state.
  bool OpenedExclusively = false;
  bool InTransaction = false;

  // Set when any of the table's files was written since the table was opened.
  bool WrittenSinceOpen = false;
  void MarkWritten() { WrittenSinceOpen = true; }

  // The cipher context of the table's password when the table is encrypted, else null.
  CryptoContext* Cipher = nullptr;

  // Takes the table's read lock before a unit is read from disk. Returns false when another
  // process changed the table meanwhile, in which case the caches have been emptied and the
  // caller restarts from a known position. Without a lock file nothing can have changed.
  virtual bool ReadLockForCacheMiss() { return true; }

 private:
  TDataEngine& engine_;
  std::string table_name_;
};

}  // namespace varsek
