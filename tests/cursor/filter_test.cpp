// Cursor filters: optimisation levels, the visible records through indexes and scans compared
// with record-by-record evaluation, navigation, record numbers and bookmarks among the visible
// records, ranges, the key list, upkeep on the cursor's own writes, Locate through a temporary
// filter, and the errors of bad filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "cursor_test_support.h"
#include "engine/core/lock_file.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/blob_file.h"
#include "engine/util/error_codes.h"
#include "filter_test_support.h"

namespace varsek {
namespace {

using testing::AppendThings;
using testing::CodeOf;
using testing::CursorFixture;
using testing::IdOf;
using testing::ReferenceIds;
using testing::Thing;
using testing::VisibleIds;
using testing::VisibleIdsBackward;

// Fixture for every test here: SetUp creates the "things" table in the fixture's directory before
// any test body runs, and OpenThings opens cursors on it that the fixture's cursors_ vector keeps
// alive for the whole test.
class FilterTest : public CursorFixture {
 protected:
  void SetUp() override {
    CursorFixture::SetUp();
    directory_->CreateTable("things", false, testing::ThingsDefinition());
  }

  // The cursor lives behind a unique_ptr, so the returned reference stays valid when cursors_
  // grows; a test may hold several such references at once.
  TDataCursor& OpenThings(const TCursorOpenOptions& options = {}) {
    cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName("things");
    cursor.OpenCursor(options);
    return cursor;
  }

