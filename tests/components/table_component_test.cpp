// The table component and the dataset core on real files: misuse messages, engine errors, keys,
// indexes, ranges, master and detail, locate and lookup, searching with filters, bookmarks, the
// memo stream and the lock protocols.
#include "components/table_component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "engine/cursor/data_cursor.h"
#include "framework/controls.h"
#include "framework/data_source.h"
#include "framework/field.h"
#include "framework/strings.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::DatabaseErrorOf;
using testing::EngineCodeOf;
using testing::MakeField;

struct Item {
  int32_t id;
  const char* name;
  int32_t grp;
  int32_t val;
};

// ID Integer (primary); Name String[20]; Grp Integer; Val Integer; Notes Memo.
// ByName: Name, non-unique, case-insensitive; ByGrpVal: Grp, Val unique; ByValDesc: Val
// descending.
const Item kItems[] = {{1, "Anna", 1, 10},  {2, "bob", 1, 20},  {3, "Carl", 2, 10},
                       {4, "dora", 2, 30},  {5, "Emil", 2, 20}, {6, "Smith", 3, 50},
                       {7, "Smyth", 3, 40}, {8, "Bob", 4, 60}};

class TableComponent : public ComponentTest {
 protected:
  void SetUp() override {
    // The index list order fixes the IndexDefs order checked later: the primary index on ID comes
    // first, then ByName, ByGrpVal and ByValDesc.
    testing::CreateTable(
        scratch_.path(), "items",
        testing::MakeDefinition(
            {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 20),
             MakeField(3, "Grp", kTypeInteger), MakeField(4, "Val", kTypeInteger),
             MakeField(5, "Notes", kTypeBlob, 0, kSubtypeMemo)},
            {"", {1}},
            {{"ByName", {2}, false, true},
             {"ByGrpVal", {3, 4}, true},
             {"ByValDesc", {4}, false, false, {true}}}));
    // GrpID values 1 to 4 cover every Grp value in kItems, so each item has a master row in the
    // master and detail test.
    testing::CreateTable(scratch_.path(), "groups",
                         testing::MakeDefinition({MakeField(1, "GrpID", kTypeInteger),
                                                  MakeField(2, "Title", kTypeString, 20)},
                                                 {"", {1}}));
    // Rows are written through a Table object and then closed, so every test starts from the same
    // eight items and four groups, reached through its own objects.
    Table items;
    OpenOn(items, "items");
    // Rows go in ID order, so a walk on the primary index yields IDs 1 to 8. Notes becomes "note
    // of " plus the name, so Carl's memo is 12 bytes long, which the blob stream test relies on.
    for (const Item& item : kItems) {
      items.Insert();
      items.FieldByName("ID")->SetAsInteger(item.id);
      items.FieldByName("Name")->SetAsString(item.name);
      items.FieldByName("Grp")->SetAsInteger(item.grp);
      items.FieldByName("Val")->SetAsInteger(item.val);
      items.FieldByName("Notes")->SetAsString(std::string("note of ") + item.name);
      items.Post();
    }
    items.Close();
    Table groups;
    OpenOn(groups, "groups");
    for (int g = 1; g <= 4; ++g) {
      groups.Insert();
      groups.FieldByName("GrpID")->SetAsInteger(g);
      groups.FieldByName("Title")->SetAsString("group " + std::to_string(g));
      groups.Post();
    }
    groups.Close();
  }

  // Counts the scroll events a table fires.
  struct Table : TVARSEKTable {
    // The counter grows on each AfterScroll. Tests compare it before and after a failed search to
    // show that the dataset never moved.
    Table() {
      AfterScroll = [this](TDataSet&) { ++after_scrolls; };
    }
    // The handler captures this, so it is cleared before the base destructor runs and cannot touch
    // the counter of a derived part that is already gone.
    ~Table() override { AfterScroll = nullptr; }
    int after_scrolls = 0;
  };

  // The database name and table name must both be set before Open. Open without a table name
  // raises "Missing table name".
  void OpenOn(TVARSEKTable& table, const std::string& name) {
    table.SetDatabaseName(scratch_.path());
    table.SetTableName(name);
    table.Open();
  }

  // Walks from First until Eof and reads the named field at each stop. The walk follows the active
  // index, range, filter and master link, and leaves the dataset at Eof. For example, passing
  // "Val" under ByValDesc gives 60, 50, 40 and so on.
  static std::vector<int32_t> Ids(TDataSet& table, const char* field = "ID") {
    std::vector<int32_t> ids;
    table.First();
    while (!table.Eof()) {
      ids.push_back(table.FieldByName(field)->AsInteger());
      table.Next();
    }
    return ids;
  }
};

