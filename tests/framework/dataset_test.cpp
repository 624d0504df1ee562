/*
 * Exercises TDataSet through the in-memory test dataset. It covers navigation through a record
 * window smaller than the table, changes inside a full window, and the order of events and states
 * for insert, edit, post, cancel and delete. It also covers misuse errors, the post error event,
 * bookmarks, Locate, Lookup, filters, DisableControls, memo fields and calculated fields. A
 * CountingLink attached through a TDataSource sets the window size and counts notifications, and
 * EventLog hooks the dataset's events to record their order. The last test checks that TDataSource
 * refuses circular master links and follows its dataset's state.
 */
#include "framework/dataset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/data_source.h"
#include "framework/strings.h"
#include "memory_dataset.h"

namespace varsek {
namespace {

using testing::ColumnDef;
using testing::TMemoryDataSet;

// The tests reach these fields by name in any case, for example 'name' and 'memo'.
std::vector<ColumnDef> Columns() {
  return {{"id", TFieldType::ftInteger},
          {"Name", TFieldType::ftString, 10},
          {"Memo", TFieldType::ftMemo}};
}

// Records events and the data source's state changes in order.
class EventLog {
 public:
  // Replaces each listed handler with one that logs its name, overwriting any handler already set.
  void Attach(TDataSet& ds) {
    auto add = [this](TDataSet::TDataSetNotifyEvent& ev, const char* name) {
      ev = [this, name](TDataSet&) { log_.push_back(name); };
    };
    add(ds.BeforeInsert, "BeforeInsert");
    add(ds.AfterInsert, "AfterInsert");
    add(ds.BeforeEdit, "BeforeEdit");
    add(ds.AfterEdit, "AfterEdit");
    add(ds.BeforePost, "BeforePost");
    add(ds.AfterPost, "AfterPost");
    add(ds.BeforeCancel, "BeforeCancel");
    add(ds.AfterCancel, "AfterCancel");
    add(ds.BeforeDelete, "BeforeDelete");
    add(ds.AfterDelete, "AfterDelete");
    add(ds.BeforeScroll, "BeforeScroll");
    add(ds.AfterScroll, "AfterScroll");
    add(ds.OnNewRecord, "OnNewRecord");
  }
  // Returns the entries joined by commas and clears the log, so each check sees only what happened
  // since the last Take.
  std::string Take() {
    std::string s;
    for (const auto& e : log_) s += (s.empty() ? "" : ",") + e;
    log_.clear();
    return s;
  }
  void Add(const std::string& s) { log_.push_back(s); }

 private:
  std::vector<std::string> log_;
};

// A link that asks for a window of `count` buffers and counts notifications.
class CountingLink : public TDataLink {
 public:
  int changed = 0, scrolled = 0, active_changes = 0;

 protected:
  void DataSetChanged() override { ++changed; }
  void DataSetScrolled(int) override { ++scrolled; }
  void ActiveChanged() override { ++active_changes; }
};

class DataSetTest : public ::testing::Test {
 protected:
  // Opens the dataset and appends ids 1..n, each through Append, field writes and Post, so any
  // attached link sees every change.
  void Fill(int n) {
    ds.Open();
    for (int i = 1; i <= n; ++i) {
      ds.Append();
      ds.FieldByName("id")->SetAsInteger(i);
      ds.FieldByName("name")->SetAsString("n" + std::to_string(i));
      ds.Post();
    }
  }
  // Walks from First to Eof, which leaves the cursor on the last record.
  std::vector<int> Ids() {
    std::vector<int> ids;
    ds.First();
    while (!ds.Eof()) {
      ids.push_back(ds.FieldByName("id")->AsInteger());
      ds.Next();
    }
    return ids;
  }
  int Id() { return ds.FieldByName("id")->AsInteger(); }

