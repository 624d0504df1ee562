// The one-record wrapper as the engine component hands it to trigger events.
#include "components/record_wrapper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
                         testing::MakeDefinition({MakeField(1, "ID", kTypeInteger),
                                                  MakeField(2, "Name", kTypeString, 10),
                                                  MakeField(3, "Note", kTypeBlob, 0, kSubtypeMemo)},
                                                 {"", {1}}));
    InstallRecordWrapperBinder();
  }
  void TearDown() override {
    TVARSEKEngine& engine = TVARSEKEngine::Global();
    engine.BeforeInsertTrigger = nullptr;
    engine.AfterInsertTrigger = nullptr;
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

// The wrapper shows and takes values in the framework's formats exactly as the dataset does:
// a wide string reads whole and is stored one wide character per character, VarBytes keep their
// length, also for values ending in zero bytes.
TEST_F(RecordWrapper, WideStringsAndVarBytesConvertAsInTheDataset) {
  testing::CreateTable(
      scratch_.path(), "typed",
      testing::MakeDefinition(
          {MakeField(1, "ID", kTypeInteger), MakeField(2, "Wide", kTypeString, 8, kSubtypeWideChar),
           MakeField(3, "VB", kTypeVarBytes, 6)},
          {"", {1}}));
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  std::vector<std::string> seen;
  engine.BeforeInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                   const std::string&, TVARSEKRecord* record) {
    seen.push_back(record->FieldByName("Wide")->AsString());
    seen.push_back(record->FieldByName("VB")->AsString());
    record->FieldByName("Wide")->SetAsString("W\xe4rme");
    record->FieldByName("VB")->SetAsString(std::string("\x07\x00\x08", 3));
  };
  engine.AfterInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                  const std::string&, TVARSEKRecord* record) {
    seen.push_back(record->FieldByName("Wide")->AsString());
    seen.push_back(record->FieldByName("VB")->AsString());
  };
  TVARSEKTable table;
  table.SetDatabaseName(scratch_.path());
  table.SetTableName("typed");
  table.Open();
  table.Insert();
  table.FieldByName("ID")->SetAsInteger(1);
  table.FieldByName("Wide")->SetAsString("abcdef");
  table.FieldByName("VB")->SetAsString(std::string("\x01\x02", 2));
  table.Post();
  EXPECT_EQ(seen, (std::vector<std::string>{"abcdef", std::string("\x01\x02", 2), "W\xe4rme",
                                            std::string("\x07\x00\x08", 3)}));
  table.Close();
  table.Open();
  EXPECT_EQ(table.FieldByName("Wide")->AsString(), "W\xe4rme");
  EXPECT_EQ(table.FieldByName("VB")->AsString(), std::string("\x07\x00\x08", 3));
}

// Every cursor has a wrapper of its own, however many there are: with 64 datasets holding one
// each, an after-insert handler posts to another table through a new dataset (a new cursor and
// wrapper) and then still reads its own, read-only wrapper, which the engine releases after it.
TEST_F(RecordWrapper, AnAfterTriggerPostsToAnotherTableWhileManyWrappersAreHeld) {
  testing::CreateTable(
      scratch_.path(), "log",
      testing::MakeDefinition({MakeField(1, "ID", kTypeInteger, 0, kSubtypeAutoInc),
                               MakeField(2, "Text", kTypeString, 20)},
                              {"", {1}}));
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  std::vector<std::string> seen;
  engine.AfterInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                  const std::string& table, TVARSEKRecord* record) {
    if (table != "orders") return;
    TVARSEKTable log;
    log.SetDatabaseName(scratch_.path());
    log.SetTableName("log");
    log.Open();
    log.Insert();
    log.FieldByName("Text")->SetAsString("order " + record->FieldByName("ID")->AsString());
    log.Post();
    log.Close();
    // The handler's own wrapper, after the post to the other table.
    seen.push_back(record->FieldByName("Name")->AsString());
  };
  constexpr int kHeld = 64;
  std::vector<std::unique_ptr<TVARSEKTable>> held;
  for (int i = 1; i <= kHeld + 1; ++i) {
    auto& table = held.emplace_back(std::make_unique<TVARSEKTable>());
    table->SetDatabaseName(scratch_.path());
    table->SetTableName("orders");
    table->Open();
    table->Insert();
    table->FieldByName("ID")->SetAsInteger(i);
    table->FieldByName("Name")->SetAsString("n" + std::to_string(i));
    table->Post();
  }
  ASSERT_EQ(seen.size(), size_t(kHeld + 1));
  for (int i = 1; i <= kHeld + 1; ++i) EXPECT_EQ(seen[size_t(i - 1)], "n" + std::to_string(i));
  TVARSEKTable log;
  log.SetDatabaseName(scratch_.path());
  log.SetTableName("log");
  log.Open();
  EXPECT_EQ(log.RecordCount(), kHeld + 1);
  log.Last();
  EXPECT_EQ(log.FieldByName("Text")->AsString(), "order " + std::to_string(kHeld + 1));
}

