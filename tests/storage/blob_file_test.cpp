/*
 * Exercises the BLOB file on an engine with an in-memory table: creating and opening it with its
 * header checks, block chains holding values, the free stack, stamps tying blocks to a record's
 * reference, and the verifier that reports and repairs damage. TRecordStore plays the record side,
 * handing out stamps and rereading stored references; TTestTable can make the next cache miss look
 * like another process changed the file. Values go through TBlobBuffer: Open reads a chain, Post
 * stamps, writes and stores the reference. Damage is done through cached blocks or raw header
 * bytes, then Reload flushes and drops the cache so reads see the disk image.
 */
#include "engine/storage/blob_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/storage/compression.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "tests/storage/file_test_support.h"
#include "tests/storage/table_state_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::ErrorOf;
using testing::RandomBytes;
using testing::SampleBytes;
using TOpenMode = TBlobBuffer::TOpenMode;

constexpr char kTableName[] = "blobs";

// A field numbered as given. Compression 0 stores values as they are; a non-zero value is the
// level the stored stream is compressed with, as the compressed-field test checks against
// DefaultCompress.
TFieldDescriptor BlobField(int16_t number, uint8_t compression = 0) {
  TFieldDescriptor field;
  field.FieldNumber = number;
  field.FieldName = "Memo" + std::to_string(number);
  field.FieldType = kTypeBlob;
  field.Compression = compression;
  return field;
}

// The record side of the BLOB buffers, standing in for the cursor and the data file: the
// references stored in the records and the data header's LastBlobStamp.
class TRecordStore : public TBlobOwner {
 public:
  // NextBlobStamp advances this through NextCounterValue, which wraps from INT32_MAX to 1.
  int32_t LastBlobStamp = 0;
  // Keyed by physical record number and field number; a record or field without an entry reads as
  // the empty reference.
  std::map<std::pair<uint32_t, int>, TBlobReference> References;
  std::set<uint32_t> Deleted;
  // Counts how often a buffer went back to the record for its reference, as it does when the
  // blocks' stamp disagrees with the reference it holds.
  int RereadCount = 0;

  int32_t NextBlobStamp() override {
    LastBlobStamp = NextCounterValue(LastBlobStamp);
    return LastBlobStamp;
  }
  bool ReadStoredReference(uint32_t record, const TFieldDescriptor& field,
                           TBlobReference& reference) override {
    ++RereadCount;
    // A deleted record answers false, which reading turns into VARSEK_KEYORRECDELETED with an
    // empty buffer.
    if (Deleted.count(record)) return false;
    reference = Stored(record, field);
    return true;
  }
  TBlobReference Stored(uint32_t record, const TFieldDescriptor& field) const {
    auto found = References.find({record, field.FieldNumber});
    return found == References.end() ? TBlobReference{} : found->second;
  }
  void Store(uint32_t record, const TFieldDescriptor& field, TBlobReference reference) {
    References[{record, field.FieldNumber}] = reference;
  }
};

// A table whose next cache miss, when asked for, finds the table changed by another process.
class TTestTable : public testing::TStateTestTable {
 public:
  using TStateTestTable::TStateTestTable;
  // Set by Setup to the file whose cache is dropped when a change is simulated.
  TBufferedFile* File = nullptr;
  bool ChangeOnNextMiss = false;
  // The flag is one-shot. Dropping the whole cache and answering false makes the BLOB file treat
  // the table as changed, so a walk in progress must start over.
  bool ReadLockForCacheMiss() override {
    if (!ChangeOnNextMiss) return true;
    ChangeOnNextMiss = false;
    File->DropAll();
    return false;
  }
};

// Verifier lines give a logical record ID of the physical number plus 1000: record 1 shows as
// 1001.
int32_t RecordIdOf(uint32_t record) { return int32_t(1000 + record); }

class BlobFileTest : public ::testing::Test {
 protected:
  // A fresh in-memory BLOB file; a small pool so that chains outgrow the cache.
  void Setup(uint32_t block_size, bool encrypted = false, int32_t pool_bytes = 8192) {
    // The previous file is dropped and the record side reset, so every call starts from a new,
    // empty file.
    file_.reset();
    fields_.clear();
    store_ = TRecordStore{};
    // The pool size sets how many block buffers the cache holds; SlotsFollowTheBlockSize traces
    // the arithmetic.
    engine_.SetMaxTableBlobBufferSize(pool_bytes);
    if (encrypted) {
      // The cipher comes from the MD5 digest of a fixed password. It is set on the table before
      // the file is created, because even the header is written enciphered.
      Md5Digest key = Md5Of("table password");
      cipher_ = engine_.CryptoInit(key.data(), uint32_t(key.size()));
      table_.Cipher = cipher_.get();
    }
    // table_.File lets TTestTable drop this file's cache on a simulated change.
    file_ = std::make_unique<TBlobFile>(table_, "\\blobs.blb", true, block_size);
    table_.File = file_.get();
    file_->Create();
    for (int16_t number = 1; number <= 4; ++number) fields_.push_back(BlobField(number));
  }
  void SetUp() override { Setup(64); }

  // Data bytes per block: 46 for the default 64-byte blocks.
  uint32_t Capacity() const { return file_->BlockCapacity(); }

  std::unique_ptr<TBlobBuffer> Open(uint32_t record, const TFieldDescriptor& field,
                                    TOpenMode mode = TOpenMode::ReadWrite) {
    // Opens with the reference the record holds now; tests that need a stale reference build the
    // buffer themselves.
    auto buffer = std::make_unique<TBlobBuffer>(*file_, store_, field, record,
                                                store_.Stored(record, field), mode);
    buffer->Read();
    return buffer;
  }
  // What the cursor does when it posts a record: a new stamp, the chain, the reference.
  void Post(TBlobBuffer& buffer) {
    // The new stamp comes before Write, so every block written carries it. The reference is stored
    // only if Write returns, so a failed post leaves the record's old reference.
    buffer.NewStamp();
    buffer.Write();
    store_.Store(buffer.RecordNumber(), buffer.Field(), buffer.Reference());
  }
  void SetValue(uint32_t record, const TFieldDescriptor& field, const Bytes& value) {
    auto buffer = Open(record, field);
    // Truncate then Put replaces the whole value; an empty value stays at size 0 and posts as an
    // empty reference.
    buffer->Truncate(0);
    buffer->Put(0, uint32_t(value.size()), value.data());
    Post(*buffer);
  }
  Bytes Value(uint32_t record, const TFieldDescriptor& field) {
    return Open(record, field, TOpenMode::Read)->Data();
  }
  void Flush() {
    file_->FlushDirty(false);
    file_->WriteHeader(false);
  }
  // Everything on disk, nothing cached: the next reads come from the disk image.
  void Reload() {
    Flush();
    file_->DropAll();
  }
  std::vector<uint32_t> Chain(int32_t first) {
    std::vector<uint32_t> blocks;
    // At most UnitCount + 1 entries are taken, so a cycle ends the walk and shows up as a chain
    // longer than the file.
    for (uint32_t n = uint32_t(first); n != 0 && blocks.size() <= file_->UnitCount();)
      blocks.push_back(std::exchange(n, file_->GetBlock(n)->NextBlock()));
    return blocks;
  }
  // The free stack is linked like a chain, starting at the header's free head.
  std::vector<uint32_t> FreeStack() { return Chain(int32_t(file_->Header().FreeBlockHead)); }

  // Every block of the file is in exactly one chain or on the free stack.
  void ExpectEveryBlockAccountedFor() {
    const uint32_t count = file_->UnitCount();
    // owner is 0 for unseen, 1 for in a chain, 2 for on the free stack; index 0 stays unused since
    // block numbers start at 1.
    std::vector<int> owner(size_t(count) + 1, 0);
    for (auto& [key, reference] : store_.References) {
      if (reference.IsEmpty()) continue;
      ASSERT_GT(reference.FirstBlock, 0);
      for (uint32_t n = uint32_t(reference.FirstBlock); n != 0;) {
        ASSERT_LE(n, count);
        ASSERT_EQ(owner[n], 0) << "block " << n << " is in two chains";
        owner[n] = 1;
        TBlockPin block = file_->GetBlock(n);
        // Every block of a chain must carry the stamp of the reference that reaches it.
        EXPECT_EQ(block->Stamp(), reference.Stamp) << "block " << n;
        n = block->NextBlock();
      }
    }
    for (uint32_t n = file_->Header().FreeBlockHead; n != 0;) {
      ASSERT_LE(n, count);
      ASSERT_EQ(owner[n], 0) << "free block " << n << " is also in use";
      owner[n] = 2;
      n = file_->GetBlock(n)->NextBlock();
    }
    // A block in no chain and not on the stack is lost.
    for (uint32_t n = 1; n <= count; ++n) EXPECT_NE(owner[n], 0) << "block " << n << " is lost";
  }