  // n things with IDs 1..n from a seeded generator: names that differ in case, NULLs in every
  // column but ID, values that repeat.
  static std::vector<Thing> RandomThings(uint32_t seed, int n) {
    // The name pool mixes case variants and shared prefixes ("smith", "Smith", "SMITH",
    // "Smithers"), so case-sensitive and case-insensitive comparisons and prefix LIKE give
    // different answers.
    static const char* const kNames[] = {"smith", "Smith", "SMITH", "Smithers", "jones", "Jones",
                                         "adams", "Baker", "baker", "b",        "Zed",   "zulu"};
    static const char* const kNotes[] = {"red", "Red", "green", "blue", "x-ray", "mixed up"};
    std::mt19937 random(seed);
    // random() % 100 falls in 0..99, so chance(10) is true for 0..9, about one draw in ten. Each
    // call consumes a draw, so the same seed always gives the same table.
    auto chance = [&](int percent) { return int(random() % 100) < percent; };
    std::vector<Thing> things;
    for (int i = 1; i <= n; ++i) {
      Thing t;
      t.Id = i;
      // A column left unset stays NULL; here about one Name in ten.
      if (!chance(10)) t.Name = kNames[random() % std::size(kNames)];
      // random() % 26 gives 0..25, so Qty ranges over -5..20 and repeats often across 50 or 300
      // records.
      if (!chance(15)) t.Qty = int32_t(random() % 26) - 5;
      // int(random() % 21) - 10 gives -10..10; divided by 4.0 that yields -2.5..2.5 in steps of
      // 0.25, values a double holds exactly.
      if (!chance(15)) t.Price = double(int(random() % 21) - 10) / 4.0;
      if (!chance(20)) t.Note = kNotes[random() % std::size(kNotes)];
      // Code takes only 0..6, so many records share each value.
      if (!chance(20)) t.Code = int16_t(random() % 7);
      things.push_back(t);
    }
    return things;
  }
};

// Takes its argument by value and returns the sorted copy; used where a physical-order result is
// compared with the ID-ordered one.
std::vector<int32_t> Sorted(std::vector<int32_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Checks only the planner's level for each filter text; the 50 random records just give the table
// content. Levels are compared through OptimizeLevelName so a mismatch prints the two names.
TEST_F(FilterTest, OptimizeLevelsFollowTheIndexes) {
  TDataCursor& cursor = OpenThings();
  AppendThings(cursor, RandomThings(7, 50));
  struct Case {
    const char* Text;
    bool CaseInsensitive;
    uint8_t Level;
  };
  // Expected levels: comparisons of an indexed column with a constant, on either side, plus IN,
  // BETWEEN, prefix LIKE and constant conditions are optimized; AND with an unindexable part or
  // NOT is partial; an OR with an unindexable branch, an expression over a column, or a Float
  // constant against Qty is unoptimized.
  const Case cases[] = {
      {"Name = 'Smith'", false, kOptimized},
      {"Name = 'Smith'", true, kOptimized},  // served by ByNameCI
      {"UPPER(Name) = 'SMITH'", false, kOptimized},
      {"UPPER(Name) = 'Smith'", false, kUnOptimized},
      {"LOWER(Name) = 'smith'", false, kUnOptimized},
      {"Note = 'red'", false, kUnOptimized},
      {"Qty > 5", false, kOptimized},
      {"5 < Qty", false, kOptimized},
      {"Qty > 5 AND Note LIKE '%e%'", false, kPartiallyOptimized},
      {"Qty > 5 OR Note LIKE '%e%'", false, kUnOptimized},
      {"Qty > 5 OR Price < 0", false, kOptimized},
      {"NOT (Qty > 5)", false, kPartiallyOptimized},
      {"Qty IN (1, 2, 3)", false, kOptimized},
      {"Qty BETWEEN 1 AND 4", false, kOptimized},
      {"Name LIKE 'Sm%'", false, kOptimized},
      {"Name NOT LIKE 'Sm%'", false, kPartiallyOptimized},
      {"Name LIKE '%m%'", false, kUnOptimized},
      {"1 = 0", false, kOptimized},
      {"Qty > 5.5", false, kUnOptimized},  // a Float constant against an Integer column
      {"Code = 3", false, kOptimized},
      {"Code + 0 = 3", false, kUnOptimized},
      {"Qty = NULL", false, kOptimized},
  };
  // Each filter is dropped before the next is added, so the cases neither accumulate nor affect
  // one another's plan.
  for (const Case& c : cases) {
    TFilter* filter = cursor.AddExprFilter(c.Text, {.CaseInsensitive = c.CaseInsensitive});
    EXPECT_EQ(OptimizeLevelName(cursor.GetFilterOptimizeLevel(filter)), OptimizeLevelName(c.Level))
        << c.Text;
    cursor.DropFilter(filter);
  }
}

// The randomized differential test: random filters over the random table, evaluated record by
// record and through the optimizer, must show the same records in the same order and count.
class FilterExpressionGenerator {
 public:
  // The test seeds this generator with the same seed as the table, so one seed reproduces both the
  // data and every filter text.
  explicit FilterExpressionGenerator(uint32_t seed) : random_(seed) {}

  // pick is 0..9: 0-1 gives AND (20%), 2-3 OR (20%), 4 NOT (10%), the rest an atom. At depth 0
  // only an atom is possible, so Condition(3) has at most 2^3 = 8 atoms. Every operand is
  // parenthesised, so precedence never matters.
  std::string Condition(int depth) {
    const int pick = int(random_() % 10);
    if (depth > 0 && pick < 2)
      return "(" + Condition(depth - 1) + ") AND (" + Condition(depth - 1) + ")";
    if (depth > 0 && pick < 4)
      return "(" + Condition(depth - 1) + ") OR (" + Condition(depth - 1) + ")";
    if (depth > 0 && pick < 5) return "NOT (" + Condition(depth - 1) + ")";
    return Atom();
  }

 private:
  // Indexes the list with random_() % size; each call consumes one draw.
  std::string Pick(std::initializer_list<const char*> items) {
    return *(items.begin() + random_() % items.size());
  }
  std::string Column() { return Pick({"ID", "Name", "Qty", "Price", "Note", "Code"}); }
  // About one constant in twelve is NULL. Text constants include case variants, values ending in
  // "*", an empty string and values no record holds ("zzz").
  std::string ConstantFor(const std::string& column) {
    if (random_() % 12 == 0) return "NULL";
    if (column == "Name" || column == "Note")
      return "'" +
             Pick({"smith", "Smith", "SMITH", "Sm*", "sm*", "jones", "Baker", "b", "red", "Red",
                   "x-ray", "m", "zzz", "", "a"}) +
             "'";
    if (column == "Price") return Pick({"0", "-1.5", "2.25", "0.75", "-2.5", "10"});
    // ID constants run from -5 to 124, so ranges start below the first ID and end inside the
    // 1..300 table.
    if (column == "ID") return std::to_string(int(random_() % 130) - 5);
    // Qty and Code share this: -6..21 reaches just past Qty's -5..20 and far beyond Code's 0..6.
    return std::to_string(int(random_() % 28) - 6);
  }
  // The operator is drawn before the switch for every kind, even for kinds that ignore it. kind
  // 8..11 all reach the default, so a plain comparison is the most common atom (4 in 12).
  std::string Atom() {
    const std::string column = Column();
    const int kind = int(random_() % 12);
    const std::string op = Pick({"=", "<>", "<", ">", "<=", ">="});
    switch (kind) {
      case 0:
        // The constant on the left tests that mirrored comparisons are planned and evaluated like
        // the usual order.
        return ConstantFor(column) + " " + op + " " + column;
      case 1:
        // Three constants, any of which may be NULL, with IN or NOT IN at even odds.
        return column + (random_() % 2 ? " IN (" : " NOT IN (") + ConstantFor(column) + ", " +
               ConstantFor(column) + ", " + ConstantFor(column) + ")";
      case 2:
        // The bounds are drawn independently, so they may come reversed or be NULL.
        return column + (random_() % 2 ? " BETWEEN " : " NOT BETWEEN ") + ConstantFor(column) +
               " AND " + ConstantFor(column);
      case 3:
        return column + (random_() % 2 ? " IS NULL" : " IS NOT NULL");
      case 4: {
        // LIKE appears only on the text columns; random_() % 3 is nonzero two times in three, so
        // LIKE outnumbers NOT LIKE. The patterns include a bare "%" and a doubled "%%".
        const std::string text = random_() % 2 ? "Name" : "Note";
        return text + (random_() % 3 ? " LIKE '" : " NOT LIKE '") +
               Pick({"Sm%", "s%", "%i%", "B_ker", "%", "red", "Jo%%"}) + "'";
      }
      case 5:
        // Function results compared with constants of either case, so some can never match.
        return Pick({"UPPER(Name)", "LOWER(Name)"}) + " " + op + " " +
               Pick({"'SMITH'", "'smith'", "'JONES'", "'b'", "'B'"});
      case 6:
        // Constant conditions whose truth does not depend on any record.
        return Pick({"1 = 1", "1 = 0", "NULL IS NULL"});
      case 7:
        // Arithmetic over a column, which the expected levels above show as unoptimized.
        return "Qty + 1 " + op + " " + ConstantFor("Qty");
      default:
        return column + " " + op + " " + ConstantFor(column);
    }
  }

  std::mt19937 random_;
};

TEST_F(FilterTest, RandomFiltersMatchRecordByRecordEvaluation) {
  // VARSEK_FILTER_SEED runs another seed; a failure names the seed and the round.
  const char* seed_text = std::getenv("VARSEK_FILTER_SEED");
  const uint32_t seed = seed_text ? uint32_t(std::strtoul(seed_text, nullptr, 10)) : 20261212;
  // Every failure message below carries the seed, so a run can be repeated with
  // VARSEK_FILTER_SEED.
  SCOPED_TRACE("seed " + std::to_string(seed));
  TDataCursor& writer = OpenThings();
  AppendThings(writer, RandomThings(seed, 300));
  // A few deleted records leave holes in the physical order.
  for (int id : {5, 77, 150, 299}) {
    // A blank record with only field 1 (the ID) set serves as the search key. Find positions the
    // writer on that record, and GetCurRecord then fills the full image that DeleteRecord takes.
    std::vector<uint8_t> key_record(writer.RecordSize());
    writer.InitRecord(key_record.data());
    writer.PutField(1, key_record.data(), reinterpret_cast<const uint8_t*>(&id), 4);
    ASSERT_TRUE(writer.Find(key_record.data(), false, 0, false, 0, nullptr));
    std::vector<uint8_t> current(writer.RecordSize());
    writer.GetCurRecord(current.data());
    writer.DeleteRecord(current.data());
  }
  // all gives the unfiltered physical-order reference, cursor runs the filter in its default
  // order, and physical runs the same filter in physical order.
  TDataCursor& all = OpenThings({.PhysicalOrder = true});
  TDataCursor& cursor = OpenThings();
  TDataCursor& physical = OpenThings({.PhysicalOrder = true});
  FilterExpressionGenerator generator(seed);
  int optimized = 0, partial = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string text = generator.Condition(3);
    // round % 5 == 4 makes every fifth round case-insensitive, for both the reference and the
    // filters.
    const bool no_case = round % 5 == 4;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text + (no_case ? " (no case)" : ""));
    // Every third round the small results run on the key list.
    engine_.SetTableFilterIndexThreshhold(round % 3 == 0 ? 100 : 1);
    // The reference comes from evaluating the text record by record over all. As a std::set it is
    // in ascending ID, so forward must also come in ascending ID.
    const std::set<int32_t> expected =
        ReferenceIds(engine_, all, text, {.CaseInsensitive = no_case});
    TFilter* filter = cursor.AddExprFilter(text, {.CaseInsensitive = no_case});
    cursor.ActivateFilter(filter);
    const uint8_t level = cursor.GetFilterOptimizeLevel(filter);
    // The level counts feed the final checks that enough filters went through the indexes.
    optimized += level == kOptimized;
    partial += level == kPartiallyOptimized;
    const std::vector<int32_t> forward = VisibleIds(cursor);
    ASSERT_EQ(std::vector<int32_t>(expected.begin(), expected.end()), forward)
        << "level " << OptimizeLevelName(level);
    // The count must agree with the list, not only the records seen while walking.
    ASSERT_EQ(cursor.RecordCount(), expected.size());
    // Record numbers count the visible records; positioning by number and by bookmark lands on
    // the same records.
    if (!forward.empty()) {
      std::vector<uint8_t> buffer(cursor.RecordSize());
      cursor.SetToBegin();
      // number starts at 1 and steps after each successful read, so the nth visible record must
      // report RecordNumber n whatever physical holes lie between.
      for (uint32_t number = 1; cursor.GetNextRecord(buffer.data()) == 0; ++number)
        ASSERT_EQ(cursor.RecordNumber(), number);
      // 1-based middle: 5 records give (5+1)/2 = 3, forward[2]; a single record gives 1,
      // forward[0].
      const uint32_t middle = uint32_t(forward.size() + 1) / 2;
      ASSERT_TRUE(cursor.SetToRecNo(middle));
      ASSERT_EQ(CurrentId(cursor), forward[middle - 1]);
      std::vector<uint8_t> bookmark(cursor.BookmarkSize());
      cursor.GetBookmark(bookmark.data());
      // Moving to the end first makes SetToBookmark really reposition instead of finding the
      // cursor already there.
      cursor.SetToEnd();
      ASSERT_TRUE(cursor.SetToBookmark(bookmark));
      ASSERT_EQ(CurrentId(cursor), forward[middle - 1]);
      ASSERT_EQ(cursor.RecordNumber(), middle);
    }
    // Walking backward and reversing must give exactly the forward list, with no record lost or
    // doubled at either end.
    std::vector<int32_t> backward = VisibleIdsBackward(cursor);
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(forward, backward);

    TFilter* same = physical.AddExprFilter(text, {.CaseInsensitive = no_case});
    physical.ActivateFilter(same);
    // Physical order is not ID order, so the list is sorted before the comparison; the set must
    // match, the order need not.
    ASSERT_EQ(Sorted(VisibleIds(physical)), forward);
    ASSERT_EQ(physical.RecordCount(), expected.size());
    physical.DropFilter(same);
    // 296 is the 300 appended minus the 4 deleted; dropping the filter must bring every remaining
    // record back.
    ASSERT_EQ(physical.RecordCount(), 296u);  // every record again
    cursor.DropFilter(filter);
  }
  // The generator must exercise the index paths, not only scans.
  EXPECT_GT(optimized, 80);
  EXPECT_GT(partial, 40);
}

TEST_F(FilterTest, NavigationAmongVisibleRecords) {
  TDataCursor& cursor = OpenThings();
  std::vector<Thing> things;
  // Qty is i % 4, so Qty = 1 holds for 1, 5, 9, ... 57, every fourth ID.
  for (int i = 1; i <= 60; ++i) things.push_back(Thing(i).WithQty(i % 4));
  AppendThings(cursor, things);
  // Threshold 100 makes this small result run on the key list and threshold 1 keeps it off; the
  // same checks must hold either way.
  for (uint8_t threshold : {uint8_t(1), uint8_t(100)}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    engine_.SetTableFilterIndexThreshhold(threshold);
    TFilter* filter = cursor.AddExprFilter("Qty = 1");  // 1, 5, 9, ... 57: 15 records
    cursor.ActivateFilter(filter);
    EXPECT_EQ(cursor.KeyListActive(), threshold == 100);
    EXPECT_EQ(cursor.RecordCount(), 15u);
    cursor.SetToBegin();
    EXPECT_TRUE(cursor.Bof());
    // Right after SetToBegin no record is current, which CurrentId reports as -1.
    EXPECT_EQ(CurrentId(cursor), -1);
    std::vector<uint8_t> buffer(cursor.RecordSize());
    ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
    EXPECT_EQ(IdOf(*cursor.Table(), buffer.data()), 1);
    EXPECT_EQ(cursor.RecordNumber(), 1u);
    ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
    EXPECT_EQ(IdOf(*cursor.Table(), buffer.data()), 5);
    EXPECT_EQ(cursor.RecordNumber(), 2u);
    // Record numbers and bookmarks count only the visible records.
    EXPECT_TRUE(cursor.SetToRecNo(10));
    // The 10th visible record is 1 + 4 * 9 = 37.
    EXPECT_EQ(CurrentId(cursor), 37);
    EXPECT_EQ(cursor.RecordNumber(), 10u);
    std::vector<uint8_t> bookmark(cursor.BookmarkSize());
    cursor.GetBookmark(bookmark.data());
    cursor.SetToEnd();
    ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
    EXPECT_EQ(IdOf(*cursor.Table(), buffer.data()), 57);
    // 57 is the 15th and last visible record, so RecordNumber counts only visible records.
    EXPECT_EQ(cursor.RecordNumber(), 15u);
    EXPECT_TRUE(cursor.SetToBookmark(bookmark));
    EXPECT_EQ(CurrentId(cursor), 37);
    // Only 15 records are visible, so number 16 fails and leaves the cursor at Eof.
    EXPECT_FALSE(cursor.SetToRecNo(16));
    EXPECT_TRUE(cursor.Eof());
    // A key search lands on the next visible record.
    std::vector<uint8_t> search(cursor.RecordSize());
    cursor.InitRecord(search.data());
    const int32_t id = 38;
    cursor.PutField(1, search.data(), reinterpret_cast<const uint8_t*>(&id), 4);
    EXPECT_FALSE(cursor.Find(search.data(), false, 0, true, 0, buffer.data()));
    EXPECT_EQ(IdOf(*cursor.Table(), buffer.data()), 41);
    // Deactivated, every record shows again; the position stays on the record.
    cursor.DeactivateFilter(filter);
    EXPECT_EQ(cursor.RecordCount(), 60u);
    EXPECT_EQ(CurrentId(cursor), 41);
    EXPECT_EQ(cursor.RecordNumber(), 41u);
    cursor.DropFilter(filter);
  }
}

TEST_F(FilterTest, FiltersWithRangesAndIndexChanges) {
  TDataCursor& cursor = OpenThings();
  std::vector<Thing> things;
  for (int i = 1; i <= 40; ++i)
    things.push_back(Thing(i).WithQty(i % 5).WithNote(i % 2 ? "odd" : "even"));
  AppendThings(cursor, things);
  TFilter* filter = cursor.AddExprFilter("Note = 'odd'");
  cursor.ActivateFilter(filter);
  EXPECT_EQ(cursor.RecordCount(), 20u);
  std::vector<uint8_t> low(cursor.RecordSize()), high(cursor.RecordSize());
  cursor.InitRecord(low.data());
  cursor.InitRecord(high.data());
  const int32_t from = 10, to = 20;
  cursor.PutField(1, low.data(), reinterpret_cast<const uint8_t*>(&from), 4);
  cursor.PutField(1, high.data(), reinterpret_cast<const uint8_t*>(&to), 4);
  // The range on field 1 spans IDs 10..20; its odd members are 11, 13, 15, 17, 19, so range and
  // filter combine to 5 records. Both ends are even, so inclusive or exclusive bounds give the
  // same result.
  cursor.SetRange(low.data(), 0, high.data(), 0);
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{11, 13, 15, 17, 19}));
  EXPECT_EQ(cursor.RecordCount(), 5u);
  EXPECT_EQ(VisibleIdsBackward(cursor), (std::vector<int32_t>{19, 17, 15, 13, 11}));
  EXPECT_TRUE(cursor.SetToRecNo(3));
  EXPECT_EQ(CurrentId(cursor), 15);
  EXPECT_EQ(cursor.RecordNumber(), 3u);
  std::vector<uint8_t> bookmark(cursor.BookmarkSize());
  cursor.GetBookmark(bookmark.data());
  cursor.SetToBegin();
  EXPECT_TRUE(cursor.SetToBookmark(bookmark));
  EXPECT_EQ(CurrentId(cursor), 15);
  EXPECT_EQ(cursor.RecordNumber(), 3u);
  // Only 5 records lie in range and filter, so number 6 fails and leaves Eof.
  EXPECT_FALSE(cursor.SetToRecNo(6));
  EXPECT_TRUE(cursor.Eof());
  // Without the range, the filter alone shows its 20 records again.
  cursor.ResetRange();
  EXPECT_EQ(cursor.RecordCount(), 20u);
  // In the order of ByQty (descending) the same records show.
  cursor.SetIndexName("ByQty");
  std::vector<int32_t> by_qty = VisibleIds(cursor);
  EXPECT_EQ(by_qty.size(), 20u);
  std::vector<int32_t> odd;
  for (int i = 1; i <= 40; i += 2) odd.push_back(i);
  EXPECT_EQ(Sorted(by_qty), odd);
  // Each record's Qty is its ID % 5, so neighbours in this walk must never increase in Qty.
  for (size_t i = 1; i < by_qty.size(); ++i) EXPECT_GE(by_qty[i - 1] % 5, by_qty[i] % 5);
}

