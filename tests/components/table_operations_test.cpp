// The dataset's filters as cursor filters (Filter, FilterOptions, OnFilterRecord, counts, Locate)
// and the table component's table-wide operations: emptying, maintenance with its events, and
// import, export and record streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "components/table_component.h"
#include "engine/cursor/data_cursor.h"
#include "engine/util/error_codes.h"
#include "framework/controls.h"
#include "framework/field.h"
#include "framework/stream.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::DatabaseErrorOf;
using testing::EngineCodeOf;
using testing::MakeField;

struct Row {
  int32_t id;
  const char* name;
  int32_t grp;
  int32_t val;
};

const Row kRows[] = {{1, "Anna", 1, 10},  {2, "bob", 1, 20},  {3, "Carl", 2, 10},
                     {4, "dora", 2, 30},  {5, "Emil", 2, 20}, {6, "Smith", 3, 50},
                     {7, "Smyth", 3, 40}, {8, "Bob", 4, 60},  {9, "Sam \"Q\"", 5, 70}};

// "indexed" carries secondary indexes on Name (case-insensitive), Grp and Val; "plain" holds the
// same records with the primary index alone, so every filter there is evaluated record by
// record.
class TableOperations : public ComponentTest {
 protected:
  void SetUp() override {
    const std::vector<TFieldDescriptor> fields = {
        MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 20),
        MakeField(3, "Grp", kTypeInteger), MakeField(4, "Val", kTypeInteger),
        MakeField(5, "Notes", kTypeBlob, 0, kSubtypeMemo)};
    testing::CreateTable(
        scratch_.path(), "indexed",
        testing::MakeDefinition(
            fields, {"", {1}},
            {{"ByName", {2}, false, true}, {"ByGrp", {3}, false}, {"ByVal", {4}, false}}));
    testing::CreateTable(scratch_.path(), "plain", testing::MakeDefinition(fields, {"", {1}}));
    Fill("indexed");
    Fill("plain");
  }

  void Fill(const std::string& name) {
    TVARSEKTable table;
    OpenOn(table, name);
    for (const Row& row : kRows) {
      table.Insert();
      table.FieldByName("ID")->SetAsInteger(row.id);
      table.FieldByName("Name")->SetAsString(row.name);
      table.FieldByName("Grp")->SetAsInteger(row.grp);
      table.FieldByName("Val")->SetAsInteger(row.val);
      table.FieldByName("Notes")->SetAsString(std::string("line one\r\nnote of ") + row.name);
      table.Post();
    }
  }

  void OpenOn(TVARSEKTable& table, const std::string& name, bool exclusive = false) {
    table.SetDatabaseName(scratch_.path());
    table.SetTableName(name);
    table.SetExclusive(exclusive);
    table.Open();
  }

  void Name(TVARSEKTable& table, const std::string& name) {
    table.SetDatabaseName(scratch_.path());
    table.SetTableName(name);
  }

  static std::vector<int32_t> Ids(TDataSet& table) {
    std::vector<int32_t> ids;
    table.First();
    while (!table.Eof()) {
      ids.push_back(table.FieldByName("ID")->AsInteger());
      table.Next();
    }
    return ids;
  }

  static std::vector<int32_t> IdsBackward(TDataSet& table) {
    std::vector<int32_t> ids;
    table.Last();
    while (!table.Bof()) {
      ids.push_back(table.FieldByName("ID")->AsInteger());
      table.Prior();
    }
    std::reverse(ids.begin(), ids.end());
    return ids;
  }

  static std::vector<int32_t> Expected(const std::function<bool(const Row&)>& predicate) {
    std::vector<int32_t> ids;
    for (const Row& row : kRows)
      if (predicate(row)) ids.push_back(row.id);
    return ids;
  }

  std::string FilePath(const std::string& name) const { return scratch_.path() + "/" + name; }
};

// ---------------------------------------------------------------------------------------------
// Filters

