// Field type and subtype codes of the table schema, with the facts derived from them: the
// value width in a record image, the width of the value inside an index key, the size limits
// of a definition and the names used in messages and by SQL. Expression values, SQL columns,
// parameters and the wire use the same codes.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/util/bcd.h"

namespace varsek {

// Field types (FieldType).
inline constexpr uint8_t kTypeString = 1;
inline constexpr uint8_t kTypeDate = 2;
inline constexpr uint8_t kTypeBlob = 3;
inline constexpr uint8_t kTypeBoolean = 4;
inline constexpr uint8_t kTypeSmallInt = 5;
inline constexpr uint8_t kTypeInteger = 6;
inline constexpr uint8_t kTypeFloat = 7;
inline constexpr uint8_t kTypeBcd = 8;
inline constexpr uint8_t kTypeBytes = 9;
inline constexpr uint8_t kTypeTime = 10;
inline constexpr uint8_t kTypeTimestamp = 11;
inline constexpr uint8_t kTypeWord = 12;
inline constexpr uint8_t kTypeVarBytes = 15;
inline constexpr uint8_t kTypeLargeInt = 18;

// Field subtypes (FieldSubType).
inline constexpr uint8_t kSubtypeNone = 0;
inline constexpr uint8_t kSubtypeCurrency = 21;     // Float
inline constexpr uint8_t kSubtypeMemo = 22;         // BLOB
inline constexpr uint8_t kSubtypeGraphic = 26;      // BLOB
inline constexpr uint8_t kSubtypeAutoInc = 29;      // Integer
inline constexpr uint8_t kSubtypeFixedChar = 31;    // String
inline constexpr uint8_t kSubtypeWideChar = 32;     // String
inline constexpr uint8_t kSubtypeGuid = 50;         // String
inline constexpr uint8_t kSubtypeRecordHash = 100;  // Bytes: the RecordHash system field

// Declared sizes of the sized types (String, Bytes, VarBytes).
inline constexpr uint16_t kMaxFieldSize = 512;
inline constexpr uint16_t kMaxWideFieldSize = 256;

// Width of a BCD value in a record image and inside a key (as a currency integer).
inline constexpr uint16_t kBcdRecordSize = bcd::kSize;
inline constexpr uint16_t kBcdKeyWidth = 8;

// Decimal places a currency integer carries (value x 10,000).
inline constexpr int kCurrencyScale = bcd::kCurrencyScale;

inline constexpr bool IsKnownFieldType(uint8_t type) {
  return (type >= kTypeString && type <= kTypeWord) || type == kTypeVarBytes ||
         type == kTypeLargeInt;
}

inline constexpr bool IsBlobType(uint8_t type) { return type == kTypeBlob; }
inline constexpr bool IsStringType(uint8_t type) { return type == kTypeString; }
inline constexpr bool IsWideString(uint8_t type, uint8_t subtype) {
  return type == kTypeString && subtype == kSubtypeWideChar;
}
inline constexpr bool IsMemo(uint8_t type, uint8_t subtype) {
  return type == kTypeBlob && subtype == kSubtypeMemo;
}
// Types whose definition carries a size (characters or bytes).
inline constexpr bool IsSizedType(uint8_t type) {
  return type == kTypeString || type == kTypeBytes || type == kTypeVarBytes;
}
inline constexpr bool IsIntegerKind(uint8_t type) {
  return type == kTypeSmallInt || type == kTypeInteger || type == kTypeWord ||
         type == kTypeLargeInt;
}
inline constexpr bool IsNumericType(uint8_t type) {
  return IsIntegerKind(type) || type == kTypeFloat || type == kTypeBcd;
}
inline constexpr bool IsDateTimeType(uint8_t type) {
  return type == kTypeDate || type == kTypeTime || type == kTypeTimestamp;
}

// Largest declared size of a sized type; 0 for the types that take no size.
inline constexpr uint16_t MaxFieldSizeOf(uint8_t type, uint8_t subtype) {
  if (IsWideString(type, subtype)) return kMaxWideFieldSize;
  return IsSizedType(type) ? kMaxFieldSize : 0;
}

// Value bytes of a field in the record image (its PhysicalSize); the null byte comes on top.
inline constexpr uint16_t PhysicalSizeOf(uint8_t type, uint8_t subtype, uint16_t size) {
  switch (type) {
    case kTypeString:
      return uint16_t(subtype == kSubtypeWideChar ? 2 * size + 1 : size + 1);
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      return 4;
    case kTypeBlob:
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt:
      return 8;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord:
      return 2;
    case kTypeBcd:
      return kBcdRecordSize;
    default:
      return size;
  }
}

// Value bytes of a field inside an index key (the presence byte comes on top): BCD enters a
// key as an 8-byte currency integer, every other type with its record width.
inline constexpr uint16_t KeyWidthOf(uint8_t type, uint16_t physical_size) {
  return type == kTypeBcd ? kBcdKeyWidth : physical_size;
}

// Names used in messages and by SQL: the subtype's name where it has one, else the type's.
inline constexpr std::string_view FieldTypeName(uint8_t type, uint8_t subtype = kSubtypeNone) {
  switch (subtype) {
    case kSubtypeCurrency:
      if (type == kTypeFloat) return "Currency";
      break;
    case kSubtypeMemo:
      if (type == kTypeBlob) return "Memo";
      break;
    case kSubtypeGraphic:
      if (type == kTypeBlob) return "Graphic";
      break;
    case kSubtypeAutoInc:
      if (type == kTypeInteger) return "AutoInc";
      break;
    case kSubtypeFixedChar:
      if (type == kTypeString) return "FixedChar";
      break;
    case kSubtypeGuid:
      if (type == kTypeString) return "GUID";
      break;
    default:
      break;
  }
  switch (type) {
    case kTypeString:
      return "String";
    case kTypeDate:
      return "Date";
    case kTypeBlob:
      return "BLOB";
    case kTypeBoolean:
      return "Boolean";
    case kTypeSmallInt:
      return "SmallInt";
    case kTypeInteger:
      return "Integer";
    case kTypeFloat:
      return "Float";
    case kTypeBcd:
      return "BCD";
    case kTypeBytes:
      return "Bytes";
    case kTypeTime:
      return "Time";
    case kTypeTimestamp:
      return "Timestamp";
    case kTypeWord:
      return "Word";
    case kTypeVarBytes:
      return "VarBytes";
    case kTypeLargeInt:
      return "LargeInt";
    default:
      return "";
  }
}

}  // namespace varsek
