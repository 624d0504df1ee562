// The cursor: navigation in index and physical order, record numbers through subtree counts,
// bookmarks, ranges, index switching, Find, record blocks, and the change detection that
// re-finds the position after another cursor or process changed the table.
#include "engine/cursor/data_cursor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "cursor_test_support.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {
namespace {

using testing::CodeOf;
using testing::CursorFixture;
using testing::DeleteRow;
using testing::IdOf;
using testing::InsertRows;
using testing::Row;
using testing::RowImage;

// Row i: Name repeats every 50 rows, (Grp, Val) is unique, Val repeats 7 times.
Row MakeRow(int32_t i) {
  char name[8];
  std::snprintf(name, sizeof name, "N%02d", (i * 13) % 50);
  return Row{i, name, i % 7, i / 7};
}

// Rows 1..n in a shuffled insertion order (which gives the RecordIDs).
std::vector<Row> ShuffledRows(int32_t n, uint32_t seed = 7) {
  std::vector<Row> rows;
  for (int32_t i = 1; i <= n; ++i) rows.push_back(MakeRow(i));
  std::shuffle(rows.begin(), rows.end(), std::mt19937(seed));
  return rows;
}

// The IDs in the order of an index, from the rows in insertion order (RecordID = position + 1).
std::vector<int32_t> ExpectedOrder(const std::vector<Row>& rows, const std::string& index) {
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t(0));
  auto key = [&](size_t p) {
    const Row& r = rows[p];
    if (index == "ByName") return std::make_tuple(0, r.Name, int64_t(p));
    if (index == "ByGrpVal") return std::make_tuple(-r.Grp, std::string(), int64_t(r.Val));
    if (index == "ByVal") return std::make_tuple(r.Val, std::string(), int64_t(p));
    return std::make_tuple(r.Id, std::string(), int64_t(0));
  };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  std::vector<int32_t> ids;
  for (size_t p : order) ids.push_back(rows[p].Id);
  return ids;
}

std::vector<uint8_t> Bookmark(const TDataCursor& cursor) {
  std::vector<uint8_t> bookmark(cursor.BookmarkSize());
  bookmark.resize(cursor.GetBookmark(bookmark.data()));
  return bookmark;
}

// --- child processes -----------------------------------------------------------------------------

// args: directory, "delete" or "insert", id. Changes "items" from another process.
VARSEK_CHILD(cursor_change_items) {
  try {
    TDataEngine engine;
    engine.SetTableWriteLockRetryCount(2000);
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable("items");
    const int32_t id = std::stoi(args[2]);
    int status = 0;
    if (args[1] == "delete")
      status = DeleteRow(table, id) ? 0 : 1;
    else
      InsertRows(table, {MakeRow(id)});
    directory.CloseTable(table, false);
    return status;
  } catch (...) {
    return 3;
  }
}

// args: directory, rounds, offset. Each round adds record 5000 + offset + round and deletes
// record 2 * (offset + round).
VARSEK_CHILD(cursor_churn_items) {
  try {
    TDataEngine engine;
    engine.SetTableWriteLockRetryCount(20000);
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    TDataTable& table = directory.OpenTable("items");
    const int rounds = std::stoi(args[1]);
    int status = 0;
    const int offset = std::stoi(args[2]);
    for (int round = 1; round <= rounds; ++round) {
      InsertRows(table, {MakeRow(5000 + offset + round)});
      if (!DeleteRow(table, 2 * (offset + round))) status = 1;
    }
    directory.CloseTable(table, false);
    return status;
  } catch (...) {
    return 3;
  }
}

class DataCursorTest : public CursorFixture {};

// --- empty table, open and close -----------------------------------------------------------------

TEST_F(DataCursorTest, EmptyTableHasNoRecordInEveryOrder) {
  for (bool physical : {false, true}) {
    TDataCursor& cursor = OpenCursor({.PhysicalOrder = physical});
    std::vector<uint8_t> buffer(cursor.RecordSize(), 0xEE);
    EXPECT_TRUE(cursor.Bof() && cursor.Eof());
    EXPECT_EQ(cursor.GetNextRecord(buffer.data()), VARSEK_EOF);
    EXPECT_EQ(buffer, std::vector<uint8_t>(cursor.RecordSize(), 0));
    EXPECT_EQ(cursor.GetPriorRecord(buffer.data()), VARSEK_BOF);
    EXPECT_EQ(cursor.GetCurRecord(buffer.data()), VARSEK_NOCURRREC);
    EXPECT_EQ(cursor.RecordCount(), 0u);
    EXPECT_EQ(cursor.RecordNumber(), 0u);
    EXPECT_FALSE(cursor.SetToRecNo(1));
    EXPECT_EQ(cursor.GetBookmark(buffer.data()), 0u);
  }
}

