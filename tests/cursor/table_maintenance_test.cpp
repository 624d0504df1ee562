// Whole-table operations through the cursor: empty, create, delete, rename, copy, optimize and
// alter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/blob_file.h"
#include "engine/util/error_codes.h"
#include "maintenance_test_support.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::CursorIndex;
using testing::IdOf;
using testing::MaintenanceFixture;
using testing::PutRow;

using TableMaintenanceTest = MaintenanceFixture;

TEST_F(TableMaintenanceTest, EmptyNeedsAnExclusiveWritableCursorAndKeepsTheStructure) {
  CreateItems(300);
  auto shared = NamedCursor("items");
  shared->OpenCursor();
  // A shared, non-exclusive cursor may not empty the table.
  EXPECT_EQ(CodeOf([&] { shared->EmptyTable(); }), VARSEK_NEEDEXCLACCESS);
  shared->CloseCursor();

  auto read_only = NamedCursor("items");
  read_only->OpenCursor({.Exclusive = true, .ReadOnly = true});
  // Exclusive but read-only fails with an access code, and no record is lost.
  EXPECT_EQ(CodeOf([&] { read_only->EmptyTable(); }), VARSEK_OSEACCES);
  EXPECT_EQ(read_only->RecordCount(), 300u);
  read_only->CloseCursor();

  auto cursor = NamedCursor("items");
  cursor->OpenCursor({.Exclusive = true});
  // An index and a position are set first, to show that EmptyTable also resets the cursor: Bof and
  // Eof both hold afterwards.
  cursor->SetIndexName("ByName");
  cursor->SetToRecNo(5);
  cursor->EmptyTable();
  EXPECT_EQ(cursor->RecordCount(), 0u);
  EXPECT_TRUE(cursor->Bof() && cursor->Eof());
  // The table keeps its indexes and takes new records, numbered from the start again.
  std::vector<uint8_t> image(cursor->RecordSize());
  cursor->InitRecord(image.data());
  testing::PutRow(*cursor->Table(), image.data(), {7, "seven", 1, 2});
  cursor->AppendRecord(image.data());
  // Physical record numbers start again at 1.
  EXPECT_EQ(cursor->PhysicalRecordNumber(), 1u);
  // The three secondary indexes of items survive the empty.
  EXPECT_EQ(cursor->Table()->SecondaryIndexCount(), 3);
  cursor->CloseCursor();

  EXPECT_EQ(IdsInOrder("items", "ByVal"), std::vector<int32_t>{7});
  // The files shrank back: one record and a few index pages.
  EXPECT_LT(std::filesystem::file_size(FilePath("items", ".dat")), 512u + 4 * 768 + 2 * 64);
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {

using testing::CodeOf;
using testing::CursorIndex;
using testing::IdOf;
using testing::MaintenanceFixture;
using testing::MakeField;
using testing::PutRow;

class TableDefinitionTest : public MaintenanceFixture {
 protected:
  // Builds a secondary index descriptor over the given field numbers. There may be no more fields
  // than IndexFields holds, and the count is stored as a uint8_t.
  static TIndexDescriptor Index(std::string name, std::vector<int16_t> fields,
                                bool unique = false) {
    TIndexDescriptor index;
    index.IndexName = std::move(name);
    index.Unique = unique;
    index.IndexFieldCount = uint8_t(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) index.IndexFields[i] = fields[i];
    return index;
  }
  // Four fields: ID Integer, Name String[30], Notes memo BLOB and Born Date. Each case below
  // changes one thing in it.
  static TTableStructure Basic() {
    TTableStructure s;
    s.Fields = {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 30),
                MakeField(3, "Notes", kTypeBlob, 0, kSubtypeMemo), MakeField(4, "Born", kTypeDate)};
    return s;
  }
};

TEST_F(TableDefinitionTest, EveryLimitHasItsError) {
  // One invalid change to Basic, and the code CreateTable must throw for it.
  struct Case {
    const char* Name;
    std::function<void(TTableStructure&)> Change;
    uint16_t Code;
  };
  // Name checks ignore case and surrounding spaces: " id " clashes with ID, and "byname" with
  // "ByName".
  const std::vector<Case> cases = {
      {"field named RecordID", [](TTableStructure& s) { s.Fields[1].FieldName = "RecordID"; },
       VARSEK_INVALIDFIELDNAME},
      {"duplicate field name", [](TTableStructure& s) { s.Fields[1].FieldName = " id "; },
       VARSEK_INVALIDFIELDNAME},
      {"field name starting with a digit",
       [](TTableStructure& s) { s.Fields[1].FieldName = "1st"; }, VARSEK_INVALIDFIELDNAME},
      {"no fields", [](TTableStructure& s) { s.Fields.clear(); }, VARSEK_FLDLIMIT},
      {"duplicate field number", [](TTableStructure& s) { s.Fields[1].FieldNumber = 1; },
       VARSEK_INVALIDFLDTYPE},
      {"String of 513", [](TTableStructure& s) { s.Fields[1].FieldSize = 513; },
       VARSEK_INVALIDFLDTYPE},
      {"compression on a String", [](TTableStructure& s) { s.Fields[1].Compression = 5; },
       VARSEK_INVALIDFLDTYPE},
      {"default that is no integer", [](TTableStructure& s) { s.Fields[0].DefaultValue = "abc"; },
       VARSEK_INVALIDVCHKSTRUCT},
      {"maximum that is no date", [](TTableStructure& s) { s.Fields[3].MaxValue = "2020-13-40"; },
       VARSEK_INVALIDVCHKSTRUCT},
      {"page size 1016", [](TTableStructure& s) { s.IndexPageSize = 1016; }, VARSEK_INDEXLIMIT},
      {"page size 16392", [](TTableStructure& s) { s.IndexPageSize = 16392; }, VARSEK_INDEXLIMIT},
      {"block size 56", [](TTableStructure& s) { s.BlobBlockSize = 56; }, VARSEK_BLOBLIMIT},
      {"31 secondary indexes",
       [](TTableStructure& s) {
         // Thirty-one secondary indexes are more than a table may have.
         for (int i = 0; i < 31; ++i)
           s.SecondaryIndexes.push_back(Index("I" + std::to_string(i), {2}));
       },
       VARSEK_INDEXLIMIT},
      {"password missing",
       [](TTableStructure& s) {
         s.Encrypted = true;
         // A password of nothing but spaces counts as missing, while " secret " below is accepted
         // with its spaces.
         s.Password = "   ";
       },
       VARSEK_INVALIDPASSWORD},
      {"password of 129",
       [](TTableStructure& s) {
         s.Encrypted = true;
         s.Password = std::string(129, 'p');
       },
       VARSEK_INVALIDPASSWORD},
      {"unknown locale", [](TTableStructure& s) { s.LocaleId = 0x7777; }, VARSEK_CANNOTLOADLDDRV},
      {"index name starting with a digit",
       [](TTableStructure& s) { s.SecondaryIndexes = {Index("9x", {2})}; },
       VARSEK_INVALIDINDEXNAME},
      {"index names twice",
       [](TTableStructure& s) {
         s.SecondaryIndexes = {Index("ByName", {2}), Index("byname", {1})};
       },
       VARSEK_INDEXEXISTS},
      {"index on an unknown field",
       [](TTableStructure& s) { s.SecondaryIndexes = {Index("X", {9})}; }, VARSEK_INVALIDIDXDESC},
      {"index on a BLOB", [](TTableStructure& s) { s.SecondaryIndexes = {Index("X", {3})}; },
       VARSEK_SEARCHCOLREQD},
      {"text index on an Integer", [](TTableStructure& s) { s.TextIndexFields = {1}; },
       VARSEK_SEARCHCOLREQD},
  };
  // Each case starts from a fresh Basic, so only one change is tested at a time. A failed create
  // must leave no table named t behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTableStructure structure = Basic();
    c.Change(structure);
    EXPECT_EQ(CodeOf([&] { NamedCursor("t")->CreateTable(structure); }), c.Code);
    EXPECT_FALSE(directory_->TableExists("t"));
  }
}