TEST_F(TableOperations, ExpressionFiltersGiveTheSameRecordsWithAndWithoutAnIndex) {
  struct Case {
    const char* text;
    TFilterOptions options;
    std::function<bool(const Row&)> predicate;
    TFilterOptimizeLevel indexed_level;
  };
  auto ci = [](const char* a, const char* b) { return SameText(a, b); };
  const Case cases[] = {
      {"Grp = 2", 0, [](const Row& r) { return r.grp == 2; }, foFull},
      {"Val > 20", 0, [](const Row& r) { return r.val > 20; }, foFull},
      {"Val <= 20 OR Grp = 4", 0, [](const Row& r) { return r.val <= 20 || r.grp == 4; }, foFull},
      {"Grp = 2 AND Name LIKE '%o%'", 0,
       [](const Row& r) {
         return r.grp == 2 && std::string(r.name).find('o') != std::string::npos;
       },
       foPartial},
      // Case-insensitive comparison: served by the case-insensitive index on Name.
      {"Name = 'BOB'", foCaseInsensitive, [&](const Row& r) { return ci(r.name, "bob"); }, foFull},
      // A case-sensitive comparison finds no case-sensitive index on Name.
      {"Name = 'Bob'", 0, [](const Row& r) { return std::string(r.name) == "Bob"; }, foNone},
      // A trailing "*" compares the leading characters unless partial compare is off.
      {"Name = 'Sm*'", 0, [](const Row& r) { return std::string(r.name).rfind("Sm", 0) == 0; },
       foNone},
      {"Name = 'Sm*'", foNoPartialCompare, [](const Row&) { return false; }, foNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<int32_t> expected = Expected(c.predicate);
    for (const char* name : {"indexed", "plain"}) {
      SCOPED_TRACE(name);
      TVARSEKTable table;
      OpenOn(table, name);
      table.SetFilterOptionsProp(c.options);
      table.SetFilter(c.text);
      EXPECT_EQ(table.FilterOptimizeLevel(), foNone);  // not installed while Filtered is off
      table.SetFilteredProp(true);
      EXPECT_EQ(Ids(table), expected);
      EXPECT_EQ(IdsBackward(table), expected);
      EXPECT_EQ(table.RecordCount(), int(expected.size()));
      // Without secondary indexes no condition here can be served by an index.
      EXPECT_EQ(table.FilterOptimizeLevel(),
                std::string(name) == "plain" ? foNone : c.indexed_level);
      table.SetFilteredProp(false);
      EXPECT_EQ(table.RecordCount(), int(std::size(kRows)));
    }
  }
}

// A larger table: small results navigate the cursor's sorted key list, larger ones the index
// with the bitmap; both agree with record-by-record evaluation, in both directions, with record
// numbers counted among the visible records.
TEST_F(TableOperations, LargerFilteredResultsAgreeAcrossIndexesAndDirections) {
  constexpr int kCount = 400;
  auto grp_of = [](int i) { return i % 7; };
  auto val_of = [](int i) { return (i * 37) % 101; };
  for (const char* name : {"indexed", "plain"}) {
    TVARSEKTable table;
    Name(table, name);
    table.EmptyTable();
    table.Open();
    for (int i = 1; i <= kCount; ++i) {
      table.Insert();
      table.FieldByName("ID")->SetAsInteger(i);
      table.FieldByName("Name")->SetAsString("n" + std::to_string(i % 13));
      table.FieldByName("Grp")->SetAsInteger(grp_of(i));
      table.FieldByName("Val")->SetAsInteger(val_of(i));
      table.Post();
    }
  }
  struct Case {
    const char* text;
    std::function<bool(int)> predicate;
  };
  const Case cases[] = {
      {"Val = 7", [&](int i) { return val_of(i) == 7; }},  // under 1 %: the key list
      {"Val >= 90", [&](int i) { return val_of(i) >= 90; }},
      {"Grp = 3 AND Val < 50", [&](int i) { return grp_of(i) == 3 && val_of(i) < 50; }},
      {"Grp IN (1, 5) OR Val BETWEEN 10 AND 12",
       [&](int i) {
         return grp_of(i) == 1 || grp_of(i) == 5 || (val_of(i) >= 10 && val_of(i) <= 12);
       }},
      {"NOT (Grp = 0)", [&](int i) { return grp_of(i) != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int32_t> expected;
    for (int i = 1; i <= kCount; ++i)
      if (c.predicate(i)) expected.push_back(i);
    for (const char* name : {"indexed", "plain"}) {
      SCOPED_TRACE(name);
      TVARSEKTable table;
      table.SetFilter(c.text);
      table.SetFilteredProp(true);
      OpenOn(table, name);
      // At most 1 % of the records: navigation runs on the sorted key list.
      EXPECT_EQ(table.Cursor()->KeyListActive(), expected.size() * 100 <= size_t(kCount));
      EXPECT_EQ(Ids(table), expected);
      EXPECT_EQ(IdsBackward(table), expected);
      EXPECT_EQ(table.RecordCount(), int(expected.size()));
      table.First();
      for (int n = 1; !table.Eof(); ++n, table.Next()) ASSERT_EQ(table.RecNo(), n);
    }
  }
}

TEST_F(TableOperations, FilterChangesCountsAndLocateOnAnOpenDataset) {
  TVARSEKTable table;
  OpenOn(table, "indexed");
  table.SetFilter("Grp >= 2");
  table.SetFilteredProp(true);
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9}));

  // A text the cursor refuses raises and leaves the filter as it was.
  EXPECT_EQ(EngineCodeOf([&] { table.SetFilter("Grp >= "); }), VARSEK_INVALIDFILTER);
  EXPECT_EQ(table.Filter(), "Grp >= 2");
  EXPECT_EQ(table.RecordCount(), 7);
  EXPECT_EQ(EngineCodeOf([&] { table.SetFilter("Grp + 1"); }), VARSEK_INVALIDFILTER);

  // A new text replaces the filter and the dataset stands on its first record.
  table.Last();
  table.SetFilter("Val >= 40");
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);
  EXPECT_EQ(table.RecordCount(), 4);

  // The callback filter narrows the expression filter; both apply to counts and navigation.
  table.SetOnFilterRecordProp([](TDataSet& dataset, bool& accept) {
    accept = dataset.FieldByName("Grp")->AsInteger() != 3;
  });
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(table.RecordCount(), 2);
  TVARSEKEngine::Global().SetFilterRecordCounts(false);
  EXPECT_EQ(table.RecordCount(), int(std::size(kRows)));
  TVARSEKEngine::Global().SetFilterRecordCounts(true);

  // Locate sees the visible records only, through an index or a temporary filter alike.
  EXPECT_TRUE(table.Locate("ID", TVariant(9), 0));
  EXPECT_EQ(table.FieldByName("Name")->AsString(), "Sam \"Q\"");
  EXPECT_FALSE(table.Locate("ID", TVariant(6), 0));
  EXPECT_FALSE(table.Locate("Name", TVariant("smith"), loCaseInsensitive));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 9);
  EXPECT_TRUE(table.Locate("Name", TVariant("BOB"), loCaseInsensitive));
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 8);
  EXPECT_EQ(table.Lookup("Grp", TVariant(5), "Name").AsString(), "Sam \"Q\"");
  EXPECT_TRUE(table.Lookup("Grp", TVariant(3), "Name").IsNull());

  // A record posted through the dataset is tested against the filters at once.
  table.Insert();
  table.FieldByName("ID")->SetAsInteger(10);
  table.FieldByName("Grp")->SetAsInteger(6);
  table.FieldByName("Val")->SetAsInteger(5);
  table.Post();
  EXPECT_EQ(table.RecordCount(), 2);
  table.Insert();
  table.FieldByName("ID")->SetAsInteger(11);
  table.FieldByName("Grp")->SetAsInteger(6);
  table.FieldByName("Val")->SetAsInteger(500);
  table.Post();
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{8, 9, 11}));

  // Without Filtered nothing is hidden; the filters come back with it.
  table.SetFilteredProp(false);
  EXPECT_EQ(table.RecordCount(), int(std::size(kRows)) + 2);
  table.SetFilteredProp(true);
  EXPECT_EQ(table.RecordCount(), 3);
  // Another handler: its own records, counted anew.
  table.SetOnFilterRecordProp([](TDataSet& dataset, bool& accept) {
    accept = dataset.FieldByName("Grp")->AsInteger() == 3;
  });
  EXPECT_EQ(table.RecordCount(), 2);
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{6, 7}));
  table.SetOnFilterRecordProp(nullptr);
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{6, 7, 8, 9, 11}));
}

