// The B-tree of one index: searches, navigation by key and by record number, and the upkeep of
// the tree when keys are inserted, deleted and replaced.
//
// Shape kept: every key lives in a leaf; a branch entry holds the smallest key below it, its
// child page and the number of leaf entries below it (the full-text index keeps no counts);
// leaves, and the branch pages of each level, are chained left to right. Inserting descends
// with a path stack, adds one to the counts along it, inserts into the leaf, carries a new
// first key up into the separators and splits overfull pages upwards (a split root gets a new
// root above it). Deleting removes the entry, frees a leaf left empty (unlinked from its
// siblings and removed from its parent), merges or evens out a branch page left below half its
// capacity with a sibling under the same parent, and collapses a root branch left with one
// entry. Leaves holding an entry are never merged.
//
// Every damaged page met (a page number outside the file, a path deeper than kMaxTreeDepth, a
// page of the wrong type, an empty page on a path, a broken sibling link) raises
// VARSEK_INDEXCORRUPT naming the table; nothing is changed before the path and the pages an
// insertion needs have been checked.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/index_file.h"

namespace varsek {

class TDataCursor;

// A key's place in the tree: its leaf page and 1-based entry, and its 1-based position in the
// whole index (0 in the full-text index, which keeps no counts). A position stays valid until
// the tree changes.
struct TKeyPosition {
  uint32_t Page = 0;  // 0: no position
  uint16_t Entry = 0;
  uint32_t Sequence = 0;

  bool Valid() const { return Page != 0; }
};

// Where InsertKey put a key: the new entry's position once the insert (and any split) is done,
// and whether an equal key stands before it (a search for the key then finds that one first).
struct TInsertedKey {
  TKeyPosition Position;
  bool AfterEqual = false;
};

// The outcome of a read of the tree.
enum class TTreeStep : uint8_t {
  Ok,       // positioned on a key (or the answer is complete)
  None,     // no such key: an empty index, or nothing before the first or after the last key
  Changed,  // another process changed the table meanwhile and the caches were emptied: the
            // caller re-finds its position by key and asks again
};

// Any record: DeleteKey and FindEntry then take the first entry with an equal key.
inline constexpr uint32_t kAnyRecord = 0;

class TIndexTree {
 public:
  // The tree of `index_number` (0 .. 31) in the file; the cursor, when given, is passed on to
  // the cache (read-ahead, lock-free temporary tables).
  TIndexTree(TIndexFile& file, uint8_t index_number, TDataCursor* cursor = nullptr);

  TIndexFile& File() const { return file_; }
  uint8_t IndexNumber() const { return index_; }
  const TKeyLayout& Layout() const { return file_.KeyLayout(index_); }
  uint16_t KeyLength() const { return Layout().KeyLength(); }
  bool Empty() const { return file_.RootOf(index_) == 0; }
  // Whether the index keeps subtree counts (all but the full-text index).
  bool Counted() const { return !file_.PageShape(index_).TextIndex; }

  // --- reading ---

