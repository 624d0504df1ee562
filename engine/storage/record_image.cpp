/*
 * Reads and writes fields and header items in a record image held in a caller's buffer, placed by
 * each field's descriptor. Each stored field has a null byte at FieldOffset followed by its value
 * bytes. The Put functions skip system fields and computed columns, and they set the null byte
 * from what they stored. String stores cut text to whole characters, trim trailing blanks and
 * apply the field's CharCase. ComputeRecordHash streams the image through Md5, hashing blanked
 * fields as zeros.
 */
#include "engine/storage/record_image.h"

#include <cstring>
#include <vector>

#include "engine/util/little_endian.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// A null locale selects the ANSI locale for cutting text and for case mapping.
const platform::Locale& CasingLocale(const platform::Locale* locale) {
  return locale != nullptr ? *locale : *platform::Locale::Get(platform::kAnsiLocaleId);
}

uint8_t* NullByte(uint8_t* image, const TFieldDescriptor& field) {
  return image + field.FieldOffset;
}
uint8_t* ValueBytes(uint8_t* image, const TFieldDescriptor& field) {
  return image + field.FieldOffset + 1;
}
const uint8_t* ValueBytes(const uint8_t* image, const TFieldDescriptor& field) {
  return image + field.FieldOffset + 1;
}

bool IsWritable(const TFieldDescriptor& field) { return !field.IsSystemField() && !field.Computed; }

// Length up to the first zero byte, or the whole length if there is none.
size_t BoundedLength(const uint8_t* text, size_t length) {
  const void* zero = std::memchr(text, 0, length);
  return zero ? size_t(static_cast<const uint8_t*>(zero) - text) : length;
}

// Longest prefix of at most `limit` bytes that does not end inside a double-byte character.
size_t WholeCharacters(const platform::Locale& locale, const uint8_t* text, size_t length,
                       size_t limit) {
  // For example, with limit 5 and a lead byte at position 4, the loop stops at 4, since that
  // character would end at 6.
  if (length <= limit) return length;
  if (!locale.IsDoubleByte()) return limit;
  size_t end = 0;
  while (end < limit) {
    size_t width = locale.IsLeadByte(text[end]) ? 2 : 1;
    if (end + width > limit) break;
    end += width;
  }
  return end;
}

void StoreNarrowString(uint8_t* image, const TFieldDescriptor& field, const uint8_t* text,
                       size_t length, const platform::Locale* locale) {
  uint8_t* value = ValueBytes(image, field);
  std::memset(value, 0, field.PhysicalSize);
  const platform::Locale& casing = CasingLocale(locale);
  // One byte is held back, so at least one zero byte follows the text.
  size_t capacity = field.PhysicalSize > 0 ? field.PhysicalSize - 1u : 0;
  // The text is cut at its first zero byte, then to whole characters that fit.
  size_t n = WholeCharacters(casing, text, BoundedLength(text, length), capacity);
  if (field.FieldSubType != kSubtypeFixedChar) {
    while (n > 0 && text[n - 1] == ' ') --n;
  }
  std::memcpy(value, text, n);
  // Case mapping happens in place, after the copy.
  if (field.CharCase == kCharCaseLower) casing.ToLower(reinterpret_cast<char*>(value), n);
  if (field.CharCase == kCharCaseUpper) casing.ToUpper(reinterpret_cast<char*>(value), n);
  *NullByte(image, field) = n > 0 ? 1 : 0;  // the text holds no zero byte
}

// Wide strings: UTF-16 units, little-endian, ended by a zero unit or the given length.
void StoreWideString(uint8_t* image, const TFieldDescriptor& field, const uint8_t* units,
                     size_t unit_count) {
  uint8_t* value = ValueBytes(image, field);
  std::memset(value, 0, field.PhysicalSize);
  // Whole units that leave at least one byte spare; for example, PhysicalSize 21 gives 10 units.
  size_t capacity = field.PhysicalSize > 0 ? (field.PhysicalSize - 1u) / 2 : 0;
  size_t n = 0;
  while (n < unit_count && n < capacity && le::GetU16(units + 2 * n) != 0) ++n;
  if (field.FieldSubType != kSubtypeFixedChar) {
    while (n > 0 && le::GetU16(units + 2 * (n - 1)) == u' ') --n;
  }
  for (size_t i = 0; i < n; ++i) {
    char16_t c = char16_t(le::GetU16(units + 2 * i));
    if (field.CharCase == kCharCaseLower) c = LowerWideChar(c);
    if (field.CharCase == kCharCaseUpper) c = UpperWideChar(c);
    le::PutU16(value + 2 * i, uint16_t(c));
  }
  *NullByte(image, field) = n > 0 ? 1 : 0;
}

}  // namespace

