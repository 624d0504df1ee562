/*
 * Provides the storage engine's file objects. TBaseFile keeps the name, the size, a list of
 * handles sorted by id with a position per handle, and a process-wide write hook, and supplies
 * do-nothing defaults. TPhysicalFile forwards to one OS file shared by all of its handles, with a
 * single position and a cached size. TMemoryFile keeps its contents in fixed-size chunks that are
 * allocated on first write, with a position per handle and an in-process table of range locks.
 * Each public operation takes the object's lock_, and the overrides call the base Create, Open or
 * Close while holding it; freed chunks go to a bounded process-wide pool.
 */
#include "engine/storage/base_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "engine/storage/storage_engine.h"
#include "engine/util/engine_error.h"
#include "platform/paths.h"

namespace varsek {

namespace {

// Reserved up front, so handles_ does not reallocate for the first 64 handles.
constexpr size_t kInitialHandleCapacity = 64;
// Memory files hold few range locks; the table grows when more are taken.
constexpr size_t kInitialRangeLockCapacity = 16;
// Chunks of freed memory files kept for the next ones (4 MB): the short-lived files of result
// tables would otherwise map, fault in and give back fresh pages for every query.
constexpr size_t kPooledChunks = 64;

// A function-local static, so the hook is constructed on first use.
TWriteHook& WriteHook() {
  static TWriteHook hook;
  return hook;
}
// Read on every write: a flag, so that a write without a hook costs one load.
std::atomic<bool> write_hook_set{false};
// The errno reported when the hook refuses a write; it stays EIO until SetWriteHook supplies
// another.
std::atomic<int> write_hook_error{EIO};

}  // namespace

void TBaseFile::SetWriteHook(TWriteHook hook, int refusal_error) {
  // Writers that load the flag after this store skip the hook while it is being replaced; an empty
  // hook leaves the flag false.
  write_hook_set.store(false);
  write_hook_error.store(refusal_error);
  WriteHook() = std::move(hook);
  write_hook_set.store(static_cast<bool>(WriteHook()));
}

bool TBaseFile::WriteAllowed(int64_t position, size_t count) {
  if (!write_hook_set.load(std::memory_order_relaxed)) return true;
  // The hook receives the file name, the position and the byte count; when it returns false, the
  // write is refused with the configured errno.
  if (WriteHook()(file_name_, position, count)) return true;
  SetOSError(write_hook_error.load());
  return false;
}

// --- TBaseFile -------------------------------------------------------------------------------

TBaseFile::TBaseFile(TStorageEngine& engine, std::string_view file_name)
    : file_name_(file_name), engine_(engine) {
  handles_.reserve(kInitialHandleCapacity);
}

TBaseFile::~TBaseFile() = default;

int64_t TBaseFile::GetSize() {
  platform::CriticalSectionGuard guard(lock_);
  return size_;
}

int32_t TBaseFile::Create() {
  platform::CriticalSectionGuard guard(lock_);
  // Create resets only the size; existing handles and their positions are left as they were.
  size_ = 0;
  return AddHandle();
}

int32_t TBaseFile::Open() {
  platform::CriticalSectionGuard guard(lock_);
  return AddHandle();
}

void TBaseFile::Close(int32_t handle_id) {
  platform::CriticalSectionGuard guard(lock_);
  RemoveHandle(handle_id);
}

int32_t TBaseFile::Rename(std::string_view new_name) {
  platform::CriticalSectionGuard guard(lock_);
  file_name_.assign(new_name);
  return 0;
}

int32_t TBaseFile::Delete() { return 0; }

// The base class stores no data: a known handle reads or writes zero bytes, and an unknown handle
// gives -1.
int64_t TBaseFile::Read(int32_t handle_id, void*, size_t) {
  platform::CriticalSectionGuard guard(lock_);
  return FindHandle(handle_id) ? 0 : -1;
}

int64_t TBaseFile::Write(int32_t handle_id, const void*, size_t) {
  platform::CriticalSectionGuard guard(lock_);
  return FindHandle(handle_id) ? 0 : -1;
}

bool TBaseFile::Flush(int32_t) { return true; }

int64_t TBaseFile::Seek(int32_t handle_id, int origin, int64_t offset) {
  platform::CriticalSectionGuard guard(lock_);
  HandleEntry* handle = FindHandle(handle_id);
  if (!handle) return 0;
  // Seeking from the end uses size_; a failed move leaves the handle's position unchanged.
  if (!MovePosition(handle->position, origin, offset, size_)) return -1;
  return handle->position;
}

// Defaults for capabilities the base class lacks: no range locks, no header read, no mapping, and
// an unknown size of -1.
bool TBaseFile::LockRange(uint64_t, uint64_t) { return false; }

bool TBaseFile::UnlockRange(uint64_t, uint64_t) { return false; }

bool TBaseFile::UnlockRun(uint64_t, uint64_t) { return false; }

bool TBaseFile::ReadHead(void*, size_t) { return false; }

const uint8_t* TBaseFile::MappedView(int64_t) { return nullptr; }

int64_t TBaseFile::KnownSize() { return -1; }

bool TBaseFile::MapForWriting(size_t) { return false; }

int64_t TBaseFile::WriteMapped(int64_t, const void*, size_t) { return 0; }

int32_t TBaseFile::AddHandle() {
  // Numbers count up from 1 and are never reused while the object lives.
  if (next_handle_id_ == std::numeric_limits<int32_t>::max()) return -VARSEK_OSEMFILE;
  // Ids increase with every push, so handles_ stays sorted for the binary searches in FindHandle
  // and RemoveHandle.
  handles_.push_back({++next_handle_id_, 0});
  return next_handle_id_;
}

void TBaseFile::RemoveHandle(int32_t handle_id) {
  auto it = std::lower_bound(handles_.begin(), handles_.end(), handle_id,
                             [](const HandleEntry& e, int32_t id) { return e.handle_id < id; });
  // An id that is not present is ignored.
  if (it != handles_.end() && it->handle_id == handle_id) handles_.erase(it);
}

TBaseFile::HandleEntry* TBaseFile::FindHandle(int32_t handle_id) {
  auto it = std::lower_bound(handles_.begin(), handles_.end(), handle_id,
                             [](const HandleEntry& e, int32_t id) { return e.handle_id < id; });
  return it != handles_.end() && it->handle_id == handle_id ? &*it : nullptr;
}

bool TBaseFile::MovePosition(int64_t& position, int origin, int64_t offset, int64_t size) {
  int64_t base;
  switch (origin) {
    case kSeekFromBeginning:
      base = 0;
      break;
    case kSeekFromCurrent:
      base = position;
      break;
    case kSeekFromEnd:
      base = size;
      break;
    // An unknown origin fails without moving the position.
    default:
      return false;
  }
  int64_t target;
  // An overflowing sum fails, and so does a negative target: at position 10, seeking from current
  // by -11 gives -1 and is refused. Positions past the end are allowed.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return false;
  position = target;
  return true;
}

// --- TPhysicalFile ---------------------------------------------------------------------------

TPhysicalFile::TPhysicalFile(TStorageEngine& engine, std::string_view file_name)
    : TBaseFile(engine, file_name) {}

TPhysicalFile::~TPhysicalFile() = default;

int64_t TPhysicalFile::GetSize() {
  platform::CriticalSectionGuard guard(lock_);
  // Each call asks the OS and caches the answer, a negative failure result included; KnownSize
  // returns that cache without asking the OS.
  int64_t size = os_file_.Size();
  if (size < 0) SetOSError();
  known_size_ = size;
  return size;
}

int64_t TPhysicalFile::KnownSize() {
  platform::CriticalSectionGuard guard(lock_);
  return known_size_;
}

int32_t TPhysicalFile::Create() {
  platform::CriticalSectionGuard guard(lock_);
  // The cache is dropped before the create, so a failed create leaves no stale size.
  known_size_ = -1;
  if (int error = os_file_.Create(file_name_)) return -SetOSError(error);
  read_only_ = false;
  read_only_by_attribute_ = false;
  position_ = 0;
  return TBaseFile::Create();
}

int32_t TPhysicalFile::Open() {
  platform::CriticalSectionGuard guard(lock_);
  // Only the first handle opens the OS file; later handles share it as it is.
  if (OpenCount() == 0) {
    read_only_by_attribute_ = false;
    // The OS file falls back to reading only when the file cannot be written.
    if (int error = os_file_.Open(file_name_, exclusive_, read_only_)) return -SetOSError(error);
    // read_only_ is overwritten with the access the OS file actually granted.
    read_only_ = os_file_.ReadOnly();
    read_only_by_attribute_ = os_file_.ReadOnlyByAttribute();
    position_ = 0;
    known_size_ = -1;
  }
  int32_t handle = TBaseFile::Open();
  // If no handle could be issued and none is open, the OS file that was just opened is closed
  // again.
  if (handle < 0 && OpenCount() == 0) os_file_.Close();
  return handle;
}

void TPhysicalFile::Close(int32_t handle_id) {
  platform::CriticalSectionGuard guard(lock_);
  TBaseFile::Close(handle_id);
  // The last close releases the OS file and forgets the cached size.
  if (OpenCount() == 0) {
    os_file_.Close();
    known_size_ = -1;
  }
}

int32_t TPhysicalFile::Rename(std::string_view new_name) {
  platform::CriticalSectionGuard guard(lock_);
  if (int error = platform::RenameFile(file_name_, new_name)) return -SetOSError(error);
  // The stored name changes only after the OS rename has succeeded.
  return TBaseFile::Rename(new_name);
}

int32_t TPhysicalFile::Delete() {
  platform::CriticalSectionGuard guard(lock_);
  if (int error = platform::DeleteFile(file_name_)) return -SetOSError(error);
  return 0;
}

// Every handle shares position_ and the OS file, which is why Read, Write and Seek ignore the
// handle id.
int64_t TPhysicalFile::Read(int32_t, void* buffer, size_t count) {
  platform::CriticalSectionGuard guard(lock_);
  int64_t done = os_file_.ReadAt(static_cast<uint64_t>(position_), buffer, count);
  if (done < 0) {
    SetOSError();
    return -1;
  }
  position_ += done;
  return done;
}

int64_t TPhysicalFile::Write(int32_t, const void* buffer, size_t count) {
  platform::CriticalSectionGuard guard(lock_);
  if (!WriteAllowed(position_, count)) return -1;
  // A zero-byte write sets the file's length to the current position, for example to 100 bytes at
  // position 100, and the cached size becomes exactly that.
  if (count == 0) {
    if (int error = os_file_.SetSize(static_cast<uint64_t>(position_))) {
      SetOSError(error);
      known_size_ = -1;
      return -1;
    }
    known_size_ = position_;
    return 0;
  }
  int64_t done = os_file_.WriteAt(static_cast<uint64_t>(position_), buffer, count);
  if (done < 0) {
    SetOSError();
    known_size_ = -1;  // some of it may have been written
    return -1;
  }
  position_ += done;
  // The cache only grows here, and only when it was known; an unknown size stays unknown until
  // GetSize.
  if (known_size_ >= 0 && position_ > known_size_) known_size_ = position_;
  return done;
}

bool TPhysicalFile::Flush(int32_t) {
  platform::CriticalSectionGuard guard(lock_);
  if (int error = os_file_.Flush()) {
    SetOSError(error);
    return false;
  }
  return true;
}

int64_t TPhysicalFile::Seek(int32_t, int origin, int64_t offset) {
  platform::CriticalSectionGuard guard(lock_);
  int64_t size = 0;
  // Only seeking from the end needs the size, which is fetched fresh from the OS; for the other
  // origins MovePosition ignores the 0.
  if (origin == kSeekFromEnd && (size = GetSize()) < 0) return -1;
  if (!MovePosition(position_, origin, offset, size)) return -1;
  return position_;
}

bool TPhysicalFile::LockRange(uint64_t offset, uint64_t length) {
  platform::CriticalSectionGuard guard(lock_);
  return os_file_.LockRange(offset, length);
}

bool TPhysicalFile::UnlockRange(uint64_t offset, uint64_t length) {
  platform::CriticalSectionGuard guard(lock_);
  return os_file_.UnlockRange(offset, length);
}

bool TPhysicalFile::UnlockRun(uint64_t offset, uint64_t length) {
  platform::CriticalSectionGuard guard(lock_);
  return os_file_.UnlockRun(offset, length);
}

bool TPhysicalFile::ReadHead(void* buffer, size_t length) {
  platform::CriticalSectionGuard guard(lock_);
  return os_file_.ReadHead(buffer, length);
}

const uint8_t* TPhysicalFile::MappedView(int64_t file_size) {
  // A negative size, such as the -1 of an unknown KnownSize, gives no view, before the lock is
  // even taken.
  if (file_size < 0) return nullptr;
  platform::CriticalSectionGuard guard(lock_);
  return os_file_.MappedView(uint64_t(file_size));
}

bool TPhysicalFile::MapForWriting(size_t length) {
  platform::CriticalSectionGuard guard(lock_);
  if (!os_file_.MapForWriting(length)) return false;
  // The file holds at least `length` bytes now.
  if (known_size_ >= 0 && known_size_ < int64_t(length)) known_size_ = int64_t(length);
  return true;
}

int64_t TPhysicalFile::WriteMapped(int64_t position, const void* buffer, size_t count) {
  if (position < 0) return 0;
  platform::CriticalSectionGuard guard(lock_);
  const uint64_t mapped = os_file_.WritableLength();
  // Written as a subtraction so that position + count cannot overflow. A range that extends past
  // the writable mapping answers 0, unlike the -1 of a refused write: with 4096 bytes mapped,
  // position 4000 and count 200 give 0.
  if (uint64_t(position) > mapped || count > mapped - uint64_t(position)) return 0;
  if (!WriteAllowed(position, count)) return -1;
  os_file_.StoreMapped(uint64_t(position), buffer, count);
  return int64_t(count);
}

// --- TMemoryFile -----------------------------------------------------------------------------

namespace {

// The process-wide free list of chunks of kMemoryChunkSize bytes, guarded by its own mutex.
struct TChunkPool {
  std::mutex Lock;
  std::vector<std::unique_ptr<uint8_t[]>> Free;
};

// Never destroyed: memory files of static objects may give chunks back at exit.
TChunkPool& ChunkPool() {
  static auto* pool = new TChunkPool;
  return *pool;
}

// A chunk with unspecified contents, from the pool when it has one: the memory file zeroes only
// the bytes of it that lie inside the file and are not written at once.
std::unique_ptr<uint8_t[]> TakeChunk() {
  TChunkPool& pool = ChunkPool();
  {
    std::lock_guard<std::mutex> guard(pool.Lock);
    if (!pool.Free.empty()) {
      std::unique_ptr<uint8_t[]> chunk = std::move(pool.Free.back());
      pool.Free.pop_back();
      return chunk;
    }
  }
  // A fresh chunk is not value-initialised.
  return std::unique_ptr<uint8_t[]>(new uint8_t[TMemoryFile::kMemoryChunkSize]);
}

void GiveChunk(std::unique_ptr<uint8_t[]>& chunk) {
  if (!chunk) return;
  TChunkPool& pool = ChunkPool();
  std::lock_guard<std::mutex> guard(pool.Lock);
  // Beyond kPooledChunks the chunk is freed instead; either way the caller's pointer ends up
  // empty, so that slot reads as zeros.
  if (pool.Free.size() < kPooledChunks) pool.Free.push_back(std::move(chunk));
  chunk.reset();
}

}  // namespace

TMemoryFile::TMemoryFile(TStorageEngine& engine, std::string_view file_name)
    : TBaseFile(engine, file_name), range_locks_(kInitialRangeLockCapacity) {}

TMemoryFile::~TMemoryFile() { FreeChunks(); }

int32_t TMemoryFile::Create() {
  platform::CriticalSectionGuard guard(lock_);
  // Create discards the contents, returning the chunks to the pool; FreeChunks also sets size_ to
  // 0.
  FreeChunks();
  return TBaseFile::Create();
}

int64_t TMemoryFile::Read(int32_t handle_id, void* buffer, size_t count) {
  platform::CriticalSectionGuard guard(lock_);
  HandleEntry* handle = FindHandle(handle_id);
  if (!handle) return -1;
  int64_t position = handle->position;
  // At or past the end, nothing is read, 0 is returned and the position is kept.
  if (position >= size_) return 0;
  size_t todo =
      static_cast<size_t>(std::min<uint64_t>(count, static_cast<uint64_t>(size_ - position)));
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < todo) {
    uint64_t at = static_cast<uint64_t>(position) + done;
    size_t chunk = static_cast<size_t>(at / kMemoryChunkSize);
    size_t offset = static_cast<size_t>(at % kMemoryChunkSize);
    size_t piece = std::min(todo - done, kMemoryChunkSize - offset);
    // A slot without a chunk is a hole inside the file and reads as zeros.
    if (chunks_[chunk])
      std::memcpy(out + done, chunks_[chunk].get() + offset, piece);
    else
      std::memset(out + done, 0, piece);
    done += piece;
  }
  handle->position += static_cast<int64_t>(done);
  return static_cast<int64_t>(done);
}

