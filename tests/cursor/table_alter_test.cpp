// Alter: the rebuild converts each value by the conversion table and asks about what it cannot
// keep, index changes rebuild the index file in place, descriptions are written in place, and a
// stopped alter leaves the files untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/record_image.h"
#include "engine/util/date_time_text.h"
#include "engine/util/error_codes.h"
#include "maintenance_test_support.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::MaintenanceFixture;
using testing::MakeField;

// Maps the name of each regular file in the directory to its full contents, so two snapshots are
// equal only if no table file was added, removed or changed in any byte.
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

// One call of OnDataLost, kept as its cause and text; the defaulted == lets a whole vector of
// calls be checked with one EXPECT_EQ, order included.
struct Loss {
  TDataCursor::TDataLossCause Cause;
  std::string Text;
  bool operator==(const Loss&) const = default;
};

class TableAlterTest : public MaintenanceFixture {
 protected:
  // conv: 1 S String[20], 2 I Integer, 3 F Float, 4 B Boolean, 5 D Date, 6 T Timestamp,
  // 7 N BCD scale 2, 8 Gone Integer, 9 Bad String[10].
  void CreateConv() {
    TTableStructure s;
    s.Fields = {MakeField(1, "S", kTypeString, 20),  MakeField(2, "I", kTypeInteger),
                MakeField(3, "F", kTypeFloat),       MakeField(4, "B", kTypeBoolean),
                MakeField(5, "D", kTypeDate),        MakeField(6, "T", kTypeTimestamp),
                MakeField(7, "N", kTypeBcd),         MakeField(8, "Gone", kTypeInteger),
                MakeField(9, "Bad", kTypeString, 10)};
    // Vector position 6 is field number 7, N: positions are one below the field numbers. This
    // gives the BCD field its two decimals.
    s.Fields[6].FieldScale = 2;
    NamedCursor("conv")->CreateTable(s);
    auto cursor = NamedCursor("conv");
    cursor->OpenCursor();
    const TDataFile& f = cursor->Table()->DataFile();
    std::vector<uint8_t> image(cursor->RecordSize());
    // Two rows whose values give each conversion in Converted a case to check: row 1 keeps every
    // value except Bad's "abc", and row 2 covers a negative number, false and a numeric string.
    for (int row = 1; row <= 2; ++row) {
      cursor->InitRecord(image.data());
      // FieldDescriptor takes the field number, not the vector position.
      PutString(image.data(), *f.FieldDescriptor(1), row == 1 ? "123" : "-7", nullptr);
      PutInt(image.data(), *f.FieldDescriptor(2), 42 * row);
      PutDouble(image.data(), *f.FieldDescriptor(3), row == 1 ? 3.9 : -3.9);
      PutInt(image.data(), *f.FieldDescriptor(4), row == 1 ? 1 : 0);
      double date = 0;
      // Both rows share one moment that has a time of day, so converting Date to Timestamp and
      // Timestamp to Date can be told apart from a plain copy.
      ASSERT_TRUE(TextToTimestamp("2024-02-29 13:45", date));
      PutInt(image.data(), *f.FieldDescriptor(5), DateTimeToDateValue(date));
      PutDouble(image.data(), *f.FieldDescriptor(6), DateTimeToTimestampValue(date));
      std::array<uint8_t, kBcdRecordSize> bcd{};
      CurrencyToBcd(123456, 2, bcd.data());  // 12.35 at scale 2
      PutField(image.data(), *f.FieldDescriptor(7), bcd.data(), bcd.size(), nullptr);
      PutInt(image.data(), *f.FieldDescriptor(8), 5);
      PutString(image.data(), *f.FieldDescriptor(9), row == 1 ? "abc" : "17", nullptr);
      cursor->AppendRecord(image.data());
    }
  }

