/*
 * Tests the record image helpers on one table laid out with a field of each kind: the 25-byte
 * record header, string storing rules, typed and raw field writes, system fields, BLOB references,
 * wide strings, BCD to currency conversion and the record hash. Each fixture test writes through
 * the helpers into a zeroed image, then checks the raw bytes at each field's offset and reads them
 * back through the matching getter. A field's null byte sits at its FieldOffset and its value
 * starts one byte later.
 */
#include "engine/storage/record_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/util/little_endian.h"
#include "platform/os_locale.h"
#include "schema_test_support.h"

namespace varsek {
namespace {

using testing::MakeField;

// One field of every kind, laid out as a table would be.
class RecordImage : public ::testing::Test {
 protected:
  // Positions of the fields in fields_; the order must match the list built in SetUp, and
  // kFieldTotal is the count.
  enum {
    kName = 0,
    kFixed,
    kWide,
    kFlag,
    kSmall,
    kCount,
    kWord,
    kBig,
    kPrice,
    kStamp,
    kDay,
    kClock,
    kAmount,
    kRaw,
    kNotes,
    kFieldTotal
  };

  void SetUp() override {
    fields_ = {
        MakeField(1, "Name", kTypeString, 8),
        MakeField(2, "Code", kTypeString, 5, kSubtypeFixedChar),
        MakeField(3, "Wide", kTypeString, 4, kSubtypeWideChar),
        MakeField(4, "Flag", kTypeBoolean),
        MakeField(5, "Small", kTypeSmallInt),
        MakeField(6, "Count", kTypeInteger),
        MakeField(7, "Word", kTypeWord),
        MakeField(8, "Big", kTypeLargeInt),
        MakeField(9, "Price", kTypeFloat, 0, kSubtypeCurrency),
        MakeField(10, "Stamp", kTypeTimestamp),
        MakeField(11, "Day", kTypeDate),
        MakeField(12, "Clock", kTypeTime),
        MakeField(13, "Amount", kTypeBcd),
        MakeField(14, "Raw", kTypeBytes, 3),
        MakeField(15, "Notes", kTypeBlob, 0, kSubtypeMemo),
    };
    // The scale is set before LayoutFields runs on the list.
    fields_[kAmount].FieldScale = 4;
    ASSERT_FALSE(LayoutFields(fields_, recordSize_, blobs_).Failed());
    // The image starts all zero, so every field begins NULL; TypedValuesAtTheirOffsets relies on
    // this for kName.
    image_.assign(recordSize_, 0);
  }

  const TFieldDescriptor& F(int i) const { return fields_[size_t(i)]; }
  uint8_t* image() { return image_.data(); }
  uint8_t NullByte(int i) const { return image_[F(i).FieldOffset]; }
  const uint8_t* Value(int i) const { return image_.data() + F(i).FieldOffset + 1; }