TEST_F(DataCursorTest, OpenCountsCursorsAndCloseLeavesTheTable) {
  InsertRows(*table_, {MakeRow(1), MakeRow(2)});
  TDataCursor& cursor = OpenCursor();
  EXPECT_EQ(table_->CursorCount, 1);
  EXPECT_TRUE(cursor.Bof());
  EXPECT_FALSE(cursor.Eof());
  EXPECT_EQ(cursor.IndexNumber(), 0);
  cursor.CloseCursor();
  EXPECT_FALSE(cursor.IsOpen());
  EXPECT_EQ(table_->CursorCount, 0);
  EXPECT_THROW(cursor.SetToBegin(), EDatabaseError);

  // Cursors made by CreateCursor belong to the directory until they are freed.
  TDataCursor* registered = TDataCursor::CreateCursor(*directory_);
  EXPECT_EQ(directory_->Cursors().size(), 1u);
  EXPECT_TRUE(TSafeObject::IsSafeObject(registered));
  registered->SetTableName("items");
  registered->OpenCursor();
  EXPECT_EQ(table_->CursorCount, 1);
  TDataCursor::FreeCursor(registered);
  EXPECT_TRUE(directory_->Cursors().empty());
  EXPECT_EQ(table_->CursorCount, 0);

  TDataCursor named(*directory_);
  named.SetTableName("C:\\data\\ITEMS.dat");
  EXPECT_EQ(named.TableName(), "ITEMS");
  TDataCursor missing(*directory_);
  missing.SetTableName("nothing");
  EXPECT_NE(CodeOf([&] { missing.OpenCursor(); }), 0);
  EXPECT_FALSE(missing.IsOpen());
}

// --- navigation ----------------------------------------------------------------------------------

TEST_F(DataCursorTest, NavigatesEveryIndexForwardAndBackward) {
  const std::vector<Row> rows = ShuffledRows(600);
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  for (std::string index : {"", "ByName", "ByGrpVal", "ByVal"}) {
    SCOPED_TRACE(index);
    cursor.SetIndexName(index);
    const std::vector<int32_t> expected = ExpectedOrder(rows, index);
    cursor.SetToBegin();
    EXPECT_EQ(ReadForward(cursor), expected);
    EXPECT_TRUE(cursor.Eof());
    EXPECT_FALSE(cursor.Bof());
    cursor.SetToEnd();
    std::vector<int32_t> backward = ReadBackward(cursor);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, expected);
    EXPECT_TRUE(cursor.Bof());
    // Turning round at either end.
    EXPECT_EQ(ReadForward(cursor).front(), expected.front());
    std::vector<uint8_t> buffer(cursor.RecordSize());
    ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
    EXPECT_EQ(IdOf(*table_, buffer.data()), expected.back());
  }
}

TEST_F(DataCursorTest, KeyOrderWalksReadAheadWhereKeysFollowThePhysicalOrder) {
  // Filled in key order, except a shuffled stretch in the middle: the walk reads ahead the runs
  // of consecutive records and still visits every record in key order.
  std::vector<Row> rows;
  for (int32_t i = 1; i <= 900; ++i) rows.push_back(MakeRow(i));
  std::shuffle(rows.begin() + 400, rows.begin() + 500, std::mt19937(3));
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  const std::vector<int32_t> expected = ExpectedOrder(rows, "");
  TDataFile& file = table_->DataFile();
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    table_->DiscardBuffers(false, false, false);
    const uint64_t runs_before = file.Statistics().RunsRead;
    std::vector<int32_t> ids;
    if (forward) {
      cursor.SetToBegin();
      ids = ReadForward(cursor);
    } else {
      cursor.SetToEnd();
      ids = ReadBackward(cursor);
      std::reverse(ids.begin(), ids.end());
    }
    EXPECT_EQ(ids, expected);
    // One read per record in the shuffled stretch at most, a few for the ordered rest.
    EXPECT_LT(file.Statistics().RunsRead - runs_before, 100u + 800u / 8u);
  }
  // A range ends the read-ahead at its end key as well.
  std::vector<uint8_t> low = RowImage(*table_, MakeRow(10)), high = RowImage(*table_, MakeRow(20));
  cursor.SetRange(low.data(), 1, high.data(), 1);
  cursor.SetToBegin();
  std::vector<int32_t> in_range = ReadForward(cursor);
  ASSERT_EQ(in_range.size(), 11u);
  EXPECT_EQ(in_range.front(), 10);
  EXPECT_EQ(in_range.back(), 20);
}

TEST_F(DataCursorTest, AKeyOrderWalkOverScatteredRecordsReadsUnderFewLocks) {
  // Records inserted in shuffled order lie scattered in "ByVal" order, where the consecutive
  // read-ahead joins nothing. A step that misses the cache takes the table read lock and reads
  // the records of the entries ahead in its leaf under it, so most steps read nothing and take
  // no lock; every record still comes once, in key order, in both directions.
  const std::vector<Row> rows = ShuffledRows(600);
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  cursor.SetIndexName("ByVal");
  const std::vector<int32_t> expected = ExpectedOrder(rows, "ByVal");
  TDataFile& file = table_->DataFile();
  std::vector<uint8_t> buffer(cursor.RecordSize());
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    table_->DiscardBuffers(false, false, false);
    forward ? cursor.SetToBegin() : cursor.SetToEnd();
    const uint64_t runs_before = file.Statistics().RunsRead;
    std::vector<int32_t> ids;
    size_t steps_that_read = 0;
    for (;;) {
      const uint64_t runs = file.Statistics().RunsRead;
      const uint16_t status =
          forward ? cursor.GetNextRecord(buffer.data()) : cursor.GetPriorRecord(buffer.data());
      if (status != 0) break;
      ids.push_back(IdOf(*table_, buffer.data()));
      if (file.Statistics().RunsRead != runs) ++steps_that_read;
    }
    if (!forward) std::reverse(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected);
    EXPECT_LE(file.Statistics().RunsRead - runs_before, 600u);  // no record read twice
    EXPECT_LT(steps_that_read * 8, expected.size());
  }
}