// Component-level misuse raises EDatabaseError with fixed texts. Engine failures are covered
// separately.
TEST_F(TableComponent, MisuseRaisesTheComponentMessages) {
  Table table;
  // No table name is set yet, so Open fails and the table stays inactive.
  EXPECT_EQ(DatabaseErrorOf([&] { table.Open(); }), "Missing table name");
  EXPECT_FALSE(table.Active());
  OpenOn(table, "items");
  // The table name cannot change while the dataset is open.
  EXPECT_EQ(DatabaseErrorOf([&] { table.SetTableName("other"); }),
            "Operation bei geöffneter Datenmenge nicht ausführbar");

  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"write while browsing", [&] { table.FieldByName("Name")->SetAsString("x"); },
       "Table is not in edit or insert mode"},
      {"non-index field while editing a key",
       [&] {
         // SetKey enters key-editing state. On the primary index only ID may be written, so
         // writing Name is refused.
         table.SetKey();
         table.FieldByName("Name")->SetAsString("x");
       },
       "Field 'Name' is not in the current index"},
      {"more key values than index fields",
       [&] {
         // The primary index has one field, so a second key value has no field to go into.
         table.FindKey({1, 2});
       },
       "Field index out of range"},
      {"locate without fields", [&] { table.Locate(" ; ", TVariant(1), 0); },
       "No fields specified for locate"},
      {"locate with 129 fields",
       [&] {
         // "ID" followed by 128 copies of ";ID" gives 129 names. Repeated names are counted, not
         // merged.
         std::string names = "ID";
         for (int i = 0; i < 128; ++i) names += ";ID";
         table.Locate(names, TVariant(1), 0);
       },
       "Too many fields for locate"},
      {"locate on a memo", [&] { table.Locate("Notes", TVariant("x"), 0); },
       "Blob field 'Notes' not allowed in locate or lookup"},
      {"lookup on an unknown field", [&] { table.Lookup("Nope", TVariant(1), "ID"); },
       "Das Feld 'Nope' wurde nicht gefunden"},
      {"old value written",
       [&] {
         // Reading OldValue in edit state and then writing into the dsOldValue buffer is refused
         // for that field.
         table.Edit();
         table.FieldByName("Val")->OldValue();
         table.SetStateFieldValue(TDataSetState::dsOldValue, table.FieldByName("Val"), 5);
       },
       "Field 'Val' cannot be modified"},
      {"memo written while browsing", [&] { table.FieldByName("Notes")->SetAsString("x"); },
       "Table is not in edit or insert mode"},
  };
  // Cancel first, so each case starts in browse state and not in the key or edit state the
  // previous case left behind. The first iteration shows that Cancel in browse state raises
  // nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table.Cancel();
    EXPECT_EQ(DatabaseErrorOf(c.run), c.message);
  }
  // The last case left the table in edit state.
  table.Cancel();
  EXPECT_EQ(table.State(), TDataSetState::dsBrowse);

  // A read-only field refuses values and BLOB writes.
  table.FieldByName("Name")->SetReadOnly(true);
  // ReadOnly on the field object blocks writes even in edit state, for plain values and for blob
  // writes alike.
  table.FieldByName("Notes")->SetReadOnly(true);
  table.Edit();
  EXPECT_EQ(DatabaseErrorOf([&] { table.FieldByName("Name")->SetAsString("x"); }),
            "Field 'Name' cannot be modified");
  EXPECT_EQ(DatabaseErrorOf([&] { table.FieldByName("Notes")->SetAsString("x"); }),
            "Field 'Notes' cannot be modified");
  table.Cancel();

  // A circular master link.
  TDataSource source;
  // A source pointing at the table itself, used as its own master, is a cycle of length one.
  source.SetDataSet(&table);
  EXPECT_EQ(DatabaseErrorOf([&] { table.SetMasterSource(&source); }),
            "Circular data links are not allowed");
}

TEST_F(TableComponent, KeyValuesNeedFieldObjectsForTheIndexFields) {
  TTableDefinition definition = testing::MakeDefinition(
      {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 10)}, {"", {1}});
  // With no primary index given, the index is on RecordID, a column that has no field object, so
  // FindKey cannot fill a key for it.
  definition.PrimaryIndex.reset();  // the default primary index on RecordID
  testing::CreateTable(scratch_.path(), "plain", definition);
  Table table;
  OpenOn(table, "plain");
  EXPECT_EQ(DatabaseErrorOf([&] { table.FindKey({1}); }), "Cannot access index field 'RecordID'");
}

