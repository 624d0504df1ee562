// Every field type written through the framework's fields, posted, and read back: the
// framework's field data formats and the engine's record encodings agree.
#include <gtest/gtest.h>

#include "component_test_support.h"
#include "components/table_component.h"
#include "framework/date_time.h"
#include "framework/field.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::MakeField;

class FieldValues : public ComponentTest {};

TEST_F(FieldValues, EveryTypeRoundTrips) {
  testing::CreateTable(
      scratch_.path(), "types",
      testing::MakeDefinition(
          {MakeField(1, "Id", kTypeInteger, 0, kSubtypeAutoInc), MakeField(2, "S", kTypeString, 12),
           MakeField(3, "Fixed", kTypeString, 4, kSubtypeFixedChar),
           MakeField(4, "Wide", kTypeString, 6, kSubtypeWideChar), MakeField(5, "D", kTypeDate),
           MakeField(6, "T", kTypeTime), MakeField(7, "TS", kTypeTimestamp),
           MakeField(8, "B", kTypeBoolean), MakeField(9, "Small", kTypeSmallInt),
           MakeField(10, "W", kTypeWord), MakeField(11, "F", kTypeFloat),
           MakeField(12, "C", kTypeFloat, 0, kSubtypeCurrency), MakeField(13, "Big", kTypeLargeInt),
           MakeField(14, "Raw", kTypeBytes, 4), MakeField(15, "Bin", kTypeBlob),
           [] {
             TFieldDescriptor bcd = MakeField(16, "Dec", kTypeBcd);
             // A scale of 2 lets 1234.56 be stored exactly.
             bcd.FieldScale = 2;
             return bcd;
           }()},
          {"", {1}}));
  TVARSEKTable table;
  table.SetDatabaseName(scratch_.path());
  table.SetTableName("types");
  table.Open();
  EXPECT_EQ(table.FieldByName("Id")->DataType(), TFieldType::ftAutoInc);
  EXPECT_EQ(table.FieldByName("Fixed")->DataType(), TFieldType::ftString);
  EXPECT_EQ(table.FieldByName("Wide")->DataType(), TFieldType::ftWideString);
  EXPECT_EQ(table.FieldByName("C")->DataType(), TFieldType::ftCurrency);
  EXPECT_EQ(table.FieldByName("Bin")->DataType(), TFieldType::ftBlob);
  EXPECT_EQ(table.FieldByName("Dec")->DataType(), TFieldType::ftBCD);

  // A leap day exercises the date encoding at 29 February.
  const TDateTime date = EncodeDate(2024, 2, 29);
  // In TDateTime one day is 1.0, so the tolerances below are about 86 and 864 microseconds, far
  // finer than the 160 ms part.
  const TDateTime time = EncodeTime(13, 14, 15, 160);
  table.Insert();
  table.FieldByName("S")->SetAsString("hello  ");  // trailing blanks go
  table.FieldByName("Fixed")->SetAsString("ab  ");
  table.FieldByName("Wide")->SetAsString("W\xe4rme!");  // Latin-1 text in a wide field
  table.FieldByName("D")->SetAsDateTime(date);
  table.FieldByName("T")->SetAsDateTime(time);
  table.FieldByName("TS")->SetAsDateTime(date + time);
  table.FieldByName("B")->SetAsBoolean(true);
  table.FieldByName("Small")->SetAsInteger(-12345);
  // 65000 is above the SmallInt range but fits an unsigned 16-bit word.
  table.FieldByName("W")->SetAsInteger(65000);
  table.FieldByName("F")->SetAsFloat(-2.75);
  table.FieldByName("C")->SetAsFloat(19.99);
  // The value needs more than 32 bits.
  table.FieldByName("Big")->SetAsLargeInt(INT64_C(-9000000000000));
  // The length argument keeps the embedded zero byte; without it the string would stop at the
  // first zero byte.
  table.FieldByName("Raw")->SetAsString(std::string("\x01\x00\x02\xff", 4));
  // The blob starts with zero bytes, so its length must survive the round trip too.
  table.FieldByName("Bin")->SetAsString(std::string("\x00\x01zero", 6));
  table.FieldByName("Dec")->SetAsFloat(1234.56);
  table.Post();

  // Closing and reopening makes the checks read back what was written to the file rather than the
  // insert buffer.
  table.Close();
  table.Open();
  table.First();
  EXPECT_EQ(table.FieldByName("Id")->AsInteger(), 1);  // numbered by the engine
  EXPECT_EQ(table.FieldByName("S")->AsString(), "hello");
  EXPECT_EQ(table.FieldByName("Fixed")->AsString(), "ab  ");
  EXPECT_EQ(table.FieldByName("Wide")->AsString(), "W\xe4rme!");
  EXPECT_DOUBLE_EQ(table.FieldByName("D")->AsDateTime(), date);
  EXPECT_NEAR(table.FieldByName("T")->AsDateTime(), time, 1e-9);
  EXPECT_NEAR(table.FieldByName("TS")->AsDateTime(), date + time, 1e-8);
  EXPECT_TRUE(table.FieldByName("B")->AsBoolean());
  EXPECT_EQ(table.FieldByName("Small")->AsInteger(), -12345);
  EXPECT_EQ(table.FieldByName("W")->AsInteger(), 65000);
  EXPECT_DOUBLE_EQ(table.FieldByName("F")->AsFloat(), -2.75);
  EXPECT_DOUBLE_EQ(table.FieldByName("C")->AsFloat(), 19.99);
  EXPECT_EQ(table.FieldByName("Big")->AsLargeInt(), INT64_C(-9000000000000));
  EXPECT_EQ(table.FieldByName("Raw")->AsString(), std::string("\x01\x00\x02\xff", 4));
  EXPECT_EQ(table.FieldByName("Bin")->AsString(), std::string("\x00\x01zero", 6));
  EXPECT_DOUBLE_EQ(table.FieldByName("Dec")->AsFloat(), 1234.56);

  // Clearing stores NULL; an empty string is NULL as well.
  table.Edit();
  table.FieldByName("F")->Clear();
  table.FieldByName("S")->SetAsString("");
  table.Post();
  EXPECT_TRUE(table.FieldByName("F")->IsNull());
  EXPECT_TRUE(table.FieldByName("S")->IsNull());
  // A field left untouched by the edit keeps its non-null value.
  EXPECT_FALSE(table.FieldByName("Small")->IsNull());
}

}  // namespace
}  // namespace varsek