TEST_F(TableOperations, SearchesForceTheFiltersOnAndOpeningInstallsThem) {
  TVARSEKTable table;
  Name(table, "plain");
  table.SetFilter("Val >= 30 AND Grp <> 3");
  table.SetFilteredProp(true);
  table.Open();  // installed at open
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{4, 8, 9}));
  table.SetFilteredProp(false);
  // FindFirst ... FindPrior run with the filter even though Filtered is off.
  EXPECT_TRUE(table.FindFirst());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 4);
  EXPECT_TRUE(table.FindNext());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 8);
  // From a record the filter hides, FindNext and FindPrior go to its visible neighbours.
  table.First();
  table.MoveBy(5);
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);
  EXPECT_TRUE(table.FindNext());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 8);
  table.Prior();
  table.Prior();
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 6);
  EXPECT_TRUE(table.FindPrior());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 4);
  EXPECT_TRUE(table.FindLast());
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 9);
  EXPECT_FALSE(table.FindNext());
  EXPECT_FALSE(table.Found());
  // The walk itself stays unfiltered.
  EXPECT_EQ(Ids(table).size(), std::size(kRows));
  EXPECT_EQ(table.RecordCount(), int(std::size(kRows)));
}

TEST_F(TableOperations, AFailingFilterHandlerAcceptsTheRecord) {
  TVARSEKTable table;
  OpenOn(table, "plain");
  int calls = 0;
  table.SetOnFilterRecordProp([&](TDataSet& dataset, bool& accept) {
    ++calls;
    if (dataset.FieldByName("ID")->AsInteger() == 3) throw EDatabaseError("handler failed");
    accept = dataset.FieldByName("Grp")->AsInteger() == 2;
  });
  std::vector<std::string> shown;
  Application().OnException = [&](const std::exception& e) { shown.push_back(e.what()); };
  table.SetFilteredProp(true);
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{3, 4, 5}));
  Application().OnException = nullptr;
  EXPECT_GT(calls, 0);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), "handler failed");
}

