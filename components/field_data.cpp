/*
 * Copies one field's value between a cursor's record image and a framework field buffer of the
 * field's DataSize bytes. ReadFieldData fetches the raw value into scratch with GetField, then
 * reshapes it for the buffer. WriteFieldData does the reverse and stores the result with PutField.
 */
#include "components/field_data.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/little_endian.h"
#include "framework/field.h"

namespace varsek {

// Returns false when the field number has no descriptor, else whether the field holds a value; a
// null buffer only tests presence.
bool ReadFieldData(TDataCursor& cursor, TField& field, const uint8_t* image, void* buffer,
                   uint8_t* scratch) {
  const TFieldDescriptor* descriptor = FieldByNumber(cursor.Fields(), field.FieldNo());
  if (descriptor == nullptr) return false;
  const bool present = cursor.GetField(field.FieldNo(), image, scratch);
  if (!present || buffer == nullptr) return present;
  auto* out = static_cast<uint8_t*>(buffer);
  const size_t data_size = size_t(field.DataSize());
  if (IsWideString(descriptor->FieldType, descriptor->FieldSubType)) {
    const std::u16string wide = GetWideString(image, *descriptor);
    size_t n = 0;
    for (char16_t c : wide) {
      // One byte is kept for the terminator: with DataSize 5, at most four characters are copied
      // and the rest is zeroed.
      if (n + 1 >= data_size) break;
      out[n++] = c < 256 ? uint8_t(c) : uint8_t('?');
    }
    std::memset(out + n, 0, data_size - n);
    return true;
  }
  if (descriptor->FieldType == kTypeVarBytes) {
    size_t length = descriptor->PhysicalSize;
    while (length > 0 && scratch[length - 1] == 0) --length;
    length = std::min(length, data_size >= 2 ? data_size - 2 : 0);
    le::PutU16(out, uint16_t(length));
    std::memcpy(out + 2, scratch, length);
    std::memset(out + 2 + length, 0, data_size - 2 - length);
    return true;
  }
  // BLOB fields only report presence; the buffer is left untouched.
  if (field.IsBlob()) return true;
  const size_t n = std::min(data_size, size_t(descriptor->PhysicalSize));
  std::memcpy(out, scratch, n);
  if (n < data_size) std::memset(out + n, 0, data_size - n);
  return true;
}

void WriteFieldData(TDataCursor& cursor, TField& field, uint8_t* image, const void* buffer,
                    uint8_t* scratch) {
  const int number = field.FieldNo();
  if (buffer == nullptr) {
    cursor.PutField(number, image, nullptr, 0);
    return;
  }
  const TFieldDescriptor* descriptor = FieldByNumber(cursor.Fields(), number);
  if (descriptor == nullptr) return;
  const auto* in = static_cast<const uint8_t*>(buffer);
  const size_t data_size = size_t(field.DataSize());
  switch (descriptor->FieldType) {
    case kTypeString: {
      const size_t length = strnlen(reinterpret_cast<const char*>(in), data_size);
      if (descriptor->FieldSubType == kSubtypeWideChar) {
        // Each byte becomes a little-endian 16-bit unit, so scratch needs twice the length.
        for (size_t i = 0; i < length; ++i) le::PutU16(scratch + 2 * i, in[i]);
        cursor.PutField(number, image, scratch, 2 * length);
      } else {
        cursor.PutField(number, image, in, length);
      }
      return;
    }
    case kTypeVarBytes: {
      // The length comes from the buffer's 2-byte prefix, capped at DataSize minus 2.
      const size_t length = std::min<size_t>(le::GetU16(in), data_size >= 2 ? data_size - 2 : 0);
      cursor.PutField(number, image, in + 2, length);
      return;
    }
    default:
      cursor.PutField(number, image, in, data_size);
      return;
  }
}

}  // namespace varsek
