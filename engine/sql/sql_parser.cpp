#include "engine/sql/sql_parser.h"

#include "engine/core/data_engine.h"

namespace varsek {

std::unique_ptr<TDataQuery> ParseSqlStatement(TExpressionParser& parser, const TDataEngine&,
                                              std::string_view text, uint32_t line,
                                              uint32_t column, std::vector<TExpToken*>&) {
  parser.SetSource(text, line, column);
  parser.NextToken();
  parser.RaiseExpected(
      "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
      "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT");
}

}  // namespace varsek
