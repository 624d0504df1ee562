#include "platform/range_lock_table.h"

#include <algorithm>

namespace varsek::platform {

RangeLockTable::RangeLockTable(size_t initial_capacity) { ranges_.reserve(initial_capacity); }

bool RangeLockTable::IsValidRange(uint64_t offset, uint64_t length) {
  return length >= 1 && offset <= kMaxLockOffset && length - 1 <= kMaxLockOffset - offset;
}

size_t RangeLockTable::UpperBound(uint64_t offset) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                             [](uint64_t value, const Range& r) { return value < r.first; });
  return static_cast<size_t>(it - ranges_.begin());
}

size_t RangeLockTable::Find(uint64_t offset) const {
  size_t above = UpperBound(offset);
  if (above > 0 && ranges_[above - 1].first == offset) return above - 1;
  return ranges_.size();
}

bool RangeLockTable::IsFree(uint64_t offset, uint64_t length) const {
  if (!IsValidRange(offset, length)) return false;
  uint64_t last = offset + (length - 1);
  size_t above = UpperBound(offset);
  if (above > 0 && ranges_[above - 1].last >= offset) return false;  // a range below reaches in
  if (above < ranges_.size() && ranges_[above].first <= last) return false;  // one above starts in
  return true;
}

bool RangeLockTable::Lock(uint64_t offset, uint64_t length) {
  if (!IsFree(offset, length)) return false;
  size_t above = UpperBound(offset);
  ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(above),
                 Range{offset, offset + (length - 1)});
  return true;
}

bool RangeLockTable::Unlock(uint64_t offset, uint64_t length) {
  size_t index = Find(offset);
  if (index == ranges_.size() || length == 0 ||
      ranges_[index].last - ranges_[index].first != length - 1)
    return false;
  ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool RangeLockTable::UnlockAt(uint64_t offset, uint64_t* length_out) {
  size_t index = Find(offset);
  if (index == ranges_.size()) return false;
  if (length_out) *length_out = ranges_[index].last - ranges_[index].first + 1;
  ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

}  // namespace varsek::platform