  // One verification or repair pass over every stored reference; the log lines it wrote.
  std::vector<std::string> RunVerifier(bool repair) {
    std::vector<std::string> lines;
    TBlobVerifier verifier(*file_, repair, [&](const std::string& line) { lines.push_back(line); });
    // File checks come first, then each stored reference, with a repaired reference written back
    // to the store. The free stack comes last, which is where blocks no chain claimed get
    // reported.
    verifier.CheckFile();
    for (auto& [key, reference] : store_.References) {
      TBlobReference checked = reference;
      verifier.CheckReference(key.first, RecordIdOf(key.first), checked);
      if (repair) reference = checked;
    }
    verifier.CheckFreeStack();
    // Repairs are flushed and the cache emptied, so the next pass reads what repair wrote.
    if (repair) Reload();
    return lines;
  }

  // Header and blocks, to show that a failed operation changed nothing.
  struct TSnapshot {
    TBlobFileHeader Header;
    std::vector<TBlockContent> Blocks;
  };
  TSnapshot Snapshot() {
    // Copies of the header and of every block's content, for ExpectUnchanged.
    TSnapshot snapshot{file_->Header(), {}};
    for (uint32_t n = 1; n <= file_->UnitCount(); ++n)
      snapshot.Blocks.push_back(file_->GetBlock(n)->Content());
    return snapshot;
  }
  void ExpectUnchanged(const TSnapshot& before) {
    // A failed operation must not even leave the header marked as changed.
    EXPECT_FALSE(file_->HeaderChanged());
    EXPECT_EQ(file_->Header().FreeBlockHead, before.Header.FreeBlockHead);
    ASSERT_EQ(file_->Header().NextBlockNumber, before.Header.NextBlockNumber);
    for (uint32_t n = 1; n <= file_->UnitCount(); ++n)
      EXPECT_TRUE(file_->GetBlock(n)->Content().SameAs(before.Blocks[n - 1])) << "block " << n;
  }

  Bytes RawHeader() {
    // Reads the disk bytes with the file's own Seek and ReadBuffer. WriteRawHeader changes only
    // the disk, so ReadHeader must follow before the file sees the change.
    Bytes bytes(blob_header::kSize);
    file_->Seek(0, 0);
    file_->ReadBuffer(bytes.data(), bytes.size());
    return bytes;
  }
  void WriteRawHeader(const Bytes& bytes) {
    file_->Seek(0, 0);
    file_->WriteBuffer(bytes.data(), bytes.size());
  }

  TDataEngine engine_;
  // Declared after engine_ because it is built from it; members are constructed in declaration
  // order and destroyed in reverse, so file_ goes before cipher_ and table_.
  TTestTable table_{engine_, kTableName};
  std::unique_ptr<CryptoContext> cipher_;
  std::unique_ptr<TBlobFile> file_;
  TRecordStore store_;
  std::vector<TFieldDescriptor> fields_;
};

// ---------------------------------------------------------------------------------------------
// The file, its header and its slots.

TEST_F(BlobFileTest, CreateWritesAFreshHeader) {
  // A new file is only its 512-byte header.
  EXPECT_EQ(file_->FileSize(), 512);
  Bytes header = RawHeader();
  EXPECT_EQ(le::GetI32(&header[0]), 1);  // one header write so far
  EXPECT_EQ(le::GetU32(&header[4]), 0u);
  // Version 6 at byte 8, the engine's signature digest at 9, free head 0 at 25 and next block
  // number 1 at 29.
  EXPECT_EQ(header[8], 6);
  Md5Digest digest = engine_.EngineSignatureDigest();
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), &header[9]));
  EXPECT_EQ(le::GetU32(&header[25]), 0u);
  EXPECT_EQ(le::GetU32(&header[29]), 1u);
  EXPECT_TRUE(std::all_of(header.begin() + 33, header.end(), [](uint8_t b) { return b == 0; }));
  file_->CheckHeader();
}

TEST_F(BlobFileTest, SlotsFollowTheBlockSize) {
  // 512-byte blocks hold 494 data bytes (512 minus 18). Each buffer counts as 494 + 56 bytes
  // against the 32768-byte pool, so 32768 / 550 gives 59 buffers.
  Setup(512, false, 32768);
  EXPECT_EQ(file_->DiskBufferSize(), 512u);
  EXPECT_EQ(file_->MemoryBufferSize(), 494u);
  EXPECT_EQ(file_->DataStart(), 512u);
  EXPECT_EQ(file_->MaxBufferCount(), 32768u / (494 + 56));
  EXPECT_EQ(file_->Capacity(), 59u);
  EXPECT_EQ(file_->MruProbeCount(), 4u);
  EXPECT_EQ(file_->GrowBy(), 32u);
  EXPECT_EQ(file_->ReadAheadLimit(), 1u);
  EXPECT_EQ(file_->ReadAheadCount(nullptr, TReadDirection::Forward), 1u);
  // 3 * 494 bytes fill exactly three blocks, so after the flush the file ends at 512 + 3 * 512.
  SetValue(1, fields_[0], SampleBytes(3 * 494));
  EXPECT_EQ(file_->UnitCount(), 3u);
  EXPECT_EQ(file_->EndOfUnits(), 512u + 3 * 512);
  Flush();
  EXPECT_EQ(file_->FileSize(), 512 + 3 * 512);

  // The largest blocks still leave the pool one buffer.
  Setup(65536);
  // 8192 / (65518 + 56) divides to 0, yet the count stays at one buffer.
  EXPECT_EQ(file_->MaxBufferCount(), 1u);
}

TEST_F(BlobFileTest, OpenChecksVersionAndSignature) {
  SetValue(1, fields_[0], SampleBytes(100));
  Flush();
  // The sound header is saved and the file closed; each case writes its variant through a separate
  // raw handle and then opens.
  const Bytes good = RawHeader();
  file_->Close();
  const Md5Digest standard = Md5Of("QZXNGZ_OAC");
  // Version 6 opens. Lower versions, 0 included, give VARSEK_OLDVERSION and a higher one
  // VARSEK_BADSIGNATURE. The digest must match the engine's own signature, except that the default
  // digest opens under any engine signature.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* engine_signature;
    uint16_t code;
  } cases[] = {
      {"sound", [](Bytes&) {}, "QZXNGZ_OAC", 0},
      {"older version", [](Bytes& h) { h[8] = 5; }, "QZXNGZ_OAC", VARSEK_OLDVERSION},
      {"version 0", [](Bytes& h) { h[8] = 0; }, "QZXNGZ_OAC", VARSEK_OLDVERSION},
      {"newer version", [](Bytes& h) { h[8] = 7; }, "QZXNGZ_OAC", VARSEK_BADSIGNATURE},
      {"a foreign signature",
       [](Bytes& h) {
         Md5Digest foreign = Md5Of("SOMEONE_ELSE");
         std::copy(foreign.begin(), foreign.end(), &h[9]);
       },
       "MY_OWN_SIGNATURE", VARSEK_BADSIGNATURE},
      {"that engine's signature",
       [](Bytes& h) {
         Md5Digest own = Md5Of("MY_OWN_SIGNATURE");
         std::copy(own.begin(), own.end(), &h[9]);
       },
       "MY_OWN_SIGNATURE", 0},
      {"the default signature under any engine's",
       [&](Bytes& h) { std::copy(standard.begin(), standard.end(), &h[9]); }, "MY_OWN_SIGNATURE",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.SetEngineSignature(c.engine_signature);
    Bytes header = good;
    c.change(header);
    // TEngineFile writes the bytes as given, with no BLOB header handling on the way.
    TEngineFile raw(engine_, "\\blobs.blb", true);
    raw.Open();
    raw.Seek(0, 0);
    raw.WriteBuffer(header.data(), header.size());
    raw.Close();
    testing::RaisedError error = ErrorOf([&] { file_->Open(); });
    EXPECT_EQ(error.code, c.code);
    if (c.code == 0) {
      file_->CheckHeader();
      EXPECT_EQ(Value(1, fields_[0]), SampleBytes(100));
      file_->Close();
    } else {
      EXPECT_EQ(error.table_name, kTableName);
      // A refused open names the table and leaves the file closed.
      EXPECT_FALSE(file_->IsOpen());
    }
  }
}

