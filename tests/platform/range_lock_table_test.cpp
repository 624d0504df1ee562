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