// With strict change detection the callback filter is asked again at every operation: a handler
// whose answer changed is heeded by the next walk (and the count after it) without refreshing
// by hand.
TEST_F(TableOperations, StrictChangeDetectionAsksTheCallbackFilterAgain) {
  TVARSEKSession& session = TVARSEKEngine::Global().DefaultSession();
  session.SetStrictChangeDetection(true);
  struct TRestore {
    TVARSEKSession& session;
    ~TRestore() { session.SetStrictChangeDetection(false); }
  } restore{session};
  TVARSEKTable table;
  int32_t limit = 3;
  table.SetOnFilterRecordProp([&](TDataSet& dataset, bool& accept) {
    accept = dataset.FieldByName("ID")->AsInteger() <= limit;
  });
  table.SetFilteredProp(true);
  OpenOn(table, "plain");
  EXPECT_EQ(table.RecordCount(), 3);
  limit = 5;
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(table.RecordCount(), 5);
  limit = 2;
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(table.RecordCount(), 2);
}

// ---------------------------------------------------------------------------------------------
// Emptying

TEST_F(TableOperations, EmptyTableThroughTheOpenCursorAndWhenClosed) {
  {
    // A shared open cursor cannot empty the table; nothing is lost.
    TVARSEKTable shared;
    OpenOn(shared, "indexed");
    EXPECT_EQ(EngineCodeOf([&] { shared.EmptyTable(); }), VARSEK_NEEDEXCLACCESS);
    EXPECT_EQ(shared.RecordCount(), int(std::size(kRows)));
  }
  {
    // Open exclusively, with a filter: emptied, the window empty, later records seen again.
    TVARSEKTable table;
    table.SetFilter("Grp = 2");
    table.SetFilteredProp(true);
    OpenOn(table, "indexed", true);
    EXPECT_EQ(table.RecordCount(), 3);
    table.EmptyTable();
    EXPECT_TRUE(table.IsEmpty());
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.RecordCount(), 0);
    table.Insert();
    table.FieldByName("ID")->SetAsInteger(1);
    table.FieldByName("Grp")->SetAsInteger(2);
    table.Post();
    table.Insert();
    table.FieldByName("ID")->SetAsInteger(2);
    table.FieldByName("Grp")->SetAsInteger(3);
    table.Post();
    EXPECT_EQ(Ids(table), (std::vector<int32_t>{1}));
    EXPECT_EQ(table.RecordCount(), 1);
    table.SetFilteredProp(false);
    EXPECT_EQ(Ids(table), (std::vector<int32_t>{1, 2}));
  }
  // Closed while another session holds it open: 11013, the table unchanged.
  TVARSEKSession other;
  other.SetSessionName("Other");
  TVARSEKTable held;
  held.SetSessionName("Other");
  OpenOn(held, "plain");
  TVARSEKTable closed;
  Name(closed, "plain");
  EXPECT_EQ(EngineCodeOf([&] { closed.EmptyTable(); }), VARSEK_OSEACCES);
  EXPECT_EQ(held.RecordCount(), int(std::size(kRows)));
  held.Close();
  other.SetActive(false);
  // Closed and free: emptied through a cursor of its own.
  closed.EmptyTable();
  closed.Open();
  EXPECT_TRUE(closed.IsEmpty());
  EXPECT_EQ(closed.RecordCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Maintenance

TEST_F(TableOperations, VerifyRepairAndOptimizeReportThroughTheirEvents) {
  TVARSEKTable table;
  Name(table, "indexed");
  std::vector<std::string> log, steps;
  std::vector<int> percents;
  table.OnVerifyLog = [&](TVARSEKTable& sender, const std::string& line) {
    EXPECT_EQ(&sender, &table);
    log.push_back(line);
  };
  table.OnVerifyProgress = [&](TVARSEKTable&, const std::string& step, int percent) {
    steps.push_back(step);
    percents.push_back(percent);
  };
  EXPECT_TRUE(table.VerifyTable());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("Verification of table ", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(" started at "), std::string::npos);
  EXPECT_NE(log[1].find(" completed at "), std::string::npos);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Verifying headers"), steps.end());
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);

  // Repair logs to its own event, forced to rebuild the indexes.
  std::vector<std::string> repair_log, repair_steps;
  table.OnRepairLog = [&](TVARSEKTable&, const std::string& line) { repair_log.push_back(line); };
  table.OnRepairProgress = [&](TVARSEKTable&, const std::string& step, int) {
    repair_steps.push_back(step);
  };
  EXPECT_TRUE(table.RepairTable(true));
  ASSERT_GE(repair_log.size(), 2u);
  EXPECT_EQ(repair_log[0].rfind("Repair of table ", 0), 0u);
  EXPECT_NE(std::find(repair_steps.begin(), repair_steps.end(), "Rebuilding indexes"),
            repair_steps.end());
  EXPECT_EQ(log.size(), 2u);  // nothing went to the verify event

  // Optimize on the Val index: the records follow it physically; progress ends at 100.
  std::vector<int> optimize;
  table.OnOptimizeProgress = [&](TVARSEKTable&, int percent) { optimize.push_back(percent); };
  table.OptimizeTable("ByVal", true);
  ASSERT_FALSE(optimize.empty());
  EXPECT_EQ(optimize.back(), 100);
  table.Open();
  table.SetIndexName("ByVal");
  EXPECT_EQ(table.RecordCount(), int(std::size(kRows)));
  // Operations that need the table closed refuse an open one.
  EXPECT_EQ(DatabaseErrorOf([&] { table.VerifyTable(); }), msg::kDataSetOpen);
  EXPECT_EQ(DatabaseErrorOf([&] { table.OptimizeTable(); }), msg::kDataSetOpen);
  table.Close();
  EXPECT_TRUE(table.VerifyTable());

  // Upgrade of a current table: logged and left alone.
  std::vector<std::string> upgrade;
  table.OnUpgradeLog = [&](TVARSEKTable&, const std::string& line) { upgrade.push_back(line); };
  table.UpgradeTable();
  ASSERT_EQ(upgrade.size(), 2u);
  EXPECT_NE(upgrade[1].find("is already at the highest table version of "), std::string::npos);
}

