/*
 * Keeps a table's BLOB values in a file of fixed-size blocks behind the buffer cache. TBlobFile
 * reads and writes the 512-byte header, pins blocks through TBlockPin, and reads, writes and frees
 * chains. TBlobBuffer holds one field's value of one record in memory, compressing it on write and
 * inflating it on read. TBlobVerifier checks chains and the free stack and can repair them. The
 * in-memory header_ is shared state: allocation and release change it and set header_changed_, and
 * WriteHeader stores it later. A chain walk that finds a stamp differing from the record's
 * reference returns false instead of raising, and TBlobBuffer then retries once with the reference
 * as the record now stores it.
 */
#include "engine/storage/blob_file.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/storage_engine.h"
#include "engine/storage/storage_table.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {

namespace {

// A complete deflate stream cannot inflate to more than 1032 times its length (a 258-byte match
// coded in two bits at best), so this bounds what a stored value may decompress to.
constexpr uint64_t kMaxInflateRatio = 1032;
// Added to the ratio bound in ReadValue so that short stored values still get room. For example,
// 10 stored bytes may inflate to at most 10 * 1032 + 1024 = 11344 bytes, or to kMaxBlobSize when
// that is smaller.
constexpr uint64_t kInflateSlack = 1024;

// Brent's cycle detection over the block numbers of a walk, in constant memory: a walk that
// runs into a cycle meets a remembered block again within a few rounds of the cycle.
class TCycleGuard {
 public:
  // The first remembered block is the walk's starting block.
  explicit TCycleGuard(uint32_t start) : remembered_(start) {}
  // True when `next` closes a cycle.
  bool Meets(uint32_t next) {
    if (next == remembered_) return true;
    // After 1, 2, 4, 8 … steps, the current block becomes the remembered one and the window
    // doubles. Trace the walk 5→6→7→6: Meets(6) moves the remembered block to 6, Meets(7) does not
    // match, and the next Meets(6) reports the cycle.
    if (++steps_ == power_) {
      remembered_ = next;
      power_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  uint32_t remembered_;
  uint64_t power_ = 1;
  uint64_t steps_ = 0;
};

uint32_t BlocksToRead(uint64_t remaining, uint32_t block_size) {
  // The count is at least 1, so a read always takes the block itself, and it is clamped to fit 32
  // bits. For example, 100 remaining bytes with 46-byte blocks read 3 blocks.
  return uint32_t(std::clamp<uint64_t>(BlobBlocksFor(remaining, block_size), 1, UINT32_MAX));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TBlock

TBlock::TBlock(TBlobFile& file) : TBuffer(file, 0) {  // the content holds header and data
  // Sizes the content for the file's block size, so a new block starts with a zeroed header and
  // zeroed data.
  content_.Init(file.BlockSize());
}

void TBlock::SetPrevBlock(uint32_t block) {
  content_.SetPrevBlock(block);
  SyncDirty();
}

void TBlock::SetNextBlock(uint32_t block) {
  content_.SetNextBlock(block);
  SyncDirty();
}

void TBlock::SetUsedBytes(uint16_t count) {
  content_.SetUsedBytes(count);
  SyncDirty();
}

void TBlock::SetStamp(int32_t stamp) {
  content_.SetStamp(stamp);
  SyncDirty();
}

void TBlock::SetTotalLength(int32_t length) {
  content_.SetTotalLength(length);
  SyncDirty();
}

uint16_t TBlock::WriteData(uint32_t offset, const uint8_t* source, uint32_t count) {
  uint16_t code = content_.Write(offset, source, count);
  SyncDirty();
  return code;
}

void TBlock::Assign(const TBuffer& other) {
  Dirty = other.Dirty;
  Number = other.Number;
  // From a buffer that is not a TBlock, only Dirty and Number are copied; this block's content
  // stays as it was.
  if (const auto* block = dynamic_cast<const TBlock*>(&other)) content_ = block->content_;
}

void TBlock::Init(uint8_t /*index_number*/) {
  content_.Init(File().DiskBufferSize());
  Dirty = false;
}

void TBlock::LoadFromDisk(uint8_t* disk_image) {
  // Deciphered in place before decoding and enciphered only after encoding, so the header fields
  // are always read and written as plaintext.
  DecipherDiskImage(disk_image);
  content_.LoadFromImage(disk_image);
  Dirty = false;
}

void TBlock::StoreToDisk(uint8_t* disk_image) {
  content_.StoreToImage(disk_image);
  EncipherDiskImage(disk_image);
  Dirty = false;
}

TBlockPin& TBlockPin::operator=(TBlockPin&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = other.file_;
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void TBlockPin::Release() noexcept {
  if (block_) file_->ReleaseBuffer(block_);
  block_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// TBlobFile: header and slots

TBlobFile::TBlobFile(TStorageTable& table, std::string file_name, bool in_memory,
                     uint32_t block_size)
    : TBufferedFile(table, std::move(file_name), in_memory), block_size_(block_size) {}

void TBlobFile::RaiseBlobError(uint16_t code) const { RaiseTableError(code); }

void TBlobFile::Open() {
  // The block size is checked before anything is opened. Here a bad size counts as header damage,
  // while Create reports VARSEK_BLOBLIMIT for the same range.
  if (block_size_ < kMinBlobBlockSize || block_size_ > kMaxBlobBlockSize)
    RaiseBlobError(VARSEK_HEADERCORRUPT);
  TEngineFile::Open();
  // Any failure after the file is open closes it again, dropping its cached blocks, and then
  // rethrows, so a failed Open leaves nothing open.
  try {
    DropAll();
    ReadHeader();
    if (uint16_t code = CheckVersionAndSignature(header_.FormatVersion, header_.SignatureDigest,
                                                 Engine().EngineSignatureDigest())) {
      RaiseBlobError(code);
    }
    ResetPool();
  } catch (...) {
    Close();
    throw;
  }
}

void TBlobFile::Create() {
  if (block_size_ < kMinBlobBlockSize || block_size_ > kMaxBlobBlockSize)
    RaiseBlobError(VARSEK_BLOBLIMIT);
  TEngineFile::Create();
  try {
    DropAll();
    header_ = TBlobFileHeader{};
    ResetHeader();
    // Forced so that the fresh header reaches the disk with a new change counter.
    WriteHeader(true);
    ResetPool();
  } catch (...) {
    Close();
    throw;
  }
}

void TBlobFile::Close() {
  DropAll();
  TEngineFile::Close();
}

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() { return std::make_unique<TBlock>(*this); }

void TBlobFile::CountNewUnit() {
  // The file now holds one more block; the header is stored later by WriteHeader.
  header_.NextBlockNumber++;
  header_changed_ = true;
}

uint32_t TBlobFile::MaxBufferCount() {
  // Negative engine limits count as 0.
  return PoolSize(uint32_t(std::max(0, Engine().MaxTableBlobBufferSize())),
                  uint32_t(std::max(0, Engine().MaxTableBlobBufferCount())), MemoryBufferSize(),
                  kBufferOverhead);
}

uint32_t TBlobFile::ReadAheadCount(TDataCursor*, TReadDirection) {
  // Answers the count that PinBuffer stored for the current fetch, capped by ReadAheadLimit and
  // never below 1.
  return std::max<uint32_t>(1, std::min(blocks_to_read_, ReadAheadLimit()));
}

void TBlobFile::EncipherHeader(uint8_t* image) const {
  // Without a table cipher, the header stays plaintext; with one, all 512 bytes are enciphered as
  // a whole.
  if (CryptoContext* cipher = Table().Cipher)
    Engine().Crypto.EncryptBuffer(*cipher, image, blob_header::kSize);
}

void TBlobFile::DecipherHeader(uint8_t* image) const {
  if (CryptoContext* cipher = Table().Cipher)
    Engine().Crypto.DecryptBuffer(*cipher, image, blob_header::kSize);
}

void TBlobFile::ReadHeader() {
  std::vector<uint8_t>& area = TransferArea();
  // The transfer area is grown to hold a header but never shrunk here.
  if (area.size() < blob_header::kSize) area.resize(blob_header::kSize);
  {
    // The disk file pointer is shared by every handle, so the file lock is held across the seek
    // and the read.
    TFileAccess access(*this);
    Seek(0, 0);
    ReadBuffer(area.data(), blob_header::kSize);
  }
  DecipherHeader(area.data());
  header_ = TBlobFileHeader::Decode(area.data());
  // A header just read matches the disk and counts as unchanged.
  header_changed_ = false;
}

bool TBlobFile::WriteHeader(bool force) {
  if (!force && !header_changed_) return false;
  // Every stored header carries a new change counter; ReloadHeaderIfChanged compares it to see
  // whether the header was stored again.
  header_.ChangeCounter = NextCounterValue(header_.ChangeCounter);
  std::vector<uint8_t>& area = TransferArea();
  if (area.size() < blob_header::kSize) area.resize(blob_header::kSize);
  header_.Encode(area.data());
  EncipherHeader(area.data());
  {
    TFileAccess access(*this);
    Seek(0, 0);
    WriteBuffer(area.data(), blob_header::kSize);
  }
  header_changed_ = false;
  Table().MarkWritten();
  return true;
}

void TBlobFile::MarkHeaderChanged() {
  header_.ChangeCounter = NextCounterValue(header_.ChangeCounter);
  header_changed_ = true;
  Table().MarkWritten();
}

void TBlobFile::ResetHeader() {
  // The change counter survives the reset, so it keeps advancing across Empty and a reader
  // comparing counters sees the change.
  int32_t counter = header_.ChangeCounter;
  header_ = TBlobFileHeader{};
  header_.ChangeCounter = counter;
  header_.SignatureDigest = Engine().EngineSignatureDigest();
  header_changed_ = true;
}

void TBlobFile::Empty() {
  TBufferedFile::Empty();
  ResetHeader();
  WriteHeader(true);
}

void TBlobFile::CheckHeader() {
  if (uint16_t code = CheckVersionAndSignature(header_.FormatVersion, header_.SignatureDigest,
                                               Engine().EngineSignatureDigest())) {
    RaiseBlobError(code);
  }
  const uint64_t count = header_.BlockCount();
  // The header must fit the file. For example, with 64-byte blocks and NextBlockNumber 11, the
  // file holds 10 blocks and must be at least DataStart() + 640 bytes long. The count is capped at
  // INT32_MAX because a reference stores its first block as int32_t.
  const bool sound =
      block_size_ >= kMinBlobBlockSize && block_size_ <= kMaxBlobBlockSize &&
      header_.NextBlockNumber != 0 && count <= uint64_t(INT32_MAX) &&
      (header_.FreeBlockHead == 0 || header_.IsValidBlockNumber(header_.FreeBlockHead)) &&
      uint64_t(FileSize()) >= DataStart() + count * block_size_;
  if (!sound) RaiseBlobError(VARSEK_HEADERCORRUPT);
}

bool TBlobFile::ReloadHeaderIfChanged() {
  const int32_t before = header_.ChangeCounter;
  ReadHeader();
  // The header is read again in every case; only the change counter decides the answer.
  return header_.ChangeCounter != before;
}

// ---------------------------------------------------------------------------------------------
// Blocks

TBlockPin TBlobFile::PinBuffer(uint32_t number, uint32_t blocks_to_read) {
  // Stored before GetBuffer because ReadAheadCount, asked during that fetch, answers this value.
  blocks_to_read_ = std::max<uint32_t>(1, blocks_to_read);  // what ReadAheadCount answers
  TBuffer* buffer = nullptr;
  if (!GetBuffer(nullptr, 0, number, TReadDirection::Forward, blocks_to_read_ > 1, buffer))
    return {};
  return TBlockPin(*this, static_cast<TBlock*>(buffer));
}

TBlockPin TBlobFile::TryGetBlock(uint32_t number, uint32_t blocks_to_read) {
  // A number outside 1 .. BlockCount raises before any read, so a damaged link can never make the
  // cache fetch a block the file does not hold.
  if (!header_.IsValidBlockNumber(number)) RaiseCorrupt();
  return PinBuffer(number, blocks_to_read);
}

TBlockPin TBlobFile::GetBlock(uint32_t number, uint32_t blocks_to_read) {
  TBlockPin block = TryGetBlock(number, blocks_to_read);
  // Only a read outside the table's locks can find the table changed; chains are changed
  // under the write lock, so this is a walk that cannot go on.
  if (!block) RaiseCorrupt();
  return block;
}

TBlockPin TBlobFile::AllocateBlock() {
  uint32_t number = 0;
  // Picks the free head when there is one, else BlockCount + 1, which the cache appends.
  if (PickBlockToAllocate(header_, number)) RaiseCorrupt();
  TBlockPin block = PinBuffer(number, 1);  // appends when number = block count + 1
  if (!block) RaiseCorrupt();
  // Must run after the fetch because the free block's own next pointer becomes the new free head.
  if (TakeAllocatedBlock(header_, block->content_, number)) RaiseCorrupt();
  // A block just appended must reach the disk even when nothing ends up in it.
  block->Dirty = true;
  header_changed_ = true;
  return block;
}

void TBlobFile::ReleaseBlock(TBlock& block) {
  // The qualified call reaches the free function in blob_block, which pushes the block onto the
  // free stack in header_.
  varsek::ReleaseBlock(header_, block.content_, block.Number);
  block.SyncDirty();
  header_changed_ = true;
}

void TBlobFile::CheckCanGrowBy(uint64_t count) {
  if (count == 0) return;
  // For example, a file of 100 blocks of 64 bytes growing by 5 needs DataStart() + 6720 bytes
  // within MaxTableFileSize. A negative limit counts as 0, which refuses any growth.
  const uint64_t blocks = uint64_t(header_.BlockCount()) + count;
  const uint64_t limit = uint64_t(std::max<int64_t>(0, Engine().MaxTableFileSize()));
  if (blocks > uint64_t(INT32_MAX) || DataStart() + blocks * block_size_ > limit)
    RaiseBlobError(VARSEK_TABLEFULL);
}

// ---------------------------------------------------------------------------------------------
// Chains

bool TBlobFile::BlocksRepeat() {
  // Fewer than two numbers cannot repeat. Sorting a copy in sorted_ keeps chain_ and free_ in walk
  // order for WriteChain and FreeChain.
  if (chain_.size() + free_.size() < 2) return false;
  sorted_.assign(chain_.begin(), chain_.end());
  sorted_.insert(sorted_.end(), free_.begin(), free_.end());
  std::sort(sorted_.begin(), sorted_.end());
  return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end();
}

bool TBlobFile::ReadChain(int32_t first, int32_t stamp, std::vector<uint8_t>& out) {
  out.clear();
  // A first block of 0 is the empty BLOB, read as an empty value.
  if (first == 0) return true;
  if (CheckFirstBlock(header_, {first, stamp})) RaiseCorrupt();
  const uint32_t capacity = BlockCapacity();
  uint32_t current = uint32_t(first);
  TBlockPin block = PinBuffer(current, 1);
  // A stamp mismatch at the first block means the record's reference is out of date, so the answer
  // is false rather than a raise and the caller refreshes the reference.
  if (!block || block->Stamp() != stamp) return false;

  // A length the file cannot hold is damage, found before anything is allocated for it.
  const int32_t total = block->TotalLength();
  // For example, a total of 1000 bytes with 46-byte capacity needs 22 blocks; in a file of 20
  // blocks this raises before out is resized.
  if (total < 0 || BlobBlocksFor(uint64_t(total), block_size_) > header_.BlockCount())
    RaiseBlobError(VARSEK_ENDOFBLOB);
  out.resize(size_t(total));
  chain_.clear();
  free_.clear();
  chain_.push_back(current);

  size_t copied_total = 0;
  for (;;) {
    if (block->UsedBytes() > capacity) RaiseBlobError(VARSEK_INVALIDBLOBLEN);
    // Every block must supply its full capacity except the last, which holds what remains. A block
    // with fewer used bytes ends the walk, and the length check after the loop reports it.
    const uint32_t expected = uint32_t(std::min<size_t>(capacity, size_t(total) - copied_total));
    const uint32_t copied = std::min<uint32_t>(expected, block->UsedBytes());
    if (copied > 0) {
      if (uint16_t code = block->Content().Read(0, copied, out.data() + copied_total))
        RaiseBlobError(code);
    }
    copied_total += copied;
    const uint32_t next = block->NextBlock();
    // The walk stops at a short block, at the full length, or at the end of the chain, whichever
    // comes first.
    if (copied != expected || copied_total == size_t(total) || next == 0) break;
    if (CheckChainLink(header_, current, next)) RaiseCorrupt();
    TBlockPin following =
        PinBuffer(next, BlocksToRead(uint64_t(total) - copied_total, block_size_));
    if (!following || following->Stamp() != stamp) return false;
    block = std::move(following);
    current = next;
    chain_.push_back(current);
  }
  if (copied_total != size_t(total)) RaiseBlobError(VARSEK_ENDOFBLOB);
  if (BlocksRepeat()) RaiseCorrupt();  // a cycle the length let the walk go round
  return true;
}

bool TBlobFile::CollectChain(int32_t first, int32_t chain_stamp) {
  chain_.clear();
  free_.clear();
  if (first == 0) return true;
  if (CheckFirstBlock(header_, {first, chain_stamp})) RaiseCorrupt();
  const uint32_t capacity = BlockCapacity();
  const uint32_t count = header_.BlockCount();
  uint32_t current = uint32_t(first);
  TBlockPin block = PinBuffer(current, 1);
  if (!block || block->Stamp() != chain_stamp) return false;
  // A negative stored length counts as 0; it only sizes read-ahead here.
  const uint64_t length = uint64_t(std::max<int32_t>(0, block->TotalLength()));
  chain_.push_back(current);
  TCycleGuard guard(current);
  for (;;) {
    const uint32_t next = block->NextBlock();
    if (next == 0) break;
    // A link outside the file, a cycle, or more blocks than the file holds all end the walk as
    // damage; the last check bounds a walk even where a cycle goes unnoticed.
    if (CheckChainLink(header_, current, next) || guard.Meets(next) || chain_.size() >= count)
      RaiseCorrupt();
    const uint64_t passed = uint64_t(chain_.size()) * capacity;
    // Once the blocks passed already cover the stored length, read-ahead falls back to one block
    // at a time.
    block = PinBuffer(next, BlocksToRead(length > passed ? length - passed : 1, block_size_));
    if (!block) return false;  // the cache was emptied; nothing has changed yet
    // The first block's stamp matched, so a different stamp further along is damage, not an
    // out-of-date reference.
    if (block->Stamp() != chain_stamp) RaiseCorrupt();
    current = next;
    chain_.push_back(current);
  }
  if (BlocksRepeat()) RaiseCorrupt();
  return true;
}

void TBlobFile::CheckAllocation(uint32_t wanted) {
  free_.clear();
  uint32_t number = header_.FreeBlockHead;
  // Walks at most `wanted` blocks from the free head into free_, stopping early when the stack
  // ends.
  while (free_.size() < wanted && number != 0) {
    if (!header_.IsValidBlockNumber(number)) RaiseCorrupt();
    free_.push_back(number);
    const uint32_t next = GetBlock(number)->NextBlock();
    if (next != 0 && CheckChainLink(header_, number, next)) RaiseCorrupt();
    number = next;
  }
  // A free block met twice, or one that the old chain still holds, would be handed out twice.
  if (BlocksRepeat()) RaiseCorrupt();
  // The loop never takes more than wanted blocks, so the subtraction cannot wrap. Blocks the stack
  // cannot supply are appended; for example, wanting 5 with 3 free checks growth by 2.
  CheckCanGrowBy(wanted - free_.size());
}

bool TBlobFile::WriteChain(int32_t& first, int32_t chain_stamp, int32_t new_stamp,
                           const uint8_t* data, uint32_t length) {
  // An empty value is never written as a chain; TBlobBuffer::Write frees the chain instead.
  if (length == 0 || length > kMaxBlobSize) RaiseBlobError(VARSEK_INVALIDBLOBLEN);
  if (!CollectChain(first, chain_stamp)) return false;
  const uint32_t capacity = BlockCapacity();
  const uint32_t needed = uint32_t(BlobBlocksFor(length, block_size_));
  // For example, an old chain of 4 blocks and a new value needing 2 reuses 2 and frees 2, while a
  // value needing 6 reuses all 4 and allocates 2.
  const uint32_t reused = uint32_t(std::min<size_t>(needed, chain_.size()));
  CheckAllocation(needed - reused);

  // Everything checked: from here on only a failing disk can stop the write.
  TBlockPin block = reused > 0 ? GetBlock(chain_[0]) : AllocateBlock();
  const int32_t new_first = int32_t(block.Number());
  block->SetPrevBlock(0);
  block->SetTotalLength(int32_t(length));
  uint32_t written = 0;
  for (uint32_t i = 0;; ++i) {
    const uint32_t count = std::min(capacity, length - written);
    // Every block gets the new stamp, so a reader still holding the old stamp sees a mismatch.
    block->SetStamp(new_stamp);
    if (uint16_t code = block->WriteData(0, data + written, count)) RaiseBlobError(code);
    block->SetUsedBytes(uint16_t(count));
    written += count;
    if (written == length) {
      block->SetNextBlock(0);
      break;
    }
    // Reuses the old chain's blocks in their walk order, then allocates from the free head, which
    // hands out the blocks CheckAllocation walked, in the same order.
    TBlockPin next = i + 1 < reused ? GetBlock(chain_[i + 1]) : AllocateBlock();
    block->SetNextBlock(next.Number());
    next->SetPrevBlock(block.Number());
    // Only a chain's first block carries the total length.
    next->SetTotalLength(0);
    block = std::move(next);
  }
  block.Release();

  // The rest of a longer old chain goes onto the free stack, its last block on top.
  for (size_t i = reused; i < chain_.size(); ++i) {
    TBlockPin surplus = GetBlock(chain_[i]);
    surplus->SetStamp(new_stamp);
    ReleaseBlock(*surplus);
  }
  first = new_first;
  return true;
}

void TBlobFile::CheckCanAllocate(uint32_t blocks) {
  // Empties chain_ so that BlocksRepeat compares only the free blocks with each other.
  chain_.clear();
  CheckAllocation(blocks);
}

bool TBlobFile::FreeChain(int32_t first, int32_t chain_stamp, int32_t new_stamp) {
  if (first == 0) return true;
  if (!CollectChain(first, chain_stamp)) return false;
  for (uint32_t number : chain_) {
    TBlockPin block = GetBlock(number);
    block->SetStamp(new_stamp);  // a reader holding the old stamp sees the change
    ReleaseBlock(*block);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TBlobBuffer

TBlobBuffer::TBlobBuffer(TBlobFile& file, TBlobOwner& owner, const TFieldDescriptor& field,
                         uint32_t record_number, TBlobReference reference, TOpenMode mode)
    : file_(file),
      owner_(owner),
      field_(field),
      record_number_(record_number),
      mode_(mode),
      first_block_(reference.FirstBlock),
      stamp_(reference.Stamp),
      chain_stamp_(reference.Stamp) {}

// A record that no longer yields a stored reference raises VARSEK_KEYORRECDELETED.
void TBlobBuffer::RefreshReference(int32_t& first_block, int32_t& stamp) {
  TBlobReference stored;
  if (!owner_.ReadStoredReference(record_number_, field_, stored))
    file_.RaiseBlobError(VARSEK_KEYORRECDELETED);
  first_block = stored.FirstBlock;
  stamp = stored.Stamp;
}

bool TBlobFile::ReadValue(const TFieldDescriptor& field, int32_t first, int32_t stamp,
                          std::vector<uint8_t>& out) {
  // A field without compression is returned exactly as stored.
  if (field.Compression == 0) return ReadChain(first, stamp, out);
  std::vector<uint8_t> stored;
  if (!ReadChain(first, stamp, stored)) return false;
  if (stored.empty()) {
    out.clear();
    return true;
  }
  // For example, 100 stored bytes may inflate to at most 104224 bytes, or to kMaxBlobSize when
  // that is smaller.
  const uint64_t limit =
      std::min<uint64_t>(kMaxBlobSize, uint64_t(stored.size()) * kMaxInflateRatio + kInflateSlack);
  Engine().Decompress(stored.data(), stored.size(), out, size_t(limit));
  return true;
}

void TBlobBuffer::Read(bool keep_saved_copy) {
  try {
    // The first attempt uses the reference from the record image. A false answer means the stamp
    // did not match, so the reference is reread once; a second false answer raises.
    for (int attempt = 0;; ++attempt) {
      if (file_.ReadValue(field_, first_block_, stamp_, data_)) break;
      // The record image is stale: take the reference as now stored, once.
      if (attempt > 0) file_.RaiseBlobError(VARSEK_MEMOCORRUPT);
      RefreshReference(first_block_, stamp_);
    }
  } catch (...) {
    // A failed read leaves the buffer empty rather than holding a partial value.
    data_.clear();
    throw;
  }
  // The chain just read is the one a later Write replaces.
  chain_stamp_ = stamp_;
  if (keep_saved_copy)
    saved_ = data_;
  else
    saved_.clear();
  modified_ = false;
}

void TBlobBuffer::Write() {
  // A buffer not opened ReadWrite writes nothing.
  if (mode_ != TOpenMode::ReadWrite) return;
  const uint8_t* bytes = data_.data();
  size_t length = data_.size();
  std::vector<uint8_t> compressed;
  if (length > 0 && field_.Compression > 0) {
    file_.Engine().Compress(bytes, length, field_.Compression, compressed);
    // A hook that answers with nothing would turn the value into an empty one.
    if (compressed.empty()) file_.Engine().RaiseEngineError(VARSEK_COMPRESS);
    bytes = compressed.data();
    length = compressed.size();
  }
  if (length > kMaxBlobSize) file_.RaiseBlobError(VARSEK_INVALIDBLOBLEN);

  // The chain to replace and its stamp; stamp_ is the stamp the new chain gets.
  int32_t chain_first = first_block_;
  int32_t chain_stamp = chain_stamp_;
  for (int attempt = 0;; ++attempt) {
    // A fresh copy for each attempt, because WriteChain updates its argument only on success and a
    // retry must start from the refreshed chain.
    int32_t first = chain_first;
    const bool done = length == 0
                          ? file_.FreeChain(first, chain_stamp, stamp_)
                          : file_.WriteChain(first, chain_stamp, stamp_, bytes, uint32_t(length));
    if (done) {
      // An empty value leaves the reference empty.
      first_block_ = length == 0 ? 0 : first;
      chain_stamp_ = stamp_;
      modified_ = false;
      return;
    }
    // The chain changed since it was read: replace the one the record holds now.
    if (attempt > 0) file_.RaiseBlobError(VARSEK_MEMOCORRUPT);
    RefreshReference(chain_first, chain_stamp);
  }
}

// Compresses once ahead of time and answers how many blocks a new chain for the value takes; for
// example, 100 bytes in 46-byte blocks take 3. WriteNewChain then writes these staged bytes.
uint32_t TBlobBuffer::StageForPosting() {
  staged_.clear();
  staged_compressed_ = false;
  size_t length = data_.size();
  if (length > 0 && field_.Compression > 0) {
    file_.Engine().Compress(data_.data(), length, field_.Compression, staged_);
    // A hook that answers with nothing would turn the value into an empty one.
    if (staged_.empty()) file_.Engine().RaiseEngineError(VARSEK_COMPRESS);
    staged_compressed_ = true;
    length = staged_.size();
  }
  if (length > kMaxBlobSize) file_.RaiseBlobError(VARSEK_INVALIDBLOBLEN);
  return uint32_t(BlobBlocksFor(length, file_.BlockSize()));
}

TBlobReference TBlobBuffer::WriteNewChain(int32_t stamp) {
  const std::vector<uint8_t>& bytes = staged_compressed_ ? staged_ : data_;
  int32_t first = 0;
  // With a first block and chain stamp of 0, CollectChain finds no old chain and answers true, so
  // WriteChain only allocates.
  if (!bytes.empty()) file_.WriteChain(first, 0, stamp, bytes.data(), uint32_t(bytes.size()));
  staged_.clear();
  staged_compressed_ = false;
  return {first, stamp};
}

uint32_t TBlobBuffer::Get(uint32_t offset, uint32_t count, uint8_t* destination) const {
  // An offset at or past the end copies nothing, and the count is clipped at the value's end.
  if (offset >= data_.size()) return 0;
  const uint32_t copied = std::min<uint32_t>(count, uint32_t(data_.size()) - offset);
  if (copied > 0) std::memcpy(destination, data_.data() + offset, copied);
  return copied;
}

void TBlobBuffer::Put(uint32_t offset, uint32_t count, const uint8_t* source) {
  if (mode_ != TOpenMode::ReadWrite) return;
  // The end is computed in 64 bits so that offset plus count cannot wrap. Writing past the end
  // grows the value, and std::vector fills the gap with zeros.
  const uint64_t end = uint64_t(offset) + count;
  if (end > kMaxBlobSize) file_.RaiseBlobError(VARSEK_INVALIDBLOBLEN);
  if (end > data_.size()) data_.resize(size_t(end));
  if (count > 0) std::memcpy(data_.data() + offset, source, count);
  modified_ = true;
}

void TBlobBuffer::Truncate(uint32_t new_size) {
  if (mode_ != TOpenMode::ReadWrite) return;
  if (new_size > kMaxBlobSize) file_.RaiseBlobError(VARSEK_INVALIDBLOBLEN);
  // Grows the value with zeros or cuts it.
  data_.resize(new_size);
  modified_ = true;
}

// ---------------------------------------------------------------------------------------------
// TBlobVerifier

namespace {

uint32_t PhysicalBlockCount(TBlobFile& file, uint64_t& body) {
  const int64_t size = file.FileSize();
  // Counts only whole blocks after the 512-byte header, capped at INT32_MAX. For example, a file
  // of 512 + 650 bytes with 64-byte blocks has 10 blocks and 10 bytes left over.
  body = size > int64_t(kBlobBlocksStart) ? uint64_t(size) - kBlobBlocksStart : 0;
  return uint32_t(std::min<uint64_t>(body / file.BlockSize(), uint64_t(INT32_MAX)));
}

}  // namespace

TBlobVerifier::TBlobVerifier(TBlobFile& file, bool repair, TVerifyLog log)
    : file_(file), repair_(repair), log_(std::move(log)) {
  uint64_t body = 0;
  // Block numbers beyond both the header's count and the file's length are never looked at.
  SetLimit(std::min(file_.Header().BlockCount(), PhysicalBlockCount(file_, body)));
}

void TBlobVerifier::SetLimit(uint32_t limit) {
  limit_ = limit;
  // claimed_ is indexed by block number 1 .. limit; slot 0 is unused.
  claimed_.assign(size_t(limit) + 1, false);
}

void TBlobVerifier::ReportFile(const char* text) {
  if (!log_) return;
  std::string line = text;
  if (repair_) line += ", error fixed";
  log_(line);
}

void TBlobVerifier::ReportRecord(const char* text, uint32_t record_number, int32_t record_id) {
  if (!log_) return;
  std::string line = text;
  line += std::to_string(record_number);
  line += " (logical record ID of ";
  line += std::to_string(record_id);
  line += repair_ ? "), error fixed" : ")";
  log_(line);
}

bool TBlobVerifier::CheckFile() {
  TBlobFileHeader& header = file_.header_;
  uint64_t body = 0;
  const uint32_t physical = PhysicalBlockCount(file_, body);
  bool sound = true;

  // A body that is not a whole number of blocks ends in a partial block; repair cuts the file at
  // the end of the last whole block.
  if (body % file_.BlockSize() != 0) {
    sound = false;
    ReportFile(kBlocksNotAligned);
    if (repair_) {
      file_.DropAll();
      TFileAccess access(file_);
      file_.Seek(0, int64_t(kBlobBlocksStart + uint64_t(physical) * file_.BlockSize()));
      file_.WriteBuffer(nullptr, 0);  // truncates the partial block
      file_.Table().MarkWritten();
    }
  }
  // The header's count must match the file's length; repair trusts the length.
  if (header.NextBlockNumber != physical + 1) {
    sound = false;
    ReportFile(kBlockCountWrong);
    if (repair_) {
      file_.DropAll();
      header.NextBlockNumber = physical + 1;
      file_.header_changed_ = true;
    }
  }
  // In repair, NextBlockNumber was just set from the file's length; verify-only mode uses the
  // smaller of the two counts.
  const uint32_t limit = repair_ ? physical : std::min(header.BlockCount(), physical);
  // A head of 0 (an empty stack) always passes this test.
  if (header.FreeBlockHead > limit) {
    sound = false;
    ReportFile(kFreeHeadInvalid);
    if (repair_) {
      header.FreeBlockHead = 0;  // the free blocks are gathered again by CheckFreeStack
      file_.header_changed_ = true;
    } else {
      // Remembered so that CheckFreeStack does not report the stack a second time.
      free_head_reported_ = true;
    }
  }
  if (repair_ && header.FormatVersion != kCurrentFormatVersion) {
    header.FormatVersion = kCurrentFormatVersion;
    file_.header_changed_ = true;
  }
  SetLimit(limit);
  return sound;
}

bool TBlobVerifier::CheckReference(uint32_t record_number, int32_t record_id,
                                   TBlobReference& reference) {
  if (reference.IsEmpty()) return true;
  try {
    return CheckChain(record_number, record_id, reference);
  } catch (...) {
    incomplete_ = true;  // blocks of this chain may be unaccounted for
    throw;
  }
}

bool TBlobVerifier::CheckChain(uint32_t record_number, int32_t record_id,
                               TBlobReference& reference) {
  // Also catches a negative first block, the kind held only by an open buffer in memory.
  if (reference.FirstBlock < 0 || uint32_t(reference.FirstBlock) > limit_) {
    ReportRecord(kOffsetInto, record_number, record_id);
    if (repair_) reference = {};
    return false;
  }
  const uint32_t first = uint32_t(reference.FirstBlock);
  const uint32_t capacity = file_.BlockCapacity();
  TBlockPin block = file_.GetBlock(first);
  // A first block already claimed belongs to a chain met earlier, so two references would share
  // it.
  if (block->Stamp() != reference.Stamp || claimed_[first]) {
    ReportRecord(kOffsetIn, record_number, record_id);
    if (repair_) reference = {};
    return false;
  }
  const int64_t total = block->TotalLength();
  if (total <= 0) {
    ReportRecord(kSizeMismatch, record_number, record_id);
    if (repair_) reference = {};
    return false;
  }
  // The first block is claimed only once it has passed these checks.
  claimed_[first] = true;

  bool sound = true;
  int64_t counted = 0;
  uint32_t previous = 0;
  uint32_t current = first;
  TBlockPin previous_block;
  for (;;) {
    // Repair rewrites each block's previous pointer along the walk.
    if (repair_) block->SetPrevBlock(previous);
    const uint32_t used = block->UsedBytes();
    const uint32_t next = block->NextBlock();
    const int64_t remaining = total - counted;
    if (remaining == 0 && used > 0) {
      // The length ended before this block: its bytes belong to no value. Repair ends the chain
      // before it (ending it here would make the length cover a block that is not full).
      sound = false;
      ReportRecord(next == 0 ? kSizeMismatch : kBlockSizeInvalid, record_number, record_id);
      claimed_[current] = false;
      // At the first block, remaining equals a positive total, so this case arises only from the
      // second block on, where previous_block holds the block before.
      if (repair_) previous_block->SetNextBlock(0);
      break;
    }
    const char* problem = nullptr;
    TBlockPin following;
    if (next == 0) {
      if (used > capacity) problem = kBlockSizeInvalid;
    } else if (int64_t(used) != std::min<int64_t>(capacity, remaining)) {
      problem = kBlockSizeInvalid;
    } else if (next > limit_) {
      problem = kLinkInvalid;
    } else if (next == current) {
      problem = kLinkRecursive;
    } else {
      following = file_.GetBlock(next);
      // A different stamp means the block belongs to another chain or to the free stack.
      if (following->Stamp() != reference.Stamp)
        problem = kLinkInvalid;
      else if (claimed_[next])
        problem = kLinkRecursive;  // met before in this chain
    }
    // Counts the bytes of a block with a problem too, up to capacity, since repair keeps that
    // block as the chain's end.
    counted += std::min(used, capacity);
    if (problem) {
      sound = false;
      ReportRecord(problem, record_number, record_id);
      if (repair_) {  // the chain ends here
        block->SetNextBlock(0);
        if (used > capacity) block->SetUsedBytes(uint16_t(capacity));
      }
      break;
    }
    if (next == 0) break;
    claimed_[next] = true;
    previous = current;
    current = next;
    previous_block = std::move(block);
    block = std::move(following);
  }
  previous_block.Release();
  block.Release();

  // For example, a total of 100 whose blocks hold 46 + 46 + 5 = 97 bytes is a size mismatch;
  // repair sets the total length to 97.
  if (counted != total) {
    sound = false;
    ReportRecord(kSizeMismatch, record_number, record_id);
    if (repair_) {
      // counted is 0 only when the first block holds no bytes.
      if (counted == 0) {  // nothing left but an empty first block
        claimed_[first] = false;
        reference = {};
      } else {
        file_.GetBlock(first)->SetTotalLength(int32_t(std::min<int64_t>(counted, INT32_MAX)));
      }
    }
  }
  return sound;
}

bool TBlobVerifier::CheckDeletedReference(uint32_t record_number, int32_t record_id,
                                          TBlobReference& reference) {
  if (reference.IsEmpty()) return true;
  // The blocks of a deleted record's reference are left unclaimed, so CheckFreeStack counts them
  // as free.
  ReportRecord(kOffsetInto, record_number, record_id);
  if (repair_) reference = {};
  return false;
}

void TBlobVerifier::Unclaim(int32_t first_block) {
  // Clears marks along the chain while they are set, stopping at block 0, past the limit, or at a
  // block not claimed.
  for (uint32_t number = uint32_t(std::max(first_block, 0));
       number != 0 && number <= limit_ && claimed_[number];) {
    claimed_[number] = false;
    number = file_.GetBlock(number)->NextBlock();
  }
}

bool TBlobVerifier::CheckFreeStack() {
  // Without every chain accounted for, free blocks cannot be told from used ones; a bad head
  // was reported already.
  if (incomplete_ || free_head_reported_) return true;
  TBlobFileHeader& header = file_.header_;
  std::vector<bool> on_stack(size_t(limit_) + 1, false);
  bool sound = true;
  for (uint32_t number = header.FreeBlockHead; number != 0;) {
    // Stops at the first bad entry: a block past the limit, one a chain uses, or one met twice on
    // the stack.
    if (number > limit_ || claimed_[number] || on_stack[number]) {
      sound = false;
      break;
    }
    on_stack[number] = true;
    number = file_.GetBlock(number)->NextBlock();
  }
  // A block neither claimed nor on the stack belongs to nothing.
  for (uint32_t number = 1; sound && number <= limit_; ++number)
    if (!claimed_[number] && !on_stack[number]) sound = false;  // lost to every chain
  if (sound) return true;

  ReportFile(kFreeStackInvalid);
  if (repair_) {
    uint32_t head = 0;
    // Rebuilds the stack from every unclaimed block, walking downwards so that the lowest ends on
    // top. For example, unclaimed blocks 2, 5 and 9 give head 2, then 5, then 9, then 0.
    for (uint32_t number = limit_; number >= 1; --number) {
      if (claimed_[number]) continue;
      file_.GetBlock(number)->SetNextBlock(head);
      head = number;
    }
    header.FreeBlockHead = head;
    file_.header_changed_ = true;
  }
  return false;
}

// Reads first blocks directly from the file for a block size given by the caller. in_file counts
// the references whose first block lies wholly within the file; the answer counts those whose
// stored stamp equals the reference's.
uint32_t TBlobVerifier::StampMatches(TBlobFile& file, uint32_t block_size,
                                     std::span<const TBlobReference> references,
                                     uint32_t& in_file) {
  const uint64_t size = uint64_t(std::max<int64_t>(file.FileSize(), 0));
  std::vector<uint8_t> block(block_size);
  uint32_t matches = 0;
  in_file = 0;
  TFileAccess access(file);
  for (const TBlobReference& reference : references) {
    // Empty references and open-buffer references are skipped.
    if (reference.FirstBlock <= 0) continue;
    const uint64_t at = BlobBlockOffset(uint32_t(reference.FirstBlock), block_size);
    if (at + block_size > size) continue;
    file.Seek(0, int64_t(at));
    if (file.ReadBuffer(block.data(), block_size, true) != block_size) continue;
    ++in_file;
    // The whole block is deciphered before the stamp is read at its offset in the block header.
    if (CryptoContext* cipher = file.Table().Cipher)
      file.Engine().Crypto.DecryptBuffer(*cipher, block.data(), block_size);
    if (le::GetI32(block.data() + blob_block::kStamp) == reference.Stamp) ++matches;
  }
  return matches;
}

}  // namespace varsek
