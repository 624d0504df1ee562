// The index file's layouts and the content of one B-tree page.
//
// The index file starts with a 512-byte header, then 32 index descriptor slots of 768 bytes,
// then the pages, numbered from 1. A page image is a 13-byte page header followed by its
// encoded entries. In memory a page keeps its entries decoded: every key at full length, its
// pointer (child page or physical record number) and subtree count, plus the two working bytes
// of leaf compression (leading bytes shared with the previous key, trailing zeros dropped).
// Keys are therefore reached by position in constant time, so searching a page never decodes
// anything; the compression matters only when a page is loaded or stored and for the byte
// accounting (`UsedBytes`) that decides when a compressed leaf is full.
//
// Everything here works on memory only. Decoding checks every length and count against the
// page; a damaged page yields VARSEK_INDEXCORRUPT, which the index file raises with the table's
// name. Entry positions are 1-based; a position outside the page is a caller's fault and throws
// std::out_of_range.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/blowfish.h"
#include "engine/storage/md5.h"
#include "engine/storage/table_header.h"

namespace varsek {

// ---------------------------------------------------------------------------------------------
// Index file layout.

namespace index_header {
inline constexpr size_t kSize = 512;
inline constexpr size_t kChangeCounter = 0;
inline constexpr size_t kFormatVersion = 8;
inline constexpr size_t kSignatureDigest = 9;
inline constexpr size_t kFirstFreePage = 25;
inline constexpr size_t kNextPageNumber = 29;
inline constexpr size_t kSecondaryIndexCount = 33;
inline constexpr size_t kRootPages = 34;    // 32 x 32-bit, slot k at 34 + 4k
inline constexpr size_t kParamPages = 162;  // 32 x 32-bit, slot k at 162 + 4k
inline constexpr size_t kWorkingFlag = 290;
}  // namespace index_header

inline constexpr uint64_t kIndexDescriptorsStart = 512;
inline constexpr uint64_t kIndexPagesStart = 25088;  // 512 + 32 x 768

inline constexpr uint64_t IndexDescriptorOffset(int slot) {
  return kIndexDescriptorsStart + uint64_t(index_descriptor::kSize) * uint64_t(slot);
}
// Byte offset of page `page` (>= 1).
inline constexpr uint64_t IndexPageOffset(uint32_t page, uint32_t page_size) {
  return kIndexPagesStart + uint64_t(page - 1) * page_size;
}

struct TIndexFileHeader {
  int32_t ChangeCounter = 0;
  uint8_t FormatVersion = kCurrentFormatVersion;
  Md5Digest SignatureDigest{};
  uint32_t FirstFreePage = 0;   // head of the free page chain, 0 = none
  uint32_t NextPageNumber = 1;  // page count + 1
  uint8_t SecondaryIndexCount = 0;
  std::array<uint32_t, kIndexSlotCount> RootPages{};   // 0 = empty index
  std::array<uint32_t, kIndexSlotCount> ParamPages{};  // slot 31: full-text parameter chain
  uint8_t WorkingFlag = 0;  // written from the in-memory changed flag; ignored when read

  // Pages in the file (NextPageNumber - 1, 0 for a damaged NextPageNumber of 0).
  uint32_t UnitCount() const { return NextPageNumber == 0 ? 0 : NextPageNumber - 1; }
  // 0, or a page the file holds.
  bool IsValidPageNumber(uint32_t page) const { return page <= UnitCount(); }

  void Encode(uint8_t* out) const;  // writes all 512 bytes; reserved bytes are zero
  static TIndexFileHeader Decode(const uint8_t* in);
};

// The page-number part of the index file's consistency check: the free chain head, and the
// root and parameter head of slot 0, the secondary slots and slot 31 must be valid page numbers,
// and there are at most 30 secondary indexes. 0 or VARSEK_HEADERCORRUPT.
uint16_t CheckIndexHeaderPages(const TIndexFileHeader& header);

// ---------------------------------------------------------------------------------------------
// Page image.

namespace index_page {
inline constexpr size_t kHeaderSize = 13;
inline constexpr size_t kPageType = 0;
inline constexpr size_t kKeyCount = 1;
inline constexpr size_t kPrevPage = 3;
inline constexpr size_t kNextPage = 7;  // free page: next free page; parameter page: next page
inline constexpr size_t kUsedBytes = 11;
}  // namespace index_page

inline constexpr uint8_t kPageRootBranch = 0;
inline constexpr uint8_t kPageBranch = 1;
inline constexpr uint8_t kPageLeaf = 2;
inline constexpr uint8_t kPageRootLeaf = 3;
inline constexpr uint8_t kPageTextParams = 4;

// The largest leading-duplicate and trailing-zero counts of a compressed leaf entry.
inline constexpr uint8_t kMaxCompressionCount = 254;
// Paths through a tree longer than this are a damaged index.
inline constexpr int kMaxTreeDepth = 64;
// Entries one page may hold in memory (KeyCount + 1 must stay a 16-bit position).
inline constexpr size_t kMaxPageEntries = 65534;

// The 13-byte page header as stored.
struct TIndexPageHeader {
  uint8_t PageType = kPageRootBranch;
  uint16_t KeyCount = 0;
  uint32_t PrevPage = 0;
  uint32_t NextPage = 0;
  uint16_t UsedBytes = 0;