TEST_F(BlobFileTest, CheckHeaderFindsInconsistentCounts) {
  SetValue(1, fields_[0], SampleBytes(200));  // 5 blocks of 46
  Flush();
  file_->CheckHeader();
  const Bytes good = RawHeader();
  // 200 bytes take 5 blocks, so the next block number is 6. A free head of 6 lies past them, 0
  // falls below the 1 even an empty file has, and 7 claims a sixth block the file does not hold.
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t value;
  } cases[] = {
      {"free head past the blocks", 25, 6},
      {"no block count at all", 29, 0},
      {"more blocks than the file holds", 29, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes header = good;
    le::PutU32(&header[c.offset], c.value);
    WriteRawHeader(header);
    // ReadHeader only loads the bytes; CheckHeader is what raises VARSEK_HEADERCORRUPT.
    file_->ReadHeader();
    testing::RaisedError error = ErrorOf([&] { file_->CheckHeader(); });
    EXPECT_EQ(error.code, VARSEK_HEADERCORRUPT);
    EXPECT_EQ(error.table_name, kTableName);
  }
}

TEST_F(BlobFileTest, EncryptedFileEnciphersHeaderAndBlocks) {
  Setup(64, /*encrypted=*/true);
  const Bytes value = SampleBytes(150);
  SetValue(1, fields_[0], value);
  Flush();

  // Neither the header nor a block is on disk in the clear.
  Bytes plain(512);
  // Encoding the in-memory header gives the bytes an unenciphered file would hold; the disk bytes
  // must differ.
  file_->Header().Encode(plain.data());
  EXPECT_NE(RawHeader(), plain);
  Bytes block_image(64);
  // Block 1 begins right after the 512-byte header.
  file_->Seek(0, 512);
  file_->ReadBuffer(block_image.data(), block_image.size());
  Bytes plain_block(64);
  TBlockContent content = file_->GetBlock(1)->Content();
  content.StoreToImage(plain_block.data());
  EXPECT_NE(block_image, plain_block);

  // Without the cipher the header does not read as a BLOB file; with it everything does.
  file_->Close();
  table_.Cipher = nullptr;
  // Only a failure is required here, not a particular code.
  EXPECT_NE(ErrorOf([&] { file_->Open(); }).code, 0);
  table_.Cipher = cipher_.get();
  file_->Open();
  file_->CheckHeader();
  EXPECT_EQ(Value(1, fields_[0]), value);
}

TEST_F(BlobFileTest, ReloadHeaderSeesAnotherWriter) {
  file_->Close();
  file_->Open();  // shared now
  // A second TBlobFile on the same name stands for another process with its own copy of the
  // header.
  TBlobFile other(table_, "\\blobs.blb", true, 64);
  other.Open();
  // Nothing has been written since it opened, so there is nothing to reload.
  EXPECT_FALSE(other.ReloadHeaderIfChanged());
  SetValue(1, fields_[0], SampleBytes(60));
  Flush();
  EXPECT_TRUE(other.ReloadHeaderIfChanged());
  // 60 bytes take two blocks, so the next block number becomes 3.
  EXPECT_EQ(other.Header().NextBlockNumber, 3u);
  EXPECT_FALSE(other.ReloadHeaderIfChanged());
  int32_t counter = other.ChangeCount();
  file_->MarkHeaderChanged();
  file_->WriteHeader(false);
  EXPECT_TRUE(other.ReloadHeaderIfChanged());
  EXPECT_EQ(other.ChangeCount(), counter + 2);  // marked, then written
}

TEST_F(BlobFileTest, EmptyTruncatesAndResetsTheHeader) {
  // 300 bytes take 7 blocks; record 2's block goes onto the free stack, so Empty must clear a
  // non-empty stack.
  SetValue(1, fields_[0], SampleBytes(300));
  SetValue(2, fields_[1], SampleBytes(10));
  SetValue(2, fields_[1], {});
  Flush();
  const int32_t counter = file_->ChangeCount();
  // Empty cuts the file back to its header, clears the counts, advances the change counter and
  // writes the header at once, leaving nothing pending.
  file_->Empty();
  EXPECT_EQ(file_->FileSize(), 512);
  EXPECT_EQ(file_->UnitCount(), 0u);
  EXPECT_EQ(file_->Header().FreeBlockHead, 0u);
  EXPECT_GT(file_->ChangeCount(), counter);
  EXPECT_FALSE(file_->HeaderChanged());
  EXPECT_EQ(le::GetU32(&RawHeader()[29]), 1u);
  file_->CheckHeader();
  store_.References.clear();
  // The records belong to the test, so their references are cleared by hand; the first new value
  // starts at block 1 again.
  SetValue(3, fields_[0], SampleBytes(20));
  EXPECT_EQ(store_.Stored(3, fields_[0]).FirstBlock, 1);
}

TEST_F(BlobFileTest, GrowingPastTheLargestFileFailsBeforeAnythingChanges) {
  Setup(65536);
  // 61035 blocks of 64 KiB stay within 4,000,000,000 bytes; one more does not.
  Bytes header = RawHeader();
  // A next block number of 61036 means 61035 blocks, ending at 512 + 61035 * 65536 = 3,999,990,272
  // bytes; one more block would end at 4,000,055,808.
  le::PutU32(&header[29], 61036);
  WriteRawHeader(header);
  file_->ReadHeader();
  auto buffer = Open(1, fields_[0]);
  buffer->Put(0, 1, SampleBytes(1).data());
  // The refusal comes before any change: the buffer keeps its change, the header keeps its count
  // and changed flag, and nothing is cached.
  testing::RaisedError error = ErrorOf([&] { Post(*buffer); });
  EXPECT_EQ(error.code, VARSEK_TABLEFULL);
  EXPECT_EQ(error.table_name, kTableName);
  EXPECT_TRUE(buffer->Modified());
  EXPECT_EQ(file_->Header().NextBlockNumber, 61036u);
  EXPECT_FALSE(file_->HeaderChanged());
  EXPECT_EQ(file_->CachedCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Chains.

TEST_F(BlobFileTest, ChainsFillBlocksUpToTheirCapacity) {
  const uint32_t c = Capacity();  // 46
  // size c + 1 needs a second block holding 1 byte; 5c + 7 = 237 bytes need six blocks, the last
  // holding 7.
  struct Case {
    uint32_t size;
    size_t blocks;
    uint16_t last_used;
  } cases[] = {{1, 1, 1},     {c - 1, 1, uint16_t(c - 1)}, {c, 1, uint16_t(c)},
               {c + 1, 2, 1}, {2 * c, 2, uint16_t(c)},     {5 * c + 7, 6, 7}};
  int16_t record = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.size);
    ++record;
    const Bytes value = SampleBytes(cs.size, cs.size);
    SetValue(uint32_t(record), fields_[0], value);
    TBlobReference reference = store_.Stored(uint32_t(record), fields_[0]);
    std::vector<uint32_t> chain = Chain(reference.FirstBlock);
    ASSERT_EQ(chain.size(), cs.blocks);
    for (size_t i = 0; i < chain.size(); ++i) {
      TBlockPin block = file_->GetBlock(chain[i]);
      // Previous links follow the chain back, with 0 on the first block. Only the first block
      // carries the total length, and every block before the last is full.
      EXPECT_EQ(block->PrevBlock(), i == 0 ? 0 : chain[i - 1]);
      EXPECT_EQ(block->Stamp(), reference.Stamp);
      EXPECT_EQ(block->TotalLength(), i == 0 ? int32_t(cs.size) : 0);
      EXPECT_EQ(block->UsedBytes(), i + 1 == chain.size() ? cs.last_used : c);
    }
    // Checked again from the disk image, not the cache.
    Reload();
    EXPECT_EQ(Value(uint32_t(record), fields_[0]), value);
  }
}