TEST_F(DataCursorTest, APointLookupReadsOnlyTheRecordsItReturns) {
  // Open, switch to a secondary index and set a range, as a point query does: after the open,
  // the first record of the new index is not read on the way, only the range's.
  const std::vector<Row> rows = ShuffledRows(600);
  InsertRows(*table_, rows);
  std::vector<int32_t> val40;
  for (int32_t id : ExpectedOrder(rows, "ByVal"))
    if (id / 7 == 40) val40.push_back(id);
  const std::vector<uint8_t> key = RowImage(*table_, {0, "", 0, 40});
  TDataFile& file = table_->DataFile();
  table_->DiscardBuffers(false, false, false);

  // The open reads the first record (the read that shows other processes' changes).
  TDataCursor& cursor = OpenCursor();
  const uint64_t runs_before = file.Statistics().RunsRead;
  EXPECT_TRUE(cursor.Bof());
  EXPECT_FALSE(cursor.Eof());
  EXPECT_EQ(cursor.RecordCount(), 600u);
  cursor.SetIndexName("ByVal");
  EXPECT_TRUE(cursor.Bof());
  cursor.SetRange(key.data(), 0, key.data(), 0);
  EXPECT_EQ(cursor.RecordCount(), val40.size());
  std::vector<uint8_t> buffer(cursor.RecordSize());
  EXPECT_EQ(cursor.GetCurRecord(buffer.data()), VARSEK_BOF);
  EXPECT_EQ(cursor.RecordNumber(), 0u);
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), val40.front());
  EXPECT_EQ(file.Statistics().RunsRead - runs_before, 1u);
  std::vector<int32_t> rest = ReadForward(cursor);
  rest.insert(rest.begin(), val40.front());
  EXPECT_EQ(rest, val40);
  EXPECT_LE(file.Statistics().RunsRead - runs_before, val40.size());

  // At BOF nothing is positioned: stepping back stays there, an index switch and a new range
  // keep it, and the next step still finds the first record of the new order.
  cursor.SetToBegin();
  EXPECT_EQ(cursor.GetPriorRecord(buffer.data()), VARSEK_BOF);
  EXPECT_EQ(Bookmark(cursor).size(), 0u);
  cursor.SetIndexName("ByName");
  EXPECT_TRUE(cursor.Bof());
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), ExpectedOrder(rows, "ByName").front());
}

TEST_F(DataCursorTest, RecordNumbersComeFromSubtreeCountsBothWays) {
  const std::vector<Row> rows = ShuffledRows(3000, 11);
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  for (std::string index : {"", "ByVal"}) {
    SCOPED_TRACE(index);
    cursor.SetIndexName(index);
    const std::vector<int32_t> expected = ExpectedOrder(rows, index);
    EXPECT_EQ(cursor.RecordCount(), 3000u);
    for (uint32_t n : {1u, 2u, 255u, 1234u, 2999u, 3000u}) {
      EXPECT_TRUE(cursor.SetToRecNo(n)) << n;
      EXPECT_EQ(cursor.RecordNumber(), n);
      EXPECT_EQ(CurrentId(cursor), expected[n - 1]) << n;
    }
    std::vector<uint8_t> buffer(cursor.RecordSize());
    cursor.SetToBegin();
    for (uint32_t n = 1; n <= 3000; ++n) {
      ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
      ASSERT_EQ(cursor.RecordNumber(), n);
    }
    for (uint32_t n = 2999; n >= 1; --n) {
      ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
      ASSERT_EQ(cursor.RecordNumber(), n);
    }
    EXPECT_FALSE(cursor.SetToRecNo(0));
    EXPECT_TRUE(cursor.Bof());
    EXPECT_EQ(cursor.RecordNumber(), 0u);
    EXPECT_FALSE(cursor.SetToRecNo(3001));
    EXPECT_TRUE(cursor.Eof());
    ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
    EXPECT_EQ(cursor.RecordNumber(), 3000u);
  }
}

TEST_F(DataCursorTest, PhysicalOrderSkipsDeletedRecords) {
  std::vector<Row> rows;
  for (int32_t i = 1; i <= 200; ++i) rows.push_back(MakeRow(i));
  InsertRows(*table_, rows);
  for (int32_t id : {1, 2, 50, 51, 52, 128, 200}) ASSERT_TRUE(DeleteRow(*table_, id));
  std::vector<int32_t> expected;
  for (int32_t i = 1; i <= 200; ++i)
    if (i != 1 && i != 2 && i != 50 && i != 51 && i != 52 && i != 128 && i != 200)
      expected.push_back(i);

  TDataCursor& cursor = OpenCursor({.PhysicalOrder = true});
  EXPECT_TRUE(cursor.PhysicalOrder());
  EXPECT_EQ(cursor.RecordCount(), expected.size());
  std::vector<uint8_t> first(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(first.data()), 0);
  EXPECT_GT(cursor.ReadAheadCount(TReadDirection::Forward), 100u);  // a scan reads ahead
  cursor.SetToBegin();
  EXPECT_EQ(ReadForward(cursor), expected);
  cursor.SetToEnd();
  std::vector<int32_t> backward = ReadBackward(cursor);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);

  // Record numbers count active records; the bookmark is the physical record number.
  EXPECT_TRUE(cursor.SetToRecNo(48));
  EXPECT_EQ(CurrentId(cursor), expected[47]);
  EXPECT_EQ(cursor.RecordNumber(), 48u);
  EXPECT_EQ(cursor.PhysicalRecordNumber(), uint32_t(expected[47]));
  std::vector<uint8_t> bookmark = Bookmark(cursor);
  ASSERT_EQ(bookmark.size(), 4u);
  EXPECT_EQ(le::GetI32(bookmark.data()), expected[47]);
  cursor.SetToBegin();
  EXPECT_TRUE(cursor.SetToBookmark(bookmark));
  EXPECT_EQ(CurrentId(cursor), expected[47]);

  // A deleted record's bookmark goes to the next record above, or the last one below.
  uint8_t deleted[4];
  le::PutI32(deleted, 50);
  EXPECT_FALSE(cursor.SetToBookmark(deleted));
  EXPECT_EQ(CurrentId(cursor), 53);
  le::PutI32(deleted, 200);
  EXPECT_FALSE(cursor.SetToBookmark(deleted));
  EXPECT_EQ(cursor.PhysicalRecordNumber(), 0u);
  EXPECT_TRUE(cursor.Eof());
  std::vector<uint8_t> buffer(cursor.RecordSize());
  ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 199);

  uint8_t low[4], high[4];
  le::PutI32(low, 3);
  le::PutI32(high, 70);
  EXPECT_LT(cursor.CompareBookmarks(low, high), 0);
  EXPECT_GT(cursor.CompareBookmarks(high, low), 0);
  EXPECT_EQ(cursor.CompareBookmarks(low, low), 0);
  EXPECT_EQ(CodeOf([&] { cursor.SetToBookmark(std::span<const uint8_t>(low, 3)); }),
            VARSEK_INVALIDKEY);
  EXPECT_THROW(cursor.Find(buffer.data(), false, 0, false, 0, nullptr), EDatabaseError);
}

