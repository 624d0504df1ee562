// The BLOB file: a buffered table file whose units are the fixed-size blocks that hold BLOB
// values as chains, the in-memory value of one BLOB field of a cursor's record, and the checks
// that verification and repair run over the chains.
//
// Chains are rewritten in place. A write first walks and checks the old chain and the part of
// the free block stack it will take (and that the file may grow as far as needed) and only then
// changes anything, so a damaged chain or a full file fails the write with the file unchanged.
// Every walk is bounded: reads by the stored length, the others by the block count, and each
// one checks for blocks it meets twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/blob_block.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/table_header.h"
#include "engine/util/error_codes.h"
#include "engine/util/safe_object.h"

namespace varsek {

class TBlobFile;

// The largest BLOB value, stored or in memory: its length is kept in a signed 32-bit field.
inline constexpr uint32_t kMaxBlobSize = INT32_MAX;

// ---------------------------------------------------------------------------------------------
// One cached block: the parsed 18-byte block header and the data area, kept in a TBlockContent.
// The base buffer's own data area stays empty; the content is the block. Every change goes
// through the setters here, which mark the buffer dirty when the content really changed.

class TBlock : public TBuffer {
 public:
  explicit TBlock(TBlobFile& file);

  const TBlockContent& Content() const { return content_; }
  uint32_t PrevBlock() const { return content_.PrevBlock(); }
  uint32_t NextBlock() const { return content_.NextBlock(); }
  uint16_t UsedBytes() const { return content_.UsedBytes(); }
  int32_t Stamp() const { return content_.Stamp(); }
  int32_t TotalLength() const { return content_.TotalLength(); }

  void SetPrevBlock(uint32_t block);
  void SetNextBlock(uint32_t block);
  void SetUsedBytes(uint16_t count);
  void SetStamp(int32_t stamp);
  void SetTotalLength(int32_t length);
  // Copies `count` bytes to `offset` of the data area: VARSEK_INVALIDBLOBLEN, copying nothing,
  // when they do not fit.
  [[nodiscard]] uint16_t WriteData(uint32_t offset, const uint8_t* source, uint32_t count);

  void Assign(const TBuffer& other) override;
  void Init(uint8_t index_number) override;
  // The whole disk image is deciphered (enciphered) when the table is encrypted.
  void LoadFromDisk(uint8_t* disk_image) override;
  void StoreToDisk(uint8_t* disk_image) override;
  bool SameAs(const TBlock& other) const { return content_.SameAs(other.content_); }

 private:
  friend class TBlobFile;
  void SyncDirty() {
    if (content_.Dirty()) Dirty = true;
  }
  TBlockContent content_;
};

// A pinned block, unpinned when the pin goes out of scope or is reassigned. A block dropped
// from the cache while pinned (another process changed the table) lives until that release.
class TBlockPin {
 public:
  TBlockPin() = default;
  TBlockPin(TBlobFile& file, TBlock* block) : file_(&file), block_(block) {}
  TBlockPin(TBlockPin&& other) noexcept : file_(other.file_), block_(other.block_) {
    other.block_ = nullptr;
  }
  TBlockPin& operator=(TBlockPin&& other) noexcept;
  TBlockPin(const TBlockPin&) = delete;
  TBlockPin& operator=(const TBlockPin&) = delete;
  ~TBlockPin() { Release(); }

  explicit operator bool() const { return block_ != nullptr; }
  TBlock* operator->() const { return block_; }
  TBlock& operator*() const { return *block_; }
  uint32_t Number() const { return block_->Number; }
  void Release() noexcept;

 private:
  TBlobFile* file_ = nullptr;
  TBlock* block_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The BLOB file. The block size comes from the table's data header and is set before the file
// is created or opened.

class TBlobFile : public TBufferedFile {
 public:
  static constexpr uint32_t kBufferOverhead = 56;