TEST_F(BlobFileTest, ReferenceIntoAnEmptyFileIsCorruptNotFollowed) {
  ASSERT_EQ(file_->UnitCount(), 0u);
  // A reference to block 1 while the file has no blocks at all.
  store_.Store(1, fields_[0], {1, 5});
  testing::RaisedError error = ErrorOf([&] { Value(1, fields_[0]); });
  EXPECT_EQ(error.code, VARSEK_MEMOCORRUPT);
  EXPECT_EQ(error.table_name, kTableName);
  EXPECT_EQ(file_->UnitCount(), 0u);  // nothing was appended on the way
  EXPECT_EQ(RunVerifier(false), std::vector<std::string>{std::string(TBlobVerifier::kOffsetInto) +
                                                         "1 (logical record ID of 1001)"});
}

TEST_F(BlobFileTest, InsideATransactionThePoolGrowsInsteadOfWriting) {
  const uint32_t pool = file_->Capacity();
  // 8192 / (46 + 56) gives 80 buffers.
  ASSERT_EQ(pool, 8192u / (46 + 56));
  table_.SetInTransaction(true);
  // 3 * 80 * 46 = 11040 bytes fill 240 blocks, three times the pool.
  const Bytes value = SampleBytes(3 * pool * Capacity());
  SetValue(1, fields_[0], value);
  EXPECT_EQ(file_->FileSize(), 512);  // every block still in the cache
  EXPECT_EQ(file_->CachedCount(), 3 * pool);
  // The pool grew past 240 buffers in whole steps of GrowBy, 32, over its starting 80.
  EXPECT_GE(file_->Capacity(), 3 * pool);
  EXPECT_EQ((file_->Capacity() - pool) % 32, 0u);
  table_.SetInTransaction(false);
  Reload();
  // Leaving the transaction and reloading writes all 240 blocks: 512 + 240 * 64 bytes.
  EXPECT_EQ(file_->FileSize(), int64_t(512 + 3 * pool * 64));
  EXPECT_EQ(Value(1, fields_[0]), value);
}

TEST_F(BlobFileTest, ShorterValueReleasesTheRestAndTheLastReleasedIsTakenFirst) {
  const uint32_t c = Capacity();
  SetValue(1, fields_[0], SampleBytes(3 * c));
  std::vector<uint32_t> old_chain = Chain(store_.Stored(1, fields_[0]).FirstBlock);
  ASSERT_EQ(old_chain.size(), 3u);

  // The shorter value is rewritten in the first block. The other two are released in chain order,
  // so old_chain[2] ends up on top of the stack.
  SetValue(1, fields_[0], SampleBytes(c, 2));
  TBlobReference reference = store_.Stored(1, fields_[0]);
  EXPECT_EQ(reference.FirstBlock, int32_t(old_chain[0]));  // rewritten in place
  EXPECT_EQ(Chain(reference.FirstBlock).size(), 1u);
  EXPECT_EQ(FreeStack(), (std::vector<uint32_t>{old_chain[2], old_chain[1]}));
  for (uint32_t n : {old_chain[1], old_chain[2]})
    EXPECT_EQ(file_->GetBlock(n)->Stamp(), reference.Stamp);  // stale readers see the change

  SetValue(2, fields_[0], SampleBytes(5));
  // The next one-block value pops old_chain[2] instead of appending, and the file still has three
  // blocks.
  EXPECT_EQ(store_.Stored(2, fields_[0]).FirstBlock, int32_t(old_chain[2]));
  EXPECT_EQ(FreeStack(), std::vector<uint32_t>{old_chain[1]});
  EXPECT_EQ(file_->UnitCount(), 3u);
  ExpectEveryBlockAccountedFor();
}

TEST_F(BlobFileTest, LongerValueKeepsItsBlocksAndTakesFreeOnesBeforeAppending) {
  const uint32_t c = Capacity();
  SetValue(1, fields_[0], SampleBytes(2 * c));  // blocks 1, 2
  SetValue(2, fields_[0], SampleBytes(c));      // block 3
  SetValue(2, fields_[0], {});                  // block 3 free
  // 4c bytes keep blocks 1 and 2, pop block 3 from the stack and append block 4.
  SetValue(1, fields_[0], SampleBytes(4 * c, 9));
  EXPECT_EQ(Chain(store_.Stored(1, fields_[0]).FirstBlock), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(file_->Header().FreeBlockHead, 0u);
  Reload();
  EXPECT_EQ(Value(1, fields_[0]), SampleBytes(4 * c, 9));
  ExpectEveryBlockAccountedFor();
}

TEST_F(BlobFileTest, TruncatingToZeroReleasesEveryBlockAndEmptiesTheReference) {
  SetValue(1, fields_[0], SampleBytes(200));
  const TBlobReference old_reference = store_.Stored(1, fields_[0]);
  std::vector<uint32_t> chain = Chain(old_reference.FirstBlock);

  auto buffer = Open(1, fields_[0]);
  buffer->Truncate(0);
  EXPECT_TRUE(buffer->Modified());
  Post(*buffer);
  EXPECT_FALSE(buffer->Modified());
  EXPECT_EQ(store_.Stored(1, fields_[0]).FirstBlock, 0);
  EXPECT_EQ(buffer->Size(), 0u);
  std::vector<uint32_t> free_stack = FreeStack();
  // Released in chain order, so the free stack is the chain reversed.
  std::reverse(chain.begin(), chain.end());
  EXPECT_EQ(free_stack, chain);
  // Freed blocks carry the stamp of the post that freed them.
  for (uint32_t n : free_stack) EXPECT_EQ(file_->GetBlock(n)->Stamp(), buffer->Stamp());

  // A reader holding the old record image finds the value gone.
  TBlobBuffer stale(*file_, store_, fields_[0], 1, old_reference, TOpenMode::Read);
  stale.Read();
  // The old stamp no longer matches, so the reader fetches the record's reference again, finds it
  // empty and reads nothing.
  EXPECT_EQ(stale.Size(), 0u);
  EXPECT_EQ(stale.Reference().FirstBlock, 0);
  ExpectEveryBlockAccountedFor();
}

TEST_F(BlobFileTest, StampsComeFromTheCounterAndWrap) {
  // NextCounterValue wraps INT32_MAX to 1, not to 0 or a negative stamp.
  store_.LastBlobStamp = INT32_MAX;
  SetValue(1, fields_[0], SampleBytes(100));
  TBlobReference reference = store_.Stored(1, fields_[0]);
  EXPECT_EQ(reference.Stamp, 1);
  for (uint32_t n : Chain(reference.FirstBlock)) EXPECT_EQ(file_->GetBlock(n)->Stamp(), 1);
  SetValue(1, fields_[0], SampleBytes(100, 3));
  EXPECT_EQ(store_.Stored(1, fields_[0]).Stamp, 2);
}

TEST_F(BlobFileTest, StaleRecordImageIsReadAgain) {
  SetValue(1, fields_[0], SampleBytes(120, 1));
  const TBlobReference old_reference = store_.Stored(1, fields_[0]);
  // The first block is reused under a new stamp, so the old reference reaches a block that no
  // longer carries its stamp.
  SetValue(1, fields_[0], SampleBytes(70, 2));  // another cursor rewrote it

  TBlobBuffer stale(*file_, store_, fields_[0], 1, old_reference, TOpenMode::Read);
  store_.RereadCount = 0;
  // One reread through ReadStoredReference is enough to find the current chain and adopt its
  // reference.
  stale.Read();
  EXPECT_EQ(stale.Data(), SampleBytes(70, 2));
  EXPECT_EQ(store_.RereadCount, 1);
  EXPECT_EQ(stale.Reference().Stamp, store_.Stored(1, fields_[0]).Stamp);

  // The record went away meanwhile.
  store_.Deleted.insert(1);
  TBlobBuffer gone(*file_, store_, fields_[0], 1, old_reference, TOpenMode::Read);
  testing::RaisedError error = ErrorOf([&] { gone.Read(); });
  // The record is gone, so the read fails, names the table and leaves the buffer empty.
  EXPECT_EQ(error.code, VARSEK_KEYORRECDELETED);
  EXPECT_EQ(error.table_name, kTableName);
  EXPECT_EQ(gone.Size(), 0u);
  store_.Deleted.clear();

  // The record still holds a reference whose stamp the blocks do not carry.
  store_.Store(1, fields_[0], old_reference);
  TBlobBuffer twice(*file_, store_, fields_[0], 1, old_reference, TOpenMode::Read);
  // After the reread the stamp still disagrees, and that is reported as damage.
  EXPECT_EQ(ErrorOf([&] { twice.Read(); }).code, VARSEK_MEMOCORRUPT);
}

TEST_F(BlobFileTest, WriterWithAStaleChainReplacesTheChainTheRecordHoldsNow) {
  for (bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "emptied meanwhile" : "rewritten meanwhile");
    SetValue(1, fields_[0], SampleBytes(200, 1));
    auto writer = Open(1, fields_[0]);  // reads the chain as it is now
    SetValue(1, fields_[0], emptied ? Bytes{} : SampleBytes(60, 2));  // someone else posts
    SetValue(2, fields_[0], SampleBytes(90, 3));                      // and reuses what was freed
    // Post must replace the chain the record holds now, not the one this writer read. Otherwise
    // the checks below would find record 2's blocks freed or shared between two chains.
    writer->Truncate(0);
    writer->Put(0, 130, SampleBytes(130, 4).data());
    Post(*writer);
    Reload();
    EXPECT_EQ(Value(1, fields_[0]), SampleBytes(130, 4));
    EXPECT_EQ(Value(2, fields_[0]), SampleBytes(90, 3));
    ExpectEveryBlockAccountedFor();
  }
}

