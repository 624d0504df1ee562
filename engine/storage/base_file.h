// File objects: one per process and file name, shared by every user of the file through
// numbered handles. TPhysicalFile is a disk file reached through one operating-system file;
// TMemoryFile lives in process memory only (the files of the "Memory" database).
//
// Every operation holds the object's own re-entrant lock. A disk file has one file pointer
// shared by all its handles, so a caller that seeks and then transfers holds the lock across
// both (EnterFile ... LeaveFile); a memory file keeps a position per handle.
//
// Byte-range locks follow one rule for both kinds: a lock fails at once when any byte of it is
// already locked by anyone, the same user included; an unlock names a locked range.
//
// Operations that can fail return a handle (above 0) or 0 for success, or a negated engine
// code; transfers return the byte count or -1. A failed operating-system call is recorded with
// SetOSError so that the caller's raise carries its error number.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_file.h"
#include "platform/range_lock_table.h"
#include "platform/sync.h"

namespace varsek {

class TStorageEngine;

// Seek origins.
inline constexpr int kSeekFromBeginning = 0;
inline constexpr int kSeekFromCurrent = 1;
inline constexpr int kSeekFromEnd = 2;

// A failure injection point for crash tests: called before every write and truncation of any
// file object of the process (disk and memory) with the file name, the position and the byte
// count (0 for a truncation). Answering false makes that write fail as a failed system call
// would (with the refusal's error number, EIO unless another is given), with nothing written. A
// test can also copy the files at that moment: they then hold what a process killed just before the
// write would have left.
using TWriteHook =
    std::function<bool(const std::string& file_name, int64_t position, size_t count)>;

class TBaseFile {
 public:
  // Installs the hook (an empty one removes it). Only while no other thread writes files.
  static void SetWriteHook(TWriteHook hook, int refusal_error = EIO);

  TBaseFile(TStorageEngine& engine, std::string_view file_name);
  virtual ~TBaseFile();
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  // The file size, or -1 when the operating system cannot tell.
  virtual int64_t GetSize();
  // The size as this process last learned it (GetSize) and changed it since, without a system
  // call; -1 when unknown. Only the caller can tell whether another process changed it since.
  virtual int64_t KnownSize();
  // Empties (or creates) the file and adds a handle: the handle or a negated engine code.
  virtual int32_t Create();
  // Adds a handle, opening the file first when it has none: the handle or a negated code.
  virtual int32_t Open();
  // Removes the handle (an unknown number changes nothing).
  virtual void Close(int32_t handle_id);
  // 0 or a negated engine code.
  virtual int32_t Rename(std::string_view new_name);
  virtual int32_t Delete();
  // Transfers at the handle's position, advancing it: bytes moved, or -1 on failure. Write
  // with count 0 ends the file at the position (0, or -1 on failure).
  virtual int64_t Read(int32_t handle_id, void* buffer, size_t count);
  virtual int64_t Write(int32_t handle_id, const void* buffer, size_t count);
  virtual bool Flush(int32_t handle_id);
  // Origin kSeekFromBeginning, kSeekFromCurrent or kSeekFromEnd; the new position, or -1 (the
  // position unchanged) when it would be negative.
  virtual int64_t Seek(int32_t handle_id, int origin, int64_t offset);
  virtual bool LockRange(uint64_t offset, uint64_t length);
  virtual bool UnlockRange(uint64_t offset, uint64_t length);
  // Unlocks adjacent ranges that together fill the range exactly, at once.
  virtual bool UnlockRun(uint64_t offset, uint64_t length);
  // Copies the first `length` bytes of the file where the file can show them cheaply (a disk
  // file reads them for its first few calls after an open, then shows them through a mapping
  // without a system call); false (nothing copied) where it cannot, and the caller reads them.
  virtual bool ReadHead(void* buffer, size_t length);
  // The file's first file_size bytes (the caller knows the file holds them) through a mapping,
  // without a system call, valid until the file closes; null where the file cannot show them
  // so (the caller then reads).
  virtual const uint8_t* MappedView(int64_t file_size);
  // Maps the file's first `length` bytes for storing without a system call (allocated ahead,
  // the file grown to `length` when shorter; see OsFile::MapForWriting); false where the file
  // cannot be mapped so. No one may cut the file below `length` while it is mapped.
  virtual bool MapForWriting(size_t length);
  // Stores bytes through that mapping, as Write would write them (the write hook is asked
  // first): count when stored, 0 when no mapping covers them (nothing done: the caller
  // writes), -1 when refused.
  virtual int64_t WriteMapped(int64_t position, const void* buffer, size_t count);

  // Take and release the object's lock without doing anything else. Held across calls by
  // TFileAccess, whose file may be absent, so the compiler's lock analysis does not follow them.
  void EnterFile() VARSEK_NO_THREAD_SAFETY_ANALYSIS { lock_.Enter(); }
  void LeaveFile() VARSEK_NO_THREAD_SAFETY_ANALYSIS { lock_.Leave(); }

