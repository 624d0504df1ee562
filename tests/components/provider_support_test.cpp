// Provider support of the table component, driven as a provider drives it: the description of
// the table (SQL, quote character, table name, order, key fields), fetching, parameters as a
// range, updates applied in a transaction of the database with errors converted to the update
// error, OnUpdateRecord and the update object with its take-away rule.
#include "framework/provider_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_test_support.h"
#include "components/table_component.h"
#include "engine/util/error_codes.h"
#include "framework/data_source.h"
#include "framework/field.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::MakeField;

TProviderUpdate Insert(int32_t id, const std::string& name, int32_t grp) {
  return {TUpdateKind::ukInsert,
          {},
          {{"ID", TVariant(id)}, {"Name", TVariant(name)}, {"Grp", TVariant(grp)}}};
}
TProviderUpdate Modify(int32_t id, const std::string& name) {
  return {TUpdateKind::ukModify, {{"ID", TVariant(id)}}, {{"Name", TVariant(name)}}};
}
TProviderUpdate Remove(int32_t id) { return {TUpdateKind::ukDelete, {{"ID", TVariant(id)}}, {}}; }

// Records every update it is given instead of writing it.
class RecordingUpdateObject : public TVARSEKDataSetUpdateObject {
 public:
  void Apply(const TProviderUpdate& update) override { applied.push_back(update.Kind); }
  std::vector<TUpdateKind> applied;
};

class ProviderSupport : public ComponentTest {
 protected:
  void SetUp() override {
    // ID (primary), Name, Grp; ByGrp on Grp (non-unique); ByName on Name (unique).
    testing::CreateTable(
        scratch_.path(), "items",
        testing::MakeDefinition(
            {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 20),
             MakeField(3, "Grp", kTypeInteger)},
            {"", {1}}, {{"ByGrp", {3}, false}, {"ByName", {2}, true}}));
    // No primary index of its own (the default one on RecordID): the unique Code identifies.
    testing::CreateTable(scratch_.path(), "codes",
                         testing::MakeDefinition({MakeField(1, "Code", kTypeString, 8),
                                                  MakeField(2, "Title", kTypeString, 20)},
                                                 {"", {-1}}, {{"ByCode", {1}, true}}));
    Open(table_, "items");
    for (int32_t id = 1; id <= 6; ++id)
      table_.AppendRecord({TVariant(id), TVariant("n" + std::to_string(id)), TVariant(id % 3)});
  }
  void Open(TVARSEKTable& table, const std::string& name) {
    table.SetDatabaseName(scratch_.path());
    table.SetTableName(name);
    table.Open();
  }
  std::vector<int32_t> Ids() {
    std::vector<int32_t> ids;
    for (const auto& record : FetchProviderRecords(table_))
      ids.push_back(record[0].second.AsInteger());
    return ids;
  }
  std::string NameOf(int32_t id) {
    return table_.FindKey({TVariant(id)}) ? table_.FieldByName("Name")->AsString() : "<none>";
  }

  TVARSEKTable table_;
};

TEST_F(ProviderSupport, DescribesTheTable) {
  TProviderSupport& provider = table_;
  EXPECT_TRUE(provider.ProviderSQLSupported());
  EXPECT_EQ(provider.ProviderQuoteChar(), "\"");
  EXPECT_EQ(provider.ProviderTableName(), "items");
  EXPECT_EQ(provider.ProviderKeyFields(), "ID");
  EXPECT_EQ(provider.ProviderDefaultOrder(), "ID");
  // The default order follows the active index.
  table_.SetIndexName("ByGrp");
  EXPECT_EQ(provider.ProviderDefaultOrder(), "Grp");
  table_.SetIndexFieldNames("Name");
  EXPECT_EQ(provider.ProviderDefaultOrder(), "Name");
  EXPECT_EQ(provider.ProviderKeyFields(), "ID");

  // A primary index on RecordID names no field: the first unique index serves.
  TVARSEKTable codes;
  Open(codes, "codes");
  EXPECT_EQ(codes.ProviderKeyFields(), "Code");
  EXPECT_EQ(codes.ProviderDefaultOrder(), "Code");
}

TEST_F(ProviderSupport, FetchesAndTakesParametersAsARange) {
  const auto records = FetchProviderRecords(table_);
  ASSERT_EQ(records.size(), 6u);
  ASSERT_EQ(records[1].size(), 3u);
  EXPECT_EQ(records[1][1].first, "Name");
  EXPECT_EQ(records[1][1].second.AsString(), "n2");

  table_.SetIndexName("ByGrp");
  table_.ProviderSetParams({TVariant(int32_t(2))});  // Grp 2: IDs 2 and 5
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 5}));
  table_.ProviderSetParams({});
  EXPECT_EQ(Ids().size(), 6u);
}

