#include "engine/storage/buffered_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "tests/storage/table_state_support.h"

namespace varsek {
namespace {

// A buffered file of 32-byte units behind a 16-byte header (unit count, change counter), with a
// pool size and read-ahead chosen by the test. It lives in memory so tests need no directory.
class TUnitFile : public TBufferedFile {
 public:
  static constexpr uint32_t kUnitSize = 32;
  static constexpr uint32_t kHeaderSize = 16;

  TUnitFile(TDataTable& table, const std::string& name, uint32_t pool)
      : TBufferedFile(table, name, /*in_memory=*/true), pool_(pool) {}

  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(*this); }
  [[noreturn]] void RaiseCorrupt() override {
    Engine().RaiseEngineError(VARSEK_FILECORRUPT, {.TableName = Table().TableName()});
  }
  void CheckCanGrow() override {}
  void CountNewUnit() override { units_++; }
  uint32_t MaxBufferCount() override { return pool_; }
  uint32_t ReadAheadBase() override { return read_ahead_base_; }
  uint32_t DiskBufferSize() override { return kUnitSize; }
  uint32_t MemoryBufferSize() override { return kUnitSize; }
  uint64_t DataStart() override { return kHeaderSize; }
  uint32_t UnitCount() override { return units_; }
  int32_t ChangeCount() override { return change_; }
  uint32_t MruProbeCount() override { return 4; }
  uint32_t GrowBy() override { return 64; }
  uint32_t ReadAheadCount(TDataCursor*, TReadDirection) override { return read_ahead_; }
  void ReadHeader() override {
    uint8_t header[kHeaderSize];
    Seek(0, 0);
    ReadBuffer(header, kHeaderSize, false);
    units_ = le::GetU32(header);
    change_ = le::GetI32(header + 4);
  }
  bool WriteHeader(bool) override {
    uint8_t header[kHeaderSize] = {};
    le::PutU32(header, units_);
    le::PutI32(header + 4, ++change_);
    Seek(0, 0);
    WriteBuffer(header, kHeaderSize);
    return true;
  }
  void MarkHeaderChanged() override {}
  void CheckHeader() override {}
  bool ReloadHeaderIfChanged() override { return false; }

  uint32_t read_ahead_ = 1;
  uint32_t read_ahead_base_ = 16;

 private:
  uint32_t pool_;
  uint32_t units_ = 0;
  int32_t change_ = 0;
};

class BufferedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(4); }
  void Reopen(uint32_t pool) {
    file_.reset();
    file_ = std::make_unique<TUnitFile>(table_, "\\units.dat", pool);
    file_->Create();
    file_->WriteHeader(true);
    file_->ResetPool();
  }

  // Appends `count` units whose bytes all equal their unit number, then writes them out.
  void AppendUnits(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      TBuffer* b = nullptr;
      ASSERT_TRUE(
          file_->GetBuffer(nullptr, 0, file_->UnitCount() + 1, TReadDirection::None, false, b));
      std::memset(b->Data(), int(b->Number), TUnitFile::kUnitSize);
      b->Dirty = true;
      file_->ReleaseBuffer(b);
    }
    file_->FlushDirty(false);
    file_->WriteHeader(true);
  }

  std::vector<uint8_t> DiskUnit(uint32_t number) {
    std::vector<uint8_t> bytes(TUnitFile::kUnitSize);
    file_->Seek(0, int64_t(TUnitFile::kHeaderSize + (number - 1) * TUnitFile::kUnitSize));
    file_->ReadBuffer(bytes.data(), bytes.size(), false);
    return bytes;
  }

  uint8_t Get(uint32_t number, TReadDirection direction = TReadDirection::None,
              bool read_ahead = false) {
    TBuffer* b = nullptr;
    EXPECT_TRUE(file_->GetBuffer(nullptr, 0, number, direction, read_ahead, b));
    uint8_t first = b->Data()[0];
    file_->ReleaseBuffer(b);
    return first;
  }

  TDataEngine engine_;
  testing::TStateTestTable table_{engine_, "units"};
  std::unique_ptr<TUnitFile> file_;
};

TEST_F(BufferedFileTest, AppendingCreatesAZeroedUnitWithoutReading) {
  TBuffer* b = nullptr;
  ASSERT_TRUE(file_->GetBuffer(nullptr, 0, 1, TReadDirection::None, false, b));
  EXPECT_EQ(file_->UnitCount(), 1u);
  EXPECT_EQ(b->Number, 1u);
  EXPECT_EQ(b->PinCount, 1u);
  for (uint32_t i = 0; i < b->DataSize(); ++i) ASSERT_EQ(b->Data()[i], 0);
  file_->ReleaseBuffer(b);
  EXPECT_EQ(b->PinCount, 0u);
  EXPECT_EQ(file_->Statistics().ReadOperations, 0u);
  EXPECT_EQ(file_->Statistics().Hits, 1u);
}