  TMemoryDataSet ds{Columns()};
};

TEST_F(DataSetTest, NavigationThroughAWindowSmallerThanTheTable) {
  TDataSource source;
  source.SetDataSet(&ds);
  CountingLink link;
  // The link asks for 3 buffers, and the dataset sizes its window to that, with one more allocated
  // as the spare.
  link.SetBufferCount(3);
  link.SetDataSource(&source);
  Fill(10);
  EXPECT_EQ(ds.BufferCount(), 3);
  EXPECT_EQ(ds.AllocatedBuffers(), 4);  // the window plus the spare

  ds.First();
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.WindowRecordCount(), 3);
  // RecNo follows ids 1..10, while the window never holds more than 3 records.
  for (int expected = 1; expected <= 10; ++expected) {
    EXPECT_FALSE(ds.Eof());
    EXPECT_EQ(Id(), expected);
    EXPECT_EQ(ds.RecNo(), expected);
    EXPECT_LE(ds.WindowRecordCount(), 3);
    ds.Next();
  }
  // Next on the last record sets Eof but keeps the record, so MoveBy(1) then moves 0.
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(Id(), 10);  // stays on the last record
  EXPECT_EQ(ds.MoveBy(1), 0);

  ds.Last();
  EXPECT_TRUE(ds.Eof());
  // After Last the active record is the last buffer, index 2 of 0..2.
  EXPECT_EQ(ds.ActiveRecord(), 2);
  for (int expected = 10; expected >= 1; --expected) {
    EXPECT_EQ(Id(), expected);
    ds.Prior();
  }
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(Id(), 1);

  // MoveBy returns the distance actually moved. From 6, -100 stops at record 1 after 5 steps; from
  // 1, 100 stops at 10 after 9 steps.
  EXPECT_EQ(ds.MoveBy(5), 5);
  EXPECT_EQ(Id(), 6);
  EXPECT_EQ(ds.MoveBy(-100), -5);
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.MoveBy(100), 9);
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(Id(), 10);

  // The link sees the active record inside its part of the window.
  ds.First();
  // The link's ActiveRecord is an index into its buffers: 0 at id 1 and 2 at id 3.
  EXPECT_EQ(link.ActiveRecord(), 0);
  ds.Next();
  ds.Next();
  EXPECT_EQ(link.ActiveRecord(), 2);
  EXPECT_EQ(link.RecordCount(), 3);
  const int scrolls = link.scrolled;
  ds.Next();  // beyond the window: the buffers scroll
  EXPECT_EQ(link.scrolled, scrolls + 1);
  // After the scroll the active record is still the last buffer, which now holds id 4.
  EXPECT_EQ(link.ActiveRecord(), 2);
  EXPECT_EQ(Id(), 4);

  // Shrinking the window keeps the active record.
  link.SetBufferCount(1);
  EXPECT_EQ(ds.BufferCount(), 1);
  EXPECT_EQ(Id(), 4);
  ds.Next();
  EXPECT_EQ(Id(), 5);
  link.SetDataSource(nullptr);
}

TEST_F(DataSetTest, ChangesInsideAFullWindowKeepTheNeighbours) {
  TDataSource source;
  source.SetDataSet(&ds);
  CountingLink link;
  link.SetBufferCount(3);
  link.SetDataSource(&source);
  Fill(6);
  ds.First();
  ds.MoveBy(4);  // on 5; the window holds 3, 4, 5
  ASSERT_EQ(Id(), 5);
  ASSERT_EQ(ds.ActiveRecord(), 2);
  ds.Insert();  // pushes one record out of the window
  EXPECT_LE(ds.WindowRecordCount(), 3);
  ds.FieldByName("id")->SetAsInteger(45);
  ds.Post();
  // Post stays on the new record, which now sits between 4 and 5.
  EXPECT_EQ(Id(), 45);
  ds.Prior();
  EXPECT_EQ(Id(), 4);
  ds.MoveBy(2);
  EXPECT_EQ(Id(), 5);
  // Delete moves to the following record, and Prior then finds 45, so the window was rebuilt
  // around both changes.
  ds.Delete();
  EXPECT_EQ(Id(), 6);
  ds.Prior();
  EXPECT_EQ(Id(), 45);
  // Append adds after 6, at the end, whatever the current position.
  ds.Append();
  ds.FieldByName("id")->SetAsInteger(7);
  ds.Post();
  EXPECT_EQ(Id(), 7);
  EXPECT_TRUE(ds.MoveBy(1) == 0 && ds.Eof());
  ds.Prior();
  EXPECT_EQ(Id(), 6);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4, 45, 6, 7}));
  ds.Last();
  ds.Prior();
  ds.Refresh();  // stays on the record
  EXPECT_EQ(Id(), 6);
  link.SetDataSource(nullptr);
}