TEST_F(ProviderSupport, AppliesUpdatesInOneTransaction) {
  EXPECT_EQ(
      ApplyProviderUpdates(table_, table_, {Insert(10, "ten", 1), Modify(2, "two"), Remove(3)}), 3);
  EXPECT_FALSE(table_.ProviderInTransaction());
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 4, 5, 6, 10}));
  EXPECT_EQ(NameOf(2), "two");
  EXPECT_EQ(NameOf(10), "ten");

  // Failures: each rolls back what the updates before it did and arrives as the update error
  // with the engine's code (0 for a failure outside the engine).
  struct Case {
    const char* name;
    std::vector<TProviderUpdate> updates;
    int error_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"duplicate primary key",
       {Insert(11, "eleven", 1), Insert(1, "one again", 1)},
       VARSEK_KEYVIOL,
       ""},
      {"duplicate in a unique index", {Modify(4, "four"), Modify(5, "n1")}, VARSEK_KEYVIOL, ""},
      {"record gone", {Remove(5), Modify(99, "x")}, 0, "Datensatz nicht gefunden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ApplyProviderUpdates(table_, table_, c.updates);
      ADD_FAILURE() << "no update error";
    } catch (const EUpdateError& error) {
      EXPECT_EQ(error.ErrorCode(), c.error_code);
      EXPECT_EQ(error.PreviousError(), 0);
      if (!c.message.empty()) {
        EXPECT_EQ(error.Message(), c.message);
      }
      if (c.error_code != 0) {
        EXPECT_NE(error.Message().find("9729"), std::string::npos);
      }
    }
    EXPECT_FALSE(table_.ProviderInTransaction());
    EXPECT_EQ(table_.State(), TDataSetState::dsBrowse);
  }
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 4, 5, 6, 10}));
  EXPECT_EQ(NameOf(4), "n4");

  // OnCachedUpdateError decides about a failed update: skip it, retry it (the next error
  // carries this one's code as the previous error), abort silently.
  std::vector<int> previous_errors;
  TUpdateAction answer = TUpdateAction::uaSkip;
  table_.OnCachedUpdateError = [&](TDataSet&, EUpdateError& error, TUpdateKind kind,
                                   TUpdateAction& action) {
    EXPECT_EQ(kind, TUpdateKind::ukInsert);
    EXPECT_EQ(error.ErrorCode(), VARSEK_KEYVIOL);
    previous_errors.push_back(error.PreviousError());
    action = previous_errors.size() == 1 ? answer : TUpdateAction::uaAbort;
  };
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Insert(1, "dup", 1), Insert(12, "twelve", 1)}),
            1);
  EXPECT_EQ(NameOf(12), "twelve");
  EXPECT_EQ(NameOf(1), "n1");
  previous_errors.clear();
  answer = TUpdateAction::uaRetry;
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Insert(13, "thirteen", 1), Insert(1, "dup", 1)}),
            0);
  EXPECT_EQ(previous_errors, (std::vector<int>{0, VARSEK_KEYVIOL}));
  EXPECT_EQ(NameOf(13), "<none>");  // the abort rolled the insert back
  EXPECT_FALSE(table_.ProviderInTransaction());
  table_.OnCachedUpdateError = nullptr;

  // An earlier attempt's error travels along as the previous error.
  TProviderSupport& provider = table_;
  const EUpdateError first("first", "", VARSEK_KEYVIOL, 0);
  const EUpdateError second = provider.ProviderUpdateError(std::runtime_error("plain"), &first);
  EXPECT_EQ(second.ErrorCode(), 0);
  EXPECT_EQ(second.PreviousError(), VARSEK_KEYVIOL);
  EXPECT_EQ(second.Message(), "plain");
}

