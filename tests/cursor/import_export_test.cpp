// Delimited text export and import through the cursor: every field type survives a round trip
// in several formats (quotes, blanks, delimiters and line ends inside values included), the
// written text has the documented shape, malformed files fail with positioned messages and
// never crash, and lines that span the 65528-byte read chunks are read like any other. Record
// streams: every field type and BLOB bytes travel exactly, the change modes keep RecordIDs and
// hashes or apply inserts, changes and deletes, and malformed streams fail with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/blowfish.h"
#include "engine/storage/field_types.h"
#include "engine/storage/md5.h"
#include "engine/storage/record_image.h"
#include "engine/util/date_time_text.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {
namespace {

using testing::CursorField;
using testing::CursorFixture;

// Fields of every type; the primary index is the default one on RecordID, so records keep the
// order in which they were appended.
TTableDefinition AllTypesDefinition() {
  // The primary index is left as the definition's default, so records keep append order. That lets
  // ExpectSameValues compare source and target record by record without sorting.
  TTableDefinition definition;
  definition.Info.IndexPageSize = 4096;
  definition.Info.BlobBlockSize = 512;
  // CursorField takes only number, name, type and size, so this wrapper sets the subtype and scale
  // afterwards. The defaults give a plain field with scale 0.
  auto field = [](int number, const char* name, uint8_t type, uint16_t size = 0,
                  uint8_t subtype = kSubtypeNone, uint8_t scale = 0) {
    TFieldDescriptor descriptor = CursorField(number, name, type, size);
    descriptor.FieldSubType = subtype;
    descriptor.FieldScale = scale;
    return descriptor;
  };
  // Eighteen fields numbered 1 to 18 in order. The plain stream test expects exactly this count,
  // and a value width of 41 for Str's size of 40.
  definition.Fields = {field(1, "Str", kTypeString, 40),
                       field(2, "Fixed", kTypeString, 10, kSubtypeFixedChar),
                       field(3, "Wide", kTypeString, 20, kSubtypeWideChar),
                       field(4, "D", kTypeDate),
                       field(5, "T", kTypeTime),
                       field(6, "TS", kTypeTimestamp),
                       field(7, "B", kTypeBoolean),
                       field(8, "SI", kTypeSmallInt),
                       field(9, "I", kTypeInteger),
                       field(10, "W", kTypeWord),
                       field(11, "LI", kTypeLargeInt),
                       field(12, "F", kTypeFloat),
                       field(13, "Cur", kTypeFloat, 0, kSubtypeCurrency),
                       field(14, "Num", kTypeBcd, 0, kSubtypeNone, 2),
                       field(15, "By", kTypeBytes, 8),
                       field(16, "VB", kTypeVarBytes, 10),
                       field(17, "Memo", kTypeBlob, 0, kSubtypeMemo),
                       field(18, "AI", kTypeInteger, 0, kSubtypeAutoInc)};
  return definition;
}

// One row of AllTypesDefinition. Integers are held as int64_t and floats as double so each type's
// extremes fit. FillSample writes them with PutInt or PutDouble into the narrower fields.
struct Sample {
  std::string Str;
  std::string Fixed;
  std::u16string Wide;
  const char* Date;   // yyyy-mm-dd, null: NULL
  int32_t TimeMs;     // -1: NULL
  const char* Stamp;  // date and time, null: NULL
  int Boolean;        // -1: NULL
  int64_t SmallInt, Integer, Word, LargeInt;
  double Float, Currency;
  int64_t BcdCurrency;  // value x 10,000
  std::vector<uint8_t> Bytes;
  bool Null = false;  // the numbers and Bytes NULL
};

// Each row aims at a different edge: ordinary values, the lowest values, the highest values, an
// all-NULL row, and small values with quote characters.
std::vector<Sample> Samples() {
  // Worked times: 45296789 ms is 12:34:56.789 (43200000 + 2040000 + 56000 + 789), and 86399999 ms
  // is 23:59:59.999. Row four sets Null, uses null Date and Stamp, and -1 for TimeMs and Boolean,
  // so only Str, Fixed and Wide are written. Its Str holds CR LF, semicolon, comma and tab, which
  // are the line end and the delimiters used by the export formats.
  return {
      {"plain",
       "abc",
       u"wide",
       "2024-02-29",
       45296789,
       "2024-02-29 12:34:56.789",
       1,
       -5,
       42,
       7,
       1234567890123,
       0.1,
       12.3456,
       1234500,
       {1, 2, 3}},
      {"He said \"hi\", then 'bye'",
       "  x  ",
       u"\u0416\u00e9\U0001F600",
       "0001-01-01",
       0,
       "0001-01-01 00:00:00",
       0,
       -32768,
       INT32_MIN,
       0,
       INT64_MIN,
       -2.5e-10,
       -0.0001,
       -99,
       {0, 0, 7, 0}},
      {"  leading blanks",
       "tab\there",
       u"a\"b,c",
       "9999-12-31",
       86399999,
       "9999-12-31 23:59:59.999",
       1,
       32767,
       INT32_MAX,
       65535,
       INT64_MAX,
       1e300,
       922337203685.4775,
       -123456789,
       {0xFF, 0, 0x10, 0x22, 0x2C, 0x0D, 0x0A, 0}},
      {"line\r\nbreak;and,delims\ttab",
       "",
       u"",
       nullptr,
       -1,
       nullptr,
       -1,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       {},
       true},
      {"",
       "'",
       u"x",
       "1970-01-01",
       1,
       "2000-06-15 00:00:00.001",
       0,
       1,
       -1,
       1,
       -1,
       3.0,
       1.5,
       5,
       {0x27}},
  };
}

// Converts in two steps: text to a date-time double, then to the stored day value. If the text
// does not parse, the failure is recorded with the text, but the conversion still runs on 0.
int32_t DateValue(const char* text) {
  double date_time = 0;
  EXPECT_TRUE(TextToDate(text, date_time)) << text;
  return DateTimeToDateValue(date_time);
}

// Same two steps as DateValue, but the stored Timestamp value is a double rather than an integer.
double StampValue(const char* text) {
  double date_time = 0;
  EXPECT_TRUE(TextToTimestamp(text, date_time)) << text;
  return DateTimeToTimestampValue(date_time);
}

// Builds one record image from a Sample; the image must be RecordSize() bytes of the cursor's
// table.
void FillSample(TDataCursor& cursor, uint8_t* image, const Sample& sample) {
  const TDataFile& file = cursor.Table()->DataFile();
  auto field = [&](int number) -> const TFieldDescriptor& { return *file.FieldDescriptor(number); };
  // InitRecord comes first so that every field a Sample marks absent keeps the state InitRecord
  // gives it. AppendSamples reuses one buffer for all rows, so this also clears the previous row's
  // values.
  cursor.InitRecord(image);
  // Str, Fixed and Wide are written for every row, even when empty. So unlike the other fields,
  // their presence never depends on the Null flag.
  PutString(image, field(1), sample.Str, nullptr);
  PutString(image, field(2), sample.Fixed, nullptr);
  PutWideString(image, field(3), sample.Wide);
  // Date, Time, Timestamp and Boolean each carry their own absence marker, so they can be NULL
  // independently of Null.
  if (sample.Date) PutInt(image, field(4), DateValue(sample.Date));
  if (sample.TimeMs >= 0) PutInt(image, field(5), sample.TimeMs);
  if (sample.Stamp) PutDouble(image, field(6), StampValue(sample.Stamp));
  if (sample.Boolean >= 0) PutInt(image, field(7), sample.Boolean);
  // Null covers fields 8 to 16 together; no Sample makes just some of them NULL.
  if (!sample.Null) {
    PutInt(image, field(8), sample.SmallInt);
    PutInt(image, field(9), sample.Integer);
    PutInt(image, field(10), sample.Word);
    PutInt(image, field(11), sample.LargeInt);
    PutDouble(image, field(12), sample.Float);
    PutDouble(image, field(13), sample.Currency);
    // The Bcd field is written from a raw BCD buffer. BcdCurrency is the value times 10,000 and is
    // converted with scale 2, matching field 14's scale. For example, 1234500 stands for 123.45.
    std::array<uint8_t, kBcdRecordSize> bcd{};
    CurrencyToBcd(sample.BcdCurrency, 2, bcd.data());
    PutField(image, field(14), bcd.data(), bcd.size(), nullptr);
    // By and VB receive the same bytes. The longest sample has 8 bytes, which is By's declared
    // size.
    PutField(image, field(15), sample.Bytes.data(), sample.Bytes.size(), nullptr);
    PutField(image, field(16), sample.Bytes.data(), sample.Bytes.size(), nullptr);
  }
}

// Reads the whole file in binary mode, so CR LF pairs stay exactly as written. If the file cannot
// be opened, the result is an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binary mode plus trunc: the file ends up holding exactly these bytes, whatever was there before.
void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
}

