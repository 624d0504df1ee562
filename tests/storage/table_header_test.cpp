/*
 * Tests for the table-header layer. It lays field descriptors out into a fixed-size record and
 * encodes the 512-byte data header and the 768-byte field and index descriptors at fixed byte
 * offsets. It also checks headers, field definitions, index definitions and passwords before a
 * table is opened or created. SampleTable builds a consistent four-field table and header. Most
 * rule tests build a fresh SampleTable per case and change exactly one item through a
 * function-pointer mutation, so each expected error code is tied to one broken condition.
 */
#include "engine/storage/table_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/storage/crypto_hooks.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "schema_test_support.h"

namespace varsek {
namespace {

using testing::MakeField;

// A laid-out table: ID Integer, Name String[10], Amount BCD(2), Notes Memo.
struct SampleTable {
  // Filled in field-number order 1 to 4. LayoutFields writes each FieldOffset and PhysicalSize
  // back into these descriptors, so the vector must be laid out before the header is built from
  // it.
  std::vector<TFieldDescriptor> fields;
  // Kept consistent with fields so that CheckHeader returns 0 for a file of FileSize(3) bytes; the
  // corruption tests rely on that starting point.
  TDataHeader header;

  SampleTable() {
    fields.push_back(MakeField(1, "ID", kTypeInteger));
    fields.push_back(MakeField(2, "Name", kTypeString, 10));
    fields.push_back(MakeField(3, "Amount", kTypeBcd));
    // The scale goes only on the BCD field: a nonzero scale on the Integer field is one of the
    // cases CheckHeader reports as corrupt.
    fields[2].FieldScale = 2;
    // The Memo BLOB makes BlobFieldCount 1, and it is the field that ValidateTextIndex accepts
    // alongside the String.
    fields.push_back(MakeField(4, "Notes", kTypeBlob, 0, kSubtypeMemo));
    uint16_t record_size = 0, blobs = 0;
    // gtest's fatal ASSERT macros cannot be used in a constructor, so a layout failure is recorded
    // with EXPECT and construction goes on.
    EXPECT_FALSE(LayoutFields(fields, record_size, blobs).Failed());
    header.SignatureDigest = Md5Of("QZXNGZ_OAC");
    header.FieldCount = uint16_t(fields.size());
    header.RecordSize = record_size;
    header.BlobFieldCount = blobs;
    header.BlobBlockSize = 512;
    header.IndexPageSize = 4096;
    // NextRecordNumber is one past the record count. It is paired with FileSize(3), and the values
    // 3 and 5 are both reported as corrupt.
    header.NextRecordNumber = 4;
  }
  // The file length for a table holding the given number of records: records begin at DataStart()
  // and each takes RecordSize bytes, so there is no trailing partial record.
  uint64_t FileSize(uint64_t records) const {
    return header.DataStart() + records * header.RecordSize;
  }
};

TEST(TableHeader, TwoFieldRecordLayout) {
  std::vector<TFieldDescriptor> fields{MakeField(1, "ID", kTypeInteger),
                                       MakeField(2, "Name", kTypeString, 10)};
  // Starts at 99 to show that LayoutFields overwrites the BLOB count rather than adding to it.
  uint16_t record_size = 0, blobs = 99;
  ASSERT_FALSE(LayoutFields(fields, record_size, blobs).Failed());
  // 25 + (4 + 1) + (11 + 1) = 42, rounded up to 48.
  EXPECT_EQ(record_size, 48);
  EXPECT_EQ(blobs, 0);
  // Fields start after a 25-byte record prefix. Each field is followed by one extra byte, so Name
  // lands at 25 + 4 + 1 = 30.
  EXPECT_EQ(fields[0].FieldOffset, 25);
  EXPECT_EQ(fields[0].PhysicalSize, 4);
  EXPECT_EQ(fields[1].FieldOffset, 30);
  EXPECT_EQ(fields[1].PhysicalSize, 11);
  // For two fields this is the 512-byte data header plus two 768-byte field descriptors, the same
  // sizes used by the Encode tests below: 512 + 2 * 768 = 2048.
  EXPECT_EQ(DataStartFor(2), 512u + 2 * 768u);
}

// NextCounterValue adds one, but both 0 and the largest int32 produce 1. Over these inputs the
// counter never yields 0 or a negative value.
TEST(TableHeader, CountersWrapToOne) {
  EXPECT_EQ(NextCounterValue(0), 1);
  EXPECT_EQ(NextCounterValue(41), 42);
  EXPECT_EQ(NextCounterValue(2147483646), 2147483647);
  EXPECT_EQ(NextCounterValue(2147483647), 1);
}

// Each row gives the declared size, the expected stored size and the expected key width. String
// stores size + 1 and WideChar 2 * size + 1. BCD stores 34 bytes but contributes only 8 to a key.
TEST(TableHeader, PhysicalSizesByType) {
  struct Case {
    uint8_t type, subtype;
    uint16_t size, physical, keyWidth;
  } cases[] = {
      {kTypeString, 0, 10, 11, 11},
      {kTypeString, kSubtypeWideChar, 10, 21, 21},
      {kTypeString, kSubtypeGuid, 38, 39, 39},
      {kTypeDate, 0, 0, 4, 4},
      {kTypeBlob, kSubtypeMemo, 0, 8, 8},
      {kTypeBoolean, 0, 0, 2, 2},
      {kTypeSmallInt, 0, 0, 2, 2},
      {kTypeInteger, kSubtypeAutoInc, 0, 4, 4},
      {kTypeFloat, kSubtypeCurrency, 0, 8, 8},
      {kTypeBcd, 0, 0, 34, 8},
      {kTypeBytes, 0, 7, 7, 7},
      {kTypeTime, 0, 0, 4, 4},
      {kTypeTimestamp, 0, 0, 8, 8},
      {kTypeWord, 0, 0, 2, 2},
      {kTypeVarBytes, 0, 300, 300, 300},
      {kTypeLargeInt, 0, 0, 8, 8},
  };
  for (const Case& c : cases) {
    TFieldDescriptor f = MakeField(1, "F", c.type, c.size, c.subtype);
    f.FieldScale = c.type == kTypeBcd ? 3 : 0;
    DeriveFieldSizes(f);
    // The type and subtype are streamed into the failure message to identify which row failed.
    EXPECT_EQ(f.PhysicalSize, c.physical) << int(c.type) << "/" << int(c.subtype);
    EXPECT_EQ(f.KeyWidth(), c.keyWidth) << int(c.type);
    EXPECT_EQ(f.ScaleCopy, f.FieldScale);
  }
}

TEST(TableHeader, TypeNames) {
  EXPECT_EQ(FieldTypeName(kTypeFloat, kSubtypeCurrency), "Currency");
  EXPECT_EQ(FieldTypeName(kTypeBlob, kSubtypeMemo), "Memo");
  EXPECT_EQ(FieldTypeName(kTypeBlob), "BLOB");
  EXPECT_EQ(FieldTypeName(kTypeString, kSubtypeFixedChar), "FixedChar");
  EXPECT_EQ(FieldTypeName(kTypeString, kSubtypeGuid), "GUID");
  EXPECT_EQ(FieldTypeName(kTypeInteger, kSubtypeAutoInc), "AutoInc");
  // A subtype only changes the name when it belongs to that type; Memo on an Integer still names
  // it Integer.
  EXPECT_EQ(FieldTypeName(kTypeInteger, kSubtypeMemo), "Integer");  // subtype of another type
  EXPECT_EQ(FieldTypeName(kTypeLargeInt), "LargeInt");
  // Type 13 is outside the known set: it has an empty name and IsKnownFieldType rejects it, as it
  // does 0.
  EXPECT_EQ(FieldTypeName(13), "");
  EXPECT_FALSE(IsKnownFieldType(0));
  EXPECT_FALSE(IsKnownFieldType(13));
  EXPECT_TRUE(IsKnownFieldType(kTypeVarBytes));
}

// Checks two layout limits: 128 BLOB fields are allowed, and the record size must fit in 16 bits.
TEST(TableHeader, BlobFieldLimitAndRecordSizeLimit) {
  std::vector<TFieldDescriptor> fields;
  for (int i = 1; i <= 128; ++i) {
    fields.push_back(MakeField(i, "B" + std::to_string(i), kTypeBlob));
  }
  uint16_t record_size = 0, blobs = 0;
  ASSERT_FALSE(LayoutFields(fields, record_size, blobs).Failed());
  EXPECT_EQ(blobs, 128);
  fields.push_back(MakeField(129, "B129", kTypeBlob));
  // The same vector is laid out again from scratch with the 129th BLOB added, which exceeds the
  // BLOB limit.
  EXPECT_EQ(LayoutFields(fields, record_size, blobs).Code, VARSEK_BLOBLIMIT);

  // 127 Strings of 512 characters: 25 + 127 * 514 = 65303 fits; one more does not.
  std::vector<TFieldDescriptor> wide;
  for (int i = 1; i <= 127; ++i)
    wide.push_back(MakeField(i, "S" + std::to_string(i), kTypeString, 512));
  ASSERT_FALSE(LayoutFields(wide, record_size, blobs).Failed());
  // 65303 is rounded up to the next multiple of 8. This agrees with 42 becoming 48 above.
  EXPECT_EQ(record_size, 65304);
  wide.push_back(MakeField(128, "S128", kTypeString, 512));
  // A 128th field gives 25 + 128 * 514 = 65817, more than a uint16_t record size can hold.
  EXPECT_EQ(LayoutFields(wide, record_size, blobs).Code, VARSEK_RECTOOBIG);
}

// Every header item gets a distinct, recognisable value so that each one can be found at its byte
// offset and then read back by Decode.
TEST(TableHeader, DataHeaderItemsAtTheirOffsets) {
  TDataHeader h;
  // Chosen so its four bytes differ; the expected bytes 04 03 02 01 show little-endian order.
  h.ChangeCounter = 0x01020304;
  h.FormatVersion = 6;
  h.SignatureDigest = Md5Of("QZXNGZ_OAC");
  h.FirstFreeRecord = 7;
  h.NextRecordNumber = 0x11223344;
  h.LastRecordID = 2147483647;
  h.LastAutoInc = -1;
  h.RecordCount = 5;
  h.RecordSize = 48;
  h.FieldCount = 2;
  h.BlobFieldCount = 1;
  h.BlobBlockSize = 512;
  h.LastBlobStamp = 9;
  h.IndexPageSize = 4096;
  h.SetLastUpdated(45000.5);
  h.Description = "Orders";
  h.Encrypted = true;
  for (int i = 0; i < 16; ++i) h.PasswordCheck[size_t(i)] = uint8_t(0xA0 + i);
  h.LocaleId = 1031;
  h.UserMajorVersion = 3;
  h.UserMinorVersion = 65535;
  h.WorkingFlag = 1;

  uint8_t bytes[512];
  // The buffer is pre-filled with 0xCC so that any byte Encode fails to write would show up. The
  // loops at the end require the reserved bytes 4 to 7 and 198 to 511 to be zero.
  std::memset(bytes, 0xCC, sizeof bytes);
  h.Encode(bytes);
  const uint8_t expected_start[] = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 6};
  EXPECT_EQ(0, std::memcmp(bytes, expected_start, sizeof expected_start));
  EXPECT_EQ(0, std::memcmp(bytes + 9, h.SignatureDigest.data(), 16));
  EXPECT_EQ(le::GetI32(bytes + 25), 7);
  // NextRecordNumber occupies bytes 29 to 32; its lowest and highest bytes confirm the order.
  EXPECT_EQ(bytes[29], 0x44);
  EXPECT_EQ(bytes[32], 0x11);
  EXPECT_EQ(le::GetI32(bytes + 33), 2147483647);
  EXPECT_EQ(le::GetI32(bytes + 37), -1);
  EXPECT_EQ(le::GetI32(bytes + 41), 5);
  EXPECT_EQ(le::GetU16(bytes + 45), 48);
  EXPECT_EQ(le::GetU16(bytes + 47), 2);
  EXPECT_EQ(le::GetU16(bytes + 49), 1);
  EXPECT_EQ(le::GetU32(bytes + 51), 512u);
  EXPECT_EQ(le::GetI32(bytes + 55), 9);
  EXPECT_EQ(le::GetU32(bytes + 59), 4096u);
  EXPECT_DOUBLE_EQ(le::GetF64(bytes + 63), 45000.5 - 693594.0);
  // Description is a length byte at 71 followed by its characters. Byte 78 shows the unused
  // remainder is zeroed, not left as 0xCC.
  EXPECT_EQ(bytes[71], 6);
  EXPECT_EQ(0, std::memcmp(bytes + 72, "Orders", 6));
  EXPECT_EQ(bytes[78], 0);
  // Encrypted is at 172 and the 16 PasswordCheck bytes at 173 to 188, checked at both ends.
  EXPECT_EQ(bytes[172], 1);
  EXPECT_EQ(bytes[173], 0xA0);
  EXPECT_EQ(bytes[188], 0xAF);
  EXPECT_EQ(le::GetU32(bytes + 189), 1031u);
  EXPECT_EQ(le::GetU16(bytes + 193), 3);
  EXPECT_EQ(le::GetU16(bytes + 195), 65535);
  EXPECT_EQ(bytes[197], 1);
  for (int i = 198; i < 512; ++i) ASSERT_EQ(bytes[i], 0) << i;
  for (int i = 4; i < 8; ++i) ASSERT_EQ(bytes[i], 0) << i;