// In a transaction of the application's, the updates join it: it stays open after them, also
// after a failure, and the application's rollback takes them back.
TEST_F(ProviderSupport, UpdatesJoinTheApplicationsTransaction) {
  TVARSEKDatabase& database = *table_.Database();
  database.StartTransaction();
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Insert(10, "ten", 1), Modify(2, "two")}), 2);
  EXPECT_TRUE(database.InTransaction());
  EXPECT_EQ(NameOf(10), "ten");
  EXPECT_THROW(ApplyProviderUpdates(table_, table_, {Insert(11, "eleven", 1), Insert(1, "x", 1)}),
               EUpdateError);
  EXPECT_TRUE(database.InTransaction());
  EXPECT_EQ(NameOf(11), "eleven");  // not rolled back: the transaction is the application's
  database.Rollback();
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(NameOf(2), "n2");

  // Committed by the application, the updates stay.
  database.StartTransaction();
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Remove(6)}), 1);
  database.Commit();
  EXPECT_FALSE(database.InTransaction());
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// Updates reach records that the dataset's filter, range or master link hides; afterwards the
// dataset shows what it showed before.
TEST_F(ProviderSupport, UpdatesReachRecordsHiddenByFilterRangeAndMaster) {
  table_.SetFilter("Grp = 1");  // IDs 1 and 4
  table_.SetFilteredProp(true);
  ASSERT_EQ(Ids(), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Modify(2, "two"), Remove(3)}), 2);
  EXPECT_TRUE(table_.Filtered());
  EXPECT_FALSE(table_.FiltersSuspended());
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 4}));
  table_.SetFilteredProp(false);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 4, 5, 6}));
  EXPECT_EQ(NameOf(2), "two");

  table_.SetIndexName("ByGrp");
  table_.SetRange({TVariant(int32_t(0))}, {TVariant(int32_t(0))});  // ID 6
  ASSERT_EQ(Ids(), (std::vector<int32_t>{6}));
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Modify(1, "one")}), 1);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{6}));
  table_.CancelRange();
  table_.SetIndexName("");
  EXPECT_EQ(NameOf(1), "one");
  table_.SetIndexName("ByGrp");

  // A detail of a master on Grp 2 (IDs 2 and 5).
  testing::CreateTable(scratch_.path(), "groups",
                       testing::MakeDefinition({MakeField(1, "Grp", kTypeInteger)}, {"", {1}}));
  TVARSEKTable groups;
  Open(groups, "groups");
  groups.AppendRecord({TVariant(int32_t(2))});
  TDataSource source;
  source.SetDataSet(&groups);
  table_.SetMasterFields("Grp");
  table_.SetMasterSource(&source);
  ASSERT_EQ(Ids(), (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Modify(4, "four"), Remove(1)}), 2);
  EXPECT_EQ(table_.MasterSource(), &source);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 5}));
  // Inserts still take their own values, not the master's.
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Insert(20, "twenty", 1)}), 1);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 5}));
  table_.SetMasterSource(nullptr);
  table_.CancelRange();
  EXPECT_EQ(Ids(), (std::vector<int32_t>{6, 4, 20, 2, 5}));  // by Grp, then as inserted
  table_.SetIndexName("");
  EXPECT_EQ(NameOf(4), "four");
}

TEST_F(ProviderSupport, UpdateEventAndUpdateObjectTakeUpdatesOver) {
  // OnUpdateRecord first: an update it applied is not written again.
  std::vector<TUpdateKind> seen;
  table_.OnUpdateRecord = [&](TDataSet&, const TProviderUpdate& update, TUpdateAction& action) {
    seen.push_back(update.Kind);
    if (update.Kind == TUpdateKind::ukDelete) action = TUpdateAction::uaApplied;
  };
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Remove(1), Modify(2, "two")}), 2);
  EXPECT_EQ(seen, (std::vector<TUpdateKind>{TUpdateKind::ukDelete, TUpdateKind::ukModify}));
  EXPECT_EQ(NameOf(1), "n1");  // the handler took the delete over
  EXPECT_EQ(NameOf(2), "two");
  table_.OnUpdateRecord = nullptr;

  // The update object: assigning it to another table takes it away from the first.
  TVARSEKTable other;
  Open(other, "items");
  auto updater = std::make_unique<RecordingUpdateObject>();
  table_.SetUpdateObject(updater.get());
  EXPECT_EQ(updater->DataSet(), &table_);
  other.SetUpdateObject(updater.get());
  EXPECT_EQ(table_.UpdateObject(), nullptr);
  EXPECT_EQ(other.UpdateObject(), updater.get());
  EXPECT_EQ(updater->DataSet(), &other);
  EXPECT_EQ(ApplyProviderUpdates(other, other, {Insert(20, "twenty", 1), Remove(3)}), 2);
  EXPECT_EQ(updater->applied,
            (std::vector<TUpdateKind>{TUpdateKind::ukInsert, TUpdateKind::ukDelete}));
  EXPECT_EQ(NameOf(20), "<none>");
  EXPECT_EQ(NameOf(3), "n3");
  // The table without it applies updates itself again.
  EXPECT_EQ(ApplyProviderUpdates(table_, table_, {Remove(3)}), 1);
  EXPECT_EQ(NameOf(3), "<none>");
  // Freeing the update object leaves its table without one; a table freed first lets it go.
  updater.reset();
  EXPECT_EQ(other.UpdateObject(), nullptr);
  RecordingUpdateObject survivor;
  {
    TVARSEKTable short_lived;
    short_lived.SetUpdateObject(&survivor);
  }
  EXPECT_EQ(survivor.DataSet(), nullptr);
}

}  // namespace
}  // namespace varsek