TEST_F(TableOperations, IndexChangesOnClosedAndOpenTables) {
  TVARSEKTable table;
  Name(table, "plain");
  std::vector<int> progress;
  table.OnIndexProgress = [&](TVARSEKTable&, int percent) { progress.push_back(percent); };
  table.AddIndex("ByName", "Name", ixCaseInsensitive);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  table.IndexDefs().Update();
  ASSERT_EQ(table.IndexDefs().Count(), 2);
  EXPECT_EQ(table.IndexDefs()[1].Name(), "ByName");
  EXPECT_TRUE(table.IndexDefs()[1].Options() & ixCaseInsensitive);

  // A unique index over duplicates fails and leaves the table as it was.
  EXPECT_EQ(EngineCodeOf([&] { table.AddIndex("UGrp", "Grp", ixUnique); }), VARSEK_KEYVIOL);
  table.IndexDefs().Update();
  EXPECT_EQ(table.IndexDefs().Count(), 2);

  // On an open table: needs exclusive access.
  OpenOn(table, "plain");
  EXPECT_EQ(EngineCodeOf([&] { table.AddIndex("ByVal", "Val"); }), VARSEK_NEEDEXCLACCESS);
  table.Close();
  table.SetExclusive(true);
  table.Open();
  table.SetIndexName("ByName");
  table.SetFilter("Grp >= 2");
  table.SetFilteredProp(true);
  // Dropping duplicates asks OnDataLost for each; the records refused go.
  std::vector<std::pair<TDataLossCause, std::string>> lost;
  table.OnDataLost = [&](TVARSEKTable&, TDataLossCause cause, const std::string& info, bool& go_on,
                         bool&) {
    lost.emplace_back(cause, info);
    EXPECT_TRUE(go_on);
  };
  table.AddIndex("UGrp", "Grp", ixUnique, {}, TIndexCompression::icNone, true);
  // Groups 1, 2 and 3 had duplicates: 9 records in 5 groups.
  EXPECT_EQ(lost.size(), 4u);
  for (const auto& [cause, info] : lost) {
    EXPECT_EQ(cause, dlKeyViolation);
    EXPECT_EQ(info, "UGrp");
  }
  // The dataset kept its index and its filter, on the records that stayed.
  EXPECT_EQ(table.IndexName(), "ByName");
  EXPECT_EQ(Ids(table), (std::vector<int32_t>{8, 3, 9, 6}));  // Bob, Carl, Sam, Smith
  EXPECT_EQ(table.RecordCount(), 4);
  table.SetFilteredProp(false);
  EXPECT_EQ(table.RecordCount(), 5);
  table.First();
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 1);  // Anna first by name
  table.DeleteIndex("ByName");
  EXPECT_EQ(table.IndexName(), "");
  EXPECT_EQ(Ids(table).size(), 5u);
  EXPECT_EQ(EngineCodeOf([&] { table.DeleteIndex("Nope"); }), VARSEK_INVALIDINDEXNAME);
  table.DeleteAllIndexes();
  table.IndexDefs().Update();
  EXPECT_EQ(table.IndexDefs().Count(), 1);  // the default primary index on RecordID
  EXPECT_EQ(table.RecordCount(), 5);
}

