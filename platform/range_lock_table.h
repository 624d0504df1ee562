// In-process table of locked byte ranges.
//
// Byte-range locks follow the rule of the engine's original platform: a lock fails at once when
// any byte of it is already locked by anyone, the same holder included, and an unlock names a
// range that was locked. The operating system's open-file-description locks never conflict
// within one descriptor, so every file object keeps this table in front of them; the in-memory
// files use it alone.
//
// Not synchronised: the owning file object serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varsek::platform {

class RangeLockTable {
 public:
  // Highest byte offset that can be locked (the largest signed 64-bit file offset).
  static constexpr uint64_t kMaxLockOffset = 0x7FFFFFFFFFFFFFFFull;

  explicit RangeLockTable(size_t initial_capacity = 0);

  // A range is valid when it has at least one byte and its last byte is at most kMaxLockOffset.
  static bool IsValidRange(uint64_t offset, uint64_t length);

  // True when the range is valid and shares no byte with a held range.
  bool IsFree(uint64_t offset, uint64_t length) const;

  // Adds the range when it is valid and free; otherwise changes nothing and returns false.
  bool Lock(uint64_t offset, uint64_t length);

  // Removes the held range with exactly this start and length; false when there is none.
  bool Unlock(uint64_t offset, uint64_t length);

  // Removes the held range that starts at offset, whatever its length; false when there is none.
  // Returns the removed range's length through length_out when given.
  bool UnlockAt(uint64_t offset, uint64_t* length_out = nullptr);

  size_t Count() const { return ranges_.size() - head_; }
  bool Empty() const { return Count() == 0; }
  void Clear() {
    ranges_.clear();
    head_ = 0;
  }

 private:
  struct Range {
    uint64_t first;
    uint64_t last;  // inclusive
  };

  // Index of the first held range starting above offset.
  size_t UpperBound(uint64_t offset) const;
  // Index of the held range starting exactly at offset, or Count() when there is none.
  size_t Find(uint64_t offset) const;
  const Range& At(size_t index) const { return ranges_[head_ + index]; }
  // Inserting and erasing move the shorter side, so that locks taken or released at either end
  // cost no move at all: record bytes are counted downwards from the top of the lock region,
  // and a transaction takes them one below the other and releases them from the top.
  void InsertAt(size_t index, Range range);
  void EraseAt(size_t index);
  // Makes room before the first held range.
  void MakeRoomInFront();

  // Indexes below head_ are room for ranges inserted at the front; the held ranges follow,
  // sorted by first and pairwise disjoint.
  std::vector<Range> ranges_;
  size_t head_ = 0;
};

}  // namespace varsek::platform