TEST_F(DataSetTest, InsertEditPostCancelDeleteRunEventsInOrder) {
  TDataSource source;
  source.SetDataSet(&ds);
  std::vector<TDataSetState> states;
  // Every state change of the source is recorded. The list is cleared after Fill so that only the
  // sequence below gets compared.
  source.OnStateChange = [&](TDataSource& s) { states.push_back(s.State()); };
  Fill(3);
  EventLog log;
  log.Attach(ds);
  states.clear();

  ds.First();
  ds.Next();  // on 2
  // Discards the scroll events caused by First and Next.
  log.Take();
  ds.Insert();
  // Insert scrolls to a new blank record, and OnNewRecord runs between BeforeScroll and
  // AfterInsert.
  EXPECT_EQ(log.Take(), "BeforeInsert,BeforeScroll,OnNewRecord,AfterInsert,AfterScroll");
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  EXPECT_TRUE(ds.FieldByName("id")->IsNull());
  ds.FieldByName("id")->SetAsInteger(15);
  EXPECT_TRUE(ds.Modified());
  ds.Post();
  EXPECT_EQ(log.Take(), "BeforePost,AfterPost");
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Id(), 15);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 15, 2, 3}));  // inserted before the current record

  ds.First();
  log.Take();
  ds.Edit();
  EXPECT_EQ(log.Take(), "BeforeEdit,AfterEdit");
  ds.FieldByName("name")->SetAsString("changed");
  // OldValue still reads the stored value while the field holds the change.
  EXPECT_EQ(ds.FieldByName("name")->OldValue().AsString(), "n1");
  ds.Cancel();
  EXPECT_EQ(log.Take(), "BeforeCancel,AfterCancel");
  EXPECT_EQ(ds.FieldByName("name")->AsString(), "n1");

  ds.Edit();
  ds.FieldByName("name")->SetAsString("changed");
  ds.Post();
  log.Take();
  EXPECT_EQ(ds.FieldByName("name")->AsString(), "changed");

  ds.Insert();
  ds.Cancel();  // an insert cancelled scrolls back
  EXPECT_EQ(log.Take(),
            "BeforeInsert,BeforeScroll,OnNewRecord,AfterInsert,AfterScroll,BeforeCancel,"
            "BeforeScroll,AfterCancel,AfterScroll");
  EXPECT_EQ(Id(), 1);
  // StoredCount stays 4, because the cancelled insert stored nothing.
  EXPECT_EQ(ds.StoredCount(), 4);

  ds.Next();
  log.Take();
  ds.Delete();
  // Delete also scrolls, landing on the following record.
  EXPECT_EQ(log.Take(), "BeforeDelete,BeforeScroll,AfterDelete,AfterScroll");
  EXPECT_EQ(Id(), 2);  // the record after the deleted one
  ds.Last();
  ds.Delete();
  EXPECT_EQ(Id(), 2);  // deleting the last moves back
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2}));

  // Moving while editing posts a modified record and cancels an unmodified one.
  ds.First();
  ds.Edit();
  ds.FieldByName("id")->SetAsInteger(100);
  ds.Next();
  // Next posted the modified record, so 100 is stored in place of 1.
  EXPECT_EQ(Ids(), (std::vector<int>{100, 2}));

  // Five pairs in order: insert then post, edit then cancel, edit then post, insert then cancel,
  // and edit then the post done by Next.
  EXPECT_EQ(states, (std::vector<TDataSetState>{TDataSetState::dsInsert, TDataSetState::dsBrowse,
                                                TDataSetState::dsEdit, TDataSetState::dsBrowse,
                                                TDataSetState::dsEdit, TDataSetState::dsBrowse,
                                                TDataSetState::dsInsert, TDataSetState::dsBrowse,
                                                TDataSetState::dsEdit, TDataSetState::dsBrowse}));
}

