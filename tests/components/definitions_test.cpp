// Field and index definitions: sizes, messages, assignment, index choice by fields, the type
// mapping, and creating a table from the definitions.
#include "components/definitions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "component_test_support.h"
#include "components/field_type_map.h"
#include "components/table_component.h"
#include "engine/util/error_codes.h"
#include "framework/field.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::DatabaseErrorOf;

// Choosing a data type resets the size to that type's default, and SetSize refuses a size outside
// the type's range with the invalid-size message. The check after the refusal shows that a refused
// size is not stored: the definition keeps 20.
TEST(FieldDefinitions, TypeSetsTheDefaultSizeAndSizesAreChecked) {
  TVARSEKFieldDefs defs;
  TVARSEKFieldDef& def = static_cast<TVARSEKFieldDef&>(defs.AddFieldDef());
  def.SetDataType(TFieldType::ftString);
  EXPECT_EQ(def.Size(), 20);
  EXPECT_EQ(DatabaseErrorOf([&] { def.SetSize(600); }), "Ungültige Feldgröße");
  EXPECT_EQ(def.Size(), 20);
  struct Case {
    TFieldType type;
    int default_size;
    int good, bad;
  };
  // Each row gives a type, the size SetDataType must set, one size the type takes and one it
  // refuses. For example, fixed char takes 512 but refuses 0, bytes take 1 but refuse 513, integer
  // takes 0 but refuses 4, and memo takes 0 but refuses 1.
  const Case cases[] = {{TFieldType::ftFixedChar, 20, 512, 0}, {TFieldType::ftBytes, 16, 1, 513},
                        {TFieldType::ftVarBytes, 16, 100, -1}, {TFieldType::ftGuid, 38, 38, 0},
                        {TFieldType::ftBCD, 4, 32, 33},        {TFieldType::ftInteger, 0, 0, 4},
                        {TFieldType::ftMemo, 0, 0, 1}};
  for (const Case& c : cases) {
    // One loop covers seven types, so the trace names the type in any failure message.
    SCOPED_TRACE(FieldTypeName(c.type));
    def.SetDataType(c.type);
    EXPECT_EQ(def.Size(), c.default_size);
    // The good size is set before the bad one. So each refusal is tested against a size just
    // changed by hand, not only against the default.
    def.SetSize(c.good);
    EXPECT_EQ(DatabaseErrorOf([&] { def.SetSize(c.bad); }), "Ungültige Feldgröße");
  }
}

// Add takes field number, name, compression, character case, description, maximum, minimum,
// default, required flag, size and type, in that order. The Find checks below read each of them
// back.
TEST(FieldDefinitions, AddFindAndAssign) {
  TVARSEKFieldDefs defs;
  EXPECT_EQ(DatabaseErrorOf([&] {
              // An empty name is refused even though the size of 10 is valid.
              defs.Add(1, "", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 10,
                       TFieldType::ftString);
            }),
            "Feldname fehlt");
  EXPECT_EQ(DatabaseErrorOf([&] {
              defs.Add(1, "Big", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 600,
                       TFieldType::ftString);
            }),
            "Ungültige Feldgröße");
  // The count stays zero after the oversized Add. So an Add that fails a check leaves no half-made
  // entry in the collection.
  EXPECT_EQ(defs.Count(), 0);  // the failed one was removed again
  defs.Add(1, "Name", 5, TFieldCharCase::fcUpperCase, "the name", "Z", "A", "N", true, 30,
           TFieldType::ftString);
  defs.Add(2, "Amount", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 2, TFieldType::ftBCD);
  // "NAME" finds "Name", so lookups ignore case. An unknown name throws rather than answering
  // null, as the last check of this block shows.
  TVARSEKFieldDef& name = defs.Find("NAME");
  EXPECT_EQ(name.Size(), 30);
  EXPECT_TRUE(name.Required());
  EXPECT_EQ(name.Description(), "the name");
  EXPECT_EQ(name.MinValue(), "A");
  EXPECT_EQ(name.MaxValue(), "Z");
  EXPECT_EQ(name.DefaultValue(), "N");
  EXPECT_EQ(name.CharCase(), TFieldCharCase::fcUpperCase);
  EXPECT_EQ(name.Compression(), 5);
  EXPECT_EQ(DatabaseErrorOf([&] { defs.Find("Nope"); }), "Das Feld 'Nope' wurde nicht gefunden");

  // To and from the framework's definitions, and between own collections.
  TFieldDefs plain;
  // AssignTo carries type, size and the required flag, the last as faRequired in Attributes, into
  // the framework's definitions. Assigning those back gives an empty description, so members the
  // framework lacks are lost on that path.
  defs.AssignTo(plain);
  ASSERT_EQ(plain.Count(), 2);
  EXPECT_EQ(plain[1].DataType(), TFieldType::ftBCD);
  EXPECT_EQ(plain[1].Size(), 2);
  EXPECT_EQ(plain[0].Attributes(), uint32_t(faRequired));
  TVARSEKFieldDefs copy;
  copy.Assign(plain);
  EXPECT_EQ(copy[0].Name(), "Name");
  EXPECT_EQ(copy[0].Description(), "");
  // Assigning from another collection of the same kind keeps the extra members, description and
  // compression included.
  copy.Assign(defs);
  EXPECT_EQ(copy[0].Description(), "the name");
  EXPECT_EQ(copy[0].Compression(), 5);
}