// --- record header items ---------------------------------------------------------------------

uint8_t RecordStatusOf(const uint8_t* image) { return image[record_image::kStatus]; }
void SetRecordStatus(uint8_t* image, uint8_t status) { image[record_image::kStatus] = status; }
int32_t RecordLinkOf(const uint8_t* image) { return le::GetI32(image + record_image::kLink); }
void SetRecordLink(uint8_t* image, int32_t link) { le::PutI32(image + record_image::kLink, link); }
int32_t RecordIDOf(const uint8_t* image) { return le::GetI32(image + record_image::kRecordID); }
void SetRecordID(uint8_t* image, int32_t id) { le::PutI32(image + record_image::kRecordID, id); }

Md5Digest RecordHashOf(const uint8_t* image) {
  Md5Digest hash;
  std::memcpy(hash.data(), image + record_image::kRecordHash, hash.size());
  return hash;
}

void SetRecordHash(uint8_t* image, const Md5Digest& hash) {
  std::memcpy(image + record_image::kRecordHash, hash.data(), hash.size());
}

// An active record's link holds its own number, so only a deleted record yields a chain link.
int32_t FreeLinkOf(const uint8_t* image) {
  return RecordStatusOf(image) == kRecordDeleted ? RecordLinkOf(image) : 0;
}

// --- field values ------------------------------------------------------------------------------

TFieldValue FieldValue(const uint8_t* image, const TFieldDescriptor& field) {
  // System fields have no null byte: their bytes start at FieldOffset and always count as present.
  if (field.IsSystemField()) return {true, image + field.FieldOffset, field.PhysicalSize};
  // A BLOB reports only the first 4 bytes of its reference, the first block number.
  uint16_t size = field.IsBlob() ? 4 : field.PhysicalSize;
  return {image[field.FieldOffset] != 0, ValueBytes(image, field), size};
}

bool GetField(const uint8_t* image, const TFieldDescriptor& field, uint8_t* value) {
  TFieldValue v = FieldValue(image, field);
  // Copies the bytes even when the field is absent, so the caller's buffer must hold Size bytes.
  std::memcpy(value, v.Data, v.Size);
  return v.Present;
}

void PutFieldNull(uint8_t* image, const TFieldDescriptor& field) {
  if (!IsWritable(field)) return;
  std::memset(ValueBytes(image, field), 0, field.PhysicalSize);
  *NullByte(image, field) = 0;
}

void PutField(uint8_t* image, const TFieldDescriptor& field, const uint8_t* value, size_t length,
              const platform::Locale* locale) {
  if (!IsWritable(field)) return;
  if (value == nullptr) {
    PutFieldNull(image, field);
    return;
  }
  uint8_t* target = ValueBytes(image, field);
  switch (field.FieldType) {
    case kTypeString:
      if (field.FieldSubType == kSubtypeWideChar) {
        // The length is in bytes, so an odd last byte is dropped.
        StoreWideString(image, field, value, length / 2);
      } else {
        StoreNarrowString(image, field, value, length, locale);
      }
      return;
    case kTypeBoolean: {
      bool truth = false;
      // True if either of the first two bytes is non-zero; an empty value stores false but still
      // counts as present.
      for (size_t i = 0; i < length && i < 2; ++i) truth = truth || value[i] != 0;
      le::PutU16(target, truth ? 1 : 0);
      *NullByte(image, field) = 1;
      return;
    }
    case kTypeBlob: {
      uint8_t ref[8] = {};
      // A reference shorter than 8 bytes is padded with zeros; PutBlobRef then sets presence from
      // the first block.
      std::memcpy(ref, value, length < sizeof ref ? length : sizeof ref);
      PutBlobRef(image, field, {le::GetI32(ref), le::GetI32(ref + 4)});
      return;
    }
    default: {
      // Values are cut to PhysicalSize and zero-padded to it.
      size_t n = length < field.PhysicalSize ? length : field.PhysicalSize;
      std::memset(target, 0, field.PhysicalSize);
      std::memcpy(target, value, n);
      *NullByte(image, field) = 1;
      return;
    }
  }
}