  TBlobFile(TStorageTable& table, std::string file_name, bool in_memory, uint32_t block_size = 0);

  void SetBlockSize(uint32_t block_size) { block_size_ = block_size; }
  uint32_t BlockSize() const { return block_size_; }
  // Data bytes per block (block size - 18).
  uint32_t BlockCapacity() const { return BlobBlockCapacity(block_size_); }
  const TBlobFileHeader& Header() const { return header_; }
  bool HeaderChanged() const { return header_changed_; }
  // Counts the times a cache miss found the table changed and the cache emptied.

  // Errors name the table.
  [[noreturn]] void RaiseBlobError(uint16_t code) const;

  // Opening reads the header and checks its version and signature (VARSEK_OLDVERSION,
  // VARSEK_BADSIGNATURE); creating writes a fresh header (version 6, the engine's signature
  // digest, no blocks). Both reset the pool. Closing drops the cache without writing it.
  void Open() override;
  void Create() override;
  void Close() override;

  // --- the buffered file's slots ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override { RaiseBlobError(VARSEK_MEMOCORRUPT); }
  void CheckCanGrow() override { CheckCanGrowBy(1); }
  void CountNewUnit() override;
  uint32_t MaxBufferCount() override;
  uint32_t DiskBufferSize() override { return block_size_; }
  uint32_t MemoryBufferSize() override { return BlockCapacity(); }
  uint64_t DataStart() override { return kBlobBlocksStart; }
  uint32_t UnitCount() override { return header_.BlockCount(); }
  int32_t ChangeCount() override { return header_.ChangeCounter; }
  uint32_t MruProbeCount() override { return 4; }
  uint32_t GrowBy() override { return 32; }
  // The count of blocks the running chain walk still has to read, at most ReadAheadLimit.
  uint32_t ReadAheadCount(TDataCursor* cursor, TReadDirection direction) override;
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  // Truncates to the header and writes a fresh header (the change counter goes on counting).
  void Empty() override;
  // Version and signature as at open; then VARSEK_HEADERCORRUPT for a block size outside
  // 64..65536, a block count of 0 or above the largest block number, a free block head that is
  // no block of the file, or a file shorter than its blocks.
  void CheckHeader() override;
  bool ReloadHeaderIfChanged() override;

  // --- blocks ---
  // The pinned block `number` (1..block count; anything else raises VARSEK_MEMOCORRUPT).
  // `blocks_to_read` is the read-ahead the walk asks for. TryGetBlock returns an empty pin when
  // another process changed the table and the caches were emptied; GetBlock raises then.
  TBlockPin TryGetBlock(uint32_t number, uint32_t blocks_to_read = 1);
  TBlockPin GetBlock(uint32_t number, uint32_t blocks_to_read = 1);
  // Takes the free block head, else appends a block; the block's header is cleared.
  TBlockPin AllocateBlock();
  // Pushes the block onto the free block stack.
  void ReleaseBlock(TBlock& block);
  // VARSEK_TABLEFULL unless the file can take `count` more blocks.
  void CheckCanGrowBy(uint64_t count);