  std::vector<TFieldDescriptor> fields_;
  uint16_t recordSize_ = 0, blobs_ = 0;
  std::vector<uint8_t> image_;
};

TEST_F(RecordImage, HeaderItemsAtTheirOffsets) {
  SetRecordStatus(image(), kRecordDeleted);
  SetRecordLink(image(), 0x01020304);
  SetRecordID(image(), -2);
  Md5Digest hash;
  for (int i = 0; i < 16; ++i) hash[size_t(i)] = uint8_t(i + 1);
  SetRecordHash(image(), hash);
  // Header layout: status byte (deleted is 1), the link as four little-endian bytes, the ID as
  // four (-2 is FE FF FF FF), then the sixteen hash bytes.
  const uint8_t expected[25] = {1, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 1,  2,  3, 4,
                                5, 6, 7, 8, 9, 10,   11,   12,   13,   14, 15, 16};
  EXPECT_EQ(0, std::memcmp(image(), expected, 25));
  EXPECT_EQ(RecordStatusOf(image()), kRecordDeleted);
  EXPECT_EQ(RecordLinkOf(image()), 0x01020304);
  // While the record is deleted the free link reads the same word as the record link; once it is
  // active, FreeLinkOf gives 0.
  EXPECT_EQ(FreeLinkOf(image()), 0x01020304);
  EXPECT_EQ(RecordIDOf(image()), -2);
  EXPECT_EQ(RecordHashOf(image()), hash);
  SetRecordStatus(image(), kRecordActive);
  EXPECT_EQ(FreeLinkOf(image()), 0);
}

TEST_F(RecordImage, StringStoringRules) {
  struct Case {
    int field;
    const char* text;
    uint8_t charCase;
    const char* stored;  // nullptr: NULL
  } cases[] = {
      {kName, "abc  ", kCharCaseUnchanged, "abc"},             // trailing blanks go
      {kFixed, "abc  ", kCharCaseUnchanged, "abc  "},          // fixed keeps them
      {kName, "", kCharCaseUnchanged, nullptr},                // empty is NULL
      {kName, "   ", kCharCaseUnchanged, nullptr},             // only blanks: empty after trimming
      {kName, "  lead", kCharCaseUnchanged, "  lead"},         // leading blanks stay
      {kName, "abcdefghijk", kCharCaseUnchanged, "abcdefgh"},  // cut to the size
      {kName, "Mixed \xE4", kCharCaseUpper, "MIXED \xC4"},     // ANSI mapping: a-umlaut
      {kName, "Mixed \xC4", kCharCaseLower, "mixed \xE4"},
  };
  for (const Case& c : cases) {
    fields_[size_t(c.field)].CharCase = c.charCase;
    // 0xEE fill shows any byte that PutString did not write: padding must turn to zero, and the
    // byte after the value area must stay 0xEE.
    std::memset(image(), 0xEE, image_.size());
    PutString(image(), F(c.field), c.text, nullptr);
    const uint8_t* value = Value(c.field);
    if (c.stored == nullptr) {
      EXPECT_EQ(NullByte(c.field), 0) << c.text;
      EXPECT_EQ(GetString(image(), F(c.field)), "") << c.text;
    } else {
      EXPECT_EQ(NullByte(c.field), 1) << c.text;
      EXPECT_EQ(GetString(image(), F(c.field)), c.stored) << c.text;
    }
    // Zero-terminated and zero-padded to the whole value area.
    size_t n = c.stored ? std::strlen(c.stored) : 0;
    for (size_t i = n; i < F(c.field).PhysicalSize; ++i) ASSERT_EQ(value[i], 0) << c.text << i;
    // The neighbours are untouched.
    EXPECT_EQ(image_[F(c.field).FieldOffset + 1 + F(c.field).PhysicalSize], 0xEE) << c.text;
    // fields_ is shared by all cases, so the case setting is undone before the next one.
    fields_[size_t(c.field)].CharCase = kCharCaseUnchanged;
  }
}

TEST_F(RecordImage, StringCaseThroughTheTableLocale) {
  const platform::Locale* german = platform::Locale::Get(1031);
  // The test needs the locale with ID 1031 from the platform and is skipped without it.
  if (german == nullptr) GTEST_SKIP() << "locale 1031 not available";
  fields_[kName].CharCase = kCharCaseUpper;
  PutString(image(), F(kName),
            "stra\xDF"
            "e\xFC",
            german);
  // The sharp s keeps its length; the u-umlaut maps within the code page.
  EXPECT_EQ(GetString(image(), F(kName)),
            "STRA\xDF"
            "E\xDC");
}

TEST_F(RecordImage, PutFieldTakesTheFieldEncoding) {
  const uint8_t five[2] = {5, 0};
  // A two-byte boolean is given here; both 5 and a set high byte count as true.
  PutField(image(), F(kFlag), five, 2, nullptr);
  EXPECT_EQ(NullByte(kFlag), 1);
  EXPECT_EQ(le::GetU16(Value(kFlag)), 1);  // any true value is stored as 1
  const uint8_t high[2] = {0, 1};
  PutField(image(), F(kFlag), high, 2, nullptr);
  EXPECT_EQ(le::GetU16(Value(kFlag)), 1);
  const uint8_t zero[2] = {0, 0};
  PutField(image(), F(kFlag), zero, 2, nullptr);
  EXPECT_EQ(NullByte(kFlag), 1);  // false is a value, not NULL
  EXPECT_EQ(GetInt(image(), F(kFlag)), 0);

  uint8_t count[4];
  le::PutI32(count, -7);
  PutField(image(), F(kCount), count, 4, nullptr);
  EXPECT_EQ(NullByte(kCount), 1);
  // -7 as a little-endian 32-bit integer is F9 FF FF FF.
  EXPECT_EQ(0, std::memcmp(Value(kCount), "\xF9\xFF\xFF\xFF", 4));
  uint8_t back[8] = {};
  EXPECT_TRUE(GetField(image(), F(kCount), back));
  EXPECT_EQ(le::GetI32(back), -7);

  const char text[] = "hi  ";
  // sizeof includes the terminator, so five bytes are passed; the trailing blanks are still
  // trimmed.
  PutField(image(), F(kName), reinterpret_cast<const uint8_t*>(text), sizeof text, nullptr);
  EXPECT_EQ(GetString(image(), F(kName)), "hi");

  const uint8_t raw[3] = {0, 0xFF, 0};
  PutField(image(), F(kRaw), raw, 3, nullptr);
  EXPECT_EQ(NullByte(kRaw), 1);
  EXPECT_EQ(0, std::memcmp(Value(kRaw), raw, 3));

  // A null source with size 0 makes the field NULL: the null byte and all four value bytes become
  // zero, and GetField then returns false.
  PutField(image(), F(kCount), nullptr, 0, nullptr);
  EXPECT_EQ(NullByte(kCount), 0);
  EXPECT_EQ(0, std::memcmp(Value(kCount), "\0\0\0\0", 4));
  EXPECT_FALSE(GetField(image(), F(kCount), back));
}

TEST_F(RecordImage, TypedValuesAtTheirOffsets) {
  ASSERT_TRUE(PutInt(image(), F(kSmall), -2));
  ASSERT_TRUE(PutInt(image(), F(kWord), 65535));
  ASSERT_TRUE(PutInt(image(), F(kBig), -3));
  ASSERT_TRUE(PutInt(image(), F(kDay), 738000));
  ASSERT_TRUE(PutInt(image(), F(kClock), 86399999));
  ASSERT_TRUE(PutDouble(image(), F(kPrice), 1.5));
  ASSERT_TRUE(PutDouble(image(), F(kStamp), 63849000000000.0));
  // The typed setters return false for a field whose storage does not match, and write nothing.
  EXPECT_FALSE(PutInt(image(), F(kName), 1));  // not an integer-stored type
  EXPECT_FALSE(PutDouble(image(), F(kCount), 1.0));

  EXPECT_EQ(0, std::memcmp(Value(kSmall), "\xFE\xFF", 2));
  EXPECT_EQ(0, std::memcmp(Value(kWord), "\xFF\xFF", 2));
  EXPECT_EQ(0, std::memcmp(Value(kBig), "\xFD\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
  EXPECT_EQ(le::GetI32(Value(kDay)), 738000);
  // 1.5 as a little-endian IEEE double is 0x3FF8000000000000, whose two top bytes F8 3F come last.
  EXPECT_EQ(0, std::memcmp(Value(kPrice), "\0\0\0\0\0\0\xF8\x3F", 8));
  EXPECT_EQ(GetInt(image(), F(kSmall)), -2);
  EXPECT_EQ(GetInt(image(), F(kWord)), 65535);
  EXPECT_EQ(GetInt(image(), F(kBig)), -3);
  EXPECT_EQ(GetInt(image(), F(kClock)), 86399999);
  EXPECT_DOUBLE_EQ(GetDouble(image(), F(kStamp)), 63849000000000.0);
  for (int i : {kSmall, kWord, kBig, kDay, kClock, kPrice, kStamp}) EXPECT_EQ(NullByte(i), 1) << i;
  EXPECT_EQ(NullByte(kName), 0);
}

TEST_F(RecordImage, SystemFieldsAreReadButNotWritten) {
  SetRecordID(image(), 42);
  const TFieldDescriptor& id = RecordIDDescriptor();
  TFieldValue v = FieldValue(image(), id);
  EXPECT_TRUE(v.Present);
  EXPECT_EQ(v.Size, 4);
  // The ID descriptor points into the header: four bytes at offset 5, after the status byte and
  // the link.
  EXPECT_EQ(v.Data, image() + 5);
  EXPECT_EQ(GetInt(image(), id), 42);
  uint8_t other[4] = {9, 9, 9, 9};
  // None of these writes may reach the header; the ID stays 42 and the hash field still reads as
  // present.
  PutField(image(), id, other, 4, nullptr);
  PutFieldNull(image(), RecordHashDescriptor());
  EXPECT_FALSE(PutInt(image(), id, 7));
  EXPECT_EQ(RecordIDOf(image()), 42);
  TFieldValue hash = FieldValue(image(), RecordHashDescriptor());
  EXPECT_TRUE(hash.Present);
  EXPECT_EQ(hash.Size, 16);
  // The hash is the sixteen bytes at offset 9, right after the ID.
  EXPECT_EQ(hash.Data, image() + 9);
}

TEST_F(RecordImage, BlobReference) {
  // A BLOB field is nine bytes: the null byte, the first block number, then the stamp, each as a
  // little-endian 32-bit integer.
  PutBlobRef(image(), F(kNotes), {12, 34});
  EXPECT_EQ(NullByte(kNotes), 1);
  EXPECT_EQ(le::GetI32(Value(kNotes)), 12);
  EXPECT_EQ(le::GetI32(Value(kNotes) + 4), 34);
  TFieldValue v = FieldValue(image(), F(kNotes));
  EXPECT_TRUE(v.Present);
  // FieldValue exposes only the first block number, not the stamp.
  EXPECT_EQ(v.Size, 4);  // the first block number
  EXPECT_EQ(BlobRefOf(image(), F(kNotes)).Stamp, 34);
  // An empty BLOB keeps its stamp but is NULL.
  PutBlobRef(image(), F(kNotes), {0, 35});
  // First block 0 marks the BLOB as empty, so the field is NULL while the stamp 35 is kept.
  EXPECT_EQ(NullByte(kNotes), 0);
  EXPECT_EQ(BlobRefOf(image(), F(kNotes)).Stamp, 35);
  uint8_t ref[8];
  le::PutI32(ref, 5);
  le::PutI32(ref + 4, 6);
  // Eight raw bytes set the first block and the stamp together.
  PutField(image(), F(kNotes), ref, 8, nullptr);
  EXPECT_EQ(NullByte(kNotes), 1);
  EXPECT_EQ(BlobRefOf(image(), F(kNotes)).FirstBlock, 5);
  PutFieldNull(image(), F(kNotes));
  // PutFieldNull clears all nine bytes, the stamp included.
  EXPECT_EQ(0, std::memcmp(image() + F(kNotes).FieldOffset, "\0\0\0\0\0\0\0\0\0", 9));
}

TEST_F(RecordImage, WideStrings) {
  PutWideString(image(), F(kWide), u"ab\u00E9  ");
  EXPECT_EQ(NullByte(kWide), 1);
  EXPECT_EQ(GetWideString(image(), F(kWide)), u"ab\u00E9");
  EXPECT_EQ(0, std::memcmp(Value(kWide), "a\0b\0\xE9\0\0\0\0", 9));
  PutWideString(image(), F(kWide), u"abcdefg");  // cut to four characters
  EXPECT_EQ(GetWideString(image(), F(kWide)), u"abcd");
  EXPECT_EQ(Value(kWide)[8], 0);
  fields_[kWide].CharCase = kCharCaseUpper;
  PutString(image(), F(kWide), "x\xE9", nullptr);
  EXPECT_EQ(GetWideString(image(), F(kWide)), u"X\u00C9");
  PutWideString(image(), F(kWide), u"");
  EXPECT_EQ(NullByte(kWide), 0);
}

TEST(Bcd, CurrencyConversion) {
  // 12.3456: six digits, four places.
  uint8_t bcd[34] = {6, 4, 0x12, 0x34, 0x56};
  EXPECT_EQ(BcdToCurrency(bcd), 123456);
  bcd[1] = 0x84;  // negative
  EXPECT_EQ(BcdToCurrency(bcd), -123456);
  // 1.23456 rounds half away from zero at the fourth place; 1234.56 gains two zeros.
  uint8_t fine[34] = {6, 5, 0x12, 0x34, 0x56};
  // 1.23456 at four places is 1.2346, so 12346.
  EXPECT_EQ(BcdToCurrency(fine), 12346);
  fine[1] = 0x85;
  EXPECT_EQ(BcdToCurrency(fine), -12346);
  uint8_t coarse[34] = {6, 2, 0x12, 0x34, 0x56};
  // 1234.56 has two places; two more zeros give 12345600.
  EXPECT_EQ(BcdToCurrency(coarse), 12345600);
  uint8_t none[34] = {0, 0x80, 0x99};
  // With zero digits the result is 0 even though the sign bit and digit bytes are set.
  EXPECT_EQ(BcdToCurrency(none), 0);
  // Forty digits do not fit a currency: the value is held at the limits.
  uint8_t huge[34] = {40, 0};
  std::memset(huge + 2, 0x99, 20);
  EXPECT_EQ(BcdToCurrency(huge), INT64_MAX);
  huge[1] = 0x80;
  // Setting the sign bit moves the clamp to the lowest value.
  EXPECT_EQ(BcdToCurrency(huge), INT64_MIN);

  uint8_t out[34];
  CurrencyToBcd(123456, 4, out);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(0, std::memcmp(out + 2, "\x12\x34\x56", 3));
  // Bytes past the digits must be zero.
  for (int i = 5; i < 34; ++i) ASSERT_EQ(out[i], 0) << i;
  CurrencyToBcd(-123456, 2, out);  // -12.3456 at two places: -12.35
  EXPECT_EQ(out[0], 4);
  // Four digits, two places, sign bit set: 0x82.
  EXPECT_EQ(out[1], 0x82);
  EXPECT_EQ(0, std::memcmp(out + 2, "\x12\x35", 2));
  EXPECT_EQ(BcdToCurrency(out), -123500);
  CurrencyToBcd(123449, 2, out);  // 12.3449: 12.34, rounded once
  // Rounding is done once from the exact value: 12.3449 goes to 12.34, not by way of 12.345 to
  // 12.35.
  EXPECT_EQ(BcdToCurrency(out), 123400);
  CurrencyToBcd(5, 6, out);  // 0.0005 at six places: 0.000500
  // Seven digits: one integer digit (0) and six places, 0.000500.
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 6);
  EXPECT_EQ(BcdToCurrency(out), 5);
  // The round trip must be exact at zero, small values and both ends of the 64-bit range.
  for (int64_t v : {int64_t(0), int64_t(1), int64_t(-99999), INT64_MAX, INT64_MIN}) {
    CurrencyToBcd(v, 4, out);
    EXPECT_EQ(BcdToCurrency(out), v) << v;
  }
}

TEST_F(RecordImage, RecordHashIgnoresBlobFields) {
  PutString(image(), F(kName), "alpha", nullptr);
  PutInt(image(), F(kCount), 3);
  PutBlobRef(image(), F(kNotes), {7, 1});
  Md5Digest first = ComputeRecordHash(image(), recordSize_, fields_);

  // The hash of a zeroed image with every non-BLOB field copied in.
  std::vector<uint8_t> copy = image_;
  // Zeroing the nine BLOB bytes in a copy gives the image the hash must equal: MD5 of everything
  // after the 25-byte header.
  std::memset(copy.data() + F(kNotes).FieldOffset, 0, 9);
  EXPECT_EQ(first, Md5Of(copy.data() + 25, recordSize_ - 25u));

  // A BLOB change leaves the hash alone; the record header does too.
  PutBlobRef(image(), F(kNotes), {9, 2});
  SetRecordID(image(), 77);
  SetRecordStatus(image(), kRecordDeleted);
  // Both a new BLOB reference and header changes (ID, status) leave the hash unchanged, while a
  // field value change alters it.
  EXPECT_EQ(ComputeRecordHash(image(), recordSize_, fields_), first);
  PutInt(image(), F(kCount), 4);
  EXPECT_NE(ComputeRecordHash(image(), recordSize_, fields_), first);
}

TEST(RecordHash, TableWithoutBlobsHashesTheImage) {
  std::vector<TFieldDescriptor> fields{MakeField(1, "ID", kTypeInteger),
                                       MakeField(2, "Name", kTypeString, 10)};
  uint16_t record_size, blobs;
  ASSERT_FALSE(LayoutFields(fields, record_size, blobs).Failed());
  std::vector<uint8_t> image(record_size, 0);
  PutInt(image.data(), fields[0], 1);
  PutString(image.data(), fields[1], "x", nullptr);
  // The last byte lies past the fields; it still counts toward the hash of the image.
  image[record_size - 1] = 0x55;  // padding counts when the image is hashed directly
  EXPECT_EQ(ComputeRecordHash(image.data(), record_size, fields),
            Md5Of(image.data() + 25, record_size - 25u));

  // In a query result, hidden columns are left out; padding is then zero.
  fields[1].Hidden = true;
  std::vector<uint8_t> expected(record_size, 0);
  // Only the integer field, its null byte and four value bytes at offset 25, is kept; the hidden
  // string stays zero.
  std::memcpy(expected.data() + 25, image.data() + 25, 5);
  EXPECT_EQ(ComputeRecordHash(image.data(), record_size, fields, true),
            Md5Of(expected.data() + 25, record_size - 25u));
}

}  // namespace
}  // namespace varsek
