// Index keys: the fixed-length, order-preserving binary keys of an index. A key is one segment
// per index field (a presence byte, then the value in a big-endian encoding that sorts as its
// bytes do), plus the RecordID of the record for a non-unique index. Apart from String fields
// under a table locale, keys order exactly as their bytes under an unsigned comparison; the
// descending flags of the index reverse a field's order at comparison time.
//
// TKeyLayout is the cursor's description of its active index; BuildKey and CompareKeys run for
// every page probe and work on offsets computed once, without allocating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/table_header.h"

namespace varsek {

namespace platform {
class Locale;
}

// Longest key of any index (segments plus the RecordID suffix): the size of key buffers.
inline constexpr size_t kMaxKeyLength = kMaxKeySegmentsLength + kRecordIDSuffixSize;

// --- the 256-byte collation table ------------------------------------------------------------

// Entries 0..30 hold the codes 0..30, entries 31..255 the codes 31..255 in the locale's order
// of single characters; entry 0 is the lowest and entry 255 the highest character. The
// identity for locale 0 and for a locale that is not available. The engine keeps one per locale.
using TCollationTable = std::array<uint8_t, 256>;
TCollationTable BuildCollationTable(uint32_t locale_id);
// The identity table (locale 0).
const TCollationTable& IdentityCollationTable();

// --- order-preserving value encodings ----------------------------------------------------------

// Signed integers big-endian with the top bit inverted; unsigned big-endian; doubles big-endian
// with the top bit set when >= 0 (so -0.0 equals +0.0) and every bit inverted when < 0.
void EncodeKeyInt16(int16_t value, uint8_t* out);
void EncodeKeyWord(uint16_t value, uint8_t* out);
void EncodeKeyInt32(int32_t value, uint8_t* out);
void EncodeKeyInt64(int64_t value, uint8_t* out);
void EncodeKeyDouble(double value, uint8_t* out);
int32_t DecodeKeyInt32(const uint8_t* in);
uint16_t DecodeKeyWord(const uint8_t* in);

// --- the key layout of one index ---------------------------------------------------------------

enum class TKeyEncoding : uint8_t {
  String,      // text, zero-terminated and zero-padded; upper-cased in a case-insensitive index
  WideString,  // UTF-16 units big-endian (so that bytes order as units), zero-padded
  Int16,       // SmallInt
  Word,        // Boolean, Word
  Int32,       // Integer, AutoInc, Date, Time, RecordID
  Int64,       // LargeInt
  Double,      // Float, Currency, Timestamp
  Bcd,         // BCD as a currency integer, encoded as Int64
  Raw,         // Bytes, VarBytes, RecordHash: the stored bytes
};

struct TKeySegment {
  int16_t FieldNumber = 0;
  uint8_t FieldType = 0;
  TKeyEncoding Encoding = TKeyEncoding::Raw;
  bool Descending = false;
  bool LocaleCompare = false;  // a narrow String compared through the table's locale
  bool SystemField = false;    // RecordID or RecordHash: always present, no null byte
  uint16_t KeyOffset = 0;      // of the presence byte; the value follows
  uint16_t Width = 0;          // value bytes in the key (KeyWidth)
  uint16_t NullOffset = 0;     // record offset of the null byte
  uint16_t ValueOffset = 0;    // record offset of the value
  uint16_t ValueSize = 0;      // value bytes in the record
};

class TKeyLayout {
 public:
  // The text index key: presence, field number (Word), word (61 bytes), RecordID.
  static constexpr size_t kTextFieldOffset = 1;
  static constexpr size_t kTextWordOffset = 3;
  static constexpr size_t kTextWordSize = 61;
  static constexpr size_t kTextWordLimit = 60;  // characters of a word that enter a key
  static constexpr size_t kTextRecordIDOffset = 64;

  TKeyLayout() = default;