TEST_F(DataSetTest, EditOnEmptyInsertsAndAppendGoesToTheEnd) {
  ds.Open();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.Bof() && ds.Eof());
  // On an empty dataset, Edit switches to inserting instead of failing.
  ds.Edit();
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  ds.FieldByName("id")->SetAsInteger(7);
  ds.Post();
  ds.First();
  ds.AppendRecord({TVariant(int32_t{8}), TVariant("x")});
  // AppendRecord leaves the cursor on 8, so InsertRecord puts 6 before it, giving 7, 6, 8.
  ds.InsertRecord({TVariant(int32_t{6})});
  EXPECT_EQ(Ids(), (std::vector<int>{7, 6, 8}));
  EXPECT_EQ(ds.RecordCount(), 3);
}

TEST_F(DataSetTest, ErrorsOfMisuseCarryTheFrameworkMessages) {
  // Returns the message of the EDatabaseError that f throws, or 'no error'. Other exception types
  // pass through.
  auto message_of = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const EDatabaseError& e) {
      return e.Message();
    }
    return "no error";
  };
  EXPECT_EQ(message_of([&] { ds.First(); }),
            "Operation bei geschlossener Datenmenge nicht ausführbar");
  ds.Open();
  EXPECT_EQ(message_of([&] { ds.Delete(); }), "Operation bei leerer Datenmenge nicht ausführbar");
  EXPECT_EQ(message_of([&] { ds.FieldByName("nope"); }), "Das Feld 'nope' wurde nicht gefunden");
  // Index 3 lies past the three fields 0..2.
  EXPECT_EQ(message_of([&] { ds.Fields(3); }), "Feldindex außerhalb des gültigen Bereichs");
  EXPECT_EQ(message_of([&] { ds.FieldByName("id")->SetAsInteger(1); }),
            "Datenmenge ist nicht im Editier- oder Einfügemodus");
  // Field definitions compare names without regard to case, so 'ID' collides with 'id'.
  EXPECT_EQ(message_of([&] { ds.FieldDefs().Add("ID", TFieldType::ftInteger); }),
            "Doppelter Feldname 'ID'");
  ds.Close();
  // The dataset is closed before read_only changes and then reopened, after which Insert is
  // refused.
  ds.read_only = true;
  ds.Open();
  EXPECT_EQ(message_of([&] { ds.Insert(); }),
            "Eine nur lesbare Datenmenge kann nicht geändert werden");
  ds.Close();

  TMemoryDataSet strict({{"id", TFieldType::ftInteger, 0, true}});
  strict.Open();
  strict.Insert();
  EXPECT_EQ(message_of([&] { strict.Post(); }), "Feld 'id' muss einen Wert haben");
  EXPECT_EQ(strict.State(), TDataSetState::dsInsert);  // still inserting
  // The check runs under the post error event, which may fix the record and retry.
  strict.OnPostError = [](TDataSet& d, EDatabaseError&, TDataAction& action) {
    d.FieldByName("id")->SetAsInteger(9);
    action = TDataAction::daRetry;
  };
  // With the handler set, the failing check sets id to 9 and retries, so this Post succeeds.
  strict.Post();
  EXPECT_EQ(strict.FieldByName("id")->AsInteger(), 9);
}

TEST_F(DataSetTest, PostErrorEventFailsAbortsOrRetries) {
  ds.Open();
  std::vector<TDataAction> answers;
  int calls = 0;
  // Each call answers with the next entry of answers. at() throws if the dataset asks more often
  // than expected.
  ds.OnPostError = [&](TDataSet&, EDatabaseError& e, TDataAction& action) {
    EXPECT_EQ(e.Message(), "post failed");
    action = answers.at(calls++);
  };
  ds.Insert();
  ds.FieldByName("id")->SetAsInteger(1);

  ds.fail_posts = 1;
  answers = {TDataAction::daFail};
  // Under daFail the error propagates, and under daAbort below it becomes EAbort. Both keep the
  // insert state, so the record is not lost.
  EXPECT_THROW(ds.Post(), EDatabaseError);
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);

  ds.fail_posts = 1;
  calls = 0;
  answers = {TDataAction::daAbort};
  EXPECT_THROW(ds.Post(), EAbort);
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);

  ds.fail_posts = 2;
  calls = 0;
  answers = {TDataAction::daRetry, TDataAction::daRetry};
  // Two failed attempts each get a retry answer, and the third attempt stores the record.
  ds.Post();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(ds.StoredCount(), 1);
}

