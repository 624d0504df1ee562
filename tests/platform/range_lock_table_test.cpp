#include "platform/range_lock_table.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varsek::platform
