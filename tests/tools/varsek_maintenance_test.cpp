// The table maintenance commands of the varsek tool, run as a real process: create, verify,
// repair, optimize, empty, delete, rename, copy, add-index and drop-index, with their errors,
// exit statuses and help.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "core/table_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/record_image.h"
#include "tools/tool_test_support.h"

namespace varsek {
namespace {

using testing::Contains;
using testing::LockScratchDirectory;
using testing::RunTool;
using testing::TToolResult;

// Splits the text at '\n' without producing a trailing empty entry. "a\nb\n" and "a\nb" both give
// {"a","b"}, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // When no newline is left, npos as the length takes the rest of the text.
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Each test starts from an empty db directory. Tables are made by the tool, and records are
// written or read through the engine in WithCursor, which shuts its engine down before it returns.
class VarsekMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    std::filesystem::create_directory(Db());
  }

  std::string Db() const { return scratch_.File("db"); }
  std::string DbFile(const std::string& name) const { return Db() + "/" + name; }

  TToolResult Run(const std::vector<std::string>& args) { return RunTool(args, scratch_.path()); }

  // "items": ID Integer (primary), Name String[20], Grp SmallInt, made by the tool.
  void CreateItems() {
    // ByName is built nocase and descending. ByGrp is on Grp, which repeats its values once Fill
    // has run.
    const TToolResult created = Run({"create", Db(), "items", "--field", "ID:Integer", "--field",
                                     "Name:String:20", "--field", "Grp:smallint", "--primary", "ID",
                                     "--index", "ByGrp:Grp", "--index", "ByName:Name:nocase,desc"});
    ASSERT_EQ(created.Status, 0) << created.Err;
  }

  // Works on the table through the engine: the body gets a cursor open on it.
  void WithCursor(const std::string& table, const std::function<void(TDataCursor&)>& body,
                  TCursorOpenOptions options = {}) {
    // A whole engine is started and shut down on each call, so nothing in this process holds the
    // table when the tool runs next.
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    // Every password in passwords_ is added to the session before the directory is opened.
    for (const std::string& password : passwords_) session.AddPassword(password);
    TDataDirectory& directory = session.OpenDataDirectory("db", Db() + "/", false);
    {
      TDataCursor cursor(directory);
      cursor.SetTableName(table);
      cursor.OpenCursor(options);
      body(cursor);
    }
    engine.Shutdown();
  }

  // Record i gets ID i, Name "n" + i and Grp i % 4, so Grp runs from 0 to 3. With 30 records, Grp
  // 1 is held by IDs 1, 5, …, 29.
  void Fill(int count) {
    WithCursor("items", [&](TDataCursor& cursor) {
      std::vector<uint8_t> image(cursor.RecordSize());
      const TDataFile& file = cursor.Table()->DataFile();
      for (int i = 1; i <= count; ++i) {
        cursor.InitRecord(image.data());
        PutInt(image.data(), *file.FieldDescriptor(1), i);
        PutString(image.data(), *file.FieldDescriptor(2), "n" + std::to_string(i), nullptr);
        PutInt(image.data(), *file.FieldDescriptor(3), i % 4);
        cursor.AppendRecord(image.data());
      }
    });
  }

  // The IDs in the order of the index ("" primary), or in physical order.
  std::vector<int32_t> Ids(const std::string& index, bool physical = false) {
    std::vector<int32_t> ids;
    WithCursor("items",
               [&](TDataCursor& cursor) {
                 // An empty index name selects the primary index. In physical mode no index is
                 // set, and the cursor is opened with PhysicalOrder instead.
                 if (!physical) cursor.SetIndexName(index);
                 std::vector<uint8_t> image(cursor.RecordSize());
                 // Reads until GetNextRecord returns something other than 0, which ends the walk
                 // at the end of the table.
                 while (cursor.GetNextRecord(image.data()) == 0)
                   ids.push_back(int32_t(
                       GetInt(image.data(), *cursor.Table()->DataFile().FieldDescriptor(1))));
               },
               {.PhysicalOrder = physical});
    return ids;
  }

  LockScratchDirectory scratch_;
  std::vector<std::string> passwords_;
};

