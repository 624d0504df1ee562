/*
 * Converts an index file's header and its pages between their little-endian on-disk images and
 * in-memory form, and carries out the edits on the branch and leaf pages of an index. TPageContent
 * holds a page's entries as one flat key array plus, per entry, a pointer, a subtree count and
 * leaf compression counts. For a zero key length or a text parameter page it holds an opaque raw
 * area instead. Every edit calls MarkStale before it touches entries, so StoreToImage can
 * re-encode only the changed window of encoded_ and shift the untouched tail behind it. Merging,
 * redistributing and splitting move entries between two pages of the same kind through
 * TakeEntries, and the text index parameters are serialized into a chain of fixed-size areas.
 */
#include "engine/storage/index_page.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/util/debug_assert.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {

// ---------------------------------------------------------------------------------------------
// Index file header.

void TIndexFileHeader::Encode(uint8_t* out) const {
  // Zeroing the whole header first leaves every byte that no field covers at zero, so the image
  // depends only on the fields.
  std::memset(out, 0, index_header::kSize);
  le::PutI32(out + index_header::kChangeCounter, ChangeCounter);
  le::PutU8(out + index_header::kFormatVersion, FormatVersion);
  std::memcpy(out + index_header::kSignatureDigest, SignatureDigest.data(), SignatureDigest.size());
  le::PutU32(out + index_header::kFirstFreePage, FirstFreePage);
  le::PutU32(out + index_header::kNextPageNumber, NextPageNumber);
  le::PutU8(out + index_header::kSecondaryIndexCount, SecondaryIndexCount);
  // Each of the kIndexSlotCount slots stores a root page number and a parameter page number, 4
  // bytes each, in two parallel arrays.
  for (int k = 0; k < kIndexSlotCount; ++k) {
    le::PutU32(out + index_header::kRootPages + 4 * k, RootPages[k]);
    le::PutU32(out + index_header::kParamPages + 4 * k, ParamPages[k]);
  }
  le::PutU8(out + index_header::kWorkingFlag, WorkingFlag);
}

// Fields are taken as stored, without checks; CheckIndexHeaderPages validates the page numbers
// separately.
TIndexFileHeader TIndexFileHeader::Decode(const uint8_t* in) {
  TIndexFileHeader header;
  header.ChangeCounter = le::GetI32(in + index_header::kChangeCounter);
  header.FormatVersion = le::GetU8(in + index_header::kFormatVersion);
  std::memcpy(header.SignatureDigest.data(), in + index_header::kSignatureDigest,
              header.SignatureDigest.size());
  header.FirstFreePage = le::GetU32(in + index_header::kFirstFreePage);
  header.NextPageNumber = le::GetU32(in + index_header::kNextPageNumber);
  header.SecondaryIndexCount = le::GetU8(in + index_header::kSecondaryIndexCount);
  for (int k = 0; k < kIndexSlotCount; ++k) {
    header.RootPages[k] = le::GetU32(in + index_header::kRootPages + 4 * k);
    header.ParamPages[k] = le::GetU32(in + index_header::kParamPages + 4 * k);
  }
  header.WorkingFlag = 0;  // the working flag is not read back
  return header;
}

// Returns VARSEK_HEADERCORRUPT at the first bad value and VARSEK_NONE otherwise. A zero
// NextPageNumber and a secondary count above kMaxSecondaryIndexes are rejected before any slot is
// read, which also bounds the slot loop below.
uint16_t CheckIndexHeaderPages(const TIndexFileHeader& header) {
  if (header.NextPageNumber == 0) return VARSEK_HEADERCORRUPT;
  if (header.SecondaryIndexCount > kMaxSecondaryIndexes) return VARSEK_HEADERCORRUPT;
  if (!header.IsValidPageNumber(header.FirstFreePage)) return VARSEK_HEADERCORRUPT;
  auto slot_valid = [&](int k) {
    return header.IsValidPageNumber(header.RootPages[k]) &&
           header.IsValidPageNumber(header.ParamPages[k]);
  };
  // Slots 0 through SecondaryIndexCount inclusive are checked, one more slot than the count: with
  // 2 secondary indexes, slots 0, 1 and 2. Of the slots beyond these, only the text index slot is
  // examined.
  for (int k = 0; k <= header.SecondaryIndexCount; ++k) {
    if (!slot_valid(k)) return VARSEK_HEADERCORRUPT;
  }
  if (!slot_valid(kTextIndexSlot)) return VARSEK_HEADERCORRUPT;
  return VARSEK_NONE;
}

// ---------------------------------------------------------------------------------------------
// Page header and shape.

void TIndexPageHeader::Encode(uint8_t* out) const {
  le::PutU8(out + index_page::kPageType, PageType);
  le::PutU16(out + index_page::kKeyCount, KeyCount);
  le::PutU32(out + index_page::kPrevPage, PrevPage);
  le::PutU32(out + index_page::kNextPage, NextPage);
  le::PutU16(out + index_page::kUsedBytes, UsedBytes);
}

// Reads the header as stored; LoadFromImage rejects an unknown page type afterwards.
TIndexPageHeader TIndexPageHeader::Decode(const uint8_t* in) {
  TIndexPageHeader header;
  header.PageType = le::GetU8(in + index_page::kPageType);
  header.KeyCount = le::GetU16(in + index_page::kKeyCount);
  header.PrevPage = le::GetU32(in + index_page::kPrevPage);
  header.NextPage = le::GetU32(in + index_page::kNextPage);
  header.UsedBytes = le::GetU16(in + index_page::kUsedBytes);
  return header;
}

TPageShape TPageShape::ForIndex(const TIndexDescriptor& index, uint32_t page_size) {
  TPageShape shape;
  shape.KeyLength = index.KeyLength;
  shape.Unique = index.Unique;
  shape.TextIndex = index.TextIndex;
  shape.KeyCompression = index.KeyCompression;
  shape.PageSize = page_size;
  return shape;
}

TPageShape TPageShape::NoIndex(uint32_t page_size) {
  TPageShape shape;
  shape.PageSize = page_size;
  return shape;
}

