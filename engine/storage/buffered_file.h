// Buffered table files: a fixed-size header at the start of the file followed by numbered
// fixed-size units (records, index pages, BLOB blocks), with a per-file cache of those units.
//
// Units are numbered from 1; unit n occupies DataStart() + (n - 1) * DiskBufferSize() onwards.
// The cache finds its buffers by unit number through an open-addressing hash index (O(1) lookup,
// insertion and removal, no allocation once the pool has its size) and keeps them in a
// most-recently-used list; misses read runs of consecutive units with one read, dirty buffers are
// written in runs of consecutive units with one write each, and units are enciphered on their way
// to and from disk when the table is encrypted.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/engine_file.h"
#include "engine/util/debug_assert.h"

namespace varsek {

class TBufferedFile;
class TDataCursor;
class TStorageTable;

enum class TReadDirection { None, Forward, Backward };

// One cached unit.
class TBuffer {
 public:
  explicit TBuffer(TBufferedFile& file);
  // For units that keep a parsed form of their own (pages, blocks): a data area of this size.
  TBuffer(TBufferedFile& file, uint32_t data_size);
  virtual ~TBuffer() = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  TBufferedFile& File() const { return file_; }
  bool Dirty = false;
  uint16_t PinCount = 0;
  uint32_t Number = 0;

  uint8_t* Data() { return data_.data(); }
  const uint8_t* Data() const { return data_.data(); }
  uint32_t DataSize() const { return uint32_t(data_.size()); }
  void SetDataSize(uint32_t size) {
    if (size != data_.size()) data_.resize(size);
  }

  virtual void Assign(const TBuffer& other);
  void SetData(const uint8_t* bytes);
  void GetData(uint8_t* bytes) const;
  virtual void Init(uint8_t index_number);
  // From the disk image (DiskBufferSize bytes, deciphered in place when the table is encrypted).
  virtual void LoadFromDisk(uint8_t* disk_image);
  // To the disk image (DiskBufferSize bytes), enciphered when the table is encrypted.
  virtual void StoreToDisk(uint8_t* disk_image);
  bool SameAs(const TBuffer& other) const { return data_ == other.data_; }
  bool SameAsBytes(const uint8_t* bytes) const;

 protected:
  void DecipherDiskImage(uint8_t* disk_image) const;
  void EncipherDiskImage(uint8_t* disk_image) const;

 private:
  friend class TBufferedFile;
  TBufferedFile& file_;
  std::vector<uint8_t> data_;
  TBuffer* mru_prev_ = nullptr;
  TBuffer* mru_next_ = nullptr;
  bool parked_ = false;                // on the file's parked list instead of its MRU list
  uint32_t owner_at_ = 0;              // position in the file's owner list
  uint32_t touched_at_ = kNotTouched;  // position in the file's flush candidates
  static constexpr uint32_t kNotTouched = UINT32_MAX;
  bool orphaned_ = false;  // dropped from the cache while pinned
};

// Cache statistics of one buffered file.
struct TBufferStatistics {
  uint64_t Hits = 0;
  uint64_t RunsRead = 0;
  uint64_t ReadOperations = 0;
  uint64_t BytesRead = 0;
  uint64_t RunsWritten = 0;
};

class TBufferedFile : public TEngineFile {
 public:
  TBufferedFile(TStorageTable& table, std::string file_name, bool in_memory);
  ~TBufferedFile() override;

  TStorageTable& Table() const { return table_; }

  // Errors of the table files name the table.
  std::string GetDisplayName() const override;
  [[noreturn]] void RaiseTableError(uint16_t code) const;

  // The pinned buffer of unit `number`. False when another process changed the table while the
  // unit had to be read: the caches were emptied and no buffer is returned.
  bool GetBuffer(TDataCursor* cursor, uint8_t index_number, uint32_t number,
                 TReadDirection direction, bool read_ahead, TBuffer*& buffer);
  void ReleaseBuffer(TBuffer* buffer) {
    VARSEK_ASSERT(buffer->PinCount > 0);  // every release follows the GetBuffer that pinned it
    if (buffer->PinCount > 0) --buffer->PinCount;
    if (buffer->PinCount == 0) {
      if (buffer->orphaned_)
        FreeOrphan(buffer);
      else if (buffer->parked_ && !buffer->Dirty)
        Unpark(buffer);
    }
  }
  // Writes every dirty, unpinned buffer in runs of consecutive units; true when anything was
  // written. An explicit flush (not evicting) finds a dirty pinned buffer an error.
  bool FlushDirty(bool evicting);
  // Frees every buffer without writing anything. A buffer still pinned leaves the cache at once
  // but lives on until its last ReleaseBuffer, so a caller's pin never points at freed memory.
  void DropAll();
  // Frees clean, unpinned buffers, least recently used first, down to MaxBufferCount().
  void Trim();
  uint64_t EndOfUnits() { return DataStart() + uint64_t(UnitCount()) * DiskBufferSize(); }

