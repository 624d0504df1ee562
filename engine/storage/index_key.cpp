/*
 * Builds and compares index keys from record images under a layout derived from an index
 * descriptor and the table's fields. Init turns the descriptor into segments, each a flag byte
 * followed by a fixed-width value encoded so that unsigned byte order follows value order; a
 * non-unique index appends the record ID. A full-text index has a fixed layout instead: flag,
 * field number, upper-cased word, record ID. CompareKeys uses plain byte comparison when the
 * layout allows it, and otherwise works segment by segment with locale text comparison and
 * descending negation. The fill, edge-key and offset helpers map key prefixes onto those same
 * segments.
 */
#include "engine/storage/index_key.h"

#include <cstring>

#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// memcmp may return any magnitude, so results are folded to -1, 0 or 1.
int Sign(int value) { return (value > 0) - (value < 0); }

// A zero length compares equal without calling memcmp.
int CompareBytes(const uint8_t* a, const uint8_t* b, size_t length) {
  return length == 0 ? 0 : Sign(std::memcmp(a, b, length));
}

size_t Min(size_t a, size_t b) { return a < b ? a : b; }

// Boolean shares the unsigned Word encoding, Date and Time share Int32, and Timestamp shares
// Double; any type not listed is copied raw.
TKeyEncoding EncodingOf(const TFieldDescriptor& field) {
  switch (field.FieldType) {
    case kTypeString:
      return field.FieldSubType == kSubtypeWideChar ? TKeyEncoding::WideString
                                                    : TKeyEncoding::String;
    case kTypeSmallInt:
      return TKeyEncoding::Int16;
    case kTypeBoolean:
    case kTypeWord:
      return TKeyEncoding::Word;
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      return TKeyEncoding::Int32;
    case kTypeLargeInt:
      return TKeyEncoding::Int64;
    case kTypeFloat:
    case kTypeTimestamp:
      return TKeyEncoding::Double;
    case kTypeBcd:
      return TKeyEncoding::Bcd;
    default:
      return TKeyEncoding::Raw;
  }
}

}  // namespace

// --- collation table -----------------------------------------------------------------------------

const TCollationTable& IdentityCollationTable() {
  // Built once, on first use.
  static const TCollationTable table = [] {
    TCollationTable t;
    for (int i = 0; i < 256; ++i) t[size_t(i)] = uint8_t(i);
    return t;
  }();
  return table;
}

// The ANSI locale id, or a null result from Get, gives the identity table; otherwise the locale
// fills the 256 entries.
TCollationTable BuildCollationTable(uint32_t locale_id) {
  const platform::Locale* locale =
      locale_id == platform::kAnsiLocaleId ? nullptr : platform::Locale::Get(locale_id);
  if (locale == nullptr) return IdentityCollationTable();
  TCollationTable table;
  locale->BuildCollationTable(table.data());
  return table;
}

// --- value encodings
// -------------------------------------------------------------------------------

void EncodeKeyWord(uint16_t value, uint8_t* out) {
  // Big-endian, so memcmp of two encodings orders them as the unsigned values: 0x0102 becomes 01
  // 02.
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}

// Flipping the sign bit makes negatives sort first bytewise: -1 (0xFFFF) becomes 0x7FFF and 0
// becomes 0x8000.
void EncodeKeyInt16(int16_t value, uint8_t* out) { EncodeKeyWord(uint16_t(value) ^ 0x8000u, out); }

void EncodeKeyInt32(int32_t value, uint8_t* out) {
  // Same scheme at 32 bits: -2 (0xFFFFFFFE) becomes 0x7FFFFFFE, which sorts below 0 (0x80000000).
  uint32_t bits = uint32_t(value) ^ 0x80000000u;
  for (int i = 3; i >= 0; --i, bits >>= 8) out[i] = uint8_t(bits);
}

void EncodeKeyInt64(int64_t value, uint8_t* out) {
  uint64_t bits = uint64_t(value) ^ (uint64_t(1) << 63);
  for (int i = 7; i >= 0; --i, bits >>= 8) out[i] = uint8_t(bits);
}