TEST_F(TableComponent, AFailedOpenLeavesTheTableClosedAndReusable) {
  Table table;
  table.SetDatabaseName(scratch_.path());
  table.SetTableName("items");
  // A persistent field named "Nope" has no column in the table, so Open fails while binding
  // fields.
  auto* stray = new TIntegerField(&table);
  stray->SetFieldName("Nope");
  stray->SetDataSet(&table);
  EXPECT_EQ(DatabaseErrorOf([&] { table.Open(); }), "Das Feld 'Nope' wurde nicht gefunden");
  EXPECT_FALSE(table.Active());
  EXPECT_EQ(table.Cursor(), nullptr);
  EXPECT_EQ(table.Database(), nullptr);  // no use of the database is left behind
  // Once the stray field is deleted, Open creates a default field for each column, giving 5 fields
  // and all 8 records.
  delete stray;
  table.Open();
  EXPECT_EQ(table.RecordCount(), 8);
  EXPECT_EQ(table.FieldCount(), 5);
}

TEST_F(TableComponent, EngineFailuresSurfaceAsEngineErrors) {
  Table missing;
  missing.SetDatabaseName(scratch_.path());
  missing.SetTableName("nothing");
  // A missing table file surfaces as an engine error code from Open, while Exists simply reports
  // false.
  EXPECT_EQ(EngineCodeOf([&] { missing.Open(); }), VARSEK_OSENOENT);
  EXPECT_FALSE(missing.Exists());

  Table table;
  OpenOn(table, "items");
  EXPECT_TRUE(table.Exists());
  table.Insert();
  // ID 3 already belongs to Carl, so Post violates the primary key. The message names the primary
  // index.
  table.FieldByName("ID")->SetAsInteger(3);
  try {
    table.Post();
    FAIL() << "no key violation";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_KEYVIOL);
    EXPECT_NE(error.Message().find("Primary"), std::string::npos) << error.Message();
  }
  table.Cancel();
  // An unknown index name.
  EXPECT_EQ(EngineCodeOf([&] { table.SetIndexName("NoSuchIndex"); }), VARSEK_INVALIDINDEXNAME);
  EXPECT_EQ(table.IndexName(), "");
  EXPECT_EQ(Ids(table).size(), 8u);
}

TEST_F(TableComponent, FindKeyGotoKeyAndNearest) {
  Table table;
  OpenOn(table, "items");
  EXPECT_TRUE(table.FindKey({5}));
  EXPECT_EQ(table.FieldByName("Name")->AsString(), "Emil");

  // A missing key leaves the dataset where it was and fires no after-scroll.
  const int scrolls = table.after_scrolls;
  // ID 42 does not exist.
  EXPECT_FALSE(table.FindKey({42}));
  EXPECT_EQ(table.after_scrolls, scrolls);
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 5);
  // The current record is still 5, so Next reaches 6.
  table.Next();
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);

  // Key editing through the fields.
  table.SetKey();
  // After SetKey, writing the ID field fills the key buffer, and GotoKey searches for it.
  table.FieldByName("ID")->SetAsInteger(2);
  EXPECT_TRUE(table.GotoKey());
  EXPECT_EQ(table.FieldByName("Name")->AsString(), "bob");
  // EditKey opens the existing key buffer (2) for changes, unlike SetKey, which starts empty.
  table.EditKey();
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 2);
  table.FieldByName("ID")->SetAsInteger(7);
  table.Cancel();  // the key buffer keeps 2
  EXPECT_TRUE(table.GotoKey());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 2);

  // Nearest: the first key at or after the value.
  table.SetIndexName("ByValDesc");
  // ByValDesc orders Val as 60, 50, 40, 30, 20, 20, 10, 10. Searching for 35 passes 40 and stops
  // at 30.
  table.FindNearest({35});
  EXPECT_EQ(table.FieldByName("Val")->AsInteger(), 30);

  // One value on a two-field index searches the first field only.
  table.SetIndexFieldNames("Grp;Val");
  // In (Grp, Val) order the first Grp 2 record is (2, 10), which is ID 3.
  EXPECT_TRUE(table.FindKey({2}));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 3);
  EXPECT_TRUE(table.FindKey({3, 50}));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);
  // (3, 45) falls between (3, 40) and (3, 50), so there is no exact match.
  EXPECT_FALSE(table.FindKey({3, 45}));
}

