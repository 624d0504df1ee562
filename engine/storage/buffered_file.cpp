#include "engine/storage/buffered_file.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/storage_engine.h"
#include "engine/storage/storage_table.h"

namespace varsek {

// ---------------------------------------------------------------------------------------------
// TBuffer

TBuffer::TBuffer(TBufferedFile& file) : file_(file) { data_.resize(file.MemoryBufferSize()); }

TBuffer::TBuffer(TBufferedFile& file, uint32_t data_size) : file_(file) { data_.resize(data_size); }

void TBuffer::Assign(const TBuffer& other) {
  Dirty = other.Dirty;
  Number = other.Number;
  std::memcpy(data_.data(), other.data_.data(), std::min(data_.size(), other.data_.size()));
}

void TBuffer::SetData(const uint8_t* bytes) {
  std::memcpy(data_.data(), bytes, data_.size());
  Dirty = true;
}

void TBuffer::GetData(uint8_t* bytes) const { std::memcpy(bytes, data_.data(), data_.size()); }

void TBuffer::Init(uint8_t /*index_number*/) {
  std::fill(data_.begin(), data_.end(), 0);
  Dirty = false;
}

void TBuffer::DecipherDiskImage(uint8_t* disk_image) const {
  TStorageTable& table = file_.Table();
  if (table.Cipher)
    table.StorageEngine().Crypto.DecryptBuffer(*table.Cipher, disk_image, file_.DiskBufferSize());
}

void TBuffer::EncipherDiskImage(uint8_t* disk_image) const {
  TStorageTable& table = file_.Table();
  if (table.Cipher)
    table.StorageEngine().Crypto.EncryptBuffer(*table.Cipher, disk_image, file_.DiskBufferSize());
}

void TBuffer::LoadFromDisk(uint8_t* disk_image) {
  DecipherDiskImage(disk_image);
  std::memcpy(data_.data(), disk_image, data_.size());
  Dirty = false;
}

void TBuffer::StoreToDisk(uint8_t* disk_image) {
  std::memcpy(disk_image, data_.data(), data_.size());
  EncipherDiskImage(disk_image);
  Dirty = false;
}

bool TBuffer::SameAsBytes(const uint8_t* bytes) const {
  return std::memcmp(data_.data(), bytes, data_.size()) == 0;
}

// ---------------------------------------------------------------------------------------------
// TBufferedFile: construction and pool

TBufferedFile::TBufferedFile(TStorageTable& table, std::string file_name, bool in_memory)
    : TEngineFile(table.StorageEngine(), std::move(file_name), in_memory), table_(table) {}

TBufferedFile::~TBufferedFile() = default;

std::string TBufferedFile::GetDisplayName() const { return table_.DisplayName(); }

void TBufferedFile::RaiseTableError(uint16_t code) const {
  Engine().RaiseEngineError(code, {.TableName = GetDisplayName()});
}

uint32_t TBufferedFile::PoolSize(uint32_t max_size, uint32_t max_count, uint32_t memory_buffer_size,
                                 uint32_t overhead) {
  uint32_t n = memory_buffer_size > 0 ? max_size / (memory_buffer_size + overhead) : max_count;
  return std::max<uint32_t>(1, std::min(n, max_count));
}

uint32_t TBufferedFile::ReadAheadCount(TDataCursor*, TReadDirection) { return 1; }

void TBufferedFile::ResetPool() {
  statistics_ = {};
  capacity_ = std::max<uint32_t>(1, MaxBufferCount());
  read_ahead_limit_ = std::max<uint32_t>(1, ReadAheadBase());
}

// ---------------------------------------------------------------------------------------------
// MRU list

void TBufferedFile::MruPushFront(TBuffer* buffer) {
  buffer->mru_prev_ = nullptr;
  buffer->mru_next_ = mru_head_;
  if (mru_head_) mru_head_->mru_prev_ = buffer;
  mru_head_ = buffer;
  if (!mru_tail_) mru_tail_ = buffer;
}

void TBufferedFile::MruUnlink(TBuffer* buffer) {
  // From whichever list holds it: the MRU list or the parked list.
  TBuffer*& head = buffer->parked_ ? parked_head_ : mru_head_;
  TBuffer*& tail = buffer->parked_ ? parked_tail_ : mru_tail_;
  if (buffer->mru_prev_)
    buffer->mru_prev_->mru_next_ = buffer->mru_next_;
  else
    head = buffer->mru_next_;
  if (buffer->mru_next_)
    buffer->mru_next_->mru_prev_ = buffer->mru_prev_;
  else
    tail = buffer->mru_prev_;
  buffer->mru_prev_ = buffer->mru_next_ = nullptr;
  buffer->parked_ = false;
}

void TBufferedFile::MruMoveToFront(TBuffer* buffer) {
  if (mru_head_ == buffer) return;
  MruUnlink(buffer);
  MruPushFront(buffer);
}

void TBufferedFile::Park(TBuffer* buffer) {
  VARSEK_ASSERT(!buffer->parked_);
  MruUnlink(buffer);
  buffer->parked_ = true;
  buffer->mru_prev_ = parked_tail_;
  if (parked_tail_)
    parked_tail_->mru_next_ = buffer;
  else
    parked_head_ = buffer;
  parked_tail_ = buffer;
}

void TBufferedFile::Unpark(TBuffer* buffer) {
  VARSEK_ASSERT(buffer->parked_);
  MruUnlink(buffer);
  // Least recently used of all: parked buffers were at the tail and have not been used since.
  buffer->mru_prev_ = mru_tail_;
  if (mru_tail_)
    mru_tail_->mru_next_ = buffer;
  else
    mru_head_ = buffer;
  mru_tail_ = buffer;
}

void TBufferedFile::UnparkFree() {
  for (TBuffer* b = parked_head_; b;) {
    TBuffer* next = b->mru_next_;
    if (!b->Dirty && b->PinCount == 0) Unpark(b);
    b = next;
  }
}

// ---------------------------------------------------------------------------------------------
// Hash index and owner list

TBuffer* TBufferedFile::FindCached(uint32_t number) const {
  if (index_.empty()) return nullptr;
  const size_t mask = index_.size() - 1;
  for (size_t at = HomeSlot(number);; at = (at + 1) & mask) {
    TBuffer* b = index_[at];
    if (!b || b->Number == number) return b;
  }
}

void TBufferedFile::IndexReserve(size_t count) {
  if (2 * count <= index_.size()) return;
  size_t size = 16;
  uint32_t bits = 4;
  while (size < 2 * count) size <<= 1, ++bits;
  // Grows with the pool only; the pool's steady state never comes here.
  index_.assign(size, nullptr);
  index_shift_ = 32 - bits;
  for (auto& owned : buffers_) IndexInsert(owned.get());
}

void TBufferedFile::IndexInsert(TBuffer* buffer) {
  // At most half full, so that probe runs stay short and always end at an empty slot.
  VARSEK_ASSERT(2 * buffers_.size() <= index_.size());
  VARSEK_ASSERT(FindCached(buffer->Number) == nullptr);  // one buffer per unit
  const size_t mask = index_.size() - 1;
  size_t at = HomeSlot(buffer->Number);
  while (index_[at]) at = (at + 1) & mask;
  index_[at] = buffer;
}

void TBufferedFile::IndexErase(TBuffer* buffer) {
  VARSEK_ASSERT(FindCached(buffer->Number) == buffer);  // else the search below never ends
  const size_t mask = index_.size() - 1;
  size_t hole = HomeSlot(buffer->Number);
  while (index_[hole] != buffer) hole = (hole + 1) & mask;
  // Backward shift: an entry further along the probe run moves into the hole unless its home
  // lies cyclically in (hole, at], so that every lookup still meets it before an empty slot.
  for (size_t at = (hole + 1) & mask; index_[at]; at = (at + 1) & mask) {
    const size_t home = HomeSlot(index_[at]->Number);
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    index_[hole] = index_[at];
    hole = at;
  }
  index_[hole] = nullptr;
}

TBuffer* TBufferedFile::AddOwned(std::unique_ptr<TBuffer> buffer) {
  IndexReserve(buffers_.size() + 1);
  TBuffer* b = buffer.get();
  b->owner_at_ = uint32_t(buffers_.size());
  buffers_.push_back(std::move(buffer));
  IndexInsert(b);
  return b;
}

std::unique_ptr<TBuffer> TBufferedFile::RemoveFromCache(TBuffer* buffer) {
  VARSEK_ASSERT(buffer->owner_at_ < buffers_.size() && buffers_[buffer->owner_at_].get() == buffer);
  IndexErase(buffer);
  Untouch(buffer);
  const uint32_t at = buffer->owner_at_;
  std::unique_ptr<TBuffer> owned = std::move(buffers_[at]);
  if (at + 1 != buffers_.size()) {
    buffers_[at] = std::move(buffers_.back());
    buffers_[at]->owner_at_ = at;
  }
  buffers_.pop_back();
  return owned;
}

void TBufferedFile::Touch(TBuffer* buffer) {
  if (buffer->touched_at_ != TBuffer::kNotTouched) return;
  buffer->touched_at_ = uint32_t(touched_.size());
  touched_.push_back(buffer);
}

void TBufferedFile::Untouch(TBuffer* buffer) {
  const uint32_t at = buffer->touched_at_;
  if (at == TBuffer::kNotTouched) return;
  VARSEK_ASSERT(at < touched_.size() && touched_[at] == buffer);
  if (at + 1 != touched_.size()) {
    touched_[at] = touched_.back();
    touched_[at]->touched_at_ = at;
  }
  touched_.pop_back();
  buffer->touched_at_ = TBuffer::kNotTouched;
}

// ---------------------------------------------------------------------------------------------
// Getting a buffer

bool TBufferedFile::GetBuffer(TDataCursor* cursor, uint8_t index_number, uint32_t number,
                              TReadDirection direction, bool read_ahead, TBuffer*& buffer) {
  buffer = nullptr;
  if (number == 0) RaiseCorrupt();

  uint32_t unit_count = UnitCount();
  if (number == unit_count + 1) {  // appending a unit: nothing to read
    CheckCanGrow();
    TBuffer* fresh = NewUnitBuffer(number, index_number);
    fresh->PinCount++;
    Touch(fresh);
    buffer = fresh;
    statistics_.Hits++;
    CountNewUnit();
    return true;
  }

  // A few probes of the most recently used buffers catch sequential and repeated access.
  TBuffer* probe = mru_head_;
  for (uint32_t i = MruProbeCount(); i > 0 && probe; --i, probe = probe->mru_next_) {
    if (probe->Number == number) {
      MruMoveToFront(probe);
      statistics_.Hits++;
      probe->PinCount++;
      Touch(probe);
      buffer = probe;
      return true;
    }
  }
  if (TBuffer* cached = FindCached(number)) {
    MruMoveToFront(cached);
    statistics_.Hits++;
    cached->PinCount++;
    Touch(cached);
    buffer = cached;
    return true;
  }

  if (number > unit_count) RaiseCorrupt();
  if (!table_.StrictChangeDetection && !table_.ReadLockForCacheMiss()) return false;

  uint32_t count = 1;
  if (read_ahead && direction != TReadDirection::None) {
    count = std::max<uint32_t>(1, std::min(ReadAheadCount(cursor, direction), read_ahead_limit_));
    // A run never reaches outside units 1 .. UnitCount.
    const bool forward = direction == TReadDirection::Forward;
    uint32_t room = forward ? unit_count - number + 1 : number;
    count = std::min(count, room);
    // It ends at the last uncached unit before a long stretch of cached ones: reading a long
    // cached stretch again is wasted, and a walk over a cache that holds most units would read
    // it at every miss. Short cached stretches are read again within the run instead, as one
    // read is far cheaper than one read per uncached unit: a walk over a cache that holds every
    // other unit (as random access leaves it) would otherwise read and lock once per unit.
    constexpr uint32_t kMaxCachedStretch = 32;
    uint32_t last_uncached = 0;
    for (uint32_t i = 1; i < count && i - last_uncached <= kMaxCachedStretch; ++i)
      if (!FindCached(forward ? number + i : number - i)) last_uncached = i;
    count = last_uncached + 1;
  }
  ReadRun(index_number, number, count, direction, buffer);
  if (!buffer) RaiseCorrupt();
  return true;
}

bool TBufferedFile::ShortReadAllowed() const {
  // Units may exist only in the cache while the table is used exclusively or in a transaction.
  return (table_.Exclusive() || table_.InTransaction()) && table_.WrittenSinceOpen;
}

void TBufferedFile::ReadRun(uint8_t index_number, uint32_t number, uint32_t count,
                            TReadDirection direction, TBuffer*& target) {
  statistics_.RunsRead++;
  const uint32_t unit_size = DiskBufferSize();
  const uint32_t first = direction == TReadDirection::Backward ? number - count + 1 : number;
  const uint64_t offset = DataStart() + uint64_t(first - 1) * unit_size;
  const size_t length = size_t(count) * unit_size;
  if (transfer_.size() < length) transfer_.resize(length);

  read_window_offset_ = offset;
  read_window_length_ = length;
  struct WindowReset {
    TBufferedFile& file;
    ~WindowReset() { file.read_window_offset_ = file.read_window_length_ = 0; }
  } window_reset{*this};

  size_t got;
  {
    TFileAccess access(*this);  // the OS file position is shared with other sessions
    Seek(0, int64_t(offset));
    got = ReadBuffer(transfer_.data(), length, ShortReadAllowed());
  }
  statistics_.ReadOperations++;
  statistics_.BytesRead += uint64_t(got);

  uint32_t whole_units = uint32_t(uint64_t(got) / unit_size);
  // The units of the run that are cached already are used as soon as the new ones: they move to
  // the front first, so that no victim for a new unit is taken among them. Left where they were
  // (at the tail after random access), one of them would be the victim for every new unit, and
  // the rest of the run would be dropped and read again, one miss after another.
  if (whole_units > 1) {
    for (uint32_t i = 0; i < whole_units; ++i)
      if (TBuffer* cached = FindCached(first + i)) MruMoveToFront(cached);
  }
  for (uint32_t i = 0; i < whole_units; ++i) {
    uint32_t unit = first + i;
    uint8_t* slice = transfer_.data() + size_t(i) * unit_size;
    TBuffer* buffer = FindCached(unit);
    if (!buffer) {
      // A unit read ahead takes only room that is free or held by an older clean buffer: one
      // evicting another of the same run would waste the read, and in a transaction, whose
      // dirty buffers cannot go, the pool would never grow and every step would miss.
      if (unit != number && buffers_.size() >= capacity_) {
        const TBuffer* victim = FindVictim();
        if (!victim || (victim->Number >= first && victim->Number < first + count)) continue;
      }
      buffer = NewUnitBuffer(unit, index_number);
      buffer->LoadFromDisk(slice);
    } else if (!buffer->Dirty && buffer->PinCount == 0) {
      buffer->LoadFromDisk(slice);
    }
    if (unit == number) {
      // Pinned at once, so that the rest of the run cannot choose it as a victim.
      buffer->PinCount++;
      Touch(buffer);
      MruMoveToFront(buffer);
      target = buffer;
    }
  }
}

TBuffer* TBufferedFile::FindVictim() {
  // The least recently used clean, unpinned buffer. Whatever is passed over is parked, so that
  // it costs nothing more until it can be a victim again (used, cleaned or released clean).
  while (TBuffer* b = mru_tail_) {
    if (!b->Dirty && b->PinCount == 0) return b;
    Park(b);
  }
  return nullptr;
}

TBuffer* TBufferedFile::NewUnitBuffer(uint32_t number, uint8_t index_number) {
  TBuffer* buffer = nullptr;
  if (buffers_.size() >= capacity_) {
    TBuffer* victim = FindVictim();
    if (!victim && !table_.InTransaction() && !table_.KeepDirtyUntilFlush) {
      table_.BeforeEarlyWrite();
      FlushDirty(true);
      victim = FindVictim();
    }
    if (victim) {
      // Reused in place: it only changes its number.
      MruUnlink(victim);
      IndexErase(victim);
      Untouch(victim);
      buffer = victim;
    } else {
      // Everything is dirty or pinned, as inside a transaction: the pool grows.
      capacity_ += GrowBy();
    }
  }
  if (!buffer) {
    std::unique_ptr<TBuffer> owned = NewBuffer();
    owned->Init(index_number);
    owned->Number = number;
    buffer = AddOwned(std::move(owned));
  } else {
    buffer->Init(index_number);
    buffer->Number = number;
    IndexInsert(buffer);
  }
  MruPushFront(buffer);
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool TBufferedFile::FlushDirty(bool evicting) {
  const uint32_t unit_size = DiskBufferSize();
  const uint64_t data_start = DataStart();
  flush_list_.clear();
  for (size_t i = touched_.size(); i-- > 0;) {
    TBuffer* b = touched_[i];
    if (!b->Dirty) {
      if (b->PinCount == 0) Untouch(b);  // clean and free: it can change only after a GetBuffer
      continue;
    }
    if (b->PinCount > 0) {
      if (!evicting) RaiseCorrupt();
      continue;
    }
    uint64_t position = data_start + uint64_t(b->Number - 1) * unit_size;
    if (read_window_length_ > 0 && position >= read_window_offset_ &&
        position < read_window_offset_ + read_window_length_)
      continue;
    flush_list_.push_back(b);
  }
  if (flush_list_.empty()) return false;
  std::sort(flush_list_.begin(), flush_list_.end(),
            [](const TBuffer* a, const TBuffer* b) { return a->Number < b->Number; });

  size_t start = 0;
  for (size_t i = 1; i <= flush_list_.size(); ++i) {
    if (i == flush_list_.size() || flush_list_[i]->Number != flush_list_[i - 1]->Number + 1) {
      WriteRun(flush_list_.data() + start, i - start);
      start = i;
    }
  }
  if (table_.ForceBufferFlush) FlushFile();
  return true;
}

void TBufferedFile::WriteRun(TBuffer** run, size_t length) {
  const uint32_t unit_size = DiskBufferSize();
  const size_t bytes = length * unit_size;
  if (merge_.size() < bytes) merge_.resize(bytes);
  for (size_t i = 0; i < length; ++i) run[i]->StoreToDisk(merge_.data() + i * unit_size);
  try {
    TFileAccess access(*this);
    Seek(0, int64_t(DataStart() + uint64_t(run[0]->Number - 1) * unit_size));
    WriteBuffer(merge_.data(), bytes);
  } catch (...) {
    // Not on disk: the units stay dirty, so that a later flush writes them again.
    for (size_t i = 0; i < length; ++i) run[i]->Dirty = true;
    throw;
  }
  table_.MarkWritten();
  statistics_.RunsWritten++;
  for (size_t i = 0; i < length; ++i) {
    if (run[i]->PinCount > 0) continue;
    Untouch(run[i]);  // clean now, and a victim again
    if (run[i]->parked_) Unpark(run[i]);
  }
}

// ---------------------------------------------------------------------------------------------
// Dropping and trimming

void TBufferedFile::DropAll() {
  for (auto& buffer : buffers_) {
    if (buffer->PinCount == 0) continue;
    buffer->orphaned_ = true;
    buffer->parked_ = false;
    buffer->mru_prev_ = buffer->mru_next_ = nullptr;
    buffer->touched_at_ = TBuffer::kNotTouched;
    orphans_.push_back(std::move(buffer));
  }
  buffers_.clear();
  std::fill(index_.begin(), index_.end(), nullptr);
  touched_.clear();
  mru_head_ = mru_tail_ = nullptr;
  parked_head_ = parked_tail_ = nullptr;
}

void TBufferedFile::FreeOrphan(TBuffer* buffer) {
  for (size_t i = 0; i < orphans_.size(); ++i) {
    if (orphans_[i].get() == buffer) {
      orphans_.erase(orphans_.begin() + i);
      return;
    }
  }
}

void TBufferedFile::Trim() {
  const uint32_t limit = MaxBufferCount();
  UnparkFree();
  TBuffer* b = mru_tail_;
  while (b && buffers_.size() > limit) {
    TBuffer* previous = b->mru_prev_;
    if (!b->Dirty && b->PinCount == 0) {
      MruUnlink(b);
      RemoveFromCache(b);  // frees it
    }
    b = previous;
  }
  capacity_ = std::max<uint32_t>(uint32_t(buffers_.size()), limit);
}

void TBufferedFile::Empty() {
  DropAll();  // the units are gone; a cached one written later would resurrect it
  {
    TFileAccess access(*this);
    Seek(0, int64_t(DataStart()));
    WriteBuffer(nullptr, 0);  // truncates here
    if (table_.ForceBufferFlush) FlushFile();
  }
  table_.MarkWritten();
}

}  // namespace varsek