// A key-less shape only needs a positive entry area. Otherwise the compression must be known, the
// key may take at most a third of the area plus the RecordID suffix, and two entries of key plus 8
// bytes must fit. With a 100-byte area the first bound allows 33 + kRecordIDSuffixSize bytes and
// the second 42.
bool TPageShape::IsValid() const {
  if (KeyLength == 0) return EntryArea() > 0;
  return KeyCompression <= kCompressionFull && EntryArea() > 0 &&
         KeyLength <= EntryArea() / 3 + kRecordIDSuffixSize &&
         2 * (uint32_t(KeyLength) + 8) <= EntryArea();
}

// ---------------------------------------------------------------------------------------------
// Page content: state and header.

void TPageContent::Init(const TPageShape& shape) {
  // Resets the page to an empty root branch page with this shape and no links; encoded_ keeps its
  // bytes and size.
  shape_ = shape;
  key_length_ = shape.KeyLength;
  // An unknown compression value is treated as none here rather than rejected; LoadFromImage still
  // fails such a shape through IsValid.
  compression_ = shape.KeyCompression <= kCompressionFull ? shape.KeyCompression : 0;
  type_ = kPageRootBranch;
  prev_ = 0;
  next_ = 0;
  used_bytes_ = 0;
  raw_key_count_ = 0;
  raw_used_bytes_ = 0;
  keys_.clear();
  info_.clear();
  SetModeForType();
  zero_from_ = uint32_t(encoded_.size());  // whatever an earlier page left there
  dirty_ = false;
}

// Raw mode holds for a zero key length or a text parameter page. Entering it drops all entries and
// gives a zeroed area of EntryArea bytes; leaving it drops the raw area and its header values.
// Either way the whole page is marked stale.
void TPageContent::SetModeForType() {
  StaleAll();
  raw_mode_ = key_length_ == 0 || type_ == kPageTextParams;
  if (raw_mode_) {
    keys_.clear();
    info_.clear();
    used_bytes_ = 0;
    raw_.assign(shape_.EntryArea(), 0);
  } else {
    raw_.clear();
    raw_key_count_ = 0;
    raw_used_bytes_ = 0;
  }
}

// Throws std::out_of_range naming the requested position and the current entry count.
void TPageContent::ThrowPosition(uint16_t i) const {
  throw std::out_of_range("index page entry " + std::to_string(i) + " of " +
                          std::to_string(info_.size()) + " requested");
}

void TPageContent::SetKeyCount(uint16_t n) {
  // In raw mode the count is only recorded. In entry mode it can only shrink: a larger count
  // throws, and an equal one changes nothing.
  if (raw_mode_) {
    if (raw_key_count_ != n) {
      raw_key_count_ = n;
      dirty_ = true;
    }
    return;
  }
  if (n > info_.size()) ThrowPosition(n);
  if (n == info_.size()) return;
  const size_t dropped = info_.size() - n;
  // Marking and the size subtraction come before the resize, while the dropped entries still
  // exist: MarkStale measures them and asserts that its range lies within info_. Cutting 5 entries
  // to 3 marks entries 3 and 4 and subtracts their two sizes.
  MarkStale(n, info_.size());
  if (IsCompressedLeaf()) {
    for (size_t k = n; k < info_.size(); ++k) used_bytes_ -= SizeOf(info_[k]);
  }
  info_.resize(n);
  StaleCountChanged(-ptrdiff_t(dropped));
  keys_.resize(size_t(n) * key_length_);
  dirty_ = true;
}

void TPageContent::SetPageType(uint8_t type) {
  if (type == type_) return;
  // The old mode and compressed state are captured before type_ changes, so they can be compared
  // with the new ones below.
  const bool was_raw = raw_mode_;
  const bool was_compressed = IsCompressedLeaf();
  type_ = type;
  dirty_ = true;
  StaleAll();  // the kind of entries and their encoding may change with the type
  const bool now_raw = key_length_ == 0 || type_ == kPageTextParams;
  if (now_raw != was_raw) {
    SetModeForType();  // entries or raw area do not carry over
  } else if (!now_raw && was_compressed != IsCompressedLeaf()) {
    RecountUsedBytes();
  }
}

void TPageContent::SetPrevPage(uint32_t page) {
  if (prev_ != page) {
    prev_ = page;
    dirty_ = true;
  }
}

void TPageContent::SetNextPage(uint32_t page) {
  if (next_ != page) {
    next_ = page;
    dirty_ = true;
  }
}

// The header's UsedBytes field has 16 bits, so the entry-mode total is clamped to 65535; in raw
// mode the header value is returned as loaded.
uint16_t TPageContent::UsedBytes() const {
  if (raw_mode_) return raw_used_bytes_;
  return uint16_t(std::min<uint32_t>(used_bytes_, std::numeric_limits<uint16_t>::max()));
}

// The page is marked dirty as soon as the span is handed out, because writes through it cannot be
// observed. In entry mode raw_ is empty, so the span is empty too.
std::span<uint8_t> TPageContent::MutableRawArea() {
  dirty_ = true;
  return raw_;
}

// Compares what a page stores: shape, type, links, counts, key bytes, raw area, and each entry's
// pointer, subtree count and compression counts. The encoding buffer, the stale window and the
// dirty flag are ignored.
bool TPageContent::SameAs(const TPageContent& other) const {
  return shape_ == other.shape_ && type_ == other.type_ && prev_ == other.prev_ &&
         next_ == other.next_ && KeyCount() == other.KeyCount() &&
         UsedBytes() == other.UsedBytes() && keys_ == other.keys_ && raw_ == other.raw_ &&
         std::equal(info_.begin(), info_.end(), other.info_.begin(), other.info_.end(),
                    [](const TEntryInfo& a, const TEntryInfo& b) {
                      return a.Pointer == b.Pointer && a.SubtreeCount == b.SubtreeCount &&
                             a.Duplicates == b.Duplicates && a.TrailingZeros == b.TrailingZeros;
                    });
}

// ---------------------------------------------------------------------------------------------
// Compression of leaf entries.
//
// Encoded entry by compression: NONE key, pointer; DUPBYTE d, key[d..], pointer; TRAILBYTE t,
// key without t zeros, pointer; FULL d, t, key[d..] without t zeros, pointer. The zeros are
// counted before the 4-byte RecordID suffix of a non-unique index, which is always kept.

bool TPageContent::UsesDuplicates() const {
  return IsCompressedLeaf() &&
         (compression_ == kCompressionDupByte || compression_ == kCompressionFull);
}

bool TPageContent::UsesTrailingZeros() const {
  return IsCompressedLeaf() &&
         (compression_ == kCompressionTrailByte || compression_ == kCompressionFull);
}