TEST_F(TableComponent, IndexNameAndIndexFieldNames) {
  Table table;
  OpenOn(table, "items");
  table.SetIndexName("ByName");
  // Case-insensitive name order is Anna, bob, Bob, Carl, dora, Emil, Smith, Smyth. The equal keys
  // bob and Bob come out as 2 then 8.
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2, 8, 3, 4, 5, 6, 7}));
  // The primary index by its field: IndexName then reads empty.
  table.SetIndexFieldNames("ID");
  EXPECT_EQ(table.IndexName(), "");
  EXPECT_EQ(table.IndexFieldNames(), "ID");
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A prefix up to a ";" selects the index; one ending inside a name does not; a descending
  // index is never chosen by fields.
  table.SetIndexFieldNames("Grp");
  // "Grp" picks ByGrpVal. The (Grp, Val) order is (1,10)=1, (1,20)=2, (2,10)=3, (2,20)=5,
  // (2,30)=4, (3,40)=7, (3,50)=6, (4,60)=8.
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2, 3, 5, 4, 7, 6, 8}));
  // "Gr" ends inside "Grp", and only the descending ByValDesc starts with Val, so both are refused
  // and "Grp" stays set.
  EXPECT_EQ(DatabaseErrorOf([&] { table.SetIndexFieldNames("Gr"); }),
            "Kein Index für die Felder 'Gr' vorhanden");
  EXPECT_EQ(DatabaseErrorOf([&] { table.SetIndexFieldNames("Val"); }),
            "Kein Index für die Felder 'Val' vorhanden");
  EXPECT_EQ(table.IndexFieldNames(), "Grp");

  // Index definitions from the table's descriptors.
  ASSERT_EQ(table.IndexDefs().Count(), 4);
  EXPECT_EQ(table.IndexDefs()[0].Fields(), "ID");
  // The primary index on ID is reported as both primary and unique.
  EXPECT_EQ(table.IndexDefs()[0].Options(), TIndexOptions(ixPrimary | ixUnique));
  EXPECT_EQ(table.IndexDefs()[1].Name(), "ByName");
  EXPECT_EQ(table.IndexDefs()[1].Options(), TIndexOptions(ixCaseInsensitive));
  EXPECT_EQ(table.IndexDefs()[2].Fields(), "Grp;Val");
  EXPECT_EQ(table.IndexDefs()[3].DescFields(), "Val");
  EXPECT_TRUE(table.IndexDefs()[3].Options() & ixDescending);

  // Set while closed, applied at opening.
  table.Close();
  // An index name set while closed is kept and applied when the table opens.
  table.SetIndexName("ByValDesc");
  table.Open();
  EXPECT_EQ(Ids(table, "Val"), (std::vector<int32_t>{60, 50, 40, 30, 20, 20, 10, 10}));
}

TEST_F(TableComponent, TableNameWithAPathSetsTheDatabaseName) {
  Table table;
  // The last path part becomes the table name. The rest becomes the database name, with '/' turned
  // into '\'.
  table.SetTableName(scratch_.path() + "/items");
  EXPECT_EQ(table.TableName(), "items");
  std::string expected = scratch_.path();
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(table.DatabaseName(), expected);
  table.Open();
  EXPECT_EQ(table.RecordCount(), 8);
}

TEST_F(TableComponent, RangesRestrictTheRecords) {
  Table table;
  OpenOn(table, "items");
  table.SetIndexFieldNames("Grp;Val");
  // One value per bound on the Grp;Val index limits the range by Grp only. Grp 2 gives (2,10)=3,
  // (2,20)=5 and (2,30)=4, and RecordCount counts only the range.
  table.SetRange({2}, {2});
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{3, 5, 4}));
  EXPECT_EQ(table.RecordCount(), 3);

  table.SetRangeStart();
  // The range start key becomes (3, NULL) and the end key (4, NULL), because Val is never written.
  table.FieldByName("Grp")->SetAsInteger(3);
  table.SetRangeEnd();
  table.FieldByName("Grp")->SetAsInteger(4);
  table.ApplyRange();
  // All fields of a unique index: the end key (4, NULL) stops before (4, 60).
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{7, 6}));
  table.EditRangeEnd();
  // Keeping the end key but comparing only Grp lets (4, 60), ID 8, into the range.
  table.SetKeyFieldCount(1);
  table.ApplyRange();
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{7, 6, 8}));

  table.EditRangeEnd();
  table.SetKeyFieldCount(0);
  // Key field count 0 compares all fields again. The end key (3, 45) keeps (3, 40), ID 7, and
  // drops (3, 50). The start key is still (3, NULL).
  table.FieldByName("Grp")->SetAsInteger(3);
  table.FieldByName("Val")->SetAsInteger(45);
  table.ApplyRange();
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{7}));

  // CancelRange restores all 8 records, both in the walk and in RecordCount.
  table.CancelRange();
  EXPECT_EQ(Ids(table).size(), 8u);
  EXPECT_EQ(table.RecordCount(), 8);
}