// Index names are compared without case, so the fourth Add, of "byname", fails as a duplicate of
// "ByName". Find is the throwing lookup for a missing name.
TEST(IndexDefinitions, AddFindAndIndexForFields) {
  TVARSEKIndexDefs defs;
  defs.Add("", "ID", TIndexCompression::icNone, "", ixPrimary | ixUnique);
  defs.Add("ByName", "Name;First", TIndexCompression::icFull, "", ixCaseInsensitive);
  defs.Add("ByDate", "Date", TIndexCompression::icNone, "Date", 0);
  EXPECT_EQ(DatabaseErrorOf([&] { defs.Add("byname", "X", TIndexCompression::icNone, "", 0); }),
            "Doppelter Indexname 'byname'");
  EXPECT_EQ(DatabaseErrorOf([&] { defs.Find("Nope"); }), "Index 'Nope' wurde nicht gefunden");
  // Giving "Date" as the fourth argument of Add turns on ixDescending, though the options argument
  // was 0.
  EXPECT_TRUE(defs.Find("BYDATE").Options() & ixDescending);
  EXPECT_EQ(defs.Find("ByName").Compression(), TIndexCompression::icFull);
  defs.SetUpdated(true);
  // As checked here, field lists match case-insensitively and by whole names: "Nam" finds nothing.
  // In these calls neither the nameless primary index on ID nor the descending index on Date is
  // returned.
  EXPECT_EQ(defs.GetIndexForFields("name", false)->Name(), "ByName");
  EXPECT_EQ(defs.GetIndexForFields("Name;First", true)->Name(), "ByName");
  EXPECT_EQ(defs.GetIndexForFields("ID", true), nullptr);
  EXPECT_EQ(defs.GetIndexForFields("Nam", false), nullptr);
  EXPECT_EQ(defs.GetIndexForFields("Date", false), nullptr);
  // FindIndexForFields is the throwing form. Where GetIndexForFields answers null for "Date", it
  // raises an error that names the fields.
  EXPECT_EQ(DatabaseErrorOf([&] { defs.FindIndexForFields("Date"); }),
            "Kein Index für die Felder 'Date' vorhanden");
}

// Each row pairs a framework type with an engine type and subtype. The loop checks the mapping
// both ways, so each row must map back to itself.
TEST(FieldTypeMapping, BothDirections) {
  struct Case {
    TFieldType framework;
    uint8_t type, subtype;
  };
  const Case cases[] = {
      {TFieldType::ftString, 1, 0},      {TFieldType::ftFixedChar, 1, 31},
      {TFieldType::ftWideString, 1, 32}, {TFieldType::ftGuid, 1, 50},
      {TFieldType::ftSmallint, 5, 0},    {TFieldType::ftInteger, 6, 0},
      {TFieldType::ftAutoInc, 6, 29},    {TFieldType::ftWord, 12, 0},
      {TFieldType::ftBoolean, 4, 0},     {TFieldType::ftFloat, 7, 0},
      {TFieldType::ftCurrency, 7, 21},   {TFieldType::ftBCD, 8, 0},
      {TFieldType::ftBlob, 3, 0},        {TFieldType::ftMemo, 3, 22},
      {TFieldType::ftGraphic, 3, 26},    {TFieldType::ftDate, 2, 0},
      {TFieldType::ftTime, 10, 0},       {TFieldType::ftDateTime, 11, 0},
      {TFieldType::ftBytes, 9, 0},       {TFieldType::ftVarBytes, 15, 0},
      {TFieldType::ftLargeint, 18, 0},   {TFieldType::ftArray, 21, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FieldTypeName(c.framework));
    const TEngineFieldType engine = EngineFieldTypeOf(c.framework);
    EXPECT_EQ(engine.Type, c.type);
    EXPECT_EQ(engine.SubType, c.subtype);
    EXPECT_EQ(FrameworkFieldTypeOf(c.type, c.subtype), c.framework);
  }
  // The remaining checks go one way only. Formatted memo maps to the memo subtype 22, but that
  // subtype maps back to plain memo. Variant has engine type 0, the subtypes 24 and 30 of type 3
  // map to memo and blob, and type 14 has no framework type.
  EXPECT_EQ(EngineFieldTypeOf(TFieldType::ftFmtMemo).SubType, 22);
  EXPECT_EQ(EngineFieldTypeOf(TFieldType::ftVariant).Type, 0);
  EXPECT_EQ(FrameworkFieldTypeOf(3, 24), TFieldType::ftMemo);
  EXPECT_EQ(FrameworkFieldTypeOf(3, 30), TFieldType::ftBlob);
  EXPECT_EQ(FrameworkFieldTypeOf(19, 0), TFieldType::ftLargeint);
  EXPECT_EQ(FrameworkFieldTypeOf(14, 0), TFieldType::ftUnknown);
}

