/*
 * Checks the byte layouts and the standalone helpers of BLOB storage: the file header, the block
 * image with its header and data area, the eight-byte reference a record keeps, the checks on
 * chain links and first blocks, and the free stack that allocation and release keep through the
 * file header. Each layout test sets known values, encodes them, compares the bytes as hex and
 * decodes them back. BlockFile calls PickBlockToAllocate, TakeAllocatedBlock and ReleaseBlock in
 * the order a BLOB file uses them. That lets the stack's last-in, first-out reuse, and its refusal
 * to follow damaged links, be checked without any disk file.
 */
#include "engine/storage/blob_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {
namespace {

using Bytes = std::vector<uint8_t>;

// Two lowercase digits per byte, high nibble first, so a little-endian 32-bit 10 reads "0a000000".
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

TEST(BlobFileHeader, FieldsSitAtTheirOffsets) {
  TBlobFileHeader header;
  header.ChangeCounter = 0x7FFFFFFF;
  header.SignatureDigest = Md5Of("QZXNGZ_OAC");
  header.FreeBlockHead = 3;
  header.NextBlockNumber = 0x01000001;
  Bytes image(512, 0xAA);
  // Encode fills the whole 512-byte image: counter at 0, four zero bytes at 4, version at 8, the
  // 16-byte digest at 9, free head at 25, next block number at 29, and zeros from 33 on over the
  // 0xAA fill.
  header.Encode(image.data());
  // 0x7FFFFFFF little-endian is ff ff ff 7f; the version byte 6 comes from the header itself,
  // since the test never assigns FormatVersion.
  EXPECT_EQ(Hex(image.data(), 9), "ffffff7f0000000006");
  EXPECT_EQ(std::equal(header.SignatureDigest.begin(), header.SignatureDigest.end(), &image[9]),
            true);
  EXPECT_EQ(Hex(&image[25], 8), "0300000001000001");
  EXPECT_TRUE(std::all_of(image.begin() + 33, image.end(), [](uint8_t b) { return b == 0; }));

  TBlobFileHeader decoded = TBlobFileHeader::Decode(image.data());
  EXPECT_EQ(decoded.ChangeCounter, header.ChangeCounter);
  EXPECT_EQ(decoded.FormatVersion, 6);
  EXPECT_EQ(decoded.SignatureDigest, header.SignatureDigest);
  EXPECT_EQ(decoded.FreeBlockHead, 3u);
  EXPECT_EQ(decoded.NextBlockNumber, 0x01000001u);
  // BlockCount is NextBlockNumber minus one: 0x01000001 gives 0x01000000 blocks.
  EXPECT_EQ(decoded.BlockCount(), 0x01000000u);
  // Block n starts after the 512-byte header at 512 + (n - 1) * block size: block 4 of 64-byte
  // blocks starts at 512 + 192 = 704.
  EXPECT_EQ(BlobBlockOffset(1, 512), 512u);
  EXPECT_EQ(BlobBlockOffset(4, 64), 512u + 3 * 64);

  TBlobFileHeader fresh;
  EXPECT_EQ(fresh.NextBlockNumber, 1u);
  EXPECT_EQ(fresh.BlockCount(), 0u);
  // A fresh header has NextBlockNumber 1 and no blocks, so neither 0 nor 1 names a valid block.
  EXPECT_FALSE(fresh.IsValidBlockNumber(0));
  EXPECT_FALSE(fresh.IsValidBlockNumber(1));
}

TEST(BlobBlock, HeaderAndDataSitAtTheirOffsets) {
  TBlockContent block;
  block.Init(64);
  // A 64-byte block spends 18 bytes on its header, leaving 46 for data.
  EXPECT_EQ(block.Capacity(), 46u);
  EXPECT_FALSE(block.Dirty());
  block.SetPrevBlock(0x0A);
  block.SetNextBlock(0x0B0C);
  block.SetUsedBytes(5);
  block.SetStamp(-1);
  block.SetTotalLength(0x123456);
  const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(block.Write(0, data, 5), VARSEK_NONE);
  EXPECT_TRUE(block.Dirty());
  Bytes image(64, 0xEE);
  block.StoreToImage(image.data());
  EXPECT_FALSE(block.Dirty());
  // Previous block (4 bytes), next block (4), used bytes (2), stamp (4, so -1 is ffffffff) and
  // total length (4), all little-endian, then the data from byte 18.
  EXPECT_EQ(Hex(image.data(), 23),
            "0a000000"
            "0c0b0000"
            "0500"
            "ffffffff"
            "56341200"
            "68656c6c6f");
  // StoreToImage writes the full block, so the data area past the five used bytes comes out as
  // zeros over the 0xEE fill, and the store clears Dirty.
  EXPECT_TRUE(std::all_of(image.begin() + 23, image.end(), [](uint8_t b) { return b == 0; }));

  TBlockContent loaded;
  loaded.Init(64);
  loaded.LoadFromImage(image.data());
  EXPECT_TRUE(loaded.SameAs(block));
  EXPECT_EQ(loaded.Stamp(), -1);
  EXPECT_EQ(loaded.TotalLength(), 0x123456);
  EXPECT_EQ(std::string(loaded.UsedData().begin(), loaded.UsedData().end()), "hello");

  // Setters mark the block dirty only when the value changes.
  loaded.SetStamp(-1);
  // These repeat the loaded values, so the block loaded clean stays clean.
  loaded.SetNextBlock(0x0B0C);
  EXPECT_FALSE(loaded.Dirty());
  // ClearHeader zeroes the link and the total length, and it does mark the block dirty.
  loaded.ClearHeader();
  EXPECT_TRUE(loaded.Dirty());
  EXPECT_EQ(loaded.NextBlock(), 0u);
  EXPECT_EQ(loaded.TotalLength(), 0);
}

TEST(BlobBlock, DataAccessStaysInsideTheBlock) {
  TBlockContent block;
  block.Init(64);
  Bytes source(46, 7), destination(47, 0);
  struct Case {
    uint32_t offset, count;
    uint16_t code;
  } cases[] = {{0, 46, VARSEK_NONE},
               {45, 1, VARSEK_NONE},
               {46, 0, VARSEK_NONE},
               {0, 47, VARSEK_INVALIDBLOBLEN},
               {46, 1, VARSEK_INVALIDBLOBLEN},
               {47, 0, VARSEK_INVALIDBLOBLEN},
               {1, 0xFFFFFFFF, VARSEK_INVALIDBLOBLEN}};
  // Every access needs offset + count within the 46 data bytes, and Write and Read share the
  // bound. A zero-byte access at 46 passes and one at 47 does not. 1 + 0xFFFFFFFF is refused
  // although its 32-bit sum wraps to 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    EXPECT_EQ(block.Write(c.offset, source.data(), c.count), c.code);
    EXPECT_EQ(block.Read(c.offset, c.count, destination.data()), c.code);
  }
  // A used count beyond the data area is damage; the used data never reaches past the area.
  Bytes image(64, 0);
  // Byte 8 holds the used-byte count; 47 is one past the 46-byte data area.
  le::PutU16(&image[8], 47);
  block.LoadFromImage(image.data());
  EXPECT_EQ(block.CheckUsedBytes(), VARSEK_MEMOCORRUPT);
  // UsedData is clipped to the data area while the stored count claims 47; only CheckUsedBytes
  // reports the damage.
  EXPECT_EQ(block.UsedData().size(), 46u);
  le::PutU16(&image[8], 46);
  block.LoadFromImage(image.data());
  EXPECT_EQ(block.CheckUsedBytes(), VARSEK_NONE);