TEST_F(TableComponent, DetailFollowsItsMaster) {
  Table groups;
  OpenOn(groups, "groups");
  // The master is placed on group 3 before the detail opens.
  EXPECT_TRUE(groups.FindKey({3}));
  TDataSource source;
  source.SetDataSet(&groups);
  Table items;
  items.SetDatabaseName(scratch_.path());
  items.SetTableName("items");
  // The Grp;Val index puts Grp first, so the master field GrpID links to Grp.
  items.SetIndexFieldNames("Grp;Val");
  items.SetMasterSource(&source);
  items.SetMasterFields("GrpID");
  items.Open();
  EXPECT_EQ(Ids(items), (std::vector<int32_t>{7, 6}));  // the master's record at opening
  // Each move of the master re-restricts the detail: group 1 gives items 1 and 2, and group 2
  // gives 3, 5 and 4 in Val order.
  groups.First();
  EXPECT_EQ(Ids(items), (std::vector<int32_t>{1, 2}));
  groups.Next();
  EXPECT_EQ(Ids(items), (std::vector<int32_t>{3, 5, 4}));
  EXPECT_TRUE(groups.FindKey({4}));
  EXPECT_EQ(Ids(items), (std::vector<int32_t>{8}));

  // A new detail record receives the master's value in its index field.
  items.Insert();
  // Grp is filled from the master's current GrpID, which is 4.
  EXPECT_EQ(items.FieldByName("Grp")->AsInteger(), 4);
  items.FieldByName("ID")->SetAsInteger(9);
  items.FieldByName("Val")->SetAsInteger(1);
  items.Post();
  // (4, 1) sorts before (4, 60), so the new ID 9 comes before 8.
  EXPECT_EQ(Ids(items), (std::vector<int32_t>{9, 8}));

  // A master that links back is refused.
  TDataSource detail_source;
  detail_source.SetDataSet(&items);
  // groups to items to groups would form a cycle of two datasets.
  EXPECT_EQ(DatabaseErrorOf([&] { groups.SetMasterSource(&detail_source); }),
            "Circular data links are not allowed");
}

TEST_F(TableComponent, LocateAndLookup) {
  Table table;
  OpenOn(table, "items");
  // Case-insensitive search in primary order finds "bob" (ID 2) before "Bob" (ID 8).
  EXPECT_TRUE(table.Locate("Name", TVariant("BOB"), loCaseInsensitive));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 2);
  // Options 0 means exact and case-sensitive, so only ID 8 matches.
  EXPECT_TRUE(table.Locate("Name", TVariant("Bob"), 0));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 8);
  // Partial key matching treats the value as a prefix. Smith (6) is reached before Smyth (7).
  EXPECT_TRUE(table.Locate("Name", TVariant("Sm"), loPartialKey));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);
  // Several fields are separated by ';' and take an array of values in the same order.
  EXPECT_TRUE(table.Locate("Grp;Val", VarArrayOf({TVariant(2), TVariant(30)}), 0));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 4);

  // Nothing found: the dataset stays.
  const int scrolls = table.after_scrolls;
  EXPECT_FALSE(table.Locate("Name", TVariant("nobody"), 0));
  EXPECT_EQ(table.after_scrolls, scrolls);
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 4);
  // Position stays on ID 4 after the miss, so Next goes to 5.
  table.Next();
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 5);

  // A NULL value finds the record whose field is NULL.
  table.Edit();
  // Record 5's Val is cleared and stored as NULL.
  table.FieldByName("Val")->Clear();
  table.Post();
  table.First();
  EXPECT_TRUE(table.Locate("Val", TVariant::Null(), 0));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 5);

  // Lookup gives values and does not move.
  table.First();
  EXPECT_EQ(table.Lookup("Name", TVariant("dora"), "ID").AsInteger(), 4);
  // Two result fields give an array in the order of the names.
  const TVariant both = table.Lookup("ID", TVariant(7), "Name;Grp");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.Items()[0].AsString(), "Smyth");
  EXPECT_EQ(both.Items()[1].AsInteger(), 3);
  // No match gives a NULL variant.
  EXPECT_TRUE(table.Lookup("ID", TVariant(99), "Name").IsNull());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 1);
  table.Next();
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 2);
}

// Lookup serves calculated result fields from the record it found, computed for that record,
// beside data fields, and leaves the current record's calculated values alone.
TEST_F(TableComponent, LookupGivesCalculatedFields) {
  // Persistent fields are created before Open, including a calculated one that has no column.
  TVARSEKTable table;
  auto* id = new TIntegerField(&table);
  id->SetFieldName("ID");
  id->SetDataSet(&table);
  auto* name = new TStringField(&table);
  name->SetFieldName("Name");
  name->SetSize(20);
  name->SetDataSet(&table);
  auto* label = new TStringField(&table);
  label->SetFieldName("Label");
  label->SetSize(30);
  label->SetFieldKind(TFieldKind::fkCalculated);
  label->SetDataSet(&table);
  // The handler builds the label from the Name and ID of the record being calculated. For ID 7,
  // Lookup must compute "Smyth#7" from the found record and not from the current one.
  table.OnCalcFields = [&](TDataSet&) {
    label->SetAsString(name->AsString() + "#" + std::to_string(id->AsInteger()));
  };
  table.SetDatabaseName(scratch_.path());
  table.SetTableName("items");
  table.Open();
  // After Open the current record is ID 1, Anna.
  EXPECT_EQ(label->AsString(), "Anna#1");
  EXPECT_EQ(table.Lookup("ID", TVariant(7), "Label").AsString(), "Smyth#7");
  const TVariant both = table.Lookup("Name", TVariant("dora"), "ID;Label");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.Items()[0].AsInteger(), 4);
  EXPECT_EQ(both.Items()[1].AsString(), "dora#4");
  EXPECT_TRUE(table.Lookup("ID", TVariant(99), "Label").IsNull());
  // The lookups did not overwrite the current record's calculated label.
  EXPECT_EQ(label->AsString(), "Anna#1");
}

