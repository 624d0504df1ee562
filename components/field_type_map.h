// The mapping between the framework's field types and the engine's field type and subtype codes:
// used when a table's fields become field definitions, when definitions become field
// descriptors, and for the types of custom functions.
#pragma once

#include <cstdint>

#include "engine/storage/table_header.h"
#include "framework/field_types.h"

namespace varsek {

struct TEngineFieldType {
  uint8_t Type = 0;  // 0: the framework type has no engine type
  uint8_t SubType = 0;
};

// Framework type -> engine type and subtype.
TEngineFieldType EngineFieldTypeOf(TFieldType type);
// Engine type and subtype -> framework type (ftUnknown for types the framework cannot show).
TFieldType FrameworkFieldTypeOf(uint8_t type, uint8_t subtype);
// The size a field definition reports: the length of String, Bytes and VarBytes fields, the
// decimals of BCD fields, 0 otherwise.
int FrameworkFieldSizeOf(const TFieldDescriptor& field);
// The default size a definition gets when its type is set.
int DefaultFieldSizeOf(TFieldType type);

}  // namespace varsek