TEST_F(DataSetTest, BookmarksLocateLookupAndFilters) {
  Fill(6);
  ds.First();
  ds.MoveBy(3);
  const TBookmark mark = ds.Bookmark();
  ASSERT_EQ(mark.size(), 4u);
  ds.First();
  ds.GotoBookmark(mark);
  EXPECT_EQ(Id(), 4);
  EXPECT_TRUE(ds.BookmarkValid(mark));
  ds.First();
  const TBookmark first = ds.Bookmark();
  EXPECT_LT(ds.CompareBookmarks(first, mark), 0);
  EXPECT_EQ(ds.CompareBookmarks(mark, mark), 0);
  EXPECT_EQ(ds.CompareBookmarks(mark, TBookmark()), -1);  // absent sorts after
  EXPECT_EQ(ds.CompareBookmarks(TBookmark(), mark), 1);

  // loCaseInsensitive lets 'N5' find 'n5'. Without it the search fails and leaves the cursor where
  // it was.
  EXPECT_TRUE(ds.Locate("name", TVariant("N5"), loCaseInsensitive));
  EXPECT_EQ(Id(), 5);
  EXPECT_FALSE(ds.Locate("name", TVariant("N5"), 0));
  EXPECT_EQ(Id(), 5);  // unchanged when not found
  // Several fields are named with ';' separators and matched against an array of values in the
  // same order.
  EXPECT_TRUE(ds.Locate("id;name", VarArrayOf({TVariant(int32_t{2}), TVariant("n2")}), 0));
  EXPECT_EQ(Id(), 2);
  EXPECT_EQ(ds.Lookup("id", TVariant(int32_t{6}), "name").AsString(), "n6");
  EXPECT_TRUE(ds.Lookup("id", TVariant(int32_t{60}), "name").IsNull());
  EXPECT_EQ(Id(), 2);  // lookup does not move
  EXPECT_THROW(ds.Locate("nope", TVariant(1), 0), EDatabaseError);

  // The handler accepts only even ids. While Filtered is on, navigation skips the others and Last
  // lands on 6.
  ds.SetOnFilterRecordProp(
      [](TDataSet& d, bool& accept) { accept = d.FieldByName("id")->AsInteger() % 2 == 0; });
  ds.SetFilteredProp(true);
  EXPECT_EQ(Ids(), (std::vector<int>{2, 4, 6}));
  ds.Last();
  EXPECT_EQ(Id(), 6);
  ds.SetFilteredProp(false);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(DataSetTest, DisableControlsDefersOneChangeToTheLinks) {
  TDataSource source;
  source.SetDataSet(&ds);
  CountingLink link;
  link.SetDataSource(&source);
  Fill(5);
  EXPECT_TRUE(link.Active());
  // While controls are disabled, the moves notify the link of nothing. EnableControls then sends a
  // single change instead of the scroll notifications.
  const int changed = link.changed, scrolled = link.scrolled;
  ds.DisableControls();
  ds.First();
  ds.Next();
  ds.Next();
  EXPECT_EQ(link.changed, changed);
  EXPECT_EQ(link.scrolled, scrolled);
  ds.EnableControls();
  EXPECT_EQ(link.changed, changed + 1);
  EXPECT_EQ(Id(), 3);
  // Closing the dataset makes the link inactive.
  ds.Close();
  EXPECT_FALSE(link.Active());
}

TEST_F(DataSetTest, MemoFieldTakesAStringListAsCrLfLines) {
  Fill(1);
  TStringList lines;
  for (int i = 0; i < 6; ++i) lines.Add("line " + std::to_string(i));
  ds.Append();
  ds.FieldByName("id")->SetAsInteger(2);
  auto* memo = dynamic_cast<TBlobField*>(ds.FieldByName("memo"));
  ASSERT_NE(memo, nullptr);
  EXPECT_TRUE(memo->IsNull());
  // Assign stores the lines joined with CR LF, one after each line, as the AsString check shows.
  memo->Assign(lines);
  EXPECT_FALSE(memo->IsNull());
  ds.Post();
  ds.First();
  EXPECT_TRUE(ds.FieldByName("memo")->IsNull());  // record 1 has none
  ds.Last();
  EXPECT_EQ(ds.FieldByName("memo")->AsString(),
            "line 0\r\nline 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\n");
  TStringList back;
  memo->AssignTo(back);
  EXPECT_TRUE(back.Equals(lines));
  EXPECT_THROW(memo->Assign(lines), EDatabaseError);  // browse state
  ds.Edit();
  // Clearing in edit state leaves the field null after Post.
  memo->Clear();
  ds.Post();
  EXPECT_TRUE(memo->IsNull());
}

TEST_F(DataSetTest, CalculatedFieldsAreComputedPerRecord) {
  // Fields created before Open replace the default ones, so only id and twice exist.
  auto* id = new TIntegerField(&ds);
  id->SetFieldName("id");
  id->SetDataSet(&ds);
  auto* twice = new TIntegerField(&ds);
  twice->SetFieldName("twice");
  // A calculated field is filled by OnCalcFields for each record.
  twice->SetFieldKind(TFieldKind::fkCalculated);
  twice->SetDataSet(&ds);
  ds.OnCalcFields = [&](TDataSet&) { twice->SetAsInteger(id->AsInteger() * 2); };
  ds.Open();
  EXPECT_FALSE(ds.DefaultFields());
  EXPECT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.CalcFieldsSize(), 5);
  EXPECT_EQ(ds.FindField("name"), nullptr);  // only the persistent fields
  for (int i = 1; i <= 3; ++i) ds.AppendRecord({TVariant(int32_t{i})});
  ds.First();
  ds.Next();
  // On id 2, OnCalcFields yields 2 * 2 = 4.
  EXPECT_EQ(twice->AsInteger(), 4);
  ds.Edit();
  id->SetAsInteger(21);  // recalculated on change
  EXPECT_EQ(twice->AsInteger(), 42);
  ds.Cancel();
  ds.Close();
}

}  // namespace
}  // namespace varsek