// Adds table creation, sample filling and record comparison on top of CursorFixture. Cursors made
// here live in cursors_ until the fixture ends or BulkImportTest::Sound clears them.
class ImportExportTest : public CursorFixture {
 protected:
  // Returns a reference into cursors_. Each cursor sits behind its own unique_ptr, so later
  // push_backs that reallocate the vector do not move it. The reference stays valid until cursors_
  // is cleared.
  TDataCursor& Open(const std::string& table, const TCursorOpenOptions& options = {}) {
    cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName(table);
    cursor.OpenCursor(options);
    return cursor;
  }

  // Creates the table with AllTypesDefinition, then opens a cursor on it. The name must be new in
  // the directory for each call.
  TDataCursor& CreateAllTypes(const std::string& name) {
    directory_->CreateTable(name, false, AllTypesDefinition());
    return Open(name);
  }

  // Appends the five Samples in order, reusing one image buffer; FillSample resets it for each
  // row.
  void AppendSamples(TDataCursor& cursor) {
    std::vector<uint8_t> image(cursor.RecordSize());
    for (const Sample& sample : Samples()) {
      FillSample(cursor, image.data(), sample);
      cursor.AppendRecord(image.data());
    }
  }

  // Every file the tests write lives under the scratch directory.
  std::string File(const std::string& name) const { return scratch_.path() + "/" + name; }

  // All records in the cursor's order.
  static std::vector<std::vector<uint8_t>> Records(TDataCursor& cursor) {
    // Copies each record image, in whatever index and range the cursor has set. GetNextRecord
    // returns 0 while a record was read.
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.data()) == 0) records.push_back(image);
    return records;
  }

  // Every non-BLOB field of both tables' records holds the same presence and bytes.
  static void ExpectSameValues(TDataCursor& a, TDataCursor& b, bool with_blobs = false) {
    // Both tables are read with a's field list, so a and b must share one definition for the byte
    // comparison to mean anything.
    const auto left = Records(a), right = Records(b);
    ASSERT_EQ(left.size(), right.size());
    for (size_t r = 0; r < left.size(); ++r) {
      for (const TFieldDescriptor& field : a.Table()->DataFile().Fields()) {
        // BLOB fields are skipped entirely unless with_blobs is set. Even then only their presence
        // is compared, because the check below continues before any byte comparison for a BLOB.
        if (field.IsBlob() && !with_blobs) continue;
        const TFieldValue x = FieldValue(left[r].data(), field);
        const TFieldValue y = FieldValue(right[r].data(), field);
        ASSERT_EQ(x.Present, y.Present) << "record " << r << " field " << field.FieldName;
        if (!x.Present || field.IsBlob()) continue;
        // Compares the whole PhysicalSize of the field, so a string must also match in the bytes
        // after its text.
        EXPECT_EQ(std::memcmp(x.Data, y.Data, field.PhysicalSize), 0)
            << "record " << r << " field " << field.FieldName;
      }
    }
  }

  // Copies the table's fields in definition order; as a TTextFormat field list this exports or
  // imports every column in that order.
  static std::vector<TFieldDescriptor> AllFields(TDataCursor& cursor) {
    const auto fields = cursor.Table()->DataFile().Fields();
    return {fields.begin(), fields.end()};
  }
};

// The message parts of an import error.
struct ImportFailure {
  // Stays 0 when the statement threw nothing, so a case expecting an error fails its code check
  // instead of passing silently.
  uint16_t Code = 0;
  std::string Detail;
  int32_t Line = 0;
  int32_t Column = 0;
};

template <class Statement>
ImportFailure FailureOf(Statement&& statement) {
  ImportFailure failure;
  // Only EVARSEKEngineError is caught; any other exception propagates out of the test.
  try {
    statement();
  } catch (const EVARSEKEngineError& error) {
    failure = {error.ErrorCode(), error.DetailMessage(), error.Line(), error.Column()};
  }
  return failure;
}

TEST_F(ImportExportTest, EveryFieldTypeSurvivesExportAndImportInSeveralFormats) {
  struct Format {
    char Delimiter;
    const char* Date;
    const char* Time;
    char Decimal;
    bool Header;
  };
  // Four formats vary delimiter, date and time pattern, decimal separator and header line. In the
  // tab format every value sits against a tab delimiter, including the Str that contains tabs.
  const Format formats[] = {
      {',', "yyyy-mm-dd", "hh:mm:ss.zzz ampm", '.', true},
      {';', "dd.mm.yyyy", "hh:nn:ss.zzz", ',', false},
      // The decimal separator is the delimiter: numbers are then quoted.
      {',', "d/mmm/yyyy", "h:n:s.z am/pm", ',', true},
      {'\t', "yyyymmdd", "hhnnsszzz", '.', true},
  };
  TDataCursor& source = CreateAllTypes("source");
  AppendSamples(source);
  int round = 0;
  for (const Format& format : formats) {
    SCOPED_TRACE(round);
    // A separate target per format, so each import starts from an empty table and its count equals
    // the Samples size.
    const std::string name = "target" + std::to_string(round++);
    TDataCursor& target = CreateAllTypes(name);
    TDataCursor::TTextFormat text;
    text.Delimiter = format.Delimiter;
    text.DateFormat = format.Date;
    text.TimeFormat = format.Time;
    text.DecimalSeparator = format.Decimal;
    text.FieldNamesFirst = format.Header;
    // Export uses the full field list, so the output contains every column in definition order.
    text.Fields = AllFields(source);
    const std::string path = File(name + ".txt");
    // Export goes to a file, which the import below reads back with the same format settings.
    source.ExportTable(path, text);
    // With a header line, import must take the columns from the file. Clearing the list makes the
    // test fail if the header were ignored.
    if (format.Header) text.Fields.clear();  // the first line names the columns
    // ImportTable returns the number of records it added, which is five here.
    EXPECT_EQ(target.ImportTable(path, text), Samples().size());
    // Same presence and bytes for every non-BLOB field. This covers the surrogate pair in row
    // two's Wide and the embedded CR LF in row four's Str.
    ExpectSameValues(source, target);
  }
}