TEST_F(FilterTest, EmptyingTheTableAndDroppingAnIndexKeepFiltersTrue) {
  // The cursor is opened exclusively; the test later empties the table and drops an index through
  // it.
  TDataCursor& cursor = OpenThings({.Exclusive = true});
  std::vector<Thing> things;
  for (int i = 1; i <= 40; ++i) things.push_back(Thing(i).WithQty(i % 5));
  AppendThings(cursor, things);
  TFilter* filter = cursor.AddExprFilter("Qty = 3");
  cursor.ActivateFilter(filter);
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(filter), kOptimized);
  // Qty = i % 5 equals 3 for 3, 8, ... 38, eight records.
  const std::vector<int32_t> threes = {3, 8, 13, 18, 23, 28, 33, 38};
  EXPECT_EQ(VisibleIds(cursor), threes);

  // Emptied under the filter: nothing is visible, and records appended later are judged anew.
  cursor.EmptyTable();
  EXPECT_EQ(cursor.RecordCount(), 0u);
  EXPECT_TRUE(VisibleIds(cursor).empty());
  // The same 40 records appended after the emptying must again show exactly the eight matches, so
  // new records are judged against the active filter.
  AppendThings(cursor, things);
  EXPECT_EQ(VisibleIds(cursor), threes);
  EXPECT_EQ(cursor.RecordCount(), 8u);

  // The index that served the filter goes: the filter is planned again without it.
  cursor.DeleteIndex("ByQty");
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(filter), kUnOptimized);
  EXPECT_EQ(VisibleIds(cursor), threes);
  EXPECT_EQ(cursor.RecordCount(), 8u);
}

