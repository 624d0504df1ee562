// Delimited text export and import through the cursor: every field type survives a round trip
// in several formats (quotes, blanks, delimiters and line ends inside values included), the
// written text has the documented shape, malformed files fail with positioned messages and
// never crash, and lines that span the 65528-byte read chunks are read like any other.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/core/varsekcn.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/date_time_text.h"

namespace varsek {
namespace {

using testing::CursorField;
using testing::CursorFixture;

// Fields of every type; the primary index is the default one on RecordID, so records keep the
// order in which they were appended.
TTableDefinition AllTypesDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 4096;
  definition.Info.BlobBlockSize = 512;
  auto field = [](int number, const char* name, uint8_t type, uint16_t size = 0,
                  uint8_t subtype = kSubtypeNone, uint8_t scale = 0) {
    TFieldDescriptor descriptor = CursorField(number, name, type, size);
    descriptor.FieldSubType = subtype;
    descriptor.FieldScale = scale;
    return descriptor;
  };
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

std::vector<Sample> Samples() {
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

int32_t DateValue(const char* text) {
  double date_time = 0;
  EXPECT_TRUE(TextToDate(text, date_time)) << text;
  return DateTimeToDateValue(date_time);
}

double StampValue(const char* text) {
  double date_time = 0;
  EXPECT_TRUE(TextToTimestamp(text, date_time)) << text;
  return DateTimeToTimestampValue(date_time);
}

void FillSample(TDataCursor& cursor, uint8_t* image, const Sample& sample) {
  const TDataFile& file = cursor.Table()->DataFile();
  auto field = [&](int number) -> const TFieldDescriptor& { return *file.FieldDescriptor(number); };
  cursor.InitRecord(image);
  PutString(image, field(1), sample.Str, nullptr);
  PutString(image, field(2), sample.Fixed, nullptr);
  PutWideString(image, field(3), sample.Wide);
  if (sample.Date) PutInt(image, field(4), DateValue(sample.Date));
  if (sample.TimeMs >= 0) PutInt(image, field(5), sample.TimeMs);
  if (sample.Stamp) PutDouble(image, field(6), StampValue(sample.Stamp));
  if (sample.Boolean >= 0) PutInt(image, field(7), sample.Boolean);
  if (!sample.Null) {
    PutInt(image, field(8), sample.SmallInt);
    PutInt(image, field(9), sample.Integer);
    PutInt(image, field(10), sample.Word);
    PutInt(image, field(11), sample.LargeInt);
    PutDouble(image, field(12), sample.Float);
    PutDouble(image, field(13), sample.Currency);
    std::array<uint8_t, kBcdRecordSize> bcd{};
    CurrencyToBcd(sample.BcdCurrency, 2, bcd.data());
    PutField(image, field(14), bcd.data(), bcd.size(), nullptr);
    PutField(image, field(15), sample.Bytes.data(), sample.Bytes.size(), nullptr);
    PutField(image, field(16), sample.Bytes.data(), sample.Bytes.size(), nullptr);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
}

class ImportExportTest : public CursorFixture {
 protected:
  TDataCursor& Open(const std::string& table, const TCursorOpenOptions& options = {}) {
    cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName(table);
    cursor.OpenCursor(options);
    return cursor;
  }

  TDataCursor& CreateAllTypes(const std::string& name) {
    directory_->CreateTable(name, false, AllTypesDefinition());
    return Open(name);
  }

  void AppendSamples(TDataCursor& cursor) {
    std::vector<uint8_t> image(cursor.RecordSize());
    for (const Sample& sample : Samples()) {
      FillSample(cursor, image.data(), sample);
      cursor.AppendRecord(image.data());
    }
  }

  std::string File(const std::string& name) const { return scratch_.path() + "/" + name; }

  // All records in the cursor's order.
  static std::vector<std::vector<uint8_t>> Records(TDataCursor& cursor) {
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.data()) == 0) records.push_back(image);
    return records;
  }

  // Every non-BLOB field of both tables' records holds the same presence and bytes.
  static void ExpectSameValues(TDataCursor& a, TDataCursor& b, bool with_blobs = false) {
    const auto left = Records(a), right = Records(b);
    ASSERT_EQ(left.size(), right.size());
    for (size_t r = 0; r < left.size(); ++r) {
      for (const TFieldDescriptor& field : a.Table()->DataFile().Fields()) {
        if (field.IsBlob() && !with_blobs) continue;
        const TFieldValue x = FieldValue(left[r].data(), field);
        const TFieldValue y = FieldValue(right[r].data(), field);
        ASSERT_EQ(x.Present, y.Present) << "record " << r << " field " << field.FieldName;
        if (!x.Present || field.IsBlob()) continue;
        EXPECT_EQ(std::memcmp(x.Data, y.Data, field.PhysicalSize), 0)
            << "record " << r << " field " << field.FieldName;
      }
    }
  }

  static std::vector<TFieldDescriptor> AllFields(TDataCursor& cursor) {
    const auto fields = cursor.Table()->DataFile().Fields();
    return {fields.begin(), fields.end()};
  }
};

// The message parts of an import error.
struct ImportFailure {
  uint16_t Code = 0;
  std::string Detail;
  int32_t Line = 0;
  int32_t Column = 0;
};

template <class Statement>
ImportFailure FailureOf(Statement&& statement) {
  ImportFailure failure;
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
    const std::string name = "target" + std::to_string(round++);
    TDataCursor& target = CreateAllTypes(name);
    TDataCursor::TTextFormat text;
    text.Delimiter = format.Delimiter;
    text.DateFormat = format.Date;
    text.TimeFormat = format.Time;
    text.DecimalSeparator = format.Decimal;
    text.FieldNamesFirst = format.Header;
    text.Fields = AllFields(source);
    const std::string path = File(name + ".txt");
    source.ExportTable(path, text);
    if (format.Header) text.Fields.clear();  // the first line names the columns
    EXPECT_EQ(target.ImportTable(path, text), Samples().size());
    ExpectSameValues(source, target);
  }
}

TEST_F(ImportExportTest, ExportWritesQuotedStringsEmptyNullsAndCrLfLines) {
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
  EXPECT_EQ(text, "ID,Name,Grp,Val\r\n1,\"say \"\"hi\"\"\",,-7\r\n");

  // A file export writes the same bytes, replacing what was there.
  const std::string path = File("items.txt");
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
  EXPECT_EQ(testing::CodeOf([&] { cursor.ExportTable(path, format); }), VARSEK_EXPORTERROR);
  EXPECT_EQ(ReadFile(path), "ID,Name,Grp,Val\r\n1,\"say \"\"hi\"\"\",,-7\r\n");  // untouched
}

TEST_F(ImportExportTest, EmptyValuesKeepDefaultsAndBlankLinesAreSkipped) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {CursorField(1, "A", kTypeInteger), CursorField(2, "B", kTypeString, 10),
                       CursorField(3, "C", kTypeInteger)};
  definition.Fields[0].DefaultValue = "5";
  definition.Fields[1].DefaultValue = "dflt";
  directory_->CreateTable("defaults", false, definition);
  TDataCursor& cursor = Open("defaults");