  // Any image loads and stores back unchanged.
  std::mt19937 random(3);
  // Random images of the smallest, a middle and the largest block size. Loading never yields more
  // used data than the capacity. Storing reproduces every byte, an out-of-range used count
  // included.
  for (uint32_t size : {kMinBlobBlockSize, 512u, kMaxBlobBlockSize}) {
    Bytes noise(size);
    for (auto& b : noise) b = uint8_t(random());
    TBlockContent any;
    any.Init(size);
    any.LoadFromImage(noise.data());
    EXPECT_LE(any.UsedData().size(), any.Capacity());
    Bytes again(size);
    any.StoreToImage(again.data());
    EXPECT_TRUE(again == noise);
  }
}

TEST(BlobReference, EncodesFirstBlockAndStamp) {
  TBlobReference reference{0x01020304, -2};
  uint8_t bytes[8];
  reference.Encode(bytes);
  // FirstBlock then Stamp, each four bytes little-endian: 0x01020304 gives 04030201 and -2 gives
  // feffffff.
  EXPECT_EQ(Hex(bytes, 8), "04030201feffffff");
  TBlobReference decoded = TBlobReference::Decode(bytes);
  EXPECT_EQ(decoded.FirstBlock, 0x01020304);
  EXPECT_EQ(decoded.Stamp, -2);
  EXPECT_FALSE(decoded.IsEmpty());
  // A first block of 0 means an empty value whatever the stamp; a negative first block marks an
  // open buffer.
  EXPECT_TRUE((TBlobReference{0, 5}).IsEmpty());
  EXPECT_TRUE((TBlobReference{-3, 5}).IsOpenBuffer());
}