// --- bookmarks -----------------------------------------------------------------------------------

TEST_F(DataCursorTest, BookmarksInIndexOrderAreKeys) {
  const std::vector<Row> rows = ShuffledRows(300);
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  cursor.SetIndexName("ByName");
  const std::vector<int32_t> expected = ExpectedOrder(rows, "ByName");
  ASSERT_TRUE(cursor.SetToRecNo(100));
  const std::vector<uint8_t> at100 = Bookmark(cursor);
  EXPECT_EQ(at100.size(), cursor.KeyLength());
  ASSERT_TRUE(cursor.SetToRecNo(200));
  const std::vector<uint8_t> at200 = Bookmark(cursor);
  EXPECT_LT(cursor.CompareBookmarks(at100, at200), 0);
  EXPECT_GT(cursor.CompareBookmarks(at200, at100), 0);
  EXPECT_EQ(cursor.CompareBookmarks(at100, at100), 0);
  EXPECT_LT(cursor.CompareBookmarks({}, at100), 0);

  EXPECT_TRUE(cursor.SetToBookmark(at100));
  EXPECT_EQ(CurrentId(cursor), expected[99]);
  EXPECT_EQ(cursor.RecordNumber(), 100u);

  // The bookmark's record deleted: the cursor goes to the following key.
  const int32_t deleted = expected[99];
  ASSERT_TRUE(DeleteRow(*table_, deleted));
  EXPECT_FALSE(cursor.SetToBookmark(at100));
  EXPECT_EQ(CurrentId(cursor), expected[100]);
  EXPECT_EQ(cursor.RecordNumber(), 100u);

  // No current record, no bookmark.
  cursor.SetToEnd();
  EXPECT_TRUE(Bookmark(cursor).empty());

  // Keeping the crack state: a cursor at BOF stays there, one told it is at EOF goes there.
  cursor.SetToBegin();
  EXPECT_TRUE(cursor.SetToBookmark(at200, true));
  EXPECT_TRUE(cursor.Bof());
  cursor.SetCrackState(false, true);
  EXPECT_TRUE(cursor.SetToBookmark(at200, true));
  EXPECT_TRUE(cursor.Eof());
  EXPECT_FALSE(cursor.Bof());
  EXPECT_TRUE(cursor.SetToBookmark(at200));
  EXPECT_TRUE(cursor.HasCurrentRecord());
  EXPECT_EQ(CodeOf([&] { cursor.SetToBookmark(std::span<const uint8_t>(at200.data(), 3)); }),
            VARSEK_INVALIDKEY);

  // Another cursor on the same table finds the record by its key in its own order.
  TDataCursor& other = OpenCursor();
  cursor.SetToBegin();
  EXPECT_EQ(CodeOf([&] { other.SetToCursor(cursor); }), VARSEK_NOCURRREC);
  ASSERT_TRUE(cursor.SetToRecNo(150));
  other.SetToCursor(cursor);
  EXPECT_EQ(CurrentId(other), CurrentId(cursor));
  const int32_t id = CurrentId(cursor);
  EXPECT_EQ(other.RecordNumber(), uint32_t(id - (id > deleted ? 1 : 0)));
}

// --- ranges --------------------------------------------------------------------------------------

