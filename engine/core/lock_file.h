// The lock file of a database directory and the lock regions it carries.
//
// Every database directory holds a lock file (the engine's LockFileName, "varsek.lck"). Its only
// content is the table list, which gives every table a slot number for the life of the file:
//
//   offset 0  4 bytes  ListVersion: signed 32-bit, next value (2147483647 -> 1) at every write
//   offset 4  4 bytes  ListLength: 4 + the bytes of the names
//   offset 8           the names, each a length byte and that many characters (table name
//                      without path and extension); the 1-based position is the slot number
//
// The list only grows, to at most 4096 names. Everything else is byte-range locks far beyond
// the end of the file, below the engine's LockRegionTop T (R = T - 65535 - 4096):
//
//   directory region          T - 65535 .. T - 1        read lock: one random byte;
//                                                       write lock: all of it
//   transaction region        R .. R + 4095             all-tables transaction lock: all of it;
//                                                       table s's transaction byte: T - 65535 - s
//   table region of slot s    R - 65535 s .. + 65534    read lock: one random byte;
//                                                       write lock: all of it
//   all-tables region         R - 4096 * 65535 .. R - 1 all-tables write lock (commit of an
//                                                       unrestricted transaction)
//
// A session is used by one thread at a time, so these objects take no lock of their own; the
// lock bytes are the only coordination between sessions and processes. All sessions of a
// process share one file object, whose byte locks conflict with each other as with another
// process's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/engine_file.h"
#include "platform/date_time.h"

namespace varsek {

class TDataDirectory;
class TDataDirectoryLocks;
class TDataEngine;

// The lock file's table list.
namespace lock_list {
inline constexpr size_t kListVersionOffset = 0;
inline constexpr size_t kListLengthOffset = 4;
inline constexpr size_t kNamesOffset = 8;
inline constexpr int32_t kMaxSlots = 4096;
}  // namespace lock_list

// Bits of TDataTableLocks::LockFlags.
inline constexpr uint8_t kSlotReadLocked = 1;
inline constexpr uint8_t kSlotWriteLocked = 2;
inline constexpr uint8_t kSlotTransLocked = 4;

// The directory locks always wait 3 ms between their 32768 retries.
inline constexpr uint16_t kDirectoryLockWaitTime = 3;
inline constexpr uint16_t kDirectoryLockRetryCount = 32768;

// Opening the lock file: 11 attempts, 100 ms apart.
inline constexpr int kLockFileOpenAttempts = 11;
inline constexpr uint32_t kLockFileOpenWaitTime = 100;

// Runs attempt() until it returns true; after each failure it sleeps wait_ms milliseconds, and
// it gives up (false) once the failures exceed tries, that is after attempt tries + 1.
template <class Attempt>
bool TryWithRetries(Attempt&& attempt, uint32_t tries, uint32_t wait_ms) {
  for (uint32_t failures = 0;;) {
    if (attempt()) return true;
    if (++failures > tries) return false;
    platform::SleepMs(wait_ms);
  }
}

// TryLock(Offset, Length, Tries, WaitMs): locks a range of a file with retries.
bool TryLock(TEngineFile& file, uint64_t offset, uint64_t length, uint32_t tries, uint32_t wait_ms);

// A read lock on a region of 65535 bytes: before every attempt a fresh p := max(1, random(65535))
// is drawn and the byte at region_start + p - 1 is locked. Returns the byte's index within the
// region (p - 1), or -1 when every attempt failed.
int32_t TryReadLock(TDataEngine& engine, TEngineFile& file, uint64_t region_start, uint32_t tries,
                    uint32_t wait_ms);

// Placement of the lock-file regions for the engine's current LockRegionTop.
uint64_t DirectoryRegionStart(const TDataEngine& engine);                   // T - 65535
uint64_t TransRegionStart(const TDataEngine& engine);                       // R = T - 65535 - 4096
uint64_t TransByte(const TDataEngine& engine, int32_t slot_number);         // T - 65535 - s
uint64_t TableRegionStart(const TDataEngine& engine, int32_t slot_number);  // R - 65535 s
uint64_t AllTablesRegionStart(const TDataEngine& engine);                   // R - 4096 * 65535

// The name a table has in the lock file's list: without directory and extension, at most 255
// characters.
std::string LockListName(std::string_view table_name);

// One slot of the table list: the locks a directory object holds on one table's regions.
class TDataTableLocks {
 public:
  TDataTableLocks(TDataDirectoryLocks& directory, int32_t slot_number, std::string_view table_name);
  TDataTableLocks(const TDataTableLocks&) = delete;
  TDataTableLocks& operator=(const TDataTableLocks&) = delete;

  TDataDirectoryLocks& Directory() const { return directory_; }
  int32_t SlotNumber() const { return slot_number_; }
  const std::string& TableName() const { return table_name_; }
  uint8_t LockFlags() const { return lock_flags_; }
  bool ReadLocked() const { return lock_flags_ & kSlotReadLocked; }
  bool WriteLocked() const { return lock_flags_ & kSlotWriteLocked; }
  bool TransLocked() const { return lock_flags_ & kSlotTransLocked; }
  // The byte of the table region held for the read lock (0 .. 65533 from the region start).
  uint16_t ReadByte() const { return read_byte_; }

  // While the directory's LockingDisabled is set every operation below succeeds doing nothing
  // (the lock operations answer false).

