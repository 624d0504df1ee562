// A server procedure's parameters on the wire: one field holding a 16-bit count, the
// descriptors, then the value entries (each BLOB's bytes behind its entry), the wire form of a
// parameter block. Used by both ends of REQUEST_PROCEDURE, in the request and the response.
#pragma once

#include "engine/core/data_engine.h"
#include "engine/util/wire_fields.h"

namespace varsek {

void WriteProcedureParams(TWireWriter& writer, const TProcedureParams& params);
// False (params empty) when the field is shorter than its count says.
bool ReadProcedureParams(TWireReader& reader, TProcedureParams& params);

}  // namespace varsek