TEST_F(ImportExportTest, ExportWritesQuotedStringsEmptyNullsAndCrLfLines) {
  // OpenCursor supplies the fixture's items table, whose columns are ID, Name, Grp and Val. Grp is
  // left NULL in this record.
  TDataCursor& cursor = OpenCursor();
  std::vector<uint8_t> image(cursor.RecordSize());
  const TDataFile& file = cursor.Table()->DataFile();
  cursor.InitRecord(image.data());
  PutInt(image.data(), *file.FieldDescriptor(1), 1);
  PutString(image.data(), *file.FieldDescriptor(2), "say \"hi\"", nullptr);
  PutInt(image.data(), *file.FieldDescriptor(4), -7);
  cursor.AppendRecord(image.data());

  TDataCursor::TTextFormat format;
  format.Fields = AllFields(cursor);
  format.FieldNamesFirst = true;
  std::string text;
  cursor.ExportTable([&](std::string_view piece) { text += piece; }, format);
  // Double quotes inside a string are doubled and the whole value is quoted; the NULL Grp becomes
  // an empty value; each line ends in CR LF; integers are written bare.
  EXPECT_EQ(text, "ID,Name,Grp,Val\r\n1,\"say \"\"hi\"\"\",,-7\r\n");

  // A file export writes the same bytes, replacing what was there.
  const std::string path = File("items.txt");
  // A 100000-byte file is much longer than the export, so equal contents afterwards prove the
  // export truncated it.
  WriteFile(path, std::string(100000, 'x'));
  cursor.ExportTable(path, format);
  EXPECT_EQ(ReadFile(path), text);

  // The field list chooses and orders the columns.
  format.Fields = {format.Fields[3], format.Fields[1]};
  format.FieldNamesFirst = false;
  text.clear();
  cursor.ExportTable([&](std::string_view piece) { text += piece; }, format);
  EXPECT_EQ(text, "-7,\"say \"\"hi\"\"\"\r\n");

  format.Fields.clear();
  // An empty field list is rejected with VARSEK_EXPORTERROR.
  EXPECT_EQ(testing::CodeOf([&] { cursor.ExportTable(path, format); }), VARSEK_EXPORTERROR);
  // The file still holds what the file export wrote above, header included. So the failing export
  // did not truncate or rewrite it.
  EXPECT_EQ(ReadFile(path), "ID,Name,Grp,Val\r\n1,\"say \"\"hi\"\"\",,-7\r\n");  // untouched
}

TEST_F(ImportExportTest, ValuesWithoutATextFormFailTheExport) {
  TDataCursor& cursor = CreateAllTypes("odd");
  const TDataFile& file = cursor.Table()->DataFile();
  std::vector<uint8_t> image(cursor.RecordSize());
  struct Case {
    const char* Name;
    int Field;
    std::function<void(uint8_t*, const TFieldDescriptor&)> Put;
  };
  // Each case puts one value that has no text form: NaN in F, negative infinity in Cur, day value
  // 0 in D, and 86400000 ms (a full 24 hours) in T.
  const Case cases[] = {
      {"not a number", 12, [](uint8_t* r, const auto& f) { PutDouble(r, f, std::nan("")); }},
      {"infinite", 13, [](uint8_t* r, const auto& f) { PutDouble(r, f, -HUGE_VAL); }},
      {"day 0", 4, [](uint8_t* r, const auto& f) { PutInt(r, f, 0); }},
      {"time beyond a day", 5, [](uint8_t* r, const auto& f) { PutInt(r, f, 86400000); }},
  };
  TDataCursor::TTextFormat format;
  format.Fields = AllFields(cursor);
  // The table holds exactly one record per case. It is appended here and deleted at the end of the
  // round, so only that record can cause the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    cursor.InitRecord(image.data());
    c.Put(image.data(), *file.FieldDescriptor(c.Field));
    cursor.AppendRecord(image.data());
    const ImportFailure failure =
        FailureOf([&] { cursor.ExportTable([](std::string_view) {}, format); });
    EXPECT_EQ(failure.Code, VARSEK_EXPORTERROR);
    EXPECT_EQ(failure.Detail, "Error exporting data value");
    // Deleting the case's record returns the table to empty, so the next case's failure comes from
    // its own value alone.
    cursor.SetToBegin();
    ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
    cursor.DeleteRecord(image.data());
  }
}

TEST_F(ImportExportTest, EmptyValuesKeepDefaultsAndBlankLinesAreSkipped) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {CursorField(1, "A", kTypeInteger), CursorField(2, "B", kTypeString, 10),
                       CursorField(3, "C", kTypeInteger)};
  // A and B have defaults, C has none. The expected rows below show which empty values take the
  // default.
  definition.Fields[0].DefaultValue = "5";
  definition.Fields[1].DefaultValue = "dflt";
  directory_->CreateTable("defaults", false, definition);
  TDataCursor& cursor = Open("defaults");

  const std::string path = File("defaults.txt");
  // The file has a header, a normal row, an empty line, a blanks-only line, a row ended by LF
  // alone, a row with single-quoted and double-quoted values padded with blanks, a row of only
  // delimiters, and a last line with no line end.
  WriteFile(path, "A,B,C\r\n1,,3\r\n\r\n   \r\n,x\n'9' , \"\" ,\r\n,,\r\n  2  ,  y z");
  TDataCursor::TTextFormat format;
  format.FieldNamesFirst = true;
  // Four records come out of the five non-blank data lines; the test expects the ",," line of only
  // empty values to add no record.
  EXPECT_EQ(cursor.ImportTable(path, format), 4u);

  struct Expected {
    int64_t A;
    const char* B;  // null: NULL
    int64_t C;      // -1: NULL
  };
  // An unquoted empty value keeps the default (A 5 and B "dflt"), but a quoted empty "" leaves B
  // NULL. A value missing at the end of a line leaves C NULL, since C has no default. Blanks
  // around a value are dropped, but the blank inside "y z" stays.
  const Expected expected[] = {{1, "dflt", 3}, {5, "x", -1}, {9, nullptr, -1}, {2, "y z", -1}};
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), std::size(expected));
  const TDataFile& file = cursor.Table()->DataFile();
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t* image = records[i].data();
    // A is compared by value, B by presence and text, C only by presence.
    EXPECT_EQ(GetInt(image, *file.FieldDescriptor(1)), expected[i].A) << i;
    EXPECT_EQ(FieldValue(image, *file.FieldDescriptor(2)).Present, expected[i].B != nullptr) << i;
    if (expected[i].B) {
      EXPECT_EQ(GetString(image, *file.FieldDescriptor(2)), expected[i].B) << i;
    }
    EXPECT_EQ(FieldValue(image, *file.FieldDescriptor(3)).Present, expected[i].C >= 0) << i;
  }
}