// The engine component keeps one wrapper per cursor for its triggers. A cursor and table object
// made at the addresses of freed ones, for a table of another field layout, must get a wrapper
// of their own. The child inserts into a wide table and then into a narrow one through new
// datasets, in a process whose allocator hands freed memory out again at once; a varying number
// of spacer blocks makes the narrow table's cursor and table object come, sooner or later, at the
// addresses the wide table's just had. Every trigger
// checks that its wrapper shows the fields of the table at hand.
// Exit status: 0 sound, 1 a wrong wrapper. (Before wrappers were kept by serials, the addresses
// came round within a few rounds here and the narrow table's trigger got the wide table's
// wrapper; whether they come round depends on the allocator, so it is not required.)
constexpr int kSpacers = 12;

VARSEK_CHILD(record_wrapper_recycled) {
  const std::string directory = args.at(0);
  TVARSEKEngine& engine = TVARSEKEngine::Global();
  InstallRecordWrapperBinder();
  bool wrong = false;
  int32_t expected_id = 0;
  engine.BeforeInsertTrigger = [&](TVARSEKEngine&, TVARSEKSession&, TVARSEKDatabase&,
                                   const std::string& table, TVARSEKRecord* record) {
    const bool wide = table == "wide";
    if (record->FieldCount() != (wide ? 2 : 1) || record->FieldByName("ID") == nullptr ||
        record->FieldByName("ID")->AsInteger() != expected_id)
      wrong = true;
  };
  auto open = [&](TVARSEKTable& table, const std::string& name) {
    table.SetDatabaseName(directory);
    table.SetTableName(name);
    table.Open();
  };
  auto insert = [&](TVARSEKTable& table) {
    table.Insert();
    table.FieldByName("ID")->SetAsInteger(++expected_id);
    table.Post();
  };
  for (int round = 0; round < 3 * kSpacers && !wrong; ++round) {
    // Blocks of a table object's size, freed after the wide table's objects: they are handed out
    // first, to the allocations that come before the narrow table's object.
    std::vector<void*> spacers;
    for (int i = 0; i < round % kSpacers; ++i)
      spacers.push_back(::operator new(sizeof(TDataTable)));
    {
      TVARSEKTable wide;
      open(wide, "wide");
      insert(wide);
    }
    for (void* spacer : spacers) ::operator delete(spacer);
    TVARSEKTable narrow;
    open(narrow, "narrow");
    insert(narrow);
  }
  engine.BeforeInsertTrigger = nullptr;
  engine.SetActive(false);
  return wrong ? 1 : 0;
}

TEST_F(RecordWrapper, ATriggerWrapperDiesWithItsCursor) {
  testing::CreateTable(
      scratch_.path(), "wide",
      testing::MakeDefinition(
          {MakeField(1, "ID", kTypeInteger), MakeField(2, "Text", kTypeString, 250)}, {"", {1}}));
  const TTableDefinition narrow =
      testing::MakeDefinition({MakeField(1, "ID", kTypeInteger)}, {"", {1}});
  testing::CreateTable(scratch_.path(), "narrow", narrow);
  // Without quarantine the sanitizer's allocator hands freed memory out again at once.
  const char* saved = getenv("ASAN_OPTIONS");
  const std::string saved_options = saved ? saved : "";
  setenv("ASAN_OPTIONS",
         (saved_options + (saved_options.empty() ? "" : ":") +
          "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
             .c_str(),
         1);
  const int status = testing::RunChild("record_wrapper_recycled", {scratch_.path()});
  if (saved)
    setenv("ASAN_OPTIONS", saved_options.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(status, 0) << "a wrapper of another table was reused (or a sanitizer report)";
}

}  // namespace
}  // namespace varsek
