// Verification and repair: a sound table logs only its start and completion lines; damage done
// to the files is reported by verify, fixed by repair, and verify is clean afterwards with no
// active record lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "engine/cursor/index_tree.h"
#include "engine/storage/blob_file.h"
#include "engine/util/error_codes.h"
#include "maintenance_test_support.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::MaintenanceFixture;
using testing::MakeField;

// Fixture whose helpers run checks and repairs, damage the files directly and compare the ids that
// every index reads back.
class TableVerifyTest : public MaintenanceFixture {
 protected:
  // Clears log_ and captions_ first, so every assertion sees only this run's lines; a true first
  // argument only checks, and the result is true just when nothing was reported, as the
  // sound-table test shows.
  bool Verify(const std::string& table = "items") {
    log_.clear();
    captions_.clear();
    return NamedCursor(table)->RepairTable(true);
  }
  // Like Verify, but the false first argument makes RepairTable fix what it finds; it still
  // returns false when damage was found, and force makes it rebuild indexes even on a sound table.
  bool Repair(const std::string& table = "items", bool force = false) {
    log_.clear();
    captions_.clear();
    return NamedCursor(table)->RepairTable(false, force);
  }

  // Changes the table behind the engine's back: opened exclusively, changed in the caches,
  // every header written.
  void Damage(const std::string& name, const std::function<void(TDataTable&)>& change) {
    TOpenTableOptions options;
    // The test with an open cursor shows that RepairTable refuses a table another cursor holds, so
    // this helper opens the table exclusively and closes it again before any check runs.
    options.Exclusive = true;
    TDataTable& table = directory_->OpenTable(name, options);
    change(table);
    // The changed caches must reach the files before closing, because the next Verify opens the
    // table anew and reads only what is on disk.
    table.FlushChanges(false, true, false, table.BlobFileOpen(), true);
    directory_->CloseTable(table, false, true);
  }
  // Reads physical record n into the data file's cache, lets f change its bytes and marks it Dirty
  // so that Damage's flush writes it. If the read fails, ASSERT_TRUE returns from this helper
  // only, and f never runs.
  static void WithRecord(TDataTable& table, uint32_t n, const std::function<void(TRecord&)>& f) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.DataFile().GetRecord(nullptr, n, TReadDirection::None, false, record));
    f(*record);
    record->Dirty = true;
    table.DataFile().ReleaseBuffer(record);
  }

  // Each id starts a fresh scan from the beginning and deletes the first record that carries it;
  // an id that is not found is passed over silently.
  void DeleteIds(const std::vector<int32_t>& ids) {
    auto cursor = NamedCursor("items");
    cursor->OpenCursor();
    std::vector<uint8_t> buffer(cursor->RecordSize());
    for (int32_t id : ids) {
      cursor->SetToBegin();
      while (cursor->GetNextRecord(buffer.data()) == 0)
        if (testing::IdOf(*cursor->Table(), buffer.data()) == id) {
          cursor->DeleteRecord(buffer.data());
          break;
        }
    }
  }

  // rfind(prefix, 0) == 0 tests that the line starts with the prefix, since the time after "at "
  // varies; exactly two lines means no damage was reported.
  void ExpectStartAndCompletionOnly(const char* verb) {
    ASSERT_EQ(log_.size(), 2u) << ::testing::PrintToString(log_);
    EXPECT_EQ(log_[0].rfind(std::string(verb) + " of table items started at ", 0), 0u) << log_[0];
    EXPECT_EQ(log_[1].rfind(std::string(verb) + " of table items completed at ", 0), 0u) << log_[1];
  }
  // Matches a whole log line exactly, so a "... error fixed" line never counts as the shorter
  // verify line.
  bool Logged(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  // Every index reads the same records, in its own order.
  void ExpectIds(std::vector<int32_t> expected) {
    std::sort(expected.begin(), expected.end());
    // The default order is compared unsorted, so it must read the ids in ascending order; the
    // three named indexes are sorted first because each has its own key order.
    EXPECT_EQ(IdsInOrder("items"), expected);
    for (const char* index : {"ByName", "ByGrpVal", "ByVal"}) {
      std::vector<int32_t> ids = IdsInOrder("items", index);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, expected) << index;
    }
    // Both the physical-order count and the header's RecordCount must equal the number of ids,
    // which also checks a count fixed by repair.
    auto cursor = NamedCursor("items");
    cursor->OpenCursor({.PhysicalOrder = true});
    EXPECT_EQ(cursor->RecordCount(), expected.size());
    EXPECT_EQ(cursor->Table()->RecordCount(), int32_t(expected.size()));
  }

  // Both ends are included: Range(1, 5, {3}) gives 1, 2, 4, 5.
  static std::vector<int32_t> Range(int from, int to, std::vector<int32_t> without = {}) {
    std::vector<int32_t> ids;
    for (int i = from; i <= to; ++i)
      if (std::find(without.begin(), without.end(), i) == without.end()) ids.push_back(i);
    return ids;
  }
};