TEST_F(DataCursorTest, RangesWithFullAndPartialKeys) {
  const std::vector<Row> rows = ShuffledRows(700);
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();

  // Leading field of a two-field unique index: every record of group 3, in Val order.
  cursor.SetIndexName("ByGrpVal");
  const std::vector<uint8_t> group3 = RowImage(*table_, {0, "", 3, 0});
  cursor.SetRange(group3.data(), 1, group3.data(), 1);
  std::vector<int32_t> expected;
  for (int32_t i = 1; i <= 700; ++i)
    if (i % 7 == 3) expected.push_back(i);
  EXPECT_EQ(cursor.RecordCount(), expected.size());
  EXPECT_TRUE(cursor.Bof());
  EXPECT_EQ(ReadForward(cursor), expected);
  cursor.SetToEnd();
  std::vector<int32_t> backward = ReadBackward(cursor);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);
  EXPECT_TRUE(cursor.SetToRecNo(5));
  EXPECT_EQ(CurrentId(cursor), expected[4]);
  EXPECT_EQ(cursor.RecordNumber(), 5u);
  EXPECT_FALSE(cursor.SetToRecNo(int64_t(expected.size()) + 1));
  EXPECT_TRUE(cursor.Eof());

  // Descending first field: groups 5 down to 4.
  const std::vector<uint8_t> group5 = RowImage(*table_, {0, "", 5, 0});
  const std::vector<uint8_t> group4 = RowImage(*table_, {0, "", 4, 0});
  cursor.SetRange(group5.data(), 1, group4.data(), 1);
  EXPECT_EQ(cursor.RecordCount(), 200u);
  // Start above end: empty.
  cursor.SetRange(group4.data(), 1, group5.data(), 1);
  EXPECT_EQ(cursor.RecordCount(), 0u);
  EXPECT_TRUE(cursor.Bof() && cursor.Eof());
  EXPECT_EQ(ReadForward(cursor), std::vector<int32_t>{});

  // Full keys on a non-unique index, and an open end.
  cursor.SetIndexName("ByVal");
  EXPECT_FALSE(cursor.RangeActive());
  EXPECT_EQ(cursor.RecordCount(), 700u);
  const std::vector<uint8_t> val10 = RowImage(*table_, {0, "", 0, 10});
  const std::vector<uint8_t> val12 = RowImage(*table_, {0, "", 0, 12});
  cursor.SetRange(val10.data(), 0, val12.data(), 0);
  std::vector<int32_t> in_range = ReadForward(cursor);
  std::sort(in_range.begin(), in_range.end());
  std::vector<int32_t> wanted;
  for (int32_t i = 70; i <= 90; ++i) wanted.push_back(i);
  EXPECT_EQ(in_range, wanted);
  cursor.SetRange(val12.data(), 0, nullptr, 0);
  EXPECT_EQ(cursor.RecordCount(), 700u - 83u);

  // A current record inside a new range stays current; outside, the cursor goes to BOF.
  cursor.ResetRange();
  EXPECT_EQ(cursor.RecordCount(), 700u);
  cursor.SetToBegin();
  std::vector<uint8_t> buffer(cursor.RecordSize());
  ASSERT_TRUE(cursor.Find(val10.data(), false, 0, false, 0, buffer.data()));
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  const int32_t inside = IdOf(*table_, buffer.data());
  cursor.SetRange(val10.data(), 0, val12.data(), 0);
  EXPECT_EQ(CurrentId(cursor), inside);
  EXPECT_EQ(cursor.RecordNumber(), 2u);
  const std::vector<uint8_t> val50 = RowImage(*table_, {0, "", 0, 50});
  cursor.SetRange(val50.data(), 0, val50.data(), 0);
  EXPECT_TRUE(cursor.Bof());
  EXPECT_EQ(cursor.RecordCount(), 7u);

  // Find inside a range: below it ends on the first record, beyond it on the last.
  EXPECT_FALSE(cursor.Find(val10.data(), false, 0, true, 0, buffer.data()));
  std::vector<int32_t> val50_order;
  for (int32_t id : ExpectedOrder(rows, "ByVal"))
    if (id / 7 == 50) val50_order.push_back(id);
  EXPECT_EQ(IdOf(*table_, buffer.data()), val50_order.front());
  EXPECT_EQ(cursor.RecordNumber(), 1u);
  const std::vector<uint8_t> val90 = RowImage(*table_, {0, "", 0, 90});
  EXPECT_FALSE(cursor.Find(val90.data(), false, 0, true, 0, buffer.data()));
  EXPECT_EQ(IdOf(*table_, buffer.data()), val50_order.back());
  EXPECT_EQ(cursor.RecordNumber(), 7u);
}

// --- index switching -----------------------------------------------------------------------------

TEST_F(DataCursorTest, SetIndexNameKeepsTheCurrentRecord) {
  const std::vector<Row> rows = ShuffledRows(400);
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  ASSERT_TRUE(cursor.SetToRecNo(77));
  EXPECT_EQ(CurrentId(cursor), 77);

  cursor.SetIndexName("byname");  // names compare without regard to case
  EXPECT_EQ(cursor.IndexNumber(), 1);
  EXPECT_EQ(CurrentId(cursor), 77);
  const std::vector<int32_t> by_name = ExpectedOrder(rows, "ByName");
  const auto at = std::find(by_name.begin(), by_name.end(), 77) - by_name.begin();
  EXPECT_EQ(cursor.RecordNumber(), uint32_t(at + 1));
  std::vector<uint8_t> buffer(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), by_name[size_t(at) + 1]);

  cursor.SetIndexName("ByName");  // the active index: nothing changes
  EXPECT_EQ(CurrentId(cursor), by_name[size_t(at) + 1]);
  cursor.SetIndexName("");
  EXPECT_EQ(cursor.IndexNumber(), 0);
  EXPECT_EQ(cursor.RecordNumber(), uint32_t(by_name[size_t(at) + 1]));
  EXPECT_EQ(CodeOf([&] { cursor.SetIndexName("NoSuchIndex"); }), VARSEK_INVALIDINDEXNAME);
  EXPECT_EQ(cursor.IndexNumber(), 0);

  // A cursor at EOF stays at EOF in the new order.
  cursor.SetToEnd();
  cursor.SetIndexName("ByVal");
  EXPECT_TRUE(cursor.Eof());
  ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), ExpectedOrder(rows, "ByVal").back());
}

// --- Find ----------------------------------------------------------------------------------------