TEST_F(FilterTest, ConstantsEmptyTablesAndNulls) {
  TDataCursor& cursor = OpenThings();
  TFilter* none = cursor.AddExprFilter("Qty > 1");
  // Activation over an empty table leaves the cursor at both Bof and Eof with a count of 0.
  cursor.ActivateFilter(none);  // an empty table: nothing happens
  cursor.SetToBegin();
  EXPECT_TRUE(cursor.Bof() && cursor.Eof());
  EXPECT_EQ(cursor.RecordCount(), 0u);
  cursor.DropFilter(none);

  // Records 2 and 4 leave Qty NULL; record 3 has 20.
  AppendThings(cursor, {Thing(1).WithQty(3), Thing(2), Thing(3).WithQty(20), Thing(4)});
  TFilter* never = cursor.AddExprFilter("1 = 0");
  // FilterRecordsRead is a running counter, so the difference before and after activation is what
  // this activation read.
  const uint64_t read_before = cursor.FilterRecordsRead();
  cursor.ActivateFilter(never);
  EXPECT_EQ(cursor.FilterRecordsRead(), read_before);  // decided without reading a record
  EXPECT_TRUE(VisibleIds(cursor).empty());
  cursor.DropFilter(never);
  TFilter* always = cursor.AddExprFilter("1 = 1");
  cursor.ActivateFilter(always);
  EXPECT_EQ(VisibleIds(cursor).size(), 4u);
  cursor.DropFilter(always);
  // Only record 1 (Qty 3) is below 10: record 3 has 20 and the NULL records fail the comparison.
  TFilter* below = cursor.AddExprFilter("Qty < 10");
  cursor.ActivateFilter(below);
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{1}));  // the NULLs are not below 10
  cursor.DropFilter(below);
  // Comparing with NULL here selects the records whose Qty is NULL rather than none.
  TFilter* nulls = cursor.AddExprFilter("Qty = NULL");
  cursor.ActivateFilter(nulls);
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{2, 4}));
  cursor.DropFilter(nulls);
  // Both NULL records and record 3 (Qty 20) differ from 3; only record 1 is hidden.
  TFilter* unequal = cursor.AddExprFilter("Qty <> 3");
  cursor.ActivateFilter(unequal);
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{2, 3, 4}));  // NULL differs from 3
  cursor.DropFilter(unequal);
}

TEST_F(FilterTest, PartiallyOptimizedScanReadsOnlyTheCandidates) {
  TDataCursor& cursor = OpenThings();
  std::vector<Thing> things;
  // Qty equals the ID, and Note is "y" only when the ID is a multiple of 3.
  for (int i = 1; i <= 200; ++i) things.push_back(Thing(i).WithQty(i).WithNote(i % 3 ? "x" : "y"));
  AppendThings(cursor, things);
  TFilter* filter = cursor.AddExprFilter("Qty > 190 AND Note LIKE '%y%'");
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(filter), kPartiallyOptimized);
  const uint64_t before = cursor.FilterRecordsRead();
  cursor.ActivateFilter(filter);
  // The index part Qty > 190 leaves IDs 191..200, so exactly 10 records are read to test the LIKE
  // part; of those, the multiples of 3 are 192, 195 and 198.
  EXPECT_EQ(cursor.FilterRecordsRead() - before, 10u);
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{192, 195, 198}));
}