void EncodeKeyDouble(double value, uint8_t* out) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Non-negative values get the sign bit set so they sort above every negative; negatives are
  // fully inverted so a larger magnitude sorts lower. 1.0 (0x3FF0...) becomes 0xBFF0..., while
  // -1.0 (0xBFF0...) becomes 0x400F..., so -1.0 sorts first.
  if (value >= 0) {
    bits = (bits & ~(uint64_t(1) << 63)) | (uint64_t(1) << 63);  // -0.0 and +0.0 alike
  } else {
    bits = ~bits;
  }
  for (int i = 7; i >= 0; --i, bits >>= 8) out[i] = uint8_t(bits);
}

// Inverse of EncodeKeyInt32.
int32_t DecodeKeyInt32(const uint8_t* in) {
  uint32_t bits =
      (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
  return int32_t(bits ^ 0x80000000u);
}

// Reads a big-endian word with no sign flip.
uint16_t DecodeKeyWord(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }

// --- layout -------------------------------------------------------------------------------------

void TKeyLayout::Clear() {
  // Leaves an empty layout with key length 0; Init calls it first and again on every failure, so a
  // rejected descriptor never keeps partial segments.
  index_name_.clear();
  segments_.clear();
  key_length_ = 0;
  suffix_offset_ = 0;
  unique_ = true;
  no_case_ = false;
  text_index_ = false;
  compression_ = 0;
  plain_bytes_ = true;
}

TSchemaError TKeyLayout::Init(const TIndexDescriptor& index,
                              std::span<const TFieldDescriptor> fields,
                              const platform::Locale* locale, const TCollationTable& collation) {
  Clear();
  // The ANSI locale counts as none, so string segments then compare bytewise; case_locale_ is
  // always set for upper-casing and falls back to the ANSI locale.
  locale_ = (locale != nullptr && !locale->IsAnsi()) ? locale : nullptr;
  case_locale_ = locale_ != nullptr ? locale_ : platform::Locale::Get(platform::kAnsiLocaleId);
  collation_ = collation;
  index_name_ = index.IndexName;
  compression_ = index.KeyCompression;

  // The field list is ignored: the key has a fixed length, and it is plain bytes only when there
  // is no locale.
  if (index.TextIndex) {
    text_index_ = true;
    unique_ = true;
    key_length_ = kTextIndexKeyLength;
    suffix_offset_ = kTextIndexKeyLength;
    plain_bytes_ = locale_ == nullptr;
    return {};
  }

  if (index.IndexFieldCount > kMaxIndexFields) {
    Clear();
    return {VARSEK_INDEXLIMIT, {}, index.IndexName};
  }
  uint32_t offset = 0;
  segments_.reserve(index.IndexFieldCount);
  for (int i = 0; i < index.IndexFieldCount; ++i) {
    int number = index.IndexFields[size_t(i)];
    // Field number 0, or a number that FieldByNumber does not resolve, gives VARSEK_INVALIDIDXDESC
    // naming that number.
    const TFieldDescriptor* field = number == 0 ? nullptr : FieldByNumber(fields, number);
    if (field == nullptr) {
      Clear();
      return {VARSEK_INVALIDIDXDESC, std::to_string(number), index.IndexName};
    }
    if (field->IsBlob()) {
      Clear();
      return {VARSEK_SEARCHCOLREQD, field->FieldName, index.IndexName};
    }
    TKeySegment s;
    s.FieldNumber = int16_t(number);
    s.FieldType = field->FieldType;
    s.Encoding = EncodingOf(*field);
    // A segment is descending when the whole index is or when its own flag is set.
    s.Descending = index.Descending || index.DescFields[size_t(i)] != 0;
    s.SystemField = field->IsSystemField();
    // Only narrow strings use locale comparison; wide strings compare as big-endian code units.
    s.LocaleCompare = locale_ != nullptr && s.Encoding == TKeyEncoding::String;
    s.KeyOffset = uint16_t(offset);
    s.Width = field->KeyWidth();
    s.NullOffset = field->FieldOffset;
    // A system field has no null byte in the record, so its value starts at FieldOffset and
    // BuildKey forces its flag to 1.
    s.ValueOffset = uint16_t(s.SystemField ? field->FieldOffset : field->FieldOffset + 1);
    s.ValueSize = field->PhysicalSize;
    if (s.Descending || s.LocaleCompare) plain_bytes_ = false;
    segments_.push_back(s);
    // Each segment takes one flag byte plus Width: fields of width 4 and 21 sit at offsets 0 and
    // 5, giving 27 bytes.
    offset += 1u + s.Width;
  }
  // The offset is below 1 only when there are no fields.
  if (offset < 1 || offset > kMaxKeySegmentsLength) {
    Clear();
    return {VARSEK_INVALIDKEY, {}, index.IndexName};
  }
  unique_ = index.Unique;
  no_case_ = index.NoCase;
  suffix_offset_ = uint16_t(offset);
  // The record-ID suffix makes keys of a non-unique index distinct.
  key_length_ = uint16_t(offset + (unique_ ? 0 : kRecordIDSuffixSize));
  return {};
}

void TKeyLayout::UpperCase(uint8_t* text, size_t length) const {
  case_locale_->ToUpper(reinterpret_cast<char*>(text), length);
}

// --- building
// -------------------------------------------------------------------------------------

void TKeyLayout::BuildKey(const uint8_t* record, uint8_t* key) const {
  // Zeroing first pads short strings and skipped wide characters with zeros.
  std::memset(key, 0, key_length_);
  for (const TKeySegment& s : segments_) {
    uint8_t* out = key + s.KeyOffset;
    out[0] = s.SystemField ? 1 : record[s.NullOffset];
    uint8_t* value = out + 1;
    const uint8_t* in = record + s.ValueOffset;
    switch (s.Encoding) {
      case TKeyEncoding::String: {
        // Copies up to the first zero within Width-1 bytes, upper-cased when the index ignores
        // case.
        size_t limit = s.Width > 0 ? s.Width - 1u : 0;
        const void* zero = std::memchr(in, 0, limit);
        size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - in) : limit;
        std::memcpy(value, in, n);
        if (no_case_) UpperCase(value, n);
        break;
      }
      case TKeyEncoding::WideString: {
        // (Width-1)/2 code units are each rewritten big-endian so the bytes order by code unit;
        // copying stops at a zero unit.
        size_t units = s.Width > 0 ? (s.Width - 1u) / 2 : 0;
        for (size_t i = 0; i < units; ++i) {
          char16_t c = char16_t(le::GetU16(in + 2 * i));
          if (c == 0) break;
          if (no_case_) c = UpperWideChar(c);
          EncodeKeyWord(uint16_t(c), value + 2 * i);
        }
        break;
      }
      case TKeyEncoding::Int16:
        EncodeKeyInt16(le::GetI16(in), value);
        break;
      case TKeyEncoding::Word:
        EncodeKeyWord(le::GetU16(in), value);
        break;
      case TKeyEncoding::Int32:
        EncodeKeyInt32(le::GetI32(in), value);
        break;
      case TKeyEncoding::Int64:
        EncodeKeyInt64(le::GetI64(in), value);
        break;
      case TKeyEncoding::Double:
        EncodeKeyDouble(le::GetF64(in), value);
        break;
      case TKeyEncoding::Bcd:
        // BCD is converted to a currency integer and then ordered like Int64.
        EncodeKeyInt64(BcdToCurrency(in), value);
        break;
      case TKeyEncoding::Raw:
        // At most the smaller of width and physical size is copied; the rest stays zero.
        std::memcpy(value, in, Min(s.Width, s.ValueSize));
        break;
    }
  }
  if (!unique_) EncodeKeyInt32(RecordIDOf(record), key + suffix_offset_);
}