TEST_F(DataCursorTest, FindExactNearestAndPartial) {
  std::vector<Row> rows;
  for (int32_t i = 2; i <= 400; i += 2) rows.push_back(MakeRow(i));  // even IDs only
  rows.push_back({1001, "Smith", 9, 1001});
  rows.push_back({1002, "Smythe", 9, 1002});
  rows.push_back({1003, "Sa", 9, 1003});
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  std::vector<uint8_t> result(cursor.RecordSize());

  struct Case {
    const char* Index;
    Row Search;
    int FieldCount;
    bool Nearest;
    int Partial;
    bool Found;
    int32_t LandsOn;  // ID of the record the cursor stands on afterwards
  };
  const Case cases[] = {
      {"", {100, ""}, 0, false, 0, true, 100},               // exact
      {"", {101, ""}, 0, false, 0, false, 102},              // miss: stands on the following key
      {"", {101, ""}, 0, true, 0, false, 102},               // nearest
      {"", {5000, ""}, 0, true, 0, false, 1003},             // beyond the last key: the last record
      {"", {0, ""}, 0, true, 0, false, 2},                   // below the first key
      {"ByGrpVal", {0, "", 3, 0}, 1, false, 0, true, 10},    // leading field of a unique index
      {"ByGrpVal", {0, "", 9, 0}, 1, false, 0, true, 1001},  // group 9 in ascending Val order
      {"ByName", {0, "Sm"}, 0, false, 2, true, 1001},        // first name beginning "Sm"
      {"ByName", {0, "Sy"}, 0, false, 2, false, 1002},       // none: ends on the last name
      {"ByName", {0, "Smythe"}, 0, false, 0, true, 1002},    // all fields of a non-unique index
      {"ByVal", {0, "", 0, 20}, 0, false, 0, true, 140},     // first of seven equal values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Index) + " " + std::to_string(c.Search.Id) + c.Search.Name);
    cursor.SetIndexName(c.Index);
    const std::vector<uint8_t> search = RowImage(*table_, c.Search);
    EXPECT_EQ(cursor.Find(search.data(), false, c.FieldCount, c.Nearest, c.Partial, result.data()),
              c.Found);
    EXPECT_EQ(CurrentId(cursor), c.LandsOn);
    EXPECT_EQ(IdOf(*table_, result.data()), c.LandsOn);
    EXPECT_TRUE(cursor.HasCurrentRecord());
  }

  // The record after the first group-9 key in Val order, with a raw key.
  cursor.SetIndexName("ByGrpVal");
  std::vector<uint8_t> key(cursor.KeyLength());
  const std::vector<uint8_t> search = RowImage(*table_, {0, "", 9, 1002});
  cursor.KeyLayout().BuildKey(search.data(), key.data());
  EXPECT_TRUE(cursor.Find(key.data(), true, 0, false, 0, nullptr));
  EXPECT_EQ(CurrentId(cursor), 1002);
  EXPECT_EQ(cursor.RecordNumber(), 2u);  // group 9 sorts first (descending)
}

// --- record blocks -------------------------------------------------------------------------------

TEST_F(DataCursorTest, RecordBlockStopsAtTheEnd) {
  std::vector<Row> rows;
  for (int32_t i = 1; i <= 8; ++i) rows.push_back(MakeRow(i));
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  ASSERT_TRUE(cursor.SetToRecNo(5));
  const size_t size = cursor.RecordSize();
  std::vector<uint8_t> records(10 * size, 0xEE), bookmarks(10 * cursor.BookmarkSize());
  uint32_t filled = 0;
  EXPECT_EQ(cursor.ReadNextRecordBlock(10, records.data(), bookmarks.data(), filled), VARSEK_EOF);
  EXPECT_EQ(filled, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(IdOf(*table_, records.data() + i * size), 6 + i);
  EXPECT_TRUE(std::all_of(records.begin() + 3 * size, records.begin() + 4 * size,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(records[4 * size], 0xEE);
  EXPECT_TRUE(cursor.SetToBookmark(
      std::span<const uint8_t>(bookmarks.data() + cursor.BookmarkSize(), cursor.BookmarkSize())));
  EXPECT_EQ(CurrentId(cursor), 7);

  // The other variants: backward from the current record, from either end.
  EXPECT_EQ(cursor.ReadPriorRecordBlock(2, records.data(), nullptr, filled), 0);
  EXPECT_EQ(filled, 2u);
  EXPECT_EQ(IdOf(*table_, records.data()), 6);
  EXPECT_EQ(IdOf(*table_, records.data() + size), 5);
  EXPECT_EQ(cursor.ReadFirstRecordBlock(3, records.data(), nullptr, filled), 0);
  EXPECT_EQ(IdOf(*table_, records.data() + 2 * size), 3);
  EXPECT_EQ(CurrentId(cursor), 3);
  EXPECT_EQ(cursor.ReadLastRecordBlock(10, records.data(), nullptr, filled), VARSEK_BOF);
  EXPECT_EQ(filled, 8u);
  EXPECT_EQ(IdOf(*table_, records.data()), 8);
  EXPECT_EQ(IdOf(*table_, records.data() + 7 * size), 1);
  EXPECT_TRUE(cursor.Bof());
}

// --- change detection ----------------------------------------------------------------------------

TEST_F(DataCursorTest, SeesChangesOfTheSessionAtTheNextOperation) {
  InsertRows(*table_, {MakeRow(1), MakeRow(2), MakeRow(3)});
  TDataCursor& cursor = OpenCursor();
  std::vector<uint8_t> buffer(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  ASSERT_EQ(IdOf(*table_, buffer.data()), 1);

  // K1 deleted: the cursor stands on K2, and once GetCurRecord has returned K2 the next record
  // is K3.
  ASSERT_TRUE(DeleteRow(*table_, 1));
  EXPECT_EQ(CurrentId(cursor), 2);
  EXPECT_EQ(cursor.RecordCount(), 2u);
  EXPECT_EQ(cursor.RecordNumber(), 1u);
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 3);

  // A walk that never asked for the current record is given K2 by its next step: the record
  // following a vanished one is not lost. Backward it steps as usual.
  InsertRows(*table_, {MakeRow(4), MakeRow(5), MakeRow(6)});
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  ASSERT_EQ(IdOf(*table_, buffer.data()), 4);
  ASSERT_TRUE(DeleteRow(*table_, 4));
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 5);
  ASSERT_TRUE(DeleteRow(*table_, 5));
  ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 3);
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 6);
  ASSERT_TRUE(DeleteRow(*table_, 6));

  // Records added behind the cursor are counted and reached.
  InsertRows(*table_, {MakeRow(10), MakeRow(11)});
  EXPECT_EQ(ReadForward(cursor), (std::vector<int32_t>{10, 11}));
  EXPECT_EQ(cursor.RecordCount(), 4u);

  // The last record deleted under a cursor standing on it: after the last key, at EOF.
  ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
  ASSERT_TRUE(DeleteRow(*table_, 11));
  EXPECT_EQ(cursor.GetCurRecord(buffer.data()), VARSEK_EOF);
  ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 10);

  // Every record gone: no current record in physical order either.
  TDataCursor& physical = OpenCursor({.PhysicalOrder = true});
  for (int32_t id : {2, 3, 10}) ASSERT_TRUE(DeleteRow(*table_, id));
  EXPECT_EQ(cursor.GetCurRecord(buffer.data()), VARSEK_NOCURRREC);
  EXPECT_EQ(physical.GetNextRecord(buffer.data()), VARSEK_EOF);
  EXPECT_EQ(physical.RecordCount(), 0u);
}