int64_t TMemoryFile::Write(int32_t handle_id, const void* buffer, size_t count) {
  platform::CriticalSectionGuard guard(lock_);
  HandleEntry* handle = FindHandle(handle_id);
  if (!handle) return -1;
  int64_t position = handle->position;
  if (!WriteAllowed(position, count)) return -1;
  if (count == 0) {
    // Like the physical file, a zero-byte write sets the size to the position; going beyond
    // kMaxMemoryFileSize is refused with EFBIG, and a failed allocation with ENOMEM.
    if (position > kMaxMemoryFileSize) {
      SetOSError(EFBIG);
      return -1;
    }
    try {
      Truncate(position);
    } catch (const std::bad_alloc&) {
      SetOSError(ENOMEM);
      return -1;
    }
    return 0;
  }
  // Written as a subtraction so that position + count cannot overflow.
  if (position > kMaxMemoryFileSize ||
      count > static_cast<uint64_t>(kMaxMemoryFileSize - position)) {
    SetOSError(EFBIG);
    return -1;
  }
  int64_t end = position + static_cast<int64_t>(count);
  const auto* in = static_cast<const uint8_t*>(buffer);
  try {
    // The slot count rounds up: an end of kMemoryChunkSize + 1 needs two slots.
    size_t needed = static_cast<size_t>((end + kMemoryChunkSize - 1) / kMemoryChunkSize);
    if (needed > chunks_.size()) chunks_.resize(needed);
    ZeroAllocated(size_, position);  // a write beyond the end leaves zeros before it
    size_t done = 0;
    while (done < count) {
      uint64_t at = static_cast<uint64_t>(position) + done;
      size_t chunk = static_cast<size_t>(at / kMemoryChunkSize);
      size_t offset = static_cast<size_t>(at % kMemoryChunkSize);
      size_t piece = std::min(count - done, kMemoryChunkSize - offset);
      if (!chunks_[chunk]) {
        chunks_[chunk] = TakeChunk();
        // The chunk's bytes inside the file that this piece does not cover read as zeros.
        const uint64_t chunk_start = static_cast<uint64_t>(chunk) * kMemoryChunkSize;
        // Bytes before the piece are always zeroed; bytes after it only up to the current end of
        // the file, because bytes past the end are zeroed by ZeroAllocated or Truncate when the
        // file grows over them.
        std::memset(chunks_[chunk].get(), 0, offset);
        const uint64_t inside = static_cast<uint64_t>(std::max<int64_t>(size_, 0));
        if (inside > chunk_start + offset + piece) {
          const size_t zero_end =
              static_cast<size_t>(std::min<uint64_t>(inside - chunk_start, kMemoryChunkSize));
          std::memset(chunks_[chunk].get() + offset + piece, 0, zero_end - offset - piece);
        }
      }
      std::memcpy(chunks_[chunk].get() + offset, in + done, piece);
      done += piece;
      // The size grows with every piece, so a failed allocation leaves a consistent file.
      if (static_cast<int64_t>(at + piece) > size_) size_ = static_cast<int64_t>(at + piece);
    }
  } catch (const std::bad_alloc&) {
    SetOSError(ENOMEM);
    return -1;
  }
  // The position moves only after the whole write has succeeded; after bad_alloc it stays, while
  // size_ may already have grown.
  handle->position = end;
  return static_cast<int64_t>(count);
}

