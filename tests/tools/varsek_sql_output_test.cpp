// The result printer of varsek sql on an ordinary table made through the cursor: every value
// type as text, NULLs, CSV quoting, the aligned table, and the hidden companion columns of
// result tables left out.
#include "tools/varsek_sql_output.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/date_time_text.h"

namespace varsek {
namespace {

using tool::PrintResult;
using tool::TResultFormat;

// Builds a descriptor for table creation; the number is narrowed to int16_t, size 0 is passed for
// the fixed-size types, and the subtype marks a blob as a memo.
TFieldDescriptor Field(int number, std::string name, uint8_t type, uint16_t size = 0,
                       uint8_t subtype = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = std::move(name);
  field.FieldType = type;
  field.FieldSubType = subtype;
  field.FieldSize = size;
  return field;
}

// Each test gets a fresh temporary directory, a started engine and a data directory opened in one
// of its sessions; the fixture owns the one cursor that tests build through Create.
class SqlOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char name[] = "/tmp/varsek-sqlout-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    path_ = name;
    engine_.Startup("varsek.lck");
    // The directory path is given with a trailing slash.
    directory_ = &engine_.CreateSession()->OpenDataDirectory("out", path_ + "/", false);
  }
  void TearDown() override {
    // The cursor is built on the directory the engine's session opened, so it is released before
    // the engine shuts down.
    cursor_.reset();
    engine_.Shutdown();
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(path_, error);
  }

  // A new table of these fields, open on its primary index (the record ID: append order).
  TDataCursor& Create(std::vector<TFieldDescriptor> fields) {
    // Calling Create again replaces the earlier cursor and its table.
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("t");
    TTableStructure structure;
    structure.Fields = std::move(fields);
    cursor_->CreateTable(structure);
    cursor_->OpenCursor();
    return *cursor_;
  }

  // FieldByNumber's result is dereferenced without a check, so the number must belong to the table
  // Create made.
  const TFieldDescriptor& FieldOf(int number) {
    return *FieldByNumber(TableFields(*cursor_->Table()), number);
  }

  // Appends a record whose fields the filler sets (fields it leaves alone stay NULL).
  template <class Fill>
  void Append(Fill fill) {
    // InitRecord has to run before the filler, on a buffer of exactly RecordSize bytes, so that
    // the fields the filler skips start out NULL.
    std::vector<uint8_t> record(cursor_->RecordSize());
    cursor_->InitRecord(record.data());
    fill(record.data());
    cursor_->AppendRecord(record.data());
  }

  std::string Print(TResultFormat format) {
    // Rewinding first lets one test print the same table more than once; rows_ keeps the count
    // PrintResult returns, and the sink joins every piece of text into one string.
    cursor_->SetToBegin();
    std::string out;
    rows_ = PrintResult(*cursor_, format, [&](std::string_view text) { out += text; });
    return out;
  }

  TDataEngine engine_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::string path_;
  uint32_t rows_ = 0;
};