  // --- chains ---
  // Reads the chain at `first` (stored bytes, before any decompression) into `out`. False, with
  // `out` undefined, when the first block or a later one does not carry `stamp` (the record
  // image is stale) or the caches were emptied meanwhile. Damage raises VARSEK_MEMOCORRUPT (links
  // outside the file, blocks met twice), VARSEK_ENDOFBLOB (a chain that ends before its length,
  // a length the file cannot hold) or VARSEK_INVALIDBLOBLEN (a used count past the data area).
  bool ReadChain(int32_t first, int32_t stamp, std::vector<uint8_t>& out);
  // The value of a field's reference: the chain as ReadChain reads it, decompressed when the
  // field has a compression level (VARSEK_UNCOMPRESS). False as for ReadChain.
  bool ReadValue(const TFieldDescriptor& field, int32_t first, int32_t stamp,
                 std::vector<uint8_t>& out);
  // Writes `length` (1..kMaxBlobSize) bytes as the chain of a reference whose first block is
  // `first` (0: none yet) and whose blocks carry `chain_stamp`: the old blocks are reused in
  // order, more are taken from the free stack or appended, the surplus is released, and every
  // block gets `new_stamp`. `first` receives the chain's first block. False, changing nothing,
  // when the old first block does not carry `chain_stamp`.
  bool WriteChain(int32_t& first, int32_t chain_stamp, int32_t new_stamp, const uint8_t* data,
                  uint32_t length);
  // Releases the whole chain at `first` (0: nothing), stamping its blocks with `new_stamp`.
  // False, changing nothing, when the first block does not carry `chain_stamp`.
  bool FreeChain(int32_t first, int32_t chain_stamp, int32_t new_stamp);
  // VARSEK_MEMOCORRUPT unless the free block stack can hand out its part of `blocks` new blocks
  // soundly, VARSEK_TABLEFULL unless the file can grow by the rest. Changes nothing; a record
  // that posts several values checks them all at once before the first is written.
  void CheckCanAllocate(uint32_t blocks);

 private:
  friend class TBlobVerifier;

  // The pinned block `number`; an empty pin when the cache was emptied on the way.
  TBlockPin PinBuffer(uint32_t number, uint32_t blocks_to_read);
  // The blocks of the chain at `first` into chain_, checked; false as for WriteChain.
  bool CollectChain(int32_t first, int32_t chain_stamp);
  // Checks the first `wanted` blocks of the free stack (free_ receives them) and that the file
  // can grow by what the stack does not hold.
  void CheckAllocation(uint32_t wanted);
  // Whether any block number occurs twice in chain_ and free_ together.
  bool BlocksRepeat();
  void ResetHeader();
  void EncipherHeader(uint8_t* image) const;
  void DecipherHeader(uint8_t* image) const;

  uint32_t block_size_;
  TBlobFileHeader header_;
  bool header_changed_ = false;
  uint32_t blocks_to_read_ = 1;
  // Reusable scratch of the chain walks.
  std::vector<uint32_t> chain_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> sorted_;
};

// ---------------------------------------------------------------------------------------------
// What a BLOB buffer needs from the cursor that owns it. The cursor implements it; its list of
// open buffers, the handles in its record buffers and the order of stamping and writing when a
// record is posted stay with the cursor.

class TBlobOwner {
 public:
  virtual ~TBlobOwner() = default;
  // The next BLOB stamp: the data header's LastBlobStamp advanced with NextCounterValue, the
  // header marked changed.
  virtual int32_t NextBlobStamp() = 0;
  // The reference of `field` as now stored in physical record `record_number`, read again from
  // the data file; false when the record is deleted (or there is none).
  virtual bool ReadStoredReference(uint32_t record_number, const TFieldDescriptor& field,
                                   TBlobReference& reference) = 0;
};

// ---------------------------------------------------------------------------------------------
// One open BLOB: the value of one BLOB field of one record, uncompressed, in memory. A safe
// object, so that a handle to it can be checked before use.

class TBlobBuffer : public TSafeObject {
 public:
  enum class TOpenMode : uint8_t { Read = 1, ReadWrite = 2, OldContents = 3 };

  // A buffer on the field's reference as read from physical record `record_number` (0 for a
  // record not yet stored). Nothing is read until Read.
  TBlobBuffer(TBlobFile& file, TBlobOwner& owner, const TFieldDescriptor& field,
              uint32_t record_number, TBlobReference reference, TOpenMode mode);

