// The arguments and results of the whole-table operations as request and response fields: a
// remote cursor writes them, the server reads them (and the reverse for results). Descriptors
// travel in their 768-byte stored form.
#pragma once

#include <cstdint>

#include "engine/cursor/table_maintenance.h"
#include "engine/storage/index_page.h"
#include "engine/storage/table_header.h"
#include "engine/util/wire_fields.h"

namespace varsek {

void WriteIndexDescriptor(TWireWriter& writer, const TIndexDescriptor& index);
// False for a field that is not a whole descriptor.
[[nodiscard]] bool ReadIndexDescriptor(TWireReader& reader, TIndexDescriptor& index);

// Stop-word count (32-bit), each stop word, the 32-byte space and include character sets.
void WriteTextIndexParams(TWireWriter& writer, const TTextIndexParams& params);
[[nodiscard]] bool ReadTextIndexParams(TWireReader& reader, TTextIndexParams& params);

// Fields (count, descriptors), primary index (present flag, descriptor), secondary indexes
// (count, descriptors), full-text fields (count, 16-bit numbers), text index parameters
// (present flag, parameters), locale, encryption flag and password, page and block sizes,
// description, user version (major, minor) and LastAutoInc.
void WriteTableStructure(TWireWriter& writer, const TTableStructure& structure);
// False for a malformed structure or counts beyond what a table can have (the limits
// themselves are the operation's checks); reading past the payload raises as every read does.
[[nodiscard]] bool ReadTableStructure(TWireReader& reader, TTableStructure& structure);

}  // namespace varsek