TEST_F(ImportExportTest, MalformedFilesFailWithPositionedMessages) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Header;
    const char* Detail;
    int32_t Line, Column;
    int ImportedBefore;
  };
  // Columns are 1-based and point at the start of the bad value. Worked example for "2,b,3,4,5":
  // the characters at columns 1 to 9 are 2 , b , 3 , 4 , 5, so the fifth value starts at column 9.
  // ImportedBefore counts rows before the bad line, which stay in the table.
  const Case cases[] = {
      {"unterminated double quote", "1,\"abc,2,3\r\n4,x,5,6\r\n", false,
       "Missing \" in import data", 1, 3, 0},
      {"unterminated single quote", "1,a,2,3\r\n2,'abc", false, "Missing ' in import data", 2, 3,
       1},
      {"text after a closing quote", "1,\"a\"x,3,4\r\n", false,
       "Expected , but instead found x in import data", 1, 6, 0},
      {"one value too many", "1,a,2,3\r\n2,b,3,4,5\r\n", false,
       "Invalid number of fields in import data", 2, 9, 1},
      {"not a number", "1,a,zz,3\r\n", false, "Invalid expression zz found in import data", 1, 5,
       0},
      {"number beyond Integer", "1,a,2,3\n2,b,99999999999,1\n", false,
       "Invalid expression 99999999999 found in import data", 2, 5, 1},
      {"unknown column name", "ID,Nope\r\n1,2\r\n", true,
       "Expected field name but instead found Nope in import data", 1, 4, 0},
      {"empty column name", "ID,,Val\r\n", true,
       "Expected field name but instead found  in import data", 1, 4, 0},
      {"header without names", "\r\n1,2\r\n", true, "No fields specified in import data", 1, 1, 0},
      {"zero bytes and high bytes", std::string("1,\"\0\xff", 5), false,
       "Missing \" in import data", 1, 3, 0},
      {"zero byte in a number", std::string("1,a,\0", 5) + ",3\r\n", false, "Invalid expression ",
       1, 5, 0},
  };
  // round gives each case its own file name, bad0.txt onward; bad0.txt is reused after the loop.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataCursor& cursor = OpenCursor();
    // Counted before the import, so a case checks only what its own import added.
    const size_t before = Records(cursor).size();
    const std::string path = File("bad" + std::to_string(round) + ".txt");
    WriteFile(path, c.Text);
    TDataCursor::TTextFormat format;
    format.FieldNamesFirst = c.Header;
    // Without a header, import needs an explicit field list; with a header it reads the names from
    // the first line.
    if (!c.Header) format.Fields = AllFields(cursor);
    const ImportFailure failure = FailureOf([&] { cursor.ImportTable(path, format); });
    EXPECT_EQ(failure.Code, VARSEK_IMPORTERROR);
    // Only the prefix of the message is compared. The zero-byte case's message goes on past
    // "Invalid expression " with the unreadable value.
    EXPECT_EQ(failure.Detail.substr(0, std::strlen(c.Detail)), c.Detail);
    EXPECT_EQ(failure.Line, c.Line);
    EXPECT_EQ(failure.Column, c.Column);
    // Rows before the failing line remain written, so the count grows by exactly ImportedBefore.
    EXPECT_EQ(Records(cursor).size(), before + size_t(c.ImportedBefore));
    // Clear the table for the next case.
    std::vector<uint8_t> image(cursor.RecordSize());
    // Every record is deleted as the walk reaches it, which resets the table for the next case.
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.data()) == 0) cursor.DeleteRecord(image.data());
    ++round;
  }

  // bad0.txt still holds the first case's text. With no header and no field list, import fails
  // before reading any value.
  TDataCursor& cursor = OpenCursor();
  TDataCursor::TTextFormat format;
  const std::string path = File("bad0.txt");
  EXPECT_EQ(FailureOf([&] { cursor.ImportTable(path, format); }).Detail,
            "No fields specified in import data");
  format.Fields = AllFields(cursor);
  // A double quote as the delimiter is rejected with VARSEK_IMPORTERROR.
  format.Delimiter = '"';
  EXPECT_EQ(FailureOf([&] { cursor.ImportTable(path, format); }).Code, VARSEK_IMPORTERROR);
  format.Delimiter = ',';
  // A missing file yields the operating system's not-found code rather than VARSEK_IMPORTERROR.
  EXPECT_EQ(FailureOf([&] { cursor.ImportTable(File("missing.txt"), format); }).Code,
            VARSEK_OSENOENT);
}

TEST_F(ImportExportTest, LinesSpanningTheReadChunksAreReadWhole) {
  // A line whose bytes stand across the chunk boundary at every offset: the boundary falls
  // between CR and LF, inside a doubled quote, right after the opening quote, and so on.
  const std::string rest = ",\"ab\"\"cd\",   ";
  // rest is 13 characters, so a line is 3 + 13 + 3 + 4 = 23 bytes. The offsets 0 to 23 place the
  // chunk boundary at every byte of the second line and just past it. Offset 22 splits CR from LF,
  // offset 5 falls right after the opening quote, and offset 8 falls between the two doubled
  // quotes.
  const size_t line_length = 3 + rest.size() + 3 + 4;  // three-digit numbers
  TDataCursor& cursor = OpenCursor();
  TDataCursor::TTextFormat format;
  format.Fields = AllFields(cursor);
  // base steps by 10 from 100 to 330, so base, base+1, base+2 and base+3 stay three digits and
  // never collide between offsets. That keeps the table's IDs unique across all 24 imports.
  auto base_of = [](size_t offset) { return 100 + int(offset) * 10; };
  for (size_t offset = 0; offset <= line_length; ++offset) {
    SCOPED_TRACE(offset);
    const int base = base_of(offset);
    // The first line is padded with blanks (skipped before a value) so that byte `offset` of
    // the second line is the first byte of the second chunk.
    const std::string head = std::to_string(base + 1) + ",\"first\",";
    // The first line's Grp column is base and its Val is 1; the padding blanks sit before the Grp
    // value.
    const std::string tail = std::to_string(base) + ",1\r\n";
    // The first line is exactly kTextChunkSize - offset bytes long. The second line therefore
    // starts offset bytes before the end of the first chunk.
    const size_t padding = TDataCursor::kTextChunkSize - offset - head.size() - tail.size();
    std::string text = head + std::string(padding, ' ') + tail;
    // Second line: ID base+2, Name ab"cd from the doubled quote, Grp base, Val 4.
    text += std::to_string(base + 2) + rest + std::to_string(base) + ",4\r\n";
    // Third line: the single-quoted value with a doubled single quote reads back as z'. Leaving
    // off the final line end tests reading up to end of file.
    text += std::to_string(base + 3) + ",'z''',  " + std::to_string(base) +
            ",6";  // the last line has no line end
    const std::string path = File("chunks.txt");
    WriteFile(path, text);
    // Each import adds three records to the same table, which ends up with 72 records.
    ASSERT_EQ(cursor.ImportTable(path, format), 3u);
  }
  // Every line came back with its doubled quotes and values.
  std::vector<uint8_t> probe(cursor.RecordSize()), image(cursor.RecordSize());
  const TDataFile& file = cursor.Table()->DataFile();
  for (size_t offset = 0; offset <= line_length; ++offset) {
    SCOPED_TRACE(offset);
    const int base = base_of(offset);
    PutInt(probe.data(), *file.FieldDescriptor(1), base + 1);
    // Looks each record up by its ID, so the check does not depend on the order in which the
    // imports stored them.
    ASSERT_TRUE(cursor.Find(probe.data(), false, 1, false, 0, image.data()));
    EXPECT_EQ(GetString(image.data(), *file.FieldDescriptor(2)), "first");
    PutInt(probe.data(), *file.FieldDescriptor(1), base + 2);
    ASSERT_TRUE(cursor.Find(probe.data(), false, 1, false, 0, image.data()));
    // The doubled quote that may have straddled the boundary reads back as a single quote.
    EXPECT_EQ(GetString(image.data(), *file.FieldDescriptor(2)), "ab\"cd");
    EXPECT_EQ(GetInt(image.data(), *file.FieldDescriptor(3)), base);
    EXPECT_EQ(GetInt(image.data(), *file.FieldDescriptor(4)), 4);
    PutInt(probe.data(), *file.FieldDescriptor(1), base + 3);
    ASSERT_TRUE(cursor.Find(probe.data(), false, 1, false, 0, image.data()));
    EXPECT_EQ(GetString(image.data(), *file.FieldDescriptor(2)), "z'");
  }
}

TEST_F(ImportExportTest, ProgressIsReportedInStepsAndEndsAtOneHundred) {
  TDataCursor& cursor = OpenCursor();
  // Four steps, so a long enough operation reports 25, 50, 75 and 100.
  session_->SetProgressSteps(4);
  std::string text;
  for (int i = 1; i <= 200; ++i) text += std::to_string(i) + ",n,1," + std::to_string(i) + "\r\n";
  const std::string path = File("progress.txt");
  WriteFile(path, text);
  TDataCursor::TTextFormat format;
  format.Fields = AllFields(cursor);
  std::vector<int> seen;
  cursor.ImportTable(path, format, [&](uint8_t percent) { seen.push_back(percent); });
  // The 200 short lines fit in one read chunk, so import reports only the final 100.
  EXPECT_EQ(seen, std::vector<int>{100});  // one chunk

  seen.clear();
  cursor.ExportTable(File("out.txt"), format, [&](uint8_t percent) { seen.push_back(percent); });
  // Export reports in the four steps regardless of size.
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100}));
}

// --- bulk imports: one transaction, written in batches ---------------------------------------

