/*
 * Exercises the field layer of the dataset framework against TMemoryDataSet. Each test starts from
 * a dataset that is open and holds one blank record in insert state, and reaches its fields by
 * name. The tests check field classes and data sizes, null handling, conversions between accessors
 * together with the raw bytes they store, and the German messages for rejected conversions. They
 * also cover validation, change and text events, read-only fields, and the field and index
 * definition lists. MessageOf turns errors into comparable strings, so one table can list actions
 * next to their expected messages. Numbers use a comma as decimal separator and dates are written
 * day.month.year.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "framework/dataset.h"
#include "memory_dataset.h"

namespace varsek {
namespace {

using testing::TMemoryDataSet;

// Fixture with one column per field type under test. SetUp leaves the record editable, so every
// setter can run without an Insert in the test itself.
class FieldTest : public ::testing::Test {
 protected:
  // Insert must follow Open, because SetFieldData rejects writes unless the dataset is in an
  // editing state such as dsInsert.
  void SetUp() override {
    ds.Open();
    ds.Insert();
  }
  // Lookup goes through FieldByName, which the tests show to be case-insensitive: F("I") finds
  // "i".
  TField* F(const char* name) { return ds.FieldByName(name); }
  // Returns the field's stored bytes, exactly DataSize() long, so tests can check the binary
  // format. The expectation fails if GetData reports no data.
  std::string Raw(const char* name) {
    TField* f = F(name);
    std::string data(static_cast<size_t>(f->DataSize()), '\0');
    EXPECT_TRUE(f->GetData(data.data()));
    return data;
  }
  // Reduces the action's outcome to a string: the framework message for EDatabaseError, "convert:
  // " plus what() for EConvertError, and "no error" when nothing is thrown. Any other exception
  // escapes to the test.
  static std::string MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EDatabaseError& e) {
      return e.Message();
    } catch (const EConvertError& e) {
      return std::string("convert: ") + e.what();
    }
    return "no error";
  }

  // The sizes given here are 5 characters for the string, 2 decimals for the BCD and 4 for both
  // byte fields. The column order fixes FieldNo and Index, so "i" is the fourth column.
  TMemoryDataSet ds{{{"s", TFieldType::ftString, 5},
                     {"si", TFieldType::ftSmallint},
                     {"w", TFieldType::ftWord},
                     {"i", TFieldType::ftInteger},
                     {"li", TFieldType::ftLargeint},
                     {"b", TFieldType::ftBoolean},
                     {"f", TFieldType::ftFloat},
                     {"c", TFieldType::ftCurrency},
                     {"bcd", TFieldType::ftBCD, 2},
                     {"d", TFieldType::ftDate},
                     {"t", TFieldType::ftTime},
                     {"dt", TFieldType::ftDateTime},
                     {"by", TFieldType::ftBytes, 4},
                     {"vb", TFieldType::ftVarBytes, 4}}};
};

TEST_F(FieldTest, DefaultFieldsHaveTheClassesAndSizesOfTheirTypes) {
  EXPECT_NE(dynamic_cast<TStringField*>(F("s")), nullptr);
  EXPECT_NE(dynamic_cast<TSmallintField*>(F("si")), nullptr);
  EXPECT_NE(dynamic_cast<TLargeintField*>(F("li")), nullptr);
  EXPECT_NE(dynamic_cast<TCurrencyField*>(F("c")), nullptr);
  EXPECT_NE(dynamic_cast<TDateField*>(F("d")), nullptr);
  // Expected DataSize per field. The VarBytes field adds a 2-byte length prefix to its 4 bytes
  // (see the Raw("vb") check below), and the string takes one byte more than its Size.
  struct Size {
    const char* name;
    int data_size;
  } sizes[] = {{"s", 6},    {"si", 2}, {"w", 2}, {"i", 4},  {"li", 8}, {"b", 2}, {"f", 8},
               {"bcd", 34}, {"d", 4},  {"t", 4}, {"dt", 8}, {"by", 4}, {"vb", 6}};
  for (const Size& s : sizes) EXPECT_EQ(F(s.name)->DataSize(), s.data_size) << s.name;
  // FieldNo counts from 1 and Index from 0, so the fourth column gives 4 and 3. The upper-case
  // name also checks case-insensitive lookup.
  EXPECT_EQ(F("I")->FieldNo(), 4);
  EXPECT_EQ(F("i")->Index(), 3);
}

TEST_F(FieldTest, NullValuesReadAsZeroEmptyAndFalse) {
  // Every column, of whatever type, starts null on the freshly inserted record.
  for (int i = 0; i < ds.FieldCount(); ++i) {
    TField* f = ds.Fields(i);
    EXPECT_TRUE(f->IsNull()) << f->FieldName();
    EXPECT_TRUE(f->AsVariant().IsNull()) << f->FieldName();
    EXPECT_EQ(f->AsString(), "") << f->FieldName();
  }
  // Typed getters on a null field return the zero of their type instead of failing.
  EXPECT_EQ(F("i")->AsInteger(), 0);
  EXPECT_FALSE(F("b")->AsBoolean());
  EXPECT_EQ(F("f")->AsFloat(), 0);
  F("i")->SetAsInteger(5);
  EXPECT_FALSE(F("i")->IsNull());
  // Clear makes the field null again, not merely zero.
  F("i")->Clear();
  EXPECT_TRUE(F("i")->IsNull());
  F("s")->SetAsString("");  // an empty text is null
  EXPECT_TRUE(F("s")->IsNull());
}

TEST_F(FieldTest, AccessorsConvertAndStoreTheFieldDataFormats) {
  // A string longer than Size is truncated, not rejected.
  F("s")->SetAsString("abcdefgh");
  EXPECT_EQ(F("s")->AsString(), "abcde");  // cut to Size
  // A string field accepts numbers by converting them to text, and converts them back on read.
  F("s")->SetAsInteger(123);
  EXPECT_EQ(F("s")->AsInteger(), 123);
  F("s")->SetAsFloat(1.25);
  // Floats are written with a comma as decimal separator.
  EXPECT_EQ(F("s")->AsString(), "1,25");
  EXPECT_DOUBLE_EQ(F("s")->AsFloat(), 1.25);

  // Blanks around the text are trimmed before parsing.
  F("si")->SetAsString(" -300 ");
  EXPECT_EQ(F("si")->AsInteger(), -300);
  // The smallint is stored as 2 little-endian bytes. -300 is 0xFED4 in two's complement, so the
  // low byte D4 comes first.
  EXPECT_EQ(Raw("si"), std::string("\xd4\xfe", 2));
  F("w")->SetAsInteger(65535);
  EXPECT_EQ(F("w")->AsString(), "65535");
  F("i")->SetAsFloat(2.5);
  EXPECT_EQ(F("i")->AsInteger(), 2);  // ties to even
  // A variant holding text is parsed as an integer. 77 is 0x4D and is stored as 4 little-endian
  // bytes.
  F("i")->SetAsVariant(TVariant("77"));
  EXPECT_EQ(F("i")->AsLargeInt(), 77);
  EXPECT_EQ(Raw("i"), std::string("\x4d\0\0\0", 4));
  F("li")->SetAsLargeInt(int64_t{1} << 40);
  EXPECT_EQ(F("li")->AsString(), "1099511627776");
  // Largeint fields report their variant as varInt64.
  EXPECT_EQ(F("li")->AsVariant().Type(), TVarType::varInt64);

  F("b")->SetAsBoolean(true);
  EXPECT_EQ(F("b")->AsString(), "True");
  // Booleans take 2 bytes, the first one being 1 for true.
  EXPECT_EQ(Raw("b"), std::string("\x01\0", 2));
  // Boolean text is matched loosely, so "f" is accepted as false.
  F("b")->SetAsString("f");
  EXPECT_FALSE(F("b")->AsBoolean());
  EXPECT_EQ(F("b")->AsString(), "False");

  F("f")->SetAsString("3,75");
  EXPECT_DOUBLE_EQ(F("f")->AsFloat(), 3.75);
  // Reading 3.75 as an integer rounds it to 4 rather than truncating it.
  EXPECT_EQ(F("f")->AsInteger(), 4);
  F("c")->SetAsCurrency(12.5);
  EXPECT_EQ(F("c")->AsString(), "12,5");

  F("bcd")->SetAsFloat(-12.345);
  EXPECT_EQ(F("bcd")->AsString(), "-12,35");  // two decimals
  // The BCD buffer starts with the digit count and a sign/scale byte, then packs two decimal
  // digits per byte: 0x12 and 0x35 for 12,35.
  const std::string bcd = Raw("bcd");
  EXPECT_EQ(static_cast<uint8_t>(bcd[0]), 4);     // digits
  EXPECT_EQ(static_cast<uint8_t>(bcd[1]), 0x82);  // negative, scale 2
  EXPECT_EQ(static_cast<uint8_t>(bcd[2]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(bcd[3]), 0x35);

  const TDateTime day = EncodeDate(2000, 1, 1);
  F("d")->SetAsDateTime(day + 0.5);
  EXPECT_EQ(F("d")->AsString(), "01.01.2000");  // the time part is dropped
  int32_t day_number;
  // A date is stored as a 4-byte day number.
  std::memcpy(&day_number, Raw("d").data(), 4);
  EXPECT_EQ(day_number, 730120);
  F("t")->SetAsString("13:45:30");
  EXPECT_EQ(F("t")->AsString(), "13:45:30");
  int32_t msecs;
  // A time is stored as milliseconds since midnight: 13*3600000 + 45*60000 + 30*1000 = 49530000.
  std::memcpy(&msecs, Raw("t").data(), 4);
  EXPECT_EQ(msecs, 49530000);
  // Seconds may be left out on input. 18:00 is 0.75 of a day, which is the value the stored
  // timestamp is compared against.
  F("dt")->SetAsString("24.12.2023 18:00");
  EXPECT_EQ(F("dt")->AsString(), "24.12.2023 18:00:00");
  EXPECT_EQ(F("dt")->AsVariant().Type(), TVarType::varDate);
  double stamp;
  // Date-time fields store the value produced by DateTimeToTimeStamp as an 8-byte double.
  std::memcpy(&stamp, Raw("dt").data(), 8);
  EXPECT_DOUBLE_EQ(stamp, DateTimeToTimeStamp(EncodeDate(2023, 12, 24) + 0.75));

  // Fixed-length bytes are padded with zero bytes to the full size of 4.
  F("by")->SetAsString("ab");
  EXPECT_EQ(F("by")->AsString(), std::string("ab\0\0", 4));
  F("vb")->SetAsString("xyz");
  EXPECT_EQ(F("vb")->AsString(), "xyz");
  // The stored VarBytes start with a 2-byte length (3), followed by the data.
  EXPECT_EQ(Raw("vb").substr(0, 5), std::string("\x03\0xyz", 5));
}

TEST_F(FieldTest, ConversionsTheTypeLacksFailWithTheFrameworkMessages) {
  // Each case pairs an action with the exact message MessageOf must produce for it.
  struct Case {
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {[&] { F("i")->AsDateTime(); }, "Zugriff auf Feld 'i' als Typ DateTime nicht möglich"},
      {[&] { F("b")->SetAsInteger(1); }, "Zugriff auf Feld 'b' als Typ Integer nicht möglich"},
      {[&] { F("d")->AsBoolean(); }, "Zugriff auf Feld 'd' als Typ Boolean nicht möglich"},
      {[&] { F("i")->SetAsString("12x"); }, "'12x' ist kein gültiger Integerwert für Feld 'i'"},
      {[&] { F("f")->SetAsString("1.5"); }, "'1.5' ist kein gültiger Gleitkommawert für Feld 'f'"},
      {[&] { F("b")->SetAsString("maybe"); },
       "'maybe' ist kein gültiger Boolescher Wert für Feld 'b'"},
      {[&] { F("dt")->SetAsString("32.01.2020"); },
       "'32.01.2020' ist kein gültiger Datums- und Zeitwert für Feld 'dt'"},
      {[&] { F("si")->SetAsInteger(40000); },
       "40000 ist kein gültiger Wert für Feld 'si'. Der erlaubte Bereich ist -32768 bis 32767"},
      {[&] { F("w")->SetAsInteger(-1); },
       "-1 ist kein gültiger Wert für Feld 'w'. Der erlaubte Bereich ist 0 bis 65535"},
      {[&] {
         // Storing "x1" in a string field succeeds. Only reading it as an integer fails, with an
         // EConvertError whose message names no field.
         F("s")->SetAsString("x1");
         F("s")->AsInteger();
       },
       "convert: 'x1' ist kein gültiger Integerwert"},
      {[&] { F("s")->SetSize(3); }, "Operation bei geöffneter Datenmenge nicht ausführbar"},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageOf(c.action), c.message);
  // A failed assignment leaves the old value.
  F("si")->SetAsInteger(5);
  // Any error counts here; what matters is the value check after it.
  EXPECT_NE(MessageOf([&] { F("si")->SetAsString("abc"); }), "no error");
  EXPECT_EQ(F("si")->AsInteger(), 5);
}

TEST_F(FieldTest, ValidationChangeAndTextEventsAndReadOnly) {
  std::vector<std::string> log;
  F("i")->OnValidate = [&](TField& f) {
    log.push_back("validate");
    (void)f;
  };
  F("i")->OnChange = [&](TField&) { log.push_back("change"); };
  F("i")->SetAsInteger(3);
  // OnValidate runs before the value is stored and OnChange after it.
  EXPECT_EQ(log, (std::vector<std::string>{"validate", "change"}));
  // A validator that raises aborts the assignment, so the field keeps 3.
  F("i")->OnValidate = [](TField&) { DatabaseError("nicht erlaubt"); };
  EXPECT_EQ(MessageOf([&] { F("i")->SetAsInteger(4); }), "nicht erlaubt");
  EXPECT_EQ(F("i")->AsInteger(), 3);
  // OnGetText replaces the text that DisplayText returns.
  F("i")->OnGetText = [](TField& f, std::string& text, bool) {
    text = "#" + std::to_string(f.AsInteger());
  };
  EXPECT_EQ(F("i")->DisplayText(), "#3");
  // Cancel drops the pending insert before the dataset is closed.
  ds.Cancel();
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 0);  // default fields go with the closed cursor
  // Field pointers from before Close are gone. Reopening creates new default fields, and Insert
  // restores an editable record.
  ds.Open();
  ds.Insert();
  F("s")->SetReadOnly(true);
  EXPECT_EQ(MessageOf([&] { F("s")->SetAsString("a"); }), "Feld 's' kann nicht geändert werden");
}

TEST(FieldDefs, DefinitionsAndIndexDefinitionsWithTheirMessages) {
  TFieldDefs defs;
  // The try/rethrow checks the message, while EXPECT_THROW checks the exception type.
  EXPECT_THROW(
      {
        try {
          defs.Add("", TFieldType::ftString, 10);
        } catch (const EDatabaseError& e) {
          EXPECT_EQ(e.Message(), "Feldname fehlt");
          throw;
        }
      },
      EDatabaseError);
  // The fourth argument marks the definition as required.
  defs.Add("Name", TFieldType::ftString, 10, true);
  defs.Add("Zahl", TFieldType::ftInteger);
  // Find matches names case-insensitively, and FieldNo follows the order of Add, starting from 1.
  EXPECT_EQ(defs.Find("zahl").FieldNo(), 2);
  EXPECT_TRUE(defs.Find("NAME").Required());
  try {
    defs.Find("x");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Das Feld 'x' wurde nicht gefunden");
  }
  // A string size of 0 is rejected when the dataset opens, and the dataset stays inactive.
  TMemoryDataSet owner({{"a", TFieldType::ftString, 0}});
  try {
    owner.Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Ungültige Feldgröße");
  }
  EXPECT_FALSE(owner.Active());

  TIndexDefs idx;
  idx.Add("primary", "a;b", ixPrimary | ixUnique);
  idx.Add("byC", "c", ixCaseInsensitive);
  // Naming "d" as a descending field sets ixDescending on the index.
  idx.Add("desc", "d", 0, "d");
  EXPECT_TRUE(idx.Find("DESC").Options() & ixDescending);
  // Index names are compared case-insensitively, so "BYC" clashes with "byC".
  try {
    idx.Add("BYC", "x", 0);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Doppelter Indexname 'BYC'");
  }
  try {
    idx.Find("none");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Index 'none' wurde nicht gefunden");
  }
  // Field lists match case-insensitively. A request may also match the leading part of an index's
  // fields, as long as it ends at a ';'.
  EXPECT_EQ(idx.GetIndexForFields("A;B", false)->Name(), "primary");
  EXPECT_EQ(idx.GetIndexForFields("a", false)->Name(), "primary");  // prefix at a boundary
  // A trailing separator does not match.
  EXPECT_EQ(idx.GetIndexForFields("a;", false), nullptr);
  // With the second argument true, only indexes with ixCaseInsensitive are considered.
  EXPECT_EQ(idx.GetIndexForFields("c", true)->Name(), "byC");
  EXPECT_EQ(idx.GetIndexForFields("a", true), nullptr);   // not case-insensitive
  EXPECT_EQ(idx.GetIndexForFields("d", false), nullptr);  // descending is skipped
  // FindIndexForFields raises in the case where GetIndexForFields returns nullptr.
  try {
    idx.FindIndexForFields("d");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Kein Index für die Felder 'd' vorhanden");
  }
}

}  // namespace
}  // namespace varsek
