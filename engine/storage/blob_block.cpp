/*
 * Encodes and decodes the BLOB file header, block headers and BLOB references at fixed
 * little-endian offsets, and keeps one cached block's decoded header and data area together with a
 * dirty flag. Decoding accepts any bytes; the check functions and TakeAllocatedBlock judge the
 * decoded numbers and answer VARSEK_MEMOCORRUPT, leaving the raise to the caller. Allocation takes
 * three steps: PickBlockToAllocate names a block, the caller fetches it, then TakeAllocatedBlock
 * moves the free head past it. ReleaseBlock pushes a block on top of the same stack.
 */
#include "engine/storage/blob_block.h"

#include <algorithm>
#include <cstring>

#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {

void TBlobFileHeader::Encode(uint8_t* out) const {
  // Zeroing all 512 bytes first means the reserved bytes and any gaps between fields are zero, so
  // the whole header image is defined before it is enciphered and written.
  std::memset(out, 0, blob_header::kSize);
  le::PutI32(out + blob_header::kChangeCounter, ChangeCounter);
  le::PutU8(out + blob_header::kFormatVersion, FormatVersion);
  std::memcpy(out + blob_header::kSignatureDigest, SignatureDigest.data(), SignatureDigest.size());
  le::PutU32(out + blob_header::kFreeBlockHead, FreeBlockHead);
  le::PutU32(out + blob_header::kNextBlockNumber, NextBlockNumber);
}

TBlobFileHeader TBlobFileHeader::Decode(const uint8_t* in) {
  TBlobFileHeader header;
  header.ChangeCounter = le::GetI32(in + blob_header::kChangeCounter);
  header.FormatVersion = le::GetU8(in + blob_header::kFormatVersion);
  std::memcpy(header.SignatureDigest.data(), in + blob_header::kSignatureDigest,
              header.SignatureDigest.size());
  header.FreeBlockHead = le::GetU32(in + blob_header::kFreeBlockHead);
  header.NextBlockNumber = le::GetU32(in + blob_header::kNextBlockNumber);
  return header;
}

void TBlobBlockHeader::Encode(uint8_t* out) const {
  le::PutU32(out + blob_block::kPrevBlock, PrevBlock);
  le::PutU32(out + blob_block::kNextBlock, NextBlock);
  le::PutU16(out + blob_block::kUsedBytes, UsedBytes);
  le::PutI32(out + blob_block::kStamp, Stamp);
  le::PutI32(out + blob_block::kTotalLength, TotalLength);
}

TBlobBlockHeader TBlobBlockHeader::Decode(const uint8_t* in) {
  TBlobBlockHeader header;
  header.PrevBlock = le::GetU32(in + blob_block::kPrevBlock);
  header.NextBlock = le::GetU32(in + blob_block::kNextBlock);
  header.UsedBytes = le::GetU16(in + blob_block::kUsedBytes);
  header.Stamp = le::GetI32(in + blob_block::kStamp);
  header.TotalLength = le::GetI32(in + blob_block::kTotalLength);
  return header;
}

// ---------------------------------------------------------------------------------------------
// Block content.

void TBlockContent::Init(uint32_t block_size) {
  block_size_ = block_size;
  header_ = TBlobBlockHeader{};
  // The data area is the block size minus the 18 header bytes; for example, a 64-byte block gets
  // 46 zeroed data bytes. LoadFromImage and StoreToImage copy data_.size() bytes, so Init with the
  // file's block size must come before either.
  data_.assign(BlobBlockCapacity(block_size), 0);
  dirty_ = false;
}

void TBlockContent::LoadFromImage(const uint8_t* image) {
  header_ = TBlobBlockHeader::Decode(image);
  // Copies exactly the capacity that Init set, so the image must hold at least 18 header bytes
  // plus that many data bytes.
  std::memcpy(data_.data(), image + blob_block::kData, data_.size());
  dirty_ = false;
}

void TBlockContent::StoreToImage(uint8_t* image) {
  header_.Encode(image);
  std::memcpy(image + blob_block::kData, data_.data(), data_.size());
  dirty_ = false;
}

void TBlockContent::SetPrevBlock(uint32_t block) {
  // Each setter marks the block dirty only on a real change, so storing the same value again
  // leaves a clean block clean and it is not written.
  if (header_.PrevBlock != block) {
    header_.PrevBlock = block;
    dirty_ = true;
  }
}

void TBlockContent::SetNextBlock(uint32_t block) {
  if (header_.NextBlock != block) {
    header_.NextBlock = block;
    dirty_ = true;
  }
}

void TBlockContent::SetUsedBytes(uint16_t count) {
  if (header_.UsedBytes != count) {
    header_.UsedBytes = count;
    dirty_ = true;
  }
}

void TBlockContent::SetStamp(int32_t stamp) {
  if (header_.Stamp != stamp) {
    header_.Stamp = stamp;
    dirty_ = true;
  }
}