class BulkImportTest : public ImportExportTest {
 protected:
  // Rows with scattered names and values, so that every index is filled out of order; the
  // pair (Grp, Val) is unique, as ByGrpVal wants.
  static std::string RowsText(int count, int first = 1) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
      // (i * 7919) % 10007 scatters names and values. For example, i = 1 gives scattered 7919, so
      // the row is 1,"n7919",1,79191. Val is scattered * 10 + i % 7, which keeps the pair (Grp,
      // Val) distinct per row.
      const int scattered = (i * 7919) % 10007;
      text += std::to_string(i) + ",\"n" + std::to_string(scattered) + "\"," +
              std::to_string(i % 7) + "," + std::to_string(scattered * 10 + i % 7) + "\r\n";
    }
    return text;
  }
  // A fresh items table per name, so one test can compare several imports.
  TDataCursor& Items(const std::string& table) {
    directory_->CreateTable(table, false, testing::ItemsDefinition());
    return Open(table);
  }
  // No header, all columns: matches the text RowsText writes.
  TDataCursor::TTextFormat Format(TDataCursor& cursor) {
    TDataCursor::TTextFormat format;
    format.Fields = AllFields(cursor);
    return format;
  }
  // What another session reads from the files: the committed state only.
  size_t CommittedCount(const std::string& table) {
    // A separate session opening the same files sees what reached them, not what this session
    // holds uncommitted. The count therefore shows committed records only.
    TDataSession& other = *engine_.CreateSession();
    TDataCursor cursor(other.OpenDataDirectory("other", scratch_.EnginePath(), false));
    cursor.SetTableName(table);
    cursor.OpenCursor();
    return Records(cursor).size();
  }
  // The records in the order of every index.
  static std::vector<std::vector<std::vector<uint8_t>>> InEveryOrder(TDataCursor& cursor) {
    std::vector<std::vector<std::vector<uint8_t>>> orders;
    // The primary order first, then the three secondary indexes. The cursor returns to the primary
    // order afterwards.
    for (const char* index : {"", "ByName", "ByGrpVal", "ByVal"}) {
      cursor.SetIndexName(index);
      orders.push_back(Records(cursor));
    }
    cursor.SetIndexName("");
    return orders;
  }
  // Verifies the table through a cursor of its own (the pass opens it exclusively).
  bool Sound(const std::string& table) {
    // Destroys every cursor this fixture opened, so the exclusive repair pass can open the table.
    // References returned by Open or Items are invalid after this call.
    cursors_.clear();
    TDataCursor cursor(*directory_);
    cursor.SetTableName(table);
    // true is passed so the pass only verifies, and Sound reports its boolean result.
    return cursor.RepairTable(true);
  }
};

TEST_F(BulkImportTest, BatchesMakeTheSameTableAsAppendsOneByOne) {
  const std::string path = File("rows.txt");
  WriteFile(path, RowsText(3000));
  // By hand: one AppendRecord per row, outside any transaction.
  std::vector<std::vector<std::vector<uint8_t>>> want;
  {
    // The scratch import only turns the text into record images; the by-hand table is then filled
    // from those images with plain appends.
    TDataCursor& scratch = Items("scratch");
    scratch.ImportTable(path, Format(scratch));
    TDataCursor& by_hand = Items("byhand");
    for (auto record : Records(scratch)) by_hand.AppendRecord(record.data());
    want = InEveryOrder(by_hand);
  }
  // Batches of a few pages (many intermediate writes), of a megabyte, and the default.
  for (const uint64_t batch : {uint64_t(8192), uint64_t(1) << 20, TDataCursor::kImportBatchBytes}) {
    SCOPED_TRACE(batch);
    const std::string name = "bulk" + std::to_string(batch);
    TDataCursor& bulk = Items(name);
    // The batch size is set per cursor before the import starts.
    bulk.ImportBatchBytes = batch;
    EXPECT_EQ(bulk.ImportTable(path, Format(bulk)), 3000u);
    // The import's own transaction ended when it returned.
    EXPECT_FALSE(directory_->InTransaction);
    EXPECT_EQ(CommittedCount(name), 3000u);
    // The same images (links, RecordIDs and hashes included) in the order of every index.
    const auto got = InEveryOrder(bulk);
    ASSERT_EQ(got.size(), want.size());
    for (size_t order = 0; order < got.size(); ++order) {
      ASSERT_EQ(got[order].size(), 3000u);
      // Images are compared whole, so links, RecordIDs and hashes must match the one-by-one
      // appends in every index order.
      EXPECT_TRUE(got[order] == want[order]) << "order " << order;
    }
    // Sound clears cursors_, so bulk is not used after this.
    EXPECT_TRUE(Sound(name));
  }
}

// A row that fails, in the text or at its append, ends the import: the rows before it are
// written and visible to others, the transaction is over, and the table is sound.
TEST_F(BulkImportTest, AFailingRowLeavesTheRowsBeforeItWritten) {
  struct Case {
    const char* Name;
    std::string Bad;
    uint16_t Code;
  };
  // ID 99999 is not among the rows, so the second case's key violation must come from a unique
  // secondary key. The last two cases fail while the text is parsed.
  const Case cases[] = {
      {"duplicate primary key", "7,\"again\",1,1\r\n", VARSEK_KEYVIOL},
      {"duplicate unique secondary key", "99999,\"x\",3,37433\r\n", VARSEK_KEYVIOL},
      {"value that does not parse", "99999,\"x\",zz,1\r\n", VARSEK_IMPORTERROR},
      {"one value too many", "99999,\"x\",1,2,3\r\n", VARSEK_IMPORTERROR},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "fail" + std::to_string(round++);
    const std::string path = File(name + ".txt");
    // 2500 good rows, then the bad row, then 500 more rows that must not be written.
    WriteFile(path, RowsText(2500) + c.Bad + RowsText(500, 2501));
    TDataCursor& cursor = Items(name);
    // 16384 bytes is small enough that batches of the first 2500 rows are written before the
    // failure.
    cursor.ImportBatchBytes = 16384;  // several batches written before the failure
    EXPECT_EQ(FailureOf([&] { cursor.ImportTable(path, Format(cursor)); }).Code, c.Code);
    EXPECT_FALSE(directory_->InTransaction);
    // Another session sees all 2500 rows before the bad one, so the import did not roll back its
    // written batches.
    EXPECT_EQ(CommittedCount(name), 2500u);
    EXPECT_EQ(Records(cursor).size(), 2500u);
    EXPECT_TRUE(Sound(name));
  }
}

// Inside the session's own transaction the import joins it: nothing is written until the
// session commits, and a rollback takes every imported row back.
TEST_F(BulkImportTest, AnImportInsideATransactionJoinsIt) {
  const std::string path = File("rows.txt");
  WriteFile(path, RowsText(2000));
  TDataCursor& cursor = Items("joined");
  cursor.ImportBatchBytes = 8192;
  // The session's transaction is started before the import, so the import joins it instead of
  // running its own.
  directory_->StartTransaction({});
  EXPECT_EQ(cursor.ImportTable(path, Format(cursor)), 2000u);
  EXPECT_TRUE(directory_->InTransaction);
  EXPECT_EQ(Records(cursor).size(), 2000u);
  // Another session sees nothing yet, because the joined transaction is still open.
  EXPECT_EQ(CommittedCount("joined"), 0u);
  // Rollback also removes the imported rows from this session's view.
  directory_->Rollback();
  EXPECT_EQ(Records(cursor).size(), 0u);

  // After commit, the imported rows reach the files.
  directory_->StartTransaction({"joined"});
  cursor.ImportTable(path, Format(cursor));
  directory_->Commit(false, true);
  EXPECT_EQ(CommittedCount("joined"), 2000u);
}