TEST_F(BufferedFileTest, UnitZeroAndUnitsBeyondTheEndAreCorrupt) {
  AppendUnits(3);
  TBuffer* b = nullptr;
  for (uint32_t number : {0u, 5u, 100u}) {
    try {
      file_->GetBuffer(nullptr, 0, number, TReadDirection::None, false, b);
      FAIL() << "unit " << number << " was delivered";
    } catch (const EVARSEKEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), VARSEK_FILECORRUPT);
      EXPECT_EQ(e.TableName(), "units");
    }
  }
}

TEST_F(BufferedFileTest, DirtyUnitsAreWrittenInRunsOfConsecutiveUnits) {
  Reopen(32);
  AppendUnits(12);
  uint64_t runs_before = file_->Statistics().RunsWritten;
  for (uint32_t number : {7u, 8u, 10u}) {
    TBuffer* b = nullptr;
    ASSERT_TRUE(file_->GetBuffer(nullptr, 0, number, TReadDirection::None, false, b));
    std::memset(b->Data(), 0xA0 + int(number), TUnitFile::kUnitSize);
    b->Dirty = true;
    file_->ReleaseBuffer(b);
  }
  EXPECT_TRUE(file_->FlushDirty(false));
  EXPECT_EQ(file_->Statistics().RunsWritten - runs_before, 2u);  // 7..8, then 10
  EXPECT_FALSE(file_->FlushDirty(false));                        // nothing left
  EXPECT_EQ(DiskUnit(7)[0], 0xA7);
  EXPECT_EQ(DiskUnit(8)[31], 0xA8);
  EXPECT_EQ(DiskUnit(9)[0], 9);
  EXPECT_EQ(DiskUnit(10)[0], 0xAA);
}

TEST_F(BufferedFileTest, ExplicitFlushOfADirtyPinnedBufferIsCorrupt) {
  AppendUnits(2);
  TBuffer* b = nullptr;
  ASSERT_TRUE(file_->GetBuffer(nullptr, 0, 1, TReadDirection::None, false, b));
  b->Dirty = true;
  EXPECT_THROW(file_->FlushDirty(false), EVARSEKEngineError);
  EXPECT_FALSE(file_->FlushDirty(true));  // evicting skips it
  file_->ReleaseBuffer(b);
  EXPECT_TRUE(file_->FlushDirty(false));
}

TEST_F(BufferedFileTest, ABufferDroppedWhilePinnedStaysValidUntilReleased) {
  AppendUnits(3);
  TBuffer* pinned = nullptr;
  ASSERT_TRUE(file_->GetBuffer(nullptr, 0, 2, TReadDirection::None, false, pinned));
  pinned->Data()[0] = 0x55;  // a change that the drop discards
  pinned->Dirty = true;
  file_->DropAll();
  EXPECT_EQ(file_->CachedCount(), 0u);
  EXPECT_EQ(pinned->Data()[0], 0x55);  // still readable: ASan reports a use after free otherwise
  EXPECT_EQ(Get(2), 2);                // a fresh buffer from disk
  EXPECT_FALSE(file_->FlushDirty(false));
  file_->ReleaseBuffer(pinned);  // frees the dropped buffer
  EXPECT_EQ(Get(2), 2);
}

TEST_F(BufferedFileTest, ReadAheadReadsARunWithOneReadAndServesTheRestFromTheCache) {
  Reopen(16);
  AppendUnits(20);
  file_->DropAll();
  file_->ResetPool();
  file_->read_ahead_ = 8;
  EXPECT_EQ(Get(3, TReadDirection::Forward, true), 3);
  EXPECT_EQ(file_->Statistics().ReadOperations, 1u);
  EXPECT_EQ(file_->Statistics().BytesRead, 8u * TUnitFile::kUnitSize);
  for (uint32_t n = 4; n <= 10; ++n) EXPECT_EQ(Get(n), n);
  EXPECT_EQ(file_->Statistics().ReadOperations, 1u);

  // Backward near the start: the run stops at unit 1.
  file_->DropAll();
  file_->ResetPool();
  EXPECT_EQ(Get(2, TReadDirection::Backward, true), 2);
  EXPECT_EQ(file_->Statistics().BytesRead, 2u * TUnitFile::kUnitSize);
  EXPECT_EQ(Get(1), 1);
  EXPECT_EQ(file_->Statistics().ReadOperations, 1u);

  // Forward near the end: the run stops at the last unit.
  EXPECT_EQ(Get(18, TReadDirection::Forward, true), 18);
  EXPECT_EQ(file_->Statistics().BytesRead, 5u * TUnitFile::kUnitSize);
}