TEST_F(BlobFileTest, AnEmptiedCacheDuringAWalkStartsItOver) {
  // 400 bytes take 9 blocks, so reading must miss the cache after block 1.
  const Bytes value = SampleBytes(400);
  SetValue(1, fields_[0], value);
  Reload();
  file_->GetBlock(1).Release();  // the first block cached, the rest not: the walk holds it
  // The miss on block 2 drops the cache and reports a change, so the walk starts over from the
  // record's reference, which is one reread.
  table_.ChangeOnNextMiss = true;
  store_.RereadCount = 0;
  EXPECT_EQ(Value(1, fields_[0]), value);
  EXPECT_EQ(store_.RereadCount, 1);
  EXPECT_FALSE(table_.ChangeOnNextMiss);

  // The same while a write checks the old chain.
  auto buffer = Open(1, fields_[0]);
  Reload();
  file_->GetBlock(1).Release();
  table_.ChangeOnNextMiss = true;
  store_.RereadCount = 0;
  buffer->Truncate(10);
  Post(*buffer);
  EXPECT_EQ(store_.RereadCount, 1);
  EXPECT_FALSE(table_.ChangeOnNextMiss);
  Reload();
  EXPECT_EQ(Value(1, fields_[0]), Bytes(value.begin(), value.begin() + 10));
  ExpectEveryBlockAccountedFor();
}

TEST_F(BlobFileTest, CompressedFieldStoresTheZlibStream) {
  const TFieldDescriptor field = BlobField(9, 9);
  const Bytes value = SampleBytes(5000);
  Bytes expected_stream;
  // Level 9, as the field asks, gives the stream the file should store.
  ASSERT_TRUE(DefaultCompress(value.data(), value.size(), 9, expected_stream));
  SetValue(1, field, value);
  TBlobReference reference = store_.Stored(1, field);
  // The total length counts the compressed bytes, not the 5000 of the value, and the chain holds
  // just enough blocks for them.
  EXPECT_EQ(file_->GetBlock(uint32_t(reference.FirstBlock))->TotalLength(),
            int32_t(expected_stream.size()));
  EXPECT_EQ(Chain(reference.FirstBlock).size(),
            (expected_stream.size() + Capacity() - 1) / Capacity());
  Reload();
  EXPECT_EQ(Value(1, field), value);

  // Damaged compressed bytes fail to inflate.
  const uint8_t junk[4] = {0xde, 0xad, 0xbe, 0xef};
  // The first four data bytes of the stream are overwritten in the cached block.
  ASSERT_EQ(file_->GetBlock(uint32_t(reference.FirstBlock))->WriteData(0, junk, 4), 0);
  EXPECT_EQ(ErrorOf([&] { Value(1, field); }).code, VARSEK_UNCOMPRESS);

  // A compression hook that answers with nothing must not turn the value into an empty one.
  engine_.Compression.OnCompress = [](const uint8_t*, size_t, uint8_t, std::vector<uint8_t>& out) {
    out.clear();
    return true;
  };
  // A new value for record 2, which has no reference yet.
  auto buffer = std::make_unique<TBlobBuffer>(*file_, store_, field, 2, TBlobReference{},
                                              TOpenMode::ReadWrite);
  buffer->Put(0, 10, value.data());
  // An empty result from the hook fails the post and the buffer keeps its change.
  EXPECT_EQ(ErrorOf([&] { Post(*buffer); }).code, VARSEK_COMPRESS);
  EXPECT_TRUE(buffer->Modified());
}

TEST_F(BlobFileTest, BufferOperationsFollowTheOpenMode) {
  SetValue(1, fields_[0], SampleBytes(50));
  auto reader = Open(1, fields_[0], TOpenMode::Read);
  uint8_t out[80] = {};
  // Get returns the bytes copied: from offset 40 of 50 only 10 remain, and at or past the end
  // nothing.
  EXPECT_EQ(reader->Get(40, 80, out), 10u);
  EXPECT_EQ(out[0], SampleBytes(50)[40]);
  EXPECT_EQ(reader->Get(50, 5, out), 0u);
  EXPECT_EQ(reader->Get(1000, 5, out), 0u);
  // A read-only buffer ignores Put and Truncate, and Write does nothing.
  reader->Put(0, 3, out);
  reader->Truncate(0);
  EXPECT_EQ(reader->Size(), 50u);
  EXPECT_FALSE(reader->Modified());
  reader->Write();  // never writes
  EXPECT_EQ(Value(1, fields_[0]), SampleBytes(50));

  auto old_view = Open(1, fields_[0], TOpenMode::OldContents);
  // OldContents also ignores Put.
  old_view->Put(0, 3, out);
  EXPECT_FALSE(old_view->Modified());

  auto writer = Open(1, fields_[0]);
  const uint8_t tail[3] = {7, 8, 9};
  writer->Put(60, 3, tail);  // past the end: the gap is zero
  EXPECT_EQ(writer->Size(), 63u);
  // Byte 55 lies in the gap 50 to 59 that the Put at 60 opened.
  EXPECT_EQ(writer->Data()[55], 0);
  EXPECT_EQ(writer->Data()[62], 9);
  EXPECT_TRUE(writer->Modified());
  writer->Truncate(61);
  EXPECT_EQ(writer->Size(), 61u);
  // A byte at kMaxBlobSize and a size past it are both refused, and the size stays 61.
  EXPECT_EQ(ErrorOf([&] { writer->Put(kMaxBlobSize, 1, tail); }).code, VARSEK_INVALIDBLOBLEN);
  EXPECT_EQ(ErrorOf([&] { writer->Truncate(kMaxBlobSize + 1u); }).code, VARSEK_INVALIDBLOBLEN);
  EXPECT_EQ(writer->Size(), 61u);

  EXPECT_TRUE(TSafeObject::IsSafeObject(writer.get()));

  auto text = std::make_unique<TBlobBuffer>(*file_, store_, fields_[0], 1,
                                            store_.Stored(1, fields_[0]), TOpenMode::ReadWrite);
  // Reading with the flag keeps a copy of the value as read; a buffer read without it has none.
  text->Read(/*keep_saved_copy=*/true);
  EXPECT_EQ(text->SavedData(), SampleBytes(50));
  EXPECT_TRUE(reader->SavedData().empty());
}

// ---------------------------------------------------------------------------------------------
// Damaged chains: reading, writing, verification and repair.

