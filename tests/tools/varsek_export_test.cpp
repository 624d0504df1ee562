// varsek export, import and dump run as a real process on tables made through the engine: a
// table exported and imported into another holds the same values, dump writes the text export
// writes, malformed import files and bad arguments fail with exit status 2 and the engine's
// message (with the line and column of the fault) on stderr.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/lock_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_header.h"
#include "engine/util/date_time_text.h"
#include "schema_test_support.h"
#include "tools/tool_test_support.h"

namespace varsek {
namespace {

using testing::Contains;
using testing::LockScratchDirectory;
using testing::MakeField;
using testing::ReadText;
using testing::RunTool;
using testing::TToolResult;

// Truncates the file, so each import case starts from exactly its own text.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// SetUp only makes the empty db directory. Each test calls MakeTables itself, which shuts its
// engine down before the tool runs.
class VarsekExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    std::filesystem::create_directory(Db());
  }

  std::string Db() const { return scratch_.File("db"); }
  std::string File(const std::string& name) const { return scratch_.File(name); }

  TToolResult Run(const std::vector<std::string>& args) { return RunTool(args, scratch_.path()); }

  // "goods": ID Integer, Name String[30], Price Float, Day Date, with the index ByName on Name;
  // "copy" has the same fields and no records. goods gets three records.
  void MakeTables() {
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", Db() + "/", false);
    TTableDefinition definition;
    definition.Info.IndexPageSize = 1024;
    definition.Info.BlobBlockSize = 512;
    definition.Fields = {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 30),
                         MakeField(3, "Price", kTypeFloat), MakeField(4, "Day", kTypeDate)};
    std::vector<TFieldDescriptor> laid_out = definition.Fields;
    uint16_t record_size = 0, blob_fields = 0;
    ASSERT_FALSE(LayoutFields(laid_out, record_size, blob_fields).Failed());
    TIndexDescriptor by_name;
    by_name.IndexName = "ByName";
    by_name.IndexFieldCount = 1;
    by_name.IndexFields[0] = 2;
    // The secondary index is checked against the laid-out fields with the same 1024-byte page size
    // as IndexPageSize, before either table is created.
    ASSERT_FALSE(ValidateSecondaryIndex({}, by_name, laid_out, 1024).Failed());
    definition.SecondaryIndexes = {by_name};
    directory.CreateTable("goods", false, definition);
    // copy is made from the same definition, so every column that goods exports has a matching
    // field to import into.
    directory.CreateTable("copy", false, definition);

    struct Good {
      int32_t Id;
      const char* Name;
      double Price;
      const char* Day;
    };
    // The values test the text format: quotes inside a string, a comma, leading blanks, a negative
    // number, a small fraction and one record with no date.
    const Good goods[] = {{1, "Tea \"Earl Grey\"", 4.5, "2024-03-01"},
                          {2, "apples, red", -0.25, nullptr},
                          {3, "  Bread", 1e-3, "1999-12-31"}};
    TDataCursor cursor(directory);
    cursor.SetTableName("goods");
    cursor.OpenCursor();
    std::vector<uint8_t> image(cursor.RecordSize());
    const TDataFile& file = cursor.Table()->DataFile();
    for (const Good& good : goods) {
      cursor.InitRecord(image.data());
      PutInt(image.data(), *file.FieldDescriptor(1), good.Id);
      PutString(image.data(), *file.FieldDescriptor(2), good.Name, nullptr);
      PutDouble(image.data(), *file.FieldDescriptor(3), good.Price);
      // A null Day leaves the field as InitRecord set it, and dump shows that as an empty last
      // column.
      if (good.Day) {
        double date_time = 0;
        ASSERT_TRUE(TextToDate(good.Day, date_time));
        // TextToDate parses the text into a date-time double, and DateTimeToDateValue turns that
        // into the integer that the Date field stores.
        PutInt(image.data(), *file.FieldDescriptor(4), DateTimeToDateValue(date_time));
      }
      cursor.AppendRecord(image.data());
    }
    cursor.CloseCursor();
    engine.Shutdown();
  }

  LockScratchDirectory scratch_;
};

TEST_F(VarsekExportTest, DumpWritesEveryRecordAfterAHeaderLineInTheChosenOrder) {
  MakeTables();
  TToolResult result = Run({"dump", Db(), "goods"});
  ASSERT_EQ(result.Status, 0) << result.Err;
  // Every line ends in CRLF. The string field is quoted in each row with inner quotes doubled,
  // while numbers and dates are written bare. 1e-3 comes out as 0.001.
  EXPECT_EQ(result.Out,
            "ID,Name,Price,Day\r\n"
            "1,\"Tea \"\"Earl Grey\"\"\",4.5,2024-03-01\r\n"
            "2,\"apples, red\",-0.25,\r\n"
            "3,\"  Bread\",0.001,1999-12-31\r\n");
  EXPECT_TRUE(result.Err.empty()) << result.Err;

  // ByName is case-sensitive: blanks, then upper case, then lower case.
  result = Run({"dump", Db(), "goods", "--index", "ByName"});
  ASSERT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out,
            "ID,Name,Price,Day\r\n"
            "3,\"  Bread\",0.001,1999-12-31\r\n"
            "1,\"Tea \"\"Earl Grey\"\"\",4.5,2024-03-01\r\n"
            "2,\"apples, red\",-0.25,\r\n");

  // An unknown index is an engine error: the status is 2 and stdout stays empty, so not even the
  // header line is written.
  result = Run({"dump", Db(), "goods", "--index", "Nope"});
  EXPECT_EQ(result.Status, 2);
  EXPECT_TRUE(Contains(result.Err, "VARSEK Engine Error # ")) << result.Err;
  EXPECT_TRUE(result.Out.empty()) << result.Out;
}

