/*
 * A B+-tree of fixed-length keys, each paired with a record number, stored in the pages of one
 * index of a TIndexFile. Reads walk from the root through branch pages to doubly linked leaves and
 * report a TKeyPosition: a leaf page, a 1-based entry in it and, for counted indexes, the entry's
 * 1-based place in the whole index (0 otherwise). Inserts split overfull pages upwards; deletes
 * free emptied pages and merge or even out underfull branches; LoadAscending builds a whole tree
 * from sorted input. Read operations return TTreeStep::Changed when a page read finds the table
 * changed, and the caller restarts them; InsertKey and DeleteKey repeat themselves up to
 * kMaxRestarts times. Each fetch checks page type, key count and sibling links, and raises
 * corruption on any mismatch.
 */
#include "engine/cursor/index_tree.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/util/error_codes.h"

namespace varsek {

namespace {

// Maintenance restarts when a page read found the table changed; this many restarts in a row
// mean the table cannot be read consistently.
constexpr int kMaxRestarts = 64;

}  // namespace

// The cursor pointer is handed to every page fetch and allocation of the file; index_number
// selects which of the file's trees this object works on.
TIndexTree::TIndexTree(TIndexFile& file, uint8_t index_number, TDataCursor* cursor)
    : file_(file), index_(index_number), cursor_(cursor) {}

// Every public read and write begins here, so an index the file reports as unusable raises
// corruption before any page is touched.
void TIndexTree::RequireUsable() const {
  if (!file_.IndexUsable(index_)) RaiseCorrupt();
}

// Only the table-changed signal is turned into a result; corruption and other errors still
// propagate. Outputs already written before the change was seen are not undone (Seek, for one,
// stores a position before stepping to a sibling).
template <class Operation>
TTreeStep TIndexTree::Read(Operation&& operation) {
  RequireUsable();
  try {
    return operation();
  } catch (const TTableChangedRetry&) {
    return TTreeStep::Changed;
  }
}

// ---------------------------------------------------------------------------------------------
// Fetching tree pages

void TIndexTree::FetchRoot(TPinnedPage& page) {
  // The root must be a root branch or root leaf holding at least one key, so descents never index
  // an empty page.
  file_.GetPage(cursor_, index_, file_.RootOf(index_), page);
  const uint8_t type = page->PageType();
  if ((type != kPageRootBranch && type != kPageRootLeaf) || page->KeyCount() == 0) RaiseCorrupt();
}

// A child must be a non-root branch or leaf; a root page reached through a pointer is corruption.
void TIndexTree::FetchChild(uint32_t number, TPinnedPage& page) {
  file_.GetPage(cursor_, index_, number, page);
  const uint8_t type = page->PageType();
  if ((type != kPageBranch && type != kPageLeaf) || page->KeyCount() == 0) RaiseCorrupt();
}

// Used for positions kept by callers: the page must still be a non-empty leaf, root or not.
void TIndexTree::FetchLeaf(uint32_t number, TPinnedPage& page) {
  file_.GetPage(cursor_, index_, number, page);
  if (!page->IsLeaf() || page->KeyCount() == 0) RaiseCorrupt();
}

// A page reached through a prev/next link must be the same kind as the page it was reached from
// and never the root, which has no siblings.
void TIndexTree::FetchLevelSibling(uint32_t number, const TPageContent& kind, TPinnedPage& page) {
  file_.GetPage(cursor_, index_, number, page);
  if (page->IsRoot() || page->IsLeaf() != kind.IsLeaf() || page->IsBranch() != kind.IsBranch() ||
      page->KeyCount() == 0)
    RaiseCorrupt();
}

// Returns false at the end of the chain (link 0), leaving sibling unset; otherwise the sibling
// comes back pinned and checked.
bool TIndexTree::FetchSibling(const TPinnedPage& leaf, bool forward, TPinnedPage& sibling) {
  const uint32_t number = forward ? leaf->NextPage() : leaf->PrevPage();
  if (number == 0) return false;
  if (leaf->IsRoot()) RaiseCorrupt();  // a root leaf is the only leaf
  FetchLevelSibling(number, *leaf, sibling);
  // The links must agree and the keys go on in order; this also ends a chain that loops.
  const uint16_t length = KeyLength();
  if (forward) {
    if (sibling->PrevPage() != leaf.Number() ||
        Compare(sibling->Key(1), leaf->Key(leaf->KeyCount()), length) < 0)
      RaiseCorrupt();
  } else {
    if (sibling->NextPage() != leaf.Number() ||
        Compare(sibling->Key(sibling->KeyCount()), leaf->Key(1), length) > 0)
      RaiseCorrupt();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

TTreeStep TIndexTree::StepForward(const TPinnedPage& leaf, TKeyPosition& position) {
  // Sequence 0 marks an uncounted index and stays 0. Example: {page 7, entry 3, sequence 10} on a
  // leaf of 3 keys becomes {next leaf, entry 1, sequence 11}.
  if (position.Entry < leaf->KeyCount()) {
    position.Entry++;
    if (position.Sequence != 0) position.Sequence++;
    return TTreeStep::Ok;
  }
  TPinnedPage sibling;
  if (!FetchSibling(leaf, true, sibling)) return TTreeStep::None;
  position = {sibling.Number(), 1, position.Sequence != 0 ? position.Sequence + 1 : 0};
  return TTreeStep::Ok;
}

// At the first entry of a leaf the step moves to the last entry of the previous leaf. The sequence
// test keeps an uncounted 0 at 0 rather than wrapping it below zero.
TTreeStep TIndexTree::StepBack(const TPinnedPage& leaf, TKeyPosition& position) {
  if (position.Entry > 1) {
    position.Entry--;
    if (position.Sequence != 0) position.Sequence--;
    return TTreeStep::Ok;
  }
  TPinnedPage sibling;
  if (!FetchSibling(leaf, false, sibling)) return TTreeStep::None;
  position = {sibling.Number(), sibling->KeyCount(),
              position.Sequence > 1 ? position.Sequence - 1 : 0};
  return TTreeStep::Ok;
}

// Descends along the first or last child at each branch. For counted indexes, the keys in the
// children skipped on the way are summed; for the last key this gives the total. Example: root
// counts [5, 7], last child, leaf of 7 keys: before 5, entry 7, sequence 12. The depth limit ends
// a descent through a looping tree.
TTreeStep TIndexTree::Edge(bool last, TKeyPosition& position) {
  if (Empty()) return TTreeStep::None;
  const bool counted = Counted();
  TPinnedPage page;
  FetchRoot(page);
  uint32_t before = 0;
  for (int depth = 1; page->IsBranch(); ++depth) {
    if (depth >= kMaxTreeDepth) RaiseCorrupt();
    const uint16_t p = last ? page->KeyCount() : 1;
    if (counted) before += page->KeysBefore(p);
    FetchChild(page->Pointer(p), page);
  }
  const uint16_t entry = last ? page->KeyCount() : 1;
  position = {page.Number(), entry, counted ? before + entry : 0};
  return TTreeStep::Ok;
}

TTreeStep TIndexTree::First(TKeyPosition& position) {
  return Read([&] { return Edge(false, position); });
}

TTreeStep TIndexTree::Last(TKeyPosition& position) {
  return Read([&] { return Edge(true, position); });
}

// The position must still name a valid entry of a leaf; a stale position after a structural change
// therefore shows up as corruption, not as a wrong key.
TTreeStep TIndexTree::Next(TKeyPosition& position) {
  return Read([&] {
    TPinnedPage leaf;
    FetchLeaf(position.Page, leaf);
    if (position.Entry == 0 || position.Entry > leaf->KeyCount()) RaiseCorrupt();
    return StepForward(leaf, position);
  });
}

TTreeStep TIndexTree::Prior(TKeyPosition& position) {
  return Read([&] {
    TPinnedPage leaf;
    FetchLeaf(position.Page, leaf);
    if (position.Entry == 0 || position.Entry > leaf->KeyCount()) RaiseCorrupt();
    return StepBack(leaf, position);
  });
}

// Same step as StepForward, but the key and record of the new entry are copied out from the same
// pinned page.
TTreeStep TIndexTree::NextEntry(TKeyPosition& position, uint8_t* key, uint32_t& record) {
  return Read([&] {
    TPinnedPage leaf;
    FetchLeaf(position.Page, leaf);
    if (position.Entry == 0 || position.Entry > leaf->KeyCount()) RaiseCorrupt();
    if (position.Entry < leaf->KeyCount()) {
      position.Entry++;
      if (position.Sequence != 0) position.Sequence++;
      CopyEntry(*leaf, position.Entry, key, record);
      return TTreeStep::Ok;
    }
    TPinnedPage sibling;
    if (!FetchSibling(leaf, true, sibling)) return TTreeStep::None;
    position = {sibling.Number(), 1, position.Sequence != 0 ? position.Sequence + 1 : 0};
    CopyEntry(*sibling, 1, key, record);
    return TTreeStep::Ok;
  });
}

// Mirror of NextEntry; at a leaf's first entry it moves to the last entry of the previous leaf.
TTreeStep TIndexTree::PriorEntry(TKeyPosition& position, uint8_t* key, uint32_t& record) {
  return Read([&] {
    TPinnedPage leaf;
    FetchLeaf(position.Page, leaf);
    if (position.Entry == 0 || position.Entry > leaf->KeyCount()) RaiseCorrupt();
    if (position.Entry > 1) {
      position.Entry--;
      if (position.Sequence != 0) position.Sequence--;
      CopyEntry(*leaf, position.Entry, key, record);
      return TTreeStep::Ok;
    }
    TPinnedPage sibling;
    if (!FetchSibling(leaf, false, sibling)) return TTreeStep::None;
    position = {sibling.Number(), sibling->KeyCount(),
                position.Sequence > 1 ? position.Sequence - 1 : 0};
    CopyEntry(*sibling, position.Entry, key, record);
    return TTreeStep::Ok;
  });
}

// Counts entries from the position onward whose record numbers run consecutively in the walking
// direction, up to limit. The position's own entry always counts, so count is at least 1, even for
// limit 0 or a Changed result. Example forward: records 40, 41, 42, 50 give 3. A record already in
// cache ends the run; a null cache skips that test.
TTreeStep TIndexTree::CountConsecutiveRecords(const TKeyPosition& position, bool forward,
                                              uint32_t limit, const TBufferedFile* cache,
                                              uint32_t& count) {
  count = 1;
  return Read([&] {
    TPinnedPage leaf;
    FetchLeaf(position.Page, leaf);
    uint16_t entry = position.Entry;
    if (entry == 0 || entry > leaf->KeyCount()) RaiseCorrupt();
    uint32_t record = leaf->Pointer(entry);
    while (count < limit) {
      if (forward ? entry < leaf->KeyCount() : entry > 1) {
        entry = forward ? entry + 1 : entry - 1;
      } else {
        TPinnedPage sibling;
        if (!FetchSibling(leaf, forward, sibling)) break;
        // Moving the sibling in releases the old leaf's pin and keeps the new one alive for the
        // next step.
        leaf = std::move(sibling);
        entry = forward ? 1 : leaf->KeyCount();
      }
      const uint32_t next = leaf->Pointer(entry);
      if (next != (forward ? record + 1 : record - 1)) break;
      if (cache && cache->IsCached(next)) break;
      record = next;
      ++count;
    }
    return TTreeStep::Ok;
  });
}

// Looks only inside the current leaf, at up to limit entries beyond the position, and stores the
// uncached record numbers; records needs room for limit values. Example: entry 5 of 8, forward,
// limit 10: available 3, entries 6 to 8 are looked at.
TTreeStep TIndexTree::UncachedRecordsAhead(const TKeyPosition& position, bool forward,
                                           uint32_t limit, const TBufferedFile& cache,
                                           uint32_t* records, uint32_t& count) {
  count = 0;
  return Read([&] {
    TPinnedPage leaf;
    FetchLeaf(position.Page, leaf);
    const uint16_t keys = leaf->KeyCount();
    if (position.Entry == 0 || position.Entry > keys) RaiseCorrupt();
    const uint16_t available = forward ? keys - position.Entry : position.Entry - 1;
    const uint32_t steps = std::min<uint32_t>(limit, available);
    for (uint32_t i = 1; i <= steps; ++i) {
      const uint32_t record = leaf->Pointer(forward ? position.Entry + i : position.Entry - i);
      if (!cache.IsCached(record)) records[count++] = record;
    }
    return TTreeStep::Ok;
  });
}

// The key buffer must hold the page shape's full key length.
void TIndexTree::CopyEntry(const TPageContent& leaf, uint16_t entry, uint8_t* key,
                           uint32_t& record) {
  std::memcpy(key, leaf.Key(entry), leaf.Shape().KeyLength);
  record = leaf.Pointer(entry);
}

// The compare length lets a search use only a leading part of the key. Branch keys are the first
// keys of their children. When no leaf key fits, the position is moved to the neighbouring leaf.
// If there is none, it is left on the leaf's last key (AtOrAfter) or first key (AtOrBefore), and
// None is returned.
TTreeStep TIndexTree::Seek(const uint8_t* key, size_t length, TSeekMode mode,
                           TKeyPosition& position) {
  if (Empty()) return TTreeStep::None;
  const bool counted = Counted();
  const bool after = mode == TSeekMode::AtOrAfter;
  const TKeyCompare compare = Comparer(length);
  TPinnedPage page;
  FetchRoot(page);
  uint32_t before = 0;
  for (int depth = 1; page->IsBranch(); ++depth) {
    if (depth >= kMaxTreeDepth) RaiseCorrupt();
    // Seeking the first key: the last child whose first key is below the key (an equal key
    // may still end the child before); seeking the last: the last child not above it.
    uint16_t p = after ? uint16_t(page->SearchFirst(key, compare).Position - 1)
                       : page->SearchLast(key, compare).Position;
    // A key below every separator gives 0; the first child is the only place it can lead. Example:
    // separators [10, 20, 30] and key 20 AtOrAfter: SearchFirst gives 2, so child 1 is entered,
    // since it may end with 20s.
    if (p == 0) p = 1;
    if (counted) before += page->KeysBefore(p);
    FetchChild(page->Pointer(p), page);
  }
  const uint16_t count = page->KeyCount();
  if (after) {
    const uint16_t entry = page->SearchFirst(key, compare).Position;
    if (entry <= count) {
      position = {page.Number(), entry, counted ? before + entry : 0};
      return TTreeStep::Ok;
    }
    // Every key of this leaf is below: the first of the next leaf, if any. Otherwise the
    // position is left on the last key.
    position = {page.Number(), count, counted ? before + count : 0};
    // This happens when the chosen child held no key at or after the search key; its successor's
    // first key is then the answer.
    return StepForward(page, position);
  }
  const uint16_t entry = page->SearchLast(key, compare).Position;
  if (entry > 0) {
    position = {page.Number(), entry, counted ? before + entry : 0};
    return TTreeStep::Ok;
  }
  position = {page.Number(), 1, counted ? before + 1 : 0};
  return StepBack(page, position);
}

TTreeStep TIndexTree::SeekAtOrAfter(const uint8_t* key, size_t length, TKeyPosition& position) {
  return Read([&] { return Seek(key, length, TSeekMode::AtOrAfter, position); });
}

TTreeStep TIndexTree::SeekAtOrBefore(const uint8_t* key, size_t length, TKeyPosition& position) {
  return Read([&] { return Seek(key, length, TSeekMode::AtOrBefore, position); });
}

// n is 1-based; 0 or an empty index gives None. Without counts the leaves are walked key by key.
// With counts, each branch's subtree counts are subtracted until the child holding the n-th key is
// found. Example: root counts [5, 7] and n = 9: skip 5, descend into child 2 with 4 remaining.
TTreeStep TIndexTree::SeekSequence(uint32_t n, TKeyPosition& position) {
  return Read([&] {
    if (n == 0 || Empty()) return TTreeStep::None;
    if (!Counted()) {
      // No counts: walk the leaves.
      TKeyPosition first;
      // The result is known to be Ok here, as emptiness was checked just above.
      Edge(false, first);
      TPinnedPage leaf;
      FetchLeaf(first.Page, leaf);
      uint32_t remaining = n;
      for (uint32_t steps = 0;; ++steps) {
        // More leaf steps than the file has units means a looping chain.
        if (steps > file_.UnitCount()) RaiseCorrupt();
        if (remaining <= leaf->KeyCount()) {
          position = {leaf.Number(), uint16_t(remaining), 0};
          return TTreeStep::Ok;
        }
        remaining -= leaf->KeyCount();
        TPinnedPage sibling;
        if (!FetchSibling(leaf, true, sibling)) return TTreeStep::None;
        leaf = std::move(sibling);
      }
    }
    TPinnedPage page;
    FetchRoot(page);
    uint32_t remaining = n;
    for (int depth = 1; page->IsBranch(); ++depth) {
      if (depth >= kMaxTreeDepth) RaiseCorrupt();
      uint16_t p = 1;
      const uint16_t count = page->KeyCount();
      while (p <= count && remaining > page->SubtreeCount(p)) remaining -= page->SubtreeCount(p++);
      if (p > count) {
        // Running past the root's counts means n exceeds the number of keys; below the root the
        // parent's count promised more keys than its subtree holds.
        if (depth == 1) return TTreeStep::None;  // beyond the last key
        RaiseCorrupt();  // a subtree holds fewer keys than its parent counts
      }
      FetchChild(page->Pointer(p), page);
    }
    if (remaining > page->KeyCount()) {
      if (page->IsRoot()) return TTreeStep::None;
      RaiseCorrupt();
    }
    // Only the counted path reports n as the sequence; the leaf walk above reports 0.
    position = {page.Number(), uint16_t(remaining), n};
    return TTreeStep::Ok;
  });
}

// A counted index holds its total in the root; otherwise every leaf is visited, with the same loop
// bound as SeekSequence.
TTreeStep TIndexTree::CountKeys(uint32_t& count) {
  return Read([&] {
    count = 0;
    if (Empty()) return TTreeStep::Ok;
    if (Counted()) {
      TPinnedPage root;
      FetchRoot(root);
      count = root->PageKeyTotal();
      return TTreeStep::Ok;
    }
    TKeyPosition first;
    Edge(false, first);
    TPinnedPage leaf;
    FetchLeaf(first.Page, leaf);
    for (uint32_t steps = 0;; ++steps) {
      if (steps > file_.UnitCount()) RaiseCorrupt();
      count += leaf->KeyCount();
      TPinnedPage sibling;
      if (!FetchSibling(leaf, true, sibling)) return TTreeStep::Ok;
      leaf = std::move(sibling);
    }
  });
}

TTreeStep TIndexTree::ReadEntry(const TKeyPosition& position, uint8_t* key, uint32_t& record) {
  return Read([&] {
    TPinnedPage leaf;
    FetchLeaf(position.Page, leaf);
    if (position.Entry == 0 || position.Entry > leaf->KeyCount()) RaiseCorrupt();
    CopyEntry(*leaf, position.Entry, key, record);
    return TTreeStep::Ok;
  });
}

// Collects record numbers from the position onward, the position's own entry included, until count
// are gathered or the index ends; fewer than count means the end was reached.
TTreeStep TIndexTree::ReadRecords(const TKeyPosition& position, uint32_t count,
                                  std::vector<uint32_t>& records) {
  return Read([&] {
    records.clear();
    if (count == 0) return TTreeStep::Ok;
    TPinnedPage leaf;
    FetchLeaf(position.Page, leaf);
    uint16_t entry = position.Entry;
    if (entry == 0 || entry > leaf->KeyCount()) RaiseCorrupt();
    for (;;) {
      for (const uint16_t keys = leaf->KeyCount(); entry <= keys; ++entry) {
        records.push_back(leaf->Pointer(entry));
        if (records.size() == count) return TTreeStep::Ok;
      }
      TPinnedPage sibling;
      if (!FetchSibling(leaf, true, sibling)) return TTreeStep::Ok;
      leaf = std::move(sibling);
      entry = 1;
    }
  });
}

// With duplicate keys, the record of the last equal entry in the leaf reached is returned; which
// duplicate that is depends on how the equal keys spread over leaves.
TTreeStep TIndexTree::FindKey(const uint8_t* key, size_t length, uint32_t& record) {
  return Read([&] {
    if (Empty()) return TTreeStep::None;
    const TKeyCompare compare = Comparer(length);
    TPinnedPage page;
    FetchRoot(page);
    // The last child not above the key holds an equal key when there is one.
    for (int depth = 1; page->IsBranch(); ++depth) {
      if (depth >= kMaxTreeDepth) RaiseCorrupt();
      uint16_t p = page->SearchLast(key, compare).Position;
      FetchChild(page->Pointer(p == 0 ? 1 : p), page);
    }
    const TPageSearch found = page->SearchLast(key, compare);
    if (!found.Exact) return TTreeStep::None;
    record = page->Pointer(found.Position);
    return TTreeStep::Ok;
  });
}

// Finds the entry with this exact key and record, or the first entry with the key when record is
// kAnyRecord. The sequence is the keys before each path entry plus the leaf position.
TTreeStep TIndexTree::FindEntry(const uint8_t* key, uint32_t record, TKeyPosition& position) {
  return Read([&] {
    if (Empty()) return TTreeStep::None;
    TPath path;
    DescendToFirst(key, path);
    if (!LocateEntry(key, record, path)) return TTreeStep::None;
    const int leaf = path.LeafLevel();
    uint32_t sequence = 0;
    if (Counted()) {
      for (int level = 0; level < leaf; ++level)
        sequence += path.Pages[level]->KeysBefore(path.Positions[level]);
      sequence += path.Positions[leaf];
    }
    position = {path.Pages[leaf].Number(), path.Positions[leaf], sequence};
    return TTreeStep::Ok;
  });
}

// ---------------------------------------------------------------------------------------------
// Descents with a path

void TIndexTree::DescendForInsert(const uint8_t* key, TPath& path) {
  // The path keeps the pinned page and chosen entry of every level, root at 0. Descending by the
  // last entry not above the key puts a new key after all of its equal keys, so duplicates keep
  // insertion order.
  const size_t length = KeyLength();
  const TKeyCompare compare = Comparer(length);
  FetchRoot(path.Pages[0]);
  for (int level = 0;; ++level) {
    TPageContent& page = *path.Pages[level];
    // The last entry not above the key (0 in a leaf: in front of the first).
    const uint16_t p = page.SearchLast(key, compare).Position;
    if (page.IsLeaf()) {
      // In the leaf this is the entry after which the new key goes; InsertEntry then moves the
      // position onto the new entry.
      path.Positions[level] = p;
      path.Depth = level + 1;
      return;
    }
    path.Positions[level] = p == 0 ? 1 : p;
    if (level + 1 >= kMaxTreeDepth) RaiseCorrupt();
    FetchChild(page.Pointer(path.Positions[level]), path.Pages[level + 1]);
  }
}

// Used to reach the first of several equal keys. The child before the first separator not below
// the key may still end with equal keys, so the descent goes there. The leaf position can be one
// past its last key, which LocateEntry handles by moving to the next leaf.
void TIndexTree::DescendToFirst(const uint8_t* key, TPath& path) {
  const size_t length = KeyLength();
  const TKeyCompare compare = Comparer(length);
  FetchRoot(path.Pages[0]);
  for (int level = 0;; ++level) {
    TPageContent& page = *path.Pages[level];
    // The first entry not below the key; in a branch the child before it.
    const uint16_t p = page.SearchFirst(key, compare).Position;
    if (page.IsLeaf()) {
      path.Positions[level] = p;
      path.Depth = level + 1;
      return;
    }
    path.Positions[level] = p > 1 ? uint16_t(p - 1) : 1;
    if (level + 1 >= kMaxTreeDepth) RaiseCorrupt();
    FetchChild(page.Pointer(path.Positions[level]), path.Pages[level + 1]);
  }
}

// Moves the path to the first entry of the next leaf through the parent levels rather than the
// leaf links, so every level of the path stays valid for a delete. It climbs to the lowest level
// that has a later entry, steps it, then takes first children down. Returns false after the last
// leaf.
bool TIndexTree::AdvancePath(TPath& path) {
  const int leaf = path.LeafLevel();
  int level = leaf - 1;
  while (level >= 0 && path.Positions[level] >= path.Pages[level]->KeyCount()) --level;
  if (level < 0) return false;
  path.Positions[level]++;
  for (; level < leaf; ++level) {
    FetchChild(path.Pages[level]->Pointer(path.Positions[level]), path.Pages[level + 1]);
    // All leaves lie at the same depth; reaching a leaf early or a branch at leaf depth is
    // corruption.
    if (path.Pages[level + 1]->IsLeaf() != (level + 1 == leaf)) RaiseCorrupt();
    path.Positions[level + 1] = 1;
  }
  return true;
}

// Scans forward from the path's leaf position over entries with an equal key until the record
// matches. The scan stops with false at the first different key, or at the end of the index.
bool TIndexTree::LocateEntry(const uint8_t* key, uint32_t record, TPath& path) {
  const uint16_t length = KeyLength();
  for (uint32_t steps = 0;;) {
    const int leaf = path.LeafLevel();
    TPageContent& page = *path.Pages[leaf];
    uint16_t& p = path.Positions[leaf];
    if (p > page.KeyCount()) {
      // The step bound, as in the leaf walks, ends a tree whose leaves loop.
      if (++steps > file_.UnitCount()) RaiseCorrupt();
      if (!AdvancePath(path)) return false;
      continue;
    }
    if (p == 0 || Compare(page.Key(p), key, length) != 0) return false;
    if (record == kAnyRecord || page.Pointer(p) == record) return true;
    ++p;
  }
}

// ---------------------------------------------------------------------------------------------
// Insert

TInsertedKey TIndexTree::InsertKey(const uint8_t* key, uint32_t record) {
  // Each attempt repeats the whole descent from the root. With attempt counted from 0, corruption
  // is raised on the 65th failed attempt.
  RequireUsable();
  for (int attempt = 0;; ++attempt) {
    try {
      return InsertOnce(key, record);
    } catch (const TTableChangedRetry&) {
      if (attempt >= kMaxRestarts) RaiseCorrupt();
    }
  }
}

// Returns the new entry's position and whether it follows an equal key. An empty index gets a
// single root leaf; its entry is number 1 and sequence 1 when counted.
TInsertedKey TIndexTree::InsertOnce(const uint8_t* key, uint32_t record) {
  const bool counted = Counted();
  if (Empty()) {
    TPinnedPage page;
    file_.AllocatePage(cursor_, index_, page);
    page->SetPageType(kPageRootLeaf);
    uint16_t position = 0;
    page->InsertEntry(position, key, record);
    file_.SetRootOf(index_, page.Number());
    return {{page.Number(), position, counted ? 1u : 0u}, false};
  }
  TPath path;
  DescendForInsert(key, path);
  // Everything that can fail is checked before the first change.
  if (uint32_t needed = PagesNeededForInsert(path)) file_.EnsurePagesAvailable(cursor_, needed);
  // From here on, the pages needed by any split have been made available.
  const int leaf = path.LeafLevel();
  // The descent ended on the last key not above the new one: an equal key when there is one.
  TPageContent& page = *path.Pages[leaf];
  // True when the key duplicates an existing one; the new entry is then placed right after that
  // equal key.
  const bool after_equal =
      path.Positions[leaf] > 0 && Compare(page.Key(path.Positions[leaf]), key, KeyLength()) == 0;
  // The new entry's place in the whole index; a split moves it between pages but not in order.
  uint32_t before = 0;
  // Each branch entry on the path covers the new key, so its subtree count grows by one. The keys
  // before those entries give the new key's place.
  for (int level = 0; level < leaf; ++level) {
    if (counted) before += path.Pages[level]->KeysBefore(path.Positions[level]);
    path.Pages[level]->IncSubtreeCount(path.Positions[level]);
  }
  // The leaf position now names the new entry. Example: 20 keys before the leaf and entry 3 give
  // sequence 23.
  page.InsertEntry(path.Positions[leaf], key, record);
  TInsertedKey inserted{{path.Pages[leaf].Number(), path.Positions[leaf],
                         counted ? before + path.Positions[leaf] : 0},
                        after_equal};
  // Only a key that became its leaf's first entry changes separators, and that change may reach
  // several levels up.
  FixSeparators(path, leaf);
  SplitUpwards(path, leaf, &inserted.Position);
  return inserted;
}

// Counts one page per level that would split, plus a new root when the root itself splits. Each
// split adds one entry to the parent, so the parent is tested with one more key. Example: a full
// leaf under a full root gives 1, then 1 + 1 for the root, 3 in all.
uint32_t TIndexTree::PagesNeededForInsert(const TPath& path) const {
  int level = path.LeafLevel();
  const TPageContent& leaf = *path.Pages[level];
  // A compressed entry takes at most its key, the two counts and the pointer, and may cost its
  // successor the bytes it shared with the old predecessor.
  const uint32_t worst_entry = uint32_t(KeyLength()) + 6 + kMaxCompressionCount;
  // Compressed leaves fill by bytes, others by entry count, so the split test differs.
  bool splits = leaf.IsCompressedLeaf()
                    ? leaf.EncodedBytes() + worst_entry > leaf.Shape().EntryArea()
                    : uint32_t(leaf.KeyCount()) + 1 > leaf.Capacity();
  uint32_t needed = 0;
  while (splits) {
    ++needed;
    if (level == 0) {
      ++needed;  // the new root
      break;
    }
    --level;
    const TPageContent& parent = *path.Pages[level];
    splits = uint32_t(parent.KeyCount()) + 1 > parent.Capacity();
  }
  return needed;
}

// Starts at a page whose changed entry is its first one. The parent's separator for that page is
// made equal to the page's first key, and the walk continues while the parent entry is also first
// in its page. A byte comparison rewrites a separator on any difference, not just on order.
void TIndexTree::FixSeparators(TPath& path, int level) {
  const uint16_t length = KeyLength();
  while (level > 0 && path.Positions[level] == 1) {
    const uint8_t* first = path.Pages[level]->Key(1);
    TPageContent& parent = *path.Pages[level - 1];
    const uint16_t entry = path.Positions[level - 1];
    if (std::memcmp(parent.Key(entry), first, length) != 0) parent.ReplaceKey(entry, first);
    --level;
  }
}

// Splits the page at level and then each parent that becomes overfull. follow, when given, keeps
// tracking the inserted entry across halves. Example: the left half keeps 10 keys, so entry 13
// becomes entry 3 of the right page.
void TIndexTree::SplitUpwards(TPath& path, int level, TKeyPosition* follow) {
  while (path.Pages[level]->IsOverfull()) {
    TPinnedPage& left = path.Pages[level];
    TPinnedPage right;
    file_.AllocatePage(cursor_, index_, right);
    if (left->Split(*right, left.Number(), right.Number()) != VARSEK_NONE) RaiseCorrupt();
    if (follow && follow->Page == left.Number() && follow->Entry > left->KeyCount()) {
      follow->Page = right.Number();
      follow->Entry = uint16_t(follow->Entry - left->KeyCount());
    }
    // The right half inherits the left page's old successor, whose back link must still name the
    // left page and is moved to the right one.
    if (const uint32_t after = right->NextPage()) {
      TPinnedPage neighbour;
      FetchLevelSibling(after, *right, neighbour);
      if (neighbour->PrevPage() != left.Number()) RaiseCorrupt();
      neighbour->SetPrevPage(right.Number());
    }
    if (level == 0) {
      // The root split: a new root above the two halves.
      TPinnedPage root;
      file_.AllocatePage(cursor_, index_, root);
      root->SetPageType(kPageRootBranch);
      uint16_t position = 0;
      // InsertEntry advances position, so the second entry lands after the first; each carries its
      // child's key total as subtree count.
      root->InsertEntry(position, left->Key(1), left.Number(), left->PageKeyTotal());
      root->InsertEntry(position, right->Key(1), right.Number(), right->PageKeyTotal());
      file_.SetRootOf(index_, root.Number());
      return;
    }
    TPageContent& parent = *path.Pages[level - 1];
    uint16_t& entry = path.Positions[level - 1];
    // The left child's count shrinks to what it kept, and the right child is inserted directly
    // after it in the parent with its own total.
    parent.SetSubtreeCount(entry, left->PageKeyTotal());
    parent.InsertEntry(entry, right->Key(1), right.Number(), right->PageKeyTotal());
    --level;
  }
}

// Builds a tree in an empty index from count keys laid end to end, KeyLength bytes each, with
// their records. The order is not checked, so the input must already be ascending. Pages are
// filled left to right as far as they take entries, and each filled page sends its first key and
// key total one level up.
void TIndexTree::LoadAscending(const uint8_t* keys, const uint32_t* records, size_t count) {
  RequireUsable();
  if (!Empty()) RaiseCorrupt();
  if (count == 0) return;
  const uint16_t length = KeyLength();
  std::vector<TPinnedPage> open;  // the rightmost page of each level, leaves first
  std::vector<bool> closed;       // whether a level has full pages left of its open one
  std::vector<uint8_t> carried(length);
  // Appends an entry to the open page of `level`. A page that cannot take it is full: a new
  // page takes the entry and follows it, and the full page's entry goes up a level.
  const auto add = [&](size_t level, const uint8_t* key, uint32_t pointer, uint32_t subtree) {
    for (;;) {
      const uint8_t type = level == 0 ? kPageLeaf : kPageBranch;
      // Reaching a level with no open page yet starts that level.
      if (level == open.size()) {
        TPinnedPage page;
        file_.AllocatePage(cursor_, index_, page);
        page->SetPageType(type);
        open.push_back(std::move(page));
        closed.push_back(false);
      }
      TPageContent& page = *open[level];
      uint16_t position = page.KeyCount();
      page.InsertEntry(position, key, pointer, subtree);
      if (!page.IsOverfull()) return;
      // The entry is inserted and taken back out when it overfills, so the same test covers
      // compressed and fixed pages.
      page.RemoveEntry(position);
      TPinnedPage next;
      file_.AllocatePage(cursor_, index_, next);
      next->SetPageType(type);
      uint16_t first = 0;
      next->InsertEntry(first, key, pointer, subtree);
      page.SetNextPage(next.Number());
      next->SetPrevPage(open[level].Number());
      TPinnedPage full = std::move(open[level]);
      open[level] = std::move(next);
      closed[level] = true;
      // The key is copied out because it points into the full page, which loses its pin at the end
      // of this pass while the key is still needed a level up.
      std::memcpy(carried.data(), full->Key(1), length);
      key = carried.data();
      pointer = full.Number();
      subtree = full->PageKeyTotal();
      ++level;
    }
  };
  // Leaf entries carry no subtree count, hence the 0.
  for (size_t i = 0; i < count; ++i) add(0, keys + i * length, records[i], 0);
  // The open pages end their levels: each goes up, until a level has one page, the root.
  for (size_t level = 0;; ++level) {
    // A level ends the build when it never filled a page and is the top level; its single page
    // becomes the root. Example: one leaf becomes a root leaf; two leaves send the second up into
    // the branch that holds the first, which then becomes the root branch.
    if (!closed[level] && level + 1 == open.size()) {
      open[level]->SetPageType(level == 0 ? kPageRootLeaf : kPageRootBranch);
      file_.SetRootOf(index_, open[level].Number());
      return;
    }
    std::memcpy(carried.data(), open[level]->Key(1), length);
    // Otherwise the open page is the last of its level and goes up like a full one, possibly
    // starting a new level.
    add(level + 1, carried.data(), open[level].Number(), open[level]->PageKeyTotal());
  }
}

// ---------------------------------------------------------------------------------------------
// Delete

void TIndexTree::DeleteKey(const uint8_t* key, uint32_t record) {
  // Same restart scheme as InsertKey: up to 65 attempts before corruption is raised.
  RequireUsable();
  for (int attempt = 0;; ++attempt) {
    try {
      DeleteOnce(key, record);
      return;
    } catch (const TTableChangedRetry&) {
      if (attempt >= kMaxRestarts) RaiseCorrupt();
    }
  }
}

// The record number stays the same while the key moves; the entry may land on another page with
// another sequence.
void TIndexTree::ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, uint32_t record) {
  DeleteKey(old_key, record);
  InsertKey(new_key, record);
}

void TIndexTree::DeleteOnce(const uint8_t* key, uint32_t record) {
  // Deleting from an empty index, or a key and record that are not present, is corruption.
  if (Empty()) RaiseCorrupt();  // the key must exist
  TPath path;
  DescendToFirst(key, path);
  if (!LocateEntry(key, record, path)) RaiseCorrupt();
  const int leaf = path.LeafLevel();
  // For counted indexes, every count on the path is checked before any is lowered, so a zero count
  // raises corruption before the tree changes.
  if (Counted()) {
    for (int level = 0; level < leaf; ++level)
      if (path.Pages[level]->SubtreeCount(path.Positions[level]) == 0) RaiseCorrupt();
  }
  for (int level = 0; level < leaf; ++level)
    path.Pages[level]->DecSubtreeCount(path.Positions[level]);
  TPageContent& page = *path.Pages[leaf];
  const uint16_t entry = path.Positions[leaf];
  page.RemoveEntry(entry);
  // A leaf that shrinks but keeps keys is left as it is; only an emptied leaf leaves the tree.
  // Removing a first entry changes the separators above.
  if (page.KeyCount() == 0) {
    DropEmptyPage(path, leaf);
  } else if (entry == 1) {
    path.Positions[leaf] = 1;
    FixSeparators(path, leaf);
  }
}

// Joins the page's neighbours to each other, after checking that each still links back to the
// page.
void TIndexTree::UnlinkFromSiblings(const TPinnedPage& page) {
  const uint32_t prev = page->PrevPage();
  const uint32_t next = page->NextPage();
  if (prev != 0) {
    TPinnedPage left;
    FetchLevelSibling(prev, *page, left);
    if (left->NextPage() != page.Number()) RaiseCorrupt();
    left->SetNextPage(next);
  }
  if (next != 0) {
    TPinnedPage right;
    FetchLevelSibling(next, *page, right);
    if (right->PrevPage() != page.Number()) RaiseCorrupt();
    right->SetPrevPage(prev);
  }
}

// An emptied root leaves the index empty (root 0). Any other empty page is unlinked, freed, and
// its entry removed from the parent.
void TIndexTree::DropEmptyPage(TPath& path, int level) {
  TPinnedPage& page = path.Pages[level];
  if (level == 0) {
    file_.FreePage(page);
    file_.SetRootOf(index_, 0);
    return;
  }
  UnlinkFromSiblings(page);
  file_.FreePage(page);
  RemoveBranchEntry(path, level - 1);
}

// Removes the entry of a freed child. If the branch then empties, the removal continues upward
// through DropEmptyPage; otherwise the branch may need rebalancing.
void TIndexTree::RemoveBranchEntry(TPath& path, int level) {
  TPageContent& page = *path.Pages[level];
  const uint16_t entry = path.Positions[level];
  page.RemoveEntry(entry);
  if (page.KeyCount() == 0) {
    DropEmptyPage(path, level);
    return;
  }
  if (entry == 1) {
    path.Positions[level] = 1;
    FixSeparators(path, level);
  }
  Rebalance(path, level);
}

// The root is never merged; it only loses levels that have a single child. For an underfull
// branch, the pair merges when its keys fit in fewer than one page's capacity, and otherwise the
// keys are shared out. Example at capacity 10: 3 + 6 merge; 3 + 8 give total 11 and are shared
// out.
void TIndexTree::Rebalance(TPath& path, int level) {
  if (level == 0) {
    CollapseRoot(path);
    return;
  }
  TPinnedPage& page = path.Pages[level];
  if (!page->IsUnderfull()) return;
  TPageContent& parent = *path.Pages[level - 1];
  const uint16_t entry = path.Positions[level - 1];
  // A sibling under the same parent: the previous one unless the page is the parent's first
  // entry. An only child has none; it stays as it is.
  bool use_left;
  if (entry > 1) {
    use_left = true;
  } else if (entry < parent.KeyCount()) {
    use_left = false;
  } else {
    return;
  }
  const uint16_t sibling_entry = use_left ? uint16_t(entry - 1) : uint16_t(entry + 1);
  const uint32_t sibling_number = parent.Pointer(sibling_entry);
  TPinnedPage sibling;
  FetchLevelSibling(sibling_number, *page, sibling);
  // The parent's neighbouring entry and the level links must name the same page; a mismatch is
  // corruption.
  const bool linked =
      use_left ? sibling->NextPage() == page.Number() && page->PrevPage() == sibling_number
               : sibling->PrevPage() == page.Number() && page->NextPage() == sibling_number;
  if (!linked) RaiseCorrupt();

  const uint32_t total = uint32_t(page->KeyCount()) + sibling->KeyCount();
  if (total < page->Capacity()) {
    // Merge into the sibling, which takes the page's place in the chain.
    if (use_left) {
      // The left sibling takes the page's keys at its end; its first key, and so its separator,
      // stays the same.
      if (sibling->MergeFromRight(*page) != VARSEK_NONE) RaiseCorrupt();
      const uint32_t next = page->NextPage();
      if (next != 0) {
        TPinnedPage after;
        FetchLevelSibling(next, *sibling, after);
        if (after->PrevPage() != page.Number()) RaiseCorrupt();
        after->SetPrevPage(sibling_number);
      }
      sibling->SetNextPage(next);
      parent.SetSubtreeCount(sibling_entry, sibling->PageKeyTotal());
    } else {
      if (sibling->MergeFromLeft(*page) != VARSEK_NONE) RaiseCorrupt();
      const uint32_t prev = page->PrevPage();
      if (prev != 0) {
        TPinnedPage before;
        FetchLevelSibling(prev, *sibling, before);
        if (before->NextPage() != page.Number()) RaiseCorrupt();
        before->SetNextPage(sibling_number);
      }
      sibling->SetPrevPage(prev);
      // The sibling now begins with the page's first key.
      parent.ReplaceKey(sibling_entry, sibling->Key(1));
      parent.SetSubtreeCount(sibling_entry, sibling->PageKeyTotal());
    }
    file_.FreePage(page);
    // This removes the parent's entry for the freed page, and it may empty or unbalance the parent
    // in turn.
    RemoveBranchEntry(path, level - 1);
    return;
  }

  // Even them out: the sibling keeps the larger half; the right page of the pair gets its new
  // first key as separator.
  const uint16_t keep = uint16_t((total + 1) / 2);
  if (use_left) {
    // The left page of the pair keeps keep entries. When the sibling is the right page, the page
    // keeps total - keep and the sibling gets the larger half.
    if (TPageContent::Redistribute(*sibling, *page, keep) != VARSEK_NONE) RaiseCorrupt();
    parent.ReplaceKey(entry, page->Key(1));
    parent.SetSubtreeCount(sibling_entry, sibling->PageKeyTotal());
    parent.SetSubtreeCount(entry, page->PageKeyTotal());
  } else {
    if (TPageContent::Redistribute(*page, *sibling, uint16_t(total - keep)) != VARSEK_NONE)
      RaiseCorrupt();
    parent.ReplaceKey(sibling_entry, sibling->Key(1));
    parent.SetSubtreeCount(entry, page->PageKeyTotal());
    parent.SetSubtreeCount(sibling_entry, sibling->PageKeyTotal());
  }
}

// While the root is a branch with a single entry, its child becomes the root and the old root is
// freed. The child's links are cleared because a root has no siblings.
void TIndexTree::CollapseRoot(TPath& path) {
  TPinnedPage root = std::move(path.Pages[0]);
  for (int depth = 1; root->IsBranch() && root->KeyCount() == 1; ++depth) {
    if (depth >= kMaxTreeDepth) RaiseCorrupt();
    TPinnedPage child;
    FetchChild(root->Pointer(1), child);
    child->SetPageType(child->IsLeaf() ? kPageRootLeaf : kPageRootBranch);
    child->SetPrevPage(0);
    child->SetNextPage(0);
    file_.SetRootOf(index_, child.Number());
    file_.FreePage(root);
    root = std::move(child);
  }
}

}  // namespace varsek
