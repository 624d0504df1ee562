// A set of physical record numbers 1..N, one bit per record: the result of a filter's
// conditions, the cursor's view of the records visible through its range and filters, and the
// cursor's active records in physical order.
// Record n is bit (n - 1) mod 32 of word (n - 1) div 32. Bits beyond N are always clear, so
// whole-word operations (count, intersect, invert) need no special last word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varsek {

class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;
  explicit TRecordsBitmap(uint32_t size) { SetSize(size); }

  // Sets N. Growing keeps the existing bits; the new ones start clear. Shrinking drops the
  // bits beyond the new size.
  void SetSize(uint32_t size);
  uint32_t Size() const { return size_; }
  // Words in use, and the bits used in the last one (32 when it is full, 0 for no words).
  size_t WordCount() const { return words_.size(); }
  uint32_t LastWordBits() const { return size_ == 0 ? 0 : (size_ - 1) % 32 + 1; }
  const uint32_t* Words() const { return words_.data(); }

  // Numbers outside 1..N read as clear and are ignored by Set and Clear.
  bool Test(uint32_t n) const {
    return n >= 1 && n <= size_ && (words_[(n - 1) >> 5] >> ((n - 1) & 31) & 1u) != 0;
  }
  void Set(uint32_t n) {
    if (n >= 1 && n <= size_) words_[(n - 1) >> 5] |= 1u << ((n - 1) & 31);
  }
  void Clear(uint32_t n) {
    if (n >= 1 && n <= size_) words_[(n - 1) >> 5] &= ~(1u << ((n - 1) & 31));
  }

  // The number of set bits.
  uint32_t Count() const;
  bool Empty() const;

  // The k-th set bit after n (n = 0: from the start), respectively before n (n above N: from
  // the end); 0 when there is none.
  uint32_t NextSet(uint32_t n, uint32_t k = 1) const;
  uint32_t PriorSet(uint32_t n, uint32_t k = 1) const;
  // The number of set bits at or below n.
  uint32_t Rank(uint32_t n) const;

  // Whole-set operations. The other bitmap's size should equal this one's; bits beyond the
  // smaller size count as clear.
  void Intersect(const TRecordsBitmap& other);
  void Unite(const TRecordsBitmap& other);
  // Clears every bit that is set in the other bitmap.
  void Subtract(const TRecordsBitmap& other);
  void Invert();
  void ClearAll();
  void SetAll();
  void CopyFrom(const TRecordsBitmap& other);

  bool operator==(const TRecordsBitmap& other) const {
    return size_ == other.size_ && words_ == other.words_;
  }

 private:
  // Clears the bits of the last word beyond N.
  void TrimLastWord();
  // The invariant: one word per 32 numbers, and no bit set beyond N.
  bool TailIsClear() const;

  std::vector<uint32_t> words_;
  uint32_t size_ = 0;
};

}  // namespace varsek