// The record buffers are made when the dataset opens; an index added later with a longer key
// than any the table had then, and selected, must still fit its bookmark into each of them.
TEST_F(TableOperations, IndexWithALongerKeyAddedWhileOpenFitsTheRecordBuffers) {
  TVARSEKTable table;
  OpenOn(table, "plain", /*exclusive=*/true);  // the primary index on ID: a short key
  table.AddIndex("ByGrpName", "Grp;Name;Val");
  table.SetIndexName("ByGrpName");
  std::vector<int32_t> by_group;
  std::vector<TBookmark> marks;
  table.First();
  while (!table.Eof()) {
    by_group.push_back(table.FieldByName("ID")->AsInteger());
    marks.push_back(table.Bookmark());
    table.Next();
  }
  EXPECT_EQ(by_group, (std::vector<int32_t>{1, 2, 3, 5, 4, 6, 7, 8, 9}));
  // The bookmarks carry the whole key: each leads back to its record.
  ASSERT_EQ(marks.size(), by_group.size());
  for (size_t i = marks.size(); i-- > 0;) {
    table.GotoBookmark(marks[i]);
    EXPECT_EQ(table.FieldByName("ID")->AsInteger(), by_group[i]);
  }
  table.Last();
  table.Edit();
  table.FieldByName("Name")->SetAsString("Zed");
  table.Post();
  EXPECT_EQ(table.FieldByName("ID")->AsInteger(), 9);
}

TEST_F(TableOperations, AlterTableConvertsAndAsksAboutLostData) {
  TVARSEKTable table;
  Name(table, "plain");
  table.InitFieldDefs();
  table.IndexDefs().Update();
  // Val becomes a string, Grp goes, a new field arrives.
  table.FieldDefs().Find("Val").SetDataType(TFieldType::ftString);
  table.FieldDefs().Find("Val").SetSize(8);
  for (int i = 0; i < table.FieldDefs().Count(); ++i)
    if (table.FieldDefs()[i].Name() == "Grp") table.FieldDefs().Delete(i);
  table.FieldDefs().Add(0, "Extra", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 0,
                        TFieldType::ftInteger);
  std::vector<std::pair<TDataLossCause, std::string>> lost;
  table.OnDataLost = [&](TVARSEKTable&, TDataLossCause cause, const std::string& info, bool&,
                         bool& stop_asking) {
    lost.emplace_back(cause, info);
    stop_asking = true;
  };
  std::vector<int> progress;
  table.OnAlterProgress = [&](TVARSEKTable&, int percent) { progress.push_back(percent); };
  TVARSEKTableOptions options = table.TableOptions();
  options.Description = "altered";
  EXPECT_TRUE(table.AlterTable(options, true));
  ASSERT_EQ(lost.size(), 1u);  // asked once, then not again
  EXPECT_EQ(lost[0].first, dlFieldDeletion);
  EXPECT_EQ(lost[0].second, "Grp");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(table.TableOptions().Description, "altered");

  table.Open();
  EXPECT_EQ(table.FindField("Grp"), nullptr);
  ASSERT_NE(table.FindField("Extra"), nullptr);
  EXPECT_EQ(table.RecordCount(), int(std::size(kRows)));
  EXPECT_TRUE(table.FindKey({TVariant(6)}));
  EXPECT_EQ(table.FieldByName("Val")->AsString(), "50");
  EXPECT_TRUE(table.FieldByName("Extra")->IsNull());
  EXPECT_EQ(table.FieldByName("Notes")->AsString(), "line one\r\nnote of Smith");

  // Stopping the pass leaves the table as it was.
  table.Close();
  table.InitFieldDefs();
  table.IndexDefs().Update();
  for (int i = 0; i < table.FieldDefs().Count(); ++i)
    if (table.FieldDefs()[i].Name() == "Extra") table.FieldDefs().Delete(i);
  table.OnDataLost = [&](TVARSEKTable&, TDataLossCause, const std::string&, bool& go_on, bool&) {
    go_on = false;
  };
  EXPECT_FALSE(table.AlterTable());
  table.Open();
  EXPECT_NE(table.FindField("Extra"), nullptr);
  EXPECT_EQ(table.RecordCount(), int(std::size(kRows)));
}