  TTreeStep First(TKeyPosition& position);
  TTreeStep Last(TKeyPosition& position);
  // One key forward or back; None (position unchanged) at the end.
  TTreeStep Next(TKeyPosition& position);
  TTreeStep Prior(TKeyPosition& position);
  // As Next or Prior followed by ReadEntry, with each leaf fetched once.
  TTreeStep NextEntry(TKeyPosition& position, uint8_t* key, uint32_t& record);
  TTreeStep PriorEntry(TKeyPosition& position, uint8_t* key, uint32_t& record);
  // The first key not below `key` over `length` bytes (a prefix when shorter than the key);
  // None when every key is below it.
  TTreeStep SeekAtOrAfter(const uint8_t* key, size_t length, TKeyPosition& position);
  // The last key not above `key` over `length` bytes; None when every key is above it.
  TTreeStep SeekAtOrBefore(const uint8_t* key, size_t length, TKeyPosition& position);
  // The n-th key (1-based) through the subtree counts; None when n is 0 or beyond the keys.
  TTreeStep SeekSequence(uint32_t n, TKeyPosition& position);
  // The number of keys (the root's total; the full-text index counts its leaves).
  TTreeStep CountKeys(uint32_t& count);
  // Copies the key (KeyLength bytes) and the record number at a position.
  TTreeStep ReadEntry(const TKeyPosition& position, uint8_t* key, uint32_t& record);
  // How many entries from a position on (1 at least, at most `limit`), forward or back, point at
  // consecutive records (n, n + 1, ... or n, n - 1, ...), each leaf fetched once: how far key
  // order is physical order there. With `cache` the count also ends before a record that cache
  // holds already.
  TTreeStep CountConsecutiveRecords(const TKeyPosition& position, bool forward, uint32_t limit,
                                    const TBufferedFile* cache, uint32_t& count);
  // The records of up to `limit` entries after a position (before it, backward) within its leaf
  // that `cache` does not hold, in key order, into `records` (room for `limit`).
  TTreeStep UncachedRecordsAhead(const TKeyPosition& position, bool forward, uint32_t limit,
                                 const TBufferedFile& cache, uint32_t* records, uint32_t& count);
  // Replaces `records` with the record numbers of `count` entries from a position on, in key
  // order (fewer where the index ends), each leaf fetched once.
  TTreeStep ReadRecords(const TKeyPosition& position, uint32_t count,
                        std::vector<uint32_t>& records);
  // Whether a key equal to `key` over `length` bytes exists, and the record of one such key.
  // The cheapest search: one descent, no counting.
  TTreeStep FindKey(const uint8_t* key, size_t length, uint32_t& record);
  // Whether the entry (key, record) exists (any record: kAnyRecord); its position when it does.
  TTreeStep FindEntry(const uint8_t* key, uint32_t record, TKeyPosition& position);

  // --- maintenance (under the table's write lock or exclusive access) ---

  // Inserts the key pointing at the record, after any equal keys, and tells where it went (so
  // that the caller need not search for it again). VARSEK_TABLEFULL, with nothing changed, when
  // the pages a split needs cannot be had.
  TInsertedKey InsertKey(const uint8_t* key, uint32_t record);
  // Deletes the entry with this key (and this record unless kAnyRecord); VARSEK_INDEXCORRUPT
  // when there is none.
  void DeleteKey(const uint8_t* key, uint32_t record = kAnyRecord);
  // Deletes the old key, then inserts the new one, each with its own descent.
  void ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, uint32_t record);
  // Fills an empty tree with `count` entries whose whole keys (KeyLength bytes each, one after
  // the other) come in ascending order, no two equal: pages are filled one after the other and
  // linked in order, and each full page's first key and key total go up to its parent, so that
  // no key is searched for and no page is split. VARSEK_TABLEFULL when pages cannot be had.
  void LoadAscending(const uint8_t* keys, const uint32_t* records, size_t count);
  // The index's comparison of two whole keys.
  int CompareWholeKeys(const uint8_t* a, const uint8_t* b) const {
    return Compare(a, b, KeyLength());
  }

 private:
  // The pages and entry positions from the root (level 0) down to a leaf, all pinned.
  struct TPath {
    std::array<TPinnedPage, kMaxTreeDepth> Pages;
    std::array<uint16_t, kMaxTreeDepth> Positions{};
    int Depth = 0;
    int LeafLevel() const { return Depth - 1; }
  };
  enum class TSeekMode : uint8_t { AtOrAfter, AtOrBefore };

