/*
 * Translates field types both ways between the framework's TFieldType and the engine's type and
 * subtype codes, and gives the sizes a field definition reports or starts with. EngineFieldTypeOf
 * and FrameworkFieldTypeOf are not exact inverses: several framework types share one engine pair,
 * so a round trip can land on a different framework type. FrameworkFieldTypeOf works in two
 * passes. The first picks a framework type from the engine type alone, and the second lets the
 * subtype override it for string, byte, blob, integer and float types.
 */
#include "components/field_type_map.h"

namespace varsek {

// Several framework types collapse onto one pair. ftMemo and ftFmtMemo both give blob/memo, so
// ftFmtMemo reads back as ftMemo. The OLE, typed-binary and Oracle LOB types all give plain blob
// and read back as ftBlob.
TEngineFieldType EngineFieldTypeOf(TFieldType type) {
  switch (type) {
    case TFieldType::ftString:
      return {kTypeString, kSubtypeNone};
    case TFieldType::ftFixedChar:
      return {kTypeString, kSubtypeFixedChar};
    case TFieldType::ftWideString:
      return {kTypeString, kSubtypeWideChar};
    case TFieldType::ftGuid:
      return {kTypeString, kSubtypeGuid};
    case TFieldType::ftSmallint:
      return {kTypeSmallInt, kSubtypeNone};
    case TFieldType::ftInteger:
      return {kTypeInteger, kSubtypeNone};
    case TFieldType::ftAutoInc:
      return {kTypeInteger, kSubtypeAutoInc};
    case TFieldType::ftWord:
      return {kTypeWord, kSubtypeNone};
    case TFieldType::ftBoolean:
      return {kTypeBoolean, kSubtypeNone};
    case TFieldType::ftFloat:
      return {kTypeFloat, kSubtypeNone};
    case TFieldType::ftCurrency:
      return {kTypeFloat, kSubtypeCurrency};
    case TFieldType::ftBCD:
      return {kTypeBcd, kSubtypeNone};
    case TFieldType::ftBlob:
      return {kTypeBlob, kSubtypeNone};
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo:
      return {kTypeBlob, kSubtypeMemo};
    case TFieldType::ftGraphic:
      return {kTypeBlob, kSubtypeGraphic};
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
    case TFieldType::ftOraBlob:
    case TFieldType::ftOraClob:
      return {kTypeBlob, kSubtypeNone};
    case TFieldType::ftDate:
      return {kTypeDate, kSubtypeNone};
    case TFieldType::ftTime:
      return {kTypeTime, kSubtypeNone};
    case TFieldType::ftDateTime:
      return {kTypeTimestamp, kSubtypeNone};
    case TFieldType::ftBytes:
      return {kTypeBytes, kSubtypeNone};
    case TFieldType::ftVarBytes:
      return {kTypeVarBytes, kSubtypeNone};
    case TFieldType::ftLargeint:
      return {kTypeLargeInt, kSubtypeNone};
    case TFieldType::ftCursor:
      // These are raw codes without named constants; 20 to 23 are the same codes
      // FrameworkFieldTypeOf maps back to ftADT, ftArray, ftReference and ftDataSet.
      return {17, kSubtypeNone};
    case TFieldType::ftADT:
      return {20, kSubtypeNone};
    case TFieldType::ftArray:
      return {21, kSubtypeNone};
    case TFieldType::ftReference:
      return {22, kSubtypeNone};
    case TFieldType::ftDataSet:
      return {23, kSubtypeNone};
    default:
      // The pair {0, 0} means the framework type has no engine type.
      return {};
  }
}

TFieldType FrameworkFieldTypeOf(uint8_t type, uint8_t subtype) {
  // An engine type with no case in the first switch stays ftUnknown, because the subtype pass
  // below has no case for it either.
  TFieldType result = TFieldType::ftUnknown;
  switch (type) {
    case kTypeString:
      result = TFieldType::ftString;
      break;
    case kTypeDate:
      result = TFieldType::ftDate;
      break;
    case kTypeBlob:
      result = TFieldType::ftBlob;
      break;
    case kTypeBoolean:
      result = TFieldType::ftBoolean;
      break;
    case kTypeSmallInt:
      result = TFieldType::ftSmallint;
      break;
    case kTypeInteger:
    case 13:
      result = TFieldType::ftInteger;
      break;
    case kTypeFloat:
      result = TFieldType::ftFloat;
      break;
    case kTypeBcd:
      result = TFieldType::ftBCD;
      break;
    case kTypeBytes:
      result = TFieldType::ftBytes;
      break;
    case kTypeTime:
      result = TFieldType::ftTime;
      break;
    case kTypeTimestamp:
      result = TFieldType::ftDateTime;
      break;
    case kTypeWord:
      result = TFieldType::ftWord;
      break;
    case kTypeVarBytes:
      result = TFieldType::ftVarBytes;
      break;
    case kTypeLargeInt:
    case 19:
      result = TFieldType::ftLargeint;
      break;
    case 20:
      result = TFieldType::ftADT;
      break;
    case 21:
      result = TFieldType::ftArray;
      break;
    case 22:
      result = TFieldType::ftReference;
      break;
    case 23:
      result = TFieldType::ftDataSet;
      break;
    default:
      break;
  }
  // The subtype overrides the first result. Example: kTypeInteger with kSubtypeAutoInc is first
  // ftInteger and then ftAutoInc. A bytes type carrying kSubtypeFixedChar becomes ftFixedChar, not
  // ftBytes.
  switch (type) {
    case kTypeString:
    case kTypeBytes:
    case kTypeVarBytes:
      if (subtype == kSubtypeFixedChar) result = TFieldType::ftFixedChar;
      if (subtype == kSubtypeWideChar) result = TFieldType::ftWideString;
      if (subtype == kSubtypeGuid) result = TFieldType::ftGuid;
      break;
    case kTypeBlob:
      // Subtypes 24 and 33 are tested before the 23–36 range, so they read as ftMemo and not as
      // ftBlob.
      if (subtype == kSubtypeMemo || subtype == 24 || subtype == 33)
        result = TFieldType::ftMemo;
      else if (subtype == kSubtypeGraphic)
        result = TFieldType::ftGraphic;
      else if (subtype >= 23 && subtype <= 36)
        result = TFieldType::ftBlob;
      break;
    case kTypeInteger:
      if (subtype == kSubtypeAutoInc) result = TFieldType::ftAutoInc;
      break;
    case kTypeFloat:
      if (subtype == kSubtypeCurrency) result = TFieldType::ftCurrency;
      break;
    default:
      break;
  }
  return result;
}

// A BCD field reports its scale, not its stored size: a BCD descriptor with FieldScale 2 gives 2.
// Types whose length is set by the type give 0.
int FrameworkFieldSizeOf(const TFieldDescriptor& field) {
  switch (field.FieldType) {
    case kTypeString:
    case kTypeBytes:
    case kTypeVarBytes:
      return field.FieldSize;
    case kTypeBcd:
      return field.FieldScale;
    default:
      return 0;
  }
}

// This is the start size when a definition's type is set; types whose size follows from the type
// get 0.
int DefaultFieldSizeOf(TFieldType type) {
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
      return 20;
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
      return 16;
    case TFieldType::ftBCD:
      return 4;
    case TFieldType::ftGuid:
      return 38;
    case TFieldType::ftArray:
      return 10;
    default:
      return 0;
  }
}

}  // namespace varsek