// While the import runs, other sessions read the last written batch, never a half one.
TEST_F(BulkImportTest, OthersSeeOnlyWrittenBatchesWhileTheImportRuns) {
  const std::string path = File("rows.txt");
  // 20000 rows span several read chunks. Each chunk gives a progress call in which the committed
  // count is taken.
  WriteFile(path, RowsText(20000));  // several read chunks, each reported as progress
  TDataCursor& cursor = Items("watched");
  // 64 KiB batches mean several batches are written during the run.
  cursor.ImportBatchBytes = 64 << 10;
  session_->SetProgressSteps(100);
  std::vector<size_t> seen;
  cursor.ImportTable(path, Format(cursor),
                     [&](uint8_t) { seen.push_back(CommittedCount("watched")); });
  ASSERT_GE(seen.size(), 3u);
  // The committed counts only grow between progress calls.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.front(), 20000u);
  // The next-to-last report already sees written rows, so batches reached the files before the
  // import ended.
  EXPECT_GT(seen[seen.size() - 2], 0u);  // batches were written before the end
  EXPECT_EQ(CommittedCount("watched"), 20000u);
}

}  // namespace
}  // namespace varsek

// --- record streams --------------------------------------------------------------------------

namespace varsek {
namespace {

// Items records in a stream: 25 header bytes in the change modes, then per field a presence
// byte and the value (ID 4, Name 21, Grp 4, Val 4).
constexpr size_t kItemsStreamHeader = 16 + 8 + 2 + (5 + 2) + (5 + 4) + (5 + 3) + (5 + 3);
// One presence byte plus the value per field: ID 5, Name 22, Grp 5 and Val 5, for 37 bytes. The
// header constant above works out to 58 bytes.
constexpr size_t kItemsPlainRecord = 5 + 22 + 5 + 5;
// In the change modes each record is 62 bytes: 25 bytes of link, hash and status, then the 37-byte
// plain record.
constexpr size_t kItemsChangeRecord = 25 + kItemsPlainRecord;
// Offsets inside a change record. ID is at 26 (25 plus its presence byte), Name at 31 (25 + 5 +
// 1), and Val at 58 (25 + 5 + 22 + 5 + 1). The record's hash starts at byte 8.
constexpr size_t kLinkAt = 0, kStatusAt = 24, kIdAt = 26, kNameAt = 31, kValAt = 58;

class RecordStreamTest : public ImportExportTest {
 protected:
  // ID id, Name "name" plus the id, Grp id % 3 and Val id * 10. With id 1 to 4, Val stays between
  // 10 and 40.
  void AddItems(TDataCursor& cursor, int first, int count) {
    std::vector<uint8_t> image(cursor.RecordSize());
    for (int id = first; id < first + count; ++id) {
      cursor.InitRecord(image.data());
      testing::PutRow(*cursor.Table(), image.data(),
                      {id, "name" + std::to_string(id), id % 3, id * 10});
      cursor.AppendRecord(image.data());
    }
  }
  TDataCursor& CreateItems(const std::string& name) {
    directory_->CreateTable(name, false, testing::ItemsDefinition());
    return Open(name);
  }
  // Writes the cursor's records in the given mode into a new byte vector.
  static std::vector<uint8_t> Save(TDataCursor& cursor, uint8_t mode) {
    std::vector<uint8_t> stream;
    cursor.SaveToStream(mode, stream);
    return stream;
  }
  static std::vector<int32_t> Ids(TDataCursor& cursor) {
    std::vector<int32_t> ids;
    for (const auto& record : Records(cursor))
      ids.push_back(testing::IdOf(*cursor.Table(), record.data()));
    return ids;
  }
  // Returns the detail for a VARSEK_LOADSTREAMERROR, and "code N" for any other code. A load that
  // throws nothing gives "code 0", so a wrong or missing error shows in the string comparison.
  static std::string LoadFailure(TDataCursor& cursor, const std::vector<uint8_t>& stream,
                                 uint8_t mode) {
    const ImportFailure failure = FailureOf([&] { cursor.LoadFromStream(stream, mode); });
    if (failure.Code != VARSEK_LOADSTREAMERROR) return "code " + std::to_string(failure.Code);
    return failure.Detail;
  }
};

TEST_F(RecordStreamTest, PlainStreamCarriesEveryFieldTypeAndLoadsBackTheSame) {
  TDataCursor& source = CreateAllTypes("source");
  AppendSamples(source);
  const std::vector<uint8_t> stream = Save(source, TDataCursor::kStreamPlain);
  ASSERT_GT(stream.size(), 26u);
  const Md5Digest& digest = engine_.EngineSignatureDigest();
  // The stream starts with the engine's 16-byte signature digest.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), stream.begin()));
  // An 8-byte little-endian version number follows the digest, at offset 16.
  EXPECT_EQ(le::GetU64(stream.data() + 16), 42200u);
  // Then a 2-byte field count, 18 for AllTypesDefinition.
  EXPECT_EQ(le::GetU16(stream.data() + 24), 18u);
  EXPECT_EQ(stream[26], kTypeString);
  EXPECT_EQ(le::GetU16(stream.data() + 27), 41u);  // the value width
  // Each field description holds the type at 26, the 2-byte width at 27, the name length at 30 and
  // the name from 31.
  EXPECT_EQ(stream[30], 3u);
  EXPECT_EQ(std::string(stream.begin() + 31, stream.begin() + 34), "Str");

  TDataCursor& target = CreateAllTypes("target");
  target.LoadFromStream(stream, TDataCursor::kStreamPlain);
  ExpectSameValues(source, target);
  // Saving the loaded table reproduces the stream byte for byte, so the load kept every value and
  // the header.
  EXPECT_EQ(Save(target, TDataCursor::kStreamPlain), stream);
}

TEST_F(RecordStreamTest, VisibleChangesKeepRecordIdsAndHashes) {
  TDataCursor& source = OpenCursor();
  AddItems(source, 1, 6);
  std::vector<uint8_t> probe(source.RecordSize()), image(source.RecordSize());
  // Deleting IDs 2 and 5 of 1 to 6 leaves IDs 1, 3, 4 and 6, and four change records in the
  // stream.
  for (int id : {2, 5}) {
    PutInt(probe.data(), *table_->DataFile().FieldDescriptor(1), id);
    ASSERT_TRUE(source.Find(probe.data(), false, 1, false, 0, image.data()));
    source.DeleteRecord(image.data());
  }
  std::vector<uint8_t> stream = Save(source, TDataCursor::kStreamVisibleChanges);
  ASSERT_EQ(stream.size(), kItemsStreamHeader + 4 * kItemsChangeRecord);

  TDataCursor& target = CreateItems("copy");
  target.LoadFromStream(stream, TDataCursor::kStreamVisibleChanges);
  const auto left = Records(source), right = Records(target);
  ASSERT_EQ(right.size(), 4u);
  // Records of both tables are walked in the same index order, so index i pairs the same record.
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(RecordIDOf(left[i].data()), RecordIDOf(right[i].data())) << i;
    EXPECT_EQ(RecordHashOf(left[i].data()), RecordHashOf(right[i].data())) << i;
  }
  // The table's RecordID counter follows the kept ones.
  AddItems(target, 50, 1);
  target.SetToEnd();
  ASSERT_EQ(target.GetPriorRecord(image.data()), 0);
  // The kept RecordIDs run past the four loaded records, and the next append continues after the
  // highest one, giving 7.
  EXPECT_EQ(RecordIDOf(image.data()), 7);