TEST_F(TableVerifyTest, SoundTableLogsOnlyStartAndCompletion) {
  CreateItems(400);
  // Deleting three records leaves freed slots among the live ones, so the sound table also holds
  // deleted records.
  DeleteIds({3, 200, 77});
  EXPECT_TRUE(Verify());
  ExpectStartAndCompletionOnly("Verification");
  // Each of the three phases is announced by one caption, in this order.
  EXPECT_EQ(captions_,
            (std::vector<std::string>{"Verifying headers", "Verifying record, index, and BLOB data",
                                      "Verifying index data"}));
  // Progress must reach 100, so it was reported through to the end.
  EXPECT_EQ(last_percent_, 100);

  EXPECT_TRUE(Repair());
  ExpectStartAndCompletionOnly("Repair");
  EXPECT_EQ(captions_,
            (std::vector<std::string>{"Repairing headers", "Repairing record, index, and BLOB data",
                                      "Repairing index data"}));
}

TEST_F(TableVerifyTest, OpenCursorAndReadOnlyRules) {
  CreateItems(5);
  auto open = NamedCursor("items");
  open->OpenCursor();
  // RepairTable refuses a table that its own cursor has open with VARSEK_TABLEOPEN; once that
  // cursor is closed, Verify succeeds.
  EXPECT_EQ(CodeOf([&] { open->RepairTable(true); }), VARSEK_TABLEOPEN);
  // A table in use by another cursor cannot be had exclusively.
  EXPECT_EQ(CodeOf([&] { NamedCursor("items")->RepairTable(true); }), VARSEK_OSEACCES);
  open->CloseCursor();
  EXPECT_TRUE(Verify());
}

