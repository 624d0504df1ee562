// The record image: RecordSize bytes holding the status byte, the free-chain link, RecordID,
// RecordHash, then per stored field a null byte (1 = value present) and the value in its field
// encoding, zero padding to the end. The same bytes are the data file's records, the dataset's
// record buffers, the unit of record requests on the wire and the parameter block's layout.
// Everything here works on a caller's buffer laid out by the table's field descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/storage/blowfish.h"
#include "engine/storage/md5.h"
#include "engine/storage/table_header.h"
#include "engine/util/bcd.h"

namespace varsek {

namespace platform {
class Locale;
}

namespace record_image {
inline constexpr size_t kStatus = 0;
inline constexpr size_t kLink = 1;
inline constexpr size_t kRecordID = kRecordIDOffset;      // 5
inline constexpr size_t kRecordHash = kRecordHashOffset;  // 9
inline constexpr size_t kFields = kRecordHeaderSize;      // 25
}  // namespace record_image

inline constexpr uint8_t kRecordActive = 0;
inline constexpr uint8_t kRecordDeleted = 1;

// --- record header items ---------------------------------------------------------------------

uint8_t RecordStatusOf(const uint8_t* image);
void SetRecordStatus(uint8_t* image, uint8_t status);
// Deleted record: the next deleted record (0 ends the chain); active record: its own number.
int32_t RecordLinkOf(const uint8_t* image);
void SetRecordLink(uint8_t* image, int32_t link);
int32_t RecordIDOf(const uint8_t* image);
void SetRecordID(uint8_t* image, int32_t id);
Md5Digest RecordHashOf(const uint8_t* image);
void SetRecordHash(uint8_t* image, const Md5Digest& hash);
// The RecordLink of a deleted record, 0 for an active one.
int32_t FreeLinkOf(const uint8_t* image);

// --- field values ------------------------------------------------------------------------------

// A field's value as it stands in an image: presence and the value bytes (PhysicalSize bytes;
// the first block number, 4 bytes, of a BLOB field; RecordID and RecordHash always present).
struct TFieldValue {
  bool Present = false;
  const uint8_t* Data = nullptr;
  uint16_t Size = 0;
};
TFieldValue FieldValue(const uint8_t* image, const TFieldDescriptor& field);

// Copies the value bytes of FieldValue into `value` (room for PhysicalSize bytes) and returns
// whether the field is present.
bool GetField(const uint8_t* image, const TFieldDescriptor& field, uint8_t* value);

// Stores a value given in its field encoding (value == nullptr stores NULL) with the storing
// rules: Strings are cut to their size, lose trailing blanks (not the fixed subtype), take
// the field's CharCase through `locale` (nullptr: the ANSI mapping) and are NULL when empty;
// a Boolean is stored as 0 or 1; a BLOB reference is present exactly when its first block
// number is non-zero; other values are copied (at most PhysicalSize bytes, zero-padded).
// System fields and computed columns are left alone.
void PutField(uint8_t* image, const TFieldDescriptor& field, const uint8_t* value, size_t length,
              const platform::Locale* locale);
// Zeroes the value bytes and the null byte.
void PutFieldNull(uint8_t* image, const TFieldDescriptor& field);

// Typed access. Strings of the narrow subtypes are single-byte text in the table's code page;
// the wide subtype holds UTF-16 units, little-endian.
void PutString(uint8_t* image, const TFieldDescriptor& field, std::string_view text,
               const platform::Locale* locale);
std::string_view GetString(const uint8_t* image, const TFieldDescriptor& field);
void PutWideString(uint8_t* image, const TFieldDescriptor& field, std::u16string_view text);
std::u16string GetWideString(const uint8_t* image, const TFieldDescriptor& field);
// Case mapping of one wide character, for the Latin-1 range (other characters are returned
// unchanged): used for the CharCase of wide strings and for their keys.
char16_t UpperWideChar(char16_t c);
char16_t LowerWideChar(char16_t c);

// Integer-stored types: Boolean, SmallInt, Word, Integer (AutoInc), Date (day number from
// 0001-01-01 as day 1), Time (milliseconds), LargeInt; and RecordID when reading. Values are
// cut to the field's width. Returns false (storing nothing) for other types.
bool PutInt(uint8_t* image, const TFieldDescriptor& field, int64_t value);
int64_t GetInt(const uint8_t* image, const TFieldDescriptor& field);
// Double-stored types: Float, Currency and Timestamp (milliseconds from 0001-01-01 as day 1).
bool PutDouble(uint8_t* image, const TFieldDescriptor& field, double value);
double GetDouble(const uint8_t* image, const TFieldDescriptor& field);

// The 8-byte reference of a BLOB field: its first block (0 = empty) and its stamp.
struct TBlobRef {
  int32_t FirstBlock = 0;
  int32_t Stamp = 0;
};
TBlobRef BlobRefOf(const uint8_t* image, const TFieldDescriptor& field);
void PutBlobRef(uint8_t* image, const TFieldDescriptor& field, TBlobRef ref);

// --- record hash -------------------------------------------------------------------------------

// MD5 of bytes 25 .. RecordSize - 1 of the image with every BLOB field (null byte and value)
// zeroed, and for an in-memory query result also its hidden columns. Computed columns take no
// room and are not hashed. Does not allocate.
Md5Digest ComputeRecordHash(const uint8_t* image, uint16_t record_size,
                            std::span<const TFieldDescriptor> fields, bool query_result = false);

}  // namespace varsek
