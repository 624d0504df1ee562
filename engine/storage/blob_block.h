// The BLOB file's layouts: the 512-byte file header, the fixed-size blocks that hold BLOB
// values as chains (an 18-byte block header, then data), the 8-byte BLOB reference kept in a
// record, and the stack of free blocks linked through the blocks' next pointers.
//
// Everything here works on memory only. Chain links and block numbers that lie outside the
// file yield VARSEK_MEMOCORRUPT and data access beyond a block's capacity VARSEK_INVALIDBLOBLEN;
// the BLOB file raises them with the table's name.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/md5.h"
#include "engine/storage/table_header.h"

namespace varsek {

// ---------------------------------------------------------------------------------------------
// BLOB file header (512 bytes at offset 0; enciphered as a whole when the table is encrypted).

namespace blob_header {
inline constexpr size_t kSize = 512;
inline constexpr size_t kChangeCounter = 0;
inline constexpr size_t kFormatVersion = 8;
inline constexpr size_t kSignatureDigest = 9;
inline constexpr size_t kFreeBlockHead = 25;
inline constexpr size_t kNextBlockNumber = 29;
}  // namespace blob_header

inline constexpr uint64_t kBlobBlocksStart = 512;
inline constexpr uint32_t kMinBlobBlockSize = 64;
inline constexpr uint32_t kMaxBlobBlockSize = 65536;

// Byte offset of block `block` (>= 1).
inline constexpr uint64_t BlobBlockOffset(uint32_t block, uint32_t block_size) {
  return kBlobBlocksStart + uint64_t(block - 1) * block_size;
}

struct TBlobFileHeader {
  int32_t ChangeCounter = 0;
  uint8_t FormatVersion = kCurrentFormatVersion;
  Md5Digest SignatureDigest{};
  uint32_t FreeBlockHead = 0;    // first free block, 0 = none
  uint32_t NextBlockNumber = 1;  // blocks in the file + 1

  // Blocks in the file (0 for a damaged NextBlockNumber of 0).
  uint32_t BlockCount() const { return NextBlockNumber == 0 ? 0 : NextBlockNumber - 1; }
  // A block the file holds: 1 .. BlockCount.
  bool IsValidBlockNumber(uint32_t block) const { return block >= 1 && block <= BlockCount(); }

  void Encode(uint8_t* out) const;  // writes all 512 bytes; reserved bytes are zero
  static TBlobFileHeader Decode(const uint8_t* in);
};

// ---------------------------------------------------------------------------------------------
// Blocks.

namespace blob_block {
inline constexpr size_t kHeaderSize = 18;
inline constexpr size_t kPrevBlock = 0;     // previous block of the chain, 0 for the first
inline constexpr size_t kNextBlock = 4;     // next block, 0 for the last; free block: next free
inline constexpr size_t kUsedBytes = 8;     // data bytes used in this block
inline constexpr size_t kStamp = 10;        // equals the stamp of the owning record's reference
inline constexpr size_t kTotalLength = 14;  // BLOB length (as stored); first block only, else 0
inline constexpr size_t kData = 18;
}  // namespace blob_block

// Data bytes a block of this size holds.
inline constexpr uint32_t BlobBlockCapacity(uint32_t block_size) {
  return block_size > blob_block::kHeaderSize ? block_size - uint32_t(blob_block::kHeaderSize) : 0;
}
// Blocks a chain of `length` stored bytes takes (0 for an empty BLOB).
inline constexpr uint64_t BlobBlocksFor(uint64_t length, uint32_t block_size) {
  uint32_t capacity = BlobBlockCapacity(block_size);
  return capacity == 0 ? 0 : (length + capacity - 1) / capacity;
}

struct TBlobBlockHeader {
  uint32_t PrevBlock = 0;
  uint32_t NextBlock = 0;
  uint16_t UsedBytes = 0;
  int32_t Stamp = 0;
  int32_t TotalLength = 0;

  void Encode(uint8_t* out) const;
  static TBlobBlockHeader Decode(const uint8_t* in);
};

// The content of one cached block: its decoded header and its data area (block size - 18
// bytes). Every change marks it dirty (setters only when the value changes); loading, storing
// and Init clear the flag. Loading never fails, so that verification and repair can see a
// damaged header; CheckUsedBytes and the chain checks below judge it.
class TBlockContent {
 public:
  // A zeroed block of this size (64 .. 65536), not dirty.
  void Init(uint32_t block_size);
  // Takes a plaintext block image of BlockSize() bytes.
  void LoadFromImage(const uint8_t* image);
  // Writes the plaintext block image of BlockSize() bytes; clears Dirty.
  void StoreToImage(uint8_t* image);