  // Nothing (false) when the slot already holds a read, write or transaction lock; otherwise
  // one random byte of the table region with the engine's read settings (10225 when none can
  // be had) and true.
  bool ReadLock();
  // Releases the read byte when held (10226 when the unlock fails).
  void ReadUnlock();
  // Nothing (false) when the write lock is held. With with_trans and no transaction lock yet,
  // first the table's transaction byte, then the whole table region, both with the engine's
  // write settings; on failure a transaction byte taken here is released again and 10227 is
  // raised. Returns true when the transaction byte was taken here. A read lock of this slot
  // blocks the region like any other reader's: release it first.
  bool WriteLock(bool with_trans);
  // Releases the region when held and, with with_trans, the transaction byte when held (10228
  // when an unlock fails).
  void WriteUnlock(bool with_trans);
  // Nothing (false) when the transaction lock is held; otherwise the table's transaction byte
  // with the engine's transaction settings (10229) and true.
  bool TransLock();
  // Releases the transaction byte when held (10230 when the unlock fails).
  void TransUnlock();

  // Marks the slot as transaction-locked, or clears the mark, without touching a lock byte: for
  // a table that joins an unrestricted transaction, whose directory holds the whole transaction
  // region.
  void MarkTransLocked(bool value);

 private:
  friend class TDataDirectoryLocks;

  TEngineFile& LockFile() const;
  bool LockingDisabled() const;
  [[noreturn]] void RaiseTableError(uint16_t code) const;
  [[noreturn]] void RaiseDatabaseError(uint16_t code) const;
  // Best-effort release of everything held, for the directory's destruction.
  void ReleaseAll();

  TDataDirectoryLocks& directory_;
  int32_t slot_number_;
  std::string table_name_;
  uint8_t lock_flags_ = 0;
  uint16_t read_byte_ = 0;
};

// The lock file of one database directory as one session's directory object sees it: the file,
// the slots known so far, the directory-wide locks, and LockingDisabled.
class TDataDirectoryLocks {
 public:
  // Opens the lock file directory_path + LockFileName (creating it with the list of the
  // directory's tables when it is missing) in the disk registry, or the memory registry for
  // the "Memory" database. Never fails: a lock file that cannot be created or written sets
  // LockingDisabled. database_name is the name errors carry (the path without its trailing
  // delimiter when empty); directory is the owning directory object, if any.
  TDataDirectoryLocks(TDataEngine& engine, std::string_view directory_path, bool in_memory,
                      std::string_view database_name = {}, TDataDirectory* directory = nullptr);
  // Releases whatever this object still holds, frees the slots and closes the lock file.
  ~TDataDirectoryLocks();
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  TDataEngine& Engine() const { return engine_; }
  TDataDirectory* Directory() const { return directory_; }
  const std::string& DirectoryPath() const { return directory_path_; }
  const std::string& DatabaseName() const { return database_name_; }
  TEngineFile& LockFile() { return lock_file_; }
  // The lock file could not be created or opened for writing: every lock and unlock succeeds
  // without doing anything, SlotFor hands out no slot, and the directory refuses changes.
  bool LockingDisabled() const { return locking_disabled_; }
  // The ListVersion last read (or written).
  int32_t ListVersion() const { return list_version_; }
  // The slots known so far, in slot order (slot number = index + 1).
  const std::vector<std::unique_ptr<TDataTableLocks>>& Slots() const { return slots_; }
  // A known slot of that name (compared without regard to case), or none; reads nothing.
  TDataTableLocks* FindSlot(std::string_view table_name) const;

  // The directory region. Read lock: one random byte (10221, 10222); write lock: the whole
  // region (10223, 10224). Both retry 32768 times, 3 ms apart. Locking what is already held
  // does nothing; unlocking what is not held raises the unlock code.
  void DirectoryReadLock();
  void DirectoryReadUnlock();
  void DirectoryWriteLock();
  void DirectoryWriteUnlock();
  bool DirectoryReadLocked() const { return directory_read_locked_; }
  bool DirectoryWriteLocked() const { return directory_write_locked_; }
  // The offset of the byte held for the directory read lock.
  uint64_t DirectoryReadByte() const { return directory_read_byte_; }

  // The slot of a table (the name is taken without directory and extension), found without
  // regard to case or appended to the list under the directory write lock; 9480 when 4096
  // slots exist. None while LockingDisabled.
  TDataTableLocks* SlotFor(std::string_view table_name);
  // Reads the list when its ListVersion changed and appends a slot for every name beyond the
  // known ones. The caller holds a directory lock.
  void RefreshSlots();

  // The whole transaction region with the engine's transaction settings; every known slot
  // gets (loses) the transaction flag. 10229 / 10230.
  void TransLockAll();
  void TransUnlockAll();
  bool TransLockedAll() const { return trans_locked_all_; }
  // The whole all-tables region with the engine's write settings; every known slot gets
  // (loses) the write flag. 10229 / 10230.
  void WriteLockAll();
  void WriteUnlockAll();
  bool WriteLockedAll() const { return write_locked_all_; }

 private:
  friend class TDataTableLocks;

  void OpenLockFile();
  // Creates the missing lock file with the list of the directory's tables; false on failure
  // (the file is closed again either way).
  bool CreateLockFile();
  void WriteList();
  void AppendSlot(std::string_view name);
  [[noreturn]] void RaiseDatabaseError(uint16_t code) const;

  TDataEngine& engine_;
  TDataDirectory* directory_;
  std::string directory_path_;
  std::string database_name_;
  bool in_memory_;
  TEngineFile lock_file_;
  bool locking_disabled_ = false;
  int32_t list_version_ = 0;
  std::vector<std::unique_ptr<TDataTableLocks>> slots_;
  uint64_t directory_read_byte_ = 0;
  bool directory_read_locked_ = false;
  bool directory_write_locked_ = false;
  bool trans_locked_all_ = false;
  bool write_locked_all_ = false;
};

}  // namespace varsek
