// The parameter collection: shared values of same-named parameters, types taken from values,
// and the parameter block a statement binds (layout, null flags, BLOB hand-over, the wire form
// and the way back from a block to parameters).
#include "components/query_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_test_support.h"
#include "components/query_component.h"
#include "engine/storage/field_types.h"
#include "engine/util/little_endian.h"
#include "framework/date_time.h"
#include "framework/errors.h"

namespace varsek {
namespace {

using testing::DatabaseErrorOf;

// Names match without regard to case, so "Id" and "ID" share one value and ParamByName("iD")
// returns the first of them; an empty name never joins another, and an unknown name raises a
// database error whose text names the parameter.
TEST(QueryParamsTest, SameNamedParametersShareOneValue) {
  TVARSEKParams params;
  TVARSEKParam& first = params.CreateParam(TFieldType::ftUnknown, "Id");
  TVARSEKParam& second = params.CreateParam(TFieldType::ftUnknown, "ID");
  TVARSEKParam& unnamed_a = params.CreateParam(TFieldType::ftUnknown, "");
  TVARSEKParam& unnamed_b = params.CreateParam(TFieldType::ftUnknown, "");
  // Setting a 32-bit integer through the second parameter types the shared value as ftInteger and
  // marks it bound, which is why both checks read through the first parameter.
  second.SetValue(TVariant(int32_t(42)));
  EXPECT_EQ(first.Value(), TVariant(int32_t(42)));
  EXPECT_EQ(first.DataType(), TFieldType::ftInteger);
  EXPECT_TRUE(first.Bound());
  // Clearing through either name nulls the shared value, so the other name reads null too.
  first.Clear();
  EXPECT_TRUE(second.IsNull());
  // Parameters without a name stand for themselves.
  unnamed_a.SetValue(TVariant("a"));
  // unnamed_b stays null and unbound although unnamed_a got a value, since two empty names are
  // kept apart.
  EXPECT_TRUE(unnamed_b.IsNull());
  EXPECT_FALSE(unnamed_b.Bound());
  EXPECT_EQ(&params.ParamByName("iD"), &first);
  EXPECT_EQ(DatabaseErrorOf([&] { params.ParamByName("missing"); }),
            "Parameter 'missing' nicht gefunden");
}

// An ftUnknown parameter takes its type from the first value it gets, one case per variant kind; a
// null value leaves it ftUnknown. A type set at creation is kept, and a later type change drops
// the value.
TEST(QueryParamsTest, TypeFollowsTheFirstValueAndATypeChangeClearsIt) {
  struct Case {
    TVariant Value;
    TFieldType Type;
  };
  const Case cases[] = {
      {TVariant(int16_t(1)), TFieldType::ftSmallint},
      {TVariant(int32_t(1)), TFieldType::ftInteger},
      {TVariant(int64_t(1)), TFieldType::ftLargeint},
      {TVariant(1.5), TFieldType::ftFloat},
      {TVariant::FromDateTime(EncodeDate(2024, 1, 2)), TFieldType::ftDateTime},
      {TVariant("x"), TFieldType::ftString},
      {TVariant(true), TFieldType::ftBoolean},
      {TVariant::Null(), TFieldType::ftUnknown},
  };
  for (const Case& c : cases) {
    TVARSEKParams params;
    TVARSEKParam& param = params.CreateParam(TFieldType::ftUnknown, "p");
    param.SetValue(c.Value);
    EXPECT_EQ(param.DataType(), c.Type) << c.Value.TypeName();
  }
  TVARSEKParams params;
  TVARSEKParam& param = params.CreateParam(TFieldType::ftString, "p");
  param.SetValue(TVariant(int32_t(5)));  // a set type stays
  EXPECT_EQ(param.DataType(), TFieldType::ftString);
  // The parameters have no designing owner, so this is run-time behaviour: the value is cleared
  // even though 5 would convert to an integer.
  param.SetDataType(TFieldType::ftInteger);
  EXPECT_TRUE(param.IsNull());
}

// At design time a value is converted to the parameter's new type (cleared when it does not
// convert, or the type has no variant form); at run time a new type clears it.
TEST(QueryParamsTest, ANewTypeConvertsTheValueAtDesignTime) {
  // A designing owner component puts SetDataType into conversion mode; each case starts from a
  // fresh collection owned by it.
  TComponent designer(nullptr);
  designer.SetDesigning(true);
  struct Case {
    TVariant Value;
    TFieldType NewType;
    TVariant Expected;  // null: cleared
  };
  const Case cases[] = {
      {TVariant("42"), TFieldType::ftInteger, TVariant(int32_t(42))},
      {TVariant(int32_t(7)), TFieldType::ftString, TVariant("7")},
      {TVariant(int32_t(3)), TFieldType::ftFloat, TVariant(3.0)},
      {TVariant(int32_t(1)), TFieldType::ftBoolean, TVariant(true)},
      {TVariant(int64_t(1) << 40), TFieldType::ftLargeint, TVariant(int64_t(1) << 40)},
      {TVariant("not a number"), TFieldType::ftInteger, TVariant::Null()},
      {TVariant("x"), TFieldType::ftBlob, TVariant::Null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value.AsString());
    TVARSEKParams params;
    params.SetOwnerComponent(&designer);
    TVARSEKParam& param = params.CreateParam(TFieldType::ftUnknown, "p");
    param.SetValue(c.Value);
    param.SetDataType(c.NewType);
    EXPECT_EQ(param.DataType(), c.NewType);
    // ASSERT ends the case when the null state differs, so the value checks below run only when a
    // converted value is expected.
    ASSERT_EQ(param.IsNull(), c.Expected.IsNull());
    if (!c.Expected.IsNull()) {
      // Both the variant type and the text form are compared, so a string "7" is not taken for the
      // integer 7.
      EXPECT_EQ(param.Value().Type(), c.Expected.Type());
      EXPECT_EQ(param.Value().AsString(), c.Expected.AsString());
    }
  }
  // The query's parameters follow the query's design state.
  TVARSEKQuery query;
  // The query creates parameter "a" from the ":a" in its SQL, and ParamByName on the query reaches
  // it.
  query.SetSQL("SELECT * FROM t WHERE a = :a");
  query.ParamByName("a").SetValue(TVariant("12"));
  query.ParamByName("a").SetDataType(TFieldType::ftInteger);
  // The query is not designing yet, so the type change drops "12" instead of converting it.
  EXPECT_TRUE(query.ParamByName("a").IsNull());
  // Once the query is designing, its parameters follow it, and the same two steps turn "12" into
  // the integer 12.
  query.SetDesigning(true);
  query.ParamByName("a").SetValue(TVariant("12"));
  query.ParamByName("a").SetDataType(TFieldType::ftInteger);
  EXPECT_EQ(query.ParamByName("a").Value().AsInteger(), 12);
}

// Each case puts a 4-byte integer "lead" first, so "p" gets field number 2 and offset 5 (one flag
// byte plus four value bytes). Its own flag is at Values[5] and its value starts at 6, so the
// block is 5 + 1 + Size bytes. ValueOf counts from 0, so ValueOf(1) is "p".
TEST(QueryParamsTest, BlockLayoutByType) {
  struct Case {
    TFieldType Type;
    TVariant Value;
    uint8_t EngineType, SubType;
    uint16_t Size;
    uint8_t Flag;
    std::string Bytes;  // the value bytes; for a BLOB the BLOB's data
  };
  // A 512-character text still fits an inline string slot of 513 bytes with its terminator. At 600
  // characters it is passed as a memo BLOB in an 8-byte slot instead.
  const std::string text512(512, 'a'), text600(600, 'b');
  // Worked bytes, little-endian: true is FF FF; -2 as smallint is FE FF; 258 is 0x0102, so 02 01
  // 00 00. A null keeps its slot zeroed with flag 0. "ab " loses its trailing blank under
  // ftString, but ftFixedChar keeps "   ".
  const Case cases[] = {
      {TFieldType::ftBoolean, TVariant(true), kTypeBoolean, 0, 2, 1, "\xFF\xFF"},
      {TFieldType::ftBoolean, TVariant(false), kTypeBoolean, 0, 2, 1, std::string(2, '\0')},
      {TFieldType::ftSmallint, TVariant(int32_t(-2)), kTypeSmallInt, 0, 2, 1, "\xFE\xFF"},
      {TFieldType::ftInteger, TVariant(int32_t(258)), kTypeInteger, 0, 4, 1,
       std::string("\x02\x01\0\0", 4)},
      {TFieldType::ftLargeint, TVariant(int64_t(1)), kTypeLargeInt, 0, 8, 1,
       std::string("\x01\0\0\0\0\0\0\0", 8)},
      {TFieldType::ftInteger, TVariant::Null(), kTypeInteger, 0, 4, 0, std::string(4, '\0')},
      {TFieldType::ftString, TVariant("ab "), kTypeString, 0, 4, 1, std::string("ab\0\0", 4)},
      // An all-blank text passes as null, unless the type keeps blanks.
      {TFieldType::ftString, TVariant("   "), kTypeString, 0, 4, 0, std::string(4, '\0')},
      {TFieldType::ftFixedChar, TVariant("   "), kTypeString, kSubtypeFixedChar, 4, 1,
       std::string("   \0", 4)},
      {TFieldType::ftString, TVariant(text512), kTypeString, 0, 513, 1, text512 + '\0'},
      {TFieldType::ftString, TVariant(text600), kTypeBlob, kSubtypeMemo, 8, 1, text600},
      {TFieldType::ftMemo, TVariant("memo"), kTypeBlob, kSubtypeMemo, 8, 1, "memo"},
      {TFieldType::ftBlob, TVariant(std::string("a\0b", 3)), kTypeBlob, 0, 8, 1,
       std::string("a\0b", 3)},
      {TFieldType::ftBytes, VarArrayOf({TVariant(int32_t(1)), TVariant(int32_t(255))}), kTypeBytes,
       0, 2, 1, "\x01\xFF"},
  };
  for (const Case& c : cases) {
    TVARSEKParams params;
    params.CreateParam(TFieldType::ftInteger, "lead").SetValue(TVariant(int32_t(7)));
    TVARSEKParam& param = params.CreateParam(c.Type, "p");
    param.SetValue(c.Value);
    const TParameterBlock block = params.ToBlock();
    ASSERT_EQ(block.Descriptors.size(), 2u);
    const TFieldDescriptor& d = block.Descriptors[1];
    const std::string what = "type " + std::to_string(int(c.Type)) + " " + c.Value.TypeName();
    EXPECT_EQ(d.FieldNumber, 2) << what;
    EXPECT_EQ(d.FieldName, "p") << what;
    EXPECT_EQ(d.FieldType, c.EngineType) << what;
    EXPECT_EQ(d.FieldSubType, c.SubType) << what;
    EXPECT_EQ(d.PhysicalSize, c.Size) << what;
    EXPECT_EQ(d.FieldOffset, 5) << what;  // after the lead's flag and 4 bytes
    EXPECT_EQ(block.Values.size(), 5u + 1u + c.Size) << what;
    EXPECT_EQ(block.Values[5], c.Flag) << what;
    // A BLOB slot starts with the 32-bit length of the data, and BlobOf gives the data held
    // outside the slot; for "a\0b" the length is 3, including the zero byte.
    if (c.EngineType == kTypeBlob) {
      EXPECT_EQ(le::GetU32(block.ValueOf(1)), c.Bytes.size()) << what;
      EXPECT_EQ(block.BlobOf(1), c.Bytes) << what;
    } else {
      // Other types are compared byte for byte over the whole PhysicalSize, padding included.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.ValueOf(1)), c.Size), c.Bytes)
          << what;
    }
  }
}

// A BCD parameter takes a 34-byte slot with scale 4. A date is a 32-bit day number and a time is
// milliseconds since midnight: 08:30 gives (8*60+30)*60*1000 = 30,600,000. A date-time is a 64-bit
// float timestamp.
TEST(QueryParamsTest, BcdDateAndTimeValues) {
  TVARSEKParams params;
  params.CreateParam(TFieldType::ftBCD, "b").SetValue(TVariant(12.5));
  const TDateTime when = EncodeDate(2024, 2, 29) + EncodeTime(8, 30, 0, 0);
  params.CreateParam(TFieldType::ftDate, "d").SetValue(TVariant::FromDateTime(when));
  params.CreateParam(TFieldType::ftTime, "t").SetValue(TVariant::FromDateTime(when));
  params.CreateParam(TFieldType::ftDateTime, "s").SetValue(TVariant::FromDateTime(when));
  const TParameterBlock block = params.ToBlock();
  EXPECT_EQ(block.Descriptors[0].PhysicalSize, 34);
  EXPECT_EQ(block.Descriptors[0].ScaleCopy, 4);
  EXPECT_EQ(le::GetI32(block.ValueOf(1)), DateTimeToDateNumber(when));
  EXPECT_EQ(le::GetI32(block.ValueOf(2)), (8 * 60 + 30) * 60 * 1000);
  EXPECT_EQ(le::GetF64(block.ValueOf(3)), DateTimeToTimeStamp(when));
  // And back: the reverse mapping gives the types and the values.
  TVARSEKParams back;
  // FromBlock rebuilds the parameters from the descriptors, mapping engine types back to field
  // types and decoding each slot.
  back.FromBlock(block);
  ASSERT_EQ(back.Count(), 4);
  EXPECT_EQ(back[0].DataType(), TFieldType::ftBCD);
  EXPECT_DOUBLE_EQ(back[0].Value().AsDouble(), 12.5);
  EXPECT_EQ(back[1].DataType(), TFieldType::ftDate);
  // Only the day number is compared, because a date slot keeps no time of day.
  EXPECT_EQ(DateTimeToDateNumber(back[1].Value().AsDateTime()), DateTimeToDateNumber(when));
  EXPECT_EQ(back[3].DataType(), TFieldType::ftDateTime);
  EXPECT_DOUBLE_EQ(DateTimeToTimeStamp(back[3].Value().AsDateTime()), DateTimeToTimeStamp(when));
}

// An unusable type makes ToBlock throw a message naming the field, even when a valid parameter
// comes before it. ftUnknown has its own message; the other types here share the "not supported"
// one.
TEST(QueryParamsTest, TypesThatCannotBePassedFailBeforeAnyDescriptor) {
  struct Case {
    TFieldType Type;
    const char* Message;
  };
  const Case cases[] = {
      {TFieldType::ftUnknown, "Typ für Feld 'bad' ist unbekannt"},
      {TFieldType::ftCursor, "Der Typ von Feld 'bad' wird nicht unterstützt"},
      {TFieldType::ftTimeStamp, "Der Typ von Feld 'bad' wird nicht unterstützt"},
      {TFieldType::ftVariant, "Der Typ von Feld 'bad' wird nicht unterstützt"},
      {TFieldType::ftOraBlob, "Der Typ von Feld 'bad' wird nicht unterstützt"},
  };
  for (const Case& c : cases) {
    TVARSEKParams params;
    params.CreateParam(TFieldType::ftInteger, "good").SetValue(TVariant(int32_t(1)));
    params.CreateParam(c.Type, "bad");
    // The lambda discards ToBlock's result; only the error text from DatabaseErrorOf is checked.
    EXPECT_EQ(DatabaseErrorOf([&] { params.ToBlock(); }), c.Message);
  }
}

// The parameters cover an inline integer, a memo BLOB, trimmed and fixed strings, a null and a
// binary BLOB with a zero byte. They go through EncodeParameterBlock and back through
// DecodeParameterBlock and FromBlock.
TEST(QueryParamsTest, WireFormRoundTripsAndRefusesTruncation) {
  TVARSEKParams params;
  params.CreateParam(TFieldType::ftInteger, "n").SetValue(TVariant(int32_t(-9)));
  params.CreateParam(TFieldType::ftMemo, "m").SetValue(TVariant("a memo text"));
  params.CreateParam(TFieldType::ftString, "s").SetValue(TVariant("text"));
  params.CreateParam(TFieldType::ftFixedChar, "f").SetValue(TVariant("fx "));
  params.CreateParam(TFieldType::ftWideString, "w");  // null
  params.CreateParam(TFieldType::ftGraphic, "g").SetValue(TVariant(std::string("\0\1", 2)));
  const std::vector<uint8_t> wire = EncodeParameterBlock(params.ToBlock());
  // The wire form starts with the parameter count as a little-endian 16-bit number, here 6.
  EXPECT_EQ(le::GetU16(wire.data()), 6);
  TParameterBlock decoded;
  size_t used = 0;
  ASSERT_TRUE(DecodeParameterBlock(wire.data(), wire.size(), decoded, used));
  // used reports how many bytes decoding consumed, so a buffer holding more after the block can be
  // read on from that point.
  EXPECT_EQ(used, wire.size());
  TVARSEKParams back;
  back.FromBlock(decoded);
  const std::vector<std::pair<TFieldType, TVariant>> expected = {
      {TFieldType::ftInteger, TVariant(int32_t(-9))},
      {TFieldType::ftMemo, TVariant("a memo text")},
      {TFieldType::ftString, TVariant("text")},
      {TFieldType::ftFixedChar, TVariant("fx ")},
      {TFieldType::ftWideString, TVariant::Null()},
      {TFieldType::ftGraphic, TVariant(std::string("\0\1", 2))}};
  ASSERT_EQ(back.Count(), int(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    // Names, types and values all survive. That includes the trailing blank of the fixed string,
    // the zero byte of "g" and the null of "w".
    EXPECT_EQ(back[int(i)].Name(), params[int(i)].Name());
    EXPECT_EQ(back[int(i)].DataType(), expected[i].first) << i;
    EXPECT_EQ(back[int(i)].Value(), expected[i].second) << i;
  }
  // Every shorter prefix is refused, whatever it cuts.
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    TParameterBlock partial;
    ASSERT_FALSE(DecodeParameterBlock(wire.data(), cut, partial, used)) << cut;
  }
}

// FromBlock checks a block's inner references as well as its size and throws a database error when
// either is wrong.
TEST(QueryParamsTest, DamagedBlockIsRefused) {
  TVARSEKParams params;
  params.CreateParam(TFieldType::ftMemo, "m").SetValue(TVariant("memo"));
  TParameterBlock block = params.ToBlock();
  // With the memo alone, its flag is byte 0 and its 8-byte slot is bytes 1 to 8. The length takes
  // bytes 1 to 4, so this overwrites the slot's second half.
  le::PutU32(block.Values.data() + 5, 7);  // a reference to no copy
  TVARSEKParams back;
  EXPECT_EQ(DatabaseErrorOf([&] { back.FromBlock(block); }), "Parameter block is damaged");
  // A fresh block is built because the one above was changed in place.
  block = params.ToBlock();
  block.Values.resize(4);  // cut inside the entry
  EXPECT_EQ(DatabaseErrorOf([&] { back.FromBlock(block); }), "Parameter block is damaged");
}

}  // namespace
}  // namespace varsek
