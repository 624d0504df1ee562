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

  // Removes a run of held ranges that together fill offset .. offset + length - 1 exactly, each
  // adjacent to the next (one range is a run of one); otherwise changes nothing and returns
  // false. Returns the number of ranges removed through count_out when given.
  bool UnlockRun(uint64_t offset, uint64_t length, size_t* count_out = nullptr);
  // The number of held ranges UnlockRun would remove, 0 when they do not form such a run.
  size_t RunCount(uint64_t offset, uint64_t length) const;

  size_t Count() const { return ranges_.size() - head_; }
  bool Empty() const { return Count() == 0; }
  void Clear();

 private:
  struct Range {
    uint64_t first;
    uint64_t last;  // inclusive
  };

  // Index of the first held range starting above offset; answered without a search for an
  // offset below or above every held range, where locks are mostly taken and released.
  size_t UpperBound(uint64_t offset) const;
  // Index of the held range starting exactly at offset, or Count() when there is none.
  size_t Find(uint64_t offset) const;
  const Range& At(size_t index) const { return ranges_[head_ + index]; }
  // Inserting and erasing move the shorter side, so that locks taken or released at either end
  // cost no move at all: record bytes are counted downwards from the top of the lock region,
  // and a transaction takes them one below the other and releases them from the top.
  void InsertAt(size_t index, Range range);
  // Erases the held ranges index .. index + count - 1.
  void EraseAt(size_t index, size_t count = 1);
  // Makes room before the first held range.
  void MakeRoomInFront();

  // Room kept before the first range when the table empties, so that a lock taken below the
  // only one held (a table's write region below its transaction byte) moves nothing.
  static constexpr size_t kFrontRoom = 16;

  // Indexes below head_ are room for ranges inserted at the front; the held ranges follow,
  // sorted by first and pairwise disjoint.
  std::vector<Range> ranges_;
  size_t head_ = 0;
};

}  // namespace varsek::platform
