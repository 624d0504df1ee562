// The framework's field data formats over an engine record image, the one conversion every
// dataset of the components uses (the cursor datasets and the record wrapper of trigger and
// error events alike):
//   wide strings  single-byte text in the framework, one character per wide character;
//                 characters beyond one byte read as '?'
//   VarBytes      a 2-byte length, then the bytes
//   others        the engine's field encoding as it stands (BLOBs are read through streams)
#pragma once

#include <cstddef>
#include <cstdint>

namespace varsek {

class TDataCursor;
class TField;

// The scratch room the two routines need for a table whose largest field has the given
// physical size.
inline size_t FieldDataScratchSize(uint16_t largest_field) { return size_t(largest_field) * 2 + 8; }

// Reads the field's value from `image` into `buffer` (the field's DataSize bytes; may be null to
// ask only whether there is a value). False for NULL.
bool ReadFieldData(TDataCursor& cursor, TField& field, const uint8_t* image, void* buffer,
                   uint8_t* scratch);
// Writes `buffer` (null: NULL) into the field of `image`.
void WriteFieldData(TDataCursor& cursor, TField& field, uint8_t* image, const void* buffer,
                    uint8_t* scratch);

}  // namespace varsek
