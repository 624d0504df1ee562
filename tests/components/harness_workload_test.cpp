// The harness's workload through the table component on real files: fill "vorgang" with 5000
// records carrying a six-line memo, walk it while a second table object finds, edits and posts
// records by key, check every record and memo, then empty the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "components/table_component.h"
#include "framework/field.h"
#include "framework/strings.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::CurrentDirectory;

const char* const kMemoText = "line 0\r\nline 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\n";

class HarnessWorkload : public ComponentTest {
 protected:
  void SetUp() override {
    testing::CreateTable(scratch_.path(), "vorgang", testing::VorgangDefinition());
  }

  // The harness's FillTable.
  static void FillTable(TVARSEKTable& table, int count) {
    TStringList lines;
    for (int i = 0; i <= 5; ++i) lines.Add("line " + std::to_string(i));
    table.Open();
    for (int32_t n = 1; n <= count; ++n) {
      table.Insert();
      table.FieldByName("vorgangsid")->SetAsInteger(n);
      table.FieldByName("status")->SetAsString("A");
      dynamic_cast<TBlobField&>(*table.FieldByName("txt_oben")).Assign(lines);
      table.Post();
    }
    table.Close();
  }

  // The harness's ProcessVorgang: a table object of its own finds, edits and posts.
  void ProcessVorgang(int32_t vid) {
    auto table = std::make_unique<TVARSEKTable>(nullptr);
    table->SetTableName("vorgang");
    table->Open();
    if (table->FindKey({TVariant(vid)})) {
      table->Edit();
      table->FieldByName("Status")->SetAsString("L");
      table->FieldByName("Status_Liefer_Nr")->SetAsInteger(200);
      memos_read_.push_back(table->FieldByName("TXT_Oben")->AsString());
      if (table->FieldByName("Status")->AsString() != "L")
        lines_.push_back("error wrong field value:" + table->FieldByName("Status")->AsString());
      table->Post();
      if (table->FieldByName("Status")->AsString() != "L")
        lines_.push_back("error record not save:" + table->FieldByName("Status")->AsString());
    } else {
      lines_.push_back("vorgang not found:" + std::to_string(vid));
    }
    table->Close();
  }

  // The harness's RunTest: returns the processed counter it ends with.
  int32_t RunTest(TVARSEKTable& table, int32_t count, int32_t modulo) {
    table.Open();
    int32_t processed = 0;
    table.First();
    while (processed < count && !table.Eof()) {
      const int32_t vid = table.FieldByName("vorgangsid")->AsInteger();
      if (vid % 3 == modulo && table.FieldByName("Status")->AsString() != "L") {
        ProcessVorgang(table.FieldByName("vorgangsid")->AsInteger());
        ++processed;
      } else {
        status_caption_ = "vorgangsid: " + table.FieldByName("vorgangsid")->AsString();
      }
      table.Next();
    }
    table.Close();
    return processed;
  }

  std::vector<std::string> lines_;
  std::vector<std::string> memos_read_;
  std::string status_caption_;
};

TEST_F(HarnessWorkload, FillWalkFindEditPostCheckAndEmpty) {
  CurrentDirectory in_scratch(scratch_.path());
  TVARSEKTable table;
  table.SetTableName("vorgang");
  table.SetAutoDisplayLabels(false);
  table.SetCopyOnAppend(false);
  EXPECT_EQ(table.EngineVersion(), "4.22 Build 6");

  FillTable(table, 5000);

  // First run, item "1": the records divisible by 3, 3 to 3000.
  EXPECT_EQ(RunTest(table, 1000, 0), 1000);
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  ASSERT_EQ(memos_read_.size(), 1000u);
  for (const std::string& memo : memos_read_) ASSERT_EQ(memo, kMemoText);

  // Every record as the run left it.
  table.Open();
  int total = 0;
  table.First();
  while (!table.Eof()) {
    ++total;
    const int32_t vid = table.FieldByName("vorgangsid")->AsInteger();
    const bool processed = vid % 3 == 0 && vid <= 3000;
    SCOPED_TRACE(vid);
    ASSERT_EQ(vid, total);
    ASSERT_EQ(table.FieldByName("Status")->AsString(), processed ? "L" : "A");
    ASSERT_EQ(table.FieldByName("Status_Liefer_Nr")->AsInteger(), processed ? 200 : 0);
    ASSERT_EQ(table.FieldByName("Status_Liefer_Nr")->IsNull(), !processed);
    ASSERT_EQ(table.FieldByName("TXT_Oben")->AsString(), kMemoText);
    table.Next();
  }
  EXPECT_EQ(total, 5000);
  EXPECT_EQ(table.RecordCount(), 5000);
  table.Close();

  // A second identical run skips those 1000, processes 3003 to 4998 and reaches the end.
  memos_read_.clear();
  EXPECT_EQ(RunTest(table, 1000, 0), 666);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(status_caption_, "vorgangsid: 5000");

  // A second FillTable fails on the first Post with the key violation, leaving an insert.
  TStringList lines;
  table.Open();
  table.Insert();
  table.FieldByName("vorgangsid")->SetAsInteger(1);
  try {
    table.Post();
    FAIL() << "no key violation";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_KEYVIOL);
    EXPECT_EQ(error.Message().rfind("VARSEK Engine Error # 9729 ", 0), 0u) << error.Message();
  }
  EXPECT_EQ(table.State(), TDataSetState::dsInsert);
  table.Cancel();
  table.Close();

  // Empty on the closed table.
  table.EmptyTable();
  table.Open();
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.RecordCount(), 0);
  table.Close();
}

TEST_F(HarnessWorkload, EmptyFailsWhileAnotherSessionHoldsTheTableOpen) {
  CurrentDirectory in_scratch(scratch_.path());
  {
    TVARSEKTable table;
    table.SetTableName("vorgang");
    FillTable(table, 20);
  }
  // A second session has the table open.
  TVARSEKSession other;
  other.SetSessionName("Other");
  TVARSEKTable held;
  held.SetSessionName("Other");
  held.SetTableName("vorgang");
  held.Open();

  TVARSEKTable table;
  table.SetTableName("vorgang");
  EXPECT_EQ(testing::EngineCodeOf([&] { table.EmptyTable(); }), VARSEK_OSEACCES);
  held.Close();
  other.SetActive(false);
  table.Open();
  EXPECT_EQ(table.RecordCount(), 20);
  // On an open table: emptied, on an empty window.
  table.Close();
  table.SetExclusive(true);
  table.Open();
  table.EmptyTable();
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_TRUE(table.Eof());
  table.Close();
}

}  // namespace
}  // namespace varsek