class CreateFromDefinitions : public ComponentTest {};

// The first CreateTable fails because two index definitions carry ixPrimary. Deleting the third
// one leaves a single primary index, and creation then goes through.
TEST_F(CreateFromDefinitions, TableFromFieldAndIndexDefs) {
  TVARSEKTable table;
  table.SetDatabaseName(scratch_.path());
  table.SetTableName("made");
  table.FieldDefs().Add(1, "Code", 0, TFieldCharCase::fcUpperCase, "", "", "", "", true, 8,
                        TFieldType::ftString);
  table.FieldDefs().Add(2, "Amount", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 2,
                        TFieldType::ftBCD);
  table.FieldDefs().Add(3, "Text", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 0,
                        TFieldType::ftMemo);
  table.IndexDefs().Add("ByAmount", "Amount", TIndexCompression::icNone, "Amount", 0);
  table.IndexDefs().Add("", "Code", TIndexCompression::icNone, "", ixPrimary);
  table.IndexDefs().Add("Second", "Amount", TIndexCompression::icNone, "", ixPrimary);
  EXPECT_EQ(DatabaseErrorOf([&] { table.CreateTable(); }),
            "Only one primary index allowed per table");
  // Delete takes a position, not a name: position 2 is "Second", the third index added.
  table.IndexDefs().Delete(2);
  table.CreateTable();
  EXPECT_TRUE(table.Exists());

  table.Open();
  table.Insert();
  table.FieldByName("Code")->SetAsString("abc");
  table.FieldByName("Amount")->SetAsFloat(12.5);
  table.FieldByName("Text")->SetAsString("memo");
  table.Post();
  table.Insert();
  table.FieldByName("Code")->SetAsString("b");
  table.FieldByName("Amount")->SetAsFloat(99);
  table.Post();
  EXPECT_TRUE(table.FindKey({"ABC"}));  // the character case is applied on storing
  EXPECT_DOUBLE_EQ(table.FieldByName("Amount")->AsFloat(), 12.5);
  EXPECT_EQ(table.FieldByName("Text")->AsString(), "memo");
  table.SetIndexName("ByAmount");
  table.First();
  // ByAmount was declared descending on Amount, so First lands on the record with 99. Its code "b"
  // was stored as "B" because of fcUpperCase.
  EXPECT_EQ(table.FieldByName("Code")->AsString(), "B");
  EXPECT_EQ(table.FieldByName("Code")->Required(), true);
  table.Insert();
  // Posting a new record with Code unset fails because the definition marked Code as required.
  // Cancel then drops the unposted record before Close.
  EXPECT_EQ(DatabaseErrorOf([&] { table.Post(); }), "Feld 'Code' muss einen Wert haben");
  table.Cancel();
  table.Close();
  table.DeleteTable();
  EXPECT_FALSE(table.Exists());
}

// StoreDefs follows changes made by hand to the definitions, not the table filling them in.
TEST_F(CreateFromDefinitions, StoreDefsIsSetByChangesByHand) {
  // The table already exists with a primary index on ID and a secondary index ByName. So reading
  // its definitions back gives two fields and two indexes.
  testing::CreateTable(scratch_.path(), "filled",
                       testing::MakeDefinition({testing::MakeField(1, "ID", kTypeInteger),
                                                testing::MakeField(2, "Name", kTypeString, 10)},
                                               {"", {1}}, {{"ByName", {2}, false}}));
  TVARSEKTable table;
  table.SetDatabaseName(scratch_.path());
  table.SetTableName("filled");
  // Update fills both collections from the table. The StoreDefs check after Open shows that
  // neither this filling nor Open sets StoreDefs.
  EXPECT_FALSE(table.StoreDefs());
  table.FieldDefs().Update();
  table.IndexDefs().Update();
  table.Open();
  ASSERT_EQ(table.FieldDefs().Count(), 2);
  ASSERT_EQ(table.IndexDefs().Count(), 2);
  EXPECT_FALSE(table.StoreDefs());
  table.Close();

  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"field added",
       [&] {
         table.FieldDefs().Add(3, "Extra", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 0,
                               TFieldType::ftInteger);
       }},
      {"field resized", [&] { table.FieldDefs()[1].SetSize(30); }},
      {"field description", [&] { table.FieldDefs()[1].SetDescription("the name"); }},
      {"field removed", [&] { table.FieldDefs().Delete(2); }},
      {"index added",
       [&] { table.IndexDefs().Add("ByID", "ID", TIndexCompression::icNone, "", 0); }},
      {"index compression",
       [&] { table.IndexDefs()[1].SetCompression(TIndexCompression::icFull); }},
      {"index fields", [&] { table.IndexDefs()[1].SetFields("Name;ID"); }},
      {"indexes cleared", [&] { table.IndexDefs().Clear(); }},
  };
  // StoreDefs is cleared before every change, so each change on its own must set it again. Changes
  // pile up on the same collections: "field removed" deletes position 2, which is the "Extra"
  // field added first.
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    table.SetStoreDefs(false);
    change();
    EXPECT_TRUE(table.StoreDefs());
  }
}