  TDataHeader back = TDataHeader::Decode(bytes);
  EXPECT_EQ(back.ChangeCounter, h.ChangeCounter);
  EXPECT_EQ(back.SignatureDigest, h.SignatureDigest);
  EXPECT_EQ(back.NextRecordNumber, h.NextRecordNumber);
  EXPECT_EQ(back.LastAutoInc, -1);
  EXPECT_DOUBLE_EQ(back.LastUpdated(), 45000.5);
  EXPECT_EQ(back.Description, "Orders");
  EXPECT_TRUE(back.Encrypted);
  EXPECT_EQ(back.PasswordCheck, h.PasswordCheck);
  EXPECT_EQ(back.LocaleId, 1031u);
  EXPECT_EQ(back.UserMinorVersion, 65535);
  // WorkingFlag is written by Encode but Decode always leaves it 0.
  EXPECT_EQ(back.WorkingFlag, 0);  // ignored when read
  uint8_t again[512];
  // WorkingFlag is restored before re-encoding so that a byte-for-byte match proves every other
  // item survives the round trip.
  back.WorkingFlag = 1;
  back.Encode(again);
  EXPECT_EQ(0, std::memcmp(bytes, again, sizeof bytes));
}

// The text area runs from 72 to 171, exactly 100 bytes, so the cut keeps a long description from
// spilling into the Encrypted byte.
TEST(TableHeader, DescriptionIsCutTo100Characters) {
  TDataHeader h;
  h.Description = std::string(150, 'x');
  uint8_t bytes[512];
  h.Encode(bytes);
  EXPECT_EQ(bytes[71], 100);
  EXPECT_EQ(bytes[172], 0);  // the Encrypted flag right after the string is untouched
  EXPECT_EQ(TDataHeader::Decode(bytes).Description, std::string(100, 'x'));
}

// Descriptor layout checked below: number at 0; name length at 2 with up to 60 characters from 3;
// description length at 63 with up to 100 characters from 64. Type follows at 164, then subtype,
// size, scale and physical size. Offset is at 172 and the flags at 174 and 175. Default, minimum
// and maximum texts each take 101 bytes from 176, 277 and 378.
TEST(TableHeader, FieldDescriptorItemsAtTheirOffsets) {
  TFieldDescriptor f = MakeField(3, "Amount", kTypeBcd);
  f.FieldDescription = "Net amount";
  f.FieldScale = 2;
  // Sizes are derived so that the physical size of 34 is encoded.
  DeriveFieldSizes(f);
  f.FieldOffset = 0x1234;
  f.Required = true;
  f.CharCase = kCharCaseUpper;
  f.DefaultValue = "0";
  f.MinValue = "-5";
  f.MaxValue = "100.25";
  f.Hidden = true;

  uint8_t bytes[768];
  std::memset(bytes, 0xCC, sizeof bytes);
  f.Encode(bytes);
  EXPECT_EQ(le::GetI16(bytes + 0), 3);
  EXPECT_EQ(bytes[2], 6);
  EXPECT_EQ(0, std::memcmp(bytes + 3, "Amount", 6));
  EXPECT_EQ(bytes[63], 10);
  EXPECT_EQ(0, std::memcmp(bytes + 64, "Net amount", 10));
  EXPECT_EQ(bytes[164], kTypeBcd);
  EXPECT_EQ(bytes[165], 0);
  // FieldSize stays 0 for BCD: a size on a fixed-size type is rejected elsewhere.
  EXPECT_EQ(le::GetU16(bytes + 166), 0);
  EXPECT_EQ(bytes[168], 2);
  EXPECT_EQ(le::GetU16(bytes + 169), 34);
  EXPECT_EQ(bytes[171], 2);
  EXPECT_EQ(le::GetU16(bytes + 172), 0x1234);
  EXPECT_EQ(bytes[174], 1);
  EXPECT_EQ(bytes[175], 2);
  EXPECT_EQ(bytes[176], 1);
  EXPECT_EQ(bytes[177], '0');
  EXPECT_EQ(bytes[277], 2);
  EXPECT_EQ(0, std::memcmp(bytes + 278, "-5", 2));
  EXPECT_EQ(bytes[378], 6);
  EXPECT_EQ(0, std::memcmp(bytes + 379, "100.25", 6));
  EXPECT_EQ(bytes[479], 0);
  EXPECT_EQ(bytes[480], 0);
  // Hidden is written at 485, inside an area that is otherwise zero-filled.
  EXPECT_EQ(bytes[485], 1);
  for (int i = 481; i < 768; ++i) {
    if (i != 485) {
      ASSERT_EQ(bytes[i], 0) << i;
    }
  }

  TFieldDescriptor back = TFieldDescriptor::Decode(bytes);
  EXPECT_EQ(back.FieldNumber, 3);
  EXPECT_EQ(back.FieldName, "Amount");
  EXPECT_EQ(back.FieldDescription, "Net amount");
  EXPECT_EQ(back.PhysicalSize, 34);
  EXPECT_EQ(back.FieldOffset, 0x1234);
  EXPECT_TRUE(back.Required);
  EXPECT_EQ(back.CharCase, kCharCaseUpper);
  EXPECT_EQ(back.MaxValue, "100.25");
  // Hidden was written at 485, but Decode does not read the area from 481 onward.
  EXPECT_FALSE(back.Hidden);  // the working area is not read back

  // EncodeFieldDescriptors writes one 768-byte record per field back to back, so the second
  // field's number is at offset 768.
  std::vector<TFieldDescriptor> two{f, MakeField(4, "Flag", kTypeBoolean)};
  std::vector<uint8_t> area(2 * 768);
  EncodeFieldDescriptors(two, area.data());
  std::vector<TFieldDescriptor> decoded = DecodeFieldDescriptors(area.data(), 2);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[1].FieldName, "Flag");
  EXPECT_EQ(le::GetI16(area.data() + 768), 4);
}