  TStorageEngine& Engine() const { return engine_; }
  const std::string& FileName() const { return file_name_; }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return read_only_; }
  bool ReadOnlyByAttribute() const { return read_only_by_attribute_; }
  bool Temporary() const { return temporary_; }
  bool Hidden() const { return hidden_; }
  int32_t OpenCount() const {
    platform::CriticalSectionGuard guard(lock_);
    return static_cast<int32_t>(handles_.size());
  }
  int32_t NextHandleId() const {
    platform::CriticalSectionGuard guard(lock_);
    return next_handle_id_;
  }

  // Options of the next Open or Create (set by the registry while the object has no handles).
  void SetExclusive(bool value) { exclusive_ = value; }
  void SetReadOnly(bool value) { read_only_ = value; }
  void SetTemporary(bool value) { temporary_ = value; }
  void SetHidden(bool value) { hidden_ = value; }

 protected:
  struct HandleEntry {
    int32_t handle_id;
    int64_t position;
  };

  int32_t AddHandle() VARSEK_REQUIRES(lock_);
  void RemoveHandle(int32_t handle_id) VARSEK_REQUIRES(lock_);
  // The entry of a handle, or none. Handles are numbered upwards and appended, so the table
  // stays sorted by number.
  HandleEntry* FindHandle(int32_t handle_id) VARSEK_REQUIRES(lock_);
  // Applies a seek to a position; false (position unchanged) when the result would be
  // negative or overflow.
  static bool MovePosition(int64_t& position, int origin, int64_t offset, int64_t size);
  // False (with the refusal's error recorded) when the write hook refuses this write.
  bool WriteAllowed(int64_t position, size_t count);

  mutable platform::CriticalSection lock_;
  std::string file_name_;
  int64_t size_ = 0;  // kept by the memory file
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_by_attribute_ = false;
  bool temporary_ = false;
  bool hidden_ = false;

 private:
  TStorageEngine& engine_;
  std::vector<HandleEntry> handles_ VARSEK_GUARDED_BY(lock_);
  int32_t next_handle_id_ VARSEK_GUARDED_BY(lock_) = 0;
};

class TPhysicalFile : public TBaseFile {
 public:
  TPhysicalFile(TStorageEngine& engine, std::string_view file_name);
  ~TPhysicalFile() override;

  int64_t GetSize() override;
  int64_t KnownSize() override;
  int32_t Create() override;
  int32_t Open() override;
  void Close(int32_t handle_id) override;
  int32_t Rename(std::string_view new_name) override;
  int32_t Delete() override;
  int64_t Read(int32_t handle_id, void* buffer, size_t count) override;
  int64_t Write(int32_t handle_id, const void* buffer, size_t count) override;
  bool Flush(int32_t handle_id) override;
  int64_t Seek(int32_t handle_id, int origin, int64_t offset) override;
  bool LockRange(uint64_t offset, uint64_t length) override;
  bool UnlockRange(uint64_t offset, uint64_t length) override;
  bool UnlockRun(uint64_t offset, uint64_t length) override;
  bool ReadHead(void* buffer, size_t length) override;
  const uint8_t* MappedView(int64_t file_size) override;
  bool MapForWriting(size_t length) override;
  int64_t WriteMapped(int64_t position, const void* buffer, size_t count) override;

 private:
  platform::OsFile os_file_;  // open while the object has handles
  int64_t position_ = 0;      // the file pointer, shared by all handles
  int64_t known_size_ = -1;   // KnownSize
};

class TMemoryFile : public TBaseFile {
 public:
  static constexpr size_t kMemoryChunkSize = 65528;
  // Largest size a memory file may reach (the largest table file of large-file support).
  static constexpr int64_t kMaxMemoryFileSize = 128'000'000'000;

  TMemoryFile(TStorageEngine& engine, std::string_view file_name);
  ~TMemoryFile() override;

  int32_t Create() override;
  int64_t Read(int32_t handle_id, void* buffer, size_t count) override;
  int64_t Write(int32_t handle_id, const void* buffer, size_t count) override;
  bool LockRange(uint64_t offset, uint64_t length) override;
  bool UnlockRange(uint64_t offset, uint64_t length) override;
  bool UnlockRun(uint64_t offset, uint64_t length) override;

  // Chunks allocated: always enough for the size; bytes beyond the size read as zeros.
  size_t ChunkCount() const { return chunks_.size(); }
  size_t LockedRangeCount() const { return range_locks_.Count(); }

 private:
  void FreeChunks();
  // Ends the file at new_size, releasing the chunks past it; a file that grows again reads
  // zeros there, as on disk.
  void Truncate(int64_t new_size);
  // Zeroes the bytes from `from` to `to` in the chunks that are allocated.
  void ZeroAllocated(int64_t from, int64_t to);

  // A chunk that was never written is not allocated yet and reads as zeros. Chunks are not
  // zeroed when taken: only bytes below the size are defined (written, or zeroed when the file
  // grows over them); bytes past the size are zeroed before the file grows over them.
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  platform::RangeLockTable range_locks_;
};

}  // namespace varsek