  // A stream older than hashes in streams gets its hashes computed.
  TDataCursor& old = CreateItems("old");
  // 41000 is below the version written by Save, and the stream is loaded as the older format.
  le::PutU64(stream.data() + 16, 41000);
  // One byte of the first record's stored hash is flipped. The equal hash below shows the load
  // computed the hash instead of copying this one.
  stream[kItemsStreamHeader + 8] ^= 0xFF;  // the first record's hash
  old.LoadFromStream(stream, TDataCursor::kStreamVisibleChanges);
  const auto loaded = Records(old);
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(RecordHashOf(loaded[0].data()), RecordHashOf(left[0].data()));
}

TEST_F(RecordStreamTest, PhysicalChangesApplyInsertsModificationsAndDeletes) {
  TDataCursor& cursor = OpenCursor();
  AddItems(cursor, 1, 4);
  std::vector<uint8_t> stream = Save(cursor, TDataCursor::kStreamVisibleChanges);
  ASSERT_EQ(stream.size(), kItemsStreamHeader + 4 * kItemsChangeRecord);
  uint8_t* first = stream.data() + kItemsStreamHeader;
  uint8_t* second = first + kItemsChangeRecord;
  uint8_t* third = second + kItemsChangeRecord;
  // The first record, ID 1, is marked deleted.
  first[kStatusAt] = kRecordDeleted;
  // Status 2 together with the new Name: the check below shows record ID 2 loaded with Name
  // "changed".
  second[kStatusAt] = 2;
  // The copy includes the terminating zero byte, so the old Name's tail does not remain.
  std::memcpy(second + kNameAt, "changed\0", 8);
  // Link 0 makes the third stream record an insert with ID 33 and Val 330, so the table's record
  // with ID 3 is left alone.
  le::PutU32(third + kLinkAt, 0);  // a new record
  le::PutU32(third + kIdAt, 33);
  le::PutU32(third + kValAt, 330);
  // The fourth record is cut from the stream, so record ID 4 is untouched.
  stream.resize(kItemsStreamHeader + 3 * kItemsChangeRecord);

  // The load works in physical order; the index and range come back.
  cursor.SetIndexName("ByVal");
  std::vector<uint8_t> low(cursor.RecordSize()), high(cursor.RecordSize());
  PutInt(low.data(), *table_->DataFile().FieldDescriptor(4), 0);
  PutInt(high.data(), *table_->DataFile().FieldDescriptor(4), 1000);
  cursor.SetRange(low.data(), 1, high.data(), 1);
  cursor.LoadFromStream(stream, TDataCursor::kStreamPhysicalChanges);
  EXPECT_EQ(cursor.IndexNumber(), 3);
  EXPECT_TRUE(cursor.RangeActive());

  cursor.SetIndexName("");
  cursor.ResetRange();
  // ID 1 deleted, ID 2 changed, IDs 3 and 4 kept, ID 33 inserted.
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{2, 3, 4, 33}));
  const auto records = Records(cursor);
  EXPECT_EQ(GetString(records[0].data(), *table_->DataFile().FieldDescriptor(2)), "changed");

  // Only marked records are written in physical order: in a table those are the deleted ones
  // (the insert took the slot the delete freed, so another record goes).
  cursor.SetToRecNo(2);
  std::vector<uint8_t> image(cursor.RecordSize());
  // This record has ID 3, as the stream check below shows; it becomes the only deleted record.
  ASSERT_EQ(cursor.GetCurRecord(image.data()), 0);
  cursor.DeleteRecord(image.data());
  const std::vector<uint8_t> deleted = Save(cursor, TDataCursor::kStreamPhysicalChanges);
  ASSERT_EQ(deleted.size(), kItemsStreamHeader + kItemsChangeRecord);
  EXPECT_EQ(deleted[kItemsStreamHeader + kStatusAt], kRecordDeleted);
  // The physical-changes save wrote just the one deleted record, with its ID still in the record.
  EXPECT_EQ(le::GetU32(deleted.data() + kItemsStreamHeader + kIdAt), 3u);
}

TEST_F(RecordStreamTest, PhysicalChangesOfferFailedRecordsToTheApplyErrorHook) {
  TDataCursor& cursor = OpenCursor();
  AddItems(cursor, 1, 3);
  std::vector<uint8_t> stream = Save(cursor, TDataCursor::kStreamVisibleChanges);
  // All three records get the same status and the Name "new", so each load tries to modify all
  // three.
  for (size_t i = 0; i < 3; ++i) {
    uint8_t* record = stream.data() + kItemsStreamHeader + i * kItemsChangeRecord;
    record[kStatusAt] = 2;
    std::memcpy(record + kNameAt, "new\0", 4);
  }
  // Someone changes the first record after the stream was read.
  std::vector<uint8_t> image(cursor.RecordSize());
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
  PutString(image.data(), *table_->DataFile().FieldDescriptor(2), "other", nullptr);
  // Changing the first record after the save makes the stream's first record fail to apply.
  cursor.ModifyRecord(image.data());

  // With no hook set, the failure ends the load with VARSEK_KEYORRECDELETED.
  EXPECT_EQ(testing::CodeOf([&] { cursor.LoadFromStream(stream, 2); }), VARSEK_KEYORRECDELETED);

  int calls = 0;
  // The hook gets the record's link, the kind of change, the error, the stream's record and the
  // table's current record. Its return value decides what the load does next.
  cursor.OnApplyError = [&](int32_t link, TDataCursor::TApplyKind kind,
                            const std::exception_ptr& error, const uint8_t* stream_record,
                            const uint8_t* table_record) {
    ++calls;
    EXPECT_EQ(link, 1);
    EXPECT_EQ(kind, TDataCursor::TApplyKind::Modify);
    EXPECT_EQ(ErrorCodeOf(error), VARSEK_KEYORRECDELETED);
    EXPECT_EQ(GetString(stream_record, *table_->DataFile().FieldDescriptor(2)), "new");
    EXPECT_NE(table_record, nullptr);
    if (table_record) {
      EXPECT_EQ(GetString(table_record, *table_->DataFile().FieldDescriptor(2)), "other");
    }
    // daRetry applies the same record again, which fails again since the table still holds
    // "other". daFail then raises the error, which gives two calls.
    return calls == 1 ? TErrorAction::daRetry : TErrorAction::daFail;
  };
  EXPECT_EQ(testing::CodeOf([&] { cursor.LoadFromStream(stream, 2); }), VARSEK_KEYORRECDELETED);
  EXPECT_EQ(calls, 2);

  calls = 0;
  cursor.OnApplyError = [&](int32_t, TDataCursor::TApplyKind, const std::exception_ptr&,
                            const uint8_t*, const uint8_t*) {
    ++calls;
    return TErrorAction::daAbort;
  };
  // daAbort ends the load without an error after the first record. The walk below shows that no
  // record took the stream's Name.
  cursor.LoadFromStream(stream, 2);  // stops silently at the first record
  EXPECT_EQ(calls, 1);
  cursor.SetIndexName("");
  for (const auto& record : Records(cursor))
    EXPECT_NE(GetString(record.data(), *table_->DataFile().FieldDescriptor(2)), "new");
}