void TBlockContent::SetTotalLength(int32_t length) {
  if (header_.TotalLength != length) {
    header_.TotalLength = length;
    dirty_ = true;
  }
}

void TBlockContent::ClearHeader() {
  SetPrevBlock(0);
  SetNextBlock(0);
  SetUsedBytes(0);
  SetStamp(0);
  SetTotalLength(0);
}

uint16_t TBlockContent::CheckUsedBytes() const {
  // A used count beyond the data area is damage; for example, a 64-byte block has 46 data bytes,
  // so a UsedBytes of 47 yields VARSEK_MEMOCORRUPT.
  return header_.UsedBytes > data_.size() ? VARSEK_MEMOCORRUPT : VARSEK_NONE;
}

std::span<const uint8_t> TBlockContent::UsedData() const {
  // Clamping to the area keeps a damaged UsedBytes from producing a span past the data.
  return std::span<const uint8_t>(data_).first(std::min<size_t>(header_.UsedBytes, data_.size()));
}

uint16_t TBlockContent::Read(uint32_t offset, uint32_t count, uint8_t* destination) const {
  // Offset is tested first so that size minus offset cannot wrap, and offset plus count is never
  // formed, so it cannot overflow. With capacity 46 and offset 40, a count of 6 is accepted and a
  // count of 7 is refused.
  if (offset > data_.size() || count > data_.size() - offset) return VARSEK_INVALIDBLOBLEN;
  if (count > 0) std::memcpy(destination, data_.data() + offset, count);
  return VARSEK_NONE;
}

uint16_t TBlockContent::Write(uint32_t offset, const uint8_t* source, uint32_t count) {
  if (offset > data_.size() || count > data_.size() - offset) return VARSEK_INVALIDBLOBLEN;
  if (count > 0) {
    std::memcpy(data_.data() + offset, source, count);
    // Only a copy of at least one byte marks the block dirty.
    dirty_ = true;
  }
  return VARSEK_NONE;
}

// ---------------------------------------------------------------------------------------------
// References, chains and the free stack.

void TBlobReference::Encode(uint8_t* out) const {
  le::PutI32(out + blob_reference::kFirstBlock, FirstBlock);
  le::PutI32(out + blob_reference::kStamp, Stamp);
}

TBlobReference TBlobReference::Decode(const uint8_t* in) {
  return {le::GetI32(in + blob_reference::kFirstBlock), le::GetI32(in + blob_reference::kStamp)};
}

uint16_t CheckChainLink(const TBlobFileHeader& header, uint32_t current, uint32_t next) {
  // Rejecting next == current catches a block that links to itself; longer cycles are left to the
  // code that walks the chain.
  if (!header.IsValidBlockNumber(next) || next == current) return VARSEK_MEMOCORRUPT;
  return VARSEK_NONE;
}

uint16_t CheckFirstBlock(const TBlobFileHeader& header, const TBlobReference& reference) {
  if (reference.IsEmpty()) return VARSEK_NONE;
  // A negative first block is a buffer that exists in memory only, so it names no block of the
  // file and is treated as damage here.
  if (reference.FirstBlock < 0 || !header.IsValidBlockNumber(uint32_t(reference.FirstBlock))) {
    return VARSEK_MEMOCORRUPT;
  }
  return VARSEK_NONE;
}

uint16_t PickBlockToAllocate(const TBlobFileHeader& header, uint32_t& block) {
  if (header.FreeBlockHead == 0) {
    // With no free block, the block after the last one is handed out. For example, a file of 3
    // blocks has NextBlockNumber 4, so block 4 is picked. A NextBlockNumber of 0 only occurs in a
    // damaged header.
    block = header.NextBlockNumber;
    return header.NextBlockNumber == 0 ? VARSEK_MEMOCORRUPT : VARSEK_NONE;
  }
  if (!header.IsValidBlockNumber(header.FreeBlockHead)) return VARSEK_MEMOCORRUPT;
  block = header.FreeBlockHead;
  return VARSEK_NONE;
}

uint16_t TakeAllocatedBlock(TBlobFileHeader& header, TBlockContent& block, uint32_t number) {
  // The next pointer is read before ClearHeader zeroes it; a next of 0 leaves the free stack
  // empty.
  uint32_t next = block.NextBlock();
  // A free block that links to itself would be handed out twice.
  if (next != 0 && (!header.IsValidBlockNumber(next) || next == number)) {
    return VARSEK_MEMOCORRUPT;
  }
  header.FreeBlockHead = next;
  block.ClearHeader();
  return VARSEK_NONE;
}

void ReleaseBlock(TBlobFileHeader& header, TBlockContent& block, uint32_t number) {
  // The stack is last-in, first-out. For example, with head 7, releasing block 3 sets block 3's
  // next pointer to 7 and the head to 3, so block 3 is the next one handed out.
  block.SetNextBlock(header.FreeBlockHead);
  header.FreeBlockHead = number;
}

}  // namespace varsek