TEST_F(TableComponent, FilterCallbackSearchesAndCounts) {
  Table table;
  OpenOn(table, "items");
  // The filter accepts only Val >= 30: IDs 4 (30), 6 (50), 7 (40) and 8 (60).
  table.SetOnFilterRecordProp([](TDataSet& dataset, bool& accept) {
    accept = dataset.FieldByName("Val")->AsInteger() >= 30;
  });
  // Searching forces the filter on while Filtered is off.
  EXPECT_TRUE(table.FindFirst());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 4);
  EXPECT_TRUE(table.FindNext());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);
  // FindLast gives 8. FindNext past it fails, and FindPrior from 8 gives 7.
  EXPECT_TRUE(table.FindLast());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 8);
  EXPECT_FALSE(table.FindNext());
  EXPECT_TRUE(table.FindPrior());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 7);
  EXPECT_EQ(Ids(table).size(), 8u);  // the walk itself is unfiltered

  // With Filtered on, plain walks also skip the rejected records.
  table.SetFilteredProp(true);
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{4, 6, 7, 8}));
  // Locate sees only the records that pass the filter.
  EXPECT_TRUE(table.Locate("Name", TVariant("BOB"), loCaseInsensitive));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 8);
  // Anna has Val 10 and is filtered out, so the search fails and the position stays on 8.
  EXPECT_FALSE(table.Locate("Name", TVariant("Anna"), 0));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 8);
  EXPECT_EQ(table.RecordCount(), 4);
  // This engine-wide switch decides whether RecordCount applies the filter. It is set back to true
  // before the test ends.
  TVARSEKEngine::Global().SetFilterRecordCounts(false);
  EXPECT_EQ(table.RecordCount(), 8);
  TVARSEKEngine::Global().SetFilterRecordCounts(true);
  table.SetFilteredProp(false);
  EXPECT_EQ(table.RecordCount(), 8);
}

TEST_F(TableComponent, BookmarksRecordNumbersAndDelete) {
  Table table;
  OpenOn(table, "items");
  table.First();
  // RecNo counts from 1, so three steps from the first record give 4.
  table.MoveBy(3);
  EXPECT_EQ(table.RecNo(), 4);
  const TBookmark mark = table.Bookmark();
  table.Last();
  EXPECT_EQ(table.RecNo(), 8);
  EXPECT_TRUE(table.BookmarkValid(mark));
  EXPECT_LT(table.CompareBookmarks(mark, table.Bookmark()), 0);
  // An empty bookmark orders after a real one in either argument position.
  EXPECT_EQ(table.CompareBookmarks(mark, TBookmark()), -1);
  EXPECT_EQ(table.CompareBookmarks(TBookmark(), mark), 1);
  {
    // Bookmarks of another order cannot be compared: they count as equal.
    Table other;
    OpenOn(other, "items");
    // The ByName order makes bookmarks of a different size than primary-order ones. Any compare
    // that mixes them gives 0.
    other.SetIndexName("ByName");
    other.Last();
    const TBookmark by_name = other.Bookmark();
    ASSERT_NE(by_name.size(), mark.size());
    EXPECT_EQ(table.CompareBookmarks(mark, by_name), 0);
    EXPECT_EQ(table.CompareBookmarks(by_name, table.Bookmark()), 0);
    EXPECT_EQ(other.CompareBookmarks(by_name, mark), 0);
  }
  table.GotoBookmark(mark);
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 4);
  // SetRecNo(2) in primary order lands on ID 2.
  table.SetRecNo(2);
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 2);

  // Deleting ID 2 moves to the next record, ID 3, and lowers the count to 7.
  table.Delete();
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 3);
  EXPECT_EQ(table.RecordCount(), 7);
  EXPECT_FALSE(table.BookmarkValid(TBookmark(mark.size(), 0)));
}

