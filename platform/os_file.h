// One operating-system file: open with a share mode, positioned transfers, size, flush and
// byte-range locks.
//
// Share modes work across processes through flock: an exclusive open holds LOCK_EX, a shared
// open LOCK_SH, both taken without waiting, so an exclusive open fails while anyone else has
// the file open and a shared open fails while someone holds it exclusively.
//
// Byte-range locks are open-file-description locks (F_OFD_SETLK), which conflict between
// processes at any offset up to 2^63-1, also far beyond the end of the file, and survive the
// closing of other descriptors of the same file. One descriptor never conflicts with itself, so
// the object keeps a RangeLockTable of the ranges it holds: a lock fails at once when any byte of
// it is locked by anyone - another process, another user of this object, or the same user - and
// an unlock must name exactly a range that was locked.
//
// Thread-safe: one object is shared by all sessions of a process. Open, Create, Close and the
// lock operations serialise on an internal mutex; positioned transfers need no lock. Closing
// while another thread still transfers is the caller's error.
//
// Failures return errno values (0 for success; platform/os_error.h maps them to engine codes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/range_lock_table.h"

namespace varsek::platform {

// What a flush to the device was asked for: a file's contents or a directory's entries.
enum class FlushTarget { File, Directory };
// A test hook that sees every flush to the device (OsFile::Flush and SyncDirectoryOf) with the
// operating-system path of the file or directory, just before the system is asked; an empty
// hook removes it. Only while no other thread flushes.
using FlushHook = std::function<void(FlushTarget target, const std::string& os_path)>;
void SetFlushHook(FlushHook hook);
// Calls the hook, when one is set.
void NoteFlush(FlushTarget target, const std::string& os_path);

class OsFile {
 public:
  OsFile() = default;
  ~OsFile();
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Opens an existing file (not a directory). A file with the read-only attribute (no write
  // permission bit, even for root) is opened for reading only; so is a file that cannot be
  // opened for writing. ReadOnly() and ReadOnlyByAttribute() tell the outcome. A share-mode
  // conflict fails with EWOULDBLOCK.
  int Open(std::string_view path, bool exclusive, bool read_only);

  // Creates a file, or empties an existing one, and opens it for reading and writing,
  // exclusively. The file is only truncated once the exclusive share lock is held, so a file
  // that another process has open is never damaged (EWOULDBLOCK). An existing file with the
  // read-only attribute fails with EACCES.
  int Create(std::string_view path);

  // Closes the file; its share lock and all byte-range locks taken through it go with it.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return read_only_; }
  bool ReadOnlyByAttribute() const { return read_only_by_attribute_; }
  const std::string& OsPath() const { return os_path_; }

  // Reads up to count bytes at offset; returns the bytes read (fewer at the end of the file,
  // 0 at or beyond it), or -1 with errno set.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t count) const;

  // Writes count bytes at offset, extending the file as needed; returns the bytes written
  // (fewer only when the device is full), or -1 with errno set.
  int64_t WriteAt(uint64_t offset, const void* buffer, size_t count);

  // The file size, or -1 with errno set.
  int64_t Size() const;

  // Sets the end of the file (truncates or extends with zeros): 0 or errno.
  int SetSize(uint64_t size);

  // Flushes the file's data to the device (fdatasync): 0 or errno.
  int Flush();

  // Locks offset .. offset + length - 1 without waiting. False, with errno EWOULDBLOCK, when any
  // byte of it is locked by anyone; EINVAL for an empty range or one past 2^63-1; EBADF when the
  // file is not open. A file opened read-only takes a shared OS lock (its descriptor cannot hold
  // a write lock), which still conflicts with every writer's lock and within the process.
  bool LockRange(uint64_t offset, uint64_t length);

  // Unlocks a range taken by LockRange with exactly this offset and length. False, with errno
  // ENOLCK, when there is no such range.
  bool UnlockRange(uint64_t offset, uint64_t length);

  // Unlocks a run of ranges taken by LockRange that together fill offset .. offset + length - 1
  // exactly, each adjacent to the next, with one system call. False, with errno ENOLCK, when the
  // held ranges do not form such a run (nothing is released then).
  bool UnlockRun(uint64_t offset, uint64_t length);

  // Number of ranges locked through this object.
  size_t LockedRangeCount() const;
  // The first `length` bytes of the file seen through a shared read-only mapping, so that a
  // header can be checked without a system call: it shows every write to those bytes, this
  // process's and others', at once. Null when the file is shorter than `length` or cannot be
  // mapped. The mapping lives until the file closes or is cut below `length`.
  const uint8_t* MapHead(size_t length);
  // Copies the first `length` bytes of the file: read with pread for the first few calls after
  // the file is opened, through MapHead after that. A mapping costs three system calls (fstat,
  // mmap, munmap at the close), so it pays only for a file that stays open across several
  // checks; a file opened for one short use reads. False when the file is shorter than
  // `length` or cannot be read.
  bool ReadHead(void* buffer, size_t length);

  // The file's first file_size bytes through a shared read-only mapping, which shows the
  // file's present contents as a read would, without a system call once the mapping covers
  // them (it grows in large steps as the file does). The caller vouches that the file holds
  // file_size bytes: a byte beyond the end would fault. The pointer stays valid until the file
  // closes (a view that a larger one replaces stays mapped until then). Null when the file
  // cannot be mapped; the caller then reads.
  const uint8_t* MappedView(uint64_t file_size);

  // A shared writable mapping of the file's first `length` bytes, so that bytes are stored
  // there without a system call. The file's blocks for them are allocated first (the file grows
  // to `length` when it is shorter, and never shrinks), so that a store can never meet a full
  // device. Stores are the file's contents at once, as writes would be: a killed process leaves
  // them, and Flush puts them on the device. False when the file system cannot allocate ahead
  // or the file cannot be mapped: the caller then writes. The mapping lives until the file
  // closes or is cut below `length` here; no one else may cut the file below `length` while
  // it is mapped (a store there would fault).
  bool MapForWriting(size_t length);
  // Stores count bytes at offset through that mapping; false, nothing stored, when it does not
  // cover them.
  bool StoreMapped(uint64_t offset, const void* buffer, size_t count);
  // The length MapForWriting mapped; 0 while nothing is.
  size_t WritableLength() const;

 private:
  int CloseLocked();
  void UnmapLocked();
  void UnmapViewLocked();
  void UnmapWritableLocked();
  bool SetOsLock(uint64_t offset, uint64_t length, short type);

  mutable std::mutex mutex_;
  int fd_ = -1;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_by_attribute_ = false;
  std::string os_path_;
  RangeLockTable locks_;
  void* head_ = nullptr;
  size_t head_length_ = 0;
  int head_reads_ = 0;    // ReadHead calls since the open that read instead of mapping
  void* view_ = nullptr;  // MappedView's mapping of the file from its start
  size_t view_length_ = 0;
  std::vector<std::pair<void*, size_t>> retired_views_;  // smaller ones, until the close
  void* writable_ = nullptr;                             // MapForWriting's mapping
  size_t writable_length_ = 0;
};

}  // namespace varsek::platform