void PutString(uint8_t* image, const TFieldDescriptor& field, std::string_view text,
               const platform::Locale* locale) {
  if (!IsWritable(field) || field.FieldType != kTypeString) return;
  if (field.FieldSubType == kSubtypeWideChar) {
    // Narrow text into a wide field: each byte is taken as a Latin-1 character.
    std::u16string wide;
    for (char c : text) wide.push_back(char16_t(static_cast<unsigned char>(c)));
    PutWideString(image, field, wide);
    return;
  }
  StoreNarrowString(image, field, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                    locale);
}

std::string_view GetString(const uint8_t* image, const TFieldDescriptor& field) {
  // Absent fields and non-string fields both give an empty view.
  if (field.FieldType != kTypeString || image[field.FieldOffset] == 0) return {};
  const uint8_t* value = ValueBytes(image, field);
  // The view points into the image and is valid only while the image is unchanged.
  return {reinterpret_cast<const char*>(value), BoundedLength(value, field.PhysicalSize)};
}

void PutWideString(uint8_t* image, const TFieldDescriptor& field, std::u16string_view text) {
  if (!IsWritable(field) || field.FieldType != kTypeString) return;
  if (field.FieldSubType != kSubtypeWideChar) return;
  // Little-endian units in a bounded scratch area: a wide field holds at most 256 characters.
  uint8_t units[2 * kMaxWideFieldSize + 2];
  // Limited by the scratch area; StoreWideString then cuts to the field's own capacity.
  size_t n = text.size() < kMaxWideFieldSize + 1 ? text.size() : kMaxWideFieldSize + 1;
  for (size_t i = 0; i < n; ++i) le::PutU16(units + 2 * i, uint16_t(text[i]));
  StoreWideString(image, field, units, n);
}

std::u16string GetWideString(const uint8_t* image, const TFieldDescriptor& field) {
  std::u16string text;
  if (!IsWideString(field.FieldType, field.FieldSubType) || image[field.FieldOffset] == 0) {
    return text;
  }
  const uint8_t* value = ValueBytes(image, field);
  // Only whole units are read; for example, PhysicalSize 21 gives at most 10 units.
  for (size_t i = 0; 2 * i + 1 < field.PhysicalSize; ++i) {
    char16_t c = char16_t(le::GetU16(value + 2 * i));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

char16_t UpperWideChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  // Latin-1 letters in 0xE0..0xFE move down by 32, except 0xF7.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  // These two map outside the Latin-1 range.
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  return c;
}

char16_t LowerWideChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
  // Latin-1 letters in 0xC0..0xDE move up by 32, except 0xD7.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
  if (c == 0x178) return 0xFF;
  return c;
}

bool PutInt(uint8_t* image, const TFieldDescriptor& field, int64_t value) {
  if (!IsWritable(field)) return false;
  uint8_t* target = ValueBytes(image, field);
  switch (field.FieldType) {
    case kTypeBoolean:
      le::PutU16(target, value != 0 ? 1 : 0);
      break;
    case kTypeSmallInt:
    case kTypeWord:
      // Cut to 16 bits; for example, 70000 stores 4464 (70000 - 65536).
      le::PutU16(target, uint16_t(value));
      break;
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime:
      le::PutU32(target, uint32_t(value));
      break;
    case kTypeLargeInt:
      le::PutI64(target, value);
      break;
    // Other types return false and leave the null byte unchanged.
    default:
      return false;
  }
  *NullByte(image, field) = 1;
  return true;
}

int64_t GetInt(const uint8_t* image, const TFieldDescriptor& field) {
  // RecordID is read from the record header, not from a field slot.
  if (field.FieldNumber == kRecordIDFieldNumber) return RecordIDOf(image);
  if (field.IsSystemField()) return 0;
  const uint8_t* value = ValueBytes(image, field);
  switch (field.FieldType) {
    case kTypeBoolean:
    case kTypeWord:
      // Word and Boolean are zero-extended, SmallInt sign-extended: 0xFFFF reads as 65535 or as
      // -1.
      return le::GetU16(value);
    case kTypeSmallInt:
      return le::GetI16(value);
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime:
      return le::GetI32(value);
    case kTypeLargeInt:
      return le::GetI64(value);
    default:
      return 0;
  }
}