// An index takes at most 128 fields: 128 make a table, one more is refused with the engine's
// invalid index error naming the 129th field, both from the definitions and by AddIndex.
TEST_F(CreateFromDefinitions, IndexesOfMoreThan128FieldsAreRefused) {
  // Both lists are semicolon-separated field names: 128 for the index that must fit, 129 for the
  // one that must be refused.
  std::string fields_128, fields_129;  // F1 to F128, F1 to F129
  auto define = [&](TVARSEKTable& table, const std::string& name) {
    table.SetDatabaseName(scratch_.path());
    table.SetTableName(name);
    // 130 fields are defined so every name in the 129-name list exists. The refusal then comes
    // from the count and not from an unknown field.
    for (int i = 1; i <= 130; ++i)
      table.FieldDefs().Add(i, "F" + std::to_string(i), 0, TFieldCharCase::fcNoChange, "", "", "",
                            "", false, 0, TFieldType::ftSmallint);
  };
  // Only the first name goes without a leading semicolon, which gives "F1;F2;...;F128".
  for (int i = 1; i <= 128; ++i) fields_128 += (i > 1 ? ";F" : "F") + std::to_string(i);
  fields_129 = fields_128 + ";F129";

  TVARSEKTable wide;
  define(wide, "wide");
  wide.IndexDefs().Add("All", fields_129, TIndexCompression::icNone, "", 0);
  // The error is caught as the engine error type so its code and message can be read. If
  // CreateTable returns normally, ADD_FAILURE records that and the test goes on.
  try {
    wide.CreateTable();
    ADD_FAILURE() << "an index of 129 fields was made";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_INVALIDIDXDESC);
    EXPECT_NE(error.Message().find("'F129' specified in the index 'All' for the table 'wide'"),
              std::string::npos)
        << error.Message();
  }
  // A refused CreateTable leaves no table behind.
  EXPECT_FALSE(wide.Exists());

  TVARSEKTable fits;
  define(fits, "fits");
  fits.IndexDefs().Add("All", fields_128, TIndexCompression::icNone, "", 0);
  fits.CreateTable();
  // SetUpdated(false) makes the following Update read the definitions from the created table. The
  // count of 128 therefore shows what was really stored, not what was given by hand.
  fits.IndexDefs().SetUpdated(false);
  fits.IndexDefs().Update();  // read back from the table
  EXPECT_EQ(SplitNames(fits.IndexDefs().Find("All").Fields()).size(), 128u);
  // AddIndex on an existing table keeps the same limit. The table stays usable, since a two-field
  // index is added right after the refusal.
  EXPECT_EQ(testing::EngineCodeOf([&] { fits.AddIndex("More", fields_129); }),
            VARSEK_INVALIDIDXDESC);
  fits.AddIndex("Less", "F1;F2");
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {

class DesignTimeMemoryTable : public testing::ComponentTest {};

// With designing on and "Memory" as database name, Open builds an in-memory table from the
// definitions. Opening with no field definitions is refused, and after Close the table no longer
// exists.
TEST_F(DesignTimeMemoryTable, MadeFromTheDefinitionsAndDroppedOnClose) {
  TVARSEKTable table;
  table.SetDesigning(true);
  table.SetDatabaseName("Memory");
  table.SetTableName("scratch");
  EXPECT_EQ(testing::DatabaseErrorOf([&] { table.Open(); }),
            "You must define at least one field before you can open an in-memory table at "
            "design-time");
  table.FieldDefs().Add(1, "N", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 0,
                        TFieldType::ftInteger);
  table.IndexDefs().Add("", "N", TIndexCompression::icNone, "", ixPrimary);
  table.Open();
  table.Insert();
  table.FieldByName("N")->SetAsInteger(7);
  table.Post();
  EXPECT_EQ(table.RecordCount(), 1);
  table.Close();
  EXPECT_FALSE(table.Exists());
}

}  // namespace
}  // namespace varsek