// Record 1 holds 120 bytes in blocks 1, 2, 3 (46, 46 and 28 bytes); record 2 holds 50 bytes in
// blocks 4 and 5.
class DamagedChainTest : public BlobFileTest {
 protected:
  void SetUp() override {
    Setup(64);
    // Both records are written, their block numbers pinned, and everything reloaded so each case
    // starts from the disk image.
    SetValue(1, fields_[0], SampleBytes(120, 1));
    SetValue(2, fields_[0], SampleBytes(50, 2));
    ASSERT_EQ(Chain(store_.Stored(1, fields_[0]).FirstBlock), (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(Chain(store_.Stored(2, fields_[0]).FirstBlock), (std::vector<uint32_t>{4, 5}));
    Reload();
  }
  // The verifier line for physical record 1, with the suffix repair adds.
  std::string RecordLine(const char* text, bool repair) {
    return text + std::string("1 (logical record ID of 1001") + (repair ? "), error fixed" : ")");
  }
};

TEST_F(DamagedChainTest, DamageIsReportedReadingWritingAndVerifyingAndRepairFixesIt) {
  using V = TBlobVerifier;
  struct Case {
    const char* name;
    std::function<void(TBlobFile&, TRecordStore&)> damage;
    uint16_t read_code;
    uint16_t write_code;  // 0: the rewrite succeeds
    std::vector<const char*> record_lines;
    bool lost_blocks;  // the free stack check reports the blocks the chain no longer holds
  };
  // The change goes through the cached block; the Reload after each damage puts it on disk.
  auto block = [](uint32_t n, auto change) {
    return [n, change](TBlobFile& file, TRecordStore&) { change(*file.GetBlock(n)); };
  };
  // read_code is what reading record 1 raises. record_lines are its verifier lines in order.
  // lost_blocks adds the free stack line for blocks the cut or broken chain leaves in no chain.
  const Case cases[] = {
      {"link past the file",
       block(2, [](TBlock& b) { b.SetNextBlock(99); }),
       VARSEK_MEMOCORRUPT,
       VARSEK_MEMOCORRUPT,
       {V::kLinkInvalid, V::kSizeMismatch},
       true},
      {"link to itself",
       block(2, [](TBlock& b) { b.SetNextBlock(2); }),
       VARSEK_MEMOCORRUPT,
       VARSEK_MEMOCORRUPT,
       {V::kLinkRecursive, V::kSizeMismatch},
       true},
      {"link back to the first block",
       block(2, [](TBlock& b) { b.SetNextBlock(1); }),
       VARSEK_MEMOCORRUPT,
       VARSEK_MEMOCORRUPT,
       {V::kLinkRecursive, V::kSizeMismatch},
       true},
      {"link into another chain",
       block(2, [](TBlock& b) { b.SetNextBlock(4); }),
       VARSEK_MEMOCORRUPT,
       VARSEK_MEMOCORRUPT,
       {V::kLinkInvalid, V::kSizeMismatch},
       true},
      {"used count past the data area",
       block(3, [](TBlock& b) { b.SetUsedBytes(60); }),
       VARSEK_INVALIDBLOBLEN,
       0,
       {V::kBlockSizeInvalid, V::kSizeMismatch},
       false},
      {"short block inside the chain",
       block(2, [](TBlock& b) { b.SetUsedBytes(10); }),
       VARSEK_ENDOFBLOB,
       0,
       {V::kBlockSizeInvalid, V::kSizeMismatch},
       true},
      {"chain ends early",
       block(2, [](TBlock& b) { b.SetNextBlock(0); }),
       VARSEK_ENDOFBLOB,
       0,
       {V::kSizeMismatch},
       true},
      // Lengths shorter than the chain: reading stops at the length, repair cuts the chain.
      {"length ending inside a block",
       block(1, [](TBlock& b) { b.SetTotalLength(60); }),
       0,
       0,
       {V::kBlockSizeInvalid, V::kSizeMismatch},
       true},
      {"last block past the length",
       block(1, [](TBlock& b) { b.SetTotalLength(92); }),
       0,
       0,
       {V::kSizeMismatch},
       true},
      {"block inside the chain past the length",
       block(1, [](TBlock& b) { b.SetTotalLength(46); }),
       0,
       0,
       {V::kBlockSizeInvalid},
       true},
      {"length the file cannot hold",
       block(1, [](TBlock& b) { b.SetTotalLength(INT32_MAX); }),
       VARSEK_ENDOFBLOB,
       0,
       {V::kSizeMismatch},
       false},
      {"negative length",
       block(1, [](TBlock& b) { b.SetTotalLength(-5); }),
       VARSEK_ENDOFBLOB,
       0,
       {V::kSizeMismatch},
       true},
      {"first block with another stamp",
       block(1, [](TBlock& b) { b.SetStamp(777); }),
       VARSEK_MEMOCORRUPT,
       VARSEK_MEMOCORRUPT,
       {V::kOffsetIn},
       true},
      {"later block with another stamp",
       block(3, [](TBlock& b) { b.SetStamp(777); }),
       VARSEK_MEMOCORRUPT,
       VARSEK_MEMOCORRUPT,
       {V::kLinkInvalid, V::kSizeMismatch},
       true},
      {"reference past the file",
       [](TBlobFile&, TRecordStore& store) {
         // Block 99 lies past the five blocks of the file.
         store.References[{1, 1}].FirstBlock = 99;
       },
       VARSEK_MEMOCORRUPT,
       VARSEK_MEMOCORRUPT,
       {V::kOffsetInto},
       true},
      {"reference to an open buffer",
       [](TBlobFile&, TRecordStore& store) {
         // A negative first block is the open-buffer mark and never a stored location.
         store.References[{1, 1}].FirstBlock = -3;
       },
       VARSEK_MEMOCORRUPT,
       VARSEK_MEMOCORRUPT,
       {V::kOffsetInto},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the two sound records in a new file.
    SetUp();
    c.damage(*file_, store_);
    Reload();

    testing::RaisedError error = ErrorOf([&] { Value(1, fields_[0]); });
    EXPECT_EQ(error.code, c.read_code);
    if (c.read_code != 0) {
      EXPECT_EQ(error.table_name, kTableName);
    }

    // Verify first, then repair on the same damage; repaired lines end in ", error fixed", and the
    // free stack line comes after the record's lines.
    for (bool repair : {false, true}) {
      std::vector<std::string> expected;
      for (const char* text : c.record_lines) expected.push_back(RecordLine(text, repair));
      if (c.lost_blocks)
        expected.push_back(std::string(V::kFreeStackInvalid) + (repair ? ", error fixed" : ""));
      EXPECT_EQ(RunVerifier(repair), expected) << (repair ? "repair" : "verify");
    }
    // Once repaired, a verify pass is silent, record 1 reads without error and record 2 is
    // untouched.
    EXPECT_TRUE(RunVerifier(false).empty()) << "repaired file still reported";
    ExpectEveryBlockAccountedFor();
    EXPECT_NO_THROW(Value(1, fields_[0]));
    EXPECT_EQ(Value(2, fields_[0]), SampleBytes(50, 2));

    // Writing over the damaged chain: either it fails with the file as it was, or it works.
    SetUp();
    c.damage(*file_, store_);
    Reload();
    // A fresh copy of the same damage, so the write is tried on the damaged chain, not the
    // repaired one.
    TSnapshot before = Snapshot();
    auto writer = std::make_unique<TBlobBuffer>(*file_, store_, fields_[0], 1,
                                                store_.Stored(1, fields_[0]), TOpenMode::ReadWrite);
    // 150 bytes need four blocks where the chain held three.
    writer->Put(0, 150, SampleBytes(150, 5).data());
    error = ErrorOf([&] { Post(*writer); });
    EXPECT_EQ(error.code, c.write_code);
    if (c.write_code != 0) {
      // A failed write leaves every block and the header as they were and keeps the buffer's
      // change.
      ExpectUnchanged(before);
      EXPECT_TRUE(writer->Modified());
    } else {
      Reload();
      EXPECT_EQ(Value(1, fields_[0]), SampleBytes(150, 5));
      EXPECT_EQ(Value(2, fields_[0]), SampleBytes(50, 2));
    }
    store_.References.clear();
    store_.Deleted.clear();
  }
}

TEST_F(DamagedChainTest, RepairRewritesPreviousPointersAndEmptiesReferencesOfDeletedRecords) {
  file_->GetBlock(3)->SetPrevBlock(77);
  file_->GetBlock(2)->SetPrevBlock(0);
  Reload();
  EXPECT_TRUE(RunVerifier(false).empty());  // previous pointers are not read
  RunVerifier(true);
  // Repair rebuilds previous links from the next links of the chain.
  EXPECT_EQ(file_->GetBlock(2)->PrevBlock(), 1u);
  EXPECT_EQ(file_->GetBlock(3)->PrevBlock(), 2u);

  std::vector<std::string> lines;
  TBlobVerifier verifier(*file_, true, [&](const std::string& line) { lines.push_back(line); });
  TBlobReference reference = store_.Stored(2, fields_[0]);
  // A deleted record's non-empty reference is emptied with a fixed line and false; an empty one
  // passes with true and no line.
  EXPECT_FALSE(verifier.CheckDeletedReference(2, 1002, reference));
  EXPECT_TRUE(reference.IsEmpty());
  TBlobReference empty;
  EXPECT_TRUE(verifier.CheckDeletedReference(3, 1003, empty));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Invalid BLOB offset into BLOB file for physical record # 2 (logical "
                       "record ID of 1002), error fixed"});
}

TEST_F(DamagedChainTest, FileLevelChecks) {
  using V = TBlobVerifier;
  SetValue(1, fields_[1], SampleBytes(46 * 2, 3));  // blocks 6, 7
  SetValue(1, fields_[1], {});                      // onto the free stack: 7, 6
  Reload();
  ASSERT_EQ(FreeStack(), (std::vector<uint32_t>{7, 6}));
  const Bytes good = RawHeader();
  // Each such damage writes one 32-bit value into the sound header and loads it.
  auto header_value = [&](uint32_t offset, uint32_t value) {
    return [this, &good, offset, value] {
      Bytes header = good;
      le::PutU32(&header[offset], value);
      WriteRawHeader(header);
      file_->ReadHeader();
    };
  };
  auto fixed = [](const char* text) { return std::string(text) + ", error fixed"; };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> verify_lines;
    std::vector<std::string> repair_lines;
  } cases[] = {
      {"partial block at the end",
       [this] {
         // Ten bytes after the last block: less than a whole block.
         file_->Seek(0, file_->FileSize());
         file_->WriteBuffer(Bytes(10, 0xEE).data(), 10);
       },
       {V::kBlocksNotAligned},
       {fixed(V::kBlocksNotAligned)}},
      {"count above the blocks",
       header_value(29, 10),
       {V::kBlockCountWrong},
       {fixed(V::kBlockCountWrong)}},
      // Verification trusts neither count, so the last block of record 1's chain is missing;
      // repair takes the file's count first, which makes the chain whole again.
      {"count below the blocks",
       header_value(29, 3),
       {V::kBlockCountWrong, V::kFreeHeadInvalid, RecordLine(V::kLinkInvalid, false),
        RecordLine(V::kSizeMismatch, false),
        std::string(V::kOffsetInto) + "2 (logical record ID of 1002)"},
       {fixed(V::kBlockCountWrong)}},
      {"free head past the blocks",
       header_value(25, 40),
       {V::kFreeHeadInvalid},
       {fixed(V::kFreeHeadInvalid), fixed(V::kFreeStackInvalid)}},
      {"free stack into a chain",
       [this] { file_->GetBlock(6)->SetNextBlock(2); },
       {V::kFreeStackInvalid},
       {fixed(V::kFreeStackInvalid)}},
      {"free stack in a cycle",
       [this] { file_->GetBlock(6)->SetNextBlock(7); },
       {V::kFreeStackInvalid},
       {fixed(V::kFreeStackInvalid)}},
      {"lost block", header_value(25, 6), {V::kFreeStackInvalid}, {fixed(V::kFreeStackInvalid)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRawHeader(good);
    file_->ReadHeader();
    // A zero-length write at the end of block 7 puts the file size back to seven whole blocks
    // before each damage.
    file_->Seek(0, 512 + 7 * 64);
    file_->WriteBuffer(nullptr, 0);
    c.damage();
    Reload();
    EXPECT_EQ(RunVerifier(false), c.verify_lines);
    EXPECT_EQ(RunVerifier(true), c.repair_lines);
    EXPECT_TRUE(RunVerifier(false).empty());
    // After repair the file holds exactly its seven blocks again.
    EXPECT_EQ(file_->FileSize(), 512 + 7 * 64);
    EXPECT_EQ(file_->UnitCount(), 7u);
    ExpectEveryBlockAccountedFor();
    EXPECT_EQ(Value(1, fields_[0]), SampleBytes(120, 1));
    EXPECT_EQ(Value(2, fields_[0]), SampleBytes(50, 2));
    SetUp();  // the blocks as they were
    SetValue(1, fields_[1], SampleBytes(46 * 2, 3));
    SetValue(1, fields_[1], {});
    Reload();
  }

  // Repair also rewrites the version.
  Bytes header = good;
  // Repair also writes version 6 over an older version byte.
  header[8] = 5;
  WriteRawHeader(header);
  file_->ReadHeader();
  RunVerifier(true);
  EXPECT_EQ(RawHeader()[8], 6);
}

TEST_F(DamagedChainTest, WritesDoNotTakeBlocksFromADamagedFreeStack) {
  SetValue(3, fields_[0], SampleBytes(46 * 3, 3));  // blocks 6, 7, 8
  SetValue(3, fields_[0], {});                      // free stack 8, 7, 6
  Reload();
  const std::pair<uint32_t, uint32_t> damages[] = {
      {6, 8},   // 8, 7, 6, 8: a cycle
      {8, 8},   // a link to itself
      {6, 99},  // past the file
  };
  for (auto [block, next] : damages) {
    SCOPED_TRACE(next);
    file_->GetBlock(block)->SetNextBlock(next);
    Reload();
    TSnapshot before = Snapshot();
    auto writer = std::make_unique<TBlobBuffer>(*file_, store_, fields_[1], 4, TBlobReference{},
                                                TOpenMode::ReadWrite);
    writer->Put(0, 46 * 4, SampleBytes(46 * 4).data());
    // 184 bytes need four blocks, one more than the stack holds. Each damaged link is found before
    // any block is taken, so the snapshot stays whole.
    EXPECT_EQ(ErrorOf([&] { Post(*writer); }).code, VARSEK_MEMOCORRUPT);
    ExpectUnchanged(before);
    // Repaired before the next damage, so each round damages a sound stack.
    RunVerifier(true);
    EXPECT_TRUE(RunVerifier(false).empty());
  }
}

// Random damage to chain headers, block after block: nothing crashes, every failure carries one
// of the chain codes, and one repair leaves a file that verifies clean and reads everywhere.
TEST_F(BlobFileTest, RandomDamageRaisesChainErrorsAndRepairs) {
  // Only these codes may come out of damaged chains.
  const std::set<uint16_t> chain_codes = {VARSEK_MEMOCORRUPT, VARSEK_ENDOFBLOB,
                                          VARSEK_INVALIDBLOBLEN};
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    store_ = TRecordStore{};
    file_->Empty();
    std::mt19937 random(seed);
    auto pick = [&](uint32_t bound) { return uint32_t(random() % bound); };
    // Six records with two fields each, up to 8 blocks a value.
    for (uint32_t record = 1; record <= 6; ++record)
      for (int f = 0; f < 2; ++f)
        SetValue(record, fields_[f], SampleBytes(pick(8 * Capacity()), record * 7 + f));
    // One value freed, so the free stack can be damaged too.
    SetValue(6, fields_[1], {});
    Reload();

    const uint32_t count = file_->UnitCount();
    // Every length may come out 0, leaving no blocks to damage.
    if (count == 0) continue;
    for (int hits = 0; hits < 4; ++hits) {
      TBlockPin block = file_->GetBlock(1 + pick(count));
      switch (pick(5)) {
        case 0:
          block->SetNextBlock(pick(count + 3));
          break;
        case 1:
          block->SetUsedBytes(uint16_t(pick(Capacity() + 20)));
          break;
        case 2:
          // Stamps within two of the last one handed out, so a damaged stamp may equal a real one.
          block->SetStamp(int32_t(pick(4)) + store_.LastBlobStamp - 2);
          break;
        case 3:
          // Signed remainder: the length may come out negative as well as past the chain.
          block->SetTotalLength(int32_t(random()) % int32_t(4 * count * Capacity()));
          break;
        case 4:
          block->SetPrevBlock(pick(count + 3));
          break;
      }
    }
    // One time in four a field-1 reference is pointed at a random block 0 to count + 3.
    if (pick(4) == 0) store_.References[{1 + pick(6), 1}].FirstBlock = int32_t(pick(count + 4));
    Reload();

    for (auto& [key, reference] : store_.References) {
      uint16_t code = ErrorOf([&] { Value(key.first, fields_[key.second - 1]); }).code;
      EXPECT_TRUE(code == 0 || chain_codes.count(code)) << code;
    }
    // Writes over damaged chains either work or fail with a chain code.
    for (int writes = 0; writes < 3; ++writes) {
      const uint32_t record = 1 + pick(6);
      const TFieldDescriptor& field = fields_[pick(2)];
      auto writer = std::make_unique<TBlobBuffer>(
          *file_, store_, field, record, store_.Stored(record, field), TOpenMode::ReadWrite);
      writer->Put(0, pick(5 * Capacity()), SampleBytes(5 * Capacity(), seed).data());
      uint16_t code = ErrorOf([&] { Post(*writer); }).code;
      EXPECT_TRUE(code == 0 || chain_codes.count(code)) << code;
    }
    Reload();
    // The result of the first verify pass varies with the damage, so only the repair and the
    // silent pass after it are checked.
    RunVerifier(false);
    RunVerifier(true);
    EXPECT_EQ(RunVerifier(false), std::vector<std::string>{});
    ExpectEveryBlockAccountedFor();
    for (auto& [key, reference] : store_.References)
      EXPECT_NO_THROW(Value(key.first, fields_[key.second - 1]));
    // The repaired file takes new values as usual.
    SetValue(7, fields_[0], SampleBytes(3 * Capacity()));
    ExpectEveryBlockAccountedFor();
  }
}

// ---------------------------------------------------------------------------------------------
// A seeded model test: values of many BLOB fields written, rewritten longer and shorter,
// partly overwritten, truncated and freed, checked against a model of their contents.

struct ModelCase {
  uint32_t block_size;
  bool compressed;
  bool encrypted;
  int steps;
  // The longest value spans this many blocks.
  uint32_t max_blocks;  // of the longest value
};

class BlobModelTest : public BlobFileTest, public ::testing::WithParamInterface<ModelCase> {
 protected:
  // Empty, so Setup runs inside the test with the parameters.
  void SetUp() override {}
};

TEST_P(BlobModelTest, ChainsMatchTheModel) {
  const ModelCase& mc = GetParam();
  Setup(mc.block_size, mc.encrypted);
  std::vector<TFieldDescriptor> fields;
  // Field 4 is stored uncompressed even in compressed cases.
  const uint8_t levels[] = {1, 6, 9, 0};
  for (int16_t number = 1; number <= 4; ++number)
    fields.push_back(BlobField(number, mc.compressed ? levels[number - 1] : 0));
  constexpr uint32_t kRecords = 5;
  store_.LastBlobStamp = INT32_MAX - 40;  // the stamps wrap on the way

  // The seed is fixed per case, so each case replays the same steps.
  std::mt19937 random(mc.block_size * 31 + mc.compressed * 7 + mc.encrypted);
  auto pick = [&](uint64_t bound) { return uint32_t(random() % bound); };
  const uint32_t c = Capacity();
  // Lengths favour block edges (0, 1, c - 1, c, c + 1, 2c); otherwise anything up to max_blocks *
  // c.
  auto length = [&]() -> uint32_t {
    switch (pick(8)) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return c - 1;
      case 3:
        return c;
      case 4:
        return c + 1;
      case 5:
        return 2 * c;
      default:
        return pick(uint64_t(mc.max_blocks) * c + 1);
    }
  };
  // An odd seed gives SampleBytes, an even one RandomBytes.
  auto contents = [&](uint32_t size) {
    uint32_t seed = random();
    return seed % 2 ? SampleBytes(size, seed) : RandomBytes(size, seed);
  };
  std::map<std::pair<uint32_t, int>, Bytes> model;