// Index descriptor layout: name length at 0 and up to 60 characters from 1; KeyLength at 61; flag
// bytes from 126; field count at 130. DescFields take one byte each from 131, and IndexFields take
// int16 entries from 259, with room for 128 fields. A single byte at 515 is 0 here and 1 for the
// text index.
TEST(TableHeader, IndexDescriptorItemsAtTheirOffsets) {
  TIndexDescriptor d;
  d.IndexName = "ByName";
  d.KeyLength = 0x0102;
  d.Descending = false;
  d.NoCase = true;
  d.Unique = false;
  d.KeyCompression = kCompressionFull;
  d.IndexFieldCount = 2;
  d.DescFields[1] = 1;
  d.IndexFields[0] = 2;
  // The RecordID system field is encoded as int16 -1, written as FF FF at 261.
  d.IndexFields[1] = kRecordIDFieldNumber;

  uint8_t bytes[768];
  std::memset(bytes, 0xCC, sizeof bytes);
  d.Encode(bytes);
  EXPECT_EQ(bytes[0], 6);
  EXPECT_EQ(0, std::memcmp(bytes + 1, "ByName", 6));
  EXPECT_EQ(bytes[61], 0x02);
  EXPECT_EQ(bytes[62], 0x01);
  // Bytes 63 to 125 must be zero-filled, not left as 0xCC.
  for (int i = 63; i < 126; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[126], 0);
  EXPECT_EQ(bytes[127], 1);
  EXPECT_EQ(bytes[128], 0);
  EXPECT_EQ(bytes[129], 3);
  EXPECT_EQ(bytes[130], 2);
  EXPECT_EQ(bytes[131], 0);
  EXPECT_EQ(bytes[132], 1);
  EXPECT_EQ(bytes[259], 2);
  EXPECT_EQ(bytes[260], 0);
  EXPECT_EQ(bytes[261], 0xFF);
  EXPECT_EQ(bytes[262], 0xFF);
  EXPECT_EQ(bytes[515], 0);
  for (int i = 516; i < 768; ++i) ASSERT_EQ(bytes[i], 0) << i;

  TIndexDescriptor back = TIndexDescriptor::Decode(bytes);
  EXPECT_EQ(back.IndexName, "ByName");
  EXPECT_EQ(back.KeyLength, 0x0102);
  EXPECT_TRUE(back.NoCase);
  EXPECT_FALSE(back.Unique);
  EXPECT_EQ(back.IndexFieldCount, 2);
  EXPECT_EQ(back.IndexFields[1], -1);
  EXPECT_EQ(back.DescFields[1], 1);

  // The same buffer is reused without clearing: Encode must overwrite every byte it owns.
  TIndexDescriptor text = TextIndexDescriptor(std::vector<int16_t>{2});
  text.Encode(bytes);
  EXPECT_EQ(bytes[0], 8);
  EXPECT_EQ(0, std::memcmp(bytes + 1, "Sys Text", 8));
  // The text index carries a fixed key length of 68. CheckIndexDescriptors rejects 64 in that
  // slot.
  EXPECT_EQ(le::GetU16(bytes + 61), 68);
  EXPECT_EQ(bytes[129], 3);
  EXPECT_EQ(bytes[515], 1);

  TIndexDescriptor primary = DefaultPrimaryIndex();
  EXPECT_TRUE(IsDefaultPrimary(primary));
  // 5 is one Integer key segment, 4 + 1. Because the index is unique, no suffix is added.
  EXPECT_EQ(primary.KeyLength, 5);
  EXPECT_TRUE(primary.Unique);
  EXPECT_TRUE(primary.IndexName.empty());
}