bool TMemoryFile::LockRange(uint64_t offset, uint64_t length) {
  platform::CriticalSectionGuard guard(lock_);
  return range_locks_.Lock(offset, length);
}

bool TMemoryFile::UnlockRange(uint64_t offset, uint64_t) {
  platform::CriticalSectionGuard guard(lock_);
  return range_locks_.UnlockAt(offset);  // the length is not compared
}

bool TMemoryFile::UnlockRun(uint64_t offset, uint64_t length) {
  platform::CriticalSectionGuard guard(lock_);
  return range_locks_.UnlockRun(offset, length);
}

void TMemoryFile::FreeChunks() {
  // Each chunk goes back to the pool or is freed, and every slot is dropped.
  for (auto& chunk : chunks_) GiveChunk(chunk);
  chunks_.clear();
  size_ = 0;
}

void TMemoryFile::ZeroAllocated(int64_t from, int64_t to) {
  // Zeroes the bytes in [from, to) of the chunks that exist, skipping empty slots because those
  // already read as zeros; an empty or reversed range does nothing.
  while (from < to) {
    size_t chunk = static_cast<size_t>(from / static_cast<int64_t>(kMemoryChunkSize));
    size_t offset = static_cast<size_t>(from % static_cast<int64_t>(kMemoryChunkSize));
    size_t piece =
        static_cast<size_t>(std::min<int64_t>(to - from, int64_t(kMemoryChunkSize - offset)));
    if (chunk < chunks_.size() && chunks_[chunk])
      std::memset(chunks_[chunk].get() + offset, 0, piece);
    from += static_cast<int64_t>(piece);
  }
}

void TMemoryFile::Truncate(int64_t new_size) {
  // A size of zero releases every chunk along with the slots.
  if (new_size == 0) {
    FreeChunks();
    return;
  }
  if (new_size < size_) {
    // The bytes past the new end stay as they are: they are zeroed when the file grows again.
    size_t last = static_cast<size_t>((new_size - 1) / kMemoryChunkSize);
    for (size_t i = last + 1; i < chunks_.size(); ++i) GiveChunk(chunks_[i]);
  } else {
    size_t needed = static_cast<size_t>((new_size + kMemoryChunkSize - 1) / kMemoryChunkSize);
    if (needed > chunks_.size()) chunks_.resize(needed);  // slots only: reads give zeros
    // Bytes between the old end and the new one are zeroed in any chunk that still holds them,
    // such as the tail of the last chunk kept by an earlier shrink.
    ZeroAllocated(size_, new_size);
  }
  size_ = new_size;
}

}  // namespace varsek
