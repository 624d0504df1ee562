// The parts of the statement requests that client and server both lay out: what a prepare
// reply tells of a SELECT (its source tables and ORDER BY, so that a client can name the
// table and the order of a result it did not parse), and the hooks a client handles during an
// execution.
#pragma once

#include "engine/sql/sql_query.h"
#include "engine/util/wire_fields.h"

namespace varsek {

// The SELECT description of a prepare reply: the source table count (32-bit) and names, then
// the ORDER BY count (32-bit) and per item its column name, column number (32-bit) and
// descending flag.
void WriteSelectDescription(TWireWriter& writer, const TDataQuery& query);
// Fills the top query's source tables and ORDER BY from the description; the counts are not
// trusted (every item is read as fields, and reading past the end raises).
void ReadSelectDescription(TWireReader& reader, TDataQuery& query);

// The hooks of an execution the client asks the server to call back for, in request order.
struct TStatementHookFlags {
  bool Progress = false;  // progress and stepped progress
  bool DataLost = false;  // ALTER TABLE's data-lost question
  bool Log = false;       // VERIFY, REPAIR and UPGRADE TABLE's log lines
};

}  // namespace varsek