  const std::string path = File("defaults.txt");
  WriteFile(path, "A,B,C\r\n1,,3\r\n\r\n   \r\n,x\n'9' , \"\" ,\r\n,,\r\n  2  ,  y z");
  TDataCursor::TTextFormat format;
  format.FieldNamesFirst = true;
  EXPECT_EQ(cursor.ImportTable(path, format), 4u);

  struct Expected {
    int64_t A;
    const char* B;  // null: NULL
    int64_t C;      // -1: NULL
  };
  const Expected expected[] = {{1, "dflt", 3}, {5, "x", -1}, {9, nullptr, -1}, {2, "y z", -1}};
  const auto records = Records(cursor);
  ASSERT_EQ(records.size(), std::size(expected));
  const TDataFile& file = cursor.Table()->DataFile();
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t* image = records[i].data();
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
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataCursor& cursor = OpenCursor();
    const size_t before = Records(cursor).size();
    const std::string path = File("bad" + std::to_string(round) + ".txt");
    WriteFile(path, c.Text);
    TDataCursor::TTextFormat format;
    format.FieldNamesFirst = c.Header;
    if (!c.Header) format.Fields = AllFields(cursor);
    const ImportFailure failure = FailureOf([&] { cursor.ImportTable(path, format); });
    EXPECT_EQ(failure.Code, VARSEK_IMPORTERROR);
    EXPECT_EQ(failure.Detail.substr(0, std::strlen(c.Detail)), c.Detail);
    EXPECT_EQ(failure.Line, c.Line);
    EXPECT_EQ(failure.Column, c.Column);
    EXPECT_EQ(Records(cursor).size(), before + size_t(c.ImportedBefore));
    // Clear the table for the next case.
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.data()) == 0) cursor.DeleteRecord(image.data());
    ++round;
  }

  TDataCursor& cursor = OpenCursor();
  TDataCursor::TTextFormat format;
  const std::string path = File("bad0.txt");
  EXPECT_EQ(FailureOf([&] { cursor.ImportTable(path, format); }).Detail,
            "No fields specified in import data");
  format.Fields = AllFields(cursor);
  format.Delimiter = '"';
  EXPECT_EQ(FailureOf([&] { cursor.ImportTable(path, format); }).Code, VARSEK_IMPORTERROR);
  format.Delimiter = ',';
  EXPECT_EQ(FailureOf([&] { cursor.ImportTable(File("missing.txt"), format); }).Code,
            VARSEK_OSENOENT);
}