// Bytes of an uncompressed entry: the key, a 4-byte pointer, and a 4-byte subtree count on pages
// that keep counts.
uint32_t TPageContent::PlainEntrySize() const {
  return uint32_t(key_length_) + 4 + (HasSubtreeCounts() ? 4 : 0);
}

// A compressed leaf entry takes its count bytes (two under FULL, one otherwise), the key minus its
// shared and dropped bytes, and the pointer. A 20-byte key under FULL with 5 shared bytes and 3
// zeros gives 2 + 20 - 5 - 3 + 4 = 18.
uint32_t TPageContent::SizeOf(const TEntryInfo& info) const {
  if (!IsCompressedLeaf()) return PlainEntrySize();
  uint32_t count_bytes = compression_ == kCompressionFull ? 2 : 1;
  return count_bytes + key_length_ - info.Duplicates - info.TrailingZeros + 4;
}

void TPageContent::ComputeCompression(const uint8_t* key, const uint8_t* previous,
                                      uint8_t& duplicates, uint8_t& trailing_zeros) const {
  // Both counts start at zero. On a compressed leaf the prefix shared with `previous` is measured
  // only when there is a previous key, and the zero run that ends the key is measured after it;
  // each is capped at kMaxCompressionCount. Under FULL the zero run may not reach back into the
  // shared prefix.
  duplicates = 0;
  trailing_zeros = 0;
  if (!IsCompressedLeaf()) return;
  const uint32_t length = key_length_;
  if (previous != nullptr && UsesDuplicates()) {
    uint32_t limit = std::min<uint32_t>(length, kMaxCompressionCount);
    uint32_t d = 0;
    while (d < limit && key[d] == previous[d]) ++d;
    duplicates = uint8_t(d);
  }
  if (UsesTrailingZeros()) {
    uint32_t start = compression_ == kCompressionFull ? duplicates : 0;
    uint32_t end = length;  // zeros are counted backwards from here over [start, end)
    // For a non-unique index the zeros end before the RecordID suffix, and with fewer than 5 bytes
    // after `start` no zeros are dropped. A 12-byte key under FULL with 3 shared bytes has its
    // zeros counted over bytes 3..7, so zeros at 5..7 give 3.
    if (!shape_.Unique) {
      if (length - start < 5) return;
      end = length - kRecordIDSuffixSize;
    }
    uint32_t t = 0;
    while (t < kMaxCompressionCount && end - t > start && key[end - t - 1] == 0) ++t;
    trailing_zeros = uint8_t(t);
  }
}

// Recomputes entry k's counts against its current predecessor and adjusts used_bytes_ by the size
// difference. Out of range, or outside a compressed leaf, it does nothing, so callers may pass the
// index after the last entry. The entry is marked stale because its encoding may change.
void TPageContent::Recompress(size_t k) {
  if (k >= info_.size() || !IsCompressedLeaf()) return;
  MarkStale(k, k + 1);
  TEntryInfo& info = info_[k];
  used_bytes_ -= SizeOf(info);
  const uint8_t* key = keys_.data() + k * key_length_;
  const uint8_t* previous = k > 0 ? key - key_length_ : nullptr;
  ComputeCompression(key, previous, info.Duplicates, info.TrailingZeros);
  used_bytes_ += SizeOf(info);
}

// Backs the assertions: key bytes match the entry count, the count stays within kMaxPageEntries,
// raw mode has no entries, uncompressed entries carry no counts, the first entry shares nothing,
// no entry drops more than its key, and on a compressed leaf the sizes add up to used_bytes_.
bool TPageContent::EntriesConsistent() const {
  if (keys_.size() != info_.size() * key_length_ || info_.size() > kMaxPageEntries) return false;
  if (raw_mode_) return info_.empty();
  uint32_t used = 0;
  for (size_t k = 0; k < info_.size(); ++k) {
    const TEntryInfo& info = info_[k];
    if (!IsCompressedLeaf()) {
      if (info.Duplicates != 0 || info.TrailingZeros != 0) return false;
      continue;
    }
    if (k == 0 && info.Duplicates != 0) return false;
    if (info.Duplicates + info.TrailingZeros > key_length_) return false;
    used += SizeOf(info);
  }
  return !IsCompressedLeaf() || used == used_bytes_;
}

