#include "platform/range_lock_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace varsek::platform {
namespace {

constexpr uint64_t kTop = RangeLockTable::kMaxLockOffset;

TEST(RangeLockTableTest, RefusesEveryOverlapAndAcceptsNeighbours) {
  RangeLockTable table(8192);
  ASSERT_TRUE(table.Lock(10, 10));    // 10..19
  EXPECT_FALSE(table.Lock(15, 10));   // 15..24
  EXPECT_TRUE(table.Lock(20, 10));    // 20..29
  EXPECT_FALSE(table.Lock(5, 8));     // 5..12
  EXPECT_FALSE(table.Lock(10, 1));    // same start
  EXPECT_FALSE(table.Lock(19, 2));    // last byte of one, first of the next
  EXPECT_FALSE(table.Lock(0, 1000));  // covers both
  EXPECT_TRUE(table.Lock(0, 10));     // 0..9
  EXPECT_TRUE(table.Lock(30, 1));
  EXPECT_EQ(table.Count(), 4u);
  EXPECT_TRUE(table.IsFree(31, 100));
  EXPECT_FALSE(table.IsFree(29, 1));
}

TEST(RangeLockTableTest, UnlockNamesExactlyALockedRange) {
  RangeLockTable table;
  ASSERT_TRUE(table.Lock(10, 10));
  EXPECT_FALSE(table.Unlock(10, 9));
  EXPECT_FALSE(table.Unlock(11, 9));
  EXPECT_FALSE(table.Unlock(10, 0));
  EXPECT_TRUE(table.Unlock(10, 10));
  EXPECT_FALSE(table.Unlock(10, 10));
  EXPECT_TRUE(table.Empty());

  // UnlockAt ignores the length, as the in-memory files do.
  ASSERT_TRUE(table.Lock(10, 10));
  uint64_t length = 0;
  EXPECT_FALSE(table.UnlockAt(11));
  EXPECT_TRUE(table.UnlockAt(10, &length));
  EXPECT_EQ(length, 10u);
  EXPECT_TRUE(table.Lock(15, 10));
}

// A run is a row of held ranges, each adjacent to the next, that fills the named range exactly.
TEST(RangeLockTableTest, UnlockRunRemovesExactlyARowOfAdjacentRanges) {
  struct Case {
    uint64_t Offset, Length;
    size_t Removed;  // 0: refused, nothing changes
  };
  // Held: the bytes 10, 11, 12 and 13 one by one, 14..17, 19 and 20 (18 is free).
  const Case cases[] = {
      {10, 8, 5},                                         // 10 .. 17
      {12, 1, 1},                                         // one byte is a run of one
      {19, 2, 2},  {14, 4, 1},   {11, 7, 4}, {10, 7, 0},  // ends inside 14..17
      {9, 9, 0},                                          // starts on a free byte
      {11, 1, 1},  {15, 3, 0},                            // starts inside 14..17
      {10, 10, 0}, {10, 11, 0},                           // reach over the free byte 18
      {20, 2, 0},                                         // past the last range
      {10, 0, 0},  {kTop, 2, 0},                          // invalid ranges
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Offset << "+" << c.Length);
    RangeLockTable table;
    for (uint64_t byte : {13, 11, 12, 10}) ASSERT_TRUE(table.Lock(byte, 1));
    ASSERT_TRUE(table.Lock(14, 4));
    ASSERT_TRUE(table.Lock(20, 1));
    ASSERT_TRUE(table.Lock(19, 1));
    EXPECT_EQ(table.RunCount(c.Offset, c.Length), c.Removed);
    size_t removed = 99;
    EXPECT_EQ(table.UnlockRun(c.Offset, c.Length, &removed), c.Removed > 0);
    EXPECT_EQ(removed, c.Removed);
    EXPECT_EQ(table.Count(), 7 - c.Removed);
    if (c.Removed > 0) {
      EXPECT_TRUE(table.IsFree(c.Offset, c.Length));
    }
    // Whatever was outside the run is still held.
    for (uint64_t byte : {10, 11, 12, 13, 14, 17, 19, 20}) {
      if (byte < c.Offset || byte >= c.Offset + c.Length || c.Removed == 0) {
        EXPECT_FALSE(table.IsFree(byte, 1)) << byte;
      }
    }
  }
  // A whole table released by runs is empty and takes locks at either end again.
  RangeLockTable table;
  for (uint64_t byte = 1000; byte-- > 500;) ASSERT_TRUE(table.Lock(byte, 1));
  EXPECT_TRUE(table.UnlockRun(750, 250));
  EXPECT_TRUE(table.UnlockRun(500, 250));
  EXPECT_TRUE(table.Empty());
  EXPECT_TRUE(table.Lock(5, 1));
  EXPECT_TRUE(table.Lock(4, 1));
  EXPECT_TRUE(table.Lock(6, 1));
  EXPECT_EQ(table.RunCount(4, 3), 3u);
}

