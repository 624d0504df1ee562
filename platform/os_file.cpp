#include "platform/os_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/paths.h"

namespace varsek::platform {

namespace {

constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(INT64_MAX);

FlushHook& TheFlushHook() {
  static FlushHook hook;
  return hook;
}

bool HasReadOnlyAttribute(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// Closes fd keeping the errno that caused the close.
int CloseWithError(int fd, int error) {
  close(fd);
  return error;
}

}  // namespace

void SetFlushHook(FlushHook hook) { TheFlushHook() = std::move(hook); }

void NoteFlush(FlushTarget target, const std::string& os_path) {
  if (const FlushHook& hook = TheFlushHook()) hook(target, os_path);
}

OsFile::~OsFile() { Close(); }

int OsFile::Open(std::string_view path, bool exclusive, bool read_only) {
  std::lock_guard guard(mutex_);
  CloseLocked();
  std::string os_path;
  if (!ToOsPath(path, os_path)) return ENOENT;

  // The file's own status, taken through the descriptor, tells whether it is a directory or
  // read-only by attribute; a read-only file opened for writing (as root may) is opened again
  // for reading, so that no descriptor can write a file whose attribute forbids it.
  struct stat st;
  int fd = open(os_path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0 && (errno == EISDIR || errno == ENOENT)) return errno;
  if (fd < 0 && !read_only) {
    fd = open(os_path.c_str(), O_RDONLY | O_CLOEXEC);
    read_only = true;
  }
  if (fd < 0) return errno;
  if (fstat(fd, &st) != 0) return CloseWithError(fd, errno);
  if (S_ISDIR(st.st_mode)) return CloseWithError(fd, EISDIR);
  const bool by_attribute = HasReadOnlyAttribute(st);
  if (by_attribute && !read_only) {
    close(fd);
    fd = open(os_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (fstat(fd, &st) != 0) return CloseWithError(fd, errno);
    if (S_ISDIR(st.st_mode)) return CloseWithError(fd, EISDIR);
    read_only = true;
  }

  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return CloseWithError(fd, errno);
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

  fd_ = fd;
  exclusive_ = exclusive;
  read_only_ = read_only;
  read_only_by_attribute_ = by_attribute;
  os_path_ = std::move(os_path);
  return 0;
}

int OsFile::Create(std::string_view path) {
  std::lock_guard guard(mutex_);
  CloseLocked();
  std::string os_path;
  if (!ToOsPath(path, os_path)) return ENOENT;

  // Never O_TRUNC: another process may hold the file.
  int fd = open(os_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) return CloseWithError(fd, errno);
  if (HasReadOnlyAttribute(st)) return CloseWithError(fd, EACCES);  // root may write anything
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return CloseWithError(fd, errno);
  if (ftruncate(fd, 0) != 0) return CloseWithError(fd, errno);
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

  fd_ = fd;
  exclusive_ = true;
  read_only_ = false;
  read_only_by_attribute_ = false;
  os_path_ = std::move(os_path);
  return 0;
}

void OsFile::Close() {
  std::lock_guard guard(mutex_);
  CloseLocked();
}

int OsFile::CloseLocked() {
  UnmapLocked();
  head_reads_ = 0;
  UnmapViewLocked();
  UnmapWritableLocked();
  if (fd_ < 0) return 0;
  int result = close(fd_) == 0 ? 0 : errno;  // drops the flock and every OFD lock
  fd_ = -1;
  locks_.Clear();
  exclusive_ = read_only_ = read_only_by_attribute_ = false;
  return result;
}

void OsFile::UnmapLocked() {
  if (head_) munmap(head_, head_length_);
  head_ = nullptr;
  head_length_ = 0;
}

void OsFile::UnmapViewLocked() {
  if (view_) munmap(view_, view_length_);
  for (const auto& [view, length] : retired_views_) munmap(view, length);
  retired_views_.clear();
  view_ = nullptr;
  view_length_ = 0;
}

void OsFile::UnmapWritableLocked() {
  if (writable_) munmap(writable_, writable_length_);
  writable_ = nullptr;
  writable_length_ = 0;
}

bool OsFile::MapForWriting(size_t length) {
  std::lock_guard guard(mutex_);
  if (writable_ && writable_length_ >= length) return true;
  UnmapWritableLocked();
  if (fd_ < 0 || read_only_ || length == 0) return false;
  // Blocks allocated now are overwritten in place later: a store needs no new block, which a
  // full device would refuse with a fault instead of an error.
  if (fallocate(fd_, 0, 0, off_t(length)) != 0) return false;
  void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) return false;
  writable_ = view;
  writable_length_ = length;
  return true;
}

bool OsFile::StoreMapped(uint64_t offset, const void* buffer, size_t count) {
  std::lock_guard guard(mutex_);
  if (!writable_ || offset > writable_length_ || count > writable_length_ - offset) return false;
  std::memcpy(static_cast<uint8_t*>(writable_) + offset, buffer, count);
  return true;
}

size_t OsFile::WritableLength() const {
  std::lock_guard guard(mutex_);
  return writable_length_;
}

const uint8_t* OsFile::MappedView(uint64_t file_size) {
  // The view grows in steps of at least 1 MiB and doubles, so that a growing file is mapped
  // again rarely; a view beyond the end of the file costs only address space while it is not
  // touched.
  constexpr uint64_t kMinView = uint64_t(1) << 20;
  constexpr uint64_t kMaxView = uint64_t(1) << 42;
  std::lock_guard guard(mutex_);
  if (fd_ < 0) return nullptr;
  if (view_ && file_size <= view_length_) return static_cast<const uint8_t*>(view_);
  uint64_t length = kMinView;
  while (length < file_size && length < kMaxView) length *= 2;
  if (length < file_size) return nullptr;
  void* view = mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) return nullptr;
  // A caller may still compare against the smaller view.
  if (view_) retired_views_.emplace_back(view_, view_length_);
  view_ = view;
  view_length_ = size_t(length);
  return static_cast<const uint8_t*>(view_);
}

const uint8_t* OsFile::MapHead(size_t length) {
  std::lock_guard guard(mutex_);
  if (head_ && head_length_ >= length) return static_cast<const uint8_t*>(head_);
  UnmapLocked();
  if (fd_ < 0 || length == 0) return nullptr;
  // Bytes past the end of the file would fault: only a file that holds them all is mapped.
  struct stat status;
  if (fstat(fd_, &status) != 0 || status.st_size < off_t(length)) return nullptr;
  void* head = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 0);
  if (head == MAP_FAILED) return nullptr;
  head_ = head;
  head_length_ = length;
  return static_cast<const uint8_t*>(head_);
}

