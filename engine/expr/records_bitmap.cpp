/*
 * Implements the record bitmap's whole-word set operations and its searches by position and rank.
 * SetSize, Unite, Invert and SetAll call TrimLastWord after they run, and the debug assertions
 * check that no bit beyond N is set. NextSet and PriorSet skip whole words by population count, so
 * finding the k-th set bit costs roughly one step per word.
 */
#include "engine/expr/records_bitmap.h"

#include <algorithm>
#include <bit>

#include "engine/util/debug_assert.h"

namespace varsek {

void TRecordsBitmap::SetSize(uint32_t size) {
  // resize keeps existing words and zero-fills new ones, and the trim then clears the bits of a
  // shrunk last word. For example, size 40 gives 2 words with 8 bits used in the last.
  words_.resize((size_t(size) + 31) / 32, 0);
  size_ = size;
  TrimLastWord();
}

void TRecordsBitmap::TrimLastWord() {
  const uint32_t bits = LastWordBits();
  // A bits value of 0 means no words and 32 means a full last word; neither needs a mask.
  if (bits != 0 && bits < 32) words_.back() &= (1u << bits) - 1;
}

bool TRecordsBitmap::TailIsClear() const {
  // This also fails when the word count does not match N.
  if (words_.size() != (size_t(size_) + 31) / 32) return false;
  const uint32_t bits = LastWordBits();
  return bits == 0 || bits == 32 || (words_.back() >> bits) == 0;
}

uint32_t TRecordsBitmap::Count() const {
  VARSEK_ASSERT(TailIsClear());
  uint32_t count = 0;
  for (const uint32_t word : words_) {
    // A full word needs no bit counting.
    count += word == ~0u ? 32u : uint32_t(std::popcount(word));
  }
  return count;
}

bool TRecordsBitmap::Empty() const {
  VARSEK_ASSERT(TailIsClear());
  return std::all_of(words_.begin(), words_.end(), [](uint32_t w) { return w == 0; });
}

uint32_t TRecordsBitmap::NextSet(uint32_t n, uint32_t k) const {
  // n at or above N has no record after it. For example, NextSet(5) masks word 0 from bit 5, which
  // is the bit of record 6.
  if (k == 0 || n >= size_) return 0;
  // Bit index of record n + 1 is n.
  size_t w = n >> 5;
  uint32_t word = words_[w] & (~0u << (n & 31));
  for (;;) {
    while (word != 0) {
      // k counts down once per set bit, and the lowest set bit is dropped after each one.
      if (--k == 0) return uint32_t(w * 32 + size_t(std::countr_zero(word))) + 1;
      word &= word - 1;
    }
    if (++w >= words_.size()) return 0;
    word = words_[w];
    // Whole words that hold fewer bits than still wanted are passed at once.
    while (uint32_t(std::popcount(word)) < k) {
      k -= uint32_t(std::popcount(word));
      if (++w >= words_.size()) return 0;
      word = words_[w];
    }
  }
}

uint32_t TRecordsBitmap::PriorSet(uint32_t n, uint32_t k) const {
  if (k == 0 || n <= 1 || size_ == 0) return 0;
  // n above N + 1 is clamped so that every record 1..N counts as below it.
  if (n > size_ + 1) n = size_ + 1;
  // Records below n: bit indexes 0 .. n - 2.
  const uint32_t last = n - 2;
  size_t w = last >> 5;
  const uint32_t bit = last & 31;
  // The mask keeps bits 0 through bit. For example, n = 3 gives last = 1 and mask 0b11, the bits
  // of records 1 and 2.
  uint32_t word = words_[w] & (bit == 31 ? ~0u : (2u << bit) - 1);
  for (;;) {
    while (word != 0) {
      // The walk goes downward from the highest remaining set bit.
      const uint32_t top = 31 - uint32_t(std::countl_zero(word));
      if (--k == 0) return uint32_t(w * 32 + top) + 1;
      word &= ~(1u << top);
    }
    if (w == 0) return 0;
    word = words_[--w];
    while (uint32_t(std::popcount(word)) < k) {
      k -= uint32_t(std::popcount(word));
      if (w == 0) return 0;
      word = words_[--w];
    }
  }
}

uint32_t TRecordsBitmap::Rank(uint32_t n) const {
  if (n == 0 || size_ == 0) return 0;
  // Counts the whole words before record n's word, then that word's bits up to and including n's.
  // For example, n = 33 counts word 0 fully plus bit 0 of word 1.
  if (n > size_) n = size_;
  const size_t full = (n - 1) >> 5;
  uint32_t rank = 0;
  for (size_t i = 0; i < full; ++i) rank += uint32_t(std::popcount(words_[i]));
  const uint32_t bit = (n - 1) & 31;
  rank += uint32_t(std::popcount(words_[full] & (bit == 31 ? ~0u : (2u << bit) - 1)));
  return rank;
}

void TRecordsBitmap::Intersect(const TRecordsBitmap& other) {
  const size_t common = std::min(words_.size(), other.words_.size());
  for (size_t i = 0; i < common; ++i) words_[i] &= other.words_[i];
  // Words the other bitmap lacks count as clear, so they are cleared here.
  std::fill(words_.begin() + ptrdiff_t(common), words_.end(), 0u);
  VARSEK_ASSERT(TailIsClear());
}

void TRecordsBitmap::Unite(const TRecordsBitmap& other) {
  const size_t common = std::min(words_.size(), other.words_.size());
  for (size_t i = 0; i < common; ++i) words_[i] |= other.words_[i];
  // A larger other bitmap can set bits past this N in the last common word, and the trim clears
  // them.
  TrimLastWord();
  VARSEK_ASSERT(TailIsClear());
}

void TRecordsBitmap::Subtract(const TRecordsBitmap& other) {
  const size_t common = std::min(words_.size(), other.words_.size());
  // This only clears bits, so no trim is needed; words past the other's size stay as they are.
  for (size_t i = 0; i < common; ++i) words_[i] &= ~other.words_[i];
  VARSEK_ASSERT(TailIsClear());
}

void TRecordsBitmap::Invert() {
  // Flipping sets the tail bits past N, and the trim clears them again.
  for (uint32_t& word : words_) word = ~word;
  TrimLastWord();
  VARSEK_ASSERT(TailIsClear());
}

void TRecordsBitmap::ClearAll() { std::fill(words_.begin(), words_.end(), 0u); }

void TRecordsBitmap::SetAll() {
  std::fill(words_.begin(), words_.end(), ~0u);
  TrimLastWord();
}

void TRecordsBitmap::CopyFrom(const TRecordsBitmap& other) {
  // Words and size are taken together, so the other bitmap's invariant carries over.
  words_ = other.words_;
  size_ = other.size_;
}

}  // namespace varsek