TEST_F(BufferedFileTest, ARunReadsOverShortCachedStretchesAndKeepsEveryUnitItRead) {
  // A full pool holding every other unit of 3 .. 15 at its least recently used end, as random
  // access leaves it: a walk over units 2 .. 8 is one read, and every unit of that read stays.
  Reopen(16);
  AppendUnits(40);
  file_->DropAll();
  file_->ResetPool();
  for (uint32_t n = 3; n <= 15; n += 2) EXPECT_EQ(Get(n), n);
  for (uint32_t n = 21; n <= 29; ++n) EXPECT_EQ(Get(n), n);
  ASSERT_EQ(file_->CachedCount(), 16u);
  const uint64_t reads = file_->Statistics().ReadOperations;
  file_->read_ahead_ = 8;
  EXPECT_EQ(Get(2, TReadDirection::Forward, true), 2);
  // Units 2 .. 8: the run ends at the last uncached unit; 3, 5 and 7 are read again with it.
  EXPECT_EQ(file_->Statistics().ReadOperations, reads + 1);
  EXPECT_EQ(file_->Statistics().BytesRead - 16u * TUnitFile::kUnitSize, 7u * TUnitFile::kUnitSize);
  for (uint32_t n = 2; n <= 8; ++n) {
    EXPECT_TRUE(file_->IsCached(n)) << n;
    EXPECT_EQ(Get(n), n);
  }
  EXPECT_EQ(file_->Statistics().ReadOperations, reads + 1);
  EXPECT_EQ(file_->CachedCount(), 16u);
  // The victims were the oldest units outside the run.
  for (uint32_t n : {9u, 11u, 13u}) EXPECT_FALSE(file_->IsCached(n)) << n;
}

TEST_F(BufferedFileTest, ARunStopsBeforeALongCachedStretch) {
  Reopen(64);
  AppendUnits(60);
  file_->DropAll();
  file_->read_ahead_base_ = 64;
  file_->ResetPool();
  for (uint32_t n = 3; n <= 40; ++n) EXPECT_EQ(Get(n), n);
  const uint64_t bytes = file_->Statistics().BytesRead;
  file_->read_ahead_ = 50;
  EXPECT_EQ(Get(2, TReadDirection::Forward, true), 2);
  // Units 3 .. 40 are cached: reading them again to reach 41 would waste the read.
  EXPECT_EQ(file_->Statistics().BytesRead - bytes, 1u * TUnitFile::kUnitSize);
  EXPECT_FALSE(file_->IsCached(41));
}

TEST_F(BufferedFileTest, AReadRunKeepsTheContentsOfCachedDirtyUnits) {
  Reopen(16);
  AppendUnits(10);
  file_->DropAll();
  file_->ResetPool();
  TBuffer* b = nullptr;
  ASSERT_TRUE(file_->GetBuffer(nullptr, 0, 5, TReadDirection::None, false, b));
  b->Data()[0] = 0xEE;
  b->Dirty = true;
  file_->ReleaseBuffer(b);
  file_->read_ahead_ = 8;
  EXPECT_EQ(Get(2, TReadDirection::Forward, true), 2);
  EXPECT_EQ(Get(5), 0xEE);
}

TEST_F(BufferedFileTest, InsideATransactionThePoolGrowsInsteadOfWriting) {
  Reopen(4);
  AppendUnits(4);
  table_.SetInTransaction(true);
  uint64_t runs_before = file_->Statistics().RunsWritten;
  for (uint32_t i = 0; i < 10; ++i) {
    TBuffer* b = nullptr;
    ASSERT_TRUE(
        file_->GetBuffer(nullptr, 0, file_->UnitCount() + 1, TReadDirection::None, false, b));
    b->Dirty = true;
    file_->ReleaseBuffer(b);
  }
  EXPECT_EQ(file_->Statistics().RunsWritten, runs_before);
  // The four clean units made room first; then every buffer was dirty and the pool grew.
  EXPECT_EQ(file_->Capacity(), 4u + 64u);
  EXPECT_EQ(file_->CachedCount(), 10u);
  table_.SetInTransaction(false);
  EXPECT_TRUE(file_->FlushDirty(false));
  file_->Trim();
  EXPECT_EQ(file_->CachedCount(), 4u);
  EXPECT_EQ(file_->Capacity(), 4u);
}