TEST_F(FilterTest, KeyListOnlyForSmallResults) {
  TDataCursor& cursor = OpenThings();
  std::vector<Thing> things;
  // Qty = i % 200 repeats every 200 IDs, so each value 0..199 occurs 5 times in 1000 records.
  for (int i = 1; i <= 1000; ++i) things.push_back(Thing(i).WithQty(i % 200));
  AppendThings(cursor, things);
  // 5 of 1000 records match, and the key list serves them at the threshold the fixture leaves in
  // place.
  TFilter* small = cursor.AddExprFilter("Qty = 7");  // 0.5 %
  cursor.ActivateFilter(small);
  EXPECT_TRUE(cursor.KeyListActive());
  EXPECT_EQ(cursor.RecordCount(), 5u);
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{7, 207, 407, 607, 807}));
  cursor.DropFilter(small);
  // Values 0..9 occur 5 times each, 50 records or 5 %, too many for the key list at that same
  // threshold.
  TFilter* larger = cursor.AddExprFilter("Qty < 10");  // 5 %
  cursor.ActivateFilter(larger);
  EXPECT_FALSE(cursor.KeyListActive());
  EXPECT_EQ(cursor.RecordCount(), 50u);
}

TEST_F(FilterTest, OwnWritesKeepTheVisibleRecordsUpToDate) {
  TDataCursor& cursor = OpenThings();
  AppendThings(cursor, {Thing(1).WithQty(1), Thing(2).WithQty(2), Thing(3).WithQty(1)});
  // Records appended in the first round stay, so the second round starts with IDs 1, 2, 3, 11, 12.
  for (uint8_t threshold : {uint8_t(1), uint8_t(100)}) {
    engine_.SetTableFilterIndexThreshhold(threshold);
    TFilter* filter = cursor.AddExprFilter("Qty = 1");
    cursor.ActivateFilter(filter);
    // id is 11 in the first round and 110 in the second; id + 1 gets Qty 5 and must stay hidden.
    const int32_t id = 10 + threshold;
    AppendThings(cursor, {Thing(id).WithQty(1), Thing(id + 1).WithQty(5)});
    std::vector<int32_t> visible = VisibleIds(cursor);
    // IDs appended here are above every earlier one, so the new match must be the last visible
    // record in ID order.
    EXPECT_EQ(visible.back(), id);
    EXPECT_EQ(cursor.RecordCount(), visible.size());
    cursor.DropFilter(filter);
  }
  // A record changed so that it no longer matches disappears; a deleted one too.
  TFilter* filter = cursor.AddExprFilter("Qty = 1");
  cursor.ActivateFilter(filter);
  cursor.SetToBegin();
  std::vector<uint8_t> record(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
  ASSERT_EQ(IdOf(*cursor.Table(), record.data()), 1);
  const int32_t qty = 9;
  cursor.GetCurRecord(record.data(), true);
  // Field 3 is Qty; 9 takes record 1 out of the filter, so only 3, 11 and 110 remain visible and
  // counted.
  cursor.PutField(3, record.data(), reinterpret_cast<const uint8_t*>(&qty), 4);
  cursor.ModifyRecord(record.data());
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{3, 11, 110}));
  EXPECT_EQ(cursor.RecordCount(), 3u);
}

TEST_F(FilterTest, AWalkThatChangesEachRecordOutOfTheFilterMeetsEveryOne) {
  TDataCursor& cursor = OpenThings();
  std::vector<Thing> things;
  for (int i = 1; i <= 1000; ++i) things.push_back(Thing(i).WithQty(i % 200));
  AppendThings(cursor, things);
  // Through the key list (a small result) and through the bitmap.
  for (const char* condition : {"Qty = 7", "Qty < 10"}) {
    SCOPED_TRACE(condition);
    TFilter* filter = cursor.AddExprFilter(condition);
    cursor.ActivateFilter(filter);
    // The count is taken before the walk, since each change below removes a record from it.
    const uint32_t visible = cursor.RecordCount();
    std::vector<uint8_t> record(cursor.RecordSize());
    const int32_t qty = 500;
    uint32_t met = 0;
    cursor.SetToBegin();
    // Each visited record gets Qty 500, which matches neither condition; the walk must still reach
    // every originally visible record, so changing the current one must not make it skip the next.
    while (cursor.GetNextRecord(record.data()) == 0) {
      ++met;
      cursor.GetCurRecord(record.data(), true);
      cursor.PutField(3, record.data(), reinterpret_cast<const uint8_t*>(&qty), 4);
      cursor.ModifyRecord(record.data());
    }
    EXPECT_EQ(met, visible);
    // Every visited record left the filter, so none is counted any more.
    EXPECT_EQ(cursor.RecordCount(), 0u);
    cursor.DropFilter(filter);
  }
}

TEST_F(FilterTest, ChangesByAnotherCursorAreJudgedWhenReached) {
  TDataCursor& cursor = OpenThings();
  AppendThings(cursor, {Thing(1).WithQty(1), Thing(2).WithQty(1), Thing(3).WithQty(1)});
  TFilter* filter = cursor.AddExprFilter("Qty = 1");
  cursor.ActivateFilter(filter);
  TDataCursor& other = OpenThings();
  std::vector<uint8_t> record(other.RecordSize());
  // Two reads put the other cursor on the second record in ID order, ID 2.
  other.SetToBegin();
  ASSERT_EQ(other.GetNextRecord(record.data()), 0);
  ASSERT_EQ(other.GetNextRecord(record.data()), 0);
  const int32_t qty = 2;
  other.GetCurRecord(record.data(), true);
  other.PutField(3, record.data(), reinterpret_cast<const uint8_t*>(&qty), 4);
  other.ModifyRecord(record.data());
  // The filtering cursor was not reactivated; record 2 with Qty 2 must still be left out when its
  // walk reaches it.
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{1, 3}));
}