double DateTimeOf(const char* text) {
  double date_time = 0;
  // If parsing fails, the test fails with the text and 0 is returned.
  EXPECT_TRUE(TextToTimestamp(text, date_time)) << text;
  return date_time;
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact text shows the large
// integer is not printed through a double; 0.1 and 1e21 print as 0.1 and 1e+21, and "-12.50"
// stored with 2 decimals prints as -12.5.
TEST_F(SqlOutputTest, EveryTypeAsCsvWithNullsAsEmptyFields) {
  Create({Field(1, "s", kTypeString, 20), Field(2, "d", kTypeDate), Field(3, "tm", kTypeTime),
          Field(4, "ts", kTypeTimestamp), Field(5, "b", kTypeBoolean), Field(6, "i", kTypeInteger),
          Field(7, "l", kTypeLargeInt), Field(8, "f", kTypeFloat), Field(9, "n", kTypeBcd, 0),
          Field(10, "y", kTypeBytes, 4), Field(11, "m", kTypeBlob, 0, kSubtypeMemo),
          Field(12, "w", kTypeWord)});
  const auto& s = FieldOf(1);
  const auto& d = FieldOf(2);
  const auto& tm = FieldOf(3);
  const auto& ts = FieldOf(4);
  const auto& b = FieldOf(5);
  const auto& i = FieldOf(6);
  const auto& l = FieldOf(7);
  const auto& f = FieldOf(8);
  const auto& n = FieldOf(9);
  const auto& y = FieldOf(10);
  const auto& w = FieldOf(12);
  Append([&](uint8_t* r) {
    PutString(r, s, "plain", nullptr);
    PutInt(r, d, DateTimeToDateValue(DateTimeOf("2024-02-29")));
    PutInt(r, tm, DateTimeToTimeValue(DateTimeOf("13:05:09.007")));
    PutDouble(r, ts, DateTimeToTimestampValue(DateTimeOf("1999-12-31 23:59:58.500")));
    PutInt(r, b, 1);
    PutInt(r, i, -42);
    PutInt(r, l, 9007199254740993);
    PutDouble(r, f, 0.1);
    uint8_t bcd[bcd::kSize] = {};
    ASSERT_TRUE(TextToBcd("-12.50", 2, bcd));
    PutField(r, n, bcd, sizeof bcd, nullptr);
    const uint8_t bytes[] = {0x00, 0xAB, 0x01, 0x00};
    PutField(r, y, bytes, sizeof bytes, nullptr);
    PutInt(r, w, 65535);
  });
  Append([&](uint8_t* r) {
    PutString(r, s, "a,b \"q\"", nullptr);
    PutInt(r, b, 0);
    PutDouble(r, f, 1e21);
  });
  Append([](uint8_t*) {});  // every field NULL

  // The memo stays NULL here; the table test below gives one a value.
  EXPECT_EQ(Print(TResultFormat::Csv),
            "s,d,tm,ts,b,i,l,f,n,y,m,w\r\n"
            "plain,2024-02-29,13:05:09.007,1999-12-31 23:59:58.500,TRUE,-42,9007199254740993,"
            "0.1,-12.5,00AB01,,65535\r\n"
            "\"a,b \"\"q\"\"\",,,,FALSE,,,1e+21,,,,\r\n"
            ",,,,,,,,,,,\r\n");
  // The count covers data rows only: three appends give 3, and the header line is not counted.
  EXPECT_EQ(rows_, 3u);
}

// A field is quoted only when it holds a comma, a quote or a line break, while an empty non-NULL
// text becomes "" so that it differs from NULL; a leading space stays unquoted.
TEST_F(SqlOutputTest, CsvQuotesOnlyWhatNeedsIt) {
  struct TCase {
    const char* Text;
    bool Null;
    const char* Field;
  };
  // For example, say "hi" has each inner quote doubled and the whole field wrapped in quotes.
  const TCase cases[] = {
      {"abc", false, "abc"},
      {"", true, ""},
      {"", false, "\"\""},
      {"a,b", false, "\"a,b\""},
      {"say \"hi\"", false, "\"say \"\"hi\"\"\""},
      {"two\r\nlines", false, "\"two\r\nlines\""},
      {"lf\n", false, "\"lf\n\""},
      {" lead", false, " lead"},
  };
  for (const TCase& c : cases) EXPECT_EQ(tool::CsvField(c.Text, c.Null), c.Field) << c.Text;
}

// Each column's width is the larger of its header and its widest value: qty is 5 wide because of
// 12345, and note is 12 wide because of "first second". Columns are joined by " | ", the dash row
// matches each width, and NULL is written as the word NULL.
TEST_F(SqlOutputTest, AlignedTablePadsColumnsAndRightAlignsNumbers) {
  Create({Field(1, "name", kTypeString, 20), Field(2, "qty", kTypeInteger),
          Field(3, "note", kTypeBlob, 0, kSubtypeMemo)});
  const auto& name = FieldOf(1);
  const auto& qty = FieldOf(2);
  Append([&](uint8_t* r) {
    PutString(r, name, "apple", nullptr);
    PutInt(r, qty, 7);
  });
  Append([&](uint8_t* r) {
    PutString(r, name, "kiwi", nullptr);
    PutInt(r, qty, 12345);
  });
  // A memo with a line break: the row stays on one line.
  Append([&](uint8_t* r) {
    PutInt(r, qty, -3);
    const std::string memo = "first\nsecond";
    // The blob field is opened read-write on the record buffer before its bytes are written at
    // offset 0.
    cursor_->OpenBlob(3, r, TBlobOpenMode::ReadWrite);
    cursor_->PutBlob(3, r, 0, uint32_t(memo.size()), reinterpret_cast<const uint8_t*>(memo.data()));
  });

  EXPECT_EQ(Print(TResultFormat::Table),
            "name  |   qty | note\n"
            "----- | ----- | ------------\n"
            "apple |     7 | NULL\n"
            "kiwi  | 12345 | NULL\n"
            "NULL  |    -3 | first second\n");
  EXPECT_EQ(rows_, 3u);
}

TEST_F(SqlOutputTest, EmptyResultPrintsOnlyTheHeader) {
  Create({Field(1, "a", kTypeInteger), Field(2, "b", kTypeString, 5)});
  EXPECT_EQ(Print(TResultFormat::Csv), "a,b\r\n");
  // With no rows, each width is just its header's width, 1 for both a and b.
  EXPECT_EQ(Print(TResultFormat::Table), "a | b\n- | -\n");
  EXPECT_EQ(rows_, 0u);
}

// In these cases a name is hidden only when it has Sys__, a word, a second __ and a name ending in
// digits; Sys__Avgx, Sys__Avg__Count and Sys__Avg__CountX stay visible.
TEST_F(SqlOutputTest, HiddenCompanionColumnsAreLeftOut) {
  Create({Field(1, "Average Of x", kTypeInteger), Field(2, "Sys__Avg__Count2", kTypeInteger),
          Field(3, "Sys__Avgx", kTypeInteger), Field(4, "Sys__StdDev__Sum5", kTypeFloat)});
  Append([&](uint8_t* r) {
    PutInt(r, FieldOf(1), 4);
    PutInt(r, FieldOf(2), 3);
    PutInt(r, FieldOf(3), 9);
  });
  // Only columns 1 and 3 are printed, and the hidden float column is left out even though it is
  // NULL.
  EXPECT_EQ(Print(TResultFormat::Csv), "Average Of x,Sys__Avgx\r\n4,9\r\n");
  const struct {
    const char* Name;
    bool Hidden;
  } names[] = {{"Sys__Avg__Count1", true},      {"Sys__StdDev__Count12", true},
               {"Sys__Intersect__Mark3", true}, {"Sys__Avg__Count", false},
               {"Sys__Avg__CountX", false},     {"sum", false}};
  for (const auto& c : names) EXPECT_EQ(tool::IsHiddenResultColumn(c.Name), c.Hidden) << c.Name;
}

}  // namespace
}  // namespace varsek