TEST_F(TableComponent, MemoThroughTheBlobStream) {
  Table table;
  OpenOn(table, "items");
  EXPECT_TRUE(table.FindKey({3}));
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "note of Carl");
  table.Edit();
  {
    // The stream starts over the 12 bytes of "note of Carl". Appending "!!" gives 14 bytes,
    // writing "N" at 0 makes "Note of Carl!!", and SetSize(8) cuts it to "Note of ". The block
    // closes the stream before the checks.
    auto stream = table.CreateBlobStream(table.FieldByName("Notes"), TBlobStreamMode::bmReadWrite);
    EXPECT_EQ(stream->Size(), 12);
    stream->Seek(0, TSeekOrigin::soEnd);
    stream->WriteBuffer("!!", 2);
    stream->SetPosition(0);
    stream->WriteBuffer("N", 1);
    stream->SetSize(8);
  }
  // Once the stream closes, the field reports Modified and shows the new value before Post.
  EXPECT_TRUE(dynamic_cast<TBlobField&>(*table.FieldByName("Notes")).Modified());
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "Note of ");
  table.Post();
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "Note of ");

  // A cancelled change leaves the stored value.
  table.Edit();
  table.FieldByName("Notes")->SetAsString("changed");
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "changed");
  table.Cancel();
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "Note of ");

  // Clearing the memo makes it NULL; a string list reads back with its line breaks.
  table.Edit();
  // A cleared memo is stored as NULL, not as an empty value.
  table.FieldByName("Notes")->Clear();
  table.Post();
  EXPECT_TRUE(table.FieldByName("Notes")->IsNull());
  TStringList lines{"a", "b"};
  table.Edit();
  // Assigning the list stores each line followed by "\r\n": "a\r\nb\r\n", which is 6 bytes.
  dynamic_cast<TBlobField&>(*table.FieldByName("Notes")).Assign(lines);
  table.Post();
  std::vector<uint8_t> bytes;
  // The blob is read by field number. The return value is the byte count, and the bytes go into
  // the vector.
  EXPECT_EQ(table.GetBlobFieldData(table.FieldByName("Notes")->FieldNo(), bytes), 6);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "a\r\nb\r\n");
  // None of the memo reads and writes above left a blob handle open on the cursor.
  EXPECT_EQ(table.Cursor()->OpenBlobCount(), 0u);

  // A change handler that fails when the stream ends: the failure goes to the framework's
  // exception handling, the written value stays and posts.
  std::vector<std::string> shown;
  // The OnChange failure raised when the stream closes goes to this handler instead of leaving the
  // block. Both handlers are reset before any further check.
  Application().OnException = [&](const std::exception& e) { shown.push_back(e.what()); };
  table.FieldByName("Notes")->OnChange = [](TField&) { throw EDatabaseError("no change"); };
  table.Edit();
  {
    auto stream = table.CreateBlobStream(table.FieldByName("Notes"), TBlobStreamMode::bmWrite);
    stream->WriteBuffer("new", 3);
  }
  Application().OnException = nullptr;
  table.FieldByName("Notes")->OnChange = nullptr;
  EXPECT_EQ(shown, std::vector<std::string>{"no change"});
  table.Post();
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "new");
}

TEST_F(TableComponent, LongMemosAndOldValuesAcrossEditAndInsert) {
  Table table;
  OpenOn(table, "items");
  // Longer than one read chunk: the whole value comes back, in one read or several.
  std::string long_text;
  for (int i = 0; long_text.size() < 10000; ++i) long_text += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(table.FindKey({5}));
  table.Edit();
  table.FieldByName("Val")->SetAsInteger(99);
  table.FieldByName("Notes")->SetAsString(long_text);
  // The old values are the record as it was before the edit.
  EXPECT_EQ(table.FieldByName("Val")->OldValue().AsInteger(), 20);
  EXPECT_EQ(table.FieldByName("Name")->OldValue().AsString(), "Emil");
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), long_text);
  table.Post();
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), long_text);

  // A second table object reads the stored value; a new record has no old values.
  Table other;
  // A separate object reads the posted values back from the stored table.
  OpenOn(other, "items");
  ASSERT_TRUE(other.FindKey({5}));
  EXPECT_EQ(other.FieldByName("Notes")->AsString(), long_text);
  EXPECT_EQ(other.FieldByName("Val")->AsInteger(), 99);
  other.Insert();
  // A fresh insert has no old values and an empty memo.
  EXPECT_TRUE(other.FieldByName("Val")->OldValue().IsNull());
  EXPECT_TRUE(other.FieldByName("Notes")->AsString().empty());
  other.Cancel();
  // After an insert stood before it, the current record is the one the insert started from.
  EXPECT_EQ(other.FieldByName("ID")->AsInteger(), 5);
}