  void Encode(uint8_t* out) const;
  static TIndexPageHeader Decode(const uint8_t* in);
};

// What a page takes from its index's descriptor (Init(IndexNumber)), and the page size.
struct TPageShape {
  uint16_t KeyLength = 0;  // 0: a page fetched for no index (free page), kept raw
  bool Unique = false;
  bool TextIndex = false;  // branch entries carry no subtree counts
  uint8_t KeyCompression = kCompressionNone;
  uint32_t PageSize = 0;

  static TPageShape ForIndex(const TIndexDescriptor& index, uint32_t page_size);
  static TPageShape NoIndex(uint32_t page_size);

  // Bytes for entries (page size - 13).
  uint32_t EntryArea() const { return PageSize > index_page::kHeaderSize ? PageSize - 13 : 0; }
  // A key length and compression that pages of this size can hold (at least two branch
  // entries; keys at most a third of the area plus the RecordID suffix).
  bool IsValid() const;
  bool operator==(const TPageShape&) const = default;
};

// Result of an in-page search: a position 0 .. KeyCount + 1 and whether the entry there
// compares equal to the search key.
struct TPageSearch {
  uint16_t Position = 0;
  bool Exact = false;
};

// ---------------------------------------------------------------------------------------------
// Page content: the decoded page header and entries of one index page.
//
// Leaf and branch pages (types 0 to 3) of an index keep their entries decoded. A parameter page
// (type 4), or any page fetched for no index (key length 0), keeps its entry area raw, so that
// storing it writes back exactly what was read; such a page has no positional entries.
//
// Every change marks the content dirty (setters only when the value changes); loading, storing
// and Init clear the flag. The page buffer of the cache wraps this class and adds its number,
// pin count and encryption.
class TPageContent {
 public:
  // Empties the page for an index: header zeroed (type 0, no entries, no links), not dirty.
  void Init(const TPageShape& shape);

  // Takes a plaintext page image of Shape().PageSize bytes. 0, or VARSEK_INDEXCORRUPT for a
  // type byte above 4, a key count or entry lengths that do not fit the page, counts of shared
  // or dropped bytes that the key cannot have, a first entry that refers to a predecessor, or a
  // compressed leaf whose UsedBytes differs from its entries; the content is then empty.
  [[nodiscard]] uint16_t LoadFromImage(const uint8_t* image);
  // Writes the plaintext page image (PageSize bytes; the bytes after the last entry are zero)
  // and clears Dirty. VARSEK_INDEXCORRUPT, writing nothing, when the entries do not fit.
  // The entry area is kept encoded between calls: only the entries changed since the last load
  // or store are encoded again; the encoded entries after them move as a block.
  [[nodiscard]] uint16_t StoreToImage(uint8_t* image);

  const TPageShape& Shape() const { return shape_; }
  bool Dirty() const { return dirty_; }
  void SetDirty(bool dirty) { dirty_ = dirty; }

  // Page header.
  uint8_t PageType() const { return type_; }
  // Changing between leaf and branch types recodes the entries for the new kind; changing to or
  // from the parameter type drops the entries or the raw area.
  void SetPageType(uint8_t type);
  bool IsLeaf() const { return type_ == kPageLeaf || type_ == kPageRootLeaf; }
  bool IsBranch() const { return type_ == kPageRootBranch || type_ == kPageBranch; }
  bool IsRoot() const { return type_ == kPageRootBranch || type_ == kPageRootLeaf; }
  bool IsRaw() const { return raw_mode_; }
  uint16_t KeyCount() const { return raw_mode_ ? raw_key_count_ : uint16_t(info_.size()); }
  // Drops entries from the end down to n (n <= KeyCount); on a raw page sets the stored count.
  void SetKeyCount(uint16_t n);
  uint32_t PrevPage() const { return prev_; }
  void SetPrevPage(uint32_t page);
  uint32_t NextPage() const { return next_; }
  void SetNextPage(uint32_t page);
  // Total encoded bytes of the entries of a compressed leaf; 0 for other pages.
  uint16_t UsedBytes() const;