namespace varsek {
namespace {

// A detail dataset following a master data source.
class DetailDataSet : public testing::TMemoryDataSet {
 public:
  using TMemoryDataSet::TMemoryDataSet;
  TDataSource* master = nullptr;
  // Returning master makes the dataset report that source as its master, which is the link the
  // cycle check follows.
  TDataSource* GetDataSource() const override { return master; }
};

TEST(DataSourceTest, CircularMasterLinksAreRefused) {
  DetailDataSet a({{"id", TFieldType::ftInteger}}), b({{"id", TFieldType::ftInteger}});
  TDataSource source_a, source_b;
  source_a.SetDataSet(&a);
  b.master = &source_a;  // b follows a
  try {
    a.master = &source_b;
    source_b.SetDataSet(&b);  // a → source_b → b → source_a → a: a cycle
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Zirkuläre Datenverknüpfungen sind nicht erlaubt");
  }
  // The refused SetDataSet leaves source_b unset. Once a's master is cleared, the same call
  // succeeds.
  EXPECT_EQ(source_b.DataSet(), nullptr);
  a.master = nullptr;
  source_b.SetDataSet(&b);
  EXPECT_EQ(source_b.DataSet(), &b);

  // The source follows the dataset's state and tells its AutoEdit links.
  b.Open();
  EXPECT_EQ(source_b.State(), TDataSetState::dsBrowse);
  source_b.Edit();  // empty: Edit inserts
  EXPECT_EQ(b.State(), TDataSetState::dsInsert);
  b.Cancel();
  // Without AutoEdit, Edit through the source leaves the dataset browsing.
  source_b.SetAutoEdit(false);
  source_b.Edit();
  EXPECT_EQ(b.State(), TDataSetState::dsBrowse);
  // A disabled source reports dsInactive whatever its dataset's state.
  source_b.SetEnabled(false);
  EXPECT_EQ(source_b.State(), TDataSetState::dsInactive);
}

}  // namespace
}  // namespace varsek
