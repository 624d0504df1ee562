#include "engine/sql/statement_support.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/expr/expression_token.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"

namespace varsek {

void RaiseExecutionError(TQueryStatement& statement, std::string_view message) {
  statement.Directory().Engine().RaiseEngineError(VARSEK_SQLEXEC,
                                                  TErrorSlots{.DetailMessage = message});
}

void RaiseUnknownColumn(TQueryStatement& statement, std::string_view name, uint32_t line,
                        uint32_t column) {
  TExpToken node(kTokenKindColumn, 0, name, line, column);
  node.ColumnName = std::string(name);
  statement.Verifier().RaiseExpectedKind(node, true, false);
}

void RaiseStatementMessage(TQueryStatement& statement, std::string_view message, uint32_t line,
                           uint32_t column) {
  statement.Verifier().RaiseMessage(message, line, column);
}

std::unique_ptr<TDataCursor> TableCursor(TQueryStatement& statement, std::string_view table_name) {
  auto cursor = std::make_unique<TDataCursor>(statement.Directory());
  cursor->SetTableName(table_name);
  return cursor;
}

int FieldIndexOf(std::span<const TFieldDescriptor> fields, std::string_view name) {
  const std::string_view wanted = TrimWhitespace(name);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].IsSystemField() && SameName(TrimWhitespace(fields[i].FieldName), wanted))
      return int(i);
  }
  return -1;
}

}  // namespace varsek
