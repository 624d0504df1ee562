// Schema helpers shared by the storage, core and cursor tests.
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/table_header.h"

namespace varsek::testing {

// A field descriptor as a definition gives it: number, name, type, size and subtype.
inline TFieldDescriptor MakeField(int number, std::string name, uint8_t type, uint16_t size = 0,
                                  uint8_t subtype = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = std::move(name);
  field.FieldType = type;
  field.FieldSubType = subtype;
  field.FieldSize = size;
  return field;
}

}  // namespace varsek::testing
