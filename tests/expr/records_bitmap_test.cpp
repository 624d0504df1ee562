// The records bitmap against a plain set of numbers: every operation on random contents and on
// sizes around the word boundaries.
#include "engine/expr/records_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace varsek {
namespace {

// A bitmap and the same set as flags (index n for record n).
struct Pair {
  // Bits and Flags must always hold the same set. Flags has one extra slot so that index n is
  // record n; slot 0 stays false because record numbers start at 1.
  TRecordsBitmap Bits;
  std::vector<bool> Flags;

  explicit Pair(uint32_t size) : Bits(size), Flags(size + 1, false) {}
  // Draws one random number per record 1..Size and sets about percent out of 100 records in both
  // members at once.
  void Fill(std::mt19937& random, int percent) {
    for (uint32_t n = 1; n < Flags.size(); ++n) {
      if (int(random() % 100) < percent) {
        Bits.Set(n);
        Flags[n] = true;
      }
    }
  }
};

// Compares every record 1..Size, then compares Count and Empty with the flag total. Record 0 and
// record Size+1 lie outside the range and must read as clear.
void ExpectSame(const Pair& p) {
  ASSERT_EQ(p.Bits.Size() + 1, p.Flags.size());
  uint32_t count = 0;
  for (uint32_t n = 1; n < p.Flags.size(); ++n) {
    ASSERT_EQ(p.Bits.Test(n), bool(p.Flags[n])) << n;
    count += p.Flags[n];
  }
  EXPECT_EQ(p.Bits.Count(), count);
  EXPECT_EQ(p.Bits.Empty(), count == 0);
  EXPECT_FALSE(p.Bits.Test(0));
  EXPECT_FALSE(p.Bits.Test(p.Bits.Size() + 1));
}

TEST(RecordsBitmapTest, OperationsMatchAPlainSet) {
  // A fixed seed draws the same contents on every run, so any failure reproduces.
  std::mt19937 random(4711);
  // The sizes sit on both sides of 32 and 64 so that partly filled last words get exercised, and
  // size 0 gives an empty bitmap.
  for (uint32_t size : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 1000u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    for (int percent : {0, 3, 50, 97, 100}) {
      Pair a(size), b(size);
      a.Fill(random, percent);
      // b is always about half full, so the set operations meet mixed words.
      b.Fill(random, 50);
      ExpectSame(a);

      // Next and prior set bits, also the k-th one, and ranks.
      for (uint32_t n = 0; n <= size + 1; ++n) {
        // n runs from 0 to Size+1, including both out-of-range ends, and a linear scan of Flags
        // gives the expected values, with 0 meaning no such bit. For example, with records 3 and 7
        // set, NextSet(2, 2) is 7 and PriorSet(8, 1) is 7.
        for (uint32_t k : {1u, 2u, 5u}) {
          uint32_t next = 0, seen = 0;
          for (uint32_t m = n + 1; m <= size; ++m)
            if (a.Flags[m] && ++seen == k) {
              next = m;
              break;
            }
          ASSERT_EQ(a.Bits.NextSet(n, k), next) << n << " " << k;
          uint32_t prior = 0;
          seen = 0;
          // Counts down from just below n, capped at Size+1, so an n past the end finds the
          // highest set bits.
          for (uint32_t m = std::min(n, size + 1); m-- > 1;)
            if (a.Flags[m] && ++seen == k) {
              prior = m;
              break;
            }
          ASSERT_EQ(a.Bits.PriorSet(n, k), prior) << n << " " << k;
        }
        // Rank(n) counts the set records 1 through n inclusive, with n clipped to Size.
        uint32_t rank = 0;
        for (uint32_t m = 1; m <= std::min(n, size); ++m) rank += a.Flags[m];
        ASSERT_EQ(a.Bits.Rank(n), rank);
      }

      // Each copy applies one operation to its bitmap and the matching loop to its flags.
      Pair both = a;
      both.Bits.Intersect(b.Bits);
      Pair either = a;
      either.Bits.Unite(b.Bits);
      Pair minus = a;
      minus.Bits.Subtract(b.Bits);
      Pair inverse = a;
      inverse.Bits.Invert();
      for (uint32_t n = 1; n <= size; ++n) {
        both.Flags[n] = a.Flags[n] && b.Flags[n];
        either.Flags[n] = a.Flags[n] || b.Flags[n];
        minus.Flags[n] = a.Flags[n] && !b.Flags[n];
        inverse.Flags[n] = !a.Flags[n];
      }
      ExpectSame(both);
      ExpectSame(either);
      ExpectSame(minus);
      ExpectSame(inverse);

      // SetAll must not touch record 0 or the bits past Size, which Count equal to size confirms.
      Pair all = a;
      all.Bits.SetAll();
      all.Flags.assign(size + 1, true);
      all.Flags[0] = false;
      ExpectSame(all);
      EXPECT_EQ(all.Bits.Count(), size);
      all.Bits.ClearAll();
      all.Flags.assign(size + 1, false);
      ExpectSame(all);
      TRecordsBitmap copy;
      copy.CopyFrom(a.Bits);
      EXPECT_TRUE(copy == a.Bits);
    }
  }
}

TEST(RecordsBitmapTest, ResizingKeepsBitsAndStartsNewOnesClear) {
  // Forty bits are set and the bitmap then grows to 70. Bits 41..70 start clear, and the last of
  // three 32-bit words holds 70 - 64 = 6 bits.
  TRecordsBitmap bits(40);
  bits.SetAll();
  bits.SetSize(70);
  EXPECT_EQ(bits.Count(), 40u);
  EXPECT_TRUE(bits.Test(40));
  EXPECT_FALSE(bits.Test(41));
  EXPECT_EQ(bits.LastWordBits(), 6u);
  EXPECT_EQ(bits.WordCount(), 3u);
  bits.SetSize(35);  // bits beyond the new size are gone, also after growing again
  EXPECT_EQ(bits.Count(), 35u);
  // Growing to 64 does not bring back bits 36..40, which the shrink cleared.
  bits.SetSize(64);
  EXPECT_EQ(bits.Count(), 35u);
  EXPECT_FALSE(bits.Test(36));
  // Out-of-range numbers are ignored.
  bits.Set(0);
  bits.Set(65);
  bits.Clear(1000);
  EXPECT_EQ(bits.Count(), 35u);
}

}  // namespace
}  // namespace varsek