TEST_F(VarsekMaintenanceTest, CreateMakesTheTableInfoShows) {
  // One create uses a wide range of field types, an index with options, a full-text index, sizes,
  // a locale and a description, so that info can be checked for each setting.
  const TToolResult created = Run({"create",
                                   Db(),
                                   "people",
                                   "--field",
                                   "ID:AutoInc",
                                   "--field",
                                   "Name:String:30",
                                   "--field",
                                   "Code:FixedChar:4",
                                   "--field",
                                   "Wide:WideString:10",
                                   "--field",
                                   "Key:GUID",
                                   "--field",
                                   "Born:Date",
                                   "--field",
                                   "At:Time",
                                   "--field",
                                   "Seen:Timestamp",
                                   "--field",
                                   "Ok:Boolean",
                                   "--field",
                                   "Small:SmallInt",
                                   "--field",
                                   "W:Word",
                                   "--field",
                                   "Big:LargeInt",
                                   "--field",
                                   "F:Float",
                                   "--field",
                                   "Money:Currency",
                                   "--field",
                                   "Price:BCD:0:2",
                                   "--field",
                                   "Raw:Bytes:8",
                                   "--field",
                                   "Var:VarBytes:16",
                                   "--field",
                                   "Data:BLOB",
                                   "--field",
                                   "Notes:MEMO",
                                   "--field",
                                   "Pic:Graphic",
                                   "--primary",
                                   "ID",
                                   "--index",
                                   "ByName:Name,Born:unique,nocase,compress=full",
                                   "--text-index",
                                   "Name,Notes",
                                   "--page-size",
                                   "2048",
                                   "--block-size",
                                   "1024",
                                   "--locale",
                                   "ANSI Standard",
                                   "--description",
                                   "Staff"});
  ASSERT_EQ(created.Status, 0) << created.Err;
  // A successful create writes nothing to stdout.
  EXPECT_TRUE(created.Out.empty()) << created.Out;

  const TToolResult info = Run({"info", Db(), "people"});
  ASSERT_EQ(info.Status, 0) << info.Err;
  // Each expected piece is part of a single line of info, including its column padding.
  for (const char* expected :
       {"Index page size    2048", "BLOB block size    1024", "Description        \"Staff\"",
        "  1 ID                   AutoInc", "Money                Currency",
        "Price                BCD        size=0 scale=2", "(primary)            (ID) unique=yes",
        "ByName               (Name, Born) unique=yes nocase=yes desc=no compression=full",
        "Sys Text             (Name, Notes)"})
    EXPECT_TRUE(Contains(info.Out, expected)) << expected << "\n" << info.Out;

  const TToolResult verified = Run({"verify", Db(), "people"});
  EXPECT_EQ(verified.Status, 0) << verified.Err;
  const std::vector<std::string> lines = Lines(verified.Out);
  ASSERT_EQ(lines.size(), 2u) << verified.Out;
  // rfind(prefix, 0) == 0 checks that the line starts with the prefix. The time after the prefix
  // changes from run to run.
  EXPECT_EQ(lines[0].rfind("Verification of table people started at ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("Verification of table people completed at ", 0), 0u);
}

TEST_F(VarsekMaintenanceTest, CreateRefusesBadDefinitions) {
  CreateItems();
  struct Case {
    std::vector<std::string> Args;
    std::string Error;
  };
  // One field with 31 secondary indexes on it. This is expected to fail with the same error number
  // as the 512-byte page size.
  std::vector<std::string> many = {"create", Db(), "wide", "--field", "A:Integer"};
  for (int i = 0; i < 31; ++i) {
    many.push_back("--index");
    many.push_back("I" + std::to_string(i) + ":A");
  }
  // Error numbers are matched with the "# " before them and a space after them, so a longer number
  // that contains the same digits does not match. The first case fails because items already
  // exists.
  const std::vector<Case> cases = {
      {{"create", Db(), "items", "--field", "A:Integer"}, "# 13060 "},
      {{"create", Db(), "t", "--field", "RecordID:Integer"}, "# 10038 "},
      {{"create", Db(), "t", "--field", "A:String:600"}, "# 10000 "},
      {{"create", Db(), "t", "--field", "A:Integer", "--page-size", "512"}, "# 9487 "},
      {{"create", Db(), "t", "--field", "A:Memo", "--block-size", "16"}, "# 9498 "},
      {{"create", Db(), "t", "--field", "A:Integer", "--locale", "Klingon"}, "# 15878 "},
      {{"create", Db(), "t", "--field", "A:Integer", "--index", "X:B"}, "# 10038 "},
      {{"create", Db(), "t", "--field", "A:Memo", "--index", "X:A"}, "# 12292 "},
      {many, "# 9487 "},
      {{"create", Db(), "t", "--field", "A:Nope"}, "unknown field type"},
      {{"create", Db(), "t", "--field", "A:Integer", "--index", "X:A:sideways"},
       "unknown index option"},
      {{"create", Db(), "t"}, "at least one --field"},
      {{"create", Db(), "t", "--field", "A:Integer", "--bogus"}, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    const TToolResult result = Run(c.Args);
    EXPECT_EQ(result.Status, 2) << c.Error;
    EXPECT_TRUE(Contains(result.Err, c.Error)) << c.Error << "\n" << result.Err;
  }
  // None of the refused creates left a data file behind.
  EXPECT_FALSE(std::filesystem::exists(DbFile("t.dat")));
  EXPECT_FALSE(std::filesystem::exists(DbFile("wide.dat")));
}

TEST_F(VarsekMaintenanceTest, VerifyReportsAProblemAndRepairFixesIt) {
  CreateItems();
  Fill(60);
  // The header's record count goes wrong behind the engine's back.
  WithCursor("items",
             [](TDataCursor& cursor) {
               // SetRecordCount puts a wrong count into the header. FlushChanges then writes it to
               // disk while the cursor holds the table exclusively.
               cursor.Table()->DataFile().SetRecordCount(999);
               cursor.Table()->FlushChanges(false, true);
             },
             {.Exclusive = true});

  const TToolResult verified = Run({"verify", Db(), "items"});
  // The three verify runs in this test show the exit statuses: 1 when a problem is found, 0 when
  // the table is sound, and 2 on an engine error.
  EXPECT_EQ(verified.Status, 1) << verified.Err;
  EXPECT_TRUE(Contains(verified.Out, "\nInvalid total record count of 999\n")) << verified.Out;
  EXPECT_TRUE(verified.Err.empty());
  // No progress bar when stdout is not a terminal.
  EXPECT_FALSE(Contains(verified.Out, "%"));

  // repair reports the same line with ", error fixed" added and exits with 0.
  const TToolResult repaired = Run({"repair", Db(), "items"});
  EXPECT_EQ(repaired.Status, 0) << repaired.Err;
  EXPECT_TRUE(Contains(repaired.Out, "\nInvalid total record count of 999, error fixed\n"))
      << repaired.Out;
  EXPECT_EQ(Run({"verify", Db(), "items"}).Status, 0);

  // On a table that is already sound, a rebuild prints only the start and end lines. ByGrp still
  // holds all 60 records afterwards.
  const TToolResult rebuilt = Run({"repair", Db(), "items", "--rebuild-indexes"});
  EXPECT_EQ(rebuilt.Status, 0) << rebuilt.Err;
  EXPECT_EQ(Lines(rebuilt.Out).size(), 2u) << rebuilt.Out;
  EXPECT_EQ(Ids("ByGrp").size(), 60u);

  const TToolResult missing = Run({"verify", Db(), "nosuch"});
  EXPECT_EQ(missing.Status, 2);
  EXPECT_TRUE(Contains(missing.Err, "# 11010 ")) << missing.Err;
}

TEST_F(VarsekMaintenanceTest, RepairCountsARecordACrashLeftBehindTheHeader) {
  CreateItems();
  Fill(30);
  // The record size is read through the engine so that exactly one record's worth of bytes can be
  // cut from the end of the file.
  size_t record_size = 0;
  WithCursor("items", [&](TDataCursor& cursor) { record_size = cursor.RecordSize(); });
  // A post's record reached the file, its data header did not.
  std::string bytes;
  {
    std::ifstream in(DbFile("items.dat"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The last record_size bytes of items.dat are appended again, so the file becomes one record
  // longer than the header counts.
  std::ofstream(DbFile("items.dat"), std::ios::binary | std::ios::app)
      << bytes.substr(bytes.size() - record_size);

  // count refuses the table with an engine error while the file and the header disagree.
  const TToolResult count = Run({"count", Db(), "items"});
  EXPECT_EQ(count.Status, 2);
  EXPECT_TRUE(Contains(count.Err, "# 8961 ")) << count.Err;
  const TToolResult verified = Run({"verify", Db(), "items"});
  EXPECT_EQ(verified.Status, 1) << verified.Err;
  EXPECT_TRUE(Contains(verified.Out, "\nPhysical record count not correct\n")) << verified.Out;
  const TToolResult repaired = Run({"repair", Db(), "items"});
  EXPECT_EQ(repaired.Status, 0) << repaired.Err;
  EXPECT_TRUE(Contains(repaired.Out, "\nPhysical record count not correct, error fixed\n"))
      << repaired.Out;
  EXPECT_EQ(Run({"verify", Db(), "items"}).Status, 0);
  // The copy repeated record 30's key: it went, every record posted before stayed.
  std::vector<int32_t> expected(30);
  std::iota(expected.begin(), expected.end(), 1);
  // The primary index must hold exactly IDs 1 to 30 afterwards.
  EXPECT_EQ(Ids(""), expected);
}

// Damage repair cannot mend (an index field list naming no field) is reported, repair exits
// non-zero with the engine's error and leaves the index file as it was.
TEST_F(VarsekMaintenanceTest, RepairThatCannotMendExitsNonZeroUntouched) {
  CreateItems();
  Fill(20);
  const std::string index_file = DbFile("items.idx");
  std::vector<char> bytes;
  {
    std::ifstream in(index_file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The file must reach past the byte that is overwritten below.
  ASSERT_GT(bytes.size(), 512u + 768 + 260);
  bytes[512 + 768 + 259] = 9;  // the first field of "ByGrp" is field 9, which does not exist
  {
    std::ofstream out(index_file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  const TToolResult verified = Run({"verify", Db(), "items"});
  EXPECT_EQ(verified.Status, 1) << verified.Err;
  EXPECT_TRUE(Contains(verified.Out, "\nInvalid definition of index 'ByGrp' in index file\n"))
      << verified.Out;
  // Both repair modes must refuse: status 2, the verify line with the abort suffix on stdout, and
  // the engine error on stderr.
  for (const char* flag : {"", "--rebuild-indexes"}) {
    std::vector<std::string> args = {"repair", Db(), "items"};
    if (*flag) args.push_back(flag);
    const TToolResult repaired = Run(args);
    EXPECT_EQ(repaired.Status, 2) << repaired.Out;
    EXPECT_TRUE(Contains(repaired.Out,
                         "\nInvalid definition of index 'ByGrp' in index file, error cannot be "
                         "fixed, repair aborted\n"))
        << repaired.Out;
    EXPECT_TRUE(Contains(repaired.Err, "# 8961 ")) << repaired.Err;
    // After each repair run, the index file must still match byte for byte what was written before
    // it.
    std::ifstream in(index_file, std::ios::binary);
    EXPECT_TRUE(std::vector<char>(std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()) == bytes);
  }
}

TEST_F(VarsekMaintenanceTest, OptimizeStoresTheRecordsInIndexOrder) {
  CreateItems();
  Fill(40);
  // Every third ID is deleted, which removes 3, 6, …, 39 (13 records) and leaves 27 of 40.
  WithCursor("items", [](TDataCursor& cursor) {
    std::vector<uint8_t> image(cursor.RecordSize());
    while (cursor.GetNextRecord(image.data()) == 0)
      if (GetInt(image.data(), *cursor.Table()->DataFile().FieldDescriptor(1)) % 3 == 0)
        cursor.DeleteRecord(image.data());
  });
  // The ByName order is read before optimize so it can be compared with the physical order
  // afterwards.
  const std::vector<int32_t> by_name = Ids("ByName");
  const TToolResult optimized = Run({"optimize", Db(), "items", "--index", "ByName"});
  ASSERT_EQ(optimized.Status, 0) << optimized.Err;
  EXPECT_EQ(Ids("", true), by_name);
  // Without --no-backup, optimize keeps the old files as .dbk and .ibk.
  EXPECT_TRUE(std::filesystem::exists(DbFile("items.dbk")));
  EXPECT_TRUE(std::filesystem::exists(DbFile("items.ibk")));

  std::filesystem::remove(DbFile("items.dbk"));
  std::filesystem::remove(DbFile("items.ibk"));
  // With no --index the records are stored in primary order, which is ascending ID. That is why
  // the comparison is with the sorted IDs.
  ASSERT_EQ(Run({"optimize", Db(), "items", "--no-backup"}).Status, 0);
  EXPECT_FALSE(std::filesystem::exists(DbFile("items.dbk")));
  std::vector<int32_t> sorted = by_name;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Ids("", true), sorted);

  // An unknown index name fails before anything changes, so all 27 records are still there.
  const TToolResult unknown = Run({"optimize", Db(), "items", "--index", "NoSuch"});
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_TRUE(Contains(unknown.Err, "# 10022 ")) << unknown.Err;
  EXPECT_EQ(Ids("").size(), 27u);
}

TEST_F(VarsekMaintenanceTest, EmptyRenameCopyAndDelete) {
  CreateItems();
  Fill(25);
  // Without --to, copy puts the new table in the same directory.
  ASSERT_EQ(Run({"copy", Db(), "items", "twin"}).Status, 0);
  const std::string other = scratch_.File("other");
  std::filesystem::create_directory(other);
  ASSERT_EQ(Run({"copy", Db(), "items", "far", "--to", other}).Status, 0);
  EXPECT_TRUE(std::filesystem::exists(other + "/far.dat"));
  EXPECT_TRUE(std::filesystem::exists(other + "/far.idx"));
  // Copying onto an existing name fails with the same error number as creating a table that
  // already exists.
  const TToolResult again = Run({"copy", Db(), "items", "twin"});
  EXPECT_EQ(again.Status, 2);
  EXPECT_TRUE(Contains(again.Err, "# 13060 ")) << again.Err;

  // empty removes the records of items only, and the copy made earlier keeps its 25.
  ASSERT_EQ(Run({"empty", Db(), "items"}).Status, 0);
  EXPECT_TRUE(Ids("").empty());
  EXPECT_TRUE(Contains(Run({"info", Db(), "twin"}).Out, "Record count       25"));

  ASSERT_EQ(Run({"rename", Db(), "twin", "renamed"}).Status, 0);
  EXPECT_FALSE(std::filesystem::exists(DbFile("twin.dat")));
  EXPECT_TRUE(Contains(Run({"info", Db(), "renamed"}).Out, "Record count       25"));
  const TToolResult clash = Run({"rename", Db(), "renamed", "items"});
  EXPECT_EQ(clash.Status, 2);
  EXPECT_TRUE(Contains(clash.Err, "# 13060 ")) << clash.Err;

  ASSERT_EQ(Run({"delete", Db(), "renamed"}).Status, 0);
  EXPECT_FALSE(std::filesystem::exists(DbFile("renamed.dat")));
  EXPECT_FALSE(std::filesystem::exists(DbFile("renamed.idx")));
  // A second delete of the same table fails.
  EXPECT_EQ(Run({"delete", Db(), "renamed"}).Status, 2);
  EXPECT_EQ(Run({"rename", Db(), "items"}).Status, 2);  // NEWNAME missing
}

// On a file system that tells case apart, a table is found whatever the case of its name, and
// no second table of the same name in another case can be made beside it.
TEST_F(VarsekMaintenanceTest, TableNamesIgnoreCaseOnDisk) {
  CreateItems();
  Fill(12);
  // The table is found whatever the case of its name, even when the name ends in an upper-case
  // extension.
  for (const char* name : {"Items", "ITEMS", "iTeMs.DAT"}) {
    SCOPED_TRACE(name);
    const TToolResult count = Run({"count", Db(), name});
    EXPECT_EQ(count.Status, 0) << count.Err;
    EXPECT_EQ(count.Out, "Records            12\n");
  }

  // Each attempt to make a second table whose name differs only in case is refused with the
  // already-exists error, and no file is written.
  const std::vector<std::vector<std::string>> refused = {
      {"create", Db(), "ITEMS", "--field", "ID:Integer"},
      {"copy", Db(), "items", "Items"},
      {"rename", Db(), "items", "Items"},
  };
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(args[0]);
    const TToolResult result = Run(args);
    EXPECT_EQ(result.Status, 2);
    EXPECT_TRUE(Contains(result.Err, "# 13060 The table '")) << result.Err;
    EXPECT_TRUE(Contains(result.Err, "' already exists")) << result.Err;
  }
  EXPECT_FALSE(std::filesystem::exists(DbFile("ITEMS.dat")));
  EXPECT_FALSE(std::filesystem::exists(DbFile("Items.dat")));

  // Optimizing through another spelling keeps the files' own.
  ASSERT_EQ(Run({"optimize", Db(), "ITEMS"}).Status, 0);
  EXPECT_TRUE(std::filesystem::exists(DbFile("items.dat")));
  EXPECT_TRUE(std::filesystem::exists(DbFile("items.dbk")));
  EXPECT_FALSE(std::filesystem::exists(DbFile("ITEMS.dat")));

  // Files and extensions spelt otherwise by another program.
  std::filesystem::rename(DbFile("items.dat"), DbFile("Items.DAT"));
  std::filesystem::rename(DbFile("items.idx"), DbFile("ITEMS.idx"));
  EXPECT_EQ(Run({"count", Db(), "items"}).Out, "Records            12\n");
  // rename finds the files under their other spellings and leaves both under the new lower-case
  // name.
  ASSERT_EQ(Run({"rename", Db(), "items", "stock"}).Status, 0);
  EXPECT_TRUE(std::filesystem::exists(DbFile("stock.dat")));
  EXPECT_TRUE(std::filesystem::exists(DbFile("stock.idx")));
  EXPECT_FALSE(std::filesystem::exists(DbFile("Items.DAT")));
  EXPECT_FALSE(std::filesystem::exists(DbFile("ITEMS.idx")));
  // delete also accepts the name in another case.
  ASSERT_EQ(Run({"delete", Db(), "STOCK"}).Status, 0);
  EXPECT_FALSE(std::filesystem::exists(DbFile("stock.dat")));
  EXPECT_FALSE(std::filesystem::exists(DbFile("stock.idx")));
}

TEST_F(VarsekMaintenanceTest, AddAndDropIndexes) {
  CreateItems();
  Fill(30);
  // Grp has only four values among 30 records, so a unique index on it fails and no record is
  // deleted.
  const TToolResult duplicates = Run({"add-index", Db(), "items", "UGrp:Grp:unique"});
  EXPECT_EQ(duplicates.Status, 2);
  EXPECT_TRUE(Contains(duplicates.Err, "# 9729 ")) << duplicates.Err;
  EXPECT_EQ(Ids("").size(), 30u);

  // --drop-duplicates keeps one record for each Grp value, so 30 - 4 = 26 go. The expected order
  // shows the survivors are IDs 1 to 4, with Grp 1, 2, 3 and 0. Ascending Grp therefore gives 4,
  // 1, 2, 3.
  const TToolResult dropped =
      Run({"add-index", Db(), "items", "UGrp:Grp:unique", "--drop-duplicates"});
  EXPECT_EQ(dropped.Status, 0) << dropped.Err;
  EXPECT_TRUE(Contains(dropped.Out, "26 records with duplicate keys deleted")) << dropped.Out;
  EXPECT_EQ(Ids("UGrp"), (std::vector<int32_t>{4, 1, 2, 3}));

  // An empty index name drops the primary index. Afterwards info shows RecordID as the primary
  // key.
  ASSERT_EQ(Run({"drop-index", Db(), "items", ""}).Status, 0);
  EXPECT_TRUE(Contains(Run({"info", Db(), "items"}).Out, "(primary)            (RecordID)"));
  // A definition that starts with ':' has no name and adds a primary index. It can be unique
  // because Fill gave every record its own Name.
  ASSERT_EQ(Run({"add-index", Db(), "items", ":Name:unique"}).Status, 0);
  EXPECT_TRUE(Contains(Run({"info", Db(), "items"}).Out, "(primary)            (Name)"));
  // drop-index also matches the index name whatever its case.
  ASSERT_EQ(Run({"drop-index", Db(), "items", "ugrp"}).Status, 0);
  EXPECT_FALSE(Contains(Run({"info", Db(), "items"}).Out, "UGrp"));
  const TToolResult unknown = Run({"drop-index", Db(), "items", "NoSuch"});
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_TRUE(Contains(unknown.Err, "# 10022 ")) << unknown.Err;
  // After all these changes, the table still verifies as sound.
  EXPECT_EQ(Run({"verify", Db(), "items"}).Status, 0);
}

TEST_F(VarsekMaintenanceTest, PasswordsEncryptAndOpenTables) {
  // create's own --password encrypts the new table, so verify without the password fails with an
  // engine error.
  ASSERT_EQ(Run({"create", Db(), "vault", "--field", "A:Integer", "--password", "s3cret"}).Status,
            0);
  const TToolResult locked = Run({"verify", Db(), "vault"});
  EXPECT_EQ(locked.Status, 2);
  EXPECT_TRUE(Contains(locked.Err, "# 10498 ")) << locked.Err;
  // A --password given before the command is added to the session.
  EXPECT_EQ(Run({"--password", "s3cret", "verify", Db(), "vault"}).Status, 0);
  EXPECT_TRUE(
      Contains(Run({"--password", "s3cret", "info", Db(), "vault"}).Out, "Encrypted          yes"));
  // After any other command, --password is the session's, as before it.
  EXPECT_EQ(Run({"verify", Db(), "vault", "--password", "s3cret"}).Status, 0);

  // create's own --password names the table's password; the global one before the command
  // only adds a session password and encrypts nothing.
  ASSERT_EQ(Run({"--password", "s3cret", "create", Db(), "open", "--field", "A:Integer"}).Status,
            0);
  EXPECT_TRUE(Contains(Run({"info", Db(), "open"}).Out, "Encrypted          no"));
  ASSERT_EQ(Run({"--password", "other", "create", Db(), "vault2", "--field", "A:Integer",
                 "--password", "first", "--password", "s3cret"})
                .Status,
            0);
  // When create gets two --password options, the table opens with the last one and not the first.
  EXPECT_EQ(Run({"--password", "first", "verify", Db(), "vault2"}).Status, 2);
  EXPECT_EQ(Run({"--password", "s3cret", "verify", Db(), "vault2"}).Status, 0);

  const TToolResult help = Run({"create", "--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(Contains(help.Out, "--password P       encrypts the table with P")) << help.Out;
  EXPECT_TRUE(Contains(help.Out, "before the command only adds P to the session's passwords"))
      << help.Out;
  // The session's wording for --password, with its wider spacing, must not appear in create's
  // help.
  EXPECT_FALSE(Contains(help.Out, "--password P        adds P")) << help.Out;
}

TEST_F(VarsekMaintenanceTest, EveryCommandHasHelp) {
  for (const char* command : {"create", "verify", "repair", "optimize", "empty", "delete", "rename",
                              "copy", "add-index", "drop-index"}) {
    const TToolResult help = Run({command, "--help"});
    EXPECT_EQ(help.Status, 0) << command;
    // Each command's help must start with its usage line, and the top-level help must list the
    // command followed by DIR TABLE.
    EXPECT_EQ(help.Out.rfind(std::string("usage: varsek ") + command, 0), 0u) << help.Out;
    EXPECT_TRUE(Contains(Run({"--help"}).Out, std::string("varsek ") + command + " DIR TABLE"))
        << command;
  }
}

}  // namespace
}  // namespace varsek