TEST_F(TableDefinitionTest, CreateLaysOutTheTableAndKeepsItsSettings) {
  TTableStructure structure = Basic();
  // CURRENT_DATE is accepted as the default of a Date and read back as written.
  structure.Fields[3].DefaultValue = "CURRENT_DATE";
  structure.Fields[0].MinValue = "1";
  structure.SecondaryIndexes = {Index("ByName", {2})};
  structure.TextIndexFields = {2, 3};
  structure.IndexPageSize = 2041;  // rounded up to 2048
  structure.BlobBlockSize = 1000;  // 1000 is a multiple of 8 already
  structure.Description = "People";
  structure.UserMajorVersion = 3;
  NamedCursor("people")->CreateTable(structure);
  // Creating the table again without overwrite is refused.
  EXPECT_EQ(CodeOf([&] { NamedCursor("people")->CreateTable(structure); }), VARSEK_TABLEEXISTS);

  TTableStructure read;
  NamedCursor("people")->GetTableStructure(read);
  ASSERT_EQ(read.Fields.size(), 4u);
  // Fields start at offset 25 in the record. The Integer ID takes 1 + 4 bytes, so Name starts at
  // 30.
  EXPECT_EQ(read.Fields[0].FieldOffset, 25);
  EXPECT_EQ(read.Fields[1].FieldOffset, 25 + 1 + 4);
  EXPECT_EQ(read.Fields[3].DefaultValue, "CURRENT_DATE");
  EXPECT_FALSE(read.PrimaryIndex);  // the default primary index on RecordID
  ASSERT_EQ(read.SecondaryIndexes.size(), 1u);
  EXPECT_EQ(read.SecondaryIndexes[0].IndexName, "ByName");
  EXPECT_EQ(read.TextIndexFields, (std::vector<int16_t>{2, 3}));
  ASSERT_TRUE(read.TextIndexParams);
  // With no text index parameters given, create fills in the default stop word list.
  EXPECT_EQ(read.TextIndexParams->StopWords.size(), kDefaultStopWordCount);
  EXPECT_EQ(read.IndexPageSize, 2048u);
  EXPECT_EQ(read.BlobBlockSize, 1000u);
  EXPECT_EQ(read.Description, "People");
  EXPECT_EQ(read.UserMajorVersion, 3);

  auto cursor = NamedCursor("people");
  cursor->OpenCursor();
  // The text index sits in its own slot under the name Sys Text.
  EXPECT_EQ(cursor->Table()->IndexDescriptor(kTextIndexSlot).IndexName, "Sys Text");
  EXPECT_EQ(cursor->Table()->IndexDescriptor(kTextIndexSlot).KeyLength, 68);
  // Index 0 is the default primary index.
  EXPECT_TRUE(IsDefaultPrimary(cursor->Table()->IndexDescriptor(0)));
  cursor->CloseCursor();

  // Overwriting replaces the table, its BLOB file included.
  TTableStructure plain;
  plain.Fields = {MakeField(1, "Code", kTypeString, 5)};
  // true allows overwriting. plain has no BLOB field, so the old .blb must go.
  NamedCursor("people")->CreateTable(plain, true);
  EXPECT_FALSE(std::filesystem::exists(FilePath("people", ".blb")));
  NamedCursor("people")->GetTableStructure(read);
  EXPECT_EQ(read.Fields.size(), 1u);
}