  // Loads the chain and decompresses it for a field with a compression level. A first block
  // that does not carry the reference's stamp means the record image is stale: the stored
  // reference is read again (VARSEK_KEYORRECDELETED when the record is gone) and the read
  // starts over; a second mismatch raises VARSEK_MEMOCORRUPT. `keep_saved_copy` keeps the
  // contents as read (fields of the full-text index).
  void Read(bool keep_saved_copy = false);
  // Takes a new stamp from the owner; the chain is written with it.
  void NewStamp() { stamp_ = owner_.NextBlobStamp(); }
  // Posting as a new chain, the cursor's way: the old chain stays untouched until the record
  // that names the new one is written. StageForPosting prepares the value as it will be stored
  // (compressed when the field asks for it; VARSEK_COMPRESS) and returns the blocks it takes;
  // WriteNewChain writes the staged value as a fresh chain stamped `stamp` (an empty value
  // takes none) and returns its reference. The buffer itself stays as it was (modified, on its
  // old chain), so that a post that fails later can be tried again.
  uint32_t StageForPosting();
  TBlobReference WriteNewChain(int32_t stamp);
  // A read buffer opened again for writing becomes a read-write one (not a view of old
  // contents).
  void AllowWriting() {
    if (mode_ == TOpenMode::Read) mode_ = TOpenMode::ReadWrite;
  }
  // Writes the value back (ReadWrite buffers only): an empty value frees the chain and empties
  // the reference, any other is compressed when the field asks for it and rewritten as the
  // chain. When the chain changed since it was read, the stored reference is read again and its
  // chain is the one replaced. A failed write leaves the buffer modified.
  void Write();

  // Copies min(count, size - offset) bytes out; 0 when offset >= size.
  uint32_t Get(uint32_t offset, uint32_t count, uint8_t* destination) const;
  // ReadWrite buffers only (otherwise nothing happens): grows the value to offset + count when
  // needed and copies (VARSEK_INVALIDBLOBLEN beyond kMaxBlobSize).
  void Put(uint32_t offset, uint32_t count, const uint8_t* source);
  // ReadWrite buffers only: resizes the value.
  void Truncate(uint32_t new_size);

  uint32_t Size() const { return uint32_t(data_.size()); }
  const std::vector<uint8_t>& Data() const { return data_; }
  const std::vector<uint8_t>& SavedData() const { return saved_; }
  // The reference the record gets: first block (0 when empty) and stamp.
  TBlobReference Reference() const { return {first_block_, stamp_}; }

  TBlobFile& File() const { return file_; }
  TBlobOwner& Owner() const { return owner_; }
  const TFieldDescriptor& Field() const { return field_; }
  uint32_t RecordNumber() const { return record_number_; }
  TOpenMode OpenMode() const { return mode_; }
  bool Modified() const { return modified_; }
  int32_t FirstBlock() const { return first_block_; }
  int32_t Stamp() const { return stamp_; }

  // Kept for the owning cursor: opens of the same field of the same record, freeing after the
  // record is posted, and the server's handle of a remote buffer.
  uint16_t OpenCount = 1;
  bool AutoFree = false;
  int32_t RemoteHandle = 0;

 private:
  void RefreshReference(int32_t& first_block, int32_t& stamp);

  TBlobFile& file_;
  TBlobOwner& owner_;
  const TFieldDescriptor& field_;
  uint32_t record_number_;
  TOpenMode mode_;
  bool modified_ = false;
  int32_t first_block_;
  int32_t stamp_;        // the stamp the blocks must carry (a new one once stamped for a write)
  int32_t chain_stamp_;  // the stamp the stored chain carries
  std::vector<uint8_t> data_;
  std::vector<uint8_t> saved_;
  std::vector<uint8_t> staged_;  // the compressed value between staging and writing
  bool staged_compressed_ = false;
};

using TBlobOpenMode = TBlobBuffer::TOpenMode;

// ---------------------------------------------------------------------------------------------
// Verification and repair of the BLOB file, driven record by record by the table's repair. In
// repair mode every problem reported is fixed in the cache and the header; the caller flushes.
// The checks run on a freshly opened file, before any block is changed.
//
// Order of use: CheckFile; CheckReference for every BLOB reference of every active record and
// CheckDeletedReference for those of deleted records (MarkIncomplete for a record that could
// not be checked); CheckFreeStack last. Each returns true when nothing was wrong; a reference
// that repair changes must be stored back into its record.

using TVerifyLog = std::function<void(const std::string& line)>;

class TBlobVerifier {
 public:
  TBlobVerifier(TBlobFile& file, bool repair, TVerifyLog log);

