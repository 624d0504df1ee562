/*
 * Tests how index keys are built and compared. TKeyLayout is set up from an index descriptor, the
 * field list, an optional locale and a collation table. BuildKey turns a record into a
 * fixed-length key, and CompareKeys, the Fill/Lowest/Highest calls and the offset queries work on
 * those bytes. Without a locale, the tests expect ascending keys to order the same way as memcmp
 * of their bytes. A locale changes the order of strings, and non-unique indexes add an ascending
 * RecordID suffix.
 */
#include "engine/storage/index_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "platform/os_locale.h"
#include "schema_test_support.h"

namespace varsek {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::MakeField;

// Every field takes the same direction: DescFields is 1 for all of them when descending is set.
TIndexDescriptor MakeIndex(std::vector<int16_t> fields, bool unique, bool descending = false,
                           bool no_case = false) {
  TIndexDescriptor d;
  d.IndexName = "Test";
  d.Unique = unique;
  d.Descending = descending;
  d.NoCase = no_case;
  d.IndexFieldCount = uint8_t(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    d.IndexFields[i] = fields[i];
    d.DescFields[i] = descending ? 1 : 0;
  }
  return d;
}

Bytes KeyBytes(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(uint8_t(b));
  return out;
}

class IndexKeys : public ::testing::Test {
 protected:
  // Field numbers run from 1 in the same order as fields_, so F(number) reads fields_[number - 1].
  enum : int16_t {
    kName = 1,
    kSmall,
    kCount,
    kBig,
    kWord,
    kFlag,
    kPrice,
    kStamp,
    kDay,
    kClock,
    kAmount,
    kRaw,
    kWide
  };

  void SetUp() override {
    fields_ = {
        MakeField(kName, "Name", kTypeString, 10),
        MakeField(kSmall, "Small", kTypeSmallInt),
        MakeField(kCount, "Count", kTypeInteger),
        MakeField(kBig, "Big", kTypeLargeInt),
        MakeField(kWord, "Word", kTypeWord),
        MakeField(kFlag, "Flag", kTypeBoolean),
        MakeField(kPrice, "Price", kTypeFloat),
        MakeField(kStamp, "Stamp", kTypeTimestamp),
        MakeField(kDay, "Day", kTypeDate),
        MakeField(kClock, "Clock", kTypeTime),
        MakeField(kAmount, "Amount", kTypeBcd),
        MakeField(kRaw, "Raw", kTypeBytes, 2),
        MakeField(kWide, "Wide", kTypeString, 4, kSubtypeWideChar),
    };
    // Scale 4 is set before LayoutFields so that the layout sees it.
    fields_[kAmount - 1].FieldScale = 4;
    ASSERT_FALSE(LayoutFields(fields_, recordSize_, blobs_).Failed());
  }

  const TFieldDescriptor& F(int number) const { return fields_[size_t(number - 1)]; }
  Bytes NewRecord(int32_t record_id = 1) const {
    Bytes r(recordSize_, 0);
    SetRecordID(r.data(), record_id);
    return r;
  }

  // Locale id 0 stands for no locale; BuildCollationTable(0) then gives the identity table.
  TKeyLayout Layout(const TIndexDescriptor& index, uint32_t locale_id = 0) const {
    TKeyLayout layout;
    const platform::Locale* locale = platform::Locale::Get(locale_id);
    TSchemaError error = layout.Init(index, fields_, locale, BuildCollationTable(locale_id));
    EXPECT_FALSE(error.Failed()) << error.Code;
    return layout;
  }

  static Bytes Key(const TKeyLayout& layout, const Bytes& record) {
    // The buffer is prefilled with 0xAA, so any byte BuildKey leaves unwritten shows up in the
    // trimmed key.
    Bytes key(kMaxKeyLength, 0xAA);
    layout.BuildKey(record.data(), key.data());
    key.resize(layout.KeyLength());
    return key;
  }