TEST_F(VarsekExportTest, ExportThenImportGivesBackTheSameValues) {
  MakeTables();
  const std::string path = File("goods.txt");
  // --fields reorders the columns and the header follows that order. --decimal turns 4.5 into 4,5,
  // and --date-format turns 2024-03-01 into 01.03.2024.
  TToolResult result =
      Run({"export", Db(), "goods", path, "--header", "--delimiter", ";", "--decimal", ",",
           "--date-format", "dd.mm.yyyy", "--fields", "Name,ID,Price,Day"});
  ASSERT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, "3 records exported\n");
  EXPECT_EQ(ReadText(path),
            "Name;ID;Price;Day\r\n"
            "\"Tea \"\"Earl Grey\"\"\";1;4,5;01.03.2024\r\n"
            "\"apples, red\";2;-0,25;\r\n"
            "\"  Bread\";3;0,001;31.12.1999\r\n");

  // Import gets the same format options but no --fields. With --header the columns are matched by
  // the header line, so the reordered file still fills the right fields.
  result = Run({"import", Db(), "copy", path, "--header", "--delimiter", ";", "--decimal", ",",
                "--date-format", "dd.mm.yyyy"});
  ASSERT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, "3 records imported\n");
  // Dumping both tables compares all their values as one string each.
  const TToolResult original = Run({"dump", Db(), "goods"});
  const TToolResult copy = Run({"dump", Db(), "copy"});
  ASSERT_EQ(copy.Status, 0) << copy.Err;
  EXPECT_EQ(copy.Out, original.Out);

  // Without a header the columns are the listed fields, or every field; tab as delimiter.
  const std::string tabbed = File("tabbed.txt");
  // With no --fields and no header, every field is written in definition order. Record 2 has no
  // date, so its line ends in an empty column before the CRLF.
  ASSERT_EQ(Run({"export", Db(), "goods", tabbed, "--delimiter", "tab"}).Status, 0);
  EXPECT_TRUE(Contains(ReadText(tabbed), "2\t\"apples, red\"\t-0.25\t\r\n"));
}

TEST_F(VarsekExportTest, MalformedImportFilesFailWithTheLineAndColumn) {
  MakeTables();
  struct Case {
    std::string Text;
    const char* Message;
  };
  const Case cases[] = {
      {"1,\"unterminated\r\n", "Missing \" in import data at line 1, column 3"},
      {"1,a,2,2024-01-01\r\n2,b,x,\r\n",
       "Invalid expression x found in import data at line 2, column 5"},
      {"1,a,2,2024-01-01,5\r\n", "Invalid number of fields in import data at line 1, column 18"},
  };
  // All cases import into the same copy table, so any record accepted before a fault stays for the
  // dump at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    const std::string path = File("bad.txt");
    WriteText(path, c.Text);
    const TToolResult result = Run({"import", Db(), "copy", path});
    EXPECT_EQ(result.Status, 2);
    EXPECT_TRUE(Contains(result.Err,
                         "VARSEK Engine Error # 11309 An error occurred during the import into "
                         "the table 'copy' - " +
                             std::string(c.Message)))
        << result.Err;
  }
  // The record before the fault of the second case stays.
  const TToolResult dump = Run({"dump", Db(), "copy"});
  EXPECT_EQ(dump.Out, "ID,Name,Price,Day\r\n1,\"a\",2,2024-01-01\r\n");
}

TEST_F(VarsekExportTest, BadArgumentsAndHelp) {
  MakeTables();
  struct Case {
    std::vector<std::string> Args;
    const char* Message;
  };
  // Both the tool's own argument errors and the engine's errors end with status 2. Only the
  // message on stderr tells them apart.
  const Case cases[] = {
      {{"export", Db(), "goods", File("x.txt"), "--fields", "ID,Nope"},
       "Invalid or duplicate field name 'Nope' specified for the table 'goods'"},
      {{"export", Db(), "goods", File("x.txt"), "--delimiter", "ab"},
       "--delimiter takes one character"},
      {{"export", Db(), "goods", File("x.txt"), "--delimiter", "\""}, "Invalid delimiter"},
      {{"import", Db(), "copy", File("missing.txt")}, "VARSEK Engine Error # 11010"},
      {{"import", Db(), "copy"}, "too few arguments for import"},
      {{"dump", Db(), "goods", "--header"}, "unknown option --header"},
      {{"export", Db(), "missing", File("x.txt")}, "VARSEK Engine Error # 11010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    const TToolResult result = Run(c.Args);
    EXPECT_EQ(result.Status, 2);
    EXPECT_TRUE(Contains(result.Err, c.Message)) << result.Err;
  }
  // --help after a command exits with 0 and prints that command's usage on stdout.
  for (const char* command : {"export", "import", "dump"}) {
    const TToolResult result = Run({command, "--help"});
    EXPECT_EQ(result.Status, 0) << command;
    EXPECT_TRUE(Contains(result.Out, std::string("usage: varsek ") + command)) << result.Out;
  }
  // The top-level help lists each command with its arguments.
  EXPECT_TRUE(Contains(Run({"--help"}).Out, "varsek dump DIR TABLE [--index NAME]"));
}

}  // namespace
}  // namespace varsek