TEST_F(TableOperations, CreateCopyRenameAndDelete) {
  TVARSEKTable table;
  Name(table, "made");
  table.FieldDefs().Add(1, "Code", 0, TFieldCharCase::fcNoChange, "", "", "", "", true, 8,
                        TFieldType::ftString);
  table.FieldDefs().Add(2, "Text", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 0,
                        TFieldType::ftMemo);
  table.IndexDefs().Add("", "Code", TIndexCompression::icNone, "", ixPrimary);
  TVARSEKTableOptions options;
  options.Description = "made here";
  options.TextIndexFields = {"Text"};
  table.CreateTable(options);
  EXPECT_EQ(EngineCodeOf([&] { table.CreateTable(options); }), VARSEK_TABLEEXISTS);
  // The limits of a definition are the cursor's: a reserved field name is refused.
  TVARSEKTable bad;
  Name(bad, "bad");
  bad.FieldDefs().Add(1, "RecordID", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 0,
                      TFieldType::ftInteger);
  EXPECT_EQ(EngineCodeOf([&] { bad.CreateTable(); }), VARSEK_INVALIDFIELDNAME);
  EXPECT_FALSE(bad.Exists());

  const TVARSEKTableOptions made = table.TableOptions();
  EXPECT_EQ(made.Description, "made here");
  EXPECT_EQ(made.TextIndexFields, std::vector<std::string>{"Text"});
  table.Open();
  table.Insert();
  table.FieldByName("Code")->SetAsString("a1");
  table.FieldByName("Text")->SetAsString("words here");
  table.Post();
  table.Close();

  std::vector<int> copy_progress;
  table.OnCopyProgress = [&](TVARSEKTable&, int percent) { copy_progress.push_back(percent); };
  table.CopyTable("copied");
  ASSERT_FALSE(copy_progress.empty());
  EXPECT_EQ(copy_progress.back(), 100);
  EXPECT_EQ(EngineCodeOf([&] { table.CopyTable("copied"); }), VARSEK_TABLEEXISTS);
  table.RenameTable("renamed");
  EXPECT_EQ(table.TableName(), "renamed");
  TVARSEKTable old_name;
  Name(old_name, "made");
  EXPECT_FALSE(old_name.Exists());
  TVARSEKTable copied;
  OpenOn(copied, "copied");
  EXPECT_TRUE(copied.FindKey({TVariant("a1")}));
  EXPECT_EQ(copied.FieldByName("Text")->AsString(), "words here");
  copied.Close();
  table.DeleteTable();
  EXPECT_FALSE(table.Exists());
  EXPECT_NE(EngineCodeOf([&] { table.DeleteTable(); }), 0);
}

// ---------------------------------------------------------------------------------------------
// Import, export and record streams