bool PutDouble(uint8_t* image, const TFieldDescriptor& field, double value) {
  if (!IsWritable(field)) return false;
  // Only Float and Timestamp are stored as doubles here; every other type returns false.
  if (field.FieldType != kTypeFloat && field.FieldType != kTypeTimestamp) return false;
  le::PutF64(ValueBytes(image, field), value);
  *NullByte(image, field) = 1;
  return true;
}

double GetDouble(const uint8_t* image, const TFieldDescriptor& field) {
  if (field.IsSystemField()) return 0;
  if (field.FieldType != kTypeFloat && field.FieldType != kTypeTimestamp) return 0;
  return le::GetF64(ValueBytes(image, field));
}

TBlobRef BlobRefOf(const uint8_t* image, const TFieldDescriptor& field) {
  // A non-BLOB field gives {0, 0}; a BLOB's reference is read whatever its null byte holds.
  if (!field.IsBlob()) return {};
  const uint8_t* value = ValueBytes(image, field);
  return {le::GetI32(value), le::GetI32(value + 4)};
}

void PutBlobRef(uint8_t* image, const TFieldDescriptor& field, TBlobRef ref) {
  if (!IsWritable(field) || !field.IsBlob()) return;
  uint8_t* value = ValueBytes(image, field);
  le::PutI32(value, ref.FirstBlock);
  le::PutI32(value + 4, ref.Stamp);
  *NullByte(image, field) = ref.FirstBlock != 0 ? 1 : 0;
}

// --- record hash -------------------------------------------------------------------------------

namespace {

void HashZeros(Md5& md5, size_t count) {
  // Zeros are fed in 256-byte pieces, so any count is hashed without allocating.
  static constexpr uint8_t kZeros[256] = {};
  while (count > 0) {
    size_t n = count < sizeof kZeros ? count : sizeof kZeros;
    md5.Update(kZeros, n);
    count -= n;
  }
}

bool HashedAsZeros(const TFieldDescriptor& field, bool query_result) {
  return field.IsBlob() || (query_result && field.Hidden);
}

}  // namespace

Md5Digest ComputeRecordHash(const uint8_t* image, uint16_t record_size,
                            std::span<const TFieldDescriptor> fields, bool query_result) {
  const size_t start = record_image::kFields;
  // An image with no field area hashes as the empty message.
  if (record_size <= start) return Md5Of(image, 0);
  bool direct = !query_result;
  for (const TFieldDescriptor& field : fields) {
    // Only a stored BLOB forces blanking; a plain table image without one is hashed as it stands.
    if (!field.Computed && field.IsBlob()) direct = false;
  }
  if (direct) return Md5Of(image + start, record_size - start);

  // The hash of a zeroed image into which every hashed field is copied, streamed field by
  // field in offset order: copied fields as they stand, everything else as zeros.
  Md5 md5;
  // Offset of the next byte to hash; fields must come in ascending, non-overlapping order for the
  // streamed path.
  size_t position = start;
  for (const TFieldDescriptor& field : fields) {
    if (field.Computed) continue;
    size_t begin = field.FieldOffset;
    size_t end = begin + 1u + field.PhysicalSize;
    if (begin < position || end > record_size) {
      // Fields out of order (not a layout this engine makes): rebuild the zeroed image.
      std::vector<uint8_t> copy(record_size, 0);
      for (const TFieldDescriptor& f : fields) {
        size_t b = f.FieldOffset, e = b + 1u + f.PhysicalSize;
        // Fields outside the field area, and blanked fields, stay zero in the copy.
        if (f.Computed || HashedAsZeros(f, query_result) || b < start || e > record_size) continue;
        std::memcpy(copy.data() + b, image + b, e - b);
      }
      return Md5Of(copy.data() + start, record_size - start);
    }
    // Gaps between fields hash as zeros. For example, with record_size 40 and one field at 25 of
    // size 4, this gives 0 gap bytes, 5 field bytes and 10 tail bytes, 15 in all.
    HashZeros(md5, begin - position);
    if (HashedAsZeros(field, query_result)) {
      HashZeros(md5, end - begin);
    } else {
      md5.Update(image + begin, end - begin);
    }
    position = end;
  }
  // The rest of the image after the last field, up to record_size, hashes as zeros.
  HashZeros(md5, record_size - position);
  return md5.Final();
}

}  // namespace varsek