// System field names match ignoring case and surrounding spaces and get negative numbers: recordid
// is -1 and recordhash is -2. An unknown name gives 0.
TEST(TableHeader, SystemFieldsByNameAndNumber) {
  SampleTable t;
  EXPECT_EQ(FieldNumberOf(t.fields, "recordid"), -1);
  EXPECT_EQ(FieldNumberOf(t.fields, " RECORDHASH "), -2);
  EXPECT_EQ(FieldNumberOf(t.fields, "name"), 2);
  EXPECT_EQ(FieldNumberOf(t.fields, "Missing"), 0);
  const TFieldDescriptor* id = FieldByNumber(t.fields, -1);
  ASSERT_NE(id, nullptr);
  // The RecordID descriptor is synthesised at offset 5, and the 16-byte hash at offset 9. Together
  // they fill the 25-byte record prefix up to the first user field.
  EXPECT_EQ(id->FieldOffset, 5);
  EXPECT_EQ(id->FieldType, kTypeInteger);
  const TFieldDescriptor* hash = FieldByNumber(t.fields, -2);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->FieldOffset, 9);
  EXPECT_EQ(hash->PhysicalSize, 16);
  EXPECT_EQ(hash->FieldSubType, kSubtypeRecordHash);
  // FieldByNumber returns null for 0, for a number past the last field, and for an unknown
  // negative number.
  EXPECT_EQ(FieldByNumber(t.fields, 0), nullptr);
  EXPECT_EQ(FieldByNumber(t.fields, 5), nullptr);
  EXPECT_EQ(FieldByNumber(t.fields, -3), nullptr);
}