TEST_F(TableOperations, ExportAndImportRoundTripThroughTheComponent) {
  TVARSEKTable source;
  Name(source, "indexed");
  std::vector<int> export_progress;
  source.OnExportProgress = [&](TVARSEKTable&, int percent) { export_progress.push_back(percent); };
  TVARSEKTextTransfer format;
  format.Delimiter = ';';
  format.FieldNamesFirst = true;
  format.Fields = {"ID", "Name", "Grp", "Val"};
  source.ExportTable(FilePath("items.txt"), format);  // closed: a temporary cursor
  ASSERT_FALSE(export_progress.empty());
  EXPECT_EQ(export_progress.back(), 100);
  std::ifstream file(FilePath("items.txt"), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string exported = text.str();
  EXPECT_EQ(exported.rfind("ID;Name;Grp;Val\r\n1;\"Anna\";1;10\r\n", 0), 0u) << exported;
  EXPECT_NE(exported.find("9;\"Sam \"\"Q\"\"\";5;70\r\n"), std::string::npos);

  // An open, filtered dataset exports what it shows and stays on its record.
  source.SetFilter("Grp = 3");
  source.SetFilteredProp(true);
  source.Open();
  source.Next();
  EXPECT_EQ(source.FieldByName("ID")->AsInteger(), 7);
  TVARSEKTextTransfer only_names;
  only_names.Fields = {"Name"};
  source.ExportTable(FilePath("names.txt"), only_names);
  EXPECT_EQ(source.FieldByName("ID")->AsInteger(), 7);
  std::ifstream names_file(FilePath("names.txt"), std::ios::binary);
  std::stringstream names;
  names << names_file.rdbuf();
  EXPECT_EQ(names.str(), "\"Smith\"\r\n\"Smyth\"\r\n");
  TVARSEKTextTransfer unknown;
  unknown.Fields = {"Nope"};
  EXPECT_EQ(DatabaseErrorOf([&] { source.ExportTable(FilePath("x.txt"), unknown); }),
            "Das Feld 'Nope' wurde nicht gefunden");
  source.Close();

  // Into an emptied copy of the table, open: the records arrive and the window shows them.
  TVARSEKTable copy;
  Name(copy, "plain");
  copy.EmptyTable();
  copy.Open();
  std::vector<int> import_progress;
  copy.OnImportProgress = [&](TVARSEKTable&, int percent) { import_progress.push_back(percent); };
  TVARSEKTextTransfer read;
  read.Delimiter = ';';
  read.FieldNamesFirst = true;
  EXPECT_EQ(copy.ImportTable(FilePath("items.txt"), read), std::size(kRows));
  ASSERT_FALSE(import_progress.empty());
  EXPECT_EQ(import_progress.back(), 100);
  EXPECT_FALSE(copy.IsEmpty());
  EXPECT_EQ(copy.RecordCount(), int(std::size(kRows)));
  copy.First();
  for (const Row& row : kRows) {
    ASSERT_FALSE(copy.Eof());
    EXPECT_EQ(copy.FieldByName("ID")->AsInteger(), row.id);
    EXPECT_EQ(copy.FieldByName("Name")->AsString(), row.name);
    EXPECT_EQ(copy.FieldByName("Grp")->AsInteger(), row.grp);
    EXPECT_EQ(copy.FieldByName("Val")->AsInteger(), row.val);
    EXPECT_TRUE(copy.FieldByName("Notes")->IsNull());
    copy.Next();
  }
  // A second import of the same keys fails on the first record and keeps what is there.
  EXPECT_EQ(EngineCodeOf([&] { copy.ImportTable(FilePath("items.txt"), read); }), VARSEK_KEYVIOL);
  EXPECT_EQ(copy.RecordCount(), int(std::size(kRows)));
}

TEST_F(TableOperations, RecordStreamsCarryMemosBetweenTables) {
  TVARSEKTable source;
  Name(source, "indexed");
  TMemoryStream stream;
  stream.WriteBuffer("stale bytes that the save replaces", 34);
  std::vector<int> save_progress;
  source.OnSaveToStreamProgress = [&](TVARSEKTable&, int percent) {
    save_progress.push_back(percent);
  };
  source.SaveToStream(stream);
  ASSERT_FALSE(save_progress.empty());
  EXPECT_EQ(save_progress.back(), 100);
  EXPECT_GT(stream.Size(), 16 + 8 + 2);

  TVARSEKTable target;
  Name(target, "plain");
  target.EmptyTable();
  target.Open();
  std::vector<int> load_progress;
  target.OnLoadFromStreamProgress = [&](TVARSEKTable&, int percent) {
    load_progress.push_back(percent);
  };
  target.LoadFromStream(stream);
  ASSERT_FALSE(load_progress.empty());
  EXPECT_EQ(load_progress.back(), 100);
  EXPECT_EQ(target.RecordCount(), int(std::size(kRows)));
  EXPECT_TRUE(target.FindKey({TVariant(9)}));
  EXPECT_EQ(target.FieldByName("Name")->AsString(), "Sam \"Q\"");
  EXPECT_EQ(target.FieldByName("Notes")->AsString(), "line one\r\nnote of Sam \"Q\"");

  // Rubbish is refused with the stream error; nothing is added.
  TMemoryStream rubbish;
  rubbish.WriteBuffer("not a record stream at all", 26);
  EXPECT_EQ(EngineCodeOf([&] { target.LoadFromStream(rubbish); }), VARSEK_LOADSTREAMERROR);
  EXPECT_EQ(target.RecordCount(), int(std::size(kRows)));
}

}  // namespace
}  // namespace varsek