  // Starts from the structure as read back from the table, so the stored settings are kept, and
  // changes only types, sizes, scales and the field list.
  TTableStructure Converted() {
    TTableStructure s;
    NamedCursor("conv")->GetTableStructure(s);
    // n is the field number. Size stays 0 for types of fixed size, and the scale is cleared on
    // every retyped field, which drops N's scale of 2.
    auto retype = [&](int n, uint8_t type, uint16_t size = 0) {
      s.Fields[size_t(n - 1)].FieldType = type;
      s.Fields[size_t(n - 1)].FieldSize = size;
      s.Fields[size_t(n - 1)].FieldScale = 0;
    };
    retype(1, kTypeInteger);               // "123" -> 123
    retype(2, kTypeString, 10);            // 42 -> "42"
    retype(3, kTypeInteger);               // 3.9 -> 3
    retype(4, kTypeString, 5);             // true -> "TRUE"
    retype(5, kTypeTimestamp);             // date -> midnight
    retype(6, kTypeDate);                  // timestamp -> its date
    retype(7, kTypeFloat);                 // 12.35 -> 12.35
    retype(9, kTypeInteger);               // "abc" fails, "17" -> 17
    // Runs after the retypes because they index by field number minus one; erasing first would
    // shift Bad into position 7. Afterwards Bad is the eighth field.
    s.Fields.erase(s.Fields.begin() + 7);  // Gone
    return s;
  }
};

TEST_F(TableAlterTest, RebuildConvertsByTheTableAndAsksAboutLosses) {
  CreateConv();
  std::vector<Loss> losses;
  auto cursor = NamedCursor("conv");
  // Records each question without touching go_on or stop_asking, so the alter goes on through
  // every loss.
  cursor->OnDataLost = [&](TDataCursor::TDataLossCause cause, const std::string& text, bool&,
                           bool&) {
    losses.push_back({cause, text});
  };
  ASSERT_TRUE(cursor->AlterTable(Converted()));
  // The expected calls fix both order and count: Gone's deletion is reported before Bad's failed
  // conversion and again after it.
  EXPECT_EQ(losses, (std::vector<Loss>{{TDataCursor::dlFieldDeletion, "Gone"},
                                       {TDataCursor::dlFieldConversion, "Bad"},
                                       {TDataCursor::dlFieldDeletion, "Gone"}}));
  // Called without the second argument, the alter keeps the old data file under .dbk.
  EXPECT_TRUE(std::filesystem::exists(FilePath("conv", ".dbk")));

  cursor->OpenCursor();
  const TDataFile& f = cursor->Table()->DataFile();
  // Nine fields less Gone.
  ASSERT_EQ(f.FieldCount(), 8);
  std::vector<uint8_t> image(cursor->RecordSize());
  ASSERT_EQ(cursor->GetNextRecord(image.data()), 0);
  EXPECT_EQ(GetInt(image.data(), *f.FieldDescriptor(1)), 123);
  EXPECT_EQ(GetString(image.data(), *f.FieldDescriptor(2)), "42");
  EXPECT_EQ(GetInt(image.data(), *f.FieldDescriptor(3)), 3);
  EXPECT_EQ(GetString(image.data(), *f.FieldDescriptor(4)), "TRUE");
  double date = 0;
  ASSERT_TRUE(TextToDate("2024-02-29", date));
  EXPECT_EQ(GetDouble(image.data(), *f.FieldDescriptor(5)), DateTimeToTimestampValue(date));
  EXPECT_EQ(GetInt(image.data(), *f.FieldDescriptor(6)), DateTimeToDateValue(date));
  EXPECT_DOUBLE_EQ(GetDouble(image.data(), *f.FieldDescriptor(7)), 12.35);
  // Bad's row-1 value "abc" holds no integer, so the field is left empty and the record is still
  // written.
  EXPECT_FALSE(FieldValue(image.data(), *f.FieldDescriptor(8)).Present);  // "abc"
  // Records keep their IDs through the rebuild.
  EXPECT_EQ(RecordIDOf(image.data()), 1);
  ASSERT_EQ(cursor->GetNextRecord(image.data()), 0);
  EXPECT_EQ(GetInt(image.data(), *f.FieldDescriptor(1)), -7);
  EXPECT_EQ(GetInt(image.data(), *f.FieldDescriptor(3)), -3);  // toward zero
  EXPECT_EQ(GetString(image.data(), *f.FieldDescriptor(4)), "FALSE");
  EXPECT_EQ(GetInt(image.data(), *f.FieldDescriptor(8)), 17);
  EXPECT_EQ(RecordIDOf(image.data()), 2);
  cursor->CloseCursor();
  // Checks that the rebuilt files are consistent; log_ is printed if they are not.
  EXPECT_TRUE(NamedCursor("conv")->RepairTable(true)) << ::testing::PrintToString(log_);
}