TEST_F(DataCursorTest, RangeBoundsFollowChanges) {
  std::vector<Row> rows;
  for (int32_t i = 1; i <= 100; ++i) rows.push_back(MakeRow(i));
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  const std::vector<uint8_t> low = RowImage(*table_, {20, ""});
  const std::vector<uint8_t> high = RowImage(*table_, {30, ""});
  cursor.SetRange(low.data(), 0, high.data(), 0);
  ASSERT_EQ(cursor.RecordCount(), 11u);
  ASSERT_TRUE(cursor.SetToRecNo(3));
  EXPECT_EQ(CurrentId(cursor), 22);

  // Records removed before the cursor and outside the range move the sequence numbers; the
  // counts are those of the last operation, which saw the change.
  ASSERT_TRUE(DeleteRow(*table_, 5));
  ASSERT_TRUE(DeleteRow(*table_, 21));
  EXPECT_EQ(cursor.RecordCount(), 11u);
  EXPECT_EQ(CurrentId(cursor), 22);
  EXPECT_EQ(cursor.RecordCount(), 10u);
  EXPECT_EQ(cursor.RecordNumber(), 2u);
  InsertRows(*table_, {MakeRow(500), MakeRow(-1)});
  EXPECT_EQ(ReadForward(cursor), (std::vector<int32_t>{23, 24, 25, 26, 27, 28, 29, 30}));
  EXPECT_EQ(cursor.RecordCount(), 10u);
  // Every record of the range deleted: an empty cursor.
  for (int32_t id = 20; id <= 30; ++id) DeleteRow(*table_, id);
  std::vector<uint8_t> buffer(cursor.RecordSize());
  EXPECT_EQ(cursor.GetCurRecord(buffer.data()), VARSEK_NOCURRREC);
  EXPECT_EQ(cursor.RecordCount(), 0u);
}

TEST_F(DataCursorTest, StrictDetectionSeesAnotherProcessAtTheNextOperation) {
  session_->SetStrictChangeDetection(true);
  std::vector<Row> rows;
  for (int32_t i = 1; i <= 50; ++i) rows.push_back(MakeRow(i));
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  TDataCursor& physical = OpenCursor({.PhysicalOrder = true});
  std::vector<uint8_t> buffer(cursor.RecordSize());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  ASSERT_EQ(IdOf(*table_, buffer.data()), 10);
  ASSERT_TRUE(physical.SetToRecNo(10));

  // Another process deletes the current record and adds one at the end.
  const std::string dir = scratch_.EnginePath();
  ASSERT_EQ(testing::RunChild("cursor_change_items", {dir, "delete", "10"}), 0);
  ASSERT_EQ(testing::RunChild("cursor_change_items", {dir, "insert", "500"}), 0);
  EXPECT_EQ(CurrentId(cursor), 11);
  EXPECT_EQ(cursor.RecordCount(), 50u);
  EXPECT_EQ(cursor.RecordNumber(), 10u);
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 12);
  cursor.SetToEnd();
  ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 500);
  // Physical order: the freed slot is taken again by the insert, so record 10 is the new one.
  EXPECT_EQ(CurrentId(physical), 500);
  EXPECT_EQ(physical.RecordCount(), 50u);
}