TEST(BlobChain, LinksAndFirstBlocksMustLieInTheFile) {
  TBlobFileHeader header;
  header.NextBlockNumber = 6;  // blocks 1 .. 5
  // BlobBlocksFor rounds up by the 46-byte capacity: 0 bytes need no block, 46 need one, 47 need
  // two.
  EXPECT_EQ(BlobBlocksFor(0, 64), 0u);
  EXPECT_EQ(BlobBlocksFor(46, 64), 1u);
  EXPECT_EQ(BlobBlocksFor(47, 64), 2u);
  struct Case {
    uint32_t current, next;
    uint16_t code;
  } links[] = {{1, 2, VARSEK_NONE},
               {5, 1, VARSEK_NONE},
               {1, 5, VARSEK_NONE},
               {1, 0, VARSEK_MEMOCORRUPT},
               {1, 6, VARSEK_MEMOCORRUPT},
               {3, 3, VARSEK_MEMOCORRUPT},
               {1, 0xFFFFFFFF, VARSEK_MEMOCORRUPT}};
  // A link must name an existing block other than the current one, 1 to 5 here. Going back to a
  // lower number is allowed; 0, 6, a self-link and 0xFFFFFFFF are damage.
  for (const Case& c : links) {
    SCOPED_TRACE(std::to_string(c.current) + "->" + std::to_string(c.next));
    EXPECT_EQ(CheckChainLink(header, c.current, c.next), c.code);
  }
  // A first block of 0 is an empty value and passes; 6 lies past the file and a negative number is
  // refused.
  EXPECT_EQ(CheckFirstBlock(header, {0, 1}), VARSEK_NONE);
  EXPECT_EQ(CheckFirstBlock(header, {5, 1}), VARSEK_NONE);
  EXPECT_EQ(CheckFirstBlock(header, {6, 1}), VARSEK_MEMOCORRUPT);
  EXPECT_EQ(CheckFirstBlock(header, {-1, 1}), VARSEK_MEMOCORRUPT);
  TBlobFileHeader empty;
  // NextBlockNumber 1 means no blocks exist, so any link is damage.
  EXPECT_EQ(CheckChainLink(empty, 0, 1), VARSEK_MEMOCORRUPT);  // no blocks at all
}

// A file of blocks in memory, driving the free stack as the BLOB file does.
struct BlockFile {
  TBlobFileHeader header;
  // Block numbers start at 1, so block n lives at index n - 1.
  std::vector<TBlockContent> blocks;  // block n at n - 1

