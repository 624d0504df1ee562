/*
 * Keeps the held byte-range locks as inclusive [first, last] pairs, sorted by first and pairwise
 * disjoint, in one vector whose slots below head_ are spare room for inserts at the front. Lock,
 * IsFree and the unlock calls all locate a range through UpperBound, which skips the binary search
 * when the offset lies below or above every held range. InsertAt and EraseAt shift whichever side
 * of the vector is shorter, so taking or releasing the lowest or highest range moves nothing.
 * Unlock, UnlockAt and UnlockRun match a range only by its exact start, found with Find.
 */
#include "platform/range_lock_table.h"

#include <algorithm>

namespace varsek::platform {

RangeLockTable::RangeLockTable(size_t initial_capacity) {
  // At least kFrontRoom is reserved, so the placeholder slots that Clear adds never reallocate a
  // new table.
  ranges_.reserve(std::max(initial_capacity, kFrontRoom));
  Clear();
}

void RangeLockTable::Clear() {
  // The first kFrontRoom elements are placeholders, and head_ points past them, so Count() is 0
  // and kFrontRoom ranges can be inserted at the front before MakeRoomInFront has to shift
  // anything.
  ranges_.resize(kFrontRoom);
  head_ = kFrontRoom;
}

bool RangeLockTable::IsValidRange(uint64_t offset, uint64_t length) {
  // length >= 1 is tested first so that length - 1 cannot wrap, and the last test is written as a
  // subtraction so that offset + length cannot overflow: offset = kMaxLockOffset with length 1
  // gives 0 <= 0 and is valid, while length 2 gives 1 <= 0 and is not.
  return length >= 1 && offset <= kMaxLockOffset && length - 1 <= kMaxLockOffset - offset;
}

size_t RangeLockTable::UpperBound(uint64_t offset) const {
  const size_t count = Count();
  if (count == 0 || offset < At(0).first) return 0;
  if (offset >= At(count - 1).first) return count;
  // If count were 1, any offset not below At(0).first would already have returned count at the
  // line above, so At(1) exists here.
  if (offset < At(1).first) return 1;  // the first range itself (count >= 2 here)
  const auto begin = ranges_.begin() + static_cast<std::ptrdiff_t>(head_);
  auto it = std::upper_bound(begin, ranges_.end(), offset,
                             [](uint64_t value, const Range& r) { return value < r.first; });
  return static_cast<size_t>(it - begin);
}

size_t RangeLockTable::Find(uint64_t offset) const {
  size_t above = UpperBound(offset);
  // above - 1 is the last range starting at or below offset, so offset is held as a start only
  // when that range begins exactly there.
  if (above > 0 && At(above - 1).first == offset) return above - 1;
  return Count();
}

void RangeLockTable::MakeRoomInFront() {
  // The room grows with the table, so a long series of inserts at the front pays for each shift of
  // the whole vector with at least as many free slots.
  const size_t room = std::max(Count(), kFrontRoom);
  ranges_.insert(ranges_.begin(), room, Range{0, 0});
  head_ += room;
}

void RangeLockTable::InsertAt(size_t index, Range range) {
  const size_t count = Count();
  // The cheaper side is chosen: with count 5 and index 2, 4 < 5, so the two ranges in front move
  // down one slot instead of the three behind moving up.
  if (index * 2 < count) {
    // Nearer the front: the ranges before it move down by one.
    if (head_ == 0) MakeRoomInFront();
    const auto first = ranges_.begin() + static_cast<std::ptrdiff_t>(head_);
    // The ranges 0 .. index - 1 shift one slot down into the spare room; after --head_ the slot at
    // head_ + index is the free one.
    std::move(first, first + static_cast<std::ptrdiff_t>(index), first - 1);
    --head_;
  } else {
    // Nearer the back: the ranges after it move up by one.
    ranges_.push_back(range);
    const auto first = ranges_.begin() + static_cast<std::ptrdiff_t>(head_);
    std::move_backward(first + static_cast<std::ptrdiff_t>(index),
                       first + static_cast<std::ptrdiff_t>(count),
                       first + static_cast<std::ptrdiff_t>(count + 1));
  }
  // Both branches leave the slot at head_ + index free for the new range, which keeps the order by
  // first.
  ranges_[head_ + index] = range;
}

void RangeLockTable::EraseAt(size_t index, size_t count) {
  const size_t held = Count();
  const auto first = ranges_.begin() + static_cast<std::ptrdiff_t>(head_);
  const auto at = static_cast<std::ptrdiff_t>(index);
  const auto after = static_cast<std::ptrdiff_t>(index + count);
  // held - (index + count) is the number of ranges after the erased ones: with held 6, index 1 and
  // count 2 there is 1 before against 3 after, so the single front range moves up by 2 and head_
  // grows by 2.
  if (index < held - (index + count)) {
    // Fewer ranges before than after: those before move up.
    std::move_backward(first, first + at, first + after);
    head_ += count;
  } else {
    std::move(first + after, first + static_cast<std::ptrdiff_t>(held), first + at);
    // The ranges after the gap were moved down over it, so the last count elements are now
    // surplus.
    ranges_.resize(ranges_.size() - count);
  }
  // Once the table empties with its front room used up, Clear restores kFrontRoom spare slots; a
  // table that empties with more room than that keeps it.
  if (Empty() && head_ < kFrontRoom) Clear();
}

bool RangeLockTable::IsFree(uint64_t offset, uint64_t length) const {
  if (!IsValidRange(offset, length)) return false;
  // last is computed only after the validity test, so offset + (length - 1) cannot overflow.
  uint64_t last = offset + (length - 1);
  size_t above = UpperBound(offset);
  if (above > 0 && At(above - 1).last >= offset) return false;   // a range below reaches in
  if (above < Count() && At(above).first <= last) return false;  // one above starts in
  return true;
}

bool RangeLockTable::Lock(uint64_t offset, uint64_t length) {
  if (!IsValidRange(offset, length)) return false;
  const uint64_t last = offset + (length - 1);
  const size_t above = UpperBound(offset);
  // The tests repeat IsFree's rather than calling it, so the index above also serves as the insert
  // position.
  if (above > 0 && At(above - 1).last >= offset) return false;
  if (above < Count() && At(above).first <= last) return false;
  // Inserting at above keeps the order: every range before it starts at or below offset and ends
  // before it, and the one at above starts after last.
  InsertAt(above, Range{offset, last});
  return true;
}

bool RangeLockTable::Unlock(uint64_t offset, uint64_t length) {
  size_t index = Find(offset);
  // length == 0 is refused before length - 1 is used; a held range matches only with both the same
  // start and the same length.
  if (index == Count() || length == 0 || At(index).last - At(index).first != length - 1)
    return false;
  EraseAt(index);
  return true;
}

bool RangeLockTable::UnlockAt(uint64_t offset, uint64_t* length_out) {
  size_t index = Find(offset);
  if (index == Count()) return false;
  // last - first + 1 cannot overflow, since last is at most kMaxLockOffset.
  if (length_out) *length_out = At(index).last - At(index).first + 1;
  EraseAt(index);
  return true;
}

// Walks from the range starting at offset through ranges that follow each other without a gap:
// with ranges 10..19 and 20..29, RunCount(10, 20) gives last 29, passes 10..19 because the next
// one starts at 20, and returns 2 at 20..29; a gap, a range reaching past last, or no range
// starting at offset gives 0.
size_t RangeLockTable::RunCount(uint64_t offset, uint64_t length) const {
  if (!IsValidRange(offset, length)) return 0;
  const uint64_t last = offset + (length - 1);
  const size_t index = Find(offset);
  const size_t count = Count();
  for (size_t end = index; end < count; ++end) {
    const Range& range = At(end);
    if (range.last == last) return end - index + 1;
    if (range.last > last) return 0;
    // The next range must start right after this one (range.last < last: no overflow).
    if (end + 1 == count || At(end + 1).first != range.last + 1) return 0;
  }
  return 0;
}

bool RangeLockTable::UnlockRun(uint64_t offset, uint64_t length, size_t* count_out) {
  const size_t count = RunCount(offset, length);
  if (count_out) *count_out = count;
  if (count == 0) return false;
  // RunCount does not return its starting index, so Find looks it up again; the table has not
  // changed since.
  EraseAt(Find(offset), count);
  return true;
}

}  // namespace varsek::platform