TEST_F(RecordStreamTest, MalformedStreamsFailWithTheirMessages) {
  TDataCursor& source = OpenCursor();
  AddItems(source, 1, 2);
  const std::vector<uint8_t> good = Save(source, TDataCursor::kStreamPlain);
  // Two plain records of 37 bytes after the 58-byte header: 132 bytes.
  ASSERT_EQ(good.size(), kItemsStreamHeader + 2 * kItemsPlainRecord);
  // Offset 95, where the second record starts; the cases cutting after this point expect the first
  // record to be loaded.
  const size_t record2 = kItemsStreamHeader + kItemsPlainRecord;

  struct Case {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;
    const char* Detail;
    size_t LoadedBefore;
  };
  // Cuts at 10, 20 and 25 bytes fall before the 16-byte digest, the version ending at 24, and the
  // count ending at 26. record2 + 12 stops inside the second record's Name value. record2 + 1 ends
  // after a presence byte, and record2 + 5 ends after the whole ID, before Name's presence byte.
  const Case cases[] = {
      {"short signature", [](auto& s) { s.resize(10); }, "Invalid signature in stream data", 0},
      {"other signature",
       [](auto& s) {
         const Md5Digest other = Md5Of(std::string_view("OTHER"));
         std::copy(other.begin(), other.end(), s.begin());
       },
       "Invalid signature in stream data", 0},
      {"short version", [](auto& s) { s.resize(20); },
       "Invalid engine version number in stream data", 0},
      {"version 0", [](auto& s) { le::PutU64(s.data() + 16, 0); },
       "Invalid engine version number in stream data", 0},
      {"future version", [](auto& s) { le::PutU64(s.data() + 16, 50000); },
       "Invalid engine version number in stream data", 0},
      {"short count", [](auto& s) { s.resize(25); }, "Invalid field count in stream data", 0},
      {"count above 1024", [](auto& s) { le::PutU16(s.data() + 24, 2000); },
       "Invalid field count in stream data", 0},
      {"other count", [](auto& s) { le::PutU16(s.data() + 24, 3); },
       "Invalid field definitions in stream data", 0},
      {"other type", [](auto& s) { s[26] = kTypeFloat; },
       "Invalid field definitions in stream data", 0},
      {"other width", [](auto& s) { le::PutU16(s.data() + 27, 8); },
       "Invalid field definitions in stream data", 0},
      {"cut descriptions", [](auto& s) { s.resize(40); },
       "Invalid field definitions in stream data", 0},
      {"name past the end", [](auto& s) { s.resize(kItemsStreamHeader - 2); },
       "Invalid field definitions in stream data", 0},
      {"presence byte 2", [](auto& s) { s[kItemsStreamHeader] = 2; },
       "Invalid NULL byte in stream data", 0},
      {"cut value", [=](auto& s) { s.resize(record2 + 12); }, "Invalid data value in stream data",
       1},
      {"cut after a presence byte", [=](auto& s) { s.resize(record2 + 1); },
       "Invalid data value in stream data", 1},
      {"cut before a presence byte", [=](auto& s) { s.resize(record2 + 5); },
       "Invalid NULL byte in stream data", 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataCursor& target = CreateItems("bad" + std::to_string(round++));
    std::vector<uint8_t> stream = good;
    c.Damage(stream);
    // Every case loads into its own empty table, so LoadedBefore counts only this load.
    EXPECT_EQ(LoadFailure(target, stream, TDataCursor::kStreamPlain), c.Detail);
    // Header failures load nothing; failures in the second record leave the first one loaded.
    EXPECT_EQ(Records(target).size(), c.LoadedBefore);
  }

  TDataCursor& target = CreateItems("modes");
  std::vector<uint8_t> changes = Save(source, TDataCursor::kStreamVisibleChanges);
  // Only 10 bytes of a 62-byte change record remain after the header.
  changes.resize(kItemsStreamHeader + 10);
  EXPECT_EQ(LoadFailure(target, changes, TDataCursor::kStreamVisibleChanges),
            "Invalid data value in stream data");
  // 7 is not a stream mode; the target stays empty through both failures.
  EXPECT_EQ(LoadFailure(target, good, 7), "Invalid stream mode");
  EXPECT_TRUE(Records(target).empty());
}

// A table with a Memo, and a record whose BLOB chain is written straight into the BLOB file.
class BlobStreamTest : public RecordStreamTest {
 protected:
  // One Integer ID and one Memo BLOB, with 512-byte BLOB blocks.
  TDataCursor& CreateBlobby(const std::string& name) {
    TTableDefinition definition;
    definition.Info.IndexPageSize = 1024;
    definition.Info.BlobBlockSize = 512;
    definition.Fields = {CursorField(1, "ID", kTypeInteger), CursorField(2, "M", kTypeBlob)};
    definition.Fields[1].FieldSubType = kSubtypeMemo;
    directory_->CreateTable(name, false, definition);
    return Open(name);
  }
  // Writes the BLOB chain and record directly through the data, BLOB and index files, without a
  // cursor append. The whole sequence runs under the table's write lock.
  void InsertWithBlob(TDataCursor& cursor, int32_t id, const std::vector<uint8_t>& blob) {
    TDataTable& table = *cursor.Table();
    TDataFile& file = table.DataFile();
    table.WriteLockTable();
    TBlobReference reference;
    // An empty blob writes no chain and keeps the default reference. The stream check below shows
    // such a BLOB as NULL.
    if (!blob.empty()) {
      reference.Stamp = file.NextBlobStamp();
      ASSERT_TRUE(table.BlobFile().WriteChain(reference.FirstBlock, 0, reference.Stamp, blob.data(),
                                              uint32_t(blob.size())));
    }
    uint32_t number = 0;
    TRecord* record = nullptr;
    // The record's slot number becomes its link and the key's target in the primary index.
    file.AllocateRecord(number, record);
    uint8_t* image = record->Data();
    std::memset(image, 0, table.RecordSize());
    // Link and RecordID are set before the hash is computed, since the hash is taken over the
    // finished image.
    SetRecordLink(image, int32_t(number));
    SetRecordID(image, file.NextRecordID());
    PutInt(image, *file.FieldDescriptor(1), id);
    PutBlobRef(image, *file.FieldDescriptor(2), {reference.FirstBlock, reference.Stamp});
    // Dirty marks the buffer for writing, and the record count must be raised by hand along with
    // the allocation.
    record->SetRecordHash(file.ComputeRecordHash(image));
    record->Dirty = true;
    file.IncRecordCount();
    // The primary key is built from the finished image and inserted pointing at the record's
    // number. Without it, a cursor on the primary index would not find the record.
    std::vector<uint8_t> key(kMaxKeyLength);
    TIndexTree primary(table.IndexFile(), 0);
    primary.Layout().BuildKey(image, key.data());
    primary.InsertKey(key.data(), number);
    file.ReleaseBuffer(record);
    // Changes are flushed before unlocking so other readers of the files see the record.
    table.FlushChanges();
    table.WriteUnlockTable();
  }
};

TEST_F(BlobStreamTest, BlobBytesTravelExactlyAndBadBlobSizesFail) {
  TDataCursor& source = CreateBlobby("memos");
  std::vector<uint8_t> blob(3000);
  // Bytes are i * 7 + 1 wrapped to 8 bits, so the 3000 bytes are not uniform and a misplaced block
  // would show.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 7 + 1);
  InsertWithBlob(source, 1, blob);
  InsertWithBlob(source, 2, {});
  // The cursor has to refresh to see records written past it.
  source.RefreshCursor();
  const std::vector<uint8_t> stream = Save(source, TDataCursor::kStreamPlain);
  // Digest, version and count take 26 bytes, then ID's description takes 5 + 2 and M's 5 + 1, for
  // 39 bytes.
  const size_t header = 16 + 8 + 2 + (5 + 2) + (5 + 1);
  // Record one is ID (5) plus presence, a 4-byte size and the 3000 bytes. Record two is ID (5)
  // plus a presence byte with nothing after it. That is 39 + 3010 + 6 = 3055.
  ASSERT_EQ(stream.size(), header + (5 + 1 + 4 + blob.size()) + (5 + 1));
  const uint8_t* first = stream.data() + header;
  EXPECT_EQ(first[5], 1);
  EXPECT_EQ(le::GetU32(first + 6), blob.size());
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), first + 10));
  EXPECT_EQ(first[10 + blob.size() + 5], 0);  // the empty BLOB is NULL

  // Sizes that the stream cannot hold.
  TDataCursor& bad = CreateBlobby("bad");
  // Keeps the first record's ID, presence byte and size, with no BLOB bytes.
  std::vector<uint8_t> damaged(stream.begin(), stream.begin() + ptrdiff_t(header + 10));
  // A size of 0xFFFFFFFF fails as a bad size before any bytes are read.
  le::PutU32(damaged.data() + header + 6, 0xFFFFFFFFu);
  EXPECT_EQ(LoadFailure(bad, damaged, 0), "Invalid BLOB field size in stream data");
  le::PutU32(damaged.data() + header + 6, 100);
  // A size of 100 with only 3 bytes present fails as bad BLOB data instead.
  damaged.resize(header + 13);
  EXPECT_EQ(LoadFailure(bad, damaged, 0), "Invalid BLOB data value in stream data");
  EXPECT_TRUE(Records(bad).empty());

  TDataCursor& target = CreateBlobby("copy");
  target.LoadFromStream(stream, TDataCursor::kStreamPlain);
  // Saving the loaded table reproduces the stream, so the BLOB bytes and the NULL BLOB both
  // survived.
  EXPECT_EQ(Save(target, TDataCursor::kStreamPlain), stream);
}

}  // namespace
}  // namespace varsek