  // PickBlockToAllocate names the free head, or NextBlockNumber when the stack is empty; only in
  // that second case is a block appended and the count raised. TakeAllocatedBlock then claims the
  // block, moving the free head on when it came from the stack.
  uint32_t Allocate() {
    uint32_t number = 0;
    EXPECT_EQ(PickBlockToAllocate(header, number), VARSEK_NONE);
    if (number == header.NextBlockNumber) {  // appended: the cache counts the new unit
      blocks.emplace_back();
      blocks.back().Init(64);
      ++header.NextBlockNumber;
    }
    EXPECT_EQ(TakeAllocatedBlock(header, blocks[number - 1], number), VARSEK_NONE);
    return number;
  }
  // ReleaseBlock pushes the block: its next link takes the old free head and the head becomes this
  // block.
  void Release(uint32_t number) { ReleaseBlock(header, blocks[number - 1], number); }
};

TEST(BlobFreeStack, ReleasedBlocksAreReusedLastFirst) {
  BlockFile file;
  for (uint32_t expected = 1; expected <= 4; ++expected) EXPECT_EQ(file.Allocate(), expected);
  // Block 2 is given a stamp and a length so that reuse can be shown to clear them.
  file.blocks[1].SetStamp(9);
  file.blocks[1].SetTotalLength(100);
  file.Release(2);
  EXPECT_EQ(file.blocks[1].NextBlock(), 0u);  // the stack was empty
  // After releasing 2, 4 and 3 the stack reads 3, 4, 2 from the header's head.
  file.Release(4);
  file.Release(3);
  EXPECT_EQ(file.header.FreeBlockHead, 3u);
  EXPECT_EQ(file.blocks[2].NextBlock(), 4u);
  EXPECT_EQ(file.blocks[3].NextBlock(), 2u);
  // Blocks come back in reverse release order, and only once the stack is empty does the file
  // grow.
  EXPECT_EQ(file.Allocate(), 3u);
  EXPECT_EQ(file.Allocate(), 4u);
  EXPECT_EQ(file.Allocate(), 2u);
  EXPECT_EQ(file.blocks[1].Stamp(), 0);  // a taken block starts with a cleared header
  EXPECT_EQ(file.blocks[1].TotalLength(), 0);
  EXPECT_EQ(file.header.FreeBlockHead, 0u);
  EXPECT_EQ(file.Allocate(), 5u);  // the stack is empty: the file grows
}

TEST(BlobFreeStack, DamagedStackIsReportedNotFollowed) {
  BlockFile file;
  for (int k = 0; k < 3; ++k) file.Allocate();
  uint32_t number = 0;
  // Three blocks give NextBlockNumber 4, so a head of 4 lies past the file.
  file.header.FreeBlockHead = 4;  // beyond the three blocks
  EXPECT_EQ(PickBlockToAllocate(file.header, number), VARSEK_MEMOCORRUPT);

  // A free block linking to itself would be handed out twice.
  file.header.FreeBlockHead = 2;
  file.blocks[1].SetNextBlock(2);
  ASSERT_EQ(PickBlockToAllocate(file.header, number), VARSEK_NONE);
  EXPECT_EQ(number, 2u);
  // Pick only reads the head. Take finds block 2 linking to itself and refuses, moving neither the
  // head nor the block's link.
  EXPECT_EQ(TakeAllocatedBlock(file.header, file.blocks[1], 2), VARSEK_MEMOCORRUPT);
  EXPECT_EQ(file.header.FreeBlockHead, 2u);  // nothing changed
  EXPECT_EQ(file.blocks[1].NextBlock(), 2u);

  // With NextBlockNumber 4, a link to 7 lies past the file; a link to 1 afterwards is accepted and
  // becomes the new head.
  file.blocks[1].SetNextBlock(7);  // beyond the file
  EXPECT_EQ(TakeAllocatedBlock(file.header, file.blocks[1], 2), VARSEK_MEMOCORRUPT);
  file.blocks[1].SetNextBlock(1);
  EXPECT_EQ(TakeAllocatedBlock(file.header, file.blocks[1], 2), VARSEK_NONE);
  EXPECT_EQ(file.header.FreeBlockHead, 1u);

  TBlobFileHeader broken;
  // Even an empty file starts at NextBlockNumber 1, so 0 can only be damage.
  broken.NextBlockNumber = 0;
  EXPECT_EQ(PickBlockToAllocate(broken, number), VARSEK_MEMOCORRUPT);
}

}  // namespace
}  // namespace varsek