// Puts flag 1 first, then the field number big-endian, then the word cut at kTextWordLimit or at
// its first zero and always upper-cased, then the record ID.
void TKeyLayout::BuildTextKey(uint16_t field_number, std::string_view word, int32_t record_id,
                              uint8_t* key) const {
  std::memset(key, 0, kTextIndexKeyLength);
  key[0] = 1;
  EncodeKeyWord(field_number, key + kTextFieldOffset);
  uint8_t* text = key + kTextWordOffset;
  size_t n = Min(word.size(), kTextWordLimit);
  const void* zero = std::memchr(word.data(), 0, n);
  if (zero) n = size_t(static_cast<const char*>(zero) - word.data());
  std::memcpy(text, word.data(), n);
  UpperCase(text, n);
  EncodeKeyInt32(record_id, key + kTextRecordIDOffset);
}

// --- comparing
// ------------------------------------------------------------------------------------

int TKeyLayout::CompareText(const uint8_t* a, const uint8_t* b, size_t length, bool no_case) const {
  return locale_->Compare(reinterpret_cast<const char*>(a), length,
                          reinterpret_cast<const char*>(b), length, no_case);
}

// The flag and field number compare bytewise, the word through the locale case-sensitively (it is
// already upper-cased), then the record ID; each part counts only within `length`, so a partial
// key compares just its prefix.
int TKeyLayout::CompareTextKeys(const uint8_t* a, const uint8_t* b, size_t length) const {
  if (int r = CompareBytes(a, b, Min(length, kTextWordOffset))) return r;
  if (length <= kTextWordOffset) return 0;
  size_t n = Min(length - kTextWordOffset, kTextWordSize);
  int r = locale_ != nullptr ? CompareText(a + kTextWordOffset, b + kTextWordOffset, n, false)
                             : CompareBytes(a + kTextWordOffset, b + kTextWordOffset, n);
  if (r != 0 || length <= kTextRecordIDOffset) return r;
  return CompareBytes(a + kTextRecordIDOffset, b + kTextRecordIDOffset,
                      Min(length, kTextIndexKeyLength) - kTextRecordIDOffset);
}