TEST_F(TableComponent, CopyOnAppendStartsFromTheCurrentRecord) {
  Table table;
  // Set before Open. Append then starts from a copy of the current record.
  table.SetCopyOnAppend(true);
  OpenOn(table, "items");
  EXPECT_TRUE(table.FindKey({6}));
  table.Append();
  // The copy includes the memo, so ID 6 and every value of Smith are repeated.
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);
  EXPECT_EQ(table.FieldByName("Name")->AsString(), "Smith");
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "note of Smith");
  // ID 6 is already taken, so the primary key rejects the post.
  EXPECT_EQ(EngineCodeOf([&] { table.Post(); }), VARSEK_KEYVIOL);
  table.FieldByName("ID")->SetAsInteger(20);
  EXPECT_EQ(EngineCodeOf([&] { table.Post(); }), VARSEK_KEYVIOL);  // ByGrpVal (3, 50)
  // Val 51 makes (3, 51) unique in ByGrpVal, so the post succeeds.
  table.FieldByName("Val")->SetAsInteger(51);
  table.Post();
  EXPECT_TRUE(table.FindKey({20}));
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "note of Smith");
  // The copy has a chain of its own: changing it leaves the original.
  table.Edit();
  table.FieldByName("Notes")->SetAsString("copy");
  table.Post();
  EXPECT_TRUE(table.FindKey({6}));
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "note of Smith");
}

TEST_F(TableComponent, PessimisticEditLocksUntilCancel) {
  Table first, second;
  OpenOn(first, "items");
  OpenOn(second, "items");
  EXPECT_TRUE(first.FindKey({2}));
  EXPECT_TRUE(second.FindKey({2}));
  // Under the default pessimistic protocol Edit takes a record lock, so the other object's Edit
  // fails and leaves it in browse state.
  first.Edit();
  EXPECT_EQ(EngineCodeOf([&] { second.Edit(); }), VARSEK_RECLOCKFAILED);
  EXPECT_EQ(second.State(), TDataSetState::dsBrowse);
  // Cancel releases the lock, so the second table can edit.
  first.Cancel();
  second.Edit();
  second.FieldByName("Val")->SetAsInteger(21);
  second.Post();
  // The first table's image is stale now: editing it fails until it re-reads the record.
  EXPECT_EQ(EngineCodeOf([&] { first.Edit(); }), VARSEK_KEYORRECDELETED);
  // Refresh re-reads the record, so Edit works again and shows Val 21.
  first.Refresh();
  first.Edit();
  EXPECT_EQ(first.FieldByName("Val")->AsInteger(), 21);
  first.Cancel();
}

TEST_F(TableComponent, OptimisticEditTakesNoLock) {
  // The lock protocol is set on the shared default session. At the end the tables are closed and
  // the session deactivated before the protocol goes back to pessimistic.
  TVARSEKEngine::Global().DefaultSession().SetLockProtocol(TLockProtocol::lpOptimistic);
  Table first, second;
  OpenOn(first, "items");
  OpenOn(second, "items");
  EXPECT_TRUE(first.FindKey({2}));
  EXPECT_TRUE(second.FindKey({2}));
  // Neither Edit takes a lock. The second post changes the record, so the first post finds its
  // image outdated.
  first.Edit();
  second.Edit();
  second.FieldByName("Val")->SetAsInteger(22);
  second.Post();
  first.FieldByName("Val")->SetAsInteger(23);
  EXPECT_EQ(EngineCodeOf([&] { first.Post(); }), VARSEK_KEYORRECDELETED);
  first.Cancel();
  first.Close();
  second.Close();
  TVARSEKEngine::Global().DefaultSession().SetActive(false);
  TVARSEKEngine::Global().DefaultSession().SetLockProtocol(TLockProtocol::lpPessimistic);
}

TEST_F(TableComponent, FieldDefinitionsFromTheTable) {
  Table table;
  table.SetDatabaseName(scratch_.path());
  // InitFieldDefs needs a table name, just as Open does.
  EXPECT_EQ(DatabaseErrorOf([&] { table.InitFieldDefs(); }), "Missing table name");
  table.SetTableName("items");
  // The definitions are read from the table while the dataset stays closed.
  table.InitFieldDefs();
  ASSERT_EQ(table.FieldDefs().Count(), 5);
  EXPECT_EQ(table.FieldDefs()[1].Name(), "Name");
  EXPECT_EQ(table.FieldDefs()[1].DataType(), TFieldType::ftString);
  EXPECT_EQ(table.FieldDefs()[1].Size(), 20);
  // A memo-subtype blob maps to ftMemo. FieldNo counts from 1, so the entry at index 4 is field 5.
  EXPECT_EQ(table.FieldDefs()[4].DataType(), TFieldType::ftMemo);
  EXPECT_EQ(table.FieldDefs()[4].FieldNo(), 5);
  EXPECT_FALSE(table.Active());
}

}  // namespace
}  // namespace varsek