TEST_F(TableAlterTest, AStoppedAlterLeavesTheFilesUntouched) {
  CreateConv();
  const auto before = DirectoryBytes(scratch_.path());
  auto cursor = NamedCursor("conv");
  int asked = 0;
  cursor->OnDataLost = [&](TDataCursor::TDataLossCause, const std::string& text, bool& go_on,
                           bool&) {
    // Goes on past Gone but stops at Bad, so exactly two questions are asked and nothing may be
    // written.
    ++asked;
    go_on = text != "Bad";
  };
  EXPECT_FALSE(cursor->AlterTable(Converted()));
  EXPECT_EQ(asked, 2);
  // Compares the whole directory, so a leftover temporary or backup file fails the test just as a
  // changed byte does.
  EXPECT_EQ(DirectoryBytes(scratch_.path()), before);

  // The index path: a new unique index over duplicates, stopped at the first.
  CreateItems(40);
  const auto items_before = DirectoryBytes(scratch_.path());
  TTableStructure s;
  NamedCursor("items")->GetTableStructure(s);
  TIndexDescriptor by_grp;
  by_grp.IndexName = "UGrp";
  by_grp.Unique = true;
  by_grp.IndexFieldCount = 1;
  // Field 3 of items repeats across the 40 rows, so a unique index over it meets duplicates.
  by_grp.IndexFields[0] = 3;
  s.SecondaryIndexes.push_back(by_grp);
  auto items = NamedCursor("items");
  items->OnDataLost = [](TDataCursor::TDataLossCause cause, const std::string& text, bool& go_on,
                         bool&) {
    EXPECT_EQ(cause, TDataCursor::dlKeyViolation);
    EXPECT_EQ(text, "UGrp");
    // Stops at the first duplicate key.
    go_on = false;
  };
  EXPECT_FALSE(items->AlterTable(s));
  EXPECT_EQ(DirectoryBytes(scratch_.path()), items_before);

  // Continued, every duplicate goes; the copy of the index file stays as the backup.
  items->OnDataLost = nullptr;
  // With no handler nobody is asked, and the alter drops each duplicate of the unique key.
  EXPECT_TRUE(items->AlterTable(s));
  // One record per group value is left: ID 7 comes first under the key, then 1 to 6. ByVal holds
  // the same seven.
  EXPECT_EQ(IdsInOrder("items", "UGrp"), (std::vector<int32_t>{7, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(IdsInOrder("items", "ByVal").size(), 7u);
  EXPECT_TRUE(std::filesystem::exists(FilePath("items", ".ibk")));
  // Only the index file was rebuilt, so only its copy .ibk exists and no data backup.
  EXPECT_FALSE(std::filesystem::exists(FilePath("items", ".dbk")));
  log_.clear();
  EXPECT_TRUE(NamedCursor("items")->RepairTable(true)) << ::testing::PrintToString(log_);
}

TEST_F(TableAlterTest, IndexAndDescriptionChangesStayInPlace) {
  CreateItems(60);
  // The records (past the header and the four field descriptors) stay as they are.
  auto records = [&] {
    std::vector<uint8_t> bytes = DirectoryBytes(scratch_.path())["items.dat"];
    bytes.erase(bytes.begin(), bytes.begin() + 512 + 4 * 768);
    return bytes;
  };
  const auto data_before = records();
  TTableStructure s;
  NamedCursor("items")->GetTableStructure(s);
  s.SecondaryIndexes.erase(s.SecondaryIndexes.begin());  // ByName goes, the others move up
  s.TextIndexFields = {2};
  // With true no backup is left: no .ibk follows, unlike the unique-index alter above.
  ASSERT_TRUE(NamedCursor("items")->AlterTable(s, true));
  EXPECT_FALSE(std::filesystem::exists(FilePath("items", ".ibk")));
  EXPECT_EQ(records(), data_before);
  EXPECT_EQ(IdsInOrder("items", "ByVal").size(), 60u);
  auto cursor = NamedCursor("items");
  // ByName was removed, so selecting it throws, and CodeOf returns VARSEK_INVALIDINDEXNAME.
  EXPECT_EQ(CodeOf([&] {
              cursor->OpenCursor();
              cursor->SetIndexName("ByName");
            }),
            VARSEK_INVALIDINDEXNAME);
  cursor->CloseCursor();
  log_.clear();
  EXPECT_TRUE(NamedCursor("items")->RepairTable(true)) << ::testing::PrintToString(log_);

  NamedCursor("items")->GetTableStructure(s);
  s.Description = "Renamed things";
  s.Fields[1].FieldName = "Title";
  s.Fields[1].FieldDescription = "what it is called";
  s.UserMinorVersion = 9;
  // Snapshot of the index file. A change only to descriptions, a field name and the user version
  // must leave it byte for byte.
  const auto index_before = DirectoryBytes(scratch_.path())["items.idx"];
  ASSERT_TRUE(NamedCursor("items")->AlterTable(s));
  TTableStructure read;
  NamedCursor("items")->GetTableStructure(read);
  EXPECT_EQ(read.Description, "Renamed things");
  EXPECT_EQ(read.Fields[1].FieldName, "Title");
  EXPECT_EQ(read.Fields[1].FieldDescription, "what it is called");
  EXPECT_EQ(read.UserMinorVersion, 9);
  EXPECT_EQ(DirectoryBytes(scratch_.path())["items.idx"], index_before);
  EXPECT_EQ(IdsInOrder("items", "ByVal").size(), 60u);

  s.Fields[0].FieldName = "RecordHash";
  // RecordHash is refused as a field name with the same code as RecordID at create.
  EXPECT_EQ(CodeOf([&] { NamedCursor("items")->AlterTable(s); }), VARSEK_INVALIDFIELDNAME);
}

TEST_F(TableAlterTest, EncryptionAndPageSizeChangesRebuildKeepingEveryRecord) {
  CreateItems(150);
  const std::vector<int32_t> by_grp_val = IdsInOrder("items", "ByGrpVal");
  TTableStructure s;
  NamedCursor("items")->GetTableStructure(s);
  s.Encrypted = true;
  s.Password = "hidden";
  s.IndexPageSize = 1995;  // rounded up to 2000
  s.LastAutoInc = -1;
  // Turning on encryption and changing the page size force a full rebuild; with true no .dbk is
  // kept.
  ASSERT_TRUE(NamedCursor("items")->AlterTable(s, true));
  EXPECT_FALSE(std::filesystem::exists(FilePath("items", ".dbk")));
  // The unchanged order under ByGrpVal shows that every record survived the rebuild.
  EXPECT_EQ(IdsInOrder("items", "ByGrpVal"), by_grp_val);
  TTableStructure read;
  NamedCursor("items")->GetTableStructure(read);
  EXPECT_TRUE(read.Encrypted);
  EXPECT_EQ(read.IndexPageSize, 2000u);
  session_->RemoveAllPasswords();
  // Once the session forgets its passwords, the table that is now encrypted can't be opened.
  EXPECT_EQ(CodeOf([&] { NamedCursor("items")->OpenCursor(); }), VARSEK_NOTSUFFTABLERIGHTS);
}

}  // namespace
}  // namespace varsek
