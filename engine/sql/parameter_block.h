// The parameters handed to a statement with its execution: one 768-byte field descriptor per
// parameter (FieldNumber n, the name, the engine type and subtype, PhysicalSize the size of the
// value, ScaleCopy 4 for a BCD value, FieldOffset the entry's offset in the value buffer) and
// one value buffer holding, per parameter in order, a null-flag byte (1 = has a value) and
// PhysicalSize value bytes in the record-field encoding of the type. A BLOB value (type BLOB)
// is 8 bytes: the 32-bit length and a 32-bit reference, here the index of its copy in Blobs.
// The same block carries a server procedure's parameters in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TQueryStatement;

struct TParameterBlock {
  std::vector<TFieldDescriptor> Descriptors;
  std::vector<uint8_t> Values;
  std::vector<std::string> Blobs;

  // The value entry of parameter i: its null flag, then its bytes. Entries are laid out one
  // after the other, so the walk does not depend on the 16-bit FieldOffset.
  size_t EntryOffset(size_t index) const;
  bool HasValue(size_t index) const { return Values[EntryOffset(index)] != 0; }
  const uint8_t* ValueOf(size_t index) const { return Values.data() + EntryOffset(index) + 1; }
  // A BLOB value's bytes (empty when its reference names no copy).
  std::string_view BlobOf(size_t index) const;
  // Whether every entry lies inside Values and every BLOB reference names a copy.
  bool Sound() const;
};

// Binds descriptor and value n to the statement's n-th "?" marker, for as many as both exist:
// the marker takes the type, subtype, size and scale, the null flag and a copy of the value; a
// memo BLOB becomes its text and a terminating zero, any other BLOB its bytes and a zero.
void BindParameters(TQueryStatement& statement, const TParameterBlock& block);

// The wire form: the count (16-bit), the descriptors, then per parameter its null byte and
// value bytes, followed for a BLOB value by the BLOB's bytes (as many as its length says).
std::vector<uint8_t> EncodeParameterBlock(const TParameterBlock& block);
// Reads the wire form; false for a truncated or inconsistent block. `used` is the bytes read.
bool DecodeParameterBlock(const uint8_t* data, size_t size, TParameterBlock& block, size_t& used);

// A server procedure's parameters in the engine's form are the wire form without its count:
// the descriptors, then the value entries with each BLOB's bytes behind its entry.
TProcedureParams ToProcedureParams(const TParameterBlock& block);
// False (block empty) when the descriptors or values are truncated, overlong or inconsistent.
bool FromProcedureParams(const TProcedureParams& params, TParameterBlock& block);

}  // namespace varsek