// Another process: the thing with ID args[1] gets Qty args[2].
VARSEK_CHILD(filter_change_qty) {
  try {
    TDataEngine engine;
    // The high retry counts let the child keep retrying the table locks while the test process
    // holds them.
    engine.SetTableWriteLockRetryCount(2000);
    engine.SetTableReadLockRetryCount(2000);
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataCursor cursor(directory);
    cursor.SetTableName("things");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.InitRecord(record.data());
    const int32_t id = std::stoi(args[1]), qty = std::stoi(args[2]);
    cursor.PutField(1, record.data(), reinterpret_cast<const uint8_t*>(&id), 4);
    // The same buffer serves as search key and as result, so after a match it holds the full
    // record to change.
    if (!cursor.Find(record.data(), false, 0, false, 0, record.data())) return 4;
    cursor.GetCurRecord(record.data(), true);
    cursor.PutField(3, record.data(), reinterpret_cast<const uint8_t*>(&qty), 4);
    cursor.ModifyRecord(record.data());
    return 0;
  } catch (...) {
    return 3;
  }
}

TEST_F(FilterTest, ARecordAnotherProcessChangedDisappearsWhenReached) {
  // Every operation looks at the table's change counters on disk.
  session_->SetStrictChangeDetection(true);
  TDataCursor& cursor = OpenThings();
  std::vector<Thing> things;
  for (int i = 1; i <= 5; ++i) things.push_back(Thing(i).WithQty(1));
  AppendThings(cursor, things);
  TFilter* filter = cursor.AddExprFilter("Qty = 1");
  cursor.ActivateFilter(filter);
  cursor.SetToBegin();
  std::vector<uint8_t> record(cursor.RecordSize());
  // One record is read before the child changes ID 3, so the change comes in the middle of the
  // walk.
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
  ASSERT_EQ(testing::RunChild("filter_change_qty", {scratch_.EnginePath(), "3", "2"}), 0);
  std::vector<int32_t> rest;
  while (cursor.GetNextRecord(record.data()) == 0)
    rest.push_back(IdOf(*cursor.Table(), record.data()));
  // ID 3 now has Qty 2 and is skipped when reached; the others still have Qty 1.
  EXPECT_EQ(rest, (std::vector<int32_t>{2, 4, 5}));
  // The activation counted 5; reaching ID 3 and finding it changed lowered the count to 4.
  EXPECT_EQ(cursor.RecordCount(), 4u);  // the visit corrected the count
  // Back again, the record that matches again shows once it is reached.
  ASSERT_EQ(testing::RunChild("filter_change_qty", {scratch_.EnginePath(), "3", "1"}), 0);
  // Activating again evaluates every record anew, so ID 3, back at Qty 1, is visible.
  cursor.ActivateFilter(filter);
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(FilterTest, LongPassesGiveUpTheReadLockNowAndThen) {
  // Strict change detection takes the table read lock for the whole operation; a pass over
  // the records gives it up every (records / TableMaxReadLockCount) records.
  session_->SetStrictChangeDetection(true);
  TDataCursor& cursor = OpenThings();
  std::vector<Thing> things;
  for (int i = 1; i <= 1000; ++i) things.push_back(Thing(i));
  AppendThings(cursor, things);
  for (uint16_t max_locks : {uint16_t(1), uint16_t(100)}) {
    SCOPED_TRACE("TableMaxReadLockCount " + std::to_string(max_locks));
    // With 1000 records, a limit of 1 gives the lock up only every 1000 records, never within this
    // pass; a limit of 100 gives it up every 10 records.
    engine_.SetTableMaxReadLockCount(max_locks);
    int unlocked = 0, calls = 0;
    TFilter* filter = cursor.AddCallbackFilter(
        [&](void*, uint16_t, const uint8_t*, uint32_t) {
          ++calls;
          unlocked += !cursor.Table()->Slot()->ReadLocked();
          return true;
        },
        nullptr);
    cursor.ActivateFilter(filter);
    // Every record is evaluated at least once, so there are at least 1000 calls.
    EXPECT_GE(calls, 1000);
    if (max_locks == 1)
      EXPECT_EQ(unlocked, 0);
    else
      EXPECT_GE(unlocked, 50);
    cursor.DropFilter(filter);
  }
}

TEST_F(FilterTest, CallbackAndOrderedLastFilters) {
  TDataCursor& cursor = OpenThings();
  std::vector<Thing> things;
  // Qty = i % 3, so Qty = 0 holds for 3, 6, ... 30, ten records.
  for (int i = 1; i <= 30; ++i) things.push_back(Thing(i).WithQty(i % 3));
  AppendThings(cursor, things);
  int calls = 0;
  TFilter* even = cursor.AddCallbackFilter(
      [&](void* object, uint16_t size, const uint8_t* record, uint32_t number) {
        EXPECT_EQ(object, &calls);
        EXPECT_EQ(size, cursor.RecordSize());
        EXPECT_GT(number, 0u);
        ++calls;
        return IdOf(*cursor.Table(), record) % 2 == 0;
      },
      &calls, true);
  TFilter* qty = cursor.AddExprFilter("Qty = 0");
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(even), kUnOptimized);
  // Passing nullptr activates every filter on the cursor, here both.
  cursor.ActivateFilter(nullptr);
  // The ordered-last callback looked only at the records the filter before it accepts.
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{6, 12, 18, 24, 30}));
  cursor.DeactivateFilter(qty);
  // With only the callback active, the 15 even IDs of 1..30 show.
  EXPECT_EQ(VisibleIds(cursor).size(), 15u);
  // Passing nullptr drops every filter at once.
  cursor.DropFilter(nullptr);
  EXPECT_EQ(cursor.FilterCount(), 0u);
  EXPECT_EQ(VisibleIds(cursor).size(), 30u);
}