  std::vector<TFieldDescriptor> fields_;
  uint16_t recordSize_ = 0, blobs_ = 0;
};

// Signed integers become a presence byte followed by big-endian bytes with the sign bit flipped: 0
// gives 80 00 00 00 and -1 gives 7F FF FF FF. Word and Boolean values are not flipped: 65535 gives
// FF FF. A Date 0x01020304 is encoded as a signed integer, giving 81 02 03 04.
TEST_F(IndexKeys, IntegerEncodings) {
  struct Case {
    int16_t field;
    int64_t value;
    Bytes key;
  } cases[] = {
      {kCount, -1, KeyBytes({1, 0x7F, 0xFF, 0xFF, 0xFF})},
      {kCount, 0, KeyBytes({1, 0x80, 0, 0, 0})},
      {kCount, 1, KeyBytes({1, 0x80, 0, 0, 1})},
      {kWord, 65535, KeyBytes({1, 0xFF, 0xFF})},
      {kFlag, 1, KeyBytes({1, 0, 1})},
      {kSmall, -1, KeyBytes({1, 0x7F, 0xFF})},
      {kBig, -1, KeyBytes({1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {kDay, 0x01020304, KeyBytes({1, 0x81, 2, 3, 4})},
  };
  for (const Case& c : cases) {
    TKeyLayout layout = Layout(MakeIndex({c.field}, true));
    Bytes record = NewRecord();
    ASSERT_TRUE(PutInt(record.data(), F(c.field), c.value));
    EXPECT_EQ(Key(layout, record), c.key) << c.field << " " << c.value;
  }
  // A NULL Integer: presence 0 and the encoding of the zeroed value.
  TKeyLayout layout = Layout(MakeIndex({kCount}, true));
  // A NULL Integer has presence byte 0 followed by the encoding of zero (80 00 00 00), so it sorts
  // before every value.
  EXPECT_EQ(Key(layout, NewRecord()), KeyBytes({0, 0x80, 0, 0, 0}));
  uint8_t out[4];
  // INT32_MIN encodes to all zero bytes and decodes back to the same value.
  EncodeKeyInt32(INT32_MIN, out);
  EXPECT_EQ(Bytes(out, out + 4), KeyBytes({0, 0, 0, 0}));
  EXPECT_EQ(DecodeKeyInt32(out), INT32_MIN);
}

// Positive doubles get their sign bit set: 1.0, which is 3FF0..., becomes BF F0 .... Negative
// doubles have every bit inverted: -1.0, which is BFF0..., becomes 40 0F FF .... Minus zero
// encodes exactly like zero.
TEST_F(IndexKeys, DoubleEncodings) {
  auto encode = [](double v) {
    Bytes out(8);
    EncodeKeyDouble(v, out.data());
    return out;
  };
  EXPECT_EQ(encode(0.0), KeyBytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(-0.0), encode(0.0));
  EXPECT_LT(encode(-1.0), encode(-0.0));
  EXPECT_LT(encode(0.0), encode(1.0));
  EXPECT_EQ(encode(1.0), KeyBytes({0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(-1.0), KeyBytes({0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(IndexKeys, BcdEntersAsCurrencyInteger) {
  // Key length 9 is one presence byte plus 8 bytes of the currency integer.
  TKeyLayout layout = Layout(MakeIndex({kAmount}, true));
  EXPECT_EQ(layout.KeyLength(), 9);
  Bytes record = NewRecord();
  const uint8_t bcd[34] = {6, 4, 0x12, 0x34, 0x56};  // 12.3456
  PutField(record.data(), F(kAmount), bcd, sizeof bcd, nullptr);
  // 12.3456 at scale 4 is 123456 = 0x1E240, written big-endian with the sign flipped as 80 00 00
  // 00 00 01 E2 40.
  EXPECT_EQ(Key(layout, record), KeyBytes({1, 0x80, 0, 0, 0, 0, 0x01, 0xE2, 0x40}));
}

// Setters for one value of a field; nullptr stands for NULL.
using Setter = std::function<void(const TFieldDescriptor&, uint8_t*)>;

Setter Int(int64_t v) {
  return [v](const TFieldDescriptor& f, uint8_t* r) { PutInt(r, f, v); };
}
Setter Dbl(double v) {
  return [v](const TFieldDescriptor& f, uint8_t* r) { PutDouble(r, f, v); };
}
Setter Str(std::string v) {
  return [v](const TFieldDescriptor& f, uint8_t* r) { PutString(r, f, v, nullptr); };
}
Setter Wide(std::u16string v) {
  return [v](const TFieldDescriptor& f, uint8_t* r) { PutWideString(r, f, v); };
}
Setter Money(int64_t currency) {
  return [currency](const TFieldDescriptor& f, uint8_t* r) {
    uint8_t bcd[34];
    CurrencyToBcd(currency, f.FieldScale, bcd);
    PutField(r, f, bcd, sizeof bcd, nullptr);
  };
}
Setter Raw(Bytes v) {
  return
      [v](const TFieldDescriptor& f, uint8_t* r) { PutField(r, f, v.data(), v.size(), nullptr); };
}

// For each type, each value list runs NULL first and then ascending values. Every pair is checked
// in both directions, for unique and non-unique indexes alike.
TEST_F(IndexKeys, KeyOrderEqualsValueOrder) {
  struct Table {
    int16_t field;
    std::vector<Setter> ascending;  // NULL first, then values in ascending order
  } tables[] = {
      {kSmall, {nullptr, Int(-32768), Int(-1), Int(0), Int(1), Int(32767)}},
      {kCount, {nullptr, Int(INT32_MIN), Int(-70000), Int(-1), Int(0), Int(1), Int(INT32_MAX)}},
      {kBig, {nullptr, Int(INT64_MIN), Int(-1), Int(0), Int(1LL << 40), Int(INT64_MAX)}},
      {kWord, {nullptr, Int(0), Int(1), Int(255), Int(256), Int(65535)}},
      {kFlag, {nullptr, Int(0), Int(1)}},
      {kPrice,
       {nullptr, Dbl(-1e300), Dbl(-1.5), Dbl(-1e-300), Dbl(0.0), Dbl(1e-300), Dbl(2.5),
        Dbl(1e300)}},
      {kStamp, {nullptr, Dbl(0.0), Dbl(86400000.0), Dbl(63849000000000.0)}},
      {kDay, {nullptr, Int(1), Int(693594), Int(738000)}},
      {kClock, {nullptr, Int(0), Int(1000), Int(86399999)}},
      {kAmount,
       {nullptr, Money(-1000000000), Money(-10000), Money(-1), Money(0), Money(1), Money(123456),
        Money(INT64_MAX)}},
      {kName,
       {nullptr, Str("A"), Str("AB"), Str("ABC"), Str("B"), Str("a"), Str("b"), Str("\xE9")}},
      {kRaw, {nullptr, Raw({0, 0}), Raw({0, 1}), Raw({1, 0}), Raw({0xFF, 0xFF})}},
      {kWide,
       {nullptr, Wide(u"A"), Wide(u"AB"), Wide(u"\u00E9"), Wide(u"\u0100"), Wide(u"\u0100A")}},
  };
  for (const Table& t : tables) {
    for (bool descending : {false, true}) {
      for (bool unique : {true, false}) {
        TKeyLayout layout = Layout(MakeIndex({t.field}, unique, descending));
        std::vector<Bytes> keys;
        for (size_t i = 0; i < t.ascending.size(); ++i) {
          // Reverse RecordIDs so that the suffix cannot be what orders the keys.
          Bytes record = NewRecord(int32_t(100 - i));
          if (t.ascending[i]) t.ascending[i](F(t.field), record.data());
          keys.push_back(Key(layout, record));
        }
        for (size_t i = 0; i < keys.size(); ++i) {
          for (size_t j = 0; j < keys.size(); ++j) {
            // The expected sign follows the positions in the list: +1, 0 or -1.
            int expected = (i > j) - (i < j);
            if (descending) expected = -expected;
            ASSERT_EQ(layout.CompareKeys(keys[i].data(), keys[j].data(), layout.KeyLength()),
                      expected)
                << "field " << t.field << " desc " << descending << " unique " << unique << " " << i
                << " vs " << j;
            // The byte comparison only holds for ascending keys; descending keys are tested
            // through CompareKeys alone.
            if (!descending) {
              // Without a locale, ascending keys order as their bytes.
              int bytes = std::memcmp(keys[i].data(), keys[j].data(), keys[i].size());
              ASSERT_EQ((bytes > 0) - (bytes < 0), expected) << t.field << " " << i << " " << j;
            }
          }
        }
      }
    }
  }
}

// A non-unique key is the 5-byte field followed by a 4-byte RecordID suffix, for 9 bytes in all.
// The suffix is encoded like an integer key (2 gives 80 00 00 02), so record -5 sorts before 2,
// and 2 before 10.
TEST_F(IndexKeys, EqualValuesInANonUniqueIndexOrderByRecordID) {
  TKeyLayout layout = Layout(MakeIndex({kCount}, false));
  EXPECT_EQ(layout.KeyLength(), 9);
  EXPECT_EQ(layout.SuffixOffset(), 5);
  Bytes a = NewRecord(2), b = NewRecord(10), c = NewRecord(-5);
  for (Bytes* r : {&a, &b, &c}) PutInt(r->data(), F(kCount), 42);
  Bytes ka = Key(layout, a), kb = Key(layout, b), kc = Key(layout, c);
  EXPECT_EQ(Bytes(ka.begin() + 5, ka.end()), KeyBytes({0x80, 0, 0, 2}));
  EXPECT_EQ(layout.CompareKeys(ka.data(), kb.data(), 9), -1);
  EXPECT_EQ(layout.CompareKeys(kc.data(), ka.data(), 9), -1);
  // Over the field alone they are equal.
  EXPECT_EQ(layout.CompareKeys(ka.data(), kb.data(), 5), 0);
  // The suffix stays ascending in a descending index.
  TKeyLayout down = Layout(MakeIndex({kCount}, false, true));
  // Even in a descending index the suffix stays ascending, so record 2 still comes before record
  // 10.
  EXPECT_EQ(down.CompareKeys(Key(down, a).data(), Key(down, b).data(), 9), -1);
}

// Without a locale, case-insensitive keys are upper-cased, including the Latin-1 letter E4 mapping
// to C4, while case-sensitive keys keep byte order, so "C" sorts before "b". Under locale 1033 "b"
// comes before "C", and case still separates keys unless the index ignores it.
TEST_F(IndexKeys, CaseInsensitiveAndLocaleOrder) {
  auto key_of = [&](const TKeyLayout& layout, const char* text) {
    Bytes record = NewRecord();
    PutString(record.data(), F(kName), text, nullptr);
    return Key(layout, record);
  };
  // Without a locale: case-insensitive keys are upper-cased, case-sensitive ones order by byte.
  TKeyLayout no_case = Layout(MakeIndex({kName}, true, false, true));
  EXPECT_EQ(key_of(no_case, "abc"), key_of(no_case, "ABC"));
  EXPECT_EQ(key_of(no_case,
                   "\xE4"
                   "bc"),
            key_of(no_case,
                   "\xC4"
                   "BC"));  // ANSI mapping
  TKeyLayout bytes = Layout(MakeIndex({kName}, true));
  // 12 is the full key length of the 10-character Name field.
  EXPECT_EQ(bytes.CompareKeys(key_of(bytes, "ABC").data(), key_of(bytes, "abc").data(), 12), -1);
  EXPECT_EQ(bytes.CompareKeys(key_of(bytes, "C").data(), key_of(bytes, "b").data(), 12), -1);

  if (platform::Locale::Get(1033) == nullptr) GTEST_SKIP() << "locale 1033 not available";
  TKeyLayout locale = Layout(MakeIndex({kName}, true), 1033);
  EXPECT_EQ(locale.CompareKeys(key_of(locale, "b").data(), key_of(locale, "C").data(), 12), -1);
  EXPECT_NE(locale.CompareKeys(key_of(locale, "abc").data(), key_of(locale, "ABC").data(), 12), 0);
  EXPECT_EQ(locale.CompareKeys(key_of(locale, "abc").data(), key_of(locale, "abd").data(), 12), -1);
  TKeyLayout locale_no_case = Layout(MakeIndex({kName}, true, false, true), 1033);
  EXPECT_EQ(locale_no_case.CompareKeys(key_of(locale_no_case, "abc").data(),
                                       key_of(locale_no_case, "ABC").data(), 12),
            0);
  TKeyLayout locale_down = Layout(MakeIndex({kName}, true, true), 1033);
  EXPECT_EQ(
      locale_down.CompareKeys(key_of(locale_down, "b").data(), key_of(locale_down, "C").data(), 12),
      1);
}

// 0x10000001 and 0x10000002 differ only in the fifth key byte, so comparing 1 or 4 bytes finds
// them equal and comparing 5 does not; a length of 0 always compares equal.
TEST_F(IndexKeys, ComparingAShortPrefix) {
  TKeyLayout layout = Layout(MakeIndex({kCount}, true));
  Bytes a = NewRecord(), b = NewRecord();
  PutInt(a.data(), F(kCount), 0x10000001);
  PutInt(b.data(), F(kCount), 0x10000002);
  Bytes ka = Key(layout, a), kb = Key(layout, b);
  EXPECT_EQ(layout.CompareKeys(ka.data(), kb.data(), 1), 0);  // presence bytes only
  EXPECT_EQ(layout.CompareKeys(ka.data(), kb.data(), 4), 0);
  EXPECT_EQ(layout.CompareKeys(ka.data(), kb.data(), 5), -1);
  EXPECT_EQ(layout.CompareKeys(ka.data(), kb.data(), 0), 0);
}

// A partial search for the prefix "ab" on a String index: the low key finds the first key with
// the prefix, and the range up to the high key holds exactly the keys with it. Under a locale
// upper and lower case sort together, so the range also holds "AB..." while an exact match over
// the partial length still tells the cases apart.
TEST_F(IndexKeys, PartialSearchAndRange) {
  const char* words[] = {"a", "aa", "ab", "abc", "abz", "ac", "b", "AB", "ABC", "AC"};
  std::vector<uint32_t> locales{0};
  if (platform::Locale::Get(1033) != nullptr) locales.push_back(1033);
  for (uint32_t locale_id : locales) {
    for (bool descending : {false, true}) {
      for (bool unique : {true, false}) {
        TKeyLayout layout = Layout(MakeIndex({kName, kCount}, unique, descending), locale_id);
        Bytes probe = NewRecord();
        PutString(probe.data(), F(kName), "ab", nullptr);
        // Presence byte plus two characters: 1 + 2 = 3.
        size_t p = layout.PartialKeyLength(0, 2);
        ASSERT_EQ(p, 3u);
        Bytes probe_key = Key(layout, probe), low = probe_key, high = probe_key;
        layout.FillKeyLow(low.data(), p);
        layout.FillKeyHigh(high.data(), p);
        for (size_t i = 0; i < std::size(words); ++i) {
          Bytes record = NewRecord(int32_t(i + 1));
          PutString(record.data(), F(kName), words[i], nullptr);
          // Count differs for every word, so the second field cannot decide whether a key falls in
          // the range.
          PutInt(record.data(), F(kCount), int32_t(i) - 3);
          Bytes key = Key(layout, record);
          size_t n = layout.KeyLength();
          bool in_range = layout.CompareKeys(low.data(), key.data(), n) <= 0 &&
                          layout.CompareKeys(key.data(), high.data(), n) <= 0;
          std::string word = words[i];
          // rfind with position 0 tests whether the word starts with "ab".
          bool byte_prefix = word.rfind("ab", 0) == 0;
          bool any_case_prefix = byte_prefix || word.rfind("AB", 0) == 0;
          EXPECT_EQ(in_range, locale_id != 0 ? any_case_prefix : byte_prefix)
              << word << " locale " << locale_id << " desc " << descending;
          EXPECT_EQ(layout.CompareKeys(key.data(), probe_key.data(), p) == 0, byte_prefix)
              << word << " locale " << locale_id;
        }
      }
    }
  }
}

// LowestKey and HighestKey must bound keys built from extreme values: minimum and maximum
// RecordIDs, "\xFF\xFF" and "zz" names, INT32 and INT64 limits, ±1e308, and an all-FF or all-zero
// hash. This is checked for indexes that include the RecordID and hash pseudo-fields.
TEST_F(IndexKeys, LowestAndHighestBoundEveryKey) {
  std::vector<TIndexDescriptor> indexes{MakeIndex({kName}, true),
                                        MakeIndex({kName, kCount}, false, true),
                                        MakeIndex({kCount, kPrice}, false),
                                        MakeIndex({kWide, kAmount}, true, true),
                                        MakeIndex({kRecordIDFieldNumber}, true),
                                        MakeIndex({kRecordHashFieldNumber, kFlag}, false)};
  std::vector<uint32_t> locales{0};
  if (platform::Locale::Get(1033) != nullptr) locales.push_back(1033);
  for (uint32_t locale_id : locales) {
    for (const TIndexDescriptor& index : indexes) {
      TKeyLayout layout = Layout(index, locale_id);
      Bytes lowest(layout.KeyLength()), highest(layout.KeyLength());
      layout.LowestKey(lowest.data());
      layout.HighestKey(highest.data());
      for (int i = 0; i < 6; ++i) {
        // Records 0 and 1 differ only in their RecordID, with every field left NULL; records 2 to
        // 5 fill in extreme values.
        Bytes record = NewRecord(i == 0 ? INT32_MIN : (i == 1 ? INT32_MAX : i));
        if (i > 1) {
          PutString(record.data(), F(kName), i == 2 ? "\xFF\xFF" : (i == 3 ? "zz" : "0"), nullptr);
          PutInt(record.data(), F(kCount), i == 4 ? INT32_MAX : INT32_MIN);
          PutDouble(record.data(), F(kPrice), i == 5 ? 1e308 : -1e308);
          PutWideString(record.data(), F(kWide), i == 2 ? u"\uFFFF" : u"a");
          Money(i == 3 ? INT64_MAX : INT64_MIN)(F(kAmount), record.data());
          PutInt(record.data(), F(kFlag), 1);
          Md5Digest hash;
          hash.fill(uint8_t(i == 4 ? 0xFF : 0));
          SetRecordHash(record.data(), hash);
        }
        Bytes key = Key(layout, record);
        EXPECT_LE(layout.CompareKeys(lowest.data(), key.data(), layout.KeyLength()), 0)
            << "record " << i << " locale " << locale_id;
        EXPECT_GE(layout.CompareKeys(highest.data(), key.data(), layout.KeyLength()), 0)
            << "record " << i << " locale " << locale_id;
      }
    }
  }
}

// With Name (12 bytes), Count (5) and RecordID (5) plus the 4-byte suffix, the key is 26 bytes.
// PartialKeyLength(n, chars) counts n whole fields and then a presence byte and chars characters
// of the next field: (1, 2) = 12 + 1 + 2 = 15. A character count of 0 with no field count means
// every index field, 22 bytes.
TEST_F(IndexKeys, SegmentsAndOffsets) {
  TIndexDescriptor index = MakeIndex({kName, kCount, kRecordIDFieldNumber}, false);
  index.DescFields[1] = 1;
  TKeyLayout layout = Layout(index);
  ASSERT_EQ(layout.FieldCount(), 3);
  EXPECT_EQ(layout.Segment(0).KeyOffset, 0);
  EXPECT_EQ(layout.Segment(1).KeyOffset, 12);
  EXPECT_EQ(layout.Segment(2).KeyOffset, 17);
  EXPECT_EQ(layout.KeyLength(), 12 + 5 + 5 + 4);
  EXPECT_EQ(layout.PartialKeyLength(1, 0), 12u);
  EXPECT_EQ(layout.PartialKeyLength(0, 3), 4u);
  EXPECT_EQ(layout.PartialKeyLength(1, 2), 15u);  // a partial length counts the next field
  EXPECT_EQ(layout.PartialKeyLength(0, 0), 22u);  // all index fields
  EXPECT_EQ(layout.PartialKeyLength(3, 0), 22u);
  EXPECT_EQ(layout.FieldTypeAtOffset(0), kTypeString);
  EXPECT_EQ(layout.FieldTypeAtOffset(11), kTypeString);
  EXPECT_EQ(layout.FieldTypeAtOffset(12), kTypeInteger);
  // Only bytes 12 to 16, the Count segment, are descending; the RecordID field and the suffix are
  // not.
  EXPECT_FALSE(layout.DescendingAtOffset(11));
  EXPECT_TRUE(layout.DescendingAtOffset(12));
  EXPECT_TRUE(layout.DescendingAtOffset(16));
  EXPECT_FALSE(layout.DescendingAtOffset(17));
  EXPECT_FALSE(layout.DescendingAtOffset(23));  // the suffix

  // RecordID as an index field: always present, the record's identifier.
  Bytes record = NewRecord(-1);
  Bytes key = Key(layout, record);
  // The RecordID field is always present: -1 gives 01 7F FF FF FF at bytes 17 to 21.
  EXPECT_EQ(Bytes(key.begin() + 17, key.begin() + 22), KeyBytes({1, 0x7F, 0xFF, 0xFF, 0xFF}));

  // FillKeyLow from inside the second segment keeps the bytes before the offset.
  PutInt(record.data(), F(kCount), 0x01020304);
  key = Key(layout, record);
  Bytes filled = key;
  // FillKeyLow from byte 14 keeps bytes 0 to 13. It fills the rest of the descending Count segment
  // with FF, since high bytes sort first there, and zeroes the ascending bytes 17 to 25.
  layout.FillKeyLow(filled.data(), 14);
  EXPECT_EQ(Bytes(filled.begin(), filled.begin() + 14), Bytes(key.begin(), key.begin() + 14));
  EXPECT_EQ(Bytes(filled.begin() + 14, filled.begin() + 17), KeyBytes({0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(filled.begin() + 17, filled.end()), Bytes(9, 0));
  // FillKeyHigh does the opposite: it zeroes the descending Count bytes and sets the ascending
  // tail to FF.
  layout.FillKeyHigh(filled.data(), 12);
  EXPECT_EQ(Bytes(filled.begin() + 12, filled.begin() + 17), Bytes(5, 0));  // descending
  EXPECT_EQ(Bytes(filled.begin() + 17, filled.end()), Bytes(9, 0xFF));
}

// A text key is 68 bytes: a presence byte, the field number big-endian in bytes 1 and 2, the
// upper-cased word zero-padded from byte 3 to byte 63, and the encoded record id in bytes 64 to 67
// (7 gives 80 00 00 07). Keys order by field, then word, then record.
TEST_F(IndexKeys, TextIndexKeys) {
  TKeyLayout layout = Layout(TextIndexDescriptor(std::vector<int16_t>{kName}));
  ASSERT_TRUE(layout.IsTextIndex());
  EXPECT_EQ(layout.KeyLength(), 68);
  Bytes key(68);
  layout.BuildTextKey(2, "hello", 7, key.data());
  Bytes expected(68, 0);
  expected[0] = 1;
  expected[2] = 2;
  std::memcpy(expected.data() + 3, "HELLO", 5);
  expected[64] = 0x80;
  expected[67] = 7;
  EXPECT_EQ(key, expected);

  auto text = [&](uint16_t field, const char* word, int32_t id) {
    Bytes k(68);
    layout.BuildTextKey(field, word, id, k.data());
    return k;
  };
  EXPECT_EQ(layout.CompareKeys(text(1, "zebra", 1).data(), text(2, "apple", 1).data(), 68), -1);
  EXPECT_EQ(layout.CompareKeys(text(2, "apple", 9).data(), text(2, "apples", 1).data(), 68), -1);
  EXPECT_EQ(layout.CompareKeys(text(2, "apple", 1).data(), text(2, "APPLE", 2).data(), 68), -1);
  // Both words are upper-cased, so over the first 64 bytes "apple" and "APPLE" are equal and only
  // the record id separates them.
  EXPECT_EQ(layout.CompareKeys(text(2, "apple", 1).data(), text(2, "APPLE", 2).data(), 64), 0);

  // A prefix search for "HEL*".
  size_t p = layout.PartialKeyLength(0, 3);
  EXPECT_EQ(p, 6u);
  Bytes low = text(2, "hel", 0), high = low;
  layout.FillKeyLow(low.data(), p);
  layout.FillKeyHigh(high.data(), p);
  for (const char* word : {"hel", "hello", "help", "helzzz"}) {
    Bytes k = text(2, word, 5);
    EXPECT_LE(layout.CompareKeys(low.data(), k.data(), 68), 0) << word;
    EXPECT_GE(layout.CompareKeys(high.data(), k.data(), 68), 0) << word;
    EXPECT_EQ(layout.CompareKeys(low.data(), k.data(), p), 0) << word;
  }
  for (const char* word : {"he", "hem", "a"}) {
    Bytes k = text(2, word, 5);
    bool inside = layout.CompareKeys(low.data(), k.data(), 68) <= 0 &&
                  layout.CompareKeys(high.data(), k.data(), 68) >= 0;
    EXPECT_FALSE(inside) << word;
  }
  EXPECT_GT(layout.CompareKeys(high.data(), text(2, "help", INT32_MAX).data(), 68), 0);
  EXPECT_LT(layout.CompareKeys(high.data(), text(3, "a", 0).data(), 68), 0);

  Bytes lowest(68), highest(68);
  layout.LowestKey(lowest.data());
  layout.HighestKey(highest.data());
  EXPECT_EQ(lowest, Bytes(68, 0));
  EXPECT_EQ(Bytes(highest.begin(), highest.begin() + 3), Bytes(3, 0xFF));
  EXPECT_EQ(Bytes(highest.begin() + 64, highest.end()), Bytes(4, 0xFF));
  EXPECT_GT(layout.CompareKeys(highest.data(), text(65535, "\xFF", INT32_MAX).data(), 68), 0);

  EXPECT_EQ(layout.FieldTypeAtOffset(0), kTypeWord);
  EXPECT_EQ(layout.FieldTypeAtOffset(3), kTypeWord);
  EXPECT_EQ(layout.FieldTypeAtOffset(4), kTypeString);
  EXPECT_EQ(layout.FieldTypeAtOffset(63), kTypeString);
  EXPECT_EQ(layout.FieldTypeAtOffset(64), kTypeInteger);

  // Words beyond 60 characters are cut.
  layout.BuildTextKey(1, std::string(70, 'x'), 1, key.data());
  // A 70-character word keeps 60 characters, at bytes 3 to 62, and byte 63 stays zero.
  EXPECT_EQ(key[62], 'X');
  EXPECT_EQ(key[63], 0);
}

// Without a locale, and for an id that is no locale, the table is the identity. For locale 1033 it
// is a permutation that leaves 0 to 30 in place, and from 31 on consecutive entries compare
// non-decreasing under the locale.
TEST(CollationTable, IdentityWithoutLocaleAndSortedWithOne) {
  TCollationTable identity = BuildCollationTable(0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(identity[size_t(i)], i);
  EXPECT_EQ(BuildCollationTable(0x7FFF1234), identity);  // not a locale

  const platform::Locale* locale = platform::Locale::Get(1033);
  if (locale == nullptr) GTEST_SKIP() << "locale 1033 not available";
  TCollationTable table = BuildCollationTable(1033);
  std::vector<bool> seen(256, false);
  for (int i = 0; i < 256; ++i) {
    if (i <= 30) {
      ASSERT_EQ(table[size_t(i)], i);
    }
    ASSERT_FALSE(seen[table[size_t(i)]]) << i;
    seen[table[size_t(i)]] = true;
  }
  for (int i = 31; i < 255; ++i) {
    char a = char(table[size_t(i)]), b = char(table[size_t(i + 1)]);
    ASSERT_LE(locale->Compare(&a, 1, &b, 1, false), 0) << i;
  }
}

TEST_F(IndexKeys, DefinitionsThatGiveNoLayout) {
  TKeyLayout layout;
  // Field 20 does not exist: Init reports INVALIDIDXDESC, names the field by its number, and
  // leaves the key length at 0.
  TSchemaError error =
      layout.Init(MakeIndex({20}, true), fields_, nullptr, IdentityCollationTable());
  EXPECT_EQ(error.Code, VARSEK_INVALIDIDXDESC);
  EXPECT_EQ(error.FieldName, "20");
  EXPECT_EQ(layout.KeyLength(), 0);

  std::vector<TFieldDescriptor> with_blob = fields_;
  with_blob.push_back(MakeField(14, "Notes", kTypeBlob, 0, kSubtypeMemo));
  uint16_t record_size, blobs;
  ASSERT_FALSE(LayoutFields(with_blob, record_size, blobs).Failed());
  // A memo blob cannot be an index field.
  error = layout.Init(MakeIndex({14}, true), with_blob, nullptr, IdentityCollationTable());
  EXPECT_EQ(error.Code, VARSEK_SEARCHCOLREQD);
  EXPECT_EQ(error.FieldName, "Notes");

  std::vector<TFieldDescriptor> long_strings;
  for (int i = 1; i <= 9; ++i) {
    long_strings.push_back(MakeField(i, "S" + std::to_string(i), kTypeString, 512));
  }
  ASSERT_FALSE(LayoutFields(long_strings, record_size, blobs).Failed());
  // Nine 512-character strings give a key longer than the maximum key length allows.
  error = layout.Init(MakeIndex({1, 2, 3, 4, 5, 6, 7, 8, 9}, true), long_strings, nullptr,
                      IdentityCollationTable());
  EXPECT_EQ(error.Code, VARSEK_INVALIDKEY);
}

}  // namespace
}  // namespace varsek