TEST_F(DataCursorTest, WalksStayConsistentWhileAnotherProcessWrites) {
  std::vector<Row> rows;
  for (int32_t i = 1; i <= 400; ++i) rows.push_back(MakeRow(i));
  InsertRows(*table_, rows);
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "normal");
    session_->SetStrictChangeDetection(strict);
    TDataCursor& cursor = OpenCursor();
    cursor.SetIndexName("ByVal");
    const std::string offset = strict ? "0" : "100";  // the second child takes the next ids
    const int pid =
        testing::StartChild("cursor_churn_items", {scratch_.EnginePath(), "100", offset});
    ASSERT_GT(pid, 0);
    int walks = 0;
    int status = -1;
    for (bool child_running = true; child_running;) {
      int raw_status = 0;
      const pid_t done = waitpid(pid, &raw_status, WNOHANG);
      if (done == pid) {
        child_running = false;
        status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1;
      }
      // Every odd ID stays throughout: each walk sees all of them once, in Val order.
      cursor.SetToBegin();
      std::vector<uint8_t> buffer(cursor.RecordSize());
      std::vector<int32_t> odd;
      int64_t last_val = -1;
      while (cursor.GetNextRecord(buffer.data()) == 0) {
        const int32_t id = IdOf(*table_, buffer.data());
        const int64_t val = GetInt(buffer.data(), *table_->DataFile().FieldDescriptor(4));
        ASSERT_GE(val, last_val);
        last_val = val;
        if (id % 2 == 1 && id <= 400) odd.push_back(id);
      }
      std::sort(odd.begin(), odd.end());
      ASSERT_EQ(odd.size(), 200u);
      ASSERT_EQ(std::adjacent_find(odd.begin(), odd.end()), odd.end());
      ++walks;
    }
    EXPECT_EQ(status, 0);
    EXPECT_GE(walks, 1);
    // Everything the child did is seen (normal mode sees another process's changes at a cache
    // miss only, so the strict check is asked for once).
    cursor.RefreshCursor();
    EXPECT_EQ(cursor.RecordCount(), 400u);
    cursor.SetIndexName("");
    ASSERT_TRUE(cursor.SetToRecNo(cursor.RecordCount()));
    EXPECT_EQ(CurrentId(cursor), strict ? 5100 : 5200);
  }
}

TEST_F(DataCursorTest, ChangedReadRestartsTheOperation) {
  // Normal mode takes no lock up front: a read that misses the cache finds the change and the
  // operation re-finds its position and starts again.
  std::vector<Row> rows;
  for (int32_t i = 1; i <= 30; ++i) rows.push_back(MakeRow(i));
  InsertRows(*table_, rows);
  TDataCursor& cursor = OpenCursor();
  std::vector<uint8_t> buffer(cursor.RecordSize());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  ASSERT_EQ(IdOf(*table_, buffer.data()), 5);

  ASSERT_EQ(testing::RunChild("cursor_change_items", {scratch_.EnginePath(), "delete", "5"}), 0);
  ASSERT_EQ(testing::RunChild("cursor_change_items", {scratch_.EnginePath(), "delete", "6"}), 0);
  table_->DiscardBuffers(false, false);  // the next read misses the cache
  // Re-found on 7, which took the place of the vanished 5 and was never returned: the walk
  // gets it instead of stepping past it.
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 7);
  EXPECT_EQ(cursor.RecordCount(), 28u);
  EXPECT_EQ(cursor.RecordNumber(), 5u);
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(*table_, buffer.data()), 8);

  // RefreshCursor checks strictly once.
  ASSERT_EQ(testing::RunChild("cursor_change_items", {scratch_.EnginePath(), "insert", "99"}), 0);
  cursor.RefreshCursor();
  EXPECT_EQ(cursor.RecordCount(), 29u);
  EXPECT_EQ(CurrentId(cursor), 8);
}

TEST_F(DataCursorTest, ExclusiveCursorFollowsChangesOfTheSession) {
  directory_->CloseTable(*table_, false);
  table_ = nullptr;
  TDataCursor& cursor = OpenCursor({.Exclusive = true});
  TDataTable& table = *cursor.Table();
  EXPECT_TRUE(cursor.Exclusive());
  EXPECT_EQ(table.Slot(), nullptr);
  InsertRows(table, {MakeRow(1), MakeRow(2), MakeRow(3)});
  std::vector<uint8_t> buffer(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(IdOf(table, buffer.data()), 1);
  EXPECT_EQ(cursor.RecordCount(), 3u);
  ASSERT_TRUE(DeleteRow(table, 1));
  EXPECT_EQ(CurrentId(cursor), 2);
  EXPECT_GT(cursor.TableSize(), 0u);

  // Semaphores answer without raising.
  EXPECT_TRUE(cursor.LockSemaphore(5));
  EXPECT_TRUE(cursor.UnlockSemaphore(5));
  EXPECT_FALSE(cursor.UnlockSemaphore(5));
  cursor.CloseCursor();
  EXPECT_FALSE(cursor.LockSemaphore(5));
  EXPECT_EQ(cursor.TableSize(), 0u);
}

// --- fields --------------------------------------------------------------------------------------

TEST_F(DataCursorTest, GetAndPutFieldWorkOnTheCallersImage) {
  TDataCursor& cursor = OpenCursor();
  std::vector<uint8_t> image(cursor.RecordSize(), 0);
  const char name[] = "Hello   ";
  cursor.PutField(2, image.data(), reinterpret_cast<const uint8_t*>(name), sizeof name - 1);
  std::vector<uint8_t> value(32, 0);
  EXPECT_TRUE(cursor.GetField(2, image.data(), value.data()));
  EXPECT_STREQ(reinterpret_cast<const char*>(value.data()), "Hello");  // trailing blanks go
  cursor.PutField(2, image.data(), nullptr, 0);
  EXPECT_FALSE(cursor.GetField(2, image.data(), value.data()));
  EXPECT_EQ(CodeOf([&] { cursor.GetField(9, image.data(), value.data()); }),
            VARSEK_INVALIDFIELDNAME);
}

}  // namespace
}  // namespace varsek