TEST_F(BufferedFileTest, ABufferPassedOverAsAVictimIsChosenOnceReleasedClean) {
  Reopen(4);
  AppendUnits(4);
  table_.SetInTransaction(true);
  TBuffer* held = nullptr;  // unit 1, clean but pinned while the pool fills
  ASSERT_TRUE(file_->GetBuffer(nullptr, 0, 1, TReadDirection::None, false, held));
  for (uint32_t n = 2; n <= 4; ++n) {
    TBuffer* b = nullptr;
    ASSERT_TRUE(file_->GetBuffer(nullptr, 0, n, TReadDirection::None, false, b));
    b->Dirty = true;
    file_->ReleaseBuffer(b);
  }
  auto append_dirty = [&] {
    TBuffer* b = nullptr;
    ASSERT_TRUE(
        file_->GetBuffer(nullptr, 0, file_->UnitCount() + 1, TReadDirection::None, false, b));
    b->Dirty = true;
    file_->ReleaseBuffer(b);
  };
  append_dirty();  // nothing to evict: the pool grows
  ASSERT_EQ(file_->Capacity(), 4u + 64u);
  file_->ReleaseBuffer(held);
  while (file_->CachedCount() < file_->Capacity()) append_dirty();
  // Full again, every buffer dirty but unit 1: it is the victim and the pool keeps its size.
  append_dirty();
  EXPECT_EQ(file_->Capacity(), 4u + 64u);
  EXPECT_EQ(file_->CachedCount(), 4u + 64u);
  const uint64_t runs_read = file_->Statistics().RunsRead;
  EXPECT_EQ(Get(1), 1);
  EXPECT_EQ(file_->Statistics().RunsRead, runs_read + 1);  // read again from disk
  // Reading it needed a victim too, and every other buffer is dirty: the pool grew.
  EXPECT_EQ(file_->Capacity(), 4u + 2 * 64u);
  EXPECT_EQ(file_->Statistics().RunsWritten, 1u);  // only AppendUnits wrote
  table_.SetInTransaction(false);
  EXPECT_TRUE(file_->FlushDirty(false));
  file_->Trim();
  EXPECT_EQ(file_->CachedCount(), 4u);
}

TEST_F(BufferedFileTest, UnitsReadAheadNeverEvictOneAnotherFromAFullPool) {
  Reopen(4);
  AppendUnits(12);
  file_->DropAll();
  table_.SetInTransaction(true);
  for (uint32_t n : {1u, 2u}) {
    TBuffer* b = nullptr;
    ASSERT_TRUE(file_->GetBuffer(nullptr, 0, n, TReadDirection::None, false, b));
    b->Dirty = true;
    file_->ReleaseBuffer(b);
  }
  EXPECT_EQ(Get(3), 3);  // clean: the one victim the run may take
  // Units 5 .. 8 in one read: 5 takes the free place, 6 the place of 3, and 7 and 8 would only
  // push out 6, so they stay on disk.
  file_->read_ahead_ = 4;
  const uint64_t runs_read = file_->Statistics().RunsRead;
  EXPECT_EQ(Get(5, TReadDirection::Forward, true), 5);
  EXPECT_EQ(Get(6), 6);
  EXPECT_EQ(file_->Statistics().RunsRead, runs_read + 1);
  EXPECT_EQ(file_->CachedCount(), 4u);
  EXPECT_EQ(file_->Capacity(), 4u);
  EXPECT_EQ(Get(3), 3);  // evicted: read again, in place of the older clean unit 5
  EXPECT_EQ(file_->Statistics().RunsRead, runs_read + 2);
  table_.SetInTransaction(false);
}

TEST_F(BufferedFileTest, OutsideATransactionDirtyVictimsAreWrittenOut) {
  Reopen(4);
  AppendUnits(12);
  for (uint32_t n = 1; n <= 12; ++n) {
    TBuffer* b = nullptr;
    ASSERT_TRUE(file_->GetBuffer(nullptr, 0, n, TReadDirection::None, false, b));
    b->Data()[1] = uint8_t(100 + n);
    b->Dirty = true;
    file_->ReleaseBuffer(b);
  }
  EXPECT_LE(file_->CachedCount(), 4u);
  EXPECT_EQ(file_->Capacity(), 4u);
  file_->FlushDirty(false);
  file_->DropAll();
  for (uint32_t n = 1; n <= 12; ++n) EXPECT_EQ(DiskUnit(n)[1], 100 + n);
}