  // Kinds of entries.
  bool HasSubtreeCounts() const { return IsBranch() && !shape_.TextIndex; }
  bool IsCompressedLeaf() const { return IsLeaf() && compression_ != kCompressionNone; }

  // Entries (1-based positions).
  const uint8_t* Key(uint16_t i) const { return keys_.data() + size_t(Index(i)) * key_length_; }
  uint32_t Pointer(uint16_t i) const { return info_[Index(i)].Pointer; }
  void SetPointer(uint16_t i, uint32_t value);
  // Leaves answer 1; text-index branch pages keep no counts and answer 0.
  uint32_t SubtreeCount(uint16_t i) const;
  // No effect on leaves and text-index pages.
  void SetSubtreeCount(uint16_t i, uint32_t value);
  void IncSubtreeCount(uint16_t i);
  void DecSubtreeCount(uint16_t i);
  // KeyCount for a leaf; the sum of the subtree counts for a branch.
  uint32_t PageKeyTotal() const;
  // Keys in front of entry i (i in 1 .. KeyCount + 1): i - 1 on a leaf, the counts of entries
  // 1 .. i - 1 on a branch.
  uint32_t KeysBefore(uint16_t i) const;
  // Leading bytes shared with the previous key and trailing zeros dropped, as encoded.
  uint8_t DuplicateCount(uint16_t i) const { return info_[Index(i)].Duplicates; }
  uint8_t TrailingZeroCount(uint16_t i) const { return info_[Index(i)].TrailingZeros; }
  // Encoded bytes of entry i in this page.
  uint32_t EntrySize(uint16_t i) const { return SizeOf(info_[Index(i)]); }

  // Inserts a key after `position` (0 .. KeyCount) and advances `position` to the new entry.
  // The key may point into this page. Throws std::length_error beyond kMaxPageEntries.
  void InsertEntry(uint16_t& position, const uint8_t* key, uint32_t pointer,
                   uint32_t subtree_count = 0);
  void ReplaceKey(uint16_t i, const uint8_t* key);
  void RemoveEntry(uint16_t i);

  // Searches with compare(entryKey, searchKey) -> < 0, 0, > 0 (the index's key comparison,
  // over whatever length the caller binds). Binary search; no allocation.
  // SearchLast: the last entry not greater than the key (0 when every entry is greater).
  template <class Compare>
  TPageSearch SearchLast(const uint8_t* key, Compare&& compare) const;
  // SearchFirst: the first entry not smaller than the key (KeyCount + 1 when none is).
  template <class Compare>
  TPageSearch SearchFirst(const uint8_t* key, Compare&& compare) const;

  // Space. Capacity: entries that fit a branch page with counts ((area) / (KeyLength + 8)) or
  // any other page ((area) / (KeyLength + 4)).
  uint32_t Capacity() const;
  // Bytes the entries take when encoded, and what remains of the area (negative when over).
  uint32_t EncodedBytes() const;
  int32_t FreeBytes() const { return int32_t(shape_.EntryArea()) - int32_t(EncodedBytes()); }
  // Branch pages and uncompressed leaves: KeyCount above Capacity; compressed leaves:
  // UsedBytes above the entry area.
  bool IsOverfull() const;
  // Fewer entries than half the capacity (the test for merging branch pages).
  bool IsUnderfull() const { return 2 * uint32_t(KeyCount()) < Capacity(); }

  // Recomputes the compression of every entry and UsedBytes.
  void RecountUsedBytes();

  // Splits an overfull page: this page (number thisNumber) keeps the first n - n div 2 entries,
  // `right` (re-initialised with this shape, number rightNumber) gets the rest and goes to the
  // right of this page: right.PrevPage = thisNumber, right.NextPage = the former NextPage,
  // NextPage = rightNumber. The caller sets the former right neighbour's PrevPage to
  // rightNumber. Both pages become type 1 (branch) or 2 (leaf). Compressed leaves are then
  // balanced by bytes; VARSEK_INDEXCORRUPT when the receiving page overflows.
  [[nodiscard]] uint16_t Split(TPageContent& right, uint32_t this_number, uint32_t right_number);