  // Whether unit `number` is in the cache (a read-ahead run stops before such a unit).
  bool IsCached(uint32_t number) const { return FindCached(number) != nullptr; }
  const TBufferStatistics& Statistics() const { return statistics_; }
  size_t CachedCount() const { return buffers_.size(); }
  // Units used since the last flush: the dirty ones among them are what the next flush writes.
  size_t TouchedCount() const { return touched_.size(); }
  // Whether a cached unit holds changes not yet written (only touched units can).
  bool AnyDirty() const {
    for (const TBuffer* buffer : touched_)
      if (buffer->Dirty) return true;
    return false;
  }
  uint32_t Capacity() const { return capacity_; }
  uint32_t ReadAheadLimit() const { return read_ahead_limit_; }

  // The slots each table file fills in.
  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  [[noreturn]] virtual void RaiseCorrupt() = 0;
  virtual void CheckCanGrow() = 0;
  virtual void CountNewUnit() = 0;
  virtual uint32_t MaxBufferCount() = 0;
  virtual uint32_t ReadAheadBase() { return 1; }
  virtual uint32_t DiskBufferSize() = 0;
  virtual uint32_t MemoryBufferSize() = 0;
  virtual uint64_t DataStart() = 0;
  virtual uint32_t UnitCount() = 0;
  virtual int32_t ChangeCount() = 0;
  virtual uint32_t MruProbeCount() = 0;
  virtual uint32_t GrowBy() = 0;
  virtual uint32_t ReadAheadCount(TDataCursor* cursor, TReadDirection direction);
  virtual void ResetPool();
  virtual void ReadHeader() = 0;
  virtual bool WriteHeader(bool force) = 0;
  virtual void MarkHeaderChanged() = 0;
  virtual void Empty();
  virtual void CheckHeader() = 0;
  virtual bool ReloadHeaderIfChanged() = 0;

  // Pool size from a byte budget and a count: max(1, min(budget / (unit + overhead), count)).
  static uint32_t PoolSize(uint32_t max_size, uint32_t max_count, uint32_t memory_buffer_size,
                           uint32_t overhead);

 protected:
  // Reusable byte area for reads and header work.
  std::vector<uint8_t>& TransferArea() { return transfer_; }

 private:
  TBuffer* FindCached(uint32_t number) const;
  size_t HomeSlot(uint32_t number) const { return (number * 0x9E3779B1u) >> index_shift_; }
  void IndexInsert(TBuffer* buffer);
  void IndexErase(TBuffer* buffer);
  void IndexReserve(size_t count);
  void ReadRun(uint8_t index_number, uint32_t number, uint32_t count, TReadDirection direction,
               TBuffer*& target);
  TBuffer* NewUnitBuffer(uint32_t number, uint8_t index_number);
  TBuffer* FindVictim();
  TBuffer* AddOwned(std::unique_ptr<TBuffer> buffer);
  std::unique_ptr<TBuffer> RemoveFromCache(TBuffer* buffer);
  void Touch(TBuffer* buffer);
  void Untouch(TBuffer* buffer);
  void WriteRun(TBuffer** run, size_t length);
  void FreeOrphan(TBuffer* buffer);
  bool ShortReadAllowed() const;

  void MruPushFront(TBuffer* buffer);
  void MruUnlink(TBuffer* buffer);
  void MruMoveToFront(TBuffer* buffer);
  void Park(TBuffer* buffer);
  void Unpark(TBuffer* buffer);
  void UnparkFree();

  TStorageTable& table_;
  std::vector<std::unique_ptr<TBuffer>> buffers_;  // the cached buffers, in no order
  // Open addressing with linear probing over the cached buffers by Number; at most half full.
  std::vector<TBuffer*> index_;
  uint32_t index_shift_ = 32;
  // Every buffer handed out since it was last found clean and unpinned: only these can have
  // become dirty, so a flush looks at them instead of the whole pool.
  std::vector<TBuffer*> touched_;
  TBuffer* mru_head_ = nullptr;
  TBuffer* mru_tail_ = nullptr;
  // Buffers the victim search met dirty or pinned at the MRU tail, oldest first. They leave the
  // MRU list so that the next search does not walk over them again: each buffer is looked at
  // once until it is used, cleaned or released clean, which makes the choice of a victim O(1)
  // amortized even when every buffer is dirty, as in a large transaction. They are older than
  // every buffer on the MRU list, so they come back at its tail.
  TBuffer* parked_head_ = nullptr;
  TBuffer* parked_tail_ = nullptr;
  std::vector<std::unique_ptr<TBuffer>> orphans_;  // dropped while pinned
  std::vector<TBuffer*> flush_list_;
  std::vector<uint8_t> transfer_;
  std::vector<uint8_t> merge_;
  uint64_t read_window_offset_ = 0;
  uint64_t read_window_length_ = 0;
  uint32_t capacity_ = 1;
  uint32_t read_ahead_limit_ = 1;
  TBufferStatistics statistics_;
};

}  // namespace varsek