  uint32_t BlockSize() const { return block_size_; }
  uint32_t Capacity() const { return uint32_t(data_.size()); }
  bool Dirty() const { return dirty_; }
  void SetDirty(bool dirty) { dirty_ = dirty; }

  const TBlobBlockHeader& Header() const { return header_; }
  uint32_t PrevBlock() const { return header_.PrevBlock; }
  void SetPrevBlock(uint32_t block);
  uint32_t NextBlock() const { return header_.NextBlock; }
  void SetNextBlock(uint32_t block);
  uint16_t UsedBytes() const { return header_.UsedBytes; }
  void SetUsedBytes(uint16_t count);
  int32_t Stamp() const { return header_.Stamp; }
  void SetStamp(int32_t stamp);
  int32_t TotalLength() const { return header_.TotalLength; }
  void SetTotalLength(int32_t length);
  // The 18-byte header zeroed (a block just taken for a chain).
  void ClearHeader();

  // 0, or VARSEK_MEMOCORRUPT when the used count exceeds the data area.
  uint16_t CheckUsedBytes() const;

  // The whole data area, and the used part of it (never beyond the area).
  std::span<const uint8_t> Data() const { return data_; }
  std::span<const uint8_t> UsedData() const;
  // Copies `count` bytes at `offset` of the data area out or in; VARSEK_INVALIDBLOBLEN,
  // copying nothing, when they do not lie inside the data area. Write marks the block dirty
  // but leaves the used count to the caller.
  [[nodiscard]] uint16_t Read(uint32_t offset, uint32_t count, uint8_t* destination) const;
  [[nodiscard]] uint16_t Write(uint32_t offset, const uint8_t* source, uint32_t count);

  bool SameAs(const TBlockContent& other) const {
    return block_size_ == other.block_size_ && data_ == other.data_ &&
           header_.PrevBlock == other.header_.PrevBlock &&
           header_.NextBlock == other.header_.NextBlock &&
           header_.UsedBytes == other.header_.UsedBytes && header_.Stamp == other.header_.Stamp &&
           header_.TotalLength == other.header_.TotalLength;
  }

 private:
  uint32_t block_size_ = 0;
  TBlobBlockHeader header_;
  std::vector<uint8_t> data_;
  bool dirty_ = false;
};

// ---------------------------------------------------------------------------------------------
// BLOB reference: the 8 value bytes of a BLOB field in a record image.

namespace blob_reference {
inline constexpr size_t kSize = 8;
inline constexpr size_t kFirstBlock = 0;  // 0: empty; negative: an open BLOB buffer (memory only)
inline constexpr size_t kStamp = 4;
}  // namespace blob_reference

struct TBlobReference {
  int32_t FirstBlock = 0;
  int32_t Stamp = 0;

  bool IsEmpty() const { return FirstBlock == 0; }
  bool IsOpenBuffer() const { return FirstBlock < 0; }

  void Encode(uint8_t* out) const;
  static TBlobReference Decode(const uint8_t* in);
};

// ---------------------------------------------------------------------------------------------
// Chains and the free block stack.

// The link from block `current` to `next` while walking a chain: 0, or VARSEK_MEMOCORRUPT when
// `next` lies outside 1 .. BlockCount or leads back to `current`.
uint16_t CheckChainLink(const TBlobFileHeader& header, uint32_t current, uint32_t next);
// First block of a reference: 0 (also for an empty reference), or VARSEK_MEMOCORRUPT when it
// names no block of the file.
uint16_t CheckFirstBlock(const TBlobFileHeader& header, const TBlobReference& reference);

// Allocation, first step: the block to take, the free head when there is one, else
// NextBlockNumber (the cache then appends it). VARSEK_MEMOCORRUPT for a free head outside the
// file.
uint16_t PickBlockToAllocate(const TBlobFileHeader& header, uint32_t& block);
// Allocation, second step, with the picked block fetched: the free head moves on to the block's
// next pointer and the block's header is cleared. VARSEK_MEMOCORRUPT, changing nothing, when
// that pointer lies outside the file or points at the block itself.
uint16_t TakeAllocatedBlock(TBlobFileHeader& header, TBlockContent& block, uint32_t number);
// Release: the block's next pointer becomes the free head (0 when the stack is empty) and the
// block becomes the free head.
void ReleaseBlock(TBlobFileHeader& header, TBlockContent& block, uint32_t number);

}  // namespace varsek