  // Underfull pages (links, freeing and parent entries are the caller's). Both pages must be
  // of the same index and kind (both leaves or both branches), else VARSEK_INDEXCORRUPT.
  // Appends every entry of the right sibling to this page, emptying it; VARSEK_INDEXCORRUPT,
  // moving nothing, when the result would be overfull.
  [[nodiscard]] uint16_t MergeFromRight(TPageContent& right);
  // Puts every entry of the left sibling in front of this page's, emptying it; same failure.
  [[nodiscard]] uint16_t MergeFromLeft(TPageContent& left);
  // Moves entries across the boundary of two neighbours so that `left` holds leftCount of
  // their entries; VARSEK_INDEXCORRUPT when leftCount exceeds their total or a page would be
  // overfull (the pages are then left as they were).
  [[nodiscard]] static uint16_t Redistribute(TPageContent& left, TPageContent& right,
                                             uint16_t left_count);

  // Raw entry area of a parameter page or a page fetched for no index (EntryArea() bytes).
  std::span<const uint8_t> RawArea() const { return raw_; }
  // Writable raw area; marks the page dirty.
  std::span<uint8_t> MutableRawArea();

  // Same header and entries (or raw area).
  bool SameAs(const TPageContent& other) const;

 private:
  struct TEntryInfo {
    uint32_t Pointer = 0;
    uint32_t SubtreeCount = 0;
    uint8_t Duplicates = 0;
    uint8_t TrailingZeros = 0;
  };

  size_t Index(uint16_t i) const {
    if (i == 0 || i > info_.size()) ThrowPosition(i);
    return size_t(i) - 1;
  }
  [[noreturn]] void ThrowPosition(uint16_t i) const;
  // A search range this small has its entry information fetched ahead.
  static constexpr size_t kSearchInfoPrefetch = 8;
  void PrefetchSearchStep(const uint8_t* keys, size_t length, size_t low, size_t count,
                          size_t half) const;
  // The invariants of the decoded entries: one key per entry, at most kMaxPageEntries of them,
  // none on a raw page; on a compressed leaf UsedBytes is the sum of the entry sizes and the
  // first entry shares nothing, on other pages no entry counts shared or dropped bytes.
  bool EntriesConsistent() const;
  bool UsesDuplicates() const;
  bool UsesTrailingZeros() const;
  uint32_t SizeOf(const TEntryInfo& info) const;
  uint32_t PlainEntrySize() const;
  // Recomputes the compression of entry at zero-based index k against its predecessor.
  void Recompress(size_t k);
  void ComputeCompression(const uint8_t* key, const uint8_t* previous, uint8_t& duplicates,
                          uint8_t& trailing_zeros) const;
  uint32_t SizeAfterJoin(const TPageContent& left, const TPageContent& right) const;
  bool SameKind(const TPageContent& other) const;
  // Moves `count` entries starting at zero-based `from` of `source` into this page in front of
  // zero-based `to`, recomputing the compression at the seams.
  void TakeEntries(TPageContent& source, size_t from, size_t count, size_t to);
  void SetModeForType();
  // The encoded area must be written whole at the next store.
  void StaleAll() { all_stale_ = true; }
  // Entries [first, last) (zero-based, as they stand before the change) are about to change or
  // go, or new entries are about to come in front of `first` (last == first). Called before
  // the change, while every entry outside the stale window still has its encoded size.
  void MarkStale(size_t first, size_t last);
  // After the change: entries came (count > 0) or went (count < 0) inside the stale window.
  void StaleCountChanged(ptrdiff_t count) {
    if (!all_stale_) stale_end_ = uint32_t(ptrdiff_t(stale_end_) + count);
  }
  // The encoded bytes of entries [first, last).
  uint32_t SizeOfRange(size_t first, size_t last) const;
  // Encodes entries [first, last) at `offset` of `area`; returns the end offset.
  uint32_t EncodeEntries(uint8_t* area, size_t first, size_t last, uint32_t offset) const;
  uint16_t DecodeEntries(const uint8_t* area, uint16_t count, uint16_t stored_used_bytes);

  TPageShape shape_;
  uint16_t key_length_ = 0;
  uint8_t compression_ = kCompressionNone;  // 0 for unknown compression codes
  bool raw_mode_ = true;
  bool dirty_ = false;

  uint8_t type_ = kPageRootBranch;
  uint32_t prev_ = 0;
  uint32_t next_ = 0;
  uint32_t used_bytes_ = 0;     // compressed leaves: sum of the entry sizes
  uint16_t raw_key_count_ = 0;  // raw pages: the stored count
  uint16_t raw_used_bytes_ = 0;

  std::vector<uint8_t> keys_;  // KeyCount x KeyLength
  std::vector<TEntryInfo> info_;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> scratch_key_;