TEST(TableHeader, VersionAndSignatureOnOpen) {
  const Md5Digest standard = Md5Of("QZXNGZ_OAC");
  const Md5Digest other = Md5Of("MYENGINE");
  TDataHeader h;
  h.SignatureDigest = standard;
  h.FieldCount = 1;
  // The second argument is the engine's own signature digest. The result is 0 when the table may
  // be opened, or an error code.
  EXPECT_EQ(CheckDataHeaderOnOpen(h, standard), 0);
  // Tables of the default signature open under an engine with another signature...
  EXPECT_EQ(CheckDataHeaderOnOpen(h, other), 0);
  // ...but not the reverse.
  h.SignatureDigest = other;
  EXPECT_EQ(CheckDataHeaderOnOpen(h, other), 0);
  EXPECT_EQ(CheckDataHeaderOnOpen(h, standard), VARSEK_BADSIGNATURE);

  h.SignatureDigest = standard;
  struct Case {
    uint8_t version;
    uint16_t code;
  } versions[] = {{0, VARSEK_OLDVERSION},
                  {5, VARSEK_OLDVERSION},
                  {6, 0},
                  {7, VARSEK_BADSIGNATURE},
                  {255, VARSEK_BADSIGNATURE}};
  // Only format version 6 is accepted. Older versions give OLDVERSION; newer ones are reported as
  // a signature mismatch.
  for (const Case& c : versions) {
    h.FormatVersion = c.version;
    EXPECT_EQ(CheckDataHeaderOnOpen(h, standard), c.code) << int(c.version);
  }
  h.FormatVersion = 6;
  // Past the 1024-field limit that ValidateFieldDefinitions also enforces, so the header is
  // treated as corrupt.
  h.FieldCount = 1025;
  EXPECT_EQ(CheckDataHeaderOnOpen(h, standard), VARSEK_HEADERCORRUPT);
}

TEST(TableHeader, ConsistentHeaderPasses) {
  SampleTable t;
  EXPECT_EQ(CheckHeader(t.header, t.fields, t.FileSize(3), true), 0);
  // An empty table: the file ends where the records start.
  t.header.NextRecordNumber = 1;
  // With NextRecordNumber 1 there are no records, so the only valid size is DataStart().
  EXPECT_EQ(CheckHeader(t.header, t.fields, t.header.DataStart(), true), 0);
  // The derived sizes are what the table uses, whatever the descriptor held.
  t.fields[1].PhysicalSize = 0;
  t.header.NextRecordNumber = 4;
  EXPECT_EQ(CheckHeader(t.header, t.fields, t.FileSize(3), true), 0);
  EXPECT_EQ(t.fields[1].PhysicalSize, 11);
}

TEST(TableHeader, InconsistentHeadersAreCorrupt) {
  using Mutation = void (*)(SampleTable&, uint64_t&);
  struct Case {
    const char* what;
    Mutation mutate;
    uint16_t code;
  } cases[] = {
      {"record count one short", [](SampleTable& t, uint64_t&) { t.header.NextRecordNumber = 3; },
       VARSEK_HEADERCORRUPT},
      {"record count one over", [](SampleTable& t, uint64_t&) { t.header.NextRecordNumber = 5; },
       VARSEK_HEADERCORRUPT},
      {"partial record", [](SampleTable&, uint64_t& size) { size += 1; }, VARSEK_HEADERCORRUPT},
      {"record size", [](SampleTable& t, uint64_t&) { t.header.RecordSize += 8; },
       VARSEK_HEADERCORRUPT},
      {"field count", [](SampleTable& t, uint64_t&) { t.header.FieldCount = 3; },
       VARSEK_HEADERCORRUPT},
      {"no fields",
       [](SampleTable& t, uint64_t&) {
         // The field count is cleared along with the fields, so the empty-table rule is tested
         // rather than a count mismatch.
         t.fields.clear();
         t.header.FieldCount = 0;
       },
       VARSEK_HEADERCORRUPT},
      {"duplicate name", [](SampleTable& t, uint64_t&) { t.fields[1].FieldName = " id "; },
       VARSEK_HEADERCORRUPT},
      {"empty name", [](SampleTable& t, uint64_t&) { t.fields[0].FieldName.clear(); },
       VARSEK_HEADERCORRUPT},
      {"name starts with digit", [](SampleTable& t, uint64_t&) { t.fields[0].FieldName = "1D"; },
       VARSEK_HEADERCORRUPT},
      {"field number", [](SampleTable& t, uint64_t&) { t.fields[1].FieldNumber = 7; },
       VARSEK_HEADERCORRUPT},
      {"field offset", [](SampleTable& t, uint64_t&) { t.fields[1].FieldOffset += 1; },
       VARSEK_HEADERCORRUPT},
      {"type zero", [](SampleTable& t, uint64_t&) { t.fields[0].FieldType = 0; },
       VARSEK_HEADERCORRUPT},
      {"unknown type", [](SampleTable& t, uint64_t&) { t.fields[0].FieldType = 13; },
       VARSEK_HEADERCORRUPT},
      {"string too long", [](SampleTable& t, uint64_t&) { t.fields[1].FieldSize = 513; },
       VARSEK_HEADERCORRUPT},
      {"size on Integer", [](SampleTable& t, uint64_t&) { t.fields[0].FieldSize = 4; },
       VARSEK_HEADERCORRUPT},
      {"scale on Integer", [](SampleTable& t, uint64_t&) { t.fields[0].FieldScale = 1; },
       VARSEK_HEADERCORRUPT},
      {"bad default", [](SampleTable& t, uint64_t&) { t.fields[0].DefaultValue = "abc"; },
       VARSEK_HEADERCORRUPT},
      {"default on BLOB", [](SampleTable& t, uint64_t&) { t.fields[3].DefaultValue = "x"; },
       VARSEK_HEADERCORRUPT},
      {"free record beyond end", [](SampleTable& t, uint64_t&) { t.header.FirstFreeRecord = 4; },
       VARSEK_HEADERCORRUPT},
      {"negative free record", [](SampleTable& t, uint64_t&) { t.header.FirstFreeRecord = -1; },
       VARSEK_HEADERCORRUPT},
      {"BLOB count", [](SampleTable& t, uint64_t&) { t.header.BlobFieldCount = 0; },
       VARSEK_HEADERCORRUPT},
      {"page size", [](SampleTable& t, uint64_t&) { t.header.IndexPageSize = 0; },
       VARSEK_HEADERCORRUPT},
      {"block size", [](SampleTable& t, uint64_t&) { t.header.BlobBlockSize = 0; },
       VARSEK_HEADERCORRUPT},
      {"locale", [](SampleTable& t, uint64_t&) { t.header.LocaleId = 1033; },
       VARSEK_CANNOTLOADLDDRV},
  };
  for (const Case& c : cases) {
    SampleTable t;
    // Each case starts from a fresh, valid table and a three-record file size, so exactly one rule
    // is broken per case.
    uint64_t size = t.FileSize(3);
    c.mutate(t, size);
    // Every case is reported as HEADERCORRUPT except an unsupported locale, which gets its own
    // code.
    EXPECT_EQ(CheckHeader(t.header, t.fields, size, false), c.code) << c.what;
  }
}