TEST_F(BufferedFileTest, RandomOperationsAgreeWithAModel) {
  // Opened exclusively, appended units may exist only in the cache, so read-ahead runs may
  // end short of them.
  table_.SetExclusive(true);
  // Larger pools make the unit index grow and probe runs collide and shift on removal.
  for (uint32_t pool : {1u, 3u, 8u, 61u, 200u}) {
    Reopen(pool);
    std::mt19937 random(pool * 7919);
    std::map<uint32_t, uint8_t> model;  // unit -> fill byte
    for (int step = 0; step < 3000; ++step) {
      // Stretches inside a transaction, where the pool grows instead of writing victims.
      if (step % 600 == 300) table_.SetInTransaction(true);
      if (step % 600 == 0) table_.SetInTransaction(false);
      ASSERT_LE(file_->CachedCount(), file_->Capacity());
      int action = int(random() % 10);
      if (action < 2 || model.empty()) {
        TBuffer* b = nullptr;
        ASSERT_TRUE(
            file_->GetBuffer(nullptr, 0, file_->UnitCount() + 1, TReadDirection::None, false, b));
        uint8_t fill = uint8_t(random());
        std::memset(b->Data(), fill, TUnitFile::kUnitSize);
        b->Dirty = true;
        model[b->Number] = fill;
        file_->ReleaseBuffer(b);
      } else if (action < 5) {
        uint32_t n = 1 + uint32_t(random() % model.size());
        TBuffer* b = nullptr;
        ASSERT_TRUE(file_->GetBuffer(nullptr, 0, n, TReadDirection::None, false, b));
        uint8_t fill = uint8_t(random());
        std::memset(b->Data(), fill, TUnitFile::kUnitSize);
        b->Dirty = true;
        model[n] = fill;
        file_->ReleaseBuffer(b);
      } else if (action < 8) {
        uint32_t n = 1 + uint32_t(random() % model.size());
        file_->read_ahead_ = 1 + random() % 6;
        auto direction = random() % 2 ? TReadDirection::Forward : TReadDirection::Backward;
        ASSERT_EQ(Get(n, direction, true), model[n]) << "unit " << n << " step " << step;
      } else if (action == 8) {
        file_->FlushDirty(false);
      } else {
        file_->FlushDirty(false);
        file_->DropAll();
      }
    }
    table_.SetInTransaction(false);
    file_->FlushDirty(false);
    for (auto [n, fill] : model) ASSERT_EQ(DiskUnit(n)[TUnitFile::kUnitSize - 1], fill);
  }
}

TEST_F(BufferedFileTest, EncryptedUnitsAreEncipheredOnDiskAndReadBack) {
  auto cipher = engine_.Crypto.CryptoInit(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
  table_.Cipher = cipher.get();
  AppendUnits(3);
  std::vector<uint8_t> plain(TUnitFile::kUnitSize, 2);
  EXPECT_NE(DiskUnit(2), plain);
  EXPECT_EQ(DiskUnit(1) == DiskUnit(2), false);
  file_->DropAll();
  EXPECT_EQ(Get(2), 2);
  // The same contents enciphered twice give the same bytes.
  std::vector<uint8_t> first = DiskUnit(2);
  TBuffer* b = nullptr;
  ASSERT_TRUE(file_->GetBuffer(nullptr, 0, 2, TReadDirection::None, false, b));
  b->Dirty = true;
  file_->ReleaseBuffer(b);
  file_->FlushDirty(false);
  EXPECT_EQ(DiskUnit(2), first);
  table_.Cipher = nullptr;
}

TEST(BufferPoolSize, FollowsTheByteBudgetAndTheCount) {
  EXPECT_EQ(TBufferedFile::PoolSize(32768, 8192, 100, 36), 240u);
  EXPECT_EQ(TBufferedFile::PoolSize(65536, 8192, 4096 - 13, 56), 15u);
  EXPECT_EQ(TBufferedFile::PoolSize(100, 8192, 4096, 56), 1u);  // never below one
  EXPECT_EQ(TBufferedFile::PoolSize(1 << 30, 8192, 8, 36), 8192u);
  EXPECT_EQ(TBufferedFile::PoolSize(32768, 50, 0, 36), 50u);
}

}  // namespace
}  // namespace varsek