TEST_F(ImportExportTest, LinesSpanningTheReadChunksAreReadWhole) {
  // A line whose bytes stand across the chunk boundary at every offset: the boundary falls
  // between CR and LF, inside a doubled quote, right after the opening quote, and so on.
  const std::string rest = ",\"ab\"\"cd\",   ";
  const size_t line_length = 3 + rest.size() + 3 + 4;  // three-digit numbers
  TDataCursor& cursor = OpenCursor();
  TDataCursor::TTextFormat format;
  format.Fields = AllFields(cursor);
  auto base_of = [](size_t offset) { return 100 + int(offset) * 10; };
  for (size_t offset = 0; offset <= line_length; ++offset) {
    SCOPED_TRACE(offset);
    const int base = base_of(offset);
    // The first line is padded with blanks (skipped before a value) so that byte `offset` of
    // the second line is the first byte of the second chunk.
    const std::string head = std::to_string(base + 1) + ",\"first\",";
    const std::string tail = std::to_string(base) + ",1\r\n";
    const size_t padding = TDataCursor::kTextChunkSize - offset - head.size() - tail.size();
    std::string text = head + std::string(padding, ' ') + tail;
    text += std::to_string(base + 2) + rest + std::to_string(base) + ",4\r\n";
    text += std::to_string(base + 3) + ",'z''',  " + std::to_string(base) +
            ",6";  // the last line has no line end
    const std::string path = File("chunks.txt");
    WriteFile(path, text);
    ASSERT_EQ(cursor.ImportTable(path, format), 3u);
  }
  // Every line came back with its doubled quotes and values.
  std::vector<uint8_t> probe(cursor.RecordSize()), image(cursor.RecordSize());
  const TDataFile& file = cursor.Table()->DataFile();
  for (size_t offset = 0; offset <= line_length; ++offset) {
    SCOPED_TRACE(offset);
    const int base = base_of(offset);
    PutInt(probe.data(), *file.FieldDescriptor(1), base + 1);
    ASSERT_TRUE(cursor.Find(probe.data(), false, 1, false, 0, image.data()));
    EXPECT_EQ(GetString(image.data(), *file.FieldDescriptor(2)), "first");
    PutInt(probe.data(), *file.FieldDescriptor(1), base + 2);
    ASSERT_TRUE(cursor.Find(probe.data(), false, 1, false, 0, image.data()));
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
  session_->SetProgressSteps(4);
  std::string text;
  for (int i = 1; i <= 200; ++i) text += std::to_string(i) + ",n,1," + std::to_string(i) + "\r\n";
  const std::string path = File("progress.txt");
  WriteFile(path, text);
  TDataCursor::TTextFormat format;
  format.Fields = AllFields(cursor);
  std::vector<int> seen;
  cursor.ImportTable(path, format, [&](uint8_t percent) { seen.push_back(percent); });
  EXPECT_EQ(seen, std::vector<int>{100});  // one chunk

  seen.clear();
  cursor.ExportTable(File("out.txt"), format, [&](uint8_t percent) { seen.push_back(percent); });
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100}));
}

}  // namespace
}  // namespace varsek