// Dates are checked against the calendar, so 29 February is valid only in a leap year. Times
// accept 12-hour forms up to 12, and keywords match in any case. Timestamps accept a date alone, a
// time alone, or the date keyword. Booleans accept only words, integer types are range-checked at
// their exact limits, and a BLOB accepts only empty text.
TEST(TableHeader, ValueTexts) {
  struct Case {
    uint8_t type;
    const char* text;
    bool valid;
  } cases[] = {
      {kTypeString, "anything at all", true},
      {kTypeBlob, "", true},
      {kTypeBlob, "x", false},
      {kTypeDate, "CURRENT_DATE", true},
      {kTypeDate, "2024-02-29", true},
      {kTypeDate, "2023-02-29", false},
      {kTypeDate, "12:00", false},
      {kTypeTime, "current_time", true},
      {kTypeTime, "23:59:59.999", true},
      {kTypeTime, "12:30 PM", true},
      {kTypeTime, "13:30 PM", false},
      {kTypeTime, "24:00", false},
      {kTypeTimestamp, "CURRENT_TIMESTAMP", true},
      {kTypeTimestamp, "CURRENT_DATE", true},
      {kTypeTimestamp, "2024-01-31 08:15:00", true},
      {kTypeTimestamp, "2024-01-31", true},
      {kTypeTimestamp, "08:15", true},
      {kTypeTimestamp, "2024-01-32 08:15", false},
      {kTypeBoolean, "true", true},
      {kTypeBoolean, "FALSE", true},
      {kTypeBoolean, "1", false},
      {kTypeSmallInt, "-32768", true},
      {kTypeSmallInt, "32768", false},
      {kTypeWord, "65535", true},
      {kTypeWord, "-1", false},
      {kTypeInteger, "-2147483648", true},
      {kTypeInteger, "2147483648", false},
      {kTypeInteger, "1.5", false},
      {kTypeLargeInt, "-9223372036854775808", true},
      {kTypeLargeInt, "9223372036854775808", false},
      {kTypeFloat, "-1.5e3", true},
      {kTypeFloat, "1,5", false},
      {kTypeBcd, "12.3456", true},
      {kTypeBcd, "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidValueText(c.type, c.text), c.valid) << int(c.type) << " '" << c.text << "'";
  }
}

// ValidateFieldDefinitions returns the first error with the offending field name. A null fieldName
// skips the name check for that case.
TEST(TableHeader, FieldDefinitionRules) {
  using Mutation = void (*)(std::vector<TFieldDescriptor>&);
  struct Case {
    const char* what;
    Mutation mutate;
    uint16_t code;
    const char* fieldName;
  } cases[] = {
      {"valid", [](std::vector<TFieldDescriptor>&) {}, 0, ""},
      {"no fields", [](std::vector<TFieldDescriptor>& f) { f.clear(); }, VARSEK_FLDLIMIT, ""},
      {"system name", [](std::vector<TFieldDescriptor>& f) { f[1].FieldName = "recordid"; },
       VARSEK_INVALIDFIELDNAME, "recordid"},
      {"duplicate name", [](std::vector<TFieldDescriptor>& f) { f[1].FieldName = "ID "; },
       VARSEK_INVALIDFIELDNAME, "ID "},
      {"bad first character", [](std::vector<TFieldDescriptor>& f) { f[1].FieldName = "-x"; },
       VARSEK_INVALIDFIELDNAME, "-x"},
      {"name too long",
       [](std::vector<TFieldDescriptor>& f) { f[1].FieldName = std::string(61, 'n'); },
       VARSEK_INVALIDFIELDNAME, nullptr},
      {"duplicate number", [](std::vector<TFieldDescriptor>& f) { f[1].FieldNumber = 1; },
       VARSEK_INVALIDFLDTYPE, "Name"},
      {"string size 0", [](std::vector<TFieldDescriptor>& f) { f[1].FieldSize = 0; },
       VARSEK_INVALIDFLDTYPE, "Name"},
      {"wide size 257",
       [](std::vector<TFieldDescriptor>& f) {
         f[1].FieldSubType = kSubtypeWideChar;
         f[1].FieldSize = 257;
       },
       VARSEK_INVALIDFLDTYPE, "Name"},
      {"size on Integer", [](std::vector<TFieldDescriptor>& f) { f[0].FieldSize = 4; },
       VARSEK_INVALIDFLDTYPE, "ID"},
      {"compression on String", [](std::vector<TFieldDescriptor>& f) { f[1].Compression = 1; },
       VARSEK_INVALIDFLDTYPE, "Name"},
      {"compression 10", [](std::vector<TFieldDescriptor>& f) { f[3].Compression = 10; },
       VARSEK_INVALIDFLDTYPE, "Notes"},
      {"bad minimum", [](std::vector<TFieldDescriptor>& f) { f[0].MinValue = "low"; },
       VARSEK_INVALIDVCHKSTRUCT, "ID"},
  };
  for (const Case& c : cases) {
    SampleTable t;
    c.mutate(t.fields);
    TSchemaError error = ValidateFieldDefinitions(t.fields);
    EXPECT_EQ(error.Code, c.code) << c.what;
    // The 61-character name case passes null, so only its code is compared.
    if (c.fieldName) {
      EXPECT_EQ(error.FieldName, c.fieldName) << c.what;
    }
  }
  std::vector<TFieldDescriptor> many;
  // Word fields have no size, so only the count can fail: 1025 is over the limit, and after
  // pop_back the 1024 fields pass.
  for (int i = 1; i <= 1025; ++i) many.push_back(MakeField(i, "F" + std::to_string(i), kTypeWord));
  EXPECT_EQ(ValidateFieldDefinitions(many).Code, VARSEK_FLDLIMIT);
  many.pop_back();
  EXPECT_FALSE(ValidateFieldDefinitions(many).Failed());
}

// Builds an unvalidated descriptor. KeyLength, DescFields and the trimmed name are filled in later
// by the validators.
TIndexDescriptor MakeIndex(std::string name, std::vector<int16_t> fields, bool unique = false) {
  TIndexDescriptor d;
  d.IndexName = std::move(name);
  d.Unique = unique;
  d.IndexFieldCount = uint8_t(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) d.IndexFields[i] = fields[i];
  return d;
}

TEST(TableHeader, IndexDefinitionRules) {
  SampleTable t;
  // Secondary index on Name (11 + 1) and ID (4 + 1), not unique: 17 + 4 suffix.
  TIndexDescriptor by_name = MakeIndex(" ByName ", {2, 1});
  by_name.Descending = true;
  // On success the validator trims the name, sets KeyLength, and copies Descending into DescFields
  // for each indexed field; entries past the field count stay 0.
  TSchemaError ok = ValidateSecondaryIndex({}, by_name, t.fields, 4096);
  ASSERT_FALSE(ok.Failed()) << ok.Code;
  EXPECT_EQ(by_name.KeyLength, 21);
  EXPECT_EQ(by_name.IndexName, "ByName");
  EXPECT_EQ(by_name.DescFields[0], 1);
  EXPECT_EQ(by_name.DescFields[1], 1);
  EXPECT_EQ(by_name.DescFields[2], 0);

  // BCD counts 8 key bytes, not 34.
  TIndexDescriptor by_amount = MakeIndex("ByAmount", {3}, true);
  ASSERT_FALSE(ValidateSecondaryIndex({}, by_amount, t.fields, 4096).Failed());
  // A unique index adds no suffix: 8 + 1 = 9.
  EXPECT_EQ(by_amount.KeyLength, 9);

  std::vector<TIndexDescriptor> existing{by_name};
  struct Case {
    const char* what;
    TIndexDescriptor index;
    uint16_t code;
    const char* fieldName;
  } cases[] = {
      {"no name", MakeIndex("  ", {1}), VARSEK_INDEXNAMEREQUIRED, ""},
      {"bad name", MakeIndex("1st", {1}), VARSEK_INVALIDINDEXNAME, ""},
      {"same name", MakeIndex("byname", {1}), VARSEK_INDEXEXISTS, ""},
      {"BLOB field", MakeIndex("ByNotes", {4}), VARSEK_SEARCHCOLREQD, "Notes"},
      {"unknown field", MakeIndex("ByNine", {9}), VARSEK_INVALIDIDXDESC, "9"},
      {"field zero", MakeIndex("ByZero", {0}), VARSEK_INVALIDIDXDESC, "0"},
      {"no fields", MakeIndex("Empty", {}), VARSEK_INVALIDKEY, ""},
  };
  for (Case& c : cases) {
    TSchemaError error = ValidateSecondaryIndex(existing, c.index, t.fields, 4096);
    EXPECT_EQ(error.Code, c.code) << c.what;
    EXPECT_EQ(error.FieldName, c.fieldName) << c.what;
  }

  // Too many fields in one index.
  TIndexDescriptor wide = MakeIndex("Wide", {1});
  wide.IndexFieldCount = 129;
  EXPECT_EQ(ValidateSecondaryIndex({}, wide, t.fields, 4096).Code, VARSEK_INDEXLIMIT);

  // Key length limit: (1024 - 13) / 3 = 337 segment bytes with 1 KB pages.
  std::vector<TFieldDescriptor> strings{MakeField(1, "A", kTypeString, 335),
                                        MakeField(2, "B", kTypeString, 336)};
  uint16_t record_size, blobs;
  ASSERT_FALSE(LayoutFields(strings, record_size, blobs).Failed());
  TIndexDescriptor fits = MakeIndex("A", {1});
  EXPECT_FALSE(ValidateSecondaryIndex({}, fits, strings, 1024).Failed());
  EXPECT_EQ(fits.KeyLength, 337 + 4);
  TIndexDescriptor too_long = MakeIndex("B", {2});
  TSchemaError error = ValidateSecondaryIndex({}, too_long, strings, 1024);
  EXPECT_EQ(error.Code, VARSEK_INVALIDKEY);
  EXPECT_EQ(error.IndexName, "B");
  EXPECT_FALSE(ValidateSecondaryIndex({}, too_long, strings, 2048).Failed());

  // At most 30 secondary indexes.
  std::vector<TIndexDescriptor> thirty(30, by_amount);
  TIndexDescriptor more = MakeIndex("More", {1});
  EXPECT_EQ(ValidateSecondaryIndex(thirty, more, t.fields, 4096).Code, VARSEK_INDEXLIMIT);
}

TEST(TableHeader, PrimaryIndexRules) {
  SampleTable t;
  TIndexDescriptor primary = MakeIndex("Named", {1}, false);
  // The first argument is the current primary index. Replacing the default is allowed, and the new
  // primary is unnamed, unique and has KeyLength 4 + 1 = 5.
  ASSERT_FALSE(ValidatePrimaryIndex(DefaultPrimaryIndex(), primary, t.fields, 4096).Failed());
  EXPECT_TRUE(primary.IndexName.empty());
  EXPECT_TRUE(primary.Unique);
  EXPECT_EQ(primary.KeyLength, 5);
  TIndexDescriptor again = MakeIndex("", {2});
  // Once a non-default primary exists, defining another is refused.
  EXPECT_EQ(ValidatePrimaryIndex(primary, again, t.fields, 4096).Code, VARSEK_PRIMARYKEYREDEFINE);
}

TEST(TableHeader, TextIndexFields) {
  SampleTable t;
  // The text index accepts String and Memo fields. An Integer field is reported by name under the
  // fixed name Sys Text.
  EXPECT_FALSE(ValidateTextIndex(std::vector<int16_t>{2, 4}, t.fields).Failed());
  TSchemaError error = ValidateTextIndex(std::vector<int16_t>{2, 1}, t.fields);
  EXPECT_EQ(error.Code, VARSEK_SEARCHCOLREQD);
  EXPECT_EQ(error.FieldName, "ID");
  EXPECT_EQ(error.IndexName, "Sys Text");
  // A BLOB with the graphic subtype is refused, as is the RecordID system field (-1).
  t.fields[3].FieldSubType = kSubtypeGraphic;
  EXPECT_EQ(ValidateTextIndex(std::vector<int16_t>{4}, t.fields).Code, VARSEK_SEARCHCOLREQD);
  EXPECT_EQ(ValidateTextIndex(std::vector<int16_t>{-1}, t.fields).Code, VARSEK_INVALIDIDXDESC);
}

// 32 slots: slot 0 holds the primary index, slots 1 to 30 the secondaries, and slot 31 the text
// index.
struct IndexSlots {
  std::vector<TIndexDescriptor> slots;
  IndexSlots() : slots(32) {
    slots[0] = DefaultPrimaryIndex();
    slots[31] = TextIndexDescriptor();
  }
};

TEST(TableHeader, IndexDescriptorConsistency) {
  SampleTable t;
  IndexSlots good;
  good.slots[1] = MakeIndex("ByName", {2});
  // Validated so that the secondaries carry the key lengths CheckIndexDescriptors recomputes.
  ASSERT_FALSE(ValidateSecondaryIndex({}, good.slots[1], t.fields, 4096).Failed());
  good.slots[2] = MakeIndex("ByID", {1}, true);
  ASSERT_FALSE(ValidateSecondaryIndex({}, good.slots[2], t.fields, 4096).Failed());
  good.slots[31] = TextIndexDescriptor(std::vector<int16_t>{2, 4});
  // The second argument is the number of secondary indexes in use, here slots 1 and 2.
  ASSERT_EQ(CheckIndexDescriptors(good.slots, 2, t.fields, 4096), 0);

  using Mutation = void (*)(std::vector<TIndexDescriptor>&, int&);
  struct Case {
    const char* what;
    Mutation mutate;
  } cases[] = {
      {"too many secondaries", [](std::vector<TIndexDescriptor>&, int& n) { n = 31; }},
      {"named primary", [](std::vector<TIndexDescriptor>& s, int&) { s[0].IndexName = "P"; }},
      {"primary not unique", [](std::vector<TIndexDescriptor>& s, int&) { s[0].Unique = false; }},
      {"duplicate name", [](std::vector<TIndexDescriptor>& s, int&) { s[2].IndexName = "BYNAME"; }},
      {"key length", [](std::vector<TIndexDescriptor>& s, int&) { s[1].KeyLength += 1; }},
      {"gap", [](std::vector<TIndexDescriptor>& s, int&) { s[2].IndexFields[2] = 1; }},
      {"no fields", [](std::vector<TIndexDescriptor>& s, int&) { s[2].IndexFieldCount = 0; }},
      {"BLOB field", [](std::vector<TIndexDescriptor>& s, int&) { s[2].IndexFields[0] = 4; }},
      {"text slot name", [](std::vector<TIndexDescriptor>& s, int&) { s[31].IndexName = "Text"; }},
      {"text key length", [](std::vector<TIndexDescriptor>& s, int&) { s[31].KeyLength = 64; }},
      {"text field type", [](std::vector<TIndexDescriptor>& s, int&) { s[31].IndexFields[0] = 1; }},
  };
  for (const Case& c : cases) {
    // Each case mutates its own copy of the valid slots and count, so exactly one rule is broken.
    std::vector<TIndexDescriptor> slots = good.slots;
    int count = 2;
    c.mutate(slots, count);
    EXPECT_EQ(CheckIndexDescriptors(slots, count, t.fields, 4096), VARSEK_HEADERCORRUPT) << c.what;
  }
}

TEST(TableHeader, PasswordCheckUnlocksOnlyItsPassword) {
  CryptoHooks hooks;
  Md5Digest digest = PasswordDigest("Secret");
  auto context = hooks.ContextFor(digest);
  TDataHeader header;
  header.Encrypted = true;
  header.PasswordCheck = hooks.PasswordCheckFor(*context, digest);
  EXPECT_NE(header.PasswordCheck, digest);
  EXPECT_TRUE(PasswordUnlocks(header, hooks, *context, digest));

  // PasswordDigest keeps case, so the lowercase password produces a different digest and does not
  // unlock the table.
  Md5Digest other_digest = PasswordDigest("secret");  // passwords compare with case
  auto other_context = hooks.ContextFor(other_digest);
  EXPECT_FALSE(PasswordUnlocks(header, hooks, *other_context, other_digest));

  header.Encrypted = false;
  // An unencrypted header unlocks with any password.
  EXPECT_TRUE(PasswordUnlocks(header, hooks, *other_context, other_digest));
}

TEST(TableHeader, SchemaErrorsRaiseWithTheirNames) {
  TEngineErrorReporter reporter;
  try {
    // The schema error carries the code, field name and index name, and the table name is supplied
    // at the raise. All four appear in the thrown EVARSEKEngineError.
    RaiseSchemaError(reporter, {VARSEK_SEARCHCOLREQD, "Notes", "ByNotes"}, "orders");
    // Reached only if RaiseSchemaError returns instead of throwing.
    FAIL() << "no exception";
  } catch (const EVARSEKEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), VARSEK_SEARCHCOLREQD);
    EXPECT_EQ(e.FieldName(), "Notes");
    EXPECT_EQ(e.IndexName(), "ByNotes");
    EXPECT_EQ(e.TableName(), "orders");
    // The message quotes the field, index and table names in that order after the error number.
    EXPECT_STREQ(e.what(),
                 "VARSEK Engine Error # 12292 Invalid field 'Notes' specified for the index "
                 "'ByNotes' in the table 'orders'");
  }
}

}  // namespace
}  // namespace varsek