TEST(RangeLockTableTest, ValidRangesEndAtTheLargestOffset) {
  RangeLockTable table;
  EXPECT_FALSE(table.Lock(5, 0));
  EXPECT_FALSE(table.Lock(kTop, 2));
  EXPECT_FALSE(table.Lock(kTop + 1, 1));
  EXPECT_FALSE(table.Lock(1, UINT64_MAX));
  EXPECT_TRUE(table.Lock(kTop, 1));
  EXPECT_TRUE(table.Lock(0, kTop));  // 0 .. 2^63-2
  EXPECT_FALSE(table.Lock(kTop - 1, 1));
  EXPECT_TRUE(table.Unlock(kTop, 1));
  EXPECT_TRUE(table.Unlock(0, kTop));
}

TEST(RangeLockTableTest, KeepsManyRangesOrdered) {
  RangeLockTable table;
  // Insert record bytes in a scrambled order, then check each neighbourhood.
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(table.Lock(((i * 7919) % 1000) * 2, 1));
  for (uint64_t i = 0; i < 1000; ++i) {
    EXPECT_FALSE(table.IsFree(i * 2, 1));
    EXPECT_TRUE(table.IsFree(i * 2 + 1, 1));
  }
  for (uint64_t i = 0; i < 1000; i += 2) ASSERT_TRUE(table.Unlock(i * 2, 1));
  EXPECT_EQ(table.Count(), 500u);
  EXPECT_TRUE(table.IsFree(0, 2));
  EXPECT_FALSE(table.IsFree(0, 3));
}

// Ranges taken and released at both ends and in the middle (a transaction takes record bytes
// one below the other and releases them from the top) agree with a plain ordered map.
TEST(RangeLockTableTest, AgreesWithAModelWhenTakenAndReleasedAtEitherEnd) {
  RangeLockTable table;
  std::map<uint64_t, uint64_t> model;  // first -> length
  auto model_free = [&](uint64_t offset, uint64_t length) {
    for (const auto& [first, size] : model)
      if (first < offset + length && offset < first + size) return false;
    return true;
  };
  std::mt19937 random(17);
  uint64_t low = 100000, high = 100000;
  for (int step = 0; step < 6000; ++step) {
    const int kind = int(random() % 6);
    if (kind <= 1) {  // one byte below the lowest, as record bytes are taken
      ASSERT_TRUE(table.Lock(--low, 1));
      model[low] = 1;
    } else if (kind == 2) {  // one above the highest
      ASSERT_TRUE(table.Lock(high, 2));
      model[high] = 2;
      high += 2;
    } else if (kind == 3 && high - low > 3) {  // anywhere between, free or not
      const uint64_t length = 1 + random() % 3;
      const uint64_t offset = low + random() % (high - low - length + 1);
      const bool free = model_free(offset, length);
      ASSERT_EQ(table.IsFree(offset, length), free);
      ASSERT_EQ(table.Lock(offset, length), free);
      if (free) model[offset] = length;
    } else if (kind >= 4 && !model.empty()) {  // release the top, the bottom or one in the middle
      auto it = kind == 4 ? model.begin() : std::prev(model.end());
      if (random() % 3 == 0) it = std::next(model.begin(), long(random() % model.size()));
      ASSERT_FALSE(table.Unlock(it->first, it->second + 1));
      ASSERT_TRUE(table.Unlock(it->first, it->second));
      model.erase(it);
    }
    ASSERT_EQ(table.Count(), model.size());
  }
  for (const auto& [first, size] : model) {
    EXPECT_FALSE(table.IsFree(first, 1));
    EXPECT_TRUE(table.UnlockAt(first));
  }
  EXPECT_TRUE(table.Empty());
  EXPECT_TRUE(table.Lock(low, 1));
}

}  // namespace
}  // namespace varsek::platform