bool OsFile::ReadHead(void* buffer, size_t length) {
  // A table reopened for each statement checks its header two or three times before it closes.
  constexpr int kReadsBeforeMapping = 4;
  {
    std::lock_guard guard(mutex_);
    if (fd_ < 0 || length == 0) return false;
    if (head_ && head_length_ >= length) {
      std::memcpy(buffer, head_, length);
      return true;
    }
    if (head_reads_ < kReadsBeforeMapping) {
      ++head_reads_;
      return ReadAt(0, buffer, length) == static_cast<int64_t>(length);
    }
  }
  const uint8_t* head = MapHead(length);
  if (!head) return false;
  std::memcpy(buffer, head, length);
  return true;
}

int64_t OsFile::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  if (offset > kMaxFileOffset) {
    errno = EINVAL;
    return -1;
  }
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t OsFile::WriteAt(uint64_t offset, const void* buffer, size_t count) {
  if (offset > kMaxFileOffset || count > kMaxFileOffset - offset) {
    errno = EINVAL;
    return -1;
  }
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done > 0 && errno == ENOSPC) break;  // report the bytes that made it
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t OsFile::Size() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int OsFile::SetSize(uint64_t size) {
  if (size > kMaxFileOffset) return EINVAL;
  {
    // A mapped head the file no longer holds would fault when read.
    std::lock_guard guard(mutex_);
    if (head_ && size < head_length_) UnmapLocked();
    if (writable_ && size < writable_length_) UnmapWritableLocked();
  }
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return errno;
  return 0;
}

int OsFile::Flush() {
  NoteFlush(FlushTarget::File, os_path_);
  if (fdatasync(fd_) != 0) return errno;
  return 0;
}

bool OsFile::SetOsLock(uint64_t offset, uint64_t length, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for OFD locks
  while (fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EACCES) errno = EWOULDBLOCK;  // held by another open file description
    return false;
  }
  return true;
}

bool OsFile::LockRange(uint64_t offset, uint64_t length) {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!RangeLockTable::IsValidRange(offset, length)) {
    errno = EINVAL;
    return false;
  }
  // Entered before the system is asked (one search of the table), and taken out again when the
  // system refuses: the mutex keeps anyone from seeing it meanwhile.
  if (!locks_.Lock(offset, length)) {
    errno = EWOULDBLOCK;
    return false;
  }
  if (!SetOsLock(offset, length, read_only_ ? F_RDLCK : F_WRLCK)) {
    const int error = errno;
    locks_.Unlock(offset, length);
    errno = error;
    return false;
  }
  return true;
}

bool OsFile::UnlockRange(uint64_t offset, uint64_t length) {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!locks_.Unlock(offset, length)) {
    errno = ENOLCK;
    return false;
  }
  // The held ranges are disjoint, so releasing exactly this one leaves the others intact even
  // where the kernel merged adjacent ranges into one.
  if (!SetOsLock(offset, length, F_UNLCK)) {
    int error = errno;
    locks_.Lock(offset, length);
    errno = error;
    return false;
  }
  return true;
}

bool OsFile::UnlockRun(uint64_t offset, uint64_t length) {
  std::lock_guard guard(mutex_);
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (locks_.RunCount(offset, length) == 0) {
    errno = ENOLCK;
    return false;
  }
  // The run holds nothing but this object's ranges: one unlock releases all of them, and the
  // table forgets them only once the system has.
  if (!SetOsLock(offset, length, F_UNLCK)) return false;
  locks_.UnlockRun(offset, length);
  return true;
}

size_t OsFile::LockedRangeCount() const {
  std::lock_guard guard(mutex_);
  return locks_.Count();
}

}  // namespace varsek::platform
