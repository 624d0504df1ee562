// The one-record wrapper as the engine component hands it to trigger events.
#include "components/record_wrapper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <utility>

#include "child_process.h"
#include "component_test_support.h"
#include "components/table_component.h"
#include "engine/cursor/data_cursor.h"
#include "framework/field.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::MakeField;

class RecordWrapper : public ComponentTest {
 protected:
  void SetUp() override {
    testing::CreateTable(scratch_.path(), "orders",
                         testing::MakeDefinition(
                             {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 10),
                              MakeField(3, "Note", kTypeBlob, 0, kSubtypeMemo)},
                             {"", {1}}));
    InstallRecordWrapperBinder();
  }
  void TearDown() override {
    TVARSEKEngine& engine = TVARSEKEngine::Global();
    engine.BeforeInsertTrigger = nullptr;
    engine.AfterUpdateTrigger = nullptr;
    engine.BeforeUpdateTrigger = nullptr;
    ComponentTest::TearDown();
  }
};

TEST_F(RecordWrapper, TriggersSeeAndChangeTheRecord) {
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  std::vector<std::string> seen;
  engine.BeforeInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                   const std::string& table, TVARSEKRecord* record) {
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->Bound());
    EXPECT_EQ(record->DataSet().RecordCount(), 1);
    seen.push_back(table + ":" + record->FieldByName("Name")->AsString());
    record->FieldByName("Name")->SetAsString(record->FieldByName("Name")->AsString() + "!");
  };
  engine.BeforeUpdateTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                   const std::string&, TVARSEKRecord* record) {
    // The memo is loaded; a change to it is posted with the record.
    EXPECT_EQ(record->FieldByName("Note")->AsString(), "first");
    record->FieldByName("Note")->SetAsString("from trigger");
  };
  engine.AfterUpdateTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                  const std::string&, TVARSEKRecord* record) {
    EXPECT_FALSE(record->Bound());
    seen.push_back("old " + record->FieldByName("Name")->OldValue().AsString() + " new " +
                   record->FieldByName("Name")->AsString());
    EXPECT_THROW(record->FieldByName("Name")->SetAsString("x"), EDatabaseError);
  };

  TVARSEKTable table;
  table.SetDatabaseName(scratch_.path());
  table.SetTableName("orders");
  table.Open();
  table.Insert();
  table.FieldByName("ID")->SetAsInteger(1);
  table.FieldByName("Name")->SetAsString("ann");
  table.FieldByName("Note")->SetAsString("first");
  table.Post();
  EXPECT_EQ(table.FieldByName("Name")->AsString(), "ann!");

  table.Edit();
  table.FieldByName("Name")->SetAsString("bea");
  table.Post();
  EXPECT_EQ(table.FieldByName("Note")->AsString(), "from trigger");
  table.Refresh();
  EXPECT_EQ(table.FieldByName("Note")->AsString(), "from trigger");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "orders:ann");
  EXPECT_EQ(seen[1], "old ann! new bea");
}

// The engine component keeps one wrapper per cursor for its triggers. A cursor and table object
// made at the addresses of freed ones, for a table of another field layout, must get a wrapper
// of their own: the child inserts alternately into a wide and a narrow table through new
// datasets, in a process whose allocator reuses freed memory at once, and checks in every
// trigger that the wrapper shows the fields of the table at hand.
// Exit status: 0 sound, 1 a wrong wrapper, 3 the addresses never came round again.
VARSEK_CHILD(record_wrapper_recycled) {
  const std::string directory = args.at(0);
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  InstallRecordWrapperBinder();
  bool wrong = false;
  int32_t expected_id = 0;
  std::set<std::pair<const void*, const void*>> wide_objects;
  bool recycled = false;
  engine.BeforeInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                   const std::string& table, TVARSEKRecord* record) {
    const bool wide = table == "wide";
    TDataCursor* cursor = record->DataSet().Cursor();
    const std::pair<const void*, const void*> objects{cursor, cursor->Table()};
    if (wide) wide_objects.insert(objects);
    else if (wide_objects.count(objects)) recycled = true;
    if (record->FieldCount() != (wide ? 2 : 1) || record->FieldByName("ID") == nullptr ||
        record->FieldByName("ID")->AsInteger() != expected_id)
      wrong = true;
  };
  for (int round = 0; round < 40 && !wrong; ++round) {
    for (const char* name : {"wide", "narrow"}) {
      TVARSEKTable table;
      table.SetDatabaseName(directory);
      table.SetTableName(name);
      table.Open();
      table.Insert();
      table.FieldByName("ID")->SetAsInteger(++expected_id);
      table.Post();
      table.Close();
    }
  }
  engine.BeforeInsertTrigger = nullptr;
  engine.SetActive(false);
  return wrong ? 1 : recycled ? 0 : 3;
}

TEST_F(RecordWrapper, ATriggerWrapperDiesWithItsCursor) {
  testing::CreateTable(scratch_.path(), "wide",
                       testing::MakeDefinition({MakeField(1, "ID", kTypeInteger),
                                                MakeField(2, "Text", kTypeString, 250)},
                                               {"", {1}}));
  testing::CreateTable(scratch_.path(), "narrow",
                       testing::MakeDefinition({MakeField(1, "ID", kTypeInteger)}, {"", {1}}));
  // Without quarantine the sanitizer's allocator hands freed memory out again at once.
  const char* saved = getenv("ASAN_OPTIONS");
  const std::string saved_options = saved ? saved : "";
  setenv("ASAN_OPTIONS",
         (saved_options + (saved_options.empty() ? "" : ":") +
          "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
             .c_str(),
         1);
  const int status = testing::RunChild("record_wrapper_recycled", {scratch_.path()});
  if (saved) setenv("ASAN_OPTIONS", saved_options.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(status, 0) << "1: a wrapper of another table was reused (or a sanitizer report); "
                          "3: no address came round again";
}

}  // namespace
}  // namespace varsek