  // Takes over an index descriptor (a TextIndex descriptor gives the text index layout) over the
  // table's fields. `locale` is the table's locale (nullptr or locale 0: plain byte order and the
  // ANSI case mapping) and `collation` its 256-byte table. Fails with the codes of an index
  // definition (unknown field, BLOB field, key size); the layout is then empty.
  TSchemaError Init(const TIndexDescriptor& index, std::span<const TFieldDescriptor> fields,
                    const platform::Locale* locale, const TCollationTable& collation);

  const std::string& IndexName() const { return index_name_; }
  uint16_t KeyLength() const { return key_length_; }
  bool Unique() const { return unique_; }
  bool NoCase() const { return no_case_; }
  bool IsTextIndex() const { return text_index_; }
  uint8_t Compression() const { return compression_; }
  int FieldCount() const { return int(segments_.size()); }
  const TKeySegment& Segment(int i) const { return segments_[size_t(i)]; }
  // Offset of the RecordID suffix (the key length of a unique index: none).
  uint16_t SuffixOffset() const { return suffix_offset_; }
  const TCollationTable& Collation() const { return collation_; }

  // Zero-fills KeyLength bytes of `key`, then writes each field's segment from the record image
  // and, for a non-unique index, the record's RecordID.
  void BuildKey(const uint8_t* record, uint8_t* key) const;

  // Compares the first `length` bytes (a prefix of a partial key when below KeyLength) in index
  // order: -1, 0 or 1.
  int CompareKeys(const uint8_t* a, const uint8_t* b, size_t length) const;

  // Overwrite everything from `offset` to the end of the key with the lowest, respectively
  // highest, content in index order: the first, respectively last, key that begins with the
  // bytes before `offset`.
  void FillKeyLow(uint8_t* key, size_t offset) const;
  void FillKeyHigh(uint8_t* key, size_t offset) const;

  // A whole key below, respectively above, every key of the index.
  void LowestKey(uint8_t* key) const;
  void HighestKey(uint8_t* key) const;

  // Bytes of a search over the first `fieldCount` fields plus the first `partialLength`
  // characters of the next (a String): the sum of their segments, plus the partial length and
  // its presence byte when non-zero. A field count of 0 without a partial length means all
  // index fields. In the text index the partial length counts characters of the word:
  // 3 + partialLength, or the whole word (64) without one.
  size_t PartialKeyLength(int field_count, int partial_length) const;

  // The field type and descending flag of the index field covering a key byte (the suffix reads
  // as an ascending Integer). In the text index offsets 0..3 read as Word, 4..63 as String and
  // 64..67 as Integer.
  uint8_t FieldTypeAtOffset(size_t offset) const;
  bool DescendingAtOffset(size_t offset) const;

  // The text index key of a word (upper-cased with the table locale's mapping, at most 60
  // characters) of a field of a record.
  void BuildTextKey(uint16_t field_number, std::string_view word, int32_t record_id,
                    uint8_t* key) const;

 private:
  void Clear();
  uint8_t FillByte(const TKeySegment& segment, bool high) const;
  void Fill(uint8_t* key, size_t offset, bool high) const;
  void EdgeKey(uint8_t* key, bool high) const;
  int CompareTextKeys(const uint8_t* a, const uint8_t* b, size_t length) const;
  int CompareText(const uint8_t* a, const uint8_t* b, size_t length, bool no_case) const;
  void UpperCase(uint8_t* text, size_t length) const;

  std::string index_name_;
  std::vector<TKeySegment> segments_;
  uint16_t key_length_ = 0;
  uint16_t suffix_offset_ = 0;
  bool unique_ = true;
  bool no_case_ = false;
  bool text_index_ = false;
  uint8_t compression_ = 0;
  bool plain_bytes_ = true;                   // every segment compares as unsigned bytes, ascending
  const platform::Locale* locale_ = nullptr;  // the table locale; nullptr for none
  const platform::Locale* case_locale_ = nullptr;  // case mapping (the ANSI one without a locale)
  TCollationTable collation_{};
};

}  // namespace varsek