int TKeyLayout::CompareKeys(const uint8_t* a, const uint8_t* b, size_t length) const {
  // A shorter length compares only that prefix of both keys.
  if (length > key_length_) length = key_length_;
  if (plain_bytes_) return CompareBytes(a, b, length);
  if (text_index_) return CompareTextKeys(a, b, length);
  size_t o = 0;
  for (const TKeySegment& s : segments_) {
    if (o >= length) return 0;
    int r;
    size_t consumed;
    if (s.LocaleCompare) {
      // The flag byte decides first; the locale compares the value bytes that lie within the
      // length.
      r = Sign(int(a[o]) - int(b[o]));
      size_t n = Min(s.Width, length - o - 1);
      if (r == 0 && n > 0) r = CompareText(a + o + 1, b + o + 1, n, no_case_);
      consumed = n + 1;
    } else {
      consumed = Min(1u + s.Width, length - o);
      r = CompareBytes(a + o, b + o, consumed);
    }
    // Only the segment that differs is negated, and only when it is descending.
    if (r != 0) return s.Descending ? -r : r;
    o += consumed;
  }
  // The bytes left after the last segment (the record-ID suffix) compare bytewise.
  return o < length ? CompareBytes(a + o, b + o, length - o) : 0;
}

// --- filling
// ----------------------------------------------------------------------------------------

uint8_t TKeyLayout::FillByte(const TKeySegment& s, bool high) const {
  // For a descending segment the low fill is the byte that sorts highest; string segments take the
  // collation table's entry 0 or 255 rather than the raw byte.
  bool top = high != s.Descending;  // the highest content in index order
  if (s.Encoding == TKeyEncoding::String) return collation_[top ? 255 : 0];
  return top ? 0xFF : 0x00;
}