  // The encoded entry area as last loaded or stored, and what changed since. Unless all_stale_,
  // the entries outside the stale window [stale_first_, stale_end_) keep their encoded bytes:
  // those in front of it at their place, those after it (the tail) as one block that starts at
  // tail_at_ and ends at tail_end_, where the last store put it. The window starts at byte
  // stale_at_. When the window is empty and stale_at_ == tail_at_, the area is up to date.
  // Every byte from zero_from_ on is zero.
  std::vector<uint8_t> encoded_;
  bool all_stale_ = true;
  uint32_t stale_first_ = 0;
  uint32_t stale_end_ = 0;
  uint32_t stale_at_ = 0;
  uint32_t tail_at_ = 0;
  uint32_t tail_end_ = 0;
  uint32_t zero_from_ = 0;
};

// Both searches halve the range (written as a select on the comparison, whose outcome a random
// lookup cannot predict); the flag comes from one more comparison at the end. Each step asks
// for the keys the next step may compare (one in each half) while it compares its own, so that
// a page outside the processor's caches costs about one memory latency per step instead of
// two; the entry information the caller reads next is asked for once the range fits in a few
// cache lines.
template <class Compare>
TPageSearch TPageContent::SearchLast(const uint8_t* key, Compare&& compare) const {
  const uint8_t* keys = keys_.data();
  const size_t length = key_length_;
  size_t low = 0, count = info_.size();  // entries [0, low) are <= key
  while (count > 0) {
    const size_t half = count / 2;
    PrefetchSearchStep(keys, length, low, count, half);
    const bool not_above = compare(keys + (low + half) * length, key) <= 0;
    low = not_above ? low + half + 1 : low;
    count = not_above ? count - half - 1 : half;
  }
  const bool exact = low > 0 && compare(keys + (low - 1) * length, key) == 0;
  return {uint16_t(low), exact};
}

template <class Compare>
TPageSearch TPageContent::SearchFirst(const uint8_t* key, Compare&& compare) const {
  const uint8_t* keys = keys_.data();
  const size_t length = key_length_;
  size_t low = 0, count = info_.size();  // entries [0, low) are < key
  while (count > 0) {
    const size_t half = count / 2;
    PrefetchSearchStep(keys, length, low, count, half);
    const bool below = compare(keys + (low + half) * length, key) < 0;
    low = below ? low + half + 1 : low;
    count = below ? count - half - 1 : half;
  }
  const bool exact = low < info_.size() && compare(keys + low * length, key) == 0;
  return {uint16_t(low + 1), exact};
}

// Inlined always: left a call, the compiler finds it free of effects and drops it.
[[gnu::always_inline]] inline void TPageContent::PrefetchSearchStep(const uint8_t* keys,
                                                                    size_t length, size_t low,
                                                                    size_t count,
                                                                    size_t half) const {
  // The next probe is the middle of [low, low + half) or of [low + half + 1, low + count);
  // a range of a cache line or two is in the cache already.
  if (count * length > 128) {
    __builtin_prefetch(keys + (low + half / 2) * length);
    __builtin_prefetch(keys + (low + half + 1 + (count - half - 1) / 2) * length);
  }
  // The answer lies in [low - 1, low + count]: its entry information spans at most three lines.
  if (count <= kSearchInfoPrefetch && 2 * count + 2 > kSearchInfoPrefetch) {  // once or twice
    const TEntryInfo* info = info_.data();
    const size_t first = low > 0 ? low - 1 : 0;
    const size_t last = std::min(low + count, info_.size() - 1);
    __builtin_prefetch(info + first);
    __builtin_prefetch(info + (first + last) / 2);
    __builtin_prefetch(info + last);
  }
}

// ---------------------------------------------------------------------------------------------
// Full-text parameter chain: the stop words and the two character sets as one byte stream over
// the entry areas of the chain's pages (type 4). Each 32-bit length and each item lies whole in
// one page; a piece that does not fit in the rest of a page starts the next one.

struct TTextIndexParams {
  std::vector<std::string> StopWords;
  std::array<uint8_t, 32> SpaceChars{};    // bit c of byte c div 8: character c is a space
  std::array<uint8_t, 32> IncludeChars{};  // bit c of byte c div 8: character c is included
};

// The entry areas of the chain, each `areaSize` bytes (at least 36; zero after the stream).
// Stop words longer than an area are cut to the area size.
std::vector<std::vector<uint8_t>> EncodeTextIndexParams(const TTextIndexParams& params,
                                                        uint32_t area_size);
// Reads the stream from the chain's areas in order. 0, or VARSEK_INDEXCORRUPT for a negative
// stop-word count, a length that does not fit an area, a set length other than 32, or a stream
// that runs past the last area.
[[nodiscard]] uint16_t DecodeTextIndexParams(std::span<const std::span<const uint8_t>> areas,
                                             TTextIndexParams& params);

}  // namespace varsek