// Each case rebuilds a 300-record table, deletes ids 30, 31 and 250 (leaving 297), applies one
// kind of damage, and expects that damage alone to be reported, fixed, and gone afterwards.
TEST_F(TableVerifyTest, DamageIsReportedByVerifyAndFixedByRepair) {
  struct Case {
    const char* Name;
    std::function<void(TDataTable&)> Change;
    std::vector<std::string> VerifyLines;
    std::vector<std::string> RepairLines;
  };
  const std::vector<Case> cases = {
      {"wrong record hash",
       [](TDataTable& t) { WithRecord(t, 5, [](TRecord& r) { r.Data()[12] ^= 0x5A; }); },
       {"Checksum for physical record # 5 (logical record ID of 5) is invalid and the data is "
        "most likely corrupted"},
       {"Checksum for physical record # 5 (logical record ID of 5) is invalid and the data is "
        "most likely corrupted, error fixed"}},
      {"lost index key",
       [](TDataTable& t) {
         // The key is built from record 10's own data with the layout of index number 3 and
         // removed from that index only, so the record stays but the index no longer lists it.
         std::vector<uint8_t> key(kMaxKeyLength);
         WithRecord(t, 10, [&](TRecord& r) {
           TIndexTree tree(t.IndexFile(), 3);
           tree.Layout().BuildKey(r.Data(), key.data());
           tree.DeleteKey(key.data(), 10);
         });
       },
       {"Indexes do not match record data and are invalid"},
       {"Indexes do not match record data and are invalid, starting to fix indexes",
        "Invalid indexes fixed"}},
      {"broken free chain",
       [](TDataTable& t) { t.DataFile().SetFirstFreeRecord(0); },
       {"Invalid free record chain in data file"},
       {"Invalid free record chain in data file, error fixed"}},
      {"wrong record count",
       [](TDataTable& t) { t.DataFile().SetRecordCount(999); },
       {"Invalid total record count of 999"},
       {"Invalid total record count of 999, error fixed"}},
      {"record ID seen twice",
       [](TDataTable& t) { WithRecord(t, 7, [](TRecord& r) { r.SetRecordID(6); }); },
       // The keys of the non-unique indexes end in the RecordID.
       {"Record ID 6 for physical record # 7 is invalid",
        "Indexes do not match record data and are invalid"},
       {"Record ID 6 for physical record # 7 is invalid, error fixed",
        "Indexes do not match record data and are invalid, starting to fix indexes",
        "Invalid indexes fixed"}},
      {"next record ID too low",
       [](TDataTable& t) { t.DataFile().SetLastRecordID(20); },
       {"Invalid next available record ID of 20"},
       {"Invalid next available record ID of 20, error fixed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Drops the table left by the previous case so that every case starts from the same fresh
    // table; the comma expression makes the deletion optional inside one ASSERT.
    ASSERT_TRUE(directory_->TableExists("items") ? (directory_->DeleteTable("items"), true) : true);
    CreateItems(300);
    DeleteIds({30, 31, 250});
    const std::vector<int32_t> expected = Range(1, 300, {30, 31, 250});
    Damage("items", c.Change);

    EXPECT_FALSE(Verify());
    for (const std::string& line : c.VerifyLines)
      EXPECT_TRUE(Logged(line)) << line << "\n" << ::testing::PrintToString(log_);
    // The + 2 counts the start and completion lines, so no damage other than the listed lines may
    // be reported.
    EXPECT_EQ(log_.size(), c.VerifyLines.size() + 2) << ::testing::PrintToString(log_);

    // Repair returns false because damage was found, even though it fixes it.
    EXPECT_FALSE(Repair());
    for (const std::string& line : c.RepairLines)
      EXPECT_TRUE(Logged(line)) << line << "\n" << ::testing::PrintToString(log_);

    // The same ids must read back through every index after the fix, so repair dropped no active
    // record.
    EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
    ExpectStartAndCompletionOnly("Verification");
    ExpectIds(expected);
    // Deleted slots are reused again: the free chain is whole.
    auto cursor = NamedCursor("items");
    cursor->OpenCursor();
    std::vector<uint8_t> image(cursor->RecordSize());
    cursor->InitRecord(image.data());
    testing::PutRow(*cursor->Table(), image.data(), {1000, "new", 1, 1});
    cursor->AppendRecord(image.data());
    // All 300 slots were used, so a physical number of at most 300 shows that the append took a
    // freed slot from the chain instead of adding slot 301.
    EXPECT_LE(cursor->PhysicalRecordNumber(), 300u);
  }
}

// Repair cannot rebuild record 9's key and deletes it, leaving 49 records. A forced repair of the
// table, now sound, then rebuilds indexes and logs only its start and completion lines.
TEST_F(TableVerifyTest, RebuildDeletesARecordWhoseKeyIsTakenAndForcedRebuildIsQuiet) {
  CreateItems(50);
  // Record 9 gets record 8's ID value: the unique primary index cannot hold both.
  Damage("items", [](TDataTable& t) {
    // Field 1 is the ID field: record 9 now holds 8, the same value as record 8.
    WithRecord(t, 9, [&](TRecord& r) { PutInt(r.Data(), *t.DataFile().FieldDescriptor(1), 8); });
  });
  EXPECT_FALSE(Verify());
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(Logged(
      "Error rebuilding index keys for physical record # 9 (logical record ID of 9), error fixed "
      "but physical record deleted"))
      << ::testing::PrintToString(log_);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
  ExpectIds(Range(1, 50, {9}));

  // force = true makes the rebuild run on a table with no damage, shown by the "Rebuilding
  // indexes" caption.
  EXPECT_TRUE(Repair("items", true));
  ExpectStartAndCompletionOnly("Repair");
  EXPECT_NE(std::find(captions_.begin(), captions_.end(), "Rebuilding indexes"), captions_.end());
  ExpectIds(Range(1, 50, {9}));
}

TEST_F(TableVerifyTest, AMissingIndexFileIsMadeAnewAndRebuilt) {
  CreateItems(120);
  // Removing the .idx file leaves the records without indexes; Repair makes a new file and
  // rebuilds it from the 120 records.
  std::filesystem::remove(FilePath("items", ".idx"));
  EXPECT_FALSE(Verify());
  EXPECT_TRUE(Logged("Indexes do not match record data and are invalid"))
      << ::testing::PrintToString(log_);
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(Logged("Invalid indexes fixed")) << ::testing::PrintToString(log_);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log_);
  // The new index file knows only the default primary index, on RecordID.
  std::vector<int32_t> ids = IdsInOrder("items");
  EXPECT_EQ(ids, Range(1, 120));
}

// Builds a docs table whose memo chains are written straight through the BLOB file. Each 2000-byte
// text spans several 512-byte blocks, so damaging record 2's first block breaks that chain in the
// middle while the other two stay whole.
TEST_F(TableVerifyTest, BlobChainWithABadPointerIsCut) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {MakeField(1, "ID", kTypeInteger),
                       MakeField(2, "Notes", kTypeBlob, 0, kSubtypeMemo)};
  directory_->CreateTable("docs", false, definition);
  auto cursor = NamedCursor("docs");
  cursor->OpenCursor();
  TDataTable& table = *cursor->Table();
  const TFieldDescriptor& notes = *table.DataFile().FieldDescriptor(2);
  std::vector<int32_t> firsts;
  for (int32_t id = 1; id <= 3; ++id) {
    std::vector<uint8_t> image(cursor->RecordSize());
    cursor->InitRecord(image.data());
    PutInt(image.data(), *table.DataFile().FieldDescriptor(1), id);
    std::vector<uint8_t> data(2000, uint8_t('a' + id));
    // The chain is written and flushed under the table's write lock before the record that refers
    // to it is appended. WriteChain returns the first block number in first, and the stamp is
    // stored in the reference for ReadChain to check later.
    table.WriteLockTable();
    int32_t first = 0;
    const int32_t stamp = table.DataFile().NextBlobStamp();
    ASSERT_TRUE(table.BlobFile().WriteChain(first, 0, stamp, data.data(), data.size()));
    PutBlobRef(image.data(), notes, TBlobRef{first, stamp});
    table.FlushChanges();
    table.WriteUnlockTable();
    cursor->AppendRecord(image.data());
    firsts.push_back(first);
  }
  cursor->CloseCursor();
  log_.clear();
  // The new table must verify clean before the damage, so every later report comes from the damage
  // alone.
  EXPECT_TRUE(NamedCursor("docs")->RepairTable(true)) << ::testing::PrintToString(log_);

  Damage("docs", [&](TDataTable& t) {
    // firsts[1] is record 2's first block; pointing its next block at 9999 breaks only that
    // record's chain.
    TBlockPin block = t.BlobFile().GetBlock(uint32_t(firsts[1]));
    block->SetNextBlock(9999);
  });
  log_.clear();
  EXPECT_FALSE(NamedCursor("docs")->RepairTable(true));
  EXPECT_TRUE(Logged(
      "Invalid intra-block pointer in BLOB file for physical record # 2 (logical record ID of 2)"))
      << ::testing::PrintToString(log_);
  log_.clear();
  // The repair still returns false because damage was found; the Verify that follows must then be
  // clean.
  EXPECT_FALSE(NamedCursor("docs")->RepairTable(false));
  EXPECT_TRUE(
      Logged("Invalid intra-block pointer in BLOB file for physical record # 2 (logical "
             "record ID of 2), error fixed"))
      << ::testing::PrintToString(log_);
  log_.clear();
  EXPECT_TRUE(NamedCursor("docs")->RepairTable(true)) << ::testing::PrintToString(log_);

  // Every record is still there; the untouched chains read back whole.
  cursor = NamedCursor("docs");
  cursor->OpenCursor();
  EXPECT_EQ(cursor->RecordCount(), 3u);
  std::vector<uint8_t> image(cursor->RecordSize()), read;
  // Reading chains straight from the BLOB file is done under the read lock, as the writes above
  // were under the write lock.
  cursor->Table()->ReadLockTable();
  while (cursor->GetNextRecord(image.data()) == 0) {
    const TBlobRef ref = BlobRefOf(image.data(), *cursor->Table()->DataFile().FieldDescriptor(2));
    const int64_t id = GetInt(image.data(), *cursor->Table()->DataFile().FieldDescriptor(1));
    // Record 2's chain was cut by the repair, so only the untouched chains of records 1 and 3 are
    // compared.
    if (id == 2) continue;
    ASSERT_TRUE(cursor->Table()->BlobFile().ReadChain(ref.FirstBlock, ref.Stamp, read));
    EXPECT_EQ(read, std::vector<uint8_t>(2000, uint8_t('a' + id)));
  }
  cursor->Table()->ReadUnlockTable();
}

}  // namespace
}  // namespace varsek