TEST_F(TableDefinitionTest, EncryptedTableNeedsItsPassword) {
  TTableStructure structure = Basic();
  structure.Encrypted = true;
  structure.Password = " secret ";
  NamedCursor("vault")->CreateTable(structure);
  auto cursor = NamedCursor("vault");
  cursor->OpenCursor();  // the session holds the password since the create
  EXPECT_TRUE(cursor->Table()->DataFile().Encrypted());
  cursor->CloseCursor();
  session_->RemoveAllPasswords();
  // Once the session forgets its passwords, the encrypted table refuses to open.
  EXPECT_EQ(CodeOf([&] { NamedCursor("vault")->OpenCursor(); }), VARSEK_NOTSUFFTABLERIGHTS);
}

class TableFilesTest : public MaintenanceFixture {};

TEST_F(TableFilesTest, DeleteRenameAndCopy) {
  CreateItems(40);
  auto open = NamedCursor("items");
  open->OpenCursor();
  // A table with an open cursor can't be deleted.
  EXPECT_EQ(CodeOf([&] { open->DeleteTable(); }), VARSEK_TABLEOPEN);
  open->CloseCursor();

  NamedCursor("items")->CopyTable("twin");
  // The copy holds the same records in the same ByVal order.
  EXPECT_EQ(IdsInOrder("twin", "ByVal"), IdsInOrder("items", "ByVal"));
  EXPECT_EQ(CodeOf([&] { NamedCursor("items")->CopyTable("twin"); }), VARSEK_TABLEEXISTS);
  const std::string other = scratch_.path() + "/other";
  std::filesystem::create_directory(other);
  // The second argument is a directory, trailing slash included, and the copy's files land there
  // under the new name.
  NamedCursor("items")->CopyTable("far", other + "/");
  EXPECT_TRUE(std::filesystem::exists(other + "/far.dat"));
  EXPECT_TRUE(std::filesystem::exists(other + "/far.idx"));

  // Rename refuses a name already taken by the copy.
  EXPECT_EQ(CodeOf([&] { NamedCursor("items")->RenameTable("twin"); }), VARSEK_TABLEEXISTS);
  NamedCursor("items")->RenameTable("renamed");
  EXPECT_FALSE(directory_->TableExists("items"));
  EXPECT_EQ(IdsInOrder("renamed").size(), 40u);

  NamedCursor("renamed")->DeleteTable();
  EXPECT_FALSE(std::filesystem::exists(FilePath("renamed", ".dat")));
  EXPECT_FALSE(std::filesystem::exists(FilePath("renamed", ".idx")));
  // Deleting a table that no longer exists fails with a nonzero code.
  EXPECT_NE(CodeOf([&] { NamedCursor("renamed")->DeleteTable(); }), 0);
}