  // The index's key comparison over a length, with keys that order as their bytes compared in
  // place (the page searches' hot path).
  struct TKeyCompare {
    const TKeyLayout* Layout;
    size_t Length;
    bool Plain;
    int operator()(const uint8_t* a, const uint8_t* b) const {
      if (!Plain) return Layout->CompareKeys(a, b, Length);
      // Byte order is the order of the big-endian numbers the bytes spell. Keys of 4 to 16
      // bytes compare as one number built from their first and last word (the words overlap
      // when shorter than two words: the shared bytes are equal by then), without a branch on
      // the data, so that the page search stays free of branches a lookup cannot predict.
      if (Length >= 8 && Length <= 16) {
        using U128 = unsigned __int128;
        const U128 x = U128(ByteSwapped64(a)) << 64 | ByteSwapped64(a + Length - 8);
        const U128 y = U128(ByteSwapped64(b)) << 64 | ByteSwapped64(b + Length - 8);
        return Ordered(x, y);
      }
      if (Length >= 4 && Length < 8) {
        const uint64_t x = uint64_t(ByteSwapped32(a)) << 32 | ByteSwapped32(a + Length - 4);
        const uint64_t y = uint64_t(ByteSwapped32(b)) << 32 | ByteSwapped32(b + Length - 4);
        return Ordered(x, y);
      }
      if (Length > 16) {
        const int r = std::memcmp(a, b, Length);
        return (r > 0) - (r < 0);
      }
      for (size_t i = 0; i < Length; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      return 0;
    }
  };
  template <class T>
  static int Ordered(T x, T y) {
    return (x > y) - (x < y);
  }
  static uint32_t ByteSwapped32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return __builtin_bswap32(value);
  }
  static uint64_t ByteSwapped64(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return __builtin_bswap64(value);
  }
  TKeyCompare Comparer(size_t length) const {
    const TKeyLayout& layout = Layout();
    return {&layout, std::min<size_t>(length, layout.KeyLength()), file_.PlainKeyOrder(index_)};
  }

  void RequireUsable() const;
  [[noreturn]] void RaiseCorrupt() const { file_.RaiseIndexCorrupt(); }
  int Compare(const uint8_t* a, const uint8_t* b, size_t length) const {
    return Comparer(length)(a, b);
  }

  // Page fetches with the checks of a tree page.
  void FetchRoot(TPinnedPage& page);
  void FetchChild(uint32_t number, TPinnedPage& page);
  void FetchLeaf(uint32_t number, TPinnedPage& page);
  // The leaf next to `leaf` in a direction, checked against it (back link, key order); false
  // at the end of the chain.
  bool FetchSibling(const TPinnedPage& leaf, bool forward, TPinnedPage& sibling);
  // A page on the same level as `kind` (both leaves or both non-root branches).
  void FetchLevelSibling(uint32_t number, const TPageContent& kind, TPinnedPage& page);

  TTreeStep Seek(const uint8_t* key, size_t length, TSeekMode mode, TKeyPosition& position);
  TTreeStep Edge(bool last, TKeyPosition& position);
  // The key and record number of a leaf entry.
  static void CopyEntry(const TPageContent& leaf, uint16_t entry, uint8_t* key, uint32_t& record);
  // Steps from a position on the pinned leaf.
  TTreeStep StepForward(const TPinnedPage& leaf, TKeyPosition& position);
  TTreeStep StepBack(const TPinnedPage& leaf, TKeyPosition& position);
  // Read operations turn a restart into TTreeStep::Changed.
  template <class Operation>
  TTreeStep Read(Operation&& operation);

  // Descents that fill the path.
  void DescendForInsert(const uint8_t* key, TPath& path);
  void DescendToFirst(const uint8_t* key, TPath& path);
  // Moves the path to the first entry of the next leaf; false at the right end.
  bool AdvancePath(TPath& path);
  // Finds (key, record) from a DescendToFirst path; false when it is not there.
  bool LocateEntry(const uint8_t* key, uint32_t record, TPath& path);

  TInsertedKey InsertOnce(const uint8_t* key, uint32_t record);
  void DeleteOnce(const uint8_t* key, uint32_t record);
  uint32_t PagesNeededForInsert(const TPath& path) const;
  // Carries the first key of the page at `level` up while it is its parent's first entry.
  void FixSeparators(TPath& path, int level);
  // Splits overfull pages from `level` up; `follow`, when given, is an entry of the page at
  // `level` and moves with it into the right half.
  void SplitUpwards(TPath& path, int level, TKeyPosition* follow = nullptr);
  // Removes the entry at the path position of `level` (a branch page) and rebalances.
  void RemoveBranchEntry(TPath& path, int level);
  // Unlinks the (empty) page at `level` from its siblings, frees it and removes its entry from
  // the parent; the root makes the index empty.
  void DropEmptyPage(TPath& path, int level);
  void Rebalance(TPath& path, int level);
  void CollapseRoot(TPath& path);
  void UnlinkFromSiblings(const TPinnedPage& page);

  TIndexFile& file_;
  uint8_t index_;
  TDataCursor* cursor_;
};

}  // namespace varsek
