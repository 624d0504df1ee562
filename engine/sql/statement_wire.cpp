/*
 * Writes and reads the SELECT description of a prepare reply: first the table names, then the
 * ORDER BY items, each list preceded by its 32-bit count. The reader has to consume the fields in
 * exactly the order the writer emits them.
 */
#include "engine/sql/statement_wire.h"

#include <cstdint>
#include <memory>

#include "engine/util/short_text.h"

namespace varsek {

void WriteSelectDescription(TWireWriter& writer, const TDataQuery& query) {
  writer.WriteU32(uint32_t(query.SourceTables.size()));
  for (const auto& table : query.SourceTables) writer.WriteString(table->TableName);
  writer.WriteU32(uint32_t(query.OrderBy.size()));
  for (const TOrderByField& field : query.OrderBy) {
    writer.WriteString(field.ColumnName);
    writer.WriteU32(field.ColumnNumber);
    writer.WriteBool(field.Descending);
  }
}

void ReadSelectDescription(TWireReader& reader, TDataQuery& query) {
  const uint32_t tables = reader.ReadU32();
  for (uint32_t i = 0; i < tables; ++i) {
    auto table = std::make_unique<TSourceTable>();
    table->Query = &query;
    // Only the name crosses the wire: the correlation name is set equal to it, and sequence
    // numbers are assigned 1, 2, … in order of arrival.
    table->TableName = CutShortText(reader.ReadString());
    table->CorrelationName = table->TableName;
    table->SequenceNumber = uint16_t(i + 1);
    query.SourceTables.push_back(std::move(table));
  }
  const uint32_t order = reader.ReadU32();
  for (uint32_t i = 0; i < order; ++i) {
    TOrderByField field;
    field.ColumnName = CutShortText(reader.ReadString());
    field.ColumnNumber = reader.ReadU32();
    field.Descending = reader.ReadBool();
    // Each item's column number is taken as sent and is not checked against the tables read above.
    query.OrderBy.push_back(std::move(field));
  }
}

}  // namespace varsek