void TKeyLayout::Fill(uint8_t* key, size_t offset, bool high) const {
  if (text_index_) {
    // The flag and field-number prefix is never filled; the word gets a collation byte and the
    // record ID 0x00 or 0xFF.
    size_t from = offset > kTextWordOffset ? offset : kTextWordOffset;
    if (from < kTextRecordIDOffset) {
      std::memset(key + from, collation_[high ? 255 : 0], kTextRecordIDOffset - from);
      from = kTextRecordIDOffset;
    }
    if (from < kTextIndexKeyLength) {
      std::memset(key + from, high ? 0xFF : 0x00, kTextIndexKeyLength - from);
    }
    return;
  }
  for (const TKeySegment& s : segments_) {
    // Segments wholly before `offset` are skipped, and one that straddles it is filled from
    // `offset` on, its flag byte included when reached.
    size_t end = s.KeyOffset + 1u + s.Width;
    if (end <= offset) continue;
    size_t from = offset > s.KeyOffset ? offset : s.KeyOffset;
    std::memset(key + from, FillByte(s, high), end - from);
  }
  size_t from = offset > suffix_offset_ ? offset : suffix_offset_;
  if (from < key_length_) std::memset(key + from, high ? 0xFF : 0x00, key_length_ - from);
}

void TKeyLayout::FillKeyLow(uint8_t* key, size_t offset) const { Fill(key, offset, false); }
void TKeyLayout::FillKeyHigh(uint8_t* key, size_t offset) const { Fill(key, offset, true); }

void TKeyLayout::EdgeKey(uint8_t* key, bool high) const {
  if (text_index_) {
    // The flag and field-number prefix become all 0x00 or all 0xFF.
    std::memset(key, high ? 0xFF : 0x00, kTextWordOffset);
    Fill(key, kTextWordOffset, high);
    return;
  }
  for (const TKeySegment& s : segments_) {
    // The flag is 1 for the high edge and 0 for the low one, swapped on descending segments.
    key[s.KeyOffset] = (high != s.Descending) ? 1 : 0;
    std::memset(key + s.KeyOffset + 1, FillByte(s, high), s.Width);
  }
  if (suffix_offset_ < key_length_) {
    std::memset(key + suffix_offset_, high ? 0xFF : 0x00, key_length_ - suffix_offset_);
  }
}

void TKeyLayout::LowestKey(uint8_t* key) const { EdgeKey(key, false); }
void TKeyLayout::HighestKey(uint8_t* key) const { EdgeKey(key, true); }

// --- partial keys and offsets
// -------------------------------------------------------------------------

size_t TKeyLayout::PartialKeyLength(int field_count, int partial_length) const {
  if (text_index_) {
    // With no partial length the key runs through the whole word; otherwise it runs to the word
    // start plus up to kTextWordSize characters.
    if (partial_length <= 0) return kTextRecordIDOffset;
    return kTextWordOffset + Min(size_t(partial_length), kTextWordSize);
  }
  // With segments at offsets 0 and 5 (widths 4 and 21), field_count 1 and partial_length 3 give 5
  // + 1 + 3 = 9; both at or below zero give the whole key without the suffix.
  if (field_count <= 0 && partial_length <= 0) field_count = FieldCount();
  size_t n =
      field_count < FieldCount() ? size_t(field_count < 0 ? 0 : field_count) : segments_.size();
  size_t length = n < segments_.size() ? segments_[n].KeyOffset : suffix_offset_;
  if (partial_length > 0 && n < segments_.size()) {
    length += 1 + Min(size_t(partial_length), segments_[n].Width);
  }
  return length;
}

uint8_t TKeyLayout::FieldTypeAtOffset(size_t offset) const {
  if (text_index_) {
    // In a text key, offsets up to the word start report Word, then String, then Integer for the
    // record ID.
    if (offset <= kTextWordOffset) return kTypeWord;
    return offset < kTextRecordIDOffset ? kTypeString : kTypeInteger;
  }
  for (const TKeySegment& s : segments_) {
    if (offset < s.KeyOffset + 1u + s.Width) return s.FieldType;
  }
  // Past every segment lies the record-ID suffix, reported as Integer.
  return kTypeInteger;
}

// The suffix, and every offset of a text index, count as ascending.
bool TKeyLayout::DescendingAtOffset(size_t offset) const {
  if (text_index_) return false;
  for (const TKeySegment& s : segments_) {
    if (offset < s.KeyOffset + 1u + s.Width) return s.Descending;
  }
  return false;
}

}  // namespace varsek