// Same snapshot helper as in the alter tests: file name to bytes, skipping entries that are not
// regular files, the lock file and journals.
std::map<std::string, std::vector<uint8_t>> DirectoryBytes(const std::string& path) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    // The lock file and a table's journal (dead between commits) are no part of the tables.
    const std::filesystem::path extension = entry.path().extension();
    if (!entry.is_regular_file() || extension == ".lck" || extension == ".jnl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

TEST_F(TableFilesTest, OptimizeOrdersTheRecordsByTheIndexAndKeepsBackups) {
  CreateItems(300);
  {
    auto cursor = NamedCursor("items");
    cursor->OpenCursor();
    std::vector<uint8_t> buffer(cursor->RecordSize());
    // Deletes every ID divisible by 5 while scanning, which leaves 240 of the 300.
    while (cursor->GetNextRecord(buffer.data()) == 0)
      if (testing::IdOf(*cursor->Table(), buffer.data()) % 5 == 0)
        cursor->DeleteRecord(buffer.data());
  }
  const std::vector<int32_t> by_grp_val = IdsInOrder("items", "ByGrpVal");
  ASSERT_EQ(by_grp_val.size(), 240u);
  // Rewrites the data file in ByGrpVal order and keeps the old files as .dbk and .ibk.
  NamedCursor("items")->OptimizeTable("ByGrpVal");
  EXPECT_TRUE(std::filesystem::exists(FilePath("items", ".dbk")));
  EXPECT_TRUE(std::filesystem::exists(FilePath("items", ".ibk")));

  auto physical = NamedCursor("items");
  // Physical order reads the records as they lie in the file. Matching the ByGrpVal order shows
  // that the records were rewritten in that order.
  physical->OpenCursor({.PhysicalOrder = true});
  // Exactly 240 units and no free list: the deleted slots are not carried over.
  EXPECT_EQ(physical->Table()->DataFile().UnitCount(), 240u);  // no free records
  EXPECT_EQ(physical->Table()->DataFile().FirstFreeRecord(), 0);
  std::vector<int32_t> ids;
  std::vector<uint8_t> buffer(physical->RecordSize());
  while (physical->GetNextRecord(buffer.data()) == 0)
    ids.push_back(testing::IdOf(*physical->Table(), buffer.data()));
  physical->CloseCursor();
  EXPECT_EQ(ids, by_grp_val);
  EXPECT_EQ(IdsInOrder("items", "ByGrpVal"), by_grp_val);
  log_.clear();
  EXPECT_TRUE(NamedCursor("items")->RepairTable(true)) << ::testing::PrintToString(log_);

  std::filesystem::remove(FilePath("items", ".dbk"));
  std::filesystem::remove(FilePath("items", ".ibk"));
  // With true no backup is kept, as the missing .dbk shows once the old backups are removed.
  NamedCursor("items")->OptimizeTable("", true);
  EXPECT_FALSE(std::filesystem::exists(FilePath("items", ".dbk")));
  EXPECT_EQ(IdsInOrder("items").size(), 240u);
}

TEST_F(TableFilesTest, AFailedOptimizeLeavesTheFilesUntouched) {
  // Built straight through the directory with 512-byte BLOB blocks, so each 1500-byte BLOB below
  // needs a chain of more than one block.
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {MakeField(1, "ID", kTypeInteger),
                       MakeField(2, "Notes", kTypeBlob, 0, kSubtypeMemo)};
  directory_->CreateTable("docs", false, definition);
  {
    auto cursor = NamedCursor("docs");
    cursor->OpenCursor();
    TDataTable& table = *cursor->Table();
    for (int32_t id = 1; id <= 3; ++id) {
      std::vector<uint8_t> image(cursor->RecordSize());
      cursor->InitRecord(image.data());
      PutInt(image.data(), *table.DataFile().FieldDescriptor(1), id);
      std::vector<uint8_t> data(1500, uint8_t(id));
      // The chain is written under the table's write lock. Its first block and stamp then go into
      // the record's BLOB reference before the append.
      table.WriteLockTable();
      int32_t first = 0;
      const int32_t stamp = table.DataFile().NextBlobStamp();
      ASSERT_TRUE(table.BlobFile().WriteChain(first, 0, stamp, data.data(), data.size()));
      PutBlobRef(image.data(), *table.DataFile().FieldDescriptor(2), TBlobRef{first, stamp});
      table.FlushChanges();
      table.WriteUnlockTable();
      cursor->AppendRecord(image.data());
      if (id == 2) {
        // The second chain's first block now leads nowhere.
        table.WriteLockTable();
        // Points the second chain's first block at block 9999, so the chain can't be followed and
        // the optimize must fail on it.
        table.BlobFile().GetBlock(uint32_t(first))->SetNextBlock(9999);
        table.FlushChanges(false, false, false, true);
        table.WriteUnlockTable();
      }
    }
  }
  const auto before = DirectoryBytes(scratch_.path());
  // The optimize fails, and the whole directory must stay byte for byte as before.
  EXPECT_NE(CodeOf([&] { NamedCursor("docs")->OptimizeTable(""); }), 0);
  EXPECT_EQ(DirectoryBytes(scratch_.path()), before);
}

class IndexMaintenanceTest : public MaintenanceFixture {};

TEST_F(IndexMaintenanceTest, AddingAUniqueIndexOverDuplicatesFailsUnlessTheyMayBeDropped) {
  CreateItems(70);
  auto cursor = NamedCursor("items");
  // Index changes need exclusive access.
  cursor->OpenCursor({.Exclusive = true});
  TIndexDescriptor by_grp;
  by_grp.IndexName = "ByGrp";
  by_grp.Unique = true;
  by_grp.IndexFieldCount = 1;
  by_grp.IndexFields[0] = 3;
  // Field 3 repeats across the 70 rows, so the unique index fails by default and with false. The
  // table keeps its three indexes and every record.
  EXPECT_EQ(CodeOf([&] { cursor->AddSecondaryIndex(by_grp); }), VARSEK_KEYVIOL);
  EXPECT_EQ(cursor->Table()->SecondaryIndexCount(), 3);
  EXPECT_EQ(cursor->RecordCount(), 70u);
  EXPECT_EQ(CodeOf([&] { cursor->AddSecondaryIndex(by_grp, false); }), VARSEK_KEYVIOL);

  // Stopped by the application at the first duplicate: nothing is lost.
  cursor->OnDataLost = [&](TDataCursor::TDataLossCause, const std::string&, bool& go_on, bool&) {
    // Even with dropping allowed, a handler that stops leaves the index unbuilt and all 70 records
    // in place.
    go_on = false;
  };
  EXPECT_EQ(CodeOf([&] { cursor->AddSecondaryIndex(by_grp, true); }), VARSEK_KEYVIOL);
  EXPECT_EQ(cursor->Table()->SecondaryIndexCount(), 3);
  EXPECT_EQ(cursor->RecordCount(), 70u);

  int asked = 0;
  cursor->OnDataLost = [&](TDataCursor::TDataLossCause cause, const std::string& text, bool&,
                           bool& stop_asking) {
    EXPECT_EQ(cause, TDataCursor::dlKeyViolation);
    EXPECT_EQ(text, "ByGrp");
    ++asked;
    // stop_asking after the first question drops the remaining duplicates without asking again, so
    // asked stays at 1.
    stop_asking = true;
  };
  cursor->AddSecondaryIndex(by_grp, true);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(cursor->Table()->SecondaryIndexCount(), 4);
  EXPECT_EQ(cursor->RecordCount(), 7u);  // one record per group
  // The table's own count agrees with the cursor's.
  EXPECT_EQ(cursor->Table()->RecordCount(), 7);
  // The same name can't be added twice.
  EXPECT_EQ(CodeOf([&] { cursor->AddSecondaryIndex(by_grp); }), VARSEK_INDEXEXISTS);
  cursor->CloseCursor();
  // As in the alter test, ID 7 leads under the group key, followed by 1 to 6.
  EXPECT_EQ(IdsInOrder("items", "ByGrp"), (std::vector<int32_t>{7, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(NamedCursor("items")->RepairTable(true)) << ::testing::PrintToString(log_);
}

TEST_F(IndexMaintenanceTest, ANonUniqueIndexIsFilledPageAfterPageAndStaysUsable) {
  // 2000 rows in 1024-byte pages: three levels. Names come in another order than the records
  // (sorted before the pages are filled), IDs in record order; every key compression.
  constexpr int kRows = 2000;
  CreateItems(kRows);
  // by_id is record order. by_name holds the same IDs sorted by their names "n" + ID compared as
  // text, e.g. n1, n10, n100, n1000, n1001.
  std::vector<int32_t> by_id(kRows), by_name(kRows);
  for (int i = 0; i < kRows; ++i) by_id[size_t(i)] = by_name[size_t(i)] = i + 1;
  std::sort(by_name.begin(), by_name.end(),
            [](int32_t a, int32_t b) { return "n" + std::to_string(a) < "n" + std::to_string(b); });
  const struct {
    const char* Name;
    int16_t Field;
    uint8_t Compression;
    const std::vector<int32_t>* Order;
  } cases[] = {
      {"BulkName", 2, kCompressionNone, &by_name},
      {"BulkNameFull", 2, kCompressionFull, &by_name},
      {"BulkId", 1, kCompressionDupByte, &by_id},
      {"BulkIdTrail", 1, kCompressionTrailByte, &by_id},
  };
  // The IDs not divisible by 3, which are the ones the deletes below leave.
  std::vector<int32_t> kept;  // the IDs left after the changes below
  for (int i = 1; i <= kRows; ++i)
    if (i % 3 != 0) kept.push_back(i);
  // Each case builds its index, checks it forwards and backwards, repairs the table and drops the
  // index again, so the next case starts with the same indexes.
  for (const auto& c : cases) {
    auto cursor = NamedCursor("items");
    cursor->OpenCursor({.Exclusive = true});
    TIndexDescriptor index =
        CursorIndex(c.Name, {c.Field}, false, {}, cursor->Table()->DataFile().Fields(), 1024);
    index.KeyCompression = c.Compression;
    cursor->AddSecondaryIndex(index);
    cursor->CloseCursor();
    EXPECT_EQ(IdsInOrder("items", c.Name), *c.Order) << c.Name;
    // Backwards through the sibling links.
    cursor->OpenCursor();
    cursor->SetIndexName(c.Name);
    std::vector<int32_t> backwards;
    std::vector<uint8_t> buffer(cursor->RecordSize());
    cursor->SetToEnd();
    // Walks from the end back to the start, then reverses the list, so it matches the forward
    // order only if every sibling link is right.
    while (cursor->GetPriorRecord(buffer.data()) == 0)
      backwards.push_back(IdOf(*cursor->Table(), buffer.data()));
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, *c.Order) << c.Name;
    cursor->CloseCursor();
    EXPECT_TRUE(NamedCursor("items")->RepairTable(true)) << c.Name;
    cursor->OpenCursor({.Exclusive = true});
    cursor->DeleteIndex(c.Name);
  }
  // A filled tree takes later inserts and deletes (full pages split, emptied ones go).
  auto cursor = NamedCursor("items");
  cursor->OpenCursor({.Exclusive = true});
  TIndexDescriptor index =
      CursorIndex("BulkName", {2}, false, {}, cursor->Table()->DataFile().Fields(), 1024);
  cursor->AddSecondaryIndex(index);
  // The empty name selects the primary order for the scan and the deletes.
  cursor->SetIndexName("");
  std::vector<uint8_t> buffer(cursor->RecordSize());
  cursor->SetToBegin();
  while (cursor->GetNextRecord(buffer.data()) == 0) {
    // Deletes every ID divisible by 3. Together with the 300 appends below, this makes full pages
    // split and emptied pages go in the filled tree.
    if (IdOf(*cursor->Table(), buffer.data()) % 3 == 0) cursor->DeleteRecord(buffer.data());
  }
  for (int i = kRows + 1; i <= kRows + 300; ++i) {
    cursor->InitRecord(buffer.data());
    PutRow(*cursor->Table(), buffer.data(), {i, "n" + std::to_string(i), i % 7, i * 3});
    // New rows use the same name scheme, so they sort in among the old ones.
    cursor->AppendRecord(buffer.data());
    kept.push_back(i);
  }
  cursor->CloseCursor();
  // kept is sorted by name as text, the order BulkName must give.
  std::sort(kept.begin(), kept.end(),
            [](int32_t a, int32_t b) { return "n" + std::to_string(a) < "n" + std::to_string(b); });
  EXPECT_EQ(IdsInOrder("items", "BulkName"), kept);
  EXPECT_TRUE(NamedCursor("items")->RepairTable(true)) << ::testing::PrintToString(log_);
}

TEST_F(IndexMaintenanceTest, PrimaryIndexIsAddedOnlyOverTheDefaultAndDeletedBackToIt) {
  CreateItems(50);
  auto cursor = NamedCursor("items");
  cursor->OpenCursor();
  // Deleting an index needs exclusive access.
  EXPECT_EQ(CodeOf([&] { cursor->DeleteIndex("ByVal"); }), VARSEK_NEEDEXCLACCESS);
  cursor->CloseCursor();
  cursor->OpenCursor({.Exclusive = true});
  TIndexDescriptor primary;
  primary.IndexFieldCount = 1;
  primary.IndexFields[0] = 2;
  // Adding a primary index is refused while items has a primary index other than the default.
  EXPECT_EQ(CodeOf([&] { cursor->AddPrimaryIndex(primary); }), VARSEK_PRIMARYKEYREDEFINE);
  EXPECT_EQ(CodeOf([&] { cursor->DeleteIndex("NoSuch"); }), VARSEK_INVALIDINDEXNAME);

  // Index names match ignoring case and surrounding spaces.
  cursor->DeleteIndex(" byval ");
  EXPECT_EQ(cursor->Table()->SecondaryIndexCount(), 2);
  // The empty name deletes the primary index, which falls back to the default.
  cursor->DeleteIndex("");
  EXPECT_TRUE(IsDefaultPrimary(cursor->Table()->IndexDescriptor(0)));
  EXPECT_EQ(cursor->RecordCount(), 50u);
  cursor->AddPrimaryIndex(primary);  // on Name
  EXPECT_EQ(cursor->Table()->IndexDescriptor(0).IndexFields[0], 2);
  std::vector<uint8_t> buffer(cursor->RecordSize());
  ASSERT_EQ(cursor->GetNextRecord(buffer.data()), 0);
  // Names compare as text, so "n1" leads and "n10" follows it, ahead of "n2".
  EXPECT_EQ(testing::IdOf(*cursor->Table(), buffer.data()), 1);  // "n1" sorts first
  ASSERT_EQ(cursor->GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(testing::IdOf(*cursor->Table(), buffer.data()), 10);  // then "n10"

  // Drops every secondary index and resets the primary to the default, keeping all 50 records.
  cursor->DeleteAllIndexes();
  EXPECT_EQ(cursor->Table()->SecondaryIndexCount(), 0);
  EXPECT_TRUE(IsDefaultPrimary(cursor->Table()->IndexDescriptor(0)));
  EXPECT_EQ(cursor->RecordCount(), 50u);
  cursor->CloseCursor();
  EXPECT_TRUE(NamedCursor("items")->RepairTable(true)) << ::testing::PrintToString(log_);
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {

using UpgradeTest = testing::MaintenanceFixture;

TEST_F(UpgradeTest, CurrentTablesAreLeftAloneAndOlderOnesRefused) {
  CreateItems(3);
  auto cursor = NamedCursor("items");
  // On a current table the upgrade only logs that it started and that the table is already at
  // version 6.
  cursor->UpgradeTable();
  ASSERT_EQ(log_.size(), 2u);
  // rfind(..., 0) == 0 checks that the line starts with this text; whatever follows "started at "
  // is not compared.
  EXPECT_EQ(log_[0].rfind("Upgrade of table items to version 6 started at ", 0), 0u) << log_[0];
  EXPECT_EQ(log_[1], "Table items is already at the highest table version of 6, upgrade aborted");

  // A version 5 data file.
  {
    // Overwrites one header byte of the data file with 5 to make it a version 5 file. The scope
    // closes the stream before the upgrade opens the file.
    std::fstream file(FilePath("items", ".dat"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(8);
    file.put(char(5));
  }
  // Older tables are refused with VARSEK_OLDVERSION, not upgraded.
  EXPECT_EQ(testing::CodeOf([&] { NamedCursor("items")->UpgradeTable(); }), VARSEK_OLDVERSION);
}

}  // namespace
}  // namespace varsek