  // File size a multiple of the block size past the header, the block count, the free block
  // head; repair truncates the tail, corrects the count, clears a bad head and rewrites the
  // version.
  bool CheckFile();
  // One chain: the first block lies in the file, carries the record's stamp and belongs to no
  // other chain, the length is positive, the used counts fill every block but the last, links
  // stay in the file and the chain's stamp and never meet a block twice, and the used counts
  // add up to the length. Repair empties the reference, cuts the chain at the current block (or
  // before a block that lies wholly past the length) or stores the counted length, and rewrites
  // the previous pointers; one repair leaves a chain that verifies clean.
  bool CheckReference(uint32_t record_number, int32_t record_id, TBlobReference& reference);
  // A deleted record must hold no BLOB; repair empties the reference.
  bool CheckDeletedReference(uint32_t record_number, int32_t record_id, TBlobReference& reference);
  // A record whose references could not all be checked: the free stack is then left alone.
  void MarkIncomplete() { incomplete_ = true; }
  // A checked chain that repair is about to release (its record is deleted): its blocks are
  // no chain's any more, so that CheckFreeStack expects them on the stack. Call it before the
  // release relinks them.
  void Unclaim(int32_t first_block);
  // The free block stack holds exactly the blocks no chain holds, each once; repair builds it
  // anew from those blocks.
  bool CheckFreeStack();

  // How many of `references` find their own stamp in their first block when the blocks are
  // `block_size` bytes long; `in_file` counts those whose first block the file holds. Read
  // past the cache, whose blocks have the size in use: this is how a damaged block size in
  // the data header is told from damage in the BLOB file.
  static uint32_t StampMatches(TBlobFile& file, uint32_t block_size,
                               std::span<const TBlobReference> references, uint32_t& in_file);

  // Log texts.
  static constexpr const char* kBlocksNotAligned =
      "BLOB blocks not aligned on even block size boundaries";
  static constexpr const char* kBlockCountWrong = "Physical BLOB block count not correct";
  static constexpr const char* kFreeHeadInvalid = "Invalid free BLOB block pointer in header";
  static constexpr const char* kFreeStackInvalid = "Invalid free BLOB block chain in BLOB file";
  static constexpr const char* kOffsetInto =
      "Invalid BLOB offset into BLOB file for physical record # ";
  static constexpr const char* kOffsetIn =
      "Invalid BLOB offset in BLOB file for physical record # ";
  static constexpr const char* kSizeMismatch =
      "BLOB size mismatch in BLOB file for physical record # ";
  static constexpr const char* kBlockSizeInvalid =
      "Invalid block size in BLOB file for physical record # ";
  static constexpr const char* kLinkInvalid =
      "Invalid intra-block pointer in BLOB file for physical record # ";
  static constexpr const char* kLinkRecursive =
      "Recursive intra-block pointer in BLOB file for physical record # ";

 private:
  bool CheckChain(uint32_t record_number, int32_t record_id, TBlobReference& reference);
  void ReportFile(const char* text);
  void ReportRecord(const char* text, uint32_t record_number, int32_t record_id);
  void SetLimit(uint32_t limit);

  TBlobFile& file_;
  bool repair_;
  TVerifyLog log_;
  uint32_t limit_ = 0;  // blocks both the header and the file hold
  bool free_head_reported_ = false;
  bool incomplete_ = false;
  std::vector<bool> claimed_;  // blocks of the chains checked so far
};

}  // namespace varsek
