/*
 * Packs a procedure's parameter block into one wire field and unpacks it, using the leading count
 * to split the descriptors from the values.
 */
#include "engine/remote/procedure_wire.h"

#include <cstdint>
#include <span>
#include <vector>

#include "engine/util/little_endian.h"

namespace varsek {

void WriteProcedureParams(TWireWriter& writer, const TProcedureParams& params) {
  // Two bytes are reserved for the count, which is filled in place; the caller keeps the count
  // within 16 bits.
  std::vector<uint8_t> block(2);
  le::PutU16(block.data(), uint16_t(params.Count()));
  block.insert(block.end(), params.Descriptors.begin(), params.Descriptors.end());
  block.insert(block.end(), params.Values.begin(), params.Values.end());
  writer.WriteField(block);
}

bool ReadProcedureParams(TWireReader& reader, TProcedureParams& params) {
  const std::span<const uint8_t> block = reader.ReadField();
  params.Clear();
  if (block.size() < 2) return false;
  const size_t descriptors = size_t(le::GetU16(block.data())) * TProcedureParams::kDescriptorSize;
  // This runs after the two-byte test so the subtraction cannot wrap. Whatever follows the
  // descriptors, even nothing, becomes the values.
  if (block.size() - 2 < descriptors) return false;
  params.Descriptors.assign(block.begin() + 2, block.begin() + long(2 + descriptors));
  params.Values.assign(block.begin() + long(2 + descriptors), block.end());
  return true;
}

}  // namespace varsek
