// The one-record wrapper as the engine component hands it to trigger events.
#include "components/record_wrapper.h"

#include <gtest/gtest.h>

#include "component_test_support.h"
#include "components/table_component.h"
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

}  // namespace
}  // namespace varsek