TEST_F(FilterTest, TextSearchThroughTheFullTextIndex) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {testing::CursorField(1, "ID", kTypeInteger),
                       testing::CursorField(2, "Title", kTypeString, 40),
                       testing::CursorField(3, "Body", kTypeString, 60)};
  // LayoutFields works on a copy to fill in field offsets, which the primary index descriptor
  // needs; a failure stops the test here.
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  ASSERT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex =
      testing::CursorIndex("", {1}, true, {}, laid_out, definition.Info.IndexPageSize);
  const int16_t text_fields[] = {2};
  // Only field 2, Title, is in the full-text index; Body receives the same text but stays
  // unindexed.
  definition.TextIndex = TextIndexDescriptor(text_fields);
  directory_->CreateTable("texts", false, definition);
  cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
  TDataCursor& cursor = *cursors_.back();
  cursor.SetTableName("texts");
  cursor.OpenCursor();
  // Case variants, punctuation, an empty title, repeated stop words and "quickly" for the prefix
  // search.
  const char* const titles[] = {"The quick brown fox", "A QUICK fix",  "slow brown dog",
                                "fox and the hound",   "quickly done", "",
                                "the the the",         "Brown, Fox!",  "quick"};
  std::vector<uint8_t> record(cursor.RecordSize());
  const TDataFile& file = cursor.Table()->DataFile();
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < std::size(titles); ++i) {
      cursor.InitRecord(record.data());
      // IDs are round * 100 + i + 1: 1..9, 101..109, up to 1901..1909, 180 records in all; ID <
      // 500 thus covers the first five rounds, 45 records.
      PutInt(record.data(), *file.FieldDescriptor(1), int32_t(round * 100 + i + 1));
      PutString(record.data(), *file.FieldDescriptor(2), titles[i], nullptr);
      PutString(record.data(), *file.FieldDescriptor(3), titles[i], nullptr);
      cursor.AppendRecord(record.data());
    }
  }
  cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
  TDataCursor& all = *cursors_.back();
  all.SetTableName("texts");
  // A physical-order cursor with no filter serves as the input of the reference evaluation.
  all.OpenCursor({.PhysicalOrder = true});
  struct Case {
    const char* Text;
    uint8_t Level;
  };
  const Case cases[] = {
      {"TEXTSEARCH('quick fox' IN Title)", kOptimized},
      {"TEXTSEARCH('BROWN' IN Title)", kOptimized},
      {"TEXTSEARCH('qui*' IN Title)", kOptimized},
      {"TEXTSEARCH('the' IN Title)", kOptimized},  // a stop word alone matches nothing
      {"TEXTSEARCH('nothing' IN Title)", kOptimized},
      {"TEXTSEARCH('fox' IN Title) = FALSE", kUnOptimized},
      {"NOT TEXTSEARCH('fox' IN Title)", kPartiallyOptimized},
      {"TEXTSEARCH('fox' IN Body)", kUnOptimized},  // Body is not in the full-text index
      // Reading the few candidates of the text search beats the index of the other side.
      {"TEXTSEARCH('fox' IN Title) AND ID < 500", kPartiallyOptimized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // The expected IDs come from record-by-record evaluation, so the full-text results must agree
    // with it record for record.
    const std::set<int32_t> expected = ReferenceIds(engine_, all, c.Text, {});
    TFilter* filter = cursor.AddExprFilter(c.Text);
    EXPECT_EQ(OptimizeLevelName(cursor.GetFilterOptimizeLevel(filter)), OptimizeLevelName(c.Level));
    const uint64_t before = cursor.FilterRecordsRead();
    cursor.ActivateFilter(filter);
    // Only the index's candidates are read to confirm them.
    if (c.Level == kOptimized) {
      // An optimized text search may read at most as many records as finally match, so no record
      // outside the index's candidates is read.
      EXPECT_LE(cursor.FilterRecordsRead() - before, expected.size());
    }
    EXPECT_EQ(VisibleIds(cursor), std::vector<int32_t>(expected.begin(), expected.end()));
    EXPECT_EQ(cursor.RecordCount(), expected.size());
    cursor.DropFilter(filter);
  }
}

TEST_F(FilterTest, MemoConditionsReadTheBlobFile) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {testing::CursorField(1, "ID", kTypeInteger),
                       testing::CursorField(2, "Qty", kTypeInteger),
                       testing::CursorField(3, "Memo", kTypeBlob)};
  // The third field's subtype is set to memo, so LIKE applies to its text.
  definition.Fields[2].FieldSubType = kSubtypeMemo;
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  ASSERT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = testing::CursorIndex("", {1}, true, {}, laid_out, 1024);
  definition.SecondaryIndexes = {testing::CursorIndex("ByQty", {2}, false, {}, laid_out, 1024)};
  directory_->CreateTable("memos", false, definition);
  cursors_.push_back(std::make_unique<TDataCursor>(*directory_));
  TDataCursor& cursor = *cursors_.back();
  cursor.SetTableName("memos");
  cursor.OpenCursor();
  TDataTable& table = *cursor.Table();
  const TDataFile& file = table.DataFile();
  // Memos written as BLOB posting will: chains under the write lock, then the record.
  for (int32_t id = 1; id <= 12; ++id) {
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.InitRecord(image.data());
    PutInt(image.data(), *file.FieldDescriptor(1), id);
    PutInt(image.data(), *file.FieldDescriptor(2), id);
    if (id % 4 != 0) {
      // 600 dashes plus the words exceed the 512-byte blob block, so each memo needs a chain of
      // more than one block. Odd IDs get "x marks", even ones "nothing", and multiples of 4 no
      // memo at all.
      const std::string text = std::string(600, '-') + (id % 2 ? "x marks" : "nothing");
      table.WriteLockTable();
      // WriteChain returns the first block of the new chain in first.
      int32_t first = 0;
      const int32_t stamp = table.DataFile().NextBlobStamp();
      ASSERT_TRUE(table.BlobFile().WriteChain(
          first, 0, stamp, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())));
      // The record stores the chain's first block and the stamp it was written with; the chain is
      // flushed and the lock released before the record that refers to it is appended.
      PutBlobRef(image.data(), *file.FieldDescriptor(3), TBlobRef{first, stamp});
      table.FlushChanges();
      table.WriteUnlockTable();
    }
    cursor.AppendRecord(image.data());
  }
  TFilter* filter = cursor.AddExprFilter("Qty > 5 AND Memo LIKE '%x%'");
  EXPECT_EQ(cursor.GetFilterOptimizeLevel(filter), kPartiallyOptimized);
  const uint64_t before = cursor.FilterRecordsRead();
  cursor.ActivateFilter(filter);
  // Qty equals the ID, so Qty > 5 leaves 6..12, seven records read for the memo test; of these
  // only 7, 9 and 11 have a memo with "x".
  EXPECT_EQ(cursor.FilterRecordsRead() - before, 7u);  // only the records with Qty > 5
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{7, 9, 11}));
  cursor.DropFilter(filter);
  filter = cursor.AddExprFilter("Memo IS NULL");
  cursor.ActivateFilter(filter);
  // The multiples of 4 received no memo, so their Memo field is NULL.
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{4, 8, 12}));
}