// Rebuilds every entry's counts in key order, each against the key before it, sums the sizes
// again, and marks the whole page stale.
void TPageContent::RecountUsedBytes() {
  StaleAll();
  used_bytes_ = 0;
  if (raw_mode_) return;
  for (size_t k = 0; k < info_.size(); ++k) {
    TEntryInfo& info = info_[k];
    if (IsCompressedLeaf()) {
      const uint8_t* key = keys_.data() + k * key_length_;
      ComputeCompression(key, k > 0 ? key - key_length_ : nullptr, info.Duplicates,
                         info.TrailingZeros);
      used_bytes_ += SizeOf(info);
    } else {
      info.Duplicates = 0;
      info.TrailingZeros = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Load and store.

uint16_t TPageContent::LoadFromImage(const uint8_t* image) {
  TIndexPageHeader header = TIndexPageHeader::Decode(image);
  // The shape is kept and everything else is reset, so a failed load leaves an empty page rather
  // than the previous entries.
  TPageShape shape = shape_;
  Init(shape);
  // An unknown page type or an invalid shape is rejected before anything is decoded.
  if (header.PageType > kPageTextParams || !shape.IsValid()) return VARSEK_INDEXCORRUPT;
  type_ = header.PageType;
  prev_ = header.PrevPage;
  next_ = header.NextPage;
  SetModeForType();
  const uint8_t* area = image + index_page::kHeaderSize;
  // A raw page is taken over whole: the header's count and used bytes are kept as given, and the
  // area is copied without checks.
  if (raw_mode_) {
    raw_key_count_ = header.KeyCount;
    raw_used_bytes_ = header.UsedBytes;
    std::memcpy(raw_.data(), area, raw_.size());
    return VARSEK_NONE;
  }
  uint16_t code = DecodeEntries(area, header.KeyCount, header.UsedBytes);
  if (code != VARSEK_NONE) {
    // A failed decode may have filled part of keys_ and info_; resetting drops them.
    Init(shape);
    return code;
  }
  VARSEK_ASSERT(EntriesConsistent());
  // Entries decode with the counts they were stored with, so they encode back to these bytes.
  encoded_.assign(area, area + shape.EntryArea());
  all_stale_ = false;
  // The window is empty and sits after the last entry, with an empty tail at the end of the
  // encoding, so the next store re-encodes only the entries marked stale by then.
  stale_first_ = stale_end_ = header.KeyCount;
  stale_at_ = tail_at_ = tail_end_ = EncodedBytes();
  zero_from_ = shape.EntryArea();  // bytes after the entries are zeroed at the next store
  return VARSEK_NONE;
}

// Rebuilds keys and entry info from the entry area and returns VARSEK_INDEXCORRUPT at the first
// mismatch, checking every count and length against the area before reading. Shared bytes are
// copied from the previous key, which is already whole, and dropped zeros are written back.
uint16_t TPageContent::DecodeEntries(const uint8_t* area, uint16_t count,
                                     uint16_t stored_used_bytes) {
  const uint32_t area_size = shape_.EntryArea();
  const uint32_t length = key_length_;
  const bool compressed = IsCompressedLeaf();
  const bool with_duplicates = UsesDuplicates();
  const bool with_trailing = UsesTrailingZeros();
  const bool with_counts = HasSubtreeCounts();

  // The smallest entry this page can hold bounds the count before anything is allocated.
  uint32_t count_bytes = (with_duplicates ? 1 : 0) + (with_trailing ? 1 : 0);
  uint32_t droppable =
      (with_duplicates ? kMaxCompressionCount : 0) + (with_trailing ? kMaxCompressionCount : 0);
  uint32_t smallest = compressed ? count_bytes + (length > droppable ? length - droppable : 0) + 4
                                 : PlainEntrySize();
  // The product is taken in 64 bits so a large count cannot wrap. With 24-byte plain entries and a
  // 4000-byte area, 166 entries pass (3984 bytes) and 167 fail (4008).
  if (uint64_t(count) * smallest > area_size) return VARSEK_INDEXCORRUPT;

  keys_.resize(size_t(count) * length);
  info_.resize(count);
  uint32_t offset = 0;
  uint32_t total = 0;
  for (size_t k = 0; k < count; ++k) {
    uint8_t* key = keys_.data() + k * length;
    TEntryInfo& info = info_[k];
    info = TEntryInfo{};
    if (!compressed) {
      // offset never passes area_size, since every advance is checked first, so these subtractions
      // cannot wrap.
      if (area_size - offset < PlainEntrySize()) return VARSEK_INDEXCORRUPT;
      std::memcpy(key, area + offset, length);
      offset += length;
      info.Pointer = le::GetU32(area + offset);
      offset += 4;
      if (with_counts) {
        info.SubtreeCount = le::GetU32(area + offset);
        offset += 4;
      }
      continue;
    }
    if (area_size - offset < count_bytes) return VARSEK_INDEXCORRUPT;
    uint32_t d = with_duplicates ? area[offset++] : 0;
    uint32_t t = with_trailing ? area[offset++] : 0;
    if (d > kMaxCompressionCount || t > kMaxCompressionCount || d > length) {
      return VARSEK_INDEXCORRUPT;
    }
    if (d > 0 && k == 0) return VARSEK_INDEXCORRUPT;  // nothing to share bytes with
    // Where the dropped zeros sit: before the RecordID suffix of a non-unique index whose key
    // part after the shared bytes is long enough (t counts from the entry's own start under
    // TRAILBYTE, which shares nothing).
    uint32_t start = compression_ == kCompressionFull ? d : 0;
    uint32_t zeros_end = length;
    if (!shape_.Unique) {
      if (length - start < 5) {
        if (t != 0) return VARSEK_INDEXCORRUPT;
      } else {
        zeros_end = length - kRecordIDSuffixSize;
      }
    }
    // The dropped zeros must fit between `start` and `zeros_end`, which also keeps d + t within
    // the key, so `stored` below cannot wrap.
    if (t > zeros_end - start) return VARSEK_INDEXCORRUPT;
    uint32_t stored = length - d - t;
    if (area_size - offset < stored + 4) return VARSEK_INDEXCORRUPT;
    if (d > 0) std::memcpy(key, key - length, d);
    if (t == 0) {
      std::memcpy(key + d, area + offset, stored);
    } else {
      // For a 12-byte non-unique key under FULL with d 3 and t 3, zeros_end is 8 and head 2. The 6
      // stored bytes fill key[3..4] and key[8..11], and key[5..7] is zeroed.
      uint32_t head = zeros_end - t - d;  // stored bytes before the zeros
      std::memcpy(key + d, area + offset, head);
      std::memset(key + d + head, 0, t);
      std::memcpy(key + zeros_end, area + offset + head, length - zeros_end);
    }
    offset += stored;
    info.Pointer = le::GetU32(area + offset);
    offset += 4;
    info.Duplicates = uint8_t(d);
    info.TrailingZeros = uint8_t(t);
    total += SizeOf(info);
  }
  if (compressed) {
    // The total of the decoded entry sizes must equal the header's UsedBytes exactly; any
    // difference means the header and the entries disagree.
    if (total != stored_used_bytes) return VARSEK_INDEXCORRUPT;
    used_bytes_ = total;
  }
  return VARSEK_NONE;
}

// Writes the header and the entry area into `image`. Entry mode keeps the last encoding in
// encoded_ and, unless everything is stale, re-encodes only the window of changed entries, then
// copies the whole area out. Returns VARSEK_INDEXCORRUPT, with the image untouched, when the page
// is smaller than its header or the entries exceed the area.
uint16_t TPageContent::StoreToImage(uint8_t* image) {
  VARSEK_ASSERT(EntriesConsistent());
  const uint32_t area_size = shape_.EntryArea();
  if (shape_.PageSize < index_page::kHeaderSize) return VARSEK_INDEXCORRUPT;
  TIndexPageHeader header;
  header.PageType = type_;
  header.KeyCount = KeyCount();
  header.PrevPage = prev_;
  header.NextPage = next_;
  header.UsedBytes = UsedBytes();
  uint8_t* area = image + index_page::kHeaderSize;
  if (raw_mode_) {
    header.Encode(image);
    std::memcpy(area, raw_.data(), area_size);
    dirty_ = false;
    return VARSEK_NONE;
  }
  if (EncodedBytes() > area_size) return VARSEK_INDEXCORRUPT;
  header.Encode(image);
  // A buffer of another size, which a page of another shape may have left, cannot be patched: it
  // is rebuilt zeroed and every entry is encoded.
  if (encoded_.size() != area_size) {
    encoded_.assign(area_size, 0);
    all_stale_ = true;
    zero_from_ = 0;
  }
  uint8_t* encoded = encoded_.data();
  uint32_t end;
  if (all_stale_) {
    end = EncodeEntries(encoded, 0, info_.size(), 0);
  } else {
    // The tail moves to follow the window's new bytes, then the window is encoded in front of
    // it (moving first: a growing window overlaps where the tail was).
    const uint32_t tail_length = tail_end_ - tail_at_;
    const uint32_t window_end = stale_at_ + SizeOfRange(stale_first_, stale_end_);
    // memmove is needed because source and target overlap when the window changes size by less
    // than the tail length. Replacing entry 10 (20 bytes at offset 200) with an 18-byte one, with
    // the encoding ending at 300, moves the 80-byte tail from 220 to 218, encodes the entry at
    // 200, and the end becomes 298.
    if (window_end != tail_at_ && tail_length > 0)
      std::memmove(encoded + window_end, encoded + tail_at_, tail_length);
    const uint32_t encoded_end = EncodeEntries(encoded, stale_first_, stale_end_, stale_at_);
    VARSEK_ASSERT(encoded_end == window_end);
    (void)encoded_end;
    end = window_end + tail_length;
  }
  VARSEK_ASSERT(end == EncodedBytes());
  // Bytes from the new end up to the old end (zero_from_) are cleared, so no old entry bytes
  // remain after a shrink; in the example these are bytes 298 and 299.
  if (end < zero_from_) std::memset(encoded + end, 0, zero_from_ - end);
  all_stale_ = false;
  // The window ends up empty at the last entry and the tail empty at the end, a state MarkStale
  // reads as up to date.
  stale_first_ = stale_end_ = uint32_t(info_.size());
  stale_at_ = tail_at_ = tail_end_ = zero_from_ = end;
  std::memcpy(area, encoded, area_size);
  dirty_ = false;
  return VARSEK_NONE;
}

uint32_t TPageContent::SizeOfRange(size_t first, size_t last) const {
  // Uncompressed entries are all PlainEntrySize bytes; compressed ones are summed using their
  // current counts.
  if (!IsCompressedLeaf()) return uint32_t(last - first) * PlainEntrySize();
  uint32_t size = 0;
  for (size_t k = first; k < last; ++k) size += SizeOf(info_[k]);
  return size;
}

// Keeps the invariant of the incremental encoding: encoded_ bytes before stale_at_ hold the
// entries before stale_first_ as they are, bytes from tail_at_ to tail_end_ hold the entries from
// stale_end_ on, and the entries between are re-encoded at the next store. It must run before
// entries in [first, last) change, since it measures them by their current sizes.
void TPageContent::MarkStale(size_t first, size_t last) {
  VARSEK_ASSERT(first <= last && last <= info_.size());
  if (all_stale_) return;
  // With nothing pending, the empty window moves to the change, and its byte offset shifts by the
  // entries passed over. A window at entry 5, offset 100, followed by MarkStale(3, 4) with 10-byte
  // entries, moves to entry 3 at offset 80; the widening below then sets the tail to 90 and
  // stale_end_ to 4.
  if (stale_first_ == stale_end_ && stale_at_ == tail_at_) {
    // Up to date: the window moves to the change, over entries whose bytes stay.
    if (first < stale_first_) {
      stale_at_ -= SizeOfRange(first, stale_first_);
    } else {
      stale_at_ += SizeOfRange(stale_first_, first);
    }
    tail_at_ = stale_at_;
    stale_first_ = stale_end_ = uint32_t(first);
  }
  // The window widens over the change; entries it takes in from the tail leave the block.
  if (first < stale_first_) {
    stale_at_ -= SizeOfRange(first, stale_first_);
    stale_first_ = uint32_t(first);
  }
  if (last > stale_end_) {
    tail_at_ += SizeOfRange(stale_end_, last);
    stale_end_ = uint32_t(last);
  }
}

// Writes entries [first, last) from `offset` in the layout DecodeEntries reads and returns the end
// offset. The zero region is found by the same rule as in ComputeCompression and DecodeEntries, so
// the three must agree.
uint32_t TPageContent::EncodeEntries(uint8_t* area, size_t first, size_t last,
                                     uint32_t offset) const {
  const uint32_t length = key_length_;
  const bool compressed = IsCompressedLeaf();
  for (size_t k = first; k < last; ++k) {
    const uint8_t* key = keys_.data() + k * length;
    const TEntryInfo& info = info_[k];
    if (!compressed) {
      std::memcpy(area + offset, key, length);
      offset += length;
      le::PutU32(area + offset, info.Pointer);
      offset += 4;
      if (HasSubtreeCounts()) {
        le::PutU32(area + offset, info.SubtreeCount);
        offset += 4;
      }
      continue;
    }
    uint32_t d = info.Duplicates;
    uint32_t t = info.TrailingZeros;
    if (UsesDuplicates()) area[offset++] = uint8_t(d);
    if (UsesTrailingZeros()) area[offset++] = uint8_t(t);
    if (t == 0) {
      std::memcpy(area + offset, key + d, length - d);
      offset += length - d;
    } else {
      uint32_t start = compression_ == kCompressionFull ? d : 0;
      uint32_t zeros_end =
          (!shape_.Unique && length - start >= 5) ? length - kRecordIDSuffixSize : length;
      uint32_t head = zeros_end - t - d;
      std::memcpy(area + offset, key + d, head);
      offset += head;
      std::memcpy(area + offset, key + zeros_end, length - zeros_end);
      offset += length - zeros_end;
    }
    le::PutU32(area + offset, info.Pointer);
    offset += 4;
  }
  return offset;
}

// ---------------------------------------------------------------------------------------------
// Entries.

void TPageContent::SetPointer(uint16_t i, uint32_t value) {
  // Positions are one-based: position i is entry i - 1, which is the one marked stale. An
  // unchanged value leaves the page clean.
  TEntryInfo& info = info_[Index(i)];
  if (info.Pointer != value) {
    MarkStale(size_t(i) - 1, i);
    info.Pointer = value;
    dirty_ = true;
  }
}

uint32_t TPageContent::SubtreeCount(uint16_t i) const {
  // Each leaf entry counts as one key; a branch page without subtree counts reports 0.
  const TEntryInfo& info = info_[Index(i)];
  if (IsLeaf()) return 1;
  return HasSubtreeCounts() ? info.SubtreeCount : 0;
}

void TPageContent::SetSubtreeCount(uint16_t i, uint32_t value) {
  TEntryInfo& info = info_[Index(i)];
  // Without subtree counts, or when the value is unchanged, the page stays as it is and clean.
  if (!HasSubtreeCounts() || info.SubtreeCount == value) return;
  MarkStale(size_t(i) - 1, i);
  info.SubtreeCount = value;
  dirty_ = true;
}

void TPageContent::IncSubtreeCount(uint16_t i) {
  // A page without subtree counts ignores the increment and stays clean; DecSubtreeCount below
  // behaves the same way.
  TEntryInfo& info = info_[Index(i)];
  if (!HasSubtreeCounts()) return;
  MarkStale(size_t(i) - 1, i);
  ++info.SubtreeCount;
  dirty_ = true;
}

void TPageContent::DecSubtreeCount(uint16_t i) {
  TEntryInfo& info = info_[Index(i)];
  if (!HasSubtreeCounts()) return;
  MarkStale(size_t(i) - 1, i);
  --info.SubtreeCount;
  dirty_ = true;
}

uint32_t TPageContent::PageKeyTotal() const {
  // A leaf without counts holds as many keys as entries; a branch without counts gives 0, because
  // the page alone does not hold its total.
  if (!HasSubtreeCounts()) return IsLeaf() ? uint32_t(info_.size()) : 0;
  uint32_t total = 0;
  for (const TEntryInfo& info : info_) total += info.SubtreeCount;
  return total;
}

uint32_t TPageContent::KeysBefore(uint16_t i) const {
  // Valid positions run from 1 to one past the last entry. A leaf has i - 1 keys before position
  // i; a branch sums the subtree counts of earlier entries, so with counts 5, 3 and 7,
  // KeysBefore(3) is 8.
  if (i == 0 || i > info_.size() + 1) ThrowPosition(i);
  if (IsLeaf()) return uint32_t(i) - 1;
  if (!HasSubtreeCounts()) return 0;
  uint32_t total = 0;
  for (size_t k = 0; k + 1 < i; ++k) total += info_[k].SubtreeCount;
  return total;
}

void TPageContent::InsertEntry(uint16_t& position, const uint8_t* key, uint32_t pointer,
                               uint32_t subtree_count) {
  // `position` is the number of entries the new one follows (0 puts it first) and comes back as
  // the new entry's one-based position. Throws std::out_of_range in raw mode or for a position
  // past the end, and std::length_error at kMaxPageEntries.
  if (raw_mode_ || position > info_.size()) ThrowPosition(position);
  if (info_.size() >= kMaxPageEntries) {
    throw std::length_error("index page entry count limit reached");
  }
  // The key may lie in this page, which the insertion below may move.
  if (key >= keys_.data() && key < keys_.data() + keys_.size()) {
    // Copying the key into scratch_key_ keeps its bytes valid while keys_.insert shifts or
    // reallocates them.
    scratch_key_.assign(key, key + key_length_);
    key = scratch_key_.data();
  }
  size_t k = position;
  // An empty stale range puts the window at the insertion point before the new entry exists.
  MarkStale(k, k);
  keys_.insert(keys_.begin() + k * key_length_, key, key + key_length_);
  TEntryInfo info;
  info.Pointer = pointer;
  info.SubtreeCount = HasSubtreeCounts() ? subtree_count : 0;
  info_.insert(info_.begin() + k, info);
  StaleCountChanged(1);
  if (IsCompressedLeaf()) {
    // The new entry's counts are still zero, so this adds its full compressed size, which
    // Recompress(k) subtracts before adding the real one. Recompress(k + 1) covers the old entry
    // at k, whose predecessor is now the new key.
    used_bytes_ += SizeOf(info);
    Recompress(k);
    Recompress(k + 1);
  }
  position = uint16_t(k + 1);
  dirty_ = true;
  VARSEK_ASSERT(EntriesConsistent());
}

void TPageContent::ReplaceKey(uint16_t i, const uint8_t* key) {
  size_t k = Index(i);
  MarkStale(k, k + 1);
  uint8_t* target = keys_.data() + k * key_length_;
  // memmove, because `key` may lie inside keys_, even in the entry being replaced. Entry k and its
  // successor are then recompressed, since both compare against the changed key.
  std::memmove(target, key, key_length_);
  Recompress(k);
  Recompress(k + 1);
  dirty_ = true;
  VARSEK_ASSERT(EntriesConsistent());
}

void TPageContent::RemoveEntry(uint16_t i) {
  size_t k = Index(i);
  // The stale marking and the size come before the erase, while the entry is still there;
  // afterwards index k is the old successor, whose predecessor has changed.
  MarkStale(k, k + 1);
  used_bytes_ -= IsCompressedLeaf() ? SizeOf(info_[k]) : 0;
  keys_.erase(keys_.begin() + k * key_length_, keys_.begin() + (k + 1) * key_length_);
  info_.erase(info_.begin() + k);
  StaleCountChanged(-1);
  Recompress(k);
  dirty_ = true;
  VARSEK_ASSERT(EntriesConsistent());
}

// ---------------------------------------------------------------------------------------------
// Space.

uint32_t TPageContent::Capacity() const {
  // How many uncompressed entries fit: a 16-byte key with subtree counts takes 24 bytes, so a
  // 4000-byte area holds 166. Compressed leaves are measured in bytes instead, by IsOverfull.
  if (raw_mode_) return 0;
  uint32_t entry = uint32_t(key_length_) + (HasSubtreeCounts() ? 8 : 4);
  return shape_.EntryArea() / entry;
}

uint32_t TPageContent::EncodedBytes() const {
  if (raw_mode_) return shape_.EntryArea();
  if (IsCompressedLeaf()) return used_bytes_;
  return uint32_t(info_.size()) * PlainEntrySize();
}

bool TPageContent::IsOverfull() const {
  if (raw_mode_) return false;
  // Entries may exceed the area in memory. A compressed leaf is overfull once its bytes pass the
  // entry area, any other page once its count passes Capacity; Split and Redistribute test this
  // after moving entries.
  if (IsCompressedLeaf()) return used_bytes_ > shape_.EntryArea();
  return info_.size() > Capacity();
}

// ---------------------------------------------------------------------------------------------
// Moving entries between pages.

bool TPageContent::SameKind(const TPageContent& other) const {
  // Only entry-mode pages of the same shape, both leaves or both branches, can exchange entries.
  return !raw_mode_ && !other.raw_mode_ && shape_ == other.shape_ && IsLeaf() == other.IsLeaf() &&
         IsBranch() == other.IsBranch();
}

// Moves `count` entries starting at `from` in `source` to index `to` here, with their keys,
// pointers, subtree counts and compression counts. Both pages are marked stale before any change.
// The moved bytes are measured under the source's counts, which Recompress then corrects where the
// predecessor differs.
void TPageContent::TakeEntries(TPageContent& source, size_t from, size_t count, size_t to) {
  if (count == 0) return;
  source.MarkStale(from, from + count);
  MarkStale(to, to);
  const size_t length = key_length_;
  uint32_t moved_bytes = 0;
  for (size_t k = from; k < from + count; ++k) moved_bytes += source.SizeOf(source.info_[k]);
  keys_.insert(keys_.begin() + to * length, source.keys_.begin() + from * length,
               source.keys_.begin() + (from + count) * length);
  info_.insert(info_.begin() + to, source.info_.begin() + from,
               source.info_.begin() + from + count);
  source.keys_.erase(source.keys_.begin() + from * length,
                     source.keys_.begin() + (from + count) * length);
  source.info_.erase(source.info_.begin() + from, source.info_.begin() + from + count);
  source.StaleCountChanged(-ptrdiff_t(count));
  StaleCountChanged(ptrdiff_t(count));
  if (source.IsCompressedLeaf()) source.used_bytes_ -= moved_bytes;
  if (IsCompressedLeaf()) used_bytes_ += moved_bytes;
  // Only the entries whose predecessor changed need new counts.
  source.Recompress(from);
  Recompress(to);
  Recompress(to + count);
  source.dirty_ = true;
  dirty_ = true;
  VARSEK_ASSERT(EntriesConsistent() && source.EntriesConsistent());
}

uint32_t TPageContent::SizeAfterJoin(const TPageContent& left, const TPageContent& right) const {
  // Bytes of the two pages joined with `left` first: the sum of both, corrected for right's first
  // entry, which gains left's last key as predecessor and may share a prefix with it.
  uint32_t total = left.EncodedBytes() + right.EncodedBytes();
  if (!IsCompressedLeaf() || left.info_.empty() || right.info_.empty()) return total;
  // The right page's first entry gains a predecessor.
  TEntryInfo joined = right.info_.front();
  ComputeCompression(right.keys_.data(), left.keys_.data() + (left.info_.size() - 1) * key_length_,
                     joined.Duplicates, joined.TrailingZeros);
  return total - SizeOf(right.info_.front()) + SizeOf(joined);
}

uint16_t TPageContent::MergeFromRight(TPageContent& right) {
  // Appends all of `right`. The same page, another kind, a combined count that would reach 65535,
  // or entries that would not fit are rejected, and both pages stay unchanged. The emptied right
  // page keeps its links.
  if (&right == this || !SameKind(right)) return VARSEK_INDEXCORRUPT;
  size_t n = info_.size() + right.info_.size();
  if (n >= std::numeric_limits<uint16_t>::max()) return VARSEK_INDEXCORRUPT;
  if (IsCompressedLeaf() ? SizeAfterJoin(*this, right) > shape_.EntryArea() : n > Capacity()) {
    return VARSEK_INDEXCORRUPT;
  }
  TakeEntries(right, 0, right.info_.size(), info_.size());
  return VARSEK_NONE;
}

uint16_t TPageContent::MergeFromLeft(TPageContent& left) {
  // Works like MergeFromRight, except that `left`'s entries go in front of this page's.
  if (&left == this || !SameKind(left)) return VARSEK_INDEXCORRUPT;
  size_t n = info_.size() + left.info_.size();
  if (n >= std::numeric_limits<uint16_t>::max()) return VARSEK_INDEXCORRUPT;
  if (IsCompressedLeaf() ? SizeAfterJoin(left, *this) > shape_.EntryArea() : n > Capacity()) {
    return VARSEK_INDEXCORRUPT;
  }
  TakeEntries(left, 0, left.info_.size(), 0);
  return VARSEK_NONE;
}

uint16_t TPageContent::Redistribute(TPageContent& left, TPageContent& right, uint16_t left_count) {
  // Moves entries across the boundary until `left` holds `left_count`: with left 10, right 6 and
  // left_count 8, left's last 2 entries go to the front of right. If either page is then overfull,
  // the move is undone and VARSEK_INDEXCORRUPT is returned.
  if (&left == &right || !left.SameKind(right)) return VARSEK_INDEXCORRUPT;
  const size_t have = left.info_.size();
  if (left_count > have + right.info_.size()) return VARSEK_INDEXCORRUPT;
  if (left_count > have) {
    size_t moving = left_count - have;
    left.TakeEntries(right, 0, moving, have);
    if (left.IsOverfull() || right.IsOverfull()) {
      right.TakeEntries(left, have, moving, 0);
      return VARSEK_INDEXCORRUPT;
    }
  } else if (left_count < have) {
    size_t moving = have - left_count;
    right.TakeEntries(left, left_count, moving, 0);
    if (left.IsOverfull() || right.IsOverfull()) {
      left.TakeEntries(right, 0, moving, left_count);
      return VARSEK_INDEXCORRUPT;
    }
  }
  return VARSEK_NONE;
}

// ---------------------------------------------------------------------------------------------
// Split.

uint16_t TPageContent::Split(TPageContent& right, uint32_t this_number, uint32_t right_number) {
  // Moves the upper half of the entries, n / 2 of them, into a reinitialized `right` (with 7
  // entries, 4 stay and 3 move) and links `right` after this page. Both pages get kPageBranch or
  // kPageLeaf, as IsBranch decides, which replaces a root type.
  if (&right == this || raw_mode_) return VARSEK_INDEXCORRUPT;
  right.Init(shape_);
  uint8_t type = IsBranch() ? kPageBranch : kPageLeaf;
  SetPageType(type);
  right.SetPageType(type);
  size_t n = info_.size();
  size_t moving = n / 2;
  right.TakeEntries(*this, n - moving, moving, 0);
  right.SetPrevPage(this_number);
  // `right` takes the old next page before next_ is overwritten with right_number.
  right.SetNextPage(next_);
  SetNextPage(right_number);
  right.dirty_ = true;
  dirty_ = true;
  // Uncompressed pages split by count alone; compressed leaves may still exceed the area in bytes
  // after halving.
  if (!IsCompressedLeaf()) return VARSEK_NONE;
  if (IsOverfull()) {
    // Single entries move from the overfull side to the other until it fits. The split fails if a
    // move would empty a page or overfill the page receiving the entry.
    while (IsOverfull()) {
      if (info_.size() <= 1) return VARSEK_INDEXCORRUPT;
      right.TakeEntries(*this, info_.size() - 1, 1, 0);
      if (right.IsOverfull()) return VARSEK_INDEXCORRUPT;
    }
  } else {
    while (right.IsOverfull()) {
      if (right.info_.size() <= 1) return VARSEK_INDEXCORRUPT;
      TakeEntries(right, 0, 1, info_.size());
      if (IsOverfull()) return VARSEK_INDEXCORRUPT;
    }
  }
  return VARSEK_NONE;
}

// ---------------------------------------------------------------------------------------------
// Full-text parameter chain.

namespace {

// Writes pieces whole into fixed-size areas, starting a new area when a piece does not fit.
class TAreaWriter {
 public:
  // The first area exists from the start; later ones are added only when a piece does not fit in
  // the current one, and unused bytes stay zero.
  explicit TAreaWriter(uint32_t area_size) : area_size_(area_size) { NewArea(); }

  void Put(const uint8_t* bytes, uint32_t length) {
    // A piece that does not fit in what remains starts a fresh area and leaves the rest of the
    // current one zero, so no piece spans two areas.
    if (area_size_ - offset_ < length) NewArea();
    std::memcpy(areas_.back().data() + offset_, bytes, length);
    offset_ += length;
  }
  void PutU32(uint32_t value) {
    uint8_t bytes[4];
    le::PutU32(bytes, value);
    Put(bytes, 4);
  }
  std::vector<std::vector<uint8_t>> Take() { return std::move(areas_); }

 private:
  void NewArea() {
    areas_.emplace_back(area_size_, 0);
    offset_ = 0;
  }

  uint32_t area_size_;
  uint32_t offset_ = 0;
  std::vector<std::vector<uint8_t>> areas_;
};

// Reads pieces that were written whole into areas.
class TAreaReader {
 public:
  explicit TAreaReader(std::span<const std::span<const uint8_t>> areas) : areas_(areas) {}

  // A piece of `length` bytes, or nullptr when the stream ends before it.
  const uint8_t* Get(uint32_t length) {
    // Mirrors TAreaWriter: when a piece does not fit in what remains of an area, the reader skips
    // to the start of the next one, as the writer did.
    while (area_ < areas_.size() && areas_[area_].size() - offset_ < length) {
      ++area_;
      offset_ = 0;
    }
    // Running out of areas returns nullptr, which DecodeTextIndexParams treats as corruption.
    if (area_ >= areas_.size()) return nullptr;
    const uint8_t* piece = areas_[area_].data() + offset_;
    offset_ += length;
    return piece;
  }

 private:
  std::span<const std::span<const uint8_t>> areas_;
  size_t area_ = 0;
  size_t offset_ = 0;
};

}  // namespace

std::vector<std::vector<uint8_t>> EncodeTextIndexParams(const TTextIndexParams& params,
                                                        uint32_t area_size) {
  // Writes the stop word count, each word as a length and its bytes, then each character set as
  // its size and bytes, in the order DecodeTextIndexParams reads them. Words are cut to area_size
  // bytes: a 150-byte word with 100-byte areas keeps its first 100 bytes.
  if (area_size < 36) throw std::invalid_argument("text index parameter area too small");
  TAreaWriter writer(area_size);
  writer.PutU32(uint32_t(params.StopWords.size()));
  for (const std::string& word : params.StopWords) {
    uint32_t length = uint32_t(std::min<size_t>(word.size(), area_size));
    writer.PutU32(length);
    writer.Put(reinterpret_cast<const uint8_t*>(word.data()), length);
  }
  writer.PutU32(uint32_t(params.SpaceChars.size()));
  writer.Put(params.SpaceChars.data(), uint32_t(params.SpaceChars.size()));
  writer.PutU32(uint32_t(params.IncludeChars.size()));
  writer.Put(params.IncludeChars.data(), uint32_t(params.IncludeChars.size()));
  return writer.Take();
}

uint16_t DecodeTextIndexParams(std::span<const std::span<const uint8_t>> areas,
                               TTextIndexParams& params) {
  // The result is built in a local and moved into `params` only after every piece is read, so
  // `params` is unchanged on failure.
  TAreaReader reader(areas);
  TTextIndexParams result;
  const uint8_t* piece = reader.Get(4);
  if (piece == nullptr) return VARSEK_INDEXCORRUPT;
  int32_t count = le::GetI32(piece);
  // The count is read as signed, so a value with the top bit set is rejected rather than looped
  // over.
  if (count < 0) return VARSEK_INDEXCORRUPT;
  for (int32_t k = 0; k < count; ++k) {
    piece = reader.Get(4);
    if (piece == nullptr) return VARSEK_INDEXCORRUPT;
    uint32_t length = le::GetU32(piece);
    piece = reader.Get(length);
    if (piece == nullptr) return VARSEK_INDEXCORRUPT;
    result.StopWords.emplace_back(reinterpret_cast<const char*>(piece), length);
  }
  // The space set comes first and then the include set, in the order written; each stored size
  // must equal the 32-byte array size exactly.
  for (std::array<uint8_t, 32>* set : {&result.SpaceChars, &result.IncludeChars}) {
    piece = reader.Get(4);
    if (piece == nullptr || le::GetU32(piece) != set->size()) return VARSEK_INDEXCORRUPT;
    piece = reader.Get(uint32_t(set->size()));
    if (piece == nullptr) return VARSEK_INDEXCORRUPT;
    std::memcpy(set->data(), piece, set->size());
  }
  params = std::move(result);
  return VARSEK_NONE;
}

}  // namespace varsek