  // Every value is checked from disk against the model, with block accounting and a silent
  // verifier run.
  auto check_everything = [&] {
    Reload();
    for (uint32_t record = 1; record <= kRecords; ++record)
      for (const TFieldDescriptor& field : fields)
        ASSERT_EQ(Value(record, field), (model[{record, field.FieldNumber}]))
            << "record " << record << " field " << field.FieldNumber;
    ExpectEveryBlockAccountedFor();
    EXPECT_EQ(RunVerifier(false), std::vector<std::string>{});
  };

  for (int step = 1; step <= mc.steps; ++step) {
    const uint32_t record = 1 + pick(kRecords);
    const TFieldDescriptor& field = fields[pick(fields.size())];
    Bytes& expected = model[{record, field.FieldNumber}];
    // Of 20 ops: 4 read, 1 deletes the record, 6 set a new value, 4 overwrite part, 3 truncate, 2
    // free.
    const uint32_t op = pick(20);
    if (op < 4) {  // read only
      auto buffer = Open(record, field, TOpenMode::Read);
      ASSERT_EQ(buffer->Data(), expected);
      continue;
    }
    if (op == 4) {  // the record is deleted: every field freed
      for (const TFieldDescriptor& each : fields) {
        auto buffer = Open(record, each);
        buffer->Truncate(0);
        Post(*buffer);
        model[{record, each.FieldNumber}].clear();
      }
      continue;
    }
    auto buffer = Open(record, field);
    ASSERT_EQ(buffer->Data(), expected);
    if (op < 11) {  // a new value, longer or shorter
      Bytes value = contents(length());
      buffer->Truncate(0);
      buffer->Put(0, uint32_t(value.size()), value.data());
      expected = value;
    } else if (op < 15) {  // part of it overwritten, maybe past its end
      // Offsets reach up to c past the end. resize zero-fills the model's gap, as Put does in the
      // buffer.
      uint32_t offset = pick(expected.size() + c);
      Bytes part = contents(pick(2 * c + 1));
      buffer->Put(offset, uint32_t(part.size()), part.data());
      if (offset + part.size() > expected.size()) expected.resize(offset + part.size());
      std::copy(part.begin(), part.end(), expected.begin() + offset);
    } else if (op < 18) {  // truncated
      uint32_t size = pick(expected.size() + 1);
      buffer->Truncate(size);
      expected.resize(size);
    } else {  // freed
      buffer->Truncate(0);
      expected.clear();
    }
    Post(*buffer);

    // A full check every 25 steps stops the test at the first fatal failure.
    if (step % 25 == 0) {
      check_everything();
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Every 100 steps the file is flushed, closed, opened and its header checked.
    if (step % 100 == 0) {  // the header survives closing and opening
      Flush();
      file_->Close();
      file_->Open();
      file_->CheckHeader();
    }
  }
  check_everything();
  // The counter starts 40 short of INT32_MAX; ending below that start proves the stamps wrapped.
  EXPECT_LT(store_.LastBlobStamp, INT32_MAX - 40);
}

INSTANTIATE_TEST_SUITE_P(
    BlockSizes, BlobModelTest,
    ::testing::Values(ModelCase{64, false, false, 3000, 12}, ModelCase{64, true, false, 3000, 12},
                      ModelCase{64, false, true, 3000, 12}, ModelCase{64, true, true, 3000, 12},
                      ModelCase{65536, false, false, 300, 3}, ModelCase{65536, true, false, 300, 3},
                      ModelCase{65536, false, true, 300, 3}, ModelCase{65536, true, true, 300, 3}),
    [](const ::testing::TestParamInfo<ModelCase>& info) {
      // Names like Block64CompressedClear.
      return "Block" + std::to_string(info.param.block_size) +
             (info.param.compressed ? "Compressed" : "Plain") +
             (info.param.encrypted ? "Encrypted" : "Clear");
    });

}  // namespace
}  // namespace varsek