TEST_F(FilterTest, LocateThroughATemporaryFilter) {
  TDataCursor& cursor = OpenThings();
  AppendThings(cursor, {Thing(1).WithName("Smith").WithNote("red"),
                        Thing(2).WithName("jones").WithNote("Blue"),
                        Thing(3).WithName("smithers").WithNote("blue"), Thing(4)});
  std::vector<uint8_t> values(cursor.RecordSize()), result(cursor.RecordSize());
  // Builds a value record from thing, sets only the fields listed, and runs LocateByFilter; result
  // receives the record found.
  auto locate = [&](std::vector<int> fields, const Thing& thing, bool no_case, int partial) {
    cursor.InitRecord(values.data());
    testing::PutThing(cursor, values.data(), thing);
    return cursor.LocateByFilter(int(fields.size()), fields.data(), values.data(), no_case, partial,
                                 result.data());
  };
  // Field 5 is Note. Case-sensitive, only record 3 has exactly "blue", and the cursor moves there.
  EXPECT_TRUE(locate({5}, Thing(0).WithNote("blue"), false, 0));
  EXPECT_EQ(IdOf(*cursor.Table(), result.data()), 3);
  EXPECT_EQ(CurrentId(cursor), 3);
  // Case-insensitive, "Blue" of record 2 matches first.
  EXPECT_TRUE(locate({5}, Thing(0).WithNote("blue"), true, 0));
  EXPECT_EQ(IdOf(*cursor.Table(), result.data()), 2);
  // Both fields must match: Note "BLUE" fits records 2 and 3 without case, and the Name value
  // "SMI" matches "smithers" of record 3, not "jones".
  EXPECT_TRUE(locate({5, 2}, Thing(0).WithName("SMI").WithNote("BLUE"), true, 3));
  EXPECT_EQ(IdOf(*cursor.Table(), result.data()), 3);
  // An empty Thing leaves Name NULL, which matches only record 4.
  EXPECT_TRUE(locate({2}, {}, false, 0));  // NULL
  EXPECT_EQ(IdOf(*cursor.Table(), result.data()), 4);
  // Nothing found: the cursor stays where it stood; the temporary filter is gone.
  EXPECT_FALSE(locate({5}, Thing(0).WithNote("green"), false, 0));
  // The failed search leaves the cursor on record 4, where the previous locate put it.
  EXPECT_EQ(CurrentId(cursor), 4);
  EXPECT_EQ(cursor.FilterCount(), 0u);
  EXPECT_EQ(cursor.RecordCount(), 4u);
  // A value ending in "*" is located as it stands.
  EXPECT_FALSE(locate({5}, Thing(0).WithNote("re*"), false, 0));
}

TEST_F(FilterTest, HostileTreesAreRefusedWithEngineErrors) {
  TDataCursor& cursor = OpenThings();
  AppendThings(cursor, {Thing(1).WithQty(1)});
  // Builds one token with the given kind, operator code and text; the trees below are assembled by
  // hand so they never pass through the text parser.
  auto node = [](uint8_t kind, uint8_t code, const char* text) {
    return std::make_unique<TExpToken>(kind, code, text);
  };
  std::vector<std::unique_ptr<TExpToken>> trees;
  // Each tree is malformed in one way: missing operands, an unknown field number, an unknown data
  // type, IN without arguments, an unknown function code and an unknown token kind.
  trees.push_back(node(kTokenKindBinary, kOpAnd, "AND"));  // no operands
  auto half = node(kTokenKindCompare, kOpEqual, "=");
  half->Left = node(kTokenKindColumn, 0, "Qty");
  half->Left->ColumnName = "Qty";
  trees.push_back(std::move(half));  // no right operand
  auto unknown = node(kTokenKindBinary, kOpEqual, "=");
  unknown->Left = node(kTokenKindColumn, 0, "Nope");
  unknown->Left->ColumnName = "Nope";
  unknown->Left->FieldNumber = 999;
  unknown->Right = node(kTokenKindConstant, 0, "1");
  unknown->Right->SetIntegerValue(1);
  trees.push_back(std::move(unknown));
  auto odd_type = node(kTokenKindBinary, kOpEqual, "=");
  odd_type->Left = node(kTokenKindColumn, 0, "Qty");
  odd_type->Left->ColumnName = "Qty";
  odd_type->Right = node(kTokenKindConstant, 0, "x");
  odd_type->Right->DataType = 200;
  trees.push_back(std::move(odd_type));
  trees.push_back(node(kTokenKindExtended, kOpIn, "IN"));  // no arguments
  trees.push_back(node(kTokenKindFunction, 250, "WHAT"));
  trees.push_back(node(77, 0, "?"));
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree->TokenText);
    // Adding or activating must raise an engine error, which CodeOf reports as a nonzero code.
    EXPECT_NE(CodeOf([&] { cursor.ActivateFilter(cursor.AddExprFilter(*tree)); }), 0);
  }
  // None of the refused trees may remain registered on the cursor.
  EXPECT_EQ(cursor.FilterCount(), 0u);
}

TEST_F(FilterTest, BadFiltersRaiseEngineErrors) {
  TDataCursor& cursor = OpenThings();
  AppendThings(cursor, {Thing(1).WithQty(0)});
  // Incomplete expressions, a non-boolean result, an unknown column, trailing tokens, unbalanced
  // parentheses, an empty IN list, unreadable bytes and empty text must all be refused as invalid
  // filters.
  const char* const bad[] = {"Qty >", "Qty + 1",   "'abc'",     "Nope = 1",     "Qty = 1 Qty",
                             "(((((", "Name LIKE", "Qty IN ()", "\x01\x02\xff", ""};
  for (const char* text : bad)
    EXPECT_EQ(CodeOf([&] { cursor.AddExprFilter(text); }), VARSEK_INVALIDFILTER) << text;
  // A callback filter without a function is refused the same way.
  EXPECT_EQ(CodeOf([&] { cursor.AddCallbackFilter(nullptr, nullptr); }), VARSEK_INVALIDFILTER);
  // A filter built for the cursor but never added to it is unknown to the cursor.
  TFilter stranger(&cursor);
  EXPECT_EQ(CodeOf([&] { cursor.ActivateFilter(&stranger); }), VARSEK_NOSUCHFILTER);
  EXPECT_EQ(CodeOf([&] { cursor.DropFilter(&stranger); }), VARSEK_NOSUCHFILTER);
  // An evaluation fault during the scan fails the activation.
  TFilter* divide = cursor.AddExprFilter("10 / Qty > 1");
  EXPECT_EQ(CodeOf([&] { cursor.ActivateFilter(divide); }), VARSEK_INVALIDFILTER);
  EXPECT_FALSE(cursor.FilterActive());  // the failed activation left it inactive
  // Because the activation failed, no filter is in force and record 1 stays visible.
  EXPECT_EQ(VisibleIds(cursor), (std::vector<int32_t>{1}));
  cursor.DropFilter(divide);
  // Deep nesting is refused, not a crash.
  EXPECT_NE(CodeOf([&] {
              cursor.AddExprFilter(std::string(5000, '(') + "1=1" + std::string(5000, ')'));
            }),
            0);
  // This loop fills exactly kMaxFilters slots only if none of the failed additions above left a
  // filter behind; adding past the limit throws.
  for (size_t i = 0; i < TDataCursor::kMaxFilters; ++i) cursor.AddExprFilter("Qty = 1");
  // Once the limit is reached, one more filter of either kind fails with the internal-limit error.
  EXPECT_EQ(CodeOf([&] { cursor.AddExprFilter("Qty = 1"); }), VARSEK_INTERNALLIMIT);
  EXPECT_EQ(CodeOf([&] {
              cursor.AddCallbackFilter(
                  [](void*, uint16_t, const uint8_t*, uint32_t) { return true; }, nullptr);
            }),
            VARSEK_INTERNALLIMIT);
}

}  // namespace
}  // namespace varsek
